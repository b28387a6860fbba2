# Spatial SPDE fields, the spatial mode of the structured correlation, spatial slopes.

# Every trait at n_loc random points of a 4 x 3 grid mesh (12 vertices), Gaussian, an intercept
# per trait. y = NA leaves every row unobserved, so the objective is the block priors alone.
spde_rows <- function(nt = 2, n_loc = 8, y = NULL, seed = 1, mesh = trv_mesh_rect(0:3, 0:2)) {
  set.seed(seed)
  pts <- cbind(runif(n_loc, 0, 3), runif(n_loc, 0, 2))
  g <- expand.grid(trait = seq_len(nt) - 1, loc = seq_len(n_loc))
  n <- nrow(g)
  if (is.null(y)) y <- rnorm(n)
  X <- outer(g$trait, seq_len(nt) - 1, `==`) * 1
  L <- trv_lists(y = rep_len(y, n), X_fix = X, trait_id = g$trait, site_id = g$loc - 1)
  L$mesh <- mesh
  L$loc <- pts[g$loc, , drop = FALSE]
  L$rows <- g
  L
}

# The SPDE precision in plain R, dense.
dense_Q <- function(mesh, log_kappa) {
  k2 <- exp(2 * log_kappa)
  as.matrix(k2^2 * mesh$M0 + 2 * k2 * mesh$M1 + mesh$M2)
}

fixed_obj <- function(L) {
  TMB::MakeADFun(L$data, L$parameters, map = L$map, DLL = "Tarvelle", silent = TRUE)
}

fill_random <- function(L, names, seed = 2) {
  set.seed(seed)
  for (nm in names) L$parameters[[nm]][] <- rnorm(length(L$parameters[[nm]]), sd = 0.7)
  L
}

# The column covariance of the slope fields from the parameters, as the model defines it.
slope_sigma <- function(p, dep) {
  if (dep) {
    J <- round((sqrt(8 * length(p$theta_spde_dep_chol) + 1) - 1) / 2)
    T <- diag(exp(p$theta_spde_dep_chol[seq_len(J)]), J)
    T[lower.tri(T)] <- p$theta_spde_dep_chol[-seq_len(J)]
    return(T %*% t(T))
  }
  s <- exp(p$log_sd_spde_b)
  R <- diag(length(s))
  if (length(s) == 2) R[1, 2] <- R[2, 1] <- 0.999999 * tanh(p$atanh_cor_spde_b)
  outer(s, s) * R
}

test_that("the field and slope priors are dense normal densities of the SPDE precision", {
  base <- spde_rows(nt = 3, y = NA)
  m <- base$mesh
  nv <- nrow(m$M0)
  cases <- list(
    list(name = "unique, tau scaled", args = list(unique = TRUE),
         set = list(log_tau_spde = c(0.4, -0.3, 0.1)), rand = "omega_spde",
         want = function(p, Q) sum(sapply(1:3, function(t)
           gp_mvn_nll(p$omega_spde[, t], 0, solve(exp(2 * p$log_tau_spde[t]) * Q))))),
    list(name = "unique, tau 1", args = list(unique = TRUE), set = list(), rand = "omega_spde",
         want = function(p, Q) sum(apply(p$omega_spde, 2, gp_mvn_nll, mu = 0, S = solve(Q)))),
    list(name = "latent only", args = list(unique = FALSE, lv_k = 2), set = list(log_tau_spde = 5),
         rand = "omega_spde_lv",
         want = function(p, Q) sum(apply(p$omega_spde_lv, 2, gp_mvn_nll, mu = 0, S = solve(Q)))),
    list(name = "latent and unique", args = list(lv_k = 1), set = list(log_tau_spde = c(0.2, 0, -0.5)),
         rand = c("omega_spde", "omega_spde_lv"),
         want = function(p, Q) gp_mvn_nll(p$omega_spde_lv[, 1], 0, solve(Q)) +
           sum(sapply(1:3, function(t) gp_mvn_nll(p$omega_spde[, t], 0, solve(exp(2 * p$log_tau_spde[t]) * Q))))),
    list(name = "spatial mode", args = list(lv_k = 1, rho = "spatial"), set = list(eta_structured_rho = 0.3),
         rand = c("omega_spde", "omega_spde_lv", "omega_spde_iid", "omega_spde_lv_iid"),
         want = function(p, Q) sum(apply(cbind(p$omega_spde, p$omega_spde_lv), 2, gp_mvn_nll, mu = 0,
                                         S = solve(Q))) -
           sum(dnorm(p$omega_spde_iid, log = TRUE)) - sum(dnorm(p$omega_spde_lv_iid, log = TRUE))),
    list(name = "spatial mode, rho fixed at 0", args = list(rho = "spatial", rho_value = 0), set = list(),
         rand = c("omega_spde", "omega_spde_iid"),
         want = function(p, Q) -sum(dnorm(p$omega_spde_iid, log = TRUE))),
    list(name = "spatial mode, rho fixed at 1", args = list(rho = "spatial", rho_value = 1), set = list(),
         rand = c("omega_spde", "omega_spde_iid"),
         want = function(p, Q) sum(apply(p$omega_spde, 2, gp_mvn_nll, mu = 0, S = solve(Q))) -
           sum(dnorm(p$omega_spde_iid, log = TRUE))),
    list(name = "slope, 1 column", args = list(unique = FALSE, slope = cbind(rnorm(24))),
         set = list(log_sd_spde_b = 0.6), rand = "omega_spde_aug",
         want = function(p, Q) gp_mvn_nll(c(p$omega_spde_aug), 0, solve(Q) * exp(2 * p$log_sd_spde_b))),
    list(name = "slope, 2 columns", args = list(unique = FALSE, slope = matrix(rnorm(48), 24)),
         set = list(log_sd_spde_b = c(0.3, -0.4), atanh_cor_spde_b = 0.8), rand = "omega_spde_aug",
         want = function(p, Q) gp_mvn_nll(c(p$omega_spde_aug), 0, kronecker(slope_sigma(p, FALSE), solve(Q)))),
    list(name = "column slope", args = list(unique = FALSE, slope = cbind(rnorm(24)),
                                            column_A = as.matrix(trv_mesh_projection(m, rbind(c(1, 1), c(2, 0.5), c(0.5, 1.5))))),
         set = list(log_sd_spde_b = -0.2), rand = "omega_spde_aug",
         want = function(p, Q) gp_mvn_nll(c(p$omega_spde_aug), 0, solve(Q) * exp(2 * p$log_sd_spde_b))),
    list(name = "latent slope", args = list(unique = FALSE, latent_slope = matrix(rnorm(48), 24), d_latent_slope = 2),
         set = list(), rand = "g_spde_slope",
         want = function(p, Q) sum(apply(matrix(p$g_spde_slope, nv), 2, gp_mvn_nll, mu = 0, S = solve(Q)))))
  for (J in 1:3) cases[[length(cases) + 1]] <- list(
    name = paste("dependent slope,", J, "columns"),
    args = list(unique = FALSE, slope = matrix(rnorm(24 * J), 24), slope_dep = TRUE),
    set = list(theta_spde_dep_chol = c(c(0.2, -0.3, 0.1)[seq_len(J)], c(0.5, -0.4, 0.3)[seq_len(J * (J - 1) / 2)])),
    rand = "omega_spde_aug",
    want = function(p, Q) gp_mvn_nll(c(p$omega_spde_aug), 0, kronecker(slope_sigma(p, TRUE), solve(Q))))
  for (cs in cases) {
    L <- do.call(trv_spde_blocks, c(list(base, m, loc = base$loc), cs$args))
    L$parameters$log_kappa_spde <- -0.3
    L$parameters[names(cs$set)] <- cs$set
    L <- fill_random(L, cs$rand)
    obj <- fixed_obj(L)
    p <- L$parameters
    expect_equal(obj$fn(obj$par), cs$want(p, dense_Q(m, p$log_kappa_spde)), tolerance = 1e-9, label = cs$name)
    # the tape recorded at log kappa = -0.3 is right at another kappa too
    par2 <- obj$par
    par2[names(par2) == "log_kappa_spde"] <- 0.4
    expect_equal(obj$fn(par2), cs$want(p, dense_Q(m, 0.4)), tolerance = 1e-9, label = paste(cs$name, "(kappa moved)"))
    r <- obj$report(par2)
    k <- c(r$kappa, r$kappa_s)
    if (length(k)) expect_equal(k[1], exp(0.4), label = cs$name)
  }
})

test_that("the rows read A_proj times the fields, mixed with the groups' parts in the spatial mode", {
  base <- spde_rows(nt = 2, n_loc = 6)
  m <- base$mesh
  A <- as.matrix(trv_mesh_projection(m, base$loc))
  tr <- base$rows$trait + 1
  Z <- matrix(rnorm(24), 12)
  Acol <- as.matrix(trv_mesh_projection(m, rbind(c(1, 1), c(2.5, 0.2))))
  cases <- list(
    list(args = list(), want = function(p, r) rowSums(A * t(p$omega_spde[, tr]))),
    list(args = list(lv_k = 2), want = function(p, r)
      rowSums(A * t(p$omega_spde[, tr])) + rowSums((A %*% p$omega_spde_lv) * r$Lambda_spde[tr, ])),
    list(args = list(rho = "spatial", rho_value = 0.3), want = function(p, r) {
      g <- match(base$rows$loc, unique(base$rows$loc))
      D <- diag(A %*% solve(dense_Q(m, p$log_kappa_spde), t(A)))
      sqrt(0.3) * rowSums(A * t(p$omega_spde[, tr])) +
        sqrt(0.7) * sqrt(D) * exp(-p$log_tau_spde[tr]) * p$omega_spde_iid[cbind(g, tr)]
    }),
    list(args = list(unique = FALSE, slope = Z), want = function(p, r) rowSums((A %*% p$omega_spde_aug) * Z)),
    list(args = list(unique = FALSE, slope = Z[, 1, drop = FALSE], column_A = Acol), want = function(p, r) {
      V <- Acol %*% solve(dense_Q(m, p$log_kappa_spde), t(Acol))
      as.numeric(A %*% p$omega_spde_aug) * Z[, 1] / sqrt(diag(V))[tr]
    }),
    list(args = list(unique = FALSE, latent_slope = Z, d_latent_slope = 2), want = function(p, r) {
      e <- 0
      for (l in 1:2) e <- e + Z[, l] * rowSums((A %*% p$g_spde_slope[, , l]) * r$Lambda_spde_slope[tr, , l])
      e
    }))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    L <- do.call(trv_spde_blocks, c(list(base, m, loc = base$loc), cs$args))
    L$parameters$log_kappa_spde <- 0.2
    if (length(L$parameters$log_tau_spde)) L$parameters$log_tau_spde <- c(0.3, -0.2)
    if (length(L$parameters$theta_rr_spde_slope)) L$parameters$theta_rr_spde_slope[] <- rnorm(length(L$parameters$theta_rr_spde_slope))
    L <- fill_random(L, L$random, seed = 10 + k)
    obj <- fixed_obj(L)
    r <- obj$report()
    expect_equal(r$eta, cs$want(L$parameters, r), tolerance = 1e-10, label = paste("case", k))
  }
})

test_that("spatial_rho_diagonal is the marginal variance at each group, and its kappa gradient is right", {
  base <- spde_rows(nt = 1, n_loc = 7, seed = 3)
  m <- base$mesh
  L <- trv_spde_blocks(base, m, loc = base$loc, rho = "spatial", rho_value = 0.4)
  L$parameters$log_tau_spde <- 0.3
  L <- fill_random(L, c("omega_spde", "omega_spde_iid"))
  # Everything but log kappa fixed, so the objective is a plain function of log kappa.
  keep <- "log_kappa_spde"
  for (nm in setdiff(names(L$parameters), keep)) L$map[[nm]] <- factor(rep(NA, length(L$parameters[[nm]])))
  Ag <- as.matrix(L$data$spatial_rho_A)
  A <- as.matrix(L$data$A_proj)
  g <- L$data$spatial_rho_group_id + 1
  nll_r <- function(lk) {
    Q <- dense_Q(m, lk)
    D <- diag(Ag %*% solve(Q, t(Ag)))
    p <- L$parameters
    eta <- sqrt(0.4) * A %*% p$omega_spde + sqrt(0.6) * sqrt(D[g]) * exp(-0.3) * p$omega_spde_iid[g, 1]
    gp_mvn_nll(p$omega_spde[, 1], 0, solve(exp(0.6) * Q)) - sum(dnorm(p$omega_spde_iid, log = TRUE)) -
      sum(dnorm(base$data$y, eta, 1, log = TRUE))
  }
  L$parameters$log_kappa_spde <- -0.2
  obj <- fixed_obj(L)
  expect_equal(obj$report(-0.2)$spatial_rho_diagonal, diag(Ag %*% solve(dense_Q(m, -0.2), t(Ag))), tolerance = 1e-10)
  for (lk in c(-0.2, 0.5)) {
    expect_equal(obj$fn(lk), nll_r(lk), tolerance = 1e-9)
    expect_equal(as.numeric(obj$gr(lk)), numDeriv::grad(nll_r, lk), tolerance = 1e-6)
  }
  expect_equal(obj$report(0.5)$spatial_rho_diagonal, diag(Ag %*% solve(dense_Q(m, 0.5), t(Ag))), tolerance = 1e-10)
})

test_that("Gaussian Laplace marginals are the dense multivariate normal densities", {
  base <- spde_rows(nt = 2, n_loc = 9, seed = 5)
  m <- base$mesh
  n <- length(base$data$y)
  A <- as.matrix(trv_mesh_projection(m, base$loc))
  tr <- base$rows$trait + 1
  same_t <- outer(tr, tr, "==")
  grp <- outer(base$rows$loc, base$rows$loc, "==")
  set.seed(6)
  Z <- matrix(rnorm(3 * n), n)
  Acol <- as.matrix(trv_mesh_projection(m, rbind(c(1, 1), c(2.5, 0.2))))
  C_of <- function(p) A %*% solve(dense_Q(m, p$log_kappa_spde), t(A))
  sd_of <- function(p) exp(-p$log_tau_spde)[tr]
  cases <- list(
    list(name = "unique field", args = list(), set = list(log_tau_spde = c(0.2, -0.4)),
         S = function(p) same_t * outer(sd_of(p), sd_of(p)) * C_of(p)),
    list(name = "latent field with a unique part", args = list(lv_k = 1), set = list(log_tau_spde = c(0.5, 0.1), theta_rr_spde_lv = c(0.8, -0.6)),
         S = function(p) { Lam <- cbind(p$theta_rr_spde_lv); (Lam %*% t(Lam))[tr, tr] * C_of(p) + same_t * outer(sd_of(p), sd_of(p)) * C_of(p) }),
    list(name = "spatial mode", args = list(rho = "spatial"), set = list(eta_structured_rho = 0.4, log_tau_spde = c(0.1, -0.2)),
         S = function(p) { rho <- plogis(p$eta_structured_rho); C <- C_of(p)
           same_t * outer(sd_of(p), sd_of(p)) * (rho * C + (1 - rho) * grp * sqrt(outer(diag(C), diag(C)))) }),
    list(name = "closed slope, 2 columns", args = list(unique = FALSE, slope = Z[, 1:2]),
         set = list(log_sd_spde_b = c(0.2, -0.3), atanh_cor_spde_b = -0.5),
         S = function(p) (Z[, 1:2] %*% slope_sigma(p, FALSE) %*% t(Z[, 1:2])) * C_of(p)),
    list(name = "column slope", args = list(unique = FALSE, slope = Z[, 1, drop = FALSE], column_A = Acol),
         set = list(log_sd_spde_b = 0.3),
         S = function(p) { V <- Acol %*% solve(dense_Q(m, p$log_kappa_spde), t(Acol)); s <- 1 / sqrt(diag(V))[tr]
           exp(2 * p$log_sd_spde_b) * outer(Z[, 1] * s, Z[, 1] * s) * C_of(p) }),
    list(name = "latent slopes, 2 columns", args = list(unique = FALSE, latent_slope = Z[, 1:2], d_latent_slope = 1),
         set = list(theta_rr_spde_slope = c(0.7, 0.3, -0.5, 0.4)),
         S = function(p) { S <- 0; for (l in 1:2) { Lam <- cbind(p$theta_rr_spde_slope[2 * l - 1:0])
           S <- S + outer(Z[, l], Z[, l]) * (Lam %*% t(Lam))[tr, tr] * C_of(p) }; S }))
  for (J in 1:3) cases[[length(cases) + 1]] <- list(
    name = paste("dependent slope,", J, "columns"), args = list(unique = FALSE, slope = Z[, seq_len(J), drop = FALSE], slope_dep = TRUE),
    set = list(theta_spde_dep_chol = c(c(-0.2, 0.1, -0.4)[seq_len(J)], c(0.3, -0.5, 0.2)[seq_len(J * (J - 1) / 2)])),
    S = function(p) { ZJ <- Z[, seq_len(ncol(slope_sigma(p, TRUE))), drop = FALSE]; (ZJ %*% slope_sigma(p, TRUE) %*% t(ZJ)) * C_of(p) })
  for (cs in cases) {
    L <- do.call(trv_spde_blocks, c(list(base, m, loc = base$loc), cs$args))
    L$parameters$log_kappa_spde <- 0.1
    L$parameters$log_sigma_eps <- log(0.6)
    L$parameters$b_fix <- c(0.3, -0.2)
    L$parameters[names(cs$set)] <- cs$set
    obj <- gp_laplace_obj(L)
    want <- function(x) {
      p <- obj$env$parList(x)
      gp_mvn_nll(base$data$y, as.numeric(base$data$X_fix %*% p$b_fix), cs$S(p) + diag(exp(2 * p$log_sigma_eps), n))
    }
    expect_equal(as.numeric(obj$fn(obj$par)), want(obj$par), tolerance = 1e-8, label = cs$name)
    # the same tape at other hyperparameters
    set.seed(7)
    x2 <- obj$par + rnorm(length(obj$par), sd = 0.15)
    expect_equal(as.numeric(obj$fn(x2)), want(x2), tolerance = 1e-8, label = paste(cs$name, "(moved)"))
    expect_equal(as.numeric(obj$gr(x2)), numDeriv::grad(want, x2), tolerance = 1e-5, label = paste(cs$name, "(gradient)"))
  }
})

test_that("the spatial mode's and the column slope's forms are exact, and Laplace tapes hold away from their point", {
  # A mesh large enough that each location reaches only part of the factor.
  m <- trv_mesh_rect(seq(0, 3, length.out = 9), seq(0, 2, length.out = 7))
  base <- spde_rows(nt = 2, n_loc = 10, seed = 8, mesh = m)
  set.seed(9)
  base$data$y <- rpois(length(base$data$y), 2)
  base$data$family_id_vec[] <- Tarvelle:::trv_family_ids[["poisson"]]
  Acol <- as.matrix(trv_mesh_projection(m, rbind(c(0.4, 1.3), c(2.6, 0.3))))
  Z <- cbind(rnorm(length(base$data$y)))
  cases <- list(
    list(name = "spatial mode", args = list(lv_k = 1, rho = "spatial"), p2 = list(eta_structured_rho = -0.4)),
    list(name = "column slope", args = list(unique = FALSE, slope = Z, column_A = Acol), p2 = list(log_sd_spde_b = -0.3)),
    list(name = "spatial mode and column slope", args = list(rho = "spatial", slope = Z, column_A = Acol),
         p2 = list(eta_structured_rho = 0.5, log_sd_spde_b = 0.2)))
  for (cs in cases) {
    L <- do.call(trv_spde_blocks, c(list(base, m, loc = base$loc), cs$args))
    L <- trv_map_unused(L)
    L$parameters$log_kappa_spde <- 0.2
    make <- function(P) TMB::MakeADFun(L$data, P, map = L$map, random = L$random, DLL = "Tarvelle", silent = TRUE)
    obj <- make(L$parameters)
    for (lk in c(0.2, -0.6)) {
      par <- obj$par
      par[names(par) == "log_kappa_spde"] <- lk
      r <- obj$report(c(par, obj$env$par[obj$env$random]))
      Q <- dense_Q(m, lk)
      if (!is.null(L$data$spatial_rho_A) && identical(L$data$structured_rho_spatial, 1)) {
        Ag <- as.matrix(L$data$spatial_rho_A)
        expect_equal(r$spatial_rho_diagonal, diag(Ag %*% solve(Q, t(Ag))), tolerance = 1e-12, label = cs$name)
      }
      if (!is.null(cs$args$column_A)) {
        V <- Acol %*% solve(Q, t(Acol))
        expect_equal(r$spatial_column_variance_raw, diag(V), tolerance = 1e-12, label = cs$name)
        expect_equal(r$spatial_column_K, cov2cor(V), tolerance = 1e-12, label = cs$name)
      }
    }
    # Recorded at the start, evaluated at another point: the fresh tape's value and gradient.
    P2 <- L$parameters
    P2$log_kappa_spde <- -0.5
    P2[names(cs$p2)] <- cs$p2
    fresh <- make(P2)
    x2 <- fresh$par
    expect_equal(obj$fn(x2), fresh$fn(x2), tolerance = 1e-10, label = cs$name)
    expect_equal(obj$gr(x2), fresh$gr(x2), tolerance = 1e-8, label = cs$name)
    # numDeriv differences the inner optimum too: a coarse check that the kappa derivatives of every
    # order behind the Laplace gradient are the value's.
    expect_equal(as.numeric(obj$gr(x2)), numDeriv::grad(obj$fn, x2), tolerance = 1e-3, label = paste(cs$name, "(gradient)"))
  }
})

test_that("the reports of the fields and slopes", {
  base <- spde_rows(nt = 3, y = NA)
  m <- base$mesh
  Acol <- as.matrix(trv_mesh_projection(m, rbind(c(1, 1), c(2.5, 0.2), c(0.1, 1.9))))
  L <- trv_spde_blocks(base, m, loc = base$loc, lv_k = 2, slope = cbind(rnorm(24), rnorm(24)), column_A = Acol,
                       latent_slope = cbind(rnorm(24)), d_latent_slope = 2)
  L$parameters$log_tau_spde <- c(0.1, 0.5, -0.3)
  L$parameters$theta_rr_spde_lv <- c(0.9, 0.4, -0.3, 0.2, 0.6)
  L$parameters$log_sd_spde_b <- c(0.2, -0.1)
  L$parameters$atanh_cor_spde_b <- 0.7
  L$parameters$log_kappa_spde <- 0.3
  r <- fixed_obj(L)$report()
  Lam <- cbind(c(0.9, -0.3, 0.2), c(0, 0.4, 0.6))
  expect_equal(r$Lambda_spde, Lam)
  expect_equal(r$Sigma_spde_shared, Lam %*% t(Lam))
  expect_equal(r$sd_spde_unique, exp(-c(0.1, 0.5, -0.3)))
  expect_equal(r$Sigma_spde, Lam %*% t(Lam) + diag(exp(-2 * c(0.1, 0.5, -0.3))))
  expect_equal(r$sd_spde_b, exp(c(0.2, -0.1)))
  expect_equal(r$cor_spde_b, 0.999999 * tanh(0.7))
  V <- Acol %*% solve(dense_Q(m, 0.3), t(Acol))
  expect_equal(r$spatial_column_variance_raw, diag(V))
  expect_equal(r$spatial_column_K, cov2cor(V))
  expect_identical(diag(r$spatial_column_K), rep(1, 3))
  expect_equal(r$kappa, exp(0.3)); expect_equal(r$kappa_s, exp(0.3))
  expect_equal(dim(r$Lambda_spde_slope), c(3, 2, 1))
  expect_identical(r$Sigma_spde_slope_slope, matrix(0, 3, 3))
  expect_equal(r$Sigma_spde_slope_intercept, r$Lambda_spde_slope[, , 1] %*% t(r$Lambda_spde_slope[, , 1]))
  D <- trv_spde_blocks(base, m, loc = base$loc, unique = FALSE, slope = cbind(rnorm(24), rnorm(24)), slope_dep = TRUE)
  D$parameters$theta_spde_dep_chol <- c(0.1, -0.2, 0.5)
  r <- fixed_obj(D)$report()
  S <- slope_sigma(D$parameters, TRUE)
  expect_equal(r$Sigma_field, S)
  expect_equal(r$sd_spde_b, sqrt(diag(S)))
  expect_equal(r$cor_spde_field, cov2cor(S))
  expect_null(r$cor_spde_b)
  expect_null(r$log_tau_spde)
})

test_that("which fields exist follows spde_lv_k and spde_lv_unique", {
  base <- spde_rows(nt = 2, n_loc = 6)
  m <- base$mesh
  A <- as.matrix(trv_mesh_projection(m, base$loc))
  tr <- base$rows$trait + 1
  L <- fill_random(trv_spde_blocks(base, m, loc = base$loc, lv_k = 2), c("omega_spde", "omega_spde_lv"))
  unique_eta <- rowSums(A * t(L$parameters$omega_spde[, tr]))
  cases <- list(
    list(k = 2, u = 0, eta = function(r) rowSums((A %*% L$parameters$omega_spde_lv) * r$Lambda_spde[tr, ]),
         reports = c("Lambda_spde", "Sigma_spde_shared", "Sigma_spde", "kappa")),
    list(k = -1, u = 1, eta = function(r) unique_eta, reports = c("log_tau_spde", "kappa")),
    list(k = -1, u = 0, eta = function(r) rep(0, length(tr)), reports = "kappa"),
    list(k = 0, u = 0, eta = function(r) unique_eta, reports = c("log_tau_spde", "kappa")))
  spde_keys <- c("spatial_rho_diagonal", "log_tau_spde", "Lambda_spde", "Sigma_spde_shared", "sd_spde_unique",
                 "Psi_spde_unique", "Sigma_spde", "kappa")
  for (cs in cases) {
    M <- L
    M$data$spde_lv_k <- cs$k; M$data$spde_lv_unique <- cs$u
    r <- fixed_obj(M)$report()
    lab <- paste(cs$k, cs$u)
    expect_equal(r$eta, cs$eta(r), label = lab)
    expect_setequal(intersect(names(r), spde_keys), cs$reports)
    if (cs$k == 2) expect_equal(r$Sigma_spde, r$Sigma_spde_shared, label = lab)
  }
})

test_that("bad spatial input is refused by name and R stays alive", {
  base <- spde_rows(nt = 2, n_loc = 5)
  m <- base$mesh
  Z <- cbind(rnorm(10), rnorm(10))
  Acol <- as.matrix(trv_mesh_projection(m, rbind(c(1, 1), c(2.5, 0.2))))
  fields <- trv_spde_blocks(base, m, loc = base$loc, lv_k = 1, rho = "spatial")
  slopes <- trv_spde_blocks(base, m, loc = base$loc, unique = FALSE, slope = Z, column_A = Acol)
  lat <- trv_spde_blocks(base, m, loc = base$loc, unique = FALSE, latent_slope = Z, d_latent_slope = 1)
  sp <- function(M) Tarvelle:::trv_sparse_items(M, "M")
  nv <- nrow(m$M0)
  cases <- list(
    list(fields, function(L) { L$data$A_proj <- sp(as.matrix(L$data$A_proj)[-1, ]); L }, "A_proj must be n_obs x n_mesh"),
    list(slopes, function(L) { L$data$A_proj <- sp(as.matrix(L$data$A_proj)[, -1]); L }, "A_proj must be n_obs x n_mesh"),
    list(fields, function(L) { L$data$spde_M0 <- sp(matrix(0, 0, 0)); L }, "spde_M0 must have at least one mesh vertex"),
    # a switch on without any mesh
    list(base, function(L) { L$data$use_spde <- 1; L }, "spde_M0 must have at least one mesh vertex"),
    list(base, function(L) { L$data$use_spde_slope <- 1; L }, "spde_M0 must have at least one mesh vertex"),
    list(base, function(L) { L$data$use_spde_latent_slope <- 1; L }, "spde_M0 must have at least one mesh vertex"),
    list(fields, function(L) { L$data$spde_M0 <- sp(as.matrix(m$M0)[, -1]); L }, "spde_M0 must be square"),
    list(lat, function(L) { L$data$spde_M1 <- sp(as.matrix(m$M1)[-1, -1]); L }, "spde_M1 must be n_mesh x n_mesh (the size of spde_M0)"),
    list(fields, function(L) { L$data$spde_M2 <- sp(diag(nv + 1)); L }, "spde_M2 must be n_mesh x n_mesh (the size of spde_M0)"),
    list(fields, function(L) { L$parameters$log_tau_spde <- 0; L }, "log_tau_spde must have at least n_traits entries"),
    list(fields, function(L) { L$parameters$omega_spde <- matrix(0, nv - 1, 2); L }, "omega_spde must be n_mesh x n_traits"),
    list(fields, function(L) { L$parameters$omega_spde_lv <- matrix(0, nv, 0); L }, "omega_spde_lv must be n_mesh x spde_lv_k"),
    list(fields, function(L) { L$parameters$theta_rr_spde_lv <- 1; L }, "packed loading vector has wrong length"),
    list(fields, function(L) { L$data$spatial_rho_group_id[3] <- 5; L }, "spatial_rho_group_id out of range"),
    list(fields, function(L) { L$data$spatial_rho_group_id <- 0; L }, "spatial_rho_group_id must have n_obs entries"),
    list(fields, function(L) { L$data$spatial_rho_A <- sp(diag(5)); L }, "spatial_rho_A must have n_mesh columns"),
    list(fields, function(L) { L$parameters$omega_spde_iid <- matrix(0, 4, 2); L },
         "omega_spde_iid must have a row for every group of spatial_rho_group_id and n_traits columns"),
    list(fields, function(L) { L$parameters$omega_spde_lv_iid <- matrix(0, 5, 0); L },
         "omega_spde_lv_iid must have a row for every group of spatial_rho_group_id and spde_lv_k columns"),
    list(fields, function(L) { L$data$structured_rho_spatial <- 2; L }, "structured_rho_spatial must be 0 or 1"),
    list(slopes, function(L) { L$data$n_lhs_cols_spde <- 3; L }, "n_lhs_cols_spde must be 1 or 2 in the base SPDE slope"),
    list(slopes, function(L) { L$data$use_spde_dep_slope <- 1; L$data$n_lhs_cols_spde <- 0; L },
         "n_lhs_cols_spde must be >= 1 in the spatial_dep slope path"),
    list(slopes, function(L) { L$parameters$omega_spde_aug <- array(0, c(nv, 2, 1)); L }, "omega_spde_aug must be a 2D array"),
    list(slopes, function(L) { L$data$Z_spde_aug <- array(c(Z), 20); L }, "Z_spde_aug must be a 2D array"),
    list(slopes, function(L) { L$data$Z_spde_aug <- array(Z[, 1], c(10, 1)); L }, "n_lhs_cols_spde does not match augmented SPDE arrays"),
    list(slopes, function(L) { L$data$Z_spde_aug <- array(0, c(9, 2)); L }, "Z_spde_aug first dimension must equal n_obs"),
    list(slopes, function(L) { L$parameters$omega_spde_aug <- array(0, c(nv + 2, 2)); L }, "omega_spde_aug must have n_mesh rows"),
    list(slopes, function(L) { L$parameters$log_sd_spde_b <- 0; L }, "log_sd_spde_b has wrong length"),
    list(slopes, function(L) { L$parameters$atanh_cor_spde_b <- numeric(0); L }, "atanh_cor_spde_b has wrong length"),
    list(slopes, function(L) { L$data$use_spde_dep_slope <- 1; L$parameters$theta_spde_dep_chol <- numeric(2); L },
         "theta_spde_dep_chol has wrong length for spatial_dep slope"),
    list(slopes, function(L) { L$data$A_column <- Acol[, -1]; L }, "A_column must be n_traits x n_mesh"),
    list(slopes, function(L) { L$data$A_column[2, ] <- 0; L }, "projected spatial column variance must be finite and positive"),
    list(lat, function(L) { L$data$n_lhs_cols_spde_lat <- 3; L }, "n_lhs_cols_spde_lat must be 1 or 2"),
    list(lat, function(L) { L$parameters$g_spde_slope <- array(0, c(nv, 2)); L }, "g_spde_slope must be a 3D array"),
    list(lat, function(L) { L$data$d_spde_slope <- 2; L }, "g_spde_slope second dimension must equal d_spde_slope"),
    list(lat, function(L) { L$parameters$g_spde_slope <- array(0, c(nv, 1, 1)); L }, "g_spde_slope third dimension must equal n_lhs_cols_spde_lat"),
    list(lat, function(L) { L$data$Z_spde_lat <- Z[-1, ]; L }, "Z_spde_lat must be n_obs x n_lhs_cols_spde_lat"),
    list(lat, function(L) { L$parameters$g_spde_slope <- array(0, c(nv - 1, 1, 2)); L }, "g_spde_slope must have n_mesh rows"),
    list(lat, function(L) { L$parameters$theta_rr_spde_slope <- numeric(3); L }, "theta_rr_spde_slope has wrong length"),
    list(lat, function(L) { L$data$d_spde_slope <- 0; L$parameters$g_spde_slope <- array(0, c(nv, 0, 2));
      L$parameters$theta_rr_spde_slope <- numeric(0); L }, "loading rank must be between 1 and the number of rows"))
  for (cs in cases) {
    got <- gp_refusal(function() fixed_obj(cs[[2]](cs[[1]])))
    expect_identical(got, paste0("Tarvelle_multi: ", cs[[3]]), label = cs[[3]])
  }
  expect_true(is.finite(fixed_obj(fields)$fn()))
  # the spatial mode mixes only the spatial fields: without them it changes nothing
  B <- base
  B$data$structured_rho_spatial <- 1; B$data$structured_rho_value <- 0.5
  expect_equal(fixed_obj(B)$fn(), fixed_obj(base)$fn())
  # the builder's own checks
  r_cases <- list(
    list(function() trv_spde_blocks(base, m, loc = base$loc, unique = FALSE), "nothing to switch on"),
    list(function() trv_spde_blocks(base, m, loc = base$loc[-1, ]), "A must have one row per row of y"),
    list(function() trv_spde_blocks(base, m, loc = base$loc + 5), "loc must lie inside the mesh"),
    list(function() trv_spde_blocks(base, m, loc = base$loc, slope = matrix(0, 10, 3)), "slope must have 1 or 2 columns"),
    list(function() trv_spde_blocks(base, m, loc = base$loc, rho_value = 0.5), "rho_value fixes the rho"),
    list(function() trv_spde_blocks(base, m, loc = base$loc, lv_k = 3), "lv_k must be a whole number"),
    list(function() trv_spde_blocks(base, list(M0 = m$M0, M1 = m$M1, M2 = m$M2)), "A is needed"),
    list(function() trv_mesh_rect(c(0, 0), 1:2), "x must be at least 2 increasing numbers"))
  for (cs in r_cases) expect_match(gp_refusal(cs[[1]]), cs[[2]], fixed = TRUE)
})

test_that("a 1-D chain gives the stiffness and lumped mass of linear elements", {
  m <- trv_mesh_1d(c(0, 1, 3))
  expect_equal(as.matrix(m$M0), diag(c(0.5, 1.5, 1)))
  G <- rbind(c(1, -1, 0), c(-1, 1.5, -0.5), c(0, -0.5, 0.5))
  expect_equal(as.matrix(m$M1), G)
  expect_equal(as.matrix(m$M2), G %*% diag(1 / c(0.5, 1.5, 1)) %*% G)
  r <- trv_mesh_rect(c(0, 1, 3), c(0, 2))
  f <- r$loc[, 1] - 2 * r$loc[, 2]      # a linear function: its energy is |grad|^2 times the area
  expect_equal(as.numeric(t(f) %*% r$M1 %*% f), 5 * 6)
  expect_equal(sum(r$M0), 6)
  pts <- cbind(c(0.2, 2.9, 1), c(1.9, 0.1, 1))
  expect_equal(as.numeric(trv_mesh_projection(r, pts) %*% f), pts[, 1] - 2 * pts[, 2])
})

test_that("the package's meshes give fmesher's finite-element matrices and projections", {
  skip_if_not_installed("fmesher")
  m <- trv_mesh_rect(c(0, 1, 2.5, 3), c(0, 0.7, 2))
  # the same triangles, cell by cell along the rising diagonal
  nx <- 4
  cells <- expand.grid(ix = 1:3, iy = 1:2)
  a <- cells$ix + (cells$iy - 1) * nx
  tv <- rbind(cbind(a, a + 1, a + nx + 1), cbind(a, a + nx + 1, a + nx))
  fm <- fmesher::fm_rcdt_2d_inla(loc = m$loc, tv = tv)
  expect_equal(fm$loc[, 1:2], unname(m$loc))
  fe <- fmesher::fm_fem(fm)
  expect_equal(as.matrix(fe$c0), as.matrix(m$M0))
  expect_equal(as.matrix(fe$g1), as.matrix(m$M1))
  expect_equal(as.matrix(fe$g2), as.matrix(m$M2))
  pts <- cbind(c(0.2, 2.9, 1.7, 3), c(1.9, 0.1, 1, 2))
  expect_equal(as.matrix(fmesher::fm_basis(fm, pts)), as.matrix(trv_mesh_projection(m, pts)))
  m1 <- trv_mesh_1d(c(0, 1, 3, 3.5))
  f1 <- fmesher::fm_mesh_1d(c(0, 1, 3, 3.5), degree = 1, boundary = "neumann")
  fe1 <- fmesher::fm_fem(f1)
  for (k in c("c0", "g1", "g2")) expect_equal(as.matrix(fe1[[k]]), as.matrix(m1[[c(c0 = "M0", g1 = "M1", g2 = "M2")[k]]]))
  # an fmesher mesh in the builder: its matrices and projection go in as they are
  L <- spde_rows(nt = 1, n_loc = 5)
  L <- trv_spde_blocks(L, fm, loc = L$loc)
  expect_equal(as.matrix(L$data$spde_M2), as.matrix(fe$g2))
  expect_equal(as.matrix(L$data$A_proj), as.matrix(fmesher::fm_basis(fm, L$loc)))
  expect_true(is.finite(fixed_obj(L)$fn()))
})

test_that("start = \"data\" starts b_fix at the GLM fit of the rows, and only where one such fit applies", {
  m <- trv_mesh_rect(0:3, 0:2)
  set.seed(12)
  n <- 40
  loc <- cbind(runif(n, 0, 3), runif(n, 0, 2))
  x <- rnorm(n)
  X <- cbind(1, x)
  off <- runif(n, -0.2, 0.2)
  cases <- list(
    list(family = "gaussian", y = 1 + 0.5 * x + rnorm(n), glm = gaussian()),
    list(family = "poisson", y = rpois(n, exp(0.3 + 0.4 * x + off)), glm = poisson(), offset = off),
    list(family = "binomial", y = rbinom(n, 3, plogis(-0.2 + 0.7 * x)), trials = 3, glm = binomial()))
  for (cs in cases) {
    L <- trv_lists(y = cs$y, X_fix = X, trait_id = 0, site_id = 0, family = cs$family,
                   offset = if (is.null(cs$offset)) 0 else cs$offset, n_trials = if (is.null(cs$trials)) 1 else cs$trials)
    want <- if (cs$family == "binomial") coef(glm(cbind(cs$y, 3 - cs$y) ~ x, family = cs$glm))
            else coef(glm(cs$y ~ x, family = cs$glm, offset = if (is.null(cs$offset)) NULL else cs$offset))
    S <- trv_spde_blocks(L, m, loc = loc, start = "data")
    expect_equal(S$parameters$b_fix, unname(want), tolerance = 1e-8, label = cs$family)
    expect_identical(trv_spde_blocks(L, m, loc = loc)$parameters$b_fix, c(0, 0), label = cs$family)
  }
  # a start already given, or rows of two families, are left alone
  L <- trv_lists(y = rpois(n, 2), X_fix = X, trait_id = 0, site_id = 0, family = "poisson")
  L$parameters$b_fix <- c(0.1, 0)
  expect_identical(trv_spde_blocks(L, m, loc = loc, start = "data")$parameters$b_fix, c(0.1, 0))
  two <- trv_lists(y = rpois(n, 2), X_fix = X, trait_id = rep(0:1, n / 2), site_id = 0,
                   family = rep(c("poisson", "gaussian"), n / 2))
  expect_identical(trv_spde_blocks(two, m, loc = loc, start = "data")$parameters$b_fix, c(0, 0))
})

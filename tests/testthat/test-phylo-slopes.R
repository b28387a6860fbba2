# Phylogenetic slopes (legacy, closed form, dependent, estimated rho, latent) and the standardized
# column coefficients, against dense matrix-normal and multivariate normal densities in plain R.

skip_if_not_installed("ape")

# Not ultrametric, so the nodes' standard deviations differ.
slope_tree <- function() ape::read.tree(text = "((a:0.4,b:0.9):0.6,(c:0.3,(d:0.2,e:0.5):0.4):0.7);")

# Every trait at every species, `reps` times; Gaussian, an intercept per trait, one site per row.
slope_rows <- function(n_traits = 2, reps = 2, seed = 3) {
  set.seed(seed)
  g <- expand.grid(trait = seq_len(n_traits) - 1, species = 0:4, rep = seq_len(reps))
  n <- nrow(g)
  X <- outer(g$trait, seq_len(n_traits) - 1, `==`) * 1
  L <- trv_lists(y = rnorm(n), X_fix = X, trait_id = g$trait, site_id = seq_len(n) - 1)
  L$tips <- letters[g$species + 1]
  L$parameters$b_fix <- seq(0.3, by = -0.4, length.out = n_traits)
  L$parameters$log_sigma_eps <- log(0.5)
  L
}

covariates <- function(n, L, blocks = 1, seed = 4) {
  set.seed(seed)
  array(round(rnorm(n * L * blocks), 2), c(n, L, blocks))
}

slopes <- function(L, x, ...) trv_phylo_slopes(L, slope_tree(), L$tips, x, ...)

# Packed Cholesky factor in plain R: the logs of the diagonal, then below it column by column.
chol_r <- function(theta, L) {
  C <- diag(exp(theta[seq_len(L)]), L)
  C[lower.tri(C)] <- theta[-seq_len(L)]
  C
}

node_cov <- function(Ainv) { A <- solve(as.matrix(Ainv)); (A + t(A)) / 2 }

# K(rho) = D (rho R + (1 - rho) I) D of the nodes, built densely.
K_rho <- function(A, rho) {
  D <- diag(sqrt(diag(A)))
  D %*% (rho * cov2cor(A) + (1 - rho) * diag(nrow(A))) %*% D
}

# Column covariance and row covariance of the augmented coefficients, from the parameters.
slope_covs <- function(d, P) {
  closed <- d$use_phylo_dep_slope == 0
  Lc <- d$n_lhs_cols
  Sigma <- if (closed) {
    sd <- exp(P$log_sd_b)
    R <- diag(Lc)
    if (Lc == 2) R[1, 2] <- R[2, 1] <- 0.999999 * tanh(P$atanh_cor_b)
    outer(sd, sd) * R
  } else {
    C <- chol_r(P$theta_dep_chol, Lc); C %*% t(C)
  }
  column <- d$use_phylo_column_slope == 1
  A <- node_cov(if (column) d$Ainv_phy_slope else d$Ainv_phy_rr)
  if (!closed && d$use_column_coef_estimated_rho == 1) A <- K_rho(A, plogis(P$eta_column_coef_rho))
  list(Sigma = Sigma, A = A, node = if (column) d$phylo_slope_aug_id else d$species_aug_id)
}

# -log N(vec(B); 0, Sigma (x) A), summed over the coefficient blocks.
matrix_normal_nll <- function(b, Sigma, A) {
  sum(vapply(seq_len(dim(b)[3]), function(c) gp_mvn_nll(as.vector(b[, , c]), 0, kronecker(Sigma, A)), 0))
}

# Covariance of eta from every active slope block.
slope_eta_cov <- function(L, P) {
  d <- L$data
  n_obs <- length(d$y)
  S <- matrix(0, n_obs, n_obs)
  if (d$use_phylo_slope_correlated == 1) {
    cv <- slope_covs(d, P)
    n <- nrow(cv$A)
    # vec of an n x L block: node r of column j at r + n (j - 1)
    V <- kronecker(cv$Sigma, cv$A)
    for (c in seq_len(dim(d$Z_phy_aug)[3])) {
      D <- matrix(0, n_obs, n * d$n_lhs_cols)
      for (j in seq_len(d$n_lhs_cols)) D[cbind(seq_len(n_obs), cv$node + 1 + n * (j - 1))] <- d$Z_phy_aug[, j, c]
      S <- S + D %*% V %*% t(D)
    }
  } else if (d$use_phylo_slope == 1) {
    A <- node_cov(d$Ainv_phy_slope)
    D <- matrix(0, n_obs, nrow(A))
    D[cbind(seq_len(n_obs), d$phylo_slope_aug_id + 1)] <- d$x_phy_slope
    S <- S + exp(2 * P$log_sigma_slope) * D %*% A %*% t(D)
  }
  if (d$use_phylo_latent_slope == 1) {
    A <- node_cov(d$Ainv_phy_rr)
    n <- nrow(A); k <- d$d_phy_slope; J <- d$n_lhs_cols_lat
    P_len <- length(P$theta_rr_phy_slope) / J
    D <- matrix(0, n_obs, n * k * J)
    for (j in seq_len(J)) {
      Lam <- unpack_lat(P$theta_rr_phy_slope[(j - 1) * P_len + seq_len(P_len)], d$n_traits, k)
      for (kk in seq_len(k))
        D[cbind(seq_len(n_obs), d$species_aug_id + 1 + n * ((kk - 1) + k * (j - 1)))] <-
          d$Z_phy_lat[, j] * Lam[d$trait_id + 1, kk]
    }
    S <- S + D %*% kronecker(diag(k * J), A) %*% t(D)
  }
  S
}

unpack_lat <- function(theta, n, q) {
  M <- matrix(0, n, q)
  diag(M)[seq_len(q)] <- theta[seq_len(q)]
  M[lower.tri(M)] <- theta[-seq_len(q)]
  M
}

# The Gaussian marginal of the observed rows, with every slope block integrated out.
slope_marginal <- function(L, P) {
  d <- L$data
  S <- slope_eta_cov(L, P) + diag(exp(2 * P$log_sigma_eps), length(d$y))
  o <- d$is_y_observed == 1
  gp_mvn_nll(d$y[o], (d$X_fix %*% P$b_fix)[o], S[o, o])
}

prior_obj <- function(L) {
  L$data$is_y_observed[] <- 0
  TMB::MakeADFun(L$data, L$parameters, map = L$map, DLL = "Tarvelle", silent = TRUE)
}

fill <- function(x, seed) { set.seed(seed); x[] <- round(rnorm(length(x)), 2); x }

test_that("each augmented prior is the dense matrix-normal density, and eta carries B times Z", {
  base <- slope_rows()
  n_obs <- length(base$data$y)
  cases <- list(
    list(type = "closed", L = 1, blocks = 1, source = "slope", par = list(log_sd_b = log(0.7))),
    list(type = "closed", L = 2, blocks = 2, source = "slope",
         par = list(log_sd_b = log(c(0.7, 1.3)), atanh_cor_b = 0.4)),
    list(type = "closed", L = 2, blocks = 1, source = "augmented",
         par = list(log_sd_b = log(c(0.5, 0.9)), atanh_cor_b = -1.1)),
    list(type = "dependent", L = 1, blocks = 2, source = "slope", par = list(theta_dep_chol = -0.3)),
    list(type = "dependent", L = 2, blocks = 1, source = "augmented", par = list(theta_dep_chol = c(0.2, -0.4, 0.6))),
    list(type = "dependent", L = 3, blocks = 2, source = "slope",
         par = list(theta_dep_chol = c(0.1, -0.2, 0.3, 0.5, -0.7, 0.4))),
    list(type = "dependent", L = 2, blocks = 1, source = "slope", rho = TRUE,
         par = list(theta_dep_chol = c(0.2, 0.1, -0.5), eta_column_coef_rho = 0.8)),
    list(type = "dependent", L = 3, blocks = 1, source = "slope", rho = TRUE,
         par = list(theta_dep_chol = c(0.1, -0.2, 0.3, 0.5, -0.7, 0.4), eta_column_coef_rho = -1.5)))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    L <- slopes(base, covariates(n_obs, cs$L, cs$blocks), type = cs$type, source = cs$source,
                estimated_rho = isTRUE(cs$rho))
    L$parameters[names(cs$par)] <- cs$par
    L$parameters$b_phy_aug <- fill(L$parameters$b_phy_aug, k)
    obj <- prior_obj(L)
    cv <- slope_covs(L$data, L$parameters)
    expect_equal(obj$fn(), matrix_normal_nll(L$parameters$b_phy_aug, cv$Sigma, cv$A), tolerance = 1e-10, label = k)
    rep <- obj$report()
    expect_equal(rep$sd_b, sqrt(diag(cv$Sigma)), label = k)
    b <- L$parameters$b_phy_aug; Z <- L$data$Z_phy_aug
    slope_eta <- rowSums(sapply(seq_len(cs$blocks), function(c)
      rowSums(matrix(b[cv$node + 1, , c], n_obs) * matrix(Z[, , c], n_obs))))
    expect_equal(rep$eta, as.vector(L$data$X_fix %*% L$parameters$b_fix) + slope_eta, label = k)
    if (cs$type == "dependent") {
      expect_equal(rep$Sigma_b_dep, cv$Sigma, label = k)
      expect_equal(rep$cor_b_mat, cov2cor(cv$Sigma), label = k)
    } else if (cs$L == 2) {
      expect_equal(rep$cor_b, cov2cor(cv$Sigma)[1, 2], label = k)
    }
    if (isTRUE(cs$rho)) {
      expect_equal(rep$column_coef_rho, plogis(cs$par$eta_column_coef_rho), label = k)
      expect_equal(rep$column_coef_logdet_K_rho, as.numeric(determinant(cv$A)$modulus), label = k)
    } else {
      expect_null(rep$column_coef_rho)
    }
  }
})

test_that("the legacy and latent slope priors, and the correlation at its cap", {
  base <- slope_rows()
  n_obs <- length(base$data$y)
  L <- slopes(base, covariates(n_obs, 1), type = "legacy")
  L <- slopes(L, covariates(n_obs, 2, seed = 5)[, , 1], type = "latent")
  L$parameters$log_sigma_slope <- log(0.6)
  L$parameters$b_phy_slope <- fill(L$parameters$b_phy_slope, 1)
  L$parameters$theta_rr_phy_slope <- c(0.8, -0.3, 0.5, 0.4)
  L$parameters$g_phy_slope <- fill(L$parameters$g_phy_slope, 2)
  obj <- prior_obj(L)
  A <- node_cov(L$data$Ainv_phy_slope)
  g <- L$parameters$g_phy_slope
  want <- gp_mvn_nll(L$parameters$b_phy_slope, 0, 0.36 * A) +
    gp_mvn_nll(g[, 1, 1], 0, A) + gp_mvn_nll(g[, 1, 2], 0, A)
  expect_equal(obj$fn(), want, tolerance = 1e-10)
  rep <- obj$report()
  expect_equal(rep$sigma_slope, 0.6)
  expect_equal(rep$Lambda_phy_slope, array(c(0.8, -0.3, 0.5, 0.4), c(2, 1, 2)))
  expect_equal(rep$Sigma_phy_slope_intercept, c(0.8, -0.3) %o% c(0.8, -0.3))
  expect_equal(rep$Sigma_phy_slope_slope, c(0.5, 0.4) %o% c(0.5, 0.4))
  node <- L$data$species_aug_id + 1; tr <- L$data$trait_id + 1
  lam <- cbind(c(0.8, -0.3), c(0.5, 0.4))
  want_eta <- as.vector(L$data$X_fix %*% L$parameters$b_fix) +
    L$parameters$b_phy_slope[node] * L$data$x_phy_slope +
    L$data$Z_phy_lat[, 1] * lam[tr, 1] * g[node, 1, 1] + L$data$Z_phy_lat[, 2] * lam[tr, 2] * g[node, 1, 2]
  expect_equal(rep$eta, want_eta)
  # one latent column: the slope-slope covariance is the zero product
  L1 <- slopes(base, covariates(n_obs, 1), type = "latent")
  expect_equal(prior_obj(L1)$report()$Sigma_phy_slope_slope, matrix(0, 2, 2))

  # the augmented slope replaces the legacy one: neither its prior nor its term nor its report
  La <- slopes(L, covariates(n_obs, 1), type = "closed")
  La$data$use_phylo_latent_slope <- 0
  La$parameters$b_phy_aug <- fill(La$parameters$b_phy_aug, 3)
  ra <- prior_obj(La)
  expect_null(ra$report()$sigma_slope)
  expect_equal(ra$fn(), gp_mvn_nll(as.vector(La$parameters$b_phy_aug), 0, A), tolerance = 1e-10)

  # atanh_cor_b = 1000: r = 0.999999 and the prior stays finite
  Lc <- slopes(base, covariates(n_obs, 2), type = "closed")
  Lc$parameters$atanh_cor_b <- 1000
  Lc$parameters$b_phy_aug <- fill(Lc$parameters$b_phy_aug, 4)
  oc <- prior_obj(Lc)
  expect_equal(oc$report()$cor_b, 0.999999)
  R <- matrix(c(1, 0.999999, 0.999999, 1), 2)
  expect_equal(oc$fn(), matrix_normal_nll(Lc$parameters$b_phy_aug, R, A), tolerance = 1e-8)
})

test_that("one dependent column is the closed form; unit eigenvalues leave rho without effect", {
  base <- slope_rows()
  n_obs <- length(base$data$y)
  x <- covariates(n_obs, 1)
  Lc <- slopes(base, x, type = "closed")
  Ld <- slopes(base, x, type = "dependent")
  Lc$parameters$log_sd_b <- Ld$parameters$theta_dep_chol <- -0.3
  Lc$parameters$b_phy_aug <- Ld$parameters$b_phy_aug <- fill(Lc$parameters$b_phy_aug, 9)
  od <- prior_obj(Ld)
  expect_equal(od$fn(), prior_obj(Lc)$fn(), tolerance = 1e-12)
  expect_equal(od$report()$cor_b_mat, matrix(1))
  Lr <- slopes(base, covariates(n_obs, 2), type = "dependent", estimated_rho = TRUE)
  n <- Lr$data$n_aug_phy_slope
  Lr$data$column_coef_source_U <- diag(n)
  Lr$data$column_coef_source_lambda <- rep(1, n)
  Lr$parameters$b_phy_aug <- fill(Lr$parameters$b_phy_aug, 10)
  at <- sapply(c(-3, 0, 2), function(e) {
    Lr$parameters$eta_column_coef_rho <- e
    o <- prior_obj(Lr)
    c(o$fn(), o$report()$column_coef_logdet_K_rho)
  })
  expect_equal(at[1, ], rep(at[1, 1], 3))
  expect_equal(at[2, ], rep(Lr$data$column_coef_source_logdet_D2, 3))
})

test_that("Gaussian rows: the Laplace marginal is the dense normal density, at any tape point", {
  base <- slope_rows()
  n_obs <- length(base$data$y)
  cases <- list(
    closed = list(L = slopes(base, covariates(n_obs, 2, 2), type = "closed"),
                  par = list(log_sd_b = log(c(0.6, 0.9)), atanh_cor_b = 0.5),
                  move = list(atanh_cor_b = -1.4, log_sd_b = log(c(1.1, 0.4)))),
    dependent = list(L = slopes(base, covariates(n_obs, 3), type = "dependent", estimated_rho = TRUE),
                     par = list(theta_dep_chol = c(-0.5, -0.2, -0.7, 0.3, -0.4, 0.2), eta_column_coef_rho = 0.3),
                     move = list(theta_dep_chol = c(-0.1, -0.6, -0.3, -0.5, 0.6, 0.1), eta_column_coef_rho = -0.9)),
    legacy_latent = list(L = slopes(slopes(base, covariates(n_obs, 1), type = "legacy"),
                                    covariates(n_obs, 2, seed = 6)[, , 1], type = "latent"),
                         par = list(log_sigma_slope = log(0.7), theta_rr_phy_slope = c(0.6, 0.2, -0.4, 0.5)),
                         move = list(log_sigma_slope = log(0.3), theta_rr_phy_slope = c(0.3, -0.5, 0.7, 0.1))))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    L <- cs$L
    L$parameters[names(cs$par)] <- cs$par
    obj <- gp_laplace_obj(L)
    expect_equal(as.numeric(obj$fn(obj$par)), slope_marginal(L, L$parameters), tolerance = 1e-8, label = nm)
    # recorded at one correlation (and scale), evaluated at another
    P2 <- L$parameters
    P2[names(cs$move)] <- cs$move
    L2 <- L; L2$parameters <- P2
    par2 <- gp_laplace_obj(L2)$par
    f2 <- as.numeric(obj$fn(par2))
    expect_equal(f2, slope_marginal(L, P2), tolerance = 1e-8, label = nm)
    expect_equal(f2, as.numeric(gp_rebuilt_at(L, obj, obj$env$last.par)$fn()), tolerance = 1e-8, label = nm)
    # outer gradient (theta_dep_chol, atanh_cor_b and the rest) against numerical derivatives
    g_num <- numDeriv::grad(function(x) slope_marginal(L, obj$env$parList(x)), par2)
    expect_equal(as.numeric(obj$gr(par2)), g_num, tolerance = 1e-6, label = nm)
  }
})

# One row per site and trait, sites of five species, two traits; y drawn from the slope model.
standardized_pair <- function(rho, n_sites = 10, seed = 7) {
  set.seed(seed)
  g <- expand.grid(trait = 0:1, site = seq_len(n_sites) - 1)
  n <- nrow(g)
  X <- outer(g$trait, 0:1, `==`) * 1
  base <- trv_lists(y = numeric(n), X_fix = X, trait_id = g$trait, site_id = g$site)
  base$tips <- letters[g$site %% 5 + 1]
  base$parameters$b_fix <- c(0.2, -0.3)
  base$parameters$log_sigma_eps <- log(0.6)
  x <- cbind(1, round(rnorm(n), 2))
  make <- function(std) {
    L <- trv_map_unused(slopes(base, x, type = "dependent", estimated_rho = rho, standardize = std))
    L$parameters$theta_dep_chol <- c(-0.4, -0.8, 0.3)
    if (rho) L$parameters$eta_column_coef_rho <- 0.6
    L
  }
  pr <- list(raw = make(FALSE), std = make(TRUE))
  A <- node_cov(pr$raw$data$Ainv_phy_slope)
  B <- t(chol(A)) %*% matrix(rnorm(2 * nrow(A)), nrow(A)) %*% chol(matrix(c(1, 0.5, 0.5, 0.8), 2))
  node <- pr$raw$data$phylo_slope_aug_id + 1
  y <- as.vector(X %*% c(0.2, -0.3)) + rowSums(B[node, ] * x) + rnorm(n, 0, 0.3)
  pr$raw$data$y <- pr$std$data$y <- y
  pr
}

test_that("standardization keeps the marginal likelihood; its physical coefficients are the plain fit's", {
  for (rho in c(FALSE, TRUE)) {
    pr <- standardized_pair(rho)
    raw <- gp_laplace_obj(pr$raw); std <- gp_laplace_obj(pr$std)
    f_raw <- as.numeric(raw$fn(raw$par))
    expect_equal(as.numeric(std$fn(std$par)), f_raw, tolerance = 1e-8, label = rho)
    expect_equal(f_raw, slope_marginal(pr$raw, pr$raw$parameters), tolerance = 1e-8, label = rho)
    # the conditional mode of the physical coefficients is the plain form's mode
    b_std <- std$env$parList()$b_phy_aug
    phys <- std$report()$b_phy_aug_physical
    expect_equal(phys, raw$env$parList()$b_phy_aug, tolerance = 1e-6, label = rho)
    expect_equal(phys, trv_unstandardize(b_std, pr$std$parameters$theta_dep_chol), label = rho)
    # the prior of the standardized coefficients has unit column covariance
    cv <- slope_covs(pr$std$data, pr$std$parameters)
    Lp <- pr$std; Lp$parameters$b_phy_aug <- b_std; Lp$data$is_y_observed[] <- 1
    ob <- TMB::MakeADFun(Lp$data, Lp$parameters, map = Lp$map, DLL = "Tarvelle", silent = TRUE)
    res <- Lp$data$y - ob$report()$eta
    expect_equal(ob$fn(), matrix_normal_nll(b_std, diag(2), cv$A) - sum(dnorm(res, 0, 0.6, log = TRUE)),
                 tolerance = 1e-10, label = rho)
  }
  # fitted: the same optimum, and the reported physical coefficients with their standard errors
  pr <- standardized_pair(FALSE, n_sites = 40)
  fits <- lapply(pr, function(L) {
    o <- gp_laplace_obj(L)
    opt <- nlminb(o$par, o$fn, o$gr)
    list(o = o, opt = opt)
  })
  expect_equal(fits$std$opt$objective, fits$raw$opt$objective, tolerance = 1e-6)
  expect_equal(fits$std$opt$par, fits$raw$opt$par, tolerance = 1e-4)
  # at the plain fit's hyperparameters the physical coefficients are the plain fit's coefficients
  fits$std$o$fn(fits$raw$opt$par)
  fits$raw$o$fn(fits$raw$opt$par)
  expect_equal(fits$std$o$report()$b_phy_aug_physical, fits$raw$o$env$parList()$b_phy_aug, tolerance = 1e-7)
  fits$std$o$fn(fits$std$opt$par)
  phys <- fits$std$o$report()$b_phy_aug_physical
  sdr <- TMB::sdreport(fits$std$o, par.fixed = fits$std$opt$par)
  expect_equal(unname(sdr$value[names(sdr$value) == "b_phy_aug_physical"]), as.vector(phys), tolerance = 1e-6)
  expect_true(all(is.finite(sdr$sd[names(sdr$value) == "b_phy_aug_physical"])))
})

test_that("slope, column-coefficient and standardization refusals name their items, and R survives", {
  base <- slope_rows()
  n_obs <- length(base$data$y)
  closed <- slopes(base, covariates(n_obs, 2), type = "closed")
  dep <- slopes(base, covariates(n_obs, 2), type = "dependent", estimated_rho = TRUE)
  aug <- slopes(base, covariates(n_obs, 2), type = "dependent", source = "augmented")
  legacy <- slopes(base, covariates(n_obs, 1), type = "legacy")
  latent <- slopes(base, covariates(n_obs, 2)[, , 1], type = "latent")
  std <- standardized_pair(TRUE)$std
  p <- function(L, name, value) { L$parameters[[name]] <- value; L }
  s <- function(L, name, value) { L$data[[name]] <- value; L }
  cases <- list(
    list(dep, function(L) s(L, "use_phylo_dep_slope", 2), "use_phylo_dep_slope must be 0 or 1"),
    list(dep, function(L) s(L, "use_phylo_dep_slope", -1), "use_phylo_dep_slope must be 0 or 1"),
    list(closed, function(L) s(L, "use_phylo_slope_correlated", 2), "use_phylo_slope_correlated must be 0 or 1"),
    list(legacy, function(L) s(L, "use_phylo_slope_correlated", -1), "use_phylo_slope_correlated must be 0 or 1"),
    list(closed, function(L) s(L, "n_lhs_cols", 3), "n_lhs_cols must be 1 or 2 in the closed-form augmented path"),
    list(dep, function(L) s(L, "n_lhs_cols", 0), "n_lhs_cols must be >= 1 in the phylo_dep slope path"),
    list(closed, function(L) p(L, "b_phy_aug", matrix(0, 8, 2)), "b_phy_aug and Z_phy_aug must be 3D arrays"),
    list(closed, function(L) s(L, "Z_phy_aug", matrix(0, n_obs, 2)), "b_phy_aug and Z_phy_aug must be 3D arrays"),
    list(closed, function(L) s(L, "n_aug_phy_slope", 0), "column-slope phylogenetic source dimensions are inconsistent"),
    list(closed, function(L) s(L, "phylo_slope_aug_id", L$data$phylo_slope_aug_id[-1]),
         "column-slope phylogenetic source dimensions are inconsistent"),
    list(closed, function(L) { L$data$phylo_slope_aug_id[3] <- 8; L }, "column-slope RHS map is out of bounds"),
    list(closed, function(L) { L$data$phylo_slope_aug_id[3] <- -1; L }, "column-slope RHS map is out of bounds"),
    list(dep, function(L) s(L, "column_coef_source_lambda", numeric(7)), "estimated-rho spectral source dimensions are inconsistent"),
    list(dep, function(L) s(L, "column_coef_source_inv_d", numeric(9)), "estimated-rho spectral source dimensions are inconsistent"),
    list(dep, function(L) s(L, "column_coef_source_U", diag(7)), "estimated-rho spectral source dimensions are inconsistent"),
    list(dep, function(L) s(L, "use_phylo_column_slope", 0),
         "use_column_coef_estimated_rho requires use_phylo_column_slope = 1"),
    list(closed, function(L) p(L, "b_phy_aug", array(0, c(7, 2, 1))), "b_phy_aug first dimension has wrong phylogenetic source size"),
    list(closed, function(L) p(L, "b_phy_aug", array(0, c(8, 1, 1))), "n_lhs_cols does not match augmented phylo arrays"),
    list(closed, function(L) s(L, "Z_phy_aug", array(0, c(n_obs, 1, 1))), "n_lhs_cols does not match augmented phylo arrays"),
    list(closed, function(L) s(L, "Z_phy_aug", array(0, c(n_obs - 1, 2, 1))), "Z_phy_aug first dimension must equal n_obs"),
    list(closed, function(L) p(L, "b_phy_aug", array(0, c(8, 2, 2))), "Z_phy_aug and b_phy_aug block counts differ"),
    list(closed, function(L) p(L, "log_sd_b", 0), "log_sd_b has wrong length"),
    list(closed, function(L) p(L, "atanh_cor_b", numeric(0)), "atanh_cor_b has wrong length"),
    list(dep, function(L) p(L, "theta_dep_chol", numeric(2)), "theta_dep_chol has wrong length for phylo_dep slope"),
    list(aug, function(L) { L$data$species_aug_id[2] <- 8; L }, "species_aug_id out of range"),
    list(aug, function(L) s(L, "species_aug_id", L$data$species_aug_id[-1]), "species_aug_id must have n_obs entries"),
    list(aug, function(L) s(L, "Ainv_phy_rr", as(L$data$Ainv_phy_rr[1:7, 1:7], "TsparseMatrix")),
         "Ainv_phy_rr must be n_aug_phy x n_aug_phy"),
    list(legacy, function(L) p(L, "b_phy_slope", numeric(7)), "legacy phylo_slope dimensions are inconsistent"),
    list(legacy, function(L) s(L, "Ainv_phy_slope", as(L$data$Ainv_phy_slope[1:7, 1:7], "TsparseMatrix")),
         "legacy phylo_slope dimensions are inconsistent"),
    list(legacy, function(L) { L$data$phylo_slope_aug_id[1] <- 8; L }, "legacy phylo_slope RHS map is out of bounds"),
    list(legacy, function(L) s(L, "x_phy_slope", numeric(3)), "x_phy_slope must have n_obs entries"),
    list(latent, function(L) s(L, "n_lhs_cols_lat", 3), "n_lhs_cols_lat must be 1 or 2"),
    list(latent, function(L) p(L, "g_phy_slope", matrix(0, 8, 1)), "g_phy_slope must be a 3D array"),
    list(latent, function(L) p(L, "g_phy_slope", array(0, c(7, 1, 2))), "g_phy_slope first dimension must equal n_aug_phy"),
    list(latent, function(L) p(L, "g_phy_slope", array(0, c(8, 2, 2))), "g_phy_slope second dimension must equal d_phy_slope"),
    list(latent, function(L) p(L, "g_phy_slope", array(0, c(8, 1, 1))), "g_phy_slope third dimension must equal n_lhs_cols_lat"),
    list(latent, function(L) s(L, "Z_phy_lat", matrix(0, n_obs, 1)), "Z_phy_lat must be n_obs x n_lhs_cols_lat"),
    list(latent, function(L) p(L, "theta_rr_phy_slope", numeric(3)), "theta_rr_phy_slope has wrong length"),
    list(latent, function(L) { L <- s(L, "d_phy_slope", 3); L <- p(L, "g_phy_slope", array(0, c(8, 3, 2)))
                               p(L, "theta_rr_phy_slope", numeric(6)) },
         "loading rank must be between 1 and the number of rows"),
    list(latent, function(L) { L$data$species_aug_id[4] <- 8; L }, "species_aug_id out of range"),
    list(std, function(L) s(L, "REML", TRUE), "unsupported standardized Gaussian coefficient composition"),
    list(std, function(L) s(L, "REML", NA), "unsupported standardized Gaussian coefficient composition"),
    list(std, function(L) s(L, "estimator_id", 1), "unsupported standardized Gaussian coefficient composition"),
    list(std, function(L) s(L, "use_rr_W", 1), "unsupported standardized Gaussian coefficient composition"),
    list(std, function(L) s(L, "use_re_int", 1), "unsupported standardized Gaussian coefficient composition"),
    list(std, function(L) s(L, "use_aghq", 2), "unsupported standardized Gaussian coefficient composition"),
    list(std, function(L) s(L, "use_aghq", -1), "unsupported standardized Gaussian coefficient composition"),
    list(std, function(L) s(L, "use_phylo_column_slope", 0), "unsupported standardized Gaussian coefficient composition"),
    list(std, function(L) s(L, "use_phylo_dep_slope", 0), "unsupported standardized Gaussian coefficient composition"),
    list(std, function(L) s(L, "n_sites", 11), "coefficient standardization requires a complete cell matrix"),
    list(std, function(L) s(L, "weights_i", replace(L$data$weights_i, 5, 0.5)),
         "coefficient standardization requires observed unit-weight identity Gaussian rows"),
    list(std, function(L) s(L, "weights_i", replace(L$data$weights_i, 5, NaN)),
         "coefficient standardization requires observed unit-weight identity Gaussian rows"),
    list(std, function(L) s(L, "is_y_observed", replace(L$data$is_y_observed, 2, 0)),
         "coefficient standardization requires observed unit-weight identity Gaussian rows"),
    list(std, function(L) s(L, "site_id", replace(L$data$site_id, 3, 0)),
         "coefficient standardization requires one observation per cell"))
  for (k in seq_along(cases)) {
    L <- cases[[k]][[2]](cases[[k]][[1]])
    expect_identical(gp_refusal(function() TMB::MakeADFun(L$data, L$parameters, map = L$map, DLL = "Tarvelle",
                                                          silent = TRUE)),
                     paste0("Tarvelle_multi: ", cases[[k]][[3]]), label = k)
  }
  # accepted: REML FALSE, and a non-listed block switched on
  ok <- s(std, "REML", FALSE)
  expect_true(is.finite(TMB::MakeADFun(ok$data, ok$parameters, map = ok$map, DLL = "Tarvelle", silent = TRUE)$fn()))
  # the builder's own checks
  r_cases <- list(
    list(function() slopes(base, covariates(n_obs, 3), type = "closed"), "x: the closed form takes one or two columns"),
    list(function() slopes(base, covariates(n_obs, 2), type = "legacy"), "x: the legacy slope takes one column"),
    list(function() slopes(base, covariates(n_obs - 1, 1), type = "closed"), "x must have one row per row of the data"),
    list(function() slopes(base, covariates(n_obs, 1), type = "closed", estimated_rho = TRUE),
         "estimated_rho and standardize need type = \"dependent\" and source = \"slope\""),
    list(function() slopes(base, covariates(n_obs, 1), type = "latent", d = 3), "d must be a whole number between 1 and n_traits"),
    list(function() trv_phylo_slopes(base, slope_tree(), rep("z", n_obs), covariates(n_obs, 1)), "species not in tree: z"))
  for (cs in r_cases) expect_identical(gp_refusal(cs[[1]]), cs[[2]])
})

# Site-level latent factors, unique site effects, random slopes and site-by-species blocks.

site_obj <- function(L, random = NULL, ...) {
  TMB::MakeADFun(L$data, L$parameters, map = L$map, random = random, DLL = "Tarvelle",
                 silent = TRUE, ...)
}

# Gaussian rows of every trait at every site; an intercept per trait.
grid_lists <- function(n_traits, n_sites, family = "gaussian", y = NULL, seed = 1) {
  set.seed(seed)
  trait <- rep(seq_len(n_traits) - 1, n_sites)
  site <- rep(seq_len(n_sites) - 1, each = n_traits)
  if (is.null(y)) y <- rnorm(length(trait))
  X <- outer(trait, seq_len(n_traits) - 1, `==`) * 1
  trv_lists(y = y, X_fix = X, trait_id = trait, site_id = site, family = family)
}

test_that("packed loadings unpack diagonal first, then column by column", {
  cases <- list(
    list(n = 4, q = 2, theta = 1:7,
         want = cbind(c(1, 3, 4, 5), c(0, 2, 6, 7))),
    list(n = 3, q = 3, theta = c(1, 2, 3, 4, 5, 6),
         want = cbind(c(1, 4, 5), c(0, 2, 6), c(0, 0, 3))),
    list(n = 3, q = 1, theta = c(-2, 5, 6), want = cbind(c(-2, 5, 6))),
    list(n = 1, q = 1, theta = 0.3, want = matrix(0.3)))
  for (cs in cases) {
    L <- grid_lists(cs$n, 2)
    L <- trv_site_blocks(L, d_B = cs$q)
    L$parameters$theta_rr_B <- as.numeric(cs$theta)
    rep <- site_obj(L)$report()
    expect_equal(rep$Lambda_B, cs$want, label = paste(cs$n, cs$q))
    expect_equal(rep$Lambda_B, unpack_r(cs$theta, cs$n, cs$q))
    expect_equal(rep$Sigma_B, cs$want %*% t(cs$want))
  }
})

test_that("unpacking refuses bad ranks and lengths by name", {
  L <- trv_site_blocks(grid_lists(3, 2), d_B = 2)
  cases <- list(
    list(function(L) { L$data$d_B <- 0; L },
         "Tarvelle_multi: loading rank must be between 1 and the number of rows"),
    list(function(L) { L$data$d_B <- 4; L },
         "Tarvelle_multi: loading rank must be between 1 and the number of rows"),
    list(function(L) { L$parameters$theta_rr_B <- 1:6; L },
         "Tarvelle_multi: packed loading vector has wrong length"),
    list(function(L) { L$parameters$z_B <- matrix(0, 2, 3); L },
         "Tarvelle_multi: z_B must be d_B x n_sites"))
  for (cs in cases) expect_error(site_obj(cs[[1]](L)), cs[[2]], fixed = TRUE, label = cs[[2]])
  # a rank and row count whose product leaves the int range: refused, nothing allocated
  W <- trv_site_blocks(grid_lists(2, 2), d_B = 1)
  W$data$n_traits <- 70000; W$data$d_B <- 70000
  for (nm in c("n_ordinal_cuts_per_trait", "ordinal_offset_per_trait", "multinom_K_per_trait"))
    W$data[[nm]] <- numeric(70000)
  W$parameters$theta_rr_B <- numeric(3)
  expect_error(site_obj(W), "Tarvelle_multi: packed loading vector has wrong length", fixed = TRUE)
  E <- trv_lists(numeric(0), matrix(0, 0, 0), numeric(0), numeric(0))
  E$data$use_rr_B <- 1; E$data$d_B <- 1
  expect_error(site_obj(E), "Tarvelle_multi: loading matrix must have at least one row", fixed = TRUE)
})

test_that("the Laplace marginal of a Gaussian factor model is the dense normal density", {
  nt <- 4; ns <- 6
  L <- grid_lists(nt, ns, seed = 4)
  drop <- c(3, 10, 11)           # a few rows unobserved
  L$data$is_y_observed[drop] <- 0
  L <- trv_site_blocks(L, d_B = 2, diag_B = TRUE)
  set.seed(9)
  L$parameters$b_fix <- rnorm(nt)
  L$parameters$theta_rr_B <- rnorm(length(L$parameters$theta_rr_B))
  L$parameters$theta_diag_B <- log(runif(nt, 0.3, 0.9))
  L$parameters$log_sigma_eps <- log(0.6)
  obj <- site_obj(L, random = L$random)
  f <- as.numeric(obj$fn(obj$par))

  Lam <- unpack_r(L$parameters$theta_rr_B, nt, 2)
  V <- Lam %*% t(Lam) + diag(exp(2 * L$parameters$theta_diag_B)) + diag(0.36, nt)
  d <- L$data
  ll <- 0
  for (s in seq_len(ns) - 1) {
    r <- which(d$site_id == s & d$is_y_observed == 1)
    t <- d$trait_id[r] + 1
    mu <- L$parameters$b_fix[t]
    Vs <- V[t, t, drop = FALSE]
    e <- d$y[r] - mu
    ll <- ll - 0.5 * (length(r) * log(2 * pi) + determinant(Vs)$modulus + sum(e * solve(Vs, e)))
  }
  expect_equal(f, -as.numeric(ll), tolerance = 1e-8)
  # a tape recorded at one parameter value serves another
  p1 <- obj$par + 0.1
  L1 <- L
  pl <- obj$env$parList(p1)
  L1$parameters[names(pl)] <- pl
  expect_equal(as.numeric(obj$fn(p1)), as.numeric(site_obj(L1, random = L1$random)$fn()), tolerance = 1e-8)
})

test_that("every site block's prior and row term match a plain-R computation", {
  nt <- 3; ns <- 4; nc <- 5
  L <- grid_lists(nt, ns, family = "poisson", y = rpois(12, 2), seed = 2)
  n <- length(L$data$y)
  L$data$n_site_species <- nc
  L$data$site_species_id <- rep(0:4, length.out = n)
  set.seed(5)
  Zl <- matrix(rnorm(n * 2), n, 2); Zd <- matrix(rnorm(n), n, 1)
  Xlv <- matrix(rnorm(ns * 2), ns, 2)
  L <- trv_site_blocks(L, d_B = 2, X_lv_B = Xlv, diag_B = TRUE, diag_B_skip = 1,
                       Z_B_lat = Zl, d_B_slope = 1, Z_B_diag = Zd, d_W = 1, diag_W = TRUE)
  P <- L$parameters
  fill <- function(x) { x[] <- rnorm(length(x)); x }
  for (nm in c("b_fix", "theta_rr_B", "z_B", "alpha_lv_B", "theta_diag_B", "s_B", "theta_rr_B_slope",
               "z_B_slope", "theta_diag_B_slope", "s_B_slope", "theta_rr_W", "z_W", "theta_diag_W", "s_W"))
    P[[nm]] <- fill(P[[nm]]) * 0.5
  L$parameters <- P
  d <- L$data
  rep <- site_obj(L)$report()
  f <- site_obj(L)$fn()

  t <- d$trait_id + 1; s <- d$site_id + 1; c <- d$site_species_id + 1
  LB <- unpack_r(P$theta_rr_B, nt, 2)
  U <- Xlv %*% P$alpha_lv_B + t(P$z_B)
  LS <- unpack_r(P$theta_rr_B_slope, 2, 1)
  LW <- unpack_r(P$theta_rr_W, nt, 1)
  eta <- as.numeric(d$X_fix %*% P$b_fix) + rowSums(LB[t, ] * U[s, ]) +
    rowSums(Zl * t(LS %*% P$z_B_slope)[s, ]) + P$s_B[cbind(t, s)] +
    Zd[, 1] * P$s_B_slope[1, s] + LW[t, 1] * P$z_W[1, c] + P$s_W[cbind(t, c)]
  expect_equal(rep$eta, eta)

  sdB <- exp(P$theta_diag_B)
  prior <- -sum(dnorm(P$z_B, log = TRUE)) - sum(dnorm(P$z_B_slope, log = TRUE)) -
    sum(dnorm(P$s_B[-2, ], 0, sdB[-2], log = TRUE)) -      # trait 1 (0-based) carries no prior
    sum(dnorm(P$s_B_slope, 0, exp(P$theta_diag_B_slope), log = TRUE)) -
    sum(dnorm(P$z_W, log = TRUE)) - sum(dnorm(P$s_W, 0, exp(P$theta_diag_W), log = TRUE))
  expect_equal(f, prior - sum(dpois(d$y, exp(eta), log = TRUE)), tolerance = 1e-10)

  expect_equal(rep$U_lv_mean_B, Xlv %*% P$alpha_lv_B)
  expect_equal(rep$U_B_total, U)
  expect_equal(rep$B_lv_unit, LB %*% t(P$alpha_lv_B))
  expect_equal(rep$Sigma_B_slope, LS %*% t(LS))
  expect_equal(rep$sd_rr_B_slope, sqrt(diag(LS %*% t(LS))))
  expect_equal(rep$sd_B_slope_total, sqrt(exp(2 * P$theta_diag_B_slope) + (LS %*% t(LS))[1, 1]))
  expect_equal(rep$Sigma_W, LW %*% t(LW))
  expect_equal(rep$sd_W, exp(P$theta_diag_W))
  sdr <- TMB::sdreport(site_obj(L), ignore.parm.uncertainty = TRUE)
  expect_equal(names(sdr$value)[1:2], c("B_lv_unit", "B_lv_unit"))
  expect_true(all(c("sd_rr_B_slope", "sd_B_slope_total", "b_fix") %in% names(sdr$value)))
})

test_that("the site blocks refuse bad shapes with their messages", {
  n_rows <- 12
  base <- trv_site_blocks(grid_lists(3, 4), d_B = 2, X_lv_B = matrix(1:4, 4, 1), diag_B = TRUE,
                          Z_B_lat = matrix(1, n_rows, 2), d_B_slope = 1,
                          Z_B_diag = matrix(1, n_rows, 1))
  base$data$n_site_species <- 2
  base$data$site_species_id <- rep(0:1, 6)
  base <- trv_site_blocks(base, d_W = 1, diag_W = TRUE)
  cases <- list(
    list(function(L) { L$data$use_rr_B <- 0; L }, "use_lv_B requires use_rr_B"),
    list(function(L) { L$data$X_lv_B <- matrix(1, 3, 1); L }, "X_lv_B must be n_sites x n_lv_B"),
    list(function(L) { L$parameters$alpha_lv_B <- matrix(0, 1, 1); L }, "alpha_lv_B must be n_lv_B x d_B"),
    list(function(L) { L$data$n_lhs_cols_B_lat <- 0; L }, "n_lhs_cols_B_lat must be >= 1"),
    list(function(L) { L$data$Z_B_lat <- matrix(1, 11, 2); L }, "Z_B_lat must be n_obs x n_lhs_cols_B_lat"),
    list(function(L) { L$parameters$z_B_slope <- matrix(0, 2, 4); L }, "z_B_slope must be d_B_slope x n_sites"),
    list(function(L) { L$parameters$theta_diag_B <- 0; L }, "theta_diag_B has wrong length"),
    list(function(L) { L$data$diag_B_skip <- 0; L }, "diag_B_skip has wrong length"),
    list(function(L) { L$parameters$s_B <- matrix(0, 3, 3); L }, "s_B must be n_traits x n_sites"),
    list(function(L) { L$data$n_lhs_cols_B_diag <- 0; L }, "n_lhs_cols_B_diag must be >= 1"),
    list(function(L) { L$data$Z_B_diag <- matrix(1, 12, 2); L }, "Z_B_diag must be n_obs x n_lhs_cols_B_diag"),
    list(function(L) { L$parameters$theta_diag_B_slope <- c(0, 0); L }, "theta_diag_B_slope has wrong length"),
    list(function(L) { L$parameters$s_B_slope <- matrix(0, 1, 3); L }, "s_B_slope must be n_lhs_cols_B_diag x n_sites"),
    list(function(L) {
      L$data$n_lhs_cols_B_lat <- 1; L$data$Z_B_lat <- matrix(1, 12, 1); L$parameters$theta_rr_B_slope <- 0.5
      L$data$n_lhs_cols_B_diag <- 2; L$data$Z_B_diag <- matrix(1, 12, 2)
      L$parameters$theta_diag_B_slope <- c(0, 0); L$parameters$s_B_slope <- matrix(0, 2, 4); L },
      "n_lhs_cols_B_lat must be at least n_lhs_cols_B_diag when both slope blocks are on"),
    list(function(L) { L$parameters$z_W <- matrix(0, 1, 3); L }, "z_W must be d_W x n_site_species"),
    list(function(L) { L$parameters$theta_diag_W <- numeric(0); L }, "theta_diag_W has wrong length"),
    list(function(L) { L$data$diag_W_skip <- c(0, 0); L }, "diag_W_skip has wrong length"),
    list(function(L) { L$parameters$s_W <- matrix(0, 3, 1); L }, "s_W must be n_traits x n_site_species"),
    list(function(L) { L$data$site_species_id[1] <- 2; L }, "site_species_id out of range"))
  expect_true(is.finite(site_obj(base)$fn()))
  for (cs in cases) {
    msg <- paste0("Tarvelle_multi: ", cs[[2]])
    expect_error(site_obj(cs[[1]](base)), msg, fixed = TRUE, label = cs[[2]])
  }
  expect_true(is.finite(site_obj(base)$fn()))
})

test_that("a Poisson factor model recovers the loadings' implied covariance", {
  set.seed(42)
  nt <- 8; ns <- 300; q <- 2
  Lam <- matrix(rnorm(nt * q, sd = 0.7), nt, q)
  Lam[upper.tri(Lam)] <- 0
  diag(Lam) <- abs(diag(Lam)) + 0.4
  z <- matrix(rnorm(q * ns), q, ns)
  b <- rnorm(nt, 0.5, 0.3)
  trait <- rep(seq_len(nt) - 1, ns); site <- rep(seq_len(ns) - 1, each = nt)
  eta <- b[trait + 1] + rowSums(Lam[trait + 1, ] * t(z)[site + 1, ])
  y <- rpois(length(eta), exp(eta))
  X <- outer(trait, seq_len(nt) - 1, `==`) * 1
  L <- trv_lists(y = y, X_fix = X, trait_id = trait, site_id = site, family = "poisson")
  L <- trv_map_unused(trv_site_blocks(L, d_B = q))
  obj <- site_obj(L, random = L$random)
  opt <- nlminb(obj$par, obj$fn, obj$gr)
  expect_equal(opt$convergence, 0)
  S_hat <- obj$report(obj$env$last.par.best)$Sigma_B
  S <- Lam %*% t(Lam)
  expect_lt(norm(S_hat - S, "F") / norm(S, "F"), 0.25)
  expect_gt(cor(S_hat[lower.tri(S, TRUE)], S[lower.tri(S, TRUE)]), 0.95)
})

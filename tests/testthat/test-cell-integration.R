# Unique site effects of Gaussian cells integrated out in closed form.

cell_obj <- function(L, random = L$random, ...) {
  TMB::MakeADFun(L$data, L$parameters, map = L$map, random = random, DLL = "Tarvelle",
                 silent = TRUE, ...)
}

# One Gaussian row per trait and site; a per-trait intercept and a shared covariate.
cell_lists <- function(nt, ns, seed = 1) {
  set.seed(seed)
  trait <- rep(seq_len(nt) - 1, ns)
  site <- rep(seq_len(ns) - 1, each = nt)
  X <- cbind(outer(trait, seq_len(nt) - 1, `==`) * 1, rnorm(nt * ns))
  trv_lists(y = rnorm(nt * ns, 1, 1.5), X_fix = X, trait_id = trait, site_id = site)
}

# The same model with the effects integrated (on) or left to the Laplace approximation (off), at
# one parameter point.
cell_pair <- function(nt, ns, d_B = 0, seed = 1) {
  L <- cell_lists(nt, ns, seed)
  on <- trv_site_blocks(L, d_B = d_B, diag_B = TRUE, integrate_gaussian = TRUE)
  off <- trv_site_blocks(L, d_B = d_B, diag_B = TRUE)
  set.seed(seed + 100)
  par <- list(b_fix = rnorm(ncol(L$data$X_fix)), theta_diag_B = log(runif(nt, 0.4, 1.2)),
              log_sigma_eps = log(0.7))
  if (d_B > 0) par$theta_rr_B <- runif(length(on$parameters$theta_rr_B), 0.3, 0.8)
  on$parameters[names(par)] <- par
  off$parameters[names(par)] <- par
  list(on = on, off = off)
}

# Plain-R negative log-likelihood of the model without factors, at the fixed parameters `p`
# (named as the objects' par vectors; a mapped log_sigma_eps keeps its value in `L`), and the
# conditional moments of the effects.
cell_oracle <- function(L, p, residual = TRUE) {
  d <- L$data
  b <- p[names(p) == "b_fix"]
  psi <- exp(2 * p[names(p) == "theta_diag_B"])[d$trait_id + 1]
  log_sigma <- if ("log_sigma_eps" %in% names(p)) p[["log_sigma_eps"]] else L$parameters$log_sigma_eps
  v <- if (residual) exp(2 * log_sigma) else 0
  mu <- as.numeric(d$X_fix %*% b)
  w <- psi / (v + psi)
  cells <- cbind(d$trait_id + 1, d$site_id + 1)
  M <- V <- matrix(NA, d$n_traits, d$n_sites)
  M[cells] <- w * (d$y - mu)
  V[cells] <- w * v
  list(nll = -sum(dnorm(d$y, mu, sqrt(psi + v), log = TRUE)), mean = M, var = V,
       eta = mu + M[cells])
}

test_that("integrating the cells gives the exact Laplace marginal and the widened normal density", {
  P <- cell_pair(3, 5)
  on <- cell_obj(P$on); off <- cell_obj(P$off)
  expect_identical(names(on$par), names(off$par))
  p0 <- on$par
  expect_equal(on$fn(p0), as.numeric(off$fn(p0)), tolerance = 1e-10)
  expect_equal(on$fn(p0), cell_oracle(P$on, p0)$nll, tolerance = 1e-12)
  expect_equal(as.numeric(on$gr(p0)), as.numeric(off$gr(p0)), tolerance = 1e-8)
  # The tape recorded at p0 serves another point: value and gradient against plain R.
  p1 <- p0 + seq(-0.3, 0.4, length.out = length(p0))
  f_r <- function(p) { names(p) <- names(p0); cell_oracle(P$on, p)$nll }
  expect_equal(on$fn(p1), f_r(p1), tolerance = 1e-12)
  expect_equal(as.numeric(on$gr(p1)), numDeriv::grad(f_r, p1), tolerance = 1e-7)
  expect_equal(on$fn(p1), as.numeric(off$fn(p1)), tolerance = 1e-10)

  # The effects are not read: neither their prior nor their eta term.
  Q <- P$on
  Q$parameters$s_B[] <- rnorm(length(Q$parameters$s_B), sd = 3)
  expect_equal(cell_obj(Q)$fn(p1), f_r(p1), tolerance = 1e-12)

  # With site factors beside the integrated effects the marginals still agree.
  F <- cell_pair(3, 6, d_B = 1, seed = 3)
  on <- cell_obj(F$on); off <- cell_obj(F$off)
  expect_identical(F$on$random, "z_B")
  expect_equal(on$fn(on$par), off$fn(on$par), tolerance = 1e-10)
  expect_equal(on$gr(on$par), off$gr(on$par), tolerance = 1e-7)
})

test_that("the conditional moments are the switch-off fit's modes and variances", {
  P <- cell_pair(2, 8, seed = 5)
  # With one row per cell only psi_t + sigma_eps^2 is identified: the residual sd stays fixed.
  P$on$map$log_sigma_eps <- P$off$map$log_sigma_eps <- factor(NA)
  on <- cell_obj(P$on); off <- cell_obj(P$off)
  opt <- nlminb(on$par, on$fn, on$gr)
  expect_equal(opt$convergence, 0)
  p <- opt$par
  rep <- on$report(p)
  want <- cell_oracle(P$on, p)
  expect_equal(rep$s_B_conditional_mean, want$mean, tolerance = 1e-12)
  expect_equal(rep$s_B_conditional_variance, want$var, tolerance = 1e-12)
  expect_equal(rep$eta, want$eta, tolerance = 1e-12)

  off$fn(p)
  mode <- off$env$parList(p)$s_B
  expect_equal(rep$s_B_conditional_mean, mode, tolerance = 1e-8)
  sdr_off <- TMB::sdreport(off, par.fixed = p, ignore.parm.uncertainty = TRUE)
  expect_equal(as.numeric(rep$s_B_conditional_variance), sdr_off$diag.cov.random, tolerance = 1e-8)
  # The means are registered for standard errors right after b_fix.
  sdr_on <- TMB::sdreport(on, par.fixed = p)
  expect_identical(unique(names(sdr_on$value)), c("b_fix", "s_B_conditional_mean"))
  expect_equal(as.numeric(sdr_on$value[names(sdr_on$value) == "s_B_conditional_mean"]),
               as.numeric(want$mean), tolerance = 1e-10)

  # Beside site factors, the means are the joint modes and the variances the inverse diagonal
  # of the joint Hessian of the random effects (the effects given the factor scores).
  F <- cell_pair(3, 6, d_B = 1, seed = 7)
  on <- cell_obj(F$on); off <- cell_obj(F$off)
  p <- on$par
  on$fn(p); rep <- on$report(on$env$last.par.best)
  off$fn(p)
  best <- off$env$last.par.best
  expect_equal(rep$s_B_conditional_mean, off$env$parList(par = best)$s_B, tolerance = 1e-7)
  H <- off$env$spHess(best, random = TRUE)
  is_s <- names(best)[off$env$random] == "s_B"
  expect_equal(as.numeric(rep$s_B_conditional_variance), 1 / Matrix::diag(H)[is_s], tolerance = 1e-10)

  # A large effect variance leaves almost nothing to the residual: the fitted eta approaches y.
  G <- P$on
  G$parameters$theta_diag_B[] <- 8
  rep <- cell_obj(G)$report()
  expect_equal(rep$eta, G$data$y, tolerance = 1e-6)

  # Switched off, neither report exists.
  rep <- cell_obj(P$off)$report()
  expect_false(any(c("s_B_conditional_mean", "s_B_conditional_variance") %in% names(rep)))
})

test_that("with independent occasions the reports use the likelihood's variance", {
  P <- cell_pair(2, 4, seed = 11)
  L <- P$on
  L$data$temporal_iid_total <- 1
  obj <- cell_obj(L)
  p <- obj$par
  want <- cell_oracle(L, p, residual = FALSE)
  expect_equal(obj$fn(p), want$nll, tolerance = 1e-12)
  rep <- obj$report(p)
  # No residual variance: the row determines its effect exactly.
  expect_equal(rep$s_B_conditional_mean, want$mean, tolerance = 1e-12)
  expect_equal(rep$s_B_conditional_variance, matrix(0, 2, 4))
  expect_equal(rep$eta, L$data$y, tolerance = 1e-12)
})

test_that("the route's checks refuse what it cannot integrate, in their order", {
  base <- cell_pair(2, 3)$on
  refusal <- function(L) {
    tryCatch({
      suppressWarnings(.Call("getParameterOrder", L$data, L$parameters, new.env(), NULL,
                             PACKAGE = "Tarvelle"))
      NA_character_
    }, error = function(e) conditionMessage(e))
  }
  set <- function(...) { v <- list(...); function(L) { L$data[names(v)] <- v; L } }
  set_one <- function(item, value) function(L) { L$data[[item]] <- value; L }
  set_row <- function(item, row, value) function(L) { L$data[[item]][row] <- value; L }
  drop_row <- function(item) function(L) { L$data[[item]] <- L$data[[item]][-1]; L }
  comp <- "unsupported Gaussian cell-integration composition"
  table <- "Gaussian cell integration requires a complete cell matrix"
  rows <- "Gaussian cell integration requires observed unit-weight identity Gaussian rows"
  off_switches <- c("use_lv_B", "use_rr_W", "use_diag_W", "use_rr_B_slope", "use_diag_B_slope",
                    "use_propto", "use_diag_species", "use_diag_cluster2", "use_equalto", "use_spde",
                    "use_spatial_column_slope", "use_spde_slope", "use_spde_dep_slope",
                    "use_spde_latent_slope", "n_kernel_tiers", "use_phylo_latent_slope", "use_re_int",
                    "has_mi", "use_aghq")
  cases <- c(
    list(
      list(set(REML = FALSE), NA), list(set(REML = TRUE), comp), list(set(REML = NA), comp),
      list(set(estimator_id = 1), comp), list(set(estimator_id = 2), comp),
      list(set(use_diag_B = 0), comp),
      list(set(use_phylo_slope = 1), comp),
      list(set(n_kernel_tiers = -1), comp), list(set(use_aghq = 2), comp),
      list(set(use_aghq = -1), comp),
      # past the route's checks, stopped by the legacy slope's own checks
      list(set(use_phylo_slope = 1, use_phylo_column_slope = 1), "legacy phylo_slope dimensions are inconsistent"),
      list(set(integrate_gaussian_diag_B = TRUE), "integrate_gaussian_diag_B must be scalar 0 or 1"),
      list(set(integrate_gaussian_diag_B = 1L), NA),
      list(set(n_traits = 0), table), list(set(n_sites = 0), table),
      list(set(n_sites = 4), table),
      # a table whose cell count leaves the int range
      list(set(n_traits = 70000, n_sites = 70000), table),
      list(function(L) { L$parameters$s_B <- matrix(0, 2, 2); L }, table),
      list(set(diag_B_skip = 0), table),
      list(function(L) { L$data$y <- L$data$y[-1]; L }, table),
      list(set(diag_B_skip = c(0, 2)), "Gaussian cell integration cannot skip Psi coordinates"),
      list(set(diag_B_skip = c(1, 0)), "Gaussian cell integration cannot skip Psi coordinates"),
      list(set_row("is_y_observed", 2, 0), rows), list(set_row("is_y_observed", 2, 2), rows),
      list(set_row("weights_i", 3, 0.5), rows), list(set_row("family_id_vec", 4, 1), rows),
      list(set_row("link_id_vec", 1, 1), rows), list(set_row("trait_id", 5, 2), rows),
      list(set_row("site_id", 6, -1), rows), list(set_row("site_id", 6, 3), rows),
      # rows 1 and 3 both in cell (trait 0, site 0)
      list(set_row("site_id", 3, 0), "Gaussian cell integration has an invalid observation count")),
    lapply(off_switches, function(s) list(set_one(s, 1), comp)),
    lapply(c("family_id_vec", "link_id_vec", "is_y_observed", "weights_i", "trait_id", "site_id"),
           function(s) list(drop_row(s), table)))
  L0 <- base
  L0$data$REML <- NULL
  expect_true(is.na(refusal(L0)))
  for (k in seq_along(cases)) {
    want <- cases[[k]][[2]]
    got <- refusal(cases[[k]][[1]](base))
    if (is.na(want)) expect_true(is.na(got), label = paste("case", k, got))
    else expect_identical(got, paste0("Tarvelle_multi: ", want), label = paste("case", k))
  }
  # Site factors may stay on; and R is still alive and well after the refusals.
  expect_true(is.finite(cell_obj(cell_pair(2, 3, d_B = 1)$on)$fn()))
  expect_true(is.finite(cell_obj(base)$fn()))

  expect_error(trv_site_blocks(cell_lists(2, 3), integrate_gaussian = TRUE),
               "integrate_gaussian requires diag_B = TRUE", fixed = TRUE)
  expect_error(trv_site_blocks(cell_lists(2, 3), diag_B = TRUE, diag_B_skip = 1, integrate_gaussian = TRUE),
               "diag_B_skip must be empty", fixed = TRUE)
})

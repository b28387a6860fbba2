# The MSPL estimator: its admissibility rules, its penalty terms and its reports.

# Every trait at every site; per trait an intercept and a slope on one site covariate.
mspl_lists <- function(family = "binomial", n_traits = 3, n_sites = 12, link = 0L, d_B = 1,
                       y = NULL, seed = 1, estimator = "mspl") {
  set.seed(seed)
  trait <- rep(seq_len(n_traits) - 1, n_sites)
  site <- rep(seq_len(n_sites) - 1, each = n_traits)
  x <- rnorm(n_sites)[site + 1]
  I <- outer(trait, seq_len(n_traits) - 1, `==`) * 1
  X <- cbind(I, I * x)
  n <- length(trait)
  if (is.null(y)) {
    y <- switch(family, binomial = rbinom(n, 1, 0.5), poisson = rpois(n, 2), nbinom2 = rpois(n, 2),
                nbinom1 = rpois(n, 2), tweedie = rgamma(n, 2) * rbinom(n, 1, 0.7),
                beta = rbeta(n, 2, 3), gaussian = rnorm(n))
  }
  L <- trv_lists(y = y, X_fix = X, trait_id = trait, site_id = site, family = family, link = link)
  L <- trv_site_blocks(L, d_B = d_B, diag_B = family == "gaussian")
  L$x_site <- x
  trv_mspl(L, estimator = estimator)
}

mspl_refusal <- function(L) {
  tryCatch({
    suppressWarnings(.Call("getParameterOrder", L$data, L$parameters, new.env(), NULL,
                           PACKAGE = "Tarvelle"))
    NA_character_
  }, error = function(e) conditionMessage(e))
}

mspl_obj <- function(L, random = NULL) {
  TMB::MakeADFun(L$data, L$parameters, map = L$map, random = random, DLL = "Tarvelle",
                 silent = TRUE)
}

msg <- function(x) paste0("Tarvelle_multi: ", x)

test_that("every admissibility rule refuses its case with its own message, in the rules' order", {
  bern <- mspl_lists("binomial")
  gaus <- mspl_lists("gaussian")
  pois <- mspl_lists("poisson")
  beta <- mspl_lists("beta")
  nb2 <- mspl_lists("nbinom2")
  d <- function(base, ...) {
    ch <- list(...)
    function() { for (k in names(ch)) base$data[[k]] <- ch[[k]]; base }
  }
  at <- function(base, item, i, v) function() { base$data[[item]][i] <- v; base }
  n <- length(bern$data$y)
  spatial <- function(base, ...) {
    base$data$use_rr_B <- 0; base$data$use_spde <- 1
    base$parameters$log_tau_spde <- numeric(base$data$n_traits)
    base$data$mspl_tau_representative <- c(0, 1, 2)
    base$data$p_free <- ncol(base$data$X_mspl) + 3 + 1
    d(base, ...)
  }
  no_rows <- function() {
    L <- trv_lists(y = numeric(0), X_fix = matrix(0, 0, 1), trait_id = integer(0),
                   site_id = integer(0), n_traits = 1, n_sites = 1, family = "binomial")
    L$data$estimator_id <- 1
    L
  }
  # Row 4 carries a non-finite design entry and row 7 an offset, or the other way around.
  xnan <- function(base, i) { base$data$X_mspl[i, 1] <- NaN; base }
  cases <- list(
    list(no_rows, "MSPL requires at least one row"),
    list(at(bern, "family_id_vec", 5, 2), "MSPL requires a single response family"),
    list(d(bern, family_id_vec = rep(4, n), p_free = 0),
         "MSPL admits only gaussian, Bernoulli, Poisson, or fenced planned families"),
    list(d(bern, family_id_vec = rep(16, n)),
         "MSPL admits only gaussian, Bernoulli, Poisson, or fenced planned families"),
    list(d(bern, use_spde = 1),
         "MSPL requires exactly one ordinary latent, spatial_indep, or spatial_latent(q=1:2) block"),
    list(spatial(bern, spde_lv_k = 3),
         "MSPL requires exactly one ordinary latent, spatial_indep, or spatial_latent(q=1:2) block"),
    list(spatial(bern, spde_lv_unique = 1),
         "MSPL requires exactly one ordinary latent, spatial_indep, or spatial_latent(q=1:2) block"),
    list(spatial(pois), "Poisson/fenced MSPL admits only ordinary latent"),
    list(spatial(gaus), "Gaussian MSPL admits only ordinary latent(unique=TRUE)"),
    list(d(bern, d_B = 3), "ordinary MSPL latent rank q must be 1 or 2"),
    list(d(bern, use_re_int = 1), "MSPL admits no additional random or structured block"),
    list(d(bern, use_aghq = 1), "MSPL admits no additional random or structured block"),
    list(d(bern, use_aghq = 2), "MSPL admits no additional random or structured block"),
    list(d(bern, use_aghq = -1), "MSPL admits no additional random or structured block"),
    list(d(bern, n_kernel_tiers = 1), "MSPL admits no additional random or structured block"),
    list(d(bern, has_mi = 1), "MSPL admits no additional random or structured block"),
    # Gaussian, in order
    list(d(gaus, use_diag_B = 0), "Gaussian MSPL requires free unique Psi (latent unique=TRUE)"),
    list(d(gaus, diag_B_skip = c(0, 0)), "MSPL diag_B_skip has wrong length"),
    list(d(gaus, diag_B_skip = c(1, 0, 0)), "Gaussian MSPL requires every Psi coordinate free"),
    list(d(gaus, mspl_S_diag = c(1, 1)), "Gaussian MSPL requires mspl_S_diag length n_traits"),
    list(d(gaus, mspl_N_units = 1), "Gaussian MSPL requires mspl_N_units >= 2"),
    list(d(gaus, p_free = gaus$data$p_free - 1, link_id_vec = rep(1, n)),
         "invalid MSPL N_eff, p_free, or resolved fixed design"),
    list(d(gaus, link_id_vec = rep(1, n)), "Gaussian MSPL requires the identity link"),
    list(at(gaus, "offset_vec", 3, 0.1),
         "Gaussian MSPL requires complete unweighted identity rows with all-zero offsets"),
    list(at(gaus, "y", 3, Inf),
         "Gaussian MSPL requires complete unweighted identity rows with all-zero offsets"),
    # Other families, in order
    list(d(bern, use_diag_B = 1, diag_B_skip = c(1, 1)), "MSPL diag_B_skip has wrong length"),
    list(d(bern, use_diag_B = 1, diag_B_skip = c(1, 0, 1)),
         "MSPL does not admit free Bernoulli Psi coordinates"),
    list(spatial(bern, use_diag_B = 1), "spatial MSPL does not admit an ordinary Psi block"),
    list(d(bern, mspl_S_diag = numeric(0)), "Bernoulli MSPL requires an mspl_S_diag stub"),
    list(d(bern, mspl_N_units = 2), "Bernoulli MSPL leaves mspl_N_units at 0"),
    list(spatial(bern, spde_r0 = 0), "spatial MSPL requires finite spde_r0 > 0"),
    list(spatial(bern, spde_r0 = Inf), "spatial MSPL requires finite spde_r0 > 0"),
    list(spatial(bern, mspl_tau_representative = numeric(0)),
         "spatial_indep MSPL requires tau representatives"),
    list(spatial(bern, mspl_tau_representative = c(1, 1)),
         "invalid spatial_indep MSPL tau representative"),
    list(spatial(bern, mspl_tau_representative = -1),
         "invalid spatial_indep MSPL tau representative"),
    list(d(bern, N_eff = n - 1), "invalid MSPL N_eff, p_free, or resolved fixed design"),
    list(d(bern, p_free = bern$data$p_free - 1, link_id_vec = rep(3, n)),
         "invalid MSPL N_eff, p_free, or resolved fixed design"),
    list(d(bern, link_id_vec = rep(3, n)), "MSPL link must be logit, probit, or cloglog"),
    list(d(pois, link_id_vec = rep(1, n)), "Poisson MSPL requires the log link"),
    list(d(beta, link_id_vec = rep(1, n)), "Beta MSPL requires the logit link"),
    list(d(nb2, link_id_vec = rep(1, n)), "fenced count/Tweedie MSPL requires the log link"),
    list(at(bern, "y", 2, 0.5), paste("MSPL requires complete unweighted single-trial Bernoulli",
                                      "rows with one common link and all-zero offsets")),
    list(at(bern, "n_trials", 2, 2), paste("MSPL requires complete unweighted single-trial",
                                           "Bernoulli rows with one common link and all-zero offsets")),
    list(at(bern, "weights_i", 2, 0.999), paste("MSPL requires complete unweighted single-trial",
                                                "Bernoulli rows with one common link and all-zero offsets")),
    list(at(bern, "link_id_vec", 2, 1), paste("MSPL requires complete unweighted single-trial",
                                              "Bernoulli rows with one common link and all-zero offsets")),
    list(at(pois, "y", 2, -1), "Poisson/fenced MSPL requires complete unweighted rows with all-zero offsets"),
    list(at(pois, "is_y_observed", 2, 0),
         "Poisson/fenced MSPL requires complete unweighted rows with all-zero offsets"),
    list(function() xnan(bern, 4), "MSPL resolved fixed design must be finite"),
    # The first offending row decides between the row and the design message.
    list(function() { L <- xnan(bern, 7); L$data$offset_vec[4] <- 1; L },
         paste("MSPL requires complete unweighted single-trial Bernoulli rows with one common",
               "link and all-zero offsets")),
    list(function() { L <- xnan(bern, 4); L$data$offset_vec[7] <- 1; L },
         "MSPL resolved fixed design must be finite"),
    list(function() { L <- xnan(bern, 4); L$data$offset_vec[4] <- 1; L },
         paste("MSPL requires complete unweighted single-trial Bernoulli rows with one common",
               "link and all-zero offsets")),
    # Models that pass every rule: a spatial one without a mesh then meets the spatial block's own
    # checks.
    list(function() { L <- trv_site_blocks(bern, diag_B = TRUE, diag_B_skip = 0:2)
                      L$parameters$theta_rr_B <- bern$parameters$theta_rr_B; L }, NA),
    list(d(bern, diag_B_skip = c(0, 0)), NA),
    list(spatial(bern), "spde_M0 must have at least one mesh vertex"),
    list(d(bern, estimator_id = 2), NA),
    list(function() mspl_lists("beta"), NA),
    list(function() mspl_lists("tweedie"), NA),
    list(function() mspl_lists("binomial", link = "cloglog"), NA))
  for (k in seq_along(cases)) {
    want <- cases[[k]][[2]]
    want <- if (is.na(want)) NA_character_ else msg(want)
    expect_identical(mspl_refusal(cases[[k]][[1]]()), want, label = paste("case", k))
  }
  expect_true(is.na(mspl_refusal(bern)))
  expect_equal(1 + 1, 2)  # R is still alive
})

# GLM working weights in plain R, from the fixed part of the linear predictor.
working_weight <- function(family, e, link = "logit", phi = NULL, p = NULL) {
  switch(family,
    binomial = switch(link,
      logit = plogis(e) * plogis(-e),
      probit = dnorm(e)^2 / (pnorm(e) * pnorm(-e)),
      cloglog = { mu <- -expm1(-exp(e)); exp(2 * e - 2 * exp(e)) / (mu * (1 - mu)) }),
    poisson = exp(e),
    nbinom2 = { mu <- exp(e); mu * phi / (mu + phi) },
    tweedie = exp(e)^(2 - p) / phi,
    beta = { mu <- plogis(e); (mu * (1 - mu))^2 * phi^2 * (trigamma(mu * phi) + trigamma((1 - mu) * phi)) },
    # variance mu (1 + phi): size mu / phi, a constant probability 1 / (1 + phi); the information
    # E[score^2] summed over the support
    nbinom1 = mapply(function(mu, phi) {
      r <- mu / phi; y <- 0:5000
      f <- dnbinom(y, size = r, mu = mu)
      s <- r * (digamma(y + r) - digamma(r) - log1p(phi))
      sum(f * s^2)
    }, exp(e), phi))
}

unpack_lambda <- function(theta, n, q) {
  L <- matrix(0, n, q)
  diag(L)[seq_len(q)] <- theta[seq_len(q)]
  pos <- q
  for (c in seq_len(q)) if (c < n) { L[(c + 1):n, c] <- theta[pos + seq_len(n - c)]; pos <- pos + n - c }
  L
}

radial <- function(Lambda, scale = rep(1, nrow(Lambda))) sum(sqrt(1 + scale * rowSums(Lambda^2)) - 1)

penalty_cases <- list(
  list(family = "binomial", link = "logit"), list(family = "binomial", link = "probit"),
  list(family = "binomial", link = "cloglog"), list(family = "poisson", link = 0L),
  list(family = "nbinom2", link = 0L), list(family = "beta", link = 0L),
  list(family = "tweedie", link = 0L), list(family = "nbinom1", link = 0L))

test_that("the information log-determinant, c_n and every term match plain R, and add up", {
  for (cs in penalty_cases) {
    L <- mspl_lists(cs$family, link = cs$link, seed = 3)
    set.seed(7)
    nt <- L$data$n_traits
    L$parameters$b_fix <- rnorm(length(L$parameters$b_fix), 0, 0.4)
    L$parameters$theta_rr_B <- c(0.8, -0.3, 1.2)
    lp <- rnorm(nt, 0.5, 0.3)
    L$parameters$log_phi_nbinom2 <- lp; L$parameters$log_phi_nbinom1 <- lp
    L$parameters$log_phi_beta <- lp + 1; L$parameters$log_phi_tweedie <- lp
    L$parameters$logit_p_tweedie <- c(-0.5, 0.2, 0.9)
    rep <- mspl_obj(L)$report()
    X <- L$data$X_mspl; tr <- L$data$trait_id + 1
    e <- drop(L$data$X_fix %*% L$parameters$b_fix)
    link <- if (is.character(cs$link)) cs$link else "logit"
    w <- working_weight(cs$family, e, link, phi = exp(switch(cs$family, beta = lp + 1, lp))[tr],
                        p = tweedie_power(L$parameters$logit_p_tweedie)[tr])
    want <- as.numeric(determinant(crossprod(X * sqrt(w)))$modulus)
    label <- paste(cs$family, link)
    # Beta's weights go through the series trigamma of the scalar functions (about 1e-7).
    # nbinom1 information is a windowed series, accurate to about 1e-8 in log w.
    tol <- switch(cs$family, beta = 1e-6, nbinom1 = 1e-6, 1e-8)
    expect_equal(rep$mspl_logdet_information, want, tolerance = tol, label = label)
    expect_equal(rep$mspl_atom_status %in% c(0, 1), TRUE, label = label)
    y <- L$data$y
    cn <- switch(cs$family, binomial = 2 * sqrt(L$data$p_free / length(y)),
                 poisson = 2 * sqrt(L$data$p_free / max(1, sum(y))), 1)
    expect_equal(rep$mspl_c_n, cn, label = label)
    Lambda <- unpack_lambda(L$parameters$theta_rr_B, nt, 1)
    ybar <- tapply(y, tr, mean)
    VL <- if (cs$family == "poisson") radial(Lambda, ybar) else radial(Lambda)
    expect_equal(rep$mspl_V_loading, VL, label = label)
    VD <- if (cs$family == "tweedie")
      sum(sqrt(1 + L$parameters$log_phi_tweedie^2) - 1 + sqrt(1 + L$parameters$logit_p_tweedie^2) - 1)
    else 0
    expect_equal(rep$mspl_V_dispersion, VD, label = label)
    expect_equal(rep$mspl_jeffreys_nll, -cn * want / 2, tolerance = tol, label = label)
    terms <- rep$mspl_jeffreys_nll + rep$mspl_loading_nll + rep$mspl_covariance_nll +
      rep$mspl_dispersion_nll + rep$mspl_hirose_nll
    expect_equal(rep$joint_nll_penalized - rep$joint_nll_unpenalized, terms, label = label)
    expect_equal(c(rep$mspl_status, rep$mspl_structure_id, rep$mspl_private_ridge_nll), c(1, 1, 0))
    expect_equal(rep$mspl_family_mode_rep,
                 c(binomial = 1, poisson = 3, nbinom2 = 4, nbinom1 = 5, beta = 6, tweedie = 7)[[cs$family]])
  }
})

test_that("the Gaussian penalty is the Hirose term with c_n in real arithmetic", {
  L <- mspl_lists("gaussian", n_sites = 12)
  # 2 / 3 in integers would be 0 and drop the term.
  L$data$mspl_N_units <- 3
  L$parameters$theta_diag_B <- c(-0.4, 0.1, 0.6)
  rep <- mspl_obj(L, random = L$random)$report()
  S <- L$data$mspl_S_diag
  want <- sqrt(2 / 3) * sum(S / exp(2 * L$parameters$theta_diag_B))
  expect_equal(rep$mspl_hirose_nll, want)
  expect_equal(rep$mspl_V_hirose, sum(S / exp(2 * L$parameters$theta_diag_B)))
  expect_equal(rep$joint_nll_penalized - rep$joint_nll_unpenalized, want)
  expect_equal(c(rep$mspl_atom_status, rep$mspl_logdet_information, rep$mspl_family_mode_rep), c(0, 0, 2))
  tv <- tapply(L$data$y, L$data$trait_id, function(v) mean((v - mean(v))^2))
  expect_equal(S, as.numeric(tv))
})

test_that("estimators 0 and 2 leave the reports at their initial values and add nothing", {
  L2 <- mspl_lists("binomial", estimator = "mspl_no_penalty", seed = 4)
  L0 <- L2; L0$data$estimator_id <- 0
  L1 <- L2; L1$data$estimator_id <- 1
  o0 <- mspl_obj(L0, L0$random); o2 <- mspl_obj(L2, L2$random); o1 <- mspl_obj(L1, L1$random)
  par <- o0$par + 0.1
  expect_equal(o2$fn(par), o0$fn(par), tolerance = 1e-10)
  expect_false(isTRUE(all.equal(o1$fn(par), o0$fn(par))))
  for (o in list(o0, o2)) {
    rep <- o$report()
    expect_equal(rep$joint_nll_penalized, rep$joint_nll_unpenalized)
    zeros <- c("mspl_c_n", "mspl_logdet_information", "mspl_V_loading", "mspl_V_covariance",
               "mspl_V_hirose", "mspl_jeffreys_nll", "mspl_loading_nll", "mspl_covariance_nll",
               "mspl_hirose_nll", "mspl_V_dispersion", "mspl_dispersion_nll",
               "mspl_private_ridge_nll", "mspl_cloglog_weight_tail_extension_count",
               "mspl_status", "mspl_structure_id", "mspl_family_mode_rep", "mspl_log_range_ratio")
    for (k in zeros) expect_identical(rep[[k]], 0, label = k)
    expect_identical(rep$mspl_atom_status, -1)
    expect_identical(rep$mspl_log_sigma_spde_reference, numeric(3))
    expect_identical(rep$mspl_Lambda_spde_reference, matrix(0, 3, 1))
  }
})

test_that("cloglog rows above 690 count in the weight counter, at 690 they do not", {
  L <- mspl_lists("binomial", link = "cloglog", seed = 5)
  L$parameters$b_fix[] <- 0
  L$parameters$b_fix[1] <- 691
  rep <- mspl_obj(L)$report()
  n_tail <- sum(L$data$trait_id == 0)
  expect_equal(rep$mspl_cloglog_weight_tail_extension_count, n_tail)
  expect_equal(rep$mspl_cloglog_tail_extension_count,
               rep$mspl_cloglog_weight_tail_extension_count +
                 rep$mspl_cloglog_likelihood_tail_extension_count)
  L$parameters$b_fix[1] <- 690
  expect_equal(mspl_obj(L)$report()$mspl_cloglog_weight_tail_extension_count, 0)
})

test_that("the penalized objective's gradient matches numDeriv, on a tape recorded elsewhere", {
  L <- mspl_lists("binomial", seed = 6)
  L$parameters$b_fix <- rep(0.2, length(L$parameters$b_fix))
  L$parameters$theta_rr_B <- c(0.7, 0.4, -0.2)
  obj <- mspl_obj(L)
  set.seed(2)
  at <- obj$par + rnorm(length(obj$par), 0, 0.3)
  L2 <- L
  L2$parameters$b_fix <- at[names(at) == "b_fix"]
  L2$parameters$theta_rr_B <- at[names(at) == "theta_rr_B"]
  L2$parameters$z_B[] <- at[names(at) == "z_B"]
  fresh <- mspl_obj(L2)
  expect_equal(obj$fn(at), fresh$fn(fresh$par), tolerance = 1e-12)
  expect_equal(obj$gr(at), fresh$gr(fresh$par), tolerance = 1e-10)
  expect_equal(drop(obj$gr(at)), numDeriv::grad(obj$fn, at), tolerance = 1e-6)
  expect_equal(obj$report(at)$joint_nll_penalized, obj$fn(at))
  # Through the Laplace approximation over the site scores as well.
  lap <- mspl_obj(L, random = L$random)
  p0 <- lap$par + 0.1
  expect_equal(drop(lap$gr(p0)), numDeriv::grad(lap$fn, p0), tolerance = 1e-5)
})

test_that("on a separated Bernoulli trait the ML slope runs away and the MSPL slope stays near the truth", {
  set.seed(11)
  nt <- 3; ns <- 40
  trait <- rep(seq_len(nt) - 1, ns); site <- rep(seq_len(ns) - 1, each = nt)
  # A gap around x = 0: a separating margin, as a penalty can only bound a slope whose data stay
  # away from the boundary.
  xs <- rnorm(ns); xs <- xs + 0.3 * sign(xs); zs <- rnorm(ns); x <- xs[site + 1]
  b1 <- c(3, 1, -0.5)
  y <- rbinom(length(x), 1, plogis(b1[trait + 1] * x + 0.6 * zs[site + 1]))
  y[trait == 0] <- as.numeric(x[trait == 0] > 0)
  I <- outer(trait, seq_len(nt) - 1, `==`) * 1
  L <- trv_site_blocks(trv_lists(y = y, X_fix = cbind(I, I * x), trait_id = trait, site_id = site,
                                 family = "binomial"), d_B = 1)
  slope <- function(L) {
    obj <- mspl_obj(L, random = L$random)
    opt <- suppressWarnings(nlminb(obj$par, obj$fn, obj$gr,
                                   control = list(iter.max = 300, eval.max = 600)))
    list(b = opt$par[names(opt$par) == "b_fix"][nt + 1], opt = opt,
         rep = obj$report(obj$env$last.par.best))
  }
  ml <- slope(L)
  mspl <- slope(trv_mspl(L))
  expect_gt(abs(ml$b), 30)
  expect_true(is.finite(mspl$opt$objective))
  expect_identical(mspl$opt$convergence, 0L)
  expect_lt(abs(mspl$b - 3), 5)
  expect_true(mspl$rep$mspl_atom_status %in% c(0, 1))
})

test_that("a failed log-determinant gives a NaN objective with its status, not an R error", {
  L <- mspl_lists("binomial", seed = 8)
  # Two equal columns: X'WX is singular at every weight.
  L$data$X_mspl[, 2] <- L$data$X_mspl[, 1]
  obj <- mspl_obj(L)
  f <- obj$fn(obj$par)
  rep <- obj$report()
  expect_true(is.nan(f) || f == Inf)
  expect_false(rep$mspl_atom_status %in% c(-1, 0, 1))
  # The helper refuses such a design before any evaluation.
  base <- mspl_lists("binomial", seed = 8, estimator = "mspl")
  X <- base$data$X_fix; X[, 2] <- X[, 1]
  expect_error(trv_mspl(base, X_mspl = X), "X_mspl must have full column rank")
  X[1, 1] <- NA
  expect_error(trv_mspl(base, X_mspl = X), "X_mspl must be finite")
  expect_error(trv_mspl(base, X_mspl = X[-1, ]), "X_mspl must have one row per data row")
})

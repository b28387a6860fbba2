# The MSPL penalty of the spatial structures: one SPDE field per trait (structure 2) or one or two
# shared latent SPDE fields (structure 3), on Bernoulli rows.

# Every trait at every location of a chain (6 vertices) or a 4 x 3 grid mesh (12 vertices); per
# trait an intercept and a slope on one location covariate.
spatial_mspl <- function(cs, seed = 1) {
  set.seed(seed)
  nt <- cs$nt; n_loc <- 9
  if (cs$mesh == "1d") {
    mesh <- trv_mesh_1d(0:5)
    pts <- matrix(runif(n_loc, 0, 5), ncol = 1)
  } else {
    mesh <- trv_mesh_rect(0:3, 0:2)
    pts <- cbind(runif(n_loc, 0, 3), runif(n_loc, 0, 2))
  }
  g <- expand.grid(trait = seq_len(nt) - 1, loc = seq_len(n_loc))
  x <- rnorm(n_loc)[g$loc]
  I <- outer(g$trait, seq_len(nt) - 1, `==`) * 1
  y <- rbinom(nrow(g), 1, 0.5)
  L <- trv_lists(y = y, X_fix = cbind(I, I * x), trait_id = g$trait, site_id = g$loc - 1,
                 family = "binomial", link = cs$link)
  L <- trv_spde_blocks(L, mesh, loc = pts[g$loc, , drop = FALSE], unique = cs$lv_k == 0,
                       lv_k = cs$lv_k)
  L <- trv_mspl(L, spde_r0 = cs$r0, tau_representative = cs$reps)
  L$mesh <- mesh
  L
}

spatial_mspl_cases <- list(
  list(name = "one field per trait, chain, logit, every trait", mesh = "1d", nt = 3, lv_k = 0,
       link = "logit", r0 = 1, reps = NULL, p_free = 6 + 3 + 1, structure = 2),
  list(name = "one field per trait, grid, probit, traits 2 and 0", mesh = "rect", nt = 3, lv_k = 0,
       link = "probit", r0 = 2.5, reps = c(2, 0), p_free = 6 + 2 + 1, structure = 2),
  list(name = "one latent field, chain, cloglog", mesh = "1d", nt = 3, lv_k = 1,
       link = "cloglog", r0 = 0.7, reps = NULL, p_free = 6 + 3 + 1, structure = 3),
  list(name = "two latent fields, grid, logit", mesh = "rect", nt = 3, lv_k = 2,
       link = "logit", r0 = 1.5, reps = NULL, p_free = 6 + 5 + 1, structure = 3),
  list(name = "two latent fields for two traits, chain, probit", mesh = "1d", nt = 2, lv_k = 2,
       link = "probit", r0 = 1, reps = NULL, p_free = 4 + 3 + 1, structure = 3))

# Two parameter points. Between them the arguments of the pseudo-Huber terms and the scaled
# loading rows cross 1 in both directions, so the recorded branches must switch on the tape.
spatial_mspl_point <- function(L, which) {
  p <- L$parameters
  nt <- L$data$n_traits
  a <- which == "A"
  set.seed(if (a) 21 else 22)
  p$b_fix[] <- rnorm(length(p$b_fix), 0, 0.4)
  p$log_kappa_spde <- if (a) -0.5 else 0.6
  if (length(p$log_tau_spde)) p$log_tau_spde <- (if (a) c(-1, 0.5, 1.2) else c(0.3, -2.5, -1))[seq_len(nt)]
  nth <- length(p$theta_rr_spde_lv)
  if (nth) p$theta_rr_spde_lv <- (if (a) c(3, -0.5, 0.4, 1.1, -2) else c(0.6, 1.5, -0.3, 0.8, 0.2))[seq_len(nth)]
  for (nm in intersect(c("omega_spde", "omega_spde_lv"), names(p)))
    p[[nm]][] <- rnorm(length(p[[nm]]), 0, 0.5)
  p
}

# The parameter vector of a fixed-effects tape (every field a parameter) for a parameter list.
spatial_mspl_par <- function(obj, p) {
  par <- obj$par
  for (nm in unique(names(par))) par[names(par) == nm] <- as.numeric(p[[nm]])
  par
}

# The objective in plain R: MSPL Bernoulli likelihood, field priors as dense normal densities,
# and the penalty of the spatial structure assembled term by term.
spatial_mspl_r <- function(L, p, link) {
  d <- L$data
  nt <- d$n_traits; k <- d$spde_lv_k
  tr <- d$trait_id + 1
  A <- as.matrix(d$A_proj)
  kappa <- exp(p$log_kappa_spde)
  Q <- as.matrix(kappa^4 * L$mesh$M0 + 2 * kappa^2 * L$mesh$M1 + L$mesh$M2)
  e <- drop(d$X_fix %*% p$b_fix)
  if (k == 0) {
    field <- (A %*% p$omega_spde)[cbind(seq_along(tr), tr)]
    prior <- sum(sapply(seq_len(nt), function(t)
      dense_mvn_nll(p$omega_spde[, t], solve(exp(2 * p$log_tau_spde[t]) * Q))))
  } else {
    Lambda <- unpack_r(p$theta_rr_spde_lv, nt, k)
    field <- rowSums((A %*% p$omega_spde_lv) * Lambda[tr, , drop = FALSE])
    prior <- sum(apply(p$omega_spde_lv, 2, dense_mvn_nll, V = solve(Q)))
  }
  cdf <- switch(link, logit = plogis, probit = pnorm, cloglog = function(z) -expm1(-exp(z)))
  lik <- -sum(dbinom(d$y, 1, cdf(e + field), log = TRUE))
  # Working weights (dmu/deta)^2 / (mu (1 - mu)) at the fixed part of the linear predictor.
  mu <- cdf(e)
  dmu <- switch(link, logit = mu * (1 - mu), probit = dnorm(e), cloglog = exp(e - exp(e)))
  w <- dmu^2 / (mu * (1 - mu))
  X <- d$X_mspl
  logdet <- as.numeric(determinant(crossprod(X * sqrt(w)))$modulus)
  c_n <- 2 * sqrt(d$p_free / length(d$y))
  ph <- function(x) sqrt(1 + x^2) - 1
  lrr <- log(sqrt(8) / kappa / d$spde_r0)
  log_sigma <- numeric(nt); M <- matrix(0, nt, max(1, k)); V_loading <- 0
  V_covariance <- ph(lrr)
  if (k == 0) {
    log_sigma <- log(1 / (2 * sqrt(pi) * kappa * exp(p$log_tau_spde)))
    V_covariance <- V_covariance + sum(ph(log_sigma[d$mspl_tau_representative + 1]))
  } else {
    M <- Lambda / (2 * sqrt(pi) * kappa)
    V_loading <- sum(sqrt(1 + rowSums(M^2)) - 1)
  }
  pen <- list(mspl_c_n = c_n, mspl_logdet_information = logdet, mspl_log_range_ratio = lrr,
              mspl_log_sigma_spde_reference = log_sigma, mspl_Lambda_spde_reference = M,
              mspl_V_loading = V_loading, mspl_V_covariance = V_covariance,
              mspl_jeffreys_nll = -c_n * logdet / 2, mspl_loading_nll = c_n * V_loading,
              mspl_covariance_nll = c_n * V_covariance)
  list(nll = lik + prior + pen$mspl_jeffreys_nll + pen$mspl_loading_nll + pen$mspl_covariance_nll,
       penalty = pen)
}

test_that("trv_mspl counts p_free of the spatial structures and sets spde_r0 and the representatives", {
  for (cs in spatial_mspl_cases) {
    d <- spatial_mspl(cs)$data
    expect_identical(d$p_free, as.double(cs$p_free), label = cs$name)
    expect_identical(d$spde_r0, cs$r0, label = cs$name)
    reps <- if (cs$structure == 3) numeric(0) else if (is.null(cs$reps)) 0:2 else cs$reps
    expect_identical(d$mspl_tau_representative, as.double(reps), label = cs$name)
    expect_identical(c(d$N_eff, d$mspl_N_units, d$mspl_S_diag), c(9 * cs$nt, 0, 1), label = cs$name)
  }
  # spde_r0 comes from the lists when not given.
  cs <- spatial_mspl_cases[[1]]
  L <- spatial_mspl(cs)
  expect_identical(trv_mspl(L)$data$spde_r0, 1)
  # A representative count moves p_free one for one.
  expect_identical(trv_mspl(L, tau_representative = 1)$data$p_free, 6 + 1 + 1)
})

test_that("trv_mspl refuses bad spatial inputs by argument name, and R stays alive", {
  L <- spatial_mspl(spatial_mspl_cases[[1]])
  reps <- "tau_representative must hold distinct trait indices in 0 .. n_traits - 1"
  r0 <- "spde_r0 must be one finite number above 0"
  cases <- list(
    list(list(tau_representative = c(0, 0)), reps),
    list(list(tau_representative = 3), reps),
    list(list(tau_representative = -1), reps),
    list(list(tau_representative = 0.5), reps),
    list(list(tau_representative = NA), reps),
    list(list(spde_r0 = 0), r0),
    list(list(spde_r0 = -2), r0),
    list(list(spde_r0 = Inf), r0),
    list(list(spde_r0 = NA), r0),
    list(list(spde_r0 = numeric(0)), r0),
    list(list(spde_r0 = c(1, 2)), r0),
    list(list(spde_r0 = "1"), r0))
  for (k in seq_along(cases)) {
    got <- tryCatch({ do.call(trv_mspl, c(list(L), cases[[k]][[1]])); NA_character_ },
                    error = function(e) conditionMessage(e))
    expect_identical(got, cases[[k]][[2]], label = paste("case", k))
  }
  expect_equal(1 + 1, 2)  # R is still alive
})

test_that("each spatial penalty term is its formula, at the recorded point and at another", {
  for (cs in spatial_mspl_cases) {
    L <- spatial_mspl(cs)
    pA <- spatial_mspl_point(L, "A")
    pB <- spatial_mspl_point(L, "B")
    L$parameters <- pA
    obj <- TMB::MakeADFun(L$data, L$parameters, map = L$map, DLL = "Tarvelle", silent = TRUE)
    for (pt in list(list("A", pA), list("B", pB))) {
      label <- paste0(cs$name, " (", pt[[1]], ")")
      par <- spatial_mspl_par(obj, pt[[2]])
      want <- spatial_mspl_r(L, pt[[2]], cs$link)
      f <- obj$fn(par)
      rep <- obj$report(par)
      for (nm in names(want$penalty))
        expect_equal(rep[[nm]], want$penalty[[nm]], tolerance = 1e-9, label = paste(label, nm))
      expect_equal(f, want$nll, tolerance = 1e-9, label = label)
      expect_equal(rep$joint_nll_penalized, f, tolerance = 1e-12, label = label)
      terms <- rep$mspl_jeffreys_nll + rep$mspl_loading_nll + rep$mspl_covariance_nll +
        rep$mspl_dispersion_nll + rep$mspl_hirose_nll
      expect_equal(rep$joint_nll_penalized - rep$joint_nll_unpenalized, terms, tolerance = 1e-12,
                   label = label)
      expect_identical(c(rep$mspl_structure_id, rep$mspl_family_mode_rep, rep$mspl_status,
                         rep$mspl_V_hirose, rep$mspl_V_dispersion, rep$mspl_private_ridge_nll),
                       c(cs$structure, 1, 1, 0, 0, 0), label = label)
      expect_true(rep$mspl_atom_status %in% c(0, 1), label = label)
    }
  }
})

test_that("the penalized objective's gradient in the spatial parameters matches numDeriv", {
  spatial <- c("b_fix", "log_kappa_spde", "log_tau_spde", "theta_rr_spde_lv")
  for (cs in spatial_mspl_cases) {
    L <- spatial_mspl(cs)
    L$parameters <- spatial_mspl_point(L, "A")
    obj <- TMB::MakeADFun(L$data, L$parameters, map = L$map, DLL = "Tarvelle", silent = TRUE)
    par <- spatial_mspl_par(obj, spatial_mspl_point(L, "B"))
    idx <- which(names(par) %in% spatial)
    f <- function(v) { q <- par; q[idx] <- v; obj$fn(q) }
    expect_equal(drop(obj$gr(par))[idx], numDeriv::grad(f, par[idx]), tolerance = 1e-6,
                 label = cs$name)
  }
  # Through the Laplace approximation over the fields as well.
  cs <- spatial_mspl_cases[[4]]
  L <- spatial_mspl(cs)
  L$parameters <- spatial_mspl_point(L, "A")
  lap <- TMB::MakeADFun(L$data, L$parameters, map = L$map, random = L$random, DLL = "Tarvelle",
                        silent = TRUE)
  p0 <- lap$par
  p0[names(p0) == "log_kappa_spde"] <- 0.3
  idx <- which(names(p0) %in% spatial[-1])
  f <- function(v) { q <- p0; q[idx] <- v; lap$fn(q) }
  expect_equal(drop(lap$gr(p0))[idx], numDeriv::grad(f, p0[idx]), tolerance = 1e-5)
})

test_that("without the penalty the spatial reports keep their initial values and shapes", {
  for (cs in spatial_mspl_cases[c(2, 4)]) {
    L <- spatial_mspl(cs)
    L$parameters <- spatial_mspl_point(L, "B")
    L2 <- trv_mspl(L, estimator = "mspl_no_penalty", spde_r0 = cs$r0, tau_representative = cs$reps)
    L0 <- L; L0$data$estimator_id <- 0
    o2 <- TMB::MakeADFun(L2$data, L2$parameters, map = L2$map, DLL = "Tarvelle", silent = TRUE)
    o0 <- TMB::MakeADFun(L0$data, L0$parameters, map = L0$map, DLL = "Tarvelle", silent = TRUE)
    expect_equal(o2$fn(o2$par), o0$fn(o0$par), tolerance = 1e-10, label = cs$name)
    rep <- o2$report()
    expect_identical(rep$joint_nll_penalized, rep$joint_nll_unpenalized, label = cs$name)
    expect_identical(c(rep$mspl_log_range_ratio, rep$mspl_V_covariance, rep$mspl_structure_id,
                       rep$mspl_atom_status), c(0, 0, 0, -1), label = cs$name)
    expect_identical(rep$mspl_log_sigma_spde_reference, numeric(cs$nt), label = cs$name)
    expect_identical(rep$mspl_Lambda_spde_reference, matrix(0, cs$nt, max(1, cs$lv_k)),
                     label = cs$name)
  }
})

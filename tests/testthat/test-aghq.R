# Adaptive Gauss-Hermite quadrature over the site scores.

aghq_obj <- function(L, random = L$random) {
  TMB::MakeADFun(L$data, L$parameters, map = L$map, random = random, DLL = "Tarvelle", silent = TRUE)
}

# Packed loadings of a lower-trapezoidal matrix: the diagonal, then each column below it.
pack_loadings <- function(Lam) c(diag(Lam), Lam[lower.tri(Lam)])

# Count and binary rows of several traits over sites with 1 to 4 rows each; the last site has
# no rows, one row is unobserved and one weighs 2.
mixed_lists <- function(n_traits, n_sites, d_B, seed) {
  set.seed(seed)
  site <- unlist(lapply(seq_len(n_sites - 1) - 1, function(s) rep(s, sample(1:4, 1))))
  trait <- sample(rep_len(seq_len(n_traits) - 1, length(site)))  # every trait has rows
  fam <- ifelse(trait %% 2 == 0, "binomial", "poisson")
  y <- ifelse(fam == "binomial", rbinom(length(site), 1, 0.5), rpois(length(site), 1.5))
  y[2] <- NA
  w <- rep(1, length(site)); w[3] <- 2
  X <- outer(trait, seq_len(n_traits) - 1, `==`) * 1
  L <- trv_lists(y = y, X_fix = X, trait_id = trait, site_id = site, n_traits = n_traits,
                 n_sites = n_sites, family = fam, weights = w)
  L <- trv_map_unused(trv_site_blocks(L, d_B = d_B))
  L$parameters$b_fix <- rnorm(n_traits, 0, 0.3)
  Lam <- matrix(rnorm(n_traits * d_B, 0, 0.7), n_traits, d_B)
  Lam[upper.tri(Lam)] <- 0
  L$parameters$theta_rr_B <- pack_loadings(Lam)
  L
}

# Log-likelihood of site s's observed rows at scores given as the columns of zz (d x G).
site_loglik_r <- function(L, Lam, s, zz) {
  d <- L$data; p <- L$parameters
  r <- which(d$site_id == s & d$is_y_observed == 1)
  out <- numeric(ncol(zz))
  for (i in r) {
    t <- d$trait_id[i] + 1
    eta <- sum(d$X_fix[i, ] * p$b_fix) + as.numeric(Lam[t, , drop = FALSE] %*% zz)
    ll <- if (d$family_id_vec[i] == trv_family_ids[["binomial"]]) dbinom(d$y[i], 1, plogis(eta), log = TRUE)
          else dpois(d$y[i], exp(eta), log = TRUE)
    out <- out + d$weights_i[i] * ll
  }
  out
}

# Laplace object for the modes and curvatures, then the quadrature refit lists.
quadrature_lists <- function(L, order) {
  lap <- aghq_obj(L)
  lap$fn(lap$par)
  trv_aghq(L, lap, order = order, par = lap$par)
}

test_that("one score: every site's log-integral matches integrate()", {
  L <- mixed_lists(n_traits = 3, n_sites = 6, d_B = 1, seed = 3)
  Lam <- matrix(L$parameters$theta_rr_B, 3, 1)
  Q <- quadrature_lists(L, order = 30)
  expect_null(Q$random)
  obj <- aghq_obj(Q)
  rep <- obj$report()
  want <- sapply(seq_len(6) - 1, function(s) {
    f <- function(z) exp(site_loglik_r(L, Lam, s, matrix(z, 1))) * dnorm(z)
    log(integrate(f, -Inf, Inf, rel.tol = 1e-12)$value)
  })
  expect_equal(rep$aghq_site_logL, want, tolerance = 1e-9)
  expect_equal(rep$aghq_site_logL[6], 0, tolerance = 1e-12)   # no rows: the prior alone
  # the scores leave the objective; nothing else has a prior here
  expect_equal(obj$fn(), -sum(want), tolerance = 1e-9)
})

test_that("two scores: a non-symmetric factor gives the plain-R rule and the dense-grid integral", {
  L <- mixed_lists(n_traits = 3, n_sites = 4, d_B = 2, seed = 7)
  Lam <- matrix(c(0.8, -0.5, 0.6, 0, 0.7, -0.9), 3, 2)
  L$parameters$theta_rr_B <- pack_loadings(Lam)
  S <- 4; d <- 2

  # An arbitrary rule: the template must compute z = m_s + L_s x from the documented layout.
  set.seed(11)
  N <- 5
  x <- matrix(rnorm(N * d), N, d)
  logw <- rnorm(N, -1)
  m <- matrix(rnorm(S * d, 0, 0.3), S, d)
  Ls <- lapply(seq_len(S), function(s) matrix(c(0.9, 0.4, -0.3, 0.6) * s / 2, 2, 2))
  R <- L
  R$data[c("use_aghq", "aghq_d", "aghq_nodes", "aghq_logw", "aghq_mode", "aghq_Lt", "aghq_logdet")] <-
    list(1, d, x, logw, m, t(sapply(Ls, function(A) as.vector(t(A)))), c(0.1, -0.2, 0.3, 0))
  R$map$z_B <- factor(rep(NA, d * S))
  rule_r <- function(logw) sapply(seq_len(S), function(s) {
    zz <- m[s, ] + Ls[[s]] %*% t(x)
    a <- logw + colSums(dnorm(zz, log = TRUE)) + site_loglik_r(L, Lam, s - 1, zz)
    max(a) + log(sum(exp(a - max(a)))) + R$data$aghq_logdet[s]
  })
  expect_equal(aghq_obj(R, NULL)$report()$aghq_site_logL, rule_r(logw), tolerance = 1e-12)
  # a constant added to every log weight shifts every site by it, even far below exp's range
  R$data$aghq_logw <- logw - 2000
  expect_equal(aghq_obj(R, NULL)$report()$aghq_site_logL, rule_r(logw) - 2000, tolerance = 1e-12)
  # one node: logw + log prior + rows + logdet, exactly
  R$data$aghq_nodes <- x[2, , drop = FALSE]; R$data$aghq_logw <- logw[2]
  one <- sapply(seq_len(S), function(s) {
    z <- m[s, ] + Ls[[s]] %*% x[2, ]
    logw[2] + sum(dnorm(z, log = TRUE)) + site_loglik_r(L, Lam, s - 1, z) + R$data$aghq_logdet[s]
  })
  expect_equal(aghq_obj(R, NULL)$report()$aghq_site_logL, one, tolerance = 1e-12)

  # One node at each site's mode, scaled by its curvature, is TMB's Laplace approximation.
  lap <- aghq_obj(L)
  f_lap <- as.numeric(lap$fn(lap$par))
  expect_equal(aghq_obj(trv_aghq(L, lap, order = 1, par = lap$par))$fn(), f_lap, tolerance = 1e-10)
  # The helper's rule at a high order against a dense tensor grid in the scores.
  Q <- quadrature_lists(L, order = 16)
  Lt <- Q$data$aghq_Lt
  expect_true(any(abs(Lt[, 2] - Lt[, 3]) > 0.01))   # the factors are not symmetric
  got <- aghq_obj(Q)$report()$aghq_site_logL
  h <- 0.04; g <- seq(-8, 8, by = h)
  zz <- t(as.matrix(expand.grid(g, g)))
  want <- sapply(seq_len(S) - 1, function(s) {
    a <- site_loglik_r(L, Lam, s, zz) + colSums(dnorm(zz, log = TRUE))
    log(sum(exp(a)) * h^2)
  })
  expect_equal(got, want, tolerance = 1e-8)
})

test_that("the rule's centres and scales read from the parameter list give the same tape, differentiable in them", {
  skip_if_not_installed("numDeriv")
  L <- mixed_lists(n_traits = 3, n_sites = 4, d_B = 2, seed = 7)
  L$parameters$theta_rr_B <- pack_loadings(matrix(c(0.8, -0.5, 0.6, 0, 0.7, -0.9), 3, 2))
  rule <- function(shift) {
    set.seed(12)
    list(aghq_mode = matrix(rnorm(8, 0, 0.3), 4, 2) + shift,
         aghq_Lt = matrix(c(0.9, 0.2, -0.1, 0.7), 4, 4, byrow = TRUE) * (1 + shift),
         aghq_logdet = c(0.1, -0.2, 0.3, 0) + shift)
  }
  as_data <- function(r) {
    Q <- L
    Q$data[c("use_aghq", "aghq_d")] <- list(1, 2)
    Q$data[c("aghq_nodes", "aghq_logw")] <- trv_aghq_rule(matrix(0, 0, 2), list(), 3)[1:2]
    Q$data[names(r)] <- r
    Q$map$z_B <- factor(rep(NA, 8))
    Q
  }
  as_pars <- function(r) {
    Q <- as_data(r)
    Q$data[names(r)] <- NULL
    Q$parameters <- c(r, Q$parameters)
    Q
  }
  r0 <- rule(0); r1 <- rule(0.2)
  tape <- aghq_obj(as_pars(r0), NULL)
  expect_identical(names(tape$par)[1:28], rep(c("aghq_mode", "aghq_Lt", "aghq_logdet"), c(8, 16, 4)))
  theta <- tape$par[-(1:28)]
  at <- function(r) c(unlist(lapply(r, as.vector)), theta)
  for (r in list(r0, r1)) {
    ref <- aghq_obj(as_data(r), NULL)
    expect_equal(tape$fn(at(r)), ref$fn(theta), tolerance = 1e-12)
    expect_equal(as.numeric(tape$gr(at(r)))[-(1:28)], as.numeric(ref$gr(theta)), tolerance = 1e-10)
  }
  # derivatives in the rule, at a point away from the recording
  g <- as.numeric(tape$gr(at(r1)))[1:28]
  f_rule <- function(v) {
    r <- r1
    r$aghq_mode[] <- v[1:8]; r$aghq_Lt[] <- v[9:24]
    aghq_obj(as_data(r), NULL)$fn(theta)
  }
  expect_equal(g[1:24], numDeriv::grad(f_rule, c(r1$aghq_mode, r1$aghq_Lt)), tolerance = 1e-7)
  expect_equal(g[25:28], rep(-1, 4))   # each site's log-determinant is added as it stands
})

test_that("a Gaussian model with the exact mode and factor gives the exact marginal at any order", {
  nt <- 4; ns <- 5; sig <- 0.7
  set.seed(5)
  trait <- rep(seq_len(nt) - 1, ns)
  site <- rep(seq_len(ns) - 1, each = nt)
  y <- rnorm(length(trait)); y[c(2, 7, 8)] <- NA
  y[site == 4] <- NA                                   # a site with no observed row
  L <- trv_lists(y = y, X_fix = outer(trait, seq_len(nt) - 1, `==`) * 1, trait_id = trait,
                 site_id = site)
  L <- trv_site_blocks(L, d_B = 2)
  Lam <- matrix(c(0.9, -0.4, 0.5, 0.3, 0, 0.8, -0.6, 0.2), nt, 2)
  L$parameters$theta_rr_B <- pack_loadings(Lam)
  L$parameters$b_fix <- rnorm(nt, 0, 0.5)
  L$parameters$log_sigma_eps <- log(sig)
  d <- L$data; mu <- L$parameters$b_fix

  V <- Lam %*% t(Lam) + diag(sig^2, nt)
  exact <- 0
  mode <- matrix(0, ns, 2); fac <- vector("list", ns)
  for (s in seq_len(ns) - 1) {
    r <- which(d$site_id == s & d$is_y_observed == 1)
    t <- d$trait_id[r] + 1
    e <- d$y[r] - mu[t]
    A <- Lam[t, , drop = FALSE]
    H <- diag(2) + crossprod(A) / sig^2
    mode[s + 1, ] <- solve(H, crossprod(A, e)) / sig^2
    fac[[s + 1]] <- chol(H)
    if (length(r)) {
      Vs <- V[t, t, drop = FALSE]
      exact <- exact - 0.5 * (length(r) * log(2 * pi) + determinant(Vs)$modulus + sum(e * solve(Vs, e)))
    }
  }
  Q <- L
  Q$map$z_B <- factor(rep(NA, 2 * ns))
  for (order in list(1, 2, 5, c(1, 3))) {
    rule <- trv_aghq_rule(mode, fac, order)
    Q$data[names(rule)] <- rule
    Q$data$use_aghq <- 1; Q$data$aghq_d <- 2
    expect_equal(aghq_obj(Q, NULL)$fn(), -as.numeric(exact), tolerance = 1e-10, label = paste(order, collapse = "x"))
  }
  # the helper reads the same modes and factors off a Laplace object
  H <- quadrature_lists(L, order = 1)
  expect_equal(H$data$aghq_mode, mode, tolerance = 1e-8)
  expect_equal(aghq_obj(H)$fn(), -as.numeric(exact), tolerance = 1e-8)
  # quadrature drops the per-row report
  Q$data$report_obs_nll <- 1
  expect_null(aghq_obj(Q, NULL)$report()$observation_nll)
})

test_that("a tape recorded at one parameter value gives value and gradient at another", {
  L <- mixed_lists(n_traits = 3, n_sites = 5, d_B = 2, seed = 21)
  Q <- quadrature_lists(L, order = 4)
  obj <- aghq_obj(Q)
  p0 <- obj$par
  p1 <- p0 + c(0.4, -0.3, 0.2, -0.8, 0.5, 0.6, -0.4, 0.3)[seq_along(p0)]
  Q1 <- Q
  pl <- obj$env$parList(p1)
  Q1$parameters[names(pl)] <- pl
  fresh <- aghq_obj(Q1)
  expect_equal(obj$fn(p1), fresh$fn(), tolerance = 1e-12)
  expect_equal(as.numeric(obj$gr(p1)), numDeriv::grad(fresh$fn, fresh$par), tolerance = 1e-6)
})

test_that("one binary trait with one site factor matches glmer with 25 quadrature nodes", {
  skip_if_not_installed("lme4")
  set.seed(42)
  ns <- 40
  site <- rep(seq_len(ns) - 1, times = sample(3:7, ns, replace = TRUE))
  x <- rnorm(length(site))
  u <- rnorm(ns, 0, 1.2)
  y <- rbinom(length(site), 1, plogis(-0.3 + 0.8 * x + u[site + 1]))
  g <- lme4::glmer(y ~ x + (1 | site), family = binomial,
                   data = data.frame(y = y, x = x, site = factor(site)), nAGQ = 25)
  L <- trv_lists(y = y, X_fix = cbind(1, x), trait_id = 0 * site, site_id = site, family = "binomial")
  L <- trv_map_unused(trv_site_blocks(L, d_B = 1))
  lap <- aghq_obj(L)
  at_glmer <- c(lme4::fixef(g), lme4::getME(g, "theta"))
  lap$fn(at_glmer)
  Q <- trv_aghq(L, lap, order = 25, par = at_glmer)
  expect_equal(-aghq_obj(Q)$fn(), as.numeric(logLik(g)), tolerance = 1e-8)

  # two-stage fit: Laplace, then quadrature re-centred once at the quadrature optimum
  fit <- nlminb(lap$par, lap$fn, lap$gr)
  for (pass in 1:2) {
    Q <- trv_aghq(L, lap, order = 25, par = fit$par)
    objq <- aghq_obj(Q)
    fit <- nlminb(objq$par, objq$fn, objq$gr)
  }
  expect_equal(-fit$objective, as.numeric(logLik(g)), tolerance = 1e-8)
  est <- fit$par; est[3] <- abs(est[3])
  expect_equal(unname(est), unname(at_glmer), tolerance = 1e-4)
})

test_that("quadrature refuses bad compositions and shapes with its messages", {
  L <- mixed_lists(n_traits = 3, n_sites = 4, d_B = 2, seed = 9)
  base <- quadrature_lists(L, order = 2)
  base$data$use_diag_B <- 1
  base$data$diag_B_skip <- c(1, 1, 1)
  base$parameters$theta_diag_B <- numeric(3)
  base$parameters$s_B <- matrix(0, 3, 4)
  expect_true(is.finite(aghq_obj(base, NULL)$fn()))   # every s_B without prior: accepted
  set <- function(...) { v <- list(...); function(L) { L$data[names(v)] <- v; L } }
  cases <- list(
    list(set(use_rr_B = 0), "use_aghq requires use_rr_B (the z_B block)"),
    list(set(aghq_d = 1), "aghq_d must equal d_B in Stage 1a"),
    list(function(L) { L$data$use_lv_B <- 1; L$data$n_lv_B <- 1; L$data$X_lv_B <- matrix(1, 4, 1)
      L$parameters$alpha_lv_B <- matrix(0, 1, 2); L }, "use_aghq does not yet support use_lv_B"),
    # the unique-effects block, which runs first, finds a wrong length before the quadrature
    list(set(diag_B_skip = c(1, 1)), "diag_B_skip has wrong length"),
    list(set(diag_B_skip = c(1, 0, 1)), "use_aghq Stage 1a is loadings-only (free s_B remains)"),
    list(set(diag_B_skip = c(1, 1, 2)), "use_aghq Stage 1a is loadings-only (free s_B remains)"),
    list(set(aghq_nodes = matrix(0, 4, 1)), "aghq_nodes must be n_node x aghq_d"),
    list(set(aghq_nodes = matrix(0, 0, 2), aghq_logw = numeric(0)),
         "aghq_nodes must have at least one row (node)"),
    list(set(aghq_logw = numeric(3)), "aghq_logw must have one entry per node"),
    list(set(aghq_mode = matrix(0, 3, 2)), "aghq_mode must be n_sites x aghq_d"),
    list(set(aghq_Lt = matrix(0, 4, 2)), "aghq_Lt must be n_sites x (aghq_d * aghq_d)"),
    list(set(aghq_logdet = numeric(5)), "aghq_logdet must have one entry per site"),
    list(function(L) { L$data$family_id_vec[1] <- trv_family_ids[["multinomial"]]
      L$data$multinom_K_per_trait[] <- 1; L }, "use_aghq does not yet support multinomial rows"))
  for (cs in cases)
    expect_error(aghq_obj(cs[[1]](base), NULL), paste0("Tarvelle_multi: ", cs[[2]]), fixed = TRUE, label = cs[[2]])
  # refused today as a switch not built yet, and by the quadrature once it is: either names it
  expect_error(aghq_obj(set(use_exact_pair_marginal = 1)(base), NULL), "use_exact_pair_marginal", fixed = TRUE)
  expect_true(is.finite(aghq_obj(base, NULL)$fn()))

  # the R helpers name their arguments
  r_cases <- list(
    list(quote(trv_gauss_hermite(0)), "order must be one positive whole number"),
    list(quote(trv_aghq_rule(matrix(0, 2, 1), list(matrix(1), matrix(1)), order = c(3, 3))),
         "order must have length 1 or one entry per column of mode"),
    list(quote(trv_aghq_rule(matrix(0, 2, 1), list(matrix(1)))), "chol_prec must hold one factor per row of mode"),
    list(quote(trv_aghq_rule(matrix(0, 1, 2), list(matrix(c(1, 1, 0, 1), 2)))),
         "chol_prec[[1]] must be upper triangular"),
    list(quote(trv_aghq_rule(matrix(0, 1, 1), list(matrix(-1)))),
         "chol_prec[[1]] must be finite with a positive diagonal"),
    list(quote(trv_aghq(L, aghq_obj(L, NULL))), "obj must have z_B among its random effects"))
  for (cs in r_cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, label = cs[[2]])
})

test_that("a non-zero use_aghq other than 1 is the model without site factors, integrating nothing", {
  # Three set-ups with site factors: count and binary rows (weights, an unobserved row, a site
  # without rows), the same with the occasion AR(1) prior of the scores, and Gaussian rows scored
  # by the replicated temporal likelihood. Under any non-zero value but 1 each must be the model
  # without site factors: the factor term and the scores' prior leave, the rows are scored as
  # without quadrature, and the quadrature's checks and site likelihood do not run (the builder's
  # empty rule items would fail them).
  mixed <- mixed_lists(n_traits = 3, n_sites = 5, d_B = 2, seed = 31)
  occasion <- trv_temporal(mixed, series = c(0, 0, 1, 1, 0), occasion = c(0, 1, 0, 1, 2))
  set.seed(8)
  g <- expand.grid(t = 0:1, s = 0:2, r = 1:2)
  rep_l <- trv_lists(y = rnorm(nrow(g)), X_fix = cbind(1, rnorm(nrow(g))), trait_id = g$t, site_id = g$s)
  rep_l <- trv_temporal(trv_site_blocks(rep_l, d_B = 1), series = c(0, 0, 1), occasion = c(0, 1, 0),
                        replicated = TRUE)
  setups <- list(mixed = mixed, occasion = occasion, replicated = rep_l)
  fixed <- function(L) aghq_obj(L, NULL)
  for (nm in names(setups)) {
    L <- setups[[nm]]
    L$data$report_obs_nll <- 1
    set.seed(4)
    L$parameters$z_B[] <- rnorm(length(L$parameters$z_B))
    none <- L
    none$data$use_rr_B <- 0
    ref <- fixed(none)
    p <- ref$par + rnorm(length(ref$par), 0, 0.3)
    scores <- names(p) %in% c("z_B", "theta_rr_B")
    p2 <- p
    p2[scores] <- p2[scores] + 1
    for (v in c(2, -1)) {
      lab <- paste(nm, v)
      A <- L
      A$data$use_aghq <- v
      obj <- fixed(A)
      expect_identical(names(obj$par), names(ref$par))
      expect_equal(obj$fn(p), ref$fn(p), tolerance = 1e-14, label = lab)
      g1 <- as.numeric(obj$gr(p))
      expect_equal(g1, as.numeric(ref$gr(p)), tolerance = 1e-13, label = lab)
      expect_true(all(g1[scores] == 0), label = lab)
      # the scores and loadings do not enter: the tape gives the same value elsewhere in them
      expect_equal(obj$fn(p2), obj$fn(p), tolerance = 1e-15, label = lab)
      r <- obj$report(p)
      expect_null(r$observation_nll, label = lab)
      expect_null(r$aghq_site_logL, label = lab)
      expect_null(r$phi, label = lab)
      expect_false(is.null(ref$report(p)$observation_nll), label = lab)
    }
  }
  # The rows are scored by R's own densities at eta = X b, and the rule items really are unfit
  # for the quadrature itself.
  L <- mixed
  L$data$use_aghq <- 2
  L$parameters$z_B[] <- 1
  Lam0 <- matrix(0, 3, 2)
  want <- -sum(sapply(0:4, function(s) site_loglik_r(L, Lam0, s, matrix(0, 2, 1))))
  expect_equal(fixed(L)$fn(), want, tolerance = 1e-12)
  L$data$use_aghq <- 1
  expect_error(fixed(L), "Tarvelle_multi: aghq_d must equal d_B in Stage 1a", fixed = TRUE)
})

# The quadrature objective whose rule is re-centred at par, built afresh through the public path.
recentred_at <- function(L, lap, par, order) as.numeric(aghq_obj(trv_aghq(L, lap, order = order, par = par))$fn())

# One binary trait with a site random intercept, y ~ x + (1 | site), at 150 sites of 2 to 4 rows.
random_intercept_data <- function() {
  set.seed(39)
  ns <- 150
  site <- rep(seq_len(ns) - 1, sample(2:4, ns, replace = TRUE))
  x <- rnorm(length(site))
  y <- rbinom(length(site), 1, plogis(-0.3 + 0.5 * x + rnorm(ns, 0, 1.2)[site + 1]))
  L <- trv_lists(y, cbind(1, x), rep(0, length(y)), site, family = "binomial")
  L <- trv_map_unused(trv_site_blocks(L, d_B = 1))
  L$parameters$theta_rr_B <- 1
  list(L = L, df = data.frame(y = y, x = x, site = factor(site)))
}

# Four binary traits, two site factors, one row per trait and site at 200 sites: a rule held fixed
# at the Laplace optimum lets a refit run away; the re-centred objective does not.
two_factor_lists <- function() {
  set.seed(22)
  nt <- 4; ns <- 200
  Lam <- matrix(c(.9, .7, -.8, .6, 0, .8, .5, -.7), nt, 2)
  site <- rep(seq_len(ns) - 1, each = nt); trait <- rep(seq_len(nt) - 1, ns)
  z <- matrix(rnorm(2 * ns), ns, 2)
  y <- rbinom(nt * ns, 1, plogis(0.3 + rowSums(Lam[trait + 1, ] * z[site + 1, ])))
  L <- trv_lists(y, outer(trait, 0:(nt - 1), `==`) * 1, trait, site, family = "binomial")
  trv_map_unused(trv_site_blocks(L, d_B = 2))
}

test_that("the quadrature fit is glmer's adaptive quadrature estimate, with its standard errors", {
  skip_if_not_installed("lme4")
  D <- random_intercept_data()
  lap <- aghq_obj(D$L)
  nlminb(lap$par, lap$fn, lap$gr)
  for (k in c(2, 3, 5, 9)) {
    q <- trv_aghq_fit(D$L, lap, order = k)
    g <- lme4::glmer(y ~ x + (1 | site), D$df, family = binomial, nAGQ = k)
    est <- q$fit$par
    expect_identical(q$fit$convergence, 0L)
    expect_equal(q$fit$objective, -as.numeric(logLik(g)), tolerance = 1e-5 / 300, label = k)
    expect_equal(unname(c(est[1:2], abs(est[3]))), unname(c(lme4::fixef(g), lme4::getME(g, "theta"))),
                 tolerance = 1e-3, label = k)
    expect_equal(unname(q$sd[1:2]), unname(sqrt(diag(as.matrix(vcov(g))))), tolerance = 1e-2, label = k)
    # lme4's own deviance function at our estimate, and at a point away from it through the
    # public rule builder: the same objective
    dev <- lme4::glmer(y ~ x + (1 | site), D$df, family = binomial, nAGQ = k, devFunOnly = TRUE)
    expect_equal(dev(c(abs(est[3]), est[1:2])) / 2, q$fit$objective, tolerance = 1e-9, label = k)
    away <- est + c(0.2, -0.1, 0.3)
    expect_equal(recentred_at(D$L, lap, away, k), dev(c(abs(away[3]), away[1:2])) / 2,
                 tolerance = 1e-8, label = k)
    expect_equal(recentred_at(D$L, lap, est, k), q$fit$objective, tolerance = 1e-10, label = k)
  }
  # one node per score: the Laplace fit
  lap_fit <- nlminb(lap$par, lap$fn, lap$gr)
  q1 <- trv_aghq_fit(D$L, lap, order = 1)
  expect_equal(q1$fit$objective, lap_fit$objective, tolerance = 1e-10)
  expect_equal(unname(q1$fit$par), unname(lap_fit$par), tolerance = 1e-5)
  # the Laplace object keeps its best point
  expect_equal(as.numeric(lap$env$value.best), lap_fit$objective)
})

test_that("two site factors: the quadrature fit is a stationary point and no optimiser goes lower", {
  skip_if_not_installed("numDeriv")
  L <- two_factor_lists()
  lap <- aghq_obj(L)
  lap_fit <- nlminb(lap$par, lap$fn, lap$gr, control = list(eval.max = 1000, iter.max = 1000))
  # the fault: one refit with the rule held at the Laplace optimum claims a far better value
  # than its estimate's own rule gives
  Q <- aghq_obj(trv_aghq(L, lap, order = 3, par = lap_fit$par))
  once <- suppressWarnings(nlminb(Q$par, Q$fn, Q$gr, control = list(eval.max = 1000, iter.max = 1000)))
  expect_gt(recentred_at(L, lap, once$par, 3) - once$objective, 1)
  for (k in c(3, 7)) {
    q <- trv_aghq_fit(L, lap, order = k)
    est <- q$fit$par
    expect_identical(q$fit$convergence, 0L)
    expect_equal(recentred_at(L, lap, est, k), q$fit$objective, tolerance = 1e-10, label = k)
    # the internal objective is the public one (checked here), so numDeriv and optim may use it
    R <- Tarvelle:::trv_aghq_objective(L, lap, k, est)
    Rv <- function(p) R$value(p, new.env())
    p1 <- est + seq(-0.1, 0.1, length.out = length(est))
    expect_equal(Rv(p1), recentred_at(L, lap, p1, k), tolerance = 1e-10, label = k)
    expect_lt(max(abs(numDeriv::grad(Rv, est))), 1e-3, label = k)
    expect_equal(numDeriv::grad(Rv, p1), R$gradient(p1, new.env()), tolerance = 1e-6, label = k)
    o <- optim(est, Rv, function(p) R$gradient(p, new.env()), method = "BFGS",
               control = list(reltol = 1e-14, maxit = 200))
    expect_gt(o$value, q$fit$objective - 1e-6, label = k)
    expect_lt(q$fit$objective, lap_fit$objective, label = k)
    expect_true(all(is.finite(q$sd)) && all(q$sd > 0), label = k)
  }
})

test_that("the quadrature fit says when it did not converge, and reports R where it stopped", {
  L <- two_factor_lists()
  lap <- aghq_obj(L)
  lap_fit <- nlminb(lap$par, lap$fn, lap$gr, control = list(eval.max = 1000, iter.max = 1000))
  expect_warning(q <- trv_aghq_fit(L, lap, order = 5, control = list(iter.max = 2), hessian = FALSE),
                 "trv_aghq_fit: nlminb did not converge")
  expect_identical(q$fit$convergence, 1L)
  expect_match(q$fit$message, "largest gradient entry")
  expect_equal(recentred_at(L, lap, q$fit$par, 5), q$fit$objective, tolerance = 1e-10)
  expect_true(all(is.nan(q$sd)))
  expect_true(q$fit$objective <= q$start_objective)
})

test_that("other random effects stay under Laplace, in the rule's modes and in the quadrature", {
  skip_if_not_installed("numDeriv")
  # A random intercept over a grouping that crosses the sites couples the sites' scores in H.
  set.seed(5)
  ns <- 40
  site <- rep(seq_len(ns) - 1, each = 3)
  grp <- sample(0:5, length(site), replace = TRUE)
  y <- rbinom(length(site), 1, plogis(rnorm(ns)[site + 1] + rnorm(6, 0, 0.7)[grp + 1]))
  L <- trv_lists(y, matrix(1, length(y), 1), rep(0, length(y)), site, family = "binomial")
  L <- trv_map_unused(trv_grouping_effects(trv_site_blocks(L, d_B = 1), re_int = list(g = grp)))
  L$parameters$theta_rr_B <- 1
  lap <- aghq_obj(L)
  lap_fit <- nlminb(lap$par, lap$fn, lap$gr)
  p <- lap_fit$par + c(0.1, -0.2, 0.15)
  R <- Tarvelle:::trv_aghq_objective(L, lap, 4, p)
  expect_equal(R$value(p, new.env()), recentred_at(L, lap, p, 4), tolerance = 1e-10)
  expect_equal(R$gradient(p, new.env()), numDeriv::grad(function(x) R$value(x, new.env()), p),
               tolerance = 1e-6)
  q <- trv_aghq_fit(L, lap, order = 4)
  expect_identical(q$fit$convergence, 0L)
  expect_equal(max(abs(q$fit$gradient)), 0, tolerance = 1e-3)
  o <- aghq_obj(q$lists)
  expect_equal(as.numeric(o$fn(q$fit$par)), q$fit$objective, tolerance = 1e-10)
  expect_equal(q$report$aghq_site_logL, o$report(o$env$last.par)$aghq_site_logL, tolerance = 1e-8)
})

# Binary rows of three traits at sites in series of occasions, whose scores follow an AR(1) over
# the occasions (phi 0.9).
occasion_lists <- function(n_series = 8, n_occasions = 6) {
  set.seed(25)
  ns <- n_series * n_occasions
  ser <- rep(seq_len(n_series), each = n_occasions); occ <- rep(seq_len(n_occasions), n_series)
  z <- numeric(ns)
  for (s in 1:ns) z[s] <- if (occ[s] == 1) rnorm(1) else 0.9 * z[s - 1] + sqrt(0.19) * rnorm(1)
  site <- rep(seq_len(ns) - 1, each = 3); trait <- rep(0:2, ns)
  y <- rbinom(3 * ns, 1, plogis(c(1.5, 1.2, -1.3)[trait + 1] * z[site + 1]))
  L <- trv_lists(y, outer(trait, 0:2, `==`) * 1, trait, site, family = "binomial")
  trv_map_unused(trv_temporal(trv_site_blocks(L, d_B = 1), series = ser, occasion = occ))
}

test_that("the occasion AR(1) of the scores is refused by the quadrature, before any work", {
  L <- occasion_lists()
  lap <- aghq_obj(L)
  fit <- nlminb(lap$par, lap$fn, lap$gr)
  best <- lap$env$last.par.best
  msg <- "Tarvelle_multi: use_aghq cannot be combined with use_temporal_B"
  # order 1 too: a rule per site integrates each site against N(0, I), whatever the order
  for (k in c(1, 5)) {
    expect_error(trv_aghq_fit(L, lap, order = k), msg, fixed = TRUE)
    expect_error(trv_aghq(L, lap, order = k), msg, fixed = TRUE)
  }
  expect_identical(lap$env$last.par.best, best)
  # the template refuses lists switched by hand, with the rule's items well formed
  S <- L$data$n_sites
  A <- L
  A$data[c("use_aghq", "aghq_d")] <- list(1, 1)
  rule <- trv_aghq_rule(matrix(0, S, 1), rep(list(diag(1)), S), 3)
  A$data[names(rule)] <- rule
  expect_error(aghq_obj(A, NULL), msg, fixed = TRUE)
  # any other non-zero use_aghq is the model without site factors (no AR(1) prior either)
  A$data$use_aghq <- 2
  expect_true(is.finite(aghq_obj(A, NULL)$fn()))
})

test_that("lists and the Laplace object must be one model", {
  D <- random_intercept_data()
  L <- D$L
  lap <- aghq_obj(L)
  edit <- function(f) { A <- L; f(A) }
  cases <- list(
    # the issue's case: y edited after MakeADFun
    list(edit(function(A) { A$data$y[1:3] <- 1 - A$data$y[1:3]; A }), lap, 'their data differ in "y"'),
    list(edit(function(A) { A$data$weights_i[5] <- 2; A }), lap, 'their data differ in "weights_i"'),
    list(edit(function(A) { A$data$offset_vec[] <- 0.1; A$data$link_id_vec[1] <- 1; A }), lap,
         'their data differ in "link_id_vec", "offset_vec"'),
    list(edit(function(A) { A$data$site_id[1] <- 1; A }), lap, 'their data differ in "site_id"'),
    # the quadrature lists are not the lists of the Laplace object
    list(trv_aghq(L, lap, order = 3), lap, 'their data differ in "use_aghq", "aghq_d"'),
    list(edit(function(A) { A$map$theta_rr_B <- factor(NA); A }), lap, "obj was not made with map = lists$map"),
    list(edit(function(A) { A$random <- c("z_B", "s_B"); A }), lap, "obj's random effects (z_B) are not lists$random (z_B, s_B)"),
    list(edit(function(A) { A$parameters$b_fix <- c(A$parameters$b_fix, 0); A }), lap,
         'their parameters differ in shape in "b_fix"'))
  # the object's own data edited in place
  lap2 <- aghq_obj(L)
  lap2$env$data$y[2] <- 1 - lap2$env$data$y[2]
  cases <- c(cases, list(list(L, lap2, 'their data differ in "y"')))
  for (cs in cases) {
    expect_error(trv_aghq_fit(cs[[1]], cs[[2]], order = 3), cs[[3]], fixed = TRUE, label = cs[[3]])
    expect_error(trv_aghq(cs[[1]], cs[[2]], order = 3), cs[[3]], fixed = TRUE, label = cs[[3]])
  }
  # the lists of the object (factors and integers given as such are what MakeADFun keeps as codes)
  expect_true(is.list(trv_aghq(L, lap, order = 3)))
})

test_that("the quadrature's arguments are refused by name before any work", {
  D <- random_intercept_data()
  L <- D$L
  lap <- aghq_obj(L)
  fit_cases <- list(
    list(list(obj = aghq_obj(L, NULL)), "obj must have z_B among its random effects (make it with random = lists$random)"),
    list(list(obj = list(par = 1)), "obj must be an object made by TMB::MakeADFun() from lists"),
    list(list(gradient_tol = NA), "gradient_tol must be one positive finite number"),
    list(list(gradient_tol = 0), "gradient_tol must be one positive finite number"),
    list(list(gradient_tol = -1e-3), "gradient_tol must be one positive finite number"),
    list(list(par = c(0, NA, 1)), "par must hold one finite number per fixed effect of obj (3); entry 2 is NA"),
    list(list(par = c(0, Inf, 1)), "par must hold one finite number per fixed effect of obj (3); entry 2 is Inf"),
    list(list(par = c("0", "1", "1")), "par must hold one finite number per fixed effect of obj (3), not character"),
    list(list(par = c(0, 1)), "par must hold one finite number per fixed effect of obj (3), not 2"),
    list(list(order = TRUE), "order must be a positive whole number of nodes per score"),
    list(list(order = 2.5), "order must be a positive whole number of nodes per score"),
    list(list(order = 0), "order must be a positive whole number of nodes per score"),
    list(list(order = c(3, 3)), "order must have length 1 or d_B (1)"),
    list(list(hessian = NA), "hessian must be TRUE or FALSE"),
    list(list(control = 5), "control must be a list"),
    list(list(max_memory_gb = NA), "max_memory_gb must be one positive number"))
  for (cs in fit_cases) {
    args <- list(lists = L, obj = lap, order = 3)
    args[names(cs[[1]])] <- cs[[1]]
    expect_error(do.call(trv_aghq_fit, args), cs[[2]], fixed = TRUE, label = cs[[2]])
  }
  expect_error(trv_aghq(L, lap, order = TRUE), "trv_aghq: order must be a positive whole number", fixed = TRUE)
  expect_error(trv_gauss_hermite(TRUE), "order must be one positive whole number", fixed = TRUE)
  expect_error(trv_aghq(L, lap, par = c(0, NaN, 1)), "trv_aghq: par must hold one finite number", fixed = TRUE)
  # nothing moved the Laplace object
  expect_identical(lap$env$last.par.best, lap$env$par)
})

test_that("a grid whose tape would not fit in memory is refused before it is recorded", {
  set.seed(2)
  site <- rep(0:99, each = 3); trait <- rep(0:2, 100)
  L <- trv_lists(rbinom(300, 1, 0.5), outer(trait, 0:2, `==`) * 1, trait, site, family = "binomial")
  L <- trv_map_unused(trv_site_blocks(L, d_B = 3))
  lap <- aghq_obj(L)
  # 40^3 = 64,000 nodes per site: about 1 KB for each of the 300 rows and 100 sites at each node
  msg <- "the quadrature over 300 scored rows x 64,000 nodes per site (order 40 x 40 x 40) would need about 24.4 GB"
  expect_error(trv_aghq_fit(L, lap, order = 40), msg, fixed = TRUE)
  expect_error(trv_aghq(L, lap, order = 40), msg, fixed = TRUE)
  # the limit is the caller's: a small grid above a small limit is refused, and passes below it
  expect_error(trv_aghq(L, lap, order = 2, max_memory_gb = 0.001), "above max_memory_gb = 0.001", fixed = TRUE)
  expect_equal(nrow(trv_aghq(L, lap, order = 2, max_memory_gb = 0.01)$data$aghq_nodes), 8)
})

test_that("the fit's message says what it checked: nlminb stopped early, no Hessian", {
  D <- random_intercept_data()
  lap <- aghq_obj(D$L)
  nlminb(lap$par, lap$fn, lap$gr)
  # nlminb at its iteration limit, the Newton steps after it reach the optimum: accepted, and said
  q <- trv_aghq_fit(D$L, lap, order = 5, control = list(iter.max = 2))
  expect_identical(q$fit$convergence, 0L)
  expect_match(q$fit$message, "nlminb stopped early (iteration limit", fixed = TRUE)
  expect_lt(max(abs(q$fit$gradient)), 1e-3)
  full <- trv_aghq_fit(D$L, lap, order = 5)
  expect_equal(q$fit$objective, full$fit$objective, tolerance = 1e-10)
  # a start on the saddle of the loading (0, where the gradient is 0 by symmetry): without the
  # Hessian the point is stationary and said to be unchecked; with it, code 4
  p0 <- lap$par
  p0[names(p0) == "theta_rr_B"] <- 0
  expect_silent(s <- trv_aghq_fit(D$L, lap, order = 5, par = p0, hessian = FALSE))
  expect_identical(s$fit$convergence, 0L)
  expect_equal(unname(s$fit$par[3]), 0)
  expect_gt(s$fit$objective, full$fit$objective + 1)
  expect_match(s$fit$message, "not checked to be a minimum", fixed = TRUE)
  expect_warning(s4 <- trv_aghq_fit(D$L, lap, order = 5, par = p0), "not positive definite")
  expect_identical(s4$fit$convergence, 4L)
})

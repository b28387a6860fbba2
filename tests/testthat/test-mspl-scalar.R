# MSPL scalar functions: weights, the Bernoulli likelihood, penalties and argument errors.

C0 <- log(1e-4)
E690 <- exp(690)

# Fisher information for eta of an nbinom1 row (variance mu (1 + phi)), summed in plain R over
# mean +- 40 sd
nb1_information <- function(mu, phi) {
  r <- mu / phi
  L <- log1p(phi)
  sd <- sqrt((1 + phi) * mu)
  y <- seq(max(0, floor(mu - 40 * sd)), ceiling(mu + 40 * sd + 50))
  s <- r * (digamma(r + y) - digamma(r) - L)
  sum(dnbinom(y, size = r, mu = mu) * s^2)
}

weight_glm <- function(eta, family, link = 0L, c = 0, d = 0, fun = probe_double)
  fun("mspl_log_weight_glm", cbind(eta, c, d), iarg = c(family, link))

test_that("argument errors stop with their messages", {
  link_msg <- "Tarvelle_multi: MSPL supports only logit, probit, and cloglog links"
  fam_msg <- "Tarvelle_multi: MSPL GLM-outer weight: unknown family_id"
  cases <- list(
    list(fn = "mspl_log_weight", args = matrix(0.3), iarg = 3L, msg = link_msg),
    list(fn = "mspl_log_weight", args = matrix(0.3), iarg = -1L, msg = link_msg),
    list(fn = "mspl_bernoulli_loglik", args = cbind(1, 0.3), iarg = 3L, msg = link_msg),
    list(fn = "mspl_bernoulli_loglik", args = cbind(0, 0.3), iarg = -1L, msg = link_msg),
    list(fn = "mspl_log_weight_glm", args = cbind(0.3, 0, 0), iarg = c(1L, 3L), msg = link_msg),
    list(fn = "mspl_log_weight_glm", args = cbind(0.3, 0, 0), iarg = c(0L, 0L), msg = fam_msg),
    list(fn = "mspl_log_weight_glm", args = cbind(0.3, 0, 0), iarg = c(16L, 0L), msg = fam_msg),
    list(fn = "mspl_log_weight_glm", args = cbind(0.3, 0, 0), iarg = c(-1L, 0L), msg = fam_msg),
    list(fn = "mspl_log_weight_glm", args = cbind(0.3, 0, 0), iarg = c(4L, 0L), msg = fam_msg),
    list(fn = "mspl_log_weight_glm", args = cbind(0.3, 0, 0), iarg = c(14L, 0L), msg = fam_msg),
    list(fn = "mspl_poisson_event_radial_penalty", args = matrix(0.5, 3, 2), iarg = c(2L, 2L),
         ivec = c(0L, 1L), dvec = c(1, 2), msg = "Tarvelle_multi: Poisson loading atom Lambda rows must equal n_traits"),
    list(fn = "mspl_poisson_event_radial_penalty", args = matrix(0.5, 2, 2), iarg = c(2L, 2L),
         ivec = c(0L, 1L, 1L), dvec = c(1, 2), msg = "Tarvelle_multi: Poisson loading atom y/trait_id length mismatch"),
    list(fn = "mspl_poisson_event_radial_penalty", args = matrix(0.5, 2, 2), iarg = c(2L, 2L),
         ivec = c(0L, 2L), dvec = c(1, 2), msg = "Tarvelle_multi: Poisson loading atom trait_id out of range"),
    list(fn = "mspl_poisson_event_radial_penalty", args = matrix(0.5, 2, 2), iarg = c(2L, 2L),
         ivec = c(-1L, 0L), dvec = c(1, 2), msg = "Tarvelle_multi: Poisson loading atom trait_id out of range"),
    list(fn = "mspl_hirose_atom", args = cbind(c(1, 2), c(1, 1)), iarg = 1L,
         msg = "Tarvelle_multi: MSPL Hirose S_diag and psi length mismatch"),
    list(fn = "mspl_hirose_atom", args = cbind(c(1, 0), c(1, -1)), iarg = 0L,
         msg = "Tarvelle_multi: MSPL Hirose requires finite S_jj > 0"),
    list(fn = "mspl_hirose_atom", args = cbind(c(1, Inf), c(1, 1)), iarg = 0L,
         msg = "Tarvelle_multi: MSPL Hirose requires finite S_jj > 0"),
    list(fn = "mspl_hirose_atom", args = cbind(c(1, 2), c(1, 0)), iarg = 0L,
         msg = "Tarvelle_multi: MSPL Hirose requires psi_j > 0"),
    list(fn = "mspl_hirose_atom", args = cbind(c(1, 2), c(NaN, 1)), iarg = 0L,
         msg = "Tarvelle_multi: MSPL Hirose requires psi_j > 0")
  )
  for (cs in cases) {
    ivec <- if (is.null(cs$ivec)) 0L else cs$ivec
    dvec <- if (is.null(cs$dvec)) 0 else cs$dvec
    expect_error(probe_double(cs$fn, cs$args, iarg = cs$iarg, ivec = ivec, dvec = dvec),
                 cs$msg, fixed = TRUE, label = paste(cs$fn, paste(cs$iarg, collapse = ",")))
  }
})

test_that("trv_mspl_digamma and trv_mspl_trigamma are within their truncation errors", {
  x <- c(1e-6, 1e-3, 0.01, 0.1, 0.5, 1, 2, 5, 10, 100, 1e4, 1e8)
  for (v in list(probe_double("mspl_digamma", matrix(x)), probe_tape("mspl_digamma", matrix(x)))) {
    err <- abs(v - digamma(x))
    # the series stops before 1/(252 y^6), y = x + 8: at most 1.6e-8 (x near 0)
    expect_true(all(err <= 1.05 / (252 * (x + 8)^6) + 2e-15 * abs(digamma(x))),
                label = sprintf("digamma max error %.3g", max(err)))
    expect_lt(max(err), 1.5e-8) # measured 1.49e-8 at x = 1e-3
  }
  for (v in list(probe_double("mspl_trigamma", matrix(x)), probe_tape("mspl_trigamma", matrix(x)))) {
    err <- abs(v - trigamma(x))
    # the series stops before -1/(30 y^5): at most 1.0e-6 (x near 0)
    expect_true(all(err <= 1.05 / (30 * (x + 8)^5) + 2e-15 * trigamma(x)),
                label = sprintf("trigamma max error %.3g", max(err)))
    expect_lt(max(err), 1.01e-6) # measured 1.005e-6 at x = 1e-3
  }
  g <- as.numeric(probe_grad("mspl_digamma", matrix(x[x >= 0.1])))
  expect_equal(g, trigamma(x[x >= 0.1]), tolerance = 2e-6)
})

test_that("Bernoulli weights under the three links match their closed forms", {
  eta <- c(-800, -40, -9.3, C0, -9.2, -3, 0, 0.7, 4, 30, 689, 690, 700)
  mu <- plogis(eta)
  lw_logit <- -log1p(exp(-eta)) - log1p(exp(eta))
  lw_logit[abs(eta) > 700] <- -abs(eta[abs(eta) > 700])
  lw_probit <- 2 * dnorm(eta, log = TRUE) - pnorm(eta, log.p = TRUE) - pnorm(-eta, log.p = TRUE)
  # cloglog: w = u^2/(e^u - 1), u = e^eta; log(e^u - 1) = u + log(-expm1(-u))
  u <- exp(eta)
  lw_cll <- 2 * eta - (u + ref_log1mexp(-u))
  lw_cll[u < 1e-5] <- eta[u < 1e-5] - log1p(u[u < 1e-5] / 2 + u[u < 1e-5]^2 / 6)
  fin <- eta <= 690
  for (fun in list(probe_double, probe_tape)) {
    expect_equal(fun("mspl_log_weight", matrix(eta), iarg = 0L), lw_logit, tolerance = 1e-14)
    pr <- fun("mspl_log_weight", matrix(eta), iarg = 1L)
    ok <- abs(eta) <= 40
    expect_equal(pr[ok], lw_probit[ok], tolerance = 1e-9)
    expect_true(all(is.finite(pr)))
    cl <- fun("mspl_log_weight", matrix(eta), iarg = 2L)
    expect_equal(cl[fin], lw_cll[fin], tolerance = 1e-12)
    expect_equal(weight_glm(eta, 1L, 2L, fun = fun), cl)
  }
})

test_that("cloglog weight and likelihood are continuous with continuous slope at 690", {
  eta <- 690 + c(-1e-6, 0, 1e-6)
  for (w in list(list(fn = "mspl_log_weight", args = matrix(eta)),
                 list(fn = "mspl_bernoulli_loglik", args = cbind(0, eta)))) {
    v <- probe_double(w$fn, w$args, iarg = 2L)
    g <- probe_grad(w$fn, w$args, iarg = 2L)
    g <- g[, ncol(g)]
    expect_equal(diff(v), c(1e-6, 1e-6) * g[2], tolerance = 1e-6, label = w$fn)
    expect_equal(g, rep(g[2], 3), tolerance = 1e-5, label = w$fn)
    expect_equal(g[2], if (w$fn == "mspl_log_weight") 2 - E690 else -E690, tolerance = 1e-12)
  }
  far <- c(700, 1e6)
  for (fn in c("mspl_log_weight", "mspl_bernoulli_loglik")) {
    a <- if (fn == "mspl_log_weight") matrix(far) else cbind(c(0, 1, 0, 1), rep(far, each = 2))
    v <- probe_double(fn, a, iarg = 2L)
    expect_true(all(is.finite(v)), label = fn)
    expect_true(all(is.finite(probe_grad(fn, a, iarg = 2L))), label = fn)
  }
  expect_identical(probe_double("mspl_bernoulli_loglik", cbind(1, far), iarg = 2L), c(0, 0))
  expect_equal(probe_double("mspl_log_weight", matrix(700), iarg = 2L),
               -E690 - (E690 - 2) * log(11), tolerance = 1e-15)
})

test_that("the middle cloglog formulas apply at exactly c0 and 690", {
  v0 <- exp(C0)
  w <- probe_double("mspl_log_weight", matrix(c(C0, 690)), iarg = 2L)
  expect_identical(w[1], (2 * C0 - v0) - log(1 - exp(-v0)))
  expect_identical(w[2], (2 * 690 - E690) - log(1 - exp(-E690)))
  ll <- probe_double("mspl_bernoulli_loglik", cbind(1, C0), iarg = 2L)
  expect_identical(ll, log(1 - exp(-v0)))
  ll <- probe_double("mspl_bernoulli_loglik", cbind(0, 690), iarg = 2L)
  expect_identical(ll, -E690)
})

test_that("the MSPL Bernoulli likelihood matches dbinom under the three links", {
  g <- expand.grid(y = c(0, 1), eta = c(-35, -12, C0, -9, -2, 0, 1.5, 3, 8, 30))
  for (link in 0:2) {
    mu <- switch(link + 1, plogis(g$eta), pnorm(g$eta), -expm1(-exp(g$eta)))
    ref <- dbinom(g$y, 1, mu, log = TRUE)
    if (link == 1) ref <- ifelse(g$y == 1, pnorm(g$eta, log.p = TRUE), pnorm(-g$eta, log.p = TRUE))
    if (link == 0) ref <- ifelse(g$y == 1, plogis(g$eta, log.p = TRUE), plogis(-g$eta, log.p = TRUE))
    if (link == 2) ref <- ifelse(g$y == 1, ref_log1mexp_neg_exp(g$eta), -exp(g$eta))
    for (fun in list(probe_double, probe_tape))
      expect_equal(fun("mspl_bernoulli_loglik", g, iarg = link), ref, tolerance = 1e-9,
                   label = paste("link", link))
    gr <- probe_grad("mspl_bernoulli_loglik", g, iarg = link)[, 2]
    f <- function(e, y) {
      lm <- switch(link + 1, plogis(e, log.p = TRUE), pnorm(e, log.p = TRUE), ref_log1mexp_neg_exp(e))
      l1m <- switch(link + 1, plogis(-e, log.p = TRUE), pnorm(-e, log.p = TRUE), -exp(e))
      y * lm + (1 - y) * l1m
    }
    mid <- abs(g$eta) < 9
    nd <- mapply(function(e, y) numDeriv::grad(f, e, y = y), g$eta[mid], g$y[mid])
    expect_equal(gr[mid], nd, tolerance = 1e-7, label = paste("link", link))
  }
})

test_that("GLM weights of the count and continuous families match closed forms", {
  eta <- c(-4, -0.5, 0, 1.3, 6)
  for (fun in list(probe_double, probe_tape)) {
    expect_equal(weight_glm(eta, 2L, fun = fun), eta)
    for (lk in c(-3, 0, 2.5)) {
      mu <- exp(eta); k <- exp(lk)
      expect_equal(weight_glm(eta, 5L, c = lk, fun = fun), log(mu * k / (mu + k)), tolerance = 1e-13)
    }
    for (d in c(-2, 0, 3)) {
      p <- 1.0000061441746022 + 0.9999877116507956 * (1 + d / sqrt(1 + d^2)) / 2
      expect_equal(weight_glm(eta, 6L, c = 0.4, d = d, fun = fun), (2 - p) * eta - 0.4,
                   tolerance = 1e-13)
    }
  }
  # Beta: phi^2 mu^2 (1 - mu)^2 (trigamma(phi mu) + trigamma(phi (1 - mu))), the truncated
  # trigamma erring by up to 1e-6 on the sum
  for (lphi in c(-1, 1, 3, 6)) {
    mu <- plogis(eta); phi <- exp(lphi)
    tg <- trigamma(pmax(phi * mu, 1e-8)) + trigamma(pmax(phi * (1 - mu), 1e-8))
    ref <- log(phi^2 * mu^2 * (1 - mu)^2 * tg)
    expect_equal(weight_glm(eta, 7L, c = lphi), ref, tolerance = 2.1e-6 / min(tg) + 1e-12,
                 label = paste("Beta, log phi", lphi))
  }
})

test_that("the nbinom1 weight is the Fisher information, for small, middling and large means", {
  cases <- data.frame(mu = c(0.05, 3, 100, 100, 5e4, 5e4, 3e5),
                      phi = c(0.1, 0.5, 0.3, 5, 1, 20, 0.2))
  ref <- log(1e-12 + mapply(nb1_information, cases$mu, cases$phi))
  v <- weight_glm(log(cases$mu), 15L, c = log(cases$phi))
  expect_equal(v, ref, tolerance = 1e-7)
  # for a large mean the information is close to mu / (1 + phi), nowhere near log(1e-12)
  big <- cases$mu >= 5e4
  expect_equal(exp(v[big]), cases$mu[big] / (1 + cases$phi[big]), tolerance = 0.01)
  # the tape (TMB's lgamma) and the double build (the C runtime's) agree to lgamma's rounding
  sel <- c(1, 3, 5)
  expect_equal(weight_glm(log(cases$mu[sel]), 15L, c = log(cases$phi[sel]), fun = probe_tape),
               v[sel], tolerance = 1e-9)
  # gradient in eta against numDeriv on the R sum
  gg <- probe_grad("mspl_log_weight_glm", cbind(log(c(3, 100)), log(c(0.5, 0.3)), 0),
                   iarg = c(15L, 0L))
  nd <- mapply(function(m, p) numDeriv::grad(function(e) log(nb1_information(exp(e), p)), log(m)),
               c(3, 100), c(0.5, 0.3))
  expect_equal(gg[, 1], nd, tolerance = 1e-5)
})

test_that("pseudo-Huber and the radial penalties match sqrt(1 + x^2) - 1", {
  ph <- function(x) ifelse(abs(x) < 1e150, x^2 / (sqrt(1 + x^2) + 1), abs(x) - 1)
  x <- c(-1e308, -1e300, -1e10, -3, -1, -0.999, -1e-9, 0, 1e-9, 0.5, 1, 1.001, 7, 1e200, Inf)
  ref <- pmin(ph(x), 1e300)
  for (fun in list(probe_double, probe_tape))
    expect_equal(fun("mspl_pseudohuber", matrix(x)), ref, tolerance = 1e-15)
  v <- probe_double("mspl_pseudohuber", matrix(c(0, 1, -1e308)))
  expect_identical(v[1], 0)
  expect_equal(v[2], 1 / (sqrt(2) + 1), tolerance = 1e-16)
  expect_identical(v[3], 1e300)
  xs <- c(-5, -1, -0.3, 0, 0.3, 1, 5)
  expect_equal(as.numeric(probe_grad("mspl_pseudohuber", matrix(xs))), xs / sqrt(1 + xs^2),
               tolerance = 1e-14)
  expect_equal(as.numeric(probe_grad("mspl_pseudohuber", matrix(xs), at = matrix(3, 7))),
               xs / sqrt(1 + xs^2), tolerance = 1e-14)

  L <- rbind(c(0.1, -0.2, 9), c(1, 0, 5), c(1, -1, 0), c(0.6, 0.8, 0), c(3, 4, 0),
             c(-1e200, 1e200, 1), c(0, 0, 0))
  for (q in 0:2) {
    nrm <- apply(L[, seq_len(q), drop = FALSE], 1, function(r) {
      s <- max(abs(r), 0); if (s == 0) 0 else s * sqrt(sum((r / s)^2)) })
    ref <- sum(ph(nrm))
    for (fun in list(probe_double, probe_tape))
      expect_equal(fun("mspl_row_radial_penalty", L, iarg = q), ref, tolerance = 1e-15,
                   label = paste("q =", q))
  }
  expect_identical(probe_double("mspl_row_radial_penalty", L, iarg = 0L), 0)
  # rows whose largest entry is exactly 1 (small form), their gradient included
  Ls <- rbind(c(1, 0.5), c(-1, 1), c(0.2, 0.3))
  g <- probe_grad("mspl_row_radial_penalty", Ls, iarg = 2L)
  expect_equal(g, Ls / sqrt(1 + rowSums(Ls^2)), tolerance = 1e-14)
  expect_equal(probe_double("mspl_row_radial_penalty", Ls, iarg = 2L),
               sum(rowSums(Ls^2) / (sqrt(1 + rowSums(Ls^2)) + 1)), tolerance = 1e-15)
  # a tape recorded with small rows holds for large ones and back
  Lb <- rbind(c(3, -2), c(0.1, 40), c(0.2, 0.3))
  for (p in list(list(at = Ls, x = Lb), list(at = Lb, x = Ls))) {
    expect_equal(probe_tape("mspl_row_radial_penalty", p$x, at = p$at, iarg = 2L),
                 probe_double("mspl_row_radial_penalty", p$x, iarg = 2L), tolerance = 1e-15)
    expect_equal(probe_grad("mspl_row_radial_penalty", p$x, at = p$at, iarg = 2L),
                 p$x / sqrt(1 + rowSums(p$x^2)), tolerance = 1e-14)
  }
})

test_that("the Poisson event penalty averages y per trait, an empty trait giving 0", {
  Lam <- rbind(c(0.5, -1, 3), c(2, 0.1, 0), c(7, 7, 7), c(-0.4, 0.3, 1))
  y <- c(3, 0, 5, 2, 4, 1, -6)
  trait <- c(0L, 0L, 1L, 0L, 1L, 3L, 3L)  # trait 2 has no rows; trait 3 has a negative mean
  ybar <- c(mean(y[trait == 0]), mean(y[trait == 1]), 0, 0)
  q <- 2L
  ref <- sum(sqrt(1 + ybar * rowSums(Lam[, 1:q]^2)) - 1)
  for (fun in list(probe_double, probe_tape))
    expect_equal(fun("mspl_poisson_event_radial_penalty", Lam, iarg = c(q, 4L), ivec = trait,
                     dvec = y), ref, tolerance = 1e-15)
  g <- probe_grad("mspl_poisson_event_radial_penalty", Lam, iarg = c(q, 4L), ivec = trait, dvec = y)
  refg <- cbind(ybar * Lam[, 1:q] / sqrt(1 + ybar * rowSums(Lam[, 1:q]^2)), 0)
  expect_equal(g, refg, tolerance = 1e-14)
})

test_that("the Hirose term is the sum of S_jj / psi_j", {
  S <- c(0.5, 2, 7)
  psi <- c(0.25, 4, 1e-3)
  for (fun in list(probe_double, probe_tape))
    expect_equal(fun("mspl_hirose_atom", cbind(S, psi)), sum(S / psi), tolerance = 1e-15)
  g <- probe_grad("mspl_hirose_atom", cbind(S, psi))
  expect_equal(g, cbind(1 / psi, -S / psi^2), tolerance = 1e-14)
})

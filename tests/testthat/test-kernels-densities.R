# Log densities in mean-dispersion form against R's densities.

LOG50 <- 3.912023005428146

# lgamma(s + y) - lgamma(s) - y log s for whole y, summed exactly as sum log1p(j / s), and its
# derivative in log s, -sum j / (s + j)
ref_lgamma_shift <- function(log_s, y) {
  mapply(function(ls, y) { s <- exp(ls); j <- seq_len(y) - 1; sum(log1p(j / s)) }, log_s, y)
}
ref_lgamma_shift_d <- function(log_s, y) {
  mapply(function(ls, y) { s <- exp(ls); j <- seq_len(y) - 1; -sum(j / (s + j)) }, log_s, y)
}

test_that("lgamma_shift matches the exact sum in both branches, 0 for y = 0", {
  g <- expand.grid(log_s = c(-5, -1, 0, 2, LOG50, LOG50 + 1e-12, 4, 8, 20, 60, 700, 800),
                   y = c(0, 1, 3, 17, 100))
  ref <- ref_lgamma_shift(g$log_s, g$y)
  for (v in list(probe_double("lgamma_shift", g), probe_tape("lgamma_shift", g))) {
    expect_true(all(is.finite(v)))
    expect_equal(v, ref, tolerance = 1e-12)
    expect_true(all(abs(v - ref) <= 1e-13 * pmax(1, abs(ref))))
  }
  for (v in list(probe_double("lgamma_shift", g[g$y == 0, ]), probe_tape("lgamma_shift", g[g$y == 0, ])))
    expect_identical(v, rep(0, sum(g$y == 0)))
  expect_equal(probe_double("lgamma_shift", cbind(800, 5)), 0, tolerance = 1e-300)
  # non-integer y: against R's lgamma where the difference does not cancel
  ls <- c(-3, 0, 3, LOG50)
  y <- c(0.5, 2.5, 7.25, 0.75)
  expect_equal(probe_double("lgamma_shift", cbind(ls, y)),
               lgamma(exp(ls) + y) - lgamma(exp(ls)) - y * ls, tolerance = 1e-12)
})

test_that("lgamma_shift has no visible step at log 50", {
  y <- 0:100
  at <- probe_double("lgamma_shift", cbind(LOG50, y))
  above <- probe_double("lgamma_shift", cbind(LOG50 * (1 + 1e-15), y))
  expect_true(all(abs(at - above) < 1e-12))
  expect_equal(at, lgamma(exp(LOG50) + y) - lgamma(exp(LOG50)) - y * LOG50, tolerance = 1e-14)
})

test_that("dnbinom_mu_size matches dnbinom(size, mu) and the Poisson limit", {
  g <- expand.grid(y = c(0, 1, 4, 30, 250), log_mu = log(c(1e-3, 0.7, 5, 80, 3e4)),
                   log_size = c(-4, 0, 2, LOG50, 6, 15, 30))
  k <- exp(g$log_size); mu <- exp(g$log_mu)
  # the exact identity for whole y (R 4.2's dnbinom errs by about 1e-10 for sizes near e^15)
  ref <- ref_lgamma_shift(g$log_size, g$y) - lgamma(g$y + 1) + g$y * (g$log_mu - log1p(mu / k)) -
    k * log1p(mu / k)
  small <- g$log_size <= 6
  expect_equal(ref[small], dnbinom(g$y, size = k, mu = mu, log = TRUE)[small], tolerance = 1e-13)
  for (v in list(probe_double("dnbinom_mu_size", g), probe_tape("dnbinom_mu_size", g)))
    expect_true(all(abs(v - ref) <= 1e-13 * pmax(1, abs(ref))),
                label = sprintf("max rel error %.3g", max(abs(v - ref) / pmax(1, abs(ref)))))
  p <- expand.grid(y = c(0, 3, 12, 40), log_mu = log(c(0.5, 3, 10, 25)), log_size = 50)
  expect_true(all(abs(probe_double("dnbinom_mu_size", p) -
                        (p$y * p$log_mu - exp(p$log_mu) - lgamma(p$y + 1))) < 1e-10))
  z <- expand.grid(y = 0, log_mu = c(-3, 0, 4, 12), log_size = c(-2, 1, 8, 40))
  k <- exp(z$log_size); mu <- exp(z$log_mu)
  expect_equal(probe_double("dnbinom_mu_size", z), -k * log1p(mu / k), tolerance = 1e-14)
})

test_that("dgamma_mean_shape matches dgamma(shape, rate = shape/mu)", {
  g <- expand.grid(y = c(1e-3, 0.5, 1, 1.04, 2.5, 40), log_mu = c(-1, 0, 0.02, 1),
                   log_shape = c(-3, 0, 1.5, LOG50, 5, 12, 30))
  g <- rbind(g, data.frame(y = 1, log_mu = c(-0.05, 0.05, -0.0499999, 0.0499999), log_shape = 2))
  ref <- dgamma(g$y, shape = exp(g$log_shape), rate = exp(g$log_shape - g$log_mu), log = TRUE)
  for (v in list(probe_double("dgamma_mean_shape", g), probe_tape("dgamma_mean_shape", g)))
    expect_true(all(abs(v - ref) <= 1e-12 * pmax(1, abs(ref))),
                label = sprintf("max rel error %.3g", max(abs(v - ref) / pmax(1, abs(ref)))))
  # z = 0: -log y + k log k - k - lgamma(k) (formed directly only where it does not cancel)
  k <- exp(c(-2, 1, LOG50, 9, 25))
  y <- c(0.3, 2, 7, 50, 1)
  v <- probe_double("dgamma_mean_shape", cbind(y, log(y), log(k)))
  expect_equal(v[1:3], (-log(y) + k * log(k) - k - lgamma(k))[1:3], tolerance = 1e-13)
  expect_equal(v, dgamma(y, shape = k, rate = k / y, log = TRUE), tolerance = 1e-13)
  # huge shape stays finite
  expect_true(all(is.finite(probe_double("dgamma_mean_shape", cbind(c(1, 2), 0, c(600, 800))))))
})

test_that("dbinom_cloglog matches dbinom with p = 1 - exp(-e^eta)", {
  g <- expand.grid(k = c(0, 1, 3, 10), n = c(10, 25), eta = c(-30, -20, -5, -1, 0, 1, 2.5))
  p <- -expm1(-exp(g$eta))
  ref <- dbinom(g$k, g$n, p, log = TRUE)
  for (v in list(probe_double("dbinom_cloglog", g), probe_tape("dbinom_cloglog", g)))
    expect_equal(v, ref, tolerance = 1e-12)
  eta <- c(-3, 0, 5, 700, 800)
  expect_equal(probe_double("dbinom_cloglog", cbind(0, 7, eta)), -7 * exp(pmin(eta, 700)),
               tolerance = 1e-15)
  expect_identical(probe_double("dbinom_cloglog", cbind(c(4, 9), c(4, 9), 700)), c(0, 0))
})

test_that("gradients of the densities match closed forms and numDeriv on R's densities", {
  g <- expand.grid(log_s = c(-2, 1, LOG50, 5, 12), y = c(1, 6, 40))
  d <- probe_grad("lgamma_shift", g)
  expect_equal(d[, 1], ref_lgamma_shift_d(g$log_s, g$y), tolerance = 1e-9)
  s <- exp(g$log_s)
  expect_equal(d[, 2], digamma(s + g$y) - g$log_s, tolerance = 1e-9)

  nb <- expand.grid(y = c(0, 3, 20), log_mu = c(-1, 1.5, 4), log_size = c(-1, 1, LOG50, 5))
  d <- probe_grad("dnbinom_mu_size", nb)
  f <- function(v, y) dnbinom(y, size = exp(v[2]), mu = exp(v[1]), log = TRUE)
  ref <- t(sapply(seq_len(nrow(nb)), function(i)
    numDeriv::grad(f, c(nb$log_mu[i], nb$log_size[i]), y = nb$y[i])))
  expect_equal(d[, 2:3], ref, tolerance = 1e-7)

  gm <- expand.grid(y = c(0.4, 1.02, 3), log_mu = c(0, 0.5), log_shape = c(-1, 2, LOG50, 6))
  d <- probe_grad("dgamma_mean_shape", gm)
  f <- function(v) dgamma(v[1], shape = exp(v[3]), rate = exp(v[3] - v[2]), log = TRUE)
  ref <- t(apply(as.matrix(gm), 1, function(v) numDeriv::grad(f, v)))
  expect_equal(d, ref, tolerance = 1e-7)

  eta <- c(-25, -20, -3, 0, 2)
  d <- probe_grad("dbinom_cloglog", cbind(3, 8, eta))
  f <- function(e) dbinom(3, 8, -expm1(-exp(e)), log = TRUE)
  expect_equal(d[, 3], sapply(eta, function(e) numDeriv::grad(f, e)), tolerance = 1e-7)
})

test_that("density tapes recorded on one side of each switch are right on the other", {
  cases <- list(
    list(fn = "lgamma_shift", at = c(1, 5), x = rbind(c(LOG50, 5), c(8, 5), c(800, 5))),
    list(fn = "lgamma_shift", at = c(10, 5), x = rbind(c(LOG50, 5), c(-1, 5), c(-800, 5))),
    list(fn = "dnbinom_mu_size", at = c(3, 1, 0), x = rbind(c(3, 1, 8), c(3, 1, 50), c(3, 800, 0))),
    list(fn = "dnbinom_mu_size", at = c(3, 1, 9), x = rbind(c(3, 1, -2), c(3, 1, LOG50))),
    list(fn = "dgamma_mean_shape", at = c(1, 0.01, 1), x = rbind(c(1, -0.05, 1), c(3, 0, 8), c(1, 0, 800))),
    list(fn = "dgamma_mean_shape", at = c(3, 0, 8), x = rbind(c(1, 0.01, 1), c(1, 0.05, LOG50))),
    list(fn = "dbinom_cloglog", at = c(2, 5, -30), x = rbind(c(2, 5, -20), c(2, 5, 1), c(5, 5, 800))),
    list(fn = "dbinom_cloglog", at = c(2, 5, 1), x = rbind(c(2, 5, -30), c(2, 5, -20.5)))
  )
  for (cs in cases) {
    at <- matrix(cs$at, nrow(cs$x), length(cs$at), byrow = TRUE)
    lab <- paste(cs$fn, "recorded at", paste(cs$at, collapse = ","))
    # TMB's lgamma on the tape and the C runtime's in the double build agree to ~1e-14
    expect_equal(probe_tape(cs$fn, cs$x, at = at), probe_double(cs$fn, cs$x), tolerance = 1e-13,
                 label = lab)
    expect_equal(probe_grad(cs$fn, cs$x, at = at), probe_grad(cs$fn, cs$x), tolerance = 1e-13,
                 label = lab)
  }
})

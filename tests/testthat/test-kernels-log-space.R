# Log-space primitives: values in both builds against R, derivatives, branch choice, tapes.

both_builds <- function(fn, args, ...) {
  list(double = probe_double(fn, args, ...), tape = probe_tape(fn, args, ...))
}

expect_both <- function(fn, args, ref, tol, ...) {
  v <- both_builds(fn, args, ...)
  for (b in names(v)) {
    err <- abs(v[[b]] - ref)
    expect_true(all(is.finite(v[[b]])), label = paste(fn, b, "finite"))
    expect_true(all(err <= tol), label = sprintf("%s (%s build): max error %.3g at row %d",
                                                 fn, b, max(err), which.max(err)))
  }
}

test_that("log1mexp matches log(1 - e^x), with the cap for x >= -1.2e-16", {
  x <- c(-1e-300, -1e-17, -1.2e-16, -1e-12, -1e-7, -9.99999e-7, -1e-6, -1.0000001e-6, -1e-3,
         -0.5, -log(2), -1, -5, -30, -745, -1e4)
  ref <- ref_log1mexp(x)
  ref[x >= -1.2e-16] <- ref_log1mexp(-1.2e-16)
  # the direct form log(1 - e^x) cancels near the switch: about 1.1e-16/|x| absolute
  tol <- 4e-15 * pmax(1, abs(ref)) + ifelse(x <= -1e-6, 1.2e-16 / -expm1(x), 0)
  expect_both("log1mexp", matrix(x), ref, tol)
  capped <- c(0, 1e-300, 5, 1e300)
  for (v in both_builds("log1mexp", matrix(capped)))
    expect_equal(v, rep(-36.659039931110776, 4), tolerance = 1e-15)
  expect_equal(probe_double("log1mexp", matrix(-1e4)), 0)
})

test_that("log1mexp switches from the series to the direct form at x = -1e-6", {
  # The series is exact to rounding for x > -1e-6; the direct form loses about 1e-10 relative
  # there, so the two are told apart by their error against R.
  x <- c(-1e-7, -1e-6)
  v <- probe_double("log1mexp", matrix(x))
  direct <- log(1 - exp(x))
  series <- log(-x - x^2 / 2 - x^3 / 6)
  expect_identical(v[2], direct[2])
  expect_identical(v[1], series[1])
  expect_equal(v[1], ref_log1mexp(x[1]), tolerance = 1e-15)
})

test_that("log1p series and log1p functions match log1p", {
  x <- c(0, 1e-300, 1e-12, 1e-4, 0.01, 0.04999999, 0.05, 0.050000001, 0.1, 1, 10, 1e10, 1e300)
  small <- x[x < 0.05]
  ser <- ifelse(small == 0, 1, log1p(small) / small)
  expect_both("log1p_series", matrix(small), ser, 2e-16)
  expect_both("log1p_pos", matrix(x), log1p(x), 3e-16 * pmax(1, log1p(x)))
  rat <- ifelse(x == 0, 1, log1p(x) / x)
  expect_both("log1p_ratio", matrix(x), rat, 3e-16 * rat)
  for (fn in c("log1p_series", "log1p_ratio"))
    for (v in both_builds(fn, matrix(0))) expect_identical(v, 1)
})

test_that("log1p functions use the direct formula from x = 0.05 on", {
  # At 0.05 the direct forms are log(1 + x) x / (u - 1) and log(u)/(u - 1), u = 1 + x.
  u <- 1 + 0.05
  expect_identical(probe_double("log1p_pos", matrix(0.05)), log(u) * 0.05 / (u - 1))
  expect_identical(probe_double("log1p_ratio", matrix(0.05)), log(u) / (u - 1))
})

test_that("one_minus_exp_neg matches -expm1(-x), with the direct form from 1e-4 on", {
  x <- c(0, 1e-300, 1e-10, 9.9999e-5, 1e-4, 1.00001e-4, 0.1, 1, 40, 800)
  ref <- -expm1(-x)
  # the cubic series errs by x^4/24 below 1e-4, the direct form by about 1.1e-16 from 1e-4 on
  expect_both("one_minus_exp_neg", matrix(x), ref,
              2e-15 * ref + ifelse(x >= 1e-4, 1.2e-16, 1.05 * x^4 / 24))
  expect_identical(probe_double("one_minus_exp_neg", matrix(0)), 0)
  expect_identical(probe_double("one_minus_exp_neg", matrix(1e-4)), 1 - exp(-1e-4))
})

test_that("log(1 - exp(-e^x)) in both forms matches R over the tails and the switches", {
  x <- c(-800, -100, -30, -20.0000001, -20, -19.9999999, -15, -9, -1, 0, 1, 3, 10, 699.9, 700,
         800, 1e6)
  ref <- ref_log1mexp_neg_exp(x)
  expect_both("log1mexp_neg_exp", matrix(x), ref, 1e-15 * pmax(1, abs(ref)))
  # log_cloglog_p's direct form log(1 - exp(-u)) cancels for small u: about 1.2e-16/u absolute.
  u <- exp(x)
  tol <- 1e-15 * pmax(1, abs(ref)) + ifelse(x > -20, 2.3e-16 / (-expm1(-u)), 0)
  expect_both("log_cloglog_p", matrix(x), ref, tol)
  for (fn in c("log1mexp_neg_exp", "log_cloglog_p"))
    for (v in both_builds(fn, matrix(-20))) expect_equal(v, -20.00000000103058, tolerance = 1e-15)
  for (v in both_builds("log_cloglog_p", matrix(c(700, 1e300)))) expect_identical(v, c(0, 0))
  expect_identical(probe_double("log1mexp_neg_exp", matrix(800)), 0)
})

test_that("the two cloglog forms take the expansion on the sides the switches state", {
  # At -20 log_cloglog_p uses its expansion, log1mexp_neg_exp its direct form; just above -20
  # the direct form of log_cloglog_p shows its cancellation error (about 1e-8), the expansion
  # does not.
  x <- -20 + c(0, 1e-7)
  u <- exp(x)
  cl <- probe_double("log_cloglog_p", matrix(x))
  expect_identical(cl[1], x[1] + log(((1 - u[1] / 2) + u[1]^2 / 6) - u[1]^3 / 24))
  expect_identical(cl[2], log(1 - exp(-exp(x[2]))))
  ne <- probe_double("log1mexp_neg_exp", matrix(c(-20, -20 - 1e-7)))
  expect_equal(ne[1], ref_log1mexp_neg_exp(-20), tolerance = 1e-15)
  u2 <- exp(-20 - 1e-7)
  expect_identical(ne[2], (-20 - 1e-7 - u2 / 2) + u2^2 / 24)
})

test_that("log_inv_logit and log_inv_logit_diff match plogis", {
  x <- c(-800, -40, -5, 0, 5, 40, 800)
  ref <- plogis(x, log.p = TRUE)
  expect_both("log_inv_logit", matrix(x), ref, 1e-15 * pmax(1, abs(ref)))
  ab <- rbind(c(1, 0), c(0.5, -0.5), c(3, -2), c(-4, -6), c(1e-3, 0), c(20, 19), c(-30, -31),
              c(40, 35), c(700, -700))
  a <- ab[, 1]; b <- ab[, 2]
  ref <- ifelse(a + b > 0,
                log(plogis(b, lower.tail = FALSE) - plogis(a, lower.tail = FALSE)),
                log(plogis(a) - plogis(b)))
  ref[a == 700] <- 0
  expect_both("log_inv_logit_diff", ab, ref, 2e-13 * pmax(1, abs(ref)))
  # a <= b: the cap of log1mexp keeps the result finite.
  for (v in both_builds("log_inv_logit_diff", rbind(c(0, 0), c(0, 1))))
    expect_equal(v, c(0, 0) - 36.659039931110776 - log1p(exp(c(0, 0))) - log1p(exp(c(0, 1))),
                 tolerance = 1e-14)
})

test_that("gradients of the log-space primitives match closed forms", {
  cases <- list(
    list(fn = "log1mexp", x = c(-1e-8, -1e-6, -1e-3, -1, -30), d = function(x) -1 / expm1(-x)),
    list(fn = "log1p_pos", x = c(0, 0.01, 0.05, 0.3, 100), d = function(x) 1 / (1 + x)),
    list(fn = "log1p_ratio", x = c(0.01, 0.05, 0.3, 100),
         d = function(x) 1 / (x * (1 + x)) - log1p(x) / x^2),
    list(fn = "log1p_series", x = c(0, 0.01, 0.049),
         d = function(x) ifelse(x == 0, -0.5, 1 / (x * (1 + x)) - log1p(x) / x^2)),
    list(fn = "one_minus_exp_neg", x = c(0, 1e-5, 1e-4, 0.5, 20), d = function(x) exp(-x)),
    list(fn = "log1mexp_neg_exp", x = c(-30, -20, -19, 0, 3, 700),
         d = function(x) exp(x - exp(x) - ref_log1mexp_neg_exp(x))),
    list(fn = "log_cloglog_p", x = c(-30, -20, -19, 0, 3),
         d = function(x) exp(x - exp(x) - ref_log1mexp_neg_exp(x))),
    list(fn = "log_inv_logit", x = c(-40, -1, 0, 2, 40), d = function(x) plogis(-x))
  )
  for (cs in cases) {
    g <- probe_grad(cs$fn, matrix(cs$x))
    ref <- cs$d(cs$x)
    expect_equal(as.numeric(g), ref, tolerance = 1e-7, label = cs$fn)
  }
  # log(plogis(a) - plogis(b)): partials by numDeriv on R's plogis
  ab <- rbind(c(1, 0), c(-4, -6), c(3, -2))
  g <- probe_grad("log_inv_logit_diff", ab)
  f <- function(v) log(plogis(v[1]) - plogis(v[2]))
  ref <- t(apply(ab, 1, function(v) numDeriv::grad(f, v)))
  expect_equal(g, ref, tolerance = 1e-7)
})

test_that("tapes recorded on one side of each switch are right on the other side", {
  cases <- list(
    list(fn = "log1mexp", at = -30, x = c(-1e-7, -1e-6, -1e-3, 0)),
    list(fn = "log1mexp", at = -1e-8, x = c(-30, -1)),
    list(fn = "log1p_pos", at = 0.01, x = c(0.05, 2, 1e6)),
    list(fn = "log1p_pos", at = 3, x = c(0, 0.001)),
    list(fn = "log1p_ratio", at = 0, x = c(0.05, 2, 1e6)),
    list(fn = "log1p_ratio", at = 3, x = c(0, 0.001)),
    list(fn = "one_minus_exp_neg", at = 0, x = c(1e-4, 2)),
    list(fn = "one_minus_exp_neg", at = 2, x = c(0, 1e-6)),
    list(fn = "log1mexp_neg_exp", at = -30, x = c(-20, 0, 5, 800)),
    list(fn = "log1mexp_neg_exp", at = 0, x = c(-30, -20.5)),
    list(fn = "log_cloglog_p", at = -30, x = c(-20, -19, 0, 700, 800)),
    list(fn = "log_cloglog_p", at = 800, x = c(-30, -20, 0)),
    list(fn = "log_inv_logit_diff", at = c(1, 0), x = rbind(c(40, 35), c(-4, -6)))
  )
  for (cs in cases) {
    x <- as.matrix(cs$x)
    at <- matrix(cs$at, nrow(x), length(cs$at), byrow = TRUE)
    lab <- paste(cs$fn, "recorded at", paste(cs$at, collapse = ","))
    expect_equal(probe_tape(cs$fn, x, at = at), probe_double(cs$fn, x), tolerance = 1e-15,
                 label = lab)
    expect_equal(probe_grad(cs$fn, x, at = at), probe_grad(cs$fn, x), tolerance = 1e-14,
                 label = lab)
  }
})

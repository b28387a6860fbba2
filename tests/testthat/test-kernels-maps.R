# Bounded parameter maps: the Tweedie power, the capped correlation and log(1 - rho^2).

L_tw <- 1 + 1 / (1 + exp(12))
U_tw <- 1 + 1 / (1 + exp(-12))

test_that("the Tweedie power map stays in (L, U) and matches its algebraic form", {
  x <- c(-1e308, -1e10, -50, -2, -1, -0.3, 0, 0.3, 1, 2, 50, 1e10, 1e308)
  frac <- ifelse(abs(x) > 1e150, sign(x), x / sqrt(1 + x^2))
  ref <- L_tw + (U_tw - L_tw) * (1 + frac) / 2
  for (b in list(probe_double("tweedie_p_frac", matrix(x)), probe_tape("tweedie_p_frac", matrix(x))))
    expect_equal(b, frac, tolerance = 1e-15)
  for (p in list(probe_double("tweedie_p", matrix(x)), probe_tape("tweedie_p", matrix(x)))) {
    expect_equal(p, ref, tolerance = 1e-15)
    expect_true(all(p > 1 & p < 2))
    expect_false(is.unsorted(p))
  }
  p <- probe_double("tweedie_p", matrix(c(0, 1e308, -1e308)))
  expect_identical(p[1], 1.5)
  expect_equal(p[2:3], c(1.9999938558253978, 1.0000061441746022), tolerance = 1e-16)
  expect_equal(L_tw, 1.0000061441746022, tolerance = 1e-16)
})

test_that("the capped correlation and log(1 - rho^2) match R, finite at the extremes", {
  x <- c(-Inf, -1000, -350, -20, -3, -0.5, 0, 1e-8, 0.5, 3, 20, 350, 1000, Inf)
  rho <- 0.999999 * tanh(x)
  for (v in list(probe_double("capped_tanh", matrix(x)), probe_tape("capped_tanh", matrix(x))))
    expect_equal(v, rho, tolerance = 1e-15)
  expect_identical(probe_double("capped_tanh", matrix(c(-Inf, Inf))), c(-0.999999, 0.999999))

  xf <- x[is.finite(x)]
  # sech^2 x + (1 - 0.999999^2) tanh^2 x, the first term from exp(-2|x|) so it does not cancel
  ref <- log(4 * exp(-2 * abs(xf)) / (1 + exp(-2 * abs(xf)))^2 + 1.999999e-6 * tanh(xf)^2)
  for (v in list(probe_double("log1m_capped_tanh2", matrix(xf)),
                 probe_tape("log1m_capped_tanh2", matrix(xf)))) {
    expect_equal(v, ref, tolerance = 1e-14)
    expect_true(all(v >= log(1.999999e-6) - 1e-15))
  }
  moderate <- c(-3, -0.5, 0.5, 3)
  expect_equal(probe_double("log1m_capped_tanh2", matrix(moderate)),
               log1p(-(0.999999 * tanh(moderate))^2), tolerance = 1e-13)
  v <- probe_double("log1m_capped_tanh2", matrix(c(0, -1000, 1000)))
  expect_identical(v[1], 0)
  expect_equal(v[2:3], rep(-13.122363877404453, 2), tolerance = 1e-15)
})

test_that("gradients of the bounded maps match closed forms", {
  x <- c(-1e3, -5, -1, -0.999, 0, 0.5, 1, 1.001, 5, 1e3)
  g <- as.numeric(probe_grad("tweedie_p_frac", matrix(x)))
  expect_equal(g, (1 + x^2)^-1.5, tolerance = 1e-12)
  g <- as.numeric(probe_grad("tweedie_p", matrix(x)))
  expect_equal(g, (U_tw - L_tw) / 2 * (1 + x^2)^-1.5, tolerance = 1e-12)
  xt <- c(-20, -2, 0, 0.3, 2, 20)
  expect_equal(as.numeric(probe_grad("capped_tanh", matrix(xt))), 0.999999 / cosh(xt)^2,
               tolerance = 1e-12)
  f <- function(x) log1p(-(0.999999 * tanh(x))^2)
  g <- as.numeric(probe_grad("log1m_capped_tanh2", matrix(xt)))
  expect_equal(g, sapply(xt, function(v) numDeriv::grad(f, v)), tolerance = 1e-7)
  # beyond the clamp of 350 the value is flat
  expect_equal(as.numeric(probe_grad("log1m_capped_tanh2", matrix(c(-400, 400)))), c(0, 0))
})

test_that("tapes of the bounded maps recorded at one input are right at another", {
  cases <- list(
    list(fn = "tweedie_p_frac", at = 0.2, x = c(-1e308, -3, 1, 5, 1e308)),
    list(fn = "tweedie_p_frac", at = 30, x = c(-0.5, 0, 0.9)),
    list(fn = "tweedie_p", at = -30, x = c(0, 0.5, 1e308)),
    list(fn = "log1m_capped_tanh2", at = 0, x = c(-1000, -400, 3, 400)),
    list(fn = "log1m_capped_tanh2", at = -1000, x = c(0, 2))
  )
  for (cs in cases) {
    x <- matrix(cs$x)
    at <- matrix(cs$at, nrow(x))
    lab <- paste(cs$fn, "recorded at", cs$at)
    expect_equal(probe_tape(cs$fn, x, at = at), probe_double(cs$fn, x), tolerance = 1e-15, label = lab)
    expect_equal(probe_grad(cs$fn, x, at = at), probe_grad(cs$fn, x), tolerance = 1e-14, label = lab)
  }
})

# log Phi as a formula and as the package's atomic operator, and log(Phi(a) - Phi(b)).

lphi <- function(x) pnorm(x, log.p = TRUE)
mills <- function(x) exp(dnorm(x, log = TRUE) - pnorm(x, log.p = TRUE)) # phi/Phi

test_that("log_pnorm and log_pnorm_atomic match pnorm(log.p = TRUE) in both builds", {
  x <- c(-1e3, -100, -40, -30, -20.0000001, -20, -19.9999999, -10, -1, 0, 1, 5, 8.3, 10, 40)
  ref <- lphi(x)
  # the tail series below -20 is truncated after the x^-8 term: relative error about 945/x^10
  tol_formula <- 1e-14 * pmax(1, abs(ref)) + ifelse(x < -20, 1.1 * 945 / x^10, 0)
  for (fn in c("log_pnorm", "log_pnorm_atomic")) {
    tol <- if (fn == "log_pnorm") tol_formula else 1e-15 * pmax(1, abs(ref)) + 1e-300
    for (v in list(probe_double(fn, matrix(x)), probe_tape(fn, matrix(x)))) {
      expect_true(all(is.finite(v)), label = fn)
      err <- abs(v - ref)
      expect_true(all(err <= tol), label = sprintf("%s: max error %.3g at x = %g", fn,
                                                   max(err), x[which.max(err)]))
    }
  }
  v <- probe_double("log_pnorm", matrix(c(-20, -40)))
  expect_equal(v, c(-203.91715537109724, -804.6084420137537), tolerance = 1e-15)
  expect_identical(probe_double("log_pnorm_atomic", matrix(0)), -0.6931471805599453)
})

test_that("log_pnorm uses Phi at -20 and the tail series strictly below", {
  # the series differs from the exact value by about 9e-11 at -20; Phi is exact there
  v <- probe_double("log_pnorm", matrix(c(-20, -20.0000001)))
  expect_lt(abs(v[1] - lphi(-20)), 1e-13)
  expect_gt(abs(v[2] - lphi(-20.0000001)), 5e-11)
  expect_lt(abs(v[2] - lphi(-20.0000001)), 2e-10)
})

test_that("gradients of log Phi match phi/Phi, far into the lower tail", {
  x <- c(-1e3, -40, -30, -20.5, -20, -19.5, -5, 0, 3, 8)
  for (fn in c("log_pnorm", "log_pnorm_atomic")) {
    g <- as.numeric(probe_grad(fn, matrix(x)))
    expect_true(all(is.finite(g)))
    expect_equal(g, mills(x), tolerance = if (fn == "log_pnorm") 1e-9 else 1e-13, label = fn)
  }
  expect_equal(as.numeric(probe_grad("log_pnorm_atomic", matrix(0))), 0.7978845608028654,
               tolerance = 1e-15)
})

test_that("the Hessian of log Phi through the atomic is -r (x + r), finite at x = -30", {
  x <- c(-30, -20, -5, -1, 0, 1, 4)
  obj <- probe_obj("log_pnorm_atomic", matrix(x))
  H <- obj$he(x)
  r <- mills(x)
  expect_true(all(is.finite(H)))
  expect_equal(diag(H), -r * (x + r), tolerance = 1e-10)
  expect_equal(H[upper.tri(H)], rep(0, sum(upper.tri(H))))
  # against numDeriv on the gradient, away from the far tail where finite differences of r fail
  mid <- 3:7
  nd <- sapply(mid, function(i) numDeriv::grad(function(v) mills(v), x[i]))
  expect_equal(diag(H)[mid], nd, tolerance = 1e-7)
  # the third derivative exists too: the reverse of the reverse is recorded
  h3 <- numDeriv::grad(function(v) probe_obj("log_pnorm_atomic", matrix(v))$he(v)[1], 0.5)
  ref3 <- numDeriv::grad(function(v) -mills(v) * (v + mills(v)), 0.5)
  expect_equal(h3, ref3, tolerance = 1e-6)
})

test_that("log_pnorm_diff matches log(Phi(a) - Phi(b)) in both tails", {
  ab <- rbind(c(1, 0), c(0.5, -0.5), c(1, -1), c(-9, -10), c(10, 9), c(3, 2.9), c(-2.9, -3),
              c(-30, -31), c(31, 30), c(40, -40), c(25, -1))
  a <- ab[, 1]; b <- ab[, 2]
  ref <- ifelse(a + b > 0,
                log(pnorm(b, lower.tail = FALSE) - pnorm(a, lower.tail = FALSE)),
                log(pnorm(a) - pnorm(b)))
  far <- abs(a) >= 30 & a + b != 0
  ref[far] <- ifelse(a[far] + b[far] > 0,
                     lphi(-b[far]) + ref_log1mexp(lphi(-a[far]) - lphi(-b[far])),
                     lphi(a[far]) + ref_log1mexp(lphi(b[far]) - lphi(a[far])))
  for (v in list(probe_double("log_pnorm_diff", ab), probe_tape("log_pnorm_diff", ab)))
    expect_equal(v, ref, tolerance = 1e-11)
  v <- probe_double("log_pnorm_diff", rbind(c(10, 9), c(-9, -10)))
  expect_equal(v, rep(-43.62821663228082, 2), tolerance = 1e-13)
  # a <= b stays finite through the cap of log1mexp
  v <- probe_double("log_pnorm_diff", rbind(c(0, 0), c(-1, 2)))
  expect_true(all(is.finite(v)))
  expect_equal(v[1], log(0.5) - 36.659039931110776, tolerance = 1e-15)
})

test_that("gradients of log_pnorm_diff match numDeriv on R's pnorm", {
  ab <- rbind(c(1, 0), c(-9, -10), c(10, 9), c(0.5, -0.5), c(2, -3))
  g <- probe_grad("log_pnorm_diff", ab)
  f <- function(v) if (sum(v) > 0) log(pnorm(v[2], lower.tail = FALSE) - pnorm(v[1], lower.tail = FALSE)) else log(pnorm(v[1]) - pnorm(v[2]))
  ref <- t(apply(ab, 1, function(v) numDeriv::grad(f, v)))
  expect_equal(g, ref, tolerance = 1e-7)
})

test_that("log Phi tapes recorded on one side of -20 and of a + b = 0 hold on the other", {
  x <- matrix(c(-40, -20.5, -20, 0, 3))
  for (at in c(-30, 0)) {
    atm <- matrix(at, nrow(x))
    expect_equal(probe_tape("log_pnorm", x, at = atm), probe_double("log_pnorm", x), tolerance = 1e-15)
    expect_equal(probe_grad("log_pnorm", x, at = atm), probe_grad("log_pnorm", x), tolerance = 1e-14)
  }
  expect_equal(probe_tape("log_pnorm_atomic", x, at = matrix(-30, 5)), lphi(x[, 1]), tolerance = 1e-15)
  expect_equal(as.numeric(probe_grad("log_pnorm_atomic", x, at = matrix(-30, 5))), mills(x[, 1]),
               tolerance = 1e-13)
  ab <- rbind(c(10, 9), c(-9, -10), c(1, -1))
  for (at in list(c(-9, -10), c(10, 9))) {
    atm <- matrix(at, 3, 2, byrow = TRUE)
    expect_equal(probe_tape("log_pnorm_diff", ab, at = atm), probe_double("log_pnorm_diff", ab),
                 tolerance = 1e-15)
    expect_equal(probe_grad("log_pnorm_diff", ab, at = atm), probe_grad("log_pnorm_diff", ab),
                 tolerance = 1e-13)
  }
})

test_that("the atomic records one operator per use and nothing for a constant input", {
  x <- c(-1, 0, 1, 2)
  obj <- probe_obj("log_pnorm_atomic", matrix(x))
  ops <- probe_op_names(obj)
  expect_equal(sum(ops == "trv_logpnorm1"), 4)
  # the formula version records dozens of operations per use
  expect_gt(length(probe_op_names(probe_obj("log_pnorm", matrix(x)))), 5 * length(ops))
  const <- probe_obj("log_pnorm_atomic_const", matrix(x), dvec = -3)
  expect_false(any(probe_op_names(const) == "trv_logpnorm1"))
  expect_equal(as.numeric(const$fn(x)), sum(x + lphi(-3)), tolerance = 1e-15)
  expect_equal(as.numeric(const$gr(x)), rep(1, 4))
})

test_that("the atomic operator fuses into one Rep operator that evaluates every copy", {
  x <- c(-30, -1, 0, 2.5)
  f <- probe_obj("fuse", matrix(0), dvec = x)$report()$fuse
  expect_equal(f[1:5], c(2, 1, 3, 1, 1)) # self_fuse n = 2, "Rep", other_fuse n = 3, itself, null
  expect_equal(f[-(1:5)], lphi(x), tolerance = 1e-15)
  # TMB's replay with fusion on keeps the tape correct (in TMB 1.9.25 its replay of atomic
  # operators pushes them unfused, so the fused form itself is checked above)
  obj <- probe_obj("log_pnorm_atomic", matrix(x))
  TMB:::TransformADFunObject(obj$env$ADFun, "fuse_and_replay")
  expect_equal(as.numeric(obj$fn(x)), sum(lphi(x)), tolerance = 1e-15)
  expect_equal(as.numeric(obj$gr(x)), mills(x), tolerance = 1e-13)
})

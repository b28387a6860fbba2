# The half log-determinant f(v) = 1/2 log det(X' diag(exp(v)) X) on TMB's tape: values, gradient
# and Hessian of a recorded objective against R's own linear algebra and numDeriv, status codes,
# and the refusal of a third derivative order.

REFUSAL <- "DERIVATIVE_ORDER_UNSUPPORTED: v8 supports the fixed-only TMB path through order 2"

ref_half_logdet <- function(X, v) 0.5 * as.numeric(determinant(crossprod(X * sqrt(exp(v))))$modulus)
ref_grad <- function(X, v) 0.5 * hat(X * sqrt(exp(v)), intercept = FALSE)

# Cauchy-Binet: det(X'WX) = sum over p-row subsets S of prod(w_S) det(X_S)^2, a sum of
# nonnegative terms that stays accurate whatever the spread of the weights (small n only).
cb_terms <- function(X, v) {
  S <- combn(nrow(X), ncol(X))
  lt <- apply(S, 2, function(s) sum(v[s]) + log(det(X[s, , drop = FALSE])^2))
  list(S = S, lt = lt, lse = max(lt) + log(sum(exp(lt - max(lt)))))
}
cb_half_logdet <- function(X, v) 0.5 * cb_terms(X, v)$lse
cb_grad <- function(X, v) {
  t <- cb_terms(X, v)
  share <- exp(t$lt - t$lse)
  0.5 * vapply(seq_len(nrow(X)), function(i) sum(share[colSums(t$S == i) > 0]), 0)
}

set.seed(20240611)
designs <- list(
  list(name = "one column, n = 3", X = matrix(c(1, -2, 0.5)),
       at = c(0.3, -1, 2), v = c(-0.5, 0.4, 1.1)),
  list(name = "intercept and slope, n = 5", X = cbind(1, c(-2, -0.5, 0, 1, 3)),
       at = rep(0, 5), v = c(0.2, -1.3, 0.8, 0, -0.4)),
  list(name = "square, n = p = 4", X = matrix(rnorm(16), 4),
       at = rnorm(4), v = rnorm(4)),
  list(name = "integer design with a zero row, n = 12, p = 3",
       X = rbind(matrix(sample(-3:3, 33, replace = TRUE), 11), 0),
       at = rep(0, 12), v = rnorm(12)),
  list(name = "gaussian design, n = 40, p = 5", X = matrix(rnorm(200), 40),
       at = rnorm(40), v = rnorm(40, sd = 2)),
  # weights from about 1e-8 to 1e8: checked against the Cauchy-Binet sums
  list(name = "weights over 16 orders of magnitude, n = 10, p = 2",
       X = cbind(1, seq(-1, 1, length.out = 10)),
       at = rep(0, 10), v = seq(-18.4, 18.4, length.out = 10)[c(3, 8, 1, 10, 5, 6, 2, 9, 4, 7)],
       cauchy_binet = TRUE)
)

test_that("a tape recorded at one v gives the value, gradient and Hessian at others", {
  for (d in designs) {
    obj <- logdet_obj(d$X, d$at)
    expect_equal(sum(probe_op_names(obj) == "lb_basis_value"), 1, info = d$name)
    for (v in list(d$at, d$v)) {
      if (isTRUE(d$cauchy_binet)) {
        f0 <- cb_half_logdet(d$X, v)
        g0 <- cb_grad(d$X, v)
        h0 <- numDeriv::jacobian(function(u) cb_grad(d$X, u), v)
      } else {
        f0 <- ref_half_logdet(d$X, v)
        g0 <- ref_grad(d$X, v)
        h0 <- numDeriv::jacobian(function(u) ref_grad(d$X, u), v)
      }
      expect_equal(obj$fn(v), f0, tolerance = 1e-12, info = d$name)
      expect_equal(obj$report(v)$values, f0, tolerance = 1e-12, info = d$name)
      expect_equal(as.numeric(obj$gr(v)), g0, tolerance = 1e-9, info = d$name)
      expect_equal(as.numeric(obj$gr(v)), numDeriv::grad(obj$fn, v), tolerance = 1e-7, info = d$name)
      # the gradient is half the leverages, which sum to p
      expect_equal(sum(obj$gr(v)), ncol(d$X) / 2, tolerance = 1e-12, info = d$name)
      H <- as.matrix(obj$he(v))
      expect_equal(H, h0, tolerance = 1e-6, info = d$name)
      expect_equal(H, t(H), tolerance = 1e-12, info = d$name)
    }
  }
})

test_that("the status output: 0 on success, 10 non-finite, 11 rank deficient, with NaN values", {
  X_ok <- cbind(1, c(0.5, -1, 2, 0.25))
  X_dep <- cbind(c(1, 2, -1, 3), c(2, 4, -2, 6))
  cases <- list(
    list(name = "full rank", X = X_ok, v = c(0.1, -0.2, 0.3, 0), status = 0),
    list(name = "dependent columns", X = X_dep, v = rep(0, 4), status = 11),
    list(name = "fewer rows than columns", X = matrix(c(1, 2, 3, 4, 5, 7), 2), v = c(0, 1),
         status = 11),
    list(name = "zero column", X = cbind(X_ok[, 2], 0), v = rep(0, 4), status = 11),
    list(name = "infinite log weight", X = X_ok, v = c(0, Inf, 0, 0), status = 10)
  )
  for (k in cases) {
    ok <- k$status == 0
    rep <- logdet_obj(k$X, k$v)$report()
    expect_equal(rep$mspl_atom_status, k$status, info = k$name)
    expect_identical(is.nan(rep$values), !ok, info = k$name)
    # the recorded tape carries the status as its second output
    tape <- logdet_obj(k$X, rep(0, length(k$v)), ADreport = TRUE)
    out <- tape$fn(k$v)
    expect_equal(unname(out[names(out) == "mspl_atom_status"]), k$status, info = k$name)
    expect_identical(is.nan(unname(out[names(out) == "values"])), !ok, info = k$name)
    if (!ok) expect_true(all(is.nan(logdet_obj(k$X, k$v)$gr(k$v))), info = k$name)
  }
})

test_that("a third derivative order is refused with an R error, and R carries on", {
  X <- cbind(1, c(-1, 0, 0.5, 2, 1))
  v <- c(0.2, -0.1, 0.4, 0, -0.3)
  # v as random effects around the fixed theta: the Laplace approximation's value needs orders 1
  # and 2 in v, its gradient in theta differentiates the Hessian in v once more. obj$gr catches
  # the error itself and returns NaN; its inner step ff(, order = 1) shows the error.
  obj <- logdet_obj(X, v, theta = 0.1, random = "args")
  expect_true(is.finite(obj$fn(obj$par)))
  expect_error(obj$env$ff(obj$par, order = 1), REFUSAL, fixed = TRUE)
  expect_true(is.nan(obj$gr(obj$par)))
  # a fresh objective still records and evaluates through orders 0 to 2
  obj <- logdet_obj(X, v)
  expect_equal(obj$fn(v), ref_half_logdet(X, v), tolerance = 1e-12)
  expect_equal(as.numeric(obj$gr(v)), ref_grad(X, v), tolerance = 1e-9)
  expect_equal(as.matrix(obj$he(v)), numDeriv::jacobian(function(u) ref_grad(X, u), v),
               tolerance = 1e-6)
})

test_that("a reverse sweep with zero adjoints passes through the Hessian-vector operators", {
  # Not reachable from TMB's R interface (its sweeps seed every operator they reach), so the probe
  # records f, its gradient and its Hessian on scratch tapes and sweeps the Hessian tape in
  # reverse with output weights w: zero weights must pass, any nonzero weight is a third order.
  cases <- list(
    list(name = "one row", X = matrix(2), v = 0.7),
    list(name = "five rows", X = cbind(1, c(-1, 0, 0.5, 2, 1)), v = c(0.2, -0.1, 0.4, 0, -0.3))
  )
  for (k in cases) {
    n <- length(k$v)
    sweep <- logdet_obj(k$X, k$v, iarg = 1L, dvec = rep(0, n * n))$report()$hessian_tape_sweep
    expect_gt(sweep[1], 0)
    expect_equal(sweep[-1], rep(0, n), info = k$name)
    expect_error(logdet_obj(k$X, k$v, iarg = 1L, dvec = c(1, rep(0, n * n - 1))), REFUSAL,
                 fixed = TRUE, info = k$name)
  }
  expect_equal(logdet_obj(matrix(2), 0.7)$fn(0.3), 0.5 * (0.3 + log(4)), tolerance = 1e-14)
})

test_that("tapes holding the log-determinant operators print as source without aborting R", {
  # the operators have no source form: printing writes nothing for them and carries on
  X <- cbind(1, c(-1, 0, 0.5, 2, 1))
  res <- probe_print_source("half_logdet", matrix(c(0.2, -0.1, 0.4, 0, -0.3), ncol = 1), X = X)
  expect_equal(res$status, 0L)
  expect_true("printed" %in% res$out)
})

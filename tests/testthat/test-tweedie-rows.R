# Tweedie rows through their two operators (the series in (y, phi, p), the mean-dependent rest)
# against TMB's dtweedie recorded operation by operation (what every row recorded before), against
# the compound Poisson-gamma density from R's dpois and dgamma, and against numDeriv. Arguments:
# y, eta, log phi, logit p (p = tweedie_power(logit p)); y is a constant on the tape, as data are.

tw_grid <- function() {
  g <- expand.grid(y = c(0, 0.004, 0.6, 2.5, 13, 90), eta = c(-2.5, 0.3, 1.7, 4),
                   log_phi = c(-1.5, 0.2, 1.6), lp = c(-2.5, -0.7, 0, 0.9, 3))
  as.matrix(g)
}
tw_oracle <- function(x) dtweedie_series(x[1], exp(x[2]), exp(x[3]), tweedie_power(x[4]), jmax = 2000)
# Relative to the larger of 1 and the reference, entry by entry.
tw_rel <- function(a, b) max(abs(a - b) / pmax(1, abs(b)))
# The same y, other parameter values: a tape recorded there is evaluated on the grid.
tw_elsewhere <- function(g) cbind(g[, 1], 1.1, -0.4, 1.3)

test_that("Tweedie rows keep dtweedie's value to the bit, also from a tape recorded elsewhere", {
  g <- tw_grid()
  ref <- probe_double("dtweedie", g)
  expect_true(all(is.finite(ref)))
  expect_identical(probe_double("dtweedie_atomic", g), ref)
  expect_identical(probe_tape("dtweedie_atomic", g), ref)
  expect_identical(probe_tape("dtweedie_atomic", g, at = tw_elsewhere(g)), ref)
  # and the density itself, at y = 0 and y > 0, over p from 1.04 to 1.97
  expect_lt(tw_rel(ref, apply(g, 1, tw_oracle)), 1e-10)
  expect_equal(ref[g[, 1] == 0], -exp((2 - tweedie_power(g[g[, 1] == 0, 4])) * g[g[, 1] == 0, 2]) /
                 (exp(g[g[, 1] == 0, 3]) * (2 - tweedie_power(g[g[, 1] == 0, 4]))), tolerance = 1e-14)
})

test_that("Tweedie gradients and Hessians in (eta, log phi, logit p) match dtweedie's, from any tape", {
  g <- tw_grid()
  ref_g <- probe_grad("dtweedie", g)[, 2:4]
  expect_lt(tw_rel(probe_grad("dtweedie_atomic", g)[, 2:4], ref_g), 1e-10)
  expect_lt(tw_rel(probe_grad("dtweedie_atomic", g, at = tw_elsewhere(g))[, 2:4], ref_g), 1e-10)
  expect_true(all(probe_grad("dtweedie_atomic", g)[, 1] == 0))
  # Hessian of the sum of rows, block by block, on a part of the grid
  h <- g[seq(1, nrow(g), by = 7), ]
  n <- nrow(h)
  ha <- probe_obj("dtweedie_atomic", tw_elsewhere(h))$he(as.numeric(h))
  hf <- probe_obj("dtweedie", h)$he()
  for (r in seq_len(n)) {
    idx <- r + (1:3) * n
    expect_lt(max(abs(ha[idx, idx] - hf[idx, idx])) / max(1, abs(hf[idx, idx])), 1e-9,
              label = paste("row", paste(signif(h[r, ], 3), collapse = ", ")))
  }
})

test_that("Tweedie derivatives match numDeriv of the compound Poisson-gamma density", {
  pts <- rbind(c(0, 0.4, -0.3, 0.2), c(0, 2.2, 1.1, -1.8), c(1.7, 0.4, -0.3, 0.2),
               c(0.05, -1.2, 0.6, 1.5), c(6, 1.6, -1, -0.8), c(30, 2.9, 0.3, 2.4))
  for (r in seq_len(nrow(pts))) {
    x <- pts[r, ]
    f <- function(q) tw_oracle(c(x[1], q))
    obj <- probe_obj("dtweedie_atomic", rbind(x))
    lab <- paste("at", paste(x, collapse = ", "))
    expect_lt(tw_rel(obj$gr(x)[2:4], numDeriv::grad(f, x[2:4], method.args = list(r = 6))), 1e-8, label = lab)
    expect_lt(tw_rel(as.vector(obj$he(x)[2:4, 2:4]), as.vector(numDeriv::hessian(f, x[2:4]))), 1e-6,
              label = lab)
  }
})

test_that("third derivatives, as the Laplace approximation asks for them, match dtweedie's", {
  pts <- list(c(0, 0.3, 0.2, -0.6), c(2.5, 0.6, -0.1, -0.7), c(0.02, -1.5, 1.2, 2.2),
              c(40, 3.1, -1.2, 0.4))
  idx <- as.matrix(expand.grid(2:4, 2:4, 2:4))
  lin <- 1 + (idx[, 1] - 1) * 16 + (idx[, 2] - 1) * 4 + (idx[, 3] - 1)
  for (x in pts) {
    lab <- paste("at", paste(x, collapse = ", "))
    t_f <- probe_obj("third:dtweedie", rbind(x))$report()$third
    t_a <- probe_obj("third:dtweedie_atomic", rbind(x))$report()$third
    expect_lt(tw_rel(t_a[lin], t_f[lin]), 1e-8, label = lab)
    # the eta-eta-eta entry against central differences of the operator's own Hessian
    obj <- probe_obj("dtweedie_atomic", rbind(x))
    hx <- function(e) { xx <- x; xx[2] <- e; obj$he(xx)[2, 2] }
    expect_equal(numDeriv::grad(hx, x[2]), t_a[lin][1], tolerance = 1e-6, label = lab)
  }
})

test_that("a series that would take millions of steps is NaN at once, and R carries on", {
  x <- rbind(c(5, 0.3, -40, 0), c(5, 0.3, 0.2, 0))
  v <- probe_double("dtweedie_atomic", x)
  expect_true(is.nan(v[1]))
  expect_equal(v[2], probe_double("dtweedie", x[2, , drop = FALSE]))
  expect_true(is.nan(probe_obj("dtweedie_atomic", x)$gr(as.numeric(x))[5]))
})

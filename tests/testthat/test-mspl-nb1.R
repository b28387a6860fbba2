# The nbinom1 MSPL weight as an atomic function of (eta, c): values against a plain-R sum over the
# whole support, tapes recorded far from where they are evaluated, derivatives through order 2
# against numDeriv, one operator per row, and the refusal of a third order.

# Fisher information for eta of an nbinom1 row (variance mu (1 + phi)), summed in plain R from the
# mode outwards until the probabilities fall below 1e-300 of the largest (R's own dnbinom and
# digamma).
nb1_full <- function(mu, phi) {
  r <- mu / phi
  L <- log1p(phi)
  term <- function(y) {
    lp <- dnbinom(y, size = r, mu = mu, log = TRUE)
    list(lp = lp, f = exp(lp) * (r * (digamma(r + y) - digamma(r) - L))^2)
  }
  mode <- max(0, floor((r - 1) * phi))
  top <- dnbinom(mode, size = r, mu = mu, log = TRUE)
  chunk <- 1e6
  total <- 0
  a <- mode
  repeat {
    t <- term(a:(a + chunk - 1))
    total <- total + sum(t$f)
    if (t$lp[chunk] < top - 691) break
    a <- a + chunk
  }
  b <- mode - 1
  while (b >= 0) {
    t <- term(max(0, b - chunk + 1):b)
    total <- total + sum(t$f)
    if (t$lp[1] < top - 691) break
    b <- b - chunk
  }
  total
}

nb1_log_weight <- function(eta, c, fun = probe_double, ...)
  fun("mspl_log_weight_glm", cbind(eta, c, 0), iarg = c(15L, 0L), ...)

test_that("log w matches the sum over the whole support, in the double build and on one tape", {
  g <- expand.grid(mu = c(1e-3, 0.5, 1e3, 5e4, 1e7), phi = c(1e-3, 0.3, 1e3, 1e4))
  ref <- log(1e-12 + mapply(nb1_full, g$mu, g$phi))
  eta <- log(g$mu); c <- log(g$phi)
  expect_lt(max(abs(nb1_log_weight(eta, c) - ref)), 1e-7)
  # every row recorded at mu = 1000, phi = 1
  far <- nb1_log_weight(eta, c, fun = probe_tape, at = cbind(log(1000), 0 * eta, 0))
  expect_lt(max(abs(far - ref)), 1e-7)
  # where mean +- 12 sd holds more than 20001 terms, and a skewed row with mass far beyond
  # mean + 12 sd
  wide <- data.frame(mu = c(5e4, 2e6, 0.8), phi = c(1e3, 0.05, 2))
  expect_lt(max(abs(nb1_log_weight(log(wide$mu), log(wide$phi)) -
                    log(1e-12 + mapply(nb1_full, wide$mu, wide$phi)))), 1e-7)
})

test_that("a tape recorded far away gives the value and gradient of a tape recorded here", {
  here <- cbind(log(c(300, 3, 5e4, 1e-2)), log(c(1, 0.2, 1e3, 50)), 0)
  there <- cbind(log(c(1000, 1e5, 2, 40)), log(c(1, 3, 0.01, 1e-3)), 0)
  expect_equal(nb1_log_weight(here[, 1], here[, 2], fun = probe_tape, at = there),
               nb1_log_weight(here[, 1], here[, 2], fun = probe_tape), tolerance = 1e-13)
  g_far <- probe_grad("mspl_log_weight_glm", here, at = there, iarg = c(15L, 0L))
  g_here <- probe_grad("mspl_log_weight_glm", here, iarg = c(15L, 0L))
  expect_equal(g_far, g_here, tolerance = 1e-13)
  # recorded at mu = 1000, phi = 1 and evaluated at mu = 300: the information of mu = 300
  v <- nb1_log_weight(log(300), 0, fun = probe_tape, at = cbind(log(1000), 0, 0))
  expect_equal(v, log(nb1_full(300, 1)), tolerance = 1e-9)
})

test_that("gradient and Hessian of the information in (eta, c) match numDeriv", {
  pts <- rbind(c(log(0.5), log(5)), c(log(40), log(0.3)), c(log(5e4), log(1e3)),
               c(log(2e-3), log(2e3)))
  for (k in seq_len(nrow(pts))) {
    x <- pts[k, ]
    obj <- probe_obj("mspl_nb1_information", matrix(x, 1))
    F <- function(u) obj$report(u)$values
    # steps of 1e-2 |x|: F is smooth on a scale of 1 in (eta, c), and a wide window's sum carries
    # rounding noise of about 1e-12 relative, which smaller steps would amplify
    nd_grad <- function(u) numDeriv::grad(F, u, method.args = list(d = 1e-2))
    nd_hess <- function(u) numDeriv::hessian(F, u, method.args = list(d = 1e-2))
    lab <- paste("mu", signif(exp(x[1]), 3), "phi", signif(exp(x[2]), 3))
    expect_equal(obj$fn(x), F(x), tolerance = 1e-14, label = lab)
    expect_equal(as.numeric(obj$gr(x)), nd_grad(x), tolerance = 1e-7, label = lab)
    expect_equal(as.matrix(obj$he(x)), nd_hess(x), tolerance = 1e-5, label = lab)
    # the tape's derivatives at a point far from where it was recorded
    x2 <- x + c(1.5, -1)
    expect_equal(as.numeric(obj$gr(x2)), nd_grad(x2), tolerance = 1e-7, label = lab)
    expect_equal(as.matrix(obj$he(x2)), nd_hess(x2), tolerance = 1e-5, label = lab)
  }
})

test_that("each row puts one operator on the tape, whatever its window", {
  args <- cbind(log(c(0.1, 1e3, 1e6)), log(c(0.5, 1, 1e3)))
  ops <- probe_op_names(probe_obj("mspl_nb1_information", args))
  expect_equal(sum(ops == "trv_mspl_nb1_info"), 3)
  expect_false(any(ops == "D_lgamma"))
  # the gradient tape holds one gradient operator per row
  obj <- probe_obj("mspl_nb1_information", args)
  invisible(obj$he(obj$par))  # records the gradient tape
  grad_ops <- trimws(TMB:::tape_print(obj$env$ADGrad$ptr, method = "op", DLL = obj$env$DLL, i = 0L,
                                      name = 1L, address = 0L, input_size = 0L, output_size = 0L))
  expect_equal(sum(grad_ops == "trv_mspl_nb1_info_grad"), 3)
})

test_that("a third derivative order of the information is refused, and R carries on", {
  # (eta, c) as random effects around theta: the Laplace approximation's gradient in theta needs
  # a third order in (eta, c)
  obj <- probe_obj("mspl_nb1_information", matrix(c(0.2, -0.3), 1), theta = 0.1, random = "args")
  expect_true(is.finite(obj$fn(obj$par)))
  expect_error(obj$env$ff(obj$par, order = 1),
               "Tarvelle_multi: the nbinom1 MSPL weight has derivatives through order 2 only",
               fixed = TRUE)
  obj <- probe_obj("mspl_nb1_information", matrix(c(0.2, -0.3), 1))
  expect_true(all(is.finite(as.matrix(obj$he(c(0.2, -0.3))))))
})

test_that("tapes holding the information operators print as source without aborting R", {
  res <- probe_print_source("mspl_nb1_information", cbind(log(c(2, 50)), log(c(0.5, 3))))
  expect_equal(res$status, 0L)
  expect_true("printed" %in% res$out)
})

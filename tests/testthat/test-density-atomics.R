# The row densities' atomic operators against the kernels' own formulas recorded operation by
# operation (what every row recorded before the operators existed), against R's densities, and
# in the Laplace approximation, which asks them for third derivatives.

LOG50 <- 3.912023005428146

zi_lpi <- function(z) -log1p(exp(-z))  # log pi from logit pi, as the family forms it

shift_ref <- function(log_s, y) lgamma(exp(log_s) + y) - lgamma(exp(log_s)) - y * log_s

# Per operator: its argument grid, the columns that carry derivatives, and a point on the other
# side of the branches at which a tape is recorded and then evaluated over the grid.
atomic_cases <- function() {
  nb <- expand.grid(y = c(0, 1, 4, 30, 250), log_mu = c(-3, 0.3, 2, 8, 300),
                    log_size = c(-2, 0.5, LOG50, 6, 30))
  nb <- cbind(nb$y, lgamma(nb$y + 1), shift_ref(pmin(nb$log_size, 6), nb$y), nb$log_mu, nb$log_size)
  n1 <- expand.grid(y = c(0, 2, 17, 120), log_mu = c(-2, 0.5, 3, 7), log_phi = c(-3, -0.5, 1, 4))
  n1 <- cbind(n1$y, lgamma(n1$y + 1), n1$log_mu, n1$log_phi)
  p0 <- as.matrix(expand.grid(log_mu = c(-30, -5, 0, 2, 9, 800), log_size = c(-3, 0, LOG50, 8, 40)))
  gd <- as.matrix(expand.grid(y = c(0.02, 0.9, 1, 1.04, 3, 60), log_mu = c(-1, 0, 0.02, 0.05, 1.1)))
  be <- as.matrix(expand.grid(y = c(0.01, 0.3, 0.5, 0.97), eta = c(-4, -0.5, 0, 1.2, 6),
                              log_phi = c(-1, 0.7, 3, 9)))
  bb <- expand.grid(y = c(0, 3, 9), n = 9, eta = c(-3, -0.2, 1.5, 5), log_phi = c(-2, 0.5, LOG50, 7))
  bb <- cbind(bb$y, bb$n, lchoose(bb$n, bb$y), bb$eta, bb$log_phi)
  # binomial, logit: lchoose, y, n, eta; Bernoulli rows, y = 0 and y = n, eta far out on both sides
  bl <- expand.grid(y = c(0, 1, 3, 7), n = c(1, 7), eta = c(-40, -3, -0.2, 0, 1.5, 6, 700))
  bl <- bl[bl$y <= bl$n, ]
  bl <- cbind(lchoose(bl$n, bl$y), bl$y, bl$n, bl$eta)
  # y, eta, log sigma, ln = log df: z = 0, both sides of log1p_ratio's switch at z^2/df = 0.05, df
  # near 1 and very large
  st <- as.matrix(expand.grid(y = c(0.7, -2), eta = c(0.7, 0.62, -0.3, 3, 40), log_sigma = c(-1, 0, 1.5),
                              ln = c(0.01, 1.6, 9, 30)))
  ls <- as.matrix(expand.grid(a = c(-50, -3, -0.7, 0, 0.7, 4, 30), b = c(-40, -2, 0, 0.7, 5, 700)))
  # TMB's dbinom_robust: y, n, eta
  br <- as.matrix(expand.grid(y = c(0, 1, 3, 7), n = c(1, 7), eta = c(-40, -3, -0.2, 0, 1.5, 6, 700)))
  br <- br[br[, 1] <= br[, 2], ]
  # censoring limit and eta (not at 0, where TMB's pgamma has a NaN second derivative)
  pu <- as.matrix(expand.grid(lim = c(1, 3, 5, 12), eta = c(-4, -1, 0.3, 1.2, 3, 6)))
  # ordinal rows: a middle category's (eta, c_hi, c_lo) with a = c_hi - eta > b = c_lo - eta in both
  # tails, either side of the midpoint switch, near-equal cuts, and rows below the floor (a = -40
  # and -30); an end category's (s, eta, c) with x = c - eta (s = 1) or eta - c (s = -1)
  gap <- function(a) {
    g <- expand.grid(a = a, d = c(1e-3, 0.6, 3, 45), eta = c(0, 1.3))
    cbind(g$eta, g$a + g$eta, g$a - g$d + g$eta)
  }
  end <- function(x) {
    g <- expand.grid(x = x, s = c(1, -1), c = c(0, 0.9))
    cbind(g$s, ifelse(g$s > 0, g$c - g$x, g$c + g$x), g$c)
  }
  # hurdle rows with y > 0: (log y, eta, sd) and (y, eta, log shape)
  lnd <- as.matrix(expand.grid(ly = c(-3, 0, 0.4, 2.5), eta = c(-30, -2, 0.3, 1.7, 12), sd = c(0.05, 0.8, 3)))
  gmd <- as.matrix(expand.grid(y = c(0.02, 0.9, 1, 3, 60), eta = c(-4, -1, 0, 0.02, 1.1, 5),
                               log_shape = c(-2, 0.5, 4.5)))
  # a zero of the zero-inflated Poisson: eta from e^eta tiny to e^eta far above log(1 - pi) - log pi,
  # pi from 0.0025 to 0.9997
  zi <- expand.grid(eta = c(-30, -3, 0, 1.2, 3, 6.5), z = c(-6, -1, 0, 2, 8))
  zi <- cbind(zi$eta, zi_lpi(zi$z), zi_lpi(-zi$z))
  # Gaussian and lognormal rows: (x, eta, sd), x = log y for the lognormal
  gs <- as.matrix(expand.grid(x = c(-40, -1.5, 0, 0.4, 3), eta = c(-2, 0, 0.4, 25), sd = c(1e-3, 0.3, 1, 60)))
  list(
    list(fn = "dnbinom_from_shift", args = nb, active = 3:5, at = c(4, lgamma(5), 1, 800, 40)),
    list(fn = "dnbinom_from_shift", args = nb, active = 3:5, at = c(4, lgamma(5), 1, -3, -2)),
    list(fn = "dnbinom1_mu_phi", args = n1, active = 3:4, at = c(17, lgamma(18), 7, -3)),
    list(fn = "dnbinom1_mu_phi", args = n1, active = 3:4, at = c(17, lgamma(18), -2, 4)),
    list(fn = "log1m_nbinom_p0", args = p0, active = 1:2, at = c(-30, 40)),
    list(fn = "log1m_nbinom_p0", args = p0, active = 1:2, at = c(800, -3)),
    list(fn = "dgamma_deviance", args = gd, active = 2, at = c(1, 0.01)),
    list(fn = "dgamma_deviance", args = gd, active = 2, at = c(3, -1)),
    list(fn = "dbeta_logit", args = be, active = 2:3, at = c(0.3, 6, 9)),
    list(fn = "dbinom_logit", args = bl, active = 4, at = c(lchoose(7, 3), 3, 7, -5)),
    list(fn = "dbinom_logit", args = bl, active = 4, at = c(0, 1, 1, 30)),
    list(fn = "dbetabinom_logit_head", args = bb, active = 4:5, at = c(3, 9, lchoose(9, 3), 5, 7)),
    list(fn = "dbetabinom_logit_head", args = bb, active = 4:5, at = c(3, 9, lchoose(9, 3), -3, -2)),
    list(fn = "dt_log1p_term", args = st, active = 2:4, at = c(0.7, 40, -1, 0.01)),
    list(fn = "dt_log1p_term", args = st, active = 2:4, at = c(0.7, 0.7, 1.5, 30)),
    list(fn = "log1p_ratio", args = cbind(c(0, 1e-9, 0.01, 0.0499, 0.05, 0.3, 7, 1e6)), active = 1,
         at = 0.3),
    list(fn = "log1mexp_neg_exp", args = cbind(c(-40, -20.5, -20, -3, 0, 2.5, 700, 800)), active = 1,
         at = -25),
    # both orders of the two inputs, equal inputs, and inputs 750 apart
    list(fn = "logspace_add", args = ls, active = 1:2, at = c(-3, 5)),
    list(fn = "logspace_add", args = ls, active = 1:2, at = c(5, -3)),
    # TMB's lgamma is R's on a tape and the C library's in the double build: these two formulas'
    # double builds differ from their tapes in the last bits, and the operators match the tapes
    list(fn = "dbinom_robust", args = br, active = 3, at = c(3, 7, -5), tape_ref = TRUE),
    list(fn = "dbinom_robust", args = br, active = 3, at = c(7, 7, 30), tape_ref = TRUE),
    list(fn = "log_ppois_upper", args = pu, active = 2, at = c(5, -2), tape_ref = TRUE),
    list(fn = "ordinal_probit_mid", args = gap(c(-40, -22, -3, -0.4, 0, 0.8, 4, 30)), active = 1:3,
         at = c(0.5, -24.5, -25.5)),
    list(fn = "ordinal_probit_mid", args = gap(c(-40, -22, -3, -0.4, 0, 0.8, 4, 30)), active = 1:3, at = c(-1, 1, 0)),
    list(fn = "ordinal_logit_mid", args = gap(c(-800, -30, -3, 0, 0.7, 4, 30)), active = 1:3, at = c(0.2, 1.2, -0.8)),
    list(fn = "ordinal_probit_end", args = end(c(-40, -20.5, -20, -19.5, -3, 0, 2, 9, 40)), active = 2:3,
         at = c(1, 25, 0), keep = 1),
    list(fn = "ordinal_probit_end", args = end(c(-40, -20.5, -20, -19.5, -3, 0, 2, 9, 40)), active = 2:3,
         at = c(-1, 1.5, 0.9), keep = 1),
    list(fn = "ordinal_logit_end", args = end(c(-800, -40, -3, 0, 2.5, 40, 700)), active = 2:3, at = c(1, -3, 0),
         keep = 1),
    list(fn = "lognormal_delta_pos", args = lnd, active = 2:3, at = c(0.4, 1, 0.5)),
    list(fn = "gamma_delta_pos", args = gmd, active = 2:3, at = c(3, -1, 4.5)),
    list(fn = "gaussian_row", args = gs, active = 2:3, at = c(1, -2, 4)),
    list(fn = "lognormal_row", args = gs, active = 2:3, at = c(0.3, 0.7, 0.02)),
    list(fn = "zi_poisson_zero", args = zi, active = 1:3, at = c(4, zi_lpi(-6), zi_lpi(6))),
    list(fn = "zi_poisson_zero", args = zi, active = 1:3, at = c(-3, zi_lpi(2), zi_lpi(-2)))
  )
}

max_rel <- function(a, b) max(abs(a - b) / pmax(1, abs(b)))

# The formula an operator is checked against: its stem, or `ref` where the names differ; and the
# formula's values, in the double build or (tape_ref) on its tape.
ref_fn <- function(cs) if (is.null(cs$ref)) cs$fn else cs$ref
ref_values <- function(cs) {
  if (isTRUE(cs$tape_ref)) probe_tape(ref_fn(cs), cs$args) else probe_double(ref_fn(cs), cs$args)
}

test_that("each operator's value is its formula's to the bit, in the double build and on the tape", {
  for (cs in atomic_cases()) {
    fa <- paste0(cs$fn, "_atomic")
    ref <- probe_double(ref_fn(cs), cs$args)
    expect_true(all(is.finite(ref)), label = cs$fn)
    if (isTRUE(cs$tape_ref)) {
      # a model's objective is always a tape's
      expect_identical(probe_tape(fa, cs$args), ref_values(cs), label = cs$fn)
      expect_equal(probe_double(fa, cs$args), ref, tolerance = 1e-14, label = cs$fn)
    } else {
      expect_identical(probe_double(fa, cs$args), ref, label = cs$fn)
      expect_identical(probe_tape(fa, cs$args), ref, label = cs$fn)
    }
  }
})

test_that("the operators' log-space sums in double are TMB's to the bit, -Inf included", {
  v <- c(-Inf, -750, -3, -0.7, 0, 1e-300, 0.7, 4, 700)
  add <- as.matrix(expand.grid(a = v, b = v))
  expect_identical(probe_double("logspace_add_value", add), probe_double("logspace_add", add))
  sub <- add[add[, 1] >= add[, 2] & is.finite(add[, 1]), ]
  ref <- probe_double("logspace_sub", sub)
  expect_identical(probe_double("logspace_sub_value", sub), ref)
  # log(e^a - e^b) against R, away from a = b where it is -Inf
  ok <- sub[, 1] > sub[, 2]
  expect_lt(max_rel(ref[ok], sub[ok, 1] + log(-expm1(sub[ok, 2] - sub[ok, 1]))), 1e-15)
  # on a tape both record TMB's operators
  fin <- add[is.finite(add[, 1]) & is.finite(add[, 2]), ]
  expect_identical(probe_tape("logspace_add_value", fin, at = fin[nrow(fin):1, ]),
                   probe_tape("logspace_add", fin, at = fin[nrow(fin):1, ]))
})

test_that("operators match R's densities", {
  k <- atomic_cases()
  nb <- k[[1]]$args
  ok <- nb[, 5] <= 6 & nb[, 4] < 100
  v <- probe_double("dnbinom_from_shift_atomic", nb)
  expect_lt(max_rel(v[ok], dnbinom(nb[ok, 1], size = exp(nb[ok, 5]), mu = exp(nb[ok, 4]), log = TRUE)), 1e-12)
  n1 <- k[[3]]$args
  v <- probe_double("dnbinom1_mu_phi_atomic", n1)
  expect_lt(max_rel(v, dnbinom(n1[, 1], size = exp(n1[, 3] - n1[, 4]), mu = exp(n1[, 3]), log = TRUE)), 1e-12)
  p0 <- k[[5]]$args
  ok <- p0[, 1] < 700
  v <- probe_double("log1m_nbinom_p0_atomic", p0)
  ref <- log(-expm1(dnbinom(0, size = exp(p0[ok, 2]), mu = exp(p0[ok, 1]), log = TRUE)))
  expect_lt(max_rel(v[ok], ref), 1e-11)
  gd <- k[[7]]$args
  z <- log(gd[, 1]) - gd[, 2]
  expect_lt(max_rel(probe_double("dgamma_deviance_atomic", gd), expm1(z) - z), 1e-13)
  be <- k[[9]]$args
  mu <- plogis(be[, 2]); phi <- exp(be[, 3])
  expect_lt(max_rel(probe_double("dbeta_logit_atomic", be), dbeta(be[, 1], mu * phi, (1 - mu) * phi, log = TRUE)),
            1e-9)
  bl <- k[[10]]$args
  bl <- bl[abs(bl[, 4]) <= 6, ]  # beyond, plogis rounds to 0 or 1 and dbinom to -Inf
  expect_lt(max_rel(probe_double("dbinom_logit_atomic", bl), dbinom(bl[, 2], bl[, 3], plogis(bl[, 4]), log = TRUE)),
            1e-12)
  bb <- k[[12]]$args
  mu <- plogis(bb[, 4]); phi <- exp(bb[, 5])
  full <- bb[, 3] + lbeta(bb[, 1] + mu * phi, bb[, 2] - bb[, 1] + (1 - mu) * phi) - lbeta(mu * phi, (1 - mu) * phi)
  ok <- bb[, 5] < 5
  v <- probe_double("dbetabinom_logit_head_atomic", bb) - shift_ref(bb[, 5], bb[, 2])
  expect_lt(max_rel(v[ok], full[ok]), 1e-10)
  gs <- Filter(function(cs) cs$fn == "gaussian_row", k)[[1]]$args
  expect_lt(max_rel(probe_double("gaussian_row_atomic", gs), dnorm(gs[, 1], gs[, 2], gs[, 3], log = TRUE)), 1e-14)
  expect_lt(max_rel(probe_double("lognormal_row_atomic", gs),
                    dlnorm(exp(gs[, 1]), gs[, 2], gs[, 3], log = TRUE)), 1e-12)
  zi <- Filter(function(cs) cs$fn == "zi_poisson_zero", k)[[1]]$args
  pi0 <- exp(zi[, 2])
  expect_lt(max_rel(probe_double("zi_poisson_zero_atomic", zi),
                    log(pi0 + (1 - pi0) * dpois(0, exp(zi[, 1])))), 1e-13)
})

test_that("gradients and Hessians match the formulas', also from a tape recorded elsewhere", {
  for (cs in atomic_cases()) {
    fa <- paste0(cs$fn, "_atomic")
    lab <- paste(cs$fn, "recorded at", paste(signif(cs$at, 3), collapse = ","))
    at <- matrix(cs$at, nrow(cs$args), ncol(cs$args), byrow = TRUE)
    # data that decide a branch when a formula is recorded (an end category's side) stay as they are
    if (!is.null(cs$keep)) at[, cs$keep] <- cs$args[, cs$keep]
    ref_g <- probe_grad(ref_fn(cs), cs$args)[, cs$active, drop = FALSE]
    expect_lt(max_rel(probe_grad(fa, cs$args)[, cs$active], ref_g), 1e-10, label = cs$fn)
    expect_lt(max_rel(probe_grad(fa, cs$args, at = at)[, cs$active], ref_g), 1e-10, label = lab)
    expect_identical(probe_tape(fa, cs$args, at = at), ref_values(cs), label = lab)
    # Hessian of the sum of rows: block diagonal; each row's active block, relative to its
    # largest entry. Beyond mu/size = e^700, where the capped branch leaves 0 times an infinite
    # intermediate, the operator's Hessian is not finite (and the density is -Inf).
    ha <- probe_obj(fa, at)$he(as.numeric(cs$args))
    hf <- probe_obj(ref_fn(cs), cs$args)$he()
    n <- nrow(cs$args)
    far <- if (cs$fn == "log1m_nbinom_p0") cs$args[, 1] - cs$args[, 2] > 700 else rep(FALSE, n)
    for (r in which(!far)) {
      idx <- r + (cs$active - 1) * n
      scale <- max(1, abs(hf[idx, idx]))
      expect_lt(max(abs(ha[idx, idx] - hf[idx, idx])) / scale, 1e-9, label = paste(lab, "row", r))
    }
  }
})

test_that("third derivatives, as the Laplace approximation asks for them, match the formulas'", {
  pts <- list(
    list(fn = "dnbinom_from_shift", x = c(7, lgamma(8), shift_ref(1.2, 7), 1.3, 1.2)),
    list(fn = "dnbinom_from_shift", x = c(0, 0, 0, 2, 9)),  # Stirling side of the size, t below 0.05
    list(fn = "dnbinom1_mu_phi", x = c(5, lgamma(6), 1.1, -0.4)),
    list(fn = "dnbinom1_mu_phi", x = c(40, lgamma(41), 6, 0.5)),
    list(fn = "dnbinom1_mu_phi", x = c(0, 0, 1.5, -0.7)),  # a zero count: no shift
    list(fn = "dnbinom1_mu_phi", x = c(3, lgamma(4), 2, -6)),  # Stirling side, phi near 0
    list(fn = "dnbinom_from_shift", x = c(12, lgamma(13), shift_ref(0.3, 12), 2.5, 0.3)),
    list(fn = "dnbinom_from_shift", x = c(0, 0, 0, -1, 0.2)),  # a zero count: size term alone
    list(fn = "log1m_nbinom_p0", x = c(0.4, 1.5)),
    list(fn = "log1m_nbinom_p0", x = c(-25, 0)),
    list(fn = "log1m_nbinom_p0", x = c(-22, -23)),  # t above 0.05, u below -20
    list(fn = "log1m_nbinom_p0", x = c(3, 5.5)),
    list(fn = "dgamma_deviance", x = c(2.5, 0.3)),
    list(fn = "dgamma_deviance", x = c(1, 0.01)),
    list(fn = "dbeta_logit", x = c(0.3, 0.4, 2)),
    list(fn = "dbeta_logit", x = c(0.9, -3, 6)),
    list(fn = "dbeta_logit", x = c(0.05, 2.5, -0.5)),
    list(fn = "dbinom_logit", x = c(lchoose(7, 3), 3, 7, 0.4)),
    list(fn = "dbinom_logit", x = c(0, 1, 1, -6)),
    list(fn = "dbinom_logit", x = c(0, 0, 1, 9)),
    list(fn = "dbetabinom_logit_head", x = c(3, 9, lchoose(9, 3), -0.2, 1.4)),
    list(fn = "dt_log1p_term", x = c(2.4, 0.1, 0.26, 1.5)),  # z^2/df above 0.05
    list(fn = "dt_log1p_term", x = c(0.7, 0.5, 0.3, 1.2)),  # below
    list(fn = "dt_log1p_term", x = c(1, 1, -0.4, 0.8)),  # z = 0
    list(fn = "dt_log1p_term", x = c(-3, 2, 0.1, 14)),  # df about 1.2e6
    list(fn = "dt_log1p_term", x = c(5, -1, -0.3, 0.002)),  # df near 1, z large
    list(fn = "log1p_ratio", x = 0.02),
    list(fn = "log1p_ratio", x = 0.3),
    list(fn = "log1mexp_neg_exp", x = 0.7),
    list(fn = "log1mexp_neg_exp", x = -22),
    list(fn = "log1mexp_neg_exp", x = -4),
    list(fn = "logspace_add", x = c(-0.4, 1.1)),
    list(fn = "logspace_add", x = c(3, -2.5)),
    list(fn = "logspace_add", x = c(0.2, 0.2)),
    list(fn = "dbinom_robust", x = c(3, 7, 0.4)),
    list(fn = "log_ppois_upper", x = c(5, 0.4)),
    list(fn = "log_ppois_upper", x = c(2, -3)),
    list(fn = "lognormal_delta_pos", x = c(0.4, 0.1, 0.7)),
    list(fn = "gamma_delta_pos", x = c(2.5, 0.3, 1.2)),
    list(fn = "gamma_delta_pos", x = c(1, 0.01, 5)),  # the deviance's small-z polynomial, Stirling's S
    list(fn = "ordinal_probit_mid", x = c(0.2, 0.7, -0.1)),
    list(fn = "ordinal_probit_mid", x = c(1, -20, -22)),  # lower tails, beyond the series' switch
    list(fn = "ordinal_probit_mid", x = c(-1, 5, 4.5)),  # upper tails
    list(fn = "ordinal_logit_mid", x = c(0.2, 0.7, -0.1)),
    list(fn = "ordinal_logit_mid", x = c(-1, 5, 4.9)),
    list(fn = "ordinal_probit_end", x = c(1, 21, 0)),  # x = -21
    list(fn = "ordinal_probit_end", x = c(-1, 1.6, 0.9)),  # x = 0.7
    list(fn = "ordinal_logit_end", x = c(1, 2, 0)),  # x = -2
    list(fn = "ordinal_logit_end", x = c(-1, -1.1, 0.9)),  # x = -2
    list(fn = "gaussian_row", x = c(1.3, 0.2, 0.7)),
    list(fn = "gaussian_row", x = c(-4, 2, 3.5)),
    list(fn = "lognormal_row", x = c(0.4, -0.1, 0.25)),
    list(fn = "zi_poisson_zero", x = c(0.3, zi_lpi(0.5), zi_lpi(-0.5))),
    list(fn = "zi_poisson_zero", x = c(2.2, zi_lpi(-3), zi_lpi(3))),  # the inflation's weight near 1/2
    list(fn = "zi_poisson_zero", x = c(-2, zi_lpi(4), zi_lpi(-4)))
  )
  cases <- atomic_cases()
  act <- setNames(lapply(cases, `[[`, "active"), vapply(cases, `[[`, "", "fn"))
  refs <- setNames(lapply(cases, ref_fn), vapply(cases, `[[`, "", "fn"))
  for (p in pts) {
    k <- length(p$x)
    a <- act[[p$fn]]
    idx <- as.matrix(expand.grid(a, a, a))
    lin <- 1 + (idx[, 1] - 1) * k^2 + (idx[, 2] - 1) * k + (idx[, 3] - 1)
    t_f <- probe_obj(paste0("third:", refs[[p$fn]]), rbind(p$x))$report()$third
    t_a <- probe_obj(paste0("third:", p$fn, "_atomic"), rbind(p$x))$report()$third
    expect_lt(max_rel(t_a[lin], t_f[lin]), 1e-8, label = p$fn)
    # and against central differences of the operator's own Hessian
    obj <- probe_obj(paste0(p$fn, "_atomic"), rbind(p$x))
    hx <- function(x) { xx <- p$x; xx[a] <- x; as.vector(obj$he(xx)[a, a]) }
    num <- numDeriv::jacobian(hx, p$x[a])
    expect_equal(as.vector(num), t_a[lin], tolerance = 1e-6, label = paste(p$fn, "numDeriv"))
  }
})

test_that("negative binomial and beta operators' derivatives match numDeriv of R's densities", {
  # y, log mu, log phi (nbinom1, size mu/phi) or log size (nbinom2): both sides of the Stirling
  # switch of the size, sizes near 0, near-Poisson dispersion, zero counts
  pts <- rbind(c(0, 0.4, -0.3), c(1, -1.5, 0.8), c(6, 1.2, -0.2), c(6, 1.2, -5), c(25, 3.1, 0.9),
               c(2, 2.2, 2.5), c(40, 3.6, -1.4), c(0, 2.5, -7), c(9, -0.7, 3.2))
  ref <- list(
    dnbinom1_mu_phi = function(y) function(p) dnbinom(y, size = exp(p[1] - p[2]), mu = exp(p[1]), log = TRUE),
    # without the shift, which the caller forms once per trait and count
    dnbinom_from_shift = function(y) function(p) dnbinom(y, size = exp(p[2]), mu = exp(p[1]), log = TRUE) -
      shift_ref(p[2], y),
    # log P(Y > 0), log mu and log size
    log1m_nbinom_p0 = function(y) function(p) log(-expm1(dnbinom(0, size = exp(p[2]), mu = exp(p[1]), log = TRUE))))
  for (fn in names(ref)) {
    for (r in seq_len(nrow(pts))) {
      y <- pts[r, 1]; p <- pts[r, 2:3]
      if (fn == "dnbinom_from_shift" && p[2] > 4) next  # shift_ref's lgamma difference cancels there
      x <- switch(fn, dnbinom1_mu_phi = c(y, lgamma(y + 1), p), dnbinom_from_shift = c(y, lgamma(y + 1), 0, p),
                  log1m_nbinom_p0 = p)
      a <- length(x) - 1:0
      obj <- probe_obj(paste0(fn, "_atomic"), rbind(x))
      f <- ref[[fn]](y)
      lab <- paste(fn, "at", paste(pts[r, ], collapse = ", "))
      expect_lt(max_rel(obj$gr(x)[a], numDeriv::grad(f, p, method.args = list(r = 6))), 1e-8, label = lab)
      expect_lt(max_rel(as.vector(obj$he(x)[a, a]), as.vector(numDeriv::hessian(f, p))), 1e-6, label = lab)
    }
  }
  # beta: y, logit mean, log precision
  for (x in list(c(0.3, 0.4, 2), c(0.9, -3, 6), c(0.05, 2.5, -0.5), c(0.6, 0.2, 4), c(0.999, 4, 1))) {
    f <- function(p) dbeta(x[1], plogis(p[1]) * exp(p[2]), plogis(-p[1]) * exp(p[2]), log = TRUE)
    obj <- probe_obj("dbeta_logit_atomic", rbind(x))
    lab <- paste("dbeta_logit at", paste(x, collapse = ", "))
    expect_lt(max_rel(obj$gr(x)[2:3], numDeriv::grad(f, x[2:3])), 1e-8, label = lab)
    expect_lt(max_rel(as.vector(obj$he(x)[2:3, 2:3]), as.vector(numDeriv::hessian(f, x[2:3]))), 1e-6,
              label = lab)
  }
})

test_that("the Student t operator's derivatives to third order match R's density", {
  # Inputs y, eta, log sigma, ln = log df. The operator is -log dt(z, df) + lgamma((df + 1)/2) -
  # lgamma(df/2) - log(pi df)/2 with z = (y - eta)/sigma, that is (df + 1)/2 log(1 + z^2/df): R's dt
  # under numDeriv for the first two orders, R's symbolic derivatives of the latter for all three.
  ref <- function(y) function(p) {
    df <- exp(p[3])
    -lbeta(df / 2, 0.5) - 0.5 * p[3] - dt((y - p[1]) / exp(p[2]), df, log = TRUE)
  }
  ex <- quote((exp(ln) + 1) / 2 * log1p(((y - eta) / exp(ls))^2 / exp(ln)))
  v <- c("eta", "ls", "ln")
  d1 <- lapply(v, function(a) D(ex, a))
  d2 <- lapply(v, function(a) lapply(v, function(b) D(D(ex, a), b)))
  d3 <- lapply(v, function(a) lapply(v, function(b) lapply(v, function(c) D(D(D(ex, a), b), c))))
  sw <- sqrt(0.05 * 4)  # z^2/df = 0.05 at df = 4, sigma = 1
  pts <- rbind(c(0.7, 0.1, -0.2, 1.5), c(0.7, 0.65, 0.3, 1.5), c(1, 1, 0, 1), c(2.4, 0.1, 0.26, 1.5),
               c(0.3, -4, -0.5, 0.01), c(-1, 0.5, 0.2, 9), c(3, -2, 0, 25), c(sw * 0.998, 0, 0, log(4)),
               c(sw * 1.002, 0, 0, log(4)), c(-sw, 0, 0, log(4)))
  for (r in seq_len(nrow(pts))) {
    x <- pts[r, ]; p <- x[2:4]; f <- ref(x[1])
    env <- list(y = x[1], eta = x[2], ls = x[3], ln = x[4])
    lab <- paste("dt_log1p_term at", paste(signif(x, 4), collapse = ", "))
    expect_lt(max_rel(probe_double("dt_log1p_term_atomic", rbind(x)), f(p)), 1e-13, label = lab)
    obj <- probe_obj("dt_log1p_term_atomic", rbind(x))
    g <- obj$gr(x)[2:4]
    h <- as.vector(obj$he(x)[2:4, 2:4])
    t3 <- array(probe_obj("third:dt_log1p_term_atomic", rbind(x))$report()$third, c(4, 4, 4))[2:4, 2:4, 2:4]
    expect_lt(max_rel(g, numDeriv::grad(f, p, method.args = list(r = 6))), 1e-7, label = lab)
    expect_lt(max_rel(h, as.vector(numDeriv::hessian(f, p))), 1e-5, label = lab)
    expect_lt(max_rel(g, sapply(d1, eval, env)), 1e-12, label = lab)
    expect_lt(max_rel(h, unlist(lapply(d2, function(l) sapply(l, eval, env)))), 1e-12, label = lab)
    sym3 <- unlist(lapply(d3, function(l) lapply(l, function(m) sapply(m, eval, env))))
    expect_lt(max_rel(as.vector(t3), sym3), 1e-12, label = paste(lab, "third"))
  }
})

test_that("one-input operators' first and second derivatives match numDeriv of R's functions", {
  cases <- list(
    list(fn = "log1p_ratio", x = c(0.004, 0.03, 0.05, 0.4, 6, 300), ref = function(x) log1p(x) / x),
    list(fn = "log1mexp_neg_exp", x = c(-30, -20.2, -19.8, -3, 0, 1.5, 3.5),
         ref = function(x) log(-expm1(-exp(x)))),
    list(fn = "dgamma_deviance", y = 1.7, x = log(1.7) + c(-2, -0.3, -0.049, 0, 0.02, 0.05, 1.5),
         ref = function(x) expm1(log(1.7) - x) - (log(1.7) - x)))
  for (cs in cases) {
    for (x in cs$x) {
      args <- if (is.null(cs$y)) x else c(cs$y, x)
      k <- length(args)
      obj <- probe_obj(paste0(cs$fn, "_atomic"), rbind(args))
      lab <- paste(cs$fn, "at", x)
      expect_lt(max_rel(obj$gr(args)[k], numDeriv::grad(cs$ref, x)), 1e-8, label = lab)
      expect_lt(max_rel(obj$he(args)[k, k], numDeriv::hessian(cs$ref, x)), 1e-6, label = lab)
    }
  }
})

test_that("censored, ordinal and binomial operators match R's functions, with numDeriv's derivatives", {
  upper <- function(lim) function(p) ppois(lim - 1, exp(p), lower.tail = FALSE, log.p = TRUE)
  pdiff <- function(p) log(pnorm(p[2] - p[1]) - pnorm(p[3] - p[1]))
  cases <- list(
    # mu = 1 exactly, where TMB's pgamma has a NaN second derivative
    list(fn = "log_ppois_upper", x = c(5, 0), f = upper(5)),
    list(fn = "log_ppois_upper", x = c(1, -2), f = upper(1)),
    list(fn = "log_ppois_upper", x = c(12, 3.2), f = upper(12)),
    list(fn = "log_ppois_upper", x = c(3, -9), f = upper(3)),  # P near 1e-13
    list(fn = "dbinom_robust", x = c(3, 7, -0.8), f = function(p) dbinom(3, 7, plogis(p), log = TRUE)),
    list(fn = "dbinom_robust", x = c(0, 1, 2.5), f = function(p) dbinom(0, 1, plogis(p), log = TRUE)),
    # hurdle rows with y > 0: (log y, eta, sd) and (y, eta, log shape)
    list(fn = "lognormal_delta_pos", x = c(0.8, -0.4, 0.6), a = 2:3,
         f = function(p) plogis(p[1], log.p = TRUE) + dlnorm(exp(0.8), p[1], p[2], log = TRUE)),
    list(fn = "gamma_delta_pos", x = c(2.2, 0.5, 1.3), a = 2:3,
         f = function(p) plogis(p[1], log.p = TRUE) + dgamma(2.2, shape = exp(p[2]), rate = exp(p[2] - p[1]), log = TRUE)),
    # ordinal rows: (eta, c_hi, c_lo) and (s, eta, c)
    list(fn = "ordinal_probit_mid", x = c(0.3, 0.7, -0.8), f = pdiff, a = 1:3),
    list(fn = "ordinal_probit_mid", x = c(2, -4, -4.5), f = pdiff, a = 1:3),
    list(fn = "ordinal_probit_mid", x = c(-1.5, 3.5, 2.7), a = 1:3,
         f = function(p) log(pnorm(p[1] - p[3]) - pnorm(p[1] - p[2]))),
    list(fn = "ordinal_logit_mid", x = c(-0.3, 0.9, -0.8), a = 1:3,
         f = function(p) log(plogis(p[2] - p[1]) - plogis(p[3] - p[1]))),
    list(fn = "ordinal_probit_end", x = c(1, 3, 0), f = function(p) pnorm(p[2] - p[1], log.p = TRUE), a = 2:3),
    list(fn = "ordinal_probit_end", x = c(-1, -28, 2), f = function(p) pnorm(p[1] - p[2], log.p = TRUE), a = 2:3),
    list(fn = "ordinal_logit_end", x = c(-1, 0.4, 1.5), f = function(p) plogis(p[1] - p[2], log.p = TRUE), a = 2:3))
  for (cs in cases) {
    a <- if (is.null(cs$a)) length(cs$x) else cs$a
    fa <- paste0(cs$fn, "_atomic")
    obj <- probe_obj(fa, rbind(cs$x))
    lab <- paste(cs$fn, "at", paste(cs$x, collapse = ", "))
    expect_lt(max_rel(probe_double(fa, rbind(cs$x)), cs$f(cs$x[a])), 1e-12, label = lab)
    expect_lt(max_rel(obj$gr(cs$x)[a], numDeriv::grad(cs$f, cs$x[a])), 1e-8, label = lab)
    # short steps: the default ones cross a = b, or lose digits at eta = 0
    num <- numDeriv::hessian(cs$f, cs$x[a], method.args = list(d = 0.01, eps = 0.01))
    expect_lt(max_rel(as.vector(obj$he(cs$x)[a, a]), as.vector(num)), 1e-7, label = lab)
  }
})

# A small GLLVM per family: the Laplace objective's gradient needs third derivatives of every row
# density in the scores.
laplace_lists <- function(family, n_sites = 25, n_trials = 1) {
  set.seed(5)
  nt <- 4
  trait <- rep(seq_len(nt) - 1L, n_sites); site <- rep(seq_len(n_sites) - 1L, each = nt)
  eta <- 0.4 + 0.5 * rnorm(n_sites)[site + 1]
  mu <- exp(eta); pr <- plogis(eta)
  y <- switch(family,
    nbinom2 = rnbinom(length(mu), size = 2, mu = mu), nbinom1 = rnbinom(length(mu), size = mu, mu = mu),
    truncnb2 = qnbinom(runif(length(mu), dnbinom(0, size = 2, mu = mu), 1), size = 2, mu = mu),
    zi_nbinom2 = ifelse(runif(length(mu)) < 0.3, 0, rnbinom(length(mu), size = 2, mu = mu)),
    gamma = rgamma(length(mu), shape = 2, rate = 2 / mu), beta = rbeta(length(pr), 3 * pr, 3 * (1 - pr)),
    betabinom = rbinom(length(pr), n_trials, rbeta(length(pr), 3 * pr, 3 * (1 - pr))),
    student = eta + rt(length(eta), 4), truncated_poisson = qpois(runif(length(mu), dpois(0, mu), 1), mu),
    tweedie = rgamma(length(mu), 2, 2) * rbinom(length(mu), 1, 0.8),
    zi_binomial = ifelse(runif(length(pr)) < 0.3, 0, rbinom(length(pr), n_trials, pr)),
    censored_poisson = rpois(length(mu), mu),
    lognormal_delta = ifelse(runif(length(pr)) < pr, rlnorm(length(mu), eta, 0.5), 0),
    gamma_delta = ifelse(runif(length(pr)) < pr, rgamma(length(mu), 2, 2 / mu), 0),
    ordinal_probit = 1 + findInterval(eta + rnorm(length(eta)), c(0, 0.8)),
    ordinal_logit = 1 + findInterval(eta + rlogis(length(eta)), c(0, 0.8)))
  X <- outer(trait, seq_len(nt) - 1, `==`) * 1
  cens <- if (family == "censored_poisson") ifelse(y >= 2, 2, 0) else 0  # counts of 2 or more censored
  l <- trv_lists(y = y, X_fix = X, trait_id = trait, site_id = site, family = family, n_trials = n_trials,
                 cens_limit = cens)
  if (startsWith(family, "ordinal")) {  # three categories: cuts 0 and one estimated
    l$data$n_ordinal_cuts_per_trait <- rep(1, nt)
    l$data$ordinal_offset_per_trait <- seq_len(nt) - 1
    l$parameters$ordinal_log_increments <- rep(log(0.8), nt)
  }
  l <- trv_map_unused(trv_site_blocks(l, d_B = 1))
  l$parameters$b_fix <- rep(0.3, nt)
  l
}
# A tight inner optimization: the Student t rows are not log-concave, and TMB's default inner
# tolerance leaves gradient errors of 1e-4 there.
laplace_obj <- function(l) {
  TMB::MakeADFun(l$data, l$parameters, map = l$map, random = l$random, DLL = "Tarvelle", silent = TRUE,
                 inner.control = list(tol = 1e-14, tol10 = 0, grad.tol = 1e-14, maxit = 1000))
}

test_that("Laplace gradients match numDeriv, and a tape serves another parameter point", {
  fams <- list(list("nbinom2"), list("nbinom1"), list("truncnb2"), list("zi_nbinom2"), list("gamma"),
               list("beta"), list("betabinom", n_trials = 6), list("student"), list("truncated_poisson"),
               list("tweedie"), list("zi_binomial", n_trials = 5), list("censored_poisson"),
               list("lognormal_delta"), list("gamma_delta"), list("ordinal_probit"), list("ordinal_logit"))
  for (f in fams) {
    l <- laplace_lists(f[[1]], n_trials = if (is.null(f$n_trials)) 1 else f$n_trials)
    obj <- laplace_obj(l)
    set.seed(8)
    p1 <- obj$par + rnorm(length(obj$par), sd = 0.15)
    g <- as.vector(obj$gr(p1))
    num <- numDeriv::grad(obj$fn, p1, method.args = list(eps = 1e-4, r = 4))
    expect_equal(g, num, tolerance = 1e-6, label = paste(f[[1]], "gradient"))
    # a tape recorded at p1 (scores at the inner optimum there) against the one recorded at the start
    l1 <- l
    l1$parameters <- obj$env$parList(p1, par = obj$env$last.par)
    fresh <- laplace_obj(l1)
    expect_equal(fresh$fn(fresh$par), obj$fn(p1), tolerance = 1e-10, label = f[[1]])
    expect_equal(as.vector(fresh$gr(fresh$par)), as.vector(obj$gr(p1)), tolerance = 1e-8, label = f[[1]])
  }
})

test_that("a grouped categorical GLLVM's Laplace gradient matches numDeriv, also from a tape recorded elsewhere", {
  # Each site one observation of a 4-category variable: three rows (K = 3) of log-odds against the
  # reference, one latent factor. The group's log-space sum is one operator whose derivatives of
  # every order come from its softmax weights.
  set.seed(9)
  n_sites <- 30; K <- 3
  trait <- rep(0:(K - 1), n_sites); site <- rep(seq_len(n_sites) - 1L, each = K)
  eta <- c(0.3, -0.4, 0.8)[trait + 1] + c(0.9, 0.5, -0.7)[trait + 1] * rnorm(n_sites)[site + 1]
  e <- matrix(exp(eta), K)
  cat <- apply(rbind(1, e), 2, function(w) sample.int(K + 1, 1, prob = w))
  y <- as.vector(outer(2:(K + 1), cat, `==`)) * 1
  X <- outer(trait, 0:(K - 1), `==`) * 1
  l <- trv_lists(y = y, X_fix = X, trait_id = trait, site_id = site, family = "multinomial",
                 multinom_group_id = site)
  l <- trv_map_unused(trv_site_blocks(l, d_B = 1))
  obj <- laplace_obj(l)
  p1 <- obj$par + c(0.2, -0.1, 0.3, 0.4, -0.2, 0.1)[seq_along(obj$par)]
  expect_equal(as.vector(obj$gr(p1)), numDeriv::grad(obj$fn, p1, method.args = list(eps = 1e-4, r = 4)),
               tolerance = 1e-6)
  l1 <- l
  l1$parameters <- obj$env$parList(p1, par = obj$env$last.par)
  fresh <- laplace_obj(l1)
  expect_equal(fresh$fn(fresh$par), obj$fn(p1), tolerance = 1e-10)
  expect_equal(as.vector(fresh$gr(fresh$par)), as.vector(obj$gr(p1)), tolerance = 1e-8)
  # the inner Hessian in the scores against the dense softmax Hessian of each group
  obj$fn(p1)
  u <- obj$env$last.par[obj$env$random]
  H <- obj$env$spHess(obj$env$last.par, random = TRUE)
  pl <- obj$env$parList(p1, par = obj$env$last.par)
  b <- pl$b_fix; lam <- pl$theta_rr_B
  want <- vapply(seq_len(n_sites), function(s) {
    et <- b + lam * u[s]
    pr <- exp(et) / (1 + sum(exp(et)))
    sum(lam * ((diag(pr) - pr %o% pr) %*% lam)) + 1
  }, 0)
  expect_equal(diag(as.matrix(H)), want, tolerance = 1e-10)
})

test_that("a censored Poisson model starting at mu = 1 has a finite objective and gradient", {
  # TMB's pgamma has a NaN second derivative at mu = 1, which reached the Laplace Hessian and stopped
  # fits from the usual start (intercepts 0, scores 0)
  l <- laplace_lists("censored_poisson")
  l$parameters$b_fix[] <- 0
  obj <- laplace_obj(l)
  expect_true(is.finite(obj$fn(obj$par)))
  g <- as.vector(obj$gr(obj$par))
  expect_true(all(is.finite(g)))
  expect_equal(g, numDeriv::grad(obj$fn, obj$par, method.args = list(eps = 1e-4, r = 4)), tolerance = 1e-6)
})

test_that("ordinal operators give the same bits wherever their points stand and whatever was kept", {
  # The rows' operators keep each point's value and derivatives. Points here: more than are kept
  # (the first ones are gone when they come back), in order, reversed and shuffled, and points
  # that differ from others in one input only or in the last bit.
  set.seed(11)
  n <- 12000
  a <- c(runif(n - 4, -8, 8), -25, -21, 6, 30)
  P <- cbind(a, a - c(rexp(n - 4, 0.7), 2, 0.5, 1e-3, 3))
  near <- cbind(P[1:40, 1], P[1:40, 2] * (1 + 2^-52))
  swap <- cbind(P[1:40, 1], pmin(P[41:80, 2], P[1:40, 1] - 0.01))
  zero <- cbind(c(0, -0, 1, 1), c(-1, -1, 0, -0))
  pattern <- rbind(P, P[n:1, ], near, swap, zero, P[sample(n), ], P[1:40, ])
  # a row's inputs to the bit (paste() alone rounds to 15 digits)
  key <- function(m) do.call(paste, lapply(seq_len(ncol(m)), function(j) sprintf("%.17g", m[, j])))
  first <- match(key(pattern), key(pattern))
  ends <- cbind(c(P[, 1], P[n:1, 2], P[1:40, 2] * (1 + 2^-52), 0, -0, P[sample(n), 1]))
  # as rows at eta = 0 (a middle category's cuts are then (a, b), an end category's x = 0 - eta)
  cases <- list(list(fn = "ordinal_probit_mid", args = cbind(0, pattern), first = first),
                list(fn = "ordinal_logit_mid", args = cbind(0, pattern), first = first),
                list(fn = "ordinal_probit_end", args = cbind(1, -ends, 0), first = match(key(ends), key(ends))))
  for (cs in cases) {
    fa <- paste0(cs$fn, "_atomic")
    expect_identical(probe_double(fa, cs$args), probe_double(ref_fn(cs), cs$args), label = cs$fn)
    g <- probe_grad(fa, cs$args)
    expect_identical(g, g[cs$first, , drop = FALSE], label = paste(cs$fn, "gradient"))
    expect_lt(max_rel(g, probe_grad(ref_fn(cs), cs$args)), 1e-10, label = cs$fn)
    # second and third orders: a few points, each twice and in the reverse order the second time
    k <- c(1:6, n - 1, n, n + 1:3)
    few <- cs$args[c(k, rev(k)), , drop = FALSE]
    h <- probe_obj(fa, few)$he()
    m <- length(k)
    rows <- function(i) i + (seq_len(ncol(few)) - 1) * 2 * m
    for (i in seq_len(m))
      expect_identical(h[rows(i), rows(i)], h[rows(2 * m + 1 - i), rows(2 * m + 1 - i)], label = cs$fn)
    # third derivatives at a point no call has met, then again once every order has kept it
    fresh <- cs$args[1, , drop = FALSE] + 0.123
    t1 <- probe_obj(paste0("third:", fa), fresh)$report()$third
    invisible(probe_grad(fa, fresh))
    invisible(probe_obj(fa, fresh)$he())
    expect_identical(probe_obj(paste0("third:", fa), fresh)$report()$third, t1, label = paste(cs$fn, "third"))
  }
})

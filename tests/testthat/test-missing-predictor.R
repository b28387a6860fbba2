# Imputation of a predictor column with missing values: the continuous route (a Gaussian model of
# the predictor, the missing values as parameters) and the discrete routes (mixtures over the
# states of a binary, ordinal or categorical predictor).

mi_obj <- function(L, random = NULL, ...) {
  TMB::MakeADFun(L$data, L$parameters, map = L$map, random = random, DLL = "Tarvelle", silent = TRUE, ...)
}

# The lists of obj at parameter vector par (for a fresh object recorded there).
lists_at <- function(L, obj, par) {
  pl <- obj$env$parList(par)
  L$parameters[names(pl)] <- pl
  L
}

# Dense multivariate normal log-density.
dmvnorm_r <- function(x, mean, V) -dense_mvn_nll(x - mean, V)

# ---- Discrete routes -----------------------------------------------------------------------

# Seven units, each with a Poisson row (trait 0) and a Bernoulli row (trait 1); units 1, 4 and 6
# have a missing predictor; a row of unit 0 and one of unit 1 are unobserved; unit 6's rows carry
# weight 0.
disc_units <- 7
disc_missing <- c(1, 4, 6)

disc_fixture <- function(kind, seed = 3) {
  set.seed(seed)
  unit <- rep(seq_len(disc_units) - 1, each = 2)
  trait <- rep(0:1, disc_units)
  n <- length(unit)
  S <- if (kind == "binary") 2 else 3
  state_u <- c(2, 3, 1, 1, 2, 3, 2)[seq_len(disc_units)]
  if (kind == "binary") state_u <- c(2, 1, 1, 2, 2, 1, 2)
  state_u[disc_missing + 1] <- NA
  coding <- switch(kind, binary = matrix(c(0, 1)), ordinal = matrix(c(1, 2, 3)),
                   categorical = cbind(c(0, 1, 0), c(0, 0, 1)))
  k <- ncol(coding)
  z <- round(rnorm(n), 2)
  y <- ifelse(trait == 0, rpois(n, 2), rbinom(n, 1, 0.5))
  y[c(2, 3)] <- NA                                 # one row of an observed unit, one of a missing one
  X <- cbind(trait == 0, trait == 1, matrix(9, n, k), z) * 1   # 9: placeholder the builder overwrites
  L <- trv_lists(y = y, X_fix = X, trait_id = trait, site_id = unit,
                 family = rep(c("poisson", "binomial"), disc_units))
  L$data$weights_i <- c(1, 2, 0.5, 1, 1, 1, 1, 1.5, 1, 1, 2, 1, 0, 0)
  w_u <- round(rnorm(disc_units), 2)
  X_mi <- cbind(1, w_u)
  x <- state_u[unit + 1]
  if (kind == "binary") x <- as.logical(x - 1)
  else x <- factor(x, levels = 1:3, ordered = kind == "ordinal")
  L <- trv_missing_predictor(L, x, unit, col = 2 + seq_len(k), X_mi = X_mi, coding = coding)
  p <- ncol(X) ; pm <- 2
  L$parameters$b_fix <- round(rnorm(p, 0, 0.6), 2)
  L$parameters$beta_mi <- round(rnorm(length(L$parameters$beta_mi), 0, 0.7), 2)
  if (kind == "ordinal") L$parameters$theta_ord <- c(-0.4, log(0.9))
  list(L = L, kind = kind, S = S, state_u = state_u, coding = coding, X = X, k = k, X_mi = X_mi,
       unit = unit, y = L$data$y, obs = L$data$is_y_observed, w = L$data$weights_i,
       family = rep(c("poisson", "binomial"), disc_units))
}

# Log state probabilities of every unit, from R's logistic distribution function.
disc_prior <- function(f, par) {
  lin <- function(b) as.numeric(f$X_mi %*% b)
  switch(f$kind,
    binary = { l <- lin(par$beta_mi); cbind(plogis(-l, log.p = TRUE), plogis(l, log.p = TRUE)) },
    ordinal = {
      cuts <- cumsum(c(par$theta_ord[1], exp(par$theta_ord[-1])))
      l <- lin(par$beta_mi)
      F <- cbind(0, sapply(cuts[1:2], function(c) plogis(c - l)), 1)
      log(F[, 2:4] - F[, 1:3])
    },
    categorical = {
      a <- cbind(0, f$X_mi %*% matrix(par$beta_mi, 2))
      a - log(rowSums(exp(a)))
    })
}

# The whole objective by enumeration over the states of every unit.
disc_oracle <- function(f, par) {
  P <- disc_prior(f, par)
  base <- f$X[, -(2 + seq_len(f$k)), drop = FALSE]
  bb <- par$b_fix[-(2 + seq_len(f$k))]; bp <- par$b_fix[2 + seq_len(f$k)]
  row_ll <- function(r, s) {
    if (f$obs[r] == 0) return(0)
    eta <- sum(base[r, ] * bb) + sum(f$coding[s, ] * bp)
    ll <- if (f$family[r] == "poisson") dpois(f$y[r], exp(eta), log = TRUE)
          else dbinom(f$y[r], 1, plogis(eta), log = TRUE)
    f$w[r] * ll
  }
  total <- 0
  post <- matrix(0, disc_units, f$S)
  for (u in seq_len(disc_units)) {
    rows <- which(f$unit == u - 1)
    lu <- sapply(seq_len(f$S), function(s) P[u, s] + sum(sapply(rows, row_ll, s = s)))
    if (is.na(f$state_u[u])) {
      m <- max(lu)
      lse <- m + log(sum(exp(lu - m)))
      total <- total + lse
      post[u, ] <- exp(lu - lse)
    } else {
      s <- f$state_u[u]
      total <- total + lu[s]
      post[u, s] <- 1
    }
  }
  list(nll = -total, post = post, P = P)
}

test_that("the discrete mixtures equal plain-R enumeration over the states", {
  for (kind in c("binary", "ordinal", "categorical")) {
    f <- disc_fixture(kind)
    obj <- mi_obj(f$L)
    par <- f$L$parameters
    want <- disc_oracle(f, par)
    expect_equal(obj$fn(), want$nll, tolerance = 1e-10, label = kind)
    rep <- obj$report()
    if (kind == "binary") {
      expect_equal(rep$mi_probability, want$post[, 2], tolerance = 1e-10)
      # a missing unit whose rows all weigh 0 keeps its prior probability
      expect_equal(rep$mi_probability[7], exp(want$P[7, 2]), tolerance = 1e-12)
    } else {
      expect_equal(rep$mi_state_probability, want$post, tolerance = 1e-10, label = kind)
      expect_equal(rep$mi_state_probability[7, ], exp(want$P[7, ]), tolerance = 1e-12)
    }
    if (kind == "ordinal") {
      expect_equal(rep$mi_expected_score, as.numeric(want$post %*% 1:3), tolerance = 1e-10)
      expect_equal(rep$mi_cutpoints, c(-0.4, -0.4 + 0.9))
    }
    expect_equal(rep$beta_mi, par$beta_mi)
    # The mixed rows add nothing to the per-row report of their own.
    L2 <- f$L
    L2$data$report_obs_nll <- 1
    onll <- mi_obj(L2)$report()$observation_nll
    expect_true(all(onll[f$unit %in% disc_missing] == 0))
    expect_true(all(onll[f$unit == 0 & f$obs == 1] != 0))

    # A tape recorded at one parameter value gives the value and gradient at another.
    set.seed(8)
    p1 <- obj$par + rnorm(length(obj$par), 0, 0.3)
    L1 <- lists_at(f$L, obj, p1)
    expect_equal(obj$fn(p1), disc_oracle(f, L1$parameters)$nll, tolerance = 1e-10, label = kind)
    expect_equal(as.numeric(obj$gr(p1)), numDeriv::grad(obj$fn, p1), tolerance = 1e-6, label = kind)
    expect_equal(obj$fn(p1), mi_obj(L1)$fn(), tolerance = 1e-12)
  }
})

test_that("discrete route edge cases: zero coefficients, two ordinal states, a default coding", {
  # Categorical with beta_mi all zero: every state has prior probability 1/S.
  f <- disc_fixture("categorical")
  f$L$parameters$beta_mi[] <- 0
  f$L$data$weights_i[] <- 0
  rep <- mi_obj(f$L)$report()
  miss <- disc_missing + 1
  expect_equal(rep$mi_state_probability[miss, ], matrix(1 / 3, 3, 3))
  expect_equal(mi_obj(f$L)$fn(), 4 * log(3))   # the observed units' priors only
  # Ordinal with two states: log plogis(c0 - lin) and log(1 - plogis(c0 - lin)).
  g <- disc_fixture("ordinal")
  x2 <- factor(c(2, 1, 1, NA, 1, 2, 2)[g$unit + 1], levels = 1:2, ordered = TRUE)
  L <- trv_lists(y = g$y, X_fix = g$X[, -4], trait_id = rep(0:1, 7), site_id = g$unit,
                 family = g$family)
  L <- trv_missing_predictor(L, x2, g$unit, col = 3, X_mi = g$X_mi)
  L$data$weights_i[] <- 0
  L$parameters$beta_mi <- c(0.3, -0.5)
  L$parameters$theta_ord <- 0.2
  expect_equal(L$data$X_fix[, 3], ifelse(is.na(x2), 0, contr.poly(2)[as.integer(x2)]))
  lin <- as.numeric(g$X_mi %*% c(0.3, -0.5))
  rep <- mi_obj(L)$report()
  expect_equal(rep$mi_state_probability[4, ], c(plogis(0.2 - lin[4]), 1 - plogis(0.2 - lin[4])))
  obs <- c(2, 1, 1, NA, 1, 2, 2)
  pr <- ifelse(obs == 1, plogis(0.2 - lin), 1 - plogis(0.2 - lin))
  expect_equal(mi_obj(L)$fn(), -sum(log(pr[-4])))
  expect_equal(rep$mi_expected_score, ifelse(is.na(obs), 1 + 1 - plogis(0.2 - lin), obs))
  # The default coding of an unordered factor: treatment dummies, the first level the reference.
  h <- disc_fixture("categorical")
  xc <- factor(h$state_u[h$unit + 1], levels = 1:3)
  L <- trv_lists(y = h$y, X_fix = h$X, trait_id = rep(0:1, 7), site_id = h$unit, family = h$family)
  L <- trv_missing_predictor(L, xc, h$unit, col = 3:4, X_mi = h$X_mi)
  dummies <- contr.treatment(3)[as.integer(xc), ]
  dummies[is.na(xc), ] <- 0
  expect_equal(unname(L$data$X_fix[, 3:4]), unname(dummies))
  expect_equal(nrow(L$data$X_fix_state), 3 * sum(h$unit %in% disc_missing))
})

test_that("the discrete routes register their ADREPORT items before b_fix", {
  for (kind in c("binary", "ordinal", "categorical")) {
    f <- disc_fixture(kind)
    sdr <- TMB::sdreport(mi_obj(f$L), ignore.parm.uncertainty = TRUE)
    want <- switch(kind, ordinal = c("beta_mi", "mi_cutpoints", "b_fix"), c("beta_mi", "b_fix"))
    expect_identical(unique(names(sdr$value)), want, label = kind)
  }
})

# ---- Continuous route ---------------------------------------------------------------------

# Nine units with two Gaussian rows each; units 2, 5 and 7 have a missing predictor; three groups;
# a phylogeny of six nodes (five carry units, one none).
cont_units <- 9
cont_missing <- c(2, 5, 7)

cont_fixture <- function(seed = 5, group = TRUE, phylo = TRUE) {
  set.seed(seed)
  unit <- rep(seq_len(cont_units) - 1, each = 2)
  trait <- rep(0:1, cont_units)
  n <- length(unit)
  z <- round(rnorm(n), 2)
  x_u <- round(rnorm(cont_units, 1, 1), 2)
  x_true <- x_u
  x_u[cont_missing + 1] <- NA
  y <- round(rnorm(n, 0.5 * x_true[unit + 1] + z), 2)
  y[4] <- NA
  X <- cbind(trait == 0, trait == 1, 0, z) * 1
  L <- trv_lists(y = y, X_fix = X, trait_id = trait, site_id = unit, family = "gaussian")
  w_u <- round(rnorm(cont_units), 2)
  X_mi <- cbind(1, w_u)
  grp <- rep(0:2, 3)
  node <- c(0, 1, 2, 3, 4, 0, 1, 2, 3)
  A <- NULL
  if (phylo) {
    tr <- ape::rtree(6)
    A <- ape::vcv(tr, corr = TRUE)
  }
  L <- trv_missing_predictor(L, x_u[unit + 1], unit, col = 3, X_mi = X_mi,
                             group = if (group) grp, phylo_node = if (phylo) node,
                             Ainv_phy = if (phylo) solve(A), log_det_A_phy = if (phylo) determinant(A)$modulus)
  P <- L$parameters
  P$b_fix <- c(0.3, -0.4, 0.8, 0.5)
  P$log_sigma_eps <- log(0.7)
  P$beta_mi <- c(0.9, 0.4)
  P$log_sigma_mi <- log(0.6)
  P$x_mis <- c(1.5, -0.2, 0.4)
  if (group) { P$u_mi_group <- c(0.5, -1, 0.3); P$log_sd_mi_group <- log(0.8) }
  if (phylo) { P$g_x <- round(rnorm(6), 2); P$log_sd_x <- log(0.5) }
  L$parameters <- P
  list(L = L, X = X, x_u = x_u, unit = unit, trait = trait, y = L$data$y, obs = L$data$is_y_observed,
       X_mi = X_mi, grp = grp, node = node, A = A, group = group, phylo = phylo)
}

test_that("the continuous route is the completed-column model plus the predictor's own density", {
  f <- cont_fixture()
  P <- f$L$parameters
  L <- f$L
  L$data$X_fix[f$unit %in% cont_missing, 3] <- 5   # whatever X_fix holds there is replaced
  obj <- mi_obj(L)
  x_full <- f$x_u
  x_full[cont_missing + 1] <- P$x_mis
  # The completed column, as a model without imputation (and its plain-R row density).
  Xc <- f$X
  Xc[, 3] <- x_full[f$unit + 1]
  C <- trv_lists(y = ifelse(f$obs == 1, f$y, NA), X_fix = Xc, trait_id = f$trait, site_id = f$unit)
  C$parameters$b_fix <- P$b_fix
  C$parameters$log_sigma_eps <- P$log_sigma_eps
  rows <- -sum(dnorm(f$y, as.numeric(Xc %*% P$b_fix), 0.7, log = TRUE)[f$obs == 1])
  expect_equal(mi_obj(C)$fn(), rows, tolerance = 1e-12)
  mu <- as.numeric(f$X_mi %*% P$beta_mi) + 0.8 * P$u_mi_group[f$grp + 1] + 0.5 * P$g_x[f$node + 1]
  own <- -sum(dnorm(x_full, mu, 0.6, log = TRUE)) - sum(dnorm(P$u_mi_group, log = TRUE)) -
    dmvnorm_r(P$g_x, rep(0, 6), f$A)
  expect_equal(obj$fn(), mi_obj(C)$fn() + own, tolerance = 1e-12)
  rep <- obj$report()
  expect_equal(rep$mi_x_full, x_full)
  expect_equal(rep$eta, as.numeric(Xc %*% P$b_fix))
  expect_equal(c(rep$sigma_mi, rep$sd_mi_group, rep$sd_x), c(0.6, 0.8, 0.5))
  expect_equal(rep$x_mis, P$x_mis)
  expect_equal(rep$g_x, P$g_x)
  sdr <- TMB::sdreport(obj, ignore.parm.uncertainty = TRUE)
  expect_identical(unique(names(sdr$value)),
                   c("log_sd_mi_group", "sd_mi_group", "log_sd_x", "sd_x", "beta_mi", "log_sigma_mi",
                     "sigma_mi", "b_fix"))
  # gradients, and a tape that serves another parameter value
  set.seed(2)
  p1 <- obj$par + rnorm(length(obj$par), 0, 0.2)
  expect_equal(as.numeric(obj$gr(p1)), numDeriv::grad(obj$fn, p1), tolerance = 1e-7)
  expect_equal(obj$fn(p1), mi_obj(lists_at(L, obj, p1))$fn(), tolerance = 1e-12)
  # without group and phylogenetic effects, and with no unit missing
  g <- cont_fixture(group = FALSE, phylo = FALSE)
  expect_null(mi_obj(g$L)$report()$sd_mi_group)
  x_all <- g$x_u
  x_all[cont_missing + 1] <- c(1, 2, 3)
  N <- trv_lists(y = ifelse(g$obs == 1, g$y, NA), X_fix = g$X, trait_id = g$trait, site_id = g$unit)
  N <- trv_missing_predictor(N, x_all[g$unit + 1], g$unit, col = 3, X_mi = g$X_mi)
  expect_length(N$parameters$x_mis, 0)
  N$parameters[c("b_fix", "log_sigma_eps", "beta_mi", "log_sigma_mi")] <-
    g$L$parameters[c("b_fix", "log_sigma_eps", "beta_mi", "log_sigma_mi")]
  Xn <- g$X; Xn[, 3] <- x_all[g$unit + 1]
  want <- -sum(dnorm(g$y, as.numeric(Xn %*% N$parameters$b_fix), 0.7, log = TRUE)[g$obs == 1]) -
    sum(dnorm(x_all, as.numeric(g$X_mi %*% c(0.9, 0.4)), 0.6, log = TRUE))
  expect_equal(mi_obj(N)$fn(), want, tolerance = 1e-12)
})

# Minus the log marginal density of the observed rows and the observed predictor values, when x
# over all units is N(X_mi beta, Vx), y = the other columns + b x[unit] + extra + e_y, the extra
# part N(0, Vextra) independent of x.
cont_marginal_nll <- function(f, P, Vx, Vextra = 0) {
  n_u <- cont_units
  mx <- as.numeric(f$X_mi %*% P$beta_mi)
  Z <- outer(f$unit, seq_len(n_u) - 1, `==`) * 1
  b <- P$b_fix[3]
  my <- as.numeric(f$X[, -3] %*% P$b_fix[-3]) + b * as.numeric(Z %*% mx)
  Vy <- b^2 * Z %*% Vx %*% t(Z) + Vextra + diag(exp(2 * P$log_sigma_eps), nrow(Z))
  Cyx <- b * Z %*% Vx
  r <- f$obs == 1; o <- !is.na(f$x_u)
  V <- rbind(cbind(Vy[r, r], Cyx[r, o]), cbind(t(Cyx[r, o]), Vx[o, o]))
  -dmvnorm_r(c(f$y[r], f$x_u[o]), c(my[r], mx[o]), V)
}

test_that("with Gaussian rows the Laplace marginal of the continuous route is the dense normal density", {
  f <- cont_fixture()
  P <- f$L$parameters
  obj <- mi_obj(f$L, random = f$L$random)
  expect_setequal(f$L$random, c("x_mis", "u_mi_group", "g_x"))
  G <- outer(f$grp, 0:2, `==`) * 1
  N <- outer(f$node, 0:5, `==`) * 1
  Vx <- 0.8^2 * G %*% t(G) + 0.5^2 * N %*% f$A %*% t(N) + diag(0.6^2, cont_units)
  expect_equal(as.numeric(obj$fn(obj$par)), cont_marginal_nll(f, P, Vx), tolerance = 1e-8)
  # The imputed column and the site factors of the row pass add up in one marginal.
  S <- trv_site_blocks(f$L, d_B = 1)
  S$parameters$theta_rr_B <- c(0.7, -0.4)
  obj <- mi_obj(S, random = S$random)
  lam <- c(0.7, -0.4)[f$trait + 1]
  same_site <- outer(f$unit, f$unit, `==`)
  expect_equal(as.numeric(obj$fn(obj$par)), cont_marginal_nll(f, P, Vx, outer(lam, lam) * same_site),
               tolerance = 1e-8)
})

test_that("with 30% missing at random the imputing fit recovers the complete-data coefficients", {
  # Three Gaussian traits per unit share the predictor x, which depends on z; whether x is missing
  # depends on z only (missing at random).
  set.seed(1)
  n <- 200; nt <- 3
  z <- rnorm(n)
  x <- 0.5 + 0.7 * z + rnorm(n, 0, 0.7)
  miss <- runif(n) < plogis(-0.85 + 0.5 * z)
  unit <- rep(seq_len(n) - 1, each = nt); trait <- rep(seq_len(nt) - 1, n)
  xr <- x[unit + 1]; zr <- z[unit + 1]
  y <- c(1, -0.5, 0.3)[trait + 1] + 0.8 * xr - 0.6 * zr + rnorm(n * nt, 0, 0.5)
  tr <- factor(trait)
  full <- summary(lm(y ~ 0 + tr + xr + zr))$coefficients
  cc <- summary(lm(y ~ 0 + tr + xr + zr, subset = !miss[unit + 1]))$coefficients
  L <- trv_lists(y = y, X_fix = cbind(outer(trait, 0:2, `==`) * 1, 0, zr), trait_id = trait, site_id = unit)
  L <- trv_map_unused(trv_missing_predictor(L, ifelse(miss[unit + 1], NA, xr), unit, col = 4, X_mi = cbind(1, z)))
  obj <- mi_obj(L, random = L$random)
  opt <- nlminb(obj$par, obj$fn, obj$gr)
  expect_equal(opt$convergence, 0)
  est <- summary(TMB::sdreport(obj), "fixed")
  b <- est[rownames(est) == "b_fix", ]
  expect_gt(mean(miss), 0.25)
  expect_lt(mean(miss), 0.35)
  # Without the missing values the estimates cannot equal the complete-data ones; they differ by
  # about sqrt(se^2 - se_full^2), near half a complete-data standard error here.
  expect_true(all(abs(b[, 1] - full[, 1]) < 1.5 * full[, 2]))
  # Complete-case analysis loses precision on every coefficient; the rows of the units with a
  # missing value give most of it back on the trait intercepts, less on the slopes.
  expect_true(all(b[, 2] < cc[, 2]))
  expect_true(all(b[1:3, 2] < 0.93 * cc[1:3, 2]))
  expect_true(all(b[, 2] < 1.2 * full[, 2]))
  expect_true(all(cc[, 2] > 1.15 * full[, 2]))
  beta <- est[rownames(est) == "beta_mi", ]
  expect_true(all(abs(beta[, 1] - c(0.5, 0.7)) < 3 * beta[, 2]))
})

# ---- Refusals --------------------------------------------------------------------------------

test_that("bad shapes and indices of the imputation are refused by name, and R lives on", {
  cf <- cont_fixture()$L
  disc <- lapply(c(binary = "binary", ordinal = "ordinal", categorical = "categorical"),
                 function(k) disc_fixture(k)$L)
  n_obs <- length(cf$data$y)
  edit <- function(L, fn) fn(L)
  cases <- list(
    list(cf, function(L) { L$data$mi_col <- 4; L }, "mi_col must be a column of X_fix"),
    list(cf, function(L) { L$data$mi_col <- -1; L }, "mi_col must be a column of X_fix"),
    list(cf, function(L) { L$data$mi_missing_index[2] <- cont_units; L }, "mi_missing_index out of range"),
    list(cf, function(L) { L$data$mi_unit_id <- L$data$mi_unit_id[-1]; L }, "mi_unit_id must have n_obs entries"),
    list(cf, function(L) { L$data$mi_unit_id[3] <- cont_units; L }, "mi_unit_id out of range"),
    list(cf, function(L) { L$data$mi_unit_id[3] <- -1; L }, "mi_unit_id out of range"),
    list(cf, function(L) { L$data$X_mi <- L$data$X_mi[-1, ]; L },
         "X_mi must have one row per unit (the length of mi_x_unit)"),
    list(cf, function(L) { L$data$mi_group_index <- L$data$mi_group_index[-1]; L },
         "mi_group_index must have one entry per unit (the length of mi_x_unit)"),
    list(cf, function(L) { L$data$mi_group_index[1] <- 3; L }, "mi_group_index out of range"),
    list(cf, function(L) { L$data$n_aug_phy <- -1; L }, "n_aug_phy must be non-negative"),
    list(cf, function(L) { L$data$mi_species_node_id <- numeric(2); L },
         "mi_species_node_id must have one entry per unit (the length of mi_x_unit)"),
    list(cf, function(L) { L$data$mi_species_node_id[2] <- 6; L }, "mi_species_node_id out of range"),
    list(cf, function(L) { L$data$n_aug_phy <- 7; L }, "Ainv_phy_rr must be n_aug_phy x n_aug_phy"),
    list(cf, function(L) { L$parameters$beta_mi <- 0; L }, "beta_mi must have one entry per column of X_mi"),
    list(cf, function(L) { L$parameters$log_sigma_mi <- numeric(0); L }, "log_sigma_mi must have at least one entry"),
    list(cf, function(L) { L$parameters$x_mis <- 1:2; L },
         "x_mis must have one entry per entry of mi_missing_index"),
    list(cf, function(L) { L$parameters$log_sd_mi_group <- numeric(0); L },
         "log_sd_mi_group must have at least one entry"),
    list(cf, function(L) { L$parameters$g_x <- numeric(5); L }, "g_x must have n_aug_phy entries"),
    list(cf, function(L) { L$parameters$log_sd_x <- numeric(0); L }, "log_sd_x must have at least one entry"),
    list(cf, function(L) { L$data$mi_x_unit[1] <- NA; L },
         "mi_x_unit must be finite at every unit not in mi_missing_index"),
    list(disc$ordinal, function(L) { L$data$mi_n_state <- 1; L }, "mi_n_state must be at least 2"),
    list(disc$categorical, function(L) { L$data$mi_n_state <- 0; L }, "mi_n_state must be at least 2"),
    list(disc$binary, function(L) { L$data$mi_col <- 5; L }, "mi_col must be a column of X_fix"),
    list(disc$binary, function(L) { L$data$mi_observed_unit <- L$data$mi_observed_unit[-1]; L },
         "mi_observed_unit must have one entry per unit (the length of mi_x_unit)"),
    list(disc$binary, function(L) { L$data$mi_observed_unit[1] <- 2; L },
         "mi_observed_unit must hold 0 or 1 per unit"),
    list(disc$binary, function(L) { L$data$mi_x_unit[1] <- 0.5; L },
         "mi_x_unit of an observed unit must be 0 or 1"),
    list(disc$ordinal, function(L) { L$data$mi_x_unit[1] <- 4; L },
         "mi_x_unit of an observed unit must be a state number in 1..mi_n_state"),
    list(disc$categorical, function(L) { L$data$mi_x_unit[1] <- 0; L },
         "mi_x_unit of an observed unit must be a state number in 1..mi_n_state"),
    list(disc$categorical, function(L) { L$data$mi_unit_id[1] <- 7; L }, "mi_unit_id out of range"),
    list(disc$binary, function(L) {
      L$data$family_id_vec[9] <- trv_family_ids[["multinomial"]]; L$data$multinom_K_per_trait <- c(1, 1); L },
      "grouped categorical rows cannot belong to a unit whose discrete missing predictor is missing"),
    list(disc$ordinal, function(L) { L$data$X_mi <- L$data$X_mi[1:3, ]; L },
         "X_mi must have one row per unit (the length of mi_x_unit)"),
    list(disc$ordinal, function(L) { L$data$X_fix_state <- L$data$X_fix_state[, -1]; L },
         "X_fix_state must have one column per column of X_fix"),
    list(disc$ordinal, function(L) { L$data$mi_state_row <- numeric(3); L }, "mi_state_row must have n_obs entries"),
    list(disc$categorical, function(L) {
      L$data$mi_state_row[L$data$mi_unit_id == 6] <- nrow(L$data$X_fix_state) - 2; L },
      "mi_state_row out of range (each missing unit's row needs mi_n_state rows of X_fix_state)"),
    list(disc$ordinal, function(L) { L$data$mi_state_row[3] <- -1; L },
         "mi_state_row out of range (each missing unit's row needs mi_n_state rows of X_fix_state)"),
    list(disc$categorical, function(L) { L$parameters$beta_mi <- numeric(2); L },
         "beta_mi must have (mi_n_state - 1) x ncol(X_mi) entries"),
    list(disc$binary, function(L) { L$parameters$beta_mi <- numeric(4); L },
         "beta_mi must have one entry per column of X_mi"),
    list(disc$ordinal, function(L) { L$parameters$theta_ord <- 0; L },
         "theta_ord must have at least mi_n_state - 1 entries"))
  for (cs in cases) {
    msg <- paste0("Tarvelle_multi: ", cs[[3]])
    expect_error(mi_obj(cs[[2]](cs[[1]])), msg, fixed = TRUE, label = cs[[3]])
  }
  # Routes that would score a missing unit's rows at the placeholder (or with a residual sd of 0)
  # are refused; while such a route is itself not built, its own refusal comes first.
  replicated <- function(L) {
    trv_temporal(L, series = rep(0, L$data$n_sites), occasion = seq_len(L$data$n_sites) - 1,
                 replicated = TRUE)
  }
  routes <- list(
    list(function(L) { L$data$use_exact_pair_marginal <- 1; L }, "use_exact_pair_marginal",
         "use_exact_pair_marginal"),
    list(replicated, "use_temporal_B", "the replicated temporal likelihood"))
  for (rt in routes) {
    ex <- rt[[1]](disc$binary)
    m <- tryCatch({ mi_obj(ex); "" }, error = function(e) conditionMessage(e))
    if (grepl("not supported yet", m)) {
      expect_identical(m, sprintf("Tarvelle_multi: %s = 1 is not supported yet", rt[[2]]))
    } else {
      expect_identical(m, paste("Tarvelle_multi: a discrete missing predictor (mi_family 1 to 3) cannot",
                                "be combined with", rt[[3]]))
    }
  }
  expect_true(is.finite(mi_obj(cf)$fn()))
  for (L in disc) expect_true(is.finite(mi_obj(L)$fn()))
})

test_that("switches of the imputation that are off leave the model as it is", {
  f <- disc_fixture("binary")
  L <- f$L
  L$data$mi_x_unit[] <- NA      # nothing of the imputation is read
  L$data$mi_unit_id <- L$data$mi_unit_id + 100
  for (ed in list(list(has_mi = 0), list(has_mi = 1, mi_family = 4), list(has_mi = 2))) {
    M <- L
    M$data[names(ed)] <- ed
    C <- trv_lists(y = ifelse(f$obs == 1, f$y, NA), X_fix = L$data$X_fix, trait_id = rep(0:1, 7),
                   site_id = f$unit, family = f$family)
    C$data$weights_i <- f$w
    C$parameters$b_fix <- L$parameters$b_fix
    expect_equal(mi_obj(M)$fn(), mi_obj(C)$fn(), label = paste(names(ed), ed, collapse = " "))
  }
  # a group or phylogenetic switch alone, with the imputation off, reads nothing either
  M <- L
  M$data$has_mi <- 0; M$data$has_mi_group <- 1; M$data$has_mi_phylo <- 1
  expect_true(is.finite(mi_obj(M)$fn()))
})

test_that("the builder refuses inputs it cannot map, naming the argument", {
  unit <- rep(0:3, each = 2)
  L <- trv_lists(y = rnorm(8), X_fix = cbind(rep(1, 8), 0), trait_id = numeric(8), site_id = unit)
  x <- c(1, 1, NA, NA, 2, 2, 3, 3)
  cases <- list(
    list(function() trv_missing_predictor(L, x[-1], unit, 2), "x must have one entry per row"),
    list(function() trv_missing_predictor(L, x, unit[-1], 2), "unit must have one entry per row"),
    list(function() trv_missing_predictor(L, replace(x, 2, 5), unit, 2), "x must take one value per unit"),
    list(function() trv_missing_predictor(L, replace(x, 2, NA), unit, 2), "x must take one value per unit"),
    list(function() trv_missing_predictor(L, x, unit, 3), "col must name columns of X_fix"),
    list(function() trv_missing_predictor(L, x, unit, 1:2), "col must be one column of X_fix"),
    list(function() trv_missing_predictor(L, x, unit, 2, kind = "binary"), "x must be 0 or 1"),
    list(function() trv_missing_predictor(L, factor(rep(1, 8)), unit, 2), "x must have at least 2 levels"),
    list(function() trv_missing_predictor(L, factor(x), unit, 2), "col must have one column per column of coding"),
    list(function() trv_missing_predictor(L, factor(x), unit, 2, coding = matrix(1:2)),
         "coding must have one row per level of x"),
    list(function() trv_missing_predictor(L, x, unit, 2, X_mi = cbind(1, rep(2, 4))), "X_mi must have full column rank"),
    list(function() trv_missing_predictor(L, x, unit, 2, X_mi = matrix(1, 3, 1)), "unit must lie below nrow(X_mi)"),
    list(function() trv_missing_predictor(L, x > 1, unit, 2, group = 0:3), "continuous predictor only"),
    list(function() trv_missing_predictor(L, x, unit, 2, group = 0:2), "group must have one entry per unit"),
    list(function() trv_missing_predictor(L, x, unit, 2, phylo_node = 0:3), "give Ainv_phy and log_det_A_phy"))
  for (cs in cases) expect_error(cs[[1]](), cs[[2]], fixed = TRUE, label = cs[[2]])
})

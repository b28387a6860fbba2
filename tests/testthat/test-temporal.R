# Temporal processes: dedicated states along a forest of predecessors, the occasion AR(1) of the
# site scores, and the replicated likelihood of the Gaussian rows of each site and trait.

tmp_obj <- function(L, random = NULL, map = L$map) {
  TMB::MakeADFun(L$data, L$parameters, map = map, random = random, DLL = "Tarvelle", silent = TRUE)
}

# A forest of seven states: state 0 is the predecessor of both 1 and 2, the gaps are irregular,
# and states 4 and 5 form a second tree.
forest <- list(pred = c(-1, 0, 0, 2, -1, 4, 1), gap = c(0, 1, 3, 2, 0, 1, 5),
               elapsed = c(0, 0.7, 2.5, 0.3, 0, 1.9, 4.0))

# Correlation of the states implied by the forest, from the path lengths to the common ancestor:
# phi^(total gap) or exp(-lambda * total elapsed time), 0 across trees.
forest_correlation <- function(f, step) {
  S <- length(f$pred)
  ancestors <- lapply(seq_len(S), function(s) {
    a <- s; d <- 0
    while (f$pred[a[length(a)]] >= 0) {
      d <- c(d, d[length(d)] + step[a[length(a)]])
      a <- c(a, f$pred[a[length(a)]] + 1)
    }
    list(node = a, depth = d)   # depth: distance from s up to each ancestor
  })
  C <- matrix(0, S, S)
  for (i in seq_len(S)) for (j in seq_len(S)) {
    ai <- ancestors[[i]]; aj <- ancestors[[j]]
    common <- intersect(ai$node, aj$node)
    if (length(common)) {
      k <- common[1]
      C[i, j] <- ai$depth[match(k, ai$node)] + aj$depth[match(k, aj$node)]
    } else C[i, j] <- Inf
  }
  C
}

# Gaussian rows of n_traits traits over the states, `per_state` rows per state and trait.
states_lists <- function(structure = 0, rank = 1, unique = 1, n_traits = 3, per_state = 1,
                         f = forest, seed = 1) {
  set.seed(seed)
  S <- length(f$pred)
  state <- rep(rep(seq_len(S) - 1, each = n_traits), per_state)
  trait <- rep(rep(seq_len(n_traits) - 1, S), per_state)
  n <- length(state)
  X <- outer(trait, seq_len(n_traits) - 1, `==`) * 1
  L <- trv_lists(y = rnorm(n), X_fix = X, trait_id = trait, site_id = rep(0, n))
  d <- L$data
  d$use_temporal <- 1; d$temporal_state_id <- as.double(state)
  d$temporal_predecessor <- f$pred; d$temporal_gap <- f$gap; d$temporal_elapsed <- f$elapsed
  d$n_temporal_states <- S; d$temporal_structure <- structure
  d$temporal_rank <- rank; d$temporal_unique <- unique
  L$data <- d
  p <- L$parameters
  p$b_fix <- rnorm(n_traits)
  p$theta_temporal_time <- 0.4
  p$theta_temporal_rr <- rnorm(max(0, rank * n_traits - rank * (rank - 1) / 2))
  p$theta_temporal_diag <- log(runif(n_traits, 0.4, 1.2))
  p$z_temporal <- matrix(rnorm(max(1, rank) * S), max(1, rank), S)
  p$q_temporal <- matrix(rnorm(n_traits * S), n_traits, S)
  p$log_sigma_eps <- log(0.5)
  L$parameters <- p
  L$map$theta_temporal_time <- NULL
  L
}

test_that("the states' implied covariance is phi^gap or exp(-lambda * elapsed) along the forest", {
  for (structure in 0:1) {
    L <- states_lists(structure = structure, rank = 1, unique = 1)
    S <- length(forest$pred)
    theta <- L$parameters$theta_temporal_time
    R <- if (structure == 0) {
      (0.999999 * tanh(theta))^forest_correlation(forest, forest$gap)
    } else exp(-exp(theta) * forest_correlation(forest, forest$elapsed))
    # The states are linear in the innovations: column j of the map is the state vector
    # reported at the j-th unit innovation.
    obj <- tmp_obj(L)
    A_z <- A_q <- matrix(0, S, S)
    sd <- exp(L$parameters$theta_temporal_diag)
    for (j in seq_len(S)) {
      z <- numeric(S); z[j] <- 1
      q <- matrix(0, 3, S); q[2, j] <- 1
      p <- obj$par
      p[names(p) == "z_temporal"] <- z
      p[names(p) == "q_temporal"] <- q
      rep <- obj$report(p)
      A_z[, j] <- rep$z_temporal_state[1, ]
      A_q[, j] <- rep$q_temporal_state[2, ]
    }
    label <- paste("structure", structure)
    expect_equal(A_z %*% t(A_z), R, tolerance = 1e-12, label = label)
    expect_equal(A_q %*% t(A_q), sd[2]^2 * R, tolerance = 1e-12, label = label)
    # a start carries its innovation unchanged, and only forward links carry weight
    expect_true(all(A_z[upper.tri(A_z)] == 0))
    expect_equal(A_z[1, 1], 1)
    expect_equal(A_q[5, 5], sd[2])
  }
})

test_that("the Laplace marginal of Gaussian rows on the states is the dense normal density", {
  nt <- 3
  for (cs in list(list(structure = 0, rank = 2, unique = 1), list(structure = 1, rank = 1, unique = 1),
                  list(structure = 0, rank = 0, unique = 1), list(structure = 1, rank = 2, unique = 0))) {
    L <- states_lists(structure = cs$structure, rank = cs$rank, unique = cs$unique, n_traits = nt,
                      per_state = 2, seed = 3)
    L$data$is_y_observed[c(2, 9, 30)] <- 0
    random <- c(if (cs$rank > 0) "z_temporal", if (cs$unique == 1) "q_temporal")
    map <- L$map
    if (cs$rank == 0) map$z_temporal <- factor(rep(NA, length(L$parameters$z_temporal)))
    if (cs$unique == 0) {
      map$q_temporal <- factor(rep(NA, length(L$parameters$q_temporal)))
      map$theta_temporal_diag <- factor(rep(NA, nt))
    }
    obj <- tmp_obj(L, random = random, map = map)
    f <- obj$fn(obj$par)

    P <- L$parameters; d <- L$data
    theta <- P$theta_temporal_time
    R <- if (cs$structure == 0) (0.999999 * tanh(theta))^forest_correlation(forest, forest$gap) else
      exp(-exp(theta) * forest_correlation(forest, forest$elapsed))
    obs <- d$is_y_observed == 1
    t <- d$trait_id[obs] + 1; r <- d$temporal_state_id[obs] + 1
    V <- diag(0.25, sum(obs))
    if (cs$rank > 0) {
      Lam <- unpack_r(P$theta_temporal_rr, nt, cs$rank)
      V <- V + (Lam %*% t(Lam))[t, t] * R[r, r]
    }
    if (cs$unique == 1) V <- V + outer(t, t, `==`) * outer(exp(P$theta_temporal_diag)[t], exp(P$theta_temporal_diag)[t]) * R[r, r]
    want <- dense_mvn_nll(d$y[obs] - P$b_fix[t], V)
    expect_equal(as.numeric(f), want, tolerance = 1e-9, label = paste(unlist(cs), collapse = " "))
  }
})

test_that("the row term, the priors and the reports of the states match plain R", {
  L <- states_lists(structure = 0, rank = 2, unique = 1)
  P <- L$parameters; d <- L$data
  obj <- tmp_obj(L)
  rep <- obj$report()
  Lam <- unpack_r(P$theta_temporal_rr, 3, 2)
  t <- d$trait_id + 1; r <- d$temporal_state_id + 1
  eta <- P$b_fix[t] + rowSums(Lam[t, ] * t(rep$z_temporal_state)[r, ]) + rep$q_temporal_state[cbind(t, r)]
  expect_equal(rep$eta, eta)
  expect_equal(obj$fn(), -sum(dnorm(P$z_temporal, log = TRUE)) - sum(dnorm(P$q_temporal, log = TRUE)) -
                 sum(dnorm(d$y, eta, 0.5, log = TRUE)))
  expect_equal(rep$Lambda_temporal, Lam)
  expect_equal(rep$phi_temporal, 0.999999 * tanh(0.4))
  expect_equal(rep$ou_rate, exp(0.4))
  expect_equal(rep$temporal_sd, exp(P$theta_temporal_diag))

  # rank 0: one zero row of states, no prior on z_temporal; no unique part: no report of it
  L0 <- states_lists(structure = 1, rank = 0, unique = 1)
  rep0 <- tmp_obj(L0)$report()
  expect_equal(rep0$Lambda_temporal, matrix(0, 3, 1))
  expect_equal(rep0$z_temporal_state, matrix(0, 1, 7))
  f0 <- tmp_obj(L0)$fn()
  L0$parameters$z_temporal[] <- 50
  expect_equal(tmp_obj(L0)$fn(), f0)
  expect_false("q_temporal_state" %in% names(tmp_obj(states_lists(rank = 1, unique = 0))$report()))
})

test_that("carry-over weights at the documented points", {
  # phi = 0.5, gap 3: a = 0.125, b = sqrt(1 - 0.015625)
  f <- list(pred = c(-1, 0), gap = c(0, 3), elapsed = c(0, 0))
  L <- states_lists(structure = 0, rank = 1, unique = 0, f = f)
  L$parameters$theta_temporal_time <- atanh(0.5 / 0.999999)
  L$parameters$theta_temporal_rr[] <- 1
  L$parameters$z_temporal[] <- c(2, 1)
  expect_equal(tmp_obj(L)$report()$z_temporal_state[1, ], c(2, 0.25 + sqrt(1 - 0.015625)), tolerance = 1e-14)
  # Ornstein-Uhlenbeck near 2 lambda e = 1e-4: the series below (accurate to the last digits
  # where 1 - exp(-x) would cancel), 1 - exp(-x) from 1e-4 on
  for (x in c(2e-9, 5e-5, 1e-4, 3e-4)) {
    f <- list(pred = c(-1, 0), gap = c(0, 1), elapsed = c(0, x / 2))
    L <- states_lists(structure = 1, rank = 1, unique = 0, f = f)
    L$parameters$theta_temporal_time <- 0
    L$parameters$z_temporal[] <- c(0, 1)
    expect_equal(tmp_obj(L)$report()$z_temporal_state[1, 2], sqrt(-expm1(-x)),
                 tolerance = if (x < 1e-4) 1e-15 else 1e-11, label = format(x))
  }
})

# Sites in series of occasions (in scrambled order), two site factors, no rows observed, so the
# objective is the prior of the scores alone.
occasion_lists <- function(series, occasion, phi_theta = 0.7, d_B = 2, seed = 2) {
  set.seed(seed)
  ns <- length(series)
  L <- trv_lists(y = rep(NA, 2 * ns), X_fix = matrix(1, 2 * ns, 1), trait_id = rep(0:1, ns),
                 site_id = rep(seq_len(ns) - 1, each = 2))
  L <- trv_site_blocks(L, d_B = d_B)
  L <- trv_temporal(L, series = series, occasion = occasion)
  L$parameters$z_B[] <- rnorm(d_B * ns)
  L$parameters$theta_temporal_phi <- phi_theta
  L
}

test_that("the occasion AR(1) prior is the dense AR(1) density of each series", {
  series <- c("b", "a", "a", "c", "b", "a", "b", "a")
  occasion <- c(2005, 2001, 2003, 1990, 2004, 2002, 2006, 2000)
  for (th in c(0.7, -1.2, 4)) {
    L <- occasion_lists(series, occasion, phi_theta = th)
    obj <- tmp_obj(L)
    phi <- 0.999999 * tanh(th)
    want <- 0
    for (s in unique(series)) {
      idx <- which(series == s)
      idx <- idx[order(occasion[idx])]
      tt <- occasion[idx]
      V <- phi^abs(outer(tt, tt, `-`))
      for (k in 1:2) want <- want + dense_mvn_nll(L$parameters$z_B[k, idx], V)
    }
    expect_equal(obj$fn(), want, tolerance = 1e-9, label = paste("theta", th))
    expect_equal(obj$report()$phi, phi)
  }
  # temporal_iid_total = 1: the rows are still scored one by one
  L <- occasion_lists(series, occasion)
  L$data$is_y_observed[] <- 1; L$data$y[] <- 0.3
  rep <- tmp_obj(L)$report()
  L2 <- L; L2$data$is_y_observed[] <- 0
  expect_equal(tmp_obj(L)$fn() - tmp_obj(L2)$fn(), -sum(dnorm(0.3, rep$eta, 1, log = TRUE)))
})

test_that("two sites at the previous occasion: the one with the smaller index is the predecessor", {
  # trv_temporal refuses two sites at one occasion; the template's rule is set on the data
  L <- occasion_lists(series = c(0, 0, 0, 0), occasion = c(1, 0, 2, 3), d_B = 1)
  L$data$temporal_time_index <- c(1, 0, 0, 2)
  z <- c(0.3, -1.1, 0.8, 0.5)
  L$parameters$z_B[] <- z
  phi <- 0.999999 * tanh(0.7); s <- sqrt(1 - phi^2)
  want <- -dnorm(z[1], phi * z[2], s, log = TRUE) - dnorm(z[2], log = TRUE) - dnorm(z[3], log = TRUE) -
    dnorm(z[4], phi * z[1], s, log = TRUE)
  expect_equal(tmp_obj(L)$fn(), want)
})

# Gaussian rows of two traits at sites visited on occasions of two series, each site and trait with
# two to four rows, rows in scrambled order.
replicated_lists <- function(d_B = 0, seed = 5) {
  set.seed(seed)
  series <- c("x", "x", "y", "x", "y")
  occasion <- c(0, 1, 0, 2, 1)
  ns <- length(series); nt <- 2
  cells <- expand.grid(t = 0:(nt - 1), s = 0:(ns - 1))
  m <- sample(2:4, nrow(cells), replace = TRUE)
  trait <- rep(cells$t, m); site <- rep(cells$s, m)
  o <- sample(length(trait))
  trait <- trait[o]; site <- site[o]
  X <- cbind(1, rnorm(length(trait)))
  L <- trv_lists(y = rnorm(length(trait)), X_fix = X, trait_id = trait, site_id = site, n_traits = nt,
                 n_sites = ns)
  if (d_B > 0) L <- trv_site_blocks(L, d_B = d_B)
  L <- trv_temporal(L, series = series, occasion = occasion, replicated = TRUE)
  L$parameters$b_fix <- c(0.2, -0.4)
  L$parameters$theta_diag_B <- c(-0.3, 0.4)
  L$parameters$log_sigma_eps <- log(0.7)
  L$parameters$theta_temporal_phi <- 0.5
  if (d_B > 0) L$parameters$theta_rr_B <- c(0.8, -0.5)
  L$series <- series; L$occasion <- occasion
  L
}

test_that("the replicated likelihood is the dense normal density of each site and trait", {
  L <- replicated_lists()
  L$data$report_obs_nll <- 1
  obj <- tmp_obj(L)
  d <- L$data; P <- L$parameters
  eta <- as.numeric(d$X_fix %*% P$b_fix)
  want <- 0
  for (s in 0:4) for (t in 0:1) {
    i <- which(d$site_id == s & d$trait_id == t)
    V <- exp(2 * P$theta_diag_B[t + 1]) + diag(0.49, length(i))
    want <- want + dense_mvn_nll(d$y[i] - eta[i], V)
  }
  expect_equal(obj$fn(), want, tolerance = 1e-12)
  # the row loop scored nothing: the per-row report is all zeros
  expect_equal(obj$report()$observation_nll, numeric(length(d$y)))
})

test_that("occasion AR(1) scores and replicated rows: the Laplace marginal is the dense normal", {
  L <- replicated_lists(d_B = 1)
  obj <- tmp_obj(L, random = "z_B")
  d <- L$data; P <- L$parameters
  phi <- 0.999999 * tanh(P$theta_temporal_phi)
  same <- outer(L$series, L$series, `==`)
  RB <- same * phi^abs(outer(L$occasion, L$occasion, `-`))
  s <- d$site_id + 1; t <- d$trait_id + 1
  lam <- P$theta_rr_B
  V <- outer(lam[t], lam[t]) * RB[s, s] +
    outer(s, s, `==`) * outer(t, t, `==`) * exp(2 * P$theta_diag_B[t]) + diag(0.49, length(s))
  want <- dense_mvn_nll(d$y - as.numeric(d$X_fix %*% P$b_fix), V)
  expect_equal(as.numeric(obj$fn(obj$par)), want, tolerance = 1e-9)
})

test_that("gradients in the correlation parameters match numDeriv, tapes serve other values", {
  fits <- list(
    replicated = { L <- replicated_lists(d_B = 1); list(L = L, random = "z_B") },
    ar1_states = { L <- states_lists(structure = 0, rank = 1, unique = 1, per_state = 2)
                   list(L = L, random = c("z_temporal", "q_temporal")) },
    ou_states = { L <- states_lists(structure = 1, rank = 1, unique = 1, per_state = 2)
                  list(L = L, random = c("z_temporal", "q_temporal")) })
  for (nm in names(fits)) {
    L <- fits[[nm]]$L
    obj <- tmp_obj(L, random = fits[[nm]]$random)
    p0 <- obj$par
    g <- as.numeric(obj$gr(p0))
    gn <- numDeriv::grad(function(p) obj$fn(p), p0, method.args = list(r = 6))
    expect_equal(g, gn, tolerance = 1e-6, label = nm)
    # recorded at p0, evaluated at p1, against an object recorded at p1
    p1 <- p0
    which_corr <- names(p1) %in% c("theta_temporal_phi", "theta_temporal_time")
    p1[which_corr] <- -p1[which_corr] - 0.9
    p1[names(p1) == "theta_diag_B"] <- p1[names(p1) == "theta_diag_B"] + 0.3
    L1 <- L
    pl <- obj$env$parList(p1)
    L1$parameters[names(pl)] <- pl
    obj1 <- tmp_obj(L1, random = fits[[nm]]$random)
    expect_equal(as.numeric(obj$fn(p1)), as.numeric(obj1$fn(obj1$par)), tolerance = 1e-9, label = nm)
    expect_equal(as.numeric(obj$gr(p1)), as.numeric(obj1$gr(obj1$par)), tolerance = 1e-7, label = nm)
  }
  # An Ornstein-Uhlenbeck tape recorded where 2 lambda e is above the series switch, evaluated
  # below it
  f <- list(pred = c(-1, 0), gap = c(0, 1), elapsed = c(0, 1e-4))
  L <- states_lists(structure = 1, rank = 1, unique = 0, f = f)
  L$parameters$theta_temporal_time <- log(10)
  obj <- tmp_obj(L)
  p <- obj$par; p[names(p) == "theta_temporal_time"] <- log(0.1)
  L$parameters$theta_temporal_time <- log(0.1)
  expect_equal(obj$fn(p), tmp_obj(L)$fn(), tolerance = 1e-13)
  expect_equal(obj$gr(p), tmp_obj(L)$gr(), tolerance = 1e-10)
})

test_that("temporal metadata, shapes and blocks are refused with their messages; R survives", {
  st <- states_lists(structure = 0, rank = 1, unique = 1)
  rp <- replicated_lists(d_B = 1)
  sd <- function(...) { v <- list(...); function(L) { L$data[names(v)] <- v; L } }
  sp <- function(...) { v <- list(...); function(L) { L$parameters[names(v)] <- v; L } }
  ed <- function(name, k, value) function(L) { L$data[[name]][k] <- value; L }
  cases <- list(
    # occasions, during the intake
    list(rp, sd(temporal_series_id = c(0, 0, 1, 0)), "malformed temporal score index"),
    list(rp, sd(temporal_time_index = c(0, 1, 0, 2, 1, 0)), "malformed temporal score index"),
    list(rp, sd(n_temporal_series = 0), "malformed temporal score index"),
    list(rp, ed("temporal_series_id", 3, 2), "temporal score index is out of range"),
    list(rp, ed("temporal_series_id", 1, -1), "temporal score index is out of range"),
    list(rp, ed("temporal_time_index", 2, -1), "temporal score index is out of range"),
    # states, during the intake
    list(st, function(L) { L$data$temporal_state_id <- L$data$temporal_state_id[-1]; L },
         "malformed dedicated temporal state payload"),
    list(st, sd(temporal_predecessor = c(-1, 0)), "malformed dedicated temporal state payload"),
    list(st, sd(temporal_gap = numeric(8)), "malformed dedicated temporal state payload"),
    list(st, sd(temporal_elapsed = numeric(6)), "malformed dedicated temporal state payload"),
    list(st, sd(n_temporal_states = 0, temporal_predecessor = numeric(0), temporal_gap = numeric(0),
                temporal_elapsed = numeric(0), temporal_state_id = numeric(21)),
         "malformed dedicated temporal state payload"),
    list(st, ed("temporal_state_id", 4, 7), "temporal observation state index is out of range"),
    list(st, ed("temporal_state_id", 4, -1), "temporal observation state index is out of range"),
    list(st, ed("temporal_predecessor", 3, 2), "malformed temporal predecessor or gap"),
    list(st, ed("temporal_predecessor", 3, 5), "malformed temporal predecessor or gap"),
    list(st, ed("temporal_predecessor", 5, -2), "malformed temporal predecessor or gap"),
    list(st, ed("temporal_gap", 2, -1), "malformed temporal predecessor or gap"),
    list(st, ed("temporal_elapsed", 2, -0.5), "malformed temporal predecessor or gap"),
    list(st, ed("temporal_gap", 1, 1), "temporal starts and transitions have inconsistent gaps"),
    list(st, ed("temporal_elapsed", 5, 0.5), "temporal starts and transitions have inconsistent gaps"),
    list(st, ed("temporal_elapsed", 1, NaN), "temporal starts and transitions have inconsistent gaps"),
    list(st, ed("temporal_gap", 2, 0), "temporal starts and transitions have inconsistent gaps"),
    list(st, function(L) { L$data$temporal_structure <- 1; L$data$temporal_elapsed[4] <- 0; L },
         "temporal starts and transitions have inconsistent gaps"),
    list(st, sd(temporal_mode = 3), "malformed temporal mode payload"),
    list(st, sd(temporal_mode = -1), "malformed temporal mode payload"),
    list(st, sd(temporal_rank = -1), "malformed temporal mode payload"),
    list(st, sd(temporal_unique = 2), "malformed temporal mode payload"),
    list(st, sd(temporal_structure = 2), "malformed temporal mode payload"),
    # states, in the block
    list(st, sp(theta_temporal_diag = c(0, 0)), "dedicated temporal parameter shape mismatch"),
    list(st, sp(z_temporal = matrix(0, 2, 7)), "dedicated temporal parameter shape mismatch"),
    list(st, sp(z_temporal = matrix(0, 1, 6)), "dedicated temporal parameter shape mismatch"),
    list(st, sp(q_temporal = matrix(0, 2, 7)), "dedicated temporal parameter shape mismatch"),
    list(st, sp(theta_temporal_rr = c(1, 0)), "temporal loading parameter has wrong length"),
    list(st, function(L) {
      L$data$temporal_rank <- 4; L$parameters$z_temporal <- matrix(0, 4, 7)
      L$parameters$theta_temporal_rr <- numeric(6); L },
      "loading rank must be between 1 and the number of rows"),
    # occasion AR(1)
    list(rp, ed("temporal_time_index", 4, 3), "temporal score index has no previous occasion"),
    # replicated likelihood
    list(rp, ed("family_id_vec", 5, 2), "malformed replicated temporal observation block"),
    list(rp, ed("is_y_observed", 5, 0), "malformed replicated temporal observation block"),
    list(rp, ed("weights_i", 5, 0.5), "malformed replicated temporal observation block"),
    list(rp, function(L) { L$data$n_sites <- 6; L$data$temporal_series_id <- c(L$data$temporal_series_id, 0)
      L$data$temporal_time_index <- c(L$data$temporal_time_index, 3); L$parameters$z_B <- matrix(0, 1, 6); L },
      "replicated temporal blocks require at least two measurements"),
    list(rp, function(L) { i <- which(L$data$site_id == 2 & L$data$trait_id == 1)
      L$data$site_id[i[-1]] <- 0; L }, "replicated temporal blocks require at least two measurements"),
    list(rp, sp(theta_diag_B = 0), "theta_diag_B has wrong length"),
    list(rp, function(L) { L$data$use_diag_B <- 1; L$data$diag_B_skip <- c(0, 0)
      L$parameters$s_B <- matrix(0, 2, 5); L },
      "the replicated temporal likelihood integrates the unique site effects; use_diag_B = 1 needs integrate_gaussian_diag_B = 1")
  )
  for (cs in cases) {
    msg <- paste0("Tarvelle_multi: ", cs[[3]])
    expect_error(tmp_obj(cs[[2]](cs[[1]])), msg, fixed = TRUE, label = cs[[3]])
  }
  # no rows at all, one site and trait declared
  E <- trv_lists(numeric(0), matrix(0, 0, 1), numeric(0), numeric(0), n_traits = 1, n_sites = 1)
  E <- trv_temporal(E, series = 0, occasion = 0, replicated = TRUE)
  expect_error(tmp_obj(E), "Tarvelle_multi: replicated temporal blocks require at least two measurements",
               fixed = TRUE)
  # the first failing block in site-then-trait order is the one reported
  L <- rp
  i <- which(L$data$site_id == 3 & L$data$trait_id == 0)
  L$data$family_id_vec[i[1]] <- 2
  L$data$site_id[which(L$data$site_id == 1 & L$data$trait_id == 1)[-1]] <- 4
  expect_error(tmp_obj(L), "Tarvelle_multi: replicated temporal blocks require at least two measurements",
               fixed = TRUE)
  expect_true(is.finite(tmp_obj(st)$fn()))
  expect_true(is.finite(tmp_obj(rp)$fn()))
})

test_that("the builder makes ids, predecessors, gaps and elapsed times from plain columns", {
  L <- trv_lists(y = rnorm(10), X_fix = matrix(1, 10, 1), trait_id = rep(0:1, 5), site_id = rep(0:4, each = 2))
  A <- trv_temporal(L, unit = c("p", "p", "q", "q", "p", "p", "q", "q", "p", "r"),
                    time = c(2001, 2001, 1999, 1999, 2004, 2004, 2000, 2000, 2003, 5), unique = TRUE)
  d <- A$data
  expect_equal(A$temporal_states, data.frame(unit = c("p", "p", "p", "q", "q", "r"),
                                             time = c(2001, 2003, 2004, 1999, 2000, 5)))
  expect_equal(d$temporal_state_id, c(0, 0, 3, 3, 2, 2, 4, 4, 1, 5))
  expect_equal(d$temporal_predecessor, c(-1, 0, 1, -1, 3, -1))
  expect_equal(d$temporal_gap, c(0, 2, 1, 0, 1, 0))
  expect_equal(d$temporal_elapsed, c(0, 2, 1, 0, 1, 0))
  expect_equal(c(d$use_temporal, d$n_temporal_states, d$temporal_structure), c(1, 6, 0))
  expect_identical(A$random, "q_temporal")
  expect_true(is.finite(tmp_obj(A, random = A$random)$fn()))
  O <- trv_temporal(L, unit = rep(1, 10), time = c(0.5, 0.5, 1.25, 1.25, 3, 3, 3.1, 3.1, 4, 4),
                    structure = "ou", rank = 1)
  expect_equal(O$data$temporal_elapsed, c(0, 0.75, 1.75, 0.1, 0.9))
  expect_equal(O$data$temporal_structure, 1)
  expect_identical(O$random, "z_temporal")
  expect_true(is.finite(tmp_obj(O, random = O$random)$fn()))

  S <- trv_site_blocks(L, d_B = 1)
  B <- trv_temporal(S, series = c("u", "v", "u", "v", "u"), occasion = c(7L, 3L, 8L, 4L, 9L))
  expect_equal(B$data$temporal_series_id, c(0, 1, 0, 1, 0))
  expect_equal(B$data$temporal_time_index, c(0, 0, 1, 1, 2))
  expect_equal(B$data$temporal_iid_total, 1)
  expect_null(B$map$theta_temporal_phi)

  bad <- list(
    list(function() trv_temporal(L, series = 1:5), "series and occasion must be given together"),
    list(function() trv_temporal(S, series = 1:4, occasion = 1:4), "one entry per site"),
    list(function() trv_temporal(S, series = rep(1, 5), occasion = c(1, 2, 4, 5, 6)),
         "occasion: series 1 has occasion 4 but not occasion 3"),
    list(function() trv_temporal(S, series = rep(1, 5), occasion = c(1, 2, 2.5, 3, 4)), "whole numbers"),
    list(function() trv_temporal(L, series = rep(1, 5), occasion = 1:5), "switch them on first"),
    list(function() trv_temporal(trv_site_blocks(L, diag_B = TRUE), series = rep(1, 5), occasion = 1:5,
                                 replicated = TRUE), "replicated: the replicated likelihood integrates"),
    list(function() trv_temporal(L, unit = rep(1, 10), time = c(1:9, 9.5)), "structure \"ar1\" counts whole steps"),
    list(function() trv_temporal(L, unit = rep(1, 9), time = 1:9), "one entry per row"),
    list(function() trv_temporal(L, unit = rep(1, 10), time = 1:10, rank = 3), "rank must be"),
    list(function() trv_temporal(L, unit = rep(1, 10), time = 1:10), "need rank > 0 or unique = TRUE"))
  for (b in bad) expect_error(b[[1]](), b[[2]], fixed = TRUE, label = b[[2]])
})

test_that("Gaussian AR(1) and Ornstein-Uhlenbeck fits reach nlme's ML log-likelihood", {
  # A unit-variance AR(1) over whole-number occasions, or an OU process over times, plus a
  # residual is nlme's exponential correlation with a nugget: rho^d = exp(-d / range).
  skip_if_not_installed("nlme")
  set.seed(21)
  fit <- function(L) {
    obj <- tmp_obj(L, random = L$random)
    opt <- nlminb(obj$par, obj$fn, obj$gr)
    list(ll = -opt$objective, rep = obj$report(obj$env$last.par.best))
  }
  gls_exp <- function(y, pos, group) {
    dd <- data.frame(y = y, pos = pos, group = factor(group))
    g <- nlme::gls(y ~ 1, correlation = nlme::corExp(form = ~ pos | group, nugget = TRUE), data = dd,
                   method = "ML")
    cs <- coef(g$modelStruct$corStruct, unconstrained = FALSE)
    list(ll = as.numeric(logLik(g)), rate = 1 / cs[["range"]], var = g$sigma^2 * (1 - cs[["nugget"]]))
  }
  # OU states of 12 units at irregular times, one row per state
  unit <- rep(1:12, each = 8)
  tm <- unlist(lapply(1:12, function(k) round(cumsum(rexp(8)), 3)))
  q <- unlist(lapply(split(tm, unit), function(t) {
    x <- rnorm(1, 0, 0.9)
    for (j in seq_along(t)[-1]) {
      a <- exp(-0.7 * (t[j] - t[j - 1])); x[j] <- a * x[j - 1] + sqrt(1 - a^2) * rnorm(1, 0, 0.9)
    }
    x
  }))
  y <- 0.5 + q + rnorm(length(q), 0, 0.3)
  L <- trv_lists(y = y, X_fix = matrix(1, length(y), 1), trait_id = rep(0, length(y)), site_id = rep(0, length(y)))
  tv <- fit(trv_temporal(L, unit = unit, time = tm, structure = "ou", unique = TRUE))
  nl <- gls_exp(y, tm, unit)
  expect_equal(tv$ll, nl$ll, tolerance = 1e-7)
  expect_equal(tv$rep$ou_rate, nl$rate, tolerance = 1e-4)
  expect_equal(tv$rep$temporal_sd^2, nl$var, tolerance = 1e-4)
  # occasion AR(1) of the site scores, one row per site
  series <- rep(1:10, each = 7); occ <- rep(1:7, 10)
  u <- as.numeric(sapply(1:10, function(k) stats::arima.sim(list(ar = 0.6), 7, sd = 0.8)))
  y <- 1 + u + rnorm(length(u), 0, 0.5)
  L <- trv_lists(y = y, X_fix = matrix(1, length(y), 1), trait_id = rep(0, length(y)), site_id = seq_along(y) - 1)
  tv <- fit(trv_temporal(trv_site_blocks(L, d_B = 1), series = series, occasion = occ))
  nl <- gls_exp(y, occ, series)
  expect_equal(tv$ll, nl$ll, tolerance = 1e-7)
  expect_equal(tv$rep$phi, exp(-nl$rate), tolerance = 1e-4)
  expect_equal(tv$rep$Lambda_B[1, 1]^2, nl$var, tolerance = 1e-4)
})

test_that("a Gaussian AR(1) model reaches glmmTMB's log-likelihood at the optimum", {
  skip_if_not_installed("glmmTMB")
  set.seed(11)
  n_series <- 10; n_occ <- 6
  sites <- data.frame(series = rep(seq_len(n_series) - 1, each = n_occ), occ = rep(seq_len(n_occ) - 1, n_series))
  ns <- nrow(sites)
  u <- as.numeric(sapply(seq_len(n_series), function(k) stats::arima.sim(list(ar = 0.6), n_occ, sd = 0.8 * sqrt(1 - 0.36))))
  for (replicated in c(FALSE, TRUE)) {
    reps <- if (replicated) 3 else 1
    site <- rep(seq_len(ns) - 1, each = reps)
    y <- 1 + u[site + 1] + (if (replicated) rnorm(ns, 0, 0.5)[site + 1] else 0) + rnorm(length(site), 0, 0.4)
    L <- trv_lists(y = y, X_fix = matrix(1, length(y), 1), trait_id = rep(0, length(y)), site_id = site)
    L <- trv_site_blocks(L, d_B = 1)
    L <- trv_temporal(L, series = sites$series, occasion = sites$occ, replicated = replicated)
    obj <- tmp_obj(L, random = L$random)
    opt <- nlminb(obj$par, obj$fn, obj$gr)
    dd <- data.frame(y = y, occ = factor(sites$occ[site + 1]), series = factor(sites$series[site + 1]),
                     site = factor(site))
    form <- if (replicated) y ~ 1 + ar1(occ + 0 | series) + (1 | site) else y ~ 1 + ar1(occ + 0 | series)
    g <- glmmTMB::glmmTMB(form, data = dd)
    vc <- glmmTMB::VarCorr(g)$cond$series
    rep <- obj$report(obj$env$last.par.best)
    label <- if (replicated) "replicated" else "per-row"
    expect_equal(-opt$objective, as.numeric(logLik(g)), tolerance = 1e-6, label = label)
    expect_equal(rep$phi, attr(vc, "correlation")[1, 2], tolerance = 1e-3, label = label)
    expect_equal(abs(rep$Lambda_B[1, 1]), unname(attr(vc, "stddev")[1]), tolerance = 1e-3, label = label)
  }
})

test_that("replicated cells with the unique site effect integrated score each cell jointly", {
  L <- replicated_lists()
  d <- L$data; P <- L$parameters
  eta <- as.numeric(d$X_fix %*% P$b_fix)
  want <- 0
  for (s in 0:4) for (t in 0:1) {
    i <- which(d$site_id == s & d$trait_id == t)
    want <- want + dense_mvn_nll(d$y[i] - eta[i], exp(2 * P$theta_diag_B[t + 1]) + diag(0.49, length(i)))
  }
  L$data$use_diag_B <- 1; L$data$integrate_gaussian_diag_B <- 1; L$data$diag_B_skip <- c(0, 0)
  L$parameters$s_B <- matrix(rnorm(10), 2, 5)  # neither in eta nor under a prior on this route
  obj <- tmp_obj(L)
  expect_equal(obj$fn(), want, tolerance = 1e-12)
  rep <- obj$report()
  # the conditional reports belong to one-row cells only
  expect_null(rep$s_B_conditional_mean)
  expect_equal(rep$eta, eta, tolerance = 1e-14)
  # a cell with one row left is an incomplete temporal block
  i <- which(d$site_id == 2 & d$trait_id == 1)
  L$data$site_id[i[-1]] <- 0
  expect_error(tmp_obj(L), "Tarvelle_multi: Gaussian cell integration has an incomplete temporal block",
               fixed = TRUE)
})

test_that("the replicated likelihood refuses quadrature over the site scores", {
  L <- replicated_lists(d_B = 1)
  obj <- tmp_obj(L, random = "z_B")
  obj$fn()
  # the quadrature helper asks the template before it builds anything
  expect_error(trv_aghq(L, obj, order = 3), "Tarvelle_multi: replicated temporal likelihood requires Laplace",
               fixed = TRUE)
  # lists switched by hand
  S <- L$data$n_sites
  A <- L
  A$data[c("use_aghq", "aghq_d")] <- list(1, 1)
  rule <- trv_aghq_rule(matrix(0, S, 1), rep(list(diag(1)), S), 3)
  A$data[names(rule)] <- rule
  expect_error(tmp_obj(A, random = NULL), "Tarvelle_multi: replicated temporal likelihood requires Laplace",
               fixed = TRUE)
  expect_true(is.finite(obj$fn()))
})

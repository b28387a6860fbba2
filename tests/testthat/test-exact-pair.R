# The exact Gaussian pair marginal: the dense, Woodbury and eigenmode routes against one dense
# plain-R normal density, against each other and against the Laplace marginal; their messages.

# nt traits at every one of L levels (less `drop`); tier 0 an exponential kernel, tier 1 the
# identity (swapped when the base tier is 1).
exact_fixture <- function(nt = 3, L = 6, rank = c(2, 1), diag = c(TRUE, TRUE), drop = integer(0),
                          base_tier = 0) {
  l <- kernel_rows(nt, L, drop = drop)
  K <- list(exp_kernel(L), base::diag(L))
  if (base_tier == 1) K <- rev(K)
  l <- trv_kernel_tiers(l, K, level = l$data$site_id, rank = rank, diag = diag)
  kernel_jitter(l, c("b_fix", "theta_rr_kernel"), seed = 5)
}

# The exact lists of a route, with the same per-trait variances whatever the route.
exact_route <- function(l, route, ..., seed = 6) {
  e <- trv_exact_pair(l, route, ...)
  set.seed(seed)
  psi <- e$parameters$psi_kernel_variance
  free <- !is.na(e$map$psi_kernel_variance)
  psi[free] <- runif(sum(free), 0.3, 1)
  e$parameters$psi_kernel_variance <- psi
  e
}

routes <- c("dense", "woodbury", "eigenmodes")

test_that("every route is the dense normal density of the records, with its gradient, at any value", {
  l <- exact_fixture()
  values <- numeric(0)
  for (route in routes) {
    e <- exact_route(l, route)
    obj <- kernel_obj(e)
    expect_equal(as.numeric(obj$fn(obj$par)), exact_oracle(e), tolerance = 1e-10, label = route)
    values[route] <- obj$fn(obj$par)
    # a tape recorded at one value serves another
    set.seed(12)
    x1 <- obj$par + rnorm(length(obj$par), sd = 0.1)
    oracle <- function(x) exact_oracle(kernel_at(e, obj, x))
    expect_equal(as.numeric(obj$fn(x1)), oracle(x1), tolerance = 1e-10, label = route)
    expect_equal(as.numeric(obj$gr(x1)), numDeriv::grad(oracle, x1), tolerance = 1e-7, label = route)

    rep <- obj$report(obj$env$par)
    d <- e$data
    r <- d$exact_y - as.numeric(d$X_fix %*% e$parameters$b_fix)[d$exact_eta_index + 1]
    V <- kernel_cov(d, tier_sigmas(d, e$parameters, exact = TRUE), d$exact_trait_id, d$exact_unit_id)
    expect_equal(rep$residual_exact, r)
    expect_equal(rep$sigma_eps, 0)
    expect_equal(rep$eta, as.numeric(d$X_fix %*% e$parameters$b_fix))  # no kernel term
    if (route == "dense") expect_equal(rep$covariance_exact, V)
    if (route == "woodbury") {
      expect_equal(rep$logdet_D + rep$logdet_core, as.numeric(determinant(V)$modulus))
      expect_equal(rep$quadratic, sum(r * solve(V, r)))
    }
    if (route == "eigenmodes") expect_null(rep$logdet_D)
  }
  expect_equal(values[["woodbury"]], values[["dense"]], tolerance = 1e-10)
  expect_equal(values[["eigenmodes"]], values[["dense"]], tolerance = 1e-10)
})

test_that("the routes agree with the base tier second and with variances left in a tier without per-trait effects", {
  for (base_tier in 0:1) {
    l <- exact_fixture(diag = if (base_tier == 0) c(TRUE, FALSE) else c(FALSE, TRUE), base_tier = base_tier)
    for (route in routes) {
      e <- exact_route(l, route, base_tier = base_tier)
      other <- 1 - base_tier
      # the tier without per-trait effects holds variances that no route may read
      e$parameters$psi_kernel_variance[other * 3 + 1:3] <- 0.7
      expect_equal(as.numeric(kernel_obj(e)$fn()), exact_oracle(e), tolerance = 1e-10,
                   label = paste(route, base_tier))
    }
  }
})

test_that("with records missing the Woodbury route still matches, and a known V enters the dense route", {
  l <- exact_fixture(rank = c(1, 1), drop = c(2, 7, 15))
  for (route in c("dense", "woodbury")) {
    e <- exact_route(l, route)
    expect_equal(as.numeric(kernel_obj(e)$fn()), exact_oracle(e), tolerance = 1e-10, label = route)
  }
  expect_error(trv_exact_pair(l, "eigenmodes"), "every trait at the same levels")
  n <- length(l$data$y)
  set.seed(4)
  A <- matrix(rnorm(n * n), n)
  e <- exact_route(l, "dense", V_known = 0.3 * crossprod(A) / n)
  obj <- kernel_obj(e)
  oracle <- function(x) exact_oracle(kernel_at(e, obj, x))
  expect_equal(as.numeric(obj$fn()), oracle(obj$par), tolerance = 1e-10)
  expect_gt(abs(oracle(obj$par) - exact_oracle(exact_route(l, "dense"))), 0.1)
  expect_equal(as.numeric(obj$gr(obj$par)), numDeriv::grad(oracle, obj$par), tolerance = 1e-7)
  expect_error(trv_exact_pair(l, "woodbury", V_known = diag(n)), "dense route only")
})

test_that("the exact routes equal the Laplace marginal of the same Gaussian model", {
  nt <- 3
  l <- exact_fixture(rank = c(1, 1))
  set.seed(9)
  l$parameters$log_sd_kernel_diag <- log(runif(2 * nt, 0.4, 0.9))
  l$parameters$log_sigma_eps <- log(0.5)
  laplace <- as.numeric(kernel_obj(l)$fn())
  expect_equal(laplace, laplace_oracle(l), tolerance = 1e-8)
  # the residual variance is the identity tier's per-trait variance in the exact model
  sd2 <- exp(2 * l$parameters$log_sd_kernel_diag)
  for (route in routes) {
    e <- trv_exact_pair(l, route)
    e$parameters$psi_kernel_variance <- sd2 + c(rep(0, nt), rep(0.25, nt))
    expect_equal(as.numeric(kernel_obj(e)$fn()), laplace, tolerance = 1e-8, label = route)
  }
})

test_that("a single record, both route switches, and observed rows left out of the records", {
  l <- exact_fixture()
  one <- exact_route(l, "dense", records = 4)
  expect_equal(as.numeric(kernel_obj(one)$fn()), exact_oracle(one), tolerance = 1e-12)
  # both switches: the eigenmode route (it reports no covariance and no Woodbury parts)
  e <- exact_route(l, "eigenmodes")
  e$data$exact_use_woodbury <- 1
  rep <- kernel_obj(e)$report()
  expect_null(rep$covariance_exact)
  expect_null(rep$logdet_D)
  expect_equal(as.numeric(kernel_obj(e)$fn()), exact_oracle(e), tolerance = 1e-10)
  # rows that are observed but not listed add nothing
  part <- exact_route(l, "dense", records = 0:5)
  expect_equal(as.numeric(kernel_obj(part)$fn()), exact_oracle(part), tolerance = 1e-12)
})

test_that("the exact pair marginal refuses malformed inputs by name", {
  small <- exact_fixture(nt = 2, L = 3, rank = c(1, 1))
  dense <- exact_route(small, "dense")
  wood <- exact_route(small, "woodbury")
  eig <- exact_route(small, "eigenmodes")
  one_tier <- trv_kernel_tiers(kernel_rows(2, 3), exp_kernel(3), level = rep(0:2, each = 2), diag = TRUE)
  one_tier$data[grep("^exact_|V_known|use_exact", names(dense$data), value = TRUE)] <-
    dense$data[grep("^exact_|V_known|use_exact", names(dense$data), value = TRUE)]
  one_tier$parameters$psi_kernel_variance <- c(0.5, 0.5)
  one_tier$random <- NULL
  dat <- function(...) { v <- list(...); function(l) { l$data[names(v)] <- v; l } }
  at <- function(nm, i, v) function(l) { l$data[[nm]][i] <- v; l }
  first_records <- function(k) function(l) {
    for (nm in c("exact_y", "exact_unit_id", "exact_trait_id", "exact_eta_index"))
      l$data[[nm]] <- l$data[[nm]][seq_len(k)]
    l$data$V_known_marginal <- l$data$V_known_marginal[seq_len(k), seq_len(k), drop = FALSE]
    l
  }
  cases <- list(
    list(dense, first_records(0), "malformed exact paired-kernel marginal inputs"),
    list(dense, dat(exact_unit_id = c(0, 1)), "malformed exact paired-kernel marginal inputs"),
    list(dense, dat(exact_trait_id = 0), "malformed exact paired-kernel marginal inputs"),
    list(dense, dat(exact_eta_index = 0:6), "malformed exact paired-kernel marginal inputs"),
    list(dense, dat(V_known_marginal = matrix(0, 5, 5)), "malformed exact paired-kernel marginal inputs"),
    list(dense, dat(V_known_marginal = matrix(0, 6, 7)), "malformed exact paired-kernel marginal inputs"),
    list(one_tier, identity, "malformed exact paired-kernel marginal inputs"),
    list(dense, dat(exact_sigma_eps = 1e-8), "malformed exact paired-kernel marginal inputs"),
    list(dense, dat(exact_sigma_eps = NaN), "malformed exact paired-kernel marginal inputs"),
    list(dense, at("exact_unit_id", 2, 3), "exact marginal observed-record index out of range"),
    list(dense, at("exact_unit_id", 2, -1), "exact marginal observed-record index out of range"),
    list(dense, at("exact_trait_id", 3, 2), "exact marginal observed-record index out of range"),
    list(dense, at("exact_eta_index", 6, 6), "exact marginal observed-record index out of range"),
    list(dense, at("exact_eta_index", 1, -1), "exact marginal observed-record index out of range"),
    list(dense, at("is_y_observed", 3, 0), "exact marginal route requires observed, unit-weight Gaussian records"),
    list(dense, at("weights_i", 3, 0.5), "exact marginal route requires observed, unit-weight Gaussian records"),
    list(dense, at("family_id_vec", 3, 2), "exact marginal route requires observed, unit-weight Gaussian records"),
    list(wood, dat(exact_has_known_V = 1), "malformed exact paired-kernel Woodbury inputs"),
    list(wood, dat(exact_woodbury_trait_count = 3), "malformed exact paired-kernel Woodbury inputs"),
    list(wood, function(l) { l$data$exact_woodbury_trait_rows <- l$data$exact_woodbury_trait_rows[1, , drop = FALSE]; l },
         "malformed exact paired-kernel Woodbury inputs"),
    list(wood, function(l) { l$data$exact_woodbury_eigenvalues <- l$data$exact_woodbury_eigenvalues[1, , drop = FALSE]; l },
         "malformed exact paired-kernel Woodbury inputs"),
    list(wood, dat(exact_woodbury_eigenvectors = matrix(0, 2, 9)), "malformed exact paired-kernel Woodbury inputs"),
    list(wood, dat(exact_woodbury_eigenvectors = array(0, c(3, 3, 3))), "malformed exact paired-kernel Woodbury inputs"),
    list(wood, dat(exact_woodbury_identity_tier = 0), "malformed exact paired-kernel Woodbury inputs"),
    list(wood, dat(exact_woodbury_base_tier = 2), "malformed exact paired-kernel Woodbury inputs"),
    list(wood, dat(exact_woodbury_rotated_factor = array(0, c(2, 2, 3))), "exact paired-kernel Woodbury factor dimensions are invalid"),
    list(wood, dat(exact_woodbury_rotated_factor = array(0, c(1, 2, 3, 3))), "exact paired-kernel Woodbury factor dimensions are invalid"),
    list(wood, function(l) {  # q = L (r0 + r1) = 6 records needed, 5 given
      l <- first_records(5)(l); l$data$exact_woodbury_trait_count <- c(3, 2); l },
      "exact paired-kernel Woodbury factor dimensions are invalid"),
    list(wood, at("exact_woodbury_trait_count", 1, 0), "invalid exact paired-kernel trait block size"),
    list(wood, at("exact_woodbury_trait_count", 2, 4), "invalid exact paired-kernel trait block size"),
    list(wood, function(l) { l$parameters$psi_kernel_variance[] <- 0; l },
         "exact paired-kernel Woodbury mode variance d must be positive"),
    list(wood, function(l) { l$data$exact_woodbury_trait_rows[1, 1] <- 6; l }, "exact_woodbury_trait_rows out of range"),
    list(wood, function(l) { l$data$exact_woodbury_trait_rows[2, 3] <- -1; l }, "exact_woodbury_trait_rows out of range"),
    list(wood, function(l) { l$data$exact_woodbury_trait_rows[2, 1] <- l$data$exact_woodbury_trait_rows[1, 1]; l },
         "exact_woodbury_trait_rows must list every record exactly once"),
    list(eig, dat(exact_has_known_V = 1), "malformed exact paired-kernel eigenmode inputs"),
    list(eig, dat(exact_woodbury_identity_tier = 0), "malformed exact paired-kernel eigenmode inputs"),
    list(eig, at("exact_woodbury_trait_count", 2, 2), "exact paired-kernel eigenmode route requires a shared complete trait mask"),
    list(eig, at("exact_woodbury_trait_count", 1:2, 4), "exact paired-kernel eigenmode route requires a shared complete trait mask"),
    list(eig, function(l) { l$data$exact_woodbury_trait_rows[2, 2] <- l$data$exact_woodbury_trait_rows[1, 1]; l },
         "exact_woodbury_trait_rows must list every record exactly once"),
    # accepted: with no modes the eigenmode route adds nothing
    list(eig, at("exact_woodbury_trait_count", 1:2, 0), NA),
    list(dense, dat(exact_use_woodbury = 1, exact_use_eigenmodes = 0, exact_has_known_V = 0), "malformed exact paired-kernel Woodbury inputs"))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    want <- if (is.na(cs[[3]])) NA_character_ else paste0("Tarvelle_multi: ", cs[[3]])
    expect_identical(kernel_refusal(cs[[2]](cs[[1]])), want, label = paste("case", k, cs[[3]]))
  }
  empty <- at("exact_woodbury_trait_count", 1:2, 0)(eig)
  expect_equal(as.numeric(kernel_obj(empty)$fn()), 0)
  expect_true(is.finite(kernel_obj(wood)$fn()))
})

test_that("the builders refuse what the template could not use, naming the argument", {
  l <- kernel_rows(2, 3)
  lev <- l$data$site_id
  K <- exp_kernel(3)
  tiers <- trv_kernel_tiers(l, list(K, diag(3)), level = lev, diag = TRUE)
  not_gauss <- tiers
  not_gauss$data$family_id_vec[2] <- trv_family_ids[["poisson"]]
  not_identity <- trv_kernel_tiers(l, list(K, K), level = lev, diag = TRUE)
  cases <- list(
    list(function() trv_kernel_tiers(l, list(K, matrix(1, 2, 2)), level = lev), "kernels[[2]] must be a finite"),
    list(function() trv_kernel_tiers(l, K - diag(2, 3), level = lev), "kernels[[1]] must be positive definite"),
    list(function() trv_kernel_tiers(l, K + upper.tri(K), level = lev), "kernels[[1]] must be symmetric"),
    list(function() trv_kernel_tiers(l, K, level = lev + 2), "level must hold whole numbers from 0 to 2"),
    list(function() trv_kernel_tiers(l, K, level = lev + 1), "level: the numbers start at 1, but they are 0-based"),
    list(function() trv_kernel_tiers(l, K, level = lev[-1]), "level must have one entry per row"),
    list(function() trv_kernel_tiers(l, K, level = lev, rank = 3), "rank must lie between 1 and n_traits"),
    list(function() trv_exact_pair(trv_kernel_tiers(l, K, level = lev)), "exactly two kernel tiers"),
    list(function() trv_exact_pair(not_gauss), "records must be observed Gaussian rows of weight 1"),
    list(function() trv_exact_pair(tiers, records = c(0, 0)), "records must be distinct 0-based rows"),
    list(function() trv_exact_pair(tiers, V_known = diag(5)), "V_known must be 6 x 6"),
    list(function() trv_exact_pair(not_identity, "woodbury"), "to be the identity on each trait's records"),
    list(function() trv_exact_pair(tiers, "woodbury", records = 0:4), "at least n_kernel_levels * sum(rank) records"),
    list(function() trv_exact_pair(tiers, "woodbury", records = c(0, 2, 4)), "needs records of every trait"))
  for (cs in cases) expect_error(cs[[1]](), cs[[2]], fixed = TRUE)

  # two records of one trait at one level: equal covariance rows without a residual, a density of
  # -Inf that an optimiser would take for a perfect fit; refused unless V_known separates them
  two <- trv_lists(c(0.3, -0.2, 0.5), matrix(1, 3, 1), 0, 0)
  two <- trv_kernel_tiers(two, list(diag(2), diag(2)), level = c(0, 0, 1), rank = 1, diag = c(FALSE, TRUE))
  expect_error(trv_exact_pair(two), "rows 0 and 1 (0-based) are both of trait 0 at kernel level 0", fixed = TRUE)
  expect_true(is.finite(kernel_obj(trv_exact_pair(two, V_known = diag(0.1, 3)))$fn()))
})

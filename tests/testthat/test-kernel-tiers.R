# Multi-tier kernel effects: priors, row term, reports, the Laplace marginal of Gaussian rows, and
# the block's messages.

# Two tiers over L levels: an exponential kernel and a second, smoother one.
two_tiers <- function(nt = 3, L = 5, rank = c(2, 1), diag = c(FALSE, TRUE), drop = integer(0)) {
  l <- kernel_rows(nt, L, drop = drop)
  K <- list(exp_kernel(L), exp_kernel(L, range = 1, seed = 7) + diag(0.2, L))
  trv_kernel_tiers(l, K, level = l$data$site_id, rank = rank, diag = diag)
}

test_that("tier priors are the whitened dense normal densities of the scores; the row term sums the tiers", {
  nt <- 3; L <- 5
  l <- two_tiers(nt, L)
  l$data$max_kernel_rank <- 3  # wider than every rank: the extra loading columns stay 0
  l <- kernel_jitter(l, c("b_fix", "theta_rr_kernel", "g_kernel", "log_sd_kernel_diag", "g_kernel_diag"))
  l$data$is_y_observed[] <- 0  # the objective is then the priors alone
  l$random <- NULL             # at the given scores
  d <- l$data; p <- l$parameters
  rep <- kernel_obj(l)$report()
  f <- kernel_obj(l)$fn()

  K <- list(tier_kernel(d, 1), tier_kernel(d, 2))
  G1 <- matrix(p$g_kernel[1:(2 * L)], L, 2, byrow = TRUE)          # level-major, column fastest
  G2 <- matrix(p$g_kernel[2 * L + 1:L], L, 1)
  W2 <- matrix(p$g_kernel_diag, L, nt, byrow = TRUE)                # level-major, trait fastest
  prior <- mvn_nll(G1[, 1], K[[1]]) + mvn_nll(G1[, 2], K[[1]]) + mvn_nll(G2[, 1], K[[2]]) +
    sum(apply(W2, 2, mvn_nll, V = K[[2]]))
  expect_equal(f, prior, tolerance = 1e-10)

  L1 <- kernel_unpack(p$theta_rr_kernel[1:5], nt, 2)
  L2 <- kernel_unpack(p$theta_rr_kernel[6:8], nt, 1)
  sd2 <- exp(p$log_sd_kernel_diag)
  t <- d$trait_id + 1; a <- d$kernel_group_id + 1
  eta <- as.numeric(d$X_fix %*% p$b_fix) + rowSums(L1[t, ] * G1[a, ]) + L2[t, 1] * G2[a, 1] +
    sd2[t] * W2[cbind(a, t)]
  expect_equal(rep$eta, eta)

  expect_equal(dim(rep$Lambda_kernel), c(nt, 3, 2))
  expect_equal(rep$Lambda_kernel[, 1:2, 1], L1)
  expect_equal(rep$Lambda_kernel[, 1, 2], L2[, 1])
  expect_true(all(rep$Lambda_kernel[, 3, ] == 0) && all(rep$Lambda_kernel[, 2, 2] == 0))
  expect_equal(rep$Sigma_kernel[, , 1], L1 %*% t(L1))
  expect_equal(rep$Sigma_kernel[, , 2], L2 %*% t(L2))   # unique variances stay out in this mode
  expect_equal(rep$sd_kernel_diag, unname(cbind(0, sd2)))

  # log det A is taken from the data: one more adds one half per column of scores over that tier
  l2 <- l
  l2$data$log_det_A_kernel[1] <- l2$data$log_det_A_kernel[1] + 1
  expect_equal(kernel_obj(l2)$fn(), f + 1, tolerance = 1e-12)

  # no tiers: no prior, no term, no report, whatever the other kernel items hold
  for (T in c(0, -1)) {
    l0 <- l
    l0$data$n_kernel_tiers <- T
    l0$data$kernel_rank <- 99
    l0$data$Ainv_kernel <- array(0, c(1, 1, 1))
    obj0 <- kernel_obj(l0)
    expect_equal(obj0$fn(), 0)
    expect_null(obj0$report()$Lambda_kernel)
    expect_equal(obj0$report()$eta, as.numeric(d$X_fix %*% p$b_fix))
  }
})

test_that("the Laplace marginal of Gaussian rows is the dense normal density, at any parameter value", {
  nt <- 3; L <- 6
  l <- two_tiers(nt, L, rank = c(1, 2), diag = c(TRUE, TRUE), drop = c(4, 11))
  l$data$is_y_observed[c(2, 9)] <- 0
  l <- kernel_jitter(l, c("b_fix", "theta_rr_kernel", "log_sd_kernel_diag"), seed = 8)
  l$parameters$log_sigma_eps <- log(0.7)
  obj <- kernel_obj(l)
  expect_equal(as.numeric(obj$fn(obj$par)), laplace_oracle(l), tolerance = 1e-8)

  # the tape recorded at one value serves another
  set.seed(11)
  x1 <- obj$par + rnorm(length(obj$par), sd = 0.3)
  oracle <- function(x) laplace_oracle(kernel_at(l, obj, x))
  expect_equal(as.numeric(obj$fn(x1)), oracle(x1), tolerance = 1e-8)
  expect_equal(as.numeric(obj$gr(x1)), numDeriv::grad(oracle, x1), tolerance = 1e-6)
})

test_that("the kernel block refuses bad metadata, offsets, lengths and levels by name", {
  # ranks (1, 2), both tiers with per-trait parts: offsets (0, 3), (0, 2), (0, 6)
  base <- two_tiers(nt = 2, L = 3, rank = c(1, 2), diag = c(TRUE, TRUE))
  expect_identical(base$data$kernel_g_offset, c(0, 3))
  expect_identical(base$data$kernel_logsd_offset, c(0, 2))
  expect_identical(base$data$kernel_diag_offset, c(0, 6))
  exact <- trv_exact_pair(base)
  dat <- function(...) { v <- list(...); function(l) { l$data[names(v)] <- v; l } }
  par <- function(...) { v <- list(...); function(l) { l$parameters[names(v)] <- v; l } }
  grow <- function(nm, by) function(l) {
    x <- l$parameters[[nm]]
    l$parameters[[nm]] <- if (by > 0) c(x, numeric(by)) else x[seq_len(length(x) + by)]
    l
  }
  psi <- function(v) function(l) { l$parameters$psi_kernel_variance[2] <- v; l }
  cases <- list(
    list(base, dat(kernel_group_id = c(0, 0, 1, 1, 2)), "kernel_group_id must have length n_obs"),
    list(base, dat(kernel_rank = 1), "kernel tier metadata has wrong length"),
    list(base, dat(kernel_has_latent = 1), "kernel tier metadata has wrong length"),
    list(base, dat(kernel_has_diag = c(1, 1, 1)), "kernel tier metadata has wrong length"),
    list(base, dat(kernel_g_offset = 0), "kernel tier metadata has wrong length"),
    list(base, dat(kernel_logsd_offset = 0), "kernel tier metadata has wrong length"),
    list(base, dat(kernel_diag_offset = 0), "kernel tier metadata has wrong length"),
    list(base, dat(log_det_A_kernel = 0), "kernel tier metadata has wrong length"),
    list(base, dat(Ainv_kernel = matrix(0, 2, 9)), "Ainv_kernel must be a 3D array"),
    list(base, dat(Ainv_kernel = array(0, c(2, 3, 3, 1))), "Ainv_kernel must be a 3D array"),
    list(base, dat(Ainv_kernel = array(0, c(2, 3, 2))), "Ainv_kernel dimensions do not match kernel metadata"),
    list(base, dat(Ainv_kernel = array(0, c(1, 3, 3))), "Ainv_kernel dimensions do not match kernel metadata"),
    list(exact, dat(K_kernel_raw = array(0, c(2, 3, 2))), "raw kernel dimensions do not match exact marginal metadata"),
    list(exact, dat(K_kernel_raw = matrix(0, 2, 9)), "raw kernel dimensions do not match exact marginal metadata"),
    list(exact, function(l) { l$map$psi_kernel_variance <- NULL; grow("psi_kernel_variance", -1)(l) },
         "exact marginal Psi variance vector has wrong length"),
    list(base, dat(kernel_rank = c(0, 2)), "invalid kernel rank"),
    list(base, dat(kernel_rank = c(1, 3)), "invalid kernel rank"),
    list(base, dat(max_kernel_rank = 1), "kernel_rank above max_kernel_rank"),
    list(base, dat(max_kernel_rank = 1e9), "n_traits, max_kernel_rank and n_kernel_tiers give kernel arrays too large"),
    list(base, dat(kernel_has_latent = c(1, 0)), "multi-kernel first wave requires latent tiers"),
    list(base, dat(kernel_g_offset = c(0, 2)), "kernel_g_offset mismatch"),
    list(base, grow("theta_rr_kernel", -1), "theta_rr_kernel has wrong length"),
    list(base, grow("theta_rr_kernel", 1), "flat multi-kernel parameter lengths mismatch"),
    list(base, grow("g_kernel", -1), "flat multi-kernel parameter lengths mismatch"),
    list(base, grow("g_kernel", 1), "flat multi-kernel parameter lengths mismatch"),
    list(base, dat(kernel_logsd_offset = c(0, 1)), "kernel Psi offset mismatch"),
    list(base, dat(kernel_diag_offset = c(0, 5)), "kernel Psi offset mismatch"),
    list(base, grow("log_sd_kernel_diag", -1), "flat multi-kernel parameter lengths mismatch"),
    list(base, grow("log_sd_kernel_diag", 1), "flat multi-kernel parameter lengths mismatch"),
    list(base, grow("g_kernel_diag", -1), "flat multi-kernel parameter lengths mismatch"),
    list(base, grow("g_kernel_diag", 1), "flat multi-kernel parameter lengths mismatch"),
    list(exact, psi(-0.1), "exact marginal Psi variances must be finite and nonnegative"),
    list(exact, psi(NaN), "exact marginal Psi variances must be finite and nonnegative"),
    list(exact, psi(Inf), "exact marginal Psi variances must be finite and nonnegative"),
    list(base, function(l) { l$data$kernel_group_id[4] <- 3; l }, "kernel_group_id out of range"),
    list(base, function(l) { l$data$kernel_group_id[1] <- -1; l }, "kernel_group_id out of range"),
    # accepted
    list(base, identity, NA),
    list(base, function(l) {  # max_kernel_rank is taken as at least 1
      l$data$max_kernel_rank <- 0; l$data$kernel_rank <- c(1, 1)
      l$parameters$theta_rr_kernel <- c(0.5, 0, 0.5, 0); l$parameters$g_kernel <- numeric(6); l }, NA),
    list(exact, psi(0), NA),
    # exact mode reads neither the scores nor the unique offsets nor the levels of the rows
    list(exact, function(l) {
      l$parameters$g_kernel <- c(1, 2); l$data$kernel_logsd_offset <- c(5, 5)
      l$data$kernel_g_offset <- c(7, 7); l$data$kernel_group_id[1] <- 99; l }, NA))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    want <- if (is.na(cs[[3]])) NA_character_ else paste0("Tarvelle_multi: ", cs[[3]])
    expect_identical(kernel_refusal(cs[[2]](cs[[1]])), want, label = paste("case", k, cs[[3]]))
  }
  expect_true(is.finite(kernel_obj(base)$fn()))
})

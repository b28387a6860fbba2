# Fixtures and plain-R oracles of the kernel-tier and exact pair-marginal tests.

# Loading matrix from its packed vector: the diagonal first, then each column below it.
kernel_unpack <- function(theta, n, q) {
  L <- matrix(0, n, q)
  L[cbind(seq_len(q), seq_len(q))] <- theta[seq_len(q)]
  L[lower.tri(L)] <- theta[-seq_len(q)]
  L
}

# Negative log-density of N(0, V) at x, by whitening with the Cholesky factor of V.
mvn_nll <- function(x, V) dense_mvn_nll(x, V)

# An exponential kernel over L random points of the unit interval.
exp_kernel <- function(L, range = 0.4, seed = 1) {
  set.seed(seed)
  x <- sort(runif(L))
  exp(-abs(outer(x, x, "-")) / range)
}

# Gaussian rows of every trait at every level (the level is the site), an intercept per trait;
# rows `drop` are left out.
kernel_rows <- function(nt, L, drop = integer(0), seed = 2) {
  set.seed(seed)
  trait <- rep(seq_len(nt) - 1, L)
  level <- rep(seq_len(L) - 1, each = nt)
  keep <- setdiff(seq_along(trait), drop)
  trait <- trait[keep]
  level <- level[keep]
  X <- outer(trait, seq_len(nt) - 1, `==`) * 1
  trv_map_unused(trv_lists(y = rnorm(length(trait)), X_fix = X, trait_id = trait, site_id = level))
}

kernel_obj <- function(l, ...) {
  TMB::MakeADFun(l$data, l$parameters, map = l$map, random = l$random, DLL = "Tarvelle",
                 silent = TRUE, ...)
}

# The exact message of the error that refuses `l` (NA when it is accepted).
kernel_refusal <- function(l) {
  tryCatch({ kernel_obj(l); NA_character_ }, error = function(e) conditionMessage(e))
}

# Random values for the named parameters of `l`.
kernel_jitter <- function(l, names, sd = 0.5, seed = 3) {
  set.seed(seed)
  for (nm in names) l$parameters[[nm]][] <- rnorm(length(l$parameters[[nm]]), sd = sd)
  l
}

# `l` with the parameters of obj's parameter vector x.
kernel_at <- function(l, obj, x) {
  l$parameters <- obj$env$parList(x)
  l
}

# Each tier's trait covariance: loadings times their transpose, plus the per-trait variances of
# a tier with per-trait effects (exp(2 log sd) in ordinary mode, psi in exact mode).
tier_sigmas <- function(d, p, exact = FALSE) {
  nt <- d$n_traits
  h <- 0
  s <- 0
  out <- list()
  for (k in seq_len(d$n_kernel_tiers)) {
    r <- d$kernel_rank[k]
    P <- nt * r - r * (r - 1) / 2
    Lam <- kernel_unpack(p$theta_rr_kernel[h + seq_len(P)], nt, r)
    h <- h + P
    S <- Lam %*% t(Lam)
    if (d$kernel_has_diag[k] == 1) {
      v <- if (exact) p$psi_kernel_variance[(k - 1) * nt + seq_len(nt)] else
        exp(2 * p$log_sd_kernel_diag[s + seq_len(nt)])
      S <- S + diag(v, nt)
      s <- s + nt
    }
    out[[k]] <- S
  }
  out
}

tier_kernel <- function(d, k) {
  L <- d$n_kernel_levels
  matrix(d$K_kernel_raw[k, , ], L, L)
}

# Covariance of the kernel effects of items with 0-based traits and levels.
kernel_cov <- function(d, S, trait, level) {
  V <- 0
  for (k in seq_along(S))
    V <- V + S[[k]][trait + 1, trait + 1] * tier_kernel(d, k)[level + 1, level + 1]
  V
}

# The marginal negative log-likelihood of the observed Gaussian rows with the kernel scores
# integrated out (ordinary mode).
laplace_oracle <- function(l) {
  d <- l$data
  p <- l$parameters
  obs <- d$is_y_observed == 1
  V <- kernel_cov(d, tier_sigmas(d, p), d$trait_id[obs], d$kernel_group_id[obs]) +
    diag(exp(2 * p$log_sigma_eps[1]), sum(obs))
  mvn_nll(d$y[obs] - as.numeric(d$X_fix %*% p$b_fix)[obs], V)
}

# The exact pair marginal of the records, from the records' own traits and levels.
exact_oracle <- function(l) {
  d <- l$data
  p <- l$parameters
  V <- kernel_cov(d, tier_sigmas(d, p, exact = TRUE), d$exact_trait_id, d$exact_unit_id)
  if (d$exact_has_known_V == 1) V <- V + d$V_known_marginal
  r <- d$exact_y - as.numeric(d$X_fix %*% p$b_fix)[d$exact_eta_index + 1]
  mvn_nll(r, V)
}

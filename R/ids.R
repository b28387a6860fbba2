#' Codes shared with the native library
#'
#' The native code compares these numbers; stored fits depend on them, so they are append-only.
#' R code refers to families, links and estimators by these names.
trv_family_ids <- c(
  gaussian = 0L, binomial = 1L, poisson = 2L, lognormal = 3L, gamma = 4L, nbinom2 = 5L,
  tweedie = 6L, beta = 7L, betabinom = 8L, student = 9L, truncated_poisson = 10L,
  truncnb2 = 11L, lognormal_delta = 12L, gamma_delta = 13L, ordinal_probit = 14L, nbinom1 = 15L,
  multinomial = 16L, zi_poisson = 17L, zi_nbinom2 = 18L, zi_binomial = 19L, ordinal_logit = 20L,
  censored_poisson = 21L
)

trv_link_ids <- c(standard = 0L, logit = 0L, probit = 1L, cloglog = 2L)

trv_estimator_ids <- c(ml = 0L, mspl = 1L, mspl_no_penalty = 2L)

trv_mi_family_ids <- c(continuous = 0L, binary = 1L, ordinal = 2L, categorical = 3L)

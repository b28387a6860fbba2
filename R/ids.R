#' Codes shared with the native library
#'
#' The native code compares these numbers; stored fits depend on them, so they are append-only.
#' R code refers to families, links and estimators by these names: [trv_lists()] takes the names
#' of `trv_family_ids` and `trv_link_ids` (or the codes), [trv_mspl()] the estimators', and
#' [trv_missing_predictor()] the kinds of `trv_mi_family_ids`.
#'
#' `trv_link_ids`: 0 is every family's own link (`"standard"`, also named `"logit"`, the link of
#' binomial rows by default); binomial rows also take `"probit"` (1) and `"cloglog"` (2). The link
#' of every other family is fixed: see the table of families in [trv_reading_a_fit].
#'
#' @format Named integer vectors: `trv_family_ids` the 22 response families (`gaussian` = 0 to
#'   `censored_poisson` = 21), `trv_link_ids` the links, `trv_estimator_ids` the estimators
#'   (`ml` maximum likelihood, `mspl` the penalized estimator, `mspl_no_penalty` its rules
#'   without the penalty), `trv_mi_family_ids` the kinds of a missing predictor.
#' @examples
#' trv_family_ids
#' names(trv_family_ids)[trv_family_ids == 5]
#' trv_link_ids[c("logit", "probit", "cloglog")]
#' @export
trv_family_ids <- c(
  gaussian = 0L, binomial = 1L, poisson = 2L, lognormal = 3L, gamma = 4L, nbinom2 = 5L,
  tweedie = 6L, beta = 7L, betabinom = 8L, student = 9L, truncated_poisson = 10L,
  truncnb2 = 11L, lognormal_delta = 12L, gamma_delta = 13L, ordinal_probit = 14L, nbinom1 = 15L,
  multinomial = 16L, zi_poisson = 17L, zi_nbinom2 = 18L, zi_binomial = 19L, ordinal_logit = 20L,
  censored_poisson = 21L
)

#' @rdname trv_family_ids
#' @format NULL
#' @export
trv_link_ids <- c(standard = 0L, logit = 0L, probit = 1L, cloglog = 2L)

#' @rdname trv_family_ids
#' @format NULL
#' @export
trv_estimator_ids <- c(ml = 0L, mspl = 1L, mspl_no_penalty = 2L)

#' @rdname trv_family_ids
#' @format NULL
#' @export
trv_mi_family_ids <- c(continuous = 0L, binary = 1L, ordinal = 2L, categorical = 3L)

# Names of the families of the rows.
trv_family_names <- function(family_id) names(trv_family_ids)[match(family_id, trv_family_ids)]

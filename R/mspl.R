#' Switch a model to the MSPL estimator
#'
#' Sets, in lists made by [trv_lists()] and the block builders, the items of the MSPL estimator:
#' `estimator_id`, the resolved fixed design `X_mspl` (by default `X_fix`), `N_eff`, `p_free`
#' (counted from the parameter vectors as the estimator requires), `mspl_S_diag`,
#' `mspl_N_units`, `spde_r0` and `mspl_tau_representative`. Call it after every block builder,
#' so that `p_free` counts the final parameter vectors.
#'
#' @param lists the lists of the model.
#' @param estimator `"mspl"` (penalized) or `"mspl_no_penalty"` (its rules and likelihood only).
#' @param X_mspl the resolved fixed design, one row per data row.
#' @param S_diag Gaussian models: one value per trait for the Hirose term (default: each trait's
#'   mean squared deviation from its mean). Other families: ignored (a stub of length 1 is set).
#'   When `y` is moved to the parameter list, the term follows `y` by the default's formula, and
#'   values other than the default are refused.
#' @param N_units Gaussian models: the number of units (default: `n_sites`). Others: ignored (0).
#' @param spde_r0 reference range of the spatial field (spatial structures): one finite number
#'   above 0.
#' @param tau_representative spatial models with one field per trait: the traits whose marginal
#'   scale is penalized, 0-based numbers or trait labels (default: every trait).
#' @return `lists` with the MSPL items set.
#' @details The fit reports the unpenalized and penalized objectives (`joint_nll_unpenalized`,
#'   `joint_nll_penalized`), the terms of the penalty (`mspl_logdet_information`,
#'   `mspl_loading_nll`, ...) and status codes (`mspl_status`, `mspl_atom_status`) in every
#'   evaluation, whatever the estimator.
#' @examples
#' # Two Bernoulli traits at 40 sites with one site factor; trait 0 is separated by x.
#' set.seed(6)
#' n_sites <- 40
#' trait <- rep(0:1, n_sites)
#' site <- rep(seq_len(n_sites) - 1, each = 2)
#' x <- rnorm(n_sites)[site + 1]
#' y <- ifelse(trait == 0, as.numeric(x > 0), rbinom(2 * n_sites, 1, plogis(0.5 * x)))
#' I <- outer(trait, 0:1, `==`) * 1
#' X <- cbind(I, I * x)
#' colnames(X) <- c("intercept_0", "intercept_1", "slope_0", "slope_1")
#' L <- trv_lists(y, X, trait, site, family = "binomial")
#' L <- trv_map_unused(trv_site_blocks(L, d_B = 1))
#' fixed_effects <- function(L) {
#'   obj <- TMB::MakeADFun(L$data, L$parameters, map = L$map, random = L$random,
#'                         DLL = "Tarvelle", silent = TRUE)
#'   fit <- nlminb(obj$par, obj$fn, obj$gr, control = list(iter.max = 1000, eval.max = 2000))
#'   setNames(fit$par[names(fit$par) == "b_fix"], L$levels$b_fix)
#' }
#' # ML beside MSPL: ML's slope of trait 0 runs away (x separates the trait: it grows with every
#' # optimizer step and stops only where the optimizer does), MSPL's stays finite; the
#' # estimates of trait 1, which x does not separate, hardly move.
#' round(rbind(ML = fixed_effects(L), MSPL = fixed_effects(trv_mspl(L))), 2)
#' @export
trv_mspl <- function(lists, estimator = c("mspl", "mspl_no_penalty"), X_mspl = lists$data$X_fix,
                     S_diag = NULL, N_units = NULL, spde_r0 = lists$data$spde_r0,
                     tau_representative = NULL) {
  estimator <- match.arg(estimator)
  d <- lists$data
  p <- lists$parameters
  X_mspl <- as.matrix(X_mspl); storage.mode(X_mspl) <- "double"
  n <- length(d$y)
  if (n == 0) stop("the model has no rows: MSPL requires at least one row")
  if (nrow(X_mspl) != n) stop("X_mspl must have one row per data row")
  if (ncol(X_mspl) == 0) stop("X_mspl must have at least one column")
  if (any(!is.finite(X_mspl))) stop("X_mspl must be finite")
  # A rank-deficient design has a singular information matrix at every parameter value: the
  # penalty would be NaN from the first evaluation on.
  if (qr(X_mspl)$rank < ncol(X_mspl)) stop("X_mspl must have full column rank")
  nt <- d$n_traits
  gaussian <- d$family_id_vec[1] == trv_family_ids[["gaussian"]]
  ordinary <- d$use_rr_B == 1 && d$use_spde == 0
  spatial <- d$use_rr_B == 0 && d$use_spde == 1
  spatial_indep <- spatial && d$spde_lv_k == 0
  if (spatial_indep && is.null(tau_representative)) tau_representative <- seq_len(nt) - 1
  if (is.null(tau_representative)) tau_representative <- integer(0)
  tau_representative <- trv_codes_of_levels(tau_representative, trv_lists_ids(lists, "trait"), "tau_representative")
  # The template reads the representatives as integers: 0.5 would silently become trait 0.
  if (!is.numeric(tau_representative) || anyNA(tau_representative) ||
      any(tau_representative != round(tau_representative)) ||
      any(tau_representative < 0 | tau_representative >= nt) || anyDuplicated(tau_representative))
    stop("tau_representative must hold distinct trait indices in 0 .. n_traits - 1")
  if (spatial && !(is.numeric(spde_r0) && length(spde_r0) == 1 && is.finite(spde_r0) && spde_r0 > 0))
    stop("spde_r0 must be one finite number above 0")
  p_free <- ncol(X_mspl) +
    if (ordinary && gaussian) length(p$theta_rr_B) + length(p$theta_diag_B)
    else if (ordinary) length(p$theta_rr_B)
    else if (spatial_indep) length(tau_representative) + 1
    else length(p$theta_rr_spde_lv) + 1
  if (gaussian) {
    if (is.null(S_diag)) {
      tr <- d$trait_id
      S_diag <- vapply(seq_len(nt) - 1, function(t) {
        yt <- d$y[tr == t]
        mean((yt - mean(yt))^2)
      }, 0)
    }
    if (length(S_diag) != nt) stop("S_diag must have one value per trait")
    if (is.null(N_units)) N_units <- d$n_sites
  } else {
    S_diag <- 1
    N_units <- 0
  }
  d$estimator_id <- as.double(trv_estimator_ids[[estimator]])
  d$X_mspl <- X_mspl
  d$N_eff <- as.double(n)
  d$p_free <- as.double(p_free)
  d$mspl_S_diag <- as.double(S_diag)
  d$mspl_N_units <- as.double(N_units)
  d$spde_r0 <- as.double(spde_r0)
  d$mspl_tau_representative <- as.double(tau_representative)
  lists$data <- d
  lists
}

# The information log-determinant's counters on R's thread (for the benchmarks): calls, first
# evaluations at new weights (each a basis search), and the stage of the latest one (0 long
# double, 1 100 digits, -1 none).
trv_logdet_counters <- function() {
  x <- .Call("trv_basis_counters", PACKAGE = "Tarvelle")
  c(calls = x[1], first_evaluations = x[2], stage = x[3])
}

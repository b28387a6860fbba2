#' Switch on the site-level latent-variable blocks
#'
#' Adds to lists made by [trv_lists()] the items of the site blocks: reduced-rank latent factors
#' over sites (rank `d_B`), optional site predictors of the latent-score means (`X_lv_B`), unique
#' per-trait site effects, latent and unique random slopes over sites, and the factor and unique
#' parts over site-by-species cells. Loadings start at `loading_start` on the packed diagonal and
#' 0 elsewhere, scores and unique effects at 0, log standard deviations at 0.
#'
#' The scores and unique effects are random effects: integrate them out by the Laplace
#' approximation with `TMB::MakeADFun(..., random = lists$random)`.
#'
#' Per-row covariates have one row per row of `y` given to [trv_lists()] or one per row of the
#' lists; they differ only where categorical observations were expanded to one row per category
#' (`lists$rows`), and then the first are repeated on each observation's rows. `X_lv_B` given per
#' row takes either too. A site effect adds
#' the same amount to the log-odds of every non-reference category; columns of category
#' indicators in `Z_B_diag` give each category its own site effects and standard deviation.
#'
#' @param lists the result of [trv_lists()] (or of an earlier call of this function).
#' @param d_B rank of the site latent factors (0: off; at most the number of traits).
#' @param X_lv_B site predictors of the latent-score means (NULL: off), without an intercept
#'   (the trait intercepts of `X_fix` play its part; a constant column is warned about): one row
#'   per site, matched to the sites by its row names (the labels of `site_id`, or 0 ..
#'   `n_sites` - 1 for numeric ids) and taken in site order when unnamed, which needs numeric or
#'   factor site ids; or one row per row of the data, the same on every row of a site (with one
#'   row per site, an unnamed `X_lv_B` is read per row: [trv_lists()] Details). They need site
#'   factors, from `d_B` or from the lists.
#' @param diag_B unique per-trait site effects on.
#' @param diag_B_skip traits whose unique site effects carry no prior: 0-based numbers, or labels
#'   of the traits.
#' @param Z_B_lat,d_B_slope per-row covariates of the latent site slopes and their rank (default 1
#'   when `Z_B_lat` is given; at most `ncol(Z_B_lat)`).
#' @param Z_B_diag per-row covariates of the unique site slopes.
#' @param d_W,diag_W rank of the site-by-species factors and their unique part.
#' @param loading_start starting value of the loadings' packed diagonal.
#' @param integrate_gaussian integrate the unique site effects (`diag_B`) out in closed form
#'   instead of by the Laplace approximation: for a maximum-likelihood model whose rows are
#'   observed, unit-weight Gaussian rows, one per trait and site. `s_B` then leaves the random
#'   effects and is fixed by `lists$map`; the fit reports `s_B_conditional_mean` (also for
#'   standard errors) and `s_B_conditional_variance`, and the reported `eta` includes the means.
#'   With one row per cell the data inform only each trait's total variance psi_t + sigma_eps^2,
#'   so fix one of the two (e.g. `log_sigma_eps` through `lists$map`) before fitting.
#' @return `lists` with the items set and `random` naming the random effects.
#' @details The loadings are packed (the diagonal first, then each column below it) and reported
#'   unpacked as `Lambda_B`, with the covariance of the traits' latent site effects `Sigma_B`;
#'   [trv_reading_a_fit] says how to read them and their standard errors.
#' @examples
#' # Three Poisson traits at 25 sites, one site factor and unique site effects.
#' set.seed(2)
#' n_sites <- 25
#' trait <- rep(0:2, n_sites)
#' site <- rep(seq_len(n_sites) - 1, each = 3)
#' z <- rnorm(n_sites)
#' y <- rpois(3 * n_sites, exp(0.5 + c(0.8, 0.5, -0.4)[trait + 1] * z[site + 1]))
#' X <- outer(trait, 0:2, `==`) * 1
#' L <- trv_lists(y, X, trait, site, family = "poisson")
#' L <- trv_map_unused(trv_site_blocks(L, d_B = 1, diag_B = TRUE))
#' L$random
#' obj <- TMB::MakeADFun(L$data, L$parameters, map = L$map, random = L$random,
#'                       DLL = "Tarvelle", silent = TRUE)
#' obj$fn()
#'
#' # Sites as labels, numbered in sorted order ("plot1", "plot10", "plot11", ..., "plot2"): a
#' # site predictor of the scores' means is matched to them by its row names.
#' plot <- paste0("plot", site + 1)
#' soil <- matrix(round(z, 2), n_sites, 1, dimnames = list(paste0("plot", 1:n_sites), "soil"))
#' P <- trv_site_blocks(trv_lists(y, X, trait, plot, family = "poisson"), d_B = 1, X_lv_B = soil)
#' head(cbind(P$data$X_lv_B, soil[P$levels$site, ]))
#' @export
trv_site_blocks <- function(lists, d_B = 0, X_lv_B = NULL, diag_B = FALSE, diag_B_skip = integer(0),
                            Z_B_lat = NULL, d_B_slope = if (is.null(Z_B_lat)) 0 else 1,
                            Z_B_diag = NULL, d_W = 0, diag_W = FALSE, loading_start = 0.5,
                            integrate_gaussian = FALSE) {
  Z_B_lat <- trv_expand_rows(lists, Z_B_lat); Z_B_diag <- trv_expand_rows(lists, Z_B_diag)
  d <- lists$data
  p <- lists$parameters
  nt <- d$n_traits; ns <- d$n_sites; nc <- d$n_site_species
  n_obs <- length(d$y)
  random <- lists$random
  trv_check_rank(d_B, "d_B", nt, "the number of traits")
  trv_check_rank(d_W, "d_W", nt, "the number of traits")
  if (d_W > 0 && nc < 1) stop("d_W: site-by-species factors need cells (n_site_species in trv_lists)")
  if (diag_W && nc < 1) stop("diag_W: site-by-species effects need cells (n_site_species in trv_lists)")
  diag_B_skip <- trv_codes_of_levels(diag_B_skip, trv_lists_ids(lists, "trait"), "diag_B_skip")
  if (!is.numeric(diag_B_skip) || any(!(diag_B_skip %in% (seq_len(nt) - 1))))
    stop("diag_B_skip must hold 0-based traits between 0 and ", nt - 1)
  if (!is.null(X_lv_B)) X_lv_B <- trv_match_per_level(as.matrix(X_lv_B), trv_lists_ids(lists, "site"), "X_lv_B")
  X_lv_B <- trv_block_matrix(X_lv_B, "X_lv_B", ns, sprintf("n_sites rows (%d)", ns))
  Z_B_lat <- trv_block_matrix(Z_B_lat, "Z_B_lat", n_obs, trv_rows_words(lists), lists)
  Z_B_diag <- trv_block_matrix(Z_B_diag, "Z_B_diag", n_obs, trv_rows_words(lists), lists)
  if (!is.null(X_lv_B) && max(d_B, d$d_B) < 1)
    stop("X_lv_B: the latent-score means need site factors (d_B >= 1)")
  trv_warn_constant_columns(X_lv_B, "X_lv_B")
  if (!is.null(Z_B_lat)) {
    trv_check_rank(d_B_slope, "d_B_slope", ncol(Z_B_lat), "ncol(Z_B_lat)")
    if (d_B_slope < 1) stop("d_B_slope must be at least 1 when Z_B_lat is given")
  }
  lat_cols <- if (!is.null(Z_B_lat)) ncol(Z_B_lat) else if (d$use_rr_B_slope == 1) d$n_lhs_cols_B_lat
  diag_cols <- if (!is.null(Z_B_diag)) ncol(Z_B_diag) else if (d$use_diag_B_slope == 1) d$n_lhs_cols_B_diag
  if (length(lat_cols) && length(diag_cols) && lat_cols < diag_cols)
    stop("Z_B_diag: needs at most as many columns as Z_B_lat when both slope blocks are on")
  packed <- function(n, q) trv_packed_start(n, q, loading_start)
  if (d_B > 0) {
    d$use_rr_B <- 1; d$d_B <- d_B
    p$theta_rr_B <- packed(nt, d_B)
    p$z_B <- matrix(0, d_B, ns)
    random <- c(random, "z_B")
  }
  if (!is.null(X_lv_B)) {
    # the rank the lists hold: set above, or by an earlier call
    d$use_lv_B <- 1; d$n_lv_B <- ncol(X_lv_B); d$X_lv_B <- X_lv_B
    p$alpha_lv_B <- matrix(0, ncol(X_lv_B), d$d_B)
  }
  if (integrate_gaussian && !diag_B) stop("integrate_gaussian requires diag_B = TRUE")
  if (d$use_temporal_B == 1 && d$temporal_iid_total == 0) trv_check_replicated_unique(diag_B, integrate_gaussian)
  if (integrate_gaussian && length(diag_B_skip) > 0)
    stop("integrate_gaussian integrates every trait's unique effects: diag_B_skip must be empty")
  if (diag_B) {
    d$use_diag_B <- 1
    d$diag_B_skip <- as.double((seq_len(nt) - 1) %in% diag_B_skip)
    p$theta_diag_B <- numeric(nt)
    p$s_B <- matrix(0, nt, ns)
    # Integrated effects are not read at all: fixed, so that neither the Laplace approximation
    # nor the optimizer sees a flat direction.
    d$integrate_gaussian_diag_B <- if (integrate_gaussian) 1 else NULL
    lists$map$s_B <- if (integrate_gaussian) factor(rep(NA, nt * ns)) else NULL
    random <- if (integrate_gaussian) setdiff(random, "s_B") else c(random, "s_B")
  }
  if (!is.null(Z_B_lat)) {
    L <- ncol(Z_B_lat)
    d$use_rr_B_slope <- 1; d$n_lhs_cols_B_lat <- L; d$d_B_slope <- d_B_slope; d$Z_B_lat <- Z_B_lat
    p$theta_rr_B_slope <- packed(L, d_B_slope)
    p$z_B_slope <- matrix(0, d_B_slope, ns)
    random <- c(random, "z_B_slope")
  }
  if (!is.null(Z_B_diag)) {
    D <- ncol(Z_B_diag)
    d$use_diag_B_slope <- 1; d$n_lhs_cols_B_diag <- D; d$Z_B_diag <- Z_B_diag
    p$theta_diag_B_slope <- numeric(D)
    p$s_B_slope <- matrix(0, D, ns)
    random <- c(random, "s_B_slope")
  }
  if (d_W > 0) {
    d$use_rr_W <- 1; d$d_W <- d_W
    p$theta_rr_W <- packed(nt, d_W)
    p$z_W <- matrix(0, d_W, nc)
    random <- c(random, "z_W")
  }
  if (diag_W) {
    d$use_diag_W <- 1
    d$diag_W_skip <- numeric(nt)
    p$theta_diag_W <- numeric(nt)
    p$s_W <- matrix(0, nt, nc)
    random <- c(random, "s_W")
  }
  lists$data <- d
  lists$parameters <- p
  lists$random <- unique(random)
  lists
}

# A rank: one whole number between 0 and `most` (named by `most_what`).
# Starting values of a packed n x q loading vector: `start` on the packed diagonal, 0 below it.
trv_packed_start <- function(n, q, start) c(rep(start, q), numeric(q * n - q * (q + 1) / 2))

trv_check_rank <- function(x, what, most, most_what) {
  if (!is.numeric(x) || length(x) != 1 || !is.finite(x) || x != round(x) || x < 0)
    stop(what, " must be one whole number >= 0")
  if (x > most) stop(what, " must be at most ", most_what, " (", most, ")")
  invisible()
}

# A block's matrix as doubles with `rows` rows (NULL stays NULL), at least one column, finite.
# `rows_what` says the rows and their count.
trv_block_matrix <- function(x, what, rows, rows_what, lists = NULL) {
  if (is.null(x)) return(NULL)
  x <- as.matrix(x)
  if (!is.numeric(x)) stop(what, " must be numeric")
  storage.mode(x) <- "double"
  if (nrow(x) != rows)
    stop(what, " must have ", rows_what, ", not ", nrow(x))
  if (ncol(x) < 1) stop(what, " must have at least one column")
  bad <- which(!is.finite(x))
  if (length(bad)) {
    at <- unique(arrayInd(bad, dim(x))[, 1])
    cat_na <- lists$rows$category
    fix <- if (is.null(lists)) ""
      else if (!is.null(cat_na) && all(is.na(cat_na[at])) && any(!is.na(cat_na)) &&
               all(is.na(x[bad]) & !is.nan(x[bad])))
        sprintf("; lists$rows$category is NA on the rows of traits that are not categorical, so columns built from it are NA there: give those rows 0 (%s[is.na(%s)] <- 0)",
                what, what)
      else "; give every row a number (0 where the slope does not apply)"
    stop(sprintf("%s must be finite, but %s is %s%s%s", what, trv_where(x, bad[1]), format(x[bad[1]]),
                 if (length(at) > 1) sprintf(" (not finite on rows %s)", trv_rows_said(at)) else "", fix))
  }
  x
}

# The rows of a per-row input of a builder: those given to trv_lists(), and the rows of the lists
# where categorical observations were expanded.
trv_rows_words <- function(lists) {
  n <- length(lists$data$y)
  obs <- lists$rows$obs
  if (is.null(obs) || !length(obs) || max(obs) == n) return(sprintf("one row per row of y (%d)", n))
  sprintf("one row per row of y given to trv_lists() (%d) or one per row of the lists (%d)", max(obs), n)
}

# Row numbers in a message: the first few, and how many there are.
trv_rows_said <- function(at, most = 5) {
  paste0(paste(utils::head(at, most), collapse = ", "), if (length(at) > most) sprintf(" and %d more", length(at) - most) else "")
}

#' Fix the family parameters that no row uses
#'
#' Every per-trait family parameter vector has one entry per trait, but only the traits with rows
#' of that family use it; the others have a flat likelihood. This adds their entries to
#' `lists$map` (as NA), and likewise `log_sigma_eps` when no row is Gaussian or lognormal, so that
#' an optimizer sees only parameters that the data inform.
#' Call it after the builders, before `TMB::MakeADFun()`.
#' @param lists the result of [trv_lists()] (and of other builders).
#' @return `lists` with `map` extended.
#' @examples
#' # A Poisson and an nbinom2 trait: only trait 1 uses log_phi_nbinom2, no row uses log_sigma_eps.
#' L <- trv_lists(y = c(2, 0, 5, 1), X_fix = matrix(1, 4, 1), trait_id = c(0, 1, 0, 1),
#'                site_id = c(0, 0, 1, 1), family = rep(c("poisson", "nbinom2"), 2))
#' L <- trv_map_unused(L)
#' L$map$log_phi_nbinom2
#' L$map$log_sigma_eps
#' @export
trv_map_unused <- function(lists) {
  d <- lists$data
  f <- d$family_id_vec
  tr <- d$trait_id
  ids <- trv_family_ids
  uses <- list(
    log_phi_nbinom2 = c("nbinom2", "zi_nbinom2"), log_phi_nbinom1 = "nbinom1", log_phi_gamma = "gamma",
    log_phi_tweedie = "tweedie", logit_p_tweedie = "tweedie", log_phi_beta = "beta",
    log_phi_betabinom = "betabinom", log_sigma_student = "student", log_df_student = "student",
    log_phi_truncnb2 = "truncnb2", logit_zi = c("zi_poisson", "zi_nbinom2", "zi_binomial"),
    log_sigma_lognormal_delta = "lognormal_delta", log_phi_gamma_delta = "gamma_delta")
  map <- lists$map
  for (nm in names(uses)) {
    used <- sort(unique(tr[f %in% ids[uses[[nm]]]]))
    n <- length(lists$parameters[[nm]])
    if (n == 0) next
    m <- rep(NA_integer_, n)
    m[used + 1] <- seq_along(used)
    map[[nm]] <- factor(m)
  }
  if (!any(f %in% ids[c("gaussian", "lognormal")]))
    map$log_sigma_eps <- factor(rep(NA, length(lists$parameters$log_sigma_eps)))
  lists$map <- map
  lists
}

#' Complete data and parameter lists with every block off
#'
#' Builds the data list and the parameter list that the model template reads, for a multivariate
#' GLM over long-format rows: one row per observation of one trait at one site. Every random-effect
#' block, every alternative integration route and the missing-predictor model are switched off,
#' and each of their items gets the smallest shape TMB accepts (length-0 vectors, empty matrices
#' and arrays, 0 x 0 sparse matrices), so a caller turns a block on by setting its switch and its
#' items and nothing else. Integer items are stored as doubles, because TMB reads them from double
#' storage only.
#'
#' Families and links are per row, so one call can mix Gaussian, Poisson, binomial and other
#' traits; the per-trait family parameters (`log_phi_nbinom2` and friends) start at 0 for every
#' trait. `log_sigma_eps` has two entries when the rows hold both Gaussian and lognormal families,
#' else one.
#'
#' @param y response per row; `NA` marks an unobserved row (its `is_y_observed` is 0 and its `y`
#'   is stored as 0). Ordinal and categorical rows hold categories: whole numbers 1, 2, ..., or, when
#'   every row is ordinal or categorical, a factor whose levels are the categories in order (an
#'   ordered factor for an ordinal response; a character vector for a categorical one). See the
#'   sections below. A category without observed rows of a trait is warned about (its cut points
#'   or log-odds would run off without bound), unless `n_categories` gives the trait's count.
#' @param X_fix fixed-effect design, one row per row of `y`; `b_fix` gets one zero per column.
#' @param trait_id,site_id trait and site of each row: 0-based numbers, or factors (numbered by
#'   their levels in order) or character vectors (numbered in sorted order); `levels` keeps the
#'   levels. Every trait must have rows; numeric site ids without a site 0 are warned about
#'   (ids starting at 1 add an empty site 0).
#' @param n_traits,n_sites numbers of traits and sites (default: the number of levels, or the
#'   largest id plus one, 0 without rows); with factor or character ids, at most the number of
#'   levels.
#' @param family response family per row (recycled): names of `trv_family_ids` (e.g.
#'   `"gaussian"`, `"binomial"`, `"poisson"`, `"nbinom2"`) or their integer codes.
#' @param link link per row (recycled): names of `trv_link_ids` or codes; 0 is each family's
#'   standard link, binomial rows also take `"probit"` and `"cloglog"`.
#' @param offset,weights,n_trials,cens_limit per-row offset (default 0), likelihood weight
#'   (default 1), number of binomial trials (default 1, i.e. Bernoulli) and censoring limit of
#'   right-censored Poisson rows (default 0: not censored; a limit c > 0 scores P(count >= c));
#'   each recycled to the rows. Binomial, beta-binomial and zero-inflated binomial rows need a
#'   whole `n_trials` >= 0, censored Poisson rows a whole `cens_limit` >= 0 (not `NA`).
#' @param site_species_id,n_site_species site-by-species cell of each row (as for `site_id`) and
#'   number of cells (default: all 0 and no cells, or the number of levels of a factor; only the
#'   site-by-species blocks read them).
#' @param multinom_group_id only for categorical rows already in the template's grouped layout
#'   (below): the group, that is the observation, of each row. Leave it out for one row per
#'   observation.
#' @param n_categories number of categories of the ordinal and categorical traits, where the data
#'   do not show them (top categories without rows): one number for every such trait, one entry per
#'   trait (`NA` for the others), or entries named by trait. Default: the number of levels of a
#'   factor `y`, else the largest category of each trait's rows.
#' @details Observed responses are checked against their family's support (counts are whole
#'   numbers >= 0, binomial responses lie within `n_trials`, Beta responses in (0, 1), Gamma and
#'   lognormal responses are positive, ordinal and categorical rows are whole categories...); the
#'   first row outside it is named.
#'
#'   Inputs that the other builders take per site (`X_lv_B` of [trv_site_blocks()], `series`
#'   and `occasion` of [trv_temporal()]) or per unit (`X_mi`, `group` and `phylo_node` of
#'   [trv_missing_predictor()]) follow one rule. Given one entry (or row) per site, they are matched
#'   to the sites by their names (row names or vector names): the labels of `site_id`, or 0 ..
#'   `n_sites` - 1 for numeric ids. Unnamed, they are taken in site order: the ids' order for
#'   numbers, the levels' order for a factor; with character ids, whose sorted order the caller
#'   never wrote down, they are refused unless named. Instead of one entry per site, they may hold
#'   one entry per row of the data (a column of long-format data), the same on every row of a
#'   site. Where every site has exactly one row, the two lengths are one, and such an input is
#'   read per row, as a column of the data, unless its names are the sites' (then it is matched
#'   by them); it is read per site only where some site has no rows, so that it cannot be one
#'   entry per row. Rows are the rows given here: after the expansion of categorical observations
#'   (below) one entry per observation, and one entry per row of the lists is taken as well.
#'
#'   TMB reads a data vector from the parameter list when that list holds it, as a variable
#'   (so `TMB::oneStepPredict()` moves `y`, and so a user differentiates with respect to data).
#'   `y` may be moved for every family, and the copies of it that the builders make follow it
#'   (`exact_y` of [trv_exact_pair()], `mspl_S_diag` of [trv_mspl()]); so may `exact_y`,
#'   `mspl_S_diag`, `offset_vec` and `weights_i`, except offsets and weights under MSPL and weights
#'   under the routes that take unit weights only (the exact pair marginal, the replicated
#'   temporal likelihood, Gaussian cell integration, coefficient standardization); so may the
#'   quadrature rule's `aghq_mode`, `aghq_Lt` and `aghq_logdet`. Every other data item is refused
#'   there by name: `n_trials` and `cens_limit` are whole numbers, the other vectors and arrays
#'   (`K_kernel_raw`, ...) are read as fixed data, and TMB reads every other kind (`X_fix`, ...)
#'   from the data list only.
#'
#'   A list edited after the builders meets the same refusals in the template: a switch outside
#'   0 and 1 where no block gives the value a meaning, negative or non-finite weights, a
#'   non-finite `y` on an observed row, non-finite entries of `X_fix` or `offset_vec`, and
#'   `is_y_observed` outside 0 and 1, each named with its row.
#' @section Ordinal responses:
#' Rows of `family = "ordinal_logit"` or `"ordinal_probit"` are scored by a cumulative model:
#' P(y <= a) = F(c_(a-1) - eta) for the categories a = 1 .. C of the row's trait, F the logistic or
#' normal distribution function, with the C - 1 cut points c0 = 0 < c1 < ... < c_(C-2). The first
#' cut point is fixed at 0, so the trait's intercept in `X_fix` is its location (`polr`'s first
#' cut point is minus it, and its k-th is c_(k-1) minus it). The lists set, per ordinal trait,
#' `n_ordinal_cuts_per_trait` = C - 2 and `ordinal_offset_per_trait` (where its cut points start
#' in `ordinal_log_increments`, traits in order) and start `ordinal_log_increments`, the logs of
#' c_j - c_(j-1), where the smoothed cumulative proportions of the categories put them. Traits
#' with different numbers of categories can share one fit. The categories are ordered by their
#' numbers or by the levels of an ordered factor; an unordered factor (its levels in order) or a
#' character vector (its sorted values) is taken too, with a warning that names the order taken.
#' `levels$ordinal_cutpoints` names the
#' entries of the report `ordinal_cutpoints` (c1, c2, ... of each trait): `"taste:2|3"` is the
#' boundary between categories 2 and 3 of trait `taste`; c0 = 0 is the boundary `1|2`.
#' @section Categorical responses:
#' Rows of `family = "multinomial"` are one categorical observation each, its category given as a
#' factor level (or a whole number 1 .. C). The first category is the reference (use
#' [relevel()] to choose another); the template's layout has one row per other category, so
#' `trv_lists()` expands each observation, in place, into C - 1 rows: `y` the indicator of the
#' row's category (all 0 for the reference), the observation's trait, site, cell, offset, weight
#' and other inputs on every row, one `multinom_group_id` per observation, and
#' `multinom_K_per_trait` = C - 1. Each design column that a categorical trait's rows use becomes
#' one column per non-reference category, named `"<column>:<category>"` (the trait's label is
#' added when two categorical traits share a column); its coefficient is that category's change
#' in log-odds against the reference, so `matrix(b, nrow = C - 1)` lays out a trait's
#' coefficients as `coef()` of `nnet::multinom` does. `levels$categories` lists the categories of
#' each trait (the reference first), `levels$reference` the reference, and `rows` maps the rows
#' of the lists back to the rows given (`rows$obs`) with each row's category (`rows$category`,
#' `NA` on other rows).
#'
#' Per-row reports follow the rows of the lists: `eta` holds, on the rows of a categorical
#' observation, the log-odds of each row's category against the reference, and
#' `observation_nll` the observation's term on its first row (0 on the others). The builders
#' called afterwards take their per-row inputs (site slopes, species, grouping factors, kernel
#' levels, locations...) per row given to `trv_lists()`, repeated on each observation's rows,
#' or per row of the lists (for example columns of category indicators from `rows$category`,
#' which give each category its own site effects in [trv_site_blocks()] `Z_B_diag`).
#'
#' Rows already in that layout (0/1 indicators, one row per non-reference category, the groups
#' in `multinom_group_id`) are taken as they are: `multinom_K_per_trait` is the group size of
#' each trait. A group may hold one trait per category (so that each category has its own
#' loadings); its size is read from the trait of its first row. Groups of unequal sizes opened by
#' one trait, groups split over non-consecutive rows, shared with rows of other families, partly
#' observed or with more than one indicator 1 are refused.
#' @return `list(data, parameters, map, levels, id_kind)`: `data` holds the 184 required data items (the optional
#'   switches `integrate_gaussian_diag_B`, `standardize_column_coef` and `REML` are left out, which
#'   means 0 / FALSE); `parameters` holds the 86 parameter items in the template's read order;
#'   `map` fixes the scalar parameters of the switched-off blocks (they cannot be empty), for
#'   `TMB::MakeADFun(..., map = lists$map)`; `levels` holds the names for reading the fit: the
#'   levels of the ids given as factors or character vectors (`trait`, `site`, `site_species`;
#'   NULL for numeric ids) and `b_fix`, the column names of `X_fix` (NULL without them), which
#'   name the entries of `b_fix` in order; with ordinal or categorical traits also `categories`,
#'   `ordinal_cutpoints` and `reference` (see the sections above). Lists with expanded
#'   categorical observations also hold `rows`. [trv_reading_a_fit] shows how to use them.
#'   `id_kind` says how each id was given (`"numeric"`, `"factor"` or `"character"`): the other
#'   builders match their per-site inputs to the sites by it (see Details).
#' @seealso [trv_site_blocks()] and the other builders switch blocks on; [trv_map_unused()] fixes
#'   the family parameters no row uses; [trv_reading_a_fit] reads the fit.
#' @examples
#' # Three traits at one site, one family each; ids as 0-based numbers.
#' l <- trv_lists(y = c(1.2, 3, 0), X_fix = matrix(1, 3, 1), trait_id = c(0, 1, 2),
#'                site_id = c(0, 0, 0), family = c("gaussian", "poisson", "binomial"))
#' l$data$family_id_vec
#'
#' # Ids as factors or characters keep their levels; the design's column names name b_fix.
#' set.seed(1)
#' d <- data.frame(plot = rep(c("north", "south", "east"), each = 4),
#'                 trait = rep(c("height", "seeds"), 6), x = rnorm(12))
#' d$y <- ifelse(d$trait == "height", rnorm(12, 2 + d$x), rpois(12, exp(1 + 0.3 * d$x)))
#' X <- model.matrix(~ 0 + trait + trait:x, d)
#' l <- trv_lists(d$y, X, trait_id = d$trait, site_id = d$plot,
#'                family = ifelse(d$trait == "height", "gaussian", "poisson"))
#' l$levels
#' l <- trv_map_unused(l)
#' obj <- TMB::MakeADFun(l$data, l$parameters, map = l$map, DLL = "Tarvelle", silent = TRUE)
#' fit <- nlminb(obj$par, obj$fn, obj$gr)
#' setNames(fit$par[names(fit$par) == "b_fix"], l$levels$b_fix)
#'
#' # An ordinal response as an ordered factor: the cut points are set from its levels.
#' set.seed(3)
#' x <- rnorm(150)
#' rating <- cut(0.5 + x + rlogis(150), c(-Inf, 0, 1, 2.5, Inf), ordered_result = TRUE,
#'               labels = c("poor", "fair", "good", "great"))
#' l <- trv_map_unused(trv_lists(rating, model.matrix(~ x), trait_id = 0, site_id = 0,
#'                               family = "ordinal_logit"))
#' obj <- TMB::MakeADFun(l$data, l$parameters, map = l$map, DLL = "Tarvelle", silent = TRUE)
#' fit <- nlminb(obj$par, obj$fn, obj$gr)
#' setNames(obj$report(fit$par)$ordinal_cutpoints, l$levels$ordinal_cutpoints)  # c0 = 0 is poor|fair
#'
#' # A categorical response, one row per observation: expanded to one row per other category.
#' habitat <- factor(sample(c("grass", "scrub", "wood"), 150, replace = TRUE))
#' l <- trv_map_unused(trv_lists(habitat, model.matrix(~ x), trait_id = 0, site_id = 0,
#'                               family = "multinomial"))
#' head(l$rows)
#' obj <- TMB::MakeADFun(l$data, l$parameters, map = l$map, DLL = "Tarvelle", silent = TRUE)
#' fit <- nlminb(obj$par, obj$fn, obj$gr)
#' matrix(fit$par, 2, dimnames = list(l$levels$categories[[1]][-1], c("(Intercept)", "x")))
#' @export
trv_lists <- function(y, X_fix, trait_id, site_id, n_traits = NULL, n_sites = NULL,
                      family = "gaussian", link = 0L, offset = 0, weights = 1, n_trials = 1,
                      cens_limit = 0, site_species_id = 0, n_site_species = NULL,
                      multinom_group_id = 0, n_categories = NULL) {
  n_obs <- length(y)
  id_kind <- list(trait = trv_id_kind(trait_id), site = trv_id_kind(site_id),
                  site_species = trv_id_kind(site_species_id))
  traits <- trv_id_codes(trait_id, "trait_id")
  sites <- trv_id_codes(site_id, "site_id")
  cells <- trv_id_codes(site_species_id, "site_species_id")
  trait_id <- traits$code; site_id <- sites$code; site_species_id <- cells$code
  if (is.null(n_traits)) n_traits <- trv_id_count(traits)
  if (is.null(n_sites)) n_sites <- trv_id_count(sites)
  # Without levels or a count the cells are off (only the site-by-species blocks read them).
  cells_given <- !is.null(n_site_species) || !is.null(cells$levels)
  if (is.null(n_site_species)) n_site_species <- if (is.null(cells$levels)) 0 else length(cells$levels)
  rows <- function(x, what) {
    if (n_obs == 0) return(numeric(0))
    if (!(length(x) %in% c(1L, n_obs))) stop(what, " must have length 1 or length(y)")
    as.double(rep_len(x, n_obs))
  }
  family <- trv_family_codes(family)
  if (!is.null(attr(family, "link"))) {
    if (!missing(link) && !identical(as.character(link), attr(family, "link")))
      stop("link: the family object asks for the ", attr(family, "link"), " link; give the link in one place")
    link <- attr(family, "link")
  }
  family_id <- rows(family, "family")
  # Grouped categorical rows come in the template's layout when their groups are given, else one
  # row per observation.
  layout <- !missing(multinom_group_id)
  trv_check_args(
    list(trv_check_response_class, y, "y", family_id, layout),
    list(trv_check_design, X_fix, "X_fix", n_obs),
    list(trv_check_count, n_traits, "n_traits", traits, "trait_id"),
    list(trv_check_count, n_sites, "n_sites", sites, "site_id"),
    list(trv_check_count, n_site_species, "n_site_species", if (cells_given) cells else list(), "site_species_id"),
    list(trv_check_level_count, n_traits, "n_traits", traits, "trait_id", "traits"),
    list(trv_check_level_count, n_sites, "n_sites", sites, "site_id", "sites"),
    list(trv_check_level_count, n_site_species, "n_site_species", cells, "site_species_id", "cells"),
    list(trv_check_finite, offset, "offset", "offsets must be finite"),
    list(trv_check_weights, weights, "weights"))
  X_fix <- as.matrix(X_fix)
  storage.mode(X_fix) <- "double"
  link_id <- rows(trv_check_codes(link, trv_link_ids, "link"), "link")
  trv_check_links(link, link_id, family_id)
  row_traits <- list(code = rows(trait_id, "trait_id"), levels = traits$levels)
  trv_require_trait_rows(row_traits, n_traits)
  cats <- trv_response_categories(y, family_id, row_traits, n_traits, n_categories, layout)
  y <- cats$y
  observed <- !is.na(y)
  y[!observed] <- 0
  n_trials <- rows(n_trials, "n_trials")
  cens_limit <- rows(cens_limit, "cens_limit")
  trv_check_args(
    list(trv_check_trials, n_trials, family_id, observed),
    list(trv_check_cens_limit, cens_limit, family_id, observed))
  trv_check_response(as.double(y), observed & !cats$rows, family_id, n_trials)
  trv_warn_empty_first(sites, "site_id", "site")
  if (cells_given) trv_warn_empty_first(cells, "site_species_id", "cell")

  per_row <- list(
    n_trials = n_trials, cens_limit = cens_limit, trait_id = row_traits$code,
    site_id = rows(site_id, "site_id"), site_species_id = rows(site_species_id, "site_species_id"), family_id_vec = family_id,
    link_id_vec = link_id, offset_vec = rows(offset, "offset"),
    multinom_group_id = rows(multinom_group_id, "multinom_group_id"), weights_i = rows(weights, "weights"))
  lab <- trv_trait_labels(traits, n_traits)
  ordinal <- trv_ordinal_items(y, observed, family_id, per_row$trait_id, cats$n_categories, lab, cats$categories)
  categorical <- cats$rows & family_id == trv_family_ids[["multinomial"]]
  multinom_K <- if (layout) trv_multinom_layout(per_row$multinom_group_id, family_id, per_row$trait_id, y, observed, lab)
                else numeric(n_traits)
  expanded <- NULL
  if (any(categorical)) {
    expanded <- trv_expand_categorical(y, observed, X_fix, per_row, categorical, per_row$trait_id,
                                       cats$n_categories, lab, cats$categories)
    y <- expanded$y; observed <- expanded$observed; X_fix <- expanded$X; per_row <- expanded$per_row
    multinom_K <- expanded$K
    n_obs <- length(y)
  }
  family_id <- per_row$family_id_vec

  p <- ncol(X_fix)
  dbl <- function(n = 0) numeric(n)
  mat <- function(nr = 0, nc = 0) matrix(0, nr, nc)
  arr <- function(...) array(0, c(...))
  sparse <- function() Matrix::sparseMatrix(i = integer(0), j = integer(0), x = numeric(0),
                                            dims = c(0L, 0L), repr = "T")
  off <- 0

  gaussian_rows <- any(family_id == trv_family_ids[["gaussian"]])
  lognormal_rows <- any(family_id == trv_family_ids[["lognormal"]])

  data <- list(
    # Rows, sizes and site-level latent factors
    y = as.double(y), is_y_observed = as.double(observed), n_trials = per_row$n_trials,
    cens_limit = per_row$cens_limit, X_fix = X_fix,
    trait_id = per_row$trait_id, site_id = per_row$site_id,
    site_species_id = per_row$site_species_id,
    n_traits = as.double(n_traits), n_sites = as.double(n_sites),
    n_site_species = as.double(n_site_species), d_B = off, d_W = off, use_rr_B = off,
    # Temporal processes
    use_temporal_B = off, temporal_iid_total = off, temporal_series_id = dbl(),
    temporal_time_index = dbl(), n_temporal_series = off, use_temporal = off,
    temporal_state_id = dbl(), temporal_predecessor = dbl(), temporal_gap = dbl(),
    temporal_elapsed = dbl(), n_temporal_states = off, temporal_mode = off,
    temporal_structure = off, temporal_rank = off, temporal_unique = off,
    # Latent and unique effects at site and site-by-species level, random slopes
    use_lv_B = off, n_lv_B = off, X_lv_B = mat(n_sites, 0), use_diag_B = off,
    diag_B_skip = dbl(), use_rr_W = off, use_diag_W = off, diag_W_skip = dbl(),
    use_rr_B_slope = off, use_diag_B_slope = off, d_B_slope = off, n_lhs_cols_B_lat = off,
    Z_B_lat = mat(n_obs, 0), n_lhs_cols_B_diag = off, Z_B_diag = mat(n_obs, 0),
    # Grouping and known-covariance effects
    use_propto = off, species_id = dbl(), n_species = off, Cphy_inv = mat(), log_det_Cphy = 0,
    use_diag_species = off, cluster2_id = dbl(), n_cluster2 = off, use_diag_cluster2 = off,
    use_equalto = off, V_inv = mat(), log_det_V = 0,
    # Spatial fields and spatial slopes
    use_spde = off, spde_lv_k = off, spde_lv_unique = off, n_mesh = 0, A_proj = sparse(),
    use_spatial_column_slope = off, A_column = mat(), spde_M0 = sparse(), spde_M1 = sparse(),
    spde_M2 = sparse(), use_spde_slope = off, n_lhs_cols_spde = off,
    Z_spde_aug = arr(n_obs, 0), use_spde_dep_slope = off, use_spde_latent_slope = off,
    d_spde_slope = off, n_lhs_cols_spde_lat = off, Z_spde_lat = mat(n_obs, 0),
    # Families, estimator and MSPL inputs, grouped categorical rows. The MSPL design defaults to
    # the fixed design over all rows; a caller choosing an MSPL estimator checks p_free.
    family_id_vec = family_id, link_id_vec = per_row$link_id_vec, offset_vec = per_row$offset_vec,
    report_obs_nll = off, estimator_id = as.double(trv_estimator_ids[["ml"]]), X_mspl = X_fix,
    N_eff = as.double(n_obs), p_free = as.double(p), spde_r0 = 1,
    mspl_tau_representative = dbl(), mspl_S_diag = dbl(), mspl_N_units = off,
    n_ordinal_cuts_per_trait = as.double(ordinal$n_cuts),
    ordinal_offset_per_trait = as.double(ordinal$offset),
    multinom_group_id = per_row$multinom_group_id,
    multinom_K_per_trait = as.double(multinom_K),
    # Phylogenetic effects, structured correlation, kernel tiers, exact pair marginal
    use_phylo_rr = off, d_phy = off, n_aug_phy = off, Ainv_phy_rr = sparse(),
    log_det_A_phy_rr = 0, species_aug_id = dbl(), structured_rho_sparse = off,
    structured_rho_spatial = off, spatial_rho_group_id = dbl(), spatial_rho_A = sparse(),
    structured_rho_value = 1, structured_rho_diagonal = dbl(), structured_rho_estimated = off,
    structured_rho_eigenvectors = mat(), structured_rho_eigenvalues = dbl(),
    n_kernel_tiers = off, n_kernel_levels = off, max_kernel_rank = off,
    kernel_group_id = dbl(), kernel_rank = dbl(), kernel_has_latent = dbl(),
    kernel_has_diag = dbl(), kernel_g_offset = dbl(), kernel_logsd_offset = dbl(),
    kernel_diag_offset = dbl(), Ainv_kernel = arr(0, 0, 0), log_det_A_kernel = dbl(),
    K_kernel_raw = arr(0, 0, 0), use_exact_pair_marginal = off, exact_use_woodbury = off,
    exact_use_eigenmodes = off, exact_woodbury_rotated_factor = arr(0, 0, 0),
    exact_woodbury_trait_count = dbl(), exact_woodbury_trait_rows = mat(),
    exact_woodbury_eigenvalues = mat(), exact_woodbury_eigenvectors = arr(0, 0, 0),
    exact_woodbury_base_tier = off, exact_woodbury_identity_tier = off, exact_unit_id = dbl(),
    exact_trait_id = dbl(), exact_y = dbl(), exact_eta_index = dbl(), exact_sigma_eps = 1,
    V_known_marginal = mat(), exact_has_known_V = off,
    # Phylogenetic slopes and column coefficients
    use_phylo_diag = off, use_phylo_slope = off, x_phy_slope = dbl(), n_aug_phy_slope = off,
    Ainv_phy_slope = sparse(), log_det_A_phy_slope = 0, phylo_slope_aug_id = dbl(),
    use_phylo_slope_correlated = off, use_phylo_column_slope = off,
    use_column_coef_estimated_rho = off, column_coef_source_U = mat(),
    column_coef_source_lambda = dbl(), column_coef_source_inv_d = dbl(),
    column_coef_source_logdet_D2 = 0, n_lhs_cols = off, Z_phy_aug = arr(n_obs, 0, 0),
    use_phylo_dep_slope = off, use_phylo_latent_slope = off, d_phy_slope = off,
    n_lhs_cols_lat = off, Z_phy_lat = mat(n_obs, 0),
    # Random intercepts and row weights
    use_re_int = off, n_re_int_terms = off, re_int_offsets = dbl(), re_int_n_groups = dbl(),
    re_int_group_id = mat(n_obs, 0), weights_i = per_row$weights_i,
    # Missing-predictor imputation
    has_mi = off, mi_family = off, mi_col = off, mi_x_unit = dbl(), mi_observed_unit = dbl(),
    mi_missing_index = dbl(), mi_unit_id = dbl(), X_mi = mat(), has_mi_group = off,
    mi_group_index = dbl(), has_mi_phylo = off, mi_species_node_id = dbl(), mi_n_state = off,
    X_fix_state = mat(), mi_state_row = dbl(),
    # Adaptive Gauss-Hermite quadrature over the site scores
    use_aghq = off, aghq_d = off, aghq_nodes = mat(), aghq_logw = dbl(), aghq_mode = mat(),
    aghq_Lt = mat(), aghq_logdet = dbl()
  )

  per_trait <- function() dbl(n_traits)
  parameters <- list(
    b_fix = dbl(p), log_sigma_eps = dbl(if (gaussian_rows && lognormal_rows) 2 else 1),
    beta_mi = dbl(), log_sigma_mi = dbl(), x_mis = dbl(), u_mi_group = dbl(),
    log_sd_mi_group = dbl(), g_x = dbl(), log_sd_x = dbl(), theta_ord = dbl(),
    theta_rr_B = dbl(), theta_temporal_phi = 0, z_B = mat(), theta_temporal_time = 0,
    theta_temporal_rr = dbl(), theta_temporal_diag = dbl(), z_temporal = mat(),
    q_temporal = mat(), alpha_lv_B = mat(), theta_rr_B_slope = dbl(), z_B_slope = mat(),
    theta_diag_B = dbl(), s_B = mat(), theta_diag_B_slope = dbl(), s_B_slope = mat(),
    theta_rr_W = dbl(), z_W = mat(), theta_diag_W = dbl(), s_W = mat(),
    loglambda_phy = 0, p_phy = mat(), theta_diag_species = dbl(), q_sp = mat(),
    theta_diag_cluster2 = dbl(), r_c2 = mat(), e_eq = dbl(),
    log_tau_spde = dbl(), log_kappa_spde = 0, omega_spde = mat(), omega_spde_iid = mat(),
    omega_spde_lv_iid = mat(), theta_rr_spde_lv = dbl(), omega_spde_lv = mat(),
    omega_spde_aug = arr(0, 0), log_sd_spde_b = dbl(), atanh_cor_spde_b = dbl(),
    theta_spde_dep_chol = dbl(), theta_rr_spde_slope = dbl(), g_spde_slope = arr(0, 0, 0),
    theta_rr_phy = dbl(), g_phy = mat(), g_phy_iid = mat(), g_phy_diag_iid = mat(),
    eta_structured_rho = 0, log_sd_phy_diag = dbl(), g_phy_diag = mat(),
    theta_rr_kernel = dbl(), g_kernel = dbl(), log_sd_kernel_diag = dbl(),
    g_kernel_diag = dbl(), psi_kernel_variance = dbl(),
    b_phy_slope = dbl(), log_sigma_slope = 0, b_phy_aug = arr(0, 0, 0), log_sd_b = dbl(),
    atanh_cor_b = dbl(), theta_rr_phy_slope = dbl(), g_phy_slope = arr(0, 0, 0),
    theta_dep_chol = dbl(), eta_column_coef_rho = 0,
    u_re_int = dbl(), log_sigma_re_int = dbl(),
    log_phi_nbinom2 = per_trait(), log_phi_nbinom1 = per_trait(), log_phi_gamma = per_trait(),
    log_phi_tweedie = per_trait(), logit_p_tweedie = per_trait(), log_phi_beta = per_trait(),
    log_phi_betabinom = per_trait(), log_sigma_student = per_trait(),
    log_df_student = per_trait(), log_phi_truncnb2 = per_trait(), logit_zi = per_trait(),
    log_sigma_lognormal_delta = per_trait(), log_phi_gamma_delta = per_trait(),
    ordinal_log_increments = ordinal$start
  )

  # Scalar parameters cannot be empty; while their block is off they stay fixed.
  off_scalars <- c("theta_temporal_phi", "theta_temporal_time", "loglambda_phy",
                   "log_kappa_spde", "eta_structured_rho", "log_sigma_slope",
                   "eta_column_coef_rho")
  map <- rep(list(factor(NA)), length(off_scalars))
  names(map) <- off_scalars

  out <- list(data = data, parameters = parameters, map = map,
              levels = list(trait = traits$levels, site = sites$levels, site_species = cells$levels,
                            b_fix = colnames(X_fix)),
              id_kind = id_kind)
  if (length(cats$categories)) out$levels$categories <- cats$categories
  if (length(ordinal$names)) out$levels$ordinal_cutpoints <- ordinal$names
  if (!is.null(expanded)) {
    out$levels$reference <- expanded$reference
    out$rows <- expanded$rows
  }
  out
}

# Number of levels of a 0-based id vector.
trv_count <- function(id) if (length(id)) max(id) + 1 else 0


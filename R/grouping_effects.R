#' Switch on species, second-cluster, random-intercept and observation-level effects
#'
#' Adds to lists made by [trv_lists()] the grouping effects: per-trait species effects, per-trait
#' effects of a second cluster, ordinary random intercepts over any number of grouping factors
#' (one standard deviation per factor, shared by all traits), and an observation-level effect, one
#' per row, with a known covariance `V`. Log standard deviations start at 0 and the effects at 0.
#'
#' The effects are random effects: integrate them out by the Laplace approximation with
#' `TMB::MakeADFun(..., random = lists$random)`.
#'
#' Per-row inputs have one entry per row of `y` given to [trv_lists()] or one per row of the
#' lists; they differ only where categorical observations were expanded to one row per category
#' (`lists$rows`), and then the first are repeated on each observation's rows (`V` must then be
#' given per row of the lists). A random intercept over `interaction(site, lists$rows$category)`
#' gives each category its own effects at each site.
#'
#' @param lists the result of [trv_lists()] (or of another builder).
#' @param species species of each row (any vector; its distinct values are the species), or
#'   `TRUE` to use the species already set by [trv_phylo_blocks()]. NULL: no species effects.
#' @param cluster2 second cluster of each row (any vector). NULL: no second-cluster effects.
#' @param re_int a list or data frame of grouping factors, one entry per row each; every factor
#'   gets its own random intercepts and standard deviation. NULL: none.
#' @param V known covariance of the observation-level effect, `n_obs x n_obs`, symmetric positive
#'   definite. NULL: no observation-level effect.
#' @return `lists` with the items set and `random` naming the random effects; `lists$levels`
#'   gains the levels that number the effects: `species`, `cluster2` and `re_int` (one vector per
#'   term, named as `re_int` is).
#' @details Species, clusters and groups are numbered by the levels of `factor(x)` (the sorted
#'   distinct values): column k of `q_sp` is the k-th level of `factor(species)`, entry k of a
#'   term's block of `u_re_int` the k-th level of `factor(re_int[[r]])`. The fit reports the
#'   standard deviations `sd_q`, `sd_c2` (one per trait) and the log standard deviations
#'   `log_sigma_re_int` (one per term; see [trv_reading_a_fit]).
#' @examples
#' # Two Gaussian traits on 8 species, with per-trait species effects and a random intercept
#' # over 4 plots.
#' set.seed(4)
#' sp <- rep(paste0("sp", 1:8), each = 6)
#' plot <- rep(rep(c("a", "b", "c", "d"), each = 3), 4)
#' trait <- rep(0:1, 24)
#' y <- rnorm(48, c(1, -1)[trait + 1] + rnorm(8)[factor(sp)], 0.5)
#' L <- trv_lists(y, outer(trait, 0:1, `==`) * 1, trait, site_id = 0)
#' L <- trv_grouping_effects(L, species = sp, re_int = list(plot = plot))
#' L$random
#' L$levels$species   # column k of q_sp is the k-th of these
#' obj <- TMB::MakeADFun(L$data, L$parameters, map = L$map, random = L$random,
#'                       DLL = "Tarvelle", silent = TRUE)
#' obj$fn()
#' @export
trv_grouping_effects <- function(lists, species = NULL, cluster2 = NULL, re_int = NULL, V = NULL) {
  if (!isTRUE(species)) species <- trv_expand_rows(lists, species)
  cluster2 <- trv_expand_rows(lists, cluster2); re_int <- trv_expand_rows(lists, re_int)
  trv_check_rows_V(lists, V)
  d <- lists$data
  p <- lists$parameters
  n_obs <- length(d$y); nt <- d$n_traits
  random <- lists$random
  if (!is.null(species)) {
    if (isTRUE(species)) {
      if (length(d$species_id) != n_obs || d$n_species < 1)
        stop("species = TRUE needs the species set by trv_phylo_blocks() first")
    } else {
      sp <- trv_group_ids(species, n_obs, "species")
      d <- trv_set_species(d, sp$id, sp$n)
      lists$levels$species <- sp$levels
    }
    d$use_diag_species <- 1
    p$theta_diag_species <- numeric(nt)
    p$q_sp <- matrix(0, nt, d$n_species)
    random <- c(random, "q_sp")
  }
  if (!is.null(cluster2)) {
    c2 <- trv_group_ids(cluster2, n_obs, "cluster2")
    d$use_diag_cluster2 <- 1
    d$cluster2_id <- c2$id; d$n_cluster2 <- c2$n
    lists$levels$cluster2 <- c2$levels
    p$theta_diag_cluster2 <- numeric(nt)
    p$r_c2 <- matrix(0, nt, c2$n)
    random <- c(random, "r_c2")
  }
  if (!is.null(re_int)) {
    if (!is.list(re_int) || !length(re_int)) stop("re_int must be a non-empty list or data frame of factors")
    terms <- lapply(seq_along(re_int), function(r) trv_group_ids(re_int[[r]], n_obs, sprintf("re_int[[%d]]", r)))
    n_groups <- vapply(terms, function(x) x$n, numeric(1))
    ids <- vapply(terms, function(x) x$id, numeric(n_obs))
    d$use_re_int <- 1
    d$n_re_int_terms <- length(terms)
    d$re_int_n_groups <- as.double(n_groups)
    d$re_int_offsets <- as.double(cumsum(c(0, n_groups))[seq_along(terms)])
    d$re_int_group_id <- matrix(ids, n_obs, length(terms))
    p$u_re_int <- numeric(sum(n_groups))
    p$log_sigma_re_int <- numeric(length(terms))
    random <- c(random, "u_re_int")
    lists$levels$re_int <- stats::setNames(lapply(terms, `[[`, "levels"), names(re_int))
  }
  if (!is.null(V)) {
    V <- as.matrix(V)
    if (!is.numeric(V) || nrow(V) != n_obs || ncol(V) != n_obs) stop("V must be an n_obs x n_obs matrix")
    if (!isSymmetric(unname(V))) stop("V must be symmetric")
    R <- tryCatch(chol(V), error = function(e) NULL)
    if (is.null(R)) stop("V must be positive definite")
    d$use_equalto <- 1
    d$V_inv <- chol2inv(R)
    d$log_det_V <- 2 * sum(log(diag(R)))
    p$e_eq <- numeric(n_obs)
    random <- c(random, "e_eq")
  }
  lists$data <- d
  lists$parameters <- p
  lists$random <- unique(random)
  lists
}

# 0-based ids of a per-row grouping vector and the number of its levels.
trv_group_ids <- function(x, n_obs, what) {
  if (length(x) != n_obs) stop(what, " must have one entry per row")
  if (anyNA(x)) stop(what, " must not contain NA")
  f <- factor(x)
  list(id = as.double(as.integer(f) - 1L), n = nlevels(f), levels = levels(f))
}

# The species ids are shared by the species effects and the phylogenetic blocks: a second
# builder may set them only to the same values.
trv_set_species <- function(d, id, n) {
  if (d$n_species > 0 && length(d$species_id) &&
      (d$n_species != n || !identical(as.double(d$species_id), as.double(id))))
    stop("species differ from the species already set; use species = TRUE to keep them")
  d$species_id <- as.double(id)
  d$n_species <- as.double(n)
  d
}

#' Switch on multi-tier kernel effects
#'
#' Adds to lists made by [trv_lists()] one kernel tier per known level kernel: random effects over
#' kernel levels (each row belongs to one level, `level`) whose covariance across levels is the
#' tier's kernel, linked across traits by a reduced-rank loading matrix of rank `rank` and, where
#' `diag` is TRUE, by independent per-trait effects. The template reads each kernel through its
#' inverse and log-determinant, computed here once. Loadings start at `loading_start` on the packed
#' diagonal and 0 elsewhere, scores at 0, log standard deviations of the per-trait parts at
#' `log_sd_start`.
#'
#' The scores are random effects: integrate them out by the Laplace approximation with
#' `TMB::MakeADFun(..., random = lists$random)`, or, for Gaussian rows and two tiers, exactly
#' with [trv_exact_pair()].
#'
#' @param lists the result of [trv_lists()] (or of another block builder).
#' @param kernels list of known level kernels, one symmetric positive definite L x L matrix per
#'   tier (a single matrix means one tier).
#' @param level kernel level of each row: 0-based numbers (row k + 1 of each kernel is level k),
#'   a factor (its levels in order are the kernels' rows, or are matched to the kernels' names),
#'   or labels matched to the kernels' names. Named kernels (`dimnames`) must all name the same
#'   levels; each is put in the order of the first.
#' @param rank rank of each tier's loading matrix, 1 to n_traits (recycled to the tiers).
#' @param diag per tier, whether it has per-trait effects (recycled to the tiers).
#' @param loading_start starting value of the loadings' packed diagonal.
#' @param log_sd_start starting value of the per-trait log standard deviations.
#' @return `lists` with the items set and `random` naming the random effects; `lists$levels$kernel`
#'   names the kernels' rows, the levels (the kernels' names, or the factor's levels; NULL for
#'   numbers).
#' @details The fit reports `Lambda_kernel` (n_traits x largest rank x tiers), `Sigma_kernel`
#'   (the traits' covariance of each tier's latent part, per unit of its kernel) and
#'   `sd_kernel_diag` (traits x tiers; 0 for a tier without per-trait effects).
#' @examples
#' # Two Gaussian traits over 5 levels with a known kernel, rank-1 loadings.
#' set.seed(9)
#' K <- exp(-abs(outer(1:5, 1:5, "-")) / 2)
#' level <- rep(0:4, each = 2)
#' trait <- rep(0:1, 5)
#' y <- rnorm(10, c(1, 2)[trait + 1], 0.5)
#' L <- trv_lists(y, outer(trait, 0:1, `==`) * 1, trait, site_id = 0)
#' L <- trv_kernel_tiers(L, kernels = K, level = level, rank = 1, diag = TRUE)
#' L$random
#' obj <- TMB::MakeADFun(L$data, L$parameters, map = L$map, random = L$random,
#'                       DLL = "Tarvelle", silent = TRUE)
#' obj$fn()
#' @export
trv_kernel_tiers <- function(lists, kernels, level, rank = 1, diag = FALSE, loading_start = 0.5,
                             log_sd_start = 0) {
  d <- lists$data
  p <- lists$parameters
  nt <- d$n_traits
  if (is.matrix(kernels)) kernels <- list(kernels)
  if (!is.list(kernels) || length(kernels) < 1) stop("kernels must be a list of level kernels")
  n_tiers <- length(kernels)
  L <- NROW(kernels[[1]])
  for (k in seq_len(n_tiers)) {
    K <- kernels[[k]]
    if (!is.matrix(K) || !is.numeric(K) || any(dim(K) != L) || L < 1 || any(!is.finite(K)))
      stop(sprintf("kernels[[%d]] must be a finite numeric %d x %d matrix", k, L, L))
    if (!isSymmetric(unname(K))) stop(sprintf("kernels[[%d]] must be symmetric", k))
  }
  kernels <- trv_kernel_names(kernels)
  level <- trv_expand_rows(lists, level)
  if (length(level) != length(d$y)) stop("level must have one entry per row")
  level_in <- level
  level <- trv_codes_by_names(level, rownames(kernels[[1]]), L, "level", "kernels[[1]]")
  if (!all(is.finite(rank)) || any(rank != round(rank))) stop("rank must hold whole numbers")
  rank <- rep_len(as.integer(rank), n_tiers)
  if (any(rank < 1 | rank > nt)) stop(sprintf("rank must lie between 1 and n_traits (%d)", nt))
  diag <- rep_len(as.logical(diag), n_tiers)
  if (anyNA(diag)) stop("diag must be TRUE or FALSE")

  Ainv <- array(0, c(n_tiers, L, L))
  K_raw <- array(0, c(n_tiers, L, L))
  log_det <- numeric(n_tiers)
  for (k in seq_len(n_tiers)) {
    R <- tryCatch(chol(kernels[[k]]), error = function(e)
      stop(sprintf("kernels[[%d]] must be positive definite", k), call. = FALSE))
    Ainv[k, , ] <- chol2inv(R)
    K_raw[k, , ] <- kernels[[k]]
    log_det[k] <- 2 * sum(log(base::diag(R)))
  }
  earlier_diag <- c(0, cumsum(diag))[seq_len(n_tiers)]
  d$n_kernel_tiers <- n_tiers
  d$n_kernel_levels <- L
  d$max_kernel_rank <- max(rank)
  d$kernel_group_id <- level
  d$kernel_rank <- as.numeric(rank)
  d$kernel_has_latent <- rep(1, n_tiers)
  d$kernel_has_diag <- as.numeric(diag)
  d$kernel_g_offset <- L * c(0, cumsum(rank))[seq_len(n_tiers)]
  d$kernel_logsd_offset <- ifelse(diag, nt * earlier_diag, 0)
  d$kernel_diag_offset <- ifelse(diag, nt * L * earlier_diag, 0)
  d$Ainv_kernel <- Ainv
  d$log_det_A_kernel <- log_det
  d$K_kernel_raw <- K_raw

  packed <- function(q) trv_packed_start(nt, q, loading_start)
  p$theta_rr_kernel <- unlist(lapply(rank, packed))
  p$g_kernel <- numeric(L * sum(rank))
  p$log_sd_kernel_diag <- rep(log_sd_start, nt * sum(diag))
  p$g_kernel_diag <- numeric(nt * L * sum(diag))
  p$psi_kernel_variance <- numeric(0)
  lists$data <- d
  lists$parameters <- p
  lists$random <- unique(c(lists$random, "g_kernel", if (any(diag)) "g_kernel_diag"))
  lists$levels$kernel <- if (!is.null(rownames(kernels[[1]]))) rownames(kernels[[1]]) else if (is.factor(level_in)) levels(level_in)
  lists
}

# The tiers' kernels with one set of level names: the rows' and columns' names of each kernel
# agree, and every named kernel is put in the order of the first; names on some tiers only leave
# the order of the others unknown.
trv_kernel_names <- function(kernels) {
  nm <- lapply(kernels, function(K) {
    r <- rownames(K); cl <- colnames(K)
    if (is.null(r)) r <- cl
    if (!is.null(cl) && !identical(r, cl)) {
      m <- match(r, cl)
      if (anyNA(m) || anyDuplicated(r)) return(NA)
    }
    r
  })
  for (k in seq_along(kernels)) {
    if (identical(nm[[k]], NA))
      stop(sprintf("kernels[[%d]]: its row and column names must name the same levels, each once", k), call. = FALSE)
    if (!is.null(nm[[k]]) && anyDuplicated(nm[[k]]))
      stop(sprintf("kernels[[%d]]: the level \"%s\" is named twice", k, nm[[k]][anyDuplicated(nm[[k]])]), call. = FALSE)
  }
  named <- !vapply(nm, is.null, TRUE)
  if (!any(named)) return(kernels)
  if (!all(named))
    stop(sprintf("kernels[[%d]] is unnamed while kernels[[%d]] names its levels; name every kernel's levels (dimnames) or none",
                 which(!named)[1], which(named)[1]), call. = FALSE)
  ref <- nm[[1]]
  for (k in seq_along(kernels)) {
    K <- kernels[[k]]
    r <- nm[[k]]
    if (!setequal(r, ref))
      stop(sprintf("kernels[[%d]]: its levels (%s) differ from those of kernels[[1]] (%s)", k,
                   trv_quote_some(setdiff(r, ref)), trv_quote_some(ref)), call. = FALSE)
    dimnames(K) <- list(r, if (is.null(colnames(K))) r else colnames(K))
    K <- K[ref, ref, drop = FALSE]
    kernels[[k]] <- K
  }
  kernels
}

#' Integrate a pair of kernel tiers out exactly
#'
#' For Gaussian rows and two kernel tiers set up by [trv_kernel_tiers()], replaces the random
#' kernel scores by the exact multivariate normal marginal likelihood of the listed records: the
#' records' covariance is the sum over the tiers of the trait covariance (loadings times their
#' transpose, plus per-trait variances `psi_kernel_variance` for tiers with per-trait effects)
#' times the level kernel, plus `V_known`. Rows not listed add nothing in this mode.
#'
#' Routes: `"dense"` forms the full covariance; `"woodbury"` and `"eigenmodes"` need the kernel of
#' the tier other than `base_tier` to be the identity on each trait's records; `"eigenmodes"` also
#' needs every trait at the same levels. Their decompositions are computed here.
#'
#' The records' responses are `exact_y`, a copy of `y` at the records' rows. When `y` is moved to
#' the parameter list (as `TMB::oneStepPredict()` moves it), the records read `y` instead, so that
#' the marginal follows it; `exact_y` must then still be that copy. `exact_y` itself may be moved
#' to the parameter list, but not together with `y`.
#'
#' @param lists lists with two kernel tiers from [trv_kernel_tiers()].
#' @param route `"dense"`, `"woodbury"` or `"eigenmodes"`.
#' @param records 0-based rows to list as records (default: every observed row); each must be an
#'   observed Gaussian row of weight 1.
#' @param V_known known covariance of the records added to the marginal (dense route only).
#' @param base_tier 0-based tier whose kernel the Woodbury and eigenmode routes decompose.
#' @param psi_start starting value of the per-trait variances of tiers with per-trait effects.
#' @param tol tolerance of the identity check of the other tier's kernel.
#' @return `lists` with the exact items set, the unused kernel parameters emptied or mapped, and
#'   the kernel scores removed from `random`.
#' @examples
#' # A known kernel tier and an identity tier with per-trait variances, integrated exactly
#' # (one record per trait and level).
#' set.seed(10)
#' K <- exp(-abs(outer(1:5, 1:5, "-")) / 2)
#' level <- rep(0:4, each = 2)
#' trait <- rep(0:1, 5)
#' y <- rnorm(10, c(1, 2)[trait + 1], 0.5)
#' L <- trv_lists(y, outer(trait, 0:1, `==`) * 1, trait, site_id = 0)
#' L <- trv_kernel_tiers(L, kernels = list(K, diag(5)), level = level, rank = 1,
#'                       diag = c(FALSE, TRUE))
#' L <- trv_exact_pair(L, route = "dense")
#' obj <- TMB::MakeADFun(L$data, L$parameters, map = L$map, random = L$random,
#'                       DLL = "Tarvelle", silent = TRUE)
#' obj$fn()
#' # one-step-ahead residuals (here at the start; after a fit at its estimate): the records'
#' # residuals whitened by their covariance
#' TMB::oneStepPredict(obj, "y", method = "fullGaussian", discrete = FALSE)$residual
#' @export
trv_exact_pair <- function(lists, route = c("dense", "woodbury", "eigenmodes"), records = NULL,
                           V_known = NULL, base_tier = 0, psi_start = 0.5, tol = 1e-10) {
  route <- match.arg(route)
  d <- lists$data
  p <- lists$parameters
  if (!identical(as.numeric(d$n_kernel_tiers), 2)) stop("lists must hold exactly two kernel tiers")
  if (!(base_tier %in% 0:1)) stop("base_tier must be 0 or 1")
  identity_tier <- 1 - base_tier
  nt <- d$n_traits
  L <- d$n_kernel_levels
  n_obs <- length(d$y)
  if (is.null(records)) records <- which(d$is_y_observed == 1) - 1
  records <- as.numeric(records)
  if (!length(records)) stop("records must list at least one row")
  if (any(records != round(records)) || any(records < 0 | records >= n_obs) || anyDuplicated(records))
    stop("records must be distinct 0-based rows")
  at <- records + 1
  if (any(d$is_y_observed[at] != 1) || any(d$family_id_vec[at] != trv_family_ids[["gaussian"]]) ||
      any(d$weights_i[at] != 1))
    stop("records must be observed Gaussian rows of weight 1")
  n <- length(records)
  unit <- d$kernel_group_id[at]
  trait <- d$trait_id[at]
  # The marginal has no residual variance: two records of one trait at one level have equal rows
  # of the covariance, which is then singular at every parameter value (the density -Inf).
  same <- duplicated(cbind(trait, unit))
  if (is.null(V_known) && any(same)) {
    j <- which(same)[1]
    i <- which(trait == trait[j] & unit == unit[j])[1]
    stop(sprintf(paste0("records: rows %d and %d (0-based) are both of trait %d at kernel level %d; the exact ",
                        "marginal has no residual variance, so their covariance rows are equal and it is singular; ",
                        "give one record per trait and level, or V_known"),
                 records[i], records[j], trait[j], unit[j]), call. = FALSE)
  }
  if (!is.null(V_known)) {
    if (route != "dense") stop("V_known is used by the dense route only")
    V_known <- as.matrix(V_known)
    if (!is.numeric(V_known) || any(dim(V_known) != n)) stop(sprintf("V_known must be %d x %d", n, n))
    storage.mode(V_known) <- "double"
  }

  d$use_exact_pair_marginal <- 1
  d$exact_use_woodbury <- as.numeric(route == "woodbury")
  d$exact_use_eigenmodes <- as.numeric(route == "eigenmodes")
  d$exact_y <- d$y[at]
  d$exact_unit_id <- unit
  d$exact_trait_id <- trait
  d$exact_eta_index <- records
  d$exact_sigma_eps <- 0
  d$V_known_marginal <- if (is.null(V_known)) matrix(0, n, n) else V_known
  d$exact_has_known_V <- as.numeric(!is.null(V_known))
  d$exact_woodbury_base_tier <- base_tier
  d$exact_woodbury_identity_tier <- identity_tier
  if (route != "dense") d <- trv_exact_bases(d, route, unit, trait, base_tier, identity_tier, tol)

  has_diag <- d$kernel_has_diag == 1
  free <- rep(has_diag, each = nt)
  p$psi_kernel_variance <- ifelse(free, psi_start, 0)
  p$g_kernel <- numeric(0)
  p$log_sd_kernel_diag <- numeric(0)
  p$g_kernel_diag <- numeric(0)
  # Only tiers with per-trait effects read their variances; the Gaussian residual scale is
  # replaced by exact_sigma_eps (0), so its first entry is unused too.
  map <- lists$map
  map$psi_kernel_variance <- factor(ifelse(free, cumsum(free), NA))
  n_sigma <- length(p$log_sigma_eps)
  map$log_sigma_eps <- factor(c(NA, if (n_sigma > 1) 1))
  random <- setdiff(lists$random, c("g_kernel", "g_kernel_diag"))
  lists$data <- d
  lists$parameters <- p
  lists$map <- map
  lists$random <- if (length(random)) random else NULL
  lists
}

# Per-trait eigenbases of the base tier's kernel over each trait's records (and, for the Woodbury
# route, the rotated kernel factors), after checking what the two routes assume.
trv_exact_bases <- function(d, route, unit, trait, base_tier, identity_tier, tol) {
  nt <- d$n_traits
  L <- d$n_kernel_levels
  n <- length(unit)
  K <- function(k) d$K_kernel_raw[k + 1, , , drop = TRUE]
  K_b <- matrix(K(base_tier), L, L)
  K_i <- matrix(K(identity_tier), L, L)
  blocks <- lapply(seq_len(nt) - 1, function(t) {
    j <- which(trait == t)
    j[order(unit[j])]
  })
  counts <- lengths(blocks)
  if (any(counts == 0)) stop(sprintf("route '%s' needs records of every trait", route))
  for (t in seq_len(nt)) {
    u <- unit[blocks[[t]]] + 1
    if (max(abs(K_i[u, u, drop = FALSE] - base::diag(length(u)))) > tol)
      stop(sprintf("route '%s' needs the kernel of tier %d to be the identity on each trait's records",
                   route, identity_tier))
  }
  if (route == "eigenmodes") {
    u1 <- unit[blocks[[1]]]
    if (!all(vapply(blocks, function(j) identical(unit[j], u1), TRUE)))
      stop("route 'eigenmodes' needs every trait at the same levels")
  }
  rank <- d$kernel_rank
  if (route == "woodbury") {
    if (L * sum(rank) > n) stop("route 'woodbury' needs at least n_kernel_levels * sum(rank) records")
    if (!any(d$kernel_has_diag == 1))
      stop("route 'woodbury' needs per-trait effects in at least one tier")
  }
  m <- max(counts)
  rows <- matrix(0, nt, m)
  values <- matrix(0, nt, m)
  vectors <- array(0, c(nt, m, m))
  factor <- if (route == "woodbury") array(0, c(2, nt, m, L)) else array(0, c(0, 0, 0))
  F <- if (route == "woodbury") lapply(0:1, function(k) t(chol(matrix(K(k), L, L))))
  memo <- list()
  for (t in seq_len(nt)) {
    j <- blocks[[t]]
    u <- unit[j] + 1
    key <- paste(u, collapse = ",")
    if (is.null(memo[[key]])) memo[[key]] <- eigen(K_b[u, u, drop = FALSE], symmetric = TRUE)
    e <- memo[[key]]
    c_t <- length(j)
    rows[t, seq_len(c_t)] <- j - 1
    values[t, seq_len(c_t)] <- e$values
    vectors[t, seq_len(c_t), seq_len(c_t)] <- e$vectors
    if (route == "woodbury")
      for (k in 1:2) factor[k, t, seq_len(c_t), ] <- crossprod(e$vectors, F[[k]][u, , drop = FALSE])
  }
  d$exact_woodbury_trait_count <- as.numeric(counts)
  d$exact_woodbury_trait_rows <- rows
  d$exact_woodbury_eigenvalues <- values
  d$exact_woodbury_eigenvectors <- vectors
  d$exact_woodbury_rotated_factor <- factor
  d
}

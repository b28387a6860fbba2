#' Impute a predictor column with missing values
#'
#' Adds to lists made by [trv_lists()] a predictor that is measured once per unit (a site, a
#' species or another sampling unit) and missing for some units, and switches on the imputation
#' route that matches its kind:
#' - numeric `x`: a Gaussian model of its own, `x = X_mi beta_mi + e` (optionally plus a random
#'   group effect and a phylogenetic effect); the missing values are random effects `x_mis`;
#' - logical `x` (or 0/1 with `kind = "binary"`): a logistic model for P(x = 1);
#' - ordered factor: a cumulative-logit model over its levels;
#' - unordered factor: a multinomial-logit model over its levels, the first level the reference.
#'
#' For a discrete predictor, every unit with a missing value contributes the mixture over the
#' states of the likelihood of all its rows, weighted by the state probabilities of its model.
#'
#' The predictor enters every row of the lists with the coefficients of its columns `col`. Lists
#' whose categorical observations [trv_lists()] expanded to one row per category are refused:
#' there every design column gets one coefficient per non-reference category, which the imputed
#' column cannot (it would shift the log-odds of every category alike). Categorical rows given in
#' the grouped layout take the columns as the caller built them.
#'
#' The builder writes the predictor into the columns `col` of `X_fix` (the observed value, or the
#' row of `coding` of the observed state; 0 in the rows of units with a missing value, which the
#' model replaces), and for a factor builds the design rows of every state of the rows that need
#' them (`X_fix_state`).
#'
#' @param lists the result of [trv_lists()] (and other builders).
#' @param x the predictor, one entry per row, `NA` in the rows of units whose value is missing;
#'   all rows of one unit must carry the same value.
#' @param unit unit of each row, as `trv_lists()` takes ids: 0-based numbers, a factor (its
#'   levels in order) or labels (numbered in sorted order).
#' @param col the column(s) of `X_fix` (1-based index or column name) that carry the predictor:
#'   one column for a numeric or binary predictor, `ncol(coding)` columns for a factor.
#' @param X_mi design of the predictor's own model (default: an intercept): one row per unit,
#'   matched to the units by its row names (the labels of `unit`, or 0 .. n - 1 for numbers) and
#'   taken in unit order when unnamed, which needs numeric or factor units; or one row per row of
#'   the data, the same on every row of a unit. Where every unit has one row, the two are one
#'   length: an unnamed `X_mi` is then read per row (see [trv_lists()] Details). With numbered
#'   units it may have more rows than the largest unit with rows (units without rows).
#' @param kind `"auto"` (from the class of `x`), `"continuous"`, `"binary"`, `"ordinal"` or
#'   `"categorical"`.
#' @param coding for a factor: a matrix with one row per level giving the values of the columns
#'   `col` in that state (default: the factor's contrasts, treatment contrasts for an unordered
#'   factor and polynomial ones for an ordered factor, as `model.matrix` would use).
#' @param group 0-based group of each unit: a random group effect in the continuous model.
#' @param phylo_node 0-based node of the augmented phylogeny of each unit: a phylogenetic effect
#'   in the continuous model, on the precision `Ainv_phy_rr` of the lists. Like `X_mi`, `group`
#'   and `phylo_node` take one entry per unit (matched by names) or one per row of the data.
#' @param Ainv_phy,log_det_A_phy precision of the augmented phylogeny and log-determinant of its
#'   covariance, when the lists do not carry them yet (they set `n_aug_phy`, `Ainv_phy_rr` and
#'   `log_det_A_phy_rr`).
#' @return `lists` with the items set and `random` naming the random effects.
#' @examples
#' # A Gaussian trait with a site predictor measured at 16 of 20 sites, two rows per site.
#' set.seed(5)
#' site <- rep(0:19, each = 2)
#' x_site <- rnorm(20)
#' y <- rnorm(40, 1 + 0.7 * x_site[site + 1], 0.4)
#' x <- x_site[site + 1]
#' x[site %in% c(3, 8, 12, 17)] <- NA
#' X <- cbind(intercept = rep(1, 40), x = 0)
#' L <- trv_lists(y, X, trait_id = 0, site_id = site)
#' L <- trv_missing_predictor(L, x = x, unit = site, col = "x")
#' L$random
#' obj <- TMB::MakeADFun(L$data, L$parameters, map = L$map, random = L$random,
#'                       DLL = "Tarvelle", silent = TRUE)
#' fit <- nlminb(obj$par, obj$fn, obj$gr)
#' obj$report(obj$env$last.par.best)$mi_x_full
#' @export
trv_missing_predictor <- function(lists, x, unit, col, X_mi = NULL,
                                  kind = c("auto", "continuous", "binary", "ordinal", "categorical"),
                                  coding = NULL, group = NULL, phylo_node = NULL, Ainv_phy = NULL,
                                  log_det_A_phy = NULL) {
  kind <- match.arg(kind)
  # The template imputes into one design column and adds it to every row with that column's
  # coefficients; the rows of an expanded categorical observation need one per category.
  if (any(!is.na(lists$rows$category)))
    stop("x: a missing predictor on categorical rows is not supported: the imputed predictor enters every row of the lists ",
         "with the coefficient of its column (one for every category alike), while each design column of a categorical ",
         "trait gets one coefficient per non-reference category (lists$rows); complete or impute x before trv_lists() ",
         "(then its column is split by category like any other), or fit the categorical traits without it", call. = FALSE)
  d <- lists$data
  p <- lists$parameters
  n_obs <- length(d$y)
  X <- d$X_fix
  x <- trv_expand_rows(lists, x); unit <- trv_expand_rows(lists, unit)
  if (length(x) != n_obs) stop("x must have one entry per row (the length of y)")
  ids <- function(v, what, n = NULL) {
    if (!is.numeric(v) || anyNA(v) || any(v < 0) || any(v != round(v)))
      stop(what, " must hold 0-based whole numbers")
    if (!is.null(n) && any(v >= n)) stop(what, " must lie below ", n)
    as.double(v)
  }
  if (length(unit) != n_obs) stop("unit must have one entry per row (the length of y)")
  # Units as trv_lists() takes its ids: 0-based numbers, or labels coded by their sorted levels
  # (the rows of X_mi then follow the levels).
  kind_unit <- trv_id_kind(unit)
  units <- trv_id_codes(unit, "unit")
  unit <- as.double(units$code)
  n_units <- if (n_obs) trv_id_count(units) else 0
  # Numbered units may go beyond the largest one with rows: X_mi's rows say how many there are,
  # unless it has one row per row of the data.
  if (is.null(units$levels) && !is.null(X_mi) && NROW(X_mi) != n_obs) {
    if (n_units > NROW(X_mi))
      stop(sprintf("unit must lie below nrow(X_mi) (%d), but reaches %d; give X_mi one row per unit",
                   NROW(X_mi), max(unit)))
    n_units <- NROW(X_mi)
  }
  unit_ids <- trv_level_ids(unit, units$levels, n_units, kind_unit, "unit", "unit")
  if (is.null(X_mi)) X_mi <- matrix(1, n_units, 1)
  X_mi <- trv_match_per_level(as.matrix(X_mi), unit_ids, "X_mi")
  X_mi <- as.matrix(X_mi); storage.mode(X_mi) <- "double"
  if (anyNA(X_mi)) stop("X_mi must have no missing values")
  if (ncol(X_mi) && qr(X_mi)$rank < ncol(X_mi)) stop("X_mi must have full column rank")

  if (kind == "auto")
    kind <- if (is.ordered(x)) "ordinal" else if (is.factor(x)) "categorical"
            else if (is.logical(x)) "binary" else if (is.numeric(x)) "continuous"
            else stop("x must be numeric, logical or a factor")
  discrete <- kind != "continuous"
  if (kind %in% c("ordinal", "categorical")) {
    if (!is.factor(x)) stop("x must be a factor for kind = \"", kind, "\"")
    S <- nlevels(x)
    if (S < 2) stop("x must have at least 2 levels")
    if (is.null(coding)) {
      coding <- stats::contrasts(x)
      if (is.null(dim(coding))) coding <- matrix(coding, S)
    }
    coding <- as.matrix(coding)
    if (nrow(coding) != S) stop("coding must have one row per level of x")
    code <- as.integer(x)                       # state 1..S
  } else {
    if (is.factor(x)) stop("x must be numeric or logical for kind = \"", kind, "\"")
    code <- as.double(x)
    if (kind == "binary" && any(!is.na(code) & !(code %in% c(0, 1))))
      stop("x must be 0 or 1 (or logical) for kind = \"binary\"")
    if (kind == "continuous" && any(!is.na(code) & !is.finite(code))) stop("x must be finite where observed")
    S <- 2
    coding <- NULL
  }
  # One value per unit: units whose rows carry only NA are missing.
  x_unit <- rep(NA_real_, n_units)
  for (u in unique(unit)) {
    v <- unique(code[unit == u])
    v <- v[!is.na(v)]
    if (length(v) > 1 || (length(v) == 1 && anyNA(code[unit == u])))
      stop("x must take one value per unit (all rows of a unit the same, or all NA)")
    if (length(v)) x_unit[u + 1] <- v
  }
  observed <- !is.na(x_unit)

  # The predictor's columns of X_fix.
  cols <- if (is.character(col)) match(col, colnames(X)) else col
  if (anyNA(cols) || any(cols < 1) || any(cols > ncol(X)) || any(cols != round(cols)))
    stop("col must name columns of X_fix")
  k <- if (is.null(coding)) 1 else ncol(coding)
  if (length(cols) != k)
    stop(if (is.null(coding)) "col must be one column of X_fix" else "col must have one column per column of coding")
  obs_row <- !is.na(code)
  X[, cols] <- 0
  if (is.null(coding)) X[obs_row, cols] <- code[obs_row]
  else X[obs_row, cols] <- coding[code[obs_row], , drop = FALSE]

  if (!is.null(group) || !is.null(phylo_node)) {
    if (discrete) stop("group and phylo_node apply to a continuous predictor only")
  }
  d$X_fix <- X
  d$has_mi <- 1
  d$mi_family <- as.double(trv_mi_family_ids[[kind]])
  d$mi_col <- as.double(cols[1] - 1)
  d$mi_x_unit <- ifelse(observed, x_unit, 0)
  d$mi_observed_unit <- as.double(observed)
  d$mi_unit_id <- unit
  d$X_mi <- X_mi
  d$mi_n_state <- as.double(S)
  d$mi_missing_index <- numeric(0)
  d$X_fix_state <- matrix(0, 0, ncol(X))
  d$mi_state_row <- numeric(n_obs)
  random <- lists$random
  pm <- ncol(X_mi)

  if (kind == "continuous") {
    miss <- which(!observed)
    d$mi_missing_index <- as.double(miss - 1)
    # Start the predictor's model at the least-squares fit of the observed units.
    beta <- numeric(pm); s <- 1
    if (sum(observed) > pm && pm > 0) {
      fit <- stats::lm.fit(X_mi[observed, , drop = FALSE], x_unit[observed])
      beta <- ifelse(is.na(fit$coefficients), 0, fit$coefficients)
      s <- sqrt(sum(fit$residuals^2) / (sum(observed) - pm))
    } else if (sum(observed) > 1) {
      s <- stats::sd(x_unit[observed])
    }
    p$beta_mi <- unname(beta)
    p$log_sigma_mi <- if (is.finite(log(s))) log(s) else 0
    p$x_mis <- as.numeric(X_mi[miss, , drop = FALSE] %*% beta)
    random <- c(random, "x_mis")
    if (!is.null(group)) {
      group <- ids(trv_match_per_level(group, unit_ids, "group"), "group")
      d$has_mi_group <- 1
      d$mi_group_index <- group
      p$u_mi_group <- numeric(max(group) + 1)
      p$log_sd_mi_group <- 0
      random <- c(random, "u_mi_group")
    }
    if (!is.null(phylo_node)) {
      if (!is.null(Ainv_phy)) {
        if (is.null(log_det_A_phy)) stop("log_det_A_phy must be given with Ainv_phy")
        A <- methods::as(methods::as(methods::as(Matrix::Matrix(Ainv_phy, sparse = TRUE), "dMatrix"),
                                     "generalMatrix"), "TsparseMatrix")
        if (nrow(A) != ncol(A)) stop("Ainv_phy must be square")
        d$n_aug_phy <- as.double(nrow(A))
        d$Ainv_phy_rr <- A
        d$log_det_A_phy_rr <- as.double(log_det_A_phy)
      }
      n_aug <- d$n_aug_phy
      if (n_aug < 1) stop("phylo_node needs the precision of the augmented phylogeny: give Ainv_phy and log_det_A_phy")
      d$has_mi_phylo <- 1
      d$mi_species_node_id <- ids(trv_match_per_level(phylo_node, unit_ids, "phylo_node"), "phylo_node", n_aug)
      p$g_x <- numeric(n_aug)
      p$log_sd_x <- 0
      random <- c(random, "g_x")
    }
  } else if (kind == "binary") {
    p$beta_mi <- numeric(pm)
  } else {
    # Every state's design row of each row of a unit with a missing value, states in order.
    need <- which(!observed[unit + 1])
    Xs <- X[rep(need, each = S), , drop = FALSE]
    Xs[, cols] <- coding[rep(seq_len(S), length(need)), , drop = FALSE]
    d$X_fix_state <- Xs
    d$mi_state_row[need] <- (seq_along(need) - 1) * S
    if (kind == "ordinal") {
      p$beta_mi <- numeric(pm)
      # Cut points at the observed cumulative proportions (smoothed, so every one is finite).
      n_s <- tabulate(x_unit[observed], S) + 0.5
      cuts <- stats::qlogis(cumsum(n_s)[-S] / sum(n_s))
      p$theta_ord <- c(cuts[1], log(diff(cuts)))
    } else {
      p$beta_mi <- numeric((S - 1) * pm)
    }
  }
  lists$data <- d
  lists$parameters <- p
  lists$random <- unique(random)
  lists
}

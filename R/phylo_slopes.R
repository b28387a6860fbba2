#' Switch on phylogenetic random slopes
#'
#' Adds to lists made by [trv_lists()] coefficients that vary along a phylogeny and multiply
#' per-row covariates: related species respond alike to a gradient.
#'
#' - `"legacy"`: one coefficient per node, `b ~ N(0, sigma^2 A)`, one covariate column.
#' - `"closed"`: one or two covariate columns per node, the n x L coefficient matrix
#'   matrix-normal with row covariance A and a 2 x 2 column covariance from standard deviations
#'   and a correlation.
#' - `"dependent"`: any number of columns, the column covariance a packed Cholesky factor
#'   (`theta_dep_chol`). With `estimated_rho = TRUE` the row covariance becomes
#'   K(rho) = D (rho R + (1 - rho) I) D, R the correlation of the nodes and D their standard
#'   deviations, with rho estimated. With `standardize = TRUE` the coefficients are estimated on a
#'   scale with unit column covariance and multiplied by the Cholesky factor before they enter the
#'   linear predictor (the template admits this for complete Gaussian cell tables only); the
#'   physical coefficients are reported as `b_phy_aug_physical` and [trv_unstandardize()] maps a
#'   standardized vector back.
#' - `"latent"`: one or two columns, each with reduced-rank loadings (rank `d`) of the traits on
#'   unit-scale fields over the augmented tree of the phylogenetic blocks.
#'
#' The nodes are those of the augmented tree of an `ape` tree (the tips, then the internal nodes
#' but the root), or the species of a covariance matrix. `source = "slope"` puts the slopes on
#' their own phylogeny (the column slope); `"augmented"` uses the tree of [trv_phylo_blocks()]
#' (set here when it is not set yet). The latent slope always uses the augmented tree.
#'
#' @param lists the result of [trv_lists()] (or of another builder).
#' @param tree an `ape` `phylo` object with branch lengths, or a symmetric positive definite
#'   species covariance matrix whose row names are the species.
#' @param species species of each row, as for [trv_phylo_blocks()]: labels matching the tree's
#'   tip labels or the matrix's row names (with an unnamed matrix, 0-based numbers or a factor).
#' @param x per-row covariates: a vector or an n_obs x L matrix (an n_obs x L x n_blocks array for
#'   several independent coefficient blocks of the closed and dependent forms).
#' @param type `"legacy"`, `"closed"`, `"dependent"` or `"latent"`.
#' @param source `"slope"` or `"augmented"` (closed and dependent forms).
#' @param estimated_rho dependent form on the slope phylogeny: estimate the row correlation rho.
#' @param standardize dependent form on the slope phylogeny: the standardized coefficients.
#' @param d rank of the latent slope loadings.
#' @param scale divide a tree's branch lengths by its largest root-to-tip distance.
#' @param loading_start starting value of the latent loadings' packed diagonal.
#' @return `lists` with the items set, `random` naming the coefficients and `map` freeing the
#'   scalar parameters that are now estimated.
#' @examples
#' # One Gaussian trait on 6 species whose response to x varies along a known correlation.
#' set.seed(8)
#' C <- 0.6^abs(outer(1:6, 1:6, "-"))
#' dimnames(C) <- list(paste0("sp", 1:6), paste0("sp", 1:6))
#' sp <- rep(rownames(C), each = 5)
#' x <- rnorm(30)
#' y <- rnorm(30, 1 + (0.5 + rnorm(6, 0, 0.3))[factor(sp)] * x, 0.3)
#' L <- trv_lists(y, cbind(1, x), trait_id = 0, site_id = 0)
#' L <- trv_phylo_slopes(L, tree = C, species = sp, x = x, type = "closed")
#' L$random
#' obj <- TMB::MakeADFun(L$data, L$parameters, map = L$map, random = L$random,
#'                       DLL = "Tarvelle", silent = TRUE)
#' obj$fn()
#' @export
trv_phylo_slopes <- function(lists, tree, species, x, type = c("closed", "dependent", "legacy", "latent"),
                             source = c("slope", "augmented"), estimated_rho = FALSE, standardize = FALSE,
                             d = 1, scale = TRUE, loading_start = 0.5) {
  type <- match.arg(type)
  source <- match.arg(source)
  d_ <- lists$data
  p <- lists$parameters
  map <- lists$map
  n_obs <- length(d_$y)
  x <- trv_expand_rows(lists, x); species <- trv_expand_rows(lists, species)
  Z <- trv_slope_covariates(x, n_obs, type)
  L <- dim(Z)[2]
  if (type %in% c("closed", "latent") && L > 2) stop("x: the ", type, " form takes one or two columns")
  if (type == "legacy" && L != 1) stop("x: the legacy slope takes one column")
  if ((estimated_rho || standardize) && !(type == "dependent" && source == "slope"))
    stop("estimated_rho and standardize need type = \"dependent\" and source = \"slope\"")

  src <- trv_species_source(tree, scale)
  if (length(species) != n_obs) stop("species must have one entry per row")
  node <- trv_codes_by_names(species, src$labels, nrow(src$C), "species", "tree",
                             names_fixed = inherits(tree, "phylo"))
  Ainv <- if (is.null(src$Ainv)) trv_triplets(chol2inv(chol(src$C))) else src$Ainv
  log_det <- if (is.null(src$Ainv)) as.numeric(determinant(src$C)$modulus) else src$log_det
  n <- nrow(Ainv)

  on_slope_tree <- type == "legacy" || (type != "latent" && source == "slope")
  if (on_slope_tree) {
    d_$n_aug_phy_slope <- n
    d_$Ainv_phy_slope <- Ainv
    d_$log_det_A_phy_slope <- log_det
    d_$phylo_slope_aug_id <- as.double(node)
  } else if (d_$n_aug_phy == 0) {
    d_$n_aug_phy <- n
    d_$Ainv_phy_rr <- Ainv
    d_$log_det_A_phy_rr <- log_det
    d_$species_aug_id <- as.double(node)
  } else if (d_$n_aug_phy != n || !isTRUE(all.equal(d_$species_aug_id, as.double(node)))) {
    stop("tree: the augmented tree is already set by trv_phylo_blocks() with other nodes")
  }

  random <- lists$random
  if (type == "legacy") {
    d_$use_phylo_slope <- 1
    d_$x_phy_slope <- as.double(Z[, 1, 1])
    p$b_phy_slope <- numeric(n)
    p$log_sigma_slope <- 0; map$log_sigma_slope <- NULL
    random <- c(random, "b_phy_slope")
  } else if (type == "latent") {
    nt <- d_$n_traits
    if (!is.numeric(d) || length(d) != 1 || d < 1 || d > nt || d != round(d))
      stop("d must be a whole number between 1 and n_traits")
    d_$use_phylo_latent_slope <- 1
    d_$d_phy_slope <- d
    d_$n_lhs_cols_lat <- L
    d_$Z_phy_lat <- matrix(Z[, , 1], n_obs, L)
    one <- trv_packed_start(nt, d, loading_start)
    p$theta_rr_phy_slope <- rep(one, L)
    p$g_phy_slope <- array(0, c(d_$n_aug_phy, d, L))
    random <- c(random, "g_phy_slope")
  } else {
    nb <- dim(Z)[3]
    d_$use_phylo_slope_correlated <- 1
    d_$use_phylo_column_slope <- as.double(source == "slope")
    d_$use_phylo_dep_slope <- as.double(type == "dependent")
    d_$n_lhs_cols <- L
    d_$Z_phy_aug <- Z
    p$b_phy_aug <- array(0, c(n, L, nb))
    if (type == "closed") {
      p$log_sd_b <- numeric(L)
      p$atanh_cor_b <- numeric(L * (L - 1) / 2)
    } else {
      p$theta_dep_chol <- numeric(L * (L + 1) / 2)
    }
    if (estimated_rho) {
      # The nodes' covariance, its standard deviations and the eigen decomposition of its correlation.
      A <- solve(as.matrix(Ainv))
      A <- (A + t(A)) / 2
      e <- eigen(stats::cov2cor(A), symmetric = TRUE)
      d_$use_column_coef_estimated_rho <- 1
      d_$column_coef_source_U <- e$vectors
      d_$column_coef_source_lambda <- e$values
      d_$column_coef_source_inv_d <- 1 / sqrt(diag(A))
      d_$column_coef_source_logdet_D2 <- sum(log(diag(A)))
      p$eta_column_coef_rho <- 0; map$eta_column_coef_rho <- NULL
    }
    if (standardize) d_$standardize_column_coef <- 1
    random <- c(random, "b_phy_aug")
  }
  lists$data <- d_
  lists$parameters <- p
  lists$map <- map
  lists$random <- unique(random)
  lists
}

# Per-row covariates as an n_obs x L x n_blocks array.
trv_slope_covariates <- function(x, n_obs, type) {
  if (is.null(dim(x))) x <- matrix(x, ncol = 1)
  dx <- dim(x)
  if (!is.numeric(x) || anyNA(x)) stop("x must be numeric without NA")
  if (dx[1] != n_obs) stop("x must have one row per row of the data")
  if (length(dx) == 2) dx <- c(dx, 1)
  if (length(dx) != 3 || dx[2] < 1 || dx[3] < 1) stop("x must be a vector, a matrix or a 3-dimensional array")
  if (dx[3] > 1 && !(type %in% c("closed", "dependent"))) stop("x: coefficient blocks need the closed or dependent form")
  array(as.double(x), dx)
}

#' Physical coefficients of the standardized column coefficients
#'
#' Maps standardized coefficients back to the scale on which they enter the linear predictor: row
#' r of every block times the Cholesky factor C of the column covariance unpacked from
#' `theta_dep_chol` (the logs of the diagonal, then the entries below it column by column), that
#' is `B_phys[r, , c] = C %*% B[r, , c]`.
#'
#' @param b_phy_aug standardized coefficients, an n x L x n_blocks array (or n x L matrix).
#' @param theta_dep_chol the packed Cholesky factor, L (L + 1) / 2 values.
#' @return an array of the shape of `b_phy_aug` with the physical coefficients.
#' @examples
#' # Two columns: C = [[exp(0.1), 0], [0.3, exp(-0.2)]].
#' b <- matrix(c(1, 0, -1, 0, 1, 2), 3, 2)
#' trv_unstandardize(b, c(0.1, -0.2, 0.3))
#' @export
trv_unstandardize <- function(b_phy_aug, theta_dep_chol) {
  b <- if (length(dim(b_phy_aug)) == 3) b_phy_aug else array(b_phy_aug, c(NROW(b_phy_aug), NCOL(b_phy_aug), 1))
  L <- dim(b)[2]
  if (length(theta_dep_chol) != L * (L + 1) / 2) stop("theta_dep_chol must have L (L + 1) / 2 entries")
  C <- diag(exp(theta_dep_chol[seq_len(L)]), L)
  C[lower.tri(C)] <- theta_dep_chol[-seq_len(L)]
  out <- b
  for (c in seq_len(dim(b)[3])) out[, , c] <- matrix(b[, , c], dim(b)[1], L) %*% t(C)
  if (length(dim(b_phy_aug)) == 3) out else matrix(out, dim(b)[1], L)
}

#' Switch on the phylogenetic blocks
#'
#' Adds to lists made by [trv_lists()] the phylogenetic effects of the species: latent factors
#' (rank `d_phy`, every trait loading on `d_phy` fields over the phylogeny), per-trait phylogenetic
#' fields (`diag`), and an effect per species and trait with covariance lambda C proportional to
#' the species correlation C (`propto`).
#'
#' With an `ape` tree, the fields live on the augmented tree (the tips plus every internal node but
#' the root, whose value is 0): a Brownian motion whose sparse precision is built from the branch
#' lengths, with log-determinant the sum of their logs; the tips' covariance is `ape::vcv(tree)`.
#' With `scale = TRUE` the branch lengths are divided by the largest root-to-tip distance, so that
#' an ultrametric tree gives a correlation. A covariance or correlation matrix in place of the tree
#' gives the dense items of the species alone. `propto` has covariance lambda R, R = `cov2cor(C)`,
#' except in the eigen mode, where it is lambda D^1/2 (rho R + (1 - rho) I) D^1/2 with D = diag(C):
#' C's own variances then enter unless C is a correlation (an ultrametric tree with `scale = TRUE`).
#'
#' `rho` mixes each field with an independent one, the species covariance becoming
#' D^1/2 (rho R + (1 - rho) I) D^1/2 (D the diagonal of C, R its correlation): "sparse" adds an
#' independent companion per species and factor (rho estimated, or fixed at `rho_value`);
#' "eigen" evaluates the mixed density of the species from the eigen decomposition of R (rho
#' estimated; the fields then live on the species only). "none" leaves C as it is.
#'
#' In a community model whose traits are the species (one trait per species, rows at sites), the
#' responses of related species that resemble each other are species coefficients varying along
#' the tree: use [trv_phylo_slopes()] with each row's species and its covariates (e.g.
#' `x = cbind(1, temperature)`), not `propto`, which would add one effect per species and trait.
#'
#' @param lists the result of [trv_lists()] (or of another builder).
#' @param tree an `ape` `phylo` object with branch lengths, or a symmetric positive definite
#'   species covariance or correlation matrix whose row names are the species.
#' @param species species of each row: labels matching `tree$tip.label` or the matrix's row
#'   names; with an unnamed matrix, 0-based numbers (row k + 1 is species k) or a factor whose
#'   levels in order are the matrix's rows. Every tip is a species, with rows or without.
#' @param d_phy rank of the phylogenetic factors (0: off).
#' @param diag per-trait phylogenetic fields on.
#' @param propto the effect proportional to the species correlation on.
#' @param rho mixing of the fields with independent ones: "none", "sparse" or "eigen".
#' @param rho_value fixed rho in \[0, 1\] of the sparse mode; NULL estimates it.
#' @param scale divide a tree's branch lengths by its largest root-to-tip distance.
#' @param loading_start starting value of the loadings' packed diagonal.
#' @return `lists` with the items set, `random` naming the random effects and `map` freeing the
#'   scalar parameters that are now estimated.
#' @details The nodes are numbered as the fields' rows: with a tree, the tips in `tree$tip.label`
#'   order, then the internal nodes but the root; with a matrix, its rows. The fit reports
#'   `Lambda_phy` and `Sigma_phy` = `Lambda_phy %*% t(Lambda_phy)` (the traits' covariance at a
#'   tip, per unit of C), `sd_phy_diag`, `lam_phy` and, when rho is estimated, `rho_structured`
#'   ([trv_reading_a_fit]).
#' @examples
#' # Two Gaussian traits on 6 species with a known species correlation, one phylogenetic factor.
#' set.seed(7)
#' C <- 0.6^abs(outer(1:6, 1:6, "-"))
#' dimnames(C) <- list(paste0("sp", 1:6), paste0("sp", 1:6))
#' sp <- rep(rownames(C), each = 4)
#' trait <- rep(0:1, 12)
#' y <- rnorm(24, c(0.5, -0.5)[trait + 1], 1)
#' L <- trv_lists(y, outer(trait, 0:1, `==`) * 1, trait, site_id = 0)
#' L <- trv_phylo_blocks(L, tree = C, species = sp, d_phy = 1)
#' L$random
#' obj <- TMB::MakeADFun(L$data, L$parameters, map = L$map, random = L$random,
#'                       DLL = "Tarvelle", silent = TRUE)
#' obj$fn()
#' @export
trv_phylo_blocks <- function(lists, tree, species, d_phy = 0, diag = FALSE, propto = FALSE,
                             rho = c("none", "sparse", "eigen"), rho_value = NULL, scale = TRUE,
                             loading_start = 0.5) {
  rho <- match.arg(rho)
  d <- lists$data
  p <- lists$parameters
  map <- lists$map
  random <- lists$random
  n_obs <- length(d$y); nt <- d$n_traits
  fields <- d_phy > 0 || diag
  if (!is.numeric(d_phy) || length(d_phy) != 1 || d_phy < 0 || d_phy > nt || d_phy != round(d_phy))
    stop("d_phy must be a whole number between 0 and n_traits")
  if (!fields && !propto) stop("nothing to switch on: set d_phy, diag or propto")
  if (rho == "sparse" && !fields) stop("rho = \"sparse\" mixes the phylogenetic fields: set d_phy or diag")
  if (!is.null(rho_value)) {
    if (rho != "sparse") stop("rho_value fixes the rho of the sparse mode only")
    if (!is.numeric(rho_value) || length(rho_value) != 1 || is.na(rho_value) || rho_value < 0 || rho_value > 1)
      stop("rho_value must be a number in [0, 1]")
  }

  src <- trv_species_source(tree, scale)
  n_sp <- nrow(src$C)
  species <- trv_expand_rows(lists, species)
  if (length(species) != n_obs) stop("species must have one entry per row")
  sp <- trv_codes_by_names(species, src$labels, n_sp, "species", "tree",
                           names_fixed = inherits(tree, "phylo"))
  d <- trv_set_species(d, sp, n_sp)
  R <- stats::cov2cor(src$C)

  estimated <- rho == "eigen" || (rho == "sparse" && is.null(rho_value))
  d$structured_rho_sparse <- as.double(rho == "sparse")
  d$structured_rho_estimated <- as.double(estimated)
  d$structured_rho_diagonal <- diag(src$C)
  if (rho == "sparse" && !estimated) d$structured_rho_value <- rho_value
  if (estimated) { p$eta_structured_rho <- 0; map$eta_structured_rho <- NULL }
  if (rho == "eigen") {
    e <- eigen(R, symmetric = TRUE)
    d$structured_rho_eigenvectors <- e$vectors
    d$structured_rho_eigenvalues <- e$values
  }
  if (propto) {
    Rc <- chol(R)
    d$use_propto <- 1
    d$Cphy_inv <- chol2inv(Rc)
    d$log_det_Cphy <- 2 * sum(log(diag(Rc)))
    p$loglambda_phy <- 0; map$loglambda_phy <- NULL
    p$p_phy <- matrix(0, n_sp, nt)
    random <- c(random, "p_phy")
  }
  if (fields) {
    if (rho == "eigen" || is.null(src$Ainv)) {
      # The species alone: the eigen mode's prior covers exactly these nodes.
      n_aug <- n_sp
      d$species_aug_id <- d$species_id
      if (rho != "eigen") {
        Cc <- chol(src$C)
        d$Ainv_phy_rr <- trv_triplets(chol2inv(Cc))
        d$log_det_A_phy_rr <- 2 * sum(log(diag(Cc)))
      }
    } else {
      n_aug <- src$n_aug
      d$species_aug_id <- d$species_id   # the tips come first among the nodes
      d$Ainv_phy_rr <- src$Ainv
      d$log_det_A_phy_rr <- src$log_det
    }
    d$n_aug_phy <- n_aug
    # With a fixed rho of 0 the structured fields neither carry a prior nor enter eta: fixed at 0.
    flat <- rho == "sparse" && !estimated && rho_value == 0
    add <- function(name, nr, nc) {
      p[[name]] <<- matrix(0, nr, nc)
      if (flat && !grepl("_iid$", name)) map[[name]] <<- factor(rep(NA, nr * nc))
      else random <<- c(random, name)
    }
    if (d_phy > 0) {
      d$use_phylo_rr <- 1; d$d_phy <- d_phy
      p$theta_rr_phy <- trv_packed_start(nt, d_phy, loading_start)
      add("g_phy", n_aug, d_phy)
      if (rho == "sparse") add("g_phy_iid", n_sp, d_phy)
    }
    if (diag) {
      d$use_phylo_diag <- 1
      p$log_sd_phy_diag <- numeric(nt)
      add("g_phy_diag", n_aug, nt)
      if (rho == "sparse") add("g_phy_diag_iid", n_sp, nt)
    }
  }
  lists$data <- d
  lists$parameters <- p
  lists$map <- map
  lists$random <- unique(random)
  lists
}

# The species covariance C (with the species' labels) and, for a tree, the augmented tree's
# precision.
trv_species_source <- function(tree, scale) {
  if (inherits(tree, "phylo")) return(trv_tree_precision(tree, scale))
  C <- as.matrix(tree)
  if (!is.numeric(C) || nrow(C) != ncol(C) || nrow(C) < 1) stop("tree must be a phylo object or a square matrix")
  if (anyNA(C) || !isSymmetric(unname(C))) stop("tree: the species matrix must be symmetric")
  if (is.null(tryCatch(chol(C), error = function(e) NULL))) stop("tree: the species matrix must be positive definite")
  labels <- rownames(C)
  if (is.null(labels)) labels <- colnames(C)
  list(C = unname(C), labels = labels, Ainv = NULL)
}

# Brownian motion on the augmented tree with the root fixed at 0: each node is its parent plus an
# independent step of variance the branch length, so the precision is (I - P)' D^-1 (I - P) with
# P the parent map and D the branch lengths, and log det A = sum of log branch lengths. Node order:
# the tips in tip.label order, then the internal nodes but the root.
trv_tree_precision <- function(tree, scale) {
  if (!requireNamespace("ape", quietly = TRUE)) stop("a phylo tree needs the package ape")
  if (is.null(tree$edge.length)) stop("tree must have branch lengths")
  bl <- tree$edge.length
  e <- tree$edge
  n_tip <- length(tree$tip.label)
  trv_check_args(list(trv_check_branch_lengths, bl, e, tree$tip.label))
  root <- setdiff(e[, 1], e[, 2])
  if (length(root) != 1) stop("tree must be rooted")
  C <- ape::vcv(tree)
  h <- if (scale) max(diag(C)) else 1
  bl <- bl / h
  internal <- sort(setdiff(unique(e[, 1]), root))
  idx <- integer(max(e))
  idx[seq_len(n_tip)] <- seq_len(n_tip)
  idx[internal] <- n_tip + seq_along(internal)
  n_aug <- n_tip + length(internal)
  child <- idx[e[, 2]]; parent <- idx[e[, 1]]
  w <- 1 / bl
  up <- e[, 1] != root
  Ainv <- trv_triplets(NULL, n_aug,
                       i = c(child, parent[up], parent[up], child[up]),
                       j = c(child, parent[up], child[up], parent[up]),
                       x = c(w, w[up], -w[up], -w[up]))
  list(C = unname(C) / h, labels = tree$tip.label, Ainv = Ainv, log_det = sum(log(bl)), n_aug = n_aug)
}

# A sparse matrix in the triplet form TMB reads, from a dense matrix or from triplets (1-based,
# duplicates summed).
trv_triplets <- function(M = NULL, n = nrow(M), i = NULL, j = NULL, x = NULL) {
  if (!is.null(M)) {
    nz <- which(M != 0, arr.ind = TRUE)
    i <- nz[, 1]; j <- nz[, 2]; x <- M[nz]
  }
  key <- (j - 1) * n + i
  s <- rowsum(x, key)
  k <- as.numeric(rownames(s)) - 1
  Matrix::sparseMatrix(i = k %% n + 1, j = k %/% n + 1, x = as.numeric(s), dims = c(n, n), repr = "T")
}

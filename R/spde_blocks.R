#' A mesh for the spatial fields: a 1-D chain or a regular triangulation of a rectangle
#'
#' Builds the three matrices of the SPDE precision kappa^4 M0 + 2 kappa^2 M1 + M2 for
#' piecewise-linear elements: `M0` the lumped (diagonal) mass matrix, `M1` = G the stiffness
#' matrix and `M2` = G M0^-1 G, the same matrices as `fmesher::fm_fem()` gives (`c0`, `g1`, `g2`).
#' `trv_mesh_1d()` puts the vertices at `knots`; `trv_mesh_rect()` puts them on the grid
#' `x` by `y` and splits every cell along its rising diagonal into two triangles.
#'
#' @param knots increasing vertex positions of the chain (at least 2).
#' @param x,y increasing grid coordinates of the rectangle (at least 2 each).
#' @return a `trv_mesh`: a list with `M0`, `M1`, `M2` (sparse), `loc` (vertex coordinates, one
#'   row per vertex) and what [trv_mesh_projection()] needs.
#' @examples
#' chain <- trv_mesh_1d(c(0, 0.5, 1.5, 3))
#' chain$M0
#' mesh <- trv_mesh_rect(x = 0:4, y = 0:3)
#' dim(mesh$M1)   # 20 vertices
#' @export
trv_mesh_1d <- function(knots) {
  knots <- trv_grid_coords(knots, "knots")
  n <- length(knots)
  h <- diff(knots)
  c0 <- c(h, 0) / 2 + c(0, h) / 2
  i <- c(seq_len(n - 1), seq_len(n - 1) + 1, seq_len(n - 1), seq_len(n - 1) + 1)
  j <- c(seq_len(n - 1), seq_len(n - 1) + 1, seq_len(n - 1) + 1, seq_len(n - 1))
  x <- c(1 / h, 1 / h, -1 / h, -1 / h)
  trv_mesh_from(c0, Matrix::sparseMatrix(i = i, j = j, x = x, dims = c(n, n)),
                loc = matrix(knots, ncol = 1), kind = "1d", grid = list(knots))
}

#' @rdname trv_mesh_1d
#' @export
trv_mesh_rect <- function(x, y) {
  x <- trv_grid_coords(x, "x")
  y <- trv_grid_coords(y, "y")
  nx <- length(x); ny <- length(y)
  vid <- function(ix, iy) ix + (iy - 1) * nx
  cells <- expand.grid(ix = seq_len(nx - 1), iy = seq_len(ny - 1))
  a <- vid(cells$ix, cells$iy); b <- vid(cells$ix + 1, cells$iy)
  cc <- vid(cells$ix, cells$iy + 1); dd <- vid(cells$ix + 1, cells$iy + 1)
  tri <- rbind(cbind(a, b, dd), cbind(a, dd, cc))
  loc <- as.matrix(expand.grid(x = x, y = y))
  n <- nrow(loc)
  # Per triangle: edge e_k opposite vertex k; G_kl = e_k . e_l / (4 area); lumped mass area / 3.
  P <- lapply(1:3, function(k) loc[tri[, k], , drop = FALSE])
  e <- list(P[[3]] - P[[2]], P[[1]] - P[[3]], P[[2]] - P[[1]])
  area <- abs(e[[3]][, 1] * (-e[[2]][, 2]) - e[[3]][, 2] * (-e[[2]][, 1])) / 2
  I <- J <- X <- NULL
  for (k in 1:3) for (l in 1:3) {
    I <- c(I, tri[, k]); J <- c(J, tri[, l])
    X <- c(X, rowSums(e[[k]] * e[[l]]) / (4 * area))
  }
  c0 <- as.numeric(rowsum(rep(area / 3, 3), c(tri), reorder = TRUE)[, 1])
  trv_mesh_from(c0, Matrix::sparseMatrix(i = I, j = J, x = X, dims = c(n, n)), loc = loc,
                kind = "rect", grid = list(x, y))
}

trv_grid_coords <- function(v, what) {
  if (!is.numeric(v) || length(v) < 2 || anyNA(v) || any(diff(v) <= 0))
    stop(what, " must be at least 2 increasing numbers")
  as.double(v)
}

trv_mesh_from <- function(c0, G, loc, kind, grid) {
  G <- Matrix::drop0(G)
  M2 <- G %*% Matrix::Diagonal(x = 1 / c0) %*% G
  structure(list(M0 = Matrix::Diagonal(x = c0), M1 = G, M2 = M2, loc = loc, kind = kind, grid = grid),
            class = "trv_mesh")
}

#' Projection of a mesh onto points
#'
#' The sparse matrix whose row i holds the piecewise-linear weights of point i on the mesh
#' vertices (2 non-zeros on a chain, 3 in a triangle).
#'
#' @param mesh a mesh made by [trv_mesh_1d()] or [trv_mesh_rect()].
#' @param loc point coordinates: a vector (chain) or a two-column matrix (rectangle), inside the
#'   mesh.
#' @return a sparse `nrow(loc)` x vertices matrix.
#' @examples
#' mesh <- trv_mesh_rect(x = 0:4, y = 0:3)
#' A <- trv_mesh_projection(mesh, cbind(c(0.5, 2.2), c(1.5, 0.1)))
#' Matrix::rowSums(A)   # 1: weights of a point on its triangle's vertices
#' @export
trv_mesh_projection <- function(mesh, loc) {
  if (!inherits(mesh, "trv_mesh")) stop("mesh must be made by trv_mesh_1d() or trv_mesh_rect()")
  loc <- as.matrix(loc)
  nv <- nrow(mesh$loc)
  locate <- function(p, g, what) {
    if (anyNA(p) || any(p < g[1] | p > g[length(g)])) stop("loc must lie inside the mesh (", what, ")")
    k <- findInterval(p, g, rightmost.closed = TRUE, all.inside = TRUE)
    list(k = k, u = (p - g[k]) / (g[k + 1] - g[k]))
  }
  n <- nrow(loc)
  if (mesh$kind == "1d") {
    if (ncol(loc) != 1) stop("loc must be a vector of positions on the chain")
    s <- locate(loc[, 1], mesh$grid[[1]], "knots")
    i <- rep(seq_len(n), 2); j <- c(s$k, s$k + 1); x <- c(1 - s$u, s$u)
  } else {
    if (ncol(loc) != 2) stop("loc must be a two-column matrix of coordinates")
    nx <- length(mesh$grid[[1]])
    sx <- locate(loc[, 1], mesh$grid[[1]], "x"); sy <- locate(loc[, 2], mesh$grid[[2]], "y")
    u <- sx$u; v <- sy$u
    a <- sx$k + (sy$k - 1) * nx; b <- a + 1; cc <- a + nx; dd <- cc + 1
    low <- u >= v   # the triangle (a, b, d) below the diagonal, else (a, d, c)
    i <- rep(seq_len(n), 3)
    j <- c(a, ifelse(low, b, dd), ifelse(low, dd, cc))
    x <- c(ifelse(low, 1 - u, 1 - v), ifelse(low, u - v, u), ifelse(low, v, v - u))
  }
  Matrix::sparseMatrix(i = i, j = j, x = x, dims = c(n, nv))
}

# A sparse matrix in the general triplet form TMB reads (symmetric storage expanded).
trv_sparse_items <- function(M, what) {
  M <- tryCatch(methods::as(methods::as(methods::as(Matrix::Matrix(M, sparse = TRUE), "dMatrix"),
                                         "generalMatrix"), "TsparseMatrix"),
                error = function(e) stop(what, " must be a matrix or a sparse Matrix"))
  if (anyNA(M@x) || any(!is.finite(M@x))) stop(what, " must have finite entries")
  M
}

#' Switch on the spatial fields and spatial slopes
#'
#' Adds to lists made by [trv_lists()] Gaussian Markov random fields on a mesh with the SPDE
#' precision kappa^4 M0 + 2 kappa^2 M1 + M2 (one kappa for every field and slope): a field per
#' trait (`unique`, precision tau_t^2 Q), `lv_k` shared unit-scale fields entering every trait
#' through loadings, spatial slopes (one field per column of `slope`, shared by the traits, with
#' a closed-form covariance for 1 or 2 columns or a full one with `slope_dep = TRUE`), their
#' per-trait standardization at the traits' locations (`column_A`), and latent spatial slopes
#' (`d_latent_slope` fields per column of `latent_slope`, combined through loadings).
#'
#' The mesh is a [trv_mesh_1d()] or [trv_mesh_rect()] mesh with the rows' locations `loc`, a list
#' of the three matrices `M0`, `M1`, `M2` with the projection `A` (rows x vertices), or an
#' `fmesher` mesh, whose matrices come from `fmesher::fm_fem()` and whose projection comes from
#' `fmesher::fm_basis(mesh, loc)`.
#'
#' `rho = "spatial"` mixes every field with an independent part per group of rows (by default one
#' group per distinct location) whose variance matches the field's marginal variance there; the
#' weight rho is estimated, or fixed at `rho_value`.
#'
#' @param lists the result of [trv_lists()] (or of another builder).
#' @param mesh a `trv_mesh`, a list with `M0`, `M1`, `M2`, or an `fmesher` mesh.
#' @param loc the rows' locations (for a `trv_mesh` or an `fmesher` mesh).
#' @param A the projection, `n_obs` x vertices (instead of `loc`).
#' @param unique per-trait fields on.
#' @param lv_k number of shared latent fields (0: none).
#' @param rho "none" or "spatial".
#' @param rho_value fixed rho in \[0, 1\] of the spatial mode; NULL estimates it.
#' @param rho_group 0-based group of each row for the spatial mode (NULL: by distinct `loc`).
#' @param slope per-row covariates of the spatial slopes (a matrix, one column per slope field).
#' @param slope_dep the full column covariance (packed Cholesky factor) for the slopes.
#' @param column_A the traits' locations as weights on vertices (`n_traits` x vertices, its rows
#'   matched to the traits by their names, or in trait order when unnamed): switches on the
#'   spatial column slope.
#' @param latent_slope per-row covariates of the latent spatial slopes (1 or 2 columns).
#' @param d_latent_slope number of latent fields per latent slope column.
#' @param log_kappa starting log kappa (NULL: a range of about a third of the mesh's extent).
#' @param loading_start starting value of the loadings' packed diagonal.
#' @param start `"zero"` leaves the fixed effects `b_fix` as they are; `"data"` starts them, while
#'   they are all still zero, at the GLM fit of the observed rows without any field, when every row
#'   has the same Gaussian, Poisson or binomial family with its standard link. A fit from there
#'   takes about half the outer steps of one from zero on fine meshes; the model and its optimum
#'   are the same.
#' @return `lists` with the items set, `random` naming the random effects and `map` freeing the
#'   scalar parameters that are now estimated.
#' @details Fields have the precision tau^2 Q of the SPDE above; the shared latent fields and the
#'   slope fields have tau = 1, so their loadings and standard deviations are on that unit-tau
#'   scale, not the marginal one. [trv_reading_a_fit] shows how to turn them into marginal
#'   standard deviations with `kappa` (and the mesh). The fit reports `kappa` and, with per-trait
#'   fields, `log_tau_spde`; `Lambda_spde`, `Sigma_spde_shared` and `Sigma_spde` only with shared
#'   fields (`lv_k` > 0), and `sd_spde_unique` and `Psi_spde_unique` only with both kinds. With
#'   per-trait fields alone (the default) trait t's marginal variance is
#'   `exp(-2 * log_tau_spde[t + 1]) / (4 * pi * kappa^2)` in the plane (the example computes it,
#'   and the exact one on the mesh).
#' @examples
#' # One Poisson trait at 40 points of a 6 x 5 grid mesh, one spatial field.
#' set.seed(11)
#' mesh <- trv_mesh_rect(x = seq(0, 5, 1), y = seq(0, 4, 1))
#' loc <- cbind(runif(40, 0, 5), runif(40, 0, 4))
#' y <- rpois(40, exp(0.5 + sin(loc[, 1])))
#' L <- trv_lists(y, matrix(1, 40, 1), trait_id = 0, site_id = 0, family = "poisson")
#' L <- trv_spde_blocks(L, mesh, loc = loc)
#' L$random
#' obj <- TMB::MakeADFun(L$data, L$parameters, map = L$map, random = L$random,
#'                       DLL = "Tarvelle", silent = TRUE)
#' fit <- nlminb(obj$par, obj$fn, obj$gr)
#' rep <- obj$report(obj$env$last.par.best)
#' # A per-trait field alone (lv_k = 0): the fit reports log_tau_spde and kappa, but not
#' # sd_spde_unique, Psi_spde_unique or Sigma_spde (they come with shared fields, lv_k > 0).
#' keys <- c("log_tau_spde", "kappa", "sd_spde_unique", "Psi_spde_unique", "Sigma_spde")
#' setNames(keys %in% names(rep), keys)
#' # The field's marginal variance in the plane, away from the mesh's boundary ...
#' exp(-2 * rep$log_tau_spde) / (4 * pi * rep$kappa^2)
#' # ... and exactly on this small mesh at each row (larger near the boundary).
#' d <- L$data
#' Q <- rep$kappa^4 * d$spde_M0 + 2 * rep$kappa^2 * d$spde_M1 + d$spde_M2
#' v <- Matrix::rowSums(d$A_proj * Matrix::t(Matrix::solve(Q, Matrix::t(d$A_proj))))
#' summary(v * exp(-2 * rep$log_tau_spde))
#' @export
trv_spde_blocks <- function(lists, mesh, loc = NULL, A = NULL, unique = TRUE, lv_k = 0,
                            rho = c("none", "spatial"), rho_value = NULL, rho_group = NULL,
                            slope = NULL, slope_dep = FALSE, column_A = NULL, latent_slope = NULL,
                            d_latent_slope = 1, log_kappa = NULL, loading_start = 0.5,
                            start = c("zero", "data")) {
  rho <- match.arg(rho)
  start <- match.arg(start)
  loc <- trv_expand_rows(lists, loc); A <- trv_expand_rows(lists, A); rho_group <- trv_expand_rows(lists, rho_group)
  slope <- trv_expand_rows(lists, slope); latent_slope <- trv_expand_rows(lists, latent_slope)
  d <- lists$data
  p <- lists$parameters
  map <- lists$map
  random <- lists$random
  n_obs <- length(d$y); nt <- d$n_traits
  whole <- function(v, lo, hi, what)
    if (!is.numeric(v) || length(v) != 1 || is.na(v) || v < lo || v > hi || v != round(v))
      stop(what, " must be a whole number between ", lo, " and ", hi)
  whole(lv_k, 0, nt, "lv_k")
  fields <- unique || lv_k > 0
  if (!fields && is.null(slope) && is.null(latent_slope))
    stop("nothing to switch on: set unique, lv_k, slope or latent_slope")
  if (rho == "spatial" && !fields) stop("rho = \"spatial\" mixes the spatial fields: set unique or lv_k")
  if (!is.null(rho_value)) {
    if (rho != "spatial") stop("rho_value fixes the rho of the spatial mode only")
    if (!is.numeric(rho_value) || length(rho_value) != 1 || is.na(rho_value) || rho_value < 0 || rho_value > 1)
      stop("rho_value must be a number in [0, 1]")
  }

  m <- trv_mesh_items(mesh, loc, A)
  nv <- nrow(m$M0)
  for (nm in c("M0", "M1", "M2"))
    if (!identical(dim(m[[nm]]), c(nv, nv))) stop("mesh matrix ", nm, " must be vertices x vertices")
  if (!identical(dim(m$A), c(as.integer(n_obs), nv))) stop("A must have one row per row of y and one column per vertex")
  d$n_mesh <- nv
  d$spde_M0 <- trv_sparse_items(m$M0, "M0")
  d$spde_M1 <- trv_sparse_items(m$M1, "M1")
  d$spde_M2 <- trv_sparse_items(m$M2, "M2")
  d$A_proj <- trv_sparse_items(m$A, "A")
  if (is.null(log_kappa)) {
    ext <- if (!is.null(m$loc)) max(apply(as.matrix(m$loc), 2, function(v) diff(range(v)))) else 1
    log_kappa <- log(sqrt(8) / (ext / 3))
  }
  p$log_kappa_spde <- log_kappa; map$log_kappa_spde <- NULL
  packed <- function(n, q) trv_packed_start(n, q, loading_start)

  if (fields) {
    d$use_spde <- 1
    d$spde_lv_k <- lv_k
    d$spde_lv_unique <- as.double(unique && lv_k > 0)
    if (unique) {
      p$log_tau_spde <- numeric(nt)
      p$omega_spde <- matrix(0, nv, nt)
      random <- c(random, "omega_spde")
    }
    if (lv_k > 0) {
      p$theta_rr_spde_lv <- packed(nt, lv_k)
      p$omega_spde_lv <- matrix(0, nv, lv_k)
      random <- c(random, "omega_spde_lv")
    }
    if (rho == "spatial") {
      if (is.null(rho_group)) {
        if (is.null(m$row_loc)) stop("rho_group is needed when the rows' locations are not given")
        key <- apply(as.matrix(m$row_loc), 1, paste, collapse = "\r")
        rho_group <- match(key, unique(key)) - 1
      }
      if (length(rho_group) != n_obs || anyNA(rho_group) || any(rho_group < 0) || any(rho_group != round(rho_group)))
        stop("rho_group must hold a 0-based group for every row")
      n_g <- max(c(rho_group, -1)) + 1
      first <- match(seq_len(n_g) - 1, rho_group)
      if (anyNA(first)) stop("rho_group must use every group from 0 to its largest value")
      d$structured_rho_spatial <- 1
      d$spatial_rho_group_id <- as.double(rho_group)
      d$spatial_rho_A <- trv_sparse_items(m$A[first, , drop = FALSE], "A")
      estimated <- is.null(rho_value)
      d$structured_rho_estimated <- as.double(estimated)
      if (estimated) { p$eta_structured_rho <- 0; map$eta_structured_rho <- NULL }
      else d$structured_rho_value <- rho_value
      # With a fixed rho of 0 the structured fields neither carry a prior nor enter eta: fixed at 0.
      flat <- !estimated && rho_value == 0
      if (flat) for (nm in c("omega_spde", "omega_spde_lv")) if (nm %in% random) {
        map[[nm]] <- factor(rep(NA, length(p[[nm]])))
        random <- setdiff(random, nm)
      }
      if (unique) { p$omega_spde_iid <- matrix(0, n_g, nt); random <- c(random, "omega_spde_iid") }
      if (lv_k > 0) { p$omega_spde_lv_iid <- matrix(0, n_g, lv_k); random <- c(random, "omega_spde_lv_iid") }
    }
  }
  if (!is.null(slope)) {
    slope <- as.matrix(slope); storage.mode(slope) <- "double"
    J <- ncol(slope)
    if (nrow(slope) != n_obs) stop("slope must have one row per row of y")
    if (!slope_dep && !(J %in% 1:2)) stop("slope must have 1 or 2 columns (or set slope_dep = TRUE)")
    if (J < 1) stop("slope must have at least one column")
    d$use_spde_slope <- 1; d$n_lhs_cols_spde <- J; d$Z_spde_aug <- array(slope, c(n_obs, J))
    d$use_spde_dep_slope <- as.double(slope_dep)
    p$omega_spde_aug <- array(0, c(nv, J))
    if (slope_dep) p$theta_spde_dep_chol <- numeric(J * (J + 1) / 2)
    else { p$log_sd_spde_b <- numeric(J); p$atanh_cor_spde_b <- numeric(J * (J - 1) / 2) }
    random <- c(random, "omega_spde_aug")
    if (!is.null(column_A)) {
      column_A <- as.matrix(column_A); storage.mode(column_A) <- "double"
      if (!identical(dim(column_A), c(as.integer(nt), nv))) stop("column_A must be n_traits x vertices")
      column_A <- trv_match_per_level(column_A, trv_lists_ids(lists, "trait"), "column_A", per_row = FALSE)
      d$use_spatial_column_slope <- 1; d$A_column <- column_A
    }
  } else if (!is.null(column_A)) stop("column_A standardizes the spatial slopes: set slope")
  if (!is.null(latent_slope)) {
    latent_slope <- as.matrix(latent_slope); storage.mode(latent_slope) <- "double"
    L <- ncol(latent_slope)
    if (nrow(latent_slope) != n_obs) stop("latent_slope must have one row per row of y")
    if (!(L %in% 1:2)) stop("latent_slope must have 1 or 2 columns")
    whole(d_latent_slope, 1, nt, "d_latent_slope")
    d$use_spde_latent_slope <- 1; d$d_spde_slope <- d_latent_slope; d$n_lhs_cols_spde_lat <- L
    d$Z_spde_lat <- latent_slope
    p$theta_rr_spde_slope <- rep(packed(nt, d_latent_slope), L)
    p$g_spde_slope <- array(0, c(nv, d_latent_slope, L))
    random <- c(random, "g_spde_slope")
  }
  if (start == "data") p <- trv_fixed_start(d, p)
  lists$data <- d
  lists$parameters <- p
  lists$map <- map
  lists$random <- unique(random)
  lists
}

# The GLM estimate of b_fix from the observed rows alone, for a start; the parameters unchanged
# when b_fix is already set, the rows mix families or links, or the fit fails.
trv_fixed_start <- function(d, p) {
  b <- p$b_fix
  if (!length(b) || any(b != 0)) return(p)
  fam <- unique(d$family_id_vec)
  if (length(fam) != 1 || any(d$link_id_vec != 0)) return(p)
  name <- trv_family_names(fam)
  family <- switch(name, gaussian = stats::gaussian(), poisson = stats::poisson(), binomial = stats::binomial(),
                   NULL)
  if (is.null(family)) return(p)
  obs <- d$is_y_observed == 1
  X <- as.matrix(d$X_fix)
  if (!is.numeric(X) || nrow(X) != length(obs) || ncol(X) != length(b) || sum(obs) <= ncol(X)) return(p)
  y <- d$y[obs]
  w <- rep_len(as.double(d$weights_i), length(obs))[obs]
  off <- rep_len(as.double(d$offset_vec), length(obs))[obs]
  if (name == "binomial") {
    nt <- rep_len(as.double(d$n_trials), length(obs))[obs]
    y <- y / nt
    w <- w * nt
  }
  fit <- tryCatch(suppressWarnings(stats::glm.fit(X[obs, , drop = FALSE], y, weights = w, offset = off,
                                                  family = family)),
                  error = function(e) NULL)
  if (is.null(fit) || !isTRUE(fit$converged) || any(!is.finite(fit$coefficients))) return(p)
  p$b_fix <- unname(fit$coefficients)
  p
}

# The three mesh matrices, the projection and (when known) the vertices' and rows' coordinates.
trv_mesh_items <- function(mesh, loc, A) {
  if (!is.null(loc) && !is.null(A)) stop("give loc or A, not both")
  if (inherits(mesh, "trv_mesh")) {
    if (is.null(A)) {
      if (is.null(loc)) stop("loc or A is needed with a mesh")
      A <- trv_mesh_projection(mesh, loc)
    }
    return(list(M0 = mesh$M0, M1 = mesh$M1, M2 = mesh$M2, A = A, loc = mesh$loc, row_loc = loc))
  }
  if (inherits(mesh, c("fm_mesh_2d", "fm_mesh_1d", "inla.mesh", "inla.mesh.1d"))) {
    if (!requireNamespace("fmesher", quietly = TRUE)) stop("an fmesher mesh needs the fmesher package")
    fem <- fmesher::fm_fem(mesh)
    if (is.null(A)) {
      if (is.null(loc)) stop("loc or A is needed with a mesh")
      A <- fmesher::fm_basis(mesh, loc)
    }
    return(list(M0 = fem$c0, M1 = fem$g1, M2 = fem$g2, A = A, loc = mesh$loc, row_loc = loc))
  }
  if (is.list(mesh) && all(c("M0", "M1", "M2") %in% names(mesh))) {
    if (is.null(A)) stop("A is needed with mesh matrices")
    return(list(M0 = mesh$M0, M1 = mesh$M1, M2 = mesh$M2, A = A, loc = mesh$loc, row_loc = loc))
  }
  stop("mesh must be a trv_mesh, an fmesher mesh, or a list with M0, M1 and M2")
}

#' Gauss-Hermite rule for the standard normal distribution
#'
#' Nodes and log weights of the `order`-point rule that integrates polynomials of degree up to
#' 2 `order` - 1 exactly against the standard normal density: the sum of `exp(logw) * g(nodes)`
#' approximates E g(X), X ~ N(0, 1). The weights sum to 1.
#' @param order number of nodes (at least 1).
#' @return `list(nodes, logw)`.
#' @examples
#' r <- trv_gauss_hermite(5)
#' sum(exp(r$logw))               # 1
#' sum(exp(r$logw) * r$nodes^4)   # E X^4 = 3
#' @export
trv_gauss_hermite <- function(order) {
  if (length(order) != 1 || !is.finite(order) || order < 1 || order != round(order))
    stop("order must be one positive whole number")
  n <- as.integer(order)
  if (n == 1) return(list(nodes = 0, logw = 0))
  # Nodes: eigenvalues of the Jacobi matrix of the Hermite recurrence (Golub-Welsch).
  J <- matrix(0, n, n)
  off <- sqrt(seq_len(n - 1))
  J[cbind(1:(n - 1), 2:n)] <- off
  J[cbind(2:n, 1:(n - 1))] <- off
  x <- sort(eigen(J, symmetric = TRUE, only.values = TRUE)$values)
  # Weights from the Christoffel function of the orthonormal polynomials: exact in relative terms
  # even for the outer nodes, where squared eigenvector entries lose all their digits.
  s <- numeric(n)
  p_prev <- rep(0, n); p <- rep(1, n)
  for (k in 0:(n - 1)) {
    s <- s + p^2
    p_next <- (x * p - sqrt(k) * p_prev) / sqrt(k + 1)
    p_prev <- p; p <- p_next
  }
  list(nodes = x, logw = -log(s))
}

#' Quadrature rule over the site scores from their modes and conditional precisions
#'
#' Builds the data items of the adaptive Gauss-Hermite quadrature over the site scores from
#' each site's centre m_s and the upper Cholesky factor R_s of the scores' conditional precision
#' there (H_s = t(R_s) %*% R_s, as from [base::chol()]). The rule is the tensor product of
#' `order[k]`-point Gauss-Hermite rules over the d scores; site s uses the nodes
#' z = m_s + L_s x with L_s = solve(R_s), so L_s t(L_s) is the conditional covariance. The log
#' weights carry the division by the standard normal density of the standard nodes, and
#' `aghq_logdet` is log det L_s, so that each site's term is the log of the integral of its
#' rows' likelihood times the scores' prior.
#'
#' @param mode site centres, one row per site and one column per score.
#' @param chol_prec upper Cholesky factors of the conditional precisions: a list of S d x d
#'   matrices, or a d x d x S array.
#' @param order nodes per dimension (recycled to d).
#' @return named list `aghq_nodes`, `aghq_logw`, `aghq_mode`, `aghq_Lt`, `aghq_logdet`.
#' @seealso [trv_aghq()] builds the rule from a Laplace fit.
#' @examples
#' # Two sites, one score each: centres 0.3 and -0.1, conditional precisions 4 and 2.25.
#' rule <- trv_aghq_rule(mode = matrix(c(0.3, -0.1), 2, 1),
#'                       chol_prec = list(matrix(2), matrix(1.5)), order = 3)
#' rule$aghq_nodes
#' rule$aghq_logdet
#' @export
trv_aghq_rule <- function(mode, chol_prec, order = 5) {
  mode <- as.matrix(mode)
  storage.mode(mode) <- "double"
  S <- nrow(mode); d <- ncol(mode)
  if (d < 1) stop("mode must have one column per score (at least one)")
  if (is.array(chol_prec) && length(dim(chol_prec)) == 3)
    chol_prec <- lapply(seq_len(dim(chol_prec)[3]), function(s) chol_prec[, , s, drop = TRUE])
  if (!is.list(chol_prec) || length(chol_prec) != S)
    stop("chol_prec must hold one factor per row of mode")
  if (length(order) == 1) order <- rep(order, d)
  if (length(order) != d) stop("order must have length 1 or one entry per column of mode")

  rules <- lapply(order, trv_gauss_hermite)
  grid <- as.matrix(expand.grid(lapply(rules, function(r) seq_along(r$nodes))))
  nodes <- matrix(0, nrow(grid), d)
  logw <- numeric(nrow(grid))
  for (k in seq_len(d)) {
    x <- rules[[k]]$nodes[grid[, k]]
    nodes[, k] <- x
    # Division by the standard normal density of the node: the template adds the scores' prior.
    logw <- logw + rules[[k]]$logw[grid[, k]] + 0.5 * x^2 + 0.5 * log(2 * pi)
  }

  Lt <- matrix(0, S, d * d)
  logdet <- numeric(S)
  for (s in seq_len(S)) {
    R <- as.matrix(chol_prec[[s]])
    if (!identical(dim(R), c(d, d))) stop("chol_prec[[", s, "]] must be ", d, " x ", d)
    if (any(R[lower.tri(R)] != 0)) stop("chol_prec[[", s, "]] must be upper triangular")
    dg <- diag(R)
    if (!all(is.finite(R)) || any(dg <= 0))
      stop("chol_prec[[", s, "]] must be finite with a positive diagonal")
    L <- backsolve(R, diag(d))
    Lt[s, ] <- as.vector(t(L))
    logdet[s] <- -sum(log(dg))
  }
  list(aghq_nodes = nodes, aghq_logw = logw, aghq_mode = mode, aghq_Lt = Lt, aghq_logdet = logdet)
}

#' Switch a Laplace fit over to quadrature over the site scores
#'
#' The usual two-stage scheme: fit by the Laplace approximation, then refit with each site's
#' scores `z_B` integrated by adaptive Gauss-Hermite quadrature centred at their conditional
#' modes and scaled by the Cholesky factors of their conditional precision there. This reads
#' both from the Laplace object `obj` and returns lists for the refit: `use_aghq` on, the rule's
#' items set, `z_B` fixed (it leaves the objective) and taken out of `random`, and every other
#' parameter starting where the Laplace fit left it. Other random effects stay under the Laplace
#' approximation. The rule is adapted to `par` only: a refit that moves far from it is scored by
#' nodes that no longer sit where the site integrands are, so refit with [trv_aghq_fit()], which
#' re-centres the rule until the refit's objective is that of a rule centred at its estimate.
#'
#' @param lists the lists the Laplace object was made from (with the site factors on).
#' @param obj the TMB object of the Laplace fit, with `z_B` among its random effects.
#' @param order Gauss-Hermite nodes per score dimension.
#' @param par fixed-effect vector at which to centre the rule (default: the best point `obj` has
#'   seen, which after an optimizer run is the Laplace optimum).
#' @return `lists` ready for `TMB::MakeADFun(lists$data, lists$parameters, map = lists$map,
#'   random = lists$random, DLL = "Tarvelle")`.
#' @examples
#' # Three Bernoulli traits at 30 sites with one site factor: Laplace fit, then quadrature refit.
#' set.seed(3)
#' n_sites <- 30
#' trait <- rep(0:2, n_sites)
#' site <- rep(seq_len(n_sites) - 1, each = 3)
#' z <- rnorm(n_sites)
#' y <- rbinom(3 * n_sites, 1, plogis(c(0.2, -0.3, 0.5)[trait + 1] +
#'                                    c(1.2, 0.8, -1)[trait + 1] * z[site + 1]))
#' L <- trv_lists(y, outer(trait, 0:2, `==`) * 1, trait, site, family = "binomial")
#' L <- trv_map_unused(trv_site_blocks(L, d_B = 1))
#' obj <- TMB::MakeADFun(L$data, L$parameters, map = L$map, random = L$random,
#'                       DLL = "Tarvelle", silent = TRUE)
#' fit <- nlminb(obj$par, obj$fn, obj$gr, control = list(iter.max = 1000, eval.max = 2000))
#' Q <- trv_aghq(L, obj, order = 5)
#' objq <- TMB::MakeADFun(Q$data, Q$parameters, map = Q$map, random = Q$random,
#'                        DLL = "Tarvelle", silent = TRUE)
#' fitq <- nlminb(objq$par, objq$fn, objq$gr, control = list(iter.max = 1000, eval.max = 2000))
#' c(laplace = fit$objective, quadrature = fitq$objective)
#' @export
trv_aghq <- function(lists, obj, order = 5, par = NULL) {
  d <- lists$data
  if (!identical(as.numeric(d$use_rr_B), 1)) stop("lists must have the site factors on (d_B > 0)")
  env <- obj$env
  r <- env$random
  if (!length(r) || !any(names(env$par)[r] == "z_B")) stop("obj must have z_B among its random effects")
  if (is.null(par)) {
    full <- env$last.par.best
  } else {
    obj$fn(par)  # moves the inner modes to par
    full <- env$last.par
  }
  q <- d$d_B; S <- d$n_sites
  zpos <- which(names(full)[r] == "z_B")
  if (length(zpos) != q * S) stop("obj must have every entry of z_B (d_B x n_sites) random")
  H <- env$spHess(full, random = TRUE)
  zmode <- matrix(full[r][zpos], q, S)
  fac <- lapply(seq_len(S), function(s) {
    i <- zpos[(s - 1) * q + seq_len(q)]
    tryCatch(chol(as.matrix(H[i, i, drop = FALSE])), error = function(e)
      stop("the conditional precision of the scores of site ", s - 1, " (0-based) is not positive definite"))
  })
  rule <- trv_aghq_rule(t(zmode), fac, order)

  d$use_aghq <- 1
  d$aghq_d <- q
  d[names(rule)] <- rule
  lists$data <- d
  pl <- env$parList(full[-r], full)
  lists$parameters[names(pl)] <- pl
  random <- setdiff(lists$random, "z_B")
  lists["random"] <- list(if (length(random)) random)  # NULL, not character(0), for MakeADFun
  lists$map$z_B <- factor(rep(NA, q * S))
  lists
}

#' Refit a Laplace fit by quadrature over the site scores, re-centring the rule until it holds
#'
#' The quadrature rule of [trv_aghq()] is adapted to the point where it was built: once the
#' optimizer moves the parameters far from it, the nodes no longer sit where the site integrands
#' are, and the refit's objective can be far below the quadrature value at its own estimate. This
#' refits from the Laplace optimum and re-centres the rule at each refit's estimate, until the
#' refit's objective equals, within `tol`, that of a rule re-centred at its estimate. A refit
#' whose re-centred value is worse than the current point's is shortened towards that point; if
#' no shortened step improves it, the current point, whose rule is centred there, is returned (for
#' one node per score this is the Laplace optimum, since a one-node rule re-centred at each
#' point is the Laplace approximation). Standard errors: `TMB::sdreport(q$obj, par.fixed = q$fit$par)`,
#' which treats the rule of `q$obj` as fixed.
#'
#' @param lists,obj,order as for [trv_aghq()]; `obj` should have been optimized.
#' @param par fixed-effect vector to start from (default: the best point `obj` has seen).
#' @param tol largest accepted difference between the refit's objective and that of the rule
#'   re-centred at its estimate.
#' @param max_passes most refits; a warning names the remaining difference if they do not suffice.
#' @param control passed to [stats::nlminb()].
#' @return `list(obj, fit, lists, recentred_objective, passes)`: the quadrature object and its
#'   [stats::nlminb()] result (`fit$par`, `fit$objective`), the lists it was made from, the
#'   objective of the rule re-centred at `fit$par`, and the number of refits.
#' @examples
#' set.seed(1)
#' site <- rep(0:29, each = 4); trait <- rep(0:1, 60)
#' y <- rbinom(120, 1, plogis(rnorm(30)[site + 1]))
#' L <- trv_lists(y, outer(trait, 0:1, `==`) * 1, trait, site, family = "binomial")
#' L <- trv_map_unused(trv_site_blocks(L, d_B = 1))
#' obj <- TMB::MakeADFun(L$data, L$parameters, map = L$map, random = L$random, DLL = "Tarvelle",
#'                       silent = TRUE)
#' fit <- nlminb(obj$par, obj$fn, obj$gr)
#' q <- trv_aghq_fit(L, obj, order = 5)
#' c(laplace = fit$objective, quadrature = q$fit$objective, recentred = q$recentred_objective)
#' @export
trv_aghq_fit <- function(lists, obj, order = 5, par = NULL, tol = 1e-3, max_passes = 10,
                         control = list(eval.max = 1000, iter.max = 1000)) {
  env <- obj$env
  if (is.null(par)) par <- env$last.par.best[-env$random]
  make <- function(at) {
    Q <- trv_aghq(lists, obj, order = order, par = at)
    o <- TMB::MakeADFun(Q$data, Q$parameters, map = Q$map, random = Q$random, DLL = "Tarvelle",
                        silent = TRUE)
    list(lists = Q, obj = o, value = as.numeric(o$fn(o$par)))
  }
  cur <- make(par)
  cur_par <- cur$obj$par
  for (pass in seq_len(max_passes)) {
    fit <- stats::nlminb(cur_par, cur$obj$fn, cur$obj$gr, control = control)
    nxt <- make(fit$par)
    recentred <- nxt$value
    if (is.finite(recentred) && abs(fit$objective - recentred) <= tol)
      return(list(obj = cur$obj, fit = fit, lists = cur$lists, recentred_objective = recentred,
                  passes = pass))
    # A step the re-centred rule does not confirm: shorten it until the re-centred value improves.
    step <- 1
    while (!(is.finite(nxt$value) && nxt$value < cur$value) && step > 1 / 64) {
      step <- step / 2
      nxt <- make(cur_par + step * (fit$par - cur_par))
    }
    if (!(is.finite(nxt$value) && nxt$value < cur$value)) return(trv_aghq_at_centre(cur, pass, NULL))
    cur <- nxt
    cur_par <- cur$obj$par
  }
  warning(sprintf(paste0("trv_aghq_fit: %d refits did not settle (the last one's objective %.6f, ",
                         "re-centred at its estimate %.6f); returned the last centre, scored by its ",
                         "own rule: raise max_passes or the order"),
                  max_passes, fit$objective, recentred), call. = FALSE)
  trv_aghq_at_centre(cur, max_passes, "refits did not settle")
}

# A centre as the result: its rule is centred at itself, so its objective is the re-centred one.
trv_aghq_at_centre <- function(cur, passes, failed) {
  fit <- list(par = cur$obj$par, objective = cur$value, convergence = if (is.null(failed)) 0L else 1L,
              iterations = 0L,
              message = if (is.null(failed)) "no shortened refit step improves the re-centred objective" else failed)
  list(obj = cur$obj, fit = fit, lists = cur$lists, recentred_objective = cur$value, passes = passes)
}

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
  # a logical TRUE would pass the tests below as the number 1
  if (!is.numeric(order) || length(order) != 1 || !is.finite(order) || order < 1 || order != round(order))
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
#' approximation. The rule is adapted to `par` only: a refit of these lists holds the rule fixed
#' while the parameters move, so its optimum is not the quadrature estimate (whose rule follows
#' the parameters); [trv_aghq_fit()] computes that estimate. It refuses what [trv_aghq_fit()]
#' refuses (see its section Refused), before any work.
#'
#' @param lists the lists the Laplace object was made from (with the site factors on).
#' @param obj the TMB object of the Laplace fit, made from `lists` with `z_B` among its random
#'   effects.
#' @param order Gauss-Hermite nodes per score dimension, positive whole numbers (recycled to
#'   `d_B`).
#' @param par fixed-effect vector at which to centre the rule (default: the best point `obj` has
#'   seen, which after an optimizer run is the Laplace optimum).
#' @param max_memory_gb largest memory, in GB, that recording these lists may take (about 1 KB
#'   per scored row and node); a larger grid is refused. `Inf` lifts it.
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
trv_aghq <- function(lists, obj, order = 5, par = NULL, max_memory_gb = 4) {
  chk <- trv_aghq_inputs(lists, obj, order, par, max_memory_gb, "trv_aghq")
  env <- obj$env
  r <- env$random
  zpos <- chk$zpos
  q <- lists$data$d_B; S <- lists$data$n_sites
  if (is.null(par)) {
    full <- env$last.par.best
  } else {
    obj$fn(par)  # moves the inner modes to par
    full <- env$last.par
  }
  H <- env$spHess(full, random = TRUE)
  zmode <- matrix(full[r][zpos], q, S)
  fac <- lapply(seq_len(S), function(s) {
    i <- zpos[(s - 1) * q + seq_len(q)]
    tryCatch(chol(as.matrix(H[i, i, drop = FALSE])), error = function(e)
      stop("the conditional precision of the scores of site ", s - 1, " (0-based) is not positive definite"))
  })
  trv_aghq_switch(lists, env, full, trv_aghq_rule(t(zmode), fac, chk$order))
}

# Bytes of tape recorded per scored row and node (and per site and node, for the node table):
# 0.6 to 0.9 KB measured on binary rows with one to three scores, rounded up.
trv_aghq_bytes_per_node <- 1024

# The checks of trv_aghq() and trv_aghq_fit(), in this order and before any work: obj is a Laplace
# object of TMB with every score random, made from these lists; order, par and the memory limit
# are valid; the tape of the grid fits in max_memory_gb; and the template takes the quadrature of
# these lists. Its refusals of a composition (site scores linked by another block, rows it cannot
# integrate) are asked of the template itself, on a one-node rule, so that they keep its words.
# Returns the positions of the scores among the random effects and the order per score.
trv_aghq_inputs <- function(lists, obj, order, par, max_memory_gb, who) {
  if (!is.list(lists) || !is.list(lists$data) || !is.list(lists$parameters))
    stop(who, ": lists must be the lists of the model (data, parameters, map, random)", call. = FALSE)
  if (!is.list(obj) || !is.environment(obj$env) || is.null(obj$env$par) || !is.function(obj$fn))
    stop(who, ": obj must be an object made by TMB::MakeADFun() from lists", call. = FALSE)
  zpos <- trv_aghq_scores(lists, obj, who)
  trv_aghq_same_model(lists, obj, who)
  d <- lists$data
  order <- trv_aghq_order(order, d$d_B, who)
  env <- obj$env
  if (!is.null(par)) {
    n_fixed <- length(env$par) - length(env$random)
    if (!is.numeric(par) || length(par) != n_fixed || !all(is.finite(par)))
      stop(sprintf("%s: par must hold one finite number per fixed effect of obj (%d)%s", who, n_fixed,
                   if (!is.numeric(par)) sprintf(", not %s", class(par)[1])
                   else if (length(par) != n_fixed) sprintf(", not %d", length(par))
                   else sprintf("; entry %d is %s", which(!is.finite(par))[1], format(par[!is.finite(par)][1]))),
           call. = FALSE)
  }
  if (!is.numeric(max_memory_gb) || length(max_memory_gb) != 1 || is.na(max_memory_gb) || max_memory_gb <= 0)
    stop(who, ": max_memory_gb must be one positive number (Inf for no limit)", call. = FALSE)
  n_nodes <- prod(order)
  n_rows <- sum(d$is_y_observed == 1)
  need <- trv_aghq_bytes_per_node * (n_rows + d$n_sites) * n_nodes
  if (need > max_memory_gb * 2^30)
    stop(sprintf(paste0("%s: the quadrature over %s scored rows x %s nodes per site (order %s) would need about ",
                        "%s GB of memory to record (about 1 KB per row and node), above max_memory_gb = %s; use ",
                        "a lower order, or raise max_memory_gb"),
                 who, format(n_rows, big.mark = ","), format(n_nodes, big.mark = ","),
                 paste(order, collapse = " x "), format(signif(need / 2^30, 3)), format(max_memory_gb)),
         call. = FALSE)
  trv_aghq_probe(lists, env, who)
  list(zpos = zpos, order = order)
}

# Nodes per score: positive whole numbers, one or one per score.
trv_aghq_order <- function(order, q, who) {
  if (!is.numeric(order) || !length(order) || !all(is.finite(order)) || any(order < 1) || any(order != round(order)))
    stop(who, ": order must be a positive whole number of nodes per score (one, or one per score)", call. = FALSE)
  if (length(order) == 1) order <- rep(order, q)
  if (length(order) != q) stop(who, ": order must have length 1 or d_B (", q, ")", call. = FALSE)
  order
}

# TMB keeps an object's data as MakeADFun sanitized them: sparse matrices in general triplet
# form, factors as 0-based codes, every other item but text as doubles.
trv_tmb_data_form <- function(x) {
  if (is.list(x)) return(lapply(x, trv_tmb_data_form))
  if (isS4(x) && methods::is(x, "sparseMatrix")) return(methods::as(methods::as(x, "TsparseMatrix"), "generalMatrix"))
  if (is.character(x)) return(x)
  if (is.factor(x)) x <- unclass(x) - 1L
  storage.mode(x) <- "double"
  x
}

# obj must be the Laplace object of these very lists: the quadrature tapes are made from the
# lists and the rule from obj, so where they differ the fit would mix two models. Compared: every
# data item, the map, the random effects and the shapes of the parameters.
trv_aghq_same_model <- function(lists, obj, who) {
  env <- obj$env
  ld <- lists$data; od <- env$data
  items <- union(names(ld), names(od))
  differ <- items[!vapply(items, function(k) {
    !is.null(ld[[k]]) && !is.null(od[[k]]) && identical(trv_tmb_data_form(ld[[k]]), od[[k]])
  }, logical(1))]
  if (length(differ))
    stop(sprintf("%s: obj was not made from lists: their data differ in %s; make obj with TMB::MakeADFun(lists$data, lists$parameters, map = lists$map, random = lists$random), or pass the lists obj was made from",
                 who, trv_quote_some(differ)), call. = FALSE)
  codes <- function(m) {
    m <- m[order(names(m))]
    lapply(m, function(f) match(as.character(f), unique(as.character(f[!is.na(f)]))))
  }
  if (!identical(codes(if (length(lists$map)) lists$map else list()), codes(if (length(env$map)) env$map else list())))
    stop(who, ": obj was not made with map = lists$map", call. = FALSE)
  obj_random <- unique(names(env$par)[env$random])
  if (!setequal(obj_random, as.character(lists$random)))
    stop(sprintf("%s: obj's random effects (%s) are not lists$random (%s)", who,
                 paste(obj_random, collapse = ", "), paste(lists$random, collapse = ", ")), call. = FALSE)
  shape <- function(x) if (is.null(dim(x))) length(x) else dim(x)
  pl <- env$parList()
  bad <- setdiff(union(names(pl), names(lists$parameters)), names(pl)[vapply(names(pl), function(k)
    !is.null(lists$parameters[[k]]) && identical(shape(pl[[k]]), shape(lists$parameters[[k]])), logical(1))])
  if (length(bad))
    stop(sprintf("%s: obj was not made from lists: their parameters differ in shape in %s", who,
                 trv_quote_some(bad)), call. = FALSE)
}

# The template's own checks of the quadrature on these lists, run once in double on a one-node
# rule (TMB's reading of the parameter order: no tape is recorded), so that its refusals are
# raised here with the template's words. The data are the object's, which are the lists' own.
trv_aghq_probe <- function(lists, env, who) {
  q <- lists$data$d_B; S <- lists$data$n_sites
  d <- env$data
  rule <- list(use_aghq = 1, aghq_d = as.double(q), aghq_nodes = matrix(0, 1, q), aghq_logw = 0,
               aghq_mode = matrix(0, S, q), aghq_Lt = matrix(as.vector(diag(q)), S, q * q, byrow = TRUE),
               aghq_logdet = numeric(S))
  d[names(rule)] <- rule
  full <- env$last.par.best
  tryCatch(.Call("getParameterOrder", d, env$parList(full[-env$random], full), new.env(), NULL, PACKAGE = "Tarvelle"),
           error = function(e) stop(who, ": the quadrature of these lists is refused: ", conditionMessage(e), call. = FALSE))
  invisible(NULL)
}

# Positions of the site scores z_B among the random effects of a Laplace object, every entry of
# them random (d_B per site, site by site).
trv_aghq_scores <- function(lists, obj, who = "trv_aghq") {
  d <- lists$data
  if (!identical(as.numeric(d$use_rr_B), 1))
    stop(who, ": lists must have the site factors on (d_B > 0)", call. = FALSE)
  env <- obj$env
  r <- env$random
  if (!length(r) || !any(names(env$par)[r] == "z_B"))
    stop(who, ": obj must have z_B among its random effects (make it with random = lists$random)", call. = FALSE)
  zpos <- which(names(env$par)[r] == "z_B")
  if (length(zpos) != d$d_B * d$n_sites)
    stop(who, ": obj must have every entry of z_B (d_B x n_sites) random", call. = FALSE)
  zpos
}

# Lists switched over to quadrature with the rule's items: use_aghq on, z_B fixed and out of
# random, every other parameter at `full` (the fixed effects and the modes of a Laplace object).
trv_aghq_switch <- function(lists, env, full, rule) {
  d <- lists$data
  d$use_aghq <- 1
  d$aghq_d <- d$d_B
  d[names(rule)] <- rule
  lists$data <- d
  pl <- env$parList(full[-env$random], full)
  lists$parameters[names(pl)] <- pl
  random <- setdiff(lists$random, "z_B")
  lists["random"] <- list(if (length(random)) random)  # NULL, not character(0), for MakeADFun
  lists$map$z_B <- factor(rep(NA, d$d_B * d$n_sites))
  lists
}

#' Fit by adaptive Gauss-Hermite quadrature over the site scores
#'
#' Minimises the adaptive quadrature objective R(theta) over the fixed effects theta: for every
#' theta, the rule of each site is centred at the conditional mode of its scores `z_B` at theta and
#' scaled by the Cholesky factor of their conditional precision there (the rule [trv_aghq()]
#' builds with `par = theta`), and R(theta) is minus the sum of the sites' log-quadratures. This is
#' the estimator of `lme4::glmer(nAGQ = k)` and of the adaptive rules of GLMMadaptive. When no
#' other random effect shares rows with the scores, one node per score is the Laplace
#' approximation, so `order = 1` gives the Laplace fit.
#'
#' Random effects other than the scores (a crossed random intercept, latent slopes, spatial or
#' phylogenetic fields, ...) stay under the Laplace approximation, in the rule's modes and in the
#' quadrature alike: R is then the Laplace approximation over those effects of the quadrature
#' over the scores. The rule's scale is the scores' conditional precision given the other effects
#' at their modes (the scores' block of the joint Hessian, not the precision of their marginal),
#' so `order = 1` is not the joint Laplace fit there, and low orders can be further from the
#' integral than the Laplace approximation; compare several orders.
#'
#' At each theta the Laplace object `obj` gives the modes and the conditional precisions (its
#' inner optimisation and its Hessian tape), and one quadrature tape, on which the rule's centres
#' and scales are inputs beside theta, gives R. The gradient of R is exact: the quadrature's own
#' derivatives in theta and in the rule, with the rule's derivative in theta by implicit
#' differentiation (the modes solve the inner problem; their precision is the inner Hessian there,
#' whose derivative is a third derivative of the joint likelihood), all from reverse sweeps of
#' TMB's tapes. [stats::nlminb()] minimises R from `par`, and Newton steps on the Hessian below
#' finish its last digits.
#'
#' Standard errors come from the curvature of R itself, not of a rule held fixed: `hessian` is
#' the Hessian of R at the estimate by central differences of its exact gradient (steps of 1e-4
#' times the larger of 1 and each parameter's size), `cov` its inverse and `sd` the square roots
#' of its diagonal, the quadrature counterpart of the inverse observed information (as `vcov()`
#' of a glmer fit with `nAGQ > 1`). They are on the scale of the parameter vector (`b_fix`, packed
#' loadings, log scales). For reported quantities, `TMB::sdreport(obj, par.fixed = q$fit$par,
#' hessian.fixed = q$hessian)` on an object made from `q$lists` applies the delta method with
#' this Hessian.
#'
#' Every result is checked: the largest entry of the gradient of R at the estimate
#' (`gradient_tol`), that R there is not above R at the start, that the Hessian is positive
#' definite, and the optimiser's convergence code. Where a check fails, a warning says which and
#' `fit$convergence` is not 0; the first failure in this list gives the code:
#' * 1: nlminb stopped early (for example at its iteration limit, `control$iter.max`) and the
#'   gradient where the fit ended is above `gradient_tol`. When the Newton steps after nlminb
#'   bring the gradient below `gradient_tol`, the point is accepted (code 0) and `fit$message`
#'   says that nlminb stopped early;
#' * 2: nlminb converged, but the gradient is above `gradient_tol`;
#' * 3: R at the estimate is not below R at the start;
#' * 4: the Hessian is not positive definite (`sd` NaN): a saddle point or a flat direction.
#'
#' With `hessian = FALSE` the curvature is not computed, so code 0 says only that the point is
#' stationary, not that it is a minimum: a start on a saddle stays there (loadings started at
#' exactly 0 keep a zero gradient by symmetry), and `fit$message` says the point was not checked.
#' `fit$objective` is always R at `fit$par`.
#'
#' @section Refused:
#' Each site's rule integrates that site's scores under their standard normal prior, given
#' everything else. The quadrature refuses, before any work and with the template's words, the
#' models where that is not the integral: rows of the grouped categorical family (multinomial
#' rows), site predictors of the score means (`X_lv_B` of [trv_site_blocks()]), unique site
#' effects with a prior (free `s_B`: every `diag_B_skip` entry must be 1), missing-predictor
#' imputation ([trv_missing_predictor()]), the exact pair marginal ([trv_exact_pair()]), the
#' occasion AR(1) of the scores of [trv_temporal()] (its prior links the scores of different
#' sites) and the replicated temporal likelihood; Gaussian cell integration, coefficient
#' standardization and MSPL refuse it too. It also refuses `lists` and `obj` that are not the
#' same model (data, map, random effects or parameter shapes that differ, for example `y` edited
#' after `MakeADFun`), an `obj` without `z_B` among its random effects, and a grid whose tape
#' would need more than `max_memory_gb`.
#'
#' @param lists the lists the Laplace object was made from (with the site factors on).
#' @param obj the TMB object of the Laplace fit, made from `lists` with `z_B` among its random
#'   effects; its best point and value are left as they were.
#' @param order Gauss-Hermite nodes per score dimension, positive whole numbers (recycled to
#'   `d_B`); each site has `prod(order)` nodes.
#' @param par fixed-effect vector to start from, finite (default: the best point `obj` has seen,
#'   after an optimizer run the Laplace optimum, before one its starting point; `obj` need not
#'   have been optimized, and on easy models starting from `obj$par` is quicker than a Laplace fit
#'   first).
#' @param control passed to [stats::nlminb()].
#' @param gradient_tol largest accepted absolute entry of the gradient of R at the estimate, a
#'   positive number.
#' @param hessian if FALSE, no Hessian, no standard errors (`sd` is NaN) and no check that the
#'   estimate is a minimum.
#' @param max_memory_gb largest memory, in GB, that recording the quadrature may take: about 1 KB
#'   per scored row and node (`order = 40` with `d_B = 3` is 64,000 nodes per site, about 20 GB
#'   for 300 rows); above it the fit is refused before anything is recorded. `Inf` lifts it.
#' @return A list:
#'   * `fit`: `par` (the estimate, named as the fixed effects of `obj`), `objective` (R there),
#'     `gradient` (of R there), `convergence` (0 when every check holds), `message`,
#'     `iterations` and `evaluations` of [stats::nlminb()];
#'   * `sd`, `cov`, `hessian`: standard errors, covariance and Hessian of R at the estimate;
#'   * `report`: the template's reported items at the estimate (`aghq_site_logL`, `eta`, ...);
#'   * `lists`: the quadrature lists with the rule centred at the estimate, for
#'     `TMB::MakeADFun(q$lists$data, q$lists$parameters, map = q$lists$map, random =
#'     q$lists$random, DLL = "Tarvelle")`, whose `fn(q$fit$par)` is R at the estimate;
#'   * `start_objective`: R at the start.
#' @seealso [trv_aghq()] builds one rule; [trv_aghq_rule()] a rule from centres and factors.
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
#' c(laplace = fit$objective, quadrature = q$fit$objective, convergence = q$fit$convergence)
#' cbind(estimate = q$fit$par, se = q$sd)
#' @export
trv_aghq_fit <- function(lists, obj, order = 5, par = NULL,
                         control = list(eval.max = 1000, iter.max = 1000, rel.tol = 1e-8),
                         gradient_tol = 1e-3, hessian = TRUE, max_memory_gb = 4) {
  if (!is.numeric(gradient_tol) || length(gradient_tol) != 1 || !is.finite(gradient_tol) || gradient_tol <= 0)
    stop("trv_aghq_fit: gradient_tol must be one positive finite number", call. = FALSE)
  if (!isTRUE(hessian) && !isFALSE(hessian)) stop("trv_aghq_fit: hessian must be TRUE or FALSE", call. = FALSE)
  if (!is.list(control)) stop("trv_aghq_fit: control must be a list (of nlminb's controls)", call. = FALSE)
  chk <- trv_aghq_inputs(lists, obj, order, par, max_memory_gb, "trv_aghq_fit")
  env <- obj$env
  saved <- list(last.par.best = env$last.par.best, value.best = env$value.best)
  on.exit({
    env$last.par.best <- saved$last.par.best
    env$value.best <- saved$value.best
  }, add = TRUE)
  if (is.null(par)) par <- env$last.par.best[-env$random]
  R <- trv_aghq_objective(lists, obj, chk$order, par, chk$zpos)
  cache <- new.env()
  value_at <- function(theta) R$value(theta, cache)
  grad_at <- function(theta) R$gradient(theta, cache)

  start_value <- value_at(par)
  if (!is.finite(start_value))
    stop("trv_aghq_fit: the quadrature objective is not finite at the start (", start_value, ")")
  opt <- stats::nlminb(par, value_at, grad_at, control = control)
  est <- opt$par
  names(est) <- names(par)
  value <- value_at(est)
  g <- grad_at(est)

  # Newton steps on the curvature of R finish what the quasi-Newton steps leave: the same
  # Hessian gives the standard errors.
  hess <- NULL
  if (hessian || max(abs(g)) > gradient_tol / 10) {
    for (step in 1:3) {
      hess <- trv_aghq_hessian(est, grad_at)
      hess_at <- est
      if (!all(is.finite(hess)) || max(abs(g)) <= gradient_tol / 100) break
      dx <- tryCatch(-solve(hess, g), error = function(e) NULL)
      if (is.null(dx) || !all(is.finite(dx)) || sum(dx * g) >= 0) break
      moved <- FALSE
      for (t in c(1, 0.5, 0.25)) {
        cand <- est + t * dx
        v <- value_at(cand)
        if (is.finite(v) && v <= value) {
          gc <- grad_at(cand)
          if (all(is.finite(gc)) && max(abs(gc)) < max(abs(g))) {
            est <- cand; value <- v; g <- gc; moved <- TRUE
            break
          }
        }
      }
      if (!moved) break
    }
    if (hessian && !identical(hess_at, est)) hess <- trv_aghq_hessian(est, grad_at)
  }

  failed <- character(0)
  code <- 0L
  if (opt$convergence != 0 && max(abs(g)) > gradient_tol) {
    failed <- c(failed, paste0("nlminb did not converge (", opt$message, ")"))
    code <- 1L
  }
  if (!all(is.finite(g)) || max(abs(g)) > gradient_tol) {
    failed <- c(failed, sprintf("the largest gradient entry of the quadrature objective is %.3g (tolerance %.3g)",
                                max(abs(g)), gradient_tol))
    if (code == 0L) code <- 2L
  }
  if (!is.finite(value) || value > start_value) {
    failed <- c(failed, sprintf("the quadrature objective at the estimate (%.6f) is not below the start (%.6f)",
                                value, start_value))
    if (code == 0L) code <- 3L
  }
  cov <- NULL
  sd <- rep(NaN, length(est))
  if (hessian) {
    cov <- tryCatch({
      if (!all(is.finite(hess))) stop("not finite")
      chol2inv(chol(hess))
    }, error = function(e) NULL)
    if (is.null(cov)) {
      failed <- c(failed, "the Hessian of the quadrature objective at the estimate is not positive definite")
      if (code == 0L) code <- 4L
    } else {
      dimnames(hess) <- dimnames(cov) <- list(names(est), names(est))
      sd <- sqrt(diag(cov))
    }
  }
  names(sd) <- names(est)
  if (length(failed))
    warning("trv_aghq_fit: ", paste(failed, collapse = "; "), call. = FALSE)

  message <- if (length(failed)) paste(failed, collapse = "; ")
             else if (opt$convergence != 0)
               sprintf("nlminb stopped early (%s), and the Newton steps after it brought the largest gradient entry to %.3g",
                       opt$message, max(abs(g)))
             else opt$message
  # Without the curvature a stationary point may be a saddle (loadings started at 0 stay there).
  if (!hessian)
    message <- paste0(message, "; the Hessian was not computed (hessian = FALSE), so this stationary point is ",
                      "not checked to be a minimum")
  fit <- list(par = est, objective = value, gradient = g, convergence = code,
              message = message,
              iterations = opt$iterations, evaluations = opt$evaluations)
  list(fit = fit, sd = sd, cov = cov, hessian = if (hessian) hess, report = R$report_at(est, cache),
       lists = R$lists_at(est, cache), start_objective = start_value)
}

# The re-centred quadrature objective R(theta) of a Laplace object and its exact gradient.
# One quadrature tape takes the rule's centres (aghq_mode), scale factors (aghq_Lt) and
# log-determinants (aghq_logdet) as inputs beside theta; the Laplace object gives, at each theta,
# the modes of the random effects u and the Hessian H(theta, u) of the joint negative
# log-likelihood in u. With F(theta, rule) the quadrature and rule(theta) built from u(theta)
# and the site blocks of H, dR/dtheta = F_theta + (dF/dH) : dH/dtheta + F_m . du/dtheta, where
# du/dtheta = -H^-1 H_u,theta and dH/dtheta holds third derivatives of the joint likelihood; both
# come from reverse sweeps of the Laplace object's gradient and Hessian tapes, weighted by an
# adjoint that one sparse solve with H gives.
# trv_aghq_fit() passes the checked `order` and positions of the scores `zpos` of
# trv_aghq_inputs().
trv_aghq_objective <- function(lists, obj, order, par, zpos = trv_aghq_scores(lists, obj)) {
  env <- obj$env
  r <- env$random
  npar <- length(env$par)
  fixed_idx <- seq_len(npar)[-r]
  q <- lists$data$d_B; S <- lists$data$n_sites
  order <- trv_aghq_order(order, q, "trv_aghq_objective")
  nodes <- trv_aghq_rule(matrix(0, 0, q), list(), order)

  # Where each site's score block sits among the stored entries of H (one triangle of a symmetric
  # sparse matrix): the entry, its site, and row k and column l within the block. The Hessian
  # tape's outputs are those stored entries, in TMB's own layout.
  he <- environment(env$spHess)
  skip <- isTRUE(env$skipFixedEffects)
  pat <- if (skip) he$Hrandom else he$Hfull
  pj <- rep(seq_len(ncol(pat)), diff(pat@p))
  pi <- pat@i + 1L
  to_random <- if (skip) identity else function(k) match(k, r)
  zi <- match(to_random(pi), zpos); zj <- match(to_random(pj), zpos)
  in_block <- !is.na(zi) & !is.na(zj) & ((zi - 1L) %/% q == (zj - 1L) %/% q)
  blk <- list(entry = which(in_block), site = (zi[in_block] - 1L) %/% q + 1L,
              k = (zi[in_block] - 1L) %% q + 1L, l = (zj[in_block] - 1L) %% q + 1L)
  blk$diag <- blk$k == blk$l
  if (sum(blk$diag) != S * q) stop("trv_aghq_fit: the Hessian of obj lacks a diagonal entry of z_B")
  eval_hess <- function(full, order = 0L, w = NULL) {
    ctl <- list(order = as.integer(order), hessiancols = integer(0), hessianrows = integer(0),
                sparsitypattern = 0L, rangecomponent = 1L,
                rangeweight = if (is.null(w)) NULL else as.double(w), dumpstack = 0L,
                doforward = 1L, set_tail = 0L, keepx = integer(0), keepy = integer(0),
                data_changed = 0L)
    .Call("EvalADFunObject", he$ADHess$ptr, full, ctl, PACKAGE = "Tarvelle")
  }

  # The state at theta: the modes, the stored Hessian entries, the factors and the rule's items.
  state <- function(theta) {
    v <- obj$fn(theta)
    full <- env$last.par
    if (!is.finite(v) || !all(is.finite(full))) return(NULL)
    hx <- eval_hess(full)
    Hb <- array(0, c(q, q, S))
    Hb[cbind(blk$k, blk$l, blk$site)] <- hx[blk$entry]
    Hb[cbind(blk$l, blk$k, blk$site)] <- hx[blk$entry]
    f <- trv_aghq_factors(Hb)
    if (is.null(f)) return(NULL)
    Lt <- matrix(0, S, q * q)
    for (k in seq_len(q)) for (l in seq_len(q)) Lt[, (k - 1) * q + l] <- f$L[k, l, ]
    list(theta = theta, full = full, hx = hx, L = f$L,
         rule = list(aghq_mode = t(matrix(full[r][zpos], q, S)), aghq_Lt = Lt, aghq_logdet = f$logdet))
  }
  st0 <- state(par)
  if (is.null(st0)) stop("trv_aghq_fit: no rule at the start: the inner problem of obj failed or a ",
                         "site's conditional precision is not positive definite")

  # Quadrature lists with the rule given as data (to report at a point) or as parameters (the
  # tape that differentiates in it).
  lists_with <- function(st, as_parameters) {
    Q <- trv_aghq_switch(lists, env, st$full, c(nodes[c("aghq_nodes", "aghq_logw")], st$rule))
    if (as_parameters) {
      Q$data[names(st$rule)] <- NULL
      Q$parameters <- c(st$rule, Q$parameters)
    }
    Q
  }
  Qp <- lists_with(st0, TRUE)
  qobj <- TMB::MakeADFun(Qp$data, Qp$parameters, map = Qp$map, random = Qp$random,
                         DLL = "Tarvelle", silent = TRUE)
  qnames <- names(qobj$par)
  rule_items <- names(st0$rule)
  is_rule <- qnames %in% rule_items
  if (!identical(qnames[!is_rule], names(env$par)[fixed_idx]))
    stop("trv_aghq_fit: the quadrature object's fixed effects do not line up with obj's")
  idx <- lapply(stats::setNames(rule_items, rule_items), function(nm) which(qnames == nm))
  qpar <- function(st) {
    x <- numeric(length(qnames))
    x[!is_rule] <- st$theta
    for (nm in rule_items) x[idx[[nm]]] <- as.vector(st$rule[[nm]])
    x
  }

  lookup <- function(theta, cache) {
    if (!identical(cache$theta, theta)) {
      cache$theta <- theta
      cache$st <- state(theta)
      cache$value <- if (is.null(cache$st)) NaN else as.numeric(qobj$fn(qpar(cache$st)))
      cache$grad <- NULL
    }
    cache
  }
  value <- function(theta, cache) lookup(theta, cache)$value
  gradient <- function(theta, cache) {
    cache <- lookup(theta, cache)
    if (!is.null(cache$grad)) return(cache$grad)
    st <- cache$st
    if (is.null(st) || !is.finite(cache$value)) return(rep(NaN, length(theta)))
    gq <- as.numeric(qobj$gr(qpar(st)))
    g_mode <- matrix(gq[idx$aghq_mode], S, q)
    # dF/dH per site (each of the q x q entries its own variable), then per stored entry, which
    # stands for both (k, l) and (l, k).
    G <- trv_aghq_dF_dH(st$L, matrix(gq[idx$aghq_Lt], S, q * q), gq[idx$aghq_logdet])
    gk <- G[cbind(blk$k, blk$l, blk$site)]
    gk[!blk$diag] <- gk[!blk$diag] + G[cbind(blk$l, blk$k, blk$site)][!blk$diag]
    w <- numeric(length(st$hx))
    w[blk$entry] <- gk
    vH <- as.numeric(eval_hess(st$full, order = 1L, w = w))
    # Adjoint of the modes: the quadrature's derivative in its centres plus that of (dF/dH) : H.
    a <- vH[r]
    a[zpos] <- a[zpos] + as.vector(t(g_mode))
    H <- pat
    H@x <- st$hx
    if (!skip) H <- H[r, r]
    b <- as.numeric(Matrix::solve(H, a))
    wb <- numeric(npar)
    wb[r] <- b
    cross <- as.numeric(env$f(st$full, order = 1, type = "ADGrad", rangeweight = wb))
    g <- gq[!is_rule] + vH[fixed_idx] - cross[fixed_idx]
    cache$grad <- g
    g
  }
  lists_at <- function(theta, cache) {
    cache <- lookup(theta, cache)
    if (is.null(cache$st)) return(NULL)
    lists_with(cache$st, FALSE)
  }
  report_at <- function(theta, cache) {
    cache <- lookup(theta, cache)
    if (is.null(cache$st)) return(NULL)
    x <- qpar(cache$st)
    if (is.null(qobj$env$random)) return(qobj$report(x))
    qobj$fn(x)  # the other random effects at their modes under this rule
    qobj$report(qobj$env$last.par)
  }
  list(value = value, gradient = gradient, lists_at = lists_at, report_at = report_at)
}

# Upper Cholesky factors R_s of the site blocks H_s (q x q x S), L_s = R_s^-1 and the rule's
# log-determinants log det L_s, as chol() and backsolve() give them; NULL when a block is not
# positive definite. One and two scores over all sites at once.
trv_aghq_factors <- function(Hb) {
  q <- dim(Hb)[1]; S <- dim(Hb)[3]
  L <- array(0, c(q, q, S))
  if (!all(is.finite(Hb))) return(NULL)
  if (q == 1) {
    h <- Hb[1, 1, ]
    if (any(h <= 0)) return(NULL)
    r11 <- sqrt(h)
    L[1, 1, ] <- 1 / r11
    return(list(L = L, logdet = -log(r11)))
  }
  if (q == 2) {
    a <- Hb[1, 1, ]; b <- Hb[1, 2, ]; c <- Hb[2, 2, ]
    if (any(a <= 0)) return(NULL)
    r11 <- sqrt(a); r12 <- b / r11; r22sq <- c - r12 * r12
    if (any(!(r22sq > 0))) return(NULL)
    r22 <- sqrt(r22sq)
    L[1, 1, ] <- 1 / r11; L[2, 2, ] <- 1 / r22; L[1, 2, ] <- -(L[2, 2, ] * r12) / r11
    return(list(L = L, logdet = -(log(r11) + log(r22))))
  }
  logdet <- numeric(S)
  for (s in seq_len(S)) {
    Rs <- tryCatch(chol(Hb[, , s]), error = function(e) NULL)
    if (is.null(Rs)) return(NULL)
    L[, , s] <- backsolve(Rs, diag(q))
    logdet[s] <- -sum(log(diag(Rs)))
  }
  list(L = L, logdet = logdet)
}

# Products of stacks of q x q matrices (q x q x S arrays), site by site; tA transposes A first.
trv_stack_mult <- function(A, B, tA = FALSE) {
  q <- dim(A)[1]
  C <- array(0, dim(A))
  for (i in seq_len(q)) for (j in seq_len(q)) for (m in seq_len(q))
    C[i, j, ] <- C[i, j, ] + (if (tA) A[m, i, ] else A[i, m, ]) * B[m, j, ]
  C
}

# Derivative of the quadrature F in each entry of H_s, given F's derivatives in L_s = chol(H_s)^-1
# (g_Lt: column (k - 1) q + l holds dF/dL_s[k, l]) and in log det L_s = -log det(H_s) / 2.
# With H = R'R, dR = Phi(L' dH L) R (Phi: the upper triangle with half the diagonal) and
# dL = -L dR L, so dF = -<L Phi(L' gL) L', dH>; the log-determinant adds -g/2 H^-1 = -g/2 L L'.
trv_aghq_dF_dH <- function(L, g_Lt, g_logdet) {
  q <- dim(L)[1]; S <- dim(L)[3]
  gL <- array(0, c(q, q, S))
  for (k in seq_len(q)) for (l in seq_len(q)) gL[k, l, ] <- g_Lt[, (k - 1) * q + l]
  B <- trv_stack_mult(L, gL, tA = TRUE)
  for (i in seq_len(q)) {
    B[i, i, ] <- B[i, i, ] / 2
    for (j in seq_len(i - 1)) B[i, j, ] <- 0
  }
  Lt <- aperm(L, c(2, 1, 3))
  G <- -trv_stack_mult(trv_stack_mult(L, B), Lt)
  LLt <- trv_stack_mult(L, Lt)
  G - 0.5 * LLt * rep(g_logdet, each = q * q)
}

# Hessian of R at theta by central differences of its exact gradient, symmetrised.
trv_aghq_hessian <- function(theta, grad_at) {
  n <- length(theta)
  H <- matrix(NaN, n, n)
  for (i in seq_len(n)) {
    h <- 1e-4 * max(1, abs(theta[i]))
    e <- numeric(n); e[i] <- h
    H[, i] <- (grad_at(theta + e) - grad_at(theta - e)) / (2 * h)
  }
  (H + t(H)) / 2
}

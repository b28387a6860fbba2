#' Tarvelle: multivariate generalized linear latent-variable models for long-format data
#'
#' One row of the data is one observation of one trait at one site. [trv_lists()] turns the rows
#' into the data and parameter lists of the package's one TMB template, with every random-effect
#' block switched off; the other builders switch blocks on. TMB does the rest:
#' `TMB::MakeADFun(..., DLL = "Tarvelle")` makes the objective (random effects integrated out by
#' the Laplace approximation), an optimizer such as [stats::nlminb()] fits it, and
#' `TMB::sdreport()` gives the standard errors.
#'
#' @section The builders:
#' * [trv_lists()]: the rows, the fixed design, families and links, every block off.
#' * [trv_site_blocks()]: latent factors over sites, unique site effects, random slopes,
#'   site-by-species cells.
#' * [trv_temporal()]: AR(1) of the site scores over occasions, temporal states.
#' * [trv_grouping_effects()]: species, second-cluster and random intercepts, an observation-level
#'   effect with a known covariance.
#' * [trv_phylo_blocks()], [trv_phylo_slopes()]: phylogenetic factors, fields and slopes.
#' * [trv_kernel_tiers()], [trv_exact_pair()]: effects over levels with known kernels.
#' * [trv_spde_blocks()] with [trv_mesh_1d()], [trv_mesh_rect()], [trv_mesh_projection()]:
#'   spatial fields and slopes.
#' * [trv_missing_predictor()]: a predictor column with missing values.
#' * [trv_map_unused()]: fixes the family parameters that no row uses.
#' * [trv_mspl()]: the penalized estimator; [trv_aghq()]: quadrature over the site scores.
#'
#' After the fit, [trv_reading_a_fit] says what each reported item is and on which scale.
#'
#' @examples
#' set.seed(1)
#' n_sites <- 30
#' trait <- rep(0:1, n_sites)
#' site <- rep(seq_len(n_sites) - 1, each = 2)
#' z <- rnorm(n_sites)
#' y <- ifelse(trait == 0, rnorm(2 * n_sites, 1 + 0.8 * z[site + 1], 0.5),
#'             rpois(2 * n_sites, exp(0.5 + 0.6 * z[site + 1])))
#' X <- cbind(height = trait == 0, seeds = trait == 1) * 1
#' L <- trv_lists(y, X, trait, site, family = ifelse(trait == 0, "gaussian", "poisson"))
#' L <- trv_map_unused(trv_site_blocks(L, d_B = 1))
#' obj <- TMB::MakeADFun(L$data, L$parameters, map = L$map, random = L$random,
#'                       DLL = "Tarvelle", silent = TRUE)
#' fit <- nlminb(obj$par, obj$fn, obj$gr, control = list(iter.max = 1000, eval.max = 2000))
#' fit$convergence
#' obj$report(obj$env$last.par.best)$Sigma_B
#' @useDynLib Tarvelle, .registration = TRUE
#' @importFrom TMB MakeADFun sdreport
#' @importFrom Matrix sparseMatrix
#' @importFrom utils head
"_PACKAGE"

#' How to read a fit: report items, their scales, packed loadings and names
#'
#' What a fit holds after `fit <- nlminb(obj$par, obj$fn, obj$gr)` and
#' `sdr <- TMB::sdreport(obj)`, where `obj` was made by `TMB::MakeADFun()` from lists `L` of the
#' builders ([trv_lists()] and the others).
#'
#' @section Where the results are:
#' * `summary(sdr, "fixed")`: estimates and standard errors of the parameters, on the scale on
#'   which they are estimated (logs of standard deviations, packed loadings, ...). The rows are
#'   named by the parameter item (`"b_fix"`, `"theta_rr_B"`, `"log_phi_nbinom2"`, ...), one row
#'   per entry in the item's order (column by column for a matrix); entries fixed by `L$map`
#'   have no row.
#' * `summary(sdr, "random")`: the random effects (`z_B`, `s_B`, ...) at their conditional modes,
#'   with prediction standard errors, in the same order.
#' * `summary(sdr, "report")`: the few derived items with standard errors (TMB's ADREPORT):
#'   always `b_fix` and `ordinal_cutpoints` (empty without ordinal rows); with their blocks
#'   `B_lv_unit`, `sd_rr_B_slope`, `sd_B_slope_total`, `sd_phy_diag`, `sd_b` (dependent
#'   phylogenetic slopes), `column_coef_rho`, `b_phy_aug_physical`, `s_B_conditional_mean` and
#'   the missing-predictor items (`beta_mi`, `log_sigma_mi`, `sigma_mi`, `sd_mi_group`, `sd_x`,
#'   `mi_cutpoints`, ...).
#' * `rep <- obj$report(obj$env$last.par.best)`: every reported item (values only), computed at
#'   the best point the optimizer found, with the random effects at their modes there. Without
#'   an argument, `obj$report()` reports at `obj$env$last.par`, the last point evaluated (by the
#'   optimizer's last step or by `sdreport`), which need not be the optimum.
#'
#' Every reported quantity is on the scale of the linear predictor `eta` (the link scale of each
#' row's family) unless said otherwise. `rep$eta` is the linear predictor of each row of the lists
#' (fixed part, offset and every block's term; see below for the two routes that change it). A
#' categorical observation given in one row has C - 1 rows in the lists (`L$rows$obs` maps them
#' back, `L$rows$category` names each row's category): its `eta` entries are the log-odds of those
#' categories against the reference, and its `observation_nll` term sits on its first row.
#'
#' @section Naming coefficients and levels:
#' `b_fix` has one entry per column of `X_fix`, in column order; `L$levels$b_fix` keeps the
#' column names of `X_fix` (build it with [model.matrix()] to have them). Traits, sites and
#' site-by-species cells given as factors or character vectors are numbered by their levels,
#' which `L$levels$trait`, `L$levels$site` and `L$levels$site_species` keep (NULL for numeric
#' ids): entry t + 1 of a per-trait vector, row t + 1 of `Lambda_B`, row t + 1 and column s + 1
#' of `s_B` are trait t and site s.
#' ```
#' est <- summary(sdr, "fixed")
#' b <- est[rownames(est) == "b_fix", , drop = FALSE]
#' rownames(b) <- L$levels$b_fix
#' dimnames(rep$Sigma_B) <- list(L$levels$trait, L$levels$trait)
#' ```
#' Per-trait family parameters that [trv_map_unused()] fixed have no row in
#' `summary(sdr, "fixed")`: the rows left are the traits `which(!is.na(L$map$log_phi_nbinom2))`
#' (1-based), in increasing order. The other builders number their units as follows:
#' [trv_grouping_effects()] by the levels of `factor(x)` of `species`, `cluster2` and each
#' `re_int` term (kept in `L$levels$species`, `L$levels$cluster2` and `L$levels$re_int`); [trv_phylo_blocks()] and [trv_phylo_slopes()] the tips in `tree$tip.label`
#' order (or the rows of the species matrix), then the internal nodes; [trv_temporal()] the
#' states in the order of `L$temporal_states`; the spatial fields the mesh vertices.
#'
#' @section Packed loadings:
#' Every loading matrix (n rows, rank q) is estimated as a packed vector of
#' q n - q (q - 1) / 2 numbers: the q diagonal entries first, then each column's entries below
#' its diagonal, column by column; the entries above the diagonal are 0. This is the layout of
#' `theta_rr_B` (traits x `d_B`, reported unpacked as `Lambda_B`), `theta_rr_W` (`Lambda_W`),
#' `theta_rr_B_slope` (slope columns x `d_B_slope`, `Lambda_B_slope`), `theta_temporal_rr`,
#' `theta_rr_phy`, `theta_rr_spde_lv` (`Lambda_spde`), and of each tier's or each slope column's
#' block of `theta_rr_kernel`, `theta_rr_phy_slope` and `theta_rr_spde_slope` (the blocks one
#' after another). Unpacking the estimates and the standard errors alike gives matrices whose
#' entries match:
#' ```
#' unpack <- function(theta, n, q) {
#'   M <- matrix(0, n, q)
#'   diag(M) <- theta[seq_len(q)]
#'   M[lower.tri(M)] <- theta[-seq_len(q)]
#'   M
#' }
#' th <- est[rownames(est) == "theta_rr_B", ]
#' Lambda_B <- unpack(th[, 1], L$data$n_traits, L$data$d_B)     # = rep$Lambda_B
#' Lambda_B_se <- unpack(th[, 2], L$data$n_traits, L$data$d_B)
#' ```
#' The zeros above the diagonal fix the rotation, but not the sign of each column: a column and
#' its scores may flip sign together with the same fit. `Sigma_B = Lambda_B %*% t(Lambda_B)` and
#' the correlations `cov2cor(rep$Sigma_B)` do not depend on either; they are REPORT items without
#' standard errors (derive them by the delta method from `sdr$cov.fixed` if needed). With one
#' factor (`d_B = 1`) `Sigma_B` has rank 1 and these correlations are all +1 or -1 (the signs of
#' the loadings): they say more from rank 2 on, or with the unique variances added,
#' `cov2cor(rep$Sigma_B + diag(rep$sd_B^2))` with `diag_B = TRUE`.
#'
#' @section Family parameters:
#' Each family parameter vector has one entry per trait (entry t + 1 for trait t); only the traits
#' with rows of the family use it, and the report holds every entry (map the others with
#' [trv_map_unused()]). Estimated on the scale of the parameter, reported on the natural one:
#'
#' | family | parameters | reported | `eta` is |
#' |---|---|---|---|
#' | `gaussian` | `log_sigma_eps[1]` | `sigma_eps[1]`, residual sd | the mean |
#' | `binomial` | none (`n_trials` per row) | | logit, probit or cloglog of p (the row's link) |
#' | `poisson` | none | | log mean |
#' | `lognormal` | last entry of `log_sigma_eps` | last entry of `sigma_eps`, sd of log y | mean of log y |
#' | `gamma` | `log_phi_gamma`, log shape | `phi_gamma`, shape: variance mu^2 / shape | log mean |
#' | `nbinom2` | `log_phi_nbinom2`, log size | `phi_nbinom2`, size: variance mu + mu^2 / size, as `dnbinom(size =, mu =)` | log mean |
#' | `tweedie` | `log_phi_tweedie`, `logit_p_tweedie` | `phi_tweedie`, dispersion: variance phi mu^p; `p_tweedie`, the power in (1, 2) (1.5 at 0) | log mean |
#' | `beta` | `log_phi_beta` | `phi_beta`, precision: shapes mu phi and (1 - mu) phi | logit mean |
#' | `betabinom` | `log_phi_betabinom` | `phi_betabinom`, precision as for `beta` | logit mean |
#' | `student` | `log_sigma_student`, `log_df_student` | `sigma_student`, scale; `df_student` = 1 + exp(`log_df_student`) | location |
#' | `truncated_poisson` | none | | log mean of the untruncated Poisson |
#' | `truncnb2` | `log_phi_truncnb2`, log size | `phi_truncnb2`, size of the untruncated nbinom2 | log mean of the untruncated count |
#' | `lognormal_delta` | `log_sigma_lognormal_delta` | `sigma_lognormal_delta`, sd of log y where y > 0 | logit P(y > 0) and mean of log y (one value) |
#' | `gamma_delta` | `log_phi_gamma_delta` | `phi_gamma_delta`, coefficient of variation where y > 0 (shape 1 / phi^2) | logit P(y > 0) and log mean (one value) |
#' | `ordinal_probit`, `ordinal_logit` | `ordinal_log_increments` | `ordinal_cutpoints` (also in `sdr`) | latent location |
#' | `nbinom1` | `log_phi_nbinom1` | `phi_nbinom1`: variance mu (1 + phi) | log mean |
#' | `multinomial` | none (`multinom_K_per_trait` non-reference categories) | | log-odds of the row's category against the reference |
#' | `zi_poisson` | `logit_zi` | `zi`, probability of a structural zero | log mean of the Poisson part |
#' | `zi_nbinom2` | `logit_zi`, `log_phi_nbinom2` | `zi`, `phi_nbinom2` | log mean of the count part |
#' | `zi_binomial` | `logit_zi` | `zi` | logit p of the binomial part |
#' | `censored_poisson` | none (`cens_limit` per row) | | log mean |
#'
#' `log_sigma_eps` has two entries when the rows hold both Gaussian and lognormal traits (the
#' Gaussian sd first), else one: every Gaussian trait shares one residual sd, and every lognormal
#' trait another, whatever their scales (Gaussian traits simulated with sds 0.5 and 2 are fitted
#' with one sd between them). Put such traits on one scale before fitting (divide each trait's
#' `y` by its sd), or use the `student` family, whose scale is per trait.
#'
#' Ordinal trait t (set up by [trv_lists()] from its categories) with
#' K = `L$data$n_ordinal_cuts_per_trait[t + 1]` has the categories 1 .. K + 2 and the cut points
#' c0 = 0 < c1 < ... < cK, c_j = c_(j-1) + exp(entry o + j of `ordinal_log_increments`) (1-based, o =
#' `L$data$ordinal_offset_per_trait[t + 1]`); P(y <= a) = F(c_(a-1) - eta), F the normal or
#' logistic distribution function, so c_(a-1) is the boundary between categories a and a + 1 and
#' the trait's intercept is its location. Entry o + j of `ordinal_cutpoints` is c_j, the boundary
#' between categories j + 1 and j + 2 (c0 = 0, between categories 1 and 2, is not listed), and
#' `L$levels$ordinal_cutpoints` names them (`"taste:2|3"`). `MASS::polr`'s cut points are
#' c_(k-1) minus the intercept:
#' ```
#' cuts <- setNames(rep$ordinal_cutpoints, L$levels$ordinal_cutpoints)
#' zeta <- c(0, cuts) - b_intercept      # polr's zeta of a one-trait fit, b_intercept its b_fix
#' se <- summary(sdr, "report")          # rows "ordinal_cutpoints": c1, c2, ... with standard errors
#' ```
#' A categorical trait's coefficients are one per design column and non-reference category
#' (`L$levels$b_fix` names them `"x:category"`; `L$levels$reference` is the reference).
#'
#' @section Site blocks, temporal processes and grouping effects:
#' * `Lambda_B`: loadings, traits x `d_B`. `Sigma_B` = `Lambda_B %*% t(Lambda_B)`: the covariance
#'   over sites of the traits' latent site effects (the scores `z_B` are standard normal), without
#'   the unique part; with `diag_B` the traits' total site covariance is
#'   `rep$Sigma_B + diag(rep$sd_B^2)`.
#' * `sd_B`: standard deviation of the unique site effects `s_B`, per trait (exp(`theta_diag_B`)).
#' * With `X_lv_B`: `alpha_lv_B`, `U_lv_mean_B` (the scores' predicted means, sites x `d_B`),
#'   `U_B_total` (means plus `z_B`, sites x `d_B`; `z_B` is then the deviation) and `B_lv_unit` =
#'   `Lambda_B %*% t(alpha_lv_B)`, the change of each trait's `eta` per unit of each site
#'   predictor (with standard errors in `sdr`).
#' * Random slopes over sites: `Lambda_B_slope` (slope columns x `d_B_slope`), `Sigma_B_slope`
#'   (their covariance), `sd_rr_B_slope`; `sd_B_slope` and `Sigma_B_unique_slope` of the unique
#'   slopes, and `sd_B_slope_total`, the slope columns' total standard deviations.
#' * Site-by-species cells: `Lambda_W`, `Sigma_W`, `sd_W`, as for the sites.
#' * `phi`: the AR(1) coefficient of the site scores from one occasion to the next of a series
#'   (0.999999 tanh(`theta_temporal_phi`)); the scores keep unit variance, so `Sigma_B` is their
#'   covariance at every occasion.
#' * Temporal states: `Lambda_temporal` (loadings of unit-variance latent processes),
#'   `z_temporal_state` (processes x states) and `q_temporal_state` (traits x states), the
#'   processes at the states of `L$temporal_states`; `temporal_sd`, the standard deviation of each
#'   trait's own process; `phi_temporal`, the correlation per whole step (`"ar1"`: a gap of g steps
#'   gives `phi_temporal^g`), and `ou_rate` (`"ou"`: correlation exp(-`ou_rate` x elapsed time)).
#'   Both are reported whatever the structure; read the one of the structure fitted.
#' * `sd_q` and `sd_c2`: standard deviations of the species and second-cluster effects, per trait;
#'   `log_sigma_re_int`: the log standard deviation of each random-intercept term (exp() gives the
#'   standard deviation); `lam_phy`: the variance factor lambda of the effect with covariance
#'   lambda C.
#' * Gaussian cell integration (`integrate_gaussian = TRUE`): `s_B_conditional_mean` (with
#'   standard errors in `sdr`) and `s_B_conditional_variance`; `rep$eta` then includes the
#'   conditional means. Under quadrature (`use_aghq`, [trv_aghq()]) `rep$eta` leaves out the site
#'   factors' term and `aghq_site_logL` holds each site's log-integral.
#'
#' @section Phylogenetic and kernel effects:
#' * `Lambda_phy`, `Sigma_phy` = `Lambda_phy %*% t(Lambda_phy)`: the traits' covariance of the
#'   phylogenetic factors at a species whose entry of C is 1 (a tip of a tree scaled to unit
#'   height), per unit of C. `sd_phy_diag` (with standard errors in `sdr`) and `Sigma_phy_diag`
#'   of the per-trait fields. `rho_structured`: the estimated mixing weight rho (the species
#'   covariance D^1/2 (rho R + (1 - rho) I) D^1/2), reported only when it is estimated.
#' * Phylogenetic slopes: `sigma_slope` (legacy), `sd_b` and `cor_b` (closed form), `sd_b`,
#'   `cor_b_mat` and `Sigma_b_dep` (dependent form: the column covariance), `column_coef_rho`,
#'   `b_phy_aug_physical` (standardized form); latent slopes `Lambda_phy_slope` (traits x `d` x
#'   columns) with `Sigma_phy_slope_intercept` and `Sigma_phy_slope_slope`, the traits'
#'   covariances of the first and second column.
#' * Kernel tiers: `Lambda_kernel` (traits x largest rank x tiers), `Sigma_kernel` (each tier's
#'   trait covariance per unit of its kernel; in the exact pair marginal with the per-trait
#'   variances added) and `sd_kernel_diag` (traits x tiers, 0 for a tier without per-trait effects).
#'
#' @section Spatial fields, the unit-tau scale and marginal standard deviations:
#' A field with precision tau^2 Q, Q = kappa^4 M0 + 2 kappa^2 M1 + M2, is reported through
#' `kappa` and tau (`log_tau_spde`, the log of tau per trait, as estimated). The shared latent
#' fields and the spatial slope fields have tau = 1 (unit tau), and a unique field is a unit-tau
#' field times 1 / tau_t. So `Lambda_spde`, `Sigma_spde_shared` = `Lambda_spde %*%
#' t(Lambda_spde)`, `sd_spde_unique` = 1 / tau, `Psi_spde_unique` = 1 / tau^2, `Sigma_spde` (the
#' shared part plus `diag(Psi_spde_unique)`), `sd_spde_b`, `Sigma_field`, `Lambda_spde_slope`,
#' `Sigma_spde_slope_intercept` and `Sigma_spde_slope_slope` are all relative to a unit-tau
#' field: they are not standard deviations or covariances of the fields' values until multiplied
#' by the unit-tau field's marginal variance (standard deviation). That variance is
#' 1 / (4 pi kappa^2) in the plane and 1 / (4 kappa^3) on a line, away from the mesh boundary,
#' with a range of about sqrt(8) / kappa (sqrt(12) / kappa on a line). So trait t's unique field
#' has the marginal standard deviation 1 / (tau_t sqrt(4 pi) kappa), and, with shared fields,
#' the traits' spatial covariance is `rep$Sigma_spde / (4 * pi * rep$kappa^2)`.
#'
#' Which of these items a fit reports depends on the fields fitted: `kappa` always;
#' `log_tau_spde` with per-trait fields (`unique = TRUE`); `Lambda_spde`, `Sigma_spde_shared` and
#' `Sigma_spde` only with shared fields (`lv_k` > 0); `sd_spde_unique` and `Psi_spde_unique` only
#' with both (`lv_k` > 0 and `unique = TRUE`, when `Sigma_spde` includes them). With per-trait
#' fields alone (`lv_k = 0`, the default of [trv_spde_blocks()]) `rep$Sigma_spde` is NULL: the
#' traits' fields are independent, and their marginal variances (the diagonal of the traits'
#' spatial covariance, whose other entries are 0) are `exp(-2 * rep$log_tau_spde) / (4 * pi *
#' rep$kappa^2)`. On the mesh itself (exact, boundary included), the unit-tau variance at each
#' row is the diagonal of A Q^-1 A':
#' ```
#' d <- L$data
#' Q <- rep$kappa^4 * d$spde_M0 + 2 * rep$kappa^2 * d$spde_M1 + d$spde_M2
#' v <- Matrix::rowSums(d$A_proj * Matrix::t(Matrix::solve(Q, Matrix::t(d$A_proj))))
#' sd_unique <- sqrt(v) * exp(-rep$log_tau_spde[1])       # trait 0's field at each row
#' sd_trait <- sqrt(v * rep$Sigma_spde[1, 1])             # with shared fields
#' ```
#' [trv_spde_blocks()]'s example prints both for a per-trait field.
#' In the spatial mode of the structured correlation (`rho = "spatial"`), `spatial_rho_diagonal`
#' holds that variance at each group's location and `rho_structured` the estimated weight; the
#' mixing keeps the marginal variances. Spatial slopes: `kappa_s` (the same kappa), `sd_spde_b`
#' and `cor_spde_b` (closed form), `cor_spde_field` and `Sigma_field` (dependent form), and with
#' `column_A` the traits' induced correlation `spatial_column_K` and `spatial_column_variance_raw`.
#'
#' @section Other reports:
#' `sigma_eps` (the residual standard deviations of the families above), `observation_nll` (each
#' row's weighted negative log-likelihood, when `L$data$report_obs_nll` is set to 1), the MSPL
#' items of [trv_mspl()] (`joint_nll_unpenalized`, `mspl_logdet_information`, ...; reported under
#' every estimator), the missing-predictor items of [trv_missing_predictor()] (`mi_x_full`, the
#' predictor with its imputed values; `mi_probability`, `mi_state_probability`, ...), and the
#' exact pair marginal's `residual_exact` and `covariance_exact` ([trv_exact_pair()]).
#'
#' @examples
#' # Three traits observed twice at each of 60 sites, with two latent site factors.
#' set.seed(12)
#' n_sites <- 60
#' d <- data.frame(site = rep(seq_len(n_sites) - 1, each = 6),
#'                 trait = rep(c("cover", "count", "present"), 2 * n_sites))
#' z <- matrix(rnorm(2 * n_sites), n_sites)[d$site + 1, ]
#' lambda <- rbind(cover = c(0.8, 0), count = c(0.6, 0.5), present = c(-1, 0.7))
#' eta <- c(cover = 1, count = 0.5, present = 0)[d$trait] + rowSums(lambda[d$trait, ] * z)
#' d$y <- ifelse(d$trait == "cover", rnorm(nrow(d), eta, 0.5),
#'               ifelse(d$trait == "count", rnbinom(nrow(d), size = 3, mu = exp(eta)),
#'                      rbinom(nrow(d), 1, plogis(eta))))
#' fam <- c(cover = "gaussian", count = "nbinom2", present = "binomial")[d$trait]
#' X <- model.matrix(~ 0 + trait, d)
#' L <- trv_lists(d$y, X, trait_id = d$trait, site_id = d$site, family = fam)
#' L <- trv_map_unused(trv_site_blocks(L, d_B = 2))
#' obj <- TMB::MakeADFun(L$data, L$parameters, map = L$map, random = L$random,
#'                       DLL = "Tarvelle", silent = TRUE)
#' fit <- nlminb(obj$par, obj$fn, obj$gr, control = list(iter.max = 1000, eval.max = 2000))
#' sdr <- TMB::sdreport(obj)
#' rep <- obj$report(obj$env$last.par.best)
#'
#' est <- summary(sdr, "fixed")
#' b <- est[rownames(est) == "b_fix", , drop = FALSE]
#' rownames(b) <- L$levels$b_fix
#' b
#' # The loadings and their standard errors, unpacked alike; the traits are in the order of
#' # L$levels$trait (sorted, as character ids are).
#' unpack <- function(theta, n, q) {
#'   M <- matrix(0, n, q)
#'   diag(M) <- theta[seq_len(q)]
#'   M[lower.tri(M)] <- theta[-seq_len(q)]
#'   M
#' }
#' th <- est[rownames(est) == "theta_rr_B", , drop = FALSE]
#' Lambda_B <- unpack(th[, 1], L$data$n_traits, L$data$d_B)    # = rep$Lambda_B
#' Lambda_B_se <- unpack(th[, 2], L$data$n_traits, L$data$d_B)
#' dimnames(Lambda_B) <- dimnames(Lambda_B_se) <- list(L$levels$trait, c("f1", "f2"))
#' Lambda_B
#' Lambda_B_se
#' # The traits' latent correlations, beside the simulated ones (with one factor, d_B = 1, they
#' # would all be +1 or -1: Sigma_B then has rank 1).
#' dimnames(rep$Sigma_B) <- list(L$levels$trait, L$levels$trait)
#' round(cov2cor(rep$Sigma_B), 2)
#' round(cov2cor(tcrossprod(lambda))[L$levels$trait, L$levels$trait], 2)
#' # nbinom2 size of the trait that uses it, and the Gaussian residual sd.
#' rep$phi_nbinom2[L$levels$trait == "count"]
#' rep$sigma_eps
#'
#' # An ordinal trait: its location is the intercept; the cut points c1, c2 (c0 = 0) are named by
#' # the categories they separate, with standard errors.
#' x <- rnorm(200)
#' rating <- cut(1 + x + rlogis(200), c(-Inf, 0, 1, 2.5, Inf), ordered_result = TRUE,
#'               labels = c("poor", "fair", "good", "great"))
#' L <- trv_map_unused(trv_lists(rating, model.matrix(~ x), trait_id = 0, site_id = 0,
#'                               family = "ordinal_logit"))
#' obj <- TMB::MakeADFun(L$data, L$parameters, map = L$map, DLL = "Tarvelle", silent = TRUE)
#' fit <- nlminb(obj$par, obj$fn, obj$gr)
#' cuts <- summary(TMB::sdreport(obj), "report")
#' cuts <- cuts[rownames(cuts) == "ordinal_cutpoints", ]
#' rownames(cuts) <- L$levels$ordinal_cutpoints
#' cuts
#' @name trv_reading_a_fit
#' @aliases reading_a_fit
NULL

# Refusals raised while the template runs unwind the evaluation before R sees them: the messages
# are the same at every stage, R carries on, and no refused evaluation leaves its state behind
# (the memory they held is measured in bench/refusals/).

refusal_depth <- function() .Call("trv_refusal_depth_now", PACKAGE = "Tarvelle")

refusal_lists <- function() {
  set.seed(2)
  site <- rep(0:9, each = 2); trait <- rep(0:1, 10)
  L <- trv_lists(y = rnorm(20), X_fix = outer(trait, 0:1, `==`) * 1, trait_id = trait, site_id = site)
  trv_map_unused(trv_site_blocks(L, d_B = 1))
}
make_obj <- function(L) TMB::MakeADFun(L$data, L$parameters, map = L$map, random = L$random,
                                       DLL = "Tarvelle", silent = TRUE)

test_that("refusals at every stage of an evaluation keep their messages and leave nothing behind", {
  L <- refusal_lists()
  ref <- make_obj(L)
  f0 <- ref$fn(ref$par)
  edit_data <- function(...) { v <- list(...); function(l) { l$data[names(v)] <- v; l } }
  cases <- list(
    list(stage = "data intake (a sparse item)",
         edit = function(l) {
           l$data$A_proj <- Matrix::sparseMatrix(i = 1, j = 1, x = 1, dims = c(2L, 2L), repr = "T")
           l$data$A_proj@i <- 5L
           l
         },
         msg = "Tarvelle_multi: A_proj entry 1 has (i, j) = (5, 0) outside Dim 2 x 2"),
    list(stage = "estimator", edit = edit_data(estimator_id = 7),
         msg = "Tarvelle_multi: estimator_id must be 0 (ML), 1 (MSPL), or 2 (internal penalty-off MSPL)"),
    list(stage = "row ids", edit = edit_data(site_id = c(rep(0:9, each = 2)[-20], 10)),
         msg = "Tarvelle_multi: site_id"),
    list(stage = "residual scale", edit = function(l) { l$parameters$log_sigma_eps <- c(0, 0); l },
         msg = "Tarvelle_multi: log_sigma_eps shape does not match active Gaussian/lognormal families"),
    list(stage = "families", edit = edit_data(family_id_vec = c(rep(0, 19), 30)),
         msg = "Tarvelle_multi: unknown family_id"),
    list(stage = "TMB's own reading of the lists", edit = function(l) { l$data$y <- NULL; l },
         msg = "Error when reading the variable: 'y'"))
  for (cs in cases) {
    # (TMB warns before its own reading error)
    expect_error(suppressWarnings(make_obj(cs$edit(L))), cs$msg, fixed = TRUE, label = cs$stage)
    expect_identical(refusal_depth(), 0L, label = cs$stage)
    # the valid model is untouched, in a fresh object and in the one made before
    expect_identical(make_obj(L)$fn(ref$par), f0, label = cs$stage)
    expect_identical(ref$fn(ref$par), f0, label = cs$stage)
  }
  # refused in a later evaluation of the double template (data edited under an object)
  obj <- make_obj(L)
  rep0 <- obj$report()
  obj$env$data$estimator_id <- 7
  expect_error(obj$report(), "Tarvelle_multi: estimator_id must be 0 (ML)", fixed = TRUE)
  expect_identical(refusal_depth(), 0L)
  obj$env$data$estimator_id <- 0
  expect_identical(obj$report(), rep0)
  # a refusal after an R error of TMB's own inside the template is raised as before
  expect_error(suppressWarnings(make_obj(cases[[6]]$edit(L))), "Error when reading the variable")
  expect_error(make_obj(cases[[4]]$edit(L)), cases[[4]]$msg, fixed = TRUE)
  expect_identical(refusal_depth(), 0L)
})

# Refused switches: on/off switches whose other values no block defines. Kept elsewhere: any
# non-zero use_aghq, temporal_iid_total, use_spde, spde_lv_unique, has_mi and mi_family, the exact
# pair's mode and route switches ("not 1"), the skip marks and the temporal codes.
refused_switches <- c(
  "use_rr_B", "use_temporal_B", "use_temporal", "use_lv_B", "use_diag_B", "use_rr_W", "use_diag_W",
  "use_rr_B_slope", "use_diag_B_slope", "use_propto", "use_diag_species", "use_diag_cluster2",
  "use_equalto", "use_spatial_column_slope", "use_spde_slope", "use_spde_dep_slope",
  "use_spde_latent_slope", "report_obs_nll", "use_phylo_rr", "structured_rho_sparse",
  "structured_rho_spatial", "structured_rho_estimated", "exact_has_known_V", "use_phylo_diag",
  "use_phylo_slope", "use_phylo_slope_correlated", "use_phylo_column_slope",
  "use_column_coef_estimated_rho", "use_phylo_dep_slope", "use_phylo_latent_slope", "use_re_int",
  "has_mi_group", "has_mi_phylo")

refusal_of <- function(L) tryCatch({ make_obj(L); NA_character_ }, error = function(e) conditionMessage(e))

test_that("switches outside 0 and 1 are refused by name where no block gives the value a meaning", {
  L <- refusal_lists()
  cases <- c(lapply(refused_switches, function(s) list(s, 2)),
             lapply(c("use_temporal_B", "use_re_int", "report_obs_nll"), function(s) list(s, -1)))
  for (cs in cases) {
    l <- L
    l$data[[cs[[1]]]] <- cs[[2]]
    expect_identical(refusal_of(l), sprintf("Tarvelle_multi: %s must be 0 or 1", cs[[1]]),
                     label = paste(cs[[1]], cs[[2]]))
  }
  l <- L
  l$data$kernel_has_diag <- c(1, 2)
  expect_identical(refusal_of(l), "Tarvelle_multi: kernel_has_diag entry 2 is 2; it must be 0 or 1")
  expect_identical(refusal_depth(), 0L)
  # The models where the switch is on: occasion AR(1) scores read as iid at 2, random intercepts
  # without prior or term at 2 (the objective was NaN).
  tmp <- trv_temporal(L, series = rep(0:1, each = 5), occasion = rep(0:4, 2))
  ri <- trv_grouping_effects(L, re_int = list(plot = rep(0:3, 5)))
  for (cs in list(list(tmp, "use_temporal_B"), list(ri, "use_re_int"))) {
    expect_true(is.finite(make_obj(cs[[1]])$fn()), label = cs[[2]])
    cs[[1]]$data[[cs[[2]]]] <- 2
    expect_identical(refusal_of(cs[[1]]), sprintf("Tarvelle_multi: %s must be 0 or 1", cs[[2]]))
  }
})

test_that("switch values that a block defines keep their model", {
  # each pair: a list with the value and the model it stands for
  L <- refusal_lists()
  set <- function(l, ...) { l$data[names(list(...))] <- list(...); l }
  tmp <- trv_temporal(L, series = rep(0:1, each = 5), occasion = rep(0:4, 2))
  set.seed(2)
  site <- rep(0:9, each = 2); trait <- rep(0:1, 10)
  diag <- trv_lists(y = rnorm(20), X_fix = outer(trait, 0:1, `==`) * 1, trait_id = trait, site_id = site)
  diag <- trv_map_unused(trv_site_blocks(diag, diag_B = TRUE))
  diag$parameters$theta_diag_B <- c(-0.3, 0.2)
  diag$parameters$s_B[] <- seq(-1, 1, length.out = 20)
  kern <- kernel_rows(2, 4)
  kern <- trv_kernel_tiers(kern, list(exp_kernel(4), base::diag(4)), level = kern$data$site_id, rank = c(1, 1),
                           diag = c(TRUE, TRUE))
  exact <- trv_exact_pair(kernel_jitter(kern, c("b_fix", "theta_rr_kernel"), seed = 5), "dense")
  exact$parameters$psi_kernel_variance <- c(0.5, 0.8, 0.4, 0.6)
  pairs <- list(
    list("use_spde 2: the fields left out", set(L, use_spde = 2), L),
    list("spde_lv_unique 2: as 0", set(L, spde_lv_unique = 2), L),
    list("temporal_iid_total 2: the rows keep their own likelihood", set(tmp, temporal_iid_total = 2), tmp),
    list("diag_B_skip 2: the prior kept", set(diag, diag_B_skip = c(2, 2)), diag),
    list("use_exact_pair_marginal 2: the ordinary mode", set(kern, use_exact_pair_marginal = 2), kern),
    list("exact_use_eigenmodes and exact_use_woodbury 2: the dense route",
         set(exact, exact_use_eigenmodes = 2, exact_use_woodbury = 2), exact))
  for (p in pairs) {
    a <- make_obj(p[[2]]); b <- make_obj(p[[3]])
    expect_identical(a$fn(a$par), b$fn(b$par), label = p[[1]])
    expect_identical(a$gr(a$par), b$gr(b$par), label = p[[1]])
  }
})

test_that("row values that no model can use are refused with the row, as the builders refuse them", {
  L <- refusal_lists()
  at <- function(item, i, v) function(l) { l$data[[item]][i] <- v; l }
  m <- function(x) paste0("Tarvelle_multi: ", x)
  w <- function(i, v) m(sprintf("weights_i row %d is %s; weights must be finite and >= 0 (0 leaves a row out)", i, v))
  cases <- list(
    list(at("weights_i", 3, -1), w(3, "-1")),
    list(at("weights_i", 4, NaN), w(4, "NaN")),
    list(at("weights_i", 5, Inf), w(5, "Inf")),
    list(at("weights_i", 6, NA), w(6, "NA")),
    list(at("weights_i", 7, -1e-300), w(7, "-1e-300")),
    list(at("y", 2, NaN), m("y row 2 is NaN on an observed row; y must be finite where is_y_observed is 1")),
    list(at("y", 6, -Inf), m("y row 6 is -Inf on an observed row; y must be finite where is_y_observed is 1")),
    list(function(l) { l$data$X_fix[7, 2] <- Inf; l }, m("X_fix row 7, column 2 is Inf; the design must be finite")),
    list(function(l) { l$data$X_fix[1, 1] <- NA; l }, m("X_fix row 1, column 1 is NA; the design must be finite")),
    list(at("offset_vec", 8, NA), m("offset_vec row 8 is NA; offsets must be finite")),
    list(at("offset_vec", 9, -Inf), m("offset_vec row 9 is -Inf; offsets must be finite")),
    list(at("is_y_observed", 9, 2), m("is_y_observed row 9 is 2; it must be 0 or 1 (1: the row is observed)")),
    list(at("is_y_observed", 10, -1), m("is_y_observed row 10 is -1; it must be 0 or 1 (1: the row is observed)")))
  for (cs in cases) {
    expect_identical(refusal_of(cs[[1]](L)), cs[[2]])
    expect_identical(refusal_depth(), 0L)
  }
  # the builders refuse the same values
  expect_error(trv_lists(y = rnorm(4), X_fix = matrix(1, 4, 1), trait_id = 0, site_id = 0:3,
                         weights = c(1, -1, 1, 1)), "weights: row 2 is -1; weights must be finite and >= 0")
  # y is not read on an unobserved row, and a weight of 0 leaves a row out
  un <- at("is_y_observed", 2, 0)(L)
  nan <- at("y", 2, NaN)(un)
  zero <- at("y", 2, 0)(un)
  expect_identical(make_obj(nan)$fn(), make_obj(zero)$fn())
  expect_equal(make_obj(at("weights_i", 2, 0)(L))$fn(), make_obj(zero)$fn(), tolerance = 1e-12)
})

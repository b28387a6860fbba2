# The intake, the checks of its sparse items, the row checks, and the list builder,
# all through TMB's entry points of the installed package.

# Read order of the data items (the two optional switches at their places) and of the parameter
# items; the parameter order is also the layout of TMB's parameter vector.
data_read_order <- c(
  "y", "is_y_observed", "n_trials", "cens_limit", "X_fix", "trait_id", "site_id",
  "site_species_id", "n_traits", "n_sites", "n_site_species", "d_B", "d_W", "use_rr_B",
  "use_temporal_B", "temporal_iid_total", "temporal_series_id", "temporal_time_index",
  "n_temporal_series", "use_temporal", "temporal_state_id", "temporal_predecessor",
  "temporal_gap", "temporal_elapsed", "n_temporal_states", "temporal_mode", "temporal_structure",
  "temporal_rank", "temporal_unique", "use_lv_B", "n_lv_B", "X_lv_B", "use_diag_B",
  "integrate_gaussian_diag_B", "diag_B_skip", "use_rr_W", "use_diag_W", "diag_W_skip",
  "use_rr_B_slope", "use_diag_B_slope", "d_B_slope", "n_lhs_cols_B_lat", "Z_B_lat",
  "n_lhs_cols_B_diag", "Z_B_diag", "use_propto", "species_id", "n_species", "Cphy_inv",
  "log_det_Cphy", "use_diag_species", "cluster2_id", "n_cluster2", "use_diag_cluster2",
  "use_equalto", "V_inv", "log_det_V", "use_spde", "spde_lv_k", "spde_lv_unique", "n_mesh",
  "A_proj", "use_spatial_column_slope", "A_column", "spde_M0", "spde_M1", "spde_M2",
  "use_spde_slope", "n_lhs_cols_spde", "Z_spde_aug", "use_spde_dep_slope",
  "use_spde_latent_slope", "d_spde_slope", "n_lhs_cols_spde_lat", "Z_spde_lat", "family_id_vec",
  "link_id_vec", "offset_vec", "report_obs_nll", "estimator_id", "X_mspl", "N_eff", "p_free",
  "spde_r0", "mspl_tau_representative", "mspl_S_diag", "mspl_N_units",
  "n_ordinal_cuts_per_trait", "ordinal_offset_per_trait", "multinom_group_id",
  "multinom_K_per_trait", "use_phylo_rr", "d_phy", "n_aug_phy", "Ainv_phy_rr",
  "log_det_A_phy_rr", "species_aug_id", "structured_rho_sparse", "structured_rho_spatial",
  "spatial_rho_group_id", "spatial_rho_A", "structured_rho_value", "structured_rho_diagonal",
  "structured_rho_estimated", "structured_rho_eigenvectors", "structured_rho_eigenvalues",
  "n_kernel_tiers", "n_kernel_levels", "max_kernel_rank", "kernel_group_id", "kernel_rank",
  "kernel_has_latent", "kernel_has_diag", "kernel_g_offset", "kernel_logsd_offset",
  "kernel_diag_offset", "Ainv_kernel", "log_det_A_kernel", "K_kernel_raw",
  "use_exact_pair_marginal", "exact_use_woodbury", "exact_use_eigenmodes",
  "exact_woodbury_rotated_factor", "exact_woodbury_trait_count", "exact_woodbury_trait_rows",
  "exact_woodbury_eigenvalues", "exact_woodbury_eigenvectors", "exact_woodbury_base_tier",
  "exact_woodbury_identity_tier", "exact_unit_id", "exact_trait_id", "exact_y",
  "exact_eta_index", "exact_sigma_eps", "V_known_marginal", "exact_has_known_V",
  "use_phylo_diag", "use_phylo_slope", "x_phy_slope", "n_aug_phy_slope", "Ainv_phy_slope",
  "log_det_A_phy_slope", "phylo_slope_aug_id", "use_phylo_slope_correlated",
  "use_phylo_column_slope", "use_column_coef_estimated_rho", "standardize_column_coef",
  "column_coef_source_U", "column_coef_source_lambda", "column_coef_source_inv_d",
  "column_coef_source_logdet_D2", "n_lhs_cols", "Z_phy_aug", "use_phylo_dep_slope",
  "use_phylo_latent_slope", "d_phy_slope", "n_lhs_cols_lat", "Z_phy_lat", "use_re_int",
  "n_re_int_terms", "re_int_offsets", "re_int_n_groups", "re_int_group_id", "weights_i",
  "has_mi", "mi_family", "mi_col", "mi_x_unit", "mi_observed_unit", "mi_missing_index",
  "mi_unit_id", "X_mi", "has_mi_group", "mi_group_index", "has_mi_phylo", "mi_species_node_id",
  "mi_n_state", "X_fix_state", "mi_state_row", "use_aghq", "aghq_d", "aghq_nodes", "aghq_logw",
  "aghq_mode", "aghq_Lt", "aghq_logdet")

parameter_read_order <- c(
  "b_fix", "log_sigma_eps", "beta_mi", "log_sigma_mi", "x_mis", "u_mi_group", "log_sd_mi_group",
  "g_x", "log_sd_x", "theta_ord", "theta_rr_B", "theta_temporal_phi", "z_B",
  "theta_temporal_time", "theta_temporal_rr", "theta_temporal_diag", "z_temporal", "q_temporal",
  "alpha_lv_B", "theta_rr_B_slope", "z_B_slope", "theta_diag_B", "s_B", "theta_diag_B_slope",
  "s_B_slope", "theta_rr_W", "z_W", "theta_diag_W", "s_W", "loglambda_phy", "p_phy",
  "theta_diag_species", "q_sp", "theta_diag_cluster2", "r_c2", "e_eq", "log_tau_spde",
  "log_kappa_spde", "omega_spde", "omega_spde_iid", "omega_spde_lv_iid", "theta_rr_spde_lv",
  "omega_spde_lv", "omega_spde_aug", "log_sd_spde_b", "atanh_cor_spde_b", "theta_spde_dep_chol",
  "theta_rr_spde_slope", "g_spde_slope", "theta_rr_phy", "g_phy", "g_phy_iid", "g_phy_diag_iid",
  "eta_structured_rho", "log_sd_phy_diag", "g_phy_diag", "theta_rr_kernel", "g_kernel",
  "log_sd_kernel_diag", "g_kernel_diag", "psi_kernel_variance", "b_phy_slope", "log_sigma_slope",
  "b_phy_aug", "log_sd_b", "atanh_cor_b", "theta_rr_phy_slope", "g_phy_slope", "theta_dep_chol",
  "eta_column_coef_rho", "u_re_int", "log_sigma_re_int", "log_phi_nbinom2", "log_phi_nbinom1",
  "log_phi_gamma", "log_phi_tweedie", "logit_p_tweedie", "log_phi_beta", "log_phi_betabinom",
  "log_sigma_student", "log_df_student", "log_phi_truncnb2", "logit_zi",
  "log_sigma_lognormal_delta", "log_phi_gamma_delta", "ordinal_log_increments")

optional_switches <- c("integrate_gaussian_diag_B", "standardize_column_coef")

# Five rows, three traits, two sites, mixed families.
fixture <- function() {
  trv_lists(y = c(1.5, 2, 0, 1, 4), X_fix = cbind(1, c(0.1, -0.3, 0.2, 0.5, -1)),
            trait_id = c(0, 1, 2, 0, 1), site_id = c(0, 0, 1, 1, 1),
            family = c("gaussian", "poisson", "binomial", "gaussian", "nbinom2"))
}

# The template's parameter names in read order; stops with the template's message.
param_order <- function(l) {
  .Call("getParameterOrder", l$data, l$parameters, new.env(), NULL, PACKAGE = "Tarvelle")
}

# The exact message of the error that refuses `l` (NA when it is accepted).
refusal <- function(l) {
  tryCatch({ suppressWarnings(param_order(l)); NA_character_ },
           error = function(e) conditionMessage(e))
}

# `edit` is a function of the lists returning the changed lists.
with_edit <- function(edit) edit(fixture())
set_data <- function(...) {
  v <- list(...)
  function(l) { l$data[names(v)] <- v; l }
}

read_error <- function(name) {
  sprintf("Error when reading the variable: '%s'. Please check data and parameters.", name)
}

test_that("the builder's lists are accepted and the parameter vector has the read order", {
  l <- fixture()
  expect_identical(param_order(l), parameter_read_order)
  # MakeADFun reorders the parameter list by the template's order, so a shuffled list still
  # gives TMB's vector in read order.
  l$parameters <- rev(l$parameters)
  obj <- TMB::MakeADFun(l$data, l$parameters, map = l$map, DLL = "Tarvelle", silent = TRUE)
  present <- unique(names(obj$env$last.par))
  expect_identical(present, intersect(parameter_read_order, present))
  expect_true(is.finite(obj$fn(obj$par)))
  expect_length(obj$gr(obj$par), length(obj$par))
})

test_that("every parameter item fills TMB's vector at its read position", {
  # One entry per item, holding its read position: the vector must count 1..86.
  l <- fixture()
  p <- lapply(seq_along(parameter_read_order), function(k) {
    old <- l$parameters[[parameter_read_order[k]]]
    if (is.array(old)) array(k, rep(1, length(dim(old)))) else k
  })
  names(p) <- parameter_read_order
  l$data$X_fix <- l$data$X_fix[, 1, drop = FALSE]
  # Gaussian rows only, so that one entry per family parameter serves every row.
  l$data$family_id_vec[] <- 0
  obj <- TMB::MakeADFun(l$data, p, DLL = "Tarvelle", silent = TRUE)
  expect_identical(names(obj$par), parameter_read_order)
  expect_equal(unname(obj$par), seq_along(parameter_read_order))
})

test_that("the builder covers rows without data and both residual scales", {
  empty <- trv_lists(numeric(0), matrix(0, 0, 1), numeric(0), numeric(0))
  expect_true(is.na(refusal(empty)))
  both <- trv_lists(c(1, 2), matrix(1, 2, 1), c(0, 1), c(0, 0), family = c(0, 3))
  expect_length(both$parameters$log_sigma_eps, 2)
  expect_true(is.na(refusal(both)))
  unobserved <- trv_lists(c(1, NA), matrix(1, 2, 1), c(0, 0), c(0, 0), family = "poisson")
  expect_identical(unobserved$data$is_y_observed, c(1, 0))
  expect_error(trv_lists(1, matrix(1, 1, 1), 0, 0, family = "gausian"), "unknown family")
})

test_that("data items are read in order, each refused by name when it fails its kind", {
  # Every item starts with a value that fails every kind's test (optional switches too); fixing
  # them one at a time must make the template report the next item in read order.
  l <- fixture()
  good <- l$data
  l$data[] <- list("bad")
  l$data[optional_switches] <- list("bad")
  for (name in data_read_order) {
    expected <- if (name %in% optional_switches) {
      sprintf("Tarvelle_multi: %s must be scalar 0 or 1", name)
    } else read_error(name)
    expect_identical(refusal(l), expected, label = name)
    l$data[[name]] <- good[[name]]
  }
  expect_true(is.na(refusal(l)))
})

test_that("a missing required item is refused by name", {
  for (name in c("y", "n_mesh", "aghq_logdet")) {
    l <- fixture()
    l$data[[name]] <- NULL
    expect_identical(refusal(l), read_error(name), label = name)
  }
})

test_that("switches of built blocks meet their own checks, and every use_aghq has a meaning", {
  # Any non-zero use_aghq only drops the site factors (none here); the quadrature runs only for 1.
  for (v in c(2, -1, 7)) expect_true(is.na(refusal(with_edit(set_data(use_aghq = v)))), label = v)
  # Built blocks switched on with the builder's empty items meet their own checks.
  expect_identical(refusal(with_edit(set_data(n_kernel_tiers = 1))),
                   "Tarvelle_multi: kernel_group_id must have length n_obs")
  expect_identical(refusal(with_edit(set_data(use_exact_pair_marginal = 1))),
                   "Tarvelle_multi: malformed exact paired-kernel marginal inputs")
})

test_that("the temporal checks run inside the data intake, before later items are read", {
  l <- with_edit(set_data(use_temporal_B = 1))
  l$data$n_mesh <- NULL
  expect_identical(refusal(l), "Tarvelle_multi: malformed temporal score index")
  l <- with_edit(set_data(use_temporal = 1))
  l$data$use_lv_B <- NULL
  expect_identical(refusal(l), "Tarvelle_multi: malformed dedicated temporal state payload")
  l <- with_edit(set_data(use_temporal = 1))
  l$data$temporal_unique <- NULL
  expect_identical(refusal(l), read_error("temporal_unique"))
})

test_that("switches that only report or only refine an unbuilt block are accepted", {
  for (edit in list(set_data(report_obs_nll = 1), set_data(exact_use_woodbury = 1),
                    set_data(structured_rho_sparse = 1), set_data(temporal_unique = 1))) {
    expect_true(is.na(refusal(with_edit(edit))))
  }
})

test_that("optional switches follow their rule, each with its own messages", {
  not_01 <- list(0.5, 2, -1, NA_integer_, NA_real_)
  not_scalar <- list(TRUE, c(0, 0), "0", numeric(0), list(0))
  for (name in optional_switches) {
    for (v in list(0, 0L)) {
      l <- fixture()
      l$data[[name]] <- v
      expect_true(is.na(refusal(l)), label = paste(name, deparse(v)))
    }
    # Present as NULL counts as absent.
    l <- fixture()
    l$data[name] <- list(NULL)
    expect_true(is.na(refusal(l)), label = paste(name, "NULL"))
    expect_no_warning(param_order(l))
    # Accepted as 1: the fixture has no unique site effects to integrate, and no dependent column
    # slope to standardize.
    on_message <- c(integrate_gaussian_diag_B = "unsupported Gaussian cell-integration composition",
                    standardize_column_coef = "unsupported standardized Gaussian coefficient composition")
    for (v in list(1, 1L)) {
      l$data[[name]] <- v
      expect_identical(refusal(l), paste0("Tarvelle_multi: ", on_message[[name]]))
    }
    for (v in not_01) {
      l$data[[name]] <- v
      expect_identical(refusal(l), sprintf("Tarvelle_multi: %s must be 0 or 1", name),
                       label = paste(name, deparse(v)))
    }
    for (v in not_scalar) {
      l$data[[name]] <- v
      expect_identical(refusal(l), sprintf("Tarvelle_multi: %s must be scalar 0 or 1", name),
                       label = paste(name, deparse(v)))
    }
  }
})

test_that("REML is not read while both optional switches are off", {
  for (v in list(TRUE, NA, "anything", c(1, 2))) {
    expect_true(is.na(refusal(with_edit(set_data(REML = v)))))
  }
})

test_that("bad rows, shapes, counts and ids are refused by name and R survives", {
  short <- function(name) function(l) { l$data[[name]] <- l$data[[name]][-1]; l }
  per_row <- c("is_y_observed", "n_trials", "cens_limit", "trait_id", "site_id",
               "site_species_id", "family_id_vec", "link_id_vec", "offset_vec",
               "multinom_group_id", "weights_i")
  cases <- c(
    lapply(per_row, function(n) list(short(n), sprintf("%s must have n_obs entries", n))),
    list(
      list(function(l) { l$data$X_fix <- l$data$X_fix[-1, ]; l }, "X_fix must have n_obs rows"),
      list(function(l) { l$parameters$b_fix <- numeric(3); l },
           "X_fix must have one column per entry of b_fix"),
      list(set_data(n_traits = -1), "n_traits must be non-negative"),
      list(set_data(n_sites = -1), "n_sites must be non-negative"),
      list(set_data(n_site_species = -1), "n_site_species must be non-negative"),
      list(set_data(n_traits = 2), "trait_id out of range"),
      list(set_data(trait_id = c(0, 1, 2, -1, 1)), "trait_id out of range"),
      list(set_data(site_id = c(0, 0, 2, 1, 1)), "site_id out of range"),
      list(set_data(n_site_species = 2, site_species_id = c(0, 1, 2, 0, 0)),
           "site_species_id out of range"),
      list(set_data(n_site_species = 2, site_species_id = c(0, 1, -1, 0, 0)),
           "site_species_id out of range")
    ))
  for (case in cases) {
    expect_identical(refusal(with_edit(case[[1]])), paste0("Tarvelle_multi: ", case[[2]]),
                     label = case[[2]])
  }
  l <- fixture()
  obj <- TMB::MakeADFun(l$data, l$parameters, map = l$map, DLL = "Tarvelle", silent = TRUE)
  expect_true(is.finite(obj$fn(obj$par)))
})

test_that("ids are truncated toward zero, and site-by-species ids are free without cells", {
  accepted <- list(
    set_data(trait_id = c(0, 1, 2.9, -0.5, 1)),
    set_data(site_species_id = c(7, -3, 0, 0, 1))  # no cells declared, no block reads them
  )
  for (edit in accepted) expect_true(is.na(refusal(with_edit(edit))))
})

test_that("every sparse item is checked before TMB converts it, and R survives each refusal", {
  # TMB's conversion reads the triplet slots without a test and Eigen aborts R on an index outside
  # Dim, so each of these must stop with an R error naming the item. Each case runs MakeADFun in
  # this process: an abort would end the suite here.
  sparse_items <- c("A_proj", "spde_M0", "spde_M1", "spde_M2", "Ainv_phy_rr", "spatial_rho_A",
                    "Ainv_phy_slope")
  good <- Matrix::sparseMatrix(i = c(1, 3, 2), j = c(1, 1, 2), x = c(0.5, -1, 2), dims = c(3, 2), repr = "T")
  slot <- function(name, value) function(M) { attr(M, name) <- value; M }  # no slot-class test
  entry <- function(name, k, value) function(M) { attr(M, name)[k] <- value; M }
  cases <- list(
    # MakeADFun's own conversion already stops at these two; an edit of obj$env$data reaches the
    # template as it is.
    list(slot("Dim", NULL), "must be a dgTMatrix with slots i, j, x and Dim", 'no slot of name "Dim"'),
    list(function(M) structure(list(), class = "dgTMatrix"), "must be a dgTMatrix with slots i, j, x and Dim",
         "Error when reading the variable"),
    list(slot("Dim", 3L), "Dim must be two integers"),
    list(slot("Dim", c(3, 2)), "Dim must be two integers"),
    list(slot("Dim", c(3L, 2L, 1L)), "Dim must be two integers"),
    list(slot("Dim", c(-1L, 2L)), "Dim must be non-negative, got -1 x 2"),
    list(slot("Dim", c(3L, NA)), "Dim must be non-negative, got 3 x -2147483648"),
    list(slot("x", 1:3), "slots i and j must be integer and x double"),
    list(slot("i", c(0, 2, 1)), "slots i and j must be integer and x double"),
    list(slot("j", c("0", "0", "1")), "slots i and j must be integer and x double"),
    list(slot("x", c(0.5, -1)), "slots i, j and x must have the same length"),
    list(slot("i", 0:1), "slots i, j and x must have the same length"),
    list(slot("j", c(0L, 0L, 1L, 1L)), "slots i, j and x must have the same length"),
    list(entry("i", 2, 3L), "entry 2 has (i, j) = (3, 0) outside Dim 3 x 2"),
    list(entry("j", 3, 999L), "entry 3 has (i, j) = (1, 999) outside Dim 3 x 2"),
    list(slot("Dim", c(2L, 2L)), "entry 2 has (i, j) = (2, 0) outside Dim 2 x 2"),
    list(slot("Dim", c(0L, 0L)), "entry 1 has (i, j) = (0, 0) outside Dim 0 x 0"),
    list(entry("i", 1, -1L), "entry 1 has (i, j) = (-1, 0) outside Dim 3 x 2"),
    list(entry("j", 2, -5L), "entry 2 has (i, j) = (2, -5) outside Dim 3 x 2"),
    list(entry("i", 3, NA_integer_), "entry 3 has (i, j) = (-2147483648, 1) outside Dim 3 x 2"),
    list(entry("x", 2, NaN), "entry 2 is not finite"),
    list(entry("x", 3, Inf), "entry 3 is not finite"),
    list(entry("x", 1, NA_real_), "entry 1 is not finite"))
  make <- function(l) TMB::MakeADFun(l$data, l$parameters, map = l$map, DLL = "Tarvelle", silent = TRUE)
  for (item in sparse_items) {
    l <- fixture()
    l$data[[item]] <- good  # a well-formed matrix of any size passes while its block is off
    expect_true(is.finite(make(l)$fn()), label = item)
    for (cs in cases) {
      l$data[[item]] <- cs[[1]](good)
      msg <- paste("Tarvelle_multi:", item, cs[[2]])
      expect_identical(refusal(l), msg, label = paste(item, cs[[2]]))
      expect_error(suppressWarnings(make(l)), if (length(cs) > 2) cs[[3]] else msg, fixed = TRUE)
    }
    # Not a triplet matrix at all: TMB's own class test refuses it by name, as for every item kind.
    l$data[[item]] <- matrix(0, 3, 2)
    expect_identical(suppressWarnings(refusal(l)), read_error(item), label = item)
  }

  # What a user does: edit a built projection by hand, before MakeADFun or on the object and retape.
  m <- trv_mesh_rect(0:2, 0:1)
  l <- trv_lists(y = c(0.3, -1, 2, 0.1), X_fix = matrix(1, 4, 1), trait_id = c(0, 0, 0, 0),
                 site_id = 0:3)
  l <- trv_spde_blocks(l, m, loc = cbind(c(0.5, 1.2, 1.9, 0.1), c(0.5, 0.2, 0.9, 0.6)))
  obj <- make(l)
  f0 <- obj$fn()
  bad <- l
  bad$data$A_proj@j[3] <- 999L
  expect_error(make(bad), "Tarvelle_multi: A_proj entry 3 has (i, j) = (0, 999) outside Dim 4 x 6", fixed = TRUE)
  # MakeADFun turns a column-compressed matrix into triplets; a bad row index survives the turn.
  bad <- l
  bad$data$spde_M1 <- methods::as(l$data$spde_M1, "CsparseMatrix")
  bad$data$spde_M1@i[1] <- 6L
  expect_error(make(bad), "Tarvelle_multi: spde_M1 entry 1 has (i, j) = (6, 0) outside Dim 6 x 6", fixed = TRUE)
  obj$env$data$spde_M2@x[2] <- Inf
  expect_error(obj$retape(), "Tarvelle_multi: spde_M2 entry 2 is not finite", fixed = TRUE)
  obj$env$data$spde_M2 <- l$data$spde_M2
  obj$retape()
  expect_identical(obj$fn(), f0)
})

test_that("a data item in the parameter list is refused by name where it is read, but the tape's own", {
  tape_items <- c("y", "exact_y", "mspl_S_diag", "offset_vec", "weights_i", "aghq_mode", "aghq_Lt",
                  "aghq_logdet")
  prefix <- function(name) sprintf("Tarvelle_multi: %s cannot be read from the parameter list: ", name)
  # Every other item of the data list (and REML), first or last in the parameter list (TMB's order
  # run fills each item with another's values when the list is out of the template's order).
  for (name in c(setdiff(data_read_order, tape_items), "REML")) {
    for (first in c(TRUE, FALSE)) {
      l <- fixture()
      extra <- stats::setNames(list(0), name)
      l$parameters <- if (first) c(extra, l$parameters) else c(l$parameters, extra)
      msg <- refusal(l)
      expect_true(startsWith(msg, prefix(name)), label = paste(name, msg))
    }
  }
  # The reasons, one item of each kind.
  why <- list(
    n_trials = "a number of trials is a whole number", cens_limit = "a censoring limit is a whole number",
    temporal_elapsed = "the model reads it as fixed data", K_kernel_raw = "the model reads it as fixed data",
    X_fix = "TMB reads a data matrix from the data list only",
    exact_woodbury_trait_rows = "TMB reads an integer data matrix from the data list only",
    is_y_observed = "TMB reads an integer data vector from the data list only",
    use_re_int = "TMB reads a data integer from the data list only",
    log_det_V = "TMB reads a data scalar from the data list only",
    A_proj = "TMB reads a sparse data matrix from the data list only",
    integrate_gaussian_diag_B = "it is read from the data list only", REML = "it is read from the data list only")
  for (name in names(why)) {
    l <- fixture()
    l$parameters[[name]] <- 0
    expect_true(startsWith(refusal(l), paste0(prefix(name), why[[name]])), label = name)
  }
  # The tape's own items are read there.
  for (name in tape_items) {
    l <- fixture()
    l$parameters <- c(stats::setNames(list(l$data[[name]]), name), l$parameters)
    expect_true(is.na(refusal(l)), label = name)
  }
  # TMB's epsilon term after the parameters (bias correction) is not a data item.
  l <- trv_map_unused(trv_site_blocks(fixture(), d_B = 1))
  obj <- TMB::MakeADFun(l$data, l$parameters, map = l$map, random = l$random, DLL = "Tarvelle", silent = TRUE)
  obj$fn(obj$par)
  sd <- suppressWarnings(TMB::sdreport(obj, bias.correct = TRUE))  # (no optimum: NaN standard errors)
  expect_true(all(is.finite(sd$unbiased$value)))
})

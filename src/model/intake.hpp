// The intake: every data and parameter item of one evaluation, read once, in the one order that
// fixes both which bad data item is reported first and the layout of TMB's parameter vector
// (TMB hands out parameter-vector entries in the order the PARAMETER_* macros run, and
// getParameterOrder reports that order). Every later section reads the items from here and never
// calls a DATA_* or PARAMETER_* macro itself, so no item can be read twice or out of order.
//
// Members are declared in read order; the number after each member is its read position.
// Requires TMB_OBJECTIVE_PTR to be defined as `obj` (Tarvelle.cpp does so after TMB.hpp).
#ifndef TARVELLE_MODEL_INTAKE_HPP
#define TARVELLE_MODEL_INTAKE_HPP

#include <cstring>
#include <string>

template <class Type>
struct trv_intake {

  // Rows, sizes and site-level latent factors
  vector<Type>              y;  // 1
  vector<int>               is_y_observed;  // 2
  vector<Type>              n_trials;  // 3
  vector<Type>              cens_limit;  // 4
  matrix<Type>              X_fix;  // 5
  vector<int>               trait_id;  // 6
  vector<int>               site_id;  // 7
  vector<int>               site_species_id;  // 8
  int                       n_traits;  // 9
  int                       n_sites;  // 10
  int                       n_site_species;  // 11
  int                       d_B;  // 12
  int                       d_W;  // 13
  int                       use_rr_B;  // 14

  // Temporal processes
  int                       use_temporal_B;  // 15
  int                       temporal_iid_total;  // 16
  vector<int>               temporal_series_id;  // 17
  vector<int>               temporal_time_index;  // 18
  int                       n_temporal_series;  // 19
  int                       use_temporal;  // 20
  vector<int>               temporal_state_id;  // 21
  vector<int>               temporal_predecessor;  // 22
  vector<int>               temporal_gap;  // 23
  vector<Type>              temporal_elapsed;  // 24
  int                       n_temporal_states;  // 25
  int                       temporal_mode;  // 26
  int                       temporal_structure;  // 27
  int                       temporal_rank;  // 28
  int                       temporal_unique;  // 29

  // Latent and unique effects at site and site-by-species level, random slopes
  int                       use_lv_B;  // 30
  int                       n_lv_B;  // 31
  matrix<Type>              X_lv_B;  // 32
  int                       use_diag_B;  // 33
  int                       integrate_gaussian_diag_B;  // 34, optional, 0 when absent
  vector<int>               diag_B_skip;  // 35
  int                       use_rr_W;  // 36
  int                       use_diag_W;  // 37
  vector<int>               diag_W_skip;  // 38
  int                       use_rr_B_slope;  // 39
  int                       use_diag_B_slope;  // 40
  int                       d_B_slope;  // 41
  int                       n_lhs_cols_B_lat;  // 42
  matrix<Type>              Z_B_lat;  // 43
  int                       n_lhs_cols_B_diag;  // 44
  matrix<Type>              Z_B_diag;  // 45

  // Grouping and known-covariance effects
  int                       use_propto;  // 46
  vector<int>               species_id;  // 47
  int                       n_species;  // 48
  matrix<Type>              Cphy_inv;  // 49
  Type                      log_det_Cphy;  // 50
  int                       use_diag_species;  // 51
  vector<int>               cluster2_id;  // 52
  int                       n_cluster2;  // 53
  int                       use_diag_cluster2;  // 54
  int                       use_equalto;  // 55
  matrix<Type>              V_inv;  // 56
  Type                      log_det_V;  // 57

  // Spatial fields and spatial slopes
  int                       use_spde;  // 58
  int                       spde_lv_k;  // 59
  int                       spde_lv_unique;  // 60
  Type                      n_mesh;  // 61, read as a scalar; its value is never used
  Eigen::SparseMatrix<Type> A_proj;  // 62
  int                       use_spatial_column_slope;  // 63
  matrix<Type>              A_column;  // 64
  Eigen::SparseMatrix<Type> spde_M0;  // 65
  Eigen::SparseMatrix<Type> spde_M1;  // 66
  Eigen::SparseMatrix<Type> spde_M2;  // 67
  int                       use_spde_slope;  // 68
  int                       n_lhs_cols_spde;  // 69
  array<Type>               Z_spde_aug;  // 70
  int                       use_spde_dep_slope;  // 71
  int                       use_spde_latent_slope;  // 72
  int                       d_spde_slope;  // 73
  int                       n_lhs_cols_spde_lat;  // 74
  matrix<Type>              Z_spde_lat;  // 75

  // Families, estimator and MSPL inputs, grouped categorical rows
  vector<int>               family_id_vec;  // 76
  vector<int>               link_id_vec;  // 77
  vector<Type>              offset_vec;  // 78
  int                       report_obs_nll;  // 79
  int                       estimator_id;  // 80
  matrix<Type>              X_mspl;  // 81
  int                       N_eff;  // 82
  int                       p_free;  // 83
  Type                      spde_r0;  // 84
  vector<int>               mspl_tau_representative;  // 85
  vector<Type>              mspl_S_diag;  // 86
  int                       mspl_N_units;  // 87
  vector<int>               n_ordinal_cuts_per_trait;  // 88
  vector<int>               ordinal_offset_per_trait;  // 89
  vector<int>               multinom_group_id;  // 90
  vector<int>               multinom_K_per_trait;  // 91

  // Phylogenetic effects, structured correlation, kernel tiers, exact pair marginal
  int                       use_phylo_rr;  // 92
  int                       d_phy;  // 93
  int                       n_aug_phy;  // 94
  Eigen::SparseMatrix<Type> Ainv_phy_rr;  // 95
  Type                      log_det_A_phy_rr;  // 96
  vector<int>               species_aug_id;  // 97
  int                       structured_rho_sparse;  // 98
  int                       structured_rho_spatial;  // 99
  vector<int>               spatial_rho_group_id;  // 100
  Eigen::SparseMatrix<Type> spatial_rho_A;  // 101
  Type                      structured_rho_value;  // 102
  vector<Type>              structured_rho_diagonal;  // 103
  int                       structured_rho_estimated;  // 104
  matrix<Type>              structured_rho_eigenvectors;  // 105
  vector<Type>              structured_rho_eigenvalues;  // 106
  int                       n_kernel_tiers;  // 107
  int                       n_kernel_levels;  // 108
  int                       max_kernel_rank;  // 109
  vector<int>               kernel_group_id;  // 110
  vector<int>               kernel_rank;  // 111
  vector<int>               kernel_has_latent;  // 112
  vector<int>               kernel_has_diag;  // 113
  vector<int>               kernel_g_offset;  // 114
  vector<int>               kernel_logsd_offset;  // 115
  vector<int>               kernel_diag_offset;  // 116
  array<Type>               Ainv_kernel;  // 117
  vector<Type>              log_det_A_kernel;  // 118
  array<Type>               K_kernel_raw;  // 119
  int                       use_exact_pair_marginal;  // 120
  int                       exact_use_woodbury;  // 121
  int                       exact_use_eigenmodes;  // 122
  array<Type>               exact_woodbury_rotated_factor;  // 123
  vector<int>               exact_woodbury_trait_count;  // 124
  matrix<int>               exact_woodbury_trait_rows;  // 125
  matrix<Type>              exact_woodbury_eigenvalues;  // 126
  array<Type>               exact_woodbury_eigenvectors;  // 127
  int                       exact_woodbury_base_tier;  // 128
  int                       exact_woodbury_identity_tier;  // 129
  vector<int>               exact_unit_id;  // 130
  vector<int>               exact_trait_id;  // 131
  vector<Type>              exact_y;  // 132
  vector<int>               exact_eta_index;  // 133
  Type                      exact_sigma_eps;  // 134
  matrix<Type>              V_known_marginal;  // 135
  int                       exact_has_known_V;  // 136

  // Phylogenetic slopes and column coefficients
  int                       use_phylo_diag;  // 137
  int                       use_phylo_slope;  // 138
  vector<Type>              x_phy_slope;  // 139
  int                       n_aug_phy_slope;  // 140
  Eigen::SparseMatrix<Type> Ainv_phy_slope;  // 141
  Type                      log_det_A_phy_slope;  // 142
  vector<int>               phylo_slope_aug_id;  // 143
  int                       use_phylo_slope_correlated;  // 144
  int                       use_phylo_column_slope;  // 145
  int                       use_column_coef_estimated_rho;  // 146
  int                       standardize_column_coef;  // 147, optional, 0 when absent
  matrix<Type>              column_coef_source_U;  // 148
  vector<Type>              column_coef_source_lambda;  // 149
  vector<Type>              column_coef_source_inv_d;  // 150
  Type                      column_coef_source_logdet_D2;  // 151
  int                       n_lhs_cols;  // 152
  array<Type>               Z_phy_aug;  // 153
  int                       use_phylo_dep_slope;  // 154
  int                       use_phylo_latent_slope;  // 155
  int                       d_phy_slope;  // 156
  int                       n_lhs_cols_lat;  // 157
  matrix<Type>              Z_phy_lat;  // 158

  // Random intercepts and row weights
  int                       use_re_int;  // 159
  int                       n_re_int_terms;  // 160
  vector<int>               re_int_offsets;  // 161
  vector<int>               re_int_n_groups;  // 162
  matrix<int>               re_int_group_id;  // 163
  vector<Type>              weights_i;  // 164

  // Missing-predictor imputation
  int                       has_mi;  // 165
  int                       mi_family;  // 166
  int                       mi_col;  // 167
  vector<Type>              mi_x_unit;  // 168
  vector<int>               mi_observed_unit;  // 169
  vector<int>               mi_missing_index;  // 170
  vector<int>               mi_unit_id;  // 171
  matrix<Type>              X_mi;  // 172
  int                       has_mi_group;  // 173
  vector<int>               mi_group_index;  // 174
  int                       has_mi_phylo;  // 175
  vector<int>               mi_species_node_id;  // 176
  int                       mi_n_state;  // 177
  matrix<Type>              X_fix_state;  // 178
  vector<int>               mi_state_row;  // 179

  // Adaptive Gauss-Hermite quadrature over the site scores
  int                       use_aghq;  // 180
  int                       aghq_d;  // 181
  matrix<Type>              aghq_nodes;  // 182
  vector<Type>              aghq_logw;  // 183
  matrix<Type>              aghq_mode;  // 184
  matrix<Type>              aghq_Lt;  // 185
  vector<Type>              aghq_logdet;  // 186

  // Parameters: fixed effects and residual scale
  vector<Type>              b_fix;  // 187
  vector<Type>              log_sigma_eps;  // 188

  // Parameters: missing-predictor model
  vector<Type>              beta_mi;  // 189
  vector<Type>              log_sigma_mi;  // 190
  vector<Type>              x_mis;  // 191
  vector<Type>              u_mi_group;  // 192
  vector<Type>              log_sd_mi_group;  // 193
  vector<Type>              g_x;  // 194
  vector<Type>              log_sd_x;  // 195
  vector<Type>              theta_ord;  // 196

  // Parameters: site latent factors, temporal processes, site and site-by-species effects
  vector<Type>              theta_rr_B;  // 197
  Type                      theta_temporal_phi;  // 198
  matrix<Type>              z_B;  // 199
  Type                      theta_temporal_time;  // 200
  vector<Type>              theta_temporal_rr;  // 201
  vector<Type>              theta_temporal_diag;  // 202
  matrix<Type>              z_temporal;  // 203
  matrix<Type>              q_temporal;  // 204
  matrix<Type>              alpha_lv_B;  // 205
  vector<Type>              theta_rr_B_slope;  // 206
  matrix<Type>              z_B_slope;  // 207
  vector<Type>              theta_diag_B;  // 208
  matrix<Type>              s_B;  // 209
  vector<Type>              theta_diag_B_slope;  // 210
  matrix<Type>              s_B_slope;  // 211
  vector<Type>              theta_rr_W;  // 212
  matrix<Type>              z_W;  // 213
  vector<Type>              theta_diag_W;  // 214
  matrix<Type>              s_W;  // 215

  // Parameters: grouping and known-covariance effects
  Type                      loglambda_phy;  // 216
  matrix<Type>              p_phy;  // 217
  vector<Type>              theta_diag_species;  // 218
  matrix<Type>              q_sp;  // 219
  vector<Type>              theta_diag_cluster2;  // 220
  matrix<Type>              r_c2;  // 221
  vector<Type>              e_eq;  // 222

  // Parameters: spatial fields and spatial slopes
  vector<Type>              log_tau_spde;  // 223
  Type                      log_kappa_spde;  // 224
  matrix<Type>              omega_spde;  // 225
  matrix<Type>              omega_spde_iid;  // 226
  matrix<Type>              omega_spde_lv_iid;  // 227
  vector<Type>              theta_rr_spde_lv;  // 228
  matrix<Type>              omega_spde_lv;  // 229
  array<Type>               omega_spde_aug;  // 230
  vector<Type>              log_sd_spde_b;  // 231
  vector<Type>              atanh_cor_spde_b;  // 232
  vector<Type>              theta_spde_dep_chol;  // 233
  vector<Type>              theta_rr_spde_slope;  // 234
  array<Type>               g_spde_slope;  // 235

  // Parameters: phylogenetic effects and structured correlation
  vector<Type>              theta_rr_phy;  // 236
  matrix<Type>              g_phy;  // 237
  matrix<Type>              g_phy_iid;  // 238
  matrix<Type>              g_phy_diag_iid;  // 239
  Type                      eta_structured_rho;  // 240
  vector<Type>              log_sd_phy_diag;  // 241
  matrix<Type>              g_phy_diag;  // 242

  // Parameters: kernel tiers
  vector<Type>              theta_rr_kernel;  // 243
  vector<Type>              g_kernel;  // 244
  vector<Type>              log_sd_kernel_diag;  // 245
  vector<Type>              g_kernel_diag;  // 246
  vector<Type>              psi_kernel_variance;  // 247

  // Parameters: phylogenetic slopes and column coefficients
  vector<Type>              b_phy_slope;  // 248
  Type                      log_sigma_slope;  // 249
  array<Type>               b_phy_aug;  // 250
  vector<Type>              log_sd_b;  // 251
  vector<Type>              atanh_cor_b;  // 252
  vector<Type>              theta_rr_phy_slope;  // 253
  array<Type>               g_phy_slope;  // 254
  vector<Type>              theta_dep_chol;  // 255
  Type                      eta_column_coef_rho;  // 256

  // Parameters: random intercepts
  vector<Type>              u_re_int;  // 257
  vector<Type>              log_sigma_re_int;  // 258

  // Parameters: response-family parameters and ordinal cut points
  vector<Type>              log_phi_nbinom2;  // 259
  vector<Type>              log_phi_nbinom1;  // 260
  vector<Type>              log_phi_gamma;  // 261
  vector<Type>              log_phi_tweedie;  // 262
  vector<Type>              logit_p_tweedie;  // 263
  vector<Type>              log_phi_beta;  // 264
  vector<Type>              log_phi_betabinom;  // 265
  vector<Type>              log_sigma_student;  // 266
  vector<Type>              log_df_student;  // 267
  vector<Type>              log_phi_truncnb2;  // 268
  vector<Type>              logit_zi;  // 269
  vector<Type>              log_sigma_lognormal_delta;  // 270
  vector<Type>              log_phi_gamma_delta;  // 271
  vector<Type>              ordinal_log_increments;  // 272
};

// TMB reads a DATA_VECTOR or DATA_ARRAY item from the parameter list when the list holds it, as a
// variable of the tape (how TMB differentiates with respect to data, and how its one-step-ahead
// residuals move y); every other kind it reads from the data list only. The test is on the lists
// themselves, so both builds take the same branch.
template <class Type>
bool trv_in_parameter_list(objective_function<Type>* obj, const char* name) {
  return !Rf_isNull(getListElement(obj->parameters, name));
}

// The data items that the template reads as variables of the tape when the parameter list holds
// them, each tested so: the response, its copies, the offsets and weights, and the quadrature
// rule that trv_aghq_fit differentiates in. Some of them are still refused under routes that test
// their values (checks.hpp).
static const char* const trv_tape_data_items[] = {"y",         "exact_y",   "mspl_S_diag", "offset_vec",
                                                  "weights_i", "aghq_mode", "aghq_Lt",     "aghq_logdet"};

// Every other data item found in the parameter list is refused where the intake reads it, before
// TMB does: a DATA_VECTOR or DATA_ARRAY would become a variable that the model's use of it does
// not follow (entries skipped at recording, values tested once), and any other kind would be read
// from the data list while TMB drops the parameter list's copy without a word. `kind` is the name
// of the macro that reads the item; parameter kinds pass.
template <class Type>
void trv_refuse_in_parameters(objective_function<Type>* obj, const char* kind, const char* name) {
  if (std::strncmp(kind, "DATA_", 5) != 0 || !trv_in_parameter_list(obj, name)) return;
  for (const char* item : trv_tape_data_items)
    if (std::strcmp(item, name) == 0) return;
  const char* why = NULL;
  if (std::strcmp(name, "n_trials") == 0)
    why = "a number of trials is a whole number";
  else if (std::strcmp(name, "cens_limit") == 0)
    why = "a censoring limit is a whole number";
  if (why) trv_stop("Tarvelle_multi: %s cannot be read from the parameter list: %s", name, why);
  if (std::strcmp(kind, "DATA_VECTOR") == 0 || std::strcmp(kind, "DATA_ARRAY") == 0) {
    std::string items;
    const int n = sizeof(trv_tape_data_items) / sizeof(trv_tape_data_items[0]);
    for (int k = 0; k < n; ++k) items += std::string(k == 0 ? "" : k == n - 1 ? " and " : ", ") + trv_tape_data_items[k];
    trv_stop("Tarvelle_multi: %s cannot be read from the parameter list: the model reads it as fixed data "
             "(the data items read as variables of the tape are %s)", name, items.c_str());
  }
  static const char* const kinds[][2] = {{"DATA_MATRIX", "a data matrix"},
                                         {"DATA_IMATRIX", "an integer data matrix"},
                                         {"DATA_IVECTOR", "an integer data vector"},
                                         {"DATA_INTEGER", "a data integer"},
                                         {"DATA_SCALAR", "a data scalar"},
                                         {"DATA_SPARSE_MATRIX", "a sparse data matrix"}};
  for (const auto& k : kinds)
    if (std::strcmp(kind, k[0]) == 0)
      trv_stop("Tarvelle_multi: %s cannot be read from the parameter list: TMB reads %s from the data list only",
               name, k[1]);
  // The optional items, which the template looks up in the data list itself.
  trv_stop("Tarvelle_multi: %s cannot be read from the parameter list: it is read from the data list only", name);
}

// Optional integer switch (integrate_gaussian_diag_B, standardize_column_coef): absent means 0;
// present, it must be one integer or double equal to 0 or 1. The lookup is untested on purpose:
// an absent switch must not draw TMB's "Expected object" warning.
template <class Type>
int trv_read_optional_switch(objective_function<Type>* obj, const char* name) {
  trv_refuse_in_parameters(obj, "DATA_OPTIONAL", name);
  SEXP x = getListElement(obj->data, name);
  if (Rf_isNull(x)) return 0;
  if (Rf_length(x) != 1 || !(Rf_isInteger(x) || Rf_isReal(x)))
    trv_stop("Tarvelle_multi: %s must be scalar 0 or 1", name);
  double v = Rf_asReal(x);  // NA becomes NaN and fails both comparisons below
  if (!(v == 0.0 || v == 1.0)) trv_stop("Tarvelle_multi: %s must be 0 or 1", name);
  return v == 1.0 ? 1 : 0;
}

// A sparse item, read as TMB's DATA_SPARSE_MATRIX reads it (its lookup and class test, with its
// read error naming the item, then asSparseMatrix), but with every slot that the conversion
// trusts checked first: it reads i, j and x for length(x) entries and Dim without a test, and
// Eigen's failed assertion on an index outside Dim ends the R session.
template <class Type>
Eigen::SparseMatrix<Type> trv_read_sparse(objective_function<Type>* obj, const char* name) {
  trv_refuse_in_parameters(obj, "DATA_SPARSE_MATRIX", name);
  SEXP M = getListElement(obj->data, name, &isValidSparseMatrix);
  SEXP i_sym = Rf_install("i"), j_sym = Rf_install("j"), x_sym = Rf_install("x"), dim_sym = Rf_install("Dim");
  if (!R_has_slot(M, i_sym) || !R_has_slot(M, j_sym) || !R_has_slot(M, x_sym) || !R_has_slot(M, dim_sym))
    trv_stop("Tarvelle_multi: %s must be a dgTMatrix with slots i, j, x and Dim", name);
  SEXP i = R_do_slot(M, i_sym), j = R_do_slot(M, j_sym), x = R_do_slot(M, x_sym), dim = R_do_slot(M, dim_sym);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2)
    trv_stop("Tarvelle_multi: %s Dim must be two integers", name);
  const int nr = INTEGER(dim)[0], nc = INTEGER(dim)[1];
  if (nr < 0 || nc < 0) trv_stop("Tarvelle_multi: %s Dim must be non-negative, got %d x %d", name, nr, nc);
  if (TYPEOF(i) != INTSXP || TYPEOF(j) != INTSXP || TYPEOF(x) != REALSXP)
    trv_stop("Tarvelle_multi: %s slots i and j must be integer and x double", name);
  const R_xlen_t n = XLENGTH(x);
  if (XLENGTH(i) != n || XLENGTH(j) != n)
    trv_stop("Tarvelle_multi: %s slots i, j and x must have the same length", name);
  const int *ip = INTEGER(i), *jp = INTEGER(j);
  const double* xp = REAL(x);
  for (R_xlen_t k = 0; k < n; ++k) {
    // NA_INTEGER is negative, so it fails these as well.
    if (ip[k] < 0 || ip[k] >= nr || jp[k] < 0 || jp[k] >= nc)
      trv_stop("Tarvelle_multi: %s entry %ld has (i, j) = (%d, %d) outside Dim %d x %d", name, (long)k + 1,
               ip[k], jp[k], nr, nc);
    if (!R_FINITE(xp[k])) trv_stop("Tarvelle_multi: %s entry %ld is not finite", name, (long)k + 1);
  }
  return tmbutils::asSparseMatrix<Type>(M);
}

// REML is not part of the intake: only the composition checks of Gaussian cell integration and of
// coefficient standardization read it, and only when their switch is on, so any REML value is
// accepted while both are off. Absent counts as FALSE; TRUE and NA both count as "not FALSE".
template <class Type>
bool trv_reml_is_false(objective_function<Type>* obj) {
  SEXP x = getListElement(obj->data, "REML");
  if (Rf_isNull(x)) return true;
  return Rf_asLogical(x) == FALSE;
}

// The temporal checks run in the middle of the data intake (after n_temporal_series and after
// temporal_unique), before any later item is read; the temporal block (temporal.hpp) defines them.
template <class Type>
void trv_temporal_checks_after_series(const trv_intake<Type>& in);

template <class Type>
void trv_temporal_checks_after_states(const trv_intake<Type>& in);

// Reads one item with TMB's own macro into a local of the item's name, then keeps it in the
// intake; the braces confine the local so the reader can run the macros one after another.
// Sparse items go through trv_read_sparse, which checks their slots before TMB converts them.
// Each data item is first looked up in the parameter list (trv_refuse_in_parameters).
#define TRV_ITEM(KIND, name) { trv_refuse_in_parameters(obj, #KIND, #name); KIND(name); in.name = name; }
// A matrix read as DATA_VECTOR and DATA_ARRAY read theirs: from the parameter list when it is there
// (so that a caller can differentiate with respect to it), else from the data.
#define TRV_DATA_MATRIX_OR_PARAMETER(name)                                                   \
  {                                                                                          \
    if (!Rf_isNull(getListElement(obj->parameters, #name)))                                  \
      in.name = obj->fillShape(asMatrix<Type>(obj->getShape(#name, &Rf_isMatrix)), #name);   \
    else                                                                                     \
      in.name = asMatrix<Type>(getListElement(obj->data, #name, &Rf_isMatrix));              \
  }
#define TRV_SPARSE(name) { in.name = trv_read_sparse(obj, #name); }

template <class Type>
void trv_read_inputs(objective_function<Type>* obj, trv_intake<Type>& in) {

  // Rows, sizes and site-level latent factors
  TRV_ITEM(DATA_VECTOR,       y);
  TRV_ITEM(DATA_IVECTOR,      is_y_observed);
  TRV_ITEM(DATA_VECTOR,       n_trials);
  TRV_ITEM(DATA_VECTOR,       cens_limit);
  TRV_ITEM(DATA_MATRIX,       X_fix);
  TRV_ITEM(DATA_IVECTOR,      trait_id);
  TRV_ITEM(DATA_IVECTOR,      site_id);
  TRV_ITEM(DATA_IVECTOR,      site_species_id);
  TRV_ITEM(DATA_INTEGER,      n_traits);
  TRV_ITEM(DATA_INTEGER,      n_sites);
  TRV_ITEM(DATA_INTEGER,      n_site_species);
  TRV_ITEM(DATA_INTEGER,      d_B);
  TRV_ITEM(DATA_INTEGER,      d_W);
  TRV_ITEM(DATA_INTEGER,      use_rr_B);

  // Temporal processes
  TRV_ITEM(DATA_INTEGER,      use_temporal_B);
  TRV_ITEM(DATA_INTEGER,      temporal_iid_total);
  TRV_ITEM(DATA_IVECTOR,      temporal_series_id);
  TRV_ITEM(DATA_IVECTOR,      temporal_time_index);
  TRV_ITEM(DATA_INTEGER,      n_temporal_series);
  trv_temporal_checks_after_series(in);
  TRV_ITEM(DATA_INTEGER,      use_temporal);
  TRV_ITEM(DATA_IVECTOR,      temporal_state_id);
  TRV_ITEM(DATA_IVECTOR,      temporal_predecessor);
  TRV_ITEM(DATA_IVECTOR,      temporal_gap);
  TRV_ITEM(DATA_VECTOR,       temporal_elapsed);
  TRV_ITEM(DATA_INTEGER,      n_temporal_states);
  TRV_ITEM(DATA_INTEGER,      temporal_mode);
  TRV_ITEM(DATA_INTEGER,      temporal_structure);
  TRV_ITEM(DATA_INTEGER,      temporal_rank);
  TRV_ITEM(DATA_INTEGER,      temporal_unique);
  trv_temporal_checks_after_states(in);

  // Latent and unique effects at site and site-by-species level, random slopes
  TRV_ITEM(DATA_INTEGER,      use_lv_B);
  TRV_ITEM(DATA_INTEGER,      n_lv_B);
  TRV_ITEM(DATA_MATRIX,       X_lv_B);
  TRV_ITEM(DATA_INTEGER,      use_diag_B);
  in.integrate_gaussian_diag_B = trv_read_optional_switch(obj, "integrate_gaussian_diag_B");
  TRV_ITEM(DATA_IVECTOR,      diag_B_skip);
  TRV_ITEM(DATA_INTEGER,      use_rr_W);
  TRV_ITEM(DATA_INTEGER,      use_diag_W);
  TRV_ITEM(DATA_IVECTOR,      diag_W_skip);
  TRV_ITEM(DATA_INTEGER,      use_rr_B_slope);
  TRV_ITEM(DATA_INTEGER,      use_diag_B_slope);
  TRV_ITEM(DATA_INTEGER,      d_B_slope);
  TRV_ITEM(DATA_INTEGER,      n_lhs_cols_B_lat);
  TRV_ITEM(DATA_MATRIX,       Z_B_lat);
  TRV_ITEM(DATA_INTEGER,      n_lhs_cols_B_diag);
  TRV_ITEM(DATA_MATRIX,       Z_B_diag);

  // Grouping and known-covariance effects
  TRV_ITEM(DATA_INTEGER,      use_propto);
  TRV_ITEM(DATA_IVECTOR,      species_id);
  TRV_ITEM(DATA_INTEGER,      n_species);
  TRV_ITEM(DATA_MATRIX,       Cphy_inv);
  TRV_ITEM(DATA_SCALAR,       log_det_Cphy);
  TRV_ITEM(DATA_INTEGER,      use_diag_species);
  TRV_ITEM(DATA_IVECTOR,      cluster2_id);
  TRV_ITEM(DATA_INTEGER,      n_cluster2);
  TRV_ITEM(DATA_INTEGER,      use_diag_cluster2);
  TRV_ITEM(DATA_INTEGER,      use_equalto);
  TRV_ITEM(DATA_MATRIX,       V_inv);
  TRV_ITEM(DATA_SCALAR,       log_det_V);

  // Spatial fields and spatial slopes
  TRV_ITEM(DATA_INTEGER,      use_spde);
  TRV_ITEM(DATA_INTEGER,      spde_lv_k);
  TRV_ITEM(DATA_INTEGER,      spde_lv_unique);
  TRV_ITEM(DATA_SCALAR,       n_mesh);
  TRV_SPARSE(A_proj);
  TRV_ITEM(DATA_INTEGER,      use_spatial_column_slope);
  TRV_ITEM(DATA_MATRIX,       A_column);
  TRV_SPARSE(spde_M0);
  TRV_SPARSE(spde_M1);
  TRV_SPARSE(spde_M2);
  TRV_ITEM(DATA_INTEGER,      use_spde_slope);
  TRV_ITEM(DATA_INTEGER,      n_lhs_cols_spde);
  TRV_ITEM(DATA_ARRAY,        Z_spde_aug);
  TRV_ITEM(DATA_INTEGER,      use_spde_dep_slope);
  TRV_ITEM(DATA_INTEGER,      use_spde_latent_slope);
  TRV_ITEM(DATA_INTEGER,      d_spde_slope);
  TRV_ITEM(DATA_INTEGER,      n_lhs_cols_spde_lat);
  TRV_ITEM(DATA_MATRIX,       Z_spde_lat);

  // Families, estimator and MSPL inputs, grouped categorical rows
  TRV_ITEM(DATA_IVECTOR,      family_id_vec);
  TRV_ITEM(DATA_IVECTOR,      link_id_vec);
  TRV_ITEM(DATA_VECTOR,       offset_vec);
  TRV_ITEM(DATA_INTEGER,      report_obs_nll);
  TRV_ITEM(DATA_INTEGER,      estimator_id);
  TRV_ITEM(DATA_MATRIX,       X_mspl);
  TRV_ITEM(DATA_INTEGER,      N_eff);
  TRV_ITEM(DATA_INTEGER,      p_free);
  TRV_ITEM(DATA_SCALAR,       spde_r0);
  TRV_ITEM(DATA_IVECTOR,      mspl_tau_representative);
  TRV_ITEM(DATA_VECTOR,       mspl_S_diag);
  TRV_ITEM(DATA_INTEGER,      mspl_N_units);
  TRV_ITEM(DATA_IVECTOR,      n_ordinal_cuts_per_trait);
  TRV_ITEM(DATA_IVECTOR,      ordinal_offset_per_trait);
  TRV_ITEM(DATA_IVECTOR,      multinom_group_id);
  TRV_ITEM(DATA_IVECTOR,      multinom_K_per_trait);

  // Phylogenetic effects, structured correlation, kernel tiers, exact pair marginal
  TRV_ITEM(DATA_INTEGER,      use_phylo_rr);
  TRV_ITEM(DATA_INTEGER,      d_phy);
  TRV_ITEM(DATA_INTEGER,      n_aug_phy);
  TRV_SPARSE(Ainv_phy_rr);
  TRV_ITEM(DATA_SCALAR,       log_det_A_phy_rr);
  TRV_ITEM(DATA_IVECTOR,      species_aug_id);
  TRV_ITEM(DATA_INTEGER,      structured_rho_sparse);
  TRV_ITEM(DATA_INTEGER,      structured_rho_spatial);
  TRV_ITEM(DATA_IVECTOR,      spatial_rho_group_id);
  TRV_SPARSE(spatial_rho_A);
  TRV_ITEM(DATA_SCALAR,       structured_rho_value);
  TRV_ITEM(DATA_VECTOR,       structured_rho_diagonal);
  TRV_ITEM(DATA_INTEGER,      structured_rho_estimated);
  TRV_ITEM(DATA_MATRIX,       structured_rho_eigenvectors);
  TRV_ITEM(DATA_VECTOR,       structured_rho_eigenvalues);
  TRV_ITEM(DATA_INTEGER,      n_kernel_tiers);
  TRV_ITEM(DATA_INTEGER,      n_kernel_levels);
  TRV_ITEM(DATA_INTEGER,      max_kernel_rank);
  TRV_ITEM(DATA_IVECTOR,      kernel_group_id);
  TRV_ITEM(DATA_IVECTOR,      kernel_rank);
  TRV_ITEM(DATA_IVECTOR,      kernel_has_latent);
  TRV_ITEM(DATA_IVECTOR,      kernel_has_diag);
  TRV_ITEM(DATA_IVECTOR,      kernel_g_offset);
  TRV_ITEM(DATA_IVECTOR,      kernel_logsd_offset);
  TRV_ITEM(DATA_IVECTOR,      kernel_diag_offset);
  TRV_ITEM(DATA_ARRAY,        Ainv_kernel);
  TRV_ITEM(DATA_VECTOR,       log_det_A_kernel);
  TRV_ITEM(DATA_ARRAY,        K_kernel_raw);
  TRV_ITEM(DATA_INTEGER,      use_exact_pair_marginal);
  TRV_ITEM(DATA_INTEGER,      exact_use_woodbury);
  TRV_ITEM(DATA_INTEGER,      exact_use_eigenmodes);
  TRV_ITEM(DATA_ARRAY,        exact_woodbury_rotated_factor);
  TRV_ITEM(DATA_IVECTOR,      exact_woodbury_trait_count);
  TRV_ITEM(DATA_IMATRIX,      exact_woodbury_trait_rows);
  TRV_ITEM(DATA_MATRIX,       exact_woodbury_eigenvalues);
  TRV_ITEM(DATA_ARRAY,        exact_woodbury_eigenvectors);
  TRV_ITEM(DATA_INTEGER,      exact_woodbury_base_tier);
  TRV_ITEM(DATA_INTEGER,      exact_woodbury_identity_tier);
  TRV_ITEM(DATA_IVECTOR,      exact_unit_id);
  TRV_ITEM(DATA_IVECTOR,      exact_trait_id);
  TRV_ITEM(DATA_VECTOR,       exact_y);
  TRV_ITEM(DATA_IVECTOR,      exact_eta_index);
  TRV_ITEM(DATA_SCALAR,       exact_sigma_eps);
  TRV_ITEM(DATA_MATRIX,       V_known_marginal);
  TRV_ITEM(DATA_INTEGER,      exact_has_known_V);

  // Phylogenetic slopes and column coefficients
  TRV_ITEM(DATA_INTEGER,      use_phylo_diag);
  TRV_ITEM(DATA_INTEGER,      use_phylo_slope);
  TRV_ITEM(DATA_VECTOR,       x_phy_slope);
  TRV_ITEM(DATA_INTEGER,      n_aug_phy_slope);
  TRV_SPARSE(Ainv_phy_slope);
  TRV_ITEM(DATA_SCALAR,       log_det_A_phy_slope);
  TRV_ITEM(DATA_IVECTOR,      phylo_slope_aug_id);
  TRV_ITEM(DATA_INTEGER,      use_phylo_slope_correlated);
  TRV_ITEM(DATA_INTEGER,      use_phylo_column_slope);
  TRV_ITEM(DATA_INTEGER,      use_column_coef_estimated_rho);
  in.standardize_column_coef = trv_read_optional_switch(obj, "standardize_column_coef");
  TRV_ITEM(DATA_MATRIX,       column_coef_source_U);
  TRV_ITEM(DATA_VECTOR,       column_coef_source_lambda);
  TRV_ITEM(DATA_VECTOR,       column_coef_source_inv_d);
  TRV_ITEM(DATA_SCALAR,       column_coef_source_logdet_D2);
  TRV_ITEM(DATA_INTEGER,      n_lhs_cols);
  TRV_ITEM(DATA_ARRAY,        Z_phy_aug);
  TRV_ITEM(DATA_INTEGER,      use_phylo_dep_slope);
  TRV_ITEM(DATA_INTEGER,      use_phylo_latent_slope);
  TRV_ITEM(DATA_INTEGER,      d_phy_slope);
  TRV_ITEM(DATA_INTEGER,      n_lhs_cols_lat);
  TRV_ITEM(DATA_MATRIX,       Z_phy_lat);

  // Random intercepts and row weights
  TRV_ITEM(DATA_INTEGER,      use_re_int);
  TRV_ITEM(DATA_INTEGER,      n_re_int_terms);
  TRV_ITEM(DATA_IVECTOR,      re_int_offsets);
  TRV_ITEM(DATA_IVECTOR,      re_int_n_groups);
  TRV_ITEM(DATA_IMATRIX,      re_int_group_id);
  TRV_ITEM(DATA_VECTOR,       weights_i);

  // Missing-predictor imputation
  TRV_ITEM(DATA_INTEGER,      has_mi);
  TRV_ITEM(DATA_INTEGER,      mi_family);
  TRV_ITEM(DATA_INTEGER,      mi_col);
  TRV_ITEM(DATA_VECTOR,       mi_x_unit);
  TRV_ITEM(DATA_IVECTOR,      mi_observed_unit);
  TRV_ITEM(DATA_IVECTOR,      mi_missing_index);
  TRV_ITEM(DATA_IVECTOR,      mi_unit_id);
  TRV_ITEM(DATA_MATRIX,       X_mi);
  TRV_ITEM(DATA_INTEGER,      has_mi_group);
  TRV_ITEM(DATA_IVECTOR,      mi_group_index);
  TRV_ITEM(DATA_INTEGER,      has_mi_phylo);
  TRV_ITEM(DATA_IVECTOR,      mi_species_node_id);
  TRV_ITEM(DATA_INTEGER,      mi_n_state);
  TRV_ITEM(DATA_MATRIX,       X_fix_state);
  TRV_ITEM(DATA_IVECTOR,      mi_state_row);

  // Adaptive Gauss-Hermite quadrature over the site scores
  TRV_ITEM(DATA_INTEGER,      use_aghq);
  TRV_ITEM(DATA_INTEGER,      aghq_d);
  TRV_ITEM(DATA_MATRIX,       aghq_nodes);
  TRV_ITEM(DATA_VECTOR,       aghq_logw);
  // The rule's centres and scales may be parameters: the quadrature fit differentiates in them.
  TRV_DATA_MATRIX_OR_PARAMETER(aghq_mode);
  TRV_DATA_MATRIX_OR_PARAMETER(aghq_Lt);
  TRV_ITEM(DATA_VECTOR,       aghq_logdet);
  // REML is read later, and only from the data list.
  trv_refuse_in_parameters(obj, "DATA_OPTIONAL", "REML");

  // Parameters: fixed effects and residual scale
  TRV_ITEM(PARAMETER_VECTOR,  b_fix);
  TRV_ITEM(PARAMETER_VECTOR,  log_sigma_eps);

  // Parameters: missing-predictor model
  TRV_ITEM(PARAMETER_VECTOR,  beta_mi);
  TRV_ITEM(PARAMETER_VECTOR,  log_sigma_mi);
  TRV_ITEM(PARAMETER_VECTOR,  x_mis);
  TRV_ITEM(PARAMETER_VECTOR,  u_mi_group);
  TRV_ITEM(PARAMETER_VECTOR,  log_sd_mi_group);
  TRV_ITEM(PARAMETER_VECTOR,  g_x);
  TRV_ITEM(PARAMETER_VECTOR,  log_sd_x);
  TRV_ITEM(PARAMETER_VECTOR,  theta_ord);

  // Parameters: site latent factors, temporal processes, site and site-by-species effects
  TRV_ITEM(PARAMETER_VECTOR,  theta_rr_B);
  TRV_ITEM(PARAMETER,         theta_temporal_phi);
  TRV_ITEM(PARAMETER_MATRIX,  z_B);
  TRV_ITEM(PARAMETER,         theta_temporal_time);
  TRV_ITEM(PARAMETER_VECTOR,  theta_temporal_rr);
  TRV_ITEM(PARAMETER_VECTOR,  theta_temporal_diag);
  TRV_ITEM(PARAMETER_MATRIX,  z_temporal);
  TRV_ITEM(PARAMETER_MATRIX,  q_temporal);
  TRV_ITEM(PARAMETER_MATRIX,  alpha_lv_B);
  TRV_ITEM(PARAMETER_VECTOR,  theta_rr_B_slope);
  TRV_ITEM(PARAMETER_MATRIX,  z_B_slope);
  TRV_ITEM(PARAMETER_VECTOR,  theta_diag_B);
  TRV_ITEM(PARAMETER_MATRIX,  s_B);
  TRV_ITEM(PARAMETER_VECTOR,  theta_diag_B_slope);
  TRV_ITEM(PARAMETER_MATRIX,  s_B_slope);
  TRV_ITEM(PARAMETER_VECTOR,  theta_rr_W);
  TRV_ITEM(PARAMETER_MATRIX,  z_W);
  TRV_ITEM(PARAMETER_VECTOR,  theta_diag_W);
  TRV_ITEM(PARAMETER_MATRIX,  s_W);

  // Parameters: grouping and known-covariance effects
  TRV_ITEM(PARAMETER,         loglambda_phy);
  TRV_ITEM(PARAMETER_MATRIX,  p_phy);
  TRV_ITEM(PARAMETER_VECTOR,  theta_diag_species);
  TRV_ITEM(PARAMETER_MATRIX,  q_sp);
  TRV_ITEM(PARAMETER_VECTOR,  theta_diag_cluster2);
  TRV_ITEM(PARAMETER_MATRIX,  r_c2);
  TRV_ITEM(PARAMETER_VECTOR,  e_eq);

  // Parameters: spatial fields and spatial slopes
  TRV_ITEM(PARAMETER_VECTOR,  log_tau_spde);
  TRV_ITEM(PARAMETER,         log_kappa_spde);
  TRV_ITEM(PARAMETER_MATRIX,  omega_spde);
  TRV_ITEM(PARAMETER_MATRIX,  omega_spde_iid);
  TRV_ITEM(PARAMETER_MATRIX,  omega_spde_lv_iid);
  TRV_ITEM(PARAMETER_VECTOR,  theta_rr_spde_lv);
  TRV_ITEM(PARAMETER_MATRIX,  omega_spde_lv);
  TRV_ITEM(PARAMETER_ARRAY,   omega_spde_aug);
  TRV_ITEM(PARAMETER_VECTOR,  log_sd_spde_b);
  TRV_ITEM(PARAMETER_VECTOR,  atanh_cor_spde_b);
  TRV_ITEM(PARAMETER_VECTOR,  theta_spde_dep_chol);
  TRV_ITEM(PARAMETER_VECTOR,  theta_rr_spde_slope);
  TRV_ITEM(PARAMETER_ARRAY,   g_spde_slope);

  // Parameters: phylogenetic effects and structured correlation
  TRV_ITEM(PARAMETER_VECTOR,  theta_rr_phy);
  TRV_ITEM(PARAMETER_MATRIX,  g_phy);
  TRV_ITEM(PARAMETER_MATRIX,  g_phy_iid);
  TRV_ITEM(PARAMETER_MATRIX,  g_phy_diag_iid);
  TRV_ITEM(PARAMETER,         eta_structured_rho);
  TRV_ITEM(PARAMETER_VECTOR,  log_sd_phy_diag);
  TRV_ITEM(PARAMETER_MATRIX,  g_phy_diag);

  // Parameters: kernel tiers
  TRV_ITEM(PARAMETER_VECTOR,  theta_rr_kernel);
  TRV_ITEM(PARAMETER_VECTOR,  g_kernel);
  TRV_ITEM(PARAMETER_VECTOR,  log_sd_kernel_diag);
  TRV_ITEM(PARAMETER_VECTOR,  g_kernel_diag);
  TRV_ITEM(PARAMETER_VECTOR,  psi_kernel_variance);

  // Parameters: phylogenetic slopes and column coefficients
  TRV_ITEM(PARAMETER_VECTOR,  b_phy_slope);
  TRV_ITEM(PARAMETER,         log_sigma_slope);
  TRV_ITEM(PARAMETER_ARRAY,   b_phy_aug);
  TRV_ITEM(PARAMETER_VECTOR,  log_sd_b);
  TRV_ITEM(PARAMETER_VECTOR,  atanh_cor_b);
  TRV_ITEM(PARAMETER_VECTOR,  theta_rr_phy_slope);
  TRV_ITEM(PARAMETER_ARRAY,   g_phy_slope);
  TRV_ITEM(PARAMETER_VECTOR,  theta_dep_chol);
  TRV_ITEM(PARAMETER,         eta_column_coef_rho);

  // Parameters: random intercepts
  TRV_ITEM(PARAMETER_VECTOR,  u_re_int);
  TRV_ITEM(PARAMETER_VECTOR,  log_sigma_re_int);

  // Parameters: response-family parameters and ordinal cut points
  TRV_ITEM(PARAMETER_VECTOR,  log_phi_nbinom2);
  TRV_ITEM(PARAMETER_VECTOR,  log_phi_nbinom1);
  TRV_ITEM(PARAMETER_VECTOR,  log_phi_gamma);
  TRV_ITEM(PARAMETER_VECTOR,  log_phi_tweedie);
  TRV_ITEM(PARAMETER_VECTOR,  logit_p_tweedie);
  TRV_ITEM(PARAMETER_VECTOR,  log_phi_beta);
  TRV_ITEM(PARAMETER_VECTOR,  log_phi_betabinom);
  TRV_ITEM(PARAMETER_VECTOR,  log_sigma_student);
  TRV_ITEM(PARAMETER_VECTOR,  log_df_student);
  TRV_ITEM(PARAMETER_VECTOR,  log_phi_truncnb2);
  TRV_ITEM(PARAMETER_VECTOR,  logit_zi);
  TRV_ITEM(PARAMETER_VECTOR,  log_sigma_lognormal_delta);
  TRV_ITEM(PARAMETER_VECTOR,  log_phi_gamma_delta);
  TRV_ITEM(PARAMETER_VECTOR,  ordinal_log_increments);
}

#undef TRV_ITEM
#undef TRV_SPARSE
#undef TRV_DATA_MATRIX_OR_PARAMETER

#endif

// Checks that run on the intake before any block is built. Each stops with an R error that names
// the item it refuses, so that bad input never reaches an unchecked index and never crashes R.
#ifndef TARVELLE_MODEL_CHECKS_HPP
#define TARVELLE_MODEL_CHECKS_HPP

#include <cstring>

// Per-row items: every one must have n_obs (= length of y) entries, because the linear predictor
// and the observation loop index all of them by the same row.
inline void trv_check_row_length(const char* name, int length, int n_obs) {
  if (length != n_obs) trv_stop("Tarvelle_multi: %s must have n_obs entries", name);
}

inline bool trv_id_in_range(int id, int count) {
  return id >= 0 && id < count;
}

// Ids are used as indices without further tests, so each must lie in [0, count).
inline void trv_check_ids(const char* name, const vector<int>& id, int count) {
  for (int i = 0; i < id.size(); i++)
    if (!trv_id_in_range(id[i], count)) trv_stop("Tarvelle_multi: %s out of range", name);
}

inline void trv_check_count(const char* name, int count) {
  if (count < 0) trv_stop("Tarvelle_multi: %s must be non-negative", name);
}

template <class Type>
void trv_check_rows(const trv_intake<Type>& in) {
  const int n_obs = in.y.size();
  trv_check_row_length("is_y_observed", in.is_y_observed.size(), n_obs);
  trv_check_row_length("n_trials", in.n_trials.size(), n_obs);
  trv_check_row_length("cens_limit", in.cens_limit.size(), n_obs);
  trv_check_row_length("trait_id", in.trait_id.size(), n_obs);
  trv_check_row_length("site_id", in.site_id.size(), n_obs);
  trv_check_row_length("site_species_id", in.site_species_id.size(), n_obs);
  trv_check_row_length("family_id_vec", in.family_id_vec.size(), n_obs);
  trv_check_row_length("link_id_vec", in.link_id_vec.size(), n_obs);
  trv_check_row_length("offset_vec", in.offset_vec.size(), n_obs);
  trv_check_row_length("multinom_group_id", in.multinom_group_id.size(), n_obs);
  trv_check_row_length("weights_i", in.weights_i.size(), n_obs);

  if (in.X_fix.rows() != n_obs) trv_stop("Tarvelle_multi: X_fix must have n_obs rows");
  if (in.X_fix.cols() != in.b_fix.size())
    trv_stop("Tarvelle_multi: X_fix must have one column per entry of b_fix");

  trv_check_count("n_traits", in.n_traits);
  trv_check_count("n_sites", in.n_sites);
  trv_check_count("n_site_species", in.n_site_species);

  trv_check_ids("trait_id", in.trait_id, in.n_traits);
  trv_check_ids("site_id", in.site_id, in.n_sites);
  // Only the site-by-species blocks read site_species_id. A model without them may carry any
  // placeholder there (zeros with no cells declared), so the ids are checked only once cells are
  // declared or a block that indexes them is on.
  if (in.n_site_species > 0 || in.use_rr_W == 1 || in.use_diag_W == 1)
    trv_check_ids("site_species_id", in.site_species_id, in.n_site_species);
}

// The values of an item as the parameter list gives them (the full vector of a mapped item, kept
// in its "shape"): the point at which the tapes are recorded, whatever the parameter vector holds
// in a later evaluation. NULL when the item is data. TMB has read the item already, so it is a
// double vector of the item's length.
template <class Type>
const double* trv_parameter_list_values(objective_function<Type>* obj, const char* name) {
  SEXP x = getListElement(obj->parameters, name);
  if (Rf_isNull(x)) return NULL;
  SEXP shape = Rf_getAttrib(x, Rf_install("shape"));
  return REAL(Rf_isNull(shape) ? x : shape);
}

// TMB's getParameterOrder fills the parameter vector from the parameter list in the list's order
// and runs the template only to learn the order in which the template reads the items. When the two
// orders differ (TMB's one-step-ahead residuals append y to the list), each item then holds another
// item's values. Refusals that test the values of parameters skip such a run (and copies of y keep
// their data values there): it evaluates nothing, and TMB reorders the list before every
// evaluation that counts. True when every element of the
// list fills the entries that the template read under its name; entries past the last item read
// (TMB's epsilon term) are not the template's.
template <class Type>
bool trv_parameter_values_in_place(objective_function<Type>* obj) {
  SEXP names = Rf_getAttrib(obj->parameters, R_NamesSymbol);
  const int n = Rf_length(obj->parameters);
  if (Rf_isNull(names)) return n == 0;
  size_t offset = 0;
  for (int k = 0; k < n; ++k) {
    const size_t len = Rf_length(VECTOR_ELT(obj->parameters, k));
    if (len == 0) continue;
    if (offset >= (size_t)obj->thetanames.size() || obj->thetanames[offset][0] == '\0') break;
    if (std::strcmp(obj->thetanames[offset], CHAR(STRING_ELT(names, k))) != 0) return false;
    offset += len;
  }
  return true;
}

// Weights and offsets in the parameter list are read on the tape as every other value is, except
// under the routes that admit only unit weights or zero offsets: they test the values once and then
// leave them out. (Every data item that the tape cannot read at all is refused at intake; the
// copies of y, exact_y and mspl_S_diag, are settled where they are read.)
template <class Type>
void trv_check_data_in_parameters(objective_function<Type>* obj, const trv_intake<Type>& in) {
  if (trv_in_parameter_list(obj, "weights_i")) {
    const char* route = in.estimator_id != TRV_ESTIMATOR_ML             ? "MSPL"
                        : in.use_exact_pair_marginal == 1                ? "the exact pair marginal"
                        : in.use_temporal_B == 1 && in.temporal_iid_total == 0 ? "the replicated temporal likelihood"
                        : in.integrate_gaussian_diag_B == 1              ? "Gaussian cell integration"
                        : in.standardize_column_coef == 1                ? "coefficient standardization"
                                                                         : NULL;
    if (route)
      trv_stop("Tarvelle_multi: weights_i cannot be read from the parameter list under %s, which takes "
               "unit weights only", route);
  }
  if (trv_in_parameter_list(obj, "offset_vec") && in.estimator_id != TRV_ESTIMATOR_ML)
    trv_stop("Tarvelle_multi: offset_vec cannot be read from the parameter list under MSPL, which takes "
             "zero offsets only");
}

// On/off switches are 0 or 1. Blocks test them for 1 and compositions for non-zero, so any other
// value would be taken as on by one test and as off by another (use_temporal_B 2 fitted iid site
// scores; use_re_int 2 left the intercepts without prior or term). Runs after the composition
// checks, which refuse a non-zero switch with their own messages. Not here: switches whose other
// values the model defines (any non-zero use_aghq, temporal_iid_total, use_spde, spde_lv_unique,
// has_mi, mi_family, the exact pair routes' "not 1"), the skip marks (2 keeps the prior), and the
// temporal codes, which the temporal block checks where it reads them.
inline void trv_check_switch(const char* name, int value) {
  if (value != 0 && value != 1) trv_stop("Tarvelle_multi: %s must be 0 or 1", name);
}

template <class Type>
void trv_check_switches(const trv_intake<Type>& in) {
  const struct {
    const char* name;
    int value;
  } switches[] = {
      {"use_rr_B", in.use_rr_B},
      {"use_temporal_B", in.use_temporal_B},
      {"use_temporal", in.use_temporal},
      {"use_lv_B", in.use_lv_B},
      {"use_diag_B", in.use_diag_B},
      {"use_rr_W", in.use_rr_W},
      {"use_diag_W", in.use_diag_W},
      {"use_rr_B_slope", in.use_rr_B_slope},
      {"use_diag_B_slope", in.use_diag_B_slope},
      {"use_propto", in.use_propto},
      {"use_diag_species", in.use_diag_species},
      {"use_diag_cluster2", in.use_diag_cluster2},
      {"use_equalto", in.use_equalto},
      {"use_spatial_column_slope", in.use_spatial_column_slope},
      {"use_spde_slope", in.use_spde_slope},
      {"use_spde_dep_slope", in.use_spde_dep_slope},
      {"use_spde_latent_slope", in.use_spde_latent_slope},
      {"report_obs_nll", in.report_obs_nll},
      {"use_phylo_rr", in.use_phylo_rr},
      {"structured_rho_sparse", in.structured_rho_sparse},
      {"structured_rho_spatial", in.structured_rho_spatial},
      {"structured_rho_estimated", in.structured_rho_estimated},
      {"exact_has_known_V", in.exact_has_known_V},
      {"use_phylo_diag", in.use_phylo_diag},
      {"use_phylo_slope", in.use_phylo_slope},
      {"use_phylo_slope_correlated", in.use_phylo_slope_correlated},
      {"use_phylo_column_slope", in.use_phylo_column_slope},
      {"use_column_coef_estimated_rho", in.use_column_coef_estimated_rho},
      {"use_phylo_dep_slope", in.use_phylo_dep_slope},
      {"use_phylo_latent_slope", in.use_phylo_latent_slope},
      {"use_re_int", in.use_re_int},
      {"has_mi_group", in.has_mi_group},
      {"has_mi_phylo", in.has_mi_phylo},
  };
  for (const auto& s : switches) trv_check_switch(s.name, s.value);
  // Per tier: 1 adds the tier's per-trait part, and every test of it is for 1.
  for (int k = 0; k < in.kernel_has_diag.size(); ++k)
    if (in.kernel_has_diag[k] != 0 && in.kernel_has_diag[k] != 1)
      trv_stop("Tarvelle_multi: kernel_has_diag entry %d is %d; it must be 0 or 1", k + 1, in.kernel_has_diag[k]);
}

// A double as R prints it in the builders' messages.
inline std::string trv_format_value(double x) {
  if (R_IsNA(x)) return "NA";
  if (std::isnan(x)) return "NaN";
  if (!R_FINITE(x)) return x > 0 ? "Inf" : "-Inf";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.15g", x);
  return buf;
}

// Whether this evaluation may test the values of a row item: always when it is data. From the
// parameter list only in a double evaluation whose parameter vector fills it (not on the tape,
// which keeps no test past its recording point, and not in TMB's getParameterOrder run, which
// may fill it with another item's values).
template <class Type>
bool trv_row_values_known(objective_function<Type>* obj, const char* name) {
  return !trv_in_parameter_list(obj, name) || (isDouble<Type>::value && trv_parameter_values_in_place(obj));
}

// Row values that no model can use, refused with the row (numbered from 1, as R numbers it) as the
// list builders refuse them. Runs after the composition checks, whose own messages refuse
// non-unit weights and non-zero offsets first.
template <class Type>
void trv_check_row_values(objective_function<Type>* obj, const trv_intake<Type>& in) {
  const int n_obs = in.y.size();
  for (int i = 0; i < n_obs; ++i)
    if (in.is_y_observed[i] != 0 && in.is_y_observed[i] != 1)
      trv_stop("Tarvelle_multi: is_y_observed row %d is %d; it must be 0 or 1 (1: the row is observed)", i + 1,
               in.is_y_observed[i]);
  if (trv_row_values_known(obj, "y"))
    for (int i = 0; i < n_obs; ++i) {
      const double y = asDouble(in.y[i]);
      if (in.is_y_observed[i] == 1 && !R_FINITE(y))
        trv_stop("Tarvelle_multi: y row %d is %s on an observed row; y must be finite where is_y_observed is 1",
                 i + 1, trv_format_value(y).c_str());
    }
  for (int j = 0; j < in.X_fix.cols(); ++j)
    for (int i = 0; i < n_obs; ++i) {
      const double x = asDouble(in.X_fix(i, j));
      if (!R_FINITE(x))
        trv_stop("Tarvelle_multi: X_fix row %d, column %d is %s; the design must be finite", i + 1, j + 1,
                 trv_format_value(x).c_str());
    }
  if (trv_row_values_known(obj, "offset_vec"))
    for (int i = 0; i < n_obs; ++i) {
      const double o = asDouble(in.offset_vec[i]);
      if (!R_FINITE(o))
        trv_stop("Tarvelle_multi: offset_vec row %d is %s; offsets must be finite", i + 1, trv_format_value(o).c_str());
    }
  if (trv_row_values_known(obj, "weights_i"))
    for (int i = 0; i < n_obs; ++i) {
      const double w = asDouble(in.weights_i[i]);
      if (!(R_FINITE(w) && w >= 0))
        trv_stop("Tarvelle_multi: weights_i row %d is %s; weights must be finite and >= 0 (0 leaves a row out)",
                 i + 1, trv_format_value(w).c_str());
    }
}

#endif

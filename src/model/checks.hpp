// Checks that run on the intake before any block is built. Each stops with an R error that names
// the item it refuses, so that bad input never reaches an unchecked index and never crashes R.
#ifndef TARVELLE_MODEL_CHECKS_HPP
#define TARVELLE_MODEL_CHECKS_HPP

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

#endif

// Coefficient standardization: the dependent column coefficients are estimated on a scale whose
// columns are a priori independent with unit variance, and the coefficients that enter eta are
// those times the Cholesky factor of the column covariance (the non-centred form). The form is
// admitted only for a plain maximum-likelihood Gaussian model with one row per site and trait,
// whose only column-coefficient block is the dependent column slope.
#ifndef TARVELLE_MODEL_STANDARDIZE_HPP
#define TARVELLE_MODEL_STANDARDIZE_HPP

template <class Type>
void trv_standardized_composition(objective_function<Type>* obj, const trv_intake<Type>& in) {
  const bool path = in.use_phylo_slope_correlated == 1 && in.use_phylo_column_slope == 1 && in.use_phylo_dep_slope == 1;
  bool ok = path && trv_reml_is_false(obj);
  const int must_be_off[] = {
      in.estimator_id, in.use_rr_W, in.use_lv_B, in.use_diag_W, in.use_rr_B_slope, in.use_diag_B_slope,
      in.use_propto, in.use_diag_species, in.use_diag_cluster2, in.use_equalto, in.use_spde,
      in.use_spatial_column_slope, in.use_spde_slope, in.use_spde_dep_slope, in.use_spde_latent_slope,
      in.n_kernel_tiers, in.use_phylo_latent_slope, in.use_re_int, in.has_mi, in.use_aghq};
  for (int v : must_be_off) ok = ok && v == 0;
  if (!ok) trv_stop("Tarvelle_multi: unsupported standardized Gaussian coefficient composition");
}

// Every row an observed unit-weight identity Gaussian row, and no two rows in one cell. With as
// many rows as cells, that fills every cell exactly once.
template <class Type>
void trv_standardized_cells(const trv_intake<Type>& in) {
  const int nt = in.n_traits, ns = in.n_sites;
  // In 64 bits: a large table must not wrap around to the row count.
  const long long N = (long long)nt * (long long)ns;
  const long long lengths[] = {(long long)in.y.size(),         (long long)in.family_id_vec.size(),
                               (long long)in.link_id_vec.size(), (long long)in.is_y_observed.size(),
                               (long long)in.weights_i.size(),   (long long)in.trait_id.size(),
                               (long long)in.site_id.size()};
  bool complete = nt >= 1 && ns >= 1;
  for (long long len : lengths) complete = complete && len == N;
  if (!complete) trv_stop("Tarvelle_multi: coefficient standardization requires a complete cell matrix");
  std::vector<int> count((size_t)N, 0);
  for (long long i = 0; i < N; ++i) {
    const int t = in.trait_id[i], s = in.site_id[i];
    // NaN weights fail the exact comparison.
    if (in.family_id_vec[i] != TRV_FAMILY_GAUSSIAN || in.link_id_vec[i] != TRV_LINK_STANDARD ||
        in.is_y_observed[i] != 1 || !(asDouble(in.weights_i[i]) == 1.0) || t < 0 || t >= nt || s < 0 || s >= ns)
      trv_stop("Tarvelle_multi: coefficient standardization requires observed unit-weight identity Gaussian rows");
    if (++count[(size_t)s * nt + t] != 1)
      trv_stop("Tarvelle_multi: coefficient standardization requires one observation per cell");
  }
}

// Composition checks of the standardized form, in their order; the first failure wins.
template <class Type>
void trv_check_standardization(objective_function<Type>* obj, const trv_intake<Type>& in) {
  if (in.standardize_column_coef != 1) return;
  trv_standardized_composition(obj, in);
  trv_standardized_cells(in);
}

// Physical coefficients of the standardized form: row r of every block times the lower-triangular
// C, B_phys[r, j] = sum over k <= j of C[j, k] B[r, k]. b is n x L x n_blocks, column-major.
template <class Type>
vector<Type> trv_standardized_coefficients(const matrix<Type>& C, const array<Type>& b, int n, int L, int n_blocks) {
  vector<Type> phys(b.size());
  phys.setZero();
  for (int c = 0; c < n_blocks; ++c)
    for (int r = 0; r < n; ++r)
      for (int j = 0; j < L; ++j) {
        Type v(0);
        for (int k = 0; k <= j; ++k) v += C(j, k) * b[r + n * (k + L * c)];
        phys[r + n * (j + L * c)] = v;
      }
  return phys;
}

#endif

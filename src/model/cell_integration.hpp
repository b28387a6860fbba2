// Gaussian cell integration: the unique site effect s_B(t, s) of a Gaussian cell is integrated out
// analytically instead of by the Laplace approximation. Its prior and its eta term are left out
// (site blocks, row pass), the Gaussian row's variance widens by psi_t = exp(2 theta_diag_B[t])
// (obs_loglik), and after the likelihood the effect's conditional mean and variance are reported.
//
// The route is exact only for a plain maximum-likelihood model whose Gaussian rows each hold one
// cell of a complete trait-by-site table (or, replicated over occasions, at least two rows per
// cell that the replicated temporal likelihood scores jointly); the composition check below
// refuses everything else before any block is built.
#ifndef TARVELLE_MODEL_CELL_INTEGRATION_HPP
#define TARVELLE_MODEL_CELL_INTEGRATION_HPP

template <class Type>
Type trv_cell_psi(const trv_intake<Type>& in, int t) {
  return exp(Type(2.0) * in.theta_diag_B[t]);
}

// The residual variance of a Gaussian row on this route. With independent occasions
// (temporal_iid_total non-zero) the residual term is carried elsewhere and the row's variance is
// the effect's alone. The likelihood and the conditional reports both read it here, so that the
// reported conditional moments are those of the model that was fitted.
template <class Type>
Type trv_cell_residual_variance(const trv_intake<Type>& in, Type sigma_G) {
  if (in.temporal_iid_total != 0) return Type(0);
  return sigma_G * sigma_G;
}

// Variance of a Gaussian row of trait t with its unique site effect integrated out.
template <class Type>
Type trv_cell_row_variance(const trv_intake<Type>& in, int t, Type sigma_G) {
  return trv_cell_psi(in, t) + trv_cell_residual_variance(in, sigma_G);
}

// Replicated mode: every cell holds the two or more occasions that the replicated temporal
// likelihood scores jointly, instead of exactly one row.
template <class Type>
bool trv_cell_replicated(const trv_intake<Type>& in) {
  return in.use_temporal_B == 1 && in.temporal_iid_total == 0;
}

template <class Type>
void trv_cell_composition(objective_function<Type>* obj, const trv_intake<Type>& in) {
  // Every other block either adds a term the closed form does not integrate over or scores the
  // rows by another route.
  const int must_be_off[] = {
      in.use_lv_B, in.use_rr_W, in.use_diag_W, in.estimator_id, in.use_rr_B_slope,
      in.use_diag_B_slope, in.use_propto, in.use_diag_species, in.use_diag_cluster2, in.use_equalto,
      in.use_spde, in.use_spatial_column_slope, in.use_spde_slope, in.use_spde_dep_slope,
      in.use_spde_latent_slope, in.n_kernel_tiers, in.use_phylo_latent_slope, in.use_re_int, in.has_mi,
      in.use_aghq};
  bool ok = trv_reml_is_false(obj) && in.use_diag_B == 1;
  for (int v : must_be_off) ok = ok && v == 0;
  ok = ok && (in.use_phylo_slope == 0 || in.use_phylo_column_slope == 1);
  if (!ok) trv_stop("Tarvelle_multi: unsupported Gaussian cell-integration composition");
}

template <class Type>
void trv_cell_table_shape(const trv_intake<Type>& in) {
  const char* msg = "Tarvelle_multi: Gaussian cell integration requires a complete cell matrix";
  const int n_obs = in.y.size();
  if (in.n_traits < 1 || in.n_sites < 1) trv_stop("%s", msg);
  // In 64 bits: a large table must not wrap around to n_obs.
  const long long cells = (long long)in.n_traits * (long long)in.n_sites;
  if (!trv_cell_replicated(in) && cells != n_obs) trv_stop("%s", msg);
  trv_require_shape(in.s_B.rows(), in.s_B.cols(), in.n_traits, in.n_sites, msg);
  if (in.diag_B_skip.size() != in.n_traits) trv_stop("%s", msg);
  const int lengths[] = {(int)in.family_id_vec.size(), (int)in.link_id_vec.size(), (int)in.is_y_observed.size(),
                         (int)in.weights_i.size(),     (int)in.trait_id.size(),    (int)in.site_id.size()};
  for (int len : lengths)
    if (len != n_obs) trv_stop("%s", msg);
}

// Every row an observed unit-weight identity Gaussian row, one per cell (at least two per cell in
// replicated mode). The shapes checked before make every index below safe.
template <class Type>
void trv_cell_rows(const trv_intake<Type>& in) {
  const bool replicated = trv_cell_replicated(in);
  const int nt = in.n_traits;
  std::vector<int> count((size_t)nt * (size_t)in.n_sites, 0);
  for (int i = 0; i < in.y.size(); ++i) {
    const int t = in.trait_id[i], s = in.site_id[i];
    if (in.family_id_vec[i] != TRV_FAMILY_GAUSSIAN || in.link_id_vec[i] != TRV_LINK_STANDARD ||
        in.is_y_observed[i] != 1 || asDouble(in.weights_i[i]) != 1.0 || t < 0 || t >= nt || s < 0 ||
        s >= in.n_sites)
      trv_stop("Tarvelle_multi: Gaussian cell integration requires observed unit-weight identity Gaussian rows");
    int& c = count[(size_t)s * nt + t];
    ++c;
    if (!replicated && c != 1) trv_stop("Tarvelle_multi: Gaussian cell integration has an invalid observation count");
  }
  for (int c : count)
    if (replicated ? c < 2 : c != 1)
      trv_stop("Tarvelle_multi: Gaussian cell integration has an incomplete temporal block");
}

// The composition, table and row checks of the route, in their order; the first failure wins.
template <class Type>
void trv_check_cell_integration(objective_function<Type>* obj, const trv_intake<Type>& in) {
  // The intake admits only 0 and 1; made again so that this check stands on its own.
  if (in.integrate_gaussian_diag_B != 0 && in.integrate_gaussian_diag_B != 1)
    trv_stop("Tarvelle_multi: integrate_gaussian_diag_B must be 0 or 1");
  if (in.integrate_gaussian_diag_B == 0) return;
  trv_cell_composition(obj, in);
  trv_cell_table_shape(in);
  for (int t = 0; t < in.n_traits; ++t)
    if (in.diag_B_skip[t] != 0) trv_stop("Tarvelle_multi: Gaussian cell integration cannot skip Psi coordinates");
  trv_cell_rows(in);
}

// Conditional mean and variance of each integrated effect given its cell's row, at the current
// parameters: with w = psi_t / (v + psi_t), mean w (y - eta) and variance w v, v the residual
// variance the likelihood used. Each row's eta gains its cell's mean, so that the reported eta is
// the fitted value including the unique effect. Replicated cells are left to the temporal block.
template <class Type>
void trv_cell_conditional_reports(objective_function<Type>* obj, const trv_intake<Type>& in, Type sigma_G,
                                  vector<Type>& eta) {
  if (in.integrate_gaussian_diag_B != 1 || in.use_temporal_B != 0) return;
  matrix<Type> s_B_conditional_mean(in.n_traits, in.n_sites);
  matrix<Type> s_B_conditional_variance(in.n_traits, in.n_sites);
  const Type v = trv_cell_residual_variance(in, sigma_G);
  // The composition check guarantees one row per cell, so every entry is written.
  for (int i = 0; i < eta.size(); ++i) {
    const int t = in.trait_id[i], s = in.site_id[i];
    const Type psi = trv_cell_psi(in, t);
    const Type w = psi / (v + psi);
    s_B_conditional_mean(t, s) = (in.y[i] - eta[i]) * w;
    s_B_conditional_variance(t, s) = w * v;
    eta[i] += s_B_conditional_mean(t, s);
  }
  REPORT(s_B_conditional_mean);
  ADREPORT(s_B_conditional_mean);
  REPORT(s_B_conditional_variance);
}

#endif

// Spatial slopes: covariate columns whose effect is a spatial field on the SPDE mesh. The base slope
// gives one field per column, shared by all traits, with a matrix-normal prior (row precision
// Q_spde, a column covariance in closed form for one or two columns or from a packed Cholesky
// factor for any number); the spatial column slope divides it per trait by a unit-scale field's
// standard deviation at the trait's location. The latent slope gives, per column, d unit-scale
// fields combined per trait through loadings.
#ifndef TARVELLE_MODEL_SPDE_SLOPES_HPP
#define TARVELLE_MODEL_SPDE_SLOPES_HPP

// What the per-row pass reads of the spatial slopes.
template <class Type>
struct trv_spde_slopes {
  matrix<Type> slope_obs;                 // spde_slope_obs: n_obs x max(1, J)
  vector<Type> spatial_column_scale;      // n_traits, all 1 without the column slope
  std::vector<matrix<Type> > Lambda_slope;  // one n_traits x d slice per column l
  std::vector<matrix<Type> > lat_obs;       // spde_lat_obs: one n_obs x d slice per column l
};

// Column j of a two-dimensional array, or field (k, l) of a three-dimensional one, as a vector of
// its first dimension (column-major storage).
template <class Type>
vector<Type> trv_array_column(const array<Type>& a, int j) {
  const int n = a.dim[0];
  vector<Type> v(n);
  for (int r = 0; r < n; ++r) v[r] = a.data()[r + (long long)j * n];
  return v;
}

template <class Type>
Type trv_array_at(const array<Type>& a, int i, int j) {
  return a.data()[i + (long long)j * a.dim[0]];
}

// The spatial column slope: per-trait scales 1 / sqrt(V[t, t]) with V = A_column Q^-1 A_column'.
template <class Type>
vector<Type> trv_spatial_column_scale(objective_function<Type>* obj, const trv_intake<Type>& in,
                                      trv_spde_precision<Type>& prec) {
  const int nt = in.n_traits;
  trv_require_shape(in.A_column.rows(), in.A_column.cols(), nt, prec.n_mesh,
                    "Tarvelle_multi: A_column must be n_traits x n_mesh");
  prec.build_forms(in);
  matrix<Type> V(nt, nt);
  for (int b = 0; b < nt; ++b)
    for (int a = 0; a < nt; ++a) V(a, b) = prec.forms[prec.n_diag + a + b * nt];
  vector<Type> spatial_column_variance_raw(nt), scale(nt);
  for (int t = 0; t < nt; ++t) {
    // Tested on the recorded values: the scale would be infinite or not a number otherwise.
    const double v = asDouble(V(t, t));
    if (!R_finite(v) || !(v > 0)) trv_stop("Tarvelle_multi: projected spatial column variance must be finite and positive");
    spatial_column_variance_raw[t] = V(t, t);
    scale[t] = Type(1) / sqrt(V(t, t));
  }
  matrix<Type> spatial_column_K(nt, nt);
  for (int a = 0; a < nt; ++a)
    for (int b = 0; b < nt; ++b) spatial_column_K(a, b) = a == b ? Type(1) : V(a, b) * scale[a] * scale[b];
  REPORT(spatial_column_variance_raw);
  REPORT(spatial_column_K);
  return scale;
}

// Matrix-normal prior with row precision Q_spde and column covariance Sigma = T T', from the J GMRF
// terms and the J (J + 1) / 2 quadratic forms w_j' Q w_k, never the Kronecker covariance.
template <class Type>
Type trv_spde_dep_slope_nll(objective_function<Type>* obj, const trv_intake<Type>& in, trv_spde_precision<Type>& prec,
                            const std::vector<vector<Type> >& w) {
  const int J = w.size();
  if (in.theta_spde_dep_chol.size() != J * (J + 1) / 2)
    trv_stop("Tarvelle_multi: theta_spde_dep_chol has wrong length for spatial_dep slope");
  matrix<Type> T = trv_unpack_dep_chol(in.theta_spde_dep_chol, J);
  matrix<Type> Sigma_field = T * T.transpose();
  matrix<Type> Sigma_inv = atomic::matinv(Sigma_field);
  Type log_det(0);
  for (int j = 0; j < J; ++j) log_det += Type(2) * in.theta_spde_dep_chol[j];
  vector<Type> sd_spde_b(J);
  for (int j = 0; j < J; ++j) sd_spde_b[j] = sqrt(Sigma_field(j, j));
  matrix<Type> cor_spde_field(J, J);
  for (int a = 0; a < J; ++a)
    for (int b = 0; b < J; ++b) cor_spde_field(a, b) = Sigma_field(a, b) / (sd_spde_b[a] * sd_spde_b[b]);
  REPORT(sd_spde_b);
  REPORT(cor_spde_field);
  REPORT(Sigma_field);
  Type nll(0);
  matrix<Type> G(J, J);
  for (int j = 0; j < J; ++j) {
    nll += prec.gmrf(w[j]);
    const vector<Type> Qw = trv_project(prec.Q, w[j]);
    for (int k = 0; k <= j; ++k) G(j, k) = G(k, j) = (w[k] * Qw).sum();
  }
  Type tr_inv(0), tr(0);
  for (int a = 0; a < J; ++a) {
    tr += G(a, a);
    for (int b = 0; b < J; ++b) tr_inv += Sigma_inv(a, b) * G(b, a);
  }
  return nll + Type(0.5) * (tr_inv - tr) + Type(0.5) * Type(prec.n_mesh) * log_det;
}

// The closed form for one or two columns: standard deviations and, for two, one correlation.
template <class Type>
Type trv_spde_closed_slope_nll(objective_function<Type>* obj, const trv_intake<Type>& in, trv_spde_precision<Type>& prec,
                               const std::vector<vector<Type> >& w) {
  const int J = w.size();
  if (in.log_sd_spde_b.size() != J) trv_stop("Tarvelle_multi: log_sd_spde_b has wrong length");
  if (in.atanh_cor_spde_b.size() != J * (J - 1) / 2) trv_stop("Tarvelle_multi: atanh_cor_spde_b has wrong length");
  vector<Type> sd_spde_b = exp(in.log_sd_spde_b);
  REPORT(sd_spde_b);
  if (J == 1) return prec.scaled_nll(w[0], sd_spde_b[0]);
  const Type x = in.atanh_cor_spde_b[0], l0 = in.log_sd_spde_b[0], l1 = in.log_sd_spde_b[1];
  const Type r = trv_capped_tanh(x), ell = trv_log1m_capped_tanh2(x);
  // The entries of the inverse of the 2 x 2 covariance, in logs so that none overflows.
  const Type c11 = exp(Type(-2) * l0 - ell), c22 = exp(Type(-2) * l1 - ell), c12 = -r * exp(-l0 - l1 - ell);
  const Type log_det = Type(2) * l0 + Type(2) * l1 + ell;
  vector<Type> cor_spde_b(1);
  cor_spde_b[0] = r;
  REPORT(cor_spde_b);
  const Type q0 = prec.gmrf.Quadform(w[0]), q1 = prec.gmrf.Quadform(w[1]);
  const Type q01 = (w[0] * trv_project(prec.Q, w[1])).sum();
  return prec.gmrf(w[0]) + prec.gmrf(w[1]) +
         Type(0.5) * ((c11 - Type(1)) * q0 + (c22 - Type(1)) * q1 + Type(2) * c12 * q01) +
         Type(0.5) * Type(prec.n_mesh) * log_det;
}

template <class Type>
void trv_spde_base_slope(objective_function<Type>* obj, const trv_intake<Type>& in, trv_spde_precision<Type>& prec,
                         trv_spde_slopes<Type>& sl, Type& nll) {
  if (in.use_spde_slope != 1) return;
  const int J = in.n_lhs_cols_spde;
  const bool dep = in.use_spde_dep_slope == 1;
  if (!dep && J != 1 && J != 2) trv_stop("Tarvelle_multi: n_lhs_cols_spde must be 1 or 2 in the base SPDE slope");
  if (dep && J < 1) trv_stop("Tarvelle_multi: n_lhs_cols_spde must be >= 1 in the spatial_dep slope path");
  if (in.omega_spde_aug.dim.size() != 2) trv_stop("Tarvelle_multi: omega_spde_aug must be a 2D array");
  if (in.Z_spde_aug.dim.size() != 2) trv_stop("Tarvelle_multi: Z_spde_aug must be a 2D array");
  if (in.omega_spde_aug.dim[1] != J || in.Z_spde_aug.dim[1] != J)
    trv_stop("Tarvelle_multi: n_lhs_cols_spde does not match augmented SPDE arrays");
  if (in.Z_spde_aug.dim[0] != in.y.size()) trv_stop("Tarvelle_multi: Z_spde_aug first dimension must equal n_obs");
  if (in.omega_spde_aug.dim[0] != prec.n_mesh) trv_stop("Tarvelle_multi: omega_spde_aug must have n_mesh rows");
  if (in.use_spatial_column_slope == 1) sl.spatial_column_scale = trv_spatial_column_scale(obj, in, prec);
  std::vector<vector<Type> > w;
  for (int j = 0; j < J; ++j) w.push_back(trv_array_column(in.omega_spde_aug, j));
  nll += dep ? trv_spde_dep_slope_nll(obj, in, prec, w) : trv_spde_closed_slope_nll(obj, in, prec, w);
  Type kappa_s = prec.kappa;
  REPORT(kappa_s);
}

template <class Type>
void trv_spde_latent_slope(objective_function<Type>* obj, const trv_intake<Type>& in, trv_spde_precision<Type>& prec,
                           trv_spde_slopes<Type>& sl, Type& nll) {
  if (in.use_spde_latent_slope != 1) return;
  const int L = in.n_lhs_cols_spde_lat, d = in.d_spde_slope, nt = in.n_traits;
  const array<Type>& g = in.g_spde_slope;
  if (L != 1 && L != 2) trv_stop("Tarvelle_multi: n_lhs_cols_spde_lat must be 1 or 2");
  if (g.dim.size() != 3) trv_stop("Tarvelle_multi: g_spde_slope must be a 3D array");
  if (g.dim[1] != d) trv_stop("Tarvelle_multi: g_spde_slope second dimension must equal d_spde_slope");
  if (g.dim[2] != L) trv_stop("Tarvelle_multi: g_spde_slope third dimension must equal n_lhs_cols_spde_lat");
  trv_require_shape(in.Z_spde_lat.rows(), in.Z_spde_lat.cols(), in.y.size(), L,
                    "Tarvelle_multi: Z_spde_lat must be n_obs x n_lhs_cols_spde_lat");
  if (g.dim[0] != prec.n_mesh) trv_stop("Tarvelle_multi: g_spde_slope must have n_mesh rows");
  const long long P = (long long)d * nt - (long long)d * (d - 1) / 2;
  if ((long long)in.theta_rr_spde_slope.size() != L * P) trv_stop("Tarvelle_multi: theta_rr_spde_slope has wrong length");
  for (int l = 0; l < L; ++l)
    sl.Lambda_slope.push_back(trv_unpack_rr_loadings(vector<Type>(in.theta_rr_spde_slope.segment(l * P, P)), nt, d));
  // Unit-scale fields: the loadings carry the scale.
  for (int l = 0; l < L; ++l)
    for (int k = 0; k < d; ++k) nll += prec.gmrf(trv_array_column(g, k + l * d));
  array<Type> Lambda_spde_slope(nt, d, L);
  for (int l = 0; l < L; ++l)
    for (int k = 0; k < d; ++k)
      for (int t = 0; t < nt; ++t) Lambda_spde_slope(t, k, l) = sl.Lambda_slope[l](t, k);
  // With one column the slope slice is a zero matrix of its own; nothing reads past the columns.
  matrix<Type> Sigma_spde_slope_intercept = sl.Lambda_slope[0] * sl.Lambda_slope[0].transpose();
  matrix<Type> Sigma_spde_slope_slope =
      L == 2 ? matrix<Type>(sl.Lambda_slope[1] * sl.Lambda_slope[1].transpose()) : trv_zeros<Type>(nt, nt);
  REPORT(Lambda_spde_slope);
  REPORT(Sigma_spde_slope_intercept);
  REPORT(Sigma_spde_slope_slope);
}

template <class Type>
trv_spde_slopes<Type> trv_build_spde_slopes(objective_function<Type>* obj, const trv_intake<Type>& in,
                                            trv_spde_precision<Type>& prec, Type& nll) {
  trv_spde_slopes<Type> sl;
  sl.spatial_column_scale = vector<Type>(std::max(0, in.n_traits));
  sl.spatial_column_scale.fill(Type(1));
  trv_spde_base_slope(obj, in, prec, sl, nll);
  trv_spde_latent_slope(obj, in, prec, sl, nll);
  return sl;
}

// The per-row slope tables, after every block prior.
template <class Type>
void trv_project_spde_slopes(const trv_intake<Type>& in, trv_spde_slopes<Type>& sl) {
  const int n_obs = in.y.size();
  if (in.use_spde_slope == 1) {
    const int J = in.n_lhs_cols_spde;
    const bool column = in.use_spatial_column_slope == 1;
    sl.slope_obs = trv_zeros<Type>(n_obs, std::max(1, J));
    for (int j = 0; j < J; ++j) {
      const vector<Type> w = trv_project(in.A_proj, trv_array_column(in.omega_spde_aug, j));
      for (int i = 0; i < n_obs; ++i) sl.slope_obs(i, j) = column ? sl.spatial_column_scale[in.trait_id[i]] * w[i] : w[i];
    }
  }
  if (in.use_spde_latent_slope == 1) {
    const int L = in.n_lhs_cols_spde_lat, d = in.d_spde_slope;
    for (int l = 0; l < L; ++l) {
      matrix<Type> obs = trv_zeros<Type>(n_obs, std::max(1, d));
      for (int k = 0; k < d; ++k) obs.col(k) = trv_project(in.A_proj, trv_array_column(in.g_spde_slope, k + l * d)).matrix();
      sl.lat_obs.push_back(obs);
    }
  }
}

// The slope terms of row i, in the order of the per-row pass; each assumes its block is on.
template <class Type>
struct trv_spde_slope_terms {
  const trv_intake<Type>& in;
  const trv_spde_slopes<Type>& sl;

  Type base(int i) const {
    Type a(0);
    for (int j = 0; j < in.n_lhs_cols_spde; ++j) a += sl.slope_obs(i, j) * trv_array_at(in.Z_spde_aug, i, j);
    return a;
  }

  Type latent(int i, int t) const {
    Type a(0);
    for (int l = 0; l < in.n_lhs_cols_spde_lat; ++l) {
      Type s(0);
      for (int k = 0; k < in.d_spde_slope; ++k) s += sl.Lambda_slope[l](t, k) * sl.lat_obs[l](i, k);
      a += in.Z_spde_lat(i, l) * s;
    }
    return a;
  }
};

#endif

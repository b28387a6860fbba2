// Phylogenetic random slopes: coefficients that vary along a phylogeny and multiply per-row
// covariates. The legacy slope has one coefficient per node of the slope phylogeny; the augmented
// slope has L columns per node, with a 2 x 2 closed-form column covariance or a packed Cholesky
// factor (the dependent path, matrix-normal, optionally with an estimated row correlation on a
// spectral source and in the standardized form); the latent slope puts reduced-rank loadings per
// column on unit-scale fields over the augmented tree. Every log-determinant comes with the data
// or from eigenvalues, never from a factorization.
#ifndef TARVELLE_MODEL_PHYLO_SLOPES_HPP
#define TARVELLE_MODEL_PHYLO_SLOPES_HPP

// What the per-row pass reads of the slopes. Arrays are kept flat (column-major, first index
// fastest) with their dimensions beside them.
template <class Type>
struct trv_phylo_slopes {
  vector<Type> b_phy_aug_physical;  // n_src x L x n_blocks: the coefficients that enter eta
  int n_src = 0, n_cols = 0, n_blocks = 0;
  std::vector<matrix<Type>> Lambda_phy_slope;  // latent slope: one n_traits x d matrix per column
};

// tr(F^-1 A' K^-1 A F^-T): K^-1 = Q, or in mode 1 the spectral inverse
// diag(inv_d) U diag(1 / ((1 - rho) + rho lambda)) U' diag(inv_d). Only A's dimensions bound the
// loops; the callers check every other shape.
template <class Type>
Type trv_column_coef_quad(const matrix<Type>& A, const matrix<Type>& F, const Eigen::SparseMatrix<Type>& Q, int mode,
                          const matrix<Type>& U, const vector<Type>& lambda, const vector<Type>& inv_d, Type rho) {
  const int m = A.rows(), L = A.cols();
  if (m == 0 || L == 0) return Type(0);
  // Whitening: X F' = A, row by row by forward substitution.
  matrix<Type> X(m, L);
  X.setZero();
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < L; ++j) {
      Type v = A(i, j);
      for (int k = 0; k < j; ++k) v -= F(j, k) * X(i, k);
      X(i, j) = v / F(j, j);
    }
  Type q(0);
  if (mode == 1) {
    // Y = U' diag(inv_d) X as one matrix-product operator on the tape: this prior is dense in the
    // coefficients, and with m^2 L taped scalar products the first build of the Laplace Hessian
    // took about three times longer (bench/phylo_slopes).
    matrix<Type> W(m, L);
    for (int r = 0; r < m; ++r)
      for (int j = 0; j < L; ++j) W(r, j) = inv_d[r] * X(r, j);
    matrix<Type> Ut = U.block(0, 0, m, m).transpose();
    const matrix<Type> Y = atomic::matmul(Ut, W);
    for (int j = 0; j < L; ++j)
      for (int k = 0; k < m; ++k) q += Y(k, j) * Y(k, j) / ((Type(1) - rho) + rho * lambda[k]);
  } else {
    for (int j = 0; j < L; ++j) q += trv_quadform(Q, vector<Type>(X.col(j)));
  }
  return q;
}

// x' Q y over the stored entries of a sparse Q.
template <class Type>
Type trv_bilinear(const Eigen::SparseMatrix<Type>& Q, const vector<Type>& x, const vector<Type>& y) {
  Type q(0);
  for (int k = 0; k < Q.outerSize(); ++k)
    for (typename Eigen::SparseMatrix<Type>::InnerIterator it(Q, k); it; ++it) q += x[it.row()] * it.value() * y[it.col()];
  return q;
}

inline bool trv_ids_below(const vector<int>& id, int n) {
  for (int i = 0; i < id.size(); ++i)
    if (id[i] < 0 || id[i] >= n) return false;
  return true;
}

// Column j of block c of an n x L x n_blocks array.
template <class Type>
vector<Type> trv_slope_column(const array<Type>& b, int n, int L, int j, int c) {
  vector<Type> x(n);
  for (int r = 0; r < n; ++r) x[r] = b[r + n * (j + L * c)];
  return x;
}

template <class Type>
void trv_legacy_slope(objective_function<Type>* obj, const trv_intake<Type>& in, Type& nll) {
  const int n = in.n_aug_phy_slope, n_obs = in.y.size();
  if (n != in.b_phy_slope.size() || n != in.Ainv_phy_slope.rows() || n != in.Ainv_phy_slope.cols() ||
      in.phylo_slope_aug_id.size() != n_obs)
    trv_stop("Tarvelle_multi: legacy phylo_slope dimensions are inconsistent");
  if (!trv_ids_below(in.phylo_slope_aug_id, n)) trv_stop("Tarvelle_multi: legacy phylo_slope RHS map is out of bounds");
  trv_check_row_length("x_phy_slope", in.x_phy_slope.size(), n_obs);
  const Type sigma = exp(in.log_sigma_slope);
  const Type q = trv_quadform(in.Ainv_phy_slope, in.b_phy_slope);
  nll += trv_gaussian_field_nll(n, Type(2 * n) * in.log_sigma_slope + in.log_det_A_phy_slope, q / (sigma * sigma));
  Type sigma_slope = sigma;
  REPORT(sigma_slope);
}

// The nodes the augmented slope lives on: the slope phylogeny (column slope) or the augmented
// tree of the phylogenetic blocks.
template <class Type>
struct trv_slope_source {
  int n;
  const Eigen::SparseMatrix<Type>* Q;
  Type logdet;
};

template <class Type>
trv_slope_source<Type> trv_check_slope_source(const trv_intake<Type>& in, bool dependent) {
  const int n_obs = in.y.size();
  if (in.use_phylo_column_slope == 1) {
    const int n = in.n_aug_phy_slope;
    if (n < 1 || n != in.Ainv_phy_slope.rows() || n != in.Ainv_phy_slope.cols() || in.phylo_slope_aug_id.size() != n_obs)
      trv_stop("Tarvelle_multi: column-slope phylogenetic source dimensions are inconsistent");
    if (!trv_ids_below(in.phylo_slope_aug_id, n)) trv_stop("Tarvelle_multi: column-slope RHS map is out of bounds");
    if (in.use_column_coef_estimated_rho == 1 &&
        (in.column_coef_source_U.rows() != n || in.column_coef_source_U.cols() != n ||
         in.column_coef_source_lambda.size() != n || in.column_coef_source_inv_d.size() != n))
      trv_stop("Tarvelle_multi: estimated-rho spectral source dimensions are inconsistent");
    return {n, &in.Ainv_phy_slope, in.log_det_A_phy_slope};
  }
  // The spectral source describes the slope phylogeny's nodes; on the augmented tree its
  // quadratic form and its log-determinant would count different nodes.
  if (dependent && in.use_column_coef_estimated_rho == 1)
    trv_stop("Tarvelle_multi: use_column_coef_estimated_rho requires use_phylo_column_slope = 1");
  trv_check_count("n_aug_phy", in.n_aug_phy);
  trv_require_shape(in.Ainv_phy_rr.rows(), in.Ainv_phy_rr.cols(), in.n_aug_phy, in.n_aug_phy,
                    "Tarvelle_multi: Ainv_phy_rr must be n_aug_phy x n_aug_phy");
  trv_check_row_length("species_aug_id", in.species_aug_id.size(), n_obs);
  trv_check_ids("species_aug_id", in.species_aug_id, in.n_aug_phy);
  return {in.n_aug_phy, &in.Ainv_phy_rr, in.log_det_A_phy_rr};
}

// Closed form: one column with its standard deviation, or two with a capped correlation.
template <class Type>
void trv_closed_form_slope(objective_function<Type>* obj, const trv_intake<Type>& in, const trv_phylo_slopes<Type>& ps,
                           const trv_slope_source<Type>& src, Type& nll) {
  const int L = ps.n_cols, n = src.n;
  if (in.log_sd_b.size() != L) trv_stop("Tarvelle_multi: log_sd_b has wrong length");
  if (in.atanh_cor_b.size() != L * (L - 1) / 2) trv_stop("Tarvelle_multi: atanh_cor_b has wrong length");
  vector<Type> sd_b = exp(in.log_sd_b);
  REPORT(sd_b);
  const Type log2pi(TRV_LOG_2PI);
  if (L == 1) {
    for (int c = 0; c < ps.n_blocks; ++c) {
      const Type q = trv_quadform(*src.Q, trv_slope_column(in.b_phy_aug, n, L, 0, c));
      nll += trv_gaussian_field_nll(n, Type(2 * n) * in.log_sd_b[0] + src.logdet, q / (sd_b[0] * sd_b[0]));
    }
    return;
  }
  const Type l0 = in.log_sd_b[0], l1 = in.log_sd_b[1], a = in.atanh_cor_b[0];
  const Type r = trv_capped_tanh(a), g = trv_log1m_capped_tanh2(a);
  // The inverse of the 2 x 2 covariance, written from the logs so that it stays finite at the cap.
  const Type P00 = exp(-Type(2) * l0 - g), P11 = exp(-Type(2) * l1 - g), P01 = -r * exp(-l0 - l1 - g);
  const Type log_det_Sigma = Type(2) * l0 + Type(2) * l1 + g;
  vector<Type> cor_b(1);
  cor_b[0] = r;
  REPORT(cor_b);
  for (int c = 0; c < ps.n_blocks; ++c) {
    const vector<Type> x0 = trv_slope_column(in.b_phy_aug, n, L, 0, c), x1 = trv_slope_column(in.b_phy_aug, n, L, 1, c);
    const Type q00 = trv_quadform(*src.Q, x0), q11 = trv_quadform(*src.Q, x1), q01 = trv_bilinear(*src.Q, x0, x1);
    nll += Type(0.5) * (Type(n) * log_det_Sigma + Type(2 * n) * log2pi + Type(2) * src.logdet + P00 * q00 +
                        Type(2) * P01 * q01 + P11 * q11);
  }
}

// Dependent path: the matrix-normal prior with column covariance C C' and row covariance the
// source's, or K(rho) on the spectral source. The standardized form whitens with the identity and
// moves C into the physical coefficients instead.
template <class Type>
void trv_dependent_slope(objective_function<Type>* obj, const trv_intake<Type>& in, trv_phylo_slopes<Type>& ps,
                         const trv_slope_source<Type>& src, Type& nll) {
  const int L = ps.n_cols, n = src.n;
  if (in.theta_dep_chol.size() != L * (L + 1) / 2)
    trv_stop("Tarvelle_multi: theta_dep_chol has wrong length for phylo_dep slope");
  const matrix<Type> C = trv_unpack_dep_chol(in.theta_dep_chol, L);
  matrix<Type> Sigma_b_dep = C * C.transpose();
  Type log_det_Sigma(0);
  for (int i = 0; i < L; ++i) log_det_Sigma += Type(2) * in.theta_dep_chol[i];
  vector<Type> sd_b(L);
  for (int i = 0; i < L; ++i) sd_b[i] = sqrt(Sigma_b_dep(i, i));
  REPORT(sd_b);
  ADREPORT(sd_b);
  matrix<Type> cor_b_mat(L, L);
  for (int a = 0; a < L; ++a)
    for (int b = 0; b < L; ++b) cor_b_mat(a, b) = Sigma_b_dep(a, b) / (sd_b[a] * sd_b[b]);
  REPORT(cor_b_mat);
  REPORT(Sigma_b_dep);

  const bool standardized = in.standardize_column_coef == 1;
  matrix<Type> F = C;
  if (standardized) {
    F = trv_zeros<Type>(L, L);
    for (int i = 0; i < L; ++i) F(i, i) = Type(1);
    ps.b_phy_aug_physical = trv_standardized_coefficients(C, in.b_phy_aug, n, L, ps.n_blocks);
  }

  const Type rho = Type(1) / (Type(1) + exp(-in.eta_column_coef_rho));
  Type K_logdet = src.logdet;
  if (in.use_column_coef_estimated_rho == 1) {
    K_logdet = in.column_coef_source_logdet_D2;
    for (int r = 0; r < in.n_aug_phy_slope; ++r)
      K_logdet += log(rho * in.column_coef_source_lambda[r] + (Type(1) - rho));
    Type column_coef_rho = rho, column_coef_logdet_K_rho = K_logdet;
    REPORT(column_coef_rho);
    ADREPORT(column_coef_rho);
    REPORT(column_coef_logdet_K_rho);
  }
  const Type rows_logdet = standardized ? Type(0) : Type(n) * log_det_Sigma;
  for (int c = 0; c < ps.n_blocks; ++c) {
    matrix<Type> B(n, L);
    for (int j = 0; j < L; ++j) B.col(j) = trv_slope_column(in.b_phy_aug, n, L, j, c).matrix();
    const Type q = trv_column_coef_quad(B, F, *src.Q, in.use_column_coef_estimated_rho, in.column_coef_source_U,
                                        in.column_coef_source_lambda, in.column_coef_source_inv_d, rho);
    nll += Type(0.5) * (Type(L) * K_logdet + rows_logdet + Type(n * L) * Type(TRV_LOG_2PI) + q);
  }
}

template <class Type>
void trv_augmented_slope(objective_function<Type>* obj, const trv_intake<Type>& in, trv_phylo_slopes<Type>& ps,
                         Type& nll) {
  const int L = in.n_lhs_cols, n_obs = in.y.size();
  const bool dependent = in.use_phylo_dep_slope == 1;
  if (!dependent && L != 1 && L != 2)
    trv_stop("Tarvelle_multi: n_lhs_cols must be 1 or 2 in the closed-form augmented path");
  if (dependent && L < 1) trv_stop("Tarvelle_multi: n_lhs_cols must be >= 1 in the phylo_dep slope path");
  const vector<int>& db = in.b_phy_aug.dim;
  const vector<int>& dz = in.Z_phy_aug.dim;
  if (db.size() != 3 || dz.size() != 3) trv_stop("Tarvelle_multi: b_phy_aug and Z_phy_aug must be 3D arrays");
  const trv_slope_source<Type> src = trv_check_slope_source(in, dependent);
  if (db[0] != src.n) trv_stop("Tarvelle_multi: b_phy_aug first dimension has wrong phylogenetic source size");
  if (db[1] != L || dz[1] != L) trv_stop("Tarvelle_multi: n_lhs_cols does not match augmented phylo arrays");
  if (dz[0] != n_obs) trv_stop("Tarvelle_multi: Z_phy_aug first dimension must equal n_obs");
  if (db[2] != dz[2]) trv_stop("Tarvelle_multi: Z_phy_aug and b_phy_aug block counts differ");
  ps.n_src = src.n;
  ps.n_cols = L;
  ps.n_blocks = db[2];
  ps.b_phy_aug_physical = vector<Type>(in.b_phy_aug.size());
  for (int k = 0; k < in.b_phy_aug.size(); ++k) ps.b_phy_aug_physical[k] = in.b_phy_aug[k];
  if (dependent)
    trv_dependent_slope(obj, in, ps, src, nll);
  else
    trv_closed_form_slope(obj, in, ps, src, nll);
}

// Latent slope: per column j, loadings Lambda_j (n_traits x d) on d unit-scale fields over the
// augmented tree.
template <class Type>
void trv_latent_phylo_slope(objective_function<Type>* obj, const trv_intake<Type>& in, trv_phylo_slopes<Type>& ps,
                            Type& nll) {
  if (in.use_phylo_latent_slope != 1) return;
  const int d = in.d_phy_slope, J = in.n_lhs_cols_lat, n_obs = in.y.size(), n = in.n_aug_phy;
  if (J != 1 && J != 2) trv_stop("Tarvelle_multi: n_lhs_cols_lat must be 1 or 2");
  const vector<int>& dg = in.g_phy_slope.dim;
  if (dg.size() != 3) trv_stop("Tarvelle_multi: g_phy_slope must be a 3D array");
  if (dg[0] != n) trv_stop("Tarvelle_multi: g_phy_slope first dimension must equal n_aug_phy");
  if (dg[1] != d) trv_stop("Tarvelle_multi: g_phy_slope second dimension must equal d_phy_slope");
  if (dg[2] != J) trv_stop("Tarvelle_multi: g_phy_slope third dimension must equal n_lhs_cols_lat");
  trv_require_shape(in.Z_phy_lat.rows(), in.Z_phy_lat.cols(), n_obs, J,
                    "Tarvelle_multi: Z_phy_lat must be n_obs x n_lhs_cols_lat");
  // In 64 bits, so that no wrapped product lets a slice run past the vector.
  const long long P = (long long)in.n_traits * d - (long long)d * (d - 1) / 2;
  if (J * P != (long long)in.theta_rr_phy_slope.size()) trv_stop("Tarvelle_multi: theta_rr_phy_slope has wrong length");
  trv_require_shape(in.Ainv_phy_rr.rows(), in.Ainv_phy_rr.cols(), n, n,
                    "Tarvelle_multi: Ainv_phy_rr must be n_aug_phy x n_aug_phy");
  trv_check_row_length("species_aug_id", in.species_aug_id.size(), n_obs);
  trv_check_ids("species_aug_id", in.species_aug_id, n);
  for (int j = 0; j < J; ++j)
    ps.Lambda_phy_slope.push_back(trv_unpack_rr_loadings(vector<Type>(in.theta_rr_phy_slope.segment(j * P, P)),
                                                         in.n_traits, d));
  for (int j = 0; j < J; ++j)
    for (int k = 0; k < d; ++k) {
      vector<Type> g(n);
      for (int r = 0; r < n; ++r) g[r] = in.g_phy_slope[r + n * (k + d * j)];
      nll += trv_gaussian_field_nll(n, in.log_det_A_phy_rr, trv_quadform(in.Ainv_phy_rr, g));
    }
  array<Type> Lambda_phy_slope(in.n_traits, d, J);
  for (int j = 0; j < J; ++j)
    for (int k = 0; k < d; ++k)
      for (int t = 0; t < in.n_traits; ++t) Lambda_phy_slope(t, k, j) = ps.Lambda_phy_slope[j](t, k);
  const matrix<Type>& M0 = ps.Lambda_phy_slope[0];
  matrix<Type> Sigma_phy_slope_intercept = M0 * M0.transpose();
  matrix<Type> Sigma_phy_slope_slope = trv_zeros<Type>(in.n_traits, in.n_traits);
  if (J == 2) Sigma_phy_slope_slope = ps.Lambda_phy_slope[1] * ps.Lambda_phy_slope[1].transpose();
  REPORT(Lambda_phy_slope);
  REPORT(Sigma_phy_slope_intercept);
  REPORT(Sigma_phy_slope_slope);
}

// The slope blocks, in their order: the augmented slope or else the legacy one, the report of the
// physical coefficients, the latent slope.
template <class Type>
trv_phylo_slopes<Type> trv_build_phylo_slopes(objective_function<Type>* obj, const trv_intake<Type>& in, Type& nll) {
  trv_phylo_slopes<Type> ps;
  if (in.use_phylo_slope_correlated == 1)
    trv_augmented_slope(obj, in, ps, nll);
  else if (in.use_phylo_slope == 1)
    trv_legacy_slope(obj, in, nll);
  if (in.standardize_column_coef == 1) {
    array<Type> b_phy_aug_physical(ps.n_src, ps.n_cols, ps.n_blocks);
    for (int k = 0; k < ps.b_phy_aug_physical.size(); ++k) b_phy_aug_physical(k) = ps.b_phy_aug_physical[k];
    REPORT(b_phy_aug_physical);
    ADREPORT(b_phy_aug_physical);
  }
  trv_latent_phylo_slope(obj, in, ps, nll);
  return ps;
}

// The slope terms of row i, in the order of the per-row pass; each assumes its block is on.
template <class Type>
struct trv_phylo_slope_row_terms {
  const trv_intake<Type>& in;
  const trv_phylo_slopes<Type>& ps;

  Type augmented(int i) const {
    const int a = in.use_phylo_column_slope == 1 ? in.phylo_slope_aug_id[i] : in.species_aug_id[i];
    const int n_obs = in.y.size(), L = ps.n_cols;
    Type v(0);
    for (int c = 0; c < ps.n_blocks; ++c)
      for (int j = 0; j < L; ++j)
        v += ps.b_phy_aug_physical[a + ps.n_src * (j + L * c)] * in.Z_phy_aug[i + n_obs * (j + L * c)];
    return v;
  }

  Type legacy(int i) const { return in.b_phy_slope[in.phylo_slope_aug_id[i]] * in.x_phy_slope[i]; }

  Type latent(int i, int t) const {
    const int a = in.species_aug_id[i], n = in.n_aug_phy, d = in.d_phy_slope;
    Type v(0);
    for (int j = 0; j < in.n_lhs_cols_lat; ++j) {
      Type s(0);
      for (int k = 0; k < d; ++k) s += ps.Lambda_phy_slope[j](t, k) * in.g_phy_slope[a + n * (k + d * j)];
      v += in.Z_phy_lat(i, j) * s;
    }
    return v;
  }
};

#endif

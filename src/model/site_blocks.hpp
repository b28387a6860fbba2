// Site-level blocks: latent factors over sites with predictors of their score means, unique
// per-trait site effects, latent and unique random slopes over sites, and the factor and unique
// parts over site-by-species cells.
#ifndef TARVELLE_MODEL_SITE_BLOCKS_HPP
#define TARVELLE_MODEL_SITE_BLOCKS_HPP

// What the per-row pass and later blocks read of the site blocks.
template <class Type>
struct trv_site_blocks {
  matrix<Type> Lambda_B;        // n_traits x max(1, d_B)
  matrix<Type> U_lv_mean_B;     // max(1, n_sites) x max(1, d_B)
  matrix<Type> U_B_total;       // scores plus their predicted means, one row per site
  matrix<Type> Lambda_B_slope;  // n_lhs_cols_B_lat x max(1, d_B_slope)
  matrix<Type> Sigma_B_slope;   // n_lhs_cols_B_lat x n_lhs_cols_B_lat
  matrix<Type> Lambda_W;        // n_traits x max(1, d_W)
};

template <class Type>
matrix<Type> trv_zeros(int rows, int cols) {
  matrix<Type> m(rows, cols);
  m.setZero();
  return m;
}

// Packed Cholesky factor of a dependent-slope covariance (the caller checks the length): the logs of the diagonal first, then the entries below the diagonal,
// column by column, untransformed.
template <class Type>
matrix<Type> trv_unpack_dep_chol(const vector<Type>& theta, int L) {
  matrix<Type> C = trv_zeros<Type>(L, L);
  for (int i = 0; i < L; ++i) C(i, i) = exp(theta[i]);
  int p = L;
  for (int c = 0; c + 1 < L; ++c)
    for (int r = c + 1; r < L; ++r) C(r, c) = theta[p++];
  return C;
}

inline void trv_require_shape(int rows, int cols, int want_rows, int want_cols, const char* msg) {
  if (rows != want_rows || cols != want_cols) trv_stop("%s", msg);
}

// The occasion AR(1) prior of the scores (temporal.hpp).
template <class Type>
Type trv_occasion_ar1_nll(objective_function<Type>* obj, const trv_intake<Type>& in);

template <class Type>
void trv_site_factors(objective_function<Type>* obj, const trv_intake<Type>& in, trv_site_blocks<Type>& sb,
                      Type& nll) {
  if (in.use_rr_B != 1) {
    sb.Lambda_B = trv_zeros<Type>(in.n_traits, std::max(1, in.d_B));
    return;
  }
  matrix<Type> Lambda_B = trv_unpack_rr_loadings(in.theta_rr_B, in.n_traits, in.d_B);
  trv_require_shape(in.z_B.rows(), in.z_B.cols(), in.d_B, in.n_sites, "Tarvelle_multi: z_B must be d_B x n_sites");
  // Quadrature integrates the scores with their prior, and any other non-zero use_aghq leaves
  // both out; the occasion AR(1) replaces the prior.
  if (in.use_aghq == 0)
    nll += in.use_temporal_B == 1 ? trv_occasion_ar1_nll(obj, in) : trv_std_normal_columns_nll(in.z_B);
  matrix<Type> Sigma_B = Lambda_B * Lambda_B.transpose();
  REPORT(Lambda_B);
  REPORT(Sigma_B);
  sb.Lambda_B = Lambda_B;
}

template <class Type>
void trv_site_score_means(objective_function<Type>* obj, const trv_intake<Type>& in, trv_site_blocks<Type>& sb) {
  matrix<Type> U_lv_mean_B = trv_zeros<Type>(std::max(1, in.n_sites), std::max(1, in.d_B));
  matrix<Type> U_B_total = U_lv_mean_B;
  if (in.use_lv_B == 1) {
    if (in.use_rr_B != 1) trv_stop("Tarvelle_multi: use_lv_B requires use_rr_B");
    trv_require_shape(in.X_lv_B.rows(), in.X_lv_B.cols(), in.n_sites, in.n_lv_B,
                      "Tarvelle_multi: X_lv_B must be n_sites x n_lv_B");
    trv_require_shape(in.alpha_lv_B.rows(), in.alpha_lv_B.cols(), in.n_lv_B, in.d_B,
                      "Tarvelle_multi: alpha_lv_B must be n_lv_B x d_B");
    for (int s = 0; s < in.n_sites; ++s)
      for (int k = 0; k < in.d_B; ++k) {
        Type m(0);
        for (int l = 0; l < in.n_lv_B; ++l) m += in.X_lv_B(s, l) * in.alpha_lv_B(l, k);
        U_lv_mean_B(s, k) = m;
        U_B_total(s, k) = m + in.z_B(k, s);
      }
    matrix<Type> alpha_lv_B = in.alpha_lv_B;
    // Change of each trait's linear predictor per unit of each site predictor.
    matrix<Type> B_lv_unit = sb.Lambda_B * alpha_lv_B.transpose();
    REPORT(alpha_lv_B);
    REPORT(U_lv_mean_B);
    REPORT(U_B_total);
    REPORT(B_lv_unit);
    ADREPORT(B_lv_unit);
  }
  sb.U_lv_mean_B = U_lv_mean_B;
  sb.U_B_total = U_B_total;
}

template <class Type>
void trv_site_latent_slopes(objective_function<Type>* obj, const trv_intake<Type>& in,
                            trv_site_blocks<Type>& sb, Type& nll) {
  const int L = in.n_lhs_cols_B_lat, D = in.d_B_slope;
  sb.Sigma_B_slope = trv_zeros<Type>(std::max(0, L), std::max(0, L));
  if (in.use_rr_B_slope != 1) {
    sb.Lambda_B_slope = trv_zeros<Type>(std::max(0, L), std::max(1, D));
    return;
  }
  if (L < 1) trv_stop("Tarvelle_multi: n_lhs_cols_B_lat must be >= 1");
  trv_require_shape(in.Z_B_lat.rows(), in.Z_B_lat.cols(), in.y.size(), L,
                    "Tarvelle_multi: Z_B_lat must be n_obs x n_lhs_cols_B_lat");
  trv_require_shape(in.z_B_slope.rows(), in.z_B_slope.cols(), D, in.n_sites,
                    "Tarvelle_multi: z_B_slope must be d_B_slope x n_sites");
  matrix<Type> Lambda_B_slope = trv_unpack_rr_loadings(in.theta_rr_B_slope, L, D);
  nll += trv_std_normal_columns_nll(in.z_B_slope);
  matrix<Type> Sigma_B_slope = Lambda_B_slope * Lambda_B_slope.transpose();
  vector<Type> sd_rr_B_slope(L);
  for (int j = 0; j < L; ++j) sd_rr_B_slope[j] = sqrt(Sigma_B_slope(j, j));
  REPORT(Lambda_B_slope);
  REPORT(Sigma_B_slope);
  REPORT(sd_rr_B_slope);
  ADREPORT(sd_rr_B_slope);
  sb.Lambda_B_slope = Lambda_B_slope;
  sb.Sigma_B_slope = Sigma_B_slope;
}

// Checks of a unique-effects block (one row of effects per trait, one column per site or cell),
// in their order; returns the standard deviations.
template <class Type>
vector<Type> trv_unique_block_sd(const trv_intake<Type>& in, const vector<Type>& theta, const vector<int>& skip,
                                 const matrix<Type>& u, int n_cols, const char* theta_msg,
                                 const char* skip_msg, const char* shape_msg) {
  if (theta.size() != in.n_traits) trv_stop("%s", theta_msg);
  if (skip.size() != in.n_traits) trv_stop("%s", skip_msg);
  trv_require_shape(u.rows(), u.cols(), in.n_traits, n_cols, shape_msg);
  return exp(theta);
}

template <class Type>
void trv_site_unique(objective_function<Type>* obj, const trv_intake<Type>& in, Type& nll) {
  if (in.use_diag_B != 1) return;
  vector<Type> sd_B = trv_unique_block_sd(in, in.theta_diag_B, in.diag_B_skip, in.s_B, in.n_sites,
                                          "Tarvelle_multi: theta_diag_B has wrong length",
                                          "Tarvelle_multi: diag_B_skip has wrong length",
                                          "Tarvelle_multi: s_B must be n_traits x n_sites");
  REPORT(sd_B);
  // Integrated unique effects carry no prior here: the row likelihood integrates them.
  if (in.integrate_gaussian_diag_B != 1) nll += trv_unique_effects_nll(in.s_B, sd_B, in.diag_B_skip);
}

template <class Type>
void trv_site_unique_slopes(objective_function<Type>* obj, const trv_intake<Type>& in,
                            const trv_site_blocks<Type>& sb, Type& nll) {
  if (in.use_diag_B_slope != 1) return;
  const int D = in.n_lhs_cols_B_diag;
  if (D < 1) trv_stop("Tarvelle_multi: n_lhs_cols_B_diag must be >= 1");
  trv_require_shape(in.Z_B_diag.rows(), in.Z_B_diag.cols(), in.y.size(), D,
                    "Tarvelle_multi: Z_B_diag must be n_obs x n_lhs_cols_B_diag");
  if (in.theta_diag_B_slope.size() != D) trv_stop("Tarvelle_multi: theta_diag_B_slope has wrong length");
  trv_require_shape(in.s_B_slope.rows(), in.s_B_slope.cols(), D, in.n_sites,
                    "Tarvelle_multi: s_B_slope must be n_lhs_cols_B_diag x n_sites");
  // Slope column j of the unique part is slope column j of the latent part.
  if (in.use_rr_B_slope == 1 && in.n_lhs_cols_B_lat < D)
    trv_stop("Tarvelle_multi: n_lhs_cols_B_lat must be at least n_lhs_cols_B_diag when both slope blocks are on");
  vector<Type> sd_B_slope = exp(in.theta_diag_B_slope);
  matrix<Type> Sigma_B_unique_slope = trv_zeros<Type>(D, D);
  for (int j = 0; j < D; ++j) Sigma_B_unique_slope(j, j) = sd_B_slope[j] * sd_B_slope[j];
  REPORT(sd_B_slope);
  REPORT(Sigma_B_unique_slope);
  for (int s = 0; s < in.n_sites; ++s)
    for (int j = 0; j < D; ++j) {
      Type r = in.s_B_slope(j, s) / sd_B_slope[j];
      nll += Type(TRV_LOG_SQRT_2PI) + log(sd_B_slope[j]) + Type(0.5) * (r * r);
    }
  vector<Type> sd_B_slope_total(D);
  for (int j = 0; j < D; ++j) {
    Type v = in.use_rr_B_slope == 1 ? sb.Sigma_B_slope(j, j) : Type(0);
    sd_B_slope_total[j] = sqrt(sd_B_slope[j] * sd_B_slope[j] + v);
  }
  REPORT(sd_B_slope_total);
  ADREPORT(sd_B_slope_total);
}

template <class Type>
void trv_cell_factors(objective_function<Type>* obj, const trv_intake<Type>& in, trv_site_blocks<Type>& sb,
                      Type& nll) {
  if (in.use_rr_W != 1) {
    sb.Lambda_W = trv_zeros<Type>(in.n_traits, std::max(1, in.d_W));
    return;
  }
  matrix<Type> Lambda_W = trv_unpack_rr_loadings(in.theta_rr_W, in.n_traits, in.d_W);
  trv_require_shape(in.z_W.rows(), in.z_W.cols(), in.d_W, in.n_site_species,
                    "Tarvelle_multi: z_W must be d_W x n_site_species");
  nll += trv_std_normal_columns_nll(in.z_W);
  matrix<Type> Sigma_W = Lambda_W * Lambda_W.transpose();
  REPORT(Lambda_W);
  REPORT(Sigma_W);
  sb.Lambda_W = Lambda_W;
}

template <class Type>
void trv_cell_unique(objective_function<Type>* obj, const trv_intake<Type>& in, Type& nll) {
  if (in.use_diag_W != 1) return;
  vector<Type> sd_W = trv_unique_block_sd(in, in.theta_diag_W, in.diag_W_skip, in.s_W, in.n_site_species,
                                          "Tarvelle_multi: theta_diag_W has wrong length",
                                          "Tarvelle_multi: diag_W_skip has wrong length",
                                          "Tarvelle_multi: s_W must be n_traits x n_site_species");
  REPORT(sd_W);
  nll += trv_unique_effects_nll(in.s_W, sd_W, in.diag_W_skip);
}

// All site blocks, in their order.
template <class Type>
trv_site_blocks<Type> trv_build_site_blocks(objective_function<Type>* obj, const trv_intake<Type>& in, Type& nll) {
  trv_site_blocks<Type> sb;
  trv_site_factors(obj, in, sb, nll);
  trv_site_score_means(obj, in, sb);
  trv_site_latent_slopes(obj, in, sb, nll);
  trv_site_unique(obj, in, nll);
  trv_site_unique_slopes(obj, in, sb, nll);
  trv_cell_factors(obj, in, sb, nll);
  trv_cell_unique(obj, in, nll);
  return sb;
}

// The site blocks' terms of row i, in the order of the per-row pass.
template <class Type>
struct trv_site_row_terms {
  const trv_intake<Type>& in;
  const trv_site_blocks<Type>& sb;

  // Each term assumes its block is on; the row pass applies the gates.
  Type factors(int i, int t, int s) const {
    Type a(0);
    for (int k = 0; k < in.d_B; ++k)
      a += sb.Lambda_B(t, k) * (in.use_lv_B == 1 ? sb.U_B_total(s, k) : in.z_B(k, s));
    return a;
  }

  Type latent_slopes(int i, int s) const {
    Type a(0);
    for (int j = 0; j < in.n_lhs_cols_B_lat; ++j) {
      Type b(0);
      for (int k = 0; k < in.d_B_slope; ++k) b += sb.Lambda_B_slope(j, k) * in.z_B_slope(k, s);
      a += in.Z_B_lat(i, j) * b;
    }
    return a;
  }

  // Unique effects enter eta whatever their skip mark.
  Type unique(int t, int s) const {
    return in.s_B(t, s);
  }

  Type unique_slopes(int i, int s) const {
    Type a(0);
    for (int j = 0; j < in.n_lhs_cols_B_diag; ++j) a += in.Z_B_diag(i, j) * in.s_B_slope(j, s);
    return a;
  }

  Type cell_factors(int t, int c) const {
    Type a(0);
    for (int k = 0; k < in.d_W; ++k) a += sb.Lambda_W(t, k) * in.z_W(k, c);
    return a;
  }

  Type cell_unique(int t, int c) const {
    return in.s_W(t, c);
  }
};

#endif

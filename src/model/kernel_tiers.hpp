// Multi-tier kernel effects: random effects over kernel levels whose correlation across levels is
// known (one level kernel A_k per tier, given through its inverse and log-determinant), linked
// across traits by reduced-rank loadings and, per tier, optionally by independent per-trait
// effects. Tiers stack over the same levels; their parameters live in flat vectors whose per-tier
// offsets must agree with running sums over the tiers.
//
// Under the exact pair marginal the scores are integrated out elsewhere: the block then only
// checks the metadata and builds each tier's loadings and trait covariance (with the natural-scale
// unique variances on its diagonal).
#ifndef TARVELLE_MODEL_KERNEL_TIERS_HPP
#define TARVELLE_MODEL_KERNEL_TIERS_HPP

// Entries of column-major data arrays whose extents the caller has checked. TMB's own operator()
// is not const and builds an index vector per access; the bracket keeps Eigen's bounds assertion.
template <class Type>
Type trv_at3(const array<Type>& a, int i, int j, int k) {
  return a[i + a.dim[0] * (j + a.dim[1] * k)];
}

template <class Type>
Type trv_at4(const array<Type>& a, int i, int j, int k, int l) {
  return a[i + a.dim[0] * (j + a.dim[1] * (k + a.dim[2] * l))];
}

inline bool trv_has_dims3(const vector<int>& dim, int d0, int d1, int d2) {
  return dim.size() == 3 && dim[0] == d0 && dim[1] == d1 && dim[2] == d2;
}

// What the per-row pass and the exact pair marginal read of the kernel tiers.
template <class Type>
struct trv_kernel_tiers {
  std::vector<matrix<Type>> loadings;  // tier k: n_traits x r_k
  std::vector<matrix<Type>> Sigma;     // tier k: n_traits x n_traits, the slice of Sigma_kernel
  matrix<Type> sd_kernel_diag;         // n_traits x max(1, T)
};

// 0.5 (log det A_k + L log(2 pi) + v' A_k^-1 v) summed over the columns v of V (L x m), with A_k^-1
// the tier-k slice of Ainv. Zero entries of the inverse are data, skipped so that a sparse or
// identity kernel costs only its non-zeros on the tape.
template <class Type>
Type trv_kernel_columns_nll(const array<Type>& Ainv, int k, Type log_det, const matrix<Type>& V) {
  const int L = V.rows();
  matrix<Type> AV = trv_zeros<Type>(L, V.cols());
  for (int b = 0; b < L; ++b)
    for (int a = 0; a < L; ++a) {
      const Type w = trv_at3(Ainv, k, a, b);
      if (asDouble(w) == 0.0) continue;
      for (int c = 0; c < V.cols(); ++c) AV(a, c) += w * V(b, c);
    }
  Type nll(0);
  for (int c = 0; c < V.cols(); ++c) {
    Type q(0);
    for (int a = 0; a < L; ++a) q += V(a, c) * AV(a, c);
    nll += Type(0.5) * (log_det + Type(L * TRV_LOG_2PI) + q);
  }
  return nll;
}

// Checks of the block's metadata, in their order.
template <class Type>
void trv_kernel_metadata_checks(const trv_intake<Type>& in, bool exact) {
  const int T = in.n_kernel_tiers, L = in.n_kernel_levels;
  if (in.kernel_group_id.size() != in.y.size())
    trv_stop("Tarvelle_multi: kernel_group_id must have length n_obs");
  if (in.kernel_rank.size() != T || in.kernel_has_latent.size() != T || in.kernel_has_diag.size() != T ||
      in.kernel_g_offset.size() != T || in.kernel_logsd_offset.size() != T ||
      in.kernel_diag_offset.size() != T || in.log_det_A_kernel.size() != T)
    trv_stop("Tarvelle_multi: kernel tier metadata has wrong length");
  if (in.Ainv_kernel.dim.size() != 3) trv_stop("Tarvelle_multi: Ainv_kernel must be a 3D array");
  if (!trv_has_dims3(in.Ainv_kernel.dim, T, L, L))
    trv_stop("Tarvelle_multi: Ainv_kernel dimensions do not match kernel metadata");
  if (!exact) return;
  if (!trv_has_dims3(in.K_kernel_raw.dim, T, L, L))
    trv_stop("Tarvelle_multi: raw kernel dimensions do not match exact marginal metadata");
  if (in.psi_kernel_variance.size() != T * in.n_traits)
    trv_stop("Tarvelle_multi: exact marginal Psi variance vector has wrong length");
}

// The flat vectors are read only inside the tier's own range: a range that leaves its vector is
// the same fault as a length that disagrees with the tiers, and is reported as such.
inline void trv_kernel_require_range(long long start, long long length, int size) {
  if (start + length > size) trv_stop("Tarvelle_multi: flat multi-kernel parameter lengths mismatch");
}

template <class Type>
trv_kernel_tiers<Type> trv_build_kernel_tiers(objective_function<Type>* obj, const trv_intake<Type>& in,
                                              Type& nll) {
  trv_kernel_tiers<Type> kt;
  const int T = in.n_kernel_tiers;
  if (T <= 0) return kt;
  const int nt = in.n_traits, L = in.n_kernel_levels, R = std::max(1, in.max_kernel_rank);
  const bool exact = in.use_exact_pair_marginal == 1;
  // The report arrays are allocated from these extents; a product past the int range would wrap.
  if ((double)nt * R * T > INT_MAX || (double)nt * nt * T > INT_MAX)
    trv_stop("Tarvelle_multi: n_traits, max_kernel_rank and n_kernel_tiers give kernel arrays too large");
  vector<int> dim_lambda(3), dim_sigma(3);
  dim_lambda << nt, R, T;
  dim_sigma << nt, nt, T;
  array<Type> Lambda_kernel(dim_lambda), Sigma_kernel(dim_sigma);
  Lambda_kernel.setZero();
  Sigma_kernel.setZero();
  kt.sd_kernel_diag = trv_zeros<Type>(nt, T);

  trv_kernel_metadata_checks(in, exact);
  const vector<Type>& theta = in.theta_rr_kernel;
  int g = 0, h = 0, s = 0, u = 0, p = 0;
  for (int k = 0; k < T; ++k) {
    const int r = in.kernel_rank[k];
    if (r <= 0 || r > nt) trv_stop("Tarvelle_multi: invalid kernel rank");
    // Lambda_kernel has max(1, max_kernel_rank) columns per tier; a larger rank would not fit.
    if (r > R) trv_stop("Tarvelle_multi: kernel_rank above max_kernel_rank");
    const int P = nt * r - r * (r - 1) / 2;
    if (in.kernel_has_latent[k] != 1) trv_stop("Tarvelle_multi: multi-kernel first wave requires latent tiers");
    if (!exact && in.kernel_g_offset[k] != g) trv_stop("Tarvelle_multi: kernel_g_offset mismatch");
    if ((long long)h + P > theta.size()) trv_stop("Tarvelle_multi: theta_rr_kernel has wrong length");
    if (!exact) {
      trv_kernel_require_range(g, (long long)r * L, in.g_kernel.size());
      g += r * L;
    }
    matrix<Type> Lk = trv_unpack_rr_loadings(vector<Type>(theta.segment(h, P)), nt, r);
    h += P;
    matrix<Type> Sk = Lk * Lk.transpose();

    if (!exact) {
      // Non-centred scores: each latent column is N(0, A_k) over the levels; the loadings carry
      // the scale.
      const int go = in.kernel_g_offset[k];
      matrix<Type> V(L, r);
      for (int a = 0; a < L; ++a)
        for (int c = 0; c < r; ++c) V(a, c) = in.g_kernel[go + a * r + c];
      nll += trv_kernel_columns_nll(in.Ainv_kernel, k, in.log_det_A_kernel[k], V);
      if (in.kernel_has_diag[k] == 1) {
        if (in.kernel_logsd_offset[k] != s || in.kernel_diag_offset[k] != u)
          trv_stop("Tarvelle_multi: kernel Psi offset mismatch");
        trv_kernel_require_range(s, nt, in.log_sd_kernel_diag.size());
        trv_kernel_require_range(u, (long long)nt * L, in.g_kernel_diag.size());
        matrix<Type> W(L, nt);
        for (int t = 0; t < nt; ++t) {
          kt.sd_kernel_diag(t, k) = exp(in.log_sd_kernel_diag[s + t]);
          for (int a = 0; a < L; ++a) W(a, t) = in.g_kernel_diag[u + a * nt + t];
        }
        nll += trv_kernel_columns_nll(in.Ainv_kernel, k, in.log_det_A_kernel[k], W);
        s += nt;
        u += nt * L;
      }
    } else if (in.kernel_has_diag[k] == 1) {
      for (int t = 0; t < nt; ++t) {
        const Type v = in.psi_kernel_variance[p + t];
        // Tested on the value at recording time; the tape itself carries v unchanged.
        const double vd = asDouble(v);
        if ((!(vd >= 0.0) || !R_finite(vd)) && trv_parameter_values_in_place(obj))
          trv_stop("Tarvelle_multi: exact marginal Psi variances must be finite and nonnegative");
        Sk(t, t) += v;
        // Report only: sqrt has no finite derivative at a zero variance.
        if (isDouble<Type>::value) kt.sd_kernel_diag(t, k) = sqrt(v);
      }
    }
    p += nt;

    for (int c = 0; c < r; ++c)
      for (int t = 0; t < nt; ++t) Lambda_kernel(t, c, k) = Lk(t, c);
    for (int j = 0; j < nt; ++j)
      for (int i = 0; i < nt; ++i) Sigma_kernel(i, j, k) = Sk(i, j);
    kt.loadings.push_back(Lk);
    kt.Sigma.push_back(Sk);
  }
  if (h != theta.size()) trv_stop("Tarvelle_multi: flat multi-kernel parameter lengths mismatch");
  if (!exact && (g != in.g_kernel.size() || s != in.log_sd_kernel_diag.size() || u != in.g_kernel_diag.size()))
    trv_stop("Tarvelle_multi: flat multi-kernel parameter lengths mismatch");
  matrix<Type> sd_kernel_diag = kt.sd_kernel_diag;
  REPORT(Lambda_kernel);
  REPORT(Sigma_kernel);
  REPORT(sd_kernel_diag);
  return kt;
}

// The kernel term of row i at trait t and level a, summed over the tiers in order. Assumes the
// block is on in ordinary mode and the level has been checked.
template <class Type>
struct trv_kernel_row_terms {
  const trv_intake<Type>& in;
  const trv_kernel_tiers<Type>& kt;

  Type tiers(int t, int a) const {
    Type e(0);
    for (int k = 0; k < in.n_kernel_tiers; ++k) {
      const int r = in.kernel_rank[k], go = in.kernel_g_offset[k] + a * r;
      for (int c = 0; c < r; ++c) e += kt.loadings[k](t, c) * in.g_kernel[go + c];
      // sd_kernel_diag holds exp(log_sd_kernel_diag) of the tier, computed once per evaluation.
      if (in.kernel_has_diag[k] == 1)
        e += kt.sd_kernel_diag(t, k) * in.g_kernel_diag[in.kernel_diag_offset[k] + a * in.n_traits + t];
    }
    return e;
  }
};

// Gate of the kernel term; when it holds, every row's level is checked before the pass reads it.
template <class Type>
bool trv_kernel_rows_on(const trv_intake<Type>& in) {
  const bool on = in.n_kernel_tiers > 0 && in.use_exact_pair_marginal != 1;
  if (on) trv_check_ids("kernel_group_id", in.kernel_group_id, in.n_kernel_levels);
  return on;
}

#endif

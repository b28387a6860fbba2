// The exact Gaussian marginal likelihood of a list of records over a pair of kernel tiers: the
// kernel effects integrated out in closed form. Records j have
//   y_j = eta[exact_eta_index[j]] + e_j,  e ~ N(0, V),
//   V(j, j') = [known V] V_known(j, j') + sum_k Sigma_k(t_j, t_j') K_k(u_j, u_j'),
// evaluated by one of three routes: dense (V itself), Woodbury (per-trait eigenbases of the base
// tier's kernel plus a low-rank core) or eigenmodes (every trait at the same units: independent
// small normals, one per mode). The observation loop scores no ordinary row while it is on.
#ifndef TARVELLE_MODEL_EXACT_PAIR_HPP
#define TARVELLE_MODEL_EXACT_PAIR_HPP

// Common checks, in their order, and the residuals r_j = exact_y[j] - eta[exact_eta_index[j]].
// exact_y is the builder's copy of y at the records' rows. Where y is read from the parameter list
// (a variable of the tape), each record reads y at its row instead, so that the marginal follows
// y; the copy must then be y as the parameter list gives it. exact_y may itself be read from the
// parameter list (the residuals are plain arithmetic in it), but not beside y: the records would
// have two responses.
template <class Type>
vector<Type> trv_exact_residuals(objective_function<Type>* obj, const trv_intake<Type>& in,
                                 const vector<Type>& eta) {
  const int n = in.exact_y.size(), n_obs = in.y.size();
  // Only exactly 0 passes: the routes have no term for a residual scale of their own.
  if (n < 1 || in.exact_unit_id.size() != n || in.exact_trait_id.size() != n || in.exact_eta_index.size() != n ||
      in.V_known_marginal.rows() != n || in.n_kernel_tiers != 2 ||
      in.V_known_marginal.rows() != in.V_known_marginal.cols() || !(asDouble(in.exact_sigma_eps) == 0.0))
    trv_stop("Tarvelle_multi: malformed exact paired-kernel marginal inputs");
  if (in.family_id_vec.size() != n_obs || in.weights_i.size() != n_obs)
    trv_stop("Tarvelle_multi: malformed exact paired-kernel response metadata");
  const double* y_given = trv_parameter_list_values(obj, "y");
  if (y_given && trv_in_parameter_list(obj, "exact_y"))
    trv_stop("Tarvelle_multi: exact_y and y cannot both be read from the parameter list");
  vector<Type> r(n);
  for (int j = 0; j < n; ++j) {
    const int u = in.exact_unit_id[j], t = in.exact_trait_id[j], e = in.exact_eta_index[j];
    if (u < 0 || t < 0 || e < 0 || u >= in.n_kernel_levels || t >= in.n_traits || e >= n_obs)
      trv_stop("Tarvelle_multi: exact marginal observed-record index out of range");
    if (in.is_y_observed[e] != 1 || in.family_id_vec[e] != TRV_FAMILY_GAUSSIAN || !(asDouble(in.weights_i[e]) == 1.0))
      trv_stop("Tarvelle_multi: exact marginal route requires observed, unit-weight Gaussian records");
    if (!y_given) {
      r[j] = in.exact_y[j] - eta[e];
      continue;
    }
    if (!(asDouble(in.exact_y[j]) == y_given[e]))
      trv_stop("Tarvelle_multi: exact_y must equal y at exact_eta_index when y is read from the parameter list");
    r[j] = in.y[e] - eta[e];
  }
  return r;
}

// The dense route: V entry by entry, then TMB's multivariate normal. Zero kernel entries are data
// and add nothing, so they are skipped.
template <class Type>
Type trv_exact_dense_nll(objective_function<Type>* obj, const trv_intake<Type>& in,
                         const trv_kernel_tiers<Type>& kt, const vector<Type>& r) {
  const int n = r.size();
  matrix<Type> V(n, n);
  for (int jj = 0; jj < n; ++jj) {
    const int t2 = in.exact_trait_id[jj], u2 = in.exact_unit_id[jj];
    for (int j = 0; j < n; ++j) {
      const int t1 = in.exact_trait_id[j], u1 = in.exact_unit_id[j];
      Type v = in.exact_has_known_V == 1 ? in.V_known_marginal(j, jj) : Type(0);
      for (int k = 0; k < 2; ++k) {
        const Type K = trv_at3(in.K_kernel_raw, k, u1, u2);
        if (asDouble(K) != 0.0) v += kt.Sigma[k](t1, t2) * K;
      }
      V(j, jj) = v;
    }
    V(jj, jj) += in.exact_sigma_eps * in.exact_sigma_eps;
  }
  Type nll = density::MVNORM(V)(r);
  matrix<Type> covariance_exact = V;
  REPORT(covariance_exact);
  return nll;
}

// Checks shared by the Woodbury and eigenmode routes (each with its own message).
template <class Type>
void trv_exact_basis_checks(const trv_intake<Type>& in, const char* msg) {
  const int b = in.exact_woodbury_base_tier, i = in.exact_woodbury_identity_tier;
  const vector<int>& ev = in.exact_woodbury_eigenvectors.dim;
  if (in.exact_has_known_V == 1 || in.exact_woodbury_trait_count.size() != in.n_traits ||
      in.exact_woodbury_trait_rows.rows() != in.exact_woodbury_trait_count.size() ||
      in.exact_woodbury_eigenvalues.rows() != in.exact_woodbury_trait_rows.rows() || ev.size() != 3 ||
      ev[0] != in.n_traits || b == i || b < 0 || b > 1 || i < 0 || i > 1)
    trv_stop("%s", msg);
}

// Trait t's records as listed in exact_woodbury_trait_rows: each an index into the record list,
// and over all traits every record exactly once (otherwise the routes would score a different
// vector than the dense route).
inline void trv_exact_check_trait_rows(const matrix<int>& rows, int t, int c, std::vector<int>& seen) {
  for (int k = 0; k < c; ++k) {
    const int j = rows(t, k);
    if (j < 0 || j >= (int)seen.size()) trv_stop("Tarvelle_multi: exact_woodbury_trait_rows out of range");
    if (seen[j]++) trv_stop("Tarvelle_multi: exact_woodbury_trait_rows must list every record exactly once");
  }
}

inline void trv_exact_check_all_listed(const std::vector<int>& seen) {
  for (size_t j = 0; j < seen.size(); ++j)
    if (!seen[j]) trv_stop("Tarvelle_multi: exact_woodbury_trait_rows must list every record exactly once");
}

// Trait t's residuals rotated into its eigenbasis: z_e = sum over its records k of
// r[row(t, k)] U_t(k, e). One matrix product, so that the tape holds one operator per trait rather
// than two per entry of U_t.
template <class Type>
vector<Type> trv_exact_rotate(const trv_intake<Type>& in, const vector<Type>& r, int t, int c) {
  matrix<Type> Ut(c, c), rt(c, 1);
  for (int k = 0; k < c; ++k) {
    rt(k, 0) = r[in.exact_woodbury_trait_rows(t, k)];
    for (int e = 0; e < c; ++e) Ut(e, k) = trv_at3(in.exact_woodbury_eigenvectors, t, k, e);
  }
  const matrix<Type> z = atomic::matmul(Ut, rt);
  vector<Type> out(c);
  for (int e = 0; e < c; ++e) out[e] = z(e, 0);
  return out;
}

// psi_k(t) of a tier with a per-trait part; a tier without one has no unique variance on any
// route, whatever psi_kernel_variance holds there.
template <class Type>
Type trv_exact_psi(const trv_intake<Type>& in, int k, int t) {
  return in.kernel_has_diag[k] == 1 ? in.psi_kernel_variance[k * in.n_traits + t] : Type(0);
}

// The Woodbury route: in each trait's eigenbasis the block-diagonal part is diagonal with entries
// d_te = psi_b(t) lambda_te + psi_i(t); the q = L (r_0 + r_1) loading columns form the low-rank
// part. log det V = logdet_D + log det(I + Z'D^-1 Z), r'V^-1 r = w'w - s'C^-1 s.
template <class Type>
Type trv_exact_woodbury_nll(objective_function<Type>* obj, const trv_intake<Type>& in,
                            const trv_kernel_tiers<Type>& kt, const vector<Type>& r) {
  trv_exact_basis_checks(in, "Tarvelle_multi: malformed exact paired-kernel Woodbury inputs");
  const int n = r.size(), nt = in.n_traits, L = in.n_kernel_levels;
  const int b = in.exact_woodbury_base_tier, i = in.exact_woodbury_identity_tier;
  const int r0 = in.kernel_rank[0], r1 = in.kernel_rank[1];
  const array<Type>& F = in.exact_woodbury_rotated_factor;
  const long long q_long = (long long)L * (r0 + r1);
  if (F.dim.size() != 4 || F.dim[0] != 2 || F.dim[1] != nt || F.dim[3] != L || q_long <= 0 || q_long > n)
    trv_stop("Tarvelle_multi: exact paired-kernel Woodbury factor dimensions are invalid");
  const int q = (int)q_long, m = F.dim[2];
  const vector<int>& ev = in.exact_woodbury_eigenvectors.dim;

  std::vector<int> seen(n, 0);
  for (int t = 0; t < nt; ++t) {
    const int c = in.exact_woodbury_trait_count[t];
    if (c <= 0 || c > in.exact_woodbury_trait_rows.cols() || c > in.exact_woodbury_eigenvalues.cols() ||
        c > ev[1] || c > std::min(ev[2], m))
      trv_stop("Tarvelle_multi: invalid exact paired-kernel trait block size");
    trv_exact_check_trait_rows(in.exact_woodbury_trait_rows, t, c, seen);
  }
  trv_exact_check_all_listed(seen);

  matrix<Type> C = trv_zeros<Type>(q, q);
  for (int a = 0; a < q; ++a) C(a, a) = Type(1);
  matrix<Type> s = trv_zeros<Type>(q, 1);
  Type logdet_D(0), quadratic(0);
  const int start[2] = {0, L * r0};
  for (int t = 0; t < nt; ++t) {
    const int c = in.exact_woodbury_trait_count[t];
    const Type psi_b = trv_exact_psi(in, b, t), psi_i = trv_exact_psi(in, i, t);
    const vector<Type> rt = trv_exact_rotate(in, r, t, c);
    matrix<Type> G = trv_zeros<Type>(c, q), w(c, 1);
    for (int e = 0; e < c; ++e) {
      const Type d = psi_b * in.exact_woodbury_eigenvalues(t, e) + psi_i;
      // Tested on the value at recording time. Replacing a non-positive variance would evaluate
      // another covariance than the one asked for.
      if (!(asDouble(d) > 0.0) && trv_parameter_values_in_place(obj))
        trv_stop("Tarvelle_multi: exact paired-kernel Woodbury mode variance d must be positive");
      const Type h = Type(1) / sqrt(d);
      for (int k = 0; k < 2; ++k) {
        const int rk = in.kernel_rank[k];
        for (int cc = 0; cc < rk; ++cc) {
          const Type lh = kt.loadings[k](t, cc) * h;
          for (int l = 0; l < L; ++l) {
            const Type f = trv_at4(F, k, t, e, l);
            if (asDouble(f) != 0.0) G(e, start[k] + l * rk + cc) = f * lh;
          }
        }
      }
      w(e, 0) = h * rt[e];
      logdet_D += log(d);
      quadratic += w(e, 0) * w(e, 0);
    }
    const matrix<Type> Gt = G.transpose();
    C += atomic::matmul(Gt, G);
    s += atomic::matmul(Gt, w);
  }
  Type logdet_core;
  const matrix<Type> C_inv = atomic::matinvpd(C, logdet_core);
  const matrix<Type> Cs = atomic::matmul(C_inv, s);
  for (int a = 0; a < q; ++a) quadratic -= s(a, 0) * Cs(a, 0);
  REPORT(logdet_D);
  REPORT(logdet_core);
  REPORT(quadratic);
  return Type(0.5) * (Type(n * TRV_LOG_2PI) + logdet_D + logdet_core + quadratic);
}

// The eigenmode route: with every trait at the same units in the same order,
// V = Sigma_b (x) K_b + Sigma_i (x) I, and the common eigenbasis of K_b makes the modes
// independent: mode e is N(0, diag(lambda_.e) Sigma_b + Sigma_i) over the traits.
template <class Type>
Type trv_exact_eigenmode_nll(const trv_intake<Type>& in, const trv_kernel_tiers<Type>& kt, const vector<Type>& r) {
  trv_exact_basis_checks(in, "Tarvelle_multi: malformed exact paired-kernel eigenmode inputs");
  const int nt = in.n_traits;
  const int b = in.exact_woodbury_base_tier, i = in.exact_woodbury_identity_tier;
  const vector<int>& ev = in.exact_woodbury_eigenvectors.dim;
  const int c0 = in.exact_woodbury_trait_count[0];
  for (int t = 0; t < nt; ++t)
    if (in.exact_woodbury_trait_count[t] != c0 || c0 > in.exact_woodbury_trait_rows.cols() ||
        c0 > in.exact_woodbury_eigenvalues.cols() || c0 > ev[1] || c0 > ev[2])
      trv_stop("Tarvelle_multi: exact paired-kernel eigenmode route requires a shared complete trait mask");
  if (c0 <= 0) return Type(0);
  std::vector<int> seen(r.size(), 0);
  for (int t = 0; t < nt; ++t) trv_exact_check_trait_rows(in.exact_woodbury_trait_rows, t, c0, seen);
  trv_exact_check_all_listed(seen);

  matrix<Type> Z(nt, c0);
  for (int t = 0; t < nt; ++t) {
    const vector<Type> z = trv_exact_rotate(in, r, t, c0);
    for (int e = 0; e < c0; ++e) Z(t, e) = z[e];
  }
  Type nll(0);
  for (int e = 0; e < c0; ++e) {
    matrix<Type> S(nt, nt);
    for (int t2 = 0; t2 < nt; ++t2)
      for (int t1 = 0; t1 < nt; ++t1)
        S(t1, t2) = in.exact_woodbury_eigenvalues(t1, e) * kt.Sigma[b](t1, t2) + kt.Sigma[i](t1, t2);
    vector<Type> z(nt);
    for (int t = 0; t < nt; ++t) z[t] = Z(t, e);
    nll += density::MVNORM(S)(z);
  }
  return nll;
}

// The exact pair marginal: its negative log-density, by the route the data select.
template <class Type>
void trv_exact_pair_marginal(objective_function<Type>* obj, const trv_intake<Type>& in,
                             const trv_kernel_tiers<Type>& kt, const vector<Type>& eta, Type& nll) {
  if (in.use_exact_pair_marginal != 1) return;
  vector<Type> residual_exact = trv_exact_residuals(obj, in, eta);
  REPORT(residual_exact);
  if (in.exact_use_eigenmodes == 1)
    nll += trv_exact_eigenmode_nll(in, kt, residual_exact);
  else if (in.exact_use_woodbury == 1)
    nll += trv_exact_woodbury_nll(obj, in, kt, residual_exact);
  else
    nll += trv_exact_dense_nll(obj, in, kt, residual_exact);
}

#endif

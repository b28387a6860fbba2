// Temporal processes: dedicated temporal states that evolve along a forest of predecessors (an
// AR(1) raised to the integer gap, or an Ornstein-Uhlenbeck process over the elapsed time), the
// occasion AR(1) that replaces the standard normal prior of the site scores, and the replicated
// likelihood that scores the Gaussian rows of each site and trait jointly, the unique site effect
// integrated out.
#ifndef TARVELLE_MODEL_TEMPORAL_HPP
#define TARVELLE_MODEL_TEMPORAL_HPP

// ---------------------------------------------------------------------------------------------
// Checks made during the data intake (declared in intake.hpp, called there as soon as their
// items are read, before any later item).

// Occasion metadata, right after n_temporal_series.
template <class Type>
void trv_temporal_checks_after_series(const trv_intake<Type>& in) {
  if (in.use_temporal_B != 1) return;
  if (in.temporal_series_id.size() != in.n_sites || in.temporal_time_index.size() != in.n_sites ||
      in.n_temporal_series <= 0)
    trv_stop("Tarvelle_multi: malformed temporal score index");
  for (int s = 0; s < in.n_sites; ++s)
    if (!trv_id_in_range(in.temporal_series_id[s], in.n_temporal_series) || in.temporal_time_index[s] < 0)
      trv_stop("Tarvelle_multi: temporal score index is out of range");
}

// State metadata, right after temporal_unique. Predecessors point strictly backwards, so the
// states can be built in index order with every predecessor already done.
template <class Type>
void trv_temporal_checks_after_states(const trv_intake<Type>& in) {
  if (in.use_temporal != 1) return;
  const int S = in.n_temporal_states;
  if (in.temporal_state_id.size() != in.y.size() || in.temporal_predecessor.size() != S ||
      in.temporal_gap.size() != S || in.temporal_elapsed.size() != S || S <= 0)
    trv_stop("Tarvelle_multi: malformed dedicated temporal state payload");
  for (int i = 0; i < in.temporal_state_id.size(); ++i)
    if (!trv_id_in_range(in.temporal_state_id[i], S))
      trv_stop("Tarvelle_multi: temporal observation state index is out of range");
  for (int s = 0; s < S; ++s) {
    const int p = in.temporal_predecessor[s], g = in.temporal_gap[s];
    const double e = asDouble(in.temporal_elapsed[s]);
    if (p >= s || p < -1 || g < 0 || e < 0) trv_stop("Tarvelle_multi: malformed temporal predecessor or gap");
    // A start's elapsed time must be exactly 0 (NaN fails too); a transition moves forward in the
    // unit its structure counts in.
    const bool consistent = p == -1 ? (g == 0 && e == 0.0)
                                    : !((in.temporal_structure == 0 && g == 0) ||
                                        (in.temporal_structure == 1 && !(e > 0.0)));
    if (!consistent) trv_stop("Tarvelle_multi: temporal starts and transitions have inconsistent gaps");
  }
  if (in.temporal_mode < 0 || in.temporal_mode > 2 || in.temporal_rank < 0 ||
      (in.temporal_unique != 0 && in.temporal_unique != 1) ||
      (in.temporal_structure != 0 && in.temporal_structure != 1))
    trv_stop("Tarvelle_multi: malformed temporal mode payload");
}

// ---------------------------------------------------------------------------------------------
// Dedicated temporal states.

// What the per-row pass reads of the dedicated states.
template <class Type>
struct trv_temporal_states {
  matrix<Type> Lambda_temporal;   // n_traits x max(1, temporal_rank)
  matrix<Type> z_temporal_state;  // max(1, temporal_rank) x n_temporal_states
  matrix<Type> q_temporal_state;  // n_traits x n_temporal_states
};

// x^n for n >= 0 by repeated squaring: exact for integer gaps, and a gap of 10^6 steps still
// costs about 40 products on the tape.
template <class Type>
Type trv_int_pow(Type x, int n) {
  Type r(1);
  while (n > 0) {
    if (n & 1) r *= x;
    n >>= 1;
    if (n > 0) x *= x;
  }
  return r;
}

// The carry-over weight a of a state from its predecessor and the scale b of its innovation, so
// that a unit-variance process keeps variance a^2 + b^2 = 1.
template <class Type>
struct trv_transition {
  Type a, b;
};

template <class Type>
trv_transition<Type> trv_state_transition(const trv_intake<Type>& in, int s, Type phi, Type lambda) {
  if (in.temporal_predecessor[s] < 0) return {Type(0), Type(1)};
  if (in.temporal_structure == 0) {
    Type a = trv_int_pow(phi, in.temporal_gap[s]);
    return {a, sqrt(Type(1) - a * a)};
  }
  // 1 - exp(-2 lambda e) through its series near 0, where the difference would cancel.
  Type x = lambda * in.temporal_elapsed[s];
  return {exp(-x), sqrt(trv_one_minus_exp_neg(Type(Type(2) * x)))};
}

template <class Type>
trv_temporal_states<Type> trv_build_temporal(objective_function<Type>* obj, const trv_intake<Type>& in, Type& nll) {
  trv_temporal_states<Type> ts;
  // Nothing reads the matrices while the block is off, and its sizes may then be placeholders.
  if (in.use_temporal != 1) return ts;
  const int R = in.temporal_rank, S = in.n_temporal_states, T = in.n_traits;
  const char* shape_msg = "Tarvelle_multi: dedicated temporal parameter shape mismatch";
  if (in.theta_temporal_diag.size() != T) trv_stop("%s", shape_msg);
  trv_require_shape(in.z_temporal.rows(), in.z_temporal.cols(), std::max(1, R), S, shape_msg);
  trv_require_shape(in.q_temporal.rows(), in.q_temporal.cols(), T, S, shape_msg);
  matrix<Type> Lambda_temporal = trv_zeros<Type>(T, std::max(1, R));
  if (R > 0) {
    // In 64 bits, so that a product that wraps in int cannot pass.
    const long long expected = (long long)R * T - (long long)R * (R - 1) / 2;
    if ((long long)in.theta_temporal_rr.size() != expected)
      trv_stop("Tarvelle_multi: temporal loading parameter has wrong length");
    Lambda_temporal = trv_unpack_rr_loadings(in.theta_temporal_rr, T, R);
  }
  Type phi_temporal = trv_capped_tanh(in.theta_temporal_time);
  Type ou_rate = exp(in.theta_temporal_time);
  vector<Type> temporal_sd = exp(in.theta_temporal_diag);

  matrix<Type> z_temporal_state = trv_zeros<Type>(std::max(1, R), S);
  matrix<Type> q_temporal_state = trv_zeros<Type>(T, S);
  for (int s = 0; s < S; ++s) {
    const int p = in.temporal_predecessor[s];
    const trv_transition<Type> w = trv_state_transition(in, s, phi_temporal, ou_rate);
    for (int r = 0; r < R; ++r) {
      const Type z = in.z_temporal(r, s);
      z_temporal_state(r, s) = p < 0 ? z : Type(w.a * z_temporal_state(r, p) + w.b * z);
      nll -= dnorm(z, Type(0), Type(1), true);
    }
    if (in.temporal_unique != 1) continue;
    for (int t = 0; t < T; ++t) {
      const Type q = in.q_temporal(t, s);
      q_temporal_state(t, s) = p < 0 ? Type(temporal_sd[t] * q)
                                     : Type(w.a * q_temporal_state(t, p) + w.b * temporal_sd[t] * q);
      nll -= dnorm(q, Type(0), Type(1), true);
    }
  }
  REPORT(Lambda_temporal);
  REPORT(z_temporal_state);
  if (in.temporal_unique == 1) REPORT(q_temporal_state);
  REPORT(phi_temporal);
  REPORT(ou_rate);
  REPORT(temporal_sd);
  ts.Lambda_temporal = Lambda_temporal;
  ts.z_temporal_state = z_temporal_state;
  ts.q_temporal_state = q_temporal_state;
  return ts;
}

// Term 2 of the per-row pass; the row pass applies the gate.
template <class Type>
struct trv_temporal_row_terms {
  const trv_intake<Type>& in;
  const trv_temporal_states<Type>& ts;

  Type states(int i, int t) const {
    const int r = in.temporal_state_id[i];
    Type a(0);
    for (int k = 0; k < in.temporal_rank; ++k) a += ts.Lambda_temporal(t, k) * ts.z_temporal_state(k, r);
    if (in.temporal_unique == 1) a += ts.q_temporal_state(t, r);
    return a;
  }
};

// ---------------------------------------------------------------------------------------------
// Occasion AR(1) of the site scores.

// For each site, the first site in index order of the same series at the occasion before, or -1
// (also for first occasions). One sort of the sites by (series, occasion, index) replaces a scan
// of all sites per site and factor; the first site of each (series, occasion) run is the one the
// index order meets first.
template <class Type>
std::vector<int> trv_previous_occasion(const trv_intake<Type>& in) {
  const int n = in.n_sites;
  const vector<int>& series = in.temporal_series_id;
  const vector<int>& time = in.temporal_time_index;
  std::vector<int> order(n);
  for (int s = 0; s < n; ++s) order[s] = s;
  std::sort(order.begin(), order.end(), [&](int a, int b) {
    if (series[a] != series[b]) return series[a] < series[b];
    if (time[a] != time[b]) return time[a] < time[b];
    return a < b;
  });
  std::vector<int> prev(n, -1);
  int run_first = -1, before_first = -1;  // first site of the current run and of the run before
  for (int j = 0; j < n; ++j) {
    const int s = order[j];
    if (j == 0 || series[s] != series[order[j - 1]] || time[s] != time[order[j - 1]]) {
      const bool same_series = j > 0 && series[s] == series[order[j - 1]];
      before_first = same_series && time[order[j - 1]] == time[s] - 1 ? run_first : -1;
      run_first = s;
    }
    prev[s] = before_first;
  }
  return prev;
}

// Replaces the standard normal prior of z_B (site_blocks.hpp calls it where that prior would be
// added); z_B has passed its shape check there. The terms are added site by site, factor by
// factor, and a site whose previous occasion is missing is refused when its first term is due.
template <class Type>
Type trv_occasion_ar1_nll(objective_function<Type>* obj, const trv_intake<Type>& in) {
  const std::vector<int> prev = trv_previous_occasion(in);
  Type phi = trv_capped_tanh(in.theta_temporal_phi);
  const Type sd = sqrt(Type(1) - phi * phi);
  Type nll(0);
  for (int s = 0; s < in.n_sites; ++s)
    for (int k = 0; k < in.d_B; ++k) {
      if (in.temporal_time_index[s] == 0) {
        nll -= dnorm(in.z_B(k, s), Type(0), Type(1), true);
        continue;
      }
      if (prev[s] < 0) trv_stop("Tarvelle_multi: temporal score index has no previous occasion");
      nll -= dnorm(in.z_B(k, s), Type(phi * in.z_B(k, prev[s])), sd, true);
    }
  REPORT(phi);
  return nll;
}

// ---------------------------------------------------------------------------------------------
// Replicated temporal likelihood.

// Stable bucket sort of `order` by key[order[j]] in [0, n_keys): linear in the rows and the keys.
// start[k] .. start[k + 1] - 1 are the positions of key k in the result.
inline std::vector<int> trv_bucket_rows(const vector<int>& key, int n_keys, const std::vector<int>& order,
                                        std::vector<int>& start) {
  start.assign(n_keys + 1, 0);
  for (int i : order) ++start[key[i] + 1];
  for (int k = 0; k < n_keys; ++k) start[k + 1] += start[k];
  std::vector<int> next(start.begin(), start.end() - 1), out(order.size());
  for (int i : order) out[next[key[i]]++] = i;
  return out;
}

// The rows of the data grouped by site, then by trait within the site, each group in row order,
// with the offset of each site's first row; trait_id and site_id have passed their range checks.
struct trv_site_trait_rows {
  std::vector<int> row;
  std::vector<int> site_start;
};

template <class Type>
trv_site_trait_rows trv_index_site_trait_rows(const trv_intake<Type>& in) {
  std::vector<int> rows(in.y.size()), trait_start;
  for (int i = 0; i < (int)rows.size(); ++i) rows[i] = i;
  trv_site_trait_rows idx;
  idx.row = trv_bucket_rows(in.site_id, in.n_sites,
                            trv_bucket_rows(in.trait_id, in.n_traits, rows, trait_start), idx.site_start);
  return idx;
}

// Scores every row: the Gaussian rows of each site and trait are one block whose rows share the
// site's unique effect (variance psi_t = exp(2 theta_diag_B[t])), which is integrated out, so the
// block's residuals are jointly normal with psi_t off the diagonal and psi_t + sigma^2 on it.
// Blocks are taken site by site, trait by trait; the first block in that order that fails is the
// one reported.
template <class Type>
void trv_replicated_temporal_likelihood(const trv_intake<Type>& in, const vector<Type>& eta, Type sigma_G,
                                        Type& nll) {
  if (in.use_aghq == 1) trv_stop("Tarvelle_multi: replicated temporal likelihood requires Laplace");
  if (in.theta_diag_B.size() != in.n_traits) trv_stop("Tarvelle_multi: theta_diag_B has wrong length");
  // The unique effect is integrated here; in eta with its own prior as well, it would count twice.
  if (in.use_diag_B == 1 && in.integrate_gaussian_diag_B != 1)
    trv_stop("Tarvelle_multi: the replicated temporal likelihood integrates the unique site effects; "
             "use_diag_B = 1 needs integrate_gaussian_diag_B = 1");
  const trv_site_trait_rows idx = trv_index_site_trait_rows(in);
  const Type v = sigma_G * sigma_G;
  for (int s = 0; s < in.n_sites; ++s) {
    int j = idx.site_start[s];
    const int end = idx.site_start[s + 1];
    for (int t = 0; t < in.n_traits; ++t) {
      const int first = j;
      for (; j < end && in.trait_id[idx.row[j]] == t; ++j) {
        const int i = idx.row[j];
        if (in.family_id_vec[i] != TRV_FAMILY_GAUSSIAN || in.is_y_observed[i] != 1 ||
            asDouble(in.weights_i[i]) != 1.0)
          trv_stop("Tarvelle_multi: malformed replicated temporal observation block");
      }
      // Also the message when there are no rows at all.
      const int m = j - first;
      if (m < 2) trv_stop("Tarvelle_multi: replicated temporal blocks require at least two measurements");
      const Type psi = exp(Type(2) * in.theta_diag_B[t]);
      matrix<Type> C(m, m);
      vector<Type> r(m);
      for (int a = 0; a < m; ++a) {
        r[a] = in.y[idx.row[first + a]] - eta[idx.row[first + a]];
        for (int b = 0; b < m; ++b) C(a, b) = psi;
        C(a, a) = psi + v;
      }
      nll += density::MVNORM(C)(r);
    }
  }
}

#endif

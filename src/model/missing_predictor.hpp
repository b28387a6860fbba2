// Imputation of one predictor column of X_fix that is measured once per unit and missing for some
// units. A continuous predictor gets a Gaussian model of its own and its missing values are
// parameters; a binary, ordinal or categorical one gets a model of its state probabilities, and
// each unit with a missing value contributes the mixture over the states of the likelihood of all
// its rows.
#ifndef TARVELLE_MODEL_MISSING_PREDICTOR_HPP
#define TARVELLE_MODEL_MISSING_PREDICTOR_HPP

template <class Type>
bool trv_mi_continuous(const trv_intake<Type>& in) {
  return in.has_mi == 1 && in.mi_family == TRV_MI_CONTINUOUS;
}

// Any other mi_family switches the imputation off.
template <class Type>
bool trv_mi_discrete(const trv_intake<Type>& in) {
  return in.has_mi == 1 && in.mi_family >= TRV_MI_BINARY && in.mi_family <= TRV_MI_CATEGORICAL;
}

// Runs with the composition checks, before any block. Under the exact pair marginal the Gaussian
// rows' residual sd is 0, and a mixed row's Gaussian likelihood would be NaN. The replicated
// temporal likelihood owns every row, so the rows of a unit with a missing value would be scored
// at the placeholder of X_fix instead of being mixed.
template <class Type>
void trv_check_mi_composition(const trv_intake<Type>& in) {
  if (!trv_mi_discrete(in)) return;
  if (in.use_exact_pair_marginal == 1)
    trv_stop("Tarvelle_multi: a discrete missing predictor (mi_family 1 to 3) cannot be combined with use_exact_pair_marginal");
  if (in.use_temporal_B == 1 && in.temporal_iid_total == 0)
    trv_stop("Tarvelle_multi: a discrete missing predictor (mi_family 1 to 3) cannot be combined with the replicated temporal likelihood");
}

// ---- Checks. Every index below is used without a further test, and a failed Eigen bound
// assertion would end the R session, so each is checked against its table first.

inline void trv_mi_require_units(const char* name, int length, int n_units) {
  if (length != n_units) trv_stop("Tarvelle_multi: %s must have one entry per unit (the length of mi_x_unit)", name);
}

inline void trv_mi_require_entry(const char* name, int length) {
  if (length < 1) trv_stop("Tarvelle_multi: %s must have at least one entry", name);
}

// What both routes read: the rows' units and the design of the predictor's own model.
template <class Type>
void trv_check_mi_units(const trv_intake<Type>& in) {
  const int n_units = in.mi_x_unit.size();
  trv_check_row_length("mi_unit_id", in.mi_unit_id.size(), in.y.size());
  trv_check_ids("mi_unit_id", in.mi_unit_id, n_units);
  if (in.X_mi.rows() != n_units)
    trv_stop("Tarvelle_multi: X_mi must have one row per unit (the length of mi_x_unit)");
}

// Only the continuous and binary routes read the predictor's own column.
template <class Type>
void trv_check_mi_col(const trv_intake<Type>& in) {
  if (in.mi_col < 0 || in.mi_col >= in.X_fix.cols()) trv_stop("Tarvelle_multi: mi_col must be a column of X_fix");
}

template <class Type>
void trv_check_mi_continuous(const trv_intake<Type>& in) {
  const int n_units = in.mi_x_unit.size();
  trv_check_mi_col(in);
  trv_check_ids("mi_missing_index", in.mi_missing_index, n_units);
  trv_check_mi_units(in);
  if (in.has_mi_group == 1) {
    trv_mi_require_units("mi_group_index", in.mi_group_index.size(), n_units);
    trv_check_ids("mi_group_index", in.mi_group_index, in.u_mi_group.size());
  }
  if (in.has_mi_phylo == 1) {
    trv_check_count("n_aug_phy", in.n_aug_phy);
    trv_mi_require_units("mi_species_node_id", in.mi_species_node_id.size(), n_units);
    trv_check_ids("mi_species_node_id", in.mi_species_node_id, in.n_aug_phy);
    trv_require_shape(in.Ainv_phy_rr.rows(), in.Ainv_phy_rr.cols(), in.n_aug_phy, in.n_aug_phy,
                      "Tarvelle_multi: Ainv_phy_rr must be n_aug_phy x n_aug_phy");
  }
  if (in.beta_mi.size() != in.X_mi.cols())
    trv_stop("Tarvelle_multi: beta_mi must have one entry per column of X_mi");
  trv_mi_require_entry("log_sigma_mi", in.log_sigma_mi.size());
  if (in.x_mis.size() != in.mi_missing_index.size())
    trv_stop("Tarvelle_multi: x_mis must have one entry per entry of mi_missing_index");
  if (in.has_mi_group == 1) trv_mi_require_entry("log_sd_mi_group", in.log_sd_mi_group.size());
  if (in.has_mi_phylo == 1) {
    if (in.g_x.size() != in.n_aug_phy) trv_stop("Tarvelle_multi: g_x must have n_aug_phy entries");
    trv_mi_require_entry("log_sd_x", in.log_sd_x.size());
  }
  // An observed value that is not finite would make the whole objective NaN without a word.
  vector<int> imputed(n_units);
  imputed.setZero();
  for (int m = 0; m < in.mi_missing_index.size(); ++m) imputed[in.mi_missing_index[m]] = 1;
  for (int u = 0; u < n_units; ++u)
    if (!imputed[u] && !R_finite(asDouble(in.mi_x_unit[u])))
      trv_stop("Tarvelle_multi: mi_x_unit must be finite at every unit not in mi_missing_index");
}

template <class Type>
void trv_check_mi_discrete(const trv_intake<Type>& in, int S) {
  const int n_units = in.mi_x_unit.size();
  const int kind = in.mi_family;
  // With fewer than two states the ordinal prior would read cut point -1 and the mixture would have
  // no columns.
  if (S < 2) trv_stop("Tarvelle_multi: mi_n_state must be at least 2");
  if (kind == TRV_MI_BINARY) trv_check_mi_col(in);
  trv_mi_require_units("mi_observed_unit", in.mi_observed_unit.size(), n_units);
  for (int u = 0; u < n_units; ++u) {
    const int o = in.mi_observed_unit[u];
    if (o != 0 && o != 1) trv_stop("Tarvelle_multi: mi_observed_unit must hold 0 or 1 per unit");
    if (o == 0) continue;
    const double x = asDouble(in.mi_x_unit[u]);
    if (kind == TRV_MI_BINARY && !(x == 0 || x == 1))
      trv_stop("Tarvelle_multi: mi_x_unit of an observed unit must be 0 or 1");
    // The state number is truncated toward zero, as the unit mixture reads it.
    if (kind != TRV_MI_BINARY && !(x >= 1 && x < S + 1.0))
      trv_stop("Tarvelle_multi: mi_x_unit of an observed unit must be a state number in 1..mi_n_state");
  }
  trv_check_mi_units(in);
  // A grouped categorical group is scored at its own eta, never mixed: in a unit with a missing
  // value that eta holds the placeholder of X_fix, not a state of the predictor.
  for (int r = 0; r < in.y.size(); ++r)
    if (in.family_id_vec[r] == TRV_FAMILY_MULTINOMIAL && in.is_y_observed[r] != 0 &&
        in.mi_observed_unit[in.mi_unit_id[r]] == 0)
      trv_stop("Tarvelle_multi: grouped categorical rows cannot belong to a unit whose discrete missing predictor is missing");
  if (kind != TRV_MI_BINARY) {
    if (in.X_fix_state.cols() != in.X_fix.cols())
      trv_stop("Tarvelle_multi: X_fix_state must have one column per column of X_fix");
    trv_check_row_length("mi_state_row", in.mi_state_row.size(), in.y.size());
    // Only the rows of units with a missing value read their state rows.
    for (int r = 0; r < in.mi_state_row.size(); ++r) {
      if (in.mi_observed_unit[in.mi_unit_id[r]] != 0) continue;
      const long long first = in.mi_state_row[r];
      if (first < 0 || first + S > (long long)in.X_fix_state.rows())
        trv_stop("Tarvelle_multi: mi_state_row out of range (each missing unit's row needs mi_n_state rows of X_fix_state)");
    }
  }
  const long long p_mi = in.X_mi.cols();
  if (kind == TRV_MI_CATEGORICAL) {
    if ((long long)in.beta_mi.size() != (S - 1) * p_mi)
      trv_stop("Tarvelle_multi: beta_mi must have (mi_n_state - 1) x ncol(X_mi) entries");
  } else if (in.beta_mi.size() != p_mi) {
    trv_stop("Tarvelle_multi: beta_mi must have one entry per column of X_mi");
  }
  if (kind == TRV_MI_ORDINAL && in.theta_ord.size() < S - 1)
    trv_stop("Tarvelle_multi: theta_ord must have at least mi_n_state - 1 entries");
}

// ---- Continuous route, before the random-effect blocks.

// Adds the predictor model's priors and densities to nll and replaces the predictor's column in
// eta by each unit's observed or imputed value, whatever X_fix holds there.
template <class Type>
void trv_continuous_missing_predictor(objective_function<Type>* obj, const trv_intake<Type>& in,
                                      vector<Type>& eta, Type& nll) {
  if (!trv_mi_continuous(in)) return;
  trv_check_mi_continuous(in);
  const int n_units = in.mi_x_unit.size();
  vector<Type> mu = in.X_mi * in.beta_mi;
  Type sigma_mi = exp(in.log_sigma_mi[0]);
  Type sd_mi_group(0), sd_x(0);
  if (in.has_mi_group == 1) {
    sd_mi_group = exp(in.log_sd_mi_group[0]);
    for (int u = 0; u < n_units; ++u) mu[u] += sd_mi_group * in.u_mi_group[in.mi_group_index[u]];
    nll -= dnorm(in.u_mi_group, Type(0), Type(1), true).sum();  // non-centred scores
  }
  if (in.has_mi_phylo == 1) {
    sd_x = exp(in.log_sd_x[0]);
    for (int u = 0; u < n_units; ++u) mu[u] += sd_x * in.g_x[in.mi_species_node_id[u]];
    nll += trv_gaussian_field_nll(in.g_x.size(), in.log_det_A_phy_rr, trv_quadform(in.Ainv_phy_rr, in.g_x));
  }
  vector<Type> mi_x_full = in.mi_x_unit;
  for (int m = 0; m < in.mi_missing_index.size(); ++m) mi_x_full[in.mi_missing_index[m]] = in.x_mis[m];
  nll -= dnorm(mi_x_full, mu, sigma_mi, true).sum();  // observed and imputed units alike

  const Type b = in.b_fix[in.mi_col];
  for (int r = 0; r < eta.size(); ++r) eta[r] += b * (mi_x_full[in.mi_unit_id[r]] - in.X_fix(r, in.mi_col));

  vector<Type> beta_mi = in.beta_mi, log_sigma_mi = in.log_sigma_mi, x_mis = in.x_mis;
  vector<Type> u_mi_group = in.u_mi_group, log_sd_mi_group = in.log_sd_mi_group;
  vector<Type> g_x = in.g_x, log_sd_x = in.log_sd_x;
  REPORT(mi_x_full);
  REPORT(beta_mi);
  REPORT(log_sigma_mi);
  REPORT(sigma_mi);
  REPORT(x_mis);
  if (in.has_mi_group == 1) {
    REPORT(u_mi_group);
    REPORT(log_sd_mi_group);
    REPORT(sd_mi_group);
    ADREPORT(log_sd_mi_group);
    ADREPORT(sd_mi_group);
  }
  if (in.has_mi_phylo == 1) {
    REPORT(g_x);
    REPORT(log_sd_x);
    REPORT(sd_x);
    ADREPORT(log_sd_x);
    ADREPORT(sd_x);
  }
  ADREPORT(beta_mi);
  ADREPORT(log_sigma_mi);
  ADREPORT(sigma_mi);
}

// ---- Discrete route: state prior before the observation loop, row mixture inside it, unit
// mixture after the alternative likelihoods.

template <class Type>
struct trv_mi_mixture {
  bool on = false;          // the discrete-missing flag of the observation loop
  int S = 0;                // number of states
  matrix<Type> P;           // n_units x S: log prior probability of each state
  matrix<Type> L;           // n_units x S: P plus, for missing units, their rows' weighted log-likelihoods
  vector<Type> cutpoints;   // ordinal

  // A row of a unit whose value is missing: the loop hands it here instead of scoring it.
  bool mixes(const trv_intake<Type>& in, int r) const {
    return on && in.mi_observed_unit[in.mi_unit_id[r]] == 0;
  }

  // Adds the row's weighted log-likelihood under every state to its unit's sums.
  template <class Loglik>
  void add_row(const trv_intake<Type>& in, const vector<Type>& eta, const Loglik& obs_loglik, int r) {
    const int u = in.mi_unit_id[r];
    const Type w = in.weights_i[r];
    if (in.mi_family == TRV_MI_BINARY) {
      const Type b = in.b_fix[in.mi_col];
      const Type e0 = eta[r] - in.X_fix(r, in.mi_col) * b;
      L(u, 0) += w * obs_loglik(r, e0);
      L(u, 1) += w * obs_loglik(r, Type(e0 + b));
      return;
    }
    // eta - X_fix[r, ] b_fix + X_fix_state[row of s, ] b_fix, with the columns that the state leaves
    // as they are cancelled in the data: the same value, without the cancellation error of
    // subtracting the whole fixed part, and a cost of the predictor's columns rather than of all.
    for (int s = 0; s < S; ++s) {
      const int k = in.mi_state_row[r] + s;
      Type es = eta[r];
      for (int j = 0; j < in.X_fix.cols(); ++j) {
        const double d = asDouble(in.X_fix_state(k, j)) - asDouble(in.X_fix(r, j));
        if (d != 0) es += Type(d) * in.b_fix[j];
      }
      L(u, s) += w * obs_loglik(r, es);
    }
  }
};

// Log probability of state s of a binary (state 1: the predictor is 1) or ordinal predictor at
// linear predictor lin; c are the ordinal cut points.
template <class Type>
Type trv_mi_state_log_prior(int kind, const vector<Type>& c, Type lin, int S, int s) {
  if (kind == TRV_MI_BINARY) return s == 1 ? -logspace_add(Type(0), Type(-lin)) : -logspace_add(Type(0), lin);
  if (s == 0) return trv_log_inv_logit(Type(c[0] - lin));
  if (s == S - 1) return -logspace_add(Type(0), Type(c[S - 2] - lin));
  return trv_log_inv_logit_diff(Type(c[s] - lin), Type(c[s - 1] - lin));
}

// Multinomial-logit log state probabilities of unit u; state 0 is the reference.
template <class Type>
void trv_mi_categorical_prior(const trv_intake<Type>& in, int S, matrix<Type>& P, int u) {
  const int p = in.X_mi.cols();
  vector<Type> a(S);
  a[0] = Type(0);
  for (int s = 1; s < S; ++s) {
    a[s] = Type(0);
    for (int j = 0; j < p; ++j) a[s] += in.X_mi(u, j) * in.beta_mi[(s - 1) * p + j];
  }
  Type m = a[0];
  for (int s = 1; s < S; ++s) m = CppAD::CondExpGt(a[s], m, a[s], m);
  Type sum(0);
  for (int s = 0; s < S; ++s) sum += exp(a[s] - m);
  const Type lse = m + log(sum);
  for (int s = 0; s < S; ++s) P(u, s) = a[s] - lse;
}

// The discrete-missing flag and the prior state probabilities; L starts equal to P.
template <class Type>
trv_mi_mixture<Type> trv_discrete_state_prior(const trv_intake<Type>& in) {
  trv_mi_mixture<Type> mi;
  if (!trv_mi_discrete(in)) return mi;
  const int kind = in.mi_family;
  const int S = kind == TRV_MI_BINARY ? 2 : in.mi_n_state;
  trv_check_mi_discrete(in, S);
  const int n_units = in.mi_x_unit.size();
  mi.on = true;
  mi.S = S;
  mi.P = matrix<Type>(n_units, S);
  // The categorical route's beta_mi has one block per state and does not match X_mi.
  vector<Type> lin;
  if (kind != TRV_MI_CATEGORICAL) lin = in.X_mi * in.beta_mi;
  if (kind == TRV_MI_ORDINAL) {
    const int n_cut = in.theta_ord.size();
    mi.cutpoints = vector<Type>(n_cut);
    mi.cutpoints[0] = in.theta_ord[0];
    for (int k = 1; k < n_cut; ++k) mi.cutpoints[k] = mi.cutpoints[k - 1] + exp(in.theta_ord[k]);
  }
  for (int u = 0; u < n_units; ++u) {
    if (kind == TRV_MI_CATEGORICAL) {
      trv_mi_categorical_prior(in, S, mi.P, u);
      continue;
    }
    // An observed unit reads only its own state's entry (the unit mixture multiplies the other
    // binary entry by 0), so the others are 0 rather than recorded on the tape.
    const bool observed = in.mi_observed_unit[u] == 1;
    // (a missing unit's placeholder may be NaN, which must not be converted to int)
    const int a = observed ? (int)asDouble(in.mi_x_unit[u]) : 0;
    const int own = kind == TRV_MI_BINARY ? a : a - 1;
    for (int s = 0; s < S; ++s)
      mi.P(u, s) = observed && s != own ? Type(0) : trv_mi_state_log_prior(kind, mi.cutpoints, Type(lin[u]), S, s);
  }
  mi.L = mi.P;
  return mi;
}

// Each unit's term: the log prior probability of an observed value, or the log of the mixture over
// the states for a missing one; then the reports.
template <class Type>
void trv_discrete_unit_mixture(objective_function<Type>* obj, const trv_intake<Type>& in,
                               const trv_mi_mixture<Type>& mi, Type& nll) {
  if (!mi.on) return;
  const int n_units = in.mi_x_unit.size(), S = mi.S;
  const matrix<Type>& P = mi.P;
  const matrix<Type>& L = mi.L;
  vector<Type> beta_mi = in.beta_mi;
  if (in.mi_family == TRV_MI_BINARY) {
    vector<Type> mi_probability(n_units);
    for (int u = 0; u < n_units; ++u) {
      if (in.mi_observed_unit[u] == 1) {
        const Type x = in.mi_x_unit[u];
        nll -= (Type(1) - x) * P(u, 0) + x * P(u, 1);
        mi_probability[u] = x;
      } else {
        const Type lse = logspace_add(L(u, 0), L(u, 1));
        nll -= lse;
        mi_probability[u] = exp(L(u, 1) - lse);  // posterior probability that the predictor is 1
      }
    }
    REPORT(mi_probability);
    REPORT(beta_mi);
    ADREPORT(beta_mi);
    return;
  }
  matrix<Type> mi_state_probability(n_units, S);
  mi_state_probability.setZero();
  vector<Type> mi_expected_score(n_units);
  for (int u = 0; u < n_units; ++u) {
    if (in.mi_observed_unit[u] == 1) {
      const int a = (int)asDouble(in.mi_x_unit[u]);  // state number, truncated toward zero
      nll -= P(u, a - 1);
      mi_state_probability(u, a - 1) = Type(1);
      mi_expected_score[u] = in.mi_x_unit[u];
    } else {
      Type lse = L(u, 0);
      for (int s = 1; s < S; ++s) lse = logspace_add(lse, L(u, s));
      nll -= lse;
      Type score(0);
      for (int s = 0; s < S; ++s) {
        mi_state_probability(u, s) = exp(L(u, s) - lse);
        score += Type(s + 1) * mi_state_probability(u, s);
      }
      mi_expected_score[u] = score;
    }
  }
  if (in.mi_family == TRV_MI_ORDINAL) {
    vector<Type> mi_cutpoints = mi.cutpoints;
    REPORT(mi_expected_score);
    REPORT(mi_state_probability);
    REPORT(mi_cutpoints);
    REPORT(beta_mi);
    ADREPORT(beta_mi);
    ADREPORT(mi_cutpoints);
  } else {
    REPORT(mi_state_probability);
    REPORT(beta_mi);
    ADREPORT(beta_mi);
  }
}

#endif

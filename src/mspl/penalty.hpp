// The MSPL penalty: a Jeffreys-type term from the information log-determinant of the fixed design,
// plus loading, covariance, dispersion and (Gaussian) Hirose terms, all scaled by c_n. It runs after
// every likelihood term; its reports are written in every double evaluation, holding their initial
// values when the penalty does not run.
#ifndef TARVELLE_MSPL_PENALTY_HPP
#define TARVELLE_MSPL_PENALTY_HPP

// 1.5 log 2 = log sqrt(8): the range sqrt(8) / kappa in logs.
#define TRV_MSPL_LOG_SQRT8 1.0397207708399179
// log(2 sqrt(pi)): the marginal standard deviation 1 / (2 sqrt(pi) kappa tau) in logs.
#define TRV_MSPL_LOG_2SQRTPI 1.2655121234846454

template <class Type>
struct trv_mspl_terms {
  Type c_n, logdet, V_loading, V_covariance, V_hirose, V_dispersion;
  Type jeffreys, loading, covariance, hirose, dispersion;
  Type weight_count, atom_status, log_range_ratio;
  vector<Type> log_sigma;
  matrix<Type> Lambda_ref;

  trv_mspl_terms(int n_traits, int spde_lv_k)
      : c_n(0), logdet(0), V_loading(0), V_covariance(0), V_hirose(0), V_dispersion(0),
        jeffreys(0), loading(0), covariance(0), hirose(0), dispersion(0), weight_count(0),
        atom_status(-1), log_range_ratio(0), log_sigma(std::max(0, n_traits)),
        Lambda_ref(std::max(0, n_traits), std::max(1, spde_lv_k)) {
    log_sigma.setZero();
    Lambda_ref.setZero();
  }
};

template <class Type>
void trv_mspl_require_per_trait(const vector<Type>& v, int n_traits, const char* name) {
  if (v.size() < n_traits) trv_stop("Tarvelle_multi: %s must have n_traits entries under MSPL", name);
}

// R's mean of a double vector: a long double sum, divided, then corrected by the mean residual.
inline double trv_mspl_r_mean(const std::vector<double>& x) {
  const long double n = (long double)x.size();
  long double s = 0;
  for (double v : x) s += v;
  s /= n;
  if (R_finite((double)s)) {
    long double t = 0;
    for (double v : x) t += v - s;
    s += t / n;
  }
  return (double)s;
}

// The per-trait values of the Hirose term. They are the builder's per-trait variances of y (each
// trait's mean squared deviation from its mean). Where y is read from the parameter list they are
// formed on the tape from y by that formula, after checking that mspl_S_diag is the formula at y as
// the parameter list gives it (computed as R computes it, so the test holds to rounding); values of
// the caller's own choosing cannot follow y and are refused. mspl_S_diag may itself be read from
// the parameter list (the term is plain arithmetic in it), but not beside y.
template <class Type>
vector<Type> trv_mspl_S_diag(objective_function<Type>* obj, const trv_intake<Type>& in) {
  const double* y_given = trv_parameter_list_values(obj, "y");
  if (!y_given) return in.mspl_S_diag;
  if (trv_in_parameter_list(obj, "mspl_S_diag"))
    trv_stop("Tarvelle_multi: mspl_S_diag and y cannot both be read from the parameter list");
  const int nt = in.n_traits, n = in.y.size();
  std::vector<std::vector<int>> rows(nt);
  for (int i = 0; i < n; ++i) rows[in.trait_id[i]].push_back(i);
  for (int t = 0; t < nt; ++t) {
    const std::vector<int>& ri = rows[t];
    const int m = ri.size();
    std::vector<double> yt(m), dev2(m);
    for (int k = 0; k < m; ++k) yt[k] = y_given[ri[k]];
    const double mean = trv_mspl_r_mean(yt);
    for (int k = 0; k < m; ++k) dev2[k] = (yt[k] - mean) * (yt[k] - mean);
    const double given = m > 0 ? trv_mspl_r_mean(dev2) : R_NaN;
    const double s = asDouble(in.mspl_S_diag[t]);
    if (!(std::fabs(s - given) <= 1e-12 * std::fabs(given)))
      trv_stop("Tarvelle_multi: mspl_S_diag must hold each trait's mean squared deviation of y from its mean "
               "when y is read from the parameter list");
  }
  // Where y holds another item's values, the Hirose checks would test those.
  if (!trv_parameter_values_in_place(obj)) return in.mspl_S_diag;
  // The same two passes on the tape.
  vector<Type> S(nt);
  for (int t = 0; t < nt; ++t) {
    const std::vector<int>& ri = rows[t];
    const int m = ri.size();
    Type sum(0);
    for (int k = 0; k < m; ++k) sum += in.y[ri[k]];
    Type mu = sum / Type(double(m)), resid(0);
    for (int k = 0; k < m; ++k) resid += in.y[ri[k]] - mu;
    mu += resid / Type(double(m));
    Type ss(0);
    for (int k = 0; k < m; ++k) ss += (in.y[ri[k]] - mu) * (in.y[ri[k]] - mu);
    S[t] = ss / Type(double(m));
  }
  return S;
}

// Log GLM working weight of every design row, from the fixed part of the linear predictor only.
template <class Type>
vector<Type> trv_mspl_log_weights(const trv_intake<Type>& in, const trv_mspl_model& m,
                                  const vector<Type>& Xb, Type& weight_count) {
  const int n = in.N_eff;
  vector<Type> lw(n);
  const Type zero(0);
  for (int i = 0; i < n; ++i) {
    const Type e = Xb[i] + in.offset_vec[i];
    const int t = in.trait_id[i];
    switch (m.family) {
      case TRV_FAMILY_BINOMIAL:
        lw[i] = trv_mspl_log_weight(e, m.link);
        if (m.link == 2)
          weight_count += CppAD::CondExpGt(e, Type(TRV_MSPL_CLOGLOG_HIGH), Type(1), Type(0));
        break;
      case TRV_FAMILY_NBINOM2:
        lw[i] = trv_mspl_log_weight_glm(e, m.family, m.link, in.log_phi_nbinom2[t], zero);
        break;
      case TRV_FAMILY_NBINOM1:
        lw[i] = trv_mspl_log_weight_glm(e, m.family, m.link, in.log_phi_nbinom1[t], zero);
        break;
      case TRV_FAMILY_BETA:
        lw[i] = trv_mspl_log_weight_glm(e, m.family, m.link, in.log_phi_beta[t], zero);
        break;
      case TRV_FAMILY_TWEEDIE:
        lw[i] = trv_mspl_log_weight_glm(e, m.family, m.link, in.log_phi_tweedie[t],
                                        in.logit_p_tweedie[t]);
        break;
      default:
        lw[i] = trv_mspl_log_weight_glm(e, m.family, m.link, zero, zero);
    }
  }
  return lw;
}

template <class Type>
void trv_mspl_structure_terms(const trv_intake<Type>& in, const trv_mspl_model& m,
                              const matrix<Type>& Lambda_B, trv_mspl_terms<Type>& r) {
  if (m.structure == TRV_MSPL_ORDINARY) {
    r.V_loading = m.mode == TRV_MSPL_MODE_POISSON
                      ? trv_mspl_poisson_event_radial_penalty(Lambda_B, in.y, in.trait_id, in.d_B,
                                                              in.n_traits)
                      : trv_mspl_row_radial_penalty(Lambda_B, in.d_B);
    return;
  }
  r.log_range_ratio = (Type(TRV_MSPL_LOG_SQRT8) - in.log_kappa_spde) - log(in.spde_r0);
  r.V_covariance = trv_mspl_pseudohuber(r.log_range_ratio);
  if (m.structure == TRV_MSPL_SPATIAL_INDEP) {
    for (int t = 0; t < in.n_traits; ++t)
      r.log_sigma[t] = (Type(-TRV_MSPL_LOG_2SQRTPI) - in.log_kappa_spde) - in.log_tau_spde[t];
    for (int k = 0; k < in.mspl_tau_representative.size(); ++k)
      r.V_covariance += trv_mspl_pseudohuber(r.log_sigma[in.mspl_tau_representative[k]]);
    return;
  }
  const matrix<Type> Lambda_spde = trv_unpack_rr_loadings(in.theta_rr_spde_lv, in.n_traits, in.spde_lv_k);
  const Type s0 = exp(Type(-TRV_MSPL_LOG_2SQRTPI) - in.log_kappa_spde);
  for (int t = 0; t < in.n_traits; ++t)
    for (int k = 0; k < in.spde_lv_k; ++k) r.Lambda_ref(t, k) = Lambda_spde(t, k) * s0;
  r.V_loading = trv_mspl_row_radial_penalty(r.Lambda_ref, in.spde_lv_k);
}

// Adds the penalty to nll under estimator 1 and writes every MSPL report.
template <class Type>
void trv_mspl_penalty(objective_function<Type>* obj, const trv_intake<Type>& in, const trv_mspl_model& m,
                      const vector<Type>& Xb, const matrix<Type>& Lambda_B, const Type& cloglog_lik_count,
                      Type& nll) {
  const Type joint_nll_unpenalized = nll;
  trv_mspl_terms<Type> r(in.n_traits, in.spde_lv_k);
  const bool run = in.estimator_id == TRV_ESTIMATOR_MSPL;
  if (run && m.mode == TRV_MSPL_MODE_GAUSSIAN) {
    vector<Type> psi = exp(Type(2) * in.theta_diag_B);
    r.V_hirose = trv_mspl_hirose_atom(trv_mspl_S_diag(obj, in), psi);
    // In doubles: 2 / N_units over integers would be 0 for every N_units above 2.
    r.c_n = Type(std::sqrt(2.0 / double(in.mspl_N_units)));
    r.atom_status = Type(0);
    r.hirose = r.c_n * r.V_hirose;
    nll += r.hirose;
  } else if (run) {
    double c_n = 1.0;
    bool y_on_tape = false;  // y read from the parameter vector: the count total is a variable
    if (m.mode == TRV_MSPL_MODE_BERNOULLI) c_n = 2.0 * std::sqrt(double(in.p_free) / double(in.N_eff));
    if (m.mode == TRV_MSPL_MODE_POISSON) {
      double S = 0.0;
      for (int i = 0; i < in.y.size(); ++i) {
        S += asDouble(in.y[i]);
        y_on_tape = y_on_tape || CppAD::Variable(in.y[i]);
      }
      c_n = 2.0 * std::sqrt(double(in.p_free) / std::max(1.0, S));
    }
    r.c_n = Type(c_n);
    if (y_on_tape) {
      Type S(0);
      for (int i = 0; i < in.y.size(); ++i) S += in.y[i];
      r.c_n = Type(2.0) * sqrt(Type(double(in.p_free)) / trv_max(S, Type(1.0)));
    }
    if (m.family == TRV_FAMILY_TWEEDIE) {
      trv_mspl_require_per_trait(in.log_phi_tweedie, in.n_traits, "log_phi_tweedie");
      trv_mspl_require_per_trait(in.logit_p_tweedie, in.n_traits, "logit_p_tweedie");
    }
    const vector<Type> lw = trv_mspl_log_weights(in, m, Xb, r.weight_count);
    // A failed log-determinant is NaN with its cause in the status, never an R error.
    const vector<Type> half = trv_mspl_atomic_half_logdet(lw, in.X_mspl);
    r.logdet = Type(2) * half[0];
    r.atom_status = half[1];
    trv_mspl_structure_terms(in, m, Lambda_B, r);
    r.jeffreys = -r.c_n * half[0];
    r.loading = r.c_n * r.V_loading;
    r.covariance = r.c_n * r.V_covariance;
    if (m.family == TRV_FAMILY_TWEEDIE) {
      for (int t = 0; t < in.n_traits; ++t)
        r.V_dispersion += trv_mspl_pseudohuber(in.log_phi_tweedie[t]) +
                          trv_mspl_pseudohuber(in.logit_p_tweedie[t]);
      r.dispersion = r.c_n * r.V_dispersion;
    }
    nll += ((r.jeffreys + r.loading) + r.covariance) + r.dispersion;
  }
  const Type joint_nll_penalized = nll;

  Type mspl_c_n = r.c_n, mspl_logdet_information = r.logdet, mspl_V_loading = r.V_loading;
  Type mspl_V_covariance = r.V_covariance, mspl_V_hirose = r.V_hirose;
  Type mspl_jeffreys_nll = r.jeffreys, mspl_loading_nll = r.loading;
  Type mspl_covariance_nll = r.covariance, mspl_hirose_nll = r.hirose;
  Type mspl_V_dispersion = r.V_dispersion, mspl_dispersion_nll = r.dispersion;
  Type mspl_private_ridge_nll(0);
  Type mspl_cloglog_tail_extension_count = cloglog_lik_count + r.weight_count;
  Type mspl_cloglog_likelihood_tail_extension_count = cloglog_lik_count;
  Type mspl_cloglog_weight_tail_extension_count = r.weight_count;
  Type mspl_status(run ? 1.0 : 0.0);
  Type mspl_atom_status = r.atom_status;
  Type mspl_structure_id(run ? double(m.structure) : 0.0);
  Type mspl_family_mode_rep(run ? double(m.mode) : 0.0);
  Type mspl_log_range_ratio = r.log_range_ratio;
  vector<Type> mspl_log_sigma_spde_reference = r.log_sigma;
  matrix<Type> mspl_Lambda_spde_reference = r.Lambda_ref;
  REPORT(joint_nll_unpenalized);
  REPORT(joint_nll_penalized);
  REPORT(mspl_c_n);
  REPORT(mspl_logdet_information);
  REPORT(mspl_V_loading);
  REPORT(mspl_V_covariance);
  REPORT(mspl_V_hirose);
  REPORT(mspl_jeffreys_nll);
  REPORT(mspl_loading_nll);
  REPORT(mspl_covariance_nll);
  REPORT(mspl_hirose_nll);
  REPORT(mspl_V_dispersion);
  REPORT(mspl_dispersion_nll);
  REPORT(mspl_private_ridge_nll);
  REPORT(mspl_cloglog_tail_extension_count);
  REPORT(mspl_cloglog_likelihood_tail_extension_count);
  REPORT(mspl_cloglog_weight_tail_extension_count);
  REPORT(mspl_status);
  REPORT(mspl_atom_status);
  REPORT(mspl_structure_id);
  REPORT(mspl_family_mode_rep);
  REPORT(mspl_log_range_ratio);
  REPORT(mspl_log_sigma_spde_reference);
  REPORT(mspl_Lambda_spde_reference);
}

#endif

// The residual scale and the observation loop.
#ifndef TARVELLE_MODEL_OBSERVATION_HPP
#define TARVELLE_MODEL_OBSERVATION_HPP

template <class Type>
struct trv_residual_scale {
  vector<Type> sigma_eps;
  Type sigma_G;  // Gaussian rows
  Type sigma_L;  // lognormal rows
};

// One residual sd, or two when the rows hold both Gaussian and lognormal families (observed or
// not): Gaussian rows take the first, lognormal rows the last.
template <class Type>
trv_residual_scale<Type> trv_residual_scale_rule(objective_function<Type>* obj, const trv_intake<Type>& in) {
  bool any_gaussian = false, any_lognormal = false;
  for (int i = 0; i < in.family_id_vec.size(); ++i) {
    any_gaussian |= in.family_id_vec[i] == TRV_FAMILY_GAUSSIAN;
    any_lognormal |= in.family_id_vec[i] == TRV_FAMILY_LOGNORMAL;
  }
  const int expected = (any_gaussian && any_lognormal) ? 2 : 1;
  if (in.log_sigma_eps.size() != expected)
    trv_stop("Tarvelle_multi: log_sigma_eps shape does not match active Gaussian/lognormal families");
  trv_residual_scale<Type> r;
  vector<Type> sigma_eps = exp(in.log_sigma_eps);
  if (in.use_exact_pair_marginal == 1) sigma_eps[0] = in.exact_sigma_eps;
  r.sigma_G = sigma_eps[0];
  r.sigma_L = sigma_eps[sigma_eps.size() - 1];
  REPORT(sigma_eps);
  r.sigma_eps = sigma_eps;
  return r;
}

// Scores every row that no other route owns and adds its weighted negative log-likelihood to
// nll. Grouped categorical groups are scored once, at their anchor row; rows of a unit whose
// discrete missing predictor is missing go to the mixture, and under quadrature a row goes to the
// node path of its site.
template <class Type>
void trv_observation_loop(objective_function<Type>* obj, const trv_intake<Type>& in,
                          const vector<Type>& eta, const trv_obs_loglik<Type>& obs_loglik,
                          trv_mi_mixture<Type>& mi, trv_aghq<Type>& aghq, Type& nll,
                          vector<Type>& observation_nll) {
  const int n_obs = in.y.size();
  const bool report_rows = in.report_obs_nll == 1 && in.use_aghq == 0;
  // The replicated temporal likelihood scores these rows itself.
  const bool temporal_owns_rows = in.use_temporal_B == 1 && in.temporal_iid_total == 0;
  for (int i = 0; i < n_obs; ++i) {
    Type ll(0);  // rows that add nothing still take their weight (0 times an infinite weight is NaN)
    if (trv_is_multinom_anchor(in, i)) ll = trv_multinom_group_loglik(in, eta, i);
    if (!temporal_owns_rows && in.family_id_vec[i] != TRV_FAMILY_MULTINOMIAL && in.is_y_observed[i] != 0) {
      // A row whose unit's discrete predictor is missing is summed per state, whatever route
      // would score it otherwise; its unit's mixture is added after the loop.
      if (mi.mixes(in, i))
        mi.add_row(in, eta, obs_loglik, i);
      else if (in.use_exact_pair_marginal == 1)
        ;  // the exact pair marginal has scored these rows
      else if (in.use_aghq == 1)
        aghq.add_row(in, i, eta[i], obs_loglik);  // its site's integral absorbs it; ll stays 0
      else
        ll = obs_loglik(i, eta[i]);
    }
    // The row's weighted term itself, rather than the difference of two running totals, so that
    // a small term keeps its digits next to a large total. nll - d is nll + (-d) to the bit; the
    // negation is recorded only for the report.
    Type d = ll * in.weights_i[i];
    nll -= d;
    if (report_rows) observation_nll[i] = -d;
  }
  if (report_rows) REPORT(observation_nll);
}

#endif

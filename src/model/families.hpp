// Response families: the per-row log-likelihood closure, the grouped categorical score, the
// checks of the family inputs, and the natural-scale family reports.
#ifndef TARVELLE_MODEL_FAMILIES_HPP
#define TARVELLE_MODEL_FAMILIES_HPP

#include <map>
#include <tuple>

#define TRV_LOG_2 0.6931471805599453

// Terms of obs_loglik that depend on a trait's parameters and on data alone, formed once per trait
// (and count) in an evaluation rather than once per row.
enum trv_family_term {
  TRV_TERM_NBINOM2_SHIFT,  // lgamma shift of the nbinom2 size at a count
  TRV_TERM_TRUNCNB2_SHIFT,
  TRV_TERM_BETABINOM_SHIFT,  // lgamma shift of the precision at n
  TRV_TERM_GAMMA_CAP,
  TRV_TERM_GAMMA_S,
  TRV_TERM_GAMMA_DELTA_CAP,
  TRV_TERM_GAMMA_DELTA_S,
  TRV_TERM_TWEEDIE_PHI,
  TRV_TERM_TWEEDIE_P,
  TRV_TERM_TWEEDIE_SERIES,  // log W of the series at a y > 0
  TRV_TERM_STUDENT_LN,
  TRV_TERM_STUDENT_HEAD,
  TRV_TERM_STUDENT_SIGMA,
  TRV_TERM_STUDENT_INV_SIGMA,
  TRV_TERM_STUDENT_EXP,
  TRV_TERM_ZI_LOG_PI,
  TRV_TERM_ZI_LOG_1MPI,
  TRV_TERM_LOGNORMAL_DELTA_SIGMA,
  TRV_TERM_LOGNORMAL_DELTA_LOG_SIGMA,
  TRV_TERM_GAUSSIAN_SD,
  TRV_TERM_GAUSSIAN_LOG_SD,
  TRV_TERM_LOGNORMAL_LOG_SD,
  TRV_TERM_ORDINAL_CUT  // cut j of a trait's ordinal scale
};

// The per-row log-likelihood obs_loglik(i, eta). Built once per evaluation after the residual
// scale; reads the intake and writes only the cloglog likelihood counter.
template <class Type>
struct trv_obs_loglik {
  const trv_intake<Type>& in;
  Type sigma_G;  // Gaussian residual sd
  Type sigma_L;  // lognormal residual sd
  Type& cloglog_count;

  trv_obs_loglik(const trv_intake<Type>& in_, Type sigma_G_, Type sigma_L_, Type& count)
      : in(in_), sigma_G(sigma_G_), sigma_L(sigma_L_), cloglog_count(count) {}

  // The value of a per-trait term, formed by f on first use; `at` is the data value it also
  // depends on (0 when none). Each value is one node of the evaluation's tape, valid at every
  // parameter value.
  template <class F>
  Type trait_term(trv_family_term term, int t, double at, F f) const {
    if (!std::isfinite(at)) return f();
    const std::tuple<int, int, double> key((int)term, t, at);
    auto it = terms_.find(key);
    if (it != terms_.end()) return it->second;
    Type v = f();
    terms_.emplace(key, v);
    return v;
  }

  Type operator()(int i, Type eta) const {
    const unsigned f = (unsigned)in.family_id_vec[i];
    if (f > 21u) trv_stop("Tarvelle_multi: unknown family_id");
    const int t = in.trait_id[i];
    const Type y = in.y[i];
    const Type n = in.n_trials[i];
    if (CppAD::Variable(y) && !plain_in_y(f)) return at_variable_y(i, f, t, y, n, eta);
    switch (f) {
      case TRV_FAMILY_GAUSSIAN: return gaussian(t, y, eta);
      case TRV_FAMILY_BINOMIAL: return binomial(i, y, n, eta);
      case TRV_FAMILY_POISSON: return poisson(y, eta);
      case TRV_FAMILY_LOGNORMAL: {
        // dnorm(log y, eta, sd, true) - log y, one operator
        Type lsd = trait_term(TRV_TERM_LOGNORMAL_LOG_SD, t, 0, [&] { return Type(log(sigma_L)); });
        return trv_gaussian_row_atomic<true>(Type(log(y)), lsd, eta, sigma_L);
      }
      case TRV_FAMILY_GAMMA: return gamma(TRV_TERM_GAMMA_CAP, t, y, eta, in.log_phi_gamma[t]);
      case TRV_FAMILY_NBINOM2: return nbinom2(TRV_TERM_NBINOM2_SHIFT, t, y, eta, in.log_phi_nbinom2[t]);
      case TRV_FAMILY_TWEEDIE: {
        Type phi = tweedie_phi(t), p = tweedie_p(t);
        // dtweedie(y, exp(eta), phi, p); its series depends on the trait and y alone
        Type lw = asDouble(y) > 0 ? trait_term(TRV_TERM_TWEEDIE_SERIES, t, asDouble(y),
                                               [&] { return trv_tweedie_log_series_atomic(y, phi, p, tweedie_terms_); })
                                  : Type(0);
        return trv_dtweedie_from_series_atomic(y, lw, eta, phi, p);
      }
      case TRV_FAMILY_BETA: return beta(t, y, eta);
      case TRV_FAMILY_BETABINOM: return betabinom(t, y, n, eta);
      case TRV_FAMILY_STUDENT: return student(t, y, eta);
      case TRV_FAMILY_TRUNC_POISSON: return poisson(y, eta) - trv_log1mexp_neg_exp_atomic(eta);
      case TRV_FAMILY_TRUNC_NBINOM2: {
        Type Q = in.log_phi_truncnb2[t];
        return nbinom2(TRV_TERM_TRUNCNB2_SHIFT, t, y, eta, Q) - trv_log1m_nbinom_p0_atomic(eta, Q);
      }
      case TRV_FAMILY_LOGNORMAL_DELTA: {
        // y > 0: log P(y > 0) + log dnorm(log y, eta, sd) - log y, one operator
        if (!(asDouble(y) > 0)) return trv_dbinom_robust_atomic(Type(0), Type(1), eta);
        Type sd = lognormal_delta_sd(t);
        Type lsd = trait_term(TRV_TERM_LOGNORMAL_DELTA_LOG_SIGMA, t, 0, [&] { return Type(log(sd)); });
        return trv_lognormal_delta_pos_atomic(Type(log(y)), lsd, eta, sd);
      }
      case TRV_FAMILY_GAMMA_DELTA: {
        // y > 0: log P(y > 0) + the gamma density with shape cv^-2, one operator
        if (!(asDouble(y) > 0)) return trv_dbinom_robust_atomic(Type(0), Type(1), eta);
        Type kc, S;
        gamma_shape(TRV_TERM_GAMMA_DELTA_CAP, t, Type(-2.0 * in.log_phi_gamma_delta[t]), kc, S);
        return trv_gamma_delta_pos_atomic(y, eta, kc, S);
      }
      case TRV_FAMILY_ORDINAL_PROBIT:
      case TRV_FAMILY_ORDINAL_LOGIT: return ordinal(f == TRV_FAMILY_ORDINAL_PROBIT, t, y, eta);
      case TRV_FAMILY_NBINOM1:
        return trv_dnbinom1_mu_phi_atomic(y, Type(lgamma(Type(y + 1))), eta, in.log_phi_nbinom1[t]);
      case TRV_FAMILY_MULTINOMIAL:
        trv_stop("Tarvelle_multi: multinomial (fid 16) is evaluated as a grouped softmax at its "
                 "anchor row, not per-row via obs_loglik");
      case TRV_FAMILY_ZI_POISSON: {
        Type lpi = zi_log_pi(t), l1pi = zi_log_1mpi(t);
        if (asDouble(y) == 0) return trv_zi_poisson_zero_atomic(eta, lpi, l1pi);
        return l1pi + ((y * eta - exp(eta)) - lgamma(Type(1) + y));
      }
      case TRV_FAMILY_ZI_NBINOM2: {
        Type lpi = zi_log_pi(t), l1pi = zi_log_1mpi(t);
        Type k = in.log_phi_nbinom2[t];
        // At y = 0 the negative binomial log probability is exactly -mu log(1 + t)/t.
        if (asDouble(y) == 0)
          return trv_logspace_add_atomic(lpi, Type(trv_dnbinom_from_shift_atomic(y, Type(0), Type(0), eta, k) + l1pi));
        return nbinom2(TRV_TERM_NBINOM2_SHIFT, t, y, eta, k) + l1pi;
      }
      case TRV_FAMILY_ZI_BINOMIAL: {
        Type lpi = zi_log_pi(t), l1pi = zi_log_1mpi(t);
        if (asDouble(y) == 0) return trv_logspace_add_atomic(lpi, Type(trv_dbinom_robust_atomic(Type(0), n, eta) + l1pi));
        return trv_dbinom_robust_atomic(y, n, eta) + l1pi;
      }
      case TRV_FAMILY_CENSORED_POISSON: {
        const Type lim = in.cens_limit[i];
        // P(Y >= lim) for Y ~ Poisson(mu) is P(Gamma(lim, 1) <= mu).
        if (asDouble(lim) > 0) return trv_log_ppois_upper_atomic(lim, eta);
        return poisson(y, eta);
      }
    }
    return Type(0);
  }

 private:
  // A response read from the parameter vector is a variable of the tape (TMB's one-step-ahead
  // residuals, derivatives in the data). The row operators above take y as data, and terms above
  // are shared by the rows of equal y or chosen by a test of y when recording; here every row is
  // its own plain arithmetic in y and every test of y a conditional expression, so that the tape
  // holds at every y and carries the derivatives in y. Terms of the trait's parameters alone are
  // still shared.
  Type at_variable_y(int i, unsigned f, int t, Type y, Type n, Type eta) const {
    switch (f) {
      case TRV_FAMILY_GAUSSIAN: return dnorm(y, eta, gaussian_sd(t), true);
      case TRV_FAMILY_BINOMIAL: {
        const int link = in.link_id_vec[i];
        if (in.estimator_id != TRV_ESTIMATOR_ML || link != TRV_LINK_LOGIT) return binomial(i, y, n, eta);
        const Type lchoose = (lgamma(Type(n + 1)) - lgamma(Type(y + 1))) - lgamma(Type(n - y + 1));
        return (lchoose + y * trv_log_inv_logit(eta)) + (n - y) * trv_log_inv_logit(Type(-eta));
      }
      case TRV_FAMILY_LOGNORMAL: return dnorm(Type(log(y)), eta, sigma_L, true) - log(y);
      case TRV_FAMILY_GAMMA: return trv_dgamma_mean_shape(y, eta, in.log_phi_gamma[t]);
      case TRV_FAMILY_NBINOM2: return trv_dnbinom_mu_size(y, eta, in.log_phi_nbinom2[t]);
      case TRV_FAMILY_TWEEDIE: return trv_dtweedie_variable_y(y, eta, tweedie_phi(t), tweedie_p(t));
      case TRV_FAMILY_BETA: return trv_dbeta_logit(y, eta, in.log_phi_beta[t]);
      case TRV_FAMILY_BETABINOM: {
        Type L = in.log_phi_betabinom[t];
        Type lchoose = (lgamma(Type(n + 1)) - lgamma(Type(y + 1))) - lgamma(Type(n - y + 1));
        return trv_dbetabinom_logit_head(y, n, lchoose, eta, L) - betabinom_tail(t, n);
      }
      case TRV_FAMILY_STUDENT: {
        Type ls = in.log_sigma_student[t], ln, sigma, inv_sigma, e;
        Type head = student_terms(t, ln, sigma, inv_sigma, e);
        return (head - trv_dt_log1p_term_scaled(y, eta, sigma, e)) - ls;
      }
      case TRV_FAMILY_TRUNC_NBINOM2: {
        Type Q = in.log_phi_truncnb2[t];
        return trv_dnbinom_mu_size(y, eta, Q) - trv_log1m_nbinom_p0_atomic(eta, Q);
      }
      case TRV_FAMILY_LOGNORMAL_DELTA: {
        Type sd = lognormal_delta_sd(t), ly = log(positive_or_one(y));
        Type pos = (trv_dbinom_robust_atomic(Type(1), Type(1), eta) + dnorm(ly, eta, sd, true)) - ly;
        return CppAD::CondExpGt(y, Type(0), pos, trv_dbinom_robust_atomic(Type(0), Type(1), eta));
      }
      case TRV_FAMILY_GAMMA_DELTA: {
        Type pos = trv_dbinom_robust_atomic(Type(1), Type(1), eta) +
                   trv_dgamma_mean_shape(positive_or_one(y), eta, Type(-2.0 * in.log_phi_gamma_delta[t]));
        return CppAD::CondExpGt(y, Type(0), pos, trv_dbinom_robust_atomic(Type(0), Type(1), eta));
      }
      case TRV_FAMILY_ORDINAL_PROBIT:
      case TRV_FAMILY_ORDINAL_LOGIT: {
        // every category's row, the one of y's integer part kept
        const bool probit = f == TRV_FAMILY_ORDINAL_PROBIT;
        const int K = in.n_ordinal_cuts_per_trait[t];
        Type lp = trv_ordinal_end_atomic(probit, 1.0, eta, ordinal_cut(t, 0));
        for (int a = 2; a <= K + 2; ++a) {
          Type la = a == K + 2 ? trv_ordinal_end_atomic(probit, -1.0, eta, ordinal_cut(t, K))
                               : trv_ordinal_mid_atomic(probit, eta, ordinal_cut(t, a - 1), ordinal_cut(t, a - 2));
          lp = CppAD::CondExpGe(y, Type(a), la, lp);
        }
        return lp;
      }
      case TRV_FAMILY_NBINOM1:
        return trv_dnbinom1_mu_phi(y, Type(lgamma(Type(y + 1))), eta, in.log_phi_nbinom1[t]);
      case TRV_FAMILY_ZI_POISSON: {
        Type lpi = zi_log_pi(t), l1pi = zi_log_1mpi(t);
        Type nonzero = l1pi + ((y * eta - exp(eta)) - lgamma(Type(1) + y));
        return CppAD::CondExpEq(y, Type(0), trv_zi_poisson_zero_atomic(eta, lpi, l1pi), nonzero);
      }
      case TRV_FAMILY_ZI_NBINOM2: {
        Type lpi = zi_log_pi(t), l1pi = zi_log_1mpi(t);
        Type k = in.log_phi_nbinom2[t];
        Type zero = trv_logspace_add_atomic(
            lpi, Type(trv_dnbinom_from_shift_atomic(Type(0), Type(0), Type(0), eta, k) + l1pi));
        return CppAD::CondExpEq(y, Type(0), zero, Type(trv_dnbinom_mu_size(y, eta, k) + l1pi));
      }
      case TRV_FAMILY_ZI_BINOMIAL: {
        Type lpi = zi_log_pi(t), l1pi = zi_log_1mpi(t);
        Type zero = trv_logspace_add_atomic(lpi, Type(trv_dbinom_robust_atomic(Type(0), n, eta) + l1pi));
        // TMB's dbinom_robust in plain arithmetic
        Type nonzero = y * trv_log_inv_logit(eta) + (n - y) * trv_log_inv_logit(Type(-eta));
        if (n > 1) nonzero += lgamma(n + 1.) - lgamma(y + 1.) - lgamma(n - y + 1.);
        return CppAD::CondExpEq(y, Type(0), zero, Type(nonzero + l1pi));
      }
      default:
        break;
    }
    return Type(0);
  }
  // Families whose rows above are plain arithmetic in y whatever y is.
  static bool plain_in_y(unsigned f) {
    return f == TRV_FAMILY_POISSON || f == TRV_FAMILY_TRUNC_POISSON || f == TRV_FAMILY_CENSORED_POISSON ||
           f == TRV_FAMILY_MULTINOMIAL;
  }
  // y where y > 0, else 1: the positive branch of a hurdle row stays finite where it is not taken.
  static Type positive_or_one(Type y) { return CppAD::CondExpGt(y, Type(0), y, Type(1)); }

  // Per-trait terms, formed on first use.
  mutable std::map<std::tuple<int, int, double>, Type> terms_;
  mutable std::shared_ptr<trv_tweedie_gamma_terms> tweedie_terms_;  // lgamma values of the series

  static Type poisson(Type y, Type eta) { return (y * eta - exp(eta)) - lgamma(Type(y + 1)); }

  // log pi and log(1 - pi) of the zero-inflated families.
  Type zi_log_pi(int t) const {
    return trait_term(TRV_TERM_ZI_LOG_PI, t, 0, [&] { return Type(-logspace_add(Type(0), Type(-in.logit_zi[t]))); });
  }
  Type zi_log_1mpi(int t) const {
    return trait_term(TRV_TERM_ZI_LOG_1MPI, t, 0, [&] { return Type(-logspace_add(Type(0), in.logit_zi[t])); });
  }

  // Quadratic-variance negative binomial: the lgamma parts once per trait and count, the rest in
  // one operator per row.
  Type nbinom2(trv_family_term shift_term, int t, Type y, Type eta, Type log_size) const {
    Type lgs = trait_term(shift_term, t, asDouble(y), [&] { return trv_lgamma_shift(log_size, y); });
    return trv_dnbinom_from_shift_atomic(y, Type(lgamma(y + Type(1))), lgs, eta, log_size);
  }

  // The gamma shape's terms, once per trait; cap_term is followed by its S term in the enum.
  void gamma_shape(trv_family_term cap_term, int t, Type log_shape, Type& kc, Type& S) const {
    kc = trait_term(cap_term, t, 0, [&] { return trv_dgamma_shape_capped(log_shape); });
    S = trait_term((trv_family_term)(cap_term + 1), t, 0, [&] { return trv_dgamma_shape_term(log_shape); });
  }
  Type gamma(trv_family_term cap_term, int t, Type y, Type eta, Type log_shape) const {
    Type kc, S;
    gamma_shape(cap_term, t, log_shape, kc, S);
    return trv_dgamma_from_parts(y, trv_dgamma_deviance_atomic(y, eta), kc, S);
  }

  Type gaussian_sd(int t) const {
    // The integrated unique site effect adds its variance to the row's; one value per trait.
    if (in.integrate_gaussian_diag_B == 1)
      return trait_term(TRV_TERM_GAUSSIAN_SD, t, 0, [&] { return Type(sqrt(trv_cell_row_variance(in, t, sigma_G))); });
    return sigma_G;
  }
  Type gaussian(int t, Type y, Type eta) const {
    Type sd = gaussian_sd(t);
    // dnorm(y, eta, sd, true), one operator
    Type lsd = trait_term(TRV_TERM_GAUSSIAN_LOG_SD, t, 0, [&] { return Type(log(sd)); });
    return trv_gaussian_row_atomic<false>(y, lsd, eta, sd);
  }

  Type binomial(int i, Type y, Type n, Type eta) const {
    const int link = in.link_id_vec[i];
    if (in.estimator_id != TRV_ESTIMATOR_ML) {
      if (link == TRV_LINK_CLOGLOG)
        cloglog_count += CppAD::CondExpGt(eta, Type(TRV_MSPL_CLOGLOG_HIGH), Type(1), Type(0));
      return trv_mspl_bernoulli_loglik(y, eta, link);
    }
    if (link == TRV_LINK_CLOGLOG) return trv_dbinom_cloglog(y, n, eta);
    const Type lchoose = (lgamma(Type(n + 1)) - lgamma(Type(y + 1))) - lgamma(Type(n - y + 1));
    // Logit: one operator per row, the same formula.
    if (link == TRV_LINK_LOGIT) return trv_dbinom_logit_atomic(lchoose, y, n, eta);
    Type lp, lq;
    if (link == TRV_LINK_PROBIT) {
      lp = trv_log_pnorm_atomic(eta);
      lq = trv_log_pnorm_atomic(Type(-eta));
    } else {
      trv_stop("Tarvelle_multi: unknown link_id for binomial family");
    }
    return (lchoose + y * lp) + (n - y) * lq;
  }

  Type beta(int t, Type y, Type eta) const { return trv_dbeta_logit_atomic(y, eta, in.log_phi_beta[t]); }

  // Beta-binomial: the shift at n, which depends on the trait and n alone, once per trait and n.
  Type betabinom(int t, Type y, Type n, Type eta) const {
    Type L = in.log_phi_betabinom[t];
    Type lchoose = (lgamma(Type(n + 1)) - lgamma(Type(y + 1))) - lgamma(Type(n - y + 1));
    Type tail = betabinom_tail(t, n);
    return trv_dbetabinom_logit_head_atomic(y, n, lchoose, eta, L) - tail;
  }
  Type betabinom_tail(int t, Type n) const {
    return trait_term(TRV_TERM_BETABINOM_SHIFT, t, asDouble(n), [&] { return trv_lgamma_shift(in.log_phi_betabinom[t], n); });
  }

  // Student t with df 1 + exp(log_df_student), written so that a large df tends smoothly to the
  // Gaussian: the terms of the trait's scale and df once per trait, the rest of the row in one
  // operator.
  Type student(int t, Type y, Type eta) const {
    Type ls = in.log_sigma_student[t], ln, sigma, inv_sigma, e;
    Type head = student_terms(t, ln, sigma, inv_sigma, e);
    return (head - trv_dt_log1p_term_atomic(y, eta, ls, ln, sigma, inv_sigma, e)) - ls;
  }
  // The trait's terms: log df, sigma, 1/sigma and 1/df; returns the head of the log density.
  Type student_terms(int t, Type& ln, Type& sigma, Type& inv_sigma, Type& e) const {
    Type ls = in.log_sigma_student[t];
    ln = trait_term(TRV_TERM_STUDENT_LN, t, 0, [&] { return logspace_add(Type(0), in.log_df_student[t]); });
    Type head = trait_term(TRV_TERM_STUDENT_HEAD, t, 0, [&] {
      return Type(trv_lgamma_shift(Type(ln - TRV_LOG_2), Type(0.5)) - Type(TRV_LOG_SQRT_2PI));
    });
    sigma = trait_term(TRV_TERM_STUDENT_SIGMA, t, 0, [&] { return Type(exp(ls)); });
    inv_sigma = trait_term(TRV_TERM_STUDENT_INV_SIGMA, t, 0, [&] { return Type(exp(-ls)); });
    e = trait_term(TRV_TERM_STUDENT_EXP, t, 0, [&] { return Type(exp(-ln)); });
    return head;
  }
  Type tweedie_phi(int t) const {
    return trait_term(TRV_TERM_TWEEDIE_PHI, t, 0, [&] { return Type(exp(in.log_phi_tweedie[t])); });
  }
  Type tweedie_p(int t) const {
    return trait_term(TRV_TERM_TWEEDIE_P, t, 0, [&] { return trv_tweedie_p(in.logit_p_tweedie[t]); });
  }
  Type lognormal_delta_sd(int t) const {
    return trait_term(TRV_TERM_LOGNORMAL_DELTA_SIGMA, t, 0,
                      [&] { return Type(exp(in.log_sigma_lognormal_delta[t])); });
  }

  // Cut j of trait t's cut points c_0 = 0 < c_1 < ... < c_K, c_j = c_(j-1) + exp(increment), once
  // per trait.
  Type ordinal_cut(int t, int j) const {
    if (j == 0) return Type(0);
    return trait_term(TRV_TERM_ORDINAL_CUT, t, j, [&] {
      const int offset = in.ordinal_offset_per_trait[t];
      return Type(ordinal_cut(t, j - 1) + exp(in.ordinal_log_increments[offset + j - 1]));
    });
  }

  // One operator per row: the category's log probability from eta and its cuts, at least
  // log 1e-300.
  Type ordinal(bool probit, int t, Type y, Type eta) const {
    const int K = in.n_ordinal_cuts_per_trait[t];
    const int a = (int)asDouble(y);  // category, truncated toward zero
    if (a >= K + 2) return trv_ordinal_end_atomic(probit, -1.0, eta, ordinal_cut(t, a - 2));
    if (a < 2) return trv_ordinal_end_atomic(probit, 1.0, eta, ordinal_cut(t, a - 1));
    return trv_ordinal_mid_atomic(probit, eta, ordinal_cut(t, a - 1), ordinal_cut(t, a - 2));
  }
};

// Is row i the anchor (first observed row) of a grouped categorical group?
template <class Type>
bool trv_is_multinom_anchor(const trv_intake<Type>& in, int i) {
  return in.family_id_vec[i] == TRV_FAMILY_MULTINOMIAL &&
         (i == 0 || in.multinom_group_id[i] != in.multinom_group_id[i - 1]) && in.is_y_observed[i] != 0;
}

// log(1 + sum_k exp(eta[i + k])), k < K, the 1 being the reference category: m + log(e^-m +
// sum_k e^(eta[i + k] - m)) with m the largest of 0 and the eta's, the first larger one kept.
inline double trv_multinom_lse(const vector<double>& eta, int i, int K) {
  double m = 0;
  for (int k = 0; k < K; ++k)
    if (eta[i + k] > m) m = eta[i + k];
  double s = std::exp(-m);
  for (int k = 0; k < K; ++k) s += std::exp(eta[i + k] - m);
  return m + std::log(s);
}
// On a tape, TMB's log-space sum of (0, eta[i], ..., eta[i + K - 1]): one operator, the same
// bits (it takes the same maximum and sums in the same order), and derivatives from the softmax
// weights. Recorded operation by operation, every running maximum put a conditional expression
// on each derivative tape, which the Laplace approximation sweeps at every inner step.
inline TMBad::ad_aug trv_multinom_lse(const vector<TMBad::ad_aug>& eta, int i, int K) {
  std::vector<TMBad::ad_aug> x(K + 1);
  x[0] = TMBad::ad_aug(0.);
  bool constant = true;
  for (int k = 0; k < K; ++k) {
    x[k + 1] = eta[i + k];
    constant &= eta[i + k].constant();
  }
  if (constant) {
    vector<double> v(K);
    for (int k = 0; k < K; ++k) v[k] = eta[i + k].Value();
    return trv_multinom_lse(v, 0, K);
  }
  return TMBad::logspace_sum(x);
}

// Categorical log-likelihood of the group anchored at row i: the K rows hold the indicators of
// the non-reference categories and their log-odds against the reference.
template <class Type>
Type trv_multinom_group_loglik(const trv_intake<Type>& in, const vector<Type>& eta, int i) {
  const int K = in.multinom_K_per_trait[in.trait_id[i]];
  if (K < 1) return Type(0);
  Type lse = trv_multinom_lse(eta, i, K);
  Type ll(0);
  for (int k = 0; k < K; ++k) ll += in.y[i + k] * eta[i + k];
  return ll - lse;
}

// Checks of the family inputs against the traits and rows that use them, so that no family reads
// past a per-trait vector, a cut-point table or the end of the rows.
template <class Type>
void trv_check_families(const trv_intake<Type>& in) {
  const int n_obs = in.y.size();
  const int nt = in.n_traits;
  if (in.n_ordinal_cuts_per_trait.size() != nt)
    trv_stop("Tarvelle_multi: n_ordinal_cuts_per_trait must have n_traits entries");
  if (in.ordinal_offset_per_trait.size() != nt)
    trv_stop("Tarvelle_multi: ordinal_offset_per_trait must have n_traits entries");
  if (in.multinom_K_per_trait.size() != nt)
    trv_stop("Tarvelle_multi: multinom_K_per_trait must have n_traits entries");
  const int n_inc = in.ordinal_log_increments.size();
  for (int t = 0; t < nt; ++t) {
    const int K = in.n_ordinal_cuts_per_trait[t];
    if (K < 0) trv_stop("Tarvelle_multi: n_ordinal_cuts_per_trait must be non-negative");
    const int o = in.ordinal_offset_per_trait[t];
    // The cut-point report reads every trait with cuts, whatever its rows.
    if (K > 0 && (o < 0 || o > n_inc - K))
      trv_stop("Tarvelle_multi: ordinal_offset_per_trait out of range of ordinal_log_increments");
  }
  // Per-trait parameter vectors: the length each family needs for the traits that use it.
  std::vector<int> need_len(TRV_N_FAMILIES, 0);
  for (int i = 0; i < n_obs; ++i) {
    const unsigned f = (unsigned)in.family_id_vec[i];
    if (f > 21u) continue;  // refused by obs_loglik when scored
    const int t = in.trait_id[i];
    if (t + 1 > need_len[f]) need_len[f] = t + 1;
  }
  auto req = [&](const vector<Type>& v, int len, const char* name) {
    if (v.size() < len) trv_stop("Tarvelle_multi: %s must have an entry for every trait that uses it", name);
  };
  req(in.log_phi_gamma, need_len[TRV_FAMILY_GAMMA], "log_phi_gamma");
  req(in.log_phi_nbinom2, std::max(need_len[TRV_FAMILY_NBINOM2], need_len[TRV_FAMILY_ZI_NBINOM2]), "log_phi_nbinom2");
  req(in.log_phi_tweedie, need_len[TRV_FAMILY_TWEEDIE], "log_phi_tweedie");
  req(in.logit_p_tweedie, need_len[TRV_FAMILY_TWEEDIE], "logit_p_tweedie");
  req(in.log_phi_beta, need_len[TRV_FAMILY_BETA], "log_phi_beta");
  req(in.log_phi_betabinom, need_len[TRV_FAMILY_BETABINOM], "log_phi_betabinom");
  req(in.log_sigma_student, need_len[TRV_FAMILY_STUDENT], "log_sigma_student");
  req(in.log_df_student, need_len[TRV_FAMILY_STUDENT], "log_df_student");
  req(in.log_phi_truncnb2, need_len[TRV_FAMILY_TRUNC_NBINOM2], "log_phi_truncnb2");
  req(in.log_sigma_lognormal_delta, need_len[TRV_FAMILY_LOGNORMAL_DELTA], "log_sigma_lognormal_delta");
  req(in.log_phi_gamma_delta, need_len[TRV_FAMILY_GAMMA_DELTA], "log_phi_gamma_delta");
  req(in.log_phi_nbinom1, need_len[TRV_FAMILY_NBINOM1], "log_phi_nbinom1");
  req(in.logit_zi,
      std::max(need_len[TRV_FAMILY_ZI_POISSON], std::max(need_len[TRV_FAMILY_ZI_NBINOM2], need_len[TRV_FAMILY_ZI_BINOMIAL])),
      "logit_zi");
  if (in.integrate_gaussian_diag_B == 1) req(in.theta_diag_B, need_len[TRV_FAMILY_GAUSSIAN], "theta_diag_B");

  // Row-level reads: ordinal categories and grouped categorical groups (observed rows only: an
  // unobserved row is never scored and may hold NA).
  for (int i = 0; i < n_obs; ++i) {
    const int f = in.family_id_vec[i];
    const int t = in.trait_id[i];
    if ((f == TRV_FAMILY_ORDINAL_PROBIT || f == TRV_FAMILY_ORDINAL_LOGIT) && in.is_y_observed[i] != 0) {
      const double yi = asDouble(in.y[i]);
      const int K = in.n_ordinal_cuts_per_trait[t];
      if (!(yi >= 1.0 && yi < K + 3.0))
        trv_stop("Tarvelle_multi: ordinal y must be a category in 1..K+2 of its trait");
    }
    if (trv_is_multinom_anchor(in, i)) {
      const int K = in.multinom_K_per_trait[t];
      if (K > n_obs - i)
        trv_stop("Tarvelle_multi: multinomial group runs past the last row (multinom_K_per_trait)");
    }
  }
}

// Natural-scale family parameters and the ordinal cut points.
template <class Type>
void trv_report_families(objective_function<Type>* obj, const trv_intake<Type>& in) {
  vector<Type> phi_nbinom2 = exp(in.log_phi_nbinom2);
  vector<Type> phi_nbinom1 = exp(in.log_phi_nbinom1);
  vector<Type> phi_tweedie = exp(in.log_phi_tweedie);
  vector<Type> phi_gamma = exp(in.log_phi_gamma);
  vector<Type> p_tweedie(in.logit_p_tweedie.size());
  for (int j = 0; j < p_tweedie.size(); ++j) p_tweedie[j] = trv_tweedie_p(in.logit_p_tweedie[j]);
  vector<Type> phi_beta = exp(in.log_phi_beta);
  vector<Type> phi_betabinom = exp(in.log_phi_betabinom);
  vector<Type> zi = Type(1) / (Type(1) + exp(-in.logit_zi));
  vector<Type> sigma_student = exp(in.log_sigma_student);
  vector<Type> df_student = exp(in.log_df_student) + Type(1);
  vector<Type> phi_truncnb2 = exp(in.log_phi_truncnb2);
  vector<Type> sigma_lognormal_delta = exp(in.log_sigma_lognormal_delta);
  vector<Type> phi_gamma_delta = exp(in.log_phi_gamma_delta);
  REPORT(phi_nbinom2);
  REPORT(phi_nbinom1);
  REPORT(phi_tweedie);
  REPORT(phi_gamma);
  REPORT(p_tweedie);
  REPORT(phi_beta);
  REPORT(phi_betabinom);
  REPORT(zi);
  REPORT(sigma_student);
  REPORT(df_student);
  REPORT(phi_truncnb2);
  REPORT(sigma_lognormal_delta);
  REPORT(phi_gamma_delta);

  vector<Type> ordinal_cutpoints(in.ordinal_log_increments.size());
  ordinal_cutpoints.setZero();
  for (int t = 0; t < in.n_traits; ++t) {
    const int K = in.n_ordinal_cuts_per_trait[t];
    if (K <= 0) continue;
    const int o = in.ordinal_offset_per_trait[t];
    Type c(0);
    for (int j = 0; j < K; ++j) {
      c += exp(in.ordinal_log_increments[o + j]);
      ordinal_cutpoints[o + j] = c;
    }
  }
  REPORT(ordinal_cutpoints);
  ADREPORT(ordinal_cutpoints);
}

#endif

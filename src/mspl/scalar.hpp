// MSPL scalar functions: GLM working weights, the MSPL Bernoulli log-likelihood, the pseudo-Huber
// loading penalties and the Hirose term. Argument checks test integer codes and sizes, and on the
// AD build the values present when the tape is recorded.
#ifndef TARVELLE_MSPL_SCALAR_HPP
#define TARVELLE_MSPL_SCALAR_HPP

#include <cmath>
#include "../kernels/kernels.hpp"
#include "../model/ids.hpp"
#include "atomic_define.hpp"

// Below log(1e-4) the cloglog weight and likelihood use series in u = e^eta; above 690 they
// continue with a tail that matches value and slope at 690, where e^eta is about to overflow.
#define TRV_MSPL_CLOGLOG_LOW (-9.210340371976182)
#define TRV_MSPL_CLOGLOG_HIGH 690.0

inline double trv_mspl_exp690() {
  static const double e690 = std::exp(690.0);
  return e690;
}

// digamma(x), x > 0: eight recurrence steps, then the asymptotic series (error about 1e-8).
template <class Type>
Type trv_mspl_digamma(Type x) {
  Type x0 = x;
  Type s(0);
  for (int k = 0; k < 8; ++k) {
    s = s - Type(1) / x;
    x = x + Type(1);
  }
  Type y = x0 + Type(8);
  Type a = Type(1) / y;
  Type a2 = a * a;
  return (((log(y) + s) - a / Type(2)) - a2 / Type(12)) + (a2 * a2) / Type(120);
}

// trigamma(x), x > 0: eight recurrence steps, then the asymptotic series (error about 1e-6).
template <class Type>
Type trv_mspl_trigamma(Type x) {
  Type x0 = x;
  Type s(0);
  for (int k = 0; k < 8; ++k) {
    s = s + Type(1) / (x * x);
    x = x + Type(1);
  }
  Type a = Type(1) / (x0 + Type(8));
  return ((s + a) + (a * a) / Type(2)) + (a * a * a) / Type(6);
}

// The nbinom1 information reads the digamma above.
#include "nb1_information.hpp"

inline void trv_mspl_check_link(int link) {
  if (link != TRV_LINK_LOGIT && link != TRV_LINK_PROBIT && link != TRV_LINK_CLOGLOG)
    trv_stop("Tarvelle_multi: MSPL supports only logit, probit, and cloglog links");
}

// log of the Bernoulli GLM working weight (dmu/deta)^2 / (mu (1 - mu)).
template <class Type>
Type trv_mspl_log_weight(Type eta, int link) {
  trv_mspl_check_link(link);
  if (link == TRV_LINK_LOGIT) return -logspace_add(Type(0), -eta) - logspace_add(Type(0), eta);
  if (link == TRV_LINK_PROBIT)
    return Type(2) * (-(eta * eta) / Type(2) - Type(TRV_LOG_SQRT_2PI)) - trv_log_pnorm(eta) -
           trv_log_pnorm(Type(-eta));
  const Type c0(TRV_MSPL_CLOGLOG_LOW), hi(TRV_MSPL_CLOGLOG_HIGH);
  const double e690 = trv_mspl_exp690();
  Type u = exp(trv_min(eta, c0));
  Type u2 = u * u;
  Type lower = eta - log((((Type(1) + u / Type(2)) + u2 / Type(6)) + u2 * u / Type(24)) +
                         u2 * u2 / Type(120));
  Type v = exp(trv_clamp(eta, c0, hi));
  Type middle = (Type(2) * eta - v) - log(Type(1) - exp(-v));
  // The middle formula at 690 is 1380 - e^690 - log(1 - exp(-e^690)), which rounds to -e^690.
  const double W = 1380.0 - e690 - std::log(1.0 - std::exp(-e690));
  Type et = trv_max(eta, hi);
  Type tail = Type(W) - Type(e690 - 2.0) * log(Type(1) + (et - hi));
  Type inner = CppAD::CondExpLt(eta, c0, lower, middle);
  return CppAD::CondExpGt(eta, hi, tail, inner);
}

// y log mu + (1 - y) log(1 - mu) under the logit, probit or cloglog link; y is not checked.
template <class Type>
Type trv_mspl_bernoulli_loglik(Type y, Type eta, int link) {
  trv_mspl_check_link(link);
  Type log_mu, log_1mmu;
  if (link == TRV_LINK_LOGIT) {
    log_mu = -logspace_add(Type(0), -eta);
    log_1mmu = -logspace_add(Type(0), eta);
  } else if (link == TRV_LINK_PROBIT) {
    log_mu = trv_log_pnorm(eta);
    log_1mmu = trv_log_pnorm(Type(-eta));
  } else {
    const Type c0(TRV_MSPL_CLOGLOG_LOW), hi(TRV_MSPL_CLOGLOG_HIGH);
    const double e690 = trv_mspl_exp690();
    Type u = exp(trv_min(eta, c0));
    Type u2 = u * u;
    Type lower = eta + log((((Type(1) - u / Type(2)) + u2 / Type(6)) - u2 * u / Type(24)) +
                           u2 * u2 / Type(120));
    Type v = exp(trv_clamp(eta, c0, hi));
    Type middle = log(Type(1) - exp(-v));
    log_mu = CppAD::CondExpGt(eta, hi, Type(0), CppAD::CondExpLt(eta, c0, lower, middle));
    Type et = trv_max(eta, hi);
    Type fail_tail = Type(-e690) - Type(e690) * log(Type(1) + (et - hi));
    log_1mmu = CppAD::CondExpGt(eta, hi, fail_tail, Type(-exp(trv_min(eta, hi))));
  }
  return y * log_mu + (Type(1) - y) * log_1mmu;
}

// log GLM working weight of one row. c is the row's log dispersion where the family has one; d is
// the Tweedie power parameter of Tweedie rows.
template <class Type>
Type trv_mspl_log_weight_glm(Type eta, int family_id, int link, Type c, Type d) {
  switch (family_id) {
    case TRV_FAMILY_BINOMIAL:
      return trv_mspl_log_weight(eta, link);
    case TRV_FAMILY_POISSON:
      // Log link: w = mu.
      return eta;
    case TRV_FAMILY_NBINOM2:
      return (eta + c) - logspace_add(eta, c);
    case TRV_FAMILY_TWEEDIE: {
      // Log link, variance phi mu^p: w = mu^(2 - p) / phi.
      Type p = trv_tweedie_p(d);
      return (Type(2) - p) * eta - c;
    }
    case TRV_FAMILY_BETA: {
      Type log_mu = -logspace_add(Type(0), -eta);
      Type log_1mmu = -logspace_add(Type(0), eta);
      Type a = trv_max(exp(c + log_mu), Type(1e-8));
      Type b = trv_max(exp(c + log_1mmu), Type(1e-8));
      return (Type(2) * (log_mu + log_1mmu) + Type(2) * c) +
             log((trv_mspl_trigamma(a) + trv_mspl_trigamma(b)) + Type(1e-12));
    }
    case TRV_FAMILY_NBINOM1:
      return log(Type(1e-12) + trv_mspl_nb1_information(eta, c));
    default:
      trv_stop("Tarvelle_multi: MSPL GLM-outer weight: unknown family_id");
  }
  return Type(0);
}

template <class Type>
Type trv_abs(Type x) {
  return CppAD::CondExpGe(x, Type(0), x, Type(-x));
}

// sqrt(1 + x^2) - 1 without cancellation near 0 or overflow for large |x|.
template <class Type>
Type trv_mspl_pseudohuber(Type x) {
  Type ax = trv_abs(x);
  Type t = trv_clamp(x, Type(-1), Type(1));
  Type a = trv_min(trv_max(ax, Type(1)), Type(1e300));
  Type small = (t * t) / (sqrt(Type(1) + t * t) + Type(1));
  Type large = a * sqrt(Type(1) + Type(1) / (a * a)) - Type(1);
  return CppAD::CondExpLe(ax, Type(1), small, large);
}

// Sum over the rows of L of the pseudo-Huber function of the norm of the row's first q entries.
template <class Type>
Type trv_mspl_row_radial_penalty(const tmbutils::matrix<Type>& L, int q) {
  if (q > (int)L.cols())
    trv_stop("Tarvelle_multi: MSPL radial penalty q exceeds the number of loading columns");
  Type total(0);
  for (int i = 0; i < (int)L.rows(); ++i) {
    Type m(0), S(0);
    for (int j = 0; j < q; ++j) {
      Type aij = trv_abs(L(i, j));
      m = CppAD::CondExpGt(aij, m, aij, m);
      Type t = trv_clamp(L(i, j), Type(-1), Type(1));
      S += t * t;
    }
    Type small = S / (sqrt(Type(1) + S) + Type(1));
    Type s = trv_min(trv_max(m, Type(1)), Type(1e300));
    Type ss(0);
    for (int j = 0; j < q; ++j) {
      Type z = L(i, j) / s;
      ss += z * z;
    }
    Type a = trv_max(s * sqrt(ss), Type(1));
    Type large = a * sqrt(Type(1) + Type(1) / (a * a)) - Type(1);
    total += CppAD::CondExpLe(m, Type(1), small, large);
  }
  return total;
}

// Sum over traits of sqrt(1 + ybar_t |lambda_t[0..q-1]|^2) - 1, ybar_t the trait's mean response.
template <class Type>
Type trv_mspl_poisson_event_radial_penalty(const tmbutils::matrix<Type>& Lambda,
                                           const tmbutils::vector<Type>& y,
                                           const tmbutils::vector<int>& trait_id, int q,
                                           int n_traits) {
  if ((int)Lambda.rows() != n_traits)
    trv_stop("Tarvelle_multi: Poisson loading atom Lambda rows must equal n_traits");
  if (trait_id.size() != y.size())
    trv_stop("Tarvelle_multi: Poisson loading atom y/trait_id length mismatch");
  if (q > (int)Lambda.cols())
    trv_stop("Tarvelle_multi: Poisson loading atom q exceeds the number of loading columns");
  tmbutils::vector<Type> sum(n_traits);
  std::vector<int> count(n_traits, 0);
  sum.setZero();
  for (int i = 0; i < (int)y.size(); ++i) {
    int t = trait_id[i];
    if (t < 0 || t >= n_traits) trv_stop("Tarvelle_multi: Poisson loading atom trait_id out of range");
    sum[t] += y[i];
    count[t] += 1;
  }
  Type total(0);
  for (int t = 0; t < n_traits; ++t) {
    Type ybar = count[t] > 0 ? Type(sum[t] / Type(double(count[t]))) : Type(0);
    ybar = trv_max(ybar, Type(0));
    Type n2(0);
    for (int j = 0; j < q; ++j) n2 += Lambda(t, j) * Lambda(t, j);
    total += sqrt(Type(1) + ybar * n2) - Type(1);
  }
  return total;
}

// Hirose term: sum over j of S_diag[j] / psi[j].
template <class Type>
Type trv_mspl_hirose_atom(const tmbutils::vector<Type>& S_diag, const tmbutils::vector<Type>& psi) {
  if (S_diag.size() != psi.size())
    trv_stop("Tarvelle_multi: MSPL Hirose S_diag and psi length mismatch");
  Type total(0);
  for (int j = 0; j < (int)S_diag.size(); ++j) {
    double s = asDouble(S_diag[j]);
    if (!R_finite(s) || !(s > 0)) trv_stop("Tarvelle_multi: MSPL Hirose requires finite S_jj > 0");
    double p = asDouble(psi[j]);
    if (!R_finite(p) || !(p > 0)) trv_stop("Tarvelle_multi: MSPL Hirose requires psi_j > 0");
    total += S_diag[j] / psi[j];
  }
  return total;
}

#endif

// Log densities in mean-dispersion form that stay accurate when the dispersion parameter is large,
// where a difference of two log-gamma values would lose every digit.
#ifndef TARVELLE_KERNELS_DENSITIES_HPP
#define TARVELLE_KERNELS_DENSITIES_HPP

#include "cond.hpp"
#include "log_space.hpp"

// exp(log 50) is 49.99999999999999: the Stirling forms start strictly above this switch.
#define TRV_LOG_50 3.912023005428146
#define TRV_LOG_2PI 1.8378770664093453

// Remainder of log Gamma(z) after Stirling's leading terms, C(1/z).
template <class Type>
Type trv_stirling_correction(Type g) {
  Type g2 = g * g;
  return g * (Type(0.08333333333333333) -
              g2 * (Type(0.002777777777777778) -
                    g2 * (Type(0.0007936507936507937) - g2 * Type(0.0005952380952380953))));
}

// lgamma(s + y) - lgamma(s) - y log s, from log s.
template <class Type>
Type trv_lgamma_shift(Type log_s, Type y) {
  const bool lazy = trv_lazy_branches<Type>::value;
  const bool above = lazy && log_s > Type(TRV_LOG_50);
  Type stirling(0), direct(0);
  if (!lazy || above) {
    Type ls = trv_min(trv_max(log_s, Type(TRV_LOG_50)), Type(700));
    Type s = exp(ls);
    Type g1 = Type(1) / s;
    Type g2 = Type(1) / (s + y);
    stirling = ((((s + y) - Type(0.5)) * trv_log1p_pos(Type(y * g1))) - y) +
               trv_stirling_correction(g2) - trv_stirling_correction(g1);
  }
  if (!lazy || !above) {
    Type lsd = trv_max(trv_min(log_s, Type(TRV_LOG_50)), Type(-700));
    Type sd = exp(lsd);
    direct = (lgamma(Type(sd + y)) - lgamma(sd)) - y * lsd;
  }
  return CppAD::CondExpGt(log_s, Type(TRV_LOG_50), stirling, direct);
}

// The negative binomial log probability from its two lgamma parts: lgy1 = lgamma(y + 1) and
// lgs = trv_lgamma_shift(log_size, y). Neither depends on the mean, so callers may form them once
// per distinct count and size.
// y log(mu/(k + mu)) + y log k, the count's part of the negative binomial log probability.
template <class Type>
Type trv_dnbinom_count_term(Type y, Type log_mu, Type log_size) {
  Type l = trv_logspace_add_value(Type(0), Type(log_mu - log_size));
  return y * (log_mu - l);
}

// k log(1 + mu/k), written as mu log(1 + t)/t with t = mu/k (capped), which stays accurate as k
// grows.
template <class Type>
Type trv_dnbinom_size_term(Type log_mu, Type log_size) {
  Type t = exp(trv_min(Type(log_mu - log_size), Type(700)));
  Type mu = exp(log_mu);
  return mu * trv_log1p_ratio(t);
}

template <class Type>
Type trv_dnbinom_from_shift(Type y, Type lgy1, Type lgs, Type log_mu, Type log_size) {
  return ((lgs + trv_dnbinom_count_term(y, log_mu, log_size)) - lgy1) -
         trv_dnbinom_size_term(log_mu, log_size);
}

// log negative binomial probability of y with mean mu and size k (quadratic variance).
template <class Type>
Type trv_dnbinom_mu_size(Type y, Type log_mu, Type log_size) {
  return trv_dnbinom_from_shift(y, Type(lgamma(y + Type(1))), trv_lgamma_shift(log_size, y), log_mu,
                                log_size);
}

// (((((((z c9 + c8) z + c7) z + c6) z + c5) z + c4) z + c3) z + 1/2): z^2 P(z) = e^z - 1 - z.
template <class Type>
Type trv_expm1mx_poly(Type z) {
  Type p = z * Type(2.7557319223985893e-6) + Type(2.48015873015873e-5);
  p = p * z + Type(0.0001984126984126984);
  p = p * z + Type(0.001388888888888889);
  p = p * z + Type(0.008333333333333333);
  p = p * z + Type(0.041666666666666664);
  p = p * z + Type(0.16666666666666666);
  p = p * z + Type(0.5);
  return p;
}

// D(z) = e^z - 1 - z, from its Taylor polynomial where |z| < 0.05. An operator's own evaluation in
// double may ask for the branch taken alone (lazy): the value is the same.
template <class Type, bool lazy = trv_lazy_branches<Type>::value>
Type trv_dgamma_deviance_z(Type z) {
  const Type qsw(0.05 * 0.05);
  Type q = z * z;
  const bool small_side = lazy && q < qsw;
  Type small(0), direct(0);
  if (!lazy || small_side) {
    Type zs = CppAD::CondExpLt(q, qsw, z, Type(0.05));
    small = (zs * zs) * trv_expm1mx_poly(zs);
  }
  if (!lazy || !small_side) {
    Type zl = CppAD::CondExpLt(q, qsw, Type(0.05), z);
    direct = (exp(zl) - Type(1)) - zl;
  }
  return CppAD::CondExpLt(q, qsw, small, direct);
}

// D(z) at z = log y - log mu, the part of the gamma log density that depends on the mean.
template <class Type>
Type trv_dgamma_deviance(Type y, Type log_mu) {
  return trv_dgamma_deviance_z(Type(log(y) - log_mu));
}

// S(k) = k log k - k - lgamma(k), Stirling's form above k = 50.
template <class Type>
Type trv_dgamma_shape_term(Type log_shape) {
  Type lk = trv_max(log_shape, Type(TRV_LOG_50));
  Type w = exp(-lk);
  Type w3 = w * (w * w);
  Type w5 = w3 * (w * w);
  Type Sst = ((Type(0.5) * (lk - Type(TRV_LOG_2PI)) - w / Type(12)) + w3 / Type(360)) - w5 / Type(1260);
  Type lk2 = trv_min(log_shape, Type(TRV_LOG_50));
  Type k2 = exp(lk2);
  Type Sd = (k2 * lk2 - k2) - lgamma(k2);
  return CppAD::CondExpGt(log_shape, Type(TRV_LOG_50), Sst, Sd);
}

// The shape, capped so that a huge log shape stays finite.
template <class Type>
Type trv_dgamma_shape_capped(Type log_shape) {
  return exp(trv_min(log_shape, Type(700)));
}

// -k D - log y + S(k) from its parts: D from trv_dgamma_deviance, kc from trv_dgamma_shape_capped
// and S from trv_dgamma_shape_term (the last two depend on the shape alone).
template <class Type>
Type trv_dgamma_from_parts(Type y, Type D, Type kc, Type S) {
  return ((-kc) * D - log(y)) + S;
}

// log gamma density of y > 0 with mean mu and shape k, as -k D(z) - log y + S(k) with
// z = log y - log mu, D(z) = e^z - 1 - z and S(k) = k log k - k - lgamma(k).
template <class Type>
Type trv_dgamma_mean_shape(Type y, Type log_mu, Type log_shape) {
  Type D = trv_dgamma_deviance(y, log_mu);
  Type S = trv_dgamma_shape_term(log_shape);
  return trv_dgamma_from_parts(y, D, trv_dgamma_shape_capped(log_shape), S);
}

// log binomial probability of k successes in n trials, success probability 1 - exp(-e^eta); the
// failure term (n - k) log(1 - p) is exactly -(n - k) e^eta.
template <class Type>
Type trv_dbinom_cloglog(Type k, Type n, Type eta) {
  Type lchoose = (lgamma(n + Type(1)) - lgamma(k + Type(1))) - lgamma((n - k) + Type(1));
  return (lchoose + k * trv_log_cloglog_p(eta)) - (n - k) * exp(trv_min(eta, Type(700)));
}

#endif

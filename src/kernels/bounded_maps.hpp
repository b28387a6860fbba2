// Maps from an unconstrained parameter to a bounded one.
#ifndef TARVELLE_KERNELS_BOUNDED_MAPS_HPP
#define TARVELLE_KERNELS_BOUNDED_MAPS_HPP

#include "cond.hpp"

// Tweedie power bounds: 1 + 1/(1 + e^12) and 1 + 1/(1 + e^-12).
#define TRV_TWEEDIE_P_LOWER 1.0000061441746022
#define TRV_TWEEDIE_P_UPPER 1.9999938558253978
#define TRV_TWEEDIE_P_RANGE 0.9999877116507956
#define TRV_CORRELATION_CAP 0.999999

// x/sqrt(1 + x^2) without overflowing x^2.
template <class Type>
Type trv_tweedie_p_frac(Type x) {
  Type ax = CppAD::CondExpGe(x, Type(0), x, -x);
  Type m = CppAD::CondExpGt(ax, Type(1), ax, Type(1));
  Type r = x / m;
  Type s = Type(1) / m;
  return r / sqrt(s * s + r * r);
}

// Tweedie power in (L, U), 1.5 at x = 0. The map is algebraic, not logistic, although the
// parameter that feeds it is called logit_p_tweedie.
template <class Type>
Type trv_tweedie_p(Type x) {
  return Type(TRV_TWEEDIE_P_LOWER) +
         Type(TRV_TWEEDIE_P_RANGE) * (Type(0.5) * (Type(1) + trv_tweedie_p_frac(x)));
}

// Correlation in (-0.999999, 0.999999).
template <class Type>
Type trv_capped_tanh(Type x) {
  return Type(TRV_CORRELATION_CAP) * tanh(x);
}

// log(1 - (0.999999 tanh x)^2), written as log(sech^2 x + (1 - 0.999999^2) tanh^2 x) so that it
// neither cancels near |rho| = 1 nor overflows for large |x|. Never below log(1.999999e-6).
template <class Type>
Type trv_log1m_capped_tanh2(Type x) {
  Type xc = trv_min(trv_max(x, Type(-350)), Type(350));
  Type sech2 = exp(Type(2 * 0.6931471805599453) - Type(2) * logspace_add(xc, -xc));
  Type t = tanh(x);
  return log(sech2 + ((t * t) * Type(1e-6)) * Type(1.999999));
}

#endif

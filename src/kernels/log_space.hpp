// Log-space primitives: logarithms of quantities that underflow or cancel when formed directly.
#ifndef TARVELLE_KERNELS_LOG_SPACE_HPP
#define TARVELLE_KERNELS_LOG_SPACE_HPP

#include "cond.hpp"

// TMB's logspace_add and logspace_sub; in double their formulas directly. TMB's own double
// versions go through its operator interface, which allocates two vectors per call: inside a
// row operator's value that costs more than the formula (twice over for a binomial row).
template <class Type>
Type trv_logspace_add_value(Type a, Type b) {
  return logspace_add(a, b);
}
inline double trv_logspace_add_value(double a, double b) {
  if (a == -INFINITY) return b;
  if (b == -INFINITY) return a;
  return atomic::robust_utils::logspace_add(a, b);
}
template <class Type>
Type trv_logspace_sub_value(Type a, Type b) {
  return logspace_sub(a, b);
}
inline double trv_logspace_sub_value(double a, double b) {
  return atomic::robust_utils::logspace_sub(a, b);
}

// log(1 - e^x) for x < 0. Inputs at or above -1.2e-16 are capped there, so the result is never
// -Inf (it is -36.659039931110776 for every x >= -1.2e-16). An operator's own evaluation may ask
// for the branch taken alone (lazy): the value is the same.
template <class Type, bool lazy = trv_lazy_branches<Type>::value>
Type trv_log1mexp(Type x) {
  Type xc = trv_min(x, Type(-1.2e-16));
  Type a = -xc;
  const bool near0 = lazy && a < Type(1e-6);
  Type series(0), direct(0);
  if (!lazy || near0) {
    Type a2 = a * a;
    Type a3 = a2 * a;
    // Near 0, 1 - e^x cancels; its cubic expansion in a = -x is exact to rounding there.
    series = log(a - a2 / Type(2) + a3 / Type(6));
  }
  if (!lazy || !near0) direct = log(Type(1) - exp(xc));
  return CppAD::CondExpLt(a, Type(1e-6), series, direct);
}

// log(1 + x)/x as a 13-term nested series, for 0 <= x < 0.05.
template <class Type>
Type trv_log1p_series(Type x) {
  Type r = Type(1.0 / 13.0);
  for (int n = 12; n >= 1; --n) r = Type(1.0 / n) - x * r;
  return r;
}

// log(1 + x) for x >= 0.
template <class Type>
Type trv_log1p_pos(Type x) {
  const bool lazy = trv_lazy_branches<Type>::value;
  const bool below = lazy && x < Type(0.05);
  Type small(0), large(0);
  if (!lazy || below) {
    Type xs = trv_min(x, Type(0.05));
    small = xs * trv_log1p_series(xs);
  }
  if (!lazy || !below) {
    Type xl = trv_max(x, Type(0.05));
    Type u = Type(1) + xl;
    // (u - 1) rather than xl: the quotient corrects the rounding of 1 + xl.
    large = (log(u) * xl) / (u - Type(1));
  }
  return CppAD::CondExpLt(x, Type(0.05), small, large);
}

// log(1 + x)/x for x >= 0, exactly 1 at x = 0. An operator's own evaluation in double may ask for
// the branch taken alone (lazy): the value is the same.
template <class Type, bool lazy = trv_lazy_branches<Type>::value>
Type trv_log1p_ratio(Type x) {
  const bool below = lazy && x < Type(0.05);
  Type small(0), large(0);
  if (!lazy || below) {
    Type xs = trv_min(x, Type(0.05));
    small = trv_log1p_series(xs);
  }
  if (!lazy || !below) {
    Type xl = trv_max(x, Type(0.05));
    Type u = Type(1) + xl;
    large = log(u) / (u - Type(1));
  }
  return CppAD::CondExpLt(x, Type(0.05), small, large);
}

// 1 - e^(-x) for x >= 0.
template <class Type>
Type trv_one_minus_exp_neg(Type x) {
  Type xs = trv_min(x, Type(1e-4));
  Type series = (xs - xs * xs / Type(2)) + xs * xs * xs / Type(6);
  Type xl = trv_max(x, Type(1e-4));
  Type direct = Type(1) - exp(-xl);
  return CppAD::CondExpLt(x, Type(1e-4), series, direct);
}

// log(1 - exp(-e^x)) for any x.
template <class Type>
Type trv_log1mexp_neg_exp(Type x) {
  Type xs = trv_min(x, Type(-20));
  Type u = exp(xs);
  Type tail = (xs - u / Type(2)) + u * u / Type(24);
  // Capping the exponent at 700 keeps exp(xm) finite; beyond it the result is 0 anyway.
  Type xm = trv_min(trv_max(x, Type(-20)), Type(700));
  Type direct = trv_logspace_sub_value(Type(0), Type(-exp(xm)));
  return CppAD::CondExpLt(x, Type(-20), tail, direct);
}

// log p for the complementary log-log inverse link p = 1 - exp(-e^x).
template <class Type>
Type trv_log_cloglog_p(Type x) {
  Type xs = trv_min(x, Type(-20));
  Type u = exp(xs);
  Type tail = xs + log(((Type(1) - u / Type(2)) + u * u / Type(6)) - u * u * u / Type(24));
  Type xm = trv_min(trv_max(x, Type(-20)), Type(700));
  Type direct = log(Type(1) - exp(-exp(xm)));
  Type inner = CppAD::CondExpLe(x, Type(-20), tail, direct);
  return CppAD::CondExpGe(x, Type(700), Type(0), inner);
}

// log of the logistic function.
template <class Type>
Type trv_log_inv_logit(Type x) {
  return -trv_logspace_add_value(Type(0), Type(-x));
}

// log(plogis(a) - plogis(b)) for a > b; with a <= b the cap of trv_log1mexp keeps it finite.
template <class Type, bool lazy = trv_lazy_branches<Type>::value>
Type trv_log_inv_logit_diff(Type a, Type b) {
  return ((a + trv_log1mexp<Type, lazy>(b - a)) - trv_logspace_add_value(Type(0), a)) -
         trv_logspace_add_value(Type(0), b);
}

#endif

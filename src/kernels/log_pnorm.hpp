// log Phi(x) in two forms (an explicit formula over Type, and the package's own atomic operator),
// and log(Phi(a) - Phi(b)).
#ifndef TARVELLE_KERNELS_LOG_PNORM_HPP
#define TARVELLE_KERNELS_LOG_PNORM_HPP

#include "cond.hpp"
#include "log_space.hpp"

#define TRV_LOG_SQRT_2PI 0.9189385332046727

namespace atomic {
// log Phi(x) through R's log-scale normal distribution function, accurate for every x. The
// reverse body is written in Type arithmetic, so the AD reverse records the same formula and
// derivatives of every order exist. The derivative phi(x)/Phi(x) is formed in log space so that it
// stays finite far in the lower tail, where it tends to -x. One shared operator object serves
// every tape, and TMB's optimizer fuses consecutive uses into one repeated operator.
TMB_ATOMIC_STATIC_FUNCTION(
    trv_logpnorm1, 1,
    ty[0] = Rmath::Rf_pnorm5(tx[0], 0, 1, 1, 1);
    ,
    px[0] = exp((Type(-0.5) * tx[0]) * tx[0] - Type(TRV_LOG_SQRT_2PI) - ty[0]) * py[0];
)
}  // namespace atomic

// Phi(x) from TMB: pnorm1 in both builds; in double its formula directly, without the operator
// call's vectors.
template <class Type>
Type trv_pnorm_std(Type x) {
  CppAD::vector<Type> tx(1);
  tx[0] = x;
  return atomic::pnorm1(tx)[0];
}
inline double trv_pnorm_std(double x) { return atomic::Rmath::Rf_pnorm5(x, 0, 1, 1, 0); }

// log Phi(x): asymptotic Mills-ratio series strictly below -20, log of TMB's Phi above. An
// operator's own evaluation in double may ask for the branch taken alone (lazy): the value is the
// same.
template <class Type, bool lazy = trv_lazy_branches<Type>::value>
Type trv_log_pnorm(Type x) {
  const bool below = lazy && x < Type(-20);
  Type tail(0), direct(0);
  if (!lazy || below) {
    Type xs = CppAD::CondExpLt(x, Type(-20), x, Type(-20));
    Type c = Type(1) / (xs * xs);
    tail = (((Type(-0.5) * xs) * xs - log(-xs)) - Type(TRV_LOG_SQRT_2PI)) +
           log(Type(1) - c * (Type(1) - Type(3) * c * (Type(1) - Type(5) * c * (Type(1) - Type(7) * c))));
  }
  if (!lazy || !below) {
    Type xl = CppAD::CondExpLt(x, Type(-20), Type(-20), x);
    direct = log(trv_pnorm_std(xl));
  }
  return CppAD::CondExpLt(x, Type(-20), tail, direct);
}

// log(Phi(a) - Phi(b)) for a > b, from the lower tails when the interval's midpoint is at or
// below 0 and from the upper tails otherwise, so that neither difference cancels.
template <class Type, bool lazy = trv_lazy_branches<Type>::value>
Type trv_log_pnorm_diff(Type a, Type b) {
  const bool low = !lazy || a + b <= Type(0);
  Type lower(0), upper(0);
  if (low) {
    Type la = trv_log_pnorm<Type, lazy>(a);
    Type lb = trv_log_pnorm<Type, lazy>(b);
    lower = la + trv_log1mexp<Type, lazy>(lb - la);
  }
  if (!lazy || !low) {
    Type lna = trv_log_pnorm<Type, lazy>(Type(-a));
    Type lnb = trv_log_pnorm<Type, lazy>(Type(-b));
    upper = lnb + trv_log1mexp<Type, lazy>(lna - lnb);
  }
  return CppAD::CondExpLe(a + b, Type(0), lower, upper);
}

// log Phi(x) recorded as one operator.
template <class Type>
Type trv_log_pnorm_atomic(Type x) {
  CppAD::vector<Type> tx(1);
  tx[0] = x;
  return atomic::trv_logpnorm1(tx)[0];
}

#endif

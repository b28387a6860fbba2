// The kernels over TMB's nested forward-mode scalars (tiny_ad), so that an atomic density can
// evaluate a kernel's own formula, and its derivatives up to third order, inside one operator.
// There every branch is decided on the value at hand, at each evaluation of the operator, so the
// operator stays right at every parameter value although only the branch taken is computed.
#ifndef TARVELLE_KERNELS_FORWARD_SCALAR_HPP
#define TARVELLE_KERNELS_FORWARD_SCALAR_HPP

// b^e, for the output sizes of the operators' derivative tensors.
constexpr int trv_ipow(int b, int e) { return e == 0 ? 1 : b * trv_ipow(b, e - 1); }

#define TRV_FWD_AD atomic::tiny_ad::ad<T, V>
#define TRV_FWD_VAR atomic::tiny_ad::variable<O, N, D>

// Conditional expressions: the kernels call them qualified, so they join CppAD's overloads here,
// before the kernels are defined.
namespace CppAD {
#define TRV_FWD_CONDEXP(NAME, OP)                                                            \
  template <class T, class V>                                                               \
  TRV_FWD_AD NAME(const TRV_FWD_AD& x, const TRV_FWD_AD& c, const TRV_FWD_AD& a, const TRV_FWD_AD& b) { \
    return (x OP c) ? a : b;                                                                \
  }
TRV_FWD_CONDEXP(CondExpLt, <)
TRV_FWD_CONDEXP(CondExpGt, >)
TRV_FWD_CONDEXP(CondExpLe, <=)
TRV_FWD_CONDEXP(CondExpGe, >=)
#undef TRV_FWD_CONDEXP
}  // namespace CppAD

// Forward scalars compute only the branch a switch takes (their operator re-evaluates at every
// parameter value); double and Type compute both, as the tape needs.
template <class Type>
struct trv_lazy_branches {
  static const bool value = false;
};
template <class T, class V>
struct trv_lazy_branches<atomic::tiny_ad::ad<T, V> > {
  static const bool value = true;
};
template <int O, int N, class D>
struct trv_lazy_branches<atomic::tiny_ad::variable<O, N, D> > {
  static const bool value = true;
};

extern "C" double Rf_psigamma(double, double);
extern "C" double Rf_lgammafn(double);

// psi^(n)(x), the n-th derivative of digamma, for n = 0 .. m - 1 (m <= 4) and x > 0, into
// out[0 .. m - 1]: the recurrence up to x >= 15, shared by all n, then the asymptotic series (its
// first omitted term is below 1e-16 relative there). R's psigamma, several times slower, for
// anything else.
inline void trv_polygammas(double x, int m, double* out) {
  if (!(x > 0) || !std::isfinite(x) || m > 4) {
    for (int n = 0; n < m; ++n) out[n] = Rf_psigamma(x, n);
    return;
  }
  static const double B2k[] = {1.0 / 6, -1.0 / 30, 1.0 / 42, -1.0 / 30, 5.0 / 66, -691.0 / 2730, 7.0 / 6};
  static const double fact[] = {1, 1, 2, 6, 24};
  double acc[4] = {0, 0, 0, 0};
  // psi^(n)(x) = psi^(n)(x + 1) - (-1)^n n! / x^(n + 1)
  while (x < 15) {
    const double p = 1 / x;
    double q = p;
    for (int n = 0; n < m; ++n, q *= p) acc[n] -= ((n % 2 == 0) ? 1.0 : -1.0) * fact[n] * q;
    x += 1;
  }
  const double ix = 1 / x, ix2 = ix * ix;
  for (int n = 0; n < m; ++n) {
    double series;
    if (n == 0) {
      // log x - 1/(2x) - sum B_2k / (2k x^2k)
      double p = ix2, s = 0;
      for (int k = 1; k <= 7; ++k, p *= ix2) s += B2k[k - 1] / (2 * k) * p;
      series = (std::log(x) - 0.5 * ix) - s;
    } else {
      // (-1)^(n+1) [(n-1)!/x^n + n!/(2 x^(n+1)) + sum B_2k (2k+n-1)!/(2k)! / x^(2k+n)]
      double xn = ix;
      for (int j = 1; j < n; ++j) xn *= ix;
      double s = fact[n - 1] * xn + 0.5 * fact[n] * xn * ix;
      double p = xn * ix2;
      for (int k = 1; k <= 7; ++k, p *= ix2) {
        double r = 1;
        for (int j = 2 * k + 1; j <= 2 * k + n - 1; ++j) r *= j;
        s += B2k[k - 1] * r * p;
      }
      series = (n % 2 == 1) ? s : -s;
    }
    out[n] = series + acc[n];
  }
}

// lgamma, logspace_add and logspace_sub: TMB's own versions for Type record atomic operators,
// which a forward scalar cannot; these (found by argument-dependent lookup, and more specialized
// than TMB's templates) use tiny_ad's log-gamma and the formulas TMB's atomics evaluate.
namespace atomic {
namespace tiny_ad {
// lgamma of a scalar carrying derivatives to order O, as its Taylor polynomial of degree O about
// the innermost value x0: exact, since the O + 1-th power of x - x0 vanishes in this algebra, and
// it asks for each polygamma function once (tiny_ad's own recursion asks for most of them twice
// or more). The scalar type leads the template parameters: tiny_ad calls lgamma<k>(x) for the
// k-th derivative, and an explicit integer must not bind to this overload.
template <class D, int O, int N>
TRV_FWD_VAR lgamma(const TRV_FWD_VAR& x) {
  typedef typename TRV_FWD_VAR::Base B;
  const double x0 = asDouble(x);
  B d = static_cast<const B&>(x) - x0;
  double psi[O > 0 ? O : 1];  // psi^(k-1)(x0), the k-th derivative of lgamma at x0
  trv_polygammas(x0, O, psi);
  double fact = 1;
  for (int k = 2; k <= O; ++k) fact *= k;
  B r = B(psi[O - 1] / fact);
  for (int k = O - 1; k >= 0; --k) {
    fact /= (k + 1);
    r = r * d + (k == 0 ? Rf_lgammafn(x0) : psi[k - 1] / fact);
  }
  return TRV_FWD_VAR(r);
}
#define TRV_FWD_LOGSPACE(NAME)                                                               \
  template <class T, class V>                                                               \
  TRV_FWD_AD NAME(const TRV_FWD_AD& a, const TRV_FWD_AD& b) {                               \
    return atomic::robust_utils::NAME<TRV_FWD_AD>(a, b);                                    \
  }                                                                                         \
  template <int O, int N, class D>                                                          \
  TRV_FWD_VAR NAME(const TRV_FWD_VAR& a, const TRV_FWD_VAR& b) {                            \
    typedef typename TRV_FWD_VAR::Base B;                                                   \
    return atomic::robust_utils::NAME<B>(static_cast<const B&>(a), static_cast<const B&>(b)); \
  }
TRV_FWD_LOGSPACE(logspace_add)
TRV_FWD_LOGSPACE(logspace_sub)
#undef TRV_FWD_LOGSPACE
}  // namespace tiny_ad
}  // namespace atomic

#undef TRV_FWD_AD
#undef TRV_FWD_VAR

#endif

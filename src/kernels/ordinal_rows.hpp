// Ordinal rows as one operator each: log F(a) for the end categories and log(F(a) - F(b)) for
// the others, F the standard normal or logistic distribution function, a and b the category's
// cuts less the linear predictor. Recorded operation by operation, a probit row put both branches
// of four log Phi and two log(1 - e^x) on the tape, some 80 operators that the Laplace
// approximation then differentiates three times. Values are the kernels' formulas in double (the
// same bits); derivatives to third order are closed forms. A point's value and derivatives are
// formed once and kept (row_memo.hpp): the Laplace approximation asks for them at each point on
// some eight sweeps.
#ifndef TARVELLE_KERNELS_ORDINAL_ROWS_HPP
#define TARVELLE_KERNELS_ORDINAL_ROWS_HPP

#include "log_pnorm.hpp"
#include "density_atomics.hpp"
#include "row_memo.hpp"

// log(Phi(a) - Phi(b)), a > b, accurately: from the lower tails when a + b <= 0, else from the
// upper ones, with R's log-scale pnorm (the derivatives' weights; the value is the kernel's).
inline double trv_log_pnorm_diff_accurate(double a, double b) {
  if (a + b <= 0) {
    const double la = atomic::Rmath::Rf_pnorm5(a, 0, 1, 1, 1), lb = atomic::Rmath::Rf_pnorm5(b, 0, 1, 1, 1);
    return la + trv_log1mexp<double, true>(lb - la);
  }
  const double lna = atomic::Rmath::Rf_pnorm5(-a, 0, 1, 1, 1), lnb = atomic::Rmath::Rf_pnorm5(-b, 0, 1, 1, 1);
  return lnb + trv_log1mexp<double, true>(lna - lnb);
}

// The memos of the ordinal rows' points: a probit row's (a, b) holds its value (part 0, v[0]) and
// its derivatives' weights (part 1: log D, A and B); an end category's (x, 0) its value and m; a
// logit row's (a, b) its value and the derivatives of each order O at v[O (O + 1) / 2] on.
struct trv_log_pnorm_diff_memo;
struct trv_log_pnorm_memo;
struct trv_log_inv_logit_diff_memo;
inline const double* trv_log_pnorm_diff_weights(double a, double b) {
  return trv_memo_part(trv_memo_of<trv_log_pnorm_diff_memo, 4>().find(a, b), 1, 1, [&](double* w) {
    const double lD = trv_log_pnorm_diff_accurate(a, b);
    w[0] = lD;
    w[1] = w[2] = 0;
    if (std::isfinite(lD)) {
      w[1] = std::exp((-0.5 * a) * a - TRV_LOG_SQRT_2PI - lD);
      w[2] = std::exp((-0.5 * b) * b - TRV_LOG_SQRT_2PI - lD);
    }
  });
}

// Derivatives of order O of L(a, b) = log(Phi(a) - Phi(b)) into d[j], j of them in b. With
// D = Phi(a) - Phi(b), A = phi(a)/D and B = phi(b)/D (formed in log space):
//   L_a = A, L_b = -B, L_aa = -A (a + A), L_ab = A B, L_bb = B (b - B),
//   L_aaa = -A - (a + 2A) L_aa, L_aab = -(a + 2A) A B, L_abb = A B (2B - b), L_bbb = B - (b - 2B) L_bb.
template <int O>
void trv_log_pnorm_diff_derivs(double a, double b, double* d) {
  for (int j = 0; j <= O; ++j) d[j] = 0;
  const double* w = trv_log_pnorm_diff_weights(a, b);
  if (!std::isfinite(w[0])) return;
  const double A = w[1], B = w[2];
  if (O == 1) {
    d[0] = A;
    d[1] = -B;
    return;
  }
  const double laa = -A * (a + A), lbb = B * (b - B), ab = A * B;
  if (O == 2) {
    d[0] = laa;
    d[1] = ab;
    d[2] = lbb;
    return;
  }
  d[0] = -A - (a + 2 * A) * laa;
  d[1] = -(a + 2 * A) * ab;
  d[2] = ab * (2 * B - b);
  d[3] = B - (b - 2 * B) * lbb;
}

// Derivatives of order O of log Phi(x): m = phi(x)/Phi(x), then -m (x + m) and
// -L''(x + 2m) - m.
template <int O>
double trv_log_pnorm_deriv(double x) {
  const double m = *trv_memo_part(trv_memo_of<trv_log_pnorm_memo, 2>().find(x, 0), 1, 1, [&](double* v) {
    v[0] = std::exp((-0.5 * x) * x - TRV_LOG_SQRT_2PI - atomic::Rmath::Rf_pnorm5(x, 0, 1, 1, 1));
  });
  if (O == 1) return m;
  const double l2 = -m * (x + m);
  if (O == 2) return l2;
  return -l2 * (x + 2 * m) - m;
}

// Derivatives of order O of L(a, b) = log(plogis(a) - plogis(b)) = a + g(b - a) - s(a) - s(b), with
// g(u) = log(1 - e^u) and s(x) = log(1 + e^x): w = 1/(e^(a - b) - 1) gives g' = -w,
// g'' = -w (1 + w), g''' = -w (1 + w)(1 + 2w), and the sign of each derivative in a turns g's.
template <int O>
void trv_log_inv_logit_diff_derivs(double a, double b, double* d) {
  const double w = 1 / std::expm1(a - b);
  if (O == 1) {
    d[0] = w + 1 / (1 + std::exp(a));  // 1 + w - plogis(a)
    d[1] = -w - 1 / (1 + std::exp(-b));
    return;
  }
  if (O == 2) {
    const double g2 = -w * (1 + w);
    d[0] = g2 - trv_log1pexp_deriv(a, 2);
    d[1] = -g2;
    d[2] = g2 - trv_log1pexp_deriv(b, 2);
    return;
  }
  const double g3 = -(w * (1 + w)) * (1 + 2 * w);
  d[0] = -g3 - trv_log1pexp_deriv(a, 3);
  d[1] = g3;
  d[2] = -g3;
  d[3] = g3 - trv_log1pexp_deriv(b, 3);
}

// The row functions the operators bind: the kernels' values in double (the branches taken alone),
// the closed forms above for orders 1 to 3.
#define TRV_TENSOR_VAR atomic::tiny_ad::variable<O, N, D>
inline double trv_log_pnorm_row(double x) {
  return *trv_memo_part(trv_memo_of<trv_log_pnorm_memo, 2>().find(x, 0), 0, 0,
                        [&](double* v) { v[0] = trv_log_pnorm<double, true>(x); });
}
template <int O, int N, class D>
TRV_TENSOR_VAR trv_log_pnorm_row(const TRV_TENSOR_VAR& x) {
  const double d = trv_log_pnorm_deriv<O>(asDouble(x));
  return trv_fwd_from_derivs<O, N, D>(&d);
}
inline double trv_log_pnorm_diff_row(double a, double b) {
  return *trv_memo_part(trv_memo_of<trv_log_pnorm_diff_memo, 4>().find(a, b), 0, 0,
                        [&](double* v) { v[0] = trv_log_pnorm_diff<double, true>(a, b); });
}
template <int O, int N, class D>
TRV_TENSOR_VAR trv_log_pnorm_diff_row(const TRV_TENSOR_VAR& a, const TRV_TENSOR_VAR& b) {
  double d[O + 1];
  trv_log_pnorm_diff_derivs<O>(asDouble(a), asDouble(b), d);
  return trv_fwd_from_derivs<O, N, D>(d);
}
inline double trv_log_inv_logit_diff_row(double a, double b) {
  return *trv_memo_part(trv_memo_of<trv_log_inv_logit_diff_memo, 10>().find(a, b), 0, 0,
                        [&](double* v) { v[0] = trv_log_inv_logit_diff<double, true>(a, b); });
}
template <int O, int N, class D>
TRV_TENSOR_VAR trv_log_inv_logit_diff_row(const TRV_TENSOR_VAR& a, const TRV_TENSOR_VAR& b) {
  const double ad = asDouble(a), bd = asDouble(b);
  const double* d = trv_memo_part(trv_memo_of<trv_log_inv_logit_diff_memo, 10>().find(ad, bd), O, O * (O + 1) / 2,
                                  [&](double* v) { trv_log_inv_logit_diff_derivs<O>(ad, bd, v); });
  return trv_fwd_from_derivs<O, N, D>(d);
}

// log plogis(x) = -logspace_add(0, -x), TMB's formula for logspace_add negated (the bits of the
// two operators it used to be recorded as); derivatives 1/(1 + e^x), then -s''(x) and -s'''(x)
// with s(x) = log(1 + e^x).
inline double trv_log_inv_logit_row(double x) { return -atomic::robust_utils::logspace_add(0.0, -x); }
template <int O, int N, class D>
TRV_TENSOR_VAR trv_log_inv_logit_row(const TRV_TENSOR_VAR& x) {
  const double xd = asDouble(x);
  const double d = O == 1 ? 1 / (1 + std::exp(xd)) : -trv_log1pexp_deriv(xd, O);
  return trv_fwd_from_derivs<O, N, D>(&d);
}

#undef TRV_TENSOR_VAR

namespace atomic {
TMB_BIND_ATOMIC(trv_log_pnorm_op, 1, ::trv_log_pnorm_row(x[0]))
TMB_BIND_ATOMIC(trv_log_pnorm_diff_op, 11, ::trv_log_pnorm_diff_row(x[0], x[1]))
TMB_BIND_ATOMIC(trv_log_inv_logit_diff_op, 11, ::trv_log_inv_logit_diff_row(x[0], x[1]))
TMB_BIND_ATOMIC(trv_log_inv_logit_op, 1, ::trv_log_inv_logit_row(x[0]))
}  // namespace atomic

template <class Type>
Type trv_log_pnorm_row_atomic(Type x) {
  return atomic::trv_log_pnorm_op(trv_atomic_args<Type>({x}))[0];
}
template <class Type>
Type trv_log_pnorm_diff_atomic(Type a, Type b) {
  return atomic::trv_log_pnorm_diff_op(trv_atomic_args<Type>({a, b}))[0];
}
template <class Type>
Type trv_log_inv_logit_diff_atomic(Type a, Type b) {
  return atomic::trv_log_inv_logit_diff_op(trv_atomic_args<Type>({a, b}))[0];
}
// log plogis(x) = -logspace_add(0, -x), as trv_log_inv_logit forms it.
template <class Type>
Type trv_log_inv_logit_atomic(Type x) {
  return atomic::trv_log_inv_logit_op(trv_atomic_args<Type>({x}))[0];
}

#endif

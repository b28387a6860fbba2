// The Student t row as one operator of its own: the part of its log density that depends on the
// location, in (eta, log sigma, ln), with derivatives to third order in closed form, in double.
// Recorded operation by operation, a row put a dozen operators on the joint tape and several times
// as many on the derivative tapes the Laplace approximation builds from it.
#ifndef TARVELLE_KERNELS_STUDENT_ROW_HPP
#define TARVELLE_KERNELS_STUDENT_ROW_HPP

#include "density_atomics.hpp"
#include "forward_scalar.hpp"

// (df + 1)/2 log(1 + z^2/df) for z = (y - eta)/sigma, sigma = exp(log_sigma), df = exp(ln), written
// as (z^2/2)(1 + 1/df) R(z^2/df) with R(x) = log(1 + x)/x, so that a large df tends smoothly to
// z^2/2. The Student t log density is lgamma_shift(ln - log 2, 1/2) - log sqrt(2 pi) minus this,
// minus log sigma. The operator's own evaluation computes the branch of R taken alone.
template <class Type, bool lazy = trv_lazy_branches<Type>::value>
Type trv_dt_log1p_term_scaled(Type y, Type eta, Type sigma, Type e) {
  Type z = (y - eta) / sigma;
  Type z2 = z * z;
  Type r = trv_log1p_ratio<Type, lazy>(Type(e * z2));
  return ((z2 * Type(0.5)) * (Type(1) + e)) * r;
}

// The same from log sigma and ln, with sigma = exp(log_sigma) and 1/df = exp(-ln).
template <class Type, bool lazy = trv_lazy_branches<Type>::value>
Type trv_dt_log1p_term(Type y, Type eta, Type log_sigma, Type ln) {
  return trv_dt_log1p_term_scaled<Type, lazy>(y, eta, Type(exp(log_sigma)), Type(exp(-ln)));
}

// theta^k R(x), k = 0 .. O, theta = x d/dx: the kernel's series below its switch; above, from
// theta(x R) = x/(1 + x), theta R = v - R, theta^2 R = -x v^2 - (v - R) and
// theta^3 R = 2 x^2 v^3 + (v - R), v = 1/(1 + x).
template <int O>
void trv_log1p_ratio_theta(double x, double* out) {
  if (x < 0.05) {
    trv_log1p_ratio_series_theta<O>(x, out);
    return;
  }
  // R as the operator's value forms it: one log, cheaper than log1p
  const double v = 1 / (1 + x), R = trv_log1p_ratio<double, true>(x), d1 = v - R;
  out[0] = R;
  if (O > 0) out[1] = d1;
  if (O > 1) out[2] = -(x * (v * v)) - d1;
  if (O > 2) out[3] = 2 * ((x * x) * (v * v * v)) + d1;
}

// The O-th derivatives (O = 1, 2, 3) of trv_dt_log1p_term in (eta, log sigma, ln), into
// d[b + (O + 1) c] for b derivatives in log sigma and c in ln.
//
// With e = 1/df and x = e z^2 the term is F1(ln) F2(z, ln), F1 = (1 + e)/2 and F2 = z^2 R(x). An ln
// derivative at fixed z is -theta in x, so with v = 1/(1 + x) (from R + x R' = 1/(1 + x)):
//   d^l F2/dln^l = (-1)^l z^2 theta^l R,       d/dz d^l F2/dln^l = (-1)^l 2 z theta^l v,
//   d^2/dz^2 d^l F2/dln^l = (-1)^l 2 (theta^l v + 2 theta^(l+1) v),
//   d^3 F2/dz^3 = 4 z e v^2 (4 x v - 3);
// theta^l R from the series below 0.05 (there v - R would cancel). Leibniz in ln with F1 gives
// B_i = d^i/dz^i of the term with c derivatives in ln; then the chain rule through
// z = (y - eta)/sigma, where d/deta = -(1/sigma) d/dz and d/dlog sigma = -z d/dz.
// is = exp(-log sigma), e = exp(-ln) as the caller formed them.
template <int O>
void trv_dt_log1p_term_derivs(double y, double eta, double is, double e, double* d) {
  const double z = (y - eta) * is;
  const double x = e * (z * z);
  double thR[O + 1];
  trv_log1p_ratio_theta<O>(x, thR);
  const double v = 1 / (1 + x), v2 = v * v;
  const double thv[3] = {v, -(x * v2), -(x * v2) + 2 * ((x * x) * (v2 * v))};
  // F2's derivatives, f2[i][l]: i in z, l in ln (i + l <= O)
  double f2[4][4];
  // The loops have at most four steps: unrolled, their bounds and the slots they fill are
  // constants, and the arrays stay in registers.
#pragma GCC unroll 4
  for (int l = 0; l <= O; ++l) {
    const double s = (l % 2) ? -1 : 1;
    f2[0][l] = s * ((z * z) * thR[l]);
    if (l + 1 <= O) f2[1][l] = s * (2 * z * thv[l]);
    if (l + 2 <= O) f2[2][l] = s * (2 * (thv[l] + 2 * thv[l + 1]));
  }
  if (O == 3) f2[3][0] = 4 * (z * e) * v2 * (4 * (x * v) - 3);
  const double f1[4] = {0.5 * (1 + e), -0.5 * e, 0.5 * e, -0.5 * e};
  static const double choose[4][4] = {{1, 0, 0, 0}, {1, 1, 0, 0}, {1, 2, 1, 0}, {1, 3, 3, 1}};
#pragma GCC unroll 4
  for (int c = 0; c <= O; ++c) {
    const int p = O - c;  // derivatives in eta and log sigma
    double B[4] = {0, 0, 0, 0};
#pragma GCC unroll 4
    for (int i = 0; i <= p; ++i)
#pragma GCC unroll 4
      for (int k = 0; k <= c; ++k) B[i] += choose[c][k] * f1[k] * f2[i][c - k];
    double* dc = d + (O + 1) * c;  // dc[b]: b of the p in log sigma
    if (p == 0) {
      dc[0] = B[0];
    } else if (p == 1) {
      dc[0] = -is * B[1];
      dc[1] = -z * B[1];
    } else if (p == 2) {
      const double g = z * B[2] + B[1];
      dc[0] = (is * is) * B[2];
      dc[1] = is * g;
      dc[2] = z * g;
    } else {
      const double g = (z * z) * B[3] + 3 * (z * B[2]) + B[1];
      dc[0] = -((is * is) * is) * B[3];
      dc[1] = -(is * is) * (z * B[3] + 2 * B[2]);
      dc[2] = -is * g;
      dc[3] = -z * g;
    }
  }
}

// The entries of the symmetric tensor of order O in (eta, log sigma, ln), flattened with the first
// index fastest (entry i1 + 3 i2 + 9 i3), as slots of trv_dt_log1p_term_derivs<O>'s output.
template <int O>
const int* trv_dt_tensor_slots() {
  static const int s1[] = {0, 1, 2};
  static const int s2[] = {0, 1, 3, 1, 2, 4, 3, 4, 6};
  static const int s3[] = {0, 1, 4, 1, 2, 5, 4, 5, 8, 1, 2, 5, 2, 3, 6, 5, 6, 9,
                           4, 5, 8, 5, 6, 9, 8, 9, 12};
  return O == 1 ? s1 : (O == 2 ? s2 : s3);
}

// The operator's inputs: y, eta, log sigma, ln, then sigma = exp(log sigma), 1/sigma =
// exp(-log sigma) and e = exp(-ln), formed once per trait on the tape rather than by every row's
// operator at every evaluation. The last three carry no derivative of their own: the operator's
// derivatives in log sigma and ln are the whole ones, so the three must be those exponentials of
// inputs 2 and 3, as trv_dt_log1p_term_atomic forms them.
enum { TRV_DT_NIN = 7 };

namespace atomic {
// The operator of order `order` returns the derivatives of that order (the value at order 0); its
// reverse records, or in double evaluates, the operator of the next order, to third order. Written
// without forward scalars: the tensor entries come straight from the closed forms above. Input 0,
// the response, carries no derivative.
template <int order>
struct trv_dt_log1p_termOp : TMBad::global::Operator<TRV_DT_NIN, trv_ipow(3, order)> {
  static const int nout = trv_ipow(3, order);
  static const bool add_forward_replay_copy = true;
  static std::vector<TMBad::ad_plain> record(const std::vector<TMBad::ad_plain>& x) {
    TMBad::OperatorPure* op = TMBad::get_glob()->getOperator<trv_dt_log1p_termOp>();
    return TMBad::get_glob()->add_to_stack<trv_dt_log1p_termOp>(op, x);
  }
  template <class Type>
  void forward(TMBad::ForwardArgs<Type>&) {
    trv_stop("Un-implemented method request");
  }
  void forward(TMBad::ForwardArgs<double>& args) {
    if constexpr (order == 0) {
      args.y(0) = trv_dt_log1p_term_scaled<double, true>(args.x(0), args.x(1), args.x(4), args.x(6));
    } else {
      double d[(order + 1) * (order + 1)];
      trv_dt_log1p_term_derivs<order>(args.x(0), args.x(1), args.x(5), args.x(6), d);
      const int* slot = trv_dt_tensor_slots<order>();
      for (int j = 0; j < nout; ++j) args.y(j) = d[slot[j]];
    }
  }
  void reverse(TMBad::ReverseArgs<double>& args) {
    if constexpr (order >= 3) {
      trv_stop("trv_dt_log1p_term: derivatives above third order are not implemented");
    } else {
      double d[(order + 2) * (order + 2)];
      trv_dt_log1p_term_derivs<order + 1>(args.x(0), args.x(1), args.x(5), args.x(6), d);
      const int* slot = trv_dt_tensor_slots<order + 1>();
      for (int i = 0; i < 3; ++i) {
        double s = 0;
        for (int j = 0; j < nout; ++j) s += d[slot[i + 3 * j]] * args.dy(j);
        args.dx(i + 1) += s;
      }
    }
  }
  template <class Type>
  void reverse(TMBad::ReverseArgs<Type>& args) {
    if constexpr (order >= 3) {
      trv_stop("trv_dt_log1p_term: derivatives above third order are not implemented");
    } else {
      std::vector<TMBad::ad_plain> x(TRV_DT_NIN);
      for (int i = 0; i < TRV_DT_NIN; ++i) x[i] = args.x(i);
      std::vector<TMBad::ad_plain> t = trv_dt_log1p_termOp<order + 1>::record(x);
      for (int i = 0; i < 3; ++i) {
        Type s = Type(t[i]) * args.dy(0);
        for (int j = 1; j < nout; ++j) s += Type(t[i + 3 * j]) * args.dy(j);
        args.dx(i + 1) += s;
      }
    }
  }
  void reverse(TMBad::ReverseArgs<TMBad::Writer>&) { trv_stop("Un-implemented method request"); }
  const char* op_name() { return "trv_dt_log1p_term"; }
};
}  // namespace atomic

// One operator per row (a constant when every input is constant); in double, the value. sigma,
// inv_sigma and e are exp(log_sigma), exp(-log_sigma) and exp(-ln), the trait's terms.
inline double trv_dt_log1p_term_atomic(double y, double eta, double /*log_sigma*/, double /*ln*/, double sigma,
                                       double /*inv_sigma*/, double e) {
  return trv_dt_log1p_term_scaled<double, true>(y, eta, sigma, e);
}
inline TMBad::ad_aug trv_dt_log1p_term_atomic(TMBad::ad_aug y, TMBad::ad_aug eta, TMBad::ad_aug log_sigma,
                                              TMBad::ad_aug ln, TMBad::ad_aug sigma, TMBad::ad_aug inv_sigma,
                                              TMBad::ad_aug e) {
  if (y.constant() && eta.constant() && log_sigma.constant() && ln.constant() && sigma.constant() &&
      e.constant())
    return trv_dt_log1p_term_scaled<double, true>(y.Value(), eta.Value(), sigma.Value(), e.Value());
  std::vector<TMBad::ad_plain> x = {y, eta, log_sigma, ln, sigma, inv_sigma, e};
  return atomic::trv_dt_log1p_termOp<0>::record(x)[0];
}
// The same with the exponentials formed here, for a single row.
template <class Type>
Type trv_dt_log1p_term_atomic(Type y, Type eta, Type log_sigma, Type ln) {
  return trv_dt_log1p_term_atomic(y, eta, log_sigma, ln, Type(exp(log_sigma)), Type(exp(-log_sigma)),
                                  Type(exp(-ln)));
}

#endif

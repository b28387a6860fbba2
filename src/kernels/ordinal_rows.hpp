// Ordinal rows as one operator each, of the linear predictor and the category's cuts: a middle
// category is (eta, c_hi, c_lo) -> log(F(a) - F(b)) with (a, b) = (c_hi - eta, c_lo - eta), an end
// category (s, eta, c) -> log F(x) with x = c - eta for the first category (s = 1) and eta - c for
// the last (s = -1, data); F the standard normal or logistic distribution function, and every row
// at least log 1e-300. Recorded operation by operation, a probit row put both branches of four
// log Phi and two log(1 - e^x) on the tape, and the differences, the floor and the chain rule
// through them stood around any operator on every derivative tape the Laplace approximation
// builds. Values are the kernels' formulas in double (the same bits); derivatives to third order
// are closed forms, formed in double inside the operator. A point's value and derivatives are
// formed once and kept (row_memo.hpp): the Laplace approximation asks for them at each point on
// some eight sweeps.
#ifndef TARVELLE_KERNELS_ORDINAL_ROWS_HPP
#define TARVELLE_KERNELS_ORDINAL_ROWS_HPP

#include "log_pnorm.hpp"
#include "density_atomics.hpp"
#include "row_memo.hpp"
#include "row_operator.hpp"

// One ordinal category never contributes less than log 1e-300.
#define TRV_LOG_1E_300 (-690.7755278982137)

// log(Phi(a) - Phi(b)), a > b, accurately: from the lower tails when a + b <= 0, else from the
// upper ones, with R's log-scale pnorm. The derivatives' weights take it where the kernel's value
// comes from the Mills-ratio series (an argument below -20), which is accurate to about 1e-10
// there; elsewhere the kernel's value is as accurate and already at hand.
inline double trv_log_pnorm_diff_accurate(double a, double b) {
  if (a + b <= 0) {
    const double la = atomic::Rmath::Rf_pnorm5(a, 0, 1, 1, 1), lb = atomic::Rmath::Rf_pnorm5(b, 0, 1, 1, 1);
    return la + trv_log1mexp<double, true>(lb - la);
  }
  const double lna = atomic::Rmath::Rf_pnorm5(-a, 0, 1, 1, 1), lnb = atomic::Rmath::Rf_pnorm5(-b, 0, 1, 1, 1);
  return lnb + trv_log1mexp<double, true>(lna - lnb);
}
// Does trv_log_pnorm_diff take (a, b) through the direct branch of log Phi only?
inline bool trv_log_pnorm_diff_direct(double a, double b) { return a + b <= 0 ? b >= -20 : -a >= -20; }

// Derivatives of order O of L(a, b) = log(Phi(a) - Phi(b)) into d[j], j of them in b. With
// D = Phi(a) - Phi(b), A = phi(a)/D and B = phi(b)/D (formed in log space):
//   L_a = A, L_b = -B, L_aa = -A (a + A), L_ab = A B, L_bb = B (b - B),
//   L_aaa = -A - (a + 2A) L_aa, L_aab = -(a + 2A) A B, L_abb = A B (2B - b), L_bbb = B - (b - 2B) L_bb.
template <int O>
void trv_log_pnorm_diff_derivs(double a, double b, double A, double B, double* d) {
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

// Derivatives of order O of log Phi(x) from m = phi(x)/Phi(x): m, -m (x + m), -L''(x + 2m) - m.
template <int O>
double trv_log_pnorm_deriv(double x, double m) {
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

// The four kinds of row. Each gives, from one look-up of its point, its value there (the
// kernel's, before the floor) and, for O >= 1 and a value not below the floor, its O-th
// derivatives: d[j] with j of them in b for a middle category, d[0] in x for an end one. Their
// memos: a probit middle row's (a, b) holds its value (part 0) and A, B (part 1); a probit end
// row's (x, 0) its value and m; a logit middle row's (a, b) its value and the derivatives of each
// order O at v[O (O + 1) / 2] on. A logit end row keeps nothing: two exponentials cost less than
// a look-up.
struct trv_ordinal_probit_mid {
  template <int O>
  static double eval(double a, double b, double* d) {
    trv_memo_entry<4>& e = trv_memo_of<trv_ordinal_probit_mid, 4>().find(a, b);
    const double lp = *trv_memo_part(e, 0, 0, [&](double* v) { v[0] = trv_log_pnorm_diff<double, true>(a, b); });
    if (O == 0 || lp < TRV_LOG_1E_300) return lp;
    const double* w = trv_memo_part(e, 1, 1, [&](double* v) {
      const double lD = trv_log_pnorm_diff_direct(a, b) ? lp : trv_log_pnorm_diff_accurate(a, b);
      v[0] = v[1] = 0;
      if (std::isfinite(lD)) {
        v[0] = std::exp((-0.5 * a) * a - TRV_LOG_SQRT_2PI - lD);
        v[1] = std::exp((-0.5 * b) * b - TRV_LOG_SQRT_2PI - lD);
      }
    });
    trv_log_pnorm_diff_derivs<O>(a, b, w[0], w[1], d);
    return lp;
  }
  static const char* name() { return "trv_ordinal_probit_mid"; }
};
struct trv_ordinal_logit_mid {
  template <int O>
  static double eval(double a, double b, double* d) {
    trv_memo_entry<10>& e = trv_memo_of<trv_ordinal_logit_mid, 10>().find(a, b);
    const double lp = *trv_memo_part(e, 0, 0, [&](double* v) { v[0] = trv_log_inv_logit_diff<double, true>(a, b); });
    if (O == 0 || lp < TRV_LOG_1E_300) return lp;
    const double* v = trv_memo_part(e, O, O * (O + 1) / 2, [&](double* w) { trv_log_inv_logit_diff_derivs<O>(a, b, w); });
    for (int j = 0; j <= O; ++j) d[j] = v[j];
    return lp;
  }
  static const char* name() { return "trv_ordinal_logit_mid"; }
};
struct trv_ordinal_probit_end {
  template <int O>
  static double eval(double x, double, double* d) {
    trv_memo_entry<2>& e = trv_memo_of<trv_ordinal_probit_end, 2>().find(x, 0);
    const double lp = *trv_memo_part(e, 0, 0, [&](double* v) { v[0] = trv_log_pnorm<double, true>(x); });
    if (O == 0 || lp < TRV_LOG_1E_300) return lp;
    const double m = *trv_memo_part(e, 1, 1, [&](double* v) {
      const double l = x >= -20 ? lp : atomic::Rmath::Rf_pnorm5(x, 0, 1, 1, 1);
      v[0] = std::exp((-0.5 * x) * x - TRV_LOG_SQRT_2PI - l);
    });
    d[0] = trv_log_pnorm_deriv<O>(x, m);
    return lp;
  }
  static const char* name() { return "trv_ordinal_probit_end"; }
};
// log plogis(x) = -logspace_add(0, -x), TMB's formula for logspace_add negated (the bits of the two
// operators it used to be recorded as); derivatives 1/(1 + e^x), then -s''(x) and -s'''(x) with
// s(x) = log(1 + e^x).
struct trv_ordinal_logit_end {
  template <int O>
  static double eval(double x, double, double* d) {
    const double lp = -atomic::robust_utils::logspace_add(0.0, -x);
    if (O == 0 || lp < TRV_LOG_1E_300) return lp;
    d[0] = trv_log_plogis_deriv<O>(x);
    return lp;
  }
  static const char* name() { return "trv_ordinal_logit_end"; }
};

// A middle category's operator inputs (eta, c_hi, c_lo) and an end category's (s, eta, c), all three
// of the former active and the last two of the latter. The O-th derivatives: a middle category's
// with p in eta, q in c_hi and r in c_lo is (-1)^p sum_s C(p, s) d[r + s], as d/deta = -(d/da +
// d/db), at e[4 p + r]; an end category's with p in eta is s^O (-1)^p d[0], at e[p]. All zero where
// the row is floored.
template <class Kind>
struct trv_ordinal_mid_row {
  static const int nin = 3, nact = 3;
  static double value(const double* x) {
    const double lp = Kind::template eval<0>(x[1] - x[0], x[2] - x[0], nullptr);
    return lp < TRV_LOG_1E_300 ? TRV_LOG_1E_300 : lp;
  }
  static constexpr int entry(const unsigned char* c) { return 4 * c[0] + c[2]; }
  template <int O>
  static bool entries(const double* x, double* e) {
    double d[O + 1];
    if (Kind::template eval<O>(x[1] - x[0], x[2] - x[0], d) < TRV_LOG_1E_300) return false;
    static const double choose[4][4] = {{1, 0, 0, 0}, {1, 1, 0, 0}, {1, 2, 1, 0}, {1, 3, 3, 1}};
    for (int p = 0; p <= O; ++p)
      for (int r = 0; r + p <= O; ++r) {
        double v = 0;
        for (int s = 0; s <= p; ++s) v += choose[p][s] * d[r + s];
        e[4 * p + r] = (p % 2) ? -v : v;
      }
    return true;
  }
  static const char* name() { return Kind::name(); }
};
template <class Kind>
struct trv_ordinal_end_row {
  static const int nin = 3, nact = 2;
  static double x_of(const double* x) { return x[0] > 0 ? x[2] - x[1] : x[1] - x[2]; }
  static double value(const double* x) {
    const double lp = Kind::template eval<0>(x_of(x), 0, nullptr);
    return lp < TRV_LOG_1E_300 ? TRV_LOG_1E_300 : lp;
  }
  static constexpr int entry(const unsigned char* c) { return c[0]; }
  template <int O>
  static bool entries(const double* x, double* e) {
    double d[1];
    if (Kind::template eval<O>(x_of(x), 0, d) < TRV_LOG_1E_300) return false;
    const double v = ((O % 2) && x[0] < 0) ? -d[0] : d[0];
    for (int p = 0; p <= O; ++p) e[p] = (p % 2) ? -v : v;
    return true;
  }
  static const char* name() { return Kind::name(); }
};

// The ordinal row of a category: a middle one from its two cuts, an end one (s = 1 the first, -1
// the last) from its one cut.
template <class Type>
Type trv_ordinal_mid_atomic(bool probit, Type eta, Type c_hi, Type c_lo) {
  return probit ? trv_row_atomic<trv_ordinal_mid_row<trv_ordinal_probit_mid> >({eta, c_hi, c_lo})
                : trv_row_atomic<trv_ordinal_mid_row<trv_ordinal_logit_mid> >({eta, c_hi, c_lo});
}
template <class Type>
Type trv_ordinal_end_atomic(bool probit, double s, Type eta, Type c) {
  return probit ? trv_row_atomic<trv_ordinal_end_row<trv_ordinal_probit_end> >({Type(s), eta, c})
                : trv_row_atomic<trv_ordinal_end_row<trv_ordinal_logit_end> >({Type(s), eta, c});
}

#endif

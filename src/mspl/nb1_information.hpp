// Fisher information for eta of an nbinom1 row (mean mu = e^eta, variance mu (1 + phi),
// phi = e^c), F = sum over y of p(y) s(y)^2 with
//   log p(y) = lgamma(r + y) - lgamma(r) - lgamma(y + 1) - r L + y (c - L),
//   s(y)     = r (digamma(r + y) - digamma(r) - L),       r = mu / phi, L = log(1 + phi),
// digamma being trv_mspl_digamma's recurrence. F is an atomic function of (eta, c), so that the
// summation window is chosen from the values of each evaluation and a tape recorded anywhere is
// valid everywhere, with one operator per row:
//
//   trv_mspl_nb1_info(eta, c)      -> F                       reverse: records ..._grad
//   trv_mspl_nb1_info_grad(eta, c) -> dF/deta, dF/dc          reverse: records ..._hess
//   trv_mspl_nb1_info_hess(eta, c) -> F_ee, F_ec, F_cc         reverse: refused (a third order)
//
// Each derivative is a sum of its own over the same window, of the exact derivatives of the
// terms (the digamma's derivatives are those of the recurrence formula itself).
//
// Window, y in [lo, hi]: lo = mu - 12 sd (at least 0), hi = mu + 12 sd (at least 8) and beyond
// that 40 / log(1 + 1/phi) more, where the terms fall by at least e^-40: past the mode the ratio
// p(y + 1) / p(y) = q (r + y) / (y + 1), q = phi / (1 + phi), is below q for r < 1, so a skewed
// row (small r) still has mass far beyond mean + 12 sd. A non-finite bound sums 0..80.
// A window of more than 20001 terms is summed as 2001 terms from lo, then the sum over the rest
// as the integral of the terms over [lo + 2000.5, top + 0.5] by Simpson's rule on 17998 intervals
// (the sum of a smooth function over the integers is its integral up to terms far below double
// rounding; past y = 2000 the terms vary on a scale of at least min(y, sd) > 800, so the rule's
// error is below 1e-10 relative). Always at most 20001 term evaluations.
#ifndef TARVELLE_MSPL_NB1_INFORMATION_HPP
#define TARVELLE_MSPL_NB1_INFORMATION_HPP

#include <cmath>

#define TRV_NB1_ORDER_UNSUPPORTED \
  "Tarvelle_multi: the nbinom1 MSPL weight has derivatives through order 2 only"

namespace trv_nb1_detail {

const int max_terms = 20001;
const int head_terms = 2001;
const int simpson_intervals = 17998;

// First and second derivatives of trv_mspl_digamma's formula at x > 0.
inline void digamma_derivs(double x, double& d1, double& d2) {
  d1 = 0;
  d2 = 0;
  for (int k = 0; k < 8; ++k) {
    const double u = 1.0 / x;
    d1 += u * u;
    d2 -= 2.0 * u * u * u;
    x += 1.0;
  }
  const double a = 1.0 / x, a2 = a * a;
  d1 += a + a2 / 2 + a2 * a / 6 - a2 * a2 * a / 30;
  d2 += -a2 - a2 * a - a2 * a2 / 2 + a2 * a2 * a2 / 6;
}

// lgamma(r + y) - lgamma(r), y >= 0. For large r the two log-gammas are far larger than their
// difference (lgamma(1e10) is 2e11, rounded to 3e-5): Stirling's series in the difference form.
inline double lgamma_ratio(double r, double y) {
  if (r < 1e4) return std::lgamma(r + y) - std::lgamma(r);
  const double x = r + y;
  const double w = (1 / (12 * x) - 1 / (360 * x * x * x)) - (1 / (12 * r) - 1 / (360 * r * r * r));
  return ((r - 0.5) * std::log1p(y / r) + (y * std::log(x) - y)) + w;
}

// The sums of one evaluation: F, then its gradient (order >= 1), then its Hessian (order 2).
struct sums {
  double F = 0, Fe = 0, Fc = 0, Fee = 0, Fec = 0, Fcc = 0;
};

struct row {
  double eta, c, mu, phi, r, L, q, b, dg_r, d1_r, d2_r;
  int order;
  row(double eta_, double c_, int order_) : eta(eta_), c(c_), order(order_) {
    mu = std::exp(eta);
    phi = std::exp(c);
    r = mu / phi;
    L = logspace_add(0.0, c);
    q = std::exp(c - L);
    b = std::exp(-L);  // 1 / (1 + phi)
    dg_r = trv_mspl_digamma(r);
    d1_r = d2_r = 0;
    if (order > 0) digamma_derivs(r, d1_r, d2_r);
  }

  // Adds weight times the term at y (and its derivatives) to the sums.
  void add(double y, double weight, sums& S) const {
    const double lp = ((lgamma_ratio(r, y) - std::lgamma(y + 1)) - r * L) + y * (c - L);
    const double p = weight * std::exp(lp);
    const double s = r * ((trv_mspl_digamma(r + y) - dg_r) - L);
    S.F += p * s * s;
    if (order == 0) return;
    double d1, d2;
    digamma_derivs(r + y, d1, d2);
    const double r2B = r * r * (d1 - d1_r), r3C = r * r * r * (d2 - d2_r);
    // derivatives of log p and of s in eta and c (dr/deta = r, dr/dc = -r, dL/dc = q)
    const double le = s, lc = (y - mu) * b - s;
    const double se = s + r2B, sc = -s - r2B - r * q;
    S.Fe += p * (le * s * s + 2 * s * se);
    S.Fc += p * (lc * s * s + 2 * s * sc);
    if (order == 1) return;
    const double lee = se, lec = sc, lcc = -sc - (y - mu) * q * b;
    const double see = se + 2 * r2B + r3C, sec = sc - 2 * r2B - r3C,
                 scc = -sc + 2 * r2B + r3C + r * q * q;
    S.Fee += p * ((le * le + lee) * s * s + 4 * le * s * se + 2 * se * se + 2 * s * see);
    S.Fec += p * ((le * lc + lec) * s * s + 2 * le * s * sc + 2 * lc * s * se + 2 * se * sc +
                  2 * s * sec);
    S.Fcc += p * ((lc * lc + lcc) * s * s + 4 * lc * s * sc + 2 * sc * sc + 2 * s * scc);
  }
};

// The window [lo, hi] of the values of this evaluation; top is hi before it is rounded down.
inline void window(double mu, double phi, double& lo, double& hi, double& top) {
  const double sd = std::sqrt((1 + phi) * mu);
  const double m = mu + 12 * sd;
  lo = 0;
  hi = top = 80;
  if (!R_finite(m)) return;
  lo = std::floor(mu - 12 * sd);
  if (!(lo > 0)) lo = 0;
  top = m + 40 / std::log1p(1 / phi);
  if (!(top >= 8)) top = 8;
  if (!R_finite(top)) top = 80;
  hi = std::floor(top);
}

inline sums evaluate(double eta, double c, int order) {
  const row t(eta, c, order);
  sums S;
  double lo, hi, top;
  window(t.mu, t.phi, lo, hi, top);
  if (hi - lo + 1 <= max_terms) {
    for (double y = lo; y <= hi; y += 1) t.add(y, 1, S);
    return S;
  }
  for (int k = 0; k < head_terms; ++k) t.add(lo + k, 1, S);
  // The rule's far end follows top, not hi, so that the nodes move smoothly with (eta, c).
  const double a = lo + head_terms - 0.5, h = (top + 0.5 - a) / simpson_intervals;
  for (int k = 0; k <= simpson_intervals; ++k) {
    const double w = (k == 0 || k == simpson_intervals) ? 1 : (k % 2 ? 4 : 2);
    t.add(a + k * h, w * h / 3, S);
  }
  return S;
}

inline void info_body(const CppAD::vector<double>& tx, CppAD::vector<double>& ty) {
  ty[0] = evaluate(tx[0], tx[1], 0).F;
}
inline void grad_body(const CppAD::vector<double>& tx, CppAD::vector<double>& ty) {
  const sums S = evaluate(tx[0], tx[1], 1);
  ty[0] = S.Fe;
  ty[1] = S.Fc;
}
inline void hess_body(const CppAD::vector<double>& tx, CppAD::vector<double>& ty) {
  const sums S = evaluate(tx[0], tx[1], 2);
  ty[0] = S.Fee;
  ty[1] = S.Fec;
  ty[2] = S.Fcc;
}

}  // namespace trv_nb1_detail

TMB_ATOMIC_VECTOR_FUNCTION_DECLARE(trv_mspl_nb1_info)
TMB_ATOMIC_VECTOR_FUNCTION_DECLARE(trv_mspl_nb1_info_grad)
TMB_ATOMIC_VECTOR_FUNCTION_DECLARE(trv_mspl_nb1_info_hess)

TRV_ATOMIC_VECTOR_FUNCTION_DEFINE(
    trv_mspl_nb1_info, 1,
    trv_nb1_detail::info_body(tx, ty),
    CppAD::vector<Type> g = trv_mspl_nb1_info_grad(tx);
    px[0] = py[0] * g[0];
    px[1] = py[0] * g[1];
)

// The Hessian is symmetric: the input adjoints are H py.
TRV_ATOMIC_VECTOR_FUNCTION_DEFINE(
    trv_mspl_nb1_info_grad, 2,
    trv_nb1_detail::grad_body(tx, ty),
    CppAD::vector<Type> h = trv_mspl_nb1_info_hess(tx);
    px[0] = h[0] * py[0] + h[1] * py[1];
    px[1] = h[1] * py[0] + h[2] * py[1];
)

TRV_ATOMIC_LAST_ORDER_DEFINE(
    trv_mspl_nb1_info_hess, 3,
    trv_nb1_detail::hess_body(tx, ty),
    TRV_NB1_ORDER_UNSUPPORTED)

template <class Type>
Type trv_mspl_nb1_information(Type eta, Type c) {
  CppAD::vector<Type> x(2);
  x[0] = eta;
  x[1] = c;
  return trv_mspl_nb1_info(x)[0];
}

#endif

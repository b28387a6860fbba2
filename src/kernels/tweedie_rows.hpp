// Tweedie rows (1 < p < 2, log link) as two operators. TMB's dtweedie(y, mu, phi, p, true) is
// log W(y, phi, p) - y/(phi (p - 1) mu^(p - 1)) - log y - mu^(2 - p)/(phi (2 - p)) (the last term
// alone where y = 0), and the series log W does not depend on the mean. So:
//
// - the series is one operator of (y, phi, p), formed once per trait and y: its value is TMB's own
//   sum in double, its gradient the same finite sum's in closed form. It never enters the Hessian
//   in the random effects, and reaches only the outer gradient;
// - the rest is one operator of (y, series, eta, phi, p) whose value is TMB's expression in TMB's
//   order of operations (so a row's value is dtweedie's to the last bit), and whose derivatives,
//   to the third order the Laplace approximation asks for, are closed forms in double, in place
//   of a dozen operators per row (two pow, whose derivatives are more pow and log).
#ifndef TARVELLE_KERNELS_TWEEDIE_ROWS_HPP
#define TARVELLE_KERNELS_TWEEDIE_ROWS_HPP

#include <vector>
#include "forward_scalar.hpp"

#define TRV_TWEEDIE_VAR atomic::tiny_ad::variable<O, N, D>

// The mean-dependent part with the series lw added as dtweedie adds it. Only the double build
// reads y's value; y is data.
inline double trv_dtweedie_from_series(double y, double lw, double eta, double phi, double p) {
  double mu = exp(eta);
  double p1 = p - 1.0, p2 = 2.0 - p;
  double ans = -pow(mu, p2) / (phi * p2);
  if (y > 0) {
    double ans2 = lw;
    ans2 += -y / (phi * p1 * pow(mu, p1)) - log(y);
    ans += ans2;
  }
  return ans;
}

// Its derivatives of order O in (eta, phi, p), d[16 a + 4 b + c] with a, b, c derivatives in each
// (a + b + c = O). With s = 2 - p, r = p - 1 and G(x, s) = e^(s x)/s, the two terms are
// -G(eta, s)/phi and -y G(-eta, r)/phi, and
//   d^a/dx^a d^c/ds^c G = e^(s x) sum_k choose(c, k) (a - 1)_k s^(a - 1 - k) x^(c - k)
// ((m)_k the falling factorial), d/dp = -d/ds in the first and d/dr in the second,
// d^b/dphi^b 1/phi = (-1)^b b!/phi^(b + 1).
template <int O>
void trv_dtweedie_mean_derivs(double y, double eta, double phi, double p, double* d) {
  static const double choose[4][4] = {{1, 0, 0, 0}, {1, 1, 0, 0}, {1, 2, 1, 0}, {1, 3, 3, 1}};
  const double s = 2.0 - p, r = p - 1.0;
  const double ea = std::exp(s * eta), eb = y > 0 ? y * std::exp(-r * eta) : 0.0;
  // powers s^m and r^m for m = -1 - O .. O - 1, at [m + O + 1]
  double ps[2 * O + 1], pr[2 * O + 1], pe[O + 1], pm[O + 1];
  ps[O + 1] = pr[O + 1] = 1;
  for (int m = 1; m < O; ++m) {
    ps[O + 1 + m] = ps[O + m] * s;
    pr[O + 1 + m] = pr[O + m] * r;
  }
  for (int m = 0; m <= O; ++m) {
    ps[O - m] = ps[O + 1 - m] / s;
    pr[O - m] = pr[O + 1 - m] / r;
  }
  pe[0] = pm[0] = 1;
  for (int m = 1; m <= O; ++m) {
    pe[m] = pe[m - 1] * eta;
    pm[m] = -pm[m - 1] * eta;
  }
  double fphi[O + 1];  // d^b/dphi^b 1/phi
  fphi[0] = 1 / phi;
  for (int b = 1; b <= O; ++b) fphi[b] = -b * fphi[b - 1] / phi;
  for (int a = 0; a <= O; ++a) {
    for (int c = 0; a + c <= O; ++c) {
      const int b = O - a - c;
      double sa = 0, sb = 0, ff = 1;  // ff = (a - 1)_k
      for (int k = 0; k <= c; ++k) {
        const double w = choose[c][k] * ff;
        sa += w * ps[a - k + O] * pe[c - k];
        sb += w * pr[a - k + O] * pm[c - k];
        ff *= (a - 1 - k);
      }
      const double va = ((c % 2) ? 1.0 : -1.0) * ea * sa;  // -(-1)^c G's derivative
      const double vb = ((a % 2) ? 1.0 : -1.0) * eb * sb;  // -y (-1)^a G's derivative
      d[16 * a + 4 * b + c] = fphi[b] * (va + vb);
    }
  }
}

// TMB's tweedie_logW steps from the peak of the series, jmax = max(1, y^(2 - p)/(phi (2 - p))), in
// steps of 5 until the terms fall by e^37: millions of steps beyond 1e12 (a dispersion near 0), and
// a step of 5 no longer moves j beyond 2^56, where it would never return. Its sum holds at most
// 20,000 terms, far from the peak there, so such a series is NaN here.
#define TRV_TWEEDIE_JMAX 1e12
inline bool trv_tweedie_series_in_reach(double y, double phi, double p) {
  const double p2 = 2.0 - p;
  return std::fmax(1.0, pow(y, p2) / (phi * p2)) <= TRV_TWEEDIE_JMAX;
}

// lgamma(x) and psi(x), x > 0, for the weights of the series' gradient: the recurrence up to
// x >= 12, then Stirling's series (first omitted terms below 3e-15 there).
inline void trv_lgamma_psi(double x, double* lg, double* psi) {
  double prod = 1, inv = 0;
  while (x < 12) {
    prod *= x;
    inv += 1 / x;
    x += 1;
  }
  const double ix = 1 / x, ix2 = ix * ix, lx = std::log(x);
  *lg = (((x - 0.5) * lx - x) + 0.9189385332046728 +
         ix * (1.0 / 12 - ix2 * (1.0 / 360 - ix2 * (1.0 / 1260 - ix2 * (1.0 / 1680 - ix2 / 1188))))) -
        std::log(prod);
  *psi = ((lx - 0.5 * ix) - ix2 * (1.0 / 12 - ix2 * (1.0 / 120 - ix2 * (1.0 / 252 - ix2 * (1.0 / 240 - ix2 / 132))))) -
         inv;
}

// log W as TMB's tweedie_logW sums it, and its gradient in (phi, p) over the same terms: with
// logz = -a log y - log(phi)/(p - 1) + a log(p - 1) - log(2 - p), a = -(2 - p)/(p - 1), the j-th
// term is j logz - lgamma(1 + j) - lgamma(-a j), whose derivatives are j dlogz and
// j a' psi(-a j) with a' = 1/(p - 1)^2; the gradient is their mean under the terms' weights.
inline void trv_tweedie_series_grad(double y, double phi, double p, double* g) {
  if (!((0 < y) && (0 < phi) && (1 < p) && (p < 2)) || !trv_tweedie_series_in_reach(y, phi, p)) {
    g[0] = g[1] = NAN;
    return;
  }
  // the bounds of the sum exactly as tweedie_logW finds them
  const double p1 = p - 1.0, p2 = 2.0 - p;
  const double a = -p2 / p1, a1 = 1.0 / p1;
  double cc = a * log(p1) - log(p2);
  const double jmax = std::fmax(1.0, pow(y, p2) / (phi * p2));
  const double logz = -a * log(y) - a1 * log(phi) + cc;
  cc = logz + a1 + a * log(-a);
  double j = jmax;
  const double w = a1 * j;
  while (1) {
    j += 5;
    if (j * (cc - a1 * log(j)) < (w - 37.0)) break;
  }
  const double jh = ceil(j);
  j = jmax;
  while (1) {
    j -= 5;
    if (j < 1 || j * (cc - a1 * log(j)) < w - 37.0) break;
  }
  const double jl = std::fmax(1., floor(j));
  const int nterms = (int)std::fmin(jh - jl + 1, 20000);
  double buf[128];
  std::vector<double> big;
  double* ww = buf;  // the terms' logs, then their digammas
  if (nterms > 64) {
    big.resize(2 * nterms);
    ww = big.data();
  }
  double* psi = ww + nterms;
  double ww_max = -INFINITY;
  double lf = std::lgamma(jl), lg;  // lgamma(1 + j) by its recurrence
  for (int k = 0; k < nterms; ++k) {
    const double jk = k + jl;
    lf += std::log(jk);
    trv_lgamma_psi(-a * jk, &lg, psi + k);
    ww[k] = (jk * logz - lf) - lg;
    ww_max = std::fmax(ww_max, ww[k]);
  }
  double S = 0, Sj = 0, Spsi = 0;
  for (int k = 0; k < nterms; ++k) {
    const double jk = k + jl, e = std::exp(ww[k] - ww_max);
    S += e;
    Sj += e * jk;
    Spsi += (e * jk) * psi[k];
  }
  const double da = a1 * a1;  // d a / dp
  const double dlogz_dp = (-da * log(y) + (a1 * a1) * log(phi)) + ((da * log(p1) + a * a1) + 1.0 / p2);
  g[0] = -(a1 / phi) * (Sj / S);
  g[1] = (dlogz_dp * Sj + da * Spsi) / S;
}

inline double trv_tweedie_log_series_row(double y, double phi, double p) {
  if (!trv_tweedie_series_in_reach(y, phi, p)) return NAN;
  return atomic::tweedie_utils::tweedie_logW(y, phi, p);
}
template <int N, class D>
atomic::tiny_ad::variable<1, N, D> trv_tweedie_log_series_row(const atomic::tiny_ad::variable<1, N, D>& y,
                                                              const atomic::tiny_ad::variable<1, N, D>& phi,
                                                              const atomic::tiny_ad::variable<1, N, D>& p) {
  static_assert(N == 2, "active inputs: phi, p");
  double g[2];
  trv_tweedie_series_grad(asDouble(y), asDouble(phi), asDouble(p), g);
  atomic::tiny_ad::variable<1, N, D> v(0.0);
  v.deriv[0] = g[0];
  v.deriv[1] = g[1];
  return v;
}
// Higher orders, which no Laplace sweep asks for: TMB's own sum over forward scalars.
template <int O, int N, class D>
TRV_TWEEDIE_VAR trv_tweedie_log_series_row(const TRV_TWEEDIE_VAR& y, const TRV_TWEEDIE_VAR& phi,
                                           const TRV_TWEEDIE_VAR& p) {
  if (!trv_tweedie_series_in_reach(asDouble(y), asDouble(phi), asDouble(p))) return TRV_TWEEDIE_VAR(NAN);
  return atomic::tweedie_utils::tweedie_logW(y, phi, p);
}

namespace atomic {
TMB_BIND_ATOMIC(trv_tweedie_log_series, 011, ::trv_tweedie_log_series_row(x[0], x[1], x[2]))
}  // namespace atomic

constexpr int trv_ipow(int b, int e) { return e == 0 ? 1 : b * trv_ipow(b, e - 1); }

// The mean-dependent operator of order `order`: the value (0) or the order-th derivatives in its
// four active inputs (lw, eta, phi, p; y is data), the first index slowest. Written out rather than
// bound through tiny_ad, whose forward scalars in four variables would cost more to build than
// the closed forms do to evaluate. Its reverse sweep records (or evaluates) the next order.
template <int order>
struct trv_dtweedie_meanOp : TMBad::global::Operator<5, trv_ipow(4, order)> {
  static const int nvar = 4, nout = trv_ipow(4, order);
  static const bool add_forward_replay_copy = true;
  void eval(const double* x, double* y) const {
    if constexpr (order == 0) {
      y[0] = trv_dtweedie_from_series(x[0], x[1], x[2], x[3], x[4]);
    } else {
      double tab[64];
      trv_dtweedie_mean_derivs<order>(x[0], x[2], x[3], x[4], tab);
      const double dlw = (order == 1 && x[0] > 0) ? 1.0 : 0.0;  // the series enters linearly, where y > 0
      for (int m = 0; m < nout; ++m) {
        int n[4] = {0, 0, 0, 0};
        for (int k = 0, q = m; k < order; ++k, q /= 4) ++n[q % 4];
        y[m] = n[0] > 0 ? dlw : tab[16 * n[1] + 4 * n[2] + n[3]];
      }
    }
  }
  std::vector<TMBad::ad_plain> add_to_tape(const std::vector<TMBad::ad_plain>& x) {
    TMBad::OperatorPure* pOp = TMBad::get_glob()->getOperator<trv_dtweedie_meanOp>();
    return TMBad::get_glob()->add_to_stack<trv_dtweedie_meanOp>(pOp, x);
  }
  template <class Type>
  void forward(TMBad::ForwardArgs<Type>& args) {
    Rf_error("Un-implemented method request");
  }
  void forward(TMBad::ForwardArgs<double>& args) {
    double x[5];
    for (int i = 0; i < 5; ++i) x[i] = args.x(i);
    eval(x, &args.y(0));
  }
  void reverse(TMBad::ReverseArgs<double>& args) {
    if constexpr (order >= 3) {
      Rf_error("Tarvelle_multi: Tweedie rows have derivatives to the third order only");
    } else {
      double x[5], t[4 * nout];
      for (int i = 0; i < 5; ++i) x[i] = args.x(i);
      trv_dtweedie_meanOp<order + 1>().eval(x, t);
      for (int k = 0; k < nvar; ++k) {
        double s = 0;
        for (int c = 0; c < nout; ++c) s += t[k + nvar * c] * args.dy(c);
        args.dx(k + 1) += s;
      }
    }
  }
  void reverse(TMBad::ReverseArgs<TMBad::ad_aug>& args) {
    if constexpr (order >= 3) {
      Rf_error("Tarvelle_multi: Tweedie rows have derivatives to the third order only");
    } else {
      std::vector<TMBad::ad_plain> x(5);
      for (int i = 0; i < 5; ++i) x[i] = TMBad::ad_plain(args.x(i));
      std::vector<TMBad::ad_plain> t = trv_dtweedie_meanOp<order + 1>().add_to_tape(x);
      for (int k = 0; k < nvar; ++k) {
        TMBad::ad_aug s = TMBad::ad_aug(t[k]) * args.dy(0);
        for (int c = 1; c < nout; ++c) s += TMBad::ad_aug(t[k + nvar * c]) * args.dy(c);
        args.dx(k + 1) += s;
      }
    }
  }
  void reverse(TMBad::ReverseArgs<TMBad::Writer>& args) { Rf_error("Un-implemented method request"); }
  const char* op_name() { return "trv_dtweedie_mean"; }
};

// log dtweedie(y, exp(eta), phi, p) from the series lw = trv_tweedie_log_series_atomic(y, phi, p)
// (unused, and best 0, where y <= 0).
inline double trv_dtweedie_from_series_atomic(double y, double lw, double eta, double phi, double p) {
  return trv_dtweedie_from_series(y, lw, eta, phi, p);
}
inline TMBad::ad_aug trv_dtweedie_from_series_atomic(TMBad::ad_aug y, TMBad::ad_aug lw, TMBad::ad_aug eta,
                                                     TMBad::ad_aug phi, TMBad::ad_aug p) {
  const TMBad::ad_aug in[5] = {y, lw, eta, phi, p};
  bool constant = true;
  for (const TMBad::ad_aug& v : in) constant = constant && v.constant();
  if (constant)
    return TMBad::ad_aug(trv_dtweedie_from_series(y.Value(), lw.Value(), eta.Value(), phi.Value(), p.Value()));
  std::vector<TMBad::ad_plain> x(in, in + 5);
  return TMBad::ad_aug(trv_dtweedie_meanOp<0>().add_to_tape(x)[0]);
}

// The series operator of a row: one object per row, which keeps its last value and gradient with
// the inputs they belong to. The inner iterations of the Laplace approximation sweep the joint
// tape again and again with the trait's phi and p unchanged, and so find the series (20 terms or
// so, each with two lgamma) already summed. A value is reused only for the same inputs, bit for
// bit, so the tape stays right at every parameter value. Its derivatives as a recorded gradient
// are the bound operator's.
struct trv_tweedie_seriesOp : TMBad::global::DynamicOperator<3, 1> {
  static const bool add_forward_replay_copy = true;
  double at[3] = {NAN, NAN, NAN};
  double value = NAN, grad[2] = {NAN, NAN};
  bool have_value = false, have_grad = false;
  void remember(const double* x) {
    if (x[0] == at[0] && x[1] == at[1] && x[2] == at[2]) return;
    for (int i = 0; i < 3; ++i) at[i] = x[i];
    have_value = have_grad = false;
  }
  void forward(TMBad::ForwardArgs<double>& args) {
    const double x[3] = {args.x(0), args.x(1), args.x(2)};
    remember(x);
    if (!have_value) value = trv_tweedie_log_series_row(x[0], x[1], x[2]);
    have_value = true;
    args.y(0) = value;
  }
  template <class Type>
  void forward(TMBad::ForwardArgs<Type>& args) {
    Rf_error("Un-implemented method request");
  }
  void reverse(TMBad::ReverseArgs<double>& args) {
    const double x[3] = {args.x(0), args.x(1), args.x(2)};
    remember(x);
    if (!have_grad) trv_tweedie_series_grad(x[0], x[1], x[2], grad);
    have_grad = true;
    args.dx(1) += grad[0] * args.dy(0);
    args.dx(2) += grad[1] * args.dy(0);
  }
  void reverse(TMBad::ReverseArgs<TMBad::ad_aug>& args) {
    CppAD::vector<TMBad::ad_aug> tx(4);
    for (int i = 0; i < 3; ++i) tx[i] = args.x(i);
    tx[3] = TMBad::ad_aug(1.0);  // the bound operator's first order
    CppAD::vector<TMBad::ad_aug> g = atomic::trv_tweedie_log_series(tx);
    args.dx(1) += g[0] * args.dy(0);
    args.dx(2) += g[1] * args.dy(0);
  }
  void reverse(TMBad::ReverseArgs<TMBad::Writer>& args) { Rf_error("Un-implemented method request"); }
  const char* op_name() { return "trv_tweedie_series"; }
};

inline double trv_tweedie_log_series_atomic(double y, double phi, double p) {
  return trv_tweedie_log_series_row(y, phi, p);
}
inline TMBad::ad_aug trv_tweedie_log_series_atomic(TMBad::ad_aug y, TMBad::ad_aug phi, TMBad::ad_aug p) {
  if (y.constant() && phi.constant() && p.constant())
    return TMBad::ad_aug(trv_tweedie_log_series_row(y.Value(), phi.Value(), p.Value()));
  const TMBad::ad_aug in[3] = {y, phi, p};
  std::vector<TMBad::ad_plain> x(in, in + 3);
  TMBad::global::Complete<trv_tweedie_seriesOp> op;
  return TMBad::ad_aug(op(x)[0]);
}

#undef TRV_TWEEDIE_VAR

#endif

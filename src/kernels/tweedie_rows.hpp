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

#include <memory>
#include <utility>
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

// psi(x), x > 0 (the kernels' polygamma routine).
inline double trv_digamma(double x) {
  double psi;
  trv_polygammas(x, 1, &psi);
  return psi;
}

// lgamma(1 + j) for whole j: glibc's lgamma, as tweedie_logW calls it, tabulated for j < 1024.
inline double trv_lgamma_1p_whole(double j) {
  static const std::vector<double> tab = [] {
    std::vector<double> t(1024);
    for (int k = 0; k < 1024; ++k) t[k] = lgamma(1 + (double)k);
    return t;
  }();
  return j < 1024 ? tab[(int)j] : lgamma(1 + j);
}

// lgamma(-a j) and psi(-a j), j = 1, 2, ..., for each a = -(2 - p)/(p - 1) in use: they depend on
// the power alone, so the series of every row of a trait (of every trait, where the power is
// shared) read them from one table in place of an lgamma per term. Kept for the 64 latest powers.
struct trv_tweedie_gamma_terms {
  struct table {
    std::vector<double> lg, psi;  // at j - 1
  };
  std::vector<std::pair<double, table> > tables;
  // The table of a, extended to j = n.
  const table& of(double a, int n) {
    table* t = nullptr;
    for (auto& e : tables)
      if (e.first == a) t = &e.second;
    if (!t) {
      if (tables.size() >= 64) tables.clear();
      tables.emplace_back(a, table());
      t = &tables.back().second;
    }
    for (int j = (int)t->lg.size() + 1; j <= n; ++j) {
      t->lg.push_back(lgamma(-a * (double)j));
      t->psi.push_back(trv_digamma(-a * (double)j));
    }
    return *t;
  }
};

// log W as TMB's tweedie_logW sums it: the same bounds, the same terms with the same lgamma, in the
// same order, hence the same value to the last bit. With g, also its gradient in (phi, p) over
// those terms, in the same pass: with logz = -a log y - log(phi)/(p - 1) + a log(p - 1) -
// log(2 - p) and a = -(2 - p)/(p - 1), the j-th term j logz - lgamma(1 + j) - lgamma(-a j) has the
// derivatives j dlogz and j a' psi(-a j), a' = 1/(p - 1)^2; the gradient is their mean under the
// terms' weights.
inline double trv_tweedie_series(double y, double phi, double p, double* g,
                                 trv_tweedie_gamma_terms* terms = nullptr) {
  if (g) g[0] = g[1] = NAN;
  if (!((0 < y) && (0 < phi) && (1 < p) && (p < 2)) || !trv_tweedie_series_in_reach(y, phi, p)) return NAN;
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
  const double jd = jh - jl + 1;
  const int nterms = (int)std::fmin(jd, 20000);
  double buf[64];
  std::vector<double> big;
  double* ww = buf;
  if (nterms > 64) {
    big.resize(nterms);
    ww = big.data();
  }
  const trv_tweedie_gamma_terms::table* tab = nullptr;
  if (terms && jl + nterms <= 4096) tab = &terms->of(a, (int)jl + nterms - 1);
  double ww_max = -INFINITY;
  for (int k = 0; k < nterms; ++k) {
    j = k + jl;
    ww[k] = j * logz - trv_lgamma_1p_whole(j) - (tab ? tab->lg[(int)j - 1] : lgamma(-a * j));
    ww_max = std::fmax(ww_max, ww[k]);
  }
  double sum_ww = 0, Sj = 0, Spsi = 0;
  for (int k = 0; k < nterms; ++k) {
    const double e = exp(ww[k] - ww_max);
    sum_ww += e;
    if (g && ww[k] - ww_max > -40) {  // the others weigh less than 5e-18
      j = k + jl;
      Sj += e * j;
      Spsi += (e * j) * (tab ? tab->psi[(int)j - 1] : trv_digamma(-a * j));
    }
  }
  if (g) {
    const double da = a1 * a1;  // d a / dp
    const double dlogz_dp = (-da * log(y) + da * log(phi)) + ((da * log(p1) + a * a1) + 1.0 / p2);
    g[0] = -(a1 / phi) * (Sj / sum_ww);
    g[1] = (dlogz_dp * Sj + da * Spsi) / sum_ww;
  }
  return log(sum_ww) + ww_max;
}

inline double trv_tweedie_log_series_row(double y, double phi, double p) {
  return trv_tweedie_series(y, phi, p, nullptr);
}
template <int N, class D>
atomic::tiny_ad::variable<1, N, D> trv_tweedie_log_series_row(const atomic::tiny_ad::variable<1, N, D>& y,
                                                              const atomic::tiny_ad::variable<1, N, D>& phi,
                                                              const atomic::tiny_ad::variable<1, N, D>& p) {
  static_assert(N == 2, "active inputs: phi, p");
  double g[2];
  trv_tweedie_series(asDouble(y), asDouble(phi), asDouble(p), g);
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

// The mean-dependent operator of order `order`: the value (0) or the order-th derivatives in its
// four active inputs (lw, eta, phi, p; y is data), the first index slowest. Written out rather than
// bound through tiny_ad, whose forward scalars in four variables would cost more to build than
// the closed forms do to evaluate. Its reverse sweep records (or evaluates) the next order.
template <int order>
struct trv_dtweedie_meanOp : TMBad::global::Operator<5, trv_ipow(4, order)> {
  static const int nvar = 4, nout = trv_ipow(4, order);
  static const bool add_forward_replay_copy = true;
  // Output m's entry of the table of trv_dtweedie_mean_derivs, or -1 where it differentiates in lw.
  static const int* entries() {
    static const std::vector<int> e = [] {
      std::vector<int> v(nout);
      for (int m = 0; m < nout; ++m) {
        int n[4] = {0, 0, 0, 0};
        for (int k = 0, q = m; k < order; ++k, q /= 4) ++n[q % 4];
        v[m] = n[0] > 0 ? -1 : 16 * n[1] + 4 * n[2] + n[3];
      }
      return v;
    }();
    return e.data();
  }
  // The derivative in lw: 1 at the first order where y > 0 (the series enters linearly), else 0.
  static double dlw(double y) { return (order == 1 && y > 0) ? 1.0 : 0.0; }
  void eval(const double* x, double* y) const {
    if constexpr (order == 0) {
      y[0] = trv_dtweedie_from_series(x[0], x[1], x[2], x[3], x[4]);
    } else {
      double tab[64];
      trv_dtweedie_mean_derivs<order>(x[0], x[2], x[3], x[4], tab);
      const int* e = entries();
      const double d = dlw(x[0]);
      for (int m = 0; m < nout; ++m) y[m] = e[m] < 0 ? d : tab[e[m]];
    }
  }
  std::vector<TMBad::ad_plain> add_to_tape(const std::vector<TMBad::ad_plain>& x) {
    TMBad::OperatorPure* pOp = TMBad::get_glob()->getOperator<trv_dtweedie_meanOp>();
    return TMBad::get_glob()->add_to_stack<trv_dtweedie_meanOp>(pOp, x);
  }
  template <class Type>
  void forward(TMBad::ForwardArgs<Type>& args) {
    trv_stop("Un-implemented method request");
  }
  void forward(TMBad::ForwardArgs<double>& args) {
    double x[5];
    for (int i = 0; i < 5; ++i) x[i] = args.x(i);
    eval(x, &args.y(0));
  }
  void reverse(TMBad::ReverseArgs<double>& args) {
    if constexpr (order >= 3) {
      trv_stop("Tarvelle_multi: Tweedie rows have derivatives to the third order only");
    } else {
      // Most outputs of a recorded derivative are never read (the Hessian in the random effects
      // reads one of sixteen), and their adjoints are 0: only the others' entries are formed.
      typedef trv_dtweedie_meanOp<order + 1> Next;
      double x[5], tab[64], dx[4] = {0, 0, 0, 0};
      for (int i = 0; i < 5; ++i) x[i] = args.x(i);
      trv_dtweedie_mean_derivs<order + 1>(x[0], x[2], x[3], x[4], tab);
      const int* e = Next::entries();
      const double d = Next::dlw(x[0]);
      for (int c = 0; c < nout; ++c) {
        const double w = args.dy(c);
        if (w == 0) continue;
        for (int k = 0; k < nvar; ++k) {
          const int m = e[k + nvar * c];
          dx[k] += (m < 0 ? d : tab[m]) * w;
        }
      }
      for (int k = 0; k < nvar; ++k) args.dx(k + 1) += dx[k];
    }
  }
  void reverse(TMBad::ReverseArgs<TMBad::ad_aug>& args) {
    if constexpr (order >= 3) {
      trv_stop("Tarvelle_multi: Tweedie rows have derivatives to the third order only");
    } else {
      std::vector<TMBad::ad_plain> x(5);
      for (int i = 0; i < 5; ++i) x[i] = TMBad::ad_plain(args.x(i));
      std::vector<TMBad::ad_plain> t = trv_dtweedie_meanOp<order + 1>().add_to_tape(x);
      for (int c = 0; c < nout; ++c) {
        const TMBad::ad_aug w = args.dy(c);
        if (w.constant() && w.Value() == 0) continue;
        for (int k = 0; k < nvar; ++k) args.dx(k + 1) += TMBad::ad_aug(t[k + nvar * c]) * w;
      }
    }
  }
  void reverse(TMBad::ReverseArgs<TMBad::Writer>& args) { trv_stop("Un-implemented method request"); }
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
  std::shared_ptr<trv_tweedie_gamma_terms> terms;  // shared by the rows of a tape
  double at[3] = {NAN, NAN, NAN};
  double value = NAN, grad[2] = {NAN, NAN};
  bool have_value = false;
  void remember(const double* x) {
    if (x[0] == at[0] && x[1] == at[1] && x[2] == at[2]) return;
    for (int i = 0; i < 3; ++i) at[i] = x[i];
    have_value = false;
  }
  // The gradient comes with the value, at little more cost: an outer gradient follows most values.
  void sum(const double* x) {
    remember(x);
    if (!have_value) value = trv_tweedie_series(x[0], x[1], x[2], grad, terms.get());
    have_value = true;
  }
  void forward(TMBad::ForwardArgs<double>& args) {
    const double x[3] = {args.x(0), args.x(1), args.x(2)};
    sum(x);
    args.y(0) = value;
  }
  template <class Type>
  void forward(TMBad::ForwardArgs<Type>& args) {
    trv_stop("Un-implemented method request");
  }
  void reverse(TMBad::ReverseArgs<double>& args) {
    const double x[3] = {args.x(0), args.x(1), args.x(2)};
    sum(x);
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
  void reverse(TMBad::ReverseArgs<TMBad::Writer>& args) { trv_stop("Un-implemented method request"); }
  const char* op_name() { return "trv_tweedie_series"; }
};

// The series of a row; `terms` is the table of lgamma values that the rows of one evaluation
// share, made on first use.
inline double trv_tweedie_log_series_atomic(double y, double phi, double p,
                                            std::shared_ptr<trv_tweedie_gamma_terms>& terms) {
  if (!terms) terms = std::make_shared<trv_tweedie_gamma_terms>();
  return trv_tweedie_series(y, phi, p, nullptr, terms.get());
}
inline TMBad::ad_aug trv_tweedie_log_series_atomic(TMBad::ad_aug y, TMBad::ad_aug phi, TMBad::ad_aug p,
                                                   std::shared_ptr<trv_tweedie_gamma_terms>& terms) {
  if (y.constant() && phi.constant() && p.constant())
    return TMBad::ad_aug(trv_tweedie_log_series_row(y.Value(), phi.Value(), p.Value()));
  if (!terms) terms = std::make_shared<trv_tweedie_gamma_terms>();
  const TMBad::ad_aug in[3] = {y, phi, p};
  std::vector<TMBad::ad_plain> x(in, in + 3);
  TMBad::global::Complete<trv_tweedie_seriesOp> op;
  op.Op.terms = terms;
  return TMBad::ad_aug(op(x)[0]);
}

// The series with y as a variable too (a response read from the parameter vector): TMB's sum over
// forward scalars in all three inputs, its bounds found afresh at every evaluation.
inline double trv_tweedie_log_series_y_row(double y, double phi, double p) {
  return trv_tweedie_series(y, phi, p, nullptr);
}
template <int O, int N, class D>
TRV_TWEEDIE_VAR trv_tweedie_log_series_y_row(const TRV_TWEEDIE_VAR& y, const TRV_TWEEDIE_VAR& phi,
                                             const TRV_TWEEDIE_VAR& p) {
  if (!trv_tweedie_series_in_reach(asDouble(y), asDouble(phi), asDouble(p))) return TRV_TWEEDIE_VAR(NAN);
  return atomic::tweedie_utils::tweedie_logW(y, phi, p);
}
namespace atomic {
TMB_BIND_ATOMIC(trv_tweedie_log_series_y, 111, ::trv_tweedie_log_series_y_row(x[0], x[1], x[2]))
}  // namespace atomic

// log dtweedie(y, exp(eta), phi, p) in plain arithmetic of a variable y: the positive part
// selected by a conditional expression, read at y = 1 where y <= 0 so that it stays finite.
template <class Type>
Type trv_dtweedie_variable_y(Type y, Type eta, Type phi, Type p) {
  const Type p1 = p - Type(1), p2 = Type(2) - p;
  const Type yp = CppAD::CondExpGt(y, Type(0), y, Type(1));
  const Type lw = atomic::trv_tweedie_log_series_y(trv_atomic_args<Type>({yp, phi, p}))[0];
  const Type pos = (lw - yp / (phi * p1 * exp(p1 * eta))) - log(yp);
  return -exp(p2 * eta) / (phi * p2) + CppAD::CondExpGt(y, Type(0), pos, Type(0));
}

#undef TRV_TWEEDIE_VAR

#endif

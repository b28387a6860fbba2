// Gaussian and lognormal rows as one operator each: TMB's dnorm(x, eta, sd, true) (less log y for a
// lognormal row, x = log y), its formula in double in its order (the same bits), with log sd formed
// once per trait. Recorded operation by operation, the density put a constant, a difference, a
// quotient, two products and a difference on the joint tape for every row, and twice as many on
// the gradient tape.
//
// The second derivatives are not a third operator but plain arithmetic on the tape: the one that
// matters to the Laplace approximation, -1/sd^2 in eta twice, depends on the trait's sd alone, and
// recorded as arithmetic it is one node for all of a trait's rows, so that the sparse Hessian's
// entries are shared by every site as they were with TMB's dnorm (an operator of the second order
// would stand on the Hessian tape once per row, and its sweep would cost what the Poisson's does).
#ifndef TARVELLE_KERNELS_GAUSSIAN_ROW_HPP
#define TARVELLE_KERNELS_GAUSSIAN_ROW_HPP

#include <vector>

// -log sd - u^2 v^2 / 2 with u = x - eta and v = 1/sd, in (eta, sd), g[q] with q derivatives in sd:
//   u v^2, -v + u^2 v^3;  -v^2, -2u v^3, v^2 - 3u^2 v^4;  0, 2v^3, 6u v^4, -2v^3 + 12u^2 v^5.
template <int O>
inline void trv_gaussian_sd_entries(double u, double v, double* g) {
  const double v2 = v * v, v3 = v2 * v;
  if (O == 1) {
    g[0] = u * v2;
    g[1] = -v + (u * u) * v3;
  } else if (O == 2) {
    g[0] = -v2;
    g[1] = -2 * u * v3;
    g[2] = v2 - 3 * (u * u) * (v2 * v2);
  } else {
    g[0] = 0;
    g[1] = 2 * v3;
    g[2] = 6 * u * (v2 * v2);
    g[3] = -2 * v3 + 12 * (u * u) * (v3 * v2);
  }
}

// log dnorm(x, eta, sd) as TMB writes it, lsd = log sd.
inline double trv_dnorm_log_value(double x, double lsd, double eta, double sd) {
  const double resid = (x - eta) / sd;
  return (double(-std::log(std::sqrt(2 * M_PI))) - lsd) - (0.5 * resid) * resid;
}

// The row's value, a lognormal row less x = log y.
template <bool lognormal>
inline double trv_gaussian_row_value(double x, double lsd, double eta, double sd) {
  const double dn = trv_dnorm_log_value(x, lsd, eta, sd);
  return lognormal ? dn - x : dn;
}

namespace atomic {
// Inputs (x, lsd, eta, sd); eta and sd carry derivatives (theirs hold lsd's part). Order 0 is the
// value, order 1 the two first derivatives.
template <bool lognormal, int order>
struct trv_gaussian_row_op : TMBad::global::Operator<4, order == 0 ? 1 : 2> {
  static const bool add_forward_replay_copy = true;
  static std::vector<TMBad::ad_plain> record(const std::vector<TMBad::ad_plain>& x) {
    TMBad::OperatorPure* op = TMBad::get_glob()->getOperator<trv_gaussian_row_op>();
    return TMBad::get_glob()->add_to_stack<trv_gaussian_row_op>(op, x);
  }
  template <class Type>
  void forward(TMBad::ForwardArgs<Type>&) {
    trv_stop("Un-implemented method request");
  }
  void forward(TMBad::ForwardArgs<double>& args) {
    if constexpr (order == 0) {
      args.y(0) = trv_gaussian_row_value<lognormal>(args.x(0), args.x(1), args.x(2), args.x(3));
    } else {
      double g[2];
      trv_gaussian_sd_entries<1>(args.x(0) - args.x(2), 1 / args.x(3), g);
      args.y(0) = g[0];
      args.y(1) = g[1];
    }
  }
  void reverse(TMBad::ReverseArgs<double>& args) {
    const double u = args.x(0) - args.x(2), v = 1 / args.x(3);
    if constexpr (order == 0) {
      double g[2];
      trv_gaussian_sd_entries<1>(u, v, g);
      args.dx(2) += g[0] * args.dy(0);
      args.dx(3) += g[1] * args.dy(0);
    } else {
      double h[3];
      trv_gaussian_sd_entries<2>(u, v, h);
      args.dx(2) += h[0] * args.dy(0) + h[1] * args.dy(1);
      args.dx(3) += h[1] * args.dy(0) + h[2] * args.dy(1);
    }
  }
  void reverse(TMBad::ReverseArgs<TMBad::ad_aug>& args) {
    typedef TMBad::ad_aug ad;
    const ad w0 = args.dy(0);
    const bool live0 = !(w0.constant() && w0.Value() == 0);
    if constexpr (order == 0) {
      if (!live0) return;
      std::vector<TMBad::ad_plain> x(4);
      for (int i = 0; i < 4; ++i) x[i] = TMBad::ad_plain(args.x(i));
      std::vector<TMBad::ad_plain> g = trv_gaussian_row_op<lognormal, 1>::record(x);
      args.dx(2) += ad(g[0]) * w0;
      args.dx(3) += ad(g[1]) * w0;
    } else {
      // the second derivatives as arithmetic: -v^2 from sd alone (see above)
      const ad w1 = args.dy(1);
      const bool live1 = !(w1.constant() && w1.Value() == 0);
      const ad sd = args.x(3), v = ad(1.0) / sd, v2 = v * v;
      if (live0) args.dx(2) += (-v2) * w0;
      if (!live0 && !live1) return;
      const ad u = args.x(0) - args.x(2), h1 = ad(-2.0) * u * (v2 * v);
      if (live0) args.dx(3) += h1 * w0;
      if (live1) {
        args.dx(2) += h1 * w1;
        args.dx(3) += (v2 - ad(3.0) * (u * u) * (v2 * v2)) * w1;
      }
    }
  }
  void reverse(TMBad::ReverseArgs<TMBad::Writer>&) { trv_stop("Un-implemented method request"); }
  const char* op_name() { return lognormal ? "trv_lognormal_row" : "trv_gaussian_row"; }
};
}  // namespace atomic

// The row as one operator (a constant when every input is constant); in double, its value.
template <bool lognormal>
double trv_gaussian_row_atomic(double x, double lsd, double eta, double sd) {
  return trv_gaussian_row_value<lognormal>(x, lsd, eta, sd);
}
template <bool lognormal>
TMBad::ad_aug trv_gaussian_row_atomic(TMBad::ad_aug x, TMBad::ad_aug lsd, TMBad::ad_aug eta, TMBad::ad_aug sd) {
  if (x.constant() && lsd.constant() && eta.constant() && sd.constant())
    return trv_gaussian_row_value<lognormal>(x.Value(), lsd.Value(), eta.Value(), sd.Value());
  std::vector<TMBad::ad_plain> in{TMBad::ad_plain(x), TMBad::ad_plain(lsd), TMBad::ad_plain(eta), TMBad::ad_plain(sd)};
  return atomic::trv_gaussian_row_op<lognormal, 0>::record(in)[0];
}

#endif

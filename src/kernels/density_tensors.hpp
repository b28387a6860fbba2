// Derivatives of the negative binomial row densities in closed form, for their atomic operators.
// A row operator of order O (O = 1, 2, 3) returns the O-th derivatives in its two active inputs,
// and the Laplace approximation asks every row for them at each sweep; evaluating the whole
// formula over nested two-variable forward scalars costs about a hundred times its value there.
// These densities are sums of functions of one variable each (the log size, log(mu/size), the log
// mean), so their O-th derivatives follow from a handful of one-variable derivatives: those of the
// kernels' own formulas over one-variable forward scalars, or closed forms where they are exact.
#ifndef TARVELLE_KERNELS_DENSITY_TENSORS_HPP
#define TARVELLE_KERNELS_DENSITY_TENSORS_HPP

#include "cond.hpp"
#include "log_space.hpp"
#include "densities.hpp"

#define TRV_TENSOR_VAR atomic::tiny_ad::variable<O, N, D>

// The k-th derivative (k <= O) held by a forward scalar of one variable.
template <int N, class D>
double trv_fwd_coef(const atomic::tiny_ad::variable<1, N, D>& v, int k) {
  return k == 0 ? v.value : v.deriv[0];
}
template <int O, int N, class D>
double trv_fwd_coef(const TRV_TENSOR_VAR& v, int k) {
  return k == 0 ? trv_fwd_coef(v.value, 0) : trv_fwd_coef(v.deriv[0], k - 1);
}

// f and its derivatives to order O at x0, into out[0 .. O]; f is a kernel's formula written over
// any scalar.
template <int O, class F>
void trv_fwd_derivs(F f, double x0, double* out) {
  typedef atomic::tiny_ad::variable<O, 1> V;
  V v = f(V(x0, 0));
  for (int k = 0; k <= O; ++k) out[k] = trv_fwd_coef(v, k);
}

// A forward scalar of order O in two variables whose O-th derivatives are d[j], j the number of
// derivatives taken in the second variable (the tensor is symmetric). Only the O-th derivatives
// are set: an operator of order O reads nothing else.
template <int N, class D>
void trv_fwd_put(atomic::tiny_ad::variable<1, N, D>& v, const double* d, int j) {
  for (int k = 0; k < N; ++k) v.deriv[k] = d[j + k];
}
template <int O, int N, class D>
void trv_fwd_put(TRV_TENSOR_VAR& v, const double* d, int j) {
  for (int k = 0; k < N; ++k) trv_fwd_put(v.deriv[k], d, j + k);
}
template <int O, int N, class D>
TRV_TENSOR_VAR trv_fwd_from_derivs(const double* d) {
  static_assert(N == 2, "the derivatives are those of two active inputs");
  TRV_TENSOR_VAR r(0.0);
  trv_fwd_put(r, d, 0);
  return r;
}

// The k-th derivative (k = 1, 2, 3) of log(1 + e^b): p, pq, pq(q - p) with p = 1/(1 + e^-b),
// q = 1 - p, and q - p = -tanh(b/2) without cancellation.
inline double trv_log1pexp_deriv(double b, int k) {
  const double p = 1 / (1 + std::exp(-b)), q = 1 / (1 + std::exp(b));
  return k == 1 ? p : (k == 2 ? p * q : -(p * q) * std::tanh(0.5 * b));
}

// R(b) = log(1 + t)/t at t = exp(min(b, 700)) (the size term's ratio) and its derivatives to order
// O, as the kernel forms it.
template <int O>
void trv_log1p_ratio_exp_derivs(double b, double* out) {
  trv_fwd_derivs<O>(
      [](auto x) {
        typedef decltype(x) V;
        return V(trv_log1p_ratio(V(exp(trv_min(x, V(700))))));
      },
      b, out);
}

// Negative binomial count part y (log mu - log(1 + mu/k)), in (log mu, log k): with b = log mu -
// log k, the O-th derivative with j derivatives in log k is y [O = 1, j = 0] - y (-1)^j L^(O)(b),
// L(b) = log(1 + e^b).
template <int O>
void trv_dnbinom_count_derivs(double y, double log_mu, double log_size, double* d) {
  const double l = y * trv_log1pexp_deriv(log_mu - log_size, O);
  for (int j = 0; j <= O; ++j) d[j] = ((j % 2) ? l : -l) + ((O == 1 && j == 0) ? y : 0);
}

// Negative binomial size part mu R(b), b = log mu - log k: the O-th derivative with i derivatives
// in log mu and j in log k is (-1)^j mu sum_m choose(i, m) R^(m + j)(b).
template <int O>
void trv_dnbinom_size_derivs(double log_mu, double log_size, double* d) {
  static const double choose[4][4] = {{1, 0, 0, 0}, {1, 1, 0, 0}, {1, 2, 1, 0}, {1, 3, 3, 1}};
  double r[O + 1];
  trv_log1p_ratio_exp_derivs<O>(log_mu - log_size, r);
  const double mu = std::exp(log_mu);
  for (int j = 0; j <= O; ++j) {
    const int i = O - j;
    double s = 0;
    for (int m = 0; m <= i; ++m) s += choose[i][m] * r[m + j];
    d[j] = ((j % 2) ? -mu : mu) * s;
  }
}

// Linear-variance negative binomial in (log mu, log phi), as trv_dnbinom1_mu_phi forms it:
// H(log mu - log phi) + y log mu - y L(b) - mu R(b) - lgamma(y + 1), where H is the lgamma shift of
// the size at y and b = log mu - log size = log phi. The O-th derivative with j derivatives in
// log phi is (-1)^j H^(O) - mu R^(j)(b), less y L^(O)(b) when j = O, plus y when O = 1 and j = 0.
template <int O>
void trv_dnbinom1_derivs(double y, double log_mu, double log_phi, double* d) {
  const double log_size = log_mu - log_phi;
  const double b = log_mu - log_size;
  double h = 0;
  if (y != 0) {  // the shift at 0 is 0 at every size
    double hk[O + 1];
    trv_fwd_derivs<O>(
        [y](auto a) {
          typedef decltype(a) V;
          return trv_lgamma_shift(a, V(y));
        },
        log_size, hk);
    h = hk[O];
  }
  double r[O + 1];
  trv_log1p_ratio_exp_derivs<O>(b, r);
  const double yl = y * trv_log1pexp_deriv(b, O);
  const double mu = std::exp(log_mu);
  for (int j = 0; j <= O; ++j) {
    double v = ((j % 2) ? -h : h) - mu * r[j];
    if (j == O) v -= yl;
    if (O == 1 && j == 0) v += y;
    d[j] = v;
  }
}

// The row functions the operators bind: the kernel's value over double, the derivatives above
// over the forward scalars the operators of order 1 to 3 evaluate. The data inputs carry no
// derivatives.
template <class Type>
Type trv_dnbinom_count_row(Type y, Type log_mu, Type log_size) {
  return trv_dnbinom_count_term(y, log_mu, log_size);
}
template <int O, int N, class D>
TRV_TENSOR_VAR trv_dnbinom_count_row(const TRV_TENSOR_VAR& y, const TRV_TENSOR_VAR& log_mu,
                                     const TRV_TENSOR_VAR& log_size) {
  double d[O + 1];
  trv_dnbinom_count_derivs<O>(asDouble(y), asDouble(log_mu), asDouble(log_size), d);
  return trv_fwd_from_derivs<O, N, D>(d);
}

template <class Type>
Type trv_dnbinom_size_row(Type log_mu, Type log_size) {
  return trv_dnbinom_size_term(log_mu, log_size);
}
template <int O, int N, class D>
TRV_TENSOR_VAR trv_dnbinom_size_row(const TRV_TENSOR_VAR& log_mu, const TRV_TENSOR_VAR& log_size) {
  double d[O + 1];
  trv_dnbinom_size_derivs<O>(asDouble(log_mu), asDouble(log_size), d);
  return trv_fwd_from_derivs<O, N, D>(d);
}

template <class Type>
Type trv_dnbinom1_row(Type y, Type lgy1, Type log_mu, Type log_phi) {
  return trv_dnbinom1_mu_phi(y, lgy1, log_mu, log_phi);
}
template <int O, int N, class D>
TRV_TENSOR_VAR trv_dnbinom1_row(const TRV_TENSOR_VAR& y, const TRV_TENSOR_VAR&, const TRV_TENSOR_VAR& log_mu,
                                const TRV_TENSOR_VAR& log_phi) {
  double d[O + 1];
  trv_dnbinom1_derivs<O>(asDouble(y), asDouble(log_mu), asDouble(log_phi), d);
  return trv_fwd_from_derivs<O, N, D>(d);
}

#undef TRV_TENSOR_VAR

#endif

// Derivatives of the row densities' atomic operators in closed form. An operator of order O
// (O = 1, 2, 3) returns the O-th derivatives in its active inputs, and the Laplace approximation
// asks every row for them at each sweep; evaluating the whole formula over nested forward scalars
// costs tens to hundreds of times its value there. These densities are sums and compositions of
// functions of one variable each (the log size, log(mu/size), the log mean), so their O-th
// derivatives follow from a handful of one-variable derivatives: closed forms, or the kernels' own
// formulas over one-variable forward scalars where a closed form would be long.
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

// A forward scalar of order O in one or two variables whose O-th derivatives are d[j], j the number
// of derivatives taken in the second variable (the tensor is symmetric). Only the O-th derivatives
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
  static_assert(N <= 2, "the derivatives are those of at most two active inputs");
  TRV_TENSOR_VAR r(0.0);
  trv_fwd_put(r, d, 0);
  return r;
}

// e^z and e^z - 1 from one exponential, each to a few ulps: expm1 where e^z is near 1 (there
// e^z = 1 + (e^z - 1) loses nothing), exp elsewhere (there e^z - 1 has no cancellation).
inline void trv_exp_expm1(double z, double& ez, double& em1) {
  if (std::fabs(z) < 1) {
    em1 = std::expm1(z);
    ez = 1 + em1;
  } else {
    ez = std::exp(z);
    em1 = ez - 1;
  }
}

// The k-th derivative (k = 1, 2, 3) of log(1 + e^b): p, pq, pq(q - p) with p = 1/(1 + e^-b),
// q = 1 - p. From t = e^-|b| alone, one exponential: pq = t/(1 + t)^2 and q - p = -tanh(b/2) with
// tanh(|b|/2) = (1 - t)/(1 + t), 1 - t without cancellation.
inline double trv_log1pexp_deriv(double b, int k) {
  if (k == 1) return 1 / (1 + std::exp(-b));
  double t, tm1;
  trv_exp_expm1(-std::fabs(b), t, tm1);
  const double r = 1 / (1 + t), pq = t * (r * r);
  return k == 2 ? pq : -pq * std::copysign((-tm1) * r, b);
}

// (t d/dt)^k R(t), k = 0 .. O, for R(t) = log(1 + t)/t and t < 0.05, from the kernel's series
// sum_n (-1)^n t^n/(n + 1), n = 0 .. 12: (t d/dt)^k t^n = n^k t^n.
// The coefficients n^k (-1)^n/(n + 1), formed once at compile time rather than at every call.
struct trv_log1p_series_theta_coef {
  double c[13][4];
};
constexpr trv_log1p_series_theta_coef trv_make_log1p_series_theta_coef() {
  trv_log1p_series_theta_coef a{};
  for (int n = 0; n <= 12; ++n) {
    const double c = ((n % 2) ? -1.0 : 1.0) / (n + 1);
    double nk = 1;
    for (int k = 0; k <= 3; ++k, nk *= n) a.c[n][k] = c * nk;
  }
  return a;
}
inline constexpr trv_log1p_series_theta_coef trv_log1p_series_theta_coefs = trv_make_log1p_series_theta_coef();

// Read by derivatives only (no operator's value comes from here), so the sum is split by n mod 4
// (Estrin's scheme in t^4): four short chains instead of one of 13 dependent steps, the same
// polynomial to a few ulps.
template <int O>
void trv_log1p_ratio_series_theta(double t, double* out) {
  static_assert(O >= 0 && O <= 3, "series derivatives to third order");
  const auto& c = trv_log1p_series_theta_coefs.c;
  const double t2 = t * t, t4 = t2 * t2;
#pragma GCC unroll 4
  for (int k = 0; k <= O; ++k) {
    const double p0 = ((c[12][k] * t4 + c[8][k]) * t4 + c[4][k]) * t4 + c[0][k];
    const double p1 = (c[9][k] * t4 + c[5][k]) * t4 + c[1][k];
    const double p2 = (c[10][k] * t4 + c[6][k]) * t4 + c[2][k];
    const double p3 = (c[11][k] * t4 + c[7][k]) * t4 + c[3][k];
    out[k] = (p0 + t * p1) + t2 * (p2 + t * p3);
  }
}

// R(b) = log(1 + t)/t at t = exp(min(b, 700)) (the size term's ratio, as the kernel forms it) and
// its derivatives in b to order O (O <= 3), into out[0 .. O].
template <int O>
void trv_log1p_ratio_exp_derivs(double b, double* out) {
  for (int k = 0; k <= O; ++k) out[k] = 0;
  if (b > 700) {  // t is capped: a constant
    out[0] = trv_log1p_ratio(std::exp(700.0));
    return;
  }
  const double t = std::exp(b);
  if (t < 0.05) {
    trv_log1p_ratio_series_theta<O>(t, out);
    return;
  }
  // R = e^-b L(b) with L(b) = log(1 + e^b): R^(k) = e^-b sum_m choose(k, m) (-1)^(k - m) L^(m).
  static const double choose[4][4] = {{1, 0, 0, 0}, {1, 1, 0, 0}, {1, 2, 1, 0}, {1, 3, 3, 1}};
  double l[O + 1];
  l[0] = std::log1p(t);
  for (int m = 1; m <= O; ++m) l[m] = trv_log1pexp_deriv(b, m);
  const double e = 1 / t;
  for (int k = 0; k <= O; ++k) {
    double s = 0;
    for (int m = 0; m <= k; ++m) s += (((k - m) % 2) ? -choose[k][m] : choose[k][m]) * l[m];
    out[k] = e * s;
  }
}

// The O-th derivative (O = 1, 2, 3) in log s of the lgamma shift lgamma(s + y) - lgamma(s) - y log s
// as trv_lgamma_shift forms it. Below its Stirling switch, with q_j = s/(s + j), it is
// S1 - y, S1 + S2 and S1 + 3 S2 + S3 for S_k = s^k (psi^(k-1)(s + y) - psi^(k-1)(s)); for a whole
// y up to 24 these are the sums of q_j, -q_j^2 and 2 q_j^3 over j < y (exact, no cancellation).
// Above the switch, the kernel's Stirling form over one-variable forward scalars.
// All of them to order O, into h[1 .. O] (h[0] is not set).
template <int O>
void trv_lgamma_shift_derivs(double log_s, double y, double* h) {
  if (log_s > TRV_LOG_50) {
    double hk[O + 1];
    trv_fwd_derivs<O>(
        [y](auto a) {
          typedef decltype(a) V;
          return trv_lgamma_shift(a, V(y));
        },
        log_s, hk);
    for (int k = 1; k <= O; ++k) h[k] = hk[k];
    return;
  }
  if (log_s < -700) {  // s is clamped: a constant
    for (int k = 1; k <= O; ++k) h[k] = 0;
    return;
  }
  const double s = std::exp(log_s);
  double S1 = 0, S2 = 0, S3 = 0;
  if (y == std::floor(y) && y >= 0 && y <= 24) {
    for (int j = 0; j < (int)y; ++j) {
      const double q = s / (s + j), q2 = q * q;
      S1 += q;
      S2 -= q2;
      S3 += 2 * (q2 * q);
    }
  } else {
    double a[3], c[3];
    trv_polygammas(s + y, O, a);
    trv_polygammas(s, O, c);
    S1 = s * (a[0] - c[0]);
    if (O > 1) S2 = (s * s) * (a[1] - c[1]);
    if (O > 2) S3 = (s * s * s) * (a[2] - c[2]);
  }
  h[1] = S1 - y;
  if (O > 1) h[2] = S1 + S2;
  if (O > 2) h[3] = (S1 + 3 * S2) + S3;
}
template <int O>
double trv_lgamma_shift_deriv(double log_s, double y) {
  double h[O + 1];
  trv_lgamma_shift_derivs<O>(log_s, y, h);
  return h[O];
}

// The O-th derivative in eta of y eta - n log(1 + e^eta), the binomial log probability from the
// logit: y q - (n - y) p (no cancellation between y and n p), then -n times those of log(1 + e^eta).
template <int O>
double trv_dbinom_logit_deriv(double y, double n, double eta) {
  if (O == 1) {
    const double p = 1 / (1 + std::exp(-eta)), q = 1 / (1 + std::exp(eta));
    return y * q - (n - y) * p;
  }
  return -n * trv_log1pexp_deriv(eta, O);
}

// The same at y = n = 1, log plogis(eta): q = 1/(1 + e^eta) at the first order (p is not needed),
// then -(log(1 + e^eta))^(O). The same numbers as trv_dbinom_logit_deriv<O>(1, 1, eta).
template <int O>
double trv_log_plogis_deriv(double eta) {
  return O == 1 ? 1 / (1 + std::exp(eta)) : -trv_log1pexp_deriv(eta, O);
}

// Beta-binomial head (trv_dbetabinom_logit_head) in (eta, log phi): y g1 + (n - y) g2 +
// H(L + g1; y) + H(L + g2; n - y) with g1 = log p, g2 = log(1 - p), L = log phi and H the lgamma
// shift. The first part is the binomial's; each shift is F(L + g(eta)), whose O-th derivative with
// j derivatives in L and a = O - j in eta is, by Faa di Bruno, F^(j) (a = 0), F^(j+1) g' (a = 1),
// F^(j+2) g'^2 + F^(j+1) g'' (a = 2), F^(3) g'^3 + 3 F^(2) g' g'' + F^(1) g''' (a = 3), where
// g1' = q, g2' = -p and g'' = -p q, g''' = -p q (q - p) for both. Into d[j].
template <int O>
void trv_dbetabinom_head_derivs(double y, double n, double eta, double log_phi, double* d) {
  const double p = 1 / (1 + std::exp(-eta)), q = 1 / (1 + std::exp(eta));
  for (int j = 0; j <= O; ++j) d[j] = 0;
  d[0] = trv_dbinom_logit_deriv<O>(y, n, eta);
  const double g2 = O > 1 ? -trv_log1pexp_deriv(eta, 2) : 0, g3 = O > 2 ? -trv_log1pexp_deriv(eta, 3) : 0;
  const double ys[2] = {y, n - y}, g1s[2] = {q, -p};
  // the shifts' arguments as the kernel forms them: log phi less log(1 + e^-eta) or log(1 + e^eta)
  const double ss[2] = {log_phi - atomic::robust_utils::logspace_add(0.0, -eta),
                        log_phi - atomic::robust_utils::logspace_add(0.0, eta)};
  for (int i = 0; i < 2; ++i) {
    if (ys[i] == 0) continue;  // the shift at 0 is 0
    double F[O + 1];
    trv_lgamma_shift_derivs<O>(ss[i], ys[i], F);
    const double g1 = g1s[i];
    for (int j = 0; j <= O; ++j) {
      const int a = O - j;
      if (a == 0) d[j] += F[O];
      else if (a == 1) d[j] += F[j + 1] * g1;
      else if (a == 2) d[j] += F[j + 2] * (g1 * g1) + F[j + 1] * g2;
      else d[j] += (F[3] * ((g1 * g1) * g1) + 3 * (F[2] * (g1 * g2))) + F[1] * g3;
    }
  }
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
  const double h = y != 0 ? trv_lgamma_shift_deriv<O>(log_size, y) : 0;  // the shift at 0 is 0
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

// The derivatives F', F'', F''' of F(u) = log(1 - exp(-e^u)) as trv_log1mexp_neg_exp forms it, into
// f[1 .. 3]: from w = e^u, h = w/(e^w - 1) and g = w/(1 - e^-w), F' = h, F'' = h (1 - g) and
// F''' = F'' (1 - g) - h g (1 - h); below u = -20 from the kernel's tail series u - w/2 + w^2/24;
// above 700, where the kernel caps the exponent, 0.
inline void trv_log1mexp_neg_exp_derivs(double u, double* f) {
  f[1] = f[2] = f[3] = 0;
  const double w = std::exp(u);
  if (u < -20) {
    f[1] = (1 - w / 2) + w * w / 12;
    f[2] = -w / 2 + w * w / 6;
    f[3] = -w / 2 + w * w / 3;
  } else if (u <= 700) {
    const double h = w / std::expm1(w), g = w / -std::expm1(-w);
    f[1] = h;
    f[2] = h * (1 - g);
    f[3] = f[2] * (1 - g) - (h * g) * (1 - h);
  }
}

// The k-th derivative (k = 1, 2, 3) of R(x) = log(1 + x)/x as trv_log1p_ratio forms it: below 0.05
// from its series sum_n (-1)^n x^n/(n + 1), n = 0 .. 12; above, from x R = log(1 + x), whose
// derivatives give R' = (1/(1 + x) - R)/x, R'' = (-1/(1 + x)^2 - 2 R')/x and
// R''' = (2/(1 + x)^3 - 3 R'')/x.
inline double trv_log1p_ratio_deriv(double x, int k) {
  if (x < 0.05) {
    double p = 0;
    for (int n = 12; n >= k; --n) {
      double c = ((n % 2) ? -1.0 : 1.0) / (n + 1);
      for (int m = 0; m < k; ++m) c *= n - m;  // n! / (n - k)!
      p = p * x + c;
    }
    return p;
  }
  const double v = 1 / (1 + x);
  const double r0 = std::log1p(x) / x;
  const double r1 = (v - r0) / x;
  if (k == 1) return r1;
  const double r2 = (-(v * v) - 2 * r1) / x;
  if (k == 2) return r2;
  return (2 * (v * v * v) - 3 * r2) / x;
}

// The O-th derivative in log mu of the gamma deviance part D(z) = e^z - 1 - z, z = log y - log mu:
// (-1)^O (e^z - [O = 1]), with e^z - 1 as expm1 (the kernel's small-z polynomial is D's Taylor
// polynomial to degree 9).
template <int O>
double trv_dgamma_deviance_deriv(double y, double log_mu) {
  const double z = std::log(y) - log_mu;
  const double v = O == 1 ? std::expm1(z) : std::exp(z);
  return (O % 2) ? -v : v;
}

// log(1 - P(0)) of the negative binomial as trv_log1m_nbinom_p0 forms it: F(u) with
// F(u) = log(1 - exp(-e^u)), u = log mu + Q(b), Q = log R and b = log mu - log k. The derivatives
// of u in (log mu, log k): first 1 + Q' and -Q', of order n >= 2 (-1)^j Q^(n)(b) with j derivatives
// in log k; those of F from trv_log1mexp_neg_exp_derivs; then the chain rule to third order.
template <int O>
void trv_log1m_nbinom_p0_derivs(double log_mu, double log_size, double* d) {
  double r[O + 1];
  trv_log1p_ratio_exp_derivs<O>(log_mu - log_size, r);
  double q[4] = {0, 0, 0, 0};  // Q^(n), from the derivatives of R
  const double g1 = r[1] / r[0];
  q[1] = g1;
  if (O > 1) q[2] = r[2] / r[0] - g1 * g1;
  if (O > 2) q[3] = (r[3] / r[0] - 3 * g1 * (r[2] / r[0])) + 2 * (g1 * g1 * g1);
  const double u = log_mu + std::log(r[0]);
  double f[4];
  trv_log1mexp_neg_exp_derivs(u, f);
  const double f1 = f[1], f2 = f[2], f3 = f[3];
  for (int j = 0; j <= O; ++j) {
    // a representative index tuple: O - j derivatives in log mu, then j in log k
    int idx[3] = {0, 0, 0};
    for (int m = O - j; m < O; ++m) idx[m] = 1;
    auto u1 = [&](int a) { return a == 0 ? 1 + q[1] : -q[1]; };
    auto un = [&](int n, int k) { return (k % 2) ? -q[n] : q[n]; };  // order n, k in log k
    if (O == 1) {
      d[j] = f1 * u1(idx[0]);
    } else if (O == 2) {
      d[j] = f2 * (u1(idx[0]) * u1(idx[1])) + f1 * un(2, idx[0] + idx[1]);
    } else {
      const int a = idx[0], b = idx[1], c = idx[2];
      d[j] = (f3 * ((u1(a) * u1(b)) * u1(c)) +
              f2 * ((un(2, a + b) * u1(c) + un(2, a + c) * u1(b)) + un(2, b + c) * u1(a))) +
             f1 * un(3, a + b + c);
    }
  }
}

// Beta density in (eta, log phi) as trv_dbeta_logit forms it: lgamma(phi) + G(a) + G(b) with
// a = phi sigma(eta), b = phi sigma(-eta), G(a) = (a - 1) log y - lgamma(a) (and log(1 - y) for b).
// The partial derivatives of a of every order with i >= 0 derivatives in eta are phi sigma^(i)(eta)
// (those of b in eta are minus a's, since a + b = phi), so each term is a one-variable function
// composed with a, by the chain rule to third order; lgamma(e^lp) in log phi alone gives
// phi psi, phi psi + phi^2 psi' and phi psi + 3 phi^2 psi' + phi^3 psi''.
template <int O>
void trv_dbeta_logit_derivs(double y, double eta, double log_phi, double* d) {
  const double phi = std::exp(log_phi);
  const double p = 1 / (1 + std::exp(-eta)), q = 1 / (1 + std::exp(eta));
  const double pq = p * q;
  // sigma^(i)(eta), i = 0 .. 3, and the same for b, whose eta-derivatives are minus a's
  const double sa[4] = {p, pq, -pq * std::tanh(0.5 * eta), pq * (1 - 6 * pq)};
  const double sb[4] = {q, -sa[1], -sa[2], -sa[3]};
  double pa[3], pb[3], pf[3];
  trv_polygammas(phi * p, O, pa);
  trv_polygammas(phi * q, O, pb);
  trv_polygammas(phi, O, pf);
  const double ga[4] = {0, std::log(y) - pa[0], O > 1 ? -pa[1] : 0, O > 2 ? -pa[2] : 0};
  const double gb[4] = {0, std::log(1 - y) - pb[0], O > 1 ? -pb[1] : 0, O > 2 ? -pb[2] : 0};
  for (int j = 0; j <= O; ++j) {
    int idx[3] = {0, 0, 0};  // O - j derivatives in eta, then j in log phi
    for (int m = O - j; m < O; ++m) idx[m] = 1;
    double v = 0;
    for (int side = 0; side < 2; ++side) {
      const double* sg = side == 0 ? sa : sb;
      const double* g = side == 0 ? ga : gb;
      // the partial derivative of a (or b) over a set of indices: phi sigma^(number of eta's)
      auto A = [&](int ne) { return phi * sg[ne]; };
      const int e0 = 1 - idx[0], e1 = 1 - idx[1], e2 = 1 - idx[2];  // 1 for an eta index
      if (O == 1) {
        v += g[1] * A(e0);
      } else if (O == 2) {
        v += g[2] * (A(e0) * A(e1)) + g[1] * A(e0 + e1);
      } else {
        v += (g[3] * ((A(e0) * A(e1)) * A(e2)) +
              g[2] * ((A(e0 + e1) * A(e2) + A(e0 + e2) * A(e1)) + A(e1 + e2) * A(e0))) +
             g[1] * A(e0 + e1 + e2);
      }
    }
    if (j == O) {  // lgamma(phi), a function of log phi alone
      const double s1 = phi * pf[0];
      v += O == 1 ? s1 : (O == 2 ? s1 + (phi * phi) * pf[1] : (s1 + 3 * (phi * phi) * pf[1]) + (phi * phi * phi) * pf[2]);
    }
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

template <class Type>
Type trv_log1m_nbinom_p0_row(Type log_mu, Type log_size) {
  return trv_log1m_nbinom_p0(log_mu, log_size);
}
template <int O, int N, class D>
TRV_TENSOR_VAR trv_log1m_nbinom_p0_row(const TRV_TENSOR_VAR& log_mu, const TRV_TENSOR_VAR& log_size) {
  double d[O + 1];
  trv_log1m_nbinom_p0_derivs<O>(asDouble(log_mu), asDouble(log_size), d);
  return trv_fwd_from_derivs<O, N, D>(d);
}

template <class Type>
Type trv_log1mexp_neg_exp_row(Type x) {
  return trv_log1mexp_neg_exp(x);
}
template <int O, int N, class D>
TRV_TENSOR_VAR trv_log1mexp_neg_exp_row(const TRV_TENSOR_VAR& x) {
  double f[4];
  trv_log1mexp_neg_exp_derivs(asDouble(x), f);
  return trv_fwd_from_derivs<O, N, D>(f + O);
}

template <class Type>
Type trv_log1p_ratio_row(Type x) {
  return trv_log1p_ratio(x);
}
template <int O, int N, class D>
TRV_TENSOR_VAR trv_log1p_ratio_row(const TRV_TENSOR_VAR& x) {
  const double d = trv_log1p_ratio_deriv(asDouble(x), O);
  return trv_fwd_from_derivs<O, N, D>(&d);
}

template <class Type>
Type trv_dgamma_deviance_row(Type y, Type log_mu) {
  return trv_dgamma_deviance(y, log_mu);
}
template <int O, int N, class D>
TRV_TENSOR_VAR trv_dgamma_deviance_row(const TRV_TENSOR_VAR& y, const TRV_TENSOR_VAR& log_mu) {
  const double d = trv_dgamma_deviance_deriv<O>(asDouble(y), asDouble(log_mu));
  return trv_fwd_from_derivs<O, N, D>(&d);
}

template <class Type>
Type trv_dbeta_logit_row(Type y, Type eta, Type log_phi) {
  return trv_dbeta_logit(y, eta, log_phi);
}
template <int O, int N, class D>
TRV_TENSOR_VAR trv_dbeta_logit_row(const TRV_TENSOR_VAR& y, const TRV_TENSOR_VAR& eta, const TRV_TENSOR_VAR& log_phi) {
  double d[O + 1];
  trv_dbeta_logit_derivs<O>(asDouble(y), asDouble(eta), asDouble(log_phi), d);
  return trv_fwd_from_derivs<O, N, D>(d);
}

// Binomial log probability, logit link: (lchoose + y log p) + (n - y) log(1 - p), p = invlogit(eta),
// as the family writes it. In eta it is y eta - n log(1 + e^eta) + lchoose, so its derivatives are
// y q - (n - y) p (no cancellation between y and n p), then -n times those of log(1 + e^eta).
template <class Type>
Type trv_dbinom_logit_row(Type lchoose, Type y, Type n, Type eta) {
  const Type lp = trv_log_inv_logit(eta);
  const Type lq = -trv_logspace_add_value(Type(0), eta);
  return (lchoose + y * lp) + (n - y) * lq;
}
template <int O, int N, class D>
TRV_TENSOR_VAR trv_dbinom_logit_row(const TRV_TENSOR_VAR& lchoose, const TRV_TENSOR_VAR& y, const TRV_TENSOR_VAR& n,
                                    const TRV_TENSOR_VAR& eta) {
  (void)lchoose;
  const double d = trv_dbinom_logit_deriv<O>(asDouble(y), asDouble(n), asDouble(eta));
  return trv_fwd_from_derivs<O, N, D>(&d);
}

template <class Type>
Type trv_dbetabinom_logit_head_row(Type y, Type n, Type lchoose, Type eta, Type log_phi) {
  return trv_dbetabinom_logit_head(y, n, lchoose, eta, log_phi);
}
template <int O, int N, class D>
TRV_TENSOR_VAR trv_dbetabinom_logit_head_row(const TRV_TENSOR_VAR& y, const TRV_TENSOR_VAR& n,
                                             const TRV_TENSOR_VAR& lchoose, const TRV_TENSOR_VAR& eta,
                                             const TRV_TENSOR_VAR& log_phi) {
  (void)lchoose;
  double d[O + 1];
  trv_dbetabinom_head_derivs<O>(asDouble(y), asDouble(n), asDouble(eta), asDouble(log_phi), d);
  return trv_fwd_from_derivs<O, N, D>(d);
}

// TMB's dbinom_robust(y, n, eta, true) without the lchoose it adds for n > 1: y log p + (n - y)
// log(1 - p) from the logit, by TMB's own formula, hence its value to the bit. It differs from
// trv_dbinom_logit_row by the data term lchoose alone, so its derivatives are those.
template <class Type>
Type trv_dbinom_robust_row(Type y, Type n, Type eta) {
  return atomic::robust_utils::dbinom_robust(y, n, eta, true);
}
template <int O, int N, class D>
TRV_TENSOR_VAR trv_dbinom_robust_row(const TRV_TENSOR_VAR& y, const TRV_TENSOR_VAR& n, const TRV_TENSOR_VAR& eta) {
  return trv_dbinom_logit_row<O, N, D>(TRV_TENSOR_VAR(0.0), y, n, eta);
}

// log P(Y >= lim) for Y ~ Poisson(mu), mu = e^eta, lim >= 1: the log of R's pgamma(mu, lim), the
// value TMB's pgamma gives on a tape. Its derivatives in eta (TMB's second derivative of pgamma
// is NaN at mu = 1) from r = mu dgamma(mu; lim)/P, with the log of P from pgamma's own log scale
// so that r stays finite where P underflows:
//   q' = r,  q'' = r s,  q''' = q'' s - r (mu + q''),  s = lim - mu - r.
inline double trv_log_ppois_upper_row(double lim, double eta) {
  return std::log(atomic::Rmath::Rf_pgamma(std::exp(eta), lim, 1.0, 1, 0));
}
template <int O>
double trv_log_ppois_upper_deriv(double lim, double eta) {
  const double mu = std::exp(eta);
  const double lp = atomic::Rmath::Rf_pgamma(mu, lim, 1.0, 1, 1);
  if (lp == -INFINITY) return O == 1 ? lim : 0;  // mu = 0: q' tends to lim, the others to 0
  const double r = std::exp(((lim * eta - mu) - std::lgamma(lim)) - lp);
  if (r == 0) return 0;  // mu far above lim: q is flat
  if (O == 1) return r;
  const double s = (lim - mu) - r, q2 = r * s;
  if (O == 2) return q2;
  return q2 * s - r * (mu + q2);
}
template <int O, int N, class D>
TRV_TENSOR_VAR trv_log_ppois_upper_row(const TRV_TENSOR_VAR& lim, const TRV_TENSOR_VAR& eta) {
  const double d = trv_log_ppois_upper_deriv<O>(asDouble(lim), asDouble(eta));
  return trv_fwd_from_derivs<O, N, D>(&d);
}

// log(e^a + e^b), as TMB's logspace_add evaluates it. With b fixed it is b + log(1 + e^(a - b)),
// so its derivatives in a are those of log(1 + e^x) at x = a - b, and each derivative in b turns
// their sign (a function of a - b, plus b); the first in b, 1 - p, is formed as 1/(1 + e^x).
template <class Type>
Type trv_logspace_add_row(Type a, Type b) {
  return atomic::robust_utils::logspace_add(a, b);
}
template <int O, int N, class D>
TRV_TENSOR_VAR trv_logspace_add_row(const TRV_TENSOR_VAR& a, const TRV_TENSOR_VAR& b) {
  const double x = asDouble(a) - asDouble(b);
  double d[O + 1];
  if (O == 1) {
    d[0] = 1 / (1 + std::exp(-x));
    d[1] = 1 / (1 + std::exp(x));
  } else {
    const double g = trv_log1pexp_deriv(x, O);
    for (int j = 0; j <= O; ++j) d[j] = (j % 2) ? -g : g;
  }
  return trv_fwd_from_derivs<O, N, D>(d);
}

#undef TRV_TENSOR_VAR

#endif

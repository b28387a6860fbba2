// Row densities as atomic operators: one operator per row in place of the kernel's whole formula
// (both branches of every switch, a dozen series terms), with derivatives to third order (what
// the Laplace approximation asks for: the outer gradient differentiates the Hessian in the random
// effects). Each operator evaluates the kernel's own formula: in double for values, over TMB's
// nested forward scalars for derivatives (forward_scalar.hpp), so values are the kernel's to the
// last bit and every branch is decided afresh at each evaluation.
//
// Inputs that are data (counts, trial numbers, constants formed from them) come first and carry
// no derivative. Terms that depend on a trait's parameters and the data alone (lgamma parts of a
// size, the shape term of the gamma density) stay outside, so that callers can form them once
// per trait and count, and so that the Hessian in the random effects never sees them.
#ifndef TARVELLE_KERNELS_DENSITY_ATOMICS_HPP
#define TARVELLE_KERNELS_DENSITY_ATOMICS_HPP

#include "cond.hpp"
#include "log_space.hpp"
#include "densities.hpp"

// log(1 - P(0)) of a negative binomial count with mean mu and size k, where -log P(0) is
// k log(1 + mu/k) = mu log(1 + mu/k)/(mu/k).
template <class Type>
Type trv_log1m_nbinom_p0(Type log_mu, Type log_size) {
  Type x = log_mu + log(trv_log1p_ratio(exp(trv_min(Type(log_mu - log_size), Type(700)))));
  return trv_log1mexp_neg_exp(x);
}

// Linear-variance negative binomial, size mu/phi (variance mu (1 + phi)); lgy1 = lgamma(y + 1).
template <class Type>
Type trv_dnbinom1_mu_phi(Type y, Type lgy1, Type log_mu, Type log_phi) {
  Type log_size = log_mu - log_phi;
  return trv_dnbinom_from_shift(y, lgy1, trv_lgamma_shift(log_size, y), log_mu, log_size);
}

// Beta density of y in (0, 1) with mean invlogit(eta) and precision exp(log_phi).
template <class Type>
Type trv_dbeta_logit(Type y, Type eta, Type log_phi) {
  Type mu = invlogit(eta);
  Type phi = exp(log_phi);
  Type a = mu * phi, b = (Type(1) - mu) * phi;
  return ((lgamma(phi) - lgamma(a)) - lgamma(b)) + (a - Type(1)) * log(y) +
         (b - Type(1)) * log(Type(1) - y);
}

// Beta-binomial with a = mu phi, b = (1 - mu) phi, written with lgamma shifts so that a large phi
// keeps its accuracy; lchoose = log choose(n, y). Without its last term,
// trv_lgamma_shift(log_phi, n), which depends on the trait and n alone.
template <class Type>
Type trv_dbetabinom_logit_head(Type y, Type n, Type lchoose, Type eta, Type log_phi) {
  Type u = trv_logspace_add_value(Type(0), Type(-eta));  // -log mu
  Type v = trv_logspace_add_value(Type(0), eta);         // -log(1 - mu)
  return lchoose - u * y - v * (n - y) + trv_lgamma_shift(Type(log_phi - u), y) +
         trv_lgamma_shift(Type(log_phi - v), Type(n - y));
}

#include "density_tensors.hpp"

namespace atomic {
// Masks: one digit per input, 1 for an input with derivatives. The operators take their
// derivatives in closed form (density_tensors.hpp).
TMB_BIND_ATOMIC(trv_dnbinom_count_term, 011, ::trv_dnbinom_count_row(x[0], x[1], x[2]))
TMB_BIND_ATOMIC(trv_dnbinom_size_term, 11, ::trv_dnbinom_size_row(x[0], x[1]))
TMB_BIND_ATOMIC(trv_dnbinom1_mu_phi, 0011, ::trv_dnbinom1_row(x[0], x[1], x[2], x[3]))
TMB_BIND_ATOMIC(trv_log1m_nbinom_p0, 11, ::trv_log1m_nbinom_p0_row(x[0], x[1]))
TMB_BIND_ATOMIC(trv_dgamma_deviance, 01, ::trv_dgamma_deviance_row(x[0], x[1]))
TMB_BIND_ATOMIC(trv_dbeta_logit, 011, ::trv_dbeta_logit_row(x[0], x[1], x[2]))
TMB_BIND_ATOMIC(trv_dbetabinom_logit_head, 00011,
                ::trv_dbetabinom_logit_head_row(x[0], x[1], x[2], x[3], x[4]))
TMB_BIND_ATOMIC(trv_dbinom_logit, 0001, ::trv_dbinom_logit_row(x[0], x[1], x[2], x[3]))
TMB_BIND_ATOMIC(trv_dbinom_robust, 001, ::trv_dbinom_robust_row(x[0], x[1], x[2]))
TMB_BIND_ATOMIC(trv_log_ppois_upper, 01, ::trv_log_ppois_upper_row(x[0], x[1]))
TMB_BIND_ATOMIC(trv_log1p_ratio, 1, ::trv_log1p_ratio_row(x[0]))
TMB_BIND_ATOMIC(trv_log1mexp_neg_exp, 1, ::trv_log1mexp_neg_exp_row(x[0]))
TMB_BIND_ATOMIC(trv_logspace_add, 11, ::trv_logspace_add_row(x[0], x[1]))
}  // namespace atomic

// The operator's inputs, then the derivative order 0 that TMB's bound atomics expect last.
template <class Type>
CppAD::vector<Type> trv_atomic_args(std::initializer_list<Type> args) {
  CppAD::vector<Type> tx(args.size() + 1);
  size_t k = 0;
  for (const Type& a : args) tx[k++] = a;
  tx[k] = Type(0);
  return tx;
}

// The two parts that depend on the mean as two operators of two inputs each (cheaper to
// differentiate three times than one of three inputs), joined as the kernel joins them. A count of
// 0 has no count part.
template <class Type>
Type trv_dnbinom_from_shift_atomic(Type y, Type lgy1, Type lgs, Type log_mu, Type log_size) {
  Type count = (!CppAD::Variable(y) && asDouble(y) == 0)
                   ? Type(0)
                   : atomic::trv_dnbinom_count_term(trv_atomic_args<Type>({y, log_mu, log_size}))[0];
  Type size = atomic::trv_dnbinom_size_term(trv_atomic_args<Type>({log_mu, log_size}))[0];
  return ((lgs + count) - lgy1) - size;
}

template <class Type>
Type trv_dnbinom1_mu_phi_atomic(Type y, Type lgy1, Type log_mu, Type log_phi) {
  return atomic::trv_dnbinom1_mu_phi(trv_atomic_args<Type>({y, lgy1, log_mu, log_phi}))[0];
}

template <class Type>
Type trv_log1m_nbinom_p0_atomic(Type log_mu, Type log_size) {
  return atomic::trv_log1m_nbinom_p0(trv_atomic_args<Type>({log_mu, log_size}))[0];
}

template <class Type>
Type trv_dgamma_deviance_atomic(Type y, Type log_mu) {
  return atomic::trv_dgamma_deviance(trv_atomic_args<Type>({y, log_mu}))[0];
}

template <class Type>
Type trv_dbeta_logit_atomic(Type y, Type eta, Type log_phi) {
  return atomic::trv_dbeta_logit(trv_atomic_args<Type>({y, eta, log_phi}))[0];
}

template <class Type>
Type trv_dbetabinom_logit_head_atomic(Type y, Type n, Type lchoose, Type eta, Type log_phi) {
  return atomic::trv_dbetabinom_logit_head(trv_atomic_args<Type>({y, n, lchoose, eta, log_phi}))[0];
}

// y and n are data: they carry no derivative.
template <class Type>
Type trv_dbinom_logit_atomic(Type lchoose, Type y, Type n, Type eta) {
  return atomic::trv_dbinom_logit(trv_atomic_args<Type>({lchoose, y, n, eta}))[0];
}

// TMB's dbinom_robust(y, n, eta, true), its value to the bit (TMB's formula in the operator, and
// lchoose added after it as TMB adds it), as one operator with closed-form derivatives in place
// of TMB's, which come from nested forward scalars.
template <class Type>
Type trv_dbinom_robust_atomic(Type y, Type n, Type eta) {
  Type ans = atomic::trv_dbinom_robust(trv_atomic_args<Type>({y, n, eta}))[0];
  if (n > 1) ans += lgamma(n + 1.) - lgamma(y + 1.) - lgamma(n - y + 1.);
  return ans;
}

// log P(Y >= lim), Y Poisson with log mean eta; lim (>= 1) is data.
template <class Type>
Type trv_log_ppois_upper_atomic(Type lim, Type eta) {
  return atomic::trv_log_ppois_upper(trv_atomic_args<Type>({lim, eta}))[0];
}

template <class Type>
Type trv_log1p_ratio_atomic(Type x) {
  return atomic::trv_log1p_ratio(trv_atomic_args<Type>({x}))[0];
}

template <class Type>
Type trv_log1mexp_neg_exp_atomic(Type x) {
  return atomic::trv_log1mexp_neg_exp(trv_atomic_args<Type>({x}))[0];
}

// TMB's logspace_add (its value to the bit, and its reductions of a constant -Inf while taping)
// with derivatives in closed form: the zero class of the zero-inflated families, whose third
// derivatives the Laplace approximation asks for at every row with a zero.
template <class Type>
Type trv_logspace_add_atomic(Type a, Type b) {
  if (!CppAD::Variable(a) && a == Type(-INFINITY)) return b;
  if (!CppAD::Variable(b) && b == Type(-INFINITY)) return a;
  return atomic::trv_logspace_add(trv_atomic_args<Type>({a, b}))[0];
}

#endif

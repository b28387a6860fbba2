// The half log-determinant f(v) = 1/2 log det(X' diag(exp(v)) X) of the weighted information
// matrix on TMB's tape, as three atomic functions whose double bodies call basis_stats:
//
//   lb_basis_value(x) -> [f(v), status]   reverse: records lb_basis_grad
//   lb_basis_grad(x)  -> df/dv (n)        reverse: records lb_basis_hvp with the adjoints as d
//   lb_basis_hvp(xd)  -> H d (n)          reverse: refused (a third order in v)
//
// so a recorded objective containing f can be differentiated through order 2 in v. X is data: it
// never receives an adjoint, and neither do n, p or the status output.
//
// Input vector x (length n (p + 1) + 2): x[0] = n, x[1] = p, x[2 + i] = v_i,
// x[2 + n + j n + i] = X(i, j); lb_basis_hvp appends the direction d (n more entries).
//
// Numerical failure is never an R error: the outputs become NaN and the status output carries
// basis_stats' code. The engine (mspl/basis/basis_engine.hpp) and mspl/atomic_define.hpp must be
// included before this header.
#ifndef TARVELLE_MSPL_LOGDET_ATOMIC_HPP
#define TARVELLE_MSPL_LOGDET_ATOMIC_HPP

#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>
#include "atomic_define.hpp"

#define TRV_DERIVATIVE_ORDER_UNSUPPORTED \
  "DERIVATIVE_ORDER_UNSUPPORTED: v8 supports the fixed-only TMB path through order 2"

namespace trv_logdet_detail {

// n (or p) as the int held in an input entry; the operators read it when they are created.
inline int count_of(double x) { return x > 0 ? static_cast<int>(x) : 0; }
inline int count_of(const TMBad::ad_aug& x) { return count_of(x.Value()); }

// The bodies read their input through operator[] only: a CppAD vector in the entries, or a view
// of the tape's values in the operators' double sweeps (see below), which spares a copy of the
// n (p + 1) + 2 inputs per sweep.
template <class Input, class Output>
void value_body(const Input& tx, Output& ty) {
  double value = R_NaN;
  std::vector<double> gradient;
  const bool ok = basis_stats(tx, value, gradient, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  ty[0] = ok ? value : R_NaN;
  // Read after the call: basis_stats leaves its code also on failure.
  ty[1] = static_cast<double>(v8_status);
}

// The gradient (n entries, NaN on failure) into `g`.
template <class Input>
void gradient_of(const Input& tx, std::vector<double>& g) {
  const int n = count_of(tx[0]);
  double value = R_NaN;
  const bool ok = basis_stats(tx, value, g, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!ok) g.assign(static_cast<std::size_t>(n), R_NaN);
}

template <class Input, class Output>
void grad_body(const Input& tx, Output& ty) {
  const int n = count_of(tx[0]);
  std::vector<double> gradient;
  gradient_of(tx, gradient);
  for (int i = 0; i < n; ++i) ty[i] = gradient[i];
}

template <class Input, class Output>
void hvp_body(const Input& tx, Output& ty) {
  const int n = count_of(tx[0]);
  const int p = count_of(tx[1]);
  const std::size_t d0 = static_cast<std::size_t>(n) * (p + 1) + 2;
  std::vector<double> d(n), product;
  for (int i = 0; i < n; ++i) d[i] = tx[d0 + i];
  double value = R_NaN;
  std::vector<double> gradient;
  const bool ok = basis_stats(tx, value, gradient, &d, &product, nullptr, nullptr, nullptr, nullptr);
  for (int i = 0; i < n; ++i) ty[i] = ok ? product[i] : R_NaN;
}

// The input values of an operator in a double sweep, read in place on the tape.
template <class Args>
struct TapeInputs {
  const Args& args;
  double operator[](std::size_t i) const { return args.x(static_cast<TMBad::Index>(i)); }
};
template <class Args>
TapeInputs<Args> tape_inputs(const Args& args) { return TapeInputs<Args>{args}; }

// Outputs of an operator in a double forward sweep, written in place.
struct TapeOutputs {
  TMBad::ForwardArgs<double>& args;
  double& operator[](std::size_t i) { return args.y(static_cast<TMBad::Index>(i)); }
};

}  // namespace trv_logdet_detail

TMB_ATOMIC_VECTOR_FUNCTION_DECLARE(lb_basis_value)
TMB_ATOMIC_VECTOR_FUNCTION_DECLARE(lb_basis_grad)
TMB_ATOMIC_VECTOR_FUNCTION_DECLARE(lb_basis_hvp)

// Reverse: the input adjoints of v are py[0] times the gradient; the status output's adjoint is
// ignored. On a replayed sweep lb_basis_grad records a gradient operator.
TRV_ATOMIC_VECTOR_FUNCTION_DEFINE(
    lb_basis_value, 2,
    trv_logdet_detail::value_body(tx, ty);
    ,
    const int n = trv_logdet_detail::count_of(tx[0]);
    for (size_t i = 0; i < px.size(); ++i) px[i] = Type(0);
    CppAD::vector<Type> g = lb_basis_grad(tx);
    for (int i = 0; i < n; ++i) px[2 + i] = py[0] * g[i];
)

// Reverse: the input adjoints of v are H py (H symmetric), from lb_basis_hvp with the output
// adjoints as its direction.
TRV_ATOMIC_VECTOR_FUNCTION_DEFINE(
    lb_basis_grad, trv_logdet_detail::count_of(tx[0]),
    trv_logdet_detail::grad_body(tx, ty);
    ,
    const int n = trv_logdet_detail::count_of(tx[0]);
    const int p = trv_logdet_detail::count_of(tx[1]);
    const size_t len = static_cast<size_t>(n) * (p + 1) + 2;
    CppAD::vector<Type> z(len + n);
    for (size_t i = 0; i < len; ++i) z[i] = tx[i];
    for (int i = 0; i < n; ++i) z[len + i] = py[i];
    CppAD::vector<Type> h = lb_basis_hvp(z);
    for (size_t i = 0; i < px.size(); ++i) px[i] = Type(0);
    for (int i = 0; i < n; ++i) px[2 + i] = h[i];
)

// The Hessian-vector product is the last order: its reverse refuses (a third order in v).
TRV_ATOMIC_LAST_ORDER_DEFINE(
    lb_basis_hvp, trv_logdet_detail::count_of(tx[0]),
    trv_logdet_detail::hvp_body(tx, ty),
    TRV_DERIVATIVE_ORDER_UNSUPPORTED)

// Double sweeps of the three operators read their n (p + 1) + 2 inputs in place instead of copying
// them (the design alone is n p numbers, and a fit sweeps the tape at every objective evaluation).
template <>
inline void lb_basis_valueOp<void>::forward(TMBad::ForwardArgs<double> _args_) {
  trv_logdet_detail::TapeOutputs ty{_args_};
  trv_logdet_detail::value_body(trv_logdet_detail::tape_inputs(_args_), ty);
}
template <>
inline void lb_basis_gradOp<void>::forward(TMBad::ForwardArgs<double> _args_) {
  trv_logdet_detail::TapeOutputs ty{_args_};
  trv_logdet_detail::grad_body(trv_logdet_detail::tape_inputs(_args_), ty);
}
template <>
inline void lb_basis_hvpOp<void>::forward(TMBad::ForwardArgs<double> _args_) {
  trv_logdet_detail::TapeOutputs ty{_args_};
  trv_logdet_detail::hvp_body(trv_logdet_detail::tape_inputs(_args_), ty);
}

// The double reverse of the value: the adjoints of v grow by py[0] times the gradient. n, p and X
// would receive exact zeros, which change nothing, so they are not touched (nor is the gradient's
// input copied): two passes over n (p + 1) numbers fewer per gradient sweep.
template <>
template <>
inline void lb_basis_valueOp<void>::reverse<double>(TMBad::ReverseArgs<double> _args_) {
  const int n = trv_logdet_detail::count_of(_args_.x(0));
  std::vector<double> g;
  trv_logdet_detail::gradient_of(trv_logdet_detail::tape_inputs(_args_), g);
  const double py0 = _args_.dy(0);
  for (int i = 0; i < n; ++i) _args_.dx(static_cast<TMBad::Index>(2 + i)) += py0 * g[static_cast<std::size_t>(i)];
}

namespace trv_logdet_detail {

// Before an operator is recorded, its constant inputs go on the tape once per distinct value (bit
// for bit), each input referring to its value's tape entry: a long-format design is mostly zeros
// and repeats its covariates across traits, and each of its n p constants would otherwise become
// an operator of its own for every pass over the tape to carry. The values are the same, and the
// design receives no derivative. Nothing is done when every input is a constant (the entry then
// evaluates in double and records nothing) or on the double build.
inline void tape_constants_once(CppAD::vector<double>&) {}
inline void tape_constants_once(CppAD::vector<TMBad::ad_aug>& x) {
  bool any_variable = false;
  for (size_t i = 0; i < x.size() && !any_variable; ++i) any_variable = !x[i].constant();
  if (!any_variable) return;
  std::unordered_map<std::uint64_t, TMBad::ad_aug> placed;
  for (size_t i = 0; i < x.size(); ++i) {
    if (!x[i].constant()) continue;
    const double value = x[i].Value();
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    auto it = placed.find(bits);
    if (it == placed.end()) {
      x[i].addToTape();
      it = placed.emplace(bits, x[i]).first;
    }
    x[i] = it->second;
  }
}

}  // namespace trv_logdet_detail

// [f(v), status] for the first n = rows(X) entries of v. n and p enter as constants, so only v
// (and X, as constants on the AD build) reach the operator's inputs.
template <class Type>
tmbutils::vector<Type> trv_mspl_atomic_half_logdet(const tmbutils::vector<Type>& v,
                                                   const tmbutils::matrix<Type>& X) {
  const int n = X.rows();
  const int p = X.cols();
  CppAD::vector<Type> x(static_cast<size_t>(n) * (p + 1) + 2);
  x[0] = Type(n);
  x[1] = Type(p);
  for (int i = 0; i < n; ++i) x[2 + i] = v[i];
  for (int j = 0; j < p; ++j)
    for (int i = 0; i < n; ++i) x[2 + n + static_cast<size_t>(j) * n + i] = X(i, j);
  trv_logdet_detail::tape_constants_once(x);
  CppAD::vector<Type> y = lb_basis_value(x);
  tmbutils::vector<Type> out(2);
  out[0] = y[0];
  out[1] = y[1];
  return out;
}

#endif

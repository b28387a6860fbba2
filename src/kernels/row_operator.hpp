// One operator per row for the rows whose derivatives are written out in closed form: a Row type
// gives the row's value and its derivative tensors in double, and trv_row_op makes the operator
// of each order, whose reverse sweep records (or in double evaluates) the next order, to the
// third (what the Laplace approximation asks for: its outer gradient differentiates the Hessian
// in the random effects). The differences, constants and chain rules that would otherwise stand
// around an operator on every derivative tape are formed in double inside it.
//
// A Row has:
//   nin, nact       its inputs, of which the last nact carry derivatives (the others are data,
//                   or terms whose derivatives the active inputs' already hold);
//   value(x)        the row's value, the kernel's formula in double;
//   tensor<O>(x, t) the O-th derivatives in the active inputs into t (nact^O entries, the first
//                   index fastest); it may return false instead, for a tensor of zeros;
//   name()          the operator's name.
#ifndef TARVELLE_KERNELS_ROW_OPERATOR_HPP
#define TARVELLE_KERNELS_ROW_OPERATOR_HPP

#include <vector>
#include "forward_scalar.hpp"

// The slots of an order-O tensor in n inputs, flattened with the first index fastest: c[m][k],
// the number of derivatives slot m takes in input k. Formed at compile time.
template <int n, int O>
struct trv_tensor_slots {
  unsigned char c[trv_ipow(n, O)][n];
  constexpr trv_tensor_slots() : c() {
    for (int m = 0; m < trv_ipow(n, O); ++m)
      for (int k = 0, q = m; k < O; ++k, q /= n) ++c[m][q % n];
  }
};
template <int n, int O>
inline constexpr trv_tensor_slots<n, O> trv_tensor_slot_table{};

namespace atomic {
template <class Row, int order>
struct trv_row_op : TMBad::global::Operator<Row::nin, trv_ipow(Row::nact, order)> {
  static const int nin = Row::nin, nact = Row::nact, first = Row::nin - Row::nact;
  static const int nout = trv_ipow(Row::nact, order);
  static const bool add_forward_replay_copy = true;
  static std::vector<TMBad::ad_plain> record(const std::vector<TMBad::ad_plain>& x) {
    TMBad::OperatorPure* op = TMBad::get_glob()->getOperator<trv_row_op>();
    return TMBad::get_glob()->add_to_stack<trv_row_op>(op, x);
  }
  template <class Type>
  void forward(TMBad::ForwardArgs<Type>&) {
    Rf_error("Un-implemented method request");
  }
  void forward(TMBad::ForwardArgs<double>& args) {
    double x[nin];
    for (int i = 0; i < nin; ++i) x[i] = args.x(i);
    if constexpr (order == 0) {
      args.y(0) = Row::value(x);
    } else {
      double t[nout];
      const bool live = Row::template tensor<order>(x, t);
      for (int m = 0; m < nout; ++m) args.y(m) = live ? t[m] : 0.0;
    }
  }
  void reverse(TMBad::ReverseArgs<double>& args) {
    if constexpr (order >= 3) {
      Rf_error("Tarvelle_multi: %s has derivatives to the third order only", Row::name());
    } else {
      double x[nin], t[nout * nact], dx[nact] = {};
      for (int i = 0; i < nin; ++i) x[i] = args.x(i);
      if (!Row::template tensor<order + 1>(x, t)) return;
      for (int c = 0; c < nout; ++c) {
        const double w = args.dy(c);
        if (w == 0) continue;  // most outputs of a derivative are never read
        for (int k = 0; k < nact; ++k) dx[k] += t[k + nact * c] * w;
      }
      for (int k = 0; k < nact; ++k) args.dx(first + k) += dx[k];
    }
  }
  void reverse(TMBad::ReverseArgs<TMBad::ad_aug>& args) {
    if constexpr (order >= 3) {
      Rf_error("Tarvelle_multi: %s has derivatives to the third order only", Row::name());
    } else {
      std::vector<TMBad::ad_plain> x(nin);
      for (int i = 0; i < nin; ++i) x[i] = TMBad::ad_plain(args.x(i));
      std::vector<TMBad::ad_plain> t = trv_row_op<Row, order + 1>::record(x);
      for (int c = 0; c < nout; ++c) {
        const TMBad::ad_aug w = args.dy(c);
        if (w.constant() && w.Value() == 0) continue;
        for (int k = 0; k < nact; ++k) args.dx(first + k) += TMBad::ad_aug(t[k + nact * c]) * w;
      }
    }
  }
  void reverse(TMBad::ReverseArgs<TMBad::Writer>&) { Rf_error("Un-implemented method request"); }
  const char* op_name() { return Row::name(); }
};
}  // namespace atomic

// The row as one operator (a constant when every input is constant); in double, its value.
template <class Row>
double trv_row_atomic(std::initializer_list<double> in) {
  double x[Row::nin];
  int i = 0;
  for (double v : in) x[i++] = v;
  return Row::value(x);
}
template <class Row>
TMBad::ad_aug trv_row_atomic(std::initializer_list<TMBad::ad_aug> in) {
  bool constant = true;
  for (const TMBad::ad_aug& v : in) constant = constant && v.constant();
  if (constant) {
    double x[Row::nin];
    int i = 0;
    for (const TMBad::ad_aug& v : in) x[i++] = v.Value();
    return Row::value(x);
  }
  std::vector<TMBad::ad_plain> x(in.begin(), in.end());
  return atomic::trv_row_op<Row, 0>::record(x)[0];
}

#endif

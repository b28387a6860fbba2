// One operator per row for the rows whose derivatives are written out in closed form: a Row type
// gives the row's value and its derivative tensors in double, and trv_row_op makes the operator
// of each order, whose reverse sweep records (or in double evaluates) the next order, to the
// third (what the Laplace approximation asks for: its outer gradient differentiates the Hessian
// in the random effects). The differences, constants and chain rules that would otherwise stand
// around an operator on every derivative tape are formed in double inside it.
//
// A Row has:
//   nin, nact        its inputs, of which the last nact carry derivatives (the others are data,
//                    or terms whose derivatives the active inputs' already hold);
//   value(x)         the row's value, the kernel's formula in double;
//   entries<O>(x, e) the distinct O-th derivatives in the active inputs into e (at most
//                    TRV_ROW_ENTRIES of them), or false for a tensor of zeros;
//   entry(c)         constexpr: the index in e of the derivative that takes c[k] derivatives in
//                    active input k;
//   name()           the operator's name.
// The O-th derivative tensor, flattened with the first index fastest, is then e[slot[m]]: most of
// its nact^O entries repeat a few values, and a reverse sweep reads only those whose adjoints are
// nonzero.
#ifndef TARVELLE_KERNELS_ROW_OPERATOR_HPP
#define TARVELLE_KERNELS_ROW_OPERATOR_HPP

#include <vector>
#include "forward_scalar.hpp"

#define TRV_ROW_ENTRIES 16

// slot[m]: the index in e of slot m of Row's order-O tensor. Formed at compile time.
template <class Row, int O>
struct trv_row_slots {
  static const int n = Row::nact, size = trv_ipow(Row::nact, O);
  unsigned char slot[size];
  constexpr trv_row_slots() : slot() {
    for (int m = 0; m < size; ++m) {
      unsigned char c[n] = {};
      for (int k = 0, q = m; k < O; ++k, q /= n) ++c[q % n];
      slot[m] = (unsigned char)Row::entry(c);
    }
  }
};
template <class Row, int O>
inline constexpr trv_row_slots<Row, O> trv_row_slot_table{};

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
    trv_stop("Un-implemented method request");
  }
  void forward(TMBad::ForwardArgs<double>& args) {
    double x[nin];
    for (int i = 0; i < nin; ++i) x[i] = args.x(i);
    if constexpr (order == 0) {
      args.y(0) = Row::value(x);
    } else {
      double e[TRV_ROW_ENTRIES];
      const bool live = Row::template entries<order>(x, e);
      const auto& s = trv_row_slot_table<Row, order>;
      for (int m = 0; m < nout; ++m) args.y(m) = live ? e[s.slot[m]] : 0.0;
    }
  }
  void reverse(TMBad::ReverseArgs<double>& args) {
    if constexpr (order >= 3) {
      trv_stop("Tarvelle_multi: %s has derivatives to the third order only", Row::name());
    } else {
      double x[nin], e[TRV_ROW_ENTRIES], dx[nact] = {};
      for (int i = 0; i < nin; ++i) x[i] = args.x(i);
      if (!Row::template entries<order + 1>(x, e)) return;
      const auto& s = trv_row_slot_table<Row, order + 1>;
      for (int c = 0; c < nout; ++c) {
        const double w = args.dy(c);
        if (w == 0) continue;  // most outputs of a derivative are never read
        for (int k = 0; k < nact; ++k) dx[k] += e[s.slot[k + nact * c]] * w;
      }
      for (int k = 0; k < nact; ++k) args.dx(first + k) += dx[k];
    }
  }
  void reverse(TMBad::ReverseArgs<TMBad::ad_aug>& args) {
    if constexpr (order >= 3) {
      trv_stop("Tarvelle_multi: %s has derivatives to the third order only", Row::name());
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
  void reverse(TMBad::ReverseArgs<TMBad::Writer>&) { trv_stop("Un-implemented method request"); }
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

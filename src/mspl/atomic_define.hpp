// The package's own atomic vector functions on TMB's scheme (tmbad_atomic_macro.hpp): a double
// entry, an AD entry (constant inputs evaluate in double, otherwise one operator goes on the tape)
// and the operator with its double forward, its replay and its reverse. Two differences from TMB's
// TMB_ATOMIC_VECTOR_FUNCTION_DEFINE:
// - the source-writer slots do nothing (the operators have no source form): TMB's assert in those
//   slots aborts R under TMB_SAFEBOUNDS when a tape is printed as source; the index-moving slots
//   stay the base's, which advance or move back around the empty writer;
// - TRV_ATOMIC_LAST_ORDER_DEFINE makes an operator whose reverse is refused (a derivative order
//   beyond the last one the function supports): the refusal comes before anything is allocated,
//   outside a template evaluation the refusal is R's error, which does not return, and vectors
//   allocated before it would leak on every refusal;
//   and a sweep whose output adjoints are all zero contributes nothing and returns, whatever the
//   number of outputs, so a sweep that merely passes through (a Hessian tape reversed with zero
//   weights) is not taken for a request of a higher order.
// Forward declarations are TMB's TMB_ATOMIC_VECTOR_FUNCTION_DECLARE.
#ifndef TARVELLE_MSPL_ATOMIC_DEFINE_HPP
#define TARVELLE_MSPL_ATOMIC_DEFINE_HPP

namespace trv_atomic_detail {

// An adjoint that certainly contributes nothing: a double zero, or on a replayed sweep a constant
// zero (a variable adjoint whose value happens to be 0 is still a dependence to differentiate).
inline bool adjoint_is_zero(double a) { return a == 0; }
inline bool adjoint_is_zero(const TMBad::ad_aug& a) { return a.constant() && a.Value() == 0; }

}  // namespace trv_atomic_detail

#define TRV_ATOMIC_OP_COMMON(ATOMIC_NAME, ATOMIC_DOUBLE)                  \
  typedef TMBad::global::DynamicInputOutputOperator Base;                 \
  ATOMIC_NAME##Op(TMBad::Index n, TMBad::Index m) : Base(n, m) {}         \
  const char* op_name() { return #ATOMIC_NAME; }                          \
  static const bool add_static_identifier = true;                         \
  void forward(TMBad::ForwardArgs<TMBad::Scalar> _args_) {                \
    CppAD::vector<TMBad::Scalar> tx(this->input_size());                  \
    CppAD::vector<TMBad::Scalar> ty(this->output_size());                 \
    for (size_t i = 0; i < tx.size(); i++) tx[i] = _args_.x(i);           \
    ATOMIC_DOUBLE;                                                        \
    for (size_t i = 0; i < ty.size(); i++) _args_.y(i) = ty[i];           \
  }                                                                       \
  void forward(TMBad::ForwardArgs<TMBad::Replay> _args_) {                \
    CppAD::vector<TMBad::Replay> tx(this->input_size());                  \
    for (size_t i = 0; i < tx.size(); i++) tx[i] = _args_.x(i);           \
    CppAD::vector<TMBad::Replay> ty = ATOMIC_NAME(tx);                    \
    for (size_t i = 0; i < ty.size(); i++) _args_.y(i) = ty[i];           \
  }                                                                       \
  void forward(TMBad::ForwardArgs<TMBad::Writer>&) {}                     \
  void reverse(TMBad::ReverseArgs<TMBad::Writer>&) {}

#define TRV_ATOMIC_ENTRIES(ATOMIC_NAME, OUTPUT_DIM, ATOMIC_DOUBLE)        \
  template <class dummy>                                                  \
  CppAD::vector<double> ATOMIC_NAME(const CppAD::vector<double>& tx) {    \
    CppAD::vector<double> ty(OUTPUT_DIM);                                 \
    ATOMIC_DOUBLE;                                                        \
    return ty;                                                            \
  }                                                                       \
  template <class dummy>                                                  \
  CppAD::vector<TMBad::ad_aug> ATOMIC_NAME(                               \
      const CppAD::vector<TMBad::ad_aug>& tx) {                           \
    TMBad::Index n = tx.size();                                           \
    TMBad::Index m = OUTPUT_DIM;                                          \
    typedef ATOMIC_NAME##Op<> OP;                                         \
    bool all_constant = true;                                             \
    for (size_t i = 0; i < tx.size(); i++) all_constant &= tx[i].constant(); \
    CppAD::vector<TMBad::ad_aug> ty(m);                                   \
    if (all_constant) {                                                   \
      CppAD::vector<double> xd(tx.size());                                \
      for (size_t i = 0; i < xd.size(); i++) xd[i] = tx[i].Value();       \
      CppAD::vector<double> yd = ATOMIC_NAME(xd);                         \
      for (size_t i = 0; i < yd.size(); i++) ty[i] = yd[i];               \
    } else {                                                              \
      TMBad::OperatorPure* pOp = TMBad::get_glob()->getOperator<OP>(n, m); \
      std::vector<TMBad::ad_plain> x(&tx[0], &tx[0] + tx.size());         \
      std::vector<TMBad::ad_plain> y =                                    \
          TMBad::get_glob()->add_to_stack<OP>(pOp, x);                    \
      for (size_t i = 0; i < y.size(); i++) ty[i] = y[i];                 \
    }                                                                     \
    return ty;                                                            \
  }

// An atomic function with a reverse (ATOMIC_REVERSE sets px from tx, ty and py, in the operator's
// Type: double, or ad_aug on a replayed sweep, where it records further operators).
#define TRV_ATOMIC_VECTOR_FUNCTION_DEFINE(ATOMIC_NAME, OUTPUT_DIM, ATOMIC_DOUBLE, ATOMIC_REVERSE) \
  template <class dummy = void>                                           \
  struct ATOMIC_NAME##Op : TMBad::global::DynamicInputOutputOperator {    \
    TRV_ATOMIC_OP_COMMON(ATOMIC_NAME, ATOMIC_DOUBLE)                      \
    template <class Type>                                                 \
    void reverse(TMBad::ReverseArgs<Type> _args_) {                       \
      if (isDouble<Type>::value && this->output_size() == 1 &&            \
          _args_.dy(0) == Type(0))                                        \
        return;                                                           \
      CppAD::vector<Type> tx(this->input_size());                         \
      CppAD::vector<Type> ty(this->output_size());                        \
      CppAD::vector<Type> px(this->input_size());                         \
      CppAD::vector<Type> py(this->output_size());                        \
      for (size_t i = 0; i < tx.size(); i++) tx[i] = _args_.x(i);         \
      for (size_t i = 0; i < ty.size(); i++) ty[i] = _args_.y(i);         \
      for (size_t i = 0; i < py.size(); i++) py[i] = _args_.dy(i);        \
      ATOMIC_REVERSE;                                                     \
      for (size_t i = 0; i < px.size(); i++) _args_.dx(i) += px[i];       \
    }                                                                     \
  };                                                                      \
  TRV_ATOMIC_ENTRIES(ATOMIC_NAME, OUTPUT_DIM, ATOMIC_DOUBLE)

// An atomic function of the last supported order: its reverse stops with trv_stop(MESSAGE).
#define TRV_ATOMIC_LAST_ORDER_DEFINE(ATOMIC_NAME, OUTPUT_DIM, ATOMIC_DOUBLE, MESSAGE) \
  template <class dummy = void>                                           \
  struct ATOMIC_NAME##Op : TMBad::global::DynamicInputOutputOperator {    \
    TRV_ATOMIC_OP_COMMON(ATOMIC_NAME, ATOMIC_DOUBLE)                      \
    template <class Type>                                                 \
    void reverse(TMBad::ReverseArgs<Type> _args_) {                       \
      for (TMBad::Index i = 0; i < this->output_size(); ++i)              \
        if (!trv_atomic_detail::adjoint_is_zero(_args_.dy(i))) trv_stop(MESSAGE); \
    }                                                                     \
  };                                                                      \
  TRV_ATOMIC_ENTRIES(ATOMIC_NAME, OUTPUT_DIM, ATOMIC_DOUBLE)

#endif

// Branch helpers over Type.
//
// Every branch on a Type value goes through TMB's conditional expressions so that a tape recorded
// at one parameter value stays valid at any other: both branches are recorded, and each branch
// reads its own clamped copy of the input so that the branch not taken stays finite.
#ifndef TARVELLE_KERNELS_COND_HPP
#define TARVELLE_KERNELS_COND_HPP

#include "forward_scalar.hpp"

// min(x, c). At a tie both clamps return x (the same value as c), so that a branch selected at its
// own switch point keeps the derivative of its input there instead of that of a constant.
template <class Type>
Type trv_min(Type x, Type c) {
  return CppAD::CondExpGt(x, c, c, x);
}

// max(x, c)
template <class Type>
Type trv_max(Type x, Type c) {
  return CppAD::CondExpLt(x, c, c, x);
}

// min(max(x, lo), hi)
template <class Type>
Type trv_clamp(Type x, Type lo, Type hi) {
  return trv_min(trv_max(x, lo), hi);
}

#endif

// Tarvelle's one translation unit: TMB, then the package's sections, then the model template.

// Boost's headers come before TMB's: R's headers define macros (length, error, ...) that break
// Boost when it is included after them.
#include <boost/multiprecision/cpp_int.hpp>
#include <boost/multiprecision/cpp_dec_float.hpp>

// Registers TMB's routines and C-callables under the package's name, with dynamic lookup off.
#define TMB_LIB_INIT R_init_Tarvelle
#include <TMB.hpp>

#include "model/ids.hpp"
#include "kernels/kernels.hpp"
#include "mspl/scalar.hpp"

template <class Type>
Type objective_function<Type>::operator()() {
  // Placeholder body until the model template lands: one parameter, zero objective.
  PARAMETER_VECTOR(b_fix);
  return Type(0) * b_fix.sum();
}

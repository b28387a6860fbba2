// Tarvelle's one translation unit: TMB, then the package's sections, then the model template.

// Boost's headers come before TMB's: R's headers define macros (length, error, ...) that break
// Boost when it is included after them.
#include <boost/multiprecision/cpp_int.hpp>
#include <boost/multiprecision/cpp_dec_float.hpp>

// Registers TMB's routines and C-callables under the package's name, with dynamic lookup off.
#define TMB_LIB_INIT R_init_Tarvelle
#include <TMB.hpp>

// TMB's DATA_*/PARAMETER_*/REPORT macros act on `obj`, so that the sections can use them outside
// operator(); every function that uses them takes `objective_function<Type>* obj`.
#undef TMB_OBJECTIVE_PTR
#define TMB_OBJECTIVE_PTR obj

#include "model/ids.hpp"
#include "kernels/kernels.hpp"
#include "mspl/scalar.hpp"
#include "model/intake.hpp"
#include "model/checks.hpp"

template <class Type>
Type objective_function<Type>::operator()() {
  objective_function<Type>* obj = this;
  trv_intake<Type> in;
  trv_read_inputs(obj, in);
  trv_refuse_unbuilt(in);
  trv_check_rows(in);
  // Placeholder objective until the frame lands: zero, but tied to b_fix so the tape has a value.
  return Type(0) + Type(0) * in.b_fix.sum();
}

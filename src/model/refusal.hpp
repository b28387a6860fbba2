// Refusals of the evaluation. A refusal raised while the model template runs is thrown, so that
// the stack unwinds and every container of the evaluation is freed on the way out; the template
// catches it and raises the R error with the same text once nothing of it is left. Elsewhere (an
// operator's sweep started by TMB outside the template) nothing of the package would catch it,
// so there it is R's error at once, as before.
#ifndef TARVELLE_MODEL_REFUSAL_HPP
#define TARVELLE_MODEL_REFUSAL_HPP

#include <cstdarg>
#include <cstdio>
#include <exception>

#include "../mspl/basis/basis_pass_through.hpp"

// The basis engine, which turns its own failures into status codes, lets a refusal pass.
struct trv_refusal : std::exception, basis_pass_through {
  char msg[8192];  // R's own error buffer is no longer
  const char* what() const noexcept override { return msg; }
};

// Depth of template evaluations on this thread whose catch is in place.
inline int& trv_refusal_depth() {
  static thread_local int depth = 0;
  return depth;
}

[[noreturn]] inline void trv_stop(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline void trv_stop(const char* fmt, ...) {
  trv_refusal e;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(e.msg, sizeof e.msg, fmt, ap);
  va_end(ap);
  if (trv_refusal_depth() > 0) throw e;
  Rf_error("%s", e.msg);
}

// Runs body(obj) with refusals thrown and caught. R errors raised by TMB's own code inside (its
// reading of the data and parameter lists) still jump out past this frame; R_UnwindProtect
// restores the depth on their way, so that a later refusal outside the template is never thrown
// where nothing catches it. Other exceptions (TMB's out-of-memory handling) pass through as before.
template <class Type, class Body>
Type trv_run_guarded(objective_function<Type>* obj, Body body) {
  struct frame {
    objective_function<Type>* obj;
    Body* body;
    Type value;
    int depth;
    bool refused;
    std::exception_ptr other;
    char msg[sizeof(trv_refusal::msg)];
  } f{obj, &body, Type(0), trv_refusal_depth(), false, nullptr, {0}};
  auto run = [](void* p) -> SEXP {
    frame* fr = static_cast<frame*>(p);
    ++trv_refusal_depth();
    try {
      fr->value = (*fr->body)(fr->obj);
    } catch (const trv_refusal& e) {
      std::snprintf(fr->msg, sizeof fr->msg, "%s", e.what());
      fr->refused = true;
    } catch (...) {
      fr->other = std::current_exception();
    }
    trv_refusal_depth() = fr->depth;
    return R_NilValue;
  };
  auto restore = [](void* p, Rboolean jump) {
    if (jump) trv_refusal_depth() = static_cast<frame*>(p)->depth;
  };
  SEXP token = PROTECT(R_MakeUnwindCont());
  R_UnwindProtect(run, &f, restore, &f, token);
  UNPROTECT(1);
  if (f.other) std::rethrow_exception(f.other);
  if (f.refused) Rf_error("%s", f.msg);
  return f.value;
}

#endif

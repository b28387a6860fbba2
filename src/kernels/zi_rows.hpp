// The zero rows of the zero-inflated Poisson family as one operator each: log(pi + (1 - pi)
// e^-mu) = logspace_add(log pi, log(1 - pi) - e^eta), as the family joins it from TMB's exp, a
// difference and the log-space sum. Recorded operation by operation, those three operators and
// their chain rules came again on the gradient and Hessian tapes of every row with a zero; here
// the chain rule is formed in double. The value is the same formula in the same order (the same
// bits); derivatives to third order are closed forms.
#ifndef TARVELLE_KERNELS_ZI_ROWS_HPP
#define TARVELLE_KERNELS_ZI_ROWS_HPP

#include "density_atomics.hpp"
#include "row_operator.hpp"

// Inputs (eta, a, c): a = log pi and c = log(1 - pi) formed once per trait, all three active.
// With m = e^eta, b = c - m and F = logspace_add(a, b), the derivatives of F in (a, b) are
// q = 1/(1 + e^(b - a)) and P = 1/(1 + e^(a - b)) at the first order, then (-1)^k G_O with k
// derivatives in b, G_O the O-th derivative of log(1 + e^x) at x = a - b. As b is c - m, a
// derivative in c is one in b, and one in eta brings b' = b'' = b''' = -m (Faa di Bruno).
struct trv_zi_poisson_zero_row {
  static const int nin = 3, nact = 3;
  static double value(const double* x) {
    return atomic::robust_utils::logspace_add(x[1], x[2] - std::exp(x[0]));
  }
  // e[4 k_a + k_c] holds the derivative with k_a in a and k_c in c, the rest in eta.
  static constexpr int entry(const unsigned char* c) { return 4 * c[1] + c[2]; }
  template <int O>
  static bool entries(const double* x, double* e) {
    const double m = std::exp(x[0]), xd = x[1] - (x[2] - m);
    const double P = 1 / (1 + std::exp(xd));
    // Where P underflows every term in m vanishes with it (P falls as e^-m); m itself may be
    // infinite there.
    const double mm = P > 0 ? m : 0;
    if (O == 1) {
      e[0] = -mm * P;
      e[4] = 1 / (1 + std::exp(-xd));
      e[1] = P;
      return true;
    }
    const double G2 = trv_log1pexp_deriv(xd, 2);
    if (O == 2) {
      e[0] = G2 * (mm * mm) - mm * P;
      e[4] = G2 * mm;
      e[1] = -G2 * mm;
      e[8] = G2;
      e[5] = -G2;
      e[2] = G2;
      return true;
    }
    const double G3 = trv_log1pexp_deriv(xd, 3), m2 = mm * mm;
    e[0] = (G3 * (m2 * mm) + 3 * G2 * m2) - mm * P;
    e[4] = G3 * m2 + G2 * mm;
    e[1] = -G3 * m2 - G2 * mm;
    e[8] = G3 * mm;
    e[5] = -G3 * mm;
    e[2] = G3 * mm;
    e[12] = G3;
    e[9] = -G3;
    e[6] = G3;
    e[3] = -G3;
    return true;
  }
  static const char* name() { return "trv_zi_poisson_zero"; }
};

// A zero of the zero-inflated Poisson family; log pi and log(1 - pi) as above. A constant
// log pi of -Inf (no inflation) leaves log(1 - pi) - e^eta, as TMB's logspace_add reduces it.
template <class Type>
Type trv_zi_poisson_zero_atomic(Type eta, Type log_pi, Type log_1mpi) {
  if (!CppAD::Variable(log_pi) && log_pi == Type(-INFINITY)) return Type(log_1mpi - exp(eta));
  return trv_row_atomic<trv_zi_poisson_zero_row>({eta, log_pi, log_1mpi});
}

#endif

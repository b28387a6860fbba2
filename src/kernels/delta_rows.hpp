// Hurdle rows with a positive response as one operator each: the binary part log P(y > 0) =
// TMB's dbinom_robust(1, 1, eta) and the positive part at the same eta, joined as the family
// joins them. Recorded operation by operation, the positive part put some eight operators per
// row on the joint tape beside the binary part's operator, and each of them on the gradient
// tapes. Values are the formulas in double, in their order (the same bits); derivatives to third
// order are closed forms. A row with y = 0 is the binary part alone, as before.
#ifndef TARVELLE_KERNELS_DELTA_ROWS_HPP
#define TARVELLE_KERNELS_DELTA_ROWS_HPP

#include "density_atomics.hpp"
#include "row_operator.hpp"
#include "gaussian_row.hpp"

// Lognormal hurdle, y > 0: log plogis(eta) + (log dnorm(ly, eta, sd) - ly) with ly = log y, the
// normal density as TMB writes it. Inputs (ly, lsd, eta, sd), lsd = log sd formed once per trait;
// active eta and sd, whose derivatives hold lsd's part (the Gaussian part's as in gaussian_row.hpp).
struct trv_lognormal_delta_pos_row {
  static const int nin = 4, nact = 2;
  static double value(const double* x) {
    const double ly = x[0], lsd = x[1], eta = x[2], sd = x[3];
    return atomic::robust_utils::dbinom_robust(1.0, 1.0, eta, true) + (trv_dnorm_log_value(ly, lsd, eta, sd) - ly);
  }
  // g[q]: q derivatives in sd
  static constexpr int entry(const unsigned char* c) { return c[1]; }
  template <int O>
  static bool entries(const double* x, double* g) {
    trv_gaussian_sd_entries<O>(x[0] - x[2], 1 / x[3], g);
    g[0] += trv_log_plogis_deriv<O>(x[2]);
    return true;
  }
  static const char* name() { return "trv_lognormal_delta_pos"; }
};

// Gamma hurdle, y > 0: log plogis(eta) + (((-kc) D - log y) + S), the gamma density from its parts
// (trv_dgamma_from_parts) with D the deviance part at z = log y - eta and the shape's kc and S
// formed once per trait. Inputs (ly, eta, kc, S), ly = log y (y itself is not needed, and every
// data input is one more constant on the tape); eta, kc and S active: in them the
// O-th derivatives are B^(O) - kc D^(O) in eta alone, -D^(O - 1) with one in kc, 1 in S at the
// first order, else 0, where the derivatives of D in eta are -(e^z - 1), e^z and -e^z.
struct trv_gamma_delta_pos_row {
  static const int nin = 4, nact = 3;
  static double value(const double* x) {
    const double ly = x[0], eta = x[1], kc = x[2], S = x[3];
    const double g = ((-kc) * trv_dgamma_deviance_z<double, true>(ly - eta) - ly) + S;
    return atomic::robust_utils::dbinom_robust(1.0, 1.0, eta, true) + g;
  }
  // e[0] in eta alone, e[1] with one derivative in kc, e[2] the first in S, e[3] the zeros
  static constexpr int entry(const unsigned char* c) {
    return c[2] > 0 ? (c[2] == 1 && c[0] + c[1] == 0 ? 2 : 3) : (c[1] == 0 ? 0 : (c[1] == 1 ? 1 : 3));
  }
  template <int O>
  static bool entries(const double* x, double* e) {
    const double z = x[0] - x[1], eta = x[1], kc = x[2];
    // D^(O) and D^(O - 1) from one exponential per order
    double dO, dm;
    if (O == 1) {
      const double em1 = std::expm1(z);
      dO = -em1;
      dm = z * z < 0.05 * 0.05 ? (z * z) * trv_expm1mx_poly(z) : em1 - z;  // the series near 0, as in the value
    } else if (O == 2) {
      double ez, em1;
      trv_exp_expm1(z, ez, em1);
      dO = ez;
      dm = -em1;
    } else {
      dO = -std::exp(z);
      dm = -dO;
    }
    e[0] = trv_log_plogis_deriv<O>(eta) - kc * dO;
    e[1] = -dm;
    e[2] = 1;
    e[3] = 0;
    return true;
  }
  static const char* name() { return "trv_gamma_delta_pos"; }
};

// The positive rows of the two hurdle families; ly, lsd, kc and S as above.
template <class Type>
Type trv_lognormal_delta_pos_atomic(Type ly, Type lsd, Type eta, Type sd) {
  return trv_row_atomic<trv_lognormal_delta_pos_row>({ly, lsd, eta, sd});
}
template <class Type>
Type trv_gamma_delta_pos_atomic(Type y, Type eta, Type kc, Type S) {
  return trv_row_atomic<trv_gamma_delta_pos_row>({Type(log(y)), eta, kc, S});
}

#endif

// Shared fixtures and oracles of the basis engine tests.  The oracles do not use the
// engine: they form X'WX directly in 100 digits or in exact rationals.
#ifndef TARVELLE_TESTS_BASIS_TEST_SUPPORT_HPP
#define TARVELLE_TESTS_BASIS_TEST_SUPPORT_HPP

#include "mspl/basis/basis_engine.hpp"

#include <gtest/gtest.h>

#include <random>

namespace bt {

using basis_detail::exact_rational;
using basis_detail::mp100;
using basis_detail::RowMat;

struct Design {
  RowMat X;
  std::vector<double> v;
};

// Input vector of basis_stats: n, p, v, X column-major.
inline std::vector<double> pack(const RowMat& X, const std::vector<double>& v) {
  const int n = static_cast<int>(X.rows()), p = static_cast<int>(X.cols());
  std::vector<double> x(static_cast<std::size_t>(n * (p + 1) + 2));
  x[0] = n;
  x[1] = p;
  for (int i = 0; i < n; ++i) x[static_cast<std::size_t>(2 + i)] = v[static_cast<std::size_t>(i)];
  for (int j = 0; j < p; ++j)
    for (int i = 0; i < n; ++i) x[static_cast<std::size_t>(2 + n + j * n + i)] = X(i, j);
  return x;
}
inline std::vector<double> pack(const Design& d) { return pack(d.X, d.v); }

struct Stats {
  bool ok = false;
  int status = -1;
  double value = 0;
  std::vector<double> grad, hvp;
  std::vector<int> basis;
  BasisStatsCounters counters;
};

inline Stats run(const Design& d, const std::vector<double>* dir = nullptr) {
  Stats s;
  std::vector<double> h;
  s.ok = basis_stats(pack(d), s.value, s.grad, dir, dir ? &s.hvp : nullptr, &s.basis, nullptr, nullptr, nullptr);
  s.status = v8_status;
  return s;
}

// Forgets the memo so that the next call does the whole computation.
inline void clear_memo() { v8_cache = V8Cache(); }

// The whole computation on packed input x (memo forgotten first) under the given tuning.
inline Stats run_fresh(const std::vector<double>& x, const basis_detail::ExchangeTuning& tuning) {
  Stats s;
  clear_memo();
  s.ok = basis_detail::basis_stats_impl(x, s.value, s.grad, nullptr, nullptr, &s.basis, nullptr, nullptr, nullptr,
                                        tuning);
  s.status = v8_status;
  s.counters = basis_stats_counters;
  return s;
}

inline RowMat random_matrix(int n, int p, std::mt19937_64& rng, double scale = 1.0) {
  std::normal_distribution<double> N(0.0, scale);
  RowMat X(n, p);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < p; ++j) X(i, j) = N(rng);
  return X;
}

inline std::vector<double> random_vector(int n, std::mt19937_64& rng, double lo, double hi) {
  std::uniform_real_distribution<double> U(lo, hi);
  std::vector<double> v(static_cast<std::size_t>(n));
  for (auto& t : v) t = U(rng);
  return v;
}

// A random design and log-weight vector of n rows and p columns.
inline Design random_design(int n, int p, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  return Design{random_matrix(n, p, rng), random_vector(n, rng, -1, 1)};
}

// Two outputs equal to 1e-12, entry by entry.
inline bool close_outputs(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(std::fabs(a[i] - b[i]) <= 1e-12)) return false;
  return true;
}

// Determinant of a square 100-digit matrix by Gaussian elimination (partial pivoting).
inline mp100 mp_det(std::vector<std::vector<mp100>> A) {
  using boost::multiprecision::abs;
  const std::size_t n = A.size();
  mp100 det(1);
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t piv = c;
    for (std::size_t r = c + 1; r < n; ++r)
      if (abs(A[r][c]) > abs(A[piv][c])) piv = r;
    if (A[piv][c] == 0) return mp100(0);
    if (piv != c) {
      std::swap(A[piv], A[c]);
      det = -det;
    }
    det *= A[c][c];
    for (std::size_t r = c + 1; r < n; ++r) {
      const mp100 f = A[r][c] / A[c][c];
      for (std::size_t k = c; k < n; ++k) A[r][k] -= f * A[c][k];
    }
  }
  return det;
}

// X'WX in 100 digits with W = diag(exp(v)).
inline std::vector<std::vector<mp100>> mp_information(const RowMat& X, const std::vector<double>& v) {
  const int n = static_cast<int>(X.rows()), p = static_cast<int>(X.cols());
  std::vector<std::vector<mp100>> A(static_cast<std::size_t>(p), std::vector<mp100>(static_cast<std::size_t>(p), mp100(0)));
  for (int i = 0; i < n; ++i) {
    const mp100 w = boost::multiprecision::exp(mp100(v[static_cast<std::size_t>(i)]));
    for (int a = 0; a < p; ++a)
      for (int b = 0; b < p; ++b) A[static_cast<std::size_t>(a)][static_cast<std::size_t>(b)] += w * mp100(X(i, a)) * mp100(X(i, b));
  }
  return A;
}

inline mp100 mp_half_logdet(const RowMat& X, const std::vector<double>& v) {
  return boost::multiprecision::log(mp_det(mp_information(X, v))) / 2;
}

// Leverages h_i = w_i x_i' (X'WX)^-1 x_i in 100 digits (Gauss-Jordan inverse).
inline std::vector<double> mp_half_leverages(const RowMat& X, const std::vector<double>& v) {
  const int n = static_cast<int>(X.rows()), p = static_cast<int>(X.cols());
  auto A = mp_information(X, v);
  std::vector<std::vector<mp100>> I(static_cast<std::size_t>(p), std::vector<mp100>(static_cast<std::size_t>(p), mp100(0)));
  for (int k = 0; k < p; ++k) I[static_cast<std::size_t>(k)][static_cast<std::size_t>(k)] = 1;
  for (int c = 0; c < p; ++c) {  // no pivoting needed: A is positive definite
    const mp100 piv = A[static_cast<std::size_t>(c)][static_cast<std::size_t>(c)];
    for (int k = 0; k < p; ++k) {
      A[static_cast<std::size_t>(c)][static_cast<std::size_t>(k)] /= piv;
      I[static_cast<std::size_t>(c)][static_cast<std::size_t>(k)] /= piv;
    }
    for (int r = 0; r < p; ++r) {
      if (r == c) continue;
      const mp100 f = A[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
      for (int k = 0; k < p; ++k) {
        A[static_cast<std::size_t>(r)][static_cast<std::size_t>(k)] -= f * A[static_cast<std::size_t>(c)][static_cast<std::size_t>(k)];
        I[static_cast<std::size_t>(r)][static_cast<std::size_t>(k)] -= f * I[static_cast<std::size_t>(c)][static_cast<std::size_t>(k)];
      }
    }
  }
  std::vector<double> h(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    mp100 q(0);
    for (int a = 0; a < p; ++a)
      for (int b = 0; b < p; ++b)
        q += mp100(X(i, a)) * I[static_cast<std::size_t>(a)][static_cast<std::size_t>(b)] * mp100(X(i, b));
    h[static_cast<std::size_t>(i)] =
        (q * boost::multiprecision::exp(mp100(v[static_cast<std::size_t>(i)])) / 2).convert_to<double>();
  }
  return h;
}

// Integer to 100 digits through its decimal string (Boost's direct conversion draws a
// spurious -Wmaybe-uninitialized from GCC 12 at -O3).
inline mp100 mp_of(const boost::multiprecision::cpp_int& z) { return mp100(z.str()); }

inline mp100 mp_of(const exact_rational& q) {
  return mp_of(boost::multiprecision::numerator(q)) / mp_of(boost::multiprecision::denominator(q));
}

inline double rel_diff(double a, double b) {
  const double s = std::max({std::fabs(a), std::fabs(b), 1.0});
  return std::fabs(a - b) / s;
}

}  // namespace bt

#endif

// Arithmetic types, constants and small shared helpers of the basis engine behind the
// half log-determinant of the weighted information matrix.
//
// The engine is plain C++ (standard library, Boost.Multiprecision, Eigen): it never sees R
// or TMB.  Boost must come before Eigen and before R's headers, whose macros break it.
#ifndef TARVELLE_MSPL_BASIS_TYPES_HPP
#define TARVELLE_MSPL_BASIS_TYPES_HPP

#include "basis_pass_through.hpp"

#include <boost/multiprecision/cpp_dec_float.hpp>
#include <boost/multiprecision/cpp_int.hpp>

#include <Eigen/Dense>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <limits>
#include <stdexcept>
#include <vector>

// The certified bounds of the long double stage use the unit roundoff 2^-64 of the x87
// extended format; on a platform where long double is plain double they would certify
// results that are wrong in their last eleven bits.
static_assert(LDBL_MANT_DIG == 64, "the basis engine needs the 80-bit extended long double");
static_assert(std::numeric_limits<double>::is_iec559, "the basis engine needs IEEE doubles");

namespace basis_detail {

// 100 significant decimal digits; expression templates off keeps temporaries simple.
using mp100 = boost::multiprecision::number<boost::multiprecision::cpp_dec_float<100>,
                                            boost::multiprecision::et_off>;
// Exact rationals over arbitrary-precision integers, always kept reduced.
using exact_rational = boost::multiprecision::cpp_rational;

// The design as the engine reads it: rows contiguous.
using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Rows = std::vector<std::vector<double>>;

// ln(1 + 1e-12) rounded to long double: a weighted coefficient above 1 + 1e-12 blocks the
// long double certificate.
constexpr long double kLogTauLD = 9.99999999999500000000000333333333333e-13L;
// ln(1e-9) rounded to long double: bound on the weighted error of a certified coefficient.
constexpr long double kLogErrLD = -20.7232658369464111561619230921592778684L;
// The same threshold as a double, for the decisions of the exchange taken in double.
constexpr double kLogTauD = 9.999999999995e-13;
// The processor's extended-precision ln 2.
constexpr long double kLn2LD = 0.693147180559945309417232121458176568075500134L;
// ln of the smallest positive subnormal double: anything smaller rounds to 0.
constexpr double kLogMinSubnormal = -744.4400719213812;

// The non-zero columns of each row in increasing order: row i's are col[start[i]] to
// col[start[i + 1] - 1]. The scans that only read non-zeros use it (a long-format row fills
// only its trait's columns); -0.0 counts as zero, as in every zero test of the engine.
struct RowNonZeros {
  std::vector<Eigen::Index> start;
  std::vector<int> col;
};

inline RowNonZeros row_non_zeros(const RowMat& X) {
  const Eigen::Index n = X.rows(), p = X.cols();
  RowNonZeros nz;
  nz.start.resize(static_cast<std::size_t>(n) + 1);
  nz.col.resize(static_cast<std::size_t>(X.size()));
  std::size_t c = 0;
  for (Eigen::Index i = 0; i < n; ++i) {
    nz.start[static_cast<std::size_t>(i)] = static_cast<Eigen::Index>(c);
    const double* xi = X.data() + i * p;
    for (Eigen::Index j = 0; j < p; ++j) {
      nz.col[c] = static_cast<int>(j);
      c += xi[j] != 0.0;  // no branch on the zero pattern
    }
  }
  nz.start[static_cast<std::size_t>(n)] = static_cast<Eigen::Index>(c);
  nz.col.resize(c);
  return nz;
}

inline std::vector<int> identity_positions(int p) {
  std::vector<int> out(static_cast<std::size_t>(p));
  for (int k = 0; k < p; ++k) out[static_cast<std::size_t>(k)] = k;
  return out;
}

// p 2^-t / (1 - p 2^-t): accumulated relative rounding of a p-term sum in a format with a
// t-bit mantissa.
inline long double accumulation_factor(int p, int mantissa_bits) {
  const long double u = std::ldexp(1.0L, -mantissa_bits);
  const long double pu = static_cast<long double>(p) * u;
  return pu / (1.0L - pu);
}

inline RowMat rows_to_matrix(const Rows& rows) {
  const Eigen::Index n = static_cast<Eigen::Index>(rows.size());
  const Eigen::Index p = n > 0 ? static_cast<Eigen::Index>(rows[0].size()) : 0;
  RowMat X(n, p);
  for (Eigen::Index i = 0; i < n; ++i) {
    const std::vector<double>& r = rows[static_cast<std::size_t>(i)];
    if (static_cast<Eigen::Index>(r.size()) != p) throw std::invalid_argument("ragged design rows");
    for (Eigen::Index j = 0; j < p; ++j) X(i, j) = r[static_cast<std::size_t>(j)];
  }
  return X;
}

// 100-digit constants, built once per process under the runtime's thread-safe guard.
struct Mp100Constants {
  mp100 ln2;
  mp100 log_tau;      // ln(1 + t), t the double nearest 1e-12, converted exactly
  mp100 log_c_limit;  // ln of the double 1.000000000001, converted exactly
  Mp100Constants()
      : ln2(boost::multiprecision::log(mp100(2))),
        log_tau(boost::multiprecision::log(mp100(1) + mp100(1e-12))),
        log_c_limit(boost::multiprecision::log(mp100(1.000000000001))) {}
};

inline const Mp100Constants& mp_constants() {
  static const Mp100Constants c;
  return c;
}

// Boost's conversion goes through a string stream, and a stream swallows a failed allocation:
// the result would be an arbitrary double (memoized as a value). The same conversion, with the
// string formed here, where a failed allocation throws like every other one in the engine.
inline double mp_to_double(const mp100& x) {
  static const mp100 lo(DBL_MIN), hi(DBL_MAX);
  if (!boost::multiprecision::isfinite(x) || x == 0) return x.convert_to<double>();
  const mp100 a = boost::multiprecision::abs(x);
  if (a < lo || a > hi) return x.convert_to<double>();
  const std::string s = x.str(std::numeric_limits<double>::max_digits10, std::ios_base::scientific);
  return std::strtod(s.c_str(), nullptr);
}

}  // namespace basis_detail

// Status codes of the information log-determinant (read from v8_status).
enum BasisStatus : int {
  kBasisOkLongDouble = 0,   // the long double stage certified C
  kBasisOkMp100 = 1,        // C came from the 100-digit stage
  kBasisNonFinite = 10,     // a log weight or design entry is not finite
  kBasisRankDeficient = 11, // fewer than p independent rows, or a zero column
  kBasisOtherFailure = 12,  // selection, exchange or 100-digit failure; also the initial value
  kBasisFinalFailure = 13   // log-determinant, Cholesky factor or value not finite / positive
};

#endif

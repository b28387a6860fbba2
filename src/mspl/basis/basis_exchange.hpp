// Basis inverses and the certified row exchange.
//
// hybrid_basis_exchange improves a basis of p design rows until no other row, written in
// that basis and weighted by exp((v_i - v_b)/2), has a coefficient above 1 + 1e-12 in
// magnitude.  Each exchange multiplies the weighted volume by more than 1 + 1e-12, so a
// basis never returns.  A decision is taken in double/long double when its certified bounds
// are conclusive and in 100-digit arithmetic otherwise.
#ifndef TARVELLE_MSPL_BASIS_EXCHANGE_HPP
#define TARVELLE_MSPL_BASIS_EXCHANGE_HPP

#include "basis_blocks.hpp"
#include "basis_types.hpp"

#include <algorithm>
#include <cstring>
#include <chrono>
#include <utility>

struct HybridExchangeResult {
  std::vector<int> basis;        // the final basis
  int exchanges = 0;             // exchanges made
  int mp_rounds = 0;             // rounds that used 100-digit arithmetic
  int undecided_pairs = 0;       // (row, position) pairs sent to 100-digit resolution
  double elapsed_seconds = 0.0;  // wall time of the call (steady clock)
  // Upper bound of the largest weighted coefficient magnitude at or below the threshold
  // seen in the last round (0 when none).  Pairs that the double screen dismisses
  // contribute their screening bound, so this may exceed the long double figure.
  double largest_coefficient = 0.0;
  double residual_bound = 0.0;   // residual bound w of the last round's double inverse
};

struct LongDoubleBasisInverse {
  std::vector<std::vector<long double>> inverse;  // empty when the elimination failed
  long double error_bound;  // E: bounds the error of every entry of the inverse
  long double residual_bound;  // r
  long double log_abs_det;     // ln |det B|
};

namespace basis_detail {

// Gauss-Jordan elimination of [B | I] (p x 2p, row-major) in the working arithmetic T.
// Pivot: among rows c..p-1 the first whose entry in column c has strictly the largest
// magnitude.  Returns false when bad_pivot(pivot) holds; add_log(|pivot|) accumulates the
// log determinant (its sign is not kept).  skip_zero_terms leaves out updates whose pivot
// row entry is exactly zero (they change nothing in finite arithmetic; worth it for the
// expensive 100-digit type).
template <class T, class BadPivot, class AddLog>
bool gauss_jordan(std::vector<T>& M, int p, const BadPivot& bad_pivot, const AddLog& add_log,
                  bool skip_zero_terms) {
  using std::abs;
  const std::size_t w = static_cast<std::size_t>(2 * p);
  auto at = [&](int r, std::size_t c) -> T& { return M[static_cast<std::size_t>(r) * w + c]; };
  std::vector<std::size_t> nz;
  nz.reserve(w);
  for (int c = 0; c < p; ++c) {
    const std::size_t uc = static_cast<std::size_t>(c);
    int piv = c;
    T best = abs(at(c, uc));
    for (int r = c + 1; r < p; ++r) {
      const T a = abs(at(r, uc));
      if (a > best) {
        best = a;
        piv = r;
      }
    }
    const T pivot = at(piv, uc);
    if (bad_pivot(pivot)) return false;
    if (piv != c)
      for (std::size_t j = 0; j < w; ++j) std::swap(at(piv, j), at(c, j));
    add_log(abs(pivot));
    nz.clear();
    for (std::size_t j = 0; j < w; ++j) {
      at(c, j) = at(c, j) / pivot;
      if (!skip_zero_terms || at(c, j) != 0) nz.push_back(j);
    }
    for (int r = 0; r < p; ++r) {
      if (r == c) continue;
      const T f = at(r, uc);
      if (f == 0) continue;
      for (std::size_t j : nz) at(r, j) -= f * at(c, j);
    }
  }
  return true;
}

template <class T, class Conv>
std::vector<T> augmented_basis(const RowMat& X, const std::vector<int>& basis, const Conv& conv) {
  const int p = static_cast<int>(X.cols());
  const std::size_t w = static_cast<std::size_t>(2 * p);
  std::vector<T> M(static_cast<std::size_t>(p) * w, T(0));
  for (int l = 0; l < p; ++l) {
    const std::size_t ul = static_cast<std::size_t>(l);
    for (int j = 0; j < p; ++j) M[ul * w + static_cast<std::size_t>(j)] = conv(X(basis[ul], j));
    M[ul * w + static_cast<std::size_t>(p + l)] = T(1);
  }
  return M;
}

// Double inverse of B for the exchange; false on a zero pivot.
inline bool double_basis_inverse(const RowMat& X, const std::vector<int>& basis,
                                 Eigen::MatrixXd& Binv) {
  const int p = static_cast<int>(X.cols());
  std::vector<double> M = augmented_basis<double>(X, basis, [](double x) { return x; });
  const bool ok = gauss_jordan(M, p, [](double piv) { return piv == 0.0; }, [](double) {}, false);
  if (!ok) return false;
  Binv.resize(p, p);
  for (int l = 0; l < p; ++l)
    for (int j = 0; j < p; ++j)
      Binv(l, j) = M[static_cast<std::size_t>(l) * static_cast<std::size_t>(2 * p) +
                     static_cast<std::size_t>(p + j)];
  return true;
}

// Residual bound of a computed inverse Y of B with accumulation factor g:
// max over k of sum_j ( |delta_kj - sum_l B_kl Y_lj| + g sum_l |B_kl Y_lj| ), and the
// largest row sum N of |Y|; then E = N r / (1 - r) when r < 1, else +infinity.
template <class GetB, class GetY>
void inverse_error_bound(int p, const GetB& B, const GetY& Y, long double g, long double& r,
                         long double& E) {
  const std::size_t up = static_cast<std::size_t>(p);
  std::vector<long double> Yt(up * up);
  bool finite = true;
  for (int l = 0; l < p; ++l)
    for (int j = 0; j < p; ++j) {
      const long double y = Y(l, j);
      Yt[static_cast<std::size_t>(l) * up + static_cast<std::size_t>(j)] = y;
      if (!std::isfinite(y)) finite = false;
    }
  // A zero B_kl adds exact zeros to every sum (the sums start at +0 and never become -0), so
  // it is skipped; the sums over l still run in increasing order. Not with a non-finite Y,
  // where 0 * inf must give its NaN.
  // Likewise a zero Y_lj when B_kl is finite: the non-zero columns of each row of Y, in
  // increasing order (all columns when Y is not finite).
  std::vector<std::size_t> ynz_start(up + 1, 0), ynz;
  for (std::size_t l = 0; l < up; ++l) {
    ynz_start[l] = ynz.size();
    for (std::size_t j = 0; j < up; ++j)
      if (!finite || Yt[l * up + j] != 0.0L) ynz.push_back(j);
  }
  ynz_start[up] = ynz.size();
  std::vector<long double> acc(up, 0.0L), absacc(up, 0.0L);
  // The columns j that row k's sums reached: elsewhere acc and absacc stay +0, and the term
  // |0 - 0| + g 0 = +0 adds nothing to a sum that starts at +0 (g is finite and positive). The
  // diagonal term always counts. With a non-finite Y every column is reached.
  // A dense Y (or a non-finite one) reaches every column: nothing to mark.
  const bool every_column = ynz.size() == up * up;
  std::vector<char> reached(up, every_column ? 1 : 0);
  std::vector<std::size_t> touched;
  touched.reserve(up);
  auto reach = [&](std::size_t j) {
    if (!every_column && !reached[j]) {
      reached[j] = 1;
      touched.push_back(j);
    }
  };
  r = 0.0L;
  for (int k = 0; k < p; ++k) {
    if (every_column) {
      std::fill(acc.begin(), acc.end(), 0.0L);
      std::fill(absacc.begin(), absacc.end(), 0.0L);
    }
    for (std::size_t j : touched) {
      acc[j] = 0.0L;
      absacc[j] = 0.0L;
      reached[j] = 0;
    }
    touched.clear();
    reach(static_cast<std::size_t>(k));
    for (int l = 0; l < p; ++l) {
      const long double b = B(k, l);
      if (b == 0.0L && finite) continue;
      const std::size_t ul = static_cast<std::size_t>(l);
      const long double* yl = Yt.data() + ul * up;
      if (!std::isfinite(b)) {
        for (std::size_t j = 0; j < up; ++j) {
          const long double prod = b * yl[j];
          acc[j] += prod;
          absacc[j] += std::fabs(prod);
          reach(j);
        }
        continue;
      }
      for (std::size_t z = ynz_start[ul]; z < ynz_start[ul + 1]; ++z) {
        const std::size_t j = ynz[z];
        const long double prod = b * yl[j];
        acc[j] += prod;
        absacc[j] += std::fabs(prod);
        reach(j);
      }
    }
    // In increasing j, as the full sum runs.
    long double s = 0.0L;
    for (std::size_t j = 0; j < up; ++j)
      if (reached[j]) s += std::fabs((static_cast<int>(j) == k ? 1.0L : 0.0L) - acc[j]) + g * absacc[j];
    if (!(s <= r)) r = s;  // NaN propagates
  }
  // Row sums of |Y|: zero entries add +0 (the non-zero lists hold every entry of a non-finite Y).
  long double N = 0.0L;
  for (int l = 0; l < p; ++l) {
    const std::size_t ul = static_cast<std::size_t>(l);
    long double s = 0.0L;
    for (std::size_t z = ynz_start[ul]; z < ynz_start[ul + 1]; ++z) s += std::fabs(Yt[ul * up + ynz[z]]);
    if (!(s <= N)) N = s;
  }
  E = (r < 1.0L) ? N * r / (1.0L - r) : std::numeric_limits<long double>::infinity();
}

using MpSquare = std::vector<std::vector<mp100>>;

inline MpSquare mp_basis_inverse(const RowMat& X, const std::vector<int>& basis, mp100& log_abs_det) {
  const int p = static_cast<int>(X.cols());
  std::vector<mp100> M = augmented_basis<mp100>(X, basis, [](double x) { return mp100(x); });
  mp100 ld(0);
  const bool ok = gauss_jordan(
      M, p, [](const mp100& piv) { return piv == 0; },
      [&](const mp100& a) { ld += boost::multiprecision::log(a); }, true);
  if (!ok) throw std::runtime_error("MP singular basis");
  log_abs_det = ld;
  MpSquare inv(static_cast<std::size_t>(p), std::vector<mp100>(static_cast<std::size_t>(p)));
  for (int l = 0; l < p; ++l)
    for (int j = 0; j < p; ++j)
      inv[static_cast<std::size_t>(l)][static_cast<std::size_t>(j)] =
          M[static_cast<std::size_t>(l) * static_cast<std::size_t>(2 * p) + static_cast<std::size_t>(p + j)];
  return inv;
}

inline LongDoubleBasisInverse long_double_basis_inverse(const RowMat& X, const std::vector<int>& basis) {
  const int p = static_cast<int>(X.cols());
  const long double inf = std::numeric_limits<long double>::infinity();
  std::vector<long double> M =
      augmented_basis<long double>(X, basis, [](double x) { return static_cast<long double>(x); });
  long double ld = 0.0L;
  const bool ok = gauss_jordan(
      M, p, [](long double piv) { return piv == 0.0L || !(std::fabs(piv) <= LDBL_MAX); },
      [&](long double a) { ld += std::log(a); }, false);
  LongDoubleBasisInverse out;
  if (!ok) {
    out.error_bound = inf;
    out.residual_bound = inf;
    out.log_abs_det = 0.0L;
    return out;
  }
  out.inverse.assign(static_cast<std::size_t>(p), std::vector<long double>(static_cast<std::size_t>(p)));
  for (int l = 0; l < p; ++l)
    for (int j = 0; j < p; ++j)
      out.inverse[static_cast<std::size_t>(l)][static_cast<std::size_t>(j)] =
          M[static_cast<std::size_t>(l) * static_cast<std::size_t>(2 * p) + static_cast<std::size_t>(p + j)];
  const long double g64 = accumulation_factor(p, 64);
  inverse_error_bound(
      p, [&](int k, int l) { return static_cast<long double>(X(basis[static_cast<std::size_t>(k)], l)); },
      [&](int l, int j) { return out.inverse[static_cast<std::size_t>(l)][static_cast<std::size_t>(j)]; },
      g64, out.residual_bound, out.error_bound);
  out.log_abs_det = ld;
  return out;
}

// ln |x| in double when x is in the normal double range; false otherwise (the caller then
// works in 100 digits).
inline bool approx_log_abs(const mp100& x, double& out) {
  const double d = std::fabs(mp_to_double(x));
  if (!(d >= DBL_MIN) || !(d <= DBL_MAX)) return false;
  out = std::log(d);
  return true;
}

// Safety margin of a double estimate of a 100-digit log value built from the doubles a, b
// (relative rounding of order 1e-16 on each term, log error of order 1e-16).
inline double log_margin(double a, double b, double c) {
  return 1e-12 + 1e-14 * (std::fabs(a) + std::fabs(b) + std::fabs(c));
}

// Running maximum for the largest-coefficient certificate: a NaN sticks (std::max would drop
// it as soon as a later finite value arrives), so that it refuses the certificate.
inline void raise_to(double& u, double x) {
  if (std::isnan(u)) return;
  if (std::isnan(x) || x > u) u = x;
}

// std::ilogb(a), read from the bits for normal numbers (the library call costs more than the
// screen it serves); zeros, subnormals, infinities and NaN go to std::ilogb itself.
inline int binary_exponent(double a) {
  std::uint64_t bits;
  std::memcpy(&bits, &a, sizeof bits);
  const int biased = static_cast<int>((bits >> 52) & 0x7FFu);
  if (biased == 0 || biased == 0x7FF) return std::ilogb(a);
  return biased - 1023;
}

// Binary exponent range of the non-zero entries (for the double screen's safety check).
template <class Iter>
void exponent_range(Iter first, Iter last, int& lo, int& hi) {
  lo = std::numeric_limits<int>::max();
  hi = std::numeric_limits<int>::min();
  for (; first != last; ++first) {
    const double a = *first;
    if (a == 0.0) continue;
    const int e = binary_exponent(a);
    lo = std::min(lo, e);
    hi = std::max(hi, e);
  }
}

// exp((a - b)/2) as exp((a - c)/2) exp((c - b)/2), c the middle of the range of the log
// weights: while their spread is at most 1200 both factors stay within about 1e+-130, and a
// product of the two replaces a logarithm per (row, position) pair.
struct HalfWeightFactors {
  bool usable = false;
  double mid = 0.0;
  HalfWeightFactors(const double* v, std::size_t n) {
    if (n == 0) return;
    const auto mm = std::minmax_element(v, v + n);
    usable = *mm.second - *mm.first <= 1200.0;
    mid = 0.5 * (*mm.first + *mm.second);
  }
  double row(double a) const { return std::exp(0.5 * (a - mid)); }
  double position(double b) const { return std::exp(0.5 * (mid - b)); }
};

struct ExchangeTuning {
  // Dismiss pairs whose coefficient bound, computed by a double product and a rigorous
  // margin, is already below the threshold; such pairs can be neither the best pair nor
  // undecided.  Off only to check that the screen changes no decision.
  bool double_screen = true;
  // Compare 100-digit logarithms through double estimates first and take the 100-digit
  // logarithm only when the estimate is within its error margin of the bound.
  bool log_screen = true;
  // When given, receives every exchange (row, position) in the order made (tests).
  std::vector<std::pair<int, int>>* history = nullptr;
  // basis_stats: the second exchange's first round takes the first exchange's final block
  // bounds (ExchangeHandover). Off only to check that this changes no decision.
  bool handover = true;
};

// What one exchange hands to the next when the next runs on the same rows rescaled by powers of
// two, with the log weights shifted to match, from the first one's final basis (basis_stats' two
// exchanges): per column block of the design, an upper bound of the weighted coefficient bounds
// of the block's rows at the final basis. The bound holds for the exact weighted coefficients,
// which the exact rescaling leaves unchanged, so the next exchange can dismiss a block in its
// first round from it and its own error terms, without visiting the block's rows.
struct ExchangeHandover {
  bool valid = false;
  std::vector<double> block_bounds;
};

// What the screens read of the design alone besides its rows' non-zeros, the same in every
// round and, at one design, in every call (basis_stats keeps it between calls): the rows' l1
// norms, the binary exponent range of the non-zeros, their values (in the order of the rows'
// non-zeros) when at most a quarter of the entries are non-zero, and the column blocks.
struct ExchangeDesign {
  Eigen::VectorXd R1;
  int xlo = 0, xhi = 0;
  bool sparse_rows = false;
  std::vector<double> nz_val;
  ColumnBlocks blocks;
  bool ready(int n) const { return R1.size() == n; }
};

// `nz` holds the non-zeros of X's rows (row_non_zeros(X) or the same pattern).
inline ExchangeDesign prepare_exchange_design(const RowMat& X, const RowNonZeros& nz) {
  const int n = static_cast<int>(X.rows()), p = static_cast<int>(X.cols());
  const RowNonZeros* const structure = &nz;
  ExchangeDesign d;
  d.R1 = X.cwiseAbs().rowwise().sum();
  d.xlo = std::numeric_limits<int>::max();
  d.xhi = std::numeric_limits<int>::min();
  for (int k = 0; k < n; ++k) {
    const double* xk = X.data() + static_cast<std::ptrdiff_t>(k) * p;
    for (Eigen::Index q = structure->start[static_cast<std::size_t>(k)]; q < structure->start[static_cast<std::size_t>(k) + 1]; ++q) {
      const int e = binary_exponent(xk[structure->col[static_cast<std::size_t>(q)]]);
      d.xlo = std::min(d.xlo, e);
      d.xhi = std::max(d.xhi, e);
    }
  }
  d.blocks = column_blocks(*structure, n, p);
  const Eigen::Index nnz = static_cast<Eigen::Index>(structure->col.size());
  d.sparse_rows = 4 * nnz <= X.size();
  if (d.sparse_rows) {
    d.nz_val.resize(static_cast<std::size_t>(nnz));
    for (int k = 0; k < n; ++k) {
      const double* xk = X.data() + static_cast<std::ptrdiff_t>(k) * p;
      for (Eigen::Index q = structure->start[static_cast<std::size_t>(k)]; q < structure->start[static_cast<std::size_t>(k) + 1]; ++q)
        d.nz_val[static_cast<std::size_t>(q)] = xk[structure->col[static_cast<std::size_t>(q)]];
    }
  }
  return d;
}

// `structure_in`, when given, holds the non-zeros of X's rows (row_non_zeros(X) or the same
// pattern), which spares the exchange its own pass over every entry; `design`, when given,
// what the screens read of X (prepare_exchange_design); `row_factors`, when given, the row
// factors HalfWeightFactors(v).row(v_k) of every row; `handover_out`, when given, receives the
// final basis' block bounds (valid when the final round scanned by blocks), and `handover_in`
// gives those of a previous exchange on the unscaled rows (ExchangeHandover: the caller vouches
// for the rescaling and the starting basis).
inline HybridExchangeResult hybrid_basis_exchange(const RowMat& X, const std::vector<double>& v,
                                                  std::vector<int>& basis,
                                                  const ExchangeTuning& tuning = ExchangeTuning(),
                                                  const RowNonZeros* structure_in = nullptr,
                                                  const ExchangeDesign* design = nullptr,
                                                  const std::vector<double>* row_factors = nullptr,
                                                  ExchangeHandover* handover_out = nullptr,
                                                  const ExchangeHandover* handover_in = nullptr) {
  using boost::multiprecision::exp;
  using boost::multiprecision::log;
  const auto t0 = std::chrono::steady_clock::now();
  const int n = static_cast<int>(X.rows());
  const int p = static_cast<int>(X.cols());
  const long double g53 = accumulation_factor(p, 53);
  const double g53d = static_cast<double>(g53);
  const Mp100Constants& K = mp_constants();
  HybridExchangeResult res;

  int xlo, xhi;
  std::vector<char> in_basis(static_cast<std::size_t>(n), 0);
  const Eigen::Index block = 2048;
  RowMat D;
  std::vector<mp100> row_mp(static_cast<std::size_t>(p));

  // What the screen needs of the rows is the same in every round: the row sums of |x_k|, and,
  // for a design that is mostly zeros (long format: each row fills only its trait's columns),
  // the non-zero entries, so that X Binv costs one axpy per non-zero instead of a dense product.
  Eigen::VectorXd R1d;
  // Per column block of the design, the largest cached M_k s_k and r1_k s_k of its non-basis
  // rows while block_ok holds (the blocked scan).
  const ColumnBlocks no_blocks;
  BlockInverse<double> binv_blocks;
  std::vector<char> block_ok, block_seen;
  std::vector<double> block_Ms, block_Rs;
  std::vector<std::pair<double, int>> block_order;
  std::vector<double> round_bounds;  // every block's bound in the latest blocked round
  int bounds_round = 0;              // that round
  // The rows' non-zeros and what the screens read of the design: the caller's (kept between
  // calls), or this call's own.
  RowNonZeros own_structure;
  ExchangeDesign own;
  const RowNonZeros* structure = nullptr;
  const Eigen::Index* nz_start = nullptr;
  const int* nz_col = nullptr;
  const double* nz_val = nullptr;
  bool sparse_rows = false;
  // Row factors s_k of the weight products (HalfWeightFactors).
  std::vector<double> s_row;
  bool weight_products = false;
  const HalfWeightFactors half_weights(v.data(), static_cast<std::size_t>(n));
  const bool screens = tuning.double_screen && p > 0 && n > 0;
  if (screens) {
    if (structure_in == nullptr || structure_in->start.size() != static_cast<std::size_t>(n) + 1) {
      own_structure = row_non_zeros(X);
      structure = &own_structure;
      design = nullptr;  // a design view belongs to the caller's structure
    } else {
      structure = structure_in;
    }
    if (design == nullptr || !design->ready(n)) {
      own = prepare_exchange_design(X, *structure);
      design = &own;
    }
    R1d = design->R1;
    xlo = design->xlo;
    xhi = design->xhi;
    sparse_rows = design->sparse_rows;
    if (sparse_rows) {
      nz_start = structure->start.data();
      nz_col = structure->col.data();
      nz_val = design->nz_val.data();
    }
    if (half_weights.usable) {
      weight_products = true;
      if (row_factors != nullptr && row_factors->size() == static_cast<std::size_t>(n)) {
        s_row = *row_factors;
      } else {
        s_row.resize(static_cast<std::size_t>(n));
        for (int k = 0; k < n; ++k) s_row[static_cast<std::size_t>(k)] = half_weights.row(v[static_cast<std::size_t>(k)]);
      }
    }
  } else {
    exponent_range(X.data(), X.data() + X.size(), xlo, xhi);
  }
  const ColumnBlocks& blocks = screens ? design->blocks : no_blocks;
  std::vector<int> col_local(static_cast<std::size_t>(p), 0);  // a column's place in its block
  for (int b = 0; b < blocks.count; ++b)
    for (int q = blocks.col_start[static_cast<std::size_t>(b)]; q < blocks.col_start[static_cast<std::size_t>(b) + 1]; ++q)
      col_local[static_cast<std::size_t>(blocks.cols[static_cast<std::size_t>(q)])] = q - blocks.col_start[static_cast<std::size_t>(b)];
  std::vector<double> t_pos(static_cast<std::size_t>(p));
  std::vector<double> ct(static_cast<std::size_t>(p));
  std::vector<int> binv_nz_start, binv_nz_col, touched;
  // Per row, max_l |D_kl| t_l of the previous round. It stays exact while the rows of Binv
  // that the row reads, and the basis rows of the positions they reach, are the same bit for
  // bit: an exchange in a long-format design touches one trait's rows only.
  std::vector<double> row_M;
  std::vector<char> row_M_valid, col_stale;
  RowMat BinvR_prev;
  BlockInverse<double> binv_blocks_prev;
  std::vector<int> basis_prev;
  bool have_prev = false, prev_lean = false;
  bool binvr_blocks_only = false;  // BinvR is zero outside the blocks (lean rounds)
  std::vector<double> drow(static_cast<std::size_t>(p), 0.0);
  std::vector<char> in_row(static_cast<std::size_t>(p), 0);
  Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> BinvR;

  auto row_ptr = [&](int k) { return X.data() + static_cast<std::ptrdiff_t>(k) * p; };
  auto v_at = [&](int k) { return v[static_cast<std::size_t>(k)]; };

  int round = 1;
  for (;;) {
    std::fill(in_basis.begin(), in_basis.end(), 0);
    for (int b : basis) in_basis[static_cast<std::size_t>(b)] = 1;
    int best_k = -1, best_l = -1;
    double u = 0.0;

    Eigen::MatrixXd Binv;
    double E = std::numeric_limits<double>::infinity();
    long double w = 0.0L;
    // A basis that is non-singular exactly but singular in double (a zero pivot after
    // cancellation or underflow) is handled like an uncertifiable inverse: the round runs
    // in 100 digits instead of failing.
    // The block elimination gives the dense one's inverse and bound (zeros outside the
    // blocks); the dense one runs where it cannot (no row structure, or a number that is not
    // finite).
    BlockElimination by_blocks = BlockElimination::not_finite;
    if (blocks.count > 0)
      by_blocks = block_gauss_jordan<double>(X, basis, *structure, blocks, binv_blocks, [](double) {});
    // Lean round: the block inverse feeds the sparse scan directly (the row-major BinvR holds
    // the blocks' entries and zeros elsewhere); no p x p pass in the round. Otherwise the dense
    // inverse is formed, from the blocks where they succeeded.
    const bool lean = by_blocks == BlockElimination::ok && sparse_rows;
    auto block_entries = [&](auto&& put) {
      for (int b = 0; b < blocks.count; ++b) {
        const std::size_t ub = static_cast<std::size_t>(b);
        const int m = blocks.col_start[ub + 1] - blocks.col_start[ub];
        const int r = binv_blocks.pos_start[ub + 1] - binv_blocks.pos_start[ub];
        for (int tl = 0; tl < m; ++tl)
          for (int ll = 0; ll < r; ++ll)
            put(blocks.cols[static_cast<std::size_t>(blocks.col_start[ub] + tl)],
                binv_blocks.pos[static_cast<std::size_t>(binv_blocks.pos_start[ub] + ll)], binv_blocks.at(b, tl, ll));
      }
    };
    if (by_blocks == BlockElimination::ok) {
      if (lean) {
        if (!binvr_blocks_only) {
          BinvR.setZero(p, p);
          binvr_blocks_only = true;
        }
        block_entries([&](int t, int l, double y) { BinvR(t, l) = y; });
      } else {
        Binv.setZero(p, p);
        block_entries([&](int t, int l, double y) { Binv(t, l) = y; });
      }
      long double Eld;
      block_error_bound(X, basis, blocks, binv_blocks, g53, w, Eld);
      E = static_cast<double>(Eld);
    } else if (by_blocks == BlockElimination::not_finite && double_basis_inverse(X, basis, Binv)) {
      long double Eld;
      inverse_error_bound(
          p, [&](int k, int l) { return static_cast<long double>(X(basis[static_cast<std::size_t>(k)], l)); },
          [&](int l, int j) { return static_cast<long double>(Binv(l, j)); }, g53, w, Eld);
      E = static_cast<double>(Eld);
    } else {
      w = std::numeric_limits<long double>::infinity();
    }
    res.residual_bound = p == 0 ? 0.0 : static_cast<double>(w);

    if (std::isfinite(E)) {
      double best = kLogTauD;
      std::vector<std::pair<int, int>> undecided;
      int blo, bhi;
      if (lean)
        exponent_range(binv_blocks.inv.begin(), binv_blocks.inv.end(), blo, bhi);
      else
        exponent_range(Binv.data(), Binv.data() + Binv.size(), blo, bhi);
      // The screen's error analysis assumes no product underflows and no sum overflows in
      // double; outside that range every pair is evaluated in long double.
      const bool screen = tuning.double_screen && p > 0 && xlo <= xhi && blo <= bhi &&
                          xlo + blo >= -900 && xhi + bhi + std::ilogb(static_cast<double>(p)) + 2 <= 900;
      // sum_t |x_kt Binv_tl| <= R1_k max_t |Binv_tl|: one product per block instead of two.
      Eigen::RowVectorXd binv_colmax;
      if (screen && lean) {
        binv_colmax.setZero(p);
        block_entries([&](int, int l, double y) { binv_colmax(l) = std::max(binv_colmax(l), std::fabs(y)); });
      } else if (screen) {
        binv_colmax = Binv.cwiseAbs().colwise().maxCoeff();
      }
      // Sparse rows against the non-zeros of Binv: a row of a long-format design touches only
      // the positions of its own trait.
      const bool sparse_scan = screen && sparse_rows && (lean || Binv.allFinite());
      if (sparse_scan) {
        if (!lean) {
          BinvR = Binv;
          binvr_blocks_only = false;
        }
        binv_nz_start.assign(static_cast<std::size_t>(p) + 1, 0);
        binv_nz_col.clear();
        if (lean) {
          // Row t's non-zeros are its block's positions (increasing), where not exactly zero:
          // counted, then listed, block row by block row (row tl of block b, over its r positions).
          auto for_each_block_row = [&](auto&& g) {
            for (int b = 0; b < blocks.count; ++b) {
              const std::size_t ub = static_cast<std::size_t>(b);
              const int m = blocks.col_start[ub + 1] - blocks.col_start[ub];
              const int r = binv_blocks.pos_start[ub + 1] - binv_blocks.pos_start[ub];
              for (int tl = 0; tl < m; ++tl) g(blocks.cols[static_cast<std::size_t>(blocks.col_start[ub] + tl)], b, tl, r);
            }
          };
          for_each_block_row([&](int t, int b, int tl, int r) {
            int count = 0;
            for (int ll = 0; ll < r; ++ll) count += binv_blocks.at(b, tl, ll) != 0.0;
            binv_nz_start[static_cast<std::size_t>(t) + 1] = count;
          });
          for (int t = 0; t < p; ++t) binv_nz_start[static_cast<std::size_t>(t) + 1] += binv_nz_start[static_cast<std::size_t>(t)];
          binv_nz_col.resize(static_cast<std::size_t>(binv_nz_start[static_cast<std::size_t>(p)]));
          for_each_block_row([&](int t, int b, int tl, int r) {
            const int* const pos = binv_blocks.pos.data() + binv_blocks.pos_start[static_cast<std::size_t>(b)];
            int z = binv_nz_start[static_cast<std::size_t>(t)];
            for (int ll = 0; ll < r; ++ll)
              if (binv_blocks.at(b, tl, ll) != 0.0) binv_nz_col[static_cast<std::size_t>(z++)] = pos[ll];
          });
        } else {
          for (int t = 0; t < p; ++t) {
            binv_nz_start[static_cast<std::size_t>(t)] = static_cast<int>(binv_nz_col.size());
            for (int l = 0; l < p; ++l)
              if (BinvR(t, l) != 0.0) binv_nz_col.push_back(l);
          }
          binv_nz_start[static_cast<std::size_t>(p)] = static_cast<int>(binv_nz_col.size());
        }
      }
      const bool row_cache = sparse_scan && weight_products;
      if (row_cache) {
        if (row_M.empty()) {
          row_M.assign(static_cast<std::size_t>(n), 0.0);
          row_M_valid.assign(static_cast<std::size_t>(n), 0);
        }
        col_stale.assign(static_cast<std::size_t>(p), 1);
        // Row t of the inverse as it was in the previous round, bit for bit: the previous
        // round's dense copy, or in a lean round after a lean round the previous blocks.
        auto row_same = [&](int t) {
          if (!lean)
            return std::memcmp(BinvR.data() + static_cast<Eigen::Index>(t) * p,
                               BinvR_prev.data() + static_cast<Eigen::Index>(t) * p,
                               sizeof(double) * static_cast<std::size_t>(p)) == 0;
          const std::size_t ub = static_cast<std::size_t>(blocks.of_col[static_cast<std::size_t>(t)]);
          const int r = binv_blocks.pos_start[ub + 1] - binv_blocks.pos_start[ub];
          const std::size_t off =
              static_cast<std::size_t>(binv_blocks.inv_start[ub] + col_local[static_cast<std::size_t>(t)] * r);
          return std::memcmp(binv_blocks.inv.data() + off, binv_blocks_prev.inv.data() + off,
                             sizeof(double) * static_cast<std::size_t>(r)) == 0;
        };
        if (have_prev && lean == prev_lean)
          for (int t = 0; t < p; ++t) {
            bool stale = !row_same(t);
            for (int z = binv_nz_start[static_cast<std::size_t>(t)]; !stale && z < binv_nz_start[static_cast<std::size_t>(t) + 1]; ++z) {
              const std::size_t l = static_cast<std::size_t>(binv_nz_col[static_cast<std::size_t>(z)]);
              stale = basis[l] != basis_prev[l];
            }
            col_stale[static_cast<std::size_t>(t)] = stale ? 1 : 0;
          }
        if (lean)
          binv_blocks_prev = binv_blocks;
        else
          BinvR_prev = BinvR;
        basis_prev = basis;
        have_prev = true;
        prev_lean = lean;
      } else {
        have_prev = false;
        std::fill(row_M_valid.begin(), row_M_valid.end(), 0);
      }
      double ct_max = 0.0;
      if (screen && weight_products)
        for (int l = 0; l < p; ++l) {
          const std::size_t ul = static_cast<std::size_t>(l);
          t_pos[ul] = half_weights.position(v_at(basis[ul]));
          ct[ul] = (E + 4.0 * g53d * binv_colmax(l)) * t_pos[ul];
          ct_max = std::max(ct_max, ct[ul]);
        }
      // Weighted bounds at or below dismiss_W put the pair below the threshold (it counts in
      // the largest-coefficient statistic); at or below skip_W the pair cannot beat the best
      // pair found so far. Once a best pair exists the round ends in an exchange, so pairs
      // that could only have been undecided do not matter.
      const double dismiss_W = 1.0 - 1e-6;
      double skip_W = dismiss_W;
      std::fill(drow.begin(), drow.end(), 0.0);

      auto scan_pairs = [&](int k, const double* dk) {
        const double* xk = row_ptr(k);
        bool have_r1 = false;
        long double errA = 0.0L;
        for (int l = 0; l < p; ++l) {
          double bound = 0.0;
          if (screen) {
            // |dot_ld| + err_ld <= |D| + E R1 + 3.2 g53 sum_t |x_kt Binv_tl|, up to a relative
            // 1e-13 that the factor 1 + 1e-6 covers.
            const double r1 = R1d(k);
            bound = (std::fabs(dk[l]) + E * r1 + 4.0 * g53d * r1 * binv_colmax(l)) * (1.0 + 1e-6);
            if (weight_products) {
              // The two exponentials are off by a relative 1e-13 at most: the margin 1e-6 makes
              // these the conclusions of the logarithmic tests below.
              const double W = bound * s_row[static_cast<std::size_t>(k)] * t_pos[static_cast<std::size_t>(l)];
              if (W <= dismiss_W) {
                raise_to(u, W);
                continue;
              }
              if (W <= skip_W) continue;
            }
          }
          const long double half =
              (static_cast<long double>(v_at(k)) - static_cast<long double>(v_at(basis[static_cast<std::size_t>(l)]))) / 2;
          if (screen) {
            const double F = static_cast<double>(half + static_cast<long double>(std::log(bound)));
            if (F <= kLogTauD) {
              if (!(F <= -745.0)) raise_to(u, std::exp(F));
              continue;
            }
            if (F <= best) continue;
          }
          if (!have_r1) {
            long double R1 = 0.0L;
            for (int t = 0; t < p; ++t) R1 += std::fabs(static_cast<long double>(xk[t]));
            errA = static_cast<long double>(E) * R1;
            have_r1 = true;
          }
          long double dot = 0.0L, abs = 0.0L;
          for (int t = 0; t < p; ++t) {
            const long double prod = static_cast<long double>(xk[t]) * static_cast<long double>(lean ? BinvR(t, l) : Binv(t, l));
            dot += prod;
            abs += std::fabs(prod);
          }
          const long double err = errA + g53 * abs;
          const long double up = std::fabs(dot) + err;
          // A non-finite product or bound decides nothing: the pair goes to 100 digits.
          if (!std::isfinite(up)) {
            undecided.emplace_back(k, l);
            continue;
          }
          const long double lo = std::max(std::fabs(dot) - err, 0.0L);
          const double LL = static_cast<double>(half + static_cast<long double>(std::log(static_cast<double>(lo))));
          const double LU = static_cast<double>(half + static_cast<long double>(std::log(static_cast<double>(up))));
          // Equal bounds: the lower row, then the lower position, as a scan in row order
          // finds them (the blocked scan visits blocks out of row order).
          if (lo > 0 && (LL > best || (LL == best && best_k >= 0 && (k < best_k || (k == best_k && l < best_l))))) {
            best = LL;
            best_k = k;
            best_l = l;
            if (weight_products && LL < 700.0) skip_W = std::max(skip_W, dismiss_W * std::exp(LL));
          } else if (up > 0 && LU > kLogTauD) {
            undecided.emplace_back(k, l);
          } else if (up > 0 && !(LU <= -745.0)) {
            raise_to(u, std::exp(LU));
          }
        }
      };

      // One row: its bound from the row cache or its D row, then its pairs unless the bound
      // dismisses them. dense_dk: the row of D when D is formed densely.
      auto visit_row = [&](int k, const double* dense_dk) {
          const std::size_t uk = static_cast<std::size_t>(k);
          if (in_basis[uk]) {
            if (row_cache) row_M_valid[uk] = 0;
            return;
          }
          if (!screen) {
            scan_pairs(k, nullptr);
            return;
          }
          const double* dk = dense_dk;
          touched.clear();
          // D row of a sparse row: any summation order keeps the error within the bound's
          // accumulation term.
          auto sparse_row = [&]() {
            for (Eigen::Index q = nz_start[uk]; q < nz_start[uk + 1]; ++q) {
              const int t = nz_col[static_cast<std::size_t>(q)];
              const double a = nz_val[static_cast<std::size_t>(q)];
              for (int z = binv_nz_start[static_cast<std::size_t>(t)]; z < binv_nz_start[static_cast<std::size_t>(t) + 1]; ++z) {
                const int l = binv_nz_col[static_cast<std::size_t>(z)];
                if (!in_row[static_cast<std::size_t>(l)]) {
                  in_row[static_cast<std::size_t>(l)] = 1;
                  touched.push_back(l);
                }
                drow[static_cast<std::size_t>(l)] += a * BinvR(t, l);
              }
            }
            dk = drow.data();
          };
          bool dismissed = false;
          if (weight_products) {
            // The row's largest weighted bound: most rows have no pair near the threshold.
            const double r1 = R1d(k);
            double m = 0.0;
            if (sparse_scan) {
              bool cached = row_cache && row_M_valid[uk];
              for (Eigen::Index q = nz_start[uk]; cached && q < nz_start[uk + 1]; ++q)
                cached = !col_stale[static_cast<std::size_t>(nz_col[static_cast<std::size_t>(q)])];
              double M = 0.0;
              if (cached) {
                M = row_M[uk];
              } else {
                sparse_row();
                for (int l : touched) {
                  const double b = std::fabs(dk[l]) * t_pos[static_cast<std::size_t>(l)];
                  M = b > M ? b : M;
                }
                if (row_cache) {
                  row_M[uk] = M;
                  row_M_valid[uk] = 1;
                }
              }
              // max_l (a_l + b_l) <= max_l a_l + max_l b_l
              m = M + r1 * ct_max;
            } else {
              for (int l = 0; l < p; ++l) {
                const std::size_t ul = static_cast<std::size_t>(l);
                const double b = std::fabs(dk[l]) * t_pos[ul] + r1 * ct[ul];
                m = b > m ? b : m;
              }
            }
            const double rb = m * s_row[uk] * (1.0 + 1e-6);
            if (rb <= dismiss_W) {
              raise_to(u, rb);
              dismissed = true;
            } else if (rb <= skip_W) {
              dismissed = true;
            }
          }
          if (!dismissed) {
            if (sparse_scan && dk == nullptr) sparse_row();
            scan_pairs(k, dk);
          }
          for (int l : touched) {
            drow[static_cast<std::size_t>(l)] = 0.0;
            in_row[static_cast<std::size_t>(l)] = 0;
          }
      };

      if (!row_cache) {
        for (Eigen::Index i0 = 0; i0 < n && p > 0; i0 += block) {
          const Eigen::Index len = std::min<Eigen::Index>(block, n - i0);
          if (screen && !sparse_scan) D.noalias() = X.middleRows(i0, len) * Binv;
          for (Eigen::Index kk = 0; kk < len; ++kk)
            visit_row(static_cast<int>(i0 + kk), screen && !sparse_scan ? D.data() + kk * p : nullptr);
        }
        std::fill(block_ok.begin(), block_ok.end(), 0);
      } else {
        // Blocked scan. A block whose columns are all fresh keeps every row's cached bound, so
        // the largest weighted bound of its rows, max_k (M_k + r1_k ct_max) s_k, is at most
        // (max_k M_k s_k + ct_max max_k r1_k s_k); the factor 1 + 1e-12 and DBL_MIN cover the
        // roundings of both sides, so a block bound at or below dismiss_W (or skip_W) dismisses
        // every row of the block exactly as its own bound would. The other blocks are visited
        // row by row: stale ones first (which refreshes their bounds), then the fresh ones from
        // the largest bound down, so that a best pair found early lets the rest be skipped.
        const std::size_t nb = static_cast<std::size_t>(blocks.count);
        block_ok.resize(nb, 0);
        block_Ms.resize(nb);
        block_Rs.resize(nb);
        block_order.clear();
        block_seen.assign(nb, 0);
        for (std::size_t b = 0; b < nb; ++b) {
          bool ok = block_ok[b] != 0;
          for (int q = blocks.col_start[b]; ok && q < blocks.col_start[b + 1]; ++q)
            ok = !col_stale[static_cast<std::size_t>(blocks.cols[static_cast<std::size_t>(q)])];
          if (ok) continue;
          if (round == 1 && handover_in != nullptr && handover_in->valid && handover_in->block_bounds.size() == nb) {
            // The previous exchange's bound of the exact coefficients, plus twice this round's
            // error terms (E and the rounding of the long double sums, which the bound of a pair
            // here adds to its exact coefficient), with a margin of 1e-9 for the shifted log
            // weights' roundings: at or below dismiss_W no pair of the block can be undecided.
            double Rs2 = 0.0;
            for (int q = blocks.row_start[b]; q < blocks.row_start[b + 1]; ++q) {
              const std::size_t uk = static_cast<std::size_t>(blocks.rows[static_cast<std::size_t>(q)]);
              if (!in_basis[uk]) raise_to(Rs2, R1d(static_cast<Eigen::Index>(uk)) * s_row[uk]);
            }
            const double B2 =
                ((handover_in->block_bounds[b] + 2.0 * Rs2 * ct_max) * (1.0 + 1e-9)) * (1.0 + 1e-12) + DBL_MIN;
            if (B2 <= dismiss_W) {
              raise_to(u, B2);
              continue;
            }
          }
          double Ms = 0.0, Rs = 0.0;
          for (int q = blocks.row_start[b]; q < blocks.row_start[b + 1]; ++q) {
            const int k = blocks.rows[static_cast<std::size_t>(q)];
            visit_row(k, nullptr);
            const std::size_t uk = static_cast<std::size_t>(k);
            if (in_basis[uk]) continue;
            raise_to(Ms, row_M[uk] * s_row[uk]);
            raise_to(Rs, R1d(k) * s_row[uk]);
          }
          block_Ms[b] = Ms;
          block_Rs[b] = Rs;
          block_ok[b] = 1;
          block_seen[b] = 1;
        }
        // The fresh blocks, largest bound first (NaN bounds first of all: they dismiss nothing).
        for (std::size_t b = 0; b < nb; ++b) {
          if (block_seen[b]) continue;
          const double Bb = ((block_Ms[b] + block_Rs[b] * ct_max) * (1.0 + 1e-6)) * (1.0 + 1e-12) + DBL_MIN;
          block_order.emplace_back(Bb, static_cast<int>(b));
        }
        std::sort(block_order.begin(), block_order.end(),
                  [](const std::pair<double, int>& a, const std::pair<double, int>& b) {
                    const bool an = std::isnan(a.first), bn = std::isnan(b.first);
                    if (an != bn) return an;
                    if (a.first != b.first) return a.first > b.first;
                    return a.second < b.second;
                  });
        for (std::size_t z = 0; z < block_order.size(); ++z) {
          const double Bb = block_order[z].first;
          const std::size_t b = static_cast<std::size_t>(block_order[z].second);
          if (Bb <= dismiss_W) {
            raise_to(u, Bb);
            continue;
          }
          if (Bb <= skip_W) continue;
          for (int q = blocks.row_start[b]; q < blocks.row_start[b + 1]; ++q)
            visit_row(blocks.rows[static_cast<std::size_t>(q)], nullptr);
        }
        // The 100-digit resolution reads the undecided pairs in row order.
        if (best_k < 0) std::sort(undecided.begin(), undecided.end());
        if (handover_out != nullptr) {
          bool all_ok = true;
          round_bounds.resize(nb);
          for (std::size_t b = 0; b < nb; ++b) {
            all_ok = all_ok && block_ok[b];
            round_bounds[b] = ((block_Ms[b] + block_Rs[b] * ct_max) * (1.0 + 1e-6)) * (1.0 + 1e-12) + DBL_MIN;
          }
          bounds_round = all_ok ? round : 0;
        }
      }
      if (best_k < 0 && !undecided.empty()) {
        ++res.mp_rounds;
        res.undecided_pairs += static_cast<int>(undecided.size());
        mp100 ld;
        const MpSquare inv = mp_basis_inverse(X, basis, ld);
        mp100 best_mp = K.log_tau;
        bool have_m = false;
        mp100 m;
        for (const auto& kl : undecided) {
          const int k = kl.first, l = kl.second;
          const double* xk = row_ptr(k);
          mp100 dot(0);
          for (int t = 0; t < p; ++t)
            if (xk[t] != 0.0) dot += mp100(xk[t]) * inv[static_cast<std::size_t>(t)][static_cast<std::size_t>(l)];
          if (dot == 0) continue;
          const mp100 s = (mp100(v_at(k)) - mp100(v_at(basis[static_cast<std::size_t>(l)]))) / 2 + log(abs(dot));
          if (!have_m || s > m) {
            m = s;
            have_m = true;
          }
          if (s > best_mp) {
            best_mp = s;
            best_k = k;
            best_l = l;
          }
        }
        if (best_k < 0 && have_m) raise_to(u, mp_to_double(exp(m)));
      }
    } else {
      // Uncertifiable (or singular-in-double) inverse: the whole round in 100 digits.
      ++res.mp_rounds;
      mp100 ld;
      const MpSquare inv = mp_basis_inverse(X, basis, ld);
      mp100 best_mp = K.log_tau;
      double best_d = mp_to_double(best_mp);
      double m_d = -std::numeric_limits<double>::infinity();
      for (int k = 0; k < n && p > 0; ++k) {
        if (in_basis[static_cast<std::size_t>(k)]) continue;
        const double* xk = row_ptr(k);
        for (int t = 0; t < p; ++t) row_mp[static_cast<std::size_t>(t)] = mp100(xk[t]);
        for (int l = 0; l < p; ++l) {
          mp100 dot(0);
          for (int t = 0; t < p; ++t)
            if (xk[t] != 0.0) dot += row_mp[static_cast<std::size_t>(t)] * inv[static_cast<std::size_t>(t)][static_cast<std::size_t>(l)];
          if (dot == 0) continue;
          const double vk = v_at(k), vb = v_at(basis[static_cast<std::size_t>(l)]);
          double la;
          if (tuning.log_screen && approx_log_abs(dot, la)) {
            const double s_approx = 0.5 * (vk - vb) + la;
            if (s_approx < best_d - log_margin(vk, vb, best_d)) {
              raise_to(m_d, s_approx + log_margin(vk, vb, s_approx));
              continue;
            }
          }
          const mp100 s = (mp100(vk) - mp100(vb)) / 2 + log(abs(dot));
          raise_to(m_d, mp_to_double(s));
          if (s > best_mp) {
            best_mp = s;
            best_d = mp_to_double(best_mp);
            best_k = k;
            best_l = l;
          }
        }
      }
      if (best_k < 0) u = m_d <= -745.0 ? 0.0 : std::exp(m_d);
    }
    res.largest_coefficient = u;
    if (best_k < 0) break;
    basis[static_cast<std::size_t>(best_l)] = best_k;
    if (tuning.history != nullptr) tuning.history->emplace_back(best_k, best_l);
    if (round == 200) throw std::runtime_error("hybrid exchange cap");
    ++round;
  }
  if (handover_out != nullptr) {
    handover_out->valid = bounds_round == round && round_bounds.size() == static_cast<std::size_t>(blocks.count);
    handover_out->block_bounds = round_bounds;
  }
  res.basis = basis;
  res.exchanges = round - 1;
  res.elapsed_seconds =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now() - t0).count()) / 1e9;
  return res;
}

}  // namespace basis_detail

// Entry points over rows given as n vectors of p doubles (p from the first row).
inline HybridExchangeResult hybrid_basis_exchange(const basis_detail::Rows& rows, const std::vector<double>& v,
                                                  std::vector<int>& basis) {
  return basis_detail::hybrid_basis_exchange(basis_detail::rows_to_matrix(rows), v, basis);
}

inline basis_detail::MpSquare mp_basis_inverse(const basis_detail::Rows& rows, const std::vector<int>& basis,
                                               basis_detail::mp100& log_abs_det) {
  return basis_detail::mp_basis_inverse(basis_detail::rows_to_matrix(rows), basis, log_abs_det);
}

inline LongDoubleBasisInverse long_double_basis_inverse(const basis_detail::Rows& rows,
                                                        const std::vector<int>& basis) {
  return basis_detail::long_double_basis_inverse(basis_detail::rows_to_matrix(rows), basis);
}

#endif

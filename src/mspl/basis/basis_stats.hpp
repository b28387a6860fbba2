// basis_stats: the half log-determinant f(v) = 1/2 log det(X' diag(exp(v)) X) of the
// weighted information matrix, its gradient in v and Hessian-vector products, without ever
// forming X'WX.
//
// p rows of X are chosen exactly as a basis B, improved by row exchanges until every other
// row, expressed in B and weighted, has coefficients of magnitude at most 1 + 1e-12, and
// only the well-conditioned p x p matrix C'C of those coefficients is factored.  The
// coefficients are certified in long double, or computed in 100 digits when the long
// double certificate fails.  The result of the last successful call is memoized per
// thread, so value, gradient and Hessian-vector evaluations at one input share one basis
// search and one factorization.  Numerical failure never throws out of basis_stats: it
// returns false and leaves a status code in v8_status.
//
// Entry (what the atomic functions call):
//
//   template <class InputVector>
//   bool basis_stats(const InputVector& x, double& value, std::vector<double>& gradient,
//                    const std::vector<double>* d, std::vector<double>* hvp,
//                    std::vector<int>* basis_out, const std::vector<double>* u,
//                    std::vector<double>* third, std::vector<double>* hvp2);
//
// InputVector is any vector of doubles with operator[] (CppAD::vector<double>,
// std::vector<double>, ...).  x[0] = n, x[1] = p (truncated toward zero), x[2 + i] = v_i,
// X(i, j) = x[2 + n + j n + i]; entries beyond n (p + 1) + 2 (an appended direction) are
// not read.  d/hvp: direction and Hessian-vector product (both or neither); basis_out, u,
// third, hvp2: optional, null in every production call.  After the call, the calling
// thread's v8_status holds the status code (BasisStatus); basis_selection_count() counts
// the exact selections this thread has run (a memo hit runs none).
#ifndef TARVELLE_MSPL_BASIS_STATS_HPP
#define TARVELLE_MSPL_BASIS_STATS_HPP

#include "basis_exchange.hpp"
#include "basis_products.hpp"
#include "basis_select.hpp"
#include "basis_types.hpp"

#include <climits>
#include <map>
#include <cstring>
#include <type_traits>

// The per-thread memo of the last successful evaluation. C is kept as the non-zeros of its rows;
// the dense n x p matrix is formed from them when a directional product first reads it (a fit
// asks for values and gradients only, and C has a few entries per row of a long-format design).
struct V8Cache {
  bool valid = false;
  std::vector<double> key;  // n, p, v, X column-major
  double value = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> gradient;
  Eigen::MatrixXd C;        // dense, while C_dense holds
  Eigen::MatrixXd Ainv;
  int status = kBasisOtherFailure;
  basis_detail::ColMajorRowNonZeros C_rows;  // C's entries row by row (every one written)
  bool C_dense = false;
  const Eigen::MatrixXd& dense_C() {
    if (!C_dense) {
      const int n = static_cast<int>(C_rows.start.size()) - 1;
      basis_detail::dense_from_rows(C_rows, n, static_cast<int>(key[1]), C);
      C_dense = true;
    }
    return C;
  }
  ~V8Cache() = default;
};

inline thread_local V8Cache v8_cache;
inline thread_local int v8_status = kBasisOtherFailure;

// Per-thread diagnostics of basis_stats (read by tests and the benchmark; no decision
// depends on them).
struct BasisStatsCounters {
  unsigned long long calls = 0;       // calls of basis_stats on this thread
  unsigned long long selections = 0;  // exact selections run by basis_stats on this thread
  unsigned int last_exact_tests = 0;  // candidates of the latest selection no prime accepted
                                      // (each settled exactly: by its support or in rationals)
  int last_first_exchanges = 0;       // exchanges on the raw data
  int last_second_exchanges = 0;      // exchanges on the rescaled data (-1: not run)
  int last_mp_rounds = 0;             // 100-digit rounds of both exchanges
  int last_normalized_rounds = 0;     // rounds of the 100-digit stage (0: not run)
  int last_stage = -1;                // status of the stage that produced C (0 or 1)
};

inline thread_local BasisStatsCounters basis_stats_counters;

// What basis_stats derives from the design alone (besides the row-major copy and its rescaled
// copy in the workspace): a fit evaluates one design at new weights every time. It is used
// while its generation is that of the memo's key and the design is bit for bit the key's.
struct DesignCache {
  bool valid = false;
  unsigned long long generation = 0;
  basis_detail::RowNonZeros nz;          // the rows' non-zeros
  basis_detail::ExchangeDesign raw, scaled;  // the exchange screens' view of X and of xs
  // Power-of-two rescaling: rows with a non-zero entry, their binary exponents, the columns'
  // sum of e ln 2 in 100 digits, and whether the rescaled data are exact.
  std::vector<char> row_scaled;
  std::vector<int> row_exp;
  basis_detail::mp100 S_log;
  bool ld_ready = false;
  // 2 e ln 2 in 100 digits for the rows' exponents e met so far (a design has few).
  std::map<int, basis_detail::mp100> row_shifts;
  const basis_detail::mp100& row_shift(int e, const basis_detail::Mp100Constants& K) {
    auto it = row_shifts.find(e);
    if (it == row_shifts.end()) it = row_shifts.emplace(e, basis_detail::mp100(2 * e) * K.ln2).first;
    return it->second;
  }
};

// Per-thread buffers of the n x p working matrices of a first evaluation, kept between calls: a
// fit evaluates at a new point every time, and fresh buffers of n p numbers cost page faults and
// clearing on every call. Besides the design cache they hold nothing between calls that any
// result depends on. Designs of more than kKeptWorkspaceEntries entries give their buffers back
// after each call, so that a large model does not keep copies of its design after the fit (the
// memo keeps its key).
struct BasisWorkspace {
  basis_detail::RowMat X;    // the design, row-major
  basis_detail::RowMat xs;   // its power-of-two rescaled copy
  std::vector<double> key_spare;  // the memo key of the next call
  basis_detail::ColMajorRowNonZeros c_nz;  // the non-zeros of C's rows
  Eigen::MatrixXd C_spare;  // the dense C of the next call, where one is formed (the memo's is its own)
  Eigen::MatrixXd CA;       // C A^-1 of the gradient, where Eigen's product forms it
  DesignCache design;                     // derived from X and xs
  unsigned long long memo_design_generation = 0;  // the design generation of the memo's key
  unsigned long long key_spare_generation = 0;    // and of key_spare's (0: none)
  unsigned long long design_generations = 0;

  static constexpr Eigen::Index kKeptWorkspaceEntries = Eigen::Index(1) << 22;  // 32 MB each
  void trim() {
    if (X.size() <= kKeptWorkspaceEntries) return;
    X = basis_detail::RowMat();
    xs = basis_detail::RowMat();
    std::vector<double>().swap(key_spare);
    c_nz = basis_detail::ColMajorRowNonZeros();
    C_spare = Eigen::MatrixXd();
    CA = Eigen::MatrixXd();
    design = DesignCache();
  }
};

inline thread_local BasisWorkspace basis_workspace;

// Trims the workspace when a call ends, whichever way it ends.
struct BasisWorkspaceTrim {
  BasisWorkspace& ws;
  ~BasisWorkspaceTrim() { ws.trim(); }
};

inline unsigned long long basis_selection_count() { return basis_stats_counters.selections; }

// Buffers of the memo's Hessian-vector products (two n x p matrices), kept between calls under
// the same limit as BasisWorkspace's: a Hessian asks for one product per direction at the same memo.
struct HvpWorkspace {
  Eigen::MatrixXd DC, CM;
  Eigen::VectorXd q;
  void trim() {
    if (DC.size() <= BasisWorkspace::kKeptWorkspaceEntries) return;
    DC = Eigen::MatrixXd();
    CM = Eigen::MatrixXd();
    q = Eigen::VectorXd();
  }
};
inline thread_local HvpWorkspace hvp_workspace;

// Hessian-vector product from the memo alone: S_d = sum_i d_i c_i c_i',
// M = A^-1 S_d A^-1, out_i = 1/2 (2 gradient_i d_i - c_i' M c_i).
inline void cached_basis_hvp(const Eigen::MatrixXd& C, const Eigen::MatrixXd& Ainv,
                             const std::vector<double>& gradient, const std::vector<double>& d,
                             std::vector<double>& out) {
  const Eigen::Index n = C.rows();
  const Eigen::Map<const Eigen::VectorXd> dv(d.data(), n);
  HvpWorkspace& ws = hvp_workspace;
  // Explicit temporaries keep both n x p products on Eigen's blocked matrix kernels.
  Eigen::MatrixXd& DC = ws.DC;
  DC = dv.asDiagonal() * C;
  Eigen::MatrixXd Sd(C.cols(), C.cols());
  Sd.noalias() = C.transpose() * DC;
  const Eigen::MatrixXd M = Ainv * Sd * Ainv;
  Eigen::MatrixXd& CM = ws.CM;
  CM.resize(n, C.cols());
  CM.noalias() = C * M;
  Eigen::VectorXd& q = ws.q;
  q = CM.cwiseProduct(C).rowwise().sum();
  out.resize(static_cast<std::size_t>(n));
  for (Eigen::Index i = 0; i < n; ++i)
    out[static_cast<std::size_t>(i)] =
        0.5 * (2.0 * gradient[static_cast<std::size_t>(i)] * d[static_cast<std::size_t>(i)] - q(i));
  ws.trim();
}

namespace basis_detail {

// ln(1.000000000001) and ln of the smallest subnormal, 100 digits.
struct Mp100StageConstants {
  mp100 log_min_subnormal;
  Mp100StageConstants() : log_min_subnormal(kLogMinSubnormal) {}
};
inline const Mp100StageConstants& mp_stage_constants() {
  static const Mp100StageConstants c;
  return c;
}

// half + ln(y) <= limit, decided from the binary exponent of y when that is conclusive
// (ln y < e ln 2 for y = f 2^e, 1/2 <= f < 1) and by the long double logarithm otherwise.
inline bool log_sum_at_most(long double half, long double y, long double limit) {
  // A non-finite term certifies nothing (frexp of an infinity leaves its exponent unspecified).
  if (!std::isfinite(half) || !std::isfinite(y)) return false;
  int e;
  std::frexp(y, &e);
  const long double upper = half + static_cast<long double>(e) * kLn2LD;
  const long double margin = 1e-9L + 1e-15L * (std::fabs(half) + std::fabs(upper));
  if (upper + margin <= limit) return true;
  return half + std::log(y) <= limit;
}

// The entry of C, (double)(sign(dk) expl(half + logl|dk|)), without the two library calls
// where that is safe. With R = expl(rarg) and P = expl(parg) for rarg + parg = (vi - vb)/2 (each
// argument a rounded long double), m = |dk| R P differs from the expl of the reference in
// logarithm by at most D = 2^-64 (2|half| + 9 |ln|dk|| + |rarg| + |parg| + 48): a rounding of
// half for the difference, one each for the sum, the two products and the two arguments, and
// four ulps of logl, expl and each factor (glibc's bound on x86-64 is one or two). So the
// reference lies within 1.01 D 2^64 < `err` units of m's last place. Rounding m to double
// keeps its 53 leading bits and looks at the 11 below: while they are farther than `err` units
// from the midpoint 0x400 (and `err` is under 512, the distance from a power of two to the
// nearest midpoint of the binade below), no value within `err` rounds differently. Otherwise,
// and outside the normal range, false: the caller evaluates the reference itself.
inline bool entry_from_factors(long double dk, double half, double rarg, double parg, long double q,
                               double& out) {
  static_assert(std::numeric_limits<long double>::digits == 64, "x87 extended long double");
  const long double a = std::fabs(dk);
  const long double m = a * q;
  const double md = static_cast<double>(m);
  if (!(md >= 0x1p-1000 && md <= 0x1p+1000)) return false;
  const double ad = static_cast<double>(a);
  if (!(ad >= 0x1p-1000 && ad <= 0x1p+1000)) return false;
  // |ln|dk|| < (|e| + 1) ln 2 for |dk| in [2^(e-1), 2^e).
  const double log_a = (std::fabs(static_cast<double>(binary_exponent(ad))) + 1.0) * 0.7;
  const double err = 1.02 * (2.0 * std::fabs(half) + 9.0 * log_a + std::fabs(rarg) + std::fabs(parg) + 48.0) + 1.0;
  std::uint64_t mant;
  std::memcpy(&mant, &m, sizeof mant);  // the explicit 64-bit significand comes first
  const double dist = std::fabs(static_cast<double>(static_cast<int>(mant & 0x7FFu)) - 1024.0);
  if (!(err < 512.0 && dist > err)) return false;
  out = dk < 0 ? -md : md;
  return true;
}

// exp of the two limits of the long double certificate, each with a relative 1e-13 on either
// side: a weighted bound below the first is within its limit, one above the second is not.
struct CertificateLimits {
  long double tau_lo, tau_hi, err_lo, err_hi;
  CertificateLimits() {
    const long double tau = std::exp(kLogTauLD), cap = std::exp(kLogErrLD);
    tau_lo = tau * (1.0L - 1e-13L);
    tau_hi = tau * (1.0L + 1e-13L);
    err_lo = cap * (1.0L - 1e-13L);
    err_hi = cap * (1.0L + 1e-13L);
  }
};
// 1: x <= lo, -1: x >= hi, 0: undecided.
inline int side_of(long double x, long double lo, long double hi) { return x <= lo ? 1 : x >= hi ? -1 : 0; }

// 2^e for |e| <= 1000, from its bits.
inline double power_of_two(int e) {
  const std::uint64_t bits = static_cast<std::uint64_t>(e + 1023) << 52;
  double out;
  std::memcpy(&out, &bits, sizeof out);
  return out;
}

inline double reference_entry(long double dk, long double half) {
  const long double mag = std::exp(half + std::log(std::fabs(dk)));
  return static_cast<double>(dk < 0 ? -mag : mag);
}

// Step 7: certify C in long double on the power-of-two rescaled data.  false: abandon.
// `nz` is the non-zero pattern of xs's rows.
// On success `c_nz` holds C row by row: every entry the stage wrote, in increasing column order
// (all others are zero); the dense C is formed only where a product reads it (dense_from_rows).
inline bool long_double_stage(const RowMat& xs, const std::vector<double>& vs_d,
                              const std::vector<long double>& vs_ld, std::vector<int>& basis,
                              long double& ell, const ExchangeTuning& tuning, const RowNonZeros& nz,
                              ColMajorRowNonZeros& c_nz, const ExchangeDesign* scaled_design = nullptr,
                              const ExchangeHandover* handover = nullptr) {
  const int n = static_cast<int>(xs.rows());
  const int p = static_cast<int>(xs.cols());
  // exp((vs_i - vs_b)/2) as a product of a row and a position factor (HalfWeightFactors), for
  // the exchange's screens and for the tests below: the row factors once for both.
  const HalfWeightFactors half_weights(vs_d.data(), vs_d.size());
  const bool products = tuning.double_screen && half_weights.usable;
  std::vector<double> s_row;
  if (products) {
    s_row.resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) s_row[static_cast<std::size_t>(i)] = half_weights.row(vs_d[static_cast<std::size_t>(i)]);
  }
  std::vector<int> trial = basis;
  const HybridExchangeResult second =
      hybrid_basis_exchange(xs, vs_d, trial, tuning, &nz, scaled_design, products ? &s_row : nullptr, nullptr, handover);
  basis = second.basis;
  basis_stats_counters.last_second_exchanges = second.exchanges;
  basis_stats_counters.last_mp_rounds += second.mp_rounds;

  const LongDoubleBasisInverse inv = long_double_basis_inverse(xs, basis);
  if (!std::isfinite(inv.error_bound)) return false;
  const long double E = inv.error_bound;
  const long double gamma = accumulation_factor(p, 64);

  std::vector<char> in_basis(static_cast<std::size_t>(n), 0);
  std::vector<int> position_of(static_cast<std::size_t>(n), -1);
  for (int k = 0; k < p; ++k) {
    in_basis[static_cast<std::size_t>(basis[static_cast<std::size_t>(k)])] = 1;
    position_of[static_cast<std::size_t>(basis[static_cast<std::size_t>(k)])] = k;
  }
  c_nz.start.assign(static_cast<std::size_t>(n) + 1, 0);
  c_nz.col.clear();
  c_nz.val.clear();
  c_nz.pair_products = 0;
  // A row's non-zeros arrive in increasing position order (the positions are visited so).
  auto close_row = [&](int i, std::size_t first) {
    const double q = static_cast<double>(c_nz.col.size() - first);
    c_nz.pair_products += q * q;
    c_nz.start[static_cast<std::size_t>(i) + 1] = static_cast<int>(c_nz.col.size());
  };
  if (p == 0) {
    ell = inv.log_abs_det;
    return true;
  }
  // Inverse with k contiguous for the inner loop: every dot product still sums over j in
  // increasing order, several positions k at a time.
  std::vector<long double> binv(static_cast<std::size_t>(p) * static_cast<std::size_t>(p));
  for (int j = 0; j < p; ++j)
    for (int k = 0; k < p; ++k)
      binv[static_cast<std::size_t>(j) * static_cast<std::size_t>(p) + static_cast<std::size_t>(k)] =
          inv.inverse[static_cast<std::size_t>(j)][static_cast<std::size_t>(k)];
  std::vector<long double> dot(static_cast<std::size_t>(p)), abs(static_cast<std::size_t>(p));
  std::vector<long double> vb(static_cast<std::size_t>(p));
  for (int k = 0; k < p; ++k) vb[static_cast<std::size_t>(k)] = vs_ld[static_cast<std::size_t>(basis[static_cast<std::size_t>(k)])];
  // The non-zeros of each row of the inverse (E is finite, so every entry is): a zero entry
  // adds exact zeros to the sums, which start at +0 and never become -0.
  std::vector<int> nz_start(static_cast<std::size_t>(p) + 1, 0), nz_k;
  for (int j = 0; j < p; ++j) {
    nz_start[static_cast<std::size_t>(j)] = static_cast<int>(nz_k.size());
    for (int k = 0; k < p; ++k)
      if (binv[static_cast<std::size_t>(j) * static_cast<std::size_t>(p) + static_cast<std::size_t>(k)] != 0.0L)
        nz_k.push_back(k);
  }
  nz_start[static_cast<std::size_t>(p)] = static_cast<int>(nz_k.size());
  // An entry far inside both limits is certified by two products of the factors; the
  // logarithmic tests decide the others.
  std::vector<double> t_pos(static_cast<std::size_t>(p), 0.0);
  double t_max = 0.0;
  if (products)
    for (int k = 0; k < p; ++k) {
      t_pos[static_cast<std::size_t>(k)] = half_weights.position(vs_d[static_cast<std::size_t>(basis[static_cast<std::size_t>(k)])]);
      t_max = std::max(t_max, t_pos[static_cast<std::size_t>(k)]);
    }
  // exp((vs_i - vs_b)/2) in long double as expl(vs_i/2 - mid) expl(mid - vs_b/2): one library
  // call per row and per position instead of two per entry of C (entry_from_factors).
  const long double mid_ld = half_weights.mid;
  static const CertificateLimits lim;
  std::vector<long double> pfac(static_cast<std::size_t>(p));
  std::vector<double> parg(static_cast<std::size_t>(p));
  for (int k = 0; k < p; ++k) {
    const long double a = mid_ld - vb[static_cast<std::size_t>(k)] / 2;
    parg[static_cast<std::size_t>(k)] = static_cast<double>(a);
    pfac[static_cast<std::size_t>(k)] = std::exp(a);
  }
  // Positions a row's non-zeros reach through the inverse (in the order first reached: the
  // positions are independent of one another, and any failed test abandons the stage).
  std::vector<char> reached(static_cast<std::size_t>(p), 0);
  std::vector<int> touched, all_positions = identity_positions(p);
  touched.reserve(static_cast<std::size_t>(p));
  const bool compact = scaled_design != nullptr && scaled_design->sparse_rows &&
                       scaled_design->nz_val.size() == nz.col.size();
  const double* const nz_val = compact ? scaled_design->nz_val.data() : nullptr;
  std::vector<double> row_val;

  for (int i = 0; i < n; ++i) {
    const std::size_t row_first = c_nz.col.size();
    if (in_basis[static_cast<std::size_t>(i)]) {
      c_nz.col.push_back(position_of[static_cast<std::size_t>(i)]);
      c_nz.val.push_back(1.0);
      close_row(i, row_first);
      continue;
    }
    // Zero entries add exact zeros only (to sums that start at +0). The non-zeros' values in a
    // row of their own when the design is sparse (read in sequence), else from xs.
    const int* const row_nz = nz.col.data();
    const Eigen::Index q0 = nz.start[static_cast<std::size_t>(i)], q1 = nz.start[static_cast<std::size_t>(i) + 1];
    const double* xq;
    if (compact) {
      xq = nz_val + q0;
    } else {
      const double* xi = xs.data() + static_cast<std::ptrdiff_t>(i) * p;
      row_val.clear();
      for (Eigen::Index q = q0; q < q1; ++q) row_val.push_back(xi[row_nz[q]]);
      xq = row_val.data();
    }
    long double R1 = 0.0L;
    for (Eigen::Index q = q0; q < q1; ++q) R1 += std::fabs(static_cast<long double>(xq[q - q0]));
    // Only the previous row's positions hold anything to clear.
    for (int k : touched) {
      dot[static_cast<std::size_t>(k)] = 0.0L;
      abs[static_cast<std::size_t>(k)] = 0.0L;
      reached[static_cast<std::size_t>(k)] = 0;
    }
    touched.clear();
    for (Eigen::Index q = q0; q < q1; ++q) {
      const int j = row_nz[q];
      const long double xj = xq[q - q0];
      const long double* bj = binv.data() + static_cast<std::ptrdiff_t>(j) * p;
      for (int z = nz_start[static_cast<std::size_t>(j)]; z < nz_start[static_cast<std::size_t>(j) + 1]; ++z) {
        const int k = nz_k[static_cast<std::size_t>(z)];
        const long double prod = bj[k] * xj;
        dot[static_cast<std::size_t>(k)] += prod;
        abs[static_cast<std::size_t>(k)] += std::fabs(prod);
        if (!reached[static_cast<std::size_t>(k)]) {
          reached[static_cast<std::size_t>(k)] = 1;
          touched.push_back(k);
        }
      }
    }
    // Positions in increasing order, so that the row's entries of C are listed in order.
    for (std::size_t a = 1; a < touched.size(); ++a)
      for (std::size_t b = a; b > 0 && touched[b - 1] > touched[b]; --b) std::swap(touched[b - 1], touched[b]);
    const long double errA = E * R1;
    const long double vi = vs_ld[static_cast<std::size_t>(i)];
    const double s_i = products ? s_row[static_cast<std::size_t>(i)] : 0.0;
    // A position no non-zero reaches has dot 0 and bounds errA: when errA is 0 it is not
    // tested, and when the product test below clears it at the largest position factor it
    // clears it at every position (the products are monotone), so only reached positions
    // remain. Otherwise every position goes through the tests, in order.
    const long double rarg = vi / 2 - mid_ld;
    long double rfac = 0.0L;
    bool have_rfac = false;
    // exp(half) as R P in long double, and whether it is usable: normal factors, and arguments
    // small enough (below 1e4) that their roundings stay far below the tests' 1e-13. Off with
    // the screens, so that the plain tuning checks these shortcuts.
    auto factor = [&](std::size_t uk, long double& q) {
      if (!have_rfac) {
        rfac = std::exp(rarg);
        have_rfac = true;
      }
      q = rfac * pfac[uk];
      return tuning.double_screen && std::isnormal(rfac) && std::isnormal(pfac[uk]) && std::isnormal(q) && std::fabs(rarg) <= 1e4L &&
             std::fabs(parg[uk]) <= 1e4;
    };
    const bool only_reached = errA == 0.0L || (products && static_cast<double>(errA) * (s_i * t_max) <= 0.5 &&
                                               static_cast<double>(errA) * (s_i * t_max) <= 0.5e-9);
    for (int k : only_reached ? touched : all_positions) {
      const std::size_t uk = static_cast<std::size_t>(k);
      const long double dk = dot[uk];
      const long double err = errA + gamma * abs[uk];
      const long double upper = std::fabs(dk) + err;
      const long double half = (vi - vb[uk]) / 2;
      long double q = 0.0L;
      bool q_ok = false, have_q = false;
      if (upper != 0.0L) {
        const double qd = s_i * t_pos[uk];
        // upper e^half <= 1/2 and err e^half <= 1e-9 / 2 settle both tests with room to spare.
        const bool clear = products && static_cast<double>(upper) * qd <= 0.5 &&
                           static_cast<double>(err) * qd <= 0.5e-9;
        if (!clear) {
          q_ok = factor(uk, q);
          have_q = true;
          // The same tests through upper R P and err R P, off by a relative 1e-17 or so: a
          // product at least 1e-13 (relative) inside or outside a limit decides its test.
          const int t1 = q_ok ? side_of(upper * q, lim.tau_lo, lim.tau_hi) : 0;
          if (t1 < 0 || (t1 == 0 && !log_sum_at_most(half, upper, kLogTauLD))) return false;
          if (err > 0.0L) {
            const int t2 = q_ok ? side_of(err * q, lim.err_lo, lim.err_hi) : 0;
            if (t2 < 0 || (t2 == 0 && !log_sum_at_most(half, err, kLogErrLD))) return false;
          }
        }
      }
      if (dk == 0.0L) continue;
      if (!have_q) q_ok = factor(uk, q);
      double c;
      if (!(q_ok && entry_from_factors(dk, static_cast<double>(half), static_cast<double>(rarg), parg[uk], q, c)))
        c = reference_entry(dk, half);
      if (!std::isfinite(c)) return false;
      // Every entry written, a zero too (an underflow keeps its sign in the dense C).
      c_nz.col.push_back(k);
      c_nz.val.push_back(c);
    }
    close_row(i, row_first);
  }
  ell = inv.log_abs_det;
  return true;
}

// Step 8: the 100-digit stage from the raw data.  Returns 1 on success or a failure code.
// The max-normalized rows are recomputed on the fly (two divisions per entry) rather than
// stored, which keeps memory at O(n) 100-digit numbers.
inline int mp100_stage(const RowMat& X, const std::vector<double>& v, std::vector<int>& basis,
                       Eigen::MatrixXd& C, mp100& ell, mp100& S_log, std::vector<mp100>& vs_basis,
                       const ExchangeTuning& tuning) {
  using boost::multiprecision::abs;
  using boost::multiprecision::exp;
  using boost::multiprecision::log;
  const int n = static_cast<int>(X.rows());
  const int p = static_cast<int>(X.cols());
  const Mp100Constants& K = mp_constants();
  const mp100& log_min_sub = mp_stage_constants().log_min_subnormal;
  const double log_c_limit_d = mp_to_double(K.log_c_limit);

  // 8.1 rows: divide by the largest magnitude m_i and add 2 ln m_i to vs_i.
  std::vector<double> rmax(static_cast<std::size_t>(n), 0.0);
  std::vector<mp100> vs(static_cast<std::size_t>(n));
  std::vector<double> vsd(static_cast<std::size_t>(n));
  std::vector<mp100> ehalf(static_cast<std::size_t>(n));  // exp(vs_i / 2)
  {
    double last_m = std::numeric_limits<double>::quiet_NaN(), last_v = last_m;
    mp100 last_logm, last_expv;
    for (int i = 0; i < n; ++i) {
      double m = 0.0;
      for (int j = 0; j < p; ++j) m = std::max(m, std::fabs(X(i, j)));
      rmax[static_cast<std::size_t>(i)] = m;
      const double vi = v[static_cast<std::size_t>(i)];
      mp100 s(vi);
      if (m > 0) {
        if (!(m == last_m)) {
          last_logm = log(mp100(m));
          last_m = m;
        }
        s += 2 * last_logm;
        if (!(vi == last_v)) {
          last_expv = exp(mp100(vi) / 2);
          last_v = vi;
        }
        ehalf[static_cast<std::size_t>(i)] = last_expv * mp100(m);
      }
      vsd[static_cast<std::size_t>(i)] = mp_to_double(s);
      vs[static_cast<std::size_t>(i)] = std::move(s);
    }
  }
  // 8.2 columns: the largest row-normalized magnitude; double estimates pick the few
  // entries that can attain it, which are then compared in 100 digits.
  std::vector<mp100> cmax(static_cast<std::size_t>(p));
  S_log = 0;
  for (int j = 0; j < p; ++j) {
    double best = 0.0;
    for (int i = 0; i < n; ++i)
      if (rmax[static_cast<std::size_t>(i)] > 0) best = std::max(best, std::fabs(X(i, j)) / rmax[static_cast<std::size_t>(i)]);
    mp100 m(0);
    for (int i = 0; i < n; ++i) {
      const double ri = rmax[static_cast<std::size_t>(i)];
      if (!(ri > 0) || X(i, j) == 0.0) continue;
      if (best >= 1e-290 && std::fabs(X(i, j)) / ri < best * (1.0 - 1e-9)) continue;
      const mp100 a = abs(mp100(X(i, j)) / mp100(ri));
      if (a > m) m = a;
    }
    if (!(m > 0)) return kBasisRankDeficient;
    S_log += log(m);
    cmax[static_cast<std::size_t>(j)] = std::move(m);
  }
  auto scaled_row = [&](int i, std::vector<mp100>& out) {
    const double ri = rmax[static_cast<std::size_t>(i)];
    const mp100 rm(ri);
    for (int j = 0; j < p; ++j) {
      const double x = X(i, j);
      if (x == 0.0) {
        out[static_cast<std::size_t>(j)] = 0;
        continue;
      }
      mp100 a = mp100(x) / rm;
      a /= cmax[static_cast<std::size_t>(j)];
      out[static_cast<std::size_t>(j)] = std::move(a);
    }
  };

  std::vector<char> in_basis(static_cast<std::size_t>(n), 0);
  std::vector<mp100> row(static_cast<std::size_t>(p));
  std::vector<mp100> binv(static_cast<std::size_t>(p) * static_cast<std::size_t>(p));  // [k][j]
  std::vector<mp100> einv(static_cast<std::size_t>(p));  // exp(-vs_b(k) / 2)
  int budget = 100;
  basis_stats_counters.last_normalized_rounds = 0;
  for (;;) {
    ++basis_stats_counters.last_normalized_rounds;
    std::fill(in_basis.begin(), in_basis.end(), 0);
    for (int b : basis) in_basis[static_cast<std::size_t>(b)] = 1;
    // 8.4.1-2 [Bs | I] and its Gauss-Jordan elimination.
    const std::size_t w = static_cast<std::size_t>(2 * p);
    std::vector<mp100> M(static_cast<std::size_t>(p) * w, mp100(0));
    for (int l = 0; l < p; ++l) {
      scaled_row(basis[static_cast<std::size_t>(l)], row);
      for (int j = 0; j < p; ++j) M[static_cast<std::size_t>(l) * w + static_cast<std::size_t>(j)] = row[static_cast<std::size_t>(j)];
      M[static_cast<std::size_t>(l) * w + static_cast<std::size_t>(p + l)] = 1;
    }
    ell = 0;
    const bool ok = gauss_jordan(
        M, p, [](const mp100& piv) { return piv == 0; }, [&](const mp100& a) { ell += log(a); }, true);
    if (!ok) throw std::runtime_error("MP singular normalized basis");
    for (int k = 0; k < p; ++k)
      for (int j = 0; j < p; ++j)
        binv[static_cast<std::size_t>(k) * static_cast<std::size_t>(p) + static_cast<std::size_t>(j)] =
            M[static_cast<std::size_t>(j) * w + static_cast<std::size_t>(p + k)];
    for (int k = 0; k < p; ++k)
      einv[static_cast<std::size_t>(k)] = exp(-vs[static_cast<std::size_t>(basis[static_cast<std::size_t>(k)])] / 2);

    // 8.4.3 scan, and (8.5) the coefficients of this basis in case it is final.
    mp100 best = K.log_tau;
    double best_d = mp_to_double(best);
    bool have = false;
    int bi = -1, bk = -1;
    int c_fail = 0;  // first failure of the coefficient pass, in scan order
    C.setZero(n, p);
    for (int i = 0; i < n; ++i) {
      if (in_basis[static_cast<std::size_t>(i)] || !(rmax[static_cast<std::size_t>(i)] > 0)) continue;
      scaled_row(i, row);
      const mp100& vi = vs[static_cast<std::size_t>(i)];
      for (int k = 0; k < p; ++k) {
        const int b = basis[static_cast<std::size_t>(k)];
        mp100 dot(0);
        const mp100* bk_col = binv.data() + static_cast<std::ptrdiff_t>(k) * p;
        for (int j = 0; j < p; ++j)
          if (X(i, j) != 0.0) dot += row[static_cast<std::size_t>(j)] * bk_col[j];
        if (dot == 0) continue;
        double la = 0.0;
        const bool approx = tuning.log_screen && approx_log_abs(dot, la);
        const double s_approx = approx ? 0.5 * (vsd[static_cast<std::size_t>(i)] - vsd[static_cast<std::size_t>(b)]) + la : 0.0;
        const double margin = approx ? log_margin(vsd[static_cast<std::size_t>(i)], vsd[static_cast<std::size_t>(b)], s_approx) : 0.0;
        mp100 s;
        bool have_s = false;
        auto exact_s = [&]() -> const mp100& {
          if (!have_s) {
            s = (vi - vs[static_cast<std::size_t>(b)]) / 2 + log(abs(dot));
            have_s = true;
          }
          return s;
        };
        // Written to fail safe: an estimate that is NaN (inf - inf) takes the exact comparison.
        if (!approx || !(s_approx < best_d - margin - log_margin(best_d, 0, 0))) {
          const mp100& se = exact_s();
          if (se > best || (se == best && (!have || i < bi || (i == bi && k < bk)))) {
            best = se;
            best_d = mp_to_double(best);
            have = true;
            bi = i;
            bk = k;
          }
        }
        if (c_fail != 0) continue;
        if (approx && s_approx < kLogMinSubnormal - margin) continue;  // rounds to 0
        if (approx && s_approx > kLogMinSubnormal + margin && s_approx < log_c_limit_d - margin) {
          // Past |v| of about 3e8 one factor overflows 100 digits and the other underflows: the
          // entry is then exp(s), computed below.
          const double c = mp_to_double(abs(dot) * ehalf[static_cast<std::size_t>(i)] * einv[static_cast<std::size_t>(k)]);
          if (std::isfinite(c) && c != 0.0) {
            C(i, k) = dot < 0 ? -c : c;
            continue;
          }
        }
        const mp100& se = exact_s();
        if (se > K.log_c_limit) {
          c_fail = kBasisOtherFailure;
        } else if (se >= log_min_sub) {
          const double c = mp_to_double(exp(se));
          if (!std::isfinite(c))
            c_fail = kBasisFinalFailure;
          else
            C(i, k) = dot < 0 ? -c : c;
        }
      }
    }
    if (!have) {
      if (c_fail != 0) return c_fail;
      for (int k = 0; k < p; ++k) C(basis[static_cast<std::size_t>(k)], k) = 1.0;
      vs_basis.resize(static_cast<std::size_t>(p));
      for (int k = 0; k < p; ++k) vs_basis[static_cast<std::size_t>(k)] = vs[static_cast<std::size_t>(basis[static_cast<std::size_t>(k)])];
      return kBasisOkMp100;
    }
    if (--budget == 0) throw std::runtime_error("MP normalized exchange cap");
    basis[static_cast<std::size_t>(bk)] = bi;
  }
}

// Products of step 12 from C, A^-1 and the gradient.
inline void second_direction_products(const Eigen::MatrixXd& C, const Eigen::MatrixXd& Ainv,
                                      const std::vector<double>& gradient, const std::vector<double>& d,
                                      const std::vector<double>& u, std::vector<double>& third,
                                      std::vector<double>& hvp2) {
  const Eigen::Index n = C.rows();
  const Eigen::Map<const Eigen::VectorXd> dv(d.data(), n), uv(u.data(), n);
  const Eigen::MatrixXd Sd = C.transpose() * dv.asDiagonal() * C;
  const Eigen::MatrixXd Su = C.transpose() * uv.asDiagonal() * C;
  const Eigen::VectorXd ud = uv.cwiseProduct(dv);
  const Eigen::MatrixXd Sud = C.transpose() * ud.asDiagonal() * C;
  const Eigen::MatrixXd Pu = Ainv * Su * Ainv, Pd = Ainv * Sd * Ainv, Pud = Ainv * Sud * Ainv;
  const Eigen::MatrixXd T = Ainv * Su * Ainv * Sd * Ainv;
  const Eigen::MatrixXd CPu = C * Pu, CPd = C * Pd, CPud = C * Pud, CT = C * T;
  third.resize(static_cast<std::size_t>(n));
  hvp2.resize(static_cast<std::size_t>(n));
  for (Eigen::Index i = 0; i < n; ++i) {
    const std::size_t ui = static_cast<std::size_t>(i);
    const double qu = CPu.row(i).dot(C.row(i)), qd = CPd.row(i).dot(C.row(i));
    const double qud = CPud.row(i).dot(C.row(i)), t = CT.row(i).dot(C.row(i));
    const double h = 2.0 * gradient[ui];
    hvp2[ui] = 0.5 * (u[ui] * h - qu);
    third[ui] = 0.5 * (h * u[ui] * d[ui] - d[ui] * qu - u[ui] * qd - qud + 2.0 * t);
  }
}

// Whether x[first, last) equals key[first, last) as numbers (-0 equals 0), or bit for bit. In
// runs of 64 entries without a branch each: a miss is found within 64 entries of its place.
template <class InputVector>
bool same_numbers(const std::vector<double>& key, const InputVector& x, std::size_t first, std::size_t last) {
  for (std::size_t t0 = first; t0 < last; t0 += 64) {
    const std::size_t t1 = std::min(last, t0 + 64);
    bool same = true;
    for (std::size_t t = t0; t < t1; ++t) same &= key[t] == x[t];
    if (!same) return false;
  }
  return true;
}
inline bool same_bits(const std::vector<double>& key, const std::vector<double>& x, std::size_t first, std::size_t last) {
  return last <= first || std::memcmp(key.data() + first, x.data() + first, (last - first) * sizeof(double)) == 0;
}
template <class InputVector>
bool same_bits(const std::vector<double>& key, const InputVector& x, std::size_t first, std::size_t last) {
  for (std::size_t t0 = first; t0 < last; t0 += 64) {
    const std::size_t t1 = std::min(last, t0 + 64);
    std::uint64_t diff = 0;
    for (std::size_t t = t0; t < t1; ++t) {
      const double a = key[t], b = x[t];
      std::uint64_t ua, ub;
      std::memcpy(&ua, &a, sizeof ua);
      std::memcpy(&ub, &b, sizeof ub);
      diff |= ua ^ ub;
    }
    if (diff != 0) return false;
  }
  return true;
}

// Everything derived from the design alone, from the row-major copy ws.X (finite): its rows'
// non-zeros, the exchange screens' view of it, and step 6's power-of-two rescaling (rows, then
// columns) into ws.xs with the rows' exponents, S_log and whether the rescaled data are exact.
inline void prepare_design(BasisWorkspace& ws) {
  DesignCache& dc = ws.design;
  dc.valid = false;
  const RowMat& X = ws.X;
  const int n = static_cast<int>(X.rows()), p = static_cast<int>(X.cols());
  const std::size_t un = static_cast<std::size_t>(n);
  dc.nz = row_non_zeros(X);
  const RowNonZeros& nz = dc.nz;
  dc.raw = prepare_exchange_design(X, nz);
  RowMat& xs = ws.xs;
  xs = X;
  dc.row_scaled.assign(un, 0);
  dc.row_exp.assign(un, 0);
  bool ld_ready = true;
  // Products with 2^-ex and 2^ex, both normal doubles while |ex| <= 1000, are rounded once, as
  // ldexp rounds: the same results without a library call per entry.
  auto scale_entry = [&](double& e, int ex) {
    if (e == 0.0) return;  // zeros scale exactly
    const double orig = e;
    if (ex >= -1000 && ex <= 1000) {
      e = orig * power_of_two(-ex);
      // A result that is zero or subnormal-rounded no longer represents the data exactly.
      if (e * power_of_two(ex) != orig) ld_ready = false;
      return;
    }
    e = std::ldexp(orig, -ex);
    if (std::ldexp(e, ex) != orig) ld_ready = false;
  };
  // Zeros neither raise a maximum nor change when scaled: the loops read the non-zeros only.
  double* const xsd = xs.data();
  const int* const nzc = nz.col.data();
  for (int i = 0; i < n; ++i) {
    double* const xi = xsd + static_cast<std::ptrdiff_t>(i) * p;
    const Eigen::Index q0 = nz.start[static_cast<std::size_t>(i)], q1 = nz.start[static_cast<std::size_t>(i) + 1];
    double m = 0.0;
    for (Eigen::Index q = q0; q < q1; ++q) m = std::max(m, std::fabs(xi[nzc[q]]));
    if (!(m > 0)) continue;
    int e;
    std::frexp(m, &e);
    for (Eigen::Index q = q0; q < q1; ++q) scale_entry(xi[nzc[q]], e);
    dc.row_exp[static_cast<std::size_t>(i)] = e;
    dc.row_scaled[static_cast<std::size_t>(i)] = 1;
  }
  const Mp100Constants& K = mp_constants();
  dc.S_log = mp100(0);
  // Column maxima in one pass over the rows (a maximum does not depend on the order).
  std::vector<double> col_max(static_cast<std::size_t>(p), 0.0);
  for (int i = 0; i < n; ++i) {
    const double* const xi = xsd + static_cast<std::ptrdiff_t>(i) * p;
    for (Eigen::Index q = nz.start[static_cast<std::size_t>(i)]; q < nz.start[static_cast<std::size_t>(i) + 1]; ++q) {
      const std::size_t j = static_cast<std::size_t>(nzc[q]);
      col_max[j] = std::max(col_max[j], std::fabs(xi[j]));
    }
  }
  std::vector<int> col_exp(static_cast<std::size_t>(p), 0);
  std::vector<char> col_scaled(static_cast<std::size_t>(p), 0);
  for (int j = 0; j < p; ++j) {
    const double m = col_max[static_cast<std::size_t>(j)];
    if (!(m > 0)) {
      ld_ready = false;
      continue;
    }
    int e;
    std::frexp(m, &e);
    dc.S_log += mp100(e) * K.ln2;
    col_exp[static_cast<std::size_t>(j)] = e;
    col_scaled[static_cast<std::size_t>(j)] = 1;
  }
  // Each entry is scaled on its own, so row by row gives the same entries.
  for (int i = 0; i < n; ++i) {
    double* const xi = xsd + static_cast<std::ptrdiff_t>(i) * p;
    for (Eigen::Index q = nz.start[static_cast<std::size_t>(i)]; q < nz.start[static_cast<std::size_t>(i) + 1]; ++q) {
      const std::size_t j = static_cast<std::size_t>(nzc[q]);
      if (col_scaled[j]) scale_entry(xi[j], col_exp[j]);
    }
  }
  dc.ld_ready = ld_ready;
  dc.scaled = prepare_exchange_design(xs, nz);
  dc.generation = ++ws.design_generations;
  dc.valid = true;
}

template <class InputVector>
bool basis_stats_impl(const InputVector& x, double& value, std::vector<double>& gradient,
                      const std::vector<double>* d, std::vector<double>* hvp, std::vector<int>* basis_out,
                      const std::vector<double>* u, std::vector<double>* third, std::vector<double>* hvp2,
                      const ExchangeTuning& tuning) {
  ++basis_stats_counters.calls;
  v8_status = kBasisOtherFailure;
  const double xn = x[0], xp = x[1];
  if (!(xn > -1.0 && xn < static_cast<double>(INT_MAX)) || !(xp > -1.0 && xp < static_cast<double>(INT_MAX)))
    return false;
  const int n = static_cast<int>(xn);
  const int p = static_cast<int>(xp);
  const std::size_t un = static_cast<std::size_t>(n);

  // 3. Memo lookup: the key is the whole input, shape included.  The input is compared in
  // place; the key is copied only for a miss that will be stored.  It runs before the validation
  // of step 2 with the same outcome: a stored key is finite throughout, so an input with a
  // non-finite entry never hits and goes on to the validation, and a hit needs no second pass.
  const std::size_t data_end = un * static_cast<std::size_t>(p + 1) + 2;
  const std::size_t key_len = data_end;
  if (u == nullptr) {
    const V8Cache& memo = v8_cache;
    bool hit = memo.valid && memo.key.size() == key_len && memo.key[0] == static_cast<double>(n) &&
               memo.key[1] == static_cast<double>(p);
    hit = hit && same_numbers(memo.key, x, 2, key_len);
    if (hit) {
      v8_status = memo.status;
      value = memo.value;
      gradient = memo.gradient;
      if (d != nullptr && hvp != nullptr) cached_basis_hvp(v8_cache.dense_C(), memo.Ainv, memo.gradient, *d, *hvp);
      return true;
    }
  }

  // 2. Validation, in the same pass as the copies: any non-finite log weight or design entry
  // gives status 10, whichever it is, and nothing else happens before the check. A design bit
  // for bit the memo's was finite when the memo was written, and what the engine derives from
  // it alone is still at hand (DesignCache).
  BasisWorkspace& ws = basis_workspace;
  const BasisWorkspaceTrim trim_at_exit{ws};
  std::vector<double> v(un);
  bool finite = true;
  for (int i = 0; i < n; ++i) {
    const double vi = x[static_cast<std::size_t>(2 + i)];
    finite &= std::isfinite(vi);
    v[static_cast<std::size_t>(i)] = vi;
  }
  DesignCache& dc = ws.design;
  bool same_design = false;
  {
    const V8Cache& memo = v8_cache;
    same_design = dc.valid && dc.generation == ws.memo_design_generation && memo.valid &&
                  memo.key.size() == key_len && memo.key[0] == static_cast<double>(n) &&
                  memo.key[1] == static_cast<double>(p) && ws.X.rows() == n && ws.X.cols() == p;
    same_design = same_design && same_bits(memo.key, x, 2 + un, key_len);
  }
  RowMat& X = ws.X;
  if (!same_design) {
    dc.valid = false;
    X.resize(n, p);
    // Row-major from the column-major input, through raw pointers (the hot loops below too).
    // Eight rows at a time, so that the writes stay in cache.
    double* const Xd = X.data();
    const std::size_t up = static_cast<std::size_t>(p);
    for (std::size_t i0 = 0; i0 < un; i0 += 8) {
      const std::size_t i1 = std::min(un, i0 + 8);
      for (std::size_t j = 0; j < up; ++j) {
        const std::size_t col = static_cast<std::size_t>(2 + n) + j * un;
        for (std::size_t i = i0; i < i1; ++i) {
          const double e = x[col + i];
          finite &= std::isfinite(e);
          Xd[i * up + j] = e;
        }
      }
    }
  }
  if (!finite) {
    v8_status = kBasisNonFinite;
    return false;
  }
  if (!same_design) prepare_design(ws);
  const RowNonZeros& nz = dc.nz;

  BasisStatsCounters& diag = basis_stats_counters;
  diag.last_exact_tests = 0;
  diag.last_first_exchanges = 0;
  diag.last_second_exchanges = -1;
  diag.last_mp_rounds = 0;
  diag.last_normalized_rounds = 0;
  diag.last_stage = -1;

  // 4-5. Exact basis and the first exchange on the raw data.
  std::vector<int> basis;
  ExchangeHandover handover;  // to the second exchange, on the rescaled rows from this basis
  try {
    ++diag.selections;
    unsigned int tests = 0;
    try {
      basis = exact_basis_select(X, v, tests, &dc.raw.blocks);
    } catch (...) {
      diag.last_exact_tests = tests;
      throw;
    }
    diag.last_exact_tests = tests;
    std::vector<int> trial = basis;
    const HybridExchangeResult first = hybrid_basis_exchange(X, v, trial, tuning, &nz, &dc.raw, nullptr, &handover);
    basis = first.basis;
    diag.last_first_exchanges = first.exchanges;
    diag.last_mp_rounds = first.mp_rounds;
  } catch (const basis_pass_through&) {
    throw;
  } catch (const std::exception& e) {
    v8_status = std::strstr(e.what(), "rank deficient") != nullptr ? kBasisRankDeficient : kBasisOtherFailure;
    return false;
  } catch (...) {
    v8_status = kBasisOtherFailure;
    return false;
  }

  // 6. The log weights of the power-of-two rescaled rows (prepare_design scaled the design).
  const RowMat& xs = ws.xs;
  std::vector<double> vs_d = v;
  std::vector<long double> vs_ld(un);
  for (int i = 0; i < n; ++i) vs_ld[static_cast<std::size_t>(i)] = v[static_cast<std::size_t>(i)];
  for (int i = 0; i < n; ++i) {
    if (!dc.row_scaled[static_cast<std::size_t>(i)]) continue;
    const long double t = static_cast<long double>(2 * dc.row_exp[static_cast<std::size_t>(i)]) * kLn2LD;
    vs_ld[static_cast<std::size_t>(i)] += t;
    vs_d[static_cast<std::size_t>(i)] += static_cast<double>(t);
  }
  const Mp100Constants& K = mp_constants();
  mp100 S_log = dc.S_log;
  const bool ld_ready = dc.ld_ready;
  const std::vector<int>& row_exp = dc.row_exp;

  // 7. Long double stage. It gives C as its rows' entries (c_nz); the 100-digit stage gives the
  // dense C (have_dense), from which the rows' entries are then read.
  bool c_nz_ready = false, have_dense = false;
  // The dense C in the workspace's buffer (a fresh n x p matrix costs page faults at every call);
  // whatever the memo does not take goes back to it on every way out.
  Eigen::MatrixXd C;
  C.swap(ws.C_spare);
  struct SpareBack {
    Eigen::MatrixXd& C;
    Eigen::MatrixXd& spare;
    ~SpareBack() {
      if (spare.size() == 0) spare.swap(C);
    }
  } const spare_back{C, ws.C_spare};
  mp100 ell;
  std::vector<mp100> vs_basis;
  int stage_status = -1;
  if (ld_ready) {
    try {
      long double ell_ld = 0.0L;
      // The second exchange replaces the basis (also for the 100-digit stage) as soon as it
      // returns, even when the certificate then fails.
      const bool ok = long_double_stage(xs, vs_d, vs_ld, basis, ell_ld, tuning, nz, ws.c_nz, &dc.scaled,
                                        tuning.handover ? &handover : nullptr);
      c_nz_ready = ok;
      if (ok) {
        ell = mp100(ell_ld);
        vs_basis.resize(static_cast<std::size_t>(p));
        for (int k = 0; k < p; ++k) {
          const int b = basis[static_cast<std::size_t>(k)];
          vs_basis[static_cast<std::size_t>(k)] = mp100(v[static_cast<std::size_t>(b)]) +
                                                  dc.row_shift(row_exp[static_cast<std::size_t>(b)], K);
        }
        stage_status = kBasisOkLongDouble;
      }
    } catch (const basis_pass_through&) {
      throw;
    } catch (...) {
      stage_status = -1;
    }
  }

  // 8. 100-digit stage.
  if (stage_status < 0) {
    try {
      const int st = mp100_stage(X, v, basis, C, ell, S_log, vs_basis, tuning);
      if (st != kBasisOkMp100) {
        v8_status = st;
        return false;
      }
      stage_status = kBasisOkMp100;
      have_dense = true;
    } catch (const basis_pass_through&) {
      throw;
    } catch (...) {
      v8_status = kBasisOtherFailure;
      return false;
    }
  }
  diag.last_stage = stage_status;

  // 9. The log-determinant of the basis must be finite.
  if (!std::isfinite(mp_to_double(ell))) {
    v8_status = kBasisFinalFailure;
    return false;
  }
  if (basis_out != nullptr) *basis_out = basis;

  // 10. Final factorization of the well-conditioned A = C'C, in double.
  // C's rows hold few non-zeros; the products read only those (in Eigen's order of summation).
  basis_detail::ColMajorRowNonZeros& c_nz = ws.c_nz;
  if (!c_nz_ready) row_non_zeros_of(C, c_nz);
  auto dense = [&]() -> const Eigen::MatrixXd& {
    if (!have_dense) {
      dense_from_rows(c_nz, n, p, C);
      have_dense = true;
    }
    return C;
  };
  Eigen::MatrixXd A;
  if (!gram_in_eigen_order(c_nz, n, p, A)) A = dense().transpose() * dense();
  const Eigen::LLT<Eigen::MatrixXd> llt(A);
  if (llt.info() != Eigen::Success) {
    v8_status = kBasisFinalFailure;
    return false;
  }
  const Eigen::MatrixXd L = llt.matrixL();
  for (int k = 0; k < p; ++k)
    if (!(L(k, k) > 0.0)) {
      v8_status = kBasisFinalFailure;
      return false;
    }
  mp100 vsum(0);
  for (int k = 0; k < p; ++k) vsum += vs_basis[static_cast<std::size_t>(k)];
  double val = mp_to_double(S_log + ell + vsum / 2);
  for (int k = 0; k < p; ++k) val += std::log(L(k, k));
  value = val;
  if (!std::isfinite(val)) {
    v8_status = kBasisFinalFailure;
    return false;
  }
  const Eigen::MatrixXd Ainv = llt.solve(Eigen::MatrixXd::Identity(p, p));
  if (!gradient_in_eigen_order(c_nz, n, p, Ainv, gradient)) {
    Eigen::MatrixXd& CA = ws.CA;
    CA.noalias() = dense() * Ainv;
    // Each row's sum still runs over k in increasing order from +0; columns outside, so that
    // both column-major matrices are read in storage order.
    gradient.assign(un, 0.0);
    for (int k = 0; k < p; ++k) {
      const double* ca = CA.data() + static_cast<std::ptrdiff_t>(k) * n;
      const double* c = C.data() + static_cast<std::ptrdiff_t>(k) * n;
      for (std::size_t i = 0; i < un; ++i) gradient[i] += ca[i] * c[i];
    }
    for (std::size_t i = 0; i < un; ++i) gradient[i] *= 0.5;
  }

  // 11. Memo write (not for calls with a second direction). The record is built aside, where
  // a failed allocation leaves the memo as it was, and published by swaps that cannot fail,
  // valid last.
  if (u == nullptr) {
    std::vector<double>& key = ws.key_spare;
    if (key.capacity() > 2 * key_len) std::vector<double>().swap(key);  // after a larger model
    // A spare key of this design already holds its X, bit for bit: only v is new.
    const bool key_design_current = ws.key_spare_generation == ws.design.generation && key.size() == key_len;
    key.resize(key_len);
    key[0] = static_cast<double>(n);
    key[1] = static_cast<double>(p);
    const std::size_t copy_end = key_design_current ? 2 + un : key_len;
    for (std::size_t t = 2; t < copy_end; ++t) key[t] = x[t];
    std::vector<double> memo_gradient = gradient;
    // C is read again only by the directional products; otherwise it moves into the memo (its
    // rows' entries, and the dense C where the 100-digit stage made one).
    const bool products_after = d != nullptr && hvp != nullptr;
    Eigen::MatrixXd memo_C, memo_Ainv = Ainv;
    basis_detail::ColMajorRowNonZeros memo_rows;
    if (products_after) {
      memo_rows = c_nz;
      if (have_dense) memo_C = C;
    } else {
      memo_rows.swap(c_nz);
      if (have_dense) memo_C.swap(C);
    }
    V8Cache& memo = v8_cache;
    memo.valid = false;
    memo.key.swap(key);
    memo.gradient.swap(memo_gradient);
    memo.C.swap(memo_C);
    memo.Ainv.swap(memo_Ainv);
    memo.C_rows.swap(memo_rows);
    memo.C_dense = have_dense;
    memo.value = val;
    memo.status = stage_status;
    memo.valid = true;
    ws.key_spare_generation = ws.memo_design_generation;  // the previous key went to key_spare
    ws.memo_design_generation = ws.design.generation;
    v8_status = stage_status;
    // The previous record's row lists (and its dense C, if any) serve the next call as buffers.
    if (!products_after) ws.c_nz.swap(memo_rows);
    if (ws.C_spare.size() == 0) ws.C_spare.swap(memo_C);
  }

  // 12. Directional products.
  if (d != nullptr && hvp != nullptr) {
    cached_basis_hvp(dense(), Ainv, gradient, *d, *hvp);
    if (u != nullptr && third != nullptr && hvp2 != nullptr)
      second_direction_products(dense(), Ainv, gradient, *d, *u, *third, *hvp2);
  }
  return true;
}

}  // namespace basis_detail

template <class InputVector>
bool basis_stats(const InputVector& x, double& value, std::vector<double>& gradient,
                 const std::vector<double>* d, std::vector<double>* hvp, std::vector<int>* basis_out,
                 const std::vector<double>* u, std::vector<double>* third, std::vector<double>* hvp2) {
  static_assert(std::is_same<typename std::decay<decltype(x[0])>::type, double>::value,
                "basis_stats reads a vector of doubles");
  try {
    return basis_detail::basis_stats_impl(x, value, gradient, d, hvp, basis_out, u, third, hvp2,
                                          basis_detail::ExchangeTuning());
  } catch (const basis_pass_through&) {
    throw;
  } catch (...) {
    // Allocation failure or anything unforeseen: never an exception out of the engine but the
    // caller's own.
    v8_status = kBasisOtherFailure;
    return false;
  }
}

#endif

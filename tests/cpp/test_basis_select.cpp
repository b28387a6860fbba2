// Exact basis selection: the binary split of doubles, the candidate order, the modular and
// exact rational independence tests, and agreement with a from-scratch greedy selection.
#include "basis_test_support.hpp"

#include <cfloat>

namespace {

using bt::exact_rational;
using bt::RowMat;

// Builds a matrix from nested braces. The width comes from the first row, so the other rows must
// have the same length; an empty list gives a 0 x 0 matrix.
RowMat rows(std::initializer_list<std::initializer_list<double>> r) {
  const int n = static_cast<int>(r.size());
  const int p = n > 0 ? static_cast<int>(r.begin()->size()) : 0;
  RowMat X(n, p);
  int i = 0;
  for (const auto& row : r) {
    int j = 0;
    for (double x : row) X(i, j++) = x;
    ++i;
  }
  return X;
}

// The selection without and with the design's column blocks: both give the same basis, or
// both throw, and the same count.
std::vector<int> select(const RowMat& X, const std::vector<double>& v, unsigned int& tests) {
  // The column blocks are derived from the same X that is passed on below, because they describe
  // where that design has its non-zeros.
  const basis_detail::RowNonZeros nz = basis_detail::row_non_zeros(X);
  const basis_detail::ColumnBlocks blocks =
      basis_detail::column_blocks(nz, static_cast<int>(X.rows()), static_cast<int>(X.cols()));
  unsigned int block_tests = 0;
  std::vector<int> by_blocks;
  // Stays empty unless the call with blocks throws. Comparing it in both branches below therefore
  // also catches the case where just one of the two calls throws.
  std::string block_error;
  try {
    by_blocks = basis_detail::exact_basis_select(X, v, block_tests, &blocks);
  } catch (const std::runtime_error& e) {
    block_error = e.what();
  }
  try {
    std::vector<int> plain = basis_detail::exact_basis_select(X, v, tests);
    EXPECT_EQ(block_error, "");
    EXPECT_EQ(plain, by_blocks);
    EXPECT_EQ(tests, block_tests);
    return plain;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(block_error, e.what());
    // The counts are compared after a throw too, so the selection has to keep its count current
    // even when it ends in an exception.
    EXPECT_EQ(tests, block_tests);
    // Rethrown so that callers can test for rank deficiency; the expectations above record a
    // mismatch without ending the test.
    throw;
  }
}

// The split must satisfy |x| = mantissa * 2^exponent with no rounding. A mantissa below 2^53
// converts to double exactly, so the comparison with x needs no tolerance.
TEST(ExactDoubleSplit, RecordsReassembleTheDouble) {
  const double cases[] = {1.0, -1.0, 0.0, -0.0, 0.1, -3.75, 5e-324, -2.5e-310, DBL_MIN, DBL_MAX, 1e300, 1e-300};
  for (double x : cases) {
    const ExactDoubleSplit s = exact_double_split(x);
    EXPECT_LT(s.mantissa, std::uint64_t(1) << 53) << x;
    // The sign needs its own check because the final comparison treats -0.0 and 0.0 as equal.
    EXPECT_EQ(s.sign, std::signbit(x)) << x;
    const double back = std::ldexp(static_cast<double>(s.mantissa), s.exponent);
    EXPECT_EQ(s.sign ? -back : back, x) << x;
    // Non-zero subnormals are whole multiples of 2^-1074, so their exponent is fixed: 5e-324 is 1
    // * 2^-1074.
    if (x != 0.0 && std::fabs(x) < DBL_MIN) {
      EXPECT_EQ(s.exponent, -1074);
    }
  }
  // Reassembly alone would also accept mantissa 1 with exponent 0. These two lines pin the
  // full-width form, 1.0 = 2^52 * 2^-52.
  EXPECT_EQ(exact_double_split(1.0).mantissa, std::uint64_t(1) << 52);
  EXPECT_EQ(exact_double_split(1.0).exponent, -52);
}

TEST(ExactDoubleSplit, NonFiniteThrows) {
  for (double x : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_THROW(exact_double_split(x), std::runtime_error);
  }
}

// One row of X per weight in v; expected lists row indices in the order in which the selection is
// to try them.
struct OrderCase {
  const char* name;
  RowMat X;
  std::vector<double> v;
  std::vector<int> expected;
};

// In the second case the weights tie, so the first column puts row 2 (0 < 1) in front, and the
// second column then puts row 1 before row 0 (2 < 5).
TEST(CandidateOrder, WeightsThenEntriesThenIndex) {
  const std::vector<OrderCase> cases = {
      {"heaviest first", rows({{1}, {2}, {3}}), {0.5, 2.0, 1.0}, {1, 2, 0}},
      {"equal weights: smaller first differing entry", rows({{1, 5}, {1, 2}, {0, 9}}), {0, 0, 0}, {2, 1, 0}},
      {"equal rows keep index order", rows({{1, 1}, {1, 1}, {1, 1}}), {0, 0, 0}, {0, 1, 2}},
      // 0.0 and -0.0 compare equal, so the next entry decides (a strict weak order).
      {"signed zeros are passed over", rows({{0.0, 5}, {-0.0, 3}, {0.0, 4}}), {1, 1, 1}, {1, 2, 0}},
      {"signed zeros everywhere tie on index", rows({{-0.0, 0.0}, {0.0, -0.0}}), {1, 1}, {0, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(basis_detail::candidate_order(c.X, c.v), c.expected) << c.name;
}

TEST(CandidateOrder, MatchesAComparisonSortWithManyTies) {
  // Weights of both signs, signed zeros, subnormals and extremes, drawn from a few values so that
  // ties are common; entries from a few values so that ties run deep into the rows.
  const std::vector<double> weights = {0.0, -0.0, 1.0, -1.0, 2.5, -2.5, 5e-324, -5e-324, 1e300, -1e300,
                                       0.1, std::nextafter(0.1, 1.0), -700.25, 3.0};
  const std::vector<double> entries = {0.0, -0.0, 1.0, -1.0, 0.5};
  std::mt19937_64 rng(99);
  for (int t = 0; t < 60; ++t) {
    // The first 30 cases have at most 40 rows, the later ones up to 3000, so both small and large
    // inputs are ordered.
    const int n = 1 + static_cast<int>(rng() % (t < 30 ? 40 : 3000));
    const int p = 1 + static_cast<int>(rng() % 4);
    RowMat X(n, p);
    std::vector<double> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      // Each third case draws only from 0.0, -0.0 and 1.0. That leaves two distinct weights, and
      // the order rests mainly on the entries and the index.
      v[static_cast<std::size_t>(i)] = weights[rng() % (t % 3 == 0 ? 3 : weights.size())];
      for (int j = 0; j < p; ++j) X(i, j) = entries[rng() % entries.size()];
    }
    std::vector<int> expected(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) expected[static_cast<std::size_t>(i)] = i;
    // The reference compares with != so that signed zeros tie, in weights and entries alike. The
    // index as last key leaves no two rows equivalent, so std::sort has one possible result
    // although it is not stable.
    std::sort(expected.begin(), expected.end(), [&](int a, int b) {
      if (v[static_cast<std::size_t>(a)] != v[static_cast<std::size_t>(b)])
        return v[static_cast<std::size_t>(a)] > v[static_cast<std::size_t>(b)];
      for (int j = 0; j < p; ++j)
        if (X(a, j) != X(b, j)) return X(a, j) < X(b, j);
      return a < b;
    });
    ASSERT_EQ(basis_detail::candidate_order(X, v), expected) << "case " << t;
  }
}

// The basis holds row indices in the order of acceptance, and exact_tests counts the candidates
// that no prime accepted, whether the exact test then took or refused them.
struct SelectCase {
  const char* name;
  RowMat X;
  std::vector<double> v;
  std::vector<int> basis;
  unsigned int exact_tests;
};

TEST(ExactBasisSelect, GreedyChoicesAndExactTestCounts) {
  // det [[2^40, b], [1, d]] = 998244353 * 1000000007 * 1000000009: independent over the
  // rationals but singular modulo every prime, so only the exact test can accept it.
  const double two40 = std::ldexp(1.0, 40);
  const boost::multiprecision::cpp_int N = boost::multiprecision::cpp_int(998244353) * 1000000007 * 1000000009;
  // Rounding N / 2^40 up gives d, and b is what that adds: b = d * 2^40 - N, between 0 and 2^40.
  // The determinant 2^40 * d - b * 1 is then N itself.
  const boost::multiprecision::cpp_int dd = (N + (boost::multiprecision::cpp_int(1) << 40) - 1) >> 40;
  const boost::multiprecision::cpp_int bb = (dd << 40) - N;
  const double d = dd.convert_to<double>(), b = bb.convert_to<double>();
  // Both numbers must convert to double without rounding, since a change in the last bit would
  // give a determinant that the primes no longer divide.
  ASSERT_EQ(boost::multiprecision::cpp_int(d), dd);
  ASSERT_EQ(boost::multiprecision::cpp_int(b), bb);

  // In the first case the tie on weight puts (0, 1) before (1, 0). Two accepted rows reach p = 2,
  // so row 2 is never tried. In the case with a later row, the trial determinant is still N, so no
  // prime can accept that row either.
  const std::vector<SelectCase> cases = {
      {"independent rows need no exact test", rows({{1, 0}, {0, 1}, {1, 1}}), {0, 0, 0}, {1, 0}, 0},
      {"a zero row costs one exact test", rows({{0, 0}, {1, 2}, {3, 4}}), {5, 1, 0}, {1, 2}, 1},
      {"a repeated row costs one exact test", rows({{1, 2}, {1, 2}, {3, 4}}), {2, 1, 0}, {0, 2}, 1},
      {"modular-singular but independent", rows({{two40, b}, {1, d}}), {1, 0}, {0, 1}, 1},
      {"then every later row is tested exactly", rows({{two40, b, 0}, {1, d, 0}, {0, 0, 1}}), {2, 1, 0}, {0, 1, 2}, 2},
      {"p = 0: first candidate rejected, empty basis", RowMat(3, 0), {0, 0, 0}, {}, 1},
      // 1e300 and 1e-300 side by side: a multiple is dependent, a perturbed one is not.
      {"extreme magnitudes, exact dependence", rows({{1e300, 1e-300}, {2e300, 2e-300}, {1e300, 3e-300}}), {2, 1, 0}, {0, 2}, 1},
      {"sum of rows is dependent", rows({{0.5, 0.75, 0}, {0.25, 0.125, 1}, {0.75, 0.875, 1}, {0, 0, 1}}),
       {3, 2, 1, 0}, {0, 1, 3}, 1},
  };
  for (const auto& c : cases) {
    // Starts at a value no case expects, which shows that the selection sets the count itself
    // instead of adding to what the caller passed.
    unsigned int tests = 99;
    EXPECT_EQ(select(c.X, c.v, tests), c.basis) << c.name;
    EXPECT_EQ(tests, c.exact_tests) << c.name;
  }
}

TEST(ExactBasisSelect, RankDeficientDesignsThrow) {
  const std::vector<std::pair<const char*, RowMat>> cases = {
      {"no rows", RowMat(0, 2)},
      {"fewer rows than columns", rows({{1, 2, 3}, {4, 5, 6}})},
      {"zero column", rows({{1, 0}, {2, 0}, {3, 0}})},
      {"collinear columns", rows({{1, 2}, {2, 4}, {-1, -2}})},
  };
  for (const auto& c : cases) {
    unsigned int tests = 0;
    const std::vector<double> v(static_cast<std::size_t>(c.second.rows()), 0.0);
    try {
      select(c.second, v, tests);
      ADD_FAILURE() << c.first << ": no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "exact rank deficient design") << c.first;
    }
  }
}

// The greedy selection written out directly: the rank of all trial rows from scratch,
// modulo each prime, then in exact rationals.
unsigned int reference_rank_mod(const std::vector<std::vector<double>>& trial, int p, std::size_t q) {
  // Residues exist for all finite doubles because a power of two is invertible modulo an odd
  // prime. Full rank modulo P proves independence over the rationals; a lower rank proves nothing,
  // which is why reference_select goes on to other primes and then to exact arithmetic.
  const auto& pw = basis_detail::power_of_two_residues(q);
  const std::uint64_t P = pw.P;
  std::vector<std::vector<std::uint64_t>> M;
  for (const auto& r : trial) {
    std::vector<std::uint64_t> m;
    for (double x : r) m.push_back(pw.residue(x));
    M.push_back(m);
  }
  unsigned int t = 0;
  const std::size_t k = M.size();
  for (int l = 0; l < p && t < k; ++l) {
    std::size_t r = t;
    while (r < k && M[r][static_cast<std::size_t>(l)] == 0) ++r;
    // A column without a pivot is skipped and t stays, so t is both the rank so far and the row
    // for the next pivot.
    if (r == k) continue;
    std::swap(M[r], M[t]);
    // Fermat's inverse, a^(P-2) mod P, which needs P prime and a non-zero pivot. Products of two
    // residues must fit in 64 bits.
    const std::uint64_t inv = basis_detail::mod_pow(M[t][static_cast<std::size_t>(l)], P - 2, P);
    for (int j = l; j < p; ++j) M[t][static_cast<std::size_t>(j)] = M[t][static_cast<std::size_t>(j)] * inv % P;
    for (std::size_t s = t + 1; s < k; ++s) {
      // Adding P before subtracting keeps the unsigned value from wrapping. With P = 7, 2 - 5
      // becomes (2 + 7 - 5) % 7 = 4.
      const std::uint64_t f = M[s][static_cast<std::size_t>(l)];
      if (f == 0) continue;
      for (int j = l; j < p; ++j)
        M[s][static_cast<std::size_t>(j)] = (M[s][static_cast<std::size_t>(j)] + P - f * M[t][static_cast<std::size_t>(j)] % P) % P;
    }
    ++t;
  }
  return t;
}

unsigned int reference_rank_exact(const std::vector<std::vector<double>>& trial, int p) {
  std::vector<std::vector<exact_rational>> M;
  for (const auto& r : trial) {
    std::vector<exact_rational> m;
    for (double x : r) m.push_back(basis_detail::exact_rational_of(x));
    M.push_back(m);
  }
  unsigned int t = 0;
  const std::size_t k = M.size();
  for (int l = 0; l < p && t < k; ++l) {
    std::size_t r = t;
    while (r < k && M[r][static_cast<std::size_t>(l)] == 0) ++r;
    if (r == k) continue;
    std::swap(M[r], M[t]);
    for (std::size_t s = t + 1; s < k; ++s) {
      // The quotient is exact, so the eliminated entry becomes exactly 0 and the pivot search can
      // compare with 0 without a tolerance.
      const exact_rational f = M[s][static_cast<std::size_t>(l)] / M[t][static_cast<std::size_t>(l)];
      for (int j = l; j < p; ++j) M[s][static_cast<std::size_t>(j)] -= f * M[t][static_cast<std::size_t>(j)];
    }
    ++t;
  }
  return t;
}

std::vector<int> reference_select(const RowMat& X, const std::vector<double>& v, unsigned int& tests) {
  tests = 0;
  const int p = static_cast<int>(X.cols());
  std::vector<int> basis;
  for (int c : basis_detail::candidate_order(X, v)) {
    std::vector<std::vector<double>> trial;
    // Copies p consecutive doubles from the start of the row, which relies on RowMat storing its
    // rows contiguously.
    for (int b : basis) trial.emplace_back(X.row(b).data(), X.row(b).data() + p);
    trial.emplace_back(X.row(c).data(), X.row(c).data() + p);
    const unsigned int k = static_cast<unsigned int>(trial.size());
    bool accept = false;
    for (std::size_t q = 0; q < 3 && !accept; ++q) accept = reference_rank_mod(trial, p, q) == k;
    if (!accept) {
      // Counted before the outcome is known, so accepted and refused candidates both add one.
      ++tests;
      accept = reference_rank_exact(trial, p) == k;
    }
    if (accept) basis.push_back(c);
    // Checked after refused candidates as well. With p = 0 the first candidate is refused, the
    // count is 1, and the empty basis is returned here.
    if (static_cast<int>(basis.size()) == p) return basis;
  }
  throw std::runtime_error("exact rank deficient design");
}

TEST(ExactBasisSelect, AgreesWithFromScratchSelection) {
  // Small integer and dyadic entries with few distinct weights: many dependent rows and
  // ties, which exercise the incremental echelons, the skipped primes and the order.
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> entry(-2, 2), weight(0, 2), dims(1, 5);
  for (int rep = 0; rep < 60; ++rep) {
    const int p = dims(rng), n = p + dims(rng) + 2;
    RowMat X(n, p);
    std::vector<double> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      v[static_cast<std::size_t>(i)] = weight(rng);
      // Scales column j by 2^((rep % 3)(j - 1)), for example by 1/4, 1 and 4 for the first three
      // columns when rep % 3 is 2. The entries stay exact doubles.
      for (int j = 0; j < p; ++j) X(i, j) = std::ldexp(static_cast<double>(entry(rng)), (rep % 3) * (j - 1));
      // Each row is twice the one before, so the whole design has rank at most 1 and any p above 1
      // must end in the exception.
      if (rep % 5 == 0 && i > 0) X.row(i) = X.row(i - 1) * 2.0;  // planted dependencies
    }
    unsigned int t_ref = 0, t_got = 0;
    std::vector<int> ref, got;
    bool ref_throw = false, got_throw = false;
    try { ref = reference_select(X, v, t_ref); } catch (const std::runtime_error&) { ref_throw = true; }
    try { got = select(X, v, t_got); } catch (const std::runtime_error&) { got_throw = true; }
    ASSERT_EQ(ref_throw, got_throw) << "rep " << rep;
    // After a throw on both sides the two lists are empty and agree trivially; the counts on the
    // next line still compare how far each selection got.
    EXPECT_EQ(ref, got) << "rep " << rep;
    EXPECT_EQ(t_ref, t_got) << "rep " << rep;
  }
}

// Long-format designs: each row non-zero only in its trait's columns (an intercept and a
// covariate, the covariate sometimes 0), where most rows are proved dependent by their
// support alone; with a column shared by all rows, where that proof never applies; and with
// more than 64 columns. The basis and the count of candidates no prime accepted must be
// those of the from-scratch selection.
TEST(ExactBasisSelect, LongFormatSupportsAgreeWithFromScratchSelection) {
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<int> covariate(-2, 2), weight(0, 3);
  struct Shape {
    int traits, per_trait;
    bool shared;
  };
  // These shapes give p = 8, 9, 14 and 66; the last one exceeds 64 columns.
  for (const Shape& sh : {Shape{4, 6, false}, Shape{4, 6, true}, Shape{7, 5, false}, Shape{33, 3, false}}) {
    const int p = 2 * sh.traits + (sh.shared ? 1 : 0), n = sh.traits * sh.per_trait;
    RowMat X = RowMat::Zero(n, p);
    std::vector<double> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      const int t = i % sh.traits;
      X(i, 2 * t) = 1.0;
      // If a trait draws the same covariate in all its rows, its two columns are proportional and
      // the design lacks full rank. Both selections must then throw.
      X(i, 2 * t + 1) = covariate(rng);
      if (sh.shared) X(i, p - 1) = 0.5 * covariate(rng);
      v[static_cast<std::size_t>(i)] = weight(rng);
    }
    unsigned int t_ref = 0, t_got = 0;
    std::vector<int> ref, got;
    bool ref_throw = false, got_throw = false;
    try { ref = reference_select(X, v, t_ref); } catch (const std::runtime_error&) { ref_throw = true; }
    try { got = select(X, v, t_got); } catch (const std::runtime_error&) { got_throw = true; }
    ASSERT_EQ(ref_throw, got_throw) << sh.traits << (sh.shared ? " shared" : "");
    EXPECT_EQ(ref, got) << sh.traits << (sh.shared ? " shared" : "");
    EXPECT_EQ(t_ref, t_got) << sh.traits << (sh.shared ? " shared" : "");
  }
}

TEST(ExactBasisSelect, RowsInterfaceTakesPFromFirstRow) {
  unsigned int tests = 0;
  const basis_detail::Rows r = {{0, 1}, {1, 0}, {1, 1}};
  // Row 2 has the largest weight and comes first. Rows 0 and 1 tie, and (0, 1) sorts before (1,
  // 0), so row 0 completes the basis.
  EXPECT_EQ(exact_basis_select(r, {0, 0, 1}, tests), (std::vector<int>{2, 0}));
  EXPECT_EQ(tests, 0u);
}

}  // namespace

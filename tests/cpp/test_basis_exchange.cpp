// Basis inverses (long double with error bound, 100 digits) and the certified exchange.
#include "basis_test_support.hpp"

namespace {

using bt::exact_rational;
using bt::mp100;
using bt::RowMat;
using basis_detail::ExchangeTuning;

// With one column, the coefficient of row k on the basis row b is just X(k) / X(b): col({1, 2})
// with basis {0} gives row 1 the coefficient 2.
RowMat col(std::initializer_list<double> xs) {
  RowMat X(static_cast<int>(xs.size()), 1);
  int i = 0;
  for (double x : xs) X(i++, 0) = x;
  return X;
}

// The basis is taken by value, so one start vector can serve several runs whatever the exchange
// does to its argument.
HybridExchangeResult exchange(const RowMat& X, const std::vector<double>& v, std::vector<int> basis,
                              const ExchangeTuning& t = ExchangeTuning()) {
  return basis_detail::hybrid_basis_exchange(X, v, basis, t);
}

// Exact inverse of the basis rows, for the inverse oracles.
std::vector<std::vector<exact_rational>> exact_inverse(const RowMat& X, const std::vector<int>& basis) {
  // Gauss-Jordan on [B | I] in rationals: once the left half is the identity, the right half is
  // the inverse, free of rounding.
  const std::size_t p = basis.size();
  std::vector<std::vector<exact_rational>> M(p, std::vector<exact_rational>(2 * p));
  for (std::size_t l = 0; l < p; ++l) {
    for (std::size_t j = 0; j < p; ++j) M[l][j] = basis_detail::exact_rational_of(X(basis[l], static_cast<int>(j)));
    M[l][p + l] = 1;
  }
  for (std::size_t c = 0; c < p; ++c) {
    // Any non-zero pivot will do in exact arithmetic, so the first is taken. The basis must be
    // non-singular, or the search finds no row to stop at.
    std::size_t r = c;
    while (M[r][c] == 0) ++r;
    std::swap(M[r], M[c]);
    // A copy, because the division below also overwrites M[c][c].
    const exact_rational piv = M[c][c];
    for (auto& e : M[c]) e /= piv;
    for (std::size_t s = 0; s < p; ++s) {
      if (s == c || M[s][c] == 0) continue;
      // Copied for the same reason: the update at j = c sets M[s][c] to zero while later columns
      // still need the factor.
      const exact_rational f = M[s][c];
      for (std::size_t j = 0; j < 2 * p; ++j) M[s][j] -= f * M[c][j];
    }
  }
  std::vector<std::vector<exact_rational>> inv(p, std::vector<exact_rational>(p));
  for (std::size_t l = 0; l < p; ++l)
    for (std::size_t j = 0; j < p; ++j) inv[l][j] = M[l][p + j];
  return inv;
}

mp100 to_mp(const exact_rational& q) {
  return bt::mp_of(q);
}

// Largest weighted coefficient ln|c| of the non-basis rows, in 100 digits.
mp100 largest_log_coefficient(const RowMat& X, const std::vector<double>& v, const std::vector<int>& basis) {
  // Only filled because the inverse reports its log determinant here; the value is not used.
  mp100 ld;
  const auto inv = basis_detail::mp_basis_inverse(X, basis, ld);
  const int p = static_cast<int>(X.cols());
  // The floor is also the result when no row outside the basis has a non-zero coefficient. That
  // suits the callers, which only check that the result is at most the threshold.
  mp100 best = -1000;
  for (int k = 0; k < X.rows(); ++k) {
    // A basis row has coefficient 1 on itself and 0 on the others, so it can never call for an
    // exchange.
    if (std::find(basis.begin(), basis.end(), k) != basis.end()) continue;
    for (int l = 0; l < p; ++l) {
      mp100 dot(0);
      for (int t = 0; t < p; ++t) dot += mp100(X(k, t)) * inv[static_cast<std::size_t>(t)][static_cast<std::size_t>(l)];
      // A zero coefficient has no logarithm and cannot exceed the threshold.
      if (dot == 0) continue;
      // Weights enter as half the difference of their logs, so nothing is exponentiated. For rows
      // 1 and 2 with v = {0, -2} and basis {0}, s = (-2 - 0) / 2 + ln 2 = -0.307.
      const mp100 s = (mp100(v[static_cast<std::size_t>(k)]) - mp100(v[static_cast<std::size_t>(basis[static_cast<std::size_t>(l)])])) / 2 +
                      boost::multiprecision::log(boost::multiprecision::abs(dot));
      if (s > best) best = s;
    }
  }
  return best;
}

// One input with the final basis and the exact counts expected, so a case fails also when the
// right basis is reached by another route.
struct ExchangeCase {
  const char* name;
  RowMat X;
  std::vector<double> v;
  std::vector<int> start, final_basis;
  int exchanges, mp_rounds, undecided;
};

TEST(HybridBasisExchange, DecisionsOnSmallCases) {
  const double x = 1.0 + 1e-12;  // coefficient within the rounding bounds of the threshold
  // Row 2 is half of each basis row, so both its coefficients are 0.5, the logs are negative and
  // the start basis must stay.
  RowMat square(3, 2);
  square << 1, 0, 0, 1, 0.5, 0.5;
  // In the last case the weight lowers the log by 2e-16 / 2 = 1e-16, more than the 8.9e-17 by
  // which ln x is above the threshold, so the same x is now settled the other way, about 1.1e-17
  // below it.
  const std::vector<ExchangeCase> cases = {
      {"threshold already met", square, {0, 0, 0}, {0, 1}, {0, 1}, 0, 0, 0},
      {"p = 0", RowMat(3, 0), {0, 0, 0}, {}, {}, 0, 0, 0},
      {"certified improvement", col({1, 2}), {0, 0}, {0}, {1}, 1, 0, 0},
      {"equal bounds: lower row wins", col({1, 2, 2}), {0, 0, 0}, {0}, {1}, 1, 0, 0},
      {"weight decides", col({1, 2}), {0, -2}, {0}, {0}, 0, 0, 0},
      // ln x exceeds ln(1 + 1e-12) by 8.9e-17, far inside the double bounds.
      {"undecided, settled up in 100 digits", col({1, x}), {0, 0}, {0}, {1}, 1, 1, 1},
      {"undecided, settled down in 100 digits", col({1, x}), {0, -2e-16}, {0}, {0}, 0, 1, 1},
  };
  for (const auto& c : cases) {
    const HybridExchangeResult r = exchange(c.X, c.v, c.start);
    EXPECT_EQ(r.basis, c.final_basis) << c.name;
    EXPECT_EQ(r.exchanges, c.exchanges) << c.name;
    EXPECT_EQ(r.mp_rounds, c.mp_rounds) << c.name;
    EXPECT_EQ(r.undecided_pairs, c.undecided) << c.name;
    EXPECT_GE(r.elapsed_seconds, 0.0) << c.name;
    if (c.X.cols() == 0) {
      EXPECT_EQ(r.residual_bound, 0.0);
    }
  }
}

TEST(HybridBasisExchange, SingularInDoubleRunsTheRoundIn100Digits) {
  // det = 1 - 3 fl(1/3) = 2^-54 exactly, but the double elimination cancels to a zero pivot.
  RowMat X(3, 2);
  // 3 fl(1/3) = 1 - 2^-54 lies halfway between two doubles and rounds to 1, which leaves 1 - 1 = 0
  // as second pivot. Row 2 has the coefficient (0.5 - 0.75) / 2^-54 = -2^52 on row 1, so an
  // exchange is due.
  X << 1, 3, 1.0 / 3.0, 1, 0.25, 0.5;
  Eigen::MatrixXd Binv;
  // Checks the premise: if double could invert this basis, the rest would not exercise the
  // 100-digit round.
  ASSERT_FALSE(basis_detail::double_basis_inverse(X, {0, 1}, Binv));
  HybridExchangeResult r;
  ASSERT_NO_THROW(r = exchange(X, {0, 0, 0}, {0, 1}));
  EXPECT_GE(r.mp_rounds, 1);
  EXPECT_LE(largest_log_coefficient(X, {0, 0, 0}, r.basis), basis_detail::mp_constants().log_tau);
}

TEST(HybridBasisExchange, SingularBasisThrows) {
  RowMat X(3, 2);
  // Row 1 is twice row 0, so the determinant is exactly 0 in any precision. Row 2 is independent
  // of both, yet the exchange must throw and not repair the start basis.
  X << 1, 2, 2, 4, 0, 1;
  // Caught by hand because the message is checked as well as the type.
  try {
    exchange(X, {0, 0, 0}, {0, 1});
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "MP singular basis");
  }
}

TEST(HybridBasisExchange, FinalBasisMeetsTheThresholdAndScreensChangeNothing) {
  std::mt19937_64 rng(11);
  // The first two tuning switches off: the reference run for the default tuning.
  const ExchangeTuning plain{false, false};
  struct Spread { double lo, hi; };
  for (const Spread s : {Spread{-1, 1}, Spread{-8, 8}, Spread{-700, 700}}) {
    for (int rep = 0; rep < 4; ++rep) {
      const int p = 2 + rep, n = 30 + 10 * rep;
      const RowMat X = bt::random_matrix(n, p, rng);
      const std::vector<double> v = bt::random_vector(n, rng, s.lo, s.hi);
      const std::vector<int> start = basis_detail::identity_positions(p);
      const HybridExchangeResult fast = exchange(X, v, start);
      const HybridExchangeResult slow = exchange(X, v, start, plain);
      EXPECT_EQ(fast.basis, slow.basis);
      EXPECT_EQ(fast.exchanges, slow.exchanges);
      EXPECT_EQ(fast.mp_rounds, slow.mp_rounds);
      EXPECT_EQ(fast.undecided_pairs, slow.undecided_pairs);
      // Equal results could both be wrong, so the final basis is also checked against coefficients
      // computed afresh in 100 digits.
      EXPECT_LE(largest_log_coefficient(X, v, fast.basis), basis_detail::mp_constants().log_tau)
          << "spread " << s.hi << " rep " << rep;
    }
  }
}

TEST(HybridBasisExchange, SparseLongFormatScreensChangeNothing) {
  // Rows that fill only their trait's columns, as in a long-format design.
  std::mt19937_64 rng(12);
  std::normal_distribution<double> N(0, 1);
  const ExchangeTuning plain{false, false};
  struct Spread { double lo, hi; };
  for (const Spread s : {Spread{-2, 0}, Spread{-15, 15}, Spread{-700, 700}}) {
    for (int traits : {4, 9}) {
      const int q = 2, p = traits * q, n = 25 * traits;
      RowMat X = RowMat::Zero(n, p);
      for (int i = 0; i < n; ++i) {
        const int t = i % traits;
        X(i, t * q) = 1.0;
        X(i, t * q + 1) = N(rng);
      }
      const std::vector<double> v = bt::random_vector(n, rng, s.lo, s.hi);
      // Rows go to the traits in turn, so the first p = 2 * traits rows hold two of every trait
      // and the start basis is non-singular. With 4 traits, trait 0 has rows 0 and 4.
      const std::vector<int> start = basis_detail::identity_positions(p);
      const HybridExchangeResult fast = exchange(X, v, start);
      const HybridExchangeResult slow = exchange(X, v, start, plain);
      EXPECT_EQ(fast.basis, slow.basis) << "spread " << s.hi << " traits " << traits;
      EXPECT_EQ(fast.exchanges, slow.exchanges);
      // Without an exchange the comparison of the two runs would show little.
      EXPECT_GT(fast.exchanges, 0);
      EXPECT_EQ(fast.mp_rounds, slow.mp_rounds);
      EXPECT_EQ(fast.undecided_pairs, slow.undecided_pairs);
      EXPECT_EQ(fast.residual_bound, slow.residual_bound);
      EXPECT_LE(largest_log_coefficient(X, v, fast.basis), basis_detail::mp_constants().log_tau);
    }
  }
}

TEST(BasisInverses, ErrorBoundSkipsNoTerm) {
  // The residual bound written out term by term, zeros of B included, must equal the one
  // that skips them, bit for bit.
  std::mt19937_64 rng(13);
  for (int p : {1, 4, 7}) {
    // Zeros of both signs go off the diagonal where k and l differ by a multiple of 3. For p = 7,
    // B(0, 3) becomes 0.0 and B(0, 6) becomes -0.0; p = 1 gets none.
    RowMat B = bt::random_matrix(p, p, rng);
    for (int k = 0; k < p; ++k)
      for (int l = 0; l < p; ++l)
        if ((k + 2 * l) % 3 == 0 && k != l) B(k, l) = (k + l) % 2 ? 0.0 : -0.0;
    Eigen::MatrixXd Y = Eigen::MatrixXd(B).inverse();
    // 53 is the precision of double, in which Y was computed.
    const long double g = basis_detail::accumulation_factor(p, 53);
    long double r = 0, E = 0;
    basis_detail::inverse_error_bound(
        p, [&](int k, int l) { return static_cast<long double>(B(k, l)); },
        [&](int l, int j) { return static_cast<long double>(Y(l, j)); }, g, r, E);
    // The largest row sum of |I - B Y|, each entry enlarged by g times the sum of its absolute
    // products to cover rounding.
    long double r0 = 0.0L;
    for (int k = 0; k < p; ++k) {
      long double s = 0.0L;
      for (int j = 0; j < p; ++j) {
        // Products are added in ascending l: floating-point sums depend on the order, and the
        // comparison below is exact.
        long double acc = 0.0L, absacc = 0.0L;
        for (int l = 0; l < p; ++l) {
          const long double prod = static_cast<long double>(B(k, l)) * static_cast<long double>(Y(l, j));
          acc += prod;
          absacc += std::fabs(prod);
        }
        s += std::fabs((k == j ? 1.0L : 0.0L) - acc) + g * absacc;
      }
      if (!(s <= r0)) r0 = s;
    }
    // The largest absolute row sum of Y.
    long double N0 = 0.0L;
    for (int l = 0; l < p; ++l) {
      long double s = 0.0L;
      for (int j = 0; j < p; ++j) s += std::fabs(static_cast<long double>(Y(l, j)));
      if (!(s <= N0)) N0 = s;
    }
    EXPECT_EQ(r, r0) << "p " << p;
    // With B Y = I - R and |R| <= r0 < 1, the error of Y is Y R (I - R)^-1, hence at most N0 r0 /
    // (1 - r0).
    EXPECT_EQ(E, N0 * r0 / (1.0L - r0)) << "p " << p;
  }
}

TEST(BasisInverses, AgreeWithExactInverse) {
  std::mt19937_64 rng(3);
  for (int p : {1, 3, 6}) {
    const RowMat X = bt::random_matrix(p + 2, p, rng, 10.0);
    const std::vector<int> basis = basis_detail::identity_positions(p);
    const auto exact = exact_inverse(X, basis);
    const LongDoubleBasisInverse ld = basis_detail::long_double_basis_inverse(X, basis);
    mp100 mp_logdet;
    const auto mp = basis_detail::mp_basis_inverse(X, basis, mp_logdet);
    ASSERT_TRUE(std::isfinite(ld.error_bound));
    // Even a small residual carries a rounding allowance, so a bound of zero would mean that the
    // allowance was lost.
    EXPECT_GT(ld.error_bound, 0.0L);
    for (int l = 0; l < p; ++l)
      for (int j = 0; j < p; ++j) {
        const mp100 e = to_mp(exact[static_cast<std::size_t>(l)][static_cast<std::size_t>(j)]);
        const mp100 ld_err = boost::multiprecision::abs(mp100(ld.inverse[static_cast<std::size_t>(l)][static_cast<std::size_t>(j)]) - e);
        EXPECT_LE(ld_err, mp100(ld.error_bound)) << "p " << p;
        const mp100 mp_err = boost::multiprecision::abs(mp[static_cast<std::size_t>(l)][static_cast<std::size_t>(j)] - e);
        // The absolute term keeps the tolerance above zero when an exact entry is zero.
        EXPECT_LE(mp_err, mp100("1e-90") * boost::multiprecision::abs(e) + mp100("1e-300")) << "p " << p;
      }
    std::vector<std::vector<mp100>> B(static_cast<std::size_t>(p), std::vector<mp100>(static_cast<std::size_t>(p)));
    for (int l = 0; l < p; ++l)
      for (int j = 0; j < p; ++j) B[static_cast<std::size_t>(l)][static_cast<std::size_t>(j)] = mp100(X(l, j));
    // The determinant is computed separately from the elimination, so the log determinants have a
    // reference of their own.
    const mp100 ref = boost::multiprecision::log(boost::multiprecision::abs(bt::mp_det(B)));
    EXPECT_LE(boost::multiprecision::abs(mp_logdet - ref), mp100("1e-90") * (1 + boost::multiprecision::abs(ref)));
    EXPECT_NEAR(static_cast<double>(ld.log_abs_det), ref.convert_to<double>(), 1e-14 * (1 + std::fabs(ref.convert_to<double>())));
  }
}

// The two inverses report singularity differently: long double returns an empty inverse with
// infinite bounds, 100 digits throws. Callers must test for the empty inverse, since a log
// determinant of 0 also belongs to a determinant of 1.
TEST(BasisInverses, ZeroPivot) {
  RowMat X(2, 2);
  X << 1, 2, 2, 4;
  const LongDoubleBasisInverse ld = basis_detail::long_double_basis_inverse(X, {0, 1});
  EXPECT_TRUE(ld.inverse.empty());
  EXPECT_TRUE(std::isinf(ld.error_bound));
  EXPECT_TRUE(std::isinf(ld.residual_bound));
  EXPECT_EQ(ld.log_abs_det, 0.0L);
  mp100 logdet;
  EXPECT_THROW(basis_detail::mp_basis_inverse(X, {0, 1}, logdet), std::runtime_error);
}

TEST(BasisInverses, RowsInterface) {
  const basis_detail::Rows r = {{2, 0}, {0, 4}};
  // The basis is given in reverse to check that columns of the inverse follow the basis order, not
  // the row order.
  const LongDoubleBasisInverse ld = long_double_basis_inverse(r, {1, 0});
  ASSERT_EQ(ld.inverse.size(), 2u);
  EXPECT_EQ(ld.inverse[1][0], 0.25L);  // B = [[0, 4], [2, 0]]
  EXPECT_EQ(ld.inverse[0][1], 0.5L);
  mp100 logdet;
  const auto mp = mp_basis_inverse(r, {0, 1}, logdet);
  EXPECT_EQ(mp[0][0], mp100("0.5"));
  std::vector<int> basis = {0, 1};
  // Every row is already in the basis, so there is no candidate to exchange.
  EXPECT_EQ(hybrid_basis_exchange(r, {0, 0}, basis).exchanges, 0);
}

}  // namespace

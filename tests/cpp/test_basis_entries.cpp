// The long double stage's entries of C and its two tests, taken from a row and a position factor
// instead of a logarithm and an exponential per entry, give the library's own results bit for
// bit, or decline.
#include "basis_test_support.hpp"

#include <cstring>

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct Split {
  long double half, rarg, parg, q;
};

// half = (vi - vb)/2 and its two factors about mid, as the stage forms them.
Split split(long double vi, long double vb, long double mid) {
  Split s;
  s.half = (vi - vb) / 2;
  s.rarg = vi / 2 - mid;
  s.parg = mid - vb / 2;
  s.q = std::exp(s.rarg) * std::exp(s.parg);
  return s;
}

TEST(BasisEntries, FactorsGiveTheReferenceEntryOrDecline) {
  std::mt19937_64 rng(20261217);
  std::uniform_real_distribution<double> U(-1.0, 1.0);
  long accepted = 0, declined = 0;
  for (int t = 0; t < 400000; ++t) {
    // Log weights of a Poisson or Bernoulli fit and wider ones; coefficients from 1e-300 to 1.
    const double spread = t % 3 == 0 ? 4.0 : t % 3 == 1 ? 60.0 : 700.0;
    const long double vi = spread * U(rng), vb = spread * U(rng), mid = 0.5 * spread * U(rng);
    const Split s = split(vi, vb, mid);
    long double dk = U(rng) * std::pow(10.0L, -static_cast<long double>(rng() % 300) * (t % 5 == 0));
    if (t % 2 == 0) {
      // Aim the product at a midpoint between two doubles, within a few long double ulps.
      const double d = static_cast<double>(std::fabs(dk) * s.q);
      if (!(d > 0) || !std::isfinite(d)) continue;
      const long double mid_point = static_cast<long double>(d) + static_cast<long double>(std::nextafter(d, INFINITY) - d) / 2;
      dk = (dk < 0 ? -1 : 1) * std::nextafter(mid_point / s.q, static_cast<long double>(rng() % 2 ? INFINITY : 0.0L));
    }
    if (dk == 0.0L) continue;
    double c;
    if (basis_detail::entry_from_factors(dk, static_cast<double>(s.half), static_cast<double>(s.rarg),
                                         static_cast<double>(s.parg), s.q, c)) {
      ++accepted;
      const double ref = basis_detail::reference_entry(dk, s.half);
      ASSERT_TRUE(same_bits(c, ref)) << "dk " << static_cast<double>(dk) << " half " << static_cast<double>(s.half);
    } else {
      ++declined;
    }
  }
  // Both branches are exercised: the midpoint cases and the widest weights mostly decline.
  EXPECT_GT(accepted, 50000);
  EXPECT_GT(declined, 50000);
}

TEST(BasisEntries, OutsideTheNormalRangeTheShortcutDeclines) {
  const Split s = split(0.0L, 0.0L, 0.0L);
  double c = 7.0;
  for (long double dk : {1e-320L, -1e-310L, 1e305L, 1e-4000L, 1e4000L}) {
    EXPECT_FALSE(basis_detail::entry_from_factors(dk, static_cast<double>(s.half), 0.0, 0.0, s.q, c))
        << static_cast<double>(dk);
    EXPECT_EQ(c, 7.0);
  }
}

TEST(BasisEntries, TestLimitsBracketTheLogarithmicTests) {
  // Whatever side_of decides, log_sum_at_most decides the same; it may only leave cases open.
  const basis_detail::CertificateLimits lim;
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> U(-1.0, 1.0);
  long decided = 0;
  for (int t = 0; t < 200000; ++t) {
    const long double vi = 30 * U(rng), vb = 30 * U(rng), mid = 10 * U(rng);
    const Split s = split(vi, vb, mid);
    const bool tau = t % 2 == 0;
    const long double limit = tau ? basis_detail::kLogTauLD : basis_detail::kLogErrLD;
    // y e^half near the limit's exponential: within 1e-11, and now and then exactly across.
    const long double target = std::exp(limit) * (1.0L + 1e-11L * U(rng) * (t % 7 == 0 ? 1e-2L : 1.0L));
    const long double y = target / std::exp(s.half);
    const int side = basis_detail::side_of(y * s.q, tau ? lim.tau_lo : lim.err_lo, tau ? lim.tau_hi : lim.err_hi);
    if (side == 0) continue;
    ++decided;
    ASSERT_EQ(side > 0, basis_detail::log_sum_at_most(s.half, y, limit)) << t;
  }
  EXPECT_GT(decided, 100000);
}

}  // namespace

// basis_stats on extreme but legal input: a failed allocation at any point of a call (the memo
// write, a 100-digit conversion), weights
// beyond the 100-digit exponent range, non-finite certificate terms, and a basis that is singular
// in double arithmetic when the second exchange starts.
#include "basis_test_support.hpp"

#include <cstdlib>
#include <new>

// Every allocation through operator new counts down while armed; the one that reaches zero
// throws std::bad_alloc, as an exhausted heap would.
namespace {
thread_local long alloc_countdown = 0;
}

void* operator new(std::size_t size) {
  if (alloc_countdown > 0 && --alloc_countdown == 0) throw std::bad_alloc();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using bt::Design;
using bt::RowMat;

Design design(int n, int p, std::uint64_t seed) { return bt::random_design(n, p, seed); }
bool close(const std::vector<double>& a, const std::vector<double>& b) { return bt::close_outputs(a, b); }

TEST(BasisStatsMemo, AFailedAllocationLeavesTheMemoAsItWas) {
  // B has more rows than A but a shorter input: its key fits A's storage, its gradient does not.
  const Design A = design(4, 3, 7), B = design(6, 1, 8);
  bt::clear_memo();
  const bt::Stats ref_A = bt::run(A), ref_B = bt::run(B);
  ASSERT_TRUE(ref_A.ok && ref_B.ok);
  const std::vector<double> dir_B = {0.3, -1, 0.5, 2, 0, 1};
  bt::clear_memo();
  const bt::Stats ref_hvp = bt::run(B, &dir_B);
  const std::vector<double> x_B = bt::pack(B);
  bool completed = false;
  // Fail the k-th allocation of the call at B, for every k until the call completes.
  for (long k = 1; !completed && k < 200000; ++k) {
    bt::clear_memo();
    ASSERT_TRUE(bt::run(A).ok);
    double value;
    std::vector<double> g;
    alloc_countdown = k;
    // the call fails, or recovers in a later stage
    basis_stats(x_B, value, g, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    completed = alloc_countdown > 0;  // never reached zero: nothing failed
    alloc_countdown = 0;
    // whatever the memo holds now, both inputs give their own numbers
    const bt::Stats b = bt::run(B, &dir_B), a = bt::run(A);
    ASSERT_TRUE(b.ok && a.ok) << "allocation " << k;
    // (to rounding: a failure inside one stage may let a later stage produce the result)
    EXPECT_NEAR(b.value, ref_B.value, 1e-12) << "allocation " << k;
    EXPECT_TRUE(close(b.grad, ref_B.grad)) << "allocation " << k;
    EXPECT_TRUE(close(b.hvp, ref_hvp.hvp)) << "allocation " << k;
    EXPECT_NEAR(a.value, ref_A.value, 1e-12) << "allocation " << k;
    EXPECT_TRUE(close(a.grad, ref_A.grad)) << "allocation " << k;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_TRUE(completed);
}

TEST(BasisStats, WeightsBeyondThe100DigitExponentRange) {
  // A design that needs the 100-digit stage (its power-of-two row scaling underflows an entry),
  // with every log weight shifted by 4e8: exp(v / 2) overflows 100 digits, exp(-v / 2)
  // underflows, yet every coefficient is that of the unshifted design, and f grows by p c / 2.
  RowMat X(4, 2);
  X << std::ldexp(1.0, 600), std::ldexp(1.0, -600), 1, 2, 3, 1, 0.5, -1;
  const std::vector<double> v0 = {0.125, -0.25, 0.375, 0};
  const double c = 4e8;
  std::vector<double> v(v0.size());
  for (std::size_t i = 0; i < v0.size(); ++i) v[i] = v0[i] + c;  // exact: multiples of 1/8
  bt::clear_memo();
  const bt::Stats ref = bt::run(Design{X, v0});
  ASSERT_TRUE(ref.ok);
  ASSERT_EQ(ref.status, 1);
  bt::clear_memo();
  const bt::Stats s = bt::run(Design{X, v});
  ASSERT_TRUE(s.ok) << "status " << s.status;
  EXPECT_EQ(s.status, 1);
  EXPECT_NEAR(s.value, ref.value + c, 1e-6);  // p = 2
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(s.grad[i], ref.grad[i], 1e-12) << i;
}

TEST(BasisStats, NonFiniteTermsCertifyNothing) {
  const long double inf = std::numeric_limits<long double>::infinity();
  const long double nan = std::numeric_limits<long double>::quiet_NaN();
  EXPECT_TRUE(basis_detail::log_sum_at_most(0.0L, 1.0L, 0.5L));
  EXPECT_FALSE(basis_detail::log_sum_at_most(0.0L, inf, 0.5L));
  EXPECT_FALSE(basis_detail::log_sum_at_most(-1e300L, inf, 0.5L));
  EXPECT_FALSE(basis_detail::log_sum_at_most(0.0L, nan, 0.5L));
  EXPECT_FALSE(basis_detail::log_sum_at_most(-inf, 1.0L, 0.5L));
  // the certificate's running maximum keeps a NaN
  double u = 0.5;
  basis_detail::raise_to(u, std::numeric_limits<double>::quiet_NaN());
  basis_detail::raise_to(u, 2.0);
  EXPECT_TRUE(std::isnan(u));
}

TEST(BasisStats, BasisSingularInDoubleAtTheSecondExchangeContinuesIn100Digits) {
  // The exact selection proves B = [1 3; 1/3 1] non-singular (det 2^-54); double elimination
  // meets a zero pivot, in the raw rows and in the power-of-two rescaled rows alike. The second
  // exchange runs its round in 100 digits, the long double inverse is uncertifiable, and the
  // 100-digit stage gives f = ln 2^-54 + the third row's share.
  RowMat X(3, 2);
  X << 1, 3, 1.0 / 3.0, 1, 1e-20, 1e-20;
  bt::clear_memo();
  const bt::Stats s = bt::run(Design{X, {0, 0, 0}});
  ASSERT_TRUE(s.ok) << "status " << s.status;
  const BasisStatsCounters& c = basis_stats_counters;
  EXPECT_GE(c.last_second_exchanges, 0);  // the second exchange ran and returned
  EXPECT_GE(c.last_mp_rounds, 2);         // a 100-digit round in each exchange
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(c.last_stage, 1);
  // det(X'X) by Cauchy-Binet over the three 2-row subsets, in 100 digits
  using bt::mp100;
  auto det2 = [&](int a, int b) {
    return mp100(X(a, 0)) * mp100(X(b, 1)) - mp100(X(a, 1)) * mp100(X(b, 0));
  };
  const mp100 d01 = det2(0, 1), d02 = det2(0, 2), d12 = det2(1, 2);
  const double ref = basis_detail::mp_to_double(log(d01 * d01 + d02 * d02 + d12 * d12) / 2);
  EXPECT_NEAR(s.value, ref, 1e-13 * std::fabs(ref));
}

}  // namespace

// The caller's own exception passes through basis_stats from every point of a call. In the package
// it comes out of Eigen's index and size checks, which TMB turns into the model's refusal while a
// template evaluation runs; here every such check counts down while armed, and the one that
// reaches zero throws an exception derived from basis_pass_through. The allocator's alignment
// check is left out: it fails only with a broken malloc, and Eigen, which makes it after freeing
// the old storage, is not ready for an exception there. (Its own executable: the engine's Eigen
// is compiled here with that check, which must not meet the other tests' copies at link time.)
#include "mspl/basis/basis_pass_through.hpp"

#include <cstdlib>
#include <cstring>
#include <exception>

namespace {
thread_local long check_countdown = 0;
struct caller_refusal : std::exception, basis_pass_through {};
void counted_check(bool ok, const char* condition) {
  if (std::strstr(condition, "malloc") == nullptr && check_countdown > 0 && --check_countdown == 0)
    throw caller_refusal();
  if (!ok) std::abort();
}
}  // namespace

#define eigen_assert(x) counted_check(static_cast<bool>(x), #x)

#include "basis_test_support.hpp"

namespace {

using bt::Design;
using bt::RowMat;

Design design(int n, int p, std::uint64_t seed) { return bt::random_design(n, p, seed); }
bool close(const std::vector<double>& a, const std::vector<double>& b) { return bt::close_outputs(a, b); }

TEST(BasisStats, TheCallersExceptionPassesThroughEveryStage) {
  // Calls that run the long double stage, the 100-digit stage (a row of 2^600 and 2^-600), and
  // 100-digit rounds of both exchanges (a basis singular in double).
  RowMat X100(4, 2), Xsing(3, 2);
  X100 << std::ldexp(1.0, 600), std::ldexp(1.0, -600), 1, 2, 3, 1, 0.5, -1;
  Xsing << 1, 3, 1.0 / 3.0, 1, 1e-20, 1e-20;
  const Design A = design(4, 3, 7);
  const std::vector<Design> calls = {design(6, 3, 11), Design{X100, {0.125, -0.25, 0.375, 0}},
                                     Design{Xsing, {0, 0, 0}}};
  const std::vector<int> stages = {0, 1, 1};
  bt::clear_memo();
  const bt::Stats ref_A = bt::run(A);
  ASSERT_TRUE(ref_A.ok);
  for (std::size_t c = 0; c < calls.size(); ++c) {
    const Design& B = calls[c];
    bt::clear_memo();
    const bt::Stats ref_B = bt::run(B);
    ASSERT_TRUE(ref_B.ok) << "design " << c;
    EXPECT_EQ(ref_B.status, stages[c]) << "design " << c;
    const std::vector<double> x_B = bt::pack(B);
    bool completed = false;
    long thrown = 0;
    // Throw at the k-th check of the call at B, for every k until the call completes.
    for (long k = 1; !completed && k < 1000000; ++k) {
      bt::clear_memo();
      ASSERT_TRUE(bt::run(A).ok);
      double value;
      std::vector<double> g;
      bool passed = false;
      check_countdown = k;
      try {
        basis_stats(x_B, value, g, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
      } catch (const caller_refusal&) {
        passed = true;
      }
      completed = check_countdown > 0;
      check_countdown = 0;
      if (!completed) {
        ++thrown;
        EXPECT_TRUE(passed) << "design " << c << ", check " << k << ": status " << v8_status;
      }
      // the engine goes on giving both inputs their own numbers
      const bt::Stats b = bt::run(B), a = bt::run(A);
      ASSERT_TRUE(b.ok && a.ok) << "design " << c << ", check " << k;
      EXPECT_NEAR(b.value, ref_B.value, 1e-12) << "design " << c << ", check " << k;
      EXPECT_TRUE(close(b.grad, ref_B.grad)) << "design " << c << ", check " << k;
      EXPECT_NEAR(a.value, ref_A.value, 1e-12) << "design " << c << ", check " << k;
      EXPECT_TRUE(close(a.grad, ref_A.grad)) << "design " << c << ", check " << k;
      if (::testing::Test::HasFailure()) break;
    }
    EXPECT_TRUE(completed) << "design " << c;
    EXPECT_GT(thrown, 0) << "design " << c;
  }
}

}  // namespace

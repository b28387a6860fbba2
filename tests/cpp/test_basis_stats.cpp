// basis_stats: value, gradient and directional products against oracles that form X'WX
// directly, exact invariances, status codes and the per-thread memo.
#include "basis_test_support.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

namespace {

using bt::Design;
using bt::mp100;
using bt::RowMat;

Design dense(int n, int p, std::uint64_t seed, double vlo, double vhi) {
  std::mt19937_64 rng(seed);
  return Design{bt::random_matrix(n, p, rng), bt::random_vector(n, rng, vlo, vhi)};
}

// Long format: trait t owns columns [t q, (t + 1) q) (an intercept and q - 1 covariates);
// trait weights differ by `gap` on the log scale.
Design block(int sites, int traits, int q, double gap, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> N(0, 1);
  const int n = sites * traits, p = traits * q;
  Design d{RowMat::Zero(n, p), std::vector<double>(static_cast<std::size_t>(n))};
  for (int s = 0; s < sites; ++s)
    for (int t = 0; t < traits; ++t) {
      const int i = s * traits + t;
      d.X(i, t * q) = 1.0;
      for (int c = 1; c < q; ++c) d.X(i, t * q + c) = N(rng);
      d.v[static_cast<std::size_t>(i)] = 0.3 * N(rng) - (t == traits - 1 ? gap : 0.0);
    }
  return d;
}

// A row with entries 2^600 and 2^-600: the power-of-two row scaling underflows the small
// entry, so only the 100-digit stage sees the exact data.
Design underflowing() {
  RowMat X(4, 2);
  X << std::ldexp(1.0, 600), std::ldexp(1.0, -600), 1, 2, 3, 1, 0.5, -1;
  return Design{X, {0.1, -0.2, 0.3, 0}};
}

// A row whose smaller entry is an odd subnormal multiple: halving it loses its last bit
// although it does not become zero.
Design subnormal() {
  RowMat X(4, 2);
  X << 1.5, 3 * 4.9406564584124654e-324, 1, 2, 3, 1, 0.5, -1;
  return Design{X, {0, 0.5, -0.5, 1}};
}

// The same design with log weights spread uniformly over [lo, hi].
Design respread(Design d, double lo, double hi, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  d.v = bt::random_vector(static_cast<int>(d.X.rows()), rng, lo, hi);
  return d;
}

struct ValueCase {
  const char* name;
  Design d;
  int status;  // expected stage
};

std::vector<ValueCase> value_cases() {
  return {
      {"dense 12x3", dense(12, 3, 1, -1, 1), 0},
      {"dense 40x6 wide weights", dense(40, 6, 2, -30, 30), 0},
      {"dense 25x4 weights +-700", dense(25, 4, 3, -700, 700), -1},
      {"block, mild weight gap", block(8, 3, 2, 3.0, 4), 0},
      {"block, weight gap e^-100", block(8, 3, 2, 100.0, 5), 1},
      {"row scaling underflows", underflowing(), 1},
      {"row scaling goes subnormal", subnormal(), 1},
      // Mostly zeros: the exchange works on the non-zeros of rows and inverse.
      {"long format 30 sites x 8 traits", block(30, 8, 2, 0.0, 6), 0},
      {"long format, weight gap e^-40", block(30, 8, 2, 40.0, 7), -1},
      {"long format, weights +-20", respread(block(25, 10, 2, 0.0, 10), -20, 20, 11), -1},
  };
}

TEST(BasisStats, ValueAndGradientMatch100DigitOracle) {
  for (const auto& c : value_cases()) {
    bt::clear_memo();
    const bt::Stats s = bt::run(c.d);
    ASSERT_TRUE(s.ok) << c.name << " status " << s.status;
    if (c.status >= 0) {
      EXPECT_EQ(s.status, c.status) << c.name;
    }
    const double ref = bt::mp_half_logdet(c.d.X, c.d.v).convert_to<double>();
    EXPECT_LE(bt::rel_diff(s.value, ref), 1e-13) << c.name << ": " << s.value << " vs " << ref;
    const std::vector<double> h = bt::mp_half_leverages(c.d.X, c.d.v);
    double sum = 0;
    for (std::size_t i = 0; i < h.size(); ++i) {
      EXPECT_NEAR(s.grad[i], h[i], 1e-12) << c.name << " row " << i;
      sum += s.grad[i];
    }
    EXPECT_NEAR(sum, 0.5 * static_cast<double>(c.d.X.cols()), 1e-12) << c.name;
  }
}

TEST(BasisStats, PowerOfTwoWeightsMatchExactRationalDeterminant) {
  // Integer designs with weights 2^k: det(X'WX) is an exact rational.
  std::mt19937_64 rng(9);
  std::uniform_int_distribution<int> entry(-3, 3), power(-20, 20);
  for (int rep = 0; rep < 4; ++rep) {
    const int p = 2 + rep, n = 3 * p;
    Design d{RowMat(n, p), std::vector<double>(static_cast<std::size_t>(n))};
    std::vector<int> k(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < p; ++j) d.X(i, j) = entry(rng);
      d.X(i, i % p) = 5;  // keeps the design of full rank
      k[static_cast<std::size_t>(i)] = power(rng);
      d.v[static_cast<std::size_t>(i)] = k[static_cast<std::size_t>(i)] * std::log(2.0);
    }
    std::vector<std::vector<bt::exact_rational>> A(static_cast<std::size_t>(p), std::vector<bt::exact_rational>(static_cast<std::size_t>(p)));
    for (int i = 0; i < n; ++i) {
      const int ki = k[static_cast<std::size_t>(i)];
      bt::exact_rational w = ki >= 0 ? bt::exact_rational(boost::multiprecision::cpp_int(1) << ki)
                                     : bt::exact_rational(1, boost::multiprecision::cpp_int(1) << -ki);
      for (int a = 0; a < p; ++a)
        for (int b = 0; b < p; ++b)
          A[static_cast<std::size_t>(a)][static_cast<std::size_t>(b)] += w * static_cast<int>(d.X(i, a)) * static_cast<int>(d.X(i, b));
    }
    bt::exact_rational det = 1;  // exact Gaussian elimination
    for (int c = 0; c < p; ++c) {
      int r = c;
      while (A[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] == 0) ++r;
      if (r != c) {
        std::swap(A[static_cast<std::size_t>(r)], A[static_cast<std::size_t>(c)]);
        det = -det;
      }
      det *= A[static_cast<std::size_t>(c)][static_cast<std::size_t>(c)];
      for (int s = c + 1; s < p; ++s) {
        const bt::exact_rational f = A[static_cast<std::size_t>(s)][static_cast<std::size_t>(c)] / A[static_cast<std::size_t>(c)][static_cast<std::size_t>(c)];
        for (int j = c; j < p; ++j) A[static_cast<std::size_t>(s)][static_cast<std::size_t>(j)] -= f * A[static_cast<std::size_t>(c)][static_cast<std::size_t>(j)];
      }
    }
    const mp100 ref = (boost::multiprecision::log(bt::mp_of(boost::multiprecision::numerator(det))) -
                       boost::multiprecision::log(bt::mp_of(boost::multiprecision::denominator(det)))) / 2;
    bt::clear_memo();
    const bt::Stats s = bt::run(d);
    ASSERT_TRUE(s.ok);
    // The log weights k ln 2 are themselves rounded, by at most 20 ulp(ln 2) per row.
    EXPECT_LE(bt::rel_diff(s.value, ref.convert_to<double>()), 1e-13) << "rep " << rep;
  }
}

TEST(BasisStats, HessianVectorProductMatchesFiniteDifferencesAndHatMatrix) {
  for (const Design& d : {dense(15, 3, 21, -2, 2), block(6, 3, 2, 100.0, 22)}) {
    const int n = static_cast<int>(d.X.rows());
    std::mt19937_64 rng(5);
    const std::vector<double> dir = bt::random_vector(n, rng, -1, 1);
    bt::clear_memo();
    const bt::Stats s = bt::run(d, &dir);
    ASSERT_TRUE(s.ok);
    ASSERT_EQ(s.hvp.size(), static_cast<std::size_t>(n));
    // Central differences of the gradient along dir.
    const double h = 1e-5;
    Design plus = d, minus = d;
    for (int i = 0; i < n; ++i) {
      plus.v[static_cast<std::size_t>(i)] += h * dir[static_cast<std::size_t>(i)];
      minus.v[static_cast<std::size_t>(i)] -= h * dir[static_cast<std::size_t>(i)];
    }
    const bt::Stats gp = bt::run(plus), gm = bt::run(minus);
    // 1/2 (h_i d_i - sum_k H_ik^2 d_k) with the weighted hat matrix, in long double.
    const Eigen::MatrixXd Wh = (0.5 * Eigen::Map<const Eigen::VectorXd>(d.v.data(), n).array()).exp().matrix().asDiagonal() *
                               Eigen::MatrixXd(d.X);
    using MatL = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic>;
    const MatL Z = Wh.cast<long double>();
    const MatL H = Z * (Z.transpose() * Z).inverse() * Z.transpose();
    for (int i = 0; i < n; ++i) {
      const double fd = (gp.grad[static_cast<std::size_t>(i)] - gm.grad[static_cast<std::size_t>(i)]) / (2 * h);
      EXPECT_NEAR(s.hvp[static_cast<std::size_t>(i)], fd, 1e-7) << "row " << i;
      long double q = 0;
      for (int k = 0; k < n; ++k) q += H(i, k) * H(i, k) * dir[static_cast<std::size_t>(k)];
      const double ref = static_cast<double>(0.5L * (H(i, i) * dir[static_cast<std::size_t>(i)] - q));
      EXPECT_NEAR(s.hvp[static_cast<std::size_t>(i)], ref, 1e-12) << "row " << i;
    }
  }
}

TEST(BasisStats, SecondDirectionProducts) {
  const Design d = dense(14, 3, 31, -1, 1);
  const int n = 14;
  std::mt19937_64 rng(8);
  const std::vector<double> dir = bt::random_vector(n, rng, -1, 1), u = bt::random_vector(n, rng, -1, 1);
  const std::vector<double> x = bt::pack(d);
  double value;
  std::vector<double> g, hvp, third, hvp2, hvp_u;
  bt::clear_memo();
  ASSERT_TRUE(basis_stats(x, value, g, &dir, &hvp, nullptr, &u, &third, &hvp2));
  EXPECT_EQ(v8_status, kBasisOtherFailure);  // such calls store nothing and keep status 12
  EXPECT_FALSE(v8_cache.valid);
  ASSERT_TRUE(basis_stats(x, value, g, &u, &hvp_u, nullptr, nullptr, nullptr, nullptr));
  for (int i = 0; i < n; ++i) EXPECT_NEAR(hvp2[static_cast<std::size_t>(i)], hvp_u[static_cast<std::size_t>(i)], 1e-13);
  // The third-order product is the derivative of the d-product along u.
  const double h = 1e-5;
  Design plus = d, minus = d;
  for (int i = 0; i < n; ++i) {
    plus.v[static_cast<std::size_t>(i)] += h * u[static_cast<std::size_t>(i)];
    minus.v[static_cast<std::size_t>(i)] -= h * u[static_cast<std::size_t>(i)];
  }
  const bt::Stats sp = bt::run(plus, &dir), sm = bt::run(minus, &dir);
  for (int i = 0; i < n; ++i)
    EXPECT_NEAR(third[static_cast<std::size_t>(i)], (sp.hvp[static_cast<std::size_t>(i)] - sm.hvp[static_cast<std::size_t>(i)]) / (2 * h), 1e-7);
}

TEST(BasisStats, Invariances) {
  for (const Design& d : {dense(20, 4, 41, -3, 3), block(7, 3, 2, 100.0, 42)}) {
    const int n = static_cast<int>(d.X.rows()), p = static_cast<int>(d.X.cols());
    bt::clear_memo();
    const bt::Stats base = bt::run(d);
    ASSERT_TRUE(base.ok);

    Design shifted = d;  // f(v + c) = f(v) + p c / 2
    for (auto& t : shifted.v) t += 1.25;
    const bt::Stats s1 = bt::run(shifted);
    ASSERT_TRUE(s1.ok);
    EXPECT_NEAR(s1.value, base.value + 0.625 * p, 1e-12);

    Design scaled = d;  // scaling column j by d_j adds log|d_j|
    scaled.X.col(1) *= -3.0;
    const bt::Stats s2 = bt::run(scaled);
    ASSERT_TRUE(s2.ok);
    EXPECT_NEAR(s2.value, base.value + std::log(3.0), 1e-12);

    Design permuted = d;  // row order is irrelevant
    std::vector<int> perm(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) perm[static_cast<std::size_t>(i)] = i;
    std::mt19937_64 shuffle_rng(17);
    std::shuffle(perm.begin(), perm.end(), shuffle_rng);
    for (int i = 0; i < n; ++i) {
      permuted.X.row(i) = d.X.row(perm[static_cast<std::size_t>(i)]);
      permuted.v[static_cast<std::size_t>(i)] = d.v[static_cast<std::size_t>(perm[static_cast<std::size_t>(i)])];
    }
    const bt::Stats s3 = bt::run(permuted);
    ASSERT_TRUE(s3.ok);
    EXPECT_NEAR(s3.value, base.value, 1e-12);
    for (int i = 0; i < n; ++i)
      EXPECT_NEAR(s3.grad[static_cast<std::size_t>(i)], base.grad[static_cast<std::size_t>(perm[static_cast<std::size_t>(i)])], 1e-12);

    Design split(d);  // row 0 as two copies with weight halved
    split.X.conservativeResize(n + 1, p);
    split.X.row(n) = d.X.row(0);
    split.v.push_back(d.v[0] - std::log(2.0));
    split.v[0] = d.v[0] - std::log(2.0);
    const bt::Stats s4 = bt::run(split);
    ASSERT_TRUE(s4.ok);
    EXPECT_NEAR(s4.value, base.value, 1e-12);
    EXPECT_NEAR(s4.grad[0] + s4.grad[static_cast<std::size_t>(n)], base.grad[0], 1e-12);

    // Each basis row has gradient 1/2 (A^-1)_kk; a zero row has gradient 0.
    Design zero_row(d);
    zero_row.X.conservativeResize(n + 1, p);
    zero_row.X.row(n).setZero();
    zero_row.v.push_back(5.0);
    const bt::Stats s5 = bt::run(zero_row);
    ASSERT_TRUE(s5.ok);
    EXPECT_EQ(s5.grad[static_cast<std::size_t>(n)], 0.0);
    EXPECT_NEAR(s5.value, base.value, 1e-12);
  }
}

struct StatusCase {
  const char* name;
  std::vector<double> x;
  bool ok;
  int status;
};

TEST(BasisStats, StatusCodes) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const Design good = dense(6, 2, 51, -1, 1);
  std::vector<double> bad_v = bt::pack(good), bad_x = bt::pack(good);
  bad_v[2 + 3] = nan;
  bad_x[2 + 6 + 6 + 4] = -inf;
  RowMat dup(4, 2);
  dup << 1, 2, 2, 4, -1, -2, 0.5, 1;
  RowMat zero_col(3, 2);
  zero_col << 1, 0, 2, 0, 3, 0;
  const std::vector<StatusCase> cases = {
      {"good", bt::pack(good), true, 0},
      {"NaN log weight", bad_v, false, 10},
      {"infinite design entry", bad_x, false, 10},
      {"collinear columns", bt::pack(dup, {0, 0, 0, 0}), false, 11},
      {"zero column", bt::pack(zero_col, {0, 1, 2}), false, 11},
      {"fewer rows than columns", bt::pack(RowMat::Identity(2, 3), {0, 0}), false, 11},
      {"no rows", bt::pack(RowMat(0, 2), {}), false, 11},
      {"no columns", bt::pack(RowMat(3, 0), {1, 2, 3}), true, 0},
      {"needs the 100-digit stage", bt::pack(block(5, 2, 2, 100.0, 52)), true, 1},
  };
  for (const auto& c : cases) {
    bt::clear_memo();
    double value = -1;
    std::vector<double> g;
    EXPECT_EQ(basis_stats(c.x, value, g, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), c.ok) << c.name;
    EXPECT_EQ(v8_status, c.status) << c.name;
    EXPECT_EQ(v8_cache.valid, c.ok) << c.name;
  }
  // No columns: value 0 and every gradient entry 0.
  double value = -1;
  std::vector<double> g;
  ASSERT_TRUE(basis_stats(bt::pack(RowMat(3, 0), {1, 2, 3}), value, g, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(value, 0.0);
  EXPECT_EQ(g, std::vector<double>(3, 0.0));
}

TEST(BasisStats, StatusStartsAt12OnANewThread) {
  int seen = -1;
  bool valid = true;
  std::thread([&] {
    seen = v8_status;
    valid = v8_cache.valid;
  }).join();
  EXPECT_EQ(seen, 12);
  EXPECT_FALSE(valid);
}

TEST(BasisStats, SingularInDoubleBasisDoesNotFail) {
  // det B = 2^-54 exactly, zero in double elimination: f = ln 2^-54.
  RowMat X(2, 2);
  X << 1, 3, 1.0 / 3.0, 1;
  bt::clear_memo();
  const bt::Stats s = bt::run(Design{X, {0, 0}});
  ASSERT_TRUE(s.ok) << "status " << s.status;
  EXPECT_TRUE(s.status == 0 || s.status == 1);
  EXPECT_NEAR(s.value, -54 * std::log(2.0), 1e-13);
}

TEST(BasisStats, ScreensChangeNoResult) {
  const basis_detail::ExchangeTuning plain{false, false};
  std::vector<ValueCase> cases = value_cases();
  // Beyond what a 100-digit X'WX resolves (weight ratios of e^1400 inside one trait), but the
  // screens must still change nothing.
  cases.push_back({"long format, weights +-700", respread(block(20, 6, 3, 0.0, 8), -700, 700, 9), -1});
  cases.push_back({"long format, weights +-1000", respread(block(12, 5, 2, 0.0, 12), -1000, 1000, 13), -1});
  for (const auto& c : cases) {
    const std::vector<double> x = bt::pack(c.d);
    const bt::Stats s1 = bt::run_fresh(x, basis_detail::ExchangeTuning());
    const bt::Stats s2 = bt::run_fresh(x, plain);
    ASSERT_EQ(s1.ok, s2.ok) << c.name;
    EXPECT_EQ(s1.status, s2.status) << c.name;
    EXPECT_EQ(s1.basis, s2.basis) << c.name;
    EXPECT_EQ(s1.value, s2.value) << c.name;
    EXPECT_EQ(s1.grad, s2.grad) << c.name;
  }
}

TEST(BasisStatsMemo, HitsOnlyOnTheIdenticalInput) {
  const Design d = dense(10, 3, 61, -1, 1);
  std::vector<double> x = bt::pack(d);
  const std::vector<double> dir(10, 0.3);
  double v1, v2;
  std::vector<double> g1, g2, h1, h2;
  bt::clear_memo();
  const unsigned long long before = basis_selection_count();
  ASSERT_TRUE(basis_stats(x, v1, g1, &dir, &h1, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(basis_selection_count(), before + 1);
  ASSERT_TRUE(basis_stats(x, v2, g2, &dir, &h2, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(basis_selection_count(), before + 1) << "a repeated input must not select again";
  EXPECT_EQ(v1, v2);
  EXPECT_EQ(g1, g2);
  EXPECT_EQ(h1, h2);
  EXPECT_EQ(v8_status, 0);

  // -0.0 against 0.0 compares equal: still a hit.
  x[2 + 10 + 4] = 0.0;
  bt::clear_memo();
  ASSERT_TRUE(basis_stats(x, v1, g1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  const unsigned long long after_zero = basis_selection_count();
  x[2 + 10 + 4] = -0.0;
  ASSERT_TRUE(basis_stats(x, v2, g2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(basis_selection_count(), after_zero);

  // One entry changed: a miss.
  x[2 + 10 + 5] += 1e-9;
  ASSERT_TRUE(basis_stats(x, v2, g2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(basis_selection_count(), after_zero + 1);

  // A failed call leaves the memo as it was.
  std::vector<double> bad = x;
  bad[3] = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(basis_stats(bad, v1, g1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_TRUE(v8_cache.valid);
  EXPECT_EQ(v8_cache.key, std::vector<double>(x.begin(), x.end()));
}

TEST(BasisStatsMemo, SameNumbersDifferentShapeNeverHit) {
  // n (p + 1) = 6 for (n, p) = (3, 1), (2, 2) and (6, 0): identical tails, three records.
  const std::vector<double> tail = {0.5, 1.0, 2.0, 1.0, 3.0, 1.0};
  bt::clear_memo();
  const unsigned long long before = basis_selection_count();
  for (const auto& np : std::vector<std::pair<int, int>>{{3, 1}, {2, 2}, {6, 0}, {3, 1}}) {
    std::vector<double> x = {static_cast<double>(np.first), static_cast<double>(np.second)};
    x.insert(x.end(), tail.begin(), tail.end());
    double value;
    std::vector<double> g;
    ASSERT_TRUE(basis_stats(x, value, g, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) << np.first;
    EXPECT_EQ(g.size(), static_cast<std::size_t>(np.first));
  }
  EXPECT_EQ(basis_selection_count(), before + 4);
}

// What the engine keeps of the design between calls must never stand in for another design:
// each call of a sequence gives, bit for bit, what the same call gives from an empty memo and
// empty workspace. The sequence changes the weights, one design entry, the sign of a zero, the
// shape, and has a failed call in between.
TEST(BasisStatsMemo, KeptDesignGivesTheResultsOfAFreshCall) {
  Design d = block(60, 4, 2, 0.0, 81);
  d.X(7, 2 * (7 % 4)) = 0.0;  // one zero among the entries a row fills
  struct Step {
    const char* what;
    Design d;
    bool ok;
  };
  std::vector<Step> steps;
  auto add = [&](const char* what, const Design& e, bool ok = true) { steps.push_back({what, e, ok}); };
  add("first", d);
  Design w = respread(d, -2, 2, 82);
  add("new weights", w);
  add("new weights again", respread(d, -3, 1, 83));
  Design e = w;
  e.X(11, 2 * (11 % 4) + 1) += 0.5;
  add("one entry changed", e);
  Design z = respread(e, -2, 2, 89);  // new weights: the memo compares numbers, -0 equals 0
  z.X(7, 2 * (7 % 4)) = -0.0;
  add("the sign of a zero", z);
  add("weights only", respread(z, -1, 1, 84));
  Design bad = respread(z, -1, 1, 85);
  bad.v[3] = std::numeric_limits<double>::quiet_NaN();
  add("a failed call", bad, false);
  add("after the failure", respread(z, -1, 1, 86));
  add("another shape", block(30, 3, 3, 0.0, 87));
  add("the first design again", respread(d, -1, 1, 88));
  // The sequence, each call after the one before; then the Hessian-vector product from the
  // memo, which reads the stored coefficients whole.
  auto direction = [](const Design& e) {
    std::vector<double> dir(static_cast<std::size_t>(e.X.rows()));
    for (std::size_t i = 0; i < dir.size(); ++i) dir[i] = std::sin(1.0 + static_cast<double>(i));
    return dir;
  };
  bt::clear_memo();
  basis_workspace = BasisWorkspace();
  std::vector<bt::Stats> kept, kept_hvp;
  for (const Step& s : steps) {
    kept.push_back(bt::run(s.d));
    const std::vector<double> dir = direction(s.d);
    kept_hvp.push_back(bt::run(s.d, &dir));
  }
  // Each call on its own.
  for (std::size_t k = 0; k < steps.size(); ++k) {
    bt::clear_memo();
    basis_workspace = BasisWorkspace();
    const std::vector<double> dir = direction(steps[k].d);
    const bt::Stats fresh = bt::run(steps[k].d, &dir);
    EXPECT_EQ(kept_hvp[k].hvp, fresh.hvp) << steps[k].what;
    EXPECT_EQ(kept[k].ok, steps[k].ok) << steps[k].what;
    EXPECT_EQ(kept[k].status, fresh.status) << steps[k].what;
    EXPECT_EQ(kept[k].basis, fresh.basis) << steps[k].what;
    EXPECT_EQ(kept[k].grad, fresh.grad) << steps[k].what;
    if (steps[k].ok) {
      EXPECT_EQ(kept[k].value, fresh.value) << steps[k].what;
    }
  }
}

TEST(BasisStats, ReadsOnlyItsPartOfTheInputAndAcceptsAnyDoubleVector) {
  const Design d = dense(8, 2, 71, -1, 1);
  std::vector<double> x = bt::pack(d);
  double v1, v2;
  std::vector<double> g1, g2;
  bt::clear_memo();
  ASSERT_TRUE(basis_stats(x, v1, g1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  x.insert(x.end(), 8, std::numeric_limits<double>::quiet_NaN());  // an appended direction
  x[0] = 8.9;  // truncated toward zero
  struct Plain {
    const std::vector<double>& data;
    const double& operator[](std::size_t i) const { return data[i]; }
  };
  bt::clear_memo();
  ASSERT_TRUE(basis_stats(Plain{x}, v2, g2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(v1, v2);
  EXPECT_EQ(g1, g2);
}

}  // namespace

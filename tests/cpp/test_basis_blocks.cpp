// Column blocks of a design, the block-by-block Gauss-Jordan elimination against the dense
// one (the same bits), and the blocked exchange scan against the plain row-order scan.
#include "basis_test_support.hpp"

#include <cstring>

namespace {

using basis_detail::BlockElimination;
using basis_detail::BlockInverse;
using basis_detail::ColumnBlocks;
using basis_detail::ExchangeTuning;
using bt::RowMat;

// Long format with `traits` blocks of q columns, rows assigned to the traits out of order.
// Intercepts of 1 and covariates drawn from a few
// values give many exact ties in the pivot searches.
RowMat long_format(int rows, int traits, int q, std::mt19937_64& rng, bool few_values) {
  std::normal_distribution<double> N(0, 1);
  std::uniform_int_distribution<int> U(-3, 3);
  RowMat X = RowMat::Zero(rows, traits * q);
  for (int i = 0; i < rows; ++i) {
    const int t = (i * 7 + i / traits) % traits;
    X(i, t * q) = 1.0;
    for (int c = 1; c < q; ++c) X(i, t * q + c) = few_values ? 0.5 * U(rng) : N(rng);
  }
  return X;
}

// A basis with q rows of every trait (the first that are independent), in a shuffled order.
std::vector<int> some_basis(const RowMat& X, std::mt19937_64& rng) {
  unsigned tests = 0;
  std::vector<int> b = basis_detail::exact_basis_select(X, std::vector<double>(static_cast<std::size_t>(X.rows()), 0.0), tests);
  std::shuffle(b.begin(), b.end(), rng);
  return b;
}

TEST(ColumnBlocks, JoinsColumnsThatShareARow) {
  RowMat X = RowMat::Zero(5, 5);
  X(0, 0) = 1; X(0, 3) = 2;   // joins columns 0 and 3
  X(1, 1) = 1;                // column 1 alone
  X(2, 3) = 1; X(2, 4) = -0.0; // -0 is no entry
  X(3, 2) = 1; X(3, 4) = 1;   // joins 2 and 4
  // row 4: no entries, in no block
  const ColumnBlocks b = basis_detail::column_blocks(basis_detail::row_non_zeros(X), 5, 5);
  ASSERT_EQ(b.count, 3);
  EXPECT_EQ(b.of_col, (std::vector<int>{0, 1, 2, 0, 2}));
  EXPECT_EQ(b.cols, (std::vector<int>{0, 3, 1, 2, 4}));
  EXPECT_EQ(b.col_start, (std::vector<int>{0, 2, 3, 5}));
  EXPECT_EQ(b.rows, (std::vector<int>{0, 2, 1, 3}));
  EXPECT_EQ(b.row_start, (std::vector<int>{0, 2, 3, 4}));
}

TEST(BlockGaussJordan, SameInverseAndBoundAsTheDenseElimination) {
  std::mt19937_64 rng(21);
  int compared = 0;
  for (int rep = 0; rep < 60; ++rep) {
    const int traits = 1 + rep % 7, q = 1 + rep % 3;
    const RowMat X = long_format(traits * q * 10, traits, q, rng, rep % 2 == 0);
    const std::vector<int> basis = some_basis(X, rng);
    const int p = traits * q;
    const auto nz = basis_detail::row_non_zeros(X);
    const ColumnBlocks blocks = basis_detail::column_blocks(nz, static_cast<int>(X.rows()), p);
    for (bool ld : {false, true}) {
      // Dense: the elimination as the exchange and the long double stage run it.
      long double logdet_dense = 0.0L, logdet_blocks = 0.0L;
      Eigen::MatrixXd Bd;
      Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic> Bl;
      bool dense_ok;
      if (ld) {
        const LongDoubleBasisInverse inv = basis_detail::long_double_basis_inverse(X, basis);
        dense_ok = !inv.inverse.empty();
        logdet_dense = inv.log_abs_det;
        Bl.resize(p, p);
        for (int l = 0; l < p; ++l)
          for (int j = 0; j < p; ++j) Bl(l, j) = dense_ok ? inv.inverse[static_cast<std::size_t>(l)][static_cast<std::size_t>(j)] : 0.0L;
      } else {
        dense_ok = basis_detail::double_basis_inverse(X, basis, Bd);
      }
      ASSERT_TRUE(dense_ok);
      BlockInverse<long double> Yl;
      BlockInverse<double> Yd;
      const BlockElimination st =
          ld ? basis_detail::block_gauss_jordan<long double>(X, basis, nz, blocks, Yl, [&](long double a) { logdet_blocks += std::log(a); })
             : basis_detail::block_gauss_jordan<double>(X, basis, nz, blocks, Yd, [](double) {});
      ASSERT_EQ(st, BlockElimination::ok);
      // Every entry: the block's where it has one, an exact zero elsewhere.
      std::vector<char> in_block(static_cast<std::size_t>(p * p), 0);
      for (int b = 0; b < blocks.count; ++b) {
        const std::size_t ub = static_cast<std::size_t>(b);
        const auto& Y = ld ? Yl.pos : Yd.pos;
        const auto& ps = ld ? Yl.pos_start : Yd.pos_start;
        for (int tl = 0; tl < blocks.col_start[ub + 1] - blocks.col_start[ub]; ++tl)
          for (int ll = 0; ll < ps[ub + 1] - ps[ub]; ++ll) {
            const int t = blocks.cols[static_cast<std::size_t>(blocks.col_start[ub] + tl)];
            const int l = Y[static_cast<std::size_t>(ps[ub] + ll)];
            in_block[static_cast<std::size_t>(t * p + l)] = 1;
            // Finite numbers: equal values are equal bits, but for the sign of a zero.
            if (ld) {
              EXPECT_EQ(Yl.at(b, tl, ll), Bl(t, l)) << "rep " << rep << " (" << t << ", " << l << ")";
            } else {
              EXPECT_EQ(Yd.at(b, tl, ll), Bd(t, l)) << "rep " << rep << " (" << t << ", " << l << ")";
            }
          }
      }
      for (int t = 0; t < p; ++t)
        for (int l = 0; l < p; ++l)
          if (!in_block[static_cast<std::size_t>(t * p + l)]) {
            EXPECT_EQ(ld ? static_cast<double>(Bl(t, l)) : Bd(t, l), 0.0);
          }
      if (ld) {
        EXPECT_EQ(logdet_blocks, logdet_dense) << "rep " << rep;
      }
      // The error bound, bit for bit.
      const long double g = basis_detail::accumulation_factor(p, ld ? 64 : 53);
      long double r0, E0, r1, E1;
      auto Bk = [&](int k, int l) { return static_cast<long double>(X(basis[static_cast<std::size_t>(k)], l)); };
      if (ld) {
        basis_detail::inverse_error_bound(p, Bk, [&](int l, int j) { return Bl(l, j); }, g, r0, E0);
        basis_detail::block_error_bound(X, basis, blocks, Yl, g, r1, E1);
      } else {
        basis_detail::inverse_error_bound(p, Bk, [&](int l, int j) { return static_cast<long double>(Bd(l, j)); }, g, r0, E0);
        basis_detail::block_error_bound(X, basis, blocks, Yd, g, r1, E1);
      }
      EXPECT_EQ(r1, r0) << "rep " << rep;
      EXPECT_EQ(E1, E0) << "rep " << rep;
      ++compared;
    }
  }
  EXPECT_EQ(compared, 120);
}

TEST(BlockGaussJordan, ZeroPivotsAndNumbersThatAreNotFinite) {
  const auto run = [](const RowMat& X, const std::vector<int>& basis) {
    const auto nz = basis_detail::row_non_zeros(X);
    const ColumnBlocks blocks = basis_detail::column_blocks(nz, static_cast<int>(X.rows()), static_cast<int>(X.cols()));
    BlockInverse<double> Y;
    return basis_detail::block_gauss_jordan<double>(X, basis, nz, blocks, Y, [](double) {});
  };
  RowMat X = RowMat::Zero(4, 4);
  X << 1, 2, 0, 0,
       2, 4, 0, 0,   // a multiple of row 0
       0, 0, 1, 1,
       0, 0, 0, 0;   // a zero row
  Eigen::MatrixXd Bd;
  EXPECT_EQ(run(X, {0, 1, 2, 2}), BlockElimination::singular);  // the basis holds row 2 twice
  EXPECT_EQ(run(X, {0, 3, 2, 1}), BlockElimination::singular);
  EXPECT_FALSE(basis_detail::double_basis_inverse(X, {0, 3, 2, 1}, Bd));
  RowMat Y(2, 2);
  Y << 1e300, 1, 1, 1e300;  // extreme but finite throughout
  RowMat Z(2, 2);
  Z << 1e-300, 1e300, 0, 1;  // the pivot row's 1e300 / 1e-300 overflows
  EXPECT_EQ(run(Y, {0, 1}), BlockElimination::ok);
  EXPECT_EQ(run(Z, {0, 1}), BlockElimination::not_finite);
}

// The blocked scan must take every decision of the row-order scan, in the same order: pairs of
// blocks with equal bounds (every block a copy of the first, its rows earlier in the row order
// than the first's, so that the row-order scan meets them first), many rounds, and weights
// spread far enough that pairs with a zero coefficient are undecided in double.
TEST(BlockedExchange, SameDecisionsAsTheRowOrderScan) {
  std::mt19937_64 rng(22);
  std::normal_distribution<double> N(0, 1);
  const ExchangeTuning plain{false, false};
  int with_ties = 0, with_undecided = 0;
  for (int rep = 0; rep < 24; ++rep) {
    const int traits = 2 + rep % 5, q = 2, per = 20 + 5 * (rep % 3), n = traits * per, p = traits * q;
    RowMat X = RowMat::Zero(n, p);
    std::vector<double> v(static_cast<std::size_t>(n));
    const bool copies = rep % 2 == 0;
    for (int s = 0; s < per; ++s) {
      const double z = N(rng), w = N(rng);
      for (int t = 0; t < traits; ++t) {
        // Trait t's rows at s * traits + (traits - 1 - t): the last trait's rows come first.
        const int i = s * traits + (traits - 1 - t);
        X(i, t * q) = 1.0;
        X(i, t * q + 1) = copies ? z : N(rng);
        v[static_cast<std::size_t>(i)] = copies ? w : N(rng) + (rep % 3 == 2 ? 60.0 * t : 0.0);
      }
    }
    std::vector<int> start;
    for (int t = 0; t < traits; ++t) {  // the first two rows of each trait
      start.push_back(traits - 1 - t);
      start.push_back(2 * traits - 1 - t);
    }
    std::vector<int> fast_basis = start, slow_basis = start;
    std::vector<std::pair<int, int>> fast_history, slow_history;
    ExchangeTuning fast_tuning, slow_tuning = plain;
    fast_tuning.history = &fast_history;
    slow_tuning.history = &slow_history;
    const HybridExchangeResult fast = basis_detail::hybrid_basis_exchange(X, v, fast_basis, fast_tuning);
    const HybridExchangeResult slow = basis_detail::hybrid_basis_exchange(X, v, slow_basis, slow_tuning);
    EXPECT_EQ(fast_history, slow_history) << "rep " << rep;
    EXPECT_EQ(fast.basis, slow.basis) << "rep " << rep;
    EXPECT_EQ(fast.exchanges, slow.exchanges) << "rep " << rep;
    EXPECT_EQ(fast.mp_rounds, slow.mp_rounds) << "rep " << rep;
    EXPECT_EQ(fast.undecided_pairs, slow.undecided_pairs) << "rep " << rep;
    EXPECT_EQ(fast.residual_bound, slow.residual_bound) << "rep " << rep;
    with_ties += copies && fast.exchanges > 0;
    with_undecided += slow.undecided_pairs > 0;
  }
  EXPECT_GT(with_ties, 5);
  EXPECT_GT(with_undecided, 1);
}

}  // namespace

namespace {

// basis_stats with the first exchange's block bounds handed to the second exchange, against the
// same without: the same results and the same exchanges and 100-digit rounds, on long-format
// designs with weights spread up to +-700 (where the second exchange meets pairs it must settle
// in 100 digits) and near-ties.
TEST(BlockedExchange, HandedOverBoundsChangeNoDecision) {
  std::mt19937_64 rng(23);
  std::normal_distribution<double> N(0, 1);
  basis_detail::ExchangeTuning own;
  own.handover = false;
  int second_mp = 0, compared = 0;
  for (int rep = 0; rep < 40; ++rep) {
    const int traits = 4 + rep % 5, q = 1 + rep % 3, per = 12 + rep % 7, n = traits * per, p = traits * q;
    RowMat X = RowMat::Zero(n, p);
    std::vector<double> v(static_cast<std::size_t>(n));
    const double spread = rep % 4 == 0 ? 700.0 : rep % 4 == 1 ? 60.0 : 2.0;
    for (int i = 0; i < n; ++i) {
      const int t = i % traits;
      X(i, t * q) = 1.0;
      for (int c = 1; c < q; ++c) X(i, t * q + c) = rep % 2 ? std::ldexp(N(rng), static_cast<int>(8 * N(rng))) : N(rng);
      v[static_cast<std::size_t>(i)] = spread * (N(rng) * 0.5 + (t % 2 ? 0.5 : -0.5));
    }
    const std::vector<double> x = bt::pack(X, v);
    const bt::Stats s1 = bt::run_fresh(x, basis_detail::ExchangeTuning());
    const bt::Stats s2 = bt::run_fresh(x, own);
    ASSERT_EQ(s1.ok, s2.ok) << "rep " << rep;
    EXPECT_EQ(s1.status, s2.status) << "rep " << rep;
    EXPECT_EQ(s1.basis, s2.basis) << "rep " << rep;
    EXPECT_EQ(s1.grad, s2.grad) << "rep " << rep;
    EXPECT_EQ(s1.counters.last_second_exchanges, s2.counters.last_second_exchanges) << "rep " << rep;
    EXPECT_EQ(s1.counters.last_mp_rounds, s2.counters.last_mp_rounds) << "rep " << rep;
    if (s1.ok) {
      EXPECT_EQ(s1.value, s2.value) << "rep " << rep;
    }
    second_mp += s2.counters.last_mp_rounds > 0;
    ++compared;
  }
  EXPECT_EQ(compared, 40);
  EXPECT_GT(second_mp, 5);
}

}  // namespace

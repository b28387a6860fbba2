// The final factorization's products from the non-zeros of C give Eigen's own products, bit for
// bit, and basis_stats' results do not depend on which of the two forms them.
#include "basis_test_support.hpp"

#include <cstring>

namespace {

using basis_detail::ColMajorRowNonZeros;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A coefficient matrix of the shape the engine makes: rows with a few non-zeros in a block of
// positions (a long-format row), or dense; magnitudes up to 1, some tiny (products underflow),
// some -0.0; the identity rows of a basis.
Eigen::MatrixXd coefficients(int n, int p, int block, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> U(-1.0, 1.0);
  std::uniform_int_distribution<int> kind(0, 19);
  Eigen::MatrixXd C = Eigen::MatrixXd::Zero(n, p);
  const int blocks = (p + block - 1) / block;
  for (int i = 0; i < n; ++i) {
    const int b = static_cast<int>(rng() % static_cast<unsigned>(blocks));
    for (int k = b * block; k < std::min(p, (b + 1) * block); ++k) {
      const int t = kind(rng);
      C(i, k) = t == 0 ? 0.0 : t == 1 ? -0.0 : t == 2 ? U(rng) * 1e-170 : U(rng);
    }
  }
  for (int k = 0; k < p && k < n; ++k) {
    C.row(k).setZero();
    C(k, k) = 1.0;
  }
  return C;
}

TEST(BasisProducts, EqualEigensProductsBitForBit) {
  std::mt19937_64 rng(20261216);
  struct Shape { int n, p, block; };
  // n around Eigen's depth chunks (hundreds of rows), n mod 4 = 0..3, p multiples of 4 (the
  // reproduced order) and not (Eigen's products), dense rows.
  const std::vector<Shape> shapes = {{8, 8, 2}, {9, 8, 2}, {10, 8, 2}, {11, 8, 2}, {40, 40, 2},
                                     {301, 12, 3}, {1000, 20, 2}, {1001, 40, 2}, {1002, 40, 4},
                                     {5003, 40, 2}, {5000, 40, 40}, {2000, 10, 2}, {777, 6, 2},
                                     {3000, 64, 2}, {513, 16, 16}};
  int reproduced = 0, reproduced_gradients = 0;
  for (const Shape& s : shapes) {
    const Eigen::MatrixXd C = coefficients(s.n, s.p, s.block, rng);
    ColMajorRowNonZeros nz;
    basis_detail::row_non_zeros_of(C, nz);
    const Eigen::MatrixXd A_ref = C.transpose() * C;
    Eigen::MatrixXd A;
    const bool gram = basis_detail::gram_in_eigen_order(nz, s.n, s.p, A);
    if (gram) {
      ++reproduced;
      for (Eigen::Index e = 0; e < A.size(); ++e)
        ASSERT_TRUE(same_bits(A.data()[e], A_ref.data()[e])) << s.n << " x " << s.p << " entry " << e;
    }
    // A well-conditioned inverse, as the engine's A^-1 is.
    const Eigen::MatrixXd Ainv = (A_ref + Eigen::MatrixXd::Identity(s.p, s.p)).inverse();
    const Eigen::MatrixXd CA = C * Ainv;
    std::vector<double> g_ref(static_cast<std::size_t>(s.n), 0.0), g;
    for (int k = 0; k < s.p; ++k)
      for (int i = 0; i < s.n; ++i) g_ref[static_cast<std::size_t>(i)] += CA(i, k) * C(i, k);
    for (double& x : g_ref) x *= 0.5;
    if (basis_detail::gradient_in_eigen_order(nz, s.n, s.p, Ainv, g)) {
      ++reproduced_gradients;
      for (int i = 0; i < s.n; ++i)
        ASSERT_TRUE(same_bits(g[static_cast<std::size_t>(i)], g_ref[static_cast<std::size_t>(i)]))
            << s.n << " x " << s.p << " row " << i;
    }
  }
  // The processor configuration of the package's build reproduces the order for p = 4 m.
  EXPECT_GT(reproduced, 0);
  EXPECT_GT(reproduced_gradients, 0);
}

TEST(BasisProducts, NonZeroListsOfTheRows) {
  Eigen::MatrixXd C(3, 4);
  C << 0, 2, 0, -0.0,
       1, 0, 3, 4,
       0, 0, 0, 0;
  ColMajorRowNonZeros nz;
  basis_detail::row_non_zeros_of(C, nz);
  EXPECT_EQ(nz.start, (std::vector<int>{0, 1, 4, 4}));
  EXPECT_EQ(nz.col, (std::vector<int>{1, 0, 2, 3}));
  EXPECT_EQ(nz.val, (std::vector<double>{2, 1, 3, 4}));
}

}  // namespace

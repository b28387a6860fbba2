// The auxiliary double-precision utilities.
#include "basis_test_support.hpp"

namespace {

// Rows are tried from the highest score down: (1, 0) enters, (2, 0) adds no new direction, and (0,
// 1) completes the two columns, so (1, 1) is not needed.
TEST(SelectBasis, ScoreOrderSkipsCollinearRows) {
  Eigen::MatrixXd X(4, 2);
  X << 1, 0, 2, 0, 0, 1, 1, 1;
  Eigen::VectorXd scores(4);
  scores << 4, 3, 2, 1;
  std::vector<int> basis;
  double ratio = -1;
  EXPECT_TRUE(select_basis(X, scores, basis, ratio));
  EXPECT_EQ(basis, (std::vector<int>{0, 2}));  // row 1 is collinear with row 0
  EXPECT_DOUBLE_EQ(ratio, 1.0);
}

TEST(SelectBasis, EqualScoresTakeTheBestConditionedMember) {
  Eigen::MatrixXd X(3, 2);
  X << 1, 0, 1, 0.1, 0, 1;
  // Equal scores put all three rows in one group, so conditioning decides before order does. With
  // (0, 1) chosen, (1, 0) keeps its full length after projection, while (1, 0.1) keeps only 1 /
  // sqrt(1.01), about 0.995, of its own.
  Eigen::VectorXd scores = Eigen::VectorXd::Zero(3);
  std::vector<int> basis;
  double ratio = -1;
  EXPECT_TRUE(select_basis(X, scores, basis, ratio));
  ASSERT_EQ(basis.size(), 2u);
  EXPECT_EQ(basis[0], 2);  // group order: (0, 1) < (1, 0) < (1, 0.1); all single rows tie at r = 1
  EXPECT_EQ(basis[1], 0);  // (1, 0) is orthogonal to (0, 1)
}

TEST(SelectBasis, AmbiguousRatioStopsWithPartialBasis) {
  Eigen::MatrixXd X(2, 2);
  X << 1, 0, 1, 2e-12;  // the second row gives a ratio of about 1e-12
  Eigen::VectorXd scores(2);
  scores << 2, 1;
  std::vector<int> basis;
  double ratio = -1;
  EXPECT_FALSE(select_basis(X, scores, basis, ratio));
  EXPECT_EQ(basis, std::vector<int>{0});
  // The starting value of -1 must survive: ratio is not written when the selection stops early.
  EXPECT_EQ(ratio, -1);
}

TEST(SelectBasis, TooFewRowsAndNoColumns) {
  std::vector<int> basis;
  double ratio = -1;
  Eigen::MatrixXd X(1, 2);
  X << 1, 1;
  EXPECT_FALSE(select_basis(X, Eigen::VectorXd::Zero(1), basis, ratio));
  // With no columns the empty basis is already complete, so this succeeds. The vector is reused
  // from the failed call, so the check below also requires that no old index remains.
  EXPECT_TRUE(select_basis(Eigen::MatrixXd(3, 0), Eigen::VectorXd::Zero(3), basis, ratio));
  EXPECT_TRUE(basis.empty());
}

TEST(DeterminantLongDouble, Cases) {
  Eigen::MatrixXd singular(3, 3), perm(3, 3), A(3, 3);
  singular << 1, 2, 3, 2, 4, 6, 1, 0, 1;
  perm << 0, 1, 0, 1, 0, 0, 0, 0, 1;
  A << 2, -1, 0, -1, 2, -1, 0, -1, 2;
  // Row 1 is twice row 0, and elimination on these small integers is exact, so an exact zero can
  // be required.
  EXPECT_EQ(determinant_long_double(singular), 0.0L);
  EXPECT_EQ(determinant_long_double(perm), -1.0L);
  EXPECT_EQ(determinant_long_double(perm * perm), 1.0L);
  // The pivots are 2, 3/2 and 4/3. The last has no finite binary form, hence a tolerance here and
  // exact comparison above.
  EXPECT_NEAR(static_cast<double>(determinant_long_double(A)), 4.0, 1e-15);
  EXPECT_EQ(determinant_long_double(Eigen::MatrixXd(0, 0)), 1.0L);
  std::mt19937_64 rng(1);
  const Eigen::MatrixXd R = Eigen::MatrixXd(bt::random_matrix(5, 5, rng));
  // The reference starts from the same doubles as R, so the two determinants differ only through
  // the arithmetic, not the input.
  std::vector<std::vector<bt::mp100>> M(5, std::vector<bt::mp100>(5));
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j) M[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = bt::mp100(R(i, j));
  const double ref = bt::mp_det(M).convert_to<double>();
  EXPECT_NEAR(static_cast<double>(determinant_long_double(R)), ref, 1e-15 * std::fabs(ref));
}

TEST(Equilibrate, Columns) {
  Eigen::MatrixXd A(2, 2);
  A << 2, -8, 1, 4;
  double ls = 0;
  EXPECT_TRUE(equilibrate_columns(A, ls));
  // The column maxima are 2 and 8, and ls is the sum of their logs. Dividing by absolute values
  // keeps the sign of -8.
  EXPECT_DOUBLE_EQ(ls, std::log(16.0));
  EXPECT_EQ(A(0, 0), 1.0);
  EXPECT_EQ(A(0, 1), -1.0);
  Eigen::MatrixXd Z(2, 2);
  Z << 4, 0, 2, 0;
  EXPECT_FALSE(equilibrate_columns(Z, ls));
  // ls still held log(16) from the first call, so each call must start its sum afresh.
  EXPECT_DOUBLE_EQ(ls, std::log(4.0));  // the first column was scaled
  EXPECT_EQ(Z(0, 0), 1.0);
  Eigen::MatrixXd none(0, 2), empty(2, 0);
  // Columns without rows have no nonzero entry to scale by, so they fail like a zero column;
  // having no columns at all succeeds with a sum of 0.
  EXPECT_FALSE(equilibrate_columns(none, ls));
  EXPECT_TRUE(equilibrate_columns(empty, ls));
  EXPECT_EQ(ls, 0.0);
}

TEST(Equilibrate, Rows) {
  Eigen::MatrixXd A(3, 2);
  A << 0, 0, -4, 2, 1, 0.5;
  Eigen::VectorXd w(3);
  w << 7, 1, 2;
  EXPECT_TRUE(equilibrate_rows(A, w));
  EXPECT_EQ(w(0), 7.0);  // zero row untouched
  EXPECT_EQ(A(0, 0), 0.0);
  // Dividing a row by its largest magnitude m adds 2 log m to its log weight, which leaves exp(w)
  // times the row's outer product unchanged. Here m = 4; the last row has m = 1 and keeps its
  // weight.
  EXPECT_DOUBLE_EQ(w(1), 1 + 2 * std::log(4.0));
  EXPECT_EQ(A(1, 0), -1.0);
  EXPECT_EQ(w(2), 2.0);
  Eigen::MatrixXd B(1, 1);
  B << 1e300;
  Eigen::VectorXd big(1);
  big << std::numeric_limits<double>::infinity();
  EXPECT_FALSE(equilibrate_rows(B, big));
  EXPECT_EQ(B(0, 0), 1e300);  // not scaled when the weight overflows
}

}  // namespace

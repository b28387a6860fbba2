// Floating-point counterparts of the exact selection and of max-normalization: a greedy
// basis by singular-value ratios, a long double determinant and two equilibrations.  They
// report failure through their result only and never throw for numerical reasons.
#ifndef TARVELLE_MSPL_BASIS_UTILS_HPP
#define TARVELLE_MSPL_BASIS_UTILS_HPP

#include "basis_types.hpp"

#include <algorithm>
#include <utility>

// Greedy choice of p rows of X by score (largest first).  Within a group of equal scores
// the member that keeps the basis best conditioned (largest smallest/largest singular
// value ratio r) is taken while r > 1e-10; 1e-14 <= r <= 1e-10 is ambiguous in double and
// stops with false; r < 1e-14 drops the rest of the group.  A design without columns gives
// the empty basis and true (ratio left unwritten: there is no singular value).
inline bool select_basis(const Eigen::MatrixXd& X, const Eigen::VectorXd& scores, std::vector<int>& basis,
                         double& ratio) {
  basis.clear();
  const Eigen::Index n = X.rows();
  const Eigen::Index p = X.cols();
  std::vector<int> order(static_cast<std::size_t>(n));
  for (Eigen::Index i = 0; i < n; ++i) order[static_cast<std::size_t>(i)] = static_cast<int>(i);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return scores(a) > scores(b); });

  auto ratio_of = [&](const Eigen::MatrixXd& M) {
    const Eigen::VectorXd sv = Eigen::JacobiSVD<Eigen::MatrixXd>(M).singularValues();
    if (sv.size() == 0) return 0.0;
    const double largest = sv.maxCoeff(), smallest = sv.minCoeff();
    return largest > 0 ? smallest / largest : 0.0;
  };
  auto basis_plus = [&](int row) {
    Eigen::MatrixXd M(static_cast<Eigen::Index>(basis.size()) + 1, p);
    for (std::size_t r = 0; r < basis.size(); ++r) M.row(static_cast<Eigen::Index>(r)) = X.row(basis[r]);
    M.row(static_cast<Eigen::Index>(basis.size())) = X.row(row);
    return M;
  };

  std::size_t g0 = 0;
  while (g0 < order.size() && static_cast<Eigen::Index>(basis.size()) < p) {
    std::size_t g1 = g0 + 1;
    while (g1 < order.size() && scores(order[g1]) == scores(order[g0])) ++g1;
    std::vector<int> group(order.begin() + static_cast<std::ptrdiff_t>(g0), order.begin() + static_cast<std::ptrdiff_t>(g1));
    std::stable_sort(group.begin(), group.end(), [&](int a, int b) {
      for (Eigen::Index j = 0; j < p; ++j) {
        if (X(a, j) < X(b, j)) return true;
        if (X(b, j) < X(a, j)) return false;
      }
      return false;
    });
    while (static_cast<Eigen::Index>(basis.size()) < p && !group.empty()) {
      double best = -1.0;
      std::size_t winner = 0;
      for (std::size_t m = 0; m < group.size(); ++m) {
        const double r = ratio_of(basis_plus(group[m]));
        if (r > best) {
          best = r;
          winner = m;
        }
      }
      if (best > 1e-10) {
        basis.push_back(group[winner]);
        group.erase(group.begin() + static_cast<std::ptrdiff_t>(winner));
      } else if (best >= 1e-14) {
        return false;
      } else {
        group.clear();
      }
    }
    g0 = g1;
  }
  if (static_cast<Eigen::Index>(basis.size()) < p) return false;
  if (p == 0) return true;
  Eigen::MatrixXd B(p, p);
  for (Eigen::Index r = 0; r < p; ++r) B.row(r) = X.row(basis[static_cast<std::size_t>(r)]);
  const Eigen::VectorXd sv = Eigen::JacobiSVD<Eigen::MatrixXd>(B).singularValues();
  const double smallest = sv.minCoeff(), largest = sv.maxCoeff();
  if (!(smallest > 0)) return false;
  ratio = smallest / largest;
  return ratio > 1e-10;
}

// Determinant by Gaussian elimination with partial pivoting in long double.
inline long double determinant_long_double(const Eigen::MatrixXd& A) {
  const Eigen::Index n = A.rows();
  Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic> M = A.cast<long double>();
  long double det = 1.0L;
  for (Eigen::Index i = 0; i < n; ++i) {
    Eigen::Index piv = i;
    long double best = std::fabs(M(i, i));
    for (Eigen::Index r = i + 1; r < n; ++r)
      if (std::fabs(M(r, i)) > best) {
        best = std::fabs(M(r, i));
        piv = r;
      }
    const long double pivot = M(piv, i);
    if (pivot == 0.0L) return 0.0L;
    if (piv == i) {
      det *= pivot;
    } else {
      for (Eigen::Index c = i; c < n; ++c) std::swap(M(piv, c), M(i, c));
      det *= -pivot;
    }
    for (Eigen::Index r = i + 1; r < n; ++r) {
      const long double f = M(r, i) / pivot;
      for (Eigen::Index c = i + 1; c < n; ++c) M(r, c) -= f * M(i, c);
    }
  }
  return det;
}

// Divides every column by its largest magnitude; log_scale receives the sum of their logs.
// False on a zero or non-finite column (earlier columns stay scaled), or a non-finite sum.
inline bool equilibrate_columns(Eigen::MatrixXd& A, double& log_scale) {
  log_scale = 0.0;
  if (A.cols() > 0 && A.rows() == 0) return false;
  for (Eigen::Index j = 0; j < A.cols(); ++j) {
    const double m = A.col(j).cwiseAbs().maxCoeff();
    if (!(m > 0) || !std::isfinite(m)) return false;
    log_scale += std::log(m);
    A.col(j) /= m;
  }
  return std::isfinite(log_scale);
}

// Divides every non-zero row by its largest magnitude m and adds 2 ln m to its log weight
// (the weight of the scaled row compensates, as in the 100-digit stage).
inline bool equilibrate_rows(Eigen::MatrixXd& A, Eigen::VectorXd& log_weights) {
  for (Eigen::Index i = 0; i < A.rows(); ++i) {
    const double m = A.cols() > 0 ? A.row(i).cwiseAbs().maxCoeff() : 0.0;
    if (!(m > 0)) continue;
    log_weights(i) += 2.0 * std::log(m);
    if (!std::isfinite(log_weights(i))) return false;
    A.row(i) /= m;
  }
  return true;
}

#endif

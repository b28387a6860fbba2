// The final factorization's two n x p products, A = C'C and the gradient's row sums of
// (C A^-1) o C, from the non-zeros of C.
//
// C has few non-zeros per row (a long-format row reaches only its trait's basis positions), but
// the values must stay those of Eigen's blocked product, bit for bit: the engine's results are
// compared bit for bit across its variants and between builds. So the sums here run in the order
// in which Eigen's kernel adds the same products. For the shapes and the processor configuration
// checked by `eigen_order_products_apply` that order is plain: each result entry is summed
// sequentially over every depth chunk of Eigen's blocking (kc entries, from +0), and the chunk
// sums are added to the entry in chunk order. The product of a zero with a finite number is an
// exact zero, and adding an exact zero to a sum that starts at +0 changes nothing (such a sum is
// never -0), so leaving those products out keeps every bit. Any other shape or configuration
// (p not a multiple of 4, wider vector registers, fused multiply-add) takes Eigen's own products.
#ifndef TARVELLE_MSPL_BASIS_PRODUCTS_HPP
#define TARVELLE_MSPL_BASIS_PRODUCTS_HPP

#include "basis_types.hpp"

#include <vector>

namespace basis_detail {

// The non-zeros of each row of a column-major matrix, in increasing column order.
struct ColMajorRowNonZeros {
  std::vector<int> start;  // n + 1
  std::vector<int> col;
  std::vector<double> val;
  double pair_products = 0;  // sum over rows of (non-zeros)^2: the work of the products below
  void swap(ColMajorRowNonZeros& o) noexcept {
    start.swap(o.start);
    col.swap(o.col);
    val.swap(o.val);
    std::swap(pair_products, o.pair_products);
  }
};

inline void row_non_zeros_of(const Eigen::MatrixXd& C, ColMajorRowNonZeros& nz) {
  const int n = static_cast<int>(C.rows()), p = static_cast<int>(C.cols());
  nz.start.assign(static_cast<std::size_t>(n) + 1, 0);
  const double* const c = C.data();
  for (int k = 0; k < p; ++k) {
    const double* ck = c + static_cast<std::ptrdiff_t>(k) * n;
    for (int i = 0; i < n; ++i) nz.start[static_cast<std::size_t>(i) + 1] += ck[i] != 0.0;
  }
  nz.pair_products = 0;
  for (int i = 0; i < n; ++i) {
    const double q = nz.start[static_cast<std::size_t>(i) + 1];
    nz.pair_products += q * q;
    nz.start[static_cast<std::size_t>(i) + 1] += nz.start[static_cast<std::size_t>(i)];
  }
  const std::size_t nnz = static_cast<std::size_t>(nz.start[static_cast<std::size_t>(n)]);
  nz.col.resize(nnz);
  nz.val.resize(nnz);
  std::vector<int> fill(nz.start.begin(), nz.start.end() - 1);
  // Columns outermost, so every row's list comes out in increasing column order.
  for (int k = 0; k < p; ++k) {
    const double* ck = c + static_cast<std::ptrdiff_t>(k) * n;
    for (int i = 0; i < n; ++i)
      if (ck[i] != 0.0) {
        const std::size_t q = static_cast<std::size_t>(fill[static_cast<std::size_t>(i)]++);
        nz.col[q] = k;
        nz.val[q] = ck[i];
      }
  }
}

// The dense n x p matrix of the rows' entries (zeros elsewhere).
inline void dense_from_rows(const ColMajorRowNonZeros& nz, int n, int p, Eigen::MatrixXd& C) {
  C.setZero(n, p);
  double* const c = C.data();
  for (int i = 0; i < n; ++i)
    for (int q = nz.start[static_cast<std::size_t>(i)]; q < nz.start[static_cast<std::size_t>(i) + 1]; ++q)
      c[static_cast<std::ptrdiff_t>(nz.col[static_cast<std::size_t>(q)]) * n + i] = nz.val[static_cast<std::size_t>(q)];
}

// Eigen's blocking of an m x depth by depth x cols product (its depth chunk kc, row block mc and
// column block nc), as its general matrix product chooses it.
struct ProductBlocking {
  Eigen::Index kc, mc, nc;
};
inline ProductBlocking eigen_blocking(Eigen::Index rows, Eigen::Index cols, Eigen::Index depth) {
  ProductBlocking b{depth, rows, cols};
  Eigen::internal::computeProductBlockingSizes<double, double, 1>(b.kc, b.mc, b.nc, Eigen::Index(1));
  return b;
}

// Does Eigen's kernel sum every entry of an m x cols result as described above? Its double
// kernel on two-wide vectors without fused multiply-add processes rows four at a time (two
// vectors) with one accumulator per entry, sequential in depth; rows left over at the end of a
// row block go through kernels that split the depth between two accumulators, so the rows of
// every block must be a multiple of four. Small products (rows + cols + depth below Eigen's
// threshold of 20) are evaluated coefficient by coefficient, in another order.
inline bool eigen_order_products_apply(Eigen::Index rows, Eigen::Index cols, Eigen::Index depth,
                                       const ProductBlocking& b) {
#if defined(EIGEN_VECTORIZE_FMA) || defined(EIGEN_VECTORIZE_AVX) || defined(EIGEN_HAS_SINGLE_INSTRUCTION_MADD) || \
    defined(EIGEN_DONT_VECTORIZE)
  (void)rows; (void)cols; (void)depth; (void)b;
  return false;
#else
  typedef Eigen::internal::gebp_traits<double, double> Traits;
  if (Eigen::internal::packet_traits<double>::size != 2 || Traits::mr != 4 || Traits::nr != 4 ||
      Traits::LhsProgress != 2)
    return false;
  return rows % 4 == 0 && cols % 4 == 0 && b.mc % 4 == 0 && b.nc % 4 == 0 && b.kc > 0 &&
         rows + cols + depth >= 20 && cols >= 8;
#endif
}

// Worth it only while the products of non-zeros, one by one, are fewer than a quarter of the
// dense kernel's n p^2 (which runs on vector registers); a denser C goes to Eigen.
inline bool sparse_enough(const ColMajorRowNonZeros& nz, int n, int p) {
  return 4.0 * nz.pair_products <= static_cast<double>(n) * p * p;
}

// A = C'C (p x p) as Eigen's product computes it; false when that order is not reproduced here
// (the caller then forms the product with Eigen).
inline bool gram_in_eigen_order(const ColMajorRowNonZeros& nz, int n, int p, Eigen::MatrixXd& A) {
  const ProductBlocking b = eigen_blocking(p, p, n);
  if (!eigen_order_products_apply(p, p, n, b) || !sparse_enough(nz, n, p)) return false;
  A.setZero(p, p);
  std::vector<double> chunk(static_cast<std::size_t>(p) * static_cast<std::size_t>(p), 0.0);
  double* const a = A.data();
  for (Eigen::Index k2 = 0; k2 < n; k2 += b.kc) {
    const int i1 = static_cast<int>(std::min<Eigen::Index>(k2 + b.kc, n));
    bool any = false;
    for (int i = static_cast<int>(k2); i < i1; ++i) {
      const int q0 = nz.start[static_cast<std::size_t>(i)], q1 = nz.start[static_cast<std::size_t>(i) + 1];
      for (int qj = q0; qj < q1; ++qj) {
        const double cj = nz.val[static_cast<std::size_t>(qj)];
        double* const col = chunk.data() + static_cast<std::ptrdiff_t>(nz.col[static_cast<std::size_t>(qj)]);
        // Entry (j, k) of the column-major chunk sits at j + k p.
        for (int qk = q0; qk < q1; ++qk)
          col[static_cast<std::ptrdiff_t>(nz.col[static_cast<std::size_t>(qk)]) * p] += cj * nz.val[static_cast<std::size_t>(qk)];
        any = true;
      }
    }
    if (!any) continue;  // every chunk sum is +0 and adds nothing
    for (std::size_t e = 0; e < chunk.size(); ++e) {
      a[e] += chunk[e];
      chunk[e] = 0.0;
    }
  }
  return true;
}

// gradient_i = 1/2 sum over k of (C A^-1)_ik c_ik, k increasing, with (C A^-1)_ik as Eigen's
// product computes it; false when that order is not reproduced here. The last n mod 4 rows go
// through Eigen's kernels for leftover rows: they are taken from Eigen's product of the last
// n mod 4 + 4 rows, whose leftover rows are the same rows in the same kernels.
inline bool gradient_in_eigen_order(const ColMajorRowNonZeros& nz, int n, int p, const Eigen::MatrixXd& Ainv,
                                    std::vector<double>& gradient) {
  const ProductBlocking b = eigen_blocking(n, p, p);
  // One depth chunk: the sum over j runs from +0 in one accumulator. A non-finite A^-1 would
  // turn the left-out zero products into NaN.
  if (!eigen_order_products_apply(n - n % 4, p, p, b) || b.kc < p || n < 8 || !Ainv.allFinite() ||
      !sparse_enough(nz, n, p))
    return false;
  const int tail = n % 4;
  Eigen::MatrixXd tail_CA;
  if (tail > 0) {
    const int rows = tail + 4;
    // The last rows of C, dense, from their entries.
    Eigen::MatrixXd last = Eigen::MatrixXd::Zero(rows, p);
    for (int r = 0; r < rows; ++r) {
      const int i = n - rows + r;
      for (int q = nz.start[static_cast<std::size_t>(i)]; q < nz.start[static_cast<std::size_t>(i) + 1]; ++q)
        last(r, nz.col[static_cast<std::size_t>(q)]) = nz.val[static_cast<std::size_t>(q)];
    }
    tail_CA.resize(rows, p);
    tail_CA.noalias() = last * Ainv;
  }
  gradient.assign(static_cast<std::size_t>(n), 0.0);
  const double* const ainv = Ainv.data();
  for (int i = 0; i < n - tail; ++i) {
    const int q0 = nz.start[static_cast<std::size_t>(i)], q1 = nz.start[static_cast<std::size_t>(i) + 1];
    double g = 0.0;
    for (int qk = q0; qk < q1; ++qk) {
      const double* const ak = ainv + static_cast<std::ptrdiff_t>(nz.col[static_cast<std::size_t>(qk)]) * p;
      double ca = 0.0;
      for (int qj = q0; qj < q1; ++qj)
        ca += nz.val[static_cast<std::size_t>(qj)] * ak[nz.col[static_cast<std::size_t>(qj)]];
      g += ca * nz.val[static_cast<std::size_t>(qk)];
    }
    gradient[static_cast<std::size_t>(i)] = g;
  }
  for (int r = 0; r < tail; ++r) {
    const int i = n - tail + r;
    const int q0 = nz.start[static_cast<std::size_t>(i)], q1 = nz.start[static_cast<std::size_t>(i) + 1];
    double g = 0.0;
    for (int qk = q0; qk < q1; ++qk)
      g += tail_CA(4 + r, nz.col[static_cast<std::size_t>(qk)]) * nz.val[static_cast<std::size_t>(qk)];
    gradient[static_cast<std::size_t>(i)] = g;
  }
  for (double& g : gradient) g *= 0.5;
  return true;
}

}  // namespace basis_detail

#endif

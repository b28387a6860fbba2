// The column blocks of a design: columns joined whenever one row fills both. Every row's
// non-zeros lie in one block, so a basis of full rank holds as many rows of each block as the
// block has columns, its inverse is zero outside the blocks, and a row's coefficients are
// non-zero only at the positions of its own block. A long-format design (each row fills its
// trait's columns only) has one block per trait; a dense design has one block.
#ifndef TARVELLE_MSPL_BASIS_BLOCKS_HPP
#define TARVELLE_MSPL_BASIS_BLOCKS_HPP

#include "basis_types.hpp"

#include <numeric>

namespace basis_detail {

struct ColumnBlocks {
  int count = 0;
  std::vector<int> of_col;     // block of each column (blocks numbered by their first column)
  std::vector<int> row_start;  // rows of block b: rows[row_start[b]] .. rows[row_start[b + 1] - 1]
  std::vector<int> rows;       // non-zero rows only, increasing within each block
  std::vector<int> col_start;  // columns of block b, likewise, increasing
  std::vector<int> cols;
  std::vector<int> of_row;     // block of each row, -1 for a row of zeros
};

inline ColumnBlocks column_blocks(const RowNonZeros& nz, int n, int p) {
  const std::size_t up = static_cast<std::size_t>(p);
  std::vector<int> parent(up);
  std::iota(parent.begin(), parent.end(), 0);
  auto root = [&](int j) {
    while (parent[static_cast<std::size_t>(j)] != j) {
      int& pj = parent[static_cast<std::size_t>(j)];
      pj = parent[static_cast<std::size_t>(pj)];
      j = pj;
    }
    return j;
  };
  for (int i = 0; i < n; ++i) {
    const Eigen::Index q0 = nz.start[static_cast<std::size_t>(i)], q1 = nz.start[static_cast<std::size_t>(i) + 1];
    if (q0 == q1) continue;
    const int a = root(nz.col[static_cast<std::size_t>(q0)]);
    for (Eigen::Index q = q0 + 1; q < q1; ++q) {
      const int b = root(nz.col[static_cast<std::size_t>(q)]);
      if (a != b) parent[static_cast<std::size_t>(std::max(a, b))] = std::min(a, b);
    }
  }
  ColumnBlocks out;
  out.of_col.assign(up, -1);
  std::vector<int> id_of_root(up, -1);
  for (int j = 0; j < p; ++j) {
    const int r = root(j);
    int& id = id_of_root[static_cast<std::size_t>(r)];
    if (id < 0) id = out.count++;
    out.of_col[static_cast<std::size_t>(j)] = id;
  }
  const std::size_t nb = static_cast<std::size_t>(out.count);
  out.col_start.assign(nb + 1, 0);
  for (int j = 0; j < p; ++j) ++out.col_start[static_cast<std::size_t>(out.of_col[static_cast<std::size_t>(j)]) + 1];
  for (std::size_t b = 0; b < nb; ++b) out.col_start[b + 1] += out.col_start[b];
  out.cols.resize(up);
  std::vector<int> fill(out.col_start.begin(), out.col_start.end() - 1);
  for (int j = 0; j < p; ++j) out.cols[static_cast<std::size_t>(fill[static_cast<std::size_t>(out.of_col[static_cast<std::size_t>(j)])]++)] = j;
  out.row_start.assign(nb + 1, 0);
  for (int i = 0; i < n; ++i) {
    const Eigen::Index q0 = nz.start[static_cast<std::size_t>(i)];
    if (q0 == nz.start[static_cast<std::size_t>(i) + 1]) continue;
    ++out.row_start[static_cast<std::size_t>(out.of_col[static_cast<std::size_t>(nz.col[static_cast<std::size_t>(q0)])]) + 1];
  }
  for (std::size_t b = 0; b < nb; ++b) out.row_start[b + 1] += out.row_start[b];
  out.rows.resize(static_cast<std::size_t>(out.row_start[nb]));
  out.of_row.assign(static_cast<std::size_t>(n), -1);
  fill.assign(out.row_start.begin(), out.row_start.end() - 1);
  for (int i = 0; i < n; ++i) {
    const Eigen::Index q0 = nz.start[static_cast<std::size_t>(i)];
    if (q0 == nz.start[static_cast<std::size_t>(i) + 1]) continue;
    const int b = out.of_col[static_cast<std::size_t>(nz.col[static_cast<std::size_t>(q0)])];
    out.rows[static_cast<std::size_t>(fill[static_cast<std::size_t>(b)]++)] = i;
    out.of_row[static_cast<std::size_t>(i)] = b;
  }
  return out;
}


// The inverse of a basis block by block: block b's entries Binv(t, l) for its columns t and
// its positions l (row-major, |cols| x |positions|); zero elsewhere.
template <class T>
struct BlockInverse {
  std::vector<int> pos_start, pos;  // positions of block b, increasing
  std::vector<int> inv_start;       // block b's entries start at inv[inv_start[b]]
  std::vector<T> inv;
  T at(int b, int t_local, int l_local) const {
    const int np = pos_start[static_cast<std::size_t>(b) + 1] - pos_start[static_cast<std::size_t>(b)];
    return inv[static_cast<std::size_t>(inv_start[static_cast<std::size_t>(b)] + t_local * np + l_local)];
  }
};

enum class BlockElimination { ok, singular, not_finite };

// Gauss-Jordan elimination of [B | I] one block at a time, giving every entry the operations
// of the dense elimination (gauss_jordan): the same columns in the same order, the same pivot
// (among the unused rows the first in the current row order with the largest magnitude; rows
// of other blocks hold exact zeros there), the same division of the pivot row and the same
// updates of the rows with a non-zero factor. While every number stays finite the entries
// outside the blocks stay zeros in the dense elimination, so both give the same inverse bit
// for bit (a zero's sign aside) and the same pivots for add_log. The first number that is not
// finite ends the call with not_finite: from there on the dense elimination mixes blocks, and
// the caller runs it instead. singular: a zero pivot, where the dense elimination fails too.
template <class T, class AddLog>
BlockElimination block_gauss_jordan(const RowMat& X, const std::vector<int>& basis, const RowNonZeros& nz,
                                    const ColumnBlocks& blocks, BlockInverse<T>& out, const AddLog& add_log) {
  using std::abs;
  const int p = static_cast<int>(basis.size());
  const std::size_t up = static_cast<std::size_t>(p), nb = static_cast<std::size_t>(blocks.count);
  // Positions by block; a zero basis row belongs to none and is never a pivot.
  std::vector<int> block_of_pos(up, -1);
  out.pos_start.assign(nb + 1, 0);
  for (int l = 0; l < p; ++l) {
    const std::size_t row = static_cast<std::size_t>(basis[static_cast<std::size_t>(l)]);
    if (nz.start[row] == nz.start[row + 1]) continue;
    const int b = blocks.of_col[static_cast<std::size_t>(nz.col[static_cast<std::size_t>(nz.start[row])])];
    block_of_pos[static_cast<std::size_t>(l)] = b;
    ++out.pos_start[static_cast<std::size_t>(b) + 1];
  }
  for (std::size_t b = 0; b < nb; ++b) out.pos_start[b + 1] += out.pos_start[b];
  out.pos.resize(static_cast<std::size_t>(out.pos_start[nb]));
  std::vector<int> local_of_pos(up, -1);
  {
    std::vector<int> fill(out.pos_start.begin(), out.pos_start.end() - 1);
    for (int l = 0; l < p; ++l) {
      const int b = block_of_pos[static_cast<std::size_t>(l)];
      if (b < 0) continue;
      const int q = fill[static_cast<std::size_t>(b)]++;
      out.pos[static_cast<std::size_t>(q)] = l;
      local_of_pos[static_cast<std::size_t>(l)] = q - out.pos_start[static_cast<std::size_t>(b)];
    }
  }
  std::vector<int> local_of_col(up);
  for (std::size_t b = 0; b < nb; ++b)
    for (int q = blocks.col_start[b]; q < blocks.col_start[b + 1]; ++q)
      local_of_col[static_cast<std::size_t>(blocks.cols[static_cast<std::size_t>(q)])] = q - blocks.col_start[b];
  // Block b's working rows: one per position, |cols| left entries then |positions| right ones.
  std::vector<std::size_t> work_start(nb + 1, 0);
  for (std::size_t b = 0; b < nb; ++b) {
    const std::size_t m = static_cast<std::size_t>(blocks.col_start[b + 1] - blocks.col_start[b]);
    const std::size_t r = static_cast<std::size_t>(out.pos_start[b + 1] - out.pos_start[b]);
    work_start[b + 1] = work_start[b] + r * (m + r);
  }
  std::vector<T> W(work_start[nb], T(0));
  for (std::size_t b = 0; b < nb; ++b) {
    const int m = blocks.col_start[b + 1] - blocks.col_start[b];
    const int r = out.pos_start[b + 1] - out.pos_start[b];
    for (int i = 0; i < r; ++i) {
      T* w = W.data() + work_start[b] + static_cast<std::size_t>(i) * static_cast<std::size_t>(m + r);
      const double* x = X.data() + static_cast<std::ptrdiff_t>(basis[static_cast<std::size_t>(out.pos[static_cast<std::size_t>(out.pos_start[b] + i)])]) * p;
      for (int c = 0; c < m; ++c) {
        const double e = x[blocks.cols[static_cast<std::size_t>(blocks.col_start[b] + c)]];
        if (!std::isfinite(e)) return BlockElimination::not_finite;
        w[c] = T(e);
      }
      w[m + i] = T(1);
    }
  }
  // Row order of the dense elimination: row_at[position] is the original position of the row
  // there now, where[original position] its current position.
  std::vector<int> row_at(up), where(up);
  std::iota(row_at.begin(), row_at.end(), 0);
  std::iota(where.begin(), where.end(), 0);
  std::vector<char> used(up, 0);
  std::vector<int> pivot_of_col(up, -1);
  for (int c = 0; c < p; ++c) {
    const std::size_t b = static_cast<std::size_t>(blocks.of_col[static_cast<std::size_t>(c)]);
    const int m = blocks.col_start[b + 1] - blocks.col_start[b];
    const int r = out.pos_start[b + 1] - out.pos_start[b];
    const int width = m + r;
    const int lc = local_of_col[static_cast<std::size_t>(c)];
    T* Wb = W.data() + work_start[b];
    int piv = -1;
    T best(0);
    for (int i = 0; i < r; ++i) {
      const int orig = out.pos[static_cast<std::size_t>(out.pos_start[b] + i)];
      if (used[static_cast<std::size_t>(orig)]) continue;
      const T a = abs(Wb[static_cast<std::size_t>(i * width + lc)]);
      if (a > best || (a == best && piv >= 0 &&
                       where[static_cast<std::size_t>(orig)] <
                           where[static_cast<std::size_t>(out.pos[static_cast<std::size_t>(out.pos_start[b] + piv)])])) {
        best = a;
        piv = i;
      }
    }
    if (piv < 0) return BlockElimination::singular;
    const int porig = out.pos[static_cast<std::size_t>(out.pos_start[b] + piv)];
    // The dense elimination swaps the pivot row with the row at position c.
    const int pc = where[static_cast<std::size_t>(porig)], other = row_at[static_cast<std::size_t>(c)];
    row_at[static_cast<std::size_t>(pc)] = other;
    where[static_cast<std::size_t>(other)] = pc;
    row_at[static_cast<std::size_t>(c)] = porig;
    where[static_cast<std::size_t>(porig)] = c;
    used[static_cast<std::size_t>(porig)] = 1;
    pivot_of_col[static_cast<std::size_t>(c)] = piv;
    T* prow = Wb + static_cast<std::size_t>(piv * width);
    const T pivot = prow[lc];
    add_log(abs(pivot));
    for (int j = 0; j < width; ++j) {
      prow[j] = prow[j] / pivot;
      if (!std::isfinite(prow[j])) return BlockElimination::not_finite;
    }
    for (int i = 0; i < r; ++i) {
      if (i == piv) continue;
      T* w = Wb + static_cast<std::size_t>(i * width);
      const T f = w[lc];
      if (f == 0) continue;
      for (int j = 0; j < width; ++j) {
        w[j] -= f * prow[j];
        if (!std::isfinite(w[j])) return BlockElimination::not_finite;
      }
    }
  }
  // Binv(t, l) is the right-hand entry of the row the elimination left at position t.
  out.inv_start.assign(nb + 1, 0);
  for (std::size_t b = 0; b < nb; ++b) {
    const int m = blocks.col_start[b + 1] - blocks.col_start[b];
    const int r = out.pos_start[b + 1] - out.pos_start[b];
    out.inv_start[b + 1] = out.inv_start[b] + m * r;
  }
  out.inv.resize(static_cast<std::size_t>(out.inv_start[nb]));
  for (std::size_t b = 0; b < nb; ++b) {
    const int m = blocks.col_start[b + 1] - blocks.col_start[b];
    const int r = out.pos_start[b + 1] - out.pos_start[b];
    const T* Wb = W.data() + work_start[b];
    for (int tl = 0; tl < m; ++tl) {
      const int t = blocks.cols[static_cast<std::size_t>(blocks.col_start[b] + tl)];
      const T* w = Wb + static_cast<std::size_t>(pivot_of_col[static_cast<std::size_t>(t)] * (m + r));
      for (int ll = 0; ll < r; ++ll)
        out.inv[static_cast<std::size_t>(out.inv_start[b] + tl * r + ll)] = w[m + ll];
    }
  }
  return BlockElimination::ok;
}

// The error bound of inverse_error_bound for a block inverse, with the same terms summed in
// the same order: r = max over positions k of sum_j (|delta_kj - sum_l B_kl Y_lj| + g sum_l
// |B_kl Y_lj|), N = the largest row sum of |Y|, E = N r / (1 - r) (infinite unless r < 1).
// Every entry is finite here (block_gauss_jordan returned ok), so zero terms are skipped as the
// dense bound skips them, and the maxima are taken in increasing k and l as it takes them.
template <class T>
void block_error_bound(const RowMat& X, const std::vector<int>& basis, const ColumnBlocks& blocks,
                       const BlockInverse<T>& Y, long double g, long double& r, long double& E) {
  const int p = static_cast<int>(basis.size());
  const std::size_t up = static_cast<std::size_t>(p), nb = static_cast<std::size_t>(blocks.count);
  std::vector<long double> row_sum(up, 0.0L), y_sum(up, 0.0L);
  std::vector<long double> acc, absacc;
  std::vector<char> reached;
  for (std::size_t b = 0; b < nb; ++b) {
    const int m = blocks.col_start[b + 1] - blocks.col_start[b];
    const int nr = Y.pos_start[b + 1] - Y.pos_start[b];
    acc.assign(static_cast<std::size_t>(nr), 0.0L);
    absacc.assign(static_cast<std::size_t>(nr), 0.0L);
    reached.assign(static_cast<std::size_t>(nr), 0);
    for (int kl = 0; kl < nr; ++kl) {
      const int k = Y.pos[static_cast<std::size_t>(Y.pos_start[b] + kl)];
      std::fill(acc.begin(), acc.end(), 0.0L);
      std::fill(absacc.begin(), absacc.end(), 0.0L);
      std::fill(reached.begin(), reached.end(), 0);
      reached[static_cast<std::size_t>(kl)] = 1;
      const double* xk = X.data() + static_cast<std::ptrdiff_t>(basis[static_cast<std::size_t>(k)]) * p;
      for (int tl = 0; tl < m; ++tl) {
        const long double bkl = xk[blocks.cols[static_cast<std::size_t>(blocks.col_start[b] + tl)]];
        if (bkl == 0.0L) continue;
        for (int jl = 0; jl < nr; ++jl) {
          const long double y = Y.at(static_cast<int>(b), tl, jl);
          if (y == 0.0L) continue;
          const long double prod = bkl * y;
          acc[static_cast<std::size_t>(jl)] += prod;
          absacc[static_cast<std::size_t>(jl)] += std::fabs(prod);
          reached[static_cast<std::size_t>(jl)] = 1;
        }
      }
      long double s = 0.0L;
      for (int jl = 0; jl < nr; ++jl)
        if (reached[static_cast<std::size_t>(jl)])
          s += std::fabs((jl == kl ? 1.0L : 0.0L) - acc[static_cast<std::size_t>(jl)]) + g * absacc[static_cast<std::size_t>(jl)];
      row_sum[static_cast<std::size_t>(k)] = s;
    }
    for (int tl = 0; tl < m; ++tl) {
      long double s = 0.0L;
      for (int jl = 0; jl < nr; ++jl) s += std::fabs(static_cast<long double>(Y.at(static_cast<int>(b), tl, jl)));
      y_sum[static_cast<std::size_t>(blocks.cols[static_cast<std::size_t>(blocks.col_start[b] + tl)])] = s;
    }
  }
  r = 0.0L;
  for (std::size_t k = 0; k < up; ++k)
    if (!(row_sum[k] <= r)) r = row_sum[k];
  long double N = 0.0L;
  for (std::size_t l = 0; l < up; ++l)
    if (!(y_sum[l] <= N)) N = y_sum[l];
  E = (r < 1.0L) ? N * r / (1.0L - r) : std::numeric_limits<long double>::infinity();
}

}  // namespace basis_detail

#endif

// Exact basis selection: p linearly independent design rows, taken greedily with the
// heaviest rows first.  Every independence decision is exact, so the starting basis does
// not depend on rounding.
//
// A candidate is first tested modulo three primes (full rank modulo a prime proves
// independence over the rationals); only a candidate that no prime accepts is settled in
// exact rational arithmetic, or by its support alone where that proves it dependent (see
// SupportSpan).  Both tests keep the accepted rows in reduced row-echelon
// form and reduce each candidate against it, so a test costs one sparse reduction instead
// of a fresh elimination of all trial rows; the rank decisions are the same.
#ifndef TARVELLE_MSPL_BASIS_SELECT_HPP
#define TARVELLE_MSPL_BASIS_SELECT_HPP

#include "basis_blocks.hpp"
#include "basis_types.hpp"

#include <algorithm>
#include <array>
#include <cstring>

// |x| = mantissa * 2^exponent exactly; sign is the sign bit (set for -0.0).
struct ExactDoubleSplit {
  bool sign;
  std::uint64_t mantissa;
  int exponent;
};

inline ExactDoubleSplit exact_double_split(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  const int biased = static_cast<int>((bits >> 52) & 0x7FFu);
  const std::uint64_t fraction = bits & ((std::uint64_t(1) << 52) - 1);
  if (biased == 2047) throw std::runtime_error("non-finite double");
  ExactDoubleSplit s;
  s.sign = (bits >> 63) != 0;
  if (biased == 0) {  // zero or subnormal
    s.mantissa = fraction;
    s.exponent = -1074;
  } else {
    s.mantissa = fraction + (std::uint64_t(1) << 52);
    s.exponent = biased - 1075;
  }
  return s;
}

namespace basis_detail {

constexpr std::array<std::uint64_t, 3> kSelectionPrimes = {998244353u, 1000000007u, 1000000009u};
constexpr int kMinExponent = -1074;  // smallest exponent of a split record
constexpr int kMaxExponent = 971;    // largest

inline std::uint64_t mod_pow(std::uint64_t base, std::uint64_t e, std::uint64_t P) {
  std::uint64_t r = 1 % P;
  base %= P;
  while (e > 0) {
    if (e & 1u) r = r * base % P;
    base = base * base % P;
    e >>= 1;
  }
  return r;
}

// 2^e mod P for every exponent a split record can carry (2^-1 is (P + 1) / 2).
struct PowerOfTwoResidues {
  std::uint64_t P;
  std::vector<std::uint64_t> table;  // index e - kMinExponent
  explicit PowerOfTwoResidues(std::uint64_t prime) : P(prime) {
    table.assign(static_cast<std::size_t>(kMaxExponent - kMinExponent + 1), 0);
    const std::uint64_t inv2 = (P + 1) / 2;
    for (int e = kMinExponent; e <= kMaxExponent; ++e) {
      table[static_cast<std::size_t>(e - kMinExponent)] =
          e >= 0 ? mod_pow(2, static_cast<std::uint64_t>(e), P)
                 : mod_pow(inv2, static_cast<std::uint64_t>(-e), P);
    }
  }
  std::uint64_t residue(double x) const {
    const ExactDoubleSplit s = exact_double_split(x);
    std::uint64_t r = s.mantissa % P;
    if (r == 0) return 0;
    r = r * table[static_cast<std::size_t>(s.exponent - kMinExponent)] % P;
    if (s.sign && r != 0) r = P - r;
    return r;
  }
};

inline const PowerOfTwoResidues& power_of_two_residues(std::size_t prime_index) {
  static const std::array<PowerOfTwoResidues, 3> tables = {
      PowerOfTwoResidues(kSelectionPrimes[0]), PowerOfTwoResidues(kSelectionPrimes[1]),
      PowerOfTwoResidues(kSelectionPrimes[2])};
  return tables[prime_index];
}

inline exact_rational exact_rational_of(double x) {
  const ExactDoubleSplit s = exact_double_split(x);
  boost::multiprecision::cpp_int m(s.mantissa);
  exact_rational r;
  if (s.exponent >= 0) {
    r = exact_rational(m << s.exponent);
  } else {
    boost::multiprecision::cpp_int den(1);
    den <<= -s.exponent;
    r = exact_rational(m, den);
  }
  return s.sign ? exact_rational(-r) : r;
}

// Field operations used by the echelon below, for residues modulo P and for rationals.
struct ModField {
  using value_type = std::uint64_t;
  std::uint64_t P;
  bool is_zero(std::uint64_t a) const { return a == 0; }
  std::uint64_t sub_mul(std::uint64_t acc, std::uint64_t a, std::uint64_t b) const {
    const std::uint64_t ab = a * b % P;
    return acc >= ab ? acc - ab : acc + P - ab;
  }
  std::uint64_t inverse(std::uint64_t a) const { return mod_pow(a, P - 2, P); }
  std::uint64_t mul(std::uint64_t a, std::uint64_t b) const { return a * b % P; }
};

struct RationalField {
  using value_type = exact_rational;
  bool is_zero(const exact_rational& a) const { return a == 0; }
  exact_rational sub_mul(const exact_rational& acc, const exact_rational& a,
                         const exact_rational& b) const {
    return acc - a * b;
  }
  exact_rational inverse(const exact_rational& a) const { return exact_rational(1) / a; }
  exact_rational mul(const exact_rational& a, const exact_rational& b) const { return a * b; }
};

// Reduced row-echelon form of a set of independent rows over a field.  A candidate c lies
// in their span exactly when c - sum_j c[pivot_j] R_j vanishes; that difference is zero in
// every pivot column by construction, so only the free (non-pivot) columns are looked at,
// and only the free entries that are non-zero in some R_j cost arithmetic.
template <class Field>
class Echelon {
 public:
  using T = typename Field::value_type;

  Echelon(Field field, int p) : field_(field), p_(p), pivot_row_(static_cast<std::size_t>(p), -1) {
    rem_.resize(static_cast<std::size_t>(p));
    touched_.assign(static_cast<std::size_t>(p), 0);
  }

  int rank() const { return static_cast<int>(rows_.size()); }
  int columns() const { return p_; }

  // Reduces a candidate given by a getter entry(l) -> T and a zero test zero(l).
  // Returns true when the candidate is independent of the rows held; the remainder stays
  // available for insert().
  template <class Entry, class IsZero>
  bool reduce(const Entry& entry, const IsZero& zero) {
    for (int l = 0; l < p_; ++l) touched_[static_cast<std::size_t>(l)] = 0;
    for (std::size_t j = 0; j < rows_.size(); ++j) {
      const int pc = pivot_col_[j];
      if (zero(pc)) continue;
      const T a = entry(pc);
      for (int l : free_nz_[j]) {
        const std::size_t ul = static_cast<std::size_t>(l);
        if (!touched_[ul]) {
          rem_[ul] = zero(l) ? T(0) : entry(l);
          touched_[ul] = 1;
        }
        rem_[ul] = field_.sub_mul(rem_[ul], a, rows_[j][ul]);
      }
    }
    bool independent = false;
    for (int l = 0; l < p_; ++l) {
      const std::size_t ul = static_cast<std::size_t>(l);
      if (pivot_row_[ul] >= 0) continue;
      if (touched_[ul]) {
        if (!field_.is_zero(rem_[ul])) independent = true;
      } else if (!zero(l)) {
        rem_[ul] = entry(l);
        touched_[ul] = 1;
        independent = true;
      }
    }
    return independent;
  }

  // Adds the candidate last passed to reduce() (which must have returned true).
  void insert() {
    std::vector<T> w(static_cast<std::size_t>(p_), T(0));
    int q = -1;
    for (int l = 0; l < p_; ++l) {
      const std::size_t ul = static_cast<std::size_t>(l);
      if (pivot_row_[ul] >= 0 || !touched_[ul]) continue;
      w[ul] = rem_[ul];
      if (q < 0 && !field_.is_zero(w[ul])) q = l;
    }
    if (q < 0) throw std::logic_error("echelon insert of a dependent row");
    const T inv = field_.inverse(w[static_cast<std::size_t>(q)]);
    std::vector<int> nz;
    for (int l = 0; l < p_; ++l) {
      const std::size_t ul = static_cast<std::size_t>(l);
      if (!field_.is_zero(w[ul])) {
        w[ul] = field_.mul(w[ul], inv);
        nz.push_back(l);
      }
    }
    for (std::size_t j = 0; j < rows_.size(); ++j) {
      const T f = rows_[j][static_cast<std::size_t>(q)];
      if (field_.is_zero(f)) continue;
      for (int l : nz) {
        const std::size_t ul = static_cast<std::size_t>(l);
        rows_[j][ul] = field_.sub_mul(rows_[j][ul], f, w[ul]);
      }
    }
    pivot_row_[static_cast<std::size_t>(q)] = static_cast<int>(rows_.size());
    pivot_col_.push_back(q);
    rows_.push_back(std::move(w));
    free_nz_.assign(rows_.size(), std::vector<int>());
    for (std::size_t j = 0; j < rows_.size(); ++j) {
      for (int l = 0; l < p_; ++l) {
        const std::size_t ul = static_cast<std::size_t>(l);
        if (pivot_row_[ul] < 0 && !field_.is_zero(rows_[j][ul])) free_nz_[j].push_back(l);
      }
    }
  }

 private:
  Field field_;
  int p_;
  std::vector<std::vector<T>> rows_;
  std::vector<int> pivot_col_;
  std::vector<int> pivot_row_;  // per column: the row holding it as pivot, or -1
  std::vector<std::vector<int>> free_nz_;
  std::vector<T> rem_;
  std::vector<char> touched_;
};

// Heaviest rows first; equal weights in increasing order of the first entry that differs
// numerically (0.0 and -0.0 are equal and the next entry decides); then by row index.
// The index tie-break makes this a strict total order, so the result of the stable sort
// does not depend on how the sort merges.
inline std::vector<int> candidate_order(const RowMat& X, const std::vector<double>& v) {
  const int n = static_cast<int>(X.rows());
  const int p = static_cast<int>(X.cols());
  // The comparison ends on the row index, so no two rows compare equal: the order is unique and
  // any sort finds it. The log weights sit beside the indices, so that most comparisons read
  // neither v nor X through an index.
  struct Candidate {
    double v;
    int row;
  };
  const double* const Xd = X.data();
  auto before = [&](const Candidate& a, const Candidate& b) {
    if (a.v > b.v) return true;
    if (a.v < b.v) return false;
    const double* xa = Xd + static_cast<std::ptrdiff_t>(a.row) * p;
    const double* xb = Xd + static_cast<std::ptrdiff_t>(b.row) * p;
    for (int j = 0; j < p; ++j) {
      if (xa[j] < xb[j]) return true;
      if (xb[j] < xa[j]) return false;
    }
    return a.row < b.row;
  };
  // First by the log weight alone, largest first: a stable radix sort of a key that orders as
  // the weights do (-0 as +0; the weights are finite), a byte per pass, passes in which every
  // key has the same byte left out. Rows enter in index order, so each run of equal weights is
  // in index order; each such run is then sorted by the whole comparison.
  const std::size_t un = static_cast<std::size_t>(n);
  std::vector<Candidate> keys(un), spare(un);
  std::vector<std::uint64_t> key(un), key_spare(un);
  for (std::size_t i = 0; i < un; ++i) {
    const double w = v[i] == 0.0 ? 0.0 : v[i];
    std::uint64_t b;
    std::memcpy(&b, &w, sizeof b);
    // Increasing with the weight; complemented, so that increasing keys are decreasing weights.
    b = (b >> 63) ? ~b : (b | (std::uint64_t(1) << 63));
    key[i] = ~b;
    keys[i] = Candidate{v[i], static_cast<int>(i)};
  }
  for (int shift = 0; shift < 64; shift += 8) {
    std::size_t count[257] = {0};
    for (std::size_t i = 0; i < un; ++i) ++count[((key[i] >> shift) & 0xFFu) + 1];
    if (un == 0 || count[((key[0] >> shift) & 0xFFu) + 1] == un) continue;
    for (int b = 0; b < 256; ++b) count[b + 1] += count[b];
    for (std::size_t i = 0; i < un; ++i) {
      const std::size_t to = count[(key[i] >> shift) & 0xFFu]++;
      key_spare[to] = key[i];
      spare[to] = keys[i];
    }
    key.swap(key_spare);
    keys.swap(spare);
  }
  for (std::size_t a = 0; a < un;) {
    std::size_t b = a + 1;
    while (b < un && key[b] == key[a]) ++b;
    if (b - a > 1) std::sort(keys.begin() + static_cast<std::ptrdiff_t>(a), keys.begin() + static_cast<std::ptrdiff_t>(b), before);
    a = b;
  }
  std::vector<int> order(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) order[static_cast<std::size_t>(i)] = keys[static_cast<std::size_t>(i)].row;
  return order;
}

// A proof of dependence without arithmetic. If |S| accepted rows have their non-zeros inside
// a set S of columns, they are independent and so span every row whose non-zeros lie in S. In
// a long-format design (each row non-zero only in its trait's columns) this settles almost every
// row once its trait is full, rows that would otherwise each cost three modular reductions and
// an exact rational one. A zero row (S empty) is left to the tests.
class SupportSpan {
 public:
  explicit SupportSpan(int p)
      : p_(p), words_((static_cast<std::size_t>(p) + 63) / 64), cand_(words_, 0) {}

  // Is the row, whose support becomes the candidate's, spanned by the accepted rows' supports?
  bool spanned(const double* row) {
    std::fill(cand_.begin(), cand_.end(), 0);
    int size = 0;
    for (int l = 0; l < p_; ++l)
      if (row[l] != 0.0) {
        cand_[static_cast<std::size_t>(l) / 64] |= std::uint64_t(1) << (l % 64);
        ++size;
      }
    if (size == 0 || static_cast<std::size_t>(size) > accepted_.size() / words_) return false;
    int inside = 0;
    for (std::size_t r = 0; r < accepted_.size(); r += words_) {
      bool in = true;
      for (std::size_t w = 0; w < words_ && in; ++w) in = (accepted_[r + w] & ~cand_[w]) == 0;
      if (in) ++inside;
    }
    return inside >= size;
  }

  // Records the support of the row last passed to spanned() as accepted.
  void accept() { accepted_.insert(accepted_.end(), cand_.begin(), cand_.end()); }

 private:
  int p_;
  std::size_t words_;
  std::vector<std::uint64_t> cand_, accepted_;  // accepted: words_ per accepted row
};

// `blocks`, when given, are the column blocks of X (column_blocks): a row whose block already
// holds as many accepted rows as it has columns is dependent on them (the accepted rows are
// independent, and every row of a block lies in the span of the block's columns).
inline std::vector<int> exact_basis_select(const RowMat& X, const std::vector<double>& v,
                                           unsigned int& counter, const ColumnBlocks* blocks = nullptr) {
  counter = 0;
  const int n = static_cast<int>(X.rows());
  const int p = static_cast<int>(X.cols());
  if (n == 0) throw std::runtime_error("exact rank deficient design");
  const std::vector<int> order = candidate_order(X, v);

  std::vector<Echelon<ModField>> mod;
  std::array<bool, 3> mod_full = {true, true, true};  // accepted rows independent mod P
  for (std::size_t q = 0; q < kSelectionPrimes.size(); ++q)
    mod.emplace_back(ModField{kSelectionPrimes[q]}, p);
  // With blocks, one echelon per block and prime over the block's columns: rows of different
  // blocks have disjoint supports, so while the accepted rows are independent mod P a row is
  // independent of all of them exactly when it is of its own block's (the same verdicts).
  const bool by_block = blocks != nullptr && blocks->of_row.size() == static_cast<std::size_t>(n);
  std::vector<Echelon<ModField>> block_mod;
  if (by_block)
    for (int b = 0; b < blocks->count; ++b)
      for (std::size_t q = 0; q < kSelectionPrimes.size(); ++q)
        block_mod.emplace_back(ModField{kSelectionPrimes[q]},
                               blocks->col_start[static_cast<std::size_t>(b) + 1] - blocks->col_start[static_cast<std::size_t>(b)]);
  // The rational echelon is built only when a first exact test is needed; dense designs
  // usually finish on the modular tests alone.
  Echelon<RationalField> exact(RationalField{}, p);
  std::vector<int> basis;
  std::size_t exact_inserted = 0;
  std::vector<std::uint64_t> res(static_cast<std::size_t>(p));
  SupportSpan span(p);
  std::vector<int> room;  // per block: columns minus accepted rows
  if (by_block)
    for (int b = 0; b < blocks->count; ++b)
      room.push_back(blocks->col_start[static_cast<std::size_t>(b) + 1] - blocks->col_start[static_cast<std::size_t>(b)]);

  for (int c : order) {
    const double* row = X.data() + static_cast<std::ptrdiff_t>(c) * p;
    auto zero = [&](int l) { return row[l] == 0.0; };
    const int block = by_block ? blocks->of_row[static_cast<std::size_t>(c)] : -1;
    if (block >= 0 && room[static_cast<std::size_t>(block)] == 0) {
      ++counter;  // counted as the exact test that would reject it, as below
      continue;
    }
    // No prime can accept a row that is dependent over the rationals, so the row would go to
    // the exact test and be rejected there: it is counted as that test.
    if (span.spanned(row)) {
      ++counter;
      continue;
    }
    std::array<int, 3> verdict = {-1, -1, -1};  // -1 untested, 0 dependent, 1 independent
    Echelon<ModField>* row_mod = block >= 0 ? &block_mod[static_cast<std::size_t>(block) * kSelectionPrimes.size()] : nullptr;
    const int* block_cols = row_mod != nullptr ? blocks->cols.data() + blocks->col_start[static_cast<std::size_t>(block)] : nullptr;
    auto test_prime = [&](std::size_t q) {
      const PowerOfTwoResidues& pw = power_of_two_residues(q);
      if (row_mod != nullptr) {
        const int m = row_mod[q].columns();
        for (int l = 0; l < m; ++l) res[static_cast<std::size_t>(l)] = pw.residue(row[block_cols[l]]);
      } else {
        for (int l = 0; l < p; ++l) res[static_cast<std::size_t>(l)] = pw.residue(row[l]);
      }
      auto entry = [&](int l) { return res[static_cast<std::size_t>(l)]; };
      auto rzero = [&](int l) { return res[static_cast<std::size_t>(l)] == 0; };
      verdict[q] = (row_mod != nullptr ? row_mod[q] : mod[q]).reduce(entry, rzero) ? 1 : 0;
    };
    bool accepted = false;
    std::size_t accepting_prime = kSelectionPrimes.size();
    for (std::size_t q = 0; q < kSelectionPrimes.size(); ++q) {
      // A set already dependent modulo P stays rank deficient modulo P with any row added.
      if (!mod_full[q]) continue;
      test_prime(q);
      if (verdict[q] == 1) {
        accepted = true;
        accepting_prime = q;
        break;
      }
    }
    if (!accepted) {
      ++counter;
      while (exact_inserted < basis.size()) {
        const double* brow = X.data() + static_cast<std::ptrdiff_t>(basis[exact_inserted]) * p;
        auto bentry = [&](int l) { return exact_rational_of(brow[l]); };
        auto bzero = [&](int l) { return brow[l] == 0.0; };
        if (!exact.reduce(bentry, bzero)) throw std::logic_error("accepted rows are dependent");
        exact.insert();
        ++exact_inserted;
      }
      auto entry = [&](int l) { return exact_rational_of(row[l]); };
      if (exact.reduce(entry, zero)) {
        accepted = true;
        exact.insert();
        ++exact_inserted;
      }
    }
    if (accepted) {
      basis.push_back(c);
      span.accept();
      if (block >= 0) --room[static_cast<std::size_t>(block)];
      for (std::size_t q = 0; q < kSelectionPrimes.size(); ++q) {
        if (!mod_full[q]) continue;
        if (q > accepting_prime || verdict[q] < 0) test_prime(q);
        if (verdict[q] == 1)
          (row_mod != nullptr ? row_mod[q] : mod[q]).insert();
        else
          mod_full[q] = false;
      }
    }
    if (static_cast<int>(basis.size()) == p) return basis;
  }
  throw std::runtime_error("exact rank deficient design");
}

}  // namespace basis_detail

// Rows as n vectors of p doubles (p from the first row); returns the accepted row indices
// in acceptance order, exactly p of them.  counter receives the number of exact rational
// tests.  Throws "exact rank deficient design".
inline std::vector<int> exact_basis_select(const basis_detail::Rows& rows,
                                           const std::vector<double>& v, unsigned int& counter) {
  return basis_detail::exact_basis_select(basis_detail::rows_to_matrix(rows), v, counter);
}

#endif

// Results of a pure function of one or two doubles, kept per thread and keyed on the inputs' bits.
// The Laplace approximation evaluates a row's operator at one point on several tapes (the
// objective, its gradient and its Hessian at every inner step, and their reverse sweeps for the
// outer gradient); a row whose operator needs distribution functions then forms them once per
// point, and a hit gives exactly what the computation gave.
//
// Points are kept in the order first met, in a ring. Every sweep meets the rows in their order or
// in the reverse one, so the point asked for is most often next to the one found last; a hash of
// the point finds the others. A table indexed by the hash alone would send every look-up to a
// random place in a table far larger than the cache, which costs about as much as a normal
// distribution function.
#ifndef TARVELLE_KERNELS_ROW_MEMO_HPP
#define TARVELLE_KERNELS_ROW_MEMO_HPP

#include <cstdint>
#include <cstring>
#include <memory>

template <int NV>
struct trv_memo_entry {
  uint64_t ka, kb;
  unsigned have;  // bit k set: the results of part k are in v; 0 for a free place
  double v[NV];
};

inline uint64_t trv_double_bits(double x) {
  uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

template <int NV>
class trv_memo {
 public:
  // The entry of (a, b): the one kept, or a new one with no parts (have = 0) for the caller to
  // fill. 2^15 places, more points than one sweep of a usual model meets.
  trv_memo_entry<NV>& find(double a, double b) {
    const uint64_t ka = trv_double_bits(a), kb = trv_double_bits(b);
    if (!ring_) {
      ring_.reset(new trv_memo_entry<NV>[SIZE]());
      index_.reset(new uint64_t[SIZE]());
    }
    // The last point found and its neighbours, nearest first.
    if (matches(cursor_, ka, kb)) return found(cursor_);
    for (uint32_t d = 1; d <= WINDOW; ++d) {
      if (matches((cursor_ + d) & MASK, ka, kb)) return found((cursor_ + d) & MASK);
      if (matches((cursor_ - d) & MASK, ka, kb)) return found((cursor_ - d) & MASK);
    }
    // Elsewhere: the hash's place in the index holds a point's place in the ring (low half) and a
    // fingerprint of it (high half). While new points come one after another (a sweep at a new
    // point of the parameters) the index is not read: a point kept all the same is formed again.
    const uint64_t h = (ka ^ (kb * 0xC2B2AE3D27D4EB4FULL)) * 0x9E3779B97F4A7C15ULL;
    const uint32_t slot = (uint32_t)(h >> (64 - LOG2)), print = (uint32_t)h | 1u;
    if (!appending_) {
      const uint64_t ix = index_[slot];
      const uint32_t p = (uint32_t)ix & MASK;
      if ((uint32_t)(ix >> 32) == print && matches(p, ka, kb)) return found(p);
    }
    const uint32_t q = head_;
    head_ = (head_ + 1) & MASK;
    trv_memo_entry<NV>& e = ring_[q];
    e.ka = ka;
    e.kb = kb;
    e.have = 0;
    index_[slot] = ((uint64_t)print << 32) | q;
    cursor_ = q;
    appending_ = true;
    return e;
  }

 private:
  enum { LOG2 = 15, SIZE = 1 << LOG2, MASK = SIZE - 1, WINDOW = 8 };
  bool matches(uint32_t p, uint64_t ka, uint64_t kb) const {
    const trv_memo_entry<NV>& e = ring_[p];
    return e.have != 0 && e.ka == ka && e.kb == kb;
  }
  trv_memo_entry<NV>& found(uint32_t p) {
    cursor_ = p;
    appending_ = false;
    return ring_[p];
  }
  std::unique_ptr<trv_memo_entry<NV>[]> ring_;
  std::unique_ptr<uint64_t[]> index_;
  uint32_t head_ = 0, cursor_ = 0;
  bool appending_ = false;
};

// Part k of a point's entry, v[offset] on: formed by fill(v + offset) the first time it is asked
// for.
template <int NV, class Fill>
double* trv_memo_part(trv_memo_entry<NV>& e, int k, int offset, Fill fill) {
  if (!(e.have & (1u << k))) {
    fill(e.v + offset);
    e.have |= 1u << k;
  }
  return e.v + offset;
}

// The memo of Tag on the calling thread.
template <class Tag, int NV>
trv_memo<NV>& trv_memo_of() {
  thread_local trv_memo<NV> memo;
  return memo;
}

#endif

// Native kernels behind the index-array primitives: distinct values with
// counts, membership tests, renumbering of positions after deletions and the
// probability / finite-value passes. Plain C++ over buffers: no Python types,
// so callers can run them with the GIL released.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "kernels/hash.hpp"

namespace vm::kernels {

// ---------------------------------------------------------------------------
// Keys. Hash tables store 64-bit patterns. Integers use their two's
// complement pattern; floating values use the pattern of the double with -0.0
// folded onto +0.0 (so both zeros are one value, as equality says). NaN never
// enters a table: callers treat it on its own.

inline uint64_t double_bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}
inline double bits_double(uint64_t b) {
  double d;
  std::memcpy(&d, &b, sizeof d);
  return d;
}

template <class T>
inline uint64_t key_of(T x) {
  if constexpr (std::is_floating_point_v<T>) {
    double d = static_cast<double>(x);
    if (d == 0.0) d = 0.0;
    return double_bits(d);
  } else if constexpr (std::is_signed_v<T>) {
    return static_cast<uint64_t>(static_cast<int64_t>(x));
  } else {
    return static_cast<uint64_t>(x);
  }
}

template <class T>
inline T value_of(uint64_t k) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(bits_double(k));
  } else if constexpr (std::is_signed_v<T>) {
    return static_cast<T>(static_cast<int64_t>(k));
  } else {
    return static_cast<T>(k);
  }
}

template <class T>
inline bool is_nan(T x) {
  if constexpr (std::is_floating_point_v<T>) return x != x;
  else return false;
}

// The pattern that marks an empty slot. For floating keys it is the pattern
// of -0.0, which key_of never yields; integer tables track it aside.
constexpr uint64_t kEmpty = 0x8000000000000000ULL;

inline size_t pow2_at_least(size_t v) {
  size_t p = 16;
  while (p < v) p <<= 1;
  return p;
}

// ---------------------------------------------------------------------------
// Distinct values. The kernels write the ascending distinct values (NaN, if
// any, last) and optionally their counts into caller buffers that can hold n
// items, and return how many they wrote.

// Integers whose range is below `max_range`: one counting pass over a dense
// table. Returns false (having written nothing) for a wider range.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")
#endif
template <class T>
void min_max(const T* a, size_t n, T& lo_out, T& hi_out) {
  T lo = a[0], hi = a[0];
  for (size_t i = 1; i < n; ++i) {
    lo = a[i] < lo ? a[i] : lo;
    hi = a[i] > hi ? a[i] : hi;
  }
  lo_out = lo;
  hi_out = hi;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

template <class T>
bool unique_dense(const T* a, size_t n, uint64_t max_range, T* values, int64_t* counts,
                  size_t& k) {
  static_assert(std::is_integral_v<T>, "integers only");
  k = 0;
  if (n == 0) return true;
  T lo, hi;
  min_max(a, n, lo, hi);
  const uint64_t range = key_of(hi) - key_of(lo);  // exact in unsigned arithmetic
  if (range >= max_range) return false;
  const size_t len = static_cast<size_t>(range) + 1;
  const uint64_t base = key_of(lo);
  if (counts) {
    auto run = [&](auto* cnt) {
      for (size_t i = 0; i < n; ++i) ++cnt[key_of(a[i]) - base];
      for (size_t r = 0; r < len; ++r)
        if (cnt[r]) {
          values[k] = value_of<T>(base + r);
          counts[k++] = static_cast<int64_t>(cnt[r]);
        }
    };
    if (n < 0xffffffffULL) {
      std::vector<uint32_t> cnt(len, 0);
      run(cnt.data());
    } else {
      std::vector<uint64_t> cnt(len, 0);
      run(cnt.data());
    }
  } else {
    std::vector<uint8_t> seen(len, 0);
    for (size_t i = 0; i < n; ++i) seen[key_of(a[i]) - base] = 1;
    for (size_t r = 0; r < len; ++r) {  // branch-free: the marks are random
      values[k] = value_of<T>(base + r);
      k += seen[r];
    }
  }
  return true;
}

// Open-addressing table of distinct keys, optionally with counts, kept at a
// load of at most 1/4 so that probes rarely go past the first slot.
template <bool WithCounts>
struct DistinctTable {
  struct Slot {
    uint64_t key;
    int64_t count;
  };
  std::vector<uint64_t> keys;  // used without counts
  std::vector<Slot> slots;     // used with counts
  size_t mask = 0;
  int shift = 64;
  size_t size = 0;
  bool has_empty_key = false;  // the key equal to kEmpty (integers only)
  int64_t empty_key_count = 0;

  explicit DistinctTable(int log2cap) { reset(log2cap); }

  void reset(int log2cap) {
    const size_t cap = size_t(1) << log2cap;
    mask = cap - 1;
    shift = 64 - log2cap;
    size = 0;
    if constexpr (WithCounts) slots.assign(cap, Slot{kEmpty, 0});
    else keys.assign(cap, kEmpty);
  }

  size_t capacity() const { return mask + 1; }
  bool crowded() const { return size * 4 > capacity(); }

  void insert(uint64_t k, int64_t c = 1) {
    if (k == kEmpty) {
      has_empty_key = true;
      empty_key_count += c;
      return;
    }
    size_t i = hash_slot(k, shift);
    if constexpr (WithCounts) {
      while (true) {
        Slot& s = slots[i];
        if (s.key == k) { s.count += c; return; }
        if (s.key == kEmpty) { s.key = k; s.count = c; ++size; return; }
        i = (i + 1) & mask;
      }
    } else {
      while (true) {
        uint64_t& s = keys[i];
        if (s == k) return;
        if (s == kEmpty) { s = k; ++size; return; }
        i = (i + 1) & mask;
      }
    }
  }

  void grow() {
    DistinctTable bigger(64 - shift + 1);
    if constexpr (WithCounts) {
      for (const Slot& s : slots)
        if (s.key != kEmpty) bigger.insert(s.key, s.count);
    } else {
      for (uint64_t k : keys)
        if (k != kEmpty) bigger.insert(k);
    }
    bigger.has_empty_key = has_empty_key;
    bigger.empty_key_count = empty_key_count;
    *this = std::move(bigger);
  }

  template <class F>
  void for_each(F&& f) const {
    if constexpr (WithCounts) {
      for (const Slot& s : slots)
        if (s.key != kEmpty) f(s.key, s.count);
    } else {
      for (uint64_t k : keys)
        if (k != kEmpty) f(k, int64_t(0));
    }
    if (has_empty_key) f(kEmpty, empty_key_count);
  }
};

template <class T, bool WithCounts>
bool unique_hashed_impl(const T* a, size_t n, size_t max_distinct, T* values, int64_t* counts,
                        size_t& k) {
  k = 0;
  DistinctTable<WithCounts> table(10);
  int64_t nan_count = 0;
  for (size_t i = 0; i < n; ++i) {
    const T x = a[i];
    if (is_nan(x)) { ++nan_count; continue; }
    table.insert(key_of(x));
    if (table.crowded()) {
      if (table.size > max_distinct) return false;
      table.grow();
    }
  }
  std::vector<std::pair<T, int64_t>> items;
  items.reserve(table.size + 1);
  table.for_each([&](uint64_t key, int64_t c) { items.emplace_back(value_of<T>(key), c); });
  std::sort(items.begin(), items.end(),
            [](const auto& l, const auto& r) { return l.first < r.first; });
  for (const auto& it : items) {
    values[k] = it.first;
    if constexpr (WithCounts) counts[k] = it.second;
    ++k;
  }
  if (nan_count > 0) {
    values[k] = std::numeric_limits<T>::quiet_NaN();
    if constexpr (WithCounts) counts[k] = nan_count;
    ++k;
  }
  return true;
}

// Hashing pass; gives up (false) once more than `max_distinct` distinct
// values were seen, where sorting the input is the faster road.
template <class T>
bool unique_hashed(const T* a, size_t n, size_t max_distinct, T* values, int64_t* counts,
                   size_t& k) {
  k = 0;
  // On large inputs a spread sample tells nearly-all-distinct data apart
  // (almost no repeats among 16384 samples means far more distinct values
  // than a table should hold), and saves the doomed hashing attempt.
  constexpr size_t kSample = 16384;
  if (n >= 4 * kSample) {
    DistinctTable<false> sample(16);
    size_t seen = 0;
    const size_t step = n / kSample;
    for (size_t i = 0; i < n; i += step) {
      if (is_nan(a[i])) continue;
      sample.insert(key_of(a[i]));
      ++seen;
    }
    const size_t distinct = sample.size + (sample.has_empty_key ? 1 : 0);
    if (seen > 0 && distinct * 100 >= seen * 97) return false;
  }
  return counts ? unique_hashed_impl<T, true>(a, n, max_distinct, values, counts, k)
                : unique_hashed_impl<T, false>(a, n, max_distinct, values, nullptr, k);
}

// Distinct values of an ascending array (NaN last, as numpy sorts), written
// in place to its front; returns their number.
template <class T>
size_t unique_sorted_inplace(T* s, size_t n, int64_t* counts) {
  size_t end = n;
  if constexpr (std::is_floating_point_v<T>) {
    while (end > 0 && s[end - 1] != s[end - 1]) --end;
  }
  size_t k = 0;
  if (counts) {
    size_t i = 0;
    while (i < end) {
      size_t j = i + 1;
      const T v = s[i];
      while (j < end && s[j] == v) ++j;
      s[k] = v;
      counts[k++] = static_cast<int64_t>(j - i);
      i = j;
    }
  } else if (end > 0) {
    // Writes never pass the read position, so `prev` is the sorted input.
    k = 1;
    T prev = s[0];
    for (size_t i = 1; i < end; ++i) {
      const T v = s[i];
      s[k] = v;
      k += (v == prev) ? 0 : 1;
      prev = v;
    }
  }
  if (end < n) {
    s[k] = s[end];
    if (counts) counts[k] = static_cast<int64_t>(n - end);
    ++k;
  }
  return k;
}

// Shows the zero and the NaN among the k distinct values of `a` as they first
// occur in `a` (a hash of distinct values keeps first occurrences, so -0.0
// stands for both zeros when it comes first).
template <class T>
void adopt_first_occurrences(const T* a, size_t n, T* values, size_t k) {
  if constexpr (std::is_floating_point_v<T>) {
    if (k == 0) return;
    const bool has_nan = values[k - 1] != values[k - 1];
    const size_t finite = has_nan ? k - 1 : k;
    T* z = std::lower_bound(values, values + finite, T(0));
    if (z != values + finite && *z == 0) {
      for (size_t i = 0; i < n; ++i)
        if (a[i] == 0) { *z = a[i]; break; }
    }
    if (has_nan) {
      for (size_t i = 0; i < n; ++i)
        if (a[i] != a[i]) { values[k - 1] = a[i]; break; }
    }
  } else {
    (void)a; (void)n; (void)values; (void)k;
  }
}

// ---------------------------------------------------------------------------
// Membership. Domains: int64_t, uint64_t (exact integers) and double (values
// compared by ==: NaN is a member of nothing, -0.0 equals +0.0).

template <class K>
class MemberSet {
 public:
  // `n_queries` sizes the choice between a bitmap over the value range and a
  // hash table.
  MemberSet(const K* b, size_t m, size_t n_queries) {
    if constexpr (std::is_integral_v<K>) {
      if (m > 0) {
        K lo = b[0], hi = b[0];
        for (size_t i = 1; i < m; ++i) {
          lo = b[i] < lo ? b[i] : lo;
          hi = b[i] > hi ? b[i] : hi;
        }
        const uint64_t range = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
        const uint64_t budget = 16 * (static_cast<uint64_t>(m) + n_queries) + (1ULL << 20);
        if (range < budget) {
          dense_ = true;
          lo_ = static_cast<uint64_t>(lo);
          range_ = range;
          bits_.assign(static_cast<size_t>(range / 64) + 1, 0);
          for (size_t i = 0; i < m; ++i) {
            const uint64_t off = static_cast<uint64_t>(b[i]) - lo_;
            bits_[off >> 6] |= 1ULL << (off & 63);
          }
          return;
        }
      }
    }
    const size_t cap = pow2_at_least(2 * m + 2);
    keys_.assign(cap, kEmpty);
    mask_ = cap - 1;
    for (size_t i = 0; i < m; ++i) {
      if (is_nan(b[i])) continue;
      const uint64_t k = key_of(b[i]);
      if (k == kEmpty) { has_empty_key_ = true; continue; }
      size_t s = mix64(k) & mask_;
      while (keys_[s] != kEmpty && keys_[s] != k) s = (s + 1) & mask_;
      keys_[s] = k;
    }
  }

  bool contains(K x) const {
    if (dense_) {
      const uint64_t off = static_cast<uint64_t>(x) - lo_;
      return off <= range_ && ((bits_[off >> 6] >> (off & 63)) & 1);
    }
    if (is_nan(x)) return false;
    const uint64_t k = key_of(x);
    if (k == kEmpty) return has_empty_key_;
    size_t s = mix64(k) & mask_;
    while (true) {
      const uint64_t v = keys_[s];
      if (v == k) return true;
      if (v == kEmpty) return false;
      s = (s + 1) & mask_;
    }
  }

  // out[i] = 1 when a[i] is a member (0 otherwise). Large hash tables are
  // probed in blocks with prefetching, as their lookups miss the cache.
  void mask(const K* a, size_t n, uint8_t* out) const {
    if (dense_ || keys_.size() * sizeof(uint64_t) <= (1u << 20)) {
      for (size_t i = 0; i < n; ++i) out[i] = contains(a[i]) ? 1 : 0;
      return;
    }
    constexpr size_t B = 32;
    size_t slot[B];
    for (size_t i0 = 0; i0 < n; i0 += B) {
      const size_t nb = std::min(B, n - i0);
      for (size_t j = 0; j < nb; ++j) {
        slot[j] = mix64(key_of(a[i0 + j])) & mask_;
        __builtin_prefetch(&keys_[slot[j]]);
      }
      for (size_t j = 0; j < nb; ++j) {
        const K x = a[i0 + j];
        bool found;
        if (is_nan(x)) {
          found = false;
        } else {
          const uint64_t k = key_of(x);
          if (k == kEmpty) {
            found = has_empty_key_;
          } else {
            size_t s = slot[j];
            while (true) {
              const uint64_t v = keys_[s];
              if (v == k) { found = true; break; }
              if (v == kEmpty) { found = false; break; }
              s = (s + 1) & mask_;
            }
          }
        }
        out[i0 + j] = found ? 1 : 0;
      }
    }
  }

 private:
  bool dense_ = false;
  uint64_t lo_ = 0, range_ = 0;
  std::vector<uint64_t> bits_;
  std::vector<uint64_t> keys_;
  size_t mask_ = 0;
  bool has_empty_key_ = false;
};

// Number of entries with (mask != 0) == keep.
inline size_t count_selected(const uint8_t* mask, size_t n, bool keep) {
  const uint8_t want = keep ? 1 : 0;
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) k += mask[i] == want;
  return k;
}

// Copies the items whose (mask != 0) == keep to out, in order; items are
// moved as raw patterns of their size.
template <class U>
inline void gather_selected(const U* a, const uint8_t* mask, size_t n, bool keep, U* out) {
  const uint8_t want = keep ? 1 : 0;
  size_t j = 0;
  for (size_t i = 0; i < n; ++i)
    if (mask[i] == want) out[j++] = a[i];
}

inline void gather_selected_bytes(const void* a, size_t itemsize, const uint8_t* mask, size_t n,
                                  bool keep, void* out) {
  switch (itemsize) {
    case 1: gather_selected(static_cast<const uint8_t*>(a), mask, n, keep, static_cast<uint8_t*>(out)); return;
    case 2: gather_selected(static_cast<const uint16_t*>(a), mask, n, keep, static_cast<uint16_t*>(out)); return;
    case 4: gather_selected(static_cast<const uint32_t*>(a), mask, n, keep, static_cast<uint32_t*>(out)); return;
    case 8: gather_selected(static_cast<const uint64_t*>(a), mask, n, keep, static_cast<uint64_t*>(out)); return;
    default: {
      const char* src = static_cast<const char*>(a);
      char* dst = static_cast<char*>(out);
      const uint8_t want = keep ? 1 : 0;
      for (size_t i = 0; i < n; ++i)
        if (mask[i] == want) { std::memcpy(dst, src + i * itemsize, itemsize); dst += itemsize; }
    }
  }
}

// ---------------------------------------------------------------------------
// Renumbering. A RankSet holds the distinct deleted (or inserted) values,
// ascending, and answers "how many of them are <= x" (or < x). When their
// range is not much larger than the data, a bitmap with per-word prefix
// counts answers in O(1); otherwise a binary search does.

class RankSet {
 public:
  RankSet(std::vector<int64_t> values, size_t n_queries) : d_(std::move(values)) {
    std::sort(d_.begin(), d_.end());
    d_.erase(std::unique(d_.begin(), d_.end()), d_.end());
    m_ = static_cast<int64_t>(d_.size());
    if (d_.empty()) return;
    lo_ = d_.front();
    hi_ = d_.back();
    const uint64_t span = static_cast<uint64_t>(hi_) - static_cast<uint64_t>(lo_);
    const uint64_t words = span / 64 + 1;
    if (words <= 4 * (static_cast<uint64_t>(d_.size()) + n_queries) + 1024) {
      dense_ = true;
      bits_.assign(static_cast<size_t>(words), 0);
      base_.assign(static_cast<size_t>(words), 0);
      for (int64_t v : d_) {
        const uint64_t off = static_cast<uint64_t>(v) - static_cast<uint64_t>(lo_);
        bits_[off >> 6] |= 1ULL << (off & 63);
      }
      int64_t run = 0;
      for (size_t w = 0; w < bits_.size(); ++w) {
        base_[w] = run;
        run += __builtin_popcountll(bits_[w]);
      }
    }
  }

  int64_t size() const { return m_; }
  bool empty() const { return m_ == 0; }

  // Number of values <= x.
  int64_t count_le(int64_t x) const {
    if (m_ == 0 || x < lo_) return 0;
    if (x >= hi_) return m_;
    if (dense_) {
      const uint64_t off = static_cast<uint64_t>(x) - static_cast<uint64_t>(lo_);
      const uint64_t w = off >> 6, b = off & 63;
      const uint64_t below = b == 63 ? ~0ULL : ((2ULL << b) - 1);
      return base_[w] + __builtin_popcountll(bits_[w] & below);
    }
    return std::upper_bound(d_.begin(), d_.end(), x) - d_.begin();
  }

  // Number of values < x.
  int64_t count_lt(int64_t x) const {
    if (m_ == 0 || x <= lo_) return 0;
    if (x > hi_) return m_;
    return count_le(x - 1);
  }

  bool contains(int64_t x) const {
    if (m_ == 0 || x < lo_ || x > hi_) return false;
    if (dense_) {
      const uint64_t off = static_cast<uint64_t>(x) - static_cast<uint64_t>(lo_);
      return (bits_[off >> 6] >> (off & 63)) & 1;
    }
    return std::binary_search(d_.begin(), d_.end(), x);
  }

 private:
  std::vector<int64_t> d_;
  int64_t m_ = 0, lo_ = 0, hi_ = 0;
  bool dense_ = false;
  std::vector<uint64_t> bits_;
  std::vector<int64_t> base_;
};

// Helpers for integer element types of every width. Comparisons are exact
// (a uint64 value above the int64 range is above every deleted value);
// additions wrap in the element type, as numpy's in-place arithmetic does.
template <class T>
inline bool above_i64(T x) {
  if constexpr (std::is_same_v<T, uint64_t>)
    return x > static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  else
    return false;
}

template <class T>
inline int64_t count_le_of(const RankSet& d, T x) {
  return above_i64(x) ? d.size() : d.count_le(static_cast<int64_t>(x));
}
template <class T>
inline int64_t count_lt_of(const RankSet& d, T x) {
  return above_i64(x) ? d.size() : d.count_lt(static_cast<int64_t>(x));
}
template <class T>
inline bool contains_of(const RankSet& d, T x) {
  return above_i64(x) ? false : d.contains(static_cast<int64_t>(x));
}

template <class T>
inline T add_wrap(T x, int64_t delta) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(static_cast<U>(x) + static_cast<U>(delta)));
}

// Every entry lowered by the number of values <= it (in place; stride in items).
template <class T>
void lower_by_count_le(T* p, ptrdiff_t stride, size_t n, const RankSet& d) {
  for (size_t i = 0; i < n; ++i) {
    T& x = p[static_cast<ptrdiff_t>(i) * stride];
    x = add_wrap(x, -count_le_of(d, x));
  }
}

// down: every entry lowered by the number of values < it;
// otherwise raised by the number of values <= it (in place, contiguous).
template <class T>
void shift_by_rank(T* p, size_t n, const RankSet& d, bool down) {
  if (down) {
    for (size_t i = 0; i < n; ++i) p[i] = add_wrap(p[i], -count_lt_of(d, p[i]));
  } else {
    for (size_t i = 0; i < n; ++i) p[i] = add_wrap(p[i], count_le_of(d, p[i]));
  }
}

// Of the ascending distinct values s[0..n), keeps (in place, at the front)
// those not in d, each lowered by the number of values of d below it;
// returns how many were kept.
template <class T>
size_t drop_and_close_up(T* s, size_t n, const RankSet& d) {
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) {  // branch-free: deletions fall anywhere
    const T x = s[i];
    s[k] = add_wrap(x, -count_lt_of(d, x));
    k += contains_of(d, x) ? 0 : 1;
  }
  return k;
}

// delete_and_shift for int64 positions spanning a narrow range (below
// max_range): the distinct values of a not among the deleted values `del`,
// ascending, each lowered by the number of distinct deleted values below it,
// written to out (room for n + 1 items); their number in k. One pass marks
// the present and deleted values over the range, one walks it. False (out
// untouched) when the range is wider.
inline bool delete_and_shift_dense(const int64_t* a, size_t n, const std::vector<int64_t>& del,
                                   uint64_t max_range, int64_t* out, size_t& k) {
  k = 0;
  if (n == 0) return true;
  int64_t lo, hi;
  min_max(a, n, lo, hi);
  const uint64_t range = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
  if (range >= max_range) return false;
  const size_t len = static_cast<size_t>(range) + 1;
  std::vector<uint8_t> seen(len, 0), gone(len, 0);
  for (size_t i = 0; i < n; ++i) seen[static_cast<uint64_t>(a[i]) - static_cast<uint64_t>(lo)] = 1;
  std::vector<int64_t> below;
  for (int64_t v : del) {
    if (v < lo) below.push_back(v);
    else if (v <= hi) gone[static_cast<uint64_t>(v) - static_cast<uint64_t>(lo)] = 1;
  }
  std::sort(below.begin(), below.end());
  int64_t shift = std::unique(below.begin(), below.end()) - below.begin();
  for (size_t r = 0; r < len; ++r) {  // branch-free: kept values fall anywhere
    out[k] = add_wrap(static_cast<int64_t>(static_cast<uint64_t>(lo) + r), -shift);
    k += seen[r] & (gone[r] ^ 1);
    shift += gone[r];
  }
  return true;
}

// ---------------------------------------------------------------------------
// Probabilities and finite values.

// The passes below are simple selects over contiguous runs; let the compiler
// vectorise them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")
#endif

// Per entry, in this order: +inf -> inf_value; NaN -> eps; zero -> eps.
template <class F>
void replace_inf_nan_zero(F* p, ptrdiff_t stride, size_t n, F inf_value, F eps) {
  const F inf = std::numeric_limits<F>::infinity();
  auto fix = [&](F v) {
    v = v == inf ? inf_value : v;
    v = v != v ? eps : v;
    return v == 0 ? eps : v;
  };
  if (stride == 1) {
    for (size_t i = 0; i < n; ++i) p[i] = fix(p[i]);
  } else {
    for (size_t i = 0; i < n; ++i) {
      F& x = p[static_cast<ptrdiff_t>(i) * stride];
      x = fix(x);
    }
  }
}

// Same on IEEE half precision patterns.
inline void replace_inf_nan_zero_half(uint16_t* p, ptrdiff_t stride, size_t n, uint16_t inf_value,
                                      uint16_t eps) {
  for (size_t i = 0; i < n; ++i) {
    uint16_t& x = p[static_cast<ptrdiff_t>(i) * stride];
    uint16_t v = x;
    v = v == 0x7c00 ? inf_value : v;
    v = ((v & 0x7c00) == 0x7c00 && (v & 0x03ff) != 0) ? eps : v;
    v = (v & 0x7fff) == 0 ? eps : v;
    x = v;
  }
}

template <class F>
inline bool is_finite_value(F x) {
  // NaN and both infinities fail one comparison of the magnitude.
  return std::abs(x) <= std::numeric_limits<F>::max();
}
inline bool is_finite_half(uint16_t b) { return (b & 0x7c00) != 0x7c00; }

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

// Copies the entries with pred true, in order, to out (which holds n items);
// returns their number.
template <class F, class Pred>
size_t compact_where(const F* a, size_t n, Pred pred, F* out) {
  size_t j = 0;
  for (size_t i = 0; i < n; ++i) {
    const F x = a[i];
    out[j] = x;
    j += pred(x) ? 1 : 0;
  }
  return j;
}

}  // namespace vm::kernels

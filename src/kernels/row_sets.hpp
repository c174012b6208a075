// Sets of row index values and the passes the tree's update road runs over
// its nodes' index arrays: membership masks, counts, positions of the values
// that left a set, and the in-range share of a node's sequence table.
// Integer index values live in an open-addressing table; text values
// (fixed-width UCS4, as numpy stores them) in a table of code-point strings.
// Plain C++ over buffers: callers run these with the GIL released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "kernels/hash.hpp"

namespace vm::kernels {

// Set of int64 values.
class I64Set {
 public:
  I64Set() { reset(0); }

  void reset(size_t expected) {
    size_t cap = 16;
    while (cap < 2 * expected + 2) cap <<= 1;
    keys_.assign(cap, 0);
    used_.assign(cap, 0);
    mask_ = cap - 1;
    size_ = 0;
  }

  void insert(int64_t k) {
    size_t s = mix64(static_cast<uint64_t>(k)) & mask_;
    while (used_[s]) {
      if (keys_[s] == k) return;
      s = (s + 1) & mask_;
    }
    used_[s] = 1;
    keys_[s] = k;
    if (++size_ * 2 > mask_) grow();
  }

  bool contains(int64_t k) const {
    size_t s = mix64(static_cast<uint64_t>(k)) & mask_;
    while (used_[s]) {
      if (keys_[s] == k) return true;
      s = (s + 1) & mask_;
    }
    return false;
  }

  size_t size() const { return size_; }

 private:
  void grow() {
    std::vector<int64_t> ok = std::move(keys_);
    std::vector<uint8_t> ou = std::move(used_);
    const size_t cap = (mask_ + 1) * 2;
    keys_.assign(cap, 0);
    used_.assign(cap, 0);
    mask_ = cap - 1;
    for (size_t i = 0; i < ou.size(); ++i) {
      if (!ou[i]) continue;
      size_t s = mix64(static_cast<uint64_t>(ok[i])) & mask_;
      while (used_[s]) s = (s + 1) & mask_;
      used_[s] = 1;
      keys_[s] = ok[i];
    }
  }

  std::vector<int64_t> keys_;
  std::vector<uint8_t> used_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

// One fixed-width UCS4 value without its trailing NULs (numpy compares
// strings that way).
inline std::u32string ucs4_value(const char32_t* p, size_t width) {
  size_t n = width;
  while (n > 0 && p[n - 1] == 0) --n;
  return std::u32string(p, n);
}

// Set of text values.
class TextSet {
 public:
  void reserve(size_t n) { set_.reserve(n); }
  void insert(const char32_t* p, size_t width) { set_.insert(ucs4_value(p, width)); }
  bool contains(const char32_t* p, size_t width) const {
    return set_.count(ucs4_value(p, width)) != 0;
  }
  size_t size() const { return set_.size(); }

 private:
  std::unordered_set<std::u32string> set_;
};

// Builders over arrays.
inline void fill_set(I64Set& s, const int64_t* a, size_t n) {
  s.reset(n);
  for (size_t i = 0; i < n; ++i) s.insert(a[i]);
}
inline void fill_set(TextSet& s, const char32_t* a, size_t n, size_t width) {
  s.reserve(n);
  for (size_t i = 0; i < n; ++i) s.insert(a + i * width, width);
}

// mask[i] = a[i] in set; returns the number of members.
inline size_t member_mask(const I64Set& s, const int64_t* a, size_t n, uint8_t* mask) {
  size_t c = 0;
  for (size_t i = 0; i < n; ++i) c += (mask[i] = s.contains(a[i]) ? 1 : 0);
  return c;
}
inline size_t member_mask(const TextSet& s, const char32_t* a, size_t n, size_t width,
                          uint8_t* mask) {
  size_t c = 0;
  for (size_t i = 0; i < n; ++i) c += (mask[i] = s.contains(a + i * width, width) ? 1 : 0);
  return c;
}

// Whether any value of `a` is in the set (stops at the first).
inline bool any_member(const I64Set& s, const int64_t* a, size_t n) {
  if (s.size() == 0) return false;
  for (size_t i = 0; i < n; ++i)
    if (s.contains(a[i])) return true;
  return false;
}
inline bool any_member(const TextSet& s, const char32_t* a, size_t n, size_t width) {
  if (s.size() == 0) return false;
  for (size_t i = 0; i < n; ++i)
    if (s.contains(a + i * width, width)) return true;
  return false;
}

// Positions (ascending) of the entries whose mask value is `want`.
inline std::vector<int64_t> mask_positions(const uint8_t* mask, size_t n, uint8_t want) {
  std::vector<int64_t> out;
  for (size_t i = 0; i < n; ++i)
    if (mask[i] == want) out.push_back(static_cast<int64_t>(i));
  return out;
}

// Share of a sequence table inside [lo, hi]: sums of `count` over the rows
// whose value lies in the range and over all rows. Either bound may be open;
// a strict bound excludes its own value. With `nat` set, the smallest int64
// stands for a missing datetime, which no bound admits.
template <class C>
inline void in_range_sums(const int64_t* seq, const C* count, size_t n, bool has_lo, int64_t lo,
                          bool lo_strict, bool has_hi, int64_t hi, bool hi_strict, bool nat,
                          double& in, double& total) {
  in = 0.0;
  total = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double c = static_cast<double>(count[i]);
    total += c;
    const int64_t v = seq[i];
    if (nat && (has_lo || has_hi) && v == INT64_MIN) continue;
    if (has_lo && (lo_strict ? !(v > lo) : !(v >= lo))) continue;
    if (has_hi && (hi_strict ? !(v < hi) : !(v <= hi))) continue;
    in += c;
  }
}

}  // namespace vm::kernels

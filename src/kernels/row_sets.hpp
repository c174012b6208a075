// Sets of row index values and the passes the tree's update road runs over
// its nodes' index arrays: membership masks, counts, positions of the values
// that left a set, and the in-range share of a node's sequence table.
// Integer index values live in the membership set of kernels/index_ops.hpp;
// text values (fixed-width UCS4, as numpy stores them) in a table of
// code-point strings.
// Plain C++ over buffers: callers run these with the GIL released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "kernels/index_ops.hpp"

namespace vm::kernels {

// Set of int64 values, built once from an array: the membership set of the
// index kernels (a bitmap over a narrow value range, else a hash table).
class I64Set {
 public:
  void assign(const int64_t* a, size_t n) {
    set_ = MemberSet<int64_t>(a, n, n);
    size_ = n;
  }
  bool contains(int64_t k) const { return set_.contains(k); }
  void mask(const int64_t* a, size_t n, uint8_t* out) const { set_.mask(a, n, out); }
  // The number of values it was built from (0 for the empty set).
  size_t size() const { return size_; }

 private:
  MemberSet<int64_t> set_{nullptr, 0, 0};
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
inline void fill_set(I64Set& s, const int64_t* a, size_t n) { s.assign(a, n); }
inline void fill_set(TextSet& s, const char32_t* a, size_t n, size_t width) {
  s.reserve(n);
  for (size_t i = 0; i < n; ++i) s.insert(a + i * width, width);
}

// mask[i] = a[i] in set; returns the number of members.
inline size_t member_mask(const I64Set& s, const int64_t* a, size_t n, uint8_t* mask) {
  s.mask(a, n, mask);
  return count_selected(mask, n, true);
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

// Open-addressing hash map from a 64-bit key to a non-negative int32 value,
// shared by the category-coding loops.
#pragma once

#include <cstdint>
#include <vector>

#include "kernels/hash.hpp"

namespace vm {
namespace kernels {

class KeyTable {
 public:
  explicit KeyTable(int64_t expected = 16) { reset(expected); }

  void reset(int64_t expected) {
    uint64_t cap = 16;
    while (cap < static_cast<uint64_t>(expected < 8 ? 8 : expected) * 2) cap <<= 1;
    keys_.assign(cap, 0);
    vals_.assign(cap, -1);
    mask_ = cap - 1;
    size_ = 0;
  }

  // Value stored for `key`, or -1.
  int32_t find(uint64_t key) const {
    uint64_t h = mix64_offset(key) & mask_;
    while (true) {
      const int32_t v = vals_[h];
      if (v < 0) return -1;
      if (keys_[h] == key) return v;
      h = (h + 1) & mask_;
    }
  }

  // Stores `val` for `key` (replacing an earlier value).
  void put(uint64_t key, int32_t val) {
    bool inserted = false;
    const int32_t old = find_or_insert(key, val, inserted);
    if (!inserted && old != val) vals_[slot(key)] = val;
  }

  // The value of `key`; when absent, `next` is stored and `inserted` set.
  int32_t find_or_insert(uint64_t key, int32_t next, bool& inserted) {
    uint64_t h = mix64_offset(key) & mask_;
    while (true) {
      const int32_t v = vals_[h];
      if (v < 0) {
        keys_[h] = key;
        vals_[h] = next;
        inserted = true;
        if (static_cast<uint64_t>(++size_) * 2 > mask_) grow();
        return next;
      }
      if (keys_[h] == key) {
        inserted = false;
        return v;
      }
      h = (h + 1) & mask_;
    }
  }

  int64_t size() const { return size_; }

 private:
  uint64_t slot(uint64_t key) const {
    uint64_t h = mix64_offset(key) & mask_;
    while (keys_[h] != key || vals_[h] < 0) h = (h + 1) & mask_;
    return h;
  }

  void grow() {
    std::vector<uint64_t> ok = std::move(keys_);
    std::vector<int32_t> ov = std::move(vals_);
    const uint64_t cap = (mask_ + 1) * 2;
    keys_.assign(cap, 0);
    vals_.assign(cap, -1);
    mask_ = cap - 1;
    for (size_t i = 0; i < ov.size(); ++i) {
      if (ov[i] < 0) continue;
      uint64_t h = mix64_offset(ok[i]) & mask_;
      while (vals_[h] >= 0) h = (h + 1) & mask_;
      keys_[h] = ok[i];
      vals_[h] = ov[i];
    }
  }

  std::vector<uint64_t> keys_;
  std::vector<int32_t> vals_;
  uint64_t mask_ = 0;
  int64_t size_ = 0;
};

}  // namespace kernels
}  // namespace vm

// Matching of two integer key arrays by value: for every key of `left`, the
// position of its first occurrence in `right`, or -1 when `right` lacks it.
// An open-addressing hash table over `right`; plain C++ over buffers, so the
// caller can run it with the GIL released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/hash.hpp"

namespace vm::kernels {

// out[i] = first position p with right[p] == left[i], else -1.
// Returns the number of keys of `left` that were found.
inline size_t align_int_keys(const int64_t* left, size_t n_left, const int64_t* right,
                             size_t n_right, int64_t* out) {
  size_t cap = 16;
  while (cap < 2 * n_right) cap <<= 1;
  const size_t mask = cap - 1;
  std::vector<int64_t> slot_key(cap);
  std::vector<int64_t> slot_pos(cap, -1);
  for (size_t p = 0; p < n_right; ++p) {
    const int64_t k = right[p];
    size_t s = mix64(static_cast<uint64_t>(k)) & mask;
    while (slot_pos[s] >= 0 && slot_key[s] != k) s = (s + 1) & mask;
    if (slot_pos[s] < 0) {  // first occurrence wins
      slot_key[s] = k;
      slot_pos[s] = static_cast<int64_t>(p);
    }
  }
  size_t found = 0;
  for (size_t i = 0; i < n_left; ++i) {
    const int64_t k = left[i];
    size_t s = mix64(static_cast<uint64_t>(k)) & mask;
    int64_t pos = -1;
    while (slot_pos[s] >= 0) {
      if (slot_key[s] == k) {
        pos = slot_pos[s];
        break;
      }
      s = (s + 1) & mask;
    }
    out[i] = pos;
    found += pos >= 0;
  }
  return found;
}

}  // namespace vm::kernels

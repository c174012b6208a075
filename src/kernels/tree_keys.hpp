// Hash kernels over int64 row keys used by the coreset tree and its chunk
// layer: membership masks of removed rows, the running set of distinct
// targets and the sorted set difference of build indexes. Plain C++ over
// buffers, so callers run them with the GIL released.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/index_ops.hpp"

namespace vm::kernels {

// out[i] = 1 when a[i] is among b[0..m), else 0.
inline void member_mask_i64(const int64_t* a, size_t n, const int64_t* b, size_t m,
                            uint8_t* out) {
  MemberSet<int64_t> set(b, m, n);
  set.mask(a, n, out);
}

// Sorted distinct values of the union of `prev` (already sorted and
// distinct) and `add`. Returns the merged values.
inline std::vector<int64_t> merge_distinct_i64(const int64_t* prev, size_t np_, const int64_t* add,
                                               size_t na) {
  std::vector<int64_t> fresh;
  fresh.reserve(na);
  {
    MemberSet<int64_t> known(prev, np_, na);
    for (size_t i = 0; i < na; ++i)
      if (!known.contains(add[i])) fresh.push_back(add[i]);
  }
  std::sort(fresh.begin(), fresh.end());
  fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());
  std::vector<int64_t> out(np_ + fresh.size());
  std::merge(prev, prev + np_, fresh.begin(), fresh.end(), out.begin());
  return out;
}

// Sorted distinct values of a[0..n) that are not among b[0..m).
inline std::vector<int64_t> setdiff_sorted_i64(const int64_t* a, size_t n, const int64_t* b,
                                               size_t m) {
  std::vector<int64_t> out;
  out.reserve(n);
  if (m == 0) {
    out.assign(a, a + n);
  } else {
    MemberSet<int64_t> drop(b, m, n);
    for (size_t i = 0; i < n; ++i)
      if (!drop.contains(a[i])) out.push_back(a[i]);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace vm::kernels

// Grouping of rows by class label: the class code of every row (a binary
// search in the sorted distinct labels) and the rows of each class in
// ascending order (a counting sort over the codes).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace vm {
namespace kernels {

// codes[i] = position of y[i] in the ascending `classes` (k values), or -1 when
// y[i] equals none of them (a NaN label equals nothing).
template <typename T>
inline void label_codes(const T* y, std::size_t n, const T* classes, std::size_t k,
                        int64_t* codes) {
  for (std::size_t i = 0; i < n; ++i) {
    const T v = y[i];
    if constexpr (std::is_floating_point<T>::value) {
      if (std::isnan(v)) {
        codes[i] = -1;
        continue;
      }
    }
    std::size_t lo = 0, hi = k;
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (classes[mid] < v) lo = mid + 1;
      else hi = mid;
    }
    codes[i] = (lo < k && classes[lo] == v) ? static_cast<int64_t>(lo) : -1;
  }
}

// Counting sort of the rows by code: the rows of class c are
// order[offsets[c] .. offsets[c + 1]), ascending. Rows of code -1 are left out.
// `offsets` has k + 1 entries; `order` room for every row.
inline void group_rows(const int64_t* codes, std::size_t n, std::size_t k, int64_t* offsets,
                       int64_t* order) {
  for (std::size_t c = 0; c <= k; ++c) offsets[c] = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (codes[i] >= 0) ++offsets[codes[i] + 1];
  for (std::size_t c = 0; c < k; ++c) offsets[c + 1] += offsets[c];
  std::vector<int64_t> next(offsets, offsets + k);
  for (std::size_t i = 0; i < n; ++i)
    if (codes[i] >= 0) order[next[codes[i]]++] = static_cast<int64_t>(i);
}

}  // namespace kernels
}  // namespace vm

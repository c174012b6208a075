// Positions of missing (NaN) or infinite cells in numeric buffers.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace vm::kernels {

// True for NaN and +-inf (all exponent bits set), tested on the bit pattern so
// that the loop stays branch-light and independent of floating-point modes.
inline bool non_finite(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return (bits & 0x7ff0000000000000ULL) == 0x7ff0000000000000ULL;
}
inline bool non_finite(float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return (bits & 0x7f800000U) == 0x7f800000U;
}

// C-ordered block of n_rows rows of row_len cells: appends the row of every
// non-finite cell, in row-major order (a row appears once per such cell).
template <typename T>
inline void non_finite_rows(const T* data, std::int64_t n_rows, std::int64_t row_len,
                            std::vector<std::int64_t>& out) {
  static_assert(std::is_floating_point_v<T>, "floating buffers only");
  const T* p = data;
  if (row_len == 1) {
    for (std::int64_t i = 0; i < n_rows; ++i)
      if (non_finite(p[i])) out.push_back(i);
    return;
  }
  for (std::int64_t r = 0; r < n_rows; ++r, p += row_len)
    for (std::int64_t c = 0; c < row_len; ++c)
      if (non_finite(p[c])) out.push_back(r);
}

// One-dimensional buffer with an arbitrary byte stride.
template <typename T>
inline void non_finite_strided(const char* data, std::int64_t n, std::int64_t stride,
                               std::vector<std::int64_t>& out) {
  static_assert(std::is_floating_point_v<T>, "floating buffers only");
  for (std::int64_t i = 0; i < n; ++i) {
    T v;
    std::memcpy(&v, data + i * stride, sizeof v);
    if (non_finite(v)) out.push_back(i);
  }
}

}  // namespace vm::kernels

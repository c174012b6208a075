// Scans of numeric buffers for NaN and infinite cells: the positions of the
// rows that hold one, and whether a block of any rank holds either kind.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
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

// ---------------------------------------------------------------------------
// Whether a floating block of any rank holds NaN or infinite cells. The block
// is addressed by a base pointer, its shape and its strides in bytes, so
// sliced, transposed and column-major views are scanned without a copy.
// The scan stops at the first NaN (NaN is what callers report first); an
// infinite cell only sets its flag and the scan goes on looking for NaN.
struct NonFiniteFlags {
  bool nan = false;
  bool inf = false;
};

// Cheap branch-free test of a contiguous run: true when any cell is NaN or
// infinite. Vectorises; the exact kind is sorted out only for a dirty run.
template <typename T>
inline bool run_has_nonfinite(const T* p, int64_t n) {
  // v - v is 0 for a finite cell and NaN for a NaN or infinite one.
  constexpr int64_t kBlock = 4096;
  for (int64_t start = 0; start < n; start += kBlock) {
    const int64_t end = start + kBlock < n ? start + kBlock : n;
    int bad = 0;
    for (int64_t i = start; i < end; ++i) {
      const T d = p[i] - p[i];
      bad |= (d != d);
    }
    if (bad) return true;
  }
  return false;
}

template <typename T>
inline void classify_strided(const char* p, int64_t n, int64_t stride, NonFiniteFlags& f) {
  for (int64_t i = 0; i < n; ++i) {
    const T v = *reinterpret_cast<const T*>(p + i * stride);
    if (std::isnan(v)) {
      f.nan = true;
      return;
    }
    if (std::isinf(v)) f.inf = true;
  }
}

namespace detail {
template <typename T>
inline void scan_dims(const char* base, const std::vector<int64_t>& shape,
                      const std::vector<int64_t>& strides, size_t dim, NonFiniteFlags& f) {
  const int64_t n = shape[dim];
  const int64_t s = strides[dim];
  if (dim + 1 == shape.size()) {
    if (s == static_cast<int64_t>(sizeof(T))) {
      const T* p = reinterpret_cast<const T*>(base);
      if (!run_has_nonfinite(p, n)) return;
    }
    classify_strided<T>(base, n, s, f);
    return;
  }
  for (int64_t i = 0; i < n && !f.nan; ++i) scan_dims<T>(base + i * s, shape, strides, dim + 1, f);
}
}  // namespace detail

// `shape` and `strides` (bytes) have `ndim` entries; ndim 0 is one cell.
template <typename T>
inline NonFiniteFlags nonfinite_flags(const void* data, int64_t ndim, const int64_t* shape,
                                      const int64_t* strides) {
  NonFiniteFlags f;
  if (ndim == 0) {
    classify_strided<T>(static_cast<const char*>(data), 1, sizeof(T), f);
    return f;
  }
  for (int64_t k = 0; k < ndim; ++k)
    if (shape[k] == 0) return f;
  // Walk the dimension with the smallest stride innermost.
  std::vector<int64_t> order(static_cast<size_t>(ndim));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
    return std::llabs(strides[a]) > std::llabs(strides[b]);
  });
  std::vector<int64_t> sh, st;
  for (int64_t k : order) {
    if (shape[k] == 1) continue;  // a unit dimension adds nothing
    sh.push_back(shape[k]);
    st.push_back(strides[k]);
  }
  if (sh.empty()) {
    classify_strided<T>(static_cast<const char*>(data), 1, sizeof(T), f);
    return f;
  }
  detail::scan_dims<T>(static_cast<const char*>(data), sh, st, 0, f);
  return f;
}

}  // namespace vm::kernels

// Scans of two-dimensional numeric blocks for infinite and missing (NaN)
// cells, and the per-column statistics and fills that the automatic
// preprocessing builds on. Blocks are addressed by a base pointer and strides
// counted in elements, so row-major, column-major and sliced views all work
// without a copy. Masks are dense row-major bool buffers of n x d.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace vm {
namespace kernels {

template <typename T>
struct Block2D {
  T* data;
  int64_t n, d;        // rows, columns
  int64_t s0, s1;      // strides in elements
  T& at(int64_t i, int64_t j) const { return data[i * s0 + j * s1]; }
};

// Marks the cells `is(value)` holds for, counting them per column into
// `col_counts` when `PerColumn`; returns how many there are.
template <bool PerColumn, typename T, class Is>
inline int64_t mark_cells(const Block2D<const T>& b, bool* mask, int64_t* col_counts, Is is) {
  if (PerColumn)
    for (int64_t j = 0; j < b.d; ++j) col_counts[j] = 0;
  int64_t total = 0;
  for (int64_t i = 0; i < b.n; ++i) {
    const T* row = b.data + i * b.s0;
    bool* m = mask + i * b.d;
    for (int64_t j = 0; j < b.d; ++j) {
      const bool v = is(row[j * b.s1]);
      m[j] = v;
      if (PerColumn)
        col_counts[j] += v;
      else
        total += v;
    }
  }
  if (PerColumn)
    for (int64_t j = 0; j < b.d; ++j) total += col_counts[j];
  return total;
}

// Marks the cells equal to +inf or -inf; returns how many there are.
template <typename T>
inline int64_t mark_inf(const Block2D<const T>& b, bool* mask) {
  return mark_cells<false>(b, mask, nullptr, [](T v) { return std::isinf(v); });
}

// Sets the cells where the mask is set to NaN.
template <typename T>
inline void set_nan_where(const Block2D<T>& b, const bool* mask) {
  const T nan = std::numeric_limits<T>::quiet_NaN();
  for (int64_t i = 0; i < b.n; ++i) {
    T* row = b.data + i * b.s0;
    const bool* m = mask + i * b.d;
    for (int64_t j = 0; j < b.d; ++j)
      if (m[j]) row[j * b.s1] = nan;
  }
}

// Marks the NaN cells and counts them per column; returns the total.
template <typename T>
inline int64_t mark_nan(const Block2D<const T>& b, bool* mask, int64_t* col_counts) {
  return mark_cells<true>(b, mask, col_counts, [](T v) { return std::isnan(v); });
}

// Per-column counts of set cells of a row-major mask.
inline void mask_col_counts(const bool* mask, int64_t n, int64_t d, int64_t* counts) {
  for (int64_t j = 0; j < d; ++j) counts[j] = 0;
  for (int64_t i = 0; i < n; ++i) {
    const bool* m = mask + i * d;
    for (int64_t j = 0; j < d; ++j) counts[j] += m[j];
  }
}

// Positions of the rows with at least one set cell, ascending.
inline std::vector<int64_t> rows_with_any(const bool* mask, int64_t n, int64_t d) {
  std::vector<int64_t> rows;
  for (int64_t i = 0; i < n; ++i) {
    const bool* m = mask + i * d;
    for (int64_t j = 0; j < d; ++j)
      if (m[j]) {
        rows.push_back(i);
        break;
      }
  }
  return rows;
}

// Sum and count (or weight total) of the cells of column j that `skip(i, x)`
// leaves (x the cell's value as a double). With weights the sum is weighted
// and `wsum` the weight total.
template <typename T, class Skip>
inline void column_sum_unless(const Block2D<const T>& b, int64_t j, const double* w, Skip skip,
                              double& sum, double& wsum, int64_t& observed) {
  sum = 0.0;
  wsum = 0.0;
  observed = 0;
  for (int64_t i = 0; i < b.n; ++i) {
    const double x = static_cast<double>(b.data[i * b.s0 + j * b.s1]);
    if (skip(i, x)) continue;
    ++observed;
    if (w) {
      sum += w[i] * x;
      wsum += w[i];
    } else {
      sum += x;
      wsum += 1.0;
    }
  }
}

// Sum and count (or weight total) of the cells of column j the mask leaves
// unset (mask: n x d, row-major).
template <typename T>
inline void column_observed_sum(const Block2D<const T>& b, int64_t j, const bool* mask,
                                const double* w, double& sum, double& wsum, int64_t& observed) {
  column_sum_unless(b, j, w, [&](int64_t i, double) { return mask[i * b.d + j]; }, sum, wsum,
                    observed);
}

// Sum and count (or weight total) of the non-NaN cells of column j.
template <typename T>
inline void column_nan_skipping_sum(const Block2D<const T>& b, int64_t j, const double* w,
                                    double& sum, double& wsum, int64_t& observed) {
  column_sum_unless(b, j, w, [](int64_t, double x) { return std::isnan(x); }, sum, wsum,
                    observed);
}

// Writes `repl[j]` into the masked cells of every column j with `fill[j]` set.
template <typename T>
inline void fill_masked(const Block2D<T>& b, const bool* mask, const double* repl,
                        const bool* fill) {
  std::vector<T> r(static_cast<size_t>(b.d));
  bool any = false;
  for (int64_t j = 0; j < b.d; ++j) {
    r[j] = static_cast<T>(repl[j]);
    any = any || fill[j];
  }
  if (!any) return;
  for (int64_t i = 0; i < b.n; ++i) {
    T* row = b.data + i * b.s0;
    const bool* m = mask + i * b.d;
    for (int64_t j = 0; j < b.d; ++j)
      if (m[j] && fill[j]) row[j * b.s1] = r[j];
  }
}

}  // namespace kernels
}  // namespace vm

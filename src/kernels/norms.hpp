// Row and column Euclidean norms over dense and compressed sparse buffers.
// Accumulation is in double whatever the element type.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vm {
namespace kernels {

// Dense C-ordered n x d matrix: out[i] = ||row i|| (n entries).
template <typename T, typename O>
inline void dense_row_norms(const T* a, std::size_t n, std::size_t d, O* out) {
  for (std::size_t i = 0; i < n; ++i) {
    const T* r = a + i * d;
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    std::size_t j = 0;
    for (; j + 4 <= d; j += 4) {
      double x0 = r[j], x1 = r[j + 1], x2 = r[j + 2], x3 = r[j + 3];
      s0 += x0 * x0;
      s1 += x1 * x1;
      s2 += x2 * x2;
      s3 += x3 * x3;
    }
    for (; j < d; ++j) {
      double x = r[j];
      s0 += x * x;
    }
    out[i] = static_cast<O>(std::sqrt((s0 + s1) + (s2 + s3)));
  }
}

// Dense C-ordered n x d matrix: out[j] = ||column j|| (d entries).
template <typename T, typename O>
inline void dense_col_norms(const T* a, std::size_t n, std::size_t d, O* out) {
  std::vector<double> acc(d, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const T* r = a + i * d;
    for (std::size_t j = 0; j < d; ++j) {
      double x = r[j];
      acc[j] += x * x;
    }
  }
  for (std::size_t j = 0; j < d; ++j) out[j] = static_cast<O>(std::sqrt(acc[j]));
}

// Compressed sparse matrix (CSR rows or CSC columns) with `n_major` major
// slices: norm of each major slice.
template <typename T, typename I, typename O>
inline void compressed_major_norms(const T* data, const I* indptr, std::size_t n_major, O* out) {
  for (std::size_t i = 0; i < n_major; ++i) {
    double s = 0;
    for (I k = indptr[i]; k < indptr[i + 1]; ++k) {
      double x = data[k];
      s += x * x;
    }
    out[i] = static_cast<O>(std::sqrt(s));
  }
}

// Compressed sparse matrix: norm along the minor axis (CSR columns, CSC rows).
template <typename T, typename I, typename O>
inline void compressed_minor_norms(const T* data, const I* indices, std::size_t nnz,
                                   std::size_t n_minor, O* out) {
  std::vector<double> acc(n_minor, 0.0);
  for (std::size_t k = 0; k < nnz; ++k) {
    double x = data[k];
    acc[static_cast<std::size_t>(indices[k])] += x * x;
  }
  for (std::size_t j = 0; j < n_minor; ++j) out[j] = static_cast<O>(std::sqrt(acc[j]));
}

}  // namespace kernels
}  // namespace vm

// Per-row kernels of the SVD-family sensitivities: squared row norms of a
// basis (leverage scores), column-share scores and the signed bucket sums of a
// count sketch. Plain C++ over strided buffers, safe to run without the GIL.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vm {
namespace kernels {

// A dense two-dimensional view with strides counted in elements.
template <typename T>
struct Dense2D {
  const T* data;
  std::ptrdiff_t rows, cols;
  std::ptrdiff_t rs, cs;  // element strides of rows and columns
  const T& at(std::ptrdiff_t i, std::ptrdiff_t j) const { return data[i * rs + j * cs]; }
};

// A CSR matrix; indices may be 32 or 64 bit.
template <typename T, typename I>
struct Csr {
  const T* data;
  const I* indices;
  const I* indptr;
  std::ptrdiff_t rows, cols;
};

// sum_j a[j] * a[j] * c[j] over a strided row, in double, with four
// partial sums so that the additions overlap.
template <typename T, typename C>
inline double weighted_sq_sum(const T* a, std::ptrdiff_t stride, std::ptrdiff_t len, C c) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  std::ptrdiff_t j = 0;
  for (; j + 4 <= len; j += 4) {
    const double v0 = static_cast<double>(a[j * stride]);
    const double v1 = static_cast<double>(a[(j + 1) * stride]);
    const double v2 = static_cast<double>(a[(j + 2) * stride]);
    const double v3 = static_cast<double>(a[(j + 3) * stride]);
    s0 += v0 * v0 * c(j);
    s1 += v1 * v1 * c(j + 1);
    s2 += v2 * v2 * c(j + 2);
    s3 += v3 * v3 * c(j + 3);
  }
  for (; j < len; ++j) {
    const double v = static_cast<double>(a[j * stride]);
    s0 += v * v * c(j);
  }
  return (s0 + s1) + (s2 + s3);
}

// out[i] = sum_j U[i, j]^2, accumulated in double.
template <typename T, typename O>
inline void row_sq_norms(const Dense2D<T>& U, O* out) {
  auto one = [](std::ptrdiff_t) { return 1.0; };
  for (std::ptrdiff_t i = 0; i < U.rows; ++i)
    out[i] = static_cast<O>(weighted_sq_sum(U.data + i * U.rs, U.cs, U.cols, one));
}

// Column-share scores: out[i] = sum_j x_ij^2 / (sum_k x_kj^2 + eps).
// Returns false when X holds a non-finite value (nothing sound to report).
template <typename T, typename O>
inline bool column_share_dense(const Dense2D<T>& X, double eps, O* out) {
  std::vector<double> col(static_cast<std::size_t>(X.cols), 0.0);
  double* c = col.data();
  for (std::ptrdiff_t i = 0; i < X.rows; ++i) {
    const T* row = X.data + i * X.rs;
    if (X.cs == 1) {
      for (std::ptrdiff_t j = 0; j < X.cols; ++j) {
        const double v = static_cast<double>(row[j]);
        c[j] += v * v;
      }
    } else {
      for (std::ptrdiff_t j = 0; j < X.cols; ++j) {
        const double v = static_cast<double>(row[j * X.cs]);
        c[j] += v * v;
      }
    }
  }
  // A NaN or infinite entry leaves its column total non-finite.
  for (auto& t : col) {
    if (!std::isfinite(t)) return false;
    t = 1.0 / (t + eps);
  }
  auto share = [c](std::ptrdiff_t j) { return c[j]; };
  for (std::ptrdiff_t i = 0; i < X.rows; ++i)
    out[i] = static_cast<O>(weighted_sq_sum(X.data + i * X.rs, X.cs, X.cols, share));
  return true;
}

// Same scores on a CSR matrix whose entries are unique per (row, column).
template <typename T, typename I, typename O>
inline bool column_share_csr(const Csr<T, I>& X, double eps, O* out) {
  std::vector<double> col(static_cast<std::size_t>(X.cols), 0.0);
  const std::ptrdiff_t nnz = static_cast<std::ptrdiff_t>(X.indptr[X.rows]);
  for (std::ptrdiff_t p = 0; p < nnz; ++p) {
    double v = static_cast<double>(X.data[p]);
    if (!std::isfinite(v)) return false;
    col[static_cast<std::size_t>(X.indices[p])] += v * v;
  }
  for (auto& c : col) c = 1.0 / (c + eps);
  for (std::ptrdiff_t i = 0; i < X.rows; ++i) {
    double s = 0.0;
    for (I p = X.indptr[i]; p < X.indptr[i + 1]; ++p) {
      double v = static_cast<double>(X.data[p]);
      s += v * v * col[static_cast<std::size_t>(X.indices[p])];
    }
    out[i] = static_cast<O>(s);
  }
  return true;
}

// Count sketch S·X: sketch row bucket[r] += sign[r] * X[r]. `sketch` is a
// zeroed C-contiguous (n_buckets x cols) buffer. Returns false on a
// non-finite entry of X or a bucket outside [0, n_buckets).
template <typename T>
inline bool count_sketch_dense(const Dense2D<T>& X, const std::int64_t* bucket,
                               const double* sign, std::int64_t n_buckets, double* sketch) {
  for (std::ptrdiff_t r = 0; r < X.rows; ++r) {
    const std::int64_t b = bucket[r];
    if (b < 0 || b >= n_buckets) return false;
    double* dst = sketch + b * X.cols;
    const double s = sign[r];
    for (std::ptrdiff_t j = 0; j < X.cols; ++j) {
      double v = static_cast<double>(X.at(r, j));
      if (!std::isfinite(v)) return false;
      dst[j] += s * v;
    }
  }
  return true;
}

template <typename T, typename I>
inline bool count_sketch_csr(const Csr<T, I>& X, const std::int64_t* bucket, const double* sign,
                             std::int64_t n_buckets, double* sketch) {
  for (std::ptrdiff_t r = 0; r < X.rows; ++r) {
    const std::int64_t b = bucket[r];
    if (b < 0 || b >= n_buckets) return false;
    double* dst = sketch + b * X.cols;
    const double s = sign[r];
    for (I p = X.indptr[r]; p < X.indptr[r + 1]; ++p) {
      double v = static_cast<double>(X.data[p]);
      if (!std::isfinite(v)) return false;
      dst[X.indices[p]] += s * v;
    }
  }
  return true;
}

// acc[i] += v[i].
template <typename T>
inline void accumulate(double* acc, const T* v, std::ptrdiff_t n) {
  for (std::ptrdiff_t i = 0; i < n; ++i) acc[i] += static_cast<double>(v[i]);
}

}  // namespace kernels
}  // namespace vm

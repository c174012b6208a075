// Row views over a data matrix as numpy and scipy hold it: dense with any
// byte strides, or CSR. Kernels read rows through these views, so one caller
// can hand the same matrix to every kernel.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace vm::kernels {

// Dense rows: element (i, j) lives at base + i * row_stride + j * col_stride
// (strides in bytes, as numpy gives them).
template <typename T>
struct DenseRows {
  const char* base;
  int64_t n, d;
  int64_t row_stride, col_stride;

  // Row i as d adjacent elements; only for views with contiguous columns.
  const T* row(int64_t i) const { return reinterpret_cast<const T*>(base + i * row_stride); }
  bool contiguous_columns() const { return col_stride == static_cast<int64_t>(sizeof(T)); }
  T at(int64_t i, int64_t j) const {
    return *reinterpret_cast<const T*>(base + i * row_stride + j * col_stride);
  }
};

// A C-contiguous n x d matrix.
template <typename T>
inline DenseRows<T> dense_rows(const T* data, int64_t n, int64_t d) {
  return DenseRows<T>{reinterpret_cast<const char*>(data), n, d,
                      d * static_cast<int64_t>(sizeof(T)), static_cast<int64_t>(sizeof(T))};
}

// CSR rows with values T and indices I.
template <typename T, typename I = int64_t>
struct CsrRows {
  const T* data;
  const I* indices;
  const I* indptr;
  int64_t n, d;
};

template <class Rows>
struct is_csr_rows : std::false_type {};
template <typename T, typename I>
struct is_csr_rows<CsrRows<T, I>> : std::true_type {};

// Row i as d doubles in out.
template <typename T>
inline void copy_row(const DenseRows<T>& X, int64_t i, double* out) {
  if (X.contiguous_columns()) {
    const T* r = X.row(i);
    for (int64_t j = 0; j < X.d; ++j) out[j] = static_cast<double>(r[j]);
  } else {
    for (int64_t j = 0; j < X.d; ++j) out[j] = static_cast<double>(X.at(i, j));
  }
}

// Row i as d doubles in out; entries of one column add up.
template <typename T, typename I>
inline void copy_row(const CsrRows<T, I>& X, int64_t i, double* out) {
  std::fill(out, out + X.d, 0.0);
  for (I k = X.indptr[i]; k < X.indptr[i + 1]; ++k) out[X.indices[k]] += X.data[k];
}

// Calls f(i, row) for the rows begin .. end-1 in order, row pointing at d
// doubles: a contiguous float64 row is read in place, other rows are copied
// into a buffer.
template <typename T, class F>
inline void for_each_row_in(const DenseRows<T>& X, int64_t begin, int64_t end, F&& f) {
  const bool direct = std::is_same<T, double>::value && X.contiguous_columns();
  std::vector<double> buf(direct ? 0 : static_cast<size_t>(X.d));
  for (int64_t i = begin; i < end; ++i) {
    if (direct) {
      f(i, reinterpret_cast<const double*>(X.row(i)));
      continue;
    }
    copy_row(X, i, buf.data());
    f(i, static_cast<const double*>(buf.data()));
  }
}

// The same over CSR rows without duplicate entries: each row is scattered
// into a zeroed buffer and cleared again afterwards.
template <typename T, typename I, class F>
inline void for_each_row_in(const CsrRows<T, I>& X, int64_t begin, int64_t end, F&& f) {
  std::vector<double> buf(static_cast<size_t>(X.d), 0.0);
  for (int64_t i = begin; i < end; ++i) {
    const I lo = X.indptr[i], hi = X.indptr[i + 1];
    for (I p = lo; p < hi; ++p) buf[X.indices[p]] = static_cast<double>(X.data[p]);
    f(i, static_cast<const double*>(buf.data()));
    for (I p = lo; p < hi; ++p) buf[X.indices[p]] = 0.0;
  }
}

// Every row in order.
template <class Rows, class F>
inline void for_each_row(const Rows& X, F&& f) {
  for_each_row_in(X, 0, X.n, std::forward<F>(f));
}

}  // namespace vm::kernels

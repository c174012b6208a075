// Per-row kernels of the linear-model sensitivities: class weight statistics,
// the weighted class block with its intercept column, squared row norms of an
// orthonormal basis, the logistic and SVM forms of the unified sensitivity,
// and the count sketch of the logit sensitivity.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace vm {
namespace kernels {

// Per class: the weight sum and whether any weight differs from 1. Also the
// total over all rows (rows of code -1 included) and whether a weight is
// negative or NaN.
template <typename W>
inline void class_weight_stats(const W* w, const int64_t* codes, std::size_t n, std::size_t k,
                               double* sums, unsigned char* not_one, double* total,
                               bool* invalid) {
  for (std::size_t c = 0; c < k; ++c) {
    sums[c] = 0.0;
    not_one[c] = 0;
  }
  double t = 0.0;
  bool bad = false;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = static_cast<double>(w[i]);
    t += v;
    if (!(v >= 0.0)) bad = true;
    const int64_t c = codes[i];
    if (c < 0) continue;
    sums[c] += v;
    if (w[i] != W(1)) not_one[c] = 1;
  }
  *total = t;
  *invalid = bad;
}

// Rows `rows` (m of them) of the C-ordered n x d matrix X, each followed by a
// 1, written column-major into out (m x (d + 1)). With `w`, every row
// (its trailing 1 included) is multiplied by sqrt(w[row]).
template <typename TI, typename TO, typename W>
inline void gather_extended(const TI* X, std::size_t d, const int64_t* rows, std::size_t m,
                            const W* w, TO* out) {
  constexpr std::size_t B = 256;
  TO scale[B];
  for (std::size_t r0 = 0; r0 < m; r0 += B) {
    const std::size_t r1 = std::min(m, r0 + B);
    for (std::size_t r = r0; r < r1; ++r)
      scale[r - r0] = w ? static_cast<TO>(std::sqrt(static_cast<double>(w[rows[r]]))) : TO(1);
    for (std::size_t j = 0; j < d; ++j) {
      TO* col = out + j * m;
      for (std::size_t r = r0; r < r1; ++r)
        col[r] = static_cast<TO>(X[static_cast<std::size_t>(rows[r]) * d + j]) * scale[r - r0];
    }
    TO* col = out + d * m;
    for (std::size_t r = r0; r < r1; ++r) col[r] = scale[r - r0];
  }
}

// Squared Euclidean norm of every row of an m x k matrix with element strides
// (rs between rows, cs between columns).
template <typename T>
inline void row_sq_norms(const T* u, std::ptrdiff_t rs, std::ptrdiff_t cs, std::size_t m,
                         std::size_t k, double* r2) {
  for (std::size_t i = 0; i < m; ++i) r2[i] = 0.0;
  if (rs == 1) {
    for (std::size_t j = 0; j < k; ++j) {
      const T* c = u + static_cast<std::ptrdiff_t>(j) * cs;
      for (std::size_t i = 0; i < m; ++i) {
        const double x = static_cast<double>(c[i]);
        r2[i] += x * x;
      }
    }
    return;
  }
  for (std::size_t i = 0; i < m; ++i) {
    const T* r = u + static_cast<std::ptrdiff_t>(i) * rs;
    double s = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      const double x = static_cast<double>(r[static_cast<std::ptrdiff_t>(j) * cs]);
      s += x * x;
    }
    r2[i] = s;
  }
}

// Logistic form: out[g] = (32/lam) * (2 w[g] / W + r2[i]) * W for the i-th
// row, g = rows[i] (or i without rows). A class of weight sum 0 gets 0.
template <typename W>
inline void unified_lg_rows(const double* r2, std::size_t m, const int64_t* rows, const W* w,
                            double w_sum, double lam, double* out) {
  if (w_sum == 0.0) {
    for (std::size_t i = 0; i < m; ++i) out[rows ? rows[i] : static_cast<int64_t>(i)] = 0.0;
    return;
  }
  const double a = 32.0 / lam;
  for (std::size_t i = 0; i < m; ++i) {
    const int64_t g = rows ? rows[i] : static_cast<int64_t>(i);
    const double wi = static_cast<double>(w[g]);
    out[g] = (a * ((2.0 * wi) / w_sum + r2[i])) * w_sum;
  }
}

// SVM form with class weight W and complement weight V:
// max(9w/W, 2w/V) + 13w/(4W) + (125(W+V)/(4 lam)) (r2 + w/(W+V)).
// Without a complement (V = 0) the 2w/V term is left out; a class of weight
// sum 0 gets 0.
template <typename W>
inline void unified_svm_rows(const double* r2, std::size_t m, const int64_t* rows, const W* w,
                             double w_sum, double w_comp, double lam, double* out) {
  if (w_sum == 0.0) {
    for (std::size_t i = 0; i < m; ++i) out[rows ? rows[i] : static_cast<int64_t>(i)] = 0.0;
    return;
  }
  const double total = w_sum + w_comp;
  const double kk = (125.0 * total) / (4.0 * lam);
  const bool has_comp = w_comp != 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    const int64_t g = rows ? rows[i] : static_cast<int64_t>(i);
    const double wi = static_cast<double>(w[g]);
    double mm = (9.0 * wi) / w_sum;
    if (has_comp) mm = std::max(mm, (2.0 * wi) / w_comp);
    const double h = mm + (13.0 * wi) / (4.0 * w_sum);
    out[g] = h + kk * (r2[i] + wi / total);
  }
}

// Count sketch: S[bucket[i]] += sign[i] * row i of the C-ordered n x d matrix A
// (S is sketch_rows x d, row-major, accumulated in double).
template <typename T>
inline void count_sketch(const T* A, std::size_t n, std::size_t d, const int64_t* bucket,
                         const double* sign, double* S) {
  for (std::size_t i = 0; i < n; ++i) {
    const double g = sign[i];
    const T* a = A + i * d;
    double* s = S + static_cast<std::size_t>(bucket[i]) * d;
    for (std::size_t j = 0; j < d; ++j) s[j] += g * static_cast<double>(a[j]);
  }
}

}  // namespace kernels
}  // namespace vm

// Leaf refinement of trained trees from a reference sample: the rows of every
// leaf (from the leaf index a booster or tree predicts for each row), the
// per-leaf sums of residuals, gradients and hessians, and the leaf values
// they give (a regularised mean of residuals, or a Newton step).
//
// Leaf indexes arrive as an n x stride matrix (row-major) of which one column
// is read; an index outside [0, n_slots) makes a kernel return false, so that
// no sum is ever written out of range.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace vm {
namespace kernels {

// Per-leaf sums of a regression refinement. `rows` counts every row that
// reaches the leaf, `finite` those whose residual is finite; `sum` adds
// residual x weight over the finite ones (weight 1 when `w` is null).
struct ResidualSums {
  double* sum;
  int64_t* rows;
  int64_t* finite;
};

inline bool residual_sums(const int64_t* leaf, std::size_t stride, std::size_t col,
                          std::size_t n, const double* resid, const double* w,
                          std::size_t n_slots, ResidualSums out) {
  for (std::size_t s = 0; s < n_slots; ++s) {
    out.sum[s] = 0.0;
    out.rows[s] = 0;
    out.finite[s] = 0;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const int64_t s = leaf[i * stride + col];
    if (s < 0 || static_cast<std::size_t>(s) >= n_slots) return false;
    ++out.rows[s];
    const double r = resid[i];
    if (!std::isfinite(r)) continue;
    ++out.finite[s];
    out.sum[s] += w ? r * w[i] : r;
  }
  return true;
}

// Per-leaf sums of the weighted mean of a single tree: sum of w x y, sum of
// w and the row count (weight 1 when `w` is null).
inline bool weighted_target_sums(const int64_t* leaf, std::size_t n, const double* y,
                                 const double* w, std::size_t n_slots, double* wy, double* ws,
                                 int64_t* rows) {
  for (std::size_t s = 0; s < n_slots; ++s) {
    wy[s] = 0.0;
    ws[s] = 0.0;
    rows[s] = 0;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const int64_t s = leaf[i];
    if (s < 0 || static_cast<std::size_t>(s) >= n_slots) return false;
    const double wi = w ? w[i] : 1.0;
    ++rows[s];
    wy[s] += wi * y[i];
    ws[s] += wi;
  }
  return true;
}

// Log-loss gradients and hessians of one tree (column `col` of the leaf
// matrix), summed per leaf. The probability of a row is p[i * p_stride + col]
// or, when `p` is null, the constant p0. The target is y[i] (two classes,
// `y` not null) or 1 exactly when codes[i] == col (one tree per class).
// grad = p - target, hess = ct * p * (1 - p).
struct GradHessInput {
  const int64_t* leaf;
  std::size_t leaf_stride;
  std::size_t col;
  std::size_t n;
  const double* p;
  std::size_t p_stride;
  double p0;
  const double* y;
  const int64_t* codes;
  double ct;
};

inline bool grad_hess_sums(const GradHessInput& in, std::size_t n_slots, double* g, double* h) {
  for (std::size_t s = 0; s < n_slots; ++s) {
    g[s] = 0.0;
    h[s] = 0.0;
  }
  const int64_t col = static_cast<int64_t>(in.col);
  for (std::size_t i = 0; i < in.n; ++i) {
    const int64_t s = in.leaf[i * in.leaf_stride + in.col];
    if (s < 0 || static_cast<std::size_t>(s) >= n_slots) return false;
    const double p = in.p ? in.p[i * in.p_stride + in.col] : in.p0;
    const double t = in.y ? in.y[i] : (in.codes[i] == col ? 1.0 : 0.0);
    g[s] += p - t;
    h[s] += in.ct * p * (1.0 - p);
  }
  return true;
}

// The L1 step of the refinement: a sum above alpha moves down by alpha, any
// other sum (a sum between -alpha and alpha included) moves up by alpha.
inline double l1_step(double s, double alpha) { return s > alpha ? s - alpha : s + alpha; }

// Regression leaf values: step(sum) / (finite + lambda) x lr. A leaf gets a
// value (write[s] = 1) when some row reaches it and the divisor is not zero;
// a leaf all of whose residuals are non-finite gets `nonfinite_value` instead
// when that is not NaN, else it is left as it is (a NaN value means keep).
inline void regression_values(const ResidualSums& sums, std::size_t n_slots, double alpha,
                              double lambda, double lr, double nonfinite_value, double* value,
                              uint8_t* write) {
  for (std::size_t s = 0; s < n_slots; ++s) {
    write[s] = 0;
    value[s] = 0.0;
    if (sums.rows[s] == 0) continue;
    if (sums.finite[s] == 0 && !std::isnan(nonfinite_value)) {
      value[s] = nonfinite_value;
      write[s] = 1;
      continue;
    }
    const double denom = static_cast<double>(sums.finite[s]) + lambda;
    if (denom == 0.0) continue;
    value[s] = l1_step(sums.sum[s], alpha) / denom * lr;
    write[s] = 1;
  }
}

// Newton-step leaf values: -step(g) / (h + lambda) x lr, for every leaf whose
// divisor is not zero (reached or not).
inline void newton_values(const double* g, const double* h, std::size_t n_slots, double alpha,
                          double lambda, double lr, double* value, uint8_t* write) {
  for (std::size_t s = 0; s < n_slots; ++s) {
    const double denom = h[s] + lambda;
    write[s] = denom != 0.0;
    value[s] = write[s] ? -l1_step(g[s], alpha) / denom * lr : 0.0;
  }
}

}  // namespace kernels
}  // namespace vm

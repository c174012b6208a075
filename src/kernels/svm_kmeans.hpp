// Kernels of the SVM k-means sensitivity: the weighted soft-margin SVM
// objective and its subgradient, row norms, and the per-row analytical
// k-means bound. Plain C++ over C-ordered double buffers, safe to run without
// the GIL.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace vm {
namespace kernels {

// Margin of row i: y_i * (x_i . v + b).
inline double svm_margin(const double* x, std::size_t d, const double* v, double b, double y) {
  double s = 0.0;
  for (std::size_t j = 0; j < d; ++j) s += x[j] * v[j];
  return y * (s + b);
}

// 0.5 * ||v||^2, through the norm as a library norm gives it.
inline double svm_reg(const double* v, std::size_t d) {
  double s = 0.0;
  for (std::size_t j = 0; j < d; ++j) s += v[j] * v[j];
  const double nv = std::sqrt(s);
  return 0.5 * nv * nv;
}

// (sum w / w_sum) * 0.5 ||v||^2 + C * sum_i w_i max(0, 1 - y_i (x_i . v + b)).
// X: n x d C-ordered.
inline double svm_objective(const double* X, std::size_t n, std::size_t d, const double* y,
                            const double* w, double w_sum, const double* v, double b, double C) {
  double wtot = 0.0, hinge = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    wtot += w[i];
    const double h = 1.0 - svm_margin(X + i * d, d, v, b, y[i]);
    hinge += w[i] * (h > 0.0 ? h : 0.0);
  }
  return (wtot / w_sum) * svm_reg(v, d) + C * hinge;
}

// Subgradient of svm_objective: out[0..d) = (sum w / w_sum) v - C sum_active
// w_i y_i x_i, out[d] = -C sum_active w_i y_i, where row i is active when its
// margin is strictly below 1. `with_intercept` false leaves out[d] unwritten.
inline void svm_gradient(const double* X, std::size_t n, std::size_t d, const double* y,
                         const double* w, double w_sum, const double* v, double b, double C,
                         bool with_intercept, double* out) {
  std::vector<double> acc(d, 0.0);
  double wtot = 0.0, gb = 0.0;
  const double negC = -C;
  for (std::size_t i = 0; i < n; ++i) {
    wtot += w[i];
    const double* x = X + i * d;
    if (svm_margin(x, d, v, b, y[i]) < 1.0) {
      const double c = w[i] * y[i];
      for (std::size_t j = 0; j < d; ++j) acc[j] -= c * x[j];
      gb += w[i] * (y[i] * negC);
    }
  }
  const double ratio = wtot / w_sum;
  for (std::size_t j = 0; j < d; ++j) out[j] = ratio * v[j] + C * acc[j];
  if (with_intercept) out[d] = gb;
}

// Euclidean norm of every row of an n x d C-ordered matrix; returns the largest
// (NaN when any norm is NaN).
inline double row_norms_max(const double* X, std::size_t n, std::size_t d) {
  double best = 0.0;
  bool nan = false;
  for (std::size_t i = 0; i < n; ++i) {
    const double* x = X + i * d;
    double s = 0.0;
    for (std::size_t j = 0; j < d; ++j) s += x[j] * x[j];
    const double r = std::sqrt(s);
    if (std::isnan(r)) nan = true;
    if (r > best) best = r;
  }
  return nan ? std::numeric_limits<double>::quiet_NaN() : best;
}

// NaN-propagating maximum and minimum (as elementwise array maxima give them).
inline double nan_max(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  return a > b ? a : b;
}
inline double nan_min(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  return a < b ? a : b;
}

// Analytical k-means bound of every row for one clustering.
// X: n x d, centers: k x d (C-ordered), labels in [0, k), w: n weights.
// With W = w_sum_all, s the weight of the row's cluster and r the distance of
// the row to its centre:
//   a = (W - s) / (2 W s),  p = max(3a, 4.5 (sqrt(4a^2 + 2 r^2 / (9 opt)) - 2a)),
//   out = clamp(1/s + p, 0, 1).
// Non-finite results (a cluster of zero weight, opt = 0 on a centre) are
// replaced by 1.0, the upper clamp; the count of replaced rows is returned.
inline std::size_t kmeans_bound(const double* X, std::size_t n, std::size_t d,
                                const double* centers, std::size_t k,
                                const std::int64_t* labels, const double* w, double w_sum_all,
                                double opt, double* out) {
  std::vector<double> cluster_w(k, 0.0);
  for (std::size_t i = 0; i < n; ++i) cluster_w[static_cast<std::size_t>(labels[i])] += w[i];
  const double two_w = 2.0 * w_sum_all;
  const double nine_opt = 9.0 * opt;
  std::size_t replaced = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t c = static_cast<std::size_t>(labels[i]);
    const double s = cluster_w[c];
    const double* x = X + i * d;
    const double* ctr = centers + c * d;
    double q = 0.0;
    for (std::size_t j = 0; j < d; ++j) {
      const double delta = ctr[j] - x[j];
      q += delta * delta;
    }
    const double r = std::sqrt(q);
    const double a = (w_sum_all - s) / (two_w * s);
    double p = 4.5 * (std::sqrt(4.0 * a * a + (2.0 * r * r) / nine_opt) - 2.0 * a);
    p = nan_max(3.0 * a, p);
    double e = 1.0 / s + p;
    e = nan_min(e, 1.0);
    e = nan_max(e, 0.0);
    if (!std::isfinite(e)) {
      e = 1.0;
      ++replaced;
    }
    out[i] = e;
  }
  return replaced;
}

}  // namespace kernels
}  // namespace vm

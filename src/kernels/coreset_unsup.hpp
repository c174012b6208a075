// Per-row sensitivity formulas of the uniform, GMM and NMF coresets, as plain
// loops over contiguous buffers (no Python types: callers release the GIL).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace vm {
namespace kernels {

// Cascade summation with the same blocking as numpy's float reductions, so
// sums keep numpy's accuracy (and usually its exact value).
inline double pairwise_sum_tail(const double* a, int64_t n) {
  if (n < 8) {
    double res = 0.0;
    for (int64_t i = 0; i < n; ++i) res += a[i];
    return res;
  }
  if (n <= 128) {
    double r[8];
    for (int j = 0; j < 8; ++j) r[j] = a[j];
    int64_t i = 8;
    for (; i < n - (n % 8); i += 8)
      for (int j = 0; j < 8; ++j) r[j] += a[i + j];
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  int64_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_sum_tail(a, n2) + pairwise_sum_tail(a + n2, n - n2);
}

// Sum of a vector: the first entry plus the cascade sum of the rest (how a
// numpy reduction without an initial value proceeds). 0.0 when empty.
inline double vector_sum(const double* a, int64_t n) {
  if (n <= 0) return 0.0;
  return a[0] + pairwise_sum_tail(a + 1, n - 1);
}

// ---------------------------------------------------------------------------
// Cluster-uniform sensitivity: every row gets k times the number of rows that
// share its label. Labels outside 0..k-1 count for nothing and keep k.
inline void cluster_count_sensitivity(const int64_t* labels, int64_t n, int64_t k,
                                      double* out) {
  std::vector<int64_t> counts(k > 0 ? static_cast<size_t>(k) : 0, 0);
  for (int64_t i = 0; i < n; ++i) {
    int64_t c = labels[i];
    if (c >= 0 && c < k) ++counts[static_cast<size_t>(c)];
  }
  const double kd = static_cast<double>(k);
  for (int64_t i = 0; i < n; ++i) {
    int64_t c = labels[i];
    out[i] = (c >= 0 && c < k) ? kd * static_cast<double>(counts[static_cast<size_t>(c)]) : kd;
  }
}

// ---------------------------------------------------------------------------
// GMM sensitivity from the n x k matrix of row-to-centre distances:
//   s(i) = d(i) / sum_j d(j) + 5 / W(c(i)),
// c(i) the nearest centre (lowest index on ties, a NaN distance counts as the
// nearest as in numpy's argmin), d(i) the distance to it, W(c) the total weight
// of the rows of cluster c. A term whose denominator is zero is zero.
inline void gmm_sensitivity(const double* dists, const double* w, int64_t n, int64_t k,
                            double* out) {
  std::vector<int64_t> label(static_cast<size_t>(n));
  std::vector<double> cd(static_cast<size_t>(n));
  std::vector<double> size(static_cast<size_t>(k), 0.0);
  for (int64_t i = 0; i < n; ++i) {
    const double* row = dists + i * k;
    int64_t best = 0;
    double bv = row[0];
    if (!std::isnan(bv)) {
      for (int64_t j = 1; j < k; ++j) {
        double v = row[j];
        if (std::isnan(v)) { best = j; bv = v; break; }
        if (v < bv) { best = j; bv = v; }
      }
    }
    label[static_cast<size_t>(i)] = best;
    cd[static_cast<size_t>(i)] = bv;
    size[static_cast<size_t>(best)] += w[i];
  }
  const double total = vector_sum(cd.data(), n);
  for (int64_t i = 0; i < n; ++i) {
    double s = total != 0.0 ? cd[static_cast<size_t>(i)] / total : 0.0;
    double cs = size[static_cast<size_t>(label[static_cast<size_t>(i)])];
    s += cs != 0.0 ? 5.0 / cs : 0.0;
    out[i] = s;
  }
}

// ---------------------------------------------------------------------------
// Vector norms of the rows of an n x d matrix with the order rules of numpy's
// `linalg.norm` for vectors: inf (largest magnitude), -inf (smallest), 0
// (count of non-zero entries), 1, 2, and (sum |x|^q)^(1/q) otherwise.
inline void row_norms(const double* X, int64_t n, int64_t d, double q, double* out) {
  std::vector<double> buf(static_cast<size_t>(d));
  for (int64_t i = 0; i < n; ++i) {
    const double* row = X + i * d;
    double r;
    if (std::isinf(q) && q > 0) {
      r = d > 0 ? std::fabs(row[0]) : 0.0;
      for (int64_t j = 1; j < d; ++j) r = std::fmax(r, std::fabs(row[j]));
    } else if (std::isinf(q)) {
      r = d > 0 ? std::fabs(row[0]) : 0.0;
      for (int64_t j = 1; j < d; ++j) r = std::fmin(r, std::fabs(row[j]));
    } else if (q == 0.0) {
      r = 0.0;
      for (int64_t j = 0; j < d; ++j) r += row[j] != 0.0 ? 1.0 : 0.0;
    } else if (q == 1.0) {
      for (int64_t j = 0; j < d; ++j) buf[static_cast<size_t>(j)] = std::fabs(row[j]);
      r = vector_sum(buf.data(), d);
    } else if (q == 2.0) {
      for (int64_t j = 0; j < d; ++j) buf[static_cast<size_t>(j)] = row[j] * row[j];
      r = std::sqrt(vector_sum(buf.data(), d));
    } else {
      for (int64_t j = 0; j < d; ++j)
        buf[static_cast<size_t>(j)] = std::pow(std::fabs(row[j]), q);
      r = std::pow(vector_sum(buf.data(), d), 1.0 / q);
    }
    out[i] = r;
  }
}

// x^q as numpy's power computes it for the orders used here.
inline double power_q(double x, double q) {
  if (q == 2.0) return x * x;
  return std::pow(x, q);
}

// Distance of rows from a set of directions through the origin:
//   | norm_p^q - proj^q |^(1/q)
// with norm_p the row norms and proj the norms of the rows of projections
// (both of order q). `root` is 1/q, formed by the caller.
inline void distance_from_projections(const double* norm_p, const double* proj_norm,
                                      int64_t n, double q, double root, double* out) {
  for (int64_t i = 0; i < n; ++i) {
    double v = std::fabs(-power_q(proj_norm[i], q) + power_q(norm_p[i], q));
    out[i] = (q == 2.0) ? std::sqrt(v) : std::pow(v, root);
  }
}

// NMF sensitivity from the distances of the rows to the component span and
// the n x k projections rho on the raw components:
//   s(i) = 2 up1(i)/sum(up1) + 4 up2(i)/sum(up2) + 16/n,
// up1 = dist^2, up2 = ||rho_i - mean(rho)||^2. A term whose denominator is
// zero is zero.
inline void nmf_sensitivity(const double* dist, const double* rho, int64_t n, int64_t k,
                            double* out) {
  std::vector<double> alpha(static_cast<size_t>(k), 0.0);
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = 0; j < k; ++j) alpha[static_cast<size_t>(j)] += rho[i * k + j];
  for (int64_t j = 0; j < k; ++j) alpha[static_cast<size_t>(j)] /= static_cast<double>(n);

  std::vector<double> up1(static_cast<size_t>(n)), up2(static_cast<size_t>(n));
  std::vector<double> buf(static_cast<size_t>(k));
  for (int64_t i = 0; i < n; ++i) {
    up1[static_cast<size_t>(i)] = dist[i] * dist[i];
    for (int64_t j = 0; j < k; ++j) {
      double c = rho[i * k + j] - alpha[static_cast<size_t>(j)];
      buf[static_cast<size_t>(j)] = c * c;
    }
    double nrm = std::sqrt(vector_sum(buf.data(), k));
    up2[static_cast<size_t>(i)] = nrm * nrm;
  }
  const double down1 = vector_sum(up1.data(), n);
  const double down2 = vector_sum(up2.data(), n);
  const double base = 16.0 / static_cast<double>(n);
  for (int64_t i = 0; i < n; ++i) {
    double t1 = down1 != 0.0 ? 2.0 * up1[static_cast<size_t>(i)] / down1 : 0.0;
    double t2 = down2 != 0.0 ? 4.0 * up2[static_cast<size_t>(i)] / down2 : 0.0;
    out[i] = t1 + t2 + base;
  }
}

// Sum of squared differences of two equally long buffers (the squared
// Frobenius norm of a residual).
inline double squared_residual(const double* a, const double* b, int64_t m) {
  std::vector<double> buf(static_cast<size_t>(m));
  for (int64_t i = 0; i < m; ++i) {
    double r = a[i] - b[i];
    buf[static_cast<size_t>(i)] = r * r;
  }
  return vector_sum(buf.data(), m);
}

}  // namespace kernels
}  // namespace vm

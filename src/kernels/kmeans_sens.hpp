// Per-row k-means sensitivity formulas over raw buffers.
//
// Rows come either from a dense matrix (any byte strides, float or double
// elements) or from a CSR matrix without duplicate entries (kernels/rows.hpp).
// Every kernel sees one row at a time as d contiguous doubles. All
// arithmetic is in double; callers round results to the output precision.
// Nothing here touches Python, so every routine may run with the GIL released.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "kernels/parallel.hpp"
#include "kernels/rows.hpp"

namespace vm {
namespace kernels {

inline double sum(const double* v, int64_t n) {
  double s = 0.0;
  for (int64_t i = 0; i < n; ++i) s += v[i];
  return s;
}

inline double dist2(const double* a, const double* b, int64_t d) {
  double s = 0.0;
  for (int64_t j = 0; j < d; ++j) {
    double t = a[j] - b[j];
    s += t * t;
  }
  return s;
}

// ---------------------------------------------------------------------------
// Lightweight sensitivity.

// Rows per block of the parallel loops (kernels/parallel.hpp); a matrix of
// one block (a tree chunk, say) runs on the calling thread, and partial sums
// are added in block order, so results do not depend on the thread count.
constexpr std::size_t kSensBlock = 16384;

template <class Rows, class F>
inline void for_row_blocks(const Rows& X, F&& f) {
  parallel_blocks(static_cast<std::size_t>(X.n), kSensBlock,
                  [&](std::size_t b, std::size_t lo, std::size_t hi) {
                    f(b, static_cast<int64_t>(lo), static_cast<int64_t>(hi));
                  },
                  hardware_threads());
}

template <class Rows>
inline std::size_t sens_blocks(const Rows& X) {
  return block_count(static_cast<std::size_t>(X.n), kSensBlock);
}

// Weighted column means: mu_j = Σ_i w_i x_ij / w_total.
template <class Rows>
inline void weighted_mean(const Rows& X, const double* w, double w_total, double* mu) {
  const int64_t d = X.d;
  std::vector<double> part(sens_blocks(X) * static_cast<std::size_t>(d), 0.0);
  for_row_blocks(X, [&](std::size_t b, int64_t lo, int64_t hi) {
    double* p = part.data() + b * static_cast<std::size_t>(d);
    for_each_row_in(X, lo, hi, [&](int64_t i, const double* r) {
      const double wi = w[i];
      for (int64_t j = 0; j < d; ++j) p[j] += wi * r[j];
    });
  });
  std::fill(mu, mu + d, 0.0);
  for (std::size_t b = 0; b < sens_blocks(X); ++b)
    for (int64_t j = 0; j < d; ++j) mu[j] += part[b * static_cast<std::size_t>(d) + j];
  for (int64_t j = 0; j < d; ++j) mu[j] /= w_total;
}

// Plain variant: d_i = ||x_i - mu||^2 * w_i and
// s_i = 0.5 * w_i / w_sum + 0.5 * d_i / (di_sum + 1e-20). With compute_mass
// di_sum = Σ d_i is computed and written to *di_sum; otherwise *di_sum is used.
template <class Rows, typename Out>
inline void lightweight_plain(const Rows& X, const double* w, const double* mu, double w_sum,
                              double* di_sum, bool compute_mass, Out* out) {
  std::vector<double> di(static_cast<size_t>(X.n));
  std::vector<double> part(sens_blocks(X), 0.0);
  for_row_blocks(X, [&](std::size_t b, int64_t lo, int64_t hi) {
    double total = 0.0;
    for_each_row_in(X, lo, hi, [&](int64_t i, const double* r) {
      di[i] = dist2(r, mu, X.d) * w[i];
      total += di[i];
    });
    part[b] = total;
  });
  if (compute_mass) {
    double total = 0.0;
    for (double p : part) total += p;
    *di_sum = total;
  }
  const double den = *di_sum + 1e-20;
  for_row_blocks(X, [&](std::size_t, int64_t lo, int64_t hi) {
    for (int64_t i = lo; i < hi; ++i)
      out[i] = static_cast<Out>(0.5 * (w[i] / w_sum) + 0.5 * (di[i] / den));
  });
}

// Per-feature variant: d_ij = (w_i * (x_ij - mu_j))^2, D_j = Σ_i d_ij and
// s_i = 0.5 * w_i / w_sum + Σ_j 0.5 * d_ij / (D_j + 1e-20). D has d entries;
// with compute_mass it is filled first, otherwise it is used as given.
template <class Rows, typename Out>
inline void lightweight_per_feature(const Rows& X, const double* w, const double* mu,
                                    double w_sum, double* D, bool compute_mass, Out* out) {
  const int64_t d = X.d;
  if (compute_mass) {
    std::vector<double> part(sens_blocks(X) * static_cast<std::size_t>(d), 0.0);
    for_row_blocks(X, [&](std::size_t b, int64_t lo, int64_t hi) {
      double* p = part.data() + b * static_cast<std::size_t>(d);
      for_each_row_in(X, lo, hi, [&](int64_t i, const double* r) {
        const double wi = w[i];
        for (int64_t j = 0; j < d; ++j) {
          double t = wi * (r[j] - mu[j]);
          p[j] += t * t;
        }
      });
    });
    std::fill(D, D + d, 0.0);
    for (std::size_t b = 0; b < sens_blocks(X); ++b)
      for (int64_t j = 0; j < d; ++j) D[j] += part[b * static_cast<std::size_t>(d) + j];
  }
  std::vector<double> g(static_cast<size_t>(d));
  for (int64_t j = 0; j < d; ++j) g[j] = 0.5 / (D[j] + 1e-20);
  for_row_blocks(X, [&](std::size_t, int64_t lo, int64_t hi) {
    for_each_row_in(X, lo, hi, [&](int64_t i, const double* r) {
      const double wi = w[i];
      double q = 0.0;
      for (int64_t j = 0; j < d; ++j) {
        double t = wi * (r[j] - mu[j]);
        q += t * t * g[j];
      }
      out[i] = static_cast<Out>(0.5 * (wi / w_sum) + q);
    });
  });
}

// ---------------------------------------------------------------------------
// Practical and offline sensitivities from a set of k >= 1 centres.

// Nearest centre of every row by Euclidean distance (the square root taken per
// centre, as a pairwise distance matrix holds it); ties go to the lowest
// position and a NaN distance wins at once, as the first NaN does for argmin.
// centers is k x d row-major.
template <class Rows>
inline void nearest_centers(const Rows& X, const double* centers, int64_t k, int64_t* closest,
                            double* dist) {
  const int64_t d = X.d;
  for_row_blocks(X, [&](std::size_t, int64_t lo, int64_t hi) {
    for_each_row_in(X, lo, hi, [&](int64_t i, const double* r) {
      int64_t best = 0;
      double best_d = std::sqrt(dist2(r, centers, d));
      if (!std::isnan(best_d)) {
        for (int64_t c = 1; c < k; ++c) {
          double dc = std::sqrt(dist2(r, centers + c * d, d));
          if (std::isnan(dc)) {
            best = c;
            best_d = dc;
            break;
          }
          if (dc < best_d) {
            best = c;
            best_d = dc;
          }
        }
      }
      closest[i] = best;
      dist[i] = best_d;
    });
  });
}

// Per-cluster totals of the rows by nearest-centre position: row counts,
// weights W_c and costs I_c = Σ d_i^2 w_i; `found` counts the positions that
// hold rows.
struct ClusterTotals {
  std::vector<int64_t> count;
  std::vector<double> weight;
  std::vector<double> cost;
  int64_t found = 0;
  double total_cost = 0.0;
};

inline ClusterTotals cluster_totals(const int64_t* closest, const double* dist, const double* w,
                                    int64_t n, int64_t k) {
  ClusterTotals t;
  t.count.assign(static_cast<size_t>(k), 0);
  t.weight.assign(static_cast<size_t>(k), 0.0);
  t.cost.assign(static_cast<size_t>(k), 0.0);
  for (int64_t i = 0; i < n; ++i) {
    const int64_t c = closest[i];
    t.count[c] += 1;
    t.weight[c] += w[i];
    t.cost[c] += (dist[i] * dist[i]) * w[i];
  }
  for (int64_t c = 0; c < k; ++c) {
    if (t.count[c] > 0) {
      ++t.found;
      t.total_cost += t.cost[c];
    }
  }
  return t;
}

// out[i] = f(i, c, W_c) for every row i of cluster c; rows of a cluster whose
// total weight W_c is zero stand for nothing and get 0.
template <class F>
inline void per_cluster_row(const int64_t* closest, int64_t n, const ClusterTotals& t,
                            double* out, F&& f) {
  for (int64_t i = 0; i < n; ++i) {
    const int64_t c = closest[i];
    const double Wc = t.weight[c];
    out[i] = Wc == 0.0 ? 0.0 : f(i, c, Wc);
  }
}

// s_i = α w_i d_i / (I + eps) + 2α I_c / (W_c (I + eps)) + 4n / W_c.
inline void practical_sens(const int64_t* closest, const double* dist, const double* w,
                           int64_t n, const ClusterTotals& t, double alpha, double* out) {
  const double den = t.total_cost + std::numeric_limits<double>::epsilon();
  per_cluster_row(closest, n, t, out, [&](int64_t i, int64_t c, double Wc) {
    return alpha * w[i] * dist[i] / den + 2.0 * alpha * t.cost[c] / (Wc * den) +
           4.0 * static_cast<double>(n) / Wc;
  });
}

// s_i = w_i d_i / (2 I + eps) + w_i / (2 k W_c), k the requested number of
// clusters.
inline void offline_sens(const int64_t* closest, const double* dist, const double* w, int64_t n,
                         const ClusterTotals& t, double k_requested, double* out) {
  const double den = 2.0 * t.total_cost + std::numeric_limits<double>::epsilon();
  per_cluster_row(closest, n, t, out, [&](int64_t i, int64_t, double Wc) {
    return w[i] * dist[i] / den + w[i] / (2.0 * k_requested * Wc);
  });
}

}  // namespace kernels
}  // namespace vm

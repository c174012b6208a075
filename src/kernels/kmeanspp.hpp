// Weighted k-means++ seeding over dense or CSR rows.
//
// The caller supplies the random numbers (uniforms in [0, 1)), so the result
// depends only on them and on the data. Work is split over fixed blocks of
// rows whose partial sums are added in block order: results do not depend on
// the number of threads.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/parallel.hpp"
#include "kernels/rows.hpp"

namespace vm {
namespace kernels {

// Distances the seeding needs, over the row views of kernels/rows.hpp. Dense
// views must have contiguous columns. CSR rows use their squared norms
// (norms2, one per row; ignored for dense rows) and read the candidate points
// transposed, one column of L values after another.
template <typename T>
inline double seed_dist2(const DenseRows<T>& X, const double* /*norms2*/, std::size_t i,
                         const double* c, double /*c_norm2*/) {
  const T* r = X.row(static_cast<int64_t>(i));
  const std::size_t d = static_cast<std::size_t>(X.d);
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  std::size_t j = 0;
  for (; j + 4 <= d; j += 4) {
    double a0 = r[j] - c[j], a1 = r[j + 1] - c[j + 1];
    double a2 = r[j + 2] - c[j + 2], a3 = r[j + 3] - c[j + 3];
    s0 += a0 * a0;
    s1 += a1 * a1;
    s2 += a2 * a2;
    s3 += a3 * a3;
  }
  for (; j < d; ++j) {
    double a = r[j] - c[j];
    s0 += a * a;
  }
  return (s0 + s1) + (s2 + s3);
}

// Squared distances from row i to L points (pts[t], row-major L x d).
template <typename T>
inline void seed_dist2_multi(const DenseRows<T>& X, const double* norms2, std::size_t i,
                             const double* pts, const double* norms, std::size_t L,
                             double* out) {
  const std::size_t d = static_cast<std::size_t>(X.d);
  for (std::size_t t = 0; t < L; ++t) out[t] = seed_dist2(X, norms2, i, pts + t * d, norms[t]);
}

template <typename T, typename I>
inline double seed_dist2(const CsrRows<T, I>& X, const double* norms2, std::size_t i,
                         const double* c, double c_norm2) {
  double dot = 0;
  for (I k = X.indptr[i]; k < X.indptr[i + 1]; ++k)
    dot += static_cast<double>(X.data[k]) * c[X.indices[k]];
  double v = norms2[i] - 2.0 * dot + c_norm2;
  return v > 0 ? v : 0.0;
}

// Squared distances from row i to L points stored transposed (ct[j * L + t]).
template <typename T, typename I>
inline void seed_dist2_multi(const CsrRows<T, I>& X, const double* norms2, std::size_t i,
                             const double* ct, const double* norms, std::size_t L,
                             double* acc) {
  for (std::size_t t = 0; t < L; ++t) acc[t] = 0;
  for (I k = X.indptr[i]; k < X.indptr[i + 1]; ++k) {
    const double x = X.data[k];
    const double* c = ct + static_cast<std::size_t>(X.indices[k]) * L;
    for (std::size_t t = 0; t < L; ++t) acc[t] += x * c[t];
  }
  for (std::size_t t = 0; t < L; ++t) {
    double v = norms2[i] - 2.0 * acc[t] + norms[t];
    acc[t] = v > 0 ? v : 0.0;
  }
}

// Position of the first entry whose cumulative mass exceeds `target`; when
// rounding puts the target past the total, the last entry with mass.
inline std::size_t pick_by_mass(const std::vector<double>& cum, const double* mass,
                                double target) {
  std::size_t n = cum.size();
  std::size_t pos = static_cast<std::size_t>(
      std::upper_bound(cum.begin(), cum.end(), target) - cum.begin());
  if (pos >= n) {
    pos = n - 1;
    while (pos > 0 && !(mass[pos] > 0)) --pos;
  }
  // Skip entries without mass that share the cumulative value.
  while (pos + 1 < n && !(mass[pos] > 0)) ++pos;
  return pos;
}

struct KMeansPPResult {
  std::vector<int64_t> indices;  // k row positions
  std::vector<double> centers;   // k x d, row-major
};

// Weighted k-means++ seeding.
//   w: n non-negative weights with a positive sum.
//   uniforms(count, out): fills `count` uniforms in [0, 1); called once for
//     the first centre (count 1) and once per further centre (count n_trials).
//   squared: candidates drawn by w * D^2 (true) or w * D (false).
//   norms2: squared row norms of CSR rows (nullptr for dense rows).
// With fewer distinct weighted points than k, the remaining entries repeat
// the first centre.
template <typename Rows, typename Uniforms>
inline KMeansPPResult kmeans_pp(const Rows& X, const double* norms2, const double* w,
                                std::size_t k, std::size_t n_trials, bool squared,
                                Uniforms&& uniforms, unsigned max_threads = hardware_threads()) {
  constexpr bool kTransposed = is_csr_rows<Rows>::value;
  const std::size_t n = static_cast<std::size_t>(X.n), d = static_cast<std::size_t>(X.d);
  const std::size_t block = 16384;
  const std::size_t n_blocks = (n + block - 1) / block;
  KMeansPPResult res;
  res.indices.reserve(k);
  res.centers.reserve(k * d);

  std::vector<double> cum(n), mass(n), closest(n);
  auto center_norm2 = [&](const double* c) {
    double s = 0;
    for (std::size_t j = 0; j < d; ++j) s += c[j] * c[j];
    return s;
  };
  auto build_cum = [&](const double* m) {
    double acc = 0;
    for (std::size_t i = 0; i < n; ++i) {
      acc += m[i];
      cum[i] = acc;
    }
    return acc;
  };
  auto add_center = [&](std::size_t idx) {
    res.indices.push_back(static_cast<int64_t>(idx));
    std::size_t off = res.centers.size();
    res.centers.resize(off + d);
    copy_row(X, static_cast<int64_t>(idx), res.centers.data() + off);
  };

  // First centre: probability proportional to the weight.
  double total_w = build_cum(w);
  double u0;
  uniforms(1, &u0);
  std::size_t first = pick_by_mass(cum, w, u0 * total_w);
  add_center(first);
  {
    const double* c = res.centers.data();
    double cn = center_norm2(c);
    parallel_blocks(n, block, [&](std::size_t, std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) closest[i] = seed_dist2(X, norms2, i, c, cn);
    }, max_threads);
  }

  std::vector<double> u(n_trials);
  std::vector<std::vector<double>> cands(n_trials, std::vector<double>(d));
  std::vector<double> cand_norm(n_trials);
  std::vector<double> partial(n_blocks * n_trials);
  std::vector<std::size_t> cand_idx(n_trials);
  std::vector<double> dist(n * n_trials);
  std::vector<double> cand_t(d * n_trials), cand_rows(n_trials * d);
  while (res.indices.size() < k) {
    parallel_blocks(n, block, [&](std::size_t, std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i)
        mass[i] = w[i] * (squared ? closest[i] : std::sqrt(closest[i]));
    }, max_threads);
    double pot = build_cum(mass.data());
    if (!(pot > 0)) break;  // every weighted point is a centre already
    uniforms(n_trials, u.data());
    for (std::size_t t = 0; t < n_trials; ++t) {
      cand_idx[t] = pick_by_mass(cum, mass.data(), u[t] * pot);
      copy_row(X, static_cast<int64_t>(cand_idx[t]), cands[t].data());
      cand_norm[t] = center_norm2(cands[t].data());
      for (std::size_t j = 0; j < d; ++j) {
        cand_t[j * n_trials + t] = cands[t][j];
        cand_rows[t * d + j] = cands[t][j];
      }
    }
    // Potential after adding each candidate; the candidate distances are kept
    // so that the winner's update needs no second pass over the rows.
    parallel_blocks(n, block, [&](std::size_t bi, std::size_t b, std::size_t e) {
      double* acc = partial.data() + bi * n_trials;
      for (std::size_t t = 0; t < n_trials; ++t) acc[t] = 0;
      for (std::size_t i = b; i < e; ++i) {
        double* di = dist.data() + i * n_trials;
        seed_dist2_multi(X, norms2, i, kTransposed ? cand_t.data() : cand_rows.data(),
                         cand_norm.data(), n_trials, di);
        for (std::size_t t = 0; t < n_trials; ++t) {
          double v = std::min(closest[i], di[t]);
          di[t] = v;
          acc[t] += w[i] * (squared ? v : std::sqrt(v));
        }
      }
    }, max_threads);
    std::size_t best = 0;
    double best_pot = 0;
    for (std::size_t t = 0; t < n_trials; ++t) {
      double s = 0;
      for (std::size_t bi = 0; bi < n_blocks; ++bi) s += partial[bi * n_trials + t];
      if (t == 0 || s < best_pot) {
        best_pot = s;
        best = t;
      }
    }
    add_center(cand_idx[best]);
    parallel_blocks(n, block, [&](std::size_t, std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) closest[i] = dist[i * n_trials + best];
    }, max_threads);
  }
  // Placeholders: repeats of the first centre.
  while (res.indices.size() < k) {
    res.indices.push_back(res.indices[0]);
    std::size_t off = res.centers.size();
    res.centers.resize(off + d);
    std::copy(res.centers.begin(), res.centers.begin() + static_cast<std::ptrdiff_t>(d),
              res.centers.begin() + static_cast<std::ptrdiff_t>(off));
  }
  return res;
}

}  // namespace kernels
}  // namespace vm

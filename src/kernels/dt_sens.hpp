// Kernels of the decision-tree regression coreset: strict local minima of a
// density grid, labelling by cut points, grouping rows by leaf id and the
// partition sensitivity (per-leaf stable sorts and running weight sums).
//
// Plain C++ over buffers; callers release the GIL around them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

namespace vm {
namespace kernels {

// Positions i (1 <= i <= n-2) where e[i] is strictly below both neighbours,
// ascending. The end points never qualify; NaN compares false everywhere.
inline std::vector<int64_t> strict_local_minima(const double* e, int64_t n) {
  std::vector<int64_t> out;
  for (int64_t i = 1; i + 1 < n; ++i)
    if (e[i] < e[i - 1] && e[i] < e[i + 1]) out.push_back(i);
  return out;
}

// Labels rows by the cut points m[0] .. m[K-1] (K >= 1), exactly as these
// passes in order would: y < m[0] -> 0; for k = 1 .. K-1, m[k-1] <= y <= m[k]
// -> k; y >= m[K-1] -> K (later passes overwrite earlier ones; NaN keeps 0).
// `stats[k]` counts the rows that pass k selected. For ascending cut points the
// label is the number of cut points at or below y, found by binary search.
template <class T>
void label_by_cut_points(const T* y, int64_t n, const double* m, int64_t K, int32_t* labels,
                         int64_t* stats) {
  for (int64_t k = 0; k <= K; ++k) stats[k] = 0;
  bool ascending = true;
  for (int64_t k = 1; k < K; ++k)
    if (!(m[k - 1] < m[k])) ascending = false;
  if (ascending) {
    for (int64_t i = 0; i < n; ++i) {
      const double v = static_cast<double>(y[i]);
      if (std::isnan(v)) {
        labels[i] = 0;
        continue;
      }
      const int64_t c = std::upper_bound(m, m + K, v) - m;
      labels[i] = static_cast<int32_t>(c);
      ++stats[c];
      // A row on cut point c (c >= 2) was selected by pass c-1 as well.
      if (c >= 2 && v == m[c - 1]) ++stats[c - 1];
    }
    return;
  }
  for (int64_t i = 0; i < n; ++i) {
    const double v = static_cast<double>(y[i]);
    int32_t lab = 0;
    if (v < m[0]) {
      lab = 0;
      ++stats[0];
    }
    for (int64_t k = 1; k < K; ++k)
      if (m[k - 1] <= v && v <= m[k]) {
        lab = static_cast<int32_t>(k);
        ++stats[k];
      }
    if (v >= m[K - 1]) {
      lab = static_cast<int32_t>(K);
      ++stats[K];
    }
    labels[i] = lab;
  }
}

// Groups positions 0 .. n-1 by leaf id, groups in ascending id order and
// positions ascending within a group. `order` receives the positions group by
// group, `offsets` the n_groups + 1 group boundaries.
inline void group_by_leaf(const int64_t* ids, int64_t n, std::vector<int64_t>& order,
                          std::vector<int64_t>& offsets) {
  order.assign(static_cast<size_t>(n), 0);
  offsets.clear();
  if (n == 0) {
    offsets.push_back(0);
    return;
  }
  const int64_t lo = *std::min_element(ids, ids + n);
  const int64_t hi = *std::max_element(ids, ids + n);
  std::vector<int64_t> slot;  // id -> group number
  std::vector<int64_t> count;
  const uint64_t range = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
  if (range <= static_cast<uint64_t>(4 * n + 1024)) {
    std::vector<int64_t> seen(range + 1, 0);
    for (int64_t i = 0; i < n; ++i) ++seen[static_cast<size_t>(ids[i] - lo)];
    slot.assign(range + 1, -1);
    for (size_t v = 0; v <= range; ++v)
      if (seen[v]) {
        slot[v] = static_cast<int64_t>(count.size());
        count.push_back(seen[v]);
      }
    std::vector<int64_t> pos(count.size() + 1, 0);
    for (size_t g = 0; g < count.size(); ++g) pos[g + 1] = pos[g] + count[g];
    offsets = pos;
    for (int64_t i = 0; i < n; ++i) order[static_cast<size_t>(pos[slot[ids[i] - lo]]++)] = i;
    return;
  }
  std::unordered_map<int64_t, int64_t> counts;
  for (int64_t i = 0; i < n; ++i) ++counts[ids[i]];
  std::vector<int64_t> keys;
  keys.reserve(counts.size());
  for (const auto& kv : counts) keys.push_back(kv.first);
  std::sort(keys.begin(), keys.end());
  std::unordered_map<int64_t, int64_t> start;
  offsets.push_back(0);
  for (int64_t k : keys) {
    start[k] = offsets.back();
    offsets.push_back(offsets.back() + counts[k]);
  }
  for (int64_t i = 0; i < n; ++i) order[static_cast<size_t>(start[ids[i]]++)] = i;
}

// Number of distinct rows of a C-ordered n x d matrix. Rows are equal when
// all their entries compare equal: -0.0 equals 0.0, and a row holding NaN
// equals no row (each such row counts on its own).
template <class T>
int64_t count_distinct_rows(const T* a, int64_t n, int64_t d) {
  auto row_has_nan = [&](int64_t i) {
    for (int64_t j = 0; j < d; ++j)
      if (a[i * d + j] != a[i * d + j]) return true;
    return false;
  };
  auto hash = [&](int64_t i) {
    uint64_t h = 1469598103934665603ULL;
    for (int64_t j = 0; j < d; ++j) {
      T v = a[i * d + j];
      if (v == T(0)) v = T(0);
      unsigned char bytes[sizeof(T)];
      std::memcpy(bytes, &v, sizeof(T));
      for (unsigned char b : bytes) {
        h ^= b;
        h *= 1099511628211ULL;
      }
    }
    h ^= h >> 30;  // final mix, so that the low bits pick table slots well
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    h ^= h >> 31;
    return static_cast<size_t>(h);
  };
  auto eq = [&](int64_t i, int64_t k) {
    for (int64_t j = 0; j < d; ++j)
      if (!(a[i * d + j] == a[k * d + j])) return false;
    return true;
  };
  // Open addressing over row positions (-1: empty slot).
  size_t cap = 16;
  while (cap < static_cast<size_t>(2 * n)) cap <<= 1;
  std::vector<int64_t> table(cap, -1);
  const size_t mask = cap - 1;
  int64_t count = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (row_has_nan(i)) {
      ++count;
      continue;
    }
    size_t slot = hash(i) & mask;
    while (true) {
      const int64_t k = table[slot];
      if (k < 0) {
        table[slot] = i;
        ++count;
        break;
      }
      if (eq(i, k)) break;
      slot = (slot + 1) & mask;
    }
  }
  return count;
}

namespace detail {

// Order-preserving unsigned keys: -0.0 sorts with 0.0 and every NaN after
// every number, equal among themselves (numpy's sort order).
inline uint64_t sort_key(double v) {
  if (std::isnan(v)) return std::numeric_limits<uint64_t>::max();
  if (v == 0.0) v = 0.0;
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return (b & 0x8000000000000000ULL) ? ~b : (b | 0x8000000000000000ULL);
}

// Stable LSD radix sort of (key, payload) pairs by key; byte passes in which
// every key has the same byte are skipped.
inline void radix_sort(std::vector<uint64_t>& keys, std::vector<uint32_t>& vals,
                       std::vector<uint64_t>& kbuf, std::vector<uint32_t>& vbuf) {
  const size_t m = keys.size();
  kbuf.resize(m);
  vbuf.resize(m);
  size_t hist[8][256];
  std::memset(hist, 0, sizeof hist);
  for (size_t i = 0; i < m; ++i) {
    const uint64_t k = keys[i];
    for (int p = 0; p < 8; ++p) ++hist[p][(k >> (8 * p)) & 0xFF];
  }
  for (int p = 0; p < 8; ++p) {
    const size_t first = (keys[0] >> (8 * p)) & 0xFF;
    if (hist[p][first] == m) continue;
    size_t pos[256];
    size_t acc = 0;
    for (int b = 0; b < 256; ++b) {
      pos[b] = acc;
      acc += hist[p][b];
    }
    for (size_t i = 0; i < m; ++i) {
      const size_t b = (keys[i] >> (8 * p)) & 0xFF;
      const size_t q = pos[b]++;
      kbuf[q] = keys[i];
      vbuf[q] = vals[i];
    }
    keys.swap(kbuf);
    vals.swap(vbuf);
  }
}

}  // namespace detail

// Element accessor of a strided matrix (element strides).
template <class T>
struct StridedMatrix {
  const T* data;
  int64_t n, d;
  int64_t rs, cs;
  double at(int64_t i, int64_t j) const { return static_cast<double>(data[i * rs + j * cs]); }
};

// Partition sensitivity over leaf groups (`order`/`offsets` as from
// group_by_leaf). For every leaf and feature the leaf's rows are ordered
// stably by the feature; a row's bicriteria term is the largest, over the
// features, of 1 / (weight at or below it) and 1 / (weight at or above it),
// both counting the row. Its distance term is its squared deviation from the
// leaf's plain target mean, divided by the total of those terms (0 when the
// total is 0). Sensitivity = w * max(4 * bicriteria, distance, w / S).
// Rows of weight <= 0 get 0 and add nothing to the running sums or to S.
template <class T>
void partition_sensitivity(const StridedMatrix<T>& X, const double* y, const double* w,
                           const int64_t* order, const int64_t* offsets, int64_t n_groups,
                           double* sens) {
  const int64_t n = X.n, d = X.d;
  std::vector<double> b(static_cast<size_t>(n), 0.0), t(static_cast<size_t>(n), 0.0);
  std::vector<uint64_t> keys, kbuf;
  std::vector<uint32_t> vals, vbuf;
  std::vector<double> wl;
  for (int64_t g = 0; g < n_groups; ++g) {
    const int64_t* L = order + offsets[g];
    const int64_t m = offsets[g + 1] - offsets[g];
    if (m == 0) continue;
    wl.resize(static_cast<size_t>(m));
    for (int64_t i = 0; i < m; ++i) wl[i] = w[L[i]] > 0.0 ? w[L[i]] : 0.0;
    for (int64_t j = 0; j < d; ++j) {
      keys.resize(static_cast<size_t>(m));
      vals.resize(static_cast<size_t>(m));
      for (int64_t i = 0; i < m; ++i) {
        keys[i] = detail::sort_key(X.at(L[i], j));
        vals[i] = static_cast<uint32_t>(i);
      }
      detail::radix_sort(keys, vals, kbuf, vbuf);
      double acc = 0.0;
      for (int64_t r = 0; r < m; ++r) {  // running sum from the smallest value
        const uint32_t i = vals[r];
        acc += wl[i];
        if (wl[i] > 0.0) {
          double& bi = b[L[i]];
          bi = std::max(bi, 1.0 / acc);
        }
      }
      acc = 0.0;
      for (int64_t r = m - 1; r >= 0; --r) {  // running sum from the largest value
        const uint32_t i = vals[r];
        acc += wl[i];
        if (wl[i] > 0.0) {
          double& bi = b[L[i]];
          bi = std::max(bi, 1.0 / acc);
        }
      }
    }
    double mu = 0.0;
    for (int64_t i = 0; i < m; ++i) mu += y[L[i]];
    mu /= static_cast<double>(m);
    for (int64_t i = 0; i < m; ++i) {
      const double dv = y[L[i]] - mu;
      t[L[i]] = dv * dv;
    }
  }
  double T_sum = 0.0, S = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    T_sum += t[i];
    if (w[i] > 0.0) S += w[i];
  }
  for (int64_t i = 0; i < n; ++i) {
    if (!(w[i] > 0.0)) {
      sens[i] = 0.0;
      continue;
    }
    const double ti = T_sum > 0.0 ? t[i] / T_sum : 0.0;
    sens[i] = w[i] * std::max(std::max(4.0 * b[i], ti), w[i] / S);
  }
}

}  // namespace kernels
}  // namespace vm

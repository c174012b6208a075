// Sampling thresholds of the sensitivity estimators' ratio tables.
//
// A row of sensitivity s is kept with probability min(1, s / t). For a target
// fraction q of kept rows the threshold t solves
//     (1 / n) * sum_i min(1, s_i / t) = q.
// The left side is piecewise of the form (j + T_j / t) / n between sorted
// sensitivities, so t is found exactly: sort once, take tail sums, and for
// each q search the piece (binary search on the monotone breakpoint values).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <vector>

namespace vm {
namespace kernels {

// Sorted positive sensitivities with their tail sums, reusable for many q.
struct ThresholdSolver {
  std::vector<double> v;     // positive sensitivities, descending
  std::vector<double> tail;  // tail[j] = sum of v[j..], tail[size] = 0
  std::size_t n = 0;         // all rows, zeros included

  // Returns false when a value is NaN or infinite. Negative values count as 0.
  bool init(const double* s, std::size_t count) {
    n = count;
    v.clear();
    v.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const double x = s[i];
      if (!std::isfinite(x)) return false;
      if (x > 0.0) v.push_back(x);
    }
    std::sort(v.begin(), v.end(), std::greater<double>());
    tail.assign(v.size() + 1, 0.0);
    // From the smallest value up, which keeps the sums accurate.
    for (std::size_t j = v.size(); j-- > 0;) tail[j] = tail[j + 1] + v[j];
    return true;
  }

  // Threshold for the kept fraction q in (0, 1].
  // Without any positive sensitivity every row counts alike (as if all were
  // 1), which gives t = 1 / q. A q above the share of positive rows cannot be
  // reached; the smallest positive sensitivity (all of them kept) is returned.
  double threshold(double q) const {
    const std::size_t m = v.size();
    if (m == 0) return 1.0 / q;
    const double nq = static_cast<double>(n) * q;
    // F(j) = j + tail[j] / v[j-1] (times n: the kept count at t = v[j-1]),
    // non-decreasing in j = 1..m. Smallest j with F(j) >= n q.
    std::size_t lo = 1, hi = m + 1;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      const double f = static_cast<double>(mid) + tail[mid] / v[mid - 1];
      if (f >= nq)
        hi = mid;
      else
        lo = mid + 1;
    }
    if (lo > m) return v[m - 1];
    const std::size_t k = lo - 1;  // rows kept with certainty
    const double den = nq - static_cast<double>(k);
    double t = den > 0.0 ? tail[k] / den : v[lo - 1];
    // The solution lies between the two breakpoints; clamp rounding drift.
    if (t < v[lo - 1]) t = v[lo - 1];
    if (k > 0 && t > v[k - 1]) t = v[k - 1];
    return t;
  }
};

}  // namespace kernels
}  // namespace vm

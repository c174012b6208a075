// Importance sampling of rows from per-row sensitivities.
//
// The random numbers come from the caller (uniforms in [0, 1)), so results
// depend only on them. Probabilities are p_i = s_i / sum(s) over the rows a
// draw is made from (uniform when that sum is 0); sensitivities must be
// finite and non-negative (see clean_sensitivities).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

namespace vm {
namespace kernels {

// Checks s: returns false when an entry is NaN or infinite. When some entry
// is negative, `out` receives a copy with those entries set to 0 (otherwise
// `out` stays empty and s can be used as it is).
inline bool clean_sensitivities(const double* s, std::size_t n, std::vector<double>& out) {
  out.clear();
  bool negative = false;
  for (std::size_t i = 0; i < n; ++i) {
    double v = s[i];
    if (!std::isfinite(v)) return false;
    negative = negative || v < 0;
  }
  if (!negative) return true;
  out.resize(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = s[i] > 0 ? s[i] : 0.0;
  return true;
}

// A set of row positions: an explicit ascending list, or (idx null) all rows
// 0..n-1.
struct RowSet {
  const int64_t* idx = nullptr;
  std::size_t n = 0;
  int64_t operator[](std::size_t j) const { return idx ? idx[j] : static_cast<int64_t>(j); }
  std::size_t size() const { return n; }
};
inline RowSet rows_of(const std::vector<int64_t>& v) { return RowSet{v.data(), v.size()}; }

// Row weight; a null weight array means every weight is 1.
inline double weight_of(const double* w, int64_t p) { return w ? w[p] : 1.0; }

struct Sample {
  std::vector<int64_t> pos;
  std::vector<double> weight;
  void add(int64_t p, double wt) {
    pos.push_back(p);
    weight.push_back(wt);
  }
};

// Splits `rows` (ascending positions) into the k rows of highest sensitivity
// (returned in `top`, ordered by descending sensitivity, ties by lower
// position) and the others (returned in `rest`, ascending position).
inline void split_top(const double* s, RowSet rows, std::size_t k, std::vector<int64_t>& top,
                      std::vector<int64_t>& rest) {
  k = std::min(k, rows.size());
  top.clear();
  rest.clear();
  // Select on (sensitivity, position) pairs: contiguous keys sort fast.
  std::vector<std::pair<double, int64_t>> keyed(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) keyed[i] = {s[rows[i]], rows[i]};
  auto before = [](const std::pair<double, int64_t>& a, const std::pair<double, int64_t>& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  };
  if (k < keyed.size()) std::nth_element(keyed.begin(), keyed.begin() + k, keyed.end(), before);
  std::sort(keyed.begin(), keyed.begin() + k, before);
  top.resize(k);
  for (std::size_t i = 0; i < k; ++i) top[i] = keyed[i].second;
  // The others in their (ascending) input order.
  std::vector<int64_t> taken(top);
  std::sort(taken.begin(), taken.end());
  rest.reserve(rows.size() - k);
  std::size_t t = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    int64_t p = rows[i];
    if (t < taken.size() && taken[t] == p) {
      ++t;
      continue;
    }
    rest.push_back(p);
  }
}

// Rows of the cumulative-mass targets t (ascending) into drawn: target q
// takes the first row whose cumulative mass exceeds it (the last row with
// mass when rounding puts it past the end).
inline void locate_targets(const double* s, RowSet rows, const double* t, std::size_t m,
                           std::size_t* drawn) {
  const std::size_t r = rows.size();
  std::size_t j = 0;
  double acc = s[rows[0]];
  std::size_t last_positive = 0;
  for (std::size_t q = 0; q < m; ++q) {
    const double target = t[q];
    while (j < r && !(acc > target)) {
      ++j;
      if (j < r) acc += s[rows[j]];
    }
    if (j < r) {
      drawn[q] = j;
    } else {
      if (last_positive == 0) {
        last_positive = r - 1;
        while (last_positive > 0 && !(s[rows[last_positive]] > 0)) --last_positive;
      }
      drawn[q] = last_positive;
    }
  }
}

// The m values u[q] * scale in ascending order, into t. The uniforms lie in
// [0, 1), so they are dealt into m buckets by value (u * m is monotone in u)
// and each bucket is ordered by insertion: linear time for random numbers.
// Scaling by a positive finite number keeps the order, so the result is the
// sorted sequence of the scaled values; anything else sorts the usual way.
inline void sorted_scaled(const double* u, std::size_t m, double scale, double* t) {
  bool in_range = std::isfinite(scale) && scale > 0 && m > 1 && m < (std::size_t(1) << 31);
  for (std::size_t q = 0; q < m && in_range; ++q) in_range = u[q] >= 0.0 && u[q] < 1.0;
  if (!in_range) {
    for (std::size_t q = 0; q < m; ++q) t[q] = u[q] * scale;
    std::sort(t, t + m);
    return;
  }
  const double dm = static_cast<double>(m);
  std::vector<uint32_t> start(m + 1, 0);
  std::vector<uint32_t> bucket(m);
  for (std::size_t q = 0; q < m; ++q) {
    std::size_t b = static_cast<std::size_t>(u[q] * dm);
    if (b >= m) b = m - 1;
    bucket[q] = static_cast<uint32_t>(b);
    ++start[b + 1];
  }
  for (std::size_t b = 0; b < m; ++b) start[b + 1] += start[b];
  {
    std::vector<uint32_t> next(start.begin(), start.end() - 1);
    for (std::size_t q = 0; q < m; ++q) t[next[bucket[q]]++] = u[q];
  }
  for (std::size_t b = 0; b < m; ++b) {
    double* lo = t + start[b];
    double* hi = t + start[b + 1];
    if (hi - lo > 32) {
      std::sort(lo, hi);
      continue;
    }
    for (double* i = lo + 1; i < hi; ++i) {
      const double x = *i;
      double* j = i;
      for (; j > lo && *(j - 1) > x; --j) *j = *(j - 1);
      *j = x;
    }
  }
  for (std::size_t q = 0; q < m; ++q) t[q] *= scale;
}

// draw_with_replacement's draws, rows emitted in ascending position with
// their counts (total = sum of s over rows).
inline void draw_in_row_order(const double* s, const double* w, RowSet rows, std::size_t m,
                              const double* u, double total, Sample& out) {
  const std::size_t r = rows.size();
  const bool uniform = !(total > 0);
  const double scale = uniform ? static_cast<double>(r) : total;
  std::vector<double> t(m);
  sorted_scaled(u, m, scale, t.data());
  std::vector<std::size_t> drawn(m);
  if (uniform) {
    for (std::size_t q = 0; q < m; ++q) drawn[q] = std::min(r - 1, static_cast<std::size_t>(t[q]));
  } else {
    locate_targets(s, rows, t.data(), m, drawn.data());
  }
  const double dm = static_cast<double>(m);
  out.pos.reserve(out.pos.size() + std::min(m, r));
  out.weight.reserve(out.weight.size() + std::min(m, r));
  for (std::size_t q = 0; q < m;) {
    std::size_t e = q;
    while (e < m && drawn[e] == drawn[q]) ++e;
    const std::size_t j = drawn[q];
    const double p = uniform ? 1.0 / static_cast<double>(r) : s[rows[j]] / total;
    out.add(rows[j], static_cast<double>(e - q) * weight_of(w, rows[j]) / (dm * p));
    q = e;
  }
}

// m draws with replacement from `rows` with p_i proportional to s_i; a row
// drawn c times gets c * w_i / (m * p_i) (or one entry w_i / (m * p_i) per
// draw with keep_duplicates). Rows appear in the order of their first draw.
// Draw t takes the first row whose cumulative mass exceeds u[t] * total; the
// draws are located in one pass over the rows in the order of their targets.
// With row_order (no duplicates kept) the rows come in ascending position
// instead, for callers that sort by position anyway: the draw order is then
// never needed.
inline void draw_with_replacement(const double* s, const double* w, RowSet rows, std::size_t m,
                                  const double* u, bool keep_duplicates, Sample& out,
                                  bool row_order = false) {
  std::size_t r = rows.size();
  if (m == 0 || r == 0) return;
  double total = 0;
  for (std::size_t j = 0; j < r; ++j) total += s[rows[j]];
  bool uniform = !(total > 0);
  auto prob = [&](std::size_t j) {
    return uniform ? 1.0 / static_cast<double>(r) : s[rows[j]] / total;
  };
  if (row_order && !keep_duplicates) {
    draw_in_row_order(s, w, rows, m, u, total, out);
    return;
  }
  // (target, draw number), by target.
  std::vector<std::pair<double, std::size_t>> targets(m);
  for (std::size_t t = 0; t < m; ++t)
    targets[t] = {uniform ? u[t] * static_cast<double>(r) : u[t] * total, t};
  std::sort(targets.begin(), targets.end());
  std::vector<std::size_t> drawn(m);  // row index j (into rows) of each draw, in target order
  if (uniform) {
    for (std::size_t q = 0; q < m; ++q)
      drawn[q] = std::min(r - 1, static_cast<std::size_t>(targets[q].first));
  } else {
    std::size_t j = 0;
    double acc = s[rows[0]];
    std::size_t last_positive = 0;
    for (std::size_t q = 0; q < m; ++q) {
      double target = targets[q].first;
      while (j < r && !(acc > target)) {
        ++j;
        if (j < r) acc += s[rows[j]];
      }
      if (j < r) {
        drawn[q] = j;
      } else {  // rounding put the target at the end: last row with mass
        if (last_positive == 0) {
          last_positive = r - 1;
          while (last_positive > 0 && !(s[rows[last_positive]] > 0)) --last_positive;
        }
        drawn[q] = last_positive;
      }
    }
  }
  const double dm = static_cast<double>(m);
  if (keep_duplicates) {
    std::vector<std::size_t> by_draw(m);
    for (std::size_t q = 0; q < m; ++q) by_draw[targets[q].second] = drawn[q];
    for (std::size_t j : by_draw) out.add(rows[j], weight_of(w, rows[j]) / (dm * prob(j)));
    return;
  }
  // Repeats are adjacent in target order: count them, then emit by first draw.
  struct Hit {
    std::size_t first, j, count;
  };
  std::vector<Hit> hits;
  for (std::size_t q = 0; q < m;) {
    std::size_t e = q, first = targets[q].second;
    while (e < m && drawn[e] == drawn[q]) {
      first = std::min(first, targets[e].second);
      ++e;
    }
    hits.push_back({first, drawn[q], e - q});
    q = e;
  }
  std::sort(hits.begin(), hits.end(), [](const Hit& x, const Hit& y) { return x.first < y.first; });
  for (const Hit& h : hits)
    out.add(rows[h.j], static_cast<double>(h.count) * weight_of(w, rows[h.j]) / (dm * prob(h.j)));
}

// m distinct rows without replacement by systematic sampling with inclusion
// probabilities pi_i = min(1, c * p_i), sum(pi) = m; weights w_i / pi_i. Rows
// of zero sensitivity (when some row has a positive one) are never taken, so
// fewer than m rows come back when fewer have mass. One uniform is used.
inline void draw_without_replacement(const double* s, const double* w, RowSet rows,
                                     std::size_t m, double u, Sample& out) {
  std::size_t r = rows.size();
  if (m == 0 || r == 0) return;
  std::vector<double> mass(r);
  double total = 0;
  std::size_t positive = 0;
  for (std::size_t j = 0; j < r; ++j) {
    mass[j] = s[rows[j]];
    total += mass[j];
    if (mass[j] > 0) ++positive;
  }
  if (!(total > 0)) {
    std::fill(mass.begin(), mass.end(), 1.0);
    positive = r;
  }
  if (m >= positive) {
    for (std::size_t j = 0; j < r; ++j)
      if (mass[j] > 0) out.add(rows[j], weight_of(w, rows[j]));
    return;
  }
  // Inclusion probabilities: cap at 1 and rescale the others until stable.
  std::vector<double> pi(r, 0.0);
  std::vector<char> capped(r, 0);
  std::size_t n_capped = 0;
  for (;;) {
    double free_mass = 0;
    for (std::size_t j = 0; j < r; ++j)
      if (!capped[j]) free_mass += mass[j];
    double c = (static_cast<double>(m) - static_cast<double>(n_capped)) / free_mass;
    bool changed = false;
    for (std::size_t j = 0; j < r; ++j) {
      if (capped[j]) continue;
      double v = c * mass[j];
      if (v >= 1.0) {
        capped[j] = 1;
        ++n_capped;
        changed = true;
      }
      pi[j] = std::min(v, 1.0);
    }
    if (!changed) break;
  }
  for (std::size_t j = 0; j < r; ++j)
    if (capped[j]) pi[j] = 1.0;
  // Systematic selection: points u, u + 1, ..., u + m - 1 over cumulative pi.
  double acc = 0;
  std::size_t next = 0;
  std::size_t last_positive = 0;
  for (std::size_t j = 0; j < r && next < m; ++j) {
    if (!(pi[j] > 0)) continue;
    last_positive = j;
    double lo = acc;
    acc += pi[j];
    double point = u + static_cast<double>(next);
    if (point >= lo && point < acc) {
      out.add(rows[j], weight_of(w, rows[j]) / pi[j]);
      ++next;
    }
  }
  if (next < m && (out.pos.empty() || out.pos.back() != rows[last_positive]))
    out.add(rows[last_positive], weight_of(w, rows[last_positive]) / pi[last_positive]);
}

// Stable sort of a sample by ascending position.
inline void sort_by_position(Sample& smp) {
  if (std::is_sorted(smp.pos.begin(), smp.pos.end())) return;
  // Distinct positions (every draw without kept duplicates): placed by
  // position, which is the stable order.
  const std::size_t k = smp.pos.size();
  int64_t hi = -1;
  bool usable = true;
  for (int64_t p : smp.pos) {
    usable = usable && p >= 0;
    hi = std::max(hi, p);
  }
  if (usable && hi >= 0 && k < (std::size_t(1) << 31) &&
      static_cast<std::size_t>(hi) <= 4 * k + 4096) {
    std::vector<uint32_t> slot(static_cast<std::size_t>(hi) + 1, 0);
    for (std::size_t i = 0; i < k && usable; ++i) {
      uint32_t& s = slot[static_cast<std::size_t>(smp.pos[i])];
      usable = s == 0;
      s = static_cast<uint32_t>(i + 1);
    }
    if (usable) {
      Sample sorted;
      sorted.pos.reserve(k);
      sorted.weight.reserve(k);
      for (std::size_t p = 0; p < slot.size(); ++p)
        if (slot[p]) sorted.add(static_cast<int64_t>(p), smp.weight[slot[p] - 1]);
      smp = std::move(sorted);
      return;
    }
  }
  std::vector<std::size_t> order(smp.pos.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return smp.pos[a] < smp.pos[b]; });
  Sample sorted;
  sorted.pos.reserve(order.size());
  sorted.weight.reserve(order.size());
  for (std::size_t i : order) sorted.add(smp.pos[i], smp.weight[i]);
  smp = std::move(sorted);
}

// Integer sizes for groups: sum = total where bounds allow, each within
// [lo_g, hi_g], otherwise proportional to mass_g (counts when every mass is
// 0); rounding by largest remainder.
inline std::vector<int64_t> allocate(const std::vector<double>& mass_in,
                                     const std::vector<int64_t>& lo,
                                     const std::vector<int64_t>& hi, int64_t total) {
  std::size_t g = mass_in.size();
  std::vector<int64_t> out(lo);
  int64_t lo_sum = std::accumulate(lo.begin(), lo.end(), int64_t{0});
  int64_t hi_sum = std::accumulate(hi.begin(), hi.end(), int64_t{0});
  if (total <= lo_sum) return out;
  if (total >= hi_sum) return hi;
  std::vector<double> mass(mass_in);
  double msum = std::accumulate(mass.begin(), mass.end(), 0.0);
  if (!(msum > 0))
    for (std::size_t i = 0; i < g; ++i) mass[i] = static_cast<double>(hi[i]);
  // Water filling: share = clamp(c * mass, lo, hi) with sum = total.
  std::vector<double> share(g);
  std::vector<char> fixed(g, 0);
  for (std::size_t i = 0; i < g; ++i)
    if (!(mass[i] > 0)) {
      fixed[i] = 1;
      share[i] = static_cast<double>(lo[i]);
    }
  for (;;) {
    double rem = static_cast<double>(total), free_mass = 0;
    for (std::size_t i = 0; i < g; ++i) {
      if (fixed[i]) rem -= share[i];
      else free_mass += mass[i];
    }
    if (!(free_mass > 0)) break;
    double c = rem / free_mass;
    bool changed = false;
    for (std::size_t i = 0; i < g; ++i) {
      if (fixed[i]) continue;
      double v = c * mass[i];
      if (v < static_cast<double>(lo[i])) {
        share[i] = static_cast<double>(lo[i]);
        fixed[i] = 1;
        changed = true;
      } else if (v > static_cast<double>(hi[i])) {
        share[i] = static_cast<double>(hi[i]);
        fixed[i] = 1;
        changed = true;
      } else {
        share[i] = v;
      }
    }
    if (!changed) break;
  }
  int64_t given = 0;
  std::vector<double> frac(g);
  for (std::size_t i = 0; i < g; ++i) {
    int64_t f = static_cast<int64_t>(std::floor(share[i] + 1e-9));
    f = std::min(std::max(f, lo[i]), hi[i]);
    out[i] = f;
    frac[i] = share[i] - static_cast<double>(f);
    given += f;
  }
  std::vector<std::size_t> order(g);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return frac[a] > frac[b]; });
  int64_t left = total - given;
  while (left > 0) {
    bool any = false;
    for (std::size_t i : order) {
      if (left == 0) break;
      if (out[i] < hi[i]) {
        ++out[i];
        --left;
        any = true;
      }
    }
    if (!any) break;
  }
  while (left < 0) {
    bool any = false;
    for (auto it = order.rbegin(); it != order.rend() && left < 0; ++it)
      if (out[*it] > lo[*it]) {
        --out[*it];
        ++left;
        any = true;
      }
    if (!any) break;
  }
  return out;
}

}  // namespace kernels
}  // namespace vm

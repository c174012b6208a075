// Positions of index values in a stored index array, for reads by index:
// built once from the array (distinct int64 values), then every lookup finds
// the positions of the requested values without a pass over the whole array.
// A table over the value range when the values are dense (generated index
// values count rows from 0), else the values sorted with their positions.
// Plain C++ over buffers: callers run these with the GIL released.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vm::kernels {

class PositionIndex {
 public:
  // False when `values` holds a value twice (the lookup then is not built).
  bool assign(const int64_t* values, size_t n) {
    dense_.clear();
    sorted_.clear();
    n_ = n;
    if (n == 0) return true;
    int64_t lo = values[0], hi = values[0];
    for (size_t i = 1; i < n; ++i) {
      lo = std::min(lo, values[i]);
      hi = std::max(hi, values[i]);
    }
    const uint64_t range = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
    if (range < 2 * static_cast<uint64_t>(n) + 1024) {
      lo_ = lo;
      dense_.assign(static_cast<size_t>(range) + 1, -1);
      for (size_t i = 0; i < n; ++i) {
        int64_t& slot = dense_[static_cast<size_t>(static_cast<uint64_t>(values[i]) - static_cast<uint64_t>(lo))];
        if (slot >= 0) return false;
        slot = static_cast<int64_t>(i);
      }
      return true;
    }
    sorted_.resize(n);
    for (size_t i = 0; i < n; ++i) sorted_[i] = {values[i], static_cast<int64_t>(i)};
    std::sort(sorted_.begin(), sorted_.end());
    for (size_t i = 1; i < n; ++i)
      if (sorted_[i].first == sorted_[i - 1].first) return false;
    return true;
  }

  // The position of `v`, or -1.
  int64_t find(int64_t v) const {
    if (!dense_.empty()) {
      const uint64_t off = static_cast<uint64_t>(v) - static_cast<uint64_t>(lo_);
      return off < dense_.size() ? dense_[static_cast<size_t>(off)] : -1;
    }
    auto it = std::lower_bound(sorted_.begin(), sorted_.end(), std::make_pair(v, INT64_MIN));
    return (it != sorted_.end() && it->first == v) ? it->second : -1;
  }

  // Positions of the requested values that are present, each once, ordered
  // by (group[position], position): the rows of a stable grouping of the
  // array's matching entries by their group number.
  std::vector<int64_t> grouped_positions(const int64_t* wanted, size_t m, const int64_t* group) const {
    std::vector<int64_t> pos;
    pos.reserve(m);
    for (size_t i = 0; i < m; ++i) {
      const int64_t p = find(wanted[i]);
      if (p >= 0) pos.push_back(p);
    }
    std::sort(pos.begin(), pos.end());
    pos.erase(std::unique(pos.begin(), pos.end()), pos.end());
    std::stable_sort(pos.begin(), pos.end(),
                     [group](int64_t a, int64_t b) { return group[a] < group[b]; });
    return pos;
  }

  size_t size() const { return n_; }

 private:
  int64_t lo_ = 0;
  std::vector<int64_t> dense_;                     // value - lo -> position, or -1
  std::vector<std::pair<int64_t, int64_t>> sorted_;  // (value, position) by value
  size_t n_ = 0;
};

}  // namespace vm::kernels

// Category coding loops of the data manager: grouping the cells of a numeric
// column by value (first appearance order), turning per-cell group numbers
// into codes, and the inverse lookup from stored codes back to category
// groups. Plain C++ over strided buffers, safe to run without the GIL.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernels/key_table.hpp"

namespace vm {
namespace kernels {
namespace catc {


// Raw bit pattern of a double: values with different texts (0.0 and -0.0)
// stay apart. NaN never reaches the table.
inline uint64_t bits(double v) {
  uint64_t k;
  std::memcpy(&k, &v, sizeof k);
  return k;
}

using vm::kernels::KeyTable;

// Group numbers of special cells.
constexpr int32_t kMissing = -1;  // NaN
constexpr int32_t kPosInf = -2;
constexpr int32_t kNegInf = -3;

// The group of key k met at row i; a key not seen before opens the next
// group, with row i as its first row.
inline int32_t group_of(KeyTable& table, uint64_t k, int64_t i, std::vector<int64_t>& first) {
  bool inserted = false;
  const int32_t g = table.find_or_insert(k, static_cast<int32_t>(first.size()), inserted);
  if (inserted) first.push_back(i);
  return g;
}

// Groups the cells of a strided float64 column by value. `group[i]` receives
// the group of cell i (kMissing / kPosInf / kNegInf for the special values);
// `first` receives the first row of every group, in order of appearance.
inline void group_f64(const char* base, int64_t stride, int64_t n, int32_t* group,
                      std::vector<int64_t>& first) {
  KeyTable table(64);
  first.clear();
  for (int64_t i = 0; i < n; ++i) {
    const double v = *reinterpret_cast<const double*>(base + i * stride);
    if (v != v) {
      group[i] = kMissing;
      continue;
    }
    if (std::isinf(v)) {
      group[i] = v > 0 ? kPosInf : kNegInf;
      continue;
    }
    const uint64_t k = bits(v);
    group[i] = group_of(table, k, i, first);
  }
}

// The same for a strided int64 column (no special values).
inline void group_i64(const char* base, int64_t stride, int64_t n, int32_t* group,
                      std::vector<int64_t>& first) {
  KeyTable table(64);
  first.clear();
  for (int64_t i = 0; i < n; ++i) {
    const uint64_t k =
        static_cast<uint64_t>(*reinterpret_cast<const int64_t*>(base + i * stride));
    group[i] = group_of(table, k, i, first);
  }
}

// Codes per cell from codes per group. Negative groups index `special`
// (kMissing -> special[0], kPosInf -> special[1], kNegInf -> special[2]).
template <typename T>
inline void apply_codes(const int32_t* group, int64_t n, const T* code, const T* special,
                        T* out) {
  for (int64_t i = 0; i < n; ++i) {
    const int32_t g = group[i];
    out[i] = g >= 0 ? code[g] : special[-g - 1];
  }
}

// Inverse lookup from an integer code to a category number (an index into
// the caller's table of category values); -1 when the code has no entry.
// Small non-negative codes sit in a dense vector, the rest in a hash table.
class CodeLookup {
 public:
  void put(int64_t code, int32_t cat) {
    if (code >= 0 && code < kDenseLimit) {
      if (code >= static_cast<int64_t>(dense_.size())) dense_.resize(code + 1, -1);
      dense_[code] = cat;
    } else {
      sparse_.put(static_cast<uint64_t>(code), cat);
    }
  }

  int32_t find(int64_t code) const {
    if (code >= 0 && code < static_cast<int64_t>(dense_.size())) return dense_[code];
    if (code >= 0 && code < kDenseLimit) return -1;
    if (sparse_.size() == 0) return -1;
    return sparse_.find(static_cast<uint64_t>(code));
  }

 private:
  static constexpr int64_t kDenseLimit = 1 << 20;
  std::vector<int32_t> dense_;
  KeyTable sparse_{8};
};

// Outcome of decoding one cell.
constexpr int32_t kKeep = -1;       // missing: the cell stays as it is
constexpr int32_t kLookPosInf = -2; // +inf: looked up directly
constexpr int32_t kLookNegInf = -3; // -inf: looked up directly
constexpr int32_t kUnknown = -4;    // integer code without an entry
constexpr int32_t kOutOfRange = -5; // finite value beyond the int64 range

// Decodes a strided float64 column: `out[i]` is the category number of cell
// i, or one of the outcomes above. A finite value is truncated toward zero to
// an integer code. Returns the first row whose outcome is kUnknown or
// kOutOfRange, or -1.
inline int64_t decode_f64(const char* base, int64_t stride, int64_t n, const CodeLookup& lut,
                          int32_t* out) {
  int64_t bad = -1;
  for (int64_t i = 0; i < n; ++i) {
    const double v = *reinterpret_cast<const double*>(base + i * stride);
    int32_t r;
    if (v != v) {
      r = kKeep;
    } else if (std::isinf(v)) {
      r = v > 0 ? kLookPosInf : kLookNegInf;
    } else if (v >= 9.2233720368547758e18 || v < -9.2233720368547758e18) {
      r = kOutOfRange;
    } else {
      const int32_t c = lut.find(static_cast<int64_t>(v));
      r = c >= 0 ? c : kUnknown;
    }
    if (r <= kUnknown && bad < 0) bad = i;
    out[i] = r;
  }
  return bad;
}

inline int64_t decode_i64(const char* base, int64_t stride, int64_t n, const CodeLookup& lut,
                          int32_t* out) {
  int64_t bad = -1;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t v = *reinterpret_cast<const int64_t*>(base + i * stride);
    const int32_t c = lut.find(v);
    out[i] = c >= 0 ? c : kUnknown;
    if (c < 0 && bad < 0) bad = i;
  }
  return bad;
}

}  // namespace catc
}  // namespace kernels
}  // namespace vm

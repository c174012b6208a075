// Per-cell category mapping for numeric columns and the loops of the weighted
// one-hot and target encoders: hashing of cell values into category codes,
// weighted category counts, indicator (CSR) construction, target-encoding
// sums per fold and the assembly of dense output blocks; and the category
// coding loops of the data manager (namespace catc).
//
// Cell values are hashed by their bit pattern after canonicalisation: every
// NaN is one key and -0.0 equals 0.0, so codes follow numeric equality with
// all missing cells forming one category (as numpy's unique does).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include "kernels/key_table.hpp"

namespace vm {
namespace kernels {


inline uint64_t cell_key(double v) {
  if (v != v) return 0x7ff8000000000000ULL;
  if (v == 0.0) return 0;
  uint64_t k;
  std::memcpy(&k, &v, sizeof k);
  return k;
}
inline uint64_t cell_key(float v) { return cell_key(static_cast<double>(v)); }
inline uint64_t cell_key(int64_t v) { return static_cast<uint64_t>(v); }

using CodeTable = KeyTable;

// Codes of a strided column in ascending value order (NaN last), as numpy's
// unique orders them. `first_pos` receives, per code, the first row holding
// that value. Returns the number of distinct values.
template <typename T>
inline int32_t sorted_codes(const T* data, int64_t n, int64_t stride, int32_t* codes,
                            std::vector<int64_t>& first_pos) {
  CodeTable table(64);
  first_pos.clear();
  for (int64_t i = 0; i < n; ++i) {
    bool inserted = false;
    const int32_t c = table.find_or_insert(cell_key(data[i * stride]),
                                           static_cast<int32_t>(first_pos.size()), inserted);
    if (inserted) first_pos.push_back(i);
    codes[i] = c;
  }
  const int32_t m = static_cast<int32_t>(first_pos.size());
  std::vector<int32_t> order(m);
  std::iota(order.begin(), order.end(), 0);
  auto value = [&](int32_t c) { return data[first_pos[c] * stride]; };
  std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
    const T va = value(a), vb = value(b);
    const bool na = va != va, nb = vb != vb;  // NaN sorts last
    if (na || nb) return !na && nb;
    return va < vb;
  });
  std::vector<int32_t> rank(m);
  std::vector<int64_t> sorted_first(m);
  for (int32_t r = 0; r < m; ++r) {
    rank[order[r]] = r;
    sorted_first[r] = first_pos[order[r]];
  }
  for (int64_t i = 0; i < n; ++i) codes[i] = rank[codes[i]];
  first_pos.swap(sorted_first);
  return m;
}

// Codes of a strided column against a prepared table; -1 for unknown values.
template <typename T>
inline void lookup_codes(const T* data, int64_t n, int64_t stride, const CodeTable& table,
                         int32_t* codes) {
  for (int64_t i = 0; i < n; ++i) codes[i] = table.find(cell_key(data[i * stride]));
}

// Weighted count of every code (unit weights when `w` is null); -1 skipped.
inline void weighted_counts(const int32_t* codes, int64_t n, const double* w, int32_t n_codes,
                            double* out) {
  std::fill(out, out + n_codes, 0.0);
  for (int64_t i = 0; i < n; ++i) {
    const int32_t c = codes[i];
    if (c < 0) continue;
    out[c] += w ? w[i] : 1.0;
  }
}

// Weighted mode the way scikit-learn's weighted_mode picks it: the values in
// ascending order, keeping the first whose weight total strictly exceeds the
// best so far (starting from 0); NaN cells never match any value. Returns
// false when no value has a positive total (the mode is then 0).
template <typename T>
inline bool weighted_mode(const T* data, int64_t n, int64_t stride, const double* w, T& mode) {
  std::vector<int32_t> codes(static_cast<size_t>(n));
  std::vector<int64_t> first;
  const int32_t m = sorted_codes(data, n, stride, codes.data(), first);
  std::vector<double> totals(static_cast<size_t>(m), 0.0);
  for (int64_t i = 0; i < n; ++i) totals[codes[i]] += w ? w[i] : 1.0;
  double best = 0.0;
  bool found = false;
  for (int32_t c = 0; c < m; ++c) {
    const T v = data[first[c] * stride];
    if (v != v) continue;
    if (totals[c] > best) {
      best = totals[c];
      mode = v;
      found = true;
    }
  }
  return found;
}

// Indicator matrix in CSR form: for every row and input column, the output
// column `colmap[j][code + 1]` (slot 0 serves unknown values, code -1; a
// negative entry means no column). Output columns increase with j, so every
// row's indices come out sorted. `indices` must hold n * k entries.
template <typename I>
inline int64_t indicator_csr(const std::vector<const int32_t*>& codes, int64_t n,
                             const std::vector<std::vector<int32_t>>& colmap, I* indptr,
                             I* indices) {
  const size_t k = codes.size();
  int64_t nnz = 0;
  indptr[0] = 0;
  for (int64_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < k; ++j) {
      const int32_t out = colmap[j][codes[j][i] + 1];
      if (out < 0) continue;
      indices[nnz++] = static_cast<I>(out);
    }
    indptr[i + 1] = static_cast<I>(nnz);
  }
  return nnz;
}

// Target-encoding sums per fold and category: weight, weighted target and
// weighted squared target. Arrays are n_folds x n_codes, row-major; `fold`
// null means one fold holding every row. Rows with code -1 are skipped.
inline void target_sums(const int32_t* codes, int64_t n, const double* y, const double* w,
                        const int32_t* fold, int32_t n_folds, int32_t n_codes, double* W,
                        double* WY, double* WY2) {
  const size_t size = static_cast<size_t>(n_folds) * n_codes;
  std::fill(W, W + size, 0.0);
  std::fill(WY, WY + size, 0.0);
  std::fill(WY2, WY2 + size, 0.0);
  for (int64_t i = 0; i < n; ++i) {
    const int32_t c = codes[i];
    if (c < 0) continue;
    const size_t at = static_cast<size_t>(fold ? fold[i] : 0) * n_codes + c;
    const double wi = w ? w[i] : 1.0;
    const double yi = y[i];
    W[at] += wi;
    WY[at] += wi * yi;
    WY2[at] += wi * yi * yi;
  }
}

// Sums of weight, weighted target and weighted squared target per fold over
// every row (known category or not). Arrays hold n_folds entries.
inline void fold_totals(int64_t n, const double* y, const double* w, const int32_t* fold,
                        int32_t n_folds, double* W, double* WY, double* WY2) {
  std::fill(W, W + n_folds, 0.0);
  std::fill(WY, WY + n_folds, 0.0);
  std::fill(WY2, WY2 + n_folds, 0.0);
  for (int64_t i = 0; i < n; ++i) {
    const int32_t f = fold ? fold[i] : 0;
    const double wi = w ? w[i] : 1.0;
    W[f] += wi;
    WY[f] += wi * y[i];
    WY2[f] += wi * y[i] * y[i];
  }
}

// Encodings of `n_codes` categories from their sums. `tw`, `twy`, `twy2` are the
// sums over all training rows. `smooth` < 0 selects empirical-Bayes shrinkage
// (weighted form of the usual variance ratio), otherwise an m-estimate with
// m = smooth. Returns the training mean; every encoding that has no support
// falls back to it.
inline double target_encodings(const double* W, const double* WY, const double* WY2,
                               int32_t n_codes, double tw, double twy, double twy2,
                               double smooth, double* enc) {
  const double mean = twy / tw;
  if (smooth < 0) {
    const double var = std::max(0.0, twy2 / tw - mean * mean);
    for (int32_t c = 0; c < n_codes; ++c) {
      const double wc = W[c];
      const double mc = WY[c] / wc;
      const double ssd = std::max(0.0, WY2[c] - WY[c] * mc);
      const double lambda = var * wc / (var * wc + ssd / wc);
      enc[c] = std::isnan(lambda) ? mean : lambda * mc + (1.0 - lambda) * mean;
    }
  } else {
    for (int32_t c = 0; c < n_codes; ++c) {
      const double den = W[c] + smooth;
      enc[c] = den == 0.0 ? mean : (WY[c] + smooth * mean) / den;
    }
  }
  return mean;
}

// out[i * s0] = enc[code] (or `fallback` for unknown codes) for the rows whose
// fold equals `only_fold` (every row when `fold` is null).
inline void apply_encoding(const int32_t* codes, int64_t n, const double* enc, double fallback,
                           const int32_t* fold, int32_t only_fold, double* out, int64_t s0) {
  for (int64_t i = 0; i < n; ++i) {
    if (fold && fold[i] != only_fold) continue;
    const int32_t c = codes[i];
    out[i * s0] = c < 0 ? fallback : enc[c];
  }
}

// Writes a CSR block of `width` columns into a region of a dense row-major
// matrix (the region is cleared first; repeated entries add up, as when a
// sparse matrix is made dense).
template <typename I>
inline void csr_into_dense(const I* indptr, const I* indices, const double* data, int64_t n,
                           int64_t width, double* out, int64_t s0, int64_t col_offset) {
  for (int64_t i = 0; i < n; ++i) {
    double* row = out + i * s0 + col_offset;
    std::fill(row, row + width, 0.0);
    for (I p = indptr[i]; p < indptr[i + 1]; ++p) row[indices[p]] += data[p];
  }
}

// Copies the selected columns of a strided block into a dense row-major matrix.
template <typename T>
inline void copy_columns(const T* src, int64_t n, int64_t s0, int64_t s1, const int64_t* cols,
                         int64_t k, double* out, int64_t os0, int64_t col_offset) {
  for (int64_t i = 0; i < n; ++i) {
    const T* row = src + i * s0;
    double* o = out + i * os0 + col_offset;
    for (int64_t j = 0; j < k; ++j) o[j] = static_cast<double>(row[cols[j] * s1]);
  }
}

// ---------------------------------------------------------------------------
// Category coding loops of the data manager: grouping the cells of a numeric
// column by value (first appearance order), turning per-cell group numbers
// into codes, and the inverse lookup from stored codes back to category
// groups. Unlike the codes above, cells are told apart by their raw bit
// pattern. Plain C++ over strided buffers, safe to run without the GIL.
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
// the group of cell i (kMissing / kPosInf / kNegInf for missing and infinite cells);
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

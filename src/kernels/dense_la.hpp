// Dense linear algebra over column-major buffers through LAPACK/BLAS routines
// handed in as function pointers (the ones SciPy links, so results match
// SciPy's own calls): the thin SVD, and leverage scores from the Cholesky
// factor of the column-equilibrated Gram matrix. No Python types: callers
// run these with the GIL released.
#pragma once

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <memory>
#include <vector>

namespace vm {
namespace kernels {

// Fortran LAPACK/BLAS entry points (32-bit integers).
struct LapackFns {
  using gesdd_d = void (*)(char*, int*, int*, double*, int*, double*, double*, int*, double*,
                           int*, double*, int*, int*, int*);
  using gesdd_s = void (*)(char*, int*, int*, float*, int*, float*, float*, int*, float*, int*,
                           float*, int*, int*, int*);
  using potrf_d = void (*)(char*, int*, double*, int*, int*);
  using pocon_d = void (*)(char*, int*, double*, int*, double*, double*, double*, int*, int*);
  using syrk_d = void (*)(char*, char*, int*, int*, double*, double*, int*, double*, double*,
                          int*);
  gesdd_d dgesdd = nullptr;
  gesdd_s sgesdd = nullptr;
  potrf_d dpotrf = nullptr;
  pocon_d dpocon = nullptr;
  syrk_d dsyrk = nullptr;
};

// src (m x n, element strides rs between rows and cs between columns) copied
// column-major into dst. Returns false when an entry is NaN or infinite.
template <typename T>
inline bool copy_fortran_checked(const T* src, std::ptrdiff_t rs, std::ptrdiff_t cs,
                                 std::size_t m, std::size_t n, T* dst) {
  bool finite = true;
  constexpr std::size_t B = 512;  // rows per block: a C-ordered block stays in cache
  for (std::size_t r0 = 0; r0 < m; r0 += B) {
    const std::size_t r1 = std::min(m, r0 + B);
    for (std::size_t j = 0; j < n; ++j) {
      const T* s = src + static_cast<std::ptrdiff_t>(j) * cs;
      T* d = dst + j * m;
      T acc = T(0);
      for (std::size_t i = r0; i < r1; ++i) {
        const T x = s[static_cast<std::ptrdiff_t>(i) * rs];
        d[i] = x;
        acc += x * T(0);  // NaN once any entry is NaN or infinite
      }
      if (acc != T(0)) finite = false;
    }
  }
  return finite;
}

// True when every entry of the m x n buffer (element strides rs, cs) is finite.
template <typename T>
inline bool all_finite(const T* src, std::ptrdiff_t rs, std::ptrdiff_t cs, std::size_t m,
                       std::size_t n) {
  if (rs > cs) {
    std::swap(rs, cs);
    std::swap(m, n);
  }
  for (std::size_t j = 0; j < n; ++j) {
    const T* s = src + static_cast<std::ptrdiff_t>(j) * cs;
    T acc = T(0);
    for (std::size_t i = 0; i < m; ++i) acc += s[static_cast<std::ptrdiff_t>(i) * rs] * T(0);
    if (acc != T(0)) return false;
  }
  return true;
}

// LAPACK's optimal work size as an integer; single precision is rounded up
// one step first, as its float may have truncated the exact count.
inline long long work_count(double w) { return static_cast<long long>(w); }
inline long long work_count(float w) {
  return static_cast<long long>(std::nextafter(w, INFINITY));
}

// Thin SVD (gesdd, jobz "S") of the column-major m x n matrix a (destroyed):
// s (min(m, n)), u (m x min(m, n), column-major), vt (min(m, n) x n,
// column-major). Returns LAPACK's info; -1000 when the work array would not
// fit 32-bit indexing or memory.
template <typename T, typename F>
inline int gesdd_thin(F gesdd, T* a, int m, int n, T* s, T* u, T* vt) {
  char jobz = 'S';
  int k = std::min(m, n);
  int lda = std::max(1, m), ldu = std::max(1, m), ldvt = std::max(1, k);
  int info = 0, lwork = -1;
  T query = T(0);
  try {
    std::vector<int> iwork(8 * static_cast<std::size_t>(k));
    gesdd(&jobz, &m, &n, a, &lda, s, u, &ldu, vt, &ldvt, &query, &lwork, iwork.data(), &info);
    if (info != 0) return info;
    const long long lw = work_count(query);
    if (lw < 0 || lw > INT_MAX) return -1000;
    lwork = static_cast<int>(std::max(1LL, lw));
    std::vector<T> work(static_cast<std::size_t>(lwork));
    gesdd(&jobz, &m, &n, a, &lda, s, u, &ldu, vt, &ldvt, work.data(), &lwork, iwork.data(),
          &info);
  } catch (const std::bad_alloc&) {
    return -1000;
  }
  return info;
}

// z -= l * x and (z *= f, acc += z * z) over N entries; fixed lengths and
// unaliased arguments so the loops vectorise.
template <std::size_t N>
inline void sub_scaled(double* __restrict z, const double* __restrict x, double l) {
  for (std::size_t i = 0; i < N; ++i) z[i] -= l * x[i];
}
template <std::size_t N>
inline void scale_and_square(double* __restrict z, double f, double* __restrict acc) {
  for (std::size_t i = 0; i < N; ++i) {
    const double v = z[i] * f;
    z[i] = v;
    acc[i] += v * v;
  }
}

// The same over the first n entries, for a block's part that holds rows.
inline void sub_scaled_n(double* __restrict z, const double* __restrict x, double l,
                         std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) z[i] -= l * x[i];
}
inline void scale_and_square_n(double* __restrict z, double f, double* __restrict acc,
                               std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const double v = z[i] * f;
    z[i] = v;
    acc[i] += v * v;
  }
}

// Rows per block of the leverage computation below.
constexpr std::size_t kLeverageBlock = 512;

// Leverage scores (squared row norms of an orthonormal basis of the column
// space) of an m x p matrix handed over in row blocks: fill(r0, rows, buf,
// ld) writes rows r0 .. r0 + rows - 1 into buf column-major with column
// stride ld (every row is asked for twice). From the Cholesky factor of the
// Gram matrix after scaling every column to unit norm (leverage scores do not
// change under column scaling, and the scaled Gram matrix is the better
// conditioned one). Written to r2 only when the scaled Gram matrix is
// positive definite with reciprocal condition number (1-norm estimate) at
// least rcond_min and the unscaled matrix is far from the SVD's rank cut;
// returns false otherwise (rank deficient or ill-conditioned blocks,
// non-finite or overflowing entries), and the caller takes the SVD. `eps` is
// the machine epsilon of the SVD the caller would take (float32's for a
// float32 SVD, whose rank cut is far coarser).
template <typename Fill>
inline bool gram_leverage(const LapackFns& la, std::size_t m, std::size_t p, Fill fill,
                          double rcond_min, double* r2, double eps = 2.220446049250313e-16) {
  if (p == 0 || m < p || p > 4096) return false;
  constexpr std::size_t B = kLeverageBlock, LD = B + 8;
  int ip = static_cast<int>(p), info = 0;
  std::vector<double> G(p * p, 0.0), dscale(p), buf(LD * p), acc(B);
  // Pass 1: the lower triangle of the Gram matrix, by BLAS over large row
  // blocks.
  {
    // Off a power of two: no cache-set clashes. A block holds at most the m
    // rows there are, and is left unset: every cell dsyrk reads is filled
    // first (a zeroed block of 8192 rows cost more than the product on the
    // small blocks of a father node).
    constexpr std::size_t BG = 8192;
    const std::size_t LDG = std::min(BG, m) + 8;
    std::unique_ptr<double[]> big_cells(new double[LDG * p]);
    double* big_data = big_cells.get();
    char lo = 'L', tr = 'T';
    double one = 1.0;
    for (std::size_t r0 = 0; r0 < m; r0 += BG) {
      const std::size_t rows = std::min(BG, m - r0);
      fill(r0, rows, big_data, LDG);
      int ir = static_cast<int>(rows), ld = static_cast<int>(LDG);
      la.dsyrk(&lo, &tr, &ip, &ir, &one, big_data, &ld, &one, G.data(), &ip);
    }
  }
  for (std::size_t j = 0; j < p; ++j) {
    const double g = G[j * p + j];
    if (!(g > 0.0) || !std::isfinite(g)) return false;
    dscale[j] = 1.0 / std::sqrt(g);
  }
  char uplo = 'L';
  std::vector<double> work(3 * p);
  std::vector<int> iwork(p);
  // Reciprocal condition estimate of the symmetric matrix whose lower
  // triangle is in S (factored in place); -1 when it is not positive definite.
  auto factor_rcond = [&](std::vector<double>& S) {
    std::vector<double> colsum(p, 0.0);
    for (std::size_t j = 0; j < p; ++j)
      for (std::size_t i = j; i < p; ++i) {
        const double g = std::abs(S[j * p + i]);
        colsum[j] += g;
        if (i != j) colsum[i] += g;
      }
    double anorm = *std::max_element(colsum.begin(), colsum.end()), rc = 0.0;
    if (!std::isfinite(anorm)) return -1.0;
    la.dpotrf(&uplo, &ip, S.data(), &ip, &info);
    if (info != 0) return -1.0;
    la.dpocon(&uplo, &ip, S.data(), &ip, &anorm, &rc, work.data(), iwork.data(), &info);
    return info == 0 ? rc : -1.0;
  };
  // The SVD keeps singular values above max(m, p) * eps * s_max; the matrix
  // must be far from that cut (the Gram matrix squares the condition number;
  // margin 100 in it, and p for the estimate's norm), else the two forms
  // would keep different ranks.
  {
    std::vector<double> Gu(G);
    const double cut = 100.0 * static_cast<double>(std::max(m, p)) * eps;
    if (!(factor_rcond(Gu) >= cut * cut * static_cast<double>(p))) return false;
  }
  for (std::size_t j = 0; j < p; ++j)
    for (std::size_t i = j; i < p; ++i) G[j * p + i] *= dscale[i] * dscale[j];
  if (!(factor_rcond(G) >= rcond_min)) return false;

  // Pass 2: Z = M D L^-T by forward substitution over whole columns of each
  // block (BLAS calls on blocks this small cost more in thread start-up than
  // they save), and the squared row norms of Z.
  std::vector<double> inv_diag(p);
  for (std::size_t j = 0; j < p; ++j) inv_diag[j] = 1.0 / G[j * p + j];
  for (std::size_t r0 = 0; r0 < m; r0 += B) {
    const std::size_t rows = std::min(B, m - r0);
    // A short block (the last one, a small class) is worked over its rows
    // only, padded to a multiple of 8: every entry is computed alone, so the
    // rows' values do not depend on the padding.
    const std::size_t len = rows == B ? B : std::min(B, (rows + 7) & ~std::size_t(7));
    fill(r0, rows, buf.data(), LD);
    double* a = acc.data();
    for (std::size_t i = 0; i < len; ++i) a[i] = 0.0;
    for (std::size_t j = 0; j < p; ++j) {
      double* z = buf.data() + j * LD;
      const double f = dscale[j];
      for (std::size_t i = 0; i < rows; ++i) z[i] *= f;
      for (std::size_t i = rows; i < len; ++i) z[i] = 0.0;
      if (len == B) {
        for (std::size_t q = 0; q < j; ++q) sub_scaled<B>(z, buf.data() + q * LD, G[q * p + j]);
        scale_and_square<B>(z, inv_diag[j], a);
      } else {
        for (std::size_t q = 0; q < j; ++q)
          sub_scaled_n(z, buf.data() + q * LD, G[q * p + j], len);
        scale_and_square_n(z, inv_diag[j], a, len);
      }
    }
    std::copy(a, a + rows, r2 + r0);
  }
  return true;
}

// Block filler for gram_leverage: rows `rows` of the C-ordered n x d matrix
// X, each followed by a 1, times sqrt(w[row]) when w is given (the class
// block of the unified sensitivity, as gather_extended builds it).
template <typename TI, typename W>
struct ExtendedRows {
  const TI* X;
  std::size_t d;
  const int64_t* rows;
  const W* w;
  void operator()(std::size_t r0, std::size_t count, double* buf, std::size_t B) const {
    for (std::size_t r = 0; r < count; ++r) {
      const std::size_t g = static_cast<std::size_t>(rows[r0 + r]);
      const double s = w ? std::sqrt(static_cast<double>(w[g])) : 1.0;
      const TI* x = X + g * d;
      for (std::size_t j = 0; j < d; ++j) buf[j * B + r] = static_cast<double>(x[j]) * s;
      buf[d * B + r] = s;
    }
  }
};

}  // namespace kernels
}  // namespace vm

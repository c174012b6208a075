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
#include <cstring>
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

namespace detail {

// Two doubles in one SSE2 register; loaded and stored unaligned.
typedef double LevPair __attribute__((vector_size(16)));
inline LevPair lev_load(const double* p) {
  LevPair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void lev_store(double* p, LevPair v) { std::memcpy(p, &v, sizeof v); }
inline LevPair lev_splat(double x) { return LevPair{x, x}; }

// Rows per tile of the forward substitution: four registers per column.
constexpr std::size_t kLevTile = 8;

// Forward substitution of one tile of 8 rows: x holds the tile's p columns
// (column j at x + j * ld), L the strict lower triangle of the Cholesky
// factor row after row, every entry twice (row j, entries 0 .. j - 1, at
// L + j * (j - 1)), dscale the column scales, inv_diag 1 / L[j, j]. Every
// entry is z = x * dscale[j], then z -= L[j, q] * z_q for q = 0 .. j - 1 in
// that order (a multiply, then a subtract), then z *= inv_diag[j]; r2 gets
// the sum of z * z over j in column order. Z (p x 8, column after column)
// holds the tile's solved columns; two columns are solved side by side so
// each solved column is loaded once for both.
inline void substitute_tile(const double* x, std::size_t ld, std::size_t p, const double* L,
                            const double* dscale, const double* inv_diag, double* Z,
                            double* r2) {
  LevPair a0 = lev_splat(0.0), a1 = a0, a2 = a0, a3 = a0;
  std::size_t j = 0;
  for (; j + 1 < p; j += 2) {
    const double* xj = x + j * ld;
    const double* xk = xj + ld;
    const double* lj = L + j * (j - 1);  // 0 for j = 0
    const double* lk = L + (j + 1) * j;
    const LevPair f = lev_splat(dscale[j]), g = lev_splat(dscale[j + 1]);
    LevPair z0 = lev_load(xj) * f, z1 = lev_load(xj + 2) * f, z2 = lev_load(xj + 4) * f,
            z3 = lev_load(xj + 6) * f;
    LevPair u0 = lev_load(xk) * g, u1 = lev_load(xk + 2) * g, u2 = lev_load(xk + 4) * g,
            u3 = lev_load(xk + 6) * g;
    for (std::size_t q = 0; q < j; ++q) {
      const double* zq = Z + q * kLevTile;
      const LevPair c = lev_load(lj + 2 * q), e = lev_load(lk + 2 * q);
      const LevPair v0 = lev_load(zq), v1 = lev_load(zq + 2), v2 = lev_load(zq + 4),
                    v3 = lev_load(zq + 6);
      z0 -= c * v0;
      z1 -= c * v1;
      z2 -= c * v2;
      z3 -= c * v3;
      u0 -= e * v0;
      u1 -= e * v1;
      u2 -= e * v2;
      u3 -= e * v3;
    }
    const LevPair sj = lev_splat(inv_diag[j]);
    z0 *= sj;
    z1 *= sj;
    z2 *= sj;
    z3 *= sj;
    double* zj = Z + j * kLevTile;
    lev_store(zj, z0);
    lev_store(zj + 2, z1);
    lev_store(zj + 4, z2);
    lev_store(zj + 6, z3);
    a0 += z0 * z0;
    a1 += z1 * z1;
    a2 += z2 * z2;
    a3 += z3 * z3;
    // Column j + 1 takes column j last.
    const LevPair e = lev_load(lk + 2 * j), sk = lev_splat(inv_diag[j + 1]);
    u0 -= e * z0;
    u1 -= e * z1;
    u2 -= e * z2;
    u3 -= e * z3;
    u0 *= sk;
    u1 *= sk;
    u2 *= sk;
    u3 *= sk;
    double* zk = zj + kLevTile;
    lev_store(zk, u0);
    lev_store(zk + 2, u1);
    lev_store(zk + 4, u2);
    lev_store(zk + 6, u3);
    a0 += u0 * u0;
    a1 += u1 * u1;
    a2 += u2 * u2;
    a3 += u3 * u3;
  }
  if (j < p) {  // the last column of an odd count
    const double* xj = x + j * ld;
    const double* lj = L + j * (j - 1);
    const LevPair f = lev_splat(dscale[j]);
    LevPair z0 = lev_load(xj) * f, z1 = lev_load(xj + 2) * f, z2 = lev_load(xj + 4) * f,
            z3 = lev_load(xj + 6) * f;
    for (std::size_t q = 0; q < j; ++q) {
      const double* zq = Z + q * kLevTile;
      const LevPair c = lev_load(lj + 2 * q);
      z0 -= c * lev_load(zq);
      z1 -= c * lev_load(zq + 2);
      z2 -= c * lev_load(zq + 4);
      z3 -= c * lev_load(zq + 6);
    }
    const LevPair sj = lev_splat(inv_diag[j]);
    z0 *= sj;
    z1 *= sj;
    z2 *= sj;
    z3 *= sj;
    a0 += z0 * z0;
    a1 += z1 * z1;
    a2 += z2 * z2;
    a3 += z3 * z3;
  }
  lev_store(r2, a0);
  lev_store(r2 + 2, a1);
  lev_store(r2 + 4, a2);
  lev_store(r2 + 6, a3);
}

}  // namespace detail

// Leverage scores (squared row norms of an orthonormal basis of the column
// space) of an m x p matrix handed over in row blocks: fill(r0, rows, buf,
// ld) writes rows r0 .. r0 + rows - 1 into buf column-major with column
// stride ld (once when m <= 8192: the block of the Gram matrix is kept for
// the substitution; twice otherwise). From the Cholesky factor of the Gram
// matrix after scaling every column to unit norm (leverage scores do not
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
  int ip = static_cast<int>(p), info = 0;
  std::vector<double> G(p * p, 0.0), dscale(p);
  // Pass 1: the lower triangle of the Gram matrix, by BLAS over large row
  // blocks. Off a power of two: no cache-set clashes. A block holds at most
  // the m rows there are (and 8 more, zeroed for the substitution's last
  // tile), and is left unset: every cell dsyrk reads is filled first (a
  // zeroed block of 8192 rows cost more than the product on the small blocks
  // of a father node).
  constexpr std::size_t BG = 8192;
  const std::size_t LDG = std::min(BG, m) + 8;
  std::unique_ptr<double[]> big_cells(new double[LDG * p]);
  double* big_data = big_cells.get();
  {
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

  // Pass 2: Z = M D L^-T by forward substitution, and the squared row norms
  // of Z, over tiles of 8 rows that stay in registers and L1 (BLAS calls on
  // blocks this small cost more in thread start-up than they save).
  std::vector<double> inv_diag(p), L(p * (p - 1));
  for (std::size_t j = 0; j < p; ++j) {
    inv_diag[j] = 1.0 / G[j * p + j];
    double* lj = L.data() + j * (j - 1);
    for (std::size_t q = 0; q < j; ++q) lj[2 * q] = lj[2 * q + 1] = G[q * p + j];
  }
  constexpr std::size_t T = detail::kLevTile;
  std::vector<double> Z(p * T);
  double tail[T];
  for (std::size_t r0 = 0; r0 < m; r0 += BG) {
    const std::size_t rows = std::min(BG, m - r0);
    if (m > BG) fill(r0, rows, big_data, LDG);
    // A short last tile is padded with zero rows: every entry is computed
    // alone, so the rows' values do not depend on the padding.
    const std::size_t padded = (rows + T - 1) / T * T;
    for (std::size_t j = 0; j < p; ++j)
      std::fill(big_data + j * LDG + rows, big_data + j * LDG + padded, 0.0);
    for (std::size_t i0 = 0; i0 < rows; i0 += T) {
      double* out = i0 + T <= rows ? r2 + r0 + i0 : tail;
      detail::substitute_tile(big_data + i0, LDG, p, L.data(), dscale.data(), inv_diag.data(),
                              Z.data(), out);
      if (out == tail) std::copy(tail, tail + (rows - i0), r2 + r0 + i0);
    }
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

// Numeric helpers shared by the coreset modules.
#include <climits>
#include <cstdint>
#include <type_traits>
#include <string>
#include <vector>

#include "interop/interop.hpp"
#include "interop/lapack.hpp"
#include "kernels/dense_la.hpp"
#include "kernels/norms.hpp"

namespace py = pybind11;

namespace {

// The equivalent of a bare ":" in Python indexing; orth and safe_mv put it in index tuples to keep
// a whole axis.
py::slice full_slice() { return py::slice(py::none(), py::none(), py::none()); }

// A sparse matrix can only exist once scipy.sparse is loaded, so dense inputs
// never pay for importing SciPy.
bool is_sparse(py::handle X) {
  // The common dense case is settled by this one type test; lists and other objects go on to the
  // lookup below.
  if (py::isinstance(X, vm::numpy().attr("ndarray"))) return false;
  // Looking in sys.modules instead of importing keeps the test cheap: if scipy.sparse was never
  // loaded, X cannot be one of its matrices.
  py::dict modules = vm::import("sys").attr("modules");
  if (!modules.contains("scipy.sparse")) return false;
  return vm::import_attr("scipy.sparse", "issparse")(X).cast<bool>();
}

// Rows weighted by the square root of their weight; labels likewise.
py::object w_dot_X(py::object X, py::object y, py::object w) {
  // Without weights the inputs come back as the same objects, neither copied nor converted. The
  // shape of the result depends on y alone: a bare X when y is None, otherwise a pair.
  if (w.is_none()) {
    if (y.is_none()) return X;
    return py::make_tuple(X, y);
  }
  py::object np = vm::numpy();
  // Flattening lets a weight column of shape (n, 1) serve as well as a 1-D array.
  py::object wa = np.attr("asarray")(w, "dtype"_a = np.attr("float64")).attr("ravel")();
  if (np.attr("any")(np.attr("less")(wa, 0)).cast<bool>())
    vm::raise(PyExc_ValueError, "Weights must be non-negative");
  // The square root makes squared quantities carry the full weight: a row of weight 4 is doubled,
  // so it adds 4 times its outer product to X'X.
  py::object sw = np.attr("sqrt")(wa);
  py::object Xw;
  if (is_sparse(X)) {
    // Multiplying by a diagonal matrix from the left scales row i by sw[i] without making X dense.
    // The product is then converted, so the result is CSR whatever sparse format came in.
    py::object D = vm::import_attr("scipy.sparse", "diags")(sw);
    Xw = vm::import_attr("scipy.sparse", "csr_matrix")(D.attr("dot")(X));
  } else {
    py::object Xa = np.attr("asarray")(X);
    // A 1-D X holds one value per row and is scaled entry by entry. A 2-D X needs the weights as
    // an (n, 1) column; a flat vector would broadcast along the columns instead, which for a
    // square X would give wrong numbers without an error.
    if (py::int_(Xa.attr("ndim")).cast<int>() == 1)
      Xw = Xa * sw;
    else
      Xw = Xa * sw[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::none())];
  }
  if (y.is_none()) return Xw;
  // The targets get the same factor as the rows, so the residual of a linear model is scaled as a
  // whole and its square carries the weight.
  py::object yw = np.attr("asarray")(y) * sw;
  return py::make_tuple(Xw, yw);
}

// ---------------------------------------------------------------------------
// Size predicates: a count is an integer (never a bool), a fraction a float in
// (0, 1]. The two never overlap, so callers may test them in either order.

bool is_int(py::object x, bool positive) {
  // The bool, float and str tests spare those types the numpy lookup. They lose nothing, since no
  // numpy integer derives from them.
  bool ok = vm::is_exact_int(x);
  if (!ok && !PyBool_Check(x.ptr()) && !PyFloat_Check(x.ptr()) && !PyUnicode_Check(x.ptr()))
    ok = py::isinstance(x, vm::numpy().attr("integer"));
  if (!ok) return false;
  if (!positive) return true;
  // Zero fails this test and passes when positive is false. A comparison that fails returns -1,
  // which also counts as not positive.
  return PyObject_RichCompareBool(x.ptr(), py::int_(0).ptr(), Py_GT) == 1;
}

// A np.float64 is a Python float and passes the first test; a np.float32 needs the numpy test. The
// integer 1 is no fraction, but 1.0 is, meaning the whole.
bool is_percent(py::object x) {
  bool ok = PyFloat_Check(x.ptr());
  if (!ok && !vm::is_exact_int(x) && !PyBool_Check(x.ptr()) && !PyUnicode_Check(x.ptr()))
    ok = py::isinstance(x, vm::numpy().attr("floating"));
  if (!ok) return false;
  // NaN fails both comparisons and so is rejected along with 0.0 and 1.5.
  double v = py::float_(x).cast<double>();
  return v > 0.0 && v <= 1.0;
}

// ---------------------------------------------------------------------------
// orth: orthonormal basis of the column space of M from a thin SVD, truncated
// to the numerical rank and then to n_components.

py::object float_dtype_of(py::object arr) {
  // Single and double precision are kept, and every other type, such as integers, booleans or half
  // precision, maps to float64. orth and safe_norm rely on this to choose between just two kernel
  // types.
  py::object np = vm::numpy();
  py::object dt = arr.attr("dtype");
  if (dt.equal(np.attr("dtype")("float32")) || dt.equal(np.attr("dtype")("float64"))) return dt;
  return np.attr("dtype")("float64");
}

[[noreturn]] void raise_non_finite() {
  vm::raise(PyExc_ValueError, "array must not contain infs or NaNs");
}

// Element strides of a 2-D array, or false when a stride is not a whole
// number of elements.
bool element_strides(const py::array& a, std::ptrdiff_t& rs, std::ptrdiff_t& cs) {
  // Numpy strides are in bytes. A C-ordered float64 array with 5 columns has strides (40, 8),
  // giving rs = 5 and cs = 1. A field inside a 12-byte record has a stride that 8 does not divide,
  // so it is refused. Reversed views give negative strides, hence the signed type.
  const py::ssize_t isz = a.itemsize();
  if (a.strides(0) % isz != 0 || a.strides(1) % isz != 0) return false;
  rs = a.strides(0) / isz;
  cs = a.strides(1) / isz;
  return true;
}

// Whether every entry of the dense 2-D float32/float64 array is finite; the
// scan runs without the GIL.
bool dense_all_finite(const py::array& a) {
  std::ptrdiff_t rs = 0, cs = 0;
  // Memory that the kernel cannot step through in whole elements is checked by numpy instead, with
  // the same answer.
  if (!element_strides(a, rs, cs))
    return vm::numpy().attr("all")(vm::numpy().attr("isfinite")(a)).cast<bool>();
  const std::size_t m = static_cast<std::size_t>(a.shape(0)), n = static_cast<std::size_t>(a.shape(1));
  // The item size is enough to tell the types apart, because the caller has already converted the
  // array to float32 or float64.
  const bool f32 = a.itemsize() == 4;
  const void* p = a.data();
  // From here on only raw pointers and plain numbers are used; the caller's reference keeps the
  // buffer alive while other threads run.
  py::gil_scoped_release nogil;
  if (f32) return vm::kernels::all_finite(static_cast<const float*>(p), rs, cs, m, n);
  return vm::kernels::all_finite(static_cast<const double*>(p), rs, cs, m, n);
}

// Thin SVD of a dense finite float32/float64 matrix through LAPACK's gesdd
// with the GIL released: the routine, work size and layout SciPy's
// `scipy.linalg.svd(full_matrices=False)` uses, so the factors are the same.
// Matrices beyond 32-bit LAPACK indexing go to SciPy, which reports them.
template <typename T>
py::tuple lapack_svd(const py::array& A) {
  const long long m = A.shape(0), n = A.shape(1), k = std::min(m, n);
  std::ptrdiff_t rs = 0, cs = 0;
  // The product is computed in 64 bits, so the test itself does not wrap. For example, 100000 x
  // 30000 gives 3e9, above INT_MAX, and goes to SciPy.
  if (std::max(m, n) * k > INT_MAX || !element_strides(A, rs, cs))
    return vm::import_attr("scipy.linalg", "svd")(A, "full_matrices"_a = false,
                                                  "check_finite"_a = true);
  const auto& la = vm::lapack();
  // The arrays are column-major, the layout LAPACK works in, so the factors are written straight
  // into the arrays returned. The array a is a scratch copy, needed because gesdd overwrites its
  // input.
  py::array_t<T, py::array::f_style> a({m, n}), u({m, k}), vt({k, n});
  py::array_t<T> s(k);
  const T* src = static_cast<const T*>(A.data());
  // All allocation and pointer access happens before the GIL is released, since both touch Python
  // objects.
  T *pa = a.mutable_data(), *pu = u.mutable_data(), *pv = vt.mutable_data(), *ps = s.mutable_data();
  int info = 0;
  {
    py::gil_scoped_release nogil;
    vm::kernels::copy_fortran_checked(src, rs, cs, static_cast<std::size_t>(m),
                                      static_cast<std::size_t>(n), pa);
    // The branch is chosen at compile time, as the single and double routines take different
    // pointer types and only the matching call would compile.
    if constexpr (std::is_same_v<T, float>)
      info = vm::kernels::gesdd_thin(la.sgesdd, pa, int(m), int(n), ps, pu, pv);
    else
      info = vm::kernels::gesdd_thin(la.dgesdd, pa, int(m), int(n), ps, pu, pv);
  }
  // This must precede the negative test below, which would otherwise report it as the 1000th
  // argument. SciPy can start over from A because only the copy was handed to LAPACK.
  if (info == -1000)
    return vm::import_attr("scipy.linalg", "svd")(A, "full_matrices"_a = false,
                                                  "check_finite"_a = true);
  // By LAPACK's convention a positive info means the iteration failed to converge, and -i means
  // that argument i was illegal.
  if (info > 0) {
    PyErr_SetString(vm::import_attr("numpy.linalg", "LinAlgError").ptr(), "SVD did not converge");
    throw py::error_already_set();
  }
  if (info < 0)
    vm::raise(PyExc_ValueError,
              "illegal value in " + std::to_string(-info) + "th argument of internal gesdd");
  return py::make_tuple(u, s, vt);
}

// Input is checked and brought to a finite float matrix first, then one of three roads gives the
// factors: empty arrays, the randomized SVD or the exact one. With k columns kept, u is n x k, s
// has k entries and vt is k x d; return_s_vt decides whether the last two are returned.
py::object orth(py::object M, py::object n_components, py::object solver,
                py::object solver_kwargs, bool return_s_vt) {
  py::object np = vm::numpy();
  std::string solver_s = py::str(solver);
  // "cleaning" rules out the randomized road below, so the SVD is exact; "auto" leaves the choice
  // to the sizes.
  if (!vm::is_exact_str(solver) || (solver_s != "auto" && solver_s != "cleaning"))
    vm::raise(PyExc_ValueError, "Unknown solver: " + solver_s);
  vm::check_dict("solver_kwargs", solver_kwargs, true);
  if (!n_components.is_none()) {
    if (!is_int(n_components, false))
      vm::raise_arg_type("n_components", "int", n_components);
    // Zero is accepted and leads to an empty basis; None sets no limit.
    if (py::int_(n_components).cast<long long>() < 0)
      vm::raise(PyExc_ValueError, "n_components must be non-negative");
  }

  bool sparse = is_sparse(M);
  py::object A;  // dense matrix or the sparse matrix itself
  py::object dtype;
  if (sparse) {
    py::object data = M.attr("data");
    dtype = float_dtype_of(data);
    // Looking at the stored values is enough, as the entries that are not stored are zeros.
    if (!np.attr("all")(np.attr("isfinite")(data)).cast<bool>()) raise_non_finite();
    A = M;
    if (!py::object(M.attr("dtype")).equal(dtype)) A = M.attr("astype")(dtype);
  } else {
    A = np.attr("asarray")(M);
    if (py::int_(A.attr("ndim")).cast<int>() != 2)
      vm::raise(PyExc_ValueError, "M must be a 2-D matrix");
    dtype = float_dtype_of(A);
    A = A.attr("astype")(dtype, "copy"_a = false);
    // The scan needs a 2-D float32 or float64 array, so it has to follow the dimension check and
    // the conversion. It also covers the randomized road.
    if (!dense_all_finite(py::reinterpret_borrow<py::array>(A))) raise_non_finite();
  }
  py::tuple shape = A.attr("shape");
  long long n = shape[0].cast<long long>(), d = shape[1].cast<long long>();
  long long r = std::min(n, d);
  // A request beyond the smaller dimension is cut down: 50 components of a 100 x 20 matrix become
  // 20.
  long long want = n_components.is_none() ? r : std::min(r, py::int_(n_components).cast<long long>());

  py::object u, s, vt;
  // Nothing is left to factorize here, so no solver is called. The empty factors keep matching
  // shapes, and their product is still an n x d matrix of zeros.
  if (r == 0 || want == 0) {
    u = np.attr("zeros")(py::make_tuple(n, 0), dtype);
    s = np.attr("zeros")(0, dtype);
    vt = np.attr("zeros")(py::make_tuple(0, d), dtype);
  } else {
    // The approximation is used only for a large matrix of which less than a tenth of the
    // components is wanted. With r = 3000, 299 components qualify (2990 < 3000) and 300 do not.
    bool randomized = solver_s == "auto" && !n_components.is_none() && r > 2000 && want * 10 < r;
    py::tuple res;
    if (randomized) {
      // The extra keywords reach only the randomized solver; the exact road ignores them.
      py::dict kw;
      if (!solver_kwargs.is_none()) kw = py::dict(solver_kwargs);
      res = vm::import_attr("sklearn.utils.extmath", "randomized_svd")(A, want, **kw);
    } else {
      // The exact road needs a dense matrix, so a sparse one is expanded to n x d values in
      // memory; the randomized road takes it as it is.
      py::array dense = sparse ? py::array(A.attr("toarray")()) : py::reinterpret_borrow<py::array>(A);
      if (dense.itemsize() == 4) res = lapack_svd<float>(dense);
      else res = lapack_svd<double>(dense);
    }
    u = res[0].attr("astype")(dtype, "copy"_a = false);
    s = res[1].attr("astype")(dtype, "copy"_a = false);
    vt = res[2].attr("astype")(dtype, "copy"_a = false);
    // Numerical rank: singular values above max(n, d) * eps * s_max.
    auto sv = vm::as_carray<double>(s);
    long long len = static_cast<long long>(sv.size());
    long long k = 0;
    if (len > 0) {
      const double* p = sv.data();
      double smax = 0;
      for (long long i = 0; i < len; ++i) smax = std::max(smax, p[i]);
      // The tolerance follows the working precision. For a 1000 x 50 float64 matrix with largest
      // value 10 it is 1000 * 2.2e-16 * 10, about 2.2e-12; in float32 it would be about 1.2e-3. A
      // matrix of zeros keeps k at 0 and gives an empty basis.
      double eps = np.attr("finfo")(dtype).attr("eps").cast<double>();
      double tol = static_cast<double>(std::max(n, d)) * eps * smax;
      if (smax > 0)
        for (long long i = 0; i < len; ++i)
          if (p[i] > tol) ++k;
    }
    // Counting and then taking the first k works because the singular values come in descending
    // order, so those above the tolerance lead.
    k = std::min(k, want);
    py::slice all = full_slice();
    py::slice first(py::int_(0), py::int_(k), py::none());
    u = u[py::make_tuple(all, first)];
    s = s[first];
    vt = vt[py::make_tuple(first, all)];
  }
  if (return_s_vt) return py::make_tuple(u, s, vt);
  return u;
}

// ---------------------------------------------------------------------------
// safe_mv: rows (or columns) of M scaled by v.

py::object safe_mv(py::object M, py::object v, py::object sp_format, py::object axis) {
  py::object np = vm::numpy();
  py::object va = np.attr("asarray")(v).attr("ravel")();
  long long lv = py::len(va);
  // The value -1 stands for an axis still to be inferred from the length of v.
  int ax = -1;
  if (!axis.is_none()) {
    if (!is_int(axis, false)) vm::raise(PyExc_ValueError, "axis must be None, 0 or 1");
    ax = py::int_(axis).cast<int>();
    if (ax != 0 && ax != 1) vm::raise(PyExc_ValueError, "axis must be None, 0 or 1");
  }
  const char* bad_len = "v must have one entry per row or per column of M";
  bool sparse = is_sparse(M);
  py::object A = sparse ? M : np.attr("asarray")(M);
  py::tuple shape = A.attr("shape");
  // For a 1-D M the product is entry by entry, and neither axis nor sp_format has an effect.
  if (py::len(shape) == 1) {
    if (shape[0].cast<long long>() != lv) vm::raise(PyExc_ValueError, bad_len);
    return A * va;
  }
  if (py::len(shape) != 2) vm::raise(PyExc_ValueError, "M must be a 2-D matrix");
  long long n = shape[0].cast<long long>(), d = shape[1].cast<long long>();
  // Rows are tried first, so for a square M, say 5 x 5 with 5 entries in v, the rows are scaled;
  // scaling the columns then takes an explicit axis=1.
  if (ax == -1) {
    if (lv == n) ax = 0;
    else if (lv == d) ax = 1;
    else vm::raise(PyExc_ValueError, bad_len);
  }
  if ((ax == 0 && lv != n) || (ax == 1 && lv != d)) vm::raise(PyExc_ValueError, bad_len);
  py::slice all = full_slice();
  if (!sparse) {
    // Shape (n, 1) spreads one factor over each row, and shape (1, d) one over each column.
    if (ax == 0) return A * va[py::make_tuple(all, py::none())];
    return A * va[py::make_tuple(py::none(), all)];
  }
  py::object D = vm::import_attr("scipy.sparse", "diags")(va);
  // A diagonal matrix scales rows from the left and columns from the right, and the result stays
  // sparse.
  py::object R = ax == 0 ? D.attr("dot")(A) : A.attr("dot")(D);
  // The product may come out in another sparse format, so it is converted to the requested one or
  // back to that of M.
  py::object fmt = sp_format.is_none() ? A.attr("format") : sp_format;
  return R.attr("asformat")(fmt);
}

// ---------------------------------------------------------------------------
// safe_norm: Euclidean norm per row (axis 1) or per column (axis 0).

template <typename T>
py::object dense_norms(py::object A, int axis) {
  auto a = vm::as_carray<T>(A, "M", 2);
  std::size_t n = a.shape(0), d = a.shape(1);
  // Row norms give one value per row and column norms one per column.
  std::size_t len = axis == 1 ? n : d;
  py::array_t<T> out(static_cast<py::ssize_t>(len));
  const T* src = a.data();
  T* dst = out.mutable_data();
  {
    py::gil_scoped_release nogil;
    if (axis == 1) vm::kernels::dense_row_norms(src, n, d, dst);
    else vm::kernels::dense_col_norms(src, n, d, dst);
  }
  return out;
}

// CSR and CSC share this code: the major axis is the one indptr runs along, rows for CSR and
// columns for CSC. Norms along it need only the indptr ranges, while norms of the minor axis need
// the index of each entry.
template <typename T, typename I>
py::object compressed_norms(py::object data_o, py::object indices_o, py::object indptr_o,
                            bool major, std::size_t n_major, std::size_t n_minor) {
  auto data = vm::as_carray<T>(data_o);
  auto indices = vm::as_carray<I>(indices_o);
  auto indptr = vm::as_carray<I>(indptr_o);
  std::size_t len = major ? n_major : n_minor;
  py::array_t<T> out(static_cast<py::ssize_t>(len));
  T* dst = out.mutable_data();
  const T* pd = data.data();
  const I* pi = indices.data();
  const I* pp = indptr.data();
  // The last indptr entry is the number of entries in use; the data array itself may be longer.
  std::size_t nnz = static_cast<std::size_t>(pp[n_major]);
  {
    py::gil_scoped_release nogil;
    if (major) vm::kernels::compressed_major_norms(pd, pp, n_major, dst);
    else vm::kernels::compressed_minor_norms(pd, pi, nnz, n_minor, dst);
  }
  return out;
}

py::object safe_norm(py::object M, py::object axis_o) {
  py::object np = vm::numpy();
  if (!is_int(axis_o, false)) vm::raise(PyExc_ValueError, "axis must be 0 or 1");
  int axis = py::int_(axis_o).cast<int>();
  if (axis != 0 && axis != 1) vm::raise(PyExc_ValueError, "axis must be 0 or 1");
  if (is_sparse(M)) {
    py::object S = M;
    std::string fmt = py::str(S.attr("format"));
    // CSR and CSC are both used directly, so only the other formats pay for a conversion.
    if (fmt != "csr" && fmt != "csc") {
      S = S.attr("tocsr")();
      fmt = "csr";
    }
    // Repeated entries of one cell have to be added before squaring: 1 and 2 stored in the same
    // place mean 3, not the square root of 5. sum_duplicates works in place, so it runs on a copy
    // and the caller's matrix keeps its layout.
    if (!S.attr("has_canonical_format").cast<bool>()) {
      S = S.attr("copy")();
      S.attr("sum_duplicates")();
    }
    py::tuple shape = S.attr("shape");
    std::size_t n = shape[0].cast<std::size_t>(), d = shape[1].cast<std::size_t>();
    bool csr = fmt == "csr";
    std::size_t n_major = csr ? n : d, n_minor = csr ? d : n;
    // Row norms of CSR and column norms of CSC follow the major axis; the other two pairings take
    // the minor road.
    bool major = csr ? axis == 1 : axis == 0;
    py::object data = S.attr("data");
    py::object dtype = float_dtype_of(data);
    bool f32 = dtype.equal(np.attr("dtype")("float32"));
    // SciPy may hold 32-bit or 64-bit indices; widening them means one index type is compiled.
    py::object indices = S.attr("indices").attr("astype")("int64");
    py::object indptr = S.attr("indptr").attr("astype")("int64");
    if (f32)
      return compressed_norms<float, int64_t>(data, indices, indptr, major, n_major, n_minor);
    return compressed_norms<double, int64_t>(data, indices, indptr, major, n_major, n_minor);
  }
  py::object A = vm::as_native_array(M, "M");
  int ndim = py::int_(A.attr("ndim")).cast<int>();
  // A 1-D input is treated as a single row: axis 1 gives one norm, axis 0 the absolute value of
  // each entry.
  if (ndim == 1) A = A[py::make_tuple(py::none(), py::slice(py::none(), py::none(), py::none()))];
  else if (ndim != 2) vm::raise(PyExc_ValueError, "M must be a 2-D matrix");
  py::object dtype = float_dtype_of(A);
  if (dtype.equal(np.attr("dtype")("float32"))) return dense_norms<float>(A, axis);
  return dense_norms<double>(A, axis);
}

// ---------------------------------------------------------------------------
// safe_average: weighted mean along an axis, dense or sparse.

py::object safe_average(py::object X, py::object weights, py::object axis_o) {
  py::object np = vm::numpy();
  // Dense input follows the rules of np.average, including axis=None; the axis check below applies
  // to sparse input only.
  if (!is_sparse(X)) {
    py::object A = np.attr("asarray")(X);
    return np.attr("average")(A, "axis"_a = axis_o, "weights"_a = weights);
  }
  if (!is_int(axis_o, false)) vm::raise(PyExc_ValueError, "axis must be 0 or 1");
  int axis = py::int_(axis_o).cast<int>();
  if (axis != 0 && axis != 1) vm::raise(PyExc_ValueError, "axis must be 0 or 1");
  // The mean of a sparse matrix can be a 2-D np.matrix, so it is flattened to match the weighted
  // result.
  if (weights.is_none())
    return np.attr("asarray")(X.attr("mean")("axis"_a = axis)).attr("ravel")();
  py::object w = np.attr("asarray")(weights, "dtype"_a = "float64").attr("ravel")();
  py::tuple shape = X.attr("shape");
  if (vm::ssize(w) != shape[axis].cast<py::ssize_t>())
    vm::raise(PyExc_ValueError, "Length of weights not compatible with specified axis.");
  // Weights of opposite sign can cancel, such as 1 and -1, so the sum is tested and not the single
  // weights.
  double sw = np.attr("sum")(w).cast<double>();
  if (sw == 0.0) vm::raise(PyExc_ZeroDivisionError, "Weights sum to zero, can't be normalized");
  // The product sums along the chosen axis. For axis 0, a column (1, 3) with weights (1, 3) gives
  // 10, and dividing by 4 yields 2.5.
  py::object prod = axis == 0 ? X.attr("T").attr("dot")(w) : X.attr("dot")(w);
  return np.attr("asarray")(prod).attr("ravel")() / py::float_(sw);
}

// ---------------------------------------------------------------------------
// fairness_policy_adaptor_cleaning: split `size` rows over classes in
// proportion to their available rows, each capped by its count.

py::object fairness_policy_adaptor_cleaning(py::object size, py::object available) {
  if (!size.is_none() && !is_int(size, false)) {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "int", Py_TYPE(size.ptr())->tp_name);
    throw py::error_already_set();
  }
  if (!PyDict_Check(available.ptr())) {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "dict",
                 Py_TYPE(available.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::dict out;
  py::dict avail = py::reinterpret_borrow<py::dict>(available);
  long long total_size = size.is_none() ? 0 : py::int_(size).cast<long long>();
  // A size of None, zero or below gives an empty dictionary and not an error.
  if (total_size <= 0 || py::len(avail) == 0) return out;

  std::vector<py::object> keys;
  std::vector<long long> counts;
  for (auto item : avail) {
    keys.push_back(py::reinterpret_borrow<py::object>(item.first));
    long long c = py::int_(py::reinterpret_borrow<py::object>(item.second)).cast<long long>();
    // A negative count is treated as 0, so that class gets no rows and does not distort the total.
    counts.push_back(c > 0 ? c : 0);
  }
  std::size_t m = keys.size();
  long long N = 0;
  for (long long c : counts) N += c;
  // Without any available row there is nothing to share, and the divisions by N below would fail.
  if (N == 0) return out;
  // Capping the total at N keeps each quota within its class's count.
  long long T = std::min(total_size, N);

  // Exact proportional quotas; leftovers by largest remainder (key order
  // breaks ties), then to the classes with the most rows left.
  std::vector<long long> alloc(m);
  // The product of two 64-bit counts may not fit in 64 bits, so quotas and remainders are computed
  // in 128 bits without rounding.
  std::vector<__int128> rem(m);
  long long given = 0;
  for (std::size_t i = 0; i < m; ++i) {
    __int128 num = static_cast<__int128>(T) * counts[i];
    // For size 10 and counts 5, 7 and 3, N is 15 and the quotas round down to 3, 4 and 2 with
    // remainders 5, 10 and 0. One row is left, and it goes to the second class: 3, 5, 2.
    alloc[i] = static_cast<long long>(num / N);
    rem[i] = num % N;
    given += alloc[i];
  }
  long long left = T - given;
  std::vector<std::size_t> order(m);
  for (std::size_t i = 0; i < m; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return rem[a] > rem[b]; });
  for (std::size_t idx = 0; idx < m && left > 0; ++idx) {
    std::size_t i = order[idx];
    // A remainder of 0 means the quota was already exact, so such a class gets no extra row here.
    if (rem[i] > 0 && alloc[i] < counts[i]) {
      ++alloc[i];
      --left;
    }
  }
  while (left > 0) {
    std::size_t best = m;
    for (std::size_t i = 0; i < m; ++i)
      if (alloc[i] < counts[i] && (best == m || counts[i] - alloc[i] > counts[best] - alloc[best]))
        best = i;
    if (best == m) break;
    ++alloc[best];
    --left;
  }
  // Classes without a share are left out, so a caller has to read a missing key as 0. Size 1 over
  // two classes of one row each returns only the first.
  for (std::size_t i = 0; i < m; ++i)
    if (alloc[i] > 0) out[keys[i]] = py::int_(alloc[i]);
  return out;
}

}  // namespace

// The argument names given here are what Python callers use as keywords, so renaming one breaks
// them even if the C++ name stays; available, for instance, is exposed as available_samples.
VM_MODULE(common, m) {
  m.doc() = "Numeric helpers shared by the coreset modules.";
  m.def("w_dot_X", &w_dot_X, py::arg("X"), py::arg("y") = py::none(),
        py::arg("w") = py::none(),
        "Rows (and labels) multiplied by the square root of their weights.");
  m.def("is_int", &is_int, py::arg("x"), py::arg("positive") = false,
        "True for an int (not a bool) or a numpy integer; with positive also x > 0.");
  m.def("is_percent", &is_percent, py::arg("x"),
        "True for a float or numpy floating value with 0 < x <= 1.");
  m.def("orth", &orth, py::arg("M"), py::arg("n_components") = py::none(),
        py::arg("solver") = "auto", py::arg("solver_kwargs") = py::none(),
        py::arg("return_s_vt") = false,
        "Orthonormal column basis of M from a thin SVD truncated to its numerical rank.");
  // The marker before axis makes it keyword-only, so it cannot be confused with sp_format in a
  // positional call.
  m.def("safe_mv", &safe_mv, py::arg("M"), py::arg("v"), py::arg("sp_format") = py::none(),
        py::kw_only(), py::arg("axis") = py::none(),
        "M with its rows (or columns) multiplied by the entries of v.");
  m.def("safe_norm", &safe_norm, py::arg("M"), py::arg("axis") = 1,
        "Euclidean norm of every row (axis 1) or column (axis 0), dense or sparse.");
  // The default axis differs between neighbours: safe_norm works per row, while safe_average gives
  // one mean per column.
  m.def("safe_average", &safe_average, py::arg("X"), py::arg("weights") = py::none(),
        py::arg("axis") = 0, "Weighted mean along an axis, dense or sparse.");
  m.def("fairness_policy_adaptor_cleaning", &fairness_policy_adaptor_cleaning,
        py::arg("size"), py::arg("available_samples"),
        "Share `size` rows over classes in proportion to their available rows.");
}

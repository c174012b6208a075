// The array boundary: arrays native code reads, their strides, and the checks
// on their values.
// Part of the interop helpers; include "interop/interop.hpp".
#pragma once

#include "interop/objects.hpp"

namespace vm {

// ---------------------------------------------------------------------------
// The array boundary. Every array whose buffer native code reads comes from
// as_carray (a fixed element type) or as_native_array (the array's own type).
// Both hand out arrays in native byte order, aligned, with strides that are
// multiples of the item size (as_carray: C-contiguous), copying only when
// needed. A value that cannot be converted raises a TypeError or ValueError
// naming the argument; `ndim` (when >= 0) is checked too.

// A contiguous array of the given element type (converted only when needed).
template <typename T>
using carray = py::array_t<T, py::array::c_style | py::array::forcecast>;

namespace detail {
inline bool sparse_loaded(py::handle obj) {
  // numpy arrays (sparse matrices are never ndarrays) and plain scalars
  // need no call into Python.
  if (py::isinstance<py::array>(obj) || obj.is_none() || PyFloat_Check(obj.ptr()) ||
      PyLong_Check(obj.ptr()))
    return false;
  // Only a matrix of an already imported scipy can be sparse: no import here.
  PyObject* mods = PyImport_GetModuleDict();
  if (!PyDict_GetItemString(mods, "scipy.sparse")) return false;
  return import_attr("scipy.sparse", "issparse")(obj).cast<bool>();
}

inline void refuse_sparse(py::handle obj, const char* name) {
  if (sparse_loaded(obj))
    raise(PyExc_TypeError, std::string("Argument '") + name +
                               "' is a sparse matrix; a dense array is required");
}

// Re-raises the pending conversion error as TypeError (ValueError for value
// errors) naming the argument, chained to the original.
[[noreturn]] inline void conversion_failed(py::error_already_set& err, const char* name,
                                           const std::string& what) {
  if (!err.matches(PyExc_TypeError) && !err.matches(PyExc_ValueError) &&
      !err.matches(PyExc_OverflowError))
    throw err;  // MemoryError, KeyboardInterrupt, ... pass unchanged
  PyObject* type = err.matches(PyExc_TypeError) ? PyExc_TypeError : PyExc_ValueError;
  std::string msg = std::string("Argument '") + name + "' cannot be converted to " + what;
  std::string cause = py::str(err.value());
  if (!cause.empty()) msg += ": " + cause;
  py::raise_from(err, type, msg.c_str());
  throw py::error_already_set();
}

inline void check_ndim(const py::array& a, const char* name, int ndim) {
  if (ndim < 0 || a.ndim() == ndim) return;
  raise(PyExc_ValueError, std::string("Argument '") + name + "' must be a " +
                              std::to_string(ndim) + "-dimensional array, got " +
                              std::to_string(a.ndim()) + " dimension" +
                              (a.ndim() == 1 ? "" : "s"));
}

// True when native code may read the buffer through its strides as is.
inline bool native_layout(const py::array& a) {
  if (!py::cast<bool>(a.dtype().attr("isnative"))) return false;
  if (!(py::detail::array_proxy(a.ptr())->flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_))
    return false;
  const py::ssize_t item = a.itemsize();
  for (py::ssize_t k = 0; k < a.ndim(); ++k)
    if (item > 0 && a.strides(k) % item != 0) return false;
  return true;
}
}  // namespace detail

// True when native code may read `a`'s buffer through its strides as is.
inline bool has_native_layout(const py::array& a) { return detail::native_layout(a); }

// `obj` as a C-contiguous, aligned, native-order array of T. `name` names the
// argument in errors.
template <typename T>
inline carray<T> as_carray(py::handle obj, const char* name = "array", int ndim = -1) {
  detail::refuse_sparse(obj, name);
  auto& api = py::detail::npy_api::get();
  PyObject* r = api.PyArray_FromAny_(
      obj.ptr(), py::dtype::of<T>().release().ptr(), 0, 0,
      py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_ | py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ |
          py::detail::npy_api::NPY_ARRAY_ALIGNED_ | py::detail::npy_api::NPY_ARRAY_FORCECAST_,
      nullptr);
  if (!r) {
    py::error_already_set err;  // fetched before any other Python call
    detail::conversion_failed(err, name,
                              "an array of " + std::string(py::str(py::dtype::of<T>())));
  }
  auto a = py::reinterpret_steal<carray<T>>(r);
  detail::check_ndim(a, name, ndim);
  return a;
}

// `obj` as an array of its own element type whose buffer native code can read
// through its strides (native byte order, aligned, strides multiples of the
// item size; otherwise a C-contiguous native copy).
inline py::array as_native_array(py::handle obj, const char* name = "array", int ndim = -1) {
  detail::refuse_sparse(obj, name);
  auto& api = py::detail::npy_api::get();
  PyObject* r = api.PyArray_FromAny_(obj.ptr(), nullptr, 0, 0,
                                     py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_, nullptr);
  if (!r) {
    py::error_already_set err;
    detail::conversion_failed(err, name, "an array");
  }
  auto a = py::reinterpret_steal<py::array>(r);
  if (!detail::native_layout(a)) {
    py::object dt = a.dtype().attr("newbyteorder")("=");
    a = py::reinterpret_borrow<py::array>(
        numpy().attr("array")(a, "dtype"_a = dt, "order"_a = "C", "copy"_a = true));
  }
  detail::check_ndim(a, name, ndim);
  return a;
}

// The buffer of a one- or two-dimensional array as native loops read it:
// element (i, j) at data[i * s0 + j * s1], strides in elements (a vector is
// one column). For arrays from as_carray / as_native_array, whose strides are
// multiples of the item size; T must be the array's element type.
template <typename T>
struct MatrixView {
  T* data;
  int64_t n, d;
  int64_t s0, s1;
  T& operator()(int64_t i, int64_t j = 0) const { return data[i * s0 + j * s1]; }
};

namespace detail {
template <typename T, typename P>
inline MatrixView<T> matrix_view_of(const py::array& a, P* data) {
  const int64_t item = static_cast<int64_t>(sizeof(T));
  const bool two = a.ndim() > 1;
  return {static_cast<T*>(data), static_cast<int64_t>(a.shape(0)),
          two ? static_cast<int64_t>(a.shape(1)) : 1, static_cast<int64_t>(a.strides(0)) / item,
          two ? static_cast<int64_t>(a.strides(1)) / item : 0};
}
}  // namespace detail

template <typename T>
inline MatrixView<const T> matrix_view(const py::array& a) {
  return detail::matrix_view_of<const T>(a, a.data());
}

// A writable view; raises for a read-only array.
template <typename T>
inline MatrixView<T> mutable_matrix_view(py::array& a) {
  return detail::matrix_view_of<T>(a, a.mutable_data());
}

// Refuses values a sensitivity has no sound answer for: NaN or infinite cells
// of a numeric matrix (dense, or the stored values of a sparse one) raise
// ValueError "<name> must not contain NaN or infinite values". Non-numeric
// input is left to the conversion that follows.
namespace detail {

// Whether every cell of a 1-D or 2-D float buffer (any strides) is finite;
// large buffers are scanned in fixed row blocks on every hardware thread.
template <typename T>
bool all_finite(const char* base, int64_t n, int64_t d, int64_t rs, int64_t cs) {
  auto scan = [&](std::size_t lo, std::size_t hi) {
    bool ok = true;
    for (std::size_t i = lo; i < hi && ok; ++i) {
      const char* row = base + static_cast<int64_t>(i) * rs;
      for (int64_t j = 0; j < d; ++j) {
        const T v = *reinterpret_cast<const T*>(row + j * cs);
        ok &= (v * T(0)) == T(0);  // false for NaN and for either infinity
      }
    }
    return ok;
  };
  const std::size_t rows = static_cast<std::size_t>(n);
  if (n * d < (int64_t(1) << 20)) return scan(0, rows);
  const std::size_t block = 16384;
  std::vector<char> ok(kernels::block_count(rows, block), 1);
  py::gil_scoped_release nogil;
  kernels::parallel_blocks(rows, block, [&](std::size_t b, std::size_t lo, std::size_t hi) {
    ok[b] = scan(lo, hi) ? 1 : 0;
  }, kernels::hardware_threads());
  return std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; });
}

}  // namespace detail

inline void require_finite(py::handle X, const char* name = "X") {
  py::object np = numpy();
  py::object values = detail::sparse_loaded(X) ? py::object(X.attr("data"))
                                               : py::object(np.attr("asarray")(X));
  py::array arr = py::reinterpret_borrow<py::array>(values);
  const char kind = arr.dtype().kind();
  if (kind != 'f' && kind != 'c') return;
  bool finite;
  const py::ssize_t size = arr.itemsize();
  if (kind == 'f' && (size == 4 || size == 8) && arr.ndim() >= 1 && arr.ndim() <= 2 &&
      arr.dtype().attr("isnative").cast<bool>()) {
    const int64_t n = arr.shape(0), d = arr.ndim() == 2 ? arr.shape(1) : 1;
    const int64_t rs = arr.strides(0), cs = arr.ndim() == 2 ? arr.strides(1) : 0;
    const char* base = static_cast<const char*>(arr.data());
    finite = size == 8 ? detail::all_finite<double>(base, n, d, rs, cs)
                       : detail::all_finite<float>(base, n, d, rs, cs);
  } else {
    finite = truthy(np.attr("all")(np.attr("isfinite")(values)));
  }
  if (!finite)
    raise(PyExc_ValueError, std::string(name) + " must not contain NaN or infinite values");
}

// Functions that read the shape of their matrix first: anything without one
// (a list, a str, a dict) is refused with a TypeError naming the argument.
inline void require_shaped(py::handle X, const char* name = "X") {
  if (!py::hasattr(X, "shape"))
    raise(PyExc_TypeError, std::string("Argument '") + name +
                               "' must be an array or a sparse matrix, got " + type_name(X));
}

// Row weights (None passes): finite and non-negative, else ValueError.
inline void require_weights(py::handle w, const char* name = "w") {
  if (w.is_none()) return;
  auto a = as_carray<double>(w, name);
  const double* p = a.data();
  for (py::ssize_t i = 0; i < a.size(); ++i) {
    if (!std::isfinite(p[i]))
      raise(PyExc_ValueError, std::string(name) + " must not contain NaN or infinite values");
    if (p[i] < 0) raise(PyExc_ValueError, std::string(name) + " must be non-negative");
  }
}

}  // namespace vm

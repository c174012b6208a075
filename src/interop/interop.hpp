// Interop helpers shared by every velmora extension module.
//
// - ClassBuilder: defines real Python classes (created through the metaclass of
//   their bases) whose methods, properties, class and static methods are C++
//   functions. Instances keep their state in ordinary attributes, so pickling,
//   copying, super() and subclassing from Python or other modules just work.
// - Exact-type argument checks with the system's fixed message.
// - Cached lazy imports; module names resolved at first access.
// - Python-style argument binding and tuple unpacking.
// - Small object and array helpers.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kernels/parallel.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace vm {

// ---------------------------------------------------------------------------
// Cached imports. Objects are kept for the life of the process (never
// released, so nothing is decref'ed after the interpreter is finalised).

inline py::object import(const char* module) {
  static auto* cache = new std::unordered_map<std::string, PyObject*>();
  auto it = cache->find(module);
  if (it != cache->end()) return py::reinterpret_borrow<py::object>(it->second);
  py::object mod = py::module_::import(module);
  cache->emplace(module, mod.inc_ref().ptr());
  return mod;
}

// `module.attr`, cached. Use for functions and classes of other libraries that
// are looked up often. Do not use for names tests may patch.
inline py::object import_attr(const char* module, const char* attr) {
  static auto* cache = new std::unordered_map<std::string, PyObject*>();
  std::string key = std::string(module) + ":" + attr;
  auto it = cache->find(key);
  if (it != cache->end()) return py::reinterpret_borrow<py::object>(it->second);
  py::object obj = import(module).attr(attr);
  cache->emplace(std::move(key), obj.inc_ref().ptr());
  return obj;
}

inline py::object builtins() { return import("builtins"); }
inline py::object numpy() { return import("numpy"); }

// ---------------------------------------------------------------------------
// Exact-type argument checks.
//
// Arguments declared `str`, `int`, `float`, `dict` or `list` must have exactly
// that type (a bool is no int, a numpy integer no int, a Path no str). None is
// accepted only when `allow_none` is set (the argument's default is None).

[[noreturn]] inline void raise_arg_type(const char* name, const char* expected,
                                        py::handle given) {
  PyErr_Format(PyExc_TypeError,
               "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
               name, expected, Py_TYPE(given.ptr())->tp_name);
  throw py::error_already_set();
}

inline void check_exact(const char* name, py::handle v, PyTypeObject* type,
                        bool allow_none = false) {
  if (allow_none && v.is_none()) return;
  if (Py_TYPE(v.ptr()) != type) raise_arg_type(name, type->tp_name, v);
}

inline void check_str(const char* name, py::handle v, bool allow_none = false) {
  check_exact(name, v, &PyUnicode_Type, allow_none);
}
// Integer arguments are counts, sizes, levels and positions: a value beyond
// 64 bits is refused here, naming the argument, before any conversion to a
// native integer can fail with a message that names none.
inline void check_int(const char* name, py::handle v, bool allow_none = false) {
  check_exact(name, v, &PyLong_Type, allow_none);
  if (v.is_none()) return;
  int overflow = 0;
  PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0) {
    PyErr_Format(PyExc_ValueError, "Argument '%.200s' is out of range (%S does not fit in 64 bits)", name,
                 v.ptr());
    throw py::error_already_set();
  }
}
inline void check_float(const char* name, py::handle v, bool allow_none = false) {
  check_exact(name, v, &PyFloat_Type, allow_none);
}
inline void check_dict(const char* name, py::handle v, bool allow_none = false) {
  check_exact(name, v, &PyDict_Type, allow_none);
}
inline void check_list(const char* name, py::handle v, bool allow_none = false) {
  check_exact(name, v, &PyList_Type, allow_none);
}

inline bool is_exact_int(py::handle v) { return Py_TYPE(v.ptr()) == &PyLong_Type; }
inline bool is_exact_float(py::handle v) { return Py_TYPE(v.ptr()) == &PyFloat_Type; }
inline bool is_exact_str(py::handle v) { return Py_TYPE(v.ptr()) == &PyUnicode_Type; }

// Raise a Python exception of the given type with a message.
[[noreturn]] inline void raise(PyObject* exc_type, const std::string& msg) {
  PyErr_SetString(exc_type, msg.c_str());
  throw py::error_already_set();
}
[[noreturn]] inline void raise(py::handle exc_type, const std::string& msg) {
  PyErr_SetString(exc_type.ptr(), msg.c_str());
  throw py::error_already_set();
}

// The frames of the Python faces of native functions (see face() below) are
// written in files named "<velmora...>". A warning's stack level counts the
// frames a user sees, so those are skipped: warn_level(1) is the Python frame
// that called the native function, as it was before faces existed.
inline bool is_face_code(PyCodeObject* code) {
  PyObject* fn = code->co_filename;
  if (!fn || !PyUnicode_Check(fn)) return false;
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(fn, &n);
  if (!s) {
    PyErr_Clear();
    return false;
  }
  return n >= 9 && std::strncmp(s, "<velmora", 8) == 0 && s[n - 1] == '>';
}

inline int warn_level(int level) {
  PyFrameObject* f = PyEval_GetFrame();
  if (!f || level < 1) return level;
  Py_INCREF(f);
  int real = 0, counted = 0;
  while (f) {
    ++real;
    PyCodeObject* code = PyFrame_GetCode(f);
    const bool face = is_face_code(code);
    Py_DECREF(code);
    if (!face && ++counted == level) {
      Py_DECREF(f);
      return real;
    }
    PyFrameObject* back = PyFrame_GetBack(f);
    Py_DECREF(f);
    f = back;
  }
  return level + (real - counted);
}

// Issue a warning of the given category (UserWarning by default); the stack
// level counts as warn_level() does.
inline void warn(const std::string& msg, PyObject* category = PyExc_UserWarning,
                 int stacklevel = 2) {
  if (PyErr_WarnEx(category, msg.c_str(), warn_level(stacklevel)) < 0)
    throw py::error_already_set();
}

// ---------------------------------------------------------------------------
// Small helpers on Python objects.

inline py::object getattr_or_none(py::handle obj, const char* name) {
  return py::getattr(obj, name, py::none());
}

inline std::string type_name(py::handle v) { return Py_TYPE(v.ptr())->tp_name; }

inline std::string repr(py::handle v) { return py::str(py::repr(v)); }

// `builtins.super(cls, self)`.
inline py::object super(py::handle cls, py::handle self) {
  return builtins().attr("super")(cls, self);
}

// `bool(v)`.
inline bool truthy(py::handle v) {
  const int r = PyObject_IsTrue(v.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// `a <op> b` (Py_EQ, Py_LT, ...) evaluated as Python does, then the truth of
// the result (no identity shortcut: a NaN is not equal to itself).
inline bool rich_cmp(py::handle a, py::handle b, int op) {
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
  if (!r) throw py::error_already_set();
  return truthy(py::reinterpret_steal<py::object>(r));
}
inline bool rich_eq(py::handle a, py::handle b) { return rich_cmp(a, b, Py_EQ); }

// Integer and float values of Python numbers (numpy scalars included).
inline int64_t as_i64(py::handle h) {
  PyObject* o = PyNumber_Index(h.ptr());
  if (!o) throw py::error_already_set();
  const long long v = PyLong_AsLongLong(o);
  Py_DECREF(o);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}
inline double as_f64(py::handle h) {
  const double v = PyFloat_AsDouble(h.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

// Whether a library's version text is at least `minimum`, compared as version
// numbers: the dot-separated release components as integers from the left
// (the leading digits of each; missing components count as 0, so "2.0" equals
// "2.0.0"). Reading stops at the first component without leading digits, so
// "2.1.0rc1" is 2.1.0.
inline std::vector<long long> release_components(const std::string& text) {
  std::vector<long long> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    long long v = 0;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') v = v * 10 + (text[j++] - '0');
    if (j == i) break;
    out.push_back(v);
    if (j >= text.size() || text[j] != '.') break;
    i = j + 1;
  }
  return out;
}
inline bool version_at_least(const std::string& version, const std::string& minimum) {
  std::vector<long long> a = release_components(version), b = release_components(minimum);
  const std::size_t n = a.size() > b.size() ? a.size() : b.size();
  a.resize(n, 0);
  b.resize(n, 0);
  return a >= b;
}

inline bool is_sparse(py::handle X) {
  return import_attr("scipy.sparse", "issparse")(X).cast<bool>();
}
inline bool is_frame(py::handle X) {
  return py::isinstance(X, import_attr("pandas", "DataFrame"));
}

// `a, b, ... = value` with `n` targets: the items, with the interpreter's
// unpacking errors. At most n + 1 items are read.
inline std::vector<py::object> unpack(py::handle value, std::size_t n) {
  PyObject* it = PyObject_GetIter(value.ptr());
  if (!it) {
    PyErr_Clear();
    raise(PyExc_TypeError, "cannot unpack non-iterable " + type_name(value) + " object");
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  std::vector<py::object> items;
  while (items.size() <= n) {
    PyObject* x = PyIter_Next(iter.ptr());
    if (!x) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    items.push_back(py::reinterpret_steal<py::object>(x));
  }
  if (items.size() > n)
    raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
  if (items.size() < n)
    raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) +
                                ", got " + std::to_string(items.size()) + ")");
  return items;
}

// The keywords of a call `fname(**kw)` as a fresh dict. An object without
// keys() is refused as the interpreter does: "fname() argument after ** must
// be a mapping, not int" (without `fname` the message starts at "argument").
inline py::dict call_kwargs(py::handle kw, const char* fname = nullptr) {
  if (!PyDict_Check(kw.ptr()) && !py::hasattr(kw, "keys"))
    raise(PyExc_TypeError, (fname ? std::string(fname) + "() " : std::string()) +
                               "argument after ** must be a mapping, not " + type_name(kw));
  py::dict d;
  if (PyDict_Update(d.ptr(), kw.ptr()) < 0) throw py::error_already_set();
  return d;
}

// A fresh dict of stored keywords about to be passed on as `**kw`: a dict is
// copied, another mapping with keys() converted, anything else refused with
// "argument after ** must be a mapping, not int".
inline py::dict keywords_copy(py::handle kw) {
  if (PyDict_Check(kw.ptr())) return py::reinterpret_steal<py::dict>(PyDict_Copy(kw.ptr()));
  if (!PyMapping_Check(kw.ptr()) || !py::hasattr(kw, "keys"))
    raise(PyExc_TypeError, "argument after ** must be a mapping, not " + type_name(kw));
  return py::dict(py::reinterpret_borrow<py::object>(kw));
}

// ---------------------------------------------------------------------------
// Names of a module resolved at first access through a module `__getattr__`
// (for names from heavy libraries, so that importing the module imports
// nothing heavy). A resolved name is then kept in the module namespace like an
// ordinary import.
//
//   vm::def_lazy_attrs(m, {{"np", "numpy"}, {"KMeans", "sklearn.cluster", "KMeans"}});

struct LazyAttr {
  const char* name;
  const char* module;
  const char* attr = nullptr;  // nullptr: the module itself
};

inline void def_lazy_attrs(py::module_& m, std::vector<LazyAttr> names) {
  const std::string mod_name = py::str(m.attr("__name__"));
  m.def(
      "__getattr__",
      [mod_name, names](py::str name) -> py::object {
        const std::string s = name;
        for (const auto& n : names) {
          if (s != n.name) continue;
          py::object value = n.attr ? import(n.module).attr(n.attr) : import(n.module);
          import(mod_name.c_str()).attr(name) = value;
          return value;
        }
        raise(PyExc_AttributeError, "module '" + mod_name + "' has no attribute '" + s + "'");
      },
      py::arg("name"));
}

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

// ---------------------------------------------------------------------------
// Argument binding with the interpreter's own wording for call errors, for
// functions that take (*args, **kwargs) so that "not given" and None differ
// or that must report call errors exactly as a Python function would.
//
//   auto v = vm::bind_args("CoresetX.sample", args, kwargs,
//                          {{"self"}, {"X", py::none()}, {"w", py::none(), true}});
//
// `args` holds every positional argument (self included for methods, so the
// counts in messages match Python's). Unknown keywords go to `extra` when it
// is given, else raise. Returns one value per parameter, in order.

struct ArgSpec {
  const char* name;
  py::object def;        // empty handle: required
  bool kw_only = false;
  ArgSpec(const char* n) : name(n) {}
  ArgSpec(const char* n, py::object d, bool k = false) : name(n), def(std::move(d)), kw_only(k) {}
};

// How call errors are worded. `python`: as the interpreter words them for a
// Python function ("f() takes 2 positional arguments but 3 were given",
// "f() missing 1 required positional argument: 'x'"); `python_kw_count`: the
// same, and a refusal of too many positional arguments also counts the
// keyword-only ones given; `compiled`: as for a compiled extension function
// ("f() takes at least 3 positional arguments (2 given)", "f() got multiple
// values for keyword argument 'x'", "f() needs keyword-only argument x").
enum class CallWording { python, python_kw_count, compiled };

// "f() takes exactly|at least|at most N positional argument(s) (M given)",
// the compiled-function wording of a wrong positional count.
[[noreturn]] inline void raise_argtuple_invalid(const std::string& fname, std::size_t nmin,
                                                std::size_t nmax, std::size_t given) {
  const char* how;
  std::size_t expected;
  if (nmin == nmax) {
    how = "exactly";
    expected = nmin;
  } else if (given < nmin) {
    how = "at least";
    expected = nmin;
  } else {
    how = "at most";
    expected = nmax;
  }
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               fname.c_str(), how, static_cast<Py_ssize_t>(expected), expected == 1 ? "" : "s",
               static_cast<Py_ssize_t>(given));
  throw py::error_already_set();
}

namespace detail {
[[noreturn]] inline void raise_too_many_positional(const std::string& fname,
                                                   const py::dict& kwargs,
                                                   const std::vector<ArgSpec>& ps,
                                                   std::size_t nreq, std::size_t npos,
                                                   std::size_t nargs, bool count_kw_only) {
  std::string msg = fname + "() takes ";
  if (nreq == npos)
    msg += std::to_string(npos) + " positional argument" + (npos == 1 ? "" : "s");
  else
    msg += "from " + std::to_string(nreq) + " to " + std::to_string(npos) +
           " positional arguments";
  std::size_t kw_given = 0;
  if (count_kw_only)
    for (const auto& p : ps)
      if (p.kw_only && kwargs.contains(p.name)) ++kw_given;
  msg += " but " + std::to_string(nargs);
  if (kw_given)
    msg += std::string(" positional argument") + (nargs == 1 ? "" : "s") + " (and " +
           std::to_string(kw_given) + " keyword-only argument" + (kw_given == 1 ? "" : "s") +
           ") were given";
  else
    msg += std::string(nargs == 1 ? " was" : " were") + " given";
  raise(PyExc_TypeError, msg);
}

// Fills the defaults; the first parameter without a value (in order) raises.
inline void fill_defaults_compiled(const std::string& fname, const std::vector<ArgSpec>& ps,
                                   std::vector<py::object>& vals, std::size_t nreq,
                                   std::size_t npos, std::size_t nargs) {
  for (std::size_t j = 0; j < ps.size(); ++j) {
    if (vals[j]) continue;
    if (ps[j].def)
      vals[j] = ps[j].def;
    else if (ps[j].kw_only)
      raise(PyExc_TypeError, fname + "() needs keyword-only argument " + ps[j].name);
    else
      raise_argtuple_invalid(fname, nreq, npos, nargs);
  }
}

// Fills the defaults; the positional parameters without a value, else the
// keyword-only ones, are named in one error.
inline void fill_defaults_python(const std::string& fname, const std::vector<ArgSpec>& ps,
                                 std::vector<py::object>& vals) {
  for (int pass = 0; pass < 2; ++pass) {
    const bool kw = pass == 1;
    std::vector<std::string> missing;
    for (std::size_t j = 0; j < ps.size(); ++j) {
      if (ps[j].kw_only != kw || vals[j]) continue;
      if (ps[j].def)
        vals[j] = ps[j].def;
      else
        missing.push_back(std::string("'") + ps[j].name + "'");
    }
    if (missing.empty()) continue;
    std::string names;
    for (std::size_t k = 0; k < missing.size(); ++k) {
      if (k > 0)
        names += (k + 1 == missing.size()) ? (missing.size() > 2 ? ", and " : " and ") : ", ";
      names += missing[k];
    }
    raise(PyExc_TypeError, fname + "() missing " + std::to_string(missing.size()) +
                               " required " + (kw ? "keyword-only" : "positional") +
                               " argument" + (missing.size() == 1 ? "" : "s") + ": " + names);
  }
}

inline std::vector<py::object> bind_args_impl(const std::string& fname, const py::tuple& args,
                                              const py::dict& kwargs,
                                              const std::vector<ArgSpec>& ps, py::dict* extra,
                                              CallWording wording) {
  const bool compiled = wording == CallWording::compiled;
  std::size_t npos = 0, nreq = 0;
  for (const auto& p : ps) {
    if (p.kw_only) continue;
    ++npos;
    if (!p.def) ++nreq;
  }
  const std::size_t nargs = args.size();
  if (nargs > npos) {
    if (compiled) raise_argtuple_invalid(fname, nreq, npos, nargs);
    raise_too_many_positional(fname, kwargs, ps, nreq, npos, nargs,
                              wording == CallWording::python_kw_count);
  }
  std::vector<py::object> vals(ps.size());
  {
    std::size_t j = 0;
    for (std::size_t i = 0; i < nargs; ++i) {
      while (ps[j].kw_only) ++j;
      vals[j++] = args[i];
    }
  }
  for (auto item : kwargs) {
    std::string key = py::str(item.first);
    std::size_t j = 0;
    while (j < ps.size() && key != ps[j].name) ++j;
    if (j == ps.size()) {
      if (extra) {
        (*extra)[item.first] = item.second;
        continue;
      }
      raise(PyExc_TypeError, fname + "() got an unexpected keyword argument '" + key + "'");
    }
    if (vals[j])
      raise(PyExc_TypeError, fname + "() got multiple values for " +
                                 (compiled ? "keyword argument '" : "argument '") + key + "'");
    vals[j] = py::reinterpret_borrow<py::object>(item.second);
  }
  if (compiled)
    fill_defaults_compiled(fname, ps, vals, nreq, npos, nargs);
  else
    fill_defaults_python(fname, ps, vals);
  return vals;
}
}  // namespace detail

inline std::vector<py::object> bind_args(const std::string& fname, const py::args& args,
                                         const py::kwargs& kwargs,
                                         const std::vector<ArgSpec>& ps,
                                         py::dict* extra = nullptr) {
  return detail::bind_args_impl(fname, args, kwargs, ps, extra, CallWording::python);
}

// bind_args whose refusal of too many positional arguments also counts the
// keyword-only ones given, as the interpreter words it: "f() takes 2
// positional arguments but 3 positional arguments (and 1 keyword-only
// argument) were given".
inline std::vector<py::object> bind_args_kwcount(const std::string& fname, const py::args& args,
                                                 const py::kwargs& kwargs,
                                                 const std::vector<ArgSpec>& ps,
                                                 py::dict* extra = nullptr) {
  return detail::bind_args_impl(fname, args, kwargs, ps, extra, CallWording::python_kw_count);
}

// bind_args with the call errors of a compiled extension function (see
// CallWording::compiled); the public service methods report call errors so.
inline std::vector<py::object> bind_args_fixed(const std::string& fname, const py::tuple& args,
                                               const py::dict& kwargs,
                                               const std::vector<ArgSpec>& ps,
                                               py::dict* extra = nullptr) {
  return detail::bind_args_impl(fname, args, kwargs, ps, extra, CallWording::compiled);
}

// `(first, *args)`: the positional arguments of a method with its `self` in
// front, as bind_args takes them.
inline py::tuple prepend(py::handle first, const py::args& args) {
  py::tuple out(args.size() + 1);
  out[0] = first;
  for (std::size_t i = 0; i < args.size(); ++i) out[i + 1] = args[i];
  return out;
}

// For constructors that take keywords only, bound as (self, *args, **kwargs):
// refuses positional arguments with "__init__() takes exactly 1 positional
// argument (2 given)" (self counted).
inline void reject_positional(const char* fname, const py::args& args) {
  if (args.size() != 0) raise_argtuple_invalid(fname, 1, 1, args.size() + 1);
}

// ---------------------------------------------------------------------------
// The Python face of native functions.
//
// Every function, method and constructor that Python sees is a small Python
// function generated from the parameter list of its binding:
//
//   def fit(self, X, y=None, *, k=2):
//       return <native fit>(self, X, y, k=k)
//
// so that inspect.signature, help() and IDEs read the real parameters, call
// errors are the interpreter's own and name the public method
// ("WSVD.fit() missing 1 required positional argument: 'X'"), and a traceback
// has a frame named after the method. A native body that binds its arguments
// itself (it takes py::args / py::kwargs, for messages or "not given" cases of
// its own) gets a forwarder that passes every argument through unchanged; its
// signature is read from
//   - a vm::sig("(X, y=None, *, k=2)") annotation among the binding extras, or
//   - the first line of its docstring, written "name(X, y=None, *, k=2)" (the
//     rest of the docstring is the help text).
// For methods the text may leave out `self` (`cls` for class methods).
// Without either, the signature shows the *args / **kwargs the body takes.
//
// ClassBuilder and VM_MODULE apply this to everything they define; face()
// does it for a single callable.

// A signature written as Python parameter text, e.g. vm::sig("(X, w=None, *, k=8)").
struct sig {
  const char* text;
  explicit sig(const char* t) : text(t) {}
};

namespace detail {
// vm::sig annotations by function record, read back when the face is made.
inline std::unordered_map<const void*, std::string>& sig_table() {
  static auto* table = new std::unordered_map<const void*, std::string>();
  return *table;
}
}  // namespace detail
}  // namespace vm

namespace pybind11 {
namespace detail {
template <>
struct process_attribute<vm::sig> : process_attribute_default<vm::sig> {
  static void init(const vm::sig& s, function_record* r) { vm::detail::sig_table()[r] = s.text; }
};
}  // namespace detail
}  // namespace pybind11

namespace vm {
namespace detail {

// The pybind11 record of a native function (nullptr for any other callable).
inline py::detail::function_record* function_record_of(py::handle f) {
  py::handle h = py::detail::get_function(f);
  if (!h || !PyCFunction_Check(h.ptr())) return nullptr;
  PyObject* self = PyCFunction_GET_SELF(h.ptr());
  if (!self) return nullptr;
  return py::detail::function_record_ptr_from_PyObject(self);
}

struct FaceParam {
  std::string name;
  py::object def;  // empty handle: required
  int kind;        // inspect.Parameter kind: 0 positional-only, 1 positional or keyword,
                   // 2 *args, 3 keyword-only, 4 **kwargs
};

// The parameters a native function binds, as pybind11 binds them.
inline std::vector<FaceParam> record_params(const py::detail::function_record* rec) {
  std::vector<FaceParam> out;
  const std::size_t nnamed = static_cast<std::size_t>(rec->nargs) - (rec->has_args ? 1 : 0) -
                             (rec->has_kwargs ? 1 : 0);
  auto param = [&](std::size_t i, int kind) {
    FaceParam p{"arg" + std::to_string(i), py::object(), kind};
    if (i < rec->args.size()) {
      const auto& a = rec->args[i];
      if (a.name && a.name[0]) p.name = a.name;
      if (a.value) p.def = py::reinterpret_borrow<py::object>(a.value);
    }
    out.push_back(std::move(p));
  };
  const std::size_t npos = std::min<std::size_t>(rec->nargs_pos, nnamed);
  for (std::size_t i = 0; i < npos; ++i) param(i, i < rec->nargs_pos_only ? 0 : 1);
  if (rec->has_args) out.push_back({"args", py::object(), 2});
  for (std::size_t i = npos; i < nnamed; ++i) param(i, 3);
  if (rec->has_kwargs) out.push_back({"kwargs", py::object(), 4});
  return out;
}

// "(a, b=__vm_d[0], *, c=__vm_d[1])" and the call "a, b, c=c" forwarding them;
// empty when Python cannot declare the list (a required positional parameter
// after one with a default).
inline bool param_text(const std::vector<FaceParam>& ps, std::string& header, std::string& call) {
  header = "(";
  call.clear();
  std::size_t ndef = 0;
  bool seen_default = false, star = false;
  for (std::size_t i = 0; i < ps.size(); ++i) {
    const auto& p = ps[i];
    std::string h, c;
    switch (p.kind) {
      case 0:
      case 1:
        if (p.def) seen_default = true;
        else if (seen_default) return false;
        h = p.name;
        c = p.name;
        break;
      case 2:
        h = "*" + p.name;
        c = "*" + p.name;
        star = true;
        break;
      case 3:
        if (!star) {
          header += (header.size() > 1 ? ", *" : "*");
          star = true;
        }
        h = p.name;
        c = p.name + "=" + p.name;
        break;
      default:
        h = "**" + p.name;
        c = "**" + p.name;
        break;
    }
    if (p.def && (p.kind == 0 || p.kind == 1 || p.kind == 3))
      h += "=__vm_d[" + std::to_string(ndef++) + "]";
    if (header.size() > 1) header += ", ";
    header += h;
    if (p.kind == 0 && (i + 1 == ps.size() || ps[i + 1].kind != 0)) header += ", /";
    if (!call.empty()) call += ", ";
    call += c;
  }
  header += ")";
  return true;
}

inline py::list param_defaults(const std::vector<FaceParam>& ps) {
  py::list d;
  for (const auto& p : ps)
    if (p.def && (p.kind == 0 || p.kind == 1 || p.kind == 3)) d.append(p.def);
  return d;
}

// Runs `def name...` in a fresh namespace and returns the function.
inline py::object define_function(const std::string& src, const std::string& name,
                                  const std::string& module, py::dict globals) {
  globals["__name__"] = py::str(module);
  globals["__builtins__"] = builtins();
  py::object code = builtins().attr("compile")(py::str(src), py::str("<" + module + ">"),
                                               py::str("exec"));
  builtins().attr("exec")(code, globals);
  return globals[py::str(name)];
}

// `text` is "(params)": with `first` ("self" / "cls") put in front when the
// text leaves it out.
inline std::string with_first(const std::string& text, const char* first) {
  if (!first) return text;
  std::size_t i = 1;
  while (i < text.size() && text[i] == ' ') ++i;
  std::size_t j = i;
  while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_')) ++j;
  if (text.compare(i, j - i, first) == 0 && j - i == std::strlen(first)) return text;
  const bool empty = i < text.size() && text[i] == ')';
  return "(" + std::string(first) + (empty ? "" : ", ") + text.substr(i);
}

// The inspect.Signature of parameter text (a SyntaxError for bad text).
inline py::object signature_from_text(const std::string& name, const std::string& text,
                                      const std::string& module) {
  py::object f = define_function("def " + name + text + ": pass\n", name, module, py::dict());
  return import("inspect").attr("signature")(f);
}

// A docstring whose first line is "name(params)" (optionally followed by
// "-> ...", ":" or a blank line): the parameter text and the rest.
inline bool split_doc_signature(const std::string& doc, const std::string& name,
                                std::string& text, std::string& rest) {
  if (doc.compare(0, name.size(), name) != 0 || doc.size() <= name.size() ||
      doc[name.size()] != '(')
    return false;
  int depth = 0;
  char quote = 0;
  std::size_t i = name.size();
  for (; i < doc.size(); ++i) {
    const char c = doc[i];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') quote = c;
    else if (c == '(' || c == '[' || c == '{') ++depth;
    else if (c == ')' || c == ']' || c == '}') {
      if (--depth == 0) break;
    }
  }
  if (i >= doc.size()) return false;
  text = doc.substr(name.size(), i + 1 - name.size());
  std::size_t k = i + 1;
  if (doc.compare(k, 4, " -> ") == 0) {
    k = doc.find('\n', k);
    if (k == std::string::npos) k = doc.size();
  }
  if (k < doc.size() && doc[k] == ':') ++k;
  while (k < doc.size() && std::isspace(static_cast<unsigned char>(doc[k]))) ++k;
  rest = doc.substr(k);
  if (!rest.empty()) rest[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0])));
  return true;
}

// Renames a native function (and its overloads) so that pybind11's own
// conversion errors name the public method.
inline void rename_record(py::detail::function_record* rec, const std::string& qualname) {
  for (; rec; rec = rec->next) {
    char* n = strdup(qualname.c_str());
    std::free(rec->name);
    rec->name = n;
    if (rec->def) rec->def->ml_name = n;
  }
}

struct FaceInfo {
  std::string name;      // __name__
  std::string qualname;  // __qualname__ (the name in call errors)
  std::string module;    // __module__
  const char* first = nullptr;  // "self" / "cls": may be left out of signature texts
  py::object signature;         // an inspect.Signature given outright
  std::string default_doc;      // when the binding has none
};

inline py::object make_face(py::handle func, const FaceInfo& face) {
  auto* rec = function_record_of(func);
  std::string text, doc;
  bool text_is_explicit = false;
  if (rec) {
    auto& table = sig_table();
    auto it = table.find(rec);
    if (it != table.end()) {
      text = it->second;
      text_is_explicit = true;
      table.erase(it);
    }
    if (rec->doc) doc = rec->doc;
  } else {
    py::object d = py::getattr(func, "__doc__", py::none());
    if (!d.is_none()) doc = py::str(d);
  }
  {
    std::string t, rest;
    // The binding's name or the public one may open the docstring.
    if (split_doc_signature(doc, face.name, t, rest) ||
        (rec && rec->name && split_doc_signature(doc, rec->name, t, rest))) {
      if (text.empty()) text = t;
      doc = rest;
    }
  }
  if (!text.empty()) text = with_first(text, face.first);
  if (doc.empty()) doc = face.default_doc;

  // Bodies without py::args / py::kwargs are bound here; the others bind
  // themselves and get everything passed through.
  const bool binds_itself = !rec || rec->has_args || rec->has_kwargs || rec->next;
  std::vector<FaceParam> params;
  std::string header, call;
  bool declarable = false;
  if (rec && !rec->next) {
    params = record_params(rec);
    declarable = param_text(params, header, call);
  }
  py::dict globals;
  globals["__vm_f"] = func;
  py::object fn;
  if (!binds_itself && declarable) {
    globals["__vm_d"] = param_defaults(params);
    fn = define_function("def " + face.name + header + ":\n    return __vm_f(" + call + ")\n",
                         face.name, face.module, globals);
  } else {
    fn = define_function("def " + face.name +
                             "(*args, **kwargs):\n    return __vm_f(*args, **kwargs)\n",
                         face.name, face.module, globals);
    py::object sigobj = face.signature;
    if (!sigobj && !text.empty()) {
      if (text_is_explicit) {
        sigobj = signature_from_text(face.name, text, face.module);
      } else {
        try {
          sigobj = signature_from_text(face.name, text, face.module);
        } catch (py::error_already_set&) {
          // Prose that merely starts like a call: no signature from it.
        }
      }
    }
    // (self, *args, **kwargs) says no more than the forwarder itself; an
    // override in a class may take its base method's signature instead.
    bool open = true;
    for (const auto& p : params)
      if (p.kind != 2 && p.kind != 4 && !(face.first && &p == &params.front())) open = false;
    if (!sigobj && declarable && !open) {
      py::dict g;
      g["__vm_d"] = param_defaults(params);
      py::object dummy = define_function("def " + face.name + header + ": pass\n", face.name,
                                         face.module, g);
      sigobj = import("inspect").attr("signature")(dummy);
    }
    if (sigobj) fn.attr("__signature__") = sigobj;
  }
  fn.attr("__qualname__") = py::str(face.qualname);
  fn.attr("__doc__") = doc.empty() ? py::object(py::none()) : py::object(py::str(doc));
  if (rec) rename_record(rec, face.qualname);
  return fn;
}

// The docstring of a property accessor, with a text signature that inspect
// reads (no call overhead: the native function stays as it is).
inline void set_text_signature(py::handle cf, const std::string& params, const char* doc) {
  auto* rec = function_record_of(cf);
  py::handle h = py::detail::get_function(cf);
  if (!rec || !h) return;
  auto* func = reinterpret_cast<PyCFunctionObject*>(h.ptr());
  std::string text = std::string(rec->name) + params + "\n--\n\n" + (doc ? doc : "");
  char* d = strdup(text.c_str());
  std::free(const_cast<char*>(func->m_ml->ml_doc));
  func->m_ml->ml_doc = d;
}

}  // namespace detail

// The Python face of one callable (see above). `qualname` defaults to `name`;
// the module is the callable's own.
inline py::object face(py::handle func, const std::string& name, std::string qualname = "",
                       const char* first = nullptr, py::object signature = py::object()) {
  detail::FaceInfo face;
  face.name = name;
  face.qualname = qualname.empty() ? name : std::move(qualname);
  py::object mod = py::getattr(func, "__module__", py::none());
  face.module = mod.is_none() ? std::string("velmora") : std::string(py::str(mod));
  face.first = first;
  face.signature = std::move(signature);
  return detail::make_face(func, face);
}

namespace detail {
// The face of a namespace entry that holds a native function, bare or wrapped
// as an instance, class or static method (an empty handle for anything else).
inline py::object face_entry(py::handle value, const std::string& qualprefix,
                             const std::string& module) {
  // A property whose accessors are native: text signatures, and the
  // property made again so that its docstring is no binding signature.
  if (Py_TYPE(value.ptr()) == &PyProperty_Type) {
    bool native = false;
    for (const char* acc : {"fget", "fset"}) {
      py::object a = value.attr(acc);
      auto* rec = function_record_of(a);
      if (!rec || !rec->name) continue;
      const char* d = rec->doc && rec->doc[0] ? rec->doc : nullptr;
      std::string keep = d ? std::string(d) : std::string();
      set_text_signature(a, std::string(acc) == "fget" ? "(self, /)" : "(self, value, /)",
                         d ? keep.c_str() : nullptr);
      native = true;
    }
    if (!native) return py::object();
    py::object doc = value.attr("__doc__");
    if (!doc.is_none() && std::string(py::str(doc)).find("(self: ") != std::string::npos)
      doc = py::none();
    return builtins().attr("property")(value.attr("fget"), value.attr("fset"),
                                       value.attr("fdel"), doc);
  }
  py::handle f = value;
  int wrap = 0;  // 0 bare, 1 instance method, 2 classmethod, 3 staticmethod
  if (PyInstanceMethod_Check(f.ptr())) {
    f = PyInstanceMethod_GET_FUNCTION(f.ptr());
    wrap = 1;
  } else if (Py_TYPE(f.ptr()) == &PyClassMethod_Type || Py_TYPE(f.ptr()) == &PyStaticMethod_Type) {
    wrap = Py_TYPE(f.ptr()) == &PyClassMethod_Type ? 2 : 3;
    f = py::handle(f.attr("__func__"));
  }
  if (!PyCFunction_Check(f.ptr())) return py::object();
  auto* rec = function_record_of(f);
  if (!rec || !rec->name) return py::object();
  FaceInfo face;
  face.name = rec->name;
  face.qualname = qualprefix + rec->name;
  face.module = module;
  face.first = wrap == 2 ? "cls" : (wrap == 1 ? "self" : nullptr);
  py::object fn = make_face(f, face);
  if (wrap == 2) return builtins().attr("classmethod")(fn);
  if (wrap == 3) return builtins().attr("staticmethod")(fn);
  return fn;
}
}  // namespace detail

// Gives the native functions of a class namespace (bare or wrapped as
// instance, class or static methods) their Python face, for classes made
// without the builder.
inline void face_namespace(py::dict ns, const std::string& class_name, const std::string& module) {
  std::vector<std::pair<py::object, py::object>> out;
  for (auto item : ns) {
    py::object f = detail::face_entry(item.second, class_name + ".", module);
    if (f) out.emplace_back(py::reinterpret_borrow<py::object>(item.first), f);
  }
  for (auto& [k, v] : out) ns[k] = v;
}

// Gives every native function defined on module `m` (bare or wrapped as a
// method for classes declared elsewhere) its Python face. VM_MODULE does this
// when the module's definition ends; ClassBuilder's finish() for the
// functions defined before the class. Dunder hooks such as a module
// __getattr__ stay as they are.
inline void finish_module(py::module_& m) {
  const std::string mod = py::str(m.attr("__name__"));
  py::dict d = m.attr("__dict__");
  std::vector<std::pair<py::object, py::object>> todo;
  for (auto item : d) {
    const std::string key = py::str(item.first);
    if (key.size() > 4 && key.compare(0, 2, "__") == 0 && key.compare(key.size() - 2, 2, "__") == 0)
      continue;
    py::handle f = item.second;
    if (PyInstanceMethod_Check(f.ptr())) f = PyInstanceMethod_GET_FUNCTION(f.ptr());
    else if (Py_TYPE(f.ptr()) == &PyClassMethod_Type || Py_TYPE(f.ptr()) == &PyStaticMethod_Type)
      f = py::handle(f.attr("__func__"));
    if (!PyCFunction_Check(f.ptr()) || !detail::function_record_of(f)) continue;
    py::object fmod = py::getattr(f, "__module__", py::none());
    if (!fmod.is_none() && std::string(py::str(fmod)) != mod) continue;
    todo.emplace_back(py::reinterpret_borrow<py::object>(item.first),
                      py::reinterpret_borrow<py::object>(item.second));
  }
  std::unordered_map<PyObject*, py::object> done;
  for (auto& [key, value] : todo) {
    auto it = done.find(value.ptr());
    if (it == done.end()) it = done.emplace(value.ptr(), detail::face_entry(value, "", mod)).first;
    if (it->second) d[key] = it->second;
  }
  // Classes of this module made without the builder (dataclasses and the
  // like): native methods wrapped as instance, class or static methods.
  for (auto item : d) {
    if (!PyType_Check(item.second.ptr())) continue;
    py::handle cls = item.second;
    py::object cmod = py::getattr(cls, "__module__", py::none());
    if (cmod.is_none() || std::string(py::str(cmod)) != mod) continue;
    const std::string cname = py::str(cls.attr("__qualname__"));
    std::vector<std::pair<py::object, py::object>> faced;
    for (auto entry : py::dict(cls.attr("__dict__"))) {
      py::handle v = entry.second;
      if (!PyInstanceMethod_Check(v.ptr()) && Py_TYPE(v.ptr()) != &PyClassMethod_Type &&
          Py_TYPE(v.ptr()) != &PyStaticMethod_Type && Py_TYPE(v.ptr()) != &PyProperty_Type)
        continue;
      py::object f = detail::face_entry(v, cname + ".", mod);
      if (f) faced.emplace_back(py::reinterpret_borrow<py::object>(entry.first), f);
    }
    for (auto& [k, f] : faced) py::setattr(cls, k, f);
  }
}

}  // namespace vm

namespace vm {
// ---------------------------------------------------------------------------
// The module being defined by this shared object (VM_MODULE records it), for
// looking up its own names at call time, so that a name patched on the module
// (by a test or a user) is the one used:
//   vm::global("sensitivity_gmm")(X, w)
namespace detail {
inline PyObject*& this_module_ptr() {
  static PyObject* m = nullptr;  // owned for the life of the process
  return m;
}
}  // namespace detail

inline py::object this_module() {
  PyObject* m = detail::this_module_ptr();
  if (!m) raise(PyExc_RuntimeError, "the module is not defined with VM_MODULE");
  return py::reinterpret_borrow<py::object>(m);
}

inline py::object global(const char* name) { return this_module().attr(name); }
}  // namespace vm

// A module definition whose native functions all get their Python face when
// the body ends:
//   VM_MODULE(sefflow, m) { m.def("sensitivity_gmm", ...); ... }
#define VM_MODULE(name, variable)                                            \
  static void PYBIND11_CONCAT(vm_module_body_, name)(::pybind11::module_&); \
  PYBIND11_MODULE(name, vm_module_) {                                        \
    ::vm::detail::this_module_ptr() = vm_module_.inc_ref().ptr();            \
    PYBIND11_CONCAT(vm_module_body_, name)(vm_module_);                      \
    ::vm::finish_module(vm_module_);                                         \
  }                                                                          \
  static void PYBIND11_CONCAT(vm_module_body_, name)(::pybind11::module_ & variable)

namespace vm {

// ---------------------------------------------------------------------------
// Class definition.
//
// Usage:
//   vm::ClassBuilder cb(m, "WSVD", bases, "Weighted SVD.");  // bases, doc optional
//   cb.def_init([](py::object self, py::object k) {...}, py::arg("k") = 2);
//   cb.def("fit", [](py::object self, py::object X) {...}, py::arg("X"),
//          "Fits the decomposition to X.");
//   cb.def_property("n", getter, setter, "Number of components.");
//   cb.def_classmethod("from_dict", [](py::object cls, py::dict d) {...}, py::arg("d"));
//   py::object cls = cb.finish();                  // also sets m.WSVD
//
// Methods receive `self` as their first C++ parameter; its py::arg("self") is
// added by the builder, so every other parameter must be named with py::arg.
// Class and static methods likewise get "cls" added (static methods nothing).
// Every method gets the Python face described above; a body taking py::args /
// py::kwargs gives its signature with vm::sig(...) or its docstring's first
// line. A class that defines no __repr__ (itself or through a base) gets one
// showing the constructor arguments that differ from their defaults.
//
// `ref()` gives a handle that is filled by finish(): capture it in method
// bodies that need their own class (for super()).

struct ClassRef {
  PyObject* cls = nullptr;  // owned for the life of the process
  py::handle get() const { return cls; }
};
using ClassRefPtr = std::shared_ptr<ClassRef>;

namespace detail {
// `ClassName(a=1, b='x')` from the constructor parameters whose values (kept
// in the instance under the parameter's name, or with a leading underscore)
// differ from their defaults. Reads no properties.
inline py::object constructor_repr(py::handle self) {
  py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(self));
  std::string out = std::string(py::str(cls.attr("__name__"))) + "(";
  PyObject* dict_ptr = PyObject_GenericGetDict(self.ptr(), nullptr);
  if (!dict_ptr) {
    PyErr_Clear();
    return py::str(out + ")");
  }
  py::dict state = py::reinterpret_steal<py::dict>(dict_ptr);
  py::object inspect = import("inspect");
  py::object params;
  try {
    params = inspect.attr("signature")(cls.attr("__init__")).attr("parameters").attr("values")();
  } catch (py::error_already_set&) {
    return py::str(out + ")");
  }
  py::object empty = inspect.attr("Parameter").attr("empty");
  bool first = true, skip_self = true;
  for (py::handle p : params) {
    const int kind = py::int_(p.attr("kind"));
    if (skip_self) {
      skip_self = false;
      if (kind <= 1) continue;
    }
    if (kind == 2 || kind == 4) continue;
    py::str name = p.attr("name");
    py::object key = name;
    if (!state.contains(key)) key = py::str("_" + std::string(name));
    if (!state.contains(key)) continue;
    py::object v = state[key];
    py::object def = p.attr("default");
    if (!def.is(empty)) {
      if (v.is(def)) continue;
      int eq = 0;
      PyObject* r = PyObject_RichCompare(v.ptr(), def.ptr(), Py_EQ);
      if (r) {
        eq = PyBool_Check(r) ? (r == Py_True) : 0;
        Py_DECREF(r);
      } else {
        PyErr_Clear();
      }
      if (eq) continue;
    }
    if (!first) out += ", ";
    first = false;
    out += std::string(name) + "=" + vm::repr(v);
  }
  return py::str(out + ")");
}
}  // namespace detail

class ClassBuilder {
 public:
  ClassBuilder(py::module_ scope, const char* name, py::tuple bases = py::tuple(),
               const char* doc = nullptr)
      : scope_(std::move(scope)), name_(name), bases_(std::move(bases)),
        ref_(std::make_shared<ClassRef>()) {
    module_ = py::str(scope_.attr("__name__"));
    ns_["__module__"] = py::str(module_);
    ns_["__qualname__"] = py::str(name);
    if (doc) {
      ns_["__doc__"] = py::str(doc);
      doc_ = doc;
    }
  }

  ClassRefPtr ref() const { return ref_; }
  py::dict& ns() { return ns_; }

  // Instance method.
  template <typename F, typename... Extra>
  ClassBuilder& def(const char* name, F&& f, const Extra&... extra) {
    py::cpp_function cf(std::forward<F>(f), py::name(name), py::arg("self"), extra...);
    ns_[name] = face(cf, name, "self");
    return *this;
  }

  // __init__ (the native function is bound under a neutral internal name:
  // pybind11 reserves the name "__init__" for its own constructors). Without a
  // docstring of its own it takes the class's.
  template <typename F, typename... Extra>
  ClassBuilder& def_init(F&& f, const Extra&... extra) {
    py::cpp_function cf(std::forward<F>(f), py::name("__init__impl"), py::arg("self"),
                        extra...);
    ns_["__init__"] = face(cf, "__init__", "self", py::object(), doc_);
    return *this;
  }

  // __init__ with a signature given outright (the body binds its arguments).
  template <typename F, typename... Extra>
  ClassBuilder& def_init_signed(py::object signature, F&& f, const Extra&... extra) {
    py::cpp_function cf(std::forward<F>(f), py::name("__init__impl"), py::arg("self"),
                        extra...);
    ns_["__init__"] = face(cf, "__init__", "self", std::move(signature), doc_);
    return *this;
  }

  // __setstate__ (same reason as def_init).
  template <typename F, typename... Extra>
  ClassBuilder& def_setstate(F&& f, const Extra&... extra) {
    py::cpp_function cf(std::forward<F>(f), py::name("__setstate__impl"), py::arg("self"),
                        extra...);
    ns_["__setstate__"] = face(cf, "__setstate__", "self", py::object(),
                               "Restores the instance from its pickled state.");
    return *this;
  }

  template <typename F, typename... Extra>
  ClassBuilder& def_classmethod(const char* name, F&& f, const Extra&... extra) {
    py::cpp_function cf(std::forward<F>(f), py::name(name), py::arg("cls"), extra...);
    ns_[name] = builtins().attr("classmethod")(face(cf, name, "cls"));
    return *this;
  }

  template <typename F, typename... Extra>
  ClassBuilder& def_staticmethod(const char* name, F&& f, const Extra&... extra) {
    py::cpp_function cf(std::forward<F>(f), py::name(name), extra...);
    ns_[name] = builtins().attr("staticmethod")(face(cf, name, nullptr));
    return *this;
  }

  // Read-only property: getter(self).
  template <typename G>
  ClassBuilder& def_property_readonly(const char* name, G&& getter,
                                      const char* doc = nullptr) {
    py::cpp_function g(std::forward<G>(getter), py::name(name), py::arg("self"));
    detail::set_text_signature(g, "(self, /)", doc);
    ns_[name] = builtins().attr("property")(g, py::none(), py::none(),
                                            doc ? py::object(py::str(doc)) : py::none());
    return *this;
  }

  // Read-write property: getter(self), setter(self, value).
  template <typename G, typename S>
  ClassBuilder& def_property(const char* name, G&& getter, S&& setter,
                             const char* doc = nullptr) {
    py::cpp_function g(std::forward<G>(getter), py::name(name), py::arg("self"));
    py::cpp_function s(std::forward<S>(setter), py::name(name), py::arg("self"),
                       py::arg("value"));
    detail::set_text_signature(g, "(self, /)", doc);
    detail::set_text_signature(s, "(self, value, /)", nullptr);
    ns_[name] = builtins().attr("property")(g, s, py::none(),
                                            doc ? py::object(py::str(doc)) : py::none());
    return *this;
  }

  // Plain class attribute.
  ClassBuilder& attr(const char* name, py::object value) {
    ns_[name] = std::move(value);
    return *this;
  }

  // Any prepared object (e.g. an already wrapped callable) placed as is.
  ClassBuilder& raw(const char* name, py::object value) { return attr(name, std::move(value)); }

  // The Python face of a native callable as a method of this class (for
  // callables made elsewhere and placed with raw()).
  py::object method_face(py::handle func, const char* name, py::object signature = py::object()) {
    return face_of(func, name, "self", std::move(signature), "");
  }

  // Creates the class through the metaclass its bases call for, binds it on the
  // scope module and fills ref(). Native functions defined on the module so far
  // get their Python face too.
  py::object finish() {
    py::object meta = builtins().attr("type");
    if (py::len(bases_) > 0) {
      // type() picks the most derived metaclass of the bases itself; calling
      // that metaclass directly also covers metaclasses with their own __new__.
      meta = py::reinterpret_borrow<py::object>(
          reinterpret_cast<PyObject*>(Py_TYPE(bases_[0].ptr())));
      for (auto b : bases_) {
        py::handle bm = reinterpret_cast<PyObject*>(Py_TYPE(b.ptr()));
        if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(bm.ptr()),
                             reinterpret_cast<PyTypeObject*>(meta.ptr())))
          meta = py::reinterpret_borrow<py::object>(bm);
      }
    }
    face_namespace(ns_, name_, module_);
    py::object cls = meta(py::str(name_), bases_, ns_);
    inherit_signatures(cls);
    py::object object_repr = builtins().attr("object").attr("__repr__");
    if (py::getattr(cls, "__repr__").is(object_repr)) {
      py::cpp_function r([](py::object self) { return detail::constructor_repr(self); },
                         py::name("__repr__"), py::arg("self"));
      cls.attr("__repr__") = face_of(r, "__repr__", "self", py::object(), "");
    }
    ref_->cls = cls.inc_ref().ptr();
    scope_.attr(name_.c_str()) = cls;
    finish_module(scope_);
    return cls;
  }

 private:
  // A method that passes everything on (it binds nothing itself and says
  // nothing of its parameters) shows the signature of the method it
  // overrides.
  void inherit_signatures(py::handle cls) {
    py::tuple mro = cls.attr("__mro__");
    for (auto item : ns_) {
      py::handle f = item.second;
      if (Py_TYPE(f.ptr()) == &PyClassMethod_Type || Py_TYPE(f.ptr()) == &PyStaticMethod_Type)
        f = py::handle(f.attr("__func__"));
      if (!PyFunction_Check(f.ptr()) || py::hasattr(f, "__signature__") ||
          std::string(py::str(item.first)) == "__init__")
        continue;
      py::dict g = f.attr("__globals__");
      py::object code = f.attr("__code__");
      if (!g.contains("__vm_f") || py::int_(code.attr("co_argcount")) != py::int_(0)) continue;
      for (std::size_t i = 1; i < mro.size(); ++i) {
        py::dict bd = mro[i].attr("__dict__");
        if (!bd.contains(item.first)) continue;
        py::handle b = bd[item.first];
        if (Py_TYPE(b.ptr()) == &PyClassMethod_Type || Py_TYPE(b.ptr()) == &PyStaticMethod_Type)
          b = py::handle(b.attr("__func__"));
        try {
          f.attr("__signature__") = import("inspect").attr("signature")(b);
        } catch (py::error_already_set&) {
        }
        break;
      }
    }
  }

  py::object face(const py::cpp_function& cf, const char* name, const char* first,
                  py::object signature = py::object(), const std::string& default_doc = "") {
    return face_of(cf, name, first, std::move(signature), default_doc);
  }
  py::object face_of(py::handle func, const char* name, const char* first, py::object signature,
                     const std::string& default_doc) {
    detail::FaceInfo face;
    face.name = name;
    face.qualname = name_ + "." + name;
    face.module = module_;
    face.first = first;
    face.signature = std::move(signature);
    face.default_doc = default_doc;
    return detail::make_face(func, face);
  }

  py::module_ scope_;
  std::string name_;
  std::string module_;
  std::string doc_;
  py::tuple bases_;
  py::dict ns_;
  ClassRefPtr ref_;
};

// ---------------------------------------------------------------------------
// Callables with an explicit signature, for bodies that bind their arguments
// themselves (taking (self, *args, **kwargs)).
//
//   vm::def_signed_init(cb, "CoresetX", vm::signature({{"self"}, {"k", py::int_(2), 3}}), f);

struct ParamSpec {
  std::string name;
  py::object default_value;  // empty handle: no default
  int kind = 1;              // inspect.Parameter kind: 1 POSITIONAL_OR_KEYWORD, 3 KEYWORD_ONLY
  ParamSpec(const char* n) : name(n) {}
  ParamSpec(const char* n, py::object d, int k = 1) : name(n), default_value(std::move(d)), kind(k) {}
};

inline py::object signature(const std::vector<ParamSpec>& params) {
  py::object inspect = import("inspect");
  py::object Parameter = inspect.attr("Parameter");
  py::list ps;
  for (const auto& p : params) {
    py::object kind;
    switch (p.kind) {
      case 0: kind = Parameter.attr("POSITIONAL_ONLY"); break;
      case 2: kind = Parameter.attr("VAR_POSITIONAL"); break;
      case 3: kind = Parameter.attr("KEYWORD_ONLY"); break;
      case 4: kind = Parameter.attr("VAR_KEYWORD"); break;
      default: kind = Parameter.attr("POSITIONAL_OR_KEYWORD"); break;
    }
    if (p.default_value)
      ps.append(Parameter(p.name, kind, "default"_a = p.default_value));
    else
      ps.append(Parameter(p.name, kind));
  }
  return inspect.attr("Signature")(ps);
}

// A forwarder of `func` (any callable) with signature `sig`, name and
// qualified name: the face of a callable made outside the builder.
inline py::object signed_method(py::object func, py::object sig, const char* name,
                                const std::string& qualname) {
  return face(func, name, qualname, nullptr, std::move(sig));
}

// An __init__ whose signature inspect can read: the C++ body takes
// (self, *args, **kwargs) or named parameters; `sig` describes them.
template <typename F, typename... Extra>
inline void def_signed_init(ClassBuilder& cb, const char* /*class_name*/, py::object sig, F&& f,
                            const Extra&... extra) {
  cb.def_init_signed(std::move(sig), std::forward<F>(f), extra...);
}

// ---------------------------------------------------------------------------
// A method carrying the abstract-method marker. On a class that is no
// abstract base class the marker blocks nothing.
inline py::object abstract_method(py::object func, const std::string& qualname) {
  const std::size_t dot = qualname.rfind('.');
  const std::string public_name = dot == std::string::npos ? qualname : qualname.substr(dot + 1);
  py::object m = PyFunction_Check(func.ptr()) ? func
                                              : face(func, public_name, qualname, "self");
  m.attr("__qualname__") = py::str(qualname);
  m.attr("__isabstractmethod__") = py::bool_(true);
  return m;
}

}  // namespace vm


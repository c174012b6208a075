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

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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
inline void check_int(const char* name, py::handle v, bool allow_none = false) {
  check_exact(name, v, &PyLong_Type, allow_none);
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

// Issue a warning of the given category (UserWarning by default).
inline void warn(const std::string& msg, PyObject* category = PyExc_UserWarning,
                 int stacklevel = 2) {
  if (PyErr_WarnEx(category, msg.c_str(), stacklevel) < 0) throw py::error_already_set();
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

// Refuses values a sensitivity has no sound answer for: NaN or infinite cells
// of a numeric matrix (dense, or the stored values of a sparse one) raise
// ValueError "<name> must not contain NaN or infinite values". Non-numeric
// input is left to the conversion that follows.
inline void require_finite(py::handle X, const char* name = "X") {
  py::object np = numpy();
  py::object values = detail::sparse_loaded(X) ? py::object(X.attr("data"))
                                               : py::object(np.attr("asarray")(X));
  const char kind = py::reinterpret_borrow<py::array>(values).dtype().kind();
  if (kind != 'f' && kind != 'c') return;
  if (!truthy(np.attr("all")(np.attr("isfinite")(values))))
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

namespace detail {
inline std::vector<py::object> bind_args_impl(const std::string& fname, const py::tuple& args,
                                              const py::dict& kwargs,
                                              const std::vector<ArgSpec>& ps, py::dict* extra,
                                              bool count_kw_only) {
  std::size_t npos = 0, nreq = 0;
  for (const auto& p : ps) {
    if (p.kw_only) continue;
    ++npos;
    if (!p.def) ++nreq;
  }
  const std::size_t nargs = args.size();
  if (nargs > npos) {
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
      raise(PyExc_TypeError, fname + "() got multiple values for argument '" + key + "'");
    vals[j] = py::reinterpret_borrow<py::object>(item.second);
  }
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
  return vals;
}
}  // namespace detail

inline std::vector<py::object> bind_args(const std::string& fname, const py::args& args,
                                         const py::kwargs& kwargs,
                                         const std::vector<ArgSpec>& ps,
                                         py::dict* extra = nullptr) {
  return detail::bind_args_impl(fname, args, kwargs, ps, extra, false);
}

// bind_args whose refusal of too many positional arguments also counts the
// keyword-only ones given, as the interpreter words it: "f() takes 2
// positional arguments but 3 positional arguments (and 1 keyword-only
// argument) were given".
inline std::vector<py::object> bind_args_kwcount(const std::string& fname, const py::args& args,
                                                 const py::kwargs& kwargs,
                                                 const std::vector<ArgSpec>& ps,
                                                 py::dict* extra = nullptr) {
  return detail::bind_args_impl(fname, args, kwargs, ps, extra, true);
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
  if (args.size() == 0) return;
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               fname, "exactly", static_cast<Py_ssize_t>(1), "",
               static_cast<Py_ssize_t>(args.size() + 1));
  throw py::error_already_set();
}

// ---------------------------------------------------------------------------
// Class definition.
//
// Usage:
//   vm::ClassBuilder cb(m, "WSVD");                 // bases optional
//   cb.def_init([](py::object self, py::object k) {...}, py::arg("k") = 2);
//   cb.def("fit", [](py::object self, py::object X) {...}, py::arg("X"));
//   cb.def_property("n", getter, setter);
//   cb.def_classmethod("from_dict", [](py::object cls, py::dict d) {...}, py::arg("d"));
//   py::object cls = cb.finish();                  // also sets m.WSVD
//
// Methods receive `self` as their first C++ parameter; its py::arg("self") is
// added by the builder, so every other parameter must be named with py::arg.
// Class and static methods likewise get "cls" added (static methods nothing).
//
// `ref()` gives a handle that is filled by finish(): capture it in method
// bodies that need their own class (for super()).

struct ClassRef {
  PyObject* cls = nullptr;  // owned for the life of the process
  py::handle get() const { return cls; }
};
using ClassRefPtr = std::shared_ptr<ClassRef>;

class ClassBuilder {
 public:
  ClassBuilder(py::module_ scope, const char* name, py::tuple bases = py::tuple(),
               const char* doc = nullptr)
      : scope_(std::move(scope)), name_(name), bases_(std::move(bases)),
        ref_(std::make_shared<ClassRef>()) {
    ns_["__module__"] = scope_.attr("__name__");
    ns_["__qualname__"] = py::str(name);
    if (doc) ns_["__doc__"] = py::str(doc);
  }

  ClassRefPtr ref() const { return ref_; }
  py::dict& ns() { return ns_; }

  // Instance method.
  template <typename F, typename... Extra>
  ClassBuilder& def(const char* name, F&& f, const Extra&... extra) {
    py::cpp_function cf(std::forward<F>(f), py::name(name), py::arg("self"), extra...);
    ns_[name] = instancemethod(cf);
    return *this;
  }

  // __init__ (bound under a neutral internal name: pybind11 reserves the
  // name "__init__" for its own constructors).
  template <typename F, typename... Extra>
  ClassBuilder& def_init(F&& f, const Extra&... extra) {
    py::cpp_function cf(std::forward<F>(f), py::name("__init__impl"), py::arg("self"),
                        extra...);
    ns_["__init__"] = instancemethod(cf);
    return *this;
  }

  // __setstate__ (same reason as def_init).
  template <typename F, typename... Extra>
  ClassBuilder& def_setstate(F&& f, const Extra&... extra) {
    py::cpp_function cf(std::forward<F>(f), py::name("__setstate__impl"), py::arg("self"),
                        extra...);
    ns_["__setstate__"] = instancemethod(cf);
    return *this;
  }

  template <typename F, typename... Extra>
  ClassBuilder& def_classmethod(const char* name, F&& f, const Extra&... extra) {
    py::cpp_function cf(std::forward<F>(f), py::name(name), py::arg("cls"), extra...);
    ns_[name] = builtins().attr("classmethod")(cf);
    return *this;
  }

  template <typename F, typename... Extra>
  ClassBuilder& def_staticmethod(const char* name, F&& f, const Extra&... extra) {
    py::cpp_function cf(std::forward<F>(f), py::name(name), extra...);
    ns_[name] = builtins().attr("staticmethod")(cf);
    return *this;
  }

  // Read-only property: getter(self).
  template <typename G>
  ClassBuilder& def_property_readonly(const char* name, G&& getter,
                                      const char* doc = nullptr) {
    py::cpp_function g(std::forward<G>(getter), py::name(name), py::arg("self"));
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

  // Creates the class through the metaclass its bases call for, binds it on the
  // scope module and fills ref().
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
    py::object cls = meta(py::str(name_), bases_, ns_);
    ref_->cls = cls.inc_ref().ptr();
    scope_.attr(name_.c_str()) = cls;
    return cls;
  }

 private:
  static py::object instancemethod(const py::cpp_function& cf) {
    PyObject* m = PyInstanceMethod_New(cf.ptr());
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
  }

  py::module_ scope_;
  std::string name_;
  py::tuple bases_;
  py::dict ns_;
  ClassRefPtr ref_;
};

// ---------------------------------------------------------------------------
// A callable with an explicit signature, for constructors that
// `inspect.signature` must be able to read (scikit-learn's get_params and
// clone read estimator constructors that way). It binds like a function.
//
//   cb.raw("__init__", vm::signed_method(cf, vm::signature({{"self"}, {"k", 2}})));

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

namespace detail {
// Bound per process: a small Python type `velmora._SignedMethod` that forwards
// calls, binds on attribute access and exposes __signature__ / __name__.
inline py::handle signed_method_type() {
  static PyObject* type = nullptr;
  if (type) return type;
  py::dict ns;
  ns["__module__"] = py::str("velmora");
  ns["__qualname__"] = py::str("_SignedMethod");
  ns["__slots__"] = py::make_tuple("__wrapped_func__", "__signature__", "__name__",
                                   "__qualname__", "__doc__");
  py::cpp_function call(
      [](py::object self, py::args args, py::kwargs kwargs) {
        return self.attr("__wrapped_func__")(*args, **kwargs);
      },
      py::name("__call__"), py::arg("self"));
  ns["__call__"] = py::reinterpret_steal<py::object>(PyInstanceMethod_New(call.ptr()));
  py::cpp_function get(
      [](py::object self, py::object obj, py::object) -> py::object {
        if (obj.is_none()) return self;
        return import("types").attr("MethodType")(self, obj);
      },
      py::name("__get__"), py::arg("self"), py::arg("obj"), py::arg("owner") = py::none());
  ns["__get__"] = py::reinterpret_steal<py::object>(PyInstanceMethod_New(get.ptr()));
  py::object t = builtins().attr("type")("_SignedMethod", py::make_tuple(), ns);
  type = t.release().ptr();
  return type;
}
}  // namespace detail

inline py::object signed_method(py::object func, py::object sig, const char* name,
                                const std::string& qualname) {
  py::object obj = detail::signed_method_type()();
  obj.attr("__wrapped_func__") = func;
  obj.attr("__signature__") = sig;
  obj.attr("__name__") = py::str(name);
  obj.attr("__qualname__") = py::str(qualname);
  obj.attr("__doc__") = py::none();
  return obj;
}

// An __init__ whose signature inspect can read: the C++ body takes
// (self, *args, **kwargs) or named parameters; `sig` describes them.
template <typename F, typename... Extra>
inline void def_signed_init(ClassBuilder& cb, const char* class_name, py::object sig, F&& f,
                            const Extra&... extra) {
  py::cpp_function cf(std::forward<F>(f), py::name("__init__impl"), py::arg("self"),
                      extra...);
  cb.raw("__init__", signed_method(cf, std::move(sig), "__init__",
                                   std::string(class_name) + ".__init__"));
}

// ---------------------------------------------------------------------------
// A callable that binds like a method and carries the abstract-method marker
// (`abc.abstractmethod` cannot mark a native function: it takes no
// attributes). On a class that is no abstract base class the marker blocks
// nothing.
inline py::object abstract_method(py::object func, const std::string& qualname) {
  static PyObject* type = nullptr;
  if (!type) {
    py::dict ns;
    ns["__module__"] = py::str("velmora");
    ns["__qualname__"] = py::str("_AbstractMethod");
    ns["__slots__"] = py::make_tuple("__wrapped__", "__name__", "__qualname__");
    ns["__isabstractmethod__"] = py::bool_(true);
    py::cpp_function call(
        [](py::object self, py::args args, py::kwargs kwargs) {
          return self.attr("__wrapped__")(*args, **kwargs);
        },
        py::name("__call__"), py::arg("self"));
    ns["__call__"] = py::reinterpret_steal<py::object>(PyInstanceMethod_New(call.ptr()));
    py::cpp_function get(
        [](py::object self, py::object obj, py::object) -> py::object {
          if (obj.is_none()) return self;
          return import("types").attr("MethodType")(self.attr("__wrapped__"), obj);
        },
        py::name("__get__"), py::arg("self"), py::arg("obj"), py::arg("owner") = py::none());
    ns["__get__"] = py::reinterpret_steal<py::object>(PyInstanceMethod_New(get.ptr()));
    type = builtins().attr("type")("_AbstractMethod", py::make_tuple(), ns).release().ptr();
  }
  py::object m = py::reinterpret_borrow<py::object>(type)();
  m.attr("__wrapped__") = func;
  m.attr("__name__") = func.attr("__name__");
  m.attr("__qualname__") = py::str(qualname);
  return m;
}

}  // namespace vm


// Small helpers on Python objects (truth, comparison, numbers, versions,
// unpacking, keyword mappings) and module names resolved at first access.
// Part of the interop helpers; include "interop/interop.hpp".
#pragma once

#include "interop/errors.hpp"

namespace vm {

// A string made once and interned, kept for the process.
inline PyObject* interned_text(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (!s) throw py::error_already_set();
  return s;
}

}  // namespace vm

// An attribute name as an interned string, made once per place of use.
// CPython's cache of type attribute lookups is keyed by the name object, so a
// name made anew for every access (what a `const char*` name costs through
// PyObject_GetAttrString) misses the cache each time and walks the type's
// MRO. Use as `obj.attr(VM_NAME("indexes"))`; the GIL is held.
#define VM_NAME(text)                                                   \
  ([]() -> ::pybind11::handle {                                         \
    static PyObject* const vm_name_ = ::vm::interned_text(text);        \
    return vm_name_;                                                    \
  }())

namespace vm {

// ---------------------------------------------------------------------------
// Small helpers on Python objects.

inline py::object getattr_or_none(py::handle obj, const char* name) {
  return py::getattr(obj, name, py::none());
}

// `obj.<name>` for an interned `name` (VM_NAME), or None where it has none;
// an absent attribute raises and clears no AttributeError on the way. Other
// errors of the look-up are raised.
inline py::object optional_attr(py::handle obj, py::handle name) {
  PyObject* out = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  const int r = PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &out);
#else
  const int r = _PyObject_LookupAttr(obj.ptr(), name.ptr(), &out);
#endif
  if (r < 0) throw py::error_already_set();
  return r == 0 ? py::object(py::none()) : py::reinterpret_steal<py::object>(out);
}

// The same, None also where the look-up fails otherwise (as getattr with a
// default answers).
inline py::object getattr_or_none(py::handle obj, py::handle name) {
  try {
    return optional_attr(obj, name);
  } catch (py::error_already_set&) {
    return py::none();
  }
}

inline std::string type_name(py::handle v) { return Py_TYPE(v.ptr())->tp_name; }

inline std::string repr(py::handle v) { return py::str(py::repr(v)); }

// len(v) as a signed size, for comparisons with Py_ssize_t counters.
inline Py_ssize_t ssize(py::handle v) { return static_cast<Py_ssize_t>(py::len(v)); }

// An int or numpy integer, not a bool.
inline bool is_integer(py::handle x) {
  if (PyBool_Check(x.ptr())) return false;
  return is_exact_int(x) || py::isinstance(x, numpy().attr("integer"));
}

// `value in container`. With `type_error_is_absent` a TypeError of the test
// (an unhashable value, a container that cannot hold it) answers false.
inline bool contains(py::handle container, py::handle value, bool type_error_is_absent = false) {
  const int r = PySequence_Contains(container.ptr(), value.ptr());
  if (r < 0) {
    if (type_error_is_absent && PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      return false;
    }
    throw py::error_already_set();
  }
  return r == 1;
}
inline bool contains(py::handle container, const std::string& name) {
  return contains(container, py::str(name));
}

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

}  // namespace vm

// Exact-type argument checks, raising Python exceptions, and warnings whose
// stack level skips the frames of the Python faces.
// Part of the interop helpers; include "interop/interop.hpp".
#pragma once

#include "interop/imports.hpp"

namespace vm {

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

// Raise a kept exception object again, with its own traceback.
[[noreturn]] inline void reraise(py::handle err) {
  if (!PyExceptionInstance_Check(err.ptr()))
    raise(PyExc_TypeError, "exceptions must derive from BaseException");
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(err.ptr()));
  PyObject* tb = PyException_GetTraceback(err.ptr());  // new reference or NULL
  Py_INCREF(type);
  Py_INCREF(err.ptr());
  PyErr_Restore(type, err.ptr(), tb);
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

}  // namespace vm

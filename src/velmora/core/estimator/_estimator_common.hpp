// Small helpers shared by the sensitivity estimator modules.
#pragma once

#include <string>

#include "interop/interop.hpp"

namespace vm {
namespace estimator {

namespace py = pybind11;

[[noreturn]] inline void raise_expected_dict(py::handle v) {
  PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "dict", Py_TYPE(v.ptr())->tp_name);
  throw py::error_already_set();
}

// A dictionary result (or None, which the next lookup then refuses).
inline void check_dict_result(py::handle v) {
  if (!v.is_none() && !PyDict_CheckExact(v.ptr())) raise_expected_dict(v);
}

// Any real number, held as a double (text is refused with the host's error).
inline double as_double(py::handle v) {
  double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

inline bool truthy(py::handle v) {
  int r = PyObject_IsTrue(v.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

inline py::object deepcopy(py::handle v) { return vm::import_attr("copy", "deepcopy")(v); }

// Exactly three items, as `a, b, c = value` demands.
struct Three {
  py::object a, b, c;
};
inline Three unpack3(py::handle value) {
  py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(value.ptr()));
  if (!it) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                 Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::object items[3];
  for (int i = 0; i < 3; ++i) {
    PyObject* x = PyIter_Next(it.ptr());
    if (!x) {
      if (PyErr_Occurred()) throw py::error_already_set();
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 3, got %d)", i);
      throw py::error_already_set();
    }
    items[i] = py::reinterpret_steal<py::object>(x);
  }
  PyObject* extra = PyIter_Next(it.ptr());
  if (extra) {
    Py_DECREF(extra);
    vm::raise(PyExc_ValueError, "too many values to unpack (expected 3)");
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return {items[0], items[1], items[2]};
}

// `cls(**data)`: the constructor's own signature decides which keys pass.
inline py::object construct_from(py::handle cls, py::handle data) {
  PyObject* args = PyTuple_New(0);
  if (!args) throw py::error_already_set();
  PyObject* r = PyObject_Call(cls.ptr(), args, data.ptr());
  Py_DECREF(args);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

}  // namespace estimator
}  // namespace vm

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

inline py::object deepcopy(py::handle v) { return vm::import_attr("copy", "deepcopy")(v); }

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

// Argument binding worded like a compiled extension function (bind_args_fixed
// and raise_argtuple_invalid live in interop.hpp) and the float conversion
// of such functions. The public service methods report call errors this way.
#pragma once

#include "interop/interop.hpp"

namespace vm {

// A float argument: converted as a compiled extension converts a C double
// (ints and objects with __float__ or __index__ accepted, text refused).
inline py::object as_float_arg(py::handle v) {
  double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return py::float_(d);
}

}  // namespace vm

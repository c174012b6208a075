// Helpers shared by the translation units of the decision-tree regression
// module (coreset class, KDE labels, partition sensitivity, cluster labels).
#pragma once

#include <string>

#include "interop/interop.hpp"

namespace py = pybind11;

namespace ollivane_detail {

using vm::contains;

inline bool equal(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// This module as Python sees it: functions of the module call each other
// through it, so the current module attributes are always the ones used.

// The text a Python f-string gives for a value.
inline std::string s(py::handle v) { return py::str(v); }

// Prints one line to the interpreter's standard output.
inline void say(const std::string& text) { py::print(py::str(text)); }

// The formatted traceback of a caught Python error.
inline std::string traceback_text(py::error_already_set& e) {
  py::list lines = vm::import("traceback")
                       .attr("format_exception")(e.type(), e.value(), e.trace());
  return py::str(py::str("").attr("join")(lines));
}

}  // namespace ollivane_detail

// Registration of the parts of the module (each defined in its own unit).
void ollivane_add_dtr(py::module_& m);
void ollivane_add_kde(py::module_& m);
void ollivane_add_partition(py::module_& m);
void ollivane_add_cluster(py::module_& m);

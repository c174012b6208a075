// Declarations shared by the translation units of
// velmora.services.coreset_tree._mixin.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "interop/interop.hpp"
#include "interop/signed.hpp"
#include "velmora/services/_shared.hpp"

namespace vm::mixin {

using vm::ArgSpec;

// Module attributes are looked up at each call with vm::global (so a
// rebinding on the module, or a monkeypatch in tests, takes effect).

// The body of a method: the bound values (self first) and, for methods that
// take **kwargs, the extra keywords.
using Body = std::function<py::object(std::vector<py::object>&, py::dict&)>;

// A method with a real signature, call errors worded as for compiled
// functions, and a one-line docstring (vm::make_signed_method).
py::object make_method(const std::string& cls, const std::string& name,
                       std::vector<ArgSpec> specs, Body body, const char* doc,
                       bool var_keyword = false);

// `telemetry(method)` with the module's `telemetry`.
py::object telemetry_wrap(py::object method);

// A float parameter converted as a C double.
py::object pyfloat_arg(py::handle v);

void define_resample(py::module_& m);
void define_refinement(py::module_& m);
void define_estimation(py::module_& m);

}  // namespace vm::mixin

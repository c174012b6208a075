// Declarations shared by the translation units of velmora.data.manager.
//
// manager.cpp defines the module and creates DataManagerBase with a
// vm::ClassBuilder; every other unit (manager__<part>.cpp) adds its members
// to that builder through one registration function declared here. The
// manager keeps its state in instance attributes (`schema`, `working_directory`,
// ...) and in the schema record; methods call one another through
// `self.attr("name")(...)` so that subclasses (the storage back ends) can
// override any of them.
#pragma once

#include <string>

#include "interop/interop.hpp"


namespace vm::dm {

// ---------------------------------------------------------------------------
// Registration. Each is called once, before the class is finished, with the
// builder of DataManagerBase and the module. A unit that is not linked in
// leaves a no-op default (weak definition in manager.cpp).

void add_encoding_members(vm::ClassBuilder& cb, py::module_& m);
void add_intake_members(vm::ClassBuilder& cb, py::module_& m);
void add_intake_check_members(vm::ClassBuilder& cb, py::module_& m);

// ---------------------------------------------------------------------------
// Module namespace. `global(name)` looks a module attribute up at each call,
// so a rebinding on the module (or a monkeypatch in tests) takes effect.

using vm::global;  // names of this module, looked up at call time

// ---------------------------------------------------------------------------
// Small Python helpers.

using vm::truthy;

using vm::rich_eq;  // `a == b` as Python evaluates it, then its truth

// Whether `v` is a Python str (subclasses included).
inline bool is_str(py::handle v) { return PyUnicode_Check(v.ptr()) != 0; }

// Raises NotImplementedError without a message (unsupported storage hooks).
[[noreturn]] inline void raise_not_implemented() {
  PyErr_SetNone(PyExc_NotImplementedError);
  throw py::error_already_set();
}

inline py::object np() { return vm::import("numpy"); }
inline py::object pd() { return vm::import("pandas"); }

// Names of sibling modules, looked up at each call (tests may patch them).
inline py::object common(const char* name) {
  return vm::import("velmora.data.common").attr(name);
}
inline py::object helpers(const char* name) {
  return vm::import("velmora.data.helpers").attr(name);
}
inline py::object tiskwold(const char* name) {
  return vm::import("velmora.core.tiskwold").attr(name);
}
inline py::object data_utils(const char* name) {
  return vm::import("velmora.data.utils").attr(name);
}

// `velmora.utils.user_warning(message)`: a UserWarning, processing continues.
inline void user_warning(const std::string& message) {
  vm::import("velmora.utils").attr("user_warning")(py::str(message));
}
inline void user_warning(py::handle message) {
  vm::import("velmora.utils").attr("user_warning")(message);
}

// ---------------------------------------------------------------------------
// Manager state. These read through the instance's properties, so a subclass
// that overrides one is honoured.

inline py::object schema(py::handle self) { return self.attr("schema"); }
inline py::object data_params(py::handle self) { return self.attr(VM_NAME("data_params")); }
inline py::object data_params_internal(py::handle self) {
  return self.attr("data_params_internal");
}
inline py::object dataset_schema(py::handle self) { return self.attr("dataset_schema"); }

// Key of a coded column in `used_categories_`: the decimal text of its position.
inline py::str column_key(Py_ssize_t position) { return py::str(std::to_string(position)); }

// `_is_datetime(data)`: whether one column (array column or series) holds
// date-times. The module function `_is_datetime` calls this.
bool is_datetime(py::handle data);

}  // namespace vm::dm

// velmora.data.utils: function references for saved schemas and small
// position helpers of the data intake.
//
// A function is saved as an import reference (its module and qualified name)
// and restored only by importing that module and walking the qualified name
// with getattr; no stored text is ever evaluated.
#include <algorithm>
#include <string>
#include <vector>

#include "interop/interop.hpp"

namespace {

constexpr const char* kMarker = "__velmora_function__";
constexpr const char* kTakeMostCommon = "take_most_common";

using vm::truthy;

[[noreturn]] void not_importable(py::handle func) {
  vm::raise(PyExc_ValueError,
            "Function cannot be serialised (no importable name): " + vm::repr(func));
}

// Imports `module` and walks the dotted `qualname` with getattr.
py::object resolve(const std::string& module, const std::string& qualname) {
  py::object obj = py::module_::import(module.c_str());
  size_t start = 0;
  while (true) {
    size_t dot = qualname.find('.', start);
    std::string part = qualname.substr(start, dot == std::string::npos ? dot : dot - start);
    obj = obj.attr(py::str(part));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return obj;
}

py::object serialize_function(py::object func) {
  if (func.is_none()) return py::none();
  if (!PyCallable_Check(func.ptr())) not_importable(func);
  // A method bound to an instance carries that instance: not a plain name.
  py::object self_obj = vm::getattr_or_none(func, "__self__");
  if (!self_obj.is_none() && !PyType_Check(self_obj.ptr()) && !PyModule_Check(self_obj.ptr()))
    not_importable(func);
  py::object module = vm::getattr_or_none(func, "__module__");
  py::object qualname = vm::getattr_or_none(func, "__qualname__");
  if (!vm::is_exact_str(module) || !vm::is_exact_str(qualname)) not_importable(func);
  std::string mod = module.cast<std::string>();
  std::string qual = qualname.cast<std::string>();
  if (mod.empty() || qual.empty() || qual.find('<') != std::string::npos ||
      mod == "__main__")
    not_importable(func);
  // The name must lead back to this very callable.
  py::object found;
  try {
    found = resolve(mod, qual);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    not_importable(func);
  }
  if (!found.is(func)) {
    int eq = PyObject_RichCompareBool(found.ptr(), func.ptr(), Py_EQ);
    if (eq < 0) PyErr_Clear();
    if (eq != 1) not_importable(func);
  }
  py::dict out;
  out[kMarker] = py::int_(1);
  out["module"] = module;
  out["qualname"] = qualname;
  return out;
}

bool is_serialized_function(py::handle obj) {
  if (!PyDict_Check(obj.ptr())) return false;
  return PyDict_GetItemString(obj.ptr(), kMarker) != nullptr;
}

// Standard-library modules that run commands or code: no reference into
// them (or their submodules) is restored.
bool denied_module(const std::string& mod) {
  static const char* const denied[] = {"os",      "posix",   "nt",      "subprocess", "shutil",
                                       "builtins", "importlib", "runpy", "pickle",     "marshal",
                                       "ctypes",  "code",    "pty"};
  for (const char* d : denied) {
    const std::string m = d;
    if (mod == m || mod.compare(0, m.size() + 1, m + ".") == 0) return true;
  }
  return false;
}

[[noreturn]] void refuse_reference(const std::string& module, const std::string& qual,
                                   const std::string& why) {
  vm::raise(PyExc_ValueError, "Refusing to restore the function reference '" + module + "." +
                                  qual + "': " + why);
}

// The saved reference, restored only when it names a function or class
// outside the denied modules (a Python function, a class, or a callable such
// as a numpy ufunc; never a built-in function or method, and never reached
// through another module's attributes).
py::object resolve_safe(const std::string& module, const std::string& qual) {
  if (denied_module(module)) refuse_reference(module, qual, "its module may run commands or code");
  py::object obj = py::module_::import(module.c_str());
  size_t start = 0;
  while (true) {
    size_t dot = qual.find('.', start);
    std::string part = qual.substr(start, dot == std::string::npos ? dot : dot - start);
    if (part.empty() || part.rfind("__", 0) == 0)
      refuse_reference(module, qual, "it names a private or special attribute");
    obj = obj.attr(py::str(part));
    if (dot == std::string::npos) break;
    if (!PyType_Check(obj.ptr()))
      refuse_reference(module, qual, "only names inside a module or a class are restored");
    start = dot + 1;
  }
  py::object types = vm::import("types");
  py::object target = obj;
  if (py::isinstance(obj, types.attr("MethodType")) && PyType_Check(obj.attr("__self__").ptr()))
    target = obj.attr("__func__");  // a class method
  py::object partial = vm::import("functools").attr("partial");
  while (py::isinstance(target, partial)) target = target.attr("func");
  if (PyModule_Check(target.ptr()) || !PyCallable_Check(target.ptr()))
    refuse_reference(module, qual, "it is no function or class");
  // Built-in functions and methods (os.system, builtins.exec, ...) never.
  for (const char* t : {"BuiltinFunctionType", "MethodDescriptorType", "WrapperDescriptorType",
                        "MethodWrapperType", "ClassMethodDescriptorType"})
    if (py::isinstance(target, types.attr(t)))
      refuse_reference(module, qual, "it is a built-in function or method");
  py::object home = vm::getattr_or_none(target, "__module__");
  if (!vm::is_exact_str(home) || denied_module(home.cast<std::string>()))
    refuse_reference(module, qual, "it is defined in a module that may run commands or code");
  return obj;
}

py::object deserialize_function(py::object obj) {
  if (!is_serialized_function(obj))
    vm::raise(PyExc_ValueError, "Not a serialised function: " + vm::repr(obj));
  py::dict d = obj;
  py::object module = d.contains("module") ? py::object(d["module"]) : py::object(py::none());
  py::object qualname =
      d.contains("qualname") ? py::object(d["qualname"]) : py::object(py::none());
  if (!vm::is_exact_str(module) || !vm::is_exact_str(qualname))
    vm::raise(PyExc_ValueError, "Not a serialised function: " + vm::repr(obj));
  std::string qual = qualname.cast<std::string>();
  if (module.cast<std::string>().empty() || qual.empty() ||
      qual.find('<') != std::string::npos)
    vm::raise(PyExc_ValueError, "Not a serialised function: " + vm::repr(obj));
  return resolve_safe(module.cast<std::string>(), qual);
}

// Integer positions of a list (numpy integers accepted).
std::vector<long long> as_positions(py::handle seq) {
  std::vector<long long> out;
  if (seq.is_none()) return out;
  for (py::handle v : seq) {
    PyObject* idx = PyNumber_Index(v.ptr());
    if (!idx) throw py::error_already_set();
    long long p = PyLong_AsLongLong(idx);
    Py_DECREF(idx);
    if (p == -1 && PyErr_Occurred()) throw py::error_already_set();
    out.push_back(p);
  }
  return out;
}

// Positions re-counted for the columns left once `calculated_props_` are
// moved out; moved positions themselves are dropped.
py::list update_col_indexes(py::object positions, py::object calculated_props) {
  std::vector<long long> pos = as_positions(positions);
  std::vector<long long> moved = as_positions(calculated_props);
  std::sort(moved.begin(), moved.end());
  moved.erase(std::unique(moved.begin(), moved.end()), moved.end());
  py::list out;
  for (long long p : pos) {
    if (std::binary_search(moved.begin(), moved.end(), p)) continue;
    long long below = std::lower_bound(moved.begin(), moved.end(), p) - moved.begin();
    out.append(py::int_(p - below));
  }
  return out;
}

// One missing-value replacement per processed feature: the field's
// `fill_value`. Features moved to the properties are left out. The directive
// "take_most_common" of a categorical feature gives None, so it never
// becomes a literal category.
py::list compose_missing_params(py::object data_params, py::object data_params_internal) {
  py::list out;
  py::object features = data_params.attr("features");
  if (features.is_none()) return out;
  py::object moved = data_params_internal.attr("calculated_props_");
  std::vector<long long> moved_pos = as_positions(moved);
  // Moved features are recognised by the property they became, so a list
  // from which they were already removed is not cut a second time.
  py::set prop_names;
  py::object props = data_params.attr("properties");
  if (!moved_pos.empty() && !props.is_none())
    for (py::handle p : props) prop_names.add(p.attr("name"));
  py::object cats = data_params_internal.attr("categorical_features_");
  std::vector<long long> cat_pos = as_positions(cats);
  std::sort(cat_pos.begin(), cat_pos.end());
  long long processed = 0;
  for (py::handle f : features) {
    py::object name = f.attr("name");
    bool is_moved = false;
    if (!moved_pos.empty()) {
      int c = PySet_Contains(prop_names.ptr(), name.ptr());
      if (c < 0) PyErr_Clear();
      is_moved = c == 1;
    }
    if (is_moved) continue;
    py::object fill = vm::getattr_or_none(f, "fill_value");
    bool categorical = truthy(vm::getattr_or_none(f, "categorical")) ||
                       std::binary_search(cat_pos.begin(), cat_pos.end(), processed);
    if (categorical && vm::is_exact_str(fill) && fill.cast<std::string>() == kTakeMostCommon)
      fill = py::none();
    out.append(fill);
    ++processed;
  }
  return out;
}

}  // namespace

VM_MODULE(utils, m) {
  m.doc() = "Function references for saved schemas and position helpers of the data intake.";
  m.def("serialize_function", &serialize_function, py::arg("func") = py::none(),
        "The import reference of a function: {'__velmora_function__': 1, 'module', "
        "'qualname'}. A callable without an importable name raises ValueError.");
  m.def("deserialize_function", &deserialize_function, py::arg("obj"),
        "The function an import reference names, found by importing its module and "
        "walking its qualified name.");
  m.def("is_serialized_function",
        [](py::object obj) { return py::bool_(is_serialized_function(obj)); }, py::arg("obj"),
        "Whether `obj` is an import reference made by serialize_function.");
  m.def("_compose_missing_params", &compose_missing_params, py::arg("data_params"),
        py::arg("data_params_internal"),
        "One missing-value replacement (the field's fill_value) per processed feature.");
  m.def("_update_col_indexes", &update_col_indexes, py::arg("positions"),
        py::arg("calculated_props_"),
        "Feature positions re-counted for the columns left after the moved ones; moved "
        "positions are dropped.");
}

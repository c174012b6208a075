// velmora.data._package: the functions of the velmora.data package and its
// lazily resolved names (the manager classes are imported on first use, so
// importing the package loads no storage back end).
#include <cstring>

#include "interop/interop.hpp"

namespace {

struct LazyName {
  const char* name;
  const char* module;
  const char* attr;
};

// Names the package offers, resolved at access.
const LazyName kLazy[] = {
    {"DataManagerBase", "velmora.data.manager", "DataManagerBase"},
    {"DataManagerMem", "velmora.data.manager", "DataManagerMem"},
    {"DataManagerT", "velmora.data.manager", "DataManagerT"},
    {"DataManagerHDF5", "velmora.data.hdf5", "DataManagerHDF5"},
    {"DataManagerSql", "velmora.data.sql", "DataManagerSql"},
    {"DataManagerSqlite", "velmora.data.sql", "DataManagerSqlite"},
    // Storage of a service when none is chosen: an HDF5 file.
    {"DefaultDataManager", "velmora.data.hdf5", "DataManagerHDF5"},
};

// The manager classes a saved service may name: nothing outside this fixed
// registry is ever selected by a saved name.
const LazyName kRegistry[] = {
    {"DataManagerHDF5", "velmora.data.hdf5", "DataManagerHDF5"},
    {"DataManagerSqlite", "velmora.data.sql", "DataManagerSqlite"},
    {"DataManagerSql", "velmora.data.sql", "DataManagerSql"},
    {"DataManagerMem", "velmora.data.manager", "DataManagerMem"},
};

py::object load(const LazyName& n) { return py::module_::import(n.module).attr(n.attr); }

py::object resolve_manager_cls(py::object name) {
  if (!vm::is_exact_str(name)) return py::none();
  std::string text = name.cast<std::string>();
  for (const auto& n : kRegistry)
    if (text == n.name) return load(n);
  return py::none();
}

py::object package_getattr(py::object name) {
  if (vm::is_exact_str(name)) {
    std::string text = name.cast<std::string>();
    for (const auto& n : kLazy)
      if (text == n.name) return load(n);
  }
  PyErr_Format(PyExc_AttributeError, "module 'velmora.data' has no attribute %R", name.ptr());
  throw py::error_already_set();
}

}  // namespace

VM_MODULE(_package, m) {
  m.doc() = "Functions and lazily resolved names of the velmora.data package.";
  m.def("get_working_directory", []() { return vm::import("pathlib").attr("Path").attr("cwd")(); },
        "The current working directory as a path.");
  m.def("resolve_manager_cls", &resolve_manager_cls, py::arg("name"),
        "The data manager class of the system registered under `name`, or None.");
  m.def("__getattr__", &package_getattr, py::arg("name"));
}

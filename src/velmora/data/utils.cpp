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

// Third-party modules (and their submodules) that install packages, load
// pickles or run code given as text: no reference into them is restored.
// The interpreter's standard library is refused as a whole.
bool denied_module(const std::string& mod) {
  static const char* const denied[] = {"pip",          "setuptools",   "pkg_resources", "_distutils_hack",
                                       "wheel",        "joblib",       "cloudpickle",   "dill",
                                       "tables",       "numpy.testing", "numpy.distutils", "numpy.f2py",
                                       "pandas.io.pickle", "pandas.io.pytables", "_pytest", "pytest",
                                       "IPython", "pandas.core.computation", "numexpr", "graphviz.backend",
                                       "xgboost.collective", "sklearn.datasets", "velmora.data.utils"};
  for (const char* d : denied) {
    const std::string m = d;
    if (mod == m || mod.compare(0, m.size() + 1, m + ".") == 0) return true;
  }
  return false;
}

// Single names that read pickles even though their module is restorable.
bool denied_name(const std::string& mod, const std::string& qual) {
  static const char* const denied[] = {"numpy.load", "numpy.memmap"};
  const std::string full = mod + "." + qual;
  for (const char* d : denied)
    if (full == d) return true;
  return false;
}

// The dotted parts of a name.
std::vector<std::string> name_parts(const std::string& name) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    out.push_back(name.substr(start, dot == std::string::npos ? dot : dot - start));
    if (dot == std::string::npos) return out;
    start = dot + 1;
  }
}

// A module part that runs a program or test machinery when imported: a
// package's command-line entry point, any dunder module, test suites and
// test-support modules.
bool runs_when_imported(const std::string& part) {
  if (part.size() > 4 && part.compare(0, 2, "__") == 0) return true;
  static const char* const names[] = {"test", "tests", "testing", "_testing", "_tests", "conftest"};
  for (const char* n : names)
    if (part == n) return true;
  auto ends_with = [&](const char* suffix) {
    const std::string x = suffix;
    return part.size() > x.size() && part.compare(part.size() - x.size(), x.size(), x) == 0;
  };
  return part.compare(0, 5, "test_") == 0 || ends_with("_test") || ends_with("_tests");
}

bool stdlib_module(const std::string& mod) {
  const std::string top = mod.substr(0, mod.find('.'));
  if (top == "__main__" || top == "__mp_main__") return true;
  py::object names = vm::getattr_or_none(vm::import("sys"), "stdlib_module_names");
  if (names.is_none()) return false;
  return names.contains(py::str(top));
}

[[noreturn]] void refuse_reference(const std::string& module, const std::string& qual,
                                   const std::string& why) {
  vm::raise(PyExc_ValueError, "Refusing to restore the function reference '" + module + "." +
                                  qual + "': " + why);
}

// Whether `path` (a file or directory name) lies inside the directory `root`
// (both resolved).
bool inside(py::handle path, const std::string& root) {
  py::object os_path = vm::import("os.path");
  std::string p = py::str(os_path.attr("realpath")(path));
  if (p == root) return true;
  std::string prefix = root;
  if (prefix.empty() || prefix.back() != '/') prefix += "/";
  return p.compare(0, prefix.size(), prefix) == 0;
}

// Finds where the module and each package above it would be imported from,
// without importing or running any of them, and refuses a module any of
// whose files or package directories lies inside `root`.
void check_module_location(const std::string& module, const std::string& qual,
                           const std::string& root) {
  py::object sys_modules = vm::import("sys").attr("modules");
  py::object meta_path = vm::import("sys").attr("meta_path");
  py::object search = py::none();  // the package directories of the level above
  size_t pos = 0;
  while (true) {
    size_t dot = module.find('.', pos);
    const std::string name = module.substr(0, dot);
    py::list places;
    py::object loaded = sys_modules.attr("get")(name);
    py::object found = py::none();
    if (!loaded.is_none()) {
      py::object file = vm::getattr_or_none(loaded, "__file__");
      if (!file.is_none()) places.append(file);
      py::object sub = vm::getattr_or_none(loaded, "__path__");
      if (!sub.is_none())
        for (py::handle d : sub) places.append(d);
      search = sub;
    } else if (search.is_none()) {
      // A top-level module: the import system's finders locate it without
      // running anything.
      for (py::handle finder : meta_path) {
        py::object find = vm::getattr_or_none(finder, "find_spec");
        if (find.is_none()) continue;
        found = find(py::str(name), py::none(), py::none());
        if (!found.is_none()) break;
      }
      if (found.is_none()) refuse_reference(module, qual, "its module cannot be found");
      py::object origin = vm::getattr_or_none(found, "origin");
      if (vm::is_exact_str(origin) && vm::truthy(vm::getattr_or_none(found, "has_location")))
        places.append(origin);
      py::object sub = vm::getattr_or_none(found, "submodule_search_locations");
      if (!sub.is_none()) {
        py::list dirs;
        for (py::handle d : sub) dirs.append(d);
        for (py::handle d : dirs) places.append(d);
        search = dirs;
      } else {
        search = py::none();
      }
    } else {
      // A submodule of a package not imported yet: every file or directory
      // in the package's directories that the import could take counts.
      const std::string leaf = name.substr(name.rfind('.') + 1);
      py::object os_path = vm::import("os.path");
      py::list suffixes = vm::import("importlib.machinery").attr("all_suffixes")();
      py::list dirs;
      for (py::handle d : search) {
        py::object base = os_path.attr("join")(d, py::str(leaf));
        if (vm::truthy(os_path.attr("isdir")(base))) {
          dirs.append(base);
          places.append(base);
        }
        for (py::handle suf : suffixes) {
          py::object file = base + py::reinterpret_borrow<py::object>(suf);
          if (vm::truthy(os_path.attr("exists")(file))) places.append(file);
        }
      }
      if (py::len(places) == 0) refuse_reference(module, qual, "its module cannot be found");
      search = dirs;
    }
    for (py::handle p : places)
      if (vm::is_exact_str(p) && inside(p, root))
        refuse_reference(module, qual, "its module lies inside the directory being loaded");
    if (dot == std::string::npos) break;
    if (search.is_none() || py::len(search) == 0)
      refuse_reference(module, qual, "its module cannot be found");
    pos = dot + 1;
  }
}

bool is_numpy_module(py::handle mod) {
  if (!vm::is_exact_str(mod)) return false;
  const std::string m = mod.cast<std::string>();
  return m == "numpy" || m.compare(0, 6, "numpy.") == 0;
}

// The saved reference, restored only when
//  - no file of its module (or of a package above it) lies inside
//    `load_dir` (when given), found before anything is imported;
//  - its module is neither part of the standard library nor one of the
//    denied modules;
//  - the object is defined in the module and under the name it is saved by
//    (no re-exports, no attribute walks through modules);
//  - it is a plain Python function, a numpy function or ufunc, or, when
//    `allow_class`, a class.
// Imports a module; whatever the import raises (SystemExit and the other
// exceptions that are no Exception included, but not an interrupt) refuses
// the reference.
py::object import_for(const std::string& name, const std::string& module, const std::string& qual) {
  try {
    return py::module_::import(name.c_str());
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_KeyboardInterrupt)) throw;
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(e.value().ptr())));
    refuse_reference(module, qual, "importing " + name + " failed (" + std::string(py::str(type.attr("__name__"))) +
                                       ": " + std::string(py::str(e.value())) + ")");
  }
}

// Walks the dotted `qual` from `obj` with getattr; only modules and classes
// are walked through.
py::object walk(py::object obj, const std::vector<std::string>& parts, const std::string& module,
                const std::string& qual, const std::string& missing) {
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0 && !PyType_Check(obj.ptr()))
      refuse_reference(module, qual, "only names inside a module or a class are restored");
    PyObject* next = PyObject_GetAttrString(obj.ptr(), parts[i].c_str());
    if (!next) {
      py::error_already_set e;
      if (e.matches(PyExc_KeyboardInterrupt) || !e.matches(PyExc_Exception)) throw e;
      refuse_reference(module, qual, missing);
    }
    obj = py::reinterpret_steal<py::object>(next);
  }
  return obj;
}

bool is_estimator_class(py::handle cls) {
  for (const char* m : {"fit", "predict"}) {
    PyObject* a = PyObject_GetAttrString(cls.ptr(), m);
    if (!a) {
      PyErr_Clear();
      return false;
    }
    const bool ok = PyCallable_Check(a);
    Py_DECREF(a);
    if (!ok) return false;
  }
  return true;
}

// The saved reference, restored only when
//  - its module is neither part of the standard library nor one of the
//    denied modules, and no part of it is an entry point (`__main__`) or a
//    test module;
//  - no part of its qualified name is private (a leading underscore);
//  - no file of its module (or of a package above it) lies inside
//    `load_dir` (when given), found before anything is imported;
//  - a module with a private part is never imported itself: the nearest
//    public package above it must expose the very object under this name;
//  - the object is defined in the module and under the name it is saved by
//    (no re-exports, no attribute walks through modules);
//  - it is a plain Python function, a numpy function or ufunc, or, when
//    `allow_class`, an estimator class (one with fit and predict).
py::object resolve_safe(const std::string& module, const std::string& qual, py::object load_dir,
                        bool allow_class) {
  if (stdlib_module(module))
    refuse_reference(module, qual, "its module is part of the standard library");
  if (denied_module(module) || denied_name(module, qual))
    refuse_reference(module, qual, "its module installs packages, loads pickles or runs code");
  const std::vector<std::string> mod_parts = name_parts(module);
  size_t first_private = mod_parts.size();
  for (size_t i = 0; i < mod_parts.size(); ++i) {
    if (runs_when_imported(mod_parts[i]))
      refuse_reference(module, qual,
                       "its module is a program's entry point or test support, which runs code when imported");
    if (first_private == mod_parts.size() && !mod_parts[i].empty() && mod_parts[i][0] == '_') first_private = i;
  }
  if (first_private == 0) refuse_reference(module, qual, "its module is private");
  const std::vector<std::string> qual_parts = name_parts(qual);
  for (const std::string& part : qual_parts)
    if (part.empty() || part[0] == '_')
      refuse_reference(module, qual, "it names a private or special attribute");
  if (!load_dir.is_none()) {
    std::string root = py::str(vm::import("os.path").attr("realpath")(load_dir));
    check_module_location(module, qual, root);
  }
  py::object obj;
  if (first_private < mod_parts.size()) {
    // Only the public package is imported; it must expose the object.
    std::string parent = mod_parts[0];
    for (size_t i = 1; i < first_private; ++i) parent += "." + mod_parts[i];
    obj = walk(import_for(parent, module, qual), qual_parts, module, qual,
               "its module is private and its public package " + parent + " does not expose it");
  } else {
    obj = walk(import_for(module, module, qual), qual_parts, module, qual, "its module has no such name");
  }
  py::object home = vm::getattr_or_none(obj, "__module__");
  py::object own_name = vm::getattr_or_none(obj, "__qualname__");
  if (own_name.is_none()) own_name = vm::getattr_or_none(obj, "__name__");
  if (!vm::is_exact_str(home) || home.cast<std::string>() != module || !vm::is_exact_str(own_name) ||
      own_name.cast<std::string>() != qual)
    refuse_reference(module, qual,
                     first_private < mod_parts.size()
                         ? "it is not defined under this name in this module, or its public package does not expose it"
                         : "it is not defined under this name in this module");
  const bool plain_function = Py_IS_TYPE(obj.ptr(), &PyFunction_Type);
  bool numpy_function = false;
  if (is_numpy_module(home)) {
    py::object np = vm::numpy();
    numpy_function = py::isinstance(obj, np.attr("ufunc")) ||
                     py::type::handle_of(obj).is(py::type::handle_of(np.attr("mean")));
  }
  const bool is_class = PyType_Check(obj.ptr());
  if (is_class && !allow_class)
    refuse_reference(module, qual, "a class is restored only as a model class");
  if (is_class && !is_estimator_class(obj))
    refuse_reference(module, qual, "a model class must be an estimator (a class with fit and predict)");
  if (!plain_function && !numpy_function && !is_class)
    refuse_reference(module, qual,
                     allow_class ? "it is no class, plain Python function or numpy function"
                                 : "it is no plain Python function or numpy function");
  return obj;
}

py::object deserialize_function(py::object obj, py::object load_dir, py::object allow_class) {
  if (!is_serialized_function(obj))
    vm::raise(PyExc_ValueError, "Not a serialised function: " + vm::repr(obj));
  py::dict d = obj;
  py::object module = d.contains("module") ? py::object(d["module"]) : py::object(py::none());
  py::object qualname =
      d.contains("qualname") ? py::object(d["qualname"]) : py::object(py::none());
  if (!vm::is_exact_str(module) || !vm::is_exact_str(qualname))
    vm::raise(PyExc_ValueError, "Not a serialised function: " + vm::repr(obj));
  std::string qual = qualname.cast<std::string>();
  std::string mod = module.cast<std::string>();
  if (mod.empty() || qual.empty() || qual.find('<') != std::string::npos ||
      mod.find('/') != std::string::npos || mod.find('\\') != std::string::npos ||
      mod.front() == '.' || mod.back() == '.' || mod.find("..") != std::string::npos)
    vm::raise(PyExc_ValueError, "Not a serialised function: " + vm::repr(obj));
  return resolve_safe(mod, qual, load_dir, vm::truthy(allow_class));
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
  m.def("deserialize_function", &deserialize_function, py::arg("obj"), py::kw_only(),
        py::arg("load_dir") = py::none(), py::arg("allow_class") = false,
        "The function an import reference names, found by importing its module. Refused "
        "(ValueError): modules of the standard library, installers, pickle loaders and code "
        "runners, entry points and test modules; private names; a module found inside "
        "`load_dir`; an object defined elsewhere than where it is named (a private module only "
        "where its public package exposes the object); anything but a plain Python function or "
        "a numpy function or ufunc (or an estimator class, with `allow_class`). An error raised "
        "by the import is a ValueError too.");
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

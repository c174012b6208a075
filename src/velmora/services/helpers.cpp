// Service helpers: availability of the optional boosting libraries, model
// names and a JSON encoder for numpy values.
//
// Importing this module imports nothing heavy: the optional libraries are
// looked up at the first call of their test, pandas only when the encoder
// meets an object numpy does not explain.
#include <string>

#include "interop/interop.hpp"
#include "interop/json_text.hpp"

namespace py = pybind11;

namespace {

// True exactly when `name` can be found and imported. A successful import is
// remembered (it cannot become unavailable again); a failure is retried at
// the next call, so an installation during the session is noticed.
bool library_usable(const char* name, bool& cached) {
  if (cached) return true;
  try {
    py::object spec = vm::import("importlib.util").attr("find_spec")(name);
    if (spec.is_none()) return false;
    py::module_::import(name);
  } catch (py::error_already_set& e) {
    // Anything but an interruption means "not usable".
    if (!e.matches(PyExc_Exception)) throw;
    return false;
  }
  cached = true;
  return true;
}

bool is_xgb_installed() {
  static bool ok = false;
  return library_usable("xgboost", ok);
}

bool is_lgb_installed() {
  static bool ok = false;
  return library_usable("lightgbm", ok);
}

bool is_catboost_installed() {
  static bool ok = false;
  return library_usable("catboost", ok);
}

// A class's own name, or the name of an instance's class.
py::str get_model_name(py::object model_or_class) {
  if (PyType_Check(model_or_class.ptr())) return model_or_class.attr("__name__");
  return py::type::of(model_or_class).attr("__name__");
}

// JSONEncoder.default: numpy scalars and arrays, dtypes, paths, sets and
// pandas timestamps become plain JSON values; anything else goes to the base
// class, which raises its TypeError.
py::object encoder_default(const vm::ClassRefPtr& ref, py::object self, py::object o) {
  py::object np = vm::numpy();
  if (py::isinstance(o, np.attr("integer"))) return py::int_(o);
  if (py::isinstance(o, np.attr("floating"))) return py::float_(o);
  if (py::isinstance(o, np.attr("bool_"))) return py::bool_(o);
  if (py::isinstance(o, np.attr("ndarray"))) return o.attr("tolist")();
  if (py::isinstance(o, np.attr("dtype"))) return py::str(o);
  if (py::isinstance(o, vm::import_attr("pathlib", "PurePath"))) return py::str(o);
  if (PyAnySet_Check(o.ptr())) return vm::builtins().attr("sorted")(o);
  py::dict modules = vm::import("sys").attr("modules");
  if (modules.contains("pandas")) {
    if (py::isinstance(o, vm::import("pandas").attr("Timestamp"))) return o.attr("isoformat")();
  }
  return vm::super(ref->get(), self).attr("default")(o);
}

}  // namespace

VM_MODULE(helpers, m) {
  m.doc() = "Service helpers: optional-library tests, model names and a numpy-aware JSON encoder.";
  m.def("is_xgb_installed", &is_xgb_installed,
        "True exactly when the xgboost package can be imported.");
  m.def("is_lgb_installed", &is_lgb_installed,
        "True exactly when the lightgbm package can be imported.");
  m.def("is_catboost_installed", &is_catboost_installed,
        "True exactly when the catboost package can be imported.");
  m.def("get_model_name", &get_model_name, py::arg("model_or_class"),
        "The class name of a model class, or of a model's class.");

  py::object base = vm::import_attr("json", "JSONEncoder");
  vm::ClassBuilder cb(m, "NumpyEncoder", py::make_tuple(base),
                      "JSON encoder that writes numpy integers, floats, booleans and arrays, "
                      "dtypes, paths, sets (sorted) and pandas timestamps (ISO text) as plain "
                      "JSON values.");
  auto ref = cb.ref();
  cb.def("default", [ref](py::object self, py::object o) { return encoder_default(ref, self, o); },
         py::arg("o"));
  cb.finish();
  m.def(
      "_json_text",
      [](py::object obj, py::object cls, py::object file) -> py::object {
        if (cls.is_none()) cls = vm::import_attr("velmora.services.helpers", "NumpyEncoder");
        if (!file.is_none()) {
          vm::json::write_file(file, obj, cls);
          return py::none();
        }
        return py::str(vm::json::dumps(obj, cls));
      },
      py::arg("obj"), py::arg("cls") = py::none(), py::arg("file") = py::none(),
      "The text json.dumps(obj, cls=cls) gives (cls: NumpyEncoder by default), made natively: "
      "the text the saves write. With `file`, the text is written into that file as the saves "
      "write it, and None is returned.");
}

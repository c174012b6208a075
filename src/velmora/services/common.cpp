// Records and constants shared by the services and the automatic
// preprocessing: the categorical-encoding constants, the pooled-category
// marker and the record of learned preprocessing parameters with its
// dictionary and JSON forms.
#include "interop/interop.hpp"

#include <functional>

namespace py = pybind11;

namespace {

// Importing the module builds a class of constants and a dataclass at run time, then lets the two
// register functions add their classes to the same module. The names listed here drive both export
// methods, which read each one off the record: `to_dict` copies containers one level, `to_json`
// converts values through `json_ready`. The two class methods go the other way by passing keywords
// to the dataclass constructor, and `from_json` first rebuilds what JSON can't hold. Each name
// here must also be a dataclass field, or both exports raise AttributeError.
const char* const kPreprocessingFields[] = {
    "missing_values_params", "ohe_cat_features_idxs", "ohe_used_categories",
    "te_cat_features_idxs",  "te_used_categories",    "te_target_type",
    "te_classes",            "te_target_mean",        "te_encodings"};

// A pybind11 function is a builtin function object, which Python does not bind to an instance when
// it is found on a class. Without this wrapper `record.to_dict()` would arrive with no `self`.
py::object instancemethod(py::cpp_function f) {
  PyObject* m = PyInstanceMethod_New(f.ptr());
  if (!m) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(m);
}

// A container copied one level (lists and dicts); anything else as it is.
py::object shallow(py::handle v) {
  // The slice and the dict copy below both return new references, so they are stolen; borrowing
  // them would leak one reference per call. The huge upper bound is clamped to the list's length.
  if (PyList_Check(v.ptr()))
    return py::reinterpret_steal<py::object>(PyList_GetSlice(v.ptr(), 0, PY_SSIZE_T_MAX));
  if (PyDict_Check(v.ptr()))
    return py::reinterpret_steal<py::object>(PyDict_Copy(v.ptr()));
  // The value still belongs to the caller, so this takes a reference of its own.
  return py::reinterpret_borrow<py::object>(v);
}

// A list read back from JSON as an array: object dtype when it holds texts or
// None (so codes and the pooled marker keep their own values).
py::object json_array(py::handle v) {
  if (v.is_none()) return py::none();
  py::object np = vm::numpy();
  bool generic = false;
  // Searches nested lists depth first and stops at the first text, None or bool. It is a
  // std::function because the lambda has to call itself.
  std::function<void(py::handle)> scan = [&](py::handle e) {
    if (generic) return;
    if (PyList_Check(e.ptr())) {
      for (auto x : e) scan(x);
    } else if (e.is_none() || PyUnicode_Check(e.ptr()) || PyBool_Check(e.ptr())) {
      generic = true;
    }
  };
  scan(v);
  if (generic) {
    // np.array would turn nested lists into a 2-D object array; keep 1-D rows.
    py::list items(py::reinterpret_borrow<py::object>(v));
    // Filled slot by slot: [[1, None], [2, 3]] gives an object array of shape (2,) whose items are
    // the two lists.
    py::object out = np.attr("empty")(py::len(items), "dtype"_a = "object");
    for (size_t i = 0; i < py::len(items); ++i) out[py::int_(i)] = items[i];
    return out;
  }
  // Only numbers are left here, so NumPy picks the dtype: [0, 1] gives integers, [0.5, 1] floats,
  // and an empty list an empty float64 array.
  return np.attr("asarray")(v);
}

// Converts each inner list on its own and keeps the outer list, so the arrays may differ in length
// and dtype: [[0, 1], ["a", None, "b"]] gives an integer array and an object array. Items that are
// not lists, and a value that is not a list, pass through unchanged.
py::object json_array_list(py::handle v) {
  if (v.is_none() || !PyList_Check(v.ptr())) return py::reinterpret_borrow<py::object>(v);
  py::list out;
  for (auto e : v) out.append(PyList_Check(e.ptr()) ? json_array(e) : py::reinterpret_borrow<py::object>(e));
  return out;
}

}  // namespace

namespace vm::services {
py::object json_ready(py::handle v);
void register_coreset_params(py::module_& m);
void register_fold_iterator(py::module_& m);
}  // namespace vm::services

VM_MODULE(common, m) {
  m.doc() = "Records and constants shared by the services and automatic preprocessing.";

  // Encoding methods and keys of the encoder configuration.
  vm::ClassBuilder ce(m, "CategoricalEncoding", py::tuple(),
                      "Categorical encoding methods and configuration keys.");
  ce.attr("OHE", py::str("ohe"));
  ce.attr("TE", py::str("te"));
  ce.attr("MIXED", py::str("mixed"));
  ce.attr("ENCODING_METHOD_KEY", py::str("cat_encoding_method"));
  ce.attr("TE_DEFAULT_CV", py::int_(5));
  ce.finish();

  m.attr("CATEGORICAL_INFREQUENT") = py::str("infrequent");

  // PreprocessingParams: a dataclass whose mutable defaults are fresh per record.
  py::object dataclasses = py::module_::import("dataclasses");
  py::object field = dataclasses.attr("field");
  py::object Any = py::module_::import("typing").attr("Any");
  // A dataclass refuses a plain list or dict as a default with ValueError, so each one is given as
  // a factory. The factory outlives this function and therefore captures `make` by value.
  auto fresh = [&](std::function<py::object()> make) {
    return field("default_factory"_a = py::cpp_function([make]() { return make(); }));
  };
  // The order here is the positional order of the generated constructor. Every field has a
  // default, which `cls()` in `from_dict` and `from_json` relies on.
  py::list fields;
  fields.append(py::make_tuple("missing_values_params", Any, fresh([] {
                                 py::dict d;
                                 d["features"] = py::dict();
                                 return py::object(d);
                               })));
  for (const char* name : {"ohe_cat_features_idxs", "ohe_used_categories", "te_cat_features_idxs",
                           "te_used_categories"})
    fields.append(py::make_tuple(name, Any, fresh([] { return py::object(py::list()); })));
  fields.append(py::make_tuple("te_target_type", Any, field("default"_a = py::none())));
  fields.append(py::make_tuple("te_classes", Any, field("default"_a = py::none())));
  fields.append(py::make_tuple("te_target_mean", Any, field("default"_a = py::none())));
  fields.append(py::make_tuple("te_encodings", Any, fresh([] { return py::object(py::list()); })));

  py::dict ns;
  ns["__doc__"] = py::str("What automatic preprocessing learned from a batch.");
  ns["to_dict"] = instancemethod(py::cpp_function(
      [](py::object self) {
        py::dict out;
        for (const char* name : kPreprocessingFields) out[name] = shallow(self.attr(name));
        return out;
      },
      py::name("to_dict"), py::arg("self"),
      "The nine fields as a new dict (containers copied one level, arrays kept)."));
  ns["to_json"] = instancemethod(py::cpp_function(
      [](py::object self) {
        py::dict out;
        for (const char* name : kPreprocessingFields) out[name] = vm::services::json_ready(self.attr(name));
        return out;
      },
      py::name("to_json"), py::arg("self"),
      "A JSON-ready dict of the nine fields (arrays as lists)."));
  ns["from_dict"] = vm::builtins().attr("classmethod")(py::cpp_function(
      [](py::object cls, py::object d) -> py::object {
        if (d.is_none()) return cls();
        // Missing keys take the field defaults and an unknown key raises TypeError. Values are not
        // copied, so the record shares its containers with `d`.
        return cls(**py::dict(d));
      },
      py::name("from_dict"), py::arg("cls"), py::arg("d"),
      "The record of a `to_dict` form; None gives the default record."));
  ns["from_json"] = vm::builtins().attr("classmethod")(py::cpp_function(
      [](py::object cls, py::object d) -> py::object {
        if (d.is_none()) return cls();
        // This is the caller's own dict when `d` is already one, so the entries move to `kw`
        // before any are replaced.
        py::dict src(d);
        py::dict kw;
        for (auto kv : src) kw[kv.first] = kv.second;
        if (kw.contains("missing_values_params") && PyDict_Check(kw["missing_values_params"].ptr())) {
          // Copied as well, because its "features" entry is replaced below and the caller's nested
          // dict must stay as it was.
          py::dict mvp = py::reinterpret_steal<py::dict>(PyDict_Copy(kw["missing_values_params"].ptr()));
          if (mvp.contains("features") && PyDict_Check(mvp["features"].ptr())) {
            py::dict feats;
            for (auto kv : py::reinterpret_borrow<py::dict>(mvp["features"])) {
              py::object key = py::reinterpret_borrow<py::object>(kv.first);
              // "3" becomes 3, while text that is no integer raises ValueError. Keys that are not
              // text are kept.
              if (PyUnicode_Check(key.ptr())) key = py::int_(key);  // JSON wrote int keys as text
              feats[key] = kv.second;
            }
            mvp["features"] = feats;
          }
          kw["missing_values_params"] = mvp;
        }
        for (const char* name : {"ohe_used_categories", "te_used_categories", "te_encodings"})
          if (kw.contains(name)) kw[name] = json_array_list(kw[name]);
        // The list test lets None and values that are already arrays through untouched; the same
        // holds for `te_target_mean` below, which may also be a single number.
        if (kw.contains("te_classes") && PyList_Check(kw["te_classes"].ptr()))
          kw["te_classes"] = json_array(kw["te_classes"]);
        if (kw.contains("te_target_mean") && PyList_Check(kw["te_target_mean"].ptr()))
          kw["te_target_mean"] = json_array(kw["te_target_mean"]);
        return cls(**kw);
      },
      py::name("from_json"), py::arg("cls"), py::arg("d"),
      "The record of a `to_json` form, with its arrays and integer keys restored."));

  vm::face_namespace(ns, "PreprocessingParams", py::str(m.attr("__name__")));
  py::object cls =
      dataclasses.attr("make_dataclass")("PreprocessingParams", fields, "namespace"_a = ns);
  // Pickle finds a class by its module and name, so this has to name the module that receives the
  // class on the next line.
  cls.attr("__module__") = m.attr("__name__");
  m.attr("PreprocessingParams") = cls;

  vm::services::register_coreset_params(m);
  vm::services::register_fold_iterator(m);
}

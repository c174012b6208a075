// Pieces that several service modules use (each compiles its own copy): the
// parameter lists of methods that a mixin or a subclass defines again over
// its base, the default boosting model, JSON files of a saved service, and the
// fresh data manager a new build starts on.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "interop/closing.hpp"
#include "interop/interop.hpp"
#include "interop/json_text.hpp"

namespace vm::svc {

// ---------------------------------------------------------------------------
// Module top level.

// Names of a neighbour module bound on a service module, in the order given;
// a module listed without names is bound itself, under its last name part.
struct Imports {
  const char* module;
  std::vector<const char*> names;
};

inline void bind_imports(py::module_& m, const std::vector<Imports>& imports) {
  for (const auto& i : imports) {
    py::object src = import(i.module);
    if (i.names.empty()) {
      const std::string full = i.module;
      m.attr(full.substr(full.rfind('.') + 1).c_str()) = src;
    }
    for (const char* n : i.names) m.attr(n) = src.attr(n);
  }
}

// ---------------------------------------------------------------------------
// Parameter lists (self first), one per road: build, fit family (fit, grid
// search, validation), retrieval (coresets, cleaning samples, tuning data).
// Each list carries the checks every public method of its road makes
// (vm::Decl runs them once, at binding); a mixin adds only what differs
// (with_checks).

// `ps` with parameters defaulting to None appended.
inline std::vector<ArgSpec> with_nones(std::vector<ArgSpec> ps,
                                       std::initializer_list<const char*> names,
                                       bool kw_only = false) {
  for (const char* n : names) ps.emplace_back(n, py::none(), kw_only);
  return ps;
}

// The service base's constructor keywords, all keyword-only and None.
inline std::vector<ArgSpec> base_ctor_specs() {
  return with_nones({{"self"}},
                    {"data_manager", "data_params", "coreset_size", "coreset_params", "sample_all",
                     "working_directory", "cache_dir", "chunk_by"},
                    true);
}

// The constructor keywords of the tree services (the build road), in signature order: keyword-only,
// None by default (`optimized_for` required, `build_w_estimation` False), the
// counts exactly int or None, `chunk_size` too where `int_chunk_size`.
inline std::vector<ArgSpec> tree_service_ctor_specs(bool sample_all, bool build_w_estimation,
                                                     bool n_classes, bool int_chunk_size) {
  const bool KO = true;
  py::object none = py::none();
  std::vector<ArgSpec> k{
      {"self"},
      {"data_manager", none, KO, Check::none, "The data manager that stores the data locally."},
      {"data_params", none, KO, Check::none, "Description of the data and its preprocessing (DataParams or dict)."},
      {"n_instances", none, KO, Check::int_, "Number of rows that will be processed (an estimate is enough)."},
      {"max_memory_gb", none, KO, Check::int_, "Memory limit in gigabytes."}};
  if (n_classes)
    k.push_back({"n_classes", none, KO, Check::int_, "Number of classes; deduced from the data when absent."});
  k.push_back({"optimized_for", py::object(), KO, Check::none, "'training', 'cleaning', or a list of both."});
  k.push_back({"chunk_size", none, KO, int_chunk_size ? Check::int_ : Check::none,
               "Rows per tree node chunk."});
  k.push_back({"chunk_by", none, KO, Check::none, "A function, a label or labels that split the data into chunks, instead of chunk_size."});
  k.push_back({"coreset_size", none, KO, Check::none, "Coreset size of each node: a count, or a float ratio to the chunk size."});
  k.push_back({"coreset_params", none, KO, Check::none, "Coreset-algorithm parameters (CoresetParams or dict)."});
  if (sample_all) k.push_back({"sample_all", none, KO, Check::none, "Classes whose rows are all taken instead of sampled."});
  k.push_back({"working_directory", none, KO, Check::none, "Local directory for intermediate data."});
  k.push_back({"cache_dir", none, KO, Check::none, "The cache directory; given when a saved service is loaded."});
  k.push_back({"node_train_function", none, KO, Check::none, "Function that trains a model on the data of each tree node."});
  k.push_back({"node_train_function_params", none, KO, Check::dict, "Keyword arguments for node_train_function."});
  k.push_back({"node_metadata_func", none, KO, Check::none, "Function that returns user metadata to store on each node."});
  k.push_back({"chunk_sample_ratio", none, KO, Check::float_, "Share of each chunk's rows (0 to 1) saved beside the coreset for validation."});
  k.push_back({"model_cls", none, KO, Check::none, "Model class that fit and validation instantiate when no model is given."});
  if (build_w_estimation)
    k.push_back({"build_w_estimation", py::bool_(false), KO, Check::none,
                 "Build with sensitivity estimation enabled for the training coreset."});
  return k;
}

// The training step `_fit_internal(X, y, weights, model=None, params=None,
// preprocessing_info=None, sparse_threshold=...)`.
inline std::vector<ArgSpec> fit_internal_specs(py::object sparse_threshold) {
  auto ps = with_nones({{"self"}, {"X"}, {"y"}, {"weights"}}, {"model", "params", "preprocessing_info"});
  ps.emplace_back("sparse_threshold", std::move(sparse_threshold));
  return ps;
}

// `get_coreset` of the tree services.
inline std::vector<ArgSpec> tree_coreset_specs() {
  return {{"self"},
          {"level", py::int_(0), false, Check::int_},
          {"seq_from", py::none()},
          {"seq_to", py::none()},
          {"preprocessing_stage", py::str("user")},
          {"sparse_threshold", py::float_(0.01), false, Check::to_float},
          {"as_df", py::bool_(false)},
          {"with_index", py::bool_(false)},
          {"inverse_class_weight", py::bool_(true)}};
}

// `get_cleaning_samples` of the tree services.
inline std::vector<ArgSpec> tree_cleaning_specs() {
  auto ps = with_nones({{"self"}}, {"size", "class_size", "ignore_indices", "select_from_indices",
                                    "select_from_function"});
  ps[1].check = Check::int_;
  ps[2].check = Check::dict;
  ps.emplace_back("ignore_seen_samples", py::bool_(true));
  return ps;
}

// `get_hyperparameter_tuning_data`.
inline std::vector<ArgSpec> tuning_data_specs() {
  return {{"self"},
          {"level", py::none(), false, Check::int_},
          {"validation_method", py::str("cross validation"), false, Check::str},
          {"preprocessing_stage", py::str("user")},
          {"sparse_threshold", py::float_(0.01), false, Check::to_float},
          {"validation_size", py::float_(0.2), false, Check::to_float_named},
          {"seq_train_from", py::none()},
          {"seq_train_to", py::none()},
          {"seq_validate_from", py::none()},
          {"seq_validate_to", py::none()},
          {"inverse_class_weight", py::bool_(true)},
          {"as_df", py::bool_(true)}};
}

// `fit` of the tree services.
inline std::vector<ArgSpec> tree_fit_specs() {
  return {{"self"},
          {"level", py::int_(0), false, Check::int_},
          {"seq_from", py::none()},
          {"seq_to", py::none()},
          {"model", py::none()},
          {"preprocessing_stage", py::none()},
          {"sparse_threshold", py::float_(0.01), false, Check::to_float}};
}

// `grid_search` of the tree services.
inline std::vector<ArgSpec> grid_search_specs() {
  std::vector<ArgSpec> ps{{"self"},
                          {"param_grid"},
                          {"level", py::none()},
                          {"validation_method", py::str("cross validation"), false, Check::str},
                          {"model", py::none()},
                          {"scoring", py::none()},
                          {"refit", py::bool_(true)},
                          {"verbose", py::int_(0)},
                          {"preprocessing_stage", py::none()},
                          {"sparse_threshold", py::float_(0.01), false, Check::to_float},
                          {"error_score", numpy().attr("nan")},
                          {"validation_size", py::float_(0.2), false, Check::to_float_named}};
  return with_nones(std::move(ps), {"seq_train_from", "seq_train_to", "seq_validate_from",
                                    "seq_validate_to", "n_jobs"});
}

// The validation methods: self, `lead`, then the model, scoring and
// preprocessing settings every one of them takes.
inline std::vector<ArgSpec> validation_specs(std::vector<ArgSpec> lead, py::object stage) {
  std::vector<ArgSpec> ps{{"self"}};
  ps.insert(ps.end(), lead.begin(), lead.end());
  for (ArgSpec s : std::vector<ArgSpec>{{"model", py::none()},
                                        {"scoring", py::none()},
                                        {"return_model", py::bool_(false)},
                                        {"verbose", py::int_(0)},
                                        {"preprocessing_stage", std::move(stage)},
                                        {"sparse_threshold", py::float_(0.01), false, Check::to_float}})
    ps.push_back(s);
  return ps;
}

inline std::vector<ArgSpec> cross_validate_specs() {
  return validation_specs({{"level", py::none()}}, py::none());
}

inline std::vector<ArgSpec> holdout_validate_specs() {
  return validation_specs(
      {{"level", py::none()}, {"validation_size", py::float_(0.2), false, Check::to_float_named}}, py::none());
}

inline std::vector<ArgSpec> seq_dependent_validate_specs() {
  return validation_specs(
      with_nones({}, {"level", "seq_train_from", "seq_train_to", "seq_validate_from", "seq_validate_to"}),
      py::str("auto"));
}

// `specs` with the checks `checks` added (what a mixin checks beyond its base).
inline std::vector<ArgSpec> with_checks(std::vector<ArgSpec> specs,
                                        std::initializer_list<std::pair<const char*, Check>> checks) {
  for (const auto& c : checks) {
    std::size_t i = 0;
    while (i < specs.size() && std::string(specs[i].name) != c.first) ++i;
    if (i == specs.size()) throw std::logic_error(std::string("no parameter ") + c.first);
    specs[i].check = c.second;
  }
  return specs;
}

// `specs` with the float conversions only: the list of an inner hook that
// the public method has checked for already.
inline std::vector<ArgSpec> conversions_only(std::vector<ArgSpec> specs) {
  for (auto& s : specs)
    if (s.check != Check::to_float && s.check != Check::to_float_named) s.check = Check::none;
  return specs;
}

// `specs` with one more parameter after the one named `after`.
inline std::vector<ArgSpec> inserted_after(std::vector<ArgSpec> specs, const char* after,
                                           ArgSpec extra) {
  for (std::size_t i = 0; i < specs.size(); ++i)
    if (std::string(specs[i].name) == after) {
      specs.insert(specs.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(extra));
      return specs;
    }
  specs.push_back(std::move(extra));
  return specs;
}

// ---------------------------------------------------------------------------
// The native road of the fit family. The public method binds and checks the
// caller's arguments, reads the fit flags and computes the preprocessing
// stage once; the base method and the hooks below it get them as arguments
// (`Checked`) when the method in force is the library's own. A method a
// Python class defines over it is called through Python, with the arguments
// it has always been called with.

struct Checked {
  bool flags = false;  // resample and refine were read at the entry
  bool resample = false;
  bool refine = false;
  py::object stage;  // the preprocessing stage computed at the entry (empty: not computed)
};

// The fit flags as the public entry reads them: `fit_params` of a service
// that has them.
inline Checked entry_flags(py::handle self) {
  Checked c;
  if (!py::hasattr(self, "fit_params")) return c;
  py::object fp = self.attr("fit_params");
  c.flags = true;
  c.refine = truthy(fp.attr("get")("refine", false));
  c.resample = truthy(fp.attr("get")("resample", false));
  return c;
}

// A method's body over values already bound and checked (its parameters in
// order, self first), the collected keywords and the entry's `Checked`.
using CheckedBody = std::function<py::object(std::vector<py::object>&, py::dict&, const Checked&)>;

struct NativeEntry {
  CheckedBody body;
  PyObject* owner;  // the class-dict entry the body belongs to
};

inline constexpr const char* kNativeAttr = "__vm_native__";
inline constexpr const char* kNativeCapsule = "velmora.services.native_entry";

// `method` (the object placed in the class namespace) with its native body
// attached; returned for placing. An object that takes no attributes stays
// without one (its callers go through Python).
inline py::object with_native(py::object method, CheckedBody body) {
  auto* e = new NativeEntry{std::move(body), method.ptr()};
  PyObject* cap = PyCapsule_New(e, kNativeCapsule, [](PyObject* c) {
    delete static_cast<NativeEntry*>(PyCapsule_GetPointer(c, kNativeCapsule));
  });
  if (!cap) {
    delete e;
    throw py::error_already_set();
  }
  if (PyObject_SetAttrString(method.ptr(), kNativeAttr, cap) < 0) PyErr_Clear();
  Py_DECREF(cap);
  return method;
}

// The native body of method `name` as `self.name` (or, with `after`, as
// `super(after, self).name`) finds it, when that is one of the library's own;
// nullptr for anything else (an override, an instance attribute).
inline const NativeEntry* native_entry(py::handle self, const char* name,
                                       py::handle after = py::handle()) {
  if (!after) {
    py::object d = py::getattr(self, "__dict__", py::none());
    if (PyDict_Check(d.ptr()) && PyDict_GetItemString(d.ptr(), name)) return nullptr;
  }
  PyObject* mro = Py_TYPE(self.ptr())->tp_mro;
  if (!mro) return nullptr;
  const Py_ssize_t n = PyTuple_GET_SIZE(mro);
  Py_ssize_t i = 0;
  if (after) {
    while (i < n && PyTuple_GET_ITEM(mro, i) != after.ptr()) ++i;
    ++i;
  }
  for (; i < n; ++i) {
    PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
    PyObject* found = dict ? PyDict_GetItemString(dict, name) : nullptr;
    if (!found) continue;
    PyObject* cap = PyObject_GetAttrString(found, kNativeAttr);
    if (!cap) {
      PyErr_Clear();
      return nullptr;
    }
    const NativeEntry* e = nullptr;
    if (PyCapsule_IsValid(cap, kNativeCapsule))
      e = static_cast<const NativeEntry*>(PyCapsule_GetPointer(cap, kNativeCapsule));
    Py_DECREF(cap);
    return e && e->owner == found ? e : nullptr;
  }
  return nullptr;
}

// Whether keywords `extra` are text and leave the named parameters alone
// (else the call goes through Python, which reports the fault as it always
// has).
inline bool no_clash(const py::dict& extra, std::initializer_list<const char*> names) {
  for (auto item : extra)
    if (!PyUnicode_Check(item.first.ptr())) return false;
  for (const char* n : names)
    if (PyDict_GetItemString(extra.ptr(), n)) return false;
  return true;
}

// The training step `_fit_internal` on encoded rows: natively when the
// trainer in force is the library's own, else as
// `self._fit_internal(X, y, w, model=, params=, preprocessing_info=,
// sparse_threshold=, **model_params)`.
inline py::object call_fit_internal(py::object self, py::object X, py::object y, py::object w,
                                    py::object model, py::object params, py::object info,
                                    py::object sparse_threshold, py::dict model_params,
                                    const Checked* checked) {
  const NativeEntry* e = checked ? native_entry(self, "_fit_internal") : nullptr;
  if (e && no_clash(model_params, {"self", "X", "y", "weights", "model", "params",
                                   "preprocessing_info", "sparse_threshold"})) {
    std::vector<py::object> v{self, X, y, w, model, params, info, sparse_threshold};
    py::dict mp = py::reinterpret_steal<py::dict>(PyDict_Copy(model_params.ptr()));
    return e->body(v, mp, *checked);
  }
  return self.attr("_fit_internal")(X, y, w, "model"_a = model, "params"_a = params,
                                    "preprocessing_info"_a = info,
                                    "sparse_threshold"_a = sparse_threshold, **model_params);
}

// ---------------------------------------------------------------------------
// Results and models.

// A retrieval hook's result must be exactly a dict (or None).
inline void check_dict_result(py::handle res) {
  if (res.is_none() || Py_TYPE(res.ptr()) == &PyDict_Type) return;
  PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "dict", Py_TYPE(res.ptr())->tp_name);
  throw py::error_already_set();
}

// The model to train: `model_cls(**model_params)`, or the given model with
// the parameters set on it.
inline void check_model_arg(py::handle model) {
  if (model.is_none()) return;
  if (PyType_Check(model.ptr()) || !py::hasattr(model, "fit") || !py::hasattr(model, "set_params"))
    raise(PyExc_TypeError, "Argument 'model' has incorrect type (expected a model instance with fit and "
                           "set_params, got " + std::string(PyType_Check(model.ptr()) ? "the class " + vm::repr(model)
                                                                                    : type_name(model)) + ")");
}

inline py::object configured_model(py::object self, py::object model, const py::dict& model_params) {
  check_model_arg(model);
  if (model.is_none()) return self.attr("model_cls")(**model_params);
  model.attr("set_params")(**model_params);
  return model;
}

// The default boosting model of kind "Classifier" or "Regressor": XGBoost,
// else LightGBM, else CatBoost, else scikit-learn's gradient boosting. The
// probes are read from the helpers module at every call; only the library
// chosen is imported.
inline py::object probe_model_cls(const char* kind) {
  py::object helpers = import("velmora.services.helpers");
  const std::string k = kind;
  if (truthy(helpers.attr("is_xgb_installed")()))
    return import("xgboost").attr(("XGB" + k).c_str());
  if (truthy(helpers.attr("is_lgb_installed")()))
    return import("lightgbm").attr(("LGBM" + k).c_str());
  if (truthy(helpers.attr("is_catboost_installed")()))
    return import("catboost").attr(("CatBoost" + k).c_str());
  return import("sklearn.ensemble").attr(("GradientBoosting" + k).c_str());
}

// ---------------------------------------------------------------------------
// Public retrieval methods of the tree services, after binding and checking
// (values in the order of the lists above): the service's hook.

inline py::object call_get_coreset(std::vector<py::object>& v) {
  v[0].attr("_requires_tree")();
  py::object res = v[0].attr("_get_tree_coreset")(
      "level"_a = v[1], "seq_from"_a = v[2], "seq_to"_a = v[3], "preprocessing_stage"_a = v[4],
      "sparse_threshold"_a = v[5], "as_df"_a = v[6], "with_index"_a = v[7],
      "inverse_class_weight"_a = v[8]);
  check_dict_result(res);
  return res;
}

// The keywords of `get_cleaning_samples` (and its deprecated name).
inline py::dict cleaning_kwargs(const std::vector<py::object>& v) {
  py::dict kw;
  kw["size"] = v[1];
  kw["class_size"] = v[2];
  kw["ignore_indices"] = v[3];
  kw["select_from_indices"] = v[4];
  kw["select_from_function"] = v[5];
  kw["ignore_seen_samples"] = v[6];
  return kw;
}

inline py::object call_get_cleaning_samples(std::vector<py::object>& v) {
  py::dict kw = cleaning_kwargs(v);
  v[0].attr("_requires_tree")();
  return v[0].attr("_get_cleaning_samples")(**kw);
}

// `check_result`: the hook's result must be a dict.
inline py::object call_tuning_data(std::vector<py::object>& v, bool check_result) {
  v[0].attr("_requires_tree")();
  // The library's own hook takes the checked values as they are.
  if (const NativeEntry* e = native_entry(v[0], "_get_hyperparameter_tuning_data")) {
    py::dict none;
    py::object res = e->body(v, none, Checked{});
    if (check_result) check_dict_result(res);
    return res;
  }
  py::object res = v[0].attr("_get_hyperparameter_tuning_data")(
      "level"_a = v[1], "validation_method"_a = v[2], "preprocessing_stage"_a = v[3],
      "sparse_threshold"_a = v[4], "validation_size"_a = v[5], "seq_train_from"_a = v[6],
      "seq_train_to"_a = v[7], "seq_validate_from"_a = v[8], "seq_validate_to"_a = v[9],
      "inverse_class_weight"_a = v[10], "as_df"_a = v[11]);
  if (check_result) check_dict_result(res);
  return res;
}

// The public `load` classmethod over the service base's `_load`.
inline void def_load(ClassBuilder& cb, const char* doc) {
  cb.def_classmethod(
      "load",
      [](py::object cls, py::object dir_path, py::object name, py::object data_manager,
         py::object working_directory) {
        return cls.attr("_load")(dir_path, name, "data_manager"_a = data_manager,
                                 "working_directory"_a = working_directory);
      },
      py::arg("dir_path"), py::arg("name") = py::none(), py::kw_only(),
      py::arg("data_manager") = py::none(), py::arg("working_directory") = py::none(), doc);
}

// ---------------------------------------------------------------------------
// Files and storage.

// Writes `obj` as JSON with the given encoder class (the text json.dumps
// gives, written natively); the file is closed also when writing fails.
inline void write_json(py::object path, py::object obj, py::object encoder) {
  vm::json::write_file(path, obj, encoder);
}

// The file's text, parsed by the json module's C decoder.
inline py::object read_json(py::object path) {
  py::object f = builtins().attr("open")(path);
  py::object text;
  vm::closing(f, [&] { text = f.attr("read")(); });
  return import("json").attr("loads")(text);
}

// `read_json` of a file of a saved directory: text that is no JSON (or is
// nested too deep to parse) is a ValueError naming the file.
inline py::object read_saved_json(py::object path) {
  try {
    return read_json(path);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError)) throw;
    std::string msg = "Cannot load the saved file " + std::string(py::str(path)) + ": it is no valid JSON (" +
                      std::string(py::str(e.value())) + ")";
    py::raise_from(e, PyExc_ValueError, msg.c_str());
    throw py::error_already_set();
  }
}

// Closes the service's data manager and puts a new one of the same class in
// its place: a new storage file in the cache directory and the data
// description the user gave.
inline void replace_data_manager(py::object self) {
  py::object dm = self.attr("data_manager");
  try {
    dm.attr("close")();
  } catch (py::error_already_set&) {
  }
  py::object fresh = py::type::handle_of(dm)("working_directory"_a = self.attr("_cache_dir"));
  fresh.attr("data_params") = import("copy").attr("deepcopy")(self.attr("_user_data_params"));
  fresh.attr("schema").attr("save_orig") = fresh.attr("data_params").attr("save_orig");
  self.attr("data_manager") = fresh;
}

// ---------------------------------------------------------------------------
// Values that pass the type checks but cannot mean anything: refused by name
// before the call stores or replaces anything.

// A chunk size is a count of instances, 0 (follow the input chunks) or -1
// (one coreset over all the data).
inline void check_chunk_size_value(py::handle v) {
  if (v.is_none() || !is_exact_int(v)) return;
  if (v.cast<long long>() < -1)
    raise(PyExc_ValueError, "Argument 'chunk_size' must be a positive number of instances, 0 or -1, found " +
                                vm::repr(v));
}

// A number of jobs is a positive count (None: the default).
// Builds take a positive job count; the grid search hands its count to joblib,
// where a negative one counts back from the number of processors (-1: all).
inline void check_n_jobs_value(py::handle v, bool joblib_negative = false) {
  if (v.is_none() || !is_exact_int(v)) return;
  const long long n = v.cast<long long>();
  if (joblib_negative && n < 0) return;
  if (n < 1)
    raise(PyExc_ValueError, joblib_negative
              ? "Argument 'n_jobs' must be a non-zero number of jobs or None, found " + vm::repr(v)
              : "Argument 'n_jobs' must be a positive number of jobs or None, found " + vm::repr(v));
}

}  // namespace vm::svc

// velmora.services.coreset_tree._mixin: the mixins of the tree services.
//
// Six plain classes that the public tree services list ahead of the
// tree-service base: the supervised and unsupervised flags, the supervised
// build family, the classification retrieval methods, and the training
// helpers for resampling, refinement and sensitivity estimators. None has
// state of its own; every method works on the service it is called on.
//
// This unit holds the module, the method factory, the flag classes, the build
// family and the classification retrieval; _mixin__training.cpp holds the
// resampling, refinement and estimation classes.
#include "_mixin_internal.hpp"

namespace vm::mixin {

// The mixin methods in this unit are built here and then passed to telemetry_wrap before they go
// to the class builder. `specs` and `body` come in by value and are moved on, so a caller that
// passes a named vector, as add_build_method does with `all`, keeps its own copy intact.
py::object make_method(const std::string& cls, const std::string& name,
                       std::vector<ArgSpec> specs, Body body, const char* doc,
                       bool var_keyword) {
  // Worded as compiled functions, as the tree-service base's methods are.
  return vm::make_signed_method(cls, name, std::move(specs), std::move(body), doc, var_keyword,
                                {vm::CallWording::compiled});
}

py::object telemetry_wrap(py::object method) {
  // Runs while the classes are being defined, once per method, so the module must already have its
  // `telemetry` name by then. Replacing that name later changes what this lookup returns, but not
  // the methods that are already wrapped.
  return global("telemetry")(method);
}

py::object pyfloat_arg(py::handle v) { return vm::as_float_arg(v); }

bool is_none(py::handle v) { return v.is_none(); }

namespace {

// ---------------------------------------------------------------------------
// The supervised build family: argument tests, then the base's method of the
// same name through super() with every parameter by keyword.

void check_build_types(const std::vector<ArgSpec>& specs, const std::vector<py::object>& v) {
  // Finds an argument by parameter name, relying on `specs` and `v` running in parallel, with v[i]
  // the value for specs[i]. A name that the list lacks gives a null py::object, which is not the
  // same as Python's None: null tests false, while a None passed by the caller tests true.
  auto at = [&](const char* n) -> py::object {
    for (std::size_t i = 0; i < specs.size(); ++i)
      if (std::string(specs[i].name) == n) return v[i];
    return py::object();
  };
  // The reader parameters exist just in the file builds. For `build`, at("reader_kwargs") is null
  // and the check is skipped; for `build_from_file` with the default None the object is not null,
  // so check_dict runs. The last argument of these checks is true where the parameter's default is
  // None, and false for `verbose`, whose default is 1.
  if (auto o = at("reader_kwargs")) vm::check_dict("reader_kwargs", o, true);
  if (auto o = at("reader_chunk_size_param_name"))
    vm::check_str("reader_chunk_size_param_name", o, true);
  // These three names are looked up without a null test because the file, data frame and array
  // lists all contain them. A new spec list without one of them would hand a null object to
  // check_int.
  vm::check_int("chunk_size", at("chunk_size"), true);
  vm::check_int("n_jobs", at("n_jobs"), true);
  vm::check_int("verbose", at("verbose"), false);
}

// Makes one build method that tests its arguments and then forwards to the next class's method of
// the same name. `name` therefore does double duty: it is the attribute set on the mixin and the
// method looked up through super(), so the two can't differ.
void add_build_method(vm::ClassBuilder& cb, vm::ClassRefPtr ref, const char* name,
                      std::vector<ArgSpec> specs, const char* doc) {
  // `self` goes in front so that the positions in `all` match those in `v`: v[0] is the service
  // and v[1] is the first declared parameter.
  std::vector<ArgSpec> all{{"self"}};
  all.insert(all.end(), specs.begin(), specs.end());
  const std::string method = name;
  // The captures are by value because the body outlives this call. `ref` is read when the method
  // runs and not here, where the class is still being built and cb.finish() has yet to be called.
  Body body = [all, method, ref](std::vector<py::object>& v, py::dict&) -> py::object {
    check_build_types(all, v);
    py::dict kw;
    // Starts at 1 because super() already binds the service. For `build` this gives nine keywords,
    // from X to verbose, so the method reached must accept each declared name, and a parameter
    // added to a spec list has to be added there too.
    for (std::size_t i = 1; i < all.size(); ++i) kw[all[i].name] = v[i];
    // The search starts after this mixin, not after type(self). With type(self), a subclass of a
    // service would find this same method again and recurse without end. It also means the mixin
    // must stand ahead of the class that really builds in the service's bases.
    return vm::super(ref->get(), v[0]).attr(method.c_str())(**kw);
  };
  // The telemetry wrapper is outermost, so the argument tests run inside it and a failed test is
  // raised through it.
  cb.raw(name, telemetry_wrap(make_method("CoresetTreeServiceSupervisedMixin", name, all,
                                          body, doc)));
}

void define_supervised(py::module_& m) {
  vm::ClassBuilder cb(m, "CoresetTreeServiceSupervisedMixin", py::tuple(),
                      "Builds of the services that train on a target: arrays, data frames and "
                      "files, with their partial forms.");
  // A class attribute, so services get it by inheritance. The unsupervised mixin sets the same
  // name to False; in a class that listed both, the one listed first would win.
  cb.attr("_is_supervised", py::bool_(true));
  auto ref = cb.ref();
  // Fetched once, when the class is defined, and stored as the default of `reader_f`. Replacing
  // pandas.read_csv afterwards does not change that default.
  py::object read_csv = vm::import("pandas").attr("read_csv");
  // Shared by the full and the partial file build, so their signatures stay identical; the same
  // holds for the data frame and array lists below. Each call returns a fresh vector, which
  // add_build_method takes over.
  auto file_specs = [&]() {
    return std::vector<ArgSpec>{{"file_path"},
                                {"target_file_path", py::none()},
                                {"reader_f", read_csv, true},
                                {"reader_kwargs", py::none(), true},
                                {"reader_chunk_size_param_name", py::none(), true},
                                {"chunk_size", py::none(), true},
                                {"chunk_by", py::none(), true},
                                {"n_jobs", py::none(), true},
                                {"verbose", py::int_(1), true}};
  };
  auto df_specs = [&]() {
    return std::vector<ArgSpec>{{"datasets"},
                                {"target_datasets", py::none()},
                                {"chunk_size", py::none(), true},
                                {"chunk_by", py::none(), true},
                                {"copy", py::bool_(false), true},
                                {"n_jobs", py::none(), true},
                                {"verbose", py::int_(1), true}};
  };
  // `y` has no default, unlike `target_datasets` and `target_file_path`, so a caller without a
  // target passes None explicitly.
  auto arr_specs = [&]() {
    return std::vector<ArgSpec>{{"X"},
                                {"y"},
                                {"indices", py::none()},
                                {"props", py::none()},
                                {"chunk_size", py::none(), true},
                                {"chunk_by", py::none(), true},
                                {"copy", py::bool_(false), true},
                                {"n_jobs", py::none(), true},
                                {"verbose", py::int_(1), true}};
  };
  // The full and partial forms differ here in name and doc text alone. What sets them apart
  // happens in the method that super() reaches.
  add_build_method(cb, ref, "build_from_file", file_specs(),
                   "Build the coreset tree from files read by `reader_f` (CSV by default); "
                   "returns the service. Call once; add more data with the partial builds.");
  add_build_method(cb, ref, "partial_build_from_file", file_specs(),
                   "Add the data of more files to the coreset tree; returns the service.");
  add_build_method(cb, ref, "build_from_df", df_specs(),
                   "Build the coreset tree from data frames (targets in the frames or in "
                   "`target_datasets`); returns the service.");
  add_build_method(cb, ref, "partial_build_from_df", df_specs(),
                   "Add more data frames to the coreset tree; returns the service.");
  add_build_method(cb, ref, "build", arr_specs(),
                   "Build the coreset tree from arrays X and y (y may be None); returns the "
                   "service.");
  add_build_method(cb, ref, "partial_build", arr_specs(),
                   "Add more rows X, y to the coreset tree; returns the service.");
  cb.finish();
}

// ---------------------------------------------------------------------------
// Classification retrieval.

void define_classifier(py::module_& m) {
  // One string names both the class and the owner given to its methods, so the two stay in step.
  // The base tuple is empty: this class does not derive from the supervised mixin and brings no
  // build methods, so a service that wants those lists both.
  const std::string cls = "CoresetTreeServiceClassifierMixin";
  vm::ClassBuilder cb(m, cls.c_str(), py::tuple(),
                      "Coresets, cleaning samples and tuning data of the classification "
                      "services, in the caller's own labels.");
  cb.attr("_is_classification", py::bool_(true));

  // Unlike the builds, this does not go through super(): the whole argument vector, service
  // included, goes to a shared function. The order of `v` is set by tree_coreset_specs(), so that
  // list and call_get_coreset must change together.
  cb.raw("get_coreset",
         telemetry_wrap(make_method(
             cls, "get_coreset", vm::svc::tree_coreset_specs(),
             [](std::vector<py::object>& v, py::dict&) { return vm::svc::call_get_coreset(v); },
             "The coreset of a tree level (0: the heads, one per complete subtree, and the "
             "buffer node, up to `coreset_size` rows each; each level below replaces every "
             "head by its children, about twice as many rows): a dict with ind, X, y, w, "
             "n_represents, features_out, props. `preprocessing_stage` is 'original', 'user' "
             "or 'auto'.")));

  cb.raw("get_cleaning_samples",
         telemetry_wrap(make_method(
             cls, "get_cleaning_samples", vm::svc::tree_cleaning_specs(),
             [](std::vector<py::object>& v, py::dict&) {
               return vm::svc::call_get_cleaning_samples(v);
             },
             "The rows most worth a review (likely mislabelled or unusual), in descending "
             "order of importance: a dict with idx, X, y, importance. Give `size`, "
             "`class_size` (class -> count, 'all' or 'any'), or both.")));

  // Uses the same spec list as get_cleaning_samples, so old calls keep their signature under the
  // new name.
  cb.raw("get_important_samples",
         telemetry_wrap(make_method(
             cls, "get_important_samples", vm::svc::tree_cleaning_specs(),
             [](std::vector<py::object>& v, py::dict&) -> py::object {
               py::dict kw = vm::svc::cleaning_kwargs(v);
               // Warns before any samples are computed. Where warning filters turn
               // DeprecationWarning into an error, the call ends here with that exception.
               vm::import("warnings")
                   .attr("warn")("get_important_samples() is deprecated and will be removed in "
                                 "the future. Use get_cleaning_samples() instead.",
                                 py::handle(PyExc_DeprecationWarning));
               // Goes through the attribute on the service and not straight to the shared
               // function, so an override of get_cleaning_samples in a subclass is honoured. The
               // telemetry wrapper of the new name runs as well, inside that of the old one.
               return v[0].attr("get_cleaning_samples")(**kw);
             },
             "Deprecated name of get_cleaning_samples.")));

  cb.raw("get_hyperparameter_tuning_data",
         telemetry_wrap(make_method(
             cls, "get_hyperparameter_tuning_data", vm::svc::tuning_data_specs(),
             [](std::vector<py::object>& v, py::dict&) { return vm::svc::call_tuning_data(v, true); },
             "Training and validation data for hyperparameter tuning: a dict with ind, X, y, "
             "w, splitter (a fold iterator over X) and model_params. `validation_method` is "
             "'cross validation', 'hold-out validation' or 'seq-dependent validation'.")));
  cb.finish();
}

}  // namespace

}  // namespace vm::mixin

VM_MODULE(_mixin, m) {
  using namespace vm::mixin;
  m.doc() = "Mixins of the tree services: build family, retrieval, resampling, refinement, "
            "estimators.";

  // Standard modules and the system's modules are bound at load; the
  // tree-service base (annotations only here) and the tree helpers resolve
  // at first use, so the module loads beside them in any order.
  for (const char* name : {"math", "os", "warnings", "json"}) m.attr(name) = vm::import(name);
  m.attr("Path") = vm::import("pathlib").attr("Path");
  m.attr("np") = vm::import("numpy");
  m.attr("pd") = vm::import("pandas");
  m.attr("Generator") = vm::import("numpy.random").attr("Generator");
  m.attr("CoresetBase") = vm::import("velmora.core.coreset._base").attr("CoresetBase");
  // Must be bound before the define functions below run, because telemetry_wrap looks it up while
  // they add their methods.
  m.attr("telemetry") = vm::import("velmora.utils").attr("telemetry");
  m.attr("PreprocessingParams") = vm::import("velmora.services.common").attr("PreprocessingParams");
  m.attr("fast_1dim_unique") = vm::import("velmora.core.coreset.ollivane").attr("fast_1dim_unique");
  m.attr("argisin") = vm::import("velmora.core.tiskwold").attr("argisin");
  py::object est = vm::import("velmora.core.estimator");
  m.attr("SensitivityEstimatorUnified") = est.attr("SensitivityEstimatorUnified");
  m.attr("SensitivityEstimatorLightweight") = est.attr("SensitivityEstimatorLightweight");
  m.attr("SensitivityEstimatorBase") =
      vm::import("velmora.core.estimator._base").attr("SensitivityEstimatorBase");
  m.attr("preprocess_data_ohe") = vm::import("velmora.data.quenfold").attr("preprocess_data_ohe");
  // Each entry gives the name on this module, the module to import and the attribute to take from
  // it. Moving one up into the eager imports would tie the load order of this module to that one.
  vm::def_lazy_attrs(m, {{"nodes_below", "velmora.core.tree.common", "nodes_below"},
                         {"evaluate_max_batch_size", "velmora.core.tree.utils",
                          "evaluate_max_batch_size"},
                         {"FoldIterator", "velmora.services.common", "FoldIterator"},
                         {"CoresetTreeService", "velmora.services.coreset_tree._base",
                          "CoresetTreeService"}});

  {
    // Has flags but no methods, so a build call on a service with this mixin passes on to the next
    // class without the argument tests of the supervised family. The block ends the builder's life
    // before the next class is started.
    vm::ClassBuilder cb(m, "CoresetTreeServiceUnsupervisedMixin", py::tuple(),
                        "Marks a tree service that trains without a target.");
    cb.attr("_is_supervised", py::bool_(false));
    // Both flags are set here, whereas on the supervised side they are split: the supervised mixin
    // sets `_is_supervised` and the classifier mixin sets `_is_classification`.
    cb.attr("_is_classification", py::bool_(false));
    cb.finish();
  }
  // The class definitions come after the bindings above, since defining the methods already uses
  // names of this module.
  define_supervised(m);
  define_classifier(m);
  define_resample(m);
  define_refinement(m);
  define_estimation(m);
}

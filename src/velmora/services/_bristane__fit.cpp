// The training frame (coreset, encoding, training, recording of the model),
// prediction, coreset data as typed data frames and the checks of
// cleaning-sample requests.
#include "_bristane_internal.hpp"
#include "velmora/services/_encode.hpp"
#include "velmora/services/_new_rows.hpp"

#include <cstddef>

namespace vm::svc {

namespace {

// Trains a service's model on its coreset, and holds the helpers around that: prediction, typed
// data frames and cleaning-sample checks. `fit_values` drives training in a fixed order: settle
// the class weighting, request the coreset, encode it, train through `call_fit_internal`, then let
// `_fit_after` store the model and its preprocessing info on the service. Prediction reads that
// stored model, so a fit has to come first. The coreset, encoding and storing steps are looked up
// on `self`, so a subclass can replace them, and the encoding hook is inspected to see which
// arguments it accepts.
bool is_empty_marker(py::handle v) { return is_exact_str(v) && py::str(v).equal(py::str("empty")); }

// Whether the service's encoding hook (the one in force) takes
// `calc_replacements`. The answer is kept per hook function (a class's hook
// is read once, not at every fit); a hook set on the instance is read at
// every call.
bool hook_takes_calc_replacements(py::object self) {
  static PyObject* known = nullptr;  // WeakKeyDictionary: hook function -> bool
  // The reference is released on purpose, so no destructor touches the dictionary after
  // interpreter shutdown. Weak keys keep the cache from holding on to hook functions whose class
  // is gone.
  if (!known) known = import("weakref").attr("WeakKeyDictionary")().release().ptr();
  py::object hook = self.attr("_prepare_encoded_data");
  // A bound method has `__func__`; a plain function set on the instance does not, and its None
  // skips both the lookup and the storing below.
  py::object func = getattr(hook, "__func__", py::none());
  py::handle cache(known);
  if (!func.is_none()) {
    py::object hit = cache.attr("get")(func);
    if (!hit.is_none()) return truthy(hit);
  }
  bool takes = false;
  try {
    py::object sig = import("inspect").attr("signature")(hook);
    // Only a parameter of that very name counts. The default hook in this file gathers extra
    // keywords under `kwargs` and therefore answers false.
    takes = sig.attr("parameters").contains("calc_replacements");
  } catch (py::error_already_set& e) {
    // inspect raises these two for a callable whose signature it cannot read, which then counts as
    // not taking the argument.
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
  }
  if (!func.is_none()) {
    try {
      cache[func] = py::bool_(takes);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_TypeError)) throw;  // not weakly referenceable: not kept
    }
  }
  return takes;
}

// The training frame over bound values (self, model, model_params,
// coreset_params, sparse_threshold) and the coreset request `params`. The
// fit flags come from `checked` when a public method passes them, else from
// `fit_params`.
py::object fit_values(std::vector<py::object>& v, py::dict& params, const Checked* checked) {
  // `v` must hold the five values in exactly this order, which is the order of `fit_decl`.
  py::object self = v[0];
  py::object model = v[1], model_params = v[2], coreset_params = v[3], sparse_threshold = v[4];
  // An empty or absent value falls back to the parameters stored on the service.
  if (!truthy(coreset_params)) coreset_params = self.attr("coreset_params");

  if (truthy(self.attr("is_classification"))) {
    const char* key = "inverse_class_weight";
    // An absent key or the marker "empty" means the caller made no choice, so one is derived here;
    // an explicit True or False is left alone. For instance, "empty" with a model whose
    // `class_weight` is "balanced" becomes True.
    if (!params.contains(key) || is_empty_marker(params[key])) {
      if (!model.is_none() && !getattr(model, "class_weight", py::none()).is_none()) {
        params[key] = py::bool_(true);
      } else if (!model_params.is_none() && model_params.contains("class_weight") &&
                 !model_params["class_weight"].is_none()) {
        params[key] = py::bool_(true);
      } else {
        // Reached only when neither the model nor its parameters carry a class weight. A weight in
        // the coreset parameters gives False; with none there either, the key stays as it came.
        py::object cw = coreset_params.attr("to_dict")().attr("get")("class_weight");
        if (!cw.is_none()) params[key] = py::bool_(false);
      }
    } else if (params[key].is_none()) {
      // An explicit None removes the key, so the coreset request and the later hooks do not see it
      // at all.
      PyDict_DelItemString(params.ptr(), key);
    }
  }

  // Without this test the assignment below would silently overwrite the caller's `purpose`; the
  // wording is that of Python's own error for a repeated keyword.
  if (params.contains("purpose"))
    raise(PyExc_TypeError, "_get_coreset_internal() got multiple values for keyword argument 'purpose'");
  // The purpose goes into a copy, because `params` itself is passed on to the encoding, training
  // and `_fit_after` without it.
  py::dict request = py::reinterpret_steal<py::dict>(PyDict_Copy(params.ptr()));
  request["purpose"] = py::str("fit");
  py::object coreset = self.attr("_get_coreset_internal")(**request);
  py::object X = coreset["X"];
  // The target is optional, as an unsupervised service has none, whereas a coreset without X or w
  // fails with a KeyError.
  py::object y = coreset.attr("get")("y");
  py::object w = coreset["w"];

  py::object encoded;
  if (hook_takes_calc_replacements(self)) {
    bool calc = false;
    // Flags passed by a public method take precedence over those stored in `fit_params`; with
    // neither source `calc` stays false.
    if (checked && checked->flags) {
      calc = checked->refine || checked->resample;
    } else if (py::hasattr(self, "fit_params")) {
      py::object fp = self.attr("fit_params");
      py::object refine = fp.attr("get")("refine", false);
      calc = truthy(refine) ? true : truthy(fp.attr("get")("resample", false));
    }
    encoded = self.attr("_prepare_encoded_data")("X"_a = X, "y"_a = y, "weights"_a = w, "params"_a = params,
                                                 "model"_a = model, "calc_replacements"_a = calc,
                                                 "model_params"_a = model_params,
                                                 "sparse_threshold"_a = sparse_threshold);
    // This form of the hook may change the model parameters and must return them under this key;
    // the simpler form leaves them as they were.
    model_params = encoded["model_params"];
  } else {
    encoded = self.attr("_prepare_encoded_data")("X"_a = X, "y"_a = y, "weights"_a = w, "params"_a = params);
  }
  // The four parts are row indexes, X, y and weights, as `prepare_encoded_data` builds them;
  // training uses the last three.
  auto data = unpack(encoded["data"], 4);
  py::object info = encoded["preprocessing_info"];
  py::dict mp = call_kwargs(model_params);
  py::object trained =
      call_fit_internal(self, data[1], data[2], data[3], model, params, info, sparse_threshold, mp, checked);
  // Storing comes after training, so if training raises, this call does not replace the earlier
  // model.
  self.attr("_fit_after")(trained, params, "preprocessing_info"_a = info);
  // The attribute is read back in place of returning `trained`, so a subclass whose `_fit_after`
  // stores something else decides what the caller gets.
  return self.attr("model");
}

const Decl& fit_decl() {
  static const Decl& decl = *new Decl{"_fit",
                                      {{"self"},
                                       {"model", py::none()},
                                       {"model_params", py::none()},
                                       {"coreset_params", py::none()},
                                       {"sparse_threshold", py::none()}},
                                      CallWording::compiled,
                                      "params"};
  return decl;
}

py::object fit(py::object self, py::args args, py::kwargs kwargs) {
  const Decl& decl = fit_decl();
  py::dict params;
  auto v = decl.bind(prepend(self, args), kwargs, &params);
  // No checked values exist on this path, so the refine and resample flags are looked up in the
  // service's `fit_params`.
  return fit_values(v, params, nullptr);
}

const Decl& fit_after_decl() {
  static const Decl& decl = *new Decl{"_fit_after",
                                      {{"self"},
                                       {"model"},
                                       {"params", py::object(), false, Check::dict},
                                       {"preprocessing_info", py::none(), false, Check::dict}},
                                      CallWording::compiled};
  return decl;
}

py::object fit_after(py::object self, py::args args, py::kwargs kwargs) {
  auto v = fit_after_decl().bind(prepend(self, args), kwargs);
  // The model and its preprocessing info are set together, so that the encoding on record belongs
  // to the model that `_predict` uses.
  self.attr("model") = v[1];
  self.attr("preprocessing_info") = v[3];
  return py::none();
}

// The default hook encodes nothing: X, y and weights pass through as they are, next to freshly
// made row positions and default preprocessing parameters. It shows the shape of result that a
// replacement has to return.
py::object prepare_encoded_data(py::object self, py::object X, py::object y, py::object weights,
                                py::object params, py::kwargs) {
  (void)self;
  (void)params;
  py::object n = X.attr("shape")[py::int_(0)];
  py::dict out;
  // The indexes are positions within the coreset, not within the full data: three rows give 0, 1,
  // 2.
  out["data"] = py::make_tuple(numpy().attr("arange")(n), X, y, weights);
  out["preprocessing_info"] = py::dict(vm::global("PreprocessingParams")().attr("to_dict")());
  return out;
}

const Decl& fit_internal_decl() {
  static const Decl& decl = [] () -> const Decl& {
    auto ps = fit_internal_specs(py::none());
    // Positions 6 and 7 refer to the list made by `fit_internal_specs`; inserting an entry before
    // them there would move these type checks to other arguments.
    ps[6].check = Check::dict;
    ps[7].check = Check::float_;
    return *new Decl{"_fit_internal", std::move(ps), CallWording::compiled, "model_params"};
  }();
  return decl;
}

py::object fit_internal(py::object self, py::args args, py::kwargs kwargs) {
  const Decl& decl = fit_internal_decl();
  py::dict model_params;
  auto v = decl.bind(prepend(self, args), kwargs, &model_params);
  // Positions 1 to 4 of `v` are X, y, weights and the model; the keywords gathered in
  // `model_params` go into configuring the model before it is fitted.
  py::object model = configured_model(self, v[4], model_params);
  py::object y = v[2];
  // Boosted classifiers train on label positions (see _new_rows.hpp).
  if (truthy(getattr(self, "is_classification", py::bool_(false))) && codes_labels_for(model)) {
    // The classes are collected from the original labels and recorded on the model before `y` is
    // replaced, since the positions alone no longer tell the labels. With classes ["no", "yes"], a
    // "yes" is trained as 1.
    py::object classes = label_classes({y});
    set_labels(model, classes);
    y = encode_labels(classes, y);
  }
  model.attr("fit")(v[1], y, "sample_weight"_a = v[3], **category_fit_kwargs(model, v[1]));
  return model;
}

// ---------------------------------------------------------------------------
// Coreset data as data frames.

py::object get_feature_type(py::object self, py::object feature_name) {
  // Looks for the name among the columns of the data schema first and the dataset schema second,
  // so the first wins when both know it. The type is returned as text, or None when neither has
  // the column.
  py::object schema = self.attr("data_manager").attr("schema");
  py::object data_cols = schema.attr("data_schema").attr("columns");
  if (!data_cols.is_none())
    for (auto c : data_cols)
      if (py::object(c.attr("name")).equal(feature_name)) return py::str(c.attr("dtype"));
  py::object ds_cols = schema.attr("dataset_schema").attr("columns");
  if (ds_cols.is_none()) return py::none();
  for (auto c : ds_cols)
    if (py::object(c.attr("name")).equal(feature_name)) return py::str(c.attr("dtype"));
  return py::none();
}

const Decl& set_df_dtypes_decl() {
  static const Decl& decl = *new Decl{"_set_df_dtypes",
                                      {{"self"},
                                       {"X"},
                                       {"cat_columns", py::none(), false, Check::list},
                                       {"features_out", py::none(), false, Check::list}},
                                      CallWording::compiled};
  return decl;
}

py::object set_df_dtypes(py::object self, py::args args, py::kwargs kwargs) {
  auto v = set_df_dtypes_decl().bind(prepend(self, args), kwargs);
  py::object X = v[1], cat_columns = v[2], features_out = v[3];
  py::object dm = self.attr("data_manager");
  py::object features = dm.attr("data_params").attr("features");
  py::list labels;
  // The given labels are used as they are; otherwise the names of the configured features serve,
  // and their number must then match the columns of X.
  if (!features_out.is_none()) {
    labels = py::list(features_out);
  } else {
    for (auto f : features) labels.append(f.attr("name"));
  }
  py::object df = import_attr("pandas", "DataFrame")(X, "columns"_a = labels);
  py::set bool_names;
  py::object bool_pos = dm.attr("data_params_internal").attr("bool_features_");
  if (!bool_pos.is_none()) {
    py::list fl(features);
    for (auto p : bool_pos) {
      Py_ssize_t i = as_i64(p);
      // Boolean features are recorded as positions in the feature list, while the loop below works
      // with labels, hence the translation; a position outside the list is ignored.
      if (i >= 0 && i < static_cast<Py_ssize_t>(py::len(fl))) bool_names.add(fl[i].attr("name"));
    }
  }
  // Columns are replaced by position (a frame built here has no other owner).
  py::object object_dtype = numpy().attr("dtype")("O");
  py::list columns(df.attr("columns"));
  for (size_t i = 0; i < py::len(columns); ++i) {
    py::object col = columns[i];
    // Reading by position gives exactly one column even when two share a label; selecting by such
    // a label would return a frame.
    py::object column = df.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(i))];
    // Only object columns are converted, as others already have a concrete type. Boolean features
    // stay as they are, because a numeric cast would turn True into 1.
    if (!py::object(column.attr("dtype")).equal(object_dtype) || bool_names.contains(col)) continue;
    try {
      py::object t = self.attr("_get_feature_type")(col);
      std::string text = t.is_none() ? std::string() : std::string(py::str(t));
      // The text match covers all integer widths, "uint8" as well as "int64". A column of unknown
      // type is tried as float, and any other known type is left alone.
      if (!t.is_none() && text.find("int") != std::string::npos)
        df.attr("isetitem")(i, column.attr("astype")(builtins().attr("int")));
      else if (t.is_none() || text.find("float") != std::string::npos)
        df.attr("isetitem")(i, column.attr("astype")(builtins().attr("float")));
    } catch (py::error_already_set& e) {
      // A column that cannot be cast keeps its object type: an "int64" column holding 1 and None
      // fails on the None and stays as it was.
      if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    }
  }
  // Categories are set after the numeric casts, so a categorical column that was cast above gets
  // categories of the cast type.
  if (truthy(cat_columns))
    for (auto c : cat_columns) {
      py::object column = df[c];  // KeyError for a label that is no column
      df.attr("isetitem")(df.attr("columns").attr("get_loc")(c), column.attr("astype")("category"));
    }
  return df;
}

// Returns (size, class_size, classes, sample_all), with the words "any" and "all" moved out of
// `class_size` so that it keeps only the remaining entries. The order of the steps matters, as
// each one works on what the previous one left.
py::object validate_cleaning(std::vector<py::object>& v, py::dict&) {
  py::object self = v[0];
  const bool is_cls = truthy(v[1]);
  py::object size = v[2], class_size = v[3];
  if (truthy(size) && size.cast<long long>() < 0) raise(PyExc_ValueError, "`size` needs to be greater than 0");
  // With no overall size, a classification request must give sizes per class, and any other
  // request has nothing left to go by.
  if (size.is_none()) {
    if (is_cls && !truthy(class_size)) raise(PyExc_ValueError, "Either `class_size` or `size` must be provided.");
    if (!is_cls) raise(PyExc_ValueError, "`size` must be provided.");
  }
  py::object dm = self.attr("data_manager");
  py::object target = dm.attr("data_params").attr("target");
  py::object np = numpy();
  if (truthy(class_size) && truthy(target)) {
    py::object tdt = target.attr("dtype");
    // Putting the keys in one array gives them a common dtype, whose kind is compared with that of
    // the target.
    py::object keys = np.attr("array")(py::list(class_size.attr("keys")()));
    if (!tdt.is_none()) {
      tdt = np.attr("dtype")(tdt);
      // Only the kind is compared, so int32 against int64 needs no conversion. For an int64 target
      // the keys "0" and "1" are of text kind and become 0 and 1.
      if (!py::object(tdt.attr("kind")).equal(py::object(keys.attr("dtype").attr("kind"))) &&
          !truthy(dm.attr("data_params_internal").attr("y_mixed_types"))) {
        try {
          py::list converted = keys.attr("astype")(tdt).attr("tolist")();
          py::dict out;
          py::list values(class_size.attr("values")());
          // Keys and values come from the same dictionary in the same order, so equal positions
          // belong together.
          for (size_t i = 0; i < py::len(converted); ++i) out[converted[i]] = values[i];
          class_size = out;
        } catch (py::error_already_set&) {
          raise(PyExc_ValueError, "Cannot convert `class_size` keys. Expected " + std::string(py::str(tdt.attr("name"))) +
                                      " got " + std::string(py::str(keys.attr("dtype").attr("name"))) + " instead.");
        }
      }
    }
  }
  // Only exact strings are compared, so numeric sizes never reach the text comparison.
  auto has_value = [&](const char* text) {
    for (auto kv : py::reinterpret_borrow<py::dict>(class_size))
      if (is_exact_str(kv.second) && py::str(kv.second).equal(py::str(text))) return true;
    return false;
  };
  auto without = [&](const char* text) {
    // A new dictionary is filled instead of deleting entries, which leaves the caller's
    // `class_size` unchanged.
    py::dict out;
    for (auto kv : py::reinterpret_borrow<py::dict>(class_size))
      if (!(is_exact_str(kv.second) && py::str(kv.second).equal(py::str(text)))) out[kv.first] = kv.second;
    return out;
  };
  py::object classes = py::none(), sample_all = py::none();
  if (truthy(class_size) && has_value("any")) {
    // All keys are taken before the "any" entries go: {a: "any", b: 5, c: "all"} gives classes [a,
    // b, c], then sample_all [c], and leaves {b: 5} as `class_size`.
    classes = py::list(class_size.attr("keys")());
    class_size = without("any");
  }
  if (truthy(class_size) && has_value("all")) {
    py::list all;
    for (auto kv : py::reinterpret_borrow<py::dict>(class_size))
      if (is_exact_str(kv.second) && py::str(kv.second).equal(py::str("all"))) all.append(kv.first);
    sample_all = all;
    class_size = without("all");
  }
  // When "all" entries are all that remains and no size is given, the request is limited to those
  // classes: {c: "all"} gives both classes and sample_all as [c].
  if (!truthy(size) && !truthy(class_size) && truthy(sample_all)) classes = sample_all;
  // Tested at the end, so that it also covers what was moved out of `class_size` into the two
  // lists.
  if ((truthy(class_size) || truthy(sample_all) || truthy(classes)) && !is_cls)
    raise(PyExc_ValueError, "`class_size and sample_all can only be used in classification tasks");
  return py::make_tuple(size, class_size, classes, sample_all);
}

// A prediction needs a trained model and rows to predict: checked at the
// public entries before the rows are encoded. Returns the rows, pandas'
// nullable columns in numpy form (a missing cell as NaN), as at build.
py::object check_predict_call(py::object self, py::object X) {
  if (getattr(self, "model", py::none()).is_none()) {
    // The message depends on the state of the service: one that is built lacks only the fit,
    // otherwise the build is named as the first step.
    raise(PyExc_ValueError, service_is_built(self) ? "The service has no model: call fit first"
                                  : "The service has no model: build the service, then call fit");
  }
  if (X.is_none())
    raise(PyExc_TypeError, "Argument 'X' has incorrect type (expected an array or a data frame of rows, got NoneType)");
  py::object ndim = getattr(X, "ndim", py::none());
  // An object without an integer `ndim`, such as a plain list of rows, skips this test and is
  // passed on.
  if (is_exact_int(ndim) && ndim.cast<long long>() != 2)
    raise(PyExc_ValueError, "`X` must be two-dimensional (rows by features), got " + std::string(py::str(ndim)) +
                                " dimension(s)");
  return vm::global("data_helpers").attr("_nullable_to_numpy")(X);
}

}  // namespace

void add_fit_members(ClassBuilder& cb, py::module_& m) {
  cb.def("_check_predict_call", &check_predict_call, py::arg("X"));
  (void)m;
  // The frame's hooks word a wrong positional count as compiled functions do.
  py::cpp_function get_coreset(
      [](py::object self, py::args args, py::kwargs kw) {
        static const Decl& decl = *new Decl{"_get_coreset_internal", {{"self"}}, CallWording::compiled, "params"};
        // The binding is made only for its argument check, which raises on extra positional
        // values; its result is dropped.
        decl.bind(prepend(self, args), kw);
        return py::none();
      },
      py::name("_get_coreset_internal"), py::arg("self"));
  cb.raw("_get_coreset_internal", abstract_method(get_coreset, "CoresetServiceBase._get_coreset_internal"));
  cb.signature("_get_coreset_internal", signature_of({{"self"}}, "params"));
  for (const char* name : {"_predict", "_predict_proba"}) {
    // Adding one to the pointer skips the leading underscore, so "_predict" calls the model's
    // `predict`. The string is captured by value because the method outlives the loop.
    const std::string call = name + 1;  // the model's predict / predict_proba
    cb.def_decl(name, {name, {{"self"}, {"X"}}, CallWording::compiled},
                [call](std::vector<py::object>& v, py::dict&) { return v[0].attr("model").attr(call.c_str())(v[1]); });
  }
  // Public methods reach the frame natively with the values they checked.
  cb.raw("_fit", with_native(cb.method_face(py::cpp_function(&fit, py::name("_fit"), py::arg("self")), "_fit"),
                             [](std::vector<py::object>& v, py::dict& params, const Checked& c) {
                               // Passing the address of `c` makes the training frame use the flags
                               // the public method has already checked, where a direct call of
                               // `_fit` passes null.
                               return fit_values(v, params, &c);
                             }));
  cb.signature("_fit", signature_of(fit_decl().params, "kwargs"));
  cb.def("_fit_after", &fit_after);
  cb.signature("_fit_after", signature_of(fit_after_decl()));
  // The encoding hook keeps a signature that inspect can read: the training
  // frame asks it whether it takes `calc_replacements`.
  cb.def_decl("_prepare_encoded_data",
              {"_prepare_encoded_data", {{"self"}, {"X"}, {"y"}, {"weights"}, {"params"}}, CallWording::compiled,
               "kwargs"},
              [](std::vector<py::object>& v, py::dict& kw) { return prepare_encoded_data(v[0], v[1], v[2], v[3], v[4], kw); });
  cb.def("_fit_internal", &fit_internal);
  cb.signature("_fit_internal", signature_of(fit_internal_decl()));
  cb.def("_set_df_dtypes", &set_df_dtypes);
  cb.signature("_set_df_dtypes", signature_of(set_df_dtypes_decl()));
  cb.def("_get_feature_type", &get_feature_type, py::arg("feature_name"));
  // The positions of these entries are the indexes that `validate_cleaning` reads from `v`.
  cb.def_decl("validate_cleaning_samples_arguments",
              {"validate_cleaning_samples_arguments",
               {{"self"},
                {"is_classification"},
                {"size", py::none(), false, Check::int_},
                {"class_size", py::none(), false, Check::dict}},
               CallWording::compiled},
              &validate_cleaning,
              "Checks the cleaning-sample sizes: (size, class_size, classes, sample_all), with the "
         "classes asked as 'any' and 'all' taken out of `class_size`.");
}

}  // namespace vm::svc

// Coreset retrieval, cleaning samples, encoding for training, fit and
// prediction of the tree services.
#include "_base_internal.hpp"
#include "velmora/services/_new_rows.hpp"

namespace vm::tsvc {

namespace {

// Reads coresets and cleaning samples out of the trees, and trains and applies models on them.
// Trees hold encoded features, so each way out either converts them back to the user's values,
// fetches the original rows or encodes them further for a model. Fit and predict are tied together
// by state on the service: after a fit the preprocessing stage is recorded, and predict reads it
// along with the preprocessing information to give new rows the same form as the training data.
// Predict therefore depends on a fit having run first.
py::dict get_tree_coreset(py::object self, py::object level, py::object seq_from, py::object seq_to,
                          py::object stage, py::object sparse_threshold, py::object as_df, py::object with_index,
                          py::object inverse_class_weight, py::object return_preprocessing, py::object purpose) {
  py::dict trees = self.attr("trees");
  if (!trees.contains("training")) raise(PyExc_ValueError, "The service has no tree optimized for training");
  py::object tree = trees["training"];
  // None is read as true here, so a caller that passes the argument on unset gets the class
  // weights' inverse applied.
  const bool icw = inverse_class_weight.is_none() ? true : truthy(inverse_class_weight);
  py::dict res = tree.attr("get_coreset")("level"_a = level, "inverse_class_weight"_a = icw, "seq_from"_a = seq_from,
                                          "seq_to"_a = seq_to, "purpose"_a = purpose);
  py::object dm = self.attr("data_manager");
  // Without a stage the features come back in the user's form.
  std::string st = stage.is_none() ? "user" : std::string(py::str(stage));
  py::dict out;
  // `y` is read with `get` because a coreset may lack targets; weights and indexes are required,
  // and a missing one raises an error.
  py::object X, y = res.attr("get")("y"), w = res["w"], ind = res["ind"];
  py::object features_out = py::none();
  py::object cat_columns = py::none();
  py::object preprocessing = py::none();
  if (st == "original") {
    // Only the indexes of the coreset are used here: the features are fetched from the data
    // manager instead of being decoded from the tree.
    X = dm.attr("get_orig_by_index")(ind);
  } else if (st == "user") {
    // Targets come from the data manager and the chunk buffer in the
    // user's own labels already; only the features hold category codes.
    X = dm.attr("convert_encoded_data_to_user")(res["X"]);
  } else if (st == "auto") {
    svc::EncodeArgs a{res["X"], y, w, py::dict()};
    a.params["preprocessing_stage"] = py::str("auto");
    a.sparse_threshold = sparse_threshold;
    py::dict enc = svc::encode_for_training(self, a);
    auto data = unpack(enc["data"], 4);
    // Encoding returns the positions of its rows, which are mapped back to row indexes: with ind
    // [10, 42, 77] and positions [0, 2] the result is [10, 77]. Without this step `ind` could stop
    // matching the X, y and w taken from the same result.
    ind = numpy().attr("asarray")(ind)[data[0]];
    X = data[1];
    y = data[2];
    w = data[3];
    py::object info = enc["preprocessing_info"];
    features_out = enc.attr("get")("features_out");
    // The information is handed out only on request, and only this stage has any; for the other
    // two the `preprocessing` key holds None.
    if (truthy(return_preprocessing)) preprocessing = info;
  } else {
    raise(PyExc_ValueError, "preprocessing_stage must be one of 'original', 'user', 'auto'");
  }
  if (truthy(as_df)) {
    // A sparse matrix is made dense before it becomes a frame, which for wide encoded data can
    // take far more memory than the matrix did.
    if (vm::is_sparse(X)) X = X.attr("toarray")();
    py::object fo = features_out;
    X = self.attr("_set_df_dtypes")(X, cat_columns, fo);
    // The row indexes become the first column, and only for the 'auto' stage. It is inserted after
    // the dtypes are set, so the feature names still line up with the columns of X during that
    // step.
    if (truthy(with_index) && st == "auto") X.attr("insert")(0, dm.attr("index_col"), ind);
  }
  out["ind"] = ind;
  out["X"] = X;
  out["y"] = y;
  out["w"] = w;
  out["n_represents"] = res.attr("get")("n_represents");
  out["features_out"] = features_out;
  out["props"] = res.attr("get")("props");
  if (truthy(return_preprocessing)) out["preprocessing"] = preprocessing;
  return out;
}

py::dict get_cleaning_samples(py::object self, py::object size, py::object class_size, py::object ignore_indices,
                              py::object select_from_indices, py::object select_from_function,
                              py::object ignore_seen_samples) {
  py::dict trees = self.attr("trees");
  py::object tree;
  // The cleaning tree is preferred; without one the training tree answers, with a warning to the
  // user.
  if (trees.contains("cleaning")) {
    tree = trees["cleaning"];
  } else {
    vm::global("user_warning")("The service is not optimized for cleaning; cleaning samples come from the training tree");
    tree = trees["training"];
  }
  // Returns the settled size, class sizes, classes and sample-all list, in that order; the raw
  // arguments are not used after this.
  auto v = unpack(self.attr("validate_cleaning_samples_arguments")(self.attr("is_classification"), size, class_size), 4);
  // Empty class sizes are passed on as None, so the tree sees a single form of "not given".
  py::object cs = truthy(v[1]) ? v[1] : py::object(py::none());
  py::dict res = tree.attr("get_cleaning_samples")("size"_a = v[0], "class_size"_a = cs, "classes"_a = v[2],
                                                   "sample_all"_a = v[3], "ignore_indices"_a = ignore_indices,
                                                   "select_from_indices"_a = select_from_indices,
                                                   "select_from_function"_a = select_from_function,
                                                   "ignore_seen_samples"_a = ignore_seen_samples);
  py::object dm = self.attr("data_manager");
  py::dict out;
  out["idx"] = res.attr("get")("idx");
  // The tree's features hold category codes, so they are turned back into the user's values before
  // anyone looks at the rows.
  out["X"] = dm.attr("convert_encoded_data_to_user")(res["X"]);
  out["y"] = res.attr("get")("y");
  out["props"] = res.attr("get")("props");
  out["importance"] = res.attr("get")("importance");
  return out;
}

py::object prepare_encoded_data(std::vector<py::object>& v) {
  // Positions follow the argument list registered for `_prepare_encoded_data`, where 0 is the
  // service; inserting an argument there shifts every index here. Position 5, `model`, is not
  // read.
  svc::EncodeArgs a{v[1], v[2], v[3], v[4]};
  a.calc_replacements = v[6];
  a.model_params = v[7];
  a.sparse_threshold = v[8];
  py::object pp = v[9];
  // Callers may give the parameters as a dict or as a ready object; only a dict is converted.
  if (!pp.is_none() && PyDict_Check(pp.ptr())) pp = vm::global("PreprocessingParams").attr("from_dict")(pp);
  a.preprocessing_params = pp;
  return svc::encode_for_training(v[0], a);
}

// Rows in the user's form, encoded as the recorded model's training data was.
py::object encode_for_model(py::object self, py::object X) {
  py::object dm = self.attr("data_manager");
  py::object stage = getattr(self, "_fit_preprocessing_stage", py::str("auto"));
  // A model fitted on a stage other than 'auto' was not trained on the encoded matrix, so its rows
  // only need the user's frame form. A service without a recorded stage is treated as 'auto'.
  if (stage.is_none() || std::string(py::str(stage)) != "auto") return svc::user_frame(self, X);
  // The manager codes categories in place: work on a copy of the caller's rows.
  if (py::hasattr(X, "copy")) X = X.attr("copy")();
  py::object codes = dm.attr("_encode_categorical_data")(X);
  // The codes are brought to one float type, so the encoder gets a plain numeric matrix whatever
  // the column types were.
  codes = numpy().attr("asarray")(codes, "dtype"_a = "float64");
  py::object info = getattr(self, "preprocessing_info", py::none());
  // Reusing the parameters saved from training, instead of deriving them from the new rows, is
  // what keeps the columns in line with what the model learned. A handful of new rows may lack
  // categories that the training data had.
  py::object pp = vm::global("PreprocessingParams").attr("from_dict")(info);
  svc::EncodeArgs a{codes, py::none(), py::none(), py::dict()};
  a.params["preprocessing_stage"] = py::str("auto");
  a.preprocessing_params = pp;
  // The threshold of the fit is used again, with the same 0.01 as the default elsewhere in this
  // code.
  a.sparse_threshold = getattr(self, "_fit_sparse_threshold", py::float_(0.01));
  py::dict enc = svc::encode_for_training(self, a);
  // The data is ordered as row positions, features, targets, weights, as `get_tree_coreset`
  // unpacks it; only the features matter here.
  return py::tuple(enc["data"])[1];
}

}  // namespace

void add_retrieval_members(ClassBuilder& cb, ClassRefPtr ref) {
  cb.raw("get_coreset",
         telemetry_wrap(method(
             "get_coreset", svc::tree_coreset_specs(),
             [](std::vector<py::object>& v, py::dict&) -> py::object { return svc::call_get_coreset(v); },
             "The coreset of a tree level (0: the head): a dict with ind, X, y, w, n_represents, features_out, "
             "props. `preprocessing_stage` is 'original', 'user' or 'auto'.")));

  cb.raw("get_cleaning_samples",
         telemetry_wrap(method(
             "get_cleaning_samples", svc::tree_cleaning_specs(),
             [](std::vector<py::object>& v, py::dict&) -> py::object { return svc::call_get_cleaning_samples(v); },
             "The rows most worth a review, in descending order of importance: a dict with idx, X, y, props, "
             "importance.")));

  cb.def("_get_tree_coreset", &get_tree_coreset, py::arg("level") = 0, py::arg("seq_from") = py::none(),
         py::arg("seq_to") = py::none(), py::arg("preprocessing_stage") = py::none(),
         py::arg("sparse_threshold") = 0.01, py::arg("as_df") = false, py::arg("with_index") = false,
         py::arg("inverse_class_weight") = true, py::arg("return_preprocessing") = false,
         py::arg("purpose") = py::none());
  cb.def("_get_cleaning_samples", &get_cleaning_samples, py::arg("size") = py::none(),
         py::arg("class_size") = py::none(), py::arg("ignore_indices") = py::none(),
         py::arg("select_from_indices") = py::none(), py::arg("select_from_function") = py::none(),
         py::arg("ignore_seen_samples") = true);
  // The training frame's hook: a wrong positional count in the compiled wording.
  cb.def_decl("_get_coreset_internal", {"_get_coreset_internal", {{"self"}}, CallWording::compiled, "params"},
              [](std::vector<py::object>& v, py::dict& kw) -> py::object {
    py::object self = v[0];
    py::dict p = call_kwargs(kw);
    // Training needs the training coreset: a tree built for cleaning alone
    // holds unit-weight rows picked for review, not a sample of the data.
    py::dict trees = self.attr("trees");
    // Checked before `tree` is read, so a service built for cleaning alone gets this explanation
    // and not a fit on unsuitable rows.
    if (!trees.contains("training"))
      raise(PyExc_ValueError,
            "The service has no tree optimized for training: fit needs a service built with optimized_for "
            "'training' (or ['training', 'cleaning'])");
    // Keywords left out fall back to the head level and to inverse class weights. An explicit None
    // for `inverse_class_weight` counts as false here, unlike in `get_tree_coreset`.
    return self.attr("tree").attr("get_coreset")(
        "level"_a = p.attr("get")("level", 0),
        "inverse_class_weight"_a = truthy(p.attr("get")("inverse_class_weight", true)),
        "seq_from"_a = p.attr("get")("seq_from"), "seq_to"_a = p.attr("get")("seq_to"),
        "purpose"_a = p.attr("get")("purpose"));
  });
  // The order is a contract with `prepare_encoded_data`, which reads the values by position.
  std::vector<ArgSpec> enc{{"self"},
                           {"X"},
                           {"y"},
                           {"weights", py::none()},
                           {"params", py::none()},
                           {"model", py::none(), true},
                           {"calc_replacements", py::bool_(false), true},
                           {"model_params", py::none(), true},
                           {"sparse_threshold", py::float_(0.01), true},
                           {"preprocessing_params", py::none(), true}};
  cb.raw("_prepare_encoded_data",
         method("_prepare_encoded_data", enc,
                [](std::vector<py::object>& v, py::dict&) -> py::object { return prepare_encoded_data(v); }));

  // The public method reads the fit flags and computes the stage; a mixin's
  // public method that has done so reaches the body natively.
  svc::CheckedBody fit_body = [](std::vector<py::object>& v, py::dict& model_params,
                                 const svc::Checked& c) -> py::object {
    py::object self = v[0];
    svc::check_model_arg(v[4]);
    py::object st = v[6];
    // Runs before the stage is worked out and before any training, so a service without a tree
    // stops here.
    self.attr("_requires_tree")();
    // `c.stage` is an empty handle, not None, when nobody has computed the stage yet; only then is
    // the service asked for its default.
    py::object stage = c.stage ? c.stage : self.attr("_get_default_preprocessing_stage")(v[5], v[4]);
    // When `_fit` has a native body it is called directly and receives the flags in `c`; otherwise
    // the call goes through the Python attribute. Both routes must carry the same values, so an
    // argument added to one has to be added to the other.
    if (const svc::NativeEntry* e = svc::native_entry(self, "_fit")) {
      // The order here is what the native body reads by position: service, model, model
      // parameters, coreset parameters, sparse threshold.
      std::vector<py::object> fv{self, v[4], py::dict(model_params), training_record(self), st};
      py::dict params;
      params["level"] = v[1];
      params["seq_from"] = v[2];
      params["seq_to"] = v[3];
      params["preprocessing_stage"] = stage;
      return e->body(fv, params, c);
    }
    return self.attr("_fit")("model"_a = v[4], "model_params"_a = py::dict(model_params),
                             "coreset_params"_a = training_record(self), "sparse_threshold"_a = st,
                             "level"_a = v[1], "seq_from"_a = v[2], "seq_to"_a = v[3],
                             "preprocessing_stage"_a = stage);
  };
  cb.raw("fit",
         svc::with_native(
             telemetry_wrap(method(
                 "fit", svc::tree_fit_specs(),
                 [fit_body](std::vector<py::object>& v, py::dict& model_params) -> py::object {
                   // A call from Python has no flags yet, so they are read here; a native caller
                   // enters `fit_body` directly with its own.
                   return fit_body(v, model_params, svc::entry_flags(v[0]));
                 },
                 "Trains a model on the coreset of `level` (the service's model class unless `model` is given) "
                 "and keeps it for predict; extra keywords go to the model.",
                 true)),
             fit_body));
  // The recorded model remembers how its training data was encoded.
  cb.def(
      "_fit_after",
      [ref](py::object self, py::args args, py::kwargs kwargs) {
        // The class is looked up through `ref` when the method runs, since it is still being put
        // together while its members are added. The parent runs first, so if it fails the stage
        // recorded by the previous fit stays.
        py::object out = super(ref->get(), self).attr("_fit_after")(*args, **kwargs);
        // `params` may come as the second positional argument or by keyword; if it is in neither
        // place, the lookup raises an error.
        py::object params = args.size() > 1 ? py::object(args[1]) : py::object(kwargs["params"]);
        py::object stage = params.attr("get")("preprocessing_stage");
        // `encode_for_model` reads this at prediction time. A missing stage is recorded as 'auto',
        // the same default that is used there.
        self.attr("_fit_preprocessing_stage") = stage.is_none() ? py::object(py::str("auto")) : stage;
        return out;
      });
  cb.raw("predict", telemetry_wrap(method("predict", {{"self"}, {"X"}}, [](std::vector<py::object>& v, py::dict&) {
           // The order matters: the call is checked, then the columns are matched to the features,
           // and only then are the rows encoded, because encoding relies on the training column
           // order.
           py::object X = svc::align_new_rows(v[0], v[0].attr("_check_predict_call")(v[1]));
           return svc::decode_predictions(v[0].attr("model"), v[0].attr("_predict")(encode_for_model(v[0], X)));
         }, "Predictions of the trained model for rows in the user's form (a data frame's columns are matched "
            "to the features by name; an array is taken by position).")));
  cb.raw("predict_proba",
         telemetry_wrap(method("predict_proba", {{"self"}, {"X"}}, [](std::vector<py::object>& v, py::dict&) {
           // Prepares rows exactly as `predict` does, but leaves the result undecoded: it holds
           // probabilities and no labels.
           py::object X = svc::align_new_rows(v[0], v[0].attr("_check_predict_call")(v[1]));
           return v[0].attr("_predict_proba")(encode_for_model(v[0], X));
         }, "Class probabilities of the trained model for rows in the user's form, one column per class in "
            "the sorted order of the labels.")));
}

}  // namespace vm::tsvc

// velmora.services.coreset._base: `CoresetService`, the base of the services
// that build one coreset over all their data (no tree).
#include "interop/signed.hpp"
#include "velmora/services/_encode.hpp"
#include "velmora/services/_new_rows.hpp"
#include "velmora/services/_shared.hpp"

namespace vm::csvc {

namespace {

using vm::ArgSpec;

// Samples one weighted coreset from all rows, keeps it in memory and serves training, cleaning and
// saving from it. The public build methods check their arguments, replace a data manager that
// already holds data and hand over to inherited methods; `build_internal` joins the batches,
// encodes them, samples and commits. It sets `coreset`, `_coreset_rows` (the sampled rows) and
// `_built_rows` (every encoded row) together, and `post_load` restores the same three. A `coreset`
// of None means nothing is built, and the methods that need one raise until a build or load has
// set it.
const char* const kCls = "CoresetService";

// `telemetry` is among the names the module body gives to `bind_imports`, which runs before the
// first method is wrapped.
py::object telemetry_wrap(py::object m) { return vm::global("telemetry")(m); }

// The body gets its arguments as a vector in the order of `specs`, with `self` at index 0. Adding
// or moving a spec therefore shifts the `v[i]` indexes used in that body. `var_keyword` is for
// methods such as `fit` that also take free keywords, delivered in the separate dict.
py::object method(const char* name, std::vector<ArgSpec> specs, SignedBody body, const char* doc = nullptr,
                  bool var_keyword = false) {
  return make_signed_method(kCls, name, std::move(specs), std::move(body), doc, var_keyword);
}

// The indexes follow the order of `base_ctor_specs`. `super` starts from this class and not from
// the type of `self`; with the latter, a subclass instance would find this same constructor again
// and recurse without end.
void init(ClassRefPtr ref, std::vector<py::object>& v) {
  py::object self = v[0];
  super(ref->get(), self)
      .attr("__init__")("data_manager"_a = v[1], "data_params"_a = v[2], "coreset_size"_a = v[3],
                        "coreset_params"_a = v[4], "sample_all"_a = v[5], "working_directory"_a = v[6],
                        "cache_dir"_a = v[7], "chunk_by"_a = v[8]);
  self.attr("coreset") = py::none();
  // Written before the deep copy below, so that the copy carries the flag too.
  self.attr("data_manager").attr("data_params").attr("is_classification") = self.attr("is_classification");
  // A deep copy, so later changes to the manager's live parameters do not reach this snapshot of
  // what the user gave.
  self.attr("_user_data_params") = import("copy").attr("deepcopy")(self.attr("data_manager").attr("data_params"));
}

// Every build starts over on a manager that holds no data.
void fresh_manager(py::object self) {
  py::object dm = self.attr("data_manager");
  py::object ds = getattr(dm, "dataset_schema", py::none());
  // Feature columns in the schema are the sign of a manager that has taken in data. On a first
  // build there are none, and the manager made by the constructor is kept.
  if (ds.is_none() || !truthy(getattr(ds, "features_cols", py::none()))) return;
  svc::replace_data_manager(self);
  // The old coreset goes with the old manager. If the build then fails, the service reports that
  // it has no coreset instead of pairing the old one with an empty manager.
  self.attr("coreset") = py::none();
}

// Turns the `coreset_size` setting into a row count for `build`. `n` is the number of encoded
// rows. Only the per-class form also writes to `sample_kw`, which the caller passes on as extra
// keywords.
py::object size_for(py::object self, long long n, py::object X, py::dict& sample_kw) {
  py::object size = self.attr("coreset_size");
  if (PyDict_Check(size.ptr())) {
    // For {"a": 100, "b": 50} the count is 150 and the dict itself goes on as `class_size`. Values
    // that are not integers add nothing to the total but stay in the dict.
    long long total = 0;
    for (auto kv : py::reinterpret_borrow<py::dict>(size))
      if (PyLong_Check(kv.second.ptr())) total += kv.second.cast<long long>();
    sample_kw["class_size"] = size;
    return py::int_(total);
  }
  // A fraction of the rows, cut down to a whole number: 0.1 of 1234 rows gives 123.
  if (PyFloat_Check(size.ptr())) return py::int_(static_cast<long long>(size.cast<double>() * static_cast<double>(n)));
  // A count is capped at the rows there are: 500 asked of 300 rows gives 300.
  if (PyLong_Check(size.ptr())) return py::int_(std::min<long long>(size.cast<long long>(), n));
  // No usable size was set, so the default is worked out from the number of classes, features and
  // rows. This reads the second dimension of `X`, which must therefore be two-dimensional.
  py::object dp = self.attr("data_manager").attr("data_params");
  py::object d = import_attr("velmora.core.common", "default_coreset_size")(
      "n_classes"_a = getattr(dp, "n_classes", py::none()), "n_features"_a = X.attr("shape")[py::int_(1)],
      "n_instances"_a = py::int_(n));
  return d["coreset_size"];
}

// These services sample one coreset straight from the rows: a missing or an
// infinite feature or target would end up in the coreset (NaN even as a
// class), so such rows are refused before anything is built.
void refuse_non_finite(py::object self, py::object X, py::object y) {
  py::object np = numpy();
  py::object pd = import("pandas");
  py::list inf;
  // `isna` finds NaN and None but does not count infinities, so both are listed here for `isin`.
  inf.append(py::float_(INFINITY));
  inf.append(py::float_(-INFINITY));
  auto bad_columns = [&](py::object A) -> py::object {
    // Going through a data frame lets the test work on object columns with text or None in them,
    // where NumPy's own `isnan` raises TypeError.
    py::object df = pd.attr("DataFrame")(A);
    py::object mask = df.attr("isna")().attr("__or__")(df.attr("isin")(inf));
    // Gives the positions of the columns with at least one bad value, not the rows.
    return np.attr("flatnonzero")(mask.attr("any")("axis"_a = 0).attr("to_numpy")());
  };
  // Sparse matrices are not examined, since `asarray` would not turn one into a numeric table. The
  // checks inside apply to two-dimensional input only.
  if (!X.is_none() && !vm::is_sparse(X)) {
    py::object A = np.attr("asarray")(X);
    if (py::len(A.attr("shape")) == 2) {
      py::list bad = bad_columns(A).attr("tolist")();
      if (py::len(bad) > 0) {
        py::list names;
        py::object fo = self.attr("data_manager").attr("data_params").attr("features");
        py::list features = fo.is_none() ? py::list() : py::list(fo);
        for (auto j : bad) {
          const auto i = j.cast<size_t>();
          // A feature name is used only if there are exactly as many names as columns; otherwise a
          // name could point at the wrong column. The fallback is the position counted from zero,
          // such as "column 3".
          names.append(i < py::len(features) && py::len(features) == static_cast<size_t>(as_i64(A.attr("shape")[py::int_(1)]))
                           ? py::object(features[i].attr("name"))
                           : py::object(py::str("column " + std::to_string(i))));
        }
        raise(PyExc_ValueError, "X holds missing (NaN) or infinite values in " + svc::quoted_names(names) +
                                    ": a service without a tree needs complete data; fill or drop those rows first "
                                    "(the tree services handle missing values)");
      }
    }
  }
  if (!y.is_none()) {
    // As a single column, `y` gives either no bad position or one, so the length alone decides.
    // Text labels work too, and a None among them counts as missing.
    py::object A = np.attr("asarray")(y).attr("reshape")(-1, 1);
    if (py::len(bad_columns(A)) > 0)
      raise(PyExc_ValueError,
            "y holds missing (NaN) or infinite values: a service without a tree needs a target in every row; "
            "fill or drop those rows first");
  }
}

// Does the actual build from the batches. Three sets of row numbers are in play: rows of the
// joined input, rows that came out of the encoding, and rows picked by the coreset. `positions`
// links the second to the first.
py::object build_internal(py::object self, py::object datasets, py::kwargs) {
  py::object np = numpy();
  py::list all(datasets);
  if (py::len(all) == 0) raise(PyExc_ValueError, "No data was given to build from");
  // The four parts are parallel: entry i of each belongs to the same joined row. `y` and `props`
  // may be None.
  py::tuple joined = import_attr("velmora.data.common", "concat_arrays")(all);
  py::object ind = joined[0], X = joined[1], y = joined[2], props = joined[3];
  // `build` has already run these three checks on arrays, but frames, files and plain lists are
  // first checked here.
  refuse_non_finite(self, X, y);
  vm::svc::refuse_too_large(self, X);
  vm::svc::refuse_mixed_labels(self, y);
  py::object dm = self.attr("data_manager");
  dm.attr("set_cat_encoding_method")(self.attr("is_supervised"));
  svc::EncodeArgs a{X, y, py::none(), py::dict()};
  a.params["preprocessing_stage"] = py::str("auto");
  py::dict enc = svc::encode_for_training(self, a);
  auto data = unpack(enc["data"], 4);
  py::object positions = data[0];
  // Counts the encoded rows, not the joined ones, so a fractional or capped size refers to rows
  // that can be sampled.
  const long long n = static_cast<long long>(py::len(positions));
  py::dict sample_kw;
  py::object size = size_for(self, n, X, sample_kw);
  py::object coreset = self.attr("coreset_cls")(**py::dict(self.attr("coreset_params").attr("to_dict")()));
  py::object sample_all = self.attr("sample_all");
  coreset.attr("build")("X"_a = data[1], "y"_a = data[2], "w"_a = data[3], "coreset_size"_a = size,
                        "sample_all"_a = sample_all.is_none() ? py::object(py::none()) : py::object(py::list(sample_all)),
                        **sample_kw);
  auto iw = unpack(coreset.attr("get_index_weights")(), 2);
  // The coreset answers in positions among the encoded rows, which must be mapped back to joined
  // rows. With `positions` [0, 2, 5, 7] and picks [1, 3], `rows` is [2, 7]. Using the picks
  // directly would take the wrong rows whenever the two numberings differ.
  py::object rows = np.attr("asarray")(positions)[iw[0]];
  // The rows are taken from the joined input and not from the encoded `data`, so the dataset holds
  // the stored form of the features.
  py::object ds = import_attr("velmora.data.common", "Dataset")(
      np.attr("asarray")(ind)[rows], np.attr("asarray")(X)[rows], y.is_none() ? y : py::object(np.attr("asarray")(y)[rows]),
      props.is_none() ? props : py::object(np.attr("asarray")(props)[rows]));
  dm.attr("save_selected_samples")(ds, ds.attr("ind"), "node_id"_a = "coreset");
  dm.attr("commit")();
  py::dict kept;
  kept["ind"] = ds.attr("ind");
  kept["X"] = ds.attr("X");
  kept["y"] = ds.attr("y");
  // The weights are in the order of the picks, the same order as the rows above, so the two must
  // not be sorted or filtered separately.
  kept["w"] = np.attr("asarray")(iw[1], "dtype"_a = "float64");
  // The service's own attributes are set only after the manager has committed, so an error in
  // sampling or saving does not leave a half-recorded build.
  self.attr("coreset") = coreset;
  self.attr("_coreset_rows") = kept;
  // The built rows (stored form), for cleaning samples by position.
  py::dict built;
  // Indexed by `positions`, so entry i here is encoded row i. With `positions` [0, 2, 5, 7], entry
  // 2 is joined row 5. This holds all encoded rows, which `cleaning` needs because it can return
  // rows outside the coreset.
  built["ind"] = np.attr("asarray")(ind)[positions];
  built["X"] = np.attr("asarray")(X)[positions];
  built["y"] = y.is_none() ? y : py::object(np.attr("asarray")(y)[positions]);
  self.attr("_built_rows") = built;
  return py::none();
}

// Guards the methods that read the coreset or its rows. Those row attributes do not exist before
// the first build or load, so reading them first would raise AttributeError instead of this
// message.
py::object requires_coreset(py::object self) {
  if (self.attr("coreset").is_none())
    raise(PyExc_ValueError, "The service holds no coreset: build the service first (build, build_from_df or build_from_file)");
  return self.attr("coreset");
}

// Asks the coreset for positions and their importance, then looks the positions up in the built
// rows.
py::object cleaning(py::object self, py::object size, py::object class_size) {
  py::object coreset = requires_coreset(self);
  auto v = unpack(self.attr("validate_cleaning_samples_arguments")(self.attr("is_classification"), size, class_size), 4);
  // An empty or missing `class_size` is passed on as None.
  py::object cs = truthy(v[1]) ? v[1] : py::object(py::none());
  auto ps = unpack(coreset.attr("get_cleaning_samples")("size"_a = v[0], "class_size"_a = cs, "sample_all"_a = v[3]), 2);
  // The explicit integer type matters for an empty result: an empty list would otherwise become a
  // float array, which NumPy refuses as an index.
  py::object pos = numpy().attr("asarray")(ps[0], "dtype"_a = "int64");
  py::dict built = self.attr("_built_rows");
  py::object dm = self.attr("data_manager");
  py::dict out;
  out["idx"] = built["ind"][pos];
  // The built rows are in stored form, so the features are turned back into the user's form before
  // they are returned. `importance` below follows the same order as `pos`.
  out["X"] = dm.attr("convert_encoded_data_to_user")(built["X"][pos]);
  out["y"] = built["y"].is_none() ? py::object(py::none()) : py::object(built["y"][pos]);
  out["importance"] = ps[1];
  return out;
}

// Prepares the row dicts for JSON; `as_arrays` is the reverse.
py::object as_lists(py::dict d) {
  py::dict out;
  for (auto kv : d) {
    py::object v = py::reinterpret_borrow<py::object>(kv.second);
    out[kv.first] = v.is_none() ? v : py::object(numpy().attr("asarray")(v).attr("tolist")());
  }
  return out;
}

py::dict as_arrays(py::object d) {
  py::dict out;
  for (auto kv : py::reinterpret_borrow<py::dict>(d)) {
    py::object v = py::reinterpret_borrow<py::object>(kv.second);
    // None has to stay None: `asarray` would wrap it in a zero-dimensional array, and the test for
    // a missing `y` in `cleaning` would no longer see it. Types are inferred again from the lists,
    // so they may differ from those before saving.
    out[kv.first] = v.is_none() ? v : py::object(numpy().attr("asarray")(v));
  }
  return out;
}

// New rows in the form the model was trained on: the stored form, with
// categorical and text columns as the codes the build gave their values.
py::object rows_for_model(py::object self, py::object X) {
  // The call is checked first, then the rows are aligned with the features; both steps come before
  // the column positions of `X` are relied on.
  X = vm::svc::align_new_rows(self, self.attr("_check_predict_call")(X));
  py::object dm = self.attr("data_manager");
  py::object cats = dm.attr("data_params_internal").attr("categorical_features_");
  py::object np = numpy();
  // Without categorical features there is nothing to code, so the rows leave by this branch
  // without the copy made further down.
  if (cats.is_none() || !truthy(cats)) {
    // Lists and other array-likes reach the model as an array, as the tree
    // services hand them on; frames, arrays and sparse matrices as they are.
    if (!vm::svc::is_frame(X) && !vm::is_sparse(X) && !py::isinstance(X, np.attr("ndarray")))
      X = np.attr("asarray")(X);
    return X;
  }
  // The manager codes categories in place: work on a copy of the caller's rows.
  X = vm::svc::is_frame(X) ? py::object(X.attr("copy")()) : py::object(np.attr("array")(X, "dtype"_a = "object"));
  // Once the categories are codes the object table can become one numeric matrix; text left in it
  // would make this conversion raise ValueError.
  return np.attr("asarray")(dm.attr("_encode_categorical_data")(X), "dtype"_a = "float64");
}

void post_save(py::object self, py::object save_dir) {
  // Without a coreset no file is written, and `post_load` takes the missing file to mean the same.
  // A service saved before its first build therefore loads as one without a coreset.
  if (self.attr("coreset").is_none()) return;
  // The keys "coreset", "rows" and "built" are read back by `post_load`, so a change here needs
  // the same change there.
  py::dict doc;
  doc["coreset"] = self.attr("coreset").attr("to_dict")("to_list"_a = true);
  doc["rows"] = as_lists(self.attr("_coreset_rows"));
  doc["built"] = as_lists(self.attr("_built_rows"));
  svc::write_json(import_attr("pathlib", "Path")(save_dir).attr("joinpath")("coreset.json"), doc, vm::global("NumpyEncoder"));
}

void post_load(py::object self, py::object load_dir) {
  py::object path = import_attr("pathlib", "Path")(load_dir).attr("joinpath")("coreset.json");
  if (!truthy(path.attr("exists")())) return;
  py::dict doc = svc::read_saved_json(path);
  // The coreset class gets the same keywords as in the build. `coreset_params` must therefore
  // already hold the saved settings when this hook runs.
  self.attr("coreset") = self.attr("coreset_cls").attr("from_dict")(
      doc["coreset"], **py::dict(self.attr("coreset_params").attr("to_dict")()));
  self.attr("_coreset_rows") = as_arrays(doc["rows"]);
  self.attr("_built_rows") = as_arrays(doc["built"]);
}

}  // namespace

}  // namespace vm::csvc

VM_MODULE(_base, m) {
  using namespace vm::csvc;
  m.doc() = "The base of the services that build one coreset over all their data.";
  // Has to come first: the class below reads its base from the module attribute bound here.
  vm::svc::bind_imports(m, {{"velmora.services._bristane", {"CoresetServiceBase", "DataManagerT"}},
                           {"velmora.utils", {"telemetry"}},
                           {"velmora.services.helpers", {"NumpyEncoder"}}});

  vm::ClassBuilder cb(m, "CoresetService", py::make_tuple(m.attr("CoresetServiceBase")),
                      "Base of the services that build one coreset over all their data.");
  // The constructor needs the class for `super`, yet it is created before the class is finished.
  // It keeps this reference and asks it for the class at call time.
  vm::ClassRefPtr ref = cb.ref();
  cb.raw("__init__", method("__init__", vm::svc::base_ctor_specs(), [ref](std::vector<py::object>& v, py::dict&) -> py::object {
           init(ref, v);
           return py::none();
         }, "Create the service; nothing is read or built until a build."));

  // Shared first step of the three build methods. The order matters: `verbose` and the coreset
  // size are checked while the old coreset is still there, and `verbose` is stored last because
  // `fresh_manager` may have put a new manager in place.
  auto verbose_to_manager = [](py::object self, py::object verbose) {
    vm::check_int("verbose", verbose, false);
    vm::svc::check_usable_coreset_size(self);
    fresh_manager(self);
    self.attr("data_manager").attr("verbose") = verbose;
  };
  cb.raw("build", telemetry_wrap(method(
                      "build",
                      {{"self"}, {"X"}, {"y", py::none()}, {"indices", py::none()}, {"props", py::none()},
                       {"chunk_by", py::none(), true}, {"copy", py::bool_(false), true}, {"verbose", py::int_(1), true}},
                      [verbose_to_manager](std::vector<py::object>& v, py::dict&) -> py::object {
                        // Arrays are checked before the old coreset is let go.
                        if (py::hasattr(v[1], "shape")) {
                          // Input without a shape, such as a list, skips these checks and meets
                          // them in `build_internal`, by which time the old coreset is gone.
                          refuse_non_finite(v[0], v[1], v[2]);
                          vm::svc::refuse_too_large(v[0], v[1]);
                          vm::svc::refuse_mixed_labels(v[0], v[2]);
                        }
                        verbose_to_manager(v[0], v[7]);
                        return v[0].attr("_build")(v[0].attr("_convert_build_params")(v[1], v[2], v[3], v[4]),
                                                   "copy"_a = v[6], "chunk_by"_a = v[5]);
                      },
                      "Builds the coreset from arrays (features, targets, row indexes, properties).")));
  cb.raw("build_from_df",
         telemetry_wrap(method("build_from_df",
                               {{"self"}, {"datasets"}, {"target_datasets", py::none()}, {"chunk_by", py::none(), true},
                                {"copy", py::bool_(false), true}, {"verbose", py::int_(1), true}},
                               [verbose_to_manager](std::vector<py::object>& v, py::dict&) -> py::object {
                                 verbose_to_manager(v[0], v[5]);
                                 return v[0].attr("_build_from_df")(v[1], v[2], "copy"_a = v[4], "chunk_by"_a = v[3]);
                               },
                               "Builds the coreset from data frames, with optional target frames.")));
  cb.raw("build_from_file",
         telemetry_wrap(method("build_from_file",
                               {{"self"}, {"file_path"}, {"target_file_path", py::none()},
                                {"reader_f", vm::import_attr("pandas", "read_csv"), true},
                                {"reader_kwargs", py::none(), true}, {"reader_chunk_size_param_name", py::none(), true},
                                {"chunk_by", py::none(), true}, {"verbose", py::int_(1), true}},
                               [verbose_to_manager](std::vector<py::object>& v, py::dict&) -> py::object {
                                 // Checked ahead of the shared step, so a wrong type leaves the
                                 // earlier coreset in place.
                                 vm::check_str("reader_chunk_size_param_name", v[5], true);
                                 verbose_to_manager(v[0], v[7]);
                                 return v[0].attr("_build_from_file")(v[1], v[2], "reader_f"_a = v[3],
                                                                      "reader_kwargs"_a = v[4], "chunk_by"_a = v[6]);
                               },
                               "Builds the coreset from files or directories of files read by `reader_f`.")));
  cb.def("_build_internal", &build_internal, py::arg("datasets"));
  cb.def(
      "get_coreset", [](py::object self) { return requires_coreset(self).attr("get_index_weights")(); },
      "The coreset as (positions within the built rows, weights).");
  // The training frame's hook: a wrong positional count in the compiled wording.
  cb.def_decl("_get_coreset_internal",
              {"_get_coreset_internal", {{"self"}}, vm::CallWording::compiled, "params"},
              [](std::vector<py::object>& v, py::dict&) -> py::object {
                requires_coreset(v[0]);
                // This is the stored dict and not a copy, so changes made by the caller show up in
                // later calls and in a save.
                return py::dict(v[0].attr("_coreset_rows"));
              });
  cb.raw("fit", telemetry_wrap(method("fit", {{"self"}, {"model", py::none()}},
                                      [](std::vector<py::object>& v, py::dict& mp) -> py::object {
                                        // Both checks run before training starts: first that there
                                        // is a coreset, then that the model argument is
                                        // acceptable. `mp` holds the free keywords meant for the
                                        // model.
                                        requires_coreset(v[0]);
                                        vm::svc::check_model_arg(v[1]);
                                        return v[0].attr("_fit")("model"_a = v[1], "model_params"_a = mp,
                                                                 "sparse_threshold"_a = py::none());
                                      },
                                      "Trains a model on the coreset; extra keywords go to the model.", true)));
  // Predictions are decoded with the help of the model before they are returned, while
  // `predict_proba` hands its result back as it comes. Both prepare their rows through
  // `rows_for_model`, so a change there affects the two alike.
  cb.def("predict", [](py::object self, py::object X) {
           return vm::svc::decode_predictions(self.attr("model"), self.attr("_predict")(rows_for_model(self, X)));
         }, py::arg("X"),
         "Predictions of the trained model (a data frame's columns are matched to the features by name).");
  cb.def("predict_proba", [](py::object self, py::object X) {
           return self.attr("_predict_proba")(rows_for_model(self, X));
         }, py::arg("X"),
         "Class probabilities of the trained model, one column per class in the sorted order of the labels.");
  cb.raw("get_cleaning_samples",
         telemetry_wrap(method("get_cleaning_samples", {{"self"}, {"size", py::none()}, {"class_size", py::none()}},
                               [](std::vector<py::object>& v, py::dict&) -> py::object {
                                 return cleaning(v[0], v[1], v[2]);
                               },
                               "The rows most worth a review: a dict with idx, X, y, importance.")));
  cb.def(
      "save",
      [](py::object self, py::object dir_path, py::object name, py::object override_) {
        // Runs before `_save`, so a service that fails this check stops before the saving begins.
        self.attr("_check_savable")();
        return self.attr("_save")(dir_path, name, override_, "is_tree"_a = false);
      },
      py::arg("dir_path") = py::none(), py::arg("name") = py::none(), py::arg("override") = false,
      "Saves the service into a directory under `dir_path` (named by `name` and the time, or by "
      "`name` alone with `override`); returns its path.");
  vm::svc::def_load(cb, "Loads a service that `save` wrote under `dir_path` (by `name`, else the class's save name).");
  cb.def("_post_save", &post_save, py::arg("save_dir"));
  cb.def("_post_load", &post_load, py::arg("load_dir"));
  cb.finish();
}

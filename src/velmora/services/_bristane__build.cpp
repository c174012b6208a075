// The build pipelines of the service base: arrays, data frames, files,
// TensorFlow datasets and tensors become one lazy stream of preprocessed
// datasets handed to the build hook `_build_internal`.
#include "_bristane_internal.hpp"

namespace vm::svc {

namespace {

// Turns build input into a stream of datasets and hands it, with the build keywords, to the
// service's `_build_internal`. Array input goes through `build`: fields are checked, `chunk_by` is
// settled, copies are made on request, and the data manager is set up from the first dataset
// before preprocessing. File, TensorFlow and tensor input is made into data frames and joins
// `build_from_df`, which pairs features with targets and checks the processed result. The stages
// are lazy, so a check on a dataset raises when that dataset is pulled. The main steps are looked
// up on `self`, so a subclass can replace one.
py::object helpers(const char* name) { return vm::global("data_helpers").attr(name); }

py::object next_or_sentinel(py::handle it) {
  PyObject* x = PyIter_Next(it.ptr());
  // PyIter_Next returns null both at the end and on failure; only the pending Python error tells
  // the two apart, so it must be tested before the end marker is returned.
  if (!x) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return sentinel();
  }
  return py::reinterpret_steal<py::object>(x);
}

// Gives tuples in the order indices, X, y, props, which `field_argument` relies on to name a bad
// value. A single dataset becomes one tuple, while a collection is zipped item by item.
py::object convert_build_params(py::object X, py::object y, py::object indices, py::object props) {
  if (truthy(helpers("is_dataset")(X))) return py::make_tuple(indices, X, y, props);
  auto or_empty = [](py::object v) { return v.is_none() ? py::object(py::list()) : v; };
  // The longest input sets the number of tuples and gaps become None: X=[a, b] with no other
  // argument gives (None, a, None, None) and (None, b, None, None).
  return import("itertools").attr("zip_longest")(or_empty(indices), X, or_empty(y), or_empty(props));
}

// Raises the ValueError `text` unchanged, with the argument it concerns in
// an exception note (tracebacks show it).
[[noreturn]] void raise_naming(const std::string& text, const std::string& argument) {
  py::object err = py::reinterpret_borrow<py::object>(PyExc_ValueError)(text);
  err.attr("add_note")("The value was given as `" + argument + "`.");
  // The instance carrying the note is made the pending error, because error_already_set takes over
  // whatever is pending; raising from the text alone would lose the note.
  PyErr_SetObject(PyExc_ValueError, err.ptr());
  throw py::error_already_set();
}

// `argument` names the build argument the value came in (empty: unknown).
py::object check_field(py::object d, const std::string& argument) {
  // None stands for an optional field that was not given, so it passes here and the caller decides
  // whether it may be absent.
  if (d.is_none()) return d;
  if (!truthy(helpers("is_ndarray")(d))) {
    const std::string text = "All arrays must be numpy arrays. Found array of type " +
                             std::string(py::str(py::type::handle_of(d).attr("__name__")));
    if (argument.empty()) raise(PyExc_ValueError, text);
    raise_naming(text, argument);
  }
  return helpers("to_ndarray")(d);
}

py::object check_dataset(py::object d) { return check_field(d, ""); }

// The build argument of each position of a dataset tuple.
std::string field_argument(size_t pos) {
  static const char* const names[] = {"indices", "X", "y", "props"};
  // A position past the four known ones gives an empty name, and `check_field` then raises its
  // error without a note.
  return pos < 4 ? names[pos] : std::string();
}

py::object norm_datasets(py::object self, py::object datasets) {
  // A bare tuple is one dataset, not a collection of them; without the wrapping its fields would
  // be walked as if each were a dataset.
  if (PyTuple_Check(datasets.ptr())) {
    py::list one;
    one.append(datasets);
    datasets = one;
  }
  py::cpp_function to_dset([self](py::object d) {
    py::list fields;
    size_t pos = 0;
    // Fields are checked in tuple order while `pos` counts along, so a list at position 2 is
    // reported as given in `y`.
    for (auto e : d) fields.append(check_field(py::reinterpret_borrow<py::object>(e), field_argument(pos++)));
    py::object ds = vm::global("Dataset")(*fields);
    py::object y = ds.attr("y");
    if (truthy(self.attr("is_supervised")) && y.is_none())
      raise(PyExc_ValueError, "Missing target (y). Please provide target data.");
    // A two-dimensional target is flattened before the row counts are compared and before later
    // stages see it; `y` is read again so the checks below use the new array.
    if (!y.is_none() && y.attr("ndim").cast<int>() == 2) {
      ds = ds.attr("_replace")("y"_a = helpers("y_to1d")(y));
      y = ds.attr("y");
    }
    py::object X = ds.attr("X");
    helpers("check_real_features")(X);
    if (py::len(X.attr("shape")) != 2)
      raise(PyExc_ValueError, "Feature data must have shape of (`n_samples`,`n_features`).");
    if (!y.is_none() && !y.attr("shape")[py::int_(0)].equal(X.attr("shape")[py::int_(0)]))
      raise(PyExc_ValueError, kDifferingSamples);
    // The row count of X is the reference for the checks below, and zero rows are refused even
    // when the other fields are just as empty.
    const auto n = X.attr("shape")[py::int_(0)].cast<long long>();
    if (n == 0) raise(PyExc_ValueError, "`X` holds no rows: there is nothing to build from");
    // Row indexes and properties go with the rows of X one to one.
    for (const char* field : {"ind", "props"}) {
      py::object a = ds.attr(field);
      if (a.is_none()) continue;
      // A zero-dimensional array has an empty shape, so reading its first entry below would fail
      // with an index error instead of this message.
      if (py::len(a.attr("shape")) == 0)
        raise(PyExc_ValueError, std::string("`") + (field[0] == 'i' ? "indices" : "props") +
                                    "` must hold one entry per row of `X`, got a scalar");
      // With 100 rows in X and 99 indices the message reads "`indices` has 99 rows but `X` has
      // 100". The field is called `ind` inside the dataset but `indices` in the build arguments.
      const auto m = a.attr("shape")[py::int_(0)].cast<long long>();
      if (m != n)
        raise(PyExc_ValueError, std::string("`") + (field[0] == 'i' ? "indices" : "props") + "` has " +
                                    std::to_string(m) + " rows but `X` has " + std::to_string(n));
    }
    return ds;
  });
  return lazy_map(to_dset, datasets);
}

// Settles one chunking value from three sources: the sequence column's setting, the build argument
// and the service's own attribute. `build` and `build_from_df` write the result back into their
// keywords.
py::object make_chunk_by_params(py::object self, py::object chunk_by) {
  py::object seq = self.attr("data_manager").attr("data_params").attr("seq_column");
  py::object seq_chunk_by = py::none();
  // The sequence setting is represented by the marker string "seq_column", not by its own value.
  if (!seq.is_none() && truthy(seq.attr("get")("chunk_by"))) seq_chunk_by = py::str("seq_column");
  py::object own = self.attr("chunk_by");
  // The conflict test asks for None, not for truth: an empty list in the argument or on the
  // service still counts as defined beside a sequence setting.
  if (!seq_chunk_by.is_none() && (!chunk_by.is_none() || !own.is_none()))
    raise(PyExc_ValueError,
          "Both `chunk_by` and `seq_column.chunk_by` are defined. Please remove one of them.");
  // The first truthy value wins, so an empty `chunk_by` argument falls through to the service's
  // own value.
  for (py::object v : {seq_chunk_by, chunk_by, own})
    if (truthy(v)) return v;
  return own;
}

py::object copy_one(py::object e) {
  // Tuple subclasses match too and come out as plain tuples, so a copied dataset is to be read by
  // position, as `preprocess_datasets` does. None fields have no `copy` and are kept.
  if (PyList_Check(e.ptr()) || PyTuple_Check(e.ptr())) {
    py::list out;
    for (auto v : e) out.append(v.is_none() ? py::object(py::none()) : py::object(v.attr("copy")()));
    return py::tuple(out);
  }
  return e.attr("copy")();
}

py::object copy_datasets(py::object datasets) {
  return lazy_map(py::cpp_function(&copy_one), datasets);
}

// Whether this build appends to a manager that holds data already: then the
// manager is not initialised again (its storage, schema and index go on).
bool appends(py::object self, const py::dict& params) {
  // Without a truthy `partial` the build starts afresh, even on a manager that already holds data.
  if (!params.contains("partial") || !truthy(params["partial"])) return false;
  // A partial build on a manager with no feature columns yet counts as a first build, so the
  // manager still gets initialised.
  py::object ds = getattr(self.attr("data_manager"), "dataset_schema", py::none());
  return !ds.is_none() && truthy(getattr(ds, "features_cols", py::none()));
}

py::object preprocess_datasets(py::object self, py::object datasets, py::kwargs kwargs) {
  py::object it = py::iter(datasets);
  // Pulling the first dataset runs its checks before the manager is touched, so bad or absent data
  // is refused with the manager not yet initialised by this build.
  py::object first = next_or_sentinel(it);
  if (first.is(sentinel())) raise(PyExc_ValueError, "No data was given to build from");
  py::list head;
  head.append(first);
  // The dataset already pulled is put back in front of the rest; passing on `it` alone would leave
  // the first one out of the build.
  py::object stream = import("itertools").attr("chain")(head, it);
  py::object dm = self.attr("data_manager");
  const bool append = appends(self, kwargs);
  // Initialisation has to come before the mapped `preprocess_dataset` calls, since it is the first
  // dataset that sets the manager up for all of them.
  if (!append) {
    // Only indices, X and y go into the initialisation; the fourth field, the properties, is cut
    // off by the slice.
    auto f = unpack(py::tuple(first)[py::slice(0, 3, 1)], 3);
    dm.attr("init_from_dataset")(f[0], f[1], f[2]);
  }
  // Index values are checked batch by batch against this build and, when
  // it appends, against the stored rows.
  if (py::hasattr(dm, "_start_index_check")) dm.attr("_start_index_check")(py::bool_(append));
  return lazy_map(dm.attr("preprocess_dataset"), stream);
}

py::object build(py::object self, py::object datasets, py::object copy, py::kwargs kwargs) {
  py::dict params = call_kwargs(kwargs);
  datasets = self.attr("_norm_datasets")(datasets);
  // The settled value replaces the caller's in `params`, so preprocessing and the build hook work
  // with the same chunking.
  params["chunk_by"] = self.attr("_make_chunk_by_params")(params.attr("get")("chunk_by"));
  // Copies are taken after normalisation and before preprocessing, so the manager works on the
  // copies.
  if (truthy(copy)) datasets = self.attr("_copy_datasets")(datasets);
  datasets = self.attr("_preprocess_datasets")(datasets, **params);
  self.attr("_build_internal")(datasets, **params);
  return self;
}

// ---------------------------------------------------------------------------
// Data frames.

py::object check_df(py::object d) {
  if (d.is_none()) return d;
  if (!truthy(helpers("is_pd_array")(d)))
    raise(PyExc_ValueError, "All arrays must be pandas DataFrame or pandas Series. Found array of type " +
                                std::string(py::str(py::type::handle_of(d).attr("__name__"))));
  py::object df = helpers("to_df")(d);
  if (py::len(df) == 0) raise(PyExc_ValueError, "The data frame holds no rows: there is nothing to build from");
  // Columns are told apart by name (target, properties, encodings).
  py::object dup = df.attr("columns").attr("duplicated")();
  if (truthy(dup.attr("any")())) {
    // A mask of repeats leaves out the first occurrence and `unique` drops the rest: columns a, b,
    // a, a are reported as just ['a'].
    py::list names(df.attr("columns")[dup].attr("unique")());
    raise(PyExc_ValueError, "The data frame has repeated column names: " + vm::repr(names));
  }
  // Nullable columns are converted first, so that the dtypes inspected below are those of the
  // converted frame.
  df = helpers("_nullable_to_numpy")(df);
  // Columns of non-native byte order (big-endian on this machine) are taken
  // as arrays of such columns are: converted to the native order.
  py::dict native;
  py::object dtypes = df.attr("dtypes");
  py::list labels = dtypes.attr("index").attr("tolist")();
  py::list types = dtypes.attr("tolist")();
  py::object np_dtype = vm::import("numpy").attr("dtype");
  for (size_t i = 0; i < py::len(types); ++i) {
    py::object dt = types[i];
    // Byte order is a matter of numpy dtypes; pandas extension types such as categoricals are not
    // instances of that class and are skipped.
    if (!py::isinstance(dt, np_dtype) || truthy(dt.attr("isnative"))) continue;
    // On a little-endian machine '>f8' becomes '<f8'. Keying by label is sound because repeated
    // names were refused above.
    native[labels[i]] = dt.attr("newbyteorder")("=");
  }
  // The conversion runs only when some column needs it, which spares native frames a further
  // astype.
  if (py::len(native) > 0) df = df.attr("astype")(native);
  return df;
}

py::object norm_dfs(py::object self, py::object datasets, py::object must_be_valid) {
  // A single frame is wrapped in a list, since iterating a frame directly would yield its column
  // labels.
  if (truthy(helpers("is_dataset")(datasets))) {
    py::list one;
    one.append(datasets);
    datasets = one;
  }
  const bool required = truthy(must_be_valid);
  if (!datasets.is_none()) {
    // The closure holds the class instead of the instance: `_check_df` is a static method, and
    // looking it up on the class still finds a subclass's version.
    py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(self));
    return lazy_map(py::cpp_function([required, cls](py::object d) {
                      // A None inside the collection is refused only when the frames are required;
                      // otherwise `_check_df` lets it through.
                      if (required && d.is_none()) raise(PyExc_ValueError, kMissingTarget);
                      return cls.attr("_check_df")(d);
                    }),
                    datasets);
  }
  // A wholly absent argument is refused at once, while a None item in a collection raises only
  // when it is pulled.
  if (required) raise(PyExc_ValueError, kMissingTarget);
  return py::none();
}

// The frames of one build argument: a value that is no frame is refused by
// `_check_df`, and the note says which argument it came in.
py::object named_frames(py::object frames, const std::string& argument) {
  // None is passed on unchanged because the callers test for it to learn whether targets were
  // given.
  if (frames.is_none()) return frames;
  py::object it = py::iter(frames);
  // Each frame travels in a one-item tuple: the stream's end test compares
  // items with the end marker, which a frame cannot answer.
  py::object boxed = lazy_stream(py::cpp_function([it, argument]() -> py::object {
    try {
      py::object x = next_or_sentinel(it);
      return x.is(sentinel()) ? x : py::object(py::make_tuple(x));
    } catch (py::error_already_set& e) {
      // This matches the opening words of the message raised in `check_df`; if that wording
      // changes, the note is no longer added. Other errors pass through without a note.
      if (e.matches(PyExc_ValueError) &&
          std::string(py::str(e.value())).rfind("All arrays must be pandas DataFrame or pandas Series.", 0) == 0)
        e.value().attr("add_note")("The value was given as `" + argument + "`.");
      throw;
    }
  }));
  // The one-item tuples are opened again here, so the consumers receive plain frames.
  return lazy_map(py::cpp_function([](py::tuple t) { return py::object(t[0]); }), boxed);
}

// Feature and target frames pulled side by side; one side running out before
// the other is an error (no frame is dropped silently).
py::object pair_frames(py::object datasets, py::object targets) {
  py::object a = py::iter(datasets), b = py::iter(targets);
  return lazy_stream(py::cpp_function([a, b]() -> py::object {
    // Both sides are pulled before either is tested, so unequal lengths show up in the same step:
    // with three feature frames and two target frames, the third pull reports that the target data
    // ended first.
    py::object x = next_or_sentinel(a);
    py::object y = next_or_sentinel(b);
    const bool ax = x.is(sentinel()), by = y.is(sentinel());
    if (ax && by) return sentinel();
    if (ax || by)
      raise(PyExc_ValueError, std::string("The feature data and the target data hold a different number of ") +
                                  "frames: the " + (ax ? "feature" : "target") + " data ended first");
    return py::make_tuple(x, y);
  }));
}

py::object build_from_df(py::object self, py::object datasets, py::object target_datasets,
                         py::object copy, py::kwargs kwargs) {
  py::dict params = call_kwargs(kwargs);
  params["chunk_by"] = self.attr("_make_chunk_by_params")(params.attr("get")("chunk_by"));
  const bool supervised = truthy(self.attr("is_supervised"));
  // Checks the outcome of preprocessing, not the input, because the target may come out of a
  // column of the frame and its presence is known only then.
  py::cpp_function check_processed([supervised](py::object ds) {
    py::object y = ds.attr("y");
    if (supervised && y.is_none()) raise(PyExc_ValueError, kMissingTarget);
    if (!y.is_none() && !y.attr("shape")[py::int_(0)].equal(ds.attr("X").attr("shape")[py::int_(0)]))
      raise(PyExc_ValueError, kDifferingSamples);
    return ds;
  });
  datasets = named_frames(self.attr("_norm_dfs")(datasets), "datasets");
  py::object dp = self.attr("data_manager").attr("data_params");
  // A separate target is demanded only of a supervised service whose data parameters name no
  // target; a named one is expected within the frames.
  const bool required = supervised && !dp.is_none() && dp.attr("target").is_none();
  target_datasets = named_frames(self.attr("_norm_dfs")(target_datasets, py::bool_(required)), "target_datasets");
  if (truthy(copy)) {
    datasets = self.attr("_copy_datasets")(datasets);
    if (!target_datasets.is_none()) target_datasets = self.attr("_copy_datasets")(target_datasets);
  }
  // Without targets the stream carries bare frames, with them (features, target) pairs, so
  // `_preprocess_df` has to accept both shapes.
  if (!target_datasets.is_none()) datasets = pair_frames(datasets, target_datasets);
  datasets = self.attr("_preprocess_df")(datasets, **params);
  datasets = lazy_map(check_processed, datasets);
  self.attr("_build_internal")(datasets, **params);
  return self;
}

// Adds a note naming each given path (a path, or a list of paths) that does
// not exist to the error `e`.
void note_missing_paths(py::error_already_set& e, std::initializer_list<py::object> given) {
  py::object os = import("os");
  py::list missing;
  for (const py::object& g : given) {
    if (g.is_none()) continue;
    py::list paths;
    // A lone path is wrapped and a list or tuple is taken as it is; any other value, such as an
    // open file, contributes no paths.
    if (py::isinstance<py::str>(g) || py::isinstance(g, import_attr("os", "PathLike"))) paths.append(g);
    else if (PyList_Check(g.ptr()) || PyTuple_Check(g.ptr())) paths = py::list(g);
    for (auto p : paths) {
      // An item that cannot be tested as a path is passed over, so this helper does not put a
      // second error in place of the one being reported.
      try {
        if (!truthy(os.attr("path").attr("exists")(p))) missing.append(os.attr("fspath")(p));
      } catch (py::error_already_set&) {
      }
    }
  }
  if (py::len(missing) == 0) return;
  std::string text = py::len(missing) == 1 ? "No such file or directory: " : "No such files or directories: ";
  for (size_t i = 0; i < py::len(missing); ++i) text += (i ? ", " : "") + vm::repr(missing[i]);
  try {
    e.value().attr("add_note")(text);
  } catch (py::error_already_set&) {
  }
}

const Decl& build_from_file_decl() {
  // The declaration is allocated once and never freed, so the Python objects in its defaults are
  // not destroyed after the interpreter has shut down.
  static const Decl& decl = *new Decl{"_build_from_file",
                                      {{"self"},
                                       {"file_path"},
                                       {"target_file_path", py::none()},
                                       {"reader_f", import_attr("pandas", "read_csv"), true},
                                       {"reader_kwargs", py::none(), true, Check::dict}},
                                      CallWording::compiled,
                                      "params"};
  return decl;
}

py::object build_from_file(py::object self, py::args args, py::kwargs kwargs) {
  const Decl& decl = build_from_file_decl();
  py::dict params;
  // The positions in `v` follow the order of the declaration; reordering its entries means
  // changing the indexes on the next line too. `params` is passed on to the frame pipeline.
  auto v = decl.bind(prepend(self, args), kwargs, &params);
  py::object file_path = v[1], target_file_path = v[2], reader_f = v[3], reader_kwargs = v[4];
  // Sorting by name is requested for both sides when target files are given, because `pair_frames`
  // matches frames purely by position.
  py::object sort = py::bool_(!target_file_path.is_none());
  py::object dm = self.attr("data_manager");
  try {
    py::object frames = dm.attr("read_file")(file_path, "reader_f"_a = reader_f,
                                             "reader_kwargs"_a = reader_kwargs, "sort_by_name"_a = sort);
    py::object targets = py::none();
    if (!target_file_path.is_none())
      targets = dm.attr("read_file")(target_file_path, "reader_f"_a = reader_f,
                                     "reader_kwargs"_a = reader_kwargs, "sort_by_name"_a = sort);
    // This call stays inside the try block because reading happens while the frames are pulled, so
    // file errors surface here.
    return self.attr("_build_from_df")(frames, "target_datasets"_a = targets, **params);
  } catch (py::error_already_set& e) {
    // The files are read lazily, so a check of the arguments (the missing
    // target) can fail before the reader meets a path that does not exist;
    // the error then tells which one.
    if (!e.matches(PyExc_FileNotFoundError)) note_missing_paths(e, {file_path, target_file_path});
    throw;
  }
}

py::object tf_frame(py::object dataset) {
  py::object tfds = py::module_::import("tensorflow_datasets");
  // The argument must hold exactly two parts, the dataset and its info object, which is what
  // `as_dataframe` takes.
  auto parts = unpack(dataset, 2);
  py::object df = import_attr("pandas", "DataFrame")(tfds.attr("as_dataframe")(parts[0], parts[1]));
  py::list one;
  one.append(df);
  return one;
}

py::object tensor_frame(py::object dataset) {
  py::list one;
  one.append(import_attr("pandas", "DataFrame")(dataset));
  return one;
}

py::object prepare_datasets_from_df(py::object self, py::object datasets, py::object target_datasets) {
  datasets = named_frames(self.attr("_norm_dfs")(datasets), "datasets");
  target_datasets = named_frames(self.attr("_norm_dfs")(target_datasets, false), "target_datasets");
  if (target_datasets.is_none()) return datasets;
  py::object dp = self.attr("data_manager").attr("data_params");
  // This sets the target on the manager's shared data parameters at once, before a frame is
  // pulled, and it stays there for later builds.
  if (!truthy(dp.attr("target"))) dp.attr("target") = vm::global("TargetField")("y");
  py::cpp_function append([dp](py::object t) {
    auto xy = unpack(t, 2);
    // The target is written as a column into the feature frame that came through the stream; no
    // copy is made at this step.
    xy[0][dp.attr("target").attr("name")] = xy[1];
    return xy[0];
  });
  return lazy_map(append, pair_frames(datasets, target_datasets));
}

}  // namespace

void add_build_members(ClassBuilder& cb, py::module_& m) {
  (void)m;
  cb.def("_norm_datasets", &norm_datasets, py::arg("datasets"));
  cb.def("_norm_dfs", &norm_dfs, py::arg("datasets"), py::arg("target_df_must_be_valid") = false);
  cb.def_staticmethod("_check_df", &check_df, py::arg("dataset"));
  cb.def_staticmethod("_check_dataset", &check_dataset, py::arg("dataset"));
  // TensorFlow datasets and tensors become one data frame for the frame
  // pipeline; `partial` -1 leaves the keyword to the caller.
  struct FrameRoad {
    const char* name;
    py::object (*frame)(py::object);
    int partial;
  };
  for (const FrameRoad& r : {FrameRoad{"_build_from_tensorflow_dataset", &tf_frame, 0},
                             FrameRoad{"_partial_build_from_tensorflow_dataset", &tf_frame, 1},
                             FrameRoad{"_build_from_tensor", &tensor_frame, -1},
                             FrameRoad{"_partial_build_from_tensor", &tensor_frame, 1}}) {
    // The row `r` is captured by value, as the method outlives the loop and its table.
    cb.def(
        r.name,
        [r](py::object self, py::object dataset, py::kwargs kw) -> py::object {
          py::object frame = r.frame(dataset);
          if (r.partial < 0) return self.attr("_build_from_df")(frame, **kw);
          // A caller who also passes `partial` gets a TypeError for the repeated keyword; only the
          // row with -1 lets it be chosen.
          return self.attr("_build_from_df")(frame, "partial"_a = r.partial == 1, **kw);
        },
        py::arg("dataset"));
  }
  cb.def("_build_from_file", &build_from_file);
  // The method itself takes open arguments, so the signature shown to Python is set from the same
  // declaration that binds them.
  cb.signature("_build_from_file", signature_of(build_from_file_decl()));
  cb.def("_prepare_datasets_from_df", &prepare_datasets_from_df, py::arg("datasets"),
         py::arg("target_datasets") = py::none());
  // A separate method so that a subclass can change how frames are processed without rewriting
  // `build_from_df`.
  cb.def(
      "_preprocess_df",
      [](py::object self, py::object datasets, py::kwargs kw) {
        return self.attr("data_manager").attr("init_and_preprocess")(datasets, **kw);
      },
      py::arg("datasets"));
  cb.def("_preprocess_datasets", &preprocess_datasets, py::arg("datasets"));
  cb.def("_make_chunk_by_params", &make_chunk_by_params, py::arg("chunk_by"));
  cb.def("_build_from_df", &build_from_df, py::arg("datasets"), py::arg("target_datasets") = py::none(),
         py::arg("copy") = false);
  cb.def_staticmethod("_copy_datasets", &copy_datasets, py::arg("datasets"));
  py::cpp_function build_internal([](py::object, py::object, py::kwargs) { return py::none(); },
                                  py::name("_build_internal"), py::arg("self"), py::arg("datasets"));
  // `build` and `build_from_df` both end in this hook, so a concrete service has to supply its own
  // version that consumes the stream.
  cb.raw("_build_internal", abstract_method(build_internal, "CoresetServiceBase._build_internal"));
  cb.def("_build", &build, py::arg("datasets") = py::none(), py::arg("copy") = false);
  cb.def_staticmethod("_convert_build_params", &convert_build_params, py::arg("X"), py::arg("y") = py::none(),
                      py::arg("indices") = py::none(), py::arg("props") = py::none());
}

}  // namespace vm::svc

// The public builds of the tree services and the build hook that grows one
// coreset tree per purpose from the preprocessed stream.
#include "_base_internal.hpp"

namespace vm::tsvc {

namespace {

// Turns each public build call into one dict of arguments, checks it, resets the service where
// needed, settles the number of jobs and hands over to the service method for that kind of input.
// The hook at the other end takes the preprocessed datasets, creates the trees on a first build
// and streams the datasets through one tree after another. Both halves share `trees` and the data
// manager: the first keeps or replaces them, and the second extends the trees only when `partial`
// is set and `trees` is not empty. Arguments are checked before the reset, so a refused argument
// leaves the earlier trees in place.
enum class Road { Arrays, Frames, Files, Tensorflow, Tensor };

// A full build on a service that holds data starts over: a new data manager
// of the same class with a new storage file, the user's data description
// and no trees. A partial build on a service without a tree is a first build.
bool prepare_build(py::object self, bool partial_method) {
  // The result tells the caller whether to extend: true only for a partial method on a service
  // with trees. Every other case returns false, after a reset if there was anything to reset.
  py::dict trees = self.attr("trees");
  const bool has_trees = py::len(trees) > 0;
  if (partial_method && has_trees) return true;
  py::object dm = self.attr("data_manager");
  py::object ds = getattr(dm, "dataset_schema", py::none());
  // A data manager that already describes feature columns counts as holding data even when `trees`
  // is empty, so such a manager is replaced as well and does not mix its rows with the new build.
  const bool holds_data = has_trees || (!ds.is_none() && truthy(getattr(ds, "features_cols", py::none())));
  if (holds_data) {
    svc::replace_data_manager(self);
    // A new dict is assigned instead of clearing the old one, so code that still holds the old
    // dict keeps its trees.
    self.attr("trees") = py::dict();
    self.attr("_apply_data_settings")();
  }
  return false;
}

// An explicit `n_jobs` wins. Otherwise the size of the data decides: 1,000,000 instances by 50
// features make 50,000,000 cells, and all CPUs are used if that reaches the manager's minimum, one
// job if not. An unknown row count or width also means one job.
py::object resolve_n_jobs(py::object self, py::object n_jobs, py::object n_features) {
  if (!n_jobs.is_none()) return n_jobs;
  py::object n = self.attr("n_instances");
  if (n.is_none() || n_features.is_none()) return py::int_(1);
  py::object cells = import_attr("velmora.data.manager", "get_min_data_cells_for_parallel_build")();
  if (as_i64(n) * as_i64(n_features) >= as_i64(cells)) {
    py::object cpus = import("os").attr("cpu_count")();
    // Python's `os.cpu_count` may return None when the number cannot be determined.
    return cpus.is_none() ? py::object(py::int_(1)) : cpus;
  }
  return py::int_(1);
}

// Finds the width of the input without converting it: shape (1000, 20) gives 20, and a list of
// such arrays gives the width of its first item. One-dimensional data, an empty list and an object
// without a shape give None, which leads `resolve_n_jobs` to a single job. Python errors raised on
// the way are dropped, because the width only helps to choose the number of jobs.
py::object n_features_of(py::object X) {
  try {
    if (py::hasattr(X, "shape")) {
      py::tuple shape = X.attr("shape");
      return py::len(shape) > 1 ? py::object(shape[1]) : py::object(py::none());
    }
    if (PyList_Check(X.ptr()) && py::len(X) > 0) return n_features_of(py::list(X)[0]);
  } catch (py::error_already_set&) {
  }
  return py::none();
}

// The reader arguments exist only for the file builds, hence the `contains` tests; the other keys
// are present for every build. Types are checked before values, so the value checks below can
// count on an integer or None.
void check_build_types(py::dict kw) {
  if (kw.contains("reader_kwargs")) check_dict("reader_kwargs", kw["reader_kwargs"], true);
  if (kw.contains("reader_chunk_size_param_name"))
    check_str("reader_chunk_size_param_name", kw["reader_chunk_size_param_name"], true);
  check_int("chunk_size", kw["chunk_size"], true);
  check_int("n_jobs", kw["n_jobs"], true);
  check_int("verbose", kw["verbose"], false);
  svc::check_chunk_size_value(kw["chunk_size"]);
  svc::check_n_jobs_value(kw["n_jobs"]);
}

py::object run_build(py::object self, Road road, bool partial_method, py::dict kw) {
  check_build_types(kw);
  svc::check_usable_coreset_size(self);
  // Must come after the checks above, since it may discard the stored data, and before
  // `data_manager` is read below, since it may put a new manager in place.
  const bool partial = prepare_build(self, partial_method);
  py::object dm = self.attr("data_manager");
  py::object n_features = py::none();
  if (road == Road::Arrays) n_features = n_features_of(kw["X"]);
  if (road == Road::Frames) n_features = n_features_of(kw["datasets"]);
  // Finding the width of a file means asking the data manager to look at it, so this is done only
  // when the answer can matter: no `n_jobs` was given and the number of instances is known. If it
  // fails, the width stays unknown and the build runs with one job.
  if (road == Road::Files && kw["n_jobs"].is_none() && !self.attr("n_instances").is_none()) {
    try {
      n_features = dm.attr("get_file_n_columns")(kw["file_path"], kw["reader_f"], kw["reader_kwargs"],
                                                 kw["reader_chunk_size_param_name"]);
    } catch (py::error_already_set&) {
      n_features = py::none();
    }
  }
  py::object n_jobs = resolve_n_jobs(self, kw["n_jobs"], n_features);
  // Kept on the manager as well as passed in `params`: `wait_for_pool` later reads it from there
  // to decide whether there are worker threads to wait for.
  dm.attr("n_jobs") = n_jobs;
  dm.attr("verbose") = kw["verbose"];
  py::dict params;
  params["chunk_size"] = kw["chunk_size"];
  params["chunk_by"] = kw["chunk_by"];
  params["n_jobs"] = n_jobs;
  params["verbose"] = kw["verbose"];
  switch (road) {
    case Road::Arrays:
      // This is the outcome of `prepare_build`, not the method's own flag: `partial_build` on a
      // service without trees passes false here and runs as a first build.
      params["partial"] = py::bool_(partial);
      return self.attr("_build")(
          self.attr("_convert_build_params")(kw["X"], kw["y"], kw["indices"], kw["props"]),
          "copy"_a = kw["copy"], **params);
    case Road::Frames:
      params["partial"] = py::bool_(partial);
      return self.attr("_build_from_df")(kw["datasets"], kw["target_datasets"], "copy"_a = kw["copy"], **params);
    case Road::Files:
      params["partial"] = py::bool_(partial);
      params["reader_chunk_size_param_name"] = kw["reader_chunk_size_param_name"];
      return self.attr("_build_from_file")(kw["file_path"], kw["target_file_path"], "reader_f"_a = kw["reader_f"],
                                           "reader_kwargs"_a = kw["reader_kwargs"], **params);
    case Road::Tensorflow:
      params["copy"] = kw["copy"];
      // The hook follows the method that was called, so the partial one also runs when the service
      // has no tree yet. No `partial` key is put into `params` on this road.
      return partial_method ? self.attr("_partial_build_from_tensorflow_dataset")(kw["dataset"], **params)
                            : self.attr("_build_from_tensorflow_dataset")(kw["dataset"], **params);
    case Road::Tensor:
      params["copy"] = kw["copy"];
      return partial_method ? self.attr("_partial_build_from_tensor")(kw["dataset"], **params)
                            : self.attr("_build_from_tensor")(kw["dataset"], **params);
  }
  return self;
}

// `copy` is left out for the file builds, and the file branch of `run_build` does not look for it.
// A keyword added here must also be copied into `params` there, or it is accepted and then
// ignored.
std::vector<ArgSpec> build_keywords(bool with_copy) {
  std::vector<ArgSpec> s{{"chunk_size", py::none(), true}, {"chunk_by", py::none(), true}};
  if (with_copy) s.emplace_back("copy", py::bool_(false), true);
  s.emplace_back("n_jobs", py::none(), true);
  s.emplace_back("verbose", py::int_(1), true);
  return s;
}

void add_build(ClassBuilder& cb, const char* name, Road road, bool partial, std::vector<ArgSpec> lead,
               bool with_copy, const char* doc) {
  std::vector<ArgSpec> specs{{"self"}};
  specs.insert(specs.end(), lead.begin(), lead.end());
  for (auto& s : build_keywords(with_copy)) specs.push_back(s);
  // The names are copied out of the specs and captured by value because the lambda outlives this
  // function.
  std::vector<std::string> names;
  for (auto& s : specs) names.emplace_back(s.name);
  cb.raw(name, telemetry_wrap(method(
                   name, specs,
                   [road, partial, names](std::vector<py::object>& v, py::dict&) -> py::object {
                     py::dict kw;
                     // Values arrive in the order of the specs, so position i belongs to name i;
                     // position 0 is the service itself and is skipped. The spec names thereby
                     // become the keys that `run_build` reads, and renaming one means changing
                     // both places.
                     for (size_t i = 1; i < names.size(); ++i) kw[py::str(names[i])] = v[i];
                     run_build(v[0], road, partial, kw);
                     // The service is returned whatever the inner build gives back, so calls can
                     // be chained.
                     return v[0];
                   },
                   doc)));
}

// ---------------------------------------------------------------------------
// The build hook.

py::object tree_chunk_size(py::object self, py::object purpose, py::dict build_params) {
  // The build's own chunk size comes first, then the service's. Either may be a dict by purpose:
  // with {"training": 1000, "cleaning": 500} the cleaning tree gets 500, and a purpose that is not
  // in the dict gets None.
  py::object cs = build_params.attr("get")("chunk_size");
  if (cs.is_none()) cs = self.attr("chunk_size");
  if (PyDict_Check(cs.ptr())) cs = cs.attr("get")(purpose);
  // Rows split by `chunk_by` and no chunk size: every group is one chunk.
  if (cs.is_none() && truthy(build_params.attr("get")("chunk_by"))) cs = py::int_(0);
  return cs;
}

py::object new_tree(py::object self, py::object purpose, py::object record, bool multitree, py::dict build_params) {
  py::dict kw = tree_kwargs(self, purpose, record, multitree, tree_chunk_size(self, purpose, build_params),
                            self.attr("coreset_size"));
  py::object n_jobs = build_params.attr("get")("n_jobs");
  // Without a number of jobs in the build parameters the tree is told to use one core.
  kw["num_cores"] = n_jobs.is_none() ? py::object(py::int_(1)) : n_jobs;
  return vm::global("CoresetTree")(**kw);
}

void wait_for_pool(py::object self) {
  py::object n_jobs = getattr(self.attr("data_manager"), "n_jobs", py::none());
  // Called between building a tree and sampling its nodes, so that work still in the pool is
  // finished before the nodes are read. With one job or none recorded there is nothing to wait
  // for.
  if (!n_jobs.is_none() && as_i64(n_jobs) > 1) vm::global("ThreadPoolManager")().attr("wait")();
}

// Leaves and the buffer node keep a random share of their rows for
// validation and refinement.
void sample_chunks(py::object self, py::object tree) {
  py::object ratio = self.attr("chunk_sample_ratio");
  // Written as a negated comparison so that NaN is turned away together with zero and negative
  // ratios.
  if (ratio.is_none() || !(ratio.cast<double>() > 0)) return;
  py::object np = numpy();
  py::object seed = training_record(self).attr("random_state");
  // The generator is made anew on each call from the training record's `random_state`, so with a
  // fixed seed the same nodes in the same order get the same samples.
  py::object rng = np.attr("random").attr("default_rng")(seed);
  const double r = ratio.cast<double>();
  py::list nodes;
  py::list levels(tree.attr("tree"));
  if (py::len(levels) > 0)
    for (auto n : levels[0]) nodes.append(n);
  if (!tree.attr("buffer_node").is_none()) nodes.append(tree.attr("buffer_node"));
  for (auto node : nodes) {
    // A node that already has a sample keeps it, so after a partial build only nodes without one
    // are drawn.
    if (node.is_none() || !getattr(node, "random_sample_indexes", py::none()).is_none()) continue;
    py::object build = getattr(node, "build_indexes", py::none());
    if (build.is_none()) continue;
    build = np.attr("asarray")(build);
    const auto n = py::len(build);
    // Rounded up, so a node with rows keeps at least one: ratio 0.1 over 25 rows is 2.5 and gives
    // 3. A ratio above 1 would ask for more rows than there are, which `choice` refuses when
    // drawing without replacement.
    const auto k = static_cast<long long>(std::ceil(r * static_cast<double>(n)));
    // Draws from the row indexes themselves, not from positions in the node, so the stored sample
    // can be used without a further lookup.
    py::object pick = rng.attr("choice")(build, k, "replace"_a = false);
    node.attr("random_sample_indexes") = np.attr("sort")(pick);
  }
}

// Whether a label is text (str, bytes and their numpy forms); missing labels
// (None, NaN, pandas' NA) have no kind.
enum class LabelKind { None, Text, Other };

LabelKind kind_of_label(PyObject* v) {
  // NumPy's float64 is a subclass of Python's float and is caught here; narrower NumPy floats are
  // not and need the test further down.
  if (v == Py_None || (PyFloat_Check(v) && std::isnan(PyFloat_AS_DOUBLE(v)))) return LabelKind::None;
  const std::string t = Py_TYPE(v)->tp_name;
  // Comparing type names recognises the pandas markers without importing pandas.
  if (t == "NAType" || t == "NaTType") return LabelKind::None;
  if (py::isinstance(py::handle(v), numpy().attr("floating")) && std::isnan(PyFloat_AsDouble(v))) return LabelKind::None;
  return (PyUnicode_Check(v) || PyBytes_Check(v)) ? LabelKind::Text : LabelKind::Other;
}

// The kind and type name of the labels the trees hold (their nodes' class
// counts), or LabelKind::None for a tree without labels.
std::pair<LabelKind, std::string> stored_label_kind(py::object self) {
  // Walks every level of each tree and then its buffer node, and stops at the first label that has
  // a kind. One label is enough, since later builds are held to the kind of the first. Nodes whose
  // `n_represents` is not a dict carry no labels and are passed over.
  for (auto item : trees_in_order(self)) {
    py::object tree = py::reinterpret_borrow<py::tuple>(item)[1];
    py::list nodes;
    py::object levels = getattr(tree, "tree", py::none());
    if (!levels.is_none())
      for (auto level : levels)
        for (auto node : level) nodes.append(node);
    py::object buffer = getattr(tree, "buffer_node", py::none());
    if (!buffer.is_none()) nodes.append(buffer);
    for (auto node : nodes) {
      if (node.is_none()) continue;
      py::object counts = getattr(node, "n_represents", py::none());
      if (!PyDict_Check(counts.ptr())) continue;
      for (auto kv : py::reinterpret_borrow<py::dict>(counts)) {
        const LabelKind k = kind_of_label(kv.first.ptr());
        if (k != LabelKind::None) return {k, Py_TYPE(kv.first.ptr())->tp_name};
      }
    }
  }
  return {LabelKind::None, ""};
}

// A later build whose labels are of another kind than the stored ones (text
// after numbers, numbers after text) is refused before its rows are stored:
// the storage keeps the first kind and a class list cannot order both.
void refuse_other_label_kind(py::object self, py::object y, LabelKind stored, const std::string& stored_type) {
  // Nothing to compare with when no labels are stored or given; a target without a `dtype` is
  // passed through unchecked.
  if (stored == LabelKind::None || y.is_none() || !py::hasattr(y, "dtype")) return;
  const char dk = py::reinterpret_borrow<py::dtype>(y.attr("dtype")).kind();
  LabelKind given = LabelKind::None;
  std::string given_type;
  if (dk == 'U' || dk == 'S') {
    given = LabelKind::Text;
    given_type = dk == 'U' ? "str" : "bytes";
  } else if (dk != 'O') {
    given = LabelKind::Other;
    given_type = py::str(y.attr("dtype"));
  } else {
    // An object array tells nothing by its dtype, so its values are scanned up to the first label
    // that is not missing: [None, "a", "b"] is text because of "a". Flattening first makes a
    // two-dimensional target yield single values instead of rows.
    py::list items = numpy().attr("asarray")(y).attr("ravel")().attr("tolist")();
    for (auto v : items) {
      given = kind_of_label(v.ptr());
      if (given != LabelKind::None) {
        given_type = Py_TYPE(v.ptr())->tp_name;
        break;
      }
    }
  }
  // An all-missing target passes, and so do bytes after str, as both count as text.
  if (given == LabelKind::None || given == stored) return;
  py::object target = self.attr("data_manager").attr("data_params").attr("target");
  py::object name = target.is_none() ? py::object(py::none()) : py::object(getattr(target, "name", py::none()));
  // The target's column name is added only when it tells more than "y": a target named price is
  // reported as "y (the target 'price')".
  const bool plain = name.is_none() || (is_exact_str(name) && py::str(name).cast<std::string>() == "y");
  const std::string label = plain ? std::string("y") : "y (the target " + vm::repr(name) + ")";
  auto kind_text = [](LabelKind k) { return k == LabelKind::Text ? "text labels" : "labels that are not text"; };
  raise(PyExc_ValueError, label + " holds " + kind_text(given) + " (" + given_type +
                              ") where the earlier builds of this service gave " + kind_text(stored) + " (" +
                              stored_type + "): give every build labels of one kind");
}

py::object build_internal(py::object self, py::object datasets, py::kwargs kwargs) {
  py::dict build_params = call_kwargs(kwargs);
  // The flag alone is not enough: with no trees to extend, the build falls through to creating
  // them.
  const bool partial = truthy(build_params.attr("get")("partial", false)) && py::len(self.attr("trees")) > 0;
  py::dict trees = self.attr("trees");
  if (!partial) {
    // Set before any dataset is pulled from the stream, because the encoding depends on whether
    // the service is supervised.
    self.attr("data_manager").attr("set_cat_encoding_method")(self.attr("is_supervised"));
    py::dict records = self.attr("coreset_params");
    bool multitree = false;
    for (auto p : self.attr("optimized_for")) {
      trees[p] = new_tree(self, py::reinterpret_borrow<py::object>(p), records[p], multitree, build_params);
      // Only the first purpose in `optimized_for` is built with false; every later tree is marked
      // as sharing the first one's storage. The order of the purposes therefore decides which tree
      // saves the rows.
      multitree = true;
    }
  }
  py::list order = trees_in_order(self);
  const bool several = py::len(order) > 1;
  // With several trees, the first keeps the datasets it pulls for the others
  // (one build's data is held in memory then).
  py::list kept;
  py::object stream = datasets;
  // Values the service's models cannot take and labels that cannot be
  // ordered are refused per dataset, before its rows enter a tree.
  std::pair<LabelKind, std::string> stored{LabelKind::None, ""};
  // Read once, before new rows arrive, so the datasets of this build are compared with what
  // earlier builds stored and not with each other.
  if (partial && truthy(self.attr("is_classification"))) stored = stored_label_kind(self);
  // `map` is lazy: a dataset is checked at the moment the tree pulls it. A refusal therefore stops
  // the build at that dataset, while those before it have already been handed to the tree.
  stream = builtins().attr("map")(py::cpp_function([self, stored](py::object d) {
                                    svc::refuse_too_large(self, d.attr("X"));
                                    svc::refuse_too_large_target(self, d.attr("y"));
                                    svc::refuse_mixed_labels(self, d.attr("y"));
                                    refuse_other_label_kind(self, d.attr("y"), stored.first, stored.second);
                                    return d;
                                  }),
                                  stream);
  if (several) {
    // The stream can be read only once. The lambda holds a reference to the same Python list as
    // `kept`, so each dataset the first tree pulls is there for the later trees.
    stream = builtins().attr("map")(py::cpp_function([kept](py::object d) mutable {
                                      kept.append(d);
                                      return d;
                                    }),
                                    stream);
  }
  bool first = true;
  for (auto item : order) {
    py::tuple pt = py::reinterpret_borrow<py::tuple>(item);
    py::object tree = pt[1];
    // Later trees read the finished list, so the checks and the preprocessing behind the stream do
    // not run again for them.
    py::object data = first ? stream : py::object(kept);
    if (partial)
      tree.attr("partial_build")(data);
    else
      tree.attr("build")(data);
    wait_for_pool(self);
    sample_chunks(self, tree);
    first = false;
  }
  return py::none();
}

}  // namespace

py::dict tree_kwargs(py::object self, py::object purpose, py::object record, bool multitree, py::object chunk_size,
                     py::object coreset_size) {
  py::dict kw;
  kw["chunk_size"] = chunk_size;
  kw["coreset_size"] = coreset_size;
  kw["coreset_cls"] = self.attr("coreset_cls");
  kw["coreset_params"] = py::dict(record.attr("to_dict")());
  kw["data_manager"] = self.attr("data_manager");
  kw["leaf_factor"] = py::int_(2);
  const bool is_cls = truthy(self.attr("is_classification"));
  py::object sample_all = self.attr("sample_all");
  // Passed only for classification and only when set, as is `class_weight` below; otherwise the
  // key is absent and the tree's own default holds.
  if (is_cls && !sample_all.is_none()) kw["sample_all"] = py::list(sample_all);
  kw["model_train_function"] = self.attr("node_train_function");
  kw["model_train_function_params"] = self.attr("node_train_function_params");
  kw["optimized_for"] = purpose;
  kw["max_memory_gb"] = self.attr("max_memory_gb");
  // The first tree saves every row of its chunks when another tree shares
  // its storage (the others save nothing themselves and read their coreset
  // rows from it) or when chunk samples are kept; else its coreset rows.
  const bool shared = py::len(self.attr("optimized_for")) > 1;
  // For ['training', 'cleaning'] the training tree gets true and the cleaning tree false. A single
  // purpose gets true only when `chunk_sample_ratio` is set.
  kw["save_all"] = py::bool_(!multitree && (shared || !self.attr("chunk_sample_ratio").is_none()));
  kw["is_multitree"] = py::bool_(multitree);
  kw["build_w_estimation"] = getattr(self, "build_w_estimation", py::bool_(false));
  py::object cw = getattr(record, "class_weight", py::none());
  if (is_cls && !cw.is_none()) kw["class_weight"] = cw;
  return kw;
}

void add_build_members(ClassBuilder& cb, ClassRefPtr) {
  // These names become the keys of the dict read by `run_build`, so `build_from_df` must say
  // `datasets` where `build` says `X`.
  std::vector<ArgSpec> arrays{{"X"}, {"y", py::none()}, {"indices", py::none()}, {"props", py::none()}};
  std::vector<ArgSpec> frames{{"datasets"}, {"target_datasets", py::none()}};
  std::vector<ArgSpec> files{{"file_path"},
                             {"target_file_path", py::none()},
                             {"reader_f", import_attr("pandas", "read_csv"), true},
                             {"reader_kwargs", py::none(), true},
                             {"reader_chunk_size_param_name", py::none(), true}};
  std::vector<ArgSpec> one{{"dataset"}};
  add_build(cb, "build", Road::Arrays, false, arrays, true,
            "Builds the coreset tree from arrays (features, targets, row indexes, properties); a single array "
            "or a list of arrays per argument. Starts over when the service holds data.");
  add_build(cb, "partial_build", Road::Arrays, true, arrays, true,
            "Adds arrays to the coreset tree (a first build when there is none).");
  add_build(cb, "build_from_df", Road::Frames, false, frames, true,
            "Builds the coreset tree from data frames, with optional target frames.");
  add_build(cb, "partial_build_from_df", Road::Frames, true, frames, true,
            "Adds data frames to the coreset tree.");
  add_build(cb, "build_from_file", Road::Files, false, files, false,
            "Builds the coreset tree from files or directories of files read by `reader_f`.");
  add_build(cb, "partial_build_from_file", Road::Files, true, files, false, "Adds files to the coreset tree.");
  add_build(cb, "build_from_tensorflow_dataset", Road::Tensorflow, false, one, true,
            "Builds the coreset tree from a (TensorFlow dataset, dataset information) pair.");
  add_build(cb, "partial_build_from_tensorflow_dataset", Road::Tensorflow, true, one, true,
            "Adds a (TensorFlow dataset, dataset information) pair to the coreset tree.");
  add_build(cb, "build_from_tensor", Road::Tensor, false, one, true,
            "Builds the coreset tree from a tensor or any two-dimensional table.");
  add_build(cb, "partial_build_from_tensor", Road::Tensor, true, one, true,
            "Adds a tensor or two-dimensional table to the coreset tree.");
  // Takes further keywords besides `datasets`: `partial`, `chunk_size`, `chunk_by` and `n_jobs`
  // are read from them.
  cb.def("_build_internal", &build_internal, py::arg("datasets"));
}

}  // namespace vm::tsvc

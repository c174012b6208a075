// Saving and loading tree services (the trees in their dictionary form beside
// the service directory of the service base), and the tree operations that
// the service forwards: updates, explanation, printing and plotting.
#include "_base_internal.hpp"

namespace vm::tsvc {

namespace {

// Each name serves both as a constructor parameter and as an attribute of the service, and
// save_class_params looks it up under that one name in both places. A parameter that is not listed
// here is not written to the class parameters.
const char* const kSavedParams[] = {"optimized_for", "n_instances", "max_memory_gb", "n_classes", "chunk_size",
                                    "chunk_sample_ratio", "node_train_function_params", "node_train_function",
                                    "node_metadata_func", "chunk_by", "model_cls", "build_w_estimation"};

// Reads the constructor of the object's own class, so a subclass is judged by its own signature.
// When the signature cannot be read the result is an empty dict, which the caller treats as a
// constructor that accepts none of the saved names.
py::object ctor_parameters(py::object self) {
  py::object inspect = import("inspect");
  py::object init = py::type::handle_of(self).attr("__init__");
  try {
    // unwrap follows the `__wrapped__` links down to the innermost function, so a decorated
    // constructor shows its real parameters and not those of the wrapper.
    init = inspect.attr("unwrap")(init);
    return inspect.attr("signature")(init).attr("parameters");
  } catch (py::error_already_set&) {
    return py::dict();
  }
}

// These parameters may hold a function or class, which JSON cannot carry, so save_class_params
// turns a callable value into a serialized reference. The same parameters may also hold plain
// values, and those are written as they are.
bool is_callable_param(const std::string& n) {
  return n == "node_train_function" || n == "node_metadata_func" || n == "chunk_by" || n == "model_cls";
}

// Collects the constructor arguments that a save must remember, reading their present values from
// attributes of the service. Names that the constructor does not take, values of None and
// callables that cannot be restored are left out, so a missing key means that nothing was recorded
// for it.
py::dict save_class_params(py::object self) {
  py::dict out;
  py::object params = ctor_parameters(self);
  bool var_kw = false;
  // A constructor with a `**kwargs` parameter may take names that its signature does not list, so
  // in that case the signature no longer filters anything.
  for (auto p : params.attr("values")())
    if (py::object(p.attr("kind")).equal(import("inspect").attr("Parameter").attr("VAR_KEYWORD"))) var_kw = true;
  for (const char* name : kSavedParams) {
    std::string n = name;
    if (!params.contains(name) && !var_kw) continue;
    // The model class is recorded just when the `user_set_model` attribute is true; an object
    // without that attribute counts as not having set it.
    if (n == "model_cls" && !truthy(getattr(self, "user_set_model", py::bool_(false)))) continue;
    py::object v = getattr(self, name, py::none());
    if (v.is_none()) continue;
    // A value that is not callable, such as a number given for `chunk_by`, skips the round trip
    // below and is stored unchanged.
    if (is_callable_param(n) && PyCallable_Check(v.ptr())) {
      try {
        v = vm::global("serialize_function")(v);
        // Load restores only references it accepts: one it would refuse is
        // not written, so that the save loads.
        py::object back = vm::global("deserialize_function")(v, "allow_class"_a = n == "model_cls");
        // Raised inside the try so that the handler below catches it: a `model_cls` that comes
        // back as something other than a class is skipped with a warning, like any other reference
        // that cannot be restored.
        if (n == "model_cls" && !PyType_Check(back.ptr()))
          raise(PyExc_ValueError, "a model class is saved only as a class with fit and predict, got " + vm::repr(back));
      } catch (py::error_already_set& e) {
        // ValueError and TypeError mean that this one value cannot be saved, which costs a warning
        // and the entry while the rest of the save goes on. Every other error stops the save.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        vm::global("user_warning")(n + " cannot be saved: " + std::string(py::str(e.value())));
        continue;
      }
    }
    out[name] = v;
  }
  return out;
}

void write_json(py::object path, py::object obj) { svc::write_json(path, obj, vm::global("NumpyEncoder")); }

// Writes for each tree a JSON file named after its purpose and, where there are node models, a
// second file beside it, then the preprocessing record. post_load rebuilds the same file names
// from `optimized_for`, so the two methods must change together.
void post_save(py::object self, py::object save_dir) {
  save_dir = import_attr("pathlib", "Path")(save_dir);
  for (auto item : trees_in_order(self)) {
    py::tuple pt = py::reinterpret_borrow<py::tuple>(item);
    std::string purpose = py::str(pt[0]);
    py::object tree = pt[1];
    py::object data = tree.attr("get_tree_data")("allow_pickle"_a = false);
    // A tree without data gives an empty form, to which just the two sizes are added. Where data
    // is a dict, py::dict refers to that same dict instead of copying it, so the pop and the
    // assignments below act on what get_tree_data returned.
    py::dict form = data.is_none() ? py::dict() : py::dict(data);
    // The models are taken out before the form is written because they are Python objects that
    // JSON cannot hold; joblib stores them in their own file.
    py::object models = form.attr("pop")("models", py::none());
    // The sizes travel inside the form but are not part of the tree's own data: post_load pops
    // both again and hands them to the tree as constructor arguments.
    form["chunk_size"] = tree.attr("chunk_size");
    form["coreset_size"] = tree.attr("coreset_size");
    write_json(save_dir.attr("joinpath")("tree_" + purpose + ".json"), form);
    // No file is written for empty models. post_load reads the absence of the file as an empty
    // list.
    if (truthy(models))
      vm::global("joblib").attr("dump")(models, save_dir.attr("joinpath")("tree_" + purpose + "_models.pickle"));
  }
  // A service without preprocessing information writes no file for it, and post_load then leaves
  // the preprocessing attributes alone.
  py::object info = getattr(self, "preprocessing_info", py::none());
  if (!info.is_none()) {
    py::dict doc;
    // The dict passes through the record class so that the file holds the record's JSON form, the
    // one that from_json reads in post_load.
    doc["preprocessing_info"] = vm::global("PreprocessingParams").attr("from_dict")(info).attr("to_json")();
    doc["preprocessing_stage"] = getattr(self, "_fit_preprocessing_stage", py::str("auto"));
    write_json(save_dir.attr("joinpath")("preprocessing_info.json"), doc);
  }
}

// Reports a fault found in a tree file before the tree is constructed. It does not return, so
// callers may go on as if the condition they tested holds.
[[noreturn]] void bad_tree(py::handle path, const std::string& where, const std::string& why) {
  raise(PyExc_ValueError, "Cannot load the saved tree " + std::string(py::str(path)) + ": " + where + ": " + why);
}

// Rebuilds one tree per purpose in `optimized_for` and then restores the preprocessing record. The
// service must already have its `optimized_for` and `coreset_params`, because they decide which
// files are read and with which record each tree is built.
void post_load(py::object self, py::object load_dir) {
  load_dir = import_attr("pathlib", "Path")(load_dir);
  py::dict trees;
  py::dict records = self.attr("coreset_params");
  // False for the first tree and true for each later one. With the purposes training and cleaning,
  // tree_kwargs gets false for training and true for cleaning, so the order of `optimized_for`
  // matters here.
  bool multitree = false;
  for (auto p : self.attr("optimized_for")) {
    std::string purpose = py::str(p);
    py::object path = load_dir.attr("joinpath")("tree_" + purpose + ".json");
    // Every purpose needs its file; a service is not loaded with some of its trees left out.
    if (!truthy(path.attr("is_file")()))
      raise(PyExc_ValueError, "Cannot load the saved service in " + std::string(py::str(load_dir)) +
                                  ": the tree file tree_" + purpose + ".json is missing");
    py::object parsed = svc::read_saved_json(path);
    if (!PyDict_Check(parsed.ptr())) bad_tree(path, "the file", "holds no JSON object");
    py::dict form = parsed;
    // Both sizes are popped so that the form handed over as `tree_data` no longer holds these
    // extra keys.
    py::object chunk_size = form.attr("pop")("chunk_size", py::none());
    py::object coreset_size = form.attr("pop")("coreset_size", py::none());
    py::object models_path = load_dir.attr("joinpath")("tree_" + purpose + "_models.pickle");
    // The key is set in either case, so the tree constructor sees `models` whether or not the save
    // had a models file.
    form["models"] = truthy(models_path.attr("exists")()) ? py::object(vm::global("joblib").attr("load")(models_path))
                                                          : py::object(py::list());
    // A form without a coreset size falls back to the size of the service. The chunk size has no
    // such fallback and is passed on as None.
    py::dict kw = tree_kwargs(self, py::reinterpret_borrow<py::object>(p), records[p], multitree, chunk_size,
                              coreset_size.is_none() ? py::object(self.attr("coreset_size")) : coreset_size);
    kw["tree_data"] = form;
    // The tree checks its dictionary form (its level keys may be JSON's
    // text keys); whatever it refuses is named by the file here.
    try {
      trees[p] = vm::global("CoresetTree")(**kw);
    } catch (py::error_already_set& e) {
      // MemoryError, and exceptions outside Exception such as KeyboardInterrupt, say nothing about
      // the file and go on unchanged. The others are raised again with the file's path in the
      // message.
      if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
      std::string msg = "Cannot load the saved tree " + std::string(py::str(path)) + ": " + std::string(py::str(e.value()));
      // A missing entry stays a KeyError (and is a ValueError as well).
      py::object type = e.matches(PyExc_KeyError)
                            ? vm::import("velmora.services._bristane").attr("_MissingSavedEntryError")
                            : py::reinterpret_borrow<py::object>(PyExc_ValueError);
      // raise_from sets the new Python error with the original one as its cause but does not throw
      // in C++; the next line does that.
      py::raise_from(e, type.ptr(), msg.c_str());
      throw py::error_already_set();
    }
    multitree = true;
  }
  // Assigned after the loop, so a tree that fails to load leaves the previous `trees` of the
  // service in place.
  self.attr("trees") = trees;
  py::object info_path = load_dir.attr("joinpath")("preprocessing_info.json");
  if (truthy(info_path.attr("exists")())) {
    py::object doc = svc::read_saved_json(info_path);
    if (!PyDict_Check(doc.ptr()) || !py::reinterpret_borrow<py::dict>(doc).contains("preprocessing_info"))
      raise(PyExc_ValueError, "Cannot load the saved file " + std::string(py::str(info_path)) +
                                  ": it holds no 'preprocessing_info' entry");
    // The save writes every field of the record and the stage: a file that
    // lacks one is no save's (a default would stand in for what was learned).
    auto bad_info = [&](const std::string& entry, const std::string& why) {
      raise(PyExc_ValueError, "Cannot load the saved file " + std::string(py::str(info_path)) + ": entry '" + entry +
                                  "' " + why);
    };
    py::object info = doc["preprocessing_info"];
    if (!PyDict_Check(info.ptr())) bad_info("preprocessing_info", "holds no JSON object");
    // A default record serves here as the list of required field names; its values are not used.
    // Fields in the file beyond that list pass this check and reach from_json.
    py::object defaults = vm::global("PreprocessingParams")().attr("to_json")();
    for (py::handle field : defaults)
      if (!py::reinterpret_borrow<py::dict>(info).contains(field))
        bad_info("preprocessing_info", "has no '" + std::string(py::str(field)) + "' entry");
    py::object stage = doc.attr("get")("preprocessing_stage", "auto");
    bool known_stage = false;
    // The exact string test comes first so that a number, null or list in the file is reported as
    // an unknown stage instead of failing in the cast.
    for (const char* st : {"auto", "user", "original"})
      if (is_exact_str(stage) && stage.cast<std::string>() == st) known_stage = true;
    if (!known_stage)
      bad_info("preprocessing_stage", "is no preprocessing stage ('auto', 'user' or 'original'), got " + vm::repr(stage));
    try {
      // The service keeps the record as a plain dict, the form that post_save feeds to from_dict
      // at the next save.
      self.attr("preprocessing_info") =
          vm::global("PreprocessingParams").attr("from_json")(info).attr("to_dict")();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
      std::string msg = "Cannot load the saved file " + std::string(py::str(info_path)) +
                        ": entry 'preprocessing_info': " + std::string(py::str(e.value()));
      py::raise_from(e, PyExc_ValueError, msg.c_str());
      throw py::error_already_set();
    }
    // Set after the record has been accepted, so a record that from_json refuses leaves the old
    // stage in place.
    self.attr("_fit_preprocessing_stage") = stage;
  }
}

// A forwarded tree operation: on every tree in purpose order, or on one.
enum class Target { Every, Any, Training, Cleaning };

// Runs one tree method with the same arguments on the trees that `target` selects. The
// `_requires_tree` check comes first so that a service without trees is dealt with before any tree
// is looked up.
py::object forward(py::object self, const char* op, Target target, py::args args, py::kwargs kwargs) {
  py::list order = trees_in_order(self);
  if (py::len(order) == 0) self.attr("_requires_tree")();
  py::dict trees = self.attr("trees");
  switch (target) {
    case Target::Every: {
      // The caller gets the result of the last tree and the earlier results are dropped. An error
      // stops the loop, so trees earlier in the order have changed by then while later ones have
      // not; this is why arguments are checked before the call where possible.
      py::object last = py::none();
      for (auto item : order) last = py::reinterpret_borrow<py::tuple>(item)[1].attr(op)(*args, **kwargs);
      return last;
    }
    case Target::Any: {
      // Stops at the first tree that answers true, so later trees may not be asked.
      for (auto item : order)
        if (truthy(py::reinterpret_borrow<py::tuple>(item)[1].attr(op)(*args, **kwargs))) return py::bool_(true);
      return py::bool_(false);
    }
    case Target::Training:
      return self.attr("tree").attr(op)(*args, **kwargs);
    case Target::Cleaning:
      // A service without a cleaning tree applies the operation to its `tree` attribute instead.
      return (trees.contains("cleaning") ? py::object(trees["cleaning"]) : py::object(self.attr("tree")))
          .attr(op)(*args, **kwargs);
  }
  return py::none();
}

// Index values no build gave are refused once, before any tree changes. The
// trees share one storage: it holds every given row when any tree stores all
// of its rows.
void check_known_indices(py::object self, py::object indices) {
  // With no trees there is nothing to check against, and the call returns quietly; forward deals
  // with that case right afterwards.
  py::list order = trees_in_order(self);
  if (py::len(order) == 0) return;
  // One tree does the check for all of them, since they share the storage.
  py::object check = py::getattr(py::reinterpret_borrow<py::tuple>(order[0])[1], "_check_known_indices", py::none());
  if (check.is_none()) return;  // a tree of another kind
  // For example, if the training tree has `save_all` false and the cleaning tree has it true, the
  // check runs with true, because the cleaning tree's rows are in the shared storage as well.
  bool stores_all = false;
  for (auto item : order)
    stores_all = stores_all ||
                 truthy(py::getattr(py::reinterpret_borrow<py::tuple>(item)[1], "save_all", py::bool_(false)));
  check(indices, py::bool_(stores_all));
}

}  // namespace

// Binds the save and load members and then generates one service method for each forwarded tree
// operation from a table.
void add_save_members(ClassBuilder& cb, ClassRefPtr) {
  cb.raw("save", telemetry_wrap(method(
                     "save", {{"self"}, {"dir_path", py::none()}, {"name", py::none()}, {"override", py::bool_(false)}},
                     [](std::vector<py::object>& v, py::dict&) -> py::object {
                       py::object self = v[0];
                       self.attr("_check_savable")();
                       // A tree that a failed build left empty has no form
                       // that loads: refused before an earlier save is replaced.
                       self.attr("_requires_tree")();
                       // The class parameters are fetched through the Python attribute and not by
                       // a direct C++ call, so a subclass that overrides `_save_class_params` has
                       // its version used.
                       return self.attr("_save")(v[1], v[2], v[3], "service_params"_a = py::none(),
                                                 "class_params"_a = self.attr("_save_class_params")(),
                                                 "is_tree"_a = true);
                     },
                     "Saves the service into a directory under `dir_path` (named by `name` and the time, or by "
                     "`name` alone with `override`); returns its path.")));
  cb.def("_save_class_params", &save_class_params);
  cb.def("_post_save", &post_save, py::arg("save_dir"));
  cb.def("_post_load", &post_load, py::arg("load_dir"));
  svc::def_load(cb, "Loads a service that `save` wrote under `dir_path` (by `name`, else the class's save name); "
                    "its trees continue with partial builds.");

  // Tree operations with the service's own signatures; every argument is
  // passed on by name.
  struct Fwd {
    // The name under which the service offers the operation, and also the tree's method name
    // unless `tree_op` is set.
    const char* name;
    Target target;
    // The first entry is self. The names after it become the keywords of the tree call, so they
    // must match the parameter names of the tree's method.
    std::vector<ArgSpec> specs;
    const char* doc;
    const char* tree_op = nullptr;  // the tree's method, when it is named otherwise
  };
  // Builds the parameter list shared by the updating operations: self, the operation's own
  // parameters, then the force flags. Given `indices` it yields self, indices, force_resample_all,
  // force_sensitivity_recalc and force_do_nothing; update_dirty passes false to leave out the last
  // one.
  auto force = [](std::vector<ArgSpec> lead, bool do_nothing = true) {
    std::vector<ArgSpec> s{{"self"}};
    s.insert(s.end(), lead.begin(), lead.end());
    s.emplace_back("force_resample_all", py::none());
    s.emplace_back("force_sensitivity_recalc", py::none());
    if (do_nothing) s.emplace_back("force_do_nothing", py::bool_(false));
    return s;
  };
  std::vector<Fwd> ops{
      {"remove_samples", Target::Every, force({{"indices"}}),
       "Removes the rows with these indices from every tree; the coresets are updated now or marked dirty."},
      {"update_targets", Target::Every, force({{"indices"}, {"y"}}),
       "Replaces the targets of the rows with these indices in every tree."},
      {"update_features", Target::Every, force({{"indices"}, {"X"}, {"feature_names", py::none()}}),
       "Replaces the features (all, or those named) of the rows with these indices in every tree."},
      {"filter_out_samples", Target::Every, force({{"filter_function"}}),
       "Removes from every tree the rows for which `filter_function` is true."},
      {"update_dirty", Target::Every, force({}, false),
       "Recomputes the coresets of the nodes that updates left dirty, in every tree."},
      {"is_dirty", Target::Any, {{"self"}}, "Whether any tree has nodes that updates left dirty."},
      {"explain", Target::Training, {{"self"}, {"X"}, {"model_scoring_function"}},
       "Explains one row through the node models of the training tree: (leaf metadata, text, leaf id)."},
      {"set_seen_indication", Target::Cleaning, {{"self"}, {"seen_flag", py::bool_(true)}, {"indices", py::none()}},
       "Marks rows (all, or those with these indices) as seen or not seen by cleaning."},
      {"get_chunk_data_for_nodes", Target::Training,
       {{"self"}, {"init_level"}, {"init_index"}, {"n_features_out", py::none()}, {"random_sample_percentage", py::none()}},
       "The saved rows under a node of the training tree, all of them or a share that fits in memory."},
      {"print", Target::Training, {{"self"}}, "Writes the text picture of the training tree to standard output."},
      {"plot", Target::Training, {{"self"}, {"path", py::none()}, {"name", py::none()}},
       "Draws the training tree and saves the picture as a PNG file; returns its path, or None "
       "(with the reason on standard error) when a file or the Graphviz program is missing.",
       "safe_plot"},
  };
  for (const Fwd& f : ops) {
    // The lambda keeps this pointer after `ops` is gone. That works because the names in the table
    // are string literals, which live as long as the program; a name built at run time would
    // dangle.
    const char* op = f.tree_op ? f.tree_op : f.name;
    Target t = f.target;
    std::vector<std::string> names;
    for (const auto& sp : f.specs) names.emplace_back(sp.name);
    const bool targets = std::string(f.name) == "update_targets";
    // True for remove_samples, update_targets and update_features. The operation
    // set_seen_indication also takes indices, but not as its first argument and not for every
    // tree, so it gets no check here.
    const bool by_index = names.size() > 1 && names[1] == "indices" && t == Target::Every;
    cb.raw(f.name, method(f.name, f.specs, [op, t, names, targets, by_index](std::vector<py::object>& v, py::dict&) -> py::object {
             if (targets && !truthy(v[0].attr("is_supervised")))
               raise(PyExc_ValueError,
                     "y: this service is unsupervised and stores no targets, so update_targets "
                     "does not apply");
             // Must come before forward: an unknown index found by the second tree would come too
             // late, with the first one already updated.
             if (by_index) check_known_indices(v[0], v[1]);
             py::dict kw;
             // Starts at 1 to skip self. Defaults are passed explicitly too, so the defaults in
             // the table apply and not those of the tree's method.
             for (size_t i = 1; i < names.size(); ++i) kw[py::str(names[i])] = v[i];
             return forward(v[0], op, t, py::args(py::tuple()), py::kwargs(kw));
           }, f.doc));
  }
}

}  // namespace vm::tsvc

// velmora.data.manager: the data manager every service owns one of.
//
// DataManagerBase keeps the storage schema (data parameters, derived state,
// column sets) and reads and writes through to it; storage back ends subclass
// it and override the protected storage hooks. This unit holds the module,
// construction, the schema-backed properties, the storage front end and its
// default hooks, persistence and lifecycle, and node metadata and statistics.
// Encoding, conversions and intake are added by the manager__*.cpp units
// through the registration functions of manager_internal.hpp.
#include "interop/callbacks.hpp"
#include "manager_internal.hpp"

namespace vm::dm {

// Units that are not linked into the module leave these no-op defaults.
__attribute__((weak)) void add_encoding_members(vm::ClassBuilder&, py::module_&) {}
__attribute__((weak)) void add_intake_members(vm::ClassBuilder&, py::module_&) {}
__attribute__((weak)) void add_intake_check_members(vm::ClassBuilder&, py::module_&) {}

namespace {

PyObject* g_module_dict = nullptr;  // owned for the life of the process

// Just the initial value. The getter registered at module level reads the module attribute, so a
// value assigned from Python takes effect and this constant does not.
constexpr long long kMinDataCellsForParallelBuild = 10000000LL;

// ---------------------------------------------------------------------------
// Construction, schema and properties.

void init(py::object self, py::object schema, py::object working_directory) {
  // With no schema given, the class builds one from its schema_cls attribute, so a subclass
  // chooses its schema type by overriding that attribute.
  if (!truthy(schema)) {
    py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(self));
    schema = cls.attr("schema_cls")("working_directory"_a = working_directory);
  }
  self.attr("schema") = schema;
  self.attr("working_directory") = working_directory;
  // get_default_index_column may fall back to self.default_index_column_cls. On this first call
  // the instance has no such attribute yet, so the lookup reaches the class default, and the
  // result is then pinned on the instance.
  self.attr("default_index_column_cls") = self.attr("get_default_index_column")();
  self.attr("n_jobs") = py::none();
  self.attr("verbose") = py::int_(1);
}

py::object get_default_index_column(py::object self) {
  py::object config = vm::import("velmora.configuration").attr("VelmoraConfiguration")();
  py::object value = config.attr("get_param_str")("default_index_column");
  // An unset or empty setting leaves the choice to the class or instance attribute; any other text
  // must match one of the names below or it raises.
  if (value.is_none() || (is_str(value) && PyUnicode_GetLength(value.ptr()) == 0))
    return self.attr("default_index_column_cls");
  std::string text = py::str(value);
  if (text == "uuid") return common("UUIDIndexField");
  if (text == "sequence") return common("SeqIndexField");
  vm::raise(PyExc_RuntimeError, "Unable to resolve default_index_column: " + text);
}

// Names of the columns of a column set (None counts as no columns).
py::list column_names(py::handle cols) {
  py::list out;
  if (cols.is_none()) return out;
  for (py::handle c : cols) out.append(c.attr("name"));
  return out;
}

py::object infrequent_encoding(py::object self) {
  py::object used = data_params_internal(self).attr("used_categories_");
  // Without category maps there is no code to derive, and the property reads None.
  if (used.is_none() || py::len(used) == 0) return py::none();
  size_t most = 0;
  for (py::handle key : used) most = std::max(most, py::len(used[key]));
  // Twice the size of the largest category map: maps with 3 and 5 entries give 10.
  return py::int_(2 * most);
}

void set_working_directory(py::object self, py::object working_directory) {
  // A path object is stored as text, while None or an empty value is kept as given instead of
  // becoming the string "None".
  if (truthy(working_directory))
    self.attr("working_directory") = py::str(working_directory);
  else
    self.attr("working_directory") = working_directory;
}

py::object compute_actual_n_features(py::object self) {
  py::object cat = data_params_internal(self).attr("categorical_features_");
  py::int_ c(cat.is_none() ? 0 : py::len(cat));
  py::object n = self.attr("n_features");
  py::object ohe = data_params(self).attr("ohe_max_categories");
  // Each categorical feature is counted as ohe_max_categories columns and the others as one. With
  // 10 features, 3 of them categorical, and a limit of 4, the result is 7 + 12 = 19.
  return (n - c) + c * ohe;
}

// ---------------------------------------------------------------------------
// Storage front end.

bool storing_enabled(py::handle self) {
  if (!truthy(schema(self).attr("save_dataset"))) return false;
  // The flag is read from the type, so an attribute set on one instance does not change it. Both
  // this flag and save_dataset must be true, otherwise the save calls return silently without
  // reaching the hook.
  return truthy(py::type::handle_of(self).attr("support_save"));
}

void save_selected_samples(py::object self, py::object dataset, py::object indices,
                           py::object node_id) {
  if (!storing_enabled(self)) return;
  // Calling through self lets a subclass override run. is_buffer is not passed here, so the hook's
  // own default applies.
  self.attr("_save_selected_samples")(dataset, indices, "async_mode"_a = false,
                                      "node_id"_a = node_id);
}

void save_selected_samples_async(py::object self, py::object dataset, py::object indices,
                                 py::object node_id, py::object is_buffer) {
  if (!storing_enabled(self)) return;
  // The same hook serves both entry points; async_mode tells it which one called.
  self.attr("_save_selected_samples")(dataset, indices, "async_mode"_a = true,
                                      "node_id"_a = node_id, "is_buffer"_a = is_buffer);
}

// The first entry of a 1-D object array that `float()` refuses, as text.
std::string first_non_number(py::handle values) {
  py::object flt = vm::builtins().attr("float");
  for (py::handle v : py::reinterpret_borrow<py::object>(values).attr("ravel")().attr("tolist")()) {
    try {
      flt(v);
    } catch (py::error_already_set&) {
      // Any Python error from float() counts as a refusal. The value is given as its repr, so the
      // text '3x' stays distinguishable from a number in the message.
      return vm::repr(v);
    }
  }
  return "?";
}

// Replacement values are checked and brought to the stored types before
// anything is written, on every storage alike: a refused update leaves the
// storage as it was. Returns the (indices, X, y) to write.
py::tuple checked_replacement(py::object self, py::object indices, py::object X, py::object y) {
  py::object numpy = np();
  py::object ind = numpy.attr("asarray")(indices);
  // A bare scalar has zero dimensions and is refused too, so a single row still needs a
  // one-element list.
  if (py::int_(ind.attr("ndim")).cast<long>() != 1)
    vm::raise(PyExc_ValueError, "indices must be one-dimensional");
  const Py_ssize_t n = py::len(ind);
  py::object P = data_params(self);
  // None means the targets are not being replaced, and it is handed on as None.
  if (!y.is_none()) {
    py::object ya = numpy.attr("asarray")(y);
    // A single-column table of shape (n, 1) is accepted and flattened to (n,); wider tables fail
    // the next check.
    if (py::int_(ya.attr("ndim")).cast<long>() == 2 && py::int_(ya.attr("shape")[py::int_(1)]).cast<long>() == 1)
      ya = ya.attr("ravel")();
    if (py::int_(ya.attr("ndim")).cast<long>() != 1)
      vm::raise(PyExc_ValueError, "y must be one-dimensional (one target per index)");
    if (vm::ssize(ya) != n)
      vm::raise(PyExc_ValueError, "y must hold one target per index: got " + std::to_string(py::len(ya)) +
                                      " targets for " + std::to_string(n) + " indices");
    const bool classification = truthy(P.attr("is_classification"));
    // Targets stored as numbers take numbers; text labels stay as given.
    py::object target_col = dataset_schema(self).attr("target_col");
    py::object stored_dtype = target_col.is_none() ? py::object(py::none())
                                                   : py::object(target_col.attr("dtype"));
    // Decides whether the number checks below apply. Mixed-type targets skip them, and so do
    // targets whose stored numpy dtype is neither integer, unsigned, float nor boolean.
    bool text_labels = truthy(data_params_internal(self).attr("y_mixed_types"));
    // The kind is read from numpy dtypes alone; with no target column or another sort of dtype,
    // the y_mixed_types flag decides by itself.
    if (!stored_dtype.is_none() && py::isinstance(stored_dtype, numpy.attr("dtype"))) {
      const std::string k = py::str(stored_dtype.attr("kind"));
      if (k != "i" && k != "u" && k != "f" && k != "b") text_labels = true;
    }
    // Stands before the number checks because text labels skip those, and a missing class must be
    // refused for them as well.
    if (classification && truthy(pd().attr("isna")(ya).attr("any")()))
      vm::raise(PyExc_ValueError, "y: a missing target (NaN or None) cannot be stored; give a class label");
    if (!text_labels) {
      py::object as_float;
      try {
        // The float copy serves mainly for checking. ya keeps its original values, so the error
        // message can quote the entry that failed.
        as_float = ya.attr("astype")(numpy.attr("float64"));
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        vm::raise(PyExc_ValueError, "y must be numeric like the stored targets: " + first_non_number(ya) +
                                        " is not a number");
      }
      // For regression this is also the check that catches NaN, since the missing-label test above
      // covers classification.
      if (!truthy(numpy.attr("isfinite")(as_float).attr("all")()))
        vm::raise(PyExc_ValueError, "y must be finite: NaN and infinite targets cannot be stored");
      // Numbers keep the stored kind: whole numbers stay integers.
      py::object kind = ya.attr("dtype").attr("kind");
      // Integer, unsigned, boolean and float arrays keep their own dtype. Other kinds, such as
      // text or object arrays that converted cleanly, take the converted values.
      if (!(kind.equal(py::str("i")) || kind.equal(py::str("u")) || kind.equal(py::str("b")) ||
            kind.equal(py::str("f")))) {
        ya = as_float;
        // No remainder against 1 means all values are whole: ["1", "2"] becomes the integers 1 and
        // 2, while ["1", "2.5"] stays float.
        if (truthy(numpy.attr("all")(numpy.attr("equal")(numpy.attr("mod")(as_float, 1), 0))))
          ya = as_float.attr("astype")(numpy.attr("int64"));
      }
    }
    y = ya;
  }
  py::object encoded = self.attr("_encode_categorical_data")(X);
  if (!X.is_none()) {
    py::object Xa = numpy.attr("asarray")(encoded);
    // One row may be given flat when there is one index: [5, 6, 7] becomes shape (1, 3).
    if (py::int_(Xa.attr("ndim")).cast<long>() == 1 && n == 1) Xa = Xa.attr("reshape")(1, -1);
    if (py::int_(Xa.attr("ndim")).cast<long>() != 2)
      vm::raise(PyExc_ValueError, "X must be two-dimensional (one row per index)");
    if (vm::ssize(Xa) != n)
      vm::raise(PyExc_ValueError, "X must hold one row per index: got " + std::to_string(py::len(Xa)) +
                                      " rows for " + std::to_string(n) + " indices");
    try {
      // Xa is reassigned only if the conversion succeeds, so on failure the handler still sees the
      // encoded values and can name the bad one.
      Xa = Xa.attr("astype")(numpy.attr("float64"));
    } catch (py::error_already_set& e) {
      // Errors other than these two say nothing about the values themselves and are passed on
      // unchanged.
      if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
      vm::raise(PyExc_ValueError, "X must be numeric (or a category the build saw): " +
                                      first_non_number(Xa) + " is not a number");
    }
    X = Xa;
  }
  // Indices come back as a numpy array. X and y are None where the caller gave none, so a hook
  // must accept either one missing.
  return py::make_tuple(ind, X, y);
}

void replace(py::object self, py::object indices, py::object X, py::object y) {
  // The checks have to finish before the hook runs, because a failure after a partial write could
  // not leave the storage as it was.
  py::tuple checked = checked_replacement(self, indices, X, y);
  self.attr("_replace")(checked[0], checked[1], "y"_a = checked[2]);
}

py::object get_orig_by_index(py::object self, py::object idxs, py::object with_index) {
  // Refused up front, before the hook is asked for original rows that the schema says are not
  // being kept.
  if (!truthy(schema(self).attr("save_orig")))
    vm::raise(PyExc_ValueError,
              "self.schema.save_orig should be True to use get_orig_by_index()");
  return self.attr("_get_orig_by_index")(idxs, "with_index"_a = with_index);
}

// The abstract marker of a storage hook (it blocks nothing: the class is no
// abstract base class).
py::object abstract_hook(py::cpp_function func) {
  // The label is built from the function's own Python name, so a hook must be created with
  // py::name for it to read correctly.
  return vm::abstract_method(func, "DataManagerBase." + py::str(func.attr("__name__")).cast<std::string>());
}

// ---------------------------------------------------------------------------
// Persistence and lifecycle.

py::object get_params(py::object self) {
  py::object results = schema(self).attr("to_dict")();
  // The hook adds to or edits the dict in place; its return value is ignored.
  self.attr("_get_params")(results);
  return results;
}

py::object save(py::object self, py::object save_dir) {
  // The storage is written first, so if the hook raises, no parameters are returned for a save
  // that did not complete.
  self.attr("_save")(save_dir);
  return self.attr("get_params")();
}

void finalize(py::object self) {
  // Releasing the object never raises: every error of _close is dropped.
  try {
    self.attr("_close")();
  } catch (py::error_already_set&) {
  } catch (...) {
  }
  // Clears an error indicator that may be set without a C++ exception, so none is left pending
  // when the finalizer returns.
  PyErr_Clear();
}

// ---------------------------------------------------------------------------
// Node metadata and statistics.

py::object get_node_metadata(py::object self, py::object dataset, py::object indices,
                             py::object children_metadata) {
  vm::check_list("children_metadata", children_metadata, /*allow_none=*/true);
  py::object func = schema(self).attr("node_metadata_func");
  // Metadata is optional: without a function in the schema the node simply has none.
  if (!truthy(func)) return py::none();
  // A local object, so the marked period covers the user's function and ends with it, whether it
  // returns or throws.
  vm::InUserCallback in_callback;
  return func(dataset, indices, children_metadata);
}

py::object column_of(py::handle matrix, py::handle position) {
  // Equivalent to matrix[:, position] in Python.
  return matrix[py::make_tuple(py::slice(py::none(), py::none(), py::none()), position)];
}

py::object fetch_seq_column(py::object self, py::object X, py::object props) {
  py::object internal = data_params_internal(self);
  py::object seq_col = internal.attr("seq_column_");
  py::object location = internal.attr("seq_column_location_");
  // The sequence column lives either among the features or among the properties. For any location
  // other than the text "features", the position refers to props, and the values are returned
  // undecoded.
  if (!(is_str(location) && py::str(location).cast<std::string>() == "features"))
    return column_of(props, seq_col);
  py::object column = column_of(X, seq_col);
  py::object cats = internal.attr("categorical_features_");
  if (cats.is_none() || !PySequence_Contains(cats.ptr(), seq_col.ptr())) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return column;
  }
  // Codes back to the categories' text, through an inverse map built once.
  // Codes are keys as stored (the NaN and infinity entries included, which
  // have no integer form); integer codes hash equal to the looked-up int(x).
  py::dict mapping = internal.attr("used_categories_")[py::str(seq_col)];
  py::dict inverse;
  // Turns text-to-code pairs into code-to-text. With {"2021": 0, "2022": 1}, a column of 1.0, 0.0
  // decodes to "2022", "2021".
  for (auto item : mapping) inverse[item.second] = item.first;
  py::list values;
  for (py::handle x : column) {
    // The matrix may hold codes as floats, so 1.0 is made the integer 1 before the lookup.
    py::int_ code(py::reinterpret_borrow<py::object>(x));
    PyObject* v = PyDict_GetItemWithError(inverse.ptr(), code.ptr());
    // A null result means either a failed lookup or an absent key, and the absent case sets no
    // error. The KeyError is therefore set here, naming the unknown code.
    if (!v) {
      if (PyErr_Occurred()) throw py::error_already_set();
      PyErr_SetObject(PyExc_KeyError, code.ptr());
      throw py::error_already_set();
    }
    values.append(py::handle(v));
  }
  return np().attr("array")(values);
}

py::object get_node_statistics(py::object self, py::object X, py::object props) {
  py::object internal = data_params_internal(self);
  // Statistics exist just for data with a sequence column; None tells the caller there are none.
  if (internal.attr("seq_column_").is_none()) return py::none();
  py::object granularity = internal.attr("seq_granularity_");
  // Node statistics group the sequence values by a granularity; without one
  // the grouping has nothing to apply.
  if (!is_str(granularity) && !PyCallable_Check(granularity.ptr()))
    vm::raise(PyExc_ValueError,
              "seq_column needs a granularity: a pandas frequency text (for example \"D\") or a "
              "function of one sequence value, got " + std::string(py::repr(granularity)));
  py::object fmt = internal.attr("seq_datetime_format");
  // Goes through the Python attribute rather than the C++ function, so a subclass may supply the
  // column differently.
  py::object seq = self.attr("_fetch_seq_column")(X, props);
  py::object pandas = pd();
  py::object numpy = np();
  if (is_str(granularity)) {
    if (truthy(fmt)) seq = pandas.attr("to_datetime")(seq, "format"_a = fmt);
    // The "seq" column parsed again without a format. (Built parsed rather
    // than assigned afterwards: pandas takes an item assignment on a frame
    // held only here for a chained assignment.)
    py::dict cols;
    cols["seq"] = pandas.attr("to_datetime")(pandas.attr("Series")(seq));
    py::object frame = pandas.attr("DataFrame")(cols);
    // Makes the dates the index, groups them into bins of the given frequency and counts the rows
    // in each bin.
    py::object sizes = frame.attr("set_index")("seq")
                           .attr("groupby")(pandas.attr("Grouper")("freq"_a = granularity))
                           .attr("size")();
    py::object table = sizes.attr("reset_index")("name"_a = "count");
    // The frequency grouper also emits the empty bins between dates. With "D" and rows on the 1st,
    // 1st and 3rd, the counts are 2, 0, 1 and the middle one is dropped. The remaining rows keep
    // their original index labels, here 0 and 2.
    py::object keep = table["count"].attr("__ne__")(0);
    return table[keep];
  }
  py::object statistics;
  try {
    // The callable first gets the raw values, one at a time, even when a datetime format is
    // configured.
    statistics = numpy.attr("vectorize")(granularity)(seq);
  } catch (py::error_already_set& e) {
    // Just a ValueError with a format configured earns a second try; otherwise the callable's own
    // error reaches the caller. The retry starts again from the first value, so the callable may
    // see some values twice.
    if (!e.matches(PyExc_ValueError) || !truthy(fmt)) throw;
    // Retry on parsed values, handed to the callable as timestamps.
    py::object parsed = pandas.attr("to_datetime")(seq, "format"_a = fmt);
    // Object dtype keeps pandas timestamps as elements. A datetime64 array would make numpy pass
    // its own scalars to the callable instead.
    if (py::hasattr(parsed, "astype"))
      parsed = numpy.attr("asarray")(parsed.attr("astype")("object"), "dtype"_a = "object");
    statistics = numpy.attr("vectorize")(granularity)(parsed);
  }
  // Equal results are merged and sorted: "b", "a", "b" gives seq "a", "b" with counts 1, 2.
  py::tuple uc = numpy.attr("unique")(statistics, "return_counts"_a = true);
  py::dict cols;
  cols["seq"] = uc[0];
  cols["count"] = uc[1];
  return pandas.attr("DataFrame")(cols);
}

// ---------------------------------------------------------------------------
// Class definition.

py::object define_base(py::module_& m) {
  vm::ClassBuilder cb(m, "DataManagerBase", py::tuple(),
                      "Data manager: storage schema, categorical encoding, conversions and "
                      "intake; storage back ends override the protected storage hooks.");
  py::object common_mod = vm::import("velmora.data.common");
  // These class attributes are defaults that a subclass can replace; the constructor looks up
  // schema_cls on the actual class of the object.
  cb.attr("schema_cls", common_mod.attr("DMSchema"));
  cb.attr("data_params_cls", common_mod.attr("DataParams"));
  cb.attr("default_index_column_cls", common_mod.attr("DefaultIndexField"));
  cb.attr("support_save", py::bool_(true));

  cb.def_init(&init, py::arg("schema") = py::none(), py::arg("working_directory") = py::none());

  // The schema is the single holder of this state. Reads and writes pass straight through, so
  // assigning self.schema changes what all three of these properties return.
  cb.def_property(
      "data_params", [](py::object self) { return schema(self).attr("data_params"); },
      [](py::object self, py::object v) { schema(self).attr("data_params") = v; });
  cb.def_property(
      "data_params_internal",
      [](py::object self) { return schema(self).attr("data_params_internal"); },
      [](py::object self, py::object v) { schema(self).attr("data_params_internal") = v; });
  cb.def_property(
      "dataset_schema", [](py::object self) { return schema(self).attr("dataset_schema"); },
      [](py::object self, py::object v) { schema(self).attr("dataset_schema") = v; });
  // Reading gives the column's name, but assigning stores the whole column object. The value
  // assigned must therefore have a name attribute.
  cb.def_property(
      "index_col",
      [](py::object self) -> py::object {
        return dataset_schema(self).attr("index_col").attr("name");
      },
      [](py::object self, py::object v) { dataset_schema(self).attr("index_col") = v; });
  // The list is built anew on each read, so changing the returned list does not alter the schema.
  cb.def_property_readonly("features_cols", [](py::object self) {
    return column_names(dataset_schema(self).attr("features_cols"));
  });
  cb.def_property_readonly("properties_cols", [](py::object self) {
    return column_names(dataset_schema(self).attr("properties_cols"));
  });
  // Counts through the features_cols property, so a subclass that overrides that property changes
  // this number too.
  cb.def_property_readonly("n_features", [](py::object self) {
    return py::int_(py::len(self.attr("features_cols")));
  });
  cb.def_property_readonly("n_classes", [](py::object self) -> py::object {
    return data_params(self).attr("n_classes");
  });
  cb.def_property_readonly("n_instances", [](py::object self) -> py::object {
    return data_params(self).attr("n_instances");
  });
  // Data without a target column reads as None instead of failing on the missing name.
  cb.def_property_readonly("target_col", [](py::object self) -> py::object {
    py::object col = dataset_schema(self).attr("target_col");
    if (!truthy(col)) return py::none();
    return col.attr("name");
  });
  cb.def_property_readonly("save_orig", [](py::object self) -> py::object {
    return data_params(self).attr("save_orig");
  });
  cb.def_property_readonly("infrequent_encoding", &infrequent_encoding);

  cb.def("set_working_directory", &set_working_directory, py::arg("working_directory"),
         "Sets the directory where storage files are kept.");
  cb.def("get_default_index_column", &get_default_index_column,
         "The index field used when the data has none.");
  cb.def("_compute_actual_n_features", &compute_actual_n_features);

  // Storage front end.
  cb.def("save_selected_samples", &save_selected_samples, py::arg("dataset"),
         py::arg("indices"), py::arg("node_id") = py::none(),
         "Stores the rows of the dataset with the given indexes (of a node when node_id is given).");
  cb.def("save_selected_samples_async", &save_selected_samples_async, py::arg("dataset"),
         py::arg("indices"), py::arg("node_id") = py::none(), py::arg("is_buffer") = false,
         "Queues the rows for storing on the writer thread.");
  cb.def("clear_buffer", [](py::object self) { self.attr("_clear_buffer")(); },
         "Drops the rows kept for the buffer node.");
  cb.def("replace", &replace, py::arg("indices"), py::arg("X") = py::none(),
         py::arg("y") = py::none(), "Replaces the features and targets of stored rows.");
  cb.def("remove", [](py::object self, py::object indices) {
    return self.attr("_remove")(indices);
  }, py::arg("indices"), "Marks stored rows as removed.");
  cb.def("get_removed", [](py::object self) { return self.attr("_get_removed")(); },
         "The indexes of the removed rows.");
  // The options are forwarded by keyword, so a storage back end's _get_by_index must keep the
  // parameter names as_df, with_props and with_removed.
  cb.def("get_by_index",
         [](py::object self, py::object indices, py::object as_df, py::object with_props,
            py::object with_removed) {
           return self.attr("_get_by_index")(indices, "as_df"_a = as_df,
                                             "with_props"_a = with_props,
                                             "with_removed"_a = with_removed);
         },
         py::arg("indices"), py::arg("as_df") = false, py::arg("with_props") = false,
         py::arg("with_removed") = false,
         "The stored rows with the given indexes, as a dataset or a data frame.");
  // Follows the same keyword contract as get_by_index, with nodes in place of row indexes.
  cb.def("get_by_nodes",
         [](py::object self, py::object nodes, py::object as_df, py::object with_props,
            py::object with_removed) {
           return self.attr("_get_by_nodes")(nodes, "as_df"_a = as_df,
                                             "with_props"_a = with_props,
                                             "with_removed"_a = with_removed);
         },
         py::arg("nodes"), py::arg("as_df") = false, py::arg("with_props") = false,
         py::arg("with_removed") = false,
         "The stored rows of the given nodes, as a dataset or a data frame.");
  cb.def("get_orig_by_index", &get_orig_by_index, py::arg("idxs"),
         py::arg("with_index") = false, "The original (unencoded) rows with the given indexes.");

  // Node metadata and statistics.
  cb.def("get_node_metadata", &get_node_metadata, py::arg("dataset"), py::arg("indices"),
         py::arg("children_metadata") = py::none(),
         "The metadata of a node built from the dataset rows (and its children's metadata).");
  cb.def("_fetch_seq_column", &fetch_seq_column, py::arg("X"), py::arg("props"));
  cb.def("get_node_statistics", &get_node_statistics, py::arg("X"), py::arg("props"),
         "Statistics of a node's rows.");

  // Persistence and lifecycle.
  cb.def("get_schema", [](py::object self) { return schema(self); }, "The storage schema.");
  cb.def("get_params", &get_params, "The parameters from which an equal manager can be made.");
  cb.def("save", &save, py::arg("save_dir"),
         "Writes the manager's settings and storage to a directory.");
  // Unlike the finalizer, an explicit close lets errors from the hook reach the caller.
  cb.def("close", [](py::object self) { self.attr("_close")(); }, "Closes the storage.");
  cb.def("commit", [](py::object self) { self.attr("_commit")(); },
         "Writes pending changes to the storage.");
  // Dispatches to _load on the class it was called on, so a storage back end reopens itself by
  // overriding that hook. The two directories must be given by keyword.
  cb.def_classmethod(
      "load",
      [](py::object cls, py::object schema, py::object working_directory,
         py::object load_dir) { return cls.attr("_load")(schema, working_directory, load_dir); },
      py::arg("schema"), py::kw_only(), py::arg("working_directory") = py::none(),
      py::arg("load_dir") = py::none(), "A manager reopened from a saved directory.");

  // Storage hooks: defaults of a manager without storage.
  cb.def("_commit", [](py::object) {});
  cb.def("_read_data", [](py::object, py::object) { raise_not_implemented(); },
         py::arg("chunk_size"));
  // The front end passes async_mode, node_id and is_buffer by name, so an override must keep these
  // names. The synchronous call leaves is_buffer out, so that parameter also needs a default.
  cb.def("_save_selected_samples",
         [](py::object, py::object, py::object, py::object, py::object, py::object) {
           raise_not_implemented();
         },
         py::arg("dataset"), py::arg("indices"), py::arg("async_mode") = false,
         py::arg("node_id") = py::none(), py::arg("is_buffer") = false);
  // An override receives values already checked by replace. The front end passes y by keyword and
  // X by position, and either may be None.
  cb.def("_replace", [](py::object, py::object, py::object, py::object) {
    raise_not_implemented();
  }, py::arg("indices"), py::arg("X"), py::arg("y") = py::none());
  cb.def("_remove", [](py::object, py::object) { raise_not_implemented(); },
         py::arg("indices"));
  cb.def("_get_removed", [](py::object) { raise_not_implemented(); });
  cb.def("_get_by_index",
         [](py::object, py::object, py::object, py::object, py::object) {
           raise_not_implemented();
         },
         py::arg("indices"), py::arg("as_df") = false, py::arg("with_props") = false,
         py::arg("with_removed") = false);
  cb.def("_get_by_nodes",
         [](py::object, py::object, py::object, py::object, py::object) {
           raise_not_implemented();
         },
         py::arg("nodes"), py::arg("as_df") = false, py::arg("with_props") = false,
         py::arg("with_removed") = false);
  cb.def("_get_orig_by_index", [](py::object, py::object, py::object) {
    raise_not_implemented();
  }, py::arg("indices"), py::arg("with_index") = false);
  // Does nothing by default, so get_params returns the schema's dict unchanged.
  cb.def("_get_params", [](py::object, py::object) {}, py::arg("results"));
  // A no-op, so save on a manager without storage writes nothing and still returns the parameters.
  cb.def("_save", [](py::object, py::object) {}, py::arg("save_dir"));
  cb.def("_clear_buffer", [](py::object) {});
  // The default ignores load_dir and builds a new instance from the schema. Because it calls cls,
  // a subclass gets an object of its own type.
  cb.def_classmethod(
      "_load",
      [](py::object cls, py::object schema, py::object working_directory, py::object) {
        return cls(schema, "working_directory"_a = working_directory);
      },
      py::arg("schema"), py::arg("working_directory"), py::arg("load_dir"));
  cb.raw("_prepare_schema",
         abstract_hook(py::cpp_function([](py::object) {}, py::name("_prepare_schema"),
                                        py::arg("self"))));
  // The empty default lets close and the finalizer run on a manager that has nothing to release.
  cb.def("_close", [](py::object) {});
  // Python calls this when the object is destroyed, possibly after an explicit close, so an
  // override of _close should tolerate a second call.
  cb.def("__del__", &finalize);

  // Encoding, conversions and intake.
  add_encoding_members(cb, m);
  // These registrations must come before finish(), while the class is still being assembled.
  add_intake_members(cb, m);
  add_intake_check_members(cb, m);

  return cb.finish();
}

}  // namespace

bool is_datetime(py::handle data) {
  std::string dtype_text = py::str(data.attr("dtype"));
  // Matches by name, which covers datetime64 in any unit as well as pandas dtypes with a time
  // zone.
  if (dtype_text.find("datetime") != std::string::npos) return true;
  try {
    // An object column has no telling dtype, so a trial conversion to float decides and its result
    // is discarded. Python datetime objects raise TypeError and count as date-times, text such as
    // "abc" raises ValueError and does not, and numbers convert and fall through to false.
    data.attr("astype")(np().attr("float64"));
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_TypeError)) return true;
    if (e.matches(PyExc_ValueError)) return false;
    throw;
  }
  return false;
}

}  // namespace vm::dm

VM_MODULE(manager, m) {
  using namespace vm::dm;
  PyObject* d = PyModule_GetDict(m.ptr());
  // PyModule_GetDict returns a borrowed reference; taking one of our own keeps the dict alive for
  // the global pointer.
  Py_INCREF(d);
  g_module_dict = d;

  m.attr("MIN_DATA_CELLS_FOR_PARALLEL_BUILD") = py::int_(kMinDataCellsForParallelBuild);
  m.def("get_min_data_cells_for_parallel_build",
        []() { return global("MIN_DATA_CELLS_FOR_PARALLEL_BUILD"); },
        "The value of MIN_DATA_CELLS_FOR_PARALLEL_BUILD at the time of the call.");
  m.def("_is_datetime", [](py::object data) { return is_datetime(data); }, py::arg("data"),
        "Whether one column (array column or series) holds date-times.");

  py::object typing = vm::import("typing");
  m.attr("DMSchemaT") = typing.attr("TypeVar")(
      "DMSchemaT", "bound"_a = vm::import("velmora.data.common").attr("DMSchema"));
  // The bound is given as text because DataManagerBase does not exist yet at this point; it is
  // created just below.
  m.attr("DataManagerT") = typing.attr("TypeVar")("DataManagerT", "bound"_a = "DataManagerBase");

  // The base class has to be finished before DataManagerMem can name it as its parent.
  py::object base = define_base(m);

  vm::ClassBuilder mem(m, "DataManagerMem", py::make_tuple(base),
                       "Memory only without persistent");
  // With this flag false, storing_enabled stops both save methods early, so they return quietly
  // instead of reaching the default hook, which raises.
  mem.attr("support_save", py::bool_(false));
  mem.finish();
}

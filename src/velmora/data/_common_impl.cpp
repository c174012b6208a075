// velmora.data._common_impl: the behaviour of the data-layer records declared
// in velmora.data.common (conversions from and to their dictionary forms,
// field construction from user descriptions, generated index values and the
// joining of datasets).
//
// Functions meant as record methods are exported already wrapped (instance
// methods bind `self`, class methods `cls`), so the record declarations only
// assign them.
#include <cstdint>
#include <string>

#include "interop/interop.hpp"

namespace {

// Record data takes two opposite paths. After construction, the post-init functions turn names,
// dictionaries, dtype texts and stored function references into live records, dtypes and
// callables. For saving, the to_dict functions walk the record and produce plain values, with
// save_function and restore_function as the two ends for callables. The conversions on
// construction let live values through, so new and loaded records share one path. Record classes
// are looked up by name at call time, because the module that declares them takes its methods from
// here. Index generation and concat_arrays work beside these paths.
py::object common(const char* name) { return vm::import("velmora.data.common").attr(name); }
py::object utils(const char* name) { return vm::import("velmora.data.utils").attr(name); }

using vm::truthy;

// A pybind11 function is a builtin, and Python does not bind builtins to an instance when they are
// stored on a class. The wrapper adds that binding, so record.to_dict() receives its self.
py::object instancemethod(const py::object& f) {
  PyObject* m = PyInstanceMethod_New(f.ptr());
  if (!m) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(m);
}

// dataclasses.fields gives the fields in declaration order, so the dictionaries built from this
// list have that order too.
py::list field_names(py::handle obj) {
  py::list out;
  for (py::handle f : vm::import("dataclasses").attr("fields")(obj)) out.append(f.attr("name"));
  return out;
}

// ---------------------------------------------------------------------------
// Plain (JSON-ready) values and dtypes.

py::object to_plain(py::handle v) {
  py::object np = vm::numpy();
  // tolist converts numeric cells, but an object array can still hold numpy values or nested
  // containers, so its list goes through the conversion again.
  if (py::isinstance(v, np.attr("ndarray"))) return to_plain(v.attr("tolist")());
  if (py::isinstance(v, np.attr("generic"))) return v.attr("item")();
  if (PyDict_Check(v.ptr())) {
    py::dict out;
    // Keys are converted as well as values: a numpy integer used as a key becomes a Python int.
    for (auto kv : py::reinterpret_borrow<py::dict>(v))
      out[to_plain(kv.first)] = to_plain(kv.second);
    return out;
  }
  // Tuples come out as lists, so a saved tuple does not return as a tuple on load.
  if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
    py::list out;
    for (auto e : v) out.append(to_plain(e));
    return out;
  }
  // Any other value passes through unchanged, callables included. Callers must replace those
  // themselves, as the to_dict functions do with save_function.
  return py::reinterpret_borrow<py::object>(v);
}

// Tests without converting, unlike to_plain: a numpy array or scalar is not plain, nor is a
// dictionary with a key that is not text. Containers are plain only when everything inside them
// is.
bool is_plain(py::handle v) {
  if (v.is_none() || PyBool_Check(v.ptr()) || vm::is_exact_int(v) || vm::is_exact_float(v) ||
      vm::is_exact_str(v))
    return true;
  if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
    for (auto e : v)
      if (!is_plain(e)) return false;
    return true;
  }
  if (PyDict_Check(v.ptr())) {
    for (auto kv : py::reinterpret_borrow<py::dict>(v))
      if (!vm::is_exact_str(kv.first) || !is_plain(kv.second)) return false;
    return true;
  }
  return false;
}

py::object dtype_to_text(py::handle dtype) {
  if (dtype.is_none()) return py::none();
  if (vm::is_exact_str(dtype)) return py::reinterpret_borrow<py::object>(dtype);
  try {
    // Going through pandas gives the usual name: numpy's float32 class becomes "float32", where
    // str() alone would give its class description.
    return py::str(vm::import("pandas.api.types").attr("pandas_dtype")(dtype));
  } catch (py::error_already_set& e) {
    // Only ordinary exceptions lead to the fallback. KeyboardInterrupt and SystemExit do not
    // derive from Exception and are passed on.
    if (!e.matches(PyExc_Exception)) throw;
  }
  return py::str(dtype);
}

// The counterpart of dtype_to_text. Text that pandas does not recognise stays text and raises
// nothing here, so dtype may hold either form afterwards.
py::object dtype_from_text(py::handle dtype) {
  if (!vm::is_exact_str(dtype)) return py::reinterpret_borrow<py::object>(dtype);
  try {
    return vm::import("pandas.api.types").attr("pandas_dtype")(dtype);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  return py::reinterpret_borrow<py::object>(dtype);
}

bool is_serialized(py::handle v) { return truthy(utils("is_serialized_function")(v)); }

// None and live callables come back as they are, so this can run on a value that has been restored
// already.
py::object restore_function(py::handle v) {
  if (is_serialized(v)) return utils("deserialize_function")(v);
  return py::reinterpret_borrow<py::object>(v);
}

// The import reference of a callable, or None (with a warning) when it has
// no importable name.
py::object save_function(py::handle v, const std::string& label) {
  // A reference that was never restored is written back as it stands.
  if (v.is_none() || is_serialized(v)) return py::reinterpret_borrow<py::object>(v);
  try {
    py::object ref = utils("serialize_function")("func"_a = v);
    // A reference that load would refuse is not written: the save would
    // succeed and the saved service would not load.
    utils("deserialize_function")(ref);
    return ref;
  } catch (py::error_already_set& e) {
    // Only a ValueError becomes a warning and a None entry. Any other error ends the save.
    if (!e.matches(PyExc_ValueError)) throw;
    std::string reason = py::str(e.value());
    vm::import("velmora.utils").attr("user_warning")(label + " cannot be saved: " + reason);
  }
  return py::none();
}

// ---------------------------------------------------------------------------
// Field records.

void field_post_init(py::object self) {
  // Both conversions leave live values alone, so a field built in code and one built from
  // field_to_dict's output end in the same form.
  self.attr("dtype") = dtype_from_text(self.attr("dtype"));
  self.attr("transform") = restore_function(self.attr("transform"));
}

// Read from the class, not the instance, and None for a field whose class defines no kind. Both
// the saved form and the generator depend on this value.
py::object index_kind(py::handle obj) {
  return py::getattr(py::type::handle_of(obj), "_index_kind", py::none());
}

py::dict field_to_dict(py::object self) {
  py::dict out;
  py::object kind = index_kind(self);
  // The label, made of the class name and field name, appears only in save_function's warning, so
  // that the user can tell which transform was lost.
  std::string label = py::str(py::type::handle_of(self).attr("__name__"));
  label += " " + vm::repr(self.attr("name")) + " transform";
  for (py::handle name : field_names(self)) {
    std::string n = py::str(name);
    py::object v = self.attr(name);
    // The transform of an index kind is written as None, not as a reference; index_kind_post_init
    // gives the loaded field a new generator. Other fields keep a reference to their function.
    if (n == "dtype")
      out[name] = dtype_to_text(v);
    else if (n == "transform")
      out[name] = kind.is_none() ? save_function(v, label) : py::object(py::none());
    else
      out[name] = to_plain(v);
  }
  // The kind is a class attribute and so is missing from the field list. It is added by hand, and
  // field_from_any needs it to choose the class on load.
  if (!kind.is_none()) out["index_kind"] = kind;
  return out;
}

py::object index_kind_class(const std::string& kind) {
  if (kind == "default") return common("DefaultIndexField");
  if (kind == "seq") return common("SeqIndexField");
  if (kind == "uuid") return common("UUIDIndexField");
  vm::raise(PyExc_ValueError, "Unknown index kind: " + kind);
}

// A record of the wanted class is returned itself, not a copy. Text becomes the field's name and a
// dictionary becomes constructor arguments; anything else is a TypeError.
py::object field_from_any(py::object cls, py::object value) {
  if (PyObject_IsInstance(value.ptr(), cls.ptr()) == 1) return value;
  // PyObject_IsInstance returns -1 on failure, which the test above treats as no. The pending
  // Python error must be raised before more calls are made.
  if (PyErr_Occurred()) throw py::error_already_set();
  if (PyUnicode_Check(value.ptr())) return cls("name"_a = value);
  if (PyDict_Check(value.ptr())) {
    // index_kind is removed below because the constructors do not take it. Working on a copy keeps
    // the caller's dictionary complete, so it can be loaded again.
    py::dict kw = py::reinterpret_steal<py::dict>(PyDict_Copy(value.ptr()));
    py::object target = cls;
    if (kw.contains("index_kind")) {
      py::object kind = kw["index_kind"];
      PyDict_DelItemString(kw.ptr(), "index_kind");
      if (!vm::is_exact_str(kind)) vm::raise(PyExc_ValueError, "Unknown index kind: " + vm::repr(kind));
      py::object kind_cls = index_kind_class(kind.cast<std::string>());
      // The kind chooses the class only if that class is a subclass of the one asked for.
      // Otherwise the kind is dropped and the requested class is built from the remaining keys.
      if (PyObject_IsSubclass(kind_cls.ptr(), cls.ptr()) == 1) target = kind_cls;
      if (PyErr_Occurred()) throw py::error_already_set();
    }
    return target(**kw);
  }
  vm::raise(PyExc_TypeError, "Cannot build " + std::string(py::str(cls.attr("__name__"))) +
                                 " from " + vm::type_name(value));
}

// ---------------------------------------------------------------------------
// Generated index values: the transform of the index kinds. It keeps no
// state of its own; the sequential counter lives on the field
// (`next_value`), so it is saved and loaded with the field.

Py_ssize_t row_count(py::handle data) {
  // The shape is tried first because scipy's sparse matrices refuse len(). Lists and other values
  // without a shape use their length.
  py::object shape = vm::getattr_or_none(data, "shape");
  if (!shape.is_none() && py::len(shape) > 0) return py::cast<Py_ssize_t>(shape[py::int_(0)]);
  return static_cast<Py_ssize_t>(py::len(data));
}

py::object uuid_hex_values(Py_ssize_t n) {
  // One call draws the bytes for all rows, 16 for each; row i uses bytes 16 * i to 16 * i + 15.
  // For zero rows both the bytes and the array are empty.
  py::bytes raw = vm::import("os").attr("urandom")(py::int_(16 * n));
  const unsigned char* b = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(raw.ptr()));
  static const char hex[] = "0123456789abcdef";
  py::array out(py::dtype("O"), std::vector<py::ssize_t>{n});
  PyObject** cells = static_cast<PyObject**>(out.mutable_data());
  char text[32];
  for (Py_ssize_t i = 0; i < n; ++i) {
    const unsigned char* u = b + 16 * i;
    for (int k = 0; k < 16; ++k) {
      unsigned char c = u[k];
      if (k == 6) c = static_cast<unsigned char>((c & 0x0f) | 0x40);  // version 4
      if (k == 8) c = static_cast<unsigned char>((c & 0x3f) | 0x80);  // RFC 4122 variant
      text[2 * k] = hex[c >> 4];
      text[2 * k + 1] = hex[c & 0x0f];
    }
    PyObject* s = PyUnicode_FromStringAndSize(text, 32);
    if (!s) throw py::error_already_set();
    // The cell takes over the reference made above. Whatever the fresh array held there, null or
    // None, is released first.
    Py_XDECREF(cells[i]);
    cells[i] = s;
  }
  return out;
}

// For every kind except uuid the values continue the field's counter. With next_value 100 and
// three rows the result is 100, 101, 102 and next_value becomes 103; zero rows leave it unchanged.
py::object generator_run(py::object self, py::object data, py::object /*context*/) {
  py::object field = self.attr("field");
  Py_ssize_t n = row_count(data);
  std::string kind = py::str(index_kind(field));
  if (kind == "uuid") return uuid_hex_values(n);
  long long start = py::cast<long long>(field.attr("next_value"));
  py::array_t<int64_t> out(n);
  int64_t* p = out.mutable_data();
  for (Py_ssize_t i = 0; i < n; ++i) p[i] = start + i;
  // The counter moves only after the array has been made and filled, so a failed allocation uses
  // up no values.
  field.attr("next_value") = py::int_(start + n);
  return std::move(out);
}

py::object define_generator(py::module_& m) {
  vm::ClassBuilder cb(m, "IndexGenerator", py::tuple(),
                      "Transform of the index kinds: generates one index value per row.");
  cb.def_init([](py::object self, py::object field) { self.attr("field") = field; },
              py::arg("field"));
  cb.def("run_transform", &generator_run, py::arg("data"), py::arg("context") = py::none(),
         "One new index value per row of data.");
  // All generators are alike; the counter is compared with the field itself.
  cb.def("__eq__", [](py::object self, py::object other) -> py::object {
    // The field and its generator refer to each other, so comparing the fields from here could
    // recurse without end. The type alone decides.
    if (py::type::handle_of(self).is(py::type::handle_of(other))) return py::bool_(true);
    // NotImplemented lets Python ask the other operand, and == ends as False if that has no answer
    // either.
    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  }, py::arg("other"));
  // Matches Python's own rule that a class defining __eq__ without __hash__ is unhashable.
  cb.attr("__hash__", py::none());
  // A fixed text, since printing the field from here could lead back to this generator.
  cb.def("__repr__", [](py::object) { return py::str("IndexGenerator()"); });
  return cb.finish();
}

// A stored transform is restored before the None test, so a function given by the user stays and
// only an empty slot gets a generator. That generator holds the field it belongs to, because
// generator_run reads and advances the counter there.
void index_kind_post_init(py::object self) {
  field_post_init(self);
  vm::check_int("next_value", self.attr("next_value"));
  if (self.attr("transform").is_none())
    self.attr("transform") = vm::import("velmora.data._common_impl").attr("IndexGenerator")(self);
}

// ---------------------------------------------------------------------------
// DataParams.

py::list fields_from_any(const char* arg, py::handle values, const char* cls_name) {
  // Text and dictionaries can be iterated too, so without this test "abc" would become the three
  // fields a, b and c.
  if (PyUnicode_Check(values.ptr()) || PyDict_Check(values.ptr()) ||
      !(PyList_Check(values.ptr()) || PyTuple_Check(values.ptr())))
    vm::raise_arg_type(arg, "list", values);
  py::object cls = common(cls_name);
  py::list out;
  // from_any returns finished records unchanged, so a list may mix records, dictionaries and
  // names. The result is a new list, separate from the caller's.
  for (py::handle v : values) out.append(cls.attr("from_any")(v));
  return out;
}

// data_params_to_dict spells out the same three names. A new transform has to be added in both
// places, or it would be saved through to_plain, which leaves a callable as it is.
const char* const kParamTransforms[] = {"data_transform_before", "data_transform_after",
                                        "feature_transform_default"};

void data_params_post_init(py::object self) {
  py::object v = self.attr("features");
  // None is kept as None, which differs from an empty list: records_to_dict also writes the two
  // differently.
  if (!v.is_none()) self.attr("features") = fields_from_any("features", v, "FeatureField");
  v = self.attr("properties");
  if (!v.is_none()) self.attr("properties") = fields_from_any("properties", v, "PropertyField");
  v = self.attr("target");
  if (!v.is_none()) self.attr("target") = common("TargetField").attr("from_any")(v);
  v = self.attr("index");
  if (!v.is_none()) self.attr("index") = common("IndexField").attr("from_any")(v);
  for (const char* name : kParamTransforms) self.attr(name) = restore_function(self.attr(name));
  v = self.attr("seq_column");
  vm::check_dict("seq_column", v, /*allow_none=*/true);
  if (!v.is_none() && v.contains("granularity") && is_serialized(v["granularity"])) {
    // The dictionary may still belong to the caller, so the restored function goes into a copy.
    // When there is nothing to restore, the original stays in place.
    py::dict copy = py::reinterpret_steal<py::dict>(PyDict_Copy(v.ptr()));
    copy["granularity"] = restore_function(copy["granularity"]);
    self.attr("seq_column") = copy;
  }
}

py::object records_to_dict(py::handle values) {
  if (values.is_none()) return py::none();
  py::list out;
  for (py::handle v : values) out.append(v.attr("to_dict")());
  return out;
}

py::object record_to_dict(py::handle v) {
  if (v.is_none()) return py::none();
  return v.attr("to_dict")();
}

py::dict data_params_to_dict(py::object self) {
  py::dict out;
  for (py::handle name : field_names(self)) {
    std::string n = py::str(name);
    py::object v = self.attr(name);
    if (n == "features" || n == "properties") {
      out[name] = records_to_dict(v);
    } else if (n == "target" || n == "index") {
      out[name] = record_to_dict(v);
    } else if (n == "data_transform_before" || n == "data_transform_after" ||
               n == "feature_transform_default") {
      out[name] = save_function(v, n);
    } else if (n == "seq_column") {
      if (v.is_none() || !PyDict_Check(v.ptr())) {
        out[name] = to_plain(v);
      } else {
        py::dict seq;
        for (auto kv : py::reinterpret_borrow<py::dict>(v)) {
          py::object item = py::reinterpret_borrow<py::object>(kv.second);
          // A callable entry is stored as an import reference, or as None with a warning that
          // names its key. Text and other values go through to_plain.
          bool callable = !item.is_none() && !PyUnicode_Check(item.ptr()) &&
                          PyCallable_Check(item.ptr());
          seq[kv.first] = callable ? save_function(item, "seq_column " + vm::repr(kv.first))
                                   : to_plain(item);
        }
        out[name] = seq;
      }
    } else if (n == "transform_context") {
      // Run-time context: only its plain entries are kept.
      if (v.is_none() || !PyDict_Check(v.ptr())) {
        out[name] = py::none();
      } else {
        py::dict ctx;
        // Entries that are not plain are left out without a warning: {"a": 1, "f": an open file}
        // is saved as {"a": 1}, and a numpy array is dropped too. Kept values are not copied, so
        // nested lists are shared with the live context.
        for (auto kv : py::reinterpret_borrow<py::dict>(v))
          if (vm::is_exact_str(kv.first) && is_plain(kv.second)) ctx[kv.first] = kv.second;
        out[name] = ctx;
      }
    } else {
      // A newly declared field ends up here unless it gets a branch above, so one that holds
      // records or callables needs its own.
      out[name] = to_plain(v);
    }
  }
  return out;
}

// Only declared fields count. Method names and other attributes are therefore out of reach for the
// dictionary-style access, and a key that is not text is simply absent, not an error.
bool has_field(py::handle self, py::handle key) {
  if (!PyUnicode_Check(key.ptr())) return false;
  for (py::handle name : field_names(self))
    if (PyUnicode_Compare(name.ptr(), key.ptr()) == 0) return true;
  return false;
}

// ---------------------------------------------------------------------------
// DataParamsInternal.

void internal_post_init(py::object self) {
  // The granularity can arrive in either of two slots. A value in the live slot wins, and the
  // serialized slot is read only when the live one is None.
  py::object g = self.attr("seq_granularity_");
  py::object gs = self.attr("seq_granularity_serialized_");
  if (is_serialized(g))
    self.attr("seq_granularity_") = restore_function(g);
  else if (g.is_none() && !gs.is_none())
    self.attr("seq_granularity_") = restore_function(gs);
  // Column names and lists are expected here as well as functions; restore_function changes only a
  // stored reference.
  self.attr("seq_chunk_by") = restore_function(self.attr("seq_chunk_by"));
}

py::dict internal_to_dict(py::object self) {
  py::dict out;
  // This pass fills every key. Callables come through it unchanged, so the steps below must follow
  // it and overwrite them.
  for (py::handle name : field_names(self)) out[name] = to_plain(self.attr(name));
  py::object g = self.attr("seq_granularity_");
  // A granularity that is not text moves to the serialized slot as a reference and leaves the live
  // slot None, the arrangement internal_post_init undoes. Text stays in the live slot.
  if (!g.is_none() && !PyUnicode_Check(g.ptr())) {
    out["seq_granularity_"] = py::none();
    out["seq_granularity_serialized_"] = save_function(g, "seq_granularity_");
  } else {
    // Cleared so that an old reference cannot come back on load after the granularity has been set
    // to None or to text.
    out["seq_granularity_serialized_"] = py::none();
  }
  // Text and lists keep the plain form from the first pass; only a function is replaced by its
  // reference.
  py::object chunk_by = self.attr("seq_chunk_by");
  if (!chunk_by.is_none() && !PyUnicode_Check(chunk_by.ptr()) &&
      !PyList_Check(chunk_by.ptr()) && PyCallable_Check(chunk_by.ptr()))
    out["seq_chunk_by"] = save_function(chunk_by, "seq_chunk_by");
  return out;
}

// ---------------------------------------------------------------------------
// Column sets.

py::object as_column(py::handle v) {
  // The keys of a dictionary become Column's constructor arguments, so an unknown key fails there.
  // None and finished columns pass through.
  if (PyDict_Check(v.ptr())) return common("Column")(**py::reinterpret_borrow<py::dict>(v));
  return py::reinterpret_borrow<py::object>(v);
}

py::object as_columns(py::handle v) {
  if (v.is_none()) return py::none();
  // The columns go into a new list, so later changes to the caller's list do not reach the record.
  py::list out;
  for (py::handle c : v) out.append(as_column(c));
  return out;
}

void dataset_schema_post_init(py::object self) {
  self.attr("index_col") = as_column(self.attr("index_col"));
  self.attr("target_col") = as_column(self.attr("target_col"));
  self.attr("features_cols") = as_columns(self.attr("features_cols"));
  self.attr("properties_cols") = as_columns(self.attr("properties_cols"));
  self.attr("columns") = as_columns(self.attr("columns"));
}

// The keys are written out by hand here and in data_schema_to_dict, not taken from the declared
// fields. A field added to either record must be added to its function too, or it is not saved.
py::dict dataset_schema_to_dict(py::object self) {
  py::dict out;
  out["table_name"] = to_plain(self.attr("table_name"));
  out["index_col"] = record_to_dict(self.attr("index_col"));
  out["features_cols"] = records_to_dict(self.attr("features_cols"));
  out["target_col"] = record_to_dict(self.attr("target_col"));
  out["properties_cols"] = records_to_dict(self.attr("properties_cols"));
  out["columns"] = records_to_dict(self.attr("columns"));
  return out;
}

void data_schema_post_init(py::object self) {
  self.attr("columns") = as_columns(self.attr("columns"));
}

py::dict data_schema_to_dict(py::object self) {
  py::dict out;
  out["table_name"] = to_plain(self.attr("table_name"));
  out["columns"] = records_to_dict(self.attr("columns"));
  // In this record index_col is not turned into a Column after construction, so it is saved as a
  // plain value, unlike the one in the dataset schema.
  out["index_col"] = to_plain(self.attr("index_col"));
  return out;
}

// ---------------------------------------------------------------------------
// DMSchema family.

std::string hex8() {
  // Four random bytes make eight hexadecimal digits.
  py::bytes raw = vm::import("os").attr("urandom")(4);
  return py::str(raw.attr("hex")());
}

py::object as_record(py::handle v, const char* cls_name) {
  // None becomes a record with its defaults, so schema_post_init leaves no nested record empty and
  // schema_to_dict can call to_dict on each.
  if (v.is_none()) return common(cls_name)();
  if (PyDict_Check(v.ptr())) return common(cls_name)(**py::reinterpret_borrow<py::dict>(v));
  return py::reinterpret_borrow<py::object>(v);
}

void schema_post_init(py::object self) {
  py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(self));
  // Whether tables need names is a property of the schema class, as is the database suffix read
  // further down. A class without these attributes gets neither generated table names nor a file.
  bool sql = truthy(py::getattr(cls, "_sql_tables", py::bool_(false)));
  self.attr("data_params") = as_record(self.attr("data_params"), "DataParams");
  self.attr("data_params_internal") =
      as_record(self.attr("data_params_internal"), "DataParamsInternal");
  py::object ds = self.attr("dataset_schema");
  // The random ending keeps the tables of two schemas apart. This must come before as_record,
  // which would turn None into a record without a generated name. A schema loaded from its
  // dictionary brings its own, so its table name stays the same.
  if (ds.is_none() && sql)
    ds = common("DatasetSchema")("table_name"_a = "velmora_dataset_" + hex8());
  self.attr("dataset_schema") = as_record(ds, "DatasetSchema");
  py::object raw = self.attr("data_schema");
  if (raw.is_none() && sql) raw = common("DataSchema")("table_name"_a = "velmora_orig_" + hex8());
  self.attr("data_schema") = as_record(raw, "DataSchema");
  self.attr("node_metadata_func") = restore_function(self.attr("node_metadata_func"));
  py::object suffix = py::getattr(cls, "_db_suffix", py::none());
  // A db_file that was given or loaded is kept. Otherwise a path is made in the working directory,
  // or in .velmora_cache below the current directory. Only the path is built here; no directory or
  // file is created.
  if (!suffix.is_none() && self.attr("db_file").is_none()) {
    py::object os = vm::import("os");
    py::object wd = self.attr("working_directory");
    py::object dir = truthy(wd) ? py::object(os.attr("fspath")(wd))
                                : py::object(os.attr("path").attr("join")(
                                      os.attr("getcwd")(), ".velmora_cache"));
    std::string file = "dm_" + hex8() + std::string(py::str(suffix));
    self.attr("db_file") = os.attr("path").attr("join")(py::str(dir), file);
  }
}

py::dict schema_to_dict(py::object self) {
  py::dict out;
  for (py::handle name : field_names(self)) {
    std::string n = py::str(name);
    py::object v = self.attr(name);
    // The working directory is left out of the saved form. A db_file made from it already contains
    // it, so the path stays the same after a load.
    if (n == "working_directory") continue;
    if (n == "data_params" || n == "data_params_internal" || n == "dataset_schema" ||
        n == "data_schema")
      out[name] = record_to_dict(v);
    else if (n == "node_metadata_func")
      out[name] = save_function(v, n);
    else if (n == "db_file")
      out[name] = v.is_none() ? py::object(py::none())
                              : py::object(vm::import("os").attr("fspath")(v));
    else
      out[name] = to_plain(v);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Joining datasets.

const char* const kDatasetFields[] = {"ind", "X", "y", "props", "orig", "orig_target"};

py::tuple concat_arrays(py::object pieces) {
  // The pieces are walked once for each of the six fields, so they are put in a list first; a
  // generator would be used up after the first field.
  py::list items(pieces);
  py::tuple out(6);
  for (int f = 0; f < 6; ++f) {
    py::list values;
    size_t missing = 0;
    for (py::handle p : items) {
      py::object v = py::reinterpret_borrow<py::object>(p)[py::int_(f)];
      if (v.is_none()) ++missing;
      values.append(v);
    }
    // A field missing from all pieces is None in the result. With no pieces at all, all six fields
    // are None.
    if (items.empty() || missing == py::len(items)) {
      out[f] = py::none();
      continue;
    }
    // Leaving out the gaps would make this field shorter than the others, and its rows would no
    // longer line up with them. If y is present in two of three pieces, the join therefore fails
    // and names y.
    if (missing > 0)
      vm::raise(PyExc_ValueError, std::string("Cannot concatenate field '") +
                                      kDatasetFields[f] + "': it is missing in some pieces");
    // The first piece alone decides how the field is joined, so the pieces should hold the same
    // kind of container.
    py::object first = values[0];
    py::object pd = vm::import("pandas");
    if (py::isinstance(first, pd.attr("DataFrame")) || py::isinstance(first, pd.attr("Series"))) {
      // Row labels are kept, so they can repeat: two frames labelled 0, 1 give 0, 1, 0, 1.
      out[f] = pd.attr("concat")(values, "ignore_index"_a = false);
    } else if (truthy(vm::import("scipy.sparse").attr("issparse")(first))) {
      // numpy's concatenate does not join sparse matrices by rows, so scipy stacks them.
      out[f] = vm::import("scipy.sparse").attr("vstack")(values);
    } else {
      out[f] = vm::numpy().attr("concatenate")(values, "axis"_a = 0);
    }
  }
  return out;
}

}  // namespace

VM_MODULE(_common_impl, m) {
  m.doc() = "Behaviour of the data-layer records of velmora.data.common.";

  // Each function has two names: the attribute here must be unique in the module, while py::name
  // is the name shown in help and in error messages, such as to_dict for several records.
  auto method = [&m](const char* name, const py::object& f) { m.attr(name) = instancemethod(f); };

  method("field_post_init", py::cpp_function(&field_post_init, py::name("__post_init__"),
                                             py::arg("self"),
                                             "Checks the field's name and dtype after construction."));
  method("field_to_dict",
         py::cpp_function(&field_to_dict, py::name("to_dict"), py::arg("self"),
                          "The field as a dictionary."));
  // The value is stored as given, without the conversion done after construction, so text stays
  // text. Saving copes with both, since dtype_to_text accepts either.
  method("field_set_dtype",
         py::cpp_function([](py::object self, py::object dtype) { self.attr("dtype") = dtype; },
                          py::name("set_dtype"), py::arg("self"), py::arg("dtype"),
                          "Sets the field's dtype."));
  m.attr("field_from_any") = vm::builtins().attr("classmethod")(py::cpp_function(
      &field_from_any, py::name("from_any"), py::arg("cls"), py::arg("value"),
      "The field described by value: a field record, a dictionary or a name."));
  method("index_kind_post_init", py::cpp_function(&index_kind_post_init,
                                                  py::name("__post_init__"), py::arg("self"),
                                                  "Checks the index field after construction."));
  define_generator(m);

  method("data_params_post_init", py::cpp_function(&data_params_post_init,
                                                   py::name("__post_init__"), py::arg("self"),
                                                   "Turns field descriptions given as dictionaries or names into field records."));
  method("data_params_to_dict",
         py::cpp_function(&data_params_to_dict, py::name("to_dict"), py::arg("self"),
                          "The data parameters as a dictionary."));
  method("data_params_get",
         py::cpp_function(
             [](py::object self, py::object key, py::object default_value) -> py::object {
               // A parameter that exists but is None returns None; the default is used only for
               // names that are not parameters.
               if (has_field(self, key)) return self.attr(key);
               return default_value;
             },
             py::name("get"), py::arg("self"), py::arg("key"),
             py::arg("default") = py::none(),
             "The value of a parameter, or default when it is not one."));
  method("data_params_getitem",
         py::cpp_function(
             [](py::object self, py::object key) -> py::object {
               if (!has_field(self, key)) {
                 // The key object itself is set as the error's argument, as Python's dict does, so
                 // a handler can read it back unchanged.
                 PyErr_SetObject(PyExc_KeyError, key.ptr());
                 throw py::error_already_set();
               }
               return self.attr(key);
             },
             py::name("__getitem__"), py::arg("self"), py::arg("key"),
             "The value of a parameter (KeyError when it is not one)."));
  method("data_params_setitem",
         py::cpp_function(
             [](py::object self, py::object key, py::object value) {
               if (!has_field(self, key)) {
                 PyErr_SetObject(PyExc_KeyError, key.ptr());
                 throw py::error_already_set();
               }
               // The assignment skips the conversions of data_params_post_init. Fields, target and
               // index must be given as finished records here, because saving calls to_dict on
               // them.
               self.attr(key) = value;
             },
             py::name("__setitem__"), py::arg("self"), py::arg("key"), py::arg("value"),
             "Sets a parameter (KeyError when it is not one)."));
  method("data_params_contains",
         py::cpp_function(
             [](py::object self, py::object key) { return py::bool_(has_field(self, key)); },
             py::name("__contains__"), py::arg("self"), py::arg("key"),
             "True when key names a parameter."));

  method("internal_post_init", py::cpp_function(&internal_post_init, py::name("__post_init__"),
                                                py::arg("self"),
                                                "Completes the derived data parameters after construction."));
  method("internal_to_dict",
         py::cpp_function(&internal_to_dict, py::name("to_dict"), py::arg("self"),
                          "The derived data parameters as a dictionary."));

  method("dataset_schema_post_init",
         py::cpp_function(&dataset_schema_post_init, py::name("__post_init__"),
                          py::arg("self"), "Checks the dataset schema after construction."));
  method("dataset_schema_to_dict",
         py::cpp_function(&dataset_schema_to_dict, py::name("to_dict"), py::arg("self"),
                          "The dataset schema as a dictionary."));
  method("data_schema_post_init", py::cpp_function(&data_schema_post_init,
                                                   py::name("__post_init__"), py::arg("self"),
                                                   "Checks the data schema after construction."));
  method("data_schema_to_dict",
         py::cpp_function(&data_schema_to_dict, py::name("to_dict"), py::arg("self"),
                          "The data schema as a dictionary."));

  method("schema_post_init",
         py::cpp_function(&schema_post_init, py::name("__post_init__"), py::arg("self"),
                          "Turns nested dictionaries into records after construction."));
  method("schema_to_dict",
         py::cpp_function(&schema_to_dict, py::name("to_dict"), py::arg("self"),
                          "The storage schema as a dictionary."));

  m.def("concat_arrays", &concat_arrays, py::arg("pieces"),
        "Joins a list of datasets field by field along the rows; a tuple in Dataset order.");
}

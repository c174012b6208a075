// velmora.data.manager: the checks and set-up steps of data intake.
//
// - `_check_dataset`: the last gate of every dataset on its way to storage
//   (numeric features, no NaN/infinity unless missing values are detected
//   later, one-dimensional and narrowed target).
// - `generate_data_params`: data parameters from a plain description.
// - `split_datasets`: a lazy stream of the row groups of every incoming frame
//   by a chunk key (a function, columns, or the sequence column).
// - `_init_dataset_schema`, `_resolve_dataset_types`: the stored columns and
//   their dtypes, from the data parameters and the first dataset.
// - `_run_transform_before`, `_iter_first`, `_extract_indices`: small steps
//   on raw input before preprocessing.
// - `_check_missing_values_seq_col`, `_handle_datetime_columns`: the sequence
//   column check and the treatment of date-time features.
//
// A Dataset record is never changed in place: fixes build a new record.
#include <string>
#include <vector>

#include "interop/iterator.hpp"
#include "kernels/nonfinite.hpp"
#include "manager_internal.hpp"

namespace vm::dm {

namespace {

// ---------------------------------------------------------------------------
// Small helpers.

py::object builtin(const char* name) { return vm::builtins().attr(name); }

// `value in container` (an unhashable value is simply not contained).
bool contains(py::handle container, py::handle value) { return vm::contains(container, value, true); }

// `seq[i]` with Python's bounds and type checks.
py::object item_at(py::handle seq, Py_ssize_t i) {
  PyObject* r = PySequence_GetItem(seq.ptr(), i);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// `obj[key]` through the object's own item access.
py::object get_item(py::handle obj, py::handle key) {
  PyObject* r = PyObject_GetItem(obj.ptr(), key.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// `obj.shape[k]`, failing as Python does for a lower rank.
py::object shape_at(py::handle obj, Py_ssize_t k) {
  return get_item(obj.attr("shape"), py::int_(k));
}

// `a[:, i]`: column i of a two-dimensional array, all rows.
py::object column(py::handle a, py::handle i) {
  return get_item(a, py::make_tuple(py::slice(py::none(), py::none(), py::none()), i));
}

bool equals_text(py::handle v, const char* text) {
  return is_str(v) && rich_eq(v, py::str(text));
}

// Text form of a value ("f" + str(value) naming).
std::string text_of(py::handle v) { return py::str(v); }

py::object seq_get(py::handle seq, const char* key) {
  return seq.attr("get")(py::str(key));
}

// Dtype inference of one array: its own numpy dtype, or for an object array
// the numpy form of what pandas infers for its values.
py::object inferred_dtype(py::handle a) {
  py::object to_dtype = helpers("to_dtype");
  py::object dt = to_dtype(a.attr("dtype"));
  if (truthy(helpers("is_object_dtype")(dt)))
    dt = to_dtype(pd().attr("Series")(a).attr("convert_dtypes")().attr("dtype"));
  return dt;
}

// ---------------------------------------------------------------------------
// NaN / infinity flags of a floating array. Native scan for the native
// float32, float64 and long double layouts; anything else through numpy.

vm::kernels::NonFiniteFlags nonfinite_flags(py::handle values) {
  py::object np_ = np();
  py::object arr = py::isinstance<py::array>(values)
                       ? py::reinterpret_borrow<py::object>(values)
                       : np_.attr("asarray")(values);
  py::array a = py::reinterpret_borrow<py::array>(arr);
  py::dtype dt = a.dtype();
  const bool native = vm::has_native_layout(a);
  const int num = dt.num();
  using api = py::detail::npy_api;
  if (native && (num == api::NPY_FLOAT_ || num == api::NPY_DOUBLE_ ||
                 num == api::NPY_LONGDOUBLE_)) {
    const int64_t ndim = a.ndim();
    std::vector<int64_t> shape(static_cast<size_t>(ndim)), strides(static_cast<size_t>(ndim));
    for (int64_t k = 0; k < ndim; ++k) {
      shape[k] = a.shape(k);
      strides[k] = a.strides(k);
    }
    const void* data = a.data();
    int64_t size = a.size();
    auto scan = [&]() {
      if (num == api::NPY_FLOAT_)
        return vm::kernels::nonfinite_flags<float>(data, ndim, shape.data(), strides.data());
      if (num == api::NPY_DOUBLE_)
        return vm::kernels::nonfinite_flags<double>(data, ndim, shape.data(), strides.data());
      return vm::kernels::nonfinite_flags<long double>(data, ndim, shape.data(),
                                                       strides.data());
    };
    if (size >= (1 << 16)) {
      py::gil_scoped_release nogil;
      return scan();
    }
    return scan();
  }
  vm::kernels::NonFiniteFlags f;
  f.nan = truthy(np_.attr("isnan")(a).attr("any")());
  if (!f.nan) f.inf = truthy(np_.attr("isinf")(a).attr("any")());
  return f;
}

void refuse_nonfinite(py::handle values, const char* what) {
  auto f = nonfinite_flags(values);
  if (f.nan) vm::raise(PyExc_ValueError, std::string(what) + " data contains NaN or None values.");
  if (f.inf) vm::raise(PyExc_ValueError, std::string(what) + " data contains Infinity values.");
}

// ---------------------------------------------------------------------------
// Dataset check.

py::object check_dataset(py::object dset, py::object detect_missing,
                         py::object has_missing_values) {
  // A plain tuple in field order stands for a dataset.
  if (!py::hasattr(dset, "_replace")) dset = common("Dataset")(*dset);
  const bool detect = truthy(detect_missing);

  // Features: numeric, cast to float64 otherwise.
  py::object X = dset.attr("X");
  if (!truthy(helpers("is_dtype_numeric")(X.attr("dtype")))) {
    py::object cast;
    try {
      cast = X.attr("astype")(np().attr("float64"));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;
      std::string msg = "All features must be numeric: " + std::string(py::str(e.value()));
      py::raise_from(e, PyExc_ValueError, msg.c_str());
      throw py::error_already_set();
    }
    X = cast;
    dset = dset.attr("_replace")("X"_a = X);
  }
  if (!detect && truthy(helpers("is_dtype_floating")(X.attr("dtype"))))
    refuse_nonfinite(X, "Feature");

  py::object y = dset.attr("y");
  if (y.is_none()) return dset;

  if (py::int_(y.attr("ndim")).cast<long>() == 2) {
    y = helpers("y_to1d")(y);
    dset = dset.attr("_replace")("y"_a = y);
  }
  if (!truthy(has_missing_values) && truthy(helpers("is_object_dtype")(y.attr("dtype")))) {
    py::object dt = helpers("to_dtype")(
        pd().attr("Series")(y).attr("convert_dtypes")().attr("dtype"));
    if (!truthy(helpers("is_object_dtype")(dt))) {
      y = y.attr("astype")(dt);
      dset = dset.attr("_replace")("y"_a = y);
    }
  }
  if (!detect && truthy(helpers("is_dtype_floating")(y.attr("dtype"))))
    refuse_nonfinite(y, "Target");
  return dset;
}

// ---------------------------------------------------------------------------
// Data parameters from user data.

py::object generate_data_params(py::args args, py::object data_params, py::object features,
                                py::object target, py::object index, py::object dflt) {
  if (py::len(args) != 0)
    vm::raise(PyExc_TypeError, "DataManagerBase.generate_data_params() takes 0 positional arguments but " +
                                   std::to_string(py::len(args)) + (py::len(args) == 1 ? " was" : " were") +
                                   " given");
  vm::check_list("features", features, true);

  py::object dp = truthy(data_params) ? data_params : common("DataParams")();
  auto set_type = [&](py::object factory, py::handle description) {
    py::object field = factory(description);
    if (!truthy(field.attr("dtype")) && truthy(dflt)) field.attr("set_dtype")(dflt);
    return field;
  };
  if (!features.is_none() && py::len(features) > 0) {
    py::object from_any = common("FeatureField").attr("from_any");
    py::list built;
    for (py::handle d : features) built.append(set_type(from_any, d));
    dp.attr("features") = built;
  }
  if (truthy(target)) dp.attr("target") = set_type(common("TargetField").attr("from_any"), target);
  if (truthy(index)) dp.attr("index") = set_type(common("IndexField").attr("from_any"), index);
  return dp;
}

// ---------------------------------------------------------------------------
// Splitting datasets by a chunk key.
//
// The iterator pulls one input item at a time; the groups of an item are
// formed when the consumer reaches it and handed out one by one. The item's
// main frame is worked on as a shallow copy whose rows are labelled by their
// positions, so the caller's frame keeps its index and columns. Rows whose
// key is missing form a group of their own rather than leaving the build;
// only observed keys form groups (an unused category of a category-dtype key
// would otherwise give an empty group).

constexpr const char* kTempDatetime = "_temp_datetime";

// Every Python object the iterator holds lives in the slots of its interop
// iterator (interop/iterator.hpp), which the garbage collector sees: a
// chunked stream kept on its own manager therefore does not keep the pair
// alive for ever. An error leaves the stream where it was.
struct GroupIterator {
  enum { kManager, kKey, kSource, kGroups, kOthers, kSlots };
  vm::NativeIterator* it = nullptr;  // slots: manager, key, source iterator, groups, others
  bool several = false;              // the item has elements besides the main frame
  bool bins = false;                 // time bins: skip empty ones, drop the temporary column

  py::object slot(Py_ssize_t i) const { return it->slot(i); }
  void set(Py_ssize_t i, py::handle v) { it->set(i, v); }

  // A stream over the (key, frame) groups of the items of `source`.
  static py::object make(py::object manager, py::object key, py::object source) {
    py::object stream = vm::make_iterator(
        kSlots,
        [g = GroupIterator()](vm::NativeIterator& s) mutable {
          g.it = &s;
          return g.advance();
        },
        /*finish_on_error=*/false);
    vm::NativeIterator& s = vm::iterator_of(stream);
    s.set(kManager, manager);
    s.set(kKey, key);
    s.set(kSource, source);
    s.set(kOthers, py::list());  // further elements of the current item
    return stream;
  }

  py::object advance() {
    while (true) {
      py::object groups = slot(kGroups);
      if (!groups.is_none()) {
        py::object pair = vm::next_or_empty(groups);
        if (pair) {
          py::object frame = item_at(pair, 1);
          if (bins) {
            if (py::len(frame) == 0) continue;
            frame = frame.attr("drop")("columns"_a = py::str(kTempDatetime));
          }
          return output(frame);
        }
        set(kGroups, py::none());
        set(kOthers, py::list());
      }
      py::object item = vm::next_or_empty(slot(kSource));
      if (!item) return py::object();
      start(item);
    }
  }

  py::object output(py::object frame) {
    if (!several) return frame;
    // The main frame's labels are its row positions.
    py::object positions =
        np().attr("asarray")(frame.attr("index"), "dtype"_a = np().attr("int64"));
    py::list out;
    out.append(frame);
    for (py::handle o : slot(kOthers)) {
      if (o.is_none())
        out.append(py::none());
      else if (py::hasattr(o, "iloc"))
        out.append(get_item(o.attr("iloc"), positions));
      else
        out.append(get_item(o, positions));
    }
    return py::tuple(out);
  }

  void start(py::object item) {
    py::list frames(helpers("df_to_iterable")(item));
    py::object first = item_at(frames, 0);
    py::object main = first.attr("copy")("deep"_a = false);
    main.attr("index") = pd().attr("RangeIndex")(py::len(main));
    py::list rest;
    for (Py_ssize_t i = 1; i < static_cast<Py_ssize_t>(py::len(frames)); ++i)
      rest.append(item_at(frames, i));

    bool item_bins = false;
    py::object grouped;
    py::object key = slot(kKey);
    if (truthy(builtin("callable")(key))) {
      if (py::len(main) == 0) {
        grouped = py::list();
      } else {
        py::object keys = main.attr("apply")(key, "axis"_a = 1);
        grouped = main.attr("groupby")(keys, "dropna"_a = false, "observed"_a = true);
      }
    } else if (equals_text(key, "seq_column")) {
      grouped = group_by_sequence(main, item_bins);
    } else {
      grouped = main.attr("groupby")(key, "dropna"_a = false, "observed"_a = true);
    }
    PyObject* groups = PyObject_GetIter(grouped.ptr());
    if (!groups) throw py::error_already_set();
    set(kGroups, py::reinterpret_steal<py::object>(groups));
    set(kOthers, rest);
    several = py::len(frames) > 1;
    bins = item_bins;
  }

  // Column `cname` of the frame, else the column of the field at `pos` of
  // `fields` by its name, else the frame's column at position `pos`.
  static py::object pick(py::object main, const std::string& cname, py::handle fields,
                         py::handle pos) {
    py::object cols = main.attr("columns");
    if (contains(cols, py::str(cname))) return get_item(main, py::str(cname));
    if (!fields.is_none() && PyIndex_Check(pos.ptr())) {
      Py_ssize_t p = PyNumber_AsSsize_t(pos.ptr(), PyExc_OverflowError);
      if (p == -1 && PyErr_Occurred()) throw py::error_already_set();
      if (p >= 0 && p < static_cast<Py_ssize_t>(py::len(fields))) {
        py::object fname = item_at(fields, p).attr("name");
        if (contains(cols, fname)) return get_item(main, fname);
      }
    }
    return get_item(main.attr("iloc"), py::make_tuple(py::slice(py::none(), py::none(),
                                                                  py::none()), pos));
  }

  py::object group_by_sequence(py::object main, bool& item_bins) {
    py::object dp = data_params(slot(kManager));
    py::object seq = dp.attr("seq_column");
    if (seq.is_none()) seq = py::dict();
    py::object granularity = seq_get(seq, "granularity");
    py::object name_v = seq_get(seq, "name");
    py::object fmt = seq_get(seq, "datetime_format");
    py::object id_v = seq_get(seq, "id");
    py::object prop_id_v = seq_get(seq, "prop_id");

    py::object cols = main.attr("columns");
    py::object name = py::none();
    if (!name_v.is_none()) {
      if (contains(cols, name_v)) {
        name = name_v;
      } else {
        py::object features = dp.attr("features");
        if (!features.is_none()) {
          Py_ssize_t i = 0;
          for (py::handle f : features) {
            if (rich_eq(f.attr("name"), name_v)) {
              name = py::str("f" + std::to_string(i));
              break;
            }
            ++i;
          }
        }
      }
    }

    py::object col;
    if (!name.is_none())
      col = get_item(main, name);
    else if (!id_v.is_none())
      col = pick(main, "f" + text_of(id_v), dp.attr("features"), id_v);
    else if (!prop_id_v.is_none())
      col = pick(main, "p" + text_of(prop_id_v), dp.attr("properties"), prop_id_v);
    else
      vm::raise(PyExc_ValueError, "`seq_column` was not found in dataset");

    if (py::len(helpers("_get_inf_nan_indexes")(col)) > 0)
      vm::raise(PyExc_ValueError, "seq_column contains missing values");

    if (is_str(granularity)) {
      py::object when = pd().attr("to_datetime")(col, "format"_a = fmt);
      main.attr("__setitem__")(py::str(kTempDatetime), when);
      item_bins = true;
      return main.attr("groupby")(
          pd().attr("Grouper")("freq"_a = granularity, "key"_a = py::str(kTempDatetime)));
    }
    if (!truthy(builtin("callable")(granularity)))
      vm::raise(PyExc_TypeError,
                "seq_column granularity must be a frequency string or a callable, got " +
                    vm::type_name(granularity));
    py::object keys = col.attr("map")(granularity);
    return main.attr("groupby")(keys, "dropna"_a = false, "observed"_a = true);
  }
};

// ---------------------------------------------------------------------------
// Dataset schema and type resolution.

void init_dataset_schema(py::object self, py::object x_schema_dtypes) {
  py::object dp = data_params(self);
  py::object Column = common("Column");

  py::object index_col = Column(py::str("index_column"), "dtype"_a = dp.attr("index").attr("dtype"));
  dataset_schema(self).attr("index_col") = index_col;

  py::list features_cols;
  Py_ssize_t i = 0;
  if (!x_schema_dtypes.is_none()) {
    for (py::handle d : x_schema_dtypes)
      features_cols.append(Column(py::str("f" + std::to_string(i++)), "dtype"_a = d));
  } else {
    for (py::handle f : dp.attr("features"))
      features_cols.append(Column(py::str("f" + std::to_string(i++)), "dtype"_a = f.attr("dtype")));
  }
  dataset_schema(self).attr("features_cols") = features_cols;

  py::object target = dp.attr("target");
  py::object target_col = truthy(target)
                              ? Column(py::str("y"), "dtype"_a = target.attr("dtype"))
                              : py::object(py::none());
  dataset_schema(self).attr("target_col") = target_col;

  py::object props = dp.attr("properties");
  py::object properties_cols = py::none();
  if (truthy(props)) {
    py::list pc;
    Py_ssize_t j = 0;
    for (py::handle p : props)
      pc.append(Column(py::str("p" + std::to_string(j++)), "dtype"_a = p.attr("dtype")));
    properties_cols = pc;
  }
  dataset_schema(self).attr("properties_cols") = properties_cols;

  py::list columns;
  columns.append(index_col);
  for (py::handle c : features_cols) columns.append(c);
  if (truthy(target_col)) columns.append(target_col);
  dataset_schema(self).attr("columns") = columns;
}

py::tuple resolve_dataset_types(py::object indices, py::object X, py::object y,
                                py::object props) {
  py::object np_ = np();
  py::object np_dtype = np_.attr("dtype");
  py::object is_object = helpers("is_object_dtype");

  py::object ind_dtype = indices.is_none() ? py::object(py::none()) : inferred_dtype(indices);

  const Py_ssize_t n_cols = py::int_(shape_at(X, 1)).cast<Py_ssize_t>();
  py::object int64 = np_dtype("int64");
  py::object object = np_dtype("object");
  auto storage = [&](py::object col_dtype) -> py::object {
    if (text_of(col_dtype).find("int") != std::string::npos) return int64;
    if (truthy(is_object(col_dtype))) return object;
    return col_dtype;
  };
  py::list x_schema_dtypes;
  if (n_cols > 0) {
    if (truthy(is_object(X.attr("dtype")))) {
      // Only object columns are inferred one by one.
      py::object to_dtype = helpers("to_dtype");
      py::object Series = pd().attr("Series");
      for (Py_ssize_t i = 0; i < n_cols; ++i) {
        py::object col = column(X, py::int_(i));
        x_schema_dtypes.append(
            storage(to_dtype(Series(col).attr("convert_dtypes")().attr("dtype"))));
      }
    } else {
      // Every column of an array shares its dtype.
      py::object s = storage(np_dtype(X.attr("dtype")));
      for (Py_ssize_t i = 0; i < n_cols; ++i) x_schema_dtypes.append(s);
    }
  }

  py::list x_dtypes;
  py::object float64 = np_dtype("float64");
  for (Py_ssize_t i = 0; i < n_cols; ++i) x_dtypes.append(float64);

  py::object y_dtype = y.is_none() ? py::object(py::none()) : inferred_dtype(y);

  py::object props_dtypes = py::none();
  if (!props.is_none()) {
    const Py_ssize_t n_props = py::int_(shape_at(props, 1)).cast<Py_ssize_t>();
    py::object pdt = np_dtype(props.attr("dtype"));
    py::list l;
    for (Py_ssize_t i = 0; i < n_props; ++i) l.append(pdt);
    props_dtypes = l;
  }
  return py::make_tuple(ind_dtype, x_dtypes, y_dtype, props_dtypes, x_schema_dtypes);
}

// ---------------------------------------------------------------------------
// Intake steps.

py::object run_transform_before(py::object self, py::object data) {
  py::object before = data_params(self).attr("data_transform_before");
  if (truthy(before)) return before.attr("run_transform")(data);
  return data;
}

py::tuple iter_first(py::object it) {
  return py::tuple(helpers("iter_first")(it));
}

py::object extract_indices(py::object self, py::object dataset, py::object dp,
                           py::object only_if_not_defined) {
  if (!truthy(dp)) dp = data_params(self);
  py::list frames(helpers("df_to_iterable")(dataset));
  py::object frame = item_at(frames, 0);
  py::object index = dp.attr("index");
  if (truthy(index.attr("transform")))
    return self.attr("gen_indices")(frame, "data_params"_a = dp);
  if (truthy(only_if_not_defined)) return py::none();
  return get_item(frame, index.attr("name")).attr("to_numpy")();
}

// ---------------------------------------------------------------------------
// Sequence column and date-time features.

void check_missing_values_seq_col(py::object self, py::object target, py::object target_type) {
  py::object seq = data_params(self).attr("seq_column");
  if (seq.is_none()) return;
  py::object dpi = data_params_internal(self);
  py::object loc = dpi.attr("seq_column_location_");
  py::object col_index = dpi.attr("seq_column_");
  py::object name = seq_get(seq, "name");

  py::object values;
  if (equals_text(target_type, "df")) {
    if (!name.is_none()) {
      values = get_item(target, name);
    } else {
      if (col_index.is_none())
        vm::raise(PyExc_ValueError, "`seq_column` was not found in dataset");
      values = get_item(target.attr("iloc"),
                        py::make_tuple(py::slice(py::none(), py::none(), py::none()), col_index));
    }
  } else {
    if (col_index.is_none()) vm::raise(PyExc_ValueError, "`seq_column` was not found in dataset");
    py::object arr = equals_text(loc, "features") ? target.attr("X") : target.attr("props");
    values = column(arr, col_index);
  }
  if (py::len(helpers("_get_inf_nan_indexes")(values)) > 0)
    vm::raise(PyExc_ValueError, "`seq_column` contains missing values");
}

py::object handle_datetime_columns(py::object self, py::object dp, py::object df, py::object X) {
  py::list moved;
  py::object features = dp.attr("features");
  py::object is_dt = global("_is_datetime");
  const bool frame_path = !df.is_none();
  Py_ssize_t n_x_cols = 0;
  py::object df_cols;
  if (frame_path)
    df_cols = df.attr("columns");
  else
    n_x_cols = py::int_(shape_at(X, 1)).cast<Py_ssize_t>();

  if (!features.is_none()) {
    Py_ssize_t i = 0;
    for (py::handle f : features) {
      const Py_ssize_t pos = i++;
      py::object fname = f.attr("name");
      py::object col;
      if (frame_path) {
        if (!contains(df_cols, fname)) continue;
        col = get_item(df, fname);
      } else {
        if (pos >= n_x_cols) continue;
        col = column(X, py::int_(pos));
      }
      if (!truthy(is_dt(col))) continue;
      const std::string name_text = text_of(fname);
      if (!truthy(dp.attr("datetime_to_properties")))
        vm::raise(PyExc_ValueError,
                  "Feature '" + name_text +
                      "' is datetime and can't be processed. Please set "
                      "data_params.datetime_to_properties = True to automatically turn it into "
                      "a property or preprocess the feature to a String or a numeric feature.");
      if (frame_path) {
        py::object props = dp.attr("properties");
        if (props.is_none()) props = py::list();
        props.attr("append")(common("PropertyField")("name"_a = fname,
                                                     "transform"_a = f.attr("transform"),
                                                     "dtype"_a = f.attr("dtype")));
        dp.attr("properties") = props;
      }
      moved.append(py::int_(pos));
      user_warning("Feature \"" + name_text +
                   "\" is datetime and was automatically turned into a property. Properties "
                   "won\u2019t be used to build the Coreset or train the model. If this is not "
                   "the desired behavior set data_params.datetime_to_properties = False and "
                   "preprocess the feature to a String or a numeric feature.");
    }
  }
  if (py::len(moved) == 0) return dp;

  data_params_internal(self).attr("calculated_props_") = moved;
  py::object props = dp.attr("properties");
  if (truthy(props)) {
    py::list prop_names;
    for (py::handle p : props) prop_names.append(p.attr("name"));
    py::list kept;
    for (py::handle f : dp.attr("features"))
      if (!contains(prop_names, f.attr("name"))) kept.append(f);
    dp.attr("features") = kept;
  }
  return dp;
}

}  // namespace

void add_intake_check_members(vm::ClassBuilder& cb, py::module_& m) {
  vm::define_iterator_type(m);

  cb.def_staticmethod("_check_dataset", &check_dataset, py::arg("dset"),
                      py::arg("detect_missing") = false, py::arg("has_missing_values") = false);

  cb.def_staticmethod("generate_data_params", &generate_data_params,
                      py::arg("data_params") = py::none(), py::arg("features") = py::none(),
                      py::arg("target") = py::none(), py::arg("index") = py::none(),
                      py::arg("default") = py::none(),
                      "Data parameters (features, target, index, properties) that describe the given data.");
  // Keywords only: the positional arguments the body refuses are no parameter.
  cb.signature("generate_data_params",
               vm::signature_of({{"data_params", py::none(), true}, {"features", py::none(), true},
                                 {"target", py::none(), true}, {"index", py::none(), true},
                                 {"default", py::none(), true}}));

  cb.def(
      "split_datasets",
      [](py::object self, py::object datasets, py::object key) {
        PyObject* it = PyObject_GetIter(datasets.ptr());
        if (!it) throw py::error_already_set();
        return GroupIterator::make(self, key, py::reinterpret_steal<py::object>(it));
      },
      py::arg("datasets"), py::arg("key"),
      "An iterator over the rows of the datasets grouped by key (chunk by chunk).");

  cb.def("_init_dataset_schema", &init_dataset_schema, py::arg("x_schema_dtypes") = py::none());
  cb.def_staticmethod("_resolve_dataset_types", &resolve_dataset_types, py::arg("indices"),
                      py::arg("X"), py::arg("y") = py::none(), py::arg("props") = py::none());
  cb.def("_run_transform_before", &run_transform_before, py::arg("data"));
  cb.def_staticmethod("_iter_first", &iter_first, py::arg("it"));
  cb.def("_extract_indices", &extract_indices, py::arg("dataset"),
         py::arg("data_params") = py::none(), py::arg("only_if_not_defined") = false);
  cb.def("_check_missing_values_seq_col", &check_missing_values_seq_col, py::arg("target"),
         py::arg("target_type"));
  cb.def("_handle_datetime_columns", &handle_datetime_columns, py::arg("data_params"),
         py::arg("df") = py::none(), py::arg("X") = py::none());
}

}  // namespace vm::dm

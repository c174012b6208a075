// Automatic data preprocessing: column typing, categorical detection, the
// encoding-method check and the one-hot/target split (this file), the
// preprocessor class DataAutoProcessor and the preparation of new rows with
// learned parameters (the other translation units of the module).
#include "quenfold__common.hpp"

namespace py = pybind11;

namespace vm {
namespace quenfold {

// Works out which columns of a batch are categorical and how they are to be encoded. A type list,
// given by the caller or built by detect_types_numpy, goes to find_categorical_types, which
// overwrites entries with CAT_T on the strength of declarations, existing types and distinct-value
// counts, in that order. validated_cat_encoding_method checks the encoder configuration, and
// categorical_features_encoding_split uses the method to divide column positions between one-hot
// and target encoding. The functions keep no state between calls; the feature type list is changed
// in place and handed back.
py::object check_data_shape(py::object data) {
  if (py::hasattr(data, "shape") && py::len(data.attr("shape")) != 2)
    vm::raise(PyExc_ValueError, "Please reshape the input data into 2-dimensional matrix.");
  return data.attr("shape");
}

namespace {

// The shape of a 2-D array unpacked into rows and columns (the unpacking's
// own error for any other number of dimensions).
std::pair<int64_t, int64_t> unpack_shape(py::handle data) {
  auto shape = vm::unpack(data.attr("shape"), 2);
  return {as_i64(shape[0]), as_i64(shape[1])};
}

}  // namespace

// A homogeneous array gives its dtype once per column, while an object array is searched cell by
// cell and gives Python types. A zero-sized matrix raises, because there is no cell to judge by.
py::list detect_types_numpy(py::object data) {
  auto [n, d] = unpack_shape(data);
  if (as_i64(data.attr("size")) == 0)
    vm::raise(PyExc_ValueError, "Can't infer the types of zero sized matrix");
  py::object dtype = data.attr("dtype");
  py::list types;
  if (!eq(dtype, vm::builtins().attr("object"))) {
    for (int64_t j = 0; j < d; ++j) types.append(dtype);
    return types;
  }
  // Object columns: the type of the first cell that is neither numpy's nan
  // constant (by identity) nor equal to +inf or -inf.
  py::array arr = vm::as_native_array(data, "data", 2);
  const auto cells = vm::matrix_view<PyObject*>(arr);
  PyObject* nan = vm::numpy().attr("nan").ptr();
  py::float_ pinf(std::numeric_limits<double>::infinity());
  py::float_ ninf(-std::numeric_limits<double>::infinity());
  py::object float_type = vm::builtins().attr("float");
  for (int64_t j = 0; j < d; ++j) {
    // A column with nothing but skipped cells keeps this default, so an all-NaN object column
    // counts as float.
    py::object typ = float_type;
    for (int64_t i = 0; i < n; ++i) {
      PyObject* cell = cells(i, j);
      if (cell == nan) continue;
      // An exact str can't equal a float infinity, so the two comparisons are left out for
      // strings.
      if (!PyUnicode_CheckExact(cell)) {
        py::handle h(cell);
        if (eq(h, pinf) || eq(h, ninf)) continue;
      }
      typ = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(cell)));
      break;
    }
    types.append(typ);
  }
  return types;
}

// Accepts a pandas CategoricalDtype instance or anything equal to object, str or the marker. A
// numpy object dtype compares equal to the builtin object, so object columns of a frame count as
// categorical too.
bool is_categorical_dtype(py::handle typ) {
  if (py::isinstance(typ, vm::import_attr("pandas", "CategoricalDtype"))) return true;
  py::list kinds;
  kinds.append(vm::builtins().attr("object"));
  kinds.append(vm::builtins().attr("str"));
  kinds.append(py::str(CAT_T));
  return contains(kinds, typ);
}

// Edits the caller's feature_types list and returns that same list, so a caller that needs the
// types as they were must copy them first. Each rule only adds markers; a column marked by an
// earlier rule is never unmarked by a later one.
py::object find_categorical_types(py::object data, py::object feature_names,
                                  py::object feature_types, py::object categorical_features,
                                  py::object categorical_threshold) {
  py::str cat(CAT_T);
  // 1. Declared features: all integers (an empty list too) are positions,
  // anything else names.
  if (!categorical_features.is_none()) {
    bool all_int = true;
    for (auto e : categorical_features)
      if (!PyLong_Check(e.ptr())) all_int = false;
    if (all_int) {
      for (auto e : categorical_features) feature_types[e] = cat;
    } else {
      for (auto e : categorical_features)
        feature_types[feature_names.attr("index")(e)] = cat;
    }
  }
  // 2. Every categorical type becomes the marker.
  const size_t k = py::len(feature_types);
  // Done before the threshold rule, so that columns already known to be categorical carry one
  // uniform marker whatever their type was.
  for (size_t i = 0; i < k; ++i)
    if (is_categorical_dtype(feature_types[py::int_(i)])) feature_types[py::int_(i)] = cat;
  // 3. Shape.
  py::tuple shape(check_data_shape(data));
  const int64_t n_samples = as_i64(shape[0]);
  // 4. Threshold rule.
  py::object bool_type = vm::builtins().attr("bool");
  // Marks one column when it has strictly fewer distinct values than the threshold: with 10, a
  // column of 9 values is marked and one of 10 is not. Categorical and bool columns return early,
  // before their values are counted.
  auto under = [&](py::object col_idx, py::object threshold, py::object typ) {
    if (is_categorical_dtype(typ) || eq(typ, bool_type)) return;
    py::object col = data[py::make_tuple(py::slice(py::none(), py::none(), py::none()), col_idx)];
    py::int_ count(py::len(velmora_unique()(col)));
    const int r = PyObject_RichCompareBool(count.ptr(), threshold.ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    if (r) feature_types[col_idx] = cat;
  };
  py::object common = py::module_::import("velmora.core.coreset.common");
  py::object is_int = common.attr("is_int");
  py::object is_percent = common.attr("is_percent");
  // Turns a share of the rows into a count, rounding down: 0.25 of 10 rows gives 2, so only a
  // column with a single distinct value passes the strict comparison.
  auto bound = [&](py::handle fraction) {
    const double v = py::float_(py::reinterpret_borrow<py::object>(fraction));
    return py::int_(static_cast<int64_t>(static_cast<double>(n_samples) * v));
  };
  py::object th = categorical_threshold;
  if (is_int(th, "positive"_a = true).cast<bool>()) {
    for (size_t i = 0; i < k; ++i) under(py::int_(i), th, feature_types[py::int_(i)]);
  } else if (is_percent(th).cast<bool>()) {
    py::object b = bound(th);
    for (size_t i = 0; i < k; ++i) under(py::int_(i), b, feature_types[py::int_(i)]);
  } else if (PyDict_Check(th.ptr())) {
    // Thresholds by feature name; features that are not keys of the dict are left as they are.
    // Each value may be a count or a share, as for the common threshold.
    for (auto kv : py::reinterpret_borrow<py::dict>(th)) {
      py::object j = feature_names.attr("index")(kv.first);
      py::object v = py::reinterpret_borrow<py::object>(kv.second);
      if (is_int(v, "positive"_a = true).cast<bool>())
        under(j, v, feature_types[j]);
      else if (is_percent(v).cast<bool>())
        under(j, bound(v), feature_types[j]);
    }
  } else if (!th.is_none()) {
    vm::raise(PyExc_TypeError, "`categorical_threshold` must be positive int, percent or dict, found " +
                                   std::string(py::str(th)));
  }
  return feature_types;
}

// Returns the method only if it equals one of the three constants of CategoricalEncoding. A
// missing key and an explicit None end in the same error, because get gives None for both.
py::object validated_cat_encoding_method(py::object config) {
  if (config.is_none()) vm::raise(PyExc_ValueError, "Categorical encoding config cannot be None.");
  vm::check_dict("cat_encoding_config", config);
  py::object CE = categorical_encoding();
  py::object key = CE.attr(VM_NAME("ENCODING_METHOD_KEY"));
  py::object method = py::reinterpret_borrow<py::dict>(config).attr(VM_NAME("get"))(key);
  if (method.is_none())
    vm::raise(PyExc_ValueError, "Value under categorical encoding method key '" +
                                    std::string(py::str(key)) + "' cannot be None.");
  if (!eq(method, CE.attr(VM_NAME("OHE"))) && !eq(method, CE.attr(VM_NAME("TE"))) && !eq(method, CE.attr(VM_NAME("MIXED"))))
    vm::raise(PyExc_ValueError,
              "Unsupported categorical encoding method '" + std::string(py::str(method)) + "'");
  return method;
}

// The thresholds are checked before anything else, so a bad one raises even when there is no
// column to split; passes_unchanged relies on this by calling with an empty list. The two returned
// lists hold positions in the order of idxs.
py::tuple categorical_features_encoding_split(py::object method, py::object idxs,
                                              py::object num_cats_thresh,
                                              py::object vol_pct_thresh, py::object dataset) {
  vm::check_str("cat_encoding_method", method);
  vm::check_int("favor_ohe_num_cats_thresh", num_cats_thresh);
  {
    py::object np = vm::numpy();
    // bool is a subclass of int in Python, so it has to be ruled out first or True would pass as a
    // share of 1.
    const bool real = !PyBool_Check(vol_pct_thresh.ptr()) &&
                      (PyFloat_Check(vol_pct_thresh.ptr()) || PyLong_Check(vol_pct_thresh.ptr()) ||
                       py::isinstance(vol_pct_thresh, np.attr("floating")) ||
                       py::isinstance(vol_pct_thresh, np.attr("integer")));
    if (!real) vm::raise_arg_type("favor_ohe_vol_pct_thresh", "float", vol_pct_thresh);
  }
  py::list ohe, te;
  if (idxs.is_none() || py::len(idxs) == 0) return py::make_tuple(ohe, te);
  py::object CE = categorical_encoding();
  // With a single method every column goes to one side and the thresholds play no part. The
  // positions are copied so that the result doesn't share the caller's list.
  if (eq(method, CE.attr("OHE"))) return py::make_tuple(copy_list(idxs), te);
  if (eq(method, CE.attr("TE"))) return py::make_tuple(ohe, copy_list(idxs));
  if (!eq(method, CE.attr("MIXED"))) return py::make_tuple(ohe, te);

  py::object np = vm::numpy();
  const int64_t n_rows = as_i64(dataset.attr("shape")[py::int_(0)]);
  const double share = py::float_(vol_pct_thresh);
  const int64_t vol_thresh = static_cast<int64_t>(static_cast<double>(n_rows) * share);
  const int64_t max_cats = as_i64(num_cats_thresh);
  const bool frame = is_frame(dataset);
  py::slice all = py::slice(py::none(), py::none(), py::none());
  for (auto idx : copy_list(idxs)) {
    py::object col = frame ? py::object(dataset.attr("iloc")[py::make_tuple(all, idx)])
                           : py::object(dataset[py::make_tuple(all, idx)]);
    py::tuple vc(velmora_unique()(col, "return_counts"_a = true));
    // A column goes to one-hot when its most frequent values, at most max_cats of them, cover
    // vol_thresh rows. With 100 rows, a share of 0.5 and sorted counts 10, 30, 60, the first step
    // reaches 60, which is at least 50, so one-hot is chosen. With counts 30, 30, 40 and max_cats
    // 1, the sum stops at 40 and the column goes to target encoding.
    auto counts = vm::as_carray<int64_t>(np.attr("sort")(vc[1]), "counts");
    const int64_t* c = counts.data();
    const int64_t m = counts.size();
    bool to_ohe = false;
    int64_t running = 0;
    for (int64_t k = 1; k <= m; ++k) {
      running += c[m - k];  // descending order
      if (k > max_cats) break;
      if (running >= vol_thresh) {
        to_ohe = true;
        break;
      }
    }
    (to_ohe ? ohe : te).append(idx);
  }
  return py::make_tuple(ohe, te);
}

}  // namespace quenfold
}  // namespace vm

// The underscore names bind the same functions the processor calls directly from native code, so
// replacing one on the module doesn't change what the processor does.
VM_MODULE(quenfold, m) {
  using namespace vm::quenfold;
  m.doc() = "Automatic data preprocessing: column types, missing values and categorical encoding.";
  m.attr("CAT_T") = py::str(CAT_T);
  register_preprocess_data_ohe(m);
  register_processor(m);
  m.def("_validated_cat_encoding_method", &validated_cat_encoding_method,
        py::arg("cat_encoding_config"),
        "The encoding method of an encoder configuration, validated.");
  m.def("_categorical_features_encoding_split", &categorical_features_encoding_split,
        py::arg("cat_encoding_method"), py::arg("categorical_feature_idxs"),
        py::arg("favor_ohe_num_cats_thresh"), py::arg("favor_ohe_vol_pct_thresh"),
        py::arg("dataset"),
        "Splits categorical feature positions between one-hot and target encoding.");
  m.def("_check_data_shape", &check_data_shape, py::arg("data"),
        "The (n_samples, n_features) shape of a 2-D array or frame.");
  m.def("_detect_types_numpy", &detect_types_numpy, py::arg("data"),
        "One type descriptor per column of a 2-D numpy array.");
  m.def("_is_categorical_dtype", &is_categorical_dtype, py::arg("typ"),
        "Whether a type descriptor is categorical.");
  m.def("_find_categorical_types", &find_categorical_types, py::arg("data"),
        py::arg("feature_names"), py::arg("feature_types"), py::arg("categorical_features"),
        py::arg("categorical_threshold"),
        "Marks the categorical features of a type list in place and returns the list.");
}

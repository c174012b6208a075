// Encoding of stored rows for training, shared by the service bases: rows in
// stored form (categories as codes) become the user's values, or numbers
// through automatic preprocessing (missing values filled, categories one-hot
// or target encoded), with the preprocessing learned on them or given.
#pragma once

#include <cmath>

#include "interop/interop.hpp"
#include "interop/random_state.hpp"
#include "velmora/services/_new_rows.hpp"

namespace vm::svc {

struct EncodeArgs {
  py::object X, y, weights;
  py::object params;                           // dict or None: "preprocessing_stage"
  py::object calc_replacements = py::bool_(false);
  py::object model_params = py::none();
  py::object sparse_threshold = py::float_(0.01);
  py::object preprocessing_params = py::none();  // a PreprocessingParams: apply, do not learn
};

// Rows in the user's form as a typed frame for a model that takes
// categories itself (stage "user"): numeric columns get their stored number
// type, categorical features become pandas categoricals over every category
// the service knows, ordered by their stored code, so that the codes a model
// sees are the same in training and prediction. Without categorical
// features the rows stay as they are.
inline py::object user_frame(py::object self, py::object X) {
  py::object dm = self.attr("data_manager");
  py::object dpi = dm.attr("data_params_internal");
  py::object cats = dpi.attr("categorical_features_");
  if (cats.is_none() || !truthy(cats)) return X;
  py::object pd = import("pandas");
  py::object np = numpy();
  if (py::isinstance(X, pd.attr("DataFrame"))) X = X.attr("to_numpy")("dtype"_a = "object");
  py::object df = self.attr("_set_df_dtypes")(np.attr("asarray")(X, "dtype"_a = "object"));
  py::object used = getattr(dpi, "used_categories_", py::none());
  const auto n_cols = static_cast<size_t>(py::len(df.attr("columns")));
  for (auto p : cats) {
    const auto pos = static_cast<size_t>(as_i64(p));
    if (pos >= n_cols) continue;
    py::object column = df.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(pos))];
    py::object categories = py::none();
    py::object mapping = used.is_none() ? py::object(py::none()) : py::object(used.attr("get")(py::str(py::int_(pos))));
    if (!mapping.is_none()) {
      std::vector<std::pair<double, py::object>> by_code;
      for (auto kv : py::reinterpret_borrow<py::dict>(mapping)) {
        py::object label = py::reinterpret_borrow<py::object>(kv.first);
        if (truthy(pd.attr("isna")(label))) continue;
        if (is_exact_str(label) && (py::str(label).cast<std::string>() == "nan")) continue;
        by_code.emplace_back(as_f64(kv.second), label);
      }
      std::stable_sort(by_code.begin(), by_code.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      py::list labels;
      for (auto& bc : by_code) labels.append(bc.second);
      categories = pd.attr("unique")(np.attr("asarray")(labels, "dtype"_a = "object"));
    }
    // Labels that read as numbers are kept as numbers, like the column.
    if (!categories.is_none()) {
      py::object numeric = pd.attr("to_numeric")(pd.attr("Series")(categories), "errors"_a = "coerce");
      if (!truthy(numeric.attr("isna")().attr("any")()) &&
          py::reinterpret_borrow<py::dtype>(column.attr("dtype")).kind() != 'O')
        categories = pd.attr("unique")(numeric.attr("astype")(column.attr("dtype")).attr("to_numpy")());
    }
    df.attr("isetitem")(pos, pd.attr("Categorical")(column, "categories"_a = categories));
  }
  return df;
}

// Fit keywords that a model needs to see the categories of a typed frame:
// CatBoost is told which columns are categorical (at the fit, so the
// caller's model keeps its own parameters and stays clonable).
inline py::dict category_fit_kwargs(py::object model, py::object X) {
  py::dict kw;
  if (!py::isinstance(X, import_attr("pandas", "DataFrame"))) return kw;
  const std::string name = py::str(py::type::handle_of(model).attr("__name__"));
  if (name.rfind("CatBoost", 0) != 0) return kw;
  py::object given = model.attr("get_params")().attr("get")("cat_features");
  if (!given.is_none()) return kw;
  py::list names(X.attr("select_dtypes")("include"_a = "category").attr("columns").attr("tolist")());
  if (py::len(names) > 0) kw["cat_features"] = names;
  return kw;
}

// Stored codes that the given preprocessing never saw become the infrequent
// code, so they reach the infrequent column as in training.
inline py::object codes_within_learned(py::object dm, py::object X, py::object pp) {
  py::object np = numpy();
  py::list idxs(pp.attr("ohe_cat_features_idxs"));
  py::list cats(pp.attr("ohe_used_categories"));
  if (py::len(idxs) == 0) return X;
  X = np.attr("array")(X, "copy"_a = true);
  py::object infrequent = dm.attr("infrequent_encoding");
  // The learned categories are codes and the infrequent marker: numpy
  // integers in a fitted service, Python integers after a load.
  py::object number = np.attr("number");
  for (size_t k = 0; k < py::len(idxs) && k < py::len(cats); ++k) {
    py::object j = idxs[k];
    py::list numeric;
    for (auto v : np.attr("asarray")(cats[k], "dtype"_a = "object").attr("tolist")())
      if ((PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())) || PyFloat_Check(v.ptr()) ||
          py::isinstance(v, number))
        numeric.append(py::float_(as_f64(v)));
    py::object col = X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)];
    py::object colf = col.attr("astype")("float64");
    // Missing cells (NaN, or the code 0) stay as they are.
    py::object unseen = np.attr("logical_and")(np.attr("logical_not")(np.attr("isin")(colf, numeric)),
                                               np.attr("logical_not")(np.attr("isnan")(colf)));
    unseen = np.attr("logical_and")(unseen, np.attr("not_equal")(colf, 0));
    if (truthy(unseen.attr("any")())) {
      colf[unseen] = infrequent;
      X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)] = colf;
    }
  }
  return X;
}

// The coreset size a build can use: None, a dict of class sizes, a count
// that fits 64 bits or a finite ratio, above zero. Construction takes any
// other value; the build refuses it by name before anything is stored.
inline void check_usable_coreset_size(py::handle self) {
  py::object size = self.attr("coreset_size");
  if (size.is_none() || PyDict_Check(size.ptr())) return;
  const std::string text = py::str(size);
  if (PyLong_Check(size.ptr()) && !PyBool_Check(size.ptr())) check_int("coreset_size", size);
  if (PyFloat_Check(size.ptr()) && !std::isfinite(size.cast<double>()))
    raise(PyExc_ValueError, "Invalid `coreset_size` " + text +
                                ". `coreset_size` must be a finite number greater than 0, or None");
  if (!PyLong_Check(size.ptr()) && !PyFloat_Check(size.ptr()) &&
      !truthy(builtins().attr("isinstance")(size, import("numbers").attr("Real"))))
    raise(PyExc_TypeError, "Argument 'coreset_size' has incorrect type (expected int, float or dict, got " +
                               std::string(py::str(py::type::handle_of(size).attr("__name__"))) + ")");
  if (PyObject_RichCompareBool(size.ptr(), py::int_(0).ptr(), Py_LE) == 1)
    raise(PyExc_ValueError, "Invalid `coreset_size` " + text +
                                ". `coreset_size` must be an integer greater than 0 or None");
}

// A tree service trains a model only with a tree optimised for training;
// the services without a tree always do.
inline bool trains_a_model(py::handle self) {
  py::object purposes = py::getattr(self, "optimized_for", py::none());
  if (purposes.is_none()) return true;
  if (PyUnicode_Check(purposes.ptr()))
    return PyObject_RichCompareBool(purposes.ptr(), py::str("training").ptr(), Py_EQ) == 1;
  for (auto p : purposes)
    if (PyObject_RichCompareBool(p.ptr(), py::str("training").ptr(), Py_EQ) == 1) return true;
  return false;
}

// Finite values too large for a service's computation, refused by column
// before they reach it. Each family's limit is the largest magnitude its own
// steps take (measured on 1 200 x 4 rows, one cell or every cell at the
// magnitude, coreset build, fit and predict):
// - decision trees (DTC, DTR): the boosted and scikit-learn models take
//   features as float32, so a value above the float32 maximum (3.4e38)
//   becomes inf; their coresets take any finite value, so a tree optimised
//   only for cleaning has no limit;
// - LR and PCA: their coreset step raises from 3.41e38 on, where the eighth
//   power of a value exceeds the float64 maximum; 1e37 keeps sums of up to
//   about 1e12 such terms finite, for cleaning as well;
// - k-means: sums of squares overflow from 1.35e154 (one value) and lower
//   with many rows; 1e150 keeps about 1e8 squared terms finite;
// - LG and SVD: their training fails once sums of the values overflow (at
//   1e308 on 4 800 values); 1e300 keeps about 1e8 terms finite, and a tree
//   optimised only for cleaning has no limit.
// Returns 0 for no limit.
inline double magnitude_limit(py::handle self) {
  struct Family {
    const char* name;
    double training, cleaning;
  };
  static const Family families[] = {
      {"DTMixin", 3.4028234663852886e38, 0},  {"CoresetServiceDTC", 3.4028234663852886e38, 0},
      {"CoresetTreeServiceLR", 1e37, 1e37},    {"CoresetServiceLR", 1e37, 1e37},
      {"CoresetTreeServicePCA", 1e37, 1e37},   {"CoresetServicePCA", 1e37, 1e37},
      {"CoresetServiceKMeans", 1e150, 1e150},  {"CoresetTreeServiceLG", 1e300, 0},
      {"CoresetServiceLG", 1e300, 0},          {"CoresetTreeServiceSVD", 1e300, 0},
      {"CoresetServiceSVD", 1e300, 0}};
  const bool trains = trains_a_model(self);
  for (auto c : py::type::handle_of(self).attr("__mro__")) {
    const std::string n = py::str(c.attr("__name__"));
    for (const Family& f : families)
      if (n == f.name) return trains ? f.training : f.cleaning;
  }
  return 0;
}

inline void refuse_too_large(py::object self, py::object X) {
  const double limit = magnitude_limit(self);
  if (limit <= 0 || X.is_none() || is_sparse(X)) return;
  py::object np = numpy();
  py::object A = np.attr("asarray")(X);
  const char kind = py::reinterpret_borrow<py::dtype>(A.attr("dtype")).kind();
  if (kind != 'f' && kind != 'O') return;  // integers and booleans stay far below every limit
  if (kind == 'O') {
    try {
      A = A.attr("astype")("float64");
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
      return;  // not numbers: the model's own checks speak
    }
  }
  if (py::len(A.attr("shape")) != 2 || as_i64(A.attr("shape")[py::int_(0)]) == 0) return;
  // The usual case (every value within the limit) in two reductions over
  // the whole matrix, without copies; NaN cells are passed over.
  py::object hi = np.attr("fmax").attr("reduce")(A, "axis"_a = py::none());
  py::object lo = np.attr("fmin").attr("reduce")(A, "axis"_a = py::none());
  if (truthy(np.attr("less_equal")(hi, limit)) && truthy(np.attr("greater_equal")(lo, -limit))) return;
  py::object mag = np.attr("abs")(np.attr("where")(np.attr("isfinite")(A), A, 0.0));
  py::object top = mag.attr("max")("axis"_a = 0);
  py::list bad = np.attr("flatnonzero")(np.attr("greater")(top, limit)).attr("tolist")();
  if (py::len(bad) == 0) return;
  py::object fo = self.attr("data_manager").attr("data_params").attr("features");
  py::list features = fo.is_none() ? py::list() : py::list(fo);
  const auto width = static_cast<size_t>(as_i64(A.attr("shape")[py::int_(1)]));
  py::list names;
  for (auto j : bad) {
    const auto i = j.cast<size_t>();
    names.append(py::len(features) == width ? py::object(features[i].attr("name"))
                                            : py::object(py::str("column " + std::to_string(i))));
  }
  const std::string largest = py::str(py::str("{:.3g}").attr("format")(top[bad[0]]));
  const std::string lim = py::str(py::str("{:.3g}").attr("format")(py::float_(limit)));
  raise(PyExc_ValueError, std::string("X holds values too large for this service's ") +
                              (trains_a_model(self) ? "models" : "coreset computation") + " in " +
                              quoted_names(names) +
                              " (largest magnitude " + largest + "; the limit is " + lim +
                              "): scale or clip those columns first");
}

// A regression target the decision-tree models cannot take: they read it
// as float32 (measured: from 1e39 on the boosted model refuses the labels),
// so a finite target above the float32 maximum is refused by name. Class
// labels become class codes and take any value.
inline void refuse_too_large_target(py::object self, py::object y) {
  if (y.is_none() || truthy(py::getattr(self, "is_classification", py::bool_(true))) || !trains_a_model(self)) return;
  bool tree_family = false;
  for (auto c : py::type::handle_of(self).attr("__mro__"))
    tree_family = tree_family || std::string(py::str(c.attr("__name__"))) == "DTMixin";
  if (!tree_family) return;
  py::object np = numpy();
  py::object A = np.attr("asarray")(y);
  if (py::reinterpret_borrow<py::dtype>(A.attr("dtype")).kind() != 'f' || as_i64(A.attr("size")) == 0) return;
  const double limit = 3.4028234663852886e38;
  // Infinite and missing targets are refused elsewhere; only finite values
  // above the limit are named here.
  py::object top = np.attr("where")(np.attr("isfinite")(A), np.attr("abs")(A), 0.0).attr("max")();
  if (!truthy(np.attr("greater")(top, limit))) return;
  py::object target = self.attr("data_manager").attr("data_params").attr("target");
  const std::string name = target.is_none() ? std::string("y") : std::string(py::repr(target.attr("name")));
  raise(PyExc_ValueError, "The target " + name + " holds values too large for this service's models (largest "
                          "magnitude " + std::string(py::str(py::str("{:.3g}").attr("format")(top))) +
                          "; the limit is 3.4e+38): scale the target first");
}

// Labels of text and of other types in one target cannot be ordered, so no
// class list can be made of them: refused with the types found (missing
// labels aside). 1 and "1" would also be two classes that print alike.
inline void refuse_mixed_labels(py::object self, py::object y) {
  if (y.is_none() || !py::hasattr(y, "dtype")) return;
  if (py::reinterpret_borrow<py::dtype>(y.attr("dtype")).kind() != 'O') return;
  py::object flat = numpy().attr("asarray")(y).attr("ravel")();
  std::string text_type, other_type;
  const auto n = static_cast<size_t>(py::len(flat));
  py::list items = flat.attr("tolist")();
  for (size_t i = 0; i < n; ++i) {
    PyObject* v = PyList_GET_ITEM(items.ptr(), static_cast<Py_ssize_t>(i));
    if (v == Py_None || (PyFloat_Check(v) && std::isnan(PyFloat_AS_DOUBLE(v)))) continue;
    const std::string t = Py_TYPE(v)->tp_name;
    if (t == "NAType" || t == "NaTType") continue;
    std::string& slot = (PyUnicode_Check(v) || PyBytes_Check(v)) ? text_type : other_type;
    if (slot.empty()) slot = t;
    if (!text_type.empty() && !other_type.empty()) break;
  }
  if (text_type.empty() || other_type.empty()) return;
  py::object target = self.attr("data_manager").attr("data_params").attr("target");
  py::object name = target.is_none() ? py::object(py::none()) : py::object(getattr(target, "name", py::none()));
  const bool plain = name.is_none() || (is_exact_str(name) && py::str(name).cast<std::string>() == "y");
  const std::string label = plain ? std::string("y") : "y (the target " + vm::repr(name) + ")";
  raise(PyExc_ValueError, label + " mixes text labels (" + text_type + ") with labels of another type (" + other_type +
                              "): give every label one type, for example y.astype(str)");
}

// The encoded-data result: {"data": (positions, X, y, w), "preprocessing_info",
// "model_params"}; positions index the given rows that remain.
// The seed of a service's coreset parameters: a tree service keeps them per
// optimisation (the training tree's first), a service without a tree one record.
inline py::object service_build_seed(py::handle self) {
  py::object cp = py::getattr(self, "coreset_params", py::none());
  if (PyDict_Check(cp.ptr())) {
    py::dict d = py::reinterpret_borrow<py::dict>(cp);
    if (d.contains("training")) return vm::build_seed_of(d["training"]);
    for (auto item : d) return vm::build_seed_of(item.second);
    return py::none();
  }
  return vm::build_seed_of(cp);
}

inline py::dict encode_for_training(py::object self, const EncodeArgs& a) {
  py::object np = numpy();
  py::object dm = self.attr("data_manager");
  py::object params = a.params.is_none() ? py::object(py::dict()) : a.params;
  py::object stage = params.attr("get")("preprocessing_stage");
  if (stage.is_none()) stage = py::str("auto");
  py::object PP = import_attr("velmora.services.common", "PreprocessingParams");
  py::dict out;
  py::object n = a.X.attr("shape")[py::int_(0)];
  std::string st = py::str(stage);
  if (st == "user" || st == "original") {
    py::object X = user_frame(self, dm.attr("convert_encoded_data_to_user")(a.X));
    out["data"] = py::make_tuple(np.attr("arange")(n), X, a.y, a.weights);
    out["preprocessing_info"] = PP().attr("to_dict")();
  } else if (st == "auto") {
    py::object dpi = dm.attr("data_params_internal");
    py::object dp = dm.attr("data_params");
    py::object pp = a.preprocessing_params;
    py::object config;
    py::object X = a.X;
    if (!pp.is_none()) {
      auto compress = [&](py::object cat_list, py::object idxs) -> py::object {
        py::list il(idxs);
        if (py::len(il) == 0) return py::dict();
        py::list cl;
        for (auto c : cat_list) cl.append(py::list(np.attr("asarray")(c).attr("tolist")()));
        py::object mapping =
            dm.attr("expand_encoded_used_categories")(cl, il, "include_mapping"_a = true)["mapping"];
        return dm.attr("compress_encoded_used_categories")("categories"_a = mapping, "encode_infrequent"_a = true);
      };
      py::object ohe = compress(pp.attr("ohe_used_categories"), pp.attr("ohe_cat_features_idxs"));
      py::object te = compress(pp.attr("te_used_categories"), pp.attr("te_cat_features_idxs"));
      config = dm.attr("cat_encoding_config_with_categories")(pp, ohe, te);
      X = codes_within_learned(dm, X, pp);
    } else {
      // A seeded service cross-fits its target encodings with its build seed, so
      // the rows a model learns from repeat in every process.
      config = vm::with_build_seed(dm.attr("cat_encoding_config_clear")(), service_build_seed(self));
    }
    py::list names;
    for (auto f : dp.attr("features")) names.append(f.attr("name"));
    py::object mvp = pp.is_none() ? py::object(py::none()) : py::object(pp.attr("missing_values_params"));
    py::object proc = import_attr("velmora.data.quenfold", "DataAutoProcessor")(
        "X"_a = X, "y"_a = a.y, "weight"_a = pp.is_none() ? a.weights : py::object(py::none()),
        "categorical_features"_a = dpi.attr("categorical_features_"), "feature_names"_a = names,
        "cat_encoding_config"_a = config, "missing_replacement"_a = dpi.attr("aggregated_missing_replacements"),
        "drop_rows_below"_a = dp.attr("drop_rows_below"), "drop_cols_above"_a = dp.attr("drop_cols_above"),
        "is_classification"_a = self.attr("is_classification"), "missing_values_params"_a = mvp,
        "calc_replacements"_a = a.calc_replacements);
    py::object X_enc = proc.attr("handle_missing_and_categorical_encoding")(a.sparse_threshold);
    auto arrs = unpack(proc.attr("get_processed_arrays")(), 3);
    py::object removed = proc.attr("removed_rows");
    py::object positions = np.attr("setdiff1d")(np.attr("arange")(n), removed);
    py::object w = arrs[1];
    if (!pp.is_none() && !a.weights.is_none()) w = np.attr("asarray")(a.weights)[positions];
    out["data"] = py::make_tuple(positions, X_enc, arrs[0], w);
    try {
      // Labels of the stored codes, per coded feature: {feature index as text: {code: label}}.
      py::dict names_by_code;
      py::object used = getattr(dpi, "used_categories_", py::none());
      if (!used.is_none())
        for (auto kv : py::reinterpret_borrow<py::dict>(used)) {
          py::dict inv;
          for (auto lc : py::reinterpret_borrow<py::dict>(kv.second)) inv[lc.second] = lc.first;
          names_by_code[kv.first] = inv;
        }
      out["features_out"] = py::list(proc.attr("get_generated_feature_names")(
          "non_existing_encoded_value"_a = -1, "used_categories_names"_a = names_by_code));
    } catch (py::error_already_set&) {
      out["features_out"] = py::none();
    }
    out["preprocessing_info"] = pp.is_none()
                                    ? py::object(proc.attr("get_auto_preprocessing_params_values")().attr("to_dict")())
                                    : py::object(pp.attr("to_dict")());
  } else {
    raise(PyExc_ValueError, "preprocessing_stage must be one of 'original', 'user', 'auto'");
  }
  out["model_params"] = a.model_params.is_none() ? py::dict() : py::dict(a.model_params);
  return out;
}

}  // namespace vm::svc

// DataAutoProcessor: turns one batch of raw rows into model-ready numbers.
// It drops rows without a target, turns infinite cells into missing ones,
// removes features and rows with too many missing cells or fills the gaps,
// encodes the categorical columns and keeps the bookkeeping of what it
// removed and replaced.
//
// Column numbering: everything the processor hands out (replacement values,
// removed features, encoded column positions, the known-categories
// configuration) uses the column positions of the batch it was given. After
// features are removed the working matrix has fewer columns; the attribute
// `_orig_positions` maps each working column back to its batch position, and
// renumbered positions are used only inside the processor.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "quenfold__common.hpp"
#include "interop/gil.hpp"

#include "kernels/category_codes.hpp"
#include "kernels/missing_scan.hpp"
#include "kernels/nonfinite.hpp"

namespace py = pybind11;

namespace vm {
namespace quenfold {

namespace {

// Takes one batch through a fixed sequence: the constructor stores the settings and, unless lazy,
// normalises X, names and types; missing values are handled for y first and X second; then a
// column transformer encodes the categorical columns of X_processed. Rows dropped for a missing
// target leave the arrays at once, while rows dropped for missing features leave only X_processed
// and are noted in removed_rows, by which later steps cut y, weight and ind. Fill values go into
// missing_values_params, so that a later batch can be treated alike. passes_unchanged is a
// shortcut around the whole sequence.
py::object np() { return vm::numpy(); }
py::object CE() { return categorical_encoding(); }

bool is_ndarray(py::handle a) { return py::isinstance(a, np().attr("ndarray")); }

// 0 (not a float array), 4 or 8: the element size of a float32/float64 ndarray.
int float_size(py::handle a, int ndim = 2) {
  // The tests run from cheap to specific, and 0 is the common answer for "use numpy": other types,
  // another number of dimensions, half or extended precision and layouts the kernels can't read
  // all end there. Callers compare with 0 first and then pass the size to on_float_block.
  if (!is_ndarray(a)) return 0;
  py::array arr = py::reinterpret_borrow<py::array>(a);
  if (arr.ndim() != ndim) return 0;
  const char kind = arr.dtype().kind();
  if (kind != 'f') return 0;
  const auto size = arr.itemsize();
  // Only buffers the kernels can read through their strides take the native
  // road; others (foreign byte order, misaligned, odd strides) go through numpy.
  if (!vm::has_native_layout(arr)) return 0;
  return (size == 8 || size == 4) ? static_cast<int>(size) : 0;
}

bool is_object_array(py::handle a) {
  return is_ndarray(a) && py::reinterpret_borrow<py::array>(a).dtype().kind() == 'O';
}

template <typename T>
kernels::Block2D<T> block_of(const vm::MatrixView<T>& v) {
  return {v.data, v.n, v.d, v.s0, v.s1};
}

template <typename T>
kernels::Block2D<const T> cblock(const py::array& a) {
  return block_of(vm::matrix_view<T>(a));
}

template <typename T>
kernels::Block2D<T> mblock(py::array& a) {
  return block_of(vm::mutable_matrix_view<T>(a));
}

// f(block) over a float64 or float32 matrix (fsize 8 or 4, as float_size
// gives it), with the GIL released for a large one (one pass over the cells:
// the scan bound); the block is writable when Mutable.
template <bool Mutable = false, class F>
void on_float_block(py::array& a, int fsize, F&& f) {
  // The null pointer passed as tag only carries the element type into the generic lambda and is
  // never dereferenced.
  auto run = [&](auto* tag) {
    using T = std::remove_pointer_t<decltype(tag)>;
    const auto cells = static_cast<std::size_t>(a.size());
    if constexpr (Mutable) {
      // The view is taken while the GIL is still held, since it works on a Python array; after the
      // release f may touch only the raw block and plain C++ variables. The array must stay
      // referenced by the caller during the call, because the block only points into its memory.
      auto b = mblock<T>(a);
      vm::ReleaseGilFor nogil(cells, vm::kNoGilMinScan);
      f(b);
    } else {
      auto b = cblock<T>(a);
      vm::ReleaseGilFor nogil(cells, vm::kNoGilMinScan);
      f(b);
    }
  };
  if (fsize == 8)
    run(static_cast<double*>(nullptr));
  else
    run(static_cast<float*>(nullptr));
}

// numpy's delete returns a new array and leaves its argument alone, which other steps here count
// on. Without an axis it works on the flattened array, so that form is for one-dimensional data
// such as y, weight and ind.
py::object np_delete(py::object a, py::object idx, py::object axis = py::none()) {
  return np().attr("delete")(a, idx, "axis"_a = axis);
}

// Brings None, an ndarray or any iterable of integers to a plain list of Python ints; None becomes
// an empty list. Plain ints matter where the list is later searched by equality or used as
// indexes.
py::list int_list(py::handle v) {
  py::list out;
  if (v.is_none()) return out;
  py::object src = is_ndarray(v) ? py::reinterpret_borrow<py::object>(v).attr("tolist")()
                                 : py::reinterpret_borrow<py::object>(v);
  for (auto e : src) out.append(py::int_(as_i64(e)));
  return out;
}

std::pair<int64_t, int64_t> shape2(py::handle X) {
  py::tuple s(X.attr("shape"));
  return {as_i64(s[0]), as_i64(s[1])};
}

// Mask of the infinite cells of `arr` (any shape).
py::object inf_mask(py::object arr) {
  if (float_size(arr) != 0) {
    py::array a = py::reinterpret_borrow<py::array>(arr);
    // The new mask is not initialised, so the kernel has to write each cell, not just the infinite
    // ones.
    py::array_t<bool> mask({a.shape(0), a.shape(1)});
    bool* m = mask.mutable_data();
    on_float_block(a, float_size(arr), [&](const auto& b) { kernels::mark_inf(b, m); });
    return mask;
  }
  if (is_ndarray(arr)) {
    const char kind = py::reinterpret_borrow<py::array>(arr).dtype().kind();
    if (kind == 'f' || kind == 'c') return np().attr("isinf")(arr);
    if (kind == 'O') {
      // An object array can't be given to isinf, so each cell is compared with both infinities
      // instead; strings and None simply compare unequal.
      py::float_ inf(std::numeric_limits<double>::infinity());
      py::object pos = np().attr("asarray")(arr.attr("__eq__")(inf), "dtype"_a = "bool");
      py::object neg = np().attr("asarray")(arr.attr("__eq__")(-inf), "dtype"_a = "bool");
      return np().attr("logical_or")(pos, neg);
    }
  }
  // Integer, boolean, string and similar arrays have no infinite cells, and the all-false mask
  // lets callers go on without a special case.
  return np().attr("zeros")(np().attr("shape")(arr), "dtype"_a = "bool");
}

// Sets the masked cells of X to NaN in place.
void set_nan(py::object X, py::object mask) {
  if (float_size(X) != 0) {
    py::array a = py::reinterpret_borrow<py::array>(X);
    // The kernel walks the mask as one row-major run, so a mask in another layout or type is
    // converted to that form first.
    py::array_t<bool, py::array::c_style | py::array::forcecast> m(mask);
    const bool* mp = m.data();
    on_float_block<true>(a, float_size(X), [&](const auto& b) { kernels::set_nan_where(b, mp); });
    return;
  }
  X[mask] = np().attr("nan");
}

struct Missing {
  py::object mask;              // bool n x d, row-major
  std::vector<int64_t> counts;  // per column
  int64_t total = 0;
};

// Produces the mask together with counts per column and in total in one go. The counts decide
// which columns are removed, the total whether there is anything to do, and the mask is later
// reduced and used for filling or for finding rows.
Missing missing_cells(py::object X) {
  Missing r;
  auto [n, d] = shape2(X);
  r.counts.assign(d, 0);
  if (float_size(X) != 0) {
    py::array a = py::reinterpret_borrow<py::array>(X);
    py::array_t<bool> mask({n, d});
    bool* m = mask.mutable_data();
    int64_t* c = r.counts.data();
    on_float_block(a, float_size(X), [&](const auto& b) { r.total = kernels::mark_nan(b, m, c); });
    r.mask = mask;
    return r;
  }
  py::object mask;
  // Only object and float arrays can hold a missing marker here; other types get an all-false
  // mask. Floats reach this branch when their layout or precision rules out the kernels.
  if (is_object_array(X) || (is_ndarray(X) && py::reinterpret_borrow<py::array>(X).dtype().kind() == 'f'))
    mask = np().attr("ascontiguousarray")(vm::import_attr("pandas", "isna")(X), "dtype"_a = "bool");
  else
    mask = np().attr("zeros")(py::make_tuple(n, d), "dtype"_a = "bool");
  py::array_t<bool, py::array::c_style | py::array::forcecast> m(mask);
  kernels::mask_col_counts(m.data(), n, d, r.counts.data());
  for (int64_t c : r.counts) r.total += c;
  r.mask = m;
  return r;
}

// The pointer written to wp points into the returned array, so the caller must hold that object
// for as long as it uses the pointer. None and an empty array both leave wp null, meaning unit
// weights; any other length than n raises before a kernel could read past the end.
py::object weights_or_null(py::handle weight, const double*& wp, int64_t n) {
  wp = nullptr;
  if (weight.is_none()) return py::none();
  auto w = vm::as_carray<double>(weight, "weight");
  if (w.size() == 0) return py::none();  // an empty weight array carries no weights
  if (w.size() != n)
    vm::raise(PyExc_ValueError, "weight must have one entry per row of X");
  wp = w.data();
  return w;
}

// Mean of the observed cells of column j: those the mask leaves unset, or the
// non-NaN ones without a mask. Weighted like numpy's average, else like
// nanmean; a column without observed cells gives NaN.
py::object column_mean(py::object X, int64_t j, py::object mask, py::object weight) {
  auto [n, d] = shape2(X);
  (void)d;
  const double* wp = nullptr;
  py::object keep = weights_or_null(weight, wp, n);
  if (float_size(X) != 0) {
    py::array a = py::reinterpret_borrow<py::array>(X);
    double sum = 0, wsum = 0;
    int64_t observed = 0;
    // Declared outside the if so that the converted mask, and with it mp, lives until the kernel
    // has run.
    py::array_t<bool, py::array::c_style | py::array::forcecast> mk;
    const bool* mp = nullptr;
    if (!mask.is_none()) {
      mk = py::array_t<bool, py::array::c_style | py::array::forcecast>(mask);
      mp = mk.data();
    }
    on_float_block(a, float_size(X), [&](const auto& b) {
      if (mp) kernels::column_observed_sum(b, j, mp, wp, sum, wsum, observed);
      else kernels::column_nan_skipping_sum(b, j, wp, sum, wsum, observed);
    });
    // Checked before the weight sum, so a column with no observed cell gives NaN even with
    // weights, while observed cells whose weights add up to zero raise as numpy's average does.
    if (observed == 0) return np().attr("float64")(std::numeric_limits<double>::quiet_NaN());
    if (wp && wsum == 0.0)
      vm::raise(PyExc_ZeroDivisionError, "Weights sum to zero, can't be normalized");
    const double mean = sum / wsum;
    if (wp) return np().attr("float64")(mean);
    // The unweighted mean takes the array's own type, as numpy does, so a float32 matrix gives a
    // float32 mean; the weighted one is float64.
    return X.attr("dtype").attr("type")(mean);
  }
  py::slice all = py::slice(py::none(), py::none(), py::none());
  py::object col = X[py::make_tuple(all, py::int_(j))];
  py::object observed_mask =
      mask.is_none() ? np().attr("logical_not")(vm::import_attr("pandas", "isna")(col))
                     : np().attr("logical_not")(mask[py::make_tuple(all, py::int_(j))]);
  // Conversion happens after the missing cells are dropped, so that None and similar markers in an
  // object column never reach the cast to float.
  py::object cells = np().attr("asarray")(col[observed_mask], "dtype"_a = "float64");
  if (py::len(cells) == 0) return np().attr("float64")(std::numeric_limits<double>::quiet_NaN());
  if (keep.is_none()) return np().attr("mean")(cells);
  py::object w = keep[observed_mask];
  return np().attr("average")(cells, "weights"_a = w);
}

// Expects a one-dimensional column whose element type is T; column_mode picks T from the array's
// kind and item size. If the kernel finds no mode the result is 0.0, and a found mode is returned
// as float64 whatever T is.
template <typename T>
py::object native_mode(const py::array& col, const double* wp) {
  const auto v = vm::matrix_view<T>(col);
  T mode{};
  bool found;
  {
    py::gil_scoped_release nogil;
    found = kernels::weighted_mode(v.data, v.n, v.s0, wp, mode);
  }
  return np().attr("float64")(found ? static_cast<double>(mode) : 0.0);
}

// First weighted mode of a column (scikit-learn's weighted_mode, unit weights
// when there are none); numeric columns are counted natively.
py::object column_mode(py::object X, int64_t j, py::object weight) {
  auto [n, d] = shape2(X);
  (void)d;
  py::object col = X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(j))];
  const double* wp = nullptr;
  // keep is not used by the native paths directly, but it owns the memory behind wp and must
  // outlive them.
  py::object keep = weights_or_null(weight, wp, n);
  if (is_ndarray(col)) {
    py::array c = vm::as_native_array(col, "X");
    const char kind = c.dtype().kind();
    if (kind == 'f' && c.itemsize() == 8) return native_mode<double>(c, wp);
    if (kind == 'f' && c.itemsize() == 4) return native_mode<float>(c, wp);
    if (kind == 'i' && c.itemsize() == 8) return native_mode<int64_t>(c, wp);
  }
  // Strings, objects and the remaining numeric types go to scikit-learn, which needs an explicit
  // weight per row; ones give each row the same say.
  py::object w = keep.is_none() ? np().attr("ones")(n) : keep;
  py::tuple res(vm::import_attr("sklearn.utils.extmath", "weighted_mode")(col, w));
  return res[0][py::int_(0)];
}

// Original batch position of every working column.
py::list orig_positions(py::handle self) {
  // The attribute exists once _post_init has run. Before that, as with a lazy processor, nothing
  // can have been renumbered and the identity over the present columns is returned. The returned
  // list may be the attribute itself, so callers must not change it.
  py::object pos = py::getattr(self, "_orig_positions", py::none());
  if (!pos.is_none()) return py::list(pos);
  py::list out;
  py::object Xp = self.attr("X_processed");
  const int64_t d = py::hasattr(Xp, "shape") ? shape2(Xp).second : 0;
  for (int64_t j = 0; j < d; ++j) out.append(j);
  return out;
}

// Working column of every original batch position.
py::dict current_positions(py::handle self) {
  // Inverts orig_positions: after column 1 of four is removed the list is 0, 2, 3 and this gives 0
  // to 0, 2 to 1 and 3 to 2. Removed columns have no key.
  py::dict out;
  py::list pos = orig_positions(self);
  for (size_t j = 0; j < py::len(pos); ++j) out[pos[j]] = py::int_(j);
  return out;
}

// Translates batch positions into columns of X_processed, keeping their order. A position that was
// removed or never existed raises instead of being skipped, because dropping it would put the
// columns out of step with the category lists of the configuration.
py::list to_current(py::handle self, py::handle orig) {
  py::dict cur = current_positions(self);
  py::list out;
  for (auto o : orig) {
    // The lookup returns a borrowed reference and null both for a missing key and for a failed
    // comparison, so the error state is checked before the key is reported as missing.
    PyObject* hit = PyDict_GetItemWithError(cur.ptr(), o.ptr());
    if (!hit) {
      if (PyErr_Occurred()) throw py::error_already_set();
      vm::raise(PyExc_ValueError, "Column " + std::string(py::str(o)) +
                                      " of the encoding configuration is not among the "
                                      "processed features.");
    }
    out.append(py::reinterpret_borrow<py::object>(hit));
  }
  return out;
}

// A missing list and a list shorter than the matrix both read as None, which the fill rules take
// as "no replacement given".
py::object entry_at(py::handle list, int64_t j) {
  if (list.is_none() || j >= static_cast<int64_t>(py::len(list))) return py::none();
  return py::reinterpret_borrow<py::object>(list)[py::int_(j)];
}

// The type check comes first since replacement entries are often numbers, which are not to be read
// as text.
bool is_take_most_common(py::handle v) {
  return PyUnicode_Check(v.ptr()) && py::str(v).cast<std::string>() == "take_most_common";
}

py::object features_dict(py::handle self) {
  return self.attr("missing_values_params")[py::str("features")];
}

// ---------------------------------------------------------------------------
// Construction and state.

double to_double(py::handle v) {
  // -1.0 is also a legal result, so only the error state tells a failure apart from the number
  // itself.
  const double r = PyFloat_AsDouble(v.ptr());
  if (r == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_ValueError)) {
      PyErr_Clear();
      vm::raise(PyExc_TypeError, "must be real number, not " + vm::type_name(v));
    }
    throw py::error_already_set();
  }
  return r;
}

// Every attribute the other methods read is set here, even for a lazy processor, so that none of
// them meets a missing name later. Types and thresholds are checked before the first attribute is
// written. A non-lazy construction then runs _post_init through the instance, which lets a
// subclass replace it.
void init(py::object self, py::object X, py::object y, py::object weight, py::object ind,
          py::object props, py::object feature_names, py::object feature_types,
          py::object categorical_features, py::object categorical_threshold,
          py::object cat_encoding_config, py::object drop_rows_below, py::object drop_cols_above,
          py::object missing_replacement, py::object is_classification,
          py::object missing_values_params, py::object calc_replacements, py::object lazy) {
  vm::check_list("feature_names", feature_names, true);
  vm::check_list("feature_types", feature_types, true);
  vm::check_list("categorical_features", categorical_features, true);
  vm::check_list("missing_replacement", missing_replacement, true);
  vm::check_dict("cat_encoding_config", cat_encoding_config, true);
  vm::check_dict("missing_values_params", missing_values_params, true);
  const double below = to_double(drop_rows_below);
  const double above = to_double(drop_cols_above);

  self.attr("X") = X;
  self.attr("X_processed") = X;
  self.attr("y") = y;
  self.attr("weight") = weight;
  self.attr("ind") = ind;
  self.attr("props") = props;
  self.attr("feature_names") = feature_names;
  // Stays None when the caller gave no names, which get_generated_feature_names takes as a sign to
  // use the generated ones. It is a copy, so it still has the names of columns removed later.
  self.attr("feature_names_original") =
      (!feature_names.is_none() && py::len(feature_names) > 0) ? py::object(copy_list(feature_names))
                                                              : py::object(py::none());
  self.attr("feature_types") = feature_types;
  self.attr("categorical_features") = categorical_features;
  self.attr("categorical_threshold") = categorical_threshold;
  self.attr("cat_encoding_config") =
      cat_encoding_config.is_none() ? py::object(py::dict()) : cat_encoding_config;
  self.attr("cat_features_idxs_ohe") = py::none();
  self.attr("cat_features_idxs_te") = py::none();
  self.attr("preprocessor") = py::none();
  self.attr("drop_rows_below") = py::float_(below);
  self.attr("drop_cols_above") = py::float_(above);
  self.attr("missing_replacement") = missing_replacement;
  // Typed as int64 from the start; an empty array made without a type would be float and could not
  // serve as row indexes.
  self.attr("removed_rows") = np().attr("array")(py::list(), "dtype"_a = np().attr("int64"));
  self.attr("removed_features") = py::list();
  self.attr("is_classification") = is_classification;
  // Remembers whether the parameters came from outside. If so, stored removals and fill values are
  // applied; if not, they are learned from this batch and written into the fresh dict made below.
  self.attr("has_missing_values_params") = py::bool_(!missing_values_params.is_none());
  if (missing_values_params.is_none()) {
    py::dict mvp;
    mvp["features"] = py::dict();
    self.attr("missing_values_params") = mvp;
  } else {
    self.attr("missing_values_params") = missing_values_params;
  }
  self.attr("calc_replacements") = calc_replacements;
  // Classification counts dropped rows per label, regression only their number;
  // update_n_represents_diff depends on this pairing of type and setting.
  self.attr("n_represents_diff") =
      truthy(is_classification) ? py::object(py::dict()) : py::object(py::int_(0));
  if (truthy(lazy)) return;
  self.attr("_post_init")(X, y, weight, ind, "props"_a = props, "feature_names"_a = feature_names,
                          "feature_types"_a = feature_types,
                          "categorical_features"_a = categorical_features,
                          "categorical_threshold"_a = categorical_threshold,
                          "cat_encoding_config"_a = cat_encoding_config);
}

// Gives the matrix with names and types filled in where the caller gave none: an array gets its
// column numbers as names and detected types, a frame its column labels and dtypes. An array is
// passed on without a copy. Anything else raises, and so does an array that isn't two-dimensional.
py::tuple init_data(py::object X, py::object feature_names, py::object feature_types) {
  vm::check_list("feature_names", feature_names, true);
  vm::check_list("feature_types", feature_types, true);
  py::object arr;
  if (is_ndarray(X)) {
    py::tuple shape(X.attr("shape"));
    if (py::len(shape) != 2)
      vm::raise(PyExc_ValueError, py::len(shape) > 2
                                      ? "too many values to unpack (expected 2)"
                                      : "not enough values to unpack (expected 2, got " +
                                            std::to_string(py::len(shape)) + ")");
    arr = X;
    if (feature_names.is_none()) {
      py::list names;
      for (int64_t j = 0; j < as_i64(shape[1]); ++j) names.append(j);
      feature_names = names;
    }
    if (feature_types.is_none()) feature_types = detect_types_numpy(X);
  } else if (is_frame(X)) {
    arr = X.attr("values");
    if (feature_names.is_none()) feature_names = copy_list(X.attr("columns"));
    if (feature_types.is_none()) feature_types = copy_list(X.attr("dtypes"));
  } else {
    vm::raise(PyExc_TypeError, "X must be a numpy array or a pandas DataFrame, found " +
                                   vm::type_name(X));
  }
  return py::make_tuple(arr, feature_names, feature_types);
}

// Completes a processor, also one that was built lazily. For y, weight, ind, props and the
// encoding configuration None means "keep what the constructor stored", whereas the categorical
// settings are overwritten even by None.
py::object post_init(py::object self, py::object X, py::object y, py::object weight,
                     py::object ind, py::object props, py::object feature_names,
                     py::object feature_types, py::object categorical_features,
                     py::object categorical_threshold, py::object cat_encoding_config) {
  vm::check_list("feature_names", feature_names, true);
  vm::check_list("feature_types", feature_types, true);
  vm::check_list("categorical_features", categorical_features, true);
  // With names and declared categorical columns but no types, types are made up from the
  // declaration: the marker for the declared positions, float for the rest. _init_data then finds
  // a type list and does no detection of its own.
  if (!feature_names.is_none() && py::len(feature_names) > 0 && !categorical_features.is_none() &&
      py::len(categorical_features) > 0 && feature_types.is_none()) {
    py::list types;
    py::object float_type = vm::builtins().attr("float");
    for (size_t i = 0; i < py::len(feature_names); ++i)
      types.append(contains(categorical_features, py::int_(i)) ? py::object(py::str(CAT_T))
                                                                : float_type);
    feature_types = types;
  }
  py::tuple data(self.attr("_init_data")(X, feature_names, feature_types));
  self.attr("X") = data[0];
  self.attr("feature_names") = data[1];
  self.attr("feature_types") = data[2];
  self.attr("X_processed") = self.attr("X");
  // Must be copied before the next statement, which marks categorical entries in the very same
  // list.
  self.attr("feature_types_original") = copy_list(self.attr("feature_types"));
  self.attr("feature_types") =
      find_categorical_types(self.attr("X"), self.attr("feature_names"),
                             self.attr("feature_types"), categorical_features,
                             categorical_threshold);
  self.attr("categorical_features") = categorical_features;
  self.attr("categorical_threshold") = categorical_threshold;
  py::tuple shape(check_data_shape(self.attr("X")));
  self.attr("n_samples") = shape[0];
  self.attr("n_features") = shape[1];
  self.attr("y") = self.attr("_init_labels")(y);
  self.attr("weight") = self.attr("_init_weight")(weight);
  if (!ind.is_none()) self.attr("ind") = ind;
  if (!props.is_none()) self.attr("props") = props;
  if (!cat_encoding_config.is_none()) self.attr("cat_encoding_config") = cat_encoding_config;
  // At this point the working matrix equals the batch, so the mapping starts as the identity;
  // remove_features shortens it together with the columns.
  py::list positions;
  for (int64_t j = 0; j < as_i64(shape[1]); ++j) positions.append(j);
  self.attr("_orig_positions") = positions;
  self.attr("_orig_feature_names") = copy_list(self.attr("feature_names"));
  return self;
}

// Builds a new processor of the same class, subclasses included, from the selected rows. It passes
// through the constructor, so names, types and categorical settings are applied afresh to the
// selection.
py::object get_item(py::object self, py::object index) {
  auto rows = [&](const char* name) -> py::object {
    py::object v = self.attr(name);
    return v.is_none() ? py::object(py::none()) : py::object(v[index]);
  };
  py::object cls = py::type::of(self);
  // A single integer index gives a one-dimensional row, which the constructor would refuse; this
  // turns it back into a matrix with one row.
  py::object X = np().attr("atleast_2d")(self.attr("X")[index]);
  py::object other = cls("X"_a = X, "y"_a = rows("y"), "weight"_a = rows("weight"),
                         "props"_a = rows("props"), "feature_names"_a = self.attr("feature_names"),
                         "feature_types"_a = self.attr("feature_types"),
                         "categorical_features"_a = self.attr("categorical_features"),
                         "categorical_threshold"_a = self.attr("categorical_threshold"));
  // The constructor saw types that were already marked and recorded those as the original ones, so
  // the true originals are put back.
  other.attr("feature_types_original") = self.attr("feature_types_original");
  return other;
}

// ---------------------------------------------------------------------------
// Encoding configuration.

py::tuple cat_encoding_configs(py::object self) {
  // Gives the method, the three sub-configurations and a flag for whether categories are already
  // known. An empty configuration, the constructor's default, fails in this validation. The
  // sub-configurations are the stored dicts, not copies, so a change made through them is seen by
  // later calls.
  py::object method = validated_cat_encoding_method(self.attr("cat_encoding_config"));
  py::object CEo = CE();
  py::object cfg = self.attr("cat_encoding_config");
  py::object ohe = cfg[CEo.attr("OHE")];
  py::object te = cfg[CEo.attr("TE")];
  py::object mixed = cfg[CEo.attr("MIXED")];
  auto has = [](py::handle sub) {
    py::object cats = py::reinterpret_borrow<py::object>(sub).attr("get")("categories");
    return !cats.is_none() && py::len(cats) > 0;
  };
  // Only the parts the method uses are asked for categories; with the mixed method one of the two
  // is enough. The flag decides later whether encoders are given stored categories or learn their
  // own.
  bool has_categories;
  if (eq(method, CEo.attr("MIXED")))
    has_categories = has(ohe) || has(te);
  else if (eq(method, CEo.attr("OHE")))
    has_categories = has(ohe);
  else
    has_categories = has(te);
  return py::make_tuple(method, ohe, te, mixed, py::bool_(has_categories));
}

bool uses_ohe(py::handle method) {
  return eq(method, CE().attr("OHE")) || eq(method, CE().attr("MIXED"));
}
bool uses_te(py::handle method) {
  return eq(method, CE().attr("TE")) || eq(method, CE().attr("MIXED"));
}

// ---------------------------------------------------------------------------
// Feature and row removal.

bool is_y_provided(py::object self) {
  py::object y = self.attr("y");
  return !y.is_none() && py::len(y) > 0;
}

// Drops the entries whose position is in `drop`.
py::object without_positions(py::handle seq, const std::vector<char>& drop) {
  if (seq.is_none()) return py::none();
  py::list out;
  size_t i = 0;
  for (auto e : seq) {
    if (i >= drop.size() || !drop[i]) out.append(e);
    ++i;
  }
  return out;
}

// Takes positions in the working matrix and brings everything numbered by column into line: the
// matrix, the encoding configuration, replacements, names, types, categorical positions and the
// map to batch positions. All of these must change together, because later steps index them with
// the same j.
void remove_features(py::object self, py::object features_to_remove) {
  py::list ftr = int_list(features_to_remove);
  self.attr("X_processed") = np_delete(self.attr("X_processed"), ftr, py::int_(1));
  py::tuple cfgs = cat_encoding_configs(self);
  py::object method = cfgs[0], ohe = cfgs[1], te = cfgs[2];
  const bool has_categories = cfgs[4].cast<bool>();

  py::list pos = orig_positions(self);
  int64_t width = static_cast<int64_t>(py::len(pos));
  for (auto r : ftr) width = std::max<int64_t>(width, as_i64(r) + 1);
  std::vector<char> drop(static_cast<size_t>(width), 0);
  for (auto r : ftr) {
    int64_t p = as_i64(r);
    if (p < 0) p += static_cast<int64_t>(py::len(pos));
    if (p >= 0 && p < width) drop[p] = 1;
  }
  if (has_categories) {
    // The configuration is numbered by batch positions: drop the entries of the
    // removed columns from the positions, categories (and encodings) together.
    py::set removed;
    for (size_t j = 0; j < py::len(pos); ++j)
      if (j < drop.size() && drop[j]) removed.add(pos[j]);
    auto filter = [&](py::object sub, std::initializer_list<const char*> keys) {
      py::list idxs(sub[py::str("cat_features_idxs")]);
      std::vector<char> gone(py::len(idxs), 0);
      bool any = false;
      for (size_t i = 0; i < py::len(idxs); ++i)
        if (removed.contains(idxs[i])) gone[i] = 1, any = true;
      if (!any) return;
      sub[py::str("cat_features_idxs")] = without_positions(idxs, gone);
      for (const char* key : keys) {
        py::object values = sub[py::str(key)];
        // A list may hold several entries per column, such as one encoding per class. With 2
        // columns and 6 encodings per is 3, so entries 0 to 2 follow the first column and 3 to 5
        // the second. The min keeps the index inside gone when the length is no exact multiple.
        const size_t k = py::len(values);
        const size_t per = idxs.size() ? std::max<size_t>(1, k / py::len(idxs)) : 1;
        std::vector<char> g(k, 0);
        for (size_t i = 0; i < k; ++i) g[i] = gone[std::min(i / per, gone.size() - 1)];
        // Written into the stored sub-configuration, so that to_current later meets only columns
        // that still exist.
        sub[py::str(key)] = without_positions(values, g);
      }
    };
    if (uses_ohe(method)) filter(ohe, {"categories"});
    if (uses_te(method)) filter(te, {"categories", "encodings"});
  }
  self.attr("missing_replacement") = without_positions(self.attr("missing_replacement"), drop);
  self.attr("feature_names") = without_positions(self.attr("feature_names"), drop);
  self.attr("feature_types") = without_positions(self.attr("feature_types"), drop);
  py::object cf = self.attr("categorical_features");
  if (!cf.is_none()) {
    std::vector<int64_t> removed_sorted;
    for (auto r : ftr) removed_sorted.push_back(as_i64(r));
    py::list kept;
    for (auto e : cf) {
      if (contains(ftr, e)) continue;
      const int64_t idx = as_i64(e);
      int64_t below = 0;
      // Each kept position moves down by the number of removed columns before it. With categorical
      // columns 1, 3 and 5 and columns 0 and 3 removed, 1 becomes 0, 3 disappears and 5 becomes 3.
      for (int64_t r : removed_sorted) below += r < idx;
      kept.append(py::int_(idx - below));
    }
    self.attr("categorical_features") = kept;
  }
  // Written last, since the steps above still need the mapping as it was before the removal.
  self.attr("_orig_positions") = without_positions(pos, drop);
}

// Must run while y still has the dropped rows, as their labels are read from it by position. It
// adds to the counts already there, so the calls for missing targets and for missing features sum
// up.
void update_n_represents_diff(py::object self, py::object dropped_indices) {
  if (truthy(self.attr("is_classification"))) {
    py::object targets = np().attr("asarray")(self.attr("y"))[np().attr("asarray")(
        dropped_indices, "dtype"_a = np().attr("intp"))];
    // Counted by hashing in order of first appearance (missing markers of
    // different kinds never need to be ordered against each other); every NaN
    // is counted under one key.
    py::dict counts;
    PyObject* nan = np().attr("nan").ptr();
    for (auto v : py::list(targets.attr("tolist")())) {
      py::object key = py::reinterpret_borrow<py::object>(v);
      // NaN is unequal to itself, so two NaN objects would become two keys. Replacing each by
      // numpy's one nan object lets the dict find it by identity: labels 1, NaN, 1 give 2 for 1
      // and 1 for NaN.
      if (PyFloat_Check(key.ptr()) && std::isnan(PyFloat_AS_DOUBLE(key.ptr())))
        key = py::reinterpret_borrow<py::object>(nan);
      PyObject* c = PyDict_GetItemWithError(counts.ptr(), key.ptr());
      if (!c && PyErr_Occurred()) throw py::error_already_set();
      counts[key] = py::int_((c ? PyLong_AsLongLong(c) : 0) + 1);
    }
    py::object diff = self.attr("n_represents_diff");
    for (auto kv : counts) {
      // A label not met before starts from 0, and the dict is updated in place.
      py::object prev = diff.attr("get")(kv.first, 0);
      diff[kv.first] = prev + py::reinterpret_borrow<py::object>(kv.second);
    }
  } else {
    self.attr("n_represents_diff") =
        py::object(self.attr("n_represents_diff")) + py::int_(py::len(dropped_indices));
  }
}

// Used when rows leave the batch for good. weight and ind are one-dimensional, while props may
// have several columns, so its rows are removed along axis 0.
void update_w_ind_props(py::object self, py::object dropped) {
  for (const char* name : {"weight", "ind"}) {
    py::object v = self.attr(name);
    if (!v.is_none()) self.attr(name) = np_delete(v, dropped);
  }
  py::object props = self.attr("props");
  if (!props.is_none()) self.attr("props") = np_delete(props, dropped, py::int_(0));
}

// Shortens only X_processed. y, weight and ind keep their length, so the caller has to record the
// rows in removed_rows, and the label counts can still be read from y by the same indexes.
void drop_indices(py::object self, py::object indices) {
  self.attr("X_processed") = np_delete(self.attr("X_processed"), indices, py::int_(0));
  if (is_y_provided(self)) self.attr("_update_n_represents_diff")(indices);
}

// ---------------------------------------------------------------------------
// Missing and infinite values.

// Whether a boolean mask holds a true cell; a contiguous mask is scanned with
// the GIL held (one short pass), others go to numpy.
bool any_cell(py::handle mask) {
  if (py::isinstance<py::array>(mask)) {
    py::array a = py::reinterpret_borrow<py::array>(mask);
    // Only a row-major mask of one-byte booleans can be read as a flat run of bytes; the scan
    // stops at the first true cell.
    if (a.dtype().kind() == 'b' && a.itemsize() == 1 && (a.flags() & py::array::c_style)) {
      const auto* p = static_cast<const unsigned char*>(a.data());
      const auto n = static_cast<std::size_t>(a.size());
      for (std::size_t i = 0; i < n; ++i)
        if (p[i]) return true;
      return false;
    }
  }
  return np().attr("any")(mask).cast<bool>();
}

// Only reports: it gives a warning and returns the mask, and the caller does the replacing. One
// warning covers the whole array, however many cells are infinite.
py::object handle_inf(py::object arr, py::object arr_name) {
  py::object mask = inf_mask(arr);
  if (any_cell(mask))
    user_warning("inf values detected in " + std::string(py::str(arr_name)) +
                 ", replacing with nan");
  return mask;
}

// Removes rows whose target is NaN or infinite from all arrays at once. They do not enter
// removed_rows, so row numbers stored there later count from the already shortened batch.
void apply_missing_values_y(py::object self) {
  py::object dropped =
      py::module_::import("velmora.data.helpers").attr("_get_inf_nan_indexes")(self.attr("y"));
  if (py::len(dropped) == 0) return;
  py::object idx = np().attr("asarray")(dropped, "dtype"_a = np().attr("intp"));
  // Comes before y is cut, because the labels of the dropped rows are looked up in y.
  self.attr("_update_n_represents_diff")(dropped);
  self.attr("y") = np_delete(self.attr("y"), idx);
  self.attr("X") = np_delete(self.attr("X"), idx, py::int_(0));
  self.attr("_update_w_ind_props")(dropped);
  // Both names refer to the shortened matrix again, so the step for X starts from the same rows as
  // y.
  self.attr("X_processed") = self.attr("X");
}

// Learns fill values for columns whether or not this batch has gaps in them, so that a later batch
// with gaps finds a value. It reads X before any column is removed, so j is a batch position and
// fits both the replacement list and the keys of the features dict.
void calc_replacements(py::object self) {
  py::object X = self.attr("X");
  auto [n, d] = shape2(X);
  (void)n;
  py::object mr = self.attr("missing_replacement");
  py::object cf = self.attr("categorical_features");
  py::object weight = self.attr("weight");
  py::object feats = features_dict(self);
  for (int64_t j = 0; j < d; ++j) {
    py::object entry = entry_at(mr, j);
    py::int_ key(j);
    if (contains(cf, key)) {
      if (is_take_most_common(entry))
        feats[key] = column_mode(X, j, weight);
      else if (!entry.is_none())
        feats[key] = entry;
    } else if (entry.is_none()) {
      // A numeric column with a replacement of its own is not stored, since make_replacements
      // takes that entry straight from the list.
      feats[key] = column_mean(X, j, py::none(), weight);
    }
  }
}

// Fills the masked cells of X_processed in place and returns it; the caller must have made sure
// that the matrix is not shared with X. It needs the full set of rows, because a weight of another
// length than the matrix is refused.
py::object make_replacements(py::object self, py::object missing_mask) {
  py::object Xp = self.attr("X_processed");
  auto [n, d] = shape2(Xp);
  py::array_t<bool, py::array::c_style | py::array::forcecast> mask(missing_mask);
  if (mask.ndim() != 2 || mask.shape(0) != n || mask.shape(1) != d)
    vm::raise(PyExc_ValueError, "missing_mask must have the shape of X_processed");
  std::vector<int64_t> counts(d, 0);
  kernels::mask_col_counts(mask.data(), n, d, counts.data());
  py::object mr = self.attr("missing_replacement");
  py::object cf = self.attr("categorical_features");
  py::object weight = self.attr("weight");
  const bool has_params = truthy(self.attr("has_missing_values_params"));
  py::object feats = features_dict(self);
  py::list pos = orig_positions(self);
  std::vector<double> repl(d, 0.0);
  std::vector<char> fill(d, 0);
  const bool native = float_size(Xp) != 0;
  py::object dtype_type = Xp.attr("dtype").attr("type");
  py::slice all = py::slice(py::none(), py::none(), py::none());
  for (int64_t j = 0; j < d; ++j) {
    // Columns without a gap are skipped, so nothing is learned or stored for them here.
    if (counts[j] == 0) continue;
    py::object entry = entry_at(mr, j);
    // Replacement entries and categorical positions were renumbered along with the columns and are
    // read by j, but stored values are keyed by batch position. After column 0 is removed, working
    // column 0 is stored under key 1.
    py::object key = j < static_cast<int64_t>(py::len(pos)) ? py::object(pos[j]) : py::object(py::int_(j));
    py::object value;
    if (contains(cf, py::int_(j))) {
      if (is_take_most_common(entry)) {
        if (!has_params) {
          value = column_mode(Xp, j, weight);
          feats[key] = value;
        } else {
          // With given parameters the most common value is taken from them and not from this
          // batch; a key that isn't there raises.
          value = feats[key];
        }
      } else {
        // Other gaps in a categorical column become code 0, which get_generated_feature_names
        // labels "nan".
        value = py::int_(0);
      }
    } else if (!entry.is_none()) {
      if (!PyLong_Check(entry.ptr()) && !PyFloat_Check(entry.ptr()))
        vm::raise(PyExc_ValueError, "Replacement for feature index " + std::string(py::str(key)) +
                                        " is not numeric.");
      // An explicit number takes precedence over a stored or a computed mean and is not written to
      // the parameters.
      value = entry;
    } else if (!has_params || !contains(feats, key)) {
      value = column_mean(Xp, j, mask, weight);
      feats[key] = value;
    } else {
      value = feats[key];
    }
    if (native) {
      // Passing the value through the matrix's own type first gives the rounding an assignment by
      // numpy would give, which matters for float32.
      repl[j] = py::float_(dtype_type(value));
      fill[j] = 1;
    } else {
      py::object col_mask = mask[py::make_tuple(all, py::int_(j))];
      py::object col = Xp[py::make_tuple(all, py::int_(j))];
      // Slicing an array gives a view, so writing to col changes the matrix.
      col[col_mask] = value;
    }
  }
  if (native) {
    py::array a = py::reinterpret_borrow<py::array>(Xp);
    const bool* mp = mask.data();
    // The flags are kept as char because a vector of bool is packed and has no plain bool storage
    // to point at.
    const bool* fp = reinterpret_cast<const bool*>(fill.data());
    on_float_block<true>(a, float_size(Xp),
                         [&](const auto& b) { kernels::fill_masked(b, mp, repl.data(), fp); });
  }
  return Xp;
}

// Decides for the feature matrix what is removed, filled or dropped. The order matters: infinities
// become gaps before anything is counted, columns go before the share of gaps is measured, and
// only then does that share choose between filling and dropping rows.
void apply_missing_values_X(py::object self) {
  py::object X = self.attr("X");
  py::object inf = self.attr("_handle_inf")(X);
  // Skipped when nothing is infinite, so that a matrix without infinities is not written to.
  if (any_cell(inf)) set_nan(X, inf);
  if (truthy(self.attr("calc_replacements"))) self.attr("_calc_replacements")();
  Missing miss = missing_cells(X);
  const bool has_params = truthy(self.attr("has_missing_values_params"));
  py::object mvp = self.attr("missing_values_params");
  auto [n, d] = shape2(X);
  py::object features_to_remove;
  if (has_params) {
    // Stored removals apply to every later batch, with or without missing cells.
    features_to_remove = mvp.attr("get")("removed_features", py::list());
  }
  // features_to_remove is still a null object when no parameters were given, and the order of this
  // test keeps its length from being asked for then.
  if (miss.total == 0 && (!has_params || py::len(features_to_remove) == 0)) {
    self.attr("X_processed") = X;
    return;
  }
  if (!has_params) {
    py::list remove;
    const double above = py::float_(self.attr("drop_cols_above"));
    for (int64_t j = 0; j < d; ++j) {
      const double share = static_cast<double>(miss.counts[j]) / static_cast<double>(n);
      // A column goes when its share of gaps is above the limit: with 10 rows and a limit of 0.3,
      // 4 gaps remove it and 3 do not. A wholly empty column goes under any limit, the default 1.0
      // included, because there would be nothing to compute a fill value from.
      if (share > above || share == 1.0) remove.append(j);
    }
    features_to_remove = remove;
  }
  const bool removing = py::len(features_to_remove) > 0;
  py::object mask = miss.mask;
  self.attr("X_processed") = X;
  if (removing) {
    // No column has been removed up to here, so these positions are valid both as working and as
    // batch positions. The mask loses the same columns, or it would no longer match X_processed.
    self.attr("_remove_features")(features_to_remove);
    mask = np().attr("ascontiguousarray")(np_delete(mask, int_list(features_to_remove), py::int_(1)));
  }
  py::object Xp = self.attr("X_processed");
  // Checked before the share is computed and before filling, so that an empty matrix ends in a
  // clear error.
  if (shape2(Xp).second == 0)
    vm::raise(PyExc_ValueError, "All features have been removed due to missing values.");
  int64_t remaining = 0;
  {
    py::array_t<bool, py::array::c_style | py::array::forcecast> m(mask);
    std::vector<int64_t> c(m.shape(1), 0);
    kernels::mask_col_counts(m.data(), m.shape(0), m.shape(1), c.data());
    for (int64_t v : c) remaining += v;
  }
  const int64_t cells = n * shape2(Xp).second;
  const double share = cells > 0 ? static_cast<double>(remaining) / static_cast<double>(cells) : 0.0;
  bool dropped_rows = false;
  // Gaps above the limit are filled, at or below it their rows are dropped. With a limit of 0.05
  // and 3 gaps in 100 cells, the share 0.03 leads to dropping; with the default 0.0 a single gap
  // is enough for filling.
  if (share > py::float_(self.attr("drop_rows_below")).cast<double>()) {
    // X_processed is still the same object as X here and filling writes in place, so it needs its
    // own copy. After a removal it already is a new array.
    if (!removing) self.attr("X_processed") = X.attr("copy")();
    self.attr("X_processed") = self.attr("_make_replacements")(mask);
  } else {
    py::array_t<bool, py::array::c_style | py::array::forcecast> m(mask);
    std::vector<int64_t> rows = kernels::rows_with_any(m.data(), m.shape(0), m.shape(1));
    if (!rows.empty()) {
      py::array_t<int64_t> idx(static_cast<py::ssize_t>(rows.size()));
      std::copy(rows.begin(), rows.end(), idx.mutable_data());
      // The rows are taken from X_processed now and recorded next; y, weight and ind are cut by
      // that record when they are read.
      self.attr("drop_indices")(idx);
      self.attr("removed_rows") = np().attr("concatenate")(
          py::make_tuple(self.attr("removed_rows"), idx)).attr("astype")(np().attr("int64"));
      dropped_rows = true;
    }
  }
  if (dropped_rows && shape2(self.attr("X_processed")).first == 0)
    vm::raise(PyExc_ValueError, "All samples have been dropped due to missing values.");
  self.attr("removed_features") = features_to_remove;
  // Stored as batch positions, so a later processor given these parameters removes the same
  // columns without looking at its own gaps.
  if (!has_params) mvp[py::str("removed_features")] = features_to_remove;
}

// Targets come first, so that rows without one don't count towards the share of gaps in the
// features or the fill values.
void handle_missing_values(py::object self) {
  if (self.attr("_is_y_provided")().cast<bool>()) self.attr("_apply_missing_values_y")();
  self.attr("_apply_missing_values_X")();
}

// ---------------------------------------------------------------------------
// Categorical encoding.

py::object transformer_named(py::object self, const char* idxs_attr, const char* name) {
  // None is returned when no column was assigned to this encoder, when nothing has been fitted
  // yet, or when the encoder was left out, as one-hot is in a predict context. Callers take None
  // as "no such output".
  py::object idxs = self.attr(idxs_attr);
  py::object pre = self.attr("preprocessor");
  if (idxs.is_none() || py::len(idxs) == 0 || pre.is_none()) return py::none();
  for (auto t : pre.attr("transformers"))
    if (eq(py::reinterpret_borrow<py::object>(t)[py::int_(0)], py::str(name)))
      return pre.attr("named_transformers_").attr(name);
  return py::none();
}

// Builds a column transformer for the chosen method, fits it on X_processed and keeps it in
// preprocessor, from which names and learned parameters are read later. It has to run after the
// missing-value step, since it uses its column mapping and removed_rows.
py::object handle_categorical_encoding(py::object self, py::object sparse_threshold,
                                       py::object predict_context) {
  py::tuple cfgs = cat_encoding_configs(self);
  py::object method = cfgs[0], ohe_cfg = cfgs[1], te_cfg = cfgs[2], mixed = cfgs[3];
  const bool has_categories = cfgs[4].cast<bool>();
  py::object weight = self.attr("weight");
  if (has_categories && !weight.is_none() && py::len(weight) > 0)
    vm::raise(PyExc_ValueError, "Unexpected weight in prediction/refine/resample context(s).");

  py::object Xp = self.attr("X_processed");
  py::object cat_cols;
  if (has_categories) {
    cat_cols = self.attr("categorical_features");
  } else {
    py::list cols;
    py::list types(self.attr("feature_types"));
    for (size_t i = 0; i < py::len(types); ++i)
      if (is_categorical_dtype(types[i])) cols.append(i);
    cat_cols = cols;
  }
  py::list pos = orig_positions(self);
  py::list ohe_cur, te_cur;
  // Known categories bring their own positions, numbered by batch, which are translated for the
  // transformer. Otherwise the columns are split in working numbering and translated back. The
  // public attributes hold batch positions in both cases, ohe_cur and te_cur working ones.
  if (has_categories) {
    py::object ohe_idx = ohe_cfg[py::str("cat_features_idxs")];
    py::object te_idx = te_cfg[py::str("cat_features_idxs")];
    self.attr("cat_features_idxs_ohe") = copy_list(ohe_idx);
    self.attr("cat_features_idxs_te") = copy_list(te_idx);
    ohe_cur = to_current(self, ohe_idx);
    te_cur = to_current(self, te_idx);
  } else {
    py::tuple split = categorical_features_encoding_split(
        method, cat_cols, mixed[py::str("favor_ohe_num_cats_thresh")],
        mixed[py::str("favor_ohe_vol_pct_thresh")], Xp);
    ohe_cur = split[0];
    te_cur = split[1];
    py::list ohe_orig, te_orig;
    for (auto p : ohe_cur) ohe_orig.append(pos[p]);
    for (auto p : te_cur) te_orig.append(pos[p]);
    self.attr("cat_features_idxs_ohe") = ohe_orig;
    self.attr("cat_features_idxs_te") = te_orig;
  }
  // Without categorical columns the matrix is returned as it is and preprocessor stays untouched;
  // the two position attributes have been set by then.
  if (cat_cols.is_none() || py::len(cat_cols) == 0) return Xp;

  py::object encoders = py::module_::import("velmora.core.sklearn_extra");
  py::list entries, names;
  if (uses_ohe(method) && !truthy(predict_context)) {
    py::dict kw;
    // The sub-configuration goes to the encoder as keyword arguments, except for the column
    // positions, which belong to the transformer entry.
    for (auto kv : py::reinterpret_borrow<py::dict>(ohe_cfg))
      if (!eq(kv.first, py::str("cat_features_idxs"))) kw[kv.first] = kv.second;
    entries.append(py::make_tuple("cat_ohe", encoders.attr("WeightedOHE")(**kw), ohe_cur));
    names.append("cat_ohe");
  }
  const bool y_given = self.attr("_is_y_provided")().cast<bool>();
  if (uses_te(method)) {
    py::object cv = te_cfg[py::str("cv")];
    if (cv.is_none()) cv = CE().attr("TE_DEFAULT_CV");
    // The fold count is held to the number of rows and to the smallest count of a distinct target
    // value, then raised to at least 2. With cv 5 and classes of 40 and 3 rows it becomes 3; with
    // a class of one row it becomes 2.
    int64_t folds = std::min(as_i64(cv), shape2(Xp).first);
    if (y_given) {
      py::tuple uc(velmora_unique()(self.attr("y"), "return_counts"_a = true));
      auto counts = vm::as_carray<int64_t>(uc[1], "counts");
      for (py::ssize_t i = 0; i < counts.size(); ++i) folds = std::min(folds, counts.data()[i]);
    }
    folds = std::max<int64_t>(folds, 2);
    py::dict kw;
    kw["cv"] = py::int_(folds);
    kw["random_state"] = te_cfg.attr("get")("random_state");
    // Given categories come with everything the encoder learned earlier, so target statistics are
    // passed in along with them.
    if (has_categories) {
      kw["categories"] = te_cfg[py::str("categories")];
      kw["target_type"] = te_cfg[py::str("target_type")];
      kw["pre_fit_classes"] = te_cfg[py::str("classes")];
      kw["pre_fit_target_mean"] = te_cfg[py::str("target_mean")];
      kw["pre_fit_encodings"] = te_cfg[py::str("encodings")];
    } else if (!truthy(self.attr("is_classification"))) {
      // A regression target is continuous even when its values are whole
      // numbers (counts, whole prices); inferring classes from it would
      // stratify the folds on values that are no classes.
      kw["target_type"] = "continuous";
    }
    entries.append(py::make_tuple("cat_te", encoders.attr("TargetEncoder")(**kw), te_cur));
    names.append("cat_te");
  }
  // Encoded columns come first, one-hot before target, and the untouched ones follow;
  // get_generated_feature_names builds its list in the same order. Sample weights are meant only
  // for encoders that learn from this batch, hence None with known categories.
  py::object ct = encoders.attr("WeightedColumnTransformer")(
      "transformers"_a = entries,
      "apply_sample_weight"_a = has_categories ? py::object(py::none()) : py::object(names),
      "remainder"_a = "passthrough", "sparse_threshold"_a = sparse_threshold);
  py::object removed = self.attr("removed_rows");
  const bool cut = py::len(removed) > 0;
  // Xp has already lost the dropped rows while weight and y have not, so both are cut by
  // removed_rows to match it.
  py::object w = weight.is_none() ? py::object(py::none())
                                  : (cut ? np_delete(weight, removed) : weight);
  py::object result;
  if (y_given) {
    py::object y = cut ? np_delete(self.attr("y"), removed) : self.attr("y");
    result = ct.attr("fit_transform")(Xp, y, "sample_weight"_a = w);
  } else {
    result = ct.attr("fit_transform")(Xp, "sample_weight"_a = w);
  }
  self.attr("preprocessor") = ct;
  return result;
}

// ---------------------------------------------------------------------------
// Processed outputs and learned parameters.

py::tuple get_processed_arrays(py::object self) {
  py::object removed = self.attr("removed_rows");
  py::object y = self.attr("y"), w = self.attr("weight"), ind = self.attr("ind");
  if (py::len(removed) > 0) {
    auto cut = [&](py::object v) { return v.is_none() ? v : np_delete(v, removed); };
    return py::make_tuple(cut(y), cut(w), cut(ind));
  }
  return py::make_tuple(y, w, ind);
}

py::list texts(py::handle seq) {
  py::list out;
  for (auto e : seq) out.append(py::str(e));
  return out;
}

// A text without "_" is returned whole.
std::string last_piece(const std::string& s) {
  const size_t p = s.rfind('_');
  return p == std::string::npos ? s : s.substr(p + 1);
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The search goes on behind the inserted text, so a replacement that contains the pattern can't
// loop. An empty pattern matches everywhere and is therefore turned away at the start.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  if (from.empty()) return s;
  size_t p = 0;
  while ((p = s.find(from, p)) != std::string::npos) {
    s.replace(p, from.size(), to);
    p += to.size();
  }
  return s;
}

// Names the columns of the encoded matrix in their order: one-hot, target-encoded, then the rest.
// names follows the working columns, while names_original follows the batch, because
// used_categories_names is keyed by batch position written as text.
py::object get_generated_feature_names(py::object self, py::object non_existing_encoded_value,
                                       py::object used_categories_names) {
  py::object cf = self.attr("categorical_features");
  if (cf.is_none() || py::len(cf) == 0) return self.attr("feature_names");
  py::list names = texts(self.attr("feature_names"));
  // Without names from the caller, the names the batch had before any removal.
  py::object original = self.attr("feature_names_original");
  if (original.is_none()) original = py::getattr(self, "_orig_feature_names", self.attr("feature_names"));
  py::list names_original = texts(original);
  py::tuple cfgs = cat_encoding_configs(self);
  py::object method = cfgs[0];
  const bool has_categories = cfgs[4].cast<bool>();
  const std::string infrequent = "_infrequent";

  py::list ohe_names;
  py::object ohe = self.attr("_transformer_ohe")();
  if (uses_ohe(method) && !ohe.is_none()) {
    py::list inputs;
    for (auto p : to_current(self, self.attr("cat_features_idxs_ohe"))) inputs.append(names[p]);
    std::string marker = "_infrequent_sklearn";
    if (has_categories)
      marker = "_" + std::string(py::str(py::float_(non_existing_encoded_value)));
    std::vector<std::string> out;
    for (auto nm : ohe.attr("get_feature_names_out")(inputs))
      out.push_back(replace_all(py::str(nm), marker, infrequent));
    py::set processed;
    for (size_t i = 0; i < out.size(); ++i) {
      if (ends_with(out[i], infrequent)) continue;
      const std::string feature = out[i].substr(0, out[i].rfind('_'));
      if (processed.contains(py::str(feature))) continue;
      py::object key = py::str(py::int_(names_original.attr("index")(py::str(feature))));
      // Copied, so that the entry for code 0 added next doesn't appear in the caller's mapping.
      py::dict category = vm::builtins().attr("dict")(used_categories_names[key]);
      category[py::int_(0)] = np().attr("nan");
      for (size_t j = 0; j < out.size(); ++j) {
        const std::string& cn = out[j];
        if (ends_with(cn, infrequent) || cn.rfind('_') == std::string::npos) continue;
        if (cn.substr(0, cn.rfind('_')) != feature) continue;
        // Codes appear in the names as floats. With codes 1 for red and 2 for blue, "color_2.0" is
        // read as 2 and becomes "color_blue", while "color_0.0" becomes "color_nan".
        const double code = py::float_(py::str(last_piece(cn)));
        py::int_ v(static_cast<int64_t>(code));
        // The label of a known code, "nan" for any other; only the part after
        // the last "_" is replaced.
        std::string label = category.contains(v) ? std::string(py::str(category[v])) : "nan";
        out[j] = feature + "_" + label;
      }
      processed.add(py::str(feature));
    }
    for (auto& s : out) ohe_names.append(py::str(s));
  }
  py::list te_names;
  py::object te = self.attr("_transformer_te")();
  if (uses_te(method) && !te.is_none()) {
    py::list inputs;
    for (auto p : to_current(self, self.attr("cat_features_idxs_te"))) inputs.append(names[p]);
    py::object out = te.attr("get_feature_names_out")(inputs);
    // A target encoder that gives one column per feature keeps the feature's name. Several columns
    // per feature, as with more than two classes, change the names and are refused.
    if (!np().attr("array_equal")(out, inputs).cast<bool>()) {
      PyErr_SetString(PyExc_NotImplementedError,
                      "Unsupported Target Encoding for non-binary classification");
      throw py::error_already_set();
    }
    for (auto nm : out) te_names.append(py::str(nm));
  }
  py::list result;
  for (auto s : ohe_names) result.append(s);
  for (auto s : te_names) result.append(s);
  for (size_t j = 0; j < py::len(names); ++j)
    if (!contains(cf, py::int_(j))) result.append(names[j]);
  return result;
}

// Collects what is needed to treat later rows the same way. With known categories the values come
// back from the configuration, otherwise from the fitted encoders. Without categorical features
// the record holds only the missing-value parameters.
py::object get_auto_preprocessing_params_values(py::object self) {
  py::object record = py::module_::import("velmora.services.common")
                          .attr("PreprocessingParams")(
                              "missing_values_params"_a = self.attr("missing_values_params"));
  py::object cf = self.attr("categorical_features");
  if (cf.is_none() || py::len(cf) == 0) return record;
  py::tuple cfgs = cat_encoding_configs(self);
  py::object method = cfgs[0], ohe_cfg = cfgs[1], te_cfg = cfgs[2];
  const bool has_categories = cfgs[4].cast<bool>();
  py::object ohe = self.attr("_transformer_ohe")();
  if (uses_ohe(method) && !ohe.is_none()) {
    record.attr("ohe_cat_features_idxs") = copy_list(self.attr("cat_features_idxs_ohe"));
    py::object used;
    if (has_categories) {
      used = ohe_cfg[py::str("categories")].attr("copy")();
    } else {
      py::list cats(ohe.attr("categories_"));
      py::list infrequent(ohe.attr("infrequent_categories_"));
      py::list out;
      for (size_t i = 0; i < py::len(cats); ++i) {
        if (infrequent[i].is_none()) {
          out.append(cats[i]);
          continue;
        }
        py::object c = cats[i];
        // Rare categories are taken out and a single marker is put at the end: categories 1, 2, 3,
        // 4 with 2 and 4 rare give 1, 3, marker. The end is also where scikit-learn's encoder puts
        // its column for rare values.
        py::object frequent =
            np().attr("sort")(c[np().attr("logical_not")(np().attr("isin")(c, infrequent[i]))]);
        // An object array, so that the marker can stand next to categories of another type without
        // either being converted.
        py::object arr = np().attr("empty")(py::len(frequent) + 1, "dtype"_a = "object");
        for (size_t k = 0; k < py::len(frequent); ++k) arr[py::int_(k)] = frequent[py::int_(k)];
        arr[py::int_(py::len(frequent))] =
            py::module_::import("velmora.services.common").attr("CATEGORICAL_INFREQUENT");
        out.append(arr);
      }
      used = out;
    }
    record.attr("ohe_used_categories") = used;
  }
  py::object te = self.attr("_transformer_te")();
  if (uses_te(method) && !te.is_none()) {
    record.attr("te_cat_features_idxs") = copy_list(self.attr("cat_features_idxs_te"));
    if (has_categories) {
      record.attr("te_used_categories") = te_cfg[py::str("categories")];
      record.attr("te_target_type") = te_cfg[py::str("target_type")];
      record.attr("te_classes") = te_cfg[py::str("classes")];
      record.attr("te_target_mean") = te_cfg[py::str("target_mean")];
      record.attr("te_encodings") = te_cfg[py::str("encodings")];
    } else {
      record.attr("te_used_categories") = te.attr("categories_");
      record.attr("te_target_type") = te.attr("target_type_");
      record.attr("te_classes") = te.attr("classes_");
      record.attr("te_target_mean") = te.attr("target_mean_");
      record.attr("te_encodings") = te.attr("encodings_");
    }
  }
  return record;
}

// Whether a contiguous run of cells holds a NaN or infinite one, two SSE2
// vectors of cells at a time (v - v is 0 for a finite cell and NaN for any
// other); a dirty stretch ends the scan early.
template <typename T, typename I>
bool run_not_finite(const T* p, int64_t n) {
  // M has integer lanes of the same width as T, because comparing two V vectors gives such a mask,
  // with all bits set in a lane where the comparison holds.
  typedef T V __attribute__((vector_size(16)));
  typedef I M __attribute__((vector_size(16)));
  constexpr int64_t L = 16 / sizeof(T);
  constexpr int64_t kStretch = 4096;
  int64_t i = 0;
  while (i + 2 * L <= n) {
    // The mask is looked at once per stretch and not per step, which keeps the inner loop free of
    // branches; a bad cell costs at most the rest of its stretch. A stretch is a multiple of both
    // step sizes, 4 doubles or 8 floats, so no cells are left between stretches.
    const int64_t stop = std::min(n, i + kStretch);
    M acc0 = {}, acc1 = {};
    for (; i + 2 * L <= stop; i += 2 * L) {
      V a, b;
      // memcpy loads the vector without requiring 16-byte alignment, which p need not have.
      std::memcpy(&a, p + i, sizeof a);
      std::memcpy(&b, p + i + L, sizeof b);
      // The test relies on strict IEEE arithmetic; under a compiler option that assumes finite
      // math it could be folded to false.
      a -= a;
      b -= b;
      acc0 |= (a != a);
      acc1 |= (b != b);
    }
    acc0 |= acc1;
    for (int64_t k = 0; k < L; ++k)
      if (acc0[k]) return true;
  }
  // Handles the cells that don't fill a last double step: of 10 doubles the vectors take 8 and
  // this loop 2.
  for (; i < n; ++i) {
    const T d = p[i] - p[i];
    if (d != d) return true;
  }
  return false;
}

bool has_not_finite(const double* p, int64_t n) { return run_not_finite<double, int64_t>(p, n); }
bool has_not_finite(const float* p, int64_t n) { return run_not_finite<float, int32_t>(p, n); }

// Interned attribute names of the hot checks (CPython's type attribute cache
// is keyed by the name object).
PyObject* interned(const char* text) { return PyUnicode_InternFromString(text); }

// Whether a processor built on these rows and settings would hand them back
// unchanged: dense float features of a native layout without missing or
// infinite cells, no categorical feature (declared, typed or configured),
// targets without missing values, settings the processor accepts. Callers
// that process many small blocks (the nodes of a tree update) then take the
// rows as they are; any other case, and any setting the processor would
// refuse, answers false so that the processor runs and reports it.
bool passes_unchanged(py::object X, py::object y, py::object categorical_features,
                      py::object cat_encoding_config, py::object missing_replacement,
                      py::object drop_rows_below, py::object drop_cols_above) {
  auto& api = py::detail::npy_api::get();
  // Asks for the exact array type, so instances of ndarray subclasses take the long way through
  // the processor.
  if (Py_TYPE(X.ptr()) != api.PyArray_Type_) return false;
  const int fsize = float_size(X);
  if (fsize == 0) return false;
  py::array a = py::reinterpret_borrow<py::array>(X);
  // An empty block is left to the processor, which raises for a zero-sized matrix when it detects
  // types.
  if (a.size() == 0) return false;
  if (!categorical_features.is_none() &&
      (!PyList_Check(categorical_features.ptr()) || py::len(categorical_features) > 0))
    return false;
  if (!missing_replacement.is_none() && !PyList_Check(missing_replacement.ptr())) return false;
  try {
    // Called only for their errors: a setting that isn't a number ends in the handler below and
    // gives false.
    to_double(drop_rows_below);
    to_double(drop_cols_above);
    if (cat_encoding_config.is_none() || !PyDict_Check(cat_encoding_config.ptr())) return false;
    // As the encoding step reads the configuration for rows without
    // categorical columns: a valid method, no known categories, valid
    // thresholds of the mixed method.
    py::object method = validated_cat_encoding_method(cat_encoding_config);
    py::object CEo = CE();
    static PyObject* const ohe_name = interned("OHE");
    static PyObject* const te_name = interned("TE");
    static PyObject* const mixed_name = interned("MIXED");
    static PyObject* const get_name = interned("get");
    static PyObject* const categories = interned("categories");
    static PyObject* const num_cats = interned("favor_ohe_num_cats_thresh");
    static PyObject* const vol_pct = interned("favor_ohe_vol_pct_thresh");
    py::object ohe = cat_encoding_config[CEo.attr(py::handle(ohe_name))];
    py::object te = cat_encoding_config[CEo.attr(py::handle(te_name))];
    py::object mixed = cat_encoding_config[CEo.attr(py::handle(mixed_name))];
    auto has = [](py::handle sub) {
      py::object cats = sub.attr(py::handle(get_name))(py::handle(categories));
      return !cats.is_none() && py::len(cats) > 0;
    };
    if (has(ohe) || has(te)) return false;
    // The empty list makes this a pure check of the thresholds, which returns before it looks at
    // X.
    categorical_features_encoding_split(method, py::list(), mixed[py::handle(num_cats)],
                                        mixed[py::handle(vol_pct)], X);
    // Integer and boolean target arrays hold no missing value.
    const bool y_array = Py_TYPE(y.ptr()) == api.PyArray_Type_ || is_ndarray(y);
    const bool int_y = y_array && py::reinterpret_borrow<py::array>(y).ndim() == 1 &&
                       std::string("iub").find(py::reinterpret_borrow<py::array>(y).dtype().kind()) !=
                           std::string::npos;
    // The cheap tests stand first, so the helper is imported and run only for targets that could
    // hold a missing value.
    if (!int_y && !y.is_none() && py::len(y) > 0 &&
        py::len(py::module_::import("velmora.data.helpers").attr("_get_inf_nan_indexes")(y)) > 0)
      return false;
  } catch (py::error_already_set& e) {
    // Ordinary errors mean "let the processor report it". A keyboard interrupt or system exit
    // doesn't derive from Exception and is passed on.
    if (!e.matches(PyExc_Exception)) throw;
    return false;
  }
  bool clean = true;
  on_float_block(a, fsize, [&](const auto& b) {
    // Strides are counted in cells, so this is the case of rows lying one after another without
    // gaps, which can be scanned as a single run. Other layouts, such as column-major, are read
    // cell by cell.
    if (b.s1 == 1 && b.s0 == b.d) {
      clean = !has_not_finite(b.data, b.n * b.d);
      return;
    }
    for (int64_t i = 0; i < b.n && clean; ++i)
      for (int64_t j = 0; j < b.d; ++j)
        if (!std::isfinite(static_cast<double>(b.at(i, j)))) {
          clean = false;
          break;
        }
  });
  return clean;
}

}  // namespace

// Methods are registered under the names by which the code above looks them up on the instance, so
// renaming one here breaks those calls. The class must be finished after its last member has been
// added.
void register_processor(py::module_& m) {
  vm::ClassBuilder cb(m, "DataAutoProcessor", py::tuple(),
                      "Automatic preprocessing of one batch of rows: missing and infinite "
                      "values, feature and row removal, categorical encoding.");
  // With the defaults of 0.0 and 1.0, only wholly empty columns are removed and the gaps left
  // after that are filled instead of having their rows dropped.
  cb.def_init(&init, py::arg("X"), py::arg("y") = py::none(), py::arg("weight") = py::none(),
              py::arg("ind") = py::none(), py::arg("props") = py::none(),
              py::arg("feature_names") = py::none(), py::arg("feature_types") = py::none(),
              py::arg("categorical_features") = py::none(),
              py::arg("categorical_threshold") = py::none(),
              py::arg("cat_encoding_config") = py::none(), py::arg("drop_rows_below") = 0.0,
              py::arg("drop_cols_above") = 1.0, py::arg("missing_replacement") = py::none(),
              py::arg("is_classification") = true, py::arg("missing_values_params") = py::none(),
              py::arg("calc_replacements") = false, py::arg("lazy") = false);
  cb.def("_post_init", &post_init, py::arg("X"), py::arg("y") = py::none(),
         py::arg("weight") = py::none(), py::arg("ind") = py::none(), py::kw_only(),
         py::arg("props") = py::none(), py::arg("feature_names") = py::none(),
         py::arg("feature_types") = py::none(), py::arg("categorical_features") = py::none(),
         py::arg("categorical_threshold") = py::none(),
         py::arg("cat_encoding_config") = py::none());
  cb.def_staticmethod("_init_data", &init_data, py::arg("X"), py::arg("feature_names") = py::none(),
                      py::arg("feature_types") = py::none());
  // None keeps what the constructor stored; being a method, the step can be replaced by a subclass
  // that has to convert its labels.
  cb.def(
      "_init_labels",
      [](py::object self, py::object y) { return y.is_none() ? py::object(self.attr("y")) : y; },
      py::arg("y") = py::none());
  cb.def(
      "_init_weight",
      [](py::object self, py::object weight) {
        return weight.is_none() ? py::object(self.attr("weight")) : weight;
      },
      py::arg("weight") = py::none());
  cb.def("clone", [](py::object) -> py::object {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
  }, "Not supported: a processor is not copied this way.");
  cb.def("__getitem__", &get_item, py::arg("index"));
  // Missing values have to be dealt with first, because encoding reads the filled matrix and the
  // record of removed rows. Both steps are looked up on the instance.
  cb.def(
      "handle_missing_and_categorical_encoding",
      [](py::object self, py::object sparse_threshold) {
        self.attr("handle_missing_values")();
        return self.attr("handle_categorical_encoding")(sparse_threshold);
      },
      py::arg("sparse_threshold") = 0.01,
      "Fills missing values, then encodes the categorical features; returns the processed arrays.");
  cb.def("handle_missing_values", &handle_missing_values,
  "Fills or removes missing values as the processor's settings say.");
  cb.def("handle_categorical_encoding", &handle_categorical_encoding,
         py::arg("sparse_threshold") = 0.01, py::arg("predict_context") = false,
         "Encodes the categorical features (one-hot or target encoding) and returns the processed arrays.");
  cb.def("get_processed_arrays", &get_processed_arrays,
  "The processed features, targets, weights and indexes.");
  cb.def("get_generated_feature_names", &get_generated_feature_names,
         py::arg("non_existing_encoded_value"), py::arg("used_categories_names"),
         "The names of the encoded feature columns.");
  cb.def("get_auto_preprocessing_params_values", &get_auto_preprocessing_params_values,
  "What preprocessing learned from the batch, as a PreprocessingParams record.");
  cb.def("_remove_features", &remove_features, py::arg("features_to_remove"));
  cb.def("_is_y_provided", &is_y_provided);
  cb.def("_transformer_ohe",
         [](py::object self) { return transformer_named(self, "cat_features_idxs_ohe", "cat_ohe"); });
  cb.def("_transformer_te",
         [](py::object self) { return transformer_named(self, "cat_features_idxs_te", "cat_te"); });
  cb.def_staticmethod("_handle_inf", &handle_inf, py::arg("arr"), py::arg("arr_name") = "X");
  cb.def("drop_indices", &drop_indices, py::arg("indices") = py::none(),
         "Drops the rows with the given indexes from the processor's data.");
  cb.def("_update_w_ind_props", &update_w_ind_props, py::arg("dropped_indices"));
  cb.def("_update_n_represents_diff", &update_n_represents_diff, py::arg("dropped_indices"));
  cb.def("_apply_missing_values_y", &apply_missing_values_y);
  cb.def("_apply_missing_values_X", &apply_missing_values_X);
  cb.def("_calc_replacements", &calc_replacements);
  cb.def("_make_replacements", &make_replacements, py::arg("missing_mask"));
  cb.def("_cat_encoding_configs", &cat_encoding_configs);
  cb.finish();
  // A module function and not a method, so that callers can ask before they build a processor at
  // all.
  m.def("_passes_unchanged", &passes_unchanged, py::arg("X"), py::arg("y"),
        py::arg("categorical_features"), py::arg("cat_encoding_config"),
        py::arg("missing_replacement"), py::arg("drop_rows_below"), py::arg("drop_cols_above"),
        "Whether a processor with these settings would hand the rows back unchanged.");
}

}  // namespace quenfold
}  // namespace vm

// Weighted categorical encoders and the column transformer that fits them
// with sample weights: WeightedOHE (one-hot with weighted infrequent
// grouping), TargetEncoder (weighted, cross-fitted target encoding that can
// also be built from earlier fitted values) and WeightedColumnTransformer.
// They derive from scikit-learn's OneHotEncoder, TargetEncoder and
// ColumnTransformer, so parameters, cloning and named access behave as in
// scikit-learn; the per-cell work runs natively over the column buffers.
#include "encoders__common.hpp"

namespace py = pybind11;

namespace vm {
namespace enc {

// ---------------------------------------------------------------------------
// Input handling.

py::object as_2d(py::object X) {
  py::object np = vm::numpy();
  // Frames pass through whole so that each column keeps its own dtype; asarray would merge mixed
  // columns into a single object array.
  if (is_frame(X)) return X;
  py::object A = np.attr("asarray")(X);
  // A scipy sparse matrix turns into a zero-dimensional object array in asarray, so it is refused
  // here as well.
  if (as_i64(A.attr("ndim")) != 2)
    vm::raise(PyExc_ValueError,
              "Expected 2D array, got " + std::to_string(as_i64(A.attr("ndim"))) +
                  "D array instead. Reshape your data.");
  std::string kind = py::str(A.attr("dtype").attr("kind"));
  // Fixed-width numpy text becomes object cells, which hold plain Python str or bytes and are not
  // tied to a maximum length.
  if (kind == "U" || kind == "S") A = A.attr("astype")("object");
  return A;
}

py::object column(py::handle X, int64_t j) {
  // iloc selects by position, so repeated or non-text column labels do no harm. The array branch
  // below returns a strided view of X, which is why the coding kernels take a row stride.
  if (is_frame(X)) return X.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)].attr("to_numpy")();
  return py::reinterpret_borrow<py::object>(X)[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)];
}

std::pair<int64_t, int64_t> shape2(py::handle X) {
  py::tuple s = X.attr("shape");
  return {s[0].cast<int64_t>(), s[1].cast<int64_t>()};
}

// Feature names of a frame whose column labels are all texts (else None).
py::object frame_feature_names(py::handle X) {
  // Names are all or nothing: an empty frame or a single non-text label gives None for the whole
  // input.
  if (!is_frame(X)) return py::none();
  py::list cols(X.attr("columns"));
  if (py::len(cols) == 0) return py::none();
  for (auto c : cols)
    if (!PyUnicode_Check(c.ptr())) return py::none();
  return vm::numpy().attr("asarray")(cols, "dtype"_a = "object");
}

void set_input_features(py::object self, py::handle X) {
  auto [n, d] = shape2(X);
  (void)n;
  self.attr("n_features_in_") = py::int_(d);
  py::object names = frame_feature_names(X);
  // A refit on a plain array must drop the names left by an earlier fit on a frame, otherwise
  // input_names would go on using them.
  if (!names.is_none())
    self.attr("feature_names_in_") = names;
  else if (py::hasattr(self, "feature_names_in_"))
    py::delattr(self, "feature_names_in_");
}

void check_n_features(py::handle self, py::handle X, const char* cls) {
  auto [n, d] = shape2(X);
  (void)n;
  // Only the number of columns is compared; names and their order are not looked at. Needs
  // n_features_in_, so the fitted check has to come first.
  int64_t expected = as_i64(self.attr("n_features_in_"));
  if (d != expected)
    vm::raise(PyExc_ValueError, "X has " + std::to_string(d) + " features, but " + cls +
                                    " is expecting " + std::to_string(expected) +
                                    " features as input.");
}

// Names of the input features: `input_features` (one per fitted feature), else
// the fitted frame's column names, else "x0", "x1", ...
py::list input_names(py::handle self, py::handle input_features) {
  const int64_t d = as_i64(self.attr("n_features_in_"));
  py::list names;
  // Given names win over the fitted ones and are checked for their count only, not against
  // feature_names_in_.
  if (!input_features.is_none()) {
    names = py::list(py::reinterpret_borrow<py::object>(input_features));
    if (static_cast<int64_t>(py::len(names)) != d)
      vm::raise(PyExc_ValueError, "input_features should have length equal to number of features (" +
                                      std::to_string(d) + "), got " +
                                      std::to_string(py::len(names)));
  } else if (py::hasattr(self, "feature_names_in_")) {
    names = py::list(self.attr("feature_names_in_"));
  } else {
    for (int64_t j = 0; j < d; ++j) names.append(py::str("x" + std::to_string(j)));
  }
  return names;
}

// Whether the `categories` setting is "auto"; a given list must hold one
// entry per input column.
bool automatic_categories(py::handle cats, int64_t d) {
  // The type test comes first so that a list or array is never compared with a text. With d = 3, a
  // list of two category arrays raises below, while "auto" skips the length check.
  const bool automatic = PyUnicode_Check(cats.ptr()) && py::str(cats).cast<std::string>() == "auto";
  if (!automatic && static_cast<int64_t>(py::len(cats)) != d)
    vm::raise(PyExc_ValueError,
              "Shape mismatch: if categories is an array, it has to be of shape (n_features,).");
  return automatic;
}

void check_fitted(py::handle self, const char* attr) {
  // Raises scikit-learn's NotFittedError when the attribute is absent.
  vm::import_attr("sklearn.utils.validation", "check_is_fitted")(self, attr);
}

// Row weights as a contiguous float64 array, or None.
py::object sample_weights(py::handle sample_weight, int64_t n) {
  // None is kept rather than replaced by ones, so callers can tell unweighted input apart.
  if (sample_weight.is_none()) return py::none();
  py::object np = vm::numpy();
  py::object w = np.attr("asarray")(sample_weight, "dtype"_a = np.attr("float64"));
  // A single number is spread over all rows: 0.5 with n = 3 gives [0.5, 0.5, 0.5].
  if (as_i64(w.attr("ndim")) == 0) return np.attr("full")(n, w);
  // Flattening lets a column of shape (n, 1) through; the length check below then works on the
  // total number of elements.
  w = vm::as_carray<double>(w.attr("ravel")(), "sample_weight");
  if (py::len(w) != static_cast<size_t>(n))
    vm::raise(PyExc_ValueError, "sample_weight.shape == (" + std::to_string(py::len(w)) +
                                    ",), expected (" + std::to_string(n) + ",)!");
  return w;
}

// ---------------------------------------------------------------------------
// Category coding of one column.

namespace {

bool is_number(py::handle v) {
  // Python scalars are settled here without touching numpy. Numpy scalars such as float32 or int64
  // are not subclasses of the Python types and need the isinstance tests that follow.
  if (PyBool_Check(v.ptr()) || PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return true;
  return py::isinstance(v, vm::numpy().attr("number")) ||
         py::isinstance(v, vm::numpy().attr("bool_"));
}

template <typename T>
ColumnCodes sorted_codes_of(const py::array& src, py::handle original) {
  const auto v = vm::matrix_view<T>(src);
  const int64_t n = v.n;
  py::array_t<int32_t> codes(n);
  int32_t* out = codes.mutable_data();
  // Filled by the kernel with one row position per distinct value, in category order. For [5, 2,
  // 5, 9] the categories are [2, 5, 9] and the codes [1, 0, 1, 2].
  std::vector<int64_t> first;
  int32_t m;
  {
    // The kernel works on raw buffers only. The scope must end before the next numpy array is
    // allocated, because that needs the GIL again.
    py::gil_scoped_release nogil;
    m = kernels::sorted_codes(v.data, n, v.s0, out, first);
  }
  py::array_t<int64_t> pos(static_cast<py::ssize_t>(first.size()));
  std::copy(first.begin(), first.end(), pos.mutable_data());
  ColumnCodes cc;
  cc.codes = codes;
  // Categories are picked from the original column, not from the converted buffer, so they keep
  // its dtype: a bool column coded as int64 still gets bool categories.
  cc.categories = py::reinterpret_borrow<py::object>(original)[pos];
  cc.n_categories = m;
  return cc;
}

}  // namespace

// A category list as an array: numeric lists as numeric arrays, anything with
// texts or mixed values as an object array (so codes and markers keep their
// own values).
py::object category_array(py::handle cats) {
  py::object np = vm::numpy();
  // An array is taken as it is, whatever its dtype; only other sequences are inspected and
  // converted.
  if (py::isinstance(cats, np.attr("ndarray"))) return py::reinterpret_borrow<py::object>(cats);
  py::list items(py::reinterpret_borrow<py::object>(cats));
  // An empty list stays numeric and becomes an empty float array.
  bool numeric = true;
  for (auto e : items)
    if (!is_number(e)) numeric = false;
  if (numeric) return np.attr("asarray")(items);
  // The array is filled item by item because asarray would turn a list such as [1, "a"] into
  // texts, and the number 1 would no longer match.
  py::object out = np.attr("empty")(py::len(items), "dtype"_a = "object");
  for (size_t i = 0; i < py::len(items); ++i) out[py::int_(i)] = items[i];
  return out;
}

std::string dtype_kind(py::handle a) { return py::str(a.attr("dtype").attr("kind")); }

ColumnCodes codes_auto(py::object col) {
  py::object np = vm::numpy();
  const std::string kind = dtype_kind(col);
  // Doubles and singles are coded at their own width; other float sizes are converted to double
  // first.
  if (kind == "f") {
    const int64_t size = py::int_(col.attr("dtype").attr("itemsize")).cast<int64_t>();
    if (size == 8) return sorted_codes_of<double>(vm::as_native_array(col, "X", 1), col);
    if (size == 4) return sorted_codes_of<float>(vm::as_native_array(col, "X", 1), col);
    return sorted_codes_of<double>(vm::as_carray<double>(col, "X", 1), col);
  }
  if (kind == "i" || kind == "u" || kind == "b") {
    // Only int64 is read in place. Narrower integers, unsigned ones and bools are converted to
    // int64 so that one kernel serves them.
    if (kind == "i" && py::int_(col.attr("dtype").attr("itemsize")).cast<int64_t>() == 8)
      return sorted_codes_of<int64_t>(vm::as_native_array(col, "X", 1), col);
    return sorted_codes_of<int64_t>(vm::as_carray<int64_t>(col, "X", 1), col);
  }
  // Generic values: hash-factorise through pandas, then order the few
  // distinct values (missing ones last).
  py::object pd = vm::import("pandas");
  // With use_na_sentinel off, missing values get a code of their own instead of -1, which here
  // would mean "not among the categories".
  py::tuple fu = pd.attr("factorize")(col, "use_na_sentinel"_a = false);
  py::object uniques = fu[1];
  py::object sorted = vm::import_attr("sklearn.utils._encode", "_unique")(uniques);
  // Maps order of appearance to sorted order. For ["b", "a", "b"] factorize gives codes [0, 1, 0]
  // and uniques ["b", "a"]; sorted is ["a", "b"], rank is [1, 0], and taking rank at the codes
  // gives [1, 0, 1].
  py::object rank = pd.attr("Index")(sorted).attr("get_indexer")(uniques);
  ColumnCodes cc;
  cc.codes = vm::as_carray<int32_t>(np.attr("take")(rank, fu[0]), "codes", 1);
  cc.categories = sorted;
  cc.n_categories = static_cast<int32_t>(py::len(sorted));
  return cc;
}

ColumnCodes codes_given(py::object col, py::object cats) {
  py::object np = vm::numpy();
  ColumnCodes cc;
  cc.categories = category_array(cats);
  // Counts list entries, repeated ones included, so that codes stay positions in the list as
  // given.
  cc.n_categories = static_cast<int32_t>(py::len(cc.categories));
  const std::string kind = dtype_kind(col);
  const int64_t n = py::len(col);
  if (kind == "f" || kind == "i" || kind == "u" || kind == "b") {
    // Numeric cells match the numeric categories by value.
    kernels::CodeTable table(cc.n_categories + 1);
    py::list items(cc.categories.attr("tolist")());
    for (size_t i = 0; i < py::len(items); ++i) {
      py::handle e = items[i];
      // A text entry cannot equal a numeric cell, so it is skipped but keeps its position: in
      // ["a", 3] the value 3 still has code 1.
      if (!is_number(e)) continue;
      bool inserted = false;
      // Keys are built from doubles, so 1, 1.0 and True in the list all stand for the same cell
      // value.
      table.find_or_insert(kernels::cell_key(as_f64(e)),
                           static_cast<int32_t>(i), inserted);
    }
    // A float64 column is read through its own stride; other numeric columns are converted to
    // double to fit the table's keys.
    py::array src = (kind == "f" && py::int_(col.attr("dtype").attr("itemsize")).cast<int>() == 8)
                        ? vm::as_native_array(col, "X", 1)
                        : py::array(vm::as_carray<double>(col, "X", 1));
    const auto v = vm::matrix_view<double>(src);
    cc.codes = py::array_t<int32_t>(n);
    int32_t* out = cc.codes.mutable_data();
    {
      py::gil_scoped_release nogil;
      kernels::lookup_codes(v.data, n, v.s0, table, out);
    }
    return cc;
  }
  py::object pd = vm::import("pandas");
  // The object dtype stops pandas from inferring another type for the categories, so they are
  // matched as the values they are.
  py::object index = pd.attr("Index")(cc.categories, "dtype"_a = "object");
  py::object idx;
  // get_indexer gives -1 for absent values but raises on an index with repeated entries, hence the
  // separate branch.
  if (index.attr("is_unique").cast<bool>()) {
    idx = index.attr("get_indexer")(col);
  } else {
    // Repeated entries: the first one counts.
    py::dict first;
    for (size_t i = 0; i < py::len(cc.categories); ++i) {
      py::object key = cc.categories[py::int_(i)];
      // For ["a", "b", "a"] the key "a" keeps position 0, and code 2 is never given out.
      if (!first.contains(key)) first[key] = py::int_(i);
    }
    py::list out;
    for (auto v : col) {
      PyObject* hit = PyDict_GetItemWithError(first.ptr(), v.ptr());
      // A null result means either an absent key or a failed lookup, for instance an unhashable
      // cell; only the first becomes -1.
      if (!hit && PyErr_Occurred()) throw py::error_already_set();
      out.append(hit ? py::reinterpret_borrow<py::object>(hit) : py::int_(-1));
    }
    idx = np.attr("asarray")(out);
  }
  cc.codes = vm::as_carray<int32_t>(idx, "codes", 1);
  return cc;
}

py::object csr_from(py::object data, py::object indices, py::object indptr, int64_t n, int64_t m) {
  // The shape is passed explicitly because scipy would otherwise infer the width from the largest
  // index and lose trailing columns without entries.
  return vm::import_attr("scipy.sparse", "csr_matrix")(
      py::make_tuple(data, indices, indptr), "shape"_a = py::make_tuple(n, m));
}

}  // namespace enc
}  // namespace vm

VM_MODULE(encoders, m) {
  m.doc() = "Weighted categorical encoders and column transformer.";
  vm::enc::register_ohe(m);
  vm::enc::register_target_encoder(m);
  // Registration looks up scikit-learn's ColumnTransformer as the base class, so importing this
  // module imports scikit-learn too.
  vm::enc::register_column_transformer(m);
}

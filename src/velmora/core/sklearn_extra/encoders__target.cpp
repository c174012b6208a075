// TargetEncoder: target encoding with weighted category statistics and
// cross-fitting, which can also be built from encodings fitted earlier.
#include "encoders__common.hpp"

namespace py = pybind11;

namespace vm {
namespace enc {

namespace {

// Target as numeric columns. Binary and continuous targets have one column, a multiclass target
// with three or more classes one 0/1 column per class. `classes` stays None for a continuous
// target.
struct Target {
  std::string type;
  py::object classes = py::none();
  std::vector<std::vector<double>> columns;  // one per encoded target column
};

// Settles the target type and converts y to match. With "auto" the type is inferred and must be
// one of three; an explicit target_type is taken as given, and anything but "binary" or
// "multiclass" follows the continuous branch.
Target read_target(py::object self, py::object X, py::object y) {
  vm::import_attr("sklearn.utils.validation", "check_consistent_length")(X, y);
  py::object np = vm::numpy();
  Target t;
  py::object requested = self.attr("target_type");
  if (py::str(requested).cast<std::string>() == "auto") {
    t.type = py::str(vm::import_attr("sklearn.utils.multiclass", "type_of_target")(
        y, "input_name"_a = "y"));
    if (t.type != "binary" && t.type != "multiclass" && t.type != "continuous")
      vm::raise(PyExc_ValueError,
                "Unknown label type: Target type was inferred to be '" + t.type +
                    "'. Only ('binary', 'multiclass', 'continuous') are supported.");
  } else {
    t.type = py::str(requested);
  }
  py::object Y;
  if (t.type == "binary") {
    py::object le = vm::import_attr("sklearn.preprocessing", "LabelEncoder")();
    // Labels become 0 and 1 in sorted order, so a binary encoding estimates the share of the
    // second class: "no", "yes", "yes" turns into 0, 1, 1.
    Y = le.attr("fit_transform")(y);
    t.classes = le.attr("classes_");
    Y = Y.attr("reshape")(-1, 1);
  } else if (t.type == "multiclass") {
    py::object lb = vm::import_attr("sklearn.preprocessing", "LabelBinarizer")();
    Y = lb.attr("fit_transform")(y);
    t.classes = lb.attr("classes_");
  } else {
    Y = vm::import_attr("sklearn.utils.validation", "_check_y")(y, "y_numeric"_a = true)
            .attr("reshape")(-1, 1);
  }
  // One target column per row of the transposed C array.
  auto F = vm::as_carray<double>(Y.attr("T"), "y", 2);
  const int64_t K = F.shape(0), n = F.shape(1);
  // Row k of the transposed array is contiguous and spans k * n up to (k + 1) * n; with n = 4,
  // target column 1 is read from positions 4 to 7.
  for (int64_t k = 0; k < K; ++k) t.columns.emplace_back(F.data() + k * n, F.data() + (k + 1) * n);
  return t;
}

// Returns -1 as the marker for "auto", which target_encodings receives in place of a smoothing
// strength. The string test comes first so that numbers go directly to as_f64.
double smooth_value(py::handle smooth) {
  if (PyUnicode_Check(smooth.ptr()) && py::str(smooth).cast<std::string>() == "auto") return -1.0;
  return as_f64(smooth);
}

// Fold of every row for cross-fitting.
std::vector<int32_t> folds_of(py::object self, py::object y, bool classifier, int64_t n,
                              int32_t& n_folds) {
  py::object np = vm::numpy();
  py::object cv = self.attr("cv");
  py::object splitter;
  py::object numbers = vm::import("numbers");
  // A Python bool is also Integral, so it is excluded explicitly; otherwise True would be taken as
  // a fold count of 1.
  if (py::isinstance(cv, numbers.attr("Integral")) && !PyBool_Check(cv.ptr())) {
    const bool shuffle = self.attr("shuffle").cast<bool>();
    py::object cls = classifier ? vm::import_attr("sklearn.model_selection", "StratifiedKFold")
                                : vm::import_attr("sklearn.model_selection", "KFold");
    // random_state is passed only when shuffling, since scikit-learn's splitters reject a
    // random_state combined with shuffle=False.
    splitter = cls("n_splits"_a = cv, "shuffle"_a = shuffle,
                   "random_state"_a = shuffle ? py::object(self.attr("random_state")) : py::object(py::none()));
  } else {
    splitter = vm::import_attr("sklearn.model_selection", "check_cv")(cv, y, "classifier"_a = classifier);
  }
  std::vector<int32_t> fold(n, -1);
  std::vector<int32_t> seen(n, 0);
  n_folds = 0;
  // The splitter needs only the number of rows and y, so it gets an array with n rows and no
  // columns.
  py::object dummy = np.attr("empty")(py::make_tuple(n, 0));
  for (auto split : splitter.attr("split")(dummy, y)) {
    py::tuple tt = py::reinterpret_borrow<py::tuple>(split);
    // Only the test indices are used; a fold's training rows are taken to be all the others.
    auto test = vm::as_carray<int64_t>(tt[1], "cv test indices");
    const int64_t* p = test.data();
    for (py::ssize_t i = 0; i < test.size(); ++i) {
      // Checked before use as a vector index, since a negative or too large value from a custom
      // splitter would write outside `fold` and `seen`.
      if (p[i] < 0 || p[i] >= n)
        vm::raise(PyExc_ValueError, "cv test index " + std::to_string(p[i]) +
                                        " lies outside the " + std::to_string(n) + " rows");
      fold[p[i]] = n_folds;
      ++seen[p[i]];
    }
    // Counts the splits actually produced, whatever the splitter announces, so fold numbers run
    // from 0 to n_folds - 1.
    ++n_folds;
  }
  // Exactly one test fold per row is essential: fit_impl gets training sums by subtracting a fold
  // from the total, and fills an uninitialised output fold by fold. A splitter that repeats or
  // omits rows, such as ShuffleSplit, usually ends here.
  for (int64_t i = 0; i < n; ++i)
    if (seen[i] != 1)
      vm::raise(PyExc_ValueError,
                "Validation indices from `cv` must cover each sample index exactly once with no "
                "overlap. Pass a splitter with non-overlapping validation folds as `cv` or refer "
                "to the docs for other options.");
  return fold;
}

// Creates a NumPy object, so it needs the GIL; fit_impl calls it only after the parallel-friendly
// section has ended.
py::array_t<double> to_array(const std::vector<double>& v) {
  py::array_t<double> a(static_cast<py::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), a.mutable_data());
  return a;
}

// Fits the encodings on all rows; with `cross` also returns the cross-fitted
// encoding of every row (else None).
py::object fit_impl(py::object self, py::object X, py::object y, py::object sample_weight,
                    bool cross) {
  // One pass per feature and target column collects sums by fold and category. Adding the folds
  // gives the encodings of the full data; subtracting one fold gives those used for that fold's
  // rows.
  py::object np = vm::numpy();
  X = as_2d(X);
  auto [n, d] = shape2(X);
  py::object cats = self.attr("categories");
  const bool automatic = automatic_categories(cats, d);
  std::vector<ColumnCodes> cols;
  py::list categories;
  for (int64_t j = 0; j < d; ++j) {
    py::object col = column(X, j);
    cols.push_back(automatic ? codes_auto(col) : codes_given(col, py::list(cats)[j]));
    categories.append(cols.back().categories);
  }
  Target t = read_target(self, X, y);
  py::object w = sample_weights(sample_weight, n);
  const double* wp = w.is_none() ? nullptr : py::array_t<double>(w).data();
  const double smooth = smooth_value(self.attr("smooth"));
  const int32_t K = static_cast<int32_t>(t.columns.size());

  // Without cross-fitting all rows form a single fold and the kernels get a null fold pointer, so
  // the same summing code serves both cases.
  int32_t n_folds = 1;
  std::vector<int32_t> fold;
  if (cross) fold = folds_of(self, y, t.type != "continuous", n, n_folds);

  py::object out = py::none();
  double* outp = nullptr;
  // Output columns are grouped by feature, then by target column, at j * K + k: with K = 3,
  // feature 1 and target column 2 land in column 5. `encodings_` uses the same order, and
  // transform_impl relies on it.
  const int64_t n_out = d * K;
  if (cross) {
    out = np.attr("empty")(py::make_tuple(n, n_out), "dtype"_a = np.attr("float64"));
    outp = static_cast<double*>(py::array(out).mutable_data());
  }
  py::list encodings;
  std::vector<double> means(K);
  // Results are collected in plain vectors because no Python object may be created while the GIL
  // is released.
  std::vector<std::vector<double>> full(static_cast<size_t>(d * K));
  {
    py::gil_scoped_release nogil;
    for (int32_t k = 0; k < K; ++k) {
      const std::vector<double>& yk = t.columns[k];
      // Shift by the overall mean so the squared sums keep their precision.
      double tw0 = 0, twy0 = 0;
      for (int64_t i = 0; i < n; ++i) {
        const double wi = wp ? wp[i] : 1.0;
        tw0 += wi;
        twy0 += wi * yk[i];
      }
      // For targets 1000001 and 1000003 the shift is 1000002, and the squared sum is 2 rather than
      // about 2e12. Everything computed from `ys` is on the shifted scale, so the shift must be
      // added back to each mean and encoding. A total weight of 0 gives a shift of 0 instead of a
      // division by zero.
      const double shift = tw0 != 0 ? twy0 / tw0 : 0.0;
      std::vector<double> ys(n);
      for (int64_t i = 0; i < n; ++i) ys[i] = yk[i] - shift;
      std::vector<double> FW(n_folds), FWY(n_folds), FWY2(n_folds);
      kernels::fold_totals(n, ys.data(), wp, cross ? fold.data() : nullptr, n_folds, FW.data(),
                           FWY.data(), FWY2.data());
      double TW = 0, TWY = 0, TWY2 = 0;
      for (int32_t f = 0; f < n_folds; ++f) {
        TW += FW[f];
        TWY += FWY[f];
        TWY2 += FWY2[f];
      }
      means[k] = TWY / TW + shift;
      for (int64_t j = 0; j < d; ++j) {
        const int32_t m = cols[j].n_categories;
        const int32_t* codes = cols[j].codes.data();
        // Laid out as n_folds rows of m categories, so category c of fold f sits at f * m + c;
        // with m = 4, fold 2 and category 1 are at 9.
        std::vector<double> W(static_cast<size_t>(n_folds) * m), WY(W.size()), WY2(W.size());
        kernels::target_sums(codes, n, ys.data(), wp, cross ? fold.data() : nullptr, n_folds, m,
                             W.data(), WY.data(), WY2.data());
        // Encodings on every row.
        std::vector<double> cw(m, 0.0), cwy(m, 0.0), cwy2(m, 0.0);
        for (int32_t f = 0; f < n_folds; ++f)
          for (int32_t c = 0; c < m; ++c) {
            cw[c] += W[f * m + c];
            cwy[c] += WY[f * m + c];
            cwy2[c] += WY2[f * m + c];
          }
        // A reference into `full`, so the values written here are the ones later published as
        // `encodings_`.
        std::vector<double>& enc = full[j * K + k];
        enc.resize(m);
        kernels::target_encodings(cw.data(), cwy.data(), cwy2.data(), m, TW, TWY, TWY2, smooth,
                                  enc.data());
        for (double& e : enc) e += shift;
        // A plain fit needs only the encodings of the full data, and `outp` is null in that case.
        if (!cross) continue;
        // Cross-fitting: every fold is encoded by the other folds' rows.
        std::vector<double> trw(m), trwy(m), trwy2(m), encf(m);
        for (int32_t f = 0; f < n_folds; ++f) {
          for (int32_t c = 0; c < m; ++c) {
            // If a category weighs 10 in total and 3 of that lies in fold f, the training weight
            // is 7. No row is read again for this.
            trw[c] = cw[c] - W[f * m + c];
            trwy[c] = cwy[c] - WY[f * m + c];
            trwy2[c] = cwy2[c] - WY2[f * m + c];
          }
          // The totals are reduced by the fold as well, so neither the encodings nor the returned
          // mean, used as the fallback below, contain the targets of the rows being encoded.
          const double fmean = kernels::target_encodings(
              trw.data(), trwy.data(), trwy2.data(), m, TW - FW[f], TWY - FWY[f],
              TWY2 - FWY2[f], smooth, encf.data());
          for (double& e : encf) e += shift;
          // `fold` and `f` select the rows to write, and n_out is the step from one row to the
          // next in this output column. Over all folds each row is covered once.
          kernels::apply_encoding(codes, n, encf.data(), fmean + shift, fold.data(), f,
                                  outp + j * K + k, n_out);
        }
      }
    }
  }
  // Back under the GIL, so Python objects can be made and the fitted attributes set.
  for (auto& e : full) encodings.append(to_array(e));
  self.attr("categories_") = categories;
  self.attr("target_type_") = py::str(t.type);
  self.attr("classes_") = t.classes;
  // A multiclass target stores an array of means, the other types a single scalar; transform_impl
  // accepts both.
  if (t.type == "multiclass")
    self.attr("target_mean_") = to_array(means);
  else
    self.attr("target_mean_") = np.attr("float64")(means[0]);
  self.attr("encodings_") = encodings;
  set_input_features(self, X);
  return out;
}

// Encoding of new rows with the fitted values; unknown categories get the
// target mean.
py::object transform_impl(py::object self, py::object X) {
  py::object np = vm::numpy();
  check_fitted(self, "encodings_");
  X = as_2d(X);
  check_n_features(self, X, "TargetEncoder");
  auto [n, d] = shape2(X);
  py::list categories(self.attr("categories_"));
  py::list encodings(self.attr("encodings_"));
  const bool multiclass = py::str(self.attr("target_type_")).cast<std::string>() == "multiclass";
  // A binary target has two classes but a single encoded column, so the class count matters only
  // for multiclass.
  const int64_t K = multiclass ? static_cast<int64_t>(py::len(self.attr("classes_"))) : 1;
  py::array_t<double, py::array::c_style | py::array::forcecast> mean(
      np.attr("atleast_1d")(np.attr("asarray")(self.attr("target_mean_"), "dtype"_a = "float64")));
  const int64_t n_out = d * K;
  // Encodings supplied by the caller reach this point unchecked, so their number is verified
  // before they are indexed by j * K + k.
  if (static_cast<int64_t>(py::len(encodings)) != n_out)
    vm::raise(PyExc_ValueError, "The fitted encodings do not match the number of features.");
  py::object out = np.attr("empty")(py::make_tuple(n, n_out), "dtype"_a = np.attr("float64"));
  double* outp = static_cast<double*>(py::array(out).mutable_data());
  for (int64_t j = 0; j < d; ++j) {
    ColumnCodes cc = codes_given(column(X, j), categories[j]);
    for (int64_t k = 0; k < K; ++k) {
      py::array_t<double, py::array::c_style | py::array::forcecast> enc(encodings[j * K + k]);
      // A shorter array would be read past its end by codes of the last categories; a longer one
      // is accepted.
      if (enc.size() < cc.n_categories)
        vm::raise(PyExc_ValueError, "The fitted encodings do not match the categories.");
      // A single mean serves every target column; with several, column k takes its own.
      const double fallback = mean.data()[mean.size() > 1 ? k : 0];
      const int32_t* codes = cc.codes.data();
      const double* e = enc.data();
      py::gil_scoped_release nogil;
      // The null fold pointer means that no fold restricts the rows, in contrast to the call in
      // fit_impl.
      kernels::apply_encoding(codes, n, e, fallback, nullptr, 0, outp + j * K + k, n_out);
    }
  }
  return out;
}

// Passes y through unchanged, so the check can sit inside the call to fit_impl and runs only when
// no encodings were supplied.
py::object require_target(py::object y) {
  if (y.is_none())
    vm::raise(PyExc_ValueError,
              "TargetEncoder needs the target y to learn its encodings (none were given up front)");
  return y;
}

// Returns false and changes nothing if no encodings were supplied. Otherwise it publishes them as
// the fitted state and returns true, and the caller skips learning: y, sample_weight, smooth and
// cv then have no effect.
bool pre_fit(py::object self, py::object X) {
  if (self.attr("pre_fit_encodings").is_none()) return false;
  X = as_2d(X);
  // Constructor parameters are copied as they are, without inference. `categories` must therefore
  // hold one entry per feature, and target_type must name the actual type, because transform_impl
  // reads both from here.
  self.attr("categories_") = self.attr("categories");
  self.attr("target_type_") = self.attr("target_type");
  self.attr("classes_") = self.attr("pre_fit_classes");
  self.attr("target_mean_") = self.attr("pre_fit_target_mean");
  self.attr("encodings_") = self.attr("pre_fit_encodings");
  set_input_features(self, X);
  return true;
}

}  // namespace

// Subclasses scikit-learn's TargetEncoder; methods not defined here are inherited and rely on the
// fitted attributes set by fit_impl or pre_fit.
void register_target_encoder(py::module_& m) {
  vm::ClassBuilder cb(m, "TargetEncoder",
                      py::make_tuple(vm::import_attr("sklearn.preprocessing", "TargetEncoder")),
                      "Target encoder with weighted category statistics and optional pre-fit "
                      "encodings.");
  cb.def_init(
      [](py::object self, py::object categories, py::object target_type, py::object smooth,
         py::object cv, py::object shuffle, py::object random_state, py::object pre_fit_classes,
         py::object pre_fit_target_mean, py::object pre_fit_encodings) {
        // Stored without conversion, as get_params and clone expect; the pre_fit_* values become
        // fitted attributes only on a fit call.
        self.attr("categories") = categories;
        self.attr("target_type") = target_type;
        self.attr("smooth") = smooth;
        self.attr("cv") = cv;
        self.attr("shuffle") = shuffle;
        self.attr("random_state") = random_state;
        self.attr("pre_fit_classes") = pre_fit_classes;
        self.attr("pre_fit_target_mean") = pre_fit_target_mean;
        self.attr("pre_fit_encodings") = pre_fit_encodings;
      },
      py::kw_only(), py::arg("categories") = "auto", py::arg("target_type") = "auto",
      py::arg("smooth") = "auto", py::arg("cv") = 5, py::arg("shuffle") = true,
      py::arg("random_state") = py::none(), py::arg("pre_fit_classes") = py::none(),
      py::arg("pre_fit_target_mean") = py::none(), py::arg("pre_fit_encodings") = py::none());

  cb.def(
      "fit",
      [](py::object self, py::object X, py::object y, py::object sample_weight) {
        // pre_fit goes first, so a missing y is an error only when encodings have to be learned.
        if (!pre_fit(self, X)) fit_impl(self, X, require_target(y), sample_weight, false);
        return self;
      },
      py::arg("X"), py::arg("y") = py::none(), py::arg("sample_weight") = py::none());

  cb.def(
      "fit_transform",
      [](py::object self, py::object X, py::object y, py::object sample_weight) {
        // Encodings given up front (a fitted preprocessing applied to new
        // rows) need no target.
        if (pre_fit(self, X)) return transform_impl(self, X);
        // The returned rows are cross-fitted, so they generally differ from fit followed by
        // transform on the same X, which uses the encodings of the full data.
        return fit_impl(self, X, require_target(y), sample_weight, true);
      },
      py::arg("X"), py::arg("y") = py::none(), py::arg("sample_weight") = py::none());

  cb.def("transform", [](py::object self, py::object X) { return transform_impl(self, X); },
         py::arg("X"));

  cb.finish();
}

}  // namespace enc
}  // namespace vm

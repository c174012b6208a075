// WPCA: principal components of weighted rows.
#include "interop/interop.hpp"

namespace py = pybind11;

namespace {

// Floating input keeps its precision, so float32 rows are decomposed in float32, while integers
// and booleans become float64. asarray may hand back the caller's own array, so the users of this
// result must not write into it.
py::object as_float_matrix(py::object X) {
  py::object np = vm::numpy();
  X = np.attr("asarray")(X);
  if (!vm::truthy(np.attr("issubdtype")(X.attr("dtype"), np.attr("floating"))))
    X = X.attr("astype")(np.attr("float64"));
  if (X.attr("ndim").cast<int>() != 2)
    vm::raise(PyExc_ValueError, "Expected a two-dimensional array of rows");
  return X;
}

// Finds the components by a singular value decomposition of the centred rows, each scaled by the
// root of its weight. No covariance matrix is formed.
py::object fit(py::object self, py::object X, py::object, py::object sample_weight) {
  py::object np = vm::numpy();
  X = as_float_matrix(X);
  const auto n = X.attr("shape")[py::int_(0)].cast<Py_ssize_t>();
  const auto d = X.attr("shape")[py::int_(1)].cast<Py_ssize_t>();
  // Weights take the dtype of X so that float32 input is not widened by the products below.
  py::object w = sample_weight.is_none() ? np.attr("ones")(n, "dtype"_a = X.attr("dtype"))
                                         : np.attr("asarray")(sample_weight, "dtype"_a = X.attr("dtype"));
  if (w.attr("ndim").cast<int>() != 1 || w.attr("shape")[py::int_(0)].cast<Py_ssize_t>() != n)
    vm::raise(PyExc_ValueError, "sample_weight must hold one weight per row");
  // A negative weight would turn into NaN under the square root.
  if (vm::truthy(np.attr("any")(np.attr("less")(w, 0))))
    vm::raise(PyExc_ValueError, "sample_weight must not be negative");
  py::object w_sum = w.attr("sum")();
  // Written as a negation so that a NaN sum is refused too; the sum is a divisor below.
  if (!(w_sum.cast<double>() > 0)) vm::raise(PyExc_ValueError, "sample_weight must not sum to 0");

  py::object mean = np.attr("average")(X, "axis"_a = 0, "weights"_a = w);
  // Indexing with [:, None] gives shape (n, 1), one factor per row. The root is used because the
  // decomposition works with squares: weight 4 doubles a row, which then counts like four equal
  // rows.
  py::object root_w = np.attr("sqrt")(w)[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::none())];
  py::object M = (X - mean) * root_w;
  // The reduced form yields min(n, d) singular values in descending order and as many rows in Vt,
  // so a prefix holds the strongest components.
  py::tuple usv = np.attr("linalg").attr("svd")(M, "full_matrices"_a = false);
  py::object s = usv[1], Vt = usv[2];

  py::object nc = self.attr("n_components");
  const Py_ssize_t kmax = std::min(n, d);
  Py_ssize_t k = kmax;
  if (!nc.is_none()) {
    k = vm::as_i64(nc);
    if (k < 1 || k > kmax)
      vm::raise(PyExc_ValueError, "n_components=" + std::to_string(k) +
                                      " must be between 1 and min(n_samples, n_features)=" +
                                      std::to_string(kmax));
  }
  // Stands for slice(None, k), used for both the values and the rows of Vt so that they stay
  // paired.
  py::object first_k = py::reinterpret_steal<py::object>(PySlice_New(Py_None, py::int_(k).ptr(), Py_None));
  py::object s_k = s[first_k];
  // The divisor is the weight sum itself, with no minus one: s = [2, 1] and a sum of 5 give
  // variances 0.8 and 0.2.
  py::object var = (s_k * s_k) / w_sum;
  // Summed over all singular values, not just the kept ones, so the ratios may add up to less than
  // 1 when k is below kmax.
  py::object total = (s * s).attr("sum")() / w_sum;
  // Results are stored only after the checks and the decomposition, so input rejected there leaves
  // an earlier fit in place.
  self.attr("mean_") = mean;
  self.attr("components_") = Vt[first_k];
  self.attr("singular_values_") = s_k;
  self.attr("explained_variance_") = var;
  // Rows that are all equal have no variance; zeros are stored instead of dividing by 0.
  self.attr("explained_variance_ratio_") =
      total.cast<double>() > 0 ? var / total : np.attr("zeros_like")(var);
  self.attr("n_components_") = py::int_(k);
  self.attr("n_features_in_") = py::int_(d);
  return self;
}

py::object transform(py::object self, py::object X) {
  X = as_float_matrix(X);
  return (X - self.attr("mean_")).attr("__matmul__")(self.attr("components_").attr("T"));
}

py::object inverse_transform(py::object self, py::object Z) {
  Z = vm::numpy().attr("asarray")(Z);
  return Z.attr("__matmul__")(self.attr("components_")) + self.attr("mean_");
}

}  // namespace

VM_MODULE(wpca, m) {
  m.doc() = "Weighted principal component analysis.";
  vm::ClassBuilder cb(m, "WPCA", py::make_tuple(vm::import_attr("sklearn.base", "BaseEstimator")),
                      "Principal components of rows weighted by `sample_weight`.");
  // The value is stored unchecked because its upper limit depends on the shape of X, known only in
  // fit.
  cb.def_init(
      [](py::object self, py::object n_components) { self.attr("n_components") = n_components; },
      py::arg("n_components") = py::none());
  cb.def("fit", &fit, py::arg("X"), py::arg("y") = py::none(), py::arg("sample_weight") = py::none(),
         "Finds the principal components of the rows of X weighted by sample_weight (all 1 "
         "when None) and the weighted mean; y is ignored. Returns self.");
  cb.def("transform", &transform, py::arg("X"),
         "The rows of X, centred on the weighted mean, projected on the components.");
  cb.def("predict", &transform, py::arg("X"), "The same as transform(X).");
  cb.def("inverse_transform", &inverse_transform, py::arg("Z"),
         "Rows in the original feature space whose projections are the rows of Z.");
  cb.def(
      "score",
      [](py::object self, py::object X, py::object) {
        // Converted here as well, so that the subtraction below also works when X is a list.
        X = as_float_matrix(X);
        py::object R = X - inverse_transform(self, transform(self, X));
        return -vm::numpy().attr("linalg").attr("norm")(R);
      },
      py::arg("X"), py::arg("y") = py::none(),
      "Minus the Frobenius norm of what the components leave unexplained of X (higher is "
      "better); y is ignored.");
  cb.finish();
}

// Uniform and cluster-uniform coresets: every row equally important, or every
// row equally important within its k-means cluster.
#include "interop/interop.hpp"
#include "velmora/core/coreset/_class.hpp"
#include "kernels/coreset_unsup.hpp"

namespace py = pybind11;

namespace {

py::array_t<double> sensitivity_uniform(py::object X, py::object /*y*/, py::object /*w*/,
                                        py::object dtype) {
  vm::check_str("dtype", dtype, true);
  const py::ssize_t n = py::len(X);
  py::array_t<double> out(n);
  double* o = out.mutable_data();
  {
    py::gil_scoped_release nogil;
    const double v = 1.0 / static_cast<double>(n);
    for (py::ssize_t i = 0; i < n; ++i) o[i] = v;
  }
  return out;
}

py::array_t<double> sensitivity_kmeans(py::object X, py::object /*y*/, py::object /*w*/,
                                       py::object k, py::object dtype) {
  vm::check_int("k", k);
  vm::check_str("dtype", dtype, true);
  if (!dtype.is_none()) {
    bool copy = std::string(py::str(X.attr("dtype").attr("name"))) != std::string(py::str(dtype));
    X = X.attr("astype")(dtype, "copy"_a = copy);
  }
  py::object labels = vm::global("KMeans")(k).attr("fit_predict")(X);
  auto lab = vm::as_carray<int64_t>(labels);
  const int64_t kk = k.cast<int64_t>();
  const py::ssize_t n = py::len(X);
  if (lab.ndim() != 1 || lab.shape(0) != n)
    vm::raise(PyExc_ValueError, "the clustering must give one label per row");
  py::array_t<double> out(n);
  const int64_t* lp = lab.data();
  double* o = out.mutable_data();
  {
    py::gil_scoped_release nogil;
    vm::kernels::cluster_count_sensitivity(lp, n, kk, o);
  }
  return out;
}

}  // namespace

VM_MODULE(jarrowin, m) {
  m.doc() = "Uniform and cluster-uniform coresets.";

  // Names from heavy libraries, resolved at first access.
  vm::def_lazy_attrs(m, {{"KMeans", "sklearn.cluster", "KMeans"},
                         {"np", "numpy"},
                         {"Generator", "numpy.random", "Generator"}});

  m.def("sensitivity_uniform", &sensitivity_uniform, py::arg("X"), py::arg("y") = py::none(),
        py::arg("w") = py::none(), py::arg("dtype") = py::none(),
        "The same sensitivity 1/n for each of the n rows.");
  m.def("sensitivity_kmeans", &sensitivity_kmeans, py::arg("X"), py::arg("y") = py::none(),
        py::arg("w") = py::none(), py::kw_only(), py::arg("k") = 2,
        py::arg("dtype") = py::none(),
        "k times the size of the row's k-means cluster, for every row.");

  py::object base = vm::import_attr("velmora.core.coreset._base", "CoresetBase");
  m.attr("CoresetBase") = base;

  namespace cs = vm::coreset;
  cs::CoresetSpec s("CoresetUniform", "unsupervised");
  s.dense_features_only = true;
  s.doc = "Coreset whose rows are equally important, overall (\"uniform\") or "
          "within their k-means cluster (\"kmeans\").";
  s.params = cs::with_base_params({cs::algorithm_param("uniform")});
  s.params.push_back({"is_classification", py::bool_(false), cs::Check::none, false, true});
  s.algorithms = {{"uniform", "sensitivity_uniform"}, {"kmeans", "sensitivity_kmeans"}};
  // The classification variant is a classification coreset whatever it is told.
  s.init_step = [](py::object self, py::dict&) {
    if (py::object(self.attr("_coreset_type")).equal(py::str("classification")))
      self.attr("is_classification") = py::bool_(true);
  };
  s.positional = {cs::Arg::X};
  s.by_keyword = {cs::Arg::w};
  s.sensitivity_doc = "the chosen algorithm's sensitivity of every row of X.";
  vm::ClassBuilder cb = cs::define_coreset(m, std::move(s));

  py::object uniform = cb.finish();

  vm::ClassBuilder cls_c(m, "CoresetUniformClassification", py::make_tuple(uniform),
                         "Uniform coreset of a classification task.");
  cls_c.attr("_coreset_type", py::str("classification"));
  cls_c.finish();

  vm::ClassBuilder cls_r(m, "CoresetUniformRegression", py::make_tuple(uniform),
                         "Uniform coreset of a regression task.");
  cls_r.attr("_coreset_type", py::str("regression"));
  cls_r.finish();
}

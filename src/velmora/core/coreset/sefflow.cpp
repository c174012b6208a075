// GMM coreset: a row's sensitivity is its share of the total distance to a
// weighted k-means++ seeding plus a term inversely proportional to the total
// weight of its cluster.
#include "interop/interop.hpp"
#include "velmora/core/coreset/_class.hpp"
#include "kernels/coreset_unsup.hpp"

namespace py = pybind11;

namespace {

// Works in three steps: kmeans_plusplus_w picks the centres, cdist gives an n by kc table of
// row-to-centre distances, and gmm_sensitivity turns that table and the weights into one score per
// row. The first two are Python calls and need the GIL.
py::array_t<double> sensitivity_gmm(py::object X, py::object w, py::object k) {
  vm::check_int("k", k);
  vm::require_shaped(X, "X");
  py::object np = vm::numpy();
  auto shape = vm::unpack(X.attr("shape"), 2);
  const py::ssize_t n = shape[0].cast<py::ssize_t>();
  if (w.is_none()) w = np.attr("ones")(n, "dtype"_a = np.attr("float64"));

  auto seeding = vm::unpack(vm::global("kmeans_plusplus_w")(X, k, "w"_a = w), 2);
  py::object centers = seeding[0];

  // The kernel gets bare pointers with no strides, so both inputs are brought to double arrays
  // here first.
  auto dists = vm::as_carray<double>(vm::global("cdist")(X, centers));
  auto wa = vm::as_carray<double>(w);
  // These two checks tie the buffers to n; the kernel has no other way to notice a table or weight
  // vector that is too short.
  if (dists.ndim() != 2 || dists.shape(0) != n)
    vm::raise(PyExc_ValueError, "the distances must have one row per row of X");
  if (wa.ndim() != 1 || wa.shape(0) != n)
    vm::raise(PyExc_ValueError, "w must hold one weight per row of X");
  // The row width is read from the table and not from k, so a seeding that returns fewer centres
  // than asked is still indexed correctly.
  const int64_t kc = dists.shape(1);
  // An empty X may come without centres, since there is then no row to score.
  if (kc == 0 && n > 0) vm::raise(PyExc_ValueError, "the seeding returned no centres");

  py::array_t<double> out(n);
  const double* dp = dists.data();
  const double* wp = wa.data();
  double* o = out.mutable_data();
  {
    // The pointers were taken above because nothing inside this block may touch a Python object.
    py::gil_scoped_release nogil;
    vm::kernels::gmm_sensitivity(dp, wp, n, kc, o);
  }
  return out;
}

}  // namespace

VM_MODULE(sefflow, m) {
  m.doc() = "GMM coreset.";

  // Names from heavy libraries, resolved at first access.
  vm::def_lazy_attrs(m, {{"kmeans_plusplus_w", "velmora.core.sklearn_extra.wkmeans_plusplus",
                          "kmeans_plusplus_w"},
                         {"cdist", "scipy.spatial.distance", "cdist"},
                         {"np", "numpy"},
                         {"Generator", "numpy.random", "Generator"},
                         {"Union", "typing", "Union"}});

  m.def("sensitivity_gmm", &sensitivity_gmm, py::arg("X"), py::arg("w") = py::none(),
        py::kw_only(), py::arg("k") = 2,
        "Share of the total distance to a weighted k-means++ seeding plus 5 over the "
        "total weight of the row's cluster, for every row.");

  py::object base = vm::import_attr("velmora.core.coreset._base", "CoresetBase");
  m.attr("CoresetBase") = base;

  namespace cs = vm::coreset;
  cs::CoresetSpec s("CoresetGMM", "unsupervised");
  s.dense_features_only = true;
  s.doc = "Coreset for Gaussian mixture models.";
  s.params = cs::with_base_params({cs::algorithm_param("kmeans")}, false);
  s.algorithms = {{"kmeans", "sensitivity_gmm"}};
  s.keeps_function = true;
  s.sensitivity_doc = "the GMM sensitivity of every row of X.";
  vm::ClassBuilder cb = cs::define_coreset(m, std::move(s));
  cb.finish();
}

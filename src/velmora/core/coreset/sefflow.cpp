// GMM coreset: a row's sensitivity is its share of the total distance to a
// weighted k-means++ seeding plus a term inversely proportional to the total
// weight of its cluster.
#include "interop/interop.hpp"
#include "kernels/coreset_unsup.hpp"

namespace py = pybind11;

namespace {

py::array_t<double> sensitivity_gmm(py::object X, py::object w, py::object k) {
  vm::check_int("k", k);
  vm::require_shaped(X, "X");
  py::object np = vm::numpy();
  auto shape = vm::unpack(X.attr("shape"), 2);
  const py::ssize_t n = shape[0].cast<py::ssize_t>();
  if (w.is_none()) w = np.attr("ones")(n, "dtype"_a = np.attr("float64"));

  auto seeding = vm::unpack(vm::global("kmeans_plusplus_w")(X, k, "w"_a = w), 2);
  py::object centers = seeding[0];

  auto dists = vm::as_carray<double>(vm::global("cdist")(X, centers));
  auto wa = vm::as_carray<double>(w);
  if (dists.ndim() != 2 || dists.shape(0) != n)
    vm::raise(PyExc_ValueError, "the distances must have one row per row of X");
  if (wa.ndim() != 1 || wa.shape(0) != n)
    vm::raise(PyExc_ValueError, "w must hold one weight per row of X");
  const int64_t kc = dists.shape(1);
  if (kc == 0 && n > 0) vm::raise(PyExc_ValueError, "the seeding returned no centres");

  py::array_t<double> out(n);
  const double* dp = dists.data();
  const double* wp = wa.data();
  double* o = out.mutable_data();
  {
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

  vm::ClassBuilder cb(m, "CoresetGMM", py::make_tuple(base),
                      "Coreset for Gaussian mixture models.");
  cb.attr("_coreset_type", py::str("unsupervised"));
  cb.attr("_possible_sensitivities", py::cast(std::vector<std::string>{"kmeans"}));
  auto ref = cb.ref();

  vm::def_signed_init(
      cb, "CoresetGMM",
      vm::signature({{"self"},
                     {"algorithm", py::str("kmeans"), 3},
                     {"random_state", py::none(), 3},
                     {"sensitivity_kwargs", py::object(), 4}}),
      [ref](py::object self, py::args args, py::kwargs kwargs) {
        vm::reject_positional("__init__", args);
        py::dict extra;
        auto v = vm::bind_args("CoresetGMM.__init__", py::args(), kwargs,
                               {{"algorithm", py::str("kmeans"), true},
                                {"random_state", py::none(), true}},
                               &extra);
        py::object algorithm = v[0], random_state = v[1];
        vm::check_str("algorithm", algorithm);

        vm::super(ref->get(), self).attr("__init__")("random_state"_a = random_state);

        py::object possible = self.attr("_possible_sensitivities");
        if (!possible.contains(algorithm))
          vm::raise(PyExc_ValueError,
                    "Sensitivity must be in " + std::string(py::str(possible)));
        self.attr("_algorithm") = algorithm;
        self.attr("sensitivity_kwargs") = extra;
      });

  cb.def(
      "sensitivity",
      [](py::object self, py::object X, py::object /*y*/, py::object w) -> py::object {
        if (!py::object(self.attr("algorithm")).equal(py::str("kmeans")))
          vm::raise(PyExc_ValueError,
                    "Sensitivity must be in " +
                        std::string(py::str(self.attr("_possible_sensitivities"))));
        self.attr("sensitivity_f") = vm::global("sensitivity_gmm");
        py::dict kw = vm::call_kwargs(self.attr("sensitivity_kwargs"), "sensitivity_gmm");
        return self.attr("sensitivity_f")(X, w, **kw);
      },
      py::arg("X"), py::arg("y") = py::none(), py::arg("w") = py::none());

  cb.finish();
}

// Uniform and cluster-uniform coresets: every row equally important, or every
// row equally important within its k-means cluster.
#include "interop/interop.hpp"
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

  vm::ClassBuilder cb(m, "CoresetUniform", py::make_tuple(base),
                      "Coreset whose rows are equally important, overall (\"uniform\") or "
                      "within their k-means cluster (\"kmeans\").");
  cb.attr("_coreset_type", py::str("unsupervised"));
  cb.attr("_possible_sensitivities", py::cast(std::vector<std::string>{"uniform", "kmeans"}));
  auto ref = cb.ref();

  vm::def_signed_init(
      cb, "CoresetUniform",
      vm::signature({{"self"},
                     {"algorithm", py::str("uniform"), 3},
                     {"random_state", py::none(), 3},
                     {"det_weights_behaviour", py::str("auto"), 3},
                     {"deterministic_size", py::none(), 3},
                     {"is_classification", py::bool_(false), 3},
                     {"sensitivity_kwargs", py::object(), 4}}),
      [ref](py::object self, py::args args, py::kwargs kwargs) {
        vm::reject_positional("__init__", args);
        py::dict extra;
        auto v = vm::bind_args("CoresetUniform.__init__", py::args(), kwargs,
                               {{"algorithm", py::str("uniform"), true},
                                {"random_state", py::none(), true},
                                {"det_weights_behaviour", py::str("auto"), true},
                                {"deterministic_size", py::none(), true},
                                {"is_classification", py::bool_(false), true}},
                               &extra);
        py::object algorithm = v[0], random_state = v[1], det_weights_behaviour = v[2],
                   deterministic_size = v[3], is_classification = v[4];

        vm::check_str("algorithm", algorithm);
        vm::check_str("det_weights_behaviour", det_weights_behaviour);
        vm::check_float("deterministic_size", deterministic_size, true);

        vm::super(ref->get(), self)
            .attr("__init__")("random_state"_a = random_state,
                              "det_weights_behaviour"_a = det_weights_behaviour,
                              "deterministic_size"_a = deterministic_size);

        if (py::object(self.attr("_coreset_type")).equal(py::str("classification")))
          self.attr("is_classification") = py::bool_(true);
        else
          self.attr("is_classification") = is_classification;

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
        py::object algorithm = self.attr("algorithm");
        const char* fname;
        if (algorithm.equal(py::str("uniform")))
          fname = "sensitivity_uniform";
        else if (algorithm.equal(py::str("kmeans")))
          fname = "sensitivity_kmeans";
        else
          vm::raise(PyExc_ValueError,
                    "Sensitivity must be in " +
                        std::string(py::str(self.attr("_possible_sensitivities"))));
        py::dict kw = vm::call_kwargs(self.attr("sensitivity_kwargs"), fname);
        if (kw.contains("w")) {
          PyErr_Format(PyExc_TypeError,
                       "%s() got multiple values for keyword argument 'w'", fname);
          throw py::error_already_set();
        }
        kw["w"] = w;
        return vm::global(fname)(X, **kw);
      },
      py::arg("X"), py::arg("y") = py::none(), py::arg("w") = py::none());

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

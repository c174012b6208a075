// GMM coreset: a row's sensitivity is its share of the total distance to a
// weighted k-means++ seeding plus a term inversely proportional to the total
// weight of its cluster.
#include "interop/interop.hpp"
#include "kernels/coreset_unsup.hpp"

namespace py = pybind11;

namespace {

const char* const kModule = "velmora.core.coreset.sefflow";

py::object module_attr(const char* name) { return vm::import(kModule).attr(name); }

// Names from heavy libraries, resolved at first access and then kept in the
// module namespace like ordinary imports.
py::object lazy_name(py::str name) {
  std::string s = name;
  py::object value;
  if (s == "kmeans_plusplus_w")
    value = vm::import("velmora.core.sklearn_extra.wkmeans_plusplus").attr("kmeans_plusplus_w");
  else if (s == "cdist")
    value = vm::import("scipy.spatial.distance").attr("cdist");
  else if (s == "np")
    value = vm::import("numpy");
  else if (s == "Generator")
    value = vm::import("numpy.random").attr("Generator");
  else if (s == "Union")
    value = vm::import("typing").attr("Union");
  else
    vm::raise(PyExc_AttributeError,
              "module '" + std::string(kModule) + "' has no attribute '" + s + "'");
  vm::import(kModule).attr(name) = value;
  return value;
}

py::dict call_kwargs(const char* fname, py::handle kw) {
  py::dict d;
  if (!PyDict_Check(kw.ptr()) && !py::hasattr(kw, "keys")) {
    PyErr_Format(PyExc_TypeError, "%s() argument after ** must be a mapping, not %.200s",
                 fname, Py_TYPE(kw.ptr())->tp_name);
    throw py::error_already_set();
  }
  if (PyDict_Update(d.ptr(), kw.ptr()) < 0) throw py::error_already_set();
  return d;
}

// Exactly two items, as a tuple unpacking `a, b = value` demands.
std::pair<py::object, py::object> unpack2(py::handle value) {
  py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(value.ptr()));
  if (!it) {
    PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                 Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::object items[2];
  for (int i = 0; i < 2; ++i) {
    PyObject* x = PyIter_Next(it.ptr());
    if (!x) {
      if (PyErr_Occurred()) throw py::error_already_set();
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
      throw py::error_already_set();
    }
    items[i] = py::reinterpret_steal<py::object>(x);
  }
  PyObject* extra = PyIter_Next(it.ptr());
  if (extra) {
    Py_DECREF(extra);
    vm::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return {items[0], items[1]};
}

py::array_t<double> sensitivity_gmm(py::object X, py::object w, py::object k) {
  vm::check_int("k", k);
  py::object np = vm::numpy();
  auto shape = unpack2(X.attr("shape"));
  const py::ssize_t n = shape.first.cast<py::ssize_t>();
  if (w.is_none()) w = np.attr("ones")(n, "dtype"_a = np.attr("float64"));

  auto seeding = unpack2(module_attr("kmeans_plusplus_w")(X, k, "w"_a = w));
  py::object centers = seeding.first;

  auto dists = vm::as_carray<double>(module_attr("cdist")(X, centers));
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

PYBIND11_MODULE(sefflow, m) {
  m.doc() = "GMM coreset.";

  m.def("__getattr__", &lazy_name, py::arg("name"));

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
        if (py::len(args) > 0) {
          PyErr_Format(PyExc_TypeError,
                       "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                       "__init__", "exactly", static_cast<Py_ssize_t>(1), "",
                       static_cast<Py_ssize_t>(py::len(args) + 1));
          throw py::error_already_set();
        }
        py::dict extra;
        if (PyDict_Update(extra.ptr(), kwargs.ptr()) < 0) throw py::error_already_set();
        py::object algorithm = py::str("kmeans");
        py::object random_state = py::none();
        if (extra.contains("algorithm")) {
          algorithm = extra["algorithm"];
          PyDict_DelItemString(extra.ptr(), "algorithm");
        }
        if (extra.contains("random_state")) {
          random_state = extra["random_state"];
          PyDict_DelItemString(extra.ptr(), "random_state");
        }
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
        self.attr("sensitivity_f") = module_attr("sensitivity_gmm");
        py::dict kw = call_kwargs("sensitivity_gmm", self.attr("sensitivity_kwargs"));
        return self.attr("sensitivity_f")(X, w, **kw);
      },
      py::arg("X"), py::arg("y") = py::none(), py::arg("w") = py::none());

  cb.finish();
}

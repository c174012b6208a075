// Decision-tree classification coreset: chooses the sensitivity (unified or
// lightweight), keeps the estimation information of the last call and merges
// that information across coresets.
//
// The sensitivity, estimate and union functions are looked up on their
// modules at every call, so the dispatch always reaches the current ones.
#include <string>

#include "interop/interop.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kUnified = "unified";
constexpr const char* kLightweight = "lightweight";
constexpr const char* kLightweightPerFeature = "lightweight_per_feature";

bool list_contains(py::handle lst, py::handle v) {
  int r = PySequence_Contains(lst.ptr(), v.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

bool differ(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_NE);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// The algorithm's name when it is a text, else "" (matches no branch).
std::string name_of(py::handle alg) {
  return PyUnicode_Check(alg.ptr()) ? std::string(py::str(alg)) : std::string();
}

py::object module(const char* name) { return py::module_::import(name); }

// Takes `name` out of the keywords, or gives its default.
py::object take(py::dict& kw, const char* name, py::object def) {
  if (!kw.contains(name)) return def;
  py::object v = kw[name];
  PyDict_DelItemString(kw.ptr(), name);
  return v;
}

[[noreturn]] void raise_sensitivity_list(py::handle self) {
  vm::raise(PyExc_ValueError,
            "Sensitivity must be in " + vm::repr(self.attr("_possible_sensitivities")));
}

py::object sensitivity(py::object self, py::object X, py::object y, py::object w,
                       py::object estimate) {
  py::object alg = self.attr("algorithm");
  const std::string name = name_of(alg);
  py::object kw = self.attr("sensitivity_kwargs");

  // 1. The sensitivity function of the algorithm; the keyword changes below
  //    stay in `sensitivity_kwargs`.
  py::object f;
  if (name == kUnified) {
    f = module("velmora.core.coreset.fenwarro").attr("sensitivity_unified");
  } else if (name == kLightweight || name == kLightweightPerFeature) {
    f = module("velmora.core.coreset.fenwarro").attr("sensitivity_lg_lightweight");
    if (name == kLightweightPerFeature) kw[py::str("per_feature")] = py::bool_(true);
    if (list_contains(kw, py::str("class_weight"))) kw.attr("pop")("class_weight");
  } else {
    raise_sensitivity_list(self);
  }

  // 2. Whether the call also returns estimation information.
  py::object enable_estimation = self.attr("enable_estimation");
  if (list_contains(self.attr("_possible_estimators"), alg))
    kw[py::str("return_info")] = enable_estimation;

  // 3. Estimation from the stored information; no sensitivity keyword is used.
  if (vm::truthy(estimate)) {
    self.attr("_check_estimation_requirements")();
    py::object info = self.attr("estimation_params_");
    if (name == kUnified)
      return module("velmora.core.coreset.fenwarro")
          .attr("estimate_unified")(X, y, "d_dict"_a = info, "w"_a = w);
    return module("velmora.core.coreset.ystravel")
        .attr("estimate_lightweight")("X"_a = X, "w"_a = w, "mu"_a = info[py::str("mu")],
                                      "w_sum"_a = info[py::str("w_sum")],
                                      "di_sum"_a = info[py::str("di_sum")],
                                      "per_feature"_a = py::bool_(name == kLightweightPerFeature));
  }

  // 4. The sensitivities, with every stored keyword.
  py::object result = f("X"_a = X, "y"_a = y, "w"_a = w, **kw);

  // 5. With estimation the result is (sensitivities, information).
  if (!vm::truthy(enable_estimation)) return result;
  auto parts = vm::unpack(result, 2);
  self.attr("estimation_params_") = parts[1];
  self.attr("_estimation_algorithm_used") = alg;
  return parts[0];
}

py::object union_coresets(py::object self, py::object coresets) {
  vm::check_list("coresets", coresets);
  py::object alg = self.attr("algorithm");
  if (!list_contains(self.attr("_possible_unions"), alg))
    vm::raise(PyExc_NotImplementedError,
              "union for " + std::string(py::str(alg)) + " does not exist yet");
  py::list lst = py::reinterpret_borrow<py::list>(coresets);
  if (py::len(lst) > 0) {
    py::object first_alg = lst[0].attr("algorithm");
    py::object first_used = lst[0].attr("_estimation_algorithm_used");
    for (py::handle c : lst) {
      if (differ(c.attr("algorithm"), first_alg) ||
          differ(c.attr("_estimation_algorithm_used"), first_used))
        vm::raise(PyExc_ValueError,
                  "All provided coresets must have been prepared with the same sensitivity "
                  "algorithm");
    }
  }
  if (name_of(alg) == kUnified) {
    py::list infos;
    for (py::handle c : lst) infos.append(c.attr("estimation_params_"));
    self.attr("estimation_params_") =
        module("velmora.core.coreset.fenwarro").attr("union_unified")(infos);
  }
  self.attr("enable_estimation") = py::bool_(true);
  self.attr("_estimation_algorithm_used") = alg;
  return self;
}

py::list names(std::initializer_list<const char*> items) {
  py::list out;
  for (const char* s : items) out.append(py::str(s));
  return out;
}

}  // namespace

VM_MODULE(brisolde, m) {
  m.doc() = "Decision-tree classification coreset.";

  py::object base = vm::import_attr("velmora.core.coreset._base", "CoresetBase");
  vm::ClassBuilder cb(
      m, "CoresetDTC", py::make_tuple(base),
      "Coreset for decision-tree classification.\n\n"
      "CoresetDTC(*, algorithm='unified', enable_estimation=False, random_state=None,\n"
      "           fair=None, det_weights_behaviour='auto', deterministic_size=None,\n"
      "           **sensitivity_kwargs)\n\n"
      "Sensitivities come from the unified or the lightweight sensitivity; with estimation\n"
      "enabled the information that scores later rows is kept, and `union` merges the\n"
      "information of several coresets.");
  auto ref = cb.ref();
  cb.attr("_coreset_type", py::str("classification"));
  cb.attr("_possible_sensitivities", names({kUnified, kLightweight, kLightweightPerFeature}));
  cb.attr("_possible_estimators", names({kUnified, kLightweight, kLightweightPerFeature}));
  cb.attr("_possible_unions", names({kUnified}));

  cb.def_init([ref](py::object self, py::args args, py::kwargs kwargs) {
    if (py::len(args) > 0)
      vm::raise(PyExc_TypeError, "__init__() takes exactly 1 positional argument (" +
                                     std::to_string(py::len(args) + 1) + " given)");
    py::dict kw = py::dict(vm::builtins().attr("dict")(kwargs));
    py::object algorithm = take(kw, "algorithm", py::str(kUnified));
    py::object enable_estimation = take(kw, "enable_estimation", py::bool_(false));
    py::object random_state = take(kw, "random_state", py::none());
    take(kw, "fair", py::none());  // accepted and ignored
    py::object dwb = take(kw, "det_weights_behaviour", py::str("auto"));
    py::object det_size = take(kw, "deterministic_size", py::none());
    vm::check_str("algorithm", algorithm);
    vm::check_str("det_weights_behaviour", dwb);
    vm::check_float("deterministic_size", det_size, true);

    vm::super(ref->get(), self)
        .attr("__init__")("random_state"_a = random_state, "det_weights_behaviour"_a = dwb,
                          "deterministic_size"_a = det_size);
    self.attr("_algorithm") = algorithm;
    self.attr("is_classification") = py::bool_(true);
    self.attr("sensitivity_kwargs") = kw;
    self.attr("enable_estimation") = enable_estimation;
    self.attr("estimation_params_") = py::none();
    if (!list_contains(self.attr("_possible_sensitivities"), algorithm))
      raise_sensitivity_list(self);
    py::object estimators = self.attr("_possible_estimators");
    if (vm::truthy(enable_estimation) && !list_contains(estimators, algorithm))
      vm::raise(PyExc_ValueError, "For estimation, `algorithm` must be one of " +
                                      vm::repr(estimators) + ", found " +
                                      std::string(py::str(algorithm)));
    self.attr("_algorithm") = algorithm;
  },
      vm::sig("(*, algorithm='unified', enable_estimation=False, random_state=None, fair=None, det_weights_behaviour='auto', deterministic_size=None, **sensitivity_kwargs)"));

  cb.def("sensitivity", &sensitivity, py::arg("X"), py::arg("y") = py::none(),
         py::arg("w") = py::none(), py::arg("estimate") = false);

  cb.def(
      "compute_sensitivities",
      [](py::object self, py::object X, py::object y, py::object w, py::object estimate) {
        py::object s = self.attr("sensitivity")(X, y, w, estimate);
        py::object np = vm::numpy();
        self.attr("sensitivities") = np.attr("asarray")(s, "dtype"_a = np.attr("float64"));
        return self;
      },
      py::arg("X"), py::arg("y") = py::none(), py::arg("w") = py::none(),
      py::arg("estimate") = false);

  cb.def("union", &union_coresets, py::arg("coresets"));
  cb.finish();
}

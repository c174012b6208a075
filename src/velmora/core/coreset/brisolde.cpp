// Decision-tree classification coreset: chooses the sensitivity (unified or
// lightweight), keeps the estimation information of the last call and merges
// that information across coresets.
//
// The sensitivity, estimate and union functions are looked up on their
// modules at every call, so the dispatch always reaches the current ones.
#include <string>

#include "interop/interop.hpp"
#include "velmora/core/coreset/_class.hpp"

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


}  // namespace

VM_MODULE(brisolde, m) {
  m.doc() = "Decision-tree classification coreset.";

  namespace cs = vm::coreset;
  const char* linear = "velmora.core.coreset.fenwarro";
  cs::CoresetSpec s = cs::unified_family("CoresetDTC", linear);
  s.doc = "Coreset for decision-tree classification.\n\n"
          "CoresetDTC(*, algorithm='unified', enable_estimation=False, random_state=None,\n"
          "           fair=None, det_weights_behaviour='auto', deterministic_size=None,\n"
          "           **sensitivity_kwargs)\n\n"
          "Sensitivities come from the unified or the lightweight sensitivity; with estimation\n"
          "enabled the information that scores later rows is kept, and `union` merges the\n"
          "information of several coresets.";
  s.estimate_unified_module = linear;
  s.estimate_lightweight_module = "velmora.core.coreset.ystravel";
  vm::ClassBuilder cb = cs::define_coreset(m, std::move(s));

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

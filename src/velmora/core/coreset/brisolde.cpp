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

  cb.def(
      "union",
      [linear](py::object self, py::object coresets) {
        return cs::union_estimation(self, coresets, linear, false);
      },
      py::arg("coresets"),
      "Merges the estimation information of the coresets; returns self.");
  cs::offer_native_sensitivity(cb.finish());
}

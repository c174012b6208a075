// velmora.services.coreset_tree.lr: the linear-regression service.
#include "tree_service_ctor.hpp"

VM_MODULE(lr, m) {
  m.doc() = "Coreset tree service for linear regression.";
  py::object mixin = vm::import("velmora.services.coreset_tree._mixin");
  py::object base = vm::import("velmora.services.coreset_tree._base");
  py::object common = vm::import("velmora.services.common");
  m.attr("LinearRegression") = vm::import("sklearn.linear_model").attr("LinearRegression");
  m.attr("CoresetTreeService") = base.attr("CoresetTreeService");
  m.attr("DataManagerT") = base.attr("DataManagerT");
  m.attr("CoresetTreeServiceSupervisedMixin") = mixin.attr("CoresetTreeServiceSupervisedMixin");
  for (const char* n : {"CoresetParams", "CoresetParamsLR"}) m.attr(n) = common.attr(n);
  m.attr("CoresetReg") = vm::import("velmora.core.coreset").attr("CoresetReg");

  vm::ClassBuilder cb(m, "CoresetTreeServiceLR",
                      py::make_tuple(m.attr("CoresetTreeServiceSupervisedMixin"),
                                     m.attr("CoresetTreeService")),
                      "Coreset tree service for linear regression (scikit-learn "
                      "LinearRegression unless `model_cls` is given).");
  cb.attr("_coreset_cls", m.attr("CoresetReg"));
  cb.attr("_coreset_params_cls", m.attr("CoresetParamsLR"));
  cb.attr("model_cls", m.attr("LinearRegression"));
  vm::tsvc::CtorSpec spec;
  spec.cls = "CoresetTreeServiceLR";
  spec.keywords = vm::tsvc::keywords_full(false, false, false);
  spec.typed = {{"n_instances", 'i'}, {"max_memory_gb", 'i'},
                {"node_train_function_params", 'd'}, {"chunk_sample_ratio", 'f'}};
  vm::tsvc::def_ctor(cb, spec, "Create the service; nothing is read or built until a build.");
  cb.finish();
}

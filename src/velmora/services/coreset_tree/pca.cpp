// velmora.services.coreset_tree.pca: the PCA service.
#include "tree_service_ctor.hpp"

VM_MODULE(pca, m) {
  m.doc() = "Coreset tree service for principal component analysis.";
  py::object base = vm::import("velmora.services.coreset_tree._base");
  py::object common = vm::import("velmora.services.common");
  m.attr("CoresetTreeService") = base.attr("CoresetTreeService");
  m.attr("DataManagerT") = base.attr("DataManagerT");
  m.attr("CoresetTreeServiceUnsupervisedMixin") =
      vm::import("velmora.services.coreset_tree._mixin").attr("CoresetTreeServiceUnsupervisedMixin");
  for (const char* n : {"CoresetParams", "CoresetParamsPCA"}) m.attr(n) = common.attr(n);
  m.attr("CoresetPCA") = vm::import("velmora.core.coreset").attr("CoresetPCA");
  m.attr("WPCA") = vm::import("velmora.core.sklearn_extra").attr("WPCA");

  vm::ClassBuilder cb(m, "CoresetTreeServicePCA",
                      py::make_tuple(m.attr("CoresetTreeServiceUnsupervisedMixin"),
                                     m.attr("CoresetTreeService")),
                      "Coreset tree service for PCA (weighted PCA unless `model_cls` is given).");
  cb.attr("_coreset_cls", m.attr("CoresetPCA"));
  cb.attr("_coreset_params_cls", m.attr("CoresetParamsPCA"));
  cb.attr("model_cls", m.attr("WPCA"));
  vm::tsvc::CtorSpec spec;
  spec.cls = "CoresetTreeServicePCA";
  spec.keywords = vm::tsvc::keywords_full(false, false, false);
  spec.typed = {{"n_instances", 'i'}, {"max_memory_gb", 'i'},
                {"node_train_function_params", 'd'}, {"chunk_sample_ratio", 'f'}};
  vm::tsvc::def_ctor(cb, spec, "Create the service; nothing is read or built until a build.");
  cb.finish();
}

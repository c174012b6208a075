// velmora.services.coreset_tree.svd: the SVD service.
#include "interop/interop.hpp"

VM_MODULE(svd, m) {
  m.doc() = "Coreset tree service for truncated SVD.";
  m.attr("CoresetTreeService") =
      vm::import("velmora.services.coreset_tree._base").attr("CoresetTreeService");
  m.attr("CoresetTreeServiceUnsupervisedMixin") =
      vm::import("velmora.services.coreset_tree._mixin").attr("CoresetTreeServiceUnsupervisedMixin");
  m.attr("CoresetParamsSVD") = vm::import("velmora.services.common").attr("CoresetParamsSVD");
  m.attr("CoresetSVD") = vm::import("velmora.core.coreset").attr("CoresetSVD");
  m.attr("WSVD") = vm::import("velmora.core.sklearn_extra").attr("WSVD");
  vm::ClassBuilder cb(m, "CoresetTreeServiceSVD",
                      py::make_tuple(m.attr("CoresetTreeServiceUnsupervisedMixin"),
                                     m.attr("CoresetTreeService")),
                      "Coreset tree service for truncated SVD (weighted SVD unless `model_cls` "
                      "is given).");
  cb.attr("_coreset_cls", m.attr("CoresetSVD"));
  cb.attr("_coreset_params_cls", m.attr("CoresetParamsSVD"));
  cb.attr("model_cls", m.attr("WSVD"));
  cb.finish();
}

// velmora.services.coreset_tree.svd: the SVD service (the tree-service base's
// constructor).
#include "tree_service_ctor.hpp"

// Defines the truncated-SVD service: binds the imports on the module, then lets `define_service`
// resolve the class names from it.
VM_MODULE(svd, m) {
  using namespace vm::tsvc;
  m.doc() = "Coreset tree service for truncated SVD.";
  bind_imports(m, {{"velmora.services.coreset_tree._base", {"CoresetTreeService"}},
                   {"velmora.services.coreset_tree._mixin", {"CoresetTreeServiceUnsupervisedMixin"}},
                   {"velmora.services.common", {"CoresetParamsSVD"}},
                   {"velmora.core.coreset", {"CoresetSVD"}},
                   {"velmora.core.sklearn_extra", {"WSVD"}}});
  ServiceClass s("CoresetTreeServiceSVD", {"CoresetTreeServiceUnsupervisedMixin", "CoresetTreeService"},
                 "CoresetSVD", "CoresetParamsSVD", "WSVD",
                 "Coreset tree service for truncated SVD (weighted SVD unless `model_cls` is "
                 "given).");
  // `ctor` stays false, so no constructor is added and the one inherited from the bases runs; the
  // public methods are still put under the service's lock.
  define_service(m, s);
}

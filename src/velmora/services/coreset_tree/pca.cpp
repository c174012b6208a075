// velmora.services.coreset_tree.pca: the PCA service.
#include "tree_service_ctor.hpp"

// Defines the PCA service by binding its imports on the module and passing a class description to
// `define_service`, which resolves the names there.
VM_MODULE(pca, m) {
  using namespace vm::tsvc;
  m.doc() = "Coreset tree service for principal component analysis.";
  bind_imports(m, {{"velmora.services.coreset_tree._base", {"CoresetTreeService", "DataManagerT"}},
                   {"velmora.services.coreset_tree._mixin", {"CoresetTreeServiceUnsupervisedMixin"}},
                   {"velmora.services.common", {"CoresetParams", "CoresetParamsPCA"}},
                   {"velmora.core.coreset", {"CoresetPCA"}},
                   {"velmora.core.sklearn_extra", {"WPCA"}}});
  ServiceClass s("CoresetTreeServicePCA", {"CoresetTreeServiceUnsupervisedMixin", "CoresetTreeService"},
                 "CoresetPCA", "CoresetParamsPCA", "WPCA",
                 "Coreset tree service for PCA (weighted PCA unless `model_cls` is given).");
  // The class gets its own checked constructor; no probe is set, so `WPCA` stays the default
  // model.
  s.ctor = true;
  define_service(m, s);
}

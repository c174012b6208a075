// velmora.services.coreset_tree.lr: the linear-regression service.
#include "tree_service_ctor.hpp"

// Defines the linear-regression service: binds the imported names on the module, then has
// `define_service` build the class from them, in that order.
VM_MODULE(lr, m) {
  using namespace vm::tsvc;
  m.doc() = "Coreset tree service for linear regression.";
  bind_imports(m, {{"sklearn.linear_model", {"LinearRegression"}},
                   {"velmora.services.coreset_tree._base", {"CoresetTreeService", "DataManagerT"}},
                   {"velmora.services.coreset_tree._mixin", {"CoresetTreeServiceSupervisedMixin"}},
                   {"velmora.services.common", {"CoresetParams", "CoresetParamsLR"}},
                   {"velmora.core.coreset", {"CoresetReg"}}});
  ServiceClass s("CoresetTreeServiceLR", {"CoresetTreeServiceSupervisedMixin", "CoresetTreeService"},
                 "CoresetReg", "CoresetParamsLR", "LinearRegression",
                 "Coreset tree service for linear regression (scikit-learn LinearRegression "
                 "unless `model_cls` is given).");
  // Gives the class its own constructor, with the optional keywords for classes, whole sampling
  // and estimation left out.
  s.ctor = true;
  define_service(m, s);
}

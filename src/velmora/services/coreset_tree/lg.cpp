// velmora.services.coreset_tree.lg: the logistic-regression service.
#include "tree_service_ctor.hpp"

// Defines the logistic-regression service from a description: imported names are bound on the
// module, then `define_service` looks them up there to build the class, so the order is fixed.
VM_MODULE(lg, m) {
  using namespace vm::tsvc;
  m.doc() = "Coreset tree service for logistic regression.";
  bind_imports(m, {{"sklearn.linear_model", {"LogisticRegression"}},
                   {"velmora.services.coreset_tree._base", {"CoresetTreeService", "DataManagerT"}},
                   {"velmora.services.coreset_tree._mixin",
                    {"EstimationMixin", "CoresetTreeServiceClassifierMixin",
                     "CoresetTreeServiceSupervisedMixin"}},
                   {"velmora.services.common",
                    {"CoresetParams", "CoresetParamsLG", "CategoricalEncoding"}},
                   {"velmora.core.coreset", {"CoresetLG"}}});
  // The model class is fixed at class level, so no probing of libraries takes place.
  ServiceClass s("CoresetTreeServiceLG",
                 {"EstimationMixin", "CoresetTreeServiceClassifierMixin",
                  "CoresetTreeServiceSupervisedMixin", "CoresetTreeService"},
                 "CoresetLG", "CoresetParamsLG", "LogisticRegression",
                 "Coreset tree service for logistic regression (scikit-learn LogisticRegression "
                 "unless `model_cls` is given).");
  s.estimator_types = true;
  // With `int_chunk_size` left off, `chunk_size` is not restricted to an exact int.
  s.ctor = s.sample_all = s.estimation = s.n_classes = true;
  define_service(m, s);
}

// velmora.services.coreset_tree.dtc: the decision-tree classification service.
#include "tree_service_ctor.hpp"

// Defines the decision-tree classification service as data: the names it needs are bound on the
// module, a `ServiceClass` names the bases and coreset classes, and `define_service` turns that
// into the Python class. The binding has to come first, because the class names are resolved as
// attributes of this module.
VM_MODULE(dtc, m) {
  using namespace vm::tsvc;
  m.doc() = "Coreset tree service for decision-tree classification models.";
  bind_imports(m, {{"sklearn.ensemble", {"GradientBoostingClassifier"}},
                   {"velmora.services.coreset_tree._base", {"CoresetTreeService", "DataManagerT"}},
                   {"velmora.services.coreset_tree._plovenne", {"DTMixin"}},
                   {"velmora.services.coreset_tree._mixin",
                    {"CoresetTreeServiceClassifierMixin", "CoresetTreeServiceSupervisedMixin",
                     "EstimationMixin"}},
                   {"velmora.services.common",
                    {"CoresetParams", "CoresetParamsDTC", "CategoricalEncoding"}},
                   {"velmora.core.coreset", {"CoresetDTC"}},
                   {"velmora.services.helpers", {}}});
  // `DTMixin` stands ahead of `CoresetTreeService` so that its methods are found first and can go
  // on to the base through super(). The nullptr leaves the class without a `model_cls`.
  ServiceClass s("CoresetTreeServiceDTC",
                 {"DTMixin", "CoresetTreeServiceClassifierMixin",
                  "CoresetTreeServiceSupervisedMixin", "EstimationMixin", "CoresetTreeService"},
                 "CoresetDTC", "CoresetParamsDTC", nullptr,
                 "Coreset tree service for decision-tree classification (XGBoost, LightGBM, "
                 "CatBoost or scikit-learn gradient boosting, probed in this order, unless "
                 "`model_cls` is given).\n\n"
                 "Keywords: data_manager, data_params, n_instances (rows expected), "
                 "max_memory_gb, n_classes, optimized_for ('training', 'cleaning' or both; "
                 "required), chunk_size, chunk_by, coreset_size (count, or ratio of the chunk), "
                 "coreset_params, sample_all (classes taken whole), working_directory, cache_dir, "
                 "node_train_function, node_train_function_params, node_metadata_func, "
                 "chunk_sample_ratio (share of each chunk kept for validation), model_cls, "
                 "build_w_estimation.");
  s.estimator_types = true;
  // `int_chunk_size` narrows `chunk_size` to an exact int.
  s.ctor = s.sample_all = s.estimation = s.n_classes = s.int_chunk_size = true;
  // Without a `model_cls` argument, the constructor probes the installed libraries for a
  // classifier.
  s.probe = "Classifier";
  define_service(m, s);
}

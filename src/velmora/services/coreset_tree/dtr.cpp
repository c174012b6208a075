// velmora.services.coreset_tree.dtr: the decision-tree regression service.
#include "tree_service_ctor.hpp"

// Defines the decision-tree regression service in the same declarative way: bind the names,
// describe the class, let `define_service` build it. The names must be bound before the last step,
// which reads them from the module.
VM_MODULE(dtr, m) {
  using namespace vm::tsvc;
  m.doc() = "Coreset tree service for decision-tree regression models.";
  bind_imports(m, {{"sklearn.ensemble", {"GradientBoostingRegressor"}},
                   {"velmora.services.coreset_tree._base", {"CoresetTreeService", "DataManagerT"}},
                   {"velmora.services.coreset_tree._plovenne", {"DTMixin"}},
                   {"velmora.services.coreset_tree._mixin", {"CoresetTreeServiceSupervisedMixin"}},
                   {"velmora.services.common", {"CoresetParams", "CoresetParamsDTR"}},
                   {"velmora.core.coreset", {"CoresetDTR"}},
                   {"velmora.services.helpers", {}}});
  // `DTMixin` comes first so that its fit and validation methods take precedence over the base's.
  ServiceClass s("CoresetTreeServiceDTR",
                 {"DTMixin", "CoresetTreeServiceSupervisedMixin", "CoresetTreeService"},
                 "CoresetDTR", "CoresetParamsDTR", nullptr,
                 "Coreset tree service for decision-tree regression (XGBoost, LightGBM, CatBoost "
                 "or scikit-learn gradient boosting, probed in this order, unless `model_cls` is "
                 "given).\n\n"
                 "Keywords: data_manager, data_params, n_instances, max_memory_gb, n_classes, "
                 "optimized_for (required), chunk_size, chunk_by, coreset_size, coreset_params, "
                 "working_directory, cache_dir, node_train_function, node_train_function_params, "
                 "node_metadata_func, chunk_sample_ratio, model_cls.");
  // Neither `sample_all` nor `build_w_estimation` becomes a constructor keyword here.
  s.ctor = s.n_classes = s.int_chunk_size = true;
  // Used only when the caller gives no `model_cls`; a given class is stored on the instance
  // instead.
  s.probe = "Regressor";
  define_service(m, s);
}

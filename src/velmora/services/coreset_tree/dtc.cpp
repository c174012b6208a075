// velmora.services.coreset_tree.dtc: the decision-tree classification service.
#include "tree_service_ctor.hpp"

VM_MODULE(dtc, m) {
  m.doc() = "Coreset tree service for decision-tree classification models.";
  py::object mixin = vm::import("velmora.services.coreset_tree._mixin");
  py::object base = vm::import("velmora.services.coreset_tree._base");
  py::object common = vm::import("velmora.services.common");
  m.attr("GradientBoostingClassifier") =
      vm::import("sklearn.ensemble").attr("GradientBoostingClassifier");
  m.attr("CoresetTreeService") = base.attr("CoresetTreeService");
  m.attr("DataManagerT") = base.attr("DataManagerT");
  m.attr("DTMixin") = vm::import("velmora.services.coreset_tree._plovenne").attr("DTMixin");
  for (const char* n : {"CoresetTreeServiceClassifierMixin", "CoresetTreeServiceSupervisedMixin",
                        "EstimationMixin"})
    m.attr(n) = mixin.attr(n);
  for (const char* n : {"CoresetParams", "CoresetParamsDTC", "CategoricalEncoding"})
    m.attr(n) = common.attr(n);
  m.attr("CoresetDTC") = vm::import("velmora.core.coreset").attr("CoresetDTC");
  m.attr("helpers") = vm::import("velmora.services.helpers");

  vm::ClassBuilder cb(
      m, "CoresetTreeServiceDTC",
      py::make_tuple(m.attr("DTMixin"), m.attr("CoresetTreeServiceClassifierMixin"),
                     m.attr("CoresetTreeServiceSupervisedMixin"), m.attr("EstimationMixin"),
                     m.attr("CoresetTreeService")),
      "Coreset tree service for decision-tree classification (XGBoost, LightGBM, CatBoost or "
      "scikit-learn gradient boosting, probed in this order, unless `model_cls` is given).\n\n"
      "Keywords: data_manager, data_params, n_instances (rows expected), max_memory_gb, "
      "n_classes, optimized_for ('training', 'cleaning' or both; required), chunk_size, "
      "chunk_by, coreset_size (count, or ratio of the chunk), coreset_params, sample_all "
      "(classes taken whole), working_directory, cache_dir, node_train_function, "
      "node_train_function_params, node_metadata_func, chunk_sample_ratio (share of each chunk "
      "kept for validation), model_cls, build_w_estimation.");
  cb.attr("_coreset_cls", m.attr("CoresetDTC"));
  cb.attr("_coreset_params_cls", m.attr("CoresetParamsDTC"));
  py::list types;
  for (const char* t : {"unified", "lightweight", "lightweight_per_feature"}) types.append(t);
  cb.attr("_estimator_types", types);
  vm::tsvc::CtorSpec spec;
  spec.cls = "CoresetTreeServiceDTC";
  spec.keywords = vm::tsvc::keywords_full(true, true, true);
  spec.typed = {{"n_instances", 'i'}, {"max_memory_gb", 'i'}, {"n_classes", 'i'},
                {"chunk_size", 'i'}, {"node_train_function_params", 'd'},
                {"chunk_sample_ratio", 'f'}};
  spec.probe = "Classifier";
  spec.estimation = true;
  vm::tsvc::def_ctor(cb, spec, "Create the service; nothing is read or built until a build.");
  cb.finish();
}

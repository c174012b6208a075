// velmora.services.coreset_tree.dtr: the decision-tree regression service.
#include "tree_service_ctor.hpp"

VM_MODULE(dtr, m) {
  m.doc() = "Coreset tree service for decision-tree regression models.";
  py::object mixin = vm::import("velmora.services.coreset_tree._mixin");
  py::object base = vm::import("velmora.services.coreset_tree._base");
  py::object common = vm::import("velmora.services.common");
  m.attr("GradientBoostingRegressor") =
      vm::import("sklearn.ensemble").attr("GradientBoostingRegressor");
  m.attr("CoresetTreeService") = base.attr("CoresetTreeService");
  m.attr("DataManagerT") = base.attr("DataManagerT");
  m.attr("DTMixin") = vm::import("velmora.services.coreset_tree._plovenne").attr("DTMixin");
  m.attr("CoresetTreeServiceSupervisedMixin") = mixin.attr("CoresetTreeServiceSupervisedMixin");
  for (const char* n : {"CoresetParams", "CoresetParamsDTR"}) m.attr(n) = common.attr(n);
  m.attr("CoresetDTR") = vm::import("velmora.core.coreset").attr("CoresetDTR");
  m.attr("helpers") = vm::import("velmora.services.helpers");

  vm::ClassBuilder cb(
      m, "CoresetTreeServiceDTR",
      py::make_tuple(m.attr("DTMixin"), m.attr("CoresetTreeServiceSupervisedMixin"),
                     m.attr("CoresetTreeService")),
      "Coreset tree service for decision-tree regression (XGBoost, LightGBM, CatBoost or "
      "scikit-learn gradient boosting, probed in this order, unless `model_cls` is given).\n\n"
      "Keywords: data_manager, data_params, n_instances, max_memory_gb, n_classes, "
      "optimized_for (required), chunk_size, chunk_by, coreset_size, coreset_params, "
      "working_directory, cache_dir, node_train_function, node_train_function_params, "
      "node_metadata_func, chunk_sample_ratio, model_cls.");
  cb.attr("_coreset_cls", m.attr("CoresetDTR"));
  cb.attr("_coreset_params_cls", m.attr("CoresetParamsDTR"));
  vm::tsvc::CtorSpec spec;
  spec.cls = "CoresetTreeServiceDTR";
  spec.keywords = vm::tsvc::keywords_full(false, false, true);
  spec.typed = {{"n_instances", 'i'}, {"max_memory_gb", 'i'}, {"n_classes", 'i'},
                {"chunk_size", 'i'}, {"node_train_function_params", 'd'},
                {"chunk_sample_ratio", 'f'}};
  spec.probe = "Regressor";
  vm::tsvc::def_ctor(cb, spec, "Create the service; nothing is read or built until a build.");
  cb.finish();
}

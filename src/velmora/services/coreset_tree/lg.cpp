// velmora.services.coreset_tree.lg: the logistic-regression service.
#include "tree_service_ctor.hpp"

VM_MODULE(lg, m) {
  m.doc() = "Coreset tree service for logistic regression.";
  py::object mixin = vm::import("velmora.services.coreset_tree._mixin");
  py::object base = vm::import("velmora.services.coreset_tree._base");
  py::object common = vm::import("velmora.services.common");
  m.attr("LogisticRegression") = vm::import("sklearn.linear_model").attr("LogisticRegression");
  m.attr("CoresetTreeService") = base.attr("CoresetTreeService");
  m.attr("DataManagerT") = base.attr("DataManagerT");
  for (const char* n : {"EstimationMixin", "CoresetTreeServiceClassifierMixin",
                        "CoresetTreeServiceSupervisedMixin"})
    m.attr(n) = mixin.attr(n);
  for (const char* n : {"CoresetParams", "CoresetParamsLG", "CategoricalEncoding"})
    m.attr(n) = common.attr(n);
  m.attr("CoresetLG") = vm::import("velmora.core.coreset").attr("CoresetLG");

  vm::ClassBuilder cb(
      m, "CoresetTreeServiceLG",
      py::make_tuple(m.attr("EstimationMixin"), m.attr("CoresetTreeServiceClassifierMixin"),
                     m.attr("CoresetTreeServiceSupervisedMixin"), m.attr("CoresetTreeService")),
      "Coreset tree service for logistic regression (scikit-learn LogisticRegression unless "
      "`model_cls` is given).");
  cb.attr("_coreset_cls", m.attr("CoresetLG"));
  cb.attr("_coreset_params_cls", m.attr("CoresetParamsLG"));
  cb.attr("model_cls", m.attr("LogisticRegression"));
  py::list types;
  for (const char* t : {"unified", "lightweight", "lightweight_per_feature"}) types.append(t);
  cb.attr("_estimator_types", types);
  vm::tsvc::CtorSpec spec;
  spec.cls = "CoresetTreeServiceLG";
  spec.keywords = vm::tsvc::keywords_full(true, true, true);
  spec.typed = {{"n_instances", 'i'}, {"max_memory_gb", 'i'}, {"n_classes", 'i'},
                {"node_train_function_params", 'd'}, {"chunk_sample_ratio", 'f'}};
  spec.estimation = true;
  vm::tsvc::def_ctor(cb, spec, "Create the service; nothing is read or built until a build.");
  cb.finish();
}

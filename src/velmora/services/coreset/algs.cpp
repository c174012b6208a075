// velmora.services.coreset.algs: the coreset services without a tree.
//
// Each class binds one model family to a coreset class, a parameter record
// and a model class over the non-tree service base; the classification
// services return coreset weights without their class weights on request,
// the decision-tree service probes its boosting library, and the k-means
// service seeds k-means with weighted k-means++ centres.
#include "interop/interop.hpp"
#include "interop/signed.hpp"
#include "velmora/services/_shared.hpp"

namespace {

using vm::ArgSpec;

// Builds, at import, the non-tree service classes as thin subclasses: class attributes name the
// coreset, parameter and model classes, and the inherited base methods are expected to use them.
// Three methods are overridden here: the classification get_coreset, the decision-tree constructor
// and the k-means fit. The module body first puts the imported names on the module, because
// vm::global looks them up by name, and then creates the classes in order of inheritance. The two
// class references are filled while their classes are built, and the method bodies read them later
// to call the parent implementation.
vm::ClassRefPtr g_classification;
vm::ClassRefPtr g_dtc;

// A method of a service class: real signature, Python's wording in call
// errors, further keywords (where taken) collected as `model_params`.
py::object service_method(const char* cls, const char* name, std::vector<ArgSpec> specs,
                          vm::SignedBody body, const char* doc, bool model_params = false) {
  return vm::make_signed_method(cls, name, std::move(specs), std::move(body), doc, model_params,
                                {vm::CallWording::python, "model_params"});
}

// Weights divided by each row's class weight (in the caller's labels), when
// the coreset parameters carry class weights.
py::object classification_get_coreset(std::vector<py::object>& v, py::dict&) {
  // The parent is looked up from the classification class, not from the type of self. For an LG or
  // DTC instance, a lookup from its own type would find this same method again and recurse without
  // end.
  py::object self = v[0];
  py::sequence res = vm::super(g_classification->get(), self).attr("get_coreset")();
  auto items = vm::unpack(res, 2);
  py::object idxs = items[0], weights = items[1];
  py::dict params = self.attr("coreset_params").attr("to_dict")();
  if (vm::truthy(v[1]) && params.contains("class_weight") && !params["class_weight"].is_none()) {
    py::object cw = params["class_weight"];
    py::object coreset = self.attr("coreset");
    // Indexing y_encoded with idxs puts the labels in the same order as the weights. They are
    // decoded because class_weight is keyed by the caller's labels.
    py::object labels = coreset.attr("_decode_classes")(coreset.attr("y_encoded")[idxs]);
    py::list ws;
    // A label absent from class_weight divides by 1.0 and so keeps its weight. With class_weight
    // {1: 4.0}, labels [1, 0] and weights [8, 3], the divisors are [4, 1] and the result is [2,
    // 3].
    for (auto label : labels) ws.append(cw.attr("get")(label, 1.0));
    py::object arr = vm::numpy().attr("array")(ws, "dtype"_a = "float64");
    // Plain division builds a new object, so the weights the parent returned are not changed in
    // place. The new reference is owned here, hence the steal below.
    PyObject* q = PyNumber_TrueDivide(weights.ptr(), arr.ptr());
    if (!q) throw py::error_already_set();
    weights = py::reinterpret_steal<py::object>(q);
  }
  return py::make_tuple(idxs, weights);
}

// The service base's keywords without `chunk_by`, and 5% of the rows as the
// default coreset size.
std::vector<ArgSpec> dtc_init_specs() {
  std::vector<ArgSpec> ps = vm::svc::base_ctor_specs();
  // This relies on chunk_by being the last of the base's specs. The others keep their positions,
  // which dtc_init reads by index.
  ps.pop_back();
  for (auto& p : ps)
    if (std::string(p.name) == "coreset_size") p.def = py::float_(0.05);
  return ps;
}

py::object dtc_init(std::vector<py::object>& v, py::dict&) {
  py::object self = v[0];
  // The class itself gets no model_cls, so each instance receives the probed one, before the
  // parent constructor runs and could need it.
  self.attr("model_cls") = vm::svc::probe_model_cls("Classifier");
  vm::super(g_dtc->get(), self)
      .attr("__init__")("data_manager"_a = v[1], "data_params"_a = v[2], "coreset_size"_a = v[3],
                        "coreset_params"_a = v[4], "sample_all"_a = v[5],
                        "working_directory"_a = v[6], "cache_dir"_a = v[7]);
  return py::none();
}

// The training step's parameters and the number of clusters.
std::vector<ArgSpec> kmeans_fit_internal_specs() {
  std::vector<ArgSpec> ps = vm::svc::fit_internal_specs(py::none());
  // Appended last, so it arrives as v[8] in kmeans_fit_internal; a spec added before it would
  // shift that index.
  ps.emplace_back("n_clusters", py::none());
  return ps;
}

// Settles the cluster count, computes weighted seeds for it, then fits a new or given model from
// those seeds. The preprocessing info and sparse threshold are only type-checked and do not affect
// the fit.
py::object kmeans_fit_internal(std::vector<py::object>& v, py::dict& model_params) {
  py::object self = v[0], X = v[1], y = v[2], weights = v[3], model = v[4];
  vm::check_dict("preprocessing_info", v[6], true);
  vm::check_float("sparse_threshold", v[7], true);
  py::object n_clusters = v[8];
  // A given model is seeded with its own number of clusters; with neither,
  // the model class's default count.
  if (n_clusters.is_none()) {
    // With neither a count nor a model, the default is read from the constructor's signature; for
    // scikit-learn's KMeans that is 8, so eight centres are seeded and the new model is built with
    // 8 as well.
    if (!model.is_none())
      n_clusters = model.attr("n_clusters");
    else
      n_clusters = vm::import("inspect")
                       .attr("signature")(self.attr("model_cls"))
                       .attr("parameters")["n_clusters"]
                       .attr("default");
  }
  // Read but not removed, so a model built below receives the same random_state through
  // model_params.
  py::object rs = model_params.contains("random_state") ? py::object(model_params["random_state"])
                                                         : py::object(py::none());
  py::sequence seeded = vm::global("kmeans_plusplus_w")("X"_a = X, "n_clusters"_a = n_clusters,
                                                    "w"_a = weights, "random_state"_a = rs);
  py::object centres = vm::unpack(seeded, 2)[0];
  if (model.is_none()) {
    // Checked only when a model is built here; a given model keeps its own settings, and
    // model_params is not applied to it.
    if (model_params.contains("n_init"))
      vm::raise(PyExc_TypeError,
                "n_init is fixed by the service: k-means is fitted once (n_init=1), from the "
                "weighted k-means++ centres of the coreset; leave n_init out of the model keywords");
    // The count must equal the number of seeded centres, since KMeans rejects an init array with a
    // different number of rows.
    model_params["n_clusters"] = n_clusters;
    model_params["n_init"] = 1;
    model = self.attr("model_cls")(**model_params);
  }
  // Set after construction so that new and given models share one path. A given model is changed
  // and fitted in place, and the same object is returned.
  model.attr("set_params")("init"_a = centres);
  model.attr("fit")(X, y, "sample_weight"_a = weights);
  return model;
}

// A null argument leaves its attribute unset, so the class inherits the value from its base. The
// extra hook runs before the class is finished, which lets it add methods.
void simple_service(py::module_& m, const char* name, py::object base, const char* coreset,
                    const char* params, py::object model, py::object supervised, const char* doc,
                    std::function<void(vm::ClassBuilder&)> extra = nullptr) {
  vm::ClassBuilder cb(m, name, py::make_tuple(base), doc);
  if (coreset) cb.attr("coreset_cls", vm::global(coreset));
  if (params) cb.attr("coreset_params_cls", vm::global(params));
  if (model) cb.attr("model_cls", model);
  // This tests for a null handle, not for Python truth: py::bool_(false) still sets the attribute
  // to False, while an empty py::object() skips it.
  if (supervised) cb.attr("_is_supervised", supervised);
  if (extra) extra(cb);
  cb.finish();
}

}  // namespace

VM_MODULE(algs, m) {
  m.doc() = "Coreset services without a tree: one coreset of all the data per service.";
  m.attr("DataManagerT") = vm::import("velmora.services._bristane").attr("DataManagerT");
  py::object cs = vm::import("velmora.core.coreset");
  for (const char* n : {"CoresetSVD", "CoresetPCA", "CoresetKMeans", "CoresetLG", "CoresetReg",
                        "CoresetDTC"})
    m.attr(n) = cs.attr(n);
  py::object extra = vm::import("velmora.core.sklearn_extra");
  // kmeans_plusplus_w is looked up by name at each k-means fit, so it has to stay on the module
  // after import.
  for (const char* n : {"WSVD", "WPCA", "kmeans_plusplus_w"}) m.attr(n) = extra.attr(n);
  m.attr("CoresetService") = vm::import("velmora.services.coreset._base").attr("CoresetService");
  py::object common = vm::import("velmora.services.common");
  for (const char* n : {"CoresetParams", "CoresetParamsSVD", "CoresetParamsPCA",
                        "CoresetParamsKMeans", "CoresetParamsLR", "CoresetParamsLG",
                        "CoresetParamsDTC"})
    m.attr(n) = common.attr(n);
  m.attr("DataParams") = vm::import("velmora.data").attr("DataParams");
  m.attr("telemetry") = vm::import("velmora.utils").attr("telemetry");
  m.attr("helpers") = vm::import("velmora.services.helpers");
  m.attr("np") = vm::numpy();
  m.attr("GradientBoostingClassifier") =
      vm::import("sklearn.ensemble").attr("GradientBoostingClassifier");
  m.attr("LogisticRegression") = vm::import("sklearn.linear_model").attr("LogisticRegression");
  m.attr("LinearRegression") = vm::import("sklearn.linear_model").attr("LinearRegression");
  m.attr("KMeans") = vm::import("sklearn.cluster").attr("KMeans");

  py::object base = m.attr("CoresetService");
  simple_service(m, "CoresetServiceSVD", base, "CoresetSVD", "CoresetParamsSVD", m.attr("WSVD"),
                 py::bool_(false), nullptr);
  {
    vm::ClassBuilder cb(m, "CoresetServiceClassification", py::make_tuple(base));
    g_classification = cb.ref();
    cb.attr("_is_supervised", py::bool_(true));
    cb.attr("is_classification", py::bool_(true));
    cb.raw("get_coreset",
           m.attr("telemetry")(service_method(
               "CoresetServiceClassification", "get_coreset",
               {{"self"}, {"inverse_class_weight", py::bool_(true)}}, &classification_get_coreset,
               "The coreset's row positions and weights; with `inverse_class_weight` the "
               "weights are divided by the class weights of the coreset parameters.")));
    // The class must be finished before the next statement reads it back as the base of the LG and
    // DTC services.
    cb.finish();
  }
  py::object clf = m.attr("CoresetServiceClassification");
  // The empty supervised argument lets this class inherit True from the classification service,
  // along with its get_coreset.
  simple_service(m, "CoresetServiceLG", clf, "CoresetLG", "CoresetParamsLG",
                 m.attr("LogisticRegression"), py::object(), nullptr);
  simple_service(m, "CoresetServiceDTC", clf, "CoresetDTC", "CoresetParamsDTC", py::object(),
                 py::object(), nullptr, [](vm::ClassBuilder& cb) {
                   g_dtc = cb.ref();
                   cb.raw("__init__", vm::global("telemetry")(service_method(
                                          "CoresetServiceDTC", "__init__", dtc_init_specs(),
                                          &dtc_init,
                                          "Create the service; the boosting library is probed "
                                          "now (XGBoost, LightGBM, CatBoost, scikit-learn).")));
                 });
  simple_service(m, "CoresetServicePCA", base, "CoresetPCA", "CoresetParamsPCA", m.attr("WPCA"),
                 py::bool_(false), "Subclass of CoresetService for PCA");
  simple_service(m, "CoresetServiceKMeans", base, "CoresetKMeans", "CoresetParamsKMeans",
                 m.attr("KMeans"), py::bool_(false), "Subclass of CoresetService for KMeans",
                 [](vm::ClassBuilder& cb) {
                   // The final true accepts further keywords, which reach the fit as model_params;
                   // random_state and the model's own options arrive that way.
                   cb.raw("_fit_internal",
                          service_method("CoresetServiceKMeans", "_fit_internal",
                                         kmeans_fit_internal_specs(), &kmeans_fit_internal,
                                         "Fit k-means on the coreset, seeded with weighted "
                                         "k-means++ centres.",
                                         true));
                 });
  // Supervised, but derived from the plain base and not from the classification service, so its
  // get_coreset has no class-weight step.
  simple_service(m, "CoresetServiceLR", base, "CoresetReg", "CoresetParamsLR",
                 m.attr("LinearRegression"), py::bool_(true),
                 "Subclass of CoresetService for linear regression");
}

// The public tree services: the names each module binds from its
// neighbours, the class over its mixins and the tree-service base, and its
// constructor (keyword-only arguments checked by exact type, the default
// model class probed among the installed libraries, estimation switches,
// then the tree-service base's constructor). Shared by the service modules
// (each compiles its own copy).
#pragma once

#include <string>
#include <vector>

#include "interop/interop.hpp"
#include "velmora/services/_docs.hpp"
#include "velmora/services/_shared.hpp"

namespace vm::tsvc {

// The constructor's docstring and annotations (each service module compiles
// this header once).
inline const DocRegistration kServiceDocs(svc::service_docs());

// A service constructor: its declaration (keywords only), the models it
// probes and whether it takes the estimation switch.
struct CtorPlan {
  std::string cls;                                   // class name
  Decl decl;                                         // self first, then the keywords
  const char* probe = nullptr;                       // "Classifier" / "Regressor": probe models
  bool estimation = false;                           // build_w_estimation and the OHE switch
};

// Whether the coreset parameters ask for estimation.
inline bool asks_for_estimation(py::handle coreset_params) {
  if (coreset_params.is_none()) return false;
  if (PyDict_Check(coreset_params.ptr()))
    return vm::truthy(coreset_params.attr("get")("enable_estimation", false));
  py::object base = vm::import("velmora.services.common").attr("CoresetParams");
  if (py::isinstance(coreset_params, base))
    return vm::truthy(coreset_params.attr("enable_estimation"));
  return false;
}

// Estimation works on one-hot encoded categories: force that method in the
// data parameters (a dict given by the caller is changed in place).
inline py::object force_ohe(py::object data_params) {
  if (data_params.is_none()) data_params = py::dict();
  py::object ce = vm::import("velmora.services.common").attr("CategoricalEncoding");
  py::object key = ce.attr("ENCODING_METHOD_KEY");
  py::object ohe = ce.attr("OHE");
  py::object method = data_params.attr("get")(key);
  int differs = method.is_none() ? 0 : PyObject_RichCompareBool(method.ptr(), ohe.ptr(), Py_NE);
  if (differs < 0) throw py::error_already_set();
  if (differs) {
    vm::import("velmora.utils")
        .attr("user_warning")(std::string("Categorical encoding method '") +
                              std::string(py::str(method)) +
                              "' unsupported in conjunction with estimation - defaulting to '" +
                              std::string(py::str(ohe)) + "'");
  }
  data_params[key] = ohe;
  return data_params;
}

inline void run_ctor(const CtorPlan& plan, const vm::ClassRefPtr& ref, py::args args,
                     py::kwargs kwargs) {
  const auto& specs = plan.decl.params;
  auto v = plan.decl.bind(args, kwargs);
  py::object self = v[0];
  auto at = [&](const char* name) -> py::object& { return v[plan.decl.at(name)]; };
  if (plan.probe) {
    py::object given = at("model_cls");
    if (!given.is_none()) {
      self.attr("user_set_model") = py::bool_(true);
      self.attr("model_cls") = given;
    } else {
      self.attr("model_cls") = svc::probe_model_cls(plan.probe);
    }
  }
  if (plan.estimation) {
    self.attr("build_w_estimation") = at("build_w_estimation");
    if (asks_for_estimation(at("coreset_params"))) at("data_params") = force_ohe(at("data_params"));
  }
  py::dict kw;
  for (std::size_t i = 1; i < specs.size(); ++i) {
    const std::string name = specs[i].name;
    if (name == "build_w_estimation") continue;
    kw[specs[i].name] = v[i];
  }
  // The probed (or given) class is on the instance already.
  if (plan.probe) kw["model_cls"] = py::none();
  vm::super(ref->get(), self).attr("__init__")(**kw);
  if (plan.estimation && vm::truthy(self.attr("build_w_estimation")))
    self.attr("coreset_params")[py::str("training")].attr("enable_estimation") = py::bool_(true);
}

// Binds the checked, telemetry-wrapped constructor on the class.
inline void def_ctor(vm::ClassBuilder& cb, CtorPlan plan, const char* doc) {
  auto ref = cb.ref();
  py::cpp_function cf(
      [plan, ref](py::args args, py::kwargs kwargs) {
        run_ctor(plan, ref, args, kwargs);
        return py::none();
      },
      py::name("init"));
  py::object m = vm::signed_method(cf, vm::signature_of(plan.decl), "__init__", plan.cls + ".__init__");
  if (doc) m.attr("__doc__") = py::str(vm::docstring(doc, plan.decl));
  cb.raw("__init__", vm::import("velmora.utils").attr("telemetry")(m));
}

inline Decl ctor_decl(const std::string& cls, bool sample_all, bool build_w_estimation,
                      bool n_classes, bool int_chunk_size) {
  return {cls + ".__init__",
          svc::tree_service_ctor_specs(sample_all, build_w_estimation, n_classes, int_chunk_size),
          CallWording::python};
}

using svc::bind_imports;

// One public tree service. Class names are names bound on the module.
struct ServiceClass {
  const char* name;
  std::vector<const char*> bases;     // in method resolution order
  const char* coreset_cls;
  const char* params_cls;
  const char* model_cls;              // nullptr: none at class level
  const char* doc;
  bool estimator_types = false;       // the estimators of the unified and lightweight algorithms
  bool ctor = false;                  // a constructor of its own (else the base's)
  bool sample_all = false;            // keyword `sample_all`
  bool estimation = false;            // keyword `build_w_estimation` and the OHE switch
  bool n_classes = false;             // keyword `n_classes`
  bool int_chunk_size = false;        // `chunk_size` exactly int (no per-purpose dict)
  const char* probe = nullptr;        // "Classifier" / "Regressor": the default model is probed

  ServiceClass(const char* name_, std::vector<const char*> bases_, const char* coreset,
               const char* params, const char* model, const char* doc_)
      : name(name_), bases(std::move(bases_)), coreset_cls(coreset), params_cls(params),
        model_cls(model), doc(doc_) {}
};

inline const char* const kThreadsNote =
    "Threads: a service holds one lock around every public method that reads or changes its "
    "trees (builds, partial builds, updates, removals, coresets, samples, fit, predict, "
    "estimators, save). A call from another thread waits for the running one, so it sees the "
    "trees as they were before a change or after it, never half built.";

inline void define_service(py::module_& m, const ServiceClass& s) {
  py::list bases;
  for (const char* b : s.bases) bases.append(m.attr(b));
  const std::string doc = std::string(s.doc) + "\n\n" + kThreadsNote;
  vm::ClassBuilder cb(m, s.name, py::tuple(bases), doc.c_str());
  cb.attr("_coreset_cls", m.attr(s.coreset_cls));
  cb.attr("_coreset_params_cls", m.attr(s.params_cls));
  if (s.model_cls) cb.attr("model_cls", m.attr(s.model_cls));
  if (s.estimator_types) {
    py::list types;
    for (const char* t : {"unified", "lightweight", "lightweight_per_feature"}) types.append(t);
    cb.attr("_estimator_types", types);
  }
  if (s.ctor) {
    CtorPlan plan;
    plan.cls = s.name;
    plan.decl = ctor_decl(s.name, s.sample_all, s.estimation, s.n_classes, s.int_chunk_size);
    plan.probe = s.probe;
    plan.estimation = s.estimation;
    def_ctor(cb, plan, "Create the service; nothing is read or built until a build.");
  }
  py::object cls = cb.finish();
  // One lock per service around every public method (see the class doc).
  vm::import("velmora.services.coreset_tree._base").attr("_lock_public_methods")(cls);
}

}  // namespace vm::tsvc

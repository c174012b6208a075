// The coreset-parameter records of the services and the fold iterator of the
// tuning data.
//
// A record keeps the settings of one coreset class as ordinary attributes.
// `to_dict()` gives the keywords that coreset class accepts (fields left None
// are not passed on), `to_json()` a JSON-ready form the constructor accepts
// back.
#include "interop/interop.hpp"

namespace py = pybind11;

namespace vm::services {

namespace {

// Settings every coreset class takes, with their defaults.
struct CommonField {
  const char* name;
  const char* text_default;  // nullptr: None
};
const CommonField kCommon[] = {
    {"random_state", nullptr}, {"det_weights_behaviour", "auto"}, {"deterministic_size", nullptr}};

py::object default_of(const CommonField& f) {
  return f.text_default ? py::object(py::str(f.text_default)) : py::object(py::none());
}

py::list str_list(py::handle seq) {
  py::list out;
  for (auto e : seq) out.append(e);
  return out;
}

// A class-weight mapping given as a list of [label, weight] pairs (the JSON
// form) becomes a dict again.
py::object class_weight_in(py::object v) {
  if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
    py::dict d;
    for (auto pair : v) {
      auto kv = vm::unpack(pair, 2);
      d[kv[0]] = kv[1];
    }
    return d;
  }
  return v;
}

// JSON-ready value: numpy scalars and arrays as plain numbers and lists,
// tuples as lists, numpy dtypes and scalar types by name.
py::object plain(py::handle v) {
  py::object np = vm::numpy();
  if (py::isinstance(v, np.attr("ndarray"))) return plain(v.attr("tolist")());
  if (py::isinstance(v, np.attr("generic"))) return v.attr("item")();
  if (py::isinstance(v, np.attr("dtype"))) return v.attr("name");
  if (PyType_Check(v.ptr()) &&
      PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(v.ptr()),
                       reinterpret_cast<PyTypeObject*>(np.attr("generic").ptr())))
    return np.attr("dtype")(v).attr("name");
  if (PyDict_Check(v.ptr())) {
    py::dict out;
    for (auto kv : py::reinterpret_borrow<py::dict>(v)) out[plain(kv.first)] = plain(kv.second);
    return out;
  }
  if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
    py::list out;
    for (auto e : v) out.append(plain(e));
    return out;
  }
  return py::reinterpret_borrow<py::object>(v);
}

py::object random_state_json(py::handle v) {
  py::object np = vm::numpy();
  if (v.is_none()) return py::none();
  if (py::isinstance(v, np.attr("random").attr("Generator")) ||
      py::isinstance(v, np.attr("random").attr("RandomState")))
    return py::none();  // a generator's state is not kept across a save
  return plain(v);
}

// `qualname`: the constructor's name in call errors.
void params_init(const std::string& qualname, py::object self, py::args args, py::kwargs kwargs) {
  vm::reject_positional(qualname.c_str(), args);
  py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(self));
  py::dict kw = vm::call_kwargs(kwargs);
  self.attr("algorithm") =
      kw.contains("algorithm") ? py::object(kw.attr("pop")("algorithm")) : cls.attr("_algorithm_default");
  for (const auto& f : kCommon)
    self.attr(f.name) = kw.contains(f.name) ? py::object(kw.attr("pop")(f.name)) : default_of(f);
  self.attr("enable_estimation") =
      kw.contains("enable_estimation") ? py::object(kw.attr("pop")("enable_estimation")) : py::object(py::bool_(false));
  for (auto name : cls.attr("_fields")) {
    py::str n = py::reinterpret_borrow<py::str>(name);
    py::object v = kw.contains(n) ? py::object(kw.attr("pop")(n)) : py::object(py::none());
    if (std::string(n) == "class_weight") v = class_weight_in(v);
    self.attr(n) = v;
  }
  py::list extras;
  for (auto kv : kw) {
    self.attr(py::reinterpret_borrow<py::str>(kv.first)) = kv.second;
    extras.append(kv.first);
  }
  self.attr("_extras") = extras;
}

py::dict params_to_dict(py::object self) {
  py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(self));
  py::dict out;
  out["algorithm"] = self.attr("algorithm");
  for (const auto& f : kCommon) {
    py::object v = self.attr(f.name);
    // The coreset classes take a fractional deterministic size only.
    if (std::string(f.name) == "deterministic_size" && vm::is_exact_int(v)) v = py::float_(v);
    out[f.name] = v;
  }
  if (vm::truthy(cls.attr("_with_estimation"))) out["enable_estimation"] = self.attr("enable_estimation");
  py::object dropped = cls.attr("_dropped_keys")(self);
  auto put = [&](py::handle name) {
    if (dropped.contains(name)) return;
    py::object v = self.attr(name);
    if (!v.is_none()) out[name] = v;
  };
  for (auto name : cls.attr("_fields")) put(name);
  for (auto name : self.attr("_extras")) put(name);
  return out;
}

py::dict params_to_json(py::object self) {
  py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(self));
  py::dict out;
  out["algorithm"] = plain(self.attr("algorithm"));
  out["random_state"] = random_state_json(self.attr("random_state"));
  out["det_weights_behaviour"] = plain(self.attr("det_weights_behaviour"));
  out["deterministic_size"] = plain(self.attr("deterministic_size"));
  out["enable_estimation"] = plain(self.attr("enable_estimation"));
  for (auto name : cls.attr("_fields")) {
    py::object v = self.attr(name);
    if (std::string(py::str(name)) == "class_weight" && !v.is_none() && py::hasattr(v, "items")) {
      // Pairs keep integer labels through JSON, whose keys are text.
      py::list pairs;
      for (auto kv : v.attr("items")()) {
        auto p = vm::unpack(kv, 2);
        py::list pair;
        pair.append(plain(p[0]));
        pair.append(plain(p[1]));
        pairs.append(pair);
      }
      out[name] = pairs;
    } else {
      out[name] = plain(v);
    }
  }
  for (auto name : self.attr("_extras")) out[name] = plain(self.attr(name));
  return out;
}

py::object params_repr(py::object self) {
  std::string s = vm::type_name(self) + "(";
  bool first = true;
  for (auto kv : params_to_json(self)) {
    if (!first) s += ", ";
    first = false;
    s += std::string(py::str(kv.first)) + "=" + vm::repr(kv.second);
  }
  return py::str(s + ")");
}

// The constructor's signature: every setting by keyword with its default,
// then the extra keywords passed on to the coreset class.
// The constructor of record class `name`: keywords only.
void def_record_init(vm::ClassBuilder& cb, const char* name, py::object signature) {
  const std::string qualname = std::string(name) + ".__init__";
  cb.def_init_signed(signature, [qualname](py::object self, py::args args, py::kwargs kwargs) {
    params_init(qualname, self, args, kwargs);
  });
}

py::object record_signature(py::object algorithm, const std::vector<const char*>& fields) {
  std::vector<vm::ArgSpec> ps{{"self"}, {"algorithm", algorithm, true}};
  for (const auto& f : kCommon) ps.emplace_back(f.name, default_of(f), true);
  ps.emplace_back("enable_estimation", py::bool_(false), true);
  for (const char* f : fields) ps.emplace_back(f, py::none(), true);
  return vm::signature_of(ps, "kwargs");
}

py::object make_record(py::module_& m, const char* name, py::tuple bases, py::object algorithm,
                       std::vector<const char*> fields, bool estimation, const char* doc,
                       py::object dropped_keys) {
  vm::ClassBuilder cb(m, name, bases, doc);
  def_record_init(cb, name, record_signature(algorithm, fields));
  py::list fl;
  for (const char* f : fields) fl.append(py::str(f));
  cb.attr("_algorithm_default", algorithm);
  cb.attr("_fields", py::tuple(fl));
  cb.attr("_with_estimation", py::bool_(estimation));
  if (dropped_keys) cb.raw("_dropped_keys", dropped_keys);
  return cb.finish();
}

}  // namespace

// The JSON-ready form of a value, for the other records of the module.
py::object json_ready(py::handle v) { return plain(v); }

void register_coreset_params(py::module_& m) {
  py::object builtins = vm::builtins();
  // Base record: the methods live here, the subclasses only name their
  // algorithm, fields and whether estimation settings are passed on.
  vm::ClassBuilder base(m, "CoresetParams", py::tuple(), "Settings of a service's coreset class.");
  base.attr("_algorithm_default", py::none());
  base.attr("_fields", py::tuple());
  base.attr("_with_estimation", py::bool_(false));
  def_record_init(base, "CoresetParams", record_signature(py::none(), {}));
  base.def("to_dict", &params_to_dict,
           "The keywords of the coreset class: settings left None are not passed on.");
  base.def("to_json", &params_to_json,
           "A JSON-ready form of every setting, accepted back by the constructor.");
  base.def("__repr__", &params_repr);
  // Keys `to_dict` leaves out for the record's current settings.
  base.def_staticmethod("_dropped_keys", [](py::object) { return py::set(); }, py::arg("self"));
  py::object Base = base.finish();

  auto rec = [&](const char* name, const char* alg, std::vector<const char*> fields, bool est,
                 const char* doc, py::object drop = py::object()) {
    return make_record(m, name, py::make_tuple(Base), py::str(alg), std::move(fields), est, doc,
                       drop);
  };
  rec("CoresetParamsDTC", "unified", {"class_weight", "fair", "dtype"}, true,
      "Settings of the decision-tree classification coreset.");
  // The fourth flavour of the regression coreset takes no dtype.
  py::object dtr_drop = builtins.attr("staticmethod")(py::cpp_function(
      [](py::object self) {
        py::set s;
        if (py::str(self.attr("algorithm")).equal(py::str("dtr_method_4"))) s.add(py::str("dtype"));
        return s;
      },
      py::name("_dropped_keys"), py::arg("self")));
  rec("CoresetParamsDTR", "dtr_method_1", {"dtype", "scoring_type", "preset_k"}, false,
      "Settings of the decision-tree regression coreset.", dtr_drop);
  rec("CoresetParamsLG", "unified", {"class_weight", "fair", "dtype"}, true,
      "Settings of the logistic-regression coreset.");
  rec("CoresetParamsLR", "svd", {"dtype"}, false, "Settings of the linear-regression coreset.");
  rec("CoresetParamsPCA", "svd", {"n_components"}, false, "Settings of the PCA coreset.");
  rec("CoresetParamsSVD", "svd", {"n_components"}, false, "Settings of the SVD coreset.");
  rec("CoresetParamsKMeans", "lightweight", {}, true, "Settings of the k-means coreset.");
}

void register_fold_iterator(py::module_& m) {
  vm::ClassBuilder cb(m, "FoldIterator", py::tuple(),
                      "Fixed (train positions, validation positions) folds, usable as `cv`.");
  cb.def_init([](py::object self, py::object folds) { self.attr("folds") = str_list(folds); },
              py::arg("folds"));
  cb.def(
      "split",
      [](py::object self, py::object, py::object, py::object) {
        return py::iter(self.attr("folds"));
      },
      py::arg("X") = py::none(), py::arg("y") = py::none(), py::arg("groups") = py::none(),
      "Yields the (train positions, validation positions) pairs; the arguments are ignored.");
  cb.def(
      "get_n_splits",
      [](py::object self, py::object, py::object, py::object) { return py::len(self.attr("folds")); },
      py::arg("X") = py::none(), py::arg("y") = py::none(), py::arg("groups") = py::none(),
      "The number of folds.");
  cb.def("__iter__", [](py::object self) { return py::iter(self.attr("folds")); });
  cb.def("__len__", [](py::object self) { return py::len(self.attr("folds")); });
  cb.finish();
}

}  // namespace vm::services

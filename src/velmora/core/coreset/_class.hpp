// One definition of a coreset class: a CoresetSpec says what the class is made
// of (constructor parameters, algorithm -> sensitivity function, estimators,
// the calling form of the sensitivity function and the few class-specific
// steps), and define_coreset() builds the class attributes, the constructor
// and `sensitivity` from it.
//
//   vm::coreset::CoresetSpec s("CoresetSVD", "unsupervised");
//   s.params = ...; s.algorithms = ...;
//   vm::ClassBuilder cb = vm::coreset::define_coreset(m, std::move(s));
//   cb.def(...);      // methods of the class's own
//   cb.finish();
//
// Constructor, in this order: positional arguments refused ("__init__() takes
// exactly 1 positional argument (2 given)") unless a parameter may be given
// by position; arguments bound (unknown keywords collected); exact-type
// checks; the base constructor with the keywords marked `to_base`; the
// attributes; the algorithm and estimation checks; the collected keywords
// checked against the parameters of the chosen algorithm's function (a
// function taking **kwargs accepts any); `_algorithm` and `sensitivity_kwargs`
// stored; the class's own step.
//
// `sensitivity`: the function of `self.algorithm` (looked up on its module at
// every call, so a replaced function is the one called), a copy of the
// stored keywords per call (or the stored dictionary itself where the class
// keeps its edits), the class's own step, "return_info" for an estimable
// algorithm, estimation from the stored information when asked, the call,
// and the result (the estimation pair split when estimation is enabled).
#pragma once

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "interop/interop.hpp"

namespace vm {
namespace coreset {

namespace py = pybind11;

using vm::Check;  // the type check of a parameter (None passes where the default is None)

struct InitParam {
  const char* name;
  py::object def;
  Check check = Check::none;
  bool to_base = false;     // passed to the base constructor by keyword
  bool store = false;       // kept as the instance attribute of its name
  bool positional = false;  // may be given by position
};

// How sensitivities of new rows are estimated from the stored information.
enum class Estimate { none, unified, lightweight, lightweight_per_feature };

struct Algorithm {
  const char* name;
  const char* function;          // name of the sensitivity function
  const char* module = nullptr;  // its module; nullptr: the class's own
  Estimate estimate = Estimate::none;
  // Collected keywords that never reach the function: accepted at
  // construction and taken out of the keywords of every call (after the
  // class's own step, which may read them).
  std::vector<const char*> dropped = {};
  bool offered = true;  // listed in `_possible_sensitivities` (else reachable only by a later change)
};

// The sensitivity function's arguments that come from the call.
enum class Arg { X, y, w, random_state };

struct Call {
  py::object self, X, y, w, estimate;
  py::object algorithm;  // self.algorithm
  const Algorithm* entry = nullptr;
  py::object function;
  py::object kw;        // the keywords of this call: a fresh dict, or the stored mapping
  py::dict supplied;    // keywords the class adds itself (before the stored ones)
};

struct CoresetSpec {
  CoresetSpec(const char* name_, const char* coreset_type_)
      : name(name_), coreset_type(coreset_type_) {}
  const char* name;
  const char* coreset_type;
  const char* doc = nullptr;   // the class's docstring
  std::vector<InitParam> params;  // in the order the signature shows them
  std::vector<Algorithm> algorithms;
  std::vector<const char*> estimators = {};  // non-empty: an `enable_estimation` parameter
  std::vector<const char*> unions = {};
  int is_classification = -1;  // -1: not set by the constructor
  // What a coreset tree asks of the class: sparse features densified before
  // they reach it; the "unified" algorithm switched to the "cleaning" solver
  // in a tree optimized for cleaning.
  bool dense_features_only = false;
  bool cleaning_solver = false;
  // The capsule of the class's native sensitivity (see _native.hpp), the
  // attribute `native_attr` of module `native_module` (nullptr: the class's
  // own); nullptr: none.
  const char* native_attr = nullptr;
  const char* native_module = nullptr;
  // An unknown algorithm: "Sensitivity must be in [...]", or, with a prefix,
  // prefix + "[...], found " + the algorithm.
  const char* unknown_at_init = nullptr;
  const char* unknown_at_call = nullptr;

  // `sensitivity`
  const char* sensitivity_doc = "one sensitivity per row of X.";
  bool y_required = false;
  std::vector<Arg> positional = {Arg::X, Arg::w};
  std::vector<Arg> by_keyword = {};             // passed by keyword, under their names
  const char* algorithm_keyword = nullptr;      // the algorithm passed under this keyword
  bool keeps_stored_edits = false;              // edits stay in `sensitivity_kwargs`
  bool stored_replace_supplied = false;         // else "f() got multiple values for ..."
  bool dict_display_wording = false;            // "'int' object is not a mapping"
  bool keeps_function = false;                  // `sensitivity_f` set to the function
  const char* estimate_unified_module = nullptr;      // nullptr: the class's own module
  const char* estimate_lightweight_module = nullptr;

  std::function<void(py::object self, py::dict& kept)> init_step;
  std::function<void(Call&)> prepare;
  std::function<py::object(Call&, py::object result)> result;
};

// The `algorithm` parameter (exactly a str).
inline InitParam algorithm_param(const char* def, bool positional = false) {
  return {"algorithm", py::str(def), Check::str, false, false, positional};
}

// `params` followed by what the base constructor takes by keyword:
// `random_state` and, with `sampling`, `det_weights_behaviour` and
// `deterministic_size`.
inline std::vector<InitParam> with_base_params(std::vector<InitParam> params,
                                               bool sampling = true) {
  params.push_back({"random_state", py::none(), Check::none, true});
  if (sampling) {
    params.push_back({"det_weights_behaviour", py::str("auto"), Check::str, true});
    params.push_back({"deterministic_size", py::none(), Check::float_, true});
  }
  return params;
}

namespace detail {

using vm::contains;

inline py::list name_list(const std::vector<const char*>& names) {
  py::list out;
  for (const char* s : names) out.append(py::str(s));
  return out;
}

[[noreturn]] inline void raise_unknown(py::handle self, const char* prefix, py::handle alg) {
  py::object possible = self.attr("_possible_sensitivities");
  if (!prefix) vm::raise(PyExc_ValueError, "Sensitivity must be in " + vm::repr(possible));
  vm::raise(PyExc_ValueError,
            prefix + vm::repr(possible) + ", found " + std::string(py::str(alg)));
}

// Looked up at every call (not cached), so a replaced module or function is
// the one called.
inline py::object module_of(const char* name) {
  return name ? py::module_::import(name) : vm::this_module();
}

inline const Algorithm* find(const CoresetSpec& s, py::handle alg) {
  if (!PyUnicode_Check(alg.ptr())) return nullptr;
  const std::string a = py::str(alg);
  for (const auto& entry : s.algorithms)
    if (a == entry.name) return &entry;
  return nullptr;
}

inline py::object function_of(const Algorithm& a) {
  return module_of(a.module).attr(a.function);
}

// Collected keywords the chosen function cannot take are refused as the
// interpreter refuses an unexpected keyword of the constructor.
inline void check_collected(const CoresetSpec& s, const Algorithm& a, const py::dict& extra) {
  if (extra.empty()) return;
  py::object params;
  try {
    params = vm::import("inspect").attr("signature")(function_of(a)).attr("parameters");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    return;  // no readable signature: the call decides
  }
  for (py::handle p : params.attr("values")())
    if (py::int_(p.attr("kind")).cast<int>() == 4) return;  // **kwargs
  for (auto item : extra) {
    const std::string key = py::str(item.first);
    bool ok = false;
    for (const char* n : a.dropped) ok = ok || key == n;
    if (!ok && params.contains(item.first))
      ok = py::int_(params[item.first].attr("kind")).cast<int>() != 0;
    if (!ok)
      vm::raise(PyExc_TypeError, std::string(s.name) +
                                     ".__init__() got an unexpected keyword argument '" + key +
                                     "'");
  }
}

// The keywords of one call: a fresh dict of the stored ones.
inline py::dict stored_copy(const CoresetSpec& s, py::handle kw) {
  if (s.dict_display_wording) {
    if (kw.is_none())
      vm::raise(PyExc_TypeError, "argument after ** must be a mapping, not NoneType");
    if (!PyDict_Check(kw.ptr()) && !py::hasattr(kw, "keys"))
      vm::raise(PyExc_TypeError, "'" + vm::type_name(kw) + "' object is not a mapping");
    py::dict d;
    if (PyDict_Merge(d.ptr(), kw.ptr(), 1) < 0) throw py::error_already_set();
    return d;
  }
  return vm::keywords_copy(kw);
}

inline py::object arg_value(const Call& c, Arg a) {
  switch (a) {
    case Arg::X: return c.X;
    case Arg::y: return c.y;
    case Arg::w: return c.w;
    default: return c.self.attr("random_state");
  }
}

inline const char* arg_name(Arg a) {
  switch (a) {
    case Arg::X: return "X";
    case Arg::y: return "y";
    case Arg::w: return "w";
    default: return "random_state";
  }
}

inline py::object estimate(const CoresetSpec& s, Call& c) {
  c.self.attr("_check_estimation_requirements")();
  py::object info = c.self.attr("estimation_params_");
  switch (c.entry->estimate) {
    case Estimate::unified:
      return module_of(s.estimate_unified_module)
          .attr("estimate_unified")(c.X, c.y, "d_dict"_a = info, "w"_a = c.w);
    case Estimate::lightweight:
    case Estimate::lightweight_per_feature:
      return module_of(s.estimate_lightweight_module)
          .attr("estimate_lightweight")(
              "X"_a = c.X, "w"_a = c.w, "mu"_a = info[py::str("mu")],
              "w_sum"_a = info[py::str("w_sum")], "di_sum"_a = info[py::str("di_sum")],
              "per_feature"_a = py::bool_(c.entry->estimate == Estimate::lightweight_per_feature));
    default:
      vm::raise(PyExc_ValueError, "Sensitivities cannot be estimated for algorithm " +
                                      std::string(py::str(c.algorithm)));
  }
}

}  // namespace detail

// `a, b = obj` with the interpreter's messages.
inline std::pair<py::object, py::object> unpack_pair(py::handle obj) {
  PyObject* it = PyObject_GetIter(obj.ptr());
  if (!it) {
    PyErr_Clear();
    vm::raise(PyExc_TypeError, "cannot unpack non-iterable " + vm::type_name(obj) + " object");
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  std::vector<py::object> items;
  while (items.size() < 3) {
    PyObject* x = PyIter_Next(iter.ptr());
    if (!x) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    items.push_back(py::reinterpret_steal<py::object>(x));
  }
  if (items.size() > 2) vm::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  if (items.size() < 2)
    vm::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " +
                                    std::to_string(items.size()) + ")");
  return {items[0], items[1]};
}

// With estimation enabled the result is (sensitivities, information): the
// information is stored with the algorithm that produced it.
inline py::object split_estimation(const Call& c, py::object result) {
  if (!vm::truthy(c.self.attr("enable_estimation"))) return result;
  auto pair = unpack_pair(result);
  c.self.attr("estimation_params_") = pair.second;
  c.self.attr("_estimation_algorithm_used") = c.algorithm;
  return pair.first;
}

// `union(coresets)` of the classes with estimation: the coresets (a list, all
// prepared with the same algorithm and estimation algorithm; the instance's
// own algorithm is not compared) have their unified information merged by
// `union_unified` of `module` (nullptr: the class's own) when the algorithm is
// "unified"; the instance then estimates with its algorithm. With
// `require_information` a coreset without information is refused by its
// position in the list.
inline py::object union_estimation(py::object self, py::object coresets, const char* module,
                                   bool require_information) {
  vm::check_list("coresets", coresets);
  py::object algorithm = self.attr("algorithm");
  if (!detail::contains(self.attr("_possible_unions"), algorithm))
    vm::raise(PyExc_NotImplementedError,
              "union for " + std::string(py::str(algorithm)) + " does not exist yet");
  py::list list = py::reinterpret_borrow<py::list>(coresets);
  for (const char* attr : {"algorithm", "_estimation_algorithm_used"}) {
    py::object first;
    for (auto c : list) {
      py::object a = py::getattr(c, attr, py::none());
      if (!first) first = a;
      const int ne = PyObject_RichCompareBool(a.ptr(), first.ptr(), Py_NE);
      if (ne < 0) throw py::error_already_set();
      if (ne)
        vm::raise(PyExc_ValueError,
                  "All provided coresets must have been prepared with the same sensitivity "
                  "algorithm");
    }
  }
  if (PyUnicode_Check(algorithm.ptr()) && std::string(py::str(algorithm)) == "unified") {
    py::list infos;
    std::size_t i = 0;
    for (auto c : list) {
      py::object info = py::getattr(c, "estimation_params_", py::none());
      if (require_information && info.is_none())
        vm::raise(PyExc_ValueError, "This coreset holds no estimation information: coresets[" +
                                        std::to_string(i) + "]");
      infos.append(info);
      ++i;
    }
    self.attr("estimation_params_") = detail::module_of(module).attr("union_unified")(infos);
  }
  self.attr("enable_estimation") = py::bool_(true);
  self.attr("_estimation_algorithm_used") = algorithm;
  return self;
}

// Sets or removes an entry of the call's keywords.
inline void set_kw(Call& c, const char* key, py::handle value) {
  if (PyObject_SetItem(c.kw.ptr(), py::str(key).ptr(), value.ptr()) < 0)
    throw py::error_already_set();
}
inline py::object pop_kw(Call& c, const char* key) {
  py::str k(key);
  if (!detail::contains(c.kw, k)) return py::object();
  py::object v = c.kw[k];
  if (PyObject_DelItem(c.kw.ptr(), k.ptr()) < 0) throw py::error_already_set();
  return v;
}

// The classification coresets whose sensitivities are the unified and the
// lightweight ones, with estimation and the union of unified information
// (the functions on `module`, nullptr: the class's own): the logistic-
// regression coreset and the decision-tree classification coreset. The edits
// of `sensitivity` (per_feature, the class weights taken out, return_info)
// stay in `sensitivity_kwargs`; a later call behaves the same.
inline CoresetSpec unified_family(const char* name, const char* module) {
  CoresetSpec s(name, "classification");
  // `fair` is accepted and ignored.
  s.params = with_base_params({algorithm_param("unified"),
                               {"enable_estimation", py::bool_(false), Check::none, false, true}});
  s.params.insert(s.params.begin() + 3, {"fair", py::none()});
  // Class weights do not reach the lightweight sensitivity.
  s.algorithms = {{"unified", "sensitivity_unified", module, Estimate::unified},
                  {"lightweight", "sensitivity_lg_lightweight", module, Estimate::lightweight,
                   {"class_weight"}},
                  {"lightweight_per_feature", "sensitivity_lg_lightweight", module,
                   Estimate::lightweight_per_feature, {"class_weight"}}};
  s.estimators = {"unified", "lightweight", "lightweight_per_feature"};
  s.unions = {"unified"};
  s.is_classification = 1;
  s.cleaning_solver = true;
  s.native_attr = "_native_unified";
  s.native_module = module;
  s.positional = {};
  s.by_keyword = {Arg::X, Arg::y, Arg::w};
  s.keeps_stored_edits = true;
  s.sensitivity_doc =
      "one sensitivity per row; with estimate, estimated from the\nstored estimation information.";
  return s;
}

// Called with the finished class: the class offers its native sensitivity
// (the capsule define_coreset stored, see _native.hpp) for the steps it has
// now. CoresetBase.build takes the native road only while an instance's
// compute_sensitivities, sensitivity and sample are these very objects, so a
// subclass, a patched class or instance keeps its own steps.
inline void offer_native_sensitivity(py::handle cls) {
  py::object cap = py::getattr(cls, "_native_sensitivity", py::none());
  if (!PyCapsule_CheckExact(cap.ptr())) return;
  py::list entry;
  entry.append(cap);
  for (const char* name : {"compute_sensitivities", "sensitivity", "sample"}) {
    PyObject* f = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), py::str(name).ptr());
    if (!f) return;
    entry.append(py::reinterpret_borrow<py::object>(f));
  }
  cls.attr("_native_sensitivity") = py::tuple(entry);
}

// The builder of the class (derived from CoresetBase) with its attributes,
// constructor and `sensitivity`; methods of the class's own follow, then
// finish().
inline ClassBuilder define_coreset(py::module_& m, CoresetSpec spec_in) {
  // Lives as long as the class (the process).
  const CoresetSpec* s = new CoresetSpec(std::move(spec_in));
  ClassBuilder cb(m, s->name,
                  py::make_tuple(vm::import_attr("velmora.core.coreset._base", "CoresetBase")),
                  s->doc);
  auto ref = cb.ref();
  cb.attr("_coreset_type", py::str(s->coreset_type));
  std::vector<const char*> names;
  for (const auto& a : s->algorithms)
    if (a.offered) names.push_back(a.name);
  cb.attr("_possible_sensitivities", detail::name_list(names));
  if (!s->estimators.empty()) cb.attr("_possible_estimators", detail::name_list(s->estimators));
  if (!s->unions.empty()) cb.attr("_possible_unions", detail::name_list(s->unions));
  cb.attr("_dense_features_only", py::bool_(s->dense_features_only));
  cb.attr("_unified_cleaning_solver", py::bool_(s->cleaning_solver));
  if (s->native_attr)
    cb.attr("_native_sensitivity", detail::module_of(s->native_module).attr(s->native_attr));

  // The constructor's declaration: self, the parameters, **sensitivity_kwargs.
  Decl init{std::string(s->name) + ".__init__", {{"self"}}, CallWording::python_kw_count,
            "sensitivity_kwargs"};
  bool any_positional = false;
  for (const auto& p : s->params) {
    init.params.emplace_back(p.name, p.def, !p.positional, p.check);
    any_positional = any_positional || p.positional;
  }
  cb.def_init_signed(
      vm::signature_of(init),
      [s, ref, init, any_positional](py::object self, py::args args, py::kwargs kwargs) {
        if (!any_positional) vm::reject_positional("__init__", args);
        py::dict extra;
        auto v = init.bind(vm::prepend(self, args), kwargs, &extra);
        py::object algorithm, enable_estimation;
        py::dict base_kw;
        for (std::size_t i = 0; i < s->params.size(); ++i) {
          const auto& p = s->params[i];
          if (p.to_base) base_kw[p.name] = v[i + 1];
          if (std::string(p.name) == "algorithm") algorithm = v[i + 1];
          if (std::string(p.name) == "enable_estimation") enable_estimation = v[i + 1];
        }
        PyObject* r = PyObject_Call(vm::super(ref->get(), self).attr("__init__").ptr(),
                                    py::tuple().ptr(), base_kw.ptr());
        if (!r) throw py::error_already_set();
        Py_DECREF(r);
        if (s->is_classification >= 0)
          self.attr("is_classification") = py::bool_(s->is_classification == 1);
        for (std::size_t i = 0; i < s->params.size(); ++i)
          if (s->params[i].store) self.attr(s->params[i].name) = v[i + 1];
        if (enable_estimation) self.attr("estimation_params_") = py::none();

        const Algorithm* entry = detail::find(*s, algorithm);
        if (!entry || !detail::contains(self.attr("_possible_sensitivities"), algorithm))
          detail::raise_unknown(self, s->unknown_at_init, algorithm);
        if (enable_estimation && vm::truthy(enable_estimation)) {
          py::object est = self.attr("_possible_estimators");
          if (!detail::contains(est, algorithm))
            vm::raise(PyExc_ValueError, "For estimation, `algorithm` must be one of " +
                                            vm::repr(est) + ", found " +
                                            std::string(py::str(algorithm)));
        }
        detail::check_collected(*s, *entry, extra);
        self.attr("_algorithm") = algorithm;
        self.attr("sensitivity_kwargs") = extra;
        if (s->init_step) s->init_step(self, extra);
      });

  const bool estimates = !s->estimators.empty();
  Decl sensitivity{std::string(s->name) + ".sensitivity",
                   {{"self"},
                    {"X"},
                    {"y", s->y_required ? py::object() : py::object(py::none())},
                    {"w", py::none()}},
                   CallWording::python_kw_count};
  if (estimates) sensitivity.params.emplace_back("estimate", py::bool_(false));
  // The summary: the class's description of the result, capitalised.
  std::string doc = s->sensitivity_doc;
  if (!doc.empty()) doc[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(doc[0])));
  cb.def_decl(
      "sensitivity", std::move(sensitivity),
      [s, estimates](std::vector<py::object>& v, py::dict&) -> py::object {
        py::object self = v[0];
        Call c;
        c.self = self;
        c.X = v[1];
        c.y = v[2];
        c.w = v[3];
        c.estimate = estimates ? v[4] : py::object(py::bool_(false));
        c.algorithm = self.attr("algorithm");
        c.entry = detail::find(*s, c.algorithm);
        if (!c.entry) detail::raise_unknown(self, s->unknown_at_call, c.algorithm);
        c.function = detail::function_of(*c.entry);
        if (s->keeps_function) self.attr("sensitivity_f") = c.function;
        py::object stored = self.attr("sensitivity_kwargs");
        if (s->keeps_stored_edits) {
          if (!PyMapping_Check(stored.ptr()) || !py::hasattr(stored, "keys"))
            vm::raise(PyExc_TypeError,
                      "argument after ** must be a mapping, not " + vm::type_name(stored));
          c.kw = stored;
        } else {
          c.kw = detail::stored_copy(*s, stored);
        }
        if (s->prepare) s->prepare(c);
        // The per-feature lightweight algorithm says so to its function.
        if (c.entry->estimate == Estimate::lightweight_per_feature)
          set_kw(c, "per_feature", py::bool_(true));
        for (const char* key : c.entry->dropped) pop_kw(c, key);
        if (estimates && detail::contains(self.attr("_possible_estimators"), c.algorithm))
          set_kw(c, "return_info", self.attr("enable_estimation"));
        if (vm::truthy(c.estimate)) return detail::estimate(*s, c);

        py::tuple pos(s->positional.size());
        for (std::size_t i = 0; i < s->positional.size(); ++i)
          pos[i] = detail::arg_value(c, s->positional[i]);
        py::dict call;
        for (Arg a : s->by_keyword) call[detail::arg_name(a)] = detail::arg_value(c, a);
        if (s->algorithm_keyword) call[s->algorithm_keyword] = c.algorithm;
        for (auto item : c.supplied) call[item.first] = item.second;
        py::dict stored_now =
            s->keeps_stored_edits ? vm::keywords_copy(c.kw) : py::reinterpret_borrow<py::dict>(c.kw);
        for (auto item : stored_now) {
          if (!s->stored_replace_supplied && call.contains(item.first)) {
            std::string fname = py::str(py::getattr(c.function, "__name__", py::str("function")));
            vm::raise(PyExc_TypeError, fname + "() got multiple values for keyword argument '" +
                                           std::string(py::str(item.first)) + "'");
          }
          call[item.first] = item.second;
        }
        PyObject* res = PyObject_Call(c.function.ptr(), pos.ptr(), call.ptr());
        if (!res) throw py::error_already_set();
        py::object result = py::reinterpret_steal<py::object>(res);
        if (s->result) return s->result(c, result);
        return estimates ? split_estimation(c, result) : result;
      },
      doc.c_str());
  return cb;
}

}  // namespace coreset
}  // namespace vm

// Small helpers shared by the sensitivity estimator modules.
#pragma once

#include <string>

#include "interop/interop.hpp"

namespace vm {
namespace estimator {

namespace py = pybind11;

[[noreturn]] inline void raise_expected_dict(py::handle v) {
  PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "dict", Py_TYPE(v.ptr())->tp_name);
  throw py::error_already_set();
}

// A dictionary result (or None, which the next lookup then refuses).
inline void check_dict_result(py::handle v) {
  if (!v.is_none() && !PyDict_CheckExact(v.ptr())) raise_expected_dict(v);
}

inline py::object deepcopy(py::handle v) { return vm::import_attr("copy", "deepcopy")(v); }

// `cls(**data)`: the constructor's own signature decides which keys pass.
// (Any callable: also a class method given its keywords.)
inline py::object construct_from(py::handle cls, py::handle data) {
  PyObject* args = PyTuple_New(0);
  if (!args) throw py::error_already_set();
  PyObject* r = PyObject_Call(cls.ptr(), args, data.ptr());
  Py_DECREF(args);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// Setting tests shared by the class-level builders.
struct Settings {
  double percent_step, adjustment_strength;
};
inline Settings check_settings(py::object percent_step, py::object percent_n_steps,
                               py::object sliding_window_size, py::object adjust_threshold,
                               py::object adjustment_strength) {
  Settings st;
  st.percent_step = vm::as_f64(percent_step);
  vm::check_int("percent_n_steps", percent_n_steps);
  vm::check_int("sliding_window_size", sliding_window_size, true);
  vm::check_int("adjust_threshold", adjust_threshold);
  st.adjustment_strength = vm::as_f64(adjustment_strength);
  return st;
}

// The builder of an estimator class derived from SensitivityEstimatorBase
// (bound on the module too), with the sensitivities it expects and whether
// its tables are per class.
inline vm::ClassBuilder estimator_builder(py::module_& m, const char* name, const char* doc,
                                          std::vector<std::string> expected,
                                          bool requires_classes) {
  py::object base = vm::import_attr("velmora.core.estimator._base", "SensitivityEstimatorBase");
  m.attr("SensitivityEstimatorBase") = base;
  vm::ClassBuilder cb(m, name, py::make_tuple(base), doc);
  cb.attr("_expected_sensitivities", py::cast(expected));
  cb.attr("_requires_classes", py::bool_(requires_classes));
  return cb;
}

// The constructor parameters of an estimator class: its own (`own`, after
// self), then the settings that go to the base constructor.
inline std::vector<vm::ArgSpec> with_settings_params(std::vector<vm::ArgSpec> own) {
  own.insert(own.begin(), vm::ArgSpec("self"));
  own.push_back({"sampling_ratios"});
  own.push_back({"history", py::none()});
  own.push_back({"sliding_window_size", py::none()});
  own.push_back({"adjust_threshold", py::int_(1000000)});
  own.push_back({"auto_adjust", py::bool_(true)});
  own.push_back({"adjustment_strength", py::float_(0.1)});
  own.push_back({"adjust_history", py::none()});
  own.push_back({"random_state", py::none()});
  return own;
}

// The settings of a bound constructor call, from `v[first]` (sampling_ratios)
// on: checked, handed to the base constructor, and `sampling_ratios` kept.
inline void init_settings(const vm::ClassRefPtr& ref, py::object self,
                          const std::vector<py::object>& v, std::size_t first) {
  py::object sampling_ratios = v[first], history = v[first + 1],
             sliding_window_size = v[first + 2], adjust_threshold = v[first + 3],
             auto_adjust = v[first + 4], adjustment_strength = v[first + 5],
             adjust_history = v[first + 6], random_state = v[first + 7];
  vm::check_dict("sampling_ratios", sampling_ratios);
  vm::check_dict("history", history, true);
  vm::check_int("sliding_window_size", sliding_window_size, true);
  vm::check_int("adjust_threshold", adjust_threshold);
  const double strength = vm::as_f64(adjustment_strength);
  vm::check_dict("adjust_history", adjust_history, true);
  vm::super(ref->get(), self)
      .attr("__init__")("sampling_ratios"_a = sampling_ratios, "history"_a = history,
                        "sliding_window_size"_a = sliding_window_size,
                        "adjust_threshold"_a = adjust_threshold, "auto_adjust"_a = auto_adjust,
                        "adjustment_strength"_a = py::float_(strength),
                        "adjust_history"_a = adjust_history, "random_state"_a = random_state);
  self.attr("sampling_ratios") = sampling_ratios;
}

// The body of `from_sensitivities`: the settings checked, the sampling-ratio
// tables made from the per-class sensitivities that `per_class` gives, and
// the estimator constructed with `own` (its estimation information) and the
// settings.
template <typename F>
inline py::object from_tables(py::object cls, F per_class, py::dict own, py::object percent,
                              py::object percent_step, py::object percent_n_steps,
                              py::object sliding_window_size, py::object adjust_threshold,
                              py::object auto_adjust, py::object adjustment_strength,
                              py::object random_state) {
  Settings st = check_settings(percent_step, percent_n_steps, sliding_window_size,
                               adjust_threshold, adjustment_strength);
  py::object tables = cls.attr("_tables_from_sensitivities")(
      "sensitivities_dict"_a = per_class(), "percent"_a = percent,
      "percent_step"_a = st.percent_step, "percent_n_steps"_a = percent_n_steps,
      "random_state"_a = random_state, "requires_classes"_a = cls.attr("_requires_classes"));
  own["sampling_ratios"] = tables;
  own["auto_adjust"] = auto_adjust;
  own["adjust_threshold"] = adjust_threshold;
  own["adjustment_strength"] = py::float_(st.adjustment_strength);
  own["sliding_window_size"] = sliding_window_size;
  own["random_state"] = random_state;
  return construct_from(cls, own);
}

// `to_dict` and the class method `from_dict` of an estimator class: the
// base's dictionary form, to which `to_lists(self, res)` adds the class's
// estimation information as plain lists (`as_lists`), and back, where
// `to_arrays(data)` turns it into arrays again (`as_arrays`) before the
// estimator is constructed from the dictionary.
template <typename ToLists, typename ToArrays>
inline void def_dict_form(vm::ClassBuilder& cb, ToLists to_lists, ToArrays to_arrays) {
  auto ref = cb.ref();
  cb.def(
      "to_dict",
      [ref, to_lists](py::object self, py::object as_lists, py::object include_adjust_history) {
        py::object res = vm::super(ref->get(), self)
                             .attr("to_dict")("as_lists"_a = as_lists,
                                              "include_adjust_history"_a = include_adjust_history);
        check_dict_result(res);
        if (vm::truthy(as_lists)) to_lists(self, res);
        return res;
      },
      py::arg("as_lists") = true, py::arg("include_adjust_history") = false);
  cb.def_classmethod(
      "from_dict",
      [to_arrays](py::object cls, py::object data, py::object as_arrays) {
        vm::check_dict("data", data);
        if (vm::truthy(as_arrays)) {
          data = cls.attr("_to_arrays_dict")("data"_a = data);
          check_dict_result(data);
          to_arrays(data);
        }
        return construct_from(cls, data);
      },
      py::arg("data"), py::arg("as_arrays") = true,
      "An estimator restored from its dictionary form.");
}

// The class method `from_coreset` of an estimator class: the built coreset
// and its sensitivities are checked, and `from_sensitivities` gets the
// keywords that `info_keywords` makes of a copy of the coreset's estimation
// information (so the estimator never shares arrays with the coreset). A
// given `y` is warned about with `y_warning` when there is one.
template <typename F>
inline void def_from_coreset(vm::ClassBuilder& cb, const char* y_warning, F info_keywords) {
  cb.def_classmethod(
      "from_coreset",
      [y_warning, info_keywords](py::object cls, py::object coreset, py::object sensitivities,
                                 py::object y, py::object percent, py::object percent_step,
                                 py::object percent_n_steps, py::object sliding_window_size,
                                 py::object adjust_threshold, py::object auto_adjust,
                                 py::object adjustment_strength, py::object random_state) {
        Settings st = check_settings(percent_step, percent_n_steps, sliding_window_size,
                                     adjust_threshold, adjustment_strength);
        if (y_warning && !y.is_none()) vm::warn(y_warning);
        auto checked = vm::unpack(cls.attr("_check_before_tables")(
            "coreset"_a = coreset, "sensitivities"_a = sensitivities, "y"_a = y), 3);
        py::dict kw = info_keywords(deepcopy(checked[0].attr("estimation_params_")));
        kw["sensitivities"] = checked[1];
        kw["y"] = checked[2];
        kw["percent"] = percent;
        kw["percent_step"] = py::float_(st.percent_step);
        kw["percent_n_steps"] = percent_n_steps;
        kw["sliding_window_size"] = sliding_window_size;
        kw["adjust_threshold"] = adjust_threshold;
        kw["auto_adjust"] = auto_adjust;
        kw["adjustment_strength"] = py::float_(st.adjustment_strength);
        kw["random_state"] = random_state;
        return construct_from(cls.attr("from_sensitivities"), kw);
      },
      py::arg("coreset"), py::arg("sensitivities") = py::none(), py::arg("y") = py::none(),
      py::arg("percent") = 1, py::arg("percent_step") = 0.1, py::arg("percent_n_steps") = 5,
      py::arg("sliding_window_size") = py::none(), py::arg("adjust_threshold") = 1000000,
      py::arg("auto_adjust") = true, py::arg("adjustment_strength") = 0.1,
      py::arg("random_state") = py::none(),
      "An estimator made from the estimation information and sensitivities of a built coreset.");
}

}  // namespace estimator
}  // namespace vm

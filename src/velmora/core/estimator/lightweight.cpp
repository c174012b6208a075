// Lightweight sensitivity estimator: scores new rows against the mean row, the
// distance sum and the weight sum that a "lightweight" (or per-feature) coreset
// kept. All rows form one class; whether the estimate runs per feature follows
// from the form of the stored distance sum alone.
#include "interop/interop.hpp"
#include "velmora/core/estimator/_estimator_common.hpp"

namespace py = pybind11;
using namespace vm::estimator;

namespace {

// Binds the estimator class that keeps mu, di_sum and w_sum as attributes and passes them to
// estimate_lightweight whenever rows are scored. from_coreset picks these three out of the copied
// coreset information and calls from_sensitivities, which builds the sampling-ratio tables under
// the default class and then runs the constructor. Both estimate methods go through estimate_rows,
// which reads the attributes afresh, so a changed attribute counts from the next call. Labels are
// accepted for a uniform signature but do not enter the result.
const char* const kYWarning =
    "y will be ignored in lightweight estimator. Provide it as class 0 in other functions";

// The type of di_sum is the switch: an ndarray means per feature, while a float or a plain list
// does not. Code that stores di_sum must therefore keep its form as well as its value.
bool per_feature(py::object self) {
  return py::isinstance(self.attr("di_sum"), vm::import_attr("numpy", "ndarray"));
}

py::object estimate_rows(py::object self, py::object X, py::object w) {
  return vm::global("estimate_lightweight")(
      X, "w"_a = w, "mu"_a = self.attr("mu"), "w_sum"_a = self.attr("w_sum"),
      "di_sum"_a = self.attr("di_sum"), "per_feature"_a = py::bool_(per_feature(self)));
}

}  // namespace

VM_MODULE(lightweight, m) {
  m.doc() = "Lightweight sensitivity estimator.";
  // Names taken from other modules, resolved at first access (looked up on
  // this module at every use, so they can be replaced).
  vm::def_lazy_attrs(m, {{"estimate_lightweight", "velmora.core.coreset.ystravel",
                          "estimate_lightweight"},
                         {"_to_python_obj", "velmora.core.tiskwold", "_to_python_obj"},
                         {"CoresetBase", "velmora.core.coreset._base", "CoresetBase"}});

  // The two names and the false flag become class attributes. from_tables reads the flag back from
  // the class when it has the sampling-ratio tables made.
  vm::ClassBuilder cb = estimator_builder(
      m, "SensitivityEstimatorLightweight",
      "Estimates lightweight sensitivities of new rows from a coreset's mean row, distance sum "
      "and weight sum.",
      {"lightweight", "lightweight_per_feature"}, false);
  auto ref = cb.ref();

  // Bound like a Python function, so call errors read as Python's.
  cb.def_init_decl({"SensitivityEstimatorLightweight.__init__",
                    with_settings_params({{"mu"}, {"di_sum"}, {"w_sum"}})},
                   [ref](std::vector<py::object>& v, py::dict&) {
        // v follows the declared parameters: self, mu, di_sum and w_sum take 0 to 3, so the
        // settings start at 4 (sampling_ratios) and end at 11 (random_state). Another parameter of
        // the class's own would shift the start passed to init_settings.
        py::object self = v[0];
        self.attr("mu") = v[1];
        self.attr("di_sum") = v[2];
        self.attr("w_sum") = v[3];
        init_settings(ref, self, v, 4);
      });

  cb.def_property_readonly(
      "per_feature", [](py::object self) { return per_feature(self); },
      "Check if lightweight is per feature");

  // y is dropped here but has to stay in the signature, because from_coreset passes it as a
  // keyword in each call.
  cb.def_classmethod(
      "from_sensitivities",
      [](py::object cls, py::object mu, py::object di_sum, py::object w_sum,
         py::object sensitivities, py::object /*y*/, py::object percent,
         py::object percent_step, py::object percent_n_steps, py::object sliding_window_size,
         py::object adjust_threshold, py::object auto_adjust, py::object adjustment_strength,
         py::object random_state) {
        py::dict own;
        own["mu"] = mu;
        own["di_sum"] = di_sum;
        own["w_sum"] = w_sum;
        // from_tables calls this only after the settings have passed their checks. It wraps the
        // sensitivities as a dictionary with one entry, the form the table builder takes for
        // classes too. Capturing by reference is fine because the call ends before this method
        // returns.
        auto per_class = [&] {
          py::dict sensitivities_dict;
          sensitivities_dict[cls.attr("_DEFAULT_CLASS")] = sensitivities;
          return sensitivities_dict;
        };
        return from_tables(cls, per_class, own, percent, percent_step, percent_n_steps,
                           sliding_window_size, adjust_threshold, auto_adjust,
                           adjustment_strength, random_state);
      },
      py::arg("mu"), py::arg("di_sum"), py::arg("w_sum"), py::arg("sensitivities"),
      py::arg("y") = py::none(), py::arg("percent") = 1, py::arg("percent_step") = 0.1,
      py::arg("percent_n_steps") = 5, py::arg("sliding_window_size") = py::none(),
      py::arg("adjust_threshold") = 1000000, py::arg("auto_adjust") = true,
      py::arg("adjustment_strength") = 0.1, py::arg("random_state") = py::none(),
      "An estimator whose sampling-ratio tables come from the given sensitivities and lightweight estimation information.");

  def_from_coreset(cb, kYWarning, [](py::object info) {
    py::dict kw;
    // Only these keys are passed on, as from_sensitivities would refuse an unknown keyword. A key
    // absent from the coreset's information raises KeyError.
    for (const char* key : {"mu", "di_sum", "w_sum"}) kw[key] = info[key];
    return kw;
  });

  cb.def_classmethod(
      "_key_to_class",
      [ref](py::object cls, py::object data) {
        // The result of the base method is not used and the caller's own dictionary is returned,
        // so the base's work shows only as far as it changes data in place.
        vm::check_dict("data", data);
        // Only the default class exists here; the base restores its own keys.
        vm::super(ref->get(), cls).attr("_key_to_class")("data"_a = data);
        return data;
      },
      py::arg("data"));

  def_dict_form(
      cb,
      [](py::object self, py::object res) {
        // Runs only with as_lists, after the base has made its form, and writes the three values
        // over whatever res holds under these keys.
        py::object conv = vm::global("_to_python_obj");
        for (const char* key : {"mu", "di_sum", "w_sum"}) res[key] = conv(self.attr(key));
      },
      [](py::object data) {
        py::object np = vm::numpy();
        py::object mu = data["mu"];
        data["mu"] = np.attr("asarray")(mu);
        // Only lists are converted, because per_feature goes by the type. A di_sum of 3.5 stays a
        // float and the estimator is not per feature; [1.0, 2.5] becomes an array and it is.
        // Calling asarray on 3.5 would give a zero-dimensional ndarray and turn the per-feature
        // mode on.
        for (const char* key : {"di_sum", "w_sum"}) {
          py::object v = data[key];
          if (PyList_Check(v.ptr())) data[key] = np.attr("asarray")(v);
        }
      });

  cb.def(
      "estimate",
      [](py::object self, py::object X, py::object /*y*/, py::object w) {
        return estimate_rows(self, X, w);
      },
      py::arg("X"), py::arg("y") = py::none(), py::arg("w") = py::none(),
      "Estimated sensitivities of new rows, from the stored estimation information.");

  cb.def(
      "estimate_one",
      [](py::object self, py::object X, py::object /*y*/, py::object w) {
        // A single row without a weight counts as weight 1.0, whereas estimate passes None
        // through.
        if (w.is_none()) w = py::float_(1.0);
        py::object res = estimate_rows(self, X, w);
        // The row goes through the same call as many rows do, so the result is indexed and its
        // first element is the answer.
        return py::object(res[py::int_(0)]);
      },
      py::arg("X"), py::arg("y") = py::none(), py::arg("w") = py::none(),
      "The estimated sensitivity of a single new row.");

  cb.finish();
}

// Decision-tree regression coreset: its flavours turn the continuous target
// into class labels (KDE minima or scored k-means clusters), take the
// classification sensitivities of those labels, and sample the rows as a
// classification coreset over the derived labels.
#include <string>

#include "ollivane__shared.hpp"
#include "velmora/core/coreset/_class.hpp"

namespace py = pybind11;
using namespace ollivane_detail;

namespace {

// The algorithm table, `sample`, the `y` getter and the result hook compare against these same
// constants, so a renamed flavour stays consistent between them.
constexpr const char* kMethod1 = "dtr_method_1";
constexpr const char* kMethod2 = "dtr_method_2";
constexpr const char* kMethod3 = "dtr_method_3";
constexpr const char* kMethod4 = "dtr_method_4";

// Gives an empty string for anything that is not a Python str, so comparing an odd `algorithm`
// value with a flavour name is simply false and does not throw.
std::string name_of(py::handle alg) {
  return PyUnicode_Check(alg.ptr()) ? std::string(py::str(alg)) : std::string();
}

// Overrides the base class's `sample`: checks a few arguments, then delegates with a keyword set
// chosen by the flavour. The classification flag sent on follows from `algorithm`, not from the
// caller's argument.
py::object sample(const vm::ClassRefPtr& ref, py::object self, py::object coreset_size,
                  py::object deterministic_size, py::object sample_all, py::object class_size,
                  py::object minimum_size, py::object fair, py::object order,
                  py::object keep_duplicates, py::object sum_to_previous,
                  py::object as_classification, py::object det_weights_behaviour,
                  py::object random_state) {
  (void)sample_all, (void)minimum_size, (void)as_classification;
  vm::check_float("deterministic_size", deterministic_size, true);
  vm::check_dict("class_size", class_size, true);
  vm::check_str("order", order);
  vm::check_str("det_weights_behaviour", det_weights_behaviour);
  // Lookup starts above the class held by `ref`. Asking `self` for `sample` would find this
  // override again and recurse without end.
  py::object base_sample = vm::super(ref->get(), self).attr("sample");
  py::object result;
  // The partition flavour has no derived labels, so its rows are sampled as plain regression rows
  // and `fair` is not passed. The other flavours sample with `as_classification` true, over the
  // labels kept in `y_encoded`.
  if (name_of(self.attr("algorithm")) == kMethod3)
    result = base_sample("coreset_size"_a = coreset_size, "deterministic_size"_a = deterministic_size,
                         "order"_a = order, "keep_duplicates"_a = keep_duplicates,
                         "sum_to_previous"_a = sum_to_previous, "random_state"_a = random_state,
                         "det_weights_behaviour"_a = det_weights_behaviour,
                         "as_classification"_a = false);
  else
    result = base_sample("coreset_size"_a = coreset_size, "deterministic_size"_a = deterministic_size,
                         "fair"_a = fair, "order"_a = order, "keep_duplicates"_a = keep_duplicates,
                         "sum_to_previous"_a = sum_to_previous, "random_state"_a = random_state,
                         "det_weights_behaviour"_a = det_weights_behaviour,
                         "as_classification"_a = true);
  // None and tuples pass through unchanged; any other type from the base call becomes a TypeError
  // that names it.
  if (!result.is_none() && !PyTuple_Check(result.ptr()))
    vm::raise(PyExc_TypeError,
              "sampling must give a tuple or None, got " + vm::type_name(result));
  return result;
}

}  // namespace

// Fills the spec first, lets `define_coreset` build the class from it, then adds the `y` property
// and the `sample` override before `finish` closes the builder.
void ollivane_add_dtr(py::module_& m) {
  namespace cs = vm::coreset;
  cs::CoresetSpec s("CoresetDTR", "regression");
  s.doc = "Coreset for decision-tree regression.\n\n"
          "CoresetDTR(*, algorithm='dtr_method_1', random_state=None, det_weights_behaviour='auto',\n"
          "           deterministic_size=None, **sensitivity_kwargs)\n\n"
          "The target is turned into class labels by the minima of its kernel density\n"
          "('dtr_method_1': ISJ bandwidth, 'dtr_method_2': Silverman's) or by scored k-means\n"
          "clusters ('dtr_method_4'); the rows get the classification sensitivities of those\n"
          "labels and are sampled per label.";
  s.params = cs::with_base_params({cs::algorithm_param(kMethod1)});
  // The partition sensitivity is refused at construction; its code path stays.
  s.algorithms = {{kMethod1, "sensitivity_dtc_y_clust_kde_isj"},
                  {kMethod2, "sensitivity_dtc_y_clust_kde_silverman"},
                  {kMethod4, "sensitivity_dtc_y_clust_d_b"},
                  {kMethod3, "sensitivity_partition"}};
  // Relies on the partition entry being last in the list above. An entry appended after it would
  // be the one withheld instead.
  s.algorithms.back().offered = false;
  s.is_classification = 0;
  // Gives every new instance the attribute, so reading `y` before a build reaches the ValueError
  // in the getter and not an AttributeError.
  s.init_step = [](py::object self, py::dict&) { self.attr("y_encoded") = py::none(); };
  // Same order as the leading parameters of the KDE sensitivity functions: X, y, weights,
  // random_state.
  s.positional = {cs::Arg::X, cs::Arg::y, cs::Arg::w, cs::Arg::random_state};
  // The flavours give (sensitivities, derived labels); the partition has no labels.
  s.result = [](cs::Call& c, py::object result) -> py::object {
    auto parts = cs::unpack_pair(result);
    // Keeps the derived labels on the instance as a side effect, while the caller gets the
    // sensitivities alone. The partition flavour stores None, whatever the second item of its pair
    // is.
    c.self.attr("y_encoded") =
        std::string(c.entry->name) == kMethod3 ? py::object(py::none()) : parts.second;
    return parts.first;
  };
  s.sensitivity_doc = "the chosen flavour's sensitivity of every row.";
  // The spec is moved from here, so every field has to be set above this line.
  vm::ClassBuilder cb = cs::define_coreset(m, std::move(s));
  auto ref = cb.ref();

  // Returns the derived class labels, not the continuous target. The partition case is tested
  // first because its `y_encoded` is None too, and the advice to call `.build()` would not help
  // there.
  cb.def_property_readonly("y", [](py::object self) -> py::object {
    if (name_of(self.attr("algorithm")) == kMethod3)
      vm::raise(PyExc_ValueError, "y labels are not used with this sensitivity");
    py::object labels = self.attr("y_encoded");
    if (labels.is_none()) vm::raise(PyExc_ValueError, "Call `.build()` or `.sensitivity()` before");
    return labels;
  });


  // The lambda holds its own copy of `ref`, since `sample` needs the class for its super lookup
  // long after this function has returned. All arguments are keyword-only.
  cb.def(
      "sample",
      [ref](py::object self, py::object coreset_size, py::object deterministic_size,
            py::object sample_all, py::object class_size, py::object minimum_size, py::object fair,
            py::object order, py::object keep_duplicates, py::object sum_to_previous,
            py::object as_classification, py::object det_weights_behaviour,
            py::object random_state) {
        return sample(ref, self, coreset_size, deterministic_size, sample_all, class_size,
                      minimum_size, fair, order, keep_duplicates, sum_to_previous,
                      as_classification, det_weights_behaviour, random_state);
      },
      py::kw_only(), py::arg("coreset_size") = py::none(),
      py::arg("deterministic_size") = py::none(), py::arg("sample_all") = py::none(),
      py::arg("class_size") = py::none(), py::arg("minimum_size") = py::none(),
      py::arg("fair") = "training", py::arg("order") = "sort",
      py::arg("keep_duplicates") = false, py::arg("sum_to_previous") = false,
      py::arg("as_classification") = false, py::arg("det_weights_behaviour") = "keep",
      py::arg("random_state") = py::none());
  cb.finish();
}

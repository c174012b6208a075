// Declarations shared by the translation units of velmora.core.coreset._base.
#pragma once

#include "interop/interop.hpp"
#include "velmora/core/coreset/_native.hpp"

namespace vm {
namespace coreset_base {

namespace py = pybind11;

// Arguments of CoresetBase.sample (both call forms).
struct SampleArgs {
  py::object X, w, replace, coreset_size, deterministic_size;
  bool keep_duplicates = false, sum_to_previous = false;
  py::object order, det_weights_behaviour, sample_all, class_size, minimum_size, class_weight;
  py::object random_state, as_classification;
};

// CoresetBase.sample: returns (idxs, weights) and stores them on `self`
// (for a pair of sizes: two lists of k arrays, nothing stored).
py::object sample(py::object self, const SampleArgs& a);

// The keywords of a sample call as SampleArgs (false: a keyword that is not
// text).
bool sample_args_of(py::dict kw, SampleArgs& a);

// The sensitivities of the rows by the class's native sensitivity and the
// draw of `a`, in one section without the GIL; sets what
// compute_sensitivities and sample set and gives sample's result. False
// (nothing set, no random number drawn) when the road does not take the
// call.
bool native_build(py::object self, const vm::coreset::NativeSensitivity& ns, py::object X,
                  py::object y, py::object w, const SampleArgs& a, py::object& result);

// CoresetBase.get_cleaning_samples.
py::tuple cleaning_samples(py::object self, py::object size, py::object class_size,
                           py::object sample_all);

// A numpy Generator from an int seed, None, a Generator or a legacy RandomState.
py::object to_generator(py::object random_state);

}  // namespace coreset_base
}  // namespace vm

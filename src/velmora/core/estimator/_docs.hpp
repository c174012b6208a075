// The docstrings and annotations of the sensitivity estimators' public
// methods; each estimator module registers the table in its
// <module>__docs.cpp unit.
#pragma once

#include <vector>

#include "interop/interop.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vm::estimator_docs {

// Holds the texts that document the estimators' public methods: parameter rows looked up by name,
// an entry per method with its return type and meaning, and a test for the qualified names
// concerned. table() joins the three by storing the address of the glossary and of the test, so a
// parameter such as w_sum is described once however many methods take it. Both tables are built on
// first use and then stay in place for later callers.
inline const std::vector<ParamDoc>& glossary() {
  // table() keeps a pointer to this vector, so it has to outlive the call. As a local static of an
  // inline function it is one object for the whole program, whichever unit asks first.
  static const std::vector<ParamDoc> g{
      {"d", "dict", "The per-class estimation state: class label -> {'D_inv', 'n_components', 'w_sum'}."},
      {"mu", "np.ndarray", "The weighted mean row of the data the estimator stands for."},
      {"di_sum", "float", "The total distance of the rows to their mean."},
      {"w_sum", "float", "The total weight of the rows."},
      {"sampling_ratios", "dict", "The sampling-ratio tables (for classes, with the key 'classes')."},
      {"history", "Optional[dict]", "The history kept for adjustment (see sliding_window_size)."},
      {"sliding_window_size", "Optional[int]", "How much history is kept for adjustment."},
      {"adjust_threshold", "int", "After how many samples an adjustment runs."},
      {"auto_adjust", "bool", "True: the estimator adjusts by itself, else only when asked."},
      {"adjustment_strength", "float", "How strong an adjustment is."},
      {"adjust_history", "Optional[dict]", "The record of past adjustments; estimating does not need it."},
      {"random_state", "Union[int, np.random.Generator, None]", "An integer seed, a numpy Generator or None."},
      {"X", "np.ndarray", "The rows (one row for estimate_one)."},
      {"y", "Optional[np.ndarray]", "The class labels of the rows (one label for estimate_one)."},
      {"w", "Optional[np.ndarray]", "The row weights."},
      {"coreset", "CoresetBase", "A coreset built with estimation enabled, whose estimation information the estimator takes."},
      {"sensitivities", "Optional[np.ndarray]", "Sensitivities of rows, from which the sampling-ratio tables are built."},
      {"percent", "Union[float, dict]", "The expected percentage of rows to be sampled."},
      {"percent_step", "float", "The step between the further percentages for which tables are computed."},
      {"percent_n_steps", "int", "How many further percentages are computed on each side of percent."},
      {"data", "dict", "A dictionary form made by to_dict."},
      {"as_arrays", "bool", "True: the lists of the form become numpy arrays."},
      {"as_lists", "bool", "True: arrays are written as plain lists (a form that can be written as text)."},
      {"include_adjust_history", "bool", "True: the record of past adjustments is written too."},
      {"file", "Union[str, os.PathLike]", "The file to write or read."},
      {"as_json", "bool", "True: the estimator is written as JSON, else pickled."},
      {"return_filepath", "bool", "True: the path of the written file is returned as well."},
  };
  return g;
}

// True for members of the estimator classes only. 20 is the length of "SensitivityEstimator" and
// must change with that prefix. "SensitivityEstimatorUnified.estimate" passes;
// "SensitivityEstimatorUnified" has no dot and fails. A name shorter than the prefix just compares
// unequal, since compare() clamps the length.
inline bool documents(const std::string& qualname) {
  return qualname.compare(0, 20, "SensitivityEstimator") == 0 && qualname.find('.') != std::string::npos;
}

inline const DocTable& table() {
  // The values are matched to the fields of DocTable by position, so their order matters. The
  // warning about left-out trailing fields is switched off in this header, so a field added to the
  // struct will not be reported here.
  static const DocTable t{
      &glossary(),
      {
          {"estimate", nullptr, {}, {"np.ndarray", "One sensitivity per row."}},
          {"estimate_one", nullptr, {}, {"float", "The sensitivity of the row."}},
          {"from_coreset", nullptr, {}, {"SensitivityEstimatorBase", "A new estimator."}},
          {"from_sensitivities", nullptr, {}, {"SensitivityEstimatorBase", "A new estimator."}},
          {"from_dict", nullptr, {}, {"SensitivityEstimatorBase", "A new estimator."}},
          {"to_dict", "The dictionary form of the estimator.", {}, {"dict", "The dictionary form."}},
          {"save", nullptr, {}, {"Any", "None, or with return_filepath the path of the written file."}},
          {"load", nullptr, {}, {"SensitivityEstimatorBase", "The loaded estimator."}},
      },
      &documents,
      true};
  return t;
}

}  // namespace vm::estimator_docs

#pragma GCC diagnostic pop

// The docstrings and annotations of the coreset classes' public methods:
// declared types and meanings of their parameters, results and errors. Each
// coreset module registers the table in its <module>__docs.cpp unit.
#pragma once

#include <vector>

#include "interop/interop.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vm::coreset_docs {

// Each parameter name has one entry here, with its annotation and meaning, so a parameter that
// several methods share is described once. Names are unique in the list. A method whose parameter
// differs carries its own entry in table(): sample lists deterministic_size as a float, a dict or
// None, while the entry here allows a float or None.
inline const std::vector<ParamDoc>& glossary() {
  // A static local is built on the first call, and later calls get the same vector. As the
  // function is inline, the units that include the header share that one object instead of each
  // holding a copy.
  static const std::vector<ParamDoc> g{
      // construction
      {"algorithm", "str", "The sensitivity algorithm (one of the class's possible sensitivities)."},
      {"enable_estimation", "bool", "Keep the information that sensitivity estimation needs."},
      {"random_state", "Union[int, np.random.Generator, None]",
       "An int seeds a new numpy Generator, a Generator is used directly; None: fresh entropy."},
      {"det_weights_behaviour", "str",
       "How the weights of the deterministically taken rows are set: 'keep' or 'auto'."},
      {"deterministic_size", "Optional[float]",
       "The share of the coreset taken deterministically (the most sensitive rows); None: "
       "none."},
      {"fair", "Union[str, bool, None]", "Fairness of the sample across classes."},
      {"is_classification", "bool", "Whether the coreset samples per class."},
      {"sensitivity_kwargs", "Any", "Further keywords, passed on to the sensitivity function."},
      {"coreset_size", "Union[int, float, dict, None]",
       "The sample size: a count, a fraction of the rows, or per-class sizes."},
      {"replace", "bool", "Whether rows are drawn with replacement."},
      {"n_components", "Optional[int]", "The number of components the sensitivities account for."},
      {"k", "int", "The number of components of the factorization."},
      {"uniform", "bool", "True: rows are drawn uniformly, else by sensitivity."},
      {"nmf_kwargs", "Any", "Further keywords for the factorization model."},
      // data
      {"X", "np.ndarray", "The rows (a 2-D numeric array, dense or sparse)."},
      {"y", "Optional[np.ndarray]", "The targets, one per row (None for unsupervised data)."},
      {"w", "Optional[np.ndarray]", "Per-row weights (None: all 1)."},
      {"estimate", "bool", "True: the sensitivities are estimated from the kept information."},
      // build and sample
      {"new_state", "Optional[dict]", "A state to build on (estimation information of earlier builds)."},
      {"from_coresets", "Optional[list]", "Coresets whose union the sensitivities come from."},
      {"kwargs", "Any", "Sampling keywords (sample_all, class_size, random_state and the like)."},
      {"sample_kwargs", "Any", "Further sampling keywords, accepted and ignored."},
      {"idxs_removed", "Optional[np.ndarray]", "Positions of the rows removed since the last build."},
      {"keep_duplicates", "bool", "True: rows drawn more than once stay repeated."},
      {"sum_to_previous", "bool", "True: the weights sum to the previous sample's total."},
      {"order", "Optional[str]", "The order of the sampled rows ('sort': by position)."},
      {"minimum_size", "Optional[int]", "The fewest rows taken of each class."},
      {"class_weight", "Optional[dict]", "A weight per class."},
      {"as_classification", "bool", "True: the rows are sampled per class."},
      {"size", "Optional[int]", "The number of samples."},
      {"class_size", "Optional[dict]", "Per-class sample sizes ('all' takes a class whole)."},
      {"sample_all", "Optional[list]", "Classes whose rows are all taken."},
      // state
      {"with_important", "bool", "True: the important (deterministically taken) rows are written too."},
      {"to_list", "bool", "True: arrays are written as plain lists."},
      {"sensi_only", "bool", "True: only the sensitivities are written."},
      {"use_keep_selected_only", "bool", "True: only the sampled rows' data is written when the coreset keeps only those."},
      {"state_dict", "dict", "A dictionary made by to_dict."},
      {"coresets", "list", "The coresets to unite."},
  };
  // The vector lives until program exit, so the address that table() stores stays valid after this
  // call returns.
  return g;
}

// The methods of the coreset classes (the module's other classes and its
// functions keep their own faces).
inline bool documents(const std::string& qualname) {
  // The name must start with the seven letters and contain a dot, which separates a class from its
  // member: "CoresetDTC.build" passes, while "CoresetDTC" alone and "orth" do not. A name shorter
  // than seven letters compares unequal without an error. The 7 is the length of the literal, so
  // the two have to change together.
  return qualname.compare(0, 7, "Coreset") == 0 && qualname.find('.') != std::string::npos;
}

inline const DocTable& table() {
  // The initializer calls glossary(), so the glossary is complete before the table exists and, as
  // statics are destroyed in reverse order, outlives it. The table holds the glossary's address
  // and not a copy, and it carries documents() as a function pointer.
  static const DocTable t{
      &glossary(),
      {
          {"build", "Compute the sensitivities of the rows, then sample the coreset.", {}, {"tuple", "(row indexes, weights) of the sample, two 1-D arrays."}},
          {"rebuild", "Sample the coreset again after rows were removed.", {}, {"tuple", "(row indexes, weights) of the new sample."}},
          {"sample", "Draw the coreset rows by their sensitivities.",
           {{"deterministic_size", "Union[float, dict, None]", nullptr}}, {"tuple", "(row indexes, weights): two 1-D arrays of equal length."}},
          {"sensitivity", "The sensitivity of each row.", {}, {"np.ndarray", "One sensitivity per row of X."}},
          {"compute_sensitivities", "Compute the sensitivities of the rows and keep them.", {},
           {"CoresetBase", "The coreset itself."}},
          {"union", "Unite coresets into one (not every coreset class supports it).", {}, {"CoresetBase", "The united coreset."},
           {{"TypeError", "coresets is no list."}}},
          {"to_dict", "The dictionary form of the coreset.", {}, {"dict", "The dictionary form of the coreset."}},
          {"set_state", "Restore the coreset from its dictionary form.", {}, {"CoresetBase", "The coreset itself."}},
          {"from_dict", nullptr,
           {{"kwargs", "Any", "Constructor keywords."}}, {"CoresetBase", "The restored coreset."}},
          {"get_cleaning_samples", nullptr, {},
           {"tuple", "(positions within the rows of the last build, sensitivities), in descending sensitivity."}},
          {"get_index_weights", nullptr, {}, {"tuple", "(row indexes, weights) of the sample."}},
          {"get_sensitivities_selected", nullptr, {}, {"np.ndarray", "The sensitivities of the sampled rows."}},
          {"get_y_decoded_selected", nullptr, {}, {"np.ndarray", "The targets of the sampled rows."}},
          {"w_dot_X", nullptr, {}, {"tuple", "(weighted X, weighted y)."}},
          {"cost", nullptr, {}, {"float", "The cost of the model on the rows."}},
          {"fit", nullptr, {}, {"CoresetNMF", "The coreset itself."}},
          {"predict", nullptr, {}, {"np.ndarray", "The model's result on X."}},
          {"reweight_func", nullptr, {}, {"np.ndarray", "The weights of the rows."}},
      },
      &documents,
      true};
  // Each call returns the same constant object, so a caller may keep the reference for the life of
  // the program.
  return t;
}

}  // namespace vm::coreset_docs

#pragma GCC diagnostic pop

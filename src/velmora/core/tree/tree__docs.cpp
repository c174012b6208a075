// The docstrings and annotations of the tree's public methods: declared
// types and meanings of their parameters, results and errors.
#include "velmora/services/_docs.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using vm::ParamDoc;

// The tree's own wording first; the services' wording of the parameters the
// tree shares with them (levels, sequence bounds, cleaning samples, force
// flags) after it.
const std::vector<ParamDoc>& tree_glossary() {
  // Built once, on the first call, by a lambda that is run on the spot; C++ guarantees that
  // concurrent first calls wait for that one build. The vector is const afterwards and lives until
  // the program ends, which lets the table below keep a plain pointer to it.
  static const std::vector<ParamDoc> g = [] {
    // Each entry holds a parameter name, its type as text and its meaning, written once for the
    // methods that share the name. The wording therefore has to fit all of them, as with `level`,
    // which is counted from the root "unless told otherwise". Where a method needs its own
    // meaning, its row in the table below carries an entry of the same name: get_tree_data
    // describes `level` as the deepest level to write, and get_cleaning_samples has its own
    // `sample_all`. A new parameter name needs an entry here or in the row of its method.
    std::vector<ParamDoc> own{
        {"chunk_size", "int", "The number of rows per chunk (leaf); None: from the data seen."},
        {"coreset_size", "Union[int, float, dict]",
         "Coreset size of each node: a count, a fraction of the chunk size, or a dictionary of "
         "per-class sizes."},
        {"coreset_cls", "Type[CoresetBase]", "The coreset class instantiated for every node."},
        {"coreset_params", "dict", "Keyword arguments for every coreset object."},
        {"data_manager", "DataManagerBase",
         "The service's data manager: reads, saves, node metadata and statistics."},
        {"leaf_factor", "int", "The number of children of a father node."},
        {"tree_data", "dict", "A tree dictionary form (get_tree_data) to load."},
        {"sample_all", "list", "Class labels from which every row is sampled into the coresets."},
        {"num_cores", "int", "The number of parallel tasks of a build."},
        {"model_train_function", "Callable[[np.ndarray, np.ndarray, np.ndarray], Any]",
         "Trains a model on the data (features, targets, weights) of each node."},
        {"model_train_function_params", "dict", "Keyword arguments for model_train_function."},
        {"optimized_for", "str", "The tree's purpose: 'training' or 'cleaning'."},
        {"max_memory_gb", "int", "Memory limit in gigabytes."},
        {"is_mutable_coreset_size", "bool",
         "Whether the coreset size follows the data seen (None: resolved from chunk_size)."},
        {"save_all", "bool", "Whether the chunks keep all their rows readable (None: False)."},
        {"is_multitree", "bool",
         "The tree is one of several trees over shared storage: it does not save chunk rows "
         "itself."},
        {"build_w_estimation", "bool", "Build the node coresets with sensitivity estimation."},
        {"datasets", "Iterable[Dataset]", "The datasets (rows in chunks) to build from."},
        {"chunk_node", "ChunkNode", "The chunk node (rows of one chunk) to sample."},
        {"coreset", "ChunkSensitivities",
         "A sensitivities record that replaces the chunk node's own (None: the chunk node's)."},
        {"random_sample_indexes", "np.ndarray",
         "The saved validation rows of the chunk (None: none)."},
        {"leaf_index", "int",
         "The leaf's slot in level 0 (required by parallel intake, ignored by serial intake)."},
        {"nodes", "list", "The nodes the selection starts from."},
        {"seq_params", "list", "The sequence bounds of the range, (from, to)."},
        {"seq_operators", "list", "The comparison operators of the two bounds."},
        {"data_mix_threshold", "float",
         "From 0 to 1: the share of a leaf's rows that must lie in the range for the leaf to be "
         "taken."},
        {"purpose", "str", "What the rows are for, named in the warning on partly covered data (None: no warning)."},
        {"verbose", "bool", "True: the selection is reported."},
        {"tree_build_params", "dict", "The build parameters of the chunk layer."},
        {"missing_removed_stats", "str", "The share of rows dropped for missing values, as text."},
        {"missing_cols_stats", "str", "The columns dropped for missing values, as text."},
        {"level", "int",
         "The level, counted from the root (0) unless told otherwise; a level beyond the "
         "deepest uses the deepest."},
        {"node_idx", "int", "The index of the node within its level."},
        {"index", "int", "The index of the node within its level."},
        {"root_zero", "bool", "True: levels are counted from the root, else from the leaves."},
        {"ind", "Iterable", "The index values of the rows."},
        {"arrays", "np.ndarray", "Further arrays aligned with ind, to be aligned to the rows found."},
        {"with_props", "bool", "True: the rows' properties are read as well."},
        {"with_removed", "bool", "True: removed rows are found as well."},
        {"with_buffer", "bool", "True: the buffer node is included."},
        {"classes", "list", "The classes to draw from (None: all)."},
        {"max_tree_level", "int", "The deepest level the samples are drawn from."},
        {"allow_pickle", "bool", "True: arrays are kept as arrays, else written as plain lists."},
        {"validation_nodes_levels", "list", "The levels of the validation nodes."},
        {"validation_nodes_indexes", "list", "The indexes of the validation nodes."},
        {"actual_min_level_to_do_replacement", "int",
         "Nodes at this level and above are resampled at least partially."},
        {"actual_min_level_to_do_full_replacement", "int",
         "Nodes at this level and above are resampled fully."},
        {"feature_names", "Iterable[str]", "The names of the features that X holds."},
        {"model_scoring_function", "Callable[[np.ndarray, Any], float]",
         "Called with (X as an array, a node's model); returns a score between 0 and 1, "
         "higher meaning better."},
        {"X", "Union[np.ndarray, pd.DataFrame]", "The rows."},
        {"y", "np.ndarray", "The targets, aligned with indices."},
        {"kwargs", "Any", "Sampling keywords, collected as the tree's sample keywords."},
        {"sample_kwargs", "Any", "Sampling keywords, collected as the tree's sample keywords."},
        {"_VM_DEBUG_MODE", "bool", "Debug flag of the sequence filtering of coreset retrieval."},
    };
    // The entries are copied, so the services' own glossary stays as it is. Duplicates are not
    // filtered out: a name present in both lists stands in the result twice, the tree's entry at
    // the lower position. The order of the two parts thus matters to a search from the front,
    // which meets the tree's wording first, and moving this loop ahead of the list above would
    // turn that round.
    for (const auto& p : vm::svc::service_glossary()) own.push_back(p);
    // Returned by value, so the static vector owns the entries and nothing refers back to the
    // local one.
    return own;
  }();
  // Callers get a reference to the one shared vector, not a copy, and its address is the same on
  // each call.
  return g;
}

// Ties the glossary to one row per documented method. A row gives the method's name, the
// parameters described for that method alone, the result as type and text, and, for some, the
// errors raised. A null result text means that the type says enough, as for "None" or "bool". Rows
// go by the bare Python name, so a method renamed where it is registered, such as
// get_chunk_data_for_nodes, has to be renamed here too. Methods with a leading underscore have no
// row.
const vm::DocTable& tree_docs() {
  // The first field is the address of the glossary vector, not of the function, so the call builds
  // the glossary before the table is complete; static objects are destroyed in reverse order, so
  // the vector also outlives the table. Rows that raise nothing worth documenting omit the last
  // list, which the ignored compiler warning permits. The lambda accepts qualified names by their
  // first 12 characters, the length of "CoresetTree." with its dot: "CoresetTree.build" passes,
  // "CoresetTreeX.build" and a bare "CoresetTree" do not. Prefix and number must change together.
  static const vm::DocTable t{
      &tree_glossary(),
      {
          {"build", nullptr, {}, {"None", nullptr}},
          {"partial_build", nullptr, {}, {"None", nullptr}},
          {"add_leaf", nullptr, {}, {"Node", "The new leaf."}},
          {"add_buffer_node", nullptr, {}, {"None", nullptr}},
          {"rebuild_leaf", nullptr, {}, {"None", nullptr}},
          {"compute_seq_nodes", nullptr, {}, {"list", "The selected nodes."}},
          {"explain", nullptr,
           {{"X", "Union[np.ndarray, pd.DataFrame]", "One unlabelled row, of shape (1, number of features)."}},
           {"tuple", "(leaf metadata, text, leaf id)."}},
          {"filter_out_samples", nullptr, {}, {"None", nullptr}},
          {"finish_build", nullptr, {}, {"None", nullptr},
           {{"TypeError", "A statistics text that is no str, or build parameters that are no dict."}}},
          {"get_all_nodes_at_some_generalised_level", nullptr, {},
           {"tuple", "(nodes, levels, indexes, buffer node)."}},
          {"get_buffer_size", nullptr, {}, {"int", "The number of rows in the buffer."}},
          {"get_by_index", nullptr, {},
           {"Union[Dataset, tuple]", "The rows as a Dataset; with further arrays, a tuple of the Dataset and the aligned arrays."}},
          {"get_children", nullptr, {}, {"list", "The child nodes (empty for a leaf)."}},
          {"get_chunk_data_for_nodes", nullptr, {}, {"Dataset", "The saved rows under the node."},
           {{"ValueError", "init_level or init_index is out of range."}}},
          {"get_cleaning_samples", nullptr,
           {{"sample_all", "list", "Classes whose samples are all taken."}},
           {"dict", "idx, X, y, props and importance of the samples, most important first."}},
          {"get_coreset", nullptr,
           {{"inverse_class_weight", "bool", "True: the weights are divided by the class weights."}},
           {"dict", "ind, X, y, w, n_represents and props of the coreset."},
           {{"ValueError", "The tree is empty or not sequential for a sequence range."}}},
          {"get_dirty_leaves", nullptr, {}, {"list", "The dirty leaves (and the buffer node)."}},
          {"get_leaves", nullptr, {}, {"list", "The leaves (and the buffer node)."}},
          {"get_max_level", nullptr, {}, {"int", "The number of the top level."}},
          {"get_node_corresponding_leaves", nullptr, {}, {"list", "The leaves under the node."}},
          {"get_params", nullptr, {}, {"dict", "The settings, coreset size and sampling keywords."}},
          {"get_random_sample_percentage", nullptr, {}, {"float", "The share that fits in memory."}},
          {"get_tree_data", nullptr,
           {{"level", "int", "The deepest level to write (None: all)."}},
           {"Optional[dict]", "The dictionary form, or None for a tree without nodes."}},
          {"get_tree_sum_build_indexes", nullptr, {}, {"int", "The number of rows."}},
          {"is_dirty", nullptr, {}, {"bool", nullptr}},
          {"is_tree_empty", nullptr, {}, {"bool", nullptr}},
          {"plot", nullptr,
           {{"name", "str", "The file name of the picture (None: made from the purpose)."}},
           {"pathlib.Path", "The path of the written picture."}},
          {"safe_plot", nullptr,
           {{"name", "str", "The file name of the picture (None: made from the purpose)."}},
           {"Optional[pathlib.Path]", "The path of the written picture, or None when it failed."}},
          {"print", nullptr, {}, {"None", nullptr}},
          {"to_string", nullptr, {}, {"str", "The text picture."}},
          {"remove_samples", nullptr,
           {{"indices", "Iterable", "The index values of the rows to remove."}}, {"None", nullptr}},
          {"update_targets", nullptr,
           {{"indices", "Iterable", "The index values of the rows to change."}}, {"None", nullptr}},
          {"update_features", nullptr,
           {{"indices", "Iterable", "The index values of the rows to change."},
            {"X", "Union[np.ndarray, pd.DataFrame]", "The new features, one row per index."}},
           {"None", nullptr}},
          {"update_dirty", nullptr, {}, {"None", nullptr}},
          {"update_build_params", nullptr, {}, {"None", nullptr}},
          {"set_seen_indication", nullptr,
           {{"indices", "Iterable", "The index values of the rows (None: all rows)."}},
           {"None", nullptr}},
      },
      [](const std::string& qualname) { return qualname.compare(0, 12, "CoresetTree.") == 0; },
      true};
  // Like the glossary, the table is a single object with static lifetime, so the reference stays
  // valid for whoever keeps it.
  return t;
}

// Defined for what its constructor does: it runs while the module is being loaded, before any
// function here is called from outside, and its argument builds the table and, through it, the
// glossary. The table is finished first and so is destroyed after this object. Since all names in
// this file are local to it, nothing elsewhere can refer to them; if the file were put in a static
// library, the linker would have to be told to keep it, or the docstrings would be left out.
const vm::DocRegistration docs(tree_docs());

}  // namespace

#pragma GCC diagnostic pop

// The docstrings and annotations of the data managers' public methods; each
// data-manager module registers the table in its <module>__docs.cpp unit.
#pragma once

#include <vector>

#include "interop/interop.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vm::dm_docs {

// One vocabulary serves all the managers: a row gives a parameter's name, its annotation and its
// sentence, and names no method. The wording therefore has to hold wherever that name occurs, so
// changing the row for "index" or "key" changes the meaning given to that name in general, not in
// one method. Names appear once each. Two spellings of the same idea, such as "indices" and
// "idxs", need a row each.
inline const std::vector<ParamDoc>& glossary() {
  // Built on the first call and kept until the program ends; the language makes that first
  // initialisation happen once even when threads race for it. The three texts of a row are told
  // apart by position alone, so an annotation swapped with a description still compiles and shows
  // up only in the finished documentation.
  static const std::vector<ParamDoc> g{
      {"schema", "DMSchema", "The storage schema (data parameters, columns, directories); None: a new one."},
      {"kwargs", "Any", "Further keywords of the base manager (working_directory)."},
      {"working_directory", "Union[str, os.PathLike]", "Local directory for the storage files."},
      {"table_name", "str", "The name of the table."},
      {"data", "Union[pd.DataFrame, np.ndarray]", "The rows to write."},
      {"df", "pd.DataFrame", "The data frame."},
      {"index", "bool", "True: the frame's index is written as a column."},
      {"async_mode", "bool", "True: the write is queued on the storage's writer thread."},
      {"keys", "Optional[list]", "The key columns of the table."},
      {"preprocessing_params", "PreprocessingParams", "The preprocessing information of a trained model."},
      {"ohe_categories", "dict", "The categories of the one-hot encoded features."},
      {"te_categories", "dict", "The categories of the target-encoded features."},
      {"categories", "dict", "Used categories per feature."},
      {"encode_infrequent", "bool", "True: infrequent categories get a code of their own."},
      {"cat_features_idxs", "list", "The positions of the categorical features."},
      {"include_mapping", "bool", "True: the mapping of codes to categories is returned too."},
      {"keep_encoded", "bool", "True: the codes are kept as they are stored."},
      {"X", "np.ndarray", "Feature rows in stored (encoded) form."},
      {"y", "Optional[np.ndarray]", "Targets, one per row."},
      {"indices", "np.ndarray", "Index values of the rows."},
      {"idxs", "np.ndarray", "Index values of the rows."},
      {"props", "Optional[np.ndarray]", "Properties of the rows."},
      {"arr", "np.ndarray", "The rows that need index values."},
      {"data_params", "Union[DataParams, dict, None]", "The data parameters (None: the manager's own)."},
      {"features", "Optional[list]", "Descriptions of the feature columns."},
      {"target", "Any", "Description of the target column."},
      {"default", "Any", "The data type given to columns that describe none."},
      {"as_df", "bool", "True: the rows are returned as a data frame."},
      {"with_props", "bool", "True: the properties are read as well."},
      {"with_removed", "bool", "True: removed rows are read as well."},
      {"with_index", "bool", "True: the index column is included."},
      {"nodes", "list", "The ids of the chunk nodes whose rows are read."},
      {"file_path", "Union[str, os.PathLike, Iterable]", "A file, a directory or a list of them."},
      {"reader_f", "Optional[Callable]", "A pandas-like reader (None: by the file's suffix)."},
      {"reader_kwargs", "Optional[dict]", "Keyword arguments for reader_f."},
      {"reader_chunk_size_kw", "Optional[str]", "The name of the reader's chunk-size parameter."},
      {"sort_by_name", "bool", "True: the files of a directory are read in name order."},
      {"dataset", "Dataset", "A dataset (indices, X, y, props)."},
      {"datasets", "Iterable", "The datasets (or frames) of a build."},
      {"children_metadata", "Optional[list]", "The metadata of the node's children."},
      {"chunk_by", "Union[Callable, str, list, None]", "The key by which the data is split into chunks."},
      {"chunk_size", "int", "The number of rows per chunk."},
      {"key", "Union[Callable, str, list]", "The key by which the datasets are split."},
      {"load_dir", "Union[str, os.PathLike]", "The directory the storage is loaded from."},
      {"save_dir", "Union[str, os.PathLike]", "The directory the storage is saved to."},
      {"run_before", "bool", "True: the transformation before preprocessing runs first."},
      {"init_run", "bool", "True: this is the first batch (the storage is initialised from it)."},
      {"n_jobs", "Optional[int]", "The number of parallel jobs."},
      {"target_df", "Optional[pd.DataFrame]", "The targets, when they are kept apart from the features."},
      {"node_id", "Optional[str]", "The id of the chunk node the rows belong to."},
      {"is_buffer", "bool", "True: the rows belong to the buffer node."},
      {"is_supervised", "bool", "Whether the service's model family is supervised."},
  };
  // Returned by reference because table() stores the address of this vector. A return by value
  // would leave it no lasting object to point to.
  return g;
}

// Selects the qualified names the table speaks for: those that begin with "DataManager" and
// contain a dot, which a class member's name has and a bare class or function name lacks.
// "DataManagerHDF5.close" passes, while "DataManagerHDF5" fails for want of a dot and
// "resolve_manager_cls" fails on the prefix. Underscored members such as "DataManagerHDF5._add"
// pass too, and passing does not mean that the table has a row for the method.
inline bool documents(const std::string& qualname) {
  // The 11 is the length of "DataManager" and must change together with that literal. Comparing
  // from position 0 is valid for any string: a shorter name, even an empty one, is compared over
  // the characters it has, comes out unequal and gives false instead of throwing.
  return qualname.compare(0, 11, "DataManager") == 0 && qualname.find('.') != std::string::npos;
}

// Joins the shared glossary, the rows per method and the name filter in one object. Method rows
// are keyed by the bare name without a class, so the "close" row is worded for every manager class
// that has such a method, and a return type given here must suit them all.
inline const DocTable& table() {
  // The initialiser goes by position: glossary address, method rows, filter, flag. Calling
  // glossary() in here completes that vector before this table, and since statics are destroyed in
  // reverse order the stored pointer stays valid for the table's whole life. In a method row the
  // last pair is the return annotation and its sentence; nullptr as the sentence, as for "commit"
  // or "exists", gives the type alone.
  static const DocTable t{
      &glossary(),
      {
          {"cat_encoding_config_clear", nullptr, {}, {"dict", "The encoding settings."}},
          {"cat_encoding_config_with_categories", nullptr, {}, {"dict", "The encoding settings."}},
          {"close", nullptr, {}, {"None", nullptr}},
          {"commit", nullptr, {}, {"None", nullptr}},
          {"compress_encoded_used_categories", nullptr, {}, {"dict", "The categories in compact form."}},
          {"expand_encoded_used_categories", nullptr, {}, {"dict", "The categories in full encoded form."}},
          {"convert_encoded_data_to_user", nullptr, {}, {"np.ndarray", "The features in user form."}},
          {"dataset_to_df", nullptr, {}, {"pd.DataFrame", "The rows as a data frame."}},
          {"decode_categorical_y", nullptr, {}, {"np.ndarray", "The decoded targets."}},
          {"df_to_dataset", nullptr, {}, {"Dataset", "The rows as a dataset."}},
          {"gen_indices", nullptr, {}, {"np.ndarray", "One index value per row."}},
          {"generate_data_params", nullptr, {}, {"DataParams", "The data parameters."}},
          {"get_by_index", nullptr, {}, {"Union[Dataset, pd.DataFrame]", "The rows."}},
          {"get_by_nodes", nullptr, {}, {"Union[Dataset, pd.DataFrame]", "The rows."}},
          {"get_default_index_column", nullptr, {}, {"Type[IndexField]", "The index field class."}},
          {"get_file_n_columns", nullptr, {}, {"int", "The number of columns."}},
          {"get_node_metadata", nullptr, {}, {"Union[list, dict, None]", "The node's metadata."}},
          {"get_node_statistics", nullptr, {}, {"Any", "The node's statistics."}},
          {"get_orig_by_index", nullptr, {}, {"pd.DataFrame", "The original rows."}},
          {"get_params", nullptr, {}, {"dict", "The manager's parameters."}},
          {"get_removed", nullptr, {}, {"np.ndarray", "The removed index values."}},
          {"get_schema", nullptr, {}, {"DMSchema", "The schema."}},
          {"has_categorical_features", nullptr, {}, {"bool", nullptr}},
          {"init_and_preprocess", nullptr, {}, {"Iterator[Dataset]", "The preprocessed datasets."}},
          {"load", nullptr, {}, {"DataManagerBase", "The reopened manager."}},
          {"orig_to_df", nullptr, {}, {"pd.DataFrame", "The original rows."}},
          {"preprocess", nullptr, {}, {"Iterator[Dataset]", "The preprocessed datasets."}},
          {"preprocess_dataset", nullptr, {}, {"Dataset", "The preprocessed dataset."}},
          {"preprocess_df", nullptr, {}, {"Dataset", "The preprocessed dataset."}},
          {"read_data", nullptr, {}, {"Iterator[Dataset]", "The stored rows, chunk by chunk."}},
          {"read_file", nullptr, {}, {"Iterator[pd.DataFrame]", "The frames read."}},
          {"save", nullptr, {}, {"dict", "The manager's parameters (as get_params gives them)."}},
          {"split_datasets", nullptr, {}, {"Iterator", "The rows grouped by key."}},
          {"exists", nullptr, {}, {"bool", nullptr}},
          {"sql_version", nullptr, {}, {"str", "The version text."}},
      },
      &documents,
      true};
  // Callers share this one constant object, and its address stays the same from call to call.
  return t;
}

}  // namespace vm::dm_docs

#pragma GCC diagnostic pop

// The wording of the parameters that the services' public methods share
// (declared type and meaning), for the docs tables of the service modules.
#pragma once

#include <vector>

#include "interop/interop.hpp"

// Entries leave out the fields they do not need.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vm::svc {

inline const std::vector<ParamDoc>& service_glossary() {
  static const std::vector<ParamDoc> g{
      // construction
      {"data_manager", "DataManagerT",
       "The data manager instance (a DataManagerBase subclass) that stores the data locally; "
       "None: a new one of the class that the configuration setting 'default_data_manager' "
       "names ('hdf5' or 'sqlite', in lower case; the environment variable "
       "VELMORA_DEFAULT_DATA_MANAGER sets it), else of the service class's data_manager_cls "
       "(DataManagerHDF5)."},
      {"data_params", "Union[DataParams, dict]",
       "Description of the data and its preprocessing (features, target, index, properties, "
       "sequence column, categorical encoding), a DataParams record or a dictionary."},
      {"n_instances", "int", "Number of rows that will be processed (an estimate is enough)."},
      {"max_memory_gb", "int", "Memory limit in gigabytes."},
      {"n_classes", "int", "Number of classes; deduced from the data when absent."},
      {"optimized_for", "Union[list, str]",
       "What the service is built for: 'training', 'cleaning', or a list of both (one tree "
       "each)."},
      {"coreset_size", "Union[int, float, dict]",
       "Coreset size of each node: a count of samples, a float giving the ratio to the chunk "
       "size, or (classification only) a dictionary of counts per class."},
      {"coreset_params", "Union[CoresetParams, dict]",
       "Coreset-algorithm parameters, a CoresetParams record or a dictionary (for "
       "classification e.g. a 'class_weight' mapping, so that the coreset is built with the "
       "class weights)."},
      {"sample_all", "Iterable", "Classes whose rows are all taken instead of sampled."},
      {"working_directory", "Union[str, os.PathLike]", "Local directory for intermediate data."},
      {"cache_dir", "Union[str, os.PathLike]",
       "The directory of the service's storage files; None: the configuration setting "
       "'cache_dir', else a new directory in .velmora_cache under the working directory."},
      {"node_train_function", "Callable[[np.ndarray, np.ndarray, np.ndarray], Any]",
       "Function that trains a model on the data (X, y, weights) of each tree node."},
      {"node_train_function_params", "dict", "Keyword arguments for node_train_function."},
      {"node_metadata_func",
       "Callable[[Tuple[np.ndarray], np.ndarray, Union[list, None]], Union[list, dict, None]]",
       "Function that returns user metadata to store on each node."},
      {"chunk_sample_ratio", "float",
       "Share of each chunk's rows, from 0 to 1, saved beside the coreset for the validation "
       "methods."},
      {"model_cls", "Any",
       "Model class that fitting and validation instantiate when no model instance is given."},
      {"build_w_estimation", "bool",
       "Build with sensitivity estimation enabled for the 'training' coreset parameters."},
      // builds
      {"file_path", "Union[Union[str, os.PathLike], Iterable[Union[str, os.PathLike]]]",
       "A file, a directory (its files are read) or a list of files and directories."},
      {"target_file_path", "Union[Union[str, os.PathLike], Iterable[Union[str, os.PathLike]]]",
       "The targets, when they are stored apart from the features (one column each); None: "
       "the target is a column of the feature files."},
      {"reader_f", "Callable",
       "A pandas-like reader (for example a spreadsheet reader) that takes a file path and "
       "returns a data frame or an iterable of frames."},
      {"reader_kwargs", "dict", "Keyword arguments for reader_f."},
      {"reader_chunk_size_param_name", "str",
       "The name of the reader's chunk-size parameter, found automatically when not given; "
       "'ignore' skips chunked reading."},
      {"chunk_size", "int",
       "The number of instances per tree node; 0 makes nodes follow the input chunks and -1 "
       "asks for a single coreset over the whole dataset if it fits in memory; None: the "
       "service's chunk_size. A value below -1 raises ValueError."},
      {"chunk_by", "Union[Callable, str, list]",
       "A function, a label or a list of labels by which the data is split into chunks; it "
       "overrides chunk_size."},
      {"copy", "bool",
       "False: the input may be changed by this and later update methods; True: it is copied "
       "first."},
      {"n_jobs", "int",
       "The number of parallel jobs of the build, a positive int; None: the number of "
       "processors when n_instances times the number of features reaches the configured data "
       "size for a parallel build, else one job."},
      {"verbose", "int",
       "The amount of progress output: 0 is silent, 1 prints progress."},
      {"datasets", "Union[Iterator[pd.DataFrame], pd.DataFrame]",
       "A data frame or an iterator of data frames holding the features (and the target, "
       "unless target_datasets is given)."},
      {"target_datasets", "Union[Iterator[Union[pd.DataFrame, pd.Series]], pd.DataFrame, pd.Series]",
       "The targets, when they are stored apart from the features: frames or series aligned "
       "with datasets, one column each."},
      {"dataset", "Any",
       "The dataset to build from: a TensorFlow dataset, or a tensor (or a list of tensors) "
       "that the pandas DataFrame constructor accepts."},
      {"X", "Union[Iterable, Iterable[Iterable]]", "The features, one row per instance."},
      {"y", "Union[Iterable[Any], Iterable[Iterable[Any]]]",
       "The targets, one per row of X (None for unsupervised data)."},
      {"indices", "Union[Iterable[Any], Iterable[Iterable[Any]]]",
       "The row indexes (index values of the dataset); None at a build: generated."},
      {"props", "Union[Iterable[Any], Iterable[Iterable[Any]]]",
       "Properties of the rows that are not used for the coreset or the model but can be "
       "filtered on and passed to the selection functions."},
      // retrieval and training
      {"level", "int",
       "The tree level: 0 is the head level (the coresets of every head of the tree and of the "
       "buffer node, up to coreset_size samples each), 1 the level below it (each head replaced "
       "by its children: about twice as many), and so on; a level beyond the deepest uses the "
       "deepest."},
      {"seq_from", "Any",
       "Start of the range in the sequence column (a string or a datetime); None: from the "
       "first."},
      {"seq_to", "Any",
       "End of the range in the sequence column (a string or a datetime); None: to the last."},
      {"seq_train_from", "Any",
       "Start of the training range, in the sequence column given by seq_column of the "
       "service's DataParams."},
      {"seq_train_to", "Any", "End of the training range in the sequence column."},
      {"seq_validate_from", "Any", "Start of the validation range in the sequence column."},
      {"seq_validate_to", "Any", "End of the validation range in the sequence column."},
      {"preprocessing_stage", "Union[str, None]",
       "'original': the data as handed to the build (only with data_params.save_orig); "
       "'user': the data after the user's own preprocessing; 'auto': the data after automatic "
       "preprocessing (one-hot encoding, booleans to numbers and the like). A None stage "
       "means 'auto'."},
      {"sparse_threshold", "float",
       "With the 'auto' stage, the features become a sparse matrix when the data density "
       "after preprocessing is below this value, else a dense array."},
      {"as_df", "bool", "True: X is returned as a data frame."},
      {"with_index", "bool", "True (with the 'auto' stage only): the index column is included."},
      {"inverse_class_weight", "bool",
       "True: the weights are divided by the class weights (classification with a "
       "class_weight in the coreset parameters); False: they are returned as they are."},
      {"enhancement", "int",
       "0 (none) to 3: enhancements of the decision-tree training that can make the model "
       "stronger at the cost of training time (1 leaf refinement, 2 resampling rounds, 3 "
       "both)."},
      {"model", "Any",
       "A scikit-learn-compatible model instance to train; the call's model keywords are "
       "applied to it through its set_params; None: the service's model class is "
       "instantiated with them."},
      {"model_params", "Any",
       "Hyperparameters of the model: keywords for the service's model class, or set on the "
       "given model through its set_params."},
      {"kwargs", "Any",
       "Hyperparameters of the model: keywords for the service's model class, or set on the "
       "given model through its set_params."},
      {"param_grid", "Union[Dict[str, List], List[Dict[str, List]]]",
       "A dictionary from parameter names to lists of values, or a list of such "
       "dictionaries, each spanning a grid of its own."},
      {"validation_method", "str",
       "'cross validation', 'hold-out validation' or 'seq-dependent validation'."},
      {"scoring", "Union[str, Callable[[BaseEstimator, np.ndarray, np.ndarray], float]]",
       "A callable taking the model, X and y and returning a scalar score, or the name of a "
       "scikit-learn scoring method; None uses the model's default scorer."},
      {"refit", "bool",
       "True: the model is retrained on the whole coreset with the best parameters found and "
       "returned as well."},
      {"return_model", "bool", "True: the trained model or models are returned as well."},
      {"error_score", "Union[str, float, int]",
       "'raise' or a number: the score recorded when a training fails; with a number a "
       "FitFailedWarning is issued instead of an error."},
      {"validation_size", "float", "The share of the data used for validation in hold-out validation."},
      // cleaning samples
      {"size", "int",
       "The number of samples to return; with class_size the rest comes from the classes "
       "that it does not name."},
      {"class_size", "Dict[Any, Union[int, str]]",
       "Maps a class to an int (at most that many of it), 'all' (all its samples) or 'any' "
       "(limits the result to the named classes)."},
      {"ignore_indices", "Iterable", "Row indexes to leave out."},
      {"select_from_indices", "Iterable", "Row indexes to choose from (None: all rows)."},
      {"select_from_function",
       "Callable[[Iterable, Iterable, Union[Iterable, None], Union[Iterable, None]], Iterable[Any]]",
       "A function that takes the indices, X, y and properties of the rows of a node and "
       "returns the indices to choose from."},
      {"ignore_seen_samples", "bool",
       "True: samples returned before are left out, and the returned ones are marked as seen."},
      {"is_classification", "bool", "Whether the service is a classification service."},
      // updates
      {"force_resample_all", "int",
       "The level (0: the head level, see get_max_level) from which, upwards to the heads, "
       "affected nodes are fully resampled; None: no full resampling; -1: from the leaf "
       "level."},
      {"force_sensitivity_recalc", "int",
       "The level (0: the head level, see get_max_level) from which, upwards to the heads, "
       "affected nodes are resampled at least partially; None: from the leaf level when the "
       "tree keeps all chunk "
       "rows, else from the level above the leaves; -1: from the leaf level."},
      {"force_do_nothing", "bool",
       "True: the rows are changed and the nodes marked, but nothing is resampled (see "
       "update_dirty)."},
      {"feature_names", "Iterable[str]", "The names of the features that X holds (None: all)."},
      {"filter_function", "Callable[[np.ndarray, np.ndarray, np.ndarray, np.ndarray], Iterable]",
       "Called with (indices, X, y, props) of the rows of each data chunk and of the buffer; "
       "returns the row indexes to remove."},
      {"seen_flag", "bool", "True marks the rows as seen, False as unseen."},
      {"model_scoring_function", "Callable[[np.ndarray, Any], float]",
       "Called with (X as an array, a node's model); returns a score between 0 and 1, "
       "higher meaning better."},
      {"init_level", "int", "The level of the node (0: the head level; -1: the buffer node)."},
      {"init_index", "int", "The index of the node within its level."},
      {"n_features_out", "int", "The number of features of the output rows (None: all)."},
      {"random_sample_percentage", "float",
       "Share of each node's chunk rows to return (None: the saved validation samples)."},
      // save and load
      {"dir_path", "Union[str, os.PathLike]",
       "The directory to save in (None: the service's working directory)."},
      {"name", "str",
       "The name of the saved service (None: the class's save name); a save without override "
       "adds the UTC time."},
      {"override", "bool",
       "True: the directory is named by the name alone and an earlier save is replaced."},
      {"path", "Union[str, os.PathLike]",
       "The directory the picture is written to; None, or a directory that does not exist: "
       "the process's current directory."},
      // estimators
      {"percent", "Union[float, dict]", "The share of rows expected to be sampled."},
      {"percent_step", "float", "The step between the further percentages the estimator computes."},
      {"percent_n_steps", "int", "How many further percentages on each side of percent."},
      {"sliding_window_size", "int", "How much history the estimator holds for adjustment (None: none)."},
      {"auto_adjust", "bool", "Whether the estimator adjusts itself automatically."},
      {"adjust_threshold", "int", "After how many samples an adjustment happens."},
      {"adjustment_strength", "float", "How strong an adjustment is."},
      {"random_state", "Union[int, np.random.Generator, None]", "The estimator's random state."},
      {"return_preprocessing", "bool", "True: the preprocessing information is returned as well."},
      {"estimators_params", "List[dict]",
       "One dictionary of estimator settings per estimator (any of the keywords of "
       "get_estimator from percent to random_state)."},
      {"file", "Union[str, os.PathLike]", "The estimator file."},
      {"preprocessing_file", "Union[str, os.PathLike]",
       "The estimator's preprocessing file (written beside it by save_estimator)."},
      {"as_json", "bool", "Passed on to the estimator's save: True writes it as JSON."},
      {"return_filepaths", "bool", "True: the paths of the two written files are returned as well."},
  };
  return g;
}

// The public methods of the services: summaries, results and errors (the
// parameters come from the glossary above unless an entry words its own).
inline const DocTable& service_docs() {
  static const DocTable t{
      &service_glossary(),
      {
          {"__init__", nullptr, {}, {},
           {{"TypeError", "An argument of the wrong type or an unknown keyword."},
            {"ValueError",
             "A value out of range: a coreset_size the coreset cannot have (0 or a negative "
             "size), a chunk_size below -1, a chunk_sample_ratio outside 0 to 1."}}},
          {"CoresetService.__init__", nullptr,
           {{"chunk_by", "Union[Callable, str, list]",
             "Kept for the service's saved parameters; a coreset service builds one coreset."},
            {"coreset_size", "Union[int, float, dict]",
             "Coreset size: a count of samples, or a float giving the ratio to the number of "
             "rows built; None: the coreset class's default."}}},
          {"CoresetServiceDTC.__init__", nullptr,
           {{"coreset_size", "Union[int, float, dict]",
             "Coreset size: a count of samples, a float giving the ratio to the number of rows "
             "built, or a dictionary of counts per class."}}},
          // builds
          {"build", "Build the service's coreset tree from arrays.", {},
           {"CoresetTreeService", "The service itself, so that calls can be chained."},
           {{"TypeError", "An argument of the wrong type, count or name."},
            {"ValueError",
             "The lengths of X, y, indices and props differ, X holds no rows, a chunk_size is "
             "below -1 or an n_jobs below 1."}}},
          {"CoresetService.build", "Build the service's coreset from arrays.",
           {{"chunk_by", "Union[Callable, str, list]",
             "Kept for the service's saved parameters; a coreset service builds one coreset of "
             "all the rows."}},
           {"CoresetService", "The service itself, so that calls can be chained."},
           {{"TypeError", "An argument of the wrong type, count or name."},
            {"ValueError", "The lengths of X, y, indices and props differ, or X holds no rows."}}},
          {"partial_build", "Add arrays to the data of an existing tree (a first build when there is none).",
           {{"chunk_size", "int",
             "The number of instances per tree node of a first build (0: follow the input "
             "chunks); a tree that exists keeps the chunk size it was built with. A value below "
             "-1 raises ValueError."}},
           {"CoresetTreeService", "The service itself."},
           {{"TypeError", "An argument of the wrong type, count or name."},
            {"ValueError", "A chunk_size below -1 or an n_jobs below 1."}}},
          {"build_from_df", "Build the service's coreset tree from data frames.", {},
           {"CoresetTreeService", "The service itself, so that calls can be chained."},
           {{"TypeError", "An argument of the wrong type, count or name."},
            {"ValueError",
             "A frame without rows or with repeated column names, a chunk_size below -1 or an "
             "n_jobs below 1."}}},
          {"CoresetService.build_from_df", "Build the service's coreset from data frames.",
           {{"chunk_by", "Union[Callable, str, list]",
             "Kept for the service's saved parameters; a coreset service builds one coreset of "
             "all the rows."}},
           {"CoresetService", "The service itself, so that calls can be chained."},
           {{"TypeError", "An argument of the wrong type, count or name."},
            {"ValueError", "A frame without rows or with repeated column names."}}},
          {"partial_build_from_df", "Add data frames to the data of an existing tree.",
           {{"chunk_size", "int",
             "The number of instances per tree node of a first build; a tree that exists keeps "
             "the chunk size used before. A value below -1 raises ValueError."}},
           {"CoresetTreeService", "The service itself."},
           {{"TypeError", "An argument of the wrong type, count or name."},
            {"ValueError", "A chunk_size below -1 or an n_jobs below 1."}}},
          {"build_from_file",
           "Build the service's coreset tree from files read with reader_f; categorical features "
           "are one-hot encoded and missing values handled automatically.", {},
           {"CoresetTreeService", "The service itself, so that calls can be chained."},
           {{"TypeError", "An argument of the wrong type, count or name."},
            {"ValueError",
             "No target (the data parameters name no target column and no target_file_path is "
             "given), no file to read (a path that does not exist or an empty folder), a "
             "chunk_size below -1 or an n_jobs below 1; a path that does not exist is named in a "
             "note of the error."}}},
          {"CoresetService.build_from_file",
           "Build the service's coreset from files read with reader_f; categorical features are "
           "one-hot encoded and missing values handled automatically.",
           {{"chunk_by", "Union[Callable, str, list]",
             "Kept for the service's saved parameters; a coreset service builds one coreset of "
             "all the rows."}},
           {"CoresetService", "The service itself, so that calls can be chained."},
           {{"TypeError", "An argument of the wrong type, count or name."},
            {"ValueError",
             "No target for a supervised service (the data parameters name no target column and "
             "no target_file_path is given) or no file to read (a path that does not exist or an "
             "empty folder); a path that does not exist is named in a note of the error."}}},
          {"partial_build_from_file", "Add the data of files to an existing tree (a first build when there is none).",
           {{"chunk_size", "int",
             "The number of instances per tree node of a first build; a tree that exists keeps "
             "the chunk size used before. A value below -1 raises ValueError."}},
           {"CoresetTreeService", "The service itself."},
           {{"TypeError", "An argument of the wrong type, count or name."},
            {"ValueError",
             "No target or no file to read (as for build_from_file), a chunk_size below -1 or an "
             "n_jobs below 1; a path that does not exist is named in a note of the error."}}},
          {"build_from_tensorflow_dataset", "Build the tree from a TensorFlow dataset.", {},
           {"CoresetTreeService", "The service itself."},
           {{"ValueError", "A chunk_size below -1 or an n_jobs below 1."}}},
          {"partial_build_from_tensorflow_dataset", "Add a TensorFlow dataset to an existing tree.",
           {{"chunk_size", "int",
             "The number of instances per tree node of a first build; a tree that exists keeps "
             "the chunk size used before. A value below -1 raises ValueError."}},
           {"CoresetTreeService", "The service itself."},
           {{"ValueError", "A chunk_size below -1 or an n_jobs below 1."}}},
          {"build_from_tensor", "Build the tree from a tensor (or a list of tensors).", {},
           {"CoresetTreeService", "The service itself."},
           {{"ValueError", "A chunk_size below -1 or an n_jobs below 1."}}},
          {"partial_build_from_tensor", "Add a tensor (or a list of tensors) to an existing tree.",
           {{"chunk_size", "int",
             "The number of instances per tree node of a first build; a tree that exists keeps "
             "the chunk size used before. A value below -1 raises ValueError."}},
           {"CoresetTreeService", "The service itself."},
           {{"ValueError", "A chunk_size below -1 or an n_jobs below 1."}}},
          // retrieval
          {"get_coreset", nullptr, {},
           {"dict",
            "ind (row indexes), X, y, w (weights), n_represents, features_out (the output features "
            "with 'auto', else None) and props."},
           {{"TypeError", "An argument of the wrong type."},
            {"ValueError", "The service is not built, or has no tree optimized for training."}}},
          {"CoresetService.get_coreset", nullptr, {},
           {"tuple", "The coreset as (positions within the built rows, weights)."},
           {{"ValueError", "The service is not built."}}},
          {"CoresetServiceClassification.get_coreset", nullptr, {},
           {"tuple", "The coreset as (positions within the built rows, weights)."},
           {{"ValueError", "The service is not built."}}},
          {"get_cleaning_samples",
           "The rows most worth a review (likely mislabelled or unusual), in descending order of "
           "importance: a dict with idx, X, y, props, importance. Give `size`, `class_size` "
           "(class -> count, 'all' or 'any'), or both.", {},
           {"Union[ValueError, dict]",
            "idx (row indexes in descending order of importance), X, y, props (None when the data "
            "has no properties) and importance."},
           {{"TypeError", "An argument of the wrong type."},
            {"ValueError", "Neither size nor class_size is given, or the service is not built."}}},
          {"CoresetTreeServiceDTR.get_cleaning_samples", nullptr,
           {{"size", "int", "The number of samples to return (required)."},
            {"class_size", "Dict[Any, Union[int, str]]", "Only for classification services: this service raises ValueError when it is given."}},
           {"Union[ValueError, dict]",
            "idx (row indexes in descending order of importance), X, y, props (None when the data "
            "has no properties) and importance."},
           {{"TypeError", "An argument of the wrong type."},
            {"ValueError", "size is not given, class_size is given, or the service is not built."}}},
          {"CoresetTreeServiceLR.get_cleaning_samples", nullptr,
           {{"size", "int", "The number of samples to return (required)."},
            {"class_size", "Dict[Any, Union[int, str]]", "Only for classification services: this service raises ValueError when it is given."}},
           {"Union[ValueError, dict]",
            "idx (row indexes in descending order of importance), X, y, props (None when the data "
            "has no properties) and importance."},
           {{"TypeError", "An argument of the wrong type."},
            {"ValueError", "size is not given, class_size is given, or the service is not built."}}},
          {"CoresetTreeServicePCA.get_cleaning_samples", nullptr,
           {{"size", "int", "The number of samples to return (required)."},
            {"class_size", "Dict[Any, Union[int, str]]", "Only for classification services: this service raises ValueError when it is given."}},
           {"Union[ValueError, dict]",
            "idx (row indexes in descending order of importance), X, y, props (None when the data "
            "has no properties) and importance."},
           {{"TypeError", "An argument of the wrong type."},
            {"ValueError", "size is not given, class_size is given, or the service is not built."}}},
          {"CoresetTreeServiceSVD.get_cleaning_samples", nullptr,
           {{"size", "int", "The number of samples to return (required)."},
            {"class_size", "Dict[Any, Union[int, str]]", "Only for classification services: this service raises ValueError when it is given."}},
           {"Union[ValueError, dict]",
            "idx (row indexes in descending order of importance), X, y, props (None when the data "
            "has no properties) and importance."},
           {{"TypeError", "An argument of the wrong type."},
            {"ValueError", "size is not given, class_size is given, or the service is not built."}}},
          {"CoresetService.get_cleaning_samples", nullptr,
           {{"size", "int",
             "The number of samples to return (required but for classification, where with "
             "class_size the rest comes from the classes that it does not name)."},
            {"class_size", "Dict[Any, Union[int, str]]",
             "Classification services (DTC, LG) only, where it maps a class to an int (at most "
             "that many of it), 'all' (all its samples) or 'any' (limits the result to the named "
             "classes); the other services raise ValueError when it is given."}},
           {"Union[ValueError, dict]",
            "idx (row indexes in descending order of importance), X, y and importance."},
           {{"TypeError", "An argument of the wrong type."},
            {"ValueError",
             "No size (for classification neither size nor class_size) is given, class_size is "
             "given to a service that is no classification service, or the service is not "
             "built."}}},
          {"get_important_samples", "The same as get_cleaning_samples.", {},
           {"Union[ValueError, dict]",
            "idx, X, y, props and importance, as get_cleaning_samples returns them."},
           {{"TypeError", "An argument of the wrong type."},
            {"ValueError", "Neither size nor class_size is given, or the service is not built."}}},
          {"get_hyperparameter_tuning_data", nullptr,
           {{"level", "int",
             "The level on which training and validation run; None: for cross validation level "
             "1, or deeper until there are at least two nodes, else level 0."}},
           {"Dict[str, Union[np.ndarray, FoldIterator, Any]]",
            "ind, X, y, w: the training data of all folds followed by the validation data of all "
            "folds; splitter: a fold iterator over them; model_params: the model keywords."},
           {{"ValueError", "An unknown validation_method, or too few nodes to validate."}}},
          {"validate_cleaning_samples_arguments", nullptr, {},
           {"tuple", "(size, class_size, classes, sample_all) with 'any' and 'all' taken out of class_size."},
           {{"TypeError", "size is no int or class_size no dict."},
            {"ValueError", "Neither size nor class_size is given."}}},
          // training and prediction
          {"fit", nullptr,
           {{"level", "int",
             "The tree level whose coreset trains the model: 0 is the head level (the coresets "
             "of every head of the tree and of the buffer node, up to coreset_size samples "
             "each), 1 the level below it (each head replaced by its children: about twice as "
             "many), and so on; a level beyond the deepest uses the deepest."}},
           {"Any", "The trained model (also kept in the service's model)."},
           {{"TypeError", "An argument of the wrong type."},
            {"ValueError", "The service is not built, or has no tree optimized for training."}}},
          {"CoresetService.fit", "Train a model on the coreset and return it.",
           {{"model", "Any",
             "A model instance to train, the keywords applied to it through its set_params "
             "(CoresetServiceKMeans trains a given model with its own settings, starting from "
             "the seeded centres); None: the service's model class, instantiated with the "
             "keywords."},
            {"kwargs", "Any",
             "Hyperparameters of the model. CoresetServiceKMeans fixes n_init to 1 (giving n_init "
             "raises TypeError), takes n_clusters from them or the given model, and seeds the "
             "centres with their random_state."}},
           {"Any", "The trained model."},
           {{"ValueError", "The service is not built."},
            {"TypeError", "CoresetServiceKMeans: n_init among the keywords (the service fixes it)."}}},
          {"predict", nullptr, {{"X", "Union[Iterable, Iterable[Iterable]]", "The rows to predict, in user form."}},
           {"np.ndarray", "One prediction per row of X."},
           {{"TypeError", "X is None."}, {"ValueError", "No model: build the service, then call fit."}}},
          {"predict_proba", nullptr,
           {{"X", "Union[Iterable, Iterable[Iterable]]", "The rows to predict, in user form."}},
           {"np.ndarray", "The class probabilities of each row of X."},
           {{"TypeError", "X is None."}, {"ValueError", "No model: build the service, then call fit."}}},
          {"CoresetTreeServiceDTR.predict_proba",
           "Passes the rows, in the model's form, to the trained model's predict_proba unchanged: "
           "the default regression model has none, so the model's AttributeError is raised (use predict).",
           {{"X", "Union[Iterable, Iterable[Iterable]]", "The rows to predict, in user form."}},
           {"np.ndarray", "What the model's predict_proba returns, for a model that has one."},
           {{"TypeError", "X is None."}, {"ValueError", "No model: build the service, then call fit."},
            {"AttributeError", "The model has no predict_proba (the service's default model has none)."}}},
          {"CoresetTreeServiceLR.predict_proba",
           "Passes the rows, in the model's form, to the trained model's predict_proba unchanged: "
           "the default linear regression has none, so the model's AttributeError is raised (use predict).",
           {{"X", "Union[Iterable, Iterable[Iterable]]", "The rows to predict, in user form."}},
           {"np.ndarray", "What the model's predict_proba returns, for a model that has one."},
           {{"TypeError", "X is None."}, {"ValueError", "No model: build the service, then call fit."},
            {"AttributeError", "The model has no predict_proba (the service's default model has none)."}}},
          {"CoresetTreeServicePCA.predict_proba",
           "Passes the rows, in the model's form, to the trained model's predict_proba unchanged: "
           "the default PCA model has none, so the model's AttributeError is raised (use predict).",
           {{"X", "Union[Iterable, Iterable[Iterable]]", "The rows to predict, in user form."}},
           {"np.ndarray", "What the model's predict_proba returns, for a model that has one."},
           {{"TypeError", "X is None."}, {"ValueError", "No model: build the service, then call fit."},
            {"AttributeError", "The model has no predict_proba (the service's default model has none)."}}},
          {"CoresetTreeServiceSVD.predict_proba",
           "Passes the rows, in the model's form, to the trained model's predict_proba unchanged: "
           "the default SVD model has none, so the model's AttributeError is raised (use predict).",
           {{"X", "Union[Iterable, Iterable[Iterable]]", "The rows to predict, in user form."}},
           {"np.ndarray", "What the model's predict_proba returns, for a model that has one."},
           {{"TypeError", "X is None."}, {"ValueError", "No model: build the service, then call fit."},
            {"AttributeError", "The model has no predict_proba (the service's default model has none)."}}},
          {"CoresetService.predict_proba",
           "Class probabilities of the trained model, one column per class in the sorted order of "
           "the labels; the rows pass to the model's predict_proba unchanged, so a model without one "
           "(the default models of the KMeans, LR, PCA and SVD services) raises its AttributeError.",
           {{"X", "Union[Iterable, Iterable[Iterable]]", "The rows to predict, in user form."}},
           {"np.ndarray", "The class probabilities of each row of X."},
           {{"TypeError", "X is None."}, {"ValueError", "No model: build the service, then call fit."},
            {"AttributeError", "The model has no predict_proba."}}},
          {"grid_search", nullptr,
           {{"level", "int",
             "The level on which training and validation run; None: for cross validation level "
             "1, or deeper until there are at least two nodes, else level 0."},
            {"verbose", "int", "Checked to be an int; validation prints no progress output."},
            {"n_jobs", "int",
             "The number of parameter combinations trained at a time in threads; None or 1: one "
             "after another; a negative count as in joblib (-1: one per processor)."},
            {"model", "Any",
             "A scikit-learn-compatible model instance to train; each parameter combination of "
             "param_grid is applied to it through its set_params; None: the service's model class "
             "is instantiated with each combination."}},
           {"Union[Tuple[Dict, pd.DataFrame, BaseEstimator], Tuple[Dict, pd.DataFrame]]",
            "The dictionary of the best hyperparameters, a data frame with the score of every "
            "parameter combination and fold (for cross validation also the average over the "
            "folds), and the refitted model when refit is true."},
           {{"TypeError", "An argument of the wrong type."},
            {"ValueError",
             "An unknown validation_method, too few nodes to validate, or an n_jobs of 0."}}},
          {"cross_validate", nullptr, {{"level", "int",
             "The level whose nodes are the folds; None: level 1, or deeper until there are at "
             "least two nodes."},
            {"verbose", "int", "Checked to be an int; validation prints no progress output."}},
           {"Union[List[float], Tuple[List[float], List[BaseEstimator]]]",
            "The list of per-fold scores and, with return_model, the list of per-fold models."},
           {{"ValueError", "Fewer than two tree nodes to validate on."}}},
          {"holdout_validate", nullptr, {{"level", "int",
             "The level whose coreset is split into training and validation rows (None: 0)."},
            {"verbose", "int", "Checked to be an int; validation prints no progress output."}},
           {"Union[List[float], Tuple[List[float], List[BaseEstimator]]]",
            "The validation score, a float, and with return_model the pair (score, trained "
            "model)."},
           {{"ValueError", "validation_size is not above 0 and below 1, or the service is not built."}}},
          {"seq_dependent_validate", nullptr,
           {{"level", "int",
             "The level from which the search for the nodes that best match the sequence ranges "
             "starts (None: 0); nodes nearer the leaves can be selected."},
            {"verbose", "int", "Checked to be an int; validation prints no progress output."}},
           {"Union[List[float], Tuple[List[float], List[BaseEstimator]]]",
            "The validation score, a float, and with return_model the pair (score, trained "
            "model)."},
           {{"ValueError", "The data parameters name no seq_column."}}},
          // updates
          {"remove_samples", "Remove the rows with the given indexes from the service and resample what they touched.",
           {{"indices", "Iterable", "The index values of the rows to remove."}},
           {"None", nullptr},
           {{"ValueError", "An index value that no build of this service gave, or the service is not built."}}},
          {"update_targets", "Give rows new target values and resample what they touched.",
           {{"indices", "Iterable", "The index values of the rows to change."},
            {"y", "Iterable", "The new target values, aligned with indices."}},
           {"None", nullptr},
           {{"ValueError", "An index value that no build of this service gave, or the service is not built."}}},
          {"update_features", "Give rows new feature values and resample what they touched.",
           {{"indices", "Iterable", "The index values of the rows to change."},
            {"X", "Union[Iterable, Iterable[Iterable]]", "The new feature values, one row per index."}},
           {"None", nullptr},
           {{"ValueError", "An index value that no build of this service gave, or the service is not built."}}},
          {"filter_out_samples", "Remove the rows a filter function picks and resample what they touched.", {},
           {"None", nullptr},
           {{"TypeError", "filter_function cannot be called as filter_function(indices, X, y, props)."},
            {"ValueError", "The service is not built."}}},
          {"update_dirty", "Resample the nodes that earlier updates left dirty.", {}, {"None", nullptr},
           {{"ValueError", "The service is not built."}}},
          {"is_dirty", nullptr, {}, {"bool", "True when a tree has nodes still to be resampled."},
           {{"ValueError", "The service is not built."}}},
          {"get_max_level", nullptr, {}, {"int", "The deepest level of the tree (0: the head)."},
           {{"ValueError", "The service is not built."}}},
          {"set_seen_indication", "Mark rows as seen (or unseen) by cleaning.",
           {{"indices", "Iterable", "The index values of the rows; None: all rows."}},
           {"None", nullptr}, {{"ValueError", "The service is not built."}}},
          {"explain", "Tell which leaf of the tree fits one unlabelled row best according to the node models, and why.",
           {{"X", "Union[Iterable, Iterable[Iterable]]", "One unlabelled row, of shape (1, number of features)."}},
           {"tuple", "(metadata of the selected leaf, explanation text, id text of the selected leaf)."},
           {{"ValueError", "The tree's nodes hold no models (the service was built without node_train_function)."}}},
          {"get_chunk_data_for_nodes", "The chunk rows below one node of the training tree.", {},
           {"Any", "The rows of the chunks below the node."},
           {{"ValueError", "init_level or init_index is out of range, or the service is not built."}}},
          {"print", nullptr, {}, {"None", nullptr}, {{"ValueError", "The service is not built."}}},
          {"plot", nullptr,
           {{"name", "str", "The file name of the picture (None: made from the tree's purpose)."}},
           {"Optional[pathlib.Path]",
            "The path of the written picture (relative when it went to the current directory), or "
            "None when it could not be drawn."},
           {{"ValueError", "The service is not built."}}},
          // save and load
          {"save", nullptr, {}, {"pathlib.Path", "The directory the service was saved in."},
           {{"ValueError", "No data to save: build the service first."}}},
          {"load", nullptr,
           {{"dir_path", "Union[str, os.PathLike]",
             "The directory that save wrote the service's directory in (the dir_path given to "
             "save); required."},
            {"name", "str", "The name of the saved service (None: the class's save name); the newest save is taken."},
            {"data_manager", "DataManagerT",
             "The data manager to load into; None: a new one of the saved data manager's class "
             "(a saved class name that is not known falls back to the service class's "
             "data_manager_cls)."},
            {"working_directory", "Union[str, os.PathLike]", "Local directory for intermediate data."}},
           {"CoresetServiceBase", "The loaded service."},
           {{"TypeError", "dir_path is None."},
            {"FileNotFoundError", "No saved service of that name under dir_path."},
            {"ValueError", "The saved directory holds a file of the service that cannot be read."}}},
          // estimators
          {"get_estimator", "Build a sensitivity estimator for a level or sequence range of the tree.", {},
           {"Union[SensitivityEstimatorBase, Tuple[SensitivityEstimatorBase, dict]]",
            "The estimator, or with return_preprocessing the pair (estimator, preprocessing "
            "dictionary)."},
           {{"ValueError",
             "The service has no tree optimized for training, or the tree was built without "
             "estimation (build_w_estimation)."}}},
          {"get_estimators", "Build several sensitivity estimators with different settings over the same material.", {},
           {"Union[List[SensitivityEstimatorBase], Tuple[List[SensitivityEstimatorBase], dict]]",
            "The estimators, or with return_preprocessing the pair (list, preprocessing dictionary)."},
           {{"ValueError",
             "The service has no tree optimized for training, or the tree was built without "
             "estimation (build_w_estimation)."}}},
          {"save_estimator", "Build an estimator and write it together with its preprocessing file.",
           {{"file", "Union[str, os.PathLike]",
             "The estimator file; the preprocessing file is written beside it (its name followed "
             "by '_preprocessing', suffix '.json')."},
            {"kwargs", "Any", "Forwarded to get_estimator (level, seq_from, seq_to and the eight settings)."}},
           {"tuple",
            "(estimator, preprocessing dictionary), or with return_filepaths (estimator, "
            "preprocessing dictionary, estimator file path, preprocessing file path)."},
           {{"ValueError",
             "The service has no tree optimized for training, or the tree was built without "
             "estimation (build_w_estimation)."}}},
          {"load_estimator", "Read an estimator and its preprocessing file back.", {},
           {"Tuple[SensitivityEstimatorBase, dict]", "(estimator, preprocessing dictionary)."},
           {{"FileNotFoundError", "A file that does not exist."}}},
      }};
  return t;
}

}  // namespace vm::svc

#pragma GCC diagnostic pop

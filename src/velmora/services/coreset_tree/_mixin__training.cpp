// Training helpers of the tree services: the data of resampling rounds, the
// refinement set, and sensitivity estimators built from the tree.
#include <cmath>

#include "_mixin_internal.hpp"

namespace vm::mixin {

namespace {

// Supplies the Python mixin classes with the data for resampling rounds, for refining a trained
// model and for sensitivity estimators. Resampling picks a tree level that fits in memory, draws
// the rows of every extra round from that level's nodes, fetches and encodes them once, and then
// cuts single rounds out of the result. Refinement joins the leaf level's samples, thinned when
// they exceed the memory limit. Estimation gets a coreset, runs leaf rows through it, and hands
// the sensitivities to an estimator that can be saved and loaded. The steps mostly call each other
// through attributes of the Python object, so an override in a subclass takes effect, and the
// define functions at the end register them.
py::object np() { return vm::numpy(); }

// Python's `a * b`, `a - b`, `repr(a)` and `str(a)` on objects.
py::object mul(py::handle a, py::handle b) {
  // PyNumber_Multiply gives back a new reference, which the steal below takes over; borrowing it
  // there would leak one object per call. Null means a Python exception is already set, so it is
  // rethrown as it stands.
  PyObject* r = PyNumber_Multiply(a.ptr(), b.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}
// Comparing as Python objects lets ints of any size and floats mix without a cast that could
// overflow or round.
bool gt(py::handle a, py::handle b) {
  // The result has three states: 1 for true, 0 for false and -1 for a comparison that raised.
  // Testing for the negative first keeps an error from being read as true.
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}
std::string repr_of(py::handle v) { return py::str(py::repr(v)); }
std::string str_of(py::handle v) { return py::str(v); }

// The tree's levels from the root down (the tree stores them leaves first).
py::list levels_from_root(py::handle service) {
  // A new list: the tree's own list of levels stays as it is.
  py::object stored = service.attr("tree").attr("tree");
  // The steal has to be followed by the null check, because PySequence_List gives null when the
  // stored value is not iterable.
  py::list levels = py::reinterpret_steal<py::list>(PySequence_List(stored.ptr()));
  if (!levels) throw py::error_already_set();
  // After the reversal a level number is also the list position: [leaves, middle, root] becomes
  // [root, middle, leaves], so index 0 is the root.
  levels.attr("reverse")();
  return levels;
}

// `pos` is a (level, index) pair with the level counted from the root, so `levels` must come from
// levels_from_root; the tree's own list would give the node of the opposite end.
py::object node_at(const py::list& levels, py::handle pos) {
  py::object lvl = pos[py::int_(0)];
  py::object idx = pos[py::int_(1)];
  return levels[lvl][idx];
}

// The rows a node holds beside its coreset for refinement and estimation: its
// random sample, or all its stored rows when it keeps no sample.
py::object node_sample_indexes(py::handle node) {
  // Only None switches to the stored rows. A sample that exists but is empty is used as it is and
  // contributes no rows.
  py::object s = node.attr("random_sample_indexes");
  if (s.is_none()) s = node.attr("build_indexes");
  return np().attr("asarray")(s);
}

double as_double(py::handle v) {
  double d = PyFloat_AsDouble(v.ptr());
  // -1.0 is both a legal value and the error mark of PyFloat_AsDouble, so only the pending
  // exception tells the two apart.
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

// round(total * share) with ties to the even neighbour, per node.
std::vector<long long> proportional_sizes(const py::list& nodes, double total) {
  std::vector<double> reps;
  double sum = 0;
  for (auto n : nodes) {
    double r = as_double(n.attr("n_represents_total"));
    reps.push_back(r);
    sum += r;
  }
  // An empty node list passes, since the loop below then divides nothing and the result is empty.
  // With nodes present a zero sum would make r / sum a NaN, whose cast to an integer is undefined
  // in C++, so Python's own error is raised instead.
  if (!nodes.empty() && sum == 0) vm::raise(PyExc_ZeroDivisionError, "division by zero");
  std::vector<long long> sizes;
  // nearbyint follows the current rounding mode, which by default sends ties to the even neighbour
  // as Python's round does: 2.5 becomes 2 and 3.5 becomes 4. std::round would give 3 and 4.
  for (double r : reps) sizes.push_back(static_cast<long long>(std::nearbyint(total * (r / sum))));
  return sizes;
}

// None stays None, so that the encoding step can tell "no earlier preprocessing" from a given one;
// anything else is rebuilt from its dict form.
py::object preprocessing_params_from(py::handle info) {
  if (info.is_none()) return py::none();
  return global("PreprocessingParams").attr("from_dict")(info);
}

// Printing through Python rather than std::cout sends the text to the current sys.stdout, so
// redirected output and notebooks receive it.
py::object print_line(const std::string& s) {
  py::print(s);
  return py::none();
}

// ---------------------------------------------------------------------------
// ResampleMixin

py::object get_resampling_level(py::object self, py::object n_rounds, bool verbose) {
  // The feature count sets how many rows fit in memory at once; the limit is the same for every
  // level, so it is worked out once before the loop.
  py::object n_features = self.attr("data_manager").attr("n_features");
  py::object max_in_mem = global("evaluate_max_batch_size")("n_features"_a = n_features);
  const long long leaf_level = self.attr("get_max_level")().cast<long long>();
  // One round less than asked for is sampled, matching the `k` of get_resample_training_data. Both
  // must change together, or the memory estimate no longer describes the rows that are drawn.
  py::object rounds_less = py::int_(n_rounds.cast<long long>() - 1);
  // The leaf level itself is not tested, so the deepest possible answer is the one above it. When
  // the tree has only level 0 the loop does not run and the result is -1, which get_resample_nodes
  // lifts to the requested level.
  for (long long level = 0; level < leaf_level; ++level) {
    py::sequence r = self.attr("_get_all_nodes_at_some_generalised_level_internal")(
        "level"_a = level);
    py::object nodes = r[0];
    py::object buffer = r[3];
    long long sum_build = 0;
    // Counts the rows behind the level's nodes. The buffer node comes separately in r[3] and stays
    // out of this sum.
    for (auto n : nodes) sum_build += static_cast<long long>(py::len(n.attr("build_indexes")));
    py::object sum_build_o = py::int_(sum_build);
    py::object ub = self.attr("_get_level_specific_n_samples_upper_bound")(level);
    // The upper bound on samples times the resampled rounds. With a bound of 1000 and 10 rounds
    // this is 9000.
    py::object max_sampled = mul(ub, rounds_less);
    // min() keeps the first argument on a tie.
    py::object smaller = gt(max_sampled, sum_build_o) ? sum_build_o : max_sampled;
    // Each distinct row is fetched only once, so the fetch can't exceed the rows the nodes hold:
    // 9000 draws over 6000 rows count as 6000. The conversion also cuts a fractional bound down to
    // a whole number.
    py::object prefetch = py::int_(smaller);
    // Goes into the verbose message only; the comparison with the memory limit does not use it.
    const long long len_buffer =
        buffer.is_none() ? 0 : static_cast<long long>(py::len(buffer.attr("build_indexes")));
    // A strict comparison: a level that needs exactly the limit still counts as fitting.
    const bool exceeds = gt(prefetch, max_in_mem);
    if (verbose) {
      print_line("Resampling level calculation: [level " + std::to_string(level) + " of " +
                 std::to_string(leaf_level) + "], n_rounds=" + repr_of(n_rounds) +
                 ", n_samples_upper_bound=" + repr_of(ub) + ", n_features=" +
                 repr_of(n_features) + ", max_in_mem_samples=" + repr_of(max_in_mem) +
                 ", max_sampled_idxs=" + repr_of(max_sampled) + ", sum_build_indexes=" +
                 repr_of(sum_build_o) + " [buffer EXCLUDED], len_buffer_build_indexes=" +
                 std::to_string(len_buffer) +
                 " [buffer EXCLUDED], max_tree_level_prefetch_samples=" + repr_of(prefetch) +
                 "=min(" + str_of(max_sampled) + ", " + str_of(sum_build_o) +
                 "), max_tree_level_prefetch_samples > max_in_mem_samples=" +
                 (exceeds ? "True" : "False"));
    }
    if (exceeds) {
      // There is no level above the root to fall back to, so a root that is already too large is
      // an error and not a result of -1.
      if (level == 0)
        vm::raise(PyExc_ValueError,
                  "Training data for resampling cannot fit in coreset tree root level=0");
      if (verbose)
        print_line("Resampling level calculation: returning level " +
                   std::to_string(level - 1) + " (tree traversal)");
      return py::int_(level - 1);
    }
  }
  // Reached when no tested level went over the limit.
  if (verbose)
    print_line("Resampling level calculation: returning level " +
               std::to_string(leaf_level - 1) + " (default maximum)");
  return py::int_(leaf_level - 1);
}

// Nodes named by the fit's "training_nodes_levels_indexes": the nodes at
// `level_of(pair)` below each listed node.
template <typename LevelOf>
py::list nodes_below_listed(py::object self, py::object pairs, LevelOf level_of) {
  py::list positions;
  py::object nodes_below = global("nodes_below");
  for (auto lvl_idx : pairs) {
    py::object below = level_of(lvl_idx);
    for (auto p : nodes_below(lvl_idx, below)) positions.append(p);
  }
  // The reversed list is built once, after the positions are known, and serves all lookups.
  py::list levels = levels_from_root(self);
  py::list nodes;
  for (auto p : positions) nodes.append(node_at(levels, p));
  return nodes;
}

// This key switches both resampling and refinement from a whole level of the tree to the nodes
// below the listed pairs.
bool has_training_nodes(py::object self) {
  py::object fp = self.attr("fit_params");
  return fp.contains("training_nodes_levels_indexes");
}

// Two levels are at work here. Nodes come from the resampling level, while the number of samples
// comes from the requested `level`, so going deeper gives finer nodes without changing the
// intended size of a round.
py::object get_resample_nodes(py::object self, py::object n_rounds, py::object level) {
  long long rl = self.attr("_get_resampling_level")("n_rounds"_a = n_rounds).cast<long long>();
  // Never goes above the requested level: with level 2 requested and 1 computed, level 2 is used.
  // This also absorbs the -1 of a tree with a single level.
  rl = std::max(rl, level.cast<long long>());
  py::list nodes;
  if (has_training_nodes(self)) {
    py::object pairs = self.attr("fit_params")["training_nodes_levels_indexes"];
    // The maximum is taken per pair, so a listed node that already lies deeper than `rl` keeps its
    // own level. For rl 2, a pair at level 4 asks for level 4 and a pair at level 1 asks for level
    // 2.
    nodes = nodes_below_listed(self, pairs, [rl](py::handle lvl_idx) {
      long long l = lvl_idx[py::int_(0)].cast<long long>();
      return py::int_(std::max(rl, l));
    });
  } else {
    py::sequence r =
        self.attr("_get_all_nodes_at_some_generalised_level_internal")("level"_a = rl);
    nodes = py::list(r[0]);
    py::object buffer = r[3];
    // The buffer's rows belong to no node of the level, so the buffer joins as a node of its own
    // and takes its share of the sizes. It goes last, and the sizes below follow the same order.
    if (!buffer.is_none()) nodes.append(buffer);
  }
  // Deliberately the bound of `level` and not of `rl`: it is the total for one round, which is
  // then split by the number of rows each node represents.
  py::object ub = self.attr("_get_level_specific_n_samples_upper_bound")(level);
  py::list sizes;
  for (long long s : proportional_sizes(nodes, as_double(ub))) sizes.append(py::int_(s));
  return py::make_tuple(nodes, sizes);
}

// Draws all rounds first and reads the data once, so a row that turns up in several rounds is
// fetched and encoded a single time. The result holds the distinct rows plus three parallel arrays
// with one entry per draw, which get_resample_iteration_data takes apart again.
py::object get_resample_training_data(py::object self, py::object n_iter, py::object level,
                                      py::object model, py::object params,
                                      py::object preprocessing_info,
                                      py::object sparse_threshold) {
  py::object numpy = np();
  // This is the name Python gives to `__resample_called` inside a class called ResampleMixin. It
  // must follow the class name, or Python code that reads the private attribute from within the
  // class would look elsewhere.
  self.attr("_ResampleMixin__resample_called") = py::bool_(true);
  py::tuple ns = self.attr("_get_resample_nodes")("n_rounds"_a = n_iter, "level"_a = level);
  py::list nodes = ns[0];
  py::list sizes = ns[1];
  // At least two rounds are needed: with `n_iter` 1 no parts are collected below, and numpy
  // refuses to concatenate an empty list.
  const long long k = n_iter.cast<long long>() - 1;
  py::object sample_all = self.attr("sample_all");
  std::vector<std::pair<py::object, py::object>> draws;  // per node: (idxs, w)
  for (std::size_t i = 0; i < py::len(nodes); ++i) {
    py::object node = nodes[i];
    // One call per node draws every round, with the shape (rounds, size). Indexes and weights are
    // then both addressed by round number first.
    py::sequence iw = node.attr("coreset").attr("sample")(
        "coreset_size"_a = py::make_tuple(k, sizes[i]), "sample_all"_a = sample_all);
    draws.emplace_back(iw[0], iw[1]);
  }
  py::list idx_parts, w_parts, r_parts;
  // Rounds form the outer loop and nodes the inner one, and the three lists grow together. Entry i
  // of the joined indexes, weights and round numbers therefore describes the same draw. Rounds are
  // numbered from 0 to k - 1.
  for (long long r = 0; r < k; ++r) {
    for (std::size_t i = 0; i < draws.size(); ++i) {
      // The sampler gives positions within the node's preprocessed rows, not data indexes. If
      // these rows are [40, 41, 57] and a draw is [2, 0], the data indexes are [57, 40].
      py::object pre = numpy.attr("asarray")(nodes[i].attr("preprocessed_indexes"));
      py::object pos = numpy.attr("asarray")(draws[i].first[py::int_(r)]);
      py::object w = numpy.attr("asarray")(draws[i].second[py::int_(r)]);
      idx_parts.append(pre[pos]);
      w_parts.append(w);
      // The round number is repeated for as many draws as actually came back, measured on the
      // weights and not on the size asked for.
      r_parts.append(numpy.attr("full")(py::len(w), r));
    }
  }
  py::object concat = numpy.attr("concatenate");
  py::object idxs_all = concat(idx_parts);
  py::object weights_all = concat(w_parts);
  py::object r_nums_all = concat(r_parts);
  // Repeats are removed for the fetch only; `idxs_all` keeps them, because each draw has its own
  // weight and round.
  py::object unq = global("fast_1dim_unique")(idxs_all);
  py::object dset = self.attr("data_manager").attr("get_by_index")(unq);
  // Weights are left out here since they belong to draws and not to distinct rows; they are
  // attached again round by round.
  py::dict enc = self.attr("_prepare_encoded_data")(
      dset.attr("X"), dset.attr("y"), "weights"_a = py::none(), "model"_a = model,
      "params"_a = params, "preprocessing_params"_a = preprocessing_params_from(preprocessing_info),
      "sparse_threshold"_a = sparse_threshold);
  py::sequence data = enc["data"];
  py::object ind_mask = data[0];
  // The first item of the encoded data selects the rows that the encoding kept. Applying it to the
  // fetched dataset's own indexes keeps `ind_unq` in step with the rows of X and y.
  py::object ind_unq = numpy.attr("asarray")(dset.attr("ind"))[ind_mask];
  // Draws of rows that the encoding dropped must go too, or the later lookup would find no
  // matching row. `idxs_all` may hold repeats, which is why uniqueness can't be assumed.
  py::object a_mask = global("argisin")(idxs_all, ind_unq, "assume_unique"_a = false);
  py::dict out;
  out["idxs_unq"] = ind_unq;
  out["X_unq"] = data[1];
  out["y_unq"] = data[2];
  // The same mask cuts all three arrays, which keeps them parallel.
  out["idxs_all"] = idxs_all[a_mask];
  out["weights_all"] = weights_all[a_mask];
  out["iter_idxs"] = r_nums_all[a_mask];
  return out;
}

// One round's training rows: one row per draw, each with the weight of its
// draw (a row drawn twice in a round is trained on twice).
py::object get_resample_iteration_data(py::object data, py::object iteration) {
  py::object numpy = np();
  py::object X = data["X_unq"];
  py::object y = data["y_unq"];
  py::object idxs = numpy.attr("asarray")(data["idxs_unq"]);
  py::object idxs_all = numpy.attr("asarray")(data["idxs_all"]);
  py::object weights_all = numpy.attr("asarray")(data["weights_all"]);
  py::object iter_idxs = numpy.attr("asarray")(data["iter_idxs"]);
  // Calling `__eq__` by name gives numpy's element-wise mask. pybind11's own `equal` would ask for
  // a single truth value, which numpy refuses for arrays of several elements.
  py::object iter_mask = iter_idxs.attr("__eq__")(iteration);
  py::object selected = idxs_all[iter_mask];
  py::object sorter = numpy.attr("argsort")(idxs, "kind"_a = "stable");
  // The distinct indexes need not be sorted, so the search goes through a sorting permutation and
  // back. With idxs [30, 10, 20] the sorter is [1, 2, 0]; selecting [10, 30, 10] finds places [0,
  // 2, 0], which map to rows [1, 0, 1]. Repeated draws thus give repeated rows.
  py::object pos = sorter[numpy.attr("searchsorted")(idxs, selected, "sorter"_a = sorter)];
  py::object X_fit;
  // Square brackets on a DataFrame with an integer array would pick columns by label, so rows need
  // `iloc`; plain arrays take the positions directly.
  if (py::isinstance(X, vm::import("pandas").attr("DataFrame")))
    X_fit = X.attr("iloc")[pos];
  else
    X_fit = X[pos];
  py::object y_fit = numpy.attr("asarray")(y)[pos];
  return py::make_tuple(X_fit, y_fit, weights_all[iter_mask]);
}

// ---------------------------------------------------------------------------
// RefinementMixin

py::object get_refinement_data(py::object self, py::object model, py::object params,
                               py::object preprocessing_info, py::object sparse_threshold) {
  py::object numpy = np();
  // The mangled form of `__refine_called` for the class RefinementMixin, tied to that class name.
  self.attr("_RefinementMixin__refine_called") = py::bool_(true);
  py::list nodes;
  if (has_training_nodes(self)) {
    py::object pairs = self.attr("fit_params")["training_nodes_levels_indexes"];
    nodes = nodes_below_listed(self, pairs,
                               [&](py::handle) { return self.attr("get_max_level")(); });
  } else {
    py::sequence r = self.attr("_get_all_nodes_at_some_generalised_level_internal")(
        "level"_a = self.attr("get_max_level")());
    nodes = py::list(r[0]);
    py::object buffer = r[3];
    if (!buffer.is_none()) nodes.append(buffer);
  }
  py::list parts;
  // `parts` stays parallel to `nodes`; the thinning below relies on the shared position.
  for (auto n : nodes) parts.append(node_sample_indexes(n));
  py::object ref_idxs = numpy.attr("concatenate")(parts);
  py::object max_samples = global("evaluate_max_batch_size")(
      "n_features"_a = self.attr("data_manager").attr("n_features"));
  if (gt(py::int_(py::len(ref_idxs)), max_samples)) {
    // Shares follow the rows a node represents, not the length of its sample, so a small sample
    // that stands for many rows may be asked for more than it has.
    std::vector<long long> sizes = proportional_sizes(nodes, as_double(max_samples));
    py::list cut;
    py::object choice = numpy.attr("random").attr("choice");
    for (std::size_t i = 0; i < py::len(nodes); ++i) {
      py::object sample = parts[i];
      // A size above the node's sample takes the whole sample.
      long long s = std::min<long long>(sizes[i], static_cast<long long>(py::len(sample)));
      // Drawing without replacement fails in numpy when the size exceeds the sample, hence the
      // limit above. What a short node can't supply is not passed on to the others, so the set may
      // stay below the maximum. The draw uses numpy's global random state, so numpy.random.seed
      // affects it.
      cut.append(choice(sample, "size"_a = s, "replace"_a = false));
    }
    ref_idxs = numpy.attr("concatenate")(cut);
  }
  py::object dset = self.attr("data_manager").attr("get_by_index")(ref_idxs);
  py::dict enc = self.attr("_prepare_encoded_data")(
      dset.attr("X"), dset.attr("y"), "weights"_a = py::none(), "params"_a = params,
      "model"_a = model, "preprocessing_params"_a = preprocessing_params_from(preprocessing_info),
      "sparse_threshold"_a = sparse_threshold);
  py::sequence data = enc["data"];
  // The row selection in data[0] is not needed, because no separate list of draws has to be
  // matched to the encoded rows.
  return py::make_tuple(data[1], data[2], data[3]);
}

// With 250 coreset rows out of 10000 the share is 2.5 percent, floored to 2, which gives 8 rounds.
// From 10 percent upwards the result stays at 1.
py::object n_refinement_rounds(py::object coreset_size, py::object n_instances) {
  const long long cs = coreset_size.cast<long long>();
  const long long n = n_instances.cast<long long>();
  // Floating-point division by zero would not raise in C++, and casting its infinite or NaN result
  // to an integer is undefined, so Python's error is raised by hand.
  if (n == 0) vm::raise(PyExc_ZeroDivisionError, "division by zero");
  const long long share = static_cast<long long>(std::floor(static_cast<double>(100 * cs) / n));
  return py::int_(std::max<long long>(10 - share, 1));
}

// ---------------------------------------------------------------------------
// EstimationMixin

py::object estimator_cls(py::object self) {
  py::object alg = self.attr("tree").attr("coreset_params")["algorithm"];
  py::object types = self.attr("_estimator_types");
  const std::string a = py::str(alg);
  if (!types.contains(alg) || (a != "unified" && a != "lightweight" &&
                               a != "lightweight_per_feature"))
    vm::raise(PyExc_ValueError, "estimator type must be one of " + str_of(types) +
                                    ", found " + a);
  return global(a == "unified" ? "SensitivityEstimatorUnified"
                               : "SensitivityEstimatorLightweight");
}

// Gives four items that get_estimator and get_estimators pass on by position: the coreset, the
// preprocessing for new rows, and the encoded category orders for one-hot and target encoding. The
// coreset is either a union of stored node coresets or computed afresh from the level's data.
py::object get_coreset_for_estimation(py::object self, py::object level, py::object seq_from,
                                      py::object seq_to) {
  vm::check_int("level", level, false);
  // Needed on both paths: the preprocessing below comes from it in either case, while X, y and w
  // serve only the path that computes sensitivities anew.
  py::dict data = self.attr("_get_tree_coreset")(
      "level"_a = level, "seq_from"_a = seq_from, "seq_to"_a = seq_to,
      "with_index"_a = py::none(), "inverse_class_weight"_a = py::none(),
      "preprocessing_stage"_a = "auto", "sparse_threshold"_a = 0.01, "as_df"_a = false,
      "return_preprocessing"_a = true);
  py::object prep = data["preprocessing"];
  // Brings both possible forms, dict and object, to the object form whose attributes are read
  // below.
  if (PyDict_Check(prep.ptr())) prep = global("PreprocessingParams").attr("from_dict")(prep);
  py::object dm = self.attr("data_manager");
  py::object expand = dm.attr("expand_encoded_used_categories");
  py::dict pre;
  pre["missing_values"] = prep.attr("missing_values_params");
  pre["ohe_used_categories"] = expand(prep.attr("ohe_used_categories"),
                                      prep.attr("ohe_cat_features_idxs"),
                                      "include_mapping"_a = false);
  pre["te_used_categories"] = expand(prep.attr("te_used_categories"),
                                     prep.attr("te_cat_features_idxs"), "include_mapping"_a = false);
  // The same expansion once more, now with the encoded category values kept.
  // estimate_leaf_sensitivities uses this form for the rows it reads through the tree, while `pre`
  // goes to the caller for new rows.
  py::object ohe_enc = expand(prep.attr("ohe_used_categories"), prep.attr("ohe_cat_features_idxs"),
                              "include_mapping"_a = false, "keep_encoded"_a = true)["order"];
  py::object te_enc = expand(prep.attr("te_used_categories"), prep.attr("te_cat_features_idxs"),
                             "include_mapping"_a = false, "keep_encoded"_a = true)["order"];
  py::object tree = self.attr("tree");
  py::dict coreset_params = vm::keywords_copy(tree.attr("coreset_params"));
  py::object coreset;
  // An object without the attribute counts as built without estimation and takes the path that
  // computes sensitivities from the data.
  if (vm::truthy(py::getattr(self, "build_w_estimation", py::bool_(false)))) {
    py::list selected;
    // One bound is enough to make it a sequence request; the open side is passed on as None.
    if (!seq_from.is_none() || !seq_to.is_none()) {
      py::dict heads;
      const long long lv = level.cast<long long>();
      for (auto item : py::dict(self.attr("_get_tree_heads")())) {
        py::object key = py::reinterpret_borrow<py::object>(item.first);
        // Levels count from the root, so this keeps heads on the requested level or deeper and
        // drops those nearer the root.
        if (key[py::int_(0)].cast<long long>() >= lv) heads[key] = item.second;
      }
      py::list levels = levels_from_root(self);
      py::list at_level = levels[py::int_(lv)];
      // Adds every node of the level. Keying by position lists a head that lies on this level only
      // once.
      for (std::size_t i = 0; i < py::len(at_level); ++i)
        heads[py::make_tuple(lv, static_cast<long long>(i))] = at_level[i].attr("n_represents");
      py::list positions;
      for (auto item : heads) positions.append(item.first);
      py::object tree_mod = vm::import("velmora.core.tree.tree");
      // Read from the module at the time of the call, so a changed default there is picked up;
      // 0.75 applies only if the module lacks the name.
      py::object threshold =
          py::getattr(tree_mod, "DATA_MIX_THRESHOLD_DEFAULT", py::float_(0.75));
      // Both arguments are flat lists of two, in the order from and to, since converting the tuple
      // to a list does not nest it.
      selected = py::list(tree.attr("compute_seq_nodes")(
          positions, "seq_params"_a = py::list(py::make_tuple(seq_from, seq_to)),
          "seq_operators"_a = py::list(py::make_tuple(false, false)),
          "data_mix_threshold"_a = threshold));
    } else {
      py::sequence r = tree.attr("get_all_nodes_at_some_generalised_level")(level);
      selected = py::list(r[0]);
    }
    py::list coresets;
    for (auto n : selected) coresets.append(n.attr("coreset"));
    // All coresets are checked before any of them is merged, so the error comes before the union
    // work starts.
    for (auto c : coresets)
      if (!vm::truthy(c.attr("enable_estimation")))
        vm::raise(PyExc_ValueError,
                  "Not all selected coresets have enable estimation on. Rebuild the tree with "
                  "'enable_estimation' set to True");
    // Built with the tree's coreset settings, so that a union the tree's
    // algorithm does not support fails with its own error.
    coreset = self.attr("_coreset_cls")(**coreset_params);
    coreset.attr("union")(coresets);
  } else {
    coreset = self.attr("_coreset_cls")(**coreset_params);
    coreset.attr("compute_sensitivities")("X"_a = data["X"], "y"_a = data["y"],
                                          "w"_a = data["w"]);
  }
  return py::make_tuple(coreset, pre, ohe_enc, te_enc);
}

// Runs each leaf's sample, and the buffer's rows, through the coreset in estimate mode.
// Sensitivities and targets are collected in the same node order, so the two joined arrays match
// row by row.
py::object estimate_leaf_sensitivities(py::object self, py::object coreset,
                                       py::object preprocessing_dict, py::object ohe_enc,
                                       py::object te_enc) {
  vm::check_dict("preprocessing_dict", preprocessing_dict, false);
  // Checked before any row is read, so a tree with target-encoded features fails early.
  if (py::len(te_enc) > 0)
    vm::raise(PyExc_NotImplementedError,
              "TE/MIXED encoding support not implemented for estimation");
  py::object numpy = np();
  py::object tree = self.attr("tree");
  // Used in the tree's own order, not reversed, so position 0 is the leaf level here, unlike in
  // the lists from levels_from_root.
  py::list levels(tree.attr("tree"));
  // A copy: the buffer node joins this list, never the tree's leaf level.
  py::list nodes = py::reinterpret_steal<py::list>(PySequence_List(levels[0].ptr()));
  if (!nodes) throw py::error_already_set();
  py::object buffer = tree.attr("buffer_node");
  const bool has_buffer = !buffer.is_none();
  if (has_buffer) nodes.append(buffer);
  py::dict mv = preprocessing_dict["missing_values"];
  py::object features = mv["features"];
  // The key is optional; without it no columns are removed.
  py::list removed = mv.contains("removed_features") ? py::list(mv["removed_features"]) : py::list();
  py::list sens, ys;
  const std::size_t n = py::len(nodes);
  for (std::size_t i = 0; i < n; ++i) {
    py::object node = nodes[i];
    // The buffer was appended last, so only the final position can be the buffer, and only if
    // there is one. It contributes all its rows, while leaves contribute their random sample where
    // they keep one.
    py::object ind = (has_buffer && i + 1 == n) ? node.attr("build_indexes")
                                                 : node_sample_indexes(node);
    py::object ds = tree.attr("get_by_index")(ind);
    py::object X = global("preprocess_data_ohe")(
        ds.attr("X"), "ohe_used_categories"_a = ohe_enc, "te_used_categories"_a = te_enc,
        "missing_values"_a = features, "removed_columns"_a = removed,
        "categories_as_str"_a = false, "copy"_a = false);
    // The coreset receives one plain float64 matrix, whatever mix of column types the encoding
    // leaves in the frame.
    X = X.attr("astype")(numpy.attr("float64")).attr("to_numpy")();
    sens.append(coreset.attr("sensitivity")(X, ds.attr("y"), "estimate"_a = true));
    ys.append(ds.attr("y"));
  }
  return py::make_tuple(numpy.attr("concatenate")(sens), numpy.attr("concatenate")(ys));
}

// The type of `estimator_params` decides the shape of the result: a dict gives one estimator, any
// other iterable gives a list in the same order, also when it holds a single item.
py::object create_estimator(py::object self, py::object estimator_params, py::object coreset,
                            py::object sensitivities, py::object y) {
  const bool single = py::isinstance<py::dict>(estimator_params);
  py::list settings;
  if (single)
    settings.append(estimator_params);
  else
    settings = py::list(estimator_params);
  py::list out;
  for (auto s : settings) {
    py::dict kw = vm::call_kwargs(s);
    // In Python, passing a keyword twice raises TypeError. The assignments below would silently
    // replace the caller's value, so the clash is looked for first and reported in Python's words.
    for (const char* k : {"coreset", "sensitivities", "y"})
      if (kw.contains(k))
        vm::raise(PyExc_TypeError,
                  std::string("from_coreset() got multiple values for keyword argument '") + k +
                      "'");
    kw["coreset"] = coreset;
    kw["sensitivities"] = sensitivities;
    kw["y"] = y;
    out.append(self.attr("estimator_cls").attr("from_coreset")(**kw));
  }
  if (single) return out[0];
  return out;
}

// Follows Python's rule for `assert`: the checks run normally and are skipped under -O, where
// sys.flags.optimize is above 0.
bool assertions_on() {
  return vm::import("sys").attr("flags").attr("optimize").cast<int>() == 0;
}

// The positions in `v` follow the parameter list given to make_method in define_estimation, from 0
// for self to 12 for return_preprocessing. Inserting or moving a parameter there shifts every
// index used here.
py::object get_estimator(std::vector<py::object>& v) {
  py::object self = v[0];
  vm::check_int("level", v[1], false);
  // Converted along with the integer checks, before the tree is read, so a wrong argument fails
  // before the expensive steps.
  py::object percent_step = pyfloat_arg(v[5]);
  vm::check_int("percent_n_steps", v[6], false);
  vm::check_int("sliding_window_size", v[7], true);
  vm::check_int("adjust_threshold", v[9], false);
  py::object adjustment_strength = pyfloat_arg(v[10]);
  py::tuple mat =
      self.attr("_get_coreset_for_estimation")("level"_a = v[1], "seq_from"_a = v[2],
                                               "seq_to"_a = v[3]);
  // The items of `mat` go in the order in which get_coreset_for_estimation made them: coreset,
  // preprocessing, one-hot order, target-encoding order.
  py::tuple sy = self.attr("_estimate_leaf_sensitivities")(mat[0], mat[1], mat[2], mat[3]);
  py::dict settings;
  settings["percent"] = v[4];
  settings["percent_step"] = percent_step;
  settings["percent_n_steps"] = v[6];
  settings["sliding_window_size"] = v[7];
  settings["auto_adjust"] = v[8];
  settings["adjust_threshold"] = v[9];
  settings["adjustment_strength"] = adjustment_strength;
  settings["random_state"] = v[11];
  // The settings are a dict, so a single estimator comes back and not a list.
  py::object est = self.attr("_create_estimator")(settings, mat[0], sy[0], sy[1]);
  if (assertions_on() && !py::isinstance(est, global("SensitivityEstimatorBase")))
  {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
  }
  // With return_preprocessing the result is a pair, which save_estimator relies on.
  if (vm::truthy(v[12])) return py::make_tuple(est, mat[1]);
  return est;
}

// The coreset and leaf sensitivities are worked out once and shared by all settings, which saves
// repeating the tree reads that separate get_estimator calls would need. `v` again follows the
// parameter order of define_estimation.
py::object get_estimators(std::vector<py::object>& v) {
  py::object self = v[0];
  vm::check_list("estimators_params", v[1], false);
  py::tuple mat =
      self.attr("_get_coreset_for_estimation")("level"_a = v[2], "seq_from"_a = v[3],
                                               "seq_to"_a = v[4]);
  py::tuple sy = self.attr("_estimate_leaf_sensitivities")(mat[0], mat[1], mat[2], mat[3]);
  py::object ests = self.attr("_create_estimator")(v[1], mat[0], sy[0], sy[1]);
  if (assertions_on() && !py::isinstance<py::list>(ests)) {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
  }
  if (vm::truthy(v[5])) return py::make_tuple(ests, mat[1]);
  return ests;
}

// The preprocessing file beside an estimator file: `file` + "_preprocessing"
// with its suffix replaced by ".json"; where that is the estimator file's own
// path, "<stem>_preprocessing.json" beside it.
py::object preprocessing_path(py::object file, py::object estimator_path) {
  py::object Path = global("Path");
  // The addition comes before the suffix change, so an existing suffix absorbs it: "est" gives
  // "est_preprocessing.json", but "est.pkl" becomes "est.pkl_preprocessing" and then "est.json".
  py::object p = Path(py::str(file).attr("__add__")("_preprocessing")).attr("with_suffix")(".json");
  if (!estimator_path.is_none()) {
    // Both paths are resolved first, so a relative and an absolute spelling of one file count as
    // equal.
    py::object a = Path(estimator_path).attr("resolve")();
    py::object b = p.attr("resolve")();
    // With the estimator itself saved as "est.json" the name above would overwrite it; the stem
    // "est" then leads to "est_preprocessing.json".
    if (a.equal(b))
      p = p.attr("with_name")(py::str(p.attr("stem")).attr("__add__")("_preprocessing.json"));
  }
  return p;
}

py::object save_estimator(std::vector<py::object>& v, py::dict& extra) {
  py::object self = v[0];
  py::object file = v[1];
  // Whatever the caller gave for this keyword is overridden, because the lines below unpack a
  // pair. The caller's other keywords reach get_estimator unchanged.
  if (extra.contains("return_preprocessing")) PyDict_DelItemString(extra.ptr(), "return_preprocessing");
  extra["return_preprocessing"] = py::bool_(true);
  py::tuple ep = self.attr("get_estimator")(**extra);
  py::object est = ep[0];
  py::object pre = ep[1];
  // The estimator is saved first, since the path it was really written to decides the name of the
  // preprocessing file.
  py::sequence saved = est.attr("save")(file, "as_json"_a = v[2], "return_filepath"_a = true);
  py::object est_path = saved[1];
  py::object pre_path = preprocessing_path(file, est_path);
  // Values may be numpy scalars (category values, replacements): written as
  // the plain numbers they stand for.
  vm::svc::write_json(pre_path, pre, vm::import("velmora.services.helpers").attr("NumpyEncoder"));
  if (vm::truthy(v[3])) return py::make_tuple(est, pre, est_path, pre_path);
  return py::make_tuple(est, pre);
}

// `d[key]` with its keys turned from text back into integers, in order.
void int_keys(py::dict d) {
  // A list of the keys is taken first, since the dict changes during the loop. Each entry is
  // removed and added again at the end, so one full pass restores the old order: {"3": a, "1": b}
  // becomes {3: a, 1: b}.
  py::list keys(d.attr("keys")());
  for (auto k : keys) {
    py::object val = d.attr("pop")(k);
    d[vm::builtins().attr("int")(k)] = val;
  }
}

// Reverses save_estimator, giving the same pair of estimator and preprocessing. Both paths must be
// given; the second is not derived from the first.
py::object load_estimator(py::object self, py::object file, py::object preprocessing_file) {
  py::object est = self.attr("estimator_cls").attr("load")(file);
  py::object pre = vm::svc::read_json(preprocessing_file);
  // Only these three maps get integer keys back; other keys in the file stay text. A file that
  // lacks one of them fails with KeyError.
  int_keys(pre["missing_values"]["features"]);
  int_keys(pre["ohe_used_categories"]["order"]);
  int_keys(pre["te_used_categories"]["order"]);
  return py::make_tuple(est, pre);
}

}  // namespace

void define_resample(py::module_& m) {
  // The mangled attribute name set in get_resample_training_data contains this class name, so
  // renaming the class means changing both.
  const std::string cls = "ResampleMixin";
  vm::ClassBuilder cb(m, cls.c_str(), py::tuple(),
                      "Training data for resampling rounds: fresh samples of the tree's nodes "
                      "at the level that fits in memory.");
  cb.raw("_get_resampling_level",
         make_method(cls, "_get_resampling_level",
                     {{"self"}, {"n_rounds"}, {"verbose", py::bool_(false)}},
                     [](std::vector<py::object>& v, py::dict&) {
                       vm::check_int("n_rounds", v[1], false);
                       return get_resampling_level(v[0], v[1], vm::truthy(v[2]));
                     },
                     "The deepest level whose samples for all resampled rounds fit in memory."));
  // A static method, so the limit can be read from the class without an instance, and a subclass
  // can replace it.
  cb.raw("_n_resampling_rounds",
         vm::builtins().attr("staticmethod")(make_method(
             cls, "_n_resampling_rounds", {},
             [](std::vector<py::object>&, py::dict&) -> py::object { return py::int_(10); },
             "The largest number of resampled boosting rounds.")));
  cb.raw("_get_resample_nodes",
         make_method(cls, "_get_resample_nodes", {{"self"}, {"n_rounds"}, {"level"}},
                     [](std::vector<py::object>& v, py::dict&) {
                       vm::check_int("n_rounds", v[1], false);
                       vm::check_int("level", v[2], false);
                       return get_resample_nodes(v[0], v[1], v[2]);
                     },
                     "The nodes to resample from and a sample size per node."));
  // The trainer reaches this hook and the refinement hook natively with
  // values it has checked (see vm::svc::Checked).
  cb.raw("_get_resample_training_data",
         vm::svc::with_native(
             make_method(cls, "_get_resample_training_data",
                         {{"self"},
                          {"n_iter"},
                          {"level"},
                          {"model", py::none()},
                          {"params", py::none()},
                          {"preprocessing_info", py::none()},
                          {"sparse_threshold", py::float_(0.01)}},
                         [](std::vector<py::object>& v, py::dict&) {
                           // These checks and the float conversion belong to the Python entry
                           // only. The native entry below goes straight to the work, so its
                           // callers must already supply values of these types.
                           vm::check_int("n_iter", v[1], false);
                           vm::check_int("level", v[2], false);
                           vm::check_dict("params", v[4], true);
                           vm::check_dict("preprocessing_info", v[5], true);
                           py::object st = pyfloat_arg(v[6]);
                           return get_resample_training_data(v[0], v[1], v[2], v[3], v[4], v[5], st);
                         },
                         "The samples of all resampled rounds, fetched and encoded at once."),
             [](std::vector<py::object>& v, py::dict&, const vm::svc::Checked&) {
               return get_resample_training_data(v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
             }));
  cb.raw("_get_resample_iteration_data",
         make_method(cls, "_get_resample_iteration_data", {{"self"}, {"data"}, {"iteration"}},
                     [](std::vector<py::object>& v, py::dict&) {
                       vm::check_dict("data", v[1], false);
                       vm::check_int("iteration", v[2], false);
                       // Works from the passed dict alone; `self` is accepted as a method must but
                       // is not read.
                       return get_resample_iteration_data(v[1], v[2]);
                     },
                     "One resampled round's features, targets and weights."));
  cb.finish();
}

void define_refinement(py::module_& m) {
  // Also part of the mangled attribute name that get_refinement_data sets.
  const std::string cls = "RefinementMixin";
  vm::ClassBuilder cb(m, cls.c_str(), py::tuple(),
                      "Reference data for refining a trained model's leaf values: a sample of "
                      "the full data that fits in memory.");
  cb.raw("_get_refinement_data",
         vm::svc::with_native(
             make_method(cls, "_get_refinement_data",
                         {{"self"},
                          {"model", py::none()},
                          {"params", py::none()},
                          {"preprocessing_info", py::none()},
                          {"sparse_threshold", py::float_(0.01)}},
                         [](std::vector<py::object>& v, py::dict&) {
                           vm::check_dict("params", v[2], true);
                           vm::check_dict("preprocessing_info", v[3], true);
                           py::object st = pyfloat_arg(v[4]);
                           return get_refinement_data(v[0], v[1], v[2], v[3], st);
                         },
                         "The refinement rows of the leaf level, encoded: (X, y, w)."),
             [](std::vector<py::object>& v, py::dict&, const vm::svc::Checked&) {
               // Takes the threshold as given, without pyfloat_arg, so a native caller has to pass
               // a Python float.
               return get_refinement_data(v[0], v[1], v[2], v[3], v[4]);
             }));
  cb.raw("_n_refinement_rounds",
         vm::builtins().attr("staticmethod")(make_method(
             cls, "_n_refinement_rounds", {{"coreset_size"}, {"n_instances"}},
             [](std::vector<py::object>& v, py::dict&) {
               vm::check_int("coreset_size", v[0], false);
               vm::check_int("n_instances", v[1], false);
               return n_refinement_rounds(v[0], v[1]);
             },
             "How many boosting rounds are refined: one less per whole percent of the data "
             "the coreset holds, from 10 down to 1.")));
  cb.finish();
}

void define_estimation(py::module_& m) {
  const std::string cls = "EstimationMixin";
  vm::ClassBuilder cb(m, cls.c_str(), py::tuple(),
                      "Sensitivity estimators for new rows, built from the tree's coresets, and "
                      "their files.");
  // Empty on the mixin, which makes `estimator_cls` refuse every algorithm until a class supplies
  // its own list.
  cb.attr("_estimator_types", py::list());
  // Sets the annotation by hand, as a Python class body would for `_estimator_types: List[str]`,
  // since a class built from C++ gets none by itself.
  py::dict ann;
  ann["_estimator_types"] = py::str("List[str]");
  cb.attr("__annotations__", ann);
  // A read-only property evaluated on each access, so it follows the tree's current algorithm;
  // saving and loading both depend on it.
  cb.def_property_readonly("estimator_cls", &estimator_cls,
                           "The estimator class that serves the tree's sensitivity algorithm.");
  cb.raw("_get_coreset_for_estimation",
         make_method(cls, "_get_coreset_for_estimation",
                     {{"self"}, {"level", py::int_(0)}, {"seq_from", py::none()},
                      {"seq_to", py::none()}},
                     [](std::vector<py::object>& v, py::dict&) {
                       return get_coreset_for_estimation(v[0], v[1], v[2], v[3]);
                     },
                     "The estimation coreset of a level or sequence range, with the "
                     "preprocessing that new rows need."));
  cb.raw("_estimate_leaf_sensitivities",
         make_method(cls, "_estimate_leaf_sensitivities",
                     {{"self"}, {"coreset"}, {"preprocessing_dict"}, {"ohe_used_cat_encoded"},
                      {"te_used_cat_encoded"}},
                     [](std::vector<py::object>& v, py::dict&) {
                       return estimate_leaf_sensitivities(v[0], v[1], v[2], v[3], v[4]);
                     },
                     "Estimated sensitivities and targets of the leaves' samples and the buffer "
                     "rows."));
  cb.raw("_create_estimator",
         make_method(cls, "_create_estimator",
                     {{"self"}, {"estimator_params"}, {"coreset"}, {"sensitivities"}, {"y"}},
                     [](std::vector<py::object>& v, py::dict&) {
                       return create_estimator(v[0], v[1], v[2], v[3], v[4]);
                     },
                     "Estimators from settings: one for a dict, a list for a list."));
  // The order of this list fixes the indexes that get_estimator reads, and the defaults also apply
  // when save_estimator calls it with only some keywords.
  cb.raw("get_estimator",
         make_method(cls, "get_estimator",
                     {{"self"},
                      {"level", py::int_(0)},
                      {"seq_from", py::none()},
                      {"seq_to", py::none()},
                      {"percent", py::int_(1)},
                      {"percent_step", py::float_(0.1)},
                      {"percent_n_steps", py::int_(5)},
                      {"sliding_window_size", py::none()},
                      {"auto_adjust", py::bool_(true)},
                      {"adjust_threshold", py::int_(1000000)},
                      {"adjustment_strength", py::float_(0.1)},
                      {"random_state", py::none()},
                      {"return_preprocessing", py::bool_(false)}},
                     [](std::vector<py::object>& v, py::dict&) { return get_estimator(v); },
                     "A sensitivity estimator for new rows, built from a level or sequence "
                     "range of the tree."));
  cb.raw("get_estimators",
         make_method(cls, "get_estimators",
                     {{"self"},
                      {"estimators_params"},
                      {"level", py::int_(0)},
                      {"seq_from", py::none()},
                      {"seq_to", py::none()},
                      {"return_preprocessing", py::bool_(false)}},
                     [](std::vector<py::object>& v, py::dict&) { return get_estimators(v); },
                     "Several estimators with different settings over the same material."));
  cb.raw("save_estimator",
         make_method(cls, "save_estimator",
                     {{"self"}, {"file"}, {"as_json", py::bool_(false)},
                      {"return_filepaths", py::bool_(false)}},
                     [](std::vector<py::object>& v, py::dict& extra) {
                       // `extra` holds the keywords not named in the list above, such as level or
                       // percent, and is handed on to get_estimator.
                       return save_estimator(v, extra);
                     },
                     "Build an estimator and save it with its preprocessing file.", true));
  cb.raw("load_estimator",
         make_method(cls, "load_estimator", {{"self"}, {"file"}, {"preprocessing_file"}},
                     [](std::vector<py::object>& v, py::dict&) {
                       return load_estimator(v[0], v[1], v[2]);
                     },
                     "Load an estimator and its preprocessing file."));
  cb.finish();
}

}  // namespace vm::mixin

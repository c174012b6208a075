// Coreset tree: node coreset sampling. One block of rows becomes a node:
// automatic preprocessing, the coreset's sampling (from the chunk's
// sensitivities for a leaf, from the union of the children's rows for a
// father), the mapping of the selected rows back to the block, the
// represented count, the optional node model and the node's statistics.
#include "interop/callbacks.hpp"
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "interop/random_state.hpp"
#include "interop/unique.hpp"
#include "tree_internal.hpp"
#include "tree_keys.hpp"
#include "tree_rows.hpp"

namespace vm::tree {

namespace {

py::object np() { return vm::numpy(); }

// The upper limit for a coreset's share of its rows, applied to fractions and to absolute sizes
// alike.
const double kMaxRatio = 0.6;

// Turns a size given as a fraction or an absolute number into a row count of at most 60 percent of
// the samples. For 1000 samples, 0.8 is cut to 0.6 and gives 600, 700 is cut to 600, and 200 stays
// 200. Fractions of a row are dropped, so 0.25 of 10 samples gives 2 and a single sample gives 0.
py::object compose_coreset_size(py::object coreset_size, py::object n_samples) {
  py::object cc = vm::import("velmora.core.coreset.common");
  if (vm::truthy(cc.attr(VM_NAME("is_percent"))(coreset_size))) {
    double r = std::min(vm::as_f64(coreset_size), kMaxRatio);
    return py::int_(static_cast<int64_t>(std::trunc(vm::as_f64(n_samples) * r)));
  }
  if (vm::truthy(cc.attr(VM_NAME("is_int"))(coreset_size))) {
    int64_t cap = static_cast<int64_t>(std::trunc(kMaxRatio * vm::as_f64(n_samples)));
    int64_t cs = vm::as_i64(coreset_size);
    return py::int_(std::min(cs, cap));
  }
  // None means that no size was set and is handed back as such; what is left after this line is an
  // error.
  if (coreset_size.is_none()) return py::none();
  vm::raise(PyExc_ValueError, "Invalid coreset size: " + std::string(py::str(coreset_size)));
}

// The shape is read instead of the length because scipy's sparse matrices raise an error on len().
Py_ssize_t n_rows(py::handle X) { return py::int_(X.attr(VM_NAME("shape"))[py::int_(0)]).cast<Py_ssize_t>(); }

py::list feature_names_of(py::handle dm) {
  py::list names;
  for (py::handle f : dm.attr(VM_NAME("data_params")).attr(VM_NAME("features"))) names.append(f.attr(VM_NAME("name")));
  return names;
}

// The processor's settings of the tree's data, as every node's rows take them
// (the feature names, which only a processor reads, are not among them).
struct ProcessorSettings {
  py::object categorical, config, missing, below, above;
};

// Gathers what decides how a block is preprocessed. The encoding settings are combined with the
// seed from the coreset parameters, so the encoding follows the seed of the build.
ProcessorSettings processor_settings(py::object self) {
  py::object dm = self.attr(VM_NAME("data_manager"));
  py::object dpi = dm.attr(VM_NAME("data_params_internal"));
  py::object dp = dm.attr(VM_NAME("data_params"));
  py::object categorical = dpi.attr(VM_NAME("categorical_features_"));
  py::object config = vm::with_build_seed(dm.attr(VM_NAME("cat_encoding_config_clear"))(),
                                          vm::build_seed_of(self.attr(VM_NAME("coreset_params"))));
  return {categorical, config, dpi.attr(VM_NAME("aggregated_missing_replacements")),
          dp.attr(VM_NAME("drop_rows_below")), dp.attr(VM_NAME("drop_cols_above"))};
}

// When the tree is optimized for cleaning, the processor gets no weights; prepare_rows drops them
// in the same way on the path without a processor.
py::object make_processor(py::object self, const ProcessorSettings& s, py::object X, py::object y,
                          py::object w) {
  py::object DAP = vm::import_attr("velmora.data.quenfold", "DataAutoProcessor");
  return DAP("X"_a = X, "y"_a = y,
             "weight"_a = vm::truthy(self.attr(VM_NAME("is_optimized_for_cleaning"))) ? py::object(py::none()) : w,
             "categorical_features"_a = s.categorical,
             "feature_names"_a = feature_names_of(self.attr(VM_NAME("data_manager"))),
             "cat_encoding_config"_a = s.config, "missing_replacement"_a = s.missing,
             "drop_rows_below"_a = s.below, "drop_cols_above"_a = s.above,
             "is_classification"_a = self.attr(VM_NAME("is_classification")));
}

// Coreset classes that take dense features only (they say so with
// `_dense_features_only`) get sparse preprocessing output densified.
bool dense_only(py::handle coreset) {
  // A coreset class without the attribute counts as one that accepts sparse input.
  return vm::truthy(py::getattr(coreset, VM_NAME("_dense_features_only"), py::bool_(false)));
}

py::object features_for(py::handle coreset, py::object X) {
  // toarray allocates every cell, zeros included, so the conversion is limited to the classes that
  // need it.
  if (vm::is_sparse(X) && dense_only(coreset)) return X.attr(VM_NAME("toarray"))();
  return X;
}

// Extra keywords ("sample_all" added) and the tree's class keywords
// ("class_weight" dropped for fathers), the extra ones winning.
py::dict sampling_keywords(py::object self, py::dict extra, bool is_leaf, bool is_buffer) {
  // The tree's sample_all is written into `extra`, so it replaces a value the caller passed and
  // also wins over the class keywords in the merge below.
  py::object sample_all = self.attr(VM_NAME("sample_all"));
  if (!sample_all.is_none()) extra["sample_all"] = sample_all;
  py::dict merged = vm::keywords_copy(self.attr(VM_NAME("sample_kwargs")));
  // A buffer keeps class_weight just as a leaf does; only a node that is neither loses it.
  if (!is_leaf && !is_buffer && merged.contains("class_weight")) merged.attr(VM_NAME("pop"))("class_weight");
  for (auto kv : extra) merged[kv.first] = kv.second;
  return merged;
}

// Only None falls back to optimized_for; an explicit False is kept.
py::object fair_of(py::object self) {
  py::object fair = self.attr(VM_NAME("fair"));
  return fair.is_none() ? self.attr(VM_NAME("optimized_for")) : fair;
}

// `coreset.<method>(**named, **extra)`, refusing a repeated keyword as a
// Python call does.
void call_sampling(py::object coreset, const char* method, py::dict named, py::dict extra) {
  // A plain dictionary merge would silently let one value replace the other. If the sampling
  // keywords hold "coreset_size", for instance, the build stops with a TypeError that names it.
  for (auto kv : extra) {
    if (named.contains(kv.first))
      vm::raise(PyExc_TypeError, std::string(method) + "() got multiple values for keyword argument '" +
                                     std::string(py::str(kv.first)) + "'");
    named[kv.first] = kv.second;
  }
  coreset.attr(method)(**named);
}

// Counts the rows of each label: targets [0, 0, 1] give {0: 2, 1: 1}. Without targets the result
// is an empty dictionary.
py::object class_counts(py::object y) {
  py::dict out;
  if (y.is_none()) return out;
  py::tuple uc = vm::unique(np().attr(VM_NAME("asarray"))(y), false, true);
  py::object vals = uc[0], counts = uc[1];
  for (Py_ssize_t i = 0; i < vm::ssize(vals); ++i) out[vals[py::int_(i)]] = counts[py::int_(i)];
  return out;
}

py::object copy_count(py::object n) {
  if (PyDict_Check(n.ptr())) return py::dict(n);
  return n;
}

// What sampling and resampling a node share: the sampling keywords and the
// block preprocessed for the coreset with what preprocessing changed (the
// rows it dropped, their count per class, the features it removed). A block
// that preprocessing hands back unchanged (the usual father: rows read back
// from processed storage) is taken as it is, without a processor.
struct PreparedRows {
  py::dict keywords;
  // The features as the sampling sees them. The coreset's indices count rows of this array, not of
  // the original block, whenever rows were dropped.
  py::object Xp;
  py::object y, w;            // targets and weights of the kept rows
  py::object y_checked;       // targets after dropping those without a value
  // removed_rows holds positions in the original block. diff is a dictionary per class for
  // classification and a plain number otherwise.
  py::object removed_rows, removed_features, diff;
  py::object dropped;         // what the row mapping reads: `removed_rows`
};

// An empty row list and a record holding it, for blocks that preprocessing
// leaves as they are (made once: nothing writes to them).
using vm::tree_rows::no_rows;

py::object no_dropped_rows() {
  // The record is kept as a raw pointer whose reference is never given up, so no destructor
  // touches a Python object after the interpreter has ended. Each call returns a reference of its
  // own.
  static PyObject* rec = vm::import_attr("types", "SimpleNamespace")("removed_rows"_a = no_rows()).release().ptr();
  return py::reinterpret_borrow<py::object>(rec);
}

// Whether the chunk layer already found these very arrays (the same X and y
// objects) to pass preprocessing unchanged.
bool rows_known_unchanged(py::handle new_state, py::handle X, py::handle y) {
  if (new_state.is_none()) return false;
  py::object seen = py::getattr(new_state, VM_NAME("_unchanged_rows"), py::none());
  if (!PyTuple_Check(seen.ptr()) || PyTuple_GET_SIZE(seen.ptr()) != 2) return false;
  // The objects are compared by identity, not by content, which costs nothing for large arrays.
  // The tuple keeps its arrays alive, so a new array cannot turn up at the same address and be
  // mistaken for one of them.
  return PyTuple_GET_ITEM(seen.ptr(), 0) == X.ptr() && PyTuple_GET_ITEM(seen.ptr(), 1) == y.ptr();
}

// Takes one of two paths to the same result: rows that need no change are passed on as they are,
// other rows go through a processor. Both fill every field, so build_coreset and rebuild_coreset
// need not know which path was taken.
PreparedRows prepare_rows(py::object self, py::object X, py::object y, py::object w,
                          py::object new_state, py::kwargs kwargs, py::object is_leaf,
                          py::object is_buffer) {
  PreparedRows r;
  r.keywords = sampling_keywords(self, py::dict(kwargs), vm::truthy(is_leaf), vm::truthy(is_buffer));
  const bool cleaning = vm::truthy(self.attr(VM_NAME("is_optimized_for_cleaning")));
  const bool known = rows_known_unchanged(new_state, X, y);
  ProcessorSettings s;
  // For known rows the settings stay unset. The condition below stops at `known` in that case, so
  // they are not read.
  if (!known) s = processor_settings(self);
  if (known || vm::truthy(vm::import_attr("velmora.data.quenfold", "_passes_unchanged")(
                   X, y, s.categorical, s.config, s.missing, s.below, s.above))) {
    r.Xp = X;
    r.y = y;
    r.y_checked = y;
    r.w = cleaning ? py::object(py::none()) : w;
    r.removed_rows = no_rows();
    r.removed_features = py::list();
    // The empty dictionary and the zero are both false, which is how the callers see that a given
    // count needs no correction.
    r.diff = vm::truthy(self.attr(VM_NAME("is_classification"))) ? py::object(py::dict()) : py::object(py::int_(0));
    r.dropped = no_dropped_rows();
    return r;
  }
  py::object proc = make_processor(self, s, X, y, w);
  // This step has to stay ahead of the reads below, which take the arrays and the record of
  // removed rows and features from the processor after it has worked.
  r.Xp = proc.attr(VM_NAME("handle_missing_and_categorical_encoding"))();
  py::tuple arrays = proc.attr(VM_NAME("get_processed_arrays"))();
  r.y = arrays[0];
  r.w = arrays[1];
  r.y_checked = proc.attr(VM_NAME("y"));
  r.removed_rows = proc.attr(VM_NAME("removed_rows"));
  r.removed_features = proc.attr(VM_NAME("removed_features"));
  r.diff = proc.attr(VM_NAME("n_represents_diff"));
  // The processor itself serves as the record here, because the row mapping needs nothing from it
  // but its removed_rows attribute.
  r.dropped = proc;
  return r;
}

// The state a coreset's build starts from, given the chunk record (or a
// stored state) `new_state`: the dictionary form of the record's coreset. A
// chunk that left the sensitivities to its leaf gives none (the build
// computes them); the chunk's own coreset object gives its dictionary form
// with arrays, without making the record's.
py::object state_of(py::handle new_state) {
  if (new_state.is_none()) return py::none();
  py::object own = py::getattr(new_state, VM_NAME("__dict__"), py::none());
  if (PyDict_Check(own.ptr())) {
    // The instance dictionary is searched directly, as asking for the coreset attribute could make
    // the record create one.
    py::dict d = py::reinterpret_borrow<py::dict>(own);
    if (d.contains("_chunk_rows")) return py::none();
    if (d.contains("_chunk_coreset"))
      return d["_chunk_coreset"].attr(VM_NAME("to_dict"))("with_important"_a = true, "to_list"_a = false,
                                                 "use_keep_selected_only"_a = false);
  }
  py::object c = new_state.attr(VM_NAME("coreset"));
  // A stored state is already a dictionary and passes through unchanged.
  if (c.is_none() || PyDict_Check(c.ptr())) return c;
  return c.attr(VM_NAME("to_dict"))("with_important"_a = true, "to_list"_a = false, "use_keep_selected_only"_a = false);
}

// The rows and the starting state as the coreset's build / rebuild take them.
py::dict row_arguments(py::handle coreset, const PreparedRows& r, py::object state) {
  // X, y and w all come from the same PreparedRows, so they describe the same kept rows in the
  // same order. A dense copy made for the coreset is not stored back.
  py::dict named;
  named["X"] = features_for(coreset, r.Xp);
  named["y"] = r.y;
  named["w"] = r.w;
  named["new_state"] = state;
  return named;
}

// Samples a new node's coreset in this order: settle the size, preprocess the rows, settle the
// represented count, run the coreset's build, and map the picks back to the block. The result is
// the coreset, the count, the removed features, the removed rows and the selected positions, which
// coreset_it unpacks in that order.
py::tuple build_coreset(py::object self, py::object X, py::object y, py::object w, py::object new_state,
                        py::object coreset_size, py::object coreset, py::object keep_selected_only,
                        py::object is_buffer, py::object is_leaf, py::object n_represents,
                        py::object children_nodes, py::kwargs kwargs) {
  if (coreset_size.is_none()) coreset_size = self.attr(VM_NAME("coreset_size"));

  // A partial buffer in a tree that already has nodes gets a share of the
  // coreset size in proportion to its rows.
  py::object chunk_size = self.attr(VM_NAME("chunk_size"));
  // The rows are counted before preprocessing, so dropped rows still count towards the buffer's
  // share.
  const Py_ssize_t n = n_rows(X);
  if (vm::truthy(coreset_size) && vm::truthy(self.attr(VM_NAME("is_simple_chunk_size"))) &&
      n < vm::as_i64(chunk_size) && vm::truthy(is_buffer) && !vm::truthy(self.attr(VM_NAME("is_tree_empty"))())) {
    // With a size of 100 and chunks of 1000 rows, a buffer of 250 rows gets 25. Rounding up keeps
    // small buffers from getting zero: 5 rows give 0.5, which becomes 1.
    double v = std::ceil(vm::as_f64(coreset_size) * double(n) / vm::as_f64(chunk_size));
    coreset_size = py::int_(static_cast<int64_t>(v));
    py::object sample_all = self.attr(VM_NAME("sample_all"));
    if (!sample_all.is_none()) {
      // The labels in sample_all are to be taken in full, so the reduced size must not fall below
      // their number of rows. If the share is 25 and the block has 40 rows with such labels, the
      // size becomes 40. Missing and infinite targets are removed before the counting.
      py::object kept = vm::import_attr("velmora.core.tiskwold", "filter_missing_and_inf")(y);
      py::tuple uc = vm::import_attr("velmora.core.coreset._base", "unique")(kept, "return_counts"_a = true);
      py::list labels = py::reinterpret_borrow<py::object>(uc[0]).attr(VM_NAME("tolist"))();
      py::list counts = py::reinterpret_borrow<py::object>(uc[1]).attr(VM_NAME("tolist"))();
      py::dict by_label;
      // tolist has turned labels and counts into plain Python values, so the lookup below compares
      // like with like.
      for (Py_ssize_t i = 0; i < vm::ssize(labels); ++i) by_label[labels[i]] = counts[i];
      int64_t total = 0;
      for (py::handle c : py::list(sample_all.attr(VM_NAME("tolist"))()))
        if (by_label.contains(c)) total += vm::as_i64(by_label[c]);
      if (total > vm::as_i64(coreset_size)) coreset_size = py::int_(total);
    }
  }
  PreparedRows rows = prepare_rows(self, X, y, w, new_state, kwargs, is_leaf, is_buffer);
  // A coreset passed in by the caller is used for the build itself; otherwise the tree creates
  // one.
  if (coreset.is_none()) coreset = self.attr(VM_NAME("_instantiate_coreset"))();
  py::object state = state_of(new_state);
  // The flags are only ever switched on here. When they are not asked for, the coreset keeps its
  // own setting.
  if (vm::truthy(keep_selected_only)) coreset.attr(VM_NAME("keep_selected_only")) = true;
  if (vm::truthy(is_buffer)) coreset.attr(VM_NAME("safe_mode")) = true;
  const bool is_cls = vm::truthy(self.attr(VM_NAME("is_classification")));
  py::object diff = rows.diff;
  // A count given by the caller covers the block before preprocessing, so the dropped rows are
  // taken off. A missing, zero or empty count is worked out from the rows instead: per class from
  // the checked targets, or as the number of rows left in Xp.
  if (vm::truthy(n_represents)) {
    if (vm::truthy(diff))
      n_represents = vm::import_attr("velmora.data.helpers", "_update_n_represents")(
          copy_count(n_represents), diff, is_cls);
  } else if (is_cls) {
    n_represents = class_counts(rows.y_checked);
  } else {
    n_represents = py::int_(n_rows(rows.Xp));
  }
  py::object children = py::none();
  // None is used instead of an empty list when there are no children. The list goes to the build
  // only if the tree estimates weights from them.
  if (!children_nodes.is_none() && PyList_Check(children_nodes.ptr()) && py::len(children_nodes) > 0) {
    py::list cs;
    for (py::handle c : children_nodes) cs.append(c.attr(VM_NAME("coreset")));
    children = cs;
  }
  py::dict named = row_arguments(coreset, rows, state);
  named["coreset_size"] = coreset_size;
  named["fair"] = fair_of(self);
  named["from_coresets"] = vm::truthy(self.attr(VM_NAME("build_w_estimation"))) ? children : py::object(py::none());
  call_sampling(coreset, "build", named, rows.keywords);

  py::object idxs = coreset.attr(VM_NAME("idxs"));
  // A build that selects nothing would leave a node without rows. The first preprocessed row is
  // taken instead, with weight 1, and all three attributes are set together so that their lengths
  // agree.
  if (idxs.is_none() || py::len(idxs) == 0) {
    coreset.attr(VM_NAME("idxs")) = np().attr(VM_NAME("array"))(py::make_tuple(0), "dtype"_a = "int64");
    coreset.attr(VM_NAME("w")) = np().attr(VM_NAME("array"))(py::make_tuple(1.0), "dtype"_a = "float64");
    coreset.attr(VM_NAME("weights")) = np().attr(VM_NAME("array"))(py::make_tuple(1.0), "dtype"_a = "float64");
  }
  // The mapping reads the coreset's idxs, so it has to come after the fallback above.
  py::object selected = self.attr(VM_NAME("_map_to_original_indexes"))(coreset, rows.dropped, X);
  return py::make_tuple(coreset, n_represents, rows.removed_features, rows.removed_rows, selected);
}

// Samples an existing coreset again after rows were removed. The coreset object is changed in
// place, so only the count and the selected positions are returned. Unlike build_coreset, it does
// not scale the size for a partial buffer and does not work out a missing count, which stays None.
py::tuple rebuild_coreset(py::object self, py::object coreset, py::object X, py::object y, py::object w,
                          py::object new_state, py::object coreset_size, py::object idxs_removed,
                          py::object is_buffer, py::object is_leaf, py::object n_represents,
                          py::kwargs kwargs) {
  if (coreset_size.is_none()) coreset_size = self.attr(VM_NAME("coreset_size"));
  if (vm::truthy(is_buffer)) coreset.attr(VM_NAME("safe_mode")) = true;
  PreparedRows rows = prepare_rows(self, X, y, w, new_state, kwargs, is_leaf, is_buffer);
  py::object diff = rows.diff;
  // The dropped rows come off a given count only, and on a copy.
  if (vm::truthy(diff) && !n_represents.is_none())
    n_represents = vm::import_attr("velmora.data.helpers", "_update_n_represents")(
        copy_count(n_represents), diff, self.attr(VM_NAME("is_classification")));
  py::dict named = row_arguments(coreset, rows, state_of(new_state));
  named["idxs_removed"] = idxs_removed;
  named["coreset_size"] = coreset_size;
  named["fair"] = fair_of(self);
  // The coreset's own random state is handed back to it, so the new sampling does not depend on a
  // state from elsewhere.
  named["random_state"] = coreset.attr(VM_NAME("random_state"));
  call_sampling(coreset, "rebuild", named, rows.keywords);
  py::object selected = self.attr(VM_NAME("_map_to_original_indexes"))(coreset, rows.dropped, X);
  return py::make_tuple(n_represents, selected);
}

// Translates picks among the kept rows into positions in the original block. With 6 rows of which
// 1 and 3 were dropped, the kept rows are 0, 2, 4 and 5, so the picks 0 and 2 become 0 and 4.
py::object map_to_original(py::object coreset, py::object dset, py::object original_X) {
  py::object removed = dset.attr(VM_NAME("removed_rows"));
  py::object idxs = coreset.attr(VM_NAME("idxs"));
  // Without a record of dropped rows the picks already are positions in the block.
  if (removed.is_none()) return idxs;
  const Py_ssize_t n = n_rows(original_X);
  // Positions of the kept rows, picked by the coreset's indices, counted
  // with the GIL held (a block's rows); numpy takes what falls outside.
  {
    std::vector<int64_t> gone, picks;
    // An int64 array is read as it is (numpy.asarray would hand it back).
    auto int64_rows = [](py::handle a) -> py::object {
      if (py::isinstance<py::array>(a) &&
          py::reinterpret_borrow<py::array>(a).dtype().is(py::dtype::of<int64_t>()))
        return py::reinterpret_borrow<py::object>(a);
      return np().attr(VM_NAME("asarray"))(a, "dtype"_a = "int64");
    };
    py::object rm = int64_rows(removed);
    py::object ix = int64_rows(idxs);
    // Both lists have to pass as positions among the n rows for the direct count; if either does
    // not, the numpy code at the end handles the case.
    if (vm::tree_rows::row_positions(rm, n, gone) && vm::tree_rows::row_positions(ix, n, picks)) {
      if (gone.empty()) {  // every row kept: the picks themselves (all inside)
        py::array_t<int64_t> out(static_cast<py::ssize_t>(picks.size()));
        std::copy(picks.begin(), picks.end(), out.mutable_data());
        return std::move(out);
      }
      std::vector<int64_t> kept;
      kept.reserve(static_cast<std::size_t>(n));
      // One flag per row makes the result independent of the order of the dropped rows, and a row
      // listed twice does no harm.
      std::vector<unsigned char> drop(static_cast<std::size_t>(n), 0);
      for (int64_t g : gone) drop[static_cast<std::size_t>(g)] = 1;
      for (int64_t i = 0; i < n; ++i)
        if (!drop[static_cast<std::size_t>(i)]) kept.push_back(i);
      bool inside = true;
      // A pick below n can still lie past the end of the kept rows: with 6 rows and 2 dropped, 5
      // is below 6 but only 4 rows remain. Reading kept[5] would leave the vector, so such picks
      // go to numpy instead.
      for (int64_t p : picks) inside = inside && p < static_cast<int64_t>(kept.size());
      if (inside) {
        py::array_t<int64_t> out(static_cast<py::ssize_t>(picks.size()));
        int64_t* o = out.mutable_data();
        for (std::size_t i = 0; i < picks.size(); ++i) o[i] = kept[static_cast<std::size_t>(picks[i])];
        return std::move(out);
      }
    }
  }
  py::object keep = np().attr(VM_NAME("ones"))(n, "dtype"_a = "bool");
  if (py::len(removed) > 0) keep.attr(VM_NAME("__setitem__"))(np().attr(VM_NAME("asarray"))(removed, "dtype"_a = "int64"), false);
  // Numpy's rules apply here: a negative index counts from the end and one out of range raises
  // IndexError.
  return np().attr(VM_NAME("flatnonzero"))(keep)[np().attr(VM_NAME("asarray"))(idxs, "dtype"_a = "int64")];
}

// Returns a pair of model and error text. Without a training function both are None, and a failing
// function gives its error text, so one bad model does not stop the build of the tree.
py::tuple train_node_model(py::object self, py::object X_full, py::object y_full, py::object w_coreset,
                           py::object mask) {
  py::object f = self.attr(VM_NAME("model_train_function"));
  if (!vm::truthy(f)) return py::make_tuple(py::none(), py::none());
  try {
    // The model is trained on the original rows, not the preprocessed ones. The selected positions
    // pick X and y in the same order as the weights, so the three stay aligned.
    py::object Xs = X_full[mask];
    py::object ys = y_full.is_none() ? py::object(py::none()) : y_full[mask];
    py::object params = self.attr(VM_NAME("model_train_function_params"));
    // The object lives until the try block ends, so it covers the call of the user's function and
    // is gone before the handler below runs, even when the call throws.
    vm::InUserCallback in_callback;
    py::object model = vm::truthy(params) ? f(Xs, ys, w_coreset, **vm::keywords_copy(params))
                                          : f(Xs, ys, w_coreset);
    return py::make_tuple(model, py::none());
  } catch (py::error_already_set& e) {
    // Ordinary failures become the node's error text; interrupts and exits
    // propagate.
    if (!e.matches(PyExc_Exception)) throw;
    return py::make_tuple(py::none(), py::str(e.value()));
  }
}


// Turns a block of rows into a finished node. Positions within the block, as the sampling returns
// them, are translated through `ind` into the row indexes of the data set, and the node is then
// entered in the removed-features map and the cache.
py::object coreset_it(py::object self, py::object ind, py::object X, py::object y, py::object w,
                      py::object props, py::object chunk_node, py::object node_id, py::object chunk_node_id,
                      py::object is_leaf, py::object is_buffer, py::object n_represents,
                      py::object coreset_size, py::object children_nodes) {
  // A leaf reduces itself to its selected rows unless the tree saves everything or its chunk node
  // is a buffer.
  const bool keep_selected_only = vm::truthy(is_leaf) && !vm::truthy(self.attr(VM_NAME("save_all"))) &&
                                  !(!chunk_node_id.is_none() && is_buffer_id(chunk_node_id));
  // An empty block skips sampling altogether. Its node has typed empty arrays and an initial
  // count, and it is not entered in the removed-features map or the cache.
  if (X.is_none() || n_rows(X) == 0) {
    return node_cls()("indexes"_a = np().attr(VM_NAME("array"))(py::list(), "dtype"_a = "int64"),
                      "weights"_a = np().attr(VM_NAME("array"))(py::list(), "dtype"_a = "float64"),
                      "n_represents"_a = init_n_represents(self), "node_id"_a = node_id,
                      "chunk_node_id"_a = chunk_node_id, "coreset_size"_a = coreset_size);
  }
  auto r = vm::unpack(self.attr(VM_NAME("_build_coreset"))(X, y, w, chunk_node, "keep_selected_only"_a = keep_selected_only,
                                                  "is_leaf"_a = is_leaf, "is_buffer"_a = is_buffer,
                                                  "n_represents"_a = n_represents,
                                                  "coreset_size"_a = coreset_size,
                                                  "children_nodes"_a = children_nodes),
                      5);
  py::object coreset = r[0], n_rep = r[1], removed_features = r[2], removed_rows = r[3], selected = r[4];
  py::object weights = py::tuple(coreset.attr(VM_NAME("get_index_weights"))())[1];
  // In a tree optimized for cleaning the selected rows all weigh 1. This comes before the model
  // training, so the model and the cache get the same weights as the node.
  if (vm::truthy(self.attr(VM_NAME("is_optimized_for_cleaning")))) weights = np().attr(VM_NAME("ones_like"))(weights);
  auto mr = vm::unpack(self.attr(VM_NAME("_train_node_model"))(X, y, weights, selected), 2);
  py::object ind_arr = np().attr(VM_NAME("asarray"))(ind);
  // With `ind` as [10, 20, 30, 40] and the selected positions 0 and 2, the node's indexes are [10,
  // 30].
  py::object indexes = vm::tree_rows::take(ind_arr, np().attr(VM_NAME("asarray"))(selected));
  // A node that keeps only its selected rows treats them as all it was built from; otherwise
  // build_indexes is the whole block.
  py::object build_indexes = keep_selected_only ? vm::rows::copy(indexes) : ind;
  // The removed rows are positions too and need the same translation before they can be compared
  // with build_indexes. If position 1 was dropped from the block above, row 20 is taken out and
  // [10, 30, 40] remain as preprocessed.
  py::object dropped = vm::tree_rows::take(ind_arr, np().attr(VM_NAME("asarray"))(removed_rows, "dtype"_a = "int64"));
  py::object preprocessed = vm::tree_keys::setdiff_sorted(build_indexes, dropped);
  py::object node = node_cls()("indexes"_a = indexes, "weights"_a = weights, "n_represents"_a = n_rep,
                               "model"_a = mr[0], "model_err"_a = mr[1], "coreset"_a = coreset,
                               "build_indexes"_a = build_indexes, "preprocessed_indexes"_a = preprocessed,
                               "node_id"_a = node_id, "chunk_node_id"_a = chunk_node_id,
                               "coreset_size"_a = coreset_size);
  py::object removed_map = self.attr(VM_NAME("_removed_features"));
  // The id is read from the node because the node_id argument may be None. print_removed_features
  // later takes its percentages from this map, so even an empty list has to be entered.
  removed_map[node.attr(VM_NAME("node_id"))] = removed_features;
  self.attr(VM_NAME("_add_node_data_to_cache"))(node.attr(VM_NAME("node_id")), selected, X, y, weights, ind, props);
  if (vm::truthy(is_leaf)) {
    // A leaf computes its statistics from all rows of the block, not just the selected ones.
    node.attr(VM_NAME("statistics")) = self.attr(VM_NAME("data_manager")).attr(VM_NAME("get_node_statistics"))(X, props);
  } else {
    py::list tables;
    if (!children_nodes.is_none())
      for (py::handle c : children_nodes) {
        py::object st = c.attr(VM_NAME("statistics"));
        if (!st.is_none()) tables.append(st);
      }
    // pandas raises an error when it is asked to join an empty list, so the case without any child
    // statistics is handled apart.
    if (py::len(tables) > 0) {
      py::object joined = vm::import_attr("pandas", "concat")(tables);
      // Rows with the same "seq" value are added up: 3 in one child and 4 in another give 7.
      // reset_index turns "seq" back into a column, so the table can be joined again one level
      // higher.
      node.attr(VM_NAME("statistics")) = joined.attr(VM_NAME("groupby"))("seq").attr(VM_NAME("sum"))().attr(VM_NAME("reset_index"))();
    } else {
      node.attr(VM_NAME("statistics")) = py::none();
    }
  }
  return node;
}

}  // namespace

// Registers the steps under the names by which the functions above look them up on the object. A
// class that overrides one of them in Python therefore changes what coreset_it and the builds
// call.
void add_sampling_members(vm::ClassBuilder& cb, py::module_&) {
  cb.def_staticmethod("_compose_coreset_size", &compose_coreset_size, py::arg("coreset_size"),
                      py::arg("n_samples"));
  cb.def_staticmethod("_map_to_original_indexes", &map_to_original, py::arg("coreset"), py::arg("dset"),
                      py::arg("original_X"));
  // Keywords beyond the ones named here are collected and passed on to the coreset's own build.
  cb.def("_build_coreset", &build_coreset, py::arg("X"), py::arg("y"), py::arg("w") = py::none(),
         py::arg("new_state") = py::none(), py::arg("coreset_size") = py::none(),
         py::arg("coreset") = py::none(), py::arg("keep_selected_only") = false,
         py::arg("is_buffer") = false, py::arg("is_leaf") = false, py::arg("n_represents") = py::none(),
         py::arg("children_nodes") = py::none());
  // Everything after new_state has to be passed by name. That is also why idxs_removed can be
  // required although it follows an argument with a default.
  cb.def("_rebuild_coreset", &rebuild_coreset, py::arg("coreset"), py::arg("X"), py::arg("y"),
         py::arg("w") = py::none(), py::arg("new_state") = py::none(), py::kw_only(),
         py::arg("coreset_size") = py::none(), py::arg("idxs_removed"), py::arg("is_buffer") = false,
         py::arg("is_leaf") = false, py::arg("n_represents") = py::none());
  // Despite the argument's name, coreset_it passes row positions here, not a boolean mask.
  cb.def("_train_node_model", &train_node_model, py::arg("X_full"), py::arg("y_full"), py::arg("w_coreset"),
         py::arg("coreset_indices_mask"));
  cb.def("_coreset_it", &coreset_it, py::arg("ind"), py::arg("X"), py::arg("y"), py::arg("w") = py::none(),
         py::arg("props") = py::none(), py::arg("chunk_node") = py::none(), py::arg("node_id") = py::none(),
         py::arg("chunk_node_id") = py::none(), py::arg("is_leaf") = false, py::arg("is_buffer") = false,
         py::arg("n_represents") = py::none(), py::arg("coreset_size") = py::none(),
         py::arg("children_nodes") = py::none());
}

}  // namespace vm::tree

// CoresetTree: resampling one node whose rows changed, storing the new
// sample in the node, and carrying a rebuilt chunk into its leaf.
#include <string>

#include "tree__update_internal.hpp"

namespace vm::tree::upd {

namespace {

py::object np() { return vm::numpy(); }

// `f(**named, **extra)`: a key of `extra` that repeats a named one is refused
// as the interpreter refuses it.
py::object call_merged(py::object f, const char* fname, py::dict named, py::handle extra) {
  if (!extra.is_none()) {
    py::dict ex = vm::keywords_copy(extra);
    for (auto kv : ex) {
      if (named.contains(kv.first))
        vm::raise(PyExc_TypeError, std::string(fname) +
                                       "() got multiple values for keyword argument '" +
                                       std::string(py::str(kv.first)) + "'");
      named[kv.first] = kv.second;
    }
  }
  return f(**named);
}

// ---------------------------------------------------------------------------
// Storing a resampled node.

void process_node_resampling(py::object self, py::object node, py::object new_indexes,
                             py::object new_weights, py::object build_indexes, py::object X,
                             py::object y, py::object children, py::object is_root,
                             py::object coreset_indexes_in_X) {
  if (vm::truthy(is_root)) {
    py::object current = node.attr("indexes");
    const Py_ssize_t n_cur = length(current);
    const Py_ssize_t n_new = length(new_indexes);
    int64_t replaced = n_new;
    if (n_cur > 0 && n_new > 0) replaced = n_new - RowSet(current).count(new_indexes);
    send_share_telemetry("Root samples replaced", "the root node", replaced, n_cur, py::int_(0));
  }
  node.attr("indexes") = new_indexes;
  py::object weights = new_weights;
  if (vm::truthy(self.attr("is_optimized_for_cleaning")))
    weights = np().attr("ones")(np().attr("shape")(new_weights));
  node.attr("weights") = weights;
  node.attr("build_indexes") = build_indexes;
  // The model is trained on the sampled rows as positions within X (the
  // coreset's own positions count only the rows its preprocessing kept).
  py::object positions = coreset_indexes_in_X.is_none()
                             ? py::object(node.attr("coreset").attr("idxs"))
                             : coreset_indexes_in_X;
  py::tuple trained = self.attr("_train_node_model")(X, y, weights, positions);
  node.attr("model") = trained[0];
  node.attr("model_err") = trained[1];
  py::object children_metadata = py::none();
  if (!children.is_none() && vm::truthy(children)) {
    py::list cm;
    for (py::handle child : children) {
      if (child.is_none()) continue;
      py::object m = child.attr("metadata");
      if (!m.is_none() && vm::truthy(m)) cm.append(m);
    }
    children_metadata = cm;
  }
  node.attr("metadata") = self.attr("data_manager")
                              .attr("get_node_metadata")(py::make_tuple(build_indexes, X, y),
                                                         node.attr("indexes"), children_metadata);
  node.attr("dirty") = false;
}

void remove_random_sample_indices(py::object self, py::object indices) {
  py::list values(indices);
  RowSet gone(np().attr("asarray")(values));
  for (py::handle node : py::list(self.attr("get_leaves")("with_buffer"_a = true))) {
    py::object rs = node.attr("random_sample_indexes");
    if (rs.is_none()) continue;
    py::object arr = as_1d(rs);
    py::object keep = gone.member_mask(arr).attr("__invert__")();
    node.attr("random_sample_indexes") = np().attr("unique")(arr[keep]);
  }
}

// ---------------------------------------------------------------------------
// Resampling one node.

py::object sum_children_counts(py::object self, const py::list& children) {
  py::object total = self.attr("_init_n_represents")();
  for (py::handle c : children) {
    if (c.is_none()) continue;
    total = self.attr("_add_n_represents")(total, c.attr("n_represents"));
  }
  return total;
}

// Sorted distinct row indexes of `ind` without those at `removed_rows`.
py::object kept_rows(py::object ind, py::object removed_rows) {
  py::object arr = as_1d(ind);
  if (removed_rows.is_none() || length(removed_rows) == 0) return sorted_distinct(arr);
  py::object pos = np().attr("asarray")(removed_rows).attr("astype")("int64");
  return np().attr("setdiff1d")(arr, arr[pos]);
}

// A node whose rows are all gone holds nothing.
void empty_node(py::object self, py::object node, py::object ind) {
  py::object arr = as_1d(ind);
  node.attr("indexes") = arr[py::slice(0, 0, 1)];
  node.attr("weights") = np().attr("array")(py::list(), "dtype"_a = "float64");
  node.attr("n_represents") = self.attr("_init_n_represents")();
  node.attr("build_indexes") = arr[py::slice(0, 0, 1)];
  node.attr("preprocessed_indexes") = arr[py::slice(0, 0, 1)];
  node.attr("model") = py::none();
  node.attr("model_err") = py::none();
  node.attr("dirty") = false;
}

bool process_samples_on_node(py::object self, py::object level_index, py::object node_index,
                             py::object node, py::object repl, py::object full,
                             py::object force_do_nothing, py::object is_buffer_node,
                             py::object chunk_node, py::object dset) {
  // Level thresholds: any int, a huge one meaning "no level" (not a size).
  vm::check_exact("actual_min_level_to_do_replacement", repl, &PyLong_Type);
  vm::check_exact("actual_min_level_to_do_full_replacement", full, &PyLong_Type);
  py::object li = level_index;
  if (vm::truthy(force_do_nothing) || ((li < repl) && (li < full)))
    return false;
  const bool do_full = (li >= full);
  const int64_t level = vm::as_i64(li);
  const bool is_buffer = vm::truthy(is_buffer_node);
  const bool classification = vm::truthy(self.attr("is_classification"));

  // The node's current data.
  py::object ind, X, y, row_weights = py::none();
  py::list children;
  bool full_data = false;  // the data holds every row the node stands for
  bool full_data_given = false;  // the rows came with the call, not from storage
  PassContext* pass = current_pass(self);
  if (level > 0) {
    children = py::list(self.attr("get_children")(level_index, node_index));
    // The children's current samples in child order, as one read of their
    // indexes gives them: samples this pass made and samples kept for
    // updates come from memory, the others from one storage read that is
    // split back per child. A read that misses rows is made again for every
    // child at once.
    py::object ci = py::none(), cw = py::none();
    py::list pieces;  // per child: (ind, X, y, w), or None for a stored one
    py::list stored;
    for (py::handle c : children) {
      if (c.is_none()) continue;
      py::object id = c.attr("node_id");
      if (pass && pass->rows.contains(id)) {
        py::tuple r = pass->rows[id];
        pieces.append(py::make_tuple(r[0], r[1], r[2], c.attr("weights")));
        continue;
      }
      py::object kept = update_rows_of(self, c);
      if (!kept.is_none()) {
        py::tuple r(kept);
        pieces.append(py::make_tuple(r[0], r[1], r[2], c.attr("weights")));
        continue;
      }
      pieces.append(py::none());
      stored.append(c);
      ci = join(ci, c.attr("indexes"));
      cw = join(cw, c.attr("weights"));
    }
    const bool with_removed = pass != nullptr;
    if (!ci.is_none() && length(ci) > 0) {
      // Removed rows stay out of every coreset. In a pass the removed rows
      // were read once, so the rows are read as stored and cut below.
      py::tuple got = self.attr("_get_by_index")(ci, cw, "with_removed"_a = with_removed);
      py::object gi = got[0].attr("ind"), gX = got[0].attr("X"), gy = got[0].attr("y"), gw = got[1];
      if (length(gi) == length(ci) && !gX.is_none()) {
        Py_ssize_t at = 0, s = 0;
        for (Py_ssize_t k = 0; k < vm::ssize(pieces); ++k) {
          if (!pieces[k].is_none()) continue;
          py::object c = stored[s++];
          const Py_ssize_t n = length(c.attr("indexes"));
          py::slice part(at, at + n, 1);
          py::object pi_ = gi[part], pX_ = gX[part], py2 = gy.is_none() ? gy : py::object(gy[part]);
          pieces[k] = py::make_tuple(pi_, pX_, py2, gw[part]);
          keep_update_rows(self, c.attr("node_id"), pi_, pX_, py2);
          at += n;
        }
      } else {
        py::object ai = py::none(), aw = py::none();
        for (py::handle c : children) {
          if (c.is_none()) continue;
          ai = join(ai, c.attr("indexes"));
          aw = join(aw, c.attr("weights"));
        }
        py::tuple all = self.attr("_get_by_index")(ai, aw, "with_removed"_a = with_removed);
        pieces = py::list();
        pieces.append(py::make_tuple(all[0].attr("ind"), all[0].attr("X"), all[0].attr("y"), all[1]));
      }
    }
    py::object pi = py::none(), pX = py::none(), py_ = py::none(), pw = py::none();
    for (py::handle piece : pieces) {
      // A stored child without rows (all of them removed) adds nothing.
      if (piece.is_none()) continue;
      py::tuple t = py::reinterpret_borrow<py::tuple>(piece);
      pi = join(pi, t[0]);
      pX = pX.is_none() ? py::object(t[1]) : join(pX, t[1]);
      py_ = t[2].is_none() ? py_ : join(py_, t[2]);
      pw = join(pw, t[3]);
    }
    if (pi.is_none()) {
      pi = np().attr("array")(py::list());
      pw = np().attr("array")(py::list(), "dtype"_a = "float64");
    }
    ind = pi;
    X = pX;
    y = py_;
    row_weights = pw;
    if (pass && pass->removed && !pi.is_none() && length(pi) > 0) {
      py::object keep = pass->removed->member_mask(ind).attr("__invert__")();
      ind = take_rows(ind, keep);
      X = take_rows(X, keep);
      y = take_rows(y, keep);
      row_weights = take_rows(row_weights, keep);
    }
  } else {
    py::object ds = py::none();
    if (!dset.is_none()) {
      ds = dset;
      full_data = true;
      full_data_given = true;
    } else if (is_buffer) {
      py::object layer = vm::getattr_or_none(self, "halvessa");
      if (!layer.is_none()) {
        ds = layer.attr("get_buffer")();
        if (ds.is_none()) {
          empty_node(self, node, node.attr("indexes"));
          return true;
        }
      } else {
        ds = self.attr("_get_by_index")(node.attr("build_indexes"));
      }
      full_data = true;
    } else {
      ds = self.attr("_get_by_nodes")(py::list(py::make_tuple(node)));
      full_data = vm::truthy(self.attr("save_all"));
    }
    py::tuple t(ds);
    ind = t[0];
    X = t[1];
    y = t[2];
  }
  // Rows the tree removed stay out, also where storage still returns them.
  py::object keep = not_removed_mask(self, ind);
  if (!keep.is_none()) {
    ind = take_rows(ind, keep);
    X = take_rows(X, keep);
    y = take_rows(y, keep);
    row_weights = take_rows(row_weights, keep);
  }
  if (length(ind) == 0) {
    empty_node(self, node, ind.is_none() ? py::object(node.attr("indexes")) : ind);
    return true;
  }

  py::object build_old = node.attr("build_indexes");
  py::object pre_old = node.attr("preprocessed_indexes");
  // Former build rows that the former preprocessing had dropped.
  py::object dropped_old = np().attr("array")(py::list());
  py::object removed_rows_orig = np().attr("array")(py::list(), "dtype"_a = "int64");
  py::object pre_mask = py::none();
  if (!build_old.is_none() && !pre_old.is_none() && length(build_old) > 0) {
    RowSet pre(pre_old);
    pre_mask = pre.member_mask(build_old);
    py::object not_kept = pre_mask.attr("__invert__")();
    dropped_old = as_1d(build_old)[not_kept];
    removed_rows_orig = np().attr("flatnonzero")(not_kept);
  }

  // Represented count handed to the coreset build: fathers count what their
  // children stand for; a leaf or buffer node whose data holds all its rows
  // counts them; a leaf that keeps only its sampled rows keeps its count
  // (already lowered by marking for removed rows) plus the rows its former
  // preprocessing dropped that are still there (the build drops them again).
  py::object n_rep_in;
  if (level > 0) {
    n_rep_in = sum_children_counts(self, children);
  } else if (full_data) {
    n_rep_in = class_counts(y, length(ind), classification);
  } else {
    n_rep_in = node.attr("n_represents");
    if (length(dropped_old) > 0) {
      py::object m = RowSet(dropped_old).member_mask(ind);
      py::object back_y = y.is_none() ? py::object(py::none()) : py::object(as_1d(y)[m]);
      py::object back = class_counts(back_y, py::int_(m.attr("sum")()).cast<Py_ssize_t>(),
                                     classification);
      n_rep_in = self.attr("_add_n_represents")(n_rep_in, back);
    }
  }

  py::object n_rep, positions, new_pre;
  if (do_full) {
    py::dict kw;
    kw["X"] = X;
    kw["y"] = y;
    kw["coreset"] = node.attr("coreset");
    kw["coreset_size"] = node.attr("coreset_size");
    kw["new_state"] = chunk_node;
    if (level > 0) {
      // A father is drawn from its children's rows with their weights and
      // stands for what they stand for.
      kw["w"] = row_weights;
      kw["n_represents"] = n_rep_in;
    }
    py::object res = call_merged(self.attr("_build_coreset"), "_build_coreset", kw,
                                 self.attr("sample_kwargs"));
    std::vector<py::object> r = vm::unpack(res, 5);
    node.attr("coreset") = r[0];
    n_rep = r[1];
    positions = r[4];
    new_pre = kept_rows(ind, r[3]);
  } else {
    py::object idxs_removed = np().attr("array")(py::list(), "dtype"_a = "int64");
    if (!build_old.is_none() && length(build_old) > 0) {
      py::object present = RowSet(ind).member_mask(build_old);
      idxs_removed = np().attr("flatnonzero")(present.attr("__invert__")());
    }
    idxs_removed = vm::import("velmora.core.tiskwold")
                       .attr("delete_and_shift")(idxs_removed, removed_rows_orig);
    py::object res = self.attr("_rebuild_coreset")(
        "coreset"_a = node.attr("coreset"), "coreset_size"_a = node.attr("coreset_size"),
        "n_represents"_a = n_rep_in, "X"_a = X, "y"_a = y, "w"_a = row_weights,
        "new_state"_a = chunk_node, "idxs_removed"_a = idxs_removed, "is_buffer"_a = is_buffer,
        "is_leaf"_a = (level == 0));
    py::tuple rt(res);
    n_rep = rt[0];
    positions = rt[1];
    if (py::len(rt) > 2) {
      new_pre = kept_rows(ind, rt[2]);
    } else {
      // Without the resampling's own dropped rows: the former dropped rows
      // that are still there stay dropped, every other row is kept.
      py::object arr = as_1d(ind);
      if (length(dropped_old) == 0) {
        new_pre = sorted_distinct(arr);
      } else {
        py::object m = RowSet(dropped_old).member_mask(arr).attr("__invert__")();
        new_pre = sorted_distinct(arr[m]);
      }
    }
  }
  node.attr("n_represents") = n_rep;
  py::tuple iw = node.attr("coreset").attr("get_index_weights")();
  py::object weights = iw[1];
  py::object pos = np().attr("asarray")(positions).attr("astype")("int64");
  py::object new_indexes = as_1d(ind)[pos];
  const bool is_root = level == static_cast<int64_t>(py::len(levels(self))) - 1;
  self.attr("_process_node_resampling")(
      "node"_a = node, "new_indexes"_a = new_indexes, "new_weights"_a = weights,
      "build_indexes"_a = ind, "X"_a = X, "y"_a = y,
      "children"_a = level > 0 ? py::object(children) : py::object(py::none()),
      "is_root"_a = is_root, "coreset_indexes_in_X"_a = pos);
  // The rows this resampling's preprocessing kept; the next partial
  // resampling reads the dropped ones from it.
  node.attr("preprocessed_indexes") = new_pre;
  py::object sample_X = take_rows(X, pos), sample_y = take_rows(y, pos);
  if (pass) pass->rows[node.attr("node_id")] = py::make_tuple(new_indexes, sample_X, sample_y);
  // The sample, read back from storage rows, for the father of later updates.
  if (!is_root && !is_buffer && !full_data_given) keep_update_rows(self, node.attr("node_id"), new_indexes,
                                                                     sample_X, sample_y);
  return true;
}

// ---------------------------------------------------------------------------
// Leaf rebuild.

void rebuild_leaf(py::object self, py::object chunk_node, py::object coreset, py::object repl,
                  py::object full) {
  const bool buffer = vm::truthy(chunk_node.attr("is_buffer")());
  py::object target, dset = py::none();
  int64_t position = -1;
  if (buffer) {
    target = self.attr("buffer_node");
    if (target.is_none())
      vm::raise(PyExc_ValueError, "The tree has no buffer node to rebuild from the buffer chunk");
  } else {
    py::object chunk_id = chunk_node.attr("node_id");
    py::list lv = levels(self);
    if (py::len(lv) > 0) {
      py::list leaves(lv[0]);
      for (Py_ssize_t i = 0; i < vm::ssize(leaves); ++i) {
        py::handle leaf = leaves[i];
        if (leaf.is_none()) continue;
        if (py::object(leaf.attr("chunk_node_id")).equal(chunk_id)) {
          target = py::reinterpret_borrow<py::object>(leaf);
          position = i;
          break;
        }
      }
    }
    if (!target)
      vm::raise(PyExc_ValueError,
                "No leaf of the tree was built from chunk " + vm::repr(chunk_id));
    dset = chunk_node.attr("dset");
  }
  py::object resampled = self.attr("_process_samples_on_node")(
      0, position, target, "actual_min_level_to_do_replacement"_a = repl,
      "actual_min_level_to_do_full_replacement"_a = full, "force_do_nothing"_a = false,
      "is_buffer_node"_a = buffer, "chunk_node"_a = coreset, "dset"_a = dset);
  if (buffer && vm::truthy(resampled)) {
    chunk_node.attr("add_indices")(self.attr("buffer_node").attr("indexes"));
    if (!vm::truthy(self.attr("is_multitree")))
      chunk_node.attr("save")(self.attr("data_manager"), self.attr("save_all"));
  }
}

}  // namespace

void add_resampling(vm::ClassBuilder& cb) {
  cb.def("_process_node_resampling", &process_node_resampling, py::arg("node"),
         py::arg("new_indexes"), py::arg("new_weights"),
         py::arg("build_indexes") = py::none(), py::arg("X") = py::none(),
         py::arg("y") = py::none(), py::arg("children") = py::none(),
         py::arg("is_root") = false, py::arg("coreset_indexes_in_X") = py::none());
  cb.def("rebuild_leaf", &rebuild_leaf, py::arg("chunk_node"), py::arg("coreset"),
         py::arg("actual_min_level_to_do_replacement"),
         py::arg("actual_min_level_to_do_full_replacement"),
         "Carries a rebuilt chunk node into its leaf (or the buffer node) and the fathers above it.");
  cb.def("_remove_random_sample_indices", &remove_random_sample_indices, py::arg("indices"),
         "Removes indices from the random samples.");
  cb.def("_process_samples_on_node", &process_samples_on_node, py::arg("level_index"),
         py::arg("node_index"), py::arg("node"), py::arg("actual_min_level_to_do_replacement"),
         py::arg("actual_min_level_to_do_full_replacement"), py::arg("force_do_nothing"),
         py::arg("is_buffer_node") = false, py::arg("chunk_node") = py::none(),
         py::arg("dset") = py::none());
}

}  // namespace vm::tree::upd

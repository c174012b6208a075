// CoresetTree: resampling one node whose rows changed, storing the new
// sample in the node, and carrying a rebuilt chunk into its leaf.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tree__update_internal.hpp"
#include "tree_rows.hpp"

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

// One child's rows for its father: the arrays they are held in and, where
// not every held row is the child's, a boolean mask of its rows.
struct Part {
  py::object ind, X, y, w;
  py::object keep;  // None: every row
};

// Rows [start, start + n) of part `part`.
struct Run {
  size_t part;
  int64_t start, n;
};

// The runs of consecutive rows of the parts at `pos` (row `i` taken from
// part `part[i]`).
std::vector<Run> runs_of(const std::vector<uint32_t>& part, const std::vector<int64_t>& pos) {
  std::vector<Run> runs;
  for (size_t i = 0; i < part.size(); ++i) {
    if (!runs.empty() && runs.back().part == part[i] && runs.back().start + runs.back().n == pos[i])
      ++runs.back().n;
    else
      runs.push_back({part[i], pos[i], 1});
  }
  return runs;
}

// The rows of `arrays` (one per part, None for a part without rows) at
// `runs`, in one new array shaped and typed as `like`.
py::object gather_runs(const std::vector<py::object>& arrays, py::handle like_array,
                       const std::vector<Run>& runs, int64_t total) {
  py::array like = py::reinterpret_borrow<py::array>(like_array);
  py::array out = vm::rows::empty_like_rows(like, static_cast<py::ssize_t>(total));
  size_t width = static_cast<size_t>(like.itemsize());
  for (py::ssize_t d = 1; d < like.ndim(); ++d) width *= static_cast<size_t>(like.shape(d));
  char* dst = static_cast<char*>(out.mutable_data());
  for (const Run& r : runs) {
    const char* src =
        static_cast<const char*>(py::reinterpret_borrow<py::array>(arrays[r.part]).data());
    const size_t bytes = static_cast<size_t>(r.n) * width;
    std::memcpy(dst, src + static_cast<size_t>(r.start) * width, bytes);
    dst += bytes;
  }
  return std::move(out);
}

// The children's rows joined in child order without the rows of `removed`,
// each array gathered in one copy: the values, element types, shapes and
// row order that cutting each part to its rows, joining the parts and then
// cutting the removed rows give. A part's weights are those of its rows
// (after its mask). False (nothing done) where a part is not a plain numpy
// block or its arrays differ in length, the parts with rows differ in
// element type or row shape, targets are given for some parts only, or no
// part has rows: those are joined as numpy joins them.
bool gather_parts(const std::vector<Part>& parts, const RowSet* removed, py::object out[4]) {
  const size_t np_ = parts.size();
  if (np_ == 0) return false;
  const bool with_y = !parts[0].y.is_none();
  std::vector<py::object> fields[4];
  for (auto& f : fields) f.resize(np_);
  py::object like_obj[4];  // per array: the first part with rows
  std::vector<uint32_t> part;    // per joined row: its part
  std::vector<int64_t> at, wat;  // its row in the part's held rows, and among the part's rows
  size_t held = 0;
  for (const Part& p : parts) held += static_cast<size_t>(length(p.ind));
  part.reserve(held);
  at.reserve(held);
  wat.reserve(held);
  for (size_t k = 0; k < np_; ++k) {
    const Part& p = parts[k];
    if (p.y.is_none() == with_y) return false;
    const py::object* arrs[4] = {&p.ind, &p.X, &p.y, &p.w};
    for (int f = 0; f < 4; ++f) {
      if (f == 2 && !with_y) continue;
      if (!vm::rows::plain_block(*arrs[f])) return false;
    }
    py::array ind = py::reinterpret_borrow<py::array>(p.ind);
    if (ind.ndim() != 1) return false;
    const int64_t n = ind.shape(0);
    for (int f = 1; f < 3; ++f) {
      if (f == 2 && !with_y) continue;
      if (py::reinterpret_borrow<py::array>(*arrs[f]).shape(0) != n) return false;
    }
    const uint8_t* keep = nullptr;
    if (!p.keep.is_none()) {
      py::array m = py::reinterpret_borrow<py::array>(p.keep);
      if (m.ndim() != 1 || m.shape(0) != n || m.dtype().kind() != 'b' || m.itemsize() != 1 ||
          !(m.flags() & py::array::c_style))
        return false;
      keep = static_cast<const uint8_t*>(m.data());
    }
    int64_t rows = 0;
    for (int64_t i = 0; i < n; ++i) {
      if (keep && !keep[i]) continue;
      part.push_back(static_cast<uint32_t>(k));
      at.push_back(i);
      wat.push_back(rows++);
    }
    if (py::reinterpret_borrow<py::array>(p.w).shape(0) != rows) return false;
    if (rows == 0) continue;  // a part without rows adds nothing
    for (int f = 0; f < 4; ++f) {
      if (f == 2 && !with_y) continue;
      py::array a = py::reinterpret_borrow<py::array>(*arrs[f]);
      fields[f][k] = a;
      if (!like_obj[f]) {
        like_obj[f] = a;
        continue;
      }
      py::array like = py::reinterpret_borrow<py::array>(like_obj[f]);
      if (a.ndim() != like.ndim() || !a.dtype().equal(like.dtype())) return false;
      for (py::ssize_t d = 1; d < a.ndim(); ++d)
        if (a.shape(d) != like.shape(d)) return false;
    }
  }
  if (part.empty()) return false;
  std::vector<Run> runs = runs_of(part, at);
  py::object ind = gather_runs(fields[0], like_obj[0], runs, static_cast<int64_t>(part.size()));
  if (removed) {
    py::array gone = removed->member_mask(ind);
    if (any_true(gone)) {
      const uint8_t* g = static_cast<const uint8_t*>(gone.data());
      size_t j = 0;
      for (size_t i = 0; i < part.size(); ++i) {
        if (g[i]) continue;
        part[j] = part[i];
        at[j] = at[i];
        wat[j] = wat[i];
        ++j;
      }
      part.resize(j);
      at.resize(j);
      wat.resize(j);
      runs = runs_of(part, at);
      ind = gather_runs(fields[0], like_obj[0], runs, static_cast<int64_t>(j));
    }
  }
  const auto total = static_cast<int64_t>(part.size());
  out[0] = ind;
  out[1] = gather_runs(fields[1], like_obj[1], runs, total);
  out[2] = with_y ? gather_runs(fields[2], like_obj[2], runs, total) : py::object(py::none());
  out[3] = gather_runs(fields[3], like_obj[3], runs_of(part, wat), total);
  return true;
}

// a[pos] for row positions, copied natively for a plain numpy block.
py::object rows_at(py::handle a, py::handle pos) {
  if (a.is_none()) return py::none();
  if (vm::rows::plain_block(a)) return vm::rows::take(a, pos);
  return take_rows(a, pos);
}

py::object delete_and_shift(py::handle idxs, py::handle deleted) {
  static PyObject* mod = vm::import("velmora.core.tiskwold").release().ptr();
  return py::reinterpret_borrow<py::object>(mod).attr("delete_and_shift")(idxs, deleted);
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
  bool removed_cut = false;  // the pass's removed rows are cut from the rows
  if (level > 0) {
    children = py::list(self.attr("get_children")(level_index, node_index));
    // The children's current samples in child order, as one read of their
    // indexes gives them: samples this pass made and samples kept for
    // updates come from memory, the others from one storage read that is
    // split back per child. A read that misses rows is made again for every
    // child at once.
    py::object ci = py::none(), cw = py::none();
    // Per child: (ind, X, y, w, keep) with `keep` None or the mask of the
    // held rows that are the child's, or None for a stored child.
    py::list pieces;
    py::list stored;
    for (py::handle c : children) {
      if (c.is_none()) continue;
      py::object id = c.attr("node_id");
      if (pass && pass->rows.contains(id)) {
        py::tuple r = pass->rows[id];
        pieces.append(py::make_tuple(r[0], r[1], r[2], c.attr("weights"), py::none()));
        continue;
      }
      py::object keep;
      py::object kept = update_rows_entry(self, c, keep);
      if (!kept.is_none()) {
        py::tuple r(kept);
        pieces.append(py::make_tuple(r[0], r[1], r[2], c.attr("weights"), keep));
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
          pieces[k] = py::make_tuple(pi_, pX_, py2, gw[part], py::none());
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
        pieces.append(py::make_tuple(all[0].attr("ind"), all[0].attr("X"), all[0].attr("y"), all[1],
                                     py::none()));
      }
    }
    const RowSet* cut = (pass && pass->removed) ? pass->removed.get() : nullptr;
    std::vector<Part> parts;
    for (py::handle piece : pieces) {
      if (piece.is_none()) continue;
      py::tuple t = py::reinterpret_borrow<py::tuple>(piece);
      parts.push_back({t[0], t[1], t[2], t[3], t[4]});
    }
    py::object got[4];
    if (gather_parts(parts, cut, got)) {
      ind = got[0];
      X = got[1];
      y = got[2];
      row_weights = got[3];
      removed_cut = true;
    } else {
      py::object pi = py::none(), pX = py::none(), py_ = py::none(), pw = py::none();
      for (Part& t : parts) {
        // A stored child without rows (all of them removed) adds nothing.
        py::object ti = t.ind, tX = t.X, ty = t.y;
        if (!t.keep.is_none()) {
          ti = ti[t.keep];
          tX = tX[t.keep];
          ty = ty.is_none() ? ty : py::object(ty[t.keep]);
        }
        pi = join(pi, ti);
        pX = pX.is_none() ? tX : join(pX, tX);
        py_ = ty.is_none() ? py_ : join(py_, ty);
        pw = join(pw, t.w);
      }
      if (pi.is_none()) {
        pi = np().attr("array")(py::list());
        pw = np().attr("array")(py::list(), "dtype"_a = "float64");
      }
      // Rows kept for updates are held by no one else: a join that is one
      // part's array as it is gets a copy of its own.
      for (Part& t : parts) {
        if (pX.ptr() == t.X.ptr() && vm::rows::plain_block(pX)) pX = vm::rows::copy(pX);
        if (!py_.is_none() && py_.ptr() == t.y.ptr() && vm::rows::plain_block(py_))
          py_ = vm::rows::copy(py_);
      }
      ind = pi;
      X = pX;
      y = py_;
      row_weights = pw;
      if (cut && length(pi) > 0) {
        py::object keep = cut->member_mask(ind).attr("__invert__")();
        ind = take_rows(ind, keep);
        X = take_rows(X, keep);
        y = take_rows(y, keep);
        row_weights = take_rows(row_weights, keep);
        removed_cut = true;
      }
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
  // Rows the tree removed stay out, also where storage still returns them
  // (none are left where the pass's removed rows, which hold them, were cut).
  py::object keep = removed_cut && pass_cut_holds_tree_removed(self, pass)
                        ? py::object(py::none())
                        : not_removed_mask(self, ind);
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
  py::object dropped_old = py::array_t<double>(0);
  py::object removed_rows_orig = py::array_t<int64_t>(0);
  if (!build_old.is_none() && !pre_old.is_none() && length(build_old) > 0) {
    // The kept rows ascend where this update stored them.
    std::vector<int64_t> pre_values, gone;
    if (ascending_i64(pre_old, pre_values) && ascending_absent(pre_values, build_old, gone)) {
      if (!gone.empty()) {
        removed_rows_orig = i64_array(gone);
        dropped_old = rows_at(build_old, removed_rows_orig);
      }
    } else {
      py::object not_kept = RowSet(pre_old).member_mask(build_old).attr("__invert__")();
      dropped_old = as_1d(build_old)[not_kept];
      removed_rows_orig = np().attr("flatnonzero")(not_kept);
    }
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

  // The node's rows as ascending distinct values, where they are int64.
  std::vector<int64_t> ind_sorted;
  const bool have_sorted = !do_full && sorted_distinct_i64(ind, ind_sorted);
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
    // Positions within the former build rows of those no longer there.
    py::object idxs_removed = py::array_t<int64_t>(0);
    if (!build_old.is_none() && length(build_old) > 0) {
      std::vector<int64_t> gone;
      if (have_sorted && ascending_absent(ind_sorted, build_old, gone)) {
        idxs_removed = i64_array(gone);
      } else {
        py::object present = RowSet(ind).member_mask(build_old);
        idxs_removed = np().attr("flatnonzero")(present.attr("__invert__")());
      }
    }
    // Positions counted without the rows the former preprocessing dropped;
    // with none dropped they stay as they are (ascending distinct int64
    // values, which delete_and_shift gives back unchanged).
    if (length(removed_rows_orig) > 0)
      idxs_removed = delete_and_shift(idxs_removed, removed_rows_orig);
    py::object res = self.attr("_rebuild_coreset")(
        "coreset"_a = node.attr("coreset"), "coreset_size"_a = node.attr("coreset_size"),
        "n_represents"_a = n_rep_in, "X"_a = X, "y"_a = y, "w"_a = row_weights,
        "new_state"_a = chunk_node, "idxs_removed"_a = idxs_removed, "is_buffer"_a = is_buffer,
        "is_leaf"_a = (level == 0));
    py::tuple rt(res);
    n_rep = rt[0];
    positions = rt[1];
    if (py::len(rt) > 2) {
      new_pre = have_sorted && (rt[2].is_none() || length(rt[2]) == 0) ? py::object(i64_array(ind_sorted))
                                                                      : kept_rows(ind, rt[2]);
    } else {
      // Without the resampling's own dropped rows: the former dropped rows
      // that are still there stay dropped, every other row is kept.
      py::object arr = as_1d(ind);
      if (length(dropped_old) == 0) {
        new_pre = have_sorted ? py::object(i64_array(ind_sorted)) : sorted_distinct(arr);
      } else {
        py::object m = RowSet(dropped_old).member_mask(arr).attr("__invert__")();
        new_pre = sorted_distinct(arr[m]);
      }
    }
  }
  node.attr("n_represents") = n_rep;
  py::tuple iw = node.attr("coreset").attr("get_index_weights")();
  py::object weights = iw[1];
  const bool plain_array = Py_TYPE(positions.ptr()) == py::detail::npy_api::get().PyArray_Type_;
  py::object pos = vm::rows::astype(plain_array ? positions : py::object(np().attr("asarray")(positions)),
                                    py::str("int64"));
  py::object new_indexes = rows_at(as_1d(ind), pos);
  const bool is_root = level == static_cast<int64_t>(py::len(levels(self))) - 1;
  self.attr("_process_node_resampling")(
      "node"_a = node, "new_indexes"_a = new_indexes, "new_weights"_a = weights,
      "build_indexes"_a = ind, "X"_a = X, "y"_a = y,
      "children"_a = level > 0 ? py::object(children) : py::object(py::none()),
      "is_root"_a = is_root, "coreset_indexes_in_X"_a = pos);
  // The rows this resampling's preprocessing kept; the next partial
  // resampling reads the dropped ones from it.
  node.attr("preprocessed_indexes") = new_pre;
  py::object sample_X = rows_at(X, pos), sample_y = rows_at(y, pos);
  py::object node_id = node.attr("node_id");
  if (pass) pass->rows[node_id] = py::make_tuple(new_indexes, sample_X, sample_y);
  // The sample, read back from storage rows, for the father of later updates.
  // Its rows gathered here are its own; its index values are the node's.
  if (!is_root && !is_buffer && !full_data_given) {
    if (vm::rows::plain_block(X) && (y.is_none() || vm::rows::plain_block(y)) &&
        vm::rows::plain_block(new_indexes))
      keep_own_update_rows(self, node_id, vm::rows::copy(new_indexes), sample_X, sample_y);
    else
      keep_update_rows(self, node_id, new_indexes, sample_X, sample_y);
  }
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

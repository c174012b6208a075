// CoresetTree: navigation and dirty-state queries, the levels an update
// resamples and the bottom-up pass, sample marking and the update operations
// (remove, relabel, change features, filter, resample what is dirty).
//
// Every update changes the rows first (storage, then the chunk layer's
// buffer), then marks the nodes that hold them dirty, then resamples the
// dirty nodes from the leaves upwards. The dirty flags are the only record of
// pending work.
#include <algorithm>
#include <string>
#include <unordered_map>

#include "tree__update_internal.hpp"
#include "tree_keys.hpp"

namespace vm::tree {

py::object chunk_layer_for_reads(py::handle self);  // tree__build.cpp

namespace upd {

namespace {

py::object np() { return vm::numpy(); }

py::object buffer_id() {
  try {
    return vm::import("velmora.core.tree.common").attr("BUFFER_NODE_ID");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
    return py::str("buffer");
  }
}

int64_t leaf_factor(py::handle self) { return vm::as_i64(self.attr("leaf_factor")); }

int64_t floordiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

void check_flag(const char* name, py::handle v) { vm::check_int(name, v, true); }

// ---------------------------------------------------------------------------
// Navigation.

bool is_dirty(py::object self) {
  for (py::handle level : levels(self))
    for (py::handle node : level)
      if (!node.is_none() && vm::truthy(node.attr("dirty"))) return true;
  if (!layer_has_buffer(self)) return false;
  py::object b = self.attr("buffer_node");
  return !b.is_none() && vm::truthy(b.attr("dirty"));
}

py::object get_parent(py::object self, py::object level_idx, py::object node_idx) {
  py::list lv = levels(self);
  const int64_t p = vm::as_i64(level_idx) + 1;
  if (p >= static_cast<int64_t>(py::len(lv))) return py::none();
  const int64_t q = floordiv(vm::as_i64(node_idx), leaf_factor(self));
  py::list father_level(lv[p]);
  if (q >= static_cast<int64_t>(py::len(father_level))) return py::none();
  return father_level[py::int_(q)];
}

py::list get_children(py::object self, py::object level, py::object node_idx,
                      py::object root_zero) {
  py::list lv = levels(self);
  const int64_t n = static_cast<int64_t>(py::len(lv));
  const int64_t l = vm::as_i64(level);
  int64_t c;
  if (vm::truthy(root_zero)) {
    lv.attr("reverse")();
    if (l == n - 1) return py::list();
    c = l + 1;
  } else {
    if (l == 0) return py::list();
    c = l - 1;
  }
  if (c < 0) vm::raise(PyExc_IndexError, "Negative index");
  if (c >= n) vm::raise(PyExc_IndexError, "list index out of range");
  const int64_t f = leaf_factor(self);
  const int64_t s = vm::as_i64(node_idx) * f;
  py::object child_level = lv[c];
  PyObject* slice = PySequence_GetSlice(child_level.ptr(), s, s + f);
  if (!slice) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(PySequence_List(slice)) ;
}

py::tuple where_is_node(py::object self, py::object node_id, py::object root_zero) {
  if (node_id.equal(buffer_id())) return py::make_tuple(-1, 0);
  py::list lv = levels(self);
  if (vm::truthy(root_zero)) lv.attr("reverse")();
  for (Py_ssize_t l = 0; l < vm::ssize(lv); ++l) {
    py::list level(lv[l]);
    for (Py_ssize_t i = 0; i < vm::ssize(level); ++i) {
      py::handle node = level[i];
      if (node.is_none()) continue;
      if (py::object(node.attr("node_id")).equal(node_id)) return py::make_tuple(l, i);
    }
  }
  PyErr_SetNone(PyExc_StopIteration);
  throw py::error_already_set();
}

py::object get_tree_heads(py::object self, py::object with_buffer) {
  py::tuple visited = self.attr("_traverse_tree")();
  py::object heads = visited[1];
  self.attr("_traverse_orphans")("heads"_a = heads);
  if (vm::truthy(with_buffer)) self.attr("_traverse_buffer")("heads"_a = heads);
  return heads;
}

py::list get_leaves(py::object self, py::object with_buffer) {
  py::list out;
  if (!vm::truthy(self.attr("is_tree_empty")())) {
    py::list lv = levels(self);
    for (py::handle node : lv[0]) out.append(node);
  }
  if (vm::truthy(with_buffer)) {
    py::object b = self.attr("buffer_node");
    if (!b.is_none()) out.append(b);
  }
  return out;
}

py::list get_dirty_leaves(py::object self, py::object with_buffer) {
  py::list out;
  for (py::handle node : py::list(self.attr("get_leaves")(with_buffer)))
    if (vm::truthy(node.attr("dirty"))) out.append(node);
  return out;
}

// ---------------------------------------------------------------------------
// Levels to update and the bottom-up pass.

py::object no_level() { return py::int_(1).attr("__lshift__")(100); }

py::tuple actual_levels(py::object self, py::object fsr, py::object fra) {
  py::list lv = levels(self);
  int64_t count = static_cast<int64_t>(py::len(lv));
  if (count == 0) count = self.attr("buffer_node").is_none() ? 0 : 1;
  const bool save_all = vm::truthy(self.attr("save_all"));
  py::object minus_one = py::int_(-1);
  py::object repl, full;
  if (vm::truthy(self.attr("is_tree_empty")()))
    repl = py::int_(0);
  else if (!fsr.is_none() && fsr.equal(minus_one))
    repl = py::int_(0);
  else if (fsr.is_none())
    repl = py::int_(save_all ? 0 : 1);
  else
    repl = py::int_(count) - fsr - py::int_(1);
  if (!fra.is_none() && fra.equal(minus_one))
    full = py::int_(save_all ? 0 : 1);
  else if (fra.is_none())
    full = no_level();
  else
    full = py::int_(count) - fra - py::int_(1);
  if ((repl < py::int_(0)) || (full < py::int_(0)))
    vm::raise(PyExc_RuntimeError, "No resampling below leaf level");
  return py::make_tuple(repl, full);
}

void process_samples_on_tree(py::object self, py::object repl, py::object full,
                             py::object force_do_nothing) {
  // Level thresholds: any int, a huge one meaning "no level" (not a size).
  vm::check_exact("actual_min_level_to_do_replacement", repl, &PyLong_Type);
  vm::check_exact("actual_min_level_to_do_full_replacement", full, &PyLong_Type);
  PassScope pass(self);
  py::list lv = levels(self);
  for (Py_ssize_t li = 0; li < vm::ssize(lv); ++li) {
    py::list level(lv[li]);
    for (Py_ssize_t ni = 0; ni < vm::ssize(level); ++ni) {
      py::object node = level[ni];
      if (node.is_none() || !vm::truthy(node.attr("dirty"))) continue;
      py::object modified = self.attr("_process_samples_on_node")(
          "level_index"_a = li, "node_index"_a = ni, "node"_a = node,
          "actual_min_level_to_do_replacement"_a = repl,
          "actual_min_level_to_do_full_replacement"_a = full,
          "force_do_nothing"_a = force_do_nothing);
      if (!vm::truthy(modified)) continue;
      py::object parent = self.attr("_get_parent")(li, ni);
      if (!parent.is_none()) parent.attr("dirty") = true;
    }
  }
  py::object b = self.attr("buffer_node");
  if (!b.is_none() && vm::truthy(b.attr("dirty")))
    self.attr("_process_samples_on_node")(
        "level_index"_a = 0, "node_index"_a = 0, "node"_a = b,
        "actual_min_level_to_do_replacement"_a = repl,
        "actual_min_level_to_do_full_replacement"_a = full,
        "force_do_nothing"_a = force_do_nothing, "is_buffer_node"_a = true);
}

// ---------------------------------------------------------------------------
// Sample marking.

// The targets of the index values `wanted` that the samples kept for updates
// hold go into `labels`; returns the values not found there.
py::list kept_labels(py::object self, const py::list& wanted, py::dict& labels) {
  py::object kept = vm::getattr_or_none(self, "_update_rows");
  if (!PyDict_Check(kept.ptr()) || py::len(kept) == 0) return wanted;
  py::object vals = np().attr("asarray")(wanted);
  if (std::string(py::str(vals.attr("dtype").attr("kind"))) != "i") return wanted;
  RowSet want(vals);
  py::set found;
  for (auto kv : py::reinterpret_borrow<py::dict>(kept)) {
    py::tuple rec = py::reinterpret_borrow<py::tuple>(kv.second);
    py::object ind = rec[0], y = rec[2];
    if (ind.is_none() || y.is_none() || length(ind) == 0) continue;
    py::object ia = np().attr("asarray")(ind);
    if (std::string(py::str(ia.attr("dtype").attr("kind"))) != "i") continue;
    py::object hit = want.member_mask(ia);
    if (!any_true(hit)) continue;
    py::list iv = ia[hit].attr("tolist")();
    py::list yv = np().attr("ravel")(np().attr("asarray")(y))[hit].attr("tolist")();
    for (Py_ssize_t i = 0; i < vm::ssize(iv); ++i) {
      if (found.contains(iv[i])) continue;
      found.add(iv[i]);
      labels[iv[i]] = yv[i];
    }
  }
  py::list rest;
  for (py::handle v : wanted)
    if (!found.contains(v)) rest.append(v);
  return rest;
}

// State of one marking call: the changed rows as one set, and on a
// classification tree the class of each removed row (read once, lazily).
struct MarkContext {
  const RowSet& rows;
  py::object indices;
  bool removing;
  bool classification;
  py::object self;
  py::dict classes;  // index value -> class of the removed rows looked up so far
  py::set looked;

  // Classes of the removed rows `values`; rows not read before are read in
  // one call (removed rows included).
  py::dict class_of(py::handle values) {
    py::list wanted;
    for (py::handle v : py::list(as_1d(values).attr("tolist")())) {
      if (looked.contains(v)) continue;
      looked.add(v);
      wanted.append(v);
    }
    if (py::len(wanted) == 0) return classes;
    // Targets the samples kept for updates hold are not read.
    wanted = kept_labels(self, wanted, classes);
    if (py::len(wanted) == 0) return classes;
    py::object ds = self.attr("data_manager").attr("get_by_index")(
        np().attr("asarray")(wanted), "with_removed"_a = true);
    py::object ind = ds.attr("ind"), y = ds.attr("y");
    if (!ind.is_none() && !y.is_none()) {
      py::list iv = as_1d(ind).attr("tolist")();
      py::list yv = as_1d(y).attr("tolist")();
      for (Py_ssize_t i = 0; i < vm::ssize(iv) && i < vm::ssize(yv); ++i) classes[iv[i]] = yv[i];
    }
    return classes;
  }
};

// The rows a node stood for that are now removed: the removed entries of its
// build rows that its preprocessing had kept, counted (per class on a
// classification tree).
py::object removed_count(MarkContext& ctx, py::handle node, py::handle build, py::handle bmask) {
  py::object gone = as_1d(build)[py::reinterpret_borrow<py::object>(bmask)];
  py::object pre = node.attr("preprocessed_indexes");
  if (!pre.is_none() && length(gone) > 0) {
    // Matched through the few removed values: those of them the
    // preprocessing kept, then which removed entries are among these.
    RowSet gone_set(gone);
    py::object pre_arr = as_1d(pre);
    RowSet kept_set(pre_arr[gone_set.member_mask(pre_arr)]);
    gone = gone[kept_set.member_mask(gone)];
  }
  if (!ctx.classification) return py::int_(length(gone));
  py::dict counts;
  if (length(gone) == 0) return counts;
  py::dict cd = ctx.class_of(gone);
  py::list gv = gone.attr("tolist")();
  for (py::handle v : gv) {
    if (!cd.contains(v)) continue;
    py::object c = cd[v];
    counts[c] = (counts.contains(c) ? py::object(counts[c]) : py::object(py::int_(0))) +
                py::int_(1);
  }
  return counts;
}

// The node's data as the storage now holds it, for its metadata.
py::object node_data(py::object self, py::handle node, int64_t level_index, bool is_buffer) {
  py::object dm = self.attr("data_manager");
  if (is_buffer) {
    py::object layer = vm::getattr_or_none(self, "halvessa");
    py::object buf = layer.is_none() ? py::none() : layer.attr("get_buffer")();
    if (!buf.is_none()) return buf;
    return dm.attr("get_by_index")(node.attr("build_indexes"));
  }
  if (level_index == 0) {
    try {
      return dm.attr("get_by_nodes")(py::list(py::make_tuple(node.attr("chunk_node_id"))));
    } catch (py::error_already_set& e) {
      // Storage without per-chunk reads: the node's rows by index.
      if (!e.matches(PyExc_NotImplementedError)) throw;
    }
  }
  return dm.attr("get_by_index")(node.attr("build_indexes"));
}

// The node's coreset keeps its sample in the order of the node's indexes:
// the removed rows leave both, so the sample's targets, weights and
// sensitivities stay one per remaining row until the node is resampled.
void cut_coreset_sample(py::handle node, py::handle keep, int64_t n) {
  py::object coreset = vm::getattr_or_none(node, "coreset");
  if (coreset.is_none()) return;
  py::object idxs = vm::getattr_or_none(coreset, "idxs");
  if (idxs.is_none() || length(idxs) != n) return;
  for (const char* name : {"idxs", "w", "weights", "_selected_pos"}) {
    py::object v = vm::getattr_or_none(coreset, name);
    if (v.is_none() || length(v) != n) continue;
    coreset.attr(name) = as_1d(v)[py::reinterpret_borrow<py::object>(keep)];
  }
}

// Marks one node. `flag` is false for the levels below the first resampled
// one: a removal still cuts the removed rows from their coresets and their
// counts there (removed rows never stay in a coreset), but the node is not
// flagged and its metadata is left alone.
void mark_node(MarkContext& ctx, py::object node, int64_t level_index, int64_t node_index,
               bool is_buffer, bool flag, py::object known_mask = py::object()) {
  py::object build = node.attr("build_indexes");
  if (build.is_none() || length(build) == 0) return;
  py::object bmask = known_mask ? known_mask : py::object(ctx.rows.member_mask(build));
  if (!any_true(bmask)) return;
  if (ctx.removing) {
    py::object idx = node.attr("indexes");
    py::object keep = ctx.rows.member_mask(idx).attr("__invert__")();
    cut_coreset_sample(node, keep, length(idx));
    node.attr("indexes") = as_1d(idx)[keep];
    node.attr("weights") = as_1d(node.attr("weights"))[keep];
    py::object drop = removed_count(ctx, node, build, bmask);
    node.attr("n_represents") = sub_n_represents(node.attr("n_represents"), drop);
  }
  if (!flag) return;
  py::object metadata = node.attr("metadata");
  if (!metadata.is_none() && vm::truthy(metadata)) {
    py::object self = ctx.self;
    py::object data = node_data(self, node, level_index, is_buffer);
    py::tuple dataset = py::make_tuple(data.attr("ind"), data.attr("X"), data.attr("y"));
    py::object dm = self.attr("data_manager");
    if (level_index > 0 && !is_buffer) {
      py::list children_metadata;
      for (py::handle child : py::list(self.attr("get_children")(level_index, node_index))) {
        if (child.is_none()) continue;
        py::object cm = child.attr("metadata");
        if (!cm.is_none() && vm::truthy(cm)) children_metadata.append(cm);
      }
      node.attr("metadata") =
          dm.attr("get_node_metadata")(dataset, node.attr("indexes"), children_metadata);
    } else {
      node.attr("metadata") = dm.attr("get_node_metadata")(dataset, node.attr("indexes"));
    }
  }
  node.attr("dirty") = true;
}

void mark_samples_on_tree(py::object self, py::object indices, py::object is_removing,
                          py::object fra, py::object fsr) {
  check_flag("force_resample_all", fra);
  check_flag("force_sensitivity_recalc", fsr);
  py::tuple thr = self.attr("_get_actual_levels_for_update")("force_resample_all"_a = fra,
                                                            "force_sensitivity_recalc"_a = fsr);
  py::object first = py::reinterpret_borrow<py::object>(
      (thr[0] < thr[1]) ? thr[0] : thr[1]);
  RowSet rows(indices);
  if (rows.empty()) return;
  MarkContext ctx{rows, py::reinterpret_borrow<py::object>(indices), vm::truthy(is_removing),
                  vm::truthy(self.attr("is_classification")), self, py::dict(), py::set()};
  py::list lv = levels(self);
  py::object b = self.attr("buffer_node");
  // Each node's mask of the changed rows among its build rows, where it was
  // taken before the marking.
  std::unordered_map<PyObject*, py::object> masks;
  auto mask_of = [&masks](py::handle node) {
    auto it = masks.find(node.ptr());
    return it == masks.end() ? py::object() : it->second;
  };
  if (ctx.removing && ctx.classification) {
    // The classes of every removed row some node was built from, read in
    // one call.
    py::object hits = py::none();
    auto add_hits = [&](py::handle node) {
      if (node.is_none()) return;
      py::object build = node.attr("build_indexes");
      if (build.is_none() || length(build) == 0) return;
      py::object m = rows.member_mask(build);
      masks[node.ptr()] = m;  // marking below reads the same rows
      if (any_true(m)) hits = join(hits, as_1d(build)[m]);
    };
    for (Py_ssize_t li = 0; li < vm::ssize(lv); ++li)
      for (py::handle node : lv[li]) add_hits(node);
    add_hits(b);
    if (!hits.is_none()) {
      ctx.class_of(np().attr("unique")(hits));
    }
  }
  for (Py_ssize_t li = 0; li < vm::ssize(lv); ++li) {
    const bool visit = py::int_(li) >= first;
    if (!visit && !ctx.removing) continue;
    py::list level(lv[li]);
    for (Py_ssize_t ni = 0; ni < vm::ssize(level); ++ni) {
      py::object node = level[ni];
      if (node.is_none()) continue;
      mark_node(ctx, node, li, ni, false, visit, mask_of(node));
    }
  }
  if (!b.is_none()) mark_node(ctx, b, 0, 0, true, true, mask_of(b));
}

void mark_samples_on_node(py::object self, py::object node, py::object level_index,
                          py::object node_index, py::object indices, py::object is_removing,
                          py::object is_buffer) {
  RowSet rows(indices);
  if (rows.empty()) return;
  MarkContext ctx{rows, indices, vm::truthy(is_removing),
                  vm::truthy(self.attr("is_classification")), self, py::dict(), py::set()};
  mark_node(ctx, node, vm::as_i64(level_index), vm::as_i64(node_index), vm::truthy(is_buffer),
            true);
}

// ---------------------------------------------------------------------------
// Update operations.

void update(py::object self, py::object fra, py::object fsr, py::object force_do_nothing) {
  if (vm::truthy(force_do_nothing)) return;
  py::tuple thr = self.attr("_get_actual_levels_for_update")("force_resample_all"_a = fra,
                                                            "force_sensitivity_recalc"_a = fsr);
  self.attr("_process_samples_on_tree")("actual_min_level_to_do_replacement"_a = thr[0],
                                        "actual_min_level_to_do_full_replacement"_a = thr[1],
                                        "force_do_nothing"_a = force_do_nothing);
}

// Flags are checked, and a level below the leaves refused, before any row
// changes.
void check_update_flags(py::object self, py::object fra, py::object fsr) {
  check_flag("force_resample_all", fra);
  check_flag("force_sensitivity_recalc", fsr);
  self.attr("_get_actual_levels_for_update")("force_resample_all"_a = fra,
                                             "force_sensitivity_recalc"_a = fsr);
}

void samples_removed_telemetry(py::object self, py::object indices) {
  py::list lv = levels(self);
  if (py::len(lv) == 0) return;
  RowSet rows(indices);
  int64_t total = 0, removed = 0;
  for (py::handle leaf : lv[0]) {
    if (leaf.is_none()) continue;
    py::object idx = leaf.attr("indexes");
    total += length(idx);
    removed += rows.count(idx);
  }
  if (layer_has_buffer(self)) {
    py::object b = self.attr("buffer_node");
    if (!b.is_none()) {
      total += length(b.attr("indexes"));
      removed += rows.count(b.attr("indexes"));
    }
  }
  // Nothing sampled at all: a share of 0.
  send_share_telemetry("Samples removed", "the tree", removed, total, py::float_(0.0));
}

void remove_samples(py::object self, py::object indices, py::object fra, py::object fsr,
                    py::object fdn) {
  check_update_flags(self, fra, fsr);
  self.attr("_samples_removed_telemetry_send")(indices);
  self.attr("_remove")(indices);
  record_removed(self, indices);
  HeldReads reads(self);
  self.attr("_mark_samples_on_tree")("indices"_a = indices, "is_removing"_a = true);
  self.attr("_update")(fra, fsr, fdn);
}

// dtype kind of an array ('i', 'u', 'f', 'U', ...).
char kind_of(py::handle arr) {
  return std::string(py::str(arr.attr("dtype").attr("kind")))[0];
}

// The samples kept for updates that hold rows whose targets change, with the
// new targets written in (the kept samples themselves are left alone), as
// (node id, ind, X, y). A sample is patched only where the values are plain
// numbers that its target array holds without loss, as a read of the stored
// rows returns them; the other samples holding changed rows are read again.
py::list patched_kept_samples(py::object self, py::object indices, py::object y) {
  py::list out;
  py::object kept = vm::getattr_or_none(self, "_update_rows");
  if (!PyDict_Check(kept.ptr()) || py::len(kept) == 0) return out;
  py::object idx = as_1d(indices), vals = as_1d(y);
  const char ik = kind_of(idx), vk = kind_of(vals);
  const bool numeric_vals = vk == 'i' || vk == 'u' || vk == 'f' || vk == 'b';
  if (length(idx) == 0 || length(idx) != length(vals) || !(ik == 'i' || ik == 'u') || !numeric_vals) return out;
  // The last new value of an index value given more than once is the stored one.
  const Py_ssize_t n = length(idx);
  py::tuple ur = np().attr("unique")(idx[py::slice(py::none(), py::none(), py::int_(-1))],
                                     "return_index"_a = true);
  py::object distinct = ur[0];
  py::object last_vals = vals[py::int_(n - 1) - ur[1]];
  RowSet changed(distinct);
  py::object can_cast = np().attr("can_cast"), array_equal = np().attr("array_equal");
  for (auto kv : py::reinterpret_borrow<py::dict>(kept)) {
    py::tuple rec = py::reinterpret_borrow<py::tuple>(kv.second);
    py::object ind = rec[0], ey = rec[2];
    if (ind.is_none() || ey.is_none() || length(ind) == 0) continue;
    py::object ia = np().attr("asarray")(ind);
    const char ek = kind_of(ia);
    if (ek != 'i' && ek != 'u') continue;
    py::object hit = changed.member_mask(ia);
    if (!any_true(hit)) continue;
    py::object cur = np().attr("asarray")(ey);
    const char yk = kind_of(cur);
    if (py::int_(cur.attr("ndim")).cast<int>() != 1 || length(cur) != length(ia) ||
        !(yk == 'i' || yk == 'u' || yk == 'f' || yk == 'b'))
      continue;
    py::object fresh = last_vals[np().attr("searchsorted")(distinct, ia[hit])];
    py::object cast = fresh.attr("astype")(cur.attr("dtype"));
    if (!vm::truthy(can_cast(fresh.attr("dtype"), cur.attr("dtype"), "same_kind")) ||
        !vm::truthy(array_equal(cast, fresh, "equal_nan"_a = yk == 'f')))
      continue;
    py::object new_y = cur.attr("copy")();
    new_y.attr("__setitem__")(hit, cast);
    out.append(py::make_tuple(kv.first, rec[0], rec[1], new_y));
  }
  return out;
}

void replace(py::object self, py::object indices, py::object X, py::object y) {
  self.attr("data_manager").attr("replace")(indices, "X"_a = X, "y"_a = y);
  // Samples kept for updates with old features or targets are read again.
  drop_update_rows(self, indices);
  py::object layer = vm::getattr_or_none(self, "halvessa");
  if (!layer.is_none()) layer.attr("update_buffer")(indices, "X"_a = X, "y"_a = y);
}

void update_targets(py::object self, py::object indices, py::object y, py::object fra,
                    py::object fsr, py::object fdn) {
  check_update_flags(self, fra, fsr);
  // Kept samples whose targets change come back with the new targets once
  // they are written, so resampling does not read them from storage.
  py::list patched = patched_kept_samples(self, indices, y);
  self.attr("_replace")(indices, "y"_a = y);
  for (py::handle p : patched) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(p);
    keep_update_rows(self, t[0], t[1], t[2], t[3]);
  }
  HeldReads reads(self);
  self.attr("_mark_samples_on_tree")("indices"_a = indices);
  self.attr("_update")(fra, fsr, fdn);
}

void update_features(py::object self, py::object indices, py::object X, py::object feature_names,
                     py::object fra, py::object fsr, py::object fdn) {
  check_update_flags(self, fra, fsr);
  py::object processed = vm::import("velmora.core.tree.utils")
                             .attr("process_features")(X, self.attr("data_manager"),
                                                       feature_names);
  self.attr("_replace")(indices, "X"_a = processed);
  HeldReads reads(self);
  self.attr("_mark_samples_on_tree")("indices"_a = indices);
  self.attr("_update")(fra, fsr, fdn);
}

void filter_out_samples(py::object self, py::object filter_function, py::object fra,
                        py::object fsr, py::object fdn) {
  py::list chunk_ids;
  for (py::handle node : py::list(self.attr("get_leaves")(true)))
    chunk_ids.append(node.attr("chunk_node_id"));
  py::object picked = chunk_layer_for_reads(self).attr("filter_out_samples")(filter_function, chunk_ids);
  self.attr("remove_samples")("indices"_a = picked, "force_resample_all"_a = fra,
                              "force_sensitivity_recalc"_a = fsr, "force_do_nothing"_a = fdn);
}

void update_dirty(py::object self, py::object fra, py::object fsr) {
  check_update_flags(self, fra, fsr);
  HeldReads reads(self);
  self.attr("_update")(fra, fsr);
}

}  // namespace

void add_navigation(vm::ClassBuilder& cb) {
  cb.def("is_dirty", &is_dirty, "Whether a node (or the buffer node) waits to be resampled.");
  cb.def("_get_parent", &get_parent, py::arg("level_idx"), py::arg("node_idx"));
  cb.def("get_children", &get_children, py::arg("level"), py::arg("node_idx"),
         py::arg("root_zero") = false, "The children of a node, as a list (empty for a leaf).");
  cb.def("_where_is_node", &where_is_node, py::arg("node_id"), py::arg("root_zero") = false);
  cb.def("_get_actual_levels_for_update", &actual_levels, py::arg("force_sensitivity_recalc"),
         py::arg("force_resample_all"));
  cb.def("get_leaves", &get_leaves, py::arg("with_buffer") = false,
         "The leaves in order, followed by the buffer node when asked for.");
  cb.def("get_dirty_leaves", &get_dirty_leaves, py::arg("with_buffer") = false,
         "The leaves (and, when asked for, the buffer node) that wait to be resampled.");
  cb.def("_get_tree_heads", &get_tree_heads, py::arg("with_buffer") = true);
}

void add_changes(vm::ClassBuilder& cb) {
  cb.def("remove_samples", &remove_samples, py::arg("indices"), py::arg("force_resample_all"),
         py::arg("force_sensitivity_recalc"), py::arg("force_do_nothing"),
         "Removes rows from the tree and its storage and resamples the nodes that held them.");
  cb.def("_replace", &replace, py::arg("indices"), py::arg("X") = py::none(),
         py::arg("y") = py::none());
  cb.def("_update", &update, py::arg("force_resample_all"), py::arg("force_sensitivity_recalc"),
         py::arg("force_do_nothing") = false);
  cb.def("update_targets", &update_targets, py::arg("indices"), py::arg("y"),
         py::arg("force_resample_all"), py::arg("force_sensitivity_recalc"),
         py::arg("force_do_nothing"),
         "Writes new targets of rows and resamples the nodes that hold them.");
  cb.def("update_dirty", &update_dirty, py::arg("force_resample_all"),
         py::arg("force_sensitivity_recalc"),
         "Resamples the nodes that earlier updates left waiting.");
  cb.def("filter_out_samples", &filter_out_samples, py::arg("filter_function"),
         py::arg("force_resample_all"), py::arg("force_sensitivity_recalc"),
         py::arg("force_do_nothing"),
         "Removes the rows that filter_function picks in every saved chunk and in the buffer.");
  cb.def("update_features", &update_features, py::arg("indices"), py::arg("X"),
         py::arg("feature_names"), py::arg("force_resample_all"),
         py::arg("force_sensitivity_recalc"), py::arg("force_do_nothing"),
         "Writes new features of rows and resamples the nodes that hold them.");
  cb.def("_process_samples_on_tree", &process_samples_on_tree,
         py::arg("actual_min_level_to_do_replacement"),
         py::arg("actual_min_level_to_do_full_replacement"), py::arg("force_do_nothing"));
  cb.def("_samples_removed_telemetry_send", &samples_removed_telemetry, py::arg("indices"));
  cb.def("_check_known_indices",
         [](py::object self, py::object indices, py::object stores_all) {
           check_known_indices(self, indices,
                               vm::truthy(stores_all.is_none() ? py::object(self.attr("save_all")) : stores_all));
         },
         py::arg("indices"), py::arg("stores_all") = py::none(),
         "Refuses index values that no build gave (ValueError naming them); `stores_all` "
         "tells whether every given row is stored (default: this tree's save_all).");
  cb.def("_mark_samples_on_node", &mark_samples_on_node, py::arg("node"), py::arg("level_index"),
         py::arg("node_index"), py::arg("indices"), py::arg("is_removing"), py::arg("is_buffer"));
  cb.def("_mark_samples_on_tree", &mark_samples_on_tree, py::arg("indices"),
         py::arg("is_removing") = false, py::arg("force_resample_all") = py::none(),
         py::arg("force_sensitivity_recalc") = py::none());
}

}  // namespace upd

void add_update_members(vm::ClassBuilder& cb, py::module_& m) {
  (void)m;
  upd::add_navigation(cb);
  upd::add_changes(cb);
  upd::add_resampling(cb);
  upd::add_retrieval(cb);
}

}  // namespace vm::tree

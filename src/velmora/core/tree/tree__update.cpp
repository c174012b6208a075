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
#include <cmath>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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
  // The keyword arguments of the node calls: the fixed ones set once, the
  // node's own ones per call (a called function gets its own copy).
  py::handle k_level = VM_NAME("level_index"), k_index = VM_NAME("node_index"),
             k_node = VM_NAME("node");
  py::dict kwargs;
  kwargs[k_level] = py::none();
  kwargs[k_index] = py::none();
  kwargs[k_node] = py::none();
  kwargs[VM_NAME("actual_min_level_to_do_replacement")] = repl;
  kwargs[VM_NAME("actual_min_level_to_do_full_replacement")] = full;
  kwargs[VM_NAME("force_do_nothing")] = force_do_nothing;
  py::tuple no_args(0);
  py::handle dirty = VM_NAME("dirty");
  for (Py_ssize_t li = 0; li < vm::ssize(lv); ++li) {
    py::list level(lv[li]);
    py::int_ level_index(li);
    for (Py_ssize_t ni = 0; ni < vm::ssize(level); ++ni) {
      py::object node = level[ni];
      if (node.is_none() || !vm::truthy(node.attr(dirty))) continue;
      kwargs[k_level] = level_index;
      kwargs[k_index] = py::int_(ni);
      kwargs[k_node] = node;
      py::object method = self.attr(VM_NAME("_process_samples_on_node"));
      PyObject* r = PyObject_Call(method.ptr(), no_args.ptr(), kwargs.ptr());
      if (!r) throw py::error_already_set();
      py::object modified = py::reinterpret_steal<py::object>(r);
      if (!vm::truthy(modified)) continue;
      py::object parent = self.attr(VM_NAME("_get_parent"))(level_index, ni);
      if (!parent.is_none()) parent.attr(dirty) = true;
    }
  }
  py::object b = self.attr(VM_NAME("buffer_node"));
  if (!b.is_none() && vm::truthy(b.attr(dirty)))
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

void flag_node(py::object self, py::object node, int64_t level_index, int64_t node_index,
               bool is_buffer);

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
  flag_node(ctx.self, node, level_index, node_index, is_buffer);
}

// The node's metadata taken again from its rows as the storage now holds
// them (where it has metadata), and its dirty flag set.
void flag_node(py::object self, py::object node, int64_t level_index, int64_t node_index,
               bool is_buffer) {
  py::object metadata = node.attr(VM_NAME("metadata"));
  if (!metadata.is_none() && vm::truthy(metadata)) {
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
  node.attr(VM_NAME("dirty")) = true;
}

// ---------------------------------------------------------------------------
// Sample marking over int64 index arrays.
//
// Where the changed index values are integers and every node the marking
// reads keeps its build rows as a plain int64 array (what builds make), the
// changed values are one native set, each node's changed build rows are
// found once, and the classes of removed rows sit in a native table. The
// nodes change exactly as the marking above changes them, in the same order;
// anything else takes that marking.

// The 1-D dtype-num-`num` array of numpy's own type behind `v` (C-contiguous,
// aligned, native order, 8-byte items), or null.
const void* plain_8(py::handle v, int num, size_t& n) {
  auto& api = py::detail::npy_api::get();
  if (!v || Py_TYPE(v.ptr()) != api.PyArray_Type_) return nullptr;
  py::array arr = py::reinterpret_borrow<py::array>(v);
  if (arr.ndim() != 1) return nullptr;
  py::dtype dt = arr.dtype();
  if (dt.num() != num || dt.byteorder() != '=' || dt.itemsize() != 8) return nullptr;
  const int fl = arr.flags();
  if (!(fl & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) ||
      !(fl & py::detail::npy_api::NPY_ARRAY_ALIGNED_))
    return nullptr;
  n = static_cast<size_t>(arr.shape(0));
  return arr.data();
}

bool is_1d_ndarray(py::handle v) {
  return v && Py_TYPE(v.ptr()) == py::detail::npy_api::get().PyArray_Type_ &&
         py::reinterpret_borrow<py::array>(v).ndim() == 1;
}

// The entries of `v` (n entries) where keep[i] is set, `k` of them: a new
// array of v's own dtype for a plain int64 or float64 array, else numpy's
// boolean subscript of as_1d(v) with the mask `keep_arr`.
py::object take_kept(py::handle v, const uint8_t* keep, size_t k, py::handle keep_arr) {
  size_t n = 0;
  const void* src = plain_8(v, py::dtype::of<int64_t>().num(), n);
  if (!src) src = plain_8(v, py::dtype::of<double>().num(), n);
  if (src) {
    py::array a = py::reinterpret_borrow<py::array>(v);
    py::array out(a.dtype(), std::vector<py::ssize_t>{static_cast<py::ssize_t>(k)});
    const auto* s = static_cast<const uint64_t*>(src);
    auto* d = static_cast<uint64_t*>(out.mutable_data());
    size_t j = 0;
    if (k == n) {
      std::copy(s, s + n, d);
      j = n;
    } else {
      for (size_t i = 0; i + 1 < n && j < k; ++i) {
        d[j] = s[i];
        j += keep[i];
      }
      if (n > 0 && j < k && keep[n - 1]) d[j++] = s[n - 1];
    }
    if (j == k) return std::move(out);
  }
  return as_1d(v)[py::reinterpret_borrow<py::object>(keep_arr)];
}

// Classes of removed rows by index value, as the storage (or the samples
// kept for updates) gave them.
struct ClassTable {
  std::unordered_map<int64_t, PyObject*> of;
  py::list held;  // owns the class objects
  void put(int64_t v, py::handle cls) {
    held.append(cls);
    of[v] = cls.ptr();
  }
};

// An index value of a read back as an int64 key: integers (and whole floats)
// as they compare equal to the int64 values asked for; false for a value that
// equals no int64 (`usable` is cleared for a value of another type).
bool key_of_value(PyObject* o, int64_t& out, bool& usable) {
  if (PyLong_Check(o)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      usable = false;
      return false;
    }
    if (overflow) return false;
    out = v;
    return true;
  }
  if (PyFloat_Check(o)) {
    const double d = PyFloat_AS_DOUBLE(o);
    if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) || d != std::floor(d))
      return false;
    out = static_cast<int64_t>(d);
    return true;
  }
  usable = false;
  return false;
}

// The int64 keys of an index array read back, or false where some value is
// of a type these keys cannot stand for. `keys[i]` is unset (`has[i]` 0)
// for values that equal no int64.
bool keys_of(py::handle ind, std::vector<int64_t>& keys, std::vector<uint8_t>& has) {
  py::object a = as_1d(ind);
  size_t n = 0;
  if (const int64_t* p = plain_i64(a, n)) {
    keys.assign(p, p + n);
    has.assign(n, 1);
    return true;
  }
  py::list items = a.attr("tolist")();
  const Py_ssize_t m = vm::ssize(items);
  keys.assign(static_cast<size_t>(m), 0);
  has.assign(static_cast<size_t>(m), 0);
  bool usable = true;
  for (Py_ssize_t i = 0; i < m; ++i) {
    int64_t k = 0;
    if (key_of_value(PyList_GET_ITEM(items.ptr(), i), k, usable)) {
      keys[i] = k;
      has[i] = 1;
    }
    if (!usable) return false;
  }
  return true;
}

// As kept_labels for the int64 values `wanted` (ascending, distinct): the
// targets the samples kept for updates hold go into `table`; returns the
// values not found there, in order. False where a kept sample has to be
// read another way.
bool kept_labels_i64(py::object self, const std::vector<int64_t>& wanted, ClassTable& table,
                     std::vector<int64_t>& rest) {
  rest = wanted;
  py::object kept = vm::getattr_or_none(self, "_update_rows");
  if (!PyDict_Check(kept.ptr()) || py::len(kept) == 0) return true;
  kernels::MemberSet<int64_t> want(wanted.data(), wanted.size(), wanted.size());
  std::unordered_set<int64_t> found;
  for (auto kv : py::reinterpret_borrow<py::dict>(kept)) {
    py::tuple rec = py::reinterpret_borrow<py::tuple>(kv.second);
    py::object ind = rec[0], y = rec[2];
    if (ind.is_none() || y.is_none() || length(ind) == 0) continue;
    size_t n = 0;
    const int64_t* p = plain_i64(ind, n);
    py::object ia = p ? ind : np().attr("asarray")(ind);
    if (!p && std::string(py::str(ia.attr("dtype").attr("kind"))) != "i") continue;
    py::object ia64;
    if (!p) {
      if (py::int_(ia.attr("ndim")).cast<int>() != 1) return false;
      ia64 = np().attr("ascontiguousarray")(ia, "dtype"_a = "int64");
      p = plain_i64(ia64, n);
      if (!p) return false;
    }
    py::array_t<bool> hit(static_cast<py::ssize_t>(n));
    auto* h = reinterpret_cast<uint8_t*>(hit.mutable_data());
    size_t c = 0;
    for (size_t i = 0; i < n; ++i) c += (h[i] = want.contains(p[i]) ? 1 : 0);
    if (c == 0) continue;
    // Targets of a plain int64 or float64 array of the sample's length are
    // taken as tolist() gives them (Python ints and floats); others through
    // numpy.
    size_t ny = 0;
    const void* yp = plain_8(y, py::dtype::of<int64_t>().num(), ny);
    const bool y_int = yp != nullptr;
    if (!yp) yp = plain_8(y, py::dtype::of<double>().num(), ny);
    if (yp && ny == n) {
      for (size_t i = 0; i < n; ++i) {
        if (!h[i] || !found.insert(p[i]).second) continue;
        py::object cls = y_int ? py::reinterpret_steal<py::object>(
                                     PyLong_FromLongLong(static_cast<const int64_t*>(yp)[i]))
                               : py::reinterpret_steal<py::object>(
                                     PyFloat_FromDouble(static_cast<const double*>(yp)[i]));
        if (!cls) throw py::error_already_set();
        table.put(p[i], cls);
      }
      continue;
    }
    py::list yv = np().attr("ravel")(np().attr("asarray")(y))[hit].attr("tolist")();
    size_t j = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!h[i]) continue;
      if (static_cast<Py_ssize_t>(j) >= vm::ssize(yv)) throw py::index_error("list index out of range");
      py::handle cls = PyList_GET_ITEM(yv.ptr(), static_cast<Py_ssize_t>(j));
      ++j;
      if (!found.insert(p[i]).second) continue;
      table.put(p[i], cls);
    }
  }
  if (found.empty()) return true;
  std::vector<int64_t> left;
  left.reserve(wanted.size());
  for (int64_t v : wanted)
    if (!found.count(v)) left.push_back(v);
  rest.swap(left);
  return true;
}

// The classes of the removed values `wanted` (ascending, distinct, none read
// before), as MarkContext::class_of reads them: kept samples first, the rest
// in one read of the storage (removed rows included). False, with nothing
// changed, where the read gives index values of another kind.
bool read_classes_i64(py::object self, const std::vector<int64_t>& wanted, ClassTable& table) {
  if (wanted.empty()) return true;
  std::vector<int64_t> rest;
  if (!kept_labels_i64(self, wanted, table, rest)) return false;
  if (rest.empty()) return true;
  py::array_t<int64_t> ask(static_cast<py::ssize_t>(rest.size()));
  std::copy(rest.begin(), rest.end(), ask.mutable_data());
  py::object ds = self.attr(VM_NAME("data_manager"))
                      .attr("get_by_index")(ask, "with_removed"_a = true);
  py::object ind = ds.attr("ind"), y = ds.attr("y");
  if (ind.is_none() || y.is_none()) return true;
  std::vector<int64_t> keys;
  std::vector<uint8_t> has;
  if (!keys_of(ind, keys, has)) return false;
  py::list yv = as_1d(y).attr("tolist")();
  const size_t m = std::min(keys.size(), static_cast<size_t>(py::len(yv)));
  for (size_t i = 0; i < m; ++i)
    if (has[i]) table.put(keys[i], PyList_GET_ITEM(yv.ptr(), static_cast<Py_ssize_t>(i)));
  return true;
}

// One node the fast marking reads: its changed build values, in build order.
struct NodeHits {
  py::object node;
  bool examined = false;  // build rows read
  std::vector<int64_t> gone;
};

// State of one fast marking call.
struct FastMark {
  py::object self;
  py::object indices;
  const kernels::MemberSet<int64_t>* rows = nullptr;
  bool removing = false;
  bool classification = false;
  ClassTable classes;
  std::unique_ptr<RowSet> row_set;  // for arrays matched the generic way
  const RowSet& generic() {
    if (!row_set) row_set = std::make_unique<RowSet>(indices);
    return *row_set;
  }
};

// The changed values among a node's build rows; false where the build rows
// are not a plain int64 array (None and empty count as nothing changed).
bool build_hits(const FastMark& fm, py::handle node, NodeHits& out) {
  out.node = py::reinterpret_borrow<py::object>(node);
  out.examined = true;
  py::object build = node.attr(VM_NAME("build_indexes"));
  if (build.is_none() || length(build) == 0) return true;
  size_t n = 0;
  const int64_t* p = plain_i64(build, n);
  if (!p) return false;
  for (size_t i = 0; i < n; ++i)
    if (fm.rows->contains(p[i])) out.gone.push_back(p[i]);
  return true;
}

// The rows a node stood for that are now removed, as removed_count counts
// them: the removed build values its preprocessing had kept.
py::object removed_count_fast(FastMark& fm, py::handle node, std::vector<int64_t> gone) {
  py::object pre = node.attr(VM_NAME("preprocessed_indexes"));
  if (!pre.is_none() && !gone.empty()) {
    size_t np_ = 0;
    const int64_t* pp = plain_i64(pre, np_);
    if (pp) {
      py::object build = node.attr(VM_NAME("build_indexes"));
      size_t nb = 0;
      const int64_t* bp = plain_i64(build, nb);
      // Preprocessing that kept every build row keeps every removed one.
      const bool same = bp && nb == np_ && (bp == pp || std::equal(pp, pp + np_, bp));
      if (!same) {
        kernels::MemberSet<int64_t> g(gone.data(), gone.size(), np_);
        std::vector<int64_t> kept_vals;
        for (size_t i = 0; i < np_; ++i)
          if (g.contains(pp[i])) kept_vals.push_back(pp[i]);
        kernels::MemberSet<int64_t> k(kept_vals.data(), kept_vals.size(), gone.size());
        std::vector<int64_t> left;
        for (int64_t v : gone)
          if (k.contains(v)) left.push_back(v);
        gone.swap(left);
      }
    } else {
      py::array_t<int64_t> ga(static_cast<py::ssize_t>(gone.size()));
      std::copy(gone.begin(), gone.end(), ga.mutable_data());
      RowSet gone_set(ga);
      py::object pre_arr = as_1d(pre);
      RowSet kept_set(pre_arr[gone_set.member_mask(pre_arr)]);
      py::object left = ga[kept_set.member_mask(ga)];
      size_t nl = 0;
      const int64_t* lp = plain_i64(left, nl);
      if (!lp) {
        left = np().attr("ascontiguousarray")(left, "dtype"_a = "int64");
        lp = plain_i64(left, nl);
      }
      gone.assign(lp, lp + nl);
    }
  }
  if (!fm.classification) return py::int_(gone.size());
  py::dict counts;
  if (gone.empty()) return counts;
  // Counted per class object first (first seen first), then folded into the
  // dict in that order: the dict's keys, their order and the counts come out
  // as counting value by value gives them.
  std::vector<std::pair<PyObject*, int64_t>> per;
  for (int64_t v : gone) {
    auto it = fm.classes.of.find(v);
    if (it == fm.classes.of.end()) continue;
    PyObject* c = it->second;
    auto pos = std::find_if(per.begin(), per.end(), [c](const auto& e) { return e.first == c; });
    if (pos == per.end())
      per.emplace_back(c, 1);
    else
      ++pos->second;
  }
  for (const auto& e : per) {
    py::handle c(e.first);
    PyObject* cur = PyDict_GetItemWithError(counts.ptr(), c.ptr());
    if (!cur && PyErr_Occurred()) throw py::error_already_set();
    py::object total = cur ? py::reinterpret_borrow<py::object>(cur) + py::int_(e.second)
                           : py::object(py::int_(e.second));
    counts[c] = total;
  }
  return counts;
}

// As cut_coreset_sample with keep[i] for the node's n indexes (k kept).
void cut_coreset_fast(py::handle node, const uint8_t* keep, size_t n, size_t k,
                      py::handle keep_arr) {
  py::object coreset = vm::getattr_or_none(node, VM_NAME("coreset"));
  if (coreset.is_none()) return;
  py::object idxs = vm::getattr_or_none(coreset, VM_NAME("idxs"));
  if (idxs.is_none() || length(idxs) != static_cast<Py_ssize_t>(n)) return;
  static PyObject* const names[] = {PyUnicode_InternFromString("idxs"),
                                    PyUnicode_InternFromString("w"),
                                    PyUnicode_InternFromString("weights"),
                                    PyUnicode_InternFromString("_selected_pos")};
  for (PyObject* name : names) {
    py::object v = vm::getattr_or_none(coreset, name);
    if (v.is_none() || length(v) != static_cast<Py_ssize_t>(n)) continue;
    coreset.attr(py::handle(name)) = take_kept(v, keep, k, keep_arr);
  }
}

void mark_node_fast(FastMark& fm, NodeHits& nh, int64_t level_index, int64_t node_index,
                    bool is_buffer, bool flag) {
  py::object node = nh.node;
  if (nh.gone.empty()) return;
  if (fm.removing) {
    py::object idx = node.attr(VM_NAME("indexes"));
    py::object weights = node.attr(VM_NAME("weights"));
    size_t n = 0;
    const int64_t* ip = plain_i64(idx, n);
    if (ip) {
      py::array_t<bool> keep_arr(static_cast<py::ssize_t>(n));
      auto* keep = reinterpret_cast<uint8_t*>(keep_arr.mutable_data());
      size_t k = 0;
      for (size_t i = 0; i < n; ++i) k += (keep[i] = fm.rows->contains(ip[i]) ? 0 : 1);
      // Nothing of the sample removed: its arrays stay as they are (the
      // marking above would set equal copies), where they are 1-D arrays of
      // the sample's length.
      const bool untouched = k == n && is_1d_ndarray(weights) &&
                             length(weights) == static_cast<Py_ssize_t>(n);
      if (!untouched) {
        cut_coreset_fast(node, keep, n, k, keep_arr);
        node.attr(VM_NAME("indexes")) = take_kept(idx, keep, k, keep_arr);
        if (is_1d_ndarray(weights) && length(weights) == static_cast<Py_ssize_t>(n))
          node.attr(VM_NAME("weights")) = take_kept(weights, keep, k, keep_arr);
        else
          node.attr(VM_NAME("weights")) = as_1d(weights)[keep_arr];
      } else {
        py::object coreset = vm::getattr_or_none(node, VM_NAME("coreset"));
        bool plain = true;
        if (!coreset.is_none()) {
          py::object idxs = vm::getattr_or_none(coreset, VM_NAME("idxs"));
          if (!idxs.is_none() && length(idxs) == static_cast<Py_ssize_t>(n)) {
            for (const char* name : {"idxs", "w", "weights", "_selected_pos"}) {
              py::object v = vm::getattr_or_none(coreset, name);
              if (!v.is_none() && length(v) == static_cast<Py_ssize_t>(n) && !is_1d_ndarray(v))
                plain = false;
            }
          }
        }
        if (!plain) cut_coreset_fast(node, keep, n, k, keep_arr);
      }
    } else {
      py::object keep = fm.generic().member_mask(idx).attr("__invert__")();
      cut_coreset_sample(node, keep, length(idx));
      node.attr("indexes") = as_1d(idx)[keep];
      node.attr("weights") = as_1d(weights)[keep];
    }
    py::object drop = removed_count_fast(fm, node, nh.gone);
    node.attr(VM_NAME("n_represents")) =
        sub_n_represents(node.attr(VM_NAME("n_represents")), drop);
  }
  if (!flag) return;
  flag_node(fm.self, node, level_index, node_index, is_buffer);
}

// The marking of mark_samples_on_tree on int64 index arrays; false, with
// nothing changed, where it does not apply.
bool mark_tree_fast(py::object self, py::object indices, bool removing, py::object first) {
  py::object arr = as_1d(indices);
  {
    py::dtype dt = py::reinterpret_borrow<py::array>(arr).dtype();
    const char k = dt.kind();
    if (!(k == 'i' || (k == 'u' && dt.itemsize() < 8))) return false;
  }
  size_t n = 0;
  const int64_t* vp = plain_i64(arr, n);
  py::object vals = arr;
  if (!vp) {
    vals = np().attr("ascontiguousarray")(arr, "dtype"_a = "int64");
    vp = plain_i64(vals, n);
    if (!vp) return false;
  }
  if (n == 0) return true;  // nothing changed
  kernels::MemberSet<int64_t> rows(vp, n, n);
  FastMark fm;
  fm.self = self;
  fm.indices = vals;
  fm.rows = &rows;
  fm.removing = removing;
  fm.classification = vm::truthy(self.attr(VM_NAME("is_classification")));
  py::list lv = levels(self);
  py::object b = self.attr(VM_NAME("buffer_node"));
  // Every node the marking reads, its changed build rows found once.
  std::vector<std::vector<NodeHits>> hits(static_cast<size_t>(vm::ssize(lv)));
  for (Py_ssize_t li = 0; li < vm::ssize(lv); ++li) {
    const bool visit = py::int_(li) >= first;
    py::list level(lv[li]);
    auto& row = hits[static_cast<size_t>(li)];
    row.resize(static_cast<size_t>(vm::ssize(level)));
    if (!visit && !removing) continue;
    for (Py_ssize_t ni = 0; ni < vm::ssize(level); ++ni) {
      py::handle node = PyList_GET_ITEM(level.ptr(), ni);
      if (node.is_none()) continue;
      if (!build_hits(fm, node, row[static_cast<size_t>(ni)])) return false;
    }
  }
  NodeHits bh;
  if (!b.is_none() && !build_hits(fm, b, bh)) return false;
  if (removing && fm.classification) {
    // The classes of every removed row some node was built from, read in
    // one call.
    std::vector<int64_t> all;
    for (const auto& row : hits)
      for (const auto& h : row) all.insert(all.end(), h.gone.begin(), h.gone.end());
    all.insert(all.end(), bh.gone.begin(), bh.gone.end());
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    if (!read_classes_i64(self, all, fm.classes)) return false;
  }
  for (Py_ssize_t li = 0; li < vm::ssize(lv); ++li) {
    const bool visit = py::int_(li) >= first;
    if (!visit && !removing) continue;
    auto& row = hits[static_cast<size_t>(li)];
    for (size_t ni = 0; ni < row.size(); ++ni) {
      if (!row[ni].examined) continue;
      mark_node_fast(fm, row[ni], li, static_cast<int64_t>(ni), false, visit);
    }
  }
  if (bh.examined) mark_node_fast(fm, bh, 0, 0, true, true);
  return true;
}

void mark_samples_on_tree(py::object self, py::object indices, py::object is_removing,
                          py::object fra, py::object fsr) {
  check_flag("force_resample_all", fra);
  check_flag("force_sensitivity_recalc", fsr);
  py::tuple thr = self.attr("_get_actual_levels_for_update")("force_resample_all"_a = fra,
                                                            "force_sensitivity_recalc"_a = fsr);
  py::object first = py::reinterpret_borrow<py::object>(
      (thr[0] < thr[1]) ? thr[0] : thr[1]);
  if (mark_tree_fast(self, indices, vm::truthy(is_removing), first)) return;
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

// CoresetTree: the nodes that stand for all the data at one depth
// (generalised levels), and the saved chunk rows that lie under a node.
#include "tree__presentation.hpp"

namespace vm::tree {

namespace {

using pres::levels_root_zero;
using pres::np;
using pres::str_of;

// ---------------------------------------------------------------------------
// Generalised levels.

py::tuple get_level_nodes(py::object self, py::object level, py::object include_orphans_heads) {
  // Levels count from the root here, so `level` and the orphan heads' keys index this list
  // directly. The three result lists grow in step: entry i of each describes the same node.
  py::list levels_rz = levels_root_zero(self);
  py::list levels, indexes, nodes;
  if (vm::truthy(include_orphans_heads)) {
    py::tuple tr = self.attr("_traverse_tree")();
    // The same heads object is handed to _traverse_orphans and read afterwards, while that call's
    // return value is dropped, so the loop has to stay behind the call.
    py::object heads = tr[1];
    self.attr("_traverse_orphans")("heads"_a = heads);
    for (py::handle k : heads) {
      py::tuple key = py::reinterpret_borrow<py::tuple>(k);
      // Strictly deeper, because a head on the requested level is listed by the loop over that
      // level below and would otherwise appear twice. For level 1, a head (1, 3) is skipped here
      // and (2, 5) is kept. A result of -1 means that the comparison itself raised.
      const int deeper = PyObject_RichCompareBool(key[0].ptr(), level.ptr(), Py_GT);
      if (deeper < 0) throw py::error_already_set();
      if (!deeper) continue;
      levels.append(key[0]);
      indexes.append(key[1]);
      nodes.append(levels_rz.attr("__getitem__")(key[0]).attr("__getitem__")(key[1]));
    }
  }
  py::int_ n_levels(py::len(levels_rz));
  // Level numbers end one below the count: with 4 levels, 3 passes and 4 raises.
  const int too_big = PyObject_RichCompareBool(level.ptr(), n_levels.ptr(), Py_GE);
  if (too_big < 0) throw py::error_already_set();
  if (too_big)
    vm::raise(PyExc_ValueError,
              "The provided level value is too big. Please select for the `level` parameter a "
              "value value between 0 and " +
                  std::to_string(static_cast<long long>(py::len(levels_rz)) - 1) + ".");
  py::list lvl = levels_rz.attr("__getitem__")(level);
  for (size_t i = 0; i < py::len(lvl); ++i) {
    levels.append(level);
    indexes.append(py::int_(i));
    nodes.append(lvl[i]);
  }
  return py::make_tuple(levels, indexes, nodes);
}

// Always asks for the orphan heads, since data under a deeper orphan is not covered by the nodes
// of the level itself. The tuple is reordered to put the nodes first, and the buffer node is
// returned beside the lists, not in them.
py::tuple get_all_nodes_at_some_generalised_level(py::object self, py::object level) {
  py::tuple r = self.attr("_get_level_nodes")(level, true);
  py::object buffer_node = self.attr("_get_or_create_buffer_node")();
  return py::make_tuple(r[2], r[0], r[1], buffer_node);
}

// ---------------------------------------------------------------------------
// Chunk data of nodes.

// The index arrays of the leaves one after the other (an empty array for none).
py::object joined(const py::list& parts) {
  // NumPy's concatenate raises on an empty list, so that case gets its own array.
  if (py::len(parts) == 0) return np().attr("array")(py::list());
  return np().attr("concatenate")(parts);
}

// Finds the leaves by position alone: a node at root-based `level` spans leaf_factor ** (levels -
// level - 1) slots of tree[0]. With leaf_factor 2 and 4 levels, node 1 of level 1 spans 4 slots,
// giving leaves[4:8]. `level` must lie within the tree, as a negative exponent gives a fraction
// that cannot bound a slice.
py::list get_node_corresponding_leaves(py::object self, py::object level, py::object index) {
  py::list stored = self.attr("tree");
  py::object lf = self.attr("leaf_factor");
  py::object g = lf.attr("__pow__")(py::int_(py::len(stored)) - level - py::int_(1));
  py::object leaves = stored[0];
  py::object start = g * index;
  py::object stop = g * (index + py::int_(1));
  // A list slice is cut at the list's end, so the last node of a partly filled tree gets fewer
  // leaves and an index past the end gives an empty list, not an error. PySlice_New returns a new
  // reference, hence the steal.
  return leaves.attr("__getitem__")(
      py::reinterpret_steal<py::object>(PySlice_New(start.ptr(), stop.ptr(), nullptr)));
}

// Leaves whose random_sample_indexes is None count as zero rows.
py::int_ total_chunk_data_size(py::object leaves) {
  size_t total = 0;
  for (py::handle leaf : leaves) {
    py::object rsi = leaf.attr("random_sample_indexes");
    if (!rsi.is_none()) total += py::len(rsi);
  }
  return py::int_(total);
}

// Both None and 0 fall back to the tree's own feature count.
py::object resolve_n_features(py::object self, py::object n_features_out) {
  if (n_features_out.is_none() || !vm::truthy(n_features_out)) return self.attr("n_features");
  return n_features_out;
}

// Divides the row budget by the saved rows under the nodes. The result is not capped: a budget of
// 50000 over 200000 rows gives 0.25, over 10000 rows 5.0, and get_chunk_data_for_nodes reads
// everything from 1 upwards. A leaf lying under two of the given nodes is counted twice.
py::object get_random_sample_percentage(py::object self, py::object n_features_out,
                                        py::object levels, py::object indexes) {
  n_features_out = resolve_n_features(self, n_features_out);
  py::object params = self.attr("coreset_params");
  py::object dtype = py::str("float32");
  if (!params.is_none() && vm::truthy(params))
    dtype = params.attr("get")("dtype", "float32");
  py::object budget = vm::import("velmora.core.tree.utils")
                          .attr("evaluate_max_batch_size")(n_features_out, "available"_a = true,
                                                           "dtype"_a = dtype);
  py::list leaves;
  py::object zipped = vm::builtins().attr("zip")(levels, indexes);
  for (py::handle pair : zipped) {
    py::tuple p = py::reinterpret_borrow<py::tuple>(pair);
    py::list part = self.attr("get_node_corresponding_leaves")(p[0], p[1]);
    for (py::handle leaf : part) leaves.append(leaf);
  }
  py::object total = self.attr("_total_chunk_data_size")(leaves);
  // With no saved rows the division is avoided, and 1.0 stands for taking all there is.
  if (vm::truthy(total)) return budget / total;
  return py::float_(1.0);
}

// Draws from each leaf separately, so that leaves are represented in proportion to their saved
// rows. A share of exactly 0 or 1 is refused, and so is NaN, which fails the first comparison.
py::object get_random_sample(py::object self, py::object leaves, py::object pct) {
  const int above = PyObject_RichCompareBool(pct.ptr(), py::int_(0).ptr(), Py_GT);
  if (above < 0) throw py::error_already_set();
  bool ok = above == 1;
  if (ok) {
    const int below = PyObject_RichCompareBool(pct.ptr(), py::int_(1).ptr(), Py_LT);
    if (below < 0) throw py::error_already_set();
    ok = below == 1;
  }
  if (!ok)
    vm::raise(PyExc_ValueError,
              "leaf_sample_percentage must be a float between 0 and 1 (0 and 1 are excluded). "
              "The provided value was " +
                  str_of(pct) + ".");
  // The generator is unseeded, so repeated calls pick different rows.
  py::object rng = np().attr("random").attr("default_rng")();
  py::list picked;
  for (py::handle leaf : leaves) {
    py::object rsi = leaf.attr("random_sample_indexes");
    if (rsi.is_none()) continue;
    const size_t n = py::len(rsi);
    // int() rounds down, which keeps the sum over the leaves within the share: 0.25 of 10 rows
    // picks 2, and 0.25 of 3 rows picks none. Drawing without replacement keeps a position from
    // being picked twice.
    py::object k = vm::builtins().attr("int")(pct * py::int_(n));
    picked.append(rng.attr("choice")(rsi, "size"_a = k, "replace"_a = false, "shuffle"_a = false));
  }
  py::object ind = joined(picked);
  // Rounding down can leave nothing picked at all; the read is then skipped.
  if (pres::size_of(ind) == 0) return pres::empty_array();
  return self.attr("_get_by_index")(ind);
}

py::object get_chunk_data_for_nodes(py::object self, py::object init_level, py::object init_index,
                                    py::object n_features_out, py::object pct) {
  vm::check_int("init_level", init_level);
  vm::check_int("init_index", init_index);
  vm::check_int("n_features_out", n_features_out, true);
  vm::check_float("random_sample_percentage", pct, true);
  n_features_out = resolve_n_features(self, n_features_out);
  // Level 0 is the head; -1 is the buffer node. A node is addressed by its
  // level and its position on that level, and has to cover some leaf.
  const int64_t level = vm::as_i64(init_level), index = vm::as_i64(init_index);
  // Signed, so that a level of -1 compares as a negative number and not as a huge unsigned one.
  const auto n_levels = static_cast<int64_t>(py::len(self.attr("tree")));
  if (level != -1 && (level < 0 || level >= n_levels))
    vm::raise(PyExc_ValueError, "`init_level` is out of range: the tree has levels 0 to " +
                                    std::to_string(n_levels - 1) + " (-1 is the buffer node), got " +
                                    std::to_string(level));
  py::object leaves = py::list();
  if (level != -1) {
    // A negative index must be stopped before the slice, where negative bounds count from the end:
    // with 4 leaves per node, index -2 would ask for leaves[-8:-4], which belong to other nodes.
    // An index past the last node shows up as an empty list.
    if (index >= 0) leaves = self.attr("get_node_corresponding_leaves")(init_level, init_index);
    if (index < 0 || py::len(leaves) == 0)
      vm::raise(PyExc_ValueError, "`init_index` is out of range: level " + std::to_string(level) +
                                      " has no node " + std::to_string(index));
  }
  // For the buffer node neither init_index nor the percentage plays a part: its saved rows are
  // read whole, directly through the data manager.
  if (level == -1) {
    // Without a buffer node, or one that keeps no saved rows, there is
    // nothing to read: the read of no rows.
    py::object buffer_node = self.attr("_get_or_create_buffer_node")();
    py::object rsi = buffer_node.is_none() ? py::object(py::none())
                                           : buffer_node.attr("random_sample_indexes");
    if (rsi.is_none()) rsi = np().attr("array")(py::list());
    return self.attr("data_manager").attr("get_by_index")(rsi);
  }
  // n_features_out matters only in this branch; a percentage given by the caller is used as it is.
  if (pct.is_none()) {
    py::list lv, ix;
    lv.append(init_level);
    ix.append(init_index);
    pct = self.attr("get_random_sample_percentage")(n_features_out, lv, ix);
  }
  const int below = PyObject_RichCompareBool(pct.ptr(), py::int_(1).ptr(), Py_LT);
  if (below < 0) throw py::error_already_set();
  // A given percentage of 0 or less also comes this way and is refused there with a ValueError.
  if (below) return self.attr("_get_random_sample")(leaves, pct);
  py::list all;
  for (py::handle leaf : leaves) {
    // Leaves without saved rows are passed over; if none has any, joined() supplies an empty index
    // array for the read.
    py::object rsi = leaf.attr("random_sample_indexes");
    if (!rsi.is_none()) all.append(np().attr("asarray")(rsi));
  }
  return self.attr("_get_by_index")(joined(all));
}

}  // namespace

// The functions above reach each other through these Python names, by way of self.attr, so a
// subclass can override a step. Renaming an entry here still compiles but fails at the first call,
// unless the callers' strings change with it.
void add_level_query_members(vm::ClassBuilder& cb, py::module_&) {
  cb.def("get_all_nodes_at_some_generalised_level", &get_all_nodes_at_some_generalised_level,
         py::arg("level"),
         "The nodes standing for all data at one depth: (nodes, levels, indexes, buffer node).");
  cb.def("_get_level_nodes", &get_level_nodes, py::arg("level"), py::arg("include_orphans_heads"),
         "(levels, indexes, nodes) of one level, deeper orphan heads first when asked.");
  cb.def("get_chunk_data_for_nodes", &get_chunk_data_for_nodes, py::arg("init_level"),
         py::arg("init_index"), py::arg("n_features_out") = py::none(),
         py::arg("random_sample_percentage") = py::none(),
         "The saved rows under a node, all of them or a share that fits in memory.");
  cb.def("get_random_sample_percentage", &get_random_sample_percentage,
         py::arg("n_features_out"), py::arg("validation_nodes_levels"),
         py::arg("validation_nodes_indexes"),
         "The share of the saved rows under the given nodes that fits in memory.");
  cb.def("get_node_corresponding_leaves", &get_node_corresponding_leaves, py::arg("level"),
         py::arg("index"), "The leaves under a node.");
  // Static because the C++ function takes no self; the call through self.attr above still works,
  // passing the leaves alone.
  cb.def_staticmethod("_total_chunk_data_size", &total_chunk_data_size, py::arg("leaves"),
                      "The number of saved rows of the given leaves.");
  cb.def("_get_random_sample", &get_random_sample, py::arg("leaves"),
         py::arg("leaf_sample_percentage"),
         "The same uniform share of every leaf's saved rows.");
}

}  // namespace vm::tree

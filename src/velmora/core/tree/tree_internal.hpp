// Declarations shared by the translation units of velmora.core.tree.tree.
//
// tree.cpp defines the module, the records (`TreeOptimizedFor`, `Node`) and
// creates `CoresetTree` with a vm::ClassBuilder, together with its
// constructor, settings and node addressing. The build, node sampling and
// dictionary form live in tree__build*.cpp; updates and retrieval, cleaning
// samples and presentation each add their members through one registration
// function declared here. The tree keeps its state in instance attributes
// (the names the tree's documentation gives), so every unit reaches the state
// through `self.attr(...)` and subclasses can override any method.
#pragma once

#include "interop/closing.hpp"
#include "interop/interop.hpp"

namespace vm::tree {

// Registration. Each is called once, before `CoresetTree` is finished, with
// its builder and the module. A unit that is not linked in leaves a no-op
// default (weak definition in tree.cpp).
void add_build_members(vm::ClassBuilder& cb, py::module_& m);
void add_update_members(vm::ClassBuilder& cb, py::module_& m);
void add_cleaning_members(vm::ClassBuilder& cb, py::module_& m);
void add_presentation_members(vm::ClassBuilder& cb, py::module_& m);

// ---------------------------------------------------------------------------
// Shared helpers (defined in tree.cpp).

// This module, its `Node` class and the node-data cache record class
// (a named tuple of `ind`, `X`, `y`, `w`, `props`).
py::handle module();
py::object node_cls();
py::object node_data_cls();

// The tree's buffer-node id (`BUFFER_NODE_ID` of velmora.core.tree.common)
// and whether a node or chunk id equals it.
py::object buffer_node_id();
bool is_buffer_id(py::handle node_id);

// The tree's chunk layer; where it has none (a tree rebuilt from its
// dictionary form), a layer made for the call and not kept, whose buffer
// holds the stored rows of the buffer node.
py::object chunk_layer_for_reads(py::handle self);

// A new handle on the shared task pool (velmora.common.ThreadPoolManager).
py::object pool();

// `with lock:` for the pool's `lock` or `dm_lock` (interop/closing.hpp).
using vm::LockGuard;

// Levels and nodes. `levels(self)` is `self.tree` (leaves first).
py::list levels(py::handle self);
// The node at (level, index); `root_zero` counts levels from the root.
py::object get_node(py::handle self, int64_t level, int64_t index, bool root_zero = true);

// A node's rows as a node-data record (ind, X, y, w, props): its cached entry
// when present (taken out of the cache when `remove`), else its selected rows
// read from storage under the pool's `dm_lock`, with the node's weights
// re-ordered to the rows read (rows no longer stored are left out).
py::object node_data(py::handle self, py::handle node, bool remove = true, bool with_props = true);
// The stored rows of index values `ind` with the extra arrays aligned to them,
// under `dm_lock`: the tuple (Dataset, aligned arrays...).
py::object read_rows(py::handle self, py::handle ind, const std::vector<py::object>& arrays,
                     bool with_props = true);

// The buffer and length of a 1-D, C-contiguous, aligned, native-order int64
// array of numpy's own array type, or null for any other value (index arrays
// of the tree are matched through it without numpy calls).
const int64_t* plain_i64(py::handle v, size_t& n);

// Rows an update may take instead of reading them back: a node's current
// sample exactly as a read of its indexes returns it (values, types, order).
// Kept only on storage that gives rows back as they were given, within a few
// chunks' worth of rows (oldest first out); builds add to it, only updates
// read it. `update_rows_of`: (ind, X, y) of the node's sample, or None.
// `drop_update_rows`: forgets the samples holding any of these index values.
void keep_update_rows(py::handle self, py::handle node_id, py::handle ind, py::handle X, py::handle y);
// As keep_update_rows, for arrays that only the kept sample holds (kept as
// they are, not copied).
void keep_own_update_rows(py::handle self, py::handle node_id, py::handle ind, py::handle X,
                          py::handle y);
py::object update_rows_of(py::handle self, py::handle node);
// The kept entry (ind, X, y) of the node, as held, with `keep` set to a
// boolean mask over its rows that cuts it to the node's sample (None when
// it is the sample as it is); None when no entry matches the sample.
py::object update_rows_entry(py::handle self, py::handle node, py::object& keep);
void drop_update_rows(py::handle self, py::handle indices);

// Represented counts.
py::object init_n_represents(py::handle self);
py::object add_n_represents(py::handle a, py::handle b);

// Node statistics tables as plain bytes (UTF-8 JSON), or as the plain
// dictionary those bytes encode, and back from either.
py::object statistics_to_bytes(py::handle frame);
py::object statistics_to_plain(py::handle frame);
py::object statistics_from_bytes(py::handle data);

}  // namespace vm::tree

// CoresetTree: walks over the tree in presentation order (main tree, orphan
// sub-trees, buffer node), the texts the tree shows itself with, the elements
// of its plot graph, and the text picture and plot built from them.
//
// Levels here are counted from the top (0 = the top level). A node is named
// by (level, index); the buffer node sits on the leaf level with index -1.
#include "tree__presentation.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

namespace vm::tree {

namespace {

using pres::levels_root_zero;
using pres::spaces;
using pres::str_of;

// Renders a coreset tree either as indented text or as a networkx graph saved as a PNG. Three
// walks do the work: the sub-tree under node (0, 0), the sub-trees outside it, and the buffer
// node. Each takes an optional line list and an optional graph and fills whichever it is given.
// They run in that order because the first creates the `heads` dict that the other two extend in
// place. The walks and their per-node helpers call each other through `self` by Python name, so
// the strings used in those calls must match the names registered at the end.
constexpr int kIndent = 10;  // spaces per level in print lines

// ---------------------------------------------------------------------------
// Node identifiers.

std::string node_idx_text(py::handle node_idx) {
  // The type check comes first because the conversion on the next line expects an integer. Any
  // negative index, not just -1, becomes "buffer".
  vm::check_int("node_idx", node_idx);
  if (vm::as_i64(node_idx) < 0) return "buffer";
  return str_of(node_idx);
}

py::str node_idx_str(py::object node_idx) { return py::str(node_idx_text(node_idx)); }

// Builds the name used in print lines and plot labels: (2, 5) gives "2.5", the same node as a head
// gives "2.5.head", and index -1 on level 3 gives "3.buffer".
py::str node_id_str(py::object is_head, py::object level, py::object node_idx) {
  vm::check_int("level", level);
  vm::check_int("node_idx", node_idx);
  std::string s = str_of(level) + "." + node_idx_text(node_idx);
  if (vm::truthy(is_head)) s += ".head";
  return py::str(s);
}

// ---------------------------------------------------------------------------
// Texts.

py::str to_n_represents_str(py::object self, py::object n_represents, py::object multiline) {
  // Outside classification the count is a plain value and `multiline` has no effect. In
  // classification it is a dict from class to count. {0: 3, 1: 5} becomes "8=(0=3,1=5)", or with
  // `multiline` "8=", "(0=3," and "1=5)" on three lines.
  if (!vm::truthy(self.attr("_is_classification"))) return py::str(n_represents);
  const bool ml = vm::truthy(multiline);
  // The borrow does no type check, so a classification tree must really hold a dict here.
  py::dict counts = py::reinterpret_borrow<py::dict>(n_represents);
  py::object total = vm::builtins().attr("sum")(counts.attr("values")());
  std::string s = str_of(total) + "=" + (ml ? "\n" : "") + "(";
  // Sorting the keys makes the text independent of insertion order; the class labels must
  // therefore be comparable with each other.
  py::list classes = vm::builtins().attr("sorted")(counts);
  const size_t n = py::len(classes);
  for (size_t i = 0; i < n; ++i) {
    py::object c = classes[i];
    if (i > 0) s += ml ? "\n" : ",";
    s += str_of(c) + "=" + str_of(counts[c]);
    // In multiline form the comma ends the line and the break is added by the next round, so the
    // last class gets neither.
    if (ml && i + 1 < n) s += ",";
  }
  s += ")";
  return py::str(s);
}

// Builds a new dict and leaves `due` unchanged. Dict values are shortened to their count text,
// other values are kept, and the result is the Python text of the whole dict, with its keys as
// they were.
py::str verbose_due(py::object self, py::object due) {
  vm::check_dict("due", due);
  py::dict out;
  for (auto item : py::reinterpret_borrow<py::dict>(due)) {
    if (PyDict_Check(item.second.ptr()))
      out[item.first] = self.attr("_to_n_represents_str")(item.second, false);
    else
      out[item.first] = item.second;
  }
  return py::str(out);
}

py::str tree_desc_header(py::object self) {
  py::object size;
  // With one size per class the header shows their sum: sizes of 100 and 50 appear as
  // coreset_size=150.
  if (vm::truthy(self.attr("_is_multi_coreset_size"))) {
    py::object class_size = self.attr("sample_kwargs")["class_size"];
    size = vm::builtins().attr("sum")(class_size.attr("values")());
  } else {
    size = self.attr("coreset_size");
  }
  std::string s = str_of(self.attr("optimized_for")) + " tree, " +
                  str_of(self.attr("coreset_cls").attr("__name__")) +
                  ", coreset_size=" + str_of(size) +
                  ", chunk_size=" + str_of(self.attr("chunk_size"));
  return py::str(s);
}

// The texts of idx.min() and idx.max() for a plain block of int64 values,
// found with the GIL held (numpy's reductions release it for every node
// line); false for anything else, which numpy reduces.
bool plain_min_max(py::handle idx, std::string& lo, std::string& hi) {
  // Only an exact ndarray qualifies. A subclass may define its own min and max, so it is left to
  // the caller's fallback, which calls those methods.
  if (!py::isinstance<py::array>(idx) || !py::type::handle_of(idx).is(pres::np().attr("ndarray")))
    return false;
  py::array a = py::reinterpret_borrow<py::array>(idx);
  // The loop below reads the raw buffer as consecutive int64 values, which is valid only for
  // contiguous, aligned data. A strided view such as a[::2] would yield elements that are not part
  // of it. The size test also protects the read of v[0].
  if (a.size() == 0 || !(a.flags() & py::array::c_style) || !(a.flags() & 0x0100 /* aligned */))
    return false;
  py::dtype dt = a.dtype();
  // Unsigned, narrower or big-endian integers would be misread through the int64 pointer, so they
  // are turned down here.
  if (dt.kind() != 'i' || dt.itemsize() != 8 || dt.byteorder() == '>') return false;
  const int64_t* v = static_cast<const int64_t*>(a.data());
  int64_t mn = v[0], mx = v[0];
  for (py::ssize_t i = 1; i < a.size(); ++i) {
    mn = std::min(mn, v[i]);
    mx = std::max(mx, v[i]);
  }
  lo = std::to_string(mn);
  hi = std::to_string(mx);
  return true;
}

// Builds the text of one node: indent, id, coreset size, index range, represented count and model
// state. It only reads the node, so it also serves the buffer node.
py::str generate_print_line(py::object self, py::object is_head, py::object level,
                            py::object node, py::object node_id_str) {
  vm::check_int("level", level);
  vm::check_str("node_id_str", node_id_str);
  const std::string indent = spaces(static_cast<long long>(kIndent) * vm::as_i64(level));
  // A head takes two lines, both indented to its level. On level 2 that is 20 spaces and "(head)",
  // then 20 spaces and the node id.
  std::string spaces_str = vm::truthy(is_head) ? indent + "(head)\n" + indent : indent;

  py::object idx = node.attr("indexes");
  std::string min_max;
  // An index container without a dtype, such as a list, gets no range part but still has its
  // length printed.
  py::object dtype = vm::getattr_or_none(idx, "dtype");
  if (!dtype.is_none()) {
    py::object np = pres::np();
    // The range is shown for float64 and int64 indexes only; other dtypes leave `min_max` empty.
    const bool wide = vm::truthy(dtype.attr("__eq__")(np.attr("dtype")("float64"))) ||
                      vm::truthy(dtype.attr("__eq__")(np.attr("dtype")("int64")));
    // An empty index array has no smallest or largest value: the part is left out.
    std::string lo, hi;
    // The direct scan is tried first. When it declines, the size test in the next branch keeps
    // numpy's min and max, which raise on empty input, from being called on an empty array.
    if (wide && plain_min_max(idx, lo, hi))
      min_max = " [min_idx=" + lo + ", max_idx=" + hi + "]";
    else if (wide && pres::size_of(idx) > 0)
      min_max = " [min_idx=" + str_of(idx.attr("min")()) + ", max_idx=" +
                str_of(idx.attr("max")()) + "]";
  }
  std::string node_str =
      " --- c_size=" + std::to_string(py::len(idx)) + min_max + ", n_represents=" +
      str_of(self.attr("_to_n_represents_str")(node.attr("n_represents"), false));
  std::string model_str;
  // The model part appears only when the tree trains models; otherwise a missing model would look
  // like a failure.
  if (vm::truthy(self.attr("model_train_function"))) {
    if (!node.attr("model").is_none())
      model_str = ", model=OK";
    else
      model_str = ", model=ABSENT (" + str_of(node.attr("model_err")) + ")";
  }
  return py::str(spaces_str + str_of(node_id_str) + node_str + model_str);
}

// Returns the multiline count and the full label. The label is also the node's key in the graph,
// so the id at its start is what keeps two nodes with equal counts from merging into one.
py::tuple graph_strs(py::object self, py::object node, py::object node_id_str) {
  vm::check_str("node_id_str", node_id_str);
  py::object n_rep = self.attr("_to_n_represents_str")(node.attr("n_represents"), true);
  std::string model_str;
  if (vm::truthy(self.attr("model_train_function")))
    model_str = node.attr("model").is_none() ? " [N/A]" : " [M]";
  std::string label = str_of(node_id_str) + model_str + "\nc_size=" +
                      std::to_string(py::len(node.attr("indexes"))) + "\nn_rep=" + str_of(n_rep);
  return py::make_tuple(n_rep, py::str(label));
}

// ---------------------------------------------------------------------------
// Plot elements.

// Edge widths are texts for NetworkX versions below "2.8.6" (compared as text).
py::object edge_width(const char* text, double value) {
  std::string version = str_of(vm::import("networkx").attr("__version__"));
  if (version < std::string("2.8.6")) return py::str(text);
  return py::float_(value);
}

// networkx updates the attributes when a key is added again, so repeated calls with the same key
// do not create duplicates. `plot` later reads both attributes from every node, so nodes must be
// added here and not merely appear through an edge.
void add_node(py::handle graph, py::handle key, const char* color, int size) {
  graph.attr("add_node")(key, "node_color"_a = color, "node_size"_a = size);
}

// `plot` reads "color" and "width" back from every edge, so an edge added without them would break
// the drawing step.
void add_edge(py::handle graph, py::handle from, py::handle to, const char* color,
              py::object width) {
  graph.attr("add_edge")(from, to, "color"_a = color, "width"_a = width);
}

void add_plot_standard_node(py::object graph, py::object node, py::object is_head) {
  vm::check_str("node", node);
  add_node(graph, node, vm::truthy(is_head) ? "lightslategrey" : "lightsteelblue", 5000);
}

void add_plot_standard_edge(py::object graph, py::object node_from, py::object node_to) {
  vm::check_str("node_from", node_from);
  vm::check_str("node_to", node_to);
  add_edge(graph, node_from, node_to, "black", edge_width("1.5", 1.5));
}

// The marker is an extra graph node, not a tree node. `node_from` must already be in the graph,
// since networkx would otherwise create it without colour and size.
void add_plot_leaf(py::object graph, py::object node_from, py::object leaf_to) {
  vm::check_str("node_from", node_from);
  vm::check_str("leaf_to", leaf_to);
  add_node(graph, leaf_to, "pink", 2500);
  add_edge(graph, node_from, leaf_to, "red", edge_width("0.5", 0.5));
}

void add_plot_buffer_node(py::object graph, py::object node_buffer) {
  vm::check_str("node_buffer", node_buffer);
  add_node(graph, node_buffer, "mediumturquoise", 5000);
}

// The layout ranks nodes by their distance from a source, so a head on a deeper level would
// otherwise be drawn at the top. A chain with one grey node per level above pushes it down. For
// "2.5.head" on level 2 the chain is "0.hidden", "1.hidden", then the head itself; on level 0
// nothing is added.
void add_plot_hidden_nodes(py::object graph, py::object node_to, py::object node_id,
                           py::object level) {
  vm::check_str("node_to", node_to);
  vm::check_str("node_id", node_id);
  vm::check_int("level", level);
  const long long n = vm::as_i64(level);
  const std::string id = str_of(node_id);
  // The id of the head is part of each key, so the chains of different heads stay separate.
  auto hidden = [&](long long k) { return py::str(std::to_string(k) + ".hidden.\n" + id); };
  for (long long k = 0; k < n; ++k) {
    py::str from = hidden(k);
    add_node(graph, from, "gainsboro", 500);
    py::object to;
    // The last link points at the real node, which the caller has already added with its own
    // colour and size.
    if (k == n - 1) {
      to = node_to;
    } else {
      to = hidden(k + 1);
      add_node(graph, to, "gainsboro", 500);
    }
    add_edge(graph, from, to, "gainsboro", edge_width("0.5", 0.5));
  }
}

// ---------------------------------------------------------------------------
// Traversals.

py::tuple traverse_tree(py::object self, py::object level, py::object node_idx,
                        py::object is_orphan_head, py::object print_lines, py::object graph,
                        py::object father_graph_node_str) {
  vm::check_int("level", level);
  vm::check_int("node_idx", node_idx);
  vm::check_list("print_lines", print_lines, true);
  vm::check_str("father_graph_node_str", father_graph_node_str, true);

  py::set visited;
  py::dict heads;
  py::list levels = levels_root_zero(self);
  // An empty level gives two empty results, so a tree that has levels but no nodes still prints. A
  // level beyond the list raises IndexError.
  py::object lvl_list = levels.attr("__getitem__")(level);
  if (py::len(lvl_list) == 0) return py::make_tuple(visited, heads);
  py::object node = lvl_list.attr("__getitem__")(node_idx);

  const long long L = vm::as_i64(level), i = vm::as_i64(node_idx);
  const bool orphan = vm::truthy(is_orphan_head);
  // Within one call chain only the starting node can be a head: the recursive calls leave
  // `is_orphan_head` at its default and go to deeper levels.
  const bool is_head = (L == 0 && i == 0) || orphan;
  py::object id_str = self.attr("_node_id_str")(is_head, level, node_idx);

  if (!print_lines.is_none())
    print_lines.attr("append")(
        self.attr("_generate_print_line")(is_head, level, node, id_str));
  // Keys are (level, index) tuples of Python ints. `_traverse_orphans` looks them up in its own
  // visited set, so both walks must build them alike.
  py::tuple key = py::make_tuple(level, node_idx);
  visited.add(key);
  if (is_head) heads[key] = node.attr("n_represents");

  py::object graph_n_rep_str = py::none(), graph_node_str = py::none();
  if (!graph.is_none()) {
    py::tuple strs = self.attr("_graph_strs")(node, id_str);
    graph_n_rep_str = strs[0];
    graph_node_str = strs[1];
    self.attr("_add_plot_standard_node")("graph"_a = graph, "node"_a = graph_node_str,
                                         "is_head"_a = is_head);
    if (orphan)
      self.attr("_add_plot_hidden_nodes")("graph"_a = graph, "node_to"_a = graph_node_str,
                                          "node_id"_a = id_str, "level"_a = level);
    // The starting node of a walk has no father and gets no incoming edge here; an orphan head is
    // held in place by its hidden chain instead.
    if (!father_graph_node_str.is_none())
      self.attr("_add_plot_standard_edge")("graph"_a = graph,
                                           "node_from"_a = father_graph_node_str,
                                           "node_to"_a = graph_node_str);
  }

  // `root_zero` tells the lookup that this level is counted from the top, as everywhere in this
  // walk.
  py::object children = self.attr("get_children")(level, node_idx, "root_zero"_a = true);
  const size_t n_children = py::len(children);
  if (n_children == 0 && !graph.is_none()) {
    // The label starts with the node id, so each childless node gets a marker of its own.
    py::str leaf_label(str_of(id_str) + ".leaf\n#samples=" + str_of(graph_n_rep_str));
    self.attr("_add_plot_leaf")("graph"_a = graph, "node_from"_a = graph_node_str,
                                "leaf_to"_a = leaf_label);
  }
  // Children sit in consecutive slots on the next level. With leaf_factor 2, node (1, 3) has its
  // children at (2, 6) and (2, 7).
  const long long lf = vm::as_i64(self.attr("leaf_factor"));
  for (size_t c = 0; c < n_children; ++c) {
    py::tuple res = self.attr("_traverse_tree")(
        "print_lines"_a = print_lines, "level"_a = py::int_(L + 1),
        "node_idx"_a = py::int_(i * lf + static_cast<long long>(c)), "graph"_a = graph,
        "father_graph_node_str"_a = graph_node_str);
    // The results of the sub-tree are merged upwards, so the outermost call returns everything
    // below its start.
    visited.attr("update")(res[0]);
    heads.attr("update")(res[1]);
  }
  return py::make_tuple(visited, heads);
}

// Finds nodes outside the root's sub-tree and walks each as a head of its own. `heads` is changed
// in place and nothing is returned.
void traverse_orphans(py::object self, py::object heads, py::object print_lines,
                      py::object graph) {
  vm::check_dict("heads", heads);
  vm::check_list("print_lines", print_lines, true);
  py::list levels = levels_root_zero(self);
  const long long lf = vm::as_i64(self.attr("leaf_factor"));
  py::set visited;
  const size_t n_levels = py::len(levels);
  long long start = 1;  // leaf_factor ** L, the first index outside the root's sub-tree
  // Levels go from the top down, so the uppermost node of an orphan sub-tree is met before its
  // descendants. In the other order the descendants would be recorded as heads too.
  for (size_t L = 0; L < n_levels; ++L) {
    const long long n_nodes = static_cast<long long>(py::len(levels[L]));
    // With leaf_factor 2 the scan starts at index 1, 2 and 4 on levels 0, 1 and 2; the smaller
    // indexes belong to the root's sub-tree.
    for (long long j = start; j < n_nodes; ++j) {
      py::tuple key = py::make_tuple(py::int_(L), py::int_(j));
      // Already covered by an orphan sub-tree that began on a higher level.
      if (visited.contains(key)) continue;
      py::tuple res = self.attr("_traverse_tree")(
          "print_lines"_a = print_lines, "level"_a = py::int_(L), "node_idx"_a = py::int_(j),
          "is_orphan_head"_a = true, "graph"_a = graph);
      visited.attr("update")(res[0]);
      heads.attr("update")(res[1]);
    }
    // Once the start passes every level's length it stays past it.
    if (start <= std::numeric_limits<long long>::max() / std::max(lf, 1LL)) start *= lf;
  }
}

void traverse_buffer(py::object self, py::object heads, py::object print_lines,
                     py::object graph) {
  vm::check_dict("heads", heads);
  vm::check_list("print_lines", print_lines, true);
  py::list levels = levels_root_zero(self);
  // None means there is no buffer node to show; `heads`, lines and graph then stay as they are.
  py::object buffer_node = self.attr("_get_or_create_buffer_node")();
  if (buffer_node.is_none()) return;
  // The key is the last level with index -1. `_explain_node` recognises the buffer by that
  // negative index.
  py::int_ level(static_cast<long long>(py::len(levels)) - 1);
  py::int_ idx(-1);
  py::object id_str = self.attr("_node_id_str")(true, level, idx);
  heads[py::make_tuple(level, idx)] = buffer_node.attr("n_represents");
  if (!print_lines.is_none()) {
    print_lines.attr("append")(
        self.attr("_generate_print_line")(true, level, buffer_node, id_str));
    // A tree restored from its dictionary form may hold a buffer node before
    // any build gave it a chunk layer.
    py::object halvessa = vm::getattr_or_none(self, "halvessa");
    py::object idxs_buffer = py::str("only buffer node available");
    if (!halvessa.is_none() && vm::truthy(halvessa.attr("has_buffer")()))
      idxs_buffer = halvessa.attr("get_buffer")().attr("__getitem__")(0);
    print_lines.attr("append")(py::str("idxs_buffer=" + vm::repr(idxs_buffer)));
  }
  if (!graph.is_none()) {
    // The node goes in before its hidden chain, because the chain's last edge refers to it.
    py::tuple strs = self.attr("_graph_strs")(buffer_node, id_str);
    self.attr("_add_plot_buffer_node")("graph"_a = graph, "node_buffer"_a = strs[1]);
    self.attr("_add_plot_hidden_nodes")("graph"_a = graph, "node_to"_a = strs[1],
                                        "node_id"_a = id_str, "level"_a = level);
  }
}

// ---------------------------------------------------------------------------
// Text picture and plot.

py::str to_string(py::object self) {
  py::str desc = py::str(self.attr("_tree_desc_header")());
  py::str header(std::string("==================== ") + str_of(desc) +
                 " ====================");
  // The header has 42 characters besides the description, so H - 30 and H - 29 below cannot go
  // negative.
  const long long H = static_cast<long long>(py::len(header));
  py::list lines;
  lines.append(header);
  py::tuple res = self.attr("_traverse_tree")("print_lines"_a = lines);
  // The heads are not printed from here; the two later walks require the dict as an argument.
  py::object heads = res[1];
  // The fixed text is 30 characters long, so the padding brings the ruler to the header's width H.
  // The buffer ruler has 29 fixed characters for the same reason.
  lines.append(py::str("-------------------- Orphans: " + std::string(H - 30, '-')));
  self.attr("_traverse_orphans")("heads"_a = heads, "print_lines"_a = lines);
  lines.append(py::str("-------------------- Buffer: " + std::string(H - 29, '-')));
  self.attr("_traverse_buffer")("heads"_a = heads, "print_lines"_a = lines);
  lines.append(py::str(std::string(H, '=')));
  return py::str("\n").attr("join")(lines);
}

void print_tree(py::object self) {
  py::object text = self.attr("to_string")();
  // Goes through Python's print, so a redirected sys.stdout receives the text.
  vm::builtins().attr("print")(text);
}

// Fills one directed graph with the three walks, lays it out with Graphviz and saves the figure.
// The result is the path of the written file.
py::object plot(py::object self, py::object path, py::object name) {
  vm::check_str("name", name, true);
  py::object nx = vm::import("networkx");
  py::object G = nx.attr("DiGraph")();
  py::tuple res = self.attr("_traverse_tree")("graph"_a = G);
  py::object heads = res[1];
  self.attr("_traverse_orphans")("graph"_a = G, "heads"_a = heads);
  self.attr("_traverse_buffer")("graph"_a = G, "heads"_a = heads);

  // The draw call matches these lists to edges and nodes by position. They are collected in the
  // graph's own order and only after the last walk, since a later addition would put them out of
  // step.
  py::list edge_colors, edge_widths;
  for (py::handle e : G.attr("edges")("data"_a = true)) {
    // With data=True an edge comes as (from, to, attributes) and a node as (key, attributes),
    // hence index 2 here and 1 below.
    py::object d = py::reinterpret_borrow<py::tuple>(e)[2];
    edge_colors.append(d["color"]);
    edge_widths.append(d["width"]);
  }
  py::list node_colors, node_sizes;
  for (py::handle v : G.attr("nodes")("data"_a = true)) {
    py::object d = py::reinterpret_borrow<py::tuple>(v)[1];
    node_colors.append(d["node_color"]);
    node_sizes.append(d["node_size"]);
  }

  // The integer division gives 218, so the limit for either side is 217.
  const double max_side = static_cast<int>(65536 / 300) - 1;  // inches at 300 dpi
  py::list stored = self.attr("tree");
  // Three levels give (3 + 1) * 2.4 = 9.6; two give 7.2, which is raised to 8.
  double height = (static_cast<double>(py::len(stored)) + 1) * 2.4;
  if (height <= 8) height = 8;
  if (height > max_side) height = max_side;
  // The stored list begins with the leaf level, so its first entry sets the width: 20 leaves give
  // 42, and 200 would give 402, cut to 217.
  double width = (static_cast<double>(py::len(stored[0])) + 1) * 2;
  if (width <= 16) width = 16;
  if (width > max_side) width = max_side;

  // This step runs the external `dot` program; `safe_plot` handles the error raised when it cannot
  // be found.
  py::object pos = vm::import("networkx.drawing.nx_pydot").attr("graphviz_layout")(
      G, "prog"_a = "dot");
  py::object plt = vm::import("matplotlib.pyplot");
  // The figure is made before the title and the drawing, because both go to pyplot's current
  // figure.
  plt.attr("figure")("figsize"_a = py::make_tuple(width, height));
  plt.attr("title")(self.attr("_tree_desc_header")());
  nx.attr("draw")(G, "pos"_a = pos, "font_size"_a = 9, "font_color"_a = "midnightblue",
                  "node_color"_a = node_colors, "node_size"_a = node_sizes,
                  "edge_color"_a = edge_colors, "width"_a = edge_widths, "node_shape"_a = "s",
                  "with_labels"_a = true, "style"_a = "solid", "arrows"_a = true);

  std::string file_name = name.is_none() ? std::string() : str_of(name);
  const std::string png = ".png";
  // The extension is added unless already there: "a" becomes "a.png" and "a.png" stays. The
  // comparison is case-sensitive, so "a.PNG" becomes "a.PNG.png".
  if (!file_name.empty() &&
      !(file_name.size() >= png.size() &&
        file_name.compare(file_name.size() - png.size(), png.size(), png) == 0))
    file_name += png;
  // Without a name, the time in milliseconds and the tree header form one. Rounding to an integer
  // keeps decimals out of it: 12.3456 seconds gives 12346.
  if (file_name.empty()) {
    py::object now = vm::import("time").attr("time")();
    py::object ms = vm::builtins().attr("round")(now * py::int_(1000));
    file_name = "tree_plot_" + str_of(ms) + "_" + str_of(self.attr("_tree_desc_header")()) + png;
  }
  py::object Path = vm::import("pathlib").attr("Path");
  py::object dir = Path(".");
  if (!path.is_none()) {
    py::object p = Path(path);
    // `path` is used only if it is an existing directory; otherwise the file goes to the current
    // directory.
    if (vm::truthy(p.attr("is_dir")())) dir = p;
  }
  py::object full = dir.attr("__truediv__")(py::str(file_name));
  plt.attr("savefig")(full, "bbox_inches"_a = "tight");
  return full;
}

// Calls `plot` and turns FileNotFoundError into a message on stderr and a None result. Callers
// must therefore expect None; other errors still reach them.
py::object safe_plot(py::object self, py::object path, py::object name) {
  vm::check_str("name", name, true);
  try {
    return self.attr("plot")(path, name);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_FileNotFoundError)) throw;
    std::string msg = "Plotting failed: " + str_of(e.value());
    // The same exception can come from an output folder that does not exist, so the Graphviz hint
    // is added only when the message names dot in quotes.
    if (msg.find("'dot'") != std::string::npos || msg.find("\"dot\"") != std::string::npos)
      msg += " [HINT: Graphviz 'dot' executable not found in the OS path]";
    py::object err = vm::import("sys").attr("stderr");
    err.attr("write")(py::str(msg + "\n"));
    return py::none();
  }
}

}  // namespace

// Binds the functions above to the Python class. The underscore names, argument names and defaults
// are part of how the walks call each other, so renaming one means changing the matching
// `self.attr` calls as well.
void add_presentation_members(vm::ClassBuilder& cb, py::module_& m) {
  add_explain_members(cb, m);

  cb.def("print", &print_tree, "Writes the text picture of the tree to standard output.");
  cb.def("to_string", &to_string, "The text picture of the tree.");
  cb.def("plot", &plot, py::arg("path") = py::none(), py::arg("name") = py::none(),
         "Draws the tree and saves the picture as a PNG file; returns its path.");
  cb.def("safe_plot", &safe_plot, py::arg("path") = py::none(), py::arg("name") = py::none(),
         "Like plot, but a missing file or Graphviz program is reported on stderr.");

  // The defaults start the walk at the root with no output, so a caller passes only what it wants
  // filled, or nothing if it needs just the heads.
  cb.def("_traverse_tree", &traverse_tree, py::arg("level") = 0, py::arg("node_idx") = 0,
         py::arg("is_orphan_head") = false, py::arg("print_lines") = py::none(),
         py::arg("graph") = py::none(), py::arg("father_graph_node_str") = py::none(),
         "Walk the sub-tree under one node depth first; returns (visited, heads).");
  cb.def("_traverse_orphans", &traverse_orphans, py::arg("heads"),
         py::arg("print_lines") = py::none(), py::arg("graph") = py::none(),
         "Walk the sub-trees outside the root's, adding their heads to `heads`.");
  cb.def("_traverse_buffer", &traverse_buffer, py::arg("heads"),
         py::arg("print_lines") = py::none(), py::arg("graph") = py::none(),
         "Add the buffer node to `heads` (and to the print lines or graph).");
  cb.def("_verbose_due", &verbose_due, py::arg("due"),
         "A readable text of heads and their represented counts.");
  cb.def("_tree_desc_header", &tree_desc_header, "The one-line description of the tree.");
  cb.def("_to_n_represents_str", &to_n_represents_str, py::arg("n_represents"),
         py::arg("multiline"), "The text of a represented count.");
  // Registered as static, so calls through an instance pass no `self`; the C++ functions
  // accordingly do not take one.
  cb.def_staticmethod("_node_idx_str", &node_idx_str, py::arg("node_idx"),
                      "A node index as text; 'buffer' for a negative index.");
  cb.def_staticmethod("_node_id_str", &node_id_str, py::arg("is_head"), py::arg("level"),
                      py::arg("node_idx"), "The identifier text of a node.");
  cb.def("_generate_print_line", &generate_print_line, py::arg("is_head"), py::arg("level"),
         py::arg("node"), py::arg("node_id_str"), "The print line of one node.");
  cb.def("_graph_strs", &graph_strs, py::arg("node"), py::arg("node_id_str"),
         "The represented-count text and the plot label of one node.");
  cb.def_staticmethod("_add_plot_standard_node", &add_plot_standard_node, py::arg("graph"),
                      py::arg("node"), py::arg("is_head") = false, "Add a tree node to the plot graph.");
  cb.def_staticmethod("_add_plot_standard_edge", &add_plot_standard_edge, py::arg("graph"),
                      py::arg("node_from"), py::arg("node_to"),
                      "Add a father-to-child edge to the plot graph.");
  cb.def_staticmethod("_add_plot_leaf", &add_plot_leaf, py::arg("graph"), py::arg("node_from"),
                      py::arg("leaf_to"), "Add a leaf marker under a node.");
  cb.def_staticmethod("_add_plot_buffer_node", &add_plot_buffer_node, py::arg("graph"),
                      py::arg("node_buffer"), "Add the buffer node to the plot graph.");
  cb.def_staticmethod("_add_plot_hidden_nodes", &add_plot_hidden_nodes, py::arg("graph"),
                      py::arg("node_to"), py::arg("node_id"), py::arg("level"),
                      "Add the chain of hidden nodes that puts a head on its own level.");
}

}  // namespace vm::tree

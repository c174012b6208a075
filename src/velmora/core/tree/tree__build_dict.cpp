// Coreset tree: the dictionary form (levels, buffer node, node models, seen
// cleaning samples) and the build statistics recorded when a build ends.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tree_internal.hpp"
#include "tree_rows.hpp"

namespace vm::tree {

namespace {

py::object np() { return vm::numpy(); }
py::object uuid_hex() { return vm::tree_rows::new_id(); }

// Splits a node into its plain form and its model: the model goes to the shared `models` list as
// an (id, model) pair and the form keeps just the id. load_node joins the two again by that id. A
// node with a model but no id gets a fresh one, written to the form and the list but not back to
// the node.
py::dict node_dict(py::handle node, py::object allow_pickle, py::list& models) {
  py::dict d = node.attr("to_dict_lists")(allow_pickle);
  py::object model = node.attr("model");
  if (vm::truthy(model)) {
    py::object id = node.attr("model_id");
    if (!vm::truthy(id)) id = uuid_hex();
    models.append(py::make_tuple(id, model));
    d["model_id"] = id;
  }
  return d;
}

// Builds the form that load_tree_data reads back. Returns None when there is neither a usable
// first leaf nor a buffer node, so callers have to expect None as well as a dictionary.
py::object get_tree_data(py::object self, py::object level, py::object allow_pickle) {
  (void)level;  // the form always holds every level
  py::list t = self.attr("tree");
  py::list leaves = t[py::int_(0)];
  py::object buffer = self.attr("buffer_node");
  // A first leaf that is None or otherwise false counts as no leaves, just like an empty level 0.
  const bool no_leaves = py::len(leaves) == 0 || !vm::truthy(leaves[0]);
  if (no_leaves && !vm::truthy(buffer)) return py::none();
  py::list models;
  // One node stands for the whole tree here: its element types are recorded once under "meta", and
  // loading casts the indexes, build_indexes and weights of the nodes to them.
  py::object rep = py::len(leaves) > 0 ? py::object(leaves[0]) : buffer;
  py::dict meta;
  meta["indexes_dtype"] = np().attr("asarray")(rep.attr("indexes")).attr("dtype").attr("str");
  meta["weights_dtype"] = np().attr("asarray")(rep.attr("weights")).attr("dtype").attr("str");
  py::dict data;
  for (Py_ssize_t L = 0; L < vm::ssize(t); ++L) {
    py::list nodes;
    // The same `models` list is passed for the nodes of all levels and later for the buffer, so
    // the form ends up with one flat list of models.
    for (py::handle n : py::list(t[L])) nodes.append(node_dict(n, allow_pickle, models));
    data[py::int_(L)] = nodes;
  }
  py::dict out;
  out["data"] = data;
  out["meta"] = meta;
  out["buffer_node"] = vm::truthy(buffer) ? py::object(node_dict(buffer, allow_pickle, models)) : py::object(py::none());
  out["models"] = models;
  // tolist turns numpy scalars into plain Python values, which can be written as JSON.
  out["seen_cleaning_samples"] = np().attr("asarray")(self.attr("seen_cleaning_samples")).attr("tolist")();
  // The rows removed from the tree: a storage that keeps no record of them
  // (SQLite) leaves the loaded tree only this one.
  py::object removed = vm::getattr_or_none(self, "_removed_samples");
  // The key is left out when nothing was removed; load_tree_data reads a missing key as no removed
  // rows.
  if (!removed.is_none() && py::len(removed) > 0)
    out["removed_samples"] = np().attr("asarray")(removed).attr("tolist")();
  return out;
}

// ---------------------------------------------------------------------------
// Checks of the dictionary form before a tree is built from it: anything a
// tree could not stand for is refused, naming the node.

[[noreturn]] void bad_tree(const std::string& where, const std::string& why) {
  // Raises ValueError with a fixed prefix, for example "invalid tree data: buffer node: a node
  // must be an object". It never returns, so the checks below can go on after a call without a
  // return of their own.
  vm::raise(PyExc_ValueError, "invalid tree data: " + where + ": " + why);
}

// Python's bool is a subclass of int, so it has to be turned away before the integer test, or True
// would pass as the count 1. Numpy scalars are accepted through numpy.number.
bool is_number(py::handle v) {
  if (PyBool_Check(v.ptr())) return false;
  return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()) || py::isinstance(v, np().attr("number"));
}

// NaN and infinity convert to double without error, so isfinite has to reject them; zero is
// accepted.
bool finite_non_negative(py::handle v) {
  if (!is_number(v)) return false;
  const double d = py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>();
  return std::isfinite(d) && d >= 0;
}

// Just lists and tuples count, so a text of two characters is not taken for a [class, count] pair.
bool is_pair(py::handle v) {
  return (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) && py::len(v) == 2;
}

// Accepts the three shapes a count can have: one number, a dictionary of class to count, or a list
// of [class, count] pairs. The last two are reduced to a list of the counts alone, which is then
// checked in one loop; the class labels are not examined.
void check_counts(const std::string& where, py::handle nr) {
  if (is_number(nr)) {
    if (!finite_non_negative(nr)) bad_tree(where, "n_represents must be a finite count >= 0");
    return;
  }
  py::object counts;
  if (PyDict_Check(nr.ptr())) {
    counts = py::list(nr.attr("values")());
  } else if (PyList_Check(nr.ptr()) || PyTuple_Check(nr.ptr())) {
    py::list c;
    for (py::handle pair : nr) {
      if (!is_pair(pair)) bad_tree(where, "n_represents must hold [class, count] pairs");
      c.append(py::reinterpret_borrow<py::sequence>(pair)[1]);
    }
    counts = c;
  } else {
    bad_tree(where, "n_represents must be a count or a list of [class, count] pairs");
  }
  for (py::handle c : counts)
    if (!finite_non_negative(c)) bad_tree(where, "n_represents must hold finite counts >= 0");
}

bool is_array_like(py::handle v) {
  return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) || py::isinstance(v, np().attr("ndarray"));
}

// Checks one node's form without changing it. The order matters: the object test comes before the
// key tests, and those before the values are read, so each later step can rely on what the earlier
// ones established.
void check_node(const std::string& where, py::handle nd) {
  if (!PyDict_Check(nd.ptr())) bad_tree(where, "a node must be an object");
  py::dict d = py::reinterpret_borrow<py::dict>(nd);
  for (const char* key : {"indexes", "weights", "n_represents"})
    if (!d.contains(key)) bad_tree(where, std::string("the node has no ") + key);
  py::object ind = d["indexes"], w = d["weights"];
  // Both None is accepted as a node without rows. If just one is None, it fails the list test
  // below.
  if (!(ind.is_none() && w.is_none())) {
    if (!is_array_like(ind) || !is_array_like(w)) bad_tree(where, "indexes and weights must be lists");
    if (py::len(ind) != py::len(w))
      bad_tree(where, "indexes (" + std::to_string(py::len(ind)) + ") and weights (" +
                          std::to_string(py::len(w)) + ") differ in length");
    bool good = true;
    try {
      // Converting to float64 lets numpy find entries that are not numbers. An empty array passes,
      // since numpy's all is true for it.
      py::object a = np().attr("asarray")(w, "dtype"_a = "float64");
      good = vm::truthy(np().attr("all")(np().attr("isfinite")(a))) &&
             vm::truthy(np().attr("all")(a.attr("__ge__")(0)));
    } catch (py::error_already_set& e) {
      // Ordinary errors of the conversion become the refusal below; KeyboardInterrupt and
      // SystemExit do not derive from Exception and go on to the caller.
      if (!e.matches(PyExc_Exception)) throw;
      good = false;
    }
    if (!good) bad_tree(where, "weights must be finite numbers >= 0");
  }
  // These lists are optional: a missing key and None are both accepted, and their contents are not
  // checked here.
  for (const char* key : {"build_indexes", "preprocessed_indexes", "random_sample_indexes"})
    if (d.contains(key) && !d[key].is_none() && !is_array_like(py::object(d[key])))
      bad_tree(where, std::string(key) + " must be a list");
  if (d.contains("coreset") && !d["coreset"].is_none() && !PyDict_Check(py::object(d["coreset"]).ptr()))
    bad_tree(where, "coreset must be an object");
  check_counts(where, d["n_represents"]);
}

// The element type a "meta" entry names: numpy's own error for a type it
// does not know; a type of another kind than the arrays hold is refused.
void check_dtype(py::handle meta, const char* key, const char* kinds) {
  // The kind is numpy's one-letter code and has to occur in `kinds`. For example "<i8" has kind
  // "i" and passes for indexes and weights, "<U5" has kind "U" and passes for indexes only, and
  // "|b1" has kind "b" and is refused for both.
  py::object dt = vm::numpy().attr("dtype")(py::reinterpret_borrow<py::dict>(meta)[key]);
  std::string kind = py::str(dt.attr("kind"));
  if (std::string(kinds).find(kind) == std::string::npos)
    bad_tree("meta", std::string(key) + " must be a numeric" + (std::string(kinds).find('U') != std::string::npos ? " or text" : "") + " type");
}

// A level key's place in the order of levels: a text that spells an integer
// (as JSON writes integer keys) counts as that integer.
py::object level_order_key(py::object k) {
  // Keys that are not text, such as the integers get_tree_data writes, are sorted by their own
  // value.
  if (!vm::is_exact_str(k)) return k;
  const std::string t = k.cast<std::string>();
  size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
  // An empty text or a lone sign has no digits, and int() would raise on it, so it stays text.
  if (i == t.size()) return k;
  for (size_t j = i; j < t.size(); ++j)
    if (!std::isdigit(static_cast<unsigned char>(t[j]))) return k;
  // As integers "10" comes after "2"; compared as text it would come before it and the levels
  // would be swapped.
  return py::int_(k);
}

// The level keys of the form in ascending order; only their order is kept.
py::list sorted_level_keys(const py::dict& levels) {
  py::object key = py::cpp_function(&level_order_key);
  // The keys come back in their original form, not as integers, because they are used to look the
  // levels up again. A mix of integers and texts that spell no integer makes sorted raise
  // TypeError.
  return vm::builtins().attr("sorted")(levels.attr("keys")(), "key"_a = key);
}

// Checks the form before anything is rebuilt; `keys` are the level keys in
// level order.
void check_form(const py::dict& form, const py::dict& levels, const py::list& keys) {
  // L is the position in the sorted order, not the key itself: the keys "1" and "3" are reported
  // as levels 0 and 1, which is also where load_tree_data puts them.
  for (Py_ssize_t L = 0; L < vm::ssize(keys); ++L) {
    py::object nodes = levels[keys[L]];
    if (!PyList_Check(nodes.ptr())) bad_tree("level " + std::to_string(L), "must be a list of nodes");
    Py_ssize_t i = 0;
    for (py::handle nd : nodes)
      check_node("node " + std::to_string(i++) + " of level " + std::to_string(L), nd);
  }
  py::object buffer = form.contains("buffer_node") ? py::object(form["buffer_node"]) : py::object(py::none());
  // None and an empty object both mean no buffer node; load_tree_data applies the same test, so
  // what is skipped here is not loaded there.
  if (vm::truthy(buffer)) check_node("buffer node", buffer);
  for (const char* key : {"seen_cleaning_samples", "removed_samples"})
    if (form.contains(key) && !form[key].is_none() && !is_array_like(py::object(form[key])))
      bad_tree(key, "must be a list");
}

// numpy's array of `values` with the element type `dtype`; an error keeps
// numpy's type and names the node and the entry.
py::object typed_array(py::handle values, py::handle dtype, const std::string& where, const char* key) {
  try {
    // Values that do not fit the type make numpy raise here, for example a text label under an
    // integer type.
    return np().attr("array")(values, "dtype"_a = dtype);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    // The type and the message are taken from the error before raise_from, which makes it the
    // cause of a new error of the same type. The throw after it then carries that new error to the
    // caller.
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(e.value().ptr())));
    std::string msg = "invalid tree data: " + where + ": " + key + ": " + std::string(py::str(e.value()));
    py::raise_from(e, type.ptr(), msg.c_str());
    throw py::error_already_set();
  }
}

// Rebuilds one node from a form that check_form has accepted. The constructor gets the raw values,
// and then the arrays, count, model, coreset and statistics are replaced one by one with their
// live forms.
py::object load_node(py::object self, py::handle nd, const py::dict& meta, const py::dict& models,
                     const std::string& where) {
  py::dict kw;
  // The entries become keywords of the node's constructor, so the keys of the form have to be
  // names it accepts.
  for (auto kv : py::reinterpret_borrow<py::dict>(nd)) kw[kv.first] = kv.second;
  py::object model_id = kw.contains("model_id") ? py::object(kw["model_id"]) : py::none();
  py::object node = node_cls()(**kw);
  node.attr("weights") = typed_array(node.attr("weights"), meta["weights_dtype"], where, "weights");
  node.attr("indexes") = typed_array(node.attr("indexes"), meta["indexes_dtype"], where, "indexes");
  node.attr("build_indexes") = typed_array(node.attr("build_indexes"), meta["indexes_dtype"], where, "build_indexes");
  py::object nr = node.attr("n_represents");
  // Pairs become a two-column array; a plain number or a dictionary stays as the constructor left
  // it.
  if (PyList_Check(nr.ptr()) || PyTuple_Check(nr.ptr())) node.attr("n_represents") = np().attr("array")(nr);
  // An id with no entry in `models` gives a node without a model instead of an error.
  node.attr("model") = (!model_id.is_none() && models.contains(model_id)) ? py::object(models[model_id])
                                                                          : py::object(py::none());
  // A missing coreset entry and a null one are both treated as an empty state, so from_dict is
  // called for every node.
  py::object state = kw.contains("coreset") ? py::object(kw["coreset"]) : py::object(py::dict());
  if (state.is_none()) state = py::dict();
  py::object cp = self.attr("coreset_params");
  py::object cls = self.attr("coreset_cls");
  node.attr("coreset") = vm::truthy(cp) ? cls.attr("from_dict")(state, **vm::keywords_copy(cp))
                                        : cls.attr("from_dict")(state);
  py::object st = node.attr("statistics");
  node.attr("statistics") = vm::truthy(st) ? statistics_from_bytes(st) : py::object(py::none());
  return node;
}

// Restores a tree from its dictionary form in two passes: first the types and the shape of the
// whole form are checked, then the nodes are built. The levels are collected in a local list
// before self.tree is set, so an error in one of them leaves the attributes of the tree as they
// were.
void load_tree_data(py::object self, py::object data) {
  vm::check_dict("data", data);
  py::dict d = data;
  py::object meta_in = d["meta"];
  py::object levels_obj = d["data"];
  if (!PyDict_Check(meta_in.ptr())) bad_tree("meta", "must be an object");
  py::dict meta = meta_in;
  // Row indexes may be text or objects as well as numbers, while weights have to be numeric
  // because they are computed with.
  check_dtype(meta, "indexes_dtype", "iufUSO");
  check_dtype(meta, "weights_dtype", "iuf");
  if (!PyDict_Check(levels_obj.ptr())) bad_tree("data", "must be an object of levels");
  py::dict levels_in = levels_obj;
  py::list keys = sorted_level_keys(levels_in);
  check_form(d, levels_in, keys);
  py::object buf = d.contains("buffer_node") ? py::object(d["buffer_node"]) : py::object(py::none());
  py::object models_in = d.contains("models") ? py::object(d["models"]) : py::object(py::list());
  py::object seen = d.contains("seen_cleaning_samples") ? py::object(d["seen_cleaning_samples"]) : py::object(py::none());
  py::dict models;
  if (!models_in.is_none())
    for (py::handle pair : models_in) {
      auto kv = vm::unpack(pair, 2);
      // When an id occurs twice, the later pair wins.
      models[kv[0]] = kv[1];
    }
  py::list tree;
  // Levels are placed by position, so gaps between the level keys close up.
  for (Py_ssize_t L = 0; L < vm::ssize(keys); ++L) {
    py::list lvl;
    Py_ssize_t i = 0;
    for (py::handle nd : py::list(levels_in[keys[L]]))
      lvl.append(load_node(self, nd, meta, models, "node " + std::to_string(i++) + " of level " + std::to_string(L)));
    tree.append(lvl);
  }
  self.attr("tree") = tree;
  self.attr("buffer_node") =
      vm::truthy(buf) ? load_node(self, buf, meta, models, "buffer node") : py::object(py::none());
  // Even with no samples the attribute is an array of the index type, not None.
  py::object seen_list = seen.is_none() ? py::object(py::list()) : seen;
  self.attr("seen_cleaning_samples") =
      typed_array(seen_list, meta["indexes_dtype"], "seen_cleaning_samples", "values");
  py::object removed = d.contains("removed_samples") ? py::object(d["removed_samples"]) : py::object(py::none());
  // With nothing to restore, the attribute is not touched at all.
  if (!removed.is_none() && py::len(removed) > 0)
    self.attr("_removed_samples") = np().attr("array")(removed, "dtype"_a = meta["indexes_dtype"]);
}

// ---------------------------------------------------------------------------
// Build statistics

void telemetry(const char* key, py::object value) {
  vm::import_attr("velmora.utils", "add_telemetry_attribute")(py::str(key), value);
}

// Records the number of leaves and a text of the head lines. The head text is recorded even when
// it is empty.
void run_build_telemetry(py::object self) {
  py::list t = self.attr("tree");
  int64_t n_leaves = py::len(t) > 0 ? static_cast<int64_t>(py::len(t[0])) : 0;
  telemetry("tree._build.number_of_leaf_nodes", py::int_(n_leaves));
  std::string heads_text;
  // The traversals come with the tree's presentation; without them there
  // are no head lines to record.
  if (py::hasattr(self, "_traverse_tree") && py::hasattr(self, "_traverse_orphans") &&
      py::hasattr(self, "_traverse_buffer")) {
    // The second item of the traversal's result holds the heads. Both calls below get that same
    // object and the same `lines` list, so the lines of orphans and buffer end up together.
    py::object heads = py::tuple(self.attr("_traverse_tree")())[1];
    py::list lines;
    self.attr("_traverse_orphans")("heads"_a = heads, "print_lines"_a = lines);
    self.attr("_traverse_buffer")("heads"_a = heads, "print_lines"_a = lines);
    bool first = true;
    for (py::handle l : lines) {
      std::string s = py::str(l);
      // Lines that do not mention a head are left out of the record.
      if (s.find("head") == std::string::npos) continue;
      if (!first) heads_text += "\n";
      heads_text += s;
      first = false;
    }
  }
  telemetry("tree._build.heads_representation", py::str(heads_text));
}

std::string fixed(double v, int decimals) {
  // snprintf writes at most 63 characters and a terminator, so a very long number is cut, not
  // written past the buffer.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Reports for each removed feature the share of nodes that lost it. If 4 nodes are recorded and
// one of them dropped "age", the line reads 25.00%. With no entries there is nothing to loop over,
// so the division by the node count is not reached.
void print_removed_features(py::object self) {
  py::object rf = self.attr("_removed_features");
  if (rf.is_none()) return;
  py::dict entries = rf;
  // Nodes whose entry is None or empty still count here, as the percentages are of all recorded
  // nodes.
  const double n_nodes = double(py::len(entries));
  py::list order;
  py::dict counts;
  for (auto kv : entries) {
    if (kv.second.is_none()) continue;
    for (py::handle f : kv.second) {
      if (!counts.contains(f)) {
        counts[f] = 0;
        order.append(f);
      }
      counts[f] = py::int_(vm::as_i64(counts[f]) + 1);
    }
  }
  std::string text = "Feature removal stats:\n";
  for (py::handle f : order)
    text += "Feature '" + std::string(py::str(f)) + "' has been dropped in " +
            fixed(double(vm::as_i64(counts[f])) / n_nodes * 100.0, 2) + "% of nodes\n";
  telemetry("tree._build.missing_removed_features_prints", py::str(text));
}

py::object add_counts(py::object a, py::object b) { return add_n_represents(a, b); }

// Runs once the nodes are in place: it reads the finished levels and buffer node, records the
// telemetry and, for classification, adds the share of each class.
void finish_build(py::object self, py::object tree_build_params, py::object missing_removed_stats,
                  py::object missing_cols_stats) {
  vm::check_dict("tree_build_params", tree_build_params, true);
  vm::check_str("missing_removed_stats", missing_removed_stats);
  vm::check_str("missing_cols_stats", missing_cols_stats);
  // A build whose stream held no dataset records its statistics too.
  if (tree_build_params.is_none()) tree_build_params = py::dict();
  // These two steps are looked up on the object by name, so a class that overrides them in Python
  // gets its own version called.
  self.attr("_run_build_telemetry")();
  self.attr("_print_removed_features")();
  py::object dm = self.attr("data_manager");
  // The sequence check applies only to data with a sequence column, and only if the tree class
  // provides it.
  if (!dm.attr("data_params").attr("seq_column").is_none() && py::hasattr(self, "_check_tree_is_sequential"))
    self.attr("_check_tree_is_sequential")();
  // This writes into the dictionary that was passed in, so the caller sees the added entry too.
  tree_build_params["coreset_size"] = self.attr("coreset_size");
  telemetry("tree._build.tree_build_params", py::str(tree_build_params));
  telemetry("tree._build.data_params", py::str(dm.attr("data_params")));
  telemetry("tree._build.missing_removed_rows", missing_removed_stats);
  telemetry("tree._build.missing_cols_stats", missing_cols_stats);
  if (!vm::truthy(self.attr("is_classification"))) return;
  py::object totals = py::dict();
  py::list t = self.attr("tree");
  // Only level 0 and the buffer are added up. The nodes above are built from the rows of their
  // children, so including them would count the same rows again.
  if (py::len(t) > 0)
    for (py::handle n : py::list(t[0]))
      if (!n.is_none()) totals = add_counts(totals, n.attr("n_represents"));
  py::object buffer = self.attr("buffer_node");
  if (vm::truthy(buffer)) totals = add_counts(totals, buffer.attr("n_represents"));
  py::dict tot = totals;
  double grand = 0;
  for (auto kv : tot) grand += vm::as_f64(kv.second);
  py::list classes(tot.attr("keys")());
  py::list sorted_classes;
  try {
    sorted_classes = vm::builtins().attr("sorted")(classes);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    // Labels of mixed kinds: ordered by kind, then by text.
    py::object key = py::cpp_function([](py::object c) {
      // The pair of type name and text can be compared for any labels: 1 gives ("int", "1") and
      // "a" gives ("str", "a"), so the integer comes first.
      return py::make_tuple(vm::type_name(c), py::str(c));
    });
    sorted_classes = vm::builtins().attr("sorted")(classes, "key"_a = key);
  }
  std::string text;
  // With counts of 30 for class 0 and 10 for class 1, the total is 40 and the recorded text is
  // "{'0': 0.7500, '1': 0.2500}".
  for (py::handle c : sorted_classes)
    text += "'" + std::string(py::str(c)) + "': " + fixed(vm::as_f64(tot[c]) / grand, 4) + ", ";
  while (!text.empty() && (text.back() == ',' || text.back() == ' ')) text.pop_back();
  telemetry("tree._build.n_represents_percent", py::str("{" + text + "}"));
}

}  // namespace

void add_dict_members(vm::ClassBuilder& cb, py::module_&) {
  cb.def("get_tree_data", &get_tree_data, py::arg("level") = py::none(), py::arg("allow_pickle") = true,
         "The dictionary form of the tree: levels, buffer node, node models and seen cleaning "
         "samples (None for a tree without nodes).");
  cb.def("_load_tree_data", &load_tree_data, py::arg("data"));
  // finish_build finds this method and the next by these exact names, so a rename has to be made
  // in both places.
  cb.def("_run_build_telemetry", &run_build_telemetry);
  cb.def("_print_removed_features", &print_removed_features);
  cb.def("finish_build", &finish_build, py::arg("tree_build_params") = py::none(),
         py::arg("missing_removed_stats") = "0%", py::arg("missing_cols_stats") = "",
         "Records the statistics of a finished build and checks that the sequence ranges of the "
         "heads do not overlap.");
}

}  // namespace vm::tree

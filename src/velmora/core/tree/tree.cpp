// velmora.core.tree.tree: the coreset tree.
//
// This unit defines the module, the records `TreeOptimizedFor` and `Node`,
// and creates the `CoresetTree` class with its constructor, settings
// properties and node addressing; the other units (tree__<part>.cpp) add
// their members through the registration functions of tree_internal.hpp.
#include <string>
#include <vector>

#include "tree_internal.hpp"
#include "tree_rows.hpp"

namespace vm::tree {

// Units that are not linked into the module leave these no-op defaults.
__attribute__((weak)) void add_build_members(vm::ClassBuilder&, py::module_&) {}
__attribute__((weak)) void add_update_members(vm::ClassBuilder&, py::module_&) {}
__attribute__((weak)) void add_cleaning_members(vm::ClassBuilder&, py::module_&) {}
__attribute__((weak)) void add_presentation_members(vm::ClassBuilder&, py::module_&) {}

namespace {
// These three are raw pointers holding one strong reference apiece, taken during module
// initialisation and not released in this unit. A raw pointer has no destructor, so nothing is
// decref'd at process exit, when the interpreter may already be gone. They are null until
// VM_MODULE has run.
PyObject* g_module = nullptr;
PyObject* g_node_cls = nullptr;
PyObject* g_node_data_cls = nullptr;

py::object np() { return vm::numpy(); }
py::object uuid_hex() { return vm::tree_rows::new_id(); }
}  // namespace

py::handle module() { return g_module; }
// Borrowing takes a new reference for the caller, so dropping the result leaves the one held by
// g_node_cls untouched.
py::object node_cls() { return py::reinterpret_borrow<py::object>(g_node_cls); }
py::object node_data_cls() { return py::reinterpret_borrow<py::object>(g_node_data_cls); }

py::object buffer_node_id() {
  return vm::import_attr("velmora.core.tree.common", "BUFFER_NODE_ID");
}

// Compares by equality, not identity, so an equal id read back from a saved tree also matches. A
// negative result means that the comparison itself raised, and that Python error is passed on
// instead of being read as "not equal".
bool is_buffer_id(py::handle node_id) {
  int r = PyObject_RichCompareBool(node_id.ptr(), buffer_node_id().ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object pool() { return vm::import_attr("velmora.common", "ThreadPoolManager")(); }

py::list levels(py::handle self) { return self.attr("tree"); }

// Goes through the Python attribute rather than calling tree_get_node directly, so a subclass that
// overrides _get_node is respected.
py::object get_node(py::handle self, int64_t level, int64_t index, bool root_zero) {
  return self.attr("_get_node")(level, index, root_zero);
}

py::object init_n_represents(py::handle self) { return self.attr("_init_n_represents")(); }

// Adds two counts of represented rows. Per-class dicts are added over the union of their keys,
// with a missing class counting as 0: {0: 5, 1: 3} and {1: 2, 2: 4} give {0: 5, 1: 5, 2: 4}. The
// result is a new dict and neither input changes. Other values are added as plain numbers.
py::object add_n_represents(py::handle a, py::handle b) {
  auto add = [](py::handle x, py::handle y) {
    // PyNumber_Add follows Python's own rules, so ints, floats and NumPy scalars can be mixed. It
    // returns a new reference, which is why the result is stolen and not borrowed.
    PyObject* r = PyNumber_Add(x.ptr(), y.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
  };
  if (PyDict_Check(a.ptr())) {
    if (!PyDict_Check(b.ptr()))
      vm::raise(PyExc_TypeError, "represented counts of different kinds cannot be added");
    py::dict da = py::reinterpret_borrow<py::dict>(a);
    py::dict db = py::reinterpret_borrow<py::dict>(b);
    py::dict out;
    py::int_ zero(0);
    for (auto kv : da) out[kv.first] = add(kv.second, db.contains(kv.first) ? py::object(db[kv.first]) : py::object(zero));
    for (auto kv : db)
      if (!da.contains(kv.first)) out[kv.first] = add(zero, kv.second);
    return out;
  }
  return add(a, b);
}

// Passes ind and then the arrays as positional arguments to _get_by_index, so whatever is given in
// arrays is taken along with the same row indexes.
py::object read_rows(py::handle self, py::handle ind, const std::vector<py::object>& arrays,
                     bool with_props) {
  py::list args;
  args.append(ind);
  for (auto& a : arrays) args.append(a);
  // The guard lives until the function returns, so the whole read runs under dm_lock. Moving the
  // call out of this scope would let it overlap with other holders of that lock.
  LockGuard guard(pool().attr("dm_lock"));
  py::dict kw;
  kw["with_props"] = with_props;
  return self.attr("_get_by_index")(*py::tuple(args), **kw);
}

// Asks the node cache first and reads rows through read_rows on a miss. The remove flag is handed
// to the cache lookup, while with_props matters on a miss alone. Rows read here are returned
// without being put into the cache by this function.
py::object node_data(py::handle self, py::handle node, bool remove, bool with_props) {
  py::object cached = self.attr("_get_node_data_from_cache")(node.attr("node_id"), remove);
  if (!cached.is_none()) return cached;
  py::object got = read_rows(self, node.attr("indexes"), {node.attr("weights")}, with_props);
  // The read has to give exactly a pair: the dataset, then the node's weights for the same rows.
  // The weights become the w field of _NodeData.
  auto parts = vm::unpack(got, 2);
  py::object ds = parts[0];
  return node_data_cls()(ds.attr("ind"), ds.attr("X"), ds.attr("y"), parts[1], ds.attr("props"));
}

// Statistics tables travel as JSON: columns, their dtypes and their values,
// date-times as ISO text.
py::object statistics_to_bytes(py::handle frame) {
  py::object df = py::reinterpret_borrow<py::object>(frame);
  py::list cols = df.attr("columns").attr("tolist")();
  py::list dtypes, data;
  for (py::handle c : cols) {
    py::object col = df[c];
    // The one-letter dtype kind separates the column types JSON cannot hold: "M" is a date-time
    // and "m" a duration. Time-zone-aware date-times also have kind "M".
    std::string kind = py::str(col.attr("dtype").attr("kind"));
    dtypes.append(py::str(col.attr("dtype")));
    if (kind == "M") {
      py::list vals;
      // Missing dates are tested before isoformat is called, so they are stored as JSON null and
      // not as text that looks like a date.
      for (py::handle v : col.attr("tolist")())
        vals.append(vm::truthy(vm::import_attr("pandas", "isna")(v)) ? py::object(py::none())
                                                                      : py::object(v.attr("isoformat")()));
      data.append(vals);
    } else if (kind == "m") {
      data.append(col.attr("astype")("int64").attr("tolist")());
    } else {
      // tolist turns NumPy scalars into Python numbers, which json can write.
      data.append(col.attr("tolist")());
    }
  }
  // The three lists run in parallel: entry j of columns, dtypes and data describes the same
  // column. statistics_from_bytes relies on that.
  py::dict payload;
  payload["columns"] = cols;
  payload["dtypes"] = dtypes;
  payload["data"] = data;
  // With default=str, a value json does not know, such as a timestamp inside an object column, is
  // written as its text and does not raise. It comes back as text too.
  std::string text = py::str(vm::import("json").attr("dumps")(payload, "default"_a = vm::builtins().attr("str")));
  return py::bytes(text);
}

// The statistics as plain data (the dictionary that the bytes form encodes):
// what the tree's JSON dictionary form keeps.
py::object statistics_to_plain(py::handle frame) {
  // Encoding and decoding again leaves nothing but JSON types in the result. statistics_from_bytes
  // accepts this dictionary as well as the bytes.
  return vm::import("json").attr("loads")(statistics_to_bytes(frame));
}

py::object statistics_from_bytes(py::handle data) {
  // A dictionary is taken as the already decoded payload; other input goes through json.loads,
  // which reads both bytes and text.
  py::object payload = PyDict_Check(data.ptr())
                           ? py::reinterpret_borrow<py::object>(data)
                           : py::object(vm::import("json").attr("loads")(py::reinterpret_borrow<py::object>(data)));
  py::object pd = vm::import("pandas");
  py::list cols = payload["columns"], dtypes = payload["dtypes"], values = payload["data"];
  py::dict out;
  for (Py_ssize_t j = 0; j < vm::ssize(cols); ++j) {
    std::string dt = py::str(dtypes[j]);
    py::object col;
    // rfind with start position 0 is a prefix test, needed because the dtype text goes on with a
    // unit and perhaps a time zone, as in "datetime64[ns, UTC]".
    if (dt.rfind("datetime64", 0) == 0) {
      // to_datetime picks its own dtype, so astype brings back the unit or time zone that was
      // recorded.
      col = pd.attr("to_datetime")(values[j]).attr("astype")(dt);
    } else if (dt.rfind("timedelta64", 0) == 0) {
      col = pd.attr("to_timedelta")(values[j], "unit"_a = "ns");
    } else {
      // Passing the recorded dtype stops pandas from inferring one from the values: an int32
      // column would otherwise come back as int64.
      col = pd.attr("array")(values[j], "dtype"_a = dt);
    }
    out[cols[j]] = col;
  }
  py::object df = pd.attr("DataFrame")(out);
  // Selecting by cols fixes the recorded column order. A table without columns is returned as the
  // empty frame it already is.
  if (py::len(cols) > 0) df = df[cols];
  return df;
}

namespace {

// ---------------------------------------------------------------------------
// TreeOptimizedFor

py::list optimized_for_check(py::object optimized_for) {
  // Turns the given purposes into a list and then checks every entry. Text is split at commas and
  // stripped, so "training, cleaning" gives two entries and repeated names stay repeated. Another
  // iterable loses its duplicates. An empty sequence passes and gives an empty list.
  py::list items;
  if (PyUnicode_Check(optimized_for.ptr())) {
    for (py::handle piece : optimized_for.attr("split")(",")) items.append(piece.attr("strip")());
  } else {
    // The set finds repeats and the list keeps the order of first appearance, since a set alone
    // has no stable order: ["cleaning", "training", "cleaning"] becomes ["cleaning", "training"].
    py::set distinct;
    py::list order;
    for (py::handle v : optimized_for) {
      if (!distinct.contains(v)) {
        distinct.add(v);
        order.append(v);
      }
    }
    items = order;
  }
  for (py::handle v : items) {
    std::string s = py::str(v);
    if (s != "training" && s != "cleaning" ) {
      vm::raise(PyExc_ValueError,
                "optimized_for must be one of ('training', 'cleaning'), got " + s);
    }
    // The test above looks at the text form, so an object that merely prints as "training" gets
    // this far. It is refused here because callers expect real strings.
    if (!PyUnicode_Check(v.ptr()))
      vm::raise(PyExc_ValueError, "optimized_for must be one of ('training', 'cleaning'), got " + s);
  }
  return items;
}

// ---------------------------------------------------------------------------
// Node

void node_post_init(py::object self) {
  // The generated dataclass constructor calls this after setting the fields. A node made without
  // an id gets a new one, while a node rebuilt from saved fields keeps its own.
  if (!vm::truthy(self.attr("node_id"))) self.attr("node_id") = uuid_hex();
  py::object nr = self.attr("n_represents");
  // Undoes the pair form written by node_to_dict_lists: [(0, 5), (1, 3)] becomes {0: 5, 1: 3}. If
  // a class appears twice, the last pair wins.
  if (PyList_Check(nr.ptr())) {
    py::dict d;
    for (py::handle pair : nr) {
      auto kv = vm::unpack(pair, 2);
      d[kv[0]] = kv[1];
    }
    self.attr("n_represents") = d;
  }
}

// Sums the per-class counts, so {0: 5, 1: 3} gives 8 and an empty dict gives 0. A count that is
// not a dict is already the total and is returned unchanged.
py::object node_total(py::object self) {
  py::object nr = self.attr("n_represents");
  if (PyDict_Check(nr.ptr())) {
    py::object total = py::int_(0);
    for (auto kv : py::reinterpret_borrow<py::dict>(nr)) {
      PyObject* r = PyNumber_Add(total.ptr(), kv.second.ptr());
      if (!r) throw py::error_already_set();
      total = py::reinterpret_steal<py::object>(r);
    }
    return total;
  }
  return nr;
}

// Builds the saved form of a node. With allow_pickle the arrays stay arrays and the statistics
// become bytes; without it the arrays become lists and the statistics a plain dictionary. The
// fields model, model_err and model_id are not written, so a saved node does not carry its trained
// model.
py::dict node_to_dict_lists(py::object self, py::object allow_pickle) {
  const bool pickle_ok = vm::truthy(allow_pickle);
  auto f_array = [&](py::object v) -> py::object {
    if (v.is_none()) return py::none();
    // A value that is already a list has no tolist method, so it is passed through in both modes.
    if (pickle_ok || PyList_Check(v.ptr())) return v;
    return v.attr("tolist")();
  };
  py::dict out;
  out["indexes"] = f_array(self.attr("indexes"));
  out["weights"] = f_array(self.attr("weights"));
  out["metadata"] = self.attr("metadata");
  // The coreset is asked for its own dictionary form, so the node must have one by now, although
  // the field itself defaults to None.
  out["coreset"] = self.attr("coreset").attr("to_dict")("to_list"_a = !pickle_ok);
  out["dirty"] = self.attr("dirty");
  out["build_indexes"] = f_array(self.attr("build_indexes"));
  out["preprocessed_indexes"] = f_array(self.attr("preprocessed_indexes"));
  out["random_sample_indexes"] = f_array(self.attr("random_sample_indexes"));
  out["node_id"] = self.attr("node_id");
  out["chunk_node_id"] = self.attr("chunk_node_id");
  out["coreset_size"] = self.attr("coreset_size");
  py::object nr = self.attr("n_represents");
  // Per-class counts are saved as a list of pairs because JSON would turn the class keys of a
  // dictionary into text, and class 0 would come back as "0". __post_init__ turns the pairs back
  // into a dict.
  if (PyDict_Check(nr.ptr())) {
    py::list keys, vals;
    for (auto kv : py::reinterpret_borrow<py::dict>(nr)) {
      keys.append(kv.first);
      vals.append(kv.second);
    }
    // Going through a NumPy array and tolist gives plain Python values. It also brings mixed types
    // to a common one: counts 5 and 2.5 come out as 5.0 and 2.5.
    py::list k = np().attr("array")(keys).attr("tolist")();
    py::list v = np().attr("array")(vals).attr("tolist")();
    py::list pairs;
    for (Py_ssize_t i = 0; i < vm::ssize(k); ++i) pairs.append(py::make_tuple(k[i], v[i]));
    out["n_represents"] = pairs;
  } else {
    out["n_represents"] = nr;
  }
  py::object st = self.attr("statistics");
  out["statistics"] = st.is_none() ? py::object(py::none())
                    : pickle_ok  ? statistics_to_bytes(st)
                                 : statistics_to_plain(st);
  return out;
}

std::string node_str(py::object self) {
  return "Node(len(indexes)=" + std::to_string(py::len(self.attr("indexes"))) +
         ", len(build_indexes)=" + std::to_string(py::len(self.attr("build_indexes"))) +
         ") self.n_represents=" + vm::repr(self.attr("n_represents"));
}

// Creates Node as a Python dataclass at run time, with its methods written in C++ and placed in
// the class namespace.
py::object make_node_class(py::module_& m) {
  py::object Any = vm::import_attr("typing", "Any");
  py::object field = vm::import_attr("dataclasses", "field");
  py::list fields;
  // Fields without a default have to come first, since dataclasses refuse a required field after
  // an optional one. The order of this list is also the positional order of the constructor's
  // arguments.
  for (const char* n : {"indexes", "weights", "n_represents"}) fields.append(py::make_tuple(n, Any));
  for (const char* n : {"build_indexes", "random_sample_indexes", "preprocessed_indexes", "model",
                        "model_err", "model_id", "metadata", "coreset"})
    fields.append(py::make_tuple(n, Any, field("default"_a = py::none())));
  fields.append(py::make_tuple("dirty", Any, field("default"_a = false)));
  for (const char* n : {"node_id", "chunk_node_id", "coreset_size", "statistics"})
    fields.append(py::make_tuple(n, Any, field("default"_a = py::none())));

  // A built-in function stored in a class does not bind to the instance when it is looked up.
  // Wrapping it as an instance method makes node.to_dict_lists() pass the node as self.
  auto method = [](py::cpp_function f) {
    return py::reinterpret_steal<py::object>(PyInstanceMethod_New(f.ptr()));
  };
  py::dict ns;
  ns["__doc__"] = py::str("One node of the coreset tree: its coreset rows, weights and counts.");
  ns["to_dict_lists"] = method(py::cpp_function(
      &node_to_dict_lists, py::name("to_dict_lists"), py::arg("self"), py::arg("allow_pickle") = true,
      "The node as a plain dictionary; without allow_pickle its arrays become lists."));
  ns["__post_init__"] =
      method(py::cpp_function(&node_post_init, py::name("__post_init__"), py::arg("self")));
  // property calls its getter with the instance as argument, so this function needs no
  // instance-method wrapper.
  ns["n_represents_total"] = vm::builtins().attr("property")(
      py::cpp_function(&node_total, py::name("n_represents_total"), py::arg("self")));
  ns["__str__"] = method(py::cpp_function(&node_str, py::name("__str__"), py::arg("self")));
  // The namespace must hold __post_init__ when the dataclass is made, because the generated
  // constructor includes the call only if the method exists at that point.
  py::object cls = vm::import("dataclasses").attr("make_dataclass")("Node", fields, "namespace"_a = ns);
  // pickle finds a class by its module and name, so the class has to name this module and also be
  // set on it as Node.
  cls.attr("__module__") = m.attr("__name__");
  m.attr("Node") = cls;
  return cls;
}

// ---------------------------------------------------------------------------
// CoresetTree construction

// The constructor's one declaration: keywords only; unknown keywords are the
// sampling keywords.
vm::Decl tree_init_decl() {
  using vm::Check;
  const bool KO = true;
  return {"__init__",
          {{"self"},
           {"chunk_size", py::none(), KO, Check::int_, "Rows per chunk; each chunk becomes one leaf."},
           {"coreset_size", py::none(), KO, Check::none,
            "Rows of every node's coreset, or a dict of rows per class."},
           {"coreset_cls", py::none(), KO, Check::none, "The coreset class of the nodes."},
           {"coreset_params", py::none(), KO, Check::dict, "Keywords of the coreset class."},
           {"data_manager", py::none(), KO, Check::none, "Where the rows of the tree are stored."},
           {"leaf_factor", py::int_(2), KO, Check::int_, "Nodes merged into one parent."},
           {"tree_data", py::none(), KO, Check::none, "A saved tree to load instead of an empty one."},
           {"sample_all", py::none(), KO, Check::list, "Classes whose rows every coreset takes whole."},
           {"num_cores", py::int_(1), KO, Check::int_, "Workers that build coresets in parallel."},
           {"model_train_function", py::none(), KO, Check::none, "Trains a model on every node."},
           {"model_train_function_params", py::none(), KO, Check::dict,
            "Keywords of model_train_function."},
           {"optimized_for", py::str("training"), KO, Check::str, "'training' or 'cleaning'."},
           {"max_memory_gb", py::none(), KO, Check::int_, "Memory the build may use, in GB."},
           {"is_mutable_coreset_size", py::none(), KO, Check::none,
            "Whether later builds may change the coreset size (default: when no coreset_size is given)."},
           {"save_all", py::none(), KO, Check::none, "Keep every node's rows, not only the coresets."},
           {"is_multitree", py::bool_(false), KO, Check::none, "The tree is one of several."},
           {"build_w_estimation", py::bool_(false), KO, Check::none,
            "Keep what estimating new rows' sensitivities needs."},
           {"_VM_DEBUG_MODE", py::bool_(false), KO}},
          vm::CallWording::compiled,
          "sample_kwargs"};
}

// Receives the arguments in the order of the declaration, with self at v[0], and the undeclared
// keywords in sample_kwargs. The steps depend on each other: the two settings records come first,
// then the coreset class and empty state, then a saved tree, and last the checks that need to know
// whether this is classification.
void tree_init(std::vector<py::object>& v, py::dict& sample_kwargs) {
  // The declaration is allocated once and kept for the life of the process. It holds Python
  // objects as defaults, and destroying them at exit could run after the interpreter has shut
  // down.
  static const vm::Decl& decl = *new vm::Decl(tree_init_decl());
  py::object self = v[0];
  py::dict a;
  // Names the values by their position in the declaration, so the code below does not depend on
  // the order of the parameters.
  for (std::size_t i = 1; i < v.size(); ++i) a[decl.params[i].name] = v[i];

  py::object coreset_cls = a["coreset_cls"];
  py::object coreset_params = a["coreset_params"];
  py::object coreset_size = a["coreset_size"];
  std::string optimized_for = py::str(a["optimized_for"]);

  // 1. The cleaning purpose keeps the most important rows of every node.
  if (optimized_for == "cleaning") {
    // This replaces a deterministic_size given by the caller: the cleaning purpose takes
    // precedence.
    sample_kwargs["deterministic_size"] = py::float_(1.0);
    // Classes whose "unified" algorithm has a cleaning solver say so.
    if (vm::truthy(py::getattr(coreset_cls, "_unified_cleaning_solver", py::bool_(false)))) {
      py::object alg = coreset_params.attr("get")("algorithm", "");
      if (PyObject_RichCompareBool(alg.ptr(), py::str("unified").ptr(), Py_EQ) == 1)
        coreset_params.attr("__setitem__")("solver", "cleaning");
    }
  }
  // 2-3.
  py::object save_all = a["save_all"].is_none() ? py::object(py::bool_(false)) : py::object(a["save_all"]);
  // An explicit value is kept as given. Otherwise a size of 1000 makes the setting False, and None
  // or 0 makes it True. This is decided before a per-class dict is replaced by None below, so {0:
  // 100, 1: 50} still counts as a given size.
  py::object mutable_size = a["is_mutable_coreset_size"];
  if (mutable_size.is_none()) mutable_size = py::bool_(!vm::truthy(coreset_size));
  // 4.
  py::dict tp;
  tp["chunk_size"] = a["chunk_size"];
  tp["num_cores"] = a["num_cores"];
  tp["leaf_factor"] = a["leaf_factor"];
  tp["model_train_function"] = a["model_train_function"];
  tp["model_train_function_params"] = a["model_train_function_params"];
  tp["optimized_for"] = a["optimized_for"];
  tp["max_memory_gb"] = a["max_memory_gb"];
  tp["is_mutable_coreset_size"] = mutable_size;
  tp["save_all"] = save_all;
  // The record class is read through self, so a subclass can supply its own tree_params_cls. The
  // same holds for sample_params_cls.
  self.attr("tree_params") = self.attr("tree_params_cls")(**tp);
  // 5-6.
  if (PyDict_Check(coreset_size.ptr())) {
    // Sizes per class travel as the sampling keyword class_size, and the single size becomes None.
    // The class_size property reads them back from there.
    sample_kwargs["class_size"] = coreset_size;
    coreset_size = py::none();
  }
  self.attr("sample_params") = self.attr("sample_params_cls")(coreset_size, **sample_kwargs);
  // 7-9.
  self.attr("coreset_cls") = coreset_cls;
  self.attr("coreset_params") = coreset_params;
  py::object sample_all = a["sample_all"];
  // None and an empty list are stored as given; a non-empty list becomes a NumPy array.
  if (!sample_all.is_none() && py::len(sample_all) > 0) sample_all = np().attr("array")(sample_all);
  self.attr("sample_all") = sample_all;
  self.attr("data_manager") = a["data_manager"];
  // The empty state is set before tree_data is loaded, so these lines cannot overwrite what the
  // loader stores. The attributes assigned after the load get their values here whether or not a
  // tree was loaded.
  self.attr("_calculated_coreset_size") = py::none();
  // A new tree has one level, the leaves, with no node in it. is_tree_empty looks at the length of
  // that first level.
  py::list tree;
  tree.append(py::list());
  self.attr("tree") = tree;
  self.attr("buffer_node") = py::none();
  self.attr("_nodes_cache") = py::dict();
  self.attr("seen_cleaning_samples") = np().attr("array")(py::list());
  // 10.
  if (vm::truthy(a["tree_data"])) self.attr("_load_tree_data")(a["tree_data"]);
  // 11.
  self.attr("tree_id") = uuid_hex();
  self.attr("is_multitree") = a["is_multitree"];
  self.attr("halvessa") = py::none();
  self.attr("_removed_features") = py::dict();
  self.attr("size") = 0;
  self.attr("build_w_estimation") = a["build_w_estimation"];
  self.attr("_VM_DEBUG_MODE") = a["_VM_DEBUG_MODE"];
  // 12-13.
  bool is_cls;
  // A coreset class that declares its type is judged without creating an object. Otherwise a
  // temporary coreset is built and asked, which needs coreset_cls and coreset_params to be set on
  // self already.
  if (py::hasattr(coreset_cls, "_coreset_type")) {
    is_cls = PyObject_RichCompareBool(coreset_cls.attr("_coreset_type").ptr(),
                                      py::str("classification").ptr(), Py_EQ) == 1;
  } else {
    is_cls = vm::truthy(self.attr("_instantiate_coreset")().attr("is_classification"));
  }
  self.attr("_is_classification") = py::bool_(is_cls);
  // Reads the class_size property, so it is also true when the caller passed class_size directly
  // as a sampling keyword and not as a dict in coreset_size.
  self.attr("_is_multi_coreset_size") = py::bool_(!self.attr("class_size").is_none());
  // 14.
  if (!is_cls) {
    if (vm::truthy(self.attr("_is_multi_coreset_size")))
      vm::raise(PyExc_ValueError, "Multi coreset size is allowed for classification tasks only");
    if (!self.attr("sample_all").is_none())
      vm::raise(PyExc_ValueError, "`sample_all` is allowed only in classification tasks");
  }
}

// ---------------------------------------------------------------------------
// Settings and queries

py::object to_int_or_none(py::object v) {
  // Python's int() does the conversion: 2.7 becomes 2 and "100" becomes 100, while text that is no
  // number raises. None stays None, meaning not set.
  if (v.is_none()) return py::none();
  return vm::builtins().attr("int")(v);
}

// Merges the single coreset size, the tree settings and the sampling keywords into a new dict. A
// key found in two sources raises TypeError, as a repeated keyword does in a Python call, so no
// value silently hides another. Per-class sizes appear under class_size.
py::dict get_params(py::object self) {
  py::dict out;
  out["coreset_size"] = self.attr("sample_params").attr("coreset_size");
  auto merge = [&](py::object src) {
    if (src.is_none()) vm::raise(PyExc_TypeError, "get_params: a parameter source is None");
    for (auto kv : py::dict(src)) {
      if (out.contains(kv.first))
        vm::raise(PyExc_TypeError, "get_params() got multiple values for keyword argument '" +
                                       std::string(py::str(kv.first)) + "'");
      out[kv.first] = kv.second;
    }
  };
  merge(self.attr("tree_params").attr("to_dict")());
  merge(self.attr("sample_params").attr("sample_kwargs"));
  return out;
}

// Counts the tree as empty when it is None, has no levels or has no leaf. Higher levels and the
// buffer node are not looked at.
bool is_tree_empty(py::object self) {
  py::object t = self.attr("tree");
  if (t.is_none() || py::len(t) == 0) return true;
  return py::len(t[py::int_(0)]) == 0;
}

// Levels are numbered from 0 at the leaves, so a tree of three levels gives 2. The result 0 does
// not tell an empty tree from one with leaves alone; use is_tree_empty for that.
int64_t get_max_level(py::object self) {
  if (vm::truthy(self.attr("is_tree_empty")())) return 0;
  return std::max<int64_t>(static_cast<int64_t>(py::len(self.attr("tree"))) - 1, 0);
}

// Looks up a node by level and position. A negative index means the buffer node, whatever the
// level. With root_zero the levels are counted from the top: in a tree of three levels, level 0 is
// then the root level and level 2 the leaves.
py::object tree_get_node(py::object self, py::object level, py::object index, py::object root_zero) {
  vm::check_int("level", level);
  vm::check_int("index", index);
  if (vm::as_i64(index) < 0) return self.attr("_get_or_create_buffer_node")();
  py::list t = self.attr("tree");
  py::list order = t;
  if (vm::truthy(root_zero)) {
    order = py::list();
    // Reverses a new list of the levels; the tree's own list keeps its order.
    for (Py_ssize_t i = py::len(t) - 1; i >= 0; --i) order.append(t[i]);
  }
  // A negative level counts from the end, as in Python, so -1 is the last level of the chosen
  // order. A level out of range raises IndexError.
  PyObject* lvl = PySequence_GetItem(order.ptr(), PyLong_AsSsize_t(level.ptr()));
  if (!lvl) throw py::error_already_set();
  py::object lv = py::reinterpret_steal<py::object>(lvl);
  // The index is not negative here, so for a list the upper bound is enough for direct access.
  // Anything else, including an index past the end, goes to PySequence_GetItem, which raises the
  // usual IndexError. Both branches give a new reference, as the steal below requires.
  PyObject* node = PyList_Check(lv.ptr()) && vm::as_i64(index) < PyList_GET_SIZE(lv.ptr())
                       ? Py_NewRef(PyList_GET_ITEM(lv.ptr(), vm::as_i64(index)))
                       : PySequence_GetItem(lv.ptr(), PyLong_AsSsize_t(index.ptr()));
  if (!node) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(node);
}

py::object instantiate_coreset(py::object self) {
  py::object cp = self.attr("coreset_params");
  py::object cls = self.attr("coreset_cls");
  // Missing and empty parameters both mean a call without keywords, since None cannot be unpacked
  // as keywords.
  if (cp.is_none() || py::len(cp) == 0) return cls();
  return cls(**vm::keywords_copy(cp));
}

}  // namespace

}  // namespace vm::tree

VM_MODULE(tree, m) {
  using namespace vm::tree;
  m.doc() = "The coreset tree: build, updates and retrieval, cleaning samples, presentation.";
  g_module = m.inc_ref().ptr();

  m.attr("DATA_MIX_THRESHOLD_DEFAULT") = py::float_(0.75);
  m.attr("MAX_RATIO_CORESET_SIZE_TO_CHUNK_SIZE") = py::float_(0.6);
  m.attr("BUFFER_NODE_ID") = buffer_node_id();

  // The members are plain strings and not enum values, so they compare equal to the text kept in
  // the tree settings.
  vm::ClassBuilder of(m, "TreeOptimizedFor", py::tuple(), "What a tree is optimised for.");
  of.attr("training", py::str("training"));
  of.attr("cleaning", py::str("cleaning"));
  of.attr("valid_values", py::make_tuple("training", "cleaning"));
  of.def_staticmethod("check", &optimized_for_check, py::arg("optimized_for"),
                    "Checks purposes given as comma-separated text or a sequence; returns them as a list.");
  of.finish();

  // Both record classes are made before the other units register their members, so node_cls() and
  // node_data_cls() already work by then.
  g_node_cls = make_node_class(m).inc_ref().ptr();
  // The field order must match the positional call in node_data: ind, X, y, w, props.
  g_node_data_cls = vm::import("collections")
                        .attr("namedtuple")("_NodeData", py::make_tuple("ind", "X", "y", "w", "props"))
                        .inc_ref()
                        .ptr();
  // As for Node, pickling needs the real module name here and the attribute _NodeData on the
  // module.
  py::handle(g_node_data_cls).attr("__module__") = m.attr("__name__");
  m.attr("_NodeData") = py::handle(g_node_data_cls);

  vm::ClassBuilder cb(m, "CoresetTree", py::tuple(), "A tree of coresets over data seen in chunks.");
  cb.attr("tree_params_cls", vm::import_attr("velmora.core.tree.common", "TreeParams"));
  cb.attr("sample_params_cls", vm::import_attr("velmora.core.tree.common", "SampleParams"));
  // The same function supplies the signature here and the parameter names inside tree_init, so the
  // positions of the values cannot drift from their names.
  cb.def_init_decl(tree_init_decl(), &tree_init, "Keywords of the tree's sampling parameters.");
  cb.def("get_params", &get_params,
         "The tree's settings, its coreset size and its sampling keywords, as one dictionary.");

  auto tp = [](py::object self, const char* name) { return self.attr("tree_params").attr(name); };
  cb.def_property(
      "is_mutable_coreset_size",
      [](py::object self) {
        py::object v = self.attr("tree_params").attr("is_mutable_coreset_size");
        // The exact Python False is the one value that reads as fixed. None, 0 or a NumPy false
        // value read as mutable.
        return !(PyBool_Check(v.ptr()) && v.ptr() == Py_False);
      },
      [](py::object self, py::object v) { self.attr("tree_params").attr("is_mutable_coreset_size") = v; },
      "Whether recomputing the sizes may still change the coreset size.");
  // This and the next two properties are passed on to the data manager, so reading them raises
  // AttributeError while data_manager is None.
  cb.def_property_readonly("n_features", [](py::object self) { return self.attr("data_manager").attr("n_features"); },
                           "The number of features, as the data manager counts them.");
  cb.def_property_readonly("n_instances", [](py::object self) { return self.attr("data_manager").attr("n_instances"); },
                           "The number of rows, as the data manager counts them.");
  cb.def_property_readonly("n_classes", [](py::object self) { return self.attr("data_manager").attr("n_classes"); },
                           "The number of classes, as the data manager counts them.");
  // Settings read as they are from the tree's settings record.
  struct Setting {
    // Stored as a pointer, not a copy, and used by the getter long after registration. The text
    // must therefore live as long as the process, as the string literals below do.
    const char* name;
    const char* doc;
  };
  auto settings = [&](std::initializer_list<Setting> list) {
    // The getter copies tp and the name pointer. Capturing s by reference would leave it dangling
    // once the loop has ended.
    for (const Setting& s : list)
      cb.def_property_readonly(s.name, [tp, name = s.name](py::object self) { return tp(self, name); },
                               s.doc);
  };
  settings({{"optimized_for", "What the tree is optimised for: \"training\" or \"cleaning\"."},
            {"save_all", "Whether every row of a chunk is stored, not only the rows it keeps."},
            {"max_memory_gb", "The memory a build may plan for, in GB (None: the memory available now)."}});
  // Assigning converts the value to an int or keeps None, while the constructor hands its value to
  // the settings record without that conversion.
  cb.def_property(
      "chunk_size", [tp](py::object self) { return tp(self, "chunk_size"); },
      [](py::object self, py::object v) { self.attr("tree_params").attr("chunk_size") = to_int_or_none(v); },
      "The number of rows per chunk.");
  cb.def_property_readonly("is_simple_chunk_size", [](py::object self) {
    return vm::import("velmora.core.tree.utils").attr("is_simple_chunk_size")(self.attr("chunk_size"));
  }, "Whether the chunk size is a positive integer.");
  settings({{"model_train_function", "The function that trains a model on every node, or None."},
            {"model_train_function_params", "The keywords passed to the node model's training, or None."},
            {"num_cores", "The number of cores a build may use."},
            {"leaf_factor", "The number of sons merged into each father."}});
  cb.def_property(
      "coreset_size", [](py::object self) { return self.attr("sample_params").attr("coreset_size"); },
      [](py::object self, py::object v) {
        py::object c = to_int_or_none(v);
        // The size is written to both records to keep them in step; the getter and get_params read
        // the one in sample_params. Sizes per class are left as they are.
        self.attr("tree_params").attr("coreset_size") = c;
        self.attr("sample_params").attr("coreset_size") = c;
      },
      "The coreset size of a node (None when sizes are per class or still to be computed).");
  cb.def_property_readonly("class_size", [](py::object self) {
    return self.attr("sample_params").attr("sample_kwargs").attr("get")("class_size");
  }, "The coreset size per class, or None.");
  cb.def_property_readonly("is_optimized_for_cleaning", [](py::object self) {
    return PyObject_RichCompareBool(self.attr("tree_params").attr("optimized_for").ptr(),
                                    py::str("cleaning").ptr(), Py_EQ) == 1;
  }, "Whether the tree is optimised for cleaning.");
  // Defined as "not cleaning" and not as equal to "training", so another stored value also counts
  // as training.
  cb.def_property_readonly("is_optimized_for_training", [](py::object self) {
    return PyObject_RichCompareBool(self.attr("tree_params").attr("optimized_for").ptr(),
                                    py::str("cleaning").ptr(), Py_NE) == 1;
  }, "Whether the tree is optimised for training.");
  cb.def_property_readonly("sample_kwargs", [](py::object self) { return self.attr("sample_params").attr("sample_kwargs"); },
                           "The further sampling keywords of every node coreset.");
  cb.def_property_readonly("fair", [](py::object self) -> py::object {
    py::object cp = self.attr("coreset_params");
    if (cp.is_none()) return py::none();
    return cp.attr("get")("fair");
  }, "The fairness setting of the coreset keywords, or None.");
  cb.def_property_readonly("buffer", [](py::object self) { return chunk_layer_for_reads(self).attr("get_buffer")(); },
                           "The rows waiting in the chunk layer's buffer, as a Dataset, or None.");
  cb.def_property_readonly("is_classification", [](py::object self) { return self.attr("_is_classification"); },
                           "Whether the tree's coresets are for classification.");

  cb.def("get_buffer_size", [](py::object self) { return chunk_layer_for_reads(self).attr("get_buffer_size")(); },
         "The number of rows waiting in the chunk layer's buffer.");
  cb.def("is_tree_empty", &is_tree_empty, "Whether the tree has no leaf yet.");
  cb.def("get_max_level", &get_max_level,
         "The number of the top level (0 for an empty tree or one of leaves only).");
  cb.def("_get_node", &tree_get_node, py::arg("level"), py::arg("index"), py::arg("root_zero"));
  cb.def_staticmethod("_is_buffer_node", [](py::object node_id) { return is_buffer_id(node_id); },
                      py::arg("node_id"));
  // The starting value for summing counts. Its kind has to match the counts added later: an empty
  // dict for classification, where {} plus {0: 5} gives {0: 5}, and 0 otherwise.
  cb.def("_init_n_represents", [](py::object self) -> py::object {
    if (vm::truthy(self.attr("is_classification"))) return py::dict();
    return py::int_(0);
  });
  cb.def_staticmethod("_add_n_represents",
                      [](py::object a, py::object b) { return add_n_represents(a, b); },
                      py::arg("n_rep1"), py::arg("n_rep2"));
  // Divides a count, or every class's count, by the denominator with true division, so whole
  // numbers become floats: {0: 10, 1: 5} by 2 gives {0: 5.0, 1: 2.5}. The input dict is not
  // changed, and a zero denominator raises for Python numbers.
  cb.def_staticmethod(
      "_divide_n_represents",
      [](py::object n_rep, py::object denominator) -> py::object {
        if (PyDict_Check(n_rep.ptr())) {
          py::dict out;
          for (auto kv : py::reinterpret_borrow<py::dict>(n_rep)) {
            PyObject* r = PyNumber_TrueDivide(kv.second.ptr(), denominator.ptr());
            if (!r) throw py::error_already_set();
            out[kv.first] = py::reinterpret_steal<py::object>(r);
          }
          return out;
        }
        PyObject* r = PyNumber_TrueDivide(n_rep.ptr(), denominator.ptr());
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
      },
      py::arg("n_rep"), py::arg("denominator"));
  // Replaces the list of levels with a new one holding an empty leaf level. The buffer node, the
  // node cache and the tree id are not touched, and code still holding the old list keeps its
  // nodes.
  cb.def("_reset_tree", [](py::object self) {
    py::list t;
    t.append(py::list());
    self.attr("tree") = t;
  });
  // Returns the buffer_node attribute as it stands, None included. tree_get_node comes here for a
  // negative index.
  cb.def("_get_or_create_buffer_node", [](py::object self) { return self.attr("buffer_node"); });
  cb.def("_instantiate_coreset", &instantiate_coreset);

  // The four calls add their members to the same builder, so finish() has to come after them.
  add_build_members(cb, m);
  add_update_members(cb, m);
  add_cleaning_members(cb, m);
  add_presentation_members(cb, m);
  cb.finish();
}

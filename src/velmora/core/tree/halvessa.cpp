// velmora.core.tree.halvessa: the chunk layer of the coreset tree.
//
// A `ChunkLayer` buffers the datasets a build pulls in, cuts full chunks off
// the front of its buffer and turns each into a `ChunkNode`: the chunk's rows
// after automatic preprocessing, with the coreset sensitivities of every
// coreset setting (`ChunkSensitivitiesParams` in, `ChunkSensitivities` out).
// The rows left at the end become the buffer chunk node. Saved chunks can be
// rebuilt into chunk nodes and filtered by a caller's selection function.
// `process` and `rebuild` are lazy: each pull reads and builds one chunk.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "interop/interop.hpp"
#include "interop/iterator.hpp"
#include "interop/random_state.hpp"
#include "tree_keys.hpp"
#include "tree_rows.hpp"

namespace {

// The id that sets the buffer chunk node apart from the chunk nodes cut for leaves. Nodes compare
// their `node_id` with it when they are built and saved, and `rebuild` compares every requested
// chunk id with it, so the text must stay the same wherever it is kept.
const char* const kBufferNodeId = "buffer";

// These helpers look their target up at each call. Loading this module therefore does not import
// the velmora modules named here; their first use does, and a replaced attribute is seen by the
// next call.
py::object np() { return vm::numpy(); }
py::object Dataset() { return vm::import_attr("velmora.data.common", "Dataset"); }
py::object tree_utils() { return vm::import("velmora.core.tree.utils"); }
py::object ThreadPoolManager() { return vm::import_attr("velmora.common", "ThreadPoolManager"); }
py::object uuid_hex() { return vm::tree_rows::new_id(); }

PyObject* module_ptr = nullptr;  // this module, kept for the life of the process

// Reads a class of this module by its public name, so a class replaced on the module is the one
// used. Needs `module_ptr`, which the module's load sets before anything else here can run.
py::object record(const char* name) { return py::handle(module_ptr).attr(name); }

// Uses Python equality, so an id of another type, such as an integer, simply gives false. A
// comparison that itself raises is passed on and not taken for "not the buffer".
bool is_buffer_id(py::handle node_id) {
  py::str b(kBufferNodeId);
  int r = PyObject_RichCompareBool(node_id.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

Py_ssize_t n_rows(py::handle X) {
  return py::int_(X.attr("shape")[py::int_(0)]).cast<Py_ssize_t>();
}

// Lists the fields in the record's own order, None included. `layer_add_to_buffer` pairs the
// fields of two datasets by position and relies on that.
py::list fields_of(py::handle ds) {
  py::list out;
  for (py::handle f : ds) out.append(f);
  return out;
}

// Hands the items over as positional arguments, so `seq` must hold the fields in the order
// `Dataset` declares them. Another Dataset or a plain list of fields both work.
py::object dataset_from(py::handle seq) {
  return Dataset()(*py::tuple(py::reinterpret_borrow<py::object>(seq)));
}

// ---------------------------------------------------------------------------
// exclude_removed

py::object exclude_removed(py::object removed, py::object indices, py::object dataset) {
  // `keep` stays unset when nothing was removed, and the inputs then come back as the same objects
  // without masking. Otherwise it is the inverted membership mask: with removed [3] and indices
  // [2, 3, 4] the mask is [false, true, false], `keep` is [true, false, true] and the indices
  // become [2, 4].
  py::object keep;
  if (!removed.is_none() && py::len(removed) > 0) {
    keep = vm::tree_keys::member_mask(indices, removed).attr("__invert__")();
    indices = vm::tree_keys::flat(indices)[keep];
  }
  // The shape of the result depends on the call: the indices alone without a dataset, else the
  // pair (indices, dataset). The callers in this file pass a dataset and take item 1.
  if (dataset.is_none()) return indices;
  if (keep) {
    py::list fields;
    // One mask cuts every field that is present, which keeps the rows of X, y, the index and the
    // rest aligned. A field that is None stays None, so the positions of the fields do not shift.
    for (py::handle f : dataset) fields.append(f.is_none() ? py::object(py::none()) : py::object(f[keep]));
    dataset = Dataset()(*py::tuple(fields));
  }
  return py::make_tuple(indices, dataset);
}

// ---------------------------------------------------------------------------
// ChunkNode

void chunk_node_init(py::object self, py::object dset, py::object params, py::object node_id,
                     py::object tree_build_params, py::object data_manager) {
  vm::check_dict("tree_build_params", tree_build_params, true);
  // `py::list` keeps an argument that already is a list as the same object and copies only other
  // iterables. The nodes of a layer thus share the layer's settings list, and a change to it shows
  // in all of them. None is not iterable and raises here.
  self.attr("params") = py::list(params);
  self.attr("dset") = dset;
  // Any falsy id, an empty text as well as None, is replaced by a new one.
  self.attr("node_id") = vm::truthy(node_id) ? node_id : uuid_hex();
  self.attr("tree_build_params") = tree_build_params;
  // The element type is given because numpy makes an empty list a float64 array, and joining that
  // with integer index values in `add_indices` would turn them into floats.
  self.attr("indices") = np().attr("array")(py::list(), "dtype"_a = np().attr("int_"));
  self.attr("sensitivities") = py::list();
  self.attr("coresets") = py::list();
  self.attr("data_manager") = data_manager;
}

bool chunk_node_is_buffer(py::object self) { return is_buffer_id(self.attr("node_id")); }

py::object chunk_node_instantiate(py::object self, py::object coreset_cls, py::object coreset_params) {
  // The settings are copied into a keyword dictionary, so the constructor call works on that copy.
  // None or an empty dictionary means a call without arguments.
  py::dict kw = vm::truthy(coreset_params) ? vm::keywords_copy(coreset_params) : py::dict();
  py::object coreset = coreset_cls(**kw);
  // Asked through the Python method, so a subclass that overrides `is_buffer` also decides whether
  // its coreset runs in safe mode.
  if (vm::truthy(self.attr("is_buffer")())) coreset.attr("safe_mode") = true;
  return coreset;
}

py::list feature_names_of(py::handle dm) {
  py::list names;
  for (py::handle f : dm.attr("data_params").attr("features")) names.append(f.attr("name"));
  return names;
}

py::object passes_unchanged() { return vm::import_attr("velmora.data.quenfold", "_passes_unchanged"); }

py::object empty_rows() { return vm::tree_rows::no_rows(); }

// Whether the chunk node leaves its sensitivities to its leaf's build: a node
// that a tree's chunk layer made for a build (`_defer_sensitivities`), of a
// coreset class that offers its native one-step build.
bool defers_sensitivities(py::handle self, py::handle coreset) {
  // The flag is optional: `layer_create_node` sets it on some nodes, and nodes made by
  // `layer_rebuild_node` or directly do not get it there. A failed lookup leaves a Python error
  // set, which must be cleared before this returns or a later, unrelated call would seem to fail.
  PyObject* flag = PyObject_GetAttrString(self.ptr(), "_defer_sensitivities");
  if (!flag) {
    PyErr_Clear();
    return false;
  }
  // Only the object True itself switches the delay on; 1 or a non-empty text does not. The
  // comparison is by address, so it is done before the reference is given back.
  const bool on = flag == Py_True;
  Py_DECREF(flag);
  if (!on) return false;
  static PyObject* const key = PyUnicode_InternFromString("_native_sensitivity");
  // Looks along the class and its bases but not in the instance, and returns the raw class
  // attribute. The reference is borrowed and a miss sets no error, so there is nothing to release
  // or clear. Only a tuple counts as an offer.
  PyObject* offer = _PyType_Lookup(Py_TYPE(coreset.ptr()), key);
  return offer && PyTuple_Check(offer);
}

// What a leaf's build takes from a chunk record besides its four fields,
// kept as plain attributes of the record (no fields: equality and the text
// form leave them out):
//   `_chunk_coreset`  the chunk's coreset object; the record's `coreset`
//                     field reads as its dictionary form, made on first read;
//   `_chunk_rows`     (X, y) while the chunk leaves the sensitivities to the
//                     leaf's build; the first read of `coreset` computes them
//                     on these rows;
//   `_unchanged_rows` (X, y) found to pass preprocessing unchanged, so the
//                     leaf made of these very arrays need not scan them again.
void set_private(py::handle record, const char* name, py::handle value) {
  // The generic setter goes past any `__setattr__` of the record's class and puts the value in the
  // instance's `__dict__`, which is where `sensitivities_coreset_get` looks for these names.
  if (PyObject_GenericSetAttr(record.ptr(), py::str(name).ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// Works through the settings in order and appends one record per setting to `coresets`. Each pass
// reads `self.dset` again, and each pass replaces it, so a later setting starts from the rows the
// earlier one left. Changing the order of the settings can therefore change what the later ones
// see.
py::object chunk_node_build(py::object self) {
  py::object Sens = record("ChunkSensitivities");
  py::object dm = self.attr("data_manager");
  py::list params = self.attr("params");
  // Without settings nothing is preprocessed: the node keeps its rows exactly as given and has no
  // records.
  if (py::len(params) == 0) return self;
  // The data settings every setting's rows take, read once per chunk (a
  // fresh encoding configuration for every setting).
  py::object dpi = dm.attr("data_params_internal");
  py::object dp = dm.attr("data_params");
  py::object categorical = dpi.attr("categorical_features_");
  py::object missing = dpi.attr("aggregated_missing_replacements");
  py::object below = dp.attr("drop_rows_below"), above = dp.attr("drop_cols_above");
  py::list names = feature_names_of(dm);
  py::list coresets = self.attr("coresets");
  for (py::handle cor_params : params) {
    py::object coreset = self.attr("_instantiate_coreset")(cor_params.attr("coreset_cls"),
                                                          cor_params.attr("coreset_params"));
    // The encoding configuration gets the seed found in this setting's coreset parameters, so the
    // encoding and the coreset of one setting are built from the same seed.
    py::object cat_cfg = vm::with_build_seed(dm.attr("cat_encoding_config_clear")(),
                                             vm::build_seed_of(cor_params.attr("coreset_params")));
    py::object dset = self.attr("dset");
    py::object X = dset.attr("X"), y = dset.attr("y");
    // Rows the chunk layer already preprocessed (float, every cell finite,
    // no categorical feature) come out of a processor as they went in: one
    // scan decides it, and the leaf takes them as they are.
    if (vm::truthy(passes_unchanged()(X, y, categorical, cat_cfg, missing, below, above))) {
      // The rows as a processor leaves them: the same arrays, in a new record.
      self.attr("dset") = dset.attr("_replace")("X"_a = X, "y"_a = y, "ind"_a = dset.attr("ind"),
                                                "props"_a = dset.attr("props"));
      // Nothing is dropped on this road, so the removed rows are empty and the feature count is
      // that of all names. The record must exist before `_chunk_coreset` is set: its generated
      // constructor assigns `coreset`, and that setter deletes both `_chunk_coreset` and
      // `_chunk_rows`.
      py::object rec = Sens("params"_a = cor_params, "removed_rows"_a = empty_rows(), "no_features"_a = py::len(names));
      set_private(rec, "_chunk_coreset", coreset);
      set_private(rec, "_unchanged_rows", py::make_tuple(X, y));
      // A leaf of a tree whose coreset class computes its sensitivities and
      // draws in one native step computes them in its own build, on these
      // very rows.
      if (defers_sensitivities(self, coreset)) set_private(rec, "_chunk_rows", py::make_tuple(X, y));
      else coreset.attr("compute_sensitivities")("X"_a = X, "y"_a = y);
      coresets.append(rec);
      continue;
    }
    py::object DAP = vm::import_attr("velmora.data.quenfold", "DataAutoProcessor");
    py::object proc = DAP("X"_a = X, "y"_a = y, "ind"_a = dset.attr("ind"), "props"_a = dset.attr("props"),
                          "categorical_features"_a = categorical, "feature_names"_a = names,
                          "cat_encoding_config"_a = cat_cfg, "missing_replacement"_a = missing,
                          "drop_rows_below"_a = below, "drop_cols_above"_a = above);
    py::object X_processed = proc.attr("handle_missing_and_categorical_encoding")("sparse_threshold"_a = 0);
    // X, y, index and props are taken from the processor together, after it has run, so they
    // describe the same rows. A mix of old and new fields would break the row alignment as soon as
    // a row is dropped.
    self.attr("dset") = dset.attr("_replace")("X"_a = proc.attr("X"), "y"_a = proc.attr("y"),
                                              "ind"_a = proc.attr("ind"),
                                              "props"_a = proc.attr("props"));
    py::object y_processed = proc.attr("get_processed_arrays")()[py::int_(0)];
    // The sensitivities are computed on the encoded X that the processor returned, while `dset`
    // keeps the processor's own `X`. This road never leaves them to the leaf's build, whatever
    // `defers_sensitivities` would say.
    coreset.attr("compute_sensitivities")("X"_a = X_processed, "y"_a = y_processed);
    py::object rec = Sens("params"_a = cor_params, "removed_rows"_a = proc.attr("removed_rows"),
                          "no_features"_a = py::len(proc.attr("feature_names")));
    set_private(rec, "_chunk_coreset", coreset);
    coresets.append(rec);
  }
  return self;
}

// The `coreset` field of a chunk record: the value assigned, or the
// dictionary form of the chunk's coreset, made on first read.
py::object sensitivities_coreset_get(py::object rec) {
  // Works on the instance dictionary directly, because reading `rec.coreset` here would call this
  // getter again. A record is in one of three states: it holds a coreset object (with or without
  // rows still to compute), it holds a finished `_coreset` value, or it holds neither and reads as
  // None.
  py::dict d = rec.attr("__dict__");
  if (d.contains("_chunk_coreset")) {
    py::object c = d["_chunk_coreset"];
    if (d.contains("_chunk_rows")) {
      py::tuple rows = d["_chunk_rows"];
      // The rows are forgotten only after the computation has succeeded. If it raises, both
      // private entries are still there and the next read tries again.
      c.attr("compute_sensitivities")("X"_a = rows[0], "y"_a = rows[1]);
      PyDict_DelItemString(d.ptr(), "_chunk_rows");
    }
    // The dictionary form is stored and the coreset object dropped, so later reads return this
    // same dictionary. Code that wants the live object through `_chunk_coreset` has to take it
    // before anything reads `coreset`.
    d["_coreset"] = c.attr("to_dict")("with_important"_a = true, "use_keep_selected_only"_a = false);
    PyDict_DelItemString(d.ptr(), "_chunk_coreset");
  }
  return d.contains("_coreset") ? py::object(d["_coreset"]) : py::object(py::none());
}

// An assigned value wins over pending work: without deleting the two private entries the next read
// would build the dictionary form of the old coreset and overwrite the value. The dataclass
// constructor comes through here too, with None by default.
void sensitivities_coreset_set(py::object rec, py::object value) {
  py::dict d = rec.attr("__dict__");
  d["_coreset"] = value;
  for (const char* k : {"_chunk_coreset", "_chunk_rows"})
    if (d.contains(k)) PyDict_DelItemString(d.ptr(), k);
}

void chunk_node_save(py::object self, py::object data_manager, py::object save_all) {
  py::object node_id = self.attr("node_id");
  bool is_buffer = is_buffer_id(node_id);
  // With `save_all` the index values are replaced by None, which stands for all rows of the chunk.
  // Otherwise `indices` names the rows to keep, and for a node to which nothing was added that is
  // an empty array.
  data_manager.attr("save_selected_samples_async")(
      self.attr("dset"), vm::truthy(save_all) ? py::object(py::none()) : py::object(self.attr("indices")), node_id,
      "is_buffer"_a = is_buffer);
}

void chunk_node_add_indices(py::object self, py::object indices) {
  // None counts as nothing collected yet and is replaced; otherwise the new values go after the
  // present ones. Repeated values are not filtered out here.
  py::object cur = self.attr("indices");
  if (cur.is_none()) self.attr("indices") = indices;
  else self.attr("indices") = vm::rows::concat(py::list(py::make_tuple(cur, indices)));
}

// ---------------------------------------------------------------------------
// ChunkLayer: construction and buffer

void layer_init(py::object self, py::object data_manager, py::object chunk_corset_params,
                py::object chunk_size, py::object parent, py::object chunk_index) {
  vm::check_int("chunk_size", chunk_size, true);
  vm::check_int("chunk_index", chunk_index, true);
  // `build_params` stays None until `process` has taken in its first dataset, and
  // `_print_progress` reads it as a dictionary.
  self.attr("build_params") = py::none();
  self.attr("chunk_corset_params") = chunk_corset_params;
  self.attr("buffer") = py::none();
  self.attr("chunk_size") = chunk_size;
  self.attr("data_manager") = data_manager;
  self.attr("parent") = parent;
  // A given index lets the numbering go on from earlier chunks; without one it starts at 0.
  self.attr("chunk_index") = chunk_index.is_none() ? py::int_(0) : py::int_(chunk_index);
}

bool layer_has_buffer(py::object self) {
  // A buffer that is a Dataset may still be empty. Cutting 200 rows into two chunks of 100 leaves
  // a Dataset of zero-row arrays, not None, so callers must ask this method and not test the
  // attribute.
  py::object b = self.attr("buffer");
  if (b.is_none()) return false;
  py::object X = b.attr("X");
  if (X.is_none()) return false;
  return n_rows(X) > 0;
}

py::int_ layer_buffer_size(py::object self) {
  if (!vm::truthy(self.attr("has_buffer")())) return py::int_(0);
  return py::int_(n_rows(self.attr("buffer").attr("X")));
}

// Returns the buffered rows after leaving out removed ones in two passes, first those the storage
// reports, then those the parent tree remembers. The buffer itself is not changed. If neither pass
// has anything to remove, the result is the buffer object itself, so writing into its arrays
// writes into the buffer.
py::object layer_get_buffer(py::object self) {
  if (!vm::truthy(self.attr("has_buffer")())) return py::none();
  // Storage that keeps no list of removed rows (the in-memory manager),
  // or that holds nothing yet (a first build that failed before its first
  // save), has removed none.
  py::object removed = py::none();
  try {
    removed = self.attr("data_manager").attr("get_removed")();
  } catch (py::error_already_set& e) {
    // Only these two errors mean "nothing removed". Any other failure is passed on, since
    // swallowing it would bring removed rows back unnoticed.
    if (!e.matches(PyExc_NotImplementedError) && !e.matches(PyExc_FileNotFoundError)) throw;
  }
  py::object b = self.attr("buffer");
  py::object out = exclude_removed(removed, b.attr("ind"), b)[py::int_(1)];
  // Rows the tree removed, also where storage keeps no record of them (SQLite).
  py::object parent = vm::getattr_or_none(self, "parent");
  // Both the parent and its `_removed_samples` are optional, so a layer used without a tree skips
  // the second pass.
  py::object by_tree = parent.is_none() ? py::object(py::none()) : vm::getattr_or_none(parent, "_removed_samples");
  if (by_tree.is_none() || py::len(by_tree) == 0) return out;
  return exclude_removed(by_tree, out.attr("ind"), out)[py::int_(1)];
}

void layer_set_buffer(py::object self, py::object buffer) {
  self.attr("buffer") = buffer.is_none() ? py::object(py::none()) : dataset_from(buffer);
}

// Joins the new rows behind the buffered ones field by field, so chunks, which are cut from the
// front, follow the order of arrival. With 30 rows waiting and 50 arriving the buffer holds 80,
// the old 30 first.
void layer_add_to_buffer(py::object self, py::object dataset) {
  py::object contents;
  if (vm::truthy(self.attr("has_buffer")())) {
    py::list have = fields_of(self.attr("buffer"));
    py::list add = fields_of(dataset);
    // Used only for the error text, and indexed by field position. The list must follow the field
    // order of `Dataset`, and a field added there needs its name here as well.
    static const char* names[] = {"ind", "X", "y", "props", "orig", "orig_target"};
    py::list joined;
    for (Py_ssize_t i = 0; i < vm::ssize(have); ++i) {
      py::object h = have[i];
      // A dataset with fewer fields than the buffer is treated as if the missing ones were None:
      // accepted where the buffer has None too, refused where the buffer holds data.
      py::object a = i < vm::ssize(add) ? py::object(add[i]) : py::none();
      if (a.is_none()) {
        if (!h.is_none())
          vm::raise(PyExc_ValueError,
                    std::string("Every dataset of a build must carry the same fields: the buffer "
                                "holds '") + names[i] + "' and the new dataset does not");
        joined.append(py::none());
        continue;
      }
      // A field the buffer lacks cannot be joined (numpy refuses None).
      joined.append(np().attr("concatenate")(py::make_tuple(h, a), "axis"_a = 0));
    }
    contents = Dataset()(*py::tuple(joined));
  } else {
    contents = dataset_from(dataset);
  }
  self.attr("buffer") = contents;
  // Called after the buffer has been replaced, so the parent sees the new rows. It also means that
  // adding rows, and with it `process`, needs a parent with this method, though the constructor
  // allows None.
  self.attr("parent").attr("update_build_params")();
}

// The result goes through `set_buffer`, so if all rows are dropped a Dataset with zero rows
// remains, which `has_buffer` reports as empty.
void layer_remove_from_buffer(py::object self, py::object indices) {
  if (!vm::truthy(self.attr("has_buffer")())) return;
  py::object b = self.attr("buffer");
  self.attr("set_buffer")(exclude_removed(indices, b.attr("ind"), b)[py::int_(1)]);
}

void layer_update_buffer(py::object self, py::object indices, py::object X, py::object y) {
  if (!vm::truthy(self.attr("has_buffer")())) return;
  py::object b = self.attr("buffer");
  // The aligned result is a pair of groups: item 1 holds index, X and y of the update, matched to
  // the buffer's index values. The order matters, because the masked writes below give the k-th
  // value to the k-th matching buffer row.
  py::object aligned = vm::import_attr("velmora.core.helpers", "align_arrays_by_key")(
      py::make_tuple(b.attr("ind")), py::make_tuple(indices, X, y));
  auto parts = vm::unpack(aligned, 2);
  auto upd = vm::unpack(parts[1], 3);
  py::object mask = vm::tree_keys::member_mask(b.attr("ind"), upd[0]);
  // The write goes into the buffer's existing arrays, so whoever shares them sees the new values.
  // A part given as None is left untouched, which allows updating only the targets or only the
  // features.
  if (!upd[2].is_none()) b.attr("y").attr("__setitem__")(mask, upd[2]);
  if (!upd[1].is_none()) b.attr("X").attr("__setitem__")(mask, upd[1]);
}

// ---------------------------------------------------------------------------
// Chunk nodes of the layer

py::object layer_rebuild_node(py::object self, py::object dset, py::object node_id) {
  // The node is not flagged with `_defer_sensitivities`, so `build` computes its sensitivities at
  // once and the rebuilt node is complete when returned.
  py::object node = record("ChunkNode")(
      dset, self.attr("chunk_corset_params"), node_id, "data_manager"_a = self.attr("data_manager"));
  return node.attr("build")();
}

py::object layer_create_node(py::object self, py::object dset, py::object node_id,
                             py::object leaf_node_index) {
  const auto t0 = std::chrono::steady_clock::now();
  py::object node = record("ChunkNode")(
      "dset"_a = dset, "params"_a = self.attr("chunk_corset_params"), "node_id"_a = node_id,
      "data_manager"_a = self.attr("data_manager"));
  // Chunks a tree builds into leaves leave the sensitivities to the leaf's
  // one-step build where the coreset class offers it.
  if (!self.attr("parent").is_none() && vm::truthy(self.attr("_defer_sensitivities")))
    node.attr("_defer_sensitivities") = py::bool_(true);
  node = node.attr("build")();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  py::object verbose = self.attr("data_manager").attr("verbose");
  // The buffer node is made without a leaf index and so prints no progress line. For a chunk that
  // leaves its sensitivities to the leaf, the printed time does not contain them.
  if ((verbose > py::int_(0)) && !leaf_node_index.is_none())
    self.attr("_print_progress")(secs, leaf_node_index);
  return node;
}

void layer_print_progress(py::object self, py::object chunk_build_time, py::object leaf_node_index) {
  std::string chunks;
  py::object n_instances = self.attr("data_manager").attr("n_instances");
  const int64_t idx = vm::as_i64(leaf_node_index);
  if (!n_instances.is_none()) {
    py::object bp = self.attr("build_params");
    // The total is left out when the number of instances is unknown or the chunk size is 0, and
    // the second test also prevents a division by zero. The division rounds down: 1050 instances
    // in chunks of 100 give 10, so index 9 prints "#10 out of 10 chunks", while index 10 prints
    // "#11" without a total.
    py::object cs = bp.attr("get")("chunk_size", 0);
    if ((cs > py::int_(0))) {
      PyObject* q = PyNumber_FloorDivide(n_instances.ptr(), py::object(bp["chunk_size"]).ptr());
      if (!q) throw py::error_already_set();
      py::object est = py::reinterpret_steal<py::object>(q);
      if ((py::int_(idx + 1) <= est))
        chunks = " out of " + std::string(py::str(est)) + " chunks";
    }
  }
  std::string ct = py::str(vm::import("time").attr("strftime")("%Y-%m-%d %H:%M:%S"));
  std::string secs = py::str(py::str("{:.3f}").attr("format")(chunk_build_time));
  // The build time is shown in colour only on a terminal; a log file or a
  // notebook cell capturing the stream gets plain text.
  py::object out = vm::import("sys").attr("stdout");
  bool tty = false;
  if (!out.is_none() && py::hasattr(out, "isatty")) {
    // A stream whose `isatty` raises is treated as no terminal, so printing progress cannot fail a
    // build for that reason.
    try {
      tty = vm::truthy(out.attr("isatty")());
    } catch (py::error_already_set&) {
      tty = false;
    }
  }
  const std::string timing = "(chunk was built in " + secs + " seconds)";
  std::string line = ct + " Completed chunk #" + std::to_string(idx + 1) + chunks + ", " +
                     (tty ? "\x1b[33m" + timing + "\x1b[00m" : timing);
  vm::builtins().attr("print")(line);
}

py::object first_dtype(py::object self) {
  // Only the first coreset setting is asked. Missing settings, None in place of them, or
  // parameters without a "dtype" entry all end at float32, because every Python error raised on
  // the way is dropped. The value serves the memory estimate in `layer_get_from_buffer`.
  try {
    py::object params = self.attr("chunk_corset_params");
    py::object first = params[py::int_(0)];
    py::object cp = first.attr("coreset_params");
    if (vm::truthy(cp.attr("__contains__")("dtype"))) return cp["dtype"];
  } catch (py::error_already_set&) {
  }
  return py::str("float32");
}

// Cuts chunks off the buffer, one per pull. With one job the node is built during the pull and
// returned; with more, the chunk is queued and the pull returns None, the node reaching the caller
// only through the callback. An empty `py::object` ends the iteration, so it must not be confused
// with `py::none()`.
py::object layer_get_from_buffer(py::object self, py::object after_create_leaf_node) {
  struct State {
    bool started = false;
    bool ignore_chunk_size = false;
    py::object dtype;
  };
  // Held by shared pointer so that copies of the callable go on from the same state.
  auto st = std::make_shared<State>();
  return vm::make_iterator([self, after_create_leaf_node, st]() -> py::object {
    if (!st->started) {
      st->started = true;
      py::object cs = self.attr("chunk_size");
      bool zero = !cs.is_none() && PyObject_RichCompareBool(cs.ptr(), py::int_(0).ptr(), Py_EQ) == 1;
      // A chunk size that is neither simple nor zero cuts nothing: the iterator ends at once and
      // the rows stay in the buffer, where they can become the buffer node.
      if (!vm::truthy(tree_utils().attr("is_simple_chunk_size")(cs)) && !zero) return py::object();
      st->ignore_chunk_size = zero;
      st->dtype = first_dtype(self);
    }
    while (true) {
      if (!vm::truthy(self.attr("has_buffer")())) return py::object();
      py::object buf = self.attr("buffer");
      py::object chunk;
      if (st->ignore_chunk_size) {
        // Chunk size 0 takes the whole buffer as one chunk. As `process` empties this iterator
        // after each dataset, every dataset with rows then becomes a chunk of its own. The buffer
        // is cleared first, or the same rows would come back at the next pull.
        chunk = buf;
        self.attr("buffer") = py::none();
      } else {
        py::object cs = self.attr("chunk_size");
        const int64_t size = vm::as_i64(cs);
        // Too few rows for a full chunk end the iteration and stay for the next dataset. With 250
        // rows and size 100 two pulls cut chunks, and the third finds 50 rows and stops.
        if (n_rows(buf.attr("X")) < size) return py::object();
        py::list head, tail;
        for (py::handle f : buf) {
          if (f.is_none()) {
            head.append(py::none());
            tail.append(py::none());
          } else {
            head.append(f[py::slice(py::none(), py::int_(size), py::none())]);
            tail.append(f[py::slice(py::int_(size), py::none(), py::none())]);
          }
        }
        chunk = Dataset()(*py::tuple(head));
        // The rest is stored before the node is built, so a row is never both in a chunk and in
        // the buffer.
        self.attr("buffer") = Dataset()(*py::tuple(tail));
      }
      py::object n_jobs = self.attr("data_manager").attr("n_jobs");
      const bool pool_road = !n_jobs.is_none() && (n_jobs > py::int_(1));
      py::object index = self.attr("chunk_index");
      if (!pool_road) {
        py::object node = self.attr("_create_node")(chunk, "leaf_node_index"_a = index);
        // On this road the callback gets None as the index, since nodes are made in order.
        // `chunk_index` moves on only after the callback has returned, so a build or callback that
        // raises leaves the number unchanged.
        if (!after_create_leaf_node.is_none()) after_create_leaf_node(node, py::none());
        self.attr("chunk_index") = (index + py::int_(1));
        return node;
      }
      py::object cb = after_create_leaf_node;
      py::object layer = self;
      // Chunks wait here from their queuing until a task takes them: after a
      // failed build the tree puts those that no task took back in the buffer.
      py::object queued = vm::getattr_or_none(self, "_queued_chunks");
      if (queued.is_none()) {
        queued = py::dict();
        self.attr("_queued_chunks") = queued;
      }
      // Entered before the task is added, because a task may start as soon as the pool knows of
      // it, and its first step is to take this entry out again.
      queued[index] = chunk;
      py::cpp_function create_leaf(
          [layer, cb, queued](py::object buff, py::object leaf_node_index) {
            queued.attr("pop")(leaf_node_index, py::none());
            // The arguments go by position as dataset, node id and leaf index. The id None makes
            // the node draw a new one. The callback gets the index here, as tasks may finish in
            // another order than they were queued.
            py::object node = layer.attr("_create_node")(buff, py::none(), leaf_node_index);
            if (!cb.is_none()) cb(node, leaf_node_index);
          },
          py::name("_create_leaf_node"), py::arg("buff"), py::arg("leaf_node_index"));
      py::object dtype = st->dtype;
      py::cpp_function check_memory(
          [dtype](py::object buff, py::object) {
            py::object X = buff.attr("X");
            py::object n_features = X.attr("shape")[py::int_(1)];
            py::object mbs = tree_utils().attr("evaluate_max_batch_size")(
                "n_features"_a = n_features, "available"_a = true, "dtype"_a = dtype);
            // A chunk with more rows than the estimate allows is held back only while other tasks
            // run and may free memory. With none running it is let through, since otherwise a
            // chunk that never fits would wait forever.
            bool too_big = (mbs < py::int_(n_rows(X)));
            if (too_big && vm::truthy(ThreadPoolManager()().attr("has_running_tasks")())) return false;
            return true;
          },
          py::name("_check_memory_available"), py::arg("buff"), py::arg("leaf_node_index"));
      ThreadPoolManager()().attr("add_to_queue")(create_leaf, check_memory, 0, chunk, index);
      // Raised right after queuing, without waiting for the task, so that the next chunk gets its
      // own number and its own key in `_queued_chunks`.
      self.attr("chunk_index") = (index + py::int_(1));
      return py::none();
    }
  });
}

py::object layer_create_buffer_node(py::object self, py::object after_create_leaf_node) {
  if (!vm::truthy(self.attr("has_buffer")())) return py::none();
  // The node gets a new record of the buffer's fields, so when its build replaces `dset` the
  // layer's buffer is unaffected. The rows also stay in the buffer, and a later `process` adds new
  // ones behind them. This node is built during the call even when several jobs are set.
  py::object node = self.attr("_create_node")(dataset_from(self.attr("buffer")), py::str(kBufferNodeId));
  if (vm::truthy(after_create_leaf_node)) after_create_leaf_node(node, py::none());
  return node;
}

int64_t bytes_of(py::handle a) {
  // Counts the array's elements only: 1000 rows of 20 float32 values give 20000 * 4 = 80000 bytes.
  // For an object array that is the size of the references, not of what they point to.
  return vm::as_i64(a.attr("size")) * vm::as_i64(a.attr("dtype").attr("itemsize"));
}

py::object layer_process(py::object self, py::object dsets, py::object create_buffer,
                         py::object is_classification, py::object after_create_leaf_node) {
  struct State {
    bool started = false, finished_input = false, buffer_done = false;
    py::object it, inner;
    int64_t size_bytes = 0, n_feat_orig = 0, n_samples = 0;
    py::object targets;
  };
  auto st = std::make_shared<State>();
  // Runs as a small state machine over pulls: first hand out what the current dataset's chunk
  // iterator still gives, then read the next dataset into the buffer and open a new chunk
  // iterator, and after the last dataset give the buffer node once. Nothing is read before the
  // first pull, so a `dsets` that cannot be iterated also fails only then.
  return vm::make_iterator([=]() -> py::object {
    if (!st->started) {
      st->started = true;
      st->it = py::reinterpret_steal<py::object>(PyObject_GetIter(dsets.ptr()));
      if (!st->it) throw py::error_already_set();
      st->targets = np().attr("array")(py::list());
    }
    while (true) {
      // The chunks of one dataset are used up before the next dataset is read, so input is not
      // loaded ahead of the caller. With several jobs the items passed on here are None, one per
      // queued chunk.
      if (st->inner) {
        PyObject* item = PyIter_Next(st->inner.ptr());
        if (item) return py::reinterpret_steal<py::object>(item);
        if (PyErr_Occurred()) throw py::error_already_set();
        st->inner = py::object();
      }
      if (st->finished_input) {
        if (st->buffer_done) return py::object();
        // Set before the node is built, so the pull after it ends the iteration.
        st->buffer_done = true;
        if (vm::truthy(create_buffer) && vm::truthy(self.attr("has_buffer")())) {
          py::object node = self.attr("create_buffer_node")(after_create_leaf_node);
          return node;
        }
        return py::object();
      }
      PyObject* raw = PyIter_Next(st->it.ptr());
      // A null result means either the end of the input or an error raised by it. Without the
      // check, a failing source would look like a finished one and the build would go on with part
      // of the data.
      if (!raw) {
        if (PyErr_Occurred()) throw py::error_already_set();
        st->finished_input = true;
        continue;
      }
      py::object ds = dataset_from(py::reinterpret_steal<py::object>(raw));
      py::object y = ds.attr("y");
      // The distinct targets are merged over all datasets of this run, since a class may first
      // appear in a late one. With targets [0, 1] and then [1, 2] the count goes from 2 to 3.
      if (!y.is_none() && vm::truthy(is_classification))
        st->targets = vm::tree_keys::merge_distinct(st->targets, y);
      for (py::handle f : ds)
        if (!f.is_none()) st->size_bytes += bytes_of(f);
      py::object X = ds.attr("X");
      int64_t n_features = vm::as_i64(X.attr("shape")[py::int_(1)]);
      py::object orig = ds.attr("orig");
      if (!orig.is_none()) st->n_feat_orig = vm::as_i64(orig.attr("shape")[py::int_(1)]);
      // Sample and byte totals grow over the run and begin at zero for every `process` call, so
      // rows already waiting in the buffer are not counted. The feature count, in contrast, is
      // that of the latest dataset.
      st->n_samples += static_cast<int64_t>(py::len(ds.attr("ind")));
      self.attr("_add_to_buffer")(ds);
      py::dict bp;
      bp["number_of_features"] = n_features;
      bp["number_of_features_orig"] = st->n_feat_orig;
      bp["number_of_samples"] = st->n_samples;
      bp["chunk_size"] = self.attr("chunk_size");
      bp["targets_unique_count"] =
          vm::truthy(is_classification) ? py::int_(py::len(st->targets)) : py::int_(0);
      bp["size_bytes"] = st->size_bytes;
      // A text with the size in units of 1048576 bytes: 3145728 bytes give "3.0".
      bp["size_MB"] = py::str(py::repr(py::float_(double(st->size_bytes) / 1048576.0)));
      // Must be set before the chunk iterator is pulled, because building a node may print
      // progress, which reads the chunk size from here.
      self.attr("build_params") = bp;
      st->inner = py::reinterpret_steal<py::object>(
          PyObject_GetIter(self.attr("_get_from_buffer")(after_create_leaf_node).ptr()));
      if (!st->inner) throw py::error_already_set();
    }
  });
}

// ---------------------------------------------------------------------------
// Saved chunks

// Rows saved under one chunk id. Storage without per-chunk reads (the SQL
// managers) is read by the index values the tree keeps for that chunk.
py::object read_chunk_rows(py::object self, py::object chunk_id, bool with_props);

// The rows of a saved chunk without those the tree removed: storage that
// keeps no record of removals (SQLite) still returns them.
py::object read_chunk(py::object self, py::object chunk_id, bool with_props) {
  py::object data = read_chunk_rows(self, chunk_id, with_props);
  py::object parent = vm::getattr_or_none(self, "parent");
  py::object removed = parent.is_none() ? py::object(py::none()) : vm::getattr_or_none(parent, "_removed_samples");
  // None from the storage is passed on as it is, since there is no index to compare with the
  // removed values.
  if (removed.is_none() || py::len(removed) == 0 || data.is_none()) return data;
  return exclude_removed(removed, data.attr("ind"), data)[py::int_(1)];
}

py::object read_chunk_rows(py::object self, py::object chunk_id, bool with_props) {
  py::object dm = self.attr("data_manager");
  py::object parent = self.attr("parent");
  // The rows of the leaf (or buffer node) built from this chunk, by index.
  auto by_index = [&]() -> py::object {
    // An empty `py::object` means that no matching node was found, which callers tell apart from
    // any value the storage returns, None included.
    if (parent.is_none() || !py::hasattr(parent, "tree")) return py::object();
    py::object ind;
    // Level 0 of the tree holds the leaves, and its places may be None. The search stops at the
    // first leaf with this chunk id, and the buffer node is asked only if no leaf matches.
    for (py::handle leaf : py::list(parent.attr("tree")[py::int_(0)])) {
      if (leaf.is_none()) continue;
      if (PyObject_RichCompareBool(leaf.attr("chunk_node_id").ptr(), chunk_id.ptr(), Py_EQ) == 1) {
        ind = leaf.attr("build_indexes");
        break;
      }
    }
    if (!ind) {
      py::object bn = parent.attr("buffer_node");
      if (!bn.is_none() &&
          PyObject_RichCompareBool(bn.attr("chunk_node_id").ptr(), chunk_id.ptr(), Py_EQ) == 1)
        ind = bn.attr("build_indexes");
    }
    if (!ind) return py::object();
    return dm.attr("get_by_index")(ind, "with_props"_a = with_props);
  };
  // A tree that shares its storage with the tree of another purpose saves no
  // chunks of its own: its rows are read by index.
  if (!parent.is_none() && vm::truthy(py::getattr(parent, "is_multitree", py::bool_(false)))) {
    // If no node of this tree has the chunk id, the read goes on to the per-chunk road below.
    py::object rows = by_index();
    if (rows) return rows;
  }
  py::list ids;
  ids.append(chunk_id);
  try {
    return with_props ? dm.attr("get_by_nodes")(ids, "with_props"_a = true)
                      : dm.attr("get_by_nodes")(ids);
  } catch (py::error_already_set& e) {
    // Only "not implemented" leads to the read by index; other storage errors are passed on. If no
    // node matches either, the storage's own error is raised again, so the caller learns why the
    // chunk could not be read.
    if (!e.matches(PyExc_NotImplementedError)) throw;
    py::object rows = by_index();
    if (!rows) throw;
    return rows;
  }
}

py::object layer_rebuild(py::object self, py::object chunk_ids) {
  vm::check_list("chunk_ids", chunk_ids);
  py::list ids = py::reinterpret_borrow<py::list>(chunk_ids);
  auto pos = std::make_shared<Py_ssize_t>(0);
  return vm::make_iterator([self, ids, pos]() -> py::object {
    if (*pos >= vm::ssize(ids)) return py::object();
    // The position moves on before the chunk is read, so after a failed read the next pull goes to
    // the following id and does not repeat the failing one.
    py::object id = ids[(*pos)++];
    py::object data;
    // The buffer's rows live in the layer and not under a chunk id, so they come from
    // `get_buffer`, which leaves out removed rows just as `read_chunk` does for saved chunks.
    if (is_buffer_id(id)) data = self.attr("get_buffer")();
    else data = read_chunk(self, id, false);
    return self.attr("_rebuild_node")(data, id);
  });
}

py::object layer_filter_out_samples(py::object self, py::object filter_function, py::object node_ids,
                                    py::object with_buffer) {
  py::list ids(node_ids);
  py::object buffer;
  if (vm::truthy(with_buffer) && vm::truthy(self.attr("has_buffer")())) buffer = self.attr("buffer");
  py::list picks;
  auto visit = [&](py::object ds) {
    py::object sel = filter_function(ds.attr("ind"), ds.attr("X"), ds.attr("y"), ds.attr("props"));
    // Empty selections are left out of the join. An empty Python list becomes a float64 array, and
    // joining it with integer index values would turn the whole result into floats.
    if (py::len(sel) > 0) picks.append(np().attr("asarray")(sel));
  };
  py::object index_dtype;
  for (py::handle id : ids) {
    py::object ds = read_chunk(self, py::reinterpret_borrow<py::object>(id), true);
    // Taken from the first chunk read, or from the buffer if no chunk was asked for. It is needed
    // only when nothing is selected at all.
    if (!index_dtype) index_dtype = np().attr("asarray")(ds.attr("ind")).attr("dtype");
    visit(ds);
  }
  if (buffer) {
    if (!index_dtype) index_dtype = np().attr("asarray")(buffer.attr("ind")).attr("dtype");
    visit(buffer);
  }
  // Selections keep their own element type; nothing selected gives an empty
  // array of the index type.
  if (py::len(picks) == 0)
    return np().attr("array")(py::list(), "dtype"_a = index_dtype ? index_dtype : py::object(np().attr("int64")));
  // The picks come in the order of `node_ids`, the buffer's last. Values picked more than once
  // stay in the result.
  return np().attr("concatenate")(picks);
}

py::object make_record(py::module_& m, const char* name, py::list fields, const char* doc) {
  py::dict ns;
  // Given through the namespace because `dataclass` writes a signature text of its own as the
  // documentation of a class that has none.
  ns["__doc__"] = py::str(doc);
  py::object cls = vm::import("dataclasses").attr("make_dataclass")(name, fields, "namespace"_a = ns);
  // Pickle finds a class through its module and name, so the class names this module and is also
  // stored in it under the same name.
  cls.attr("__module__") = m.attr("__name__");
  m.attr(name) = cls;
  return cls;
}

}  // namespace

VM_MODULE(halvessa, m) {
  m.doc() = "Chunk layer of the coreset tree: buffering, chunk nodes and saved chunks.";
  // The extra reference is never given back, so the pointer behind `record` stays valid. It is set
  // first, before any class whose methods use it can be called.
  module_ptr = m.inc_ref().ptr();

  vm::define_iterator_type(m);

  m.attr("BUFFER_NODE_ID") = py::str(kBufferNodeId);

  py::object Any = vm::import_attr("typing", "Any");
  py::object field = vm::import_attr("dataclasses", "field");
  py::list p;
  p.append(py::make_tuple("coreset_params", Any, field("default"_a = py::none())));
  p.append(py::make_tuple("coreset_cls", Any, field("default"_a = py::none())));
  p.append(py::make_tuple("coreset_size", Any, field("default"_a = 10)));
  p.append(py::make_tuple("chunk_id", Any, field("default"_a = py::none())));
  make_record(m, "ChunkSensitivitiesParams", p, "Coreset settings a chunk node applies to its chunk.");
  py::list s;
  for (const char* n : {"coreset", "params", "removed_rows", "no_features"})
    s.append(py::make_tuple(n, Any, field("default"_a = py::none())));
  // The property has to replace the class attribute after the dataclass is made, because the
  // field's default None is stored under the same name. The generated constructor, equality and
  // text form all use `coreset` through it, so merely comparing or printing a record computes
  // delayed sensitivities and drops the live coreset object.
  py::object sens = make_record(m, "ChunkSensitivities", s, "The result of one coreset setting on one chunk.");
  // `coreset` goes through a property: a chunk's record makes its dictionary
  // form when it is first read.
  sens.attr("coreset") = vm::import_attr("builtins", "property")(
      py::cpp_function(&sensitivities_coreset_get, py::arg("self")),
      py::cpp_function(&sensitivities_coreset_set, py::arg("self"), py::arg("value")), py::none(),
      "The chunk's coreset state after its sensitivities, in dictionary form.");

  m.def("exclude_removed", &exclude_removed, py::arg("removed"), py::arg("indices"),
        py::arg("dataset") = py::none(),
        "The indices (and dataset rows) without those whose index is in removed.");

  vm::ClassBuilder cn(m, "ChunkNode", py::tuple(), "One chunk of rows with its coreset sensitivities.");
  cn.def_init(&chunk_node_init, py::arg("dset"), py::arg("params"), py::arg("node_id") = py::none(),
              py::arg("tree_build_params") = py::none(), py::arg("data_manager") = py::none());
  cn.def("is_buffer", &chunk_node_is_buffer, "Whether this is the buffer chunk node.");
  cn.def("_instantiate_coreset", &chunk_node_instantiate, py::arg("coreset_cls"),
         py::arg("coreset_params"));
  cn.def("build", &chunk_node_build,
         "Preprocesses the chunk and computes its sensitivities under every coreset setting; returns the node.");
  cn.def("save", &chunk_node_save, py::arg("data_manager"), py::arg("save_all") = false,
         "Stores the chunk's kept rows (all its rows with save_all) through the data manager.");
  cn.def("add_indices", &chunk_node_add_indices, py::arg("indices"),
         "Adds index values to the rows the chunk keeps.");
  cn.finish();

  vm::ClassBuilder cl(m, "ChunkLayer", py::tuple(), "Buffers incoming datasets and cuts them into chunk nodes.");
  cl.def_init(&layer_init, py::arg("data_manager"), py::arg("chunk_corset_params") = py::none(),
              py::arg("chunk_size") = py::none(), py::arg("parent") = py::none(),
              py::arg("chunk_index") = py::none());
  // A class attribute that `_create_node` reads through the instance, so setting it to false on
  // one layer makes that layer's chunk nodes compute their sensitivities in their own build.
  cl.attr("_defer_sensitivities", py::bool_(true));
  cl.def("has_buffer", &layer_has_buffer, "Whether the buffer holds rows.");
  cl.def("get_buffer", &layer_get_buffer,
         "The buffered rows as a Dataset without the removed ones, or None.");
  cl.def("set_buffer", &layer_set_buffer, py::arg("buffer") = py::none(),
         "Replaces the buffer by the given Dataset fields (None empties it).");
  cl.def("_add_to_buffer", &layer_add_to_buffer, py::arg("dataset"));
  cl.def("remove_from_buffer", &layer_remove_from_buffer, py::arg("indices"),
         "Drops the rows with these index values from the buffer.");
  cl.def("_rebuild_node", &layer_rebuild_node, py::arg("dset"), py::arg("node_id"));
  cl.def("_create_node", &layer_create_node, py::arg("dset"), py::arg("node_id") = py::none(),
         py::arg("leaf_node_index") = py::none());
  cl.def("_print_progress", &layer_print_progress, py::arg("chunk_build_time"),
         py::arg("leaf_node_index"));
  cl.def("get_buffer_size", &layer_buffer_size, "The number of rows in the buffer.");
  cl.def("create_buffer_node", &layer_create_buffer_node,
         py::arg("after_create_leaf_node") = py::none(),
         "Builds the buffer chunk node from the rows left in the buffer.");
  cl.def("_get_from_buffer", &layer_get_from_buffer, py::arg("after_create_leaf_node") = py::none());
  cl.def("process", &layer_process, py::arg("dsets") = py::none(), py::arg("create_buffer") = true,
         py::arg("is_classification") = false, py::arg("after_create_leaf_node") = py::none(),
         "Buffers the datasets and lazily yields a built chunk node for every full chunk, then "
         "the buffer chunk node.");
  cl.def("update_buffer", &layer_update_buffer, py::arg("indices"), py::arg("X") = py::none(),
         py::arg("y") = py::none(), "Writes new features and/or targets of buffered rows.");
  cl.def("rebuild", &layer_rebuild, py::arg("chunk_ids"),
         "Lazily rebuilds the chunk nodes of saved chunks from their stored rows.");
  cl.def("filter_out_samples", &layer_filter_out_samples, py::arg("filter_function"),
         py::arg("node_ids"), py::arg("with_buffer") = true,
         "The index values that filter_function picks in the saved chunks (and the buffer).");
  cl.finish();
}

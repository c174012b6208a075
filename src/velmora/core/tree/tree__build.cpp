// Coreset tree: the build driver, leaf and buffer-node intake (serial and on
// the shared task pool), father creation and tree growth, build sizes,
// stored-row access and the node-data cache.
#include <link.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <cstdint>
#include <string>
#include <vector>

#include "tree_internal.hpp"
#include "tree_keys.hpp"
#include "tree_rows.hpp"

namespace vm::tree {

void add_sampling_members(vm::ClassBuilder& cb, py::module_& m);
void add_dict_members(vm::ClassBuilder& cb, py::module_& m);

namespace {

py::object np() { return vm::numpy(); }
py::object utils() { return vm::import("velmora.core.tree.utils"); }
py::object halvessa(const char* name) { return vm::import_attr("velmora.core.tree.halvessa", name); }

bool gt1(py::handle v) { return !v.is_none() && (py::reinterpret_borrow<py::object>(v) > py::int_(1)); }

// Pieces in which a rebuild from storage reads the stored rows when the
// tree's chunk size gives none.
constexpr int64_t kReadPiece = 10000;

// ---------------------------------------------------------------------------
// Build driver

py::object init_chunks_layer(py::object self) {
  py::object params = halvessa("ChunkSensitivitiesParams")(
      "coreset_params"_a = self.attr("coreset_params"), "coreset_cls"_a = self.attr("coreset_cls"),
      "coreset_size"_a = self.attr("coreset_size"));
  py::list lst;
  lst.append(params);
  return halvessa("ChunkLayer")("chunk_corset_params"_a = lst, "parent"_a = self,
                                "chunk_size"_a = self.attr("chunk_size"),
                                "data_manager"_a = self.attr("data_manager"));
}

// The stored rows as a fixed snapshot: the index values stored when the
// build starts are listed first, then read back piece by piece, so rows that
// the build itself saves meanwhile are never read again.
py::object read_data(py::object self) {
  py::object cs = self.attr("chunk_size");
  py::object piece = vm::truthy(utils().attr("is_simple_chunk_size")(cs)) ? cs : py::int_(kReadPiece);
  py::object dm = self.attr("data_manager");
  py::list pieces;
  for (py::handle ds : dm.attr("read_data")(piece)) {
    py::object ind = ds.attr("ind");
    if (!ind.is_none() && py::len(ind) > 0) pieces.append(np().attr("array")(ind));
  }
  py::object it = vm::builtins().attr("iter")(pieces);
  py::object fetch = py::cpp_function(
      [dm](py::object ind) {
        return dm.attr("get_by_index")(ind, "with_props"_a = true);
      },
      py::name("_read_piece"));
  return vm::builtins().attr("map")(fetch, it);
}

// BLAS on one thread for the scope of a build whose blocks are small (or
// whose chunks run on the task pool): the linear algebra of a node works on
// a chunk's rows or a father's few thousand, where BLAS worker threads cost
// more in start-up and spinning than they win, and pool workers are the
// parallelism already. Large chunks keep the library's threads.
constexpr int64_t kSmallBlockCells = int64_t(1) << 22;

class BlasThreadsForBuild {
 public:
  BlasThreadsForBuild(py::handle self, bool parallel) {
    py::object cs = self.attr("chunk_size");
    bool small = true;
    if (!parallel && vm::truthy(utils().attr("is_simple_chunk_size")(cs))) {
      py::object d = self.attr("n_features");
      const int64_t cells = vm::as_i64(cs) * (d.is_none() ? 1 : std::max<int64_t>(vm::as_i64(d), 1));
      small = cells <= kSmallBlockCells;
    }
    if (!small) return;
    try {
      limits_ = controller().attr("limit")("limits"_a = 1, "user_api"_a = "blas");
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ImportError)) throw;
    }
  }
  ~BlasThreadsForBuild() {
    if (!limits_) return;
    try {
      limits_.attr("restore_original_limits")();
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable(__func__);
    }
  }
  BlasThreadsForBuild(const BlasThreadsForBuild&) = delete;
  BlasThreadsForBuild& operator=(const BlasThreadsForBuild&) = delete;

 private:
  // The thread pools of the process, found once and found again when a
  // library that may hold one was loaded since. Each search stats every
  // loaded file, hundreds of GIL releases, so loads of unrelated libraries
  // (a thread start bringing in the unwinder, say) do not trigger one.
  static bool holds_thread_pool(const char* path) {
    if (!path) return false;
    const char* base = std::strrchr(path, '/');
    base = base ? base + 1 : path;
    static const char* const kPrefixes[] = {"libopenblas", "libblas",   "libscipy_openblas",
                                            "openblas",    "libblis",   "libflexiblas",
                                            "libmkl_rt",   "mkl_rt",    "libiomp",
                                            "libgomp",     "libomp",    "vcomp"};
    for (const char* p : kPrefixes)
      if (strncasecmp(base, p, std::strlen(p)) == 0) return true;
    return false;
  }
  // An order-independent digest of the loaded pool libraries' names.
  static std::size_t pool_libraries() {
    std::size_t digest = 0;
    dl_iterate_phdr([](dl_phdr_info* info, std::size_t, void* data) {
      if (holds_thread_pool(info->dlpi_name))
        *static_cast<std::size_t*>(data) += std::hash<std::string>{}(info->dlpi_name) | 1;
      return 0;
    }, &digest);
    return digest;
  }
  static py::object controller() {
    static py::object* cached = nullptr;  // kept for the life of the process
    static std::size_t libraries_seen = 0;
    const std::size_t libraries = pool_libraries();
    if (!cached || libraries != libraries_seen) {
      py::object made = vm::import("threadpoolctl").attr("ThreadpoolController")();
      if (!cached) cached = new py::object();
      *cached = std::move(made);
      libraries_seen = libraries;
    }
    return *cached;
  }

  py::object limits_;
};

// Ctrl-C during a build on the main thread. Python runs a signal's handler
// wherever the main thread next runs Python code, also inside a finalizer
// (`__del__`), whose errors Python only prints: the interrupt would be lost
// and the build go on. While the build runs, a SIGINT handler that is
// Python's default one is replaced by one that also sets a flag, which the
// build checks between chunks and while it waits for the pool.
std::atomic<bool> g_interrupted{false};

class InterruptWatch {
 public:
  InterruptWatch() {
    try {
      py::object threading = vm::import("threading");
      if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
      py::object signal = vm::import("signal");
      py::object sigint = signal.attr("SIGINT");
      py::object current = signal.attr("getsignal")(sigint);
      if (!current.is(signal.attr("default_int_handler"))) return;
      py::cpp_function handler(
          [](py::object, py::object) {
            g_interrupted = true;
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            throw py::error_already_set();
          },
          py::name("_build_interrupt_handler"), py::arg("signum"), py::arg("frame"));
      signal.attr("signal")(sigint, handler);
      previous_ = current;
      g_interrupted = false;
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable(__func__);
    }
  }
  ~InterruptWatch() {
    if (!previous_) return;
    try {
      py::object signal = vm::import("signal");
      signal.attr("signal")(signal.attr("SIGINT"), previous_);
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable(__func__);
    }
    g_interrupted = false;
  }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  py::object previous_;
};

// Raises the pending interrupt: a signal not handled yet, or one whose
// error a finalizer swallowed.
void check_interrupt() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  if (g_interrupted.exchange(false)) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
  }
}

// Waits for the build's pool tasks, answering an interrupt within a tenth of
// a second.
void wait_for_pool() {
  py::object wait = pool().attr("wait");
  while (true) {
    try {
      wait("timeout"_a = 0.1);
      return;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_TimeoutError)) throw;
    }
    if (g_interrupted.exchange(false)) {
      pool().attr("_cancel")();
      PyErr_SetNone(PyExc_KeyboardInterrupt);
      throw py::error_already_set();
    }
  }
}

// Whether an error is an interrupt (KeyboardInterrupt, SystemExit): a build
// it stops does no more work, not even the tasks already queued.
bool is_interrupt(py::error_already_set& e) {
  return !PyErr_GivenExceptionMatches(e.type().ptr(), PyExc_Exception);
}

// The rows of datasets in their order; None where a field is in none of
// them. An empty object where their fields differ.
py::object join_rows(const py::list& datasets) {
  if (py::len(datasets) == 0) return py::object();
  if (py::len(datasets) == 1) return datasets[0];
  std::vector<py::list> fields;
  for (py::handle d : datasets) fields.emplace_back(py::reinterpret_borrow<py::object>(d));
  const Py_ssize_t width = vm::ssize(fields[0]);
  py::list joined;
  for (Py_ssize_t i = 0; i < width; ++i) {
    py::list parts;
    const bool none = fields[0][i].is_none();
    for (auto& f : fields) {
      if (vm::ssize(f) != width || f[i].is_none() != none) return py::object();
      parts.append(f[i]);
    }
    joined.append(none ? py::object(py::none()) : np().attr("concatenate")(parts, "axis"_a = 0));
  }
  return vm::import_attr("velmora.data.common", "Dataset")(*py::tuple(joined));
}

py::object join_rows(py::object first, py::object second) {
  py::list both;
  both.append(first);
  both.append(second);
  return join_rows(both);
}

// After a failed build the tree keeps what the build made, as far as the
// storage holds its rows. Every node of earlier builds stays. Of this
// build's leaves, every one whose rows are stored stays, in order: slots
// that no task filled (a parallel build stops at its first failed task) and
// leaves whose queued save failed go, and the later leaves move up. A father
// stays where its children stay in their places; the fathers that the
// failure kept from being made, or that stood over moved leaves, are made by
// the next build. The chunk layer stays with the rows of its buffer, which
// the next partial build cuts into its first chunks; chunks queued on the
// pool that no task took go back to the front of that buffer, and so do rows
// that a dropped chunk took from the previous buffer node, which stays while
// no leaf of this build does. First the build's pool tasks end (after an
// interrupt the queued ones are dropped) and its queued saves are written,
// so nothing changes the tree meanwhile. Returns the number of leaves of the
// call kept.
int64_t keep_stored_nodes(py::object self, int64_t leaves_before, bool parallel,
                          py::object buffer_before, py::object seed, bool interrupted) {
  if (parallel) {
    if (!interrupted) {
      // The tasks queued before a failure on the caller's thread are
      // finished, as the serial road finished their leaves.
      try {
        pool().attr("wait")();
      } catch (py::error_already_set&) {
      }
    }
    pool().attr("_cancel")();
  }
  py::object dm = self.attr("data_manager");
  if (py::hasattr(dm, "_async_executor")) {
    try {
      dm.attr("_commit")();  // the writer's queue is run (its error was raised already)
    } catch (py::error_already_set&) {
    }
  }
  self.attr("_clean_cached_rows") = py::none();
  py::object layer = self.attr("halvessa");
  if (!layer.is_none()) {
    // Chunks that no task took lead the buffer again, in their order.
    py::object queued = vm::getattr_or_none(layer, "_queued_chunks");
    if (!queued.is_none() && py::len(queued) > 0) {
      py::list parts;
      for (py::handle key : vm::builtins().attr("sorted")(queued)) parts.append(queued[key]);
      if (vm::truthy(layer.attr("has_buffer")())) parts.append(layer.attr("buffer"));
      py::object rows = join_rows(parts);
      if (rows) layer.attr("set_buffer")(rows);
      queued.attr("clear")();
    }
  }
  py::list t = levels(self);
  if (py::len(t) == 0) return 0;
  py::list level0 = t[py::int_(0)];
  const int64_t total = vm::ssize(level0);
  const int64_t first_new = std::min(leaves_before, total);
  std::vector<bool> keep(static_cast<size_t>(total), true);
  for (int64_t i = first_new; i < total; ++i) keep[i] = !level0[py::int_(i)].is_none();
  py::object buffer = self.attr("buffer_node");
  {
    py::list parts;
    std::vector<int64_t> at;
    for (int64_t i = first_new; i < total; ++i)
      if (keep[i]) {
        parts.append(np().attr("asarray")(level0[py::int_(i)].attr("indexes")));
        at.push_back(i);
      }
    if (!buffer.is_none()) parts.append(np().attr("asarray")(buffer.attr("indexes")));
    // After an interrupt the saves still queued are written on the writer's
    // thread (one that fails raises at the next call); the caller does not
    // wait for them.
    if (py::len(parts) > 0 && !interrupted) {
      try {
        py::object stored = dm.attr("get_by_index")(np().attr("concatenate")(parts)).attr("ind");
        stored = np().attr("asarray")(stored);
        auto all_stored = [&](py::handle ind) {
          return vm::truthy(np().attr("isin")(ind, stored).attr("all")());
        };
        for (size_t j = 0; j < at.size(); ++j)
          if (!all_stored(parts[py::int_(j)])) keep[at[j]] = false;
        if (!buffer.is_none() && !all_stored(parts[py::int_(py::len(parts) - 1)]))
          self.attr("buffer_node") = py::none();
      } catch (py::error_already_set&) {
        // Storage that cannot be read raises its own error at the next call.
      }
    }
  }
  py::list leaves;
  int64_t unmoved = total;  // leaves before the first dropped one keep their places
  for (int64_t i = 0; i < total; ++i) {
    if (keep[i]) leaves.append(level0[py::int_(i)]);
    else if (unmoved == total) unmoved = i;
  }
  const int64_t n = vm::ssize(leaves);
  const int64_t f = std::max<int64_t>(vm::as_i64(self.attr("leaf_factor")), 2);
  py::list kept;
  kept.append(leaves);
  int64_t below = unmoved;
  for (Py_ssize_t k = 1; k < vm::ssize(t); ++k) {
    py::list lvl = t[py::int_(k)];
    const int64_t cap = std::min<int64_t>(below / f, vm::ssize(lvl));
    int64_t c = 0;
    while (c < cap && !lvl[py::int_(c)].is_none()) ++c;
    if (c == 0) break;
    kept.append(py::list(lvl[py::slice(0, c, 1)]));
    below = c;
  }
  self.attr("tree") = kept;
  // The rows of the previous buffer node lead the first chunk of the call
  // (a buffer is shorter than a chunk). While the leaf of that chunk is not
  // kept, that node stays, and its rows lead the layer's buffer again.
  if (seed && !seed.is_none() && !layer.is_none() && py::len(seed.attr("ind")) > 0) {
    const bool first_kept = first_new < total && keep[first_new];
    if (!first_kept && self.attr("buffer_node").is_none()) self.attr("buffer_node") = buffer_before;
    if (!first_kept && !buffer_before.is_none()) {
      // Only that node's rows: rows waiting from an earlier failure that the
      // seed carried further went where every other row of the call went.
      py::object mask = np().attr("isin")(np().attr("asarray")(seed.attr("ind")),
                                          np().attr("asarray")(buffer_before.attr("build_indexes")));
      py::list fields;
      for (py::handle f : seed) fields.append(f.is_none() ? py::object(py::none()) : py::object(f[mask]));
      py::object missing = vm::import_attr("velmora.data.common", "Dataset")(*py::tuple(fields));
      py::object rows = missing;
      if (vm::truthy(layer.attr("has_buffer")())) {
        py::object now = layer.attr("buffer");
        py::object rest = vm::import_attr("velmora.core.tree.halvessa", "exclude_removed")(
            missing.attr("ind"), now.attr("ind"), now)[py::int_(1)];
        rows = py::len(rest.attr("ind")) > 0 ? join_rows(missing, rest) : missing;
      }
      if (rows) layer.attr("set_buffer")(rows);
    }
  } else if (n <= leaves_before && self.attr("buffer_node").is_none()) {
    self.attr("buffer_node") = buffer_before;
  }
  // The layer's buffer holds the buffer node's rows, as the tree's reads and
  // updates take it; the other rows wait beside it for the next partial build.
  if (!layer.is_none() && vm::truthy(layer.attr("has_buffer")())) {
    py::object rows = layer.attr("buffer");
    py::object node = self.attr("buffer_node");
    py::object own = py::none(), waiting = rows;
    if (!node.is_none()) {
      py::object node_rows = np().attr("asarray")(node.attr("build_indexes"));
      py::object mine = np().attr("isin")(np().attr("asarray")(rows.attr("ind")), node_rows);
      if (vm::truthy(mine.attr("all")())) {
        own = rows;
        waiting = py::none();
      } else {
        auto split = [&](py::object mask) {
          py::list fields;
          for (py::handle f : rows) fields.append(f.is_none() ? py::object(py::none()) : py::object(f[mask]));
          return vm::import_attr("velmora.data.common", "Dataset")(*py::tuple(fields));
        };
        own = split(mine);
        waiting = split(np().attr("logical_not")(mine));
      }
    }
    layer.attr("set_buffer")(own);
    layer.attr("_waiting_rows") = waiting;
  }
  return std::max<int64_t>(n - leaves_before, 0);
}

// Makes the fathers that a failed build left unmade: every full group of
// children gets its father, in order, before new leaves join.
void complete_fathers(py::object self) {
  const int64_t f = vm::as_i64(self.attr("leaf_factor"));
  if (f < 2) return;
  py::list t = levels(self);
  for (Py_ssize_t k = 1; k <= vm::ssize(t); ++k) {
    const int64_t need = vm::ssize(py::list(t[py::int_(k - 1)])) / f;
    if (need == 0) break;
    if (k == vm::ssize(t)) t.append(py::list());
    py::list lvl = t[py::int_(k)];
    while (vm::ssize(lvl) < need) {
      py::object father = self.attr("_create_father_node")(k, vm::ssize(lvl) * f);
      lvl.append(father);
    }
  }
}

void run_build(py::object self, py::object datasets, py::object seed,
               py::object buffer_before = py::none()) {
  if (!vm::truthy(datasets)) datasets = self.attr("_read_data")();
  py::object layer = self.attr("_init_chunks_layer")();
  // New chunks continue the leaf numbering: on the task pool a leaf lands at
  // the position its chunk index gives, so a partial build must not start
  // again at 0 and write over the leaves already there.
  {
    py::list lv = levels(self);
    if (py::len(lv) > 0) layer.attr("chunk_index") = py::int_(py::len(lv[py::int_(0)]));
  }
  self.attr("halvessa") = layer;
  if (seed && !seed.is_none()) layer.attr("set_buffer")(seed);
  py::object dm = self.attr("data_manager");
  const bool parallel = gt1(dm.attr("n_jobs"));
  BlasThreadsForBuild blas(self, parallel);
  InterruptWatch interrupt_watch;
  // A serial build: no thread of ours waits on this one's GIL.
  vm::KeepGilForShortWork short_work(!parallel);
  const int64_t leaves_before = py::len(levels(self)) > 0 ? vm::ssize(levels(self)[py::int_(0)]) : 0;
  try {
  complete_fathers(self);
  py::object stream;
  if (parallel) {
    pool().attr("set_max_workers")(py::int_(vm::as_i64(dm.attr("n_jobs"))));
    py::object tree = self;
    py::cpp_function on_leaf(
        [tree](py::object node, py::object leaf_index) {
          // Nodes of the pool road arrive here with their leaf index; the
          // serial road and the buffer node are yielded by the stream too.
          if (leaf_index.is_none()) return;
          tree.attr("add_leaf")(node, "leaf_index"_a = leaf_index);
        },
        py::name("after_create_leaf_node"), py::arg("chunk_node"), py::arg("leaf_node_index"));
    stream = layer.attr("process")(datasets, "create_buffer"_a = true,
                                   "after_create_leaf_node"_a = on_leaf);
  } else {
    stream = layer.attr("process")(datasets, "create_buffer"_a = true);
  }
  for (py::handle item : stream) {
    // Ctrl-C stops the build between chunks.
    check_interrupt();
    // A failed task ends the build: no more chunks are queued.
    if (parallel && vm::truthy(pool().attr("_failed")())) pool().attr("wait")();
    if (item.is_none()) continue;  // queued on the pool
    if (vm::truthy(item.attr("is_buffer")())) {
      // The buffer node is sampled against the finished leaves.
      if (parallel) wait_for_pool();
      self.attr("add_buffer_node")(item);
    } else {
      self.attr("add_leaf")(item);
    }
  }
  if (parallel) wait_for_pool();
  check_interrupt();
  // The node-data cache serves this build's fathers only: nodes of a later
  // build read the sons built now from storage.
  self.attr("_clear_node_data_cache")();
  dm.attr("commit")();
  } catch (py::error_already_set& failure) {
    g_interrupted = false;
    try {
      const int64_t kept = keep_stored_nodes(self, leaves_before, parallel, buffer_before, seed,
                                             is_interrupt(failure));
      py::object waiting = vm::getattr_or_none(layer, "_waiting_rows");
      const int64_t n_waiting = waiting.is_none() ? 0 : vm::ssize(waiting.attr("ind"));
      failure.value().attr("add_note")(
          kept == 0 && n_waiting == 0
              ? std::string("The coreset tree is as it was before this call: no row of the call "
                            "entered it.")
              : "The coreset tree keeps the nodes stored before the failure and " +
                    std::to_string(kept) + " leaves of this call; " + std::to_string(n_waiting) +
                    " rows of the call wait in the chunk layer for the next partial build, the "
                    "rows of a failed leaf are not in the tree.");
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable(__func__);
    }
    throw;
  }
  self.attr("finish_build")(layer.attr("build_params"));
}

void build(py::object self, py::object datasets) {
  // A full build starts over: nothing of an earlier build enters it.
  self.attr("buffer_node") = py::none();
  self.attr("_removed_features") = py::dict();
  self.attr("seen_cleaning_samples") = np().attr("array")(py::list());
  self.attr("_update_rows") = py::dict();
  self.attr("_update_rows_count") = py::int_(0);
  self.attr("_update_rows_bytes") = py::int_(0);
  self.attr("_clear_node_data_cache")();
  self.attr("_reset_tree")();
  self.attr("_build")(datasets);
}

void partial_build(py::object self, py::object datasets) {
  // The rows of the previous buffer node start the new chunk layer, so they
  // reach a leaf once enough new rows arrive.
  py::object seed = py::none();
  py::object layer = self.attr("halvessa");
  if (!layer.is_none() && vm::truthy(layer.attr("has_buffer")())) {
    seed = layer.attr("get_buffer")();
  }
  // Rows that a failed build left waiting follow, without those removed since.
  py::object waiting = layer.is_none() ? py::object(py::none()) : vm::getattr_or_none(layer, "_waiting_rows");
  if (!waiting.is_none() && py::len(waiting.attr("ind")) > 0) {
    py::object probe = self.attr("_init_chunks_layer")();
    probe.attr("set_buffer")(waiting);
    waiting = probe.attr("get_buffer")();
    if (!waiting.is_none() && py::len(waiting.attr("ind")) > 0) {
      py::object joined = seed.is_none() ? waiting : join_rows(seed, waiting);
      if (joined) seed = joined;
    }
  }
  py::object old = self.attr("buffer_node");
  if (seed.is_none() && layer.is_none() && !old.is_none()) {
    // A restored tree has no chunk layer: its buffer rows come from storage.
    try {
      seed = self.attr("data_manager").attr("get_by_index")(old.attr("build_indexes"), "with_props"_a = true);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_NotImplementedError)) throw;
    }
    // Storage may still hold rows the tree removed (SQLite keeps no record of them).
    py::object removed = vm::getattr_or_none(self, "_removed_samples");
    if (!seed.is_none() && !removed.is_none() && py::len(removed) > 0)
      seed = vm::import_attr("velmora.core.tree.halvessa", "exclude_removed")(
          removed, seed.attr("ind"), seed)[py::int_(1)];
    if (!seed.is_none() && py::len(seed.attr("ind")) == 0) seed = py::none();
  }
  self.attr("buffer_node") = py::none();
  run_build(self, datasets, seed, old);
}

// ---------------------------------------------------------------------------
// Leaf and buffer-node intake

py::object intake_dtype(py::object self) {
  py::object cp = self.attr("coreset_params");
  if (!cp.is_none() && PyDict_Check(cp.ptr()) && py::len(cp) > 0)
    return cp.attr("get")("dtype", "float32");
  return py::str("float32");
}

void save_chunk(py::object self, py::object chunk_node, bool all_rows = false) {
  if (vm::truthy(self.attr("is_multitree"))) return;
  LockGuard guard(pool().attr("dm_lock"));
  chunk_node.attr("save")(self.attr("data_manager"),
                          all_rows ? py::object(py::bool_(true)) : py::object(self.attr("save_all")));
}

void parallel_intake(py::object self, py::object leaf, py::object leaf_index) {
  const int64_t idx = vm::as_i64(leaf_index);
  const int64_t f = vm::as_i64(self.attr("leaf_factor"));
  {
    LockGuard guard(pool().attr("lock"));
    py::list level0 = levels(self)[py::int_(0)];
    while (vm::ssize(level0) < idx + 1) {
      level0.append(py::none());
      if (static_cast<int64_t>(py::len(level0)) % f == 0) self.attr("_update_tree")("add_empty"_a = true);
      level0 = levels(self)[py::int_(0)];
    }
  }
  py::list level0 = levels(self)[py::int_(0)];
  level0[py::int_(idx)] = leaf;
  py::object dtype = intake_dtype(self);
  py::object tree = self;
  py::cpp_function create_parent(
      [tree](py::object father_level, py::object father_idx) {
        const int64_t fl = vm::as_i64(father_level), fi = vm::as_i64(father_idx);
        const int64_t lf = vm::as_i64(tree.attr("leaf_factor"));
        py::object father = tree.attr("_create_father_node")(fl, lf * fi);
        py::list lvl = levels(tree)[py::int_(fl)];
        lvl[py::int_(fi)] = father;
      },
      py::name("_create_parent_node"), py::arg("father_level"), py::arg("father_idx"));
  py::cpp_function check_children(
      [tree, dtype](py::object node_level, py::object node_idx) {
        py::object mbs = utils().attr("evaluate_max_batch_size")(
            "n_features"_a = tree.attr("n_features"), "available"_a = true, "dtype"_a = dtype);
        py::object cs = tree.attr("chunk_size");
        if (!cs.is_none() && (mbs < cs) &&
            vm::truthy(pool().attr("has_running_tasks")()))
          return false;
        const int64_t lvl = vm::as_i64(node_level), ni = vm::as_i64(node_idx);
        if (lvl <= 0) vm::raise(PyExc_AssertionError, "a father task needs a level above 0");
        const int64_t lf = vm::as_i64(tree.attr("leaf_factor"));
        py::list below = levels(tree)[py::int_(lvl - 1)];
        for (int64_t k = lf * ni; k < lf * (ni + 1); ++k) {
          if (k >= static_cast<int64_t>(py::len(below)) || below[py::int_(k)].is_none()) return false;
        }
        return true;
      },
      py::name("_check_if_children_exist"), py::arg("node_level"), py::arg("node_idx"));
  for (py::handle pair : utils().attr("get_parent_nodes_for_leaf")("leaf_factor"_a = f,
                                                                   "leaf_index"_a = idx)) {
    auto li = vm::unpack(pair, 2);
    pool().attr("add_to_queue")(create_parent, check_children, vm::as_i64(li[0]) + 1, li[0], li[1]);
  }
}

py::object add_leaf(py::object self, py::object chunk_node, py::object coreset,
                    py::object random_sample_indexes, py::object leaf_index) {
  py::object dm = self.attr("data_manager");
  const bool parallel = gt1(dm.attr("n_jobs"));
  if (parallel && leaf_index.is_none())
    vm::raise(PyExc_ValueError, "add_leaf on the task pool needs the leaf's leaf_index");
  self.attr("update_build_params")();
  if (coreset.is_none()) coreset = chunk_node.attr("coresets")[py::int_(0)];
  py::object leaf = self.attr("_create_leaf_node")(
      "dataset"_a = chunk_node.attr("dset"), "coreset"_a = coreset,
      "chunk_node_id"_a = chunk_node.attr("node_id"),
      "random_sample_indexes"_a = random_sample_indexes);
  chunk_node.attr("add_indices")(leaf.attr("indexes"));
  save_chunk(self, chunk_node);
  if (parallel) {
    parallel_intake(self, leaf, leaf_index);
  } else {
    py::list level0 = levels(self)[py::int_(0)];
    level0.append(leaf);
    if (static_cast<int64_t>(py::len(level0)) % vm::as_i64(self.attr("leaf_factor")) == 0)
      self.attr("_update_tree")("add_empty"_a = false);
  }
  return leaf;
}

void add_buffer_node(py::object self, py::object chunk_node, py::object coreset,
                     py::object random_sample_indexes) {
  self.attr("update_build_params")();
  if (chunk_node.is_none()) {
    self.attr("buffer_node") = py::none();
    return;
  }
  if (coreset.is_none()) coreset = chunk_node.attr("coresets")[py::int_(0)];
  py::object node = self.attr("_create_leaf_node")(
      "dataset"_a = chunk_node.attr("dset"), "coreset"_a = coreset,
      "node_id"_a = buffer_node_id(), "chunk_node_id"_a = chunk_node.attr("node_id"),
      "random_sample_indexes"_a = random_sample_indexes);
  chunk_node.attr("add_indices")(node.attr("indexes"));
  // Every buffered row is stored: they are the rows a later partial build
  // (also of a restored tree) cuts into its first chunks.
  save_chunk(self, chunk_node, true);
  self.attr("buffer_node") = node;
}

py::object create_leaf_node(py::object self, py::object dataset, py::object coreset,
                            py::object node_id, py::object chunk_node_id,
                            py::object random_sample_indexes) {
  py::object prepared = vm::import_attr("velmora.data.common", "Dataset")(
      *py::tuple(py::reinterpret_borrow<py::object>(dataset)));
  py::object X = prepared.attr("X");
  py::object n = X.is_none() ? py::int_(0) : py::int_(X.attr("shape")[py::int_(0)]);
  py::object size = self.attr("_compose_coreset_size")(self.attr("coreset_size"), n);
  py::object node = self.attr("_coreset_it")(
      prepared.attr("ind"), X, prepared.attr("y"), "props"_a = prepared.attr("props"),
      "chunk_node"_a = coreset, "node_id"_a = node_id, "chunk_node_id"_a = chunk_node_id,
      "is_leaf"_a = true, "is_buffer"_a = !node_id.is_none() && is_buffer_id(node_id),
      "coreset_size"_a = size);
  node.attr("random_sample_indexes") = random_sample_indexes;
  node.attr("metadata") = self.attr("data_manager").attr("get_node_metadata")(prepared, node.attr("indexes"));
  return node;
}

// ---------------------------------------------------------------------------
// Fathers and tree growth

void update_tree(py::object self, py::object add_empty) {
  const int64_t f = vm::as_i64(self.attr("leaf_factor"));
  py::list t = levels(self);
  int64_t cap = 1;
  for (Py_ssize_t k = 0; k < vm::ssize(t); ++k) cap *= f;
  if (static_cast<int64_t>(py::len(t[py::int_(0)])) == cap) t.append(py::list());
  for (int64_t level = 0;; ++level) {
    t = levels(self);
    py::list lvl = t[py::int_(level)];
    const int64_t n = static_cast<int64_t>(py::len(lvl));
    if (n % f != 0 || n == 0) break;
    const int64_t fs_idx = n - (n % f) - f;
    if (level + 1 >= static_cast<int64_t>(py::len(t))) t.append(py::list());
    py::object father = vm::truthy(add_empty) ? py::object(py::none())
                                              : self.attr("_create_father_node")(level + 1, fs_idx);
    py::list up = levels(self)[py::int_(level + 1)];
    up.append(father);
  }
}

py::tuple all_my_sons(py::object self, py::object level, py::object fs_idx) {
  const int64_t L = vm::as_i64(level), s = vm::as_i64(fs_idx);
  if (L <= 0) vm::raise(PyExc_AssertionError, "Leaf level has no sons");
  const int64_t f = vm::as_i64(self.attr("leaf_factor"));
  py::list below = levels(self)[py::int_(L - 1)];
  py::list sons;
  for (int64_t k = s; k < s + f && k < static_cast<int64_t>(py::len(below)); ++k) sons.append(below[py::int_(k)]);
  py::object total = init_n_represents(self);
  for (py::handle son : sons) total = add_n_represents(total, son.attr("n_represents"));
  return py::make_tuple(sons, total);
}

py::object concat_field(const py::list& records, int field) {
  py::object first = py::reinterpret_borrow<py::tuple>(records[0])[field];
  if (first.is_none()) return py::none();
  py::list parts;
  for (py::handle r : records) parts.append(py::reinterpret_borrow<py::tuple>(r)[field]);
  if (py::len(parts) == 1) return first;
  return vm::tree_rows::concat(parts);
}

py::object create_father_node(py::object self, py::object father_level, py::object fs_idx) {
  auto sr = vm::unpack(self.attr("_all_my_sons")(father_level, fs_idx), 2);
  py::list sons = sr[0];
  py::object n_rep = sr[1];
  py::object dm = self.attr("data_manager");
  if (!dm.attr("data_params").attr("seq_column").is_none() && py::hasattr(self, "_check_data_is_sequential"))
    self.attr("_check_data_is_sequential")(sons);
  py::list datasets;
  py::list miss_ind, miss_w, missing;
  for (py::handle son : sons) {
    py::object entry = self.attr("_get_node_data_from_cache")(son.attr("node_id"), true);
    if (!entry.is_none()) {
      datasets.append(entry);
      // The son's sample for later updates.
      py::tuple e = py::reinterpret_borrow<py::tuple>(entry);
      keep_update_rows(self, son.attr("node_id"), e[0], e[1], e[2]);
    } else {
      miss_ind.append(son.attr("indexes"));
      miss_w.append(son.attr("weights"));
      missing.append(son);
    }
  }
  if (py::len(miss_ind) > 0) {
    py::object ind = np().attr("concatenate")(miss_ind);
    py::object w = np().attr("concatenate")(miss_w);
    auto got = vm::unpack(read_rows(self, ind, {w}, true), 2);
    py::object ds = got[0];
    datasets.append(node_data_cls()(ds.attr("ind"), ds.attr("X"), ds.attr("y"), got[1], ds.attr("props")));
    // A read of every row asked for holds each son's sample in turn.
    if (py::len(ds.attr("ind")) == py::len(ind) && !ds.attr("X").is_none()) {
      Py_ssize_t at = 0;
      for (py::handle son : missing) {
        const Py_ssize_t k = static_cast<Py_ssize_t>(py::len(son.attr("indexes")));
        py::slice part(at, at + k, 1);
        py::object sy = ds.attr("y");
        keep_update_rows(self, son.attr("node_id"), ds.attr("ind")[part], ds.attr("X")[part],
                         sy.is_none() ? sy : py::object(sy[part]));
        at += k;
      }
    }
  }
  py::object ind = concat_field(datasets, 0), X = concat_field(datasets, 1), y = concat_field(datasets, 2),
             w = concat_field(datasets, 3), props = concat_field(datasets, 4);
  py::object size = py::none();
  {
    bool all_set = py::len(sons) > 0;
    int64_t total = 0;
    for (py::handle son : sons) {
      py::object cs = son.attr("coreset_size");
      if (cs.is_none() || !vm::truthy(cs)) {
        all_set = false;
        break;
      }
      total += vm::as_i64(cs);
    }
    if (all_set) size = py::int_(total / vm::as_i64(self.attr("leaf_factor")));
  }
  py::object father = self.attr("_coreset_it")(ind, X, y, "w"_a = w, "props"_a = props,
                                                "n_represents"_a = n_rep, "coreset_size"_a = size,
                                                "children_nodes"_a = sons);
  py::list children_md;
  for (py::handle son : sons) {
    py::object md = son.attr("metadata");
    if (!md.is_none() && vm::truthy(md)) children_md.append(md);
  }
  father.attr("metadata") = dm.attr("get_node_metadata")(py::make_tuple(ind, X, y), father.attr("indexes"),
                                                         children_md);
  return father;
}

// ---------------------------------------------------------------------------
// Build sizes and stored-row access

bool per_class_sizes(py::object self) {
  if (!self.attr("coreset_size").is_none()) return false;
  py::object sk = self.attr("sample_params").attr("sample_kwargs");
  return vm::truthy(sk) && vm::truthy(sk.attr("get")("class_size"));
}

void update_build_params(py::object self) {
  if (per_class_sizes(self)) return;
  py::object cp = self.attr("coreset_params");
  py::object dtype = vm::truthy(cp) ? cp.attr("get")("dtype", "float32") : py::object(py::str("float32"));
  py::object res = utils().attr("calc_chunks_params")(
      "chunk_size"_a = self.attr("chunk_size"), "coreset_size"_a = self.attr("coreset_size"),
      "n_instances"_a = self.attr("n_instances"), "buffer_size"_a = self.attr("get_buffer_size")(),
      "n_features"_a = self.attr("n_features"), "n_classes"_a = self.attr("n_classes"),
      "max_memory_gb"_a = self.attr("max_memory_gb"), "dtype"_a = dtype);
  auto parts = vm::unpack(res, 3);
  self.attr("_nodes_cache_budget") = parts[2][py::str("budget_rows")];
  self.attr("_update_chunks_params")(parts[0], parts[1][self.attr("optimized_for")]);
}

void update_chunks_params(py::object self, py::object chunk_size, py::object coreset_size) {
  self.attr("chunk_size") = chunk_size;
  if (!vm::truthy(self.attr("is_multitree"))) self.attr("halvessa").attr("chunk_size") = chunk_size;
  if (per_class_sizes(self)) return;
  if (!coreset_size.is_none() && vm::truthy(self.attr("is_mutable_coreset_size")))
    self.attr("coreset_size") = coreset_size;
  if (vm::truthy(utils().attr("is_simple_chunk_size")(self.attr("chunk_size"))))
    self.attr("is_mutable_coreset_size") = false;
}

// The call rules of `get_by_index` and `_get_by_index`; `name` is the method
// the errors name. Returns the two flags.
// The declaration of get_by_index (and of the _get_by_index it passes its
// arguments to): the index values, further arrays to align, two flags.
vm::Decl rows_by_index_decl(const char* name) {
  return {name,
          {{"self"},
           {"ind"},
           {"arrays", {}, vm::Kind::var_positional},
           {"with_props", py::bool_(false), true},
           {"with_removed", py::bool_(false), true}}};
}

py::object get_by_index_impl(py::object self, py::args args, py::kwargs kwargs) {
  static const vm::Decl& decl = *new vm::Decl(rows_by_index_decl("_get_by_index"));
  auto v = decl.bind(vm::prepend(self, args), kwargs);
  py::object ind = v[1], with_props = v[3], with_removed = v[4];
  py::object dataset = self.attr("data_manager").attr("get_by_index")(
      ind, "with_props"_a = with_props, "with_removed"_a = with_removed);
  py::list key_group;
  key_group.append(ind);
  for (size_t i = 1; i < args.size(); ++i) key_group.append(args[i]);
  py::object aligned = vm::import_attr("velmora.core.helpers", "align_arrays_by_key")(
      py::tuple(key_group), dataset);
  auto parts = vm::unpack(aligned, 2);
  py::object ds = vm::import_attr("velmora.data.common", "Dataset")(*py::tuple(parts[1]));
  if (args.size() == 1) return ds;
  py::list out;
  out.append(ds);
  py::tuple first(parts[0]);
  for (size_t i = 1; i < py::len(first); ++i) out.append(first[i]);
  return py::tuple(out);
}

py::object get_by_nodes(py::object self, py::object nodes, py::object with_props) {
  py::list ids, bidx;
  for (py::handle n : nodes) {
    ids.append(n.attr("chunk_node_id"));
    bidx.append(n.attr("build_indexes"));
  }
  try {
    return self.attr("data_manager").attr("get_by_nodes")(ids, "with_props"_a = with_props);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_NotImplementedError)) throw;
  }
  py::object ind = np().attr("concatenate")(bidx);
  py::dict kw;
  kw["with_props"] = with_props;
  return self.attr("_get_by_index")(ind, **kw);
}

py::int_ sum_build_indexes(py::object self, py::object level) {
  auto r = vm::unpack(self.attr("get_all_nodes_at_some_generalised_level")("level"_a = level), 4);
  int64_t total = 0;
  for (py::handle n : r[0]) total += static_cast<int64_t>(py::len(n.attr("build_indexes")));
  if (!r[3].is_none()) total += static_cast<int64_t>(py::len(r[3].attr("build_indexes")));
  return py::int_(total);
}

// ---------------------------------------------------------------------------
// Node-data cache

// Entries are kept in insertion order; `_nodes_cache_rows` counts the rows
// they hold. Past the tree's memory budget in rows (computed with the build
// sizes), the oldest entries go first.
int64_t entry_rows(py::handle rec) {
  py::object ind = py::reinterpret_borrow<py::tuple>(rec)[0];
  return ind.is_none() ? 0 : static_cast<int64_t>(py::len(ind));
}

int64_t cached_rows(py::handle self) {
  py::object n = vm::getattr_or_none(self, "_nodes_cache_rows");
  return n.is_none() ? 0 : vm::as_i64(n);
}

void set_cached_rows(py::handle self, int64_t n) {
  py::setattr(self, "_nodes_cache_rows", py::int_(std::max<int64_t>(n, 0)));
}

int64_t cache_budget(py::handle self) {
  py::object b = vm::getattr_or_none(self, "_nodes_cache_budget");
  if (b.is_none()) {
    // No build sizes yet: the same budget from the memory available now (a
    // tree without a data manager keeps every entry).
    py::object dm = vm::getattr_or_none(self, "data_manager");
    if (dm.is_none()) return INT64_MAX;
    py::object cp = self.attr("coreset_params");
    py::object dtype = vm::truthy(cp) ? cp.attr("get")("dtype", "float32") : py::object(py::str("float32"));
    b = py::int_(std::max<int64_t>(
        vm::as_i64(utils().attr("evaluate_max_batch_size")(dm.attr("n_features"), true, dtype)) / 8, 1));
    py::setattr(self, "_nodes_cache_budget", b);
  }
  return vm::as_i64(b);
}

void store_entry(py::object self, py::object node_id, py::object rec) {
  py::dict cache = self.attr("_nodes_cache");
  int64_t rows = cached_rows(self);
  py::object old = cache.attr("pop")(node_id, py::none());
  if (!old.is_none()) rows -= entry_rows(old);
  cache[node_id] = rec;
  rows += entry_rows(rec);
  const int64_t budget = cache_budget(self);
  while (rows > budget && py::len(cache) > 1) {
    py::object oldest = py::iter(cache).attr("__next__")();
    rows -= entry_rows(cache[oldest]);
    PyDict_DelItem(cache.ptr(), oldest.ptr());
  }
  set_cached_rows(self, rows);
}

void add_to_cache(py::object self, py::object node_id, py::object ind, py::object X, py::object y,
                  py::object w, py::object indices, py::object props) {
  py::object rows = np().attr("asarray")(ind);
  namespace tr = vm::tree_rows;
  py::object rec = node_data_cls()(tr::take(np().attr("asarray")(indices), rows), tr::take(X, rows),
                                   tr::take(y, rows), w, tr::take(props, rows));
  store_entry(self, node_id, rec);
}

py::object get_from_cache(py::object self, py::object node_id, py::object remove) {
  py::dict cache = self.attr("_nodes_cache");
  if (!vm::truthy(remove)) return cache.attr("get")(node_id);
  py::object rec = cache.attr("pop")(node_id, py::none());
  if (!rec.is_none()) set_cached_rows(self, cached_rows(self) - entry_rows(rec));
  return rec;
}

void clear_cache(py::object self) {
  self.attr("_nodes_cache") = py::dict();
  set_cached_rows(self, 0);
}

}  // namespace

const int64_t* plain_i64(py::handle v, size_t& n) {
  auto& api = py::detail::npy_api::get();
  if (!v || Py_TYPE(v.ptr()) != api.PyArray_Type_) return nullptr;
  py::array a = py::reinterpret_borrow<py::array>(v);
  if (a.ndim() != 1) return nullptr;
  py::dtype dt = a.dtype();
  if (dt.num() != py::dtype::of<int64_t>().num() || dt.byteorder() != '=') return nullptr;
  const int fl = a.flags();
  if (!(fl & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) ||
      !(fl & py::detail::npy_api::NPY_ARRAY_ALIGNED_))
    return nullptr;
  n = static_cast<size_t>(a.shape(0));
  return static_cast<const int64_t*>(a.data());
}

namespace {

bool keeps_update_rows(py::handle self) {
  py::object dm = vm::getattr_or_none(self, "data_manager");
  if (dm.is_none() || !vm::truthy(py::getattr(dm, "_replaces_in_place", py::bool_(false)))) return false;
  return !vm::truthy(dm.attr("data_params_internal").attr("y_mixed_types"));
}

// The samples kept for updates hold at most this many bytes of rows (index
// values, features and targets) per tree; the private `_update_rows_budget`
// sets another bound.
constexpr int64_t kUpdateRowsBudget = int64_t{64} << 20;

int64_t update_rows_budget(py::handle self) {
  py::object b = vm::optional_attr(self, VM_NAME("_update_rows_budget"));
  return (!b.is_none() && PyLong_Check(b.ptr())) ? vm::as_i64(b) : kUpdateRowsBudget;
}

py::dict update_rows(py::handle self) {
  py::object d = vm::getattr_or_none(self, "_update_rows");
  if (!PyDict_Check(d.ptr())) {
    d = py::dict();
    py::setattr(self, "_update_rows", d);
    py::setattr(self, "_update_rows_count", py::int_(0));
    py::setattr(self, "_update_rows_bytes", py::int_(0));
  }
  return py::reinterpret_borrow<py::dict>(d);
}

int64_t counter(py::handle self, const char* name) {
  py::object n = vm::getattr_or_none(self, name);
  return (n.is_none() || !PyLong_Check(n.ptr())) ? 0 : vm::as_i64(n);
}

void set_counters(py::handle self, int64_t rows, int64_t bytes) {
  py::setattr(self, "_update_rows_count", py::int_(std::max<int64_t>(rows, 0)));
  py::setattr(self, "_update_rows_bytes", py::int_(std::max<int64_t>(bytes, 0)));
}

// Bytes of an array field of a kept sample (0 for None).
int64_t field_bytes(py::handle v) {
  if (v.is_none()) return 0;
  if (py::isinstance<py::array>(v)) return static_cast<int64_t>(py::reinterpret_borrow<py::array>(v).nbytes());
  py::object nb = vm::getattr_or_none(v, "nbytes");
  return (!nb.is_none() && PyLong_Check(nb.ptr())) ? vm::as_i64(nb) : 0;
}

int64_t entry_bytes(py::handle rec) {
  py::tuple t = py::reinterpret_borrow<py::tuple>(rec);
  return field_bytes(t[0]) + field_bytes(t[1]) + field_bytes(t[2]);
}

// An array that is a view of a larger one is copied, so that a kept sample
// holds only its own rows and the budget counts what is held.
py::object own_rows(py::handle v) {
  if (!py::isinstance<py::array>(v)) return py::reinterpret_borrow<py::object>(v);
  py::array a = py::reinterpret_borrow<py::array>(v);
  if (a.base().is_none()) return std::move(a);
  return a.attr("copy")();
}

}  // namespace

namespace {

void keep_rows(py::handle self, py::handle node_id, py::handle ind, py::handle X, py::handle y,
               bool owned) {
  if (X.is_none() || ind.is_none() || !keeps_update_rows(self)) return;
  py::dict d = update_rows(self);
  // An emptied dict (set anew by its owner) holds nothing, whatever the counters say.
  const bool empty = py::len(d) == 0;
  int64_t rows = empty ? 0 : counter(self, "_update_rows_count");
  int64_t bytes = empty ? 0 : counter(self, "_update_rows_bytes");
  py::object old = d.attr("pop")(node_id, py::none());
  if (!old.is_none()) {
    rows -= entry_rows(old);
    bytes -= entry_bytes(old);
  }
  const int64_t budget = update_rows_budget(self);
  py::tuple rec = owned ? py::tuple(py::make_tuple(ind, X, y))
                        : py::tuple(py::make_tuple(own_rows(ind), own_rows(X), own_rows(y)));
  const int64_t nb = entry_bytes(rec);
  if (nb <= budget) {
    d[node_id] = rec;
    rows += static_cast<int64_t>(py::len(ind));
    bytes += nb;
  }
  while (bytes > budget && py::len(d) > 0) {
    py::object oldest = py::iter(d).attr("__next__")();
    py::object gone = d[oldest];
    rows -= entry_rows(gone);
    bytes -= entry_bytes(gone);
    PyDict_DelItem(d.ptr(), oldest.ptr());
  }
  set_counters(self, rows, bytes);
}

}  // namespace

void keep_update_rows(py::handle self, py::handle node_id, py::handle ind, py::handle X, py::handle y) {
  keep_rows(self, node_id, ind, X, y, false);
}

void keep_own_update_rows(py::handle self, py::handle node_id, py::handle ind, py::handle X,
                          py::handle y) {
  keep_rows(self, node_id, ind, X, y, true);
}

py::object update_rows_entry(py::handle self, py::handle node, py::object& keep) {
  keep = py::none();
  py::object d = vm::getattr_or_none(self, "_update_rows");
  if (!PyDict_Check(d.ptr()) || py::len(d) == 0) return py::none();
  PyObject* raw = PyDict_GetItemWithError(d.ptr(), node.attr("node_id").ptr());
  if (!raw) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::none();
  }
  py::tuple e = py::reinterpret_borrow<py::tuple>(raw);
  py::object want = node.attr("indexes");
  if (want.is_none()) return py::none();
  size_t nh = 0, nw = 0;
  const int64_t* hp = plain_i64(e[0], nh);
  const int64_t* wp = plain_i64(want, nw);
  if (!hp || !wp) return vm::truthy(vm::numpy().attr("array_equal")(e[0], want)) ? py::object(e) : py::object(py::none());
  if (nh < nw) return py::none();
  if (nh == nw) return std::equal(hp, hp + nh, wp) ? py::object(e) : py::object(py::none());
  // Rows removed since left the node's sample: the kept rows, in their
  // order, must be the sample.
  py::array_t<bool> mask(static_cast<py::ssize_t>(nh));
  uint8_t* k = reinterpret_cast<uint8_t*>(mask.mutable_data());
  vm::kernels::member_mask_i64(hp, nh, wp, nw, k);
  size_t j = 0;
  for (size_t i = 0; i < nh; ++i) {
    if (!k[i]) continue;
    if (j >= nw || hp[i] != wp[j]) return py::none();
    ++j;
  }
  if (j != nw) return py::none();
  keep = std::move(mask);
  return std::move(e);
}

py::object update_rows_of(py::handle self, py::handle node) {
  py::object keep;
  py::object e = update_rows_entry(self, node, keep);
  if (e.is_none() || keep.is_none()) return e;
  py::tuple t = py::reinterpret_borrow<py::tuple>(e);
  py::object X = t[1], y = t[2];
  return py::make_tuple(py::reinterpret_borrow<py::object>(t[0])[keep], X[keep], y.is_none() ? y : py::object(y[keep]));
}

void drop_update_rows(py::handle self, py::handle indices) {
  py::object d = vm::getattr_or_none(self, "_update_rows");
  if (!PyDict_Check(d.ptr()) || py::len(d) == 0) return;
  py::list gone;
  int64_t rows = counter(self, "_update_rows_count");
  int64_t bytes = counter(self, "_update_rows_bytes");
  for (auto kv : py::reinterpret_borrow<py::dict>(d)) {
    py::object ind = py::reinterpret_borrow<py::tuple>(kv.second)[0];
    if (vm::truthy(vm::tree_keys::member_mask(ind, indices).attr("any")())) {
      gone.append(kv.first);
      rows -= entry_rows(kv.second);
      bytes -= entry_bytes(kv.second);
    }
  }
  for (py::handle k : gone) PyDict_DelItem(d.ptr(), k.ptr());
  set_counters(self, rows, bytes);
}

py::object chunk_layer_for_reads(py::handle self) {
  py::object layer = vm::getattr_or_none(self, "halvessa");
  if (!layer.is_none()) return layer;
  layer = self.attr("_init_chunks_layer")();
  py::object node = self.attr("buffer_node");
  if (!node.is_none() && !node.attr("build_indexes").is_none() && py::len(node.attr("build_indexes")) > 0) {
    py::object rows = self.attr("data_manager").attr("get_by_index")(node.attr("build_indexes"),
                                                                     "with_props"_a = true);
    if (py::len(rows.attr("ind")) > 0) layer.attr("set_buffer")(rows);
  }
  return layer;
}

void add_build_members(vm::ClassBuilder& cb, py::module_& m) {
  cb.def("_init_chunks_layer", &init_chunks_layer);
  cb.def("_remove", [](py::object self, py::object indexes) {
    self.attr("data_manager").attr("remove")(indexes);
  }, py::arg("indexes"));
  cb.def("get_tree_sum_build_indexes", &sum_build_indexes, py::arg("level") = 0,
         "The number of rows the nodes of a level (0 is the root) and the buffer node were built from.");
  cb.def("_read_data", &read_data);
  cb.def("_update_chunks_params", &update_chunks_params, py::arg("chunk_size"), py::arg("coreset_size"));
  cb.def("add_buffer_node", &add_buffer_node, py::arg("chunk_node"), py::arg("coreset") = py::none(),
         py::arg("random_sample_indexes") = py::none(),
         "Samples the buffer chunk node into the buffer node, which stays outside the levels.");
  cb.def("add_leaf", &add_leaf, py::arg("chunk_node"), py::arg("coreset") = py::none(),
         py::arg("random_sample_indexes") = py::none(), py::arg("leaf_index") = py::none(),
         "Samples a chunk node into a leaf and builds the fathers it completes.");
  cb.def("_build", [](py::object self, py::object datasets) { run_build(self, datasets, py::object()); },
         py::arg("datasets") = py::none());
  cb.def("update_build_params", &update_build_params,
         "Recomputes the chunk size and the coreset size from the data seen so far.");
  cb.def("build", &build, py::arg("datasets") = py::none(),
         "Builds the tree anew from an iterable of datasets.");
  cb.def("partial_build", &partial_build, py::arg("datasets") = py::none(),
         "Adds the rows of more datasets to the tree, starting from the rows of its buffer.");
  cb.def_decl("get_by_index", rows_by_index_decl("CoresetTree.get_by_index"),
              [](std::vector<py::object>& v, py::dict&) -> py::object {
    py::dict kw;
    kw["with_props"] = v[3];
    kw["with_removed"] = v[4];
    return v[0].attr("_get_by_index")(v[1], *py::tuple(v[2]), **kw);
  }, "The stored rows of these index values as a Dataset; with further arrays, the Dataset "
     "and those arrays aligned to its rows, as a tuple.");
  cb.def("_get_by_index", &get_by_index_impl);
  cb.signature("_get_by_index", vm::signature_of(rows_by_index_decl("_get_by_index")));
  cb.def("_get_by_nodes", &get_by_nodes, py::arg("nodes"), py::arg("with_props") = false);
  cb.def("_create_leaf_node", &create_leaf_node, py::arg("dataset"), py::arg("coreset") = py::none(),
         py::arg("node_id") = py::none(), py::arg("chunk_node_id") = py::none(),
         py::arg("random_sample_indexes") = py::none());
  cb.def("_create_father_node", &create_father_node, py::arg("father_level"), py::arg("fs_idx"));
  cb.def("_update_tree", &update_tree, py::arg("add_empty") = false);
  cb.def("_all_my_sons", &all_my_sons, py::arg("level"), py::arg("fs_idx"));
  cb.def("_add_node_data_to_cache", &add_to_cache, py::arg("node_id"), py::arg("ind"), py::arg("X"),
         py::arg("y"), py::arg("w"), py::arg("indices"), py::arg("props"));
  cb.def("_remove_node_data_from_cache", [](py::object self, py::object node_id) {
    get_from_cache(self, node_id, py::bool_(true));
  }, py::arg("node_id"));
  cb.def("_get_node_data_from_cache", &get_from_cache, py::arg("node_id"), py::arg("remove") = true);
  cb.def("_clear_node_data_cache", &clear_cache);
  add_sampling_members(cb, m);
  add_dict_members(cb, m);
}

}  // namespace vm::tree

// velmora.data.hdf5: the writer thread of queued node saves.
//
// `save_selected_samples_async` selects and copies a node's rows on the
// caller's thread and, for the saves of a parallel build (n_jobs above 1),
// hands them to one writer thread (a one-worker executor,
// process wide like the storage lock and the kept write handle), which stores
// them in submission order under the storage lock. Every other taking of the
// storage lock from another thread first waits until the saves queued before
// it are written, so reads, commit, close, save, load, replacement and removal
// see them. The executor's thread is joined when the interpreter exits, after
// the saves still queued have run.
//
// A failed queued save is kept on its manager (the first one; later ones are
// noted on it) and raised at the manager's next call that waits: a read,
// commit, close, save, replacement, removal or the next save. The save itself
// left the file as it was (see `_add`).
//
// The bytes of the queued rows are bounded: a producer waits, without the
// GIL, while the queue holds more than kMaxQueuedBytes.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>

#include "hdf5__internal.hpp"

namespace vm::h5 {

namespace {

constexpr std::size_t kMaxQueuedBytes = std::size_t(64) << 20;

constexpr const char* kErrorAttr = "_writer_error";

struct WriterState {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t submitted = 0;  // saves in the executor's queue or run
  std::uint64_t finished = 0;   // saves run (stored or failed)
  std::size_t queued_bytes = 0;
};

// Never destroyed: the writer may still be waited for at interpreter exit.
WriterState* g_writer = new WriterState();
PyObject* g_executor = nullptr;  // owned; created by the first queued save

thread_local bool t_on_writer = false;
thread_local int t_lock_depth = 0;

// A child made by fork has no writer thread: nothing it inherited is queued.
void reset_in_child() {
  g_writer = new WriterState();  // the parent's mutex may have been held
  g_executor = nullptr;          // the parent's executor is not this process's
}

py::object executor() {
  if (!g_executor) {
    static bool fork_hook = false;
    if (!fork_hook) {
      vm::import("os").attr("register_at_fork")("after_in_child"_a =
                                                     py::cpp_function(&reset_in_child));
      fork_hook = true;
    }
    g_executor = vm::import_attr("concurrent.futures", "ThreadPoolExecutor")(
                     "max_workers"_a = 1, "thread_name_prefix"_a = "velmora-hdf5-writer")
                     .release()
                     .ptr();
  }
  return py::reinterpret_borrow<py::object>(g_executor);
}

// Bytes of the arrays a queued save holds (other objects count nothing).
std::size_t held_bytes(py::handle ds) {
  std::size_t n = 0;
  for (py::handle f : ds)
    if (py::isinstance<py::array>(f)) n += static_cast<std::size_t>(py::reinterpret_borrow<py::array>(f).nbytes());
  return n;
}

// Waits until `bytes` more fit in the queue (always when it is empty). Room
// that is there is taken with the GIL held (nothing holds the mutex while
// waiting for the GIL): only a full queue makes the caller let the GIL go.
void reserve(std::size_t bytes) {
  WriterState& w = *g_writer;
  auto fits = [&] { return w.queued_bytes == 0 || w.queued_bytes + bytes <= kMaxQueuedBytes; };
  {
    std::lock_guard<std::mutex> lk(w.mu);
    if (fits()) {
      w.queued_bytes += bytes;
      return;
    }
  }
  py::gil_scoped_release nogil;
  std::unique_lock<std::mutex> lk(w.mu);
  w.cv.wait(lk, fits);
  w.queued_bytes += bytes;
}

// Bytes of a save the executor refused.
void unreserve(std::size_t bytes) {
  WriterState& w = *g_writer;
  {
    std::lock_guard<std::mutex> lk(w.mu);
    w.queued_bytes -= bytes;
  }
  w.cv.notify_all();
}

// Counted once it is in the executor's queue: a wait that starts before
// (a collection may run a manager's close inside `submit`) must not wait for
// a save that is queued only after the wait. The writer may count it done
// first.
void count_submitted() {
  WriterState& w = *g_writer;
  std::lock_guard<std::mutex> lk(w.mu);
  ++w.submitted;
}

void finish(std::size_t bytes) {
  WriterState& w = *g_writer;
  {
    std::lock_guard<std::mutex> lk(w.mu);
    w.queued_bytes -= bytes;
    ++w.finished;
  }
  w.cv.notify_all();
}

// Keeps a writer error on its manager: the first one stays the one raised,
// later ones are noted on it.
void keep_error(py::handle self, py::error_already_set& e) {
  py::object exc = e.value();
  if (e.trace()) PyException_SetTraceback(exc.ptr(), e.trace().ptr());
  // Saves still queued when the interpreter ends run with no caller left to
  // raise their failure to: it is printed.
  if (truthy(vm::import("concurrent.futures.thread").attr("_shutdown"))) {
    py::print("A queued save to the HDF5 storage failed while the interpreter ended:",
              "file"_a = vm::import("sys").attr("stderr"));
    vm::import("traceback").attr("print_exception")(exc);
  }
  py::object first = py::getattr(self, kErrorAttr, py::none());
  if (first.is_none()) {
    py::setattr(self, kErrorAttr, exc);
    return;
  }
  try {
    first.attr("add_note")("A later queued save failed as well: " + vm::repr(exc));
  } catch (py::error_already_set&) {
  }
}

// One queued save, run on the writer thread.
void run_save(py::object self, py::object ds, py::object node_id, py::object is_buffer,
              std::size_t bytes) {
  t_on_writer = true;
  try {
    Guard g;
    self.attr("_write_selected_rows")(ds, node_id, is_buffer);
  } catch (py::error_already_set& e) {
    try {
      keep_error(self, e);
    } catch (...) {
      PyErr_Clear();
    }
  } catch (...) {
    PyErr_Clear();
  }
  finish(bytes);
}

}  // namespace

void wait_for_writer() {
  if (t_on_writer || t_lock_depth > 0) return;
  WriterState& w = *g_writer;
  {
    std::lock_guard<std::mutex> lk(w.mu);
    if (w.finished >= w.submitted) return;
  }
  const bool gil = PyGILState_Check();
  std::uint64_t target = 0;
  auto wait = [&] {
    std::unique_lock<std::mutex> lk(w.mu);
    target = w.submitted;
    w.cv.wait(lk, [&] { return w.finished >= target; });
  };
  if (gil) {
    py::gil_scoped_release nogil;
    wait();
  } else {
    wait();
  }
}

PyObject* drained_storage_lock() {
  wait_for_writer();
  return storage_lock();
}

void enter_storage_lock() { ++t_lock_depth; }
void leave_storage_lock() { --t_lock_depth; }

void raise_writer_error(py::handle self, bool wait) {
  if (t_on_writer) return;
  if (wait) wait_for_writer();
  py::object err = py::getattr(self, kErrorAttr, py::none());
  if (err.is_none()) return;
  py::setattr(self, kErrorAttr, py::none());
  // The queued rows are not (all) in the file: a save would miss them.
  if (py::getattr(self, "_failed_write", py::none()).is_none())
    py::setattr(self, "_failed_write",
                py::str(std::string(py::str(py::type::handle_of(err).attr("__name__"))) + " in a queued save"));
  vm::reraise(err);
}

bool queue_save(py::object self, py::object ds, py::object node_id, py::object is_buffer) {
  // A thread that holds the storage lock (or is the writer) writes itself:
  // the writer would wait for that lock.
  if (t_on_writer || t_lock_depth > 0 || !truthy(self.attr("async_save"))) return false;
  // PyTables holds the GIL while it writes: beside a serial build the writer
  // only takes turns with it (measured slower, also beside an idle or busy
  // thread). The saves of a parallel build (the manager's n_jobs above 1)
  // leave the workers' path, and the storage lock, to the writer.
  py::object n_jobs = self.attr("n_jobs");
  if (n_jobs.is_none() || !(n_jobs > py::int_(1))) return false;
  const std::size_t bytes = held_bytes(ds);
  py::object pool = executor();
  py::cpp_function task(
      [self, ds, node_id, is_buffer, bytes]() { run_save(self, ds, node_id, is_buffer, bytes); },
      py::name("_queued_save"));
  reserve(bytes);
  try {
    pool.attr("submit")(task);
    count_submitted();
  } catch (py::error_already_set& e) {
    unreserve(bytes);
    // No new work once the interpreter shuts down: the caller writes.
    if (e.matches(PyExc_RuntimeError)) return false;
    throw;
  } catch (...) {
    unreserve(bytes);
    throw;
  }
  return true;
}

}  // namespace vm::h5

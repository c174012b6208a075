// velmora.common: the process-wide task pool.
//
// `ThreadPoolManager()` is a cheap handle; every handle shares one state that
// is created on first use. Tasks are queued with a readiness check and an
// ordering key; worker threads (daemon threads, started on demand) run, among
// the queued tasks, the one with the lowest key (first in, first out within a
// key) whose check returns true. A task or check that raises is recorded and
// never lost: `wait()` re-raises the first recorded error on the caller's
// thread.
//
// Tasks belong to the thread that queued them (a task queued by a running
// task belongs to that task's owner), and so do their errors: `wait()` waits
// for the caller's own tasks only. Once one of them failed, it waits for the
// caller's running tasks and drops its queued ones, whose readiness may hang
// on the failed task for good (a father task waits for its children), then
// raises the first error. A signal that arrives meanwhile (Ctrl-C) is
// handled within the wait's 10 ms sleeps: its error is raised at once and
// the caller's queued tasks are dropped.
//
// All queue state is guarded by the GIL. A plain mutex and condition variable
// only wake sleeping workers; that mutex is never held while the GIL is
// waited for, and waits always run with the GIL released.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "interop/callbacks.hpp"
#include "interop/interop.hpp"

namespace {

struct Task {
  py::object fn, check;
  py::tuple args;
  int64_t key = 0;
  uint64_t seq = 0;
  unsigned long owner = 0;
  bool taken = false;
};

struct Pool {
  std::vector<std::shared_ptr<Task>> queue;  // GIL-guarded
  int running = 0;                           // GIL-guarded
  int workers = 0;                           // GIL-guarded
  int max_workers = 0;                       // 0: os.cpu_count()
  uint64_t next_seq = 0;
  PyObject* errors = nullptr;  // list, owned for the process
  std::vector<unsigned long> error_owners;  // owner of each entry of `errors`
  std::vector<unsigned long> running_owners;  // owner of each running task
  PyObject* lock = nullptr;    // threading.Lock
  PyObject* dm_lock = nullptr; // threading.RLock
  std::mutex wake_mu;
  std::condition_variable wake_cv;
  std::atomic<uint64_t> generation{0};
};

Pool& pool() {
  static Pool* p = nullptr;
  if (!p) {
    p = new Pool();
    p->errors = py::list().release().ptr();
    p->lock = vm::import("threading").attr("Lock")().release().ptr();
    p->dm_lock = vm::import("threading").attr("RLock")().release().ptr();
  }
  return *p;
}

py::list errors_list() { return py::reinterpret_borrow<py::list>(pool().errors); }

// The owner of the task the running pool thread runs (0 on other threads).
thread_local unsigned long t_task_owner = 0;

unsigned long current_owner() {
  return t_task_owner ? t_task_owner : PyThread_get_thread_ident();
}

bool owner_runs(unsigned long owner) {
  for (unsigned long o : pool().running_owners)
    if (o == owner) return true;
  return false;
}

bool owner_failed(unsigned long owner) {
  for (unsigned long o : pool().error_owners)
    if (o == owner) return true;
  return false;
}

bool owner_queued(unsigned long owner) {
  for (auto& t : pool().queue)
    if (!t->taken && t->owner == owner) return true;
  return false;
}

void notify_all() {
  Pool& p = pool();
  p.generation.fetch_add(1);
  {
    std::lock_guard<std::mutex> lk(p.wake_mu);
  }
  p.wake_cv.notify_all();
}

// Sleeps with the GIL released until woken or `ms` passed.
void sleep_for_change(uint64_t seen, int ms) {
  Pool& p = pool();
  // Saved and restored by hand, not by a guard object: at interpreter exit a
  // daemon thread is stopped inside the restore, which must not happen in a
  // destructor.
  PyThreadState* ts = PyEval_SaveThread();
  {
    std::unique_lock<std::mutex> lk(p.wake_mu);
    p.wake_cv.wait_for(lk, std::chrono::milliseconds(ms),
                       [&] { return p.generation.load() != seen; });
  }
  PyEval_RestoreThread(ts);
}

void record_error(py::error_already_set& e, unsigned long owner) {
  e.restore();
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  py::object exc = py::reinterpret_steal<py::object>(value ? value : Py_NewRef(Py_None));
  Py_XDECREF(type);
  Py_XDECREF(tb);
  errors_list().append(exc);
  pool().error_owners.push_back(owner);
}

int effective_max_workers() {
  Pool& p = pool();
  if (p.max_workers > 0) return p.max_workers;
  py::object n = vm::import("os").attr("cpu_count")();
  return n.is_none() ? 1 : std::max(1, n.cast<int>());
}

// The next ready task, taken off the queue; null when none is ready.
std::shared_ptr<Task> take_ready() {
  Pool& p = pool();
  std::vector<std::shared_ptr<Task>> order = p.queue;
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) {
                     return a->key != b->key ? a->key < b->key : a->seq < b->seq;
                   });
  for (auto& t : order) {
    if (t->taken) continue;
    bool ok = false;
    // Own references for the call: another worker may finish this task
    // and drop the task's references while this check runs.
    py::object check = t->check;
    py::tuple args = t->args;
    if (!check) continue;
    try {
      ok = vm::truthy(check(*args));
    } catch (py::error_already_set& e) {
      // A check that fails drops its task: it is recorded, not retried.
      if (!t->taken) {
        t->taken = true;
        record_error(e, t->owner);
      }
      continue;
    }
    if (ok && !t->taken) {
      t->taken = true;
      return t;
    }
  }
  return nullptr;
}

void drop_taken() {
  auto& q = pool().queue;
  q.erase(std::remove_if(q.begin(), q.end(), [](const auto& t) { return t->taken; }), q.end());
}

// Body of a worker thread (runs with the GIL, released while it sleeps).
void worker_loop() {
  Pool& p = pool();
  vm::mark_pool_thread();
  auto idle_since = std::chrono::steady_clock::now();
  while (true) {
    uint64_t seen = p.generation.load();
    std::shared_ptr<Task> t = take_ready();
    drop_taken();
    if (t) {
      ++p.running;
      p.running_owners.push_back(t->owner);
      py::object fn = t->fn;
      py::tuple args = t->args;
      t_task_owner = t->owner;
      try {
        fn(*args);
      } catch (py::error_already_set& e) {
        record_error(e, t->owner);
      }
      t_task_owner = 0;
      t->fn = py::object();
      t->check = py::object();
      t->args = py::tuple();
      fn = py::object();
      args = py::tuple();
      auto& ro = p.running_owners;
      ro.erase(std::find(ro.begin(), ro.end(), t->owner));
      --p.running;
      notify_all();
      idle_since = std::chrono::steady_clock::now();
      continue;
    }
    if (p.queue.empty()) {
      if (std::chrono::steady_clock::now() - idle_since > std::chrono::seconds(5)) break;
    } else {
      idle_since = std::chrono::steady_clock::now();
    }
    sleep_for_change(seen, 10);
  }
  --p.workers;
  notify_all();
}

void start_workers() {
  Pool& p = pool();
  const int want = std::min<int>(effective_max_workers(),
                                 static_cast<int>(p.queue.size()) + p.running);
  while (p.workers < want) {
    py::cpp_function target([]() { worker_loop(); }, py::name("_velmora_pool_worker"));
    py::object th = vm::import("threading").attr("Thread")(
        "target"_a = target, "daemon"_a = true, "name"_a = "velmora-pool");
    ++p.workers;
    try {
      th.attr("start")();
    } catch (...) {
      --p.workers;
      throw;
    }
  }
}

py::object add_to_queue(py::object self, py::object task, py::object ready_check, py::object key,
                        py::args args) {
  (void)self;
  Pool& p = pool();
  auto t = std::make_shared<Task>();
  t->fn = std::move(task);
  t->check = std::move(ready_check);
  t->key = vm::as_i64(key);
  t->args = py::tuple(args);
  t->seq = p.next_seq++;
  t->owner = current_owner();
  p.queue.push_back(t);
  start_workers();
  notify_all();
  return py::none();
}

bool has_running_tasks(py::object) { return pool().running > 0; }

// Drops the owner's queued tasks (their references go outside the queue
// walk: a task's destruction may run code).
void drop_queued(unsigned long owner) {
  std::vector<std::shared_ptr<Task>> dropped;
  for (auto& t : pool().queue)
    if (!t->taken && t->owner == owner) {
      t->taken = true;
      dropped.push_back(t);
    }
  drop_taken();
  dropped.clear();
  notify_all();
}

// Raises the owner's first error and forgets the owner's others.
void raise_first_error(unsigned long owner) {
  Pool& p = pool();
  py::list errs = errors_list();
  py::object first;
  py::list kept;
  std::vector<unsigned long> kept_owners;
  for (size_t i = 0; i < p.error_owners.size(); ++i) {
    if (p.error_owners[i] == owner) {
      if (!first) first = errs[i];
    } else {
      kept.append(errs[i]);
      kept_owners.push_back(p.error_owners[i]);
    }
  }
  PyList_SetSlice(errs.ptr(), 0, PY_SSIZE_T_MAX, kept.ptr());
  p.error_owners = std::move(kept_owners);
  if (!first) return;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(first.ptr())), first.ptr());
  throw py::error_already_set();
}

void wait(py::object, py::object timeout) {
  Pool& p = pool();
  const unsigned long owner = current_owner();
  const bool bounded = !timeout.is_none();
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::microseconds(bounded ? static_cast<int64_t>(vm::as_f64(timeout) * 1e6) : 0);
  while (owner_runs(owner) || owner_queued(owner)) {
    if (owner_failed(owner)) drop_queued(owner);
    if (!owner_runs(owner) && !owner_queued(owner)) break;
    if (bounded && std::chrono::steady_clock::now() >= deadline)
      vm::raise(PyExc_TimeoutError, "ThreadPoolManager.wait timed out");
    // Queued tasks need workers: a pool whose workers all retired restarts.
    if (p.workers == 0) start_workers();
    sleep_for_change(p.generation.load(), 10);
    // A signal (Ctrl-C) ends the wait: the caller's queued tasks are dropped
    // and its handler's error is raised; running tasks end on their own.
    if (PyErr_CheckSignals() != 0) {
      py::error_already_set interrupted;
      drop_queued(owner);
      throw interrupted;
    }
  }
  raise_first_error(owner);
}

// Ends the caller's tasks after its own failure: the queued ones are
// dropped, the running ones are waited for (signals wait for later), and
// their errors are forgotten, since the caller raises its own.
void cancel(py::object) {
  const unsigned long owner = current_owner();
  drop_queued(owner);
  while (owner_runs(owner) || owner_queued(owner)) {
    drop_queued(owner);
    sleep_for_change(pool().generation.load(), 10);
  }
  Pool& p = pool();
  py::list errs = errors_list();
  py::list kept;
  std::vector<unsigned long> kept_owners;
  for (size_t i = 0; i < p.error_owners.size(); ++i)
    if (p.error_owners[i] != owner) {
      kept.append(errs[i]);
      kept_owners.push_back(p.error_owners[i]);
    }
  PyList_SetSlice(errs.ptr(), 0, PY_SSIZE_T_MAX, kept.ptr());
  p.error_owners = std::move(kept_owners);
}

// Whether a task the caller queued failed (its error waits for `wait`).
bool failed(py::object) { return owner_failed(current_owner()); }

py::list errors(py::object) { return py::list(errors_list()); }

void set_max_workers(py::object, py::object n) {
  vm::check_int("n", n);
  int v = n.cast<int>();
  if (v < 1) vm::raise(PyExc_ValueError, "max_workers must be at least 1");
  pool().max_workers = v;
}

}  // namespace

VM_MODULE(common, m) {
  m.doc() = "Process-wide facilities: the shared task pool.";
  vm::ClassBuilder cb(m, "ThreadPoolManager", py::tuple(),
                      "Handle on the one process-wide task pool.");
  cb.def_init([](py::object) {});
  cb.def_property_readonly("lock", [](py::object) {
    return py::reinterpret_borrow<py::object>(pool().lock);
  }, "Process-wide lock guarding the growth of a tree's shape.");
  cb.def_property_readonly("dm_lock", [](py::object) {
    return py::reinterpret_borrow<py::object>(pool().dm_lock);
  }, "Process-wide re-entrant lock guarding storage reads.");
  cb.def("add_to_queue", &add_to_queue, py::arg("task"), py::arg("ready_check"),
         py::arg("order_key"),
         "Queues task(*args) for a pool thread, to run once ready_check(*args) holds; lower keys run first.");
  cb.def("has_running_tasks", &has_running_tasks, "Whether a pool thread is running a task now.");
  cb.def("wait", &wait, py::arg("timeout") = py::none(),
         "Waits until no task the calling thread queued is queued or running; raises the first "
         "error one of them recorded (after one failed, its queued tasks are dropped). A signal "
         "handler's error (Ctrl-C) ends the wait at once and drops the queued tasks.");
  cb.def("_cancel", &cancel,
         "Drops the calling thread's queued tasks, waits for its running ones and forgets their "
         "errors.");
  cb.def("_failed", &failed, "Whether a task the calling thread queued has failed.");
  cb.def("errors", &errors, "The errors recorded from failed tasks, as a new list.");
  cb.def("set_max_workers", &set_max_workers, py::arg("n"),
         "Sets the largest number of pool threads.");
  cb.def_property_readonly("max_workers", [](py::object) { return effective_max_workers(); },
                           "The most pool threads that run at once (the set value, else the CPU count).");
  cb.finish();
}

// The bounded write executor of the SQLite data manager and the transaction
// wrapper of its write methods.
//
// The executor bounds the number of submitted tasks that wait for a worker.
// It gates `submit` with a bounded semaphore instead of bounding the work
// queue: a full queue would block `submit` while it holds the executor
// module's process-wide shutdown lock and so stall every other thread pool of
// the process. A slot is taken before the task is handed to the base executor
// and given back when a worker starts the task, when its future ends without
// running (cancelled, broken pool) or when the hand-over fails. Waiting on the
// semaphore goes through the `threading` primitives, which release the GIL.
#include "helpers__common.hpp"

namespace vm::data_helpers {
namespace {

constexpr const char* kGateAttr = "_submit_gate";

// One slot of the gate, returned at most once.
struct GateSlot {
  py::object gate;
  bool released = false;
  void release() {
    if (released) return;
    released = true;
    gate.attr("release")();
  }
};

}  // namespace

void define_executor(py::module_& m) {
  py::object base = import_attr("concurrent.futures.thread", "ThreadPoolExecutor");
  ClassBuilder cb(m, "DMThreadPoolExecutor", py::make_tuple(base),
                  "Implementation of ThreadPoolExecutor with a queue");
  auto ref = cb.ref();

  cb.def_init(
      [ref](py::object self, py::args args, py::object queue_maxsize, py::kwargs kwargs) {
        super(ref->get(), self).attr("__init__")(*args, **kwargs);
        PyObject* n = PyNumber_Index(queue_maxsize.ptr());
        if (!n) {
          PyErr_Clear();
          PyErr_Format(PyExc_TypeError, "queue_maxsize must be an integer, not %.200s",
                       Py_TYPE(queue_maxsize.ptr())->tp_name);
          throw py::error_already_set();
        }
        py::int_ bound = py::reinterpret_steal<py::int_>(n);
        py::object gate = py::none();
        if (rich_cmp(bound, py::int_(0), Py_GT))
          gate = import_attr("threading", "BoundedSemaphore")(bound);
        py::setattr(self, kGateAttr, gate);
      },
      py::arg("queue_maxsize") = 0);

  cb.def_decl(
      "submit",
      {"submit",
       {{"self", {}, Kind::positional_only}, {"fn", {}, Kind::positional_only}, {"args", {}, Kind::var_positional}},
       CallWording::python,
       "kwargs"},
      [ref](std::vector<py::object>& v, py::dict& kwargs) -> py::object {
    py::object self = v[0], fn = v[1];
    py::tuple rest = v[2];
    py::object base_submit = super(ref->get(), self).attr("submit");
    py::object gate = py::getattr(self, kGateAttr, py::none());
    if (gate.is_none()) return base_submit(fn, *rest, **kwargs);

    gate.attr("acquire")();  // blocks with the GIL released
    auto slot = std::make_shared<GateSlot>();
    slot->gate = gate;
    py::object future;
    try {
      py::cpp_function task(
          [slot, fn, rest, kwargs]() -> py::object {
            slot->release();
            return fn(*rest, **kwargs);
          },
          py::name("_gated_task"));
      future = base_submit(task);
    } catch (...) {
      slot->release();
      throw;
    }
    future.attr("add_done_callback")(py::cpp_function(
        [slot](py::object) { slot->release(); }, py::name("_release_slot"), py::arg("future")));
    return future;
  });

  cb.finish();
}

py::object transaction(py::object func) {
  // A native method runs through its Python face, so that a wrong call fails
  // as it would on the method itself.
  py::object inner = func;
  if (vm::detail::function_record_of(func)) {
    const std::string name = py::str(func.attr("__name__"));
    inner = vm::face(func, name, name, "self");
  }
  py::cpp_function execute(
      [inner](py::object self, py::args args, py::kwargs kwargs) -> py::object {
        self.attr("_check_transaction_errors")();
        py::object lock = self.attr("tran_lock");
        py::object enter, exit;
        {
          PyObject* e = PyObject_GetAttrString(lock.ptr(), "__enter__");
          PyObject* x = e ? PyObject_GetAttrString(lock.ptr(), "__exit__") : nullptr;
          if (!e || !x) {
            Py_XDECREF(e);
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError,
                         "'%.200s' object does not support the context manager protocol",
                         Py_TYPE(lock.ptr())->tp_name);
            throw py::error_already_set();
          }
          enter = py::reinterpret_steal<py::object>(e);
          exit = py::reinterpret_steal<py::object>(x);
        }
        enter();
        py::object result;
        try {
          result = inner(self, *args, **kwargs);
        } catch (py::error_already_set& err) {
          // An error raised from native code may carry no traceback yet.
          py::object tb = err.trace() ? py::object(err.trace()) : py::object(py::none());
          py::object suppressed = exit(err.type(), err.value(), tb);
          if (truthy(suppressed)) return py::none();
          throw;
        } catch (...) {
          exit(py::none(), py::none(), py::none());
          throw;
        }
        exit(py::none(), py::none(), py::none());
        return result;
      },
      py::name("_execute"), py::arg("self"));
  // The wrapper shows the parameters and docstring of the method it runs.
  py::object sig, doc = py::none();
  try {
    sig = vm::import("inspect").attr("signature")(inner);
    doc = py::getattr(inner, "__doc__", py::none());
  } catch (py::error_already_set&) {
    sig = py::object();  // a callable inspect cannot read
  }
  py::object wrapper = vm::face(execute, "_execute", "_execute", "self", sig);
  wrapper.attr("__doc__") = doc;
  return wrapper;
}

}  // namespace vm::data_helpers

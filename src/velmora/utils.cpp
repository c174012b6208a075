// Warnings and in-process telemetry.
//
// Telemetry only records in process memory (call counts, time spent, the last
// exception type per function, and attributes set by the library); nothing is
// written to disk or sent anywhere.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "interop/closing.hpp"
#include "interop/interop.hpp"

namespace py = pybind11;

namespace {

struct CallRecord {
  long long calls = 0;
  double seconds = 0.0;
  std::string last_exception;  // empty: none so far
};

// Call records are plain C++ data: their lock is never held while Python runs.
std::mutex& calls_lock() {
  static auto* m = new std::mutex();
  return *m;
}

// Attributes are Python objects, so Python code (a value's destructor) may run
// while their lock is held and hand the GIL to another thread. The lock is
// therefore only waited for with the GIL released.
std::mutex& attrs_lock() {
  static auto* m = new std::mutex();
  return *m;
}

struct AttrsGuard : vm::LockGuard {
  AttrsGuard() : vm::LockGuard(attrs_lock()) {}
};

std::map<std::string, CallRecord>& call_records() {
  static auto* records = new std::map<std::string, CallRecord>();
  return *records;
}

// Python containers are created on first use and kept for the process.
py::dict attribute_dict() {
  static PyObject* d = nullptr;
  if (!d) d = py::dict().release().ptr();
  return py::reinterpret_borrow<py::dict>(d);
}

py::list attribute_log() {
  static PyObject* l = nullptr;
  if (!l) l = py::list().release().ptr();
  return py::reinterpret_borrow<py::list>(l);
}

void record_call(const std::string& key, double seconds, const std::string* exc) {
  std::lock_guard<std::mutex> guard(calls_lock());
  CallRecord& r = call_records()[key];
  ++r.calls;
  r.seconds += seconds;
  if (exc) r.last_exception = *exc;
}

// ---------------------------------------------------------------------------
// One record per public call. A wrapped method that reaches the method of the
// same name on the same object through a mixin or super() (an override
// calling the method it overrides) is one call: only the outermost layer is
// recorded, with the time of the whole call. The wrapped calls running in a
// thread, innermost last.

struct ActiveCall {
  PyObject* self;
  PyObject* name;  // interned method name
};

std::vector<ActiveCall>& active_calls() {
  thread_local std::vector<ActiveCall> calls;
  return calls;
}

struct ActiveScope {
  ActiveScope(PyObject* self, PyObject* name) { active_calls().push_back({self, name}); }
  ~ActiveScope() { active_calls().pop_back(); }
  ActiveScope(const ActiveScope&) = delete;
  ActiveScope& operator=(const ActiveScope&) = delete;
};

// ---------------------------------------------------------------------------
// The telemetry wrapper: a plain Python function (it binds as a method and
// help() and pydoc show it as the function it wraps) that functools.wraps
// turns into a faithful copy of the wrapped function's identity (__name__,
// __qualname__, __module__, __doc__, __annotations__, __wrapped__), so
// inspect.signature reports the original parameters. Its body hands the
// call to telemetry_call with its own record (the wrapped function, the key
// and the name kept in its __dict__).

py::object telemetry_call(py::object wrapper, py::tuple args, py::dict kwargs) {
  py::dict ns = wrapper.attr("__dict__");
  py::object func = ns["_telemetry_func"];
  PyObject* target = args.size() > 0 ? args[0].ptr() : nullptr;
  PyObject* name = PyDict_GetItemString(ns.ptr(), "_telemetry_name");
  if (target && name) {
    const auto& calls = active_calls();
    if (!calls.empty() && calls.back().self == target && calls.back().name == name)
      return func(*args, **kwargs);  // a layer of the call being recorded
  }
  std::string key = py::str(ns["_telemetry_key"]);
  std::optional<ActiveScope> scope;
  if (target && name) scope.emplace(target, name);
  auto start = std::chrono::steady_clock::now();
  auto elapsed = [&]() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  try {
    py::object result = func(*args, **kwargs);
    record_call(key, elapsed(), nullptr);
    return result;
  } catch (py::error_already_set& e) {
    std::string name = py::str(e.type().attr("__name__"));
    record_call(key, elapsed(), &name);
    throw;
  }
}

py::object telemetry(py::object func) {
  if (!PyCallable_Check(func.ptr()))
    vm::raise(PyExc_TypeError, "telemetry expects a callable, got " + vm::type_name(func));
  py::object qualname = py::getattr(func, "__qualname__", py::none());
  if (qualname.is_none()) qualname = py::getattr(func, "__name__", py::none());
  if (qualname.is_none()) qualname = py::repr(func);
  py::object name = py::getattr(func, "__name__", py::none());
  // The frame is named after the wrapped function where its name can name one.
  std::string fname = "wrapper";
  if (PyUnicode_Check(name.ptr()) && vm::truthy(name.attr("isidentifier")()) &&
      !vm::truthy(vm::import("keyword").attr("iskeyword")(name)))
    fname = py::str(name);
  static PyObject* call =  // owned for the life of the process
      py::cpp_function(&telemetry_call, py::name("telemetry_call")).release().ptr();
  py::dict globals;
  globals["telemetry_call"] = py::handle(call);
  py::object wrapper = vm::detail::define_function(
      "def " + fname + "(*args, **kwargs):\n    return telemetry_call(wrapped, args, kwargs)\n",
      fname, "velmora.utils", globals, std::string(py::str(qualname)));
  globals["wrapped"] = wrapper;
  wrapper = vm::import("functools").attr("wraps")(func)(wrapper);
  py::dict ns = wrapper.attr("__dict__");
  ns["_telemetry_func"] = func;
  ns["_telemetry_key"] = py::str(qualname);
  if (PyUnicode_CheckExact(name.ptr())) {
    PyObject* n = name.inc_ref().ptr();
    PyUnicode_InternInPlace(&n);
    ns["_telemetry_name"] = py::reinterpret_steal<py::object>(n);
  }
  return wrapper;
}

// ---------------------------------------------------------------------------

void user_warning(py::object message) {
  // Called from native code, level 1 is the Python frame that called us.
  vm::import("warnings").attr("warn")(message, py::handle(PyExc_UserWarning),
                                      "stacklevel"_a = vm::warn_level(1));
}

void add_telemetry_attribute(py::object key, py::object value) {
  vm::check_str("key", key);
  AttrsGuard guard;
  attribute_dict()[key] = value;
  attribute_log().append(py::make_tuple(key, value));
}

py::dict get_telemetry_attributes() {
  AttrsGuard guard;
  return attribute_dict().attr("copy")();
}

py::dict get_telemetry_calls() {
  std::map<std::string, CallRecord> copy;
  {
    std::lock_guard<std::mutex> guard(calls_lock());
    copy = call_records();
  }
  py::dict out;
  for (const auto& kv : copy) {
    py::dict rec;
    rec["calls"] = py::int_(kv.second.calls);
    rec["seconds"] = py::float_(kv.second.seconds);
    rec["last_exception"] =
        kv.second.last_exception.empty() ? py::object(py::none()) : py::str(kv.second.last_exception);
    out[py::str(kv.first)] = rec;
  }
  return out;
}

void clear_telemetry() {
  {
    std::lock_guard<std::mutex> guard(calls_lock());
    call_records().clear();
  }
  AttrsGuard guard;
  attribute_dict().clear();
  PyObject* log = attribute_log().ptr();
  if (PyList_SetSlice(log, 0, PyList_GET_SIZE(log), nullptr) < 0) throw py::error_already_set();
}

}  // namespace

VM_MODULE(utils, m) {
  m.doc() = "Warnings and in-process telemetry (records in memory only, sends nothing).";
  m.def("user_warning", &user_warning, py::arg("message"),
        "Issue a UserWarning with the given message; execution continues.");
  m.def("telemetry", &telemetry, py::arg("func"),
        "Decorator: wraps `func`, recording per function the number of calls, the time "
        "spent and the type of the last exception, in process memory only.");
  m.def("add_telemetry_attribute", &add_telemetry_attribute, py::arg("key"), py::arg("value"),
        "Record `value` under `key` (the latest value wins).");
  m.def("get_telemetry_attributes", &get_telemetry_attributes,
        "A copy of the recorded attributes.");
  m.def("get_telemetry_calls", &get_telemetry_calls,
        "A copy of the per-function call records: qualified name -> "
        "{'calls', 'seconds', 'last_exception'}.");
  m.def("clear_telemetry", &clear_telemetry, "Empty every telemetry store.");
}

// Closing of files, cursors and connections, and releasing of locks, on
// error roads.
#pragma once

#include <mutex>
#include <type_traits>
#include <utility>

#include "interop/interop.hpp"

namespace vm {

// obj.method(), for a road where another error is already on its way (or a
// destructor): an error of the call itself is dropped, and a Python error
// that is pending stays pending, so the first error is the one reported.
inline void call_quietly(py::handle obj, const char* method) {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyObject* r = PyObject_CallMethod(obj.ptr(), method, nullptr);
  if (r)
    Py_DECREF(r);
  else
    PyErr_Clear();
  PyErr_Restore(t, v, tb);
}

// obj.close(), quietly (see call_quietly).
inline void close_quietly(py::handle obj) { call_quietly(obj, "close"); }

// `with lock:` for the scope. A Python lock (None: no lock) is acquired
// through its acquire(), which waits with the GIL released; a C++ mutex is
// waited for with the GIL released too (its holder may need the GIL to
// finish). The release on scope exit is quiet (see call_quietly), so an
// error already on its way is the one reported.
class LockGuard {
 public:
  explicit LockGuard(py::handle lock) : lock_(py::reinterpret_borrow<py::object>(lock)) {
    if (!lock_.is_none()) lock_.attr("acquire")();
  }
  explicit LockGuard(std::mutex& mutex) : mutex_(&mutex) {
    py::gil_scoped_release nogil;
    mutex_->lock();
  }
  ~LockGuard() {
    if (mutex_)
      mutex_->unlock();
    else if (!lock_.is_none())
      call_quietly(lock_, "release");
  }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  py::object lock_;
  std::mutex* mutex_ = nullptr;
};

// body(), after which `obj` (a file, cursor or connection) is closed; when
// body raises, `obj` is closed quietly and body's error goes on.
template <class F>
auto closing(py::handle obj, F&& body) -> decltype(body()) {
  using R = decltype(body());
  if constexpr (std::is_void_v<R>) {
    try {
      body();
    } catch (...) {
      close_quietly(obj);
      throw;
    }
    obj.attr("close")();
  } else {
    R out;
    try {
      out = body();
    } catch (...) {
      close_quietly(obj);
      throw;
    }
    obj.attr("close")();
    return out;
  }
}

}  // namespace vm

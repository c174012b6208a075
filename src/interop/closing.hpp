// Closing of files, cursors and connections (and releasing of locks) on
// error roads.
#pragma once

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

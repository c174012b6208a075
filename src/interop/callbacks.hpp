// Marks the running thread while it runs a user callback (a node's metadata
// or training function), so that a service can refuse a call back into
// itself from there. The mark is kept in the thread's state dictionary, which
// every extension module sees, as a depth (callbacks may nest). The threads
// of the process-wide task pool carry a mark of their own there.
#pragma once

#include <pybind11/pybind11.h>

namespace vm {

namespace detail {
constexpr const char* kUserCallbackKey = "velmora.user_callback_depth";
constexpr const char* kPoolThreadKey = "velmora.pool_thread";

inline long user_callback_depth() {
  PyObject* d = PyThreadState_GetDict();
  if (!d) return 0;
  PyObject* v = PyDict_GetItemString(d, kUserCallbackKey);
  return v && PyLong_Check(v) ? PyLong_AsLong(v) : 0;
}

inline void set_user_callback_depth(long depth) {
  PyObject* d = PyThreadState_GetDict();
  if (!d) return;
  PyObject* v = PyLong_FromLong(depth);
  if (!v || PyDict_SetItemString(d, kUserCallbackKey, v) != 0) PyErr_Clear();
  Py_XDECREF(v);
}
}  // namespace detail

// Marks the running thread as a thread of the task pool, for its life.
inline void mark_pool_thread() {
  if (PyObject* d = PyThreadState_GetDict())
    if (PyDict_SetItemString(d, detail::kPoolThreadKey, Py_True) != 0) PyErr_Clear();
}

// Whether the running thread is a thread of the task pool.
inline bool on_pool_thread() {
  PyObject* d = PyThreadState_GetDict();
  return d && PyDict_GetItemString(d, detail::kPoolThreadKey) == Py_True;
}

// Whether the running thread is inside a user callback.
inline bool in_user_callback() { return detail::user_callback_depth() > 0; }

// For its scope, the running thread counts as inside a user callback.
class InUserCallback {
 public:
  InUserCallback() { detail::set_user_callback_depth(detail::user_callback_depth() + 1); }
  ~InUserCallback() {
    // The error a callback raised stays set across the bookkeeping.
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    detail::set_user_callback_depth(detail::user_callback_depth() - 1);
    PyErr_Restore(t, v, tb);
  }
  InUserCallback(const InUserCallback&) = delete;
  InUserCallback& operator=(const InUserCallback&) = delete;
};

}  // namespace vm

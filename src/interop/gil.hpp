// Releasing the GIL only around native work large enough to pay for it.
#pragma once

#include <cstddef>
#include <optional>

#include <pybind11/pybind11.h>

namespace vm {

// Below this many elements a native loop keeps the GIL: it ends within
// microseconds, while a release hands the interpreter to another thread,
// which may keep it for a whole switch interval before this thread gets it
// back (a busy Python thread beside a build makes every release cost that).
constexpr std::size_t kNoGilMinWork = std::size_t(1) << 16;

// Bounds in time for work that no other thread of ours waits on (a serial
// tree build, see KeepGilForShortWork): a release then only hands the
// interpreter to a foreign thread, which may keep it a whole switch interval.
// One pass over memory (a scan, a copy, a per-cell check): a chunk's 200 000
// cells pass in a fraction of a millisecond.
constexpr std::size_t kNoGilMinScan = std::size_t(1) << 21;
// Dense linear algebra, counted in multiply-adds: a chunk's Gram form and
// leverages (10 000 rows of 20 features, about 4.4M) end within a few
// milliseconds, under one switch interval.
constexpr std::size_t kNoGilMinFlops = std::size_t(1) << 23;

namespace detail {
// Kept in the thread's state dictionary so that every extension module sees it.
constexpr const char* kShortWorkKey = "velmora.keep_gil_for_short_work";
}  // namespace detail

// Whether the running thread is inside a KeepGilForShortWork scope (GIL held).
inline bool keeps_gil_for_short_work() {
  PyObject* d = PyThreadState_GetDict();
  if (!d) return false;
  PyObject* v = PyDict_GetItemString(d, detail::kShortWorkKey);
  return v == Py_True;
}

// For its scope, ReleaseGilFor on this thread measures work against its
// time bound instead of kNoGilMinWork.
class KeepGilForShortWork {
 public:
  explicit KeepGilForShortWork(bool on = true) {
    if (!on) return;
    PyObject* d = PyThreadState_GetDict();
    if (!d) return;
    before_ = keeps_gil_for_short_work();
    if (PyDict_SetItemString(d, detail::kShortWorkKey, Py_True) != 0) {
      PyErr_Clear();
      return;
    }
    set_ = true;
  }
  ~KeepGilForShortWork() {
    if (!set_) return;
    if (PyObject* d = PyThreadState_GetDict())
      if (PyDict_SetItemString(d, detail::kShortWorkKey, before_ ? Py_True : Py_False) != 0)
        PyErr_Clear();
  }
  KeepGilForShortWork(const KeepGilForShortWork&) = delete;
  KeepGilForShortWork& operator=(const KeepGilForShortWork&) = delete;

 private:
  bool set_ = false, before_ = false;
};

// Releases the GIL for its scope when `work` (elements touched) reaches
// kNoGilMinWork, or, inside a KeepGilForShortWork scope, `short_bound` (in
// the unit of `work`).
class ReleaseGilFor {
 public:
  explicit ReleaseGilFor(std::size_t work, std::size_t short_bound = kNoGilMinWork) {
    if (work < kNoGilMinWork) return;
    if (short_bound > kNoGilMinWork && work < short_bound && keeps_gil_for_short_work()) return;
    release_.emplace();
  }
  ReleaseGilFor(const ReleaseGilFor&) = delete;
  ReleaseGilFor& operator=(const ReleaseGilFor&) = delete;

 private:
  std::optional<pybind11::gil_scoped_release> release_;
};

}  // namespace vm

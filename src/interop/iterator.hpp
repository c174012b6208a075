// Lazy single-pass Python iterators made from a C++ "next" callable.
//
//   vm::define_iterator_type(m);                       // once, at module creation
//   enum { kSource, kSlots };
//   py::object it = vm::make_iterator(kSlots, [](vm::NativeIterator& s) -> py::object {
//     return pull(s.slot(kSource));                    // empty handle: the end
//   });
//   vm::iterator_of(it).set(kSource, source);
//
// `next` returns the next item, or an empty handle when the iteration ends.
// Python objects the iterator needs belong in its slots, which the garbage
// collector sees: an iterator kept on the object it reads then does not keep
// the pair alive for ever (a `next` that captures Python objects hides them
// from the collector). As with a generator, pulling an iterator from inside
// its own `next` raises ValueError "generator already executing", and once
// the iteration has ended every later pull ends it again and the slots are
// dropped. By default an iterator is also finished once `next` has raised;
// with `finish_on_error` off a later pull calls `next` again.
#pragma once

#include <functional>
#include <utility>

#include "interop/interop.hpp"

namespace vm {

// next(it) of a Python iterator, or an empty handle at its end.
inline py::object next_or_empty(py::handle it) {
  PyObject* item = PyIter_Next(it.ptr());
  if (item) return py::reinterpret_steal<py::object>(item);
  if (PyErr_Occurred()) throw py::error_already_set();
  return py::object();
}

class NativeIterator {
 public:
  using Next = std::function<py::object(NativeIterator&)>;

  NativeIterator(Py_ssize_t n_slots, Next next, bool finish_on_error)
      : next_(std::move(next)), finish_on_error_(finish_on_error) {
    for (Py_ssize_t i = 0; i < n_slots; ++i) refs_.append(py::none());
  }

  py::object slot(Py_ssize_t i) const { return refs_[i]; }
  void set(Py_ssize_t i, py::handle v) { refs_[i] = py::reinterpret_borrow<py::object>(v); }
  bool has(Py_ssize_t i) const { return !slot(i).is_none(); }
  const py::list& slots() const { return refs_; }
  // The item `next` is about to return is the last one.
  void end_after_this() { last_ = true; }
  bool running() const { return running_; }

  // Ends the iteration and drops the slots.
  void finish() {
    done_ = true;
    next_ = nullptr;
    if (refs_ && PyList_SetSlice(refs_.ptr(), 0, PY_SSIZE_T_MAX, nullptr) < 0)
      throw py::error_already_set();
  }

  py::object pull() {
    if (done_ || !next_) throw py::stop_iteration();
    if (running_) raise(PyExc_ValueError, "generator already executing");
    py::object out;
    running_ = true;
    try {
      out = next_(*this);
    } catch (...) {
      running_ = false;
      if (finish_on_error_ || last_) finish();
      throw;
    }
    running_ = false;
    if (!out || last_) finish();
    if (!out) throw py::stop_iteration();
    return out;
  }

 private:
  py::list refs_;
  Next next_;
  bool done_ = false;
  bool running_ = false;
  bool last_ = false;
  bool finish_on_error_ = true;
};

// The iterator object behind a handle made by make_iterator.
inline NativeIterator& iterator_of(py::handle obj) { return py::cast<NativeIterator&>(obj); }

namespace detail {
inline int iterator_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (py::detail::is_holder_constructed(self)) Py_VISIT(iterator_of(self).slots().ptr());
  return 0;
}

inline int iterator_clear(PyObject* self) {
  if (py::detail::is_holder_constructed(self)) {
    auto& it = iterator_of(self);
    if (!it.running()) {
      try {
        it.finish();
      } catch (py::error_already_set&) {
        PyErr_Clear();
      }
    }
  }
  return 0;
}

// One iterator type per extension module (the header is compiled into each).
inline bool& iterator_type_defined() {
  static bool defined = false;
  return defined;
}
}  // namespace detail

// Defines the iterator type of this extension module (again: nothing). The
// type is not left as a name of the module.
inline void define_iterator_type(py::module_& m) {
  if (detail::iterator_type_defined()) return;
  py::class_<NativeIterator> cls(
      m, "_NativeIterator", py::module_local(),
      py::custom_type_setup([](PyHeapTypeObject* heap_type) {
        PyTypeObject* type = &heap_type->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = &detail::iterator_traverse;
        type->tp_clear = &detail::iterator_clear;
      }));
  cls.def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](NativeIterator& it) { return it.pull(); });
  cls.inc_ref();  // kept for the life of the process, as the registration is
  if (PyObject_DelAttrString(m.ptr(), "_NativeIterator") < 0) throw py::error_already_set();
  detail::iterator_type_defined() = true;
}

// A Python iterator over `next`, with `n_slots` slots (None at first).
inline py::object make_iterator(Py_ssize_t n_slots, NativeIterator::Next next,
                                bool finish_on_error = true) {
  return py::cast(NativeIterator(n_slots, std::move(next), finish_on_error));
}

// A Python iterator over a step function that needs no slots.
inline py::object make_iterator(std::function<py::object()> step) {
  return make_iterator(0, [step = std::move(step)](NativeIterator&) { return step(); });
}

}  // namespace vm

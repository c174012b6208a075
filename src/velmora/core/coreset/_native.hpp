// A coreset class's sensitivity computed natively over the buffers of the
// rows, offered to CoresetBase.build so that the sensitivities and the draw
// run in one section without the GIL.
//
// The class that offers it keeps a capsule of a NativeSensitivity (named
// kNativeSensitivityCapsule) as its class attribute `_native_sensitivity`.
// build takes the road only while the instance's `compute_sensitivities`,
// `sensitivity` and `sample` are the ones of that class, and only for the
// inputs `prepare` accepts; everything else goes the general way.
#pragma once

#include <cstddef>

#include <Python.h>

namespace vm {
namespace coreset {

constexpr const char* kNativeSensitivityCapsule = "velmora.coreset.native_sensitivity";

struct NativeSensitivity {
  // Under the GIL, with every side effect the class's `sensitivity` has on
  // the instance: a plan for these rows and the instance's settings, or
  // nullptr when the native road does not take them (no Python error left
  // set). `work` receives the plan's size in multiply-adds.
  void* (*prepare)(PyObject* self, PyObject* X, PyObject* y, PyObject* w, std::size_t* work);
  // Without the GIL: the n sensitivities into `out`; false when the rows need
  // the general road (which then gives the same result or error).
  bool (*run)(void* plan, double* out);
  // Under the GIL.
  void (*release)(void* plan);
};

}  // namespace coreset
}  // namespace vm

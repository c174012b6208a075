// The LAPACK/BLAS routines SciPy links, reached through the function pointers
// its Cython modules export, so native code can call them with the GIL
// released and get exactly SciPy's results.
#pragma once

#include <atomic>
#include <memory>

#include "interop/interop.hpp"
#include "kernels/dense_la.hpp"

namespace vm {

namespace detail {
inline void* capsule_pointer(py::handle capi, const char* name) {
  py::object cap = py::reinterpret_borrow<py::dict>(capi)[name];
  void* p = PyCapsule_GetPointer(cap.ptr(), PyCapsule_GetName(cap.ptr()));
  if (!p) throw py::error_already_set();
  return p;
}
}  // namespace detail

// Loaded once (call with the GIL held); the pointers stay valid for the life
// of the process because SciPy's modules are never unloaded. No function-local
// static guards the loading: the imports it runs may hand the GIL to another
// thread, which would then block on the guard with the GIL held while the
// loading thread waits for the GIL (a deadlock of parallel first calls). Two
// threads may load at once; both find the same pointers and one copy is kept.
inline const kernels::LapackFns& lapack() {
  static std::atomic<const kernels::LapackFns*> loaded{nullptr};
  if (const kernels::LapackFns* f = loaded.load(std::memory_order_acquire)) return *f;
  auto fns = std::make_unique<kernels::LapackFns>();
  py::object lp = import("scipy.linalg.cython_lapack").attr("__pyx_capi__");
  fns->dgesdd = reinterpret_cast<kernels::LapackFns::gesdd_d>(detail::capsule_pointer(lp, "dgesdd"));
  fns->sgesdd = reinterpret_cast<kernels::LapackFns::gesdd_s>(detail::capsule_pointer(lp, "sgesdd"));
  fns->dpotrf = reinterpret_cast<kernels::LapackFns::potrf_d>(detail::capsule_pointer(lp, "dpotrf"));
  fns->dpocon = reinterpret_cast<kernels::LapackFns::pocon_d>(detail::capsule_pointer(lp, "dpocon"));
  py::object bl = import("scipy.linalg.cython_blas").attr("__pyx_capi__");
  fns->dsyrk = reinterpret_cast<kernels::LapackFns::syrk_d>(detail::capsule_pointer(bl, "dsyrk"));
  const kernels::LapackFns* expected = nullptr;
  if (loaded.compare_exchange_strong(expected, fns.get(), std::memory_order_acq_rel))
    return *fns.release();
  return *expected;
}

}  // namespace vm

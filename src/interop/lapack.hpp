// The LAPACK/BLAS routines SciPy links, reached through the function pointers
// its Cython modules export, so native code can call them with the GIL
// released and get exactly SciPy's results.
#pragma once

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
// of the process because SciPy's modules are never unloaded.
inline const kernels::LapackFns& lapack() {
  static const kernels::LapackFns fns = [] {
    kernels::LapackFns f;
    py::object lp = import("scipy.linalg.cython_lapack").attr("__pyx_capi__");
    f.dgesdd = reinterpret_cast<kernels::LapackFns::gesdd_d>(detail::capsule_pointer(lp, "dgesdd"));
    f.sgesdd = reinterpret_cast<kernels::LapackFns::gesdd_s>(detail::capsule_pointer(lp, "sgesdd"));
    f.dpotrf = reinterpret_cast<kernels::LapackFns::potrf_d>(detail::capsule_pointer(lp, "dpotrf"));
    f.dpocon = reinterpret_cast<kernels::LapackFns::pocon_d>(detail::capsule_pointer(lp, "dpocon"));
    py::object bl = import("scipy.linalg.cython_blas").attr("__pyx_capi__");
    f.dsyrk = reinterpret_cast<kernels::LapackFns::syrk_d>(detail::capsule_pointer(bl, "dsyrk"));
    return f;
  }();
  return fns;
}

}  // namespace vm

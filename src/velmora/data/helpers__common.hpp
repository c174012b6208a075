// Declarations shared by the translation units of velmora.data.helpers.
#pragma once

#include "interop/interop.hpp"

namespace vm::data_helpers {

// The module's own namespace: functions that call one another look the callee
// up here at each call, so a rebinding on the module takes effect.
void set_module(py::module_ m);
using vm::global;  // names of this module, looked up at call time

using vm::truthy;

using vm::rich_cmp;  // `a <op> b` as Python evaluates it, then its truth
using vm::rich_eq;

// Raises the pending Python error unless it is an Exception (which is cleared).
inline void clear_exception_or_throw() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  PyErr_Clear();
}

// Guard against unbounded recursion over nested containers.
struct RecursionGuard {
  explicit RecursionGuard(const char* where) {
    if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// Dataclass and dictionary conversion.
py::object dicts_to_dataclasses(py::object instance);
py::object dataclass_to_dict(py::object obj, py::object dict_factory);

// Bounded write executor and transaction wrapper.
void define_executor(py::module_& m);
py::object transaction(py::object func);

// Iteration over files, frames and arrays.
py::object iter_first(py::object it);
py::object file_path_to_iterable(py::object file_path);
py::object file_path_to_files(py::object file_path, py::object include_dirs,
                              py::object sort_by_name);
py::object resolve_reader_chunk_size_param_name(py::object reader_f);
py::list to_ranges(py::object numbers);
py::object to_df_target(py::object df);
py::object df_to_iterable(py::object df);
void define_chunk_iterator(py::module_& m);
py::object to_chunks(py::object iterable, py::object size);
py::object arr_to_chunks(py::object arr, py::object max_size);

}  // namespace vm::data_helpers

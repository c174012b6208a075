// Declarations shared by the units of velmora.services._bristane, the base
// class of every service.
#pragma once

#include "interop/interop.hpp"
#include "interop/signed.hpp"
#include "velmora/services/_shared.hpp"

namespace vm::svc {

// Names of the module namespace are looked up at each use (vm::global, as a
// Python global is), so that tests and users can replace them there.

inline py::object pathlib_path(py::handle v) { return import_attr("pathlib", "Path")(v); }

// `iter(fn, sentinel)`: a lazy stream whose items `fn` makes one per pull;
// `fn` returns `sentinel()` to end it.
py::object sentinel();
py::object lazy_stream(py::cpp_function fn);

// `map(fn, iterable)`.
inline py::object lazy_map(py::object fn, py::object iterable) {
  return builtins().attr("map")(fn, iterable);
}

// The message constants of the module.
extern const char* const kMissingTarget;
extern const char* const kDifferingSamples;

// Whether a build gave the service data: its data manager has a schema of
// feature columns (a tree service has trees, a single-coreset service its
// coreset).
inline bool service_is_built(py::object self) {
  py::object trees = getattr(self, "trees", py::none());
  if ((!trees.is_none() && truthy(trees)) || !getattr(self, "coreset", py::none()).is_none()) return true;
  py::object dm = getattr(self, "data_manager", py::none());
  py::object ds = dm.is_none() ? py::object(py::none()) : getattr(dm, "dataset_schema", py::none());
  return !ds.is_none() && truthy(getattr(ds, "features_cols", py::none()));
}

void add_build_members(ClassBuilder& cb, py::module_& m);
void add_save_members(ClassBuilder& cb, py::module_& m);
void add_fit_members(ClassBuilder& cb, py::module_& m);

}  // namespace vm::svc

// Declarations shared by the units of velmora.services.coreset_tree._base,
// the tree-service base `CoresetTreeService`.
#pragma once

#include "interop/signed.hpp"
#include "velmora/services/_encode.hpp"
#include "velmora/services/_shared.hpp"

namespace vm::tsvc {

using vm::ArgSpec;

inline const char* kCls = "CoresetTreeService";

// `telemetry(method)` with the module's `telemetry`.
// Names of the module namespace are looked up at each use (vm::global), so
// that tests and users can replace them there.
inline py::object telemetry_wrap(py::object method) { return vm::global("telemetry")(method); }

inline py::object method(const char* name, std::vector<ArgSpec> specs, SignedBody body,
                         const char* doc = nullptr, bool var_keyword = false) {
  // The tree-service family words its call errors as compiled functions do
  // (the build family and the retrieval methods of the mixins alike).
  return make_signed_method(kCls, name, std::move(specs), std::move(body), doc, var_keyword,
                            {CallWording::compiled});
}

// The service's trees in purpose order, as (purpose, tree) pairs.
inline py::list trees_in_order(py::object self) {
  py::list out;
  py::dict trees = self.attr("trees");
  for (auto p : self.attr("optimized_for"))
    if (trees.contains(p)) out.append(py::make_tuple(p, trees[p]));
  return out;
}

inline py::object training_record(py::object self) {
  py::dict records = self.attr("coreset_params");
  if (records.contains("training")) return records["training"];
  for (auto kv : records) return py::reinterpret_borrow<py::object>(kv.second);
  return py::none();
}

// The constructor keywords of the tree of one purpose (a build adds the
// number of cores, a load the saved tree data).
py::dict tree_kwargs(py::object self, py::object purpose, py::object record, bool multitree, py::object chunk_size,
                     py::object coreset_size);

void add_build_members(ClassBuilder& cb, ClassRefPtr ref);
void add_retrieval_members(ClassBuilder& cb, ClassRefPtr ref);
void add_save_members(ClassBuilder& cb, ClassRefPtr ref);
void add_validation_members(ClassBuilder& cb);

}  // namespace vm::tsvc

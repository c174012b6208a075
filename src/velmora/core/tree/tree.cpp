// velmora.core.tree.tree: the coreset tree.
//
// This unit defines the module and creates the `CoresetTree` class; the other
// units (tree__<part>.cpp) add their members through the registration
// functions of tree_internal.hpp.
#include "tree_internal.hpp"

namespace vm::tree {

// Units that are not linked into the module leave these no-op defaults.
__attribute__((weak)) void add_build_members(vm::ClassBuilder&, py::module_&) {}
__attribute__((weak)) void add_update_members(vm::ClassBuilder&, py::module_&) {}
__attribute__((weak)) void add_cleaning_members(vm::ClassBuilder&, py::module_&) {}
__attribute__((weak)) void add_presentation_members(vm::ClassBuilder&, py::module_&) {}

}  // namespace vm::tree

PYBIND11_MODULE(tree, m) {
  using namespace vm::tree;
  m.doc() = "The coreset tree: build, updates and retrieval, cleaning samples, presentation.";
  vm::ClassBuilder cb(m, "CoresetTree", py::tuple(), "A tree of coresets over data seen in chunks.");
  add_build_members(cb, m);
  add_update_members(cb, m);
  add_cleaning_members(cb, m);
  add_presentation_members(cb, m);
  cb.finish();
}

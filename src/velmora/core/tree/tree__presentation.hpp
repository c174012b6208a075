// Shared by the presentation and cleaning units of velmora.core.tree.tree:
// small helpers over the tree's instance state and the registration of the
// explanation members (tree__presentation_explain.cpp) and of the level and
// chunk-data queries (tree__cleaning_levels.cpp).
#pragma once

#include "tree_internal.hpp"

namespace vm::tree {

void add_explain_members(vm::ClassBuilder& cb, py::module_& m);
void add_level_query_members(vm::ClassBuilder& cb, py::module_& m);

namespace pres {

// The tree's levels top level first (the stored list holds the leaves first).
inline py::list levels_root_zero(py::handle self) {
  py::list stored = py::reinterpret_borrow<py::list>(py::list(self.attr("tree")));
  py::list out;
  for (Py_ssize_t i = static_cast<Py_ssize_t>(py::len(stored)) - 1; i >= 0; --i)
    out.append(stored[static_cast<size_t>(i)]);
  return out;
}

inline std::string str_of(py::handle v) { return py::str(v).cast<std::string>(); }

inline std::string spaces(long long n) {
  return n > 0 ? std::string(static_cast<size_t>(n), ' ') : std::string();
}

inline py::object np() { return vm::numpy(); }

// `a.size` of an array-like (len() for objects without a size).
inline size_t size_of(py::handle a) {
  if (py::hasattr(a, "size")) return py::cast<size_t>(a.attr("size"));
  return py::len(a);
}

inline py::object empty_array() { return np().attr("array")(py::list()); }

inline py::object empty_int_array() {
  return np().attr("array")(py::list(), "dtype"_a = vm::builtins().attr("int"));
}

}  // namespace pres
}  // namespace vm::tree

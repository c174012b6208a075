// Declarations shared by the translation units of velmora.core.tree.tree.
//
// tree.cpp defines the module, the records (`TreeOptimizedFor`, `Node`) and
// creates `CoresetTree` with a vm::ClassBuilder. The build, node sampling and
// dictionary form live in tree__build*.cpp; updates and retrieval, cleaning
// samples and presentation each add their members through one registration
// function declared here. The tree keeps its state in instance attributes
// (the names the tree's documentation gives), so every unit reaches the state
// through `self.attr(...)` and subclasses can override any method.
#pragma once

#include "interop/interop.hpp"

namespace vm::tree {

// Registration. Each is called once, before `CoresetTree` is finished, with
// its builder and the module. A unit that is not linked in leaves a no-op
// default (weak definition in tree.cpp).
void add_build_members(vm::ClassBuilder& cb, py::module_& m);
void add_update_members(vm::ClassBuilder& cb, py::module_& m);
void add_cleaning_members(vm::ClassBuilder& cb, py::module_& m);
void add_presentation_members(vm::ClassBuilder& cb, py::module_& m);

}  // namespace vm::tree

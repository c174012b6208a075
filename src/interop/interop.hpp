// Interop helpers shared by every velmora extension module.
//
// - ClassBuilder: defines real Python classes (created through the metaclass of
//   their bases) whose methods, properties, class and static methods are C++
//   functions. Instances keep their state in ordinary attributes, so pickling,
//   copying, super() and subclassing from Python or other modules just work.
// - Exact-type argument checks with the system's fixed message.
// - Cached lazy imports; module names resolved at first access.
// - Python-style argument binding and tuple unpacking.
// - Small object and array helpers.
//
// One header per concern, each including the one before it:
//   imports.hpp   cached imports
//   errors.hpp    exact-type checks, raising, warnings
//   objects.hpp   small object helpers, module names resolved at first access
//   arrays.hpp    the array boundary
//   binding.hpp   argument binding and call-error wording
//   docs.hpp      docstrings and annotations from a module's docs table
//   faces.hpp     the Python faces of native functions, VM_MODULE
//   classes.hpp   ClassBuilder, callables with an explicit signature
// Iterators live in iterator.hpp, close-on-error in closing.hpp.
#pragma once

#include "interop/imports.hpp"
#include "interop/errors.hpp"
#include "interop/objects.hpp"
#include "interop/arrays.hpp"
#include "interop/binding.hpp"
#include "interop/faces.hpp"
#include "interop/classes.hpp"

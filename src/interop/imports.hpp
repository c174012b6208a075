// Cached lazy imports of Python modules and their attributes.
// Part of the interop helpers; include "interop/interop.hpp".
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kernels/parallel.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace vm {

// ---------------------------------------------------------------------------
// Cached imports. Objects are kept for the life of the process (never
// released, so nothing is decref'ed after the interpreter is finalised).

inline py::object import(const char* module) {
  static auto* cache = new std::unordered_map<std::string, PyObject*>();
  auto it = cache->find(module);
  if (it != cache->end()) return py::reinterpret_borrow<py::object>(it->second);
  py::object mod = py::module_::import(module);
  cache->emplace(module, mod.inc_ref().ptr());
  return mod;
}

// `module.attr`, cached. Use for functions and classes of other libraries that
// are looked up often. Do not use for names tests may patch.
inline py::object import_attr(const char* module, const char* attr) {
  static auto* cache = new std::unordered_map<std::string, PyObject*>();
  std::string key = std::string(module) + ":" + attr;
  auto it = cache->find(key);
  if (it != cache->end()) return py::reinterpret_borrow<py::object>(it->second);
  py::object obj = import(module).attr(attr);
  cache->emplace(std::move(key), obj.inc_ref().ptr());
  return obj;
}

inline py::object builtins() { return import("builtins"); }
inline py::object numpy() { return import("numpy"); }

}  // namespace vm

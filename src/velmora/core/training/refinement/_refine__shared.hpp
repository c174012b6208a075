// Array conversions shared by the leaf refinement modules: leaf indexes as an
// int64 matrix, numbers as float64 vectors, with the row counts checked
// before any native kernel reads them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "interop/interop.hpp"

namespace vm {
namespace refine {

// Leaf indexes as predicted by a booster or a tree: an n x k int64 matrix
// (a one-dimensional result is one column).
struct LeafMatrix {
  vm::carray<int64_t> data;
  std::size_t n = 0;
  std::size_t k = 0;
};

inline LeafMatrix leaf_matrix(py::handle pred) {
  py::object np = vm::numpy();
  py::object a = np.attr("asarray")(pred);
  const int ndim = py::cast<int>(a.attr("ndim"));
  if (ndim == 1) a = a.attr("reshape")(-1, 1);
  else if (ndim != 2) a = a.attr("reshape")(a.attr("shape")[py::int_(0)], -1);
  LeafMatrix m;
  m.data = vm::as_carray<int64_t>(a);
  m.n = static_cast<std::size_t>(m.data.shape(0));
  m.k = static_cast<std::size_t>(m.data.shape(1));
  return m;
}

// Numbers of one row each, as float64, with the count the leaf indexes gave.
inline vm::carray<double> row_values(py::handle v, std::size_t n, const char* what) {
  vm::carray<double> a = vm::as_carray<double>(vm::numpy().attr("ravel")(v));
  if (static_cast<std::size_t>(a.size()) != n)
    vm::raise(PyExc_ValueError, std::string(what) + " must have one value per reference row (" +
                                    std::to_string(n) + " rows, got " +
                                    std::to_string(a.size()) + ")");
  return a;
}

// An n x k float64 matrix of per-row, per-tree values (probabilities).
inline vm::carray<double> row_matrix(py::handle v, std::size_t n, std::size_t k,
                                     const char* what) {
  vm::carray<double> a = vm::as_carray<double>(v);
  if (static_cast<std::size_t>(a.size()) != n * k)
    vm::raise(PyExc_ValueError, std::string(what) + " must have " + std::to_string(k) +
                                    " value(s) per reference row");
  return a;
}

// Class codes of a one-tree-per-class refinement: integers 0 .. k - 1. Whole
// numbers of a float array are accepted as codes.
inline vm::carray<int64_t> class_codes(py::handle y, std::size_t n, std::size_t k) {
  py::object np = vm::numpy();
  py::object a = np.attr("ravel")(np.attr("asarray")(y));
  if (py::cast<std::string>(a.attr("dtype").attr("kind")) == "f" &&
      !py::cast<bool>(np.attr("all")(np.attr("equal")(a, np.attr("floor")(a)))))
    vm::raise(PyExc_ValueError, "reference labels must be whole class codes");
  vm::carray<int64_t> codes = vm::as_carray<int64_t>(a);
  if (static_cast<std::size_t>(codes.size()) != n)
    vm::raise(PyExc_ValueError, "reference labels must have one value per reference row (" +
                                    std::to_string(n) + " rows, got " +
                                    std::to_string(codes.size()) + ")");
  const int64_t* c = codes.data();
  for (std::size_t i = 0; i < n; ++i)
    if (c[i] < 0 || static_cast<std::size_t>(c[i]) >= k)
      vm::raise(PyExc_ValueError, "reference labels must be class codes 0 to " +
                                      std::to_string(k - 1) + " (one tree per class), got " +
                                      std::to_string(c[i]));
  return codes;
}

[[noreturn]] inline void raise_bad_leaf() {
  vm::raise(PyExc_ValueError, "a predicted leaf index lies outside the tree");
}

}  // namespace refine
}  // namespace vm

// Node ids of the coreset tree, and the row gathers it shares with the
// coreset classes (interop/row_copy.hpp) under the tree's name.
#pragma once

#include <cstdint>
#include <string>
#include <sys/random.h>

#include "interop/row_copy.hpp"

namespace vm::tree_rows {

using vm::rows::concat;
using vm::rows::row_positions;
using vm::rows::take;

// A new random id in the form of uuid.uuid4().hex (version 4, RFC 4122
// variant), drawn from the kernel's generator with the GIL held; Python's
// uuid module where that generator fails.
inline py::object new_id() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    const ssize_t r = getrandom(b + got, sizeof b - got, 0);
    if (r <= 0) return vm::import("uuid").attr("uuid4")().attr("hex");
    got += static_cast<std::size_t>(r);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char digits[] = "0123456789abcdef";
  std::string hex(32, '0');
  for (int i = 0; i < 16; ++i) {
    hex[2 * i] = digits[b[i] >> 4];
    hex[2 * i + 1] = digits[b[i] & 0x0f];
  }
  return py::str(hex);
}

// An empty int64 row list, made once per module and read-only: the rows
// preprocessing removed from a block it left as it was.
inline py::object no_rows() {
  static PyObject* empty = [] {
    py::object np = vm::numpy();
    py::object a = np.attr("array")(py::list(), "dtype"_a = np.attr("int64"));
    a.attr("setflags")("write"_a = false);
    return a.release().ptr();
  }();
  return py::reinterpret_borrow<py::object>(empty);
}

}  // namespace vm::tree_rows

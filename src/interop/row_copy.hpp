// Row gathers and joins of small blocks (a node's coreset rows, its sons'
// rows), done with the GIL held: numpy releases the GIL for each such call,
// and every release hands the interpreter to another thread that may keep it
// for a switch interval before the caller gets it back. Each result equals
// numpy's (values, element type, shape, C order); inputs that the plain copy
// does not cover go to numpy.
// Part of the interop helpers; include "interop/row_copy.hpp".
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "interop/interop.hpp"

namespace vm::rows {


// A C-contiguous, aligned, native-order numpy array of plain values (no
// Python objects), one or more dimensions.
inline bool plain_block(py::handle obj) {
  // Exactly numpy arrays: a subclass keeps its own indexing.
  if (!py::isinstance<py::array>(obj) || !py::type::handle_of(obj).is(vm::numpy().attr("ndarray"))) return false;
  py::array a = py::reinterpret_borrow<py::array>(obj);
  if (a.ndim() < 1) return false;
  const int f = a.flags();
  if (!(f & py::array::c_style) || !(f & 0x0100 /* NPY_ARRAY_ALIGNED */)) return false;
  py::dtype dt = a.dtype();
  if (dt.has_fields() || dt.kind() == 'O' || dt.kind() == 'V') return false;
  return dt.byteorder() != '>';
}

// Row indices as int64 values, all in [0, n); false otherwise (negative or
// out-of-range positions are numpy's to handle or refuse).
inline bool row_positions(py::handle rows, int64_t n, std::vector<int64_t>& out) {
  if (!py::isinstance<py::array>(rows)) return false;
  py::array r = py::reinterpret_borrow<py::array>(rows);
  if (r.ndim() != 1 || r.dtype().kind() != 'i') return false;
  auto ri = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(r);
  if (!ri) {
    PyErr_Clear();
    return false;
  }
  const int64_t* p = ri.data();
  out.assign(p, p + ri.size());
  for (int64_t v : out)
    if (v < 0 || v >= n) return false;
  return true;
}

inline py::array empty_like_rows(const py::array& a, py::ssize_t rows) {
  std::vector<py::ssize_t> shape(a.shape(), a.shape() + a.ndim());
  shape[0] = rows;
  return py::array(a.dtype(), shape);
}

// a[rows] for integer row positions.
inline py::object take(py::handle a, py::handle rows) {
  if (a.is_none()) return py::none();
  std::vector<int64_t> pos;
  if (plain_block(a)) {
    py::array arr = py::reinterpret_borrow<py::array>(a);
    if (row_positions(rows, arr.shape(0), pos)) {
      py::array out = empty_like_rows(arr, static_cast<py::ssize_t>(pos.size()));
      const std::size_t row_bytes = arr.shape(0) ? static_cast<std::size_t>(arr.nbytes() / arr.shape(0))
                                                 : 0;
      const char* src = static_cast<const char*>(arr.data());
      char* dst = static_cast<char*>(out.mutable_data());
      for (std::size_t i = 0; i < pos.size(); ++i)
        std::memcpy(dst + i * row_bytes, src + static_cast<std::size_t>(pos[i]) * row_bytes, row_bytes);
      return std::move(out);
    }
  }
  return py::reinterpret_borrow<py::object>(a)[rows];
}

// numpy.concatenate(parts, axis=0) for two or more parts.
inline py::object concat(const py::list& parts) {
  if (py::len(parts) < 2) return vm::numpy().attr("concatenate")(parts, "axis"_a = 0);
  bool plain = true;
  // parts[0] is the first part checked: `first` is read only once it passed.
  py::array first = py::reinterpret_borrow<py::array>(parts[0]);
  {
    for (py::handle p : parts) {
      if (!plain_block(p)) {
        plain = false;
        break;
      }
      py::array a = py::reinterpret_borrow<py::array>(p);
      if (a.ndim() != first.ndim() || !a.dtype().equal(first.dtype())) {
        plain = false;
        break;
      }
      for (py::ssize_t d = 1; d < a.ndim(); ++d)
        if (a.shape(d) != first.shape(d)) plain = false;
      if (!plain) break;
    }
  }
  if (!plain) return vm::numpy().attr("concatenate")(parts, "axis"_a = 0);
  py::ssize_t rows = 0;
  for (py::handle p : parts) rows += py::reinterpret_borrow<py::array>(p).shape(0);
  py::array out = empty_like_rows(first, rows);
  char* dst = static_cast<char*>(out.mutable_data());
  for (py::handle p : parts) {
    py::array a = py::reinterpret_borrow<py::array>(p);
    const std::size_t bytes = static_cast<std::size_t>(a.nbytes());
    if (bytes) std::memcpy(dst, a.data(), bytes);
    dst += bytes;
  }
  return std::move(out);
}

}  // namespace vm::rows

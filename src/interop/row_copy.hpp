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

// a.copy() (C order).
inline py::object copy(py::handle a) {
  if (plain_block(a)) {
    py::array arr = py::reinterpret_borrow<py::array>(a);
    py::array out = empty_like_rows(arr, arr.shape(0));
    const std::size_t bytes = static_cast<std::size_t>(arr.nbytes());
    if (bytes) std::memcpy(out.mutable_data(), arr.data(), bytes);
    return std::move(out);
  }
  return py::reinterpret_borrow<py::object>(a).attr("copy")();
}

namespace detail {

template <typename From, typename To>
void convert(const void* src, void* dst, std::size_t n) {
  const From* s = static_cast<const From*>(src);
  To* d = static_cast<To*>(dst);
  for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<To>(s[i]);
}

// An element type code: kind and size ('i', 8), or 0 for types left to numpy.
inline int type_code(const py::dtype& dt) {
  if (dt.has_fields() || dt.byteorder() == '>') return 0;
  const char k = dt.kind();
  const auto size = dt.itemsize();
  if (k != 'b' && k != 'i' && k != 'u' && k != 'f') return 0;
  if (k == 'b' && size != 1) return 0;
  if (k == 'f' && size != 4 && size != 8) return 0;
  if ((k == 'i' || k == 'u') && size != 1 && size != 2 && size != 4 && size != 8) return 0;
  return k * 16 + static_cast<int>(size);
}

template <typename To>
bool convert_from(int from, const void* src, void* dst, std::size_t n) {
  switch (from) {
    case 'b' * 16 + 1: convert<bool, To>(src, dst, n); return true;
    case 'i' * 16 + 1: convert<int8_t, To>(src, dst, n); return true;
    case 'i' * 16 + 2: convert<int16_t, To>(src, dst, n); return true;
    case 'i' * 16 + 4: convert<int32_t, To>(src, dst, n); return true;
    case 'i' * 16 + 8: convert<int64_t, To>(src, dst, n); return true;
    case 'u' * 16 + 1: convert<uint8_t, To>(src, dst, n); return true;
    case 'u' * 16 + 2: convert<uint16_t, To>(src, dst, n); return true;
    case 'u' * 16 + 4: convert<uint32_t, To>(src, dst, n); return true;
    case 'u' * 16 + 8: convert<uint64_t, To>(src, dst, n); return true;
    case 'f' * 16 + 4: convert<float, To>(src, dst, n); return true;
    case 'f' * 16 + 8: convert<double, To>(src, dst, n); return true;
  }
  return false;
}

// Whether every value of type `from` converts to type `to` as numpy's cast
// does, by a plain C conversion and without a warning: to floats from
// booleans, integers and floats no wider (a narrowing may overflow, which
// numpy warns of); to integers from booleans and integers that fit.
inline bool exact_conversion(int from, int to) {
  const char fk = static_cast<char>(from / 16), tk = static_cast<char>(to / 16);
  const int fs = from % 16, ts = to % 16;
  if (tk == 'f') return fk != 'f' || fs <= ts;
  if (tk == 'i') return fk == 'b' || (fk == 'i' && fs <= ts) || (fk == 'u' && fs < ts);
  if (tk == 'u') return fk == 'b' || (fk == 'u' && fs <= ts);
  return false;
}

}  // namespace detail

// a.astype(dtype): numpy's result, converted here for plain blocks of
// numbers where the conversion is exact or a plain C conversion.
inline py::object astype(py::handle a, py::handle dtype) {
  if (plain_block(a)) {
    py::array arr = py::reinterpret_borrow<py::array>(a);
    py::dtype to;
    try {
      to = py::dtype::from_args(py::reinterpret_borrow<py::object>(dtype));
    } catch (py::error_already_set&) {
      to = py::dtype();  // numpy reports the dtype it refuses
    }
    if (to) {
      const int from_code = detail::type_code(arr.dtype()), to_code = detail::type_code(to);
      if (from_code && to_code && detail::exact_conversion(from_code, to_code)) {
        std::vector<py::ssize_t> shape(arr.shape(), arr.shape() + arr.ndim());
        py::array out(to, shape);
        const auto n = static_cast<std::size_t>(arr.size());
        bool done = false;
        if (from_code == to_code) {
          if (n) std::memcpy(out.mutable_data(), arr.data(), static_cast<std::size_t>(arr.nbytes()));
          done = true;
        } else {
          const void* src = arr.data();
          void* dst = out.mutable_data();
          switch (to_code) {
            case 'f' * 16 + 8: done = detail::convert_from<double>(from_code, src, dst, n); break;
            case 'f' * 16 + 4: done = detail::convert_from<float>(from_code, src, dst, n); break;
            case 'i' * 16 + 8: done = detail::convert_from<int64_t>(from_code, src, dst, n); break;
            case 'i' * 16 + 4: done = detail::convert_from<int32_t>(from_code, src, dst, n); break;
            case 'i' * 16 + 2: done = detail::convert_from<int16_t>(from_code, src, dst, n); break;
            case 'i' * 16 + 1: done = detail::convert_from<int8_t>(from_code, src, dst, n); break;
            case 'u' * 16 + 8: done = detail::convert_from<uint64_t>(from_code, src, dst, n); break;
            case 'u' * 16 + 4: done = detail::convert_from<uint32_t>(from_code, src, dst, n); break;
            case 'u' * 16 + 2: done = detail::convert_from<uint16_t>(from_code, src, dst, n); break;
            case 'u' * 16 + 1: done = detail::convert_from<uint8_t>(from_code, src, dst, n); break;
          }
        }
        if (done) return std::move(out);
      }
    }
  }
  return py::reinterpret_borrow<py::object>(a).attr("astype")(dtype);
}

}  // namespace vm::rows

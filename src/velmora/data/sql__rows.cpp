// Rows between the database binding and data frames.
//
// Reads: the binding hands back rows of plain Python values; they are turned
// into typed numpy columns in two passes (type scan, fill) with the column
// rules of pandas' SQL reader, so the frames equal what that reader builds.
// Writes: the columns of a frame are turned into tuples of plain values with
// missing cells as None, as pandas' SQL writer hands them to the binding.
// Anything unusual goes through pandas itself.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "kernels/key_align.hpp"
#include "sql__common.hpp"

namespace vm::sql {
namespace {

// Bits OR-ed together per column while rows are scanned, so one byte records the whole mix: a
// column holding integers and None ends as 2 | 4 = 6.
enum : uint8_t { kFloat = 1, kInt = 2, kNone = 4, kObject = 8 };

enum class ColKind { Float, Int, Object };

// Object wins over everything, because a single string or bytes value rules out a numeric buffer.
// Integers with missing cells become Float, since int64 has no way to hold a missing value: flags
// 6 give Float, 2 gives Int, and 4 or 0 give Object.
ColKind kind_of(uint8_t flags) {
  if (flags & kObject) return ColKind::Object;
  if ((flags & kFloat) || ((flags & kInt) && (flags & kNone))) return ColKind::Float;
  if (flags & kInt) return ColKind::Int;
  return ColKind::Object;  // no rows, or only missing values
}

// The slow road starts again from the untouched rows, so it can be taken at any point of the scan.
// As on the fast road, `index_name` takes precedence over `labels`.
py::object frame_by_pandas(const py::list& rows, const py::list& names, py::handle index_name,
                           py::handle labels) {
  py::object frame = pd().attr("DataFrame").attr("from_records")(rows, "columns"_a = names,
                                                                  "coerce_float"_a = true);
  if (!index_name.is_none()) return frame.attr("set_index")(index_name);
  if (!labels.is_none()) return frame.attr("set_axis")(labels, "axis"_a = 0);
  return frame;
}

// Columns are later collected in a dict keyed by name, where a repeated name would overwrite the
// earlier column; duplicates therefore have to be found first.
bool unique_names(const py::list& names) {
  py::set seen;
  for (py::handle n : names) {
    if (seen.contains(n)) return false;
    seen.add(n);
  }
  return true;
}

}  // namespace

// The first pass only reads and may still hand the rows to pandas; the second relies on what the
// first established (row type, row length, integers within 64 bits) and checks none of it again.
py::object rows_to_frame(const py::list& rows, const py::list& names, py::handle index_name,
                         py::handle labels) {
  const Py_ssize_t n = py::len(rows);
  const Py_ssize_t m = py::len(names);
  if (!unique_names(names)) return frame_by_pandas(rows, names, index_name, labels);

  // Pass 1: what each column holds.
  std::vector<uint8_t> flags(static_cast<size_t>(m), 0);
  for (Py_ssize_t r = 0; r < n; ++r) {
    PyObject* row = PyList_GET_ITEM(rows.ptr(), r);
    // The exact tuple or list type is what lets the item pointer be read directly, and the length
    // check keeps `items[c]` within bounds in both passes.
    if ((!PyTuple_CheckExact(row) && !PyList_CheckExact(row)) ||
        PySequence_Fast_GET_SIZE(row) != m)
      return frame_by_pandas(rows, names, index_name, labels);
    PyObject** items = PySequence_Fast_ITEMS(row);
    for (Py_ssize_t c = 0; c < m; ++c) {
      PyObject* v = items[c];
      uint8_t& f = flags[static_cast<size_t>(c)];
      if (v == Py_None) {
        f |= kNone;
      } else if (PyFloat_CheckExact(v)) {
        f |= kFloat;
      } else if (PyLong_CheckExact(v)) {
        int overflow = 0;
        // An integer outside the signed 64-bit range sets `overflow` without raising. 2**63 - 1
        // stays on the fast road and 2**63 goes to pandas, so the conversions in the second pass
        // cannot overflow.
        PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow) return frame_by_pandas(rows, names, index_name, labels);
        f |= kInt;
      } else if (PyUnicode_CheckExact(v) || PyBytes_CheckExact(v)) {
        f |= kObject;
      } else {
        // Exact type checks bring bool here too, although it is a subclass of int; otherwise True
        // would turn into 1 in an integer column.
        return frame_by_pandas(rows, names, index_name, labels);
      }
    }
  }

  // Pass 2: fill typed columns.
  py::object numpy = np();
  std::vector<py::object> arrays(static_cast<size_t>(m));
  std::vector<ColKind> kinds(static_cast<size_t>(m));
  // Raw pointers into the buffers owned by `arrays`; they stay valid only while those array
  // objects live.
  std::vector<void*> bufs(static_cast<size_t>(m));
  for (Py_ssize_t c = 0; c < m; ++c) {
    const size_t k = static_cast<size_t>(c);
    kinds[k] = kind_of(flags[k]);
    switch (kinds[k]) {
      case ColKind::Float: {
        py::array_t<double> a(n);
        bufs[k] = a.mutable_data();
        arrays[k] = a;
        break;
      }
      case ColKind::Int: {
        py::array_t<int64_t> a(n);
        bufs[k] = a.mutable_data();
        arrays[k] = a;
        break;
      }
      case ColKind::Object: {
        py::array a = numpy.attr("empty")(n, "dtype"_a = "object");
        bufs[k] = a.mutable_data();
        arrays[k] = a;
        break;
      }
    }
  }
  const double nan = std::nan("");
  for (Py_ssize_t r = 0; r < n; ++r) {
    PyObject** items = PySequence_Fast_ITEMS(PyList_GET_ITEM(rows.ptr(), r));
    for (Py_ssize_t c = 0; c < m; ++c) {
      const size_t k = static_cast<size_t>(c);
      PyObject* v = items[c];
      switch (kinds[k]) {
        case ColKind::Float:
          // Integers in a Float column are widened to double, so beyond 2**53 they may round:
          // 9007199254740993 becomes 9007199254740992.
          static_cast<double*>(bufs[k])[r] =
              v == Py_None ? nan
                           : (PyFloat_CheckExact(v) ? PyFloat_AS_DOUBLE(v)
                                                    : static_cast<double>(PyLong_AsLongLong(v)));
          break;
        case ColKind::Int:
          static_cast<int64_t*>(bufs[k])[r] = PyLong_AsLongLong(v);
          break;
        case ColKind::Object: {
          PyObject** slot = static_cast<PyObject**>(bufs[k]) + r;
          // The array owns a reference to each element, so the new value is retained before the
          // slot's old content is released. The release tolerates a slot that is still NULL.
          Py_INCREF(v);
          Py_XDECREF(*slot);
          *slot = v;
          break;
        }
      }
    }
  }

  Py_ssize_t index_pos = -1;
  if (!index_name.is_none()) {
    for (Py_ssize_t c = 0; c < m; ++c)
      if (PyObject_RichCompareBool(names[c].ptr(), index_name.ptr(), Py_EQ) == 1) {
        index_pos = c;
        break;
      }
    if (index_pos < 0) {
      // Raised here by hand because the fast road never calls `set_index`, which would report the
      // missing column itself.
      PyErr_Format(PyExc_KeyError, "None of [%R] are in the columns", index_name.ptr());
      throw py::error_already_set();
    }
  }
  py::dict data;
  // The index column is left out of the data, just as `set_index` removes it from the columns.
  for (Py_ssize_t c = 0; c < m; ++c)
    if (c != index_pos) data[names[c]] = arrays[static_cast<size_t>(c)];
  py::object index = py::none();
  if (index_pos >= 0)
    index = pd().attr("Index")(arrays[static_cast<size_t>(index_pos)], "name"_a = index_name);
  else if (!labels.is_none())
    index = py::reinterpret_borrow<py::object>(labels);
  // With no data columns left, for example when the only column became the index, the row count
  // has to come from the index itself.
  if (data.empty()) {
    if (index.is_none()) index = pd().attr("RangeIndex")(n);
    return pd().attr("DataFrame")("index"_a = index);
  }
  return pd().attr("DataFrame")(data, "index"_a = index);
}

namespace {

// One column of values for binding; false when the fast path does not cover it.
bool prepare_column(py::handle values, RowColumn& out) {
  py::object arr = py::reinterpret_borrow<py::object>(values);
  py::object dtype = arr.attr("dtype");
  // Extension dtypes are not numpy dtypes and have no plain buffer to read.
  if (!py::isinstance(dtype, np().attr("dtype"))) return false;
  const std::string kind = py::str(dtype.attr("kind"));
  const int itemsize = py::int_(dtype.attr("itemsize")).cast<int>();
  if (kind == "f") {
    out.kind = CellKind::Float;
    out.values = vm::as_carray<double>(arr);
  } else if (kind == "i" || (kind == "u" && itemsize < 8)) {
    // Unsigned types narrower than 8 bytes share the signed path because their largest value,
    // 4294967295 for uint32, fits in int64.
    out.kind = CellKind::Int;
    out.values = vm::as_carray<int64_t>(arr);
  } else if (kind == "u") {
    // Kept apart from Int, since values above 2**63 - 1 would turn negative if read as signed.
    out.kind = CellKind::UInt;
    out.values = vm::as_carray<uint64_t>(arr);
  } else if (kind == "b") {
    out.kind = CellKind::Bool;
    out.values = vm::as_carray<bool>(arr);
  } else if (kind == "O") {
    out.kind = CellKind::Object;
    // The mask is taken from the array as a whole, so None, NaN and NaT are all recognised and
    // `column_rows` needs no test per object.
    out.missing = vm::as_carray<bool>(pd().attr("isna")(arr));
    out.values = arr.attr("tolist")();
  } else {
    // Other kinds, such as datetimes, end here and leave the conversion to the caller's pandas
    // road.
    return false;
  }
  if (out.kind == CellKind::Object) {
    // Borrowed pointers: `values` and `missing` in the same struct keep the list and the mask
    // alive, so they must travel together with it.
    out.list = out.values.ptr();
    out.missing_data = static_cast<const bool*>(py::array(out.missing).data());
  } else {
    out.data = py::array(out.values).data();
  }
  return true;
}

}  // namespace

Py_ssize_t frame_row_width(py::handle frame, bool with_index) {
  return static_cast<Py_ssize_t>(py::len(frame.attr("columns"))) + (with_index ? 1 : 0);
}

// The index column comes first, matching the column order of the insert statement. On false,
// `cols` may hold only the leading columns, so the result must be checked before it is used.
bool frame_columns(py::handle frame, bool with_index, std::vector<RowColumn>& cols) {
  cols.clear();
  if (with_index) {
    py::object index = frame.attr("index");
    if (py::int_(index.attr("nlevels")).cast<int>() != 1) return false;
    RowColumn c;
    if (!prepare_column(index.attr("to_numpy")(), c)) return false;
    cols.push_back(std::move(c));
  }
  for (py::handle item : frame.attr("items")()) {
    py::object series = py::reinterpret_borrow<py::tuple>(item)[1];
    RowColumn c;
    // Tested before `to_numpy`, which can turn an extension column into an ordinary object array
    // that would then pass as covered.
    if (!py::isinstance(series.attr("dtype"), np().attr("dtype"))) return false;
    if (!prepare_column(series.attr("to_numpy")(), c)) return false;
    cols.push_back(std::move(c));
  }
  return true;
}

// None, unlike an empty list, means that some column is not covered.
py::object frame_rows(py::handle frame, bool with_index, Py_ssize_t rows_per_tuple) {
  std::vector<RowColumn> cols;
  if (!frame_columns(frame, with_index, cols)) return py::none();
  return column_rows(cols, py::len(frame), rows_per_tuple);
}

// Packs `rows_per_tuple` rows into each flat tuple, beginning at row `start`. With n = 10, start =
// 3 and 4 rows per tuple, 7 rows give (7 + 3) / 4 = 2 tuples, holding 4 and 3 rows.
py::object column_rows(const std::vector<RowColumn>& cols, Py_ssize_t n,
                       Py_ssize_t rows_per_tuple, Py_ssize_t start) {
  if (rows_per_tuple < 1) rows_per_tuple = 1;
  // A start at or past the end yields an empty list.
  start = std::clamp<Py_ssize_t>(start, 0, n);
  const Py_ssize_t m = static_cast<Py_ssize_t>(cols.size());
  const Py_ssize_t rows = n - start;
  const Py_ssize_t n_tuples = (rows + rows_per_tuple - 1) / rows_per_tuple;
  py::list out(n_tuples);
  PyObject* t = nullptr;
  Py_ssize_t pos = 0;
  for (Py_ssize_t r = start; r < n; ++r) {
    // Tuple boundaries count from `start`, while the column buffers are still read at the absolute
    // row `r`.
    const Py_ssize_t k = r - start;
    if (k % rows_per_tuple == 0) {
      const Py_ssize_t rows_here = std::min(rows_per_tuple, n - r);
      t = PyTuple_New(rows_here * m);
      if (!t) throw py::error_already_set();
      PyList_SET_ITEM(out.ptr(), k / rows_per_tuple, t);  // the list owns it from here on
      pos = 0;
    }
    for (Py_ssize_t c = 0; c < m; ++c) {
      const RowColumn& x = cols[static_cast<size_t>(c)];
      PyObject* v = nullptr;
      switch (x.kind) {
        case CellKind::Float: {
          double d = static_cast<const double*>(x.data)[r];
          if (std::isnan(d)) {
            Py_INCREF(Py_None);
            v = Py_None;
          } else {
            v = PyFloat_FromDouble(d);
          }
          break;
        }
        case CellKind::Int:
          v = PyLong_FromLongLong(static_cast<const int64_t*>(x.data)[r]);
          break;
        case CellKind::UInt:
          v = PyLong_FromUnsignedLongLong(static_cast<const uint64_t*>(x.data)[r]);
          break;
        case CellKind::Bool:
          v = PyBool_FromLong(static_cast<const bool*>(x.data)[r]);
          break;
        case CellKind::Object:
          if (x.missing_data[r]) {
            v = Py_None;
          } else {
            v = PyList_GET_ITEM(x.list, r);
          }
          // The None and list-item cases both hold borrowed references, and the tuple takes over
          // one reference per slot.
          Py_INCREF(v);
          break;
      }
      if (!v) throw py::error_already_set();
      PyTuple_SET_ITEM(t, pos++, v);
    }
  }
  return out;
}

// Returns one bool per element of `values`, in order. Integer inputs are matched in a kernel;
// other inputs, including uint64, go through a Python set and so follow Python's hashing and
// equality.
py::object membership_mask(py::handle values, py::handle keys) {
  py::object numpy = np();
  py::object v = as_index_array(values);
  py::object k = as_index_array(keys);
  const Py_ssize_t n = py::len(v);
  py::array_t<bool> out(n);
  bool* o = out.mutable_data();
  auto int_like = [](py::handle a) {
    py::object dt = a.attr("dtype");
    std::string kind = py::str(dt.attr("kind"));
    return kind == "i" || (kind == "u" && py::int_(dt.attr("itemsize")).cast<int>() < 8);
  };
  if (int_like(v) && int_like(k)) {
    auto va = vm::as_carray<int64_t>(v);
    auto ka = vm::as_carray<int64_t>(k);
    std::vector<int64_t> pos(static_cast<size_t>(n));
    const int64_t* vp = va.data();
    const int64_t* kp = ka.data();
    const size_t nk = static_cast<size_t>(ka.size());
    {
      // Only raw buffers are touched in this block; `va`, `ka` and `out` were created before it
      // and keep them alive.
      py::gil_scoped_release nogil;
      vm::kernels::align_int_keys(vp, static_cast<size_t>(n), kp, nk, pos.data());
      // A negative position marks a value with no matching key.
      for (Py_ssize_t i = 0; i < n; ++i) o[i] = pos[static_cast<size_t>(i)] >= 0;
    }
    return out;
  }
  py::set key_set(k.attr("tolist")());
  py::list vl = v.attr("tolist")();
  for (Py_ssize_t i = 0; i < n; ++i) {
    int has = PySet_Contains(key_set.ptr(), PyList_GET_ITEM(vl.ptr(), i));
    // A negative result means the lookup raised, for instance on an unhashable value.
    if (has < 0) throw py::error_already_set();
    o[i] = has == 1;
  }
  return out;
}

}  // namespace vm::sql

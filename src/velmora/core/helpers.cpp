// velmora.core.helpers: lining arrays up by their index values.
//
// `align_arrays_by_key(key_group, group)` takes two groups of row-aligned
// arrays, each led by its key array (index values), and returns both groups
// restricted to the keys they share, in the order of the first group's keys.
// Keys are matched by value through a hash table: natively for integer keys,
// through a Python dictionary for texts and other objects.
#include <cstdint>
#include <string>
#include <vector>

#include "interop/interop.hpp"
#include "kernels/key_align.hpp"

namespace {

py::object np() { return vm::numpy(); }

// Whether the integer keys of this array fit int64 exactly.
bool is_int_keys(py::handle arr) {
  py::object dt = arr.attr("dtype");
  std::string kind = py::str(dt.attr("kind"));
  if (kind == "i") return true;
  if (kind == "u") return py::int_(dt.attr("itemsize")).cast<int>() < 8;
  return false;
}

py::object as_key_array(py::handle keys, const char* which) {
  py::object arr = np().attr("asarray")(keys);
  if (py::int_(arr.attr("ndim")).cast<int>() != 1)
    vm::raise(PyExc_ValueError,
              std::string("align_arrays_by_key: the key array of ") + which +
                  " must be one-dimensional");
  return arr;
}

// For every key of `left`, the position of its first occurrence in `right`
// (-1 when absent). Returns the int64 position array.
py::array_t<int64_t> match_keys(py::object left, py::object right) {
  const Py_ssize_t n_left = py::len(left);
  py::array_t<int64_t> out(n_left);
  int64_t* o = out.mutable_data();
  if (is_int_keys(left) && is_int_keys(right)) {
    auto l = vm::as_carray<int64_t>(left.attr("astype")("int64", "copy"_a = false));
    auto r = vm::as_carray<int64_t>(right.attr("astype")("int64", "copy"_a = false));
    const int64_t* lp = l.data();
    const int64_t* rp = r.data();
    const size_t nl = static_cast<size_t>(l.size()), nr = static_cast<size_t>(r.size());
    py::gil_scoped_release nogil;
    vm::kernels::align_int_keys(lp, nl, rp, nr, o);
    return out;
  }
  // Any other keys: matched as Python values (1 == 1.0 == numpy 1 alike).
  py::list rk = right.attr("tolist")();
  py::dict first;
  const Py_ssize_t n_right = py::len(rk);
  for (Py_ssize_t p = 0; p < n_right; ++p) {
    PyObject* k = PyList_GET_ITEM(rk.ptr(), p);
    int has = PyDict_Contains(first.ptr(), k);
    if (has < 0) throw py::error_already_set();
    if (!has) {
      py::int_ pos(p);
      if (PyDict_SetItem(first.ptr(), k, pos.ptr()) < 0) throw py::error_already_set();
    }
  }
  py::list lk = left.attr("tolist")();
  for (Py_ssize_t i = 0; i < n_left; ++i) {
    PyObject* k = PyList_GET_ITEM(lk.ptr(), i);
    PyObject* pos = PyDict_GetItemWithError(first.ptr(), k);
    if (!pos) {
      if (PyErr_Occurred()) throw py::error_already_set();
      o[i] = -1;
    } else {
      o[i] = PyLong_AsLongLong(pos);
    }
  }
  return out;
}

Py_ssize_t n_rows(py::handle member) {
  if (py::hasattr(member, "shape")) {
    py::tuple shape = member.attr("shape");
    if (py::len(shape) > 0) return py::int_(shape[0]).cast<Py_ssize_t>();
  }
  return py::len(member);
}

// Rows `rows` (int64 positions) of one member, in that order.
py::object take_rows(py::handle member, py::handle rows) {
  if (py::hasattr(member, "iloc")) return member.attr("iloc")[rows];
  if (py::isinstance<py::array>(member) || py::hasattr(member, "tocsr"))
    return py::reinterpret_borrow<py::object>(member)[rows];
  return np().attr("asarray")(member)[rows];
}

py::list members_of(py::handle group, const char* which) {
  if (!PyTuple_Check(group.ptr()))
    vm::raise(PyExc_TypeError, std::string("align_arrays_by_key: ") + which +
                                   " must be a tuple of arrays, got " + vm::type_name(group));
  py::list out;
  for (py::handle m : group) out.append(m);
  if (out.empty() || out[0].is_none())
    vm::raise(PyExc_ValueError,
              std::string("align_arrays_by_key: ") + which + " needs its key array first");
  return out;
}

// The group's own type for a named tuple, else a plain tuple.
py::object rebuild(py::handle like, const py::list& members) {
  if (PyTuple_Check(like.ptr()) && py::hasattr(like, "_make"))
    return like.attr("_make")(members);
  return py::tuple(members);
}

py::object cut_group(py::handle group, const py::list& members, py::handle rows,
                     Py_ssize_t expected, const char* which) {
  py::list out;
  Py_ssize_t i = 0;
  for (py::handle m : members) {
    if (m.is_none()) {
      out.append(py::none());
    } else {
      Py_ssize_t n = n_rows(m);
      if (n != expected)
        vm::raise(PyExc_ValueError,
                  "align_arrays_by_key: member " + std::to_string(i) + " of " + which + " has " +
                      std::to_string(n) + " rows, its key array " + std::to_string(expected));
      out.append(take_rows(m, rows));
    }
    ++i;
  }
  return rebuild(group, out);
}

py::tuple align_arrays_by_key(py::object key_group, py::object group) {
  py::list km = members_of(key_group, "key_group");
  py::list gm = members_of(group, "group");
  py::object left = as_key_array(km[0], "key_group");
  py::object right = as_key_array(gm[0], "group");

  py::array_t<int64_t> pos = match_keys(left, right);
  py::object found = pos.attr("__ge__")(0);
  py::object left_rows = np().attr("flatnonzero")(found);
  py::object right_rows = pos[found];

  py::object key_aligned = cut_group(key_group, km, left_rows, py::len(left), "key_group");
  py::object group_aligned = cut_group(group, gm, right_rows, py::len(right), "group");
  return py::make_tuple(key_aligned, group_aligned);
}

}  // namespace

VM_MODULE(helpers, m) {
  m.doc() = "Alignment of row-aligned arrays by their index values.";
  m.def("align_arrays_by_key", &align_arrays_by_key, py::arg("key_group"), py::arg("group"),
        "Both groups restricted to the keys they share, in the order of the keys of "
        "key_group[0] (repeated keys kept; for a key repeated in group[0] its first row). "
        "None members stay None; a named tuple comes back as the same type.");
}

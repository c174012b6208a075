// Numpy values turned into plain Python values through lists, tuples and
// dictionaries: an array becomes its tolist(), a list a new list and a tuple a
// new (plain) tuple of converted items, a numpy integer an int and a numpy
// floating value a float; anything else comes back as it is.
//
// Two forms, told apart by PlainForm:
//   - the array helper `_to_python_obj` of velmora.core.tiskwold converts a
//     dictionary in place (every key removed and re-added in order; the same
//     object is returned) and leaves other numpy scalars (bool, str) as they
//     are;
//   - the JSON-ready dictionary form of a coreset builds new dictionaries (the
//     instance's own stay untouched) and turns every numpy scalar into its
//     plain value (bool and str included), so `json` can write it.
// Nested values go through `recurse`, so a caller can route them through a
// replaceable module-level name.
#pragma once

#include "interop/interop.hpp"

namespace vm {
namespace coreset {

namespace py = pybind11;

struct PlainForm {
  bool dict_in_place;
  bool every_numpy_scalar;
};

template <typename Recurse>
py::object plain_values(py::object a, const PlainForm& form, Recurse recurse) {
  auto is = [&](const char* numpy_type) {
    const int r = PyObject_IsInstance(a.ptr(), vm::import_attr("numpy", numpy_type).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
  };
  if (is("ndarray") || (form.every_numpy_scalar && is("generic"))) return a.attr("tolist")();
  if (PyList_Check(a.ptr()) || PyTuple_Check(a.ptr())) {
    py::list out;
    for (py::handle x : a) out.append(recurse(x));
    if (PyList_Check(a.ptr())) return std::move(out);
    return py::reinterpret_steal<py::object>(PyList_AsTuple(out.ptr()));
  }
  if (PyDict_Check(a.ptr())) {
    if (!form.dict_in_place) {
      py::dict out;
      for (auto item : py::reinterpret_borrow<py::dict>(a))
        out[recurse(item.first)] = recurse(item.second);
      return std::move(out);
    }
    py::list keys = py::reinterpret_steal<py::list>(PySequence_List(a.attr("keys")().ptr()));
    if (!keys) throw py::error_already_set();
    for (py::handle key : keys) {
      PyObject* v = PyObject_GetItem(a.ptr(), key.ptr());
      if (!v) throw py::error_already_set();
      py::object new_key = recurse(key);
      py::object new_value = recurse(py::reinterpret_steal<py::object>(v));
      a.attr("pop")(key);
      if (PyObject_SetItem(a.ptr(), new_key.ptr(), new_value.ptr()) < 0)
        throw py::error_already_set();
    }
    return a;
  }
  PyObject* r = nullptr;
  if (is("integer")) r = PyNumber_Long(a.ptr());
  else if (is("floating")) r = PyNumber_Float(a.ptr());
  else return a;
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

}  // namespace coreset
}  // namespace vm

// Conversion between nested dataclass objects and plain containers.
#include "helpers__common.hpp"

namespace vm::data_helpers {
namespace {

// Turns plain dicts held in dataclass fields into dataclass objects, and dataclass objects back
// into plain containers. Inward, convert_fields edits the given instance in place, builds nested
// objects through call_with_mapping and recurses into the items of a sequence field. Outward,
// to_plain walks fields, lists, tuples and dicts recursively and collects the results in new
// containers. Both recursions hold a RecursionGuard per level, and Python errors travel as
// py::error_already_set.
bool is_dataclass(py::handle obj) {
  return truthy(import_attr("dataclasses", "is_dataclass")(obj));
}

py::object fields_of(py::handle obj) { return import_attr("dataclasses", "fields")(obj); }

// `callable(**mapping)`, with the interpreter's error for a non-mapping.
py::object call_with_mapping(py::handle callable, py::handle mapping) {
  py::dict kw;
  if (PyDict_Merge(kw.ptr(), mapping.ptr(), 1) < 0) {
    // PyDict_Merge raises AttributeError for an object without keys(). That error is cleared
    // first, because the name lookup below must not run with an error pending; other errors pass
    // through unchanged.
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      std::string name = py::str(py::getattr(callable, "__qualname__",
                                             py::str(type_name(callable))));
      PyErr_Format(PyExc_TypeError, "%.200s() argument after ** must be a mapping, not %.200s",
                   name.c_str(), Py_TYPE(mapping.ptr())->tp_name);
    }
    throw py::error_already_set();
  }
  PyObject* r = PyObject_Call(callable.ptr(), py::tuple().ptr(), kw.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

void convert_fields(py::handle instance) {
  RecursionGuard guard(" in dicts_to_dataclasses");
  py::object get_args = import_attr("typing", "get_args");
  py::object fields = fields_of(py::type::handle_of(instance));
  for (py::handle f : fields) {
    py::object name = f.attr("name");
    py::object ftype = f.attr("type");
    py::object value = py::getattr(instance, name);
    if (is_dataclass(ftype) && PyDict_Check(value.ptr())) {
      py::setattr(instance, name, call_with_mapping(ftype, value));
      continue;
    }
    // None and empty containers have no first item to inspect, so they stay as they are.
    if (!truthy(value)) continue;
    py::tuple args = get_args(ftype);
    // A field typed list[Item] gives args (Item,), while a plain int gives (). Just the first
    // argument counts, so dict[str, Item] is left alone.
    if (args.empty() || !is_dataclass(args[0])) continue;
    py::object item_type = args[0];
    // The first item decides for the whole sequence: if it is already a dataclass object, the
    // field is not rebuilt.
    if (is_dataclass(value[py::int_(0)])) continue;
    py::list converted;
    for (py::handle v : value) {
      py::object obj = call_with_mapping(item_type, v);
      convert_fields(obj);
      converted.append(obj);
    }
    py::setattr(instance, name, converted);
  }
}

// `getattr(obj, name)` when present; an AttributeError means absent, any
// other error propagates (as the built-in `hasattr` does).
py::object lookup_optional(py::handle obj, const char* name) {
  PyObject* r = PyObject_GetAttrString(obj.ptr(), name);
  if (r) return py::reinterpret_steal<py::object>(r);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::object();
}

py::object to_plain(py::handle obj, py::handle factory) {
  RecursionGuard guard(" in dataclass_to_dict");
  if (is_dataclass(obj)) {
    py::list pairs;
    for (py::handle f : fields_of(obj)) {
      py::object name = f.attr("name");
      pairs.append(py::make_tuple(name, to_plain(py::getattr(obj, name), factory)));
    }
    // An object's own dict_factory wins for its level alone; its nested objects were already
    // converted with the caller's factory.
    py::object own = lookup_optional(obj, "dict_factory");
    if (own) return own(pairs);
    return py::reinterpret_borrow<py::object>(factory)(pairs);
  }
  // Containers are rebuilt through their own type from one iterable.
  if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
    py::list items;
    for (py::handle v : obj) items.append(to_plain(v, factory));
    return py::type::handle_of(obj)(py::iter(items));
  }
  if (PyDict_Check(obj.ptr())) {
    py::handle plain_dict = reinterpret_cast<PyObject*>(&PyDict_Type);
    py::list items;
    for (py::handle kv : obj.attr("items")()) {
      py::object pair = py::reinterpret_borrow<py::object>(kv);
      py::object key = pair[py::int_(0)];
      py::object value = pair[py::int_(1)];
      // Dataclass objects used as keys are built with plain dict, whatever factory the caller
      // chose for the values.
      items.append(py::make_tuple(to_plain(key, plain_dict), to_plain(value, factory)));
    }
    return py::type::handle_of(obj)(py::iter(items));
  }
  // Leaves are deep-copied, so a mutable leaf is not shared between the result and the source
  // object.
  return import_attr("copy", "deepcopy")(obj);
}

}  // namespace

py::object dicts_to_dataclasses(py::object instance) {
  convert_fields(instance);
  return instance;
}

py::object dataclass_to_dict(py::object obj, py::object dict_factory) {
  return to_plain(obj, dict_factory);
}

}  // namespace vm::data_helpers

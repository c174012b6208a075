// Declarations shared by the translation units of the automatic-preprocessing module.
#pragma once

#include "interop/interop.hpp"

#include <string>
#include <vector>

namespace vm {
namespace quenfold {


namespace py = pybind11;

inline const char* const CAT_T = "c";

// Lazily imported collaborators (looked up at each call, so they can be patched).
inline py::object velmora_unique() { return py::module_::import("velmora.core.tiskwold").attr("unique"); }
inline py::object categorical_encoding() {
  return py::module_::import("velmora.services.common").attr("CategoricalEncoding");
}
inline void user_warning(const std::string& msg) {
  py::module_::import("velmora.utils").attr("user_warning")(msg);
}

inline bool eq(py::handle a, py::handle b) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// `v in seq`, false for no sequence (None).
inline bool contains(py::handle seq, py::handle v) { return !seq.is_none() && vm::contains(seq, v); }

// A new list with the items of any iterable (py::list(obj) would share a list).
inline py::list copy_list(py::handle seq) {
  PyObject* l = PySequence_List(seq.ptr());
  if (!l) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(l);
}

py::object check_data_shape(py::object data);
py::list detect_types_numpy(py::object data);
bool is_categorical_dtype(py::handle typ);
py::object find_categorical_types(py::object data, py::object feature_names,
                                  py::object feature_types, py::object categorical_features,
                                  py::object categorical_threshold);
py::object validated_cat_encoding_method(py::object cat_encoding_config);
py::tuple categorical_features_encoding_split(py::object method, py::object idxs,
                                              py::object num_cats_thresh,
                                              py::object vol_pct_thresh, py::object dataset);

void register_processor(py::module_& m);
void register_preprocess_data_ohe(py::module_& m);

}  // namespace quenfold
}  // namespace vm

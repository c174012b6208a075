// Helpers shared by the translation units of the logistic-regression module.
#pragma once

#include <string>
#include <vector>

#include "interop/interop.hpp"

namespace fenwarro {

namespace py = pybind11;

// This module (set at import; lives for the whole process).
extern PyObject* g_module;


// scipy.sparse.issparse(X), without importing scipy when it is not loaded yet
// (nothing can be a sparse matrix then).
bool is_sparse(py::handle X);

// scikit-learn's weight validation with the dtype of X. An empty block gets
// an empty weight vector (scikit-learn refuses weights that are all zero,
// which an empty vector trivially is).
py::object check_sample_weight(py::object w, py::object X);

// Per-row class factors: class_weight.get(label, 1.0) for every label of y,
// as an array of numpy's choice of type (`dtype` None) or of `dtype`.
py::object row_class_factors(py::object y, py::handle class_weight, py::object dtype);

void define_logit(py::module_& m);
void define_classes(py::module_& m);

}  // namespace fenwarro

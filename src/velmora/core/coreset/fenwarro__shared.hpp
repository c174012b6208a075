// Helpers shared by the translation units of the logistic-regression module.
#pragma once

#include <string>
#include <vector>

#include "interop/interop.hpp"

namespace fenwarro {

namespace py = pybind11;

// This module (set at import; lives for the whole process).
extern PyObject* g_module;

// A name bound on this module, looked up at each call so that a replacement
// made on the module is used.
py::object module_name(const char* name);

struct Param {
  const char* name;
  py::object def;  // empty: required
  bool kwonly = false;
};

// Binds positional and keyword arguments to `ps` with the interpreter's own
// messages. `n_self` leading values already taken by the caller count in the
// messages; with `extra`, unknown keywords are collected there.
std::vector<py::object> bind_args(const std::string& qualname, const std::vector<Param>& ps,
                                  const py::args& args, const py::kwargs& kwargs, int n_self = 0,
                                  py::dict* extra = nullptr);

bool truth(py::handle v);

// A real number's double value (TypeError for anything else).
double to_double(py::handle v);

bool is_sparse(py::handle X);

// scikit-learn's weight validation with the dtype of X. An empty block gets
// an empty weight vector (scikit-learn refuses weights that are all zero,
// which an empty vector trivially is).
py::object check_sample_weight(py::object w, py::object X);

// Per-row class factors: class_weight.get(label, 1.0) for every label of y,
// as an array of numpy's choice of type (`dtype` None) or of `dtype`.
py::object row_class_factors(py::object y, py::handle class_weight, py::object dtype);

// "Sensitivity must be in [...]".
[[noreturn]] void raise_unknown_algorithm(py::handle self);

// A fresh dict of a stored keyword mapping for one call ("argument after **
// must be a mapping" for anything else).
py::dict keywords_copy(py::handle kw);

// Calls fn with the named values and the stored keywords, all by keyword;
// a stored keyword that repeats a named one is refused as Python would.
py::object call_with_keywords(py::handle fn, py::dict named, py::handle stored);

void define_logit(py::module_& m);
void define_classes(py::module_& m);

}  // namespace fenwarro

// Declarations shared by the translation units of the encoders module.
#pragma once

#include "interop/interop.hpp"
#include "kernels/category_codes.hpp"

#include <string>
#include <utility>
#include <vector>

namespace vm {
namespace enc {

namespace py = pybind11;

// One column coded against its categories: `codes[i]` is the position of row
// i's value in `categories`, -1 when the value is not among them.
struct ColumnCodes {
  py::array_t<int32_t> codes;
  py::object categories;
  int32_t n_categories = 0;
};

// A 2-D input: frames as they are, anything else as a numpy array (texts as
// generic objects).
py::object as_2d(py::object X);
py::object column(py::handle X, int64_t j);
std::pair<int64_t, int64_t> shape2(py::handle X);
py::object frame_feature_names(py::handle X);
void set_input_features(py::object self, py::handle X);
void check_n_features(py::handle self, py::handle X, const char* cls);
void check_fitted(py::handle self, const char* attr);
py::list input_names(py::handle self, py::handle input_features);
bool automatic_categories(py::handle cats, int64_t d);
py::object sample_weights(py::handle sample_weight, int64_t n);
py::object category_array(py::handle cats);
std::string dtype_kind(py::handle a);

// Distinct values in ascending order (missing last) and the codes of every cell.
ColumnCodes codes_auto(py::object col);
// Codes against a given category list.
ColumnCodes codes_given(py::object col, py::object cats);

py::object csr_from(py::object data, py::object indices, py::object indptr, int64_t n, int64_t m);

void register_ohe(py::module_& m);
void register_target_encoder(py::module_& m);
void register_column_transformer(py::module_& m);

}  // namespace enc
}  // namespace vm

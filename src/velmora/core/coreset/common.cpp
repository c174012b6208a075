// Numeric helpers shared by the coreset modules.
#include "interop/interop.hpp"

namespace py = pybind11;

namespace {

bool is_sparse(py::handle X) {
  return vm::import_attr("scipy.sparse", "issparse")(X).cast<bool>();
}

// Rows weighted by the square root of their weight; labels likewise.
py::object w_dot_X(py::object X, py::object y, py::object w) {
  if (w.is_none()) {
    if (y.is_none()) return X;
    return py::make_tuple(X, y);
  }
  py::object np = vm::numpy();
  py::object wa = np.attr("asarray")(w, "dtype"_a = np.attr("float64")).attr("ravel")();
  if (np.attr("any")(np.attr("less")(wa, 0)).cast<bool>())
    vm::raise(PyExc_ValueError, "Weights must be non-negative");
  py::object sw = np.attr("sqrt")(wa);
  py::object Xw;
  if (is_sparse(X)) {
    py::object D = vm::import_attr("scipy.sparse", "diags")(sw);
    Xw = vm::import_attr("scipy.sparse", "csr_matrix")(D.attr("dot")(X));
  } else {
    py::object Xa = np.attr("asarray")(X);
    if (py::int_(Xa.attr("ndim")).cast<int>() == 1)
      Xw = Xa * sw;
    else
      Xw = Xa * sw[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::none())];
  }
  if (y.is_none()) return Xw;
  py::object yw = np.attr("asarray")(y) * sw;
  return py::make_tuple(Xw, yw);
}

}  // namespace

PYBIND11_MODULE(common, m) {
  m.doc() = "Numeric helpers shared by the coreset modules.";
  m.def("w_dot_X", &w_dot_X, py::arg("X"), py::arg("y") = py::none(),
        py::arg("w") = py::none(),
        "Rows (and labels) multiplied by the square root of their weights.");
}

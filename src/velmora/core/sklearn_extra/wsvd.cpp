// WSVD: keeps the first k right singular vectors of the weighted data and
// measures how well they reconstruct data.
#include "interop/interop.hpp"

namespace py = pybind11;

VM_MODULE(wsvd, m) {
  m.doc() = "Weighted SVD estimator.";

  vm::ClassBuilder cb(m, "WSVD", py::tuple(),
                      "Keeps the first k right singular vectors of the weighted data.");

  // k is stored as given and is first used as a slice end in fit.
  cb.def_init([](py::object self, py::object k) { self.attr("k") = k; },
              py::arg("k") = 2);

  cb.def(
      "fit",
      [](py::object self, py::object X, py::object /*y*/, py::object sample_weight) {
        // Looked up when fit runs, so loading this module does not itself import the coreset
        // package.
        py::object w_dot_X = vm::import_attr("velmora.core.coreset.common", "w_dot_X");
        py::object M = w_dot_X(X, "w"_a = sample_weight);
        py::tuple usv = vm::numpy().attr("linalg").attr("svd")(M, "full_matrices"_a = false);
        py::object V_T = usv[2];
        // This is the slice [:k]. Slicing does not complain about a large k: with 5 singular
        // vectors, k = 8 keeps all 5.
        py::object rows = py::reinterpret_steal<py::object>(
            PySlice_New(Py_None, self.attr("k").ptr(), Py_None));
        if (!rows) throw py::error_already_set();
        self.attr("model") = V_T[py::make_tuple(rows, py::slice(py::none(), py::none(), py::none()))];
        return self;
      },
      py::arg("X"), py::arg("y") = py::none(), py::arg("sample_weight") = py::none(),
      "Keeps the first k right singular vectors of the weighted rows of X; returns self.");

  cb.def(
      "predict",
      [](py::object self, py::object X) {
        // The rows are not centred, so the coordinates are measured from the origin.
        return X.attr("dot")(self.attr("model").attr("T"));
      },
      py::arg("X"), "The coordinates of the rows of X along the kept singular vectors.");

  cb.def(
      "cost",
      [](py::object self, py::object X, py::object /*y*/) {
        // A dictionary is accepted in place of the array, with the data under its key "X".
        if (PyDict_Check(X.ptr())) X = X[py::str("X")];
        // Called through the instance, so a subclass that overrides predict changes the cost as
        // well.
        py::object P = self.attr("predict")(X);
        // Multiplying the coordinates by the kept vectors leads back to feature space. What lies
        // outside their span is lost and makes up the residual X - R.
        py::object R = P.attr("dot")(self.attr("model"));
        return vm::numpy().attr("linalg").attr("norm")(X - R);
      },
      py::arg("X"), py::arg("y") = py::none(),
      "The Frobenius norm of what the kept vectors fail to reconstruct of X.");

  cb.def(
      "score",
      [](py::object self, py::object X, py::object y) {
        // Passing through cost gives score the same treatment of dictionary input.
        return -self.attr("cost")(X, y);
      },
      py::arg("X"), py::arg("y") = py::none(), "The negated cost: higher is better.");

  cb.finish();
}

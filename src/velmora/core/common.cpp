// Array conversion, weight processing and the default coreset size.
#include <algorithm>
#include <string>
#include <vector>

#include "interop/interop.hpp"

namespace py = pybind11;

namespace {

// Looks the name up in sys.modules, so the test itself imports nothing. An object can only be a
// DataFrame or a sparse matrix if its package is loaded already, so to_ndarray can skip an absent
// one without paying for an import.
bool module_loaded(const char* name) {
  py::dict modules = vm::import("sys").attr("modules");
  return modules.contains(name);
}

using vm::is_integer;

// Frames and series become arrays, lists and tuples arrays; arrays and SciPy
// sparse matrices pass unchanged.
py::object to_ndarray(py::object X) {
  py::object np = vm::numpy();
  if (py::isinstance(X, np.attr("ndarray"))) return X;
  if (module_loaded("pandas")) {
    py::object pd = vm::import("pandas");
    if (py::isinstance(X, pd.attr("DataFrame")) || py::isinstance(X, pd.attr("Series")))
      return X.attr("to_numpy")();
  }
  if (module_loaded("scipy.sparse") &&
      vm::import_attr("scipy.sparse", "issparse")(X).cast<bool>())
    return X;
  // Both checks accept subclasses too, so a named tuple is converted like a plain tuple.
  if (PyList_Check(X.ptr()) || PyTuple_Check(X.ptr())) return np.attr("asarray")(X);
  vm::raise(PyExc_TypeError, "to_ndarray expects a DataFrame, Series, list, tuple, ndarray or "
                             "SciPy sparse matrix, got " + vm::type_name(X));
}

// One float64 weight per row; for classification with a class_weight dict the
// class weights that sampling applied are divided out again.
py::object weight_processing(py::object w, py::object n_represents, py::object y,
                             py::object class_weight, bool is_classification,
                             bool inverse_class_weight) {
  (void)n_represents;
  py::object np = vm::numpy();
  py::object out;
  if (w.is_none()) {
    if (y.is_none()) vm::raise(PyExc_ValueError, "weight_processing needs w or y");
    // Here y only supplies the number of rows; its values matter further down, when class weights
    // are divided out.
    out = np.attr("ones")(py::len(y), "dtype"_a = "float64");
  } else {
    // The copy is needed because the loop below divides in place; without it the caller's own
    // weights would change.
    out = np.attr("array")(w, "dtype"_a = "float64", "copy"_a = true).attr("ravel")();
  }
  if (!(is_classification && inverse_class_weight && PyDict_Check(class_weight.ptr())))
    return out;
  if (y.is_none()) vm::raise(PyExc_ValueError, "class weights need the labels y");
  py::object ya = np.attr("asarray")(y).attr("ravel")();
  // The loop reads one class position per weight, so a shorter y would make it read past the end
  // of the inverse array.
  if (py::len(ya) != py::len(out))
    vm::raise(PyExc_ValueError, "y must hold one label per weight");
  // The inverse gives each row the position of its label among the sorted classes. With y = [5, 3,
  // 5] the classes are [3, 5] and the inverse is [1, 0, 1]; class_weight {5: 2.0} gives the
  // divisors [1.0, 2.0], so unit weights become [0.5, 1.0, 0.5].
  py::tuple u = np.attr("unique")(ya, "return_inverse"_a = true);
  py::list classes = u[0].attr("tolist")();
  auto inverse = vm::as_carray<int64_t>(u[1].attr("ravel")());
  py::dict cw = py::reinterpret_borrow<py::dict>(class_weight);
  std::vector<double> divisor;
  divisor.reserve(py::len(classes));
  for (auto c : classes) {
    // A class missing from the dictionary gets the divisor 1.0, which leaves its rows unchanged.
    py::object v = cw.attr("get")(c, 1.0);
    divisor.push_back(py::float_(v).cast<double>());
  }
  auto wa = out.cast<py::array_t<double>>();
  double* pw = wa.mutable_data();
  const int64_t* pi = inverse.data();
  std::size_t n = static_cast<std::size_t>(wa.size());
  {
    // The loop touches only raw buffers and the C++ vector, no Python object, so the GIL can be
    // released.
    py::gil_scoped_release nogil;
    for (std::size_t i = 0; i < n; ++i) {
      double dv = divisor[static_cast<std::size_t>(pi[i])];
      // A class weight of 0 cannot be divided out: such rows keep their weight.
      if (dv != 0.0) pw[i] /= dv;
    }
  }
  return wa;
}

// None counts as 0, meaning not given. Negative numbers pass through, and default_coreset_size
// clamps or ignores them.
long long optional_count(const char* name, py::object v) {
  if (v.is_none()) return 0;
  if (!is_integer(v)) vm::raise_arg_type(name, "int", v);
  return py::int_(v).cast<long long>();
}

py::dict default_coreset_size(py::object n_classes, py::object n_features,
                              py::object n_instances) {
  long long c = optional_count("n_classes", n_classes);
  if (c < 2) c = 1;
  long long d = std::max(optional_count("n_features", n_features), 1LL);
  // 40 rows per feature and class, held between 200 and 50000: 3 classes and 10 features give
  // 1200, while no arguments give 40, raised to 200.
  long long cs = std::min(std::max(40 * d * c, 200LL), 50000LL);
  long long n = optional_count("n_instances", n_instances);
  // A known row count caps the size, even below 200: 1200 with 500 instances becomes 500.
  if (n > 0) cs = std::max(std::min(cs, n), 1LL);
  py::dict out;
  out["coreset_size"] = py::int_(cs);
  return out;
}

}  // namespace

VM_MODULE(common, m) {
  m.doc() = "Array conversion, weight processing and the default coreset size.";
  m.def("to_ndarray", &to_ndarray, py::arg("X"),
        "DataFrame/Series -> .to_numpy(); list/tuple -> array; arrays and sparse unchanged.");
  m.def("weight_processing", &weight_processing, py::kw_only(), py::arg("w"),
        py::arg("n_represents"), py::arg("y"), py::arg("class_weight") = py::none(),
        py::arg("is_classification") = false, py::arg("inverse_class_weight") = true,
        "One float64 weight per row; class weights divided out for classification.");
  m.def("default_coreset_size", &default_coreset_size, py::kw_only(),
        py::arg("n_classes") = py::none(), py::arg("n_features") = py::none(),
        py::arg("n_instances") = py::none(),
        "{'coreset_size': size} from the numbers of classes, features and instances.");
}

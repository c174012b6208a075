// PCA sensitivity and coreset: the SVD-family sensitivity of the data matrix
// extended by one constant column (1 + the largest row norm), so that the
// scores account for centring.
#include <string>
#include <vector>

#include "interop/interop.hpp"

namespace py = pybind11;

namespace {


const char* const kFunctionNames[] = {"svd", "super", "group", "woodruff"};
const char* const kFunctions[] = {"sensitivity_svd", "sensitivity_svd_super",
                                  "sensitivity_svd_groups", "sensitivity_woodruff"};

// ---------------------------------------------------------------------------
// sensitivity_pca

py::object sensitivity_pca(py::args args, py::kwargs kwargs) {
  auto v = vm::bind_args("sensitivity_pca", args, kwargs,
                         {{"X", {}},
                          {"w", py::none()},
                          {"svd_function", py::str("svd"), true},
                          {"n_components", py::none(), true},
                          {"dtype", py::str("float32"), true}});
  py::object X = v[0], w = v[1], svd_function = v[2], n_components = v[3];
  vm::check_int("n_components", n_components, true);
  vm::check_str("dtype", v[4]);
  const std::string dtype = py::str(v[4]);

  const char* fn_name = nullptr;
  for (std::size_t k = 0; k < 4 && !fn_name; ++k)
    if (svd_function.equal(py::str(kFunctionNames[k]))) fn_name = kFunctions[k];
  if (!fn_name) vm::raise(PyExc_ValueError, "Unknown svd_function");
  py::object fn = vm::global(fn_name);
  vm::require_shaped(X, "X");

  py::object np = vm::numpy();
  const bool copy = std::string(py::str(X.attr("dtype").attr("name"))) != dtype;
  X = X.attr("astype")(dtype, "copy"_a = copy);

  // The constant column: 1 + the largest row norm (weights do not enter).
  py::object r = np.attr("max")(vm::global("safe_norm")(X, "axis"_a = 1)) + py::int_(1);

  auto shp = vm::unpack(X.attr("shape"), 2);
  py::object n_samples = shp[0];
  const py::ssize_t n_dim = shp[1].cast<py::ssize_t>() + 1;

  py::object column = np.attr("full")(py::make_tuple(n_samples, 1), r, "dtype"_a = dtype);
  py::list blocks;
  blocks.append(X);
  blocks.append(column);
  py::object ext;
  if (vm::is_sparse(X))
    ext = vm::import_attr("scipy.sparse", "hstack")(blocks, "dtype"_a = dtype);
  else
    ext = np.attr("hstack")(blocks);

  py::object nc = n_components.is_none() ? py::object(py::int_(n_dim))
                                         : py::object(n_components + py::int_(1));
  return fn(ext, "w"_a = w, "n_components"_a = nc);
}

// ---------------------------------------------------------------------------
// CoresetPCA

void coreset_init(const vm::ClassRefPtr& ref, py::object self, py::args args,
                  py::kwargs kwargs) {
  py::dict extra;
  auto v = vm::bind_args("CoresetPCA.__init__", vm::prepend(self, args), kwargs,
                         {{"self", {}},
                          {"n_components", py::none()},
                          {"algorithm", py::str("svd"), true},
                          {"random_state", py::none(), true},
                          {"det_weights_behaviour", py::str("auto"), true},
                          {"deterministic_size", py::none(), true}},
                         &extra);
  vm::check_int("n_components", v[1], true);
  vm::check_str("algorithm", v[2]);
  vm::check_str("det_weights_behaviour", v[4]);
  vm::check_float("deterministic_size", v[5], true);
  vm::super(ref->get(), self)
      .attr("__init__")("random_state"_a = v[3], "det_weights_behaviour"_a = v[4],
                        "deterministic_size"_a = v[5]);
  py::object possible = self.attr("_possible_sensitivities");
  const int found = PySequence_Contains(possible.ptr(), v[2].ptr());
  if (found < 0) throw py::error_already_set();
  if (!found)
    vm::raise(PyExc_ValueError, "Sensitivity must be in " + std::string(py::str(possible)));
  self.attr("_algorithm") = v[2];
  self.attr("sensitivity_kwargs") = extra;
  // Kept and handed on, so a requested component count reaches the sensitivity.
  self.attr("n_components") = v[1];
}

py::object coreset_sensitivity(py::object self, py::args args, py::kwargs kwargs) {
  auto v = vm::bind_args("CoresetPCA.sensitivity", vm::prepend(self, args), kwargs,
                         {{"self", {}}, {"X", {}}, {"y", py::none()}, {"w", py::none()}});
  py::dict kw = vm::call_kwargs(self.attr("sensitivity_kwargs"));
  py::dict call;
  call["svd_function"] = self.attr("algorithm");
  call["n_components"] = py::getattr(self, "n_components", py::none());
  for (auto item : kw) {
    if (call.contains(item.first))
      vm::raise(PyExc_TypeError, "sensitivity_pca() got multiple values for keyword argument '" +
                                     std::string(py::str(item.first)) + "'");
    call[item.first] = item.second;
  }
  PyObject* res = PyObject_Call(vm::global("sensitivity_pca").ptr(),
                                py::make_tuple(v[1], v[3]).ptr(), call.ptr());
  if (!res) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(res);
}

}  // namespace

VM_MODULE(wendrake, m) {
  m.doc() = "PCA sensitivity and the PCA coreset.";

  py::object marrowen = py::module_::import("velmora.core.coreset.marrowen");
  for (const char* name : kFunctions) m.attr(name) = marrowen.attr(name);
  m.attr("safe_norm") = py::module_::import("velmora.core.coreset.common").attr("safe_norm");

  m.def("sensitivity_pca", &sensitivity_pca,
        "sensitivity_pca(X, w=None, *, svd_function='svd', n_components=None, dtype='float32')\n\n"
        "SVD-family sensitivity of X extended by a constant column of 1 + its largest row norm.");

  py::object base = vm::import_attr("velmora.core.coreset._base", "CoresetBase");
  vm::ClassBuilder cb(m, "CoresetPCA", py::make_tuple(base),
                      "Coreset for PCA: rows sampled by their sensitivity on the data extended "
                      "by a constant column.");
  auto ref = cb.ref();
  cb.attr("_coreset_type", py::str("unsupervised"));
  py::list algorithms;
  for (const char* a : kFunctionNames) algorithms.append(a);
  cb.attr("_possible_sensitivities", algorithms);
  cb.def_init([ref](py::object self, py::args args, py::kwargs kwargs) {
    coreset_init(ref, self, args, kwargs);
  },
      vm::sig("(n_components=None, *, algorithm='svd', random_state=None, det_weights_behaviour='auto', deterministic_size=None, **sensitivity_kwargs)"));
  cb.def("sensitivity", &coreset_sensitivity,
         "sensitivity(X, y=None, w=None): PCA sensitivity of every row of X.");
  cb.finish();
}

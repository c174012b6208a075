// PCA sensitivity and coreset: the SVD-family sensitivity of the data matrix
// extended by one constant column (1 + the largest row norm), so that the
// scores account for centring.
#include <string>
#include <vector>

#include "interop/interop.hpp"
#include "velmora/core/coreset/_class.hpp"

namespace py = pybind11;

namespace {


// The two arrays are parallel: entry i of the first is the public name for the function at entry i
// of the second, so "group" selects sensitivity_svd_groups. The lookup in sensitivity_pca stops at
// a literal 4, so a new entry needs both arrays and that bound changed.
const char* const kFunctionNames[] = {"svd", "super", "group", "woodruff"};
const char* const kFunctions[] = {"sensitivity_svd", "sensitivity_svd_super",
                                  "sensitivity_svd_groups", "sensitivity_woodruff"};

// ---------------------------------------------------------------------------
// sensitivity_pca

// The one declaration of sensitivity_pca.
const vm::Decl& sensitivity_pca_decl() {
  // Allocated once and never deleted, because the defaults are Python objects and a static
  // destructor could release them after the interpreter has shut down.
  static const vm::Decl& d = *new vm::Decl{
      "sensitivity_pca",
      {{"X", {}},
       {"w", py::none()},
       {"svd_function", py::str("svd"), true},
       {"n_components", py::none(), true, vm::Check::int_},
       {"dtype", py::str("float32"), true, vm::Check::str}}};
  return d;
}

py::object sensitivity_pca(py::args args, py::kwargs kwargs) {
  auto v = sensitivity_pca_decl().bind(args, kwargs);
  py::object X = v[0], w = v[1], svd_function = v[2], n_components = v[3];
  const std::string dtype = py::str(v[4]);

  const char* fn_name = nullptr;
  // The comparison is Python equality, so a value such as None simply matches no name and ends in
  // the ValueError below.
  for (std::size_t k = 0; k < 4 && !fn_name; ++k)
    if (svd_function.equal(py::str(kFunctionNames[k]))) fn_name = kFunctions[k];
  if (!fn_name) vm::raise(PyExc_ValueError, "Unknown svd_function");
  py::object fn = vm::global(fn_name);
  vm::require_shaped(X, "X");

  py::object np = vm::numpy();
  // When the dtype name already matches, astype may hand back X itself. That is fine here because
  // X is only read from now on.
  const bool copy = std::string(py::str(X.attr("dtype").attr("name"))) != dtype;
  X = X.attr("astype")(dtype, "copy"_a = copy);

  // The constant column: 1 + the largest row norm (weights do not enter).
  py::object r = np.attr("max")(vm::global("safe_norm")(X, "axis"_a = 1)) + py::int_(1);

  auto shp = vm::unpack(X.attr("shape"), 2);
  py::object n_samples = shp[0];
  // Counts the added column: an X with 5 columns gives 6.
  const py::ssize_t n_dim = shp[1].cast<py::ssize_t>() + 1;

  py::object column = np.attr("full")(py::make_tuple(n_samples, 1), r, "dtype"_a = dtype);
  py::list blocks;
  blocks.append(X);
  blocks.append(column);
  py::object ext;
  // NumPy's hstack cannot join a SciPy sparse matrix, and SciPy's own keeps the result sparse.
  if (vm::is_sparse(X))
    ext = vm::import_attr("scipy.sparse", "hstack")(blocks, "dtype"_a = dtype);
  else
    ext = np.attr("hstack")(blocks);

  // The extra column needs a component of its own. With 5 columns in X, None becomes 6 and a
  // request for 3 becomes 4.
  py::object nc = n_components.is_none() ? py::object(py::int_(n_dim))
                                         : py::object(n_components + py::int_(1));
  return fn(ext, "w"_a = w, "n_components"_a = nc);
}

}  // namespace

VM_MODULE(wendrake, m) {
  m.doc() = "PCA sensitivity and the PCA coreset.";

  py::object marrowen = py::module_::import("velmora.core.coreset.marrowen");
  // Published under the same names that sensitivity_pca hands to vm::global.
  for (const char* name : kFunctions) m.attr(name) = marrowen.attr(name);
  m.attr("safe_norm") = py::module_::import("velmora.core.coreset.common").attr("safe_norm");

  vm::def_decl(m, "sensitivity_pca", sensitivity_pca_decl(), &sensitivity_pca,
               "SVD-family sensitivity of X extended by a constant column of 1 + its largest "
               "row norm.");

  namespace cs = vm::coreset;
  cs::CoresetSpec s("CoresetPCA", "unsupervised");
  s.doc = "Coreset for PCA: rows sampled by their sensitivity on the data extended "
          "by a constant column.";
  // n_components is kept and handed on, so a requested component count
  // reaches the sensitivity.
  s.params = cs::with_base_params(
      {{"n_components", py::none(), cs::Check::int_, false, true, true},
       cs::algorithm_param("svd")});
  // Every algorithm is an svd_function of the one PCA sensitivity.
  for (const char* a : kFunctionNames) s.algorithms.push_back({a, "sensitivity_pca"});
  // The algorithm names above are copied from kFunctionNames, so a name passed on under this
  // keyword is one that sensitivity_pca accepts.
  s.algorithm_keyword = "svd_function";
  // Takes the component count from the instance at call time. A missing attribute counts as None,
  // which sensitivity_pca reads as the full extended width.
  s.prepare = [](cs::Call& c) {
    c.supplied["n_components"] = py::getattr(c.self, "n_components", py::none());
  };
  s.sensitivity_doc = "PCA sensitivity of every row of X.";
  vm::ClassBuilder cb = cs::define_coreset(m, std::move(s));
  cb.finish();
}

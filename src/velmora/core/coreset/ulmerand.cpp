// QDA sensitivity and coreset: every class is its own dataset, whose rows get
// the PCA sensitivity of that class's rows times the class prior.
//
// The rows are grouped by class natively (a binary search in the sorted labels
// and a counting sort, with the GIL released); the PCA sensitivity of each
// class goes through the PCA module.
#include <string>
#include <vector>

#include "interop/sample_weight.hpp"
#include "interop/interop.hpp"
#include "velmora/core/coreset/_class.hpp"
#include "kernels/label_groups.hpp"

namespace py = pybind11;
namespace kn = vm::kernels;

namespace {


// scikit-learn's weight validation with the dtype of X; an empty block gets
// an empty weight vector.
py::object check_sample_weight(py::object w, py::object X) {
  return vm::check_sample_weight(w, X, vm::EmptyWeights::ones);
}

// Rows grouped by class: rows of class c are order[offsets[c] .. offsets[c+1]).
struct Groups {
  std::size_t k = 0;
  std::vector<int64_t> offsets;
  py::array_t<int64_t> order;
  py::array_t<int64_t> rows(std::size_t c) const {
    const py::ssize_t m = offsets[c + 1] - offsets[c];
    return py::array_t<int64_t>({m}, {static_cast<py::ssize_t>(sizeof(int64_t))},
                                order.data() + offsets[c], order);
  }
};

template <typename T>
void codes_typed(py::object y, py::object classes, const char* /*dt*/, std::size_t n, std::size_t k,
                 int64_t* out) {
  py::object np = vm::numpy();
  py::array_t<T> yy = vm::as_carray<T>(y, "y");
  py::array_t<T> cc = vm::as_carray<T>(classes, "classes");
  const T* py_ = yy.data();
  const T* pc = cc.data();
  py::gil_scoped_release nogil;
  kn::label_codes(py_, n, pc, k, out);
}

// `y` 1-D; `classes` numpy's sorted distinct labels of y. A row whose label
// equals no class (NaN) belongs to no group.
Groups group_labels(py::object y, py::object classes) {
  py::object np = vm::numpy();
  Groups g;
  const std::size_t n = static_cast<std::size_t>(py::len(y));
  g.k = static_cast<std::size_t>(py::len(classes));
  py::array_t<int64_t> codes(static_cast<py::ssize_t>(n));
  py::object dt = y.attr("dtype");
  const std::string kind = py::str(dt.attr("kind"));
  const long itemsize = dt.attr("itemsize").cast<long>();
  if (kind == "f" && itemsize <= 8) {
    codes_typed<double>(y, classes, "float64", n, g.k, codes.mutable_data());
  } else if (kind == "u") {
    codes_typed<uint64_t>(y, classes, "uint64", n, g.k, codes.mutable_data());
  } else if (kind == "i" || kind == "b") {
    codes_typed<int64_t>(y, classes, "int64", n, g.k, codes.mutable_data());
  } else if (g.k == 0) {
    std::fill(codes.mutable_data(), codes.mutable_data() + n, int64_t(-1));
  } else {
    py::object pos = np.attr("minimum")(np.attr("searchsorted")(classes, y), py::int_(g.k - 1));
    py::object match = np.attr("equal")(classes[pos], y).attr("astype")("bool");
    codes = np.attr("ascontiguousarray")(np.attr("where")(match, pos, -1), "dtype"_a = "int64");
  }
  g.offsets.assign(g.k + 1, 0);
  g.order = py::array_t<int64_t>(static_cast<py::ssize_t>(n));
  {
    const int64_t* pc = codes.data();
    int64_t* po = g.order.mutable_data();
    py::gil_scoped_release nogil;
    kn::group_rows(pc, n, g.k, g.offsets.data(), po);
  }
  return g;
}

// ---------------------------------------------------------------------------
// sensitivity_qda

// The one declaration of sensitivity_qda.
const vm::Decl& sensitivity_qda_decl() {
  static const vm::Decl& d = *new vm::Decl{
      "sensitivity_qda",
      {{"X", {}},
       {"y", {}},
       {"w", py::none()},
       {"svd_function", py::none()},
       {"n_components", py::none(), false, vm::Check::int_},
       {"priors", py::none()},
       {"class_weight", py::none(), false, vm::Check::dict},
       {"dtype", py::str("float32")}}};
  return d;
}

py::object sensitivity_qda(py::args args, py::kwargs kwargs) {
  auto v = sensitivity_qda_decl().bind(args, kwargs);
  py::object X = v[0], y = v[1], svd_function = v[3], n_components = v[4], priors = v[5],
             class_weight = v[6], dtype = v[7];
  vm::check_str("dtype", dtype);
  vm::require_shaped(X, "X");
  py::object np = vm::numpy();

  py::tuple shape = X.attr("shape");
  if (n_components.is_none()) {
    py::ssize_t lo = shape[0].cast<py::ssize_t>();
    for (std::size_t i = 1; i < shape.size(); ++i)
      lo = std::min(lo, shape[i].cast<py::ssize_t>());
    n_components = py::int_(lo);
  }
  const py::ssize_t n = py::len(y);
  py::object ya = np.attr("asarray")(y).attr("ravel")();
  py::tuple uc = np.attr("unique")(ya, "return_counts"_a = true);
  py::object classes = uc[0], counts = uc[1];
  py::array_t<double> result(n);
  std::fill(result.mutable_data(), result.mutable_data() + n, 0.0);

  py::object w = check_sample_weight(v[2], X);
  if (vm::ssize(ya) != n || shape[0].cast<py::ssize_t>() != n)
    vm::raise(PyExc_ValueError, "y must hold one label per row of X");
  if (!class_weight.is_none()) {
    py::dict cw = py::reinterpret_borrow<py::dict>(class_weight);
    py::tuple ui = np.attr("unique")(ya, "return_inverse"_a = true);
    py::list factors;
    for (auto c : ui[0]) {
      PyObject* f = PyDict_GetItemWithError(cw.ptr(), c.ptr());
      if (!f && PyErr_Occurred()) throw py::error_already_set();
      factors.append(f ? py::reinterpret_borrow<py::object>(f) : py::object(py::float_(1.0)));
    }
    w = w * np.attr("array")(factors)[ui[1].attr("ravel")()];
  }
  if (priors.is_none()) priors = counts / py::float_(static_cast<double>(n));

  Groups g = group_labels(ya, classes);
  py::object pca = vm::global("sensitivity_pca");
  py::object it = py::iter(priors);
  for (std::size_t c = 0; c < g.k; ++c) {
    PyObject* p = PyIter_Next(it.ptr());
    if (!p) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;  // fewer priors than classes: the remaining classes keep 0
    }
    py::object prior = py::reinterpret_steal<py::object>(p);
    py::array_t<int64_t> idx = g.rows(c);
    py::object s = pca(X[idx], "w"_a = w[idx], "n_components"_a = n_components,
                       "svd_function"_a = svd_function, "dtype"_a = dtype);
    result[idx] = s * prior;
  }
  return std::move(result);
}

}  // namespace

VM_MODULE(ulmerand, m) {
  m.doc() = "QDA sensitivity and the QDA coreset.";
  m.attr("sensitivity_pca") =
      py::module_::import("velmora.core.coreset.wendrake").attr("sensitivity_pca");

  vm::def_decl(m, "sensitivity_qda", sensitivity_qda_decl(), &sensitivity_qda,
               "PCA sensitivity of every class's rows, times the class prior.");

  namespace cs = vm::coreset;
  cs::CoresetSpec s("CoresetQDA", "classification");
  s.doc = "Coreset for quadratic discriminant analysis.";
  s.params = cs::with_base_params({cs::algorithm_param("svd", true)}, false);
  // Every algorithm is an svd_function of the one QDA sensitivity.
  for (const char* a : {"svd", "super", "group", "woodruff"})
    s.algorithms.push_back({a, "sensitivity_qda"});
  s.is_classification = 1;
  s.positional = {cs::Arg::X, cs::Arg::y, cs::Arg::w};
  s.algorithm_keyword = "svd_function";
  s.sensitivity_doc = "the QDA sensitivity of every row.";
  vm::ClassBuilder cb = cs::define_coreset(m, std::move(s));
  cb.finish();
}

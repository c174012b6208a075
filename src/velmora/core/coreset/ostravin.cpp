// Linear least-squares regression sensitivities and the linear-regression
// coreset.
//
// `sensitivity_dm` mixes each row's leverage share in the design matrix (with
// an intercept column) and its share of the squared fitted values;
// `sensitivity_lrsvd` hands features, intercept and target to an SVD-family
// sensitivity. The decomposition and the least-squares solve go through numpy;
// the per-row shares run natively with the GIL released.
#include <algorithm>
#include <string>
#include <vector>

#include "interop/sample_weight.hpp"
#include "interop/interop.hpp"
#include "velmora/core/coreset/_class.hpp"
#include "kernels/reg_sens.hpp"

namespace py = pybind11;
namespace kn = vm::kernels;

namespace {


const char* const kSvdNames[] = {"svd", "super", "group", "woodruff"};
const char* const kSvdFunctions[] = {"sensitivity_svd", "sensitivity_svd_super",
                                     "sensitivity_svd_groups", "sensitivity_woodruff"};

// ---------------------------------------------------------------------------
// Small helpers.

// Rows and columns of a two-dimensional X.
std::pair<py::ssize_t, py::ssize_t> shape2(py::handle X) {
  py::tuple shp = py::tuple(X.attr("shape"));
  const auto k = shp.size();
  if (k != 2)
    vm::raise(PyExc_ValueError, "X must be two-dimensional, got " + std::to_string(k) +
                                    " dimension" + (k == 1 ? "" : "s"));
  return {shp[0].cast<py::ssize_t>(), shp[1].cast<py::ssize_t>()};
}

// X in the named dtype, copied only when its dtype name differs.
py::object to_dtype(py::object X, const std::string& dtype) {
  const bool copy = std::string(py::str(X.attr("dtype").attr("name"))) != dtype;
  return X.attr("astype")(dtype, "copy"_a = copy);
}

// X followed by a column of ones of the given dtype (always a new matrix).
py::object with_intercept(py::object X, py::ssize_t n, const std::string& dtype,
                          py::object tail = py::object()) {
  py::object np = vm::numpy();
  py::list blocks;
  blocks.append(X);
  blocks.append(np.attr("ones")(py::make_tuple(n, 1), "dtype"_a = dtype));
  if (tail) blocks.append(tail);
  return np.attr("hstack")(blocks);
}

bool is_f32(const py::array& a) { return a.dtype().kind() == 'f' && a.itemsize() == 4; }
bool is_f64(const py::array& a) { return a.dtype().kind() == 'f' && a.itemsize() == 8; }

// ---------------------------------------------------------------------------
// sensitivity_dm

// The one declaration of sensitivity_dm.
const vm::Decl& sensitivity_dm_decl() {
  static const vm::Decl& d = *new vm::Decl{
      "sensitivity_dm",
      {{"X", {}},
       {"y", py::none()},
       {"w", py::none()},
       {"dtype", py::str("float32"), false, vm::Check::str}}};
  return d;
}

py::object sensitivity_dm(py::args args, py::kwargs kwargs) {
  auto v = sensitivity_dm_decl().bind(args, kwargs);
  const std::string dtype = py::str(v[3]);
  py::object X = v[0], y = v[1], w = v[2];
  py::object np = vm::numpy();
  vm::require_shaped(X, "X");
  // NaN cells would only surface as a failed decomposition.
  vm::require_finite(X, "X");

  auto [n, d] = shape2(X);
  py::object Xa = with_intercept(to_dtype(X, dtype), n, dtype);

  if (y.is_none()) vm::raise(PyExc_ValueError, "sensitivity_dm needs the target y");
  y = np.attr("asarray")(y);
  const int ydim = py::int_(y.attr("ndim")).cast<int>();
  // A single target column counts as one value per row; several columns have
  // no single fitted value per row and are refused.
  if (ydim == 2 && py::int_(py::tuple(y.attr("shape"))[1]).cast<py::ssize_t>() == 1)
    y = y.attr("ravel")();
  else if (ydim != 1)
    vm::raise(PyExc_ValueError, "y must hold one target value per row of X");
  if (py::len(y) != static_cast<std::size_t>(n))
    vm::raise(PyExc_ValueError, "y must hold one target value per row of X");

  py::object wv = py::none();
  if (!w.is_none()) {
    wv = vm::check_sample_weight(w, Xa, Xa.attr("dtype"));
    py::tuple pair = vm::global("w_dot_X")(Xa, "y"_a = y, "w"_a = wv);
    if (pair.size() != 2) vm::raise(PyExc_ValueError, "w_dot_X must return rows and targets");
    Xa = pair[0];
    y = pair[1];
  }

  py::object linalg = np.attr("linalg");
  py::tuple usv = linalg.attr("svd")(Xa, "full_matrices"_a = false);
  py::tuple flipped = vm::import_attr("sklearn.utils.extmath", "svd_flip")(usv[0], usv[2]);
  py::array U = np.attr("asarray")(flipped[0]);
  py::array s = np.attr("asarray")(usv[1]);

  // Components of (numerically) zero singular value carry no leverage: their
  // basis vectors are arbitrary directions outside the column space. The
  // tolerance scales with the number of singular values, not with the rows,
  // so that small-scale features of tall float32 blocks are kept.
  py::ssize_t rank = 0;
  if (s.size() > 0) {
    const double smax = np.attr("max")(s).cast<double>();
    const double eps = np.attr("finfo")(s.dtype()).attr("eps").cast<double>();
    const double tol = smax * static_cast<double>(s.size()) * eps;
    rank = np.attr("count_nonzero")(np.attr("greater")(s, tol)).cast<py::ssize_t>();
  }

  py::object b = py::tuple(linalg.attr("lstsq")(Xa, y, "rcond"_a = py::none()))[0];
  py::array fitted = np.attr("asarray")(np.attr("dot")(Xa, b));
  if (fitted.ndim() != 1 || fitted.shape(0) != n)
    vm::raise(PyExc_ValueError, "the fitted values must hold one value per row");

  if (!is_f32(U) && !is_f64(U)) U = np.attr("asarray")(U, "dtype"_a = "float64");
  if (!is_f32(fitted) && !is_f64(fitted))
    fitted = np.attr("asarray")(fitted, "dtype"_a = "float64");
  fitted = np.attr("ascontiguousarray")(fitted);

  // Rows of weight 0 are zero rows of the weighted matrix: exactly no leverage.
  std::vector<unsigned char> zero_rows;
  if (!wv.is_none()) {
    auto wz = vm::as_carray<double>(wv);
    zero_rows.resize(static_cast<std::size_t>(n));
    for (py::ssize_t i = 0; i < n; ++i) zero_rows[i] = wz.data()[i] == 0.0;
  }
  const unsigned char* zp = zero_rows.empty() ? nullptr : zero_rows.data();

  const bool out64 = is_f64(U) || is_f64(fitted);
  py::array out = np.attr("empty")(n, "dtype"_a = out64 ? "float64" : "float32");
  auto run = [&](auto tu, auto tf) {
    using TU = decltype(tu);
    using TF = decltype(tf);
    const TU* up = static_cast<const TU*>(U.data());
    const auto rs = U.ndim() == 2 ? U.strides(0) / static_cast<py::ssize_t>(sizeof(TU)) : 0;
    const auto cs = U.ndim() == 2 ? U.strides(1) / static_cast<py::ssize_t>(sizeof(TU)) : 0;
    const TF* fp = static_cast<const TF*>(fitted.data());
    void* op = out.mutable_data();
    py::gil_scoped_release nogil;
    if (out64)
      kn::dm_shares(up, n, rank, rs, cs, fp, zp, static_cast<double*>(op));
    else
      kn::dm_shares(up, n, rank, rs, cs, fp, zp, static_cast<float*>(op));
  };
  if (U.ndim() != 2 || U.shape(0) != n) vm::raise(PyExc_ValueError, "unexpected basis shape");
  if (U.strides(0) % static_cast<py::ssize_t>(U.itemsize()) != 0 ||
      U.strides(1) % static_cast<py::ssize_t>(U.itemsize()) != 0)
    U = np.attr("ascontiguousarray")(U);
  if (is_f32(U)) {
    if (is_f32(fitted)) run(float{}, float{}); else run(float{}, double{});
  } else {
    if (is_f32(fitted)) run(double{}, float{}); else run(double{}, double{});
  }
  return std::move(out);
}

// ---------------------------------------------------------------------------
// sensitivity_lrsvd

// The one declaration of sensitivity_lrsvd.
const vm::Decl& sensitivity_lrsvd_decl() {
  static const vm::Decl& d = *new vm::Decl{
      "sensitivity_lrsvd",
      {{"X", {}},
       {"y", {}},
       {"w", py::none()},
       {"svd_function", py::str("svd"), true},
       {"n_components", py::none(), true, vm::Check::int_},
       {"dtype", py::str("float32"), true, vm::Check::str}}};
  return d;
}

py::object sensitivity_lrsvd(py::args args, py::kwargs kwargs) {
  auto v = sensitivity_lrsvd_decl().bind(args, kwargs);
  py::object X = v[0], y = v[1], w = v[2], svd_function = v[3], n_components = v[4];
  const std::string dtype = py::str(v[5]);

  const char* fn_name = nullptr;
  for (std::size_t k = 0; k < 4 && !fn_name; ++k)
    if (svd_function.equal(py::str(kSvdNames[k]))) fn_name = kSvdFunctions[k];
  if (!fn_name) vm::raise(PyExc_ValueError, "Unknown sensitivity_svd");
  py::object fn = vm::global(fn_name);
  vm::require_shaped(X, "X");

  py::object np = vm::numpy();
  auto [n, d] = shape2(X);
  if (n_components.is_none()) n_components = py::int_(std::min(n, d));

  if (y.is_none()) vm::raise(PyExc_ValueError, "sensitivity_lrsvd needs the target y");
  y = np.attr("asarray")(y);
  const int ydim = py::int_(y.attr("ndim")).cast<int>();
  py::object ycols;
  if (ydim == 1)
    ycols = y.attr("reshape")(-1, 1);
  else if (ydim == 2)
    ycols = y;
  else
    vm::raise(PyExc_ValueError, "y must be one- or two-dimensional");

  py::object aug = with_intercept(to_dtype(X, dtype), n, dtype, ycols);

  // One intercept and one target column are counted, whatever y's width.
  py::object nc = n_components + py::int_(2);
  py::object cap = py::int_(d + 2);
  if (nc.attr("__gt__")(cap).cast<bool>()) nc = cap;
  return fn(aug, "w"_a = w, "n_components"_a = nc);
}

}  // namespace

VM_MODULE(ostravin, m) {
  m.doc() = "Linear-regression sensitivities and the linear-regression coreset.";

  // The shared routines these functions call, bound as module names.
  py::object marrowen = py::module_::import("velmora.core.coreset.marrowen");
  for (const char* name : kSvdFunctions) m.attr(name) = marrowen.attr(name);
  m.attr("w_dot_X") = py::module_::import("velmora.core.coreset.common").attr("w_dot_X");
  py::object base = vm::import_attr("velmora.core.coreset._base", "CoresetBase");
  m.attr("CoresetBase") = base;

  vm::def_decl(m, "sensitivity_dm", sensitivity_dm_decl(), &sensitivity_dm,
               "Half of each row's leverage share in [X, 1] plus half of its share of the squared "
               "fitted values of the (weighted) least-squares fit of y; the values sum to 1.");
  vm::def_decl(m, "sensitivity_lrsvd", sensitivity_lrsvd_decl(), &sensitivity_lrsvd,
               "The chosen SVD-family sensitivity of [X, 1, y].");

  namespace cs = vm::coreset;
  cs::CoresetSpec s("CoresetReg", "regression");
  s.dense_features_only = true;
  s.doc = "Coreset for linear regression: rows sampled by a least-squares "
          "sensitivity (\"dm\" or \"svd\").";
  s.params = cs::with_base_params({cs::algorithm_param("svd")});
  s.algorithms = {{"dm", "sensitivity_dm"}, {"svd", "sensitivity_lrsvd"}};
  s.y_required = true;
  s.positional = {cs::Arg::X, cs::Arg::y, cs::Arg::w};
  s.sensitivity_doc = "the chosen algorithm's sensitivity of every row of X.";
  vm::ClassBuilder cb = cs::define_coreset(m, std::move(s));
  cb.finish();
}

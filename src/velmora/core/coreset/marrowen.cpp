// SVD-family sensitivities ("svd", "super", "group", "woodruff") and the SVD
// coreset class.
//
// Factorisations (SVD inside `orth`, QR, pseudo-inverse) and matrix products
// go through numpy/SciPy; the per-row formulas over their results run natively
// with the GIL released. The count sketch takes its random draws from numpy's
// process-wide generator so that seeded runs repeat.
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "interop/sample_weight.hpp"
#include "interop/interop.hpp"
#include "velmora/core/coreset/_class.hpp"
#include "kernels/svd_sens.hpp"

namespace py = pybind11;
namespace kn = vm::kernels;

namespace {

const char* const kNonFinite = "array must not contain infs or NaNs";

PyObject* g_module = nullptr;  // this module (lives for the whole process)

// ---------------------------------------------------------------------------
// Small helpers.

// The shared numeric routines, looked up on this module first (where the
// module binds them at import) so that a replacement made there is used.
py::object shared(const char* name) {
  if (g_module) {
    PyObject* v = PyDict_GetItemString(PyModule_GetDict(g_module), name);
    if (v) return py::reinterpret_borrow<py::object>(v);
  }
  return py::module_::import("velmora.core.coreset.common").attr(name);
}

// Rows and columns of a two-dimensional X (the shape must have two entries).
std::pair<py::ssize_t, py::ssize_t> shape2(py::handle X) {
  auto shp = vm::unpack(X.attr("shape"), 2);
  return {shp[0].cast<py::ssize_t>(), shp[1].cast<py::ssize_t>()};
}

std::string dtype_name(py::handle X) { return py::str(X.attr("dtype").attr("name")); }

// X in the named dtype, copied only when its dtype name differs.
py::object to_dtype(py::object X, const std::string& dtype) {
  const bool copy = dtype_name(X) != dtype;
  return X.attr("astype")(dtype, "copy"_a = copy);
}

// scikit-learn's weight validation with the dtype of X; negative weights are
// refused (their square roots would put NaN into the sensitivities).
py::object checked_weights(py::object w, py::object X) {
  py::object wv = vm::check_sample_weight(w, X, X.attr("dtype"));
  py::object np = vm::numpy();
  if (np.attr("any")(np.attr("less")(wv, 0)).cast<bool>())
    vm::raise(PyExc_ValueError, "Weights must be non-negative");
  return wv;
}

// Rows of X multiplied by sqrt(w).
py::object scale_rows(py::object X, py::object w, bool csr) {
  py::object sw = vm::numpy().attr("sqrt")(w);
  py::object mv = shared("safe_mv");
  if (csr) return mv(X, sw, "sp_format"_a = "csr", "axis"_a = 0);
  return mv(X, sw, "axis"_a = 0);
}

// Native-order float arrays only: others are converted to float64 first.
bool is_native_float(const py::array& a, py::ssize_t size) {
  return a.dtype().kind() == 'f' && a.itemsize() == size &&
         py::cast<bool>(a.dtype().attr("isnative"));
}
bool is_f32(const py::array& a) { return is_native_float(a, 4); }
bool is_f64(const py::array& a) { return is_native_float(a, 8); }

// A strided view of a two-dimensional array of element type T; an array whose
// data or strides are not aligned to T is first copied to C order.
template <typename T>
kn::Dense2D<T> view2d(py::array& a) {
  auto aligned = [&] {
    return reinterpret_cast<std::uintptr_t>(a.data()) % alignof(T) == 0 &&
           a.strides(0) % static_cast<py::ssize_t>(sizeof(T)) == 0 &&
           a.strides(1) % static_cast<py::ssize_t>(sizeof(T)) == 0;
  };
  if (!aligned() || !vm::has_native_layout(a)) a = vm::as_native_array(a, "X");
  return {static_cast<const T*>(a.data()), a.shape(0), a.shape(1),
          a.strides(0) / static_cast<py::ssize_t>(sizeof(T)),
          a.strides(1) / static_cast<py::ssize_t>(sizeof(T))};
}

// CSR buffers of a SciPy CSR matrix, with float32/float64 data (others are
// converted to float64) and 32/64-bit indices.
struct CsrBuffers {
  py::array data, indices, indptr;
  py::ssize_t rows, cols;
};

CsrBuffers csr_buffers(py::object Xr) {
  py::object np = vm::numpy();
  CsrBuffers b;
  b.data = vm::as_native_array(Xr.attr("data"), "X.data");
  if (!is_f32(b.data) && !is_f64(b.data)) b.data = np.attr("asarray")(b.data, "dtype"_a = "float64");
  b.data = np.attr("ascontiguousarray")(b.data);
  py::object idt = (py::int_(Xr.attr("indices").attr("dtype").attr("itemsize")).cast<int>() == 8 ||
                    py::int_(Xr.attr("indptr").attr("dtype").attr("itemsize")).cast<int>() == 8)
                       ? np.attr("int64")
                       : np.attr("int32");
  b.indices = np.attr("ascontiguousarray")(Xr.attr("indices"), "dtype"_a = idt);
  b.indptr = np.attr("ascontiguousarray")(Xr.attr("indptr"), "dtype"_a = idt);
  auto [n, d] = shape2(Xr);
  b.rows = n;
  b.cols = d;
  return b;
}

// f(csr) with the typed CSR view of the buffers.
template <typename F>
void with_csr(CsrBuffers& b, F&& f) {
  auto go = [&](auto tdata, auto tidx) {
    using T = decltype(tdata);
    using I = decltype(tidx);
    kn::Csr<T, I> c{static_cast<const T*>(b.data.data()), static_cast<const I*>(b.indices.data()),
                    static_cast<const I*>(b.indptr.data()), b.rows, b.cols};
    f(c);
  };
  const bool i64 = b.indices.itemsize() == 8;
  if (is_f32(b.data)) {
    if (i64) go(float{}, std::int64_t{}); else go(float{}, std::int32_t{});
  } else {
    if (i64) go(double{}, std::int64_t{}); else go(double{}, std::int32_t{});
  }
}

// Squared Euclidean norm of every row of the basis u, in u's dtype.
py::object row_sq_norms(py::object u) {
  py::object np = vm::numpy();
  py::array a = np.attr("asarray")(u);
  if (a.ndim() == 2 && (is_f32(a) || is_f64(a))) {
    auto run = [&](auto tag) -> py::object {
      using T = decltype(tag);
      auto v = view2d<T>(a);
      py::array_t<T> out(v.rows);
      T* o = out.mutable_data();
      {
        py::gil_scoped_release nogil;
        kn::row_sq_norms(v, o);
      }
      return std::move(out);
    };
    return is_f32(a) ? run(float{}) : run(double{});
  }
  py::object nrm = np.attr("linalg").attr("norm")(a, "axis"_a = 1);
  return nrm * nrm;
}

// A row of weight 0 is a zero row of the weighted matrix: its score is exactly
// 0 (the factorisation leaves rounding noise there).
void zero_where_unweighted(py::object out, py::object w) {
  py::object np = vm::numpy();
  py::object zero = np.attr("equal")(w, 0);
  if (np.attr("any")(zero).cast<bool>()) out[zero] = 0;
}

// ---------------------------------------------------------------------------
// "svd": leverage scores of the weighted matrix.

py::object svd_impl(py::object X, py::object w, py::object n_components, py::object solver,
                    py::object solver_kwargs, const std::string& dtype) {
  auto [n, d] = shape2(X);
  if (n_components.is_none()) n_components = py::int_(std::min(n, d));
  py::object Xc = to_dtype(X, dtype);
  py::object wv = py::none();
  if (!w.is_none()) {
    wv = checked_weights(w, Xc);
    Xc = scale_rows(Xc, wv, false);
  }
  py::object orth = shared("orth");
  py::object u;
  try {
    u = orth(Xc, "n_components"_a = n_components, "solver"_a = solver,
             "solver_kwargs"_a = solver_kwargs);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception) || dtype == "float64") throw;
    if (std::string(py::str(e.value())) != kNonFinite) throw;
    // Values that overflowed in the narrower type: start again from the
    // caller's data in float64, weighting it once.
    py::object X64 = to_dtype(X, "float64");
    if (!w.is_none()) X64 = scale_rows(X64, checked_weights(w, X64), false);
    Xc = py::object();
    u = orth(X64, "n_components"_a = n_components, "solver"_a = solver,
             "solver_kwargs"_a = solver_kwargs);
  }
  py::object out = row_sq_norms(u);
  if (!wv.is_none()) zero_where_unweighted(out, wv);
  return out;
}

// The one declaration of sensitivity_svd.
const vm::Decl& sensitivity_svd_decl() {
  static const vm::Decl& d = *new vm::Decl{
      "sensitivity_svd",
      {{"X", {}},
       {"w", py::none()},
       {"n_components", py::none(), true, vm::Check::int_},
       {"solver", py::str("auto"), true, vm::Check::str},
       {"solver_kwargs", py::none(), true},
       {"dtype", py::str("float32"), true, vm::Check::str}}};
  return d;
}

py::object sensitivity_svd(py::args args, py::kwargs kwargs) {
  auto v = sensitivity_svd_decl().bind(args, kwargs);
  vm::require_shaped(v[0], "X");
  return svd_impl(v[0], v[1], v[2], v[3], v[4], py::str(v[5]));
}

// ---------------------------------------------------------------------------
// "super": each row's share of every column's squared mass.

py::object super_dense(py::object X) {
  py::object np = vm::numpy();
  // The epsilon of the element type; reading the first element also refuses
  // a matrix without rows or columns.
  py::object first = X[py::make_tuple(0, 0)];
  py::object eps = np.attr("finfo")(py::type::of(first)).attr("eps");
  py::array a = np.attr("asarray")(X);
  if (is_f32(a) || is_f64(a)) {
    const double e = eps.cast<double>();
    auto run = [&](auto tag) -> py::object {
      using T = decltype(tag);
      auto v = view2d<T>(a);
      py::array_t<T> out(v.rows);
      T* o = out.mutable_data();
      bool ok;
      {
        py::gil_scoped_release nogil;
        ok = kn::column_share_dense(v, e, o);
      }
      if (!ok) vm::raise(PyExc_ValueError, kNonFinite);
      return std::move(out);
    };
    return is_f32(a) ? run(float{}) : run(double{});
  }
  py::object X2 = a * a;
  py::object U = np.attr("sum")(X2, "axis"_a = 0) + eps;
  return np.attr("sum")(X2 / U, "axis"_a = 1);
}

py::object super_sparse(py::object X) {
  py::object np = vm::numpy();
  py::object eps = np.attr("finfo")(X.attr("dtype")).attr("eps");
  py::object Xr = X.attr("tocsr")();
  if (!py::bool_(Xr.attr("has_canonical_format"))) {
    // Repeated (row, column) entries stand for their sum: merge them on a copy.
    Xr = Xr.attr("copy")();
    Xr.attr("sum_duplicates")();
  }
  py::object out_dtype = Xr.attr("dtype");
  py::array data = np.attr("asarray")(Xr.attr("data"));
  if (!is_f32(data) && !is_f64(data)) {
    py::object X2 = Xr.attr("power")(2);
    py::object U = np.attr("asarray")(X2.attr("sum")("axis"_a = 0)).attr("ravel")() + eps;
    U = shared("safe_mv")(X2, py::float_(1.0) / U, "axis"_a = 1);
    return np.attr("asarray")(U.attr("sum")("axis"_a = 1)).attr("ravel")();
  }
  const double e = eps.cast<double>();
  CsrBuffers b = csr_buffers(Xr);
  py::array out = np.attr("empty")(b.rows, "dtype"_a = out_dtype);
  bool ok = true;
  with_csr(b, [&](const auto& c) {
    using T = std::remove_cv_t<std::remove_pointer_t<decltype(c.data)>>;
    T* o = static_cast<T*>(out.mutable_data());
    py::gil_scoped_release nogil;
    ok = kn::column_share_csr(c, e, o);
  });
  if (!ok) vm::raise(PyExc_ValueError, kNonFinite);
  return std::move(out);
}

// The one declaration of sensitivity_svd_super.
const vm::Decl& sensitivity_svd_super_decl() {
  static const vm::Decl& d = *new vm::Decl{
      "sensitivity_svd_super",
      {{"X", {}},
       {"w", py::none()},
       {"n_components", py::none(), true},
       {"dtype", py::str("float32"), true, vm::Check::str}}};
  return d;
}

py::object sensitivity_svd_super(py::args args, py::kwargs kwargs) {
  auto v = sensitivity_svd_super_decl().bind(args, kwargs);
  py::object X = v[0], w = v[1];
  shape2(X);
  X = to_dtype(X, py::str(v[3]));
  if (!w.is_none()) {
    py::object wa = vm::numpy().attr("asarray")(w);
    if (vm::numpy().attr("any")(vm::numpy().attr("less")(wa, 0)).cast<bool>())
      vm::raise(PyExc_ValueError, "Weights must be non-negative");
    X = scale_rows(X, wa, false);
  }
  return vm::is_sparse(X) ? super_sparse(X) : super_dense(X);
}

// ---------------------------------------------------------------------------
// "group": "svd" scores summed over blocks of about sqrt(d) columns.

// The one declaration of sensitivity_svd_groups.
const vm::Decl& sensitivity_svd_groups_decl() {
  static const vm::Decl& d = *new vm::Decl{
      "sensitivity_svd_groups",
      {{"X", {}},
       {"w", py::none()},
       {"n_components", py::none(), true},
       {"dtype", py::str("float32"), true, vm::Check::str}}};
  return d;
}

py::object sensitivity_svd_groups(py::args args, py::kwargs kwargs) {
  auto v = sensitivity_svd_groups_decl().bind(args, kwargs);
  const std::string dtype = py::str(v[3]);
  py::object X = v[0], w = v[1];
  py::object np = vm::numpy();
  auto [n, d] = shape2(X);
  // The rows are weighted once, here; the blocks get no weights of their own.
  py::object wv = py::none();
  if (!w.is_none()) {
    wv = checked_weights(w, X);
    X = scale_rows(X, wv, true);
  }
  if (vm::is_sparse(X) && std::string(py::str(X.attr("format"))) != "csr")
    X = X.attr("tocsr")("copy"_a = false);
  const auto J = static_cast<py::ssize_t>(std::sqrt(static_cast<double>(d)));
  py::array starts_a = np.attr("arange")(0, d, J, "dtype"_a = np.attr("uint32"));
  std::vector<py::ssize_t> starts;
  for (auto s : starts_a) starts.push_back(s.cast<py::ssize_t>());
  py::array_t<double> sp(n);
  double* acc = sp.mutable_data();
  std::fill(acc, acc + n, 0.0);
  const py::object all = py::slice(py::none(), py::none(), py::none());
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const bool last = k + 1 == starts.size();
    const py::ssize_t stop = last ? d : starts[k + 1];
    py::object block = X[py::make_tuple(all, py::slice(starts[k], stop, 1))];
    py::array s = np.attr("asarray")(svd_impl(block, py::none(), py::none(), py::str("auto"),
                                              py::none(), last ? dtype : "float32"));
    if (s.ndim() != 1 || s.shape(0) != n) vm::raise(PyExc_ValueError, "block scores have a wrong shape");
    if (is_f32(s)) {
      s = np.attr("ascontiguousarray")(s);
      const float* p = static_cast<const float*>(s.data());
      py::gil_scoped_release nogil;
      kn::accumulate(acc, p, n);
    } else {
      s = np.attr("ascontiguousarray")(s, "dtype"_a = "float64");
      const double* p = static_cast<const double*>(s.data());
      py::gil_scoped_release nogil;
      kn::accumulate(acc, p, n);
    }
  }
  if (!wv.is_none()) zero_where_unweighted(sp, wv);
  return std::move(sp);
}

// ---------------------------------------------------------------------------
// "woodruff": approximate leverage scores from a count sketch.

// The one declaration of sensitivity_woodruff.
const vm::Decl& sensitivity_woodruff_decl() {
  static const vm::Decl& d = *new vm::Decl{
      "sensitivity_woodruff",
      {{"X", {}},
       {"w", py::none()},
       {"n_components", py::none(), true, vm::Check::int_},
       {"gamma", py::float_(0.5), true},
       {"dtype", py::str("float32"), true, vm::Check::str}}};
  return d;
}

py::object sensitivity_woodruff(py::args args, py::kwargs kwargs) {
  auto v = sensitivity_woodruff_decl().bind(args, kwargs);
  py::object X = v[0], gamma = v[3];
  py::object np = vm::numpy();
  auto [n, d] = shape2(X);

  // Sketch rows: round(ln n / gamma^2), halves to even.
  py::object ratio = np.attr("log")(n) / (gamma * gamma);
  const py::ssize_t s1 = vm::builtins().attr("round")(ratio).cast<py::ssize_t>();
  py::array_t<double> sketch1(std::vector<py::ssize_t>{s1, d});
  X = to_dtype(X, py::str(v[4]));

  // Three draws from numpy's process-wide generator, in this order.
  py::object random = np.attr("random");
  py::array js = np.attr("ascontiguousarray")(random.attr("choice")(s1, n), "dtype"_a = "int64");
  py::array signs = np.attr("ascontiguousarray")(np.attr("sign")(random.attr("randn")(n)),
                                                 "dtype"_a = "float64");

  double* sk = sketch1.mutable_data();
  std::fill(sk, sk + s1 * d, 0.0);
  const auto* bucket = static_cast<const std::int64_t*>(js.data());
  const auto* sign = static_cast<const double*>(signs.data());
  bool ok = true;
  if (vm::is_sparse(X)) {
    CsrBuffers b = csr_buffers(X.attr("tocsr")());
    with_csr(b, [&](const auto& c) {
      py::gil_scoped_release nogil;
      ok = kn::count_sketch_csr(c, bucket, sign, s1, sk);
    });
  } else {
    py::array a = np.attr("asarray")(X);
    if (a.ndim() != 2) vm::raise(PyExc_ValueError, "X must be two-dimensional");
    if (!is_f32(a) && !is_f64(a)) a = np.attr("asarray")(a, "dtype"_a = "float64");
    auto run = [&](auto tag) {
      using T = decltype(tag);
      auto view = view2d<T>(a);
      py::gil_scoped_release nogil;
      ok = kn::count_sketch_dense(view, bucket, sign, s1, sk);
    };
    if (is_f32(a)) run(float{}); else run(double{});
  }
  if (!ok) vm::raise(PyExc_ValueError, kNonFinite);

  py::object linalg = np.attr("linalg");
  py::tuple qr = linalg.attr("qr")(sketch1, "mode"_a = "complete");
  py::object iR = linalg.attr("pinv")(qr[1]);
  py::object sketch2 = random.attr("randn")(d, s1) / py::float_(std::sqrt(static_cast<double>(s1)));
  py::object temp2 = iR * sketch2;  // element-wise
  py::object tU = X.attr("dot")(temp2);
  return row_sq_norms(np.attr("asarray")(tU));
}

}  // namespace

VM_MODULE(marrowen, m) {
  m.doc() = "SVD-family sensitivities and the SVD coreset.";
  g_module = m.ptr();

  // The shared routines these functions call, bound as module names.
  py::object common = py::module_::import("velmora.core.coreset.common");
  for (const char* name : {"orth", "safe_mv"})
    if (py::hasattr(common, name)) m.attr(name) = common.attr(name);

  vm::def_decl(m, "sensitivity_svd", sensitivity_svd_decl(), &sensitivity_svd,
               "Leverage score of every row of the sqrt(w)-weighted X.");
  vm::def_decl(m, "sensitivity_svd_super", sensitivity_svd_super_decl(), &sensitivity_svd_super,
               "Sum over the columns of each row's share of the column's squared mass.");
  vm::def_decl(m, "sensitivity_svd_groups", sensitivity_svd_groups_decl(), &sensitivity_svd_groups,
               "Leverage scores summed over blocks of floor(sqrt(d)) consecutive columns.");
  vm::def_decl(m, "sensitivity_woodruff", sensitivity_woodruff_decl(), &sensitivity_woodruff,
               "Approximate leverage scores from a count sketch (weights are not used).");

  namespace cs = vm::coreset;
  cs::CoresetSpec s("CoresetSVD", "unsupervised");
  s.doc = "Coreset for truncated SVD: rows sampled by an SVD-family sensitivity.";
  s.params = cs::with_base_params({});  // random_state first, as the signature shows
  s.params.insert(s.params.begin() + 1, cs::algorithm_param("svd"));
  s.algorithms = {{"svd", "sensitivity_svd"},
                  {"super", "sensitivity_svd_super"},
                  {"group", "sensitivity_svd_groups"},
                  {"woodruff", "sensitivity_woodruff"}};
  s.sensitivity_doc = "the chosen algorithm's score of every row of X.";
  vm::ClassBuilder cb = cs::define_coreset(m, std::move(s));
  cb.finish();
}

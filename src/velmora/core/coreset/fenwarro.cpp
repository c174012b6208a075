// Logistic-regression sensitivities and coresets: the unified sensitivity
// (logistic and SVM forms) with its per-class estimation information, the
// union and estimation of that information, the logit sketch sensitivity, and
// the coreset classes CoresetLG and CoresetLGBinary.
//
// The unified sensitivity groups the rows by class natively, builds each
// class's weighted block with its intercept column natively, hands it to
// `orth` for the decomposition and turns the basis into per-row values
// natively; the GIL is released around every loop over the buffers.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "interop/sample_weight.hpp"
#include "interop/gil.hpp"
#include "interop/interop.hpp"
#include "interop/unique.hpp"
#include "interop/lapack.hpp"
#include "kernels/dense_la.hpp"
#include "kernels/label_groups.hpp"
#include "kernels/unified_sens.hpp"
#include "velmora/core/coreset/_native.hpp"
#include "velmora/core/coreset/fenwarro__shared.hpp"

namespace kn = vm::kernels;

namespace fenwarro {


// ---------------------------------------------------------------------------
// Shared helpers.

bool is_sparse(py::handle X) {
  if (py::isinstance<py::array>(X)) return false;
  py::dict modules = vm::import("sys").attr("modules");
  if (!modules.contains("scipy.sparse")) return false;
  return vm::import_attr("scipy.sparse", "issparse")(X).cast<bool>();
}

py::object check_sample_weight(py::object w, py::object X) {
  return vm::check_sample_weight(w, X, vm::EmptyWeights::ones_1d);
}

py::object row_class_factors(py::object y, py::handle class_weight, py::object dtype) {
  py::object np = vm::numpy();
  py::tuple ui = vm::unique(np.attr("asarray")(y), true);
  py::list factors;
  py::dict cw = py::reinterpret_borrow<py::dict>(class_weight);
  for (auto c : ui[0]) {
    PyObject* v = PyDict_GetItemWithError(cw.ptr(), c.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    factors.append(v ? py::reinterpret_borrow<py::object>(v) : py::object(py::float_(1.0)));
  }
  py::object arr = np.attr("array")(factors, "dtype"_a = dtype);
  return arr[ui[1].attr("ravel")()];
}

namespace {

const char* const kNonFinite = "array must not contain infs or NaNs";

using vm::contains;

[[noreturn]] void raise_float_division() {
  vm::raise(PyExc_ZeroDivisionError, "float division");
}

bool dtype_is(py::handle dtype, const char* name) {
  return py::reinterpret_borrow<py::object>(dtype).equal(vm::numpy().attr("dtype")(name));
}

// A float32/float64 array as is, anything else as float64.
py::array float_array(py::object a) {
  py::object np = vm::numpy();
  py::array arr = vm::as_native_array(a);
  if (!dtype_is(arr.dtype(), "float32") && !dtype_is(arr.dtype(), "float64"))
    arr = vm::as_carray<double>(arr);
  return arr;
}

// `n, d = shape` with the interpreter's unpacking messages.
void unpack_shape(py::handle shape, py::ssize_t& n, py::ssize_t& d) {
  py::tuple t = py::tuple(py::reinterpret_borrow<py::object>(shape));
  if (t.size() > 2) vm::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  if (t.size() < 2)
    vm::raise(PyExc_ValueError,
              "not enough values to unpack (expected 2, got " + std::to_string(t.size()) + ")");
  n = t[0].cast<py::ssize_t>();
  d = t[1].cast<py::ssize_t>();
}

// ---------------------------------------------------------------------------
// Rows grouped by class: codes into the ascending distinct labels and the
// rows of each class in ascending order.

struct Groups {
  std::size_t n = 0, k = 0;
  py::array_t<int64_t> codes;
  std::vector<int64_t> offsets;
  py::array_t<int64_t> order;
  const int64_t* rows(std::size_t c) const { return order.data() + offsets[c]; }
  std::size_t size(std::size_t c) const {
    return static_cast<std::size_t>(offsets[c + 1] - offsets[c]);
  }
  // The rows of class c as an int64 array (a view on `order`).
  py::array_t<int64_t> rows_array(std::size_t c) const {
    return py::array_t<int64_t>({static_cast<py::ssize_t>(size(c))},
                                {static_cast<py::ssize_t>(sizeof(int64_t))}, rows(c), order);
  }
};

template <typename T>
void codes_typed(py::object y, py::object classes, const char* /*dt*/, Groups& g) {
  py::object np = vm::numpy();
  py::array_t<T> yy = vm::as_carray<T>(y, "y");
  py::array_t<T> cc = vm::as_carray<T>(classes, "classes");
  const T* py_ = yy.data();
  const T* pc = cc.data();
  int64_t* out = g.codes.mutable_data();
  vm::ReleaseGilFor nogil(g.n * std::max<std::size_t>(g.k, 1));
  kn::label_codes(py_, g.n, pc, g.k, out);
}

// `y` 1-D, `classes` = numpy's unique of y.
Groups group_labels(py::object y, py::object classes) {
  py::object np = vm::numpy();
  Groups g;
  g.n = static_cast<std::size_t>(py::len(y));
  g.k = static_cast<std::size_t>(py::len(classes));
  g.codes = py::array_t<int64_t>(static_cast<py::ssize_t>(g.n));
  py::object dt = y.attr("dtype");
  const std::string kind = py::str(dt.attr("kind"));
  const long itemsize = dt.attr("itemsize").cast<long>();
  if (kind == "f" && itemsize <= 8) {
    codes_typed<double>(y, classes, "float64", g);
  } else if (kind == "u") {
    codes_typed<uint64_t>(y, classes, "uint64", g);
  } else if (kind == "i" || kind == "b") {
    codes_typed<int64_t>(y, classes, "int64", g);
  } else if (g.k == 0) {
    std::fill(g.codes.mutable_data(), g.codes.mutable_data() + g.n, int64_t(-1));
  } else {
    // Other label types (texts, objects): position in the sorted labels,
    // kept where the label there is equal.
    py::object pos = np.attr("minimum")(np.attr("searchsorted")(classes, y),
                                        py::int_(g.k - 1));
    py::object match = np.attr("equal")(classes[pos], y).attr("astype")("bool");
    g.codes = np.attr("ascontiguousarray")(np.attr("where")(match, pos, -1), "dtype"_a = "int64");
  }
  g.offsets.assign(g.k + 1, 0);
  g.order = py::array_t<int64_t>(static_cast<py::ssize_t>(g.n));
  {
    const int64_t* pc = g.codes.data();
    int64_t* po = g.order.mutable_data();
    vm::ReleaseGilFor nogil(g.n);
    kn::group_rows(pc, g.n, g.k, g.offsets.data(), po);
  }
  return g;
}

// ---------------------------------------------------------------------------
// Per-row formulas over a basis.

struct WeightView {
  const void* p = nullptr;
  bool f32 = false;
};

WeightView weight_view(const py::array& w) {
  return {w.data(), dtype_is(w.dtype(), "float32")};
}

// The logistic or SVM values of m rows from their leverage scores r2, written
// to out at rows[i] (or i without rows). Runs without the GIL.
void leverage_rows(const double* r2, std::size_t m, const int64_t* rows, const WeightView& wv,
                   double W, double V, double lam, bool svm, double* out) {
  auto run = [&](auto* w) {
    if (svm) kn::unified_svm_rows(r2, m, rows, w, W, V, lam, out);
    else kn::unified_lg_rows(r2, m, rows, w, W, lam, out);
  };
  if (wv.f32) run(static_cast<const float*>(wv.p));
  else run(static_cast<const double*>(wv.p));
}

// Leverage scores of a class block (its rows of the dense X with the
// intercept column, scaled by the square roots of the weights when `w` is
// given) from its Gram matrix, gathered block by block without building the
// class block (far cheaper than the SVD on tall blocks), without the GIL.
// Taken only for well-conditioned blocks, where both forms agree to
// rounding; false leaves the class to `orth`.
constexpr double kGramRcondMin = 1e-4;  // condition number of the scaled block <= 100

// Runs without the GIL (the caller releases it); `la` is read under it.
// `f32_cut`: the block would otherwise take a float32 SVD, whose rank cut the
// block must be far from.
bool gram_rows(const kn::LapackFns& la, const void* px, bool x_f32, std::size_t d,
               const int64_t* rows, std::size_t m, const WeightView* w, std::vector<double>& r2,
               bool f32_cut = false) {
  r2.resize(m);
  auto go = [&](auto* xin, auto* win) {
    using TI = std::remove_const_t<std::remove_pointer_t<decltype(xin)>>;
    using TW = std::remove_const_t<std::remove_pointer_t<decltype(win)>>;
    kn::ExtendedRows<TI, TW> fill{xin, d, rows, win};
    return f32_cut ? kn::gram_leverage(la, m, d + 1, fill, kGramRcondMin, r2.data(),
                                       1.1920928955078125e-07)
                   : kn::gram_leverage(la, m, d + 1, fill, kGramRcondMin, r2.data());
  };
  auto with_x = [&](auto* win) {
    if (x_f32) return go(static_cast<const float*>(px), win);
    return go(static_cast<const double*>(px), win);
  };
  if (!w) return with_x(static_cast<const float*>(nullptr));
  if (w->f32) return with_x(static_cast<const float*>(w->p));
  return with_x(static_cast<const double*>(w->p));
}

// Squared row norms of u (m rows) and the logistic or SVM values of its rows
// written to out at rows[i] (or i without rows).
void basis_rows(py::object u_obj, std::size_t m, const int64_t* rows, const WeightView& wv,
                double W, double V, double lam, bool svm, double* out) {
  py::array u = float_array(u_obj);
  if (u.ndim() != 2 || static_cast<std::size_t>(u.shape(0)) != m)
    vm::raise(PyExc_ValueError, "the orthonormal basis must have one row per row of the class");
  const py::ssize_t isz = u.itemsize();
  if (u.strides(0) % isz != 0 || u.strides(1) % isz != 0)
    u = vm::numpy().attr("ascontiguousarray")(u);
  const std::size_t k = static_cast<std::size_t>(u.shape(1));
  const std::ptrdiff_t rs = u.strides(0) / isz, cs = u.strides(1) / isz;
  const bool uf32 = dtype_is(u.dtype(), "float32");
  const void* up = u.data();
  std::vector<double> r2(m);
  py::gil_scoped_release nogil;
  if (k == 0) std::fill(r2.begin(), r2.end(), 0.0);
  else if (uf32) kn::row_sq_norms(static_cast<const float*>(up), rs, cs, m, k, r2.data());
  else kn::row_sq_norms(static_cast<const double*>(up), rs, cs, m, k, r2.data());
  leverage_rows(r2.data(), m, rows, wv, W, V, lam, svm, out);
}

// The weighted class block with its intercept column, column-major, of type
// float32 (out_f32) or float64. `w` null: rows unscaled.
py::object gather_block(const py::array& X, bool x_f32, std::size_t d, const int64_t* rows,
                        std::size_t m, const WeightView* w, bool out_f32) {
  const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(m),
                                       static_cast<py::ssize_t>(d + 1)};
  auto run = [&](auto* out_tag) -> py::object {
    using TO = std::remove_pointer_t<decltype(out_tag)>;
    py::array_t<TO, py::array::f_style> out(shape);
    TO* po = out.mutable_data();
    const void* px = X.data();
    {
      py::gil_scoped_release nogil;
      auto go = [&](auto* xin) {
        if (!w) kn::gather_extended(xin, d, rows, m, static_cast<const float*>(nullptr), po);
        else if (w->f32) kn::gather_extended(xin, d, rows, m, static_cast<const float*>(w->p), po);
        else kn::gather_extended(xin, d, rows, m, static_cast<const double*>(w->p), po);
      };
      if (x_f32) go(static_cast<const float*>(px));
      else go(static_cast<const double*>(px));
    }
    return std::move(out);
  };
  if (out_f32) return run(static_cast<float*>(nullptr));
  return run(static_cast<double*>(nullptr));
}

// A C-ordered float32/float64 copy (or the array itself) of a dense numeric X.
py::array dense_source(py::object X, py::object fallback_dtype) {
  py::object np = vm::numpy();
  py::object dt = X.attr("dtype");
  if (dtype_is(dt, "float32") || dtype_is(dt, "float64"))
    return np.attr("ascontiguousarray")(X);
  return np.attr("ascontiguousarray")(X, "dtype"_a = fallback_dtype);
}

bool numeric_kind(py::handle dtype) {
  const std::string kind = py::str(dtype.attr("kind"));
  const long itemsize = dtype.attr("itemsize").cast<long>();
  return kind == "b" || kind == "i" || kind == "u" || (kind == "f" && itemsize <= 8);
}

py::tuple as_triple(py::object res) {
  py::tuple t = py::tuple(res);
  if (t.size() != 3)
    vm::raise(PyExc_ValueError, "orth with return_s_vt must return (u, s, vt)");
  return t;
}

// ---------------------------------------------------------------------------
// _unified_norm_lg

// A negative (or NaN) regularisation turns every bound negative: refused. Zero
// keeps its division error.
void check_reg_lambda(double lam) {
  if (lam < 0.0 || std::isnan(lam))
    vm::raise(PyExc_ValueError,
              "reg_lambda must not be negative, got " + std::string(py::str(py::float_(lam))));
}

py::object norm_lg(py::object U, py::object w, py::object w_sum, double lam) {
  check_reg_lambda(lam);
  if (lam == 0.0) raise_float_division();
  py::object np = vm::numpy();
  const double W = vm::as_f64(w_sum);
  py::array Ua = float_array(U);
  if (Ua.ndim() == 2) {
    const std::size_t m = static_cast<std::size_t>(Ua.shape(0));
    py::array wa = np.attr("ascontiguousarray")(
        np.attr("broadcast_to")(np.attr("asarray")(w, "dtype"_a = "float64"),
                                py::make_tuple(static_cast<py::ssize_t>(m))));
    py::array_t<double> out(static_cast<py::ssize_t>(m));
    basis_rows(Ua, m, nullptr, weight_view(wa), W, 0.0, lam, false, out.mutable_data());
    return std::move(out);
  }
  if (Ua.ndim() != 1) vm::raise(PyExc_ValueError, "U must be a vector or a matrix of rows");
  py::array_t<double> u64 = np.attr("ascontiguousarray")(Ua, "dtype"_a = "float64");
  double r2 = 0.0;
  for (py::ssize_t j = 0; j < u64.size(); ++j) r2 += u64.data()[j] * u64.data()[j];
  py::array wa = np.attr("asarray")(w, "dtype"_a = "float64");
  py::object val;
  if (W == 0.0) val = wa * py::float_(0.0);
  else val = ((wa * py::float_(2.0)) / py::float_(W) + py::float_(r2)) *
             py::float_(32.0 / lam) * py::float_(W);
  if (!py::isinstance<py::array>(val) || py::reinterpret_borrow<py::array>(val).ndim() == 0)
    return py::float_(vm::as_f64(val));
  return val;
}

const vm::Decl& unified_norm_lg_decl() {
  static const vm::Decl& d = *new vm::Decl{
      "_unified_norm_lg",
      {{"U", {}}, {"w", {}}, {"w_sum", {}}, {"reg_lambda", py::float_(1.0)}},
      vm::CallWording::python_kw_count};
  return d;
}

py::object unified_norm_lg(py::args args, py::kwargs kwargs) {
  auto v = unified_norm_lg_decl().bind(args, kwargs);
  const double lam = vm::as_f64(v[3]);
  return norm_lg(v[0], v[1], v[2], lam);
}

// ---------------------------------------------------------------------------
// The native road of sensitivity_unified: dense real rows, every class taken
// by the Gram form. Everything Python is read under the GIL first (the plan);
// the label codes, row groups, class weights, weight sums and every class's
// Gram form and per-row values then run in one section without it. Inputs
// the road does not take (and rows it cannot finish: an empty or
// ill-conditioned class, a negative weight) go the general way, which gives
// the same values or the same error.

struct UnifiedPlan {
  py::array X;  // C-ordered float32/float64
  bool x_f32 = false;
  std::size_t n = 0, d = 0, k = 0;
  int y_type = 0;  // labels and classes as 0: double, 1: int64, 2: uint64
  py::array y_t, classes_t;
  py::array w;  // the checked weights, float32/float64, C-ordered
  bool w_f32 = false;
  bool class_factors = false;
  std::vector<double> mult;  // per class, then 1 for rows of no class
  double lam = 1.0;
  bool svm = false;
  const kn::LapackFns* la = nullptr;

  std::size_t work() const { return n * (d + 1) * (d + 1); }

  // Without the GIL.
  bool run(double* out) const {
    std::fill(out, out + n, 0.0);
    if (k == 0) return false;
    std::vector<int64_t> codes(n), offsets(k + 1), order(n);
    switch (y_type) {
      case 0:
        kn::label_codes(static_cast<const double*>(y_t.data()), n,
                        static_cast<const double*>(classes_t.data()), k, codes.data());
        break;
      case 1:
        kn::label_codes(static_cast<const int64_t*>(y_t.data()), n,
                        static_cast<const int64_t*>(classes_t.data()), k, codes.data());
        break;
      default:
        kn::label_codes(static_cast<const uint64_t*>(y_t.data()), n,
                        static_cast<const uint64_t*>(classes_t.data()), k, codes.data());
    }
    kn::group_rows(codes.data(), n, k, offsets.data(), order.data());
    for (std::size_t c = 0; c < k; ++c)
      if (offsets[c + 1] == offsets[c]) return false;
    std::vector<double> wmul;
    WeightView wv{w.data(), w_f32};
    if (class_factors) {
      // w * factor[code] in float64, as numpy multiplies the promoted arrays.
      wmul.resize(n);
      auto scale = [&](auto* pw) {
        for (std::size_t i = 0; i < n; ++i)
          wmul[i] = static_cast<double>(pw[i]) *
                    mult[codes[i] < 0 ? k : static_cast<std::size_t>(codes[i])];
      };
      if (w_f32) scale(static_cast<const float*>(w.data()));
      else scale(static_cast<const double*>(w.data()));
      wv = {wmul.data(), false};
    }
    std::vector<double> sums(k);
    std::vector<unsigned char> not_one(k);
    double total = 0.0;
    bool invalid = false;
    if (wv.f32)
      kn::class_weight_stats(static_cast<const float*>(wv.p), codes.data(), n, k, sums.data(),
                             not_one.data(), &total, &invalid);
    else
      kn::class_weight_stats(static_cast<const double*>(wv.p), codes.data(), n, k, sums.data(),
                             not_one.data(), &total, &invalid);
    if (invalid) return false;
    std::vector<double> r2;
    for (std::size_t c = 0; c < k; ++c) {
      const int64_t* rows = order.data() + offsets[c];
      const std::size_t m = static_cast<std::size_t>(offsets[c + 1] - offsets[c]);
      if (!gram_rows(*la, X.data(), x_f32, d, rows, m, not_one[c] ? &wv : nullptr, r2))
        return false;
      leverage_rows(r2.data(), m, rows, wv, sums[c], total - sums[c], lam, svm, out);
    }
    return true;
  }
};

// The plan for sensitivity_unified's arguments (already checked as the
// function checks them), or null when the road does not take them.
std::unique_ptr<UnifiedPlan> plan_unified(py::object X, py::object y_in, py::object w_in,
                                          py::object n_components, py::object class_weight,
                                          double lam, py::object solver,
                                          py::object solver_kwargs, bool svm, bool return_info,
                                          py::object dtype) {
  if (return_info || lam == 0.0 || !(lam > 0.0)) return nullptr;
  if (!vm::is_exact_str(solver)) return nullptr;
  const std::string sv = py::str(solver);
  if (sv != "auto" && sv != "cleaning") return nullptr;
  if (!solver_kwargs.is_none() && !PyDict_CheckExact(solver_kwargs.ptr())) return nullptr;
  if (!py::isinstance<py::array>(X)) return nullptr;
  py::array Xa = py::reinterpret_borrow<py::array>(X);
  if (Xa.ndim() != 2 || !numeric_kind(Xa.dtype())) return nullptr;
  const bool x64 = dtype_is(Xa.dtype(), "float64");
  // A dtype other than X's own (or float32, whose blocks take `orth`) goes the
  // general way.
  if (!dtype.is_none()) {
    if (!x64 || !dtype_is(vm::numpy().attr("dtype")(dtype), "float64")) return nullptr;
  }
  auto p = std::make_unique<UnifiedPlan>();
  p->n = static_cast<std::size_t>(Xa.shape(0));
  p->d = static_cast<std::size_t>(Xa.shape(1));
  if (p->n == 0) return nullptr;
  if (!n_components.is_none() &&
      !(vm::is_exact_int(n_components) &&
        py::int_(n_components).cast<long long>() >= static_cast<long long>(p->d) + 1))
    return nullptr;
  py::object np = vm::numpy();
  py::object y = np.attr("asarray")(y_in).attr("ravel")();
  if (vm::ssize(y) != static_cast<py::ssize_t>(p->n)) return nullptr;
  py::object ydt = y.attr("dtype");
  const std::string kind = py::str(ydt.attr("kind"));
  const long itemsize = ydt.attr("itemsize").cast<long>();
  py::object classes = vm::unique(y);
  if (kind == "f" && itemsize <= 8) {
    p->y_type = 0;
    p->y_t = vm::as_carray<double>(y, "y");
    p->classes_t = vm::as_carray<double>(classes, "classes");
    const double* py_ = static_cast<const double*>(p->y_t.data());
    for (std::size_t i = 0; i < p->n; ++i)
      if (std::isnan(py_[i])) return nullptr;
  } else if (kind == "u") {
    p->y_type = 2;
    p->y_t = vm::as_carray<uint64_t>(y, "y");
    p->classes_t = vm::as_carray<uint64_t>(classes, "classes");
  } else if (kind == "i" || kind == "b") {
    p->y_type = 1;
    p->y_t = vm::as_carray<int64_t>(y, "y");
    p->classes_t = vm::as_carray<int64_t>(classes, "classes");
  } else {
    return nullptr;
  }
  p->k = static_cast<std::size_t>(p->classes_t.size());
  Xa = dense_source(X, np.attr("float64"));
  p->X = Xa;
  p->x_f32 = dtype_is(Xa.dtype(), "float32");
  py::array wa = float_array(np.attr("ascontiguousarray")(check_sample_weight(w_in, X)));
  if (wa.ndim() != 1 || static_cast<std::size_t>(wa.shape(0)) != p->n) return nullptr;
  p->w = wa;
  p->w_f32 = dtype_is(wa.dtype(), "float32");
  if (!class_weight.is_none()) {
    py::dict cw = py::reinterpret_borrow<py::dict>(class_weight);
    py::list labels = py::list(vm::global("_to_python_obj")(classes));
    py::list factors;
    for (auto c : labels) {
      PyObject* f = PyDict_GetItemWithError(cw.ptr(), c.ptr());
      if (!f && PyErr_Occurred()) throw py::error_already_set();
      factors.append(f ? py::reinterpret_borrow<py::object>(f) : py::object(py::float_(1.0)));
    }
    factors.append(py::float_(1.0));
    py::array_t<double> m = np.attr("array")(factors, "dtype"_a = dtype);
    if (m.ndim() != 1 || static_cast<std::size_t>(m.size()) != p->k + 1) return nullptr;
    p->mult.assign(m.data(), m.data() + m.size());
    p->class_factors = true;
  }
  p->lam = lam;
  p->svm = svm;
  p->la = &vm::lapack();
  return p;
}

// The original sensitivity_unified of this module: the native road of the
// coreset classes serves only while the module still holds it.
PyObject* g_sensitivity_unified = nullptr;

// What the classes' `sensitivity` passes to sensitivity_unified, read from the
// instance with its side effect (the stored `return_info`); null when the
// road does not take the call.
void* native_prepare(PyObject* self_p, PyObject* X_p, PyObject* y_p, PyObject* w_p,
                     std::size_t* work) {
  try {
    py::object self = py::reinterpret_borrow<py::object>(self_p);
    py::object algorithm = self.attr("algorithm");
    if (!vm::is_exact_str(algorithm) || std::string(py::str(algorithm)) != "unified")
      return nullptr;
    py::object fn = py::getattr(vm::this_module(), "sensitivity_unified", py::none());
    if (fn.ptr() != g_sensitivity_unified) return nullptr;
    py::object stored = self.attr("sensitivity_kwargs");
    if (!PyDict_CheckExact(stored.ptr())) return nullptr;
    if (contains(self.attr("_possible_estimators"), algorithm))
      stored[py::str("return_info")] = self.attr("enable_estimation");
    static const char* const kKeys[] = {"n_components", "class_weight", "reg_lambda",
                                        "solver", "solver_kwargs", "use_for_svm_unified",
                                        "return_info", "dtype"};
    py::dict kw = py::reinterpret_borrow<py::dict>(stored);
    for (auto item : kw) {
      if (!PyUnicode_Check(item.first.ptr())) return nullptr;
      const std::string key = py::str(item.first);
      bool known = false;
      for (const char* k : kKeys) known = known || key == k;
      if (!known) return nullptr;
    }
    auto get = [&](const char* key, py::object def) -> py::object {
      PyObject* v = PyDict_GetItemString(kw.ptr(), key);
      return v ? py::reinterpret_borrow<py::object>(v) : def;
    };
    py::object class_weight = get("class_weight", py::none());
    py::object solver = get("solver", py::str("auto"));
    py::object dtype = get("dtype", py::none());
    const double lam = vm::as_f64(get("reg_lambda", py::float_(1.0)));
    check_reg_lambda(lam);
    vm::check_dict("class_weight", class_weight, true);
    vm::check_str("solver", solver);
    vm::check_str("dtype", dtype, true);
    if (is_sparse(py::handle(X_p))) return nullptr;
    auto plan = plan_unified(py::reinterpret_borrow<py::object>(X_p),
                             py::reinterpret_borrow<py::object>(y_p),
                             py::reinterpret_borrow<py::object>(w_p),
                             get("n_components", py::none()), class_weight, lam, solver,
                             get("solver_kwargs", py::none()),
                             vm::truthy(get("use_for_svm_unified", py::bool_(false))),
                             vm::truthy(get("return_info", py::bool_(false))), dtype);
    if (!plan) return nullptr;
    *work = plan->work();
    return plan.release();
  } catch (const std::exception&) {
    PyErr_Clear();  // the general road raises it again
    return nullptr;
  }
}

bool native_run(void* plan, double* out) { return static_cast<UnifiedPlan*>(plan)->run(out); }

void native_release(void* plan) { delete static_cast<UnifiedPlan*>(plan); }

const vm::coreset::NativeSensitivity kNativeUnified{&native_prepare, &native_run,
                                                    &native_release};

// ---------------------------------------------------------------------------
// sensitivity_unified

// The one declaration of sensitivity_unified.
const vm::Decl& sensitivity_unified_decl() {
  static const vm::Decl& d = *new vm::Decl{
      "sensitivity_unified",
      {{"X", {}},
       {"y", {}},
       {"w", py::none()},
       {"n_components", py::none()},
       {"class_weight", py::none()},
       {"reg_lambda", py::float_(1.0)},
       {"solver", py::str("auto")},
       {"solver_kwargs", py::none()},
       {"use_for_svm_unified", py::bool_(false)},
       {"return_info", py::bool_(false)},
       {"dtype", py::none()}},
      vm::CallWording::python_kw_count};
  return d;
}

py::object sensitivity_unified(py::args args, py::kwargs kwargs) {
  auto v = sensitivity_unified_decl().bind(args, kwargs);
  const double lam = vm::as_f64(v[5]);
  check_reg_lambda(lam);
  py::object class_weight = v[4], solver = v[6], dtype = v[10];
  vm::check_dict("class_weight", class_weight, true);
  vm::check_str("solver", solver);
  vm::check_str("dtype", dtype, true);
  const bool svm = vm::truthy(v[8]);
  const bool return_info = vm::truthy(v[9]);

  py::object np = vm::numpy();
  py::object X = v[0];
  const bool sparse = is_sparse(X);
  if (!sparse && py::isinstance<py::array>(X)) {
    std::unique_ptr<UnifiedPlan> plan;
    try {
      plan = plan_unified(X, v[1], v[2], v[3], class_weight, lam, solver, v[7], svm,
                          return_info, dtype);
    } catch (const std::exception&) {
      PyErr_Clear();
      plan.reset();  // the general road below raises it in its own order
    }
    if (plan) {
      py::array_t<double> out(static_cast<py::ssize_t>(plan->n));
      double* po = out.mutable_data();
      bool ok;
      {
        vm::ReleaseGilFor nogil(plan->work(), vm::kNoGilMinFlops);
        ok = plan->run(po);
      }
      if (ok) return std::move(out);
    }
  }
  if (!sparse && !py::isinstance<py::array>(X)) X = np.attr("asarray")(X);
  py::ssize_t n_samples = 0, n_dim = 0;
  unpack_shape(X.attr("shape"), n_samples, n_dim);

  py::object y = np.attr("asarray")(v[1]).attr("ravel")();
  py::object classes_np = vm::unique(y);
  py::list classes = py::list(vm::global("_to_python_obj")(classes_np));

  py::object X_caller = X;
  if (!dtype.is_none()) {
    const bool copy = std::string(py::str(X.attr("dtype").attr("name"))) != std::string(py::str(dtype));
    X = X.attr("astype")(dtype, "copy"_a = copy);
  }
  py::object w = check_sample_weight(v[2], X);
  if (vm::ssize(y) != n_samples)
    vm::raise(PyExc_ValueError, "y must hold one label per row of X");

  Groups g = group_labels(y, classes_np);
  const std::size_t k = g.k;

  if (!class_weight.is_none()) {
    py::dict cw = py::reinterpret_borrow<py::dict>(class_weight);
    py::list factors;
    for (auto c : classes) {
      PyObject* f = PyDict_GetItemWithError(cw.ptr(), c.ptr());
      if (!f && PyErr_Occurred()) throw py::error_already_set();
      factors.append(f ? py::reinterpret_borrow<py::object>(f) : py::object(py::float_(1.0)));
    }
    factors.append(py::float_(1.0));  // rows whose label matches no class (NaN)
    py::object mult = np.attr("array")(factors, "dtype"_a = dtype);
    w = w * mult[g.codes];
  }
  py::array wa = float_array(np.attr("ascontiguousarray")(w));
  w = wa;
  const WeightView wv = weight_view(wa);

  std::vector<double> sums(k);
  std::vector<unsigned char> not_one(k);
  double total = 0.0;
  bool invalid = false;
  {
    const int64_t* pc = g.codes.data();
    vm::ReleaseGilFor nogil(g.n);
    if (wv.f32)
      kn::class_weight_stats(static_cast<const float*>(wv.p), pc, g.n, k, sums.data(),
                             not_one.data(), &total, &invalid);
    else
      kn::class_weight_stats(static_cast<const double*>(wv.p), pc, g.n, k, sums.data(),
                             not_one.data(), &total, &invalid);
  }
  if (invalid) vm::raise(PyExc_ValueError, "Weights must be non-negative");

  // Dense real data is gathered natively; sparse data and other element types
  // go through the extended matrix as SciPy/numpy build it.
  bool native = !sparse && numeric_kind(X.attr("dtype"));
  bool out_f32 = false;
  if (native && !dtype.is_none()) {
    py::object E = np.attr("dtype")(dtype);
    if (dtype_is(E, "float32")) out_f32 = true;
    else if (!dtype_is(E, "float64")) native = false;
  }

  py::array Xsrc;
  bool x_f32 = false;
  if (native) {
    Xsrc = dense_source(X, np.attr("float64"));
    x_f32 = dtype_is(Xsrc.dtype(), "float32");
  }
  py::object ext;        // generic path: the extended matrix
  bool in_double = false;  // after a non-finite failure: everything in float64

  auto build_ext = [&](py::object from, py::object dt) {
    py::object ones = np.attr("ones")(py::make_tuple(n_samples, 1), "dtype"_a = dt);
    py::list blocks;
    blocks.append(from);
    if (sparse) {
      blocks.append(ones);
      ext = vm::import_attr("scipy.sparse", "hstack")(blocks, "dtype"_a = dt, "format"_a = "csr");
    } else {
      blocks.append(np.attr("ones")(py::make_tuple(n_samples, 1)));
      ext = np.attr("hstack")(blocks, "dtype"_a = dt);
    }
  };
  auto class_block = [&](std::size_t c) -> py::object {
    const bool scale = not_one[c] != 0;
    if (native)
      return gather_block(Xsrc, x_f32, static_cast<std::size_t>(n_dim), g.rows(c), g.size(c),
                          scale ? &wv : nullptr, out_f32 && !in_double);
    if (!ext) build_ext(X, dtype);
    py::array_t<int64_t> idx = g.rows_array(c);
    py::object M = ext[idx];
    if (scale) M = vm::global("safe_mv")(M, np.attr("sqrt")(w[idx]));
    return M;
  };
  auto switch_to_double = [&]() {
    in_double = true;
    if (native) {
      Xsrc = np.attr("ascontiguousarray")(X_caller, "dtype"_a = np.attr("float64"));
      x_f32 = false;
    } else {
      build_ext(X_caller, np.attr("float64"));
    }
  };

  py::array_t<double> sens(n_samples);
  double* ps = sens.mutable_data();
  std::fill(ps, ps + n_samples, 0.0);
  py::dict info;
  py::object w_type = wa.dtype().attr("type");

  // The Gram form stands in for `orth` where that would return the full
  // basis of an exact SVD: no components asked for below the block's
  // width, no estimation information, valid solver arguments.
  bool gram = !return_info && native && vm::is_exact_str(solver) &&
              (std::string(py::str(solver)) == "auto" ||
               std::string(py::str(solver)) == "cleaning") &&
              (v[7].is_none() || PyDict_CheckExact(v[7].ptr()));
  if (gram && !v[3].is_none())
    gram = vm::is_exact_int(v[3]) && py::int_(v[3]).cast<long long>() >= n_dim + 1;
  // Every class's Gram form and its per-row values in one section without
  // the GIL (one release per call, and none for short blocks: each release
  // can cost a switch interval when another thread runs Python); classes
  // the form does not take go through `orth` below.
  // float32 blocks take it too: the leverage of their float32 values is then
  // computed in double precision (within float32 rounding of the float32
  // SVD's, and not bound to the SVD kernels the CPU selects).
  std::vector<unsigned char> done(k, 0);
  if (k > 0 && lam == 0.0) raise_float_division();
  if (gram) {
    const auto& la = vm::lapack();
    const void* px = Xsrc.data();
    const std::size_t p = static_cast<std::size_t>(n_dim) + 1;
    vm::ReleaseGilFor nogil(g.n * p * p, vm::kNoGilMinFlops);
    std::vector<double> r2;
    for (std::size_t c = 0; c < k; ++c) {
      if (!gram_rows(la, px, x_f32, static_cast<std::size_t>(n_dim), g.rows(c), g.size(c),
                     not_one[c] ? &wv : nullptr, r2, out_f32))
        continue;
      leverage_rows(r2.data(), g.size(c), g.rows(c), wv, sums[c], total - sums[c], lam, svm, ps);
      done[c] = 1;
    }
  }

  for (std::size_t c = 0; c < k; ++c) {
    if (done[c]) continue;
    if (gram && out_f32 && in_double) {
      // Rows rebuilt in float64 after a non-finite failure take the Gram
      // form from here on.
      const void* px = Xsrc.data();
      const std::size_t p = static_cast<std::size_t>(n_dim) + 1;
      const auto& la = vm::lapack();
      vm::ReleaseGilFor nogil(g.size(c) * p * p, vm::kNoGilMinFlops);
      std::vector<double> r2;
      if (gram_rows(la, px, x_f32, static_cast<std::size_t>(n_dim), g.rows(c), g.size(c),
                    not_one[c] ? &wv : nullptr, r2)) {
        leverage_rows(r2.data(), g.size(c), g.rows(c), wv, sums[c], total - sums[c], lam, svm,
                      ps);
        continue;
      }
    }
    py::dict okw;
    okw["n_components"] = v[3];
    okw["solver"] = solver;
    okw["solver_kwargs"] = v[7];
    okw["return_s_vt"] = py::bool_(return_info);
    py::object M = class_block(c);
    py::object res;
    try {
      res = vm::global("orth")(M, **okw);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception) || std::string(py::str(e.value())) != kNonFinite) throw;
      // Rebuilt from the caller's data in double precision, kept for the
      // rest of the call.
      if (!in_double) switch_to_double();
      M = class_block(c);
      res = vm::global("orth")(M, **okw);
    }
    M = py::none();
    py::object u;
    if (return_info) {
      py::tuple t = as_triple(res);
      py::object s = np.attr("asarray")(t[1]);
      py::tuple fl = vm::import_attr("sklearn.utils.extmath", "svd_flip")(
          t[0], t[2], "u_based_decision"_a = false);
      u = fl[0];
      py::object vt = fl[1];
      py::object keep = np.attr("greater")(s, 0);
      if (!np.attr("all")(keep).cast<bool>()) {
        // A zero singular value has no inverse: that component is dropped.
        s = s[keep];
        vt = vt[keep];
        u = u[py::make_tuple(py::slice(py::none(), py::none(), py::none()), keep)];
      }
      py::dict entry;
      py::slice all_rows{py::none(), py::none(), py::none()};
      entry["D"] = py::object(s[py::make_tuple(all_rows, py::none())]) * vt;
      entry["D_inv"] = py::object(vt.attr("T")) / s;
      entry["n_components"] = py::int_(py::len(s));
      entry["w_sum"] = w_type(sums[c]);
      info[classes[c]] = entry;
    } else {
      u = res;
    }
    basis_rows(u, g.size(c), g.rows(c), wv, sums[c], total - sums[c], lam, svm, ps);
  }
  if (return_info) return py::make_tuple(sens, info);
  return std::move(sens);
}

// ---------------------------------------------------------------------------
// union_unified

const vm::Decl& union_unified_decl() {
  static const vm::Decl& d = *new vm::Decl{
      "union_unified", {{"c_dicts", {}, false, vm::Check::list}}, vm::CallWording::python_kw_count};
  return d;
}

py::object union_unified(py::args args, py::kwargs kwargs) {
  auto v = union_unified_decl().bind(args, kwargs);
  py::list dicts = py::reinterpret_borrow<py::list>(v[0]);
  if (py::len(dicts) == 0) vm::raise(PyExc_ValueError, "No coresets available for union.");
  py::object np = vm::numpy();

  // Every class of every input, in order of first appearance.
  py::dict classes;
  for (auto d : dicts)
    for (auto key : py::iter(d)) classes[key] = py::none();

  py::dict result;
  py::slice all{py::none(), py::none(), py::none()};
  for (auto item : classes) {
    py::handle c = item.first;
    py::list ds;
    for (auto d : dicts)
      if (contains(d, c))
        ds.append(np.attr("asarray")(d[c]["D"]));
    py::object w_sum = py::int_(0);
    for (auto d : dicts)
      if (contains(d, c)) w_sum = w_sum + py::object(d[c]["w_sum"]);
    py::object stack = np.attr("concatenate")(ds, "axis"_a = 0);
    py::ssize_t ns = -1;
    for (auto d : dicts)
      if (contains(d, c)) {
        py::ssize_t nc = py::int_(d[c]["n_components"]).cast<py::ssize_t>();
        if (ns < 0 || nc < ns) ns = nc;
      }
    py::tuple shape = stack.attr("shape");
    const py::ssize_t rows = shape[0].cast<py::ssize_t>(), cols = shape[1].cast<py::ssize_t>();
    py::object s, vt;
    if (rows == 0) {
      s = np.attr("zeros")(0, "dtype"_a = stack.attr("dtype"));
      vt = np.attr("zeros")(py::make_tuple(0, cols), "dtype"_a = stack.attr("dtype"));
    } else {
      py::tuple r = np.attr("linalg").attr("svd")(stack, "full_matrices"_a = false);
      py::tuple fl = vm::import_attr("sklearn.utils.extmath", "svd_flip")(
          r[0], r[2], "u_based_decision"_a = false);
      s = r[1];
      vt = fl[1];
    }
    // The first `ns` components, without those of (numerically) zero
    // singular value, which have no inverse.
    py::array_t<double> sv = np.attr("asarray")(s, "dtype"_a = "float64");
    const py::ssize_t m = sv.size();
    py::ssize_t keep = std::max<py::ssize_t>(0, std::min(ns, m));
    if (m > 0) {
      const double eps = np.attr("finfo")(s.attr("dtype")).attr("eps").cast<double>();
      const double tol = static_cast<double>(std::max(rows, cols)) * eps * sv.data()[0];
      py::ssize_t j = 0;
      while (j < keep && sv.data()[j] > tol) ++j;
      keep = j;
    }
    py::slice first(py::int_(0), py::int_(keep), py::none());
    s = s[first];
    vt = vt[py::make_tuple(first, all)];
    py::dict entry;
    entry["D"] = py::object(s[py::make_tuple(all, py::none())]) * vt;
    entry["D_inv"] = py::object(vt.attr("T")) / s;
    entry["n_components"] = py::int_(keep);
    entry["w_sum"] = w_sum;
    result[c] = entry;
  }
  return std::move(result);
}

// ---------------------------------------------------------------------------
// estimate_unified / estimate_unified_one

// The declaration of estimate_unified and estimate_unified_one (`name`);
// `d_dict` is checked to be a dict with `d_check`.
vm::Decl estimate_decl(const char* name, vm::Check d_check) {
  return {name,
          {{"X", {}},
           {"y", {}},
           {"d_dict", {}, false, d_check},
           {"w", py::none()},
           {"reg_lambda", py::float_(1.0), false, vm::Check::to_float}},
          vm::CallWording::python_kw_count};
}

const vm::Decl& estimate_unified_decl() {
  static const vm::Decl& d = *new vm::Decl(estimate_decl("estimate_unified", vm::Check::dict));
  return d;
}

const vm::Decl& estimate_unified_one_decl() {
  static const vm::Decl& d = *new vm::Decl(estimate_decl("estimate_unified_one", vm::Check::none));
  return d;
}

py::object estimate_unified(py::args args, py::kwargs kwargs) {
  auto v = estimate_unified_decl().bind(args, kwargs);
  const double lam = vm::as_f64(v[4]);
  check_reg_lambda(lam);
  py::dict d_dict = py::reinterpret_borrow<py::dict>(v[2]);
  py::object np = vm::numpy();
  py::object X = np.attr("asarray")(v[0]);
  py::object y = np.attr("asarray")(v[1]).attr("ravel")();
  const py::ssize_t n = py::len(y);
  py::array_t<double> sens(n);
  double* ps = sens.mutable_data();
  std::fill(ps, ps + n, 0.0);
  if (py::int_(X.attr("ndim")).cast<int>() != 2)
    vm::raise(PyExc_ValueError, "X must be a two-dimensional block of rows");
  py::array wa = float_array(np.attr("ascontiguousarray")(check_sample_weight(v[3], X)));
  const WeightView wv = weight_view(wa);
  py::ssize_t n_rows = 0, d = 0;
  unpack_shape(X.attr("shape"), n_rows, d);
  if (n_rows != n) vm::raise(PyExc_ValueError, "y must hold one label per row of X");

  py::object classes = vm::unique(y);
  Groups g = group_labels(y, classes);
  py::array Xsrc = dense_source(X, np.attr("float64"));
  const bool x_f32 = dtype_is(Xsrc.dtype(), "float32");
  for (std::size_t c = 0; c < g.k; ++c) {
    py::object entry = d_dict[py::object(classes[py::int_(c)])];
    py::object d_inv = entry["D_inv"];
    py::object w_sum = entry["w_sum"];
    py::object Xc = gather_block(Xsrc, x_f32, static_cast<std::size_t>(d), g.rows(c), g.size(c),
                                 &wv, false);
    py::object u = np.attr("dot")(Xc, np.attr("asarray")(d_inv));
    if (lam == 0.0) raise_float_division();
    basis_rows(u, g.size(c), g.rows(c), wv, vm::as_f64(w_sum), 0.0, lam, false, ps);
  }
  return std::move(sens);
}

py::object estimate_unified_one(py::args args, py::kwargs kwargs) {
  auto v = estimate_unified_one_decl().bind(args, kwargs);
  const double lam = vm::as_f64(v[4]);
  check_reg_lambda(lam);
  py::object entry = v[2][v[1]];
  py::object d_inv = entry["D_inv"];
  py::object w_sum = entry["w_sum"];
  py::object np = vm::numpy();
  py::object row = np.attr("hstack")(py::make_tuple(v[0], py::int_(1)));
  if (!v[3].is_none()) row = row * np.attr("sqrt")(v[3]);
  py::object u = np.attr("dot")(row, np.attr("asarray")(d_inv));
  py::object weight = v[3].is_none() ? py::object(py::int_(1)) : v[3];
  return py::float_(vm::as_f64(norm_lg(u, weight, w_sum, lam)));
}

// ---------------------------------------------------------------------------
// sensitivity_lgqda / sensitivity_lg_lightweight

// The one declaration of sensitivity_lgqda.
const vm::Decl& sensitivity_lgqda_decl() {
  static const vm::Decl& d = *new vm::Decl{
      "sensitivity_lgqda",
      {{"X", {}},
       {"y", {}},
       {"w", py::none()},
       {"n_components", py::none(), false, vm::Check::int_},
       {"priors", py::none()},
       {"svd_function", py::str("svd"), false, vm::Check::str},
       {"class_weight", py::none(), false, vm::Check::dict},
       {"dtype", py::str("float32"), false, vm::Check::str}},
      vm::CallWording::python_kw_count};
  return d;
}

py::object sensitivity_lgqda(py::args args, py::kwargs kwargs) {
  auto v = sensitivity_lgqda_decl().bind(args, kwargs);
  return vm::global("sensitivity_qda")(v[0], v[1], v[2], "n_components"_a = v[3],
                                        "priors"_a = v[4], "svd_function"_a = v[5],
                                        "class_weight"_a = v[6], "dtype"_a = v[7]);
}

// The one declaration of sensitivity_lg_lightweight.
const vm::Decl& sensitivity_lg_lightweight_decl() {
  static const vm::Decl& d = *new vm::Decl{
      "sensitivity_lg_lightweight",
      {{"X", {}},
       {"y", py::none()},
       {"w", py::none()},
       {"per_feature", py::bool_(false)},
       {"return_info", py::bool_(false)},
       {"dtype", py::none(), false, vm::Check::str}},
      vm::CallWording::python_kw_count};
  return d;
}

py::object sensitivity_lg_lightweight(py::args args, py::kwargs kwargs) {
  auto v = sensitivity_lg_lightweight_decl().bind(args, kwargs);
  return vm::global("sensitivity_lightweight")("X"_a = v[0], "w"_a = v[2],
                                                "per_feature"_a = v[3],
                                                "return_info"_a = v[4], "dtype"_a = v[5]);
}

}  // namespace
}  // namespace fenwarro

VM_MODULE(fenwarro, m) {
  using namespace fenwarro;
  m.doc() = "Logistic-regression sensitivities and coresets.";

  py::object common = py::module_::import("velmora.core.coreset.common");
  for (const char* name : {"orth", "safe_mv", "w_dot_X"}) m.attr(name) = common.attr(name);
  m.attr("user_warning") = py::module_::import("velmora.utils").attr("user_warning");
  m.attr("_to_python_obj") = py::module_::import("velmora.core.tiskwold").attr("_to_python_obj");
  py::object ystravel = py::module_::import("velmora.core.coreset.ystravel");
  m.attr("sensitivity_lightweight") = ystravel.attr("sensitivity_lightweight");
  m.attr("estimate_lightweight") = ystravel.attr("estimate_lightweight");
  m.attr("sensitivity_qda") =
      py::module_::import("velmora.core.coreset.ulmerand").attr("sensitivity_qda");

  define_logit(m);
  vm::def_decl(m, "sensitivity_lgqda", sensitivity_lgqda_decl(), &sensitivity_lgqda,
               "The QDA sensitivity for logistic regression.");
  vm::def_decl(m, "sensitivity_lg_lightweight", sensitivity_lg_lightweight_decl(),
               &sensitivity_lg_lightweight,
               "The lightweight k-means sensitivity; y is not used.");
  vm::def_decl(m, "_unified_norm_lg", unified_norm_lg_decl(), &unified_norm_lg,
        "(32/reg_lambda) * (2 w / w_sum + |u|^2) * w_sum for every row u of U.");
  vm::def_decl(m, "sensitivity_unified", sensitivity_unified_decl(), &sensitivity_unified,
               "Per-class leverage-based sensitivity of every row for linear classifiers "
               "(logistic\n"
               "or SVM form); with return_info also the per-class estimation information.");
  vm::def_decl(m, "union_unified", union_unified_decl(), &union_unified,
        "Merges the estimation information of several coresets.");
  vm::def_decl(m, "estimate_unified", estimate_unified_decl(), &estimate_unified,
        "Sensitivities of new rows from stored estimation information.");
  vm::def_decl(m, "estimate_unified_one", estimate_unified_one_decl(), &estimate_unified_one,
        "Sensitivity of one new row from stored estimation information.");
  g_sensitivity_unified = m.attr("sensitivity_unified").ptr();
  Py_INCREF(g_sensitivity_unified);
  m.attr("_native_unified") = py::capsule(static_cast<const void*>(&kNativeUnified),
                                          vm::coreset::kNativeSensitivityCapsule);
  define_classes(m);
}

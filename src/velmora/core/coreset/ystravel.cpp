// K-means sensitivities (lightweight, per-feature, practical, offline) and the
// k-means coreset class.
//
// The per-row formulas run natively over the array buffers with the GIL
// released (kernels/kmeans_sens.hpp); seeding goes to kmeans_plusplus_w and
// weight validation to scikit-learn.
#include "interop/sample_weight.hpp"
#include "interop/interop.hpp"
#include "interop/unique.hpp"
#include "velmora/core/coreset/_class.hpp"
#include "kernels/kmeans_sens.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace py = pybind11;
namespace kn = vm::kernels;

namespace {

// A number's float value; texts and arrays of one or more dimensions have none.
double float_value(py::handle v) {
  // Refused up front because PyNumber_Float would parse text: "3" or b"3" would otherwise pass as
  // 3.0.
  if (PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr()))
    vm::raise(PyExc_TypeError,
              "float() argument must be a real number, not '" + vm::type_name(v) + "'");
  if (py::isinstance<py::array>(v) && py::reinterpret_borrow<py::array>(v).ndim() > 0)
    vm::raise(PyExc_TypeError, "only 0-dimensional arrays can be converted to Python scalars");
  // Returns a new reference, released once the value is read. A null result means Python has
  // already set the error, which is passed on.
  PyObject* f = PyNumber_Float(v.ptr());
  if (!f) throw py::error_already_set();
  double x = PyFloat_AS_DOUBLE(f);
  Py_DECREF(f);
  return x;
}

// ---------------------------------------------------------------------------
// Inputs.

// A data matrix as the kernels read it: dense float32/float64 with its
// strides, or CSR without duplicate entries. Other element types are
// converted to float64.
struct Matrix {
  // The flag sparse decides which fields count: base, rs and cs for dense data, or data, indices,
  // indptr and idx64 for CSR. f32 gives the element type in both layouts, and false means float64.
  bool sparse = false, f32 = false, idx64 = false;
  int64_t n = 0, d = 0;
  const char* base = nullptr;
  // Byte strides between rows and between columns, as numpy reports them. A C-ordered float32
  // matrix with 10 columns has rs 40 and cs 4.
  int64_t rs = 0, cs = 0;
  const void* data = nullptr;
  const void* indices = nullptr;
  const void* indptr = nullptr;
  // Owns the arrays behind the raw pointers above, so a Matrix has to outlive the kernels that
  // read it. Copying or destroying one changes Python reference counts and therefore needs the
  // GIL.
  std::vector<py::object> keep;
};

// Turns the run-time flags of M into one of six row types (dense or CSR, float or double, and two
// index widths for CSR) and calls f exactly once with it. f is a generic lambda, compiled for each
// of these types. Callers run this with the GIL released, so f must not touch Python objects.
template <class F>
void with_rows(const Matrix& M, F&& f) {
  if (!M.sparse) {
    if (M.f32)
      f(kn::DenseRows<float>{M.base, M.n, M.d, M.rs, M.cs});
    else
      f(kn::DenseRows<double>{M.base, M.n, M.d, M.rs, M.cs});
    return;
  }
  if (M.f32) {
    if (M.idx64)
      f(kn::CsrRows<float, int64_t>{static_cast<const float*>(M.data),
                                    static_cast<const int64_t*>(M.indices),
                                    static_cast<const int64_t*>(M.indptr), M.n, M.d});
    else
      f(kn::CsrRows<float, int32_t>{static_cast<const float*>(M.data),
                                    static_cast<const int32_t*>(M.indices),
                                    static_cast<const int32_t*>(M.indptr), M.n, M.d});
  } else {
    if (M.idx64)
      f(kn::CsrRows<double, int64_t>{static_cast<const double*>(M.data),
                                     static_cast<const int64_t*>(M.indices),
                                     static_cast<const int64_t*>(M.indptr), M.n, M.d});
    else
      f(kn::CsrRows<double, int32_t>{static_cast<const double*>(M.data),
                                     static_cast<const int32_t*>(M.indices),
                                     static_cast<const int32_t*>(M.indptr), M.n, M.d});
  }
}

// Takes a dtype object and not an array; numpy lets a dtype be compared with a scalar type such as
// np.float32.
bool is_float32(py::handle dtype) {
  return dtype.attr("__eq__")(vm::numpy().attr("float32")).cast<bool>();
}
bool is_float64(py::handle dtype) {
  return dtype.attr("__eq__")(vm::numpy().attr("float64")).cast<bool>();
}

// `n, d = X.shape`, with the interpreter's unpacking messages.
void unpack_shape(py::handle shape, int64_t& n, int64_t& d) {
  // Exactly two entries are required, so a vector or a three-dimensional array is refused here.
  auto t = vm::unpack(shape, 2);
  n = t[0].cast<int64_t>();
  d = t[1].cast<int64_t>();
}

// The matrix itself as numpy or SciPy sees it: a sparse matrix stays, anything
// else becomes an ndarray (an array stays the same object).
py::object as_matrix_object(py::object X) {
  // np.asarray would wrap a SciPy matrix in an object array instead of reading its values, so
  // sparse input has to leave first.
  if (vm::is_sparse(X)) return X;
  if (py::isinstance<py::array>(X)) return X;
  return vm::numpy().attr("asarray")(X);
}

// Builds the view that with_rows dispatches on. Input that already has a supported type and layout
// can be read in place; anything else is converted, and the converted arrays are held in keep.
Matrix make_matrix(py::object X) {
  py::object np = vm::numpy();
  Matrix M;
  if (vm::is_sparse(X)) {
    py::object A = X.attr("tocsr")();
    // Canonical means sorted column indices without repeats. Repeated entries stand for their sum:
    // 2 and 3 stored for one cell mean 5, and squaring them one by one would give 4 + 9 = 13 in
    // place of 25.
    if (!A.attr("has_canonical_format").cast<bool>()) {
      // tocsr gives back the same object for a matrix that is already CSR, and sum_duplicates
      // works in place. Without this copy the caller's own matrix would be changed.
      if (A.is(X)) A = A.attr("copy")();
      A.attr("sum_duplicates")();
    }
    unpack_shape(A.attr("shape"), M.n, M.d);
    // The CSR row types take plain pointers without strides, so the three arrays must be
    // contiguous.
    py::array data = np.attr("ascontiguousarray")(vm::as_native_array(A.attr("data"), "X.data"));
    // Integers, booleans and half floats become float64, which also makes f32 false below and so
    // leads to float64 results.
    if (!is_float32(data.dtype()) && !is_float64(data.dtype()))
      data = np.attr("ascontiguousarray")(data, "dtype"_a = np.attr("float64"));
    py::array indices = np.attr("ascontiguousarray")(A.attr("indices"));
    py::array indptr = np.attr("ascontiguousarray")(A.attr("indptr"));
    py::object i32 = np.attr("int32"), i64 = np.attr("int64");
    // True unless both index arrays are int32. CsrRows has a single index type, so with int32
    // indices and int64 indptr both are widened to int64.
    bool idx64 = !(indices.dtype().attr("__eq__")(i32).cast<bool>() &&
                   indptr.dtype().attr("__eq__")(i32).cast<bool>());
    if (idx64) {
      indices = np.attr("ascontiguousarray")(indices, "dtype"_a = i64);
      indptr = np.attr("ascontiguousarray")(indptr, "dtype"_a = i64);
    }
    M.sparse = true;
    M.f32 = is_float32(data.dtype());
    M.idx64 = idx64;
    M.data = data.data();
    M.indices = indices.data();
    M.indptr = indptr.data();
    // Keeps the very arrays whose pointers were just taken, including converted ones that nothing
    // else refers to.
    M.keep = {A, data, indices, indptr};
    return M;
  }
  py::array a = vm::as_native_array(X, "X", 2);
  unpack_shape(a.attr("shape"), M.n, M.d);
  // Must come before the pointer and the strides are read, since the conversion makes a new array
  // with its own memory and layout.
  if (!is_float32(a.dtype()) && !is_float64(a.dtype()))
    a = a.attr("astype")(np.attr("float64"));
  M.f32 = is_float32(a.dtype());
  M.base = static_cast<const char*>(a.data());
  // Passing strides on lets a slice or a Fortran-ordered matrix be read without making it
  // contiguous.
  M.rs = a.strides(0);
  M.cs = a.strides(1);
  M.keep = {a};
  return M;
}

// Plain lists and other objects without a dtype give None.
py::object dtype_of(py::handle X) { return py::getattr(X, "dtype", py::none()); }

// scikit-learn's weight validation, with the float type following X's.
py::object check_sample_weight(py::handle w, py::handle X) {
  return vm::check_sample_weight(w, X, dtype_of(X));
}

// Flattens as well as converts: a scalar becomes a vector of one value and a 3 by 1 column one of
// three. The length is not checked here, so callers compare it themselves before passing the
// pointer to a kernel.
py::array_t<double> as_double_vector(py::handle v) {
  return vm::as_carray<double>(vm::numpy().attr("ravel")(vm::as_carray<double>(v)));
}

py::object float_type(bool f32) {
  return vm::numpy().attr(f32 ? "float32" : "float64");
}

// A numpy scalar of the given float type.
py::object np_scalar(double v, bool f32) { return float_type(f32)(v); }

// A 1-D array of the given float type from doubles.
py::array to_vector(const std::vector<double>& v, bool f32) {
  // Narrowing rounds each value, so reading the array back can give slightly different doubles.
  // sensitivity_lightweight takes this into account for the mean.
  if (f32) {
    py::array_t<float> a(static_cast<py::ssize_t>(v.size()));
    float* p = a.mutable_data();
    for (size_t i = 0; i < v.size(); ++i) p[i] = static_cast<float>(v[i]);
    return std::move(a);
  }
  py::array_t<double> a(static_cast<py::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), a.mutable_data());
  return std::move(a);
}

// ---------------------------------------------------------------------------
// Lightweight sensitivity.

// Fills `out` (float32 or float64, length n) with the lightweight shares of
// every row for the given mean, total weight and, unless it is to be
// computed, distance mass (one value, or one per feature).
void lightweight_core(const Matrix& M, const double* w, const double* mu, double w_sum,
                      bool per_feature, bool compute_mass, std::vector<double>& mass,
                      py::array& out) {
  // The pointer and the dtype are fetched before the GIL is released, because both go through the
  // Python object.
  void* o = out.mutable_data();
  const bool out32 = is_float32(out.dtype());
  py::gil_scoped_release nogil;
  // with_rows settles the type of the input and out32 the type of the output, so the two may
  // differ: float32 rows can be scored into a float64 result.
  with_rows(M, [&](const auto& X) {
    // mass must hold d values in this branch and one value in the other; the callers size it that
    // way. With compute_mass it is an output that callers hand on as di_sum, otherwise it is an
    // input.
    if (per_feature) {
      if (out32)
        kn::lightweight_per_feature(X, w, mu, w_sum, mass.data(), compute_mass,
                                    static_cast<float*>(o));
      else
        kn::lightweight_per_feature(X, w, mu, w_sum, mass.data(), compute_mass,
                                    static_cast<double*>(o));
    } else {
      if (out32)
        kn::lightweight_plain(X, w, mu, w_sum, mass.data(), compute_mass,
                              static_cast<float*>(o));
      else
        kn::lightweight_plain(X, w, mu, w_sum, mass.data(), compute_mass,
                              static_cast<double*>(o));
    }
  });
}

// The memory is uninitialised, so the whole vector has to be written before it is returned to
// Python.
py::array new_vector(int64_t n, bool f32) {
  if (f32) return py::array_t<float>(static_cast<py::ssize_t>(n));
  return py::array_t<double>(static_cast<py::ssize_t>(n));
}

// The stored distance mass as doubles: one value (plain) or d values
// (per feature; a single value is used for every feature).
std::vector<double> mass_from(py::handle di_sum, bool per_feature, int64_t d) {
  py::array_t<double> v = as_double_vector(di_sum);
  const double* p = v.data();
  const auto size = static_cast<int64_t>(v.size());
  if (!per_feature) {
    if (size != 1)
      vm::raise(PyExc_ValueError, "di_sum must be a single number for the plain variant");
    return {p[0]};
  }
  // A single stored value is spread over the features: 4.0 with d = 3 gives {4.0, 4.0, 4.0}.
  // Testing this before the length comparison is what lets it through.
  if (size == 1) return std::vector<double>(static_cast<size_t>(d), p[0]);
  if (size != d) vm::raise(PyExc_ValueError, "di_sum must hold one value per feature");
  return std::vector<double>(p, p + d);
}

// mu must be a vector with one entry per column of X (its shape is read).
void check_features(py::handle mu, py::handle X) {
  // Since the attribute is read directly, a plain list for mu fails with an AttributeError and not
  // with the ValueError below.
  py::object mu_shape = mu.attr("shape");
  py::object X_shape = X.attr("shape");
  // The length tests come first so that entry 1 of the shape of X is read only when it exists.
  // Rows may still have a wrong number of dimensions here; make_matrix settles that.
  if (py::len(mu_shape) != 1 || py::len(X_shape) < 2 ||
      mu_shape[py::int_(0)].cast<py::ssize_t>() != X_shape[py::int_(1)].cast<py::ssize_t>())
    vm::raise(PyExc_ValueError, "mu and X must have the same number of features");
}

// The shared formula: sensitivities for X, w, mu, w_sum and a given or
// computed distance mass. Returns (s, di_sum as given or computed).
std::pair<py::array, py::object> inner_sens(py::object X, py::object w, py::object mu,
                                            double w_sum, py::object di_sum, bool per_feature) {
  // Checked before anything is converted, because the kernel reads one mean value per column
  // through a bare pointer and could not detect a shorter mu.
  check_features(mu, X);
  Matrix M = make_matrix(X);
  py::array_t<double> wv = as_double_vector(w);
  // The kernel reads M.n weights, so a shorter vector would be read past its end.
  if (static_cast<int64_t>(wv.size()) != M.n)
    vm::raise(PyExc_ValueError, "w must hold one weight per row of X");
  py::array_t<double> muv = as_double_vector(mu);
  // The result is float32 only if both X and mu are. Integer input was converted to float64 by
  // make_matrix and therefore gives float64.
  const bool f32 = M.f32 && is_float32(mu.attr("dtype"));
  const bool compute = di_sum.is_none();
  // A mass to be computed starts as zeros, with d slots per feature or one for the plain variant.
  // A given mass is checked and widened by mass_from.
  std::vector<double> mass =
      compute ? std::vector<double>(per_feature ? static_cast<size_t>(M.d) : 1, 0.0)
              : mass_from(di_sum, per_feature, M.d);
  py::array s = new_vector(M.n, f32);
  lightweight_core(M, wv.data(), muv.data(), w_sum, per_feature, compute, mass, s);
  // A given di_sum goes back as the object that came in, neither rounded nor reshaped.
  if (!compute) return {s, di_sum};
  if (per_feature) return {s, to_vector(mass, f32)};
  return {s, np_scalar(mass[0], f32)};
}

[[noreturn]] void zero_total_weight() {
  vm::raise(PyExc_ZeroDivisionError, "Weights sum to zero, can't be normalized");
}

// The one declaration of sensitivity_lightweight.
const vm::Decl& sensitivity_lightweight_decl() {
  // This and the other declarations below are built on first use and never deleted: their defaults
  // are Python objects, which must not be released after the interpreter has ended.
  static const vm::Decl& d = *new vm::Decl{
      "sensitivity_lightweight",
      {{"X", {}}, {"w", py::none()},
       {"per_feature", py::bool_(false)},
       {"return_info", py::bool_(false)}, {"dtype", py::none(), false, vm::Check::str}},
      vm::CallWording::python_kw_count};
  return d;
}

// Checks the input, sums the weights, rounds the weighted mean and total to the output type, and
// lets lightweight_core score the rows and compute the distance mass. Fewer than 20 rows are
// scored by weight share alone. The dictionary returned with return_info holds the three values
// that estimate_lightweight takes back to score other rows.
py::object sensitivity_lightweight(py::args args, py::kwargs kwargs) {
  auto a = sensitivity_lightweight_decl().bind(args, kwargs);
  const bool per_feature = vm::truthy(a[2]);
  const bool return_info = vm::truthy(a[3]);
  // Done before the shape is read, so a list of lists works too.
  py::object X = as_matrix_object(a[0]);
  int64_t n, d;
  unpack_shape(X.attr("shape"), n, d);
  // One NaN in a column would make that column's mean NaN and so spoil the scores of the other
  // rows as well.
  vm::require_finite(X, "X");
  vm::require_weights(a[1], "w");
  py::object w = check_sample_weight(a[1], X);
  Matrix M = make_matrix(X);
  py::array_t<double> wv = as_double_vector(w);
  const double* wp = wv.data();
  double W;
  {
    py::gil_scoped_release nogil;
    W = kn::sum(wp, M.n);
  }
  // The weights are divided by W below and in the kernel, so a zero total is reported here as
  // Python reports a division by zero.
  if (W == 0.0) zero_total_weight();
  const bool f32 = M.f32;

  // Short input: each row's share of the total weight.
  py::array s;
  // Weights 1, 1 and 2 give W = 4 and the shares 0.25, 0.25 and 0.5; distances play no part.
  if (n < 20) {
    s = new_vector(n, f32);
    if (f32) {
      float* p = static_cast<float*>(s.mutable_data());
      for (int64_t i = 0; i < n; ++i) p[i] = static_cast<float>(1.0 / W * wp[i]);
    } else {
      double* p = static_cast<double*>(s.mutable_data());
      for (int64_t i = 0; i < n; ++i) p[i] = 1.0 / W * wp[i];
    }
    // When the information is wanted, short input carries on: the mean and the mass are still
    // needed, while s keeps the shares just written.
    if (!return_info) return std::move(s);
  }

  // Weighted mean, rounded to the output type and used as stored, so that
  // estimation from the stored information reproduces these values.
  std::vector<double> mu(static_cast<size_t>(d));
  {
    py::gil_scoped_release nogil;
    with_rows(M, [&](const auto& R) { kn::weighted_mean(R, wp, W, mu.data()); });
  }
  py::array mu_arr = to_vector(mu, f32);
  py::object w_sum = np_scalar(W, f32);
  // Read back from the rounded scalar. In float32 a total of 16777217 is stored as 16777216, and
  // the formula then works with 16777216 too.
  const double w_sum_used = w_sum.cast<double>();
  // The same round trip for the mean: 0.1 stored as float32 comes back as about 0.1000000015, and
  // the distances are measured from that value.
  py::array_t<double> mu_used = as_double_vector(mu_arr);

  std::vector<double> mass(per_feature ? static_cast<size_t>(d) : 1, 0.0);
  // A separate vector, so that the weight shares of short input are not overwritten by the full
  // formula.
  py::array s_full = new_vector(n, f32);
  lightweight_core(M, wp, mu_used.data(), w_sum_used, per_feature, true, mass, s_full);
  // Below 20 rows s_full is dropped; that run served to obtain the mass.
  if (n >= 20) s = s_full;
  if (!return_info) return std::move(s);
  py::dict info;
  info["mu"] = mu_arr;
  info["w_sum"] = w_sum;
  // One scalar for the plain variant or d values per feature, the two forms mass_from accepts when
  // the information is handed back.
  info["di_sum"] = per_feature ? py::object(to_vector(mass, f32)) : np_scalar(mass[0], f32);
  return py::make_tuple(s, info);
}

// The one declaration of estimate_lightweight.
const vm::Decl& estimate_lightweight_decl() {
  static const vm::Decl& d = *new vm::Decl{
      "estimate_lightweight",
      {{"X", {}}, {"w", {}}, {"mu", {}}, {"w_sum", {}},
       {"di_sum", {}}, {"per_feature", py::bool_(false)}},
      vm::CallWording::python_kw_count};
  return d;
}

// Scores new rows against a stored mean, total weight and distance mass, so a row's score does not
// depend on which other rows come with it. If di_sum is None, inner_sens computes the mass from
// the rows given here and that independence is lost.
py::object estimate_lightweight(py::args args, py::kwargs kwargs) {
  auto a = estimate_lightweight_decl().bind(args, kwargs);
  py::object X = a[0];
  // A single row may be passed as a vector: 5 values become a 1 by 5 matrix. Sparse input already
  // has two dimensions.
  if (!vm::is_sparse(X)) X = vm::numpy().attr("atleast_2d")(X);
  py::object w = check_sample_weight(a[1], X);
  const double w_sum = float_value(a[3]);
  // The formula divides by w_sum.
  if (w_sum == 0.0) vm::raise(PyExc_ValueError, "w_sum must not be zero");
  return inner_sens(X, w, a[2], w_sum, a[4], vm::truthy(a[5])).first;
}

// The one declaration of _lightweight_inner_sens.
const vm::Decl& lightweight_inner_sens_decl() {
  static const vm::Decl& d = *new vm::Decl{
      "_lightweight_inner_sens",
      {{"X", {}}, {"w", {}}, {"mu", {}}, {"w_sum", py::none()},
       {"di_sum", py::none()}, {"per_feature", py::bool_(false)}},
      vm::CallWording::python_kw_count};
  return d;
}

// Exposes inner_sens together with the total and the mass it used. Unlike estimate_lightweight it
// does not run scikit-learn's weight validation, so w must already hold one number per row.
py::object lightweight_inner_sens(py::args args, py::kwargs kwargs) {
  auto a = lightweight_inner_sens_decl().bind(args, kwargs);
  py::object X = as_matrix_object(a[0]);
  // The feature check comes first, as the formula's first step.
  py::object mu = a[2];
  check_features(mu, X);
  // The declaration gives w_sum a default of None, yet a number is required; the message is the
  // one Python gives for dividing a float by None.
  if (a[3].is_none())
    vm::raise(PyExc_TypeError, "unsupported operand type(s) for /: 'float' and 'NoneType'");
  const double w_sum = float_value(a[3]);
  if (w_sum == 0.0) vm::raise(PyExc_ValueError, "w_sum must not be zero");
  auto r = inner_sens(X, a[1], mu, w_sum, a[4], vm::truthy(a[5]));
  // w_sum goes back as the object passed in, while di_sum is the given object or the newly
  // computed mass.
  return py::make_tuple(r.first, a[3], r.second);
}

// ---------------------------------------------------------------------------
// Practical and offline sensitivities.

py::object adjust_centers(py::object centers_ind, py::object n_actual, py::object n_planned,
                          int stacklevel) {
  // The comparison is done by Python, so other number types than int work as well. A result of -1
  // means it raised.
  int lt = PyObject_RichCompareBool(n_actual.ptr(), n_planned.ptr(), Py_LT);
  if (lt < 0) throw py::error_already_set();
  // With no shortfall the caller gets its own object back, uncopied and without a warning.
  if (!lt) return centers_ind;
  std::string msg = "Number of actual distinct clusters found (" + std::string(py::str(n_actual)) +
                    ") smaller than planned (" + std::string(py::str(n_planned)) +
                    "), possibly due to duplicate points in X. Center indices array will be "
                    "adjusted.";
  vm::warn(msg, PyExc_UserWarning, stacklevel);
  // Builds the slice [:n_actual]. With 8 planned and 5 found, the first five indexes stay.
  PyObject* sl = PySlice_New(nullptr, n_actual.ptr(), nullptr);
  if (!sl) throw py::error_already_set();
  py::object slice = py::reinterpret_steal<py::object>(sl);
  return centers_ind[slice];
}

const vm::Decl& adjust_centers_ind_decl() {
  static const vm::Decl& d = *new vm::Decl{
      "adjust_centers_ind",
      {{"centers_ind", {}}, {"n_clusters_actual", {}}, {"n_clusters_planned", {}}},
      vm::CallWording::python_kw_count};
  return d;
}

py::object adjust_centers_ind(py::args args, py::kwargs kwargs) {
  auto a = adjust_centers_ind_decl().bind(args, kwargs);
  // Called from Python, the warning points two frames above the caller.
  return adjust_centers(a[0], a[1], a[2], 2);
}

// The declaration of sensitivity_practical and sensitivity_offline (`name`).
vm::Decl kmeans_sensitivity_decl(const char* name) {
  // The default k of 8 is repeated in the prepare hook of CoresetKMeans, which needs it when no k
  // was given, so the two have to change together.
  return {name,
          {{"X", {}},
           {"w", py::none()},
           {"k", py::int_(8), true, vm::Check::int_},
           {"dtype", py::none(), true, vm::Check::str}},
          vm::CallWording::python_kw_count};
}

const vm::Decl& sensitivity_practical_decl() {
  static const vm::Decl& d = *new vm::Decl(kmeans_sensitivity_decl("sensitivity_practical"));
  return d;
}

const vm::Decl& sensitivity_offline_decl() {
  static const vm::Decl& d = *new vm::Decl(kmeans_sensitivity_decl("sensitivity_offline"));
  return d;
}

// Shared body of the practical and offline bounds: seed k centres, assign each row to its nearest
// one, total the clusters, then apply the bound that practical selects. It returns the scores,
// centre indexes, cluster sizes and row assignments in the order that the result hook of
// CoresetKMeans unpacks.
py::object kmeans_sensitivity(const vm::Decl& decl, bool practical, const py::args& args,
                              const py::kwargs& kwargs) {
  auto a = decl.bind(args, kwargs);
  py::object np = vm::numpy();
  py::object X = as_matrix_object(a[0]);
  int64_t n, d;
  unpack_shape(X.attr("shape"), n, d);
  // Weights follow the float type of X as passed, before any cast.
  py::object w = check_sample_weight(a[1], X);
  if (!a[3].is_none()) {
    std::string want = a[3].cast<std::string>();
    // Cast only when the dtype name differs, and before seeding, so that the centres and the
    // distances both come from the converted data.
    if (std::string(py::str(X.attr("dtype").attr("name"))) != want) X = X.attr("astype")(a[3]);
  }
  py::object k = a[2];
  // The number of clusters asked for. The bounds use this value, while kk below is the number of
  // centres the seeding really returned.
  const double k_val = k.cast<double>();

  py::object seeding =
      py::module_::import("velmora.core.sklearn_extra.wkmeans_plusplus").attr("kmeans_plusplus_w");
  auto seeds = vm::unpack(seeding(X, k, "w"_a = w), 2);
  py::object centers = seeds[0], centers_ind = seeds[1];

  // The distance kernel takes centres as contiguous doubles whatever the type of X.
  py::array_t<double> C =
      np.attr("ascontiguousarray")(centers, "dtype"_a = np.attr("float64"));
  if (C.ndim() != 2) vm::raise(PyExc_ValueError, "XB must be a 2-dimensional array.");
  // The kernel steps through the centres d values at a time, so a different width would misread
  // the buffer.
  if (C.shape(1) != d)
    vm::raise(PyExc_ValueError,
              "XA and XB must have the same number of columns (i.e. feature dimension.)");
  const int64_t kk = C.shape(0);
  // Without a centre there is no nearest one to assign a row to.
  if (kk == 0) vm::raise(PyExc_ValueError, "attempt to get argmin of an empty sequence");

  Matrix M = make_matrix(X);
  py::array_t<double> wv = as_double_vector(w);
  py::array_t<int64_t> closest(static_cast<py::ssize_t>(n));
  py::array_t<double> s(static_cast<py::ssize_t>(n));
  std::vector<double> dist(static_cast<size_t>(n));
  // Declared outside the block because the cluster sizes and the warning further down need it once
  // the GIL is held again.
  kn::ClusterTotals t;
  {
    const double* wp = wv.data();
    const double* cp = C.data();
    int64_t* cl = closest.mutable_data();
    double* sp = s.mutable_data();
    py::gil_scoped_release nogil;
    // The order of the kernels matters: this one fills cl and dist, cluster_totals adds them up
    // per centre, and the bound then combines both with the totals.
    with_rows(M, [&](const auto& R) { kn::nearest_centers(R, cp, kk, cl, dist.data()); });
    t = kn::cluster_totals(cl, dist.data(), wp, n, kk);
    if (practical) {
      // Uses the natural logarithm of the requested k: k = 8 gives 16 * (2.079 + 2), about 65.27,
      // and k = 1 gives 32.
      const double alpha = 16.0 * (std::log(k_val) + 2.0);
      kn::practical_sens(cl, dist.data(), wp, n, t, alpha, sp);
    } else {
      kn::offline_sens(cl, dist.data(), wp, n, t, k_val, sp);
    }
  }
  // Sizes are total weights and not row counts. Clusters are kept by row count, though, so one
  // whose rows all weigh zero still gets an entry, and one without rows gets none: counts 3, 0, 2
  // with weights 3.0, 0.0, 2.5 give {3.0, 2.5}.
  std::vector<double> sizes;
  sizes.reserve(static_cast<size_t>(t.found));
  for (int64_t c = 0; c < kk; ++c)
    if (t.count[c] > 0) sizes.push_back(t.weight[c]);
  py::array cluster_sizes = to_vector(sizes, is_float32(w.attr("dtype")));
  // An index array longer than the number of clusters that received rows is shortened, with a
  // warning.
  py::object ind = adjust_centers(centers_ind, py::int_(t.found), k, 1);
  return py::make_tuple(s, ind, cluster_sizes, closest);
}

py::object sensitivity_practical(py::args args, py::kwargs kwargs) {
  return kmeans_sensitivity(sensitivity_practical_decl(), true, args, kwargs);
}

py::object sensitivity_offline(py::args args, py::kwargs kwargs) {
  return kmeans_sensitivity(sensitivity_offline_decl(), false, args, kwargs);
}

// ---------------------------------------------------------------------------
// CoresetKMeans.

const char* const kLightweight = "lightweight";
const char* const kLightweightPerFeature = "lightweight_per_feature";
const char* const kPractical = "practical";
const char* const kOffline = "offline";

// The algorithm's name when it is a text, else "".
std::string algorithm_name(py::handle alg) {
  // The empty result for other types equals no algorithm name, so is_lightweight answers false for
  // it.
  return PyUnicode_Check(alg.ptr()) ? std::string(py::str(alg)) : std::string();
}

// Decides throughout the class whether centre records are in play: the two lightweight variants
// have none, and their samples come from the base class unchanged.
bool is_lightweight(const std::string& a) { return a == kLightweight || a == kLightweightPerFeature; }


// Forces every centre into a drawn sample with the weight its cluster still
// lacks. `idx`/`wts` are the drawn rows and weights; the members of cluster c
// are the drawn positions whose row lies in c. A centre missing from its
// members is appended with the cluster's size minus the members' weights; a
// centre already drawn gets that remainder (all members counted, the centre
// included) added once, to its first entry. Remainders that are not positive
// change nothing.
py::tuple add_centres(py::object idx_obj, py::object wts_obj, py::object centres_obj,
                      py::object sizes_obj, py::object pred_obj) {
  py::object np = vm::numpy();
  auto idx = vm::as_carray<int64_t>(np.attr("asarray")(idx_obj).attr("ravel")());
  auto wts = vm::as_carray<double>(np.attr("asarray")(wts_obj).attr("ravel")());
  auto centres = vm::as_carray<int64_t>(np.attr("asarray")(centres_obj).attr("ravel")());
  auto sizes = vm::as_carray<double>(np.attr("asarray")(sizes_obj).attr("ravel")());
  py::array pred_all = np.attr("asarray")(pred_obj);
  // Narrowed to the drawn rows, so pred[p] is the cluster of drawn position p. The drawn rows, the
  // centres and pred_obj must therefore use the same row numbering.
  auto pred = vm::as_carray<int64_t>(pred_all[idx]);
  const auto m = static_cast<int64_t>(idx.size());
  if (static_cast<int64_t>(wts.size()) != m)
    vm::raise(PyExc_ValueError, "indexes and weights of the sample differ in length");
  const auto n_clusters = static_cast<int64_t>(centres.size());
  // More sizes than centres are tolerated, fewer are not, since sz[c] is read for every centre.
  if (static_cast<int64_t>(sizes.size()) < n_clusters)
    vm::raise(PyExc_ValueError, "cluster_sizes_ must hold one size per centre");

  // Working copies: the drawn arrays of the caller stay as they are, and these can grow when
  // centres are appended.
  std::vector<int64_t> out_idx(idx.data(), idx.data() + m);
  std::vector<double> out_w(wts.data(), wts.data() + m);
  const int64_t* ip = idx.data();
  const int64_t* pp = pred.data();
  const int64_t* cp = centres.data();
  const double* sz = sizes.data();
  {
    py::gil_scoped_release nogil;
    // Members of every cluster, in ascending position order.
    std::vector<double> member_w(static_cast<size_t>(n_clusters), 0.0);
    // The first drawn position that holds the centre itself, or -1 while none has been seen.
    // Positions are stored in place of pointers because out_w may be reallocated by the appends
    // below.
    std::vector<int64_t> centre_pos(static_cast<size_t>(n_clusters), -1);
    for (int64_t p = 0; p < m; ++p) {
      const int64_t c = pp[p];
      // Rows can belong to no cluster: cut_centre_records marks members of a dropped cluster with
      // -1. They keep their weight and count towards no centre.
      if (c < 0 || c >= n_clusters) continue;
      // A row drawn twice counts twice, once with each of its weights.
      member_w[c] += out_w[p];
      if (centre_pos[c] < 0 && ip[p] == cp[c]) centre_pos[c] = p;
    }
    for (int64_t c = 0; c < n_clusters; ++c) {
      // Take a cluster of size 10 whose drawn members weigh 3 and 4, leaving 3. If the member
      // weighing 4 is the centre it is raised to 7; if the centre was not drawn it is appended
      // with 3. Either way the cluster adds up to 10. The member sums are complete before the
      // first change to out_w.
      const double rem = sz[c] - member_w[c];
      // Written as a negation so that a NaN remainder is skipped too.
      if (!(rem > 0.0)) continue;
      if (centre_pos[c] >= 0) {
        out_w[centre_pos[c]] += rem;
      } else {
        out_idx.push_back(cp[c]);
        out_w.push_back(rem);
      }
    }
  }
  // numpy arrays can only be made with the GIL held, hence the copy after the block.
  py::array_t<int64_t> ri(static_cast<py::ssize_t>(out_idx.size()));
  std::copy(out_idx.begin(), out_idx.end(), ri.mutable_data());
  py::array_t<double> rw(static_cast<py::ssize_t>(out_w.size()));
  std::copy(out_w.begin(), out_w.end(), rw.mutable_data());
  return py::make_tuple(ri, rw);
}

// The three attributes describe one clustering, so to_dict and set_state handle them together.
const char* const kCentreKeys[] = {"center_idxs_", "cluster_sizes_", "pred_idxs_"};

// The centre records of a block cut to its rows `kept` (ascending positions
// among the built rows): the clusters of the kept rows, the centres as
// positions among the kept rows, and their sizes. A centre that is not among
// the kept rows cannot be referenced any more: its cluster is dropped (its
// size with it, its kept members belong to no cluster) and the remaining
// clusters are renumbered in order.
struct CentreRecords {
  py::object centres, sizes, pred;
};

CentreRecords cut_centre_records(py::object kept_obj, py::object centres_obj,
                                 py::object sizes_obj, py::object pred_obj) {
  py::object np = vm::numpy();
  // Must be ascending and without repeats, because the centres are found in it by binary search.
  // Both callers pass the output of vm::unique.
  auto kept = vm::as_carray<int64_t>(np.attr("asarray")(kept_obj).attr("ravel")());
  auto centres = vm::as_carray<int64_t>(np.attr("asarray")(centres_obj).attr("ravel")());
  auto pred_all = vm::as_carray<int64_t>(np.attr("asarray")(pred_obj).attr("ravel")());
  py::array sizes_arr = np.attr("asarray")(sizes_obj).attr("ravel")();
  const auto n_kept = static_cast<int64_t>(kept.size());
  const auto n_rows = static_cast<int64_t>(pred_all.size());
  const auto n_clusters = static_cast<int64_t>(centres.size());
  const int64_t* kp = kept.data();
  // pp[kp[i]] is read unchecked below, so the range is tested here, while the GIL is still held
  // and an exception can be raised.
  for (int64_t i = 0; i < n_kept; ++i)
    if (kp[i] < 0 || kp[i] >= n_rows)
      vm::raise(PyExc_ValueError, "kept rows lie outside the rows of pred_idxs_");

  py::array_t<int64_t> new_pred(static_cast<py::ssize_t>(n_kept));
  std::vector<int64_t> new_centres;
  std::vector<int64_t> present;  // old numbers of the clusters that stay
  {
    const int64_t* pp = pred_all.data();
    const int64_t* cp = centres.data();
    int64_t* np_out = new_pred.mutable_data();
    py::gil_scoped_release nogil;
    // Maps an old cluster number to its new one, with -1 for clusters that are dropped.
    std::vector<int64_t> renumber(static_cast<size_t>(n_clusters), -1);
    for (int64_t c = 0; c < n_clusters; ++c) {
      // With kept rows {2, 5, 9}, centre 5 is found at position 1, which becomes its new index.
      // Centre 4 also lands on the entry 5, is not equal to it, and so loses its cluster.
      const int64_t* at = std::lower_bound(kp, kp + n_kept, cp[c]);
      if (at == kp + n_kept || *at != cp[c]) continue;
      // The count before the append is the next free number. For centres {5, 4, 9} and kept rows
      // {2, 5, 9}, renumber ends as {0, -1, 1}, present as {0, 2} and new_centres as {1, 2}.
      renumber[c] = static_cast<int64_t>(present.size());
      present.push_back(c);
      new_centres.push_back(at - kp);
    }
    const bool all_present = static_cast<int64_t>(present.size()) == n_clusters;
    for (int64_t i = 0; i < n_kept; ++i) {
      const int64_t c = pp[kp[i]];
      // The condition groups as (all_present || c < 0 || c >= n_clusters) ? c : renumber[c].
      // Labels outside the range are copied unchanged, which also keeps them from indexing
      // renumber.
      np_out[i] = all_present || c < 0 || c >= n_clusters ? c : renumber[c];
    }
  }
  py::array_t<int64_t> centres_out(static_cast<py::ssize_t>(new_centres.size()));
  std::copy(new_centres.begin(), new_centres.end(), centres_out.mutable_data());
  py::object sizes_out = sizes_arr;
  // The sizes are picked by old cluster number and keep their dtype. If no cluster was dropped,
  // the array passes through untouched.
  if (static_cast<int64_t>(present.size()) != n_clusters) {
    py::array_t<int64_t> sel(static_cast<py::ssize_t>(present.size()));
    std::copy(present.begin(), present.end(), sel.mutable_data());
    sizes_out = sizes_arr[sel];
  }
  return {centres_out, sizes_out, new_pred};
}

// After a build that cut the per-row arrays to the sampled rows
// (keep_selected_only), cut the centre records the same way.
void cut_centres_after_build(py::object self) {
  // Attributes are read with None as the fallback, so an instance that has not been scored yet
  // leaves quietly at the first test.
  py::object pred = vm::getattr_or_none(self, "pred_idxs_");
  py::object centres = vm::getattr_or_none(self, "center_idxs_");
  py::object sens = vm::getattr_or_none(self, "sensitivities");
  if (pred.is_none() || centres.is_none() || sens.is_none()) return;
  if (is_lightweight(algorithm_name(self.attr("algorithm")))) return;  // no centres
  // None means the stored idxs refer to the rows held, so there is no cut to follow.
  if (vm::getattr_or_none(self, "_selected_pos").is_none()) return;
  // Equal lengths mean the records already match the rows held. Cutting again would take positions
  // among the built rows for positions among the kept ones.
  if (py::len(pred) == py::len(sens)) return;
  py::object np = vm::numpy();
  // idxs may list a row more than once; the sorted distinct values are the rows that were kept.
  py::object kept = vm::unique(np.attr("asarray")(self.attr("idxs"), "dtype"_a = "int64"));
  CentreRecords r =
      cut_centre_records(kept, centres, vm::getattr_or_none(self, "cluster_sizes_"), pred);
  // All three are replaced together, since the new labels number the new centres and sizes.
  self.attr("center_idxs_") = r.centres;
  self.attr("cluster_sizes_") = r.sizes;
  self.attr("pred_idxs_") = r.pred;
}

}  // namespace

// Describes the class in a CoresetSpec, lets define_coreset create it, and then adds methods that
// wrap those of the base to keep the centre records in step. The records are set by the result
// hook, cut after build or rebuild, merged into samples, and written out and restored by to_dict
// and set_state.
void define_coreset_kmeans(py::module_& m) {
  py::object base = vm::import_attr("velmora.core.coreset._base", "CoresetBase");
  namespace cs = vm::coreset;
  cs::CoresetSpec s("CoresetKMeans", "unsupervised");
  s.doc = "Coreset for k-means clustering.\n\n"
          "CoresetKMeans(*, algorithm='lightweight', enable_estimation=False, random_state=None,\n"
          "              det_weights_behaviour='auto', deterministic_size=None, **sensitivity_kwargs)\n\n"
          "Sensitivities come from the lightweight (plain or per feature), practical or offline\n"
          "k-means bounds; practical and offline samples carry every cluster centre with the\n"
          "weight its cluster still lacks.";
  s.params = cs::with_base_params(
      {cs::algorithm_param(kLightweight),
       {"enable_estimation", py::bool_(false), cs::Check::none, false, true}});
  // `k` means nothing to the lightweight functions: dropped.
  s.algorithms = {
      {kLightweight, "sensitivity_lightweight", nullptr, cs::Estimate::lightweight, {"k"}},
      {kLightweightPerFeature, "sensitivity_lightweight", nullptr,
       cs::Estimate::lightweight_per_feature, {"k"}},
      // Estimation is tried whatever the algorithm; the base's requirement
      // check is what refuses it.
      {kPractical, "sensitivity_practical", nullptr, cs::Estimate::lightweight},
      {kOffline, "sensitivity_offline", nullptr, cs::Estimate::lightweight}};
  s.estimators = {kLightweight, kLightweightPerFeature};
  s.unknown_at_init = "`Algorithm` must be one of ";
  s.unknown_at_call = "`self.algorithm` must be one of ";
  s.keeps_function = true;
  // Creates the attributes that sample and prepare later read without a fallback. Dropping k from
  // the kept keywords means a lightweight instance may be given k without its function, which has
  // no such parameter, ever receiving it.
  s.init_step = [](py::object self, py::dict& kept) {
    self.attr("pred_idxs_") = py::none();
    self.attr("cluster_sizes_") = py::none();
    self.attr("center_idxs_") = py::none();
    self.attr("safe_mode") = py::bool_(false);
    if (is_lightweight(algorithm_name(self.attr("_algorithm"))) && kept.contains("k"))
      PyDict_DelItemString(kept.ptr(), "k");
  };
  // Safe mode lowers k to the row count, in this call's copy of the keywords
  // only, so a lowered k never lingers into later, larger inputs.
  s.prepare = [](cs::Call& c) {
    // Nothing to lower if the function takes no k, if scores are only estimated, or while
    // safe_mode is off, as it is after construction.
    if (is_lightweight(c.entry->name) || vm::truthy(c.estimate) ||
        !vm::truthy(c.self.attr("safe_mode")))
      return;
    // The shape is preferred because len() raises an error on a SciPy sparse matrix; lists have no
    // shape and use their length.
    py::object n_rows = py::hasattr(c.X, "shape") ? py::object(c.X.attr("shape")[py::int_(0)])
                                                  : py::object(py::int_(py::len(c.X)));
    // 8 mirrors the default of the sensitivity functions, which would apply if no keyword was set.
    py::object k = c.kw.contains("k") ? py::object(c.kw["k"]) : py::object(py::int_(8));
    int lt = PyObject_RichCompareBool(n_rows.ptr(), k.ptr(), Py_LT);
    if (lt < 0) throw py::error_already_set();
    // With 5 rows and k = 8, this call runs with k = 5; with 8 rows or more, k is left alone.
    if (lt) cs::set_kw(c, "k", n_rows);
  };
  // Practical and offline give (sensitivities, centres, cluster sizes, cluster
  // of every row).
  s.result = [](cs::Call& c, py::object result) -> py::object {
    if (is_lightweight(c.entry->name)) return cs::split_estimation(c, result);
    // Same order as the tuple built in kmeans_sensitivity. The three records are stored on the
    // instance as a side effect, and the scores alone are passed on.
    auto parts = vm::unpack(result, 4);
    c.self.attr("center_idxs_") = parts[1];
    c.self.attr("cluster_sizes_") = parts[2];
    c.self.attr("pred_idxs_") = parts[3];
    return parts[0];
  };
  s.sensitivity_doc = "the chosen k-means sensitivity of every row of X; with estimate,\n"
                      "estimated from the stored estimation information.";
  vm::ClassBuilder cb = cs::define_coreset(m, std::move(s));
  // The lambdas below capture this handle and look up the class when they are called, which
  // happens after finish has completed it. vm::super needs the class to find the base method.
  auto ref = cb.ref();

  const auto kw_count = vm::CallWording::python_kw_count;
  cb.def_decl("compute_sensitivities",
              {"CoresetKMeans.compute_sensitivities",
               {{"self"}, {"X", {}}, {"y", py::none()}, {"w", py::none()},
                {"estimate", py::bool_(false)}},
               kw_count},
              [](std::vector<py::object>& a, py::dict&) -> py::object {
    py::object self = a[0];
    // Goes through the instance's own sensitivity method and then stores the scores as float64,
    // even where the function returned float32.
    py::object s = self.attr("sensitivity")(a[1], a[2], a[3], "estimate"_a = a[4]);
    self.attr("sensitivities") =
        vm::numpy().attr("asarray")(s, "dtype"_a = vm::numpy().attr("float64"));
    return self;
  });

  cb.def_decl("union",
              {"CoresetKMeans.union", {{"self"}, {"coresets", {}, false, vm::Check::list}}, kw_count},
              [](std::vector<py::object>&, py::dict&) -> py::object {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
  });

  // The base cuts its per-row arrays for keep_selected_only; the centre
  // records follow.
  for (const char* meth : {"build", "rebuild"}) {
    // Copied by value into the lambda, which lives on after the loop has ended.
    std::string name(meth);
    cb.def(meth, [ref, name](py::object self, py::args args, py::kwargs kwargs) -> py::object {
      py::object res = vm::super(ref->get(), self).attr(name.c_str())(*args, **kwargs);
      // Has to follow the base call, which leaves behind the idxs, sensitivities and _selected_pos
      // that the cut reads.
      cut_centres_after_build(self);
      return res;
    });
  }

  cb.def_decl("sample",
              {"CoresetKMeans.sample",
               {{"self"}, {"coreset_size", py::none(), true},
                {"deterministic_size", py::none(), true},
                {"keep_duplicates", py::bool_(false), true},
                {"sum_to_previous", py::bool_(false), true},
                {"order", py::str("sort"), true, vm::Check::str_or_none},
                {"det_weights_behaviour", py::str("keep"), true, vm::Check::str}},
               kw_count, "sample_kwargs"},
              [ref](std::vector<py::object>& a, py::dict&) -> py::object {
    // Settles the size first, then takes one of four ways: an empty sample for 0, the base's draw
    // for lightweight algorithms, the centres alone if they already fill the size, or a smaller
    // draw completed by add_centres.
    py::object self = a[0];
    py::object size = a[1];
    py::object is_int = vm::import("velmora.core.coreset.common").attr("is_int");
    // A size of 0 (the tree's size for a block of one row) gives an empty sample.
    auto is_zero = [&](py::handle n) {
      // The integer test comes first, so the comparison with 0 is made for integers alone.
      return !n.is_none() && vm::truthy(is_int(n)) &&
             PyObject_RichCompareBool(n.ptr(), py::int_(0).ptr(), Py_EQ) == 1;
    };
    if (!size.is_none()) {
      // 0 is let through for the empty sample, while -1 or 2.5 raises the TypeError.
      if (!is_zero(size) && !vm::truthy(is_int(size, "positive"_a = true)))
        vm::raise(PyExc_TypeError, "`coreset_size` must be None or a positive int, found " +
                                       std::string(py::str(py::type::of(size))) +
                                       " (resampling is not yet supported for k-Means)");
    } else {
      py::object stored = self.attr("sample_kwargs");
      size = stored.attr("get")("coreset_size");
      // Skipped under python -O, just as an assert statement would be.
      if (size.is_none() && vm::import("sys").attr("flags").attr("optimize").cast<int>() == 0)
        vm::raise(PyExc_AssertionError,
                  "sample_kwargs should contain `coreset_size` different than None");
    }
    auto draw = [&](py::object n) {
      return vm::super(ref->get(), self)
          .attr("sample")("coreset_size"_a = n, "deterministic_size"_a = a[2],
                          "keep_duplicates"_a = a[3], "sum_to_previous"_a = a[4],
                          "det_weights_behaviour"_a = a[6], "order"_a = a[5]);
    };
    // Makes the sample just returned the current one. w and weights refer to the same array, so a
    // change made in place to one shows in the other.
    auto store = [&](py::tuple result) {
      self.attr("idxs") = result[0];
      self.attr("w") = result[1];
      self.attr("weights") = result[1];
      self.attr("_selected_pos") = py::none();  // idxs index the rows held
      return result;
    };
    // Handled before the centres are looked at, because otherwise a size of 0 would return all of
    // them.
    if (is_zero(size)) {
      py::object np = vm::numpy();
      // The same dtypes as a sample from add_centres, so callers need no special case for the
      // empty one.
      return store(py::make_tuple(np.attr("zeros")(0, "dtype"_a = "int64"),
                                  np.attr("zeros")(0, "dtype"_a = "float64")));
    }
    const std::string name = algorithm_name(self.attr("algorithm"));
    // The base's result is returned as it is, without going through store.
    if (is_lightweight(name)) return draw(size);

    py::object centres = self.attr("center_idxs_");
    py::object sizes = self.attr("cluster_sizes_");
    // Rows held: every built row, or the kept ones after keep_selected_only.
    py::object sens = vm::getattr_or_none(self, "sensitivities");
    py::object n_samples = sens.is_none() ? py::object(self.attr("n_samples"))
                                          : py::object(py::int_(py::len(sens)));
    py::int_ n_clusters(py::len(centres));
    auto ge = [](py::handle x, py::handle y) {
      int r = PyObject_RichCompareBool(x.ptr(), y.ptr(), Py_GE);
      if (r < 0) throw py::error_already_set();
      return r != 0;
    };
    py::tuple result;
    // The centres take precedence over the size: with 8 centres and a size of 5, the sample has 8
    // rows. Each centre then carries the full size of its cluster.
    if (ge(n_clusters, n_samples) || ge(n_clusters, size)) {
      result = py::make_tuple(centres, sizes);
    } else {
      // Room is left for the centres. A size of 20 with 8 centres asks for 12 drawn rows, and
      // add_centres appends at most 8; centres that were drawn anyway are not added again, so the
      // sample can end up smaller than 20.
      auto drawn = vm::unpack(draw(size - n_clusters), 2);
      result = add_centres(drawn[0], drawn[1], centres, sizes, self.attr("pred_idxs_"));
    }
    // The stored sample is the one returned, centres included.
    return store(result);
  });

  cb.def_decl("to_dict",
              {"CoresetKMeans.to_dict",
               {{"self"}, {"with_important", py::bool_(true)},
                {"to_list", py::bool_(true)},
                {"sensi_only", py::bool_(false)},
                {"use_keep_selected_only", py::bool_(true)}},
               kw_count},
              [ref](std::vector<py::object>& a, py::dict&) -> py::object {
    py::object self = a[0];
    py::object d = vm::super(ref->get(), self)
                       .attr("to_dict")("with_important"_a = a[1], "to_list"_a = a[2],
                                        "sensi_only"_a = a[3], "use_keep_selected_only"_a = a[4]);
    const bool to_list = vm::truthy(a[2]);
    py::dict values;
    // Collected in a local dictionary, so the cut below changes the exported form and leaves the
    // instance as it is.
    for (const char* key : kCentreKeys) values[key] = vm::getattr_or_none(self, key);
    // The base cut its per-row arrays to the sampled rows for this form
    // (it reports positions among them while the instance has none): cut the
    // centre records to the same rows.
    py::object sel = d.attr("get")("_selected_pos");
    // A position list in the dictionary but not on the instance shows that the cut was made for
    // this export. If the instance has one too, its records were already handled after build, and
    // a second cut would use the wrong numbering.
    if (sel && !sel.is_none() && vm::getattr_or_none(self, "_selected_pos").is_none() &&
        !is_lightweight(algorithm_name(self.attr("algorithm"))) &&
        !values["pred_idxs_"].is_none() && !values["center_idxs_"].is_none()) {
      py::object np = vm::numpy();
      py::object kept =
          vm::unique(np.attr("asarray")(self.attr("idxs"), "dtype"_a = "int64"));
      CentreRecords r = cut_centre_records(kept, values["center_idxs_"],
                                           values["cluster_sizes_"], values["pred_idxs_"]);
      values["center_idxs_"] = r.centres;
      values["cluster_sizes_"] = r.sizes;
      values["pred_idxs_"] = r.pred;
    }
    for (const char* key : kCentreKeys) {
      py::object v = values[key];
      // None stays None in both forms, so a lightweight coreset exports its missing records as
      // such.
      d[py::str(key)] = (to_list && !v.is_none())
                            ? vm::numpy().attr("asarray")(v).attr("tolist")()
                            : v;
    }
    return d;
  });

  cb.def_decl("set_state",
              {"CoresetKMeans.set_state", {{"self"}, {"state_dict", {}, false, vm::Check::dict}},
               kw_count},
              [ref](std::vector<py::object>& a, py::dict&) -> py::object {
    py::object self = a[0];
    // Runs first because the loop below reads the attributes this call restores.
    vm::super(ref->get(), self).attr("set_state")(a[1]);
    py::object np = vm::numpy();
    for (const char* key : kCentreKeys) {
      py::object v = vm::getattr_or_none(self, key);
      // Lists from to_dict become arrays again. A None record turns into an empty float array, so
      // after restoring a lightweight coreset the records are no longer None.
      self.attr(key) = v.is_none() ? np.attr("array")(py::list()) : np.attr("array")(v);
    }
    return self;
  });

  // Comes after the last method definition.
  cb.finish();
}

VM_MODULE(ystravel, m) {
  m.doc() = "K-means sensitivities and the k-means coreset.";
  vm::def_decl(m, "sensitivity_lightweight", sensitivity_lightweight_decl(),
               &sensitivity_lightweight,
               "Lightweight k-means sensitivity of every row: half the row's share of the total\n"
               "weight plus half its share of the weighted squared distance to the weighted mean\n"
               "(per feature with per_feature). With return_info also the estimation information\n"
               "{'mu', 'w_sum', 'di_sum'}.");
  vm::def_decl(m, "estimate_lightweight", estimate_lightweight_decl(), &estimate_lightweight,
               "Lightweight sensitivities of new rows from stored estimation information.");
  vm::def_decl(m, "_lightweight_inner_sens", lightweight_inner_sens_decl(), &lightweight_inner_sens,
               "The lightweight formula; returns (sensitivities, w_sum, di_sum).");
  vm::def_decl(m, "sensitivity_practical", sensitivity_practical_decl(), &sensitivity_practical,
        "Practical k-means sensitivity bound from a weighted k-means++ seeding. Returns\n"
        "(sensitivities, centre row indexes, weighted cluster sizes, cluster of every row).");
  vm::def_decl(m, "sensitivity_offline", sensitivity_offline_decl(), &sensitivity_offline,
        "Offline k-means sensitivity bound from a weighted k-means++ seeding. Returns\n"
        "(sensitivities, centre row indexes, weighted cluster sizes, cluster of every row).");
  vm::def_decl(m, "adjust_centers_ind", adjust_centers_ind_decl(), &adjust_centers_ind,
        "Cuts the centre indexes to the clusters actually found, with a warning.");
  // Called after the functions are registered, since the class specification refers to them by
  // name.
  define_coreset_kmeans(m);
}

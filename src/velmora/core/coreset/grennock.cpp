// SVM coreset (experimental, not final).
//
// Two sensitivities: "unified" (the unified sensitivity in its SVM form) and
// "kmeans" (per class a weighted one-vs-all soft-margin SVM is solved with
// SciPy, and its optimal value bounds each row of the class through a
// weighted k-means++ clustering). The SVM objective, its subgradient and the
// per-row bound run natively with the GIL released; the objective and
// gradient handed to scipy.optimize.minimize are native functions.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "interop/interop.hpp"
#include "interop/random_state.hpp"
#include "velmora/core/coreset/_class.hpp"
#include "kernels/svm_kmeans.hpp"

namespace py = pybind11;
namespace kn = vm::kernels;

namespace {

// ---------------------------------------------------------------------------
// Small helpers.

// C-ordered float64 matrix of two dimensions.
vm::carray<double> matrix64(py::handle X, const char* name) {
  auto a = vm::as_carray<double>(X, name);
  if (a.ndim() != 2)
    vm::raise(PyExc_ValueError, std::string(name) + " must be two-dimensional");
  return a;
}

// Contiguous float64 vector of the flattened values.
vm::carray<double> vector64(py::handle v, const char* name = "array") {
  return vm::as_carray<double>(vm::numpy().attr("ravel")(vm::as_carray<double>(v, name)), name);
}

void check_len(const vm::carray<double>& a, py::ssize_t n, const char* what) {
  if (a.size() != n)
    vm::raise(PyExc_ValueError, std::string(what) + " must hold " + std::to_string(n) +
                                    " values, got " + std::to_string(a.size()));
}

// What the random_state arguments of this module accept, as their errors say.
const char* const kRandomStates = "an int seed, None or a numpy Generator";

void warn_replaced(std::size_t count) {
  vm::import("velmora.utils")
      .attr("user_warning")(py::str(std::to_string(count) +
                                    " k-means bound value(s) were not finite and were set to 1.0"));
}

// ---------------------------------------------------------------------------
// Weighted SVM objective and subgradient.

struct SvmProblem {
  vm::carray<double> X, y, w;
  py::ssize_t n = 0, d = 0;
  double w_sum = 0.0, C = 0.0;
};

SvmProblem make_problem(py::handle X, py::handle y, py::handle weights, py::handle w_sum,
                        double C) {
  SvmProblem p;
  p.X = matrix64(X, "X");
  p.n = p.X.shape(0);
  p.d = p.X.shape(1);
  p.y = vector64(y, "y");
  check_len(p.y, p.n, "y");
  p.w = vector64(weights, "weights");
  check_len(p.w, p.n, "weights");
  p.w_sum = vm::as_f64(w_sum);
  p.C = C;
  return p;
}

double objective_at(const SvmProblem& p, const double* v, double b) {
  py::gil_scoped_release nogil;
  return kn::svm_objective(p.X.data(), static_cast<std::size_t>(p.n),
                           static_cast<std::size_t>(p.d), p.y.data(), p.w.data(), p.w_sum, v, b,
                           p.C);
}

py::array_t<double> gradient_at(const SvmProblem& p, const double* v, double b,
                                bool with_intercept) {
  py::array_t<double> out(p.d + (with_intercept ? 1 : 0));
  double* o = out.mutable_data();
  {
    py::gil_scoped_release nogil;
    kn::svm_gradient(p.X.data(), static_cast<std::size_t>(p.n), static_cast<std::size_t>(p.d),
                     p.y.data(), p.w.data(), p.w_sum, v, b, p.C, with_intercept, o);
  }
  return out;
}

// The declaration of evaluate_svms_per_s and gradient (`name`).
vm::Decl svm_decl(const char* name) {
  return {name,
          {{"X", {}}, {"y", {}}, {"weights", {}}, {"w_sum", {}}, {"w_opt", {}}, {"b_opt", {}}, {"C", {}}},
          vm::CallWording::compiled};
}

const vm::Decl& evaluate_svms_per_s_decl() {
  static const vm::Decl& d = *new vm::Decl(svm_decl("evaluate_svms_per_s"));
  return d;
}

const vm::Decl& gradient_decl() {
  static const vm::Decl& d = *new vm::Decl(svm_decl("gradient"));
  return d;
}

vm::carray<double> weight_vector(py::handle w_opt, py::ssize_t d) {
  auto v = vector64(w_opt, "w_opt");
  check_len(v, d, "w_opt");
  return v;
}

py::object evaluate_svms_per_s(py::args args, py::kwargs kwargs) {
  auto a = evaluate_svms_per_s_decl().bind(args, kwargs);
  const double C = vm::as_f64(a[6]);
  SvmProblem p = make_problem(a[0], a[1], a[2], a[3], C);
  auto v = weight_vector(a[4], p.d);
  const double b = vm::as_f64(a[5]);
  return py::float_(objective_at(p, v.data(), b));
}

py::object gradient(py::args args, py::kwargs kwargs) {
  auto a = gradient_decl().bind(args, kwargs);
  const double C = vm::as_f64(a[6]);
  SvmProblem p = make_problem(a[0], a[1], a[2], a[3], C);
  auto v = weight_vector(a[4], p.d);
  const double b = vm::as_f64(a[5]);
  return gradient_at(p, v.data(), b, true);
}

// ---------------------------------------------------------------------------
// Weighted SVM solver.

// The one declaration of compute_optimal_solver_using_scipy.
const vm::Decl& compute_optimal_solver_using_scipy_decl() {
  static const vm::Decl& d = *new vm::Decl{
      "compute_optimal_solver_using_scipy",
      {{"X", {}},
       {"y", {}},
       {"weights", {}},
       {"w_sum", {}},
       {"C", {}},
       {"fit_intercept", {}},
       {"random_state", {}}},
      vm::CallWording::compiled};
  return d;
}

py::object compute_optimal_solver_using_scipy(py::args args, py::kwargs kwargs) {
  auto a = compute_optimal_solver_using_scipy_decl().bind(args, kwargs);
  const double C = vm::as_f64(a[4]);
  const bool fit_intercept = vm::truthy(a[5]);
  py::object random_state = vm::to_generator(a[6], kRandomStates);

  auto problem = std::make_shared<SvmProblem>(make_problem(a[0], a[1], a[2], a[3], C));
  const py::ssize_t d = problem->d;
  // Without an intercept the search runs over the d weights alone (b = 0).
  const py::ssize_t n_params = d + (fit_intercept ? 1 : 0);

  // The parameter vector, optionally with replacement rows and labels.
  auto unpack = [problem, d, n_params](py::handle x, py::handle X_train, py::handle y_train,
                                       std::shared_ptr<SvmProblem>& use) {
    auto xv = vector64(x);
    check_len(xv, n_params, "x");
    use = problem;
    if (!X_train.is_none() || !y_train.is_none()) {
      py::object Xt = X_train.is_none() ? py::object(problem->X) : py::reinterpret_borrow<py::object>(X_train);
      py::object yt = y_train.is_none() ? py::object(problem->y) : py::reinterpret_borrow<py::object>(y_train);
      use = std::make_shared<SvmProblem>(
          make_problem(Xt, yt, problem->w, py::float_(problem->w_sum), problem->C));
      if (use->d != d) vm::raise(PyExc_ValueError, "X_train must have the columns of X");
    }
    return xv;
  };
  py::cpp_function fun(
      [unpack, d, fit_intercept](py::object x, py::object X_train, py::object y_train) {
        std::shared_ptr<SvmProblem> use;
        auto xv = unpack(x, X_train, y_train, use);
        const double b = fit_intercept ? xv.data()[d] : 0.0;
        return py::float_(objective_at(*use, xv.data(), b));
      },
      py::name("objective"), py::arg("x"), py::arg("X_train") = py::none(),
      py::arg("y_train") = py::none());
  py::cpp_function jac(
      [unpack, d, fit_intercept](py::object x, py::object X_train, py::object y_train) {
        std::shared_ptr<SvmProblem> use;
        auto xv = unpack(x, X_train, y_train, use);
        const double b = fit_intercept ? xv.data()[d] : 0.0;
        return gradient_at(*use, xv.data(), b, fit_intercept);
      },
      py::name("objective_gradient"), py::arg("x"), py::arg("X_train") = py::none(),
      py::arg("y_train") = py::none());

  py::object x0 = random_state.attr("random")(n_params);
  py::dict options;
  options["disp"] = false;
  options["maxiter"] = 30;
  py::object minimize = vm::import("scipy.optimize").attr("minimize");
  py::object res = minimize(fun, x0, "jac"_a = jac, "tol"_a = 10.0, "options"_a = options);
  auto x = vector64(res.attr("x"));
  check_len(x, n_params, "the solution");
  if (!fit_intercept) return py::make_tuple(x, py::float_(0.0));
  py::array_t<double> w_opt(d);
  std::copy(x.data(), x.data() + d, w_opt.mutable_data());
  return py::make_tuple(w_opt, py::float_(x.data()[d]));
}

// ---------------------------------------------------------------------------
// Analytical k-means bound.

const vm::Decl& adv_indexing_roll_decl() {
  static const vm::Decl& d =
      *new vm::Decl{"adv_indexing_roll", {{"A", {}}, {"r", {}}}, vm::CallWording::compiled};
  return d;
}

py::object adv_indexing_roll(py::args args, py::kwargs kwargs) {
  auto a = adv_indexing_roll_decl().bind(args, kwargs);
  py::object np = vm::numpy();
  py::object A = a[0], r = a[1];
  if (!py::isinstance(r, np.attr("ndarray"))) r = np.attr("asarray")(r);
  py::tuple shape = py::tuple(A.attr("shape"));
  if (shape.size() != 2) vm::raise(PyExc_ValueError, "A must be two-dimensional");
  py::object n = shape[0], m = shape[1];
  py::object all = py::slice(py::none(), py::none(), py::none());
  py::tuple grid = np.attr("ogrid")[py::make_tuple(py::slice(py::none(), n, py::none()),
                                                    py::slice(py::none(), m, py::none()))];
  py::object rows = grid[0], cols = grid[1];
  // Negative shifts count from the end, written back into the caller's array.
  py::object neg = np.attr("less")(r, 0);
  if (np.attr("any")(neg).cast<bool>()) r[neg] = py::object(r[neg]) + m;
  cols = cols - r[py::make_tuple(all, py::none())];
  return A[py::make_tuple(rows, cols)];
}

// The one declaration of get_analytical_bound_core.
const vm::Decl& get_analytical_bound_core_decl() {
  static const vm::Decl& d = *new vm::Decl{
      "get_analytical_bound_core",
      {{"X", {}},
       {"opt", {}},
       {"k", {}},
       {"weights", {}},
       {"w_sum_all", {}},
       {"use_k_median", {}},
       {"legacy_random_state", {}}},
      vm::CallWording::compiled};
  return d;
}

py::object get_analytical_bound_core(py::args args, py::kwargs kwargs) {
  auto a = get_analytical_bound_core_decl().bind(args, kwargs);
  py::object np = vm::numpy();
  // The label function needs rows, weights and centres of one float type.
  auto X = matrix64(a[0], "X");
  const py::ssize_t n = X.shape(0), d = X.shape(1);
  auto w = vector64(a[3], "weights");
  check_len(w, n, "weights");
  const double opt = vm::as_f64(a[1]);
  const double w_sum_all = vm::as_f64(a[4]);

  py::object builtins = vm::builtins();
  py::object kk = builtins.attr("int")(
      builtins.attr("min")(a[2], py::float_(std::pow(static_cast<double>(n), 0.6))));

  py::object seeding = vm::import("velmora.core.sklearn_extra").attr("kmeans_plusplus_w");
  py::object seeded = seeding("X"_a = X, "n_clusters"_a = kk, "x_squared_norms"_a = py::none(),
                              "random_state"_a = a[6], "n_local_trials"_a = py::none(),
                              "w"_a = w, "squared"_a = !vm::truthy(a[5]));
  py::tuple pair = py::tuple(seeded);
  if (pair.size() != 2)
    vm::raise(PyExc_ValueError, "the seeding must return the centres and their indexes");
  auto centers = matrix64(pair[0], "centers");
  py::object labels_fn = vm::import("sklearn.cluster._kmeans").attr("_labels_inertia");
  auto labels = vm::as_carray<std::int64_t>(labels_fn("X"_a = X, "sample_weight"_a = w,
                                                       "centers"_a = centers,
                                                       "return_inertia"_a = false));
  const py::ssize_t k = centers.shape(0);
  if (centers.shape(1) != d) vm::raise(PyExc_ValueError, "centres must have the columns of X");
  if (labels.size() != n) vm::raise(PyExc_ValueError, "the label function must label every row");
  for (py::ssize_t i = 0; i < n; ++i)
    if (labels.data()[i] < 0 || labels.data()[i] >= k)
      vm::raise(PyExc_ValueError, "cluster label out of range");

  py::array_t<double> out(n);
  std::size_t replaced;
  {
    py::gil_scoped_release nogil;
    replaced = kn::kmeans_bound(X.data(), static_cast<std::size_t>(n),
                                static_cast<std::size_t>(d), centers.data(),
                                static_cast<std::size_t>(k), labels.data(), w.data(), w_sum_all,
                                opt, out.mutable_data());
  }
  if (replaced) warn_replaced(replaced);
  return std::move(out);
}

// The one declaration of get_analytical_bound.
const vm::Decl& get_analytical_bound_decl() {
  static const vm::Decl& d = *new vm::Decl{
      "get_analytical_bound",
      {{"X", {}},
       {"opt", {}},
       {"weights", {}},
       {"w_sum_all", {}},
       {"use_k_median", {}},
       {"legacy_random_state", {}}},
      vm::CallWording::compiled};
  return d;
}

py::object get_analytical_bound(py::args args, py::kwargs kwargs) {
  auto a = get_analytical_bound_decl().bind(args, kwargs);
  py::object np = vm::numpy();
  py::tuple shape = py::tuple(np.attr("shape")(a[0]));
  if (shape.size() == 0) vm::raise(PyExc_ValueError, "X must be two-dimensional");
  const py::ssize_t n = shape[0].cast<py::ssize_t>();
  if (n <= 1) return np.attr("ones")(n);

  // Converted once for every candidate.
  py::object X = matrix64(a[0], "X");
  py::object w = vector64(a[2], "weights");

  const double nd = static_cast<double>(n);
  long long start_k = 2 * static_cast<long long>(std::ceil(std::log(2.0 * nd)));
  start_k = std::min(static_cast<long long>(std::ceil(nd / 10.0)), start_k);
  long long end_k = static_cast<long long>(std::ceil(std::sqrt(nd)));
  end_k = std::max(start_k + 1, end_k);
  long long num_k = 2 * static_cast<long long>(std::ceil(std::log(nd)));
  if (num_k > 3) num_k = 3;
  py::object k_list = np.attr("unique")(
      np.attr("geomspace")(start_k, end_k, num_k, "dtype"_a = vm::builtins().attr("int")));

  py::object core = vm::global("get_analytical_bound_core");
  py::object best = py::none();
  double best_sum = std::numeric_limits<double>::infinity();
  int strike = 0;
  for (py::handle k : k_list) {
    py::object sens = core("X"_a = X, "opt"_a = a[1], "k"_a = k, "weights"_a = w,
                           "w_sum_all"_a = a[3], "use_k_median"_a = a[4],
                           "legacy_random_state"_a = a[5]);
    const double s = np.attr("sum")(sens).cast<double>();
    if (s < best_sum) {
      best_sum = s;
      best = sens;
      strike = 0;
    } else {
      ++strike;
    }
    if (strike >= 2) break;
  }
  return best;
}

// ---------------------------------------------------------------------------
// Sensitivities.

// The one declaration of sensitivity_svm_kmeans.
const vm::Decl& sensitivity_svm_kmeans_decl() {
  static const vm::Decl& d = *new vm::Decl{
      "sensitivity_svm_kmeans",
      {{"X", {}},
       {"y", {}},
       {"weights", py::none()},
       {"random_state", py::none()},
       {"class_weight", py::none()},
       {"C", py::float_(1.0)},
       {"fit_intercept", py::bool_(true)},
       {"use_k_median", py::bool_(false)},
       {"normalize_data", py::bool_(true)},
       {"scale_data", py::bool_(true)}},
      vm::CallWording::compiled};
  return d;
}

py::object sensitivity_svm_kmeans(py::args args, py::kwargs kwargs) {
  auto a = sensitivity_svm_kmeans_decl().bind(args, kwargs);
  const double C = vm::as_f64(a[5]);
  vm::check_dict("class_weight", a[4], true);  // accepted; it does not enter the result
  py::object y = a[1];
  if (y.is_none()) vm::raise(PyExc_ValueError, "sensitivity_svm_kmeans needs the labels y");
  py::object random_state = vm::to_generator(a[3], kRandomStates);
  py::object np = vm::numpy();

  py::object legacy = vm::rng_to_legacy_random_state(random_state);

  // float64 rows throughout, so that the seeding, the label function and the
  // weights agree on one type; the caller's array is never written to.
  py::array X = matrix64(a[0], "X");
  py::ssize_t n = X.shape(0);
  const py::ssize_t d = X.shape(1);
  y = np.attr("asarray")(y);
  if (py::len(y) != static_cast<std::size_t>(n) || py::int_(y.attr("ndim")).cast<int>() != 1)
    vm::raise(PyExc_ValueError, "y must hold one label per row of X");

  if (vm::truthy(a[8])) {
    const double* p = static_cast<const double*>(X.data());
    double max_norm;
    {
      py::gil_scoped_release nogil;
      max_norm = kn::row_norms_max(p, static_cast<std::size_t>(n), static_cast<std::size_t>(d));
    }
    if (max_norm > 1.0) X = np.attr("divide")(X, max_norm);
  }
  if (vm::truthy(a[9])) {
    py::object scaler = vm::import("sklearn.preprocessing").attr("StandardScaler")();
    X = matrix64(scaler.attr("fit_transform")(X, y), "X");
  }

  py::object class_labels = np.attr("unique")(y);
  py::object weights = a[2].is_none() ? py::object(np.attr("ones")(n)) : py::object(vector64(a[2], "weights"));
  check_len(vm::as_carray<double>(weights, "weights"), n, "weights");
  py::object w_sum_all = py::float_(np.attr("sum")(weights));
  py::array_t<double> sens(n);
  std::fill(sens.mutable_data(), sens.mutable_data() + n, 0.0);

  py::object solver = vm::global("compute_optimal_solver_using_scipy");
  py::object evaluate = vm::global("evaluate_svms_per_s");
  py::object bound_fn = vm::global("get_analytical_bound");
  for (py::handle label : class_labels) {
    py::object mask = np.attr("equal")(y, label);
    py::array_t<std::int64_t> idx = np.attr("flatnonzero")(mask);
    py::object y_class = np.attr("where")(mask, 1.0, -1.0);
    py::object solved = solver("X"_a = X, "y"_a = y_class, "weights"_a = weights,
                               "w_sum"_a = w_sum_all, "C"_a = C, "fit_intercept"_a = a[6],
                               "random_state"_a = random_state);
    py::tuple pair = py::tuple(solved);
    if (pair.size() != 2)
      vm::raise(PyExc_ValueError, "the solver must return a weight vector and an intercept");
    py::object opt = evaluate("X"_a = X, "y"_a = y_class, "weights"_a = weights,
                              "w_sum"_a = w_sum_all, "w_opt"_a = pair[0], "b_opt"_a = pair[1],
                              "C"_a = C);
    const py::ssize_t m = idx.size();
    if (m == 0) continue;
    py::object w_class = weights[idx];
    // Rows of a class without weight get sensitivity 0 whatever their bound;
    // the seeding cannot run on zero weights.
    if (np.attr("sum")(w_class).cast<double>() == 0.0) continue;
    py::object X_class = X[py::make_tuple(idx, py::slice(py::none(), py::none(), py::none()))];
    py::object bound = bound_fn("X"_a = X_class, "opt"_a = opt, "weights"_a = w_class,
                                "w_sum_all"_a = w_sum_all, "use_k_median"_a = a[7],
                                "legacy_random_state"_a = legacy);
    std::vector<double> values(static_cast<std::size_t>(m), 1.0);
    std::size_t replaced = 0;
    if (bound.is_none()) {
      replaced = static_cast<std::size_t>(m);
    } else {
      auto bv = vector64(bound, "the bound");
      check_len(bv, m, "the bound");
      for (py::ssize_t i = 0; i < m; ++i) {
        const double v = bv.data()[i];
        if (std::isfinite(v))
          values[i] = v;
        else
          ++replaced;
      }
    }
    if (replaced) warn_replaced(replaced);
    double* s = sens.mutable_data();
    const std::int64_t* ip = idx.data();
    for (py::ssize_t i = 0; i < m; ++i) s[ip[i]] = values[i];
  }
  auto wv = vm::as_carray<double>(weights);
  double* s = sens.mutable_data();
  for (py::ssize_t i = 0; i < n; ++i) s[i] *= wv.data()[i];
  return std::move(sens);
}

const vm::Decl& sensitivity_svm_unified_decl() {
  static const vm::Decl& d = *new vm::Decl{
      "sensitivity_svm_unified",
      {{"X", {}}, {"y", {}}, {"weights", py::none()}, {"C", py::float_(1.0)}},
      vm::CallWording::compiled,
      "sensitivity_kwargs"};
  return d;
}

py::object sensitivity_svm_unified(py::args args, py::kwargs kwargs) {
  py::dict extra;
  auto a = sensitivity_svm_unified_decl().bind(args, kwargs, &extra);
  const double C = vm::as_f64(a[3]);
  if (C == 0.0) vm::raise(PyExc_ZeroDivisionError, "float division");
  py::dict kw;
  kw["reg_lambda"] = py::float_(1.0 / C);
  kw["use_for_svm_unified"] = py::bool_(true);
  for (auto item : extra) {
    if (kw.contains(item.first))
      vm::raise(PyExc_TypeError, "function() got multiple values for keyword argument '" +
                                     std::string(py::str(item.first)) + "'");
    kw[item.first] = item.second;
  }
  py::object fn =
      py::module_::import("velmora.core.coreset.fenwarro").attr("sensitivity_unified");
  PyObject* res = PyObject_Call(fn.ptr(), py::make_tuple(a[0], a[1], a[2]).ptr(), kw.ptr());
  if (!res) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(res);
}

}  // namespace

VM_MODULE(grennock, m) {
  m.doc() =
      "SVM coreset and its sensitivities (experimental, not final): the unified sensitivity in "
      "its SVM form, and per-class weighted SVM solves bounded through a weighted k-means++ "
      "clustering.";

  vm::def_decl(m, "evaluate_svms_per_s", evaluate_svms_per_s_decl(), &evaluate_svms_per_s,
        "Weighted soft-margin SVM objective: (sum weights / w_sum) * ||w_opt||^2 / 2 + "
        "C * sum_i weights_i * max(0, 1 - y_i (x_i . w_opt + b_opt)).");
  vm::def_decl(m, "gradient", gradient_decl(), &gradient,
        "Subgradient of the weighted SVM objective: the d weight entries, then the intercept.");
  vm::def_decl(m, "compute_optimal_solver_using_scipy", compute_optimal_solver_using_scipy_decl(),
               &compute_optimal_solver_using_scipy,
               "(weight vector, intercept) of the weighted SVM after at most 30 BFGS iterations "
               "from a uniform random start.");
  vm::def_decl(m, "adv_indexing_roll", adv_indexing_roll_decl(), &adv_indexing_roll,
        "Every row i of A rotated right by r[i] positions.");
  vm::def_decl(m, "get_analytical_bound_core", get_analytical_bound_core_decl(),
               &get_analytical_bound_core,
               "Per-row bound in [0, 1] from one weighted k-means++ seeding of k centres.");
  vm::def_decl(m, "get_analytical_bound", get_analytical_bound_decl(), &get_analytical_bound,
               "The per-row bound of the candidate cluster count with the smallest total.");
  vm::def_decl(m, "sensitivity_svm_kmeans", sensitivity_svm_kmeans_decl(), &sensitivity_svm_kmeans,
               "Per class, a one-vs-all weighted SVM solve and the analytical k-means bound of the "
               "class's rows, times the row weights.");
  vm::def_decl(m, "sensitivity_svm_unified", sensitivity_svm_unified_decl(),
               &sensitivity_svm_unified,
        "The unified sensitivity in its SVM form with reg_lambda = 1 / C.");

  py::object base = vm::import_attr("velmora.core.coreset._base", "CoresetBase");
  m.attr("CoresetBase") = base;
  namespace cs = vm::coreset;
  cs::CoresetSpec s("CoresetSVM", "classification");
  s.doc = "Coreset for linear SVM classification (experimental): \"unified\" or "
          "\"kmeans\" sensitivities.";
  // `fair` is accepted and ignored.
  s.params = cs::with_base_params({cs::algorithm_param("unified")}, false);
  s.params.push_back({"fair", py::none()});
  s.algorithms = {{"unified", "sensitivity_svm_unified"}, {"kmeans", "sensitivity_svm_kmeans"}};
  s.is_classification = 1;
  s.positional = {cs::Arg::X, cs::Arg::y, cs::Arg::w};
  // The k-means bound draws from the coreset's own generator.
  s.prepare = [](cs::Call& c) {
    if (std::string(c.entry->name) == "kmeans")
      c.supplied["random_state"] = c.self.attr("random_state");
  };
  s.stored_replace_supplied = true;
  s.dict_display_wording = true;
  s.sensitivity_doc = "the chosen algorithm's sensitivity of every row.";
  vm::ClassBuilder cb = cs::define_coreset(m, std::move(s));
  cb.finish();
}

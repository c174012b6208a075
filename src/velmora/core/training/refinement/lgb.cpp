// Leaf refinement of LightGBM boosters: after a boosting iteration the output
// of every leaf of that iteration's trees is refitted from a reference sample
// (regression: a regularised mean of residuals; classification: a Newton
// step of the log loss) and written back one leaf at a time through the
// library's leaf-value call. The splits never change.
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "interop/interop.hpp"
#include "kernels/leaf_refine.hpp"
#include "velmora/core/training/refinement/_refine__shared.hpp"

namespace py = pybind11;

namespace {

const char* const kModule = "velmora.core.training.refinement.lgb";

py::object lgb_mod() { return vm::import("lightgbm"); }

// ---------------------------------------------------------------------------
// Writing one leaf.

int checked_c_int(const char* name, py::handle v) {
  vm::check_int(name, v);
  const long long x = PyLong_AsLongLong(v.ptr());
  if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
  // A native int would silently wrap a larger value onto another tree or leaf.
  if (x < INT_MIN || x > INT_MAX)
    vm::raise(PyExc_OverflowError, std::string(name) + " does not fit a 32-bit integer");
  return static_cast<int>(x);
}

py::object lgb_set_leaf_output(py::object self, py::object tree_id, py::object leaf_id,
                               py::object value) {
  const int tree = checked_c_int("tree_id", tree_id);
  const int leaf = checked_c_int("leaf_id", leaf_id);
  const double v = vm::as_f64(vm::builtins().attr("float")(value));
  py::object basic = vm::import("lightgbm.basic");
  py::object safe_call = basic.attr("_safe_call");
  py::object fn = basic.attr("_LIB").attr("LGBM_BoosterSetLeafValue");
  // LightGBM 4 keeps the native booster handle as `_handle`, earlier
  // versions as `handle`.
  py::object handle = py::hasattr(self, "_handle") ? self.attr("_handle") : self.attr("handle");
  py::object ctypes = vm::import("ctypes");
  py::object rc = fn(handle, ctypes.attr("c_int")(tree), ctypes.attr("c_int")(leaf),
                     ctypes.attr("c_double")(v));
  safe_call(rc);
  return self;
}

// The writer of every single leaf: the booster's own set_leaf_output from
// LightGBM 4.0.0 on, the native call below it.
void write_leaf(py::handle booster, int64_t tree_id, int64_t leaf_id, double value) {
  const std::string version = py::str(lgb_mod().attr("__version__"));
  py::int_ t(tree_id), l(leaf_id);
  py::float_ v(value);
  if (!vm::version_at_least(version, "4.0.0")) {
    vm::import(kModule).attr("lgb_set_leaf_output")(booster, "tree_id"_a = t, "leaf_id"_a = l,
                                                    "value"_a = v);
  } else {
    booster.attr("set_leaf_output")("tree_id"_a = t, "leaf_id"_a = l, "value"_a = v);
  }
}

// ---------------------------------------------------------------------------
// Shared steps.

struct Hyper {
  double lr, lambda, alpha;
};

Hyper read_hyper(py::handle booster) {
  Hyper h;
  h.lr = vm::as_f64(vm::builtins().attr("float")(booster.attr("params")[py::str("learning_rate")]));
  h.lambda = vm::as_f64(vm::builtins().attr("float")(booster.attr("params")[py::str("reg_lambda")]));
  h.alpha = vm::as_f64(vm::builtins().attr("float")(booster.attr("params")[py::str("reg_alpha")]));
  return h;
}

int64_t resolve_iteration(py::handle booster, py::handle current_iteration) {
  vm::check_int("current_iteration", current_iteration, true);
  if (current_iteration.is_none())
    return vm::as_i64(booster.attr("current_iteration")()) - 1;
  return vm::as_i64(current_iteration);
}

py::object leaf_dump(py::handle booster, int64_t it) {
  return booster.attr("dump_model")("start_iteration"_a = it, "num_iteration"_a = 1)
      [py::str("tree_info")];
}

// A prediction without a thread count makes LightGBM switch the process to
// all cores, which then also slows every later training iteration; the
// predictions of the refinement run with the booster's own thread count.
py::dict predict_threads(py::handle booster) {
  py::dict kw;
  py::object params = booster.attr("params");
  for (const char* key : {"num_threads", "num_thread", "nthread", "nthreads", "n_jobs"}) {
    if (params.contains(py::str(key))) {
      kw["num_threads"] = params[py::str(key)];
      break;
    }
  }
  return kw;
}

py::object leaf_prediction(py::handle booster, py::handle X, int64_t it) {
  return booster.attr("predict")(X, "start_iteration"_a = it, "num_iteration"_a = 1,
                                 "pred_leaf"_a = true, **predict_threads(booster));
}

py::object earlier_prediction(py::handle booster, py::handle X, int64_t it) {
  return booster.attr("predict")(X, "start_iteration"_a = 0, "num_iteration"_a = it,
                                 **predict_threads(booster));
}

// ---------------------------------------------------------------------------
// Regression: tree `i` gets, per leaf, the L1-stepped sum of weighted finite
// residuals over (their count + lambda), times the learning rate; a leaf
// whose residuals are all non-finite gets 0.

py::none refine_iteration(py::object booster, py::object X, py::object y, py::object weights,
                          py::object current_iteration) {
  const int64_t it = resolve_iteration(booster, current_iteration);
  const std::size_t num_leaves =
      py::cast<std::size_t>(leaf_dump(booster, it)[py::int_(0)][py::str("num_leaves")]);
  const Hyper hp = read_hyper(booster);

  vm::refine::LeafMatrix lm = vm::refine::leaf_matrix(leaf_prediction(booster, X, it));
  const std::size_t n = lm.n;
  vm::carray<double> yv = vm::refine::row_values(y, n, "y");
  vm::carray<double> wv;
  if (!weights.is_none()) wv = vm::refine::row_values(weights, n, "weights");
  vm::carray<double> prior;
  if (it != 0)
    prior = vm::refine::row_values(earlier_prediction(booster, X, it), n,
                                   "the prediction of the earlier iterations");

  const vm::refine::RegressionUpdate up = vm::refine::regression_leaf_updates(
      lm, 0, yv.data(), it != 0 ? prior.data() : nullptr, 0.0,
      weights.is_none() ? nullptr : wv.data(), num_leaves, hp.alpha, hp.lambda, hp.lr, 0.0);
  for (std::size_t leaf = 0; leaf < num_leaves; ++leaf)
    if (up.write[leaf]) write_leaf(booster, it, static_cast<int64_t>(leaf), up.value[leaf]);
  return py::none();
}

// ---------------------------------------------------------------------------
// Classification: the K trees of iteration `i` (one for two classes, one per
// class otherwise) get Newton-step leaf values of the log loss at the
// probabilities of the earlier iterations. Unweighted.

py::none refine_iteration_clf(py::object booster, py::object X, py::object y, py::object weights,
                              py::object current_iteration) {
  (void)weights;
  const int64_t it = resolve_iteration(booster, current_iteration);
  py::object tree_info = leaf_dump(booster, it);
  const std::size_t K = py::len(tree_info);
  std::vector<std::size_t> num_leaves_all(K);
  for (std::size_t t = 0; t < K; ++t)
    num_leaves_all[t] = py::cast<std::size_t>(tree_info[py::int_(t)][py::str("num_leaves")]);
  const Hyper hp = read_hyper(booster);

  vm::refine::LeafMatrix lm = vm::refine::leaf_matrix(leaf_prediction(booster, X, it));
  const std::size_t n = lm.n;
  if (lm.k != K)
    vm::raise(PyExc_ValueError, "one leaf column per tree of the iteration expected (" +
                                    std::to_string(K) + " trees, " + std::to_string(lm.k) +
                                    " columns)");
  const vm::refine::ClassTargets tg = vm::refine::class_targets(y, n, K, "y");
  vm::carray<double> p;
  if (it != 0)
    p = vm::refine::row_matrix(earlier_prediction(booster, X, it), n, K,
                               "the prediction of the earlier iterations");

  const vm::refine::LeafUpdates up = vm::refine::newton_leaf_updates(
      lm, num_leaves_all, it != 0 ? p.data() : nullptr, tg, hp.alpha, hp.lambda, hp.lr);
  for (std::size_t t = 0; t < K; ++t)
    for (std::size_t leaf = 0; leaf < num_leaves_all[t]; ++leaf)
      if (up.writes[t][leaf])
        write_leaf(booster, it * static_cast<int64_t>(K) + static_cast<int64_t>(t),
                   static_cast<int64_t>(leaf), up.values[t][leaf]);
  return py::none();
}

// ---------------------------------------------------------------------------
// Training callback, called by LightGBM after every iteration.

void callback_init(py::object self, py::object X, py::object y, py::object sample_weight,
                   py::object n_refinement_steps, py::object is_classification) {
  self.attr("X") = X;
  self.attr("y") = y;
  self.attr("weights") = sample_weight;
  self.attr("n_refinement_steps") = n_refinement_steps;
  self.attr("is_classification") = is_classification;
}

py::none callback_call(py::object self, py::object env) {
  py::object booster = env.attr("model");
  py::object epoch = env.attr("iteration");
  py::object steps = self.attr("n_refinement_steps");
  if (!(steps.equal(py::str("all")) || epoch < steps)) return py::none();
  if (!(epoch < env.attr("model").attr("current_iteration")())) return py::none();
  // Looked up at every call so that a replaced module function is honoured.
  const char* fn = vm::truthy(self.attr("is_classification")) ? "refine_iteration_clf"
                                                              : "refine_iteration";
  vm::import(kModule).attr(fn)(booster, "X"_a = self.attr("X"), "y"_a = self.attr("y"),
                               "weights"_a = self.attr("weights"),
                               "current_iteration"_a = epoch);
  return py::none();
}

}  // namespace

VM_MODULE(lgb, m) {
  m.doc() = "Leaf refinement of LightGBM boosters from a reference sample.";
  m.attr("Union") = vm::import("typing").attr("Union");
  m.attr("ctypes") = vm::import("ctypes");
  m.attr("lgb") = vm::import("lightgbm");
  m.attr("np") = vm::numpy();

  m.def("lgb_set_leaf_output", &lgb_set_leaf_output, py::arg("self"), py::arg("tree_id"),
        py::arg("leaf_id"), py::arg("value"),
        "Writes one leaf output through the native LGBM_BoosterSetLeafValue; returns the "
        "booster.");
  m.def("refine_iteration", &refine_iteration, py::arg("booster"), py::arg("X"), py::arg("y"),
        py::arg("weights") = py::none(), py::arg("current_iteration") = py::none(),
        "Refits the leaf values of one regression iteration from the reference data.");
  m.def("refine_iteration_clf", &refine_iteration_clf, py::arg("booster"), py::arg("X"),
        py::arg("y"), py::arg("weights") = py::none(), py::arg("current_iteration") = py::none(),
        "Refits the leaf values of the trees of one classification iteration (Newton step).");

  vm::ClassBuilder cb(m, "RefinementCallbackLGB", py::tuple(),
                      "Training callback that refines the leaf values of the first iterations "
                      "from reference data as they are grown.");
  cb.def_init(&callback_init, py::arg("X"), py::arg("y"), py::arg("sample_weight") = py::none(),
              py::arg("n_refinement_steps") = "all", py::arg("is_classification") = false);
  cb.def("__call__", &callback_call, py::arg("env"));
  cb.finish();
}

// Leaf refinement of XGBoost boosters: the leaf values of the trees of one
// boosting round are refitted from a reference sample (regression: a
// regularised mean of residuals; classification: a Newton step of the log
// loss), and written back through the booster's JSON model. The splits never
// change. A training callback refines the first rounds as they are grown.
#include <cmath>
#include <string>
#include <vector>

#include "interop/interop.hpp"
#include "kernels/leaf_refine.hpp"
#include "velmora/core/training/refinement/_refine__shared.hpp"

namespace py = pybind11;

namespace {

const char* const kModule = "velmora.core.training.refinement.xgb";

vm::ClassRefPtr g_encoder;  // NpEncoder, filled at module load

py::object json_mod() { return vm::import("json"); }
py::object xgb_mod() { return vm::import("xgboost"); }

// The installed XGBoost's version text, read at every call.
std::string xgb_version() { return py::str(xgb_mod().attr("__version__")); }

// ---------------------------------------------------------------------------
// JSON encoder for numpy values.

py::object np_encoder_default(py::object self, py::object obj) {
  py::object np = vm::numpy();
  auto is = [&](const char* t) { return py::isinstance(obj, np.attr(t)); };
  py::object builtins = vm::builtins();
  if (is("bool_")) return py::bool_(vm::truthy(obj));
  if (is("floating") || is("complexfloating")) return builtins.attr("float")(obj);
  if (is("integer")) return builtins.attr("int")(obj);
  if (is("ndarray")) return obj.attr("tolist")();
  // numpy 2 has no `string_`; `bytes_` is the same byte-string type.
  if (is("bytes_")) return py::str(obj);
  py::object dt = vm::import("datetime");
  if (py::isinstance(obj, dt.attr("datetime")) || py::isinstance(obj, dt.attr("date")))
    return obj.attr("isoformat")();
  if (py::isinstance(obj, dt.attr("timedelta"))) return py::str(obj);
  return json_mod().attr("JSONEncoder").attr("default")(self, obj);
}

// ---------------------------------------------------------------------------
// The booster's JSON model.

py::object model_json(py::handle booster) {
  return json_mod().attr("loads")(booster.attr("save_raw")("raw_format"_a = "json"));
}

py::object trees_of(py::handle b_json) {
  return b_json[py::str("learner")][py::str("gradient_booster")][py::str("model")]
               [py::str("trees")];
}

py::bytearray dump_model(py::handle b_json) {
  py::object text = json_mod().attr("dumps")(b_json, "cls"_a = g_encoder->get());
  py::bytes raw = text.attr("encode")("utf-8");
  return py::reinterpret_steal<py::bytearray>(PyByteArray_FromObject(raw.ptr()));
}

// Loading a JSON model resets the booster's training parameters (learning
// rate, penalties, depth) to their defaults; the configuration is put back so
// that the booster trains and refines as before the write.
void load_keeping_config(py::handle booster, py::handle data) {
  py::object config = booster.attr("save_config")();
  booster.attr("load_model")(data);
  booster.attr("load_config")(config);
}

py::object get_split_conditions(py::object booster, py::object tree_idx) {
  vm::check_int("tree_idx", tree_idx);
  py::object b_json = model_json(booster);
  return trees_of(b_json)[tree_idx][py::str("split_conditions")];
}

py::object set_split_conditions(py::object split_conditions, py::object booster,
                                py::object tree_idx, py::object copy) {
  vm::check_list("split_conditions", split_conditions);
  vm::check_int("tree_idx", tree_idx);
  py::object b_json = model_json(booster);
  py::object tree = trees_of(b_json)[tree_idx];
  py::object old_sc = tree[py::str("split_conditions")];
  if (py::len(old_sc) != py::len(split_conditions))
    vm::raise(PyExc_ValueError,
              "Length of old split conditions must match the length of new split conditions");
  tree[py::str("split_conditions")] = split_conditions;
  py::bytearray data = dump_model(b_json);
  if (vm::truthy(copy)) {
    py::object out = xgb_mod().attr("Booster")("model_file"_a = data);
    out.attr("load_config")(booster.attr("save_config")());
    return out;
  }
  load_keeping_config(booster, data);
  return booster;
}

// ---------------------------------------------------------------------------
// Shared steps of one round's refinement.

struct Hyper {
  double lr, alpha, lambda;
};

// numpy float32 of a configuration value (a number or its text).
double f32(py::handle v) {
  return static_cast<double>(static_cast<float>(vm::as_f64(vm::builtins().attr("float")(v))));
}

Hyper read_hyper(py::handle booster) {
  py::object config = json_mod().attr("loads")(booster.attr("save_config")());
  py::object gb = config[py::str("learner")][py::str("gradient_booster")];
  py::object params;
  if (vm::version_at_least(xgb_version(), "2.0.0")) {
    params = gb[py::str("tree_train_param")];
  } else {
    py::object updater = gb[py::str("updater")];
    if (updater.contains(py::str("grow_colmaker")))
      params = updater[py::str("grow_colmaker")][py::str("train_param")];
    else if (updater.contains(py::str("grow_quantile_histmaker")))
      params = updater[py::str("grow_quantile_histmaker")][py::str("train_param")];
    // A configuration of the newer layout under an older version text.
    else if (gb.contains(py::str("tree_train_param")))
      params = gb[py::str("tree_train_param")];
    else
      vm::raise(PyExc_ValueError, "Can't find hyperparameters");
  }
  Hyper h;
  h.lr = f32(params[py::str("learning_rate")]);
  h.alpha = f32(params[py::str("reg_alpha")]);
  h.lambda = f32(params[py::str("reg_lambda")]);
  return h;
}

int64_t resolve_round(py::handle booster, py::handle current_iteration) {
  vm::check_int("current_iteration", current_iteration, true);
  if (current_iteration.is_none())
    return vm::as_i64(booster.attr("num_boosted_rounds")()) - 1;
  return vm::as_i64(current_iteration);
}

// Leaf node ids of a tree: the nodes that are nobody's parent, ascending.
std::vector<int64_t> leaf_nodes(py::handle tree, std::size_t* n_nodes) {
  vm::carray<int64_t> parents =
      vm::as_carray<int64_t>(vm::numpy().attr("asarray")(tree[py::str("parents")], "dtype"_a = "int64"));
  const std::size_t n = static_cast<std::size_t>(parents.size());
  std::vector<uint8_t> is_parent(n, 0);
  const int64_t* p = parents.data();
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] >= 0 && static_cast<std::size_t>(p[i]) < n) is_parent[p[i]] = 1;
  std::vector<int64_t> leaves;
  for (std::size_t i = 0; i < n; ++i)
    if (!is_parent[i]) leaves.push_back(static_cast<int64_t>(i));
  *n_nodes = n;
  return leaves;
}

// The model's global bias: XGBoost 3 writes it as a bracketed list ("[5E-1]"),
// earlier versions as a plain number text; a single-output model has one.
double base_score_of(py::handle b_json) {
  py::object v = b_json[py::str("learner")][py::str("learner_model_param")][py::str("base_score")];
  if (vm::is_exact_str(v)) {
    std::string s = py::str(v);
    std::size_t a = s.find_first_not_of(" [");
    std::size_t b = s.find_first_of(",]", a == std::string::npos ? 0 : a);
    if (a != std::string::npos) s = s.substr(a, b == std::string::npos ? std::string::npos : b - a);
    return f32(py::str(s));
  }
  return f32(v);
}

// Python float of the float32 the booster will hold.
py::float_ leaf_value(double v) { return py::float_(static_cast<double>(static_cast<float>(v))); }

// ---------------------------------------------------------------------------
// Regression: the round's tree gets, per leaf, the L1-stepped sum of weighted
// finite residuals over (their count + lambda), times the learning rate.

py::none refine_iteration(py::object booster, py::object dmatrix, py::object current_iteration) {
  const int64_t it = resolve_round(booster, current_iteration);
  py::object np = vm::numpy();
  py::object weights = dmatrix.attr("get_weight")();
  py::object y = dmatrix.attr("get_label")();
  if (py::len(weights) == 0) weights = np.attr("ones")(py::len(y));
  const Hyper hp = read_hyper(booster);

  py::object sub = booster[py::int_(it)];
  if (!vm::version_at_least(xgb_version(), "1.6.0"))
    vm::raise(PyExc_ValueError, "Refinement not supported on versions older than 1.6.0");
  py::object b_json = model_json(sub);
  py::object trees = trees_of(b_json);
  const std::size_t n_trees = py::len(trees);
  py::object last_tree = trees[py::int_(-1)];
  std::size_t n_nodes = 0;
  const std::vector<int64_t> leaves = leaf_nodes(last_tree, &n_nodes);
  const double base_score = base_score_of(b_json);

  // The refined tree is the round's last one: its column of the leaf matrix.
  vm::refine::LeafMatrix lm = vm::refine::leaf_matrix(sub.attr("predict")(dmatrix, "pred_leaf"_a = true));
  const std::size_t n = lm.n;
  vm::carray<double> yv = vm::refine::row_values(y, n, "labels");
  vm::carray<double> wv = vm::refine::row_values(weights, n, "weights");
  vm::carray<double> prior;
  if (it != 0)
    prior = vm::refine::row_values(
        booster.attr("predict")(dmatrix, "iteration_range"_a = py::make_tuple(0, it)), n,
        "the prediction of the earlier rounds");

  // A leaf whose residuals are all non-finite keeps its value when the
  // divisor would be zero (reg_lambda 0).
  const vm::refine::RegressionUpdate up = vm::refine::regression_leaf_updates(
      lm, lm.k - 1, yv.data(), it != 0 ? prior.data() : nullptr, base_score, wv.data(), n_nodes,
      hp.alpha, hp.lambda, hp.lr, std::nan(""));

  py::list new_sc = last_tree[py::str("split_conditions")];
  for (int64_t leaf : leaves)
    if (up.write[leaf]) new_sc[py::int_(leaf)] = leaf_value(up.value[leaf]);
  // The refined tree sits at the round's last position in the whole booster.
  const int64_t tree_idx = it * static_cast<int64_t>(n_trees) + static_cast<int64_t>(n_trees) - 1;
  set_split_conditions(new_sc, booster, py::int_(tree_idx), py::bool_(false));
  return py::none();
}

// ---------------------------------------------------------------------------
// Classification: every tree of the round (one for two classes, one per class
// otherwise) gets Newton-step leaf values of the log loss at the predictions
// made before the round.

py::none refine_iteration_clf(py::object booster, py::object dmatrix,
                              py::object current_iteration) {
  const int64_t it = resolve_round(booster, current_iteration);
  py::object np = vm::numpy();
  py::object y = dmatrix.attr("get_label")().attr("astype")(vm::builtins().attr("int"));
  const Hyper hp = read_hyper(booster);

  py::object sub = booster[py::int_(it)];
  py::object b_json = model_json(sub);
  py::object trees = trees_of(b_json);
  const std::size_t T = py::len(trees);
  std::vector<std::vector<int64_t>> leaves_all(T);
  std::vector<std::size_t> nodes_all(T);
  for (std::size_t i = 0; i < T; ++i) leaves_all[i] = leaf_nodes(trees[py::int_(i)], &nodes_all[i]);

  // rows x iterations x classes x parallel trees; the one iteration's first
  // parallel tree of every class.
  py::object raw = sub.attr("predict")(dmatrix, "pred_leaf"_a = true, "strict_shape"_a = true);
  py::slice all = py::slice(py::none(), py::none(), py::none());
  vm::refine::LeafMatrix lm =
      vm::refine::leaf_matrix(raw[py::make_tuple(all, py::int_(0), all, py::int_(0))]);
  const std::size_t n = lm.n;
  if (lm.k != T)
    vm::raise(PyExc_ValueError, "one tree per class per round expected (" + std::to_string(T) +
                                    " trees, " + std::to_string(lm.k) + " leaf columns)");

  const vm::refine::ClassTargets tg = vm::refine::class_targets(y, n, T, "labels");

  vm::carray<double> p;
  if (it != 0) {
    py::object prefix = booster[py::slice(py::none(), py::int_(it), py::none())];
    py::object prob;
    if (T > 1)
      prob = vm::import_attr("scipy.special", "softmax")(
          prefix.attr("predict")(dmatrix, "output_margin"_a = true, "strict_shape"_a = true),
          "axis"_a = 1);
    else
      prob = prefix.attr("predict")(dmatrix, "strict_shape"_a = true);
    p = vm::refine::row_matrix(prob, n, T, "the prediction of the earlier rounds");
  }

  const vm::refine::LeafUpdates up = vm::refine::newton_leaf_updates(
      lm, nodes_all, it != 0 ? p.data() : nullptr, tg, hp.alpha, hp.lambda, hp.lr);

  py::object full = model_json(booster);
  py::object full_trees = trees_of(full);
  for (std::size_t i = 0; i < T; ++i) {
    py::list sc = trees[py::int_(i)][py::str("split_conditions")];
    for (int64_t leaf : leaves_all[i])
      if (up.writes[i][leaf]) sc[py::int_(leaf)] = leaf_value(up.values[i][leaf]);
    full_trees[py::int_(it * static_cast<int64_t>(T) + static_cast<int64_t>(i))]
              [py::str("split_conditions")] = sc;
  }
  load_keeping_config(booster, dump_model(full));
  return py::none();
}

// ---------------------------------------------------------------------------
// Training callback.

void callback_init(py::object self, py::object dmatrix, py::object model_params,
                   py::object n_refinement_steps, py::object is_classification) {
  self.attr("dmatrix") = dmatrix;
  self.attr("model_params") = model_params;
  self.attr("n_refinement_steps") = n_refinement_steps;
  self.attr("is_classification") = is_classification;
  vm::import_attr("xgboost.callback", "TrainingCallback").attr("__init__")(self);
}

py::none callback_after_iteration(py::object self, py::object model, py::object epoch,
                                  py::object evals_log) {
  (void)evals_log;
  // The configuration the fit itself runs with, read after the first round:
  // refinement rewrites the booster from its JSON model, which drops the
  // training parameters, and they are restored from this after every round.
  // (The estimator's parameters from before the fit are not the fit's: a
  // three-class classifier still names the binary objective there.)
  if (!py::hasattr(self, "_fit_config")) self.attr("_fit_config") = model.attr("save_config")();
  py::object steps = self.attr("n_refinement_steps");
  bool refine = steps.equal(py::str("all"));
  if (!refine)
    refine = epoch < steps && epoch < model.attr("num_boosted_rounds")();
  if (refine) {
    // Looked up at every call so that a replaced module function is honoured.
    py::object mod = vm::import(kModule);
    const char* fn = vm::truthy(self.attr("is_classification")) ? "refine_iteration_clf"
                                                                : "refine_iteration";
    mod.attr(fn)(model, self.attr("dmatrix"), "current_iteration"_a = epoch);
  }
  model.attr("load_config")(self.attr("_fit_config"));
  return py::none();
}

}  // namespace

VM_MODULE(xgb, m) {
  m.doc() = "Leaf refinement of XGBoost boosters from a reference sample.";
  py::object typing = vm::import("typing");
  m.attr("List") = typing.attr("List");
  m.attr("Union") = typing.attr("Union");
  m.attr("json") = vm::import("json");
  m.attr("np") = vm::numpy();
  m.attr("softmax") = vm::import_attr("scipy.special", "softmax");
  py::object dt = vm::import("datetime");
  m.attr("date") = dt.attr("date");
  m.attr("datetime") = dt.attr("datetime");
  m.attr("timedelta") = dt.attr("timedelta");
  m.attr("xgb") = vm::import("xgboost");

  {
    vm::ClassBuilder cb(m, "NpEncoder", py::make_tuple(vm::import("json").attr("JSONEncoder")),
                        "JSON encoder that writes numpy scalars and arrays, dates and "
                        "durations as plain JSON values.");
    cb.def("default", &np_encoder_default, py::arg("obj"));
    g_encoder = cb.ref();
    cb.finish();
  }

  m.def("get_split_conditions", &get_split_conditions, py::arg("booster"), py::arg("tree_idx"),
        "The per-node value list (split thresholds, leaf outputs) of one tree of the booster.");
  m.def("set_split_conditions", &set_split_conditions, py::arg("split_conditions"),
        py::arg("booster"), py::arg("tree_idx"), py::arg("copy") = false,
        "Replaces one tree's per-node value list; in place, or in a new booster with copy.");
  m.def("refine_iteration", &refine_iteration, py::arg("booster"), py::arg("dmatrix"),
        py::arg("current_iteration") = py::none(),
        "Refits the leaf values of one regression round from the reference matrix.");
  m.def("refine_iteration_clf", &refine_iteration_clf, py::arg("booster"), py::arg("dmatrix"),
        py::arg("current_iteration") = py::none(),
        "Refits the leaf values of the trees of one classification round (Newton step).");

  {
    vm::ClassBuilder cb(m, "RefinementCallbackXGB",
                        py::make_tuple(vm::import_attr("xgboost.callback", "TrainingCallback")),
                        "Training callback that refines the leaf values of the first rounds "
                        "from a reference matrix as they are grown.");
    cb.def_init(&callback_init, py::arg("dmatrix"), py::arg("model_params"), py::arg("n_refinement_steps") = "all",
        py::arg("is_classification") = false);
    cb.def("after_iteration", &callback_after_iteration, py::arg("model"), py::arg("epoch"),
           py::arg("evals_log"));
    cb.finish();
  }
}

// velmora.services.coreset_tree._plovenne: decision-tree training on coresets.
//
// `DTMixin` gives the decision-tree services `fit`, `grid_search` and the
// validation methods (each sets the fit flags for its `enhancement` and hands
// the rest to the tree-service base), and the trainer `_fit_internal`: plain
// training, resampling rounds that grow the first trees one at a time on
// fresh samples of the tree's nodes, and refinement of leaf values from a
// reference sample of the full data.
#include "interop/interop.hpp"
#include "interop/signed.hpp"
#include "velmora/services/_encode.hpp"
#include "velmora/services/_new_rows.hpp"
#include "velmora/services/_shared.hpp"

namespace {

using vm::ArgSpec;

// Builds the Python class `DTMixin`, which puts an `enhancement` level in front of the
// tree-service base's training and validation methods. A public call first writes the fit flags on
// the instance and settles the preprocessing stage, then goes on to the base's method, natively or
// through super(). Training itself is `fit_internal`, which takes the flags from the native entry
// or from `self.fit_params`, drops those the model's library cannot serve, and then follows one of
// three routes: resampling rounds, refinement alone or a plain fit. The class reference below has
// to be set before the public methods are added, because each wrapper keeps a copy of it.
vm::ClassRefPtr g_dtmixin;

// Tree count assumed when a model reports `n_estimators` as None; the module exports the same
// value.
constexpr long long kNEstimatorsDefault = 100;

// The mixin's methods: real signatures, Python's wording in call errors, the
// further keywords collected as `model_params`.
py::object dt_method(const char* name, std::vector<ArgSpec> specs, vm::SignedBody body, const char* doc,
                  bool model_params) {
  return vm::make_signed_method("DTMixin", name, std::move(specs), std::move(body), doc, model_params,
                                {vm::CallWording::python, "model_params"});
}

// ---------------------------------------------------------------------------
// Fit flags.

void set_fit_params(py::object self, py::dict kwargs) {
  // Created only when absent, and merged into further down, so other keys already in `fit_params`
  // survive.
  if (!py::hasattr(self, "fit_params")) self.attr("fit_params") = py::dict();
  // A call without `enhancement` counts as level 0, which switches both flags off.
  py::object e = kwargs.contains("enhancement") ? py::object(kwargs["enhancement"]) : py::int_(0);
  bool resample = false, refine = false;
  bool found = false;
  for (int level = 0; level < 4 && !found; ++level) {
    // Python equality decides, so 2.0 matches level 2 and True matches level 1. A negative result
    // means the comparison itself raised, and that Python error is passed on.
    int eq = PyObject_RichCompareBool(e.ptr(), py::int_(level).ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    if (eq) {
      found = true;
      // Level 1 gives refinement only, level 2 resampling only, level 3 both; level 0 matches too
      // but leaves both false.
      resample = level >= 2;
      refine = level == 1 || level == 3;
    }
  }
  // Raised before the update below, so a rejected level leaves the earlier flag values in place.
  if (!found)
    vm::raise(PyExc_ValueError,
              "`enhancement` must be a value from [0, 1, 2, 3], found " + std::string(py::str(e)));
  // Both keys are written even when false; otherwise a flag set by an earlier call on the same
  // service would carry over into this one.
  py::dict flags;
  flags["resample"] = py::bool_(resample);
  flags["refine"] = py::bool_(refine);
  self.attr("fit_params").attr("update")(flags);
}

// ---------------------------------------------------------------------------
// The trainer.

struct Reference {
  // The sample comes from `_get_refinement_data`; `dmatrix` is filled for XGBoost only, by
  // `settle_reference`.
  py::object X, y, w, dmatrix;
  // With resampling, the number of leading rounds that get refined; otherwise the step count
  // handed to the refinement callback.
  long long n_rounds = 0;
  // Set for classifiers only: true when the reference labels hold exactly two distinct values.
  bool binary = false;
};

// One fit that continues from `init_model`, or starts afresh when it is None. The two libraries
// name that keyword differently. Only the resampling route calls this, where `lib` can be nothing
// but "xgb" or "lgb".
py::object f_fit(const std::string& lib, py::object model, py::object X, py::object y,
                 py::object w, py::object init_model) {
  if (lib == "xgb")
    return model.attr("fit")(X, y, "sample_weight"_a = w, "xgb_model"_a = init_model);
  return model.attr("fit")(X, y, "sample_weight"_a = w, "init_model"_a = init_model);
}

const char* kMultiClassLgb = "Refinement for multi-class LGBMClassifier is not supported.";

// The trainer over bound values. A public method's native road passes
// `checked`: its `params` and `sparse_threshold` are the checked ones and the
// fit flags were read at the entry (the encoding hook's preprocessing info is
// still checked).
py::object fit_internal(std::vector<py::object>& v, py::dict& model_params, const vm::svc::Checked* checked) {
  // The positions follow the parameter list of `fit_internal_specs`, with `sparse_threshold` at
  // index 7; a change of order there must be repeated here.
  py::object self = v[0], X = v[1], y = v[2], weights = v[3], model = v[4], params = v[5],
             preprocessing_info = v[6];
  if (!checked) vm::check_dict("params", params, true);
  vm::check_dict("preprocessing_info", preprocessing_info, true);
  py::object sparse_threshold = checked ? v[7] : vm::as_float_arg(v[7]);

  // 1-3. The model, configured.
  const std::string name = py::str(vm::global("get_model_name")(model.is_none() ? self.attr("model_cls")
                                                                             : model));
  // The name comes from the given model, or from the service's `model_cls` when there is none. The
  // default has to be in `model_params` before `configured_model` receives them; a `tree_method`
  // chosen by the caller is kept, while an explicit None is treated as not given.
  if (name == "XGBRegressor" || name == "XGBClassifier") {
    if (!model_params.contains("tree_method") || model_params["tree_method"].is_none())
      model_params["tree_method"] = py::str("hist");
  }
  model = vm::svc::configured_model(self, model, model_params);
  // Boosted classifiers train on label positions: the labels of every target
  // array of this training (coreset, reference sample, resampled rounds) are
  // gathered before the first fit.
  const bool codes_labels =
      vm::truthy(py::getattr(self, "is_classification", py::bool_(false))) && vm::svc::codes_labels_for(model);
  // Starts with the coreset's labels; the reference and resampling steps below add theirs. A label
  // pushed after `settle_labels` has run would be missing from `classes`.
  std::vector<py::object> label_sources{y};
  py::object classes = py::none();
  auto settle_labels = [&]() {
    if (!codes_labels) return;
    classes = vm::svc::label_classes(label_sources);
    vm::svc::set_labels(model, classes);
  };
  // Captures `classes` by reference, so it sees the settled value; before `settle_labels` it would
  // still work with None. Without label coding the target passes through unchanged.
  auto enc = [&](py::object t) { return codes_labels ? vm::svc::encode_labels(classes, t) : t; };

  // 4-6. Flags, library and its version gates.
  bool refine = false, resample = false;
  // Flags carried by the native entry take precedence. Otherwise `fit_params` must already exist
  // on the service, though a key missing from it simply means off.
  if (checked && checked->flags) {
    refine = checked->refine;
    resample = checked->resample;
  } else {
    py::object fp = self.attr("fit_params");
    refine = vm::truthy(fp.attr("get")("refine", false));
    resample = vm::truthy(fp.attr("get")("resample", false));
  }
  // Stays "other" for any name not matched below. Such a model loses both enhancements and ends in
  // the plain fit.
  std::string lib = "other";
  bool is_clf = false;
  if (name == "XGBRegressor" || name == "XGBClassifier") {
    lib = "xgb";
    is_clf = name == "XGBClassifier";
  } else if (name == "LGBMRegressor" || name == "LGBMClassifier") {
    lib = "lgb";
    is_clf = name == "LGBMClassifier";
  } else if (name == "DecisionTreeRegressor") {
    lib = "sklearn";
  }
  py::object refiners;
  if (lib == "xgb") {
    py::object xgb = vm::import("xgboost");
    // An XGBoost older than 1.6.0 loses refinement only; resampling rounds still run.
    refine = refine && vm::version_at_least(py::str(xgb.attr("__version__")), "1.6.0");
    if (refine) refiners = vm::import("velmora.core.training.refinement.xgb");
  } else if (lib == "lgb") {
    py::object lgb = vm::import("lightgbm");
    // A LightGBM older than 3.0.0 loses both enhancements, not just refinement.
    if (!vm::version_at_least(py::str(lgb.attr("__version__")), "3.0.0")) refine = resample = false;
    if (refine) refiners = vm::import("velmora.core.training.refinement.lgb");
  } else if (lib == "sklearn") {
    // A single decision tree has no boosting rounds to grow one at a time, so only refinement can
    // remain.
    resample = false;
  } else {
    refine = resample = false;
  }

  // 7. Reference data for refinement.
  Reference ref;
  // Fetched ahead of the fits because its labels must take part in `settle_labels`.
  if (refine) {
    py::sequence r;
    // The native entry is looked up only when the arguments were already checked. Both branches
    // pass the same values, positionally here and partly by keyword below, so they have to be kept
    // in step.
    if (const vm::svc::NativeEntry* e = checked ? vm::svc::native_entry(self, "_get_refinement_data") : nullptr) {
      std::vector<py::object> rv{self, model, params, preprocessing_info, sparse_threshold};
      py::dict none;
      r = e->body(rv, none, *checked);
    } else {
      r = self.attr("_get_refinement_data")(model, params, "preprocessing_info"_a = preprocessing_info,
                                            "sparse_threshold"_a = sparse_threshold);
    }
    ref.X = r[0];
    ref.y = r[1];
    ref.w = r[2];
    py::object tree = self.attr("tree");
    // The number of refinement rounds is derived from the coreset size measured against the total
    // the tree was built from.
    py::object total = tree.attr("get_tree_sum_build_indexes")();
    py::object cs = tree.attr("_compose_coreset_size")(tree.attr("coreset_size"), total);
    ref.n_rounds = self.attr("_n_refinement_rounds")(cs, total).cast<long long>();
    if (is_clf)
      ref.binary = py::len(vm::numpy().attr("unique")(ref.y)) == 2;
    // Encoding covers only gathered labels, so a class present in the reference sample but not in
    // the coreset has to be added here.
    label_sources.push_back(ref.y);
    // A multi-class LightGBM classifier cannot be refined: refused before any fit.
    if (lib == "lgb" && is_clf && !ref.binary) vm::raise(PyExc_ValueError, kMultiClassLgb);
  }
  // The reference sample in the trained label form (once the labels are settled).
  auto settle_reference = [&]() {
    if (!refine) return;
    // Replaces the labels in place, so this must run once per training: a second run would encode
    // positions as if they were labels.
    ref.y = enc(ref.y);
    if (lib == "xgb") {
      // XGBoost refuses pandas columns of category dtype unless `enable_categorical` is set, hence
      // the look at the column types.
      bool categorical = false;
      if (py::isinstance(ref.X, vm::import("pandas").attr("DataFrame")))
        categorical = py::len(ref.X.attr("select_dtypes")("include"_a = "category")
                                  .attr("columns")) > 0;
      // Built after the labels are encoded, since the matrix takes them in at construction.
      ref.dmatrix = vm::import("xgboost").attr("DMatrix")(
          "data"_a = ref.X, "label"_a = ref.y, "weight"_a = ref.w,
          "enable_categorical"_a = categorical);
    }
  };

  // 9. Resampling rounds (boosted models only).
  if (resample) {
    py::object ne = model.attr("n_estimators");
    const long long n_estimators = ne.is_none() ? kNEstimatorsDefault : ne.cast<long long>();
    // The smaller count wins: 100 estimators and 10 resampling rounds give 10 rounds here and 90
    // trees in the closing fit; 5 estimators and 10 rounds give 5 rounds and no closing fit.
    const long long rounds =
        std::min(n_estimators, self.attr("_n_resampling_rounds")().cast<long long>());
    // Level 0 applies when `params` is None, has no `level`, or holds None for it.
    long long level = 0;
    if (!params.is_none()) {
      py::object l = params.attr("get")("level", 0);
      // The validation operations pass None for their default level.
      if (!l.is_none()) level = vm::builtins().attr("int")(l).cast<long long>();
    }
    // Each fit in the loop then adds a single boosting round to the model it continues from.
    model.attr("set_params")("n_estimators"_a = 1);
    // The model gets its own number of trees back whatever happens.
    try {
      py::object data;
      if (const vm::svc::NativeEntry* e =
              checked ? vm::svc::native_entry(self, "_get_resample_training_data") : nullptr) {
        // Positional counterpart of the keyword call below: the order is rounds, level, model,
        // params, preprocessing info, threshold.
        std::vector<py::object> rv{self, py::int_(rounds), py::int_(level), model, params, preprocessing_info,
                                   sparse_threshold};
        py::dict none;
        data = e->body(rv, none, *checked);
      } else {
        data = self.attr("_get_resample_training_data")(
            "n_iter"_a = rounds, "level"_a = level, "model"_a = model, "params"_a = params,
            "preprocessing_info"_a = preprocessing_info, "sparse_threshold"_a = sparse_threshold);
      }
      // The labels of the samples to come are added before settling, so that no later round meets
      // an unknown class.
      if (codes_labels) label_sources.push_back(data["y_unq"]);
      // The order matters: the classes are settled first, since both the reference labels and `y`
      // are encoded against them.
      settle_labels();
      settle_reference();
      // Round 0 trains on the coreset as it was passed in.
      py::object Xf = X, yf = enc(y), wf = weights;
      for (long long i = 0; i < rounds; ++i) {
        if (i > 0) {
          // Samples are therefore numbered one behind the rounds: with 3 rounds, round 1 reads
          // sample 0 and round 2 reads sample 1. Their labels arrive raw and are encoded here.
          py::sequence d = self.attr("_get_resample_iteration_data")(data, i - 1);
          Xf = d[0];
          yf = enc(d[1]);
          wf = d[2];
        }
        // The first round starts from None; later ones pass the model itself, so the trees grown
        // so far are kept and extended.
        model = f_fit(lib, model, Xf, yf, wf, i == 0 ? py::object(py::none()) : model);
        // The newest round is refined before the next one is fitted, so later trees are boosted
        // from the corrected leaf values. With 10 rounds and `n_rounds` 3, rounds 0, 1 and 2 are
        // refined.
        if (refine && i < ref.n_rounds) {
          if (lib == "xgb") {
            refiners.attr(is_clf ? "refine_iteration_clf" : "refine_iteration")(
                model.attr("get_booster")(), ref.dmatrix, "current_iteration"_a = i);
          } else {
            refiners.attr(is_clf ? "refine_iteration_clf" : "refine_iteration")(
                model.attr("booster_"), ref.X, ref.y);
          }
        }
      }
      // The remaining trees are added in one fit on the data of the last round, continuing from
      // the model. With 100 estimators and 10 rounds done, 90 are left. The return value is not
      // needed because fit updates the model itself.
      if (n_estimators - rounds > 0) {
        model.attr("set_params")("n_estimators"_a = n_estimators - rounds);
        f_fit(lib, model, Xf, yf, wf, model);
      }
    } catch (...) {
      // The count was lowered above, so it is put back before the error travels on.
      model.attr("set_params")("n_estimators"_a = n_estimators);
      throw;
    }
    model.attr("set_params")("n_estimators"_a = n_estimators);
    return model;
  }

  // Reached only without resampling, which returns above. The same order holds here: classes
  // first, then the reference sample, then the coreset's own labels.
  settle_labels();
  settle_reference();
  y = enc(y);

  // 10. Refinement alone.
  if (refine) {
    if (lib == "xgb") {
      // `get_params` is read before the callback is attached, so the parameters it receives do not
      // contain the callback itself.
      py::object cb = refiners.attr("RefinementCallbackXGB")(
          "dmatrix"_a = ref.dmatrix, "model_params"_a = model.attr("get_params")(),
          "n_refinement_steps"_a = ref.n_rounds, "is_classification"_a = is_clf);
      py::object callbacks = py::getattr(model, "callbacks", py::none());
      if (py::hasattr(model, "callbacks") && callbacks.is_none()) {
        // With no callbacks set, a new list is installed; otherwise the callback goes to the end
        // of the caller's list, which is what lets `remove_cb` take it off with a plain pop.
        model.attr("set_params")("callbacks"_a = py::list(py::make_tuple(cb)));
      } else {
        model.attr("callbacks").attr("append")(cb);
      }
      // The callback never stays on the model, also when the fit fails.
      auto remove_cb = [&]() {
        py::object lst = model.attr("callbacks");
        lst.attr("pop")();
        // An emptied list becomes None again, so the next fit finds the model without callbacks.
        if (py::len(lst) == 0) py::setattr(model, "callbacks", py::none());
      };
      try {
        model.attr("fit")("X"_a = X, "y"_a = y, "sample_weight"_a = weights);
      } catch (...) {
        remove_cb();
        throw;
      }
      remove_cb();
    } else if (lib == "lgb") {
      // LightGBM takes callbacks as an argument of fit, so nothing is stored on the model and no
      // removal is needed.
      py::object cb = refiners.attr("RefinementCallbackLGB")(
          "X"_a = ref.X, "y"_a = ref.y, "n_refinement_steps"_a = ref.n_rounds,
          "is_classification"_a = is_clf);
      model.attr("fit")("X"_a = X, "y"_a = y, "sample_weight"_a = weights,
                        "callbacks"_a = py::list(py::make_tuple(cb)));
    } else {
      // Only the scikit-learn tree gets here, as "other" has had `refine` cleared. It is fitted
      // completely first, then corrected from the weighted reference sample; the caller receives
      // what `refine_tree` returns.
      py::object refine_tree =
          vm::import("velmora.core.training.refinement.sklearn").attr("refine_tree");
      model.attr("fit")("X"_a = X, "y"_a = y, "sample_weight"_a = weights);
      return refine_tree(model, ref.X, ref.y, ref.w);
    }
    return model;
  }

  // Both flags are off here, by request or through the library gates. This is the one route that
  // adds the keywords `category_fit_kwargs` works out from the model and X.
  model.attr("fit")(X, y, "sample_weight"_a = weights, **vm::svc::category_fit_kwargs(model, X));
  return model;
}

// ---------------------------------------------------------------------------
// Public methods: flags, preprocessing stage, then the base's method.

struct PublicMethod {
  // This and `doc` are plain pointers that the wrapper keeps for later calls, so they must point
  // to string literals or other text that lives as long.
  const char* name;
  std::vector<ArgSpec> specs;    // self first, with their checks
  bool model_params;             // collects further keywords
  const char* doc;
};

// The base's method of the same name gets the values without `enhancement`,
// the fit flags and the stage: natively when it is the tree-service base's
// own (bound and checked here, once), else through super() by keyword.
void add_public(vm::ClassBuilder& cb, PublicMethod pm) {
  // Copied into the wrapper, which asks it for the class at call time rather than now.
  auto ref = g_dtmixin;
  const std::string name = pm.name;
  vm::SignedBody body = [pm, ref, name](std::vector<py::object>& v, py::dict& extra) -> py::object {
    // Positions are looked up by name because `enhancement` sits at a different place in each
    // parameter list. A name missing from the specs throws, so each public method needs
    // `enhancement`, `preprocessing_stage` and `model`.
    auto idx = [&](const char* n) {
      for (std::size_t i = 0; i < pm.specs.size(); ++i)
        if (std::string(pm.specs[i].name) == n) return i;
      throw std::logic_error(n);
    };
    py::object self = v[0];
    // Runs on each call, also for level 0, and before the flags are read for the native road.
    self.attr("_set_fit_params")("enhancement"_a = v[idx("enhancement")]);
    const std::size_t ps = idx("preprocessing_stage");
    // Overwritten in place, so both roads below pass on the settled stage.
    v[ps] = self.attr("_get_default_preprocessing_stage")(v[ps], v[idx("model")]);
    const std::size_t skip = idx("enhancement");
    if (const vm::svc::NativeEntry* e = vm::svc::native_entry(self, name.c_str(), ref->get())) {
      // Values keep their order with `enhancement` cut out: (self, a, enhancement, b) becomes
      // (self, a, b), the list the base's own method expects.
      std::vector<py::object> base;
      for (std::size_t i = 0; i < v.size(); ++i)
        if (i != skip) base.push_back(v[i]);
      vm::svc::Checked c = vm::svc::entry_flags(self);
      c.stage = v[ps];
      // A shallow copy, because the training code may add keys, as `fit_internal` does with
      // `tree_method`.
      py::dict mp = py::reinterpret_steal<py::dict>(PyDict_Copy(extra.ptr()));
      return e->body(base, mp, c);
    }
    py::dict kw;
    // Starts at 1 because super() already binds self.
    for (std::size_t i = 1; i < pm.specs.size(); ++i) {
      if (i == skip) continue;
      kw[pm.specs[i].name] = v[i];
    }
    for (auto item : extra) kw[item.first] = item.second;
    return vm::super(ref->get(), self).attr(name.c_str())(**kw);
  };
  // `telemetry` is looked up while the class is being built, so it must be bound on the module by
  // then.
  cb.raw(pm.name, vm::global("telemetry")(dt_method(pm.name, pm.specs, body, pm.doc, pm.model_params)));
}

void define_dtmixin(py::module_& m) {
  py::object mixin = vm::import("velmora.services.coreset_tree._mixin");
  vm::ClassBuilder cb(m, "DTMixin",
                      py::make_tuple(mixin.attr("ResampleMixin"), mixin.attr("RefinementMixin")),
                      "Training of the decision-tree services: fit, grid search and validation "
                      "with resampling rounds and leaf refinement (`enhancement` 0-3).");
  // Has to come before the `add_public` calls, which copy this reference.
  g_dtmixin = cb.ref();

  // One trainer behind two doors: the Python callable passes no `Checked`, so arguments are
  // checked and flags read from the service; the native body passes its `Checked` and skips that
  // work.
  cb.raw("_fit_internal",
         vm::svc::with_native(
             dt_method("_fit_internal", vm::svc::fit_internal_specs(py::float_(0.01)),
                       [](std::vector<py::object>& v, py::dict& mp) { return fit_internal(v, mp, nullptr); },
                       "Train one model on encoded coreset data, with resampling rounds or leaf "
                       "refinement when the fit flags ask for them.",
                       true),
             [](std::vector<py::object>& v, py::dict& mp, const vm::svc::Checked& c) {
               return fit_internal(v, mp, &c);
             }));
  // Takes the flags as keywords only (`enhancement`).
  py::cpp_function set_flags(
      [](py::args args, py::kwargs kwargs) {
        // The size counts self, so one positional argument is the only accepted number; a
        // positional level is refused.
        if (args.size() != 1)
          vm::raise(PyExc_TypeError, "_set_fit_params() takes 1 positional argument but " +
                                         std::to_string(args.size()) + " were given");
        set_fit_params(args[0], kwargs);
        return py::none();
      },
      py::name("_set_fit_params"));
  py::object flags = vm::signed_method(set_flags, vm::signature_of({{"self"}}, "model_params"),
                                       "_set_fit_params", "DTMixin._set_fit_params");
  flags.attr("__doc__") = py::str("Set the fit flags 'resample' and 'refine' for an enhancement level 0-3.");
  cb.raw("_set_fit_params", flags);

  // The base's parameter lists with `enhancement`, and the counts checked
  // beyond the base's checks.
  using vm::Check;
  // Adds the extra checks to the base's list first, then inserts `enhancement` (default 0, an int)
  // right after the parameter named in `after`.
  auto enhanced = [](std::vector<ArgSpec> specs, const char* after,
                     std::initializer_list<std::pair<const char*, Check>> checks) {
    specs = vm::svc::with_checks(std::move(specs), checks);
    return vm::svc::inserted_after(std::move(specs), after,
                                   {"enhancement", py::int_(0), false, Check::int_});
  };
  add_public(cb, {"fit", enhanced(vm::svc::tree_fit_specs(), "seq_to", {}), true,
                  "Train a model on the coreset of a tree level and return it. `enhancement` "
                  "0-3: none, leaf refinement, resampling rounds, both."});
  // Takes no further keywords, unlike the other public methods.
  add_public(cb, {"grid_search",
                  enhanced(vm::svc::grid_search_specs(), "sparse_threshold",
                           {{"level", Check::int_}, {"verbose", Check::int_}, {"n_jobs", Check::int_}}),
                  false,
                  "Search a parameter grid on the tree's coresets; returns the best parameters, "
                  "the scores of every combination and fold, and the refitted model when "
                  "`refit`."});
  // Shared by the three validation methods below.
  const std::initializer_list<std::pair<const char*, Check>> counts = {{"level", Check::int_},
                                                                       {"verbose", Check::int_}};
  add_public(cb, {"cross_validate", enhanced(vm::svc::cross_validate_specs(), "sparse_threshold", counts),
                  true,
                  "Cross-validate a model on the tree's coresets; returns the fold scores (and "
                  "the fold models with `return_model`)."});
  add_public(cb, {"holdout_validate",
                  enhanced(vm::svc::holdout_validate_specs(), "sparse_threshold", counts), true,
                  "Validate a model on a hold-out share of the coreset; returns the score (and "
                  "the model with `return_model`)."});
  add_public(cb, {"seq_dependent_validate",
                  enhanced(vm::svc::seq_dependent_validate_specs(), "sparse_threshold", counts), true,
                  "Train on one sequence range and validate on another; returns the score (and "
                  "the model with `return_model`)."});
  cb.finish();
}

}  // namespace

VM_MODULE(_plovenne, m) {
  m.doc() = "Decision-tree training on coresets: fit, grid search and validation with "
            "resampling and refinement enhancements.";
  // These names are bound before `define_dtmixin` runs: it needs `telemetry` while building the
  // class, and the trainer looks up `get_model_name` at each call.
  m.attr("np") = vm::import("numpy");
  m.attr("pd") = vm::import("pandas");
  m.attr("BaseEstimator") = vm::import("sklearn.base").attr("BaseEstimator");
  m.attr("get_model_name") = vm::import("velmora.services.helpers").attr("get_model_name");
  m.attr("telemetry") = vm::import("velmora.utils").attr("telemetry");
  m.attr("N_ESTIMATORS_DEFAULT") = py::int_(kNEstimatorsDefault);
  define_dtmixin(m);
}

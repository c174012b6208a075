// Validation folds on the tree's coresets, the tuning data built from them,
// and the validation and grid-search operations.
//
// A fold trains on node coresets (their rows and weights) and validates on
// other rows: in cross validation on the other nodes' kept random samples
// (else their coreset rows) with weight 1; in hold-out validation on a random
// share of one level's coreset; in sequence validation on the coreset of a
// second sequence range.
#include "_base_internal.hpp"
#include "velmora/services/_new_rows.hpp"

namespace vm::tsvc {

namespace {

// Callers of the tuning data and the grid search pass these texts themselves, and make_folds
// compares them exactly, so changing one changes the public interface. The error message at the
// end of make_folds repeats them.
const char* const kCV = "cross validation";
const char* const kHoldout = "hold-out validation";
const char* const kSeq = "seq-dependent validation";

// Four parallel arrays, with position i in each describing the same row. `y` is None for data
// without targets; the functions below that build Rows fill `w` with a float64 array.
struct Rows {
  py::object ind, X, y, w;
};

struct Fold {
  Rows train, val;
  py::list train_nodes;  // (level, index) of the tree nodes the training rows come from (cross validation)
};

py::object np_() { return numpy(); }

// Fetches rows by index and pairs them with their weights, where None means weight 1 for each row.
// The result uses the indices that the manager returned, so it can be shorter than `ind`.
Rows rows_of(py::object self, py::object ind, py::object w) {
  py::object np = np_();
  ind = np.attr("asarray")(ind);
  py::object ds = self.attr("data_manager").attr("get_by_index")(ind);
  // The manager returns the rows it holds, in the order asked; keep the
  // weights of the rows that came back.
  py::object got = np.attr("asarray")(ds.attr("ind"));
  // Realigns the weights by index when rows are missing. With ind 7, 3, 5, weights 0.7, 0.3, 0.5
  // and returned rows 7, 5: the sorted indices are 3, 5, 7, searchsorted gives positions 2 and 1,
  // and the weights sorted alike, 0.3, 0.5, 0.7, yield 0.7 and 0.5.
  if (!w.is_none() && py::len(got) != py::len(ind)) {
    py::object pos = np.attr("searchsorted")(np.attr("sort")(ind), got);
    w = np.attr("asarray")(w)[np.attr("argsort")(ind)][pos];
  }
  // Sized by the rows that came back, not by those asked for, so the arrays stay parallel.
  if (w.is_none()) w = np.attr("ones")(py::len(got));
  return {got, ds.attr("X"), ds.attr("y"), np.attr("asarray")(w, "dtype"_a = "float64")};
}

// A coreset result may lack `y`, which then becomes None; the other three entries must be there.
Rows rows_of_coreset(py::dict res) {
  return {res["ind"], res["X"], res.attr("get")("y"), np_().attr("asarray")(res["w"], "dtype"_a = "float64")};
}

// Joins the parts in order, so the rows of a part stay together in one block; tuning_data relies
// on this to find each fold again. At least one part is needed, because numpy refuses to
// concatenate an empty list.
Rows concat(const std::vector<Rows>& parts) {
  py::object np = np_();
  py::list ind, X, y, w;
  bool has_y = true;
  for (const auto& r : parts) {
    ind.append(r.ind);
    X.append(r.X);
    w.append(r.w);
    // One part without targets makes the joined `y` None, since a shorter `y` would no longer line
    // up with the rows.
    if (r.y.is_none()) has_y = false; else y.append(r.y);
  }
  return {np.attr("concatenate")(ind), np.attr("concatenate")(X), has_y ? np.attr("concatenate")(y) : py::object(py::none()),
          np.attr("concatenate")(w)};
}

// Applies the same positions to all arrays, which keeps them parallel.
Rows take(const Rows& r, py::object pos) {
  return {r.ind[pos], r.X[pos], r.y.is_none() ? r.y : py::object(r.y[pos]), r.w[pos]};
}

// Validation works on the tree under the key 'training'; a service that has trees but none with
// that key is refused.
py::object tree_or_fail(py::object self) {
  self.attr("_requires_tree")();
  py::dict trees = self.attr("trees");
  if (!trees.contains("training")) raise(PyExc_ValueError, "The service has no tree optimized for training");
  return trees["training"];
}

// Makes a fresh generator at each call, so with a fixed `random_state` the same number of rows
// gives the same hold-out split each time.
py::object rng_of(py::object self) {
  return np_().attr("random").attr("default_rng")(training_record(self).attr("random_state"));
}

// Splits the training tree's data into folds for the given method: up to five for cross validation
// and one for each of the other two. The rows are still raw here; encoding follows in encode_folds
// or tuning_data.
std::vector<Fold> make_folds(py::object self, py::object level, const std::string& method, py::object validation_size,
                             py::object seq_train_from, py::object seq_train_to, py::object seq_validate_from,
                             py::object seq_validate_to, py::object inverse_class_weight) {
  if (!validation_size.is_none()) {
    const double vs = validation_size.cast<double>();
    // Written as a negated range so that NaN is refused too. The check runs whatever the method
    // is, even where the size is not used afterwards.
    if (!(vs > 0.0 && vs < 1.0))
      raise(PyExc_ValueError, "`validation_size` must be above 0 and below 1, found " + vm::repr(validation_size));
  }
  py::object tree = tree_or_fail(self);
  py::object np = np_();
  // None counts as true, so inverse class weighting is on unless it is switched off.
  const bool icw = inverse_class_weight.is_none() ? true : truthy(inverse_class_weight);
  std::vector<Fold> folds;
  if (method == kCV) {
    const long long max_level = as_i64(tree.attr("get_max_level")());
    long long L = level.is_none() ? 1 : as_i64(level);
    if (L > max_level) L = max_level;
    py::list nodes, pairs;
    // Without a requested level the search starts at 1 and moves on until a level offers two nodes
    // or the last level is reached. If level 1 gives one node and level 2 gives two, it stops at
    // 2. A requested level is taken as it is, capped at the maximum, and the loop runs once.
    while (true) {
      auto r = unpack(tree.attr("get_all_nodes_at_some_generalised_level")(L), 4);
      nodes = py::list(r[0]);
      pairs = py::list();
      py::list lv(r[1]), ix(r[2]);
      // The level and index lists are used just when they match the nodes one to one. Otherwise
      // each node gets None as its place, and the fold then names no training nodes.
      const bool placed = py::len(lv) == py::len(nodes) && py::len(ix) == py::len(nodes);
      for (size_t i = 0; i < py::len(nodes); ++i)
        pairs.append(placed ? py::object(py::make_tuple(lv[i], ix[i])) : py::object(py::none()));
      if (!r[3].is_none()) {
        nodes.append(r[3]);
        pairs.append(py::none());  // the buffer node has no place in the levels
      }
      if (!level.is_none() || py::len(nodes) >= 2 || L >= max_level) break;
      ++L;
    }
    const size_t n = py::len(nodes);
    if (n < 2)
      raise(PyExc_ValueError,
            "cross validation needs at least 2 tree nodes; use hold-out validation or a smaller chunk_size");
    // Five folds, or one per node when there are fewer. With 7 nodes there are 5 folds and the
    // first validates on nodes 0 and 5; with 3 nodes there are 3 folds of one validation node
    // each.
    const size_t K = std::min<size_t>(5, n);
    std::vector<std::vector<size_t>> groups(K);
    for (size_t i = 0; i < n; ++i) groups[i % K].push_back(i);
    for (size_t k = 0; k < K; ++k) {
      std::vector<Rows> train, val;
      py::list train_nodes;
      for (size_t i = 0; i < n; ++i) {
        py::object node = nodes[i];
        // Each node validates in exactly one fold and trains in all others. As there are at least
        // two nodes and no more folds than nodes, neither side of a fold is without a node.
        if (i % K == k) {
          py::object sample = getattr(node, "random_sample_indexes", py::none());
          py::object ind = sample.is_none() ? py::object(node.attr("indexes")) : sample;
          val.push_back(rows_of(self, ind, py::none()));
        } else {
          train.push_back(rows_of(self, node.attr("indexes"), node.attr("weights")));
          // A node without a place still contributes its rows to the training side, but it cannot
          // be named in the list that restricts resampling.
          if (!pairs[i].is_none()) train_nodes.append(pairs[i]);
        }
      }
      folds.push_back({concat(train), concat(val), train_nodes});
    }
  } else if (method == kHoldout) {
    py::dict res = tree.attr("get_coreset")("level"_a = level.is_none() ? py::int_(0) : level,
                                            "inverse_class_weight"_a = icw);
    Rows all = rows_of_coreset(res);
    const auto n = static_cast<long long>(py::len(all.ind));
    const double vs = validation_size.cast<double>();
    long long n_val = static_cast<long long>(std::llround(vs * static_cast<double>(n)));
    // Keeps at least one row on each side when the coreset has two or more. With 10 rows and a
    // size of 0.25 the product 2.5 rounds to 3 validation rows; with 4 rows and 0.1 it rounds to 0
    // and is raised to 1.
    n_val = std::max<long long>(1, std::min<long long>(n_val, n - 1));
    py::object perm = rng_of(self).attr("permutation")(n);
    // Both parts are slices of one permutation, so no row is in both. Sorting the positions puts
    // each part back into the order of the coreset.
    py::object val_pos = np.attr("sort")(perm[py::slice(0, n_val, 1)]);
    py::object train_pos = np.attr("sort")(perm[py::slice(n_val, n, 1)]);
    folds.push_back({take(all, train_pos), take(all, val_pos), py::list()});
  } else if (method == kSeq) {
    if (self.attr("data_manager").attr("data_params").attr("seq_column").is_none())
      raise(PyExc_ValueError, "seq-dependent validation requires data_params.seq_column");
    py::object lv = level.is_none() ? py::object(py::int_(0)) : level;
    // Level and class weighting are the same for both coresets, so the sequence range is what sets
    // them apart. The validation rows keep their coreset weights, which the score then takes into
    // account.
    py::dict tr = tree.attr("get_coreset")("level"_a = lv, "inverse_class_weight"_a = icw,
                                           "seq_from"_a = seq_train_from, "seq_to"_a = seq_train_to);
    py::dict va = tree.attr("get_coreset")("level"_a = lv, "inverse_class_weight"_a = icw,
                                           "seq_from"_a = seq_validate_from, "seq_to"_a = seq_validate_to);
    folds.push_back({rows_of_coreset(tr), rows_of_coreset(va), py::list()});
  } else {
    raise(PyExc_ValueError,
          "validation_method must be one of 'cross validation', 'hold-out validation', 'seq-dependent validation'");
  }
  return folds;
}

// A set of rows after preprocessing. `pos` holds the positions, within the rows given to encode,
// of those that were kept; `ind` is reduced to the same rows, and `info` is the preprocessing
// record that came back.
struct Encoded {
  py::object X, y, w, ind, info, pos;
};

// Runs rows through the service's own preprocessing. With `pp` None no record is handed over;
// otherwise the given record goes along, which is how validation rows get the encoding of the
// training rows.
Encoded encode(py::object self, const Rows& r, py::object stage, py::object sparse_threshold, py::object pp) {
  py::dict params;
  params["preprocessing_stage"] = stage;
  py::dict kw;
  kw["params"] = params;
  kw["sparse_threshold"] = sparse_threshold;
  if (!pp.is_none()) kw["preprocessing_params"] = pp;
  py::dict out = self.attr("_prepare_encoded_data")(r.X, r.y, r.w, **kw);
  auto d = unpack(out["data"], 4);
  // The first item of `data` lists the kept positions. If rows 0, 2 and 3 of four survive, the
  // indices at those positions are picked, so `ind` still matches the encoded `X` row by row.
  return {d[1], d[2], d[3], np_().attr("asarray")(r.ind)[d[0]], out["preprocessing_info"], d[0]};
}

struct EncodedFold {
  Encoded train, val;
  py::list train_nodes;
};

// The training side has to be encoded first, because its record is the input for the validation
// side. Both sides thus get the same columns, and the validation rows do not shape the record.
std::vector<EncodedFold> encode_folds(py::object self, const std::vector<Fold>& folds, py::object stage,
                                      py::object st) {
  std::vector<EncodedFold> out;
  for (const auto& f : folds) {
    Encoded tr = encode(self, f.train, stage, st, py::none());
    py::object pp = vm::global("PreprocessingParams").attr("from_dict")(tr.info);
    Encoded va = encode(self, f.val, stage, st, pp);
    out.push_back({tr, va, f.train_nodes});
  }
  return out;
}

// A scorer given by name must be one scikit-learn knows: checked before any
// fold is built or model trained, so a typo costs no training time and
// gives no silent empty result.
void check_scoring_name(py::object scoring) {
  // None, callables and other objects pass here and are left for check_scoring to judge later.
  if (!is_exact_str(scoring)) return;
  py::list names(import_attr("sklearn.metrics", "get_scorer_names")());
  if (names.contains(scoring)) return;
  std::string valid;
  for (size_t i = 0; i < py::len(names); ++i) valid += (i ? ", " : "") + std::string(py::str(names[i]));
  raise(PyExc_ValueError, "`scoring` " + vm::repr(scoring) + " is not a scorer name; the valid names are: " + valid);
}

// True when the model's own score takes a sample_weight keyword (or any
// keyword); a signature that cannot be read counts as taking it.
bool score_takes_weights(py::object model) {
  try {
    // inspect.signature reports a callable it cannot read with ValueError or TypeError, which
    // count as taking weights. Other errors, such as a model that has no score method, go on to
    // the caller.
    py::object params = import_attr("inspect", "signature")(model.attr("score")).attr("parameters");
    if (params.contains("sample_weight")) return true;
    py::object var_kw = import_attr("inspect", "Parameter").attr("VAR_KEYWORD");
    for (py::handle p : params.attr("values")())
      if (py::object(p.attr("kind")).equal(var_kw)) return true;
    return false;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    return true;
  }
}

// WPCA and WSVD score rows by minus the Frobenius norm of what their
// components leave unexplained, and that score takes no weights. On weighted
// rows each row's squared residual counts as often as its weight, as the
// rows count in their fit; with all weights 1 this is their own score.
py::object weighted_residual_score(py::object model, py::object X, py::object w) {
  py::object np = np_();
  py::object R;
  // The two classes rebuild the rows differently: WSVD multiplies its prediction by its `model`
  // matrix, while WPCA transforms the rows and transforms them back.
  if (py::isinstance(model, import_attr("velmora.core.sklearn_extra", "WSVD"))) {
    R = X - model.attr("predict")(X).attr("dot")(model.attr("model"));
  } else {
    if (!is_sparse(X)) X = np.attr("asarray")(X, "dtype"_a = np.attr("float64"));
    R = X - model.attr("inverse_transform")(model.attr("transform")(X));
  }
  // The root is used because the norm squares each entry. A row with residual 3, 4 and weight 4 is
  // scaled to 6, 8 and adds 100 to the sum of squares, which is 4 times its own 25.
  py::object sw = np.attr("sqrt")(np.attr("asarray")(w, "dtype"_a = np.attr("float64")).attr("ravel")());
  R = np.attr("asarray")(R) * sw.attr("reshape")(-1, 1);
  // Negated so that a smaller residual gives a higher score, as scikit-learn expects of a score.
  return -np.attr("linalg").attr("norm")(R);
}

// Scores a fitted model on encoded validation rows. It first settles whether the weights matter,
// then whether the model's own score can take them, and passes `sample_weight` just in the
// remaining case.
py::object score(py::object model, py::object scoring, const Encoded& val) {
  py::object scorer = import_attr("sklearn.metrics", "check_scoring")(model, "scoring"_a = scoring);
  py::object np = np_();
  py::object w = val.w;
  // A model trained on label positions is scored on them.
  py::object y = svc::encode_labels(svc::labels_of(model), val.y);
  // Weights that are all 1 would not change a weighted mean, so the plain call is made; this also
  // lets scorers work that do not accept the keyword.
  if (w.is_none() || truthy(np.attr("all")(np.attr("equal")(w, 1)))) return scorer(model, val.X, y);
  // The model's own score, where it takes no weights: the weighted residual
  // form for WPCA and WSVD, else the score without weights.
  if (scoring.is_none() && !score_takes_weights(model)) {
    if (py::isinstance(model, import_attr("velmora.core.sklearn_extra", "WPCA")) ||
        py::isinstance(model, import_attr("velmora.core.sklearn_extra", "WSVD")))
      return weighted_residual_score(model, val.X, w);
    return scorer(model, val.X, y);
  }
  return scorer(model, val.X, y, "sample_weight"_a = w);
}

// Resampling and refinement of a cross-validation fold draw from the fold's
// training nodes only: the validation nodes stay unseen.
struct TrainingNodes {
  // Holds the service's `fit_params` mapping itself, so the entry set here is visible to the
  // fitting code for as long as this guard lives.
  py::object fp;
  bool set = false;
  TrainingNodes(py::object self, const py::list& nodes) {
    // Hold-out and sequence folds carry an empty list, and a service may have no `fit_params`; in
    // both cases the guard does nothing, and neither does its destructor.
    if (py::len(nodes) == 0 || !py::hasattr(self, "fit_params")) return;
    fp = self.attr("fit_params");
    fp["training_nodes_levels_indexes"] = nodes;
    set = true;
  }
  ~TrainingNodes() {
    if (!set) return;
    PyObject *type, *value, *tb;
    // Sets aside any Python error that is already pending, since the deletion below must neither
    // run with it nor replace it. The plain C calls are used because an exception thrown from a
    // destructor would end the program.
    PyErr_Fetch(&type, &value, &tb);
    // A failed deletion, for instance because the entry is already gone, is cleared silently.
    if (PyDict_Check(fp.ptr()) && PyDict_DelItemString(fp.ptr(), "training_nodes_levels_indexes") < 0) PyErr_Clear();
    PyErr_Restore(type, value, tb);
  }
};

// Fits one model on one encoded training set through the service's internal fit. The level and
// stage are passed along as parameters, together with the record of the encoding that these rows
// have already been through.
py::object train(py::object self, const Encoded& tr, py::object model, py::object level, py::object stage,
                 py::object st, py::dict model_params, const svc::Checked& checked) {
  // clone gives an unfitted copy with the same settings, so folds and parameter combinations do
  // not share fitted state and the caller's model stays untouched. None is passed on for the
  // internal fit to resolve.
  py::object m = model.is_none() ? model : import_attr("sklearn.base", "clone")(model);
  py::dict params;
  params["level"] = level;
  params["preprocessing_stage"] = stage;
  py::dict info = tr.info.is_none() ? py::dict() : py::dict(tr.info);
  return svc::call_fit_internal(self, tr.X, tr.y, tr.w, m, params, info, st, model_params, &checked);
}

// The stage the public method computed, else the service's default for it.
py::object stage_of(py::object self, py::object stage, py::object model, const svc::Checked& checked) {
  if (checked.stage) return checked.stage;
  return self.attr("_get_default_preprocessing_stage")(stage, model);
}

// Common body of the three validate methods. Their argument lists differ at the front, so the
// positions of the level and the model are passed in, and the remaining options are read relative
// to the model.
py::object validate_one(py::object self, const std::string& method, std::vector<py::object>& v, size_t i_level,
                        py::object validation_size, py::object seq[4], size_t i_model, py::dict& model_params,
                        bool many, const svc::Checked& checked) {
  // v: self, ..., model, scoring, return_model, verbose, preprocessing_stage, sparse_threshold
  py::object level = v[i_level];
  py::object model = v[i_model], scoring = v[i_model + 1], return_model = v[i_model + 2];
  py::object stage = stage_of(self, v[i_model + 4], model, checked);
  py::object st = v[i_model + 5];
  check_scoring_name(scoring);
  auto folds = make_folds(self, level, method, validation_size, seq[0], seq[1], seq[2], seq[3], py::none());
  auto enc = encode_folds(self, folds, stage, st);
  py::list scores, models;
  for (const auto& f : enc) {
    py::object m;
    {
      // The inner block ends the guard right after training, so the fold's node list is gone from
      // `fit_params` before the model is scored.
      TrainingNodes guard(self, f.train_nodes);
      m = train(self, f.train, model, level, stage, st, model_params, checked);
    }
    scores.append(score(m, scoring, f.val));
    models.append(m);
  }
  // Cross validation returns lists with one entry per fold. The other two methods make exactly one
  // fold, so its score and model are returned on their own.
  py::object s = many ? py::object(scores) : py::object(scores[0]);
  if (truthy(return_model)) return py::make_tuple(s, many ? py::object(models) : py::object(models[0]));
  return s;
}

// Puts the folds into a single matrix that an external search can use: the training rows of all
// folds first, then all validation rows, with a splitter of positions. In cross validation a row
// repeats: with 3 nodes of 100 rows, each trains in 2 folds, so the training block has 600 rows
// before preprocessing removes any.
py::dict tuning_data(py::object self, py::object level, py::object method, py::object stage, py::object st,
                     py::object validation_size, py::object stf, py::object stt, py::object svf, py::object svt,
                     py::object inverse_class_weight, py::object as_df) {
  py::object np = np_();
  auto folds = make_folds(self, level, std::string(py::str(method)), validation_size, stf, stt, svf, svt,
                          inverse_class_weight);
  std::vector<Rows> trains, vals;
  for (const auto& f : folds) {
    trains.push_back(f.train);
    vals.push_back(f.val);
  }
  Rows all_train = concat(trains), all_val = concat(vals);
  if (stage.is_none()) stage = py::str("user");
  Encoded tr = encode(self, all_train, stage, st, py::none());
  // For the 'auto' stage the validation rows must be encoded with the record from the training
  // rows, or the two blocks could differ in their columns and not stack.
  py::object pp = std::string(py::str(stage)) == "auto" ? vm::global("PreprocessingParams").attr("from_dict")(tr.info)
                                                         : py::object(py::none());
  Encoded va = encode(self, all_val, stage, st, pp);
  // Positions of each fold's rows in the joined matrix (rows the
  // preprocessing removed are left out).
  auto spans_of = [&](const std::vector<Rows>& parts) {
    std::vector<py::object> out;
    // Gives each part its range of positions in the joined input. Parts of 200 and 150 rows get 0
    // to 199 and 200 to 349.
    long long start = 0;
    for (const auto& r : parts) {
      const long long len = static_cast<long long>(py::len(r.ind));
      out.push_back(np.attr("arange")(start, start + len));
      start += len;
    }
    return out;
  };
  auto train_spans = spans_of(trains);
  auto val_spans = spans_of(vals);
  // Counted after encoding, because the validation block starts behind the training rows that were
  // kept.
  const long long n_train = static_cast<long long>(py::len(tr.ind));
  // Rows of a fold that the encoding removed: map the joined positions.
  auto remap = [&](py::object kept_pos, py::object span, long long base) {
    // Translates a fold's positions before encoding into positions after it. With kept positions
    // 0, 2, 3, 5 and the span 3, 4, 5, the mask is true at places 2 and 3; a base of 4 shifts
    // these to 6 and 7. Row 4 was removed and simply does not appear.
    py::object mask = np.attr("isin")(kept_pos, span);
    return np.attr("flatnonzero")(mask) + py::int_(base);
  };
  py::object tr_kept = np.attr("asarray")(tr.pos), va_kept = np.attr("asarray")(va.pos);
  py::list folds_out;
  for (size_t k = 0; k < folds.size(); ++k) {
    py::object t = remap(tr_kept, train_spans[k], 0);
    py::object vv = remap(va_kept, val_spans[k], n_train);
    folds_out.append(py::make_tuple(t, vv));
  }
  py::object sparse = import_attr("scipy.sparse", "issparse");
  py::object X;
  // One sparse side is enough to stack both as sparse. The CSR form is needed because the
  // splitter's positions select rows.
  if (truthy(sparse(tr.X)) || truthy(sparse(va.X)))
    X = import_attr("scipy.sparse", "vstack")(py::make_tuple(tr.X, va.X)).attr("tocsr")();
  else
    X = np.attr("concatenate")(py::make_tuple(tr.X, va.X));
  py::dict out;
  out["ind"] = np.attr("concatenate")(py::make_tuple(tr.ind, va.ind));
  out["y"] = tr.y.is_none() ? py::object(py::none()) : np.attr("concatenate")(py::make_tuple(tr.y, va.y));
  out["w"] = np.attr("concatenate")(py::make_tuple(tr.w, va.w));
  out["splitter"] = vm::global("FoldIterator")(folds_out);
  py::dict mp;
  py::object cw = getattr(training_record(self), "class_weight", py::none());
  // The class weight is passed to the model just when one is set and inverse weighting is on, with
  // None again counting as on.
  if (!cw.is_none() && (inverse_class_weight.is_none() || truthy(inverse_class_weight))) mp["class_weight"] = cw;
  out["model_params"] = mp;
  if (truthy(as_df)) {
    if (truthy(sparse(X))) X = X.attr("toarray")();
    py::object names = py::none();
    // When encoding changed the number of columns, the original feature names no longer fit, and
    // the columns are called f0, f1, f2 and so on. With an equal number, None is passed as the
    // names.
    if (X.attr("shape")[py::int_(1)].cast<long long>() != static_cast<long long>(py::len(self.attr("data_manager").attr("data_params").attr("features"))))
      names = py::list(import_attr("builtins", "map")(py::str("f{}").attr("format"),
                                                      np.attr("arange")(X.attr("shape")[py::int_(1)]).attr("tolist")()));
    X = self.attr("_set_df_dtypes")(X, py::none(), names);
  }
  out["X"] = X;
  return out;
}

// Scores each parameter combination on each fold, ranks the combinations by mean score and, with
// `refit`, fits the service with the best one. The positions in `v` follow grid_search_specs, so
// that list and these reads must change together.
py::object grid_search(std::vector<py::object>& v, py::dict&, const svc::Checked& checked) {
  py::object self = v[0];
  py::object param_grid = v[1], level = v[2], method = v[3], model = v[4], scoring = v[5], refit = v[6];
  py::object stage = stage_of(self, v[8], model, checked);
  py::object st = v[9];
  py::object error_score = v[10], validation_size = v[11];
  py::object n_jobs = v[16];
  svc::check_n_jobs_value(n_jobs, true);
  check_scoring_name(scoring);
  auto folds = make_folds(self, level, py::str(method), validation_size, v[12], v[13], v[14], v[15], py::none());
  // Folds are built and encoded once and then shared by all combinations, so the scores in a fold
  // column rest on the same rows.
  auto enc = encode_folds(self, folds, stage, st);
  py::list combos(import_attr("sklearn.model_selection", "ParameterGrid")(param_grid));
  const size_t nc = py::len(combos);
  // One line per combination and one column per fold.
  std::vector<std::vector<py::object>> table(nc, std::vector<py::object>(enc.size()));
  const bool raise_errors = is_exact_str(error_score) && std::string(py::str(error_score)) == "raise";
  for (size_t k = 0; k < enc.size(); ++k) {
    const EncodedFold& f = enc[k];
    // Trains and scores one combination on the current fold. It refers to variables of this loop
    // pass, so it must not outlive it; the parallel branch waits for its jobs before the pass
    // ends.
    auto run = [&, k](py::object combo) -> py::object {
      try {
        py::object m;
        {
          TrainingNodes guard(self, f.train_nodes);
          m = train(self, f.train, model, level, stage, st, py::dict(combo), checked);
        }
        return score(m, scoring, f.val);
      } catch (py::error_already_set& e) {
        // Scoring is inside the try as well, so a failed score is handled like a failed fit:
        // raised again for 'raise', otherwise turned into a warning and `error_score` in the
        // table.
        if (raise_errors) throw;
        import("warnings").attr("warn")("Fitting failed for " + vm::repr(combo) + ": " + std::string(py::str(e.value())),
                                        import_attr("sklearn.exceptions", "FitFailedWarning"));
        return error_score;
      }
    };
    if (!n_jobs.is_none() && as_i64(n_jobs) != 1 && nc > 1) {
      py::object joblib = vm::global("joblib");
      py::cpp_function f_run([run](py::object combo) { return run(combo); });
      py::list jobs;
      for (auto c : combos) jobs.append(joblib.attr("delayed")(f_run)(c));
      // Threads let the jobs use the encoded folds in memory without copying them to other
      // processes. joblib returns results in the order of the jobs, so entry c belongs to
      // combination c.
      py::list res = joblib.attr("Parallel")("n_jobs"_a = n_jobs, "prefer"_a = "threads")(jobs);
      for (size_t c = 0; c < nc; ++c) table[c][k] = res[c];
    } else {
      for (size_t c = 0; c < nc; ++c) table[c][k] = run(combos[c]);
    }
  }
  py::object np = np_();
  py::dict cols;
  py::list params_col, mean_col;
  for (size_t c = 0; c < nc; ++c) params_col.append(combos[c]);
  cols["params"] = params_col;
  for (size_t k = 0; k < enc.size(); ++k) {
    py::list col;
    for (size_t c = 0; c < nc; ++c) col.append(table[c][k]);
    cols[py::str("fold_" + std::to_string(k))] = col;
  }
  // Stays negative until a combination with a usable mean is found, so the starting value of
  // `best_score` is not compared with anything.
  long long best = -1;
  double best_score = 0;
  for (size_t c = 0; c < nc; ++c) {
    py::list row;
    for (size_t k = 0; k < enc.size(); ++k) row.append(table[c][k]);
    // An `error_score` of NaN in one fold makes the whole mean NaN, and the combination cannot
    // win. A numeric `error_score` is averaged in like any other score.
    py::object mean = np.attr("mean")(np.attr("asarray")(row, "dtype"_a = "float64"));
    mean_col.append(mean);
    const double m = mean.cast<double>();
    // The first usable mean is accepted even if it is negative, as with scorers that negate a
    // loss. The comparison is strict, so ties keep the earlier one: means of 0.7, 0.9 and 0.9
    // choose the second combination.
    if (!std::isnan(m) && (best < 0 || m > best_score)) {
      best = static_cast<long long>(c);
      best_score = m;
    }
  }
  cols["mean_score"] = mean_col;
  py::object frame = import_attr("pandas", "DataFrame")(cols);
  // If no combination has a usable mean the best parameters are empty, and a refit then runs
  // without any parameter changes.
  py::object best_params = best < 0 ? py::object(py::dict()) : py::object(py::dict(combos[best]));
  if (truthy(refit)) {
    // The refit uses level 0 when no level was given, although cross-validation folds start their
    // search at level 1.
    py::object refit_level = level.is_none() ? py::object(py::int_(0)) : level;
    py::object fitted;
    // Where a native `_fit` is registered, it is called directly with the flags already read for
    // this call. The Python call below passes the same values by name, so a change to one branch
    // belongs in the other too.
    if (const svc::NativeEntry* e = svc::native_entry(self, "_fit")) {
      std::vector<py::object> fv{self, model, py::dict(best_params), training_record(self), st};
      py::dict params;
      params["level"] = refit_level;
      params["preprocessing_stage"] = stage;
      fitted = e->body(fv, params, checked);
    } else {
      fitted = self.attr("_fit")("model"_a = model, "model_params"_a = py::dict(best_params),
                                 "coreset_params"_a = training_record(self), "sparse_threshold"_a = st,
                                 "level"_a = refit_level, "preprocessing_stage"_a = stage);
    }
    return py::make_tuple(best_params, frame, fitted);
  }
  return py::make_tuple(best_params, frame);
}

}  // namespace

// Binds the tuning data methods and the four public validation methods. Both groups offer a Python
// entry and a native one that share the same body.
void add_validation_members(ClassBuilder& cb) {
  const std::vector<ArgSpec> tuning = svc::tuning_data_specs();
  auto tuning_body = [](std::vector<py::object>& v) -> py::object {
    // Unpacks by position, so the order of tuning_data_specs must stay the order of the parameters
    // of tuning_data.
    return tuning_data(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11]);
  };
  // The public methods pass their checked values natively (in the order of
  // the list both share).
  cb.raw("_get_hyperparameter_tuning_data",
         svc::with_native(method("_get_hyperparameter_tuning_data", svc::conversions_only(tuning),
                                 [tuning_body](std::vector<py::object>& v, py::dict&) { return tuning_body(v); }),
                          [tuning_body](std::vector<py::object>& v, py::dict&, const svc::Checked&) {
                            return tuning_body(v);
                          }));
  cb.raw("get_hyperparameter_tuning_data",
         telemetry_wrap(method(
             "get_hyperparameter_tuning_data", tuning,
             [](std::vector<py::object>& v, py::dict&) { return svc::call_tuning_data(v, false); },
             "Training and validation data for hyperparameter tuning: a dict with ind, X, y, w, splitter (a fold "
             "iterator over X) and model_params.")));

  // Each public method reads the fit flags at its call; a mixin's public
  // method that has done so (and computed the stage) reaches the body
  // natively.
  auto public_method = [&cb](const char* name, std::vector<ArgSpec> params, svc::CheckedBody body, const char* doc,
                             bool var_keyword) {
    // The Python entry reads the flags from the service itself, while the native entry below
    // receives them from its caller. The lambda takes its copy of `body` here, before the last
    // line moves it away; swapping the two would leave the Python entry with an empty function.
    py::object m = telemetry_wrap(method(
        name, std::move(params),
        [body](std::vector<py::object>& v, py::dict& extra) { return body(v, extra, svc::entry_flags(v[0])); },
        doc, var_keyword));
    cb.raw(name, svc::with_native(m, std::move(body)));
  };
  public_method("grid_search", svc::grid_search_specs(), &grid_search,
                "Searches a parameter grid on the tree's coresets: (best parameters, scores per combination and "
                "fold[, refitted model]).",
                false);
  public_method("cross_validate", svc::cross_validate_specs(),
                [](std::vector<py::object>& v, py::dict& mp, const svc::Checked& c) -> py::object {
                  py::object none[4] = {py::none(), py::none(), py::none(), py::none()};
                  // The size of 0.2 just satisfies the range check in make_folds; cross validation
                  // does not use it. Extra keyword arguments arrive in `mp` and become model
                  // parameters.
                  return validate_one(v[0], kCV, v, 1, py::float_(0.2), none, 2, mp, true, c);
                },
                "Cross-validates a model on the tree's coresets: the fold scores [, the fold models].", true);
  public_method("holdout_validate", svc::holdout_validate_specs(),
                [](std::vector<py::object>& v, py::dict& mp, const svc::Checked& c) -> py::object {
                  py::object none[4] = {py::none(), py::none(), py::none(), py::none()};
                  // The validation size stands between level and model in this signature, so the
                  // model is at position 3.
                  return validate_one(v[0], kHoldout, v, 1, v[2], none, 3, mp, false, c);
                },
                "Validates a model on a hold-out share of a level's coreset: the score [, the model].", true);
  public_method("seq_dependent_validate", svc::seq_dependent_validate_specs(),
                [](std::vector<py::object>& v, py::dict& mp, const svc::Checked& c) -> py::object {
                  // The four values are the start and end of the training range followed by those
                  // of the validation range, the order in which validate_one hands them to
                  // make_folds. They push the model to position 6.
                  py::object seq[4] = {v[2], v[3], v[4], v[5]};
                  return validate_one(v[0], kSeq, v, 1, py::float_(0.2), seq, 6, mp, false, c);
                },
                "Trains on one sequence range and validates on another: the score [, the model].", true);
}

}  // namespace vm::tsvc

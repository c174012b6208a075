// CoresetTree.explain: which leaf fits one unlabelled row best according to
// the node models, found by descending from every head of the tree along the
// best-scoring child, with a readable account of every score on the way.
#include "tree__presentation.hpp"

namespace vm::tree {

namespace {

using pres::spaces;
using pres::str_of;

// Explains which leaf suits a single row by scoring node models with a function the caller
// supplies. The heads are gathered by the tree walks, and from each one the descent follows the
// best-scoring child until it reaches a leaf or the buffer. The leaf scores found this way are
// then compared across heads. Failures travel in the same slot as scores, as codes that the text
// step recognises by being below zero, so one bad model does not end the run.
constexpr int kIndent = 10;

py::object scoring_fail_codes() {
  return vm::import("velmora.core.tree.common").attr("ScoringFailCodes");
}

// Returns the code of a named failure, which then takes the place of a score.
py::object fail_code(const char* member) {
  return scoring_fail_codes().attr(member).attr("code");
}

// Position of the best score: the first maximum. A NaN score counts as a
// failed score and never wins; when every score is NaN the first is taken.
size_t best_position(const std::vector<py::object>& scores) {
  if (scores.empty()) vm::raise(PyExc_ValueError, "attempt to get argmax of an empty sequence");
  // -1 means that no usable score has been seen, which lets the first number win even when it is
  // negative.
  long best = -1;
  double best_value = 0.0;
  for (size_t i = 0; i < scores.size(); ++i) {
    const double v = vm::as_f64(scores[i]);
    if (std::isnan(v)) continue;
    if (best < 0 || v > best_value) {
      best = static_cast<long>(i);
      best_value = v;
    }
  }
  return best < 0 ? 0 : static_cast<size_t>(best);
}

// Returns (score, None) on success and (failure code, detail) otherwise. Accepted scores run from
// 0 to 1, both included; 1.3 gives the "too high" code with "1.3" as detail.
py::tuple score_model(py::object X, py::object node, py::object fn) {
  py::object model = node.attr("model");
  if (model.is_none()) return py::make_tuple(fail_code("train_model_absent"), node.attr("model_err"));
  try {
    py::object score = fn(X, model);
    py::int_ zero(0), one(1);
    // The comparison returns -1 when Python raises, for instance on an array with several
    // elements. Throwing inside the try turns that into the "call failed" code. NaN passes both
    // range tests and is returned as a score.
    const int low = PyObject_RichCompareBool(score.ptr(), zero.ptr(), Py_LT);
    if (low < 0) throw py::error_already_set();
    if (low == 1) return py::make_tuple(fail_code("function_score_too_low"), py::str(score));
    const int high = PyObject_RichCompareBool(score.ptr(), one.ptr(), Py_GT);
    if (high < 0) throw py::error_already_set();
    if (high == 1) return py::make_tuple(fail_code("function_score_too_high"), py::str(score));
    return py::make_tuple(score, py::none());
  } catch (py::error_already_set& e) {
    // Failures of the caller's scoring function become a failure code; an
    // interruption or exit is not a scoring failure and passes on.
    if (!e.matches(PyExc_Exception)) throw;
    return py::make_tuple(fail_code("function_call_failed"), py::str(e.value()));
  }
}

py::str score_str(py::object score, py::object e_str) {
  // PyNumber_Float returns a new reference, so it is stolen rather than borrowed; borrowing would
  // leak it.
  py::float_ value(py::reinterpret_steal<py::object>([&] {
    PyObject* f = PyNumber_Float(score.ptr());
    if (!f) throw py::error_already_set();
    return f;
  }()));
  vm::check_str("e_str", e_str, true);
  const double v = value.cast<double>();
  // Negative values are looked up as failure codes and followed by the detail, if there is one.
  // Other values, NaN included, are shown as "score=0.75" and the like, and the detail is ignored.
  if (v < 0) {
    py::object messages = scoring_fail_codes().attr("code_to_message");
    std::string s = str_of(messages[py::int_(static_cast<long long>(v))]);
    if (!e_str.is_none()) s += ": " + str_of(e_str);
    return py::str(s);
  }
  return py::str("score=" + vm::repr(value));
}

// Returns (score, leaf key, text) for the leaf the descent ends in, so the score belongs to that
// leaf and not to the starting node.
py::tuple explain_node(py::object self, py::object node_level, py::object node_idx, py::object X,
                       py::object fn, py::object precomputed_score) {
  vm::check_int("node_level", node_level);
  vm::check_int("node_idx", node_idx);
  const long long L = vm::as_i64(node_level), I = vm::as_i64(node_idx);
  std::string prefix = spaces(kIndent * L) + "chosen node [" + str_of(node_level) + "." +
                       str_of(self.attr("_node_idx_str")(node_idx)) + "]: ";
  py::tuple key = py::make_tuple(node_level, node_idx);

  // The buffer node has no place in the level lists and no children, so it is scored directly and
  // ends the descent.
  if (I < 0) {
    py::object buffer_node = self.attr("_get_or_create_buffer_node")();
    if (buffer_node.is_none())
      vm::raise(PyExc_ValueError, "Buffer present but buffer node could not be provided");
    py::tuple sd = self.attr("_score_model")(X, buffer_node, fn);
    return py::make_tuple(sd[0], key,
                          py::str(prefix + str_of(self.attr("_score_str")(sd[0], sd[1])) +
                                  " (buffer)"));
  }

  py::object node = self.attr("_get_node")(node_level, node_idx, true);
  py::object children = self.attr("get_children")(node_level, node_idx, "root_zero"_a = true);
  const size_t n_children = py::len(children);
  // A leaf is scored here even when its father passed a precomputed score, so the scoring function
  // runs on it a second time.
  if (n_children == 0) {
    py::tuple sd = self.attr("_score_model")(X, node, fn);
    return py::make_tuple(sd[0], key,
                          py::str(prefix + str_of(self.attr("_score_str")(sd[0], sd[1])) +
                                  " (leaf)"));
  }

  // A score handed down by the father saves a second call for an inner node. It comes without its
  // detail, which the "evaluating node" line above has already shown.
  py::object score = precomputed_score, detail = py::none();
  if (score.is_none()) {
    py::tuple sd = self.attr("_score_model")(X, node, fn);
    score = sd[0];
    detail = sd[1];
  }
  std::string text = prefix + str_of(self.attr("_score_str")(score, detail));
  const long long cl = L + 1;
  const long long lf = vm::as_i64(self.attr("leaf_factor"));
  std::vector<long long> child_idx;
  std::vector<py::object> child_scores;
  for (size_t c = 0; c < n_children; ++c) {
    // Same numbering as in the tree walk: with leaf_factor 2, node (1, 3) scores (2, 6) and (2,
    // 7). If these give 0.4 and 0.9, the descent goes on at (2, 7).
    const long long ci = I * lf + static_cast<long long>(c);
    py::object child = self.attr("_get_node")(py::int_(cl), py::int_(ci), true);
    py::tuple sd = self.attr("_score_model")(X, child, fn);
    text += "\n" + spaces(kIndent * cl) + "evaluating node [" + std::to_string(cl) + "." +
            std::to_string(ci) + "]: " + str_of(self.attr("_score_str")(sd[0], sd[1]));
    child_idx.push_back(ci);
    child_scores.push_back(sd[0]);
  }
  const size_t best = best_position(child_scores);
  py::tuple res = self.attr("_explain_node")(py::int_(cl), py::int_(child_idx[best]), X, fn,
                                             "precomputed_score"_a = child_scores[best]);
  // The father's text comes before the child's, so the account reads from the head down.
  return py::make_tuple(res[0], res[1], py::str(text + "\n" + str_of(res[2])));
}

py::tuple explain_impl(py::object self, py::object X, py::object fn) {
  // The three checks come before any walk or scoring, so an unsupported tree, a missing function
  // or a wrong number of rows ends in ValueError without the function being called.
  if (!vm::truthy(self.attr("model_train_function")))
    vm::raise(PyExc_ValueError, "Tree is not supporting explainability feature");
  if (fn.is_none() || !vm::truthy(fn))
    vm::raise(PyExc_ValueError, "Model scoring function is not provided");
  if (X.is_none() || py::len(X) != 1)
    vm::raise(PyExc_ValueError, "X is expected to contain only one sample");

  // Only the heads are needed, so the walks get no lines and no graph. The first must run before
  // the others, which add to its dict.
  py::tuple tr = self.attr("_traverse_tree")();
  py::object heads = tr[1];
  self.attr("_traverse_orphans")("heads"_a = heads);
  self.attr("_traverse_buffer")("heads"_a = heads);

  std::vector<std::string> head_levels, head_idx;
  std::vector<py::object> head_scores, head_leaves;
  std::vector<std::string> lines{"---------- Explanation Start ----------"};
  // The dict keeps insertion order: root, orphans from the top down, then the buffer. Equal scores
  // therefore go to the earlier head.
  for (py::handle k : heads) {
    py::tuple key = py::reinterpret_borrow<py::tuple>(k);
    py::tuple res = self.attr("_explain_node")(key[0], key[1], X, fn);
    head_levels.push_back(str_of(key[0]));
    head_idx.push_back(str_of(self.attr("_node_idx_str")(key[1])));
    head_scores.push_back(res[0]);
    head_leaves.push_back(res[1]);
    lines.push_back("==> Explaining head [" + head_levels.back() + "." + head_idx.back() + "]:");
    lines.push_back(str_of(res[2]) + "\n");
  }
  // Raises ValueError if the tree has no heads at all.
  const size_t best = best_position(head_scores);
  py::tuple leaf = head_leaves[best];
  lines.push_back("Selected head: [" + head_levels[best] + "." + head_idx[best] + "]");
  lines.push_back("Selected leaf: [" + str_of(leaf[0]) + "." +
                  str_of(self.attr("_node_idx_str")(leaf[1])) + "]");
  py::object s = head_scores[best];
  // The reported score is never below 0. If the best result is a failure code or NaN, the
  // comparison is not true and 0 is returned, while the leaf is still named.
  const int positive = PyObject_RichCompareBool(s.ptr(), py::int_(0).ptr(), Py_GT);
  if (positive < 0) throw py::error_already_set();
  py::object S = positive == 1 ? s : py::object(py::int_(0));
  lines.push_back("Best score: " + str_of(S));
  lines.push_back("---------- Explanation End ----------");
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return py::make_tuple(S, leaf, py::str(text));
}

// The conversion to an array comes first, because the check for a single row counts the entries of
// the converted X.
py::tuple explain(py::object self, py::object X, py::object fn) {
  X = vm::import("velmora.core.common").attr("to_ndarray")(X);
  py::tuple res = self.attr("_explain")(X, fn);
  py::tuple leaf = res[1];
  py::object node = self.attr("_get_node")(leaf[0], leaf[1], true);
  py::object metadata = node.attr("metadata");
  // The leaf is named without the head suffix, even when it is itself a head: (2, 5) gives "2.5".
  py::object id = self.attr("_node_id_str")(false, leaf[0], leaf[1]);
  return py::make_tuple(metadata, res[2], id);
}

}  // namespace

// `_explain` and `_explain_node` call the registered names through `self`, so these names and the
// keyword `precomputed_score` must stay in step with those calls.
void add_explain_members(vm::ClassBuilder& cb, py::module_&) {
  cb.def("explain", &explain, py::arg("X"), py::arg("model_scoring_function"),
         "Explains one row through the node models: (leaf metadata, text, leaf id).");
  cb.def("_explain", &explain_impl, py::arg("X"), py::arg("model_scoring_function"),
         "Descend from every head; returns (best score, leaf key, explanation text).");
  cb.def("_explain_node", &explain_node, py::arg("node_level"), py::arg("node_idx"),
         py::arg("X"), py::arg("model_scoring_function"),
         py::arg("precomputed_score") = py::none(),
         "Descend from one node along the best-scoring children.");
  cb.def_staticmethod("_score_model", &score_model, py::arg("X"), py::arg("node"),
                      py::arg("model_scoring_function"),
                      "Scores one node's model: (score, detail).");
  cb.def_staticmethod("_score_str", &score_str, py::arg("score"), py::arg("e_str") = py::none(),
                      "A score, or a failure code with its message, as text.");
}

}  // namespace vm::tree

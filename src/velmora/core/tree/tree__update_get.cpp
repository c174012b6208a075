// CoresetTree: the coreset of a level (optionally within a range of the
// sequence column), its diagnostic report, the selection of the nodes that
// lie in a sequence range and the sequence-order checks.
#include <cstdio>
#include <string>

#include "tree__update_internal.hpp"

namespace vm::tree::upd {

namespace {

py::object np() { return vm::numpy(); }
py::object pd() { return vm::import("pandas"); }

std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// The flag is optional: an object without `_VM_DEBUG_MODE` counts as not debugging, so the lookup
// never raises for a missing attribute.
bool debug_mode(py::handle self) {
  return vm::truthy(py::getattr(self, "_VM_DEBUG_MODE", py::bool_(false)));
}

bool is_datetime_value(py::handle v) {
  return py::isinstance(v, vm::import_attr("datetime", "datetime")) ||
         py::isinstance(v, vm::import_attr("numpy", "datetime64"));
}

// ---------------------------------------------------------------------------
// In-range share of a node's sequence table.

// ns since the epoch of a naive datetime bound, or false when the bound needs
// the general comparison.
bool bound_ns(py::handle b, int64_t& out) {
  // A pandas Timestamp also passes this test, because it is a subclass of `datetime.datetime`.
  if (!is_datetime_value(b)) return false;
  py::object ts = pd().attr("Timestamp")(b);
  // A bound with a time zone is left to pandas, which applies its own rules when comparing it with
  // the column. `out` is not written in that case.
  if (!ts.attr("tz").is_none()) return false;
  out = vm::as_i64(ts.attr("value"));
  return true;
}

// Weighs each sequence value by its row count and returns the in-range share, from 0.0 to 1.0.
// With counts 30, 50 and 20 and only the last two values in range, the result is 70 / 100 = 0.7.
// `compute_seq_nodes_impl` tests the result for exactly 1.0 and 0.0; whole-number counts add
// without rounding in doubles (up to 2^53), so a fully covered table gives exactly 1.0. A None
// bound leaves that side open.
double in_range_fraction(py::handle stats, py::handle lo, bool lo_strict, py::handle hi,
                         bool hi_strict) {
  py::object table = stats.attr("copy")();
  py::object seq = table["seq"];
  py::object cnt = np().attr("asarray")(table["count"].attr("to_numpy")(), "dtype"_a = "float64");
  py::object dt = seq.attr("dtype");
  // Pandas extension types, such as datetimes with a time zone, are not numpy dtypes. Their `kind`
  // stays empty here, which sends them to the general comparison below.
  const bool np_dtype = py::isinstance(dt, vm::import_attr("numpy", "dtype"));
  const std::string kind = np_dtype ? std::string(py::str(dt.attr("kind"))) : std::string();
  int64_t lo_v = 0, hi_v = 0;
  bool fast = false, nat = false;
  py::object seq_i64;
  if (kind == "M") {
    fast = (lo.is_none() || bound_ns(lo, lo_v)) && (hi.is_none() || bound_ns(hi, hi_v));
    if (fast) {
      // Converted to nanoseconds first, so that the integers have the same unit as the bounds from
      // `bound_ns`; a column in another unit would otherwise be compared on a different scale.
      seq_i64 = seq.attr("to_numpy")().attr("astype")("datetime64[ns]").attr("view")("int64");
      // In the integer view NaT is the smallest int64, which would look like a very early time.
      // The flag tells the kernel that this column can hold such values.
      nat = true;
    }
  } else if (kind == "i" || kind == "u") {
    // Other bounds, such as 2.5, take the general path, since turning them into int64 would lose
    // the fraction.
    fast = (lo.is_none() || vm::is_exact_int(lo)) && (hi.is_none() || vm::is_exact_int(hi));
    if (fast) {
      if (!lo.is_none()) lo_v = vm::as_i64(lo);
      if (!hi.is_none()) hi_v = vm::as_i64(hi);
      seq_i64 = seq.attr("to_numpy")().attr("astype")("int64");
    }
  }
  double in = 0.0, total = 0.0;
  if (fast) {
    auto s = vm::as_carray<int64_t>(seq_i64);
    auto c = vm::as_carray<double>(cnt);
    const int64_t* sp = s.data();
    const double* cp = c.data();
    const size_t n = static_cast<size_t>(s.size());
    const bool has_lo = !lo.is_none(), has_hi = !hi.is_none();
    // From here to the end of the block only raw pointers and plain numbers may be used, as the
    // GIL is not held. `nogil` is declared after `s` and `c`, so it is destroyed first and the GIL
    // is back before the arrays drop their references.
    py::gil_scoped_release nogil;
    kernels::in_range_sums(sp, cp, n, has_lo, lo_v, lo_strict, has_hi, hi_v, hi_strict, nat, in,
                           total);
  } else {
    py::object keep = py::reinterpret_borrow<py::object>(py::bool_(true));
    // Starts with every row kept, and each bound that is given narrows the mask. A missing
    // sequence value compares false, so once there is a bound it is outside the range but still
    // adds its count to `total`.
    py::object mask = np().attr("ones")(py::len(table), "dtype"_a = "bool");
    if (!lo.is_none())
      mask = mask.attr("__and__")(
          (lo_strict ? seq.attr("__gt__")(lo) : seq.attr("__ge__")(lo)).attr("to_numpy")());
    if (!hi.is_none())
      mask = mask.attr("__and__")(
          (hi_strict ? seq.attr("__lt__")(hi) : seq.attr("__le__")(hi)).attr("to_numpy")());
    in = vm::as_f64(cnt[mask].attr("sum")());
    total = vm::as_f64(cnt.attr("sum")());
  }
  // A table without rows has nothing in the range.
  return total == 0.0 ? 0.0 : in / total;
}

// Text for the debug messages. Datetimes are cut to their date, so two bounds within one day print
// the same.
std::string seq_text(py::handle v) {
  if (is_datetime_value(v) || py::isinstance(v, vm::import_attr("pandas", "Timestamp")))
    return py::str(pd().attr("Timestamp")(v).attr("date")());
  return py::str(v);
}

std::string bound_text(py::handle v) { return v.is_none() ? "None" : std::string(py::str(v)); }

// ---------------------------------------------------------------------------
// Sequence-range selection.

py::dict new_selection() {
  // The running result of a selection. `nodes` holds the chosen nodes and `total` the rows they
  // represent. `selected` is the part of those rows inside the range and `extra` the part outside
  // it. `leftout` counts in-range rows of nodes that were not chosen.
  py::dict r;
  r["nodes"] = py::list();
  r["total"] = 0;
  r["selected"] = 0;
  r["extra"] = 0;
  r["leftout"] = 0;
  return r;
}

void add_to(py::dict& r, const char* key, int64_t v) {
  r[key] = py::int_(r[key]) + py::int_(v);
}

// Walks the tree from the given nodes downwards. A node fully in range is taken, one fully outside
// is dropped with its whole subtree, and a mixed one is replaced by its children. The threshold
// decides only for a mixed node that has no children to descend into. A true entry in
// `seq_operators` makes that bound exclusive.
py::dict compute_seq_nodes_impl(py::object self, py::object nodes, py::object seq_params,
                                py::object seq_operators, py::object data_mix_threshold,
                                py::object result) {
  std::vector<py::object> bounds = vm::unpack(seq_params, 2);
  std::vector<py::object> ops = vm::unpack(seq_operators, 2);
  const bool lo_strict = vm::truthy(ops[0]), hi_strict = vm::truthy(ops[1]);
  py::list items;
  // The input may mix node objects and (level, index) positions. A dict keyed by positions works
  // too, since iterating it yields its keys; `get_coreset` relies on this. Positions count levels
  // with `root_zero` set.
  for (py::handle m : nodes) {
    if (PyTuple_Check(m.ptr())) {
      py::tuple t = py::reinterpret_borrow<py::tuple>(m);
      items.append(self.attr("_get_node")(t[0], t[1], "root_zero"_a = true));
    } else {
      items.append(m);
    }
  }
  // A passed `result` is borrowed, not copied, so nested calls add to the dict of the outermost
  // call. That is why the recursive call below can ignore its return value.
  py::dict r = result.is_none() ? new_selection() : py::reinterpret_borrow<py::dict>(result);
  const double thr = vm::as_f64(data_mix_threshold);
  const bool dbg = debug_mode(self);
  for (py::handle node : items) {
    py::tuple pos = self.attr("_where_is_node")(node.attr("node_id"), "root_zero"_a = true);
    py::object stats = node.attr("statistics");
    const double frac = in_range_fraction(stats, bounds[0], lo_strict, bounds[1], hi_strict);
    py::object n = node.attr("n_represents_total");
    std::string head, dates, range;
    if (dbg) {
      head = "Node (" + std::string(py::str(pos[0])) + ", " + std::string(py::str(pos[1])) + ")";
      dates = " (" + seq_text(stats["seq"].attr("min")()) + ", " +
              seq_text(stats["seq"].attr("max")()) + ")";
      range = "(range: " + bound_text(bounds[0]) + " - " + bound_text(bounds[1]) + ")";
    }
    // Fully covered, so the node stands for its whole subtree and all its rows count as both
    // selected and total.
    if (frac == 1.0) {
      if (dbg)
        py::print("SELECTED -> " + head + dates +
                  " contains all samples within the given time range " + range);
      // `py::list` around an existing list takes a new reference to the same list, so the append
      // changes the one stored in `r`.
      py::list(r["nodes"]).append(node);
      r["selected"] = py::int_(r["selected"]) + n;
      r["total"] = py::int_(r["total"]) + n;
      continue;
    }
    if (frac == 0.0) {
      if (dbg)
        py::print("NOT SELECTED -> " + head + dates +
                  " contains no samples within the given time range " + range +
                  " so we're not checking its children.");
      continue;
    }
    if (dbg)
      py::print("NOT SELECTED -> " + head + dates + " contains " + fixed(frac * 100.0, 2) +
                "% of samples within the given time range " + range);
    py::list children;
    // A node at level -1 is not asked for children, so when mixed it is settled by the threshold
    // like a leaf.
    if (vm::as_i64(pos[0]) != -1)
      children = py::list(self.attr("get_children")(pos[0], pos[1], "root_zero"_a = true));
    py::list child_pos;
    for (py::handle c : children) {
      // Empty child slots are skipped. If all of them are empty, `child_pos` stays empty and the
      // node itself is judged.
      if (c.is_none()) continue;
      child_pos.append(self.attr("_where_is_node")(c.attr("node_id"), "root_zero"_a = true));
    }
    const double nd = vm::as_f64(n);
    if (py::len(child_pos) > 0) {
      // The parent adds nothing to the counters here; its children account for their own rows, so
      // nothing is counted twice. The call goes through the Python attribute and shares `r`.
      self.attr("_compute_seq_nodes")(child_pos, seq_params, seq_operators, data_mix_threshold,
                                      r);
    } else if (frac >= thr) {
      // The mixed node is taken whole, with its out-of-range rows. With 1000 rows, a share of 0.75
      // and a threshold of 0.75, `total` grows by 1000, `selected` by 750 and `extra` by 250. The
      // casts drop fractions, so the two parts can add up to slightly less than the whole.
      py::list(r["nodes"]).append(node);
      r["total"] = py::int_(r["total"]) + n;
      add_to(r, "selected", static_cast<int64_t>(nd * frac));
      add_to(r, "extra", static_cast<int64_t>(nd * (1.0 - frac)));
    } else {
      // Too little of the node is in range, so it is dropped and only the loss is recorded: 1000
      // rows with a share of 0.25 add 250 to `leftout` and leave `total` alone.
      add_to(r, "leftout", static_cast<int64_t>(nd * frac));
    }
  }
  return r;
}

// Runs the selection with a fresh result and returns only its node list. The counters serve the
// warning, which is given only when a `purpose` is named.
py::list compute_seq_nodes(py::object self, py::object nodes, py::object seq_params,
                           py::object seq_operators, py::object data_mix_threshold,
                           py::object purpose) {
  py::dict r = self.attr("_compute_seq_nodes")(nodes, seq_params, seq_operators,
                                               data_mix_threshold);
  if (!purpose.is_none()) {
    py::object total = r["total"], selected = r["selected"], leftout = r["leftout"],
               extra = r["extra"];
    // When `total` equals `selected` and nothing was left out, the chosen nodes match the range
    // exactly and there is nothing to warn about.
    if (!total.equal(selected) || !leftout.equal(py::int_(0))) {
      const double t = vm::as_f64(total);
      // Shares of a selection of no rows are shown as 0.
      const double extra_pct = t == 0.0 ? 0.0 : vm::as_f64(extra) / t * 100.0;
      // Measured against the rows of the chosen nodes, not against all the data. With a total of
      // 1000 and 100 rows left out it shows 10.00, and it can exceed 100 when more was dropped
      // than chosen.
      const double left_pct = t == 0.0 ? 0.0 : vm::as_f64(leftout) / t * 100.0;
      std::string msg =
          "Performing " + std::string(py::str(purpose)) + " on a Coreset representing " +
          std::string(py::str(total)) + " data instances. " + fixed(extra_pct, 2) +
          "% of the included data falls outside of the defined sequences. " +
          fixed(left_pct, 2) +
          "% of the data was excluded since it was part of chunks including other data. Use "
          "`chunk_by=True` for the `seq_column` or adjust the `seq_column` granularity or "
          "adjust the `data_mix_threshold` parameter in the config file to control this "
          "behavior.";
      vm::import("velmora.utils").attr("user_warning")(msg);
    }
  }
  if (debug_mode(self)) py::print("FINISHED, returning selected nodes");
  return r["nodes"];
}

// Compares each node with its right neighbour in the given order, so the caller must pass the
// nodes in sequence order. Returns true or raises ValueError; fewer than two nodes pass.
bool check_data_is_sequential(py::object self, py::object nodes, py::object root_zero) {
  py::list items(nodes);
  for (Py_ssize_t i = 0; i + 1 < vm::ssize(items); ++i) {
    py::object left = items[i], right = items[i + 1];
    py::object lmax = left.attr("statistics")["seq"].attr("max")();
    py::object rmin = right.attr("statistics")["seq"].attr("min")();
    // Neighbours may share a border value: a maximum of 5 followed by a minimum of 5 passes. A
    // missing maximum or minimum compares false and passes as well.
    if (!(lmax > rmin)) continue;
    py::tuple lp = self.attr("_where_is_node")(left.attr("node_id"), root_zero);
    py::tuple rp = self.attr("_where_is_node")(right.attr("node_id"), root_zero);
    // The flag sets both how positions are numbered and how the error reads: with it the nodes are
    // reported as tree heads, without it as children of one father node, with levels counted up
    // from the leaves.
    if (vm::truthy(root_zero))
      vm::raise(PyExc_ValueError, "Provided data is not sequential between head node " +
                                      std::string(py::str(lp[1])) + " on level " +
                                      std::string(py::str(lp[0])) + " and head node " +
                                      std::string(py::str(rp[1])) + " on level " +
                                      std::string(py::str(rp[0])));
    vm::raise(PyExc_ValueError, "Provided data is not sequential for father node " +
                                    std::string(py::str(lp[1])) + " on " +
                                    std::string(py::str(lp[0])) +
                                    " level(s) above the leaf level Coresets.");
  }
  return true;
}

// Checks the tree heads in the order `_get_tree_heads` yields them. The result is not needed,
// because a failure raises.
void check_tree_is_sequential(py::object self) {
  py::object heads = self.attr("_get_tree_heads")();
  py::list nodes;
  for (py::handle key : heads) {
    py::tuple k = py::reinterpret_borrow<py::tuple>(key);
    nodes.append(self.attr("_get_node")(k[0], k[1], "root_zero"_a = true));
  }
  self.attr("_check_data_is_sequential")(nodes, "root_zero"_a = true);
}

// ---------------------------------------------------------------------------
// Coreset retrieval.

// A sequence bound as the selection compares it: a text parsed with the
// data's datetime format, a datetime kept, anything else refused. Each bound
// is converted on its own.
py::object convert_bound(py::handle b, py::handle fmt) {
  // None means an open side: `in_range_fraction` skips such a bound.
  if (!vm::truthy(b) || fmt.is_none() || !vm::truthy(fmt)) return py::none();
  if (vm::is_exact_str(b) || PyUnicode_Check(b.ptr())) {
    try {
      return vm::import_attr("datetime", "datetime").attr("strptime")(b, fmt);
    } catch (py::error_already_set& e) {
      // Only a text that does not fit the format gets the clearer message; other Python errors
      // pass through unchanged.
      if (!e.matches(PyExc_ValueError)) throw;
      vm::raise(PyExc_ValueError,
                "When `seq_column` is datetime, `seq_from` and `seq_to` must both be either "
                "datetime or string in the provided datetime format.");
    }
  }
  if (py::isinstance(b, vm::import_attr("datetime", "datetime")))
    return py::reinterpret_borrow<py::object>(b);
  // Neither text nor `datetime.datetime`: a ValueError without a message. This includes numpy
  // datetime64 values, which are not datetime subclasses.
  PyErr_SetNone(PyExc_ValueError);
  throw py::error_already_set();
}

// Per-class counts are sorted by class so that the printout does not depend on insertion order:
// {1: 30, 0: 70} prints as {0: 70, 1: 30}.
std::string n_rep_text(py::handle c, bool classification) {
  if (classification && PyDict_Check(c.ptr())) {
    py::list items = vm::builtins().attr("sorted")(py::reinterpret_borrow<py::dict>(c).attr("items")());
    return py::str(py::repr(py::dict(items)));
  }
  return py::str(c);
}

// Brings both forms of a represented count to one number: {0: 70, 1: 30} gives 100.0, and a plain
// count is returned as it is.
double n_rep_sum(py::handle c) {
  if (PyDict_Check(c.ptr())) {
    double s = 0.0;
    for (auto kv : py::reinterpret_borrow<py::dict>(c)) s += vm::as_f64(kv.second);
    return s;
  }
  return vm::as_f64(c);
}

// `tolist` turns numpy values into plain Python ones, and the set drops repeated indexes. None
// gives an empty set.
py::set distinct(py::handle arr) {
  if (arr.is_none()) return py::set();
  return py::set(as_1d(arr).attr("tolist")());
}

// Prints for each due node its expected and its actual share of the coreset. A node representing
// 300 of 1000 rows has `node_pct` 0.30000; if 40 of the 200 distinct final indexes are its own,
// `node_pct_actual` is 0.20000. It covers all of `due`, so with a sequence range it also lists
// nodes that were not selected.
void report(py::object self, int64_t level, py::dict due, py::dict result, bool classification) {
  py::set final_set = distinct(result["ind"]);
  py::object total = self.attr("_init_n_represents")();
  for (auto kv : due) total = self.attr("_add_n_represents")(total, kv.second);
  const double total_sum = n_rep_sum(total);
  py::list rz = levels(self);
  // Reversed so that the level numbers in the keys of `due`, which count from the root, can index
  // the list directly.
  rz.attr("reverse")();
  for (auto kv : due) {
    py::tuple key = py::reinterpret_borrow<py::tuple>(kv.first);
    const int64_t li = vm::as_i64(key[0]), ni = vm::as_i64(key[1]);
    const double node_pct = total_sum == 0.0 ? 0.0 : n_rep_sum(kv.second) / total_sum;
    py::set node_set;
    // A negative node index stands for the buffer, which is not in the level lists. Its indexes
    // come from the layer's buffer if the layer keeps one, otherwise from `buffer_node`.
    if (ni >= 0) {
      node_set = distinct(py::list(rz[li])[ni].attr("indexes"));
    } else if (layer_has_buffer(self)) {
      py::object buf = self.attr("halvessa").attr("get_buffer")();
      if (!buf.is_none()) node_set = distinct(py::tuple(buf)[0]);
    } else if (!self.attr("buffer_node").is_none()) {
      node_set = distinct(self.attr("buffer_node").attr("indexes"));
    }
    py::set inter = final_set.attr("intersection")(node_set);
    const double n_final = static_cast<double>(py::len(final_set));
    const double actual = n_final == 0.0 ? 0.0 : static_cast<double>(py::len(inter)) / n_final;
    py::print("------> level=" + std::to_string(level) + " ---node[" + std::to_string(li) + "," +
              std::to_string(ni) + "]: n_rep=" + n_rep_text(kv.second, classification) +
              " node_pct=" + fixed(node_pct, 5) + " node_pct_actual=" + fixed(actual, 5) +
              " (len(c_intersect)=" + std::to_string(py::len(inter)) +
              " len(c_node)=" + std::to_string(py::len(node_set)) +
              " len(c_final)=" + std::to_string(py::len(final_set)) + ")");
  }
}

// Gathers the due nodes, narrows them to the sequence range if one is given, joins their indexes
// and weights, loads the rows, filters out removed ones and finally processes the weights. The
// order matters: the weight step needs `w` and `y` already filtered to the same rows.
py::dict get_coreset(py::object self, py::object level_arg, py::object verbose_arg,
                     py::object inverse_class_weight, py::object seq_from, py::object seq_to,
                     py::object purpose) {
  vm::check_int("level", level_arg);
  vm::check_str("purpose", purpose, true);
  // Below the root there is no level: heads and leaves would both be pooled.
  if ((level_arg < py::int_(0)))
    vm::raise(PyExc_ValueError,
              "`level` must be 0 or greater, got " + std::string(py::str(level_arg)));
  const bool verbose = vm::truthy(verbose_arg);
  const bool classification = vm::truthy(self.attr("is_classification"));

  py::object cfg = vm::import("velmora.configuration").attr("VelmoraConfiguration")();
  py::object thr_text = cfg.attr("get_param_str")("data_mix_threshold");
  py::object thr;
  // An unset or empty setting falls back to the constant of the tree module, and to 0.75 if the
  // module does not define it. The setting is text, so `float` below converts it and raises if it
  // is not a number.
  if (thr_text.is_none() || !vm::truthy(thr_text))
    thr = py::getattr(vm::import("velmora.core.tree.tree"), "DATA_MIX_THRESHOLD_DEFAULT",
                      py::float_(0.75));
  else
    thr = thr_text;
  thr = vm::builtins().attr("float")(thr);

  py::object fmt = self.attr("data_manager").attr("data_params_internal").attr(
      "seq_datetime_format");
  seq_to = convert_bound(seq_to, fmt);
  seq_from = convert_bound(seq_from, fmt);
  // Done after both conversions, so that parsed values are compared and not their texts. Equal
  // bounds are allowed and select that single point.
  if (!seq_from.is_none() && !seq_to.is_none() && (seq_from > seq_to))
    vm::raise(PyExc_ValueError, "`seq_to` value must be greater than or equal to `seq_from`.");

  const int64_t max_level = vm::as_i64(self.attr("get_max_level")());
  int64_t level = vm::as_i64(level_arg);
  if (level > max_level) {
    vm::import("velmora.utils").attr("user_warning")(
        "The requested level does not exist. get_coreset returned samples for the maximal "
        "available level " +
        std::to_string(max_level));
    level = max_level;
  }
  py::list rz = levels(self);
  rz.attr("reverse")();
  py::object heads = self.attr("_get_tree_heads")();

  py::dict due;
  // Keeps the heads at the requested level or further from the root. Heads nearer the root are
  // left out, since nodes of the requested level are added below. For level 1 and heads (0, 0) and
  // (2, 4), only (2, 4) stays.
  for (py::handle key : heads) {
    py::tuple k = py::reinterpret_borrow<py::tuple>(key);
    if (vm::as_i64(k[0]) >= level) due[key] = heads[key];
  }
  // Taken before the level's nodes are added, so it reflects the heads alone. It is used only in
  // the verbose text.
  const bool balanced = py::len(due) == 1;
  auto due_text = [&self](py::handle d) -> std::string {
    return py::str(self.attr("_verbose_due")(d));
  };
  const std::string bal = balanced ? "True" : "False";
  if (verbose)
    py::print("level=" + std::to_string(level) + " [heads only] due=" +
              due_text(due) + " (perfectly_balanced=" + bal + ")");
  if (level < static_cast<int64_t>(py::len(rz))) {
    py::list lvl(rz[level]);
    for (Py_ssize_t i = 0; i < vm::ssize(lvl); ++i) {
      // Empty slots are skipped without renumbering, so `i` remains the node's true position in
      // its level.
      if (lvl[i].is_none()) continue;
      // A head on this very level is already in `due` under the same key, so it is overwritten and
      // not counted twice.
      due[py::make_tuple(level, i)] = lvl[i].attr("n_represents");
    }
  } else {
    // Assigning to a `py::object` forces the lookup; a bare pybind11 accessor is lazy and would
    // not raise.
    py::object missing = rz[py::int_(level)];  // no such level: the list's index error
  }
  if (verbose)
    py::print("level=" + std::to_string(level) + " [heads + level nodes] due=" +
              due_text(due) + " (perfectly_balanced=" + bal + ")");

  py::list selected;
  if (!vm::truthy(seq_from) && !vm::truthy(seq_to)) {
    for (auto kv : due) {
      py::tuple k = py::reinterpret_borrow<py::tuple>(kv.first);
      selected.append(self.attr("_get_node")(k[0], k[1], "root_zero"_a = true));
    }
  } else {
    // Both operators are false, so both ends of the range are inclusive. Only the keys of `due`
    // are read, as node positions.
    selected = py::list(self.attr("compute_seq_nodes")(
        due, py::make_tuple(seq_from, seq_to), py::make_tuple(false, false), thr, purpose));
  }

  py::object idx = np().attr("array")(py::list());
  py::object wts = np().attr("array")(py::list());
  py::object n_rep = self.attr("_init_n_represents")();
  for (py::handle node : selected) {
    if (node.is_none()) continue;
    // Indexes and weights are joined in the same pass, so entry k of one always belongs to entry k
    // of the other.
    idx = join(idx, node.attr("indexes"));
    wts = join(wts, node.attr("weights"));
    n_rep = self.attr("_add_n_represents")(n_rep, node.attr("n_represents"));
  }
  // Returns before any data is loaded or weights are processed, with the same keys as a normal
  // result, so callers can read them without a special case.
  if (length(idx) == 0) {
    py::print("Returning empty coreset");
    py::dict r;
    r["ind"] = np().attr("array")(py::list());
    r["X"] = np().attr("array")(py::list());
    r["y"] = np().attr("array")(py::list());
    r["w"] = np().attr("array")(py::list());
    r["n_represents"] = self.attr("_init_n_represents")();
    r["props"] = np().attr("array")(py::list());
    return r;
  }
  if (debug_mode(self)) {
    py::list shown;
    int64_t total = 0;
    for (py::handle node : selected) {
      if (node.is_none()) continue;
      py::dict one;
      const int64_t n = length(node.attr("indexes"));
      one[self.attr("_where_is_node")(node.attr("node_id"), "root_zero"_a = true)] = n;
      shown.append(one);
      total += n;
    }
    py::print("Selected nodes are: " + std::string(py::str(py::repr(shown))) +
              ", Total index sum: " + std::to_string(total));
  }
  py::tuple got = self.attr("_get_by_index")(idx, wts, "with_props"_a = true);
  py::object ds = got[0];
  py::dict result;
  result["ind"] = ds.attr("ind");
  result["X"] = ds.attr("X");
  result["y"] = ds.attr("y");
  // The weights come from the lookup's own answer and not from `wts`, so they go with the rows it
  // returned.
  result["w"] = got[1];
  result["n_represents"] = n_rep;
  result["props"] = ds.attr("props");
  // Rows the tree removed are left out, also where storage still returns them.
  py::object keep = not_removed_mask(self, result["ind"]);
  // One mask is applied to all five arrays to keep their rows aligned. `n_represents` is not
  // reduced by it.
  if (!keep.is_none())
    for (const char* k : {"ind", "X", "y", "w", "props"}) result[k] = take_rows(result[k], keep);
  if (verbose) {
    py::print("------> final coreset size: " + std::to_string(length(result["ind"])));
    report(self, level, due, result, classification);
  }
  py::object cp = self.attr("coreset_params");
  py::object class_weight = py::none();
  // The key is tested first because `coreset_params` may be None, empty or without a class weight;
  // None is passed on in those cases.
  if (!cp.is_none() && vm::truthy(cp) && vm::truthy(cp.attr("__contains__")("class_weight")))
    class_weight = cp["class_weight"];
  result["w"] = vm::import("velmora.core.common")
                    .attr("weight_processing")(
                        "w"_a = result["w"], "n_represents"_a = result["n_represents"],
                        "y"_a = result["y"], "class_weight"_a = class_weight,
                        "is_classification"_a = classification,
                        "inverse_class_weight"_a = inverse_class_weight);
  return result;
}

}  // namespace

// Binds the functions as Python methods. The code above calls several of them by these names
// through `self`, for example `_compute_seq_nodes` for its recursion, so a name changed here must
// be changed there too.
void add_retrieval(vm::ClassBuilder& cb) {
  cb.def("get_coreset", &get_coreset, py::arg("level") = 0, py::arg("verbose") = false,
         py::arg("inverse_class_weight") = true, py::arg("seq_from") = py::none(),
         py::arg("seq_to") = py::none(), py::arg("purpose") = py::none(),
         "The weighted coreset that stands for all the data, taken at a level of the tree and "
         "optionally limited to a range of the sequence column.");
  cb.def("compute_seq_nodes", &compute_seq_nodes, py::arg("nodes"), py::arg("seq_params"),
         py::arg("seq_operators"), py::arg("data_mix_threshold"), py::arg("purpose") = py::none(),
         "The nodes whose rows lie in a sequence range, descending into nodes that lie partly in it.");
  // The None default for `result` starts a new selection; the recursion passes its running dict
  // instead.
  cb.def("_compute_seq_nodes", &compute_seq_nodes_impl, py::arg("nodes"), py::arg("seq_params"),
         py::arg("seq_operators"), py::arg("data_mix_threshold"), py::arg("result") = py::none());
  cb.def("_check_tree_is_sequential", &check_tree_is_sequential);
  // With `root_zero` false by default, a plain call numbers levels from the leaves and reports
  // errors for a father node; `check_tree_is_sequential` passes true.
  cb.def("_check_data_is_sequential", &check_data_is_sequential, py::arg("nodes"),
         py::arg("root_zero") = false);
}

}  // namespace vm::tree::upd

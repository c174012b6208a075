// CoresetTree: cleaning samples (the rows most worth a human review, ranked
// by importance) and the record of rows already shown.
//
// get_cleaning_samples walks the tree from the top level down, pooling the
// rows each level offers (the level's nodes plus the heads of sub-trees that
// do not reach it) until the wanted totals are met, filters them, builds one
// coreset over the pool and returns the rows it picks with their importance.
#include "tree__presentation.hpp"

namespace vm::tree {

namespace {

using pres::empty_array;
using pres::empty_int_array;
using pres::levels_root_zero;
using pres::np;
using pres::size_of;

// ---------------------------------------------------------------------------
// Array helpers (numpy does the work).

py::object take(py::handle arr, py::handle sel) { return arr.attr("__getitem__")(sel); }

py::object concat(py::handle a, py::handle b) {
  py::list parts;
  parts.append(a);
  parts.append(b);
  return np().attr("concatenate")(parts);
}

// An accumulated array that is still empty is replaced by the next piece, so
// results keep the pieces' element type; an empty piece leaves the
// accumulated rows as they are (a flat empty array does not stack onto rows).
py::object grow(py::handle acc, py::handle part) {
  if (size_of(acc) == 0) return py::reinterpret_borrow<py::object>(part);
  if (size_of(part) == 0) return py::reinterpret_borrow<py::object>(acc);
  return concat(acc, part);
}

// `grow` applied to every piece in turn, with one concatenation at the end.
py::object grow_all(py::object acc, const std::vector<py::object>& pieces) {
  py::list full;
  for (const auto& p : pieces) {
    if (size_of(p) > 0)
      full.append(p);
    else if (py::len(full) == 0)
      acc = p;
  }
  if (py::len(full) == 0) return acc;
  if (py::len(full) == 1) return full[0];
  return np().attr("concatenate")(full);
}

py::object isin(py::handle a, py::handle b) { return np().attr("isin")(a, b); }

py::object invert(py::handle mask) { return np().attr("logical_not")(mask); }

bool nonempty(py::handle a) { return !a.is_none() && size_of(a) > 0; }

// The four pool arrays, in the order index, target, feature, property.
struct Pool {
  py::object ind, y, x, props;
};

Pool add_to_pool(const Pool& pool, py::handle ind, py::handle y, py::handle x, py::handle props) {
  return Pool{grow(pool.ind, ind), grow(pool.y, y), grow(pool.x, x), grow(pool.props, props)};
}

// Working state of one get_cleaning_samples call.
struct Ctx {
  py::object self;
  py::object classes;              // list or None
  py::object select_from_indices;  // sequence or None
  py::object ignore_indices;       // array or None
  bool ignore_seen = true;
  py::object select_from_function;
  bool buffer_tree = false;
  py::dict heads;  // (level, index) -> Node
  bool is_classification = false;
};

// ---------------------------------------------------------------------------
// Candidate rows of one level.

// The targets of a node's coreset rows, one per entry of `node.indexes`. A
// removal cuts the removed rows from `indexes` at once, while the node's
// coreset keeps its sampled targets until the node is resampled: then the
// targets of the remaining rows are read from storage, in index order.
py::object node_selected_y(py::handle tree, py::handle node) {
  py::object y = node.attr("coreset").attr("get_y_decoded_selected")();
  py::object idx = node.attr("indexes");
  if (y.is_none() || size_of(y) == size_of(idx)) return y;
  py::object ds = py::reinterpret_borrow<py::object>(tree).attr("get_by_index")(idx);
  py::object got = np().attr("asarray")(ds.attr("ind"));
  py::object got_y = ds.attr("y");
  if (got_y.is_none() || size_of(got) != size_of(idx))
    vm::raise(PyExc_ValueError, "The stored rows of a node's coreset are missing; rebuild the tree");
  // Storage order to the node's order.
  py::object order = np().attr("argsort")(got, "kind"_a = "stable");
  py::object pos = np().attr("searchsorted")(take(got, order), idx);
  return take(np().attr("asarray")(got_y), take(order, pos));
}

std::pair<py::object, py::object> gather_level_samples(const Ctx& c, long long level_no,
                                                       py::handle level) {
  py::object ind = empty_array(), y = empty_array();
  if (c.buffer_tree) {
    py::object buffer = c.self.attr("buffer");
    ind = take(buffer, py::int_(0));
    py::object by = take(buffer, py::int_(2));
    if (!by.is_none()) y = by;
    return {ind, y};
  }
  py::dict due;
  for (auto item : c.heads) {
    py::tuple key = py::reinterpret_borrow<py::tuple>(item.first);
    if (vm::as_i64(key[0]) >= level_no) due[item.first] = item.second;
  }
  size_t i = 0;
  for (py::handle node : level) due[py::make_tuple(py::int_(level_no), py::int_(i++))] = node;
  std::vector<py::object> ind_parts, y_parts;
  for (auto item : due) {
    py::handle node = item.second;
    ind_parts.push_back(node.attr("indexes"));
    if (vm::truthy(c.self.attr("_is_classification")))
      y_parts.push_back(node_selected_y(c.self, node));
  }
  return {grow_all(ind, ind_parts), grow_all(y, y_parts)};
}

// ---------------------------------------------------------------------------
// Filters. Returns false when no row passes; else fills (ind, X, y, props).

struct Rows {
  py::object ind, X, y, props;
};

bool apply_filters(const Ctx& c, py::object ind, py::object y, Rows& out) {
  auto cut = [&](py::object mask) {
    const bool has_y = size_of(y) > 0;
    ind = take(ind, mask);
    if (has_y) y = take(y, mask);
  };
  if (!c.classes.is_none() && py::len(c.classes) > 0) {
    // Without targets no row can be shown to belong to the classes asked for.
    if (size_of(y) == 0) return false;
    cut(isin(y, c.classes));
  }
  if (!c.select_from_indices.is_none()) cut(isin(ind, c.select_from_indices));
  if (!c.ignore_indices.is_none()) cut(invert(isin(ind, c.ignore_indices)));
  if (size_of(ind) == 0) return false;
  // Exact membership: the seen set may repeat indexes.
  if (c.ignore_seen) cut(invert(isin(ind, c.self.attr("seen_cleaning_samples"))));
  if (size_of(ind) == 0) return false;

  if (c.select_from_function.is_none() || !vm::truthy(c.select_from_function)) {
    out = Rows{ind, empty_array(), y, empty_array()};
    return true;
  }
  py::object X, props;
  if (c.buffer_tree) {
    py::object buffer = c.self.attr("buffer");
    py::object all_ind = take(buffer, py::int_(0));
    py::object bX = take(buffer, py::int_(1)), bY = take(buffer, py::int_(2));
    py::object bprops = buffer.attr("props");
    py::object mask = isin(all_ind, ind);
    ind = take(all_ind, mask);
    X = take(bX, mask);
    y = bY.is_none() ? py::object(py::none()) : take(bY, mask);
    props = bprops.is_none() ? py::object(py::none()) : take(bprops, mask);
  } else {
    py::object ds = c.self.attr("get_by_index")(ind, "with_props"_a = true);
    ind = ds.attr("ind");
    X = ds.attr("X");
    y = ds.attr("y");
    props = ds.attr("props");
  }
  py::object kept = c.select_from_function(ind, X, y, props);
  if (kept.is_none()) return false;
  kept = vm::import("sklearn.utils").attr("check_array")(kept, "ensure_2d"_a = false,
                                                         "ensure_min_samples"_a = 0);
  if (size_of(kept) == 0) return false;
  py::object mask = isin(ind, kept);
  X = take(X, mask);
  y = y.is_none() ? empty_array() : take(y, mask);
  if (nonempty(props)) props = take(props, mask);
  out = Rows{kept, X, y, props};
  return true;
}

// Sensitivities divided by the largest of their class; rows whose target is
// missing or infinite, and classes whose largest value is not positive, get 0.
py::object normalize_importance(py::object targets, py::object sensitivities) {
  py::object classes =
      np().attr("unique")(vm::import("velmora.core.tiskwold").attr("filter_missing_and_inf")(targets));
  py::object out = np().attr("zeros_like")(sensitivities);
  for (py::handle cv : classes) {
    py::object pos = take(np().attr("where")(targets.attr("__eq__")(cv)), py::int_(0));
    py::object cs = take(sensitivities, pos);
    py::object mx = np().attr("max")(cs);
    const int positive = PyObject_RichCompareBool(mx.ptr(), py::int_(0).ptr(), Py_GT);
    if (positive < 0) throw py::error_already_set();
    if (positive) out.attr("__setitem__")(pos, cs / mx);
  }
  return out;
}

// Positions counted among the rows preprocessing kept, mapped to positions
// within the rows that were given.
py::object map_to_given_rows(py::object positions, py::object removed_rows, size_t n_rows) {
  if (removed_rows.is_none() || size_of(removed_rows) == 0) return positions;
  py::object keep = np().attr("ones")(n_rows, "dtype"_a = vm::builtins().attr("bool"));
  keep.attr("__setitem__")(np().attr("asarray")(removed_rows, "dtype"_a = "intp"), false);
  py::object kept_pos = np().attr("flatnonzero")(keep);
  return take(kept_pos, np().attr("asarray")(positions, "dtype"_a = "intp"));
}

[[noreturn]] void raise_expected(const char* expected, py::handle got) {
  PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", expected, Py_TYPE(got.ptr())->tp_name);
  throw py::error_already_set();
}

py::object sum_values(py::handle d) { return vm::builtins().attr("sum")(d.attr("values")()); }

bool gt_zero(py::handle v) {
  const int r = PyObject_RichCompareBool(v.ptr(), py::int_(0).ptr(), Py_GT);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool ge(py::handle a, py::handle b) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GE);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// ---------------------------------------------------------------------------
// get_cleaning_samples.

py::dict get_cleaning_samples(py::object self, py::object size, py::object class_size,
                              py::object classes, py::object sample_all,
                              py::object ignore_indices, py::object select_from_indices,
                              py::object select_from_function, py::object ignore_seen_samples,
                              py::object max_tree_level) {
  vm::check_int("size", size, true);
  vm::check_dict("class_size", class_size, true);
  vm::check_list("classes", classes, true);
  vm::check_list("sample_all", sample_all, true);
  vm::check_int("max_tree_level", max_tree_level);

  Ctx c;
  c.self = self;
  c.classes = classes;
  c.select_from_indices = select_from_indices;
  c.ignore_indices =
      ignore_indices.is_none() ? py::object(py::none()) : np().attr("array")(ignore_indices);
  c.ignore_seen = vm::truthy(ignore_seen_samples);
  c.select_from_function = select_from_function;
  c.is_classification = vm::truthy(self.attr("is_classification"));

  // 1. Shared state.
  py::list tree = levels_root_zero(self);
  py::object leaf_level = tree.attr("__getitem__")(-1);
  c.buffer_tree = py::len(leaf_level) == 0;
  {
    py::tuple tr = self.attr("_traverse_tree")();
    py::object heads = tr[1];
    self.attr("_traverse_orphans")("heads"_a = heads);
    self.attr("_traverse_buffer")("heads"_a = heads);
    for (py::handle k : heads) {
      py::tuple key = py::reinterpret_borrow<py::tuple>(k);
      c.heads[k] = self.attr("_get_node")(key[0], key[1], true);
    }
  }
  py::object visited = empty_array();
  const bool has_quotas = !class_size.is_none() && py::len(class_size) > 0;
  const bool has_sample_all = !sample_all.is_none() && py::len(sample_all) > 0;

  // 2. The total beyond the per-class quotas.
  if (has_quotas && !size.is_none() && vm::truthy(size)) {
    py::object rest = size - sum_values(class_size);
    if (!gt_zero(rest))
      size = py::none();
    else if (!vm::is_exact_int(rest))
      raise_expected("int", rest);
    else
      size = rest;
  }
  const bool want_size = !size.is_none() && vm::truthy(size);

  // 3. Every row of the sample_all classes that the leaf level holds.
  Pool all_rows{empty_array(), empty_array(), empty_array(), empty_array()};
  if (has_sample_all) {
    py::list nodes;
    for (py::handle n : leaf_level) nodes.append(n);
    py::object buffer_node = self.attr("buffer_node");
    if (!buffer_node.is_none()) nodes.append(buffer_node);
    for (py::handle node : nodes) {
      py::object ind, y;
      if (c.buffer_tree) {
        py::object buffer = self.attr("buffer");
        ind = take(buffer, py::int_(0));
        y = take(buffer, py::int_(2));
      } else {
        ind = node.attr("indexes");
        y = node_selected_y(self, node);
      }
      py::object mask = isin(y, sample_all);
      all_rows.ind = grow(all_rows.ind, take(ind, mask));
      all_rows.y = grow(all_rows.y, take(y, mask));
    }
    Rows r;
    if (apply_filters(c, all_rows.ind, all_rows.y, r)) {
      all_rows = Pool{r.ind, r.y, r.X, r.props.is_none() ? empty_array() : r.props};
      visited = all_rows.ind;
    } else {
      visited = all_rows.ind;
      all_rows = Pool{empty_array(), empty_array(), empty_array(), empty_array()};
    }
  }

  // 4. Pool and quotas.
  Pool pool{empty_int_array(), empty_array(), empty_array(), empty_array()};
  bool satisfied_size = !want_size;
  std::vector<std::pair<py::object, bool>> satisfied_classes;
  if (has_quotas)
    for (py::handle k : class_size) satisfied_classes.emplace_back(py::reinterpret_borrow<py::object>(k), false);
  py::object extra = has_quotas ? sum_values(class_size) : py::object(py::int_(0));

  // 5. Level walk, top level first, over tree[:max_tree_level + 1].
  py::object stop = py::int_(vm::as_i64(max_tree_level) + 1);
  py::list walk = tree.attr("__getitem__")(
      py::reinterpret_steal<py::object>(PySlice_New(nullptr, stop.ptr(), nullptr)));
  for (size_t level_no = 0; level_no < py::len(walk); ++level_no) {
    auto [level_ind, level_y] = gather_level_samples(c, static_cast<long long>(level_no), walk[level_no]);
    {
      py::object mask = invert(isin(level_ind, visited));
      const bool has_y = size_of(level_y) > 0;
      level_ind = take(level_ind, mask);
      if (has_y) level_y = take(level_y, mask);
    }
    visited = grow(visited, level_ind);

    Rows r;
    if (apply_filters(c, level_ind, level_y, r)) {
      py::object level_props = r.props.is_none() ? empty_array() : r.props;
      if (c.buffer_tree) {
        pool = Pool{r.ind, r.y, r.X, level_props};
        break;
      }
      for (auto& [cls, done] : satisfied_classes) {
        if (done) continue;
        py::list one;
        one.append(cls);
        // Rows without targets belong to no class.
        py::object mask = size_of(r.y) > 0
                              ? isin(r.y, one)
                              : np().attr("zeros")(size_of(r.ind), "dtype"_a = vm::builtins().attr("bool"));
        auto part = [&](py::handle a) {
          return size_of(a) > 0 ? take(a, mask) : py::reinterpret_borrow<py::object>(a);
        };
        pool = add_to_pool(pool, take(r.ind, mask), part(r.y), part(r.X), part(level_props));
        py::object count = np().attr("count_nonzero")(pool.y.attr("__eq__")(cls));
        done = ge(count, class_size[cls]);
      }
      if (want_size) {
        py::object target = size + extra;
        satisfied_size = ge(py::int_(size_of(pool.ind)), target);
        if (!satisfied_size) {
          if (has_quotas) {
            // The level's rows not yet pooled, ascending by index, each once,
            // with the row data of its first occurrence in the level.
            py::object new_ind = np().attr("setdiff1d")(r.ind, pool.ind);
            py::object order = np().attr("argsort")(r.ind, "kind"_a = "stable");
            py::object sorted = take(r.ind, order);
            py::object pos = take(order, np().attr("searchsorted")(sorted, new_ind));
            auto part = [&](py::handle a) {
              return size_of(a) > 0 ? take(a, pos) : py::reinterpret_borrow<py::object>(a);
            };
            pool = add_to_pool(pool, new_ind, part(r.y), part(r.X), part(level_props));
          } else {
            pool = add_to_pool(pool, r.ind, r.y, r.X, level_props);
          }
          satisfied_size = ge(py::int_(size_of(pool.ind)), target);
        }
      }
    }
    bool all_classes = true;
    for (auto& sc : satisfied_classes) all_classes = all_classes && sc.second;
    if (satisfied_size && all_classes) break;
  }

  // 6. The sample_all rows after the pool's.
  pool = add_to_pool(pool, all_rows.ind, all_rows.y, all_rows.x, all_rows.props);

  // 7. Nothing pooled.
  if (size_of(pool.ind) == 0) {
    py::dict res;
    res["idx"] = empty_array();
    res["X"] = empty_array();
    res["y"] = empty_array();
    res["props"] = empty_array();
    res["importance"] = empty_array();
    return res;
  }

  // 8. Features of the pool, when the filters did not fetch them.
  if (size_of(pool.x) == 0) {
    if (c.buffer_tree) {
      py::object buffer = self.attr("buffer");
      py::object b_ind = take(buffer, py::int_(0));
      py::object align = vm::import("velmora.core.helpers").attr("align_arrays_by_key");
      if (c.is_classification) {
        py::tuple aligned = align(py::make_tuple(b_ind), py::make_tuple(pool.ind, pool.y));
        py::tuple second = aligned[1];
        pool.ind = second[0];
        pool.y = second[1];
      } else {
        py::tuple aligned = align(py::make_tuple(b_ind), py::make_tuple(pool.ind));
        py::tuple second = aligned[1];
        pool.ind = second[0];
      }
      py::object mask = isin(b_ind, pool.ind);
      pool.x = take(take(buffer, py::int_(1)), mask);
      py::object bprops = buffer.attr("props");
      if (nonempty(bprops)) pool.props = take(bprops, mask);
    } else {
      py::object ds = self.attr("get_by_index")(pool.ind, "with_props"_a = true);
      pool.ind = ds.attr("ind");
      pool.x = ds.attr("X");
      py::object dy = ds.attr("y");
      pool.y = dy.is_none() ? empty_array() : dy;
      pool.props = ds.attr("props");
    }
  }

  // 9. Per-class shares of the total.
  if (c.is_classification && want_size) {
    py::object valid =
        vm::import("velmora.core.tiskwold").attr("filter_missing_and_inf")(pool.y);
    py::tuple uc = np().attr("unique")(valid, "return_counts"_a = true);
    py::list values = uc[0].attr("tolist")(), counts = uc[1].attr("tolist")();
    py::dict available;
    for (size_t i = 0; i < py::len(values); ++i) available[values[i]] = counts[i];
    if (has_sample_all)
      for (py::handle cls : sample_all)
        if (available.contains(cls)) PyDict_DelItem(available.ptr(), cls.ptr());
    if (has_quotas) {
      for (auto item : py::reinterpret_borrow<py::dict>(class_size)) {
        // A quota class with no countable row in the pool is skipped.
        if (!available.contains(item.first)) continue;
        py::object left = py::object(available[item.first]) - py::reinterpret_borrow<py::object>(item.second);
        if (gt_zero(left))
          available[item.first] = left;
        else
          PyDict_DelItem(available.ptr(), item.first.ptr());
      }
    }
    py::object from_size = vm::import("velmora.core.coreset.common")
                               .attr("fairness_policy_adaptor_cleaning")(size, available);
    if (!PyDict_CheckExact(from_size.ptr())) raise_expected("dict", from_size);
    if (has_quotas) {
      py::dict merged;
      py::dict cs = py::reinterpret_borrow<py::dict>(class_size);
      py::dict fs = py::reinterpret_borrow<py::dict>(from_size);
      for (auto item : cs) merged[item.first] = item.second + fs.attr("get")(item.first, 0);
      for (auto item : fs)
        if (!merged.contains(item.first)) merged[item.first] = item.second;
      class_size = merged;
    } else {
      class_size = from_size;
    }
  }

  // 10. The scoring coreset over the pool.
  const bool quotas_now = !class_size.is_none() && py::len(class_size) > 0;
  const bool only_size = want_size && !quotas_now && !has_sample_all;
  const size_t n_pool_rows = py::len(pool.x);
  py::tuple built;
  py::object important, sensitivities;
  if (only_size && c.is_classification) {
    built = self.attr("_build_coreset")(pool.x, pool.y, "coreset_size"_a = size);
    py::object coreset = built[0];
    important = coreset.attr("idxs");
    sensitivities = coreset.attr("get_sensitivities_selected")();
  } else {
    built = self.attr("_build_coreset")(pool.x, pool.y);
    py::object coreset = built[0];
    py::tuple picked =
        only_size ? py::tuple(coreset.attr("get_cleaning_samples")("size"_a = size))
                  : py::tuple(coreset.attr("get_cleaning_samples")(
                        "class_size"_a = class_size, "sample_all"_a = sample_all));
    important = picked[0];
    sensitivities = picked[1];
  }
  // The coreset counts positions among the rows its preprocessing kept.
  important = map_to_given_rows(important, built[3], n_pool_rows);

  // 11. The returned rows, in the coreset's order.
  py::object idx = take(pool.ind, important);
  py::object X = take(pool.x, important);
  py::object y = size_of(pool.y) > 0 ? take(pool.y, important) : empty_int_array();
  py::object props = nonempty(pool.props) ? take(pool.props, important) : py::object(py::none());

  // 12. Seen rows.
  if (c.ignore_seen)
    self.attr("seen_cleaning_samples") = grow(self.attr("seen_cleaning_samples"), idx);

  // 13. Importance.
  py::object importance =
      c.is_classification
          ? normalize_importance(y, sensitivities)
          : normalize_importance(np().attr("zeros_like")(sensitivities), sensitivities);

  py::dict res;
  res["idx"] = idx;
  res["X"] = X;
  res["y"] = y;
  res["props"] = props;
  res["importance"] = importance;
  return res;
}

// ---------------------------------------------------------------------------
// Seen-sample marking.

void set_seen_indication(py::object self, py::object seen_flag, py::object indices) {
  const bool seen = vm::truthy(seen_flag);
  if (indices.is_none()) {
    if (!seen) {
      self.attr("seen_cleaning_samples") = empty_int_array();
      return;
    }
    py::list parts;
    py::list stored = self.attr("tree");
    if (py::len(stored) > 0)
      for (py::handle leaf : stored[0]) {
        if (leaf.is_none()) continue;
        py::object b = leaf.attr("build_indexes");
        if (!b.is_none()) parts.append(b);
      }
    if (py::len(parts) > 0) {
      py::object buffer_node = self.attr("_get_or_create_buffer_node")();
      if (!buffer_node.is_none() && !buffer_node.attr("build_indexes").is_none())
        parts.append(buffer_node.attr("build_indexes"));
      indices = np().attr("concatenate")(parts);
    } else {
      // No leaf yet: the rows lie in the chunk layer's buffer (none without a
      // chunk layer or buffer).
      py::object halvessa = vm::getattr_or_none(self, "halvessa");
      py::object buffer = halvessa.is_none() ? py::object(py::none()) : halvessa.attr("get_buffer")();
      indices = buffer.is_none() ? empty_array() : take(buffer, py::int_(0));
    }
  } else {
    indices = np().attr("array")(indices);
    if (!vm::truthy(np().attr("all")(indices.attr("__ge__")(0))))
      vm::raise(PyExc_ValueError, "Passed indices must be greater or equal to zero");
  }
  if (size_of(indices) == 0) return;
  py::object current = self.attr("seen_cleaning_samples");
  if (seen)
    self.attr("seen_cleaning_samples") = np().attr("unique")(grow(current, indices));
  else
    self.attr("seen_cleaning_samples") = take(current, invert(isin(current, indices)));
}

}  // namespace

void add_cleaning_members(vm::ClassBuilder& cb, py::module_& m) {
  cb.def("get_cleaning_samples", &get_cleaning_samples, py::arg("size") = py::none(),
         py::arg("class_size") = py::none(), py::arg("classes") = py::none(),
         py::arg("sample_all") = py::none(), py::arg("ignore_indices") = py::none(),
         py::arg("select_from_indices") = py::none(),
         py::arg("select_from_function") = py::none(), py::arg("ignore_seen_samples") = true,
         py::arg("max_tree_level") = 4,
         "The rows most worth a review, with their importance: idx, X, y, props, importance.");
  cb.def("set_seen_indication", &set_seen_indication, py::arg("seen_flag") = true,
         py::arg("indices") = py::none(),
         "Marks rows (all rows when none are given) as seen or unseen for cleaning samples.");
  add_level_query_members(cb, m);
}

}  // namespace vm::tree

// Row-index sets and small count helpers of the update and retrieval units.
#include <algorithm>
#include <cmath>
#include <vector>
#include <limits>

#include "tree__update_internal.hpp"
#include "interop/gil.hpp"

namespace vm::tree::upd {

namespace {

// Goes through the shared accessor at each use instead of keeping a module reference in a static
// of this unit.
py::object np() { return vm::numpy(); }

// Int and Text values have a native set to be matched in; Obj marks everything that has to be
// compared as Python objects.
enum class K { Int, Text, Obj };

// The array in the form it is matched in: int64 for integer values (and
// integral finite floats), fixed-width UCS4 for texts, else as it is.
py::object normalise(py::handle values, K& kind) {
  py::object arr = as_1d(values);
  py::object dt = arr.attr("dtype");
  const std::string k = py::str(dt.attr("kind"));
  const int itemsize = py::int_(dt.attr("itemsize"));
  // Unsigned 64-bit values are left out because those above the int64 maximum would wrap to
  // negative numbers; they fall through to Obj, as do booleans and byte strings.
  if (k == "i" || (k == "u" && itemsize < 8)) {
    kind = K::Int;
    return arr.attr("astype")("int64", "copy"_a = false);
  }
  if (k == "U") {
    kind = K::Text;
    return np().attr("ascontiguousarray")(arr);
  }
  if (k == "f") {
    py::object finite = np().attr("isfinite")(arr).attr("all")();
    // The length test guards the maximum, which numpy refuses to take of an empty array. The bound
    // lies just below 2^53 (about 9.007e15), under which a double holds each whole number exactly,
    // so 3.0 becomes 3 without loss, while an array holding 2.5 or a NaN stays Obj.
    if (vm::truthy(finite) &&
        vm::truthy(np().attr("array_equal")(arr, np().attr("floor")(arr))) &&
        (py::len(arr) == 0 ||
         vm::as_f64(np().attr("abs")(arr).attr("max")()) < 9.0e15)) {
      kind = K::Int;
      return arr.attr("astype")("int64");
    }
    kind = K::Obj;
    return arr;
  }
  if (k == "O" && py::len(arr) > 0) {
    // Object arrays of plain ints or texts are matched natively too.
    bool all_int = true, all_str = true;
    // The list form yields the elements themselves, so their exact Python types can be tested; one
    // array mixing ints and texts fails both tests and is matched as objects.
    py::list items = arr.attr("tolist")();
    for (py::handle x : items) {
      all_int = all_int && vm::is_exact_int(x);
      all_str = all_str && vm::is_exact_str(x);
      if (!all_int && !all_str) break;
    }
    if (all_int) {
      try {
        py::object out = np().attr("array")(items, "dtype"_a = "int64");
        kind = K::Int;
        return out;
      } catch (py::error_already_set&) {
        // Beyond int64: matched as objects.
      }
    }
    if (all_str) {
      kind = K::Text;
      return np().attr("array")(items, "dtype"_a = "U");
    }
  }
  kind = K::Obj;
  return arr;
}

// A UCS4 character takes four bytes, so a text dtype of itemsize 12 has width 3.
size_t ucs4_width(py::handle arr) {
  return static_cast<size_t>(py::int_(arr.attr("dtype").attr("itemsize"))) / 4;
}

}  // namespace

bool any_true(py::handle mask) {
  auto& api = py::detail::npy_api::get();
  if (mask && Py_TYPE(mask.ptr()) == api.PyArray_Type_) {
    py::array a = py::reinterpret_borrow<py::array>(mask);
    const int fl = a.flags();
    // The flat byte walk below is valid only for one-byte booleans lying without gaps; strided
    // masks and other dtypes take the numpy call at the end.
    if (a.dtype().kind() == 'b' && a.itemsize() == 1 &&
        (fl & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_)) {
      const auto* p = static_cast<const uint8_t*>(a.data());
      const auto n = static_cast<size_t>(a.size());
      for (size_t i = 0; i < n; ++i)
        if (p[i]) return true;
      return false;
    }
  }
  return vm::truthy(py::reinterpret_borrow<py::object>(mask).attr("any")());
}

// None gives an empty object array, a scalar gives one of length 1, and arrays of more dimensions
// are flattened. An exact 1-D ndarray is returned itself, so the result may share memory with the
// caller's array.
py::object as_1d(py::handle v) {
  if (v.is_none()) return np().attr("array")(py::list(), "dtype"_a = "object");
  // numpy's asarray hands a 1-D array of its own type back as it is.
  if (Py_TYPE(v.ptr()) == py::detail::npy_api::get().PyArray_Type_ &&
      py::reinterpret_borrow<py::array>(v).ndim() == 1)
    return py::reinterpret_borrow<py::object>(v);
  py::object arr = np().attr("asarray")(v);
  if (py::int_(arr.attr("ndim")) != 1) arr = arr.attr("reshape")(-1);
  return arr;
}

void send_share_telemetry(const char* key, const std::string& where, int64_t count, int64_t total,
                          py::object when_empty) {
  // With a total of 0 the caller's own value is sent in place of a division by zero. Otherwise the
  // share is rounded to two places: 1 of 3 gives 33.33.
  py::object pct = total == 0 ? when_empty
                              : vm::builtins().attr("round")(
                                    py::float_(100.0 * static_cast<double>(count) /
                                               static_cast<double>(total)),
                                    2);
  py::dict value;
  value["count"] = py::int_(count);
  value[py::str("% on " + where)] = pct;
  vm::import("velmora.utils").attr("add_telemetry_attribute")(key, py::str(py::repr(value)));
}

// Counts rows: None is 0, a zero-dimensional value is 1, and for anything with a shape the first
// dimension is used. Asking the shape first matters for sparse matrices, which refuse len().
Py_ssize_t length(py::handle v) {
  if (v.is_none()) return 0;
  if (Py_TYPE(v.ptr()) == py::detail::npy_api::get().PyArray_Type_) {
    py::array a = py::reinterpret_borrow<py::array>(v);
    return a.ndim() == 0 ? 1 : a.shape(0);
  }
  if (py::hasattr(v, "shape")) {
    py::tuple shape = v.attr("shape");
    if (py::len(shape) == 0) return 1;
    return py::int_(shape[0]);
  }
  return py::len(v);
}

// An empty side is dropped before concatenating so that its dtype cannot change the result's, as
// the object dtype of an empty placeholder would. The result can therefore be one of the inputs
// itself and not a copy.
py::object join(py::handle acc, py::handle piece) {
  if (acc.is_none() || length(acc) == 0) return np().attr("asarray")(piece);
  if (piece.is_none() || length(piece) == 0) return py::reinterpret_borrow<py::object>(acc);
  return np().attr("concatenate")(py::make_tuple(acc, piece));
}

// For classification the labels [1, 0, 1] give {0: 1, 1: 2}, with plain Python keys and counts
// because both arrays go through tolist; otherwise the result is just the row number given. No
// labels give an empty dict.
py::object class_counts(py::handle y, Py_ssize_t n_rows, bool classification) {
  if (!classification) return py::int_(n_rows);
  py::dict out;
  if (y.is_none() || length(y) == 0) return out;
  py::tuple uc = np().attr("unique")(y, "return_counts"_a = true);
  py::list vals = uc[0].attr("tolist")();
  py::list cnts = uc[1].attr("tolist")();
  for (Py_ssize_t i = 0; i < vm::ssize(vals); ++i) out[vals[i]] = cnts[i];
  return out;
}

// Subtracts per class or as plain numbers, never going below zero: {0: 5, 1: 2} minus {0: 3, 1: 4}
// gives {0: 2, 1: 0}. The dict is copied first, so the caller's counts stay as they were.
py::object sub_n_represents(py::handle a, py::handle b) {
  if (PyDict_Check(a.ptr())) {
    py::dict out;
    py::dict da = py::reinterpret_borrow<py::dict>(a);
    for (auto kv : da) out[kv.first] = kv.second;
    if (PyDict_Check(b.ptr())) {
      for (auto kv : py::reinterpret_borrow<py::dict>(b)) {
        // A class found only in the subtracted dict starts from 0 and so enters the result with a
        // count of 0.
        py::object cur = out.contains(kv.first) ? py::object(out[kv.first]) : py::object(py::int_(0));
        py::object v = cur - py::reinterpret_borrow<py::object>(kv.second);
        if ((v < py::int_(0))) v = py::int_(0);
        out[kv.first] = v;
      }
    }
    return out;
  }
  py::object v = py::reinterpret_borrow<py::object>(a) - py::reinterpret_borrow<py::object>(b);
  if ((v < py::int_(0))) return py::int_(0);
  return v;
}

bool layer_has_buffer(py::handle self) {
  py::object layer = vm::getattr_or_none(self, "halvessa");
  if (layer.is_none()) return false;
  return vm::truthy(layer.attr("has_buffer")());
}

py::list levels(py::handle self) {
  py::object t = vm::getattr_or_none(self, "tree");
  if (t.is_none()) return py::list();
  // A new list: callers may reverse it.
  PyObject* copy = PySequence_List(t.ptr());
  if (!copy) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(copy);
}

void record_removed(py::handle self, py::handle indices) {
  py::object cur = py::getattr(self, "_removed_samples", py::none());
  py::object add = as_1d(indices);
  // Returning here leaves the attribute as it was, so an empty removal does not swap the array
  // object on which the pass caches compare identity.
  if (length(add) == 0) return;
  if (!cur.is_none() && length(cur) > 0) {
    // Text joined to numbers by numpy would turn every recorded value into
    // text, which then matches no numeric row: such a mix is kept as objects.
    auto text = [](py::handle a) {
      const std::string k = py::str(a.attr("dtype").attr("kind"));
      return k == "U" || k == "S";
    };
    if (text(cur) != text(add)) {
      cur = cur.attr("astype")("object");
      add = add.attr("astype")("object");
    }
  }
  // Stores a different array object instead of extending the old one in place. not_removed_mask
  // and pass_cut_holds_tree_removed rely on this to notice that rows were removed since they last
  // looked.
  py::setattr(self, "_removed_samples", cur.is_none() ? add : join(cur, add));
}

namespace {

// Per value: whether it is no whole number (text, a fraction, a boolean), or,
// with `top` >= 0, a whole number outside [0, top).
py::array outside_whole_numbers(py::handle values, long long top) {
  // Works on Python objects, so it takes mixed object arrays as well as typed ones, at the cost of
  // a loop that needs the GIL.
  py::list items = values.attr("tolist")();
  const Py_ssize_t n = vm::ssize(items);
  py::array_t<bool> out(n);
  bool* op = out.mutable_data();
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* o = PyList_GET_ITEM(items.ptr(), i);
    bool outside = true;
    if (vm::is_integer(o)) {
      py::object iv = py::reinterpret_steal<py::object>(PyNumber_Index(o));
      if (!iv) throw py::error_already_set();
      int overflow = 0;
      // On overflow this returns -1 with the flag set and no Python error, so -1 alone proves
      // nothing and the error state has to be asked too. An integer beyond 64 bits is still whole;
      // it is outside only when a range is given.
      const long long v = PyLong_AsLongLongAndOverflow(iv.ptr(), &overflow);
      if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
      outside = top >= 0 && (overflow != 0 || v < 0 || v >= top);
    } else if (PyFloat_Check(o)) {
      const double v = PyFloat_AS_DOUBLE(o);
      // With top = 10, the value 3.0 is inside while 2.5, NaN, -1.0 and 10.0 are outside; with top
      // = -1 only 2.5 and NaN are.
      outside = !(std::isfinite(v) && v == std::floor(v)) ||
                (top >= 0 && !(v >= 0 && v < static_cast<double>(top)));
    }
    op[i] = outside;
  }
  return std::move(out);
}

// Whether the tree's index values are whole numbers: generated ones, or a
// given index column of an integer type.
bool integer_index(py::handle field) {
  if (field.is_none()) return true;  // the generated default
  if (vm::is_exact_int(vm::getattr_or_none(field, "next_value"))) return true;
  py::object dtype = vm::getattr_or_none(field, "dtype");
  if (dtype.is_none()) return false;
  try {
    const std::string kind = py::str(np().attr("dtype")(dtype).attr("kind"));
    return kind == "i" || kind == "u";
  } catch (py::error_already_set&) {
    return false;
  }
}

// The refusal of index values that no build gave, showing the first ten.
[[noreturn]] void raise_unknown_indices(py::object bad) {
  // The full count is reported although at most ten values are shown; the dots are added only when
  // some were cut off.
  const Py_ssize_t n = length(bad);
  py::list shown = bad[py::slice(0, 10, 1)].attr("tolist")();
  vm::raise(PyExc_ValueError,
            "`indices` holds " + std::to_string(n) + " index value" + (n == 1 ? "" : "s") +
                " that no build of this service gave: " + std::string(py::str(py::repr(shown))) +
                (n > 10 ? " ..." : ""));
}

}  // namespace

// Returns quietly when the values are acceptable and raises ValueError otherwise. It works in
// stages: values of the wrong kind, then a look-up in storage, then, for a tree that does not
// store all rows, a comparison with the index counter.
void check_known_indices(py::handle self, py::handle indices, bool stores_all) {
  py::object values = as_1d(indices);
  if (length(values) == 0) return;
  py::object dm = self.attr("data_manager");
  py::object field = vm::getattr_or_none(dm.attr("data_params"), "index");
  const std::string kind = py::str(values.attr("dtype").attr("kind"));
  const bool whole_kind = kind == "i" || kind == "u";
  // Values of another kind than an integer index (text such as "3" above
  // all, which a storage may match by its text) were never given.
  if (!whole_kind && integer_index(field)) {
    // A top of -1 turns the range test off, so only values that are not whole numbers are refused
    // here; 3.0 passes and goes on to the look-up.
    py::object foreign = outside_whole_numbers(values, -1);
    if (any_true(foreign)) raise_unknown_indices(values[foreign]);
  }
  // Removed rows are asked for too, so an index that was once stored and later removed still
  // counts as known.
  py::object stored = dm.attr("get_by_index")(values, "with_removed"_a = true).attr("ind");
  // Everything starts as unknown, which is the right answer when storage returns nothing;
  // otherwise the mask is replaced by the inverse of the matches.
  py::object unknown = np().attr("ones")(length(values), "dtype"_a = "bool");
  if (!stored.is_none() && length(stored) > 0)
    unknown = RowSet(stored).member_mask(values).attr("__invert__")();
  if (!any_true(unknown)) return;
  // A tree that stores only its sampled rows cannot tell an unsampled row from
  // one never given: there only generated values at or beyond the counter of
  // the index generator (which starts at 0) count as unknown.
  if (!stores_all) {
    py::object next = field.is_none() ? py::object(py::none()) : vm::getattr_or_none(field, "next_value");
    // Without a counter there is no bound to judge by, so the unmatched values are let through.
    if (next.is_none() || !vm::is_exact_int(next)) return;
    py::object beyond;
    if (whole_kind)
      beyond = values.attr("__ge__")(next).attr("__or__")(values.attr("__lt__")(py::int_(0)));
    else
      beyond = outside_whole_numbers(values, next.cast<long long>());
    // Both conditions must hold. With a counter at 100, stored row 5 and the values [5, 7, 100,
    // -1], the unknown ones are 7, 100 and -1, and only 100 and -1 are refused.
    unknown = unknown.attr("__and__")(beyond);
    if (!any_true(unknown)) return;
  }
  raise_unknown_indices(values[unknown]);
}

// None means that no row has to be dropped, so a caller must not read it as an empty mask.
// Otherwise true marks the rows to keep.
py::object not_removed_mask(py::handle self, py::handle ind) {
  py::object cur = py::getattr(self, "_removed_samples", py::none());
  if (cur.is_none() || length(cur) == 0 || ind.is_none() || length(ind) == 0) return py::none();
  // In a pass every node is matched against one set.
  PassContext* pass = current_pass(self);
  std::shared_ptr<RowSet> gone;
  // The cached set is valid only while the attribute is still the very array it was built from;
  // after a new removal the identity differs and the set is built again.
  if (pass && pass->tree_removed && pass->tree_removed_of.ptr() == cur.ptr()) {
    gone = pass->tree_removed;
  } else {
    gone = std::make_shared<RowSet>(cur);
    if (pass) {
      pass->tree_removed = gone;
      pass->tree_removed_of = cur;
    }
  }
  py::array m = gone->member_mask(ind);
  if (!any_true(m)) return py::none();
  return m.attr("__invert__")();
}

namespace {

// Sorts `v` ascending, merging the runs already in order where there are
// few of them.
void sort_values(std::vector<int64_t>& v) {
  std::vector<size_t> starts{0};
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] >= v[i - 1]) continue;
    starts.push_back(i);
    if (starts.size() > 32) {
      std::sort(v.begin(), v.end());
      return;
    }
  }
  // Each round merges neighbouring runs in pairs. For [1, 5, 3, 4, 2] the starts are 0, 2, 4; the
  // first round gives [1, 3, 4, 5, 2] with starts 0, 4, and the second sorts it all.
  while (starts.size() > 1) {
    std::vector<size_t> next;
    for (size_t k = 0; k < starts.size(); k += 2) {
      next.push_back(starts[k]);
      // The last run of an odd number has no partner; its start is kept and it waits for the next
      // round.
      if (k + 1 == starts.size()) continue;
      const size_t end = k + 2 < starts.size() ? starts[k + 2] : v.size();
      std::inplace_merge(v.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                         v.begin() + static_cast<std::ptrdiff_t>(starts[k + 1]),
                         v.begin() + static_cast<std::ptrdiff_t>(end));
    }
    starts.swap(next);
  }
}

}  // namespace

// False means that plain_i64 gave no pointer for the array, and `out` is then untouched; the
// caller needs another way for such input.
bool sorted_distinct_i64(py::handle arr, std::vector<int64_t>& out) {
  size_t n = 0;
  const int64_t* p = plain_i64(arr, n);
  if (!p) return false;
  out.assign(p, p + n);
  sort_values(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return true;
}

py::array i64_array(const std::vector<int64_t>& v) {
  py::array_t<int64_t> out(static_cast<py::ssize_t>(v.size()));
  if (!v.empty()) std::copy(v.begin(), v.end(), out.mutable_data());
  return std::move(out);
}

namespace {

// Per entry of `p` (few ascending runs): whether it is in the ascending
// values `set`; false for more runs.
bool ascending_members(const std::vector<int64_t>& set, const int64_t* p, size_t n, uint8_t* o) {
  // One merge walk per ascending run of `p`; many runs are matched through
  // a hash set instead.
  size_t runs = 1;
  // The limit bounds the work: each run walks the set at most once, so the whole costs no more
  // than eight passes over it plus one over `p`.
  for (size_t i = 1; i < n; ++i)
    if (p[i] < p[i - 1] && ++runs > 8) return false;
  const int64_t* s = set.data();
  const int64_t* const end = s + set.size();
  const int64_t* at = s;
  for (size_t i = 0; i < n; ++i) {
    // A descent starts a new run, so the walk goes back to the beginning of the set. With the set
    // {2, 5, 9} and p = [5, 9, 2] the 2 would be missed without this.
    if (i > 0 && p[i] < p[i - 1]) at = s;
    while (at != end && *at < p[i]) ++at;
    // The set position is not moved past a match, so a repeated value in `p` matches again.
    o[i] = at != end && *at == p[i];
  }
  return true;
}

}  // namespace

// Gives the positions in `arr`, not the values, of entries missing from the ascending `set`: {2,
// 5} and [5, 7, 2, 8] give [1, 3]. False means the question was not answered and `positions` is
// unchanged; it does not mean that nothing is absent.
bool ascending_absent(const std::vector<int64_t>& set, py::handle arr, std::vector<int64_t>& positions) {
  size_t n = 0;
  const int64_t* p = plain_i64(arr, n);
  if (!p) return false;
  std::vector<uint8_t> in(n);
  if (!ascending_members(set, p, n, in.data())) return false;
  positions.clear();
  for (size_t i = 0; i < n; ++i)
    if (!in[i]) positions.push_back(static_cast<int64_t>(i));
  return true;
}

// Accepts only strictly rising values, so one duplicate is enough for false; `out` is written only
// after the whole array has passed.
bool ascending_i64(py::handle arr, std::vector<int64_t>& out) {
  size_t n = 0;
  const int64_t* p = plain_i64(arr, n);
  if (!p) return false;
  for (size_t i = 1; i < n; ++i)
    if (p[i] <= p[i - 1]) return false;
  out.assign(p, p + n);
  return true;
}

py::object sorted_distinct(py::handle arr) {
  py::object a = as_1d(arr);
  size_t n = 0;
  const int64_t* p = plain_i64(a, n);
  if (!p) {
    // Arrays of another type or dtype are left to numpy's unique, which also sorts. An int64 array
    // that only lacks the plain layout is converted instead, and `a` is reassigned to keep the
    // memory behind `p` alive.
    if (Py_TYPE(a.ptr()) != reinterpret_cast<PyTypeObject*>(np().attr("ndarray").ptr()) ||
        !py::object(a.attr("dtype")).equal(np().attr("dtype")("int64")))
      return np().attr("unique")(a);
    a = vm::as_carray<int64_t>(a);
    p = static_cast<const int64_t*>(py::array(a).data());
    n = static_cast<size_t>(py::len(a));
  }
  // Sorting happens on a copy, so the caller's array keeps its order and the work below touches no
  // Python object while the GIL may be released.
  std::vector<int64_t> v(p, p + n);
  {
    vm::ReleaseGilFor nogil(n);
    sort_values(v);
    v.erase(std::unique(v.begin(), v.end()), v.end());
  }
  py::array_t<int64_t> out(static_cast<py::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), out.mutable_data());
  return std::move(out);
}

py::object take_rows(py::handle v, py::handle mask) {
  if (v.is_none()) return py::none();
  // A plain array: no attribute look-ups (each miss raises inside).
  if (Py_TYPE(v.ptr()) == reinterpret_cast<PyTypeObject*>(np().attr("ndarray").ptr()))
    return py::reinterpret_borrow<py::object>(v)[py::reinterpret_borrow<py::object>(mask)];
  // Objects with iloc are selected by position, so their own row labels play no part.
  if (py::hasattr(v, "iloc")) return v.attr("iloc")[mask];
  if (py::hasattr(v, "tocsr")) {
    // Not each sparse format supports row selection, hence the conversion to CSR; a boolean mask
    // is turned into row positions first, while positions are used as given.
    py::object idx = np().attr("asarray")(mask);
    if (std::string(py::str(idx.attr("dtype").attr("kind"))) == "b")
      idx = np().attr("flatnonzero")(idx);
    return v.attr("tocsr")()[idx];
  }
  return np().attr("asarray")(v)[mask];
}

namespace {
// Head of this thread's chain of open passes, innermost first, linked through `outer`. Another
// thread does not see these passes.
thread_local PassContext* g_pass = nullptr;
}

PassContext* current_pass(py::handle self) {
  // Walks outward, so a pass opened on another tree in between does not hide the one for this
  // tree. Trees are told apart by object identity.
  for (PassContext* c = g_pass; c; c = c->outer)
    if (c->tree == self.ptr()) return c;
  return nullptr;
}

// Tells whether the pass's joined set still covers the tree's own removed rows. A removal recorded
// during the pass replaces the attribute, the identity test fails, and the caller must check the
// tree's rows separately.
bool pass_cut_holds_tree_removed(py::handle self, const PassContext* pass) {
  if (!pass || !pass->removed_holds_tree) return false;
  py::object cur = py::getattr(self, "_removed_samples", py::none());
  return cur.ptr() == pass->removed_by_tree_at_start.ptr();
}

PassScope::PassScope(py::handle self) {
  ctx_.tree = self.ptr();
  py::object own = py::getattr(self, "_removed_samples", py::none());
  py::object gone = own;
  // The joined set holds the tree's own rows as the tree's set matches
  // them where nothing is joined to them, or both sides are int64 values.
  bool holds = true;
  try {
    py::object stored = self.attr("data_manager").attr("get_removed")();
    if (!stored.is_none() && length(stored) > 0) {
      if (gone.is_none()) {
        gone = as_1d(stored);
      } else {
        size_t n = 0;
        // Joining int64 with another dtype can change how the tree's own values match, so the flag
        // stays true only if the tree had none or both sides are plain int64.
        holds = length(gone) == 0 || (plain_i64(gone, n) && plain_i64(as_1d(stored), n));
        gone = join(gone, stored);
      }
    }
  } catch (py::error_already_set& e) {
    // Storage without a removed-rows list has removed nothing itself.
    if (!e.matches(PyExc_NotImplementedError) && !e.matches(PyExc_AttributeError)) throw;
  }
  ctx_.removed_by_tree_at_start = own;
  ctx_.removed_holds_tree = holds;
  // The set stays null when nothing was removed, so users of the context must test it before
  // matching.
  if (!gone.is_none() && length(gone) > 0) ctx_.removed = std::make_shared<RowSet>(gone);
  // Linking comes last: if anything above throws, the destructor does not run, and the chain must
  // not be left pointing at a dead context.
  ctx_.outer = g_pass;
  g_pass = &ctx_;
}

// Puts the enclosing pass back, which is right only if scopes end in reverse order of opening and
// on the thread that opened them.
PassScope::~PassScope() { g_pass = ctx_.outer; }

HeldReads::HeldReads(py::handle self) {
  py::object dm = vm::getattr_or_none(self, "data_manager");
  if (dm.is_none() || !py::hasattr(dm, "_hold_reads")) return;
  dm.attr("_hold_reads")(true);
  // Kept only after the hold succeeded, so the destructor releases exactly what was taken and does
  // nothing for a storage without `_hold_reads`.
  dm_ = dm;
}

HeldReads::~HeldReads() {
  if (!dm_) return;
  // An exception leaving a destructor would end the process, so a Python error is reported as
  // unraisable instead.
  try {
    dm_.attr("_hold_reads")(false);
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("releasing the held storage reads");
  }
}

// ---------------------------------------------------------------------------

RowSet::RowSet(py::handle values) {
  size_t np_ = 0;
  if (const int64_t* p = plain_i64(values, np_)) {
    // The values are kept beside the native set because mask_generic builds its Python set from
    // them when this set meets an array of objects.
    values_ = py::reinterpret_borrow<py::object>(values);
    kind_ = Kind::Int;
    n_ = np_;
    vm::ReleaseGilFor nogil(np_);
    kernels::fill_set(iset_, p, np_);
    return;
  }
  K k;
  values_ = normalise(values, k);
  kind_ = k == K::Int ? Kind::Int : k == K::Text ? Kind::Text : Kind::Obj;
  n_ = static_cast<size_t>(py::len(values_));
  if (kind_ == Kind::Int) {
    auto a = vm::as_carray<int64_t>(values_);
    const int64_t* p = a.data();
    const size_t n = n_;
    // The fill reads only raw memory owned by `a` and touches no Python object, so other threads
    // may run meanwhile.
    py::gil_scoped_release nogil;
    kernels::fill_set(iset_, p, n);
  } else if (kind_ == Kind::Text) {
    const size_t w = ucs4_width(values_);
    const char32_t* p = reinterpret_cast<const char32_t*>(
        py::array(values_).data());
    const size_t n = n_;
    // At width 0 there are no characters to read through the pointer, so this case is handled
    // apart.
    if (w > 0) {
      py::gil_scoped_release nogil;
      kernels::fill_set(tset_, p, n, w);
    } else {
      for (size_t i = 0; i < n; ++i) tset_.insert(U"", 0);
    }
  }
}

// A null object tells the caller to use mask_generic, because one side is matched as objects. A
// returned array may still be of the other native kind than the set, so callers compare the kinds
// themselves.
py::object RowSet::as_own_kind(py::handle arr, size_t& width) const {
  K k;
  py::object a = normalise(arr, k);
  width = k == K::Text ? ucs4_width(a) : 0;
  if (kind_ == Kind::Obj || k == K::Obj) return py::object();
  return a;
}

py::array RowSet::mask_generic(py::handle arr) const {
  // Built on first need and kept for later calls. Matching follows Python's hash and equality, so
  // 1, 1.0 and True are the same value here, and an unhashable value raises.
  if (!pyset_) pyset_ = py::set(values_.attr("tolist")());
  py::list items = as_1d(arr).attr("tolist")();
  const Py_ssize_t n = py::len(items);
  py::array_t<bool> out(n);
  bool* o = out.mutable_data();
  for (Py_ssize_t i = 0; i < n; ++i) {
    const int r = PySet_Contains(pyset_.ptr(), PyList_GET_ITEM(items.ptr(), i));
    if (r < 0) throw py::error_already_set();
    o[i] = r == 1;
  }
  return out;
}

py::array RowSet::member_mask(py::handle arr) const {
  size_t np_ = 0;
  if (const int64_t* p = kind_ == Kind::Int ? plain_i64(arr, np_) : nullptr) {
    py::array_t<bool> out(static_cast<Py_ssize_t>(np_));
    uint8_t* o = reinterpret_cast<uint8_t*>(out.mutable_data());
    if (n_ == 0) {
      std::fill(o, o + np_, 0);
      return out;
    }
    vm::ReleaseGilFor nogil(np_);
    kernels::member_mask(iset_, p, np_, o);
    return out;
  }
  size_t w = 0;
  py::object a = as_own_kind(arr, w);
  if (!a) return mask_generic(arr);
  // The dtype is asked as well because a text array of width 0 would otherwise be taken for
  // integers.
  K k = w > 0 || (py::str(a.attr("dtype").attr("kind")).cast<std::string>() == "U") ? K::Text
                                                                                      : K::Int;
  const size_t n = static_cast<size_t>(py::len(a));
  py::array_t<bool> out(static_cast<Py_ssize_t>(n));
  uint8_t* o = reinterpret_cast<uint8_t*>(out.mutable_data());
  const bool same = (k == K::Int && kind_ == Kind::Int) || (k == K::Text && kind_ == Kind::Text);
  // Integers and texts never match each other natively, so the text "3" is not found in a set
  // holding 3.
  if (!same || n_ == 0) {
    std::fill(o, o + n, 0);
    return out;
  }
  if (k == K::Int) {
    auto c = vm::as_carray<int64_t>(a);
    const int64_t* p = c.data();
    py::gil_scoped_release nogil;
    kernels::member_mask(iset_, p, n, o);
  } else if (w == 0) {
    for (size_t i = 0; i < n; ++i) o[i] = tset_.contains(U"", 0);
  } else {
    const char32_t* p = reinterpret_cast<const char32_t*>(py::array(a).data());
    py::gil_scoped_release nogil;
    kernels::member_mask(tset_, p, n, w, o);
  }
  return out;
}

// Takes the same decisions as member_mask and must agree with it on what matches, but builds no
// mask for the native kinds.
bool RowSet::any(py::handle arr) const {
  if (n_ == 0 || length(arr) == 0) return false;
  size_t np_ = 0;
  if (const int64_t* p = kind_ == Kind::Int ? plain_i64(arr, np_) : nullptr)
    return kernels::any_member(iset_, p, np_);
  size_t w = 0;
  py::object a = as_own_kind(arr, w);
  if (!a) return vm::truthy(mask_generic(arr).attr("any")());
  const bool text = py::str(a.attr("dtype").attr("kind")).cast<std::string>() == "U";
  if (text != (kind_ == Kind::Text)) return false;
  const size_t n = static_cast<size_t>(py::len(a));
  if (!text) {
    auto c = vm::as_carray<int64_t>(a);
    const int64_t* p = c.data();
    py::gil_scoped_release nogil;
    return kernels::any_member(iset_, p, n);
  }
  if (w == 0) return tset_.contains(U"", 0);
  const char32_t* p = reinterpret_cast<const char32_t*>(py::array(a).data());
  py::gil_scoped_release nogil;
  return kernels::any_member(tset_, p, n, w);
}

// Counts matching entries of `arr`, not distinct values: for the set {1, 2} and [1, 1, 3] the
// result is 2.
int64_t RowSet::count(py::handle arr) const {
  if (n_ == 0 || length(arr) == 0) return 0;
  size_t np_ = 0;
  if (const int64_t* p = kind_ == Kind::Int ? plain_i64(arr, np_) : nullptr) {
    std::vector<uint8_t> m(np_);
    return static_cast<int64_t>(kernels::member_mask(iset_, p, np_, m.data()));
  }
  py::array m = member_mask(arr);
  return py::int_(m.attr("sum")());
}

}  // namespace vm::tree::upd

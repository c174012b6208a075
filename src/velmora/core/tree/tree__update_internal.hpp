// Shared by the update and retrieval units of velmora.core.tree.tree.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tree_internal.hpp"
#include "kernels/row_sets.hpp"


namespace vm::tree::upd {

// A set of row index values built once per call and probed with every node's
// index arrays. Integer values (and integral floats) and fixed-width texts
// are matched natively; any other values as Python objects. Values are
// matched by equality as numpy's membership test does.
class RowSet {
 public:
  explicit RowSet(py::handle values);

  // Boolean mask over `arr`: entry is in the set.
  py::array member_mask(py::handle arr) const;
  // Whether any entry of `arr` is in the set.
  bool any(py::handle arr) const;
  // Number of entries of `arr` in the set.
  int64_t count(py::handle arr) const;
  bool empty() const { return n_ == 0; }

 private:
  enum class Kind { Int, Text, Obj };
  // `arr` as a 1-D array of the set's own kind, or an empty handle when the
  // array has to be compared as Python objects.
  py::object as_own_kind(py::handle arr, size_t& width) const;
  py::array mask_generic(py::handle arr) const;

  Kind kind_ = Kind::Obj;
  size_t n_ = 0;
  kernels::I64Set iset_;
  kernels::TextSet tset_;
  py::object values_;     // the values as an array
  mutable py::object pyset_;  // Python set of the values, built on first need
};

// Whether a boolean array holds a true entry (scanned natively when it is
// a contiguous bool array).
bool any_true(py::handle mask);
// A 1-D numpy array of `v` (None stays an empty object array).
py::object as_1d(py::handle v);
// Number of entries of an array-like (None counts 0).
Py_ssize_t length(py::handle v);
// `np.concatenate` of the non-empty pieces; an empty accumulator takes the
// next piece as it is, so the result keeps the pieces' element type.
py::object join(py::handle acc, py::handle piece);

// Per-class counts of a target array as a dict (numpy unique with counts),
// or the number of entries when `classification` is false.
py::object class_counts(py::handle y, Py_ssize_t n_rows, bool classification);
// `a - b` of two represented counts (class by class for dicts, never below 0).
py::object sub_n_represents(py::handle a, py::handle b);

// Whether the chunk layer is present and holds buffered rows.
bool layer_has_buffer(py::handle self);

// A new list of the tree's levels (empty when the attribute is None).
py::list levels(py::handle self);

// The rows this tree removed, kept by the tree itself because not every
// storage records removals (the SQL back ends keep removed rows readable).
void record_removed(py::handle self, py::handle indices);
// Refuses (ValueError naming them) index values of `indices` that no build
// gave: those the storage does not hold where the tree stores every row it
// is given (`stores_all`), else generated values beyond the index
// generator's counter.
void check_known_indices(py::handle self, py::handle indices, bool stores_all);
// Mask over `ind` of the rows not removed, or None when none of them was.
py::object not_removed_mask(py::handle self, py::handle ind);
// Ascending distinct values of a 1-D array, as numpy's unique gives them
// (int64 arrays sorted natively).
py::object sorted_distinct(py::handle arr);
// The ascending distinct values of a plain int64 array (plain_i64) into
// `out`; false for any other array.
bool sorted_distinct_i64(py::handle arr, std::vector<int64_t>& out);
// The values of a plain int64 array into `out` where they strictly ascend;
// false otherwise.
bool ascending_i64(py::handle arr, std::vector<int64_t>& out);
// A new int64 array of the values.
py::array i64_array(const std::vector<int64_t>& v);
// The positions (ascending) of the entries of a plain int64 array of few
// ascending runs that are not in the ascending values `set`, into
// `positions`; false for any other array.
bool ascending_absent(const std::vector<int64_t>& set, py::handle arr, std::vector<int64_t>& positions);
// Rows of an array-like at a boolean mask or at positions (None stays None).
py::object take_rows(py::handle v, py::handle mask);

// Sends the telemetry attribute `key` as the text of {"count": count,
// "% on <where>": its share of `total` in percent, rounded to 2 places};
// the share is `when_empty` for a total of 0.
void send_share_telemetry(const char* key, const std::string& where, int64_t count, int64_t total,
                          py::object when_empty);

// State of one bottom-up pass, shared by its node resamplings (all on the
// caller's thread): the rows removed from storage and by the tree, read once
// per pass, and the sampled rows of the nodes resampled so far, so that their
// fathers read them from memory.
struct PassContext {
  PyObject* tree = nullptr;
  std::shared_ptr<RowSet> removed;  // null: nothing removed
  py::dict rows;                    // node id -> (indexes, X, y) of its new sample
  // The tree's own removed rows as a set, built on the first node that needs
  // it, with the array it was built from (a new array builds it again).
  std::shared_ptr<RowSet> tree_removed;
  py::object tree_removed_of;
  PassContext* outer = nullptr;
  // The tree's removed rows when the pass began, and whether `removed`
  // holds every one of them as the tree's own set matches them.
  py::object removed_by_tree_at_start;
  bool removed_holds_tree = false;
};
// The pass running on `self`, or null.
PassContext* current_pass(py::handle self);
// Whether rows cut by `pass->removed` can hold no row the tree removed:
// the tree's removed rows are still those the pass began with, and the
// pass's set holds them all. False without a pass.
bool pass_cut_holds_tree_removed(py::handle self, const PassContext* pass);
// Opens a pass on `self` for the scope.
class PassScope {
 public:
  explicit PassScope(py::handle self);
  ~PassScope();
  PassScope(const PassScope&) = delete;
  PassScope& operator=(const PassScope&) = delete;

 private:
  PassContext ctx_;
};

// The storage's reads held over the scope, where the data manager offers it
// (`_hold_reads`): the many reads of one update share one open file.
class HeldReads {
 public:
  explicit HeldReads(py::handle self);
  ~HeldReads();
  HeldReads(const HeldReads&) = delete;
  HeldReads& operator=(const HeldReads&) = delete;

 private:
  py::object dm_;
};

// Registration of the units' members.
void add_navigation(vm::ClassBuilder& cb);
void add_resampling(vm::ClassBuilder& cb);
void add_changes(vm::ClassBuilder& cb);
void add_retrieval(vm::ClassBuilder& cb);

}  // namespace vm::tree::upd

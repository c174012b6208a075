// Row-key operations shared by the tree and its chunk layer: membership of
// index values in a set of keys, the running set of distinct targets and the
// sorted set difference of index arrays. Integer keys run through the native
// kernels with the GIL released; texts and other objects are matched as
// Python values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "interop/gil.hpp"
#include "interop/interop.hpp"
#include "kernels/tree_keys.hpp"

namespace vm::tree_keys {

inline py::object flat(py::handle v) {
  // The array's own ravel: numpy's module function is Python code.
  return vm::numpy().attr("asarray")(v).attr("ravel")();
}

// Integer arrays whose values fit int64 exactly.
inline bool int64_keys(py::handle arr) {
  py::object dt = arr.attr("dtype");
  const std::string kind = py::str(dt.attr("kind"));
  if (kind == "i") return true;
  if (kind == "u") return py::int_(dt.attr("itemsize")).cast<int>() < 8;
  return false;
}

inline py::array_t<int64_t> as_i64(py::handle arr) {
  return py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(
      arr.attr("astype")("int64", "copy"_a = false));
}

inline py::array_t<int64_t> to_array(const std::vector<int64_t>& v) {
  py::array_t<int64_t> out(static_cast<py::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), out.mutable_data());
  return out;
}

// `kernel(ap, na, bp, nb)` over two integer arrays as int64 values, run with
// the GIL released when the arrays are large (the kernel must not touch
// Python objects).
template <typename Kernel>
inline auto with_i64_pair(py::handle a, py::handle b, Kernel&& kernel) {
  auto ai = as_i64(a), bi = as_i64(b);
  const int64_t* ap = ai.data();
  const int64_t* bp = bi.data();
  const size_t na = static_cast<size_t>(ai.size()), nb = static_cast<size_t>(bi.size());
  vm::ReleaseGilFor nogil(na + nb);
  return kernel(ap, na, bp, nb);
}

// Boolean array: true where an element of `values` (flattened) is among `keys`.
inline py::object member_mask(py::handle values, py::handle keys) {
  py::object a = flat(values), b = flat(keys);
  const Py_ssize_t n = py::len(a);
  py::array_t<bool> out(n);
  if (int64_keys(a) && int64_keys(b)) {
    uint8_t* o = reinterpret_cast<uint8_t*>(out.mutable_data());
    with_i64_pair(a, b, [o](const int64_t* ap, size_t na, const int64_t* bp, size_t nb) {
      vm::kernels::member_mask_i64(ap, na, bp, nb, o);
    });
    return out;
  }
  if (py::len(a) == 0) return out;
  // Mixed kinds of numbers compare by value, as numpy does.
  std::string ka = py::str(a.attr("dtype").attr("kind")), kb = py::str(b.attr("dtype").attr("kind"));
  if (ka != "O" && kb != "O" && ka != "U" && kb != "U" && ka != "S" && kb != "S")
    return vm::numpy().attr("isin")(a, b);
  py::set set;
  for (py::handle k : py::list(b.attr("tolist")())) set.add(k);
  bool* o = out.mutable_data();
  py::list av = a.attr("tolist")();
  for (Py_ssize_t i = 0; i < n; ++i) {
    int has = PySet_Contains(set.ptr(), PyList_GET_ITEM(av.ptr(), i));
    if (has < 0) throw py::error_already_set();
    o[i] = has == 1;
  }
  return out;
}

// Sorted distinct values of `prev` (sorted, distinct) joined with `add`,
// missing and infinite values left out.
inline py::object merge_distinct(py::handle prev, py::handle add) {
  py::object a = flat(add), p = flat(prev);
  if (int64_keys(a) && (int64_keys(p) || py::len(p) == 0)) {
    return to_array(with_i64_pair(p, a, [](const int64_t* pp, size_t npv, const int64_t* ap, size_t na) {
      return vm::kernels::merge_distinct_i64(pp, npv, ap, na);
    }));
  }
  py::object joined = vm::numpy().attr("concatenate")(py::make_tuple(p, a));
  py::object kept = vm::import_attr("velmora.core.tiskwold", "filter_missing_and_inf")(joined);
  return vm::numpy().attr("unique")(kept);
}

// Sorted distinct values of `a` that are not in `b` (numpy's setdiff1d).
inline py::object setdiff_sorted(py::handle a_in, py::handle b_in) {
  py::object a = flat(a_in), b = flat(b_in);
  if (int64_keys(a) && (int64_keys(b) || py::len(b) == 0)) {
    py::object res = to_array(with_i64_pair(a, b, [](const int64_t* ap, size_t na, const int64_t* bp, size_t nb) {
      return vm::kernels::setdiff_sorted_i64(ap, na, bp, nb);
    }));
    // Keep the caller's integer type (int32 stays int32).
    return res.attr("astype")(a.attr("dtype"), "copy"_a = false);
  }
  return vm::numpy().attr("setdiff1d")(a, b);
}

}  // namespace vm::tree_keys

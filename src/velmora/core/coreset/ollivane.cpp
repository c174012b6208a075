// Random-state bridges between numpy Generators and legacy RandomStates
// (defined in interop/random_state.hpp, where the other modules take them
// from), and unique helpers that keep the order of first appearance.
//
// The regression coreset, its labelling flavours and the partition
// sensitivity live in the ollivane__*.cpp units registered below.
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "interop/interop.hpp"
#include "interop/random_state.hpp"
#include "ollivane__shared.hpp"

namespace py = pybind11;

namespace {

// ---------------------------------------------------------------------------
// Unique values and rows in order of first appearance.

py::object fast_1dim_unique(py::object X) {
  return vm::import("pandas").attr("unique")(X);
}

// Distinct rows of a C-ordered numeric matrix by value: rows compare equal
// when all their entries compare equal (so -0.0 equals 0.0, and a row holding
// NaN equals no other row). Returns the positions of the first appearances.
template <typename T>
std::vector<std::size_t> first_distinct_rows(const T* a, std::size_t n, std::size_t d) {
  auto row_hash = [&](std::size_t i) {
    std::uint64_t h = 1469598103934665603ULL;
    const T* r = a + i * d;
    for (std::size_t j = 0; j < d; ++j) {
      T v = r[j];
      if (v == T(0)) v = T(0);  // -0.0 hashes like 0.0
      unsigned char bytes[sizeof(T)];
      std::memcpy(bytes, &v, sizeof(T));
      for (unsigned char b : bytes) {
        h ^= b;
        h *= 1099511628211ULL;
      }
    }
    return h;
  };
  auto rows_equal = [&](std::size_t i, std::size_t k) {
    const T* r = a + i * d;
    const T* s = a + k * d;
    for (std::size_t j = 0; j < d; ++j)
      if (!(r[j] == s[j])) return false;
    return true;
  };
  std::unordered_multimap<std::uint64_t, std::size_t> seen;
  seen.reserve(n);
  std::vector<std::size_t> first;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t h = row_hash(i);
    bool dup = false;
    auto range = seen.equal_range(h);
    for (auto it = range.first; it != range.second && !dup; ++it) dup = rows_equal(it->second, i);
    if (!dup) {
      seen.emplace(h, i);
      first.push_back(i);
    }
  }
  return first;
}

py::list fast_ndim_unique(py::object X) {
  py::object np = vm::numpy();
  if (py::isinstance(X, np.attr("ndarray"))) {
    py::array a = py::reinterpret_borrow<py::array>(X);
    const char kind = a.dtype().kind();
    const auto size = a.itemsize();
    const bool numeric = (kind == 'f' && (size == 4 || size == 8)) ||
                         ((kind == 'i' || kind == 'u') && (size == 4 || size == 8));
    if (a.ndim() == 2 && numeric) {
      py::array c = vm::as_native_array(a, "X");
      if (!(c.flags() & py::array::c_style)) c = np.attr("ascontiguousarray")(c);
      const auto n = static_cast<std::size_t>(c.shape(0));
      const auto d = static_cast<std::size_t>(c.shape(1));
      std::vector<std::size_t> first;
      {
        const void* p = c.data();
        py::gil_scoped_release nogil;
        if (kind == 'f')
          first = size == 8 ? first_distinct_rows(static_cast<const double*>(p), n, d)
                            : first_distinct_rows(static_cast<const float*>(p), n, d);
        else if (kind == 'i')
          first = size == 8 ? first_distinct_rows(static_cast<const std::int64_t*>(p), n, d)
                            : first_distinct_rows(static_cast<const std::int32_t*>(p), n, d);
        else
          first = size == 8 ? first_distinct_rows(static_cast<const std::uint64_t*>(p), n, d)
                            : first_distinct_rows(static_cast<const std::uint32_t*>(p), n, d);
      }
      // The same tuples the generic road gives: one numpy scalar per entry.
      py::list out;
      for (std::size_t i : first) {
        PyObject* t = PySequence_Tuple(py::object(a[py::int_(i)]).ptr());
        if (!t) throw py::error_already_set();
        out.append(py::reinterpret_steal<py::object>(t));
      }
      return out;
    }
  }
  // Any iterable of rows: every row becomes a tuple, kept at its first
  // appearance by an insertion-ordered dictionary.
  py::dict keys;
  for (py::handle row : X) {
    PyObject* t = PySequence_Tuple(row.ptr());
    if (!t) throw py::error_already_set();
    py::object key = py::reinterpret_steal<py::object>(t);
    if (PyDict_SetDefault(keys.ptr(), key.ptr(), Py_None) == nullptr)
      throw py::error_already_set();
  }
  return py::list(keys);
}

}  // namespace

VM_MODULE(ollivane, m) {
  m.doc() =
      "Decision-tree regression coreset, its target-labelling flavours (KDE minima, scored "
      "k-means clusters), the partition sensitivity, and the random-state bridges and unique "
      "helpers they share.";

  m.def("legacy_random_state_to_rng", &vm::legacy_random_state_to_rng,
        py::arg("legacy_random_state"),
        "A numpy Generator on the RandomState's own bit generator (None for None); draws "
        "through either object advance one shared stream.");
  m.def("rng_to_legacy_random_state", &vm::rng_to_legacy_random_state, py::arg("rng"),
        "A legacy numpy RandomState on the Generator's own bit generator (None for None); "
        "draws through either object advance one shared stream.");
  m.def("fast_1dim_unique", &fast_1dim_unique, py::arg("X"),
        "Distinct values of a one-dimensional array in order of first appearance (pandas "
        "unique, no sorting).");
  m.def("fast_ndim_unique", &fast_ndim_unique, py::arg("X"),
        "Distinct rows of a two-dimensional array (any iterable of rows) as tuples, in order "
        "of first appearance.");

  ollivane_add_kde(m);
  ollivane_add_partition(m);
  ollivane_add_cluster(m);
  ollivane_add_dtr(m);
}

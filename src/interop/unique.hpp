// numpy.unique for the small integer arrays a node build meets (class labels,
// sample positions): 1-D integer arrays whose values span a range not much
// larger than their length are counted natively; every other input goes to
// numpy. Results are numpy's: ascending distinct values in the input's dtype,
// and on request the inverse (int64 positions into the values, one per
// element) and the counts (int64).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "interop/interop.hpp"

namespace vm {

namespace detail {

// Work above this many elements runs with the GIL released.
constexpr py::ssize_t kUniqueNoGil = py::ssize_t(1) << 16;

template <typename T>
py::object unique_counted(const py::array& a, bool want_inverse, bool want_counts, bool& done) {
  const py::ssize_t n = a.shape(0);
  const T* p = static_cast<const T*>(a.data());
  T lo = p[0], hi = p[0];
  for (py::ssize_t i = 1; i < n; ++i) {
    lo = std::min(lo, p[i]);
    hi = std::max(hi, p[i]);
  }
  const long double span = static_cast<long double>(hi) - static_cast<long double>(lo);
  if (span > static_cast<long double>(2 * n + 65536)) {
    done = false;
    return py::none();
  }
  const std::size_t range = static_cast<std::size_t>(span) + 1;
  std::vector<int64_t> slot(range, 0);
  std::size_t k = 0;
  std::vector<T> values;
  {
    std::optional<py::gil_scoped_release> nogil;
    if (n > kUniqueNoGil) nogil.emplace();
    for (py::ssize_t i = 0; i < n; ++i) ++slot[static_cast<std::size_t>(p[i] - lo)];
    values.reserve(std::min<std::size_t>(range, static_cast<std::size_t>(n)));
    for (std::size_t r = 0; r < range; ++r)
      if (slot[r] > 0) values.push_back(static_cast<T>(lo + static_cast<T>(r)));
    k = values.size();
  }
  py::array_t<T> out_values(static_cast<py::ssize_t>(k));
  std::copy(values.begin(), values.end(), out_values.mutable_data());
  py::list parts;
  parts.append(out_values);
  if (want_inverse) {
    py::array_t<int64_t> inv(n);
    int64_t* q = inv.mutable_data();
    std::vector<int64_t> pos(range, -1);
    for (std::size_t j = 0; j < k; ++j) pos[static_cast<std::size_t>(values[j] - lo)] = static_cast<int64_t>(j);
    for (py::ssize_t i = 0; i < n; ++i) q[i] = pos[static_cast<std::size_t>(p[i] - lo)];
    parts.append(inv);
  }
  if (want_counts) {
    py::array_t<int64_t> counts(static_cast<py::ssize_t>(k));
    int64_t* c = counts.mutable_data();
    for (std::size_t j = 0; j < k; ++j) c[j] = slot[static_cast<std::size_t>(values[j] - lo)];
    parts.append(counts);
  }
  done = true;
  if (py::len(parts) == 1) return out_values;
  return py::tuple(parts);
}

}  // namespace detail

inline py::object unique(py::handle values, bool return_inverse = false, bool return_counts = false) {
  py::object np = numpy();
  auto fallback = [&]() {
    return np.attr("unique")(values, "return_inverse"_a = return_inverse,
                             "return_counts"_a = return_counts);
  };
  if (!py::isinstance<py::array>(values) || Py_TYPE(values.ptr()) != reinterpret_cast<PyTypeObject*>(
                                                np.attr("ndarray").ptr()))
    return fallback();
  py::array a = py::reinterpret_borrow<py::array>(values);
  if (a.ndim() != 1 || a.shape(0) == 0 || !a.dtype().attr("isnative").cast<bool>()) return fallback();
  const char kind = a.dtype().kind();
  if (kind != 'i' && kind != 'u') return fallback();
  py::array c = np.attr("ascontiguousarray")(a);
  bool done = false;
  py::object r;
  switch (kind == 'i' ? a.dtype().itemsize() : -a.dtype().itemsize()) {
    case 8: r = detail::unique_counted<int64_t>(c, return_inverse, return_counts, done); break;
    case 4: r = detail::unique_counted<int32_t>(c, return_inverse, return_counts, done); break;
    case 2: r = detail::unique_counted<int16_t>(c, return_inverse, return_counts, done); break;
    case 1: r = detail::unique_counted<int8_t>(c, return_inverse, return_counts, done); break;
    case -8: r = detail::unique_counted<uint64_t>(c, return_inverse, return_counts, done); break;
    case -4: r = detail::unique_counted<uint32_t>(c, return_inverse, return_counts, done); break;
    case -2: r = detail::unique_counted<uint16_t>(c, return_inverse, return_counts, done); break;
    case -1: r = detail::unique_counted<uint8_t>(c, return_inverse, return_counts, done); break;
    default: break;
  }
  return done ? r : fallback();
}

}  // namespace vm

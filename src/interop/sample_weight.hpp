// Row-weight validation as scikit-learn's `_check_sample_weight(w, X,
// dtype=dtype)` does it, with the common cases answered natively: no
// weights (ones), a number (filled), or a 1-D numeric array of one finite
// weight per row, not all zero. The result has X's float type (float64 for
// any other X) and is C-contiguous; an array that already is comes back as
// it is. Every other case (lists, wrong shapes, non-finite or all-zero
// weights, empty X) goes to scikit-learn, so its results and messages stay.
#pragma once

#include <cmath>
#include <cstring>

#include "interop/interop.hpp"

namespace vm {

namespace detail {

inline py::object sklearn_check_sample_weight(py::handle w, py::handle X, py::handle dtype) {
  static PyObject* f = nullptr;
  if (!f) f = vm::import_attr("sklearn.utils.validation", "_check_sample_weight").release().ptr();
  return py::reinterpret_borrow<py::object>(f)(w, X, "dtype"_a = dtype);
}

template <typename T>
inline bool finite_not_all_zero(const T* p, py::ssize_t n) {
  bool nonzero = false;
  for (py::ssize_t i = 0; i < n; ++i) {
    const double v = static_cast<double>(p[i]);
    if (!std::isfinite(v)) return false;
    nonzero = nonzero || v != 0.0;
  }
  return nonzero;
}

}  // namespace detail

// `dtype` is what the caller passes on to scikit-learn (X's dtype).
inline py::object check_sample_weight(py::handle w, py::handle X, py::handle dtype) {
  py::object np = numpy();
  if (dtype.is_none()) return detail::sklearn_check_sample_weight(w, X, dtype);
  py::object shape = py::getattr(X, "shape", py::none());
  if (shape.is_none() || py::len(shape) < 1) return detail::sklearn_check_sample_weight(w, X, dtype);
  const py::ssize_t n = py::tuple(shape)[0].cast<py::ssize_t>();
  if (n <= 0) return detail::sklearn_check_sample_weight(w, X, dtype);
  const py::dtype xdt = py::reinterpret_borrow<py::dtype>(np.attr("dtype")(dtype));
  const bool f32 = xdt.kind() == 'f' && xdt.itemsize() == 4;
  const py::dtype out_dt = f32 ? py::dtype::of<float>() : py::dtype::of<double>();
  auto filled = [&](double v) -> py::object {
    if (f32) {
      py::array_t<float> out(n);
      std::fill_n(out.mutable_data(), n, static_cast<float>(v));
      return std::move(out);
    }
    py::array_t<double> out(n);
    std::fill_n(out.mutable_data(), n, v);
    return std::move(out);
  };

  if (w.is_none()) return filled(1.0);
  // Python numbers (bool among them); numpy scalars go to scikit-learn.
  const bool number = PyFloat_Check(w.ptr()) || PyLong_Check(w.ptr());
  if (number) {
    const double v = py::float_(py::reinterpret_borrow<py::object>(w)).cast<double>();
    if (!std::isfinite(v) || v == 0.0) return detail::sklearn_check_sample_weight(w, X, dtype);
    return filled(v);
  }
  if (!py::isinstance<py::array>(w)) return detail::sklearn_check_sample_weight(w, X, dtype);
  py::array a = py::reinterpret_borrow<py::array>(w);
  const char kind = a.dtype().kind();
  if (a.ndim() != 1 || a.shape(0) != n || !(kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b'))
    return detail::sklearn_check_sample_weight(w, X, dtype);
  if (kind == 'f' && a.dtype().itemsize() == 2) return detail::sklearn_check_sample_weight(w, X, dtype);
  // Converted as check_array converts: to X's float type, C order.
  py::array c = np.attr("asarray")(a, "dtype"_a = out_dt, "order"_a = "C");
  const bool ok = f32 ? detail::finite_not_all_zero(static_cast<const float*>(c.data()), n)
                      : detail::finite_not_all_zero(static_cast<const double*>(c.data()), n);
  if (!ok) return detail::sklearn_check_sample_weight(w, X, dtype);
  return std::move(c);
}

// What the weights of an X without rows come to. scikit-learn refuses them
// all (an empty vector is all zero); the sensitivities that take empty
// blocks want an empty vector of X's float type for no weights or an empty
// array (`ones`: any empty array, `ones_1d`: a 1-D one).
enum class EmptyWeights { refused, ones, ones_1d };

// The weights of X with X's dtype (for an X without one, np.asarray(X)'s).
inline py::object check_sample_weight(py::handle w, py::handle X, EmptyWeights empty) {
  py::object np = numpy();
  py::object dtype = py::getattr(X, "dtype", py::none());
  if (dtype.is_none()) dtype = np.attr("asarray")(X).attr("dtype");
  if (empty != EmptyWeights::refused) {
    py::object shape = py::getattr(X, "shape", py::none());
    if (!shape.is_none() && py::len(shape) > 0 && py::tuple(shape)[0].cast<py::ssize_t>() == 0) {
      bool none_or_empty = w.is_none();
      if (!none_or_empty && py::isinstance<py::array>(w))
        none_or_empty = (empty == EmptyWeights::ones ||
                         py::reinterpret_borrow<py::array>(w).ndim() == 1) &&
                        py::len(w) == 0;
      if (none_or_empty) {
        py::object dt = dtype;
        if (!dt.equal(np.attr("dtype")("float32"))) dt = np.attr("float64");
        return np.attr("ones")(0, "dtype"_a = dt);
      }
    }
  }
  return check_sample_weight(w, X, dtype);
}

}  // namespace vm

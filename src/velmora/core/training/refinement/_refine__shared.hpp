// Array conversions shared by the leaf refinement modules: leaf indexes as an
// int64 matrix, numbers as float64 vectors, with the row counts checked
// before any native kernel reads them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "interop/interop.hpp"
#include "kernels/leaf_refine.hpp"

namespace vm {
namespace refine {

// Leaf indexes as predicted by a booster or a tree: an n x k int64 matrix
// (a one-dimensional result is one column).
struct LeafMatrix {
  vm::carray<int64_t> data;
  std::size_t n = 0;
  std::size_t k = 0;
};

inline LeafMatrix leaf_matrix(py::handle pred) {
  py::object np = vm::numpy();
  py::object a = np.attr("asarray")(pred);
  const int ndim = py::cast<int>(a.attr("ndim"));
  if (ndim == 1) a = a.attr("reshape")(-1, 1);
  else if (ndim != 2) a = a.attr("reshape")(a.attr("shape")[py::int_(0)], -1);
  LeafMatrix m;
  m.data = vm::as_carray<int64_t>(a);
  m.n = static_cast<std::size_t>(m.data.shape(0));
  m.k = static_cast<std::size_t>(m.data.shape(1));
  return m;
}

// Numbers of one row each, as float64, with the count the leaf indexes gave.
inline vm::carray<double> row_values(py::handle v, std::size_t n, const char* what) {
  vm::carray<double> a = vm::as_carray<double>(vm::numpy().attr("ravel")(v));
  if (static_cast<std::size_t>(a.size()) != n)
    vm::raise(PyExc_ValueError, std::string(what) + " must have one value per reference row (" +
                                    std::to_string(n) + " rows, got " +
                                    std::to_string(a.size()) + ")");
  return a;
}

// An n x k float64 matrix of per-row, per-tree values (probabilities).
inline vm::carray<double> row_matrix(py::handle v, std::size_t n, std::size_t k,
                                     const char* what) {
  vm::carray<double> a = vm::as_carray<double>(v);
  if (static_cast<std::size_t>(a.size()) != n * k)
    vm::raise(PyExc_ValueError, std::string(what) + " must have " + std::to_string(k) +
                                    " value(s) per reference row");
  return a;
}

// Class codes of a one-tree-per-class refinement: integers 0 .. k - 1. Whole
// numbers of a float array are accepted as codes.
inline vm::carray<int64_t> class_codes(py::handle y, std::size_t n, std::size_t k) {
  py::object np = vm::numpy();
  py::object a = np.attr("ravel")(np.attr("asarray")(y));
  if (py::cast<std::string>(a.attr("dtype").attr("kind")) == "f" &&
      !py::cast<bool>(np.attr("all")(np.attr("equal")(a, np.attr("floor")(a)))))
    vm::raise(PyExc_ValueError, "reference labels must be whole class codes");
  vm::carray<int64_t> codes = vm::as_carray<int64_t>(a);
  if (static_cast<std::size_t>(codes.size()) != n)
    vm::raise(PyExc_ValueError, "reference labels must have one value per reference row (" +
                                    std::to_string(n) + " rows, got " +
                                    std::to_string(codes.size()) + ")");
  const int64_t* c = codes.data();
  for (std::size_t i = 0; i < n; ++i)
    if (c[i] < 0 || static_cast<std::size_t>(c[i]) >= k)
      vm::raise(PyExc_ValueError, "reference labels must be class codes 0 to " +
                                      std::to_string(k - 1) + " (one tree per class), got " +
                                      std::to_string(c[i]));
  return codes;
}

[[noreturn]] inline void raise_bad_leaf() {
  vm::raise(PyExc_ValueError, "a predicted leaf index lies outside the tree");
}

// Values of the leaves of one regression tree (column `col` of the leaf
// matrix) from the residuals y - prior (y - base without a prior): value[leaf],
// to be written where write[leaf] is set; `unreached` is what regression_values
// gives a leaf without finite residuals. `w` may be nullptr (unit weights).
// Runs without the GIL; a leaf index outside the tree raises.
struct RegressionUpdate {
  std::vector<double> value;
  std::vector<uint8_t> write;
};

inline RegressionUpdate regression_leaf_updates(const LeafMatrix& lm, std::size_t col,
                                                const double* y, const double* prior,
                                                double base, const double* w,
                                                std::size_t n_slots, double alpha,
                                                double lambda, double lr, double unreached) {
  const std::size_t n = lm.n;
  RegressionUpdate up;
  std::vector<double> resid(n), sum(n_slots);
  std::vector<int64_t> rows(n_slots), finite(n_slots);
  up.value.resize(n_slots);
  up.write.resize(n_slots);
  bool ok;
  {
    py::gil_scoped_release nogil;
    for (std::size_t i = 0; i < n; ++i) resid[i] = y[i] - (prior ? prior[i] : base);
    vm::kernels::ResidualSums sums{sum.data(), rows.data(), finite.data()};
    ok = vm::kernels::residual_sums(lm.data.data(), lm.k, col, n, resid.data(), w, n_slots, sums);
    if (ok)
      vm::kernels::regression_values(sums, n_slots, alpha, lambda, lr, unreached,
                                     up.value.data(), up.write.data());
  }
  if (!ok) raise_bad_leaf();
  return up;
}

// Reference labels of a classification refinement with T trees per round:
// 0/1 labels for one tree (binary), class codes otherwise; `ct` and `p0` are
// the gradient scale and the starting probability of that form.
struct ClassTargets {
  vm::carray<double> ybin;
  vm::carray<int64_t> codes;
  double ct = 1.0;
  double p0 = 0.5;
};

inline ClassTargets class_targets(py::handle y, std::size_t n, std::size_t T,
                                  const char* what) {
  ClassTargets tg;
  if (T == 1) {
    tg.ybin = row_values(y, n, what);
  } else {
    tg.codes = class_codes(y, n, T);
    tg.ct = 2.0;
    tg.p0 = 1.0 / static_cast<double>(T);
  }
  return tg;
}

// Newton-step values of the leaves of the T trees of one round:
// values[t][leaf], to be written where writes[t][leaf] is set. `prior` holds
// the n x T probabilities of the earlier rounds (nullptr in the first round).
// Runs without the GIL; a leaf index outside its tree raises.
struct LeafUpdates {
  std::vector<std::vector<double>> values;
  std::vector<std::vector<uint8_t>> writes;
};

inline LeafUpdates newton_leaf_updates(const LeafMatrix& lm,
                                       const std::vector<std::size_t>& leaves_per_tree,
                                       const double* prior, const ClassTargets& tg,
                                       double alpha, double lambda, double lr) {
  const std::size_t T = lm.k;
  LeafUpdates up;
  up.values.resize(T);
  up.writes.resize(T);
  bool ok = true;
  {
    py::gil_scoped_release nogil;
    for (std::size_t t = 0; t < T && ok; ++t) {
      const std::size_t ns = leaves_per_tree[t];
      std::vector<double> g(ns), h(ns);
      vm::kernels::GradHessInput in{lm.data.data(), lm.k, t, lm.n, prior, T, tg.p0,
                                    T == 1 ? tg.ybin.data() : nullptr,
                                    T == 1 ? nullptr : tg.codes.data(), tg.ct};
      ok = vm::kernels::grad_hess_sums(in, ns, g.data(), h.data());
      up.values[t].resize(ns);
      up.writes[t].resize(ns);
      if (ok)
        vm::kernels::newton_values(g.data(), h.data(), ns, alpha, lambda, lr,
                                   up.values[t].data(), up.writes[t].data());
    }
  }
  if (!ok) raise_bad_leaf();
  return up;
}

}  // namespace refine
}  // namespace vm

// Regression targets labelled by the minima of a weighted Gaussian kernel
// density estimate, and the classification sensitivities of those labels.
//
// The density comes from KDEpy's FFT estimator on a grid; the search for
// strict local minima and the labelling of the rows run natively.
#include <cstdint>
#include <string>
#include <vector>

#include "kernels/dt_sens.hpp"
#include "ollivane__shared.hpp"

namespace py = pybind11;
namespace kn = vm::kernels;
using namespace ollivane_detail;

namespace {

// Ascending positions of the strict local minima of the density values.
py::array_t<int64_t> density_minima(py::handle e_obj) {
  // `e` owns or holds the buffer that `p` points into, so it has to outlive the search below.
  auto e = vm::as_carray<double>(vm::numpy().attr("ravel")(e_obj));
  std::vector<int64_t> mi;
  {
    const double* p = e.data();
    const auto n = static_cast<int64_t>(e.size());
    // Only the raw pointer and a C++ vector are touched while the GIL is released. The scope ends
    // before the NumPy result is allocated, which needs the GIL again.
    py::gil_scoped_release nogil;
    mi = kn::strict_local_minima(p, n);
  }
  py::array_t<int64_t> out(static_cast<py::ssize_t>(mi.size()));
  std::copy(mi.begin(), mi.end(), out.mutable_data());
  return out;
}

// Runs the labelling kernel on the targets as type T with the GIL released. The caller must size
// both outputs beforehand: `labels` with one entry per target, `stats` with one more entry than
// there are cut points.
template <class T>
void run_labels(py::array y, const std::vector<double>& m, int32_t* labels,
                std::vector<int64_t>& stats) {
  auto a = vm::as_carray<T>(y);
  const T* p = a.data();
  const auto n = static_cast<int64_t>(a.size());
  py::gil_scoped_release nogil;
  kn::label_by_cut_points(p, n, m.data(), static_cast<int64_t>(m.size()), labels, stats.data());
}

// Labels every row by the number of cut points at or below its target.
void label_rows(py::object y, const std::vector<double>& cuts, py::array_t<int32_t>& labels,
                std::vector<int64_t>& stats) {
  py::object np = vm::numpy();
  py::array ya = np.attr("ravel")(np.attr("asarray")(y));
  const char kind = ya.dtype().kind();
  const auto size = ya.itemsize();
  int32_t* out = labels.mutable_data();
  // k cut points make k + 1 labels. With cuts 2.0 and 5.0 there are three slots: a target of 1.0
  // gets label 0, 2.0 gets 1 because a cut equal to the target counts, and 7.0 gets 2.
  stats.assign(cuts.size() + 1, 0);
  // float32, int64 and int32 targets are read in their own type. Everything else, such as bool,
  // unsigned or int16, is converted to float64 first; float64 input also takes that last branch,
  // where `asarray` has nothing to convert.
  if (kind == 'f' && size == 4)
    run_labels<float>(ya, cuts, out, stats);
  else if (kind == 'i' && size == 8)
    run_labels<int64_t>(ya, cuts, out, stats);
  else if (kind == 'i' && size == 4)
    run_labels<int32_t>(ya, cuts, out, stats);
  else
    run_labels<double>(np.attr("asarray")(ya, "dtype"_a = "float64"), cuts, out, stats);
}

// Only reports, and only when verbose; it neither rethrows nor changes the labels. The message
// holds because each caller then returns the labels while they are still all zero.
void report_failure(bool verbose, const char* what, py::error_already_set& e) {
  if (!verbose) return;
  say(std::string("ERROR ") + what + ": '" + s(e.value()) + "'; returning a single label of 0.");
  say(traceback_text(e));
}

// Fits the density, looks for minima on a first grid, retries on coarser grids if there are none,
// and turns the grid positions of the minima into cut points for `label_rows`. Failures in fitting
// or evaluating are absorbed and give the single label 0.
py::object produce_kde_based_labels(py::object bw, py::object y, py::object w,
                                    py::object sampling_pct, py::object verbose_obj) {
  const bool verbose = vm::truthy(verbose_obj);
  py::object np = vm::numpy();
  const auto n = static_cast<int64_t>(py::len(y));
  py::array_t<int32_t> labels(static_cast<py::ssize_t>(n));
  // A new `array_t` is uninitialised, and every early return below hands out this array as the
  // all-zero fallback.
  std::fill(labels.mutable_data(), labels.mutable_data() + n, 0);

  // ISJ needs more than two distinct values.
  if (equal(bw, py::str("ISJ")) && py::len(np.attr("unique")(y)) <= 2) bw = py::str("silverman");

  // Stands outside the try block, so a missing KDEpy or a bandwidth its constructor rejects
  // reaches the caller as an error instead of turning into zero labels.
  py::object kde = py::module_::import("KDEpy").attr("FFTKDE")("kernel"_a = "gaussian", "bw"_a = bw);
  try {
    kde.attr("fit")(y, "weights"_a = w);
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they are passed on and not
    // mistaken for a failed fit.
    if (!e.matches(PyExc_Exception)) throw;
    report_failure(verbose, "when fitting KDE", e);
    return std::move(labels);
  }

  // `sampling_pct` multiplies the row count directly and is not divided by 100: 5000 rows with 0.1
  // give 500 grid points. Without it, fewer than 1024 rows use one point per row, and larger
  // inputs pass None to leave the grid to KDEpy.
  py::object n_points;
  if (!sampling_pct.is_none())
    n_points = vm::builtins().attr("round")(py::int_(n) * sampling_pct);
  else
    n_points = n >= 1024 ? py::object(py::none()) : py::object(py::int_(n));
  if (verbose)
    say("Seeking minima using n_points=" + vm::repr(n_points) + ", bw=" + vm::repr(bw) + "...");

  py::object x, e;
  // Captures by reference, so it uses whatever `n_points` holds at the time of the call and
  // replaces `x` and `e` together. That keeps the positions found in `e` valid for the matching
  // `x`. False means the failure has already been reported.
  auto evaluate = [&](const char* what) -> bool {
    try {
      auto xe = vm::unpack(kde.attr("evaluate")(n_points), 2);
      x = xe[0];
      e = xe[1];
    } catch (py::error_already_set& err) {
      if (!err.matches(PyExc_Exception)) throw;
      report_failure(verbose, what, err);
      return false;
    }
    return true;
  };
  if (!evaluate("in initial KDE model evaluation")) return std::move(labels);
  py::array_t<int64_t> mi = density_minima(e);

  if (mi.size() == 0) {
    if (verbose)
      say("'mi' is EMPTY! Applying n_points search mechanism... n_points=" + vm::repr(n_points) +
          " len(y)=" + std::to_string(n) + " len(x)=" + std::to_string(py::len(x)) +
          " len(e)=" + std::to_string(py::len(e)) + " \ny=" + s(y) + "\nx=" + s(x) +
          "\ne=" + s(e));
    // Coarser and coarser grids, from one point per row down to two points.
    int64_t np_cur = n;
    // Stops at the first grid that shows a minimum. For 10 rows it tries 10, 5 and 2 points, then
    // halving gives 1 and the loop ends; with fewer than two rows it never starts.
    while (mi.size() == 0 && np_cur >= 2) {
      n_points = py::int_(np_cur);
      if (verbose) say("Attempting n_points=" + std::to_string(np_cur) + "...");
      // A failed evaluation ends the whole search with zero labels; the smaller grids are not
      // tried after it.
      if (!evaluate("in subsequent KDE model evaluation")) return std::move(labels);
      mi = density_minima(e);
      np_cur /= 2;
    }
  }
  if (mi.size() == 0) {
    if (verbose)
      say("ERROR: 'mi' remained EMPTY after multiple n_points attempts; returning a single "
          "label of 0.");
    return std::move(labels);
  }

  // `x` comes from the latest evaluation, the same one that produced `mi`, so the positions index
  // the right grid.
  auto xa = vm::as_carray<double>(np.attr("ravel")(x));
  std::vector<double> cuts;
  cuts.reserve(mi.size());
  for (py::ssize_t k = 0; k < mi.size(); ++k) {
    const int64_t i = mi.data()[k];
    // The positions were found in `e` but are used on `x`, so they are checked before the raw
    // pointer read.
    if (i < 0 || i >= static_cast<int64_t>(xa.size()))
      vm::raise(PyExc_IndexError, "density grid and values differ in length");
    // Cut points are target values, not grid positions, and keep the ascending position order of
    // `mi`.
    cuts.push_back(xa.data()[i]);
  }
  std::vector<int64_t> stats;
  // Overwrites the zero labels in place; from here on the result is no longer the fallback.
  label_rows(y, cuts, labels, stats);
  if (verbose) {
    py::dict d;
    for (size_t k = 0; k < stats.size(); ++k) d[py::str(std::to_string(k))] = py::int_(stats[k]);
    say("KDE-based labels assignment stats: stats=" + s(d));
  }
  return std::move(labels);
}

// Derives labels from the continuous target, then lets a temporary `CoresetDTC` compute
// sensitivities as if those labels were the classes. The same weights go into both the density and
// the sensitivities.
py::tuple sensitivity_dtc_y_clust_kde(py::object bw, py::object X, py::object y,
                                      py::object weights, py::object random_state,
                                      py::object dtype) {
  vm::check_str("bw", bw);
  vm::check_str("dtype", dtype);
  const std::string b = py::str(bw);
  // The match is exact and case-sensitive, so "isj" is refused here before any density work
  // starts.
  if (b != "silverman" && b != "ISJ")
    vm::raise(PyExc_ValueError, "Unexpected value bw=" + vm::repr(bw));
  // Goes through the module attribute, where the binding supplies the defaults for `sampling_pct`
  // and `verbose`. With `verbose` false, a failed fit prints nothing and shows only as labels that
  // are all 0.
  py::object labels =
      vm::this_module().attr("produce_kde_based_labels")("bw"_a = bw, "y"_a = y, "w"_a = weights);
  py::object dtc = py::module_::import("velmora.core.coreset.brisolde")
                       .attr("CoresetDTC")("random_state"_a = random_state, "dtype"_a = dtype);
  py::object sens = dtc.attr("sensitivity")("X"_a = X, "y"_a = labels, "w"_a = weights);
  // The order matters: the result hook of `CoresetDTR` returns the first item and stores the
  // second as `y_encoded`.
  return py::make_tuple(sens, labels);
}

// Fixes the bandwidth rule for the two public variants and calls the shared function by its Python
// name, so that name must stay registered on the module.
py::object kde_entry(const char* bw, py::object X, py::object y, py::object weights,
                     py::object random_state, py::object dtype) {
  return vm::this_module().attr("_sensitivity_dtc_y_clust_kde")(
      "bw"_a = bw, "X"_a = X, "y"_a = y, "weights"_a = weights, "random_state"_a = random_state,
      "dtype"_a = dtype);
}

}  // namespace

// These names are also used as strings: two are looked up through `this_module()`, and the ISJ and
// Silverman variants are named in the algorithm table of `CoresetDTR`. A rename has to be made in
// both places.
void ollivane_add_kde(py::module_& m) {
  m.def("produce_kde_based_labels", &produce_kde_based_labels, py::arg("bw"), py::arg("y"),
        py::arg("w") = py::none(), py::arg("sampling_pct") = py::none(),
        py::arg("verbose") = py::bool_(false),
        "Labels the targets by the strict local minima of their weighted Gaussian kernel\n"
        "density (KDEpy FFTKDE with the bandwidth rule `bw`): a row's label is the number of\n"
        "minima at or below its target. Without a fit, an evaluation or any minimum every\n"
        "label is 0. Returns an int32 array.");
  m.def("_sensitivity_dtc_y_clust_kde", &sensitivity_dtc_y_clust_kde, py::arg("bw"),
        py::arg("X"), py::arg("y"), py::arg("weights") = py::none(),
        py::arg("random_state") = py::none(), py::arg("dtype") = "float32",
        "Classification sensitivities of the rows under their KDE-based target labels;\n"
        "returns (sensitivities, labels). `bw` is 'silverman' or 'ISJ'.");
  m.def(
      "sensitivity_dtc_y_clust_kde_isj",
      [](py::object X, py::object y, py::object weights, py::object random_state,
         py::object dtype) { return kde_entry("ISJ", X, y, weights, random_state, dtype); },
      py::arg("X"), py::arg("y"), py::arg("weights") = py::none(),
      py::arg("random_state") = py::none(), py::arg("dtype") = "float32",
      "KDE-labelled classification sensitivities with the ISJ bandwidth; returns\n"
      "(sensitivities, labels).");
  m.def(
      "sensitivity_dtc_y_clust_kde_silverman",
      [](py::object X, py::object y, py::object weights, py::object random_state,
         py::object dtype) { return kde_entry("silverman", X, y, weights, random_state, dtype); },
      py::arg("X"), py::arg("y"), py::arg("weights") = py::none(),
      py::arg("random_state") = py::none(), py::arg("dtype") = "float32",
      "KDE-labelled classification sensitivities with Silverman's bandwidth; returns\n"
      "(sensitivities, labels).");
}

// Weighted histograms through a clustering model: the summed coreset weight per
// predicted cluster label, per feature, and the projection of rows onto their
// k-means centres.
#include "interop/interop.hpp"

namespace py = pybind11;

namespace {

py::object weighted_histogram(py::object X, py::object algorithm, py::kwargs kwargs) {
  py::object np = vm::numpy();
  py::object data = np.attr("array")(X);
  py::object model = algorithm(**kwargs);
  model.attr("fit")(data);
  py::object idxs = model.attr("idxs");
  py::object weights = model.attr("weights");
  // Only the sampled rows are predicted; their weights estimate cluster sizes.
  py::object labels = model.attr("predict")(data[idxs]);
  return np.attr("bincount")(labels, "weights"_a = weights);
}

py::object per_feature_weighted_histograms(py::object X, py::object algorithm,
                                           py::kwargs kwargs) {
  py::object np = vm::numpy();
  py::object data = np.attr("array")(X);
  // Looked up at every call so that a replaced module function is honoured.
  py::object one = py::module_::import("velmora.core.sklearn_extra.whist")
                       .attr("weighted_histogram");
  Py_ssize_t n_features = py::cast<Py_ssize_t>(data.attr("shape")[py::int_(1)]);
  py::slice all = py::slice(py::none(), py::none(), py::none());
  py::list hists;
  for (Py_ssize_t j = 0; j < n_features; ++j) {
    py::object column = data[py::make_tuple(all, py::int_(j), py::none())];
    hists.append(one(column, algorithm, **kwargs));
  }
  // Histograms of different lengths cannot form a matrix: they are returned
  // as a one-dimensional object array, one histogram per feature.
  bool ragged = false;
  for (Py_ssize_t j = 1; j < n_features; ++j)
    if (py::len(hists[j]) != py::len(hists[0])) { ragged = true; break; }
  if (!ragged) return np.attr("array")(hists);
  py::object out = np.attr("empty")(n_features, "dtype"_a = vm::builtins().attr("object"));
  for (Py_ssize_t j = 0; j < n_features; ++j) out[py::int_(j)] = hists[j];
  return out;
}

py::object proj(py::object P, py::object kmeans) {
  py::object np = vm::numpy();
  py::object labels = np.attr("asarray")(kmeans.attr("predict")(P));
  py::object out = np.attr("zeros_like")(P);
  py::object centers = kmeans.attr("cluster_centers_");
  // An integer count, as range() would accept it.
  Py_ssize_t k = vm::import("operator").attr("index")(kmeans.attr("n_clusters")).cast<Py_ssize_t>();
  for (Py_ssize_t i = 0; i < k; ++i) {
    py::object pos = np.attr("where")(np.attr("equal")(labels, py::int_(i)));
    out[pos] = centers[py::int_(i)];
  }
  return out;
}

}  // namespace

VM_MODULE(whist, m) {
  m.doc() = "Weighted histograms of clustering labels.";
  m.def("weighted_histogram", &weighted_histogram, py::arg("X"), py::arg("algorithm"),
        "Summed weight of the coreset's sampled rows per predicted cluster label.");
  m.def("per_feature_weighted_histograms", &per_feature_weighted_histograms, py::arg("X"),
        py::arg("algorithm"), "One weighted histogram per feature column.");
  m.def("proj", &proj, py::arg("P"), py::arg("kmeans"),
        "Replaces every row by the centre of its predicted k-means cluster.");
}

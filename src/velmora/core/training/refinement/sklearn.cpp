// Leaf refinement of a fitted scikit-learn regression tree: every leaf that
// reference rows reach gets the weighted average of their targets. The
// tree's structure and its inner nodes' values never change.
#include <string>
#include <vector>

#include "interop/interop.hpp"
#include "kernels/leaf_refine.hpp"
#include "velmora/core/training/refinement/_refine__shared.hpp"

namespace py = pybind11;

namespace {

py::object refine_tree(py::object model, py::object X, py::object y, py::object weights) {
  py::object np = vm::numpy();
  py::object yarr = np.attr("asarray")(y);
  const int ndim = py::cast<int>(yarr.attr("ndim"));
  if (ndim > 2 || (ndim == 2 && py::cast<int>(yarr.attr("shape")[py::int_(1)]) != 1))
    vm::raise(PyExc_ValueError, "refine_tree refines single-output trees: y must be one-dimensional");
  if (weights.is_none()) weights = np.attr("ones")(py::len(yarr), "dtype"_a = "float64");

  vm::carray<int64_t> leaf_ids = vm::as_carray<int64_t>(model.attr("apply")(X));
  const std::size_t n = static_cast<std::size_t>(leaf_ids.size());
  vm::carray<double> yv = vm::refine::row_values(yarr, n, "y");
  vm::carray<double> wv = vm::refine::row_values(weights, n, "weights");

  py::object tree = model.attr("tree_");
  py::object leaf_marker = vm::import_attr("sklearn.tree._tree", "TREE_LEAF");
  py::object children = np.attr("where")(np.attr("equal")(tree.attr("children_left"), leaf_marker))
      [py::int_(0)];
  vm::carray<int64_t> leaves = vm::as_carray<int64_t>(children);
  const std::size_t n_nodes = py::cast<std::size_t>(tree.attr("node_count"));

  std::vector<double> wy(n_nodes), ws(n_nodes);
  std::vector<int64_t> rows(n_nodes);
  bool ok;
  {
    py::gil_scoped_release nogil;
    ok = vm::kernels::weighted_target_sums(leaf_ids.data(), n, yv.data(), wv.data(), n_nodes,
                                           wy.data(), ws.data(), rows.data());
  }
  if (!ok) vm::refine::raise_bad_leaf();

  // Leaves no reference row reaches keep their fitted value, and so do
  // leaves whose reference weights sum to zero (no weighted average exists).
  std::vector<int64_t> nodes;
  std::vector<double> values;
  const int64_t* lp = leaves.data();
  for (py::ssize_t i = 0; i < leaves.size(); ++i) {
    const int64_t node = lp[i];
    if (rows[node] == 0 || ws[node] == 0.0) continue;
    nodes.push_back(node);
    values.push_back(wy[node] / ws[node]);
  }
  if (!nodes.empty()) {
    // Every entry of a leaf's value block becomes the leaf's new value.
    py::array_t<int64_t> idx(static_cast<py::ssize_t>(nodes.size()), nodes.data());
    py::array_t<double> val(static_cast<py::ssize_t>(values.size()), values.data());
    py::object value = tree.attr("value");
    value[idx] = val.attr("reshape")(-1, 1, 1);
  }
  return model;
}

}  // namespace

VM_MODULE(sklearn, m) {
  m.doc() = "Leaf refinement of fitted scikit-learn regression trees.";
  m.attr("np") = vm::numpy();
  m.attr("TREE_LEAF") = vm::import_attr("sklearn.tree._tree", "TREE_LEAF");
  m.def("refine_tree", &refine_tree, py::arg("model"), py::arg("X"), py::arg("y"),
        py::arg("weights") = py::none(),
        "Sets every reached leaf of a fitted regression tree to the weighted average of its "
        "reference targets; returns the model.");
}

// Partition sensitivity: a small regression tree splits the rows into leaves;
// within each leaf every row gets a term from stable sorts of the leaf's rows
// along every feature (running weight sums from both ends) and a term from
// the squared distance of its target to the leaf's mean target.
//
// Leaf grouping, the sorts and the running sums run natively.
#include <cstdint>
#include <string>
#include <vector>

#include "kernels/dt_sens.hpp"
#include "ollivane__shared.hpp"

namespace py = pybind11;
namespace kn = vm::kernels;
using namespace ollivane_detail;

namespace {

// Gives the bare class name without its module, so the model checks below can recognise a
// regressor by name without importing its library.
std::string type_name_attr(py::handle obj) {
  return py::str(py::type::of(obj).attr("__name__"));
}

// One leaf id per row: a column vector or a matrix with one column per tree
// keeps its last column.
py::object last_column(py::object leaf) {
  py::object np = vm::numpy();
  leaf = np.attr("asarray")(leaf);
  // A (5, 3) result is cut to the five ids of column 2; a one-dimensional result passes through
  // unchanged.
  if (leaf.attr("ndim").cast<int>() == 2)
    leaf = leaf[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(-1))];
  return leaf;
}

// Group g is the slice of order from offsets[g] up to, but not including, offsets[g + 1], so
// offsets holds one entry more than there are groups. Offsets {0, 2, 5} give a list of two
// positions and a list of three.
py::list groups_to_lists(const std::vector<int64_t>& order, const std::vector<int64_t>& offsets) {
  py::list out;
  // Written as g + 1 < size because size() - 1 would wrap around for an empty vector.
  for (size_t g = 0; g + 1 < offsets.size(); ++g) {
    const auto len = static_cast<py::ssize_t>(offsets[g + 1] - offsets[g]);
    py::list grp(len);
    for (py::ssize_t i = 0; i < len; ++i) {
      // The list starts with empty slots, and PyList_SET_ITEM takes over the new reference, so v
      // must not be released here.
      PyObject* v = PyLong_FromLongLong(order[static_cast<size_t>(offsets[g] + i)]);
      if (!v) throw py::error_already_set();
      PyList_SET_ITEM(grp.ptr(), i, v);
    }
    out.append(grp);
  }
  return out;
}

// Works in two stages: find one leaf id per row with the call that suits the model's library, then
// group row positions by id. The object leaf stays null until a branch recognises the model.
py::list dt_sample_idxs_by_leaves(py::object tree_model, py::object X) {
  py::object helpers = py::module_::import("velmora.services.helpers");
  const std::string name = type_name_attr(tree_model);
  py::object leaf;
  if (vm::truthy(helpers.attr("is_xgb_installed")()) && name == "XGBRegressor")
    leaf = last_column(tree_model.attr("apply")(X));
  if (vm::truthy(helpers.attr("is_lgb_installed")())) {
    py::object Booster = py::module_::import("lightgbm").attr("Booster");
    const bool is_regressor = name == "LGBMRegressor";
    if (is_regressor || py::isinstance(tree_model, Booster)) {
      // Trees count from 0, so a model of 100 trees is asked for one iteration starting at 99. The
      // regressor stores its count as an attribute, while a Booster reports it through a method
      // call.
      py::object n_trees = is_regressor ? py::object(tree_model.attr("n_estimators_"))
                                        : py::object(tree_model.attr("num_trees")());
      leaf = last_column(tree_model.attr("predict")(
          X, "start_iteration"_a = n_trees - py::int_(1), "num_iteration"_a = 1,
          "pred_leaf"_a = true));
    }
  }
  // This branch also serves the tree that sensitivity_partition fits.
  if (py::isinstance(tree_model, py::module_::import("sklearn.tree").attr("BaseDecisionTree")))
    leaf = tree_model.attr("apply")(X);
  if (!leaf)
    vm::raise(PyExc_ValueError,
              "Model type not supported. Found " + s(py::type::of(tree_model)));

  py::object np = vm::numpy();
  py::array ids = np.attr("ravel")(np.attr("asarray")(leaf));
  const char kind = ids.dtype().kind();
  // Signed, unsigned and boolean ids fit the native int64 grouping; other kinds take the pandas
  // route further down.
  if (kind == 'i' || kind == 'u' || kind == 'b') {
    auto a = vm::as_carray<int64_t>(ids, "leaf ids");
    std::vector<int64_t> order, offsets;
    {
      // Pointer and length are read while the GIL is still held, so the released section touches
      // plain memory only.
      const int64_t* p = a.data();
      const auto n = static_cast<int64_t>(a.size());
      py::gil_scoped_release nogil;
      kn::group_by_leaf(p, n, order, offsets);
    }
    return groups_to_lists(order, offsets);
  }
  // Other id types: positions grouped by pandas, groups in sorted id order.
  py::object pd = vm::import("pandas");
  // The series holds the positions 0 to n - 1 and is grouped by the ids, so each aggregated list
  // contains row positions and not ids.
  py::object positions = pd.attr("Series")(np.attr("arange")(py::len(ids)));
  py::object grouped = positions.attr("groupby")(ids, "sort"_a = true).attr("agg")(
      vm::builtins().attr("list"));
  py::list out;
  for (py::handle g : grouped.attr("tolist")()) {
    py::list grp;
    for (py::handle v : g) grp.append(vm::builtins().attr("int")(v));
    out.append(grp);
  }
  return out;
}

// T must be the element type of Xa, since the data pointer is cast without a check; the caller
// chooses it from the dtype.
template <class T>
void run_partition(py::array Xa, const double* y, const double* w, const std::vector<int64_t>& order,
                   const std::vector<int64_t>& offsets, double* out) {
  // NumPy strides are in bytes and the kernel's are in elements. A C-ordered double matrix with 3
  // columns has strides 24 and 8, which become 3 and 1, so other memory layouts can be read
  // without a copy.
  kn::StridedMatrix<T> M{static_cast<const T*>(Xa.data()), Xa.shape(0), Xa.shape(1),
                         static_cast<int64_t>(Xa.strides(0) / static_cast<py::ssize_t>(sizeof(T))),
                         static_cast<int64_t>(Xa.strides(1) / static_cast<py::ssize_t>(sizeof(T)))};
  const auto n_groups = static_cast<int64_t>(offsets.size()) - 1;
  py::gil_scoped_release nogil;
  kn::partition_sensitivity(M, y, w, order.data(), offsets.data(), n_groups, out);
}

// Fits the tree, groups the rows by leaf, flattens the groups and hands them to the kernel with
// the feature values, targets and weights.
py::tuple sensitivity_partition(py::object X, py::object y, py::object weights,
                                py::object random_state, py::object max_leaf_nodes) {
  vm::check_int("partition_tree_max_leaf_nodes", max_leaf_nodes);
  py::object np = vm::numpy();
  py::object legacy = vm::this_module().attr("rng_to_legacy_random_state")(random_state);
  // Missing weights become ones with the shape and dtype of y.
  if (weights.is_none()) weights = np.attr("ones_like")(y);

  // A one-dimensional X is one feature column.
  py::object X2 = X;
  // A sparse X stays sparse for fitting and leaf lookup and is made dense only for the kernel.
  const bool sparse = vm::import_attr("scipy.sparse", "issparse")(X).cast<bool>();
  if (!sparse) {
    X2 = np.attr("asarray")(X);
    if (X2.attr("ndim").cast<int>() == 1) X2 = X2.attr("reshape")(-1, 1);
  }
  py::object tree = py::module_::import("sklearn.tree")
                        .attr("DecisionTreeRegressor")("max_leaf_nodes"_a = max_leaf_nodes,
                                                       "random_state"_a = legacy);
  tree.attr("fit")(X2, y, "sample_weight"_a = weights);
  // The grouping is looked up on the module, so a replaced attribute takes effect here; its
  // positions are therefore checked before native code uses them.
  py::list groups =
      vm::this_module().attr("dt_sample_idxs_by_leaves")("tree_model"_a = tree, "X"_a = X2);

  py::array Xd = vm::as_native_array(sparse ? py::object(X2.attr("toarray")()) : X2, "X");
  if (Xd.ndim() != 2) vm::raise(PyExc_ValueError, "X must be one- or two-dimensional");
  const char kind = Xd.dtype().kind();
  // Taken before the conversion below, which leaves float32 data alone, so the flag still matches
  // Xd at the final dispatch.
  const bool f32 = kind == 'f' && Xd.itemsize() == 4;
  if (!(kind == 'f' && (Xd.itemsize() == 4 || Xd.itemsize() == 8)))
    Xd = vm::as_carray<double>(Xd, "X");
  // Flattening lets a target of shape (n, 1) count as n values.
  auto ya = vm::as_carray<double>(np.attr("ravel")(vm::as_carray<double>(y, "y")));
  auto wa = vm::as_carray<double>(np.attr("ravel")(vm::as_carray<double>(weights, "weights")));
  const auto n = static_cast<int64_t>(Xd.shape(0));
  // The kernel receives bare pointers, so unequal lengths must be stopped here.
  if (static_cast<int64_t>(ya.size()) != n || static_cast<int64_t>(wa.size()) != n)
    vm::raise(PyExc_ValueError, "X, y and weights must have the same number of rows");

  // Leaf groups as one position array with group boundaries.
  std::vector<int64_t> order, offsets{0};
  order.reserve(static_cast<size_t>(n));
  for (py::handle g : groups) {
    for (py::handle v : g) {
      const int64_t p = v.cast<int64_t>();
      if (p < 0 || p >= n) vm::raise(PyExc_IndexError, "leaf group position out of range");
      order.push_back(p);
    }
    // Groups [0, 3] and [1, 2, 4] end as order 0, 3, 1, 2, 4 and offsets 0, 2, 5.
    offsets.push_back(static_cast<int64_t>(order.size()));
  }

  py::array_t<double> sens(static_cast<py::ssize_t>(n));
  if (f32)
    run_partition<float>(Xd, ya.data(), wa.data(), order, offsets, sens.mutable_data());
  else
    run_partition<double>(Xd, ya.data(), wa.data(), order, offsets, sens.mutable_data());
  return py::make_tuple(sens, py::none());
}

}  // namespace

void ollivane_add_partition(py::module_& m) {
  m.def("sensitivity_partition", &sensitivity_partition, py::arg("X"), py::arg("y"),
        py::arg("weights") = py::none(), py::arg("random_state") = py::none(),
        py::arg("partition_tree_max_leaf_nodes") = 64,
        "Partition-tree sensitivity of regression rows; returns (sensitivities, None).\n"
        "A DecisionTreeRegressor with `partition_tree_max_leaf_nodes` leaves splits the rows;\n"
        "in every leaf a row scores max(4 * b, t, w / S) times its weight, b being the largest\n"
        "inverse running weight sum from either end of the leaf's stable order by any\n"
        "feature and t its normalised squared distance to the leaf's mean target. Rows of\n"
        "weight 0 get 0.");
  // The argument names are part of the contract, because sensitivity_partition calls this function
  // by keyword.
  m.def("dt_sample_idxs_by_leaves", &dt_sample_idxs_by_leaves, py::arg("tree_model"),
        py::arg("X"),
        "Row positions of X grouped by the leaf they reach (the last tree of an XGBoost or\n"
        "LightGBM regressor, or a scikit-learn tree): a list of ascending position lists,\n"
        "one per occupied leaf, in ascending leaf id order.");
}

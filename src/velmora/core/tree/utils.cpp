// velmora.core.tree.utils: chunk and coreset sizes of a tree build, the
// memory budget in rows, the fathers a leaf completes, and feature ordering
// for feature updates.
#include <cstdint>
#include <cstdio>
#include <string>

#include "interop/interop.hpp"

namespace {

// Sizes are worked out in rows: calc_chunks_params takes a byte limit given by the caller, or the
// free memory found by evaluate_max_batch_size, divides it by the bytes of one row and weighs the
// result against the coreset size. The two addressing functions are plain arithmetic on (level,
// index) pairs, but they number levels in opposite directions: get_parent_nodes_for_leaf climbs
// from the leaves, nodes_below descends from the root. process_features stands apart and puts
// columns into the data manager's order. Nothing is kept between calls, so they can be called in
// any order.
bool is_int_like(py::handle v) {
  // Python's bool is a subclass of int, so it is turned away first; PyLong_Check would take True
  // as 1.
  if (PyBool_Check(v.ptr())) return false;
  if (PyLong_Check(v.ptr())) return true;
  // Numpy's integer scalars do not derive from Python's int and need a test of their own.
  return vm::truthy(vm::builtins().attr("isinstance")(v, vm::numpy().attr("integer")));
}

// None, fractions and sequences give false, not an error. So does -1, the value calc_chunks_params
// returns when all rows fit in one chunk.
bool is_simple_chunk_size(py::object chunk_size) {
  if (!is_int_like(chunk_size)) return false;
  return vm::as_i64(chunk_size) > 0;
}

int64_t itemsize_of(py::handle dtype) {
  return vm::numpy().attr("dtype")(dtype).attr("itemsize").cast<int64_t>();
}

// Total and available memory in bytes from the kernel's memory table, read
// with the GIL held (a short read: the pool's readiness checks ask often, and
// releasing the GIL for it would hand the interpreter to another thread each
// time). False where the table or one of its two lines is missing.
bool meminfo_bytes(int64_t& total, int64_t& avail) {
  std::FILE* f = std::fopen("/proc/meminfo", "r");
  if (!f) return false;
  char line[256];
  bool have_total = false, have_avail = false;
  // Reading stops once both values are known. Each output is written as its line is found, so
  // after a false result one of them may already have changed.
  while (std::fgets(line, sizeof line, f) && !(have_total && have_avail)) {
    long long kb = 0;
    // sscanf returns 1 only when the label matched and a number followed, so other lines of the
    // table fall through both tests.
    if (std::sscanf(line, "MemTotal: %lld kB", &kb) == 1) {
      total = kb * 1024;
      have_total = true;
    } else if (std::sscanf(line, "MemAvailable: %lld kB", &kb) == 1) {
      avail = kb * 1024;
      have_avail = true;
    }
  }
  std::fclose(f);
  return have_total && have_avail;
}

// Rows that fit are memory divided by the bytes of one row. With 8 GiB and 100 float32 columns
// that is 8589934592 / 400 = 21474836 rows.
py::int_ evaluate_max_batch_size(py::object n_features, py::object available, py::object dtype) {
  int64_t total = 0, avail = 0;
  int64_t mem;
  if (meminfo_bytes(total, avail)) {
    mem = vm::truthy(available) ? avail : total;
  } else {
    py::object vmem = vm::import("psutil").attr("virtual_memory")();
    mem = vm::as_i64(vm::truthy(available) ? vmem.attr("available") : vmem.attr("total"));
  }
  // An unknown or non-positive feature count is taken as one column, which keeps it from making
  // the divisor zero.
  int64_t d = n_features.is_none() ? 1 : std::max<int64_t>(vm::as_i64(n_features), 1);
  int64_t rows = mem / (d * itemsize_of(dtype));
  return py::int_(std::max<int64_t>(rows, 1));
}

py::tuple calc_chunks_params(py::object chunk_size, py::object coreset_size, py::object n_instances,
                             py::object buffer_size, py::object n_features, py::object n_classes,
                             py::object max_memory_gb, py::object dtype) {
  // buffer_size stands in for the row count only when n_instances is None. With neither, the
  // default coreset size is asked for with zero rows.
  int64_t n = 0;
  if (!n_instances.is_none()) n = vm::as_i64(n_instances);
  else if (vm::truthy(buffer_size)) n = vm::as_i64(buffer_size);
  int64_t d = std::max<int64_t>(vm::truthy(n_features) ? vm::as_i64(n_features) : 1, 1);

  py::object dflt = vm::import_attr("velmora.core.common", "default_coreset_size")(
      "n_classes"_a = n_classes, "n_features"_a = d, "n_instances"_a = n)["coreset_size"];
  py::object cs = coreset_size.is_none() ? dflt : coreset_size;

  int64_t budget;
  if (!max_memory_gb.is_none()) {
    // A gigabyte is counted as 2^30 bytes here. The cast drops the fraction before the division.
    budget = static_cast<int64_t>(vm::as_f64(max_memory_gb) * double(1LL << 30)) /
             (d * itemsize_of(dtype));
  } else {
    budget = vm::as_i64(evaluate_max_batch_size(py::int_(d), py::bool_(true), dtype));
  }
  // Only an eighth of the rows that fit is used, and at least one row. For 1 GB and 100 float32
  // columns: 1073741824 / 400 = 2684354, then 335544.
  budget = std::max<int64_t>(budget / 8, 1);

  py::object out_chunk;
  if (!chunk_size.is_none()) {
    out_chunk = chunk_size;
  } else {
    // A coreset size that is not a positive integer, such as a fraction, cannot be scaled to rows,
    // so the default size takes its place here. The returned sizes still hold the caller's value.
    int64_t cs_rows = (is_int_like(cs) && vm::as_i64(cs) > 0) ? vm::as_i64(cs)
                      : (is_int_like(dflt) ? vm::as_i64(dflt) : 0);
    // A chunk holds ten coresets but at least 1000 rows, and the budget caps both: size 500 gives
    // 5000, size 50 gives 1000, and a budget of 800 cuts either to 800.
    int64_t target = std::min<int64_t>(budget, std::max<int64_t>(10 * cs_rows, 1000));
    // One chunk (-1) is chosen only for a stated n_instances. A count taken from buffer_size does
    // not qualify, however small it is.
    if (!n_instances.is_none() && n <= target) out_chunk = py::int_(-1);
    else out_chunk = py::int_(target);
  }
  py::dict sizes;
  sizes["training"] = cs;
  sizes["cleaning"] = cs;
  py::dict info;
  info["n_instances"] = n;
  info["budget_rows"] = budget;
  return py::make_tuple(out_chunk, sizes, info);
}

// A leaf completes a father when it is the last leaf below it. With factor 2, leaf 3 gives (1, 1)
// and (2, 0), then stops because 4 % 8 is not 0; leaf 2 gives an empty list.
py::list get_parent_nodes_for_leaf(py::object leaf_factor, py::object leaf_index) {
  const int64_t f = vm::as_i64(leaf_factor), i = vm::as_i64(leaf_index);
  // With a factor of 1 the span p would stay 1 and the loop would run on; 0 would divide by zero.
  if (f < 2) vm::raise(PyExc_ValueError, "leaf_factor must be at least 2");
  py::list out;
  int64_t p = f;
  for (int64_t level = 1; (i + 1) % p == 0; ++level) {
    out.append(py::make_tuple(level, i / p));
    // Tested before multiplying, since p * f would overflow int64 otherwise.
    if (p > INT64_MAX / f) break;
    p *= f;
  }
  return out;
}

// Each level down multiplies the indexes by the factor. Node (1, 1) with level_below 3 and factor
// 2 has span 4 and gives (3, 4) to (3, 7); its own level gives the node itself.
py::list nodes_below(py::object lvl_idx, py::object level_below, py::object leaf_factor) {
  auto li = vm::unpack(lvl_idx, 2);
  const int64_t L = vm::as_i64(li[0]), i = vm::as_i64(li[1]);
  const int64_t B = vm::as_i64(level_below), f = vm::as_i64(leaf_factor);
  if (B < L) vm::raise(PyExc_ValueError, "level_below must not be above the node's level");
  int64_t span = 1;
  for (int64_t k = 0; k < B - L; ++k) span *= f;
  py::list out;
  for (int64_t j = i * span; j < (i + 1) * span; ++j) out.append(py::make_tuple(B, j));
  return out;
}

py::object process_features(py::object X, py::object data_manager, py::object feature_names) {
  py::list order;
  for (py::handle f : data_manager.attr("data_params").attr("features")) order.append(f.attr("name"));
  py::object np = vm::numpy();
  if (vm::is_frame(X)) {
    py::list cols = X.attr("columns").attr("tolist")();
    py::list names = feature_names.is_none() ? cols : py::list(feature_names);
    py::object frame = X;
    if (!feature_names.is_none()) {
      // The new column names go on a copy, so the caller's frame keeps its own.
      frame = X.attr("copy")();
      frame.attr("columns") = names;
    }
    py::list missing;
    py::set have(names);
    for (py::handle n : order)
      if (!have.contains(n)) missing.append(n);
    if (py::len(missing) > 0)
      vm::raise(PyExc_ValueError,
                "update_features needs every feature; missing: " + vm::repr(missing));
    // Selecting by name both orders the columns and drops those the data manager does not know.
    return frame[order].attr("to_numpy")();
  }
  py::object arr = np.attr("asarray")(X);
  // A one-dimensional input is read as a single row.
  if (py::int_(arr.attr("ndim")).cast<int>() == 1) arr = arr.attr("reshape")(1, -1);
  const Py_ssize_t width = py::int_(arr.attr("shape")[py::int_(1)]).cast<Py_ssize_t>();
  if (feature_names.is_none()) {
    if (width != vm::ssize(order))
      vm::raise(PyExc_ValueError, "X has " + std::to_string(width) + " columns, expected " +
                                      std::to_string(py::len(order)));
    // Without names the columns are taken to be in order already, so only their number is checked,
    // and the result may be the caller's own array.
    return arr;
  }
  py::list names(feature_names);
  if (width != vm::ssize(names))
    vm::raise(PyExc_ValueError, "X has " + std::to_string(width) + " columns, expected " +
                                    std::to_string(py::len(names)));
  py::dict pos;
  // When a name occurs twice, its last column wins.
  for (Py_ssize_t j = 0; j < vm::ssize(names); ++j) pos[names[j]] = j;
  py::list missing, take;
  for (py::handle n : order) {
    if (!pos.contains(n)) missing.append(n);
    else take.append(pos[n]);
  }
  if (py::len(missing) > 0)
    vm::raise(PyExc_ValueError, "update_features needs every feature; missing: " + vm::repr(missing));
  // For the order a, b and names b, x, a the positions are 2, 0, so x is dropped. Indexing with an
  // integer array makes a new array.
  return arr[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                            np.attr("asarray")(take, "dtype"_a = "int64"))];
}

}  // namespace

VM_MODULE(utils, m) {
  m.doc() = "Sizes, memory budget and addressing helpers of the coreset tree.";
  m.def("is_simple_chunk_size", &is_simple_chunk_size, py::arg("chunk_size"),
        "Whether the chunk size is a positive integer.");
  m.def("evaluate_max_batch_size", &evaluate_max_batch_size, py::arg("n_features"),
        py::arg("available") = true, py::arg("dtype") = "float32",
        "Rows of n_features columns of dtype that fit in (available) memory now.");
  m.def("calc_chunks_params", &calc_chunks_params, py::kw_only(),
        py::arg("chunk_size") = py::none(), py::arg("coreset_size") = py::none(),
        py::arg("n_instances") = py::none(), py::arg("buffer_size") = py::none(),
        py::arg("n_features") = py::none(), py::arg("n_classes") = py::none(),
        py::arg("max_memory_gb") = py::none(), py::arg("dtype") = "float32",
        "(chunk size, {purpose: coreset size}, info) for a build.");
  m.def("get_parent_nodes_for_leaf", &get_parent_nodes_for_leaf, py::kw_only(),
        py::arg("leaf_factor"), py::arg("leaf_index"),
        "(level, index) of every father the leaf completes, lowest first.");
  m.def("nodes_below", &nodes_below, py::arg("lvl_idx"), py::arg("level_below"),
        py::arg("leaf_factor") = 2,
        "(level, index) pairs under a node at a lower level (root-zero numbering).");
  m.def("process_features", &process_features, py::arg("X"), py::arg("data_manager"),
        py::arg("feature_names"), "Feature matrix in the data manager's feature order.");
}

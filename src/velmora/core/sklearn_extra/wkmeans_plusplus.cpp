// Weighted k-means++ seeding.
#include <cmath>
#include <string>
#include <vector>

#include "interop/interop.hpp"
#include "kernels/kmeanspp.hpp"

namespace py = pybind11;

namespace {

using vm::is_integer;

// The random source: a Generator or legacy RandomState used as given, an int
// seeding a new RandomState, None the process-wide legacy generator.
py::object random_source(py::object random_state) {
  py::object np = vm::numpy();
  py::object random = np.attr("random");
  // mtrand._rand is the RandomState behind the np.random functions, so np.random.seed governs
  // these draws and each call advances that shared state.
  if (random_state.is_none()) return random.attr("mtrand").attr("_rand");
  // Both classes offer uniform(size=...), the one method seed() calls on the source. The object
  // itself comes back, so drawing moves the caller's own generator forward.
  if (py::isinstance(random_state, random.attr("Generator")) ||
      py::isinstance(random_state, random.attr("RandomState")))
    return random_state;
  if (is_integer(random_state)) return random.attr("RandomState")(random_state);
  vm::raise(PyExc_ValueError, vm::repr(random_state) +
                                  " cannot be used to seed a numpy.random.RandomState instance");
}

bool is_sparse(py::handle X) {
  if (py::isinstance(X, vm::numpy().attr("ndarray"))) return false;
  // A scipy sparse matrix cannot exist before scipy.sparse has been loaded, so a look at
  // sys.modules answers false without importing scipy for callers that never use it.
  py::dict modules = vm::import("sys").attr("modules");
  if (!modules.contains("scipy.sparse")) return false;
  return vm::import_attr("scipy.sparse", "issparse")(X).cast<bool>();
}

// Runs the seeding kernel over rows of either layout and packs its result as a (k, d) array of T
// and k int64 row indices. norms2 is null for dense rows and holds squared row lengths for CSR
// rows.
template <typename T, typename Rows>
py::tuple seed(const Rows& rows, const double* norms2, const double* w, std::size_t k,
               std::size_t trials, bool squared, py::object rng) {
  // The kernel calls this while the GIL is released, so it has to take the GIL back before
  // touching rng or creating arrays. It writes exactly count doubles to out.
  auto uniforms = [&](std::size_t count, double* out) {
    py::gil_scoped_acquire gil;
    auto u = vm::as_carray<double>(rng.attr("uniform")("size"_a = count));
    std::copy(u.data(), u.data() + count, out);
  };
  vm::kernels::KMeansPPResult res;
  {
    py::gil_scoped_release nogil;
    res = vm::kernels::kmeans_pp(rows, norms2, w, k, trials, squared, uniforms);
  }
  std::size_t d = static_cast<std::size_t>(rows.d);
  py::array_t<T> centers({static_cast<py::ssize_t>(k), static_cast<py::ssize_t>(d)});
  T* c = centers.mutable_data();
  // Centres lie row after row: with d = 3, coordinate 2 of centre 1 is at 1 * 3 + 2 = 5. They are
  // narrowed to T here, so float32 input gives float32 centres.
  for (std::size_t i = 0; i < k * d; ++i) c[i] = static_cast<T>(res.centers[i]);
  py::array_t<int64_t> idx(static_cast<py::ssize_t>(k));
  std::copy(res.indices.begin(), res.indices.end(), idx.mutable_data());
  return py::make_tuple(centers, idx);
}

// Checks all arguments first, then picks one of four roads, dense or CSR in float32 or float64,
// each ending in seed(). The random source is resolved after the checks, so a rejected call draws
// nothing.
py::tuple kmeans_plusplus_w(py::object X, py::object n_clusters, py::object x_squared_norms,
                            py::object random_state, py::object n_local_trials, py::object w,
                            bool squared) {
  py::object np = vm::numpy();
  if (n_clusters.is_none()) n_clusters = py::int_(8);
  if (!is_integer(n_clusters)) vm::raise_arg_type("n_clusters", "int", n_clusters);
  long long k = py::int_(n_clusters).cast<long long>();
  if (k < 1) vm::raise(PyExc_ValueError, "n_clusters must be a positive int, got " + std::to_string(k));
  long long trials;
  if (n_local_trials.is_none()) {
    // The default grows with the natural logarithm of k: k = 1 gives 2, and k = 8 gives 2 +
    // floor(2.08) = 4. The check k >= 1 above keeps the logarithm defined and non-negative.
    trials = 2 + static_cast<long long>(std::floor(std::log(static_cast<double>(k))));
  } else {
    if (!is_integer(n_local_trials)) vm::raise_arg_type("n_local_trials", "int", n_local_trials);
    trials = py::int_(n_local_trials).cast<long long>();
    if (trials < 1) vm::raise(PyExc_ValueError, "n_local_trials must be a positive int");
  }

  bool sparse = is_sparse(X);
  py::object A = sparse ? X.attr("tocsr")() : py::object(vm::as_native_array(X, "X"));
  py::tuple shape = A.attr("shape");
  if (py::len(shape) != 2) vm::raise(PyExc_ValueError, "X must be a 2-D array");
  std::size_t n = shape[0].cast<std::size_t>(), d = shape[1].cast<std::size_t>();
  if (n == 0) vm::raise(PyExc_ValueError, "X must hold at least one row");
  // More clusters than rows is the case of fewer distinct points than
  // clusters: the remaining centres repeat the first one (small tree buffers
  // rely on it).
  // Distances are computed directly from the rows; given norms must still
  // describe these rows.
  if (!x_squared_norms.is_none()) {
    // Only the length is checked. The given values go no further: dense rows pass null norms and
    // CSR norms are summed anew below.
    auto xn = vm::as_carray<double>(x_squared_norms, "x_squared_norms");
    if (static_cast<std::size_t>(xn.size()) != n)
      vm::raise(PyExc_ValueError, "x_squared_norms must hold one value per row of X (" +
                                      std::to_string(n) + "), got " + std::to_string(xn.size()));
  }
  // For sparse input these are the stored entries alone, which is enough for the finiteness test
  // because the entries left out are zeros.
  py::object values = sparse ? A.attr("data") : A;
  py::object dt = values.attr("dtype");
  // float32 stays float32 throughout; every other dtype is worked on as float64.
  bool f32 = dt.equal(np.attr("dtype")("float32"));
  py::object fdt = np.attr("dtype")(f32 ? "float32" : "float64");
  if (!np.attr("all")(np.attr("isfinite")(values)).cast<bool>())
    vm::raise(PyExc_ValueError, "X must not contain NaN or infinite values");

  // Flattening lets a column of shape (n, 1) serve as weights; the length test then compares the
  // total number of entries with n.
  auto wv = w.is_none() ? vm::as_carray<double>(np.attr("ones")(n))
                        : vm::as_carray<double>(np.attr("ravel")(vm::as_carray<double>(w, "w")), "w");
  if (static_cast<std::size_t>(wv.size()) != n)
    vm::raise(PyExc_ValueError, "w must hold one weight per row of X");
  const double* pw = wv.data();
  double total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // This test has to stand beside the sign test, since NaN < 0 is false and a NaN weight would
    // otherwise pass into the total.
    if (!std::isfinite(pw[i])) vm::raise(PyExc_ValueError, "Weights must be finite");
    if (pw[i] < 0) vm::raise(PyExc_ValueError, "Weights must be non-negative");
    total += pw[i];
  }
  if (!(total > 0)) vm::raise(PyExc_ValueError, "Weights must have a positive sum");

  py::object rng = random_source(random_state);
  std::size_t kk = static_cast<std::size_t>(k), tt = static_cast<std::size_t>(trials);
  if (!sparse) {
    if (f32) {
      // The rows are built on a raw pointer into this array, so it must stay alive until seed()
      // returns.
      auto a = vm::as_carray<float>(A, "X");
      auto rows = vm::kernels::dense_rows<float>(a.data(), static_cast<int64_t>(n), static_cast<int64_t>(d));
      return seed<float>(rows, nullptr, pw, kk, tt, squared, rng);
    }
    auto a = vm::as_carray<double>(A, "X");
    auto rows = vm::kernels::dense_rows<double>(a.data(), static_cast<int64_t>(n), static_cast<int64_t>(d));
    return seed<double>(rows, nullptr, pw, kk, tt, squared, rng);
  }
  // Repeated entries for one cell stand for their sum, which the norm loop below would miss:
  // entries 1 and 2 in one column mean 3, with square 9, but would add 1 + 4 = 5.
  if (!A.attr("has_canonical_format").cast<bool>()) {
    // sum_duplicates works in place and tocsr may return X itself, so the copy keeps the caller's
    // matrix unchanged.
    A = A.attr("copy")();
    A.attr("sum_duplicates")();
  }
  // scipy often stores 32-bit index arrays, while the row type below takes int64_t pointers.
  auto indices = vm::as_carray<int64_t>(A.attr("indices"));
  auto indptr = vm::as_carray<int64_t>(A.attr("indptr"));
  // The argument only carries the element type; its value is not used.
  auto run = [&](auto tag) -> py::tuple {
    using T = decltype(tag);
    auto data = vm::as_carray<T>(A.attr("data"));
    std::vector<double> norms2(n, 0.0);
    const T* pd = data.data();
    const int64_t* pp = indptr.data();
    // Row i owns the entries from pp[i] up to but not including pp[i + 1], so an empty row keeps
    // norm 0. Products are formed in double even for float data.
    for (std::size_t i = 0; i < n; ++i)
      for (int64_t j = pp[i]; j < pp[i + 1]; ++j) norms2[i] += static_cast<double>(pd[j]) * pd[j];
    vm::kernels::CsrRows<T> rows{pd, indices.data(), pp, static_cast<int64_t>(n),
                                 static_cast<int64_t>(d)};
    return seed<T>(rows, norms2.data(), pw, kk, tt, squared, rng);
  };
  if (f32) return run(float{});
  return run(double{});
}

}  // namespace

VM_MODULE(wkmeans_plusplus, m) {
  m.doc() = "Weighted k-means++ seeding.";
  m.def("kmeans_plusplus_w", &kmeans_plusplus_w, py::arg("X"), py::arg("n_clusters") = 8,
        py::arg("x_squared_norms") = py::none(), py::arg("random_state") = py::none(),
        py::arg("n_local_trials") = py::none(), py::arg("w") = py::none(),
        py::arg("squared") = true,
        "Weighted k-means++ seeding: returns (centers, indices). Centres are drawn with "
        "probability proportional to w * D^2 (w * D when squared is false); with fewer "
        "distinct weighted points than n_clusters the remaining entries repeat the first "
        "centre.");
}

// NMF coreset: sensitivities from a non-negative factorisation of the rows,
// and an NMF model trained on the weighted sample.
#include "interop/interop.hpp"
#include "kernels/coreset_unsup.hpp"

namespace py = pybind11;

namespace {

// Rows as a dense float64 C array (sparse matrices are made dense).
vm::carray<double> dense_rows(py::object p, const char* name = "p") {
  // Densifying comes first, so the conversion and the dimension check below work on an ordinary
  // array.
  if (vm::is_sparse(p)) p = p.attr("toarray")();
  auto a = vm::as_carray<double>(p, name);
  if (a.ndim() != 2) vm::raise(PyExc_ValueError, "the rows must form a two-dimensional array");
  return a;
}

// Returns one norm of order q per row. The kernel gets a bare pointer with n and d, which relies
// on the rows lying contiguously in C order.
py::array_t<double> norms_of_rows(const vm::carray<double>& a, double q) {
  const int64_t n = a.shape(0), d = a.shape(1);
  py::array_t<double> out(n);
  const double* ap = a.data();
  double* o = out.mutable_data();
  {
    py::gil_scoped_release nogil;
    vm::kernels::row_norms(ap, n, d, q, o);
  }
  return out;
}

// Distance of the rows of p from the directions l (through the origin), with
// norms of order q. The directions are normalised in place, in the caller's
// array; a direction of norm zero stays zero (it spans nothing).
py::array_t<double> dist_to_directions(py::object p, py::object l, py::object norm_ord) {
  py::object np = vm::numpy();
  // Going through a Python float lets integer orders such as 2 or 4 be passed as well.
  const double q = py::float_(norm_ord).cast<double>();
  auto P = dense_rows(p);
  py::array_t<double> norm_p = norms_of_rows(P, q);

  py::object L = np.attr("asarray")(l);
  const int lnd = py::int_(L.attr("ndim")).cast<int>();
  // A single direction of length d becomes a 1 by d matrix. The reshape is a view, so the in-place
  // division below still reaches the caller's array.
  if (lnd == 1)
    L = L.attr("reshape")(1, -1);
  else if (lnd != 2)
    vm::raise(PyExc_ValueError, "the directions must be one row or a two-dimensional array");
  auto Lf = vm::as_carray<double>(L, "l");
  py::array_t<double> norm_l = norms_of_rows(Lf, q);
  {
    double* nl = norm_l.mutable_data();
    // A divisor of 1 leaves a zero direction at zero, where 0 / 0 would spread NaN into the
    // projections.
    for (py::ssize_t i = 0; i < norm_l.shape(0); ++i)
      if (nl[i] == 0.0) nl[i] = 1.0;
  }
  // Turns m norms into an m by 1 column, so that broadcasting divides each direction by its own
  // norm. With q = 2 the direction (3, 4) has norm 5 and becomes (0.6, 0.8).
  py::object col = norm_l[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                         py::none())];
  // Writing the quotient into L needs a floating-point array; NumPy refuses to store it in an
  // integer one.
  np.attr("divide")(L, col, "out"_a = L);

  if (P.shape(1) != py::int_(L.attr("shape")[py::int_(1)]).cast<py::ssize_t>())
    vm::raise(PyExc_ValueError, "the rows and the directions must have the same length");
  // Read again from L because Lf may be a separate float64 copy that still holds the lengths
  // before normalisation.
  auto Ln = vm::as_carray<double>(L);
  // Entry (i, j) is the dot product of row i with direction j, so the norms taken next run over
  // all directions of one row.
  auto proj = vm::as_carray<double>(np.attr("dot")(P, Ln.attr("T")));
  py::array_t<double> proj_norm = norms_of_rows(proj, q);

  // The root exponent is formed as 1.0 / q, after the norms.
  if (q == 0.0) vm::raise(PyExc_ZeroDivisionError, "float division by zero");
  // C++ would turn a division by 0.0 into infinity without an error, hence the explicit exception
  // before it. For q = 4 the root is 0.25.
  const double root = 1.0 / q;
  const int64_t n = P.shape(0);
  py::array_t<double> out(n);
  const double* a = norm_p.data();
  const double* b = proj_norm.data();
  double* o = out.mutable_data();
  {
    py::gil_scoped_release nogil;
    vm::kernels::distance_from_projections(a, b, n, q, root, o);
  }
  return out;
}

py::array_t<double> dist_points_to_line_norm(py::object p, py::object l, py::object norm_ord) {
  return dist_to_directions(std::move(p), std::move(l), std::move(norm_ord));
}

py::array_t<double> dist_points_to_line(py::object p, py::object l) {
  return dist_to_directions(std::move(p), std::move(l), py::int_(2));
}

// Each entry is 1 / n, so four rows get 0.25 each. For n = 0 the loop does not run and the result
// is empty.
py::array_t<double> uniform_vector(py::ssize_t n) {
  py::array_t<double> out(n);
  double* o = out.mutable_data();
  const double v = 1.0 / static_cast<double>(n);
  for (py::ssize_t i = 0; i < n; ++i) o[i] = v;
  return out;
}

// Applies the weights if there are any, factorises the rows, and combines each row's distance from
// the components with its projections on them in the kernel.
py::object nmf_sensitivity(py::object self, py::object X, py::object y, py::object w) {
  py::object np = vm::numpy();
  py::object P = X;
  if (!w.is_none()) P = self.attr("w_dot_X")("X"_a = X, "y"_a = y, "w"_a = w);
  // Sparse rows are kept sparse for the factorisation; dense_rows expands them later for the
  // distances.
  if (!vm::is_sparse(P)) P = np.attr("asarray")(P);
  const py::ssize_t n = py::tuple(P.attr("shape"))[0].cast<py::ssize_t>();
  py::object k = self.attr("k");
  // With no more rows than components nothing is factorised: 3 rows with k = 5 get 1/3 each.
  if (py::int_(n) <= k) return uniform_vector(n);

  // This is a temporary model, separate from self.model, and it does not receive the extra keyword
  // arguments given to the constructor.
  py::object fac = vm::global("NMF")("n_components"_a = k);
  fac.attr("fit")(P);
  // np.array makes a copy, so the later normalisation leaves the fitted components_ untouched;
  // float64 also gives that in-place division a suitable target.
  py::object l_star = np.attr("array")(fac.attr("components_"), "dtype"_a = "float64",
                                       "ndmin"_a = 2);
  // Projections on the raw components, taken before they are normalised.
  PyObject* prod = PyNumber_MatrixMultiply(P.ptr(), l_star.attr("T").ptr());
  // The matrix operator accepts sparse and dense rows alike. It returns a new reference, which the
  // steal below takes over, or null with a Python error set.
  if (!prod) throw py::error_already_set();
  auto rho = vm::as_carray<double>(py::reinterpret_steal<py::object>(prod));
  auto dist = vm::as_carray<double>(dist_points_to_line(P, l_star));
  // The kernel sees only pointers and the counts n and kc, so the row counts must agree before it
  // runs.
  if (rho.ndim() != 2 || rho.shape(0) != n || dist.shape(0) != n)
    vm::raise(PyExc_ValueError, "the projections must have one row per row of X");
  const int64_t kc = rho.shape(1);

  py::array_t<double> out(n);
  const double* dp = dist.data();
  const double* rp = rho.data();
  double* o = out.mutable_data();
  {
    py::gil_scoped_release nogil;
    vm::kernels::nmf_sensitivity(dp, rp, n, kc, o);
  }
  return out;
}

}  // namespace

VM_MODULE(quillet, m) {
  m.doc() = "NMF coreset.";

  // Names from heavy libraries, resolved at first access.
  vm::def_lazy_attrs(m, {{"NMF", "sklearn.decomposition", "NMF"}, {"np", "numpy"}});
  // This binds the function time.time, not the module, which is why fit can call the global
  // directly.
  m.attr("time") = vm::import("time").attr("time");

  m.def("dist_points_to_line_norm", &dist_points_to_line_norm, py::arg("p"), py::arg("l"),
        py::arg("norm_ord") = 4,
        "Distance of every row of p from the directions l through the origin, with "
        "norms of order norm_ord. Normalises l in place.");
  m.def("dist_points_to_line", &dist_points_to_line, py::arg("p"), py::arg("l"),
        "Euclidean distance of every row of p from the directions l through the origin. "
        "Normalises l in place.");

  py::object base = vm::import_attr("velmora.core.coreset._base", "CoresetBase");
  m.attr("CoresetBase") = base;

  vm::ClassBuilder cb(m, "CoresetNMF", py::make_tuple(base),
                      "Coreset for non-negative matrix factorisation, with an NMF model "
                      "trained on its sample.");
  // Captured by the __init__ lambda, which needs the class itself for its super call.
  auto ref = cb.ref();

  cb.def_init_decl(
      {"CoresetNMF.__init__",
       {{"self"},
        {"k", py::object(), false, vm::Check::none, "Number of NMF components."},
        {"coreset_size", py::object(), false, vm::Check::none, "Rows of the coreset."},
        {"replace", py::bool_(true), false, vm::Check::none, "Sample with replacement."},
        {"uniform", py::bool_(false), false, vm::Check::none, "Accepted and not used."}},
       vm::CallWording::python,
       "nmf_kwargs"},
      [ref](std::vector<py::object>& v, py::dict& nmf_kwargs) {
        py::object self = v[0];
        py::object k = v[1];
        // The values follow the declaration order, so v[2] is coreset_size and v[3] is replace.
        vm::super(ref->get(), self).attr("__init__")(v[2], v[3]);
        self.attr("k") = k;
        self.attr("what_am_i") = py::str("nmf");
        // The model is built with n_components = k, so a second value among the extra keywords
        // would clash in the call below.
        if (nmf_kwargs.contains("n_components"))
          vm::raise(PyExc_TypeError,
                    "NMF() got multiple values for keyword argument 'n_components'");
        self.attr("model") = vm::global("NMF")("n_components"_a = k, **nmf_kwargs);
      });

  cb.def(
      "reweight_func",
      [](py::object /*self*/, py::object X, py::object /*y*/) {
        // Uses Python's power operator, so the type of X decides how the root is taken; an array
        // (4, 9) gives (2, 3).
        PyObject* r = PyNumber_Power(X.ptr(), py::float_(0.5).ptr(), Py_None);
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
      },
      py::arg("X"), py::arg("y") = py::none(),
      "The square roots of X, the reweighting of the rows.");

  cb.def("sensitivity", &nmf_sensitivity, py::arg("X"), py::arg("y") = py::none(),
         py::arg("w") = py::none());

  // There are two routes: a dict is taken as an already drawn sample and its rows are fitted
  // directly, while other input is sampled, weighted and then fitted. Both train self.model in
  // place.
  cb.def(
      "fit",
      [](py::object self, py::object X, py::object /*y*/, py::object w) {
        py::object model = self.attr("model");
        if (PyDict_Check(X.ptr())) {
          // The lookup still matters, since a dict without the key "w" raises KeyError here.
          py::object wd = X[py::str("w")];
          (void)wd;  // read, not used: the stored rows are fitted unweighted
          py::object rows = X[py::str("X")];
          model.attr("fit")(rows);
          return model;
        }
        py::object clock = vm::global("time");
        py::object t = clock();
        auto items = vm::unpack(
            self.attr("sample")(X, "w"_a = w, "replace"_a = self.attr("replace")), 2);
        py::object idxs = items[0];
        py::object sw = items[1];
        // Covers the sampling call alone; row selection, weighting and model fitting come after
        // the clock is read.
        self.attr("sample_time") = clock() - t;
        // Needs an X that accepts [rows, :] indexing. An index drawn twice yields its row twice.
        py::object X_ = X[py::make_tuple(idxs, py::slice(py::none(), py::none(), py::none()))];
        // NMF's fit takes no sample weights, so they have to be worked into the rows beforehand.
        X_ = self.attr("w_dot_X")(X_, "w"_a = sw);
        model.attr("fit")(X_);
        return model;
      },
      py::arg("X"), py::arg("y") = py::none(), py::arg("w") = py::none(),
      "Samples the coreset and fits the NMF model on the weighted sample; returns self.");

  cb.def(
      "predict",
      [](py::object self, py::object X) { return self.attr("model").attr("transform")(X); },
      py::arg("X"), "The NMF representation of the rows of X.");

  cb.def(
      "cost",
      [](py::object self, py::object X, py::object /*y*/, py::object /*w*/) {
        py::object model = self.attr("model");
        // Encodes X with the fitted components and maps it back, so the model must have been
        // fitted first.
        py::object R = model.attr("inverse_transform")(model.attr("transform")(X));
        auto A = dense_rows(X);
        auto B = dense_rows(R);
        // The kernel walks both buffers with one shared length, so the shapes must be equal.
        if (A.shape(0) != B.shape(0) || A.shape(1) != B.shape(1))
          vm::raise(PyExc_ValueError, "the reconstruction must have the shape of X");
        const double* ap = A.data();
        const double* bp = B.data();
        const int64_t size = A.size();
        double s;
        {
          py::gil_scoped_release nogil;
          s = vm::kernels::squared_residual(ap, bp, size);
        }
        return std::sqrt(s);
      },
      py::arg("X"), py::arg("y") = py::none(), py::arg("w") = py::none(),
      "The reconstruction error of X under the fitted model.");

  cb.finish();
}

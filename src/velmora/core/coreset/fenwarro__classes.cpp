// The logit sketch sensitivity and the coreset classes CoresetLG and
// CoresetLGBinary.
#include <cmath>
#include <string>
#include <vector>

#include "interop/interop.hpp"
#include "velmora/core/coreset/_class.hpp"
#include "kernels/unified_sens.hpp"
#include "velmora/core/coreset/fenwarro__shared.hpp"

namespace kn = vm::kernels;

namespace fenwarro {
namespace {

// Builds a numpy dtype from the name and lets numpy compare, so it matches by value rather than by
// object identity.
bool dtype_is(py::handle dtype, const char* name) {
  return py::reinterpret_borrow<py::object>(dtype).equal(vm::numpy().attr("dtype")(name));
}

// The unicode check comes first because reinterpret_borrow does not verify the type; a non-string
// key therefore gives false.
bool str_is(py::handle v, const char* s) {
  return PyUnicode_Check(v.ptr()) && py::reinterpret_borrow<py::str>(v).equal(py::str(s));
}

// The labels mapped to -1/+1 (one column per label for more than two).
py::object signed_labels(py::object y) {
  // With two labels the smaller in sort order becomes -1: y = [0, 1, 1] gives [-1, 1, 1]. Three
  // labels over n rows give an n by 3 matrix, flattened to 3n entries, which sensitivity_logit
  // detects by its length.
  py::object lb = vm::import_attr("sklearn.preprocessing", "LabelBinarizer")(
      "neg_label"_a = -1, "pos_label"_a = 1);
  return lb.attr("fit_transform")(y).attr("flatten")();
}

// ---------------------------------------------------------------------------
// sensitivity_logit

const vm::Decl& sensitivity_logit_decl() {
  // Allocated once and never destroyed, so the Python defaults it holds are not released after the
  // interpreter has shut down.
  static const vm::Decl& d = *new vm::Decl{
      "sensitivity_logit",
      {{"X", {}},
       {"y", {}},
       {"w", py::none()},
       {"sketch_size", py::none(), true},
       {"use_y", py::bool_(true), true},
       {"class_weight", py::none(), true, vm::Check::dict},
       {"dtype", py::str("float32"), true, vm::Check::str}},
      vm::CallWording::python_kw_count};
  return d;
}

py::object sensitivity_logit(py::args args, py::kwargs kwargs) {
  // The bound values follow the order of the declaration, so v[3] is sketch_size and v[4] is
  // use_y; reordering the declaration means renumbering every index here.
  auto v = sensitivity_logit_decl().bind(args, kwargs);
  py::object class_weight = v[5], dtype = v[6];
  py::object np = vm::numpy();
  if (is_sparse(v[0])) vm::raise(PyExc_TypeError, "sensitivity_logit needs a dense array");
  py::object X = np.attr("asarray")(v[0]);
  if (py::int_(X.attr("ndim")).cast<int>() != 2)
    vm::raise(PyExc_ValueError, "X must be a two-dimensional array");
  py::object y = v[1], w = v[2];

  // The cast copies only when the dtype name differs from the requested one. The caller's X stays
  // untouched either way, because the concatenate below builds a new array.
  const bool copy = std::string(py::str(X.attr("dtype").attr("name"))) != std::string(py::str(dtype));
  py::object A = X.attr("astype")(dtype, "copy"_a = copy);
  const py::ssize_t n = py::tuple(A.attr("shape"))[0].cast<py::ssize_t>();
  py::list blocks;
  blocks.append(A);
  // The column of ones is the intercept. It counts towards d: three features give d = 4 and a
  // default sketch of 16 rows.
  blocks.append(np.attr("ones")(py::make_tuple(n, 1), "dtype"_a = dtype));
  A = np.attr("concatenate")(blocks, "axis"_a = 1);

  // Class weights fold into the row weights, as in the sister sensitivities.
  if (!class_weight.is_none())
    w = check_sample_weight(w, A) * row_class_factors(y, class_weight, py::none());
  // The weights must reach A before it is sketched, since the sketch and the final projection both
  // read this same A.
  if (!w.is_none()) {
    w = check_sample_weight(w, A);
    A = vm::global("w_dot_X")(A, "w"_a = w);
  } else {
    w = check_sample_weight(py::none(), A);
  }
  const py::ssize_t d = py::tuple(A.attr("shape"))[1].cast<py::ssize_t>();
  const py::ssize_t d2 = d * d;

  py::object sketch_size = v[3];
  if (sketch_size.is_none()) {
    // The comparison returns -1 on error, which is neither warned about nor lost: the
    // PyErr_Occurred check after this chain turns the pending exception into a C++ one.
    sketch_size = py::int_(d2);
  } else if (PyObject_RichCompareBool(sketch_size.ptr(), py::int_(d2).ptr(), Py_LT) == 1) {
    vm::global("user_warning")(py::str("Sketch size (" + std::string(py::str(sketch_size)) +
                                        ") is smaller than d**2 (" + std::to_string(d2) + ")"));
  }
  if (PyErr_Occurred()) throw py::error_already_set();

  py::object random = vm::import("numpy.random");
  // One sketch row per data row, drawn from 0 to sketch_size - 1. The draws come in the order f, g
  // (only without use_y), G, so changing that order changes the results for a given seed.
  py::object f = random.attr("randint")(sketch_size, "size"_a = n);
  // Signs: one per row, from the caller's labels (the weighting of the rows
  // never reaches them), or drawn at random.
  py::object g;
  if (vm::truthy(v[4])) g = signed_labels(y);
  else g = random.attr("randint")(2, "size"_a = n) * py::int_(2) - py::int_(1);
  // The kernel reads one sign per row through a raw pointer, so the length has to be checked
  // before it runs.
  if (vm::ssize(g) != n)
    vm::raise(PyExc_ValueError,
              "sensitivity_logit needs one label per row of X and at most two distinct labels");

  // Accepts anything with an integer index, numpy integers included, and rejects floats such as
  // 16.0 with a TypeError.
  PyObject* rows_o = PyNumber_Index(sketch_size.ptr());
  if (!rows_o) throw py::error_already_set();
  const py::ssize_t sketch_rows = py::reinterpret_steal<py::int_>(rows_o).cast<py::ssize_t>();
  py::array_t<int64_t> fb = vm::as_carray<int64_t>(f, "f");
  py::array_t<double> gs = vm::as_carray<double>(g, "g");
  py::array Ac = vm::as_native_array(A, "X");
  // The kernel receives only a pointer, n and d, with no strides, so the rows must lie
  // contiguously; concatenating Fortran-ordered input can yield Fortran order.
  if (!(Ac.flags() & py::array::c_style)) Ac = np.attr("ascontiguousarray")(Ac);
  // The kernel is called for float and double only, so another dtype, float16 for instance, is
  // widened to double.
  if (!dtype_is(Ac.dtype(), "float32") && !dtype_is(Ac.dtype(), "float64"))
    Ac = vm::as_carray<double>(Ac, "X");
  py::array_t<double> S(std::vector<py::ssize_t>{sketch_rows, d});
  {
    double* ps = S.mutable_data();
    const int64_t* pf = fb.data();
    const double* pg = gs.data();
    const void* pa = Ac.data();
    const bool f32 = dtype_is(Ac.dtype(), "float32");
    // All pointers and the dtype test are taken beforehand, because nothing in this scope may
    // touch Python objects once the lock is released.
    py::gil_scoped_release nogil;
    // A new array_t holds uninitialised memory.
    std::fill(ps, ps + sketch_rows * d, 0.0);
    if (f32) kn::count_sketch(static_cast<const float*>(pa), n, d, pf, pg, ps);
    else kn::count_sketch(static_cast<const double*>(pa), n, d, pf, pg, ps);
  }
  py::object linalg = np.attr("linalg");
  // Only R is needed: A times the inverse of R has nearly orthonormal columns when the sketch
  // preserves the geometry of A.
  py::object R = linalg.attr("qr")(S, "mode"_a = "r");
  // The pseudo-inverse copes with collinear columns and with a sketch of fewer than d rows. With d
  // = 4 and 3 sketch rows, R is 3 by 4 and R_inv 4 by 3, which is why G takes its first dimension
  // from R_inv.
  py::object R_inv = linalg.attr("pinv")(R);
  const int k = 20;
  // With variance 1/k, projecting a row onto the k = 20 random columns keeps its squared norm in
  // expectation.
  py::object G = random.attr("normal")(
      "loc"_a = 0, "scale"_a = 1.0 / std::sqrt(static_cast<double>(k)),
      "size"_a = py::make_tuple(py::tuple(R_inv.attr("shape"))[1], k));
  // Multiplying R_inv by G first leaves a d by 20 matrix, so the product with all n rows is
  // cheaper than forming the full basis.
  py::object P = np.attr("dot")(R_inv, G);
  py::array_t<double> Q = np.attr("ascontiguousarray")(np.attr("dot")(A, P), "dtype"_a = "float64");

  const double w_total = vm::as_f64(np.attr("sum")(w));
  // Rows of zero total weight carry no information: no constant term then.
  const double add = w_total == 0.0 ? 0.0 : 1.0 / w_total;
  py::array_t<double> scores(n);
  {
    double* po = scores.mutable_data();
    const double* pq = Q.data();
    const std::size_t cols = static_cast<std::size_t>(Q.shape(1));
    py::gil_scoped_release nogil;
    kn::row_sq_norms(pq, static_cast<std::ptrdiff_t>(cols), 1, static_cast<std::size_t>(n), cols,
                     po);
    // The kernel leaves squared norms in po. A squared norm of 0.09 with a total weight of 4 gives
    // 0.3 + 0.25 = 0.55.
    for (py::ssize_t i = 0; i < n; ++i) po[i] = std::sqrt(po[i]) + add;
  }
  return std::move(scores);
}

// ---------------------------------------------------------------------------
// CoresetLG

// The estimation information as arrays again after a state given in plain
// lists (the dictionary form of `to_dict`); the given dictionaries are not
// changed.
py::object estimation_arrays(py::object params) {
  if (!PyDict_Check(params.ptr())) return params;
  py::object np = vm::numpy();
  py::dict src = py::reinterpret_borrow<py::dict>(params);
  py::dict out;
  // Two layouts are told apart here: a flat one with "mu" at the top level, and a nested one
  // holding a dictionary per key. A nested entry that happens to be keyed "mu" has a dictionary as
  // its value and so takes the second path.
  if (src.contains("mu") && !PyDict_Check(py::object(src["mu"]).ptr())) {
    for (auto item : src) out[item.first] = item.second;
    out["mu"] = np.attr("asarray")(src["mu"]);
    return std::move(out);
  }
  for (auto item : src) {
    if (!PyDict_Check(item.second.ptr())) {
      out[item.first] = item.second;
      continue;
    }
    py::dict entry;
    for (auto kv : py::reinterpret_borrow<py::dict>(item.second)) {
      // Only these two keys become arrays: {"D": [1, 2], "n": 3} keeps n as the plain 3.
      const bool arr = str_is(kv.first, "D") || str_is(kv.first, "D_inv");
      entry[kv.first] = arr ? np.attr("asarray")(kv.second) : py::reinterpret_borrow<py::object>(kv.second);
    }
    out[item.first] = entry;
  }
  return std::move(out);
}

}  // namespace

void define_logit(py::module_& m) {
  vm::def_decl(m, "sensitivity_logit", sensitivity_logit_decl(), &sensitivity_logit,
        "Estimated norm of every row of [X, 1] in an approximately orthonormal basis found\n"
        "from a count sketch, plus 1 / the total weight. Draws from numpy's global generator.");
}

void define_classes(py::module_& m) {
  namespace cs = vm::coreset;
  {
    cs::CoresetSpec s = cs::unified_family("CoresetLG", nullptr);
    s.doc = "Coreset for (multi-class) logistic regression.";
    // Inserting at the second position keeps the family's first algorithm in front, and requires
    // the list to be non-empty.
    s.algorithms.insert(s.algorithms.begin() + 1, {"qda", "sensitivity_lgqda"});
    vm::ClassBuilder cb = cs::define_coreset(m, std::move(s));
    auto ref = cb.ref();
    cb.def(
        "compute_sensitivities",
        [](py::object self, py::object X, py::object y, py::object w, py::object estimate) {
          // Looked up on self, so a subclass that overrides sensitivity is honoured; returning
          // self allows chaining.
          self.attr("sensitivities") =
              self.attr("sensitivity")(X, y, w, "estimate"_a = estimate);
          return self;
        },
        py::arg("X"), py::arg("y") = py::none(), py::arg("w") = py::none(),
        py::arg("estimate") = false);
    cb.def(
        "set_state",
        [ref](py::object self, py::object state_dict) {
          // The lookup starts from this class, not from the type of self, so a subclass instance
          // does not recurse into this method. The parent must run first, because the conversion
          // below works on the attribute as it stands after the restore.
          py::object res = vm::super(ref->get(), self).attr("set_state")(state_dict);
          py::object params = py::getattr(self, "estimation_params_", py::none());
          if (!params.is_none()) self.attr("estimation_params_") = estimation_arrays(params);
          return res;
        },
        py::arg("state_dict"));
    // Coresets built without estimation carry nothing to merge: refused.
    cb.def(
        "union",
        [](py::object self, py::object coresets) {
          return cs::union_estimation(self, coresets, nullptr, true);
        },
        py::arg("coresets"),
           "Merges the estimation information of the coresets; returns self.");
    cs::offer_native_sensitivity(cb.finish());
  }
  {
    cs::CoresetSpec s("CoresetLGBinary", "classification");
    s.dense_features_only = true;
    s.doc = "Coreset for binary logistic regression.";
    s.params = {cs::algorithm_param("svd", true),
                {"random_state", py::none(), cs::Check::none, true, false, true}};
    // The class consumes `class_weight` itself (see prepare).
    const char* regression = "velmora.core.coreset.ostravin";
    s.algorithms = {{"svd", "sensitivity_lrsvd", regression, cs::Estimate::none, {"class_weight"}},
                    {"dm", "sensitivity_dm", regression, cs::Estimate::none, {"class_weight"}},
                    {"logit", "sensitivity_logit", nullptr, cs::Estimate::none, {"class_weight"}}};
    s.is_classification = 1;
    s.positional = {cs::Arg::X, cs::Arg::y, cs::Arg::w};
    // Labels mapped to -1/+1; the class weights, read from this call's copy of
    // the keywords, folded into the row weights on every call.
    s.prepare = [](cs::Call& c) {
      py::object cw = cs::pop_kw(c, "class_weight");
      // An absent keyword gives an empty object and skips the block, while an explicit None enters
      // it: the weights are then checked, but no class factors are applied.
      if (cw) {
        c.w = check_sample_weight(c.w, c.X);
        if (PyDict_Check(cw.ptr())) c.w = c.w * row_class_factors(c.y, cw, py::none());
      }
      // Must follow the class weights, whose dictionary is matched against the caller's own
      // labels. For two labels, the second mapping inside sensitivity_logit changes nothing, as -1
      // and +1 map to themselves.
      c.y = signed_labels(c.y);
    };
    s.sensitivity_doc = "labels mapped to -1/+1, class weights folded\n"
                        "into the row weights, then the chosen sensitivity.";
    vm::ClassBuilder cb = cs::define_coreset(m, std::move(s));
    cb.finish();
  }
}

}  // namespace fenwarro

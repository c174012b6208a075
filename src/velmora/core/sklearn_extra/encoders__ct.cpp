// WeightedColumnTransformer: a column transformer that hands the sample
// weights to the transformers named in `apply_sample_weight` and the target
// to every transformer, then joins their outputs (and the passed-through
// columns) into one matrix.
#include "encoders__common.hpp"

namespace py = pybind11;

namespace vm {
namespace enc {

namespace {

bool is_text(py::handle v, const char* s) {
  // The type test comes first, so an estimator is never turned into text just to compare it with a
  // keyword.
  return PyUnicode_Check(v.ptr()) && py::str(v).cast<std::string>() == s;
}

// One output block: a produced matrix, or selected columns of the input that
// are copied straight into the result.
struct Block {
  std::string name;
  // Stays None for passthrough blocks, whose cells are read from X only when the blocks are
  // joined.
  py::object value = py::none();        // produced matrix (dense or sparse)
  std::vector<int64_t> input_columns;   // passthrough of these input columns
  bool passthrough = false;
  // Must equal the number of columns the block delivers, since join uses it to place the next
  // block.
  int64_t width = 0;
};

std::vector<int64_t> column_positions(py::handle X, py::handle key) {
  // The key is resolved against the X at hand. In transform_impl, column names are therefore
  // looked up again in the new frame, which may hold them at other positions than during fit.
  py::object idx = vm::import_attr("sklearn.utils._indexing", "_get_column_indices")(X, key);
  std::vector<int64_t> out;
  for (auto v : idx) out.push_back(as_i64(v));
  return out;
}

py::object select_columns(py::handle X, const std::vector<int64_t>& cols) {
  py::list key;
  for (int64_t c : cols) key.append(c);
  // The container kind is kept: a frame gives a frame, so transformers still see column names.
  return vm::import_attr("sklearn.utils._indexing", "_safe_indexing")(X, key, "axis"_a = 1);
}

py::object passthrough_matrix(py::handle X, const std::vector<int64_t>& cols) {
  py::object sel = select_columns(X, cols);
  // Frames are unwrapped to plain arrays before stacking; a sparse selection stays sparse and the
  // callers test for it.
  if (is_frame(sel)) return sel.attr("to_numpy")();
  return sel;
}

// Joins the blocks into one matrix; sparse exactly when `sparse_output`.
py::object join(py::handle X, std::vector<Block>& blocks, int64_t n, bool sparse_output) {
  py::object np = vm::numpy();
  // With every column dropped, the result still has n rows and zero columns, and it is dense
  // whatever sparse_output says.
  if (blocks.empty()) return np.attr("zeros")(py::make_tuple(n, 0));
  if (sparse_output) {
    py::list parts;
    for (auto& b : blocks) {
      py::object v = b.passthrough ? passthrough_matrix(X, b.input_columns) : b.value;
      // Dense blocks are converted one at a time, so the stack below gets sparse parts only.
      parts.append(is_sparse(v) ? v : vm::import_attr("scipy.sparse", "csr_matrix")(v));
    }
    return vm::import_attr("scipy.sparse", "hstack")(parts, "format"_a = "csr");
  }
  // Dense: the result type of every block; float64 blocks are written
  // straight into the result without intermediate copies.
  py::list dtypes;
  int64_t total = 0;
  for (auto& b : blocks) {
    if (b.passthrough) {
      // A frame may mix dtypes, so the selected columns are converted to learn their common one.
      // An array has one dtype for all columns, and X can be asked directly.
      py::object src = is_frame(X) ? py::object(np.attr("asarray")(select_columns(X, b.input_columns)))
                                   : py::reinterpret_borrow<py::object>(X);
      dtypes.append(src.attr("dtype"));
    } else {
      dtypes.append(b.value.attr("dtype"));
    }
    total += b.width;
  }
  // Numpy's promotion rules decide: int64 with float32 gives float64 and takes the direct path
  // below, while float32 alone stays float32.
  py::object dtype = np.attr("result_type")(*py::tuple(dtypes));
  const bool f64 = dtype.equal(np.attr("dtype")("float64"));
  // Any other result type, such as float32 or object, goes through a plain hstack, which keeps
  // that type at the cost of intermediate copies.
  if (!f64) {
    py::list parts;
    for (auto& b : blocks) {
      py::object v = b.passthrough ? passthrough_matrix(X, b.input_columns) : b.value;
      parts.append(is_sparse(v) ? v.attr("toarray")() : np.attr("asarray")(v));
    }
    return np.attr("hstack")(parts);
  }
  // The memory starts uninitialised, and the blocks fill it side by side: each kernel writes its
  // columns from offset on, with total as the row length of the output.
  py::object out = np.attr("empty")(py::make_tuple(n, total), "dtype"_a = np.attr("float64"));
  py::array outa(out);
  double* op = static_cast<double*>(outa.mutable_data());
  int64_t offset = 0;
  for (auto& b : blocks) {
    // Only a float64 array can be read in place. Frames, sparse input and other dtypes go through
    // the selection in the else branch.
    if (b.passthrough && !is_frame(X) &&
        (dtype_kind(X) == "f") &&
        py::int_(X.attr("dtype").attr("itemsize")).cast<int>() == 8) {
      py::array src = vm::as_native_array(X, "X", 2);
      const auto v = vm::matrix_view<double>(src);
      // The order of this list is the output order: columns {4, 1} at offset 3 land in output
      // columns 3 and 4.
      const std::vector<int64_t>& cols = b.input_columns;
      // Declared after the array handles in this block, so it is destroyed first and the GIL is
      // held again when their reference counts drop. The two kernel calls further down rely on the
      // same order.
      py::gil_scoped_release nogil;
      kernels::copy_columns(v.data, n, v.s0, v.s1, cols.data(), static_cast<int64_t>(cols.size()),
                            op, total, offset);
    } else {
      py::object v = b.passthrough ? passthrough_matrix(X, b.input_columns) : b.value;
      if (is_sparse(v)) {
        // Whatever sparse format the transformer returned, the kernel reads CSR, with double
        // values and 64-bit indices.
        py::object csr = v.attr("tocsr")();
        auto data = vm::as_carray<double>(csr.attr("data"), "data");
        auto indptr = vm::as_carray<int64_t>(csr.attr("indptr"), "indptr");
        auto indices = vm::as_carray<int64_t>(csr.attr("indices"), "indices");
        const int64_t width = b.width;
        const double* dp = data.data();
        const int64_t* pp = indptr.data();
        const int64_t* xp = indices.data();
        py::gil_scoped_release nogil;
        kernels::csr_into_dense(pp, xp, dp, n, width, op, total, offset);
      } else {
        auto src = vm::as_carray<double>(v, "transformer output");
        if (src.ndim() != 2) vm::raise(PyExc_ValueError, "Transformer output must be 2-D.");
        const auto v = vm::matrix_view<double>(src);
        // A produced matrix is copied whole, so the column list is simply 0 to width - 1.
        std::vector<int64_t> cols(b.width);
        for (int64_t j = 0; j < b.width; ++j) cols[j] = j;
        py::gil_scoped_release nogil;
        kernels::copy_columns(v.data, n, v.s0, v.s1, cols.data(), b.width, op, total, offset);
      }
    }
    offset += b.width;
  }
  return out;
}

int64_t width_of(py::handle v) {
  py::tuple s = v.attr("shape");
  // A one-dimensional output has no column count, so it is refused before it can enter the layout.
  if (py::len(s) < 2) vm::raise(PyExc_ValueError, "Transformer output must be 2-D.");
  return s[1].cast<int64_t>();
}

int64_t cells_set(const Block& b, int64_t n) {
  // Passed-through columns count as completely filled, even when X is sparse. For a sparse block
  // nnz includes stored zeros.
  if (b.passthrough) return n * b.width;
  if (is_sparse(b.value)) return as_i64(b.value.attr("nnz"));
  return as_i64(b.value.attr("size"));
}

// X as an array of two dimensions (the layout every block reads).
py::object dense_2d(py::object X) {
  py::object A = vm::numpy().attr("asarray")(X);
  const int64_t nd = as_i64(A.attr("ndim"));
  if (nd != 2)
    vm::raise(PyExc_ValueError, "Expected 2D array, got " + std::to_string(nd) +
                                    "D array instead. Reshape your data.");
  return A;
}

py::object fit_transform_impl(py::object self, py::object X, py::object y,
                              py::object sample_weight) {
  py::object np = vm::numpy();
  py::object clone = vm::import_attr("sklearn.base", "clone");
  // Frames and sparse matrices keep their form so that transformers receive what the caller
  // passed; lists and other arrays become a two-dimensional array.
  if (!is_frame(X) && !is_sparse(X)) X = dense_2d(X);
  auto [n, d] = shape2(X);
  // A name in this set that matches no entry in transformers has no effect.
  py::set weighted;
  py::object asw = self.attr("apply_sample_weight");
  if (!asw.is_none())
    for (auto nm : asw) weighted.add(nm);

  // Marks the input columns claimed by some entry; the unmarked ones form the remainder. A column
  // may be claimed more than once and then appears in several blocks.
  std::vector<char> named(d, 0);
  std::vector<Block> blocks;
  py::list fitted;
  py::dict output_indices;
  int64_t offset = 0;
  // Relies on being called once per entry, in block order, because it carries the running offset.
  // Widths 3, 0 and 2 give the slices 0:3, 3:3 and 3:5.
  auto record = [&](const std::string& name, int64_t width) {
    output_indices[py::str(name)] = py::slice(py::int_(offset), py::int_(offset + width), py::none());
    offset += width;
  };
  for (auto entry : py::list(self.attr("transformers"))) {
    py::tuple t(py::reinterpret_borrow<py::object>(entry));
    if (py::len(t) != 3)
      vm::raise(PyExc_ValueError, "Each transformer must be a (name, transformer, columns) triple.");
    const std::string name = py::str(t[0]);
    py::object est = t[1];
    py::object key = t[2];
    std::vector<int64_t> cols = column_positions(X, key);
    // Marked before the drop test, so that dropped columns do not come back through the remainder.
    for (int64_t c : cols) named[c] = 1;
    // Such an entry is kept in the fitted list with an empty slice but adds no block; its
    // estimator is neither cloned nor fitted.
    if (cols.empty() || is_text(est, "drop")) {
      // Nothing to fit and no output columns.
      fitted.append(py::make_tuple(t[0], est, key));
      record(name, 0);
      continue;
    }
    Block b;
    b.name = name;
    if (is_text(est, "passthrough")) {
      b.passthrough = true;
      b.input_columns = cols;
      b.width = static_cast<int64_t>(cols.size());
      fitted.append(py::make_tuple(t[0], est, key));
    } else {
      // Fitting a clone leaves the estimator held in the constructor settings unfitted, so a later
      // fit starts afresh.
      py::object e = clone(est);
      py::dict kw;
      // The keyword is passed only to the named transformers, so the others need not accept
      // sample_weight.
      if (!sample_weight.is_none() && weighted.contains(t[0])) kw["sample_weight"] = sample_weight;
      py::object Xi = select_columns(X, cols);
      // y is left out altogether when None, so fit_transform falls back on its own default.
      b.value = y.is_none() ? e.attr("fit_transform")(Xi, **kw) : e.attr("fit_transform")(Xi, y, **kw);
      b.width = width_of(b.value);
      fitted.append(py::make_tuple(t[0], e, key));
    }
    record(name, b.width);
    blocks.push_back(std::move(b));
  }
  // Built in ascending order, so the remainder columns keep their order in X and follow all named
  // blocks.
  std::vector<int64_t> rest;
  for (int64_t j = 0; j < d; ++j)
    if (!named[j]) rest.push_back(j);
  py::object remainder = self.attr("remainder");
  py::list rest_list;
  for (int64_t j : rest) rest_list.append(j);
  if (!rest.empty() && !is_text(remainder, "drop")) {
    Block b;
    b.name = "remainder";
    if (is_text(remainder, "passthrough")) {
      b.passthrough = true;
      b.input_columns = rest;
      b.width = static_cast<int64_t>(rest.size());
      fitted.append(py::make_tuple("remainder", remainder, rest_list));
    } else {
      py::object e = clone(remainder);
      py::object Xi = select_columns(X, rest);
      // The remainder estimator gets the target but no weights, even if apply_sample_weight
      // contains "remainder".
      b.value = y.is_none() ? e.attr("fit_transform")(Xi) : e.attr("fit_transform")(Xi, y);
      b.width = width_of(b.value);
      fitted.append(py::make_tuple("remainder", e, rest_list));
    }
    record("remainder", b.width);
    blocks.push_back(std::move(b));
  } else {
    // A dropped remainder is still listed when it has columns, and transform_impl skips it. The
    // empty slice keeps the name available in output_indices_ in either case.
    if (!rest.empty()) fitted.append(py::make_tuple("remainder", remainder, rest_list));
    record("remainder", 0);
  }

  bool any_sparse = false;
  int64_t set_cells = 0, cells = 0;
  for (auto& b : blocks) {
    if (!b.passthrough && is_sparse(b.value)) any_sparse = true;
    set_cells += cells_set(b, n);
    cells += n * b.width;
  }
  const double threshold = as_f64(self.attr("sparse_threshold"));
  // For example, with 100 rows, a sparse block of 10 columns with 100 stored cells plus 2
  // passed-through columns gives 300 of 1200 cells, or 0.25, which is below 0.3 and yields a
  // sparse result. Without any sparse block the result is dense whatever the threshold, and the
  // test on cells avoids dividing by zero.
  const bool sparse_output =
      any_sparse && cells > 0 && static_cast<double>(set_cells) / static_cast<double>(cells) < threshold;

  // Fitted attributes are set only after every transformer has been fitted, so an error in one of
  // them leaves those of an earlier fit in place.
  self.attr("transformers_") = fitted;
  self.attr("_remainder") = py::make_tuple("remainder", remainder, rest_list);
  self.attr("output_indices_") = output_indices;
  // The choice made on the training data is stored, so transform returns the same kind of matrix
  // even if new data is filled more or less densely.
  self.attr("sparse_output_") = py::bool_(sparse_output);
  set_input_features(self, X);
  return join(X, blocks, n, sparse_output);
}

py::object transform_impl(py::object self, py::object X) {
  py::object np = vm::numpy();
  check_fitted(self, "transformers_");
  if (!is_frame(X) && !is_sparse(X)) X = dense_2d(X);
  check_n_features(self, X, "WeightedColumnTransformer");
  auto [n, d] = shape2(X);
  (void)d;
  std::vector<Block> blocks;
  // The fitted list already contains the remainder, so one loop covers everything and the blocks
  // come in the order of output_indices_.
  for (auto entry : py::list(self.attr("transformers_"))) {
    py::tuple t(py::reinterpret_borrow<py::object>(entry));
    py::object est = t[1];
    std::vector<int64_t> cols = column_positions(X, t[2]);
    if (cols.empty() || is_text(est, "drop")) continue;
    Block b;
    b.name = py::str(t[0]);
    if (is_text(est, "passthrough")) {
      b.passthrough = true;
      b.input_columns = cols;
      b.width = static_cast<int64_t>(cols.size());
    } else {
      // The estimators here are the fitted clones; they are neither cloned nor weighted again.
      b.value = est.attr("transform")(select_columns(X, cols));
      b.width = width_of(b.value);
    }
    blocks.push_back(std::move(b));
  }
  return join(X, blocks, n, self.attr("sparse_output_").cast<bool>());
}

py::object feature_names_out(py::object self, py::object input_features) {
  check_fitted(self, "transformers_");
  // One name per input column, so the positions found below can index this list directly.
  py::list names = input_names(self, input_features);
  const int64_t d = as_i64(self.attr("n_features_in_"));
  py::object dummy = vm::numpy().attr("empty")(py::make_tuple(0, d));
  py::list out;
  for (auto entry : py::list(self.attr("transformers_"))) {
    py::tuple t(py::reinterpret_borrow<py::object>(entry));
    py::object est = t[1];
    std::vector<int64_t> cols = column_positions(dummy, t[2]);
    if (cols.empty() || is_text(est, "drop")) continue;
    py::list inputs;
    // Each transformer is given only the names of its own columns, in the order in which it
    // received them.
    for (int64_t c : cols) inputs.append(names[c]);
    py::object produced = is_text(est, "passthrough") ? py::object(inputs)
                                                      : est.attr("get_feature_names_out")(inputs);
    // The prefix keeps names apart when two entries use the same column: x0 passed through under
    // "num" becomes num__x0.
    const std::string prefix = std::string(py::str(t[0])) + "__";
    for (auto nm : produced) out.append(py::str(prefix + std::string(py::str(nm))));
  }
  return vm::numpy().attr("asarray")(out, "dtype"_a = "object");
}

}  // namespace

void register_column_transformer(py::module_& m) {
  vm::ClassBuilder cb(m, "WeightedColumnTransformer",
                      py::make_tuple(vm::import_attr("sklearn.compose", "ColumnTransformer")),
                      "Column transformer that fits the named transformers with sample weights.");
  // Everything after transformers is keyword-only, and unclaimed columns are passed through by
  // default, whereas scikit-learn's own class drops them.
  cb.def_init(
      [](py::object self, py::object transformers, py::object remainder,
         py::object sparse_threshold, py::object apply_sample_weight, py::object n_jobs) {
        // Settings are stored exactly as given, because scikit-learn's clone checks that the
        // constructor keeps the objects it receives.
        self.attr("transformers") = transformers;
        self.attr("remainder") = remainder;
        self.attr("sparse_threshold") = sparse_threshold;
        self.attr("apply_sample_weight") = apply_sample_weight;
        self.attr("n_jobs") = n_jobs;
      },
      py::arg("transformers"), py::kw_only(), py::arg("remainder") = "passthrough",
      py::arg("sparse_threshold") = 0.3, py::arg("apply_sample_weight") = py::none(),
      py::arg("n_jobs") = py::none());

  cb.def(
      "fit",
      [](py::object self, py::object X, py::object y, py::object sample_weight) {
        // The joined matrix is built and discarded: fit needs the transformers' outputs anyway to
        // determine the widths and the sparse or dense choice.
        fit_transform_impl(self, X, y, sample_weight);
        return self;
      },
      py::arg("X"), py::arg("y") = py::none(), py::arg("sample_weight") = py::none());

  cb.def("fit_transform", &fit_transform_impl, py::arg("X"), py::arg("y") = py::none(),
         py::arg("sample_weight") = py::none());

  cb.def("transform", &transform_impl, py::arg("X"));

  cb.def("get_feature_names_out", &feature_names_out, py::arg("input_features") = py::none());

  // Settings of the base class that this transformer does not take; fixed so
  // that inherited helpers (display, tags) find them.
  cb.attr("transformer_weights", py::none());
  cb.attr("verbose", py::bool_(false));
  // True matches the name__feature form that feature_names_out produces.
  cb.attr("verbose_feature_names_out", py::bool_(true));

  cb.finish();
}

}  // namespace enc
}  // namespace vm

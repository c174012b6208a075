// WeightedOHE: one-hot encoding whose infrequent grouping counts the row
// weights instead of the rows.
#include "encoders__common.hpp"

namespace py = pybind11;

namespace vm {
namespace enc {

namespace {

// Positions of the categories grouped as infrequent, or None: categories below
// `min_frequency` (an absolute weight for an integer, a share of the total
// weight for a fraction), then, when more than `max_categories` output columns
// would remain, all but the max_categories - 1 heaviest.
py::object infrequent_positions(py::object counts, double total, py::handle min_frequency,
                                py::handle max_categories) {
  // Both rules mark positions in one boolean mask: min_frequency first, then max_categories tops
  // it up with the lightest categories. The result is positions into the column's category array,
  // not category values.
  py::object np = vm::numpy();
  py::object numbers = vm::import("numbers");
  const int64_t size = py::len(counts);
  py::object mask;
  // Integral is tested before Real because a Python int is also a Real; the other way round, a
  // min_frequency of 5 would be multiplied by the total weight. Both comparisons are strict: with
  // 0.1 and a total of 50, a category weighing exactly 5 stays frequent.
  if (!min_frequency.is_none() && py::isinstance(min_frequency, numbers.attr("Integral")))
    mask = np.attr("less")(counts, min_frequency);
  else if (!min_frequency.is_none() && py::isinstance(min_frequency, numbers.attr("Real")))
    mask = np.attr("less")(counts, as_f64(min_frequency) * total);
  else
    mask = np.attr("zeros")(size, "dtype"_a = "bool");
  // Unmasked categories plus one column for the group, which is counted even while the mask is
  // empty. With 6 categories of which 2 are masked this gives 5, so max_categories = 4 triggers
  // the second step with keep = 3.
  const int64_t n_current = size - py::int_(mask.attr("sum")()).cast<int64_t>() + 1;
  if (!max_categories.is_none() && as_i64(max_categories) < n_current) {
    const int64_t keep = as_i64(max_categories) - 1;
    if (keep <= 0) {
      // A keep of 0 needs its own branch: the slice below would become [:-0], which is empty and
      // would group nothing.
      mask[py::slice(py::none(), py::none(), py::none())] = py::bool_(true);
    } else {
      // The stable sort makes ties deterministic: among equal weights the earlier position counts
      // as lighter. For weights [3, 3, 3] and keep = 1 the order is [0, 1, 2], so 0 and 1 are
      // grouped and 2 is kept.
      py::object order = np.attr("argsort")(counts, "kind"_a = "mergesort");
      py::object smallest = order[py::slice(py::none(), py::int_(-keep), py::none())];
      mask[smallest] = py::bool_(true);
    }
  }
  py::object out = np.attr("flatnonzero")(mask);
  // None instead of an empty array lets callers decide by is_none() alone whether the column has
  // an infrequent group.
  if (py::len(out) == 0) return py::none();
  return out;
}

// Output column of every code of one input column (slot 0: unknown values).
std::vector<int32_t> column_map(int32_t n_categories, py::handle infrequent, int32_t offset,
                                bool unknown_to_infrequent, int32_t& width) {
  // Frequent categories get consecutive columns in category order, and the group shares one column
  // after them. With 4 categories, positions 1 and 3 infrequent and offset 10, the map is [-1, 10,
  // 12, 11, 12] and the width 3.
  std::vector<char> infreq(n_categories, 0);
  if (!infrequent.is_none())
    for (auto p : infrequent) infreq[as_i64(p)] = 1;
  // Indexed by code + 1, so that code -1 (unknown) falls on slot 0. A value of -1 in the map means
  // no output column.
  std::vector<int32_t> map(n_categories + 1, -1);
  int32_t next = offset;
  for (int32_t c = 0; c < n_categories; ++c)
    if (!infreq[c]) map[c + 1] = next++;
  const bool has_infrequent = !infrequent.is_none();
  if (has_infrequent) {
    for (int32_t c = 0; c < n_categories; ++c)
      if (infreq[c]) map[c + 1] = next;
    // Unknown values can join the group only where one exists; in a column without it slot 0 stays
    // -1, even under "infrequent_if_exist".
    if (unknown_to_infrequent) map[0] = next;
    ++next;
  }
  width = next - offset;
  return map;
}

// Raises if a row has code -1. The mask has one entry per row, so it selects the offending values
// straight from `col`, and the message lists each distinct value once.
void check_unknown(const ColumnCodes& cc, py::handle col, int64_t j) {
  py::object np = vm::numpy();
  py::object unknown = np.attr("equal")(cc.codes, -1);
  if (!np.attr("any")(unknown).cast<bool>()) return;
  py::object values = vm::import_attr("sklearn.utils._encode", "_unique")(
      py::reinterpret_borrow<py::object>(col)[unknown]);
  vm::raise(PyExc_ValueError, "Found unknown categories " + vm::repr(values.attr("tolist")()) +
                                  " in column " + std::to_string(j) + " during transform");
}

// The indicator matrix of coded columns.
py::object indicator_matrix(py::object self, const std::vector<ColumnCodes>& cols, int64_t n) {
  py::object np = vm::numpy();
  // Read from the estimator, so fit_codes must have stored the grouping before this runs, also
  // within fit_transform.
  py::list infrequent = self.attr("_infrequent_indices");
  const std::string handle_unknown = py::str(self.attr("handle_unknown"));
  std::vector<std::vector<int32_t>> maps;
  // Borrowed pointers into the code arrays held by `cols`; they stay valid because `cols` outlives
  // the kernel call below.
  std::vector<const int32_t*> codes;
  int32_t offset = 0;
  for (size_t j = 0; j < cols.size(); ++j) {
    int32_t width = 0;
    maps.push_back(column_map(cols[j].n_categories, infrequent[j], offset,
                              handle_unknown == "infrequent_if_exist", width));
    // Each input column starts where the previous one ended; after the loop `offset` is the total
    // number of output columns.
    offset += width;
    codes.push_back(cols[j].codes.data());
  }
  const int64_t k = static_cast<int64_t>(cols.size());
  py::object indptr, indices;
  int64_t nnz = 0;
  // 32-bit positions while they can hold every cell, else 64-bit ones.
  auto build = [&](auto tag) {
    using I = decltype(tag);
    // Room for one entry per row and input column, the upper bound. The minimum of 1 keeps the
    // buffer non-empty when there are no rows or columns; the trim below then cuts it to 0.
    py::array_t<I> ip(n + 1), ix(std::max<int64_t>(n * k, 1));
    I* pp = ip.mutable_data();
    I* px = ix.mutable_data();
    {
      py::gil_scoped_release nogil;
      nnz = kernels::indicator_csr(codes, n, maps, pp, px);
    }
    indptr = ip;
    indices = ix;
  };
  if (n * k < (int64_t(1) << 31) - 1)
    build(int32_t{});
  else
    build(int64_t{});
  // Rows with unmapped values leave the tail of the buffer unused. The copy lets the oversized
  // buffer be freed, where a plain slice would keep it alive.
  if (nnz < static_cast<int64_t>(py::len(indices)))
    indices = indices[py::slice(py::int_(0), py::int_(nnz), py::none())].attr("copy")();
  py::object data = np.attr("ones")(nnz, "dtype"_a = self.attr("dtype"));
  return csr_from(data, indices, indptr, n, offset);
}

// Learns categories and infrequent groups, stores them on `self`, and returns the codes so that
// fit_transform need not encode the rows a second time.
std::vector<ColumnCodes> fit_codes(py::object self, py::object X, py::object sample_weight) {
  py::object np = vm::numpy();
  X = as_2d(X);
  auto [n, d] = shape2(X);
  py::object cats = self.attr("categories");
  const bool automatic = automatic_categories(cats, d);
  py::object w = sample_weights(sample_weight, n);
  // The share in min_frequency refers to this total, taken over all rows, including those whose
  // value is unknown in a given column. Without weights it is the number of rows.
  const double total = w.is_none() ? static_cast<double>(n) : np.attr("sum")(w).cast<double>();
  const double* wp = w.is_none() ? nullptr : py::array_t<double>(w).data();
  const bool error_unknown = py::str(self.attr("handle_unknown")).cast<std::string>() == "error";
  std::vector<ColumnCodes> out;
  py::list categories, infrequent;
  for (int64_t j = 0; j < d; ++j) {
    py::object col = column(X, j);
    ColumnCodes cc = automatic ? codes_auto(col) : codes_given(col, py::list(cats)[j]);
    // Unknown values are looked for only when the caller supplied the categories, and raise only
    // under "error"; otherwise they keep code -1.
    if (!automatic && error_unknown) check_unknown(cc, col, j);
    py::array_t<double> counts(cc.n_categories);
    {
      const int32_t* c = cc.codes.data();
      double* o = counts.mutable_data();
      const int32_t m = cc.n_categories;
      // The raw pointers are taken beforehand, so that no Python object is touched while the GIL
      // is released.
      py::gil_scoped_release nogil;
      kernels::weighted_counts(c, n, wp, m, o);
    }
    infrequent.append(infrequent_positions(counts, total, self.attr("min_frequency"),
                                           self.attr("max_categories")));
    categories.append(cc.categories);
    out.push_back(std::move(cc));
  }
  // Stored only after every column has been processed, so an error raised in the loop leaves the
  // previously fitted categories and groups in place.
  self.attr("categories_") = categories;
  self.attr("_infrequent_indices") = infrequent;
  set_input_features(self, X);
  return out;
}

// Codes new rows against the fitted categories; the infrequent grouping is applied later, by
// indicator_matrix.
std::vector<ColumnCodes> transform_codes(py::object self, py::object X) {
  X = as_2d(X);
  // Must precede the loop, which takes categories[j] for each column of X.
  check_n_features(self, X, "WeightedOHE");
  auto [n, d] = shape2(X);
  (void)n;
  py::list categories = self.attr("categories_");
  // Read at call time, so a changed handle_unknown takes effect without refitting, unlike
  // min_frequency and max_categories, whose result is frozen in the stored groups.
  const bool error_unknown = py::str(self.attr("handle_unknown")).cast<std::string>() == "error";
  std::vector<ColumnCodes> out;
  for (int64_t j = 0; j < d; ++j) {
    py::object col = column(X, j);
    ColumnCodes cc = codes_given(col, categories[j]);
    if (error_unknown) check_unknown(cc, col, j);
    out.push_back(std::move(cc));
  }
  return out;
}

}  // namespace

// Subclasses scikit-learn's OneHotEncoder, so methods not defined here are inherited and work on
// the attributes set by fit_codes.
void register_ohe(py::module_& m) {
  py::object np = vm::numpy();
  vm::ClassBuilder cb(m, "WeightedOHE",
                      py::make_tuple(vm::import_attr("sklearn.preprocessing", "OneHotEncoder")),
                      "One-hot encoder whose infrequent categories are found by weighted counts.");
  cb.def_init(
      [](py::object self, py::object categories, py::object handle_unknown,
         py::object max_categories, py::object min_frequency, py::object dtype) {
        // Parameters are stored untouched and validated no earlier than fit, as scikit-learn's
        // get_params and clone expect.
        self.attr("categories") = categories;
        self.attr("handle_unknown") = handle_unknown;
        self.attr("max_categories") = max_categories;
        self.attr("min_frequency") = min_frequency;
        self.attr("dtype") = dtype;
      },
      py::kw_only(), py::arg("categories") = "auto", py::arg("handle_unknown") = "ignore",
      py::arg("max_categories") = py::none(), py::arg("min_frequency") = py::none(),
      py::arg("dtype") = np.attr("float64"));

  cb.def(
      "fit",
      [](py::object self, py::object X, py::object, py::object sample_weight) {
        fit_codes(self, X, sample_weight);
        return self;
      },
      py::arg("X"), py::arg("y") = py::none(), py::arg("sample_weight") = py::none());

  cb.def(
      "fit_transform",
      [](py::object self, py::object X, py::object, py::object sample_weight) {
        std::vector<ColumnCodes> cols = fit_codes(self, X, sample_weight);
        // X is converted again only to obtain the row count; the codes come from the fit.
        return indicator_matrix(self, cols, shape2(as_2d(X)).first);
      },
      py::arg("X"), py::arg("y") = py::none(), py::arg("sample_weight") = py::none());

  cb.def(
      "transform",
      [](py::object self, py::object X) {
        check_fitted(self, "categories_");
        std::vector<ColumnCodes> cols = transform_codes(self, X);
        return indicator_matrix(self, cols, shape2(as_2d(X)).first);
      },
      py::arg("X"));

  cb.def(
      "get_feature_names_out",
      [](py::object self, py::object input_features) {
        check_fitted(self, "categories_");
        py::list names = input_names(self, input_features);
        py::list categories = self.attr("categories_");
        py::list infrequent = self.attr("_infrequent_indices");
        py::list out;
        // The order must match column_map: frequent categories first, then the group's single
        // column. For x0 with categories a, b, c and b infrequent the names are x0_a, x0_c,
        // x0_infrequent_sklearn.
        for (size_t j = 0; j < py::len(categories); ++j) {
          py::object cats = categories[j];
          std::vector<char> infreq(py::len(cats), 0);
          if (!infrequent[j].is_none())
            for (auto p : infrequent[j]) infreq[as_i64(p)] = 1;
          const std::string name = py::str(names[j]);
          for (size_t c = 0; c < infreq.size(); ++c)
            if (!infreq[c]) out.append(py::str(name + "_" + std::string(py::str(cats[py::int_(c)]))));
          if (!infrequent[j].is_none()) out.append(py::str(name + "_infrequent_sklearn"));
        }
        return vm::numpy().attr("asarray")(out, "dtype"_a = "object");
      },
      py::arg("input_features") = py::none());

  cb.def_property_readonly(
      "infrequent_categories_",
      [](py::object self) {
        py::list categories = self.attr("categories_");
        py::list infrequent = self.attr("_infrequent_indices");
        py::list out;
        for (size_t j = 0; j < py::len(categories); ++j) {
          // The stored positions index the category array, which turns them back into values.
          if (infrequent[j].is_none())
            out.append(py::none());
          else
            out.append(categories[j][infrequent[j]]);
        }
        return out;
      },
      "Per input column the categories grouped as infrequent, or None.");

  cb.finish();
}

}  // namespace enc
}  // namespace vm

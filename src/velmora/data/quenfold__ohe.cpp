// preprocess_data_ohe: prepares new rows the way a fitted preprocessing
// prepared the training rows (removed columns dropped, missing cells filled,
// one-hot columns mapped onto their learned categories and expanded).
#include "quenfold__common.hpp"

namespace py = pybind11;

namespace vm {
namespace quenfold {

namespace {

// The one declaration of preprocess_data_ohe.
const vm::Decl& ohe_decl() {
  using vm::Check;
  static const vm::Decl& d = *new vm::Decl{
      "preprocess_data_ohe",
      {{"X"},
       {"ohe_used_categories", py::object(), true, Check::dict},
       {"te_used_categories", py::object(), true, Check::dict},
       {"missing_values", py::object(), true, Check::dict},
       {"removed_columns", py::object(), true, Check::list},
       {"categories_as_str", py::bool_(true), true},
       {"columns_given_as_index", py::bool_(false), true},
       {"copy", py::bool_(false), true}}};
  return d;
}

py::object preprocess_data_ohe(py::args args, py::kwargs kwargs) {
  py::object np = vm::numpy();
  py::object pd = vm::import("pandas");
  auto v = ohe_decl().bind(args, kwargs);
  py::object X = v[0], ohe_used = v[1], te_used = v[2], missing_values = v[3], removed = v[4];
  const bool categories_as_str = vm::truthy(v[5]);
  const bool by_index = vm::truthy(v[6]);
  const bool copy = vm::truthy(v[7]);

  // 1-2. The frame to work on.
  if (copy) X = X.attr("copy")();
  if (py::isinstance(X, np.attr("ndarray"))) X = pd.attr("DataFrame")(X);
  // 3. Positions to column labels.
  if (by_index) {
    py::object cols = X.attr("columns");
    py::dict ohe2, mv2;
    for (auto kv : py::reinterpret_borrow<py::dict>(ohe_used)) ohe2[cols[kv.first]] = kv.second;
    for (auto kv : py::reinterpret_borrow<py::dict>(missing_values)) mv2[cols[kv.first]] = kv.second;
    py::list rem2;
    for (auto r : removed) rem2.append(cols[r]);
    ohe_used = ohe2;
    missing_values = mv2;
    removed = rem2;
  }
  // pandas guesses chained assignment from the reference count of the frame;
  // a call from native code holds fewer references than a Python frame would,
  // so keep two more while the frame is changed in place.
  py::list hold;
  hold.append(X);
  hold.append(X);
  // 4-5. Drop removed columns and fill missing cells, in place.
  X.attr("drop")("columns"_a = removed, "inplace"_a = true);
  X.attr("fillna")("value"_a = missing_values, "inplace"_a = true);
  // 6. One-hot columns (not removed), kept columns.
  py::list ohe_cols;
  for (auto kv : py::reinterpret_borrow<py::dict>(ohe_used))
    if (!contains(removed, kv.first)) ohe_cols.append(kv.first);
  py::list kept(X.attr("columns"));
  py::object infrequent =
      py::module_::import("velmora.services.common").attr("CATEGORICAL_INFREQUENT");
  // 7. Map every one-hot column onto its learned categories.
  for (auto c : ohe_cols) {
    py::object cats = ohe_used[c];
    py::object col = X[c];
    col = categories_as_str ? col.attr("astype")(vm::builtins().attr("str"))
                            : col.attr("fillna")("nan");
    col = col.attr("where")(col.attr("isin")(cats), infrequent);
    X.attr("isetitem")(X.attr("columns").attr("get_loc")(c),
                       col.attr("astype")(pd.attr("CategoricalDtype")("categories"_a = cats)));
  }
  // 8. Output column order.
  py::list order;
  for (auto c : ohe_cols)
    for (auto k : ohe_used[c])
      order.append(py::str(std::string(py::str(c)) + "_" + std::string(py::str(k))));
  for (auto c : kept)
    if (!contains(ohe_used, c)) order.append(c);
  // 9-10. Expand and order.
  py::object out = py::len(ohe_cols) > 0 ? pd.attr("get_dummies")("data"_a = X, "columns"_a = ohe_cols)
                                         : X;
  return out[order];
}

}  // namespace

void register_preprocess_data_ohe(py::module_& m) {
  py::cpp_function f(&preprocess_data_ohe, py::name("preprocess_data_ohe"), py::scope(m),
                     py::sibling(py::getattr(m, "preprocess_data_ohe", py::none())),
                     "Prepares new rows with the learned missing-value replacements and one-hot "
                     "categories.");
  py::object sig = vm::signature_of(ohe_decl());
  m.attr("preprocess_data_ohe") =
      vm::signed_method(f, sig, "preprocess_data_ohe", "preprocess_data_ohe");
}

}  // namespace quenfold
}  // namespace vm

// velmora.data.helpers: data helpers shared by the data managers, the chunk
// layer, the coreset tree and the services.
//
// This unit holds the module definition, the type tests and conversions, the
// detection of missing and infinite values and the represented-count update;
// the dataclass conversion, the write executor and the iteration helpers live
// in the helpers__*.cpp units beside it.
#include <cmath>
#include <cstring>

#include "helpers__common.hpp"
#include "kernels/nonfinite.hpp"

namespace vm::data_helpers {

namespace {
PyObject* g_module_dict = nullptr;  // owned for the life of the process
}

void set_module(py::module_ m) {
  PyObject* d = PyModule_GetDict(m.ptr());
  // PyModule_GetDict returns a borrowed reference, so the count is raised before the pointer is
  // kept in a global that has no owner of its own.
  Py_INCREF(d);
  g_module_dict = d;
}

namespace {

// ---------------------------------------------------------------------------
// Type tests and conversions.

py::bool_ issubdtype(py::handle v, const char* abstract) {
  // `abstract` is looked up on numpy by name at each call, so it has to be the name of a numpy
  // scalar type. If numpy cannot read `v` as a dtype, the TypeError from issubdtype goes on to the
  // caller.
  py::object np = numpy();
  return py::bool_(truthy(np.attr("issubdtype")(v, np.attr(abstract))));
}

py::bool_ is_object_dtype(py::object v) { return issubdtype(v, "object_"); }
// numpy's `number` covers integers, floats and complex values but not booleans, so a bool dtype
// gives False here.
py::bool_ is_dtype_numeric(py::object v) { return issubdtype(v, "number"); }
py::bool_ is_dtype_floating(py::object v) { return issubdtype(v, "floating"); }

// Runs `f`; an Exception raised by it gives an empty handle.
template <typename F>
py::object attempt(F&& f) {
  try {
    return f();
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through and a
    // failed attempt cannot swallow an interrupt.
    if (!e.matches(PyExc_Exception)) throw;
    return py::object();
  }
}

// Tries one reading of `v` after another, each step running only when those before it raised, and
// falls back to object. A nullable Int64 dtype, for instance, is refused by numpy itself and then
// resolved through its `numpy_dtype` to int64.
py::object to_dtype(py::object v) {
  py::object dtype = numpy().attr("dtype");
  // Rebuilding the dtype from its scalar type drops what belongs to one array alone: big-endian
  // float64 becomes native float64, and a fixed-length string dtype loses its length.
  py::object r = attempt([&] { return dtype(dtype(v).attr("type")); });
  if (!r) r = attempt([&] { return dtype(v.attr("numpy_dtype").attr("type")); });
  if (!r) r = attempt([&] { return dtype(v.attr("type")); });
  if (!r) r = dtype(builtins().attr("object"));
  return r;
}

// Whether looking up `name` on `v` succeeds; any Exception counts as absent.
bool has_attribute(py::handle v, const char* name) {
  PyObject* r = PyObject_GetAttrString(v.ptr(), name);
  if (r) {
    Py_DECREF(r);
    return true;
  }
  // The failed lookup left a Python error pending; it must be cleared before a plain false is
  // returned, or the next Python call would run with an error set.
  clear_exception_or_throw();
  return false;
}

py::bool_ is_dataset(py::object v) {
  // The test goes by attributes and not by class, so numpy scalars, which have `ndim` 0 and an
  // empty `shape`, count as datasets too, while lists do not.
  return py::bool_(has_attribute(v, "ndim") && has_attribute(v, "shape"));
}

py::bool_ is_pd_array(py::object arr) {
  py::object pd = import("pandas");
  py::object cls = arr.attr("__class__");
  int r = PyObject_IsSubclass(cls.ptr(),
                              py::make_tuple(pd.attr("DataFrame"), pd.attr("Series")).ptr());
  // PyObject_IsSubclass gives -1 when the check itself raised; read as a truth value, that would
  // pass for a yes.
  if (r < 0) throw py::error_already_set();
  return py::bool_(r != 0);
}

py::object to_df(py::object arr) {
  py::object frame = import("pandas").attr("DataFrame");
  // A frame comes back as the same object, not a copy, so changes made to the result reach the
  // caller's data. Other input goes through the DataFrame constructor.
  if (py::isinstance(arr, frame)) return arr;
  return frame(arr);
}

// pandas' nullable columns (Int*, UInt*, Float*, boolean, string) hold pd.NA
// for a missing cell, which no numeric conversion takes. They become the
// numpy form the rest of the pipeline knows: numbers (float64 with NaN when
// cells are missing), booleans, or objects with NaN for text. Other columns
// are left as they are; the frame is copied only when a column changes.
py::object nullable_to_numpy(py::object df) {
  py::object pd = import("pandas");
  py::object np = numpy();
  py::object frame = pd.attr("DataFrame");
  if (!py::isinstance(df, frame)) return df;
  py::object string_dtype = pd.attr("StringDtype");
  py::object nan = np.attr("nan");
  py::object out = py::none();
  py::list dtypes(df.attr("dtypes"));
  // Columns are addressed by position throughout, because a frame may hold the same label twice
  // and a lookup by label would then return several columns.
  for (size_t i = 0; i < py::len(dtypes); ++i) {
    py::object dt = dtypes[i];
    const bool text = py::isinstance(dt, string_dtype);
    py::object numpy_dtype = getattr(dt, "numpy_dtype", py::none());
    // The marker is compared by identity: `pd.NA == x` gives NA again, which has no truth value
    // and would raise. Dtypes that have a `numpy_dtype` but another missing marker are left alone.
    const bool masked = !text && !numpy_dtype.is_none() && py::hasattr(dt, "na_value") &&
                        py::object(dt.attr("na_value")).is(pd.attr("NA"));
    if (!text && !masked) continue;
    py::object col = df.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(i))];
    // Missing cells decide the target type. An Int64 column [1, 2] keeps its numpy int64 form,
    // while [1, NA] becomes float64 [1.0, nan], since an integer array has no way to hold NaN.
    const bool missing = truthy(col.attr("isna")().attr("any")());
    py::object values;
    if (text) {
      values = col.attr("to_numpy")("dtype"_a = "object", "na_value"_a = nan);
    } else if (missing) {
      values = col.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = nan);
    } else {
      values = col.attr("to_numpy")("dtype"_a = numpy_dtype);
    }
    // The shallow copy is made at the first column that changes. It shares the column data with
    // the caller's frame, which stays intact because isetitem puts a new column in place and does
    // not write into the old values.
    if (out.is_none()) out = df.attr("copy")("deep"_a = false);
    // The new Series carries the frame's own index because assignment aligns on labels. With a
    // default index 0, 1, 2 against row labels 10, 11, 12, the column would come out all NaN.
    out.attr("isetitem")(py::int_(i), pd.attr("Series")(values, "index"_a = df.attr("index"), "name"_a = col.attr("name")));
  }
  return out.is_none() ? df : out;
}

py::bool_ is_ndarray(py::object arr) {
  return py::bool_(py::isinstance(arr, import_attr("numpy", "ndarray")));
}

py::object to_ndarray(py::object arr) {
  // Subclasses of ndarray pass this test and are returned as they are, without a copy; other input
  // is copied into a new array.
  if (truthy(global("is_ndarray")(arr))) return arr;
  return numpy().attr("array")(arr);
}

// Features are kept alike by every storage only as real numbers, and their
// integers as int64 (the stored integer type): complex values and unsigned
// 64-bit values of 2**63 or more are refused with a ValueError naming `X`
// (and the frame column).
void check_real_features(py::object X) {
  // `values` is the whole array or one frame column, and `where` is the text that names the column
  // in the message, empty for an array. Both errors leave through `raise`, so a normal return
  // means accepted.
  auto check = [](py::handle values, py::handle dtype, const std::string& where) {
    // Extension dtypes are no numpy dtype instances and are let through here.
    if (!py::isinstance(dtype, numpy().attr("dtype"))) return;
    const std::string kind = py::str(dtype.attr("kind"));
    if (kind == "c")
      raise(PyExc_ValueError, "`X`" + where + " holds complex numbers (dtype " +
                                  std::string(py::str(dtype)) + "): features must be real numbers");
    // The length test comes before the maximum because numpy's `max` raises on an empty array.
    // Unsigned types of 8, 16 or 32 bits fit into int64 whatever they hold, so their values are
    // not scanned.
    if (kind == "u" && py::int_(dtype.attr("itemsize")).cast<int>() == 8 && py::len(values) > 0) {
      py::object top = numpy().attr("max")(values);
      // Both sides are compared as Python integers, which have no upper limit: 2**63 itself does
      // not fit into int64. A maximum of 9223372036854775807 passes, and 9223372036854775808 is
      // refused.
      if (py::int_(top) >= py::int_(py::module_::import("builtins").attr("pow")(2, 63)))
        raise(PyExc_ValueError, "`X`" + where + " holds unsigned 64-bit values of 2**63 or more (up to " +
                                    std::string(py::str(top)) +
                                    "), beyond the int64 range that integer features are stored in");
    }
  };
  // An array has a single dtype, so one check covers all its columns.
  if (truthy(global("is_ndarray")(X))) {
    check(X, X.attr("dtype"), "");
    return;
  }
  // Anything that is neither an array nor a frame, such as a list, returns here unchecked.
  if (!py::isinstance(X, import_attr("pandas", "DataFrame"))) return;
  py::object dtypes = X.attr("dtypes");
  py::list labels = dtypes.attr("index").attr("tolist")();
  py::list types = dtypes.attr("tolist")();
  for (size_t i = 0; i < py::len(types); ++i) {
    py::object dt = types[i];
    if (!py::isinstance(dt, numpy().attr("dtype"))) continue;
    const std::string kind = py::str(dt.attr("kind"));
    // Columns of other kinds are skipped before `to_numpy`, so no array is built for columns that
    // could not fail the check.
    if (kind != "c" && kind != "u") continue;
    check(X.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(i))]
              .attr("to_numpy")(),
          dt, " column " + std::string(py::repr(labels[i])));
  }
}

py::object y_to1d(py::object y) {
  // Only two dimensions are reduced, through the index `y[:, 0]`: a target of shape (5, 1) gives 5
  // values. For a numpy array the result is a view that shares memory with `y`; other shapes come
  // back unchanged.
  if (rich_eq(y.attr("ndim"), py::int_(2))) {
    py::object all = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
    return y[py::make_tuple(all, py::int_(0))];
  }
  return y;
}

py::bool_ is_unsupported_hdf5_array(py::object arr) {
  // Any dtype kind but object is reported as supported without looking at the values.
  if (rich_cmp(arr.attr("dtype").attr("kind"), py::str("O"), Py_NE)) return py::bool_(false);
  py::object np = numpy();
  try {
    // The converted array is dropped; what counts is whether the conversion succeeds. Objects such
    // as 1, "2.5" and None convert, while "abc" raises ValueError and makes the array unsupported.
    np.attr("array")(arr, "dtype"_a = np.attr("float64"));
  } catch (py::error_already_set& e) {
    // ValueError and TypeError are the answers a bad cell gives. Other errors, such as running out
    // of memory, say nothing about the content and are passed on.
    if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return py::bool_(true);
    throw;
  }
  return py::bool_(false);
}

// ---------------------------------------------------------------------------
// Missing and infinite values.

// Markers recognised in object columns: NaN or infinite Python floats (numpy
// float64 included), the strings "np.nan", "np.inf", "-np.inf", and None.
bool object_entry_missing(PyObject* v) {
  if (v == nullptr || v == Py_None) return true;  // a NULL slot reads as None
  // Infinity counts as missing just like NaN. The check accepts subclasses of float, which is how
  // numpy's float64 scalars are caught.
  if (PyFloat_Check(v)) {
    double d = PyFloat_AS_DOUBLE(v);
    return std::isnan(d) || std::isinf(d);
  }
  if (PyUnicode_Check(v)) {
    static const char* const markers[] = {"np.nan", "np.inf", "-np.inf"};
    // Plain strings are compared directly, without creating objects and without a possible error.
    // The match is exact, so "np.nan" is a marker and "nan" or "NP.NAN" is ordinary text.
    if (PyUnicode_CheckExact(v)) {
      for (const char* mk : markers)
        if (PyUnicode_CompareWithASCIIString(v, mk) == 0) return true;
      return false;
    }
    // A subclass of str may define its own equality, so it is asked through Python's `==`, which
    // can raise.
    for (const char* mk : markers) {
      py::str s(mk);
      int eq = PyObject_RichCompareBool(v, s.ptr(), Py_EQ);
      if (eq < 0) throw py::error_already_set();
      if (eq) return true;
    }
  }
  return false;
}

void object_missing_positions(py::handle arr, py::list& out) {
  // A one-dimensional numpy object buffer (a frame column included) is read
  // in place; anything else is walked by iteration.
  py::object np = numpy();
  py::object values;
  // The exact type is required, not a subclass, because a subclass may define its own iteration,
  // which reading the buffer would bypass.
  if (Py_TYPE(arr.ptr()) == reinterpret_cast<PyTypeObject*>(import_attr("numpy", "ndarray").ptr())) {
    values = py::reinterpret_borrow<py::object>(arr);
  } else {
    // This looks pandas up among the modules already loaded and does not import it: while pandas
    // is not loaded, `arr` cannot be a Series. A null result without a pending error means just
    // that.
    PyObject* pd = PyImport_GetModule(py::str("pandas").ptr());
    if (pd) {
      py::object pandas = py::reinterpret_steal<py::object>(pd);
      if (py::isinstance(arr, pandas.attr("Series"))) values = np.attr("asarray")(arr);
    } else if (PyErr_Occurred()) {
      throw py::error_already_set();
    }
  }
  if (values && Py_TYPE(values.ptr()) ==
                    reinterpret_cast<PyTypeObject*>(import_attr("numpy", "ndarray").ptr())) {
    py::array a = py::reinterpret_borrow<py::array>(values);
    // All three conditions guard the raw read below, which takes each element as an object pointer
    // along a single axis. Arrays that fail one of them are walked by iteration.
    if (a.ndim() == 1 && a.dtype().kind() == 'O' && has_native_layout(a)) {
      const char* p = static_cast<const char*>(a.data());
      // The stride is in bytes and may differ from the pointer size: every second element of an
      // object array on a 64-bit platform lies 16 bytes apart, and a reversed view has a negative
      // stride.
      const py::ssize_t n = a.shape(0), stride = a.strides(0);
      for (py::ssize_t i = 0; i < n; ++i) {
        PyObject* v;
        // The pointer is copied out of the buffer without assuming alignment. It is a borrowed
        // reference, held by the array, so it is not released here.
        std::memcpy(&v, p + i * stride, sizeof v);
        if (object_entry_missing(v)) out.append(py::int_(i));
      }
      return;
    }
  }
  // Positions count from 0 in iteration order. For a Series that is the row position and not the
  // index label, the same as in the buffer loop above.
  py::ssize_t i = 0;
  for (py::handle v : py::iter(arr)) {
    if (object_entry_missing(v.ptr())) out.append(py::int_(i));
    ++i;
  }
}

// The numpy expression itself, for shapes the native loop does not cover.
void numpy_missing_positions(py::handle arr, py::list& out) {
  py::object np = numpy();
  // The two masks are joined with `|`, so a cell counts when it is NaN or infinite of either sign.
  py::object mask = np.attr("isnan")(arr).attr("__or__")(np.attr("isinf")(arr));
  py::tuple where = np.attr("where")(mask);
  // Only the first axis of `where` is used, so the results are row numbers, and a row is listed
  // once for each bad cell: [[nan, inf], [1, 2]] gives 0, 0.
  out.attr("extend")(where[0]);
}

// Finds the rows with non-finite values through a native kernel for element type T and leaves
// inputs the kernel cannot read to numpy_missing_positions. `out` is extended, not replaced.
template <typename T>
void float_missing_positions(py::handle arr, py::list& out) {
  py::object np = numpy();
  py::array a = py::array::ensure(np.attr("asarray")(arr));
  // The kernels read the memory as T, so the dtype has to match exactly. The dimension test also
  // protects the `shape(0)` reads below, which a zero-dimensional array does not have.
  if (!a || a.ndim() == 0 || !a.dtype().equal(py::dtype::of<T>()) || !has_native_layout(a)) {
    PyErr_Clear();
    numpy_missing_positions(arr, out);
    return;
  }
  std::vector<std::int64_t> pos;
  // A one-dimensional view with gaps is read in place. One column of a row-major float64 matrix
  // with 4 columns, for example, has a stride of 32 bytes and needs no copy.
  if (a.ndim() == 1 && !(a.flags() & py::array::c_style)) {
    const char* data = static_cast<const char*>(a.data());
    const std::int64_t n = a.shape(0), stride = a.strides(0);
    // Until the end of this block no Python object may be touched. The kernel gets a raw pointer
    // and a C++ vector, and `a` keeps the buffer alive meanwhile.
    py::gil_scoped_release nogil;
    kernels::non_finite_strided<T>(data, n, stride, pos);
  } else {
    // The row kernel expects rows that lie one after another, so a transposed or sliced matrix is
    // first copied into row-major order. `a` then owns the copy, and its data pointer must be
    // taken after this step.
    if (!(a.flags() & py::array::c_style))
      a = py::reinterpret_steal<py::array>(
          np.attr("ascontiguousarray")(a).release().ptr());
    const std::int64_t n_rows = a.shape(0);
    // Leaving here for zero rows also avoids the division by zero in the next step.
    if (n_rows == 0) return;
    // All axes after the first are flattened into one row: shape (4, 3) gives 12 / 4 = 3 values
    // per row, (4, 2, 3) gives 6, and a one-dimensional array gives 1.
    const std::int64_t row_len = static_cast<std::int64_t>(a.size()) / n_rows;
    const T* data = static_cast<const T*>(a.data());
    py::gil_scoped_release nogil;
    kernels::non_finite_rows<T>(data, n_rows, row_len, pos);
  }
  // Both branches took the GIL back when their block ended, so Python objects can be created from
  // here on.
  if (pos.empty()) return;
  py::array_t<std::int64_t> res(static_cast<py::ssize_t>(pos.size()));
  std::memcpy(res.mutable_data(), pos.data(), pos.size() * sizeof(std::int64_t));
  out.attr("extend")(res);  // numpy integer scalars, as numpy `where` gives
}

// Gives the row positions of missing or infinite values as a list, choosing the method by dtype.
// Dtypes without a branch, such as bool, give an empty list, which is also the result when nothing
// is missing.
py::list get_inf_nan_indexes(py::object arr) {
  py::list out;
  py::object dtype = arr.attr("dtype");
  // The object dtype needs its own scan because its cells may be strings or None, which `isnan`
  // does not accept.
  if (rich_eq(dtype, builtins().attr("object"))) {
    object_missing_positions(arr, out);
    return out;
  }
  py::object np = numpy();
  if (rich_eq(dtype, np.attr("float32"))) {
    float_missing_positions<float>(arr, out);
  } else if (rich_eq(dtype, np.attr("float64"))) {
    float_missing_positions<double>(arr, out);
  } else if (rich_eq(dtype, np.attr("int32")) || rich_eq(dtype, np.attr("int64"))) {
    // Integers are never missing; a zero-dimensional input still fails as
    // numpy's `where` does.
    if (py::int_(np.attr("ndim")(arr)).cast<long>() == 0) numpy_missing_positions(arr, out);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Represented counts.

py::object update_n_represents(py::object original, py::object new_, py::object is_classification) {
  // Without earlier counts `new_` itself is returned, not a copy, so both names then refer to one
  // object.
  if (original.is_none()) return new_;
  if (!truthy(is_classification)) {
    // This is Python's `-=`: a numpy array is changed in place and returned, while an integer
    // gives a new object and leaves the caller's value as it was.
    PyObject* r = PyNumber_InPlaceSubtract(original.ptr(), new_.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
  }
  for (py::handle item : new_.attr("items")()) {
    py::object pair = py::reinterpret_borrow<py::object>(item);
    py::object k = pair[py::int_(0)];
    py::object v = pair[py::int_(1)];
    int present = PySequence_Contains(original.ptr(), k.ptr());
    // The membership test can raise, for instance for a key that cannot be hashed, and -1 would
    // otherwise count as present.
    if (present < 0) throw py::error_already_set();
    if (present) {
      PyObject* cur = PyObject_GetItem(original.ptr(), k.ptr());
      if (!cur) throw py::error_already_set();
      py::object current = py::reinterpret_steal<py::object>(cur);
      PyObject* r = PyNumber_InPlaceSubtract(current.ptr(), v.ptr());
      if (!r) throw py::error_already_set();
      py::object diff = py::reinterpret_steal<py::object>(r);
      // The difference is written back because numbers are immutable: `-=` on the fetched count
      // does not change the entry by itself. The caller's mapping is modified here.
      if (PyObject_SetItem(original.ptr(), k.ptr(), diff.ptr()) < 0) throw py::error_already_set();
    } else {
      if (PyObject_SetItem(original.ptr(), k.ptr(), v.ptr()) < 0) throw py::error_already_set();
    }
  }
  // The result is a new dict in the order of `original`. Counts of zero are left out: {a: 5, b: 2}
  // less {a: 3, b: 2} gives {a: 2}, while `original` still holds b with 0.
  py::dict kept;
  py::int_ zero(0);
  for (py::handle item : original.attr("items")()) {
    py::object pair = py::reinterpret_borrow<py::object>(item);
    py::object k = pair[py::int_(0)];
    py::object c = pair[py::int_(1)];
    // The test is for inequality with zero, so a negative count would be kept.
    if (rich_cmp(c, zero, Py_NE)) kept[k] = c;
  }
  return kept;
}

}  // namespace
}  // namespace vm::data_helpers

VM_MODULE(helpers, m) {
  namespace dh = vm::data_helpers;
  m.doc() = "Data helpers: dataclass conversion, the bounded write executor, input streams, "
            "type tests and conversions, missing values and represented counts.";
  dh::set_module(m);

  // Names bound at import: standard modules and typing names; numpy and
  // pandas are reached as `np` and `pd` on first use (see __getattr__).
  for (const char* mod : {"copy", "dataclasses", "inspect", "itertools", "os", "pathlib", "queue",
                          "typing"})
    m.attr(mod) = vm::import(mod);
  m.attr("ThreadPoolExecutor") = vm::import_attr("concurrent.futures.thread", "ThreadPoolExecutor");
  for (const char* name : {"Callable", "Union", "Iterator", "Optional", "List", "Tuple"})
    m.attr(name) = vm::import_attr("typing", name);
  // Python calls a module's `__getattr__` when the normal lookup finds nothing, so the names bound
  // above do not pass through it. `np` and `pd` are not stored on the module, so each outside
  // access comes here and gets the module from the import system.
  m.def(
      "__getattr__",
      [](py::str name) -> py::object {
        std::string n = name;
        if (n == "np") return vm::import("numpy");
        if (n == "pd") return vm::import("pandas");
        // The type has to be AttributeError: `hasattr` and `getattr` with a default rely on it to
        // treat a name as absent.
        PyErr_Format(PyExc_AttributeError, "module 'velmora.data.helpers' has no attribute '%.200s'",
                     n.c_str());
        throw py::error_already_set();
      },
      py::arg("name"));

  m.def("dicts_to_dataclasses", &dh::dicts_to_dataclasses, py::arg("instance"),
        "Turns dictionaries held by dataclass-typed fields of `instance` into dataclass objects, "
        "in place; returns `instance`.");
  // The default factory is taken once, when the module is set up, and is the builtin `dict`.
  m.def("dataclass_to_dict", &dh::dataclass_to_dict, py::arg("obj"),
        py::arg("dict_factory") = vm::builtins().attr("dict"),
        "Converts a dataclass object, recursively, into plain containers.");

  dh::define_executor(m);
  m.def("transaction", &dh::transaction, py::arg("func"),
        "Wraps a write method: raises a pending background error, then runs the method under "
        "the object's `tran_lock`.");

  m.def("iter_first", &dh::iter_first, py::arg("it"),
        "Returns the first element and an iterator over all elements, the first included.");
  m.def("file_path_to_iterable", &dh::file_path_to_iterable, py::arg("file_path"),
  "An iterator over the paths given: one path, or an iterable of paths (refused when empty).");
  // Both options must be passed by keyword, since they follow the keyword-only marker.
  m.def("file_path_to_files", &dh::file_path_to_files, py::arg("file_path"), py::kw_only(),
        py::arg("include_dirs") = false, py::arg("sort_by_name") = false,
        "An iterator over the files of the paths given, directories expanded to their entries.");
  m.def("resolve_reader_chunk_size_param_name", &dh::resolve_reader_chunk_size_param_name,
        py::arg("reader_f"), "The name of the chunk-size parameter of a reader function, or None.");
  m.def("to_ranges", &dh::to_ranges, py::arg("numbers"),
  "Runs of consecutive numbers of a list, as (first, last) pairs.");
  m.def("to_df_target", &dh::to_df_target, py::arg("df"),
  "A single dataset as (dataset, None); several datasets as given.");
  m.def("df_to_iterable", &dh::df_to_iterable, py::arg("df"),
  "A single dataset as a one-item list; anything else as given.");
  dh::define_chunk_iterator(m);
  m.def("to_chunks", &dh::to_chunks, py::arg("iterable"), py::arg("size"),
  "An iterator over lists of at most `size` items of the iterable.");
  m.def("arr_to_chunks", &dh::arr_to_chunks, py::arg("arr"), py::arg("max_size"),
  "The array split into near-equal pieces of at most max_size rows.");

  m.def("is_object_dtype", &dh::is_object_dtype, py::arg("v"), "True for an object dtype.");
  m.def("is_dtype_numeric", &dh::is_dtype_numeric, py::arg("v"), "True for a numeric dtype.");
  m.def("is_dtype_floating", &dh::is_dtype_floating, py::arg("v"),
  "True for a floating-point dtype.");
  m.def("to_dtype", &dh::to_dtype, py::arg("v"),
  "The numpy dtype of a dtype-like value (pandas extension dtypes included); object when unknown.");
  m.def("is_dataset", &dh::is_dataset, py::arg("v"),
  "True for array-like data (it has ndim and shape).");
  m.def("is_pd_array", &dh::is_pd_array, py::arg("arr"), "True for a pandas DataFrame or Series.");
  m.def("to_df", &dh::to_df, py::arg("arr"), "The data as a pandas DataFrame.");
  m.def("_nullable_to_numpy", &dh::nullable_to_numpy, py::arg("df"),
        "The frame with pandas' nullable columns in numpy form (a missing cell as NaN).");
  // The name matters inside this unit as well: to_ndarray and check_real_features look
  // `is_ndarray` up on the module at each call, so renaming it here would break them.
  m.def("is_ndarray", &dh::is_ndarray, py::arg("arr"), "True for a numpy array.");
  m.def("to_ndarray", &dh::to_ndarray, py::arg("arr"), "The data as a numpy array.");
  m.def("check_real_features", &dh::check_real_features, py::arg("X"),
        "Refuses (ValueError naming `X`) complex features and unsigned 64-bit values of 2**63 or more.");
  m.def("y_to1d", &dh::y_to1d, py::arg("y"),
  "A two-dimensional target reduced to its first column.");
  m.def("_get_inf_nan_indexes", &dh::get_inf_nan_indexes, py::arg("arr"));
  m.def("is_unsupported_hdf5_array", &dh::is_unsupported_hdf5_array, py::arg("arr"),
  "True for an object array that cannot be stored as float64 in HDF5.");
  // The keyword is `new`, although the C++ parameter is spelled `new_` because `new` is a reserved
  // word there.
  m.def("_update_n_represents", &dh::update_n_represents, py::arg("original"), py::arg("new"),
        py::arg("is_classification"));
}

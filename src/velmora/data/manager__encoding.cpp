// Categorical coding of the data manager.
//
// - The encoding method and the encoder configuration handed to automatic
//   preprocessing, and the check that a later batch has the same categorical
//   features and width as the data the schema was built from.
// - The growing category dictionaries `used_categories_` (one per coded
//   column: category text -> integer code) and the coding of feature columns
//   and of mixed-type targets.
// - Conversion between the encoders' code lists and category keys.
// - Decoding back to the user's values, and the conversions between
//   datasets and data frames.
//
// Cells are identified by their text form. A column is scanned once: cells
// with the same text share a group, and each group's text is looked up in
// the feature's dictionary once, so a batch costs one pass over its cells.
// Decoding builds the inverse table of a column once and looks every cell up
// in it.
#include "kernels/category_codes.hpp"
#include "manager_internal.hpp"

namespace vm::dm {
namespace {

namespace kc = vm::kernels::catc;

// The attribute is fetched at call time, so the Python module is imported when a method first
// needs it and not when this extension loads.
py::object services_common(const char* name) {
  return vm::import("velmora.services.common").attr(name);
}

// Runs Python's str(), so an object whose text form fails raises its own Python error here.
std::string text_of(py::handle v) { return py::str(v); }

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Process-lifetime float constants (never released).
PyObject* nan_object() {
  // Created on first use, so the interpreter must be running and the caller must hold the GIL. The
  // static keeps its own reference, which lets callers pass the pointer around as borrowed.
  static PyObject* o = PyFloat_FromDouble(kNaN);
  return o;
}
PyObject* pinf_object() {
  static PyObject* o = PyFloat_FromDouble(kInf);
  return o;
}
PyObject* ninf_object() {
  static PyObject* o = PyFloat_FromDouble(-kInf);
  return o;
}

py::object slice_all() {
  // The equivalent of a bare ":" index, combined with a column position to address a whole column.
  return py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
}

bool is_ndarray(py::handle v) { return py::isinstance(v, np().attr("ndarray")); }

bool is_exact_dataframe(py::handle v) {
  // Compares the type itself, so an instance of a DataFrame subclass gives false.
  return reinterpret_cast<PyObject*>(Py_TYPE(v.ptr())) == pd().attr("DataFrame").ptr();
}

// An object array of length n filled with None.
py::array object_array(Py_ssize_t n) { return np().attr("empty")(n, "dtype"_a = "O"); }

// Stores a new reference to `o` at position i of a fresh object array.
inline void put_object(PyObject** data, Py_ssize_t i, PyObject* o) {
  // The new reference is taken before the old one is dropped, which also covers storing the object
  // already in the slot. The slot is updated before the release, because releasing an object can
  // run Python code that might look at the array.
  Py_INCREF(o);
  PyObject* old = data[i];
  data[i] = o;
  Py_XDECREF(old);
}

// An object array holding the items of an iterable, one per element.
py::array object_array_of(py::handle iterable) {
  // Cells are copied one by one because numpy would turn a list of equally long sequences into a
  // 2-D array; here each item stays one cell.
  py::list items(py::reinterpret_borrow<py::object>(iterable));
  const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
  py::array out = object_array(n);
  auto* data = static_cast<PyObject**>(out.mutable_data());
  for (Py_ssize_t i = 0; i < n; ++i) put_object(data, i, PyList_GET_ITEM(items.ptr(), i));
  return out;
}

[[noreturn]] void raise_key_error(py::handle key) {
  // Sets the key object itself as the exception's argument, so Python callers get the value that
  // was not found and not its text.
  PyErr_SetObject(PyExc_KeyError, key.ptr());
  throw py::error_already_set();
}

// Missing in the pandas sense (None, NaN, NaT, NA, ...); cheap for the
// common cell types, pandas' own test for the others.
struct MissingTest {
  // Looked up on the first cell that needs it and kept, so columns of plain text and numbers do
  // not touch pandas.
  py::object isna;
  bool operator()(PyObject* o) {
    if (o == Py_None) return true;
    // Text is not missing even when it reads "nan". Booleans pass here too, since Python's bool
    // derives from int.
    if (PyUnicode_Check(o) || PyLong_Check(o)) return false;
    // numpy's float64 scalar derives from Python's float, so it is answered here without a pandas
    // call.
    if (PyFloat_Check(o)) return std::isnan(PyFloat_AS_DOUBLE(o));
    if (!isna) isna = pd().attr("isna");
    // For a list or an array cell pandas returns an array of answers and not one boolean; such a
    // cell falls through to the last return.
    py::object r = isna(py::handle(o));
    if (PyBool_Check(r.ptr())) return r.ptr() == Py_True;
    if (py::isinstance(r, np().attr("bool_"))) return truthy(r);
    return false;  // not a scalar: never missing
  }
};

// Whether a non-missing cell equals +inf or -inf.
bool is_inf_cell(PyObject* o) {
  // Text and integers are settled first: an integer is finite at any size, and the text "inf" is a
  // category of its own kind, not an infinity.
  if (PyUnicode_Check(o) || PyLong_Check(o)) return false;
  if (PyFloat_Check(o)) return std::isinf(PyFloat_AS_DOUBLE(o));
  // Other types are compared by equality, so a float32 infinity or Decimal("Infinity") is
  // recognised as well. The comparison can run Python code and fail, which is why the result is
  // checked for a negative value.
  int r = PyObject_RichCompareBool(o, pinf_object(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  if (r) return true;
  r = PyObject_RichCompareBool(o, ninf_object(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// ---------------------------------------------------------------------------
// Column access.

enum class Kind { Object, F64, I64 };

// A readable view of one column. The array member owns the buffer, so base() and the object
// pointers read through it are valid as long as this struct lives. The stride counts bytes and
// need not equal the item size, for example when the column is a slice of a row-major matrix.
struct Cells {
  py::array arr;
  Kind kind = Kind::Object;
  const char* base() const { return static_cast<const char*>(arr.data()); }
  int64_t stride() const { return arr.ndim() ? arr.strides(0) : 0; }
  int64_t size() const { return arr.ndim() ? arr.shape(0) : 0; }
};

// The cells of one column (an array, a series, or any iterable) in a form the
// loops read: float64 and int64 arrays as they are, narrower integers widened,
// everything else as an object array of the values iteration yields (numpy
// scalars keep their own text forms).
Cells cells_of(py::handle values) {
  py::object src = py::reinterpret_borrow<py::object>(values);
  // For pandas extension types this attribute is not a numpy array; such a column goes on to the
  // iteration at the end.
  if (!is_ndarray(src) && py::isinstance(src, pd().attr("Series"))) src = src.attr("values");
  Cells c;
  if (is_ndarray(src)) {
    py::array a = vm::as_native_array(src, "values");
    if (a.ndim() == 1) {
      py::dtype dt = a.dtype();
      if (dt.equal(py::dtype::of<double>())) {
        c.arr = a;
        c.kind = Kind::F64;
        return c;
      }
      if (dt.equal(py::dtype::of<int64_t>())) {
        c.arr = a;
        c.kind = Kind::I64;
        return c;
      }
      // The object array is used in place, so the loops read borrowed cell pointers that the array
      // keeps alive.
      if (dt.kind() == 'O') {
        c.arr = a;
        c.kind = Kind::Object;
        return c;
      }
      // Widening an integer leaves its text unchanged. Unsigned 64-bit values are left out because
      // those above the int64 maximum would wrap to negative numbers. Narrow floats are left out
      // because their text would change: a float32 of 0.1 prints as 0.1, but widened to float64 it
      // prints as 0.10000000149011612.
      if (dt.kind() == 'i' || (dt.kind() == 'u' && dt.itemsize() < 8)) {
        c.arr = a.attr("astype")(np().attr("int64"));
        c.kind = Kind::I64;
        return c;
      }
    }
  }
  // Booleans, narrow floats, numpy text, uint64, lists and arrays that are not 1-D end here.
  // Iterating a 2-D array yields its rows, so each row becomes one cell.
  c.arr = object_array_of(src);
  c.kind = Kind::Object;
  return c;
}

// ---------------------------------------------------------------------------
// Column scan: cells grouped by text form.

struct ColumnScan {
  // The result of one pass over a column, read by register_categories and codes_of. It owns its
  // texts and holds no cell pointers, so the column may be overwritten once the scan is done.
  int64_t n = 0;
  std::vector<int32_t> group;          // per cell; negative: kc special values
  std::vector<py::object> texts;       // per group: its text
  std::vector<int64_t> first_regular;  // per group: first regular cell, or -1
  // Slots stand for NaN, +inf and -inf, matching the negative groups -1, -2 and -3 of float64
  // columns. Object columns leave them false, because their special cells get ordinary groups with
  // the texts "nan", "inf" and "-inf".
  bool special[3] = {false, false, false};

  // Groups that hold categories (a cell that is neither missing nor
  // infinite), in order of first appearance.
  std::vector<int32_t> categories() const {
    std::vector<int32_t> g;
    for (size_t i = 0; i < first_regular.size(); ++i)
      if (first_regular[i] >= 0) g.push_back(static_cast<int32_t>(i));
    // Group numbers follow the first cell of any sort, which can be a missing one. In [None, "b",
    // "None"] the None cell opens group 0 with the text "None", "b" opens group 1 at row 1, and
    // group 0 gets its first regular cell at row 2. The sort puts "b" before "None".
    std::sort(g.begin(), g.end(),
              [&](int32_t a, int32_t b) { return first_regular[a] < first_regular[b]; });
    return g;
  }
};

// Texts of the groups of a numeric column: the text of the numpy scalar at
// each group's first row.
void numeric_texts(const Cells& c, const std::vector<int64_t>& first, ColumnScan& s) {
  s.texts.reserve(first.size());
  for (int64_t row : first) {
    // Indexing the array gives a numpy scalar, whose str() is the category text. An int64 1
    // becomes "1" and a float64 1.0 becomes "1.0", so the same number in the two column types
    // makes two different keys.
    s.texts.push_back(py::str(c.arr.attr("__getitem__")(py::int_(row))));
    s.first_regular.push_back(row);
  }
}

void scan_numeric(const Cells& c, ColumnScan& s) {
  std::vector<int64_t> first;
  {
    // The grouping kernels get raw buffers and plain vectors, so other Python threads can run
    // meanwhile. The texts need Python objects and are therefore made after this block.
    py::gil_scoped_release nogil;
    if (c.kind == Kind::F64)
      kc::group_f64(c.base(), c.stride(), s.n, s.group.data(), first);
    else
      kc::group_i64(c.base(), c.stride(), s.n, s.group.data(), first);
  }
  numeric_texts(c, first, s);
  // Integers have no NaN or infinity, so the flags can be set for float columns alone.
  if (c.kind == Kind::F64) {
    for (int64_t i = 0; i < s.n; ++i) {
      const int32_t g = s.group[i];
      // Turns the negative group into a slot: -1 gives 0, -2 gives 1 and -3 gives 2.
      if (g < 0) s.special[-g - 1] = true;
    }
  }
}

// Small direct-mapped cache from a cell object to its group: repeated text
// objects skip the dictionary lookup. Valid while the column holds the cells.
struct PointerCache {
  // A power of two, as the mask in slot() requires. Keys and values together take 48 KB with
  // 8-byte pointers, so the scan keeps the cache on the heap.
  static constexpr size_t kSize = 4096;
  PyObject* key[kSize] = {};
  int32_t val[kSize] = {};
  static size_t slot(PyObject* o) {
    // The lowest address bits hardly differ between objects because of alignment, so they are
    // shifted out. Two objects that share a slot overwrite each other, which costs one more
    // dictionary lookup and changes no result.
    return (reinterpret_cast<uintptr_t>(o) >> 4) & (kSize - 1);
  }
};

void scan_object(const Cells& c, ColumnScan& s) {
  // This dictionary alone decides which cells share a group. The number tables and the pointer
  // cache only remember its answers, so dropping an entry from them would cost time but not change
  // a group.
  py::dict by_text;
  // One table per number type, because the key does not carry the type: the int 1 and the numpy
  // int64 1 have the same 64 bits. If two types print alike, their groups still meet in by_text.
  kc::KeyTable float_groups(64), int_groups(64), npf_groups(64), npi_groups(64);
  auto cache = std::make_unique<PointerCache>();
  MissingTest missing;
  // Borrowed pointers; the numpy module keeps both types alive.
  PyObject* np_float64 = np().attr("float64").ptr();
  PyObject* np_int64 = np().attr("int64").ptr();

  auto group_of_text = [&](PyObject* text) -> int32_t {
    PyObject* g = PyDict_GetItemWithError(by_text.ptr(), text);
    if (g) return static_cast<int32_t>(PyLong_AsLong(g));
    // A null result means either an absent key or a failed lookup, so the error state has to be
    // checked before a new group is opened.
    if (PyErr_Occurred()) throw py::error_already_set();
    const int32_t ng = static_cast<int32_t>(s.texts.size());
    s.texts.push_back(py::reinterpret_borrow<py::object>(text));
    // Grows in step with the texts, one entry per group. The -1 stays until the loop meets a
    // regular cell, so a group made only of missing or infinite cells is not listed as a category.
    s.first_regular.push_back(-1);
    py::int_ gi(ng);
    if (PyDict_SetItem(by_text.ptr(), text, gi.ptr()) < 0) throw py::error_already_set();
    return ng;
  };
  auto group_of_str = [&](PyObject* o) -> int32_t {
    py::object t = py::reinterpret_steal<py::object>(PyObject_Str(o));
    if (!t) throw py::error_already_set();
    return group_of_text(t.ptr());
  };
  // Group of a number cell through a value-keyed table (its text computed
  // once per distinct value).
  auto group_by_value = [&](kc::KeyTable& table, uint64_t key, PyObject* o) -> int32_t {
    // A negative result means the value is new. Its group then comes from its text, which may
    // already have one: the int 7 after the text "7" joins the same group.
    int32_t g = table.find(key);
    if (g < 0) {
      g = group_of_str(o);
      table.put(key, g);
    }
    return g;
  };

  const char* base = c.base();
  const int64_t stride = c.stride();
  for (int64_t i = 0; i < s.n; ++i) {
    PyObject* o = *reinterpret_cast<PyObject* const*>(base + i * stride);
    int32_t g;
    bool regular = true;
    PyTypeObject* t = Py_TYPE(o);
    // The type must match exactly. Subclasses of str, numpy's text scalar included, take the last
    // branch and are grouped by what their str() returns.
    if (t == &PyUnicode_Type) {
      const size_t k = PointerCache::slot(o);
      if (cache->key[k] == o) {
        g = cache->val[k];
      } else {
        g = group_of_text(o);
        cache->key[k] = o;
        cache->val[k] = g;
      }
    } else if (t == &PyFloat_Type || reinterpret_cast<PyObject*>(t) == np_float64) {
      const double v = PyFloat_AS_DOUBLE(o);
      // Non-finite floats get the texts "nan", "inf" and "-inf", which are keys of every mapping
      // made by register_categories. They are not regular, so they do not become categories.
      if (v != v || std::isinf(v)) {
        regular = false;
        g = group_of_str(o);
      } else {
        g = group_by_value(t == &PyFloat_Type ? float_groups : npf_groups, kc::bits(v), o);
      }
    } else if (t == &PyLong_Type) {
      // Integers beyond 64 bits cannot be table keys; their text is computed for each such cell.
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
      if (overflow)
        g = group_of_str(o);
      else
        g = group_by_value(int_groups, static_cast<uint64_t>(v), o);
    } else if (reinterpret_cast<PyObject*>(t) == np_int64) {
      const long long v = PyLong_AsLongLong(o);
      if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
      g = group_by_value(npi_groups, static_cast<uint64_t>(v), o);
    } else if (o == Py_None) {
      regular = false;
      // Grouped under the text "None". Unless the mapping has such a key, codes_of turns the cell
      // into NaN.
      g = group_of_str(o);
    } else {
      // The missing test must come first: comparing pandas' NA with infinity gives NA again, and
      // taking its truth value raises.
      regular = !missing(o) && !is_inf_cell(o);
      g = group_of_str(o);
    }
    // Rows are visited in ascending order, so the first row stored is the group's smallest and
    // later cells leave it alone.
    if (regular && s.first_regular[g] < 0) s.first_regular[g] = i;
    s.group[i] = g;
  }
}

ColumnScan scan_column(const Cells& c) {
  ColumnScan s;
  s.n = c.size();
  // Sized before the scan because both scanners write into it by position.
  s.group.resize(static_cast<size_t>(s.n));
  if (c.kind == Kind::Object)
    scan_object(c, s);
  else
    scan_numeric(c, s);
  return s;
}

// ---------------------------------------------------------------------------
// Category dictionaries.

// Largest integer code of a mapping (booleans are no codes), or -1.
long long max_integer_code(py::handle mapping) {
  long long best = -1;
  for (auto item : py::reinterpret_borrow<py::dict>(mapping)) {
    PyObject* v = item.second.ptr();
    // Python's True and False would otherwise pass the integer test below as 1 and 0.
    if (PyBool_Check(v)) continue;
    // Floats are skipped, so the NaN and infinity entries of a mapping do not count as codes. The
    // index protocol lets numpy integers in.
    if (PyLong_Check(v) || (!PyFloat_Check(v) && PyIndex_Check(v))) {
      py::object iv = py::reinterpret_steal<py::object>(PyNumber_Index(v));
      if (!iv) throw py::error_already_set();
      int overflow = 0;
      const long long c = PyLong_AsLongLongAndOverflow(iv.ptr(), &overflow);
      // A code above the int64 range leaves no room for a larger one, so the caller must stop. One
      // below the range cannot be the largest and is ignored.
      if (overflow > 0) vm::raise(PyExc_OverflowError, "category code out of range");
      if (!overflow && c > best) best = c;
    }
  }
  return best;
}

bool dict_contains(py::handle d, py::handle key) {
  const int r = PyDict_Contains(d.ptr(), key.ptr());
  // A negative result is an error raised while hashing or comparing the key, for example for an
  // unhashable one.
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// Adds the categories of one scanned column to the mapping of
// `cat_feature_idx` in `used_categories_`.
//
// A new mapping holds "nan", "inf" and "-inf" (mapped to those float values),
// the missing-value replacement (code 0) when the feature has one, and the
// column's categories with codes 1, 2, ... in order of first appearance.
// Later batches add only texts not yet present, with codes above every code
// in use, in order of first appearance. Existing entries never change.
void register_categories(py::handle self, py::handle cat_feature_idx, const ColumnScan& s,
                         py::handle missing_replacements) {
  py::object dpi = data_params_internal(self);
  py::object used = dpi.attr("used_categories_");
  // A missing or empty store is replaced by a new dictionary that is attached to the parameters
  // right away, so the entry added below is visible to later calls.
  if (used.is_none() || !truthy(used)) {
    used = py::dict();
    dpi.attr("used_categories_") = used;
  }
  // Mappings are stored under the text of the column position, 3 becoming "3"; the target uses the
  // key "y". Readers of the store have to build the key in the same way.
  py::str key(py::reinterpret_borrow<py::object>(cat_feature_idx));
  const std::vector<int32_t> cats = s.categories();

  // The store is reached through Python's own methods, so a mapping type other than dict works
  // too.
  py::object contains = used.attr("__contains__");
  if (!truthy(contains(key))) {
    py::dict mapping;
    // The float values mark these three entries as special: they are passed through as NaN and
    // infinities, and max_integer_code does not see them as codes.
    mapping["nan"] = py::reinterpret_borrow<py::object>(nan_object());
    mapping["inf"] = py::reinterpret_borrow<py::object>(pinf_object());
    mapping["-inf"] = py::reinterpret_borrow<py::object>(ninf_object());
    if (!missing_replacements.is_none()) {
      // The replacements are indexed with the position as given, not with its text.
      py::object r = py::reinterpret_borrow<py::object>(missing_replacements)
                         .attr("__getitem__")(cat_feature_idx);
      // "take_most_common" is a directive of the preprocessor, not a value.
      const bool directive = is_str(r) && text_of(r) == "take_most_common";
      // The replacement gets its code before the column's categories, so it keeps code 0 even if
      // it also occurs in the data.
      if (!r.is_none() && !directive) mapping[py::str(r)] = py::int_(0);
    }
    long long code = 1;
    for (int32_t g : cats) {
      const py::object& t = s.texts[g];
      // The counter moves on only when a text is added. With the replacement "a" and the column
      // ["b", "a", "c"], "b" gets 1, "a" keeps 0 and "c" gets 2. The texts "nan", "inf" and "-inf"
      // also stop here and keep their float values.
      if (dict_contains(mapping, t)) continue;
      mapping[t] = py::int_(code++);
    }
    // Stored once complete, so an error while building leaves no half-filled mapping behind.
    used[key] = mapping;
    return;
  }

  py::object mapping = used[key];
  py::object mcontains = mapping.attr("__contains__");
  std::vector<py::object> fresh;
  for (int32_t g : cats) {
    const py::object& t = s.texts[g];
    if (!truthy(mcontains(t))) fresh.push_back(t);
  }
  if (fresh.empty()) return;
  // The start is one more than the larger of the entry count and the highest code. With "nan",
  // "inf", "-inf", "a" as 1 and "b" as 2, the count is 5 and the highest code is 2, so the next
  // new category gets 6. Codes can therefore have gaps, and nothing may assume they are
  // consecutive.
  long long start = static_cast<long long>(py::len(mapping));
  if (PyDict_Check(mapping.ptr())) start = std::max(start, max_integer_code(mapping));
  start += 1;
  py::dict update;
  // Each group has a distinct text, so no key is written twice and the codes run on without a gap
  // within one batch.
  for (size_t i = 0; i < fresh.size(); ++i) update[fresh[i]] = py::int_(start + (long long)i);
  mapping.attr("update")(update);
}

// Looks a text up in a mapping: the stored value, or null when absent.
py::object mapping_get(py::handle mapping, py::handle text) {
  // A null return means absent and is told apart from a failed lookup by the error state.
  if (PyDict_Check(mapping.ptr())) {
    PyObject* v = PyDict_GetItemWithError(mapping.ptr(), text.ptr());
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::object();
  }
  // In a mapping that is not a dict, a stored None counts as absent.
  py::object v = mapping.attr("get")(text, py::none());
  if (v.is_none()) return py::object();
  return v;
}

// The codes of a scanned column under `mapping`: a cell whose text is a key
// takes its value, any other cell NaN. All-integer results give an int64
// array, results with NaN or infinities a float64 array.
py::object codes_of(const ColumnScan& s, py::handle mapping) {
  const size_t G = s.texts.size();
  // One slot per group, then three for NaN, +inf and -inf. With two groups, slots 0 and 1 belong
  // to them and 2, 3 and 4 to the special values. The code vectors below share this layout.
  std::vector<py::object> values(G + 3);
  for (size_t g = 0; g < G; ++g) values[g] = mapping_get(mapping, s.texts[g]);
  static const char* special_keys[3] = {"nan", "inf", "-inf"};
  for (int k = 0; k < 3; ++k)
    if (s.special[k]) values[G + k] = mapping_get(mapping, py::str(special_keys[k]));

  // These flags choose the result type: int64 if every value in use is an integer, float64 once a
  // value is a float or absent, and numpy's own choice if a value is neither or does not fit 64
  // bits.
  bool all_int = true, numeric = true;
  std::vector<int64_t> icode(G + 3, 0);
  std::vector<double> dcode(G + 3, kNaN);
  for (size_t g = 0; g < G + 3; ++g) {
    // A special value that does not occur must not count, or its empty slot would turn an
    // all-integer column into floats.
    if (g >= G && !s.special[g - G]) continue;
    PyObject* v = values[g].ptr();
    // The slot keeps its NaN from the initialisation. For ["a", None] with "a" as 1, the text
    // "None" is no key, so the result is [1.0, nan].
    if (!v) {
      all_int = false;
      continue;
    }
    if (PyLong_Check(v)) {
      int overflow = 0;
      const long long c = PyLong_AsLongLongAndOverflow(v, &overflow);
      if (overflow) {
        numeric = false;
        break;
      }
      icode[g] = c;
      dcode[g] = static_cast<double>(c);
    } else if (PyFloat_Check(v)) {
      all_int = false;
      dcode[g] = PyFloat_AS_DOUBLE(v);
    } else {
      numeric = false;
      break;
    }
  }
  const int64_t n = s.n;
  // numpy gives an empty float64 array for an empty list, so an empty column has that type
  // whatever its mapping holds.
  if (n == 0) return np().attr("array")(py::list());
  if (!numeric) {
    // Codes of other kinds: one list, converted by numpy.
    py::list out(n);
    for (int64_t i = 0; i < n; ++i) {
      const int32_t gi = s.group[i];
      // A negative group -1 lands on slot G, -2 on G + 1 and -3 on G + 2.
      const size_t g = gi >= 0 ? static_cast<size_t>(gi) : G + (-gi - 1);
      PyObject* v = values[g] ? values[g].ptr() : nan_object();
      // PyList_SET_ITEM takes over a reference, while the slot must keep its own, since many cells
      // can share one value.
      Py_INCREF(v);
      PyList_SET_ITEM(out.ptr(), i, v);
    }
    return np().attr("array")(out);
  }
  if (all_int) {
    py::array_t<int64_t> out(n);
    int64_t* o = out.mutable_data();
    {
      // Only plain vectors and the result buffer are touched from here on; the buffer pointer was
      // taken while the GIL was still held.
      py::gil_scoped_release nogil;
      kc::apply_codes<int64_t>(s.group.data(), n, icode.data(), icode.data() + G, o);
    }
    return std::move(out);
  }
  py::array_t<double> out(n);
  double* o = out.mutable_data();
  {
    py::gil_scoped_release nogil;
    kc::apply_codes<double>(s.group.data(), n, dcode.data(), dcode.data() + G, o);
  }
  return std::move(out);
}

py::object used_mapping(py::handle self, py::handle key) {
  // Expects the text form of the position as the key. The encoding methods register the column
  // first, so its entry exists by then.
  return data_params_internal(self).attr("used_categories_")[key];
}

// ---------------------------------------------------------------------------
// Inverse tables (code -> category).

struct Inverse {
  // Maps an integer code to a position in cats. The vector owns the category objects, so the
  // borrowed pointers the decoders take from it are valid only while this struct lives. A NaN
  // entry of the mapping is not kept, because missing cells are handled without a lookup.
  kc::CodeLookup lut;
  std::vector<py::object> cats;  // values the lookup table points at
  py::object pinf, ninf;         // categories stored under +inf / -inf
};

// Integer value of a code, when it is one (ints, integral floats, numpy
// integers); false for NaN, infinities and other values.
bool integer_code(PyObject* v, long long& out) {
  if (PyLong_Check(v)) {
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(v, &overflow);
    return !overflow;
  }
  if (PyFloat_Check(v)) {
    const double d = PyFloat_AS_DOUBLE(v);
    // The bound is 2 to the power 63: converting a double of that size to a 64-bit integer is
    // undefined in C++. So 2.0 gives 2, while 2.5 and 1e19 are refused.
    if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) >= 9.2233720368547758e18)
      return false;
    out = static_cast<long long>(d);
    return true;
  }
  if (PyIndex_Check(v)) {
    py::object iv = py::reinterpret_steal<py::object>(PyNumber_Index(v));
    if (!iv) throw py::error_already_set();
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(iv.ptr(), &overflow);
    return !overflow;
  }
  return false;
}

// The inverse of one column's mapping, entered in the mapping's order (a
// later key with the same code wins). With `zero_is_nan` code 0 decodes to
// NaN: the value that replaced missing values becomes missing again.
Inverse build_inverse(py::handle mapping, bool zero_is_nan) {
  Inverse inv;
  py::object items = py::reinterpret_borrow<py::object>(mapping).attr("items")();
  for (py::handle item : items) {
    py::object k = py::reinterpret_borrow<py::object>(item[py::int_(0)]);
    py::object c = py::reinterpret_borrow<py::object>(item[py::int_(1)]);
    PyObject* v = c.ptr();
    long long code;
    // Infinities have no integer code and get separate fields. A mapping made by
    // register_categories gives the texts "inf" and "-inf" here.
    if (PyFloat_Check(v) && std::isinf(PyFloat_AS_DOUBLE(v))) {
      (PyFloat_AS_DOUBLE(v) > 0 ? inv.pinf : inv.ninf) = k;
    } else if (integer_code(v, code)) {
      // The position is taken before the category is appended, so it points at the element added
      // on the next line.
      inv.lut.put(code, static_cast<int32_t>(inv.cats.size()));
      inv.cats.push_back(k);
    }
  }
  // Entered after the loop so that it overrides the replacement text already stored under code 0.
  if (zero_is_nan) {
    inv.lut.put(0, static_cast<int32_t>(inv.cats.size()));
    inv.cats.push_back(py::reinterpret_borrow<py::object>(nan_object()));
  }
  return inv;
}

// The inverse as a Python dictionary, for direct lookups of arbitrary values.
py::dict inverse_dict(py::handle mapping) {
  py::dict inv;
  py::object items = py::reinterpret_borrow<py::object>(mapping).attr("items")();
  // A later key wins here too. Lookups follow Python equality, so 1, 1.0 and numpy's int64 1 all
  // find the same category.
  for (py::handle item : items) inv[item[py::int_(1)]] = item[py::int_(0)];
  return inv;
}

// Returns a borrowed pointer owned by the inverse, or raises KeyError with the infinity itself
// when the mapping had no entry for it.
PyObject* inf_category(const Inverse& inv, bool positive) {
  const py::object& c = positive ? inv.pinf : inv.ninf;
  if (!c) raise_key_error(positive ? pinf_object() : ninf_object());
  return c.ptr();
}

// Decodes the cells of one feature column. Missing cells stay as they are,
// +inf and -inf are looked up directly, any other value is turned into an
// integer and looked up. A result without any category text is a float64
// array (all NaN), as pandas infers it.
py::object decode_feature_cells(py::handle values, const Inverse& inv) {
  py::object src = py::reinterpret_borrow<py::object>(values);
  if (is_ndarray(src)) {
    py::array a = py::reinterpret_borrow<py::array>(src);
    const char k = a.dtype().kind();
    // Narrow floats and booleans are widened so that they can use the numeric kernels; a True then
    // looks up code 1. Otherwise cells_of would turn them into objects.
    if (a.ndim() == 1 && k == 'f' && !a.dtype().equal(py::dtype::of<double>()))
      src = a.attr("astype")(np().attr("float64"));
    else if (a.ndim() == 1 && k == 'b')
      src = a.attr("astype")(np().attr("int64"));
  }
  Cells c = cells_of(src);
  const int64_t n = c.size();
  py::array out = object_array(n);
  auto* data = static_cast<PyObject**>(out.mutable_data());
  bool any_text = false;

  if (c.kind != Kind::Object) {
    // Holds one answer per cell: a position in the category vector, or a negative marker for a
    // missing cell or an infinity.
    std::vector<int32_t> r(static_cast<size_t>(n));
    int64_t bad;
    {
      py::gil_scoped_release nogil;
      bad = c.kind == Kind::F64 ? kc::decode_f64(c.base(), c.stride(), n, inv.lut, r.data())
                                : kc::decode_i64(c.base(), c.stride(), n, inv.lut, r.data());
    }
    // A row number here means that its cell has no category. The error is raised after the kernel
    // block because it needs the GIL.
    if (bad >= 0) {
      if (c.kind == Kind::I64) {
        raise_key_error(py::int_(*reinterpret_cast<const int64_t*>(c.base() + bad * c.stride())));
      }
      const double v = *reinterpret_cast<const double*>(c.base() + bad * c.stride());
      // The error names the integer that was looked up and not the float: a cell of 7.0 without a
      // category raises KeyError(7).
      raise_key_error(py::reinterpret_steal<py::object>(PyLong_FromDouble(v)));
    }
    for (int64_t i = 0; i < n; ++i) {
      const int32_t ri = r[i];
      PyObject* o;
      if (ri >= 0)
        o = inv.cats[ri].ptr();
      else if (ri == kc::kKeep)
        o = nan_object();
      else
        o = inf_category(inv, ri == kc::kLookPosInf);
      // A float result can only be a NaN here, as the categories are texts. The flag thus tells
      // whether the column must stay an object array.
      if (!PyFloat_Check(o)) any_text = true;
      put_object(data, i, o);
    }
  } else {
    MissingTest missing;
    const char* base = c.base();
    const int64_t stride = c.stride();
    for (int64_t i = 0; i < n; ++i) {
      PyObject* cell = *reinterpret_cast<PyObject* const*>(base + i * stride);
      PyObject* o;
      if (missing(cell)) {
        // The original object is kept, so a None stays None. As None is no float, it also keeps
        // the result an object array.
        o = cell;
      } else if (PyFloat_Check(cell) && std::isinf(PyFloat_AS_DOUBLE(cell))) {
        o = inf_category(inv, PyFloat_AS_DOUBLE(cell) > 0);
      } else {
        // Works like Python's int(): a cell "3" looks up code 3 and a cell 2.7 looks up code 2.
        py::object iv = py::reinterpret_steal<py::object>(PyNumber_Long(cell));
        if (!iv) throw py::error_already_set();
        int overflow = 0;
        const long long code = PyLong_AsLongLongAndOverflow(iv.ptr(), &overflow);
        // A value beyond 64 bits cannot be a code and is reported as an unknown key.
        const int32_t ri = overflow ? -1 : inv.lut.find(code);
        if (ri < 0) raise_key_error(iv);
        // Still valid after the temporary integer is gone, because the object belongs to the
        // inverse table.
        o = inv.cats[ri].ptr();
      }
      if (!PyFloat_Check(o)) any_text = true;
      put_object(data, i, o);
    }
  }
  if (!any_text) return out.attr("astype")(np().attr("float64"));
  return std::move(out);
}

// Positions of the frame columns labelled `label` (KeyError when none).
std::vector<Py_ssize_t> label_positions(py::handle df, py::handle label) {
  py::object columns = df.attr("columns");
  py::object loc = columns.attr("get_loc")(label);
  std::vector<Py_ssize_t> out;
  // pandas returns a plain position for a unique label, but a slice or a boolean mask when the
  // label occurs more than once.
  if (PyLong_Check(loc.ptr())) {
    out.push_back(loc.cast<Py_ssize_t>());
    return out;
  }
  // Indexing the range of positions turns either form into numbers. For columns [1, 0, 1] and
  // label 1 the mask [True, False, True] gives 0 and 2.
  py::object pos = np().attr("arange")(py::len(columns))[loc];
  for (py::handle p : pos) out.push_back(py::int_(py::reinterpret_borrow<py::object>(p)).cast<Py_ssize_t>());
  return out;
}

py::object frame_column_values(py::handle df, Py_ssize_t p) {
  // Selects by position, so a repeated label still gives a single column.
  return df.attr("iloc")[py::make_tuple(slice_all(), py::int_(p))].attr("values");
}

// A boolean feature column cast back to booleans: 0 is False, any other
// value True, and a missing cell stays missing.
py::object cast_bool(py::handle values) {
  py::object src = py::reinterpret_borrow<py::object>(values);
  if (is_ndarray(src)) {
    py::array a = py::reinterpret_borrow<py::array>(src);
    const char k = a.dtype().kind();
    // These types cannot hold a missing value, so numpy can convert them directly.
    if (k == 'b' || k == 'i' || k == 'u') return a.attr("astype")(vm::builtins().attr("bool"));
    if (k == 'f' && a.ndim() == 1) {
      py::array_t<double> d = a.attr("astype")(np().attr("float64"));
      const int64_t n = d.shape(0);
      const double* v = d.data();
      bool any_missing = false;
      // NaN is the one value that differs from itself. The scan stops at the first one, since a
      // single NaN already rules out a boolean array.
      for (int64_t i = 0; i < n && !any_missing; ++i) any_missing = v[i] != v[i];
      if (!any_missing) return d.attr("astype")(vm::builtins().attr("bool"));
      py::array out = object_array(n);
      auto* data = static_cast<PyObject**>(out.mutable_data());
      // numpy's boolean type has no missing value, so the mixed result is an object array: [1.0,
      // nan, 0.0] becomes [True, nan, False].
      for (int64_t i = 0; i < n; ++i)
        put_object(data, i, v[i] != v[i] ? nan_object() : (v[i] != 0 ? Py_True : Py_False));
      return std::move(out);
    }
  }
  py::array cells;
  // A 1-D object array is read in place; any other source is first collected cell by cell.
  if (is_ndarray(src) && py::reinterpret_borrow<py::array>(src).dtype().kind() == 'O' &&
      py::reinterpret_borrow<py::array>(src).ndim() == 1)
    cells = vm::as_native_array(src, "values");
  else
    cells = object_array_of(src);
  const int64_t n = cells.ndim() ? cells.shape(0) : 0;
  const char* base = static_cast<const char*>(cells.data());
  const int64_t stride = cells.ndim() ? cells.strides(0) : 0;
  MissingTest missing;
  py::array out = object_array(n);
  auto* data = static_cast<PyObject**>(out.mutable_data());
  bool any_missing = false;
  for (int64_t i = 0; i < n; ++i) {
    PyObject* cell = *reinterpret_cast<PyObject* const*>(base + i * stride);
    if (missing(cell)) {
      any_missing = true;
      // The cell's own object is kept, so None stays None and is not turned into NaN.
      put_object(data, i, cell);
    } else {
      put_object(data, i, truthy(cell) ? Py_True : Py_False);
    }
  }
  if (!any_missing) return out.attr("astype")(vm::builtins().attr("bool"));
  return std::move(out);
}

// ---------------------------------------------------------------------------
// Encoding method and encoder configuration.

void set_cat_encoding_method(py::object self, py::object is_supervised) {
  py::object ce = services_common("CategoricalEncoding");
  py::object OHE = ce.attr("OHE"), TE = ce.attr("TE"), MIXED = ce.attr("MIXED");
  py::object dp = data_params(self);
  py::object m = dp.attr("cat_encoding_method");

  // An unknown setting is dropped with a warning and then treated as if none had been given, so
  // the default rules below decide.
  if (!m.is_none() && !rich_eq(m, OHE) && !rich_eq(m, TE) && !rich_eq(m, MIXED)) {
    user_warning("Categorical encoding method '" + text_of(m) +
                 "' unsupported - resorting to the default resolution method.");
    m = py::none();
  }
  // The lambdas read m by reference and so see the reset above as well as later changes.
  auto te_or_mixed = [&] { return !m.is_none() && (rich_eq(m, TE) || rich_eq(m, MIXED)); };
  auto binary_only = [&] {
    user_warning("Categorical encoding method '" + text_of(m) +
                 "' supported only for binary classification - defaulting to '" +
                 text_of(OHE) + "'");
  };

  // Without a supervised classification task the result is one fixed method. The warning is given
  // only if the user had asked for one of the other two.
  if (!(truthy(is_supervised) && truthy(dp.attr("is_classification")))) {
    if (te_or_mixed()) binary_only();
    dp.attr("cat_encoding_method") = OHE;
    return;
  }
  // The number of classes has to be known and positive before it can choose a method. Each failed
  // check stores a method and returns, so a method is set however this function ends normally.
  py::object n_classes = dp.attr("n_classes");
  if (n_classes.is_none()) {
    user_warning("n_classes is None while expected to have a value, defaulting to the '" +
                 text_of(OHE) + "' encoding.");
    dp.attr("cat_encoding_method") = OHE;
    return;
  }
  const int le = PyObject_RichCompareBool(n_classes.ptr(), py::int_(0).ptr(), Py_LE);
  if (le < 0) throw py::error_already_set();
  if (le) {
    user_warning("Unexpected value n_classes=" + text_of(n_classes) + ", defaulting to the '" +
                 text_of(OHE) + "' encoding.");
    dp.attr("cat_encoding_method") = OHE;
    return;
  }
  const bool binary = rich_eq(n_classes, py::int_(2));
  if (m.is_none()) {
    // With no setting, two classes choose MIXED and any other count, including one, chooses OHE. A
    // setting that passed the checks is kept, except TE and MIXED when the count is not two.
    m = binary ? MIXED : OHE;
  } else if (!binary && te_or_mixed()) {
    binary_only();
    m = OHE;
  }
  dp.attr("cat_encoding_method") = m;
}

bool has_categorical_features(py::object self) {
  py::object cf = data_params_internal(self).attr("categorical_features_");
  if (cf.is_none()) return false;
  return py::len(cf) > 0;
}

// The target encoder's cross-validation settings and the thresholds of the
// mixed method, as both encoding configurations give them.
py::dict te_settings(py::handle dp) {
  // Returns a new dictionary on each call, so cat_encoding_config_with_categories can add its
  // learned entries without changing the other configuration.
  py::dict te;
  te["cv"] = dp.attr(VM_NAME("te_cv"));
  te["random_state"] = dp.attr(VM_NAME("te_random_state"));
  return te;
}

py::dict mixed_settings(py::handle dp) {
  py::dict mixed;
  mixed["favor_ohe_num_cats_thresh"] = dp.attr(VM_NAME("favor_ohe_num_cats_thresh"));
  mixed["favor_ohe_vol_pct_thresh"] = dp.attr(VM_NAME("favor_ohe_vol_pct_thresh"));
  return mixed;
}

py::dict cat_encoding_config_clear(py::object self) {
  // The dictionary keys come from the Python class, not from literals here, so both configurations
  // follow a change made there.
  py::object ce = services_common("CategoricalEncoding");
  py::object dp = data_params(self);
  py::dict cfg;
  cfg[ce.attr(VM_NAME("ENCODING_METHOD_KEY"))] = dp.attr(VM_NAME("cat_encoding_method"));
  py::dict ohe;
  ohe["max_categories"] = dp.attr(VM_NAME("ohe_max_categories"));
  ohe["min_frequency"] = dp.attr(VM_NAME("ohe_min_frequency"));
  cfg[ce.attr(VM_NAME("OHE"))] = ohe;
  cfg[ce.attr(VM_NAME("TE"))] = te_settings(dp);
  cfg[ce.attr(VM_NAME("MIXED"))] = mixed_settings(dp);
  return cfg;
}

py::dict cat_encoding_config_with_categories(py::object self, py::object pp,
                                             py::object ohe_categories,
                                             py::object te_categories) {
  py::object ce = services_common("CategoricalEncoding");
  py::object dp = data_params(self);
  py::dict cfg;
  cfg[ce.attr("ENCODING_METHOD_KEY")] = dp.attr("cat_encoding_method");
  py::dict ohe;
  ohe["cat_features_idxs"] = pp.attr("ohe_cat_features_idxs");
  ohe["categories"] = ohe_categories;
  // The category lists are given here, so the user's frequency threshold is replaced by 0 and no
  // maximum count is passed, unlike in cat_encoding_config_clear. A value outside the lists is to
  // be ignored and not rejected.
  ohe["min_frequency"] = py::int_(0);
  ohe["handle_unknown"] = py::str("ignore");
  cfg[ce.attr("OHE")] = ohe;
  py::dict te = te_settings(dp);
  // The feature positions, classes, target mean and encodings come from the preprocessing
  // parameters; the shared settings above them come from the data parameters.
  te["cat_features_idxs"] = pp.attr("te_cat_features_idxs");
  te["categories"] = te_categories;
  te["target_type"] = pp.attr("te_target_type");
  te["classes"] = pp.attr("te_classes");
  te["target_mean"] = pp.attr("te_target_mean");
  te["encodings"] = pp.attr("te_encodings");
  cfg[ce.attr("TE")] = te;
  cfg[ce.attr("MIXED")] = mixed_settings(dp);
  return cfg;
}

// One row standing for an object feature matrix when its column types are
// detected: per column the first cell that is not None, NaN or infinite (the
// NaN constant when there is none), so leading gaps do not decide a type.
py::object typing_row(py::array X) {
  const Py_ssize_t n = X.shape(0), d = X.shape(1);
  py::array row = np().attr("empty")(py::make_tuple(1, d), "dtype"_a = "O");
  auto* out = static_cast<PyObject**>(row.mutable_data());
  py::object np_floating = np().attr("floating");
  // A borrowed pointer; the numpy module keeps the constant alive.
  PyObject* np_nan = np().attr("nan").ptr();
  const auto cells = vm::matrix_view<PyObject*>(X);
  // For a column [None, nan, "a", 3.0] the loop passes two gaps and picks "a". It stops there, so
  // a long column costs little unless it starts with many gaps.
  for (Py_ssize_t j = 0; j < d; ++j) {
    PyObject* pick = np_nan;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* o = cells(i, j);
      if (o == Py_None) continue;
      double v = 0.0;
      bool is_float = false;
      if (PyFloat_Check(o)) {
        v = PyFloat_AS_DOUBLE(o);
        // numpy's narrower float scalars do not derive from Python's float and need the separate
        // test that follows.
        is_float = true;
      } else if (py::isinstance(o, np_floating)) {
        v = PyFloat_AsDouble(o);
        if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        is_float = true;
      }
      if (is_float && !std::isfinite(v)) continue;
      pick = o;
      break;
    }
    put_object(out, j, pick);
  }
  return std::move(row);
}

void check_feature_types(py::object self, py::object X) {
  vm::import_attr("velmora.data.helpers", "check_real_features")(X);
  py::object dp = data_params(self);
  py::object dpi = data_params_internal(self);
  py::object probe = X;
  if (is_ndarray(X)) {
    py::array a = py::reinterpret_borrow<py::array>(X);
    // Only a 2-D object matrix with rows is reduced to one row. Numeric arrays and data frames are
    // given to the detection as they are.
    if (a.dtype().kind() == 'O' && a.ndim() == 2 && a.shape(0) > 0) probe = typing_row(vm::as_native_array(a, "X"));
  }
  // Called through the Python object, so an override in a subclass is used.
  py::object detected = self.attr("_calc_categorical_features")(probe, dp);
  if (!truthy(detected)) detected = py::list();
  py::object stored = dpi.attr("categorical_features_");
  // None and an empty list mean the same, no categorical feature. The stored value is normalised
  // to a list, which is a lasting change to the parameters.
  if (stored.is_none() || !truthy(stored)) {
    stored = py::list();
    dpi.attr("categorical_features_") = stored;
  }
  // Lists compare by order as well as content, so [0, 2] and [2, 0] count as different.
  if (!rich_eq(py::list(detected), py::list(stored)))
    vm::raise(PyExc_ValueError, "Categorical features are not the same in the datasets");
  py::object n_cols = X.attr("shape")[py::int_(1)];
  const size_t n_declared = py::len(dp.attr("features"));
  if (!rich_eq(n_cols, py::int_(n_declared)))
    vm::raise(PyExc_ValueError, "Number of features in the dataset (" + text_of(n_cols) +
                                    ") is not the same as in the provided `data_params` (" +
                                    std::to_string(n_declared) + ")");
}

// ---------------------------------------------------------------------------
// Encoding.

void update_used_categories(py::object self, py::object cat_feature_idx, py::object values,
                            py::object missing_replacements) {
  Cells c = cells_of(values);
  // Registers the categories without producing codes; encode_categorical_data does both for a
  // whole matrix.
  ColumnScan s = scan_column(c);
  register_categories(self, cat_feature_idx, s, missing_replacements);
}

py::object encode_categorical_data(py::object self, py::object X) {
  py::object dpi = data_params_internal(self);
  py::object missing_replacements = dpi.attr("aggregated_missing_replacements");
  // Without data or without categorical features the input is returned untouched. Otherwise the
  // codes are written into X itself, so the caller's object changes and is also the return value.
  if (X.is_none()) return X;
  const bool is_df = is_exact_dataframe(X);
  py::object cf = dpi.attr("categorical_features_");
  if (cf.is_none() || !truthy(cf)) return X;
  py::list positions(cf);
  for (py::handle p : positions) {
    py::object pos = py::reinterpret_borrow<py::object>(p);
    py::tuple at = py::make_tuple(slice_all(), pos);
    py::object column = is_df ? X.attr("iloc")[at] : X[at];
    // For an array the cells can be a view of X. That is fine because the scan is finished, and
    // holds its own texts, before the codes are written back.
    Cells c = cells_of(is_df ? column.attr("values") : column);
    ColumnScan s = scan_column(c);
    // Must come before codes_of: a text not yet in the mapping would become NaN. A first batch
    // ["b", "a", None] without a replacement gives [1.0, 2.0, nan].
    register_categories(self, pos, s, missing_replacements);
    py::object mapping = used_mapping(self, py::str(pos));
    py::object codes = codes_of(s, mapping);
    // On a frame the column is replaced as a whole and can change from object to a numeric type.
    // Assigning into an array keeps the array's type.
    if (is_df)
      X.attr("isetitem")(pos, codes);
    else
      X[at] = codes;
  }
  return X;
}

py::object encode_categorical_y(py::object self, py::object y) {
  py::object dpi = data_params_internal(self);
  // Targets of a single type are not coded, and decode_categorical_y makes the same test, so the
  // two stay in step.
  if (!truthy(dpi.attr("y_mixed_types"))) return y;
  Cells c = cells_of(y);
  ColumnScan s = scan_column(c);
  py::str key("y");
  // No replacement is given, so code 0 is not used and the target's codes start at 1.
  register_categories(self, key, s, py::none());
  py::object mapping = used_mapping(self, key);
  py::object codes = codes_of(s, mapping);
  // Runs after the coding has succeeded, so a failed batch leaves the recorded target type as it
  // was.
  data_params(self).attr("target").attr("set_dtype")(vm::builtins().attr("int"));
  return codes;
}

// ---------------------------------------------------------------------------
// Encoded used categories.

py::dict expand_encoded_used_categories(py::object self, py::object categories,
                                        py::object cat_features_idxs,
                                        py::object include_mapping, py::object keep_encoded) {
  vm::check_list("categories", categories);
  vm::check_list("cat_features_idxs", cat_features_idxs);
  py::object dpi = data_params_internal(self);
  py::object idx_contains = cat_features_idxs.attr("__contains__");

  py::list selected;
  py::object stored = dpi.attr("categorical_features_");
  // Follows the order of the stored categorical features, not that of the indices given. The
  // entries of categories are paired with this list by position and have to come in the same
  // order.
  for (py::handle p : stored)
    if (truthy(idx_contains(p))) selected.append(p);

  py::dict feature_dicts;
  py::object used = dpi.attr("used_categories_");
  if (!used.is_none()) {
    for (py::handle k : used.attr("keys")()) {
      // Column keys are texts of integers and are converted below; the target's key would fail
      // that conversion.
      if (is_str(k) && text_of(k) == "y") continue;
      py::object as_int = vm::builtins().attr("int")(k);
      if (truthy(idx_contains(as_int))) feature_dicts[k] = used[k];
    }
  }
  // The entries are matched by position, so a different length would attach codes to the wrong
  // feature.
  if (py::len(categories) != py::len(selected))
    vm::raise(PyExc_ValueError,
              "Found different lengths between internal categorical features andprovided "
              "ones: internal: " +
                  std::to_string(py::len(selected)) +
                  ", provided: " + std::to_string(py::len(categories)));

  const bool with_mapping = truthy(include_mapping);
  const bool keep = truthy(keep_encoded);
  py::dict order, mappings;
  py::dict result;
  result["order"] = order;
  if (with_mapping) result["mapping"] = mappings;
  py::object marker = services_common("CATEGORICAL_INFREQUENT");
  py::int_ zero(0);
  py::str nan_key("nan");

  const size_t m = py::len(selected);
  for (size_t f = 0; f < m; ++f) {
    py::object feature = selected[f];
    py::object entry = categories[py::int_(f)];
    py::list keys;
    py::dict kv;
    // First key per code, built when the first key search needs it.
    py::object inverse;
    auto inv_key = [&](py::handle value) -> py::object {
      if (!inverse) {
        py::object fd = feature_dicts[py::str(feature)];
        py::dict inv;
        for (py::handle item : fd.attr("items")()) {
          py::object code = item[py::int_(1)];
          // The first key of a code wins here, unlike in build_inverse, where the last one does.
          if (!dict_contains(inv, code)) inv[code] = item[py::int_(0)];
        }
        inverse = inv;
      }
      PyObject* v = value.ptr();
      // Answered before the dictionary lookup, since that could find the stored NaN entry by
      // object identity and return "nan".
      if (PyFloat_Check(v) && std::isnan(PyFloat_AS_DOUBLE(v))) return py::none();
      PyObject* hit = PyDict_GetItemWithError(inverse.ptr(), v);
      if (hit) return py::reinterpret_borrow<py::object>(hit);
      if (PyErr_Occurred()) throw py::error_already_set();
      return py::none();
    };
    for (py::handle vh : entry) {
      py::object v = py::reinterpret_borrow<py::object>(vh);
      // With "u" as 0, "a" as 1 and "b" as 2, the entry [0, 2] gives the order ["u", "b"] and the
      // mapping u to 0, b to 2. With keep_encoded the order is [0, 2] and each code maps to
      // itself.
      if (rich_eq(v, zero)) {
        py::object found = inv_key(zero);
        if (found.is_none()) {
          // Code 0 without a category means the feature had no replacement. The key is then "nan",
          // even when the codes are to be kept.
          kv[nan_key] = zero;
          keys.append(nan_key);
        } else {
          py::object key = keep ? v : found;
          kv[key] = v;
          keys.append(key);
        }
      } else if (rich_eq(v, marker)) {
        // The marker has no category of its own; its code is read from the data manager.
        kv[marker] = self.attr("infrequent_encoding");
        keys.append(marker);
      } else {
        // A code without a category gets the key None and raises no error.
        py::object key = keep ? v : inv_key(v);
        kv[key] = v;
        keys.append(key);
      }
    }
    order[feature] = keys;
    if (with_mapping) mappings[feature] = kv;
  }
  return result;
}

py::list compress_encoded_used_categories(py::object categories, py::object encode_infrequent) {
  vm::check_dict("categories", categories);
  const bool encode = truthy(encode_infrequent);
  py::str infrequent("infrequent");
  py::list out;
  for (py::handle d : categories.attr("values")()) {
    // A new list, so the replacement below does not change the caller's dictionary.
    py::list codes(d.attr("values")());
    if (!encode && truthy(d.attr("__contains__")(infrequent))) {
      // The code of the infrequent group is swapped for the text "infrequent" in place, so the
      // order is kept. From a as 1 and infrequent as 5 comes [1, "infrequent"], or [1, 5] with
      // encode_infrequent.
      py::object ic = d[infrequent];
      for (size_t i = 0; i < py::len(codes); ++i) {
        if (rich_eq(codes[i], ic)) {
          codes[i] = infrequent;
          break;
        }
      }
    }
    // An object array keeps numbers as numbers beside the text; numpy's own conversion would turn
    // them all into text.
    out.append(object_array_of(codes));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Decoding.

py::object decode_categorical_df(py::object self, py::object df) {
  py::object used = data_params_internal(self).attr("used_categories_");
  if (used.is_none() || !truthy(used)) return df;
  py::object items = used.attr("items")();
  for (py::handle item : items) {
    py::object key = py::reinterpret_borrow<py::object>(item[py::int_(0)]);
    if (is_str(key) && text_of(key) == "y") continue;
    // Code 0 is decoded to NaN, so cells that were filled in at encoding time are missing again
    // for the user.
    Inverse inv = build_inverse(item[py::int_(1)], true);
    // The frame's columns must be labelled with integer positions, as pandas does for a plain
    // matrix. A stored feature without a column raises KeyError.
    py::object label = vm::builtins().attr("int")(key);
    for (Py_ssize_t p : label_positions(df, label)) {
      py::object decoded = decode_feature_cells(frame_column_values(df, p), inv);
      // Replaces the column by position, so the positions found above stay valid and the new
      // column can hold text. The caller's frame is changed.
      df.attr("isetitem")(py::int_(p), decoded);
    }
  }
  return df;
}

py::object convert_encoded_data_to_user(py::object self, py::object X) {
  py::object dpi = data_params_internal(self);
  py::object cf = dpi.attr("categorical_features_");
  py::object bf = dpi.attr("bool_features_");
  const bool has_cat = !cf.is_none() && truthy(cf);
  const bool has_bool = !bf.is_none() && truthy(bf);
  // With neither kind of feature the input itself is returned, not a copy.
  if (!has_cat && !has_bool) return X;
  py::object df = pd().attr("DataFrame")(X);
  // Decoding runs before the boolean cast, so the cast has the last word on a column that is in
  // both lists.
  df = self.attr("_decode_categorical_df")(df);
  if (has_bool) {
    for (py::handle p : bf) {
      for (Py_ssize_t at : label_positions(df, p))
        df.attr("isetitem")(py::int_(at), cast_bool(frame_column_values(df, at)));
    }
  }
  // Columns of different types meet in one matrix here, so decoded text makes the whole result an
  // object array.
  return df.attr("to_numpy")();
}

py::object decode_categorical_y(py::object self, py::object y) {
  py::object dpi = data_params_internal(self);
  if (!truthy(dpi.attr("y_mixed_types"))) return y;
  py::object mapping = dpi.attr("used_categories_")[py::str("y")];
  Cells c = cells_of(y);
  const int64_t n = c.size();
  // The slots start out empty and must all be filled before the list is used; each pass of the
  // loops below fills one or raises.
  py::list out(n);
  bool any_missing = false;
  auto set = [&](int64_t i, PyObject* o) {
    Py_INCREF(o);
    PyList_SET_ITEM(out.ptr(), i, o);
  };
  if (c.kind == Kind::Object) {
    // Object cells are looked up as they are. Unlike in feature decoding they are not cut to
    // integers, so 2.7 raises KeyError and does not find code 2.
    py::dict inv = inverse_dict(mapping);
    MissingTest missing;
    for (int64_t i = 0; i < n; ++i) {
      PyObject* cell = *reinterpret_cast<PyObject* const*>(c.base() + i * c.stride());
      if (missing(cell)) {
        any_missing = true;
        set(i, cell);
        continue;
      }
      PyObject* hit = PyDict_GetItemWithError(inv.ptr(), cell);
      if (!hit) {
        if (PyErr_Occurred()) throw py::error_already_set();
        raise_key_error(cell);
      }
      set(i, hit);
    }
  } else {
    // Code 0 gets no special meaning, since targets are registered without a replacement. The
    // results are the category texts, so a label given as the number 1 comes back as "1".
    Inverse inv = build_inverse(mapping, false);
    for (int64_t i = 0; i < n; ++i) {
      PyObject* o;
      if (c.kind == Kind::I64) {
        const int64_t v = *reinterpret_cast<const int64_t*>(c.base() + i * c.stride());
        const int32_t r = inv.lut.find(v);
        if (r < 0) raise_key_error(py::int_(v));
        o = inv.cats[r].ptr();
      } else {
        const double v = *reinterpret_cast<const double*>(c.base() + i * c.stride());
        if (v != v) {
          any_missing = true;
          o = nan_object();
        } else if (std::isinf(v)) {
          o = inf_category(inv, v > 0);
        } else {
          // Only whole numbers below 2 to the power 63 in size are converted; anything else is
          // reported as an unknown key with its float value.
          const int32_t r = (v == std::floor(v) && std::fabs(v) < 9.2233720368547758e18)
                                ? inv.lut.find(static_cast<int64_t>(v))
                                : -1;
          if (r < 0) raise_key_error(py::float_(v));
          o = inv.cats[r].ptr();
        }
      }
      set(i, o);
    }
  }
  // An object array keeps a missing value as it is; numpy's own conversion would write NaN as the
  // text "nan" among the labels.
  if (any_missing) return object_array_of(out);
  return np().attr("array")(out);
}

py::object decode_categorical_dataset(py::object self, py::object dataset) {
  py::object df = pd().attr("DataFrame")(dataset.attr("X"));
  df = self.attr("_decode_categorical_df")(df);
  // Builds a new dataset with decoded features. The row ids, the target and the properties are
  // passed on as they are, so the target keeps its codes.
  return common("Dataset")("ind"_a = dataset.attr("ind"), "X"_a = df.attr("to_numpy")(),
                           "y"_a = dataset.attr("y"), "props"_a = dataset.attr("props"));
}

// ---------------------------------------------------------------------------
// Dataset and data-frame conversions.

py::object dataset_to_df_impl(py::object self, py::object indices, py::object X, py::object y,
                              py::object props) {
  py::object DataFrame = pd().attr("DataFrame");
  py::object concat = pd().attr("concat");
  py::object ds = dataset_schema(self);
  // The columns end up as index, features, properties and target. Features and properties are
  // named by the data manager, the index and target by the schema.
  py::object df = DataFrame(X, "columns"_a = self.attr("features_cols"));
  if (!indices.is_none()) {
    py::list name;
    name.append(ds.attr("index_col").attr("name"));
    py::object ind = DataFrame(indices, "columns"_a = name);
    // Joining along the columns aligns rows by their labels. Frames made from plain arrays are all
    // numbered from 0, so equal positions meet.
    df = concat(py::make_tuple(ind, df), "axis"_a = 1);
  }
  // Properties are left out when the schema names no columns for them, even if values were passed.
  if (!props.is_none() && !ds.attr("properties_cols").is_none()) {
    py::object pf = DataFrame(props, "columns"_a = self.attr("properties_cols"));
    df = concat(py::make_tuple(df, pf), "axis"_a = 1);
  }
  if (!y.is_none()) df[ds.attr("target_col").attr("name")] = y;
  return df;
}

py::object dataset_to_df(py::object self, py::object indices, py::object X, py::object y,
                         py::object props) {
  // Goes through the Python attribute, so a subclass that overrides the underscore method changes
  // this public one as well.
  return self.attr("_dataset_to_df")(indices, X, y, props);
}

// A storage without a boolean type (SQLite) hands a boolean target back as
// the integers 0 and 1: they become the user's booleans again, so that
// models learn and predict the labels the user gave.
py::object bool_target_back(py::object self, py::object y) {
  py::object target = py::getattr(data_params(self), "target", py::none());
  py::object dtype = target.is_none() ? py::object(py::none()) : py::getattr(target, "dtype", py::none());
  // Without a recorded type there is nothing to restore, and the target is returned unchanged.
  if (dtype.is_none()) return y;
  py::object np_ = np();
  if (np_.attr("dtype")(dtype).attr("kind").cast<std::string>() != "b") return y;
  const std::string kind = y.attr("dtype").attr("kind").cast<std::string>();
  if (kind != "i" && kind != "u" && kind != "f") return y;
  // The cast happens only if every value is 0 or 1: [0.0, 1.0] becomes [False, True], while a 2 or
  // a NaN leaves the whole target as it is. An empty target passes the test and becomes an empty
  // boolean array.
  if (!truthy(np_.attr("isin")(y, py::make_tuple(0, 1)).attr("all")())) return y;
  return y.attr("astype")(np_.attr("bool_"));
}

py::object df_to_dataset(py::object self, py::object df) {
  py::object ds = dataset_schema(self);
  py::object X = df[self.attr("features_cols")].attr("to_numpy")();
  // Stored features are numbers (categories as their codes): a storage that
  // hands back objects (missing cells as None, numbers as text) gives the
  // same float matrix as one that keeps the numeric type.
  if (py::str(X.attr("dtype").attr("kind")).cast<std::string>() == "O") {
    try {
      X = X.attr("astype")(np().attr("float64"));
    } catch (py::error_already_set& e) {
      // Values that are no numbers leave X as the object matrix it was. Other errors are passed
      // on.
      if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    }
  }
  py::object y = py::none();
  if (truthy(ds.attr("target_col"))) y = bool_target_back(self, df[self.attr("target_col")].attr("to_numpy")());
  py::object props = py::none();
  py::object pc = ds.attr("properties_cols");
  if (!pc.is_none() && truthy(pc)) props = df[self.attr("properties_cols")].attr("to_numpy")();
  // The row ids come from the frame's index, not from a column, so the caller must have set the
  // index before.
  py::object ind = df.attr("index").attr("to_numpy")();
  return common("Dataset")(ind, X, y, props);
}

py::object orig_to_df(py::object self, py::object data) {
  // The names are applied by position, so the data must have its columns in the schema's order.
  py::object columns = schema(self).attr("data_schema").attr("columns");
  py::list names;
  py::dict dtypes;
  for (py::handle c : columns) {
    names.append(c.attr("name"));
    dtypes[c.attr("name")] = c.attr("dtype");
  }
  py::object df = pd().attr("DataFrame")(data, "columns"_a = names);
  // Lets pandas skip the copy for columns that already have the schema's type.
  return df.attr("astype")(dtypes, "copy"_a = false);
}

py::object np_column_stack(py::args arr) {
  py::list kept;
  for (py::handle a : arr)
    if (!a.is_none()) kept.append(a);
  // A single remaining array is returned as it is, so a 1-D array stays 1-D here, whereas beside
  // others it becomes a column.
  if (py::len(kept) == 1) return kept[0];
  py::list cols;
  for (py::handle a : kept) {
    py::object o = py::reinterpret_borrow<py::object>(a);
    // Turns n values into an n by 1 matrix; hstack would otherwise join 1-D arrays end to end.
    if (py::int_(o.attr("ndim")).cast<long>() == 1)
      cols.append(o.attr("reshape")(-1, 1));
    else
      cols.append(o);
  }
  return np().attr("hstack")(py::tuple(cols));
}

}  // namespace

// Binds the functions above to the Python class. Some underscore names are also called from here
// through the object, such as _decode_categorical_df and _dataset_to_df, so renaming one means
// changing those calls too.
void add_encoding_members(vm::ClassBuilder& cb, py::module_& m) {
  (void)m;
  cb.def("set_cat_encoding_method", &set_cat_encoding_method, py::arg("is_supervised"),
         "Chooses the categorical encoding for supervised or unsupervised use.");
  cb.def("_encode_categorical_data", &encode_categorical_data, py::arg("X"));
  cb.def("_encode_categorical_y", &encode_categorical_y, py::arg("y"));
  cb.def("_update_used_categories", &update_used_categories, py::arg("cat_feature_idx"),
         py::arg("values"), py::arg("missing_replacements"));
  cb.def("has_categorical_features", &has_categorical_features,
         "True when some feature is categorical.");
  cb.def("cat_encoding_config_clear", &cat_encoding_config_clear,
         "The categorical-encoding settings without learned categories.");
  cb.def("cat_encoding_config_with_categories", &cat_encoding_config_with_categories,
         py::arg("preprocessing_params"), py::arg("ohe_categories"), py::arg("te_categories"),
         "The categorical-encoding settings with the categories learned so far.");
  cb.def("_check_feature_types", &check_feature_types, py::arg("X"));
  cb.def("expand_encoded_used_categories", &expand_encoded_used_categories,
         py::arg("categories"), py::arg("cat_features_idxs"),
         py::arg("include_mapping") = false, py::arg("keep_encoded") = false,
         "The used categories of every feature, in the full encoded form.");
  cb.def_staticmethod("compress_encoded_used_categories", &compress_encoded_used_categories,
                      py::arg("categories"), py::arg("encode_infrequent") = false,
                      "The used categories of every feature, in the compact stored form.");
  cb.def("decode_categorical_y", &decode_categorical_y, py::arg("y"),
         "Targets decoded to the original labels.");
  cb.def("_decode_categorical_dataset", &decode_categorical_dataset, py::arg("dataset"));
  cb.def("_decode_categorical_df", &decode_categorical_df, py::arg("df"));
  cb.def("convert_encoded_data_to_user", &convert_encoded_data_to_user, py::arg("X"),
         "Encoded features turned back into the values the user gave.");
  cb.def("dataset_to_df", &dataset_to_df, py::arg("indices"), py::arg("X"), py::arg("y"),
         py::arg("props") = py::none(),
         "A data frame of the rows, features decoded, with index and target columns.");
  cb.def("df_to_dataset", &df_to_dataset, py::arg("df"),
         "A dataset made from a data frame of the storage layout.");
  cb.def("orig_to_df", &orig_to_df, py::arg("data"),
         "The original (unencoded) rows as a data frame.");
  cb.def_staticmethod("_np_column_stack", &np_column_stack);
  // The function takes its arguments as one pack, so the signature is given by hand to name the
  // variadic parameter.
  cb.signature("_np_column_stack", vm::signature_of({{"arr", {}, vm::Kind::var_positional}}));
  cb.def("_dataset_to_df", &dataset_to_df_impl, py::arg("indices"), py::arg("X"), py::arg("y"),
         py::arg("props") = py::none());
}

}  // namespace vm::dm

// Small stateless array functions: distinct values, membership positions,
// renumbering of row positions after deletions, set difference and
// intersection, grouping by label, random generators, probability
// normalisation, conversion to plain Python values and dropping of missing
// and infinite values.
//
// Numeric buffers go through the native kernels of kernels/index_ops.hpp with
// the GIL released. Inputs the kernels do not cover (object, string, datetime
// and complex dtypes, mixed kinds, non-array inputs, other shapes) take the
// plain numpy / pandas road, which the native road reproduces exactly.
#include "interop/interop.hpp"
#include "velmora/core/coreset/_plain.hpp"
#include "kernels/index_ops.hpp"

#include <cstring>

namespace py = pybind11;
namespace k = vm::kernels;

namespace {

PyObject* g_module_dict = nullptr;  // this module's namespace (process lifetime)

py::object np() { return vm::numpy(); }
py::object pd() { return vm::import("pandas"); }

using vm::truthy;

// Reduces a comparison to one truth value, which suits scalars such as version strings. Arrays
// need compare() instead, because an array of several entries has no single truth value.
bool rich_compare(py::handle a, py::handle b, int op) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// Hands back whatever the comparison yields; for arrays that is an elementwise mask, used below
// for indexing.
py::object compare(py::handle a, py::handle b, int op) {
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// Takes over a new reference, or throws the pending Python error when the call gave null. It must
// not be used on borrowed references, whose count would then drop once too often.
py::object steal(PyObject* r) {
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// `target[mask] -= 1` (or `+= 1`), as the statement does it: read the
// selection, update it in place, write it back.
void masked_step(py::handle target, py::handle mask, bool subtract) {
  // Selecting with a boolean mask makes a copy, so changes to sel reach the target only through
  // the write at the end.
  py::object sel = steal(PyObject_GetItem(target.ptr(), mask.ptr()));
  py::int_ one(1);
  // The in-place operators keep the dtype of the selection, so small integer types are not widened
  // by the step.
  py::object upd = steal(subtract ? PyNumber_InPlaceSubtract(sel.ptr(), one.ptr())
                                  : PyNumber_InPlaceAdd(sel.ptr(), one.ptr()));
  if (PyObject_SetItem(target.ptr(), mask.ptr(), upd.ptr()) < 0) throw py::error_already_set();
}

bool is_ndarray(py::handle o) {
  return PyObject_IsInstance(o.ptr(), vm::import_attr("numpy", "ndarray").ptr()) == 1;
}
// Subclasses are left out on purpose: a masked array, for one, carries a mask that code reading
// the bare buffer would ignore.
bool is_exact_ndarray(py::handle o) {
  return Py_TYPE(o.ptr()) == reinterpret_cast<PyTypeObject*>(vm::import_attr("numpy", "ndarray").ptr());
}

// The kernels read items directly as C++ numbers, so byte-swapped data would give wrong values.
bool native_order(const py::array& a) { return a.dtype().attr("isnative").cast<bool>(); }

constexpr int kAligned = 0x0100;  // NPY_ARRAY_ALIGNED

// Views into packed records can start at addresses that are not a multiple of the item size; such
// data must not be read through a typed pointer.
bool aligned(const py::array& a) { return (a.flags() & kAligned) != 0; }

// Calls f(T{}) with the C++ type of an integer dtype (kind 'i' or 'u').
template <class F>
bool with_int_type(char kind, ssize_t size, F&& f) {
  // Choosing by kind and size rather than by type number treats C types of equal width alike.
  // Without a match f is not called and the result is false.
  if (kind == 'i') {
    switch (size) {
      case 1: f(int8_t{}); return true;
      case 2: f(int16_t{}); return true;
      case 4: f(int32_t{}); return true;
      case 8: f(int64_t{}); return true;
    }
  } else if (kind == 'u') {
    switch (size) {
      case 1: f(uint8_t{}); return true;
      case 2: f(uint16_t{}); return true;
      case 4: f(uint32_t{}); return true;
      case 8: f(uint64_t{}); return true;
    }
  }
  return false;
}

// Integers, booleans (as bytes) and 32/64-bit floats.
template <class F>
bool with_value_type(char kind, ssize_t size, F&& f) {
  // numpy stores booleans as single bytes 0 and 1, so the uint8_t code serves them. Half and
  // extended precision floats find no match here and yield false.
  if (kind == 'b' && size == 1) { f(uint8_t{}); return true; }
  if (kind == 'f') {
    if (size == 4) { f(float{}); return true; }
    if (size == 8) { f(double{}); return true; }
    return false;
  }
  return with_int_type(kind, size, f);
}

// A C-contiguous, aligned array with a's values (a itself when it is one).
py::array contiguous(const py::array& a) {
  // The result may share memory with the argument, so callers treat it as read-only. A stepped
  // view such as x[::2] is copied into one dense run.
  if ((a.flags() & py::array::c_style) && aligned(a)) return a;
  return np().attr("array")(a, "order"_a = "C", "copy"_a = true);
}

// One-dimensional and uninitialised: whoever asks for it must fill it, or cut it down to the part
// that was filled.
py::array new_array(const py::dtype& dt, size_t n) {
  return py::array(dt, std::vector<ssize_t>{static_cast<ssize_t>(n)});
}

// ---------------------------------------------------------------------------
// Distinct values.

// Beyond this many distinct values hashing loses to sorting the input.
constexpr size_t kMaxHashedDistinct = size_t(1) << 17;

// Gate for unique_native: an exact ndarray, one-dimensional, in native byte order and of a type
// that with_value_type knows.
bool unique_native_ok(py::handle a) {
  if (!is_exact_ndarray(a)) return false;
  py::array arr = py::reinterpret_borrow<py::array>(a);
  if (arr.ndim() != 1 || !native_order(arr)) return false;
  py::dtype dt = arr.dtype();
  // The empty function makes this a pure question of whether the dtype has a matching C++ type.
  return with_value_type(dt.kind(), dt.itemsize(), [](auto) {});
}

// Ascending distinct values of a numeric buffer (`arr` 1-D, native order),
// as pandas' hashing defines them: all NaN one value, last; -0.0 and 0.0 one
// value, shown as it first occurs. Gives (values, counts) arrays of that
// length; counts is None unless asked for.
template <class T>
std::pair<py::array, py::object> distinct_values(const py::array& arr_in, bool want_counts) {
  py::array arr = contiguous(arr_in);
  const T* p = static_cast<const T*>(arr.data());
  const size_t n = static_cast<size_t>(arr.size());
  // Output buffers for n items; untouched pages cost nothing and the arrays
  // are shrunk to the distinct count at the end.
  py::array values = new_array(arr.dtype(), n);
  py::object counts = py::none();
  int64_t* c = nullptr;
  // counts takes a second reference to the same array, so the pointer c stays valid after ca goes
  // out of scope.
  if (want_counts) {
    py::array_t<int64_t> ca(static_cast<ssize_t>(n));
    c = ca.mutable_data();
    counts = ca;
  }
  T* v = static_cast<T*>(values.mutable_data());
  size_t k = 0;
  bool done = false;
  {
    py::gil_scoped_release nogil;
    if constexpr (std::is_integral_v<T>) {
      // One- and two-byte integers have at most 65536 different values, so their range is left
      // unlimited. For wider types the limit follows the input size: n = 1000 gives 2000 + 65536 =
      // 67536.
      const uint64_t max_range = sizeof(T) <= 2 ? ~0ULL : 2 * static_cast<uint64_t>(n) + 65536;
      done = k::unique_dense(p, n, max_range, v, c, k);
    }
    // Reached by floats, and by integers that the dense attempt turned down. It may give up in
    // turn, at the limit of 131072 distinct values, and sorting takes over.
    if (!done) done = k::unique_hashed(p, n, kMaxHashedDistinct, v, c, k);
  }
  if (!done) {
    // Many distinct values: sort, then one pass over the runs, in place.
    values = np().attr("sort")(arr);
    // values now names a new array, so the pointer must be fetched again; the old one belongs to
    // the buffer just replaced.
    v = static_cast<T*>(values.mutable_data());
    py::gil_scoped_release nogil;
    k = k::unique_sorted_inplace(v, n, c);
  }
  {
    py::gil_scoped_release nogil;
    // Runs after each of the roads and consults the input in its original order, which sorting or
    // hashing may have lost. This settles which of -0.0 and 0.0 is shown.
    k::adopt_first_occurrences(p, n, v, k);
  }
  py::int_ size(k);
  // The reference check is switched off because the handles held here would make numpy refuse.
  // Resizing may move the buffer, so v and c must not be used afterwards.
  values.attr("resize")(size, "refcheck"_a = false);
  if (want_counts) counts.attr("resize")(size, "refcheck"_a = false);
  return {values, counts};
}

py::object unique_native(const py::array& arr, bool want_counts) {
  py::dtype dt = arr.dtype();
  py::object result;
  // The outcome of the dispatch is not looked at, so callers must have passed unique_native_ok
  // first; otherwise result stays a null object.
  with_value_type(dt.kind(), dt.itemsize(), [&](auto tag) {
    using T = decltype(tag);
    auto [values, counts] = distinct_values<T>(arr, want_counts);
    if (want_counts) result = py::make_tuple(values, counts);
    else result = values;
  });
  return result;
}

py::object unique(py::object a, py::object return_counts) {
  py::object v = pd().attr("__version__");
  if (rich_compare(v, py::str("1.1.2"), Py_LT))
    return np().attr("unique")(a, "return_counts"_a = return_counts);
  if (truthy(return_counts)) {
    // From pandas 2 on, factorize takes use_na_sentinel in place of na_sentinel, so the same
    // request is spelt in two ways below.
    const bool new_keyword = rich_compare(v, py::str("2"), Py_GE);
    if (new_keyword && unique_native_ok(a))
      return unique_native(py::reinterpret_borrow<py::array>(a), true);
    py::object factorize = pd().attr("factorize");
    // Without a sentinel, missing values get a code of their own rather than -1, which bincount
    // would reject. Sorting makes the codes follow ascending values.
    py::tuple cu = new_keyword ? factorize(a, true, "use_na_sentinel"_a = py::none())
                               : factorize(a, true, "na_sentinel"_a = py::none());
    // Code i points at cu[1][i], so the counts line up with the values: [5, 3, 5] has codes [1, 0,
    // 1], values [3, 5] and counts [1, 2].
    py::object counts = np().attr("bincount")(cu[0]);
    return py::make_tuple(cu[1], counts);
  }
  if (unique_native_ok(a)) return unique_native(py::reinterpret_borrow<py::array>(a), false);
  // pandas lists distinct values in order of appearance, so they still have to be sorted.
  return np().attr("sort")(pd().attr("unique")(a));
}

// ---------------------------------------------------------------------------
// Membership.

enum class Domain { None, Int, UInt, Float };

bool plain_numeric(const py::array& a) {
  py::dtype dt = a.dtype();
  const char kind = dt.kind();
  if (kind == 'b' || kind == 'i' || kind == 'u') return true;
  // Floats of up to 8 bytes fit into double without loss; extended precision would be rounded and
  // is left to numpy.
  return kind == 'f' && dt.itemsize() <= 8;
}

// The domain in which numpy compares the two arrays (their common dtype);
// None where the native test would not reproduce numpy exactly.
Domain common_domain(const py::array& a, const py::array& b) {
  if (!plain_numeric(a) || !plain_numeric(b)) return Domain::None;
  py::dtype rt = np().attr("result_type")(a.dtype(), b.dtype());
  const char kind = rt.kind();
  if (kind == 'b' || kind == 'i') return Domain::Int;
  // Unsigned types of up to 32 bits fit into int64_t exactly; only a common type of uint64 needs
  // its own domain.
  if (kind == 'u') return rt.itemsize() == 8 ? Domain::UInt : Domain::Int;
  if (kind == 'f') {
    // Two integer kinds promoted to float (int64 with uint64): numpy's own
    // integer methods compare those exactly, the float domain would not.
    if (a.dtype().kind() != 'f' && b.dtype().kind() != 'f') return Domain::None;
    return Domain::Float;
  }
  return Domain::None;
}

// `a` converted to the domain's C type, contiguous (float inputs first pass
// through the common dtype, as numpy's comparison does).
py::array to_domain(const py::array& a, const py::array& b, Domain d) {
  py::object npm = np();
  py::object x = a;
  if (d == Domain::Float) {
    py::object rt = npm.attr("result_type")(a.dtype(), b.dtype());
    // The rounding of the common type is part of the answer: beside float64 values, the integer
    // 9007199254740993 becomes 9007199254740992 and matches that float.
    x = x.attr("astype")(rt, "copy"_a = false).attr("astype")(npm.attr("float64"), "copy"_a = false);
  } else if (d == Domain::Int) {
    // Booleans become 0 and 1 here, so True is found among integers that include 1.
    x = x.attr("astype")(npm.attr("int64"), "copy"_a = false);
  } else {
    x = x.attr("astype")(npm.attr("uint64"), "copy"_a = false);
  }
  return contiguous(x);
}

template <class K>
void member_mask_t(const py::array& ea, const py::array& ta, uint8_t* mask) {
  // The pointers are taken while the GIL is still held, and the caller keeps both arrays alive
  // until the kernel is done.
  const K* e = static_cast<const K*>(ea.data());
  const K* t = static_cast<const K*>(ta.data());
  const size_t n = static_cast<size_t>(ea.size()), m = static_cast<size_t>(ta.size());
  py::gil_scoped_release nogil;
  k::MemberSet<K> set(t, m, n);
  set.mask(e, n, mask);
}

// Membership of each entry of the 1-D array `e` in `t` (numpy's isin without
// its shortcuts). Returns false when the inputs need numpy.
bool member_mask(const py::array& e, const py::array& t, std::vector<uint8_t>& mask) {
  if (e.ndim() != 1 || !plain_numeric(e) || !plain_numeric(t)) return false;
  const size_t n = static_cast<size_t>(e.size());
  mask.assign(n, 0);
  // With either side empty nothing is a member, and the zeros just written are the full answer.
  // Neither the common type nor a conversion is needed.
  if (n == 0 || t.size() == 0) return true;
  Domain d = common_domain(e, t);
  if (d == Domain::None) return false;
  // The arguments are swapped in the second call, but the common type is the same either way, so
  // both arrays end up in one C type.
  py::array ea = to_domain(e, t, d), ta = to_domain(t, e, d);
  switch (d) {
    case Domain::Int: member_mask_t<int64_t>(ea, ta, mask.data()); break;
    case Domain::UInt: member_mask_t<uint64_t>(ea, ta, mask.data()); break;
    // Only Float is left for this branch, since None returned above.
    default: member_mask_t<double>(ea, ta, mask.data()); break;
  }
  return true;
}

py::object argisin(py::object element, py::object test_elements, py::object assume_unique,
                   py::object invert) {
  py::object npm = np();
  py::array e = npm.attr("asarray")(element);
  py::array t = npm.attr("asarray")(test_elements);
  std::vector<uint8_t> mask;
  // When this fails the mask contents mean nothing, and the original arguments go to numpy below.
  if (member_mask(e, t, mask)) {
    const bool inv = truthy(invert);
    const size_t n = mask.size();
    size_t count;
    {
      py::gil_scoped_release nogil;
      // Counting first lets the output be created at its exact length instead of being shrunk
      // later.
      count = k::count_selected(mask.data(), n, !inv);
    }
    py::array_t<int64_t> out(static_cast<ssize_t>(count));
    int64_t* o = out.mutable_data();
    py::gil_scoped_release nogil;
    size_t j = 0;
    // An entry is taken when its membership differs from inv: the mask [1, 0, 1] gives positions
    // [0, 2], and with inversion [1].
    for (size_t i = 0; i < n; ++i)
      if ((mask[i] != 0) != inv) o[j++] = static_cast<int64_t>(i);
    return std::move(out);
  }
  // Only this road passes assume_unique on; the native result does not depend on it. For
  // one-dimensional input argwhere gives a single column, which ravel turns into a flat list of
  // positions.
  py::object isin = npm.attr("isin")(element, test_elements, "assume_unique"_a = assume_unique,
                                     "invert"_a = invert);
  return npm.attr("argwhere")(isin).attr("ravel")();
}

// Entries of `a` whose membership in `b` equals `keep`, in order, with
// repetitions (the keep-duplicates forms of set difference and intersection).
py::object select_by_membership(py::object a_in, py::object b_in, bool keep) {
  py::object npm = np();
  py::array a = npm.attr("asarray")(a_in);
  py::array b = npm.attr("asarray")(b_in);
  std::vector<uint8_t> mask;
  if (native_order(a) && member_mask(a, b, mask)) {
    // The gathering kernel takes one start address and an item size, so stepped input has to be
    // made dense first.
    py::array ac = contiguous(a);
    const size_t n = mask.size();
    size_t count;
    {
      py::gil_scoped_release nogil;
      count = k::count_selected(mask.data(), n, keep);
    }
    // The result has the dtype of a, even if the comparison was made in a wider common type.
    py::array out = new_array(a.dtype(), count);
    const void* src = ac.data();
    void* dst = out.mutable_data();
    const size_t itemsize = static_cast<size_t>(a.itemsize());
    {
      py::gil_scoped_release nogil;
      // Items are moved as raw bytes, so one kernel serves every item size and values such as -0.0
      // or NaN arrive unchanged.
      k::gather_selected_bytes(src, itemsize, mask.data(), n, keep, dst);
    }
    return std::move(out);
  }
  py::object m = npm.attr("isin")(npm.attr("ravel")(a), b);
  // On a boolean array inversion is the logical not, which turns the members into the non-members.
  if (!keep) m = steal(PyNumber_Invert(m.ptr()));
  return steal(PyObject_GetItem(a.ptr(), m.ptr()));
}

// The distinct values of an integer array (raveled), ascending, from the
// native unique (numpy's own sorts them through a slow hash path); None for
// other element types, which keep numpy's set functions.
py::object native_int_unique(py::object a) {
  py::object npm = np();
  py::object flat = npm.attr("ascontiguousarray")(npm.attr("ravel")(npm.attr("asarray")(a)));
  py::array arr = py::reinterpret_borrow<py::array>(flat);
  const char kind = arr.dtype().kind();
  // Booleans and floats are refused by kind; byte-swapped integers fail the second test. The
  // caller then falls back to numpy.
  if ((kind != 'i' && kind != 'u') || !unique_native_ok(arr)) return py::none();
  return unique_native(arr, false);
}

py::object setdiff1d(py::object a, py::object b, py::object assume_unique,
                     py::object keep_duplicates) {
  // For a = [3, 1, 3, 2] and b = [2], keeping duplicates gives [3, 1, 3], while the distinct form
  // gives [1, 3].
  if (truthy(keep_duplicates)) return select_by_membership(a, b, false);
  if (!truthy(assume_unique)) {
    // u is already distinct and ascending and the selection keeps its order, so no sorting is
    // needed afterwards.
    py::object u = native_int_unique(a);
    if (!u.is_none()) return select_by_membership(u, b, false);
  }
  py::object npm = np();
  return npm.attr("setdiff1d")(npm.attr("asarray")(a), npm.attr("asarray")(b),
                               "assume_unique"_a = assume_unique);
}

py::object intersect1d(py::object a, py::object b, py::object assume_unique,
                       py::object keep_duplicates) {
  if (truthy(keep_duplicates)) return select_by_membership(a, b, true);
  if (!truthy(assume_unique)) {
    // numpy's result takes the common type of both inputs: same types only.
    py::object u = native_int_unique(a);
    // Selecting from u keeps its dtype. With int32 against int64 numpy would return int64, so
    // mixed types go to numpy below.
    if (!u.is_none() &&
        py::reinterpret_borrow<py::object>(u.attr("dtype")).equal(np().attr("asarray")(b).attr("dtype")))
      return select_by_membership(u, b, true);
  }
  py::object npm = np();
  return npm.attr("intersect1d")(npm.attr("asarray")(a), npm.attr("asarray")(b),
                                 "assume_unique"_a = assume_unique);
}

// ---------------------------------------------------------------------------
// Renumbering.

// The deleted (or inserted) values as int64, when the native road applies:
// an integer or boolean array (any values), or an empty numeric one.
bool rank_values(const py::array& d, std::vector<int64_t>& out) {
  py::dtype dt = d.dtype();
  const char kind = dt.kind();
  // An empty Python list turns into a float64 array, so floats are accepted here, where there are
  // no values to convert. Callers test for an empty list of values or let it change nothing.
  if (d.size() == 0) {
    out.clear();
    return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f';
  }
  if (kind != 'b' && kind != 'i' && kind != 'u') return false;
  py::object npm = np();
  // Values above 2^63 - 1 would turn negative in the conversion to int64 and be ranked below
  // everything, so their presence sends the caller to numpy.
  if (kind == 'u' && dt.itemsize() == 8) {
    py::array_t<uint64_t> u = vm::as_carray<uint64_t>(npm.attr("ravel")(d));
    const uint64_t* p = u.data();
    for (ssize_t i = 0; i < u.size(); ++i)
      if (p[i] > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  }
  py::array_t<int64_t> v =
      vm::as_carray<int64_t>(npm.attr("ravel")(d).attr("astype")(npm.attr("int64")));
  // The values are copied into plain C++ storage that can be used without the GIL. They are
  // neither sorted nor freed of repeats here; that is left to their users.
  out.assign(v.data(), v.data() + v.size());
  return true;
}

// Booleans are excluded because these elements are renumbered as integers. Order and alignment
// matter since typed pointers walk the buffer.
bool int_elements(const py::array& a) {
  const char kind = a.dtype().kind();
  return (kind == 'i' || kind == 'u') && native_order(a) && aligned(a);
}

// An entry drops by one for each distinct deleted value that it reaches: [0, 2, 5] with 1 and 3
// deleted becomes [0, 1, 3]. An entry equal to a deleted value drops for that value too.
py::object reindex_after_delete(py::object idxs, py::object idxs_deleted) {
  py::object npm = np();
  if (is_ndarray(idxs)) {
    py::array arr = py::reinterpret_borrow<py::array>(idxs);
    py::array del = npm.attr("asarray")(idxs_deleted);
    std::vector<int64_t> values;
    // One-dimensional views may have gaps as long as the step is a whole number of items; a field
    // of 8 bytes in 12-byte records does not qualify. Arrays of other ranks must be C-contiguous,
    // so that they can be walked as one run.
    const bool layout_ok =
        arr.ndim() == 1
            ? arr.strides(0) % arr.itemsize() == 0
            : (arr.flags() & py::array::c_style) != 0;
    // A read-only array is kept off this road because the kernel writes into it. rank_values comes
    // last, so its conversion is done only when the array itself qualifies.
    if (int_elements(arr) && arr.writeable() && layout_ok && rank_values(del, values)) {
      if (values.empty()) return idxs;
      // Counted in items, not bytes, and negative for a reversed view, where the data pointer
      // stands at the last item in memory.
      const ssize_t stride = arr.ndim() == 1 ? arr.strides(0) / arr.itemsize() : 1;
      const size_t n = static_cast<size_t>(arr.size());
      void* base = arr.mutable_data();
      py::dtype dt = arr.dtype();
      with_int_type(dt.kind(), dt.itemsize(), [&](auto tag) {
        using T = decltype(tag);
        py::gil_scoped_release nogil;
        // Moving values is allowed because the dispatcher calls this function at most once and
        // nothing reads them afterwards.
        k::RankSet set(std::move(values), n);
        k::lower_by_count_le(static_cast<T*>(base), stride, n, set);
      });
      return idxs;
    }
  }
  // Comparisons use the unchanged copy. With 4 and 5 deleted, entry 5 must drop twice; tested on
  // the running array it would already be 4 at the second step and drop only once.
  py::object copy = idxs.attr("copy")();
  for (py::handle d : npm.attr("unique")(idxs_deleted)) masked_step(idxs, compare(copy, d, Py_GE), true);
  return idxs;
}

// Removes deleted and repeated positions, then closes the gaps: [4, 1, 4, 3] with 1 deleted leaves
// [3, 4], which becomes [2, 3]. The input array is not changed.
py::object delete_and_shift(py::object idxs_in, py::object deleted_in) {
  py::object npm = np();
  py::array idxs = npm.attr("asarray")(idxs_in);
  py::array del = npm.attr("asarray")(deleted_in);
  std::vector<int64_t> values;
  if (int_elements(idxs) && rank_values(del, values)) {
    py::array flat = npm.attr("ravel")(idxs);
    py::dtype dt = idxs.dtype();
    // int64 positions get a first attempt in a single pass. If the kernel declines, the general
    // road below starts again from flat.
    if (dt.kind() == 'i' && dt.itemsize() == 8) {
      py::array c = contiguous(flat);
      const size_t n = static_cast<size_t>(c.size());
      py::array out = new_array(dt, n + 1);
      const int64_t* pa = static_cast<const int64_t*>(c.data());
      int64_t* po = static_cast<int64_t*>(out.mutable_data());
      size_t kept = 0;
      bool done;
      {
        py::gil_scoped_release nogil;
        // values is passed without a move, since the general road still needs it when this attempt
        // returns false. The range limit is the one used for wide integers in distinct_values.
        done = k::delete_and_shift_dense(pa, n, values, 2 * static_cast<uint64_t>(n) + 65536, po,
                                         kept);
      }
      if (done) {
        out.attr("resize")(py::int_(kept), "refcheck"_a = false);
        return std::move(out);
      }
    }
    py::object result;
    with_int_type(dt.kind(), dt.itemsize(), [&](auto tag) {
      using T = decltype(tag);
      // This array is freshly made, so it can be compacted and renumbered in place without
      // touching the input. It is ascending and free of repeats, which gives the result the same
      // order.
      py::array distinct = distinct_values<T>(flat, false).first;
      T* d = static_cast<T*>(distinct.mutable_data());
      const size_t n = static_cast<size_t>(distinct.size());
      size_t kept;
      {
        py::gil_scoped_release nogil;
        // Here the values can be given away, as this is their last use.
        k::RankSet set(std::move(values), n);
        kept = k::drop_and_close_up(d, n, set);
      }
      distinct.attr("resize")(py::int_(kept), "refcheck"_a = false);
      result = distinct;
    });
    return result;
  }
  py::object deleted = npm.attr("unique")(del);
  py::object survivors = npm.attr("setdiff1d")(idxs, deleted);
  py::object copy = survivors.attr("copy")();
  // No survivor equals a deleted value, so testing for greater gives the same as testing for
  // greater or equal. The copy again keeps each test on the original positions.
  for (py::handle d : deleted) masked_step(survivors, compare(copy, d, Py_GT), true);
  return survivors;
}

py::object shift_indexes(py::object a_in, py::object b, py::object down) {
  py::object npm = np();
  // numpy's array() copies by default, so the steps below work in place without altering the
  // caller's data.
  py::array a = npm.attr("array")(a_in);
  py::array barr = npm.attr("asarray")(b);
  std::vector<int64_t> values;
  // Each element is changed independently of its position, so Fortran order is as good as C order;
  // only gaps in the buffer rule the native road out.
  const bool contiguous_any =
      (a.flags() & (py::array::c_style | py::array::f_style)) != 0;
  if (int_elements(a) && contiguous_any && rank_values(barr, values)) {
    // With nothing to count, the copy is returned as it is.
    if (values.empty()) return std::move(a);
    // Evaluated now because a truth test may run Python code, which is not allowed once the GIL is
    // released.
    const bool dn = truthy(down);
    const size_t n = static_cast<size_t>(a.size());
    void* base = a.mutable_data();
    py::dtype dt = a.dtype();
    with_int_type(dt.kind(), dt.itemsize(), [&](auto tag) {
      using T = decltype(tag);
      py::gil_scoped_release nogil;
      k::RankSet set(std::move(values), n);
      k::shift_by_rank(static_cast<T*>(base), n, set, dn);
    });
    return std::move(a);
  }
  py::object copy = a.attr("copy")();
  for (py::handle x : npm.attr("unique")(b)) {
    // Lowering skips values equal to the entry, while raising counts them. For a = [0, 2, 5] and b
    // = [1, 3], lowering gives [0, 1, 3] and raising gives [0, 3, 7]. Raised entries are not
    // tested again at their new value.
    if (truthy(down)) masked_step(a, compare(copy, x, Py_GT), true);
    else masked_step(a, compare(copy, x, Py_GE), false);
  }
  return std::move(a);
}

// ---------------------------------------------------------------------------
// Grouping by label.

// True for a scalar label that pandas counts as missing (NaN, NaT, None).
bool missing_scalar(py::handle label) {
  // pandas answers with one boolean for a scalar and with an array for an array-like label; an
  // array counts as not missing.
  py::object r = pd().attr("isna")(label);
  if (PyBool_Check(r.ptr())) return r.ptr() == Py_True;
  if (PyObject_IsInstance(r.ptr(), vm::import_attr("numpy", "bool_").ptr()) == 1) return truthy(r);
  return false;
}

// Builds one selection per distinct label, so the labels are scanned once for each of them.
// Unequal lengths are refused before any grouping starts.
py::object group_by_label(py::object a, py::object labels, py::object return_idxs) {
  const Py_ssize_t la = PyObject_Length(a.ptr());
  if (la < 0) throw py::error_already_set();
  const Py_ssize_t ll = PyObject_Length(labels.ptr());
  if (ll < 0) throw py::error_already_set();
  if (la != ll) vm::raise(PyExc_ValueError, "`a` and `labels` must have the same length");
  const bool with_idxs = truthy(return_idxs);
  py::object npm = np();
  py::dict groups, positions;
  // unique returns the labels in ascending order, and the dictionaries keep that order of
  // insertion.
  for (py::handle label : unique(labels, py::bool_(false))) {
    // A missing label equals no entry; its rows are found by the missing mask.
    py::object mask = missing_scalar(label) ? pd().attr("isna")(labels)
                                            : compare(labels, label, Py_EQ);
    // nonzero returns a tuple of index arrays, a single one for flat labels. As an index it
    // selects entries, or whole rows of a matrix, and the tuple itself is what positions stores.
    py::object where = npm.attr("nonzero")(mask);
    groups[label] = steal(PyObject_GetItem(a.ptr(), where.ptr()));
    if (with_idxs) positions[label] = where;
  }
  if (with_idxs) return py::make_tuple(groups, positions);
  return std::move(groups);
}

// ---------------------------------------------------------------------------
// Random state, probabilities, plain values, finite values.

py::object check_random_state(py::object random_state) {
  py::object rnd = np().attr("random");
  // A fresh generator is seeded by the operating system, so results differ from run to run unless
  // the caller passes a seed or a Generator.
  if (random_state.is_none()) return rnd.attr("default_rng")();
  if (PyObject_IsInstance(random_state.ptr(), vm::import_attr("numpy.random", "Generator").ptr()) == 1)
    return random_state;
  // This accepts Python's int and its subclasses. A numpy integer such as np.int64(3) is not one
  // of them and ends in the error below.
  if (PyLong_Check(random_state.ptr())) return rnd.attr("default_rng")(random_state);
  vm::raise(PyExc_ValueError, "Random state must be np.random.Generator or int ");
}

// Raw item bytes of a scalar converted to `dt`.
uint64_t scalar_bits(py::handle value, const py::dtype& dt) {
  py::array one = np().attr("asarray")(value).attr("astype")(dt);
  // Starting from zero matters because the copy fills only itemsize bytes. On little-endian
  // machines those are the low bytes, which the narrowing casts in normalize_probs pick out.
  uint64_t bits = 0;
  std::memcpy(&bits, one.data(), static_cast<size_t>(dt.itemsize()));
  return bits;
}

// Replaces the unusable weights, then divides by the sum. Since asarray does not copy an ndarray,
// the replacements show in the caller's array, while the returned quotient is a new one.
py::object normalize_probs(py::object p_in) {
  py::object npm = np();
  py::array p = npm.attr("asarray")(p_in);
  // finfo knows only inexact types, so integer weights raise an error here, before anything is
  // written.
  py::object finfo = npm.attr("finfo")(p.dtype());
  py::object eps = finfo.attr("eps");
  const Py_ssize_t n = PyObject_Length(p.ptr());
  if (n < 0) throw py::error_already_set();
  py::object inf_value = steal(PyNumber_TrueDivide(
      steal(PyNumber_Subtract(finfo.attr("max").ptr(), py::int_(1).ptr())).ptr(),
      py::float_(static_cast<double>(n) * 1.01).ptr()));
  py::dtype dt = p.dtype();
  // The kernels write through typed pointers with a step counted in items, hence the conditions on
  // byte order, alignment, write access and stride.
  const bool native = p.ndim() == 1 && dt.kind() == 'f' && native_order(p) && aligned(p) &&
                      p.writeable() && p.strides(0) % p.itemsize() == 0 &&
                      (dt.itemsize() == 2 || dt.itemsize() == 4 || dt.itemsize() == 8);
  if (native) {
    // Both replacements are converted to the array's dtype while the GIL is held. Carrying them as
    // bits covers half precision too, which is handled here without a C++ float type.
    const uint64_t ib = scalar_bits(inf_value, dt), eb = scalar_bits(eps, dt);
    const ssize_t stride = p.strides(0) / p.itemsize();
    void* base = p.mutable_data();
    const size_t len = static_cast<size_t>(p.size());
    const ssize_t size = dt.itemsize();
    // The release ends with this block, so the sum and division at the end run with the GIL held
    // again.
    py::gil_scoped_release nogil;
    if (size == 8) {
      double iv, ev;
      std::memcpy(&iv, &ib, 8);
      std::memcpy(&ev, &eb, 8);
      k::replace_inf_nan_zero(static_cast<double*>(base), stride, len, iv, ev);
    } else if (size == 4) {
      float iv, ev;
      uint32_t i32 = static_cast<uint32_t>(ib), e32 = static_cast<uint32_t>(eb);
      std::memcpy(&iv, &i32, 4);
      std::memcpy(&ev, &e32, 4);
      k::replace_inf_nan_zero(static_cast<float*>(base), stride, len, iv, ev);
    } else {
      // Half precision items are handled as their 16-bit patterns, and so are the two
      // replacements.
      k::replace_inf_nan_zero_half(static_cast<uint16_t*>(base), stride, len,
                                   static_cast<uint16_t>(ib), static_cast<uint16_t>(eb));
    }
  } else {
    // The three steps follow one another on the array itself. Negative infinity matches none of
    // them and stays.
    py::object inf = py::float_(std::numeric_limits<double>::infinity());
    if (PyObject_SetItem(p.ptr(), compare(p, inf, Py_EQ).ptr(), inf_value.ptr()) < 0)
      throw py::error_already_set();
    if (PyObject_SetItem(p.ptr(), npm.attr("isnan")(p).ptr(), eps.ptr()) < 0)
      throw py::error_already_set();
    if (PyObject_SetItem(p.ptr(), compare(p, py::int_(0), Py_EQ).ptr(), eps.ptr()) < 0)
      throw py::error_already_set();
  }
  // Because zeros became eps, the sum of an all-zero vector is not 0: [0, 0] turns into two equal
  // weights and gives [0.5, 0.5].
  return steal(PyNumber_TrueDivide(p.ptr(), npm.attr("sum")(p).ptr()));
}

py::object to_python_obj(py::object a) {
  // Dictionaries in place; nested values through the module-level name.
  return vm::coreset::plain_values(a, {true, false}, [](py::handle x) -> py::object {
    // The name is looked up on each call, so replacing the module attribute also changes how
    // nested values are converted. The reference is borrowed and therefore not passed to steal();
    // only the result of the call is.
    PyObject* f = PyDict_GetItemString(g_module_dict, "_to_python_obj");
    if (!f) vm::raise(PyExc_NameError, "name '_to_python_obj' is not defined");
    return steal(PyObject_CallOneArg(f, x.ptr()));
  });
}

template <class F, class Pred>
py::array keep_where(const py::array& arr, Pred pred) {
  py::array c = contiguous(arr);
  const F* p = static_cast<const F*>(c.data());
  const size_t n = static_cast<size_t>(c.size());
  // Room for all n items is reserved, because the number kept is known only after the pass; the
  // array is cut down at the end.
  py::array out = new_array(arr.dtype(), n);
  F* o = static_cast<F*>(out.mutable_data());
  size_t kept;
  {
    py::gil_scoped_release nogil;
    kept = k::compact_where(p, n, pred, o);
  }
  out.attr("resize")(py::int_(kept), "refcheck"_a = false);
  return out;
}

// Plain float vectors take one native pass. Everything else, such as pandas objects, object arrays
// or other ranks, is filtered by masks.
py::object filter_missing_and_inf(py::object a) {
  if (is_exact_ndarray(a)) {
    py::array arr = py::reinterpret_borrow<py::array>(a);
    py::dtype dt = arr.dtype();
    if (arr.ndim() == 1 && dt.kind() == 'f' && native_order(arr)) {
      if (dt.itemsize() == 8) return keep_where<double>(arr, [](double x) { return k::is_finite_value(x); });
      if (dt.itemsize() == 4) return keep_where<float>(arr, [](float x) { return k::is_finite_value(x); });
      // Half precision is tested on the raw 16-bit pattern, so F is uint16_t here although the
      // output keeps the float16 dtype.
      if (dt.itemsize() == 2) return keep_where<uint16_t>(arr, [](uint16_t b) { return k::is_finite_half(b); });
    }
  }
  py::object inf = py::float_(std::numeric_limits<double>::infinity());
  py::object ninf = py::float_(-std::numeric_limits<double>::infinity());
  // The three conditions are joined into one mask before selecting: [1.0, NaN, -inf, 2.0] keeps
  // [1.0, 2.0]. Infinities need their own tests because isna does not count them as missing by
  // default.
  py::object mask = steal(PyNumber_Invert(pd().attr("isna")(a).ptr()));
  mask = steal(PyNumber_And(mask.ptr(), compare(a, inf, Py_NE).ptr()));
  mask = steal(PyNumber_And(mask.ptr(), compare(a, ninf, Py_NE).ptr()));
  return steal(PyObject_GetItem(a.ptr(), mask.ptr()));
}

// ---------------------------------------------------------------------------
// Module attributes bound on first access: numpy and pandas are imported only
// when used, so importing this module starts no library threads.

py::object lazy_attr(const std::string& name) {
  py::object value;
  if (name == "np") value = vm::import("numpy");
  else if (name == "pd") value = vm::import("pandas");
  else if (name == "Generator") value = vm::import_attr("numpy.random", "Generator");
  else {
    // The error has to be an AttributeError, since hasattr and getattr with a default rely on that
    // type.
    PyErr_Format(PyExc_AttributeError, "module 'velmora.core.tiskwold' has no attribute '%s'",
                 name.c_str());
    throw py::error_already_set();
  }
  // Storing the value under its name means later accesses find it in the module directly and do
  // not come back here.
  if (PyDict_SetItemString(g_module_dict, name.c_str(), value.ptr()) < 0) throw py::error_already_set();
  return value;
}

}  // namespace

VM_MODULE(tiskwold, m) {
  m.doc() = "Stateless array primitives: distinct values, membership, renumbering, "
            "probabilities and plain-value conversion.";
  // The extra reference is never given back, so the bare pointer stays usable for lazy_attr,
  // _to_python_obj and __dir__. It must be set before any of them can run.
  g_module_dict = py::object(m.attr("__dict__")).inc_ref().ptr();

  py::object typing = py::module_::import("typing");
  // These typing names become attributes of the module, so they can be imported from it.
  for (const char* name : {"Any", "Dict", "Iterable", "Literal", "Union", "overload", "Tuple"})
    m.attr(name) = typing.attr(name);

  m.def("check_random_state", &check_random_state, py::arg("random_state") = py::none(),
        "A numpy Generator from None (fresh), a Generator (itself) or an int seed.");
  m.def("unique", &unique, py::arg("a"), py::arg("return_counts") = false,
        "Ascending distinct values of `a` (NaN once, last), with their counts when asked.");
  m.def("argisin", &argisin, py::arg("element"), py::arg("test_elements"),
        py::arg("assume_unique") = true, py::arg("invert") = false,
        "Ascending positions of the entries of `element` found in `test_elements` "
        "(not found, with `invert`).");
  m.def("reindex_after_delete", &reindex_after_delete, py::arg("idxs"), py::arg("idxs_deleted"),
        "Lowers every entry of `idxs`, in place, by the number of distinct deleted values "
        "at or below it; returns `idxs`.");
  m.def("delete_and_shift", &delete_and_shift, py::arg("idxs"), py::arg("deleted"),
        "Distinct positions of `idxs` not deleted, ascending, renumbered as if the deleted "
        "rows were removed.");
  m.def("shift_indexes", &shift_indexes, py::arg("a"), py::arg("b"), py::arg("down") = true,
        "A copy of `a` lowered by the distinct values of `b` below each entry (`down`), "
        "or raised by those at or below it.");
  m.def("setdiff1d", &setdiff1d, py::arg("a"), py::arg("b"), py::arg("assume_unique") = false,
        py::arg("keep_duplicates") = false,
        "Values of `a` not in `b`: distinct and ascending, or in order with repetitions "
        "(`keep_duplicates`).");
  m.def("intersect1d", &intersect1d, py::arg("a"), py::arg("b"), py::arg("assume_unique") = false,
        py::arg("keep_duplicates") = false,
        "Values of `a` also in `b`: distinct and ascending, or in order with repetitions "
        "(`keep_duplicates`).");
  m.def("group_by_label", &group_by_label, py::arg("a"), py::arg("labels"),
        py::arg("return_idxs") = false,
        "Entries (rows) of `a` per distinct label, and their positions with `return_idxs`.");
  m.def("normalize_probs", &normalize_probs, py::arg("p"),
        "A probability vector from non-negative weights; zeros, NaN and +inf are first "
        "replaced in the array itself.");
  m.def("_to_python_obj", &to_python_obj, py::arg("a"),
        "Numpy arrays and scalars inside nested containers turned into plain Python values.");
  m.def("filter_missing_and_inf", &filter_missing_and_inf, py::arg("a"),
        "The entries of `a` that are neither missing nor infinite, in order.");

  // Python calls a module's __getattr__ only after the ordinary lookup has failed, so names
  // already bound cost nothing extra.
  m.def("__getattr__", [](const std::string& name) { return lazy_attr(name); }, py::arg("name"));
  m.def("__dir__", []() {
    py::list names = steal(PyDict_Keys(g_module_dict));
    // The lazy names are listed even before their first use. The check avoids listing one twice
    // after lazy_attr has stored it.
    for (const char* name : {"np", "pd", "Generator"})
      if (!PyDict_GetItemString(g_module_dict, name)) names.append(py::str(name));
    names.attr("sort")();
    return names;
  });
}

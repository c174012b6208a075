// CoresetBase: the base of every coreset class, and `unique`.
//
// Instances keep their state in ordinary attributes. Besides the public
// state, the base keeps three private per-row records of the last build:
//   _build_w       weights of the rows built on (None: all ones),
//   _build_y       targets of the rows built on, when not classification,
//   _selected_pos  positions of the entries of `idxs` within the per-row
//                  arrays held, when those were cut to the selected rows
//                  (keep_selected_only); None when `idxs` indexes them directly.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "interop/row_copy.hpp"
#include "interop/unique.hpp"
#include "_base__shared.hpp"
#include "velmora/core/coreset/_plain.hpp"

namespace py = pybind11;
using namespace vm::coreset_base;

namespace {

// These three lists decide which dtype as_array_for_key gives a restored value. A per-row array
// added to to_dict needs an entry here too, or set_state leaves it as the plain list that the JSON
// form holds.
const char* const kArrayKeysFloat[] = {"sensitivities", "w", "weights", "_build_w"};
const char* const kArrayKeysInt[] = {"idxs", "y_encoded", "_selected_pos"};
const char* const kArrayKeysAny[] = {"classes_", "_build_y"};

// Keys of the base's dictionary form; any other key of a state is a
// subclass key.
const char* const kBaseKeys[] = {"_algorithm", "sensitivities", "idxs", "w", "weights",
                                 "n_samples", "sample_kwargs", "y_encoded", "classes_",
                                 "enable_estimation", "estimation_params_",
                                 "_estimation_algorithm_used", "sensitivity_kwargs", "safe_mode",
                                 "keep_selected_only", "random_state", "_build_w", "_build_y",
                                 "_selected_pos"};

// The copy is shallow: keys added to it do not reach the original dictionary, but the values are
// shared.
py::dict copy_dict(py::handle d) {
  PyObject* c = PyDict_Copy(d.ptr());
  if (!c) throw py::error_already_set();
  return py::reinterpret_steal<py::dict>(c);
}

using vm::truthy;

py::object attr_or_none(py::handle obj, const char* name) {
  return py::getattr(obj, name, py::none());
}
py::object attr_or_none(py::handle obj, py::handle name) {
  return vm::getattr_or_none(obj, name);
}

std::size_t n_rows(py::handle X) {
  // The shape is asked first because len() of a SciPy sparse matrix raises. Plain lists have no
  // shape and fall through to their length.
  py::object shape = py::getattr(X, VM_NAME("shape"), py::none());
  if (!shape.is_none() && py::len(shape) > 0) return py::cast<std::size_t>(shape[py::int_(0)]);
  return py::len(X);
}

// Arrays and numpy scalars to plain lists and values, through containers, in
// new containers (the JSON-ready form).
py::object to_python_obj(py::handle obj) {
  return vm::coreset::plain_values(py::reinterpret_borrow<py::object>(obj), {false, true},
                                   [](py::handle x) { return to_python_obj(x); });
}

// The name in a stored state is looked up on numpy.random only after it matches one of these, so a
// state cannot make generator_from_state call some other attribute.
const char* const kBitGenerators[] = {"PCG64", "PCG64DXSM", "MT19937", "Philox", "SFC64"};

// A Generator from a stored bit-generator state (only numpy's own kinds).
py::object generator_from_state(py::dict state) {
  py::object random = vm::numpy().attr(VM_NAME("random"));
  std::string name = py::str(state.attr(VM_NAME("get"))("bit_generator", ""));
  for (const char* known : kBitGenerators) {
    if (name == known) {
      py::object bg = random.attr(known)();
      // The bit generator starts with a fresh seed, and the stored state then replaces it, so
      // later draws continue where the saved generator stopped.
      bg.attr(VM_NAME("state")) = state;
      return random.attr(VM_NAME("Generator"))(bg);
    }
  }
  vm::raise(PyExc_ValueError, "Unknown bit generator in random_state: " + name);
}

py::object as_array_for_key(const std::string& key, py::object v) {
  // None means not set and must stay None; asarray with float64 would turn it into a nan. When the
  // dtype already fits, asarray makes no copy, so the instance may share the array with the
  // dictionary it was restored from.
  if (v.is_none()) return v;
  py::object np = vm::numpy();
  for (const char* k : kArrayKeysFloat)
    if (key == k) return np.attr(VM_NAME("asarray"))(v, "dtype"_a = "float64");
  for (const char* k : kArrayKeysInt)
    if (key == k) return np.attr(VM_NAME("asarray"))(v, "dtype"_a = "int64");
  for (const char* k : kArrayKeysAny)
    if (key == k) return np.attr(VM_NAME("asarray"))(v);
  return v;
}

// JSON writes every dictionary key as text: 1 -> "1", 2.5 -> "2.5", True ->
// "true". The text form of a key that is not itself text, as JSON writes it.
bool json_key_text(py::handle key, std::string& out) {
  // The bool test must come before the int test, because True is also a Python int and would
  // otherwise be written as "True" instead of "true".
  if (PyBool_Check(key.ptr())) {
    out = key.ptr() == Py_True ? "true" : "false";
    return true;
  }
  if (PyLong_Check(key.ptr())) {
    out = py::str(key);
    return true;
  }
  if (PyFloat_Check(key.ptr())) {
    double v = PyFloat_AsDouble(key.ptr());
    // repr would give "nan" and "inf", which differ from the spellings Python's json module
    // writes, so these values are handled apart.
    if (std::isnan(v)) out = "NaN";
    else if (std::isinf(v)) out = v > 0 ? "Infinity" : "-Infinity";
    else out = py::repr(key);
    return true;
  }
  if (key.is_none()) {
    out = "null";
    return true;
  }
  return false;
}

// Keys that a restored dictionary may have held before a JSON round trip:
// the keys of the value the attribute holds now (set by the constructor) and
// the class labels.
struct KeyCandidates {
  py::dict by_text;   // JSON text form -> original key
  py::set texts;      // candidates that are text themselves
  // Numpy scalars become plain values first, so a label numpy.int64(1) is offered as the key 1. If
  // two candidates share one text form, the first one added wins. Keys with no JSON text form,
  // such as tuples, are left out.
  void add(py::handle key) {
    py::object k = to_python_obj(key);
    if (PyUnicode_Check(k.ptr())) {
      texts.add(k);
      return;
    }
    std::string t;
    if (json_key_text(k, t) && !by_text.contains(py::str(t))) by_text[py::str(t)] = k;
  }
  // Keys from each nesting level go into one flat pool; the level a key came from is not
  // remembered. Values that are not dictionaries add nothing.
  void add_keys_of(py::handle v) {
    if (!PyDict_Check(v.ptr())) return;
    for (auto item : py::reinterpret_borrow<py::dict>(v)) {
      add(item.first);
      add_keys_of(item.second);
    }
  }
  void add_labels(py::handle labels) {
    if (labels.is_none()) return;
    // ravel lets a single scalar label pass as well, and tolist yields plain Python values that
    // can serve as dictionary keys.
    py::object lst = vm::numpy().attr(VM_NAME("asarray"))(labels).attr(VM_NAME("ravel"))().attr(VM_NAME("tolist"))();
    for (auto v : lst) add(v);
  }
};

// The dictionary with text keys turned back into the candidate keys they stand
// for, through nested dictionaries.
py::object restore_keys(py::handle v, const KeyCandidates& c) {
  // Only dictionaries are walked. A list comes back as it is, so a dictionary inside a list keeps
  // its text keys.
  if (!PyDict_Check(v.ptr())) return py::reinterpret_borrow<py::object>(v);
  py::dict out;
  for (auto item : py::reinterpret_borrow<py::dict>(v)) {
    py::object key = py::reinterpret_borrow<py::object>(item.first);
    // A key is changed only when it is text, is not a known text key, and matches a candidate's
    // text form. With the labels 1 and 2, "1" becomes 1; if "1" is itself a candidate, it stays
    // text because the two cannot be told apart.
    if (PyUnicode_Check(key.ptr()) && !c.texts.contains(key) && c.by_text.contains(key))
      key = c.by_text[key];
    out[key] = restore_keys(item.second, c);
  }
  return std::move(out);
}

// Lists (as the list form writes arrays) back to arrays, through dictionaries.
py::object lists_to_arrays(py::handle v) {
  if (PyDict_Check(v.ptr())) {
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(v))
      out[item.first] = lists_to_arrays(item.second);
    return std::move(out);
  }
  if (PyList_Check(v.ptr())) {
    py::object arr = vm::numpy().attr(VM_NAME("asarray"))(v);
    // A list that numpy can hold only as objects, such as [None, 1], stays a list; a numeric or
    // text list becomes an array.
    if (py::str(arr.attr(VM_NAME("dtype")).attr(VM_NAME("kind"))).cast<std::string>() != "O") return arr;
  }
  return py::reinterpret_borrow<py::object>(v);
}

// Gives the positions at which the per-row arrays must be read for the sampled rows, in the order
// of idxs and with its repeats. Those are the entries of _selected_pos after a cut, and idxs
// itself while the arrays still hold every row. Code that reads sensitivities, y_encoded or
// _build_y for the sample must go through here, since after a cut idxs would point at wrong rows
// or past the end.
py::object selected_positions(py::object self) {
  py::object sel = attr_or_none(self, VM_NAME("_selected_pos"));
  if (!sel.is_none()) return sel;
  py::object idxs = attr_or_none(self, VM_NAME("idxs"));
  if (idxs.is_none()) vm::raise(PyExc_ValueError, "The coreset holds no sample yet");
  return vm::numpy().attr(VM_NAME("asarray"))(idxs, "dtype"_a = "int64");
}

// None passes through, so optional records such as _build_w can be cut without a test at each
// call.
py::object cut(py::object arr, py::object kept) {
  if (arr.is_none()) return arr;
  return vm::rows::take(vm::numpy().attr(VM_NAME("asarray"))(arr), kept);
}

// Position of each value of `values` in the ascending int64 array `sorted`
// (its first position not below the value), computed in place of numpy's
// searchsorted: a short loop under the GIL where numpy would release and
// retake it.
py::object sorted_positions(py::object sorted, py::object values) {
  using I64 = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;
  I64 s = I64::ensure(sorted), v = I64::ensure(values);
  // ensure gives a null object when a conversion fails. Such input, or input that is not
  // one-dimensional, is left to numpy's searchsorted, which handles it or raises its own error.
  if (!s || !v || s.ndim() != 1 || v.ndim() != 1) {
    PyErr_Clear();
    return vm::numpy().attr(VM_NAME("searchsorted"))(sorted, values).attr(VM_NAME("astype"))("int64", "copy"_a = false);
  }
  const int64_t* ps = s.data();
  const int64_t* pv = v.data();
  const std::size_t ns = static_cast<std::size_t>(s.size()), nv = static_cast<std::size_t>(v.size());
  py::array_t<int64_t> out(static_cast<py::ssize_t>(nv));
  int64_t* po = out.mutable_data();
  // A value above every entry would get the position ns, one past the end. That cannot arise in
  // the two uses here, because `sorted` is made of the distinct entries of `values`.
  for (std::size_t i = 0; i < nv; ++i) po[i] = std::lower_bound(ps, ps + ns, pv[i]) - ps;
  return std::move(out);
}

// Keep only the sampled rows (ascending position) of the per-row arrays.
void keep_selected_rows(py::object self) {
  py::object np = vm::numpy();
  py::object idxs = np.attr(VM_NAME("asarray"))(self.attr(VM_NAME("idxs")), "dtype"_a = "int64");
  // unique sorts and drops repeats, so a row drawn twice is stored once. With idxs [7, 2, 7], kept
  // is [2, 7], each per-row array shrinks to those two rows, and _selected_pos becomes [1, 0, 1].
  // idxs itself keeps the original row numbers.
  py::object kept = vm::unique(idxs);
  self.attr(VM_NAME("sensitivities")) = cut(self.attr(VM_NAME("sensitivities")), kept);
  self.attr(VM_NAME("y_encoded")) = cut(attr_or_none(self, VM_NAME("y_encoded")), kept);
  self.attr(VM_NAME("_build_w")) = cut(attr_or_none(self, VM_NAME("_build_w")), kept);
  self.attr(VM_NAME("_build_y")) = cut(attr_or_none(self, VM_NAME("_build_y")), kept);
  // A _selected_pos that is not None also marks the arrays as cut, and to_dict relies on that to
  // avoid cutting again. Running this function twice on one build would index the shortened arrays
  // with original row numbers.
  self.attr(VM_NAME("_selected_pos")) = sorted_positions(kept, idxs);
}

// Steps shared by build and rebuild before the sensitivities.
// Whether `obj` is a numpy ndarray itself (not a subclass), which
// numpy.asarray hands back as it is.
bool exact_ndarray(py::handle obj) {
  // The reference is released on purpose and never dropped, so no destructor runs on it while the
  // interpreter shuts down. Comparing exact types keeps out subclasses such as numpy.matrix, whose
  // ravel stays two-dimensional.
  static PyObject* const ndarray =
      py::object(vm::numpy().attr(VM_NAME("ndarray"))).release().ptr();  // kept for the process
  return Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(ndarray);
}

// numpy.asarray(obj), without the call for an ndarray.
py::object as_ndarray(py::handle obj) {
  // Hands back the same object, not a copy, so what is stored from it may share memory with the
  // caller's array.
  if (exact_ndarray(obj)) return py::reinterpret_borrow<py::object>(obj);
  return vm::numpy().attr(VM_NAME("asarray"))(obj);
}

// Replaces the state tied to the previous rows: row count, sample keywords, labels, weights,
// targets and selected positions. It must run before the sensitivities are computed, because a
// subclass may set its own labels in `sensitivity` and a later reset would wipe them. The old
// sensitivities, idxs and weights stay in place until later steps overwrite them.
void start_build(py::object self, py::object X, py::object y, py::object w,
                 py::object coreset_size, py::dict sample_kwargs) {
  py::object np = vm::numpy();
  std::size_t n = n_rows(X);
  self.attr(VM_NAME("n_samples")) = py::int_(n);
  // coreset_size goes into the stored copy only; the dictionary passed in stays as it was, since
  // build and rebuild still read the sampling keywords from it.
  py::dict kw = copy_dict(sample_kwargs);
  kw["coreset_size"] = coreset_size;
  self.attr(VM_NAME("sample_kwargs")) = kw;
  bool classification = truthy(self.attr(VM_NAME("is_classification")));
  if (classification && !y.is_none()) {
    // Gives the sorted distinct labels and, per row, the position of its label among them: y =
    // ["b", "a", "b"] stores classes_ ["a", "b"] and y_encoded [1, 0, 1].
    py::tuple u = vm::unique(as_ndarray(y).attr(VM_NAME("ravel"))(), true);
    self.attr(VM_NAME("classes_")) = u[0];
    // The inverse is a fresh array: no copy needed to own it.
    self.attr(VM_NAME("y_encoded")) = u[1].attr(VM_NAME("ravel"))().attr(VM_NAME("astype"))("int64", "copy"_a = false);
  } else {
    // Labels of earlier rows never survive a new build; a subclass that
    // makes its own labels sets them in its sensitivity.
    self.attr(VM_NAME("classes_")) = py::none();
    self.attr(VM_NAME("y_encoded")) = py::none();
  }
  if (w.is_none()) {
    self.attr(VM_NAME("_build_w")) = py::none();
  } else {
    // An ndarray of float64 is what numpy.asarray(w, dtype=float64) gives back.
    const bool f64 = exact_ndarray(w) &&
                     py::reinterpret_borrow<py::array>(w).dtype().is(py::dtype::of<double>());
    // For a contiguous array ravel returns a view, so _build_w can share memory with the w the
    // caller passed.
    py::object wa = (f64 ? py::object(w) : py::object(np.attr(VM_NAME("asarray"))(w, "dtype"_a = "float64")))
                        .attr(VM_NAME("ravel"))();
    // The length is compared after flattening, so a single column of n weights is accepted as
    // well.
    if (static_cast<std::size_t>(py::len(wa)) != n)
      vm::raise(PyExc_ValueError, "w must hold one weight per row of X");
    self.attr(VM_NAME("_build_w")) = wa;
  }
  // For classification the targets can be rebuilt from classes_ and y_encoded, so they are not
  // kept a second time.
  self.attr(VM_NAME("_build_y")) =
      (classification || y.is_none()) ? py::object(py::none()) : as_ndarray(y);
  // The arrays of the new build cover every row again; positions left over from an earlier cut
  // would make selected_positions read the wrong entries.
  self.attr(VM_NAME("_selected_pos")) = py::none();
}

// `stored`: the sample's indexes and weights are already the instance's
// (the native road set them).
py::tuple finish_build(py::object self, py::object result, bool stored = false) {
  // The conversion to a tuple lets a subclass's `sample` return some other sequence of two, such
  // as a list.
  py::tuple res = py::reinterpret_borrow<py::object>(result);
  if (py::len(res) != 2) vm::raise(PyExc_ValueError, "sample must return (indexes, weights)");
  if (!stored) {
    self.attr(VM_NAME("idxs")) = res[0];
    self.attr(VM_NAME("w")) = res[1];
    // w and weights refer to the same object, so changing one in place changes the other.
    self.attr(VM_NAME("weights")) = res[1];
  }
  // An empty sample keeps every row (callers may then select a row themselves).
  if (truthy(self.attr(VM_NAME("keep_selected_only"))) && !self.attr(VM_NAME("sensitivities")).is_none() &&
      py::len(res[0]) > 0)
    keep_selected_rows(self);
  // The indexes returned are still row numbers of X, even when the per-row arrays have just been
  // cut.
  return py::make_tuple(res[0], res[1]);
}

// Calls `sample` through the instance, so a subclass's own version is used. The two explicit
// arguments overwrite entries of the same name in the copied keywords.
py::object call_sample(py::object self, py::object coreset_size, py::object fair,
                       py::dict sample_kwargs, py::object random_state) {
  py::dict kw = copy_dict(sample_kwargs);
  kw["coreset_size"] = coreset_size;
  kw["fair"] = fair;
  // Left out when None, so that `sample` applies its own default. build passes None here, and a
  // random_state given among its extra keywords therefore survives in kw.
  if (!random_state.is_none()) kw["random_state"] = random_state;
  return self.attr(VM_NAME("sample"))(**kw);
}

// Whether `obj` is a numpy Generator (the class read once).
bool is_generator(py::handle obj) {
  static PyObject* const generator =
      py::object(vm::numpy().attr(VM_NAME("random")).attr(VM_NAME("Generator"))).release().ptr();  // kept for the process
  // A result of -1 means the check itself raised, so the Python error is passed on instead of
  // being read as a yes or no.
  const int r = PyObject_IsInstance(obj.ptr(), generator);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// The returned reference is never dropped, because the callers hold these strings in function
// statics.
PyObject* interned(const char* name) {
  PyObject* s = PyUnicode_InternFromString(name);
  if (!s) throw py::error_already_set();
  return s;  // kept for the process
}

// The native sensitivity the instance's class offers (see
// offer_native_sensitivity), when the instance still computes and draws with
// the steps the class offered it for (a subclass, a class or an instance that
// replaces compute_sensitivities, sensitivity or sample keeps its own); null
// otherwise, and when the instance's `_native_build` is false.
const vm::coreset::NativeSensitivity* native_road(py::handle self) {
  static PyObject* const key = interned("_native_sensitivity");
  static PyObject* const names[] = {interned("compute_sensitivities"), interned("sensitivity"),
                                    interned("sample")};
  static PyObject* const off_switch = interned("_native_build");
  PyTypeObject* t = Py_TYPE(self.ptr());
  // _PyType_Lookup walks the class and its bases without running descriptors, returns a borrowed
  // reference and gives null for a missing name. The raw functions it finds can thus be compared
  // by identity further down.
  PyObject* entry = _PyType_Lookup(t, key);
  // The entry holds the capsule, followed by the class's compute_sensitivities, sensitivity and
  // sample, in the same order as names. Any other shape counts as no offer.
  if (!entry || !PyTuple_CheckExact(entry) || PyTuple_GET_SIZE(entry) != 4) return nullptr;
  PyObject* cap = PyTuple_GET_ITEM(entry, 0);
  // IsValid also checks the capsule's name, so the GetPointer call at the end asks for a pointer
  // already known to be there.
  if (!PyCapsule_IsValid(cap, vm::coreset::kNativeSensitivityCapsule)) return nullptr;
  // The offer is inherited along with the class attribute, but a subclass that overrides `sample`,
  // for example, makes this lookup find another object, and the build then goes through its Python
  // methods.
  for (Py_ssize_t i = 0; i < 3; ++i)
    if (_PyType_Lookup(t, names[i]) != PyTuple_GET_ITEM(entry, i + 1)) return nullptr;
  // A method assigned on a single instance is not seen by the class lookup, so the instance
  // dictionary is searched as well.
  PyObject** dict = _PyObject_GetDictPtr(self.ptr());
  if (dict && *dict) {
    for (PyObject* name : names)
      if (PyDict_GetItemWithError(*dict, name)) return nullptr;
    PyObject* off = PyDict_GetItemWithError(*dict, off_switch);
    // A null from PyDict_GetItemWithError means either a missing key or an error; only this test
    // tells them apart.
    if (PyErr_Occurred()) throw py::error_already_set();
    if (off) {
      const int on = PyObject_IsTrue(off);
      if (on < 0) throw py::error_already_set();
      if (!on) return nullptr;
    }
  }
  // The pointer belongs to the capsule held by the class attribute. Callers use it during the call
  // and must not free it.
  return static_cast<const vm::coreset::NativeSensitivity*>(
      PyCapsule_GetPointer(cap, vm::coreset::kNativeSensitivityCapsule));
}

// unique: the index-array primitive of velmora.core.tiskwold when it can be
// imported, numpy's otherwise.
py::object unique(py::object values, py::object return_counts) {
  py::object impl;
  try {
    impl = py::module_::import("velmora.core.tiskwold").attr(VM_NAME("unique"));
  } catch (py::error_already_set& e) {
    // Only a failed import or a missing attribute leads to the numpy fallback; any other error
    // raised while the module loads is passed on.
    if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
  }
  if (impl) return impl(values, "return_counts"_a = return_counts);
  return vm::numpy().attr(VM_NAME("unique"))(values, "return_counts"_a = truthy(return_counts));
}

}  // namespace

VM_MODULE(_base, m) {
  m.doc() = "The base class of every coreset class, and `unique`.";
  m.def("unique", &unique, py::arg("values"), py::arg("return_counts") = false,
        "Sorted distinct values (and their counts when asked).");

  vm::ClassBuilder cb(m, "CoresetBase", py::tuple(),
                      "Base of every coreset class: sensitivities, sampling, state.");
  // A subclass sets this to "classification" to have the constructor set is_classification, which
  // makes start_build encode the labels.
  cb.attr("_coreset_type", py::str("unsupervised"));
  cb.attr("_possible_sensitivities", py::list());
  cb.attr("_possible_estimators", py::list());
  // build calls `union` only for an algorithm listed here, so a class that adds an entry must also
  // define `union`; the base version raises.
  cb.attr("_possible_unions", py::list());
  // Asked by the coreset tree: whether sparse features are densified for the
  // class, and whether its "unified" algorithm takes the "cleaning" solver in
  // a tree optimized for cleaning.
  cb.attr("_dense_features_only", py::bool_(false));
  cb.attr("_unified_cleaning_solver", py::bool_(false));

  cb.def_init(
      [](py::object self, py::object coreset_size, py::object replace, py::object random_state,
         py::object det_weights_behaviour, py::object deterministic_size) {
        vm::check_str("det_weights_behaviour", det_weights_behaviour);
        // The test is for a real Python float, so an int such as 1 is refused like any other type;
        // None and a dictionary are let through.
        if (!deterministic_size.is_none() && !PyFloat_Check(deterministic_size.ptr()) &&
            !PyDict_Check(deterministic_size.ptr()))
          vm::raise_arg_type("deterministic_size", "float", deterministic_size);
        self.attr(VM_NAME("random_state")) = to_generator(random_state);
        self.attr(VM_NAME("det_weights_behaviour")) = det_weights_behaviour;
        self.attr(VM_NAME("deterministic_size")) = deterministic_size;
        self.attr(VM_NAME("coreset_size")) = coreset_size;
        self.attr(VM_NAME("replace")) = replace;
        // Later steps read several of these attributes without a fallback: finish_build needs
        // keep_selected_only and sensitivities, start_build needs is_classification. A subclass
        // with its own constructor must therefore call this one before anything is built.
        self.attr(VM_NAME("n_samples")) = py::none();
        self.attr(VM_NAME("sample_kwargs")) = py::dict();
        self.attr(VM_NAME("sensitivities")) = py::none();
        self.attr(VM_NAME("idxs")) = py::none();
        self.attr(VM_NAME("w")) = py::none();
        self.attr(VM_NAME("weights")) = py::none();
        self.attr(VM_NAME("safe_mode")) = py::bool_(false);
        self.attr(VM_NAME("keep_selected_only")) = py::bool_(false);
        self.attr(VM_NAME("enable_estimation")) = py::bool_(false);
        self.attr(VM_NAME("estimation_params_")) = py::none();
        self.attr(VM_NAME("_estimation_algorithm_used")) = py::none();
        self.attr(VM_NAME("y_encoded")) = py::none();
        self.attr(VM_NAME("classes_")) = py::none();
        self.attr(VM_NAME("_build_w")) = py::none();
        self.attr(VM_NAME("_build_y")) = py::none();
        self.attr(VM_NAME("_selected_pos")) = py::none();
        // Read from the class, not the instance, and only once, so changing _coreset_type later
        // does not affect an existing object.
        py::object ctype = py::getattr(py::type::of(self), VM_NAME("_coreset_type"), py::none());
        self.attr(VM_NAME("is_classification")) =
            py::bool_(!ctype.is_none() && ctype.equal(py::str("classification")));
      },
      py::arg("coreset_size") = py::none(), py::arg("replace") = true, py::kw_only(),
      py::arg("random_state") = py::none(), py::arg("det_weights_behaviour") = "auto",
      py::arg("deterministic_size") = py::none());

  // The base constructor does not set _algorithm, so this is None until a subclass or a restored
  // state provides it.
  cb.def_property_readonly(
      "algorithm", [](py::object self) { return attr_or_none(self, VM_NAME("_algorithm")); },
      "The sensitivity algorithm of the coreset.");

  cb.def(
      "sensitivity",
      [](py::object self, py::object, py::object, py::object) -> py::object {
        vm::raise(PyExc_NotImplementedError,
                  vm::type_name(self) + " does not define sensitivity(X, y, w)");
      },
      py::arg("X"), py::arg("y") = py::none(), py::arg("w") = py::none(),
      "One sensitivity per row of X; every coreset class defines its own.");

  cb.def(
      "compute_sensitivities",
      [](py::object self, py::object X, py::object y, py::object w) {
        // The arguments go by position, so an overriding `sensitivity` must keep the order X, y,
        // w. Its result may be any array-like, which is stored as float64.
        py::object s = self.attr(VM_NAME("sensitivity"))(X, y, w);
        self.attr(VM_NAME("sensitivities")) = vm::numpy().attr(VM_NAME("asarray"))(s, "dtype"_a = "float64");
        return self;
      },
      py::arg("X"), py::arg("y") = py::none(), py::arg("w") = py::none(),
      "Computes and stores the sensitivities of the rows; returns self.");

  // After start_build, the sensitivities come from one of three places: new_state when it fits the
  // rows, the native step when the class offers it, or compute_sensitivities. The native step also
  // draws the sample; the other two go on to an optional union and then to `sample`. finish_build
  // closes each road by storing the result and cutting the arrays if asked.
  cb.def(
      "build",
      [](py::object self, py::object X, py::object y, py::object w, py::object coreset_size,
         py::object new_state, py::object fair, py::object from_coresets, py::kwargs kwargs) {
        if (X.is_none()) vm::raise(PyExc_ValueError, "build needs the rows X");
        // The keywords are a new dictionary of this call: nothing else holds it.
        py::dict sample_kwargs = kwargs;
        start_build(self, X, y, w, coreset_size, sample_kwargs);
        std::size_t n = n_rows(X);
        bool restored = false;
        if (!new_state.is_none()) {
          vm::check_dict("new_state", new_state);
          py::dict st = py::reinterpret_borrow<py::dict>(new_state);
          py::object s = st.attr(VM_NAME("get"))("sensitivities");
          // The stored sensitivities are used only when there is one per row of X. A state without
          // them, or with another count, is passed over without an error and they are computed
          // anew.
          if (!s.is_none() && static_cast<std::size_t>(py::len(s)) == n) {
            py::dict part;
            // Only sensitivities, estimation information and subclass keys are taken over. Other
            // base keys, such as idxs, weights, n_samples or random_state, belong to the earlier
            // build and would overwrite what start_build has just set.
            for (auto item : st) {
              std::string key = py::str(item.first);
              bool base_key = false;
              for (const char* b : kBaseKeys) base_key = base_key || key == b;
              if (!base_key || key == "sensitivities" || key == "estimation_params_" ||
                  key == "_estimation_algorithm_used")
                part[item.first] = item.second;
            }
            // Labels made together with the sensitivities (by a subclass's
            // sensitivity) come back with them unless build made its own.
            py::object ye = st.attr(VM_NAME("get"))("y_encoded");
            if (attr_or_none(self, VM_NAME("y_encoded")).is_none() && !ye.is_none() &&
                static_cast<std::size_t>(py::len(ye)) == n) {
              // Codes and classes_ must travel together, because each code is a position in
              // classes_.
              part["y_encoded"] = ye;
              part["classes_"] = st.attr(VM_NAME("get"))("classes_");
            }
            self.attr(VM_NAME("set_state"))(part);
            restored = true;
          }
        }
        // The native step computes and draws in one go, which leaves no place for the `union` that
        // has to run between the two. It is therefore skipped when other coresets are given and
        // estimation is enabled.
        if (!restored && (from_coresets.is_none() || !truthy(self.attr(VM_NAME("enable_estimation"))))) {
          // Sensitivities and draw in one native step when the class offers it.
          if (const auto* ns = native_road(self)) {
            SampleArgs a;
            py::object res;
            // If either this call or native_build returns false, control falls through to
            // compute_sensitivities and `sample` below.
            if (sample_args_of(sample_kwargs, a)) {
              a.coreset_size = coreset_size;
              if (native_build(self, *ns, X, y, w, a, res)) return finish_build(self, res, true);
            }
          }
        }
        if (!restored) self.attr(VM_NAME("compute_sensitivities"))("X"_a = X, "y"_a = y, "w"_a = w);
        if (!from_coresets.is_none() && truthy(self.attr(VM_NAME("enable_estimation")))) {
          py::object alg = self.attr(VM_NAME("algorithm"));
          py::object unions = py::getattr(self, VM_NAME("_possible_unions"), py::list());
          // Runs before the draw, so whatever a subclass's `union` changes on the instance is
          // already in place when `sample` is called. An algorithm without union support is
          // skipped silently.
          if (!alg.is_none() && unions.contains(alg)) self.attr(VM_NAME("union"))(from_coresets);
        }
        py::object res = call_sample(self, coreset_size, fair, sample_kwargs, py::none());
        return finish_build(self, res);
      },
      py::arg("X") = py::none(), py::arg("y") = py::none(), py::arg("w") = py::none(),
      py::arg("coreset_size") = py::none(), py::arg("new_state") = py::none(),
      py::arg("fair") = py::none(), py::arg("from_coresets") = py::none(),
      "Computes the sensitivities (or takes them from new_state) and samples the coreset; returns (indexes, weights).");

  // Follows the same path as build but takes no sensitivities from a state, does no union, and can
  // draw with a generator supplied for this one call.
  cb.def(
      "rebuild",
      [](py::object self, py::object X, py::object y, py::object w, py::object new_state,
         py::object idxs_removed, py::object coreset_size, py::object fair,
         py::object random_state, py::kwargs kwargs) {
        (void)new_state;  // sensitivities are always recomputed on the rows now given
        if (X.is_none()) vm::raise(PyExc_ValueError, "rebuild needs the rows X");
        // The keywords are a new dictionary of this call: nothing else holds it.
        py::dict sample_kwargs = kwargs;
        // Recorded before the sensitivities, so a subclass's `sensitivity` can read it. No rows
        // are dropped here: X, y and w are used exactly as given.
        self.attr(VM_NAME("idxs_removed_")) = idxs_removed;
        start_build(self, X, y, w, coreset_size, sample_kwargs);
        // Only a ready numpy Generator is handed on; anything else, an int seed included, counts
        // as not given.
        py::object gen = is_generator(random_state) ? random_state : py::object(py::none());
        if (const auto* ns = native_road(self)) {
          // The keywords of the sample call (coreset_size, fair and
          // random_state cannot be among the collected ones).
          SampleArgs a;
          py::object res;
          if (sample_args_of(sample_kwargs, a)) {
            a.coreset_size = coreset_size;
            if (!gen.is_none()) a.random_state = gen;
            // As in build, a false result leads on to the Python methods below, while true means
            // the indexes and weights are already stored on the instance.
            if (native_build(self, *ns, X, y, w, a, res)) return finish_build(self, res, true);
          }
        }
        self.attr(VM_NAME("compute_sensitivities"))("X"_a = X, "y"_a = y, "w"_a = w);
        py::object res = call_sample(self, coreset_size, fair, sample_kwargs, gen);
        return finish_build(self, res);
      },
      py::arg("X") = py::none(), py::arg("y") = py::none(), py::arg("w") = py::none(),
      py::arg("new_state") = py::none(), py::arg("idxs_removed") = py::none(),
      py::arg("coreset_size") = py::none(), py::arg("fair") = py::none(),
      py::arg("random_state") = py::none(),
      "Recomputes the sensitivities on the rows now given (after removals) and samples again; returns (indexes, weights).");

  cb.def(
      "sample",
      [](py::object self, py::object X, py::object w, py::object replace,
         py::object coreset_size, py::object deterministic_size, py::object keep_duplicates,
         py::object sum_to_previous, py::object order, py::object det_weights_behaviour,
         py::object sample_all, py::object class_size, py::object minimum_size,
         py::object class_weight, py::object fair, py::object random_state,
         py::object as_classification, py::kwargs ignored) {
        (void)fair;
        (void)ignored;
        // fair and unknown keywords are accepted but have no effect here. build and rebuild pass
        // fair to whichever `sample` the class has, so the parameter must stay in the signature.
        SampleArgs a;
        a.X = X;
        a.w = w;
        a.replace = replace;
        a.coreset_size = coreset_size;
        a.deterministic_size = deterministic_size;
        a.keep_duplicates = truthy(keep_duplicates);
        a.sum_to_previous = truthy(sum_to_previous);
        a.order = order;
        a.det_weights_behaviour = det_weights_behaviour;
        a.sample_all = sample_all;
        a.class_size = class_size;
        a.minimum_size = minimum_size;
        a.class_weight = class_weight;
        a.random_state = random_state;
        a.as_classification = as_classification;
        return vm::coreset_base::sample(self, a);
      },
      py::arg("X") = py::none(), py::kw_only(), py::arg("w") = py::none(),
      py::arg("replace") = py::none(), py::arg("coreset_size") = py::none(),
      py::arg("deterministic_size") = py::none(), py::arg("keep_duplicates") = false,
      py::arg("sum_to_previous") = false, py::arg("order") = "sort",
      py::arg("det_weights_behaviour") = py::none(), py::arg("sample_all") = py::none(),
      py::arg("class_size") = py::none(), py::arg("minimum_size") = py::none(),
      py::arg("class_weight") = py::none(), py::arg("fair") = py::none(),
      py::arg("random_state") = py::none(), py::arg("as_classification") = py::none(),
      "Draws the coreset rows by sensitivity; returns (indexes, weights).");

  // Before the first sample both entries are None; no error is raised.
  cb.def("get_index_weights", [](py::object self) {
    return py::make_tuple(attr_or_none(self, VM_NAME("idxs")), attr_or_none(self, VM_NAME("weights")));
  }, "The sampled row indexes and their weights, as a tuple.");

  cb.def("_decode_classes", [](py::object self, py::object encoded) -> py::object {
    py::object np = vm::numpy();
    py::object classes = attr_or_none(self, VM_NAME("classes_"));
    // Without classes_ the codes come back as they are. With classes_ ["a", "b"], the codes [1, 0]
    // become ["b", "a"].
    if (classes.is_none()) return np.attr(VM_NAME("asarray"))(encoded);
    return np.attr(VM_NAME("asarray"))(classes)[np.attr(VM_NAME("asarray"))(encoded, "dtype"_a = "int64")];
  }, py::arg("encoded"));

  cb.def("get_y_decoded_selected", [](py::object self) -> py::object {
    // The result follows the order of idxs and repeats a target for each repeated draw. Before any
    // sample this call raises a ValueError.
    py::object sel = selected_positions(self);
    py::object y_enc = attr_or_none(self, VM_NAME("y_encoded"));
    if (truthy(self.attr(VM_NAME("is_classification"))) && !y_enc.is_none())
      return self.attr(VM_NAME("_decode_classes"))(vm::numpy().attr(VM_NAME("asarray"))(y_enc)[sel]);
    // Reached for targets that are not classes, or when no labels were encoded. A build without y
    // gives None instead of an error.
    py::object y = attr_or_none(self, VM_NAME("_build_y"));
    if (y.is_none()) return py::none();
    return vm::numpy().attr(VM_NAME("asarray"))(y)[sel];
  }, "The targets of the sampled rows, decoded to the original labels for classification.");

  cb.def("get_sensitivities_selected", [](py::object self) -> py::object {
    py::object s = attr_or_none(self, VM_NAME("sensitivities"));
    if (s.is_none()) vm::raise(PyExc_ValueError, "Sensitivities are not computed");
    // selected_positions makes this work both while the sensitivities cover every row and after
    // they were cut to the selected ones.
    return vm::numpy().attr(VM_NAME("asarray"))(s)[selected_positions(self)];
  }, "The sensitivities of the sampled rows.");

  cb.def("get_cleaning_samples",
         [](py::object self, py::object size, py::object class_size, py::object sample_all) {
           return cleaning_samples(self, size, class_size, sample_all);
         },
         py::arg("size") = py::none(), py::arg("class_size") = py::none(),
         py::arg("sample_all") = py::none(),
         "The rows with the highest sensitivities (most worth checking by hand), as (indexes, sensitivities).");

  // Reached only when a class lists its algorithm in _possible_unions, or is asked directly,
  // without defining its own `union`.
  cb.def("union", [](py::object self, py::object) -> py::object {
    std::string alg = py::str(self.attr(VM_NAME("algorithm")));
    vm::raise(PyExc_NotImplementedError, "union for " + alg + " does not exist yet");
  }, py::arg("coresets"),
         "Merges the estimation information of other coresets into this one; returns self.");

  // The switch is tested before the data, so the message tells a coreset with estimation turned
  // off from one that has it on but holds nothing yet.
  cb.def("_check_estimation_requirements", [](py::object self) {
    if (!truthy(py::getattr(self, VM_NAME("enable_estimation"), py::bool_(false))))
      vm::raise(PyExc_ValueError,
                "Estimation is not enabled for this coreset (enable_estimation is False)");
    if (attr_or_none(self, VM_NAME("estimation_params_")).is_none())
      vm::raise(PyExc_ValueError, "This coreset holds no estimation information");
  });

  cb.def("w_dot_X", [](py::object self, py::object X, py::object y, py::object w) -> py::object {
    (void)self;
    (void)y;  // the method always returns the weighted matrix alone
    // Returns the caller's own X, not a copy, so changing the result in place would change the
    // input.
    if (w.is_none()) return X;
    return vm::import_attr("velmora.core.coreset.common", "w_dot_X")(X, "w"_a = w);
  }, py::arg("X") = py::none(), py::arg("y") = py::none(), py::arg("w") = py::none(),
         "X with every row scaled by its weight (X itself without weights).");

  // Collects the state under the attribute names that set_state writes back. The constructor
  // settings coreset_size, replace, det_weights_behaviour and deterministic_size are not written
  // as keys of their own, so from_dict needs them again as keywords.
  cb.def(
      "to_dict",
      [](py::object self, bool with_important, bool to_list, bool sensi_only,
         bool use_keep_selected_only) {
        py::object np = vm::numpy();
        py::object sens = attr_or_none(self, VM_NAME("sensitivities"));
        py::object y_enc = attr_or_none(self, VM_NAME("y_encoded"));
        py::object bw = attr_or_none(self, VM_NAME("_build_w"));
        py::object by = attr_or_none(self, VM_NAME("_build_y"));
        py::object sel = attr_or_none(self, VM_NAME("_selected_pos"));
        py::object idxs = attr_or_none(self, VM_NAME("idxs"));
        py::object n_samples = attr_or_none(self, VM_NAME("n_samples"));
        // Selected rows only, when the per-row arrays still hold every row.
        if (use_keep_selected_only && truthy(py::getattr(self, VM_NAME("keep_selected_only"), py::bool_(false))) &&
            sel.is_none() && !idxs.is_none() && !sens.is_none() && !n_samples.is_none() &&
            vm::ssize(sens) == py::cast<py::ssize_t>(n_samples)) {
          // Does for the dictionary what keep_selected_rows does for the instance, but on local
          // variables, so the instance keeps its full arrays. For 10 rows and idxs [5, 2, 5], the
          // sensitivities written are those of rows 2 and 5, and _selected_pos is [1, 0, 1].
          py::object ia = np.attr(VM_NAME("asarray"))(idxs, "dtype"_a = "int64");
          py::object kept = vm::unique(ia);
          sens = cut(sens, kept);
          y_enc = cut(y_enc, kept);
          bw = cut(bw, kept);
          by = cut(by, kept);
          sel = sorted_positions(kept, ia);
        }
        py::dict d;
        if (sensi_only) {
          // The sensitivities are written here whatever with_important says; that flag counts only
          // for the full form.
          d["sensitivities"] = sens;
        } else {
          d["_algorithm"] = attr_or_none(self, VM_NAME("_algorithm"));
          // A dictionary without them cannot serve as new_state to skip the computation in build,
          // and set_state then leaves the instance's current sensitivities as they are.
          if (with_important) d["sensitivities"] = sens;
          d["idxs"] = idxs;
          d["w"] = attr_or_none(self, VM_NAME("w"));
          d["weights"] = attr_or_none(self, VM_NAME("weights"));
          d["n_samples"] = n_samples;
          d["sample_kwargs"] = attr_or_none(self, VM_NAME("sample_kwargs"));
          d["y_encoded"] = y_enc;
          d["classes_"] = attr_or_none(self, VM_NAME("classes_"));
        }
        d["enable_estimation"] = attr_or_none(self, VM_NAME("enable_estimation"));
        d["estimation_params_"] = attr_or_none(self, VM_NAME("estimation_params_"));
        d["_estimation_algorithm_used"] = attr_or_none(self, VM_NAME("_estimation_algorithm_used"));
        if (!sensi_only) {
          d["sensitivity_kwargs"] = attr_or_none(self, VM_NAME("sensitivity_kwargs"));
          d["safe_mode"] = attr_or_none(self, VM_NAME("safe_mode"));
          d["keep_selected_only"] = attr_or_none(self, VM_NAME("keep_selected_only"));
          py::object rs = attr_or_none(self, VM_NAME("random_state"));
          py::object bg = rs.is_none() ? py::object(py::none()) : py::getattr(rs, VM_NAME("bit_generator"), py::none());
          // A generator has no JSON form, so the state dictionary of its bit generator is stored;
          // generator_from_state turns that back into a generator.
          d["random_state"] = bg.is_none() ? py::object(py::none()) : py::object(bg.attr(VM_NAME("state")));
          d["_build_w"] = bw;
          d["_build_y"] = by;
          d["_selected_pos"] = sel;
        }
        // Without to_list, values such as idxs and sample_kwargs are the instance's own objects,
        // so editing them in the result changes the coreset.
        if (to_list) return py::reinterpret_borrow<py::dict>(to_python_obj(d));
        return d;
      },
      py::arg("with_important") = true, py::arg("to_list") = true,
      py::arg("sensi_only") = false, py::arg("use_keep_selected_only") = true,
      "The coreset's dictionary form (JSON-ready with to_list).");

  // Sets only the attributes named in the dictionary and leaves the others as they are. Items are
  // applied one by one, so an error partway leaves the earlier ones already changed.
  cb.def("set_state", [](py::object self, py::object state_dict) {
    vm::check_dict("state_dict", state_dict);
    py::dict st = py::reinterpret_borrow<py::dict>(state_dict);
    // Class labels of the state (else of the instance): keys of settings and
    // estimation information that a JSON round trip turned into text.
    py::object labels = st.contains("classes_") ? py::object(st["classes_"])
                                                : attr_or_none(self, VM_NAME("classes_"));
    // The labels were picked before this loop, so restored keys do not depend on where classes_
    // stands in the dictionary.
    for (auto item : st) {
      vm::check_str("state_dict key", item.first);
      std::string key = py::str(item.first);
      py::object v = py::reinterpret_borrow<py::object>(item.second);
      if (key == "random_state") {
        // A dictionary is taken as a saved bit-generator state; any other value goes through the
        // same conversion as the constructor's argument.
        if (PyDict_Check(v.ptr())) v = generator_from_state(py::reinterpret_borrow<py::dict>(v));
        else v = to_generator(v);
      } else if (PyDict_Check(v.ptr())) {
        KeyCandidates c;
        // The candidates come from the value the attribute holds now and from the class labels.
        // With labels [0, 1], a stored sample_kwargs of {"class_weight": {"1": 2.0}} becomes
        // {"class_weight": {1: 2.0}}: "1" matches the label 1, while "class_weight" matches none
        // and stays text.
        c.add_keys_of(attr_or_none(self, key.c_str()));
        c.add_labels(labels);
        v = restore_keys(v, c);
        // Done only for the estimation information. In other dictionaries, such as sample_kwargs,
        // a list stays a list, since it may have been one from the start.
        if (key == "estimation_params_") v = lists_to_arrays(v);
      } else {
        v = as_array_for_key(key, v);
      }
      self.attr(item.first) = v;
    }
    return self;
  }, py::arg("state_dict"), "Restores attributes from a dictionary form; returns self.");

  cb.def_classmethod("from_dict", [](py::object cls, py::object state_dict, py::kwargs kwargs) {
    // The keywords go to the constructor first and the state is applied on top, so for an
    // attribute present in both the state wins. With None as the state, the result is simply a
    // newly constructed object.
    py::object obj = cls(**kwargs);
    return obj.attr(VM_NAME("set_state"))(state_dict.is_none() ? py::object(py::dict()) : state_dict);
  }, py::arg("state_dict") = py::none(),
         "A new coreset built with the keywords, restored from the dictionary form.");

  cb.def_staticmethod("_to_python_obj", [](py::object obj) { return to_python_obj(obj); },
                      py::arg("obj"));

  cb.finish();
}

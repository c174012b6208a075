// Base of the sensitivity estimators. It owns the sampling-ratio tables built
// from the sensitivities of rows already seen, the adjustment settings, the
// random state, and saving and loading through the estimators' dictionary
// form. Estimator files are JSON only (plain or gzip): nothing read from a file
// is ever evaluated, class keys that came back as text are parsed as numbers.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "interop/interop.hpp"
#include "kernels/ratio_tables.hpp"
#include "velmora/core/estimator/_estimator_common.hpp"

namespace py = pybind11;

namespace {

// save appends one of these to the full name it is given instead of replacing an extension, so
// "model.v2" becomes "model.v2.estimator.json". load tries the same two endings, so a change here
// must keep already written files findable.
const char* const kSuffixJson = ".estimator.json";
const char* const kSuffixGzip = ".estimator.json.gz";

using vm::estimator::deepcopy;
using vm::estimator::raise_expected_dict;

py::object to_python_obj(py::handle v) {
  return vm::import_attr("velmora.core.tiskwold", "_to_python_obj")(v);
}

// A numpy scalar label as the plain value it stands for.
py::object plain_label(py::handle k) {
  // numpy scalars carry item(), which gives the matching Python value; other labels pass through
  // unchanged. The json module refuses numpy integers, so a label kept as numpy.int64 would be a
  // problem in the tables.
  if (py::isinstance(k, vm::import_attr("numpy", "generic")))
    return k.attr("item")();
  return py::reinterpret_borrow<py::object>(k);
}

std::string str_of(py::handle v) { return py::str(v); }

// ---------------------------------------------------------------------------
// Class keys that a text format turned into strings.

bool ascii_digits(const std::string& s) {
  // Empty text is refused here, which is also what keeps a lone "-" or "." from counting as a
  // number once the sign or the dots are stripped.
  if (s.empty()) return false;
  for (char ch : s)
    if (ch < '0' || ch > '9') return false;
  return true;
}

// Digits only, apart from one optional leading minus sign.
bool signed_digits(const std::string& s) {
  return ascii_digits(!s.empty() && s[0] == '-' ? s.substr(1) : s);
}

// Numeric form of a text key (int, else float), or an empty object when the
// text is no number. Only int()/float() of checked digit texts: never eval.
py::object parse_numeric_key(const std::string& s) {
  // Python integers have no fixed width, so a long run of digits keeps its exact value. "-3" gives
  // the int -3, while "3.0" falls through to the float branch below.
  if (signed_digits(s)) return py::reinterpret_steal<py::object>(
      PyLong_FromString(s.c_str(), nullptr, 10));
  // Dots are dropped only to test the remaining characters; the conversion below still reads the
  // original text. "0.5" is tested as "05" and becomes 0.5. Exponent forms such as "1e5" fail the
  // test and stay text.
  std::string no_dots;
  for (char ch : s)
    if (ch != '.') no_dots.push_back(ch);
  if (signed_digits(no_dots)) {
    py::object f = py::reinterpret_steal<py::object>(
        PyFloat_FromString(py::str(s).ptr()));
    // Text with several dots, such as "1.2.3", passes the digit test but is refused by Python's
    // float conversion, and that ValueError goes on to the caller.
    if (!f) throw py::error_already_set();
    return f;
  }
  return py::object();
}

// The "history" dict is keyed by class: text keys that stand for a known class
// (or for a number, when no class list is at hand) get their numeric key back.
void restore_history_keys(py::dict data) {
  // Works in place on the caller's dict. Data without a history, or with one that is None, is left
  // as it is.
  if (!data.contains("history")) return;
  py::object hist = data["history"];
  if (!PyDict_Check(hist.ptr())) return;
  // Stays an empty object when the tables hold no class list. In that case each text key that
  // parses as a number is converted without a membership check.
  py::object classes;
  if (data.contains("sampling_ratios")) {
    py::object sr = data["sampling_ratios"];
    if (PyDict_Check(sr.ptr()) && sr.cast<py::dict>().contains("classes"))
      classes = sr["classes"];
  }
  py::dict h = hist.cast<py::dict>();
  // A copy of the keys, because the loop pops and inserts entries, and a dict must not change
  // while it is being iterated. The list also keeps each key alive after its entry is popped.
  py::list keys(h.attr("keys")());
  for (py::handle k : keys) {
    if (!vm::is_exact_str(k)) continue;
    // A class that really is the text "1" keeps its text key, so this test has to come before the
    // parsing.
    if (classes && PySequence_Contains(classes.ptr(), k.ptr()) == 1) continue;
    py::object c_ = parse_numeric_key(k.cast<std::string>());
    if (!c_) continue;
    if (classes) {
      // With classes [0, 1], the key "1" parses to 1, is found and replaces the text key; "7"
      // parses to 7, is not found and stays text. Membership goes by equality, so the int 1 also
      // matches a class stored as 1.0.
      int r = PySequence_Contains(classes.ptr(), c_.ptr());
      if (r < 0) throw py::error_already_set();
      if (r == 0) continue;
    }
    py::object value = h.attr("pop")(k);
    h[c_] = value;
  }
}

// ---------------------------------------------------------------------------
// Sampling-ratio tables.

// A percent of rows to keep: a real number (not a bool) in (0, 100].
double checked_percent(py::handle p, py::handle label) {
  // Python's bool is a subclass of int and complex numbers pass PyNumber_Check, so both need a
  // test of their own. The label serves only for the range error message.
  if (PyBool_Check(p.ptr()) || !PyNumber_Check(p.ptr()) || PyUnicode_Check(p.ptr()) ||
      PyComplex_Check(p.ptr()))
    vm::raise(PyExc_TypeError,
              "`percent` must be a number or a dict of numbers, found " + vm::repr(p));
  const double v = vm::as_f64(p);
  if (!std::isfinite(v) || v <= 0.0 || v > 100.0)
    vm::raise(PyExc_ValueError, "`percent` must be in (0, 100], found " + vm::repr(p) +
                                    " for class " + vm::repr(label));
  return v;
}

// 12 significant digits, so that the grid points come out as written
// (1 - 3 * 0.1 gives 0.7, not 0.7000000000000001) and compare equal.
double tidy(double v) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.12g", v);
  return std::strtod(buf, nullptr);
}

// Builds the percents around centre, ascending and without repeats. Centre 1, step 0.1 and 5 steps
// give the 11 points 0.5 to 1.5; centre 0.3 gives only the 8 points 0.1 to 0.8, since the rest are
// not above zero. The centre itself is always kept, so the grid is never empty.
std::vector<double> percent_grid(double centre, double step, long n_steps) {
  std::vector<double> grid;
  for (long k = -n_steps; k <= n_steps; ++k) {
    const double p = tidy(centre + static_cast<double>(k) * step);
    if (p > 0.0 && p <= 100.0) grid.push_back(p);
  }
  // A negative step produces the points in descending order, and a step of zero produces the same
  // point each time. Sorting first puts equal values side by side, which std::unique needs to
  // remove them.
  std::sort(grid.begin(), grid.end());
  grid.erase(std::unique(grid.begin(), grid.end()), grid.end());
  return grid;
}

// Returns three lists matched by index: entry i of classes owns row i of percents and row i of
// thresholds, and within a row each threshold belongs to the percent at the same position. Rows
// may differ in length between classes.
py::dict tables_from_sensitivities(py::object cls, py::object sensitivities_dict,
                                   py::object percent, py::object percent_step,
                                   py::object percent_n_steps, py::object /*random_state*/,
                                   py::object requires_classes) {
  // The tables are deterministic; the random state is accepted for the
  // callers' uniform signature.
  vm::check_dict("sensitivities_dict", sensitivities_dict);
  // An infinite or NaN step would empty the grid: even at k = 0 the product 0 * inf is NaN, which
  // fails the range test in percent_grid.
  const double step = vm::as_f64(percent_step);
  if (!std::isfinite(step))
    vm::raise(PyExc_ValueError, "`percent_step` must be finite, found " + vm::repr(percent_step));
  vm::check_int("percent_n_steps", percent_n_steps);
  const long n_steps = percent_n_steps.cast<long>();
  if (n_steps < 0)
    vm::raise(PyExc_ValueError,
              "`percent_n_steps` must be non-negative, found " + std::to_string(n_steps));
  const bool by_class = PyDict_Check(percent.ptr());
  // A single percent is checked before any array work, so a bad value fails early. Values in a
  // dict are checked in the loop, where their class is known.
  if (!by_class) checked_percent(percent, py::none());

  py::object np = vm::numpy();
  py::dict sd = sensitivities_dict.cast<py::dict>();
  if (py::len(sd) == 0)
    vm::raise(PyExc_ValueError, "No sensitivities to build the sampling-ratio tables from");

  std::vector<std::pair<py::object, py::object>> entries;
  if (vm::truthy(requires_classes)) {
    for (auto item : sd)
      entries.emplace_back(py::reinterpret_borrow<py::object>(item.first),
                           py::reinterpret_borrow<py::object>(item.second));
  } else {
    // One table for all rows, under the default class.
    py::list parts;
    // Each value is flattened first because numpy cannot concatenate zero-dimensional arrays. The
    // class keys of the input are not used in this branch.
    for (auto item : sd)
      parts.append(np.attr("ravel")(np.attr("asarray")(item.second, "dtype"_a = "float64")));
    // With pooled rows the only label is _DEFAULT_CLASS, so a percent given as a dict must have an
    // entry under that key.
    entries.emplace_back(cls.attr("_DEFAULT_CLASS"), np.attr("concatenate")(parts));
  }

  py::list classes, percents, thresholds;
  vm::kernels::ThresholdSolver solver;
  for (auto& [label, values] : entries) {
    py::array s_arr = np.attr("asarray")(values, "dtype"_a = "float64");
    if (s_arr.ndim() > 1)
      vm::raise(PyExc_ValueError, "Sensitivities of class " + vm::repr(label) +
                                      " must be one-dimensional");
    // A scalar passes the dimension test above and becomes a one-element array here. The array
    // object s must outlive the block without the GIL, which reads its raw buffer.
    auto s = vm::as_carray<double>(np.attr("ravel")(s_arr));
    if (s.size() == 0)
      vm::raise(PyExc_ValueError, "No sensitivities for class " + vm::repr(label));

    double centre;
    if (by_class) {
      py::dict pd = percent.cast<py::dict>();
      // Returns a borrowed pointer, or null both for a missing key and for a failed lookup; only
      // PyErr_Occurred tells the two apart. A numpy integer label finds a plain int key, since
      // equal numbers hash alike.
      PyObject* p = PyDict_GetItemWithError(pd.ptr(), label.ptr());
      if (!p) {
        if (PyErr_Occurred()) throw py::error_already_set();
        vm::raise(PyExc_ValueError, "`percent` has no entry for class " + vm::repr(label));
      }
      centre = checked_percent(p, label);
    } else {
      centre = checked_percent(percent, label);
    }
    std::vector<double> grid = percent_grid(centre, step, n_steps);
    std::vector<double> thr(grid.size());
    // Declared outside the block so that the error can be raised after the GIL is held again;
    // raising a Python exception needs it. Inside, only C++ buffers and the solver are touched.
    bool finite;
    {
      py::gil_scoped_release nogil;
      finite = solver.init(s.data(), static_cast<std::size_t>(s.size()));
      // The grid holds percents while the solver takes a fraction, so 1.5 is passed as 0.015.
      // Thresholds are computed only when init accepted the data.
      if (finite)
        for (std::size_t i = 0; i < grid.size(); ++i) thr[i] = solver.threshold(grid[i] / 100.0);
    }
    if (!finite) vm::raise(PyExc_ValueError, "Sensitivities contain NaN or infinite values");
    classes.append(plain_label(label));
    percents.append(py::cast(grid));
    thresholds.append(py::cast(thr));
  }
  py::dict tables;
  tables["classes"] = classes;
  tables["percents"] = percents;
  tables["thresholds"] = thresholds;
  return tables;
}

// ---------------------------------------------------------------------------
// Coreset checks before the tables are built.

py::tuple check_before_tables(py::object cls, py::object coreset, py::object sensitivities,
                              py::object y) {
  // Returns the coreset with its sensitivities as a float64 vector and y as an array of the same
  // length. y stays None when none was given and the class does not require classes.
  py::object np = vm::numpy();
  py::object algorithm = vm::getattr_or_none(coreset, "_estimation_algorithm_used");
  if (!vm::truthy(algorithm)) algorithm = vm::getattr_or_none(coreset, "algorithm");
  py::object expected = cls.attr("_expected_sensitivities");
  // The base class has an empty expected list, so every algorithm is refused until a derived class
  // sets its own. A result of -1 means that the comparison itself raised.
  int has = PySequence_Contains(expected.ptr(), algorithm.ptr());
  if (has < 0) throw py::error_already_set();
  if (has == 0)
    vm::raise(PyExc_ValueError, "The coreset's sensitivity algorithm " + str_of(algorithm) +
                                    " is not one of " + str_of(expected));
  if (vm::getattr_or_none(coreset, "estimation_params_").is_none())
    vm::raise(PyExc_ValueError, "The coreset holds no estimation information");

  // Sensitivities passed by the caller take precedence; those held by the coreset are only the
  // fallback.
  if (sensitivities.is_none()) sensitivities = vm::getattr_or_none(coreset, "sensitivities");
  if (sensitivities.is_none())
    vm::raise(PyExc_ValueError, "No sensitivities given or held by the coreset");
  py::array sens = np.attr("asarray")(sensitivities, "dtype"_a = "float64");
  if (sens.ndim() != 1) vm::raise(PyExc_ValueError, "sensitivities must be one-dimensional");
  const py::ssize_t n = sens.shape(0);

  // The coreset's own labels are used only when their count equals the number of sensitivities.
  // Labels that cover a different set of rows cannot be paired with them, so that case is reported
  // the same way as having none.
  if (y.is_none() && vm::truthy(cls.attr("_requires_classes"))) {
    py::object getter = vm::getattr_or_none(coreset, "get_y_decoded_selected");
    py::object held = getter.is_none() ? py::none() : getter();
    if (held.is_none() || static_cast<py::ssize_t>(py::len(held)) != n)
      vm::raise(PyExc_ValueError, "y is required");
    y = held;
  }
  if (!y.is_none()) {
    py::array ya = np.attr("asarray")(y);
    if (ya.ndim() != 1 || ya.shape(0) != n)
      vm::raise(PyExc_ValueError, "sensitivities and y must have the same length");
    y = ya;
  }
  return py::make_tuple(coreset, sens, y);
}

// ---------------------------------------------------------------------------
// Dictionary form.

// Constructor fields of the estimators that the list form adds itself; the
// array form carries them here so that from_dict can rebuild from it.
const char* const kOwnFields[] = {"d", "mu", "di_sum", "w_sum"};

// The list form deep-copies the tables and histories, so editing the result leaves the estimator
// alone. The array form hands out the estimator's own objects, and changes made to those show up
// in both.
py::dict to_dict(py::object self, py::object as_lists, py::object include_adjust_history) {
  const bool lists = vm::truthy(as_lists);
  const bool with_adjust = vm::truthy(include_adjust_history);
  py::dict res;
  py::object rs = self.attr("random_state");
  if (lists) {
    res["sampling_ratios"] = to_python_obj(deepcopy(self.attr("sampling_ratios")));
    res["history"] = to_python_obj(deepcopy(self.attr("history")));
    res["sliding_window_size"] = self.attr("sliding_window_size");
    res["adjust_threshold"] = self.attr("adjust_threshold");
    res["auto_adjust"] = py::bool_(vm::truthy(self.attr("auto_adjust")));
    res["adjustment_strength"] = py::float_(vm::as_f64(self.attr("adjustment_strength")));
    if (with_adjust) res["adjust_history"] = to_python_obj(deepcopy(self.attr("adjust_history")));
  } else {
    res["sampling_ratios"] = self.attr("sampling_ratios");
    res["history"] = self.attr("history");
    res["sliding_window_size"] = self.attr("sliding_window_size");
    res["adjust_threshold"] = self.attr("adjust_threshold");
    res["auto_adjust"] = self.attr("auto_adjust");
    res["adjustment_strength"] = self.attr("adjustment_strength");
    if (with_adjust) res["adjust_history"] = self.attr("adjust_history");
  }
  // Only an int seed can be written back; a Generator's stream cannot.
  res["random_state"] = vm::is_exact_int(rs) ? rs : py::none();
  // A field is added only if the instance has it, so one loop serves estimators with different
  // sets of fields.
  if (!lists)
    for (const char* name : kOwnFields)
      if (py::hasattr(self, name)) res[name] = self.attr(name);
  return res;
}

// Turns the list form into arrays on a deep copy, leaving the input as it was. None passes
// through, and any other value that is not a dict is an error.
py::object to_arrays_dict(py::object /*cls*/, py::object data) {
  if (data.is_none()) return py::none();
  if (!PyDict_Check(data.ptr())) raise_expected_dict(data);
  py::dict out = deepcopy(data).cast<py::dict>();
  if (out.contains("sampling_ratios")) {
    py::object sr = out["sampling_ratios"];
    if (PyDict_Check(sr.ptr())) {
      py::object np = vm::numpy();
      for (const char* key : {"percents", "thresholds"}) {
        if (!sr.cast<py::dict>().contains(key)) continue;
        // The rows stay in a list of separate arrays instead of one matrix, since grids cut off at
        // 0 or 100 can have different lengths. The assignment below reaches out, because sr is the
        // dict stored inside it.
        py::list arrays;
        py::object rows = sr[key];
        for (py::handle row : rows) arrays.append(np.attr("asarray")(row, "dtype"_a = "float64"));
        sr[key] = arrays;
      }
    }
  }
  return out;
}

// Changes data in place and returns the same dict. load ignores the return value and relies on the
// in-place change.
py::object key_to_class(py::object /*cls*/, py::object data) {
  vm::check_dict("data", data);
  restore_history_keys(data.cast<py::dict>());
  return data;
}

// ---------------------------------------------------------------------------
// Files.

std::string path_text(py::handle file) {
  py::object p = vm::import_attr("os", "fspath")(file);  // TypeError for non-paths
  // os.fspath also accepts bytes paths, which could not be joined with the text suffixes.
  if (!vm::is_exact_str(p)) vm::raise(PyExc_TypeError, "`file` must be a text path, found " + vm::repr(file));
  return p.cast<std::string>();
}

// Writes `payload` to `path` through a temporary file in the same folder, so
// that a failed write never leaves a truncated estimator file behind.
void write_atomically(py::object path, py::bytes payload) {
  py::object os = vm::import("os");
  std::string prefix = py::str(path.attr("name")).cast<std::string>() + ".";
  // The temporary file goes into the target's own folder because os.replace cannot move a file
  // from one file system to another.
  py::tuple fd_name = vm::import("tempfile").attr("mkstemp")(
      "dir"_a = path.attr("parent"), "prefix"_a = prefix, "suffix"_a = ".tmp");
  py::object fd = fd_name[0], tmp = fd_name[1];
  try {
    py::object fh = os.attr("fdopen")(fd, "wb");
    try {
      fh.attr("write")(payload);
    } catch (py::error_already_set&) {
      // The handle is closed before the error travels on, since the outer handler deletes the file
      // and Windows refuses to delete one that is open.
      fh.attr("close")();
      throw;
    }
    // Closing flushes the buffered bytes, so it must come before the rename; otherwise the target
    // could appear incomplete. A failing close skips the rename and leads to the cleanup below.
    fh.attr("close")();
    os.attr("replace")(tmp, path);
  } catch (py::error_already_set&) {
    // An error during cleanup is swallowed so that the caller sees the original failure, which the
    // throw below passes on.
    try {
      if (vm::truthy(os.attr("path").attr("exists")(tmp))) os.attr("remove")(tmp);
    } catch (py::error_already_set&) {
    }
    throw;
  }
}

// Writes the list form, adjust history included, and returns the path, or the pair of written dict
// and path when return_filepath is set. to_dict is looked up on the instance, so an override in a
// derived class decides what is stored.
py::object save(py::object self, py::object file, py::object as_json, py::object return_filepath) {
  std::string base = path_text(file);
  py::object out = self.attr("to_dict")("as_lists"_a = true, "include_adjust_history"_a = true);
  if (!PyDict_Check(out.ptr())) raise_expected_dict(out);
  // load compares this name with the class it is called on, and removes the entry before
  // rebuilding the estimator.
  out["estimator_class"] = py::str(py::type::handle_of(self).attr("__name__"));
  py::object json = vm::import("json");
  // JSON object keys are text, so a history keyed by the class 1 is written under "1". That is why
  // load has to run _key_to_class.
  py::str text = json.attr("dumps")(out);  // fails before any file is touched
  py::bytes payload = text.attr("encode")("utf-8");
  const bool plain = vm::truthy(as_json);
  if (!plain) payload = vm::import_attr("gzip", "compress")(payload);
  py::object path = vm::import_attr("pathlib", "Path")(base + (plain ? kSuffixJson : kSuffixGzip));
  write_atomically(path, payload);
  if (vm::truthy(return_filepath)) return py::make_tuple(out, path);
  return path;
}

bool ends_with(const std::string& s, const std::string& suffix) {
  // The size test must come first: the sizes are unsigned, and the subtraction would wrap around
  // for a text shorter than the suffix.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

py::object load(py::object cls, py::object file) {
  std::string base = path_text(file);
  py::object Path = vm::import_attr("pathlib", "Path");
  // The path that save reported is taken as is. For the name given to save,
  // the estimator file written beside it wins over a file of that very name:
  // the preprocessing file of the tree services may carry exactly that name.
  py::object chosen;
  if (ends_with(base, kSuffixJson) || ends_with(base, kSuffixGzip)) {
    chosen = Path(base);
  } else {
    // If both forms exist for one name, the plain JSON file is chosen, because it is tried first.
    for (const char* suffix : {kSuffixJson, kSuffixGzip}) {
      py::object p = Path(base + suffix);
      if (vm::truthy(p.attr("is_file")())) {
        chosen = p;
        break;
      }
    }
    if (!chosen) chosen = Path(base);
  }
  py::bytes raw = chosen.attr("read_bytes")();
  std::string head = raw;
  // Compression is recognised by the two leading gzip bytes and not by the file name, so a renamed
  // file still loads.
  if (head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0x1f &&
      static_cast<unsigned char>(head[1]) == 0x8b)
    raw = vm::import_attr("gzip", "decompress")(raw);
  py::object data = vm::import("json").attr("loads")(raw.attr("decode")("utf-8"));
  const std::string where = str_of(chosen);
  if (!PyDict_CheckExact(data.ptr()) || !data.cast<py::dict>().contains("estimator_class"))
    vm::raise(PyExc_ValueError, where + " is not an estimator file");
  py::dict d = data.cast<py::dict>();
  py::object stored = d["estimator_class"];
  py::object name = cls.attr("__name__");
  // The names must be equal; inheritance does not count. A file saved by a derived class is
  // therefore refused when load is called on the base.
  if (!vm::is_exact_str(stored) || !stored.equal(name))
    vm::raise(PyExc_ValueError, where + " holds a " + str_of(stored) + " estimator, not a " +
                                    str_of(name));
  // Leaves the keys that to_dict produced, without the marker that save added.
  PyDict_DelItemString(d.ptr(), "estimator_class");
  // Must run before from_dict, so that the estimator is built with a history keyed by the real
  // classes and not by their text.
  cls.attr("_key_to_class")("data"_a = d);
  return cls.attr("from_dict")(d, "as_arrays"_a = true);
}

}  // namespace

VM_MODULE(_base, m) {
  m.doc() = "Base of the sensitivity estimators: sampling-ratio tables, settings, files.";

  vm::ClassBuilder cb(m, "SensitivityEstimatorBase", py::tuple(),
                      "Sampling-ratio tables, adjustment settings, random state, save and load "
                      "shared by the sensitivity estimators.");
  cb.attr("_DEFAULT_CLASS", py::int_(0));
  cb.attr("_expected_sensitivities", py::list());
  // Derived classes override these attributes. When this one is true, check_before_tables insists
  // on labels.
  cb.attr("_requires_classes", py::bool_(true));

  cb.def_init(
      [](py::object self, py::object sampling_ratios, py::object history,
         py::object sliding_window_size, py::object adjust_threshold, py::object auto_adjust,
         py::object adjustment_strength, py::object adjust_history, py::object random_state) {
        // All checks and the float conversion come before the first assignment, so a bad argument
        // raises before any attribute is set. History, window size and adjust history may be None.
        if (!PyDict_CheckExact(sampling_ratios.ptr())) raise_expected_dict(sampling_ratios);
        vm::check_dict("history", history, true);
        vm::check_int("sliding_window_size", sliding_window_size, true);
        vm::check_int("adjust_threshold", adjust_threshold);
        const double strength = vm::as_f64(adjustment_strength);
        vm::check_dict("adjust_history", adjust_history, true);
        self.attr("sampling_ratios") = sampling_ratios;
        self.attr("history") = history;
        self.attr("sliding_window_size") = sliding_window_size;
        self.attr("adjust_threshold") = adjust_threshold;
        self.attr("auto_adjust") = auto_adjust;
        self.attr("adjustment_strength") = py::float_(strength);
        self.attr("adjust_history") = adjust_history;
        self.attr("random_state") = random_state;
      },
      py::kw_only(), py::arg("sampling_ratios"), py::arg("history") = py::none(),
      py::arg("sliding_window_size") = py::none(), py::arg("adjust_threshold") = 1000000,
      py::arg("auto_adjust") = true, py::arg("adjustment_strength") = 0.1,
      py::arg("adjust_history") = py::none(), py::arg("random_state") = py::none());

  cb.def_classmethod("_tables_from_sensitivities", &tables_from_sensitivities,
                     py::arg("sensitivities_dict"), py::arg("percent") = 1,
                     py::arg("percent_step") = 0.1, py::arg("percent_n_steps") = 5,
                     py::arg("random_state") = py::none(), py::arg("requires_classes") = true);
  cb.def_classmethod("_check_before_tables", &check_before_tables, py::arg("coreset"),
                     py::arg("sensitivities") = py::none(), py::arg("y") = py::none());
  cb.def("to_dict", &to_dict, py::kw_only(), py::arg("as_lists") = true,
         py::arg("include_adjust_history") = false,
         "The estimator's dictionary form (lists instead of arrays with as_lists).");
  cb.def_classmethod("_to_arrays_dict", &to_arrays_dict, py::arg("data"));
  cb.def_classmethod("_key_to_class", &key_to_class, py::arg("data"));
  cb.def("save", &save, py::arg("file"), py::arg("as_json") = true,
         py::arg("return_filepath") = false,
         "Writes the dictionary form to a JSON file; returns the path with return_filepath.");
  cb.def_classmethod("load", &load, py::arg("file"),
         "An estimator read from a JSON file written by save.");
  cb.finish();
}

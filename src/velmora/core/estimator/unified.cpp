// Unified sensitivity estimator: keeps, per class, the projection ("D_inv"),
// the number of kept components and the class weight total that a "unified"
// coreset recorded, and scores new rows of a class against them.
#include <string>

#include "interop/interop.hpp"
#include "velmora/core/estimator/_estimator_common.hpp"

namespace py = pybind11;
using namespace vm::estimator;

namespace {

// Binds the estimator class that keeps the per-class dictionary d and hands it, with the rows and
// their labels, to the unified estimate functions. from_coreset strips the copied information and
// calls from_sensitivities, which groups the sensitivities by label, has the tables built and runs
// the constructor. The keys of d must match the classes listed in the sampling-ratio tables, since
// restoring from a dictionary looks entries up by those classes. The helpers ahead of the module
// body turn text keys back into numbers for that purpose.
bool ascii_signed_digits(const std::string& s) {
  std::size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  if (i >= s.size()) return false;
  for (; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

using vm::contains;

// Class keys of "d" that a text format turned into strings get their numeric
// key back: digit texts through int(), dotted digit texts through float().
// Text is never evaluated.
void restore_class_keys(py::dict data) {
  // d is the nested dictionary itself and not a copy, so the renaming below is seen by whoever
  // holds data.
  py::object d = data["d"];
  py::object classes = py::object(data["sampling_ratios"])["classes"];
  // The keys are copied to a list first, because the loop removes and adds entries and Python does
  // not allow a dictionary to change size while it is iterated.
  py::list keys(d.attr("keys")());
  for (py::handle c : keys) {
    // Keys that are not text need no work, and text that is itself a listed class is a real string
    // label: with classes ["3"] the key "3" stays text.
    if (!PyUnicode_Check(c.ptr()) || contains(classes, c)) continue;
    const std::string text = c.cast<std::string>();
    py::object c_;
    if (ascii_signed_digits(text)) {
      c_ = py::reinterpret_steal<py::object>(PyLong_FromString(text.c_str(), nullptr, 10));
      if (!c_) throw py::error_already_set();
    } else {
      // Dots are taken out only for the test: "-2.5" is tested as "-25" and passes, while "1e5",
      // "nan" and "." are refused with ValueError. "1.2.3" passes as "123" but then fails in the
      // float parser, whose error is raised below.
      std::string no_dots;
      for (char ch : text)
        if (ch != '.') no_dots.push_back(ch);
      if (!ascii_signed_digits(no_dots))
        vm::raise(PyExc_ValueError, "Class " + text + " not in " + std::string(py::str(classes)));
      c_ = py::reinterpret_steal<py::object>(PyFloat_FromString(c.ptr()));
      if (!c_) throw py::error_already_set();
    }
    // The number must be a listed class too. This is tested before the pop, so a refused key is
    // still in d, though keys handled earlier have already been renamed.
    if (!contains(classes, c_)) {
      PyErr_SetNone(PyExc_AssertionError);
      throw py::error_already_set();
    }
    // With classes [0, 1], {"0": a, "1": b} becomes {0: a, 1: b}. If two texts give the same
    // number, such as "1" and "01", the later entry replaces the earlier one.
    py::object entry = d.attr("pop")(c);
    d[c_] = entry;
  }
}

}  // namespace

VM_MODULE(unified, m) {
  m.doc() = "Unified sensitivity estimator.";
  // Names taken from other modules, resolved at first access (looked up on
  // this module at every use, so they can be replaced).
  vm::def_lazy_attrs(m, {{"estimate_unified", "velmora.core.coreset.fenwarro", "estimate_unified"},
                         {"estimate_unified_one", "velmora.core.coreset.fenwarro",
                          "estimate_unified_one"},
                         {"group_by_label", "velmora.core.tiskwold", "group_by_label"},
                         {"_to_python_obj", "velmora.core.tiskwold", "_to_python_obj"},
                         {"CoresetBase", "velmora.core.coreset._base", "CoresetBase"}});

  // The true flag is passed by from_tables to the table builder as requires_classes, in contrast
  // to the lightweight estimator.
  vm::ClassBuilder cb = estimator_builder(
      m, "SensitivityEstimatorUnified",
      "Estimates unified sensitivities of new rows from the per-class estimation information "
      "of a coreset.",
      {"unified"}, true);
  auto ref = cb.ref();

  // Bound like a Python function, so call errors read as Python's.
  cb.def_init_decl({"SensitivityEstimatorUnified.__init__",
                    with_settings_params({{"d", py::object(), false, vm::Check::dict}})},
                   [ref](std::vector<py::object>& v, py::dict&) {
                     // d is the only parameter of the class's own, so self and d take 0 and 1 and
                     // the settings start at 2.
                     py::object self = v[0];
                     self.attr("d") = v[1];
                     init_settings(ref, self, v, 2);
                   });

  cb.def_classmethod(
      "from_sensitivities",
      [](py::object cls, py::object d, py::object sensitivities, py::object y,
         py::object percent, py::object percent_step, py::object percent_n_steps,
         py::object sliding_window_size, py::object adjust_threshold, py::object auto_adjust,
         py::object adjustment_strength, py::object random_state) {
        vm::check_dict("d", d);
        py::dict own;
        own["d"] = d;
        // The grouping waits until from_tables has checked the settings, so a bad setting is
        // reported before any work on the rows. y has no default here, as the groups come from it.
        auto per_class = [&] {
          return vm::global("group_by_label")(sensitivities, "labels"_a = y);
        };
        return from_tables(cls, per_class, own, percent, percent_step, percent_n_steps,
                           sliding_window_size, adjust_threshold, auto_adjust,
                           adjustment_strength, random_state);
      },
      py::arg("d"), py::arg("sensitivities"), py::arg("y"), py::arg("percent") = 1,
      py::arg("percent_step") = 0.1, py::arg("percent_n_steps") = 5,
      py::arg("sliding_window_size") = py::none(), py::arg("adjust_threshold") = 1000000,
      py::arg("auto_adjust") = true, py::arg("adjustment_strength") = 0.1,
      py::arg("random_state") = py::none(),
      "An estimator whose sampling-ratio tables come from the given sensitivities and unified estimation information.");

  // "D" stays with the coreset: the estimator scores with "D_inv".
  def_from_coreset(cb, nullptr, [](py::object d) {
    py::list keys(d.attr("keys")());
    for (py::handle c : keys) {
      py::object entry = d[c];
      // Deleting in place leaves the coreset whole, because def_from_coreset passes a deep copy.
      // An entry without "D" raises KeyError.
      if (PyObject_DelItemString(entry.ptr(), "D") < 0) throw py::error_already_set();
    }
    py::dict kw;
    kw["d"] = d;
    return kw;
  });

  cb.def_classmethod(
      "_key_to_class",
      [ref](py::object cls, py::object data) {
        vm::check_dict("data", data);
        vm::super(ref->get(), cls).attr("_key_to_class")("data"_a = data);
        // Comes after the base call, so the keys are matched against the class list as the base
        // left it. The cast refers to the same dictionary, which is why returning data is enough.
        restore_class_keys(data.cast<py::dict>());
        return data;
      },
      py::arg("data"));

  def_dict_form(
      cb,
      [](py::object self, py::object res) {
        // The deep copy comes first so that the converted form shares no arrays or inner
        // dictionaries with the estimator.
        res["d"] = vm::global("_to_python_obj")(deepcopy(self.attr("d")));
      },
      [](py::object data) {
        py::object np = vm::numpy();
        // The loop follows the listed classes and not the keys of d, so each class needs an entry
        // under the same key; a class 0 whose entry is still stored as "0" raises KeyError.
        py::object classes = py::object(data["sampling_ratios"])["classes"];
        py::object d = data["d"];
        for (py::handle c : classes) {
          py::object entry = d[c];
          py::object d_inv = entry["D_inv"];
          // Only the projection becomes an array again; the other values of the entry are left as
          // they are.
          entry["D_inv"] = np.attr("array")(d_inv);
        }
      });

  cb.def(
      "estimate",
      [](py::object self, py::object X, py::object y, py::object w) {
        return vm::global("estimate_unified")(X, y, "d_dict"_a = self.attr("d"), "w"_a = w);
      },
      py::arg("X"), py::arg("y"), py::arg("w") = py::none(),
      "Estimated sensitivities of new rows, from the stored estimation information.");

  cb.def(
      "estimate_one",
      [](py::object self, py::object X, py::object y, py::object w) {
        // A missing weight counts as 1 for a single row. Unlike the lightweight estimator, this
        // one has a separate function for one row, so its result is returned without indexing.
        if (w.is_none()) w = py::int_(1);
        return vm::global("estimate_unified_one")(X, y, "d_dict"_a = self.attr("d"), "w"_a = w);
      },
      py::arg("X"), py::arg("y"), py::arg("w") = py::none(),
      "The estimated sensitivity of a single new row.");

  cb.finish();
}

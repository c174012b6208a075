// Argument binding worded like a compiled extension function: wrong
// positional counts read "f() takes at least 3 positional arguments (2 given)"
// ("exactly", "at least" or "at most"), a repeated argument "f() got multiple
// values for keyword argument 'x'". The public service methods report call
// errors this way.
#pragma once

#include "interop/interop.hpp"

namespace vm {

[[noreturn]] inline void raise_argtuple_invalid(const std::string& fname, std::size_t nmin,
                                                std::size_t nmax, std::size_t given) {
  const char* how;
  std::size_t expected;
  if (nmin == nmax) {
    how = "exactly";
    expected = nmin;
  } else if (given < nmin) {
    how = "at least";
    expected = nmin;
  } else {
    how = "at most";
    expected = nmax;
  }
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               fname.c_str(), how, static_cast<Py_ssize_t>(expected), expected == 1 ? "" : "s",
               static_cast<Py_ssize_t>(given));
  throw py::error_already_set();
}

// `args` holds every positional argument (self included for methods, so the
// counts match). Unknown keywords go to `extra` when it is given, else raise.
// Returns one value per parameter, in order.
inline std::vector<py::object> bind_args_fixed(const std::string& fname, const py::tuple& args,
                                               const py::dict& kwargs,
                                               const std::vector<ArgSpec>& ps,
                                               py::dict* extra = nullptr) {
  std::size_t npos = 0, nreq = 0;
  for (const auto& p : ps) {
    if (p.kw_only) continue;
    ++npos;
    if (!p.def) ++nreq;
  }
  const std::size_t nargs = args.size();
  if (nargs > npos) raise_argtuple_invalid(fname, nreq, npos, nargs);
  std::vector<py::object> vals(ps.size());
  {
    std::size_t j = 0;
    for (std::size_t i = 0; i < nargs; ++i) {
      while (ps[j].kw_only) ++j;
      vals[j++] = args[i];
    }
  }
  for (auto item : kwargs) {
    std::string key = py::str(item.first);
    std::size_t j = 0;
    while (j < ps.size() && key != ps[j].name) ++j;
    if (j == ps.size()) {
      if (extra) {
        (*extra)[item.first] = item.second;
        continue;
      }
      raise(PyExc_TypeError, fname + "() got an unexpected keyword argument '" + key + "'");
    }
    if (vals[j])
      raise(PyExc_TypeError,
            fname + "() got multiple values for keyword argument '" + key + "'");
    vals[j] = py::reinterpret_borrow<py::object>(item.second);
  }
  for (std::size_t j = 0; j < ps.size(); ++j) {
    if (vals[j]) continue;
    if (ps[j].def) {
      vals[j] = ps[j].def;
    } else if (ps[j].kw_only) {
      raise(PyExc_TypeError, fname + "() needs keyword-only argument " + ps[j].name);
    } else {
      raise_argtuple_invalid(fname, nreq, npos, nargs);
    }
  }
  return vals;
}

// A float argument: converted as a compiled extension converts a C double
// (ints and objects with __float__ or __index__ accepted, text refused).
inline py::object as_float_arg(py::handle v) {
  double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return py::float_(d);
}

}  // namespace vm

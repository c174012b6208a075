// Python-style argument binding with the interpreter's wording of call errors.
// Part of the interop helpers; include "interop/interop.hpp".
#pragma once

#include <optional>

#include "interop/arrays.hpp"

namespace vm {

// ---------------------------------------------------------------------------
// Argument binding with the interpreter's own wording for call errors, for
// functions that take (*args, **kwargs) so that "not given" and None differ
// or that must report call errors exactly as a Python function would.
//
//   static const vm::Decl& d = *new vm::Decl{
//       "CoresetX.sample", {{"self"}, {"X", py::none()}, {"w", py::none(), true}}};
//   auto v = d.bind(vm::prepend(self, args), kwargs);
//
// `args` holds every positional argument (self included for methods, so the
// counts in messages match Python's). Unknown keywords go to `extra` when it
// is given, else raise. Returns one value per parameter, in order.

// The type check of one parameter, run once the arguments are bound. `str`,
// `int_`, `float_`, `dict`, `list`: exactly that type (see check_exact);
// `to_float`: converted as a compiled function converts a C double (the
// bound value is replaced by the float); `to_float_named` converts the same
// way, and a value of the wrong type gives a TypeError that names the
// argument (the conversion's own words follow). None passes every check of a
// parameter whose default is None, and no other; `str_or_none` is a str
// check that lets None pass whatever the default.
enum class Check : unsigned char { none, str, int_, float_, dict, list, to_float, str_or_none, to_float_named };

// How a parameter is passed (inspect's kinds; **kwargs is Decl::var_keyword):
// by position only, by position or keyword, the collected extra positional
// arguments (*name, bound as a tuple; the parameters after it are
// keyword-only), by keyword only.
enum class Kind : unsigned char { positional_only, positional, var_positional, keyword_only };

// One parameter of a Python-visible callable: its name, default (an empty
// handle: required), kind, type check and a one-line description (the
// docstring's "Parameters" section). `k` true: keyword-only.
struct ArgSpec {
  const char* name;
  py::object def;        // empty handle: required
  Kind kind = Kind::positional;
  Check check = Check::none;
  const char* doc = nullptr;
  ArgSpec(const char* n) : name(n) {}
  ArgSpec(const char* n, py::object d, Kind k, Check c = Check::none, const char* doc_ = nullptr)
      : name(n), def(std::move(d)), kind(k), check(c), doc(doc_) {}
  ArgSpec(const char* n, py::object d, bool k = false, Check c = Check::none,
          const char* doc_ = nullptr)
      : name(n), def(std::move(d)), kind(k ? Kind::keyword_only : Kind::positional), check(c),
        doc(doc_) {}
  bool kw_only() const { return kind == Kind::keyword_only; }
  // Filled from the positional arguments (and, unless positional-only, by keyword).
  bool by_position() const { return kind == Kind::positional_only || kind == Kind::positional; }
};

// How call errors are worded. `python`: as the interpreter words them for a
// Python function ("f() takes 2 positional arguments but 3 were given",
// "f() missing 1 required positional argument: 'x'"); `python_kw_count`: the
// same, and a refusal of too many positional arguments also counts the
// keyword-only ones given; `compiled`: as for a compiled extension function
// ("f() takes at least 3 positional arguments (2 given)", "f() got multiple
// values for keyword argument 'x'", "f() needs keyword-only argument x").
enum class CallWording { python, python_kw_count, compiled };

// "f() takes exactly|at least|at most N positional argument(s) (M given)",
// the compiled-function wording of a wrong positional count, which names the
// function alone (a qualified name, "Cls.__init__", by its last part).
[[noreturn]] inline void raise_argtuple_invalid(const std::string& qualified, std::size_t nmin,
                                                std::size_t nmax, std::size_t given) {
  const std::size_t dot = qualified.rfind('.');
  const std::string fname = dot == std::string::npos ? qualified : qualified.substr(dot + 1);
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

namespace detail {
[[noreturn]] inline void raise_too_many_positional(const std::string& fname,
                                                   const py::dict& kwargs,
                                                   const std::vector<ArgSpec>& ps,
                                                   std::size_t nreq, std::size_t npos,
                                                   std::size_t nargs, bool count_kw_only) {
  std::string msg = fname + "() takes ";
  if (nreq == npos)
    msg += std::to_string(npos) + " positional argument" + (npos == 1 ? "" : "s");
  else
    msg += "from " + std::to_string(nreq) + " to " + std::to_string(npos) +
           " positional arguments";
  std::size_t kw_given = 0;
  if (count_kw_only)
    for (const auto& p : ps)
      if (p.kw_only() && kwargs.contains(p.name)) ++kw_given;
  msg += " but " + std::to_string(nargs);
  if (kw_given)
    msg += std::string(" positional argument") + (nargs == 1 ? "" : "s") + " (and " +
           std::to_string(kw_given) + " keyword-only argument" + (kw_given == 1 ? "" : "s") +
           ") were given";
  else
    msg += std::string(nargs == 1 ? " was" : " were") + " given";
  raise(PyExc_TypeError, msg);
}

// Fills the defaults; the first parameter without a value (in order) raises.
inline void fill_defaults_compiled(const std::string& fname, const std::vector<ArgSpec>& ps,
                                   std::vector<py::object>& vals, std::size_t nreq,
                                   std::size_t npos, std::size_t nargs) {
  for (std::size_t j = 0; j < ps.size(); ++j) {
    if (vals[j]) continue;
    if (ps[j].def)
      vals[j] = ps[j].def;
    else if (ps[j].kw_only())
      raise(PyExc_TypeError, fname + "() needs keyword-only argument " + ps[j].name);
    else
      raise_argtuple_invalid(fname, nreq, npos, nargs);
  }
}

// Fills the defaults; the positional parameters without a value, else the
// keyword-only ones, are named in one error.
inline void fill_defaults_python(const std::string& fname, const std::vector<ArgSpec>& ps,
                                 std::vector<py::object>& vals) {
  for (int pass = 0; pass < 2; ++pass) {
    const bool kw = pass == 1;
    std::vector<std::string> missing;
    for (std::size_t j = 0; j < ps.size(); ++j) {
      if (ps[j].kw_only() != kw || vals[j]) continue;
      if (ps[j].def)
        vals[j] = ps[j].def;
      else
        missing.push_back(std::string("'") + ps[j].name + "'");
    }
    if (missing.empty()) continue;
    std::string names;
    for (std::size_t k = 0; k < missing.size(); ++k) {
      if (k > 0)
        names += (k + 1 == missing.size()) ? (missing.size() > 2 ? ", and " : " and ") : ", ";
      names += missing[k];
    }
    raise(PyExc_TypeError, fname + "() missing " + std::to_string(missing.size()) +
                               " required " + (kw ? "keyword-only" : "positional") +
                               " argument" + (missing.size() == 1 ? "" : "s") + ": " + names);
  }
}

inline std::vector<py::object> bind_args_impl(const std::string& fname, const py::tuple& args,
                                              const py::dict& kwargs,
                                              const std::vector<ArgSpec>& ps, py::dict* extra,
                                              CallWording wording) {
  const bool compiled = wording == CallWording::compiled;
  std::size_t npos = 0, nreq = 0, star = ps.size();
  for (std::size_t j = 0; j < ps.size(); ++j) {
    if (ps[j].kind == Kind::var_positional) star = j;
    if (!ps[j].by_position()) continue;
    ++npos;
    if (!ps[j].def) ++nreq;
  }
  const std::size_t nargs = args.size();
  if (nargs > npos && star == ps.size()) {
    if (compiled) raise_argtuple_invalid(fname, nreq, npos, nargs);
    raise_too_many_positional(fname, kwargs, ps, nreq, npos, nargs,
                              wording == CallWording::python_kw_count);
  }
  std::vector<py::object> vals(ps.size());
  {
    std::size_t j = 0, i = 0;
    for (; i < nargs && i < npos; ++i) {
      while (!ps[j].by_position()) ++j;
      vals[j++] = args[i];
    }
    if (star != ps.size()) {
      py::tuple rest(nargs - i);
      for (std::size_t r = 0; i < nargs; ++i, ++r) rest[r] = args[i];
      vals[star] = std::move(rest);
    }
  }
  std::string by_keyword_only_position;  // positional-only names given by keyword
  for (auto item : kwargs) {
    std::string key = py::str(item.first);
    std::size_t j = 0;
    while (j < ps.size() && key != ps[j].name) ++j;
    if (j < ps.size() && ps[j].kind == Kind::positional_only) {
      if (!extra) by_keyword_only_position += (by_keyword_only_position.empty() ? "'" : ", '") + key + "'";
      j = ps.size();
    } else if (j < ps.size() && ps[j].kind == Kind::var_positional) {
      j = ps.size();
    }
    if (j == ps.size()) {
      if (extra) {
        (*extra)[item.first] = item.second;
        continue;
      }
      if (!by_keyword_only_position.empty()) continue;
      raise(PyExc_TypeError, fname + "() got an unexpected keyword argument '" + key + "'");
    }
    if (vals[j])
      raise(PyExc_TypeError, fname + "() got multiple values for " +
                                 (compiled ? "keyword argument '" : "argument '") + key + "'");
    vals[j] = py::reinterpret_borrow<py::object>(item.second);
  }
  if (!by_keyword_only_position.empty())
    raise(PyExc_TypeError, fname + "() got some positional-only arguments passed as keyword "
                                   "arguments: " + by_keyword_only_position);
  if (compiled)
    fill_defaults_compiled(fname, ps, vals, nreq, npos, nargs);
  else
    fill_defaults_python(fname, ps, vals);
  return vals;
}
}  // namespace detail

// A float argument: converted as a compiled extension converts a C double
// (ints and objects with __float__ or __index__ accepted, text refused).
inline py::object as_float_arg(py::handle v, const char* name = nullptr) {
  double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) {
    if (name && PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "Argument '%.200s' must be real number, not %.200s", name,
                   Py_TYPE(v.ptr())->tp_name);
    }
    throw py::error_already_set();
  }
  return py::float_(d);
}

// The exact-type check `check` of argument `name` (None passes when `none_ok`).
inline void check_value(const char* name, Check check, bool none_ok, py::handle v) {
  switch (check) {
    case Check::str: check_str(name, v, none_ok); break;
    case Check::str_or_none: check_str(name, v, true); break;
    case Check::int_: check_int(name, v, none_ok); break;
    case Check::float_: check_float(name, v, none_ok); break;
    case Check::dict: check_dict(name, v, none_ok); break;
    case Check::list: check_list(name, v, none_ok); break;
    default: break;
  }
}

// Runs the type checks of `ps` on the bound values: the float conversions
// first (a compiled function converts while it parses its arguments), then
// the exact-type checks, each in parameter order.
inline void check_args(const std::vector<ArgSpec>& ps, std::vector<py::object>& vals) {
  for (std::size_t i = 0; i < ps.size(); ++i)
    if ((ps[i].check == Check::to_float || ps[i].check == Check::to_float_named) &&
        !(vals[i].is_none() && ps[i].def && ps[i].def.is_none()))
      vals[i] = as_float_arg(vals[i], ps[i].check == Check::to_float_named ? ps[i].name : nullptr);
  for (std::size_t i = 0; i < ps.size(); ++i)
    check_value(ps[i].name, ps[i].check, ps[i].def && ps[i].def.is_none(), vals[i]);
}

// The one declaration of a Python-visible callable that binds its own
// arguments: the name its call errors give, its parameters (self first for
// methods), the wording of its call errors and the name of the collected
// keywords (**name; nullptr: unknown keywords are refused). The binding
// (bind), the signature (vm::signature_of), the type checks and the
// "Parameters" section of the docstring (vm::parameters_doc) all come from it.
struct Decl {
  std::string name;
  std::vector<ArgSpec> params;
  CallWording wording = CallWording::python;
  const char* var_keyword = nullptr;

  // Binds `args` (self included) and `kwargs`, then runs the type checks.
  // Collected keywords go to `extra`.
  std::vector<py::object> bind(const py::tuple& args, const py::dict& kwargs,
                               py::dict* extra = nullptr) const {
    std::optional<py::dict> local;  // the collected keywords nobody asked for
    if (var_keyword && !extra) extra = &local.emplace();
    auto v = detail::bind_args_impl(name, args, kwargs, params, var_keyword ? extra : nullptr,
                                    wording);
    check_args(params, v);
    return v;
  }

  // The position of parameter `n`.
  std::size_t at(const char* n) const {
    for (std::size_t i = 0; i < params.size(); ++i)
      if (std::strcmp(params[i].name, n) == 0) return i;
    throw std::logic_error(std::string("no parameter ") + n);
  }
};

// `(first, *args)`: the positional arguments of a method with its `self` in
// front, as Decl::bind takes them.
inline py::tuple prepend(py::handle first, const py::args& args) {
  py::tuple out(args.size() + 1);
  out[0] = first;
  for (std::size_t i = 0; i < args.size(); ++i) out[i + 1] = args[i];
  return out;
}

// For constructors that take keywords only, bound as (self, *args, **kwargs):
// refuses positional arguments with "__init__() takes exactly 1 positional
// argument (2 given)" (self counted).
inline void reject_positional(const char* fname, const py::args& args) {
  if (args.size() != 0) raise_argtuple_invalid(fname, 1, 1, args.size() + 1);
}

}  // namespace vm

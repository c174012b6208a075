// Methods with a real signature (readable by inspect) whose call errors are
// worded as for compiled functions: the public methods of the services.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "interop/bind_fixed.hpp"
#include "interop/interop.hpp"

namespace vm {

// The body of a method: the bound values (self first) and, for methods that
// take **kwargs, the extra keywords.
using SignedBody = std::function<py::object(std::vector<py::object>&, py::dict&)>;

inline py::object signature_of_specs(const std::vector<ArgSpec>& specs, bool var_keyword,
                                     const char* var_keyword_name = "kwargs") {
  std::vector<ParamSpec> ps;
  bool kw_started = false;
  for (const auto& s : specs) {
    if (s.kw_only && !kw_started) kw_started = true;
    const int kind = s.kw_only ? 3 : 1;
    if (s.def)
      ps.emplace_back(s.name, s.def, kind);
    else
      ps.emplace_back(s.name, py::object(), kind);
  }
  if (var_keyword) ps.emplace_back(var_keyword_name, py::object(), 4);
  return signature(ps);
}

// How a signed method binds: the wording of its call errors (compiled by
// default) and the name its signature gives the collected keywords.
struct SignedOptions {
  CallWording wording = CallWording::compiled;
  const char* var_keyword_name = "kwargs";
};

inline py::object make_signed_method(const std::string& cls, const std::string& name,
                                     std::vector<ArgSpec> specs, SignedBody body,
                                     const char* doc = nullptr, bool var_keyword = false,
                                     SignedOptions options = {}) {
  // A constructor's call errors name its class, as the interpreter's do.
  const std::string fname = name == "__init__" ? cls + "." + name : name;
  const CallWording wording = options.wording;
  py::cpp_function cf(
      [fname, specs, body, var_keyword, wording](py::args args, py::kwargs kwargs) -> py::object {
        py::dict extra;
        auto v = detail::bind_args_impl(fname, args, kwargs, specs, var_keyword ? &extra : nullptr,
                                        wording);
        return body(v, extra);
      },
      // pybind11 gives functions named "__init__" constructor semantics.
      py::name(name == "__init__" ? "__init__impl" : name.c_str()));
  py::object m = signed_method(cf, signature_of_specs(specs, var_keyword, options.var_keyword_name),
                               name.c_str(), cls + "." + name);
  if (doc) m.attr("__doc__") = py::str(doc);
  return m;
}

}  // namespace vm

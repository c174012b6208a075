// Methods with a real signature (readable by inspect) whose call errors are
// worded as for compiled functions: the public methods of the services.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "interop/interop.hpp"

namespace vm {

// The body of a method: the bound values (self first) and, for methods that
// take **kwargs, the extra keywords.
using SignedBody = std::function<py::object(std::vector<py::object>&, py::dict&)>;

// How a signed method binds: the wording of its call errors (the
// interpreter's own unless the method's family words them as compiled
// functions do) and the name its signature gives the collected keywords.
struct SignedOptions {
  CallWording wording = CallWording::python;
  const char* var_keyword_name = "kwargs";
};

// The method `cls.name` of declaration `decl` (its name is the one call
// errors give): bound and checked by the declaration, then `body`; its
// docstring is `doc` with the declaration's "Parameters" section.
inline py::object declared_method(const std::string& cls, const std::string& name, Decl decl,
                                  SignedBody body, const char* doc = nullptr) {
  py::object sig = signature_of(decl);
  const std::string text = doc ? docstring(doc, decl) : std::string();
  py::cpp_function cf(
      [decl = std::move(decl), body = std::move(body)](py::args args,
                                                       py::kwargs kwargs) -> py::object {
        py::dict extra;
        auto v = decl.bind(args, kwargs, &extra);
        return body(v, extra);
      },
      // pybind11 gives functions named "__init__" constructor semantics.
      py::name(name == "__init__" ? "__init__impl" : name.c_str()));
  py::object m = signed_method(cf, sig, name.c_str(), cls + "." + name);
  if (doc) m.attr("__doc__") = py::str(text);
  return m;
}

inline py::object make_signed_method(const std::string& cls, const std::string& name,
                                     std::vector<ArgSpec> specs, SignedBody body,
                                     const char* doc = nullptr, bool var_keyword = false,
                                     SignedOptions options = {}) {
  // A constructor's call errors name its class, as the interpreter's do.
  Decl decl{name == "__init__" ? cls + "." + name : name, std::move(specs), options.wording,
            var_keyword ? options.var_keyword_name : nullptr};
  return declared_method(cls, name, std::move(decl), std::move(body), doc);
}

}  // namespace vm

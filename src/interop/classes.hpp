// Class definition (ClassBuilder), callables with an explicit signature, and
// abstract methods.
// Part of the interop helpers; include "interop/interop.hpp".
#pragma once

#include <functional>

#include "interop/faces.hpp"

namespace vm {

// ---------------------------------------------------------------------------
// Class definition.
//
// Usage:
//   vm::ClassBuilder cb(m, "WSVD", bases, "Weighted SVD.");  // bases, doc optional
//   cb.def_init([](py::object self, py::object k) {...}, py::arg("k") = 2);
//   cb.def("fit", [](py::object self, py::object X) {...}, py::arg("X"),
//          "Fits the decomposition to X.");
//   cb.def_property("n", getter, setter, "Number of components.");
//   cb.def_classmethod("from_dict", [](py::object cls, py::dict d) {...}, py::arg("d"));
//   py::object cls = cb.finish();                  // also sets m.WSVD
//
// Methods receive `self` as their first C++ parameter; its py::arg("self") is
// added by the builder, so every other parameter must be named with py::arg.
// Class and static methods likewise get "cls" added (static methods nothing).
// Every method gets the Python face described above; a body taking py::args /
// py::kwargs is declared with def_decl / def_init_decl (or given the
// signature of its vm::Decl with def_init_signed). A class that defines no __repr__ (itself or through a base) gets one
// showing the constructor arguments that differ from their defaults.
//
// `ref()` gives a handle that is filled by finish(): capture it in method
// bodies that need their own class (for super()).

// The inspect.Signature of parameters `params` (then **var_keyword).
inline py::object signature_of(const std::vector<ArgSpec>& params,
                               const char* var_keyword = nullptr) {
  py::object inspect = import("inspect");
  py::object Parameter = inspect.attr("Parameter");
  const py::object kinds[] = {Parameter.attr("POSITIONAL_ONLY"),
                              Parameter.attr("POSITIONAL_OR_KEYWORD"),
                              Parameter.attr("VAR_POSITIONAL"), Parameter.attr("KEYWORD_ONLY")};
  py::list ps;
  for (const auto& p : params) {
    const py::object& kind = kinds[static_cast<int>(p.kind)];
    if (p.def)
      ps.append(Parameter(p.name, kind, "default"_a = p.def));
    else
      ps.append(Parameter(p.name, kind));
  }
  if (var_keyword) ps.append(Parameter(var_keyword, Parameter.attr("VAR_KEYWORD")));
  return inspect.attr("Signature")(ps);
}

inline py::object signature_of(const Decl& d) { return signature_of(d.params, d.var_keyword); }

// The numpydoc "Parameters" section of a declaration (empty when no
// parameter has a description): "name : type, default value" and the
// description below it. `self` and `cls` are left out.
inline std::string parameters_doc(const Decl& d, const char* var_keyword_doc = nullptr) {
  std::string out;
  for (const auto& p : d.params) {
    if (!p.doc) continue;
    const std::string n = p.name;
    if (n == "self" || n == "cls") continue;
    const char* type = nullptr;
    switch (p.check) {
      case Check::str: type = "str"; break;
      case Check::str_or_none: type = "str or None"; break;
      case Check::int_: type = "int"; break;
      case Check::float_:
      case Check::to_float:
      case Check::to_float_named: type = "float"; break;
      case Check::dict: type = "dict"; break;
      case Check::list: type = "list"; break;
      default: break;
    }
    std::string line = (p.kind == Kind::var_positional ? "*" : "") + n;
    if (type) line += std::string(" : ") + type + (p.check != Check::str_or_none && p.def && p.def.is_none() ? " or None" : "");
    if (p.def) line += std::string(type ? ", default " : " : default ") + vm::repr(p.def);
    out += line + "\n    " + p.doc + "\n";
  }
  if (d.var_keyword && var_keyword_doc)
    out += std::string("**") + d.var_keyword + "\n    " + var_keyword_doc + "\n";
  if (out.empty()) return out;
  return "Parameters\n----------\n" + out;
}

// `summary` followed by the declaration's "Parameters" section.
inline std::string docstring(const std::string& summary, const Decl& d,
                             const char* var_keyword_doc = nullptr) {
  const std::string section = parameters_doc(d, var_keyword_doc);
  if (section.empty()) return summary;
  return summary + "\n\n" + section;
}

struct ClassRef {
  PyObject* cls = nullptr;  // owned for the life of the process
  py::handle get() const { return cls; }
};
using ClassRefPtr = std::shared_ptr<ClassRef>;

namespace detail {
// `ClassName(a=1, b='x')` from the constructor parameters whose values (kept
// in the instance under the parameter's name, or with a leading underscore)
// differ from their defaults. Reads no properties.
inline py::object constructor_repr(py::handle self) {
  py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(self));
  std::string out = std::string(py::str(cls.attr("__name__"))) + "(";
  PyObject* dict_ptr = PyObject_GenericGetDict(self.ptr(), nullptr);
  if (!dict_ptr) {
    PyErr_Clear();
    return py::str(out + ")");
  }
  py::dict state = py::reinterpret_steal<py::dict>(dict_ptr);
  py::object inspect = import("inspect");
  py::object params;
  try {
    params = inspect.attr("signature")(cls.attr("__init__")).attr("parameters").attr("values")();
  } catch (py::error_already_set&) {
    return py::str(out + ")");
  }
  py::object empty = inspect.attr("Parameter").attr("empty");
  bool first = true, skip_self = true;
  for (py::handle p : params) {
    const int kind = py::int_(p.attr("kind"));
    if (skip_self) {
      skip_self = false;
      if (kind <= 1) continue;
    }
    if (kind == 2 || kind == 4) continue;
    py::str name = p.attr("name");
    py::object key = name;
    if (!state.contains(key)) key = py::str("_" + std::string(name));
    if (!state.contains(key)) continue;
    py::object v = state[key];
    py::object def = p.attr("default");
    if (!def.is(empty)) {
      if (v.is(def)) continue;
      int eq = 0;
      PyObject* r = PyObject_RichCompare(v.ptr(), def.ptr(), Py_EQ);
      if (r) {
        eq = PyBool_Check(r) ? (r == Py_True) : 0;
        Py_DECREF(r);
      } else {
        PyErr_Clear();
      }
      if (eq) continue;
    }
    if (!first) out += ", ";
    first = false;
    out += std::string(name) + "=" + vm::repr(v);
  }
  return py::str(out + ")");
}
}  // namespace detail

class ClassBuilder {
 public:
  ClassBuilder(py::module_ scope, const char* name, py::tuple bases = py::tuple(),
               const char* doc = nullptr)
      : scope_(std::move(scope)), name_(name), bases_(std::move(bases)),
        ref_(std::make_shared<ClassRef>()) {
    module_ = py::str(scope_.attr("__name__"));
    ns_["__module__"] = py::str(module_);
    ns_["__qualname__"] = py::str(name);
    if (doc) {
      ns_["__doc__"] = py::str(doc);
      doc_ = doc;
    }
  }

  ClassRefPtr ref() const { return ref_; }
  py::dict& ns() { return ns_; }

  // The class docstring (and the constructor's, which is the class's) opens
  // with the call line "Name(params)" from the constructor's signature.
  ClassBuilder& doc_opens_with_call() {
    call_line_ = true;
    return *this;
  }

  // Instance method.
  template <typename F, typename... Extra>
  ClassBuilder& def(const char* name, F&& f, const Extra&... extra) {
    py::cpp_function cf(std::forward<F>(f), py::name(name), py::arg("self"), extra...);
    ns_[name] = face(cf, name, "self");
    return *this;
  }

  // __init__ (the native function is bound under a neutral internal name:
  // pybind11 reserves the name "__init__" for its own constructors). Without a
  // docstring of its own it takes the class's.
  template <typename F, typename... Extra>
  ClassBuilder& def_init(F&& f, const Extra&... extra) {
    py::cpp_function cf(std::forward<F>(f), py::name("__init__impl"), py::arg("self"),
                        extra...);
    ns_["__init__"] = face(cf, "__init__", "self", py::object(), doc_);
    return *this;
  }

  // __init__ with a signature given outright (the body binds its arguments).
  template <typename F, typename... Extra>
  ClassBuilder& def_init_signed(py::object signature, F&& f, const Extra&... extra) {
    py::cpp_function cf(std::forward<F>(f), py::name("__init__impl"), py::arg("self"),
                        extra...);
    ns_["__init__"] = face(cf, "__init__", "self", std::move(signature), doc_);
    return *this;
  }

  // __init__ from its declaration (see vm::Decl): the arguments are bound and
  // checked by it, `body` gets the values (self first) and the collected
  // keywords; the docstring is the class's with the "Parameters" section.
  ClassBuilder& def_init_decl(Decl decl, std::function<void(std::vector<py::object>&, py::dict&)> body,
                         const char* var_keyword_doc = nullptr) {
    py::object sig = signature_of(decl);
    const std::string doc = docstring(doc_, decl, var_keyword_doc);
    py::cpp_function cf(
        [decl = std::move(decl), body = std::move(body)](py::object self, py::args args,
                                                         py::kwargs kwargs) {
          py::dict extra;
          auto v = decl.bind(prepend(self, args), kwargs, &extra);
          body(v, extra);
        },
        py::name("__init__impl"), py::arg("self"));
    ns_["__init__"] = face(cf, "__init__", "self", std::move(sig), doc);
    return *this;
  }

  // Instance method `name` from its declaration (see vm::Decl): bound and
  // checked by it, then `body` with the values (self first) and the collected
  // keywords; `doc` gets the declaration's "Parameters" section.
  ClassBuilder& def_decl(const char* name, Decl decl,
                         std::function<py::object(std::vector<py::object>&, py::dict&)> body,
                         const char* doc = nullptr) {
    py::object sig = signature_of(decl);
    const std::string text = doc ? docstring(doc, decl) : std::string();
    py::cpp_function cf(
        [decl = std::move(decl), body = std::move(body)](py::object self, py::args args,
                                                         py::kwargs kwargs) {
          py::dict extra;
          auto v = decl.bind(prepend(self, args), kwargs, &extra);
          return body(v, extra);
        },
        py::name(name), py::arg("self"));
    ns_[name] = face(cf, name, "self", std::move(sig), text);
    return *this;
  }

  // __setstate__ (same reason as def_init).
  template <typename F, typename... Extra>
  ClassBuilder& def_setstate(F&& f, const Extra&... extra) {
    py::cpp_function cf(std::forward<F>(f), py::name("__setstate__impl"), py::arg("self"),
                        extra...);
    ns_["__setstate__"] = face(cf, "__setstate__", "self", py::object(),
                               "Restores the instance from its pickled state.");
    return *this;
  }

  template <typename F, typename... Extra>
  ClassBuilder& def_classmethod(const char* name, F&& f, const Extra&... extra) {
    py::cpp_function cf(std::forward<F>(f), py::name(name), py::arg("cls"), extra...);
    ns_[name] = builtins().attr("classmethod")(face(cf, name, "cls"));
    return *this;
  }

  template <typename F, typename... Extra>
  ClassBuilder& def_staticmethod(const char* name, F&& f, const Extra&... extra) {
    py::cpp_function cf(std::forward<F>(f), py::name(name), extra...);
    ns_[name] = builtins().attr("staticmethod")(face(cf, name, nullptr));
    return *this;
  }

  // Read-only property: getter(self).
  template <typename G>
  ClassBuilder& def_property_readonly(const char* name, G&& getter,
                                      const char* doc = nullptr) {
    py::cpp_function g(std::forward<G>(getter), py::name(name), py::arg("self"));
    detail::set_text_signature(g, "(self, /)", doc);
    ns_[name] = builtins().attr("property")(g, py::none(), py::none(),
                                            doc ? py::object(py::str(doc)) : py::none());
    return *this;
  }

  // Read-write property: getter(self), setter(self, value).
  template <typename G, typename S>
  ClassBuilder& def_property(const char* name, G&& getter, S&& setter,
                             const char* doc = nullptr) {
    py::cpp_function g(std::forward<G>(getter), py::name(name), py::arg("self"));
    py::cpp_function s(std::forward<S>(setter), py::name(name), py::arg("self"),
                       py::arg("value"));
    detail::set_text_signature(g, "(self, /)", doc);
    detail::set_text_signature(s, "(self, value, /)", nullptr);
    ns_[name] = builtins().attr("property")(g, s, py::none(),
                                            doc ? py::object(py::str(doc)) : py::none());
    return *this;
  }

  // The signature that entry `name` (a method, class or static method) shows:
  // for bodies that bind their arguments themselves.
  ClassBuilder& signature(const char* name, py::object sig) {
    py::handle f = ns_[name];
    if (Py_TYPE(f.ptr()) == &PyClassMethod_Type || Py_TYPE(f.ptr()) == &PyStaticMethod_Type)
      f = py::handle(f.attr("__func__"));
    f.attr("__signature__") = std::move(sig);
    return *this;
  }

  // Plain class attribute.
  ClassBuilder& attr(const char* name, py::object value) {
    ns_[name] = std::move(value);
    return *this;
  }

  // Any prepared object (e.g. an already wrapped callable) placed as is.
  ClassBuilder& raw(const char* name, py::object value) { return attr(name, std::move(value)); }

  // The Python face of a native callable as a method of this class (for
  // callables made elsewhere and placed with raw()).
  py::object method_face(py::handle func, const char* name, py::object signature = py::object()) {
    return face_of(func, name, "self", std::move(signature), "");
  }

  // Creates the class through the metaclass its bases call for, binds it on the
  // scope module and fills ref(). Native functions defined on the module so far
  // get their Python face too.
  py::object finish() {
    py::object meta = builtins().attr("type");
    if (py::len(bases_) > 0) {
      // type() picks the most derived metaclass of the bases itself; calling
      // that metaclass directly also covers metaclasses with their own __new__.
      meta = py::reinterpret_borrow<py::object>(
          reinterpret_cast<PyObject*>(Py_TYPE(bases_[0].ptr())));
      for (auto b : bases_) {
        py::handle bm = reinterpret_cast<PyObject*>(Py_TYPE(b.ptr()));
        if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(bm.ptr()),
                             reinterpret_cast<PyTypeObject*>(meta.ptr())))
          meta = py::reinterpret_borrow<py::object>(bm);
      }
    }
    face_namespace(ns_, name_, module_);
    if (call_line_ && ns_.contains("__init__")) {
      py::object sig = import("inspect").attr("signature")(ns_["__init__"]);
      py::list ps(sig.attr("parameters").attr("values")());
      const std::string call =
          name_ + std::string(py::str(sig.attr("replace")("parameters"_a = ps[py::slice(1, py::len(ps), 1)])));
      py::str doc(doc_.empty() ? call : call + "\n\n" + doc_);
      ns_["__doc__"] = doc;
      ns_["__init__"].attr("__doc__") = doc;
    }
    py::object cls = meta(py::str(name_), bases_, ns_);
    inherit_signatures(cls);
    document_namespace(py::dict(cls.attr("__dict__")), name_);
    py::object object_repr = builtins().attr("object").attr("__repr__");
    if (py::getattr(cls, "__repr__").is(object_repr)) {
      py::cpp_function r([](py::object self) { return detail::constructor_repr(self); },
                         py::name("__repr__"), py::arg("self"));
      cls.attr("__repr__") = face_of(r, "__repr__", "self", py::object(), "");
    }
    ref_->cls = cls.inc_ref().ptr();
    scope_.attr(name_.c_str()) = cls;
    finish_module(scope_);
    return cls;
  }

 private:
  // A method that passes everything on (it binds nothing itself and says
  // nothing of its parameters) shows the signature of the method it
  // overrides.
  void inherit_signatures(py::handle cls) {
    py::tuple mro = cls.attr("__mro__");
    for (auto item : ns_) {
      py::handle f = item.second;
      if (Py_TYPE(f.ptr()) == &PyClassMethod_Type || Py_TYPE(f.ptr()) == &PyStaticMethod_Type)
        f = py::handle(f.attr("__func__"));
      if (!PyFunction_Check(f.ptr()) || py::hasattr(f, "__signature__") ||
          std::string(py::str(item.first)) == "__init__")
        continue;
      py::dict g = f.attr("__globals__");
      py::object code = f.attr("__code__");
      if (!g.contains("__vm_f") || py::int_(code.attr("co_argcount")).cast<long>() != 0) continue;
      for (std::size_t i = 1; i < mro.size(); ++i) {
        py::dict bd = mro[i].attr("__dict__");
        if (!bd.contains(item.first)) continue;
        py::handle b = bd[item.first];
        if (Py_TYPE(b.ptr()) == &PyClassMethod_Type || Py_TYPE(b.ptr()) == &PyStaticMethod_Type)
          b = py::handle(b.attr("__func__"));
        try {
          f.attr("__signature__") = import("inspect").attr("signature")(b);
        } catch (py::error_already_set&) {
        }
        break;
      }
    }
  }

  py::object face(const py::cpp_function& cf, const char* name, const char* first,
                  py::object signature = py::object(), const std::string& default_doc = "") {
    return face_of(cf, name, first, std::move(signature), default_doc);
  }
  py::object face_of(py::handle func, const char* name, const char* first, py::object signature,
                     const std::string& default_doc) {
    detail::FaceInfo face;
    face.name = name;
    face.qualname = name_ + "." + name;
    face.module = module_;
    face.first = first;
    face.signature = std::move(signature);
    face.default_doc = default_doc;
    return detail::make_face(func, face);
  }

  py::module_ scope_;
  std::string name_;
  std::string module_;
  std::string doc_;
  bool call_line_ = false;
  py::tuple bases_;
  py::dict ns_;
  ClassRefPtr ref_;
};

// ---------------------------------------------------------------------------
// Callables with an explicit signature, for bodies that bind their arguments
// themselves (taking (self, *args, **kwargs)): the signature and the
// docstring's "Parameters" section come from the declaration (vm::Decl).
//
//   cb.def_init_decl({"CoresetX.__init__", {{"self"}, {"k", py::int_(2), true, vm::Check::int_,
//                     "Number of clusters."}}}, body);

// A forwarder of `func` (any callable) with signature `sig`, name and
// qualified name: the face of a callable made outside the builder.
inline py::object signed_method(py::object func, py::object sig, const char* name,
                                const std::string& qualname) {
  return face(func, name, qualname, nullptr, std::move(sig));
}

// Module function `name` over a body that binds its arguments with `decl`
// (the same declaration gives the signature and the docstring's
// "Parameters" section): `doc` is the help text.
inline void def_decl(py::module_& m, const char* name, const Decl& decl,
                     py::object (*body)(py::args, py::kwargs), const char* doc) {
  py::cpp_function cf(body, py::name(name), py::scope(m));
  py::object f = face(cf, name, name, nullptr, signature_of(decl));
  f.attr("__doc__") = py::str(docstring(doc, decl));
  m.attr(name) = f;
}

// ---------------------------------------------------------------------------
// A method carrying the abstract-method marker. On a class that is no
// abstract base class the marker blocks nothing.
inline py::object abstract_method(py::object func, const std::string& qualname) {
  const std::size_t dot = qualname.rfind('.');
  const std::string public_name = dot == std::string::npos ? qualname : qualname.substr(dot + 1);
  py::object m = PyFunction_Check(func.ptr()) ? func
                                              : face(func, public_name, qualname, "self");
  m.attr("__qualname__") = py::str(qualname);
  m.attr("__isabstractmethod__") = py::bool_(true);
  return m;
}

}  // namespace vm

// The Python faces of native functions, and the module being defined
// (VM_MODULE).
// Part of the interop helpers; include "interop/interop.hpp".
#pragma once

#include "interop/docs.hpp"

namespace vm {

// ---------------------------------------------------------------------------
// The Python face of native functions.
//
// Every function, method and constructor that Python sees is a small Python
// function generated from the parameter list of its binding:
//
//   def fit(self, X, y=None, *, k=2):
//       return <native fit>(self, X, y, k=k)
//
// so that inspect.signature, help() and IDEs read the real parameters, call
// errors are the interpreter's own and name the public method
// ("WSVD.fit() missing 1 required positional argument: 'X'"), and a traceback
// has a frame named after the method. A body taking py::kwargs gets its named
// parameters in the header and `**kwargs` for the rest. A native body that
// binds its arguments itself (it takes py::args, for messages or "not given"
// cases of its own) gets a forwarder that passes every argument through; its
// signature comes from its declaration (vm::Decl, see vm::signature_of), given
// to the face outright. Without one, the signature shows the *args / **kwargs
// the body takes.
//
// ClassBuilder and VM_MODULE apply this to everything they define; face()
// does it for a single callable.

// The module being defined by this shared object (VM_MODULE records it).
namespace detail {
inline PyObject*& this_module_ptr() {
  static PyObject* m = nullptr;  // owned for the life of the process
  return m;
}
}  // namespace detail

namespace detail {

// The pybind11 record of a native function (nullptr for any other callable).
inline py::detail::function_record* function_record_of(py::handle f) {
  py::handle h = py::detail::get_function(f);
  if (!h || !PyCFunction_Check(h.ptr())) return nullptr;
  PyObject* self = PyCFunction_GET_SELF(h.ptr());
  if (!self) return nullptr;
  return py::detail::function_record_ptr_from_PyObject(self);
}

struct FaceParam {
  std::string name;
  py::object def;  // empty handle: required
  int kind;        // inspect.Parameter kind: 0 positional-only, 1 positional or keyword,
                   // 2 *args, 3 keyword-only, 4 **kwargs
};

// The parameters a native function binds, as pybind11 binds them.
inline std::vector<FaceParam> record_params(const py::detail::function_record* rec) {
  std::vector<FaceParam> out;
  const std::size_t nnamed = static_cast<std::size_t>(rec->nargs) - (rec->has_args ? 1 : 0) -
                             (rec->has_kwargs ? 1 : 0);
  auto param = [&](std::size_t i, int kind) {
    FaceParam p{"arg" + std::to_string(i), py::object(), kind};
    if (i < rec->args.size()) {
      const auto& a = rec->args[i];
      if (a.name && a.name[0]) p.name = a.name;
      if (a.value) p.def = py::reinterpret_borrow<py::object>(a.value);
    }
    out.push_back(std::move(p));
  };
  const std::size_t npos = std::min<std::size_t>(rec->nargs_pos, nnamed);
  for (std::size_t i = 0; i < npos; ++i) param(i, i < rec->nargs_pos_only ? 0 : 1);
  if (rec->has_args) out.push_back({"args", py::object(), 2});
  for (std::size_t i = npos; i < nnamed; ++i) param(i, 3);
  if (rec->has_kwargs) out.push_back({"kwargs", py::object(), 4});
  return out;
}

// "(a, b=__vm_d[0], *, c=__vm_d[1])" and the call "a, b, c=c" forwarding them;
// empty when Python cannot declare the list (a required positional parameter
// after one with a default).
inline bool param_text(const std::vector<FaceParam>& ps, std::string& header, std::string& call) {
  header = "(";
  call.clear();
  std::size_t ndef = 0;
  bool seen_default = false, star = false;
  for (std::size_t i = 0; i < ps.size(); ++i) {
    const auto& p = ps[i];
    std::string h, c;
    switch (p.kind) {
      case 0:
      case 1:
        if (p.def) seen_default = true;
        else if (seen_default) return false;
        h = p.name;
        c = p.name;
        break;
      case 2:
        h = "*" + p.name;
        c = "*" + p.name;
        star = true;
        break;
      case 3:
        if (!star) {
          header += (header.size() > 1 ? ", *" : "*");
          star = true;
        }
        h = p.name;
        c = p.name + "=" + p.name;
        break;
      default:
        h = "**" + p.name;
        c = "**" + p.name;
        break;
    }
    if (p.def && (p.kind == 0 || p.kind == 1 || p.kind == 3))
      h += "=__vm_d[" + std::to_string(ndef++) + "]";
    if (header.size() > 1) header += ", ";
    header += h;
    if (p.kind == 0 && (i + 1 == ps.size() || ps[i + 1].kind != 0)) header += ", /";
    if (!call.empty()) call += ", ";
    call += c;
  }
  header += ")";
  return true;
}

inline py::list param_defaults(const std::vector<FaceParam>& ps) {
  py::list d;
  for (const auto& p : ps)
    if (p.def && (p.kind == 0 || p.kind == 1 || p.kind == 3)) d.append(p.def);
  return d;
}

// Runs `def name...` in a fresh namespace and returns the function. With a
// `qualname` the code's file is "<module: qualname>" and its source is kept in
// linecache, so a traceback frame names the public method and its module and
// shows the line that failed (without one, the file is "<module>").
inline py::object define_function(const std::string& src, const std::string& name,
                                  const std::string& module, py::dict globals,
                                  const std::string& qualname = std::string()) {
  globals["__name__"] = py::str(module);
  globals["__builtins__"] = builtins();
  const std::string file =
      qualname.empty() ? "<" + module + ">" : "<" + module + ": " + qualname + ">";
  py::object code =
      builtins().attr("compile")(py::str(src), py::str(file), py::str("exec"));
  builtins().attr("exec")(code, globals);
  if (!qualname.empty()) {
    // An entry without a modification time is never dropped by checkcache().
    py::object lines = py::str(src).attr("splitlines")(true);
    import("linecache").attr("cache")[py::str(file)] =
        py::make_tuple(py::int_(src.size()), py::none(), lines, py::str(file));
  }
  return globals[py::str(name)];
}

// Renames a native function (and its overloads) so that pybind11's own
// conversion errors name the public method.
inline void rename_record(py::detail::function_record* rec, const std::string& qualname) {
  for (; rec; rec = rec->next) {
    char* n = strdup(qualname.c_str());
    std::free(rec->name);
    rec->name = n;
    if (rec->def) rec->def->ml_name = n;
  }
}

struct FaceInfo {
  std::string name;      // __name__
  std::string qualname;  // __qualname__ (the name in call errors)
  std::string module;    // __module__
  const char* first = nullptr;  // "self" / "cls": the first parameter of a method
  py::object signature;         // an inspect.Signature given outright
  std::string default_doc;      // when the binding has none
};

inline py::object make_face(py::handle func, const FaceInfo& face) {
  auto* rec = function_record_of(func);
  std::string doc;
  if (rec) {
    if (rec->doc) doc = rec->doc;
  } else {
    py::object d = py::getattr(func, "__doc__", py::none());
    if (!d.is_none()) doc = py::str(d);
  }
  if (doc.empty()) doc = face.default_doc;

  // Bodies without py::args are bound here (with py::kwargs, the named
  // parameters are bound and the other keywords collected, so a wrong call
  // fails as a Python function's would); the others bind themselves and get
  // everything passed through.
  const bool binds_itself = !rec || rec->has_args || rec->next;
  std::vector<FaceParam> params;
  std::string header, call;
  bool declarable = false;
  if (rec && !rec->next) {
    params = record_params(rec);
    declarable = param_text(params, header, call);
  }
  py::dict globals;
  globals["__vm_f"] = func;
  py::object fn;
  if (!binds_itself && declarable) {
    globals["__vm_d"] = param_defaults(params);
    fn = define_function("def " + face.name + header + ":\n    return __vm_f(" + call + ")\n",
                         face.name, face.module, globals, face.qualname);
    if (face.signature) fn.attr("__signature__") = face.signature;
  } else {
    fn = define_function("def " + face.name +
                             "(*args, **kwargs):\n    return __vm_f(*args, **kwargs)\n",
                         face.name, face.module, globals, face.qualname);
    py::object sigobj = face.signature;
    // (self, *args, **kwargs) says no more than the forwarder itself; an
    // override in a class may take its base method's signature instead.
    bool open = true;
    for (const auto& p : params)
      if (p.kind != 2 && p.kind != 4 && !(face.first && &p == &params.front())) open = false;
    if (!sigobj && declarable && !open) {
      py::dict g;
      g["__vm_d"] = param_defaults(params);
      py::object dummy = define_function("def " + face.name + header + ": pass\n", face.name,
                                         face.module, g);
      sigobj = import("inspect").attr("signature")(dummy);
    }
    if (sigobj) fn.attr("__signature__") = sigobj;
  }
  fn.attr("__qualname__") = py::str(face.qualname);
  fn.attr("__doc__") = doc.empty() ? py::object(py::none()) : py::object(py::str(doc));
  if (rec) rename_record(rec, face.qualname);
  return fn;
}

// The docstring of a property accessor, with a text signature that inspect
// reads (no call overhead: the native function stays as it is).
inline void set_text_signature(py::handle cf, const std::string& params, const char* doc) {
  auto* rec = function_record_of(cf);
  py::handle h = py::detail::get_function(cf);
  if (!rec || !h) return;
  auto* func = reinterpret_cast<PyCFunctionObject*>(h.ptr());
  std::string text = std::string(rec->name) + params + "\n--\n\n" + (doc ? doc : "");
  char* d = strdup(text.c_str());
  std::free(const_cast<char*>(func->m_ml->ml_doc));
  func->m_ml->ml_doc = d;
}

}  // namespace detail

// The Python face of one callable (see above). `qualname` defaults to `name`;
// the module is the callable's own.
inline py::object face(py::handle func, const std::string& name, std::string qualname = "",
                       const char* first = nullptr, py::object signature = py::object()) {
  detail::FaceInfo face;
  face.name = name;
  face.qualname = qualname.empty() ? name : std::move(qualname);
  // A callable made outside a module's scope belongs to the module being
  // defined (its frames and __module__ name it, as those of its neighbours do).
  py::object mod = py::getattr(func, "__module__", py::none());
  if (mod.is_none() && detail::this_module_ptr())
    mod = py::reinterpret_borrow<py::object>(detail::this_module_ptr()).attr("__name__");
  face.module = mod.is_none() ? std::string("velmora") : std::string(py::str(mod));
  face.first = first;
  face.signature = std::move(signature);
  return detail::make_face(func, face);
}

namespace detail {
// The face of a namespace entry that holds a native function, bare or wrapped
// as an instance, class or static method (an empty handle for anything else).
inline py::object face_entry(py::handle value, const std::string& qualprefix,
                             const std::string& module) {
  // A property whose accessors are native: text signatures, and the
  // property made again so that its docstring is no binding signature.
  if (Py_TYPE(value.ptr()) == &PyProperty_Type) {
    bool native = false;
    for (const char* acc : {"fget", "fset"}) {
      py::object a = value.attr(acc);
      auto* rec = function_record_of(a);
      if (!rec || !rec->name) continue;
      const char* d = rec->doc && rec->doc[0] ? rec->doc : nullptr;
      std::string keep = d ? std::string(d) : std::string();
      set_text_signature(a, std::string(acc) == "fget" ? "(self, /)" : "(self, value, /)",
                         d ? keep.c_str() : nullptr);
      native = true;
    }
    if (!native) return py::object();
    py::object doc = value.attr("__doc__");
    if (!doc.is_none() && std::string(py::str(doc)).find("(self: ") != std::string::npos)
      doc = py::none();
    return builtins().attr("property")(value.attr("fget"), value.attr("fset"),
                                       value.attr("fdel"), doc);
  }
  py::handle f = value;
  int wrap = 0;  // 0 bare, 1 instance method, 2 classmethod, 3 staticmethod
  if (PyInstanceMethod_Check(f.ptr())) {
    f = PyInstanceMethod_GET_FUNCTION(f.ptr());
    wrap = 1;
  } else if (Py_TYPE(f.ptr()) == &PyClassMethod_Type || Py_TYPE(f.ptr()) == &PyStaticMethod_Type) {
    wrap = Py_TYPE(f.ptr()) == &PyClassMethod_Type ? 2 : 3;
    f = py::handle(f.attr("__func__"));
  }
  if (!PyCFunction_Check(f.ptr())) return py::object();
  auto* rec = function_record_of(f);
  if (!rec || !rec->name) return py::object();
  FaceInfo face;
  face.name = rec->name;
  face.qualname = qualprefix + rec->name;
  face.module = module;
  face.first = wrap == 2 ? "cls" : (wrap == 1 ? "self" : nullptr);
  py::object fn = make_face(f, face);
  if (wrap == 2) return builtins().attr("classmethod")(fn);
  if (wrap == 3) return builtins().attr("staticmethod")(fn);
  return fn;
}
}  // namespace detail

// Gives the native functions of a class namespace (bare or wrapped as
// instance, class or static methods) their Python face, for classes made
// without the builder.
inline void face_namespace(py::dict ns, const std::string& class_name, const std::string& module) {
  std::vector<std::pair<py::object, py::object>> out;
  for (auto item : ns) {
    py::object f = detail::face_entry(item.second, class_name + ".", module);
    if (f) out.emplace_back(py::reinterpret_borrow<py::object>(item.first), f);
  }
  for (auto& [k, v] : out) ns[k] = v;
}

// Gives every native function defined on module `m` (bare or wrapped as a
// method for classes declared elsewhere) its Python face. VM_MODULE does this
// when the module's definition ends; ClassBuilder's finish() for the
// functions defined before the class. Dunder hooks such as a module
// __getattr__ stay as they are.
inline void finish_module(py::module_& m) {
  const std::string mod = py::str(m.attr("__name__"));
  py::dict d = m.attr("__dict__");
  std::vector<std::pair<py::object, py::object>> todo;
  for (auto item : d) {
    const std::string key = py::str(item.first);
    if (key.size() > 4 && key.compare(0, 2, "__") == 0 && key.compare(key.size() - 2, 2, "__") == 0)
      continue;
    py::handle f = item.second;
    if (PyInstanceMethod_Check(f.ptr())) f = PyInstanceMethod_GET_FUNCTION(f.ptr());
    else if (Py_TYPE(f.ptr()) == &PyClassMethod_Type || Py_TYPE(f.ptr()) == &PyStaticMethod_Type)
      f = py::handle(f.attr("__func__"));
    if (!PyCFunction_Check(f.ptr()) || !detail::function_record_of(f)) continue;
    py::object fmod = py::getattr(f, "__module__", py::none());
    if (!fmod.is_none() && std::string(py::str(fmod)) != mod) continue;
    todo.emplace_back(py::reinterpret_borrow<py::object>(item.first),
                      py::reinterpret_borrow<py::object>(item.second));
  }
  std::unordered_map<PyObject*, py::object> done;
  for (auto& [key, value] : todo) {
    auto it = done.find(value.ptr());
    if (it == done.end()) it = done.emplace(value.ptr(), detail::face_entry(value, "", mod)).first;
    if (it->second) d[key] = it->second;
  }
  // Classes of this module made without the builder (dataclasses and the
  // like): native methods wrapped as instance, class or static methods.
  for (auto item : d) {
    if (!PyType_Check(item.second.ptr())) continue;
    py::handle cls = item.second;
    py::object cmod = py::getattr(cls, "__module__", py::none());
    if (cmod.is_none() || std::string(py::str(cmod)) != mod) continue;
    const std::string cname = py::str(cls.attr("__qualname__"));
    std::vector<std::pair<py::object, py::object>> faced;
    for (auto entry : py::dict(cls.attr("__dict__"))) {
      py::handle v = entry.second;
      if (!PyInstanceMethod_Check(v.ptr()) && Py_TYPE(v.ptr()) != &PyClassMethod_Type &&
          Py_TYPE(v.ptr()) != &PyStaticMethod_Type && Py_TYPE(v.ptr()) != &PyProperty_Type)
        continue;
      py::object f = detail::face_entry(v, cname + ".", mod);
      if (f) faced.emplace_back(py::reinterpret_borrow<py::object>(entry.first), f);
    }
    for (auto& [k, f] : faced) py::setattr(cls, k, f);
  }
  if (detail::doc_tables().empty()) return;
  for (auto item : d) {
    const std::string key = py::str(item.first);
    if (key.empty() || key[0] == '_') continue;
    py::handle v = item.second;
    if (PyType_Check(v.ptr())) {
      py::object cmod = py::getattr(v, "__module__", py::none());
      if (cmod.is_none() || std::string(py::str(cmod)) != mod) continue;
      py::dict cd(v.attr("__dict__"));
      const std::string cname = py::str(v.attr("__qualname__"));
      for (auto entry : cd) {
        const std::string mk = py::str(entry.first);
        if (mk.empty() || (mk[0] == '_' && mk != "__init__")) continue;
        detail::document_entry(entry.second, cname + "." + mk);
      }
    } else if (PyFunction_Check(v.ptr())) {
      py::object fmod = py::getattr(v, "__module__", py::none());
      if (!fmod.is_none() && std::string(py::str(fmod)) == mod) detail::document_entry(v, key);
    }
  }
}

}  // namespace vm

namespace vm {
// ---------------------------------------------------------------------------
// The module being defined by this shared object (VM_MODULE records it), for
// looking up its own names at call time, so that a name patched on the module
// (by a test or a user) is the one used:
//   vm::global("sensitivity_gmm")(X, w)

inline py::object this_module() {
  PyObject* m = detail::this_module_ptr();
  if (!m) raise(PyExc_RuntimeError, "the module is not defined with VM_MODULE");
  return py::reinterpret_borrow<py::object>(m);
}

inline py::object global(const char* name) { return this_module().attr(name); }
}  // namespace vm

// A module definition whose native functions all get their Python face when
// the body ends:
//   VM_MODULE(sefflow, m) { m.def("sensitivity_gmm", ...); ... }
#define VM_MODULE(name, variable)                                            \
  static void PYBIND11_CONCAT(vm_module_body_, name)(::pybind11::module_&); \
  PYBIND11_MODULE(name, vm_module_) {                                        \
    ::vm::detail::this_module_ptr() = vm_module_.inc_ref().ptr();            \
    PYBIND11_CONCAT(vm_module_body_, name)(vm_module_);                      \
    ::vm::finish_module(vm_module_);                                         \
  }                                                                          \
  static void PYBIND11_CONCAT(vm_module_body_, name)(::pybind11::module_ & variable)

// Docstrings and annotations from a module's table of callables.
// Part of the interop helpers; include "interop/interop.hpp".
//
// A module documents its public callables in one table (kept in a unit of
// its own, <module>__docs.cpp, registered with a static vm::DocRegistration):
//
//   static const vm::DocTable table{
//       &service_glossary(),                      // shared parameter wording
//       {{"fit", "Train a model on the coreset of a level.",
//         {{"level", "int", "Tree level whose coreset trains the model."}},
//         {"model", "The trained model."},
//         {{"ValueError", "`level` is deeper than the tree."}}}}};
//   static const vm::DocRegistration reg(table);
//
// When a class of the module is finished (ClassBuilder, VM_MODULE), every
// callable of it (entry "Class.method" first, then "method") and every
// module function gets a numpydoc docstring: the summary (the table's, else
// the binding's own text), "Parameters" (each parameter of the signature with
// its declared type and meaning: the entry's wording, else the one its
// declaration gives, else the glossary's), "Returns" and "Raises"; the
// declared types become the annotations of the signature that
// inspect.signature shows. A parameter without wording anywhere is left out,
// which the declaration test reports.
#pragma once

#include <string>
#include <vector>

#include "interop/binding.hpp"

namespace vm {

struct ParamDoc {
  const char* name;  // "X", "*arrays", "**kwargs" (stars optional)
  const char* type;  // the declared type, as a text ("Union[Callable, str, list]")
  const char* doc;   // its meaning (nullptr: take it from elsewhere)
};

struct ReturnDoc {
  const char* type = nullptr;
  const char* doc = nullptr;
};

struct RaiseDoc {
  const char* type;
  const char* when;
};

struct CallDoc {
  const char* name;                // "method" (any class of the module) or "Class.method"
  const char* summary = nullptr;   // nullptr: the binding's own text
  std::vector<ParamDoc> params;    // over the glossary
  ReturnDoc returns;
  std::vector<RaiseDoc> raises;
};

struct DocTable {
  const std::vector<ParamDoc>* glossary = nullptr;  // wording shared by several callables
  std::vector<CallDoc> calls;
  // The callables the table documents, by qualified name ("Class.method",
  // or the name of a module function); nullptr: the methods of every class
  // of the module.
  bool (*documents)(const std::string& qualname) = nullptr;
  // True: a summary of the table only fills in for a binding without text of
  // its own; false: it replaces the binding's summary.
  bool summaries_fill_only = false;

  bool applies(const std::string& qualname) const {
    return documents ? documents(qualname) : qualname.find('.') != std::string::npos;
  }
};

namespace detail {
// The tables registered by the units of this extension module.
inline std::vector<const DocTable*>& doc_tables() {
  static std::vector<const DocTable*> tables;
  return tables;
}
}  // namespace detail

struct DocRegistration {
  explicit DocRegistration(const DocTable& t) { detail::doc_tables().push_back(&t); }
};

namespace detail {

inline std::string bare_name(const char* n) {
  std::string s = n;
  while (!s.empty() && s[0] == '*') s.erase(0, 1);
  return s;
}

inline const CallDoc* find_call(const std::string& qualname, const std::string& name) {
  const CallDoc* by_name = nullptr;
  for (const DocTable* t : doc_tables()) {
    if (!t->applies(qualname)) continue;
    for (const auto& c : t->calls) {
      if (qualname == c.name) return &c;
      if (!by_name && name == c.name) by_name = &c;
    }
  }
  return by_name;
}

inline const ParamDoc* find_param(const std::vector<ParamDoc>& ps, const std::string& n) {
  for (const auto& p : ps)
    if (bare_name(p.name) == n) return &p;
  return nullptr;
}

inline const ParamDoc* glossary_param(const std::string& qualname, const std::string& n) {
  for (const DocTable* t : doc_tables())
    if (t->glossary && t->applies(qualname))
      if (const ParamDoc* p = find_param(*t->glossary, n)) return p;
  return nullptr;
}

// `text` wrapped at 79 columns, each line indented by `indent` spaces.
inline std::string wrap_text(const std::string& text, std::size_t indent) {
  const std::string pad(indent, ' ');
  std::string out, line;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find(' ', i);
    if (j == std::string::npos) j = text.size();
    const std::string word = text.substr(i, j - i);
    i = j + 1;
    if (word.empty()) continue;
    if (!line.empty() && pad.size() + line.size() + 1 + word.size() > 79) {
      out += pad + line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  if (!line.empty()) out += pad + line + "\n";
  return out;
}

struct SectionEntry {
  std::string type, doc;
};

// The entries of a "Parameters" section the binding wrote (from its
// declaration): name -> (type, meaning), the default left out.
inline std::vector<std::pair<std::string, SectionEntry>> parse_parameters(const std::string& sec) {
  std::vector<std::pair<std::string, SectionEntry>> out;
  std::size_t i = 0;
  while (i < sec.size()) {
    std::size_t e = sec.find('\n', i);
    if (e == std::string::npos) e = sec.size();
    std::string line = sec.substr(i, e - i);
    i = e + 1;
    if (line.empty()) continue;
    if (line[0] == ' ') {
      if (!out.empty()) {
        std::size_t k = line.find_first_not_of(' ');
        auto& d = out.back().second.doc;
        d += (d.empty() ? "" : " ") + line.substr(k);
      }
      continue;
    }
    std::string name = line, type;
    std::size_t c = line.find(" : ");
    if (c != std::string::npos) {
      name = line.substr(0, c);
      type = line.substr(c + 3);
      std::size_t d = type.rfind("default ");
      if (d != std::string::npos) type = d >= 2 ? type.substr(0, d - 2) : std::string();
    }
    out.push_back({bare_name(name.c_str()), {type, ""}});
  }
  return out;
}

// Renders the docstring of `fn` and annotates its signature. `qualname` is
// "Class.method" (the name alone for a module function).
inline void document_callable(py::handle fn, const std::string& qualname) {
  const std::size_t dot = qualname.rfind('.');
  const std::string name = dot == std::string::npos ? qualname : qualname.substr(dot + 1);
  const CallDoc* call = find_call(qualname, name);
  bool fill_only = false;
  for (const DocTable* t : doc_tables())
    if (t->applies(qualname) && t->summaries_fill_only) fill_only = true;
  bool any_glossary = false;
  for (const DocTable* t : doc_tables()) any_glossary = any_glossary || (t->glossary && t->applies(qualname));
  if (!call && !any_glossary) return;
  static std::vector<PyObject*> done;  // documented once (they live as long as their class)
  for (PyObject* d : done)
    if (d == fn.ptr()) return;
  done.push_back(fn.ptr());
  py::object inspect = import("inspect");
  py::object sig;
  try {
    sig = inspect.attr("signature")(fn);
  } catch (py::error_already_set&) {
    return;
  }
  py::object doc_obj = py::getattr(fn, "__doc__", py::none());
  std::string doc = doc_obj.is_none() ? std::string() : std::string(py::str(doc_obj));
  // The binding's text, without the section it rendered from its declaration.
  std::vector<std::pair<std::string, SectionEntry>> given;
  const std::string marker = "Parameters\n----------\n";
  std::size_t at = doc.find(marker);
  if (at != std::string::npos && (at == 0 || doc[at - 1] == '\n')) {
    std::string sec = doc.substr(at + marker.size());
    std::size_t end = sec.find("\n\n");
    given = parse_parameters(end == std::string::npos ? sec : sec.substr(0, end));
    doc = doc.substr(0, at);
  }
  for (const char* later : {"Returns\n-------\n", "Raises\n------\n"}) {
    std::size_t r = doc.find(later);
    if (r != std::string::npos && (r == 0 || doc[r - 1] == '\n')) doc = doc.substr(0, r);
  }
  while (!doc.empty() && (doc.back() == '\n' || doc.back() == ' ')) doc.pop_back();
  if (call && call->summary && !(fill_only && !doc.empty())) {
    // The table's summary opens the text; a binding text of more than one
    // paragraph keeps its further paragraphs.
    std::size_t p = doc.find("\n\n");
    doc = std::string(call->summary) + (p == std::string::npos ? "" : doc.substr(p));
  }

  py::object Parameter = inspect.attr("Parameter");
  py::object empty = Parameter.attr("empty");
  py::list params;
  py::dict annotations;
  std::string section;
  bool changed = false;
  for (py::handle p : sig.attr("parameters").attr("values")()) {
    const std::string pn = py::str(p.attr("name"));
    const int kind = py::int_(p.attr("kind"));
    if ((pn == "self" || pn == "cls") && params.empty()) {
      params.append(p);
      continue;
    }
    const ParamDoc* own = call ? find_param(call->params, pn) : nullptr;
    const ParamDoc* gl = glossary_param(qualname, pn);
    const SectionEntry* decl = nullptr;
    for (const auto& g : given)
      if (g.first == pn) decl = &g.second;
    std::string type, meaning;
    if (own && own->type) type = own->type;
    else if (gl && gl->type) type = gl->type;
    else if (decl) type = decl->type;
    if (own && own->doc) meaning = own->doc;
    else if (decl && !decl->doc.empty()) meaning = decl->doc;
    else if (gl && gl->doc) meaning = gl->doc;
    py::object ann = p.attr("annotation");
    if (type.empty() && !ann.is(empty)) type = py::str(inspect.attr("formatannotation")(ann));
    if (!type.empty() && ann.is(empty)) {
      params.append(p.attr("replace")("annotation"_a = py::str(type)));
      changed = true;
    } else {
      params.append(p);
    }
    if (!type.empty()) annotations[py::str(pn)] = py::str(type);
    if (meaning.empty()) continue;
    std::string head = (kind == 2 ? "*" : kind == 4 ? "**" : "") + pn;
    py::object def = p.attr("default");
    if (kind != 2 && kind != 4) {
      if (!type.empty() && !def.is(empty))
        head += " : " + type + ", default " + vm::repr(def);
      else if (!type.empty())
        head += " : " + type;
      else if (!def.is(empty))
        head += " : default " + vm::repr(def);
    }
    section += head + "\n" + wrap_text(meaning, 4);
  }
  std::string out = doc;
  if (!section.empty()) out += "\n\nParameters\n----------\n" + section;
  py::object ret_ann = sig.attr("return_annotation");
  if (call && call->returns.type) {
    out += std::string(out.empty() || out.back() == '\n' ? "\n" : "\n\n") + "Returns\n-------\n" +
           call->returns.type + "\n" + (call->returns.doc ? wrap_text(call->returns.doc, 4) : "");
    if (ret_ann.is(empty)) {
      ret_ann = py::str(call->returns.type);
      changed = true;
    }
    annotations["return"] = py::str(call->returns.type);
  }
  if (call && !call->raises.empty()) {
    out += std::string(out.empty() || out.back() == '\n' ? "\n" : "\n\n") + "Raises\n------\n";
    for (const auto& r : call->raises) out += std::string(r.type) + "\n" + wrap_text(r.when, 4);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  try {
    if (changed)
      fn.attr("__signature__") =
          sig.attr("replace")("parameters"_a = params, "return_annotation"_a = ret_ann);
    if (py::len(annotations)) {
      py::object cur = py::getattr(fn, "__annotations__", py::none());
      if (PyDict_Check(cur.ptr())) {
        py::dict merged(cur);
        for (auto item : annotations)
          if (!merged.contains(item.first)) merged[item.first] = item.second;
        fn.attr("__annotations__") = merged;
      } else {
        fn.attr("__annotations__") = annotations;
      }
    }
    if (!out.empty()) fn.attr("__doc__") = py::str(out);
  } catch (py::error_already_set&) {
    // A callable that takes no attributes keeps its own face.
  }
}

// Documents a namespace entry (a function, or one wrapped as a class or
// static method); anything else is left as it is.
inline void document_entry(py::handle value, const std::string& qualname) {
  py::handle f = value;
  if (Py_TYPE(f.ptr()) == &PyClassMethod_Type || Py_TYPE(f.ptr()) == &PyStaticMethod_Type)
    f = py::handle(f.attr("__func__"));
  if (Py_TYPE(f.ptr()) == &PyProperty_Type || PyType_Check(f.ptr())) return;
  if (!PyFunction_Check(f.ptr()) && !py::hasattr(f, "__wrapped__")) return;
  if (!PyCallable_Check(f.ptr())) return;
  document_callable(f, qualname);
}

}  // namespace detail

// Documents the public callables of a class namespace (and __init__).
inline void document_namespace(py::dict ns, const std::string& class_name) {
  if (detail::doc_tables().empty()) return;
  for (auto item : ns) {
    const std::string key = py::str(item.first);
    if (key.empty() || (key[0] == '_' && key != "__init__")) continue;
    detail::document_entry(item.second, class_name + "." + key);
  }
}

}  // namespace vm

// Process-wide configuration.
//
// One VelmoraConfiguration object (kept by the Singleton metaclass) gathers
// settings from keyword arguments, a dictionary of sections, VELMORA_*
// environment variables and up to three INI files into a flat list of records
// {"section", "name", "value"} in priority order. Every call of the class after
// the first rebuilds that list, so readers see the sources as they are at the
// moment of the lookup. The writers produce files that the INI reader accepts
// and reads back to the same settings.
#include "interop/closing.hpp"
#include "interop/interop.hpp"

#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// File and variable names are formed from this word: ".velmora.config" for the file,
// "VELMORA_CONFIG_PATH" for the path variable and "VELMORA_" as the prefix of settings in the
// environment. Changing it renames them together.
constexpr const char* kLibraryCode = "velmora";

// The configuration class, kept for the life of the process.
PyObject* g_config_cls = nullptr;

py::object os_mod() { return vm::import("os"); }
py::object os_path() { return vm::import("os").attr("path"); }

using vm::truthy;

// Compares by Python's own rules, so names and sections may be any objects. The comparison may
// return something other than a bool, hence the truth test, and an error it raises is passed on.
bool rich(py::handle a, py::handle b, int op) {
  py::object r = py::reinterpret_steal<py::object>(PyObject_RichCompare(a.ptr(), b.ptr(), op));
  if (!r) throw py::error_already_set();
  return truthy(r);
}

py::str library_code() { return py::str(kLibraryCode); }
py::str file_name() { return py::str("." + std::string(kLibraryCode) + ".config"); }
py::str path_env_name() {
  return py::str(library_code().attr("__add__")("_CONFIG_PATH").attr("upper")());
}
py::str env_prefix() { return py::str(library_code().attr("__add__")("_").attr("upper")()); }

py::dict make_record(py::handle section, py::handle name, py::handle value) {
  py::dict rec;
  rec["section"] = section;
  rec["name"] = name;
  rec["value"] = value;
  return rec;
}

// "section__name" -> (section, name); further parts are dropped; a name
// without "__" belongs to the section "default".
void append_param(py::list& records, py::handle full_name, py::handle value) {
  // "db__host__x" splits into "db", "host", "x" and is stored as section "db", name "host". A
  // leading "__" gives an empty section name, which checked_section refuses when the settings are
  // saved.
  py::list parts = full_name.attr("split")("__");
  if (py::len(parts) >= 2)
    records.append(make_record(parts[0], parts[1], value));
  else
    records.append(make_record(py::str("default"), full_name, value));
}

// Flattens the nested dictionary in its own order. A section whose value cannot be iterated, or
// indexed by what it yields, raises here; build_configs and add_params call this once just for
// that check before they store anything.
py::list parse_dict(py::object config) {
  vm::check_dict("config", config);
  py::list records;
  for (auto item : py::reinterpret_borrow<py::dict>(config)) {
    py::object section = py::reinterpret_borrow<py::object>(item.first);
    py::object mapping = config[section];
    for (py::handle name : mapping) records.append(make_record(section, name, config[section][name]));
  }
  return records;
}

// A missing file is no error and yields an empty list, so build_configs can try each place without
// testing for it first.
py::list parse_file(py::object path) {
  py::list records;
  if (!truthy(os_path().attr("exists")(path))) return records;
  py::object parser = vm::import("configparser").attr("ConfigParser")();
  // read() passes over a path it cannot open (a directory, no permission).
  // A leading byte-order mark (as some editors write it) is no part of the text.
  parser.attr("read")(path, "encoding"_a = "utf-8-sig");
  // sections() leaves out the parser's upper-case DEFAULT section; items() merges its entries into
  // each other section instead. items() also resolves "%" references, so a malformed one raises
  // here and not in read().
  for (py::handle section : parser.attr("sections")()) {
    for (py::handle pair : parser.attr("items")(section)) {
      py::tuple t = py::reinterpret_borrow<py::tuple>(pair);
      records.append(make_record(section, t[0], t[1]));
    }
  }
  return records;
}

// ---------------------------------------------------------------------------
// Text that the INI reader can take back faithfully.

std::string show(py::handle v) { return vm::repr(v); }

// A lone "\r" counts too, because Python's text mode reads it back as a line end.
bool has_line_break(const py::str& s) {
  return truthy(s.attr("__contains__")("\n")) || truthy(s.attr("__contains__")("\r"));
}

// The name is converted to text but not stripped, since the reader takes everything between the
// brackets as it stands, blanks included.
py::str checked_section(py::handle section) {
  py::str s = py::str(section);
  if (py::len(s) == 0) vm::raise(PyExc_ValueError, "Configuration section name must not be empty");
  if (has_line_break(s))
    vm::raise(PyExc_ValueError,
              "Configuration section name must not contain line breaks: " + show(s));
  return s;
}

// The reader drops whitespace around names, so names are written stripped.
py::str checked_name(py::handle name) {
  py::str s = py::str(py::str(name).attr("strip")());
  if (py::len(s) == 0) vm::raise(PyExc_ValueError, "Configuration parameter name must not be empty");
  // The reader ends a key at the first "=" or ":". A name "a=b" with the value 1 would be written
  // "a=b=1" and read back as key "a" with the value "b=1".
  if (has_line_break(s) || truthy(s.attr("__contains__")("=")) ||
      truthy(s.attr("__contains__")(":")))
    vm::raise(PyExc_ValueError,
              "Configuration parameter name must not contain line breaks, '=' or ':': " +
                  show(name));
  // A line that begins with one of these can be taken for a section header or a comment, and the
  // setting would be lost.
  if (truthy(s.attr("startswith")(py::make_tuple("[", "#", ";"))))
    vm::raise(PyExc_ValueError,
              "Configuration parameter name must not start with '[', '#' or ';': " + show(name));
  return s;
}

// "%" starts an interpolation reference for the reader, so it is doubled.
py::str checked_value(py::handle value) {
  // Any value is written as its text, so 5 becomes "5". "50%" is written as "50%%" and read back
  // as "50%".
  py::str s = py::str(value);
  if (has_line_break(s))
    vm::raise(PyExc_ValueError,
              "Configuration value must not contain line breaks: " + show(s));
  return py::str(s.attr("replace")("%", "%%"));
}

// The text is joined before the file is opened, because mode "w" empties the file at once. Output
// has no byte-order mark, even where the file read before had one.
void write_text(py::handle path, const py::list& pieces) {
  py::str text = py::str("").attr("join")(pieces);
  py::object f = vm::builtins().attr("open")(path, "w", "encoding"_a = "utf-8");
  vm::closing(f, [&] {
    f.attr("write")(text);
  });
}

// How the INI reader takes each line of a file: it keeps the current section,
// the last key and its indentation, and a line indented deeper than the last
// key continues that key's value.
enum class Kind { Skip, Header, Key, Continuation, Bad };

// One entry per line of the file, at the same index. The defaults describe a blank or comment
// line. For "  Host = a" the name is "host", indent is 2 and delim is 7.
struct LineInfo {
  Kind kind = Kind::Skip;
  py::object name;            // header text, or the key folded to lower case
  Py_ssize_t indent = 0;      // position of the first non-blank character
  Py_ssize_t delim = -1;      // key lines: position of the separator
  Py_ssize_t owner = -1;      // continuation lines: index of their key line
};

// Walks the lines once with the state the reader would hold: whether a section is open, whether a
// key is open, and the indentation a continuation must exceed. update_file relies on the result to
// change one setting without disturbing the others.
std::vector<LineInfo> classify(const py::list& lines) {
  std::vector<LineInfo> out;
  bool in_section = false, have_key = false;
  Py_ssize_t indent_level = 0, last_key = -1;
  py::tuple comment_prefixes = py::make_tuple("#", ";");
  for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(py::len(lines)); ++i) {
    py::str line = py::reinterpret_borrow<py::str>(lines[i]);
    py::str value = py::str(line.attr("strip")());
    LineInfo info;
    // Blank and comment lines leave the state alone, so a value may continue after them.
    if (py::len(value) == 0 || truthy(value.attr("startswith")(comment_prefixes))) {
      out.push_back(info);
      continue;
    }
    // Indentation is counted in characters, so a tab counts as one.
    info.indent = static_cast<Py_ssize_t>(py::len(line)) -
                  static_cast<Py_ssize_t>(py::len(line.attr("lstrip")()));
    // This test comes before those for headers and keys: after a key at indent 2, a line "b=c" at
    // indent 4 is part of that key's value, while at indent 2 it is a key of its own.
    if (in_section && have_key && info.indent > indent_level) {
      info.kind = Kind::Continuation;
      info.owner = last_key;
      out.push_back(info);
      continue;
    }
    indent_level = info.indent;
    // The last "]" closes the header, so "[a]b]" names the section "a]b". Requiring position 2 or
    // more means at least one character between the brackets; "[]" is no header.
    Py_ssize_t close = py::cast<Py_ssize_t>(value.attr("rfind")("]"));
    if (truthy(value.attr("startswith")("[")) && close >= 2) {
      info.kind = Kind::Header;
      info.name = value[py::slice(1, close, 1)];
      in_section = true;
      // With no key open, the first line after a header cannot be a continuation, however deep it
      // is indented.
      have_key = false;
    } else if (!in_section) {
      info.kind = Kind::Bad;
    } else {
      Py_ssize_t eq = py::cast<Py_ssize_t>(value.attr("find")("="));
      Py_ssize_t colon = py::cast<Py_ssize_t>(value.attr("find")(":"));
      // The earlier separator wins and -1 means absent: "a:b=c" has "=" at 3 and ":" at 1, so the
      // key is "a".
      Py_ssize_t p = eq < 0 ? colon : (colon < 0 ? eq : std::min(eq, colon));
      if (p < 0) {
        info.kind = Kind::Bad;
      } else {
        py::str key = py::str(value[py::slice(0, p, 1)].attr("rstrip")().attr("lower")());
        // A line such as "=x" has an empty key; it closes the open key, so deeper lines after it
        // continue nothing. A line without any separator leaves have_key as it was.
        have_key = py::len(key) > 0;
        if (have_key) {
          info.kind = Kind::Key;
          info.name = key;
          // p was found in the stripped text, so the indentation is added to get the position in
          // the full line.
          info.delim = info.indent + p;
          last_key = i;
        } else {
          info.kind = Kind::Bad;
        }
      }
    }
    out.push_back(info);
  }
  return out;
}

// Checks all three texts before touching the file, then takes one of three ways: append a new
// section, replace the value of an existing key, or insert a key under the existing header. Lines
// are carried over as they were read, except the replaced key and its continuations.
void update_file(py::object file_path, py::object section_name, py::object param_name,
                 py::object param_value) {
  py::str section = checked_section(section_name);
  py::str name = checked_name(param_name);
  py::str value = checked_value(param_value);
  py::str folded = py::str(name.attr("lower")());

  py::list lines;
  // A file that does not exist gives no lines and no header, so the branch that appends a section
  // creates it.
  if (truthy(os_path().attr("isfile")(file_path))) {
    py::object f = vm::builtins().attr("open")(file_path, "encoding"_a = "utf-8-sig");
    vm::closing(f, [&] {
      lines = f.attr("readlines")();
    });
  }
  const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(lines));
  std::vector<LineInfo> info = classify(lines);

  // The header of exactly this section, as the reader recognises it.
  Py_ssize_t header = -1;
  // Section names are compared with their case, unlike keys: "DB" does not match "[db]".
  for (Py_ssize_t i = 0; i < n && header < 0; ++i)
    if (info[i].kind == Kind::Header && rich(info[i].name, section, Py_EQ)) header = i;

  py::list pieces;
  if (header < 0) {
    for (Py_ssize_t i = 0; i < n; ++i) pieces.append(lines[i]);
    // The leading line break ends a last line that has none; otherwise "a=1" and "[db]" would run
    // together as "a=1[db]". After a complete line it only leaves a blank one.
    pieces.append(py::str("\n[").attr("__add__")(section).attr("__add__")("]\n"));
    pieces.append(py::str("    ").attr("__add__")(name).attr("__add__")("=").attr("__add__")(value).attr("__add__")("\n"));
    write_text(file_path, pieces);
    return;
  }

  // The key inside this section, compared as the reader folds key names.
  Py_ssize_t key = -1;
  // The search stops at the next header, so a key of the same name in another section is not
  // touched.
  for (Py_ssize_t i = header + 1; i < n && info[i].kind != Kind::Header; ++i)
    if (info[i].kind == Kind::Key && rich(info[i].name, folded, Py_EQ)) { key = i; break; }

  if (key >= 0) {
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (i == key) {
        py::str line = py::reinterpret_borrow<py::str>(lines[i]);
        // Everything up to and including the separator is kept: "  Host : a" with the new value
        // "b" becomes "  Host :b", with its indentation, spelling and separator unchanged.
        py::object head = line[py::slice(0, info[i].delim + 1, 1)];
        pieces.append(head.attr("__add__")(value).attr("__add__")("\n"));
      } else if (info[i].kind == Kind::Continuation && info[i].owner == key) {
        continue;  // the old value's continuation lines go with it
      } else {
        // Comment and blank lines between the old value's continuation lines are of kind Skip, so
        // they stay in the file.
        pieces.append(lines[i]);
      }
    }
    write_text(file_path, pieces);
    return;
  }

  // A new key right after the header, indented at least as deep as the line
  // that follows, so that this line does not turn into a continuation of it.
  Py_ssize_t indent = 4;
  // If the next line has indent 6 the new key gets 6 spaces; if it has 0 the key keeps 4. Blank
  // and comment lines are passed over because the reader ignores them when it judges depth.
  for (Py_ssize_t i = header + 1; i < n; ++i)
    if (info[i].kind != Kind::Skip) { indent = std::max(indent, info[i].indent); break; }
  py::str key_line = py::str(py::str(std::string(static_cast<size_t>(indent), ' '))
                                 .attr("__add__")(name).attr("__add__")("=")
                                 .attr("__add__")(value).attr("__add__")("\n"));
  for (Py_ssize_t i = 0; i < n; ++i) {
    pieces.append(lines[i]);
    if (i == header) {
      // Needed when the header is the last line and has no line break: the key would otherwise be
      // joined to "[db]". In other files it shows as a blank line.
      pieces.append(py::str("\n"));
      pieces.append(key_line);
    }
  }
  write_text(file_path, pieces);
}

// Turns the prioritised list into a file with one entry per key. Sorting brings the records of a
// section together, so its header is written once, and the duplicates kept in the list for lookups
// are reduced to the one that wins.
void save_records(py::object records, py::object path) {
  // Order by section, then by name as the reader folds it; the sort is stable,
  // so among records of one key the first (highest priority) one comes first.
  struct Entry {
    py::object rec;
    py::str section;
    py::str name;
  };
  std::vector<Entry> entries;
  py::list order;
  for (py::handle rec : records) {
    py::object r = py::reinterpret_borrow<py::object>(rec);
    py::object sec = r.attr("get")("section", "default");
    py::str sec_s = py::str(sec);
    py::str name_s = py::str(py::str(r["name"]).attr("strip")());
    py::str folded = py::str(name_s.attr("lower")());
    // The index settles ties between equal keys in list order, which is priority order, and leads
    // back to the entry. The sort thus compares only text and integers, never the records
    // themselves.
    order.append(py::make_tuple(sec_s, folded, py::int_(static_cast<Py_ssize_t>(entries.size()))));
    entries.push_back({r, sec_s, name_s});
  }
  order.attr("sort")();

  py::list pieces;
  py::set seen;
  py::object last_section = py::none();
  for (py::handle item : order) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(item);
    py::tuple key = py::make_tuple(t[0], t[1]);
    // With "Host" = "a" ahead of "host" = "b" in section "db", only "Host=a" is written. The
    // reader raises on a key that occurs twice in a section. Skipped records are not checked, so
    // an overridden value cannot make the save fail.
    if (seen.contains(key)) continue;
    seen.add(key);
    const Entry& e = entries[py::cast<size_t>(t[2])];
    py::str sec = checked_section(e.section);
    py::str name = checked_name(e.name);
    py::str value = checked_value(e.rec["value"]);
    // Entries arrive sorted by section, so a change of name is enough to know that a new header is
    // due.
    if (last_section.is_none() || rich(last_section, sec, Py_NE)) {
      pieces.append(py::str("[").attr("__add__")(sec).attr("__add__")("]\n"));
      last_section = sec;
    }
    pieces.append(py::str("  ").attr("__add__")(name).attr("__add__")("=").attr("__add__")(value).attr("__add__")("\n"));
  }
  // Everything is checked before the file is opened, so a refused record
  // leaves an existing file untouched.
  write_text(path, pieces);
}

// Tries the path variable as a file, then as a directory holding the file, then the working
// directory. The home directory's path is returned without a test, so a caller that writes always
// gets a path, even when no configuration file exists yet.
py::object top_priority_file_path() {
  py::object path = os_path();
  py::str fname = file_name();
  py::object env = os_mod().attr("environ").attr("get")(path_env_name());
  py::list candidates;
  candidates.append(env.is_none() ? py::object(py::str("")) : env);
  candidates.append(env.is_none() ? py::object(py::str("")) : path.attr("join")(env, fname));
  candidates.append(path.attr("join")(os_mod().attr("getcwd")(), fname));
  // An unset variable left empty text in the list, which the truth test passes over.
  for (py::handle c : candidates)
    if (truthy(c) && truthy(path.attr("isfile")(c))) return py::reinterpret_borrow<py::object>(c);
  py::object home = py::str(vm::import("pathlib").attr("Path").attr("home")());
  return path.attr("join")(home, fname);
}

// ---------------------------------------------------------------------------
// Rebuild of the record list.

void build_configs(py::object self, py::object config_dict, py::kwargs config_params) {
  vm::check_dict("config_dict", config_dict, true);
  bool has_dict = !config_dict.is_none() && truthy(config_dict);
  // A dictionary that cannot be read is refused before it is stored, so one
  // bad call does not break every later call of the class.
  if (has_dict) self.attr("_parse_dict")(config_dict);
  // Keywords add to those of earlier calls, and a repeated name takes the new value. This runs
  // after the dictionary check, so a refused dictionary leaves the stored keywords unchanged as
  // well.
  self.attr("init_params").attr("update")(config_params);
  // The update replaces whole sections: {"db": {"a": 1}} followed by {"db": {"b": 2}} leaves only
  // "b" in "db".
  if (has_dict) self.attr("init_config_dict").attr("update")(config_dict);

  py::str fname = file_name();
  py::str env_name = path_env_name();
  py::str prefix = env_prefix();
  self.attr("config_file_name") = fname;
  self.attr("config_path_env_name") = env_name;

  py::list records;
  // The attribute and the local name are the same list, so whatever is added below shows through
  // the attribute. A list that a reader took earlier is not altered.
  self.attr("config_as_list") = records;

  py::object os = os_mod();
  py::object path = os.attr("path");
  py::object chosen = py::none();
  py::object stored = self.attr("config_file_path");
  // A path given to the class takes precedence over the path variable; only one of the two is
  // used.
  if (!stored.is_none() && truthy(stored)) {
    chosen = stored;
  } else {
    py::object env = os.attr("environ").attr("get")(env_name);
    if (!env.is_none() && truthy(env)) chosen = env;
  }

  // The order of the blocks from here on is the priority, because get_param returns the first
  // match: keywords, dictionary, environment, chosen file, working directory, home directory.
  // Moving a block changes which source wins.
  for (py::handle item : self.attr("init_params").attr("items")()) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(item);
    append_param(records, t[0], t[1]);
  }

  py::object stored_dict = self.attr("init_config_dict");
  if (truthy(stored_dict)) records.attr("extend")(self.attr("_parse_dict")(stored_dict));

  Py_ssize_t plen = static_cast<Py_ssize_t>(py::len(prefix));
  for (py::handle item : os.attr("environ").attr("items")()) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(item);
    py::object var = t[0];
    if (!truthy(var.attr("startswith")(prefix))) continue;
    // VELMORA_DB__HOST becomes "db__host" and so section "db", name "host"; lower case makes it
    // match the keys the INI parser returns. The path variable has the same prefix, so it also
    // appears as "config_path" in section "default".
    py::object rest = var[py::slice(plen, static_cast<Py_ssize_t>(py::len(var)), 1)].attr("lower")();
    append_param(records, rest, t[1]);
  }

  if (!chosen.is_none()) {
    // The chosen path may be the file itself or a directory that holds one. If it is neither, the
    // joined path does not exist and _parse_file adds nothing.
    if (truthy(path.attr("isfile")(chosen)))
      records.attr("extend")(self.attr("_parse_file")(chosen));
    else
      records.attr("extend")(self.attr("_parse_file")(path.attr("join")(chosen, fname)));
  }
  // If the chosen path leads to this same file, its records are listed twice; lookups stop at the
  // first, so the result is the same.
  records.attr("extend")(self.attr("_parse_file")(path.attr("join")(os.attr("getcwd")(), fname)));
  py::object home = py::str(vm::import("pathlib").attr("Path").attr("home")());
  records.attr("extend")(self.attr("_parse_file")(path.attr("join")(home, fname)));
}

// ---------------------------------------------------------------------------
// Getters.

py::object get_param(py::object self, py::object name, py::object section,
                     py::object default_value) {
  // A linear search in priority order. Without a section, a record of any section may match. Names
  // are compared with their case, and names from files and the environment are in lower case,
  // while those from keywords and dictionaries keep their spelling.
  for (py::handle rec : self.attr("config_as_list")) {
    py::object r = py::reinterpret_borrow<py::object>(rec);
    if (!section.is_none() && rich(r["section"], section, Py_NE)) continue;
    if (rich(r["name"], name, Py_NE)) continue;
    // A stored None is returned as it is; default_value is used only when no record matches.
    return r["value"];
  }
  return default_value;
}

// Calls get_param through the Python object, so a subclass that overrides it also changes the
// typed getters.
py::object lookup(py::object self, py::object name, py::object section, py::object default_value) {
  return self.attr("get_param")(name, section, default_value);
}

}  // namespace

// The order matters: the metaclass must be finished before the configuration class can be created
// through it, and g_config_cls is set once that class exists.
VM_MODULE(configuration, m) {
  m.doc() = "Process-wide configuration of velmora.";

  m.def("get_library_code", []() { return library_code(); },
        "The package name from which configuration file and variable names are formed.");

  // Singleton metaclass: one instance per class; later calls update it.
  vm::ClassBuilder sb(m, "Singleton", py::make_tuple(vm::builtins().attr("type")),
                      "Metaclass keeping one instance per class.");
  auto sref = sb.ref();
  sb.attr("_instances", py::dict());
  sb.def(
      "__call__",
      [sref](py::object cls, py::args args, py::kwargs kwargs) -> py::object {
        py::dict instances = sref->get().attr("_instances");
        if (!instances.contains(cls)) {
          // Calls type's own __call__, which runs __new__ and __init__; calling cls here would
          // enter this function again. The instance is stored only after success, so when __init__
          // raises, the next call starts afresh.
          PyObject* made = PyType_Type.tp_call(cls.ptr(), args.ptr(), kwargs.ptr());
          if (!made) throw py::error_already_set();
          py::object inst = py::reinterpret_steal<py::object>(made);
          instances[cls] = inst;
          return inst;
        }
        py::object inst = instances[cls];
        // Later calls hand their arguments to add_params and return the same object. For a class
        // without that method the arguments are ignored.
        py::object add = py::getattr(inst, "add_params", py::none());
        if (truthy(add)) add(*args, **kwargs);
        return inst;
      });
  py::object singleton = sb.finish();

  vm::ClassBuilder cb(m, "VelmoraConfiguration", py::tuple(),
                      "Settings gathered from arguments, environment and configuration files.");

  cb.def_init(
      [](py::object self, py::object config_file_path, py::object config_dict,
         py::kwargs config_params) {
        vm::check_str("config_file_path", config_file_path, true);
        vm::check_dict("config_dict", config_dict, true);
        // These attributes must be set before build_configs is called, because it reads and
        // updates them.
        self.attr("init_params") = config_params;
        bool has_dict = !config_dict.is_none() && truthy(config_dict);
        self.attr("init_config_dict") = has_dict ? config_dict : py::object(py::dict());
        self.attr("config_as_list") = py::list();
        self.attr("config_file_path") = config_file_path;
        self.attr("build_configs")("config_dict"_a = config_dict, **config_params);
      },
      py::arg("config_file_path") = py::none(), py::arg("config_dict") = py::none());

  cb.def("build_configs", &build_configs, py::arg("config_dict") = py::none(),
         "Gathers the settings again from the arguments, the environment and the configuration files.");

  cb.def(
      "add_params",
      [](py::object self, py::object config_file_path, py::object config_dict,
         py::kwargs config_params) {
        vm::check_str("config_file_path", config_file_path, true);
        vm::check_dict("config_dict", config_dict, true);
        // A bad dictionary fails the call before anything of it is stored.
        if (!config_dict.is_none() && truthy(config_dict)) self.attr("_parse_dict")(config_dict);
        // Stored keywords take part in every later rebuild, so build_configs below needs only the
        // dictionary.
        self.attr("init_params").attr("update")(config_params);
        self.attr("build_configs")("config_dict"_a = config_dict);
        // A new path is read from the next rebuild on.
        if (!config_file_path.is_none() && truthy(config_file_path))
          self.attr("config_file_path") = config_file_path;
      },
      py::arg("config_file_path") = py::none(), py::arg("config_dict") = py::none(),
      "Adds settings given as keywords (later calls of the class do this too).");

  // Does nothing if there is no instance. An object still held elsewhere keeps working, but later
  // calls of the class no longer update it.
  cb.def_classmethod(
      "clear_instance",
      [sref](py::object cls) { sref->get().attr("_instances").attr("pop")(cls, py::none()); },
      "Forgets the one instance, so the next call of the class creates a new one.");

  cb.def_staticmethod("_parse_file", &parse_file, py::arg("path"));
  cb.def_staticmethod("_parse_dict", &parse_dict, py::arg("config"));

  cb.def("get_param", &get_param, py::arg("name"), py::arg("section") = py::none(),
         py::arg("default_value") = py::none(),
         "The value of a setting (from its section when given), or default_value.");

  cb.def(
      "get_param_str",
      [](py::object self, py::object name, py::object section, py::object default_value) -> py::object {
        py::object v = lookup(self, name, section, default_value);
        // Text and None pass unchanged; anything else is converted, a default included, so a
        // default of 5 comes back as "5".
        if (v.is_none() || PyUnicode_Check(v.ptr())) return v;
        return py::str(v);
      },
      py::arg("name"), py::arg("section") = py::none(), py::arg("default_value") = py::none(),
      "A setting as text, or default_value.");

  cb.def(
      "get_param_bool",
      [](py::object self, py::object name, py::object section, py::object default_value) -> py::object {
        py::object v = lookup(self, name, section, default_value);
        if (v.is_none()) return v;
        if (PyUnicode_Check(v.ptr())) {
          py::object low = vm::builtins().attr("str").attr("lower")(v);
          // Only "0", "false" and "f", in any case, are false. All other text counts as true, "no"
          // and "off" among it.
          bool is_false = rich(low, py::str("0"), Py_EQ) || rich(low, py::str("false"), Py_EQ) ||
                          rich(low, py::str("f"), Py_EQ);
          return py::bool_(!is_false);
        }
        return py::bool_(truthy(v));
      },
      py::arg("name"), py::arg("section") = py::none(), py::arg("default_value") = py::none(),
      "A setting as a bool, or default_value.");

  cb.def(
      "get_param_int",
      [](py::object self, py::object name, py::object section, py::object default_value) -> py::object {
        py::object v = lookup(self, name, section, default_value);
        if (v.is_none() || vm::is_exact_int(v)) return v;
        // Python's int() does the conversion: "12" gives 12, while "1.5" raises ValueError and
        // does not fall back to default_value. A default that needs converting goes through it
        // too.
        return vm::builtins().attr("int")(v);
      },
      py::arg("name"), py::arg("section") = py::none(), py::arg("default_value") = py::none(),
      "A setting as an int, or default_value.");

  cb.def(
      "get_param_float",
      [](py::object self, py::object name, py::object section, py::object default_value) -> py::object {
        py::object v = lookup(self, name, section, default_value);
        if (v.is_none() || vm::is_exact_float(v)) return v;
        // As for integers, text that is no number raises; "1e-3" gives 0.001.
        return vm::builtins().attr("float")(v);
      },
      py::arg("name"), py::arg("section") = py::none(), py::arg("default_value") = py::none(),
      "A setting as a float, or default_value.");

  // Writes the list as last built, without a rebuild, so settings from keywords and the
  // environment end up in the file along with those read from files.
  cb.def(
      "save_to_file",
      [](py::object self, py::object path) { save_records(self.attr("config_as_list"), path); },
      py::arg("path"), "Writes the settings to a configuration file.");

  cb.def(
      "update_create_config_file",
      [](py::object self, py::object section_name, py::object param_name, py::object param_value) {
        py::object file_path =
            py::reinterpret_borrow<py::object>(g_config_cls).attr("top_priority_file_path")();
        // Only the file changes here. The list in memory keeps the old value until the next
        // rebuild, and a source of higher priority still hides the new one.
        self.attr("_update_create_config_file_by_name")(
            "file_path"_a = file_path, "section_name"_a = section_name,
            "param_name"_a = param_name, "param_value"_a = param_value);
      },
      py::arg("section_name"), py::arg("param_name"), py::arg("param_value"),
      "Sets one setting in the configuration file of highest priority, creating the file if needed.");

  cb.def_staticmethod("top_priority_file_path", &top_priority_file_path,
                      "The path of the configuration file that is read first.");
  cb.def_staticmethod("_update_create_config_file_by_name", &update_file, py::arg("file_path"),
                      py::arg("section_name"), py::arg("param_name"), py::arg("param_value"));

  // Created through the Singleton metaclass (the builder would use `type`).
  py::object cls = singleton(py::str("VelmoraConfiguration"), py::tuple(), cb.ns());
  // inspect reads the metaclass's pass-through __call__ first: show __init__'s parameters.
  {
    py::object sig = vm::import("inspect").attr("signature")(cls.attr("__init__"));
    py::list params(sig.attr("parameters").attr("values")());
    // Drops self, which a caller of the class does not pass.
    params.attr("pop")(0);
    cls.attr("__signature__") = sig.attr("replace")("parameters"_a = params);
  }
  // The added reference is never released, so the pointer stays valid even if the module's
  // attribute is replaced or deleted.
  g_config_cls = cls.inc_ref().ptr();
  m.attr("VelmoraConfiguration") = cls;
}

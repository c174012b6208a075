// The saved service directory: writing it (`_save`) and building a service
// from it (`_resolve_load_dir`, `_load_params`, `_load`).
//
// Loading never runs code from the directory other than the joblib model
// file: the data manager class comes from the system's fixed registry, and a
// stored function is an import reference, restored only under the checks of
// `deserialize_function` (never from a module under the folder given to
// load).
//
// A save is written under a hidden temporary sibling (".<name>.saving-<id>")
// and made visible by one rename when it is complete; an override save moves
// the earlier directory aside (".<name>.replaced-<id>") first and removes it
// only once the new one is in place. `service_params.json` is written last
// and records the SHA-256 digest of every other file; loading checks them,
// where they are recorded, before it opens any of those files.
#include <cctype>
#include <cerrno>
#include <cstdio>

#include "_bristane_internal.hpp"
#include "velmora/services/_new_rows.hpp"

namespace vm::svc {

namespace {

// The save name: the caller's text (one plain path component) or the class's
// default name.
py::object resolve_name(py::object cls, py::object name) {
  check_str("name", name, true);
  if (name.is_none() || !truthy(name)) return cls.attr("_get_save_name")();
  std::string n = name.cast<std::string>();
  bool plain = n != "." && n != ".." && n.find('/') == std::string::npos &&
               n.find('\\') == std::string::npos && n.find('\0') == std::string::npos;
  if (plain) {
    py::object p = pathlib_path(name);
    plain = !truthy(p.attr("is_absolute")()) && py::object(p.attr("name")).equal(name);
  }
  if (!plain)
    raise(PyExc_ValueError, "The save name must be one plain path component, got " + vm::repr(name));
  return name;
}

[[noreturn]] void assertion(const std::string& msg) { raise(PyExc_AssertionError, msg); }

bool assertions_on() { return !import("sys").attr("flags").attr("optimize").cast<bool>(); }

constexpr const char* kParamsFile = "service_params.json";
void check_saved_references(py::handle v, const std::string& where);
constexpr const char* kDigestsKey = "file_digests";

py::object coreset_params_json(py::object value, bool is_tree) {
  if (value.is_none() || !truthy(value)) return py::none();
  if (is_tree) {
    py::dict out;
    for (auto kv : py::reinterpret_borrow<py::dict>(value))
      out[kv.first] = kv.second.is_none() ? py::object(py::none()) : py::object(kv.second.attr("to_json")());
    return out;
  }
  return value.attr("to_json")();
}

std::string text_of(py::handle v) { return py::str(v); }

// The SHA-256 digest (hex) of a file, read in blocks.
std::string file_digest(py::object path) {
  py::object h = vm::global("hashlib").attr("sha256")();
  py::object f = builtins().attr("open")(path, "rb");
  vm::closing(f, [&] {
    py::object buf = builtins().attr("bytearray")(1 << 20);
    py::object view = builtins().attr("memoryview")(buf);
    py::object readinto = f.attr("readinto");
    py::object update = h.attr("update");
    while (true) {
      py::object n = readinto(buf);
      if (n.is_none() || n.cast<Py_ssize_t>() == 0) break;
      update(view[py::slice(0, n.cast<Py_ssize_t>(), 1)]);
    }
    view.attr("release")();
  });
  return py::str(h.attr("hexdigest")());
}

// The digest of every regular file below `dir`, keyed by its path relative
// to `dir` ('/'-separated), in name order.
py::dict file_digests(py::object dir) {
  dir = pathlib_path(dir);
  py::list files = builtins().attr("sorted")(dir.attr("rglob")("*"));
  py::dict out;
  for (py::handle p : files) {
    if (truthy(p.attr("is_symlink")()) || !truthy(p.attr("is_file")())) continue;
    py::object rel = p.attr("relative_to")(dir).attr("as_posix")();
    out[rel] = py::str(file_digest(py::reinterpret_borrow<py::object>(p)));
  }
  return out;
}

// Removes a directory tree, ignoring errors (a cleanup after a failure).
void remove_tree_quietly(py::handle path) {
  try {
    vm::global("shutil").attr("rmtree")(path, "ignore_errors"_a = true);
  } catch (py::error_already_set&) {
  }
}

std::string short_id() { return text_of(vm::global("uuid").attr("uuid4")().attr("hex")).substr(0, 12); }

// Renames `src` to `dest`; false when the rename fails with one of the
// errors `lost` (a lost race), any other error is raised.
bool os_rename_unless(py::object src, py::object dest, std::initializer_list<int> lost) {
  try {
    vm::global("os").attr("rename")(src, dest);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_OSError)) {
      py::object err = e.value().attr("errno");
      if (!err.is_none()) {
        const int no = err.cast<int>();
        for (int l : lost)
          if (no == l) return false;
      }
    }
    throw;
  }
  return true;
}

// Renames `src` to `dest`; false when `dest` exists already (and is no
// empty directory, which POSIX would replace).
bool rename_to_free(py::object src, py::object dest) {
  if (truthy(dest.attr("exists")()) || truthy(dest.attr("is_symlink")())) return false;
  return os_rename_unless(src, dest, {EEXIST, ENOTEMPTY, EISDIR, ENOTDIR});
}

void write_params_file(py::object path, py::object top) {
  vm::json::write_file(path, top, vm::global("NumpyEncoder"), true);
}

// Whether `path` is something other than a directory (a file or a link),
// read in one look: another save may move the directory at any moment.
bool in_the_way(py::object path) {
  py::object st;
  try {
    st = vm::global("os").attr("lstat")(path);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_FileNotFoundError)) return false;
    throw;
  }
  return !truthy(import("stat").attr("S_ISDIR")(st.attr("st_mode")));
}

py::object save(py::object self, py::object dir_path, py::object name, py::object override_,
                py::object service_params, py::object class_params, py::object is_tree) {
  py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(self));
  self.attr("_pre_save")();
  name = resolve_name(cls, name);

  py::object parent = dir_path;
  if (!truthy(parent)) parent = self.attr("working_directory");
  if (!truthy(parent)) parent = vm::global("VelmoraConfiguration")().attr("get_param_str")("dir_path");
  if (!truthy(parent) && assertions_on())
    assertion("Cannot resolve `dir_path`. Neither `dir_path` nor `working_directory` are defined");
  parent = pathlib_path(parent);
  if (truthy(parent.attr("exists")()) && !truthy(parent.attr("is_dir")()) && assertions_on())
    assertion("`dir_path` is not a directory (" + std::string(py::str(parent)) + ")");
  parent.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);

  const bool override_on = truthy(override_);
  py::object target = parent.attr("joinpath")(name);
  if (override_on && in_the_way(target))
    raise(PyExc_ValueError, "Cannot save into " + text_of(target) +
                                ": it exists and is not a directory (a file or a link is in the way)");
  std::string stamp;
  if (!override_on)
    stamp = text_of(vm::global("datetime").attr("now")(import("datetime").attr("timezone").attr("utc"))
                        .attr("strftime")("%Y%m%d_%H%M%S"));

  // Everything is written under a temporary name first.
  py::object work = parent.attr("joinpath")("." + text_of(name) + ".saving-" + short_id());
  work.attr("mkdir")();
  py::object placed = py::none();
  try {
    py::object model_path = work.attr("joinpath")("model.pickle");

    py::dict ctor = py::reinterpret_steal<py::dict>(PyDict_Copy(self.attr("params").ptr()));
    if (PyDict_Check(class_params.ptr()) && truthy(class_params))
      PyDict_Update(ctor.ptr(), class_params.ptr());
    ctor["coreset_params"] = coreset_params_json(ctor["coreset_params"], truthy(is_tree));

    py::object top = self.attr("service_params");
    if (!(PyDict_Check(top.ptr()) && truthy(top))) top = py::dict();
    top["data_manager_schema"] = self.attr("data_manager").attr("save")(work);
    check_saved_references(top["data_manager_schema"], "data_manager_schema");
    if (!service_params.is_none()) {
      for (const char* reserved : {"data_manager_schema", "data_manager_cls", "class_params", kDigestsKey})
        if (service_params.contains(reserved))
          raise(PyExc_TypeError, std::string("_save() got multiple values for keyword argument '") + reserved + "'");
    }
    top["data_manager_cls"] = py::type::handle_of(self.attr("data_manager")).attr("__name__");
    top["class_params"] = ctor;
    if (!service_params.is_none()) top.attr("update")(service_params);
    // The labels a boosted classifier was trained for (their positions are
    // what it predicts); not every library keeps them in its pickle.
    py::object labels = labels_of(self.attr("model"));
    if (labels.is_none())
      top.attr("pop")("model_labels", py::none());
    else
      top["model_labels"] = numpy().attr("asarray")(labels).attr("tolist")();

    py::object model = self.attr("model");
    if (truthy(model)) vm::global("joblib").attr("dump")(model, model_path);
    self.attr("_post_save")(work);
    // The parameters file comes last: it records the digests of the others.
    if (top.contains(kDigestsKey)) top.attr("pop")(kDigestsKey);
    top[kDigestsKey] = vm::global("_file_digests")(work);
    write_params_file(work.attr("joinpath")(kParamsFile), top);

    if (override_on) {
      // Another process saving the same name may put its directory in place
      // between our two renames: that one is moved aside in turn (the later
      // save wins), a few times, before the lost race is reported.
      py::list asides;
      constexpr int kAttempts = 5;
      for (int attempt = 0; attempt < kAttempts && placed.is_none(); ++attempt) {
        if (truthy(target.attr("exists")())) {
          py::object aside = parent.attr("joinpath")("." + text_of(name) + ".replaced-" + short_id());
          if (os_rename_unless(target, aside, {ENOENT})) asides.append(aside);
        }
        try {
          if (os_rename_unless(work, target, {EEXIST, ENOTEMPTY})) placed = target;
        } catch (...) {
          // Put the latest earlier directory back where nothing took its place.
          if (py::len(asides) > 0 && !truthy(target.attr("exists")())) {
            try {
              vm::global("os").attr("rename")(asides[py::len(asides) - 1], target);
              asides.attr("pop")();
            } catch (py::error_already_set&) {
            }
          }
          throw;
        }
      }
      for (py::handle a : asides) remove_tree_quietly(a);
      if (placed.is_none())
        raise(PyExc_FileExistsError, "Cannot save into " + text_of(target) +
                                         ": other saves of the same name replaced it at the same moment " +
                                         std::to_string(kAttempts) + " times; nothing was saved, retry the save");
    } else {
      // A second save of this name within the same second takes the next
      // free suffix; it still sorts after the first.
      const std::string base = text_of(name) + "_" + stamp;
      for (int i = 0; i < 1000 && placed.is_none(); ++i) {
        std::string leaf = base;
        if (i > 0) {
          char suffix[8];
          std::snprintf(suffix, sizeof suffix, "_%03d", i);
          leaf += suffix;
        }
        py::object cand = parent.attr("joinpath")(leaf);
        if (rename_to_free(work, cand)) placed = cand;
      }
      if (placed.is_none())
        raise(PyExc_ValueError, "Cannot save: every directory name for " + base + " is taken");
    }
  } catch (...) {
    if (placed.is_none()) remove_tree_quietly(work);
    throw;
  }
  return placed;
}

bool has_params_file(py::handle dir) {
  return truthy(dir.attr("joinpath")(kParamsFile).attr("is_file")());
}

// The directory to load: the latest time-stamped save of the name, else the
// plain one. With `complete_only`, a visible directory without a parameters
// file (a half copy) is passed over.
py::object find_load_dir(py::object cls, py::object dir_path, py::object name, bool complete_only) {
  // Loading has no configured directory to fall back on, as saving has.
  if (dir_path.is_none()) raise_arg_type("dir_path", "str or os.PathLike", dir_path);
  py::object root = pathlib_path(dir_path);
  name = resolve_name(cls, name);
  py::object re = vm::global("re");
  py::object glob = import("glob");
  std::string pattern = "%s_\\d{8}_\\d{4}";
  std::string escaped = py::str(re.attr("escape")(name));
  py::object rx = re.attr("compile")(py::str(escaped + pattern.substr(2)));
  py::list found;
  for (auto p : root.attr("glob")(py::str(glob.attr("escape")(name)) + py::str("*"))) {
    if (!truthy(p.attr("is_dir")())) continue;
    py::object leaf = p.attr("name");
    // Saves in progress (or killed) live under hidden temporary names, which
    // never match.
    if ((leaf.equal(name) || !rx.attr("match")(leaf).is_none()) && (!complete_only || has_params_file(p)))
      found.append(p);
  }
  if (py::len(found) > 0) {
    found.attr("sort")("reverse"_a = true);
    return found[0];
  }
  py::object plain = root.attr("joinpath")(name);
  if (!truthy(plain.attr("exists")())) {
    // An override save stopped between its two renames: the earlier save
    // is still complete under the name it was moved aside to.
    py::list aside;
    for (auto p : root.attr("glob")("." + std::string(py::str(glob.attr("escape")(name))) + ".replaced-*"))
      if (truthy(p.attr("is_dir")()) && has_params_file(p)) aside.append(p);
    if (py::len(aside) == 1) return aside[0];
  }
  return plain;
}

py::object resolve_load_dir(py::object cls, py::object dir_path, py::object name) {
  return find_load_dir(cls, dir_path, name, false);
}

[[noreturn]] void refuse_file(py::handle dir, const std::string& file, const std::string& why) {
  raise(PyExc_ValueError, "Cannot load the saved service in " + text_of(dir) + ": " + file + " " + why);
}

// A missing entry of the parameters file (see MissingSavedEntryError).
[[noreturn]] void refuse_missing_entry(py::handle dir, const std::string& key) {
  raise(import("velmora.services._bristane").attr("_MissingSavedEntryError"),
        "Cannot load the saved service in " + text_of(dir) + ": " + std::string(kParamsFile) + " has no '" + key +
            "' entry");
}

bool is_hex_digest(py::handle v) {
  if (!is_exact_str(v)) return false;
  std::string t = v.cast<std::string>();
  if (t.size() != 64) return false;
  for (char c : t)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// A name the save recorded: a relative path of plain components.
bool plain_relative(const std::string& rel) {
  if (rel.empty() || rel.front() == '/' || rel.find('\\') != std::string::npos ||
      rel.find('\0') != std::string::npos)
    return false;
  size_t start = 0;
  while (true) {
    size_t slash = rel.find('/', start);
    std::string part = rel.substr(start, slash == std::string::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// Whether a file of a saved directory is a storage file: by its name or by
// the signature an HDF5 file or a SQLite database begins with.
bool is_storage_file(py::handle path) {
  std::string leaf = py::str(path.attr("name"));
  std::string low = leaf;
  for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* suffix : {".h5", ".hdf5", ".hdf", ".db", ".sqlite", ".sqlite3"}) {
    const std::string x = suffix;
    if (low.size() > x.size() && low.compare(low.size() - x.size(), x.size(), x) == 0) return true;
  }
  if (!truthy(path.attr("is_file")())) return false;
  std::string head;
  try {
    py::object f = builtins().attr("open")(path, "rb");
    vm::closing(f, [&] { head = py::bytes(f.attr("read")(16)).cast<std::string>(); });
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    return false;
  }
  return head.compare(0, 8, "\x89HDF\r\n\x1a\n") == 0 || head.compare(0, 16, std::string("SQLite format 3\0", 16)) == 0;
}

// Checks the files of a saved directory before any of them is opened. Where
// the parameters file records digests, every recorded file must be there, a
// regular file, and unchanged, and the storage file and every JSON or pickle
// file beside the parameters file must be among them. A directory without
// digests is still refused a storage file beside the one its schema names.
void verify_files(py::object load_dir, py::object digests, py::object db_file) {
  const bool recorded = !digests.is_none();
  if (recorded && !PyDict_Check(digests.ptr()))
    refuse_file(load_dir, kParamsFile, "holds a malformed file_digests entry (no JSON object)");
  py::dict d = recorded ? py::reinterpret_borrow<py::dict>(digests) : py::dict();
  for (auto kv : d) {
    if (!is_exact_str(kv.first) || !plain_relative(kv.first.cast<std::string>()) || !is_hex_digest(kv.second))
      refuse_file(load_dir, kParamsFile, "holds a malformed file digest entry " + vm::repr(kv.first));
    const std::string rel = kv.first.cast<std::string>();
    py::object path = load_dir.attr("joinpath")(kv.first);
    if (truthy(path.attr("is_symlink")())) refuse_file(load_dir, rel, "is a symbolic link");
    if (!truthy(path.attr("is_file")())) refuse_file(load_dir, rel, "recorded by the save is missing");
    std::string want = kv.second.cast<std::string>();
    for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (file_digest(path) != want)
      refuse_file(load_dir, rel, "is damaged or changed since the save (its SHA-256 digest differs)");
  }
  if (recorded && !db_file.is_none() && (!is_exact_str(db_file) || !d.contains(db_file)))
    refuse_file(load_dir, "the storage file " + vm::repr(db_file), "is not recorded by the save");
  for (auto p : load_dir.attr("iterdir")()) {
    py::object leaf_obj = p.attr("name");
    std::string leaf = py::str(leaf_obj);
    if (leaf == kParamsFile) continue;
    const bool read_at_load = (leaf.size() > 5 && leaf.compare(leaf.size() - 5, 5, ".json") == 0) ||
                              (leaf.size() > 7 && leaf.compare(leaf.size() - 7, 7, ".pickle") == 0);
    if (recorded && read_at_load && !d.contains(leaf_obj))
      refuse_file(load_dir, leaf, "is not recorded by the save");
    if (read_at_load || truthy(p.attr("is_dir")())) continue;
    const bool known = recorded ? d.contains(leaf_obj) : (is_exact_str(db_file) && leaf_obj.equal(db_file));
    if (!known && is_storage_file(p)) refuse_file(load_dir, leaf, "is a storage file that the save did not record");
  }
}

// Every function reference below `v` restores as load restores it (the
// loaded directory aside): a save that load would refuse fails before its
// directory is made visible.
void check_saved_references(py::handle v, const std::string& where) {
  if (PyDict_Check(v.ptr())) {
    if (truthy(vm::global("is_serialized_function")(v))) {
      try {
        vm::global("deserialize_function")(v);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        std::string msg = "The service cannot be saved: " + std::string(kParamsFile) + " entry '" + where +
                          "' would not load: " + std::string(py::str(e.value()));
        py::raise_from(e, PyExc_ValueError, msg.c_str());
        throw py::error_already_set();
      }
      return;
    }
    for (auto item : py::reinterpret_borrow<py::dict>(v)) {
      const std::string key = py::str(item.first);
      // Serialised copies kept beside a function are checked with it.
      if (key.size() > 12 && key.compare(key.size() - 12, 12, "_serialized_") == 0) continue;
      check_saved_references(item.second, where.empty() ? key : where + "." + key);
    }
  } else if (PyList_Check(v.ptr())) {
    py::list l = py::reinterpret_borrow<py::list>(v);
    for (size_t i = 0; i < l.size(); ++i) check_saved_references(l[i], where + "[" + std::to_string(i) + "]");
  }
}

// A restored model class: None (the service's default) or a class with
// callable `fit` and `predict`; a function or any other value would be
// called by `fit` with the user's data.
void check_model_class(py::handle v, py::handle load_dir, const std::string& entry) {
  if (v.is_none()) return;
  bool ok = PyType_Check(v.ptr());
  for (const char* m : {"fit", "predict"}) {
    if (!ok) break;
    PyObject* a = PyObject_GetAttrString(v.ptr(), m);
    if (!a) {
      PyErr_Clear();
      ok = false;
      break;
    }
    ok = PyCallable_Check(a) != 0;
    Py_DECREF(a);
  }
  if (!ok)
    raise(PyExc_ValueError, "Cannot load the saved service in " + text_of(load_dir) + ": " + kParamsFile +
                                " entry '" + entry + "' is no model class (a class with fit and predict), got " +
                                vm::repr(v));
}

// Restores every function reference below `v` (in place), each through the
// checks of `deserialize_function`; only a model class may be a class. A
// refused reference is a ValueError naming its entry.
py::object restore_references(py::object v, const std::string& where, py::object load_dir, py::object search_root,
                              bool model_entry) {
  if (PyDict_Check(v.ptr())) {
    if (truthy(vm::global("is_serialized_function")(v))) {
      try {
        return vm::global("deserialize_function")(v, "load_dir"_a = search_root, "allow_class"_a = model_entry);
      } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyboardInterrupt)) throw;
        std::string msg = "Cannot load the saved service in " + text_of(load_dir) + ": " + kParamsFile +
                          " entry '" + where + "': " + std::string(py::str(e.value()));
        py::raise_from(e, PyExc_ValueError, msg.c_str());
        throw py::error_already_set();
      }
    }
    py::dict d = py::reinterpret_borrow<py::dict>(v);
    py::list keys = d.attr("keys")();
    for (py::handle k : keys) {
      std::string key = py::str(k);
      // A serialised copy kept beside the restored function stays serialised
      // (the next save writes it as it is), but passes the same checks.
      if (key.size() > 12 && key.compare(key.size() - 12, 12, "_serialized_") == 0) {
        restore_references(import("copy").attr("deepcopy")(d[k]), where.empty() ? key : where + "." + key, load_dir,
                           search_root, false);
        continue;
      }
      const std::string entry = where.empty() ? key : where + "." + key;
      d[k] = restore_references(d[k], entry, load_dir, search_root, key == "model_cls");
      if (key == "model_cls") check_model_class(d[k], load_dir, entry);
    }
    return v;
  }
  if (PyList_Check(v.ptr())) {
    py::list l = py::reinterpret_borrow<py::list>(v);
    for (Py_ssize_t i = 0; i < vm::ssize(l); ++i)
      l[i] = restore_references(l[i], where + "[" + std::to_string(i) + "]", load_dir, search_root, model_entry);
    return v;
  }
  return v;
}

// Raises a ValueError naming the parameters file and its entry, chained to
// the error being handled.
[[noreturn]] void refuse_entry(py::handle load_dir, const std::string& entry, py::error_already_set& e) {
  std::string msg = "Cannot load the saved service in " + text_of(load_dir) + ": " + kParamsFile + " entry '" +
                    entry + "': " + std::string(py::str(e.value()));
  py::raise_from(e, PyExc_ValueError, msg.c_str());
  throw py::error_already_set();
}

bool file_error(py::error_already_set& e) {
  return e.matches(PyExc_Exception) && !e.matches(PyExc_MemoryError) && !e.matches(PyExc_OSError);
}

py::object load_params(py::object cls, py::object dir_path, py::object name, py::object data_manager,
                       py::object working_directory) {
  py::object load_dir = cls.attr("_resolve_load_dir")(dir_path, name);
  // A newer visible directory that is no complete save (a half copy) is
  // passed over for the latest complete one.
  if (!has_params_file(load_dir)) {
    py::object complete = find_load_dir(cls, dir_path, name, true);
    if (has_params_file(complete)) load_dir = complete;
  }
  py::object params_path = load_dir.attr("joinpath")(kParamsFile);
  py::object f = builtins().attr("open")(params_path);
  py::object parsed, schema, class_params, dm_cls_name;
  vm::closing(f, [&] {
    try {
      parsed = vm::global("json").attr("loads")(f.attr("read")());
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError)) throw;
      std::string msg = "Cannot load the saved service in " + text_of(load_dir) + ": " + kParamsFile +
                        " is damaged (" + std::string(py::str(e.value())) + ")";
      py::raise_from(e, PyExc_ValueError, msg.c_str());
      throw py::error_already_set();
    }
    if (!PyDict_Check(parsed.ptr())) refuse_file(load_dir, kParamsFile, "holds no JSON object");
    py::dict top = py::reinterpret_borrow<py::dict>(parsed);
    for (const char* key : {"data_manager_schema", "class_params", "data_manager_cls"})
      if (!top.contains(key)) refuse_missing_entry(load_dir, key);
    schema = top["data_manager_schema"];
    class_params = top["class_params"];
    dm_cls_name = top["data_manager_cls"];
  });
  if (!PyDict_Check(schema.ptr())) refuse_file(load_dir, kParamsFile, "holds no data manager schema object");
  if (!PyDict_Check(class_params.ptr())) refuse_file(load_dir, kParamsFile, "holds no class_params object");

  // Integrity first: nothing else of the directory is read before it. A
  // directory without digests is of the older format and loads unchecked.
  py::object digests = parsed.attr("pop")(kDigestsKey, py::none());
  py::object db_file = truthy(data_manager) ? py::object(py::none()) : schema.attr("get")("db_file");
  verify_files(load_dir, digests, db_file);
  // No module anywhere under the folder given to load is imported.
  py::object search_root = vm::global("os").attr("path").attr("realpath")(
      vm::global("os").attr("fspath")(pathlib_path(dir_path)));
  restore_references(class_params, "class_params", load_dir, search_root, false);
  restore_references(schema, "data_manager_schema", load_dir, search_root, false);

  // A class name this system does not know gives the service class's data
  // manager; only where that class cannot open the saved storage is the
  // name refused.
  py::object dm_cls = py::none();
  bool unknown_cls = false;
  if (!truthy(data_manager)) {
    if (truthy(dm_cls_name)) {
      dm_cls = vm::global("resolve_manager_cls")(dm_cls_name);
      unknown_cls = !truthy(dm_cls);
    }
    if (!truthy(dm_cls)) dm_cls = cls.attr("data_manager_cls");
  }
  auto refuse_unknown_cls = [&](py::error_already_set& e) {
    std::string msg = "Cannot load the saved service in " + text_of(load_dir) + ": " + kParamsFile +
                      " entry 'data_manager_cls' names no data manager of this system (" + vm::repr(dm_cls_name) +
                      "), and the service's own " + std::string(py::str(dm_cls.attr("__name__"))) +
                      " cannot open the saved storage (" + std::string(py::str(e.value())) +
                      "); pass the manager to load as data_manager";
    py::raise_from(e, PyExc_ValueError, msg.c_str());
    throw py::error_already_set();
  };

  py::object saved_wd = py::none();
  py::object wd_entry = class_params.attr("get")("working_directory");
  if (truthy(wd_entry) && is_exact_str(wd_entry) && truthy(pathlib_path(wd_entry).attr("exists")()))
    saved_wd = wd_entry;
  py::object wd = working_directory;
  if (!truthy(wd)) wd = saved_wd;
  if (wd.is_none()) wd = vm::global("get_working_directory")();
  py::object cache_dir = py::none();
  if (truthy(wd)) cache_dir = cls.attr("_make_cache_dir")(wd);

  if (!truthy(data_manager)) {
    py::object sch;
    try {
      sch = dm_cls.attr("schema_cls")(**py::dict(schema));
    } catch (py::error_already_set& e) {
      if (unknown_cls && e.matches(PyExc_Exception)) refuse_unknown_cls(e);
      if (!file_error(e)) throw;
      refuse_entry(load_dir, "data_manager_schema", e);
    }
    try {
      data_manager = dm_cls.attr("load")(sch, "working_directory"_a = cache_dir, "load_dir"_a = load_dir);
    } catch (py::error_already_set& e) {
      if (!unknown_cls || !e.matches(PyExc_Exception)) throw;
      refuse_unknown_cls(e);
    }
  }
  class_params["data_manager"] = data_manager;
  class_params["cache_dir"] = cache_dir;
  return py::make_tuple(parsed, load_dir);
}

py::object load(py::object cls, py::object dir_path, py::object name, py::object data_manager,
                py::object working_directory) {
  auto res = unpack(cls.attr("_load_params")(dir_path, name, "data_manager"_a = data_manager,
                                             "working_directory"_a = working_directory),
                    2);
  py::dict parsed = res[0];
  py::object load_dir = res[1];
  py::dict class_params = parsed.attr("pop")("class_params");
  py::object cache_dir = class_params["cache_dir"];
  py::object service;
  try {
    service = cls(**class_params);
  } catch (py::error_already_set& e) {
    if (!file_error(e)) throw;
    refuse_entry(load_dir, "class_params", e);
  }
  // The cache directory made for this load belongs to the new service.
  if (!cache_dir.is_none()) {
    service.attr("_cache_dir_owned") = py::bool_(true);
    vm::global("_track_service")(service);
  }
  py::object model_file = load_dir.attr("joinpath")("model.pickle");
  service.attr("model") =
      truthy(model_file.attr("exists")()) ? py::object(vm::global("joblib").attr("load")(model_file)) : py::object(py::none());
  py::object labels = parsed.attr("pop")("model_labels", py::none());
  if (!labels.is_none() && !service.attr("model").is_none() && labels_of(service.attr("model")).is_none()) {
    // Labels of one type keep their numpy type; mixed ones stay objects.
    bool one_type = true;
    py::list ll(labels);
    for (size_t i = 1; i < py::len(ll); ++i)
      if (Py_TYPE(ll[i].ptr()) != Py_TYPE(ll[0].ptr())) one_type = false;
    set_labels(service.attr("model"), one_type ? numpy().attr("asarray")(ll)
                                               : numpy().attr("asarray")(ll, "dtype"_a = "object"));
  }
  service.attr("service_params") = parsed;
  service.attr("_post_load")(load_dir);
  return service;
}

}  // namespace

void add_save_members(ClassBuilder& cb, py::module_& m) {
  m.def("_file_digests", &file_digests, py::arg("dir"),
        "The SHA-256 digest of every regular file below a directory, keyed by relative path.");
  cb.def_classmethod("_load", &load, py::arg("dir_path"), py::arg("name") = py::none(), py::kw_only(),
                     py::arg("data_manager") = py::none(), py::arg("working_directory") = py::none());
  cb.def("_post_load", [](py::object, py::object) {}, py::arg("load_dir"));
  cb.def("_save", &save, py::arg("dir_path") = py::none(), py::arg("name") = py::none(),
         py::arg("override") = false, py::arg("service_params") = py::none(),
         py::arg("class_params") = py::none(), py::arg("is_tree") = false);
  // The public saves write nothing for a service without data: there would
  // be nothing to load back.
  cb.def("_check_savable", [](py::object self) {
    if (!service_is_built(self))
      raise(PyExc_ValueError, "The service holds no data to save: build the service first");
  });
  cb.def("_pre_save", [](py::object) {});
  cb.def("_post_save", [](py::object, py::object) {}, py::arg("save_dir"));
  cb.def_classmethod("_load_params", &load_params, py::arg("dir_path"), py::arg("name") = py::none(),
                     py::kw_only(), py::arg("data_manager") = py::none(),
                     py::arg("working_directory") = py::none());
  cb.def_classmethod("_resolve_load_dir", &resolve_load_dir, py::arg("dir_path"), py::arg("name") = py::none());
}

}  // namespace vm::svc

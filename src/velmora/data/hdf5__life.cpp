// velmora.data.hdf5: buffer clearing, parameters, save and load.
#include <cerrno>
#include <cstring>

#include "hdf5__internal.hpp"
#include "seq_granularity.hpp"

namespace vm::h5 {

namespace {

constexpr const char* kLoadCopyError =
    "Loading of a saved coreset requires existance of sufficient free disk space for copying "
    "the saved content in the `working_directory` folder.";

void clear_buffer(py::object self) {
  Guard g;
  {
    py::object key = self.attr("indices_buffer_table_path");
    Opened store(self.attr("_get_connection_pd")("a"));
    if (contains(store.h, key)) {
      store.h.attr("remove")(key);
      self.attr("index_cache") = py::none();
    }
    store.close();
  }
  py::object buffer = self.attr("TABLE_BUFFER");
  Opened con(self.attr("_get_connection")("a"));
  py::object group = con.h.attr("get_node")(self.attr("table_root_path"));
  for (const char* name : {"X", "y"}) {
    if (!contains(group, name)) continue;
    py::object sub = group.attr("_f_get_child")(name);
    if (contains(sub, buffer)) con.h.attr("remove_node")(sub, buffer);
  }
  con.close();
}

void get_params(py::object self, py::object results) {
  py::object backup = self.attr("_db_file_bk");
  if (truthy(backup)) results["db_file"] = backup;
  vm::data::put_serialized_seq_granularity(self, results);
}

// Whether two paths name one file: the same file on disk when both exist,
// else the same resolved path.
bool same_file(py::handle a, py::handle b) {
  py::object path = os_path();
  if (truthy(path.attr("exists")(a)) && truthy(path.attr("exists")(b)))
    return truthy(path.attr("samefile")(a, b));
  return path.attr("realpath")(a).equal(path.attr("realpath")(b));
}

void save(py::object self, py::object save_dir) {
  check_storage_kept(self);
  check_no_failed_write(self);
  Guard g;
  release_write_handle();  // the copy is taken of the closed, complete file
  py::object path = os_path();
  py::object db_file = vm::import("os").attr("fspath")(self.attr("db_file"));
  py::object dest = path.attr("join")(save_dir, path.attr("basename")(db_file));
  // A link already in the save directory under the file's name would have its
  // target overwritten by the copy.
  if (truthy(path.attr("islink")(dest)))
    vm::raise(PyExc_ValueError, "Cannot save the storage file: " + std::string(py::str(dest)) +
                                    " is a symbolic link");
  // A manager that never stored a row has no file yet: the save holds an
  // empty one, which loads as an empty storage.
  if (!truthy(path.attr("exists")(db_file))) self.attr("_get_connection")("a").attr("close")();
  // A file cut short (or damaged so that it no longer opens) is refused
  // here, with the ValueError naming it, before the save goes on.
  self.attr("_get_connection")("r").attr("close")();
  if (!same_file(db_file, dest)) vm::import("shutil").attr("copy")(db_file, dest);
  self.attr("_db_file_bk") = py::str(path.attr("basename")(dest));
}

// The file name a saved schema gives: one plain path component.
py::object saved_file_name(py::handle db_file) {
  py::object path = os_path();
  py::object name = py::none();
  if (!db_file.is_none()) {
    try {
      name = vm::import("os").attr("fspath")(db_file);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_TypeError)) throw;
    }
  }
  bool bare = !name.is_none() && PyUnicode_Check(name.ptr());
  if (bare) {
    std::string n = text(name);
    bare = !n.empty() && n != "." && n != ".." && !truthy(path.attr("isabs")(name)) &&
           path.attr("basename")(name).equal(name);
  }
  if (!bare)
    vm::raise(PyExc_ValueError,
              "The saved data file must be named by a bare file name inside the load "
              "directory, got " + vm::repr(db_file));
  return name;
}

// The walk of a saved HDF5 file: opened read-only, every group listed, every
// array's header and its first and last rows read (not those of object
// arrays, whose cells are pickles). Exit status 3 (with the error's type on
// standard output) means the library refused the file.
//
// The child is isolated (-I: no script or current directory on its path, no
// PYTHON* variables, no user site) and runs in the root directory; its path
// is cut further to absolute entries other than the caller's current
// directory and outside the folder being loaded, with the directory the caller's HDF5
// package came from added, so it imports only installed packages.
constexpr const char* kWalkScript = R"(import json, os, sys
cfg = json.loads(sys.argv[2])
def _outside(p):
    if not isinstance(p, str) or not os.path.isabs(p):
        return False
    r = os.path.realpath(p)
    return r not in cfg["same"] and not any(r == x or r.startswith(x.rstrip("/") + "/") for x in cfg["under"])
sys.path[:] = [p for p in dict.fromkeys(sys.path + cfg["extra"]) if _outside(p)]
import tables
try:
    h = tables.open_file(sys.argv[1], "r")
    try:
        for node in h.walk_nodes("/"):
            node._v_attrs._f_list("all")
            if isinstance(node, tables.Leaf):
                node.shape
                # cells of object arrays are pickles: never read here
                n = 0 if getattr(getattr(node, "atom", None), "kind", "") == "object" else node.nrows
                if n > 0:
                    node.read(0, 1); node.read(n - 1, n)
    finally:
        h.close()
except Exception as e:
    print(type(e).__name__)
    sys.exit(3)
)";

// The walk needs no thread pools: one thread for every numeric library.
constexpr const char* kOneThread[] = {"OMP_NUM_THREADS",      "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                                      "BLIS_NUM_THREADS",     "VECLIB_MAXIMUM_THREADS", "NUMEXPR_NUM_THREADS",
                                      "NUMEXPR_MAX_THREADS",  "BLOSC_NTHREADS"};

// Runs the walk in a child interpreter, so that damage that makes the HDF5
// library crash is refused instead of taking this process down. Empty when
// the walk passed, else the reason; `ran` is false when no child could do
// the walk, and `failure` then says why.
std::string walk_in_child(py::handle file, py::handle load_dir, bool& ran, std::string& failure) {
  ran = false;
  py::object sys = vm::import("sys");
  py::object os = vm::import("os");
  py::object path = os_path();
  py::object exe = sys.attr("executable");
  if (!truthy(exe)) {
    failure = "the interpreter's executable is unknown";
    return "";
  }
  py::list same, under;
  same.append(path.attr("realpath")(os.attr("getcwd")()));
  under.append(path.attr("realpath")(path.attr("dirname")(path.attr("abspath")(load_dir))));
  py::list extra;
  py::object tables_file = vm::getattr_or_none(vm::import("tables"), "__file__");
  if (PyUnicode_Check(tables_file.ptr()))
    extra.append(path.attr("dirname")(path.attr("dirname")(path.attr("realpath")(tables_file))));
  py::dict cfg;
  cfg["same"] = same;
  cfg["under"] = under;
  cfg["extra"] = extra;
  py::dict env(os.attr("environ").attr("copy")());
  for (const char* k : kOneThread) env[k] = py::str("1");
  py::object sp = vm::import("subprocess");
  py::object out;
  try {
    py::list argv;
    for (py::object a : {exe, py::object(py::str("-I")), py::object(py::str("-c")), py::object(py::str(kWalkScript)),
                         py::object(path.attr("abspath")(file)), py::object(vm::import("json").attr("dumps")(cfg))})
      argv.append(a);
    out = sp.attr("run")(argv, "capture_output"_a = true, "text"_a = true, "timeout"_a = 600,
                         "stdin"_a = sp.attr("DEVNULL"), "cwd"_a = os.attr("sep"), "env"_a = env);
  } catch (py::error_already_set& e) {
    if (e.matches(sp.attr("TimeoutExpired"))) {
      ran = true;
      return "its check did not finish within 600 s";
    }
    if (!e.matches(PyExc_OSError)) throw;
    failure = "the checking interpreter could not start (" + std::string(py::str(e.value())) + ")";
    return "";
  }
  const int rc = out.attr("returncode").cast<int>();
  if (rc == 0) {
    ran = true;
    return "";
  }
  if (rc < 0) {
    ran = true;
    return "the HDF5 library crashed reading it (signal " + std::to_string(-rc) + ")";
  }
  if (rc == 3) {
    ran = true;
    std::string type = py::str(out.attr("stdout").attr("strip")());
    return "the HDF5 library cannot read it (" + type + ")";
  }
  std::string err = py::str(out.attr("stderr").attr("strip")());
  const size_t nl = err.rfind('\n');
  if (nl != std::string::npos) err = err.substr(nl + 1);
  failure = "the checking interpreter failed (exit status " + std::to_string(rc) + (err.empty() ? "" : ": " + err) + ")";
  return "";
}

// A saved storage file that is no HDF5 file, or that the library cannot
// open and walk, is refused with one ValueError naming it (never a library
// back trace or a crash).
void check_readable(py::handle file, py::handle load_dir) {
  py::object tables = vm::import("tables");
  std::string why;
  try {
    if (!truthy(tables.attr("is_hdf5_file")(file))) {
      why = "it is no HDF5 file";
    } else {
      py::object h = tables.attr("open_file")(file, "r");
      h.attr("close")();
      bool ran = false;
      std::string failure;
      why = walk_in_child(file, load_dir, ran, failure);
      if (!ran) {
        // Reported, then walked here: a load does not fail because the
        // separate check could not run.
        vm::import("warnings").attr("warn")(
            "The saved HDF5 storage file " + std::string(py::str(file)) +
                " could not be checked in a separate interpreter: " + failure + "; it is checked in this process",
            "category"_a = py::handle(PyExc_RuntimeWarning), "stacklevel"_a = 2);
        h = tables.attr("open_file")(file, "r");
        vm::closing(h, [&] {
          py::object leaf_cls = tables.attr("Leaf");
          for (py::handle node : h.attr("walk_nodes")("/")) {
            node.attr("_v_attrs").attr("_f_list")("all");
            if (!py::isinstance(node, leaf_cls)) continue;
            node.attr("shape");
            py::object atom = vm::getattr_or_none(node, "atom");
            const bool pickled = !atom.is_none() && py::str(vm::getattr_or_none(atom, "kind")).equal(py::str("object"));
            const Py_ssize_t n = pickled ? 0 : node.attr("nrows").cast<Py_ssize_t>();
            if (n > 0) {
              node.attr("read")(0, 1);
              node.attr("read")(n - 1, n);
            }
          }
        });
      }
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    // The library's own message is a long back trace: its type says enough.
    why = "the HDF5 library cannot open it (" +
          std::string(py::str(py::type::handle_of(e.value()).attr("__name__"))) + ")";
  }
  if (!why.empty())
    vm::raise(PyExc_ValueError, "The saved HDF5 storage file " + std::string(py::str(file)) +
                                    " is damaged or foreign: " + why);
}

py::object load(py::object cls, py::object schema, py::object working_directory,
                py::object load_dir) {
  py::object path = os_path();
  py::object name = saved_file_name(schema.attr("db_file"));
  py::object source = path.attr("join")(load_dir, name);
  if (!truthy(path.attr("exists")(source))) {
    py::object err = vm::builtins().attr("FileNotFoundError")(
        ENOENT, "Saved data file not found", source);
    PyErr_SetObject(PyExc_FileNotFoundError, err.ptr());
    throw py::error_already_set();
  }
  check_readable(source, load_dir);
  py::object dest = path.attr("join")(working_directory, name);
  {
    Guard g;
    release_write_handle();
    if (!same_file(source, dest)) {
      try {
        vm::import("shutil").attr("copy")(source, dest);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        py::raise_from(e, PyExc_ValueError, kLoadCopyError);
        throw py::error_already_set();
      }
    }
  }
  schema.attr("db_file") = py::str(dest);
  return cls(schema, "working_directory"_a = working_directory);
}

}  // namespace

void add_life_members(vm::ClassBuilder& cb, py::module_& m) {
  (void)m;
  cb.def("_clear_buffer", written(&clear_buffer, true));
  // Commit and close write what is queued and kept open first, then report a
  // failed queued save.
  cb.def("_close", [](py::object self) {
    release_write_handle_of(self);
    // The next read of the removed rows goes to the file.
    py::setattr(self, "_removed_written", py::none());
    raise_writer_error(self);
  });
  cb.def("_commit", [](py::object self) {
    release_write_handle();
    raise_writer_error(self);
  });
  cb.def("_get_params", &get_params, py::arg("results"));
  cb.def("_save", checked(&save), py::arg("save_dir"));
  cb.def_classmethod("_load", &load, py::arg("schema"), py::arg("working_directory"),
                     py::arg("load_dir"));
}

}  // namespace vm::h5

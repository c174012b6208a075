// velmora.services._bristane: `CoresetServiceBase`, the base of every
// service. This unit holds the module top level, construction, the choice of
// the data manager, the cache directory and release; the build pipelines,
// the saved service directory and the training frame are the other units.
#include <cstdint>

#include "_bristane_internal.hpp"

#include <cmath>

namespace vm::svc {

// Both texts are also bound as module attributes in the module block below, so rewording one
// changes what Python code importing it sees.
const char* const kMissingTarget =
    "Missing target (y). Please provide target data or use the class data_param input parameter "
    "to specify the target column.";
const char* const kDifferingSamples =
    "The target data has a different number of samples compared to the feature data";

// One plain `object()` is made on the first call and its reference is deliberately kept in the
// static, so later calls return the same object and callers can test for it by identity.
py::object sentinel() {
  static PyObject* s = nullptr;
  if (!s) s = builtins().attr("object")().release().ptr();
  return py::reinterpret_borrow<py::object>(s);
}

// Python's two-argument `iter` calls `fn` without arguments for each item and stops when the
// result equals the sentinel. So `fn` has to return `sentinel()` to end the stream; None or an
// empty value counts as an ordinary item.
py::object lazy_stream(py::cpp_function fn) { return builtins().attr("iter")(fn, sentinel()); }

namespace {

py::object config_str(const char* name) {
  return vm::global("VelmoraConfiguration")().attr("get_param_str")(name);
}

// The class name in lower case, so `CoresetServiceBase` gives `coresetservicebase`. Two classes
// whose names differ only in case share one save name.
py::object save_name(py::handle cls) {
  return py::str(cls.attr("__name__")).attr("lower")();
}

// Composes `<root>/.velmora_cache/<save name>_<8 hex digits>`, for example
// `.velmora_cache/coresetservicebase_1f0c9a3e`. The save name is asked of `cls`, so a subclass
// that overrides `_get_save_name` changes the directory name as well. Without `create` only the
// path is returned: nothing is written and the cache root is not recorded.
py::object make_cache_dir(py::object cls, py::object root, py::object create) {
  if (!truthy(root)) root = vm::global("get_working_directory")();
  std::string uid = py::str(vm::global("uuid").attr("uuid4")());
  std::string leaf = std::string(py::str(cls.attr("_get_save_name")())) + "_" + uid.substr(0, 8);
  py::object cache_root = pathlib_path(root).attr("joinpath")(".velmora_cache");
  py::object path = cache_root.attr("joinpath")(leaf);
  if (truthy(create)) {
    // This has to be asked before the `mkdir`: with `parents` set that call also makes the cache
    // root, after which it would look as if it had been there all along.
    const bool new_root = !truthy(cache_root.attr("exists")());
    path.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    // A cache root this process made goes again once its last cache
    // directory is removed.
    if (new_root) vm::global("_created_cache_roots").attr("add")(py::str(cache_root));
  }
  return path;
}

// Services that own a cache directory, by id, held weakly: what is still
// alive at interpreter exit is released by the exit hook, so no cache
// directory outlives the process.
py::object tracked() { return vm::global("_owned_cache_services"); }

// The key is the object's address. An address can be reused once a service has died, but the weak
// dictionary drops the entry together with its service, so a key does not lead to a dead one.
void track_service(py::object self) { tracked()[py::int_(reinterpret_cast<std::uintptr_t>(self.ptr()))] = self; }

void release_at_exit() {
  py::object live;
  try {
    // The list holds strong references, so no service can die, and the weak dictionary cannot
    // change size, while the loop below runs.
    live = py::list(tracked().attr("values")());
  } catch (py::error_already_set&) {
    return;
  }
  for (py::handle s : live) {
    try {
      // Called through the attribute so that a subclass's own `_cleanup` runs. A failure is
      // swallowed per service, so the remaining ones are still released.
      s.attr("_cleanup")();
    } catch (py::error_already_set&) {
    }
  }
}

// Only numeric sizes at or below zero are refused at construction; other
// values are taken here and checked by the build that uses them.
void check_coreset_size(py::object self) {
  py::object size = self.attr("coreset_size");
  if (size.is_none() || PyDict_Check(size.ptr())) return;
  // 0, -3, 0.0 and False (a Python int) are refused; 0.5 and True pass, and so does NaN, which
  // compares false with everything. A numpy integer is not a Python int and is therefore left to
  // the build.
  if ((PyLong_Check(size.ptr()) || PyFloat_Check(size.ptr())) &&
      PyObject_RichCompareBool(size.ptr(), py::int_(0).ptr(), Py_LE) == 1)
    raise(PyExc_ValueError, "Invalid `coreset_size` " + std::string(py::str(size)) +
                                ". `coreset_size` must be an integer greater than 0 or None");
}

// The constructor's body. `v` holds `self` followed by the arguments in the order of
// `base_ctor_specs()`, so a change to that list has to be matched by the indexes here. The cache
// directory is settled first because the data manager is pointed at it, and the parameter check
// comes last because it reads what was stored before.
void init(std::vector<py::object>& v, py::dict&) {
  py::object self = v[0];
  py::object data_manager = v[1], data_params = v[2], coreset_size = v[3], coreset_params = v[4],
             sample_all = v[5], working_directory = v[6], cache_dir = v[7], chunk_by = v[8];
  py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(self));

  if (!truthy(working_directory)) working_directory = vm::global("get_working_directory")();
  py::object configured = config_str("cache_dir");
  // An explicit argument wins over the configured directory, which wins over a generated one. The
  // first two are only stored: they are not marked as owned, so `cleanup` leaves them on disk.
  if (truthy(cache_dir)) {
    self.attr("_cache_dir") = pathlib_path(cache_dir);
  } else if (truthy(configured)) {
    self.attr("_cache_dir") = pathlib_path(configured);
  } else {
    // `create_cache_dir` is a class setting: a subclass that sets it false gets the path without
    // the directory being made. The ownership mark and the registration follow at once, so if a
    // later step of construction raises, `__del__` can still remove the directory.
    py::object made = cls.attr("_make_cache_dir")(working_directory, cls.attr("create_cache_dir"));
    // Only a directory this service named itself is removed at release.
    self.attr("_cache_dir_owned") = py::bool_(true);
    self.attr("_cache_dir") = made;
    track_service(self);
  }
  py::object cache = self.attr("_cache_dir");

  // A manager passed in is redirected to this service's cache directory; otherwise the class
  // picked by `_get_default_manager` is instantiated with it.
  if (truthy(data_manager)) {
    data_manager.attr("set_working_directory")(cache);
  } else {
    data_manager = cls.attr("_get_default_manager")()("working_directory"_a = cache);
  }
  // Empty or missing `data_params` leave the manager's own in place, so a preconfigured manager
  // keeps its settings.
  if (truthy(data_params)) {
    if (PyDict_Check(data_params.ptr()))
      data_params = vm::global("DataParams")(**py::dict(data_params));
    data_manager.attr("data_params") = data_params;
  }
  self.attr("data_manager") = data_manager;
  // Read from the manager rather than from the argument, so the schema also follows the manager's
  // own parameters when none were passed.
  data_manager.attr("schema").attr("save_orig") = data_manager.attr("data_params").attr("save_orig");

  if (PyDict_Check(coreset_params.ptr()))
    coreset_params = self.attr("coreset_params_cls")(**py::dict(coreset_params));
  // Records the settings as asked: `coreset_params` may be None in here, while the attribute of
  // that name set below falls back to a default record.
  py::dict params;
  params["coreset_size"] = coreset_size;
  params["coreset_params"] = coreset_params;
  params["working_directory"] = py::str(working_directory);
  // The key is left out when nothing was given, which is why the `sample_all` property reads it
  // with `get`. The copy into a list shields the service from later changes to the caller's
  // sequence.
  if (!sample_all.is_none()) params["sample_all"] = py::list(sample_all);
  self.attr("params") = params;
  self.attr("coreset_params") =
      truthy(coreset_params) ? coreset_params : py::object(self.attr("coreset_params_cls")());
  self.attr("service_params") = py::none();
  self.attr("model") = py::none();
  self.attr("chunk_by") = chunk_by;
  // Needs `params` in place, since the size check reads the `coreset_size` property, which looks
  // there.
  self.attr("_check_service_params")();
}

// Closes the data manager, then removes the cache directory if the service owns it. Closing comes
// first so that the manager can let go of its files before they are deleted, and a failure there,
// including a missing attribute on a half-built service, does not stop the removal. Further calls
// are harmless for the directory, because ownership is given up after the first successful
// removal.
void cleanup(py::object self, py::object remove_cache) {
  try {
    py::object dm = self.attr("data_manager");
    if (truthy(dm)) dm.attr("close")();
  } catch (py::error_already_set&) {
  }
  if (!truthy(remove_cache)) return;
  py::object cache = self.attr("_cache_dir");
  if (cache.is_none() || !truthy(getattr(self, "_cache_dir_owned", py::bool_(false)))) return;
  try {
    // Modules bound at import: this also runs at interpreter exit, when new
    // imports may be refused.
    if (truthy(cache.attr("exists")())) vm::global("shutil").attr("rmtree")(cache);
    // Reached only when the removal succeeded or there was nothing to remove; after a failed
    // `rmtree` the service stays the owner and a later call tries again.
    self.attr("_cache_dir_owned") = py::bool_(false);
    py::object parent = py::str(cache.attr("parent"));
    // The set holds paths as text, so this has to be built the same way as in `make_cache_dir`. A
    // cache root that existed beforehand was never added and is left alone.
    if (truthy(vm::global("_created_cache_roots").attr("__contains__")(parent))) {
      try {
        // With two services under one new root, the first release fails here because the other
        // directory remains; the entry stays in the set, and the second release removes the root.
        vm::global("os").attr("rmdir")(parent);  // only while it is empty
        vm::global("_created_cache_roots").attr("discard")(parent);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
      }
    }
  } catch (py::error_already_set& e) {
    // A failed removal ends as a warning that names the directory instead of an exception to the
    // caller.
    std::string msg = "Failed to remove cache " + std::string(py::str(cache)) + " (" +
                      std::string(py::str(e.value())) + ")";
    vm::global("user_warning")(msg);
  }
}

}  // namespace

}  // namespace vm::svc

VM_MODULE(_bristane, m) {
  using namespace vm::svc;
  m.doc() = "The base class of every service.";
  {
    // A missing entry of a saved service's files: a KeyError, and a
    // ValueError like every other broken save, with a plain text.
    py::tuple bases = py::make_tuple(py::handle(PyExc_ValueError), py::handle(PyExc_KeyError));
    PyObject* t = PyErr_NewExceptionWithDoc(
        "velmora.services._bristane.MissingSavedEntryError",
        "A saved service's file lacks an entry: a KeyError and a ValueError.", bases.ptr(), nullptr);
    if (!t) throw py::error_already_set();
    py::object missing = py::reinterpret_steal<py::object>(t);
    // `KeyError` shows its single argument as a repr, so the message would appear in quotes;
    // taking `__str__` from `BaseException` prints the text as it is.
    missing.attr("__str__") = py::handle(PyExc_BaseException).attr("__str__");
    m.attr("_MissingSavedEntryError") = missing;
  }

  // The functions above fetch these names through `vm::global` when they run, so removing a
  // binding that looks unused here can break them at call time.
  for (const char* name : {"abc", "atexit", "hashlib", "inspect", "itertools", "json", "os", "pathlib", "re",
                           "shutil", "uuid", "weakref"})
    m.attr(name) = py::module_::import(name);
  // This is the class `datetime.datetime`, not the module.
  m.attr("datetime") = py::module_::import("datetime").attr("datetime");
  py::object typing = py::module_::import("typing");
  for (const char* name : {"Union", "Iterable", "TypeVar", "Iterator", "Any", "Dict", "Callable", "List"})
    m.attr(name) = typing.attr(name);
  m.attr("joblib") = py::module_::import("joblib");
  m.attr("np") = py::module_::import("numpy");
  m.attr("pd") = py::module_::import("pandas");
  py::object common = py::module_::import("velmora.services.common");
  m.attr("CoresetParams") = common.attr("CoresetParams");
  m.attr("PreprocessingParams") = common.attr("PreprocessingParams");
  m.attr("NumpyEncoder") = py::module_::import("velmora.services.helpers").attr("NumpyEncoder");
  py::object data = py::module_::import("velmora.data");
  for (const char* name : {"DataManagerBase", "DataParams", "Dataset", "TargetField", "get_working_directory",
                           "resolve_manager_cls", "DefaultDataManager", "DataManagerSqlite", "DataManagerHDF5"})
    m.attr(name) = data.attr(name);
  m.attr("data_helpers") = py::module_::import("velmora.data.helpers");
  m.attr("VelmoraConfiguration") = py::module_::import("velmora.configuration").attr("VelmoraConfiguration");
  m.attr("deserialize_function") = py::module_::import("velmora.data.utils").attr("deserialize_function");
  m.attr("user_warning") = py::module_::import("velmora.utils").attr("user_warning");
  m.attr("is_serialized_function") = py::module_::import("velmora.data.utils").attr("is_serialized_function");
  // Both registries have to exist before the first service is constructed, since `init` and
  // `make_cache_dir` write to them.
  m.attr("_owned_cache_services") = m.attr("weakref").attr("WeakValueDictionary")();
  m.attr("_created_cache_roots") = py::set();
  m.def("_track_service", &track_service, py::arg("service"),
        "Registers a service whose cache directory the exit hook removes if it is still alive then.");
  m.def("_release_at_exit", &release_at_exit,
        "Releases every service still alive that owns a cache directory (the exit hook).");
  // `atexit` runs hooks in reverse order of registration, so this one runs before any that the
  // modules imported above registered while loading.
  m.attr("atexit").attr("register")(m.attr("_release_at_exit"));

  m.attr("DataManagerT") = typing.attr("TypeVar")("DataManagerT", "bound"_a = m.attr("DataManagerBase"));
  // The bound is given as text, a forward reference, because the class is only built below.
  m.attr("CoresetServiceBaseT") = typing.attr("TypeVar")("CoresetServiceBaseT", "bound"_a = "CoresetServiceBase");
  m.attr("MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE") = py::str(kMissingTarget);
  m.attr("DIFFERING_FEATURE_AND_TARGET_SAMPLES_EXCEPTION_MESSAGE") = py::str(kDifferingSamples);

  vm::ClassBuilder cb(m, "CoresetServiceBase", py::make_tuple(m.attr("abc").attr("ABC")),
                      "Base of every service: data manager, cache directory, build pipelines, "
                      "training frame and the saved service directory.");
  // Annotations create no attribute: `_is_classification` gets its default below, while
  // `_is_supervised` is given no value in this block.
  py::dict ann;
  ann["_is_classification"] = vm::builtins().attr("bool");
  ann["_is_supervised"] = vm::builtins().attr("bool");
  cb.attr("__annotations__", ann);
  cb.attr("data_manager_cls", m.attr("DefaultDataManager"));
  cb.attr("_coreset_params_cls", m.attr("CoresetParams"));
  cb.attr("_coreset_cls", py::none());
  cb.attr("model_cls", py::none());
  cb.attr("create_cache_dir", py::bool_(true));
  cb.attr("_is_classification", py::bool_(false));

  // Read-only views of the class settings kept under underscore names (a
  // subclass may shadow them with plain class attributes).
  struct View {
    const char* name;
    const char* doc;
  };
  for (const View& p : {View{"is_supervised", "Whether the service trains on a target."},
                        View{"is_classification", "Whether the target holds classes."},
                        View{"coreset_cls", "The coreset class the service builds its coresets with."},
                        View{"coreset_params_cls", "The record class of the coreset settings."}}) {
    // `is_supervised` reads `_is_supervised`, and so on. The lambda captures the string by value
    // because it outlives this loop, and it looks the name up on `self` at each access, so a
    // subclass's value is found.
    const std::string attr = std::string("_") + p.name;
    cb.def_property_readonly(p.name, [attr](py::object self) { return self.attr(attr.c_str()); }, p.doc);
  }
  cb.def_init_decl({"__init__", base_ctor_specs(), vm::CallWording::compiled},
                      &init);
  // Read-only views of the service parameters (`sample_all` may be absent).
  for (const View& p :
       {View{"working_directory", "The directory the service works in (its cache directory lies below it)."},
        View{"sample_all", "The classes whose rows every coreset takes whole."},
        View{"coreset_size", "The coreset size asked at construction."}}) {
    const std::string key = p.name;
    cb.def_property_readonly(
        p.name,
        [key](py::object self) -> py::object {
          py::object params = self.attr("params");
          // An absent `sample_all` reads as None, whereas a missing entry for the other two raises
          // KeyError.
          return key == "sample_all" ? params.attr("get")(key) : py::object(params[py::str(key)]);
        },
        p.doc);
  }
  // Runs for half-built objects too, whose attributes may be missing, so whatever is thrown is
  // swallowed here rather than leaving the destructor.
  cb.def("__del__", [](py::object self) {
    try {
      self.attr("_cleanup")();
    } catch (...) {
      PyErr_Clear();
    }
  }, "Closes the data manager and removes the cache directory the service made.");
  // A copy or a pickled service never owns the original's cache directory.
  cb.def("__getstate__", [](py::object self) {
    // A SQLite manager holds its process's connection and writer thread.
    py::object dm = getattr(self, "data_manager", py::none());
    if (!dm.is_none() && py::isinstance(dm, vm::global("DataManagerSqlite")))
      vm::raise(PyExc_TypeError,
            "A service on SQLite storage cannot be pickled or copied: its data lives in this process's "
            "database connection. Use `save` and `load` to keep a service with its data.");
    // A shallow copy, so the deletions below do not touch the live service's own `__dict__`; the
    // values themselves are shared with it.
    py::dict state = py::reinterpret_steal<py::dict>(PyDict_Copy(self.attr("__dict__").ptr()));
    if (state.contains("_cache_dir_owned")) PyDict_DelItemString(state.ptr(), "_cache_dir_owned");
    // A tree service's lock belongs to this object; a copy makes its own.
    if (state.contains("_service_lock")) PyDict_DelItemString(state.ptr(), "_service_lock");
    if (state.contains("_service_call")) PyDict_DelItemString(state.ptr(), "_service_call");
    return state;
  }, "The state to pickle or copy, without the ownership of the cache directory.");
  // A service unpickled where its storage file is gone (another process,
  // whose cache directory went at its exit) keeps its model; its data
  // manager refuses every use of the storage with a clear error.
  cb.def_setstate([](py::object self, py::dict state) {
    // `__init__` does not run here, so the restored service is neither registered for the exit
    // hook nor marked as owner, and its `_cleanup` deletes no directory.
    self.attr("__dict__").attr("update")(state);
    py::object dm = getattr(self, "data_manager", py::none());
    py::object db = dm.is_none() ? py::object(py::none()) : getattr(dm, "db_file", py::none());
    // Managers without a `db_file`, or working in memory, have no storage file that could have
    // gone missing.
    if (db.is_none() || vm::truthy(getattr(dm, "in_memory", py::bool_(false)))) return;
    py::object os = vm::global("os");
    if (vm::truthy(os.attr("path").attr("exists")(db))) return;
    // Only a mark is set and nothing is raised, so unpickling itself succeeds.
    dm.attr("_storage_lost") = py::str(
        "The stored data of this service is gone: the service was unpickled after the process (or the "
        "service) that held its storage file " + std::string(py::str(os.attr("fspath")(db))) +
        " ended and removed it. A pickle keeps the model, not the data; use `save` and `load` to keep a "
        "service with its data.");
  }, py::arg("state"));
  // The configured value comes before the class's own `data_manager_cls`, even one set by a
  // subclass. Any value other than exactly `sqlite` or `hdf5` falls through to the class setting.
  cb.def_classmethod("_get_default_manager", [](py::object cls) -> py::object {
    py::object value = config_str("default_data_manager");
    if (vm::is_exact_str(value)) {
      std::string v = value.cast<std::string>();
      if (v == "sqlite") return vm::global("DataManagerSqlite");
      if (v == "hdf5") return vm::global("DataManagerHDF5");
    }
    return cls.attr("data_manager_cls");
  });
  // Both checks are looked up on `self`, so a subclass can extend the whole check or replace just
  // the size rule.
  cb.def("_check_service_params", [](py::object self) { self.attr("_check_coreset_size")(); });
  cb.def("_check_coreset_size", &check_coreset_size);

  // The other units add their members to the same builder, so these calls have to stay before
  // `finish`.
  add_build_members(cb, m);
  add_save_members(cb, m);
  add_fit_members(cb, m);

  cb.def_classmethod("_get_save_name", [](py::object cls) { return save_name(cls); });
  cb.def_classmethod("_make_cache_dir", &make_cache_dir, py::arg("root"), py::arg("create") = true);
  cb.def("_cleanup", &cleanup, py::arg("remove_cache") = true);
  cb.finish();
}

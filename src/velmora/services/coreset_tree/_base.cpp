// velmora.services.coreset_tree._base: `CoresetTreeService`, the base of the
// tree services. It owns one coreset tree per purpose ("training",
// "cleaning"), implements the build and coreset hooks of the service base,
// and the public build, retrieval, training, update, save and load methods.
// This unit holds the module top level, construction and the hooks the
// mixins call back.
#include "interop/callbacks.hpp"
#include "_base_internal.hpp"

namespace vm::tsvc {

namespace {

const char* const kCallables[] = {"node_train_function", "node_metadata_func", "chunk_by", "model_cls"};

// A saved reference given to the constructor (`load` hands over the objects
// themselves); only a model class may be a class.
py::object restore_callable(py::object v, bool is_class = false) {
  if (!v.is_none() && truthy(vm::global("is_serialized_function")(v)))
    return vm::global("deserialize_function")(v, "allow_class"_a = is_class);
  return v;
}

py::object record_of(py::object self, py::object v) {
  py::object cls = self.attr("_coreset_params_cls");
  if (v.is_none()) return cls();
  if (PyDict_Check(v.ptr())) return cls(**py::dict(v));
  return v;
}

void init(ClassRefPtr ref, std::vector<py::object>& v) {
  py::object self = v[0];
  py::object data_manager = v[1], data_params = v[2], n_instances = v[3], max_memory_gb = v[4],
             n_classes = v[5], optimized_for = v[6], chunk_size = v[7], chunk_by = v[8],
             coreset_size = v[9], coreset_params = v[10], sample_all = v[11], working_directory = v[12],
             cache_dir = v[13], node_train_function = v[14], node_train_function_params = v[15],
             node_metadata_func = v[16], chunk_sample_ratio = v[17], model_cls = v[18];
  if (!chunk_size.is_none() && !is_exact_int(chunk_size) && !PyDict_CheckExact(chunk_size.ptr()))
    raise_arg_type("chunk_size", "int", chunk_size);
  if (is_exact_int(chunk_size)) check_int("chunk_size", chunk_size);
  svc::check_chunk_size_value(chunk_size);
  if (!chunk_sample_ratio.is_none()) {
    const double r = chunk_sample_ratio.cast<double>();
    if (!(r >= 0.0 && r <= 1.0)) raise(PyExc_ValueError, "chunk_sample_ratio must be between 0 and 1");
  }

  py::list checked = vm::global("TreeOptimizedFor").attr("check")(optimized_for);
  py::list purposes;
  for (const char* p : {"training", "cleaning"})
    if (checked.contains(py::str(p))) purposes.append(py::str(p));

  node_train_function = restore_callable(node_train_function);
  node_metadata_func = restore_callable(node_metadata_func);
  chunk_by = restore_callable(chunk_by);
  model_cls = restore_callable(model_cls, true);
  if (!model_cls.is_none()) {
    self.attr("model_cls") = model_cls;
    self.attr("user_set_model") = py::bool_(true);
  }

  py::dict records;
  bool per_purpose = PyDict_Check(coreset_params.ptr()) && py::len(coreset_params) > 0;
  if (per_purpose)
    for (auto k : coreset_params)
      if (!py::str(k).equal(py::str("training")) && !py::str(k).equal(py::str("cleaning"))) per_purpose = false;
  if (per_purpose) {
    for (auto p : purposes)
      records[p] = record_of(self, coreset_params.attr("get")(p));
  } else {
    py::object one = record_of(self, coreset_params);
    for (auto p : purposes) records[p] = import("copy").attr("deepcopy")(one);
  }

  super(ref->get(), self)
      .attr("__init__")("data_manager"_a = data_manager, "data_params"_a = data_params,
                        "coreset_size"_a = coreset_size, "coreset_params"_a = py::none(),
                        "sample_all"_a = sample_all, "working_directory"_a = working_directory,
                        "cache_dir"_a = cache_dir, "chunk_by"_a = chunk_by);
  self.attr("coreset_params") = records;
  self.attr("params")["coreset_params"] = records;

  self.attr("optimized_for") = purposes;
  self.attr("n_instances") = n_instances;
  self.attr("max_memory_gb") = max_memory_gb;
  self.attr("n_classes") = n_classes;
  self.attr("chunk_size") = chunk_size;
  self.attr("node_train_function") = node_train_function;
  self.attr("node_train_function_params") = node_train_function_params;
  self.attr("node_metadata_func") = node_metadata_func;
  self.attr("chunk_sample_ratio") = chunk_sample_ratio;
  self.attr("trees") = py::dict();
  self.attr("_apply_data_settings")();
  // The data description as the user gave it: a full rebuild starts from it.
  self.attr("_user_data_params") = import("copy").attr("deepcopy")(self.attr("data_manager").attr("data_params"));
}

void apply_data_settings(py::object self) {
  py::object dm = self.attr("data_manager");
  py::object dp = dm.attr("data_params");
  dp.attr("is_classification") = self.attr("is_classification");
  if (!self.attr("n_classes").is_none()) dp.attr("n_classes") = self.attr("n_classes");
  if (!self.attr("n_instances").is_none()) dp.attr("n_instances") = self.attr("n_instances");
  if (!self.attr("node_metadata_func").is_none())
    dm.attr("schema").attr("node_metadata_func") = self.attr("node_metadata_func");
}

py::object requires_tree(py::object self) {
  py::object tree = self.attr("tree");
  bool empty = tree.is_none();
  if (!empty) {
    py::list levels(tree.attr("tree"));
    bool leaves = py::len(levels) > 0 && py::len(levels[0]) > 0;
    empty = !leaves && tree.attr("buffer_node").is_none();
  }
  if (empty)
    raise(PyExc_ValueError,
          "The coreset tree is empty: build the service first (build, build_from_df or build_from_file)");
  return py::none();
}

py::object level_upper_bound(py::object self, py::object level) {
  py::object tree = self.attr("tree");
  if (tree.is_none()) return py::int_(0);
  py::object size = tree.attr("coreset_size");
  py::object kwargs = tree.attr("sample_kwargs");
  py::object class_size = PyDict_Check(kwargs.ptr()) ? kwargs.attr("get")("class_size") : py::none();
  long long cs = 0;
  if (PyDict_Check(class_size.ptr())) {
    for (auto kv : py::reinterpret_borrow<py::dict>(class_size))
      if (PyLong_Check(kv.second.ptr())) cs += kv.second.cast<long long>();
  } else if (is_exact_int(size)) {
    cs = size.cast<long long>();
  } else if (PyFloat_Check(size.ptr())) {
    py::object composed = tree.attr("_compose_coreset_size")(size, tree.attr("chunk_size"));
    if (!composed.is_none()) cs = as_i64(composed);
  }
  long long factor = 1;
  const long long lf = as_i64(tree.attr("leaf_factor"));
  for (long long i = 0; i < as_i64(level); ++i) factor *= lf;
  return py::int_(cs * factor);
}

// ---------------------------------------------------------------------------
// One lock per service. Every public method of a tree service runs under the
// service's re-entrant lock, so a call in one thread sees the trees either
// before or after a build or an update that runs in another thread, never in
// between. The lock is waited for with the GIL released (threading.RLock
// does so), and the work the holder waits on (the task pool, the storage
// writer thread, threads of a parallel grid search) only calls private
// methods, which take no lock.

const char* const kLockKey = "_service_lock";

py::object service_lock(py::handle service) {
  py::dict ns = service.attr("__dict__");
  PyObject* found = PyDict_GetItemString(ns.ptr(), kLockKey);
  if (found) return py::reinterpret_borrow<py::object>(found);
  py::object fresh = vm::import("threading").attr("RLock")();
  // setdefault is one step under the GIL: two first callers share one lock.
  return ns.attr("setdefault")(kLockKey, fresh);
}

// Who runs a public method of the service now: the thread and the method's
// name (kept in the service's dict under the service lock; only its holder
// changes it).
const char* const kCallKey = "_service_call";

// A public method called from a user callback (a node's metadata or
// training function) cannot run: on a pool thread it would wait for the lock
// that the building thread holds while it waits for the pool, and on the
// building thread it would change the trees in the middle of the running
// call (a partial build inside a build counts rows twice). Calls from other
// threads wait for the lock as usual.
void refuse_call_back(py::handle service, py::handle func) {
  py::dict ns = service.attr("__dict__");
  PyObject* running = PyDict_GetItemString(ns.ptr(), kCallKey);
  const bool pool_thread = vm::on_pool_thread();
  std::string outer;
  if (running) {
    py::tuple r = py::reinterpret_borrow<py::tuple>(running);
    const bool same_thread = vm::as_i64(r[0]) == static_cast<int64_t>(PyThread_get_thread_ident());
    if (!pool_thread && !(same_thread && vm::in_user_callback())) return;
    outer = py::str(r[1]);
  } else if (!pool_thread) {
    return;
  }
  const std::string cls = py::str(py::type::of(service).attr("__name__"));
  const std::string name = py::str(py::getattr(func, "__name__", py::str("method")));
  std::string msg = cls + "." + name + " cannot be called from a callback ";
  if (outer.empty())
    msg += "of a parallel build (it runs on a pool thread)";
  else
    msg += std::string("while the service is ") +
           (outer.find("build") != std::string::npos ? "building" : "busy") +
           " (the callback runs inside " + cls + "." + outer + ")";
  vm::raise(PyExc_RuntimeError, msg);
}

py::object locked_call(py::object wrapper, py::tuple args, py::dict kwargs) {
  py::object func = wrapper.attr("__dict__")["_locked_func"];
  if (args.size() == 0) return func(*args, **kwargs);
  py::object service = args[0];
  refuse_call_back(service, func);
  py::object lock = service_lock(service);
  lock.attr("acquire")();
  py::dict ns = service.attr("__dict__");
  // The outermost call of the holder is recorded for the checks above.
  const bool outermost = !PyDict_GetItemString(ns.ptr(), kCallKey);
  auto forget = [&] {
    if (outermost && PyDict_GetItemString(ns.ptr(), kCallKey) &&
        PyDict_DelItemString(ns.ptr(), kCallKey) != 0)
      PyErr_Clear();
  };
  try {
    if (outermost)
      ns[kCallKey] = py::make_tuple(py::int_(PyThread_get_thread_ident()),
                                    py::getattr(func, "__name__", py::str("method")));
    py::object result = func(*args, **kwargs);
    forget();
    lock.attr("release")();
    return result;
  } catch (...) {
    try {
      forget();
      lock.attr("release")();
    } catch (py::error_already_set&) {
    }
    throw;
  }
}

// The locked face of `attr` (a method of class `cls`): a plain function, so
// that it binds as a method and help() shows it as the method it runs; its
// identity (name, qualified name, docstring, signature) is the method's.
py::object locked_method(py::handle cls, const std::string& name, py::object attr) {
  static PyObject* call =  // owned for the life of the process
      py::cpp_function(&locked_call, py::name("locked_call")).release().ptr();
  const std::string qualname = std::string(py::str(cls.attr("__qualname__"))) + "." + name;
  py::dict globals;
  globals["locked_call"] = py::handle(call);
  py::object w = vm::detail::define_function(
      "def " + name + "(*args, **kwargs):\n    return locked_call(locked, args, kwargs)\n", name,
      "velmora.services.coreset_tree._base", globals, qualname);
  globals["locked"] = w;
  w = vm::import("functools").attr("wraps")(attr)(w);
  w.attr("__qualname__") = py::str(qualname);
  w.attr("__dict__")["_locked_func"] = attr;
  return w;
}

// Wraps every public method the class has (its own and inherited) in the
// service lock, on the class itself. Class and static methods and
// properties are left as they are.
void lock_public_methods(py::object cls) {
  py::object getattr_static = vm::import("inspect").attr("getattr_static");
  py::object builtins = vm::builtins();
  py::tuple skip = py::make_tuple(builtins.attr("classmethod"), builtins.attr("staticmethod"),
                                  builtins.attr("property"), builtins.attr("type"));
  for (py::handle name_h : builtins.attr("dir")(cls)) {
    std::string name = py::str(name_h);
    if (name.empty() || name[0] == '_') continue;
    py::object attr = getattr_static(cls, name_h);
    if (!PyCallable_Check(attr.ptr()) || py::isinstance(attr, skip)) continue;
    py::object d = py::getattr(attr, "__dict__", py::none());
    if (PyDict_Check(d.ptr()) && py::dict(d).contains("_locked_func")) continue;
    py::setattr(cls, name_h, locked_method(cls, name, attr));
  }
}

}  // namespace

}  // namespace vm::tsvc

VM_MODULE(_base, m) {
  using namespace vm::tsvc;
  m.doc() = "The base of the tree services.";
  vm::svc::bind_imports(m, {{"velmora.services._bristane", {"CoresetServiceBase", "DataManagerT"}}});
  m.attr("np") = py::module_::import("numpy");
  m.attr("pd") = py::module_::import("pandas");
  vm::svc::bind_imports(
      m, {{"joblib", {}},
          {"json", {}},
          {"velmora.utils", {"telemetry", "user_warning"}},
          {"velmora.services.common", {"PreprocessingParams", "FoldIterator", "CoresetParams"}},
          {"velmora.services.helpers", {"NumpyEncoder"}},
          {"velmora.data.utils", {"serialize_function", "deserialize_function", "is_serialized_function"}}});
  // The tree module and the thread pool resolve at first use.
  vm::def_lazy_attrs(m, {{"CoresetTree", "velmora.core.tree.tree", "CoresetTree"},
                         {"TreeOptimizedFor", "velmora.core.tree.tree", "TreeOptimizedFor"},
                         {"ThreadPoolManager", "velmora.common", "ThreadPoolManager"},
                         {"DataAutoProcessor", "velmora.data.quenfold", "DataAutoProcessor"}});

  vm::ClassBuilder cb(m, "CoresetTreeService", py::make_tuple(m.attr("CoresetServiceBase")),
                      "Base of the tree services: builds coreset trees from the data, gives their "
                      "coresets, trains models on them, and saves and loads the service.");
  vm::ClassRefPtr ref = cb.ref();
  // The checks of the build road's list; `chunk_size` (an int, or a dict per
  // purpose) is checked in init.
  const std::vector<ArgSpec> init_specs = vm::svc::tree_service_ctor_specs(true, false, true, false);
  py::object init_m = method("__init__", init_specs, [ref](std::vector<py::object>& v, py::dict&) -> py::object {
    init(ref, v);
    return py::none();
  }, "Create the service; nothing is read or built until a build.");
  cb.raw("__init__", telemetry_wrap(init_m));
  cb.def_property_readonly("tree", [](py::object self) -> py::object {
    py::dict trees = self.attr("trees");
    if (trees.contains("training")) return trees["training"];
    return trees.attr("get")("cleaning");
  }, "The training tree (the cleaning tree when there is none; None before a build).");
  cb.def("_apply_data_settings", &apply_data_settings);
  cb.def("_requires_tree", &requires_tree);
  cb.def("_get_tree_heads", [](py::object self) { return self.attr("tree").attr("_get_tree_heads")(); });
  cb.def(
      "get_max_level",
      [](py::object self) {
        // Before a build there is no tree to ask: the error its siblings give.
        if (self.attr("tree").is_none()) requires_tree(self);
        return self.attr("tree").attr("get_max_level")();
      },
      "The deepest level of the tree (0: the head).");
  cb.def(
      "_get_all_nodes_at_some_generalised_level_internal",
      [](py::object self, py::object level) {
        auto r = vm::unpack(self.attr("tree").attr("get_all_nodes_at_some_generalised_level")(level), 4);
        py::list out;
        out.append(py::list(r[0]));
        out.append(r[1]);
        out.append(r[2]);
        out.append(r[3]);
        return out;
      },
      py::arg("level"));
  cb.def("_get_level_specific_n_samples_upper_bound", &level_upper_bound, py::arg("level"));
  cb.def(
      "_get_default_preprocessing_stage",
      [](py::object, py::object stage, py::object) -> py::object {
        return stage.is_none() ? py::object(py::str("auto")) : stage;
      },
      py::arg("preprocessing_stage"), py::arg("model") = py::none());

  m.def("_lock_public_methods", &lock_public_methods, py::arg("cls"),
        "Wraps the public methods of a tree-service class in the service's lock.");
  add_build_members(cb, ref);
  add_retrieval_members(cb, ref);
  add_save_members(cb, ref);
  add_validation_members(cb);
  cb.finish();
}

// The saved service directory: writing it (`_save`) and building a service
// from it (`_resolve_load_dir`, `_load_params`, `_load`).
//
// Loading never runs code from the directory other than the joblib model
// file: the data manager class comes from the system's fixed registry, and a
// stored function is an import reference.
#include "_bristane_internal.hpp"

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

  py::object save_dir;
  if (truthy(override_)) {
    save_dir = parent.attr("joinpath")(name);
    if (truthy(save_dir.attr("exists")())) import("shutil").attr("rmtree")(save_dir);
    save_dir.attr("mkdir")();
  } else {
    py::object stamp = vm::global("datetime").attr("now")(import("datetime").attr("timezone").attr("utc")).attr("strftime")("%Y%m%d_%H%M%S");
    save_dir = parent.attr("joinpath")(py::str(name) + py::str("_") + stamp);
    if (truthy(save_dir.attr("exists")()) && assertions_on())
      assertion("save_dir already exist (" + std::string(py::str(save_dir)) + ")");
    save_dir.attr("mkdir")();
  }
  py::object model_path = save_dir.attr("joinpath")("model.pickle");
  py::object params_path = save_dir.attr("joinpath")("service_params.json");

  py::dict ctor = py::reinterpret_steal<py::dict>(PyDict_Copy(self.attr("params").ptr()));
  if (PyDict_Check(class_params.ptr()) && truthy(class_params))
    PyDict_Update(ctor.ptr(), class_params.ptr());
  ctor["coreset_params"] = coreset_params_json(ctor["coreset_params"], truthy(is_tree));

  py::object top = self.attr("service_params");
  if (!(PyDict_Check(top.ptr()) && truthy(top))) top = py::dict();
  top["data_manager_schema"] = self.attr("data_manager").attr("save")(save_dir);
  if (!service_params.is_none()) {
    for (const char* reserved : {"data_manager_schema", "data_manager_cls", "class_params"})
      if (service_params.contains(reserved))
        raise(PyExc_TypeError, std::string("_save() got multiple values for keyword argument '") + reserved + "'");
  }
  top["data_manager_cls"] = py::type::handle_of(self.attr("data_manager")).attr("__name__");
  top["class_params"] = ctor;
  if (!service_params.is_none()) top.attr("update")(service_params);

  py::object f = builtins().attr("open")(params_path, "w");
  try {
    vm::global("json").attr("dump")(top, f, "cls"_a = vm::global("NumpyEncoder"));
  } catch (...) {
    f.attr("close")();
    throw;
  }
  f.attr("close")();
  py::object model = self.attr("model");
  if (truthy(model)) vm::global("joblib").attr("dump")(model, model_path);
  self.attr("_post_save")(save_dir);
  return save_dir;
}

py::object resolve_load_dir(py::object cls, py::object dir_path, py::object name) {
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
    if (leaf.equal(name) || !rx.attr("match")(leaf).is_none()) found.append(p);
  }
  if (py::len(found) > 0) {
    found.attr("sort")("reverse"_a = true);
    return found[0];
  }
  return root.attr("joinpath")(name);
}

py::object load_params(py::object cls, py::object dir_path, py::object name, py::object data_manager,
                       py::object working_directory) {
  py::object load_dir = cls.attr("_resolve_load_dir")(dir_path, name);
  py::object f = builtins().attr("open")(load_dir.attr("joinpath")("service_params.json"));
  py::object parsed, schema, class_params, dm_cls_name;
  try {
    parsed = vm::global("json").attr("load")(f);
    schema = parsed["data_manager_schema"];
    class_params = parsed["class_params"];
    dm_cls_name = parsed["data_manager_cls"];
  } catch (...) {
    f.attr("close")();
    throw;
  }
  f.attr("close")();

  py::object saved_wd = py::none();
  py::object wd_entry = class_params.attr("get")("working_directory");
  if (truthy(wd_entry) && truthy(pathlib_path(wd_entry).attr("exists")())) saved_wd = wd_entry;
  py::object wd = working_directory;
  if (!truthy(wd)) wd = saved_wd;
  if (wd.is_none()) wd = vm::global("get_working_directory")();
  py::object cache_dir = py::none();
  if (truthy(wd)) cache_dir = cls.attr("_make_cache_dir")(wd);

  if (!truthy(data_manager)) {
    py::object dm_cls = py::none();
    if (truthy(dm_cls_name)) dm_cls = vm::global("resolve_manager_cls")(dm_cls_name);
    if (!truthy(dm_cls)) dm_cls = cls.attr("data_manager_cls");
    py::object dp = schema["data_params"];
    py::object seq = PyDict_Check(dp.ptr()) ? dp.attr("get")("seq_column") : py::none();
    if (!seq.is_none() && PyDict_Check(seq.ptr())) {
      py::object gran = seq.attr("get")("granularity");
      if (PyDict_Check(gran.ptr())) {
        py::object fn = vm::global("deserialize_function")(gran);
        seq["granularity"] = fn;
        schema["data_params_internal"]["seq_granularity_"] = fn;
      }
    }
    py::object sch = dm_cls.attr("schema_cls")(**py::dict(schema));
    data_manager = dm_cls.attr("load")(sch, "working_directory"_a = cache_dir, "load_dir"_a = load_dir);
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
  py::object service = cls(**class_params);
  // The cache directory made for this load belongs to the new service.
  if (!cache_dir.is_none()) service.attr("_cache_dir_owned") = py::bool_(true);
  py::object model_file = load_dir.attr("joinpath")("model.pickle");
  service.attr("model") =
      truthy(model_file.attr("exists")()) ? py::object(vm::global("joblib").attr("load")(model_file)) : py::object(py::none());
  service.attr("service_params") = parsed;
  service.attr("_post_load")(load_dir);
  return service;
}

}  // namespace

void add_save_members(ClassBuilder& cb, py::module_& m) {
  (void)m;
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

// velmora.data.hdf5: the data manager that keeps a service's stored rows in
// one HDF5 file.
//
// Layout of the file (T the dataset table name, O the raw-data table name,
// N a node table name, K the index column name):
//   /T/table_mapping   pandas table: table_name (>= 100 wide), table_idx
//   /T/indices         pandas table: K, table_idx, idx (rows of every node
//                      but the buffer; a node saved again replaces its rows)
//   /T/indices_buffer  pandas fixed frame: the same columns, buffer rows only
//   /T/removed         pandas fixed frame: removed index values, column 0
//                      (plain numbers written natively in the same layout)
//   /T/idx/N, /T/X/N, /T/y/N   PyTables arrays of one node's rows
//   /props/N, /O/N     pandas fixed frames: properties and raw rows of a node
// Node saves keep one PyTables handle open from one save to the next (see
// WriteSession); every other operation opens its own handles and closes them
// before returning. The index and mapping rows of those saves are appended
// to their tables in one call per table when the kept handle closes, before
// any other opening of the file can read them. The index rows, the table mapping and the removed values
// are cached in memory and dropped after every node save; the removed list a
// removal has just written is read from memory while the file is unchanged.
//
// This unit: module, class frame (attributes, constructor, caches, paths,
// handles) and the write path (saving rows, index rows and table numbers).
#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include <cerrno>

#include "hdf5__internal.hpp"
#include "interop/gil.hpp"
#include "interop/row_copy.hpp"
#include "kernels/row_sets.hpp"

namespace vm::h5 {

namespace {

PyObject* g_module_dict = nullptr;  // owned for the life of the process
PyObject* g_lock = nullptr;         // owned for the life of the process

constexpr const char* kFeatureArrayError =
    "An exception was raised during HDF5 Array's creation, indicating either a problem in "
    "the low-level HDF5 library or an error at the Input/Output level, such as running out "
    "of disk space.";

// Width reserved for a text index column when the index table is created.
constexpr Py_ssize_t kMinIndexWidth = 100;

// ---------------------------------------------------------------------------
// Node table names.

py::object table_name_by_node_id(py::object node_id) {
  if (!truthy(node_id)) return node_id;
  PyObject* s = PyObject_Format(node_id.ptr(), nullptr);
  if (!s) throw py::error_already_set();
  return py::str("table_") + py::reinterpret_steal<py::str>(s);
}

// ---------------------------------------------------------------------------
// Construction, caches and paths.

void clear_cache(py::object self) {
  Guard g;
  self.attr("index_cache") = py::none();
  self.attr("mapping_cache") = py::none();
  self.attr("removed_cache") = py::none();
  self.attr("_removed_written") = py::none();
}

std::string path_under_root(py::handle self, const char* leaf) {
  std::string p = "/" + text(self.attr("table_name"));
  if (leaf) p += std::string("/") + leaf;
  return p;
}

py::object parent_dir(py::handle self) {
  check_storage_kept(self);
  py::object db = vm::import("os").attr("fspath")(self.attr("db_file"));
  return os_path().attr("dirname")(db);
}

// The reason line of an HDF5 back trace ("truncated file: eof = ...").
std::string hdf5_reason(const std::string& trace) {
  std::string reason;
  size_t pos = 0;
  while (pos < trace.size()) {
    size_t end = trace.find('\n', pos);
    if (end == std::string::npos) end = trace.size();
    std::string line = trace.substr(pos, end - pos);
    pos = end + 1;
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos || first < 4) continue;
    line = line.substr(first);
    if (line.rfind("File \"", 0) == 0) continue;
    reason = line;
  }
  return reason;
}

// A storage file that the library cannot open (cut short by a write that
// failed on a full disk or at a file-size limit, or damaged) is refused with
// one ValueError naming it, instead of the library's back trace.
template <typename F>
py::object opening_checked(py::handle self, F&& open) {
  try {
    return open();
  } catch (py::error_already_set& e) {
    if (!e.matches(vm::import("tables").attr("HDF5ExtError"))) throw;
    const std::string file = text(vm::import("os").attr("fspath")(self.attr("db_file")));
    std::string reason = hdf5_reason(py::str(e.value()));
    if (reason.empty()) reason = "the HDF5 library cannot read it";
    py::object cause = e.value();
    py::object err = py::reinterpret_borrow<py::object>(PyExc_ValueError)(
        "The HDF5 storage file " + file + " cannot be opened (" + reason +
        "): it is damaged or was cut short by a write that failed (a full disk or a file-size "
        "limit), so the rows stored in it cannot be read");
    PyException_SetCause(err.ptr(), cause.release().ptr());
    PyErr_SetObject(PyExc_ValueError, err.ptr());
    throw py::error_already_set();
  }
}

py::object get_connection(py::object self, py::object mode) {
  // A handle kept by node saves closes before the file is opened again, and
  // a read-only one before the file is opened for writing.
  release_write_handle();
  if (text(mode) != "r") release_read_handle_of(self);
  // Only the file's own directory is made here.
  py::object parent = parent_dir(self);
  if (truthy(parent) && !truthy(os_path().attr("isdir")(parent))) {
    try {
      vm::import("os").attr("mkdir")(parent);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_FileExistsError)) throw;
    }
  }
  return opening_checked(self, [&] { return vm::import("tables").attr("open_file")(self.attr("db_file"), mode); });
}

py::object get_connection_pd(py::object self, py::object mode) {
  release_write_handle();
  if (text(mode) != "r") release_read_handle_of(self);
  make_all_dirs(self);
  return opening_checked(self, [&] { return pd().attr("HDFStore")(self.attr("db_file"), "mode"_a = mode); });
}

// ---------------------------------------------------------------------------
// Index rows and table numbers.

// The PyTables table inside the pandas table at `key`, or None.
py::object pandas_table(py::handle con, const std::string& key) {
  py::object get = con.attr("get_node");
  try {
    return get(key + "/table");
  } catch (py::error_already_set& e) {
    if (!e.matches(vm::import("tables").attr("NoSuchNodeError"))) throw;
  }
  return py::none();
}

bool all_texts(py::handle arr) {
  py::object flat = arr.attr("ravel")();
  for (py::handle v : flat)
    if (!PyUnicode_Check(v.ptr())) return false;
  return true;
}

// Whether index values are texts (string dtypes, or objects that all are).
bool is_text_index(py::handle ind) {
  std::string kind = text(ind.attr("dtype").attr("kind"));
  if (kind == "U" || kind == "S") return true;
  if (kind == "O") return py::len(ind) > 0 && all_texts(ind);
  return false;
}

// Longest UTF-8 form of the index values (bytes as they are).
Py_ssize_t longest_text(py::handle ind) {
  Py_ssize_t longest = 0;
  py::object flat = np().attr("asarray")(ind, "dtype"_a = "object").attr("ravel")();
  for (py::handle v : flat) {
    Py_ssize_t n = 0;
    if (PyUnicode_Check(v.ptr())) {
      if (!PyUnicode_AsUTF8AndSize(v.ptr(), &n)) throw py::error_already_set();
    } else if (PyBytes_Check(v.ptr())) {
      n = PyBytes_GET_SIZE(v.ptr());
    } else {
      n = static_cast<Py_ssize_t>(text(v).size());
    }
    longest = std::max(longest, n);
  }
  return longest;
}

// The dictionary table name -> table number of a mapping table.
py::dict read_mapping_table(py::handle table) {
  py::dict out;
  py::object rows = table.attr("read")();
  py::object names = rows[py::str("table_name")];
  py::object numbers = rows[py::str("table_idx")].attr("tolist")();
  Py_ssize_t n = py::len(numbers);
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object name = names[py::int_(i)];
    py::object key = PyBytes_Check(name.ptr()) ? name.attr("decode")("utf-8") : py::str(name);
    out[key] = numbers[py::int_(i)];
  }
  return out;
}

long long next_table_number(const py::dict& mapping) {
  long long top = 0;
  for (auto item : mapping) top = std::max(top, item.second.cast<long long>());
  return top + 1;
}

// Removes the rows of table number `number` from a PyTables table.
void remove_table_rows(py::handle table, long long number) {
  py::object coords =
      table.attr("get_where_list")(py::str("table_idx == " + std::to_string(number)));
  std::vector<long long> rows = coords.attr("tolist")().cast<std::vector<long long>>();
  if (rows.empty()) return;
  // Contiguous runs, removed from the last one back so positions stay valid.
  std::vector<std::pair<long long, long long>> runs;
  long long start = rows[0], prev = rows[0];
  for (size_t i = 1; i < rows.size(); ++i) {
    if (rows[i] == prev + 1) {
      prev = rows[i];
      continue;
    }
    runs.emplace_back(start, prev + 1);
    start = prev = rows[i];
  }
  runs.emplace_back(start, prev + 1);
  for (auto it = runs.rbegin(); it != runs.rend(); ++it)
    table.attr("remove_rows")(it->first, it->second);
}

bool numeric_kind(const std::string& k) { return k == "i" || k == "u" || k == "f"; }

// Whether a PyTables handle reads and writes its descriptive attributes
// (class, version, title, flavor, column defaults) for the nodes it loads or
// creates meanwhile; restored on every way out. Node arrays are created
// without them and the index tables are opened without reading them:
// PyTables reads plain arrays back as such, appends of whole rows need no
// column defaults, and the attributes cost more than a node's data. Appends
// run with them on, so the tables' row counts stay recorded.
struct SysAttrs {
  py::object params;
  py::object before;
  SysAttrs(py::handle con, bool on) : params(con.attr("params")) {
    before = params[py::str("PYTABLES_SYS_ATTRS")];
    params[py::str("PYTABLES_SYS_ATTRS")] = py::bool_(on);
  }
  ~SysAttrs() {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    if (PyObject_SetItem(params.ptr(), py::str("PYTABLES_SYS_ATTRS").ptr(), before.ptr()) < 0)
      PyErr_Clear();
    PyErr_Restore(t, v, tb);
  }
  SysAttrs(const SysAttrs&) = delete;
  SysAttrs& operator=(const SysAttrs&) = delete;
};

// ---------------------------------------------------------------------------
// The write handle of node saves. One PyTables handle, opened in mode "a" by
// the first node save, serves that save and the following ones on the same
// file: it keeps the dataset group, its idx/X/y groups, the two index tables
// and the table mapping loaded, so a save neither reopens the file nor lists
// the node groups (whose size grows with every node). Saves do not flush:
// the file on disk is complete once the handle closes, so a build pays for
// one flush. The handle is closed (under the storage lock) before any other
// opening of the file (`_get_connection`, `_get_connection_pd`: every read,
// every pandas write), on commit, save, load and close, on a save of another
// file and when a save fails.

struct WriteSession {
  PyObject* handle = nullptr;   // owned while set
  PyObject* nodes = nullptr;    // owned dict: path -> loaded node of the handle
  PyObject* mapping = nullptr;  // owned dict: table name -> number, stored or pending
  // Owned list of [table, [rows, ...]]: index and mapping rows of finished
  // saves not yet appended to their tables (see defer_rows).
  PyObject* pending = nullptr;
  Py_ssize_t pending_rows = 0;
  std::string file;             // absolute path of the file of the handle
  std::string scope_file;       // file of the save in progress
  int depth = 0;
};
WriteSession g_session;

std::string db_file_text(py::handle self) {
  py::object p = vm::import("os").attr("fspath")(self.attr("db_file"));
  return text(os_path().attr("abspath")(p));
}

void drop_session_nodes() {
  Py_CLEAR(g_session.nodes);
  Py_CLEAR(g_session.mapping);
}

// Record arrays of one dtype joined in order (numpy.concatenate's result).
py::object join_records(const py::list& parts) {
  py::array first = py::reinterpret_borrow<py::array>(parts[0]);
  py::ssize_t rows = 0;
  for (py::handle p : parts) {
    if (!py::isinstance<py::array>(p)) return np().attr("concatenate")(parts);
    py::array a = py::reinterpret_borrow<py::array>(p);
    if (a.ndim() != 1 || !a.dtype().equal(first.dtype()) || !(a.flags() & py::array::c_style))
      return np().attr("concatenate")(parts);
    rows += a.shape(0);
  }
  py::array out(first.dtype(), std::vector<py::ssize_t>{rows});
  char* dst = static_cast<char*>(out.mutable_data());
  for (py::handle p : parts) {
    py::array a = py::reinterpret_borrow<py::array>(p);
    const auto bytes = static_cast<std::size_t>(a.nbytes());
    if (bytes) std::memcpy(dst, a.data(), bytes);
    dst += bytes;
  }
  return std::move(out);
}

// Appends the rows that saves left pending, one append per table, in the
// order the saves made them. The list is taken first: a failed append is
// reported once and not tried again.
void flush_pending_rows() {
  if (!g_session.pending) return;
  py::list pending = py::reinterpret_steal<py::list>(g_session.pending);
  g_session.pending = nullptr;
  g_session.pending_rows = 0;
  if (!g_session.handle) return;
  SysAttrs described(py::handle(g_session.handle), true);
  for (py::handle entry : pending) {
    py::list rows = entry[py::int_(1)];
    entry[py::int_(0)].attr("append")(py::len(rows) == 1 ? py::object(rows[0]) : join_records(rows));
  }
}

// Above this many pending index rows a save appends them at once.
constexpr Py_ssize_t kMaxPendingRows = Py_ssize_t(1) << 20;

// Keeps `rows` for one append to `table` with the rows of the following
// saves of the kept handle: every PyTables append costs far more than its
// rows, and the rows reach the file before the handle closes (every other
// opening of the file closes it first), so reads see them as before.
void defer_rows(py::handle table, py::object rows, Py_ssize_t n) {
  if (!g_session.pending) {
    g_session.pending = PyList_New(0);
    if (!g_session.pending) throw py::error_already_set();
  }
  py::list pending = py::reinterpret_borrow<py::list>(g_session.pending);
  py::object list = py::none();
  for (py::handle entry : pending)
    if (py::object(entry[py::int_(0)]).is(table)) list = entry[py::int_(1)];
  if (list.is_none()) {
    list = py::list();
    pending.append(py::make_tuple(table, list));
  }
  list.attr("append")(rows);
  g_session.pending_rows += n;
  if (g_session.pending_rows > kMaxPendingRows) flush_pending_rows();
}

// Closes the shared handle (errors reported when `quiet` is false). Pending
// rows are appended first; the handle closes even when that fails.
void release_session_handle(bool quiet) {
  if (quiet) {
    try {
      flush_pending_rows();
    } catch (...) {
      PyErr_Clear();
    }
  } else {
    try {
      flush_pending_rows();
    } catch (...) {
      release_session_handle(true);
      throw;
    }
  }
  drop_session_nodes();
  if (!g_session.handle) return;
  py::object h = py::reinterpret_steal<py::object>(g_session.handle);
  g_session.handle = nullptr;
  g_session.file.clear();
  if (!quiet) {
    h.attr("close")();
    return;
  }
  vm::close_quietly(h);
}

// Scope of one node save: a save that fails drops the handle (quietly: the
// save's own error is the one reported); one that succeeds leaves it open.
struct SessionScope {
  int unwinding;
  explicit SessionScope(py::handle self) : unwinding(std::uncaught_exceptions()) {
    if (g_session.depth++ == 0) g_session.scope_file = db_file_text(self);
  }
  ~SessionScope() {
    --g_session.depth;
    if (std::uncaught_exceptions() > unwinding) release_session_handle(true);
  }
  SessionScope(const SessionScope&) = delete;
  SessionScope& operator=(const SessionScope&) = delete;
};

// Whether the save in progress writes to the file the kept handle has open.
bool session_holds_file() {
  return g_session.depth > 0 && g_session.handle && g_session.file == g_session.scope_file;
}

bool in_session(py::handle self) {
  return g_session.depth > 0 && g_session.scope_file == db_file_text(self);
}

// The shared write handle of the current save: the one kept from an earlier
// save of the same file, else a new one.
py::object session_handle(py::handle self) {
  if (g_session.handle && g_session.file != g_session.scope_file) release_session_handle(false);
  if (!g_session.handle) {
    static bool at_exit = false;
    if (!at_exit) {
      // A handle still kept when the interpreter ends is closed like any
      // other (before the file library's own clean-up, registered earlier).
      vm::import("atexit").attr("register")(py::cpp_function([] {
        Guard g;
        release_session_handle(true);
      }));
      at_exit = true;
    }
    py::object h = self.attr("_get_connection")("a");
    g_session.handle = h.release().ptr();
    g_session.file = g_session.scope_file;
  }
  return py::reinterpret_borrow<py::object>(g_session.handle);
}

py::dict session_nodes() {
  if (!g_session.nodes) g_session.nodes = PyDict_New();
  if (!g_session.nodes) throw py::error_already_set();
  return py::reinterpret_borrow<py::dict>(g_session.nodes);
}

// The node at `path` of the shared handle, kept loaded once found.
py::object kept_node(const std::string& path, const std::function<py::object()>& load) {
  py::dict nodes = session_nodes();
  py::str key(path);
  PyObject* v = PyDict_GetItemWithError(nodes.ptr(), key.ptr());
  if (v) return py::reinterpret_borrow<py::object>(v);
  if (PyErr_Occurred()) throw py::error_already_set();
  py::object node = load();
  if (!node.is_none()) nodes[key] = node;
  return node;
}

// A field of a record dtype: its offset and element type.
struct RecordField {
  py::ssize_t offset = 0;
  char kind = 0;
  py::ssize_t size = 0;
};

bool record_field(py::handle fields, const std::string& name, RecordField& out) {
  py::object f = fields.attr("get")(name);
  if (f.is_none()) return false;
  py::dtype dt = py::reinterpret_borrow<py::dtype>(f[py::int_(0)]);
  if (dt.has_fields() || dt.byteorder() == '>') return false;
  out.offset = f[py::int_(1)].cast<py::ssize_t>();
  out.kind = dt.kind();
  out.size = dt.itemsize();
  return true;
}

// Writes n values of `src` (element type S) into one field of records,
// converted as numpy's assignment does for these types.
template <class D, class S>
void put_field(char* base, py::ssize_t stride, const S* src, py::ssize_t n) {
  for (py::ssize_t i = 0; i < n; ++i) {
    D v = static_cast<D>(src[i]);
    std::memcpy(base + i * stride, &v, sizeof v);
  }
}

template <class S>
bool put_values(char* base, py::ssize_t stride, const RecordField& f, const S* src, py::ssize_t n) {
  if (f.kind == 'i' && f.size == 8) put_field<int64_t>(base + f.offset, stride, src, n);
  else if (f.kind == 'i' && f.size == 4) put_field<int32_t>(base + f.offset, stride, src, n);
  else if (f.kind == 'f' && f.size == 8) put_field<double>(base + f.offset, stride, src, n);
  else if (f.kind == 'f' && f.size == 4) put_field<float>(base + f.offset, stride, src, n);
  else return false;
  return true;
}

// Fills index rows (index and idx 0 .. n-1, the index values, the table
// number) in place with the GIL held; false, with nothing written, for
// layouts or value types left to numpy.
bool fill_index_rows(py::handle rows, const std::string& K, py::handle ind, long long number) {
  if (!py::isinstance<py::array>(rows) || !vm::rows::plain_block(ind)) return false;
  py::array out = py::reinterpret_borrow<py::array>(rows);
  py::array values = py::reinterpret_borrow<py::array>(ind);
  const py::ssize_t n = out.ndim() == 1 ? out.shape(0) : -1;
  if (n < 0 || values.ndim() != 1 || values.shape(0) != n || !(out.flags() & py::array::c_style))
    return false;
  py::object fields = out.dtype().attr("fields");
  RecordField fi, fk, ft, fx;
  if (!record_field(fields, "index", fi) || !record_field(fields, K, fk) ||
      !record_field(fields, "table_idx", ft) || !record_field(fields, "idx", fx))
    return false;
  for (const RecordField* f : {&fi, &ft, &fx})
    if (f->kind != 'i' || f->size != 8) return false;
  const char vk = values.dtype().kind();
  const py::ssize_t vs = values.itemsize();
  if (!((fk.kind == 'i' && (vk == 'i' || vk == 'u')) || (fk.kind == 'f' && vk == 'f')))
    return false;
  if (!((fk.kind == 'i' || fk.kind == 'f') && (fk.size == 8 || fk.size == 4))) return false;
  const py::ssize_t stride = out.itemsize();
  char* base = static_cast<char*>(out.mutable_data());
  const void* src = values.data();
  bool put = false;
  if (vk == 'f') {
    if (vs == 8) put = put_values(base, stride, fk, static_cast<const double*>(src), n);
    else if (vs == 4) put = put_values(base, stride, fk, static_cast<const float*>(src), n);
  } else if (vk == 'i') {
    if (vs == 8) put = put_values(base, stride, fk, static_cast<const int64_t*>(src), n);
    else if (vs == 4) put = put_values(base, stride, fk, static_cast<const int32_t*>(src), n);
    else if (vs == 2) put = put_values(base, stride, fk, static_cast<const int16_t*>(src), n);
    else if (vs == 1) put = put_values(base, stride, fk, static_cast<const int8_t*>(src), n);
  } else {
    if (vs == 8) put = put_values(base, stride, fk, static_cast<const uint64_t*>(src), n);
    else if (vs == 4) put = put_values(base, stride, fk, static_cast<const uint32_t*>(src), n);
    else if (vs == 2) put = put_values(base, stride, fk, static_cast<const uint16_t*>(src), n);
    else if (vs == 1) put = put_values(base, stride, fk, static_cast<const uint8_t*>(src), n);
  }
  if (!put) return false;
  for (py::ssize_t i = 0; i < n; ++i) {
    const int64_t pos = i, num = number;
    std::memcpy(base + i * stride + fi.offset, &pos, 8);
    std::memcpy(base + i * stride + ft.offset, &num, 8);
    std::memcpy(base + i * stride + fx.offset, &pos, 8);
  }
  return true;
}

void update_indices_mapping(py::object self, py::object table_name, py::object indices,
                            py::object is_buffer) {
  Guard g;
  py::object numpy = np();
  py::object ind = numpy.attr("asarray")(indices);
  const std::string name = text(table_name);
  const bool buffer = truthy(is_buffer);
  py::object K = self.attr("index_col");
  const std::string mapping_key = text(self.attr("table_mapping_path"));
  const std::string indices_key = text(self.attr("indices_table_path"));
  const std::string buffer_key = text(self.attr("indices_buffer_table_path"));
  const Py_ssize_t n = py::len(ind);
  const bool text_index = is_text_index(ind);
  const std::string new_kind = text(ind.attr("dtype").attr("kind"));

  // The store would create the whole path to the file: so does this write
  // (a file the save session holds open has its directories).
  if (!session_holds_file()) make_all_dirs(self);

  // Checks and appends to existing tables run on one PyTables handle; what
  // has to create a pandas key goes through the pandas store afterwards.
  bool pending_mapping = false, pending_index = buffer, create_index = false;
  Py_ssize_t index_width = 0;
  long long number = 0;
  {
    const bool shared = in_session(self);
    py::object handle = shared ? session_handle(self) : py::object(self.attr("_get_connection")("a"));
    Opened own(shared ? py::object() : handle);  // a shared handle stays with the session
    struct { py::object h; } con{handle};
    py::object mt, it;
    {
      SysAttrs quiet(con.h, false);
      if (shared) {
        mt = kept_node(mapping_key + "/table", [&] { return pandas_table(con.h, mapping_key); });
        it = kept_node(indices_key + "/table", [&] { return pandas_table(con.h, indices_key); });
      } else {
        mt = pandas_table(con.h, mapping_key);
        it = pandas_table(con.h, indices_key);
      }
    }
    py::dict mapping;
    if (shared && g_session.mapping) {
      mapping = py::reinterpret_borrow<py::dict>(g_session.mapping);
    } else if (!mt.is_none()) {
      mapping = read_mapping_table(mt);
      if (shared) g_session.mapping = py::object(mapping).release().ptr();
    }
    py::str key(name);
    const bool known = contains(mapping, key);
    number = known ? mapping[key].cast<long long>() : next_table_number(mapping);

    // Everything that can refuse the save is checked before the first write.
    if (!known && !mt.is_none()) {
      Py_ssize_t width = mt.attr("coldtypes")[py::str("table_name")].attr("itemsize").cast<Py_ssize_t>();
      if (static_cast<Py_ssize_t>(name.size()) > width)
        vm::raise(PyExc_ValueError, "Node table name '" + name + "' is longer than the " +
                                        std::to_string(width) +
                                        " characters the table mapping holds");
    }
    if (!buffer && !it.is_none() && n > 0) {
      py::object coldtype = it.attr("coldtypes")[K];
      const std::string col_kind = text(coldtype.attr("kind"));
      if (col_kind == "S") {
        if (!text_index)
          vm::raise(PyExc_ValueError,
                    "Index values of dtype " + text(ind.attr("dtype")) +
                        " cannot be stored in the text index column '" + text(K) + "'");
        Py_ssize_t width = coldtype.attr("itemsize").cast<Py_ssize_t>();
        Py_ssize_t longest = longest_text(ind);
        if (longest > width)
          vm::raise(PyExc_ValueError, "Index value of " + std::to_string(longest) +
                                          " characters is longer than the " +
                                          std::to_string(width) + " characters the index "
                                          "column '" + text(K) + "' holds");
      } else if (text_index) {
        vm::raise(PyExc_ValueError, "Text index values cannot be stored in the index column '" +
                                        text(K) + "' of dtype " + text(coldtype));
      }
    }

    // A node table saved again: its earlier index rows go, so every stored
    // row resolves to its position in the arrays written now.
    if (known && !buffer && !it.is_none()) {
      flush_pending_rows();
      remove_table_rows(it, number);
    }

    if (!known) {
      if (mt.is_none()) {
        pending_mapping = true;
      } else {
        py::object row = numpy.attr("zeros")(1, "dtype"_a = mt.attr("dtype"));
        row[py::str("table_name")] = py::bytes(name);
        row[py::str("table_idx")] = py::int_(number);
        if (shared && g_session.mapping) {
          defer_rows(mt, row, 0);
          mapping[key] = py::int_(number);
        } else {
          mt.attr("append")(row);
        }
      }
    }

    if (!buffer) {
      bool direct = false;
      if (!pending_mapping && !it.is_none()) {
        py::object dtype = it.attr("dtype");
        py::tuple names = dtype.attr("names");
        const std::string col_kind = text(it.attr("coldtypes")[K].attr("kind"));
        direct = py::len(names) == 4 && contains(names, "index") && contains(names, K) &&
                 contains(names, "table_idx") && contains(names, "idx") &&
                 numeric_kind(col_kind) && numeric_kind(new_kind) &&
                 ((col_kind == "f") == (new_kind == "f"));
        if (direct && n > 0) {
          // Rows as the store appends them: labels 0 .. n-1 in "index".
          py::object rows = numpy.attr("empty")(n, "dtype"_a = dtype);
          if (!fill_index_rows(rows, text(K), ind, number)) {
            py::object positions = numpy.attr("arange")(n, "dtype"_a = "int64");
            rows[py::str("index")] = positions;
            rows[K] = ind;
            rows[py::str("table_idx")] = py::int_(number);
            rows[py::str("idx")] = positions;
          }
          if (shared)
            defer_rows(it, rows, n);
          else
            it.attr("append")(rows);
        }
      }
      pending_index = !direct;
      create_index = it.is_none();
    }
    if (text_index && create_index)
      index_width = std::max(kMinIndexWidth, longest_text(ind));
    if (!shared)
      own.close();
    else if (pending_mapping || pending_index)
      release_session_handle(false);
  }

  if (pending_mapping || pending_index) {
    py::object DataFrame = pd().attr("DataFrame");
    Opened store(self.attr("_get_connection_pd")("a"));
    if (pending_mapping) {
      py::dict cols;
      cols["table_name"] = py::make_tuple(py::str(name));
      cols["table_idx"] = numpy.attr("array")(py::make_tuple(number), "dtype"_a = "int64");
      py::list dc;
      dc.append("table_name");
      dc.append("table_idx");
      DataFrame(cols).attr("to_hdf")(store.h, "key"_a = mapping_key, "append"_a = true,
                                     "data_columns"_a = dc, "min_itemsize"_a = 100,
                                     "index"_a = false);
    }
    if (pending_index) {
      py::dict cols;
      cols[K] = ind;
      cols["table_idx"] = numpy.attr("full")(n, number, "dtype"_a = "int64");
      cols["idx"] = numpy.attr("arange")(n);
      py::object frame = DataFrame(cols);
      py::list dc;
      dc.append(K);
      dc.append("table_idx");
      dc.append("idx");
      if (buffer) {
        frame.attr("to_hdf")(store.h, "key"_a = buffer_key, "append"_a = false,
                             "data_columns"_a = dc);
      } else if (index_width > 0) {
        py::dict widths;
        widths[K] = py::int_(index_width);
        frame.attr("to_hdf")(store.h, "key"_a = indices_key, "append"_a = true,
                             "data_columns"_a = dc, "min_itemsize"_a = widths,
                             "index"_a = false);
      } else {
        frame.attr("to_hdf")(store.h, "key"_a = indices_key, "append"_a = true,
                             "data_columns"_a = dc, "index"_a = false);
      }
    }
    store.close();
  }
  self.attr("_clear_cache")();
}

// ---------------------------------------------------------------------------
// Saving rows.

// Whether the PyTables group `group` has a child `name`. A name missing
// from the group's own names of its visible and hidden children (every
// creation through the handle adds to them) is missing from the file, which
// is far cheaper to learn than by asking the file; a listed name is checked
// in the file (a creation that failed part-way may have left it listed).
bool has_child(py::handle group, const std::string& name) {
  py::object kids = py::getattr(group, "_v_children", py::none());
  py::object hidden = py::getattr(group, "_v_hidden", py::none());
  py::str key(name);
  if (PyDict_Check(kids.ptr()) && PyDict_Check(hidden.ptr()) && !contains(kids, key) &&
      !contains(hidden, key))
    return false;
  return contains(group, key);
}

// Child group `name` of `group`, created when missing.
py::object child_group(py::handle con, py::handle group, const char* name) {
  if (has_child(group, name)) return group.attr("_f_get_child")(name);
  SysAttrs described(con, true);
  return con.attr("create_group")(group, name);
}

void remove_child(py::handle con, py::handle group, const std::string& name) {
  if (has_child(group, name)) con.attr("remove_node")(group, py::str(name));
}

py::object add(py::object self, py::object indices, py::object X, py::object y,
               py::object props, py::object table_name, py::object node_id,
               py::object is_buffer) {
  Guard g;
  py::object numpy = np();
  py::object N = global("_get_table_name_by_node_id")(node_id);
  if (!truthy(N)) N = table_name;
  if (!truthy(N))
    N = py::str("table_") + py::str(vm::import("uuid").attr("uuid4")().attr("hex"));
  N = py::str(N);
  const std::string name = text(N);
  SessionScope session(self);

  // A save either completes or leaves the file as it was. A node saved for
  // the first time writes its arrays under their own names; a node saved
  // again writes them under a staged name first, and only once the index rows
  // that point to them are written do the staged arrays replace the old ones.
  py::object idx_data = storable_index(numpy.attr("asarray")(indices));
  py::object X_data = numpy.attr("asarray")(X);
  py::object y_data = py::none();
  if (!y.is_none()) {
    py::object dtype = target_dtype(self);
    // Copied with the GIL held where the rows are a plain block.
    if (dtype.is_none())
      y_data = vm::rows::plain_block(y) ? vm::rows::copy(y) : numpy.attr("array")(y, "copy"_a = true);
    else
      y_data = vm::rows::astype(numpy.attr("asarray")(y), dtype);
  }
  const std::string root_path = text(self.attr("table_root_path"));
  struct Handles {
    py::object h, group;
  };
  // The first save of a file makes its directories and the dataset group
  // (as the index tables' writer would) before anything is staged in it.
  if (!session_holds_file()) make_all_dirs(self);
  auto open_root = [&]() {
    Handles c{session_handle(self), py::none()};
    c.group = kept_node(root_path, [&] {
      if (!truthy(c.h.attr("__contains__")(root_path))) {
        SysAttrs described(c.h, true);
        py::object parts = os_path().attr("split")(root_path);
        return py::object(c.h.attr("create_group")(parts[py::int_(0)], parts[py::int_(1)],
                                                   "createparents"_a = true));
      }
      return py::object(c.h.attr("get_node")(root_path));
    });
    return c;
  };
  // The node groups stay loaded with the handle.
  auto node_group = [&](Handles& c, const char* leaf) {
    return kept_node(root_path + "/" + leaf, [&] { return child_group(c.h, c.group, leaf); });
  };
  std::vector<const char*> leaves{"idx", "X"};
  if (!y_data.is_none()) leaves.push_back("y");
  // A node group this handle keeps loaded is there.
  auto has_group = [&](Handles& c, const char* leaf) {
    return contains(session_nodes(), root_path + "/" + leaf) || has_child(c.group, leaf);
  };
  bool saved_before = false;
  {
    Handles c = open_root();
    for (const char* leaf : {"idx", "X", "y"})
      saved_before = saved_before || (has_group(c, leaf) && has_child(node_group(c, leaf), name));
  }
  const std::string written = saved_before ? name + "__staged" : name;
  auto drop_written = [&]() {
    Handles c = open_root();
    for (const char* leaf : leaves)
      if (has_group(c, leaf)) remove_child(c.h, node_group(c, leaf), written);
  };
  {
    Handles c = open_root();
    SysAttrs plain(c.h, false);
    py::object create_array = c.h.attr("create_array");
    try {
      for (const char* leaf : leaves) {
        py::object grp = node_group(c, leaf);
        if (saved_before) remove_child(c.h, grp, written);
        const std::string l = leaf;
        py::handle data = l == "idx" ? idx_data : l == "X" ? X_data : y_data;
        try {
          create_array(grp, py::str(written), data);
        } catch (py::error_already_set& e) {
          if (l != "X" || !e.matches(vm::import("tables").attr("HDF5ExtError"))) throw;
          py::raise_from(e, PyExc_ValueError, kFeatureArrayError);
          throw py::error_already_set();
        }
      }
    } catch (py::error_already_set&) {
      drop_written();
      throw;
    }
  }
  try {
    self.attr("_update_indices_mapping")(N, indices, is_buffer);
  } catch (py::error_already_set&) {
    drop_written();
    throw;
  }

  const std::string props_key = "props/" + name;
  if (!props.is_none()) {
    py::object properties = self.attr("schema").attr("data_params").attr("properties");
    py::object columns = py::none();
    if (!properties.is_none()) {
      py::list names;
      for (py::handle f : properties) names.append(f.attr("name"));
      columns = names;
    }
    release_session_handle(false);
    Opened store(self.attr("_get_connection_pd")("a"));
    pd().attr("DataFrame")(props, "columns"_a = columns)
        .attr("to_hdf")(store.h, "key"_a = props_key, "append"_a = false);
    store.close();
  }

  Handles con = open_root();
  SysAttrs plain(con.h, false);
  // Properties or targets of an earlier save of this node belong to rows that
  // are gone: a save without them removes them.
  if (props.is_none()) {
    py::object root = con.h.attr("root");
    if (has_child(root, "props")) {
      py::object pg =
          kept_node("/props", [&] { return py::object(root.attr("_f_get_child")("props")); });
      if (has_child(pg, name)) con.h.attr("remove_node")(pg, N, "recursive"_a = true);
    }
  }
  if (saved_before) {
    for (const char* leaf : leaves) {
      py::object grp = node_group(con, leaf);
      remove_child(con.h, grp, name);
      con.h.attr("rename_node")(grp, N, "name"_a = py::str(written));
    }
  }
  if (y_data.is_none() && has_group(con, "y")) remove_child(con.h, node_group(con, "y"), name);
  // The handle stays open for the next save; what this save wrote reaches the
  // file when the handle closes (commit, close, or any other opening of the
  // file), so a build pays for one flush, not one per node.
  return N;
}

void add_orig(py::object self, py::object datasets, py::object indices, py::object table_name) {
  Guard g;
  py::object pair = py::tuple(datasets);
  py::object data = self.attr("_np_column_stack")(*pair);
  Opened store(self.attr("_get_connection_pd")("a"));
  py::object df = self.attr("orig_to_df")(data);
  py::dict column;
  column[self.attr("schema").attr("data_schema").attr("index_col")] =
      np().attr("asarray")(indices);
  df = df.attr("assign")(**column);
  std::string key = text(self.attr("orig_table_root_path")) + "/" + text(table_name);
  df.attr("to_hdf")(store.h, "key"_a = key, "append"_a = false);
  store.close();
}

// The rows of a node whose index values are among the selected ones, found
// with the GIL held: numpy's membership test and mask takes release it for
// each call, and a release hands the interpreter to any other thread for up
// to a switch interval, far longer than the few microseconds a node's rows
// take natively.
struct SelectedRows {
  Py_ssize_t n = 0;            // rows of the node
  py::array_t<int64_t> where;  // positions of the selected rows, ascending
  py::object mask;             // the same as a boolean array, made on demand

  // Rows of a dataset field at the selected positions: plain arrays of the
  // node's length are copied here, everything else as before by the mask.
  py::object take(py::handle field) {
    if (field.is_none()) return py::none();
    if (vm::rows::plain_block(field) && py::reinterpret_borrow<py::array>(field).shape(0) == n)
      return vm::rows::take(field, where);
    if (mask.is_none()) {
      py::array_t<bool> m(n);
      bool* p = m.mutable_data();
      std::fill(p, p + n, false);
      const int64_t* w = where.data();
      for (py::ssize_t i = 0; i < where.size(); ++i) p[w[i]] = true;
      mask = std::move(m);
    }
    return take_rows(field, mask);
  }
};

// Integer values of a 1-D plain array as int64 (copied only when narrower);
// false for any other array.
bool int64_view(py::handle obj, std::vector<int64_t>& buf, const int64_t*& data, size_t& n) {
  if (!vm::rows::plain_block(obj)) return false;
  py::array a = py::reinterpret_borrow<py::array>(obj);
  if (a.ndim() != 1) return false;
  const char kind = a.dtype().kind();
  const py::ssize_t size = a.itemsize();
  n = static_cast<size_t>(a.shape(0));
  if (kind == 'i' && size == 8) {
    data = static_cast<const int64_t*>(a.data());
    return true;
  }
  auto widen = [&](auto* p) {
    buf.assign(p, p + n);
    data = buf.data();
    return true;
  };
  if (kind == 'i') {
    if (size == 4) return widen(static_cast<const int32_t*>(a.data()));
    if (size == 2) return widen(static_cast<const int16_t*>(a.data()));
    if (size == 1) return widen(static_cast<const int8_t*>(a.data()));
  } else if (kind == 'u') {
    if (size == 4) return widen(static_cast<const uint32_t*>(a.data()));
    if (size == 2) return widen(static_cast<const uint16_t*>(a.data()));
    if (size == 1) return widen(static_cast<const uint8_t*>(a.data()));
  }
  return false;
}

// Positions of the entries of `ind` that are in `selected` (numpy.isin's
// mask), for integer values; nullopt leaves other values to numpy.
std::optional<SelectedRows> select_rows(py::handle ind, py::handle selected) {
  std::vector<int64_t> ibuf, sbuf;
  const int64_t *ip = nullptr, *sp = nullptr;
  size_t n = 0, m = 0;
  if (!int64_view(ind, ibuf, ip, n) || !int64_view(selected, sbuf, sp, m)) return std::nullopt;
  SelectedRows out;
  out.n = static_cast<Py_ssize_t>(n);
  std::vector<uint8_t> hit(n);
  size_t k = 0;
  {
    vm::ReleaseGilFor unlocked(n + m, vm::kNoGilMinScan);
    vm::kernels::I64Set set;
    vm::kernels::fill_set(set, sp, m);
    k = vm::kernels::member_mask(set, ip, n, hit.data());
  }
  out.where = py::array_t<int64_t>(static_cast<py::ssize_t>(k));
  int64_t* w = out.where.mutable_data();
  for (size_t i = 0, j = 0; i < n; ++i)
    if (hit[i]) w[j++] = static_cast<int64_t>(i);
  out.mask = py::none();
  return out;
}

// Stores the selected rows of a node (on the writer thread for queued saves).
void write_selected_rows(py::object self, py::object ds, py::object node_id,
                         py::object is_buffer) {
  Guard g;
  py::object N = self.attr("_add")(ds.attr("ind"), ds.attr("X"), ds.attr("y"), ds.attr("props"),
                                   "node_id"_a = node_id, "is_buffer"_a = is_buffer);
  if (truthy(self.attr("schema").attr("save_orig")))
    self.attr("_add_orig")(py::make_tuple(ds.attr("orig"), ds.attr("orig_target")),
                           ds.attr("ind"), N);
}

// The rows are selected (copied) on the caller's thread; with async_mode the
// writer thread stores them, else they are stored before the call returns.
void save_selected_samples(py::object self, py::object dataset, py::object indices,
                           py::object async_mode, py::object node_id, py::object is_buffer) {
  const bool queued = truthy(async_mode);
  // A failed queued save is reported before anything else is saved.
  raise_writer_error(self, !queued);
  py::object Dataset = common("Dataset");
  py::object ds = Dataset(*py::tuple(dataset));
  if (!indices.is_none()) {
    py::object ind = np().attr("asarray")(ds.attr("ind"));
    py::list fields;
    std::optional<SelectedRows> sel = select_rows(ind, indices);
    if (sel) {
      for (py::handle f : ds) fields.append(sel->take(f));
    } else {
      py::object mask = np().attr("isin")(ind, indices);
      for (py::handle f : ds) fields.append(take_rows(f, mask));
    }
    ds = Dataset(*fields);
  } else if (queued) {
    // Queued rows are the manager's own: the caller may change its arrays.
    py::list fields;
    for (py::handle f : ds)
      fields.append(py::isinstance<py::array>(f) ? py::object(f.attr("copy")())
                                                 : py::reinterpret_borrow<py::object>(f));
    ds = Dataset(*fields);
  }
  if (truthy(self.attr("data_params_internal").attr("y_mixed_types"))) {
    // The encoding learns categories on the manager: one save at a time.
    Guard g;
    py::object y = self.attr("_encode_categorical_y")(ds.attr("y"));
    ds = ds.attr("_replace")("y"_a = y);
  }
  if (py::len(ds.attr("ind")) == 0) return;
  if (queued && queue_save(self, ds, node_id, is_buffer)) return;
  write_selected_rows(self, ds, node_id, is_buffer);
}

void add_frame(py::object self, py::object table_name, py::object data) {
  Guard g;
  py::object ds = self.attr("df_to_dataset")(data);
  self.attr("_add")("indices"_a = ds.attr("ind"), "X"_a = ds.attr("X"), "y"_a = ds.attr("y"),
                    "props"_a = ds.attr("props"), "table_name"_a = table_name);
}

}  // namespace

namespace {
constexpr const char* kFailedWrite = "_failed_write";

// Whether the innermost frame of `e`'s traceback runs PyTables' own code.
bool raised_by_library(py::error_already_set& e) {
  py::object tb = py::reinterpret_borrow<py::object>(e.trace());
  if (!tb || tb.is_none()) {
    PyObject* raw = PyException_GetTraceback(e.value().ptr());
    if (!raw) return false;
    tb = py::reinterpret_steal<py::object>(raw);
  }
  while (true) {
    py::object next = py::getattr(tb, "tb_next", py::none());
    if (next.is_none()) break;
    tb = next;
  }
  const std::string file = py::str(tb.attr("tb_frame").attr("f_code").attr("co_filename"));
  // Python files of the package, or its compiled modules ("tables/x.pyx").
  return file.find("/tables/") != std::string::npos || file.compare(0, 7, "tables/") == 0;
}
}  // namespace

void note_storage_failure(py::handle self, py::error_already_set& e, bool writing) {
  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(e.value().ptr())));
  // The HDF5 library's own failures; the other PyTables errors (a node that
  // is not there, ...) answer the call's arguments and stay as they are.
  const bool library = e.matches(vm::import("tables").attr("HDF5ExtError"));
  const bool damaging = library || e.matches(PyExc_OSError) || (writing && e.matches(PyExc_KeyboardInterrupt)) ||
                        (e.matches(PyExc_ValueError) &&
                         (raised_by_library(e) || std::string(py::str(e.value())).find("HDF5") != std::string::npos));
  if (!damaging) return;
  std::string reason = hdf5_reason(py::str(e.value()));
  if (reason.empty()) {
    reason = py::str(e.value());
    reason = reason.substr(0, std::min<size_t>(reason.find('\n'), 200));
  }
  const std::string what = std::string(py::str(type.attr("__name__"))) + ": " + reason;
  if (writing || library) {
    py::object prior = py::getattr(self, kFailedWrite, py::none());
    if (prior.is_none()) py::setattr(self, kFailedWrite, py::str(what));
  }
  if (!library || writing) return;
  std::string file = "?";
  try {
    file = text(vm::import("os").attr("fspath")(self.attr("db_file")));
  } catch (py::error_already_set&) {
  }
  py::object err = py::reinterpret_borrow<py::object>(PyExc_ValueError)(
      "The HDF5 storage file " + file + " cannot be read (" + std::string(py::str(type.attr("__name__"))) + ": " +
      reason + "): it is damaged or was cut short by a write that failed (a full disk or a file-size limit), so the "
      "rows stored in it cannot be read");
  py::object cause = e.value();
  PyException_SetCause(err.ptr(), cause.release().ptr());
  PyErr_SetObject(PyExc_ValueError, err.ptr());
  throw py::error_already_set();
}

void check_no_failed_write(py::handle self) {
  py::object why = py::getattr(self, kFailedWrite, py::none());
  if (why.is_none()) return;
  vm::raise(PyExc_ValueError,
            "The HDF5 storage file " + text(vm::import("os").attr("fspath")(self.attr("db_file"))) +
                " is not saved: a write to it failed (" + std::string(py::str(why)) +
                "), so it may not hold the rows the tree refers to; the earlier saves are kept. Build the service "
                "again to save it");
}

void check_storage_kept(py::handle self) {
  PyObject* lost = PyObject_GetAttrString(self.ptr(), "_storage_lost");
  if (!lost) {
    PyErr_Clear();
    return;
  }
  py::object why = py::reinterpret_steal<py::object>(lost);
  if (!vm::is_exact_str(why)) return;
  py::object err = vm::builtins().attr("FileNotFoundError")(py::int_(ENOENT), why);
  PyErr_SetObject(PyExc_FileNotFoundError, err.ptr());
  throw py::error_already_set();
}

void make_all_dirs(py::handle self) {
  py::object parent = parent_dir(self);
  if (truthy(parent)) vm::import("os").attr("makedirs")(parent, "exist_ok"_a = true);
}

PyObject* storage_lock() { return g_lock; }

void release_write_handle() {
  Guard g;
  release_session_handle(false);
}

void release_write_handle_of(py::handle self) {
  Guard g;
  release_read_handle_of(self);
  if (g_session.handle && g_session.file == db_file_text(self)) release_session_handle(false);
}

py::object storable_index(py::handle ind) {
  py::object arr = py::reinterpret_borrow<py::object>(ind);
  if (!is_text_index(arr)) return arr;
  std::string kind = text(arr.attr("dtype").attr("kind"));
  if (kind == "S") return arr;
  return np().attr("char").attr("encode")(arr.attr("astype")("U"), "utf-8");
}

py::object loaded_index(py::handle ind) {
  py::object arr = np().attr("asarray")(ind);
  if (text(arr.attr("dtype").attr("kind")) != "S") return arr;
  return np().attr("char").attr("decode")(arr, "utf-8").attr("astype")("object");
}

}  // namespace vm::h5

VM_MODULE(hdf5, m) {
  using namespace vm::h5;
  PyObject* d = PyModule_GetDict(m.ptr());
  Py_INCREF(d);
  g_module_dict = d;
  g_lock = vm::import("threading").attr("RLock")().release().ptr();

  m.attr("SLICE_SIZE") = py::int_(150);
  m.attr("SLICE_THRESHOLD") = py::float_(0.2);
  m.def("_get_table_name_by_node_id", &table_name_by_node_id, py::arg("node_id"),
        "Node table name of a node id: \"table_\" and the id's text, or the id itself "
        "when it is falsy.");

  py::object base = vm::import_attr("velmora.data.manager", "DataManagerBase");
  vm::ClassBuilder cb(m, "DataManagerHDF5", py::make_tuple(base),
                      "Data manager that keeps the stored rows, their index mapping, the "
                      "removed rows and optionally the raw rows in one HDF5 file.");
  auto ref = cb.ref();
  cb.attr("schema_cls", vm::import_attr("velmora.data.common", "DMSchemaHDF5"));
  cb.attr("default_index_column_cls", vm::import_attr("velmora.data.common", "SeqIndexField"));
  cb.attr("TABLE_BUFFER", py::str("table_buffer"));
  // Replaced rows are written where they are stored: reads return them in
  // the same order as before the replace.
  cb.attr("_replaces_in_place", py::bool_(true));

  cb.def_init(
      [ref](py::object self, py::object schema, py::kwargs kwargs) {
        vm::super(ref->get(), self).attr("__init__")(schema, **kwargs);
        self.attr("index_cache") = py::none();
        self.attr("mapping_cache") = py::none();
        self.attr("removed_cache") = py::none();
        self.attr("_removed_written") = py::none();
        self.attr("_db_file_bk") = py::none();
        self.attr("_writer_error") = py::none();
      },
      py::arg("schema") = py::none());
  cb.def("_clear_cache", &clear_cache);
  cb.def("_clear_removed_cache", [](py::object self) {
    Guard g;
    self.attr("removed_cache") = py::none();
    self.attr("_removed_written") = py::none();
  });

  cb.def_property_readonly("table_name", [](py::object self) {
    return self.attr("dataset_schema").attr("table_name");
  });
  cb.def_property(
      "db_file", [](py::object self) { return self.attr("schema").attr("db_file"); },
      [](py::object self, py::object v) { self.attr("schema").attr("db_file") = v; });
  cb.def_property_readonly("table_root_path",
                           [](py::object self) { return path_under_root(self, nullptr); });
  cb.def_property_readonly("indices_table_path",
                           [](py::object self) { return path_under_root(self, "indices"); });
  cb.def_property_readonly("indices_buffer_table_path", [](py::object self) {
    return path_under_root(self, "indices_buffer");
  });
  cb.def_property_readonly("table_mapping_path", [](py::object self) {
    return path_under_root(self, "table_mapping");
  });
  cb.def_property_readonly("removed_path",
                           [](py::object self) { return path_under_root(self, "removed"); });
  cb.def_property_readonly("orig_table_root_path", [](py::object self) {
    return "/" + text(self.attr("schema").attr("data_schema").attr("table_name"));
  });

  cb.def("_get_connection", &get_connection, py::arg("mode") = "r");
  cb.def("_get_connection_pd", &get_connection_pd, py::arg("mode") = "r");
  cb.def("_prepare_schema", [](py::object) {});

  cb.attr("async_save", py::bool_(true));
  cb.def("_save_selected_samples", written(&save_selected_samples), py::arg("dataset"),
         py::arg("indices"), py::arg("async_mode") = false, py::arg("node_id") = py::none(),
         py::arg("is_buffer") = false);
  cb.def("_add", written(&add), py::arg("indices"), py::arg("X"), py::arg("y"),
         py::arg("props") = py::none(), py::arg("table_name") = py::none(),
         py::arg("node_id") = py::none(), py::arg("is_buffer") = false);
  cb.def("_write_selected_rows", written(&write_selected_rows), py::arg("dataset"), py::arg("node_id"),
         py::arg("is_buffer"));
  cb.def("add", written(&add_frame, true), py::arg("table_name"), py::arg("data"),
         "Appends the rows of a data frame to a table of the file.");
  cb.def("_add_orig", written(&add_orig), py::arg("datasets"), py::arg("indices"),
         py::arg("table_name"));
  cb.def("_update_indices_mapping", written(&update_indices_mapping), py::arg("table_name"),
         py::arg("indices"), py::arg("is_buffer"));

  add_read_members(cb, m);
  add_life_members(cb, m);
  cb.finish();
}

// velmora.data.sql: the SQL storage back ends of the data manager.
//
// DataManagerSql keeps the rows the coreset tree selects in a table of any
// SQL database reached through a DB-API connection (its `connector`): it
// builds the row frames, reads rows back by index in statements that bind at
// most the allowed number of values, and leaves table creation, inserts and
// updates to a concrete back end. DataManagerSqlite (sql__sqlite.cpp) is that
// back end for SQLite.
//
// Every value reaches the database as a bound parameter; table and column
// names enter statements only as quoted identifiers.
#include <cstring>
#include <frameobject.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "interop/iterator.hpp"
#include "sql__common.hpp"

namespace vm::sql {

py::object define_sqlite(py::module_& m, py::object base);
py::tuple sqlite_probe();
long long max_query_variables(const std::string& version);

namespace {
PyObject* g_module_dict = nullptr;  // owned for the life of the process
PyObject* g_sqlite_cls = nullptr;   // DataManagerSqlite, owned likewise
long long g_sqlite_variable_limit = 0;
}  // namespace

void set_module(py::module_ m) {
  PyObject* d = PyModule_GetDict(m.ptr());
  Py_INCREF(d);
  g_module_dict = d;
}

void set_sqlite_probe(py::object sqlite_cls, long long variable_limit) {
  g_sqlite_cls = sqlite_cls.inc_ref().ptr();
  g_sqlite_variable_limit = variable_limit;
}

std::string quote_ident(py::handle name) {
  std::string text = py::str(name);
  if (text.empty()) vm::raise(PyExc_ValueError, "Empty table or column name specified");
  if (text.find('\0') != std::string::npos)
    vm::raise(PyExc_ValueError, "SQL identifier must not contain a NUL character");
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char ch : text) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
  return out;
}

void add_traceback_entry(const char* where) {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyCodeObject* code = PyCode_NewEmpty("velmora/data/sql", where, 0);
  PyFrameObject* frame = code ? PyFrame_New(PyThreadState_Get(), code, g_module_dict, nullptr)
                              : nullptr;
  PyErr_Clear();
  PyErr_Restore(t, v, tb);
  if (frame) PyTraceBack_Here(frame);
  Py_XDECREF(frame);
  Py_XDECREF(code);
}

void reraise(py::handle err) { vm::reraise(err); }

// ---------------------------------------------------------------------------
// Connections.

ConnLease::ConnLease(py::handle manager) {
  con_ = manager.attr("_get_connection")();
  py::object kept = py::getattr(manager, "_connector", py::none());
  owned_ = !con_.is_none() && !con_.is(kept);
  if (!owned_) {
    py::object lock = py::getattr(manager, "_connection_lock", py::none());
    if (!lock.is_none()) {
      lock.attr("acquire")();  // waits with the GIL released
      lock_ = lock;
    }
  }
}

void ConnLease::release() {
  if (done_) return;
  done_ = true;
  if (lock_) lock_.attr("release")();
  if (owned_) con_.attr("close")();
}

ConnLease::~ConnLease() {
  if (done_) return;
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  try {
    release();
  } catch (...) {
  }
  PyErr_Clear();
  PyErr_Restore(t, v, tb);
}

namespace {

long long connection_limit(py::handle con) {
  if (con.is_none() || !py::hasattr(con, "getlimit")) return 0;
  try {
    py::object code = vm::import("sqlite3").attr("SQLITE_LIMIT_VARIABLE_NUMBER");
    return py::int_(con.attr("getlimit")(code)).cast<long long>();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return 0;
  }
}

}  // namespace

py::object variable_limit(py::handle manager) {
  py::object constant = manager.attr("MAX_QUERY_VARIABLES_NUMBER");
  long long limit = truthy(constant) ? py::int_(constant).cast<long long>() : 0;
  long long conn = 0;
  py::object kept = py::getattr(manager, "_connector", py::none());
  if (g_sqlite_cls && PyObject_IsInstance(manager.ptr(), g_sqlite_cls) == 1) {
    // Its own connections: the in-memory one it keeps, or new file ones
    // that carry the library's limit measured at import.
    if (truthy(manager.attr("in_memory"))) conn = connection_limit(kept);
    if (conn <= 0) conn = g_sqlite_variable_limit;
  } else {
    conn = connection_limit(kept);
  }
  if (conn > 0 && (limit <= 0 || conn < limit)) limit = conn;
  if (limit <= 0) return py::none();
  return py::int_(limit);
}

py::object as_index_array(py::handle indices) {
  py::object numpy = np();
  py::object arr;
  if (py::isinstance<py::array>(indices) || py::hasattr(indices, "__array__") ||
      PyList_Check(indices.ptr()) || PyTuple_Check(indices.ptr()))
    arr = numpy.attr("asarray")(indices);
  else
    arr = numpy.attr("asarray")(py::list(py::reinterpret_borrow<py::object>(indices)));
  if (py::int_(arr.attr("ndim")).cast<int>() == 0) arr = arr.attr("reshape")(1);
  return arr;
}

namespace {

// ---------------------------------------------------------------------------
// Statements and fetching.

std::string select_all(py::handle table) { return "SELECT * FROM " + quote_ident(table); }

std::string select_in(py::handle table, py::handle column, Py_ssize_t n_values) {
  std::string sql = select_all(table);
  sql += " WHERE ";
  sql += quote_ident(column);
  sql += " IN (";
  sql.reserve(sql.size() + static_cast<size_t>(2 * n_values) + 1);
  for (Py_ssize_t i = 0; i < n_values; ++i) {
    if (i) sql += ',';
    sql += '?';
  }
  sql += ')';
  return sql;
}

py::list column_names(py::handle cursor) {
  py::list names;
  py::object description = cursor.attr("description");
  if (description.is_none()) return names;
  for (py::handle d : description) names.append(d[py::int_(0)]);
  return names;
}

// Reads the rows of one statement into `rows`; sets `names` on first use.
// Returns the number of rows read.
Py_ssize_t fetch_into(py::handle con, const std::string& sql, py::object params, py::list& rows,
                      py::list& names, bool& have_names) {
  py::object cursor = con.attr("cursor")();
  py::object fetched = closing(cursor, [&] {
    if (params.is_none())
      cursor.attr("execute")(sql);
    else
      cursor.attr("execute")(sql, params);
    if (!have_names) {
      names = column_names(cursor);
      have_names = true;
    }
    return cursor.attr("fetchall")();
  });
  Py_ssize_t n = py::len(fetched);
  if (PyList_CheckExact(fetched.ptr())) {
    if (PyList_SetSlice(rows.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, fetched.ptr()) < 0)
      throw py::error_already_set();
  } else {
    for (py::handle r : fetched) rows.append(r);
  }
  return n;
}

// Rows of `table` whose `column` holds one of `indices` (every row when
// `indices` is None), one statement per chunk of `_query_params_to_chunks`.
// `counts` receives the rows read per statement.
py::list read_rows(py::handle self, py::handle table, py::handle column, py::handle indices,
                   py::list& names, std::vector<Py_ssize_t>* counts) {
  py::list rows;
  bool have_names = false;
  ConnLease lease(self);
  if (indices.is_none()) {
    Py_ssize_t n = fetch_into(lease.con(), select_all(table), py::none(), rows, names, have_names);
    if (counts) counts->push_back(n);
  } else {
    py::object chunks = self.attr("_query_params_to_chunks")(indices);
    for (py::handle chunk : chunks) {
      py::list values = chunk.attr("tolist")();  // numpy scalars to built-in values
      Py_ssize_t n = fetch_into(lease.con(), select_in(table, column, py::len(values)), values,
                                rows, names, have_names);
      if (counts) counts->push_back(n);
    }
  }
  lease.release();
  return rows;
}

// ---------------------------------------------------------------------------
// DataManagerSql.

py::object index_col(py::handle self) { return self.attr("index_col"); }

// SQLite keeps at most SQLITE_LIMIT_COLUMN columns in a table (2000 unless
// the library was built otherwise). A table that needs more is refused
// before it is created, so nothing is stored, instead of the database's own
// "too many columns" in the middle of a build.
void check_column_limit(py::object self, size_t n_columns, Py_ssize_t n_features, bool has_target) {
  if (!g_sqlite_cls || PyObject_IsInstance(self.ptr(), g_sqlite_cls) != 1) return;
  long long limit = 2000;
  {
    ConnLease lease(self);
    py::object con = lease.con();
    if (!con.is_none() && py::hasattr(con, "getlimit")) {
      try {
        py::object code = vm::import("sqlite3").attr("SQLITE_LIMIT_COLUMN");
        limit = py::int_(con.attr("getlimit")(code)).cast<long long>();
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
      }
    }
    lease.release();
  }
  if (static_cast<long long>(n_columns) <= limit) return;
  std::vector<std::string> parts{"the index", std::to_string(n_features) + " features"};
  if (static_cast<Py_ssize_t>(n_columns) > n_features + 1 + (has_target ? 1 : 0))
    parts.emplace_back("the properties");
  if (has_target) parts.emplace_back("the target");
  std::string what;
  for (size_t i = 0; i < parts.size(); ++i)
    what += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
  vm::raise(PyExc_ValueError, "The SQLite storage allows at most " + std::to_string(limit) +
                                  " columns in a table, and these rows need " +
                                  std::to_string(n_columns) + " (" + what +
                                  "): use the HDF5 storage or fewer features");
}

void prepare_schema(py::object self) {
  py::object ds = self.attr("dataset_schema");
  // Stored order of a row: index, features, properties, target.
  py::list cols;
  cols.append(ds.attr("index_col"));
  for (py::handle c : ds.attr("features_cols")) cols.append(c);
  py::object props = ds.attr("properties_cols");
  if (!props.is_none())
    for (py::handle c : props) cols.append(c);
  py::object target = ds.attr("target_col");
  if (truthy(target)) cols.append(target);

  py::list names;
  py::dict dtypes;
  const Py_ssize_t n_features = static_cast<Py_ssize_t>(py::len(ds.attr("features_cols")));
  for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(py::len(cols)); ++i) {
    py::object c = cols[i];
    names.append(c.attr("name"));
    py::object dtype = c.attr("dtype");
    // Features are stored as numbers (categories as their codes), whatever
    // type the raw column had.
    if (i >= 1 && i <= n_features) dtype = py::str("float64");
    // A date-time type without a unit is stored at nanoseconds.
    if (!dtype.is_none() && py::isinstance(dtype, np().attr("dtype")) &&
        py::str(dtype.attr("kind")).cast<std::string>() == "M" &&
        py::str(dtype).cast<std::string>() == "datetime64")
      dtype = py::str("datetime64[ns]");
    if (dtype.is_none() && i == 0) {
      // Index values generated by the index field: sequential integers, or
      // UUID texts.
      py::object field = self.attr("data_params").attr("index");
      if (!field.is_none() && truthy(py::getattr(field, "transform", py::none())))
        dtype = py::isinstance(field, common("UUIDIndexField")) ? py::str("object")
                                                                : py::str("int64");
    }
    if (!dtype.is_none()) dtypes[c.attr("name")] = dtype;
  }
  check_column_limit(self, py::len(names), n_features, truthy(target));
  py::object df = pd().attr("DataFrame")("columns"_a = names).attr("astype")(dtypes);
  // Preparing drops an existing table of that name: only one this manager
  // made (a table of the user's own database is never dropped).
  py::object table = self.attr("table_name");
  py::object own = py::getattr(self, "_own_tables", py::none());
  if (own.is_none()) own = py::list();
  const bool owned = truthy(py::list(own).attr("__contains__")(table));
  py::object exists = py::getattr(self, "exists", py::none());
  if (!owned && !exists.is_none() && truthy(exists(table)))
    vm::raise(PyExc_ValueError, "Table " + vm::repr(table) +
                                    " already exists and was not created by this data manager; "
                                    "it is not dropped (choose another table name)");
  self.attr("create_table_from_df")(table, df, "keys"_a = index_col(self));
  if (!owned) {
    py::list mine(own);
    mine.append(table);
    self.attr("_own_tables") = mine;
  }
}

// `_read_data` hands out the rows of the dataset table in frames of at most
// `chunk_size` rows, each turned into a Dataset as it is pulled. Over a
// connection of its own the reader keeps one running statement. Over the one
// shared in-memory SQLite connection it reads page by page in rowid order
// instead (no statement stays open between pulls, since an open statement
// would keep other operations on that connection from dropping or deleting).
// The reader is an interop iterator whose state lives in its slots; an error
// leaves it where it was.
enum {
  kManager, kCon, kOwned, kLock, kPaged, kIndexName, kChunkSize, kStarted,
  kCursor, kPending, kColumns, kSql, kLastRowid, kReaderSlots
};

// One page of the paged reader: rows after `last_rowid`, without the rowid.
py::list fetch_page(vm::NativeIterator& reader) {
  py::object con = reader.slot(kCon);
  py::object last = reader.slot(kLastRowid);
  py::object size = reader.slot(kChunkSize);
  py::object cursor = con.attr("cursor")();
  py::list rows = closing(cursor, [&] {
    cursor.attr("execute")(reader.slot(kSql), py::make_tuple(last, size));
    if (reader.slot(kColumns).is_none()) {
      py::list names;
      py::object description = cursor.attr("description");
      Py_ssize_t i = 0;
      for (py::handle d : description)
        if (i++ > 0) names.append(d[py::int_(0)]);
      reader.set(kColumns, names);
    }
    return py::list(cursor.attr("fetchall")());
  });
  py::list out;
  const Py_ssize_t n = py::len(rows);
  for (Py_ssize_t r = 0; r < n; ++r) {
    py::handle row = rows[r];
    PyObject* rest = PySequence_GetSlice(row.ptr(), 1, PY_SSIZE_T_MAX);
    if (!rest) throw py::error_already_set();
    out.append(py::reinterpret_steal<py::object>(rest));
  }
  if (n > 0) reader.set(kLastRowid, rows[n - 1][py::int_(0)]);
  return out;
}

py::object reader_next(vm::NativeIterator& reader);

py::object read_data(py::object self, py::object chunk_size, py::object condition) {
  vm::check_int("chunk_size", chunk_size);
  vm::check_str("condition", condition, /*allow_none=*/true);
  if (py::int_(chunk_size).cast<long long>() < 1)
    vm::raise(PyExc_ValueError, "chunk_size must be at least 1");
  const bool filtered = !condition.is_none() && PyUnicode_GetLength(condition.ptr()) > 0;

  py::object con = self.attr("_get_connection")();
  py::object kept = py::getattr(self, "_connector", py::none());
  const bool owned = !con.is_none() && !con.is(kept);
  py::object lock = owned ? py::object(py::none())
                          : py::getattr(self, "_connection_lock", py::none());
  const bool paged = !owned && g_sqlite_cls && PyObject_IsInstance(self.ptr(), g_sqlite_cls) == 1;

  py::object stream = vm::make_iterator(kReaderSlots, &reader_next, /*finish_on_error=*/false);
  vm::NativeIterator& reader = vm::iterator_of(stream);
  reader.set(kManager, self);
  reader.set(kCon, con);
  reader.set(kOwned, py::bool_(owned));
  reader.set(kLock, lock);
  reader.set(kPaged, py::bool_(paged));
  reader.set(kIndexName, index_col(self));
  reader.set(kChunkSize, chunk_size);
  reader.set(kStarted, py::bool_(false));
  reader.set(kCursor, py::none());
  reader.set(kPending, py::none());
  reader.set(kColumns, py::none());

  try {
    LockGuard guard(lock);
    if (paged) {
      std::string sql = "SELECT rowid, * FROM " + quote_ident(self.attr("table_name")) + " WHERE ";
      if (filtered) sql += "(" + condition.cast<std::string>() + ") AND ";
      sql += "rowid > ? ORDER BY rowid LIMIT ?";
      reader.set(kSql, py::str(sql));
      reader.set(kLastRowid, py::int_(std::numeric_limits<int64_t>::min()));
      // The statement runs now: the first page is read at the call.
      reader.set(kPending, fetch_page(reader));
    } else {
      std::string sql = select_all(self.attr("table_name"));
      if (filtered) sql += " WHERE " + condition.cast<std::string>();
      py::object cursor = con.attr("cursor")();
      reader.set(kCursor, cursor);
      cursor.attr("execute")(sql);
      reader.set(kColumns, column_names(cursor));
    }
  } catch (...) {
    if (owned) close_quietly(con);
    throw;
  }
  return stream;
}

// Closes the statement (and an own connection); the stream ends after the
// item being made.
void reader_finish(vm::NativeIterator& reader) {
  reader.end_after_this();
  py::object cursor = reader.slot(kCursor);
  reader.set(kCursor, py::none());
  if (!cursor.is_none()) cursor.attr("close")();
  if (truthy(reader.slot(kOwned))) reader.slot(kCon).attr("close")();
  reader.set(kCon, py::none());
  reader.set(kManager, py::none());
}

py::object reader_next(vm::NativeIterator& reader) {
  py::object manager = reader.slot(kManager);
  py::list rows;
  py::object pending = reader.slot(kPending);
  if (!pending.is_none()) {
    rows = pending;
    reader.set(kPending, py::none());
  } else {
    LockGuard guard(reader.slot(kLock));
    if (truthy(reader.slot(kPaged)))
      rows = fetch_page(reader);
    else
      rows = py::list(reader.slot(kCursor).attr("fetchmany")(reader.slot(kChunkSize)));
  }
  py::list names = reader.slot(kColumns);
  py::object index_name = reader.slot(kIndexName);
  if (rows.empty()) {
    bool started = truthy(reader.slot(kStarted));
    reader_finish(reader);
    // An empty table still gives one (empty) frame, as the chunked reader does.
    if (started) return py::object();
  }
  reader.set(kStarted, py::bool_(true));
  py::object frame = rows_to_frame(rows, names, index_name, py::none());
  return manager.attr("df_to_dataset")(frame);
}

// Rows of `field` where `mask` is true (frames by position).
py::object rows_where(py::handle field, py::handle mask) {
  if (py::hasattr(field, "iloc")) return field.attr("iloc")[mask];
  if (py::isinstance<py::array>(field) || py::hasattr(field, "tocsr"))
    return py::reinterpret_borrow<py::object>(field)[mask];
  return np().attr("asarray")(field)[mask];
}

// Columns declared float64 take numbers only: SQLite would keep any other
// cell as text (its column affinity) and hand it back as such. Numeric texts
// become numbers (as the column affinity makes them); any other value is
// refused with a ValueError naming the column.
py::object numeric_float_columns(py::handle self, py::object df) {
  // Nothing to check when no column holds objects (one look at the dtypes
  // instead of one column lookup per declared column).
  if (truthy(df.attr("columns").attr("is_unique"))) {
    bool any_object = false;
    for (py::handle dt : df.attr("dtypes").attr("tolist")())
      if (py::str(py::getattr(dt, "kind", py::str(""))).cast<std::string>() == "O") {
        any_object = true;
        break;
      }
    if (!any_object) return df;
  }
  py::object ds = self.attr("dataset_schema");
  py::list declared;
  for (py::handle c : ds.attr("features_cols")) declared.append(c);
  py::object props = ds.attr("properties_cols");
  if (!props.is_none())
    for (py::handle c : props) declared.append(c);
  py::object target = ds.attr("target_col");
  if (truthy(target)) declared.append(target);
  py::object pandas = pd();
  for (py::handle c : declared) {
    py::object dtype = c.attr("dtype");
    py::object name = c.attr("name");
    if (dtype.is_none() || !truthy(df.attr("columns").attr("__contains__")(name))) continue;
    py::object kind = py::getattr(dtype, "kind", py::none());
    if (kind.is_none() || py::str(kind).cast<std::string>() != "f") continue;
    py::object col = df[name];
    if (py::str(col.attr("dtype").attr("kind")).cast<std::string>() != "O") continue;
    py::object was_missing = pandas.attr("isna")(col);
    py::object num = pandas.attr("to_numeric")(col, "errors"_a = "coerce");
    py::object bad = num.attr("isna")().attr("__and__")(was_missing.attr("__invert__")());
    if (truthy(bad.attr("any")())) {
      py::object first = col[bad].attr("iloc")[py::int_(0)];
      vm::raise(PyExc_ValueError, "Column " + vm::repr(name) +
                                      " is declared float64 but holds a value that is no "
                                      "number: " + vm::repr(first));
    }
    py::dict column;
    column[name] = num.attr("astype")("float64");
    df = df.attr("assign")(**column);
  }
  return df;
}

// Whether `v` is a numpy array of `ndim` dimensions whose dtype kind is one
// of `kinds`.
bool plain_array(py::handle v, int ndim, const char* kinds) {
  if (Py_TYPE(v.ptr()) != reinterpret_cast<PyTypeObject*>(np().attr("ndarray").ptr())) return false;
  py::array a = py::reinterpret_borrow<py::array>(v);
  return a.ndim() == ndim && std::strchr(kinds, a.dtype().kind()) != nullptr;
}

// The frame of a save whose rows are plain numeric arrays without
// properties, made directly with the index values as its index (no column
// frame of the index values, and none of the copies of joining it and
// setting it as the index); an empty handle for any other save.
py::object plain_node_frame(py::object self, py::object ind, py::object X, py::object y,
                            py::object props) {
  if (!props.is_none() || !plain_array(ind, 1, "iu") || !plain_array(X, 2, "fiub") ||
      (!y.is_none() && !plain_array(y, 1, "fiub")))
    return py::object();
  const Py_ssize_t n = vm::ssize(ind);
  if (vm::ssize(X) != n || (!y.is_none() && vm::ssize(y) != n)) return py::object();
  py::object ds = self.attr("dataset_schema");
  py::object index_name = ds.attr("index_col").attr("name");
  if (!index_name.equal(self.attr("index_col"))) return py::object();
  py::list features(self.attr("features_cols"));
  if (vm::ssize(features) != py::reinterpret_borrow<py::array>(X).shape(1)) return py::object();
  py::object target_name = y.is_none() ? py::object(py::none()) : py::object(ds.attr("target_col").attr("name"));
  for (py::handle f : features)
    if (f.equal(index_name) || (!target_name.is_none() && f.equal(target_name))) return py::object();
  if (!target_name.is_none() && target_name.equal(index_name)) return py::object();
  py::object index = pd().attr("Index")(ind, "name"_a = index_name);
  py::object df = pd().attr("DataFrame")(X, "columns"_a = features, "index"_a = index);
  if (!y.is_none()) df[target_name] = y;
  return df;
}

void save_selected_samples(py::object self, py::object dataset, py::object indices,
                           py::object async_mode, py::object /*node_id*/,
                           py::object /*is_buffer*/) {
  py::object Dataset = global("Dataset");
  py::object ds = Dataset(*py::tuple(py::reinterpret_borrow<py::object>(dataset)));
  if (!indices.is_none()) {
    py::object mask = membership_mask(ds.attr("ind"), indices);
    py::list fields;
    for (py::handle f : ds) fields.append(f.is_none() ? py::object(py::none()) : rows_where(f, mask));
    ds = Dataset(*fields);
  }
  py::object ind = ds.attr("ind");
  py::object df = plain_node_frame(self, ind, ds.attr("X"), ds.attr("y"), ds.attr("props"));
  if (!df) {
    df = self.attr("_dataset_to_df")(ind, ds.attr("X"), ds.attr("y"), ds.attr("props"));
    df = numeric_float_columns(self, df);
    df = df.attr("set_index")(index_col(self));
  }
  self.attr("add")(self.attr("table_name"), df, "async_mode"_a = async_mode);

  py::object schema = self.attr("schema");
  if (!truthy(schema.attr("save_orig"))) return;
  py::object data_schema = schema.attr("data_schema");
  py::object values = self.attr("_np_column_stack")(ds.attr("orig"), ds.attr("orig_target"));
  py::object frame = pd().attr("DataFrame")(values);
  py::object columns = data_schema.attr("columns");
  if (!columns.is_none()) {
    py::list names;
    for (py::handle c : columns) names.append(c.attr("name"));
    frame = frame.attr("set_axis")(names, "axis"_a = 1);
  }
  py::dict assigned;
  assigned[data_schema.attr("index_col")] = ind;
  frame = frame.attr("assign")(**assigned);
  self.attr("add")(data_schema.attr("table_name"), frame, "index"_a = false);
}

void replace(py::object self, py::object indices, py::object X, py::object y) {
  py::object stored = self.attr("_get_by_index")(indices);
  py::object db_indices = stored[py::int_(0)], db_X = stored[py::int_(1)],
             db_y = stored[py::int_(2)], db_props = stored[py::int_(3)];
  // Line the caller's rows up with the stored order. The stored properties
  // belong to the stored rows already and stay with them.
  py::tuple aligned = global("align_arrays_by_key")(
      py::make_tuple(db_indices, db_X, db_y, db_props), py::make_tuple(indices, X, y));
  py::tuple kept = aligned[0], given = aligned[1];
  db_indices = kept[0];
  db_X = kept[1];
  db_y = kept[2];
  db_props = kept[3];
  X = given[1];
  y = given[2];
  if (!X.is_none()) db_X = X;
  if (!y.is_none()) db_y = y;
  py::object df = self.attr("dataset_to_df")(db_indices, db_X, db_y, db_props);
  self.attr("update_data")(self.attr("table_name"), df);
}

py::list query_params_to_chunks(py::object self, py::object indices) {
  py::object arr = as_index_array(indices);
  py::object limit = variable_limit(self);
  const Py_ssize_t n = py::len(arr);
  py::list out;
  if (!limit.is_none()) {
    const Py_ssize_t max = limit.cast<Py_ssize_t>();
    if (n > max) {
      for (py::handle part : np().attr("array_split")(arr, n / max + 1)) out.append(part);
      return out;
    }
  }
  out.append(arr);
  return out;
}

py::object get_by_index(py::object self, py::object indices, py::object as_df, py::object,
                        py::object) {
  py::list names;
  py::object column = index_col(self);
  py::list rows = read_rows(self, self.attr("table_name"), column, indices, names, nullptr);
  py::object frame = rows_to_frame(rows, names, column, py::none());
  if (truthy(as_df)) return frame;
  return self.attr("df_to_dataset")(frame);
}

py::object get_orig_by_index(py::object self, py::object indices, py::object with_index) {
  py::object data_schema = self.attr("schema").attr("data_schema");
  // The raw rows carry their index values in the raw table's index column.
  py::object key = data_schema.attr("index_col");
  py::list names;
  std::vector<Py_ssize_t> counts;
  py::list rows = read_rows(self, data_schema.attr("table_name"), key, indices, names, &counts);
  py::object labels = py::none();
  if (counts.size() > 1) {
    // Each statement's rows are labelled from 0, as their frames would be.
    py::list parts;
    for (Py_ssize_t k : counts) parts.append(np().attr("arange")(k, "dtype"_a = "int64"));
    labels = pd().attr("Index")(np().attr("concatenate")(parts));
  }
  py::object frame = rows_to_frame(rows, names, py::none(), labels);
  if (!truthy(with_index)) {
    py::list drop;
    drop.append(key);
    frame = frame.attr("drop")("columns"_a = drop);
  }
  return frame;
}

void close_sql(py::object self) {
  py::object con = py::getattr(self, "_connector", py::none());
  if (!truthy(con)) return;
  try {
    con.attr("close")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    global("user_warning")(py::str("Error closing sql connection: ") + py::str(e.value()));
  }
}

py::object define_sql(py::module_& m) {
  py::object base = global("DataManagerBase");
  vm::ClassBuilder cb(m, "DataManagerSql", py::make_tuple(base),
                      "Data manager over a table of an SQL database reached through a DB-API "
                      "connection; a concrete back end supplies table creation, inserts and "
                      "updates.");
  auto ref = cb.ref();
  cb.attr("schema_cls", global("DMSchemaSql"));
  cb.attr("MAX_QUERY_VARIABLES_NUMBER", py::none());

  cb.def_init(
      [ref](py::object self, py::object schema, py::object connector, py::kwargs kwargs) {
        vm::super(ref->get(), self).attr("__init__")(schema, **kwargs);
        self.attr("_connector") = connector;
      },
      py::arg("schema") = py::none(), py::arg("connector") = py::none());
  cb.def_property_readonly("connector",
                           [](py::object self) { return self.attr("_connector"); });
  cb.def_property_readonly("table_name", [](py::object self) {
    return self.attr("dataset_schema").attr("table_name");
  });
  cb.raw("create_table_from_df",
         vm::abstract_method(py::cpp_function([](py::object, py::object, py::object,
                                             py::object) {},
                                          py::name("create_table_from_df"), py::arg("self"),
                                          py::arg("table_name"), py::arg("df"),
                                          py::arg("keys") = py::none(),
                                          "Creates the table for a data frame's columns."),
                         "DataManagerSql.create_table_from_df"));
  cb.def("add",
         [](py::object, py::object, py::object, py::object, py::object) {
           raise_not_implemented();
         },
         py::arg("table_name"), py::arg("data"), py::arg("index") = true,
         py::arg("async_mode") = false,
         "Writes the rows of a data frame to a table (on the writer thread with async_mode).");
  cb.def("update_data", [](py::object, py::object, py::object) { raise_not_implemented(); },
         py::arg("table_name"), py::arg("data"),
         "Updates the stored rows of a table from a data frame.");
  cb.def("_get_connection", [](py::object self) { return self.attr("connector"); });
  cb.def("_prepare_schema", &prepare_schema);
  cb.def("_read_data", &read_data, py::arg("chunk_size"), py::arg("condition") = py::none());
  cb.def("_replace", &replace, py::arg("indices"), py::arg("X") = py::none(),
         py::arg("y") = py::none());
  cb.def("_remove", [](py::object, py::object) {}, py::arg("s"));
  cb.def("_get_removed", [](py::object) { return np().attr("array")(py::list()); });
  cb.def("_save_selected_samples", &save_selected_samples, py::arg("dataset"),
         py::arg("indices"), py::arg("async_mode") = false, py::arg("node_id") = py::none(),
         py::arg("is_buffer") = false);
  cb.def("_query_params_to_chunks", &query_params_to_chunks, py::arg("indices"));
  cb.def("_get_by_index", &get_by_index, py::arg("indices"), py::arg("as_df") = false,
         py::arg("with_props") = false, py::arg("with_removed") = false);
  cb.def("_get_orig_by_index", &get_orig_by_index, py::arg("indices"),
         py::arg("with_index") = false);
  cb.def("_close", &close_sql);
  return cb.finish();
}

void define_reader(py::module_& m) { vm::define_iterator_type(m); }

}  // namespace

py::object sqlite_version() {
  py::tuple probe = sqlite_probe();
  return probe[0];
}

}  // namespace vm::sql

VM_MODULE(sql, m) {
  using namespace vm::sql;
  m.doc() = "SQL storage back ends of the data manager.";
  set_module(m);

  py::object common_mod = vm::import("velmora.data.common");
  m.attr("DMSchemaSql") = common_mod.attr("DMSchemaSql");
  m.attr("DMSchemaSqlite") = common_mod.attr("DMSchemaSqlite");
  m.attr("Dataset") = common_mod.attr("Dataset");
  m.attr("DataManagerBase") = vm::import("velmora.data.manager").attr("DataManagerBase");
  py::object helpers = vm::import("velmora.data.helpers");
  m.attr("transaction") = helpers.attr("transaction");
  m.attr("DMThreadPoolExecutor") = helpers.attr("DMThreadPoolExecutor");
  m.attr("user_warning") = vm::import("velmora.utils").attr("user_warning");
  m.attr("align_arrays_by_key") =
      vm::import("velmora.core.helpers").attr("align_arrays_by_key");

  define_reader(m);
  py::object sql_cls = define_sql(m);
  m.def("sqlite_version", &sqlite_version,
        "The version text of the SQLite library of the sqlite3 binding.");
  m.def("_max_query_variables",
        [](const std::string& version) { return max_query_variables(version); },
        py::arg("version"),
        "The bound-value count of DataManagerSqlite for an SQLite version text.");
  define_sqlite(m, sql_cls);
  // Numeric appends of DataManagerSqlite bypass the binding's conversions
  // while this is true (False: every row goes through the binding).
  m.attr("_native_sqlite_writes") = py::bool_(true);
  m.def("_native_sqlite_rows", &native_rows_written,
        "The number of rows DataManagerSqlite has stepped natively in this process.");
}

// DataManagerSqlite: the SQL data manager over SQLite through the standard
// sqlite3 binding.
//
// Connections are autocommit, usable from any thread, wait up to
// `connection_timeout` seconds on a locked database (then the locking error,
// naming the file, goes to the caller) and use write-ahead logging. A file database gets a new connection per operation (and keeps
// one idle connection open, so the log is not folded in at every close),
// except for the writer thread, which keeps one for the appends it runs; an
// in-memory database has exactly one connection, shared by the caller's
// threads and the writer thread under `_connection_lock`. Numeric appends
// are bound and stepped natively on the same connection (sql__native.cpp).
//
// Appends go through one writer thread (a bounded executor) whose failures
// are kept and raised on a caller's thread at the next write or commit. Each
// append is one transaction, or shares one with the appends queued right
// behind it (rows already stored stay when a row fails), so a file database
// is not synced once per row. Replacements wait for the writer first and run
// as one transaction.
#include <algorithm>
#include <string>

#include "sql__common.hpp"
#include "seq_granularity.hpp"

namespace vm::sql {

namespace {

py::object sqlite3() { return vm::import("sqlite3"); }
py::object Path(py::handle p) { return vm::import("pathlib").attr("Path")(p); }

// Version and bound-value limit of the library, from one short-lived
// in-memory connection.
py::tuple probe_library() {
  py::object con = sqlite3().attr("connect")(":memory:");
  py::object version, limit = py::none();
  closing(con, [&] {
    py::object row = con.attr("execute")("select sqlite_version();").attr("fetchone")();
    version = row[py::int_(0)];
    if (py::hasattr(con, "getlimit"))
      limit = con.attr("getlimit")(sqlite3().attr("SQLITE_LIMIT_VARIABLE_NUMBER"));
  });
  return py::make_tuple(version, limit);
}

// The library's documented default limit for a version, compared as numbers.
long long documented_variable_limit(const std::string& version) {
  int parts[3] = {0, 0, 0};
  size_t pos = 0;
  for (int i = 0; i < 3 && pos <= version.size(); ++i) {
    size_t end = version.find('.', pos);
    std::string piece = version.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    try {
      parts[i] = std::stoi(piece);
    } catch (...) {
      parts[i] = 0;
    }
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  const bool newer = parts[0] > 3 || (parts[0] == 3 && parts[1] >= 32);
  return newer ? 32766 : 999;
}

py::dict connect_options(py::handle self) {
  py::dict kw;
  kw["check_same_thread"] = false;
  kw["timeout"] = self.attr("connection_timeout");
  kw["isolation_level"] = py::none();
  return kw;
}

// A file database keeps one idle connection of the manager's own open beside
// the connections of single operations. Closing the last connection of a
// database with a write-ahead log folds the log into the file, syncs and
// deletes it: without the idle one every append (one connection each) would
// pay a full checkpoint. It holds no transaction, so what operations read
// and commit is unchanged, and the log is still folded in by the library's
// own checkpoints, by a save, and when the manager closes it.
void keep_log_open(py::object self, py::str db_file) {
  py::object kept = py::getattr(self, "_log_keeper", py::none());
  if (!kept.is_none()) {
    py::tuple pair = kept;
    if (py::object(pair[0]).equal(db_file)) return;
    self.attr("_log_keeper") = py::none();
    close_quietly(pair[1]);  // the manager moved to another file
  }
  py::object con = sqlite3().attr("connect")(db_file, **connect_options(self));
  // The library opens the file at a connection's first statement.
  con.attr("execute")("PRAGMA journal_mode=WAL;");
  self.attr("_log_keeper") = py::make_tuple(db_file, con);
}

void close_log_keeper(py::object self) {
  py::object kept = py::getattr(self, "_log_keeper", py::none());
  if (kept.is_none()) return;
  self.attr("_log_keeper") = py::none();
  py::tuple(kept)[1].attr("close")();
}

py::object connect(py::object self) {
  py::object schema = self.attr("schema");
  py::dict kw = connect_options(self);
  py::object con;
  if (truthy(schema.attr("in_memory"))) {
    con = sqlite3().attr("connect")(":memory:", **kw);
  } else {
    py::object db_file = schema.attr("db_file");
    if (!truthy(db_file))
      vm::raise(PyExc_RuntimeError,
                "Cannot connect to database. Either in_memory or db_file are required");
    Path(db_file).attr("parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    con = sqlite3().attr("connect")(db_file, **kw);
  }
  con.attr("execute")("PRAGMA journal_mode=WAL;");
  if (!truthy(schema.attr("in_memory"))) keep_log_open(self, py::str(schema.attr("db_file")));
  return con;
}

// `body` inside one append transaction of the cursor's connection (unless
// the caller already opened one): committed at the end, and also when
// `body` fails, so the rows stored before the failure stay.
template <typename F>
void in_append_transaction(py::handle cursor, F&& body) {
  py::object con = cursor.attr("connection");
  const bool own_tx = !truthy(con.attr("in_transaction"));
  if (own_tx) cursor.attr("execute")("BEGIN IMMEDIATE");
  committing(con, cursor, own_tx, body);
}

// Runs `stmt` once per row as one transaction. A failing row ends the
// insert; the rows stored before it stay. Returns the rows inserted.
py::object insert_rows(py::handle cursor, const py::object& stmt, py::handle rows) {
  py::object count;
  in_append_transaction(cursor, [&] {
    cursor.attr("executemany")(stmt, rows);
    count = cursor.attr("rowcount");
  });
  return count;
}

// The single-row insert statement of a pandas table, skipping stored keys.
py::object insert_or_ignore(py::handle table_obj) {
  std::string version = py::str(pd().attr("__version__"));
  py::object stmt = version < std::string("1.1")
                        ? table_obj.attr("insert_statement")()
                        : table_obj.attr("insert_statement")("num_rows"_a = 1);
  std::string text = py::str(stmt);
  return py::str("INSERT OR IGNORE" + text.substr(6));
}

// The insertion callback handed to pandas' `to_sql`.
py::object insert_method(py::object table_obj, py::object conn, py::object /*keys*/,
                         py::object data_iter) {
  py::list data_list(data_iter);
  py::object stmt = insert_or_ignore(table_obj);
  return insert_rows(conn, stmt, data_list);
}

PyObject* g_insert_method = nullptr;  // the callback as a Python callable, never released

bool table_exists(py::handle con, py::handle table_name) {
  py::object cursor = con.attr("cursor")();
  cursor.attr("execute")("SELECT name FROM sqlite_master WHERE type='table' AND name=?",
                         py::make_tuple(table_name));
  py::object row = cursor.attr("fetchone")();
  cursor.attr("close")();
  return !row.is_none();
}

// The statement pandas builds for the frame (index level first when written:
// its name, else "index", or "level_0" when a column is called "index"),
// skipping stored keys.
py::str insert_or_ignore_statement(py::handle table_name, py::handle data, bool index) {
  py::list columns = data.attr("columns").attr("tolist")();
  std::vector<std::string> names;
  if (index) {
    py::object name = data.attr("index").attr("name");
    if (name.is_none()) {
      bool taken = false;
      for (py::handle c : columns)
        if (PyUnicode_Check(c.ptr()) && py::str(c).cast<std::string>() == "index") taken = true;
      name = py::str(taken ? "level_0" : "index");
    }
    names.push_back(quote_ident(name));
  }
  for (py::handle c : columns) names.push_back(quote_ident(c));
  std::string sql = "INSERT OR IGNORE INTO " + quote_ident(table_name) + " (";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) sql += ',';
    sql += names[i];
  }
  sql += ") VALUES (";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) sql += ',';
    sql += '?';
  }
  sql += ')';
  return py::str(sql);
}

// Values bound by one statement of a batched insert: within the smallest
// limit of any SQLite library, so the statements stay short.
constexpr Py_ssize_t kBatchValues = 999;

// `rows` (tuples of `per` rows of `width` values each, from `frame_rows`) as
// one transaction of multi-row inserts: one statement runs per tuple, so
// the binding hands the GIL back once per statement instead of once per
// row. A statement that fails stores none of its rows (SQLite undoes the
// statement); its rows are then inserted one by one, so the rows before the
// failing one stay and the same error is raised, as with single-row
// statements.
void insert_batches(py::handle cursor, const std::string& head, const std::string& one_row,
                    py::handle rows, Py_ssize_t width) {
  std::string group = "(";
  for (Py_ssize_t i = 0; i < width; ++i) {
    if (i) group += ',';
    group += '?';
  }
  group += ')';
  auto statement = [&](Py_ssize_t k) {
    std::string sql = head;
    sql.reserve(head.size() + static_cast<size_t>(k) * (group.size() + 1));
    for (Py_ssize_t i = 0; i < k; ++i) {
      if (i) sql += ',';
      sql += group;
    }
    return py::str(sql);
  };
  py::str full;  // the statement of a full tuple, made once
  Py_ssize_t full_rows = -1;
  py::str single(one_row);
  in_append_transaction(cursor, [&] {
    for (py::handle values : rows) {
      const Py_ssize_t k = static_cast<Py_ssize_t>(PyTuple_GET_SIZE(values.ptr())) / width;
      if (full_rows < 0) {
        full = statement(k);
        full_rows = k;
      }
      try {
        cursor.attr("execute")(k == full_rows ? full : statement(k), values);
      } catch (py::error_already_set& e) {
        if (k == 1 || !e.matches(PyExc_Exception)) throw;
        py::list one_by_one;
        for (Py_ssize_t r = 0; r < k; ++r)
          one_by_one.append(py::reinterpret_borrow<py::tuple>(values)[py::slice(
              r * width, (r + 1) * width, 1)]);
        cursor.attr("executemany")(single, one_by_one);
      }
    }
  });
}

// The rows of `data` appended to `table_name` through `con`. `native` is
// the checked library handle of `con` when the caller has it (nullptr: the
// binding writes), or kUnknownHandle to check the connection here; `cols`
// are the frame's columns from `frame_columns` (`covered`: what it returned).
void* const kUnknownHandle = reinterpret_cast<void*>(static_cast<intptr_t>(-1));

void add_through(py::object self, const py::object& con, py::object table_name, py::object data,
                 py::object index, void* native, bool covered, std::vector<RowColumn>& cols) {
  const bool with_index = truthy(index);
  const Py_ssize_t width = frame_row_width(data, with_index);
  const Py_ssize_t per = width > 0 ? std::max<Py_ssize_t>(1, kBatchValues / width) : 1;
  // Numeric rows go in natively; the rest is converted for the binding.
  void* db = nullptr;
  if (covered && numeric_columns(cols))
    db = native == kUnknownHandle ? native_connection(self, con)
         : truthy(global("_native_sqlite_writes")) ? native
                                                    : nullptr;
  if (!covered) {
    // Column types the fast path does not cover: pandas converts the values.
    data.attr("to_sql")(table_name, con, "if_exists"_a = "append", "index"_a = index,
                        "method"_a = py::handle(g_insert_method));
    return;
  }
  const Py_ssize_t n = py::len(data);
  std::string one_row = insert_or_ignore_statement(table_name, data, with_index);
  // The common case, rows for a table that exists, in one native section.
  const bool named =
      PyUnicode_Check(table_name.ptr()) && PyUnicode_GetLength(table_name.ptr()) > 0;
  if (db && named && insert_natively(db, con, con, py::str(table_name), one_row, cols, n)) return;
  if (!table_exists(con, table_name)) {
    // A missing table is created from the frame's columns and dtypes.
    py::object builder = pandas_sql("pandasSQL_builder")(con);
    pandas_sql("SQLiteTable")(table_name, builder, "frame"_a = data, "index"_a = index,
                              "if_exists"_a = "append")
        .attr("create")();
  }
  py::object cursor = con.attr("cursor")();
  closing(cursor, [&] {
    if (db) {
      insert_natively(db, con, cursor, std::string(), one_row, cols, n);
    } else if (per == 1) {
      insert_rows(cursor, py::str(one_row), column_rows(cols, n));
    } else {
      // "... VALUES (?,...)" without its one group of markers.
      const std::string head = one_row.substr(0, one_row.rfind(" VALUES (") + 8);
      insert_batches(cursor, head, one_row, column_rows(cols, n, per), width);
    }
  });
}

// SQLite's locking error ("database is locked", once the busy timeout has
// passed) names no file: it is raised again naming the database and the
// wait, chained to the original.
template <typename F>
void naming_locked_file(py::handle self, F&& body) {
  try {
    body();
  } catch (py::error_already_set& e) {
    py::object op_error = sqlite3().attr("OperationalError");
    if (!e.matches(op_error)) throw;
    const std::string msg = py::str(e.value());
    if (msg.find("locked") == std::string::npos && msg.find("busy") == std::string::npos) throw;
    py::object file = truthy(self.attr("in_memory")) ? py::object(py::str(":memory:"))
                                                     : py::object(self.attr("db_file"));
    const std::string text =
        msg + ": " + std::string(py::str(file)) + " (another connection held its lock for more than " +
        std::string(py::str(self.attr("connection_timeout"))) + " seconds)";
    e.restore();
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    py::object cause = py::reinterpret_steal<py::object>(value);
    py::object exc = op_error(text);
    PyException_SetCause(exc.ptr(), cause.release().ptr());
    PyErr_SetObject(op_error.ptr(), exc.ptr());
    throw py::error_already_set();
  }
}

void add_now(py::object self, py::object table_name, py::object data, py::object index) {
  naming_locked_file(self, [&] {
  ConnLease lease(self);
  std::vector<RowColumn> cols;
  const bool covered = frame_columns(data, truthy(index), cols);
  add_through(self, lease.con(), table_name, data, index, kUnknownHandle, covered, cols);
  lease.release();
  });
}

// ---------------------------------------------------------------------------
// The writer's connection.
//
// Queued appends to a file database run on the writer thread through one
// connection it keeps (`_writer_connection`: the connection and its checked
// library handle or None) instead of opening one per append; it is closed
// when the writer is drained. Appends that follow one another on the writer
// share a transaction, committed when no further append waits (or after
// kGroupAppends of them), so a burst of appends pays for one commit rather
// than one each. An append that fails commits the rows stored before it, as
// a single append does, and its error is kept for the caller.

constexpr long long kGroupAppends = 16;

long long counter(py::handle self, const char* name) {
  return py::int_(py::getattr(self, name, py::int_(0))).cast<long long>();
}

void commit_open(py::handle con) {
  if (!truthy(con.attr("in_transaction"))) return;
  try {
    con.attr("execute")("COMMIT");
  } catch (py::error_already_set&) {
    // As for a single append: a failed COMMIT is tried once more.
    if (!truthy(con.attr("in_transaction"))) throw;
    con.attr("execute")("COMMIT");
  }
}

void close_writer_connection(py::object self) {
  py::object kept = py::getattr(self, "_writer_connection", py::none());
  if (kept.is_none()) return;
  self.attr("_writer_connection") = py::none();
  self.attr("_writer_group") = py::int_(0);
  py::object con = py::tuple(kept)[0];
  try {
    commit_open(con);
  } catch (...) {
    close_quietly(con);
    throw;
  }
  con.attr("close")();
}

void add_queued_body(py::object self, py::object table_name, py::object data, py::object index) {
  if (truthy(self.attr("in_memory"))) {
    // The one connection of an in-memory database is shared with the
    // caller's threads: each append is its own transaction on it, under the
    // connection lock.
    self.attr("_add")(table_name, data, index);
    return;
  }
  py::object kept = py::getattr(self, "_writer_connection", py::none());
  if (kept.is_none()) {
    py::object con = self.attr("_get_connection")();
    if (con.is(py::getattr(self, "_connector", py::none()))) {
      // A connection the manager shares with its callers is not kept.
      self.attr("_add")(table_name, data, index);
      return;
    }
    py::object handle = py::none();
    try {
      if (void* db = native_connection(self, con))
        handle = py::int_(reinterpret_cast<uintptr_t>(db));
    } catch (...) {
      close_quietly(con);
      throw;
    }
    kept = py::make_tuple(con, handle);
    self.attr("_writer_connection") = kept;
    self.attr("_writer_group") = py::int_(0);
  }
  py::object con = py::tuple(kept)[0];
  py::object handle = py::tuple(kept)[1];
  void* db = handle.is_none() ? nullptr
                              : reinterpret_cast<void*>(py::int_(handle).cast<uintptr_t>());
  // Frames that pandas writes run outside a shared transaction: its writer
  // commits and rolls back the connection's transaction itself.
  std::vector<RowColumn> cols;
  const bool covered = frame_columns(data, truthy(index), cols);
  if (!covered) commit_open(con);
  else if (!truthy(con.attr("in_transaction"))) con.attr("execute")("BEGIN IMMEDIATE");
  try {
    add_through(self, con, table_name, data, index, db, covered, cols);
  } catch (...) {
    self.attr("_writer_group") = py::int_(0);
    try {
      commit_open(con);
    } catch (...) {
    }
    throw;
  }
  const long long group = counter(self, "_writer_group") + 1;
  self.attr("_writer_group") = py::int_(group);
  if (counter(self, "_writer_pending") <= 1 || group >= kGroupAppends) {
    self.attr("_writer_group") = py::int_(0);
    commit_open(con);
  }
}

// Appends queued behind one that waited out the busy timeout fail with its
// error at once instead of waiting the timeout again each, until the writer
// is drained (the caller has the error by then).
constexpr const char* kLockedOutAttr = "_writer_locked_out";

void add_queued(py::object self, py::object table_name, py::object data, py::object index) {
  try {
    py::object locked_out = py::getattr(self, kLockedOutAttr, py::none());
    if (!locked_out.is_none()) reraise(locked_out);
    try {
      naming_locked_file(self, [&] { add_queued_body(self, table_name, data, index); });
    } catch (py::error_already_set& e) {
      if (e.matches(sqlite3().attr("OperationalError")) &&
          std::string(py::str(e.value())).find("locked") != std::string::npos)
        py::setattr(self, kLockedOutAttr, e.value());
      throw;
    }
  } catch (...) {
    self.attr("_writer_pending") = py::int_(std::max(0LL, counter(self, "_writer_pending") - 1));
    throw;
  }
  self.attr("_writer_pending") = py::int_(std::max(0LL, counter(self, "_writer_pending") - 1));
}

void add_body(py::object self, py::object table_name, py::object data, py::object index,
              py::object async_mode) {
  if (truthy(self.attr("async_save"))) {
    py::object bound = vm::import("functools").attr("partial")(self.attr("_add_queued"),
                                                               table_name, data, index);
    // Counted before it is queued, so a running append sees it waiting.
    self.attr("_writer_pending") = py::int_(counter(self, "_writer_pending") + 1);
    py::object result;
    try {
      result = self.attr("_async_executor").attr("submit")(bound);  // may block
    } catch (...) {
      self.attr("_writer_pending") = py::int_(std::max(0LL, counter(self, "_writer_pending") - 1));
      throw;
    }
    result.attr("add_done_callback")(self.attr("_handle_async_error"));
    if (!truthy(async_mode)) self.attr("commit")();
  } else {
    self.attr("_add")(table_name, data, index);
  }
}

void add(py::object self, py::object table_name, py::object data, py::object index,
         py::object async_mode) {
  with_traceback("add", [&] { add_body(self, table_name, data, index, async_mode); });
}

// SQLite column type of one frame column, by pandas' SQLite type mapping.
std::string sqlite_type(py::handle column) {
  std::string t = py::str(pd().attr("api").attr("types").attr("infer_dtype")(column,
                                                                            "skipna"_a = true));
  if (t == "timedelta64") t = "integer";
  else if (t == "datetime64") t = "datetime";
  else if (t == "complex") vm::raise(PyExc_ValueError, "Complex datatypes not supported");
  if (t == "floating") return "REAL";
  if (t == "integer" || t == "boolean") return "INTEGER";
  if (t == "datetime") return "TIMESTAMP";
  if (t == "date") return "DATE";
  if (t == "time") return "TIME";
  return "TEXT";
}

void create_table_body(py::object self, py::object table_name, py::object df,
                       py::object keys) {
  // The statement is written here rather than by pandas, which pastes the
  // table name unquoted into the key constraint.
  std::string sql = "CREATE TABLE " + quote_ident(table_name) + " (";
  bool first = true;
  for (py::handle item : df.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    if (!first) sql += ", ";
    first = false;
    sql += quote_ident(pair[0]) + " " + sqlite_type(pair[1]);
  }
  if (!keys.is_none()) {
    py::list key_list;
    if (PyUnicode_Check(keys.ptr()) || !py::hasattr(keys, "__iter__"))
      key_list.append(keys);
    else
      for (py::handle k : keys) key_list.append(k);
    if (!key_list.empty()) {
      sql += ", CONSTRAINT " + quote_ident(py::str(table_name) + py::str("_pk")) +
             " PRIMARY KEY (";
      for (size_t i = 0; i < key_list.size(); ++i) {
        if (i) sql += ", ";
        sql += quote_ident(key_list[i]);
      }
      sql += ")";
    }
  }
  sql += ")";
  ConnLease lease(self);
  if (table_exists(lease.con(), table_name))
    lease.con().attr("execute")("DROP TABLE " + quote_ident(table_name));
  lease.con().attr("execute")(sql);
  lease.release();
}

void create_table_from_df(py::object self, py::object table_name, py::object df,
                          py::object keys) {
  with_traceback("create_table_from_df", [&] {
    naming_locked_file(self, [&] { create_table_body(self, table_name, df, keys); });
  });
}

py::bool_ exists(py::object self, py::object table_name) {
  ConnLease lease(self);
  bool found = table_exists(lease.con(), table_name);
  lease.release();
  return py::bool_(found);
}

void execute_all(py::handle cursor, std::initializer_list<std::string> statements) {
  for (const std::string& s : statements) cursor.attr("execute")(s);
}

void update_data_body(py::object self, py::object table_name, py::object data) {
  // Queued inserts of the same keys must land before the rows are replaced.
  self.attr("_commit")();
  std::string tmp = "table_" + py::str(vm::import("uuid").attr("uuid4")().attr("hex"))
                                   .cast<std::string>();
  const std::string q_table = quote_ident(table_name);
  const std::string q_index = quote_ident(self.attr("index_col"));
  const std::string q_tmp = quote_ident(py::str(tmp));

  ConnLease lease(self);
  py::object cursor = lease.con().attr("cursor")();
  auto drop_tmp = [&]() { cursor.attr("execute")("DROP TABLE IF EXISTS " + q_tmp); };
  try {
    self.attr("_add")(py::str(tmp), data, false);
    cursor.attr("execute")("BEGIN IMMEDIATE");
    try {
      execute_all(cursor, {"DELETE FROM " + q_table + " WHERE " + q_index + " IN (SELECT " +
                               q_index + " FROM " + q_tmp + ")",
                           "INSERT INTO " + q_table + " SELECT * FROM " + q_tmp, "COMMIT"});
    } catch (...) {
      try {
        if (truthy(lease.con().attr("in_transaction"))) cursor.attr("execute")("ROLLBACK");
      } catch (...) {
      }
      throw;
    }
  } catch (...) {
    try {
      drop_tmp();
      cursor.attr("close")();
    } catch (...) {
    }
    throw;
  }
  drop_tmp();
  cursor.attr("close")();
  lease.release();
}

void update_data(py::object self, py::object table_name, py::object data) {
  with_traceback("update_data", [&] {
    naming_locked_file(self, [&] { update_data_body(self, table_name, data); });
  });
}

// ---------------------------------------------------------------------------
// Writer executor and its errors.

void init_async_executor(py::object self) {
  if (!truthy(self.attr("async_save"))) return;
  py::object old = py::getattr(self, "_async_executor", py::none());
  if (!old.is_none()) {
    old.attr("shutdown")("wait"_a = true);
    self.attr("_writer_pending") = py::int_(0);
    py::setattr(self, kLockedOutAttr, py::none());
    close_writer_connection(self);
  }
  // The new writer exists before a stored error is raised, so the next
  // append is accepted.
  self.attr("_async_executor") = global("DMThreadPoolExecutor")(
      "max_workers"_a = 1, "queue_maxsize"_a = self.attr("async_save_queue_maxsize"));
  if (!old.is_none()) self.attr("_check_transaction_errors")();
}

void handle_async_error(py::object self, py::object r) {
  if (!truthy(r)) return;
  py::object exc = r.attr("exception")();
  if (!exc.is_none()) self.attr("_async_error") = exc;
}

void check_transaction_errors(py::object self) {
  py::object err = py::getattr(self, "_async_error", py::none());
  if (err.is_none()) return;
  self.attr("_async_error") = py::none();
  reraise(err);
}

// ---------------------------------------------------------------------------
// Save and load.

// Whether two paths name one file: the files themselves when both exist,
// else their resolved forms.
bool same_file(py::handle a, py::handle b) {
  py::object os_path = vm::import("os.path");
  if (truthy(os_path.attr("exists")(a)) && truthy(os_path.attr("exists")(b)))
    return truthy(os_path.attr("samefile")(a, b));
  return truthy(a.attr("resolve")().attr("__eq__")(b.attr("resolve")()));
}

void backup(py::handle source, py::handle target) {
  source.attr("backup")(target);
  target.attr("commit")();
  source.attr("commit")();
}

void save(py::object self, py::object save_dir) {
  py::object db_file = Path(self.attr("db_file"));
  py::object dest_file = Path(save_dir).attr("__truediv__")(db_file.attr("name"));
  // Rows still queued belong in the copy.
  self.attr("_commit")();
  py::object connect_default = sqlite3().attr("connect");
  if (truthy(self.attr("in_memory"))) {
    py::object bk = connect_default(py::str(dest_file));
    closing(bk, [&] {
      ConnLease lease(self);
      backup(lease.con(), bk);
      lease.release();
    });
  } else if (!same_file(dest_file, db_file)) {
    ConnLease lease(self);
    if (truthy(self.attr("copy_using_sqlite_backup"))) {
      py::object bk = connect_default(py::str(dest_file));
      closing(bk, [&] { backup(lease.con(), bk); });
      lease.release();
    } else {
      // Fold the write-ahead log into the file before copying it alone.
      lease.con().attr("execute")("PRAGMA wal_checkpoint(TRUNCATE);");
      lease.release();
      vm::import("shutil").attr("copy")(db_file, dest_file);
    }
  }
  self.attr("_db_file_bk") = dest_file.attr("name");
}

void get_params(py::object self, py::object results) {
  py::object bk = py::getattr(self, "_db_file_bk", py::none());
  if (truthy(bk)) {
    results["db_file"] = bk;
    results["in_memory"] = false;
  }
  vm::data::put_serialized_seq_granularity(self, results);
}

// A saved database file that SQLite cannot read, that holds no table, or
// that lacks the dataset table its schema names (the storage of another
// save), is refused with one ValueError naming it.
void check_database(py::handle saved, py::object table) {
  std::string why;
  // Opened as immutable: reading it leaves nothing beside it in the saved
  // directory.
  py::object uri = saved.attr("resolve")().attr("as_uri")() + py::str("?immutable=1");
  py::object con = sqlite3().attr("connect")(uri, "uri"_a = true);
  try {
    py::object rows = con.attr("execute")("SELECT count(*) FROM sqlite_master WHERE type = 'table'").attr("fetchone")();
    if (py::int_(py::tuple(rows)[0]).cast<long long>() == 0) {
      why = "it holds no table";
    } else if (vm::is_exact_str(table)) {
      py::object found = con.attr("execute")("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                                             py::make_tuple(table)).attr("fetchone")();
      if (py::int_(py::tuple(found)[0]).cast<long long>() == 0)
        why = "it holds no table " + vm::repr(table) + " of this save";
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(sqlite3().attr("DatabaseError"))) {
      con.attr("close")();
      throw;
    }
    why = std::string(py::str(e.value()));
  }
  con.attr("close")();
  if (!why.empty())
    vm::raise(PyExc_ValueError, "The saved SQLite storage file " + std::string(py::str(saved)) +
                                    " is damaged or foreign: " + why);
}

py::object load(py::object cls, py::object schema, py::object working_directory,
                py::object load_dir) {
  py::object saved = schema.attr("db_file");
  py::object name = Path(saved);
  // A name read from a saved directory stays inside it.
  py::tuple parts = name.attr("parts");
  std::string last = py::str(name.attr("name"));
  if (truthy(name.attr("is_absolute")()) || py::len(parts) != 1 || last.empty() || last == "." ||
      last == "..")
    vm::raise(PyExc_ValueError,
              "The saved db_file must be a bare file name inside the load directory, got " +
                  vm::repr(saved));
  py::object db_file = Path(load_dir).attr("__truediv__")(name);
  if (!truthy(db_file.attr("is_file")()))
    vm::raise(PyExc_FileNotFoundError,
              "Saved database file not found: " + py::str(db_file).cast<std::string>());
  py::object ds = vm::getattr_or_none(schema, "dataset_schema");
  check_database(db_file, ds.is_none() ? py::object(py::none()) : vm::getattr_or_none(ds, "table_name"));
  py::object dest_file = Path(working_directory).attr("__truediv__")(db_file.attr("name"));
  if (!same_file(dest_file, db_file)) {
    dest_file.attr("parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    if (truthy(cls.attr("copy_using_sqlite_backup"))) {
      py::object connect_default = sqlite3().attr("connect");
      py::object con = connect_default(py::str(db_file));
      closing(con, [&] {
        py::object bk = connect_default(py::str(dest_file));
        closing(bk, [&] { backup(con, bk); });
      });
    } else {
      vm::import("shutil").attr("copy")(db_file, dest_file);
    }
  }
  schema.attr("db_file") = py::str(dest_file);
  py::object dm = cls(schema, "working_directory"_a = working_directory);
  // The dataset table of a saved manager is this manager's own.
  py::list own;
  own.append(schema.attr("dataset_schema").attr("table_name"));
  dm.attr("_own_tables") = own;
  return dm;
}

}  // namespace

py::tuple sqlite_probe() { return probe_library(); }

long long max_query_variables(const std::string& version) {
  // Compared as texts, character by character.
  return version < std::string("3.32.0") ? 999 : 100000;
}

py::object define_sqlite(py::module_& m, py::object base) {
  py::tuple probe = probe_library();
  const std::string version = py::str(probe[0]);
  long long limit = probe[1].is_none() ? documented_variable_limit(version)
                                       : py::int_(probe[1]).cast<long long>();

  g_insert_method = py::cpp_function(&insert_method, py::name("insert_method"),
                                     py::arg("table_obj"), py::arg("conn"), py::arg("keys"),
                                     py::arg("data_iter"))
                        .release()
                        .ptr();

  vm::ClassBuilder cb(m, "DataManagerSqlite", py::make_tuple(base),
                      "SQL data manager over an SQLite database in a file or in memory, with "
                      "one writer thread for appends.\n\n"
                      "A statement that finds the database locked by another connection (another "
                      "process, say) waits at most `connection_timeout` seconds (1800 by default; "
                      "set it on the class or on a manager), then sqlite3.OperationalError naming the "
                      "database file goes to the caller: a queued append's error is raised at the "
                      "manager's next write or commit.");
  auto ref = cb.ref();
  cb.attr("schema_cls", global("DMSchemaSqlite"));
  cb.attr("MAX_QUERY_VARIABLES_NUMBER", py::int_(max_query_variables(version)));
  cb.attr("MAX_COLUMNS", py::int_(1000));
  cb.attr("copy_using_sqlite_backup", py::bool_(true));
  cb.attr("async_save", py::bool_(true));
  cb.attr("async_save_queue_maxsize", py::int_(10));
  // Seconds a statement waits for another connection's lock; then the
  // locking error goes to the caller (set on the class or a manager).
  cb.attr("connection_timeout", py::int_(1800));

  cb.def_init(
      [ref](py::object self, py::object schema, py::kwargs kwargs) {
        vm::super(ref->get(), self).attr("__init__")(schema, **kwargs);
        self.attr("_db_file_bk") = py::none();
        self.attr("_async_executor") = py::none();
        self.attr("_log_keeper") = py::none();
        self.attr("_writer_connection") = py::none();
        self.attr("_writer_pending") = py::int_(0);
        self.attr("_writer_group") = py::int_(0);
        self.attr("_connection_lock") = vm::import("threading").attr("RLock")();
        self.attr("_init_async_executor")();
        if (truthy(self.attr("in_memory"))) self.attr("_connector") = self.attr("_connect")();
        self.attr("tran_lock") = vm::import("threading").attr("RLock")();
        self.attr("_async_error") = py::none();
      },
      py::arg("schema") = py::none());
  cb.def_staticmethod("sql_version", []() { return global("sqlite_version")(); },
                      "The version of the SQLite library.");
  cb.def_property(
      "connector",
      [](py::object self) -> py::object {
        py::object c = py::getattr(self, "_connector", py::none());
        if (!c.is_none()) return c;
        return self.attr("_connect")();
      },
      [](py::object self, py::object v) { self.attr("_connector") = v; });
  cb.def_property(
      "db_file", [](py::object self) { return self.attr("schema").attr("db_file"); },
      [](py::object self, py::object v) {
        self.attr("schema").attr("db_file") =
            truthy(v) ? py::object(py::str(v)) : py::object(py::none());
      });
  cb.def_property_readonly("in_memory",
                           [](py::object self) { return self.attr("schema").attr("in_memory"); });

  py::object transaction = global("transaction");
  // A wrong call names the method as it would on a Python class.
  auto method = [](py::cpp_function f, const char* name) {
    return vm::face(f, name, std::string("DataManagerSqlite.") + name, "self");
  };
  cb.raw("create_table_from_df",
         transaction(method(py::cpp_function(&create_table_from_df, py::name("create_table_from_df"),
                                             py::arg("self"), py::arg("table_name"), py::arg("df"),
                                             py::arg("keys") = py::none(),
                                             "Creates the table for a data frame's columns."),
                            "create_table_from_df")));
  cb.def("exists", &exists, py::arg("table_name"), "True when the database holds the table.");
  cb.raw("add", transaction(method(py::cpp_function(&add, py::name("add"), py::arg("self"),
                                                    py::arg("table_name"), py::arg("data"),
                                                    py::arg("index") = true, py::kw_only(),
                                                    py::arg("async_mode") = false,
                                                    "Writes the rows of a data frame to a table (on the writer thread with async_mode)."),
                                   "add")));
  cb.def("_add", &add_now, py::arg("table_name"), py::arg("data"), py::arg("index") = true);
  cb.def("_add_queued", &add_queued, py::arg("table_name"), py::arg("data"),
         py::arg("index") = true);
  cb.def("_commit", [](py::object self) { self.attr("_init_async_executor")(); });
  cb.raw("update_data",
         transaction(method(py::cpp_function(&update_data, py::name("update_data"), py::arg("self"),
                                             py::arg("table_name"), py::arg("data"),
                                             "Updates the stored rows of a table from a data frame."),
                            "update_data")));
  cb.def("_save", &save, py::arg("save_dir"));
  cb.def_classmethod("_load", &load, py::arg("schema"), py::arg("working_directory"),
                     py::arg("load_dir"));
  cb.def("_init_async_executor", &init_async_executor);
  cb.def("_handle_async_error", &handle_async_error, py::arg("r"));
  cb.def("_check_transaction_errors", &check_transaction_errors);
  cb.def("_get_params", &get_params, py::arg("results"));
  cb.def("_connect", &connect);
  cb.def("_get_connection", [](py::object self) -> py::object {
    if (!truthy(self.attr("in_memory"))) return self.attr("_connect")();
    return self.attr("_connector");
  });
  cb.def("_close", [](py::object self) {
    self.attr("_commit")();
    close_log_keeper(self);
  });
  py::object cls = cb.finish();
  set_sqlite_probe(cls, limit);
  return cls;
}

}  // namespace vm::sql

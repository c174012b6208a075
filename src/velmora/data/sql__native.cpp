// Native appends of numeric rows to SQLite.
//
// The binding turns every cell into a Python object and binds it with the
// GIL held; for numeric frames the writer instead prepares the one-row
// INSERT once and binds doubles, 64-bit integers and NULLs straight from the
// column buffers, stepping through the rows with the GIL released.
//
// It uses the binding's own connection handle rather than a connection of
// its own: the rows go into a transaction of that very connection (begun and
// committed through the handle, or the one the caller opened), under the
// same locks and busy timeout, so the binding sees the same transaction
// state and readers the same rows; and an in-memory database, private to
// its one connection, is reachable at all. The handle is read from the connection object and
// checked before each use: its file name must be the manager's database file
// and a connection setting changed through it must read back changed
// through the binding.
// The library functions are looked up in the binding's extension module
// itself, so they are those of the one library instance the binding uses
// (linked dynamically or statically); when any is missing, the binding
// writes.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>

#include "sql__common.hpp"

#if defined(__unix__) || defined(__APPLE__)
#include <dlfcn.h>
#define VM_SQL_NATIVE 1
#endif

namespace vm::sql {

namespace {

// The library's C interface, as far as the writer uses it.
struct Db;
struct Stmt;
constexpr int kOk = 0;
constexpr int kRow = 100;
constexpr int kDone = 101;
constexpr int kVariableNumber = 9;       // the library's bound-value limit
constexpr Py_ssize_t kRowsPerStatement = 32;

struct Library {
  int (*prepare_v2)(Db*, const char*, int, Stmt**, const char**) = nullptr;
  int (*bind_double)(Stmt*, int, double) = nullptr;
  int (*bind_int64)(Stmt*, int, long long) = nullptr;
  int (*bind_null)(Stmt*, int) = nullptr;
  int (*bind_text)(Stmt*, int, const char*, int, void (*)(void*)) = nullptr;
  int (*bind_parameter_count)(Stmt*) = nullptr;
  int (*step)(Stmt*) = nullptr;
  int (*reset)(Stmt*) = nullptr;
  int (*finalize)(Stmt*) = nullptr;
  const char* (*errmsg)(Db*) = nullptr;
  int (*extended_errcode)(Db*) = nullptr;
  int (*get_autocommit)(Db*) = nullptr;
  const char* (*db_filename)(Db*, const char*) = nullptr;
  long long (*last_insert_rowid)(Db*) = nullptr;
  void (*set_last_insert_rowid)(Db*, long long) = nullptr;
  const char* (*libversion)() = nullptr;
  int (*threadsafe)() = nullptr;
  int (*limit)(Db*, int, int) = nullptr;
  bool ok = false;
};

std::atomic<long long> g_native_rows{0};

#ifdef VM_SQL_NATIVE
template <typename F>
bool resolve(void* handle, const char* name, F& fn) {
  void* p = dlsym(handle, name);
  fn = reinterpret_cast<F>(p);
  return p != nullptr;
}
#endif

// The functions of the binding's library, resolved once. Called with the
// GIL held; the imports may hand it over, so a second caller meanwhile finds
// the functions not ready yet and lets the binding write.
const Library& library() {
  static Library lib;
  static bool started = false;
  if (started) return lib;
  started = true;
#ifdef VM_SQL_NATIVE
  std::string file;
  std::string version;
  try {
    version = py::str(vm::import("sqlite3").attr("sqlite_version"));
    file = py::str(vm::import("_sqlite3").attr("__file__"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return lib;
  }
  // Already loaded by the binding: NOLOAD opens no second copy.
  void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return lib;
  Library found;
  bool all = resolve(h, "sqlite3_prepare_v2", found.prepare_v2) &&
             resolve(h, "sqlite3_bind_double", found.bind_double) &&
             resolve(h, "sqlite3_bind_int64", found.bind_int64) &&
             resolve(h, "sqlite3_bind_null", found.bind_null) &&
             resolve(h, "sqlite3_bind_text", found.bind_text) &&
             resolve(h, "sqlite3_bind_parameter_count", found.bind_parameter_count) &&
             resolve(h, "sqlite3_step", found.step) && resolve(h, "sqlite3_reset", found.reset) &&
             resolve(h, "sqlite3_finalize", found.finalize) &&
             resolve(h, "sqlite3_errmsg", found.errmsg) &&
             resolve(h, "sqlite3_extended_errcode", found.extended_errcode) &&
             resolve(h, "sqlite3_get_autocommit", found.get_autocommit) &&
             resolve(h, "sqlite3_db_filename", found.db_filename) &&
             resolve(h, "sqlite3_last_insert_rowid", found.last_insert_rowid) &&
             resolve(h, "sqlite3_set_last_insert_rowid", found.set_last_insert_rowid) &&
             resolve(h, "sqlite3_libversion", found.libversion) &&
             resolve(h, "sqlite3_threadsafe", found.threadsafe) &&
             resolve(h, "sqlite3_limit", found.limit);
  // The handle stays open: the binding keeps the library loaded anyway.
  found.ok = all && found.threadsafe() != 0 && version == found.libversion();
  lib = found;
#endif
  return lib;
}

std::string real_path(const std::string& p) {
  return py::str(vm::import("os.path").attr("realpath")(p));
}

// The exception the binding raises for an error code of the library.
PyObject* error_class(int code) {
  const char* name = "DatabaseError";
  switch (code & 0xff) {
    case 2: case 12: name = "InternalError"; break;               // INTERNAL, NOTFOUND
    case 7: return PyExc_MemoryError;                             // NOMEM
    case 1: case 3: case 4: case 5: case 6: case 8: case 9:       // ERROR .. INTERRUPT
    case 10: case 13: case 14: case 15: case 16: case 17:         // IOERR .. SCHEMA
      name = "OperationalError";
      break;
    case 18: name = "DataError"; break;                           // TOOBIG
    case 19: case 20: name = "IntegrityError"; break;             // CONSTRAINT, MISMATCH
    case 21: case 25: name = "InterfaceError"; break;             // MISUSE, RANGE
    default: break;
  }
  return vm::import("sqlite3").attr(name).ptr();
}

}  // namespace

void* native_connection(py::handle self, py::handle con) {
  if (!truthy(global("_native_sqlite_writes"))) return nullptr;
  const Library& lib = library();
  if (!lib.ok) return nullptr;
  py::object con_type = vm::import("sqlite3").attr("Connection");
  if (PyObject_IsInstance(con.ptr(), con_type.ptr()) != 1) {
    PyErr_Clear();
    return nullptr;
  }
  // The connection object starts with the library handle.
  if (reinterpret_cast<PyTypeObject*>(con_type.ptr())->tp_basicsize <
      static_cast<Py_ssize_t>(sizeof(PyObject) + sizeof(void*)))
    return nullptr;
  Db* db = *reinterpret_cast<Db**>(reinterpret_cast<char*>(con.ptr()) + sizeof(PyObject));
  if (!db) return nullptr;

  const char* name = lib.db_filename(db, "main");
  const std::string got = name && name[0] ? real_path(name) : std::string();
  std::string want;
  if (!truthy(self.attr("in_memory"))) {
    py::object f = self.attr("db_file");
    if (!truthy(f)) return nullptr;
    want = real_path(py::str(f));
  }
  if (got != want) return nullptr;

  // A value set through the handle must be what the binding's connection
  // reports; the old value is put back. The binding reads a connection
  // limit without handing the GIL over; older bindings without it are asked
  // with a query.
  if (py::hasattr(con, "getlimit")) {
    constexpr int kLikePatternLength = 8;
    const int old = lib.limit(db, kLikePatternLength, -1);
    if (old < 2) return nullptr;
    lib.limit(db, kLikePatternLength, old - 1);
    long long seen = -1;
    try {
      seen = py::int_(con.attr("getlimit")(kLikePatternLength)).cast<long long>();
    } catch (py::error_already_set& e) {
      lib.limit(db, kLikePatternLength, old);
      if (!e.matches(PyExc_Exception)) throw;
      return nullptr;
    }
    lib.limit(db, kLikePatternLength, old);
    return seen == old - 1 ? db : nullptr;
  }
  const long long old = lib.last_insert_rowid(db);
  const long long probe = old == 0x5eed5eedLL ? 0x5eed5eefLL : 0x5eed5eedLL;
  lib.set_last_insert_rowid(db, probe);
  long long seen = 0;
  try {
    py::object row = con.attr("execute")("SELECT last_insert_rowid()").attr("fetchone")();
    seen = py::int_(py::tuple(row)[0]).cast<long long>();
  } catch (py::error_already_set& e) {
    lib.set_last_insert_rowid(db, old);
    if (!e.matches(PyExc_Exception)) throw;
    return nullptr;
  }
  lib.set_last_insert_rowid(db, old);
  return seen == probe ? db : nullptr;
}

bool numeric_columns(const std::vector<RowColumn>& cols) {
  for (const RowColumn& c : cols)
    if (c.kind == CellKind::Object) return false;
  return true;
}

namespace {

// A failure of the library: its code and message, read at once.
struct Failure {
  int code = kOk;
  std::string message;
  bool failed() const { return code != kOk; }
};

Failure failure_of(const Library& lib, Db* db) {
  Failure f;
  f.code = lib.extended_errcode(db);
  if (f.code == kOk) f.code = 1;  // reported without a code: a generic error
  f.message = lib.errmsg(db);
  return f;
}

// Runs one statement without parameters (GIL released).
Failure run_statement(const Library& lib, Db* db, const char* sql) {
  Stmt* stmt = nullptr;
  Failure f;
  if (lib.prepare_v2(db, sql, -1, &stmt, nullptr) != kOk || !stmt) {
    f = failure_of(lib, db);
  } else {
    const int rc = lib.step(stmt);
    if (rc != kDone && rc != kRow) f = failure_of(lib, db);
  }
  if (stmt) lib.finalize(stmt);
  return f;
}

// Raises the exception the binding raises for `f`.
[[noreturn]] void raise_failure(const Failure& f) {
  py::object err = py::reinterpret_borrow<py::object>(error_class(f.code))(f.message);
  if (py::hasattr(err, "__dict__")) err.attr("sqlite_errorcode") = f.code;
  reraise(err);
}

}  // namespace

// Whether the database holds the table (GIL released); false also when the
// library cannot tell, so the binding's road decides.
bool has_table(const Library& lib, Db* db, const std::string& table) {
  Stmt* stmt = nullptr;
  bool found = false;
  if (lib.prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' AND name=?", -1,
                     &stmt, nullptr) == kOk &&
      stmt) {
    // A copy of the text is bound (the library's "transient" destructor).
    auto transient = reinterpret_cast<void (*)(void*)>(static_cast<intptr_t>(-1));
    if (lib.bind_text(stmt, 1, table.data(), static_cast<int>(table.size()), transient) == kOk)
      found = lib.step(stmt) == kRow;
  }
  if (stmt) lib.finalize(stmt);
  return found;
}

bool insert_natively(void* handle, py::handle con, py::handle cursor, const std::string& table,
                     const std::string& sql, const std::vector<RowColumn>& cols, Py_ssize_t n) {
  const Library& lib = library();
  Db* db = static_cast<Db*>(handle);
  const int m = static_cast<int>(cols.size());
  // One transaction of its own unless the caller opened one; its BEGIN and
  // COMMIT run in the same section as the rows, so the writer takes the GIL
  // back once per append rather than once per statement.
  const bool own_tx = !truthy(con.attr("in_transaction"));
  Py_ssize_t done = 0;  // rows stepped (stored or skipped as stored keys)
  bool stmt_ok = false;
  Failure begin, step, commit;
  bool tx_lost = false;
  // Full groups of rows go in through one statement of several rows, which
  // the library runs with one cursor and one program start for all of them.
  const int var_limit = lib.limit(db, kVariableNumber, -1);
  const Py_ssize_t k =
      m > 0 ? std::min<Py_ssize_t>(kRowsPerStatement, std::max(1, var_limit) / m) : 1;
  std::string multi_sql;
  if (k > 1 && n >= k) {
    // "... VALUES (?,...)" with its group of markers k times.
    const size_t open = sql.rfind(" VALUES (");
    if (open != std::string::npos) {
      const std::string group = sql.substr(open + 8);
      multi_sql = sql.substr(0, open + 8);
      for (Py_ssize_t i = 0; i < k; ++i) {
        if (i) multi_sql += ',';
        multi_sql += group;
      }
    }
  }
  {
    py::gil_scoped_release nogil;
    if (!table.empty() && !has_table(lib, db, table)) return false;
    if (own_tx) begin = run_statement(lib, db, "BEGIN IMMEDIATE");
    // Binds row r at parameter `first` on; a failure code for a value the
    // binding refuses.
    auto bind_row = [&](Stmt* st, Py_ssize_t r, int first) {
      int rc = kOk;
      for (int c = 0; c < m && rc == kOk; ++c) {
        const RowColumn& x = cols[static_cast<size_t>(c)];
        const int at = first + c + 1;
        switch (x.kind) {
          case CellKind::Float: {
            const double d = static_cast<const double*>(x.data)[r];
            rc = std::isnan(d) ? lib.bind_null(st, at) : lib.bind_double(st, at, d);
            break;
          }
          case CellKind::Int:
            rc = lib.bind_int64(st, at, static_cast<const int64_t*>(x.data)[r]);
            break;
          case CellKind::UInt: {
            const uint64_t u = static_cast<const uint64_t*>(x.data)[r];
            // Beyond 64-bit signed: the binding refuses the row.
            if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) rc = -1;
            else rc = lib.bind_int64(st, at, static_cast<long long>(u));
            break;
          }
          case CellKind::Bool:
            rc = lib.bind_int64(st, at, static_cast<const bool*>(x.data)[r] ? 1 : 0);
            break;
          case CellKind::Object:
            rc = -1;
            break;
        }
      }
      return rc;
    };
    Stmt* stmt = nullptr;
    Stmt* multi = nullptr;
    if (!begin.failed() &&
        lib.prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()) + 1, &stmt, nullptr) ==
            kOk &&
        stmt && lib.bind_parameter_count(stmt) == m) {
      stmt_ok = true;
      if (!multi_sql.empty() &&
          (lib.prepare_v2(db, multi_sql.c_str(), static_cast<int>(multi_sql.size()) + 1, &multi,
                          nullptr) != kOk ||
           !multi || lib.bind_parameter_count(multi) != static_cast<int>(k) * m)) {
        if (multi) lib.finalize(multi);
        multi = nullptr;  // one row per statement then
      }
      bool stopped = false;
      while (done < n && !stopped) {
        Py_ssize_t until = n;
        if (multi && n - done >= k) {
          int rc = kOk;
          for (Py_ssize_t i = 0; i < k && rc == kOk; ++i)
            rc = bind_row(multi, done + i, static_cast<int>(i) * m);
          if (rc == kOk) {
            rc = lib.step(multi);
            if (rc == kDone || rc == kRow) {
              lib.reset(multi);
              done += k;
              continue;
            }
            if (lib.get_autocommit(db) != 0) {
              // The library ended the whole transaction.
              step = failure_of(lib, db);
              tx_lost = true;
              lib.reset(multi);
              break;
            }
            lib.reset(multi);
          }
          // The library undid the statement: its rows go in one by one, so
          // the rows before the refused one stay and that one fails as the
          // binding fails it.
          until = done + k;
        }
        for (; done < until; ++done) {
          int rc = bind_row(stmt, done, 0);
          if (rc != kOk) {
            stopped = true;
            break;
          }
          rc = lib.step(stmt);
          if (rc != kDone && rc != kRow) {
            step = failure_of(lib, db);
            tx_lost = lib.get_autocommit(db) != 0;
            lib.reset(stmt);
            stopped = true;
            break;
          }
          lib.reset(stmt);
        }
      }
    }
    if (multi) lib.finalize(multi);
    if (stmt) lib.finalize(stmt);
    if (own_tx && !begin.failed() && stmt_ok && done == n) {
      commit = run_statement(lib, db, "COMMIT");
      // As the binding's road: a failed COMMIT is tried once more.
      if (commit.failed() && lib.get_autocommit(db) == 0) run_statement(lib, db, "COMMIT");
    }
  }
  g_native_rows.fetch_add(done, std::memory_order_relaxed);
  if (begin.failed()) raise_failure(begin);
  if (stmt_ok && done == n) {
    if (commit.failed()) raise_failure(commit);
    return true;
  }
  // The library ended the transaction: the rows before are gone, as with
  // the binding, and nothing more is written.
  if (tx_lost) raise_failure(step);
  // The binding writes the rows left (all of them when the statement could
  // not be prepared), so a failing row raises there exactly what it raises
  // on the binding's road; the rows before it stay, committed.
  committing(con, cursor, own_tx, [&] { cursor.attr("executemany")(py::str(sql), column_rows(cols, n, 1, done)); });
  return true;
}

long long native_rows_written() { return g_native_rows.load(); }

}  // namespace vm::sql

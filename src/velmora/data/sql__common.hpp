// Declarations shared by the translation units of velmora.data.sql.
//
// sql.cpp defines the module, the generic SQL data manager DataManagerSql and
// the SQLite version probe; sql__sqlite.cpp adds DataManagerSqlite (its
// connections, writer thread, updates, save and load); sql__rows.cpp turns
// fetched rows into data frames and data frames into rows to insert.
#pragma once

#include <string>
#include <vector>

#include "interop/closing.hpp"
#include "interop/interop.hpp"

namespace vm::sql {

// ---------------------------------------------------------------------------
// Module namespace: names the module binds (`user_warning`,
// `align_arrays_by_key`, ...) are looked up there at each call, so a rebinding
// on the module (a test's monkeypatch) takes effect.
void set_module(py::module_ m);
using vm::global;  // names of this module, looked up at call time

using vm::truthy;

[[noreturn]] inline void raise_not_implemented() {
  PyErr_SetNone(PyExc_NotImplementedError);
  throw py::error_already_set();
}

using vm::close_quietly;
using vm::closing;

inline py::object np() { return vm::import("numpy"); }
inline py::object pd() { return vm::import("pandas"); }
inline py::object pandas_sql(const char* name) { return vm::import("pandas.io.sql").attr(name); }
inline py::object common(const char* name) {
  return vm::import("velmora.data.common").attr(name);
}

// An identifier (table or column name) quoted for a statement: inside double
// quotes, every double quote of the name doubled. Names are never pasted
// into a statement any other way.
std::string quote_ident(py::handle name);

// Adds an entry naming `where` to the traceback of the pending Python error.
void add_traceback_entry(const char* where);

// Raises the exception object `err` again, keeping its traceback.
[[noreturn]] void reraise(py::handle err);

// Runs `body`; a Python error leaving it gets a traceback entry naming
// `where` (errors raised by the binding straight into C++ carry none, and
// callers such as context managers expect one).
template <typename F>
auto with_traceback(const char* where, F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (py::error_already_set& e) {
    e.restore();
    add_traceback_entry(where);
    throw py::error_already_set();
  }
}

// ---------------------------------------------------------------------------
// Connections.
//
// A lease on the connection an operation uses, from `_get_connection()`. A
// connection that the manager keeps (`_connector`) is shared: when the
// manager has a `_connection_lock` (the in-memory SQLite database, whose one
// connection the writer thread uses too) the lease holds it. Any other
// connection was opened for this operation and is closed when the lease ends.
class ConnLease {
 public:
  explicit ConnLease(py::handle manager);
  ~ConnLease();
  ConnLease(const ConnLease&) = delete;
  ConnLease& operator=(const ConnLease&) = delete;

  const py::object& con() const { return con_; }
  // Ends the lease now (errors of closing propagate).
  void release();

 private:
  py::object con_;
  py::object lock_;
  bool owned_ = false;
  bool done_ = false;
};

// The largest number of values one statement of this manager may bind, or
// None for no limit: the class constant `MAX_QUERY_VARIABLES_NUMBER`, bounded
// by the SQLite connection limit where the connection is an SQLite one.
py::object variable_limit(py::handle manager);
void set_sqlite_probe(py::object sqlite_cls, long long variable_limit);

// `indices` as a one-dimensional numpy array (iterables are listed first).
py::object as_index_array(py::handle indices);

// ---------------------------------------------------------------------------
// Rows (sql__rows.cpp).

// A data frame of fetched rows (a list of row sequences) with the columns
// `names`. The column `index_name`, when not None, becomes the row labels;
// otherwise `labels` (None: default labels). Column types follow the rules
// of pandas' SQL reader: all-integer columns int64, numbers with gaps or
// floats float64, anything holding text or other objects object.
py::object rows_to_frame(const py::list& rows, const py::list& names, py::handle index_name,
                         py::handle labels);

// One column of a frame as its values are bound: a typed contiguous array
// (`data`) or, for object columns, the list of values with a missing mask.
enum class CellKind { Float, Int, UInt, Bool, Object };
struct RowColumn {
  CellKind kind = CellKind::Object;
  py::object values;   // typed contiguous array, or the object list
  py::object missing;  // object columns: isna mask
  const void* data = nullptr;
  const bool* missing_data = nullptr;
  PyObject* list = nullptr;
};

// The columns of `frame` in the order of a row (the index first when
// `with_index`); false for column types the fast paths do not cover
// (date-times, extension types, multi-level indexes).
bool frame_columns(py::handle frame, bool with_index, std::vector<RowColumn>& cols);

// The rows `start`.. of `cols` (n rows) as `frame_rows` gives them.
py::object column_rows(const std::vector<RowColumn>& cols, Py_ssize_t n,
                       Py_ssize_t rows_per_tuple = 1, Py_ssize_t start = 0);

// The rows of `frame` as a list of tuples ready to bind (the frame's index
// first when `with_index`), missing values as None, as pandas' SQL writer
// hands them over. With `rows_per_tuple` above 1, each tuple holds the
// values of that many consecutive rows one after the other (the last one
// fewer), for a statement inserting several rows. Returns None for frames
// with column types this fast path does not cover (date-times, extension
// types, multi-level indexes).
py::object frame_rows(py::handle frame, bool with_index, Py_ssize_t rows_per_tuple = 1);

// The number of values in one row of `frame_rows(frame, with_index)`.
Py_ssize_t frame_row_width(py::handle frame, bool with_index);

// ---------------------------------------------------------------------------
// Native appends (sql__native.cpp).

// The library handle of the binding's connection `con` of the SQLite manager
// `self`, checked to belong to that connection; nullptr when the native road
// is not available (the binding writes then).
void* native_connection(py::handle self, py::handle con);

// Whether every column binds as a number or NULL.
bool numeric_columns(const std::vector<RowColumn>& cols);

// Inserts the `n` rows of `cols` with `sql` (a one-row INSERT) through `db`,
// the handle of the binding's connection `con` (used through `cursor`), with
// the GIL released: one transaction (unless the caller opened one), as
// the binding's road writes it. Rows from one the library refuses on are
// handed to the binding, which raises its own error for it; the rows before
// stay. With a `table` name given, nothing is done and false returned when
// the database lacks that table.
bool insert_natively(void* db, py::handle con, py::handle cursor, const std::string& table,
                     const std::string& sql, const std::vector<RowColumn>& cols, Py_ssize_t n);

// Runs `body` in an append transaction of `con` (written through `cursor`),
// which the caller opened when `own_tx`: then committed at the end, and also when
// `body` fails, so the rows stored before the failure stay.
template <typename F>
void committing(py::handle con, py::handle cursor, bool own_tx, F&& body) {
  try {
    body();
    if (own_tx) cursor.attr("execute")("COMMIT");
  } catch (...) {
    if (own_tx) {
      try {
        if (truthy(con.attr("in_transaction"))) cursor.attr("execute")("COMMIT");
      } catch (...) {
      }
    }
    throw;
  }
}

// Rows stepped natively since the module was loaded.
long long native_rows_written();

// Whether each value of `values` occurs in `keys` (a bool array).
py::object membership_mask(py::handle values, py::handle keys);

}  // namespace vm::sql

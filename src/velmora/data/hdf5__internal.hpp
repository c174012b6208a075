// Declarations shared by the translation units of velmora.data.hdf5.
//
// hdf5.cpp defines the module, the class frame of DataManagerHDF5 and the
// write path; hdf5__read.cpp the row-index mapping, removed rows, reads and
// in-place replacement; hdf5__life.cpp buffer clearing, parameters, save and
// load; hdf5__writer.cpp the writer thread of queued node saves. Methods
// reach one another through `self.attr(...)`, so subclasses and tests can
// override any of them.
#pragma once

#include <string>
#include <utility>

#include "interop/closing.hpp"
#include "interop/interop.hpp"

namespace vm::h5 {

// ---------------------------------------------------------------------------
// Registration of the members of the other units (called before finish()).

void add_read_members(vm::ClassBuilder& cb, py::module_& m);
void add_life_members(vm::ClassBuilder& cb, py::module_& m);

// ---------------------------------------------------------------------------
// One re-entrant lock, process wide, serialises every operation on an HDF5
// storage file: HDF5 handles of one file must not be opened for writing
// while another thread reads it, and node saves and reads of a parallel build
// overlap. Created at module import (a lock only: no thread, no file).

PyObject* storage_lock();

// Queued node saves (hdf5__writer.cpp). Every taking of the storage lock but
// the writer's own and nested ones first waits until the saves queued before
// it are written.
void wait_for_writer();
PyObject* drained_storage_lock();
void enter_storage_lock();
void leave_storage_lock();
// Raises the first failure of a queued save of the manager (once), after the
// saves queued so far are written when `wait` is set.
void raise_writer_error(py::handle self, bool wait = true);
// Hands a node save (rows already selected) to the writer thread; false
// when the caller has to write it itself.
bool queue_save(py::object self, py::object ds, py::object node_id, py::object is_buffer);

struct Guard : vm::LockGuard {
  Guard() : vm::LockGuard(drained_storage_lock()) { enter_storage_lock(); }
  ~Guard() { leave_storage_lock(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
};

// After a storage call failed with `e`: a failure of the file or of the
// HDF5 library (an HDF5ExtError, an OSError, a write cut short; with
// `writing`, also an interrupt) marks the storage as possibly damaged, so
// that a save refuses it; an HDF5ExtError of a read is raised as a
// ValueError naming the file instead (a write raises the storage's own
// error). Returns normally when `e` is to be
// raised as it is.
void note_storage_failure(py::handle self, py::error_already_set& e, bool writing);
// Raises the ValueError of a save refused because a write to the storage
// failed earlier.
void check_no_failed_write(py::handle self);

// `fn` (a method) wrapped so that a failure of a queued save of its manager
// is raised before it runs, and a failure of the file is noted (above).
template <typename R, typename... A>
auto checked(R (*fn)(py::object, A...)) {
  return [fn](py::object self, A... a) -> R {
    raise_writer_error(self);
    try {
      return fn(self, std::move(a)...);
    } catch (py::error_already_set& e) {
      note_storage_failure(self, e, false);
      throw;
    }
  };
}

// For the methods that write the file (with `check_writer`, `checked`'s
// first step too): a failure is noted, and the error stays the storage's.
template <typename R, typename... A>
auto written(R (*fn)(py::object, A...), bool check_writer = false) {
  return [fn, check_writer](py::object self, A... a) -> R {
    if (check_writer) raise_writer_error(self);
    try {
      return fn(self, std::move(a)...);
    } catch (py::error_already_set& e) {
      note_storage_failure(self, e, true);
      throw;
    }
  };
}

// `fn` wrapped so that the whole call runs under the storage lock.
template <typename R, typename... A>
auto locked(R (*fn)(A...)) {
  return [fn](A... a) -> R {
    Guard g;
    return fn(std::move(a)...);
  };
}

// ---------------------------------------------------------------------------
// Node saves keep their PyTables write handle open for the next save of the
// same file. It is closed by every other opening of the file and by the
// calls below (commit, save, load: any file; close: the manager's own file).

void release_write_handle();
void release_write_handle_of(py::handle self);
// Closes the read-only handle that held reads share when it is open on the
// manager's file (hdf5__read.cpp).
void release_read_handle_of(py::handle self);

// Makes every missing directory above the manager's file.
void make_all_dirs(py::handle self);
// Raises the FileNotFoundError set in `_storage_lost` (a manager unpickled
// after the process that held its file removed it).
void check_storage_kept(py::handle self);

// ---------------------------------------------------------------------------
// An open PyTables file or pandas store, closed on every way out. close()
// reports errors of a regular close; the destructor (error paths) drops them.

struct Opened {
  py::object h;
  explicit Opened(py::object handle) : h(std::move(handle)) {}
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
  void close() {
    if (!h) return;
    py::object x = std::move(h);
    h = py::object();
    x.attr("close")();
  }
  ~Opened() {
    if (h) vm::close_quietly(h);
  }
  py::object operator->() const { return h; }
};

// ---------------------------------------------------------------------------
// Small helpers.

inline py::object np() { return vm::import("numpy"); }
inline py::object pd() { return vm::import("pandas"); }
inline py::object os_path() { return vm::import("os.path"); }

using vm::truthy;

inline std::string text(py::handle v) { return py::str(v).cast<std::string>(); }

inline py::object common(const char* name) {
  return vm::import("velmora.data.common").attr(name);
}

// `name in container` (groups of PyTables, pandas stores, dicts).
using vm::contains;

using vm::global;  // names of this module, looked up at call time

// The dtype of the target field, or None when no target or dtype is set.
inline py::object target_dtype(py::handle self) {
  py::object target = self.attr("data_params").attr("target");
  if (target.is_none()) return py::none();
  py::object dtype = target.attr("dtype");
  if (dtype.is_none()) return py::none();
  return dtype;
}

// `values` as a numpy array cast to `dtype` (unchanged when dtype is None).
inline py::object cast_to(py::handle values, py::handle dtype) {
  py::object arr = np().attr("asarray")(values);
  if (dtype.is_none()) return arr;
  return arr.attr("astype")(dtype);
}

// Rows of a dataset field at a boolean mask or positions (frames by position).
inline py::object take_rows(py::handle field, py::handle selector) {
  if (field.is_none()) return py::none();
  if (py::hasattr(field, "iloc")) return field.attr("iloc")[selector];
  return np().attr("asarray")(field)[selector];
}

// Index values as PyTables can keep them in an array: texts become UTF-8
// byte strings; everything else is passed on unchanged.
py::object storable_index(py::handle ind);
// Index values read from an array: byte strings back to texts.
py::object loaded_index(py::handle ind);

// Frame of a dataset (index values made the frame's index); a result without
// rows gets the dataset schema's columns.
py::object dataset_frame(py::handle self, py::handle data);

}  // namespace vm::h5

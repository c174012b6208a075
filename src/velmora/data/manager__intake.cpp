// Intake half of DataManagerBase: reading input files, initialisation from
// the first data frame or array dataset, the categorical feature positions,
// the sequence column, the lazy preprocessing stream, and the preprocessing
// of array and data-frame batches (boolean features included).
//
// Every other member is reached through `self.attr(...)`, so storage back
// ends and tests can override any step. Streams are single-pass iterators
// that do their work only when the consumer pulls the next item.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "interop/gil.hpp"
#include "interop/iterator.hpp"
#include "manager_internal.hpp"

namespace vm::dm {
namespace {

// ---------------------------------------------------------------------------
// Lazy streams: iterators of the interop helpers (interop/iterator.hpp),
// whose Python objects live in slots the garbage collector sees, so a stream
// kept on its own manager does not keep the pair alive for ever. Like a
// generator, a stream is finished once it has raised.

// Next item of a Python iterator, or an empty handle at its end.
py::object pull(py::handle it) { return vm::next_or_empty(it); }

// ---------------------------------------------------------------------------
// Small helpers.

py::object builtins_attr(const char* name) { return vm::builtins().attr(name); }

// Anything but a `str` gives false, so None, numbers and other objects are left to the caller's
// own test.
bool is_empty_text(py::handle v) { return is_str(v) && PyUnicode_GetLength(v.ptr()) == 0; }

// `first, second = value`, with the interpreter's messages on a wrong count.
std::pair<py::object, py::object> unpack2(py::handle value) {
  // Takes any iterable, not just a tuple: the two items are pulled one at a time, so nothing here
  // asks for a length.
  py::object it = py::iter(value);
  py::object a = pull(it);
  if (!a) vm::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got 0)");
  py::object b = pull(it);
  if (!b) vm::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got 1)");
  // A third pull is the one way to notice a surplus without a length. It consumes one more item
  // when `value` is itself an iterator.
  if (pull(it)) vm::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  return {a, b};
}

using vm::contains;

// Ascending list of the distinct values of both lists.
py::list sorted_union(py::handle a, py::handle b) {
  // Values must be hashable and comparable with one another. Positions [0, 2] and [2, 5] give [0,
  // 2, 5], and an empty input on either side leaves the other side's distinct values.
  py::set s;
  for (py::handle v : a) s.add(v);
  for (py::handle v : b) s.add(v);
  return builtins_attr("sorted")(s);
}

py::object column_at(py::handle matrix, py::handle position) {
  return matrix[py::make_tuple(py::slice(py::none(), py::none(), py::none()), position)];
}

// `obj.to_numpy()` where the object offers it, else its numpy form.
py::object values_of(py::handle obj) {
  if (py::hasattr(obj, "to_numpy")) return obj.attr("to_numpy")();
  return np().attr("asarray")(obj);
}

// `PySequence_Tuple` accepts any iterable and returns a new reference, hence the steal. A null
// result means a Python error is already set, which the throw carries on.
py::tuple as_tuple(py::handle seq) {
  PyObject* t = PySequence_Tuple(seq.ptr());
  if (!t) throw py::error_already_set();
  return py::reinterpret_steal<py::tuple>(t);
}

// A new list holding the items of `seq` (never the same list object).
py::list list_copy(py::handle seq) {
  // Callers append to the result or index it while the source, often an attribute of the data
  // parameters, must keep its own content.
  PyObject* l = PySequence_List(seq.ptr());
  if (!l) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(l);
}

// Fields not named here keep the defaults of the class; `preprocess` fills in the original frames
// later through `_replace`.
py::object new_dataset(py::handle ind, py::handle X, py::handle y, py::handle props) {
  return common("Dataset")("ind"_a = ind, "X"_a = X, "y"_a = y, "props"_a = props);
}

// The transform context of the data parameters, created when it is unset.
py::dict ensure_context(py::handle data_params) {
  py::object ctx = data_params.attr("transform_context");
  // Whatever is not a dict counts as unset. The new dict is stored back at once, so transforms
  // that run later share the same context.
  if (!PyDict_Check(ctx.ptr())) {
    ctx = py::dict();
    data_params.attr("transform_context") = ctx;
  }
  return py::reinterpret_borrow<py::dict>(ctx);
}

// A replacement index field continues the counter of the one it replaces, so
// generated index values stay unique over every initialisation of a manager.
void carry_index_counter(py::handle old_index, py::handle new_index) {
  // The counter is moved forward and not back: an old value of 500 replaces a fresh 0, while an
  // old 0 leaves a new 7 alone. Fields that do not both offer an exact integer `next_value` are
  // skipped without an error, since there is no counter to continue.
  if (old_index.is_none() || new_index.is_none()) return;
  if (!py::hasattr(old_index, "next_value") || !py::hasattr(new_index, "next_value")) return;
  py::object old_next = old_index.attr("next_value");
  py::object new_next = new_index.attr("next_value");
  if (!vm::is_exact_int(old_next) || !vm::is_exact_int(new_next)) return;
  if (old_next.cast<long long>() > new_next.cast<long long>())
    new_index.attr("next_value") = old_next;
}

// ---------------------------------------------------------------------------
// Reading input files.

py::object read_file(py::object file_path, py::object reader_f, py::object reader_kwargs,
                     py::object sort_by_name) {
  // The path argument and `reader_kwargs` are looked at during the call itself, so their errors
  // reach the caller here and not at the first pull. Reading starts with the first pull.
  py::object paths = py::iter(helpers("file_path_to_iterable")(file_path));
  vm::check_dict("reader_kwargs", reader_kwargs, /*allow_none=*/true);
  py::dict kwargs;
  // The stream works on a copy, so changes the caller makes to the dict between two pulls do not
  // alter how later files are read.
  if (!reader_kwargs.is_none() && py::len(reader_kwargs) > 0)
    kwargs = py::reinterpret_steal<py::dict>(PyDict_Copy(reader_kwargs.ptr()));
  if (reader_f.is_none()) reader_f = pd().attr("read_csv");

  // Three nested levels are kept as slots: paths, the files of the current path, and the chunks of
  // the current file. The remaining slots hold the reader and its settings.
  enum { kPaths, kFiles, kChunks, kReader, kKwargs, kSort, kSlots };
  py::object stream = vm::make_iterator(kSlots, [](vm::NativeIterator& s) -> py::object {
    for (;;) {
      // The innermost level is drained first, so the chunks of one file come out in order before
      // the next file is opened.
      if (s.has(kChunks)) {
        py::object chunk = pull(s.slot(kChunks));
        if (chunk) return chunk;
        // Dropping the finished chunk iterator lets this same pass go on to the next file.
        s.set(kChunks, py::none());
      }
      if (s.has(kFiles)) {
        py::object file = pull(s.slot(kFiles));
        if (file) {
          py::dict kwargs = s.slot(kKwargs);
          py::object result = s.slot(kReader)(file, **kwargs);
          // A result with `ndim` and `shape` is a whole frame and is handed out as it is. Anything
          // else is taken as an iterable of frames, such as pandas' reader object when a chunk
          // size is passed, and the loop turns to its first chunk.
          if (py::hasattr(result, "ndim") && py::hasattr(result, "shape")) return result;
          s.set(kChunks, py::iter(result));
          continue;
        }
        s.set(kFiles, py::none());
      }
      py::object path = pull(s.slot(kPaths));
      // An empty handle tells the iterator that the stream is over; it is reached when the chunks,
      // files and paths have all run out.
      if (!path) return py::object();
      // A path is expanded into its files when its turn comes, not at the start. A path without
      // files just moves the loop on to the next one.
      s.set(kFiles, py::iter(helpers("file_path_to_files")(path, "sort_by_name"_a =
                                                                    s.slot(kSort))));
    }
  });
  // The step function has no captures, so its inputs must be put into the slots before the stream
  // is handed out. Nothing has been pulled at this point.
  vm::NativeIterator& s = vm::iterator_of(stream);
  s.set(kPaths, paths);
  s.set(kReader, reader_f);
  s.set(kKwargs, kwargs);
  s.set(kSort, sort_by_name);
  return stream;
}

py::object get_file_n_columns(py::object self, py::object file_path, py::object reader_f,
                              py::object reader_kwargs, py::object reader_chunk_size_kw) {
  vm::check_dict("reader_kwargs", reader_kwargs);
  // The chunk size added below goes into this copy and not into the caller's dict.
  py::dict kwargs = py::reinterpret_steal<py::dict>(PyDict_Copy(reader_kwargs.ptr()));
  py::object name = reader_chunk_size_kw;
  if (!truthy(name)) name = helpers("resolve_reader_chunk_size_param_name")(reader_f);
  // Ten rows are enough to learn the number of columns. When the reader has no known chunk
  // parameter, its first result is used in whatever size it comes.
  if (truthy(name)) kwargs[name] = py::int_(10);
  py::object frames = self.attr("read_file")(file_path, "reader_f"_a = reader_f,
                                             "reader_kwargs"_a = kwargs);
  py::object first = pull(py::iter(frames));
  // With no frame at all the call ends in `StopIteration`, as Python's `next()` on an empty
  // iterator would.
  if (!first) throw py::stop_iteration();
  return first.attr("shape")[py::int_(1)];
}

// ---------------------------------------------------------------------------
// Categorical feature positions.

py::object calc_categorical_features(py::object self, py::object X, py::object data_params,
                                     py::object init_run) {
  // The result is the ascending union of three sources: the declared list, the features flagged as
  // categorical, and, when detection is on, the columns whose type says so. All three must be
  // brought to positions in the same matrix, the one without moved date-time columns, before they
  // are merged.
  py::object features = data_params.attr("features");
  py::object C = data_params.attr("categorical_features");
  py::object K = data_params_internal(self).attr("calculated_props_");
  py::list feature_list;
  if (!features.is_none()) feature_list = list_copy(features);
  Py_ssize_t n_features = static_cast<Py_ssize_t>(feature_list.size());

  // Declared list. Once date-time features have been moved to the
  // properties, the feature list holds the remaining features only: names
  // and flags already give positions among them, while declared positions
  // count in the raw feature matrix and are re-counted exactly once.
  py::object D = C;
  if (truthy(K) && truthy(C)) {
    // Names are matched against the remaining features, so the loop index is already the final
    // position and needs no re-count.
    py::list named;
    for (Py_ssize_t i = 0; i < n_features; ++i)
      if (contains(C, feature_list[i].attr("name"))) named.append(py::int_(i));
    py::list raw;
    // The raw width is the remaining features plus the moved columns: 3 remaining and 1 moved make
    // raw positions 0 to 3 the candidates. Going through this range also drops declared positions
    // that lie outside the matrix.
    Py_ssize_t raw_count = n_features + static_cast<Py_ssize_t>(py::len(K));
    for (Py_ssize_t r = 0; r < raw_count; ++r) {
      py::int_ rp(r);
      if (contains(C, rp)) raw.append(rp);
    }
    py::object recounted = data_utils("_update_col_indexes")(raw, K);
    D = sorted_union(named, recounted);
  }

  // Flagged features.
  py::list R;
  for (Py_ssize_t i = 0; i < n_features; ++i)
    if (truthy(vm::getattr_or_none(feature_list[i], "categorical"))) R.append(py::int_(i));

  // The declared list may hold positions or names, and its first item decides whether it is merged
  // as positions. Names are looked up either way: ["city"] with the features "age" and "city"
  // gives [1]. After the re-count above, the list holds positions.
  if (truthy(D) && py::len(D) > 0) {
    py::object first = D[py::int_(0)];
    if (vm::is_exact_int(first)) R = sorted_union(R, D);
    py::list by_name;
    for (Py_ssize_t i = 0; i < n_features; ++i)
      if (contains(D, feature_list[i].attr("name"))) by_name.append(py::int_(i));
    R = sorted_union(R, by_name);
  }

  // Detection needs at least one row. The positions it finds are added to the declared and flagged
  // ones and do not replace them.
  if (truthy(data_params.attr("detect_categorical")) && py::len(X) > 0) {
    py::object pandas = pd();
    py::list detected;
    // This is an exact type test, so an object that merely resembles a data frame takes the array
    // branch below.
    if (py::type::handle_of(X).is(pandas.attr("DataFrame"))) {
      py::object is_numeric = pandas.attr("api").attr("types").attr("is_numeric_dtype");
      py::object bool_type = builtins_attr("bool");
      py::object dtypes = X.attr("dtypes");
      Py_ssize_t n = static_cast<Py_ssize_t>(py::len(dtypes));
      py::object iloc = dtypes.attr("iloc");
      for (Py_ssize_t j = 0; j < n; ++j) {
        py::object dt = iloc[py::int_(j)];
        // Columns that are neither numeric nor boolean count as categorical, such as text or
        // object columns. Types are read by position because column labels may repeat or be
        // integers themselves.
        if (!truthy(is_numeric(dt)) && !rich_eq(dt, bool_type)) detected.append(py::int_(j));
      }
    } else {
      py::object A = X;
      // At initialisation from an array, X still holds the moved date-time columns. They are
      // deleted first so that detected positions count among the remaining features, like the
      // other two sources.
      if (truthy(K) && truthy(init_run)) A = np().attr("delete")(X, K, "axis"_a = 1);
      py::object quenfold = vm::import("velmora.data.quenfold");
      py::object types = quenfold.attr("_detect_types_numpy")(A);
      types = quenfold.attr("_find_categorical_types")(
          A, "feature_names"_a = py::none(), "feature_types"_a = types,
          "categorical_features"_a = py::none(), "categorical_threshold"_a = py::none());
      py::object cat_t = quenfold.attr("CAT_T");
      // The position is counted by hand because the detected types are read as a plain iterable,
      // one entry per column of `A`.
      Py_ssize_t j = 0;
      for (py::handle t : types) {
        if (rich_eq(t, cat_t)) detected.append(py::int_(j));
        ++j;
      }
    }
    R = sorted_union(R, detected);
  }
  return std::move(R);
}

// ---------------------------------------------------------------------------
// Sequence column.

void calc_seq_column_index(py::object self) {
  // Turns the user's `seq_column` description into a column position plus the list it counts in,
  // and stores both on the internal parameters. The description holds either a name, looked up in
  // the field lists, or a position under `id` or `prop_id`. Both preprocessing paths call this for
  // their batches, so it must give the same answer when repeated.
  py::object P = data_params(self);
  py::object I = data_params_internal(self);
  py::object S = P.attr("seq_column");
  if (S.is_none()) {
    // Without a sequence column just this field is reset and the other sequence fields keep what
    // they had, so `seq_column_` is the one to test first.
    I.attr("seq_column_") = py::none();
    return;
  }
  py::object get = S.attr("get");
  py::object name = get("name");
  py::object position = py::none();
  int location = 0;
  if (truthy(name)) {
    const char* lists[2] = {"features", "properties"};
    // Features are searched before properties, so a name present in both resolves to the feature.
    for (int loc = 0; loc < 2; ++loc) {
      location = loc;
      py::object fields = P.attr(lists[loc]);
      if (fields.is_none()) continue;
      py::list found;
      Py_ssize_t i = 0;
      for (py::handle f : fields) {
        if (rich_eq(f.attr("name"), name)) found.append(py::int_(i));
        ++i;
      }
      // An empty list is the mark for "searched but not found". It survives the loop when neither
      // list has the name and is caught by the test further down.
      position = found;
      if (py::len(found) > 0) {
        // When several fields share the name, the first one is used.
        position = found[py::int_(0)];
        break;
      }
    }
  } else {
    position = get("id");
    if (position.is_none()) position = get("prop_id");
    // A position under `id` counts in the raw feature matrix and has to follow the columns that
    // were moved away: once column 1 has moved, raw column 3 sits at 2. A position given by
    // `prop_id` alone counts among the properties and is used as it stands.
    location = contains(S, py::str("id")) ? 0 : 1;
    if (location == 0 && !position.is_none()) {
      py::list one;
      one.append(position);
      py::object recounted =
          data_utils("_update_col_indexes")(one, I.attr("calculated_props_"));
      // A position that is itself among the moved columns is not found.
      position = py::len(recounted) > 0 ? py::object(recounted[py::int_(0)])
                                        : py::object(py::list());
    }
  }
  // Position 0 is a valid answer, so the test looks for None and for the empty list instead of
  // asking whether the value is truthy.
  bool found = !position.is_none() &&
               !(PyList_Check(position.ptr()) && PyList_GET_SIZE(position.ptr()) == 0);
  if (!found)
    vm::raise(PyExc_ValueError,
              "`seq_column` " + std::string(py::str(S)) + " not found in dataset");
  // The state is written after the lookup has succeeded, so a column that cannot be found leaves
  // the earlier values in place.
  I.attr("seq_column_") = position;
  I.attr("seq_column_location_") = py::str(location == 0 ? "features" : "properties");
  I.attr("seq_granularity_") = get("granularity");
  I.attr("seq_datetime_format") = get("datetime_format");
  I.attr("seq_chunk_by") = get("chunk_by");
}

// ---------------------------------------------------------------------------
// Boolean features.

void record_bool_feature(py::handle internal, Py_ssize_t j) {
  // The list starts out as None and is created at the first boolean column found, so None means
  // that no batch has had one yet.
  py::object listed = internal.attr("bool_features_");
  if (listed.is_none()) {
    listed = py::list();
    internal.attr("bool_features_") = listed;
  }
  py::int_ pos(j);
  // Readers only test membership, so a position found again in a later
  // batch is not listed twice.
  if (!contains(listed, pos)) listed.attr("append")(pos);
}

py::object preprocess_bool(py::object self, py::object dataset) {
  // Decides from row 0 alone: a column whose first cell is a Python boolean is cast to float as a
  // whole. The writes go into the dataset's own matrix, and the same dataset object is returned.
  py::object X = dataset.attr("X");
  py::tuple shape = X.attr("shape");
  if (shape.size() == 0) return dataset;
  // A matrix without columns or rows has no first cell to look at and is returned as it came, and
  // so is anything with fewer than two dimensions.
  if (shape.size() < 2 || shape[1].cast<Py_ssize_t>() <= 0) return dataset;
  if (shape[0].cast<Py_ssize_t>() <= 0) return dataset;
  // Only an object matrix can hold the interpreter's booleans: the cells of
  // any other numpy array are numpy scalars.
  if (py::isinstance<py::array>(X) &&
      py::reinterpret_borrow<py::array>(X).dtype().kind() != 'O')
    return dataset;
  py::object internal = data_params_internal(self);
  Py_ssize_t d = shape[1].cast<Py_ssize_t>();
  py::object float_type = builtins_attr("float");
  for (Py_ssize_t j = 0; j < d; ++j) {
    py::object cell = X[py::make_tuple(py::int_(0), py::int_(j))];
    // For a first row of True, 3 and "a", column 0 is the one converted; its True and False cells
    // become 1.0 and 0.0.
    if (!PyBool_Check(cell.ptr())) continue;
    record_bool_feature(internal, j);
    py::tuple at = py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(j));
    // Assigning into an object matrix keeps its dtype, so the cells turn into floats while the
    // matrix itself stays an object array.
    X[at] = X[at].attr("astype")(float_type);
  }
  return dataset;
}

py::object preprocess_bool_df(py::object self, py::object df) {
  py::tuple shape = df.attr("shape");
  if (shape.size() == 0) return df;
  if (shape.size() < 2 || shape[1].cast<Py_ssize_t>() <= 0) return df;
  if (shape[0].cast<Py_ssize_t>() <= 0) return df;
  // The frame variant goes by the dtype of each column and not by its cells, so an object column
  // that happens to hold booleans is not converted here.
  py::object internal = data_params_internal(self);
  py::object to_dtype = helpers("to_dtype");
  py::object bool_dtype = np().attr("dtype")(builtins_attr("bool"));
  py::object float_type = builtins_attr("float");
  py::object dtypes = df.attr("dtypes");
  py::object iloc = dtypes.attr("iloc");
  Py_ssize_t d = static_cast<Py_ssize_t>(py::len(dtypes));
  for (Py_ssize_t j = 0; j < d; ++j) {
    if (!rich_eq(to_dtype(iloc[py::int_(j)]), bool_dtype)) continue;
    record_bool_feature(internal, j);
    // Columns are read and written by position, since a label lookup would return several columns
    // when a label is repeated.
    py::object column = df.attr("iloc")[py::make_tuple(
        py::slice(py::none(), py::none(), py::none()), py::int_(j))];
    // `isetitem` replaces the whole column and with it the dtype. It changes the frame that was
    // passed in, which is also the one returned.
    df.attr("isetitem")(py::int_(j), column.attr("astype")(float_type));
  }
  return df;
}

// ---------------------------------------------------------------------------
// Row indexes and column presence.

// Index values must stay unique over everything a service stores: a batch
// may not repeat a value, nor reuse one that an earlier batch of the same
// build or an earlier build stored (removed rows included). The first
// offender is named. Called for every batch before any of its rows is stored.
//
// Generated values come from one counter and never repeat among
// themselves, so only values the user gave are kept for the batches that
// follow; generated values are looked up in storage only once user values
// were stored there. The bookkeeping runs inside a build (see
// `start_index_check`); a batch preprocessed on its own is only checked for
// repeats within itself.
const char* const kBuildIndexValues = "_build_index_values";
// True while the current build is a partial one. Like the two other keys it lives in the manager's
// `__dict__`, and `appends_to_stored` reads it as well.
const char* const kCheckStoredIndices = "_check_stored_indices";
// Set once a build has taken user values and cleared by a full build alone. It therefore outlasts
// the build that set it, and a later partial build with generated values still knows that it has
// to look in storage.
const char* const kUserIndicesStored = "_user_indices_stored";

std::string index_value_text(py::handle v) {
  // A numpy scalar is turned into the plain Python value, so that the message shows 5 and not the
  // scalar's own notation.
  py::object item = py::hasattr(v, "item") ? py::reinterpret_borrow<py::object>(v).attr("item")()
                                           : py::reinterpret_borrow<py::object>(v);
  return vm::repr(item);
}

[[noreturn]] void refuse_index(py::handle values, py::handle mask, const char* why) {
  py::object numpy = np();
  // `argmax` on a boolean mask gives the position of its first True: for False, False, True, True
  // it is 2. The mask must hold at least one True, because an all-False mask would give 0 and name
  // an innocent value.
  py::object first = py::reinterpret_borrow<py::object>(values)[numpy.attr("argmax")(mask)];
  vm::raise(PyExc_ValueError, "indices must be unique: the value " + index_value_text(first) + why);
}

// Whether the values of a 1-D int64 array are all distinct, decided with the
// GIL held for a batch (pandas' check releases it several times, and each
// release may hand the interpreter to another thread for a switch
// interval); false when any repeats or the array is of another kind.
bool distinct_int64(py::handle values) {
  if (!py::isinstance<py::array>(values)) return false;
  py::array a = py::reinterpret_borrow<py::array>(values);
  // The scan below walks a raw pointer, so it needs one contiguous run of native 8-byte signed
  // integers. A false here is no verdict on the values; it just sends the caller to pandas' check.
  if (a.ndim() != 1 || a.dtype().kind() != 'i' || a.itemsize() != 8 ||
      a.dtype().byteorder() == '>' || !(a.flags() & py::array::c_style))
    return false;
  const auto* p = static_cast<const int64_t*>(a.data());
  const std::size_t n = static_cast<std::size_t>(a.shape(0));
  // From here on the code may run without the GIL, so it must not touch Python objects; it reads
  // the raw values and C++ vectors. Being declared after `a`, this guard is destroyed before `a`
  // gives up its array reference.
  vm::ReleaseGilFor unlocked(n, vm::kNoGilMinScan);
  // Reading the first item requires a non-empty array. `check_new_indices` returns early on empty
  // input, and another caller would have to do the same.
  int64_t lo = p[0], hi = p[0];
  for (std::size_t i = 1; i < n; ++i) {
    lo = std::min(lo, p[i]);
    hi = std::max(hi, p[i]);
  }
  // The subtraction is done on unsigned values because the distance can exceed the signed range:
  // from the smallest to the largest int64 it is 2^64 - 1.
  const uint64_t range = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
  // A bitmap with one bit per possible value is used when the values lie close together. For 1,000
  // values the limit is 16,000 + 1,048,576 = 1,064,576, a bitmap of about 133 KB. For long arrays
  // it stays near 2 bytes per value, less than the 8 a sorted copy takes.
  if (range < 16 * static_cast<uint64_t>(n) + (uint64_t(1) << 20)) {
    std::vector<uint64_t> bits(static_cast<std::size_t>(range / 64) + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
      const uint64_t off = static_cast<uint64_t>(p[i]) - static_cast<uint64_t>(lo);
      // Offset 130 falls into word 2, bit 2 (130 / 64 = 2, rest 2). The vector has range / 64 + 1
      // words, so the largest offset, the range itself, still has its place.
      uint64_t& word = bits[off >> 6];
      const uint64_t bit = uint64_t(1) << (off & 63);
      if (word & bit) return false;
      word |= bit;
    }
    return true;
  }
  // Widely spread values are sorted in a copy, which leaves the caller's array in its order; a
  // repeat then shows up as two equal neighbours.
  std::vector<int64_t> sorted(p, p + n);
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
}

// The checks go from cheap to costly: repeats within the batch, values seen earlier in this build,
// values in storage. The batch is recorded after all of them have passed, so a refused batch
// leaves the bookkeeping as it was.
void check_new_indices(py::object self, py::object ind, bool user_given) {
  if (ind.is_none()) return;
  py::object numpy = np();
  // Index values may arrive as a list, a one-column frame or an (n, 1) array; flattening makes the
  // positions in the masks below match the positions in `values`.
  py::object values = numpy.attr("ravel")(numpy.attr("asarray")(ind));
  if (py::len(values) == 0) return;
  py::object index = pd().attr("Index")(values);
  // Values found distinct natively skip pandas' check; the others take it,
  // which names the first repeat.
  if (user_given && !distinct_int64(values)) {
    // `duplicated` marks the second and later occurrences, so for 4, 7, 4, 7 the mask is False,
    // False, True, True and the message names 4.
    py::object repeated = index.attr("duplicated")();
    if (truthy(repeated.attr("any")())) refuse_index(values, repeated, " is given more than once");
  }
  py::dict ns = self.attr("__dict__");
  // Without a started build the key is absent, and the repeats test above is all that happens.
  if (!ns.contains(kBuildIndexValues)) return;
  py::object seen = ns[kBuildIndexValues];
  if (user_given && !seen.is_none()) {
    py::object hit = index.attr("isin")(seen);
    if (truthy(hit.attr("any")())) refuse_index(values, hit, " is given twice in this build");
  }
  // Storage is asked in partial builds alone, and for generated values just when user values have
  // been stored. In the plain case of generated values throughout, this saves a lookup per batch.
  const bool look_up = truthy(ns.attr("get")(kCheckStoredIndices, false)) &&
                       (user_given || truthy(ns.attr("get")(kUserIndicesStored, false)));
  if (look_up) {
    py::object stored = self.attr("get_by_index")(values, "with_removed"_a = true).attr("ind");
    if (!stored.is_none() && py::len(stored) > 0) {
      // The lookup returns the stored rows and not their places in this batch. Matching them back
      // against the batch gives the mask from which the first offender is named.
      py::object hit = index.attr("isin")(numpy.attr("ravel")(numpy.attr("asarray")(stored)));
      refuse_index(values, hit, " is already stored by an earlier build");
    }
  }
  if (user_given) {
    // The values are joined into a new array, so the memory held grows with the number of user
    // values in the build.
    ns[kBuildIndexValues] = seen.is_none() ? values
                                           : numpy.attr("concatenate")(py::make_tuple(seen, values));
    ns[kUserIndicesStored] = py::bool_(true);
    // Whole-number values the user gave move the generator past them, so
    // values generated later never meet them.
    py::object field = data_params(self).attr("index");
    const std::string kind = py::str(values.attr("dtype").attr("kind"));
    if (!field.is_none() && (kind == "i" || kind == "u") && py::hasattr(field, "next_value")) {
      py::object next = field.attr("next_value");
      // With values 3, 90, 12 and a counter at 50, the counter moves to 91; a counter at 200
      // stays. The sum is made with Python integers, so the largest int64 plus one does not
      // overflow. Text and float values do not touch the counter.
      py::object above = py::int_(values.attr("max")()) + py::int_(1);
      if (vm::is_exact_int(next) && (above > next)) field.attr("next_value") = above;
    }
  }
}

// Whether the running build appends to stored rows (`start_index_check`).
bool appends_to_stored(py::handle self) {
  py::dict ns = self.attr("__dict__");
  // A missing key counts as false, so a manager on which no build has been started is treated as
  // not appending.
  return truthy(ns.attr("get")(kCheckStoredIndices, false));
}

// Labels in an object array that HDF5 cannot store as numbers are kept as
// codes of their texts; the first build settles it. A build that appends
// keeps the way the stored labels are kept, whatever array its labels come
// in: switching would read the stored labels through codes they never had.
void note_label_storage(py::handle self, py::handle internal, py::handle y) {
  // The flag is raised here but not lowered: one batch with such labels settles it for the batches
  // that follow, even if those hold plain numbers.
  if (y.is_none() || appends_to_stored(self)) return;
  if (truthy(helpers("is_unsupported_hdf5_array")(py::reinterpret_borrow<py::object>(y))))
    internal.attr("y_mixed_types") = py::bool_(true);
}

// Starts the index bookkeeping of one build: a partial build checks its
// values against the stored rows too; a full build starts a new storage.
void start_index_check(py::handle self, bool partial) {
  py::dict ns = self.attr("__dict__");
  // Values seen in an earlier build are forgotten here. In a partial build the lookup in storage
  // covers them instead, and in a full build they no longer matter.
  ns[kBuildIndexValues] = py::none();
  ns[kCheckStoredIndices] = py::bool_(partial);
  if (!partial) ns[kUserIndicesStored] = py::bool_(false);
}

py::object gen_indices(py::object self, py::object arr, py::object data_params) {
  // An explicit argument wins; otherwise the manager's own parameters are used.
  if (!truthy(data_params)) data_params = self.attr("data_params");
  py::dict ctx = ensure_context(data_params);
  py::object index = data_params.attr("index");
  // An index field without a transform describes a column the user fills in, so there is nothing
  // to generate values from. The error is raised before any state changes, apart from the context
  // that may have been created.
  if (index.is_none() || !truthy(index.attr("transform")))
    vm::raise(PyExc_ValueError,
              "indices are needed: the first build of this service was given its index values "
              "(`indices` or an index column), so every later build must give them too");
  // The transform gets the name of the field it works for through the context, as the computed
  // columns in `get_sub_dataset` do.
  ctx["feature_name"] = index.attr("name");
  return index.attr("transform").attr("run_transform")(arr, ctx);
}

void check_columns_exists_df(py::object data_params, py::object df, py::object target_df,
                             py::object indices) {
  // Missing names are collected over features, index, target and properties and reported together,
  // so the user sees them all in one error.
  py::list missing;
  auto check = [&missing](py::handle frame, py::handle fields) {
    py::list columns = frame.attr("columns").attr("to_list")();
    for (py::handle f : fields) {
      // A field with its own transform is computed from the frame and need not be a column of it.
      if (truthy(f.attr("transform"))) continue;
      py::object name = f.attr("name");
      if (!contains(columns, name)) missing.append(name);
    }
  };
  py::object features = data_params.attr("features");
  if (truthy(features)) check(df, features);
  py::object index = data_params.attr("index");
  // Index values passed separately take the place of the index column, so that column is not
  // required then.
  if (indices.is_none() && truthy(index)) check(df, py::make_tuple(index));
  py::object target = data_params.attr("target");
  // With a separate target frame the target is looked for there, and the main frame need not have
  // it.
  if (truthy(target)) check(target_df.is_none() ? df : target_df, py::make_tuple(target));
  py::object properties = data_params.attr("properties");
  if (truthy(properties)) check(df, properties);
  if (py::len(missing) > 0)
    vm::raise(PyExc_ValueError, "Cannot find columns " + std::string(py::str(missing)));
}

// ---------------------------------------------------------------------------
// Preprocessing of an array dataset.

// Rows without a target are left out of the coresets, so a target that is
// missing (NaN, None, inf) in every row leaves nothing to build from.
void check_some_target(py::handle y) {
  // No target at all is allowed, unlike a target whose rows are all missing.
  if (y.is_none()) return;
  py::object kept = tiskwold("filter_missing_and_inf")(y);
  if (py::len(kept) == 0)
    vm::raise(PyExc_ValueError, "The target holds no values: it is missing in every row");
}

// This is the second half of a message and begins with the closing quote, so the caller must open
// the quote before the feature name.
const char* kDatetimeFeatureTail =
    "' is datetime and can't be processed. Please set `data_params.datetime_to_properties = "
    "True` to automatically turn it into a property or preprocess the feature to a String or "
    "a numeric feature.";

// `df.astype(float).to_numpy()` in one pass: every column is cast straight
// into its column of the result (column-major, as the frame's own float
// block would be). Numpy columns of numbers, booleans or objects are cast by
// numpy exactly as `astype(float)` casts them; any other column (nullable,
// categorical, date-time) goes through its own `astype(float)`, so its
// result and its errors are the frame's.
py::object frame_to_float_matrix(py::handle df) {
  py::object numpy = np();
  py::tuple shape = df.attr("shape");
  // Column-major order makes each column one contiguous run of memory, which suits the
  // column-by-column copying below.
  py::object out = numpy.attr("empty")(shape, "dtype"_a = "float64", "order"_a = "F");
  py::object copyto = numpy.attr("copyto");
  py::object float_type = builtins_attr("float");
  py::object iloc = df.attr("iloc");
  py::object dtypes = df.attr("dtypes");
  Py_ssize_t d = shape[1].cast<Py_ssize_t>();
  for (Py_ssize_t j = 0; j < d; ++j) {
    py::object all = py::slice(py::none(), py::none(), py::none());
    py::object column = iloc[py::make_tuple(all, py::int_(j))];
    py::object dt = dtypes.attr("iloc")[py::int_(j)];
    py::object values;
    bool numpy_kind = false;
    // Types that pandas adds itself are not numpy dtypes and fail this test. Date-time kinds of
    // numpy pass it but are left out of the list of kinds, since the unsafe copy would turn them
    // into plain numbers without a word.
    if (py::isinstance(dt, numpy.attr("dtype"))) {
      char kind = py::reinterpret_borrow<py::dtype>(dt).kind();
      numpy_kind = kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f' || kind == 'O';
    }
    if (numpy_kind)
      values = column.attr("to_numpy")();
    else
      values = column.attr("astype")(float_type).attr("to_numpy")();
    // "unsafe" is needed because numpy's default casting rule refuses to copy objects into floats.
    // An object cell that cannot be read as a number still raises.
    copyto(out[py::make_tuple(all, py::int_(j))], values, "casting"_a = "unsafe");
  }
  return out;
}

// The order of the steps matters: date-time columns leave the matrix first, types and the sequence
// column are checked on what remains, then come encoding, booleans, index values and missing
// values. Index values are settled late, once the final matrix with its row count exists.
py::object preprocess_dataset(py::object self, py::object dataset) {
  // Unpacking through a tuple accepts a plain tuple in field order as well as a ready dataset.
  py::object ds = common("Dataset")(*as_tuple(dataset));
  py::object P = data_params(self);
  py::object I = data_params_internal(self);
  py::object numpy = np();

  // Date-time features moved to the properties at initialisation leave the
  // feature matrix and follow the batch's own properties.
  py::object X = ds.attr("X");
  py::object props = ds.attr("props");
  py::object K = I.attr("calculated_props_");
  if (truthy(K)) {
    py::object raw = X;
    X = numpy.attr("delete")(raw, K, "axis"_a = 1);
    // Indexing with a list keeps the result two-dimensional even for one moved column, which the
    // join along axis 1 needs. With 4 raw columns, column 1 moved and 2 given properties, X ends
    // up with 3 columns and the properties with 3, the moved one last.
    py::object moved = column_at(raw, list_copy(K));
    if (props.is_none())
      props = moved;
    else
      props = numpy.attr("concatenate")(py::make_tuple(props, moved), "axis"_a = 1);
  }

  self.attr("_check_feature_types")(X);
  // The position must be settled before the missing-value check on that column a few lines below.
  self.attr("_calc_seq_column_index")();

  py::object y = ds.attr("y");
  note_label_storage(self, I, y);

  // The check gets the values as they are before encoding, with the moved columns already among
  // the properties.
  py::object settled = new_dataset(ds.attr("ind"), X, y, props);
  self.attr("_check_missing_values_seq_col")(settled, "target_type"_a = "ds");

  py::object cats = I.attr("categorical_features_");
  bool has_cats = !cats.is_none() && py::len(cats) > 0;
  if (has_cats) {
    // Encoding goes through a data frame when there are categorical features, so that each column
    // can have its own type. Otherwise the matrix stays an array and takes the cheaper branch
    // below.
    py::object df = self.attr("_encode_categorical_data")(pd().attr("DataFrame")(X));
    if (!truthy(P.attr("datetime_to_properties"))) {
      py::object features = P.attr("features");
      if (!features.is_none()) {
        py::object dtypes = df.attr("dtypes");
        py::object iloc = dtypes.attr("iloc");
        // The shorter of the two lengths bounds the loop, so a frame and a feature list of
        // different widths cannot be indexed past their ends.
        Py_ssize_t n = std::min<Py_ssize_t>(py::len(dtypes), py::len(features));
        py::list feature_list = list_copy(features);
        for (Py_ssize_t j = 0; j < n; ++j) {
          std::string text = py::str(iloc[py::int_(j)]);
          // The type is compared as text, which covers plain `datetime64[ns]` and the variants
          // with a time zone alike.
          if (text.find("datetime") == std::string::npos) continue;
          vm::raise(PyExc_ValueError, "Feature '" +
                                          std::string(py::str(feature_list[j].attr("name"))) +
                                          kDatetimeFeatureTail);
        }
      }
    }
    // Boolean columns are recorded before the cast to float; afterwards they could not be told
    // from columns of 0.0 and 1.0.
    df = self.attr("_preprocess_bool_df")(df);
    X = frame_to_float_matrix(df);
    ds = new_dataset(ds.attr("ind"), X, y, props);
  } else {
    X = self.attr("_encode_categorical_data")(X);
    ds = new_dataset(ds.attr("ind"), X, y, props);
    ds = self.attr("_preprocess_bool")(ds);
  }

  const bool user_indices = !ds.attr("ind").is_none();
  if (user_indices) {
    // Flattening lets an (n, 1) array of index values count as n. The comparison comes before the
    // uniqueness check and before anything is recorded, so a batch of the wrong length leaves no
    // trace.
    const Py_ssize_t n_ind = py::len(np().attr("ravel")(np().attr("asarray")(ds.attr("ind"))));
    const Py_ssize_t n_rows = py::int_(ds.attr("X").attr("shape")[py::int_(0)]).cast<Py_ssize_t>();
    if (n_ind != n_rows)
      vm::raise(PyExc_ValueError, "indices must hold one value per row of X: got " +
                                      std::to_string(n_ind) + " values for " + std::to_string(n_rows) +
                                      " rows");
  }
  // `user_indices` was taken before this line on purpose: once the values are generated, the
  // dataset no longer shows where they came from, and the check that follows treats the two kinds
  // differently.
  if (!user_indices) ds = ds.attr("_replace")("ind"_a = self.attr("gen_indices")(ds.attr("X")));
  check_new_indices(self, ds.attr("ind"), user_indices);

  // Without a target there are no rows with a missing target to report, and the check receives a
  // plain False.
  py::object y_missing = py::bool_(false);
  if (!ds.attr("y").is_none()) y_missing = helpers("_get_inf_nan_indexes")(ds.attr("y"));
  return self.attr("_check_dataset")(ds, P.attr("detect_missing"), y_missing);
}

// ---------------------------------------------------------------------------
// Preprocessing of a data frame.

const char* kNotNumeric = "All features must be numeric: ";

// What both calls of `get_sub_dataset` for one batch share. `ctx` is the transform dict itself, so
// writing to it through a const reference still changes what the transforms see.
struct SubDatasetContext {
  py::object self, data_params, internal, df;
  py::object ctx;
};

py::object get_sub_dataset(const SubDatasetContext& c, py::object data_frame, py::object fields,
                           py::object field_transform_default,
                           py::object fields_transform_after, bool calc_cat, bool cat_encoding,
                           bool do_feature_check, bool do_seq_col_check) {
  // Cuts the given fields out of a frame, computes those with a transform and returns a numpy
  // array with the columns in field order. `preprocess_df` calls it once for the features, with
  // encoding and checks, and once for the properties, which come back as they are.
  py::list keep;
  for (py::handle f : fields) keep.append(f.attr("name"));
  py::set keep_set;
  bool hashable = true;
  // Column names are usually hashable and go into a set for quick tests. A name that is not makes
  // the set unusable, and the search falls back to the list.
  try {
    for (py::handle n : keep) keep_set.add(n);
  } catch (py::error_already_set&) {
    hashable = false;
  }
  auto kept = [&](py::handle label) {
    return hashable ? contains(keep_set, label) : contains(keep, label);
  };

  py::list columns = data_frame.attr("columns").attr("to_list")();
  py::list idx;
  py::list drop;
  Py_ssize_t pos = 0;
  for (py::handle label : columns) {
    if (kept(label))
      idx.append(py::int_(pos));
    else
      drop.append(label);
    ++pos;
  }
  // Kept positions are folded into runs with both ends included, which is why the slice adds one:
  // positions 2, 3, 4 are the run (2, 4) and the slice 2:5.
  py::list ranges = helpers("to_ranges")(idx);
  py::object selection;
  // One unbroken run can be taken as a slice without copying the data. Several runs, or none when
  // all the fields are computed, go through `drop`, which keeps the rows even if no column is
  // left.
  if (py::len(ranges) == 1) {
    py::tuple run = ranges[py::int_(0)];
    Py_ssize_t first = run[0].cast<Py_ssize_t>(), last = run[1].cast<Py_ssize_t>();
    selection = data_frame.attr("iloc")[py::make_tuple(
        py::slice(py::none(), py::none(), py::none()), py::slice(first, last + 1, 1))];
  } else {
    selection = data_frame.attr("drop")(drop, "axis"_a = 1);
  }

  // Computed columns: the transform receives the whole frame.
  bool copied = false;
  for (py::handle f : fields) {
    py::object transform = f.attr("transform");
    // A field's own transform comes before the default one. If neither is set, the column stays as
    // it was selected.
    if (!truthy(transform)) transform = field_transform_default;
    if (transform.is_none()) continue;
    if (!copied) {
      // A column slice shares the caller's frame: assign into a new frame.
      selection = selection.attr("copy")("deep"_a = false);
      copied = true;
    }
    py::object name = f.attr("name");
    c.ctx["feature_name"] = name;
    // A new name is added at the end and an existing column is replaced, so the order may now
    // differ from that of the fields.
    selection[name] = transform.attr("run_transform")(data_frame, c.ctx);
  }

  py::list current = selection.attr("columns").attr("to_list")();
  // Fields c, a over a frame with columns a, b, c first select a, c; this puts them into the order
  // c, a. Later steps address features by position and rely on it.
  if (!rich_eq(current, keep)) selection = selection[keep];

  if (truthy(fields_transform_after))
    selection = fields_transform_after.attr("run_transform")(selection, c.ctx);

  // Runs for the first batch of an initialisation, on the columns as the transforms left them, and
  // ahead of the encoding step further down.
  if (calc_cat)
    c.internal.attr("categorical_features_") =
        c.self.attr("_calc_categorical_features")(selection, c.data_params);

  if (do_seq_col_check) {
    c.self.attr("_calc_seq_column_index")();
    // The whole frame is passed and not the selection, because the sequence column may be among
    // the properties.
    c.self.attr("_check_missing_values_seq_col")(c.df, "target_type"_a = "df");
  }

  // The batch is typed with the frame rule that made the stored list.
  if (do_feature_check) c.self.attr("_check_feature_types")(selection);

  // Properties leave here without encoding, so text and date-times keep their values.
  if (!cat_encoding) return selection.attr("to_numpy")();

  selection = c.self.attr("_encode_categorical_data")(selection);
  selection = c.self.attr("_preprocess_bool_df")(selection);
  try {
    py::object float_type = builtins_attr("float");
    py::object int_type = builtins_attr("int");
    // A frame made up of float64 and default integer columns skips the conversion. One other type,
    // such as object or float32, sends every column through `to_numeric`.
    bool plain = true;
    for (py::handle dt : selection.attr("dtypes")) {
      if (!rich_eq(dt, float_type) && !rich_eq(dt, int_type)) {
        plain = false;
        break;
      }
    }
    if (!plain) selection = selection.attr("apply")(pd().attr("to_numeric"));
    return selection.attr("to_numpy")();
  } catch (py::error_already_set& e) {
    // A `ValueError`, such as text that is no number, gets the prefix that tells the user what is
    // wrong; other errors pass on unchanged.
    if (!e.matches(PyExc_ValueError)) throw;
    std::string text = py::str(e.value());
    vm::raise(PyExc_ValueError, kNotNumeric + text);
  }
}

py::object preprocess_df(py::object self, py::object df, py::object target_df,
                         py::object indices, py::object run_before, py::object init_run) {
  SubDatasetContext c;
  c.self = self;
  c.data_params = data_params(self);
  c.internal = data_params_internal(self);
  py::object P = c.data_params;
  if (!truthy(P.attr("transform_context"))) P.attr("transform_context") = py::dict();
  // Read back from the parameters, so what is written to it below is seen by whoever holds the
  // same context.
  c.ctx = P.attr("transform_context");
  // `preprocess` passes false here because its stream has already applied this transform; running
  // it twice would transform the data twice.
  if (truthy(run_before)) df = self.attr("_run_transform_before")(df);
  c.df = df;

  // The check follows the transform above, since that step may add or rename the columns the
  // fields refer to.
  self.attr("_check_columns_exists_df")("data_params"_a = P, "df"_a = df,
                                        "target_df"_a = target_df, "indices"_a = indices);

  py::object X = get_sub_dataset(c, df, P.attr("features"), P.attr("feature_transform_default"),
                                 P.attr("data_transform_after"), truthy(init_run),
                                 /*cat_encoding=*/true, true, true);
  py::object props = py::none();
  if (truthy(P.attr("properties")))
    props = get_sub_dataset(c, df, P.attr("properties"), py::none(), py::none(), false, false,
                            false, false);

  py::object target_frame = target_df.is_none() ? df : target_df;
  py::object target = P.attr("target");
  py::object y = py::none();
  if (truthy(target)) {
    py::object transform = target.attr("transform");
    if (truthy(transform)) {
      c.ctx["feature_name"] = target.attr("name");
      y = values_of(transform.attr("run_transform")(target_frame, c.ctx));
    } else {
      y = target_frame[target.attr("name")].attr("to_numpy")();
    }
  }
  note_label_storage(self, c.internal, y);

  // Values passed in win over the index column and the generator. In a chunked stream they were
  // made per input frame, before the rows were regrouped.
  if (indices.is_none()) indices = self.attr("_extract_indices")(df, "data_params"_a = P);
  // The name of the last computed field must not linger in the shared context. The default keeps
  // `pop` quiet when no transform has set it.
  c.ctx.attr("pop")("feature_name", py::none());

  // The index column's values are the user's; an index field with a
  // transform generated them.
  py::object index_field = P.attr("index");
  // The index field decides, not whether `indices` was passed: a chunked stream passes in values
  // that the generator made.
  const bool user_indices = index_field.is_none() || !truthy(index_field.attr("transform"));
  check_new_indices(self, indices, user_indices);
  py::object ds = new_dataset(indices, X, y, props);
  py::object y_missing = py::bool_(false);
  if (!y.is_none()) y_missing = helpers("_get_inf_nan_indexes")(y);
  return self.attr("_check_dataset")(ds, P.attr("detect_missing"), y_missing);
}

// ---------------------------------------------------------------------------
// Preprocessing stream.

py::object append_ind(py::object self, py::object element) {
  // An element (frame, target) becomes [frame, target, index frame], or [frame, target, None] when
  // the index column is defined. The consumer in `preprocess` takes the last entry off again.
  py::list frames = list_copy(helpers("df_to_iterable")(element));
  py::object ind = self.attr("_extract_indices")(frames, "only_if_not_defined"_a = true);
  if (ind.is_none())
    frames.append(py::none());
  else
    frames.append(pd().attr("DataFrame")(ind));
  return std::move(frames);
}

// The per-element step of a chunked stream, as a callable without captures.
py::object global_append_ind() {
  // The callable is made once and its reference is kept on purpose for the life of the process, so
  // no destructor runs on it after the interpreter has shut down.
  static PyObject* fn = nullptr;
  if (!fn)
    fn = py::cpp_function(&append_ind, py::name("_append_ind"), py::arg("self"),
                          py::arg("df"))
             .release()
             .ptr();
  return py::reinterpret_borrow<py::object>(fn);
}

py::object preprocess(py::object self, py::object datasets, py::object chunk_by,
                      py::object run_before, py::object init_run, py::object n_jobs) {
  vm::check_int("n_jobs", n_jobs, /*allow_none=*/true);

  // Plain C++ state travels inside the callable, which is why it is mutable; Python objects go
  // into the slots.
  struct Flags {
    bool run_before = true, init_run = false, started = false, yielded = false,
         chunked = false;
  };
  Flags flags;
  flags.run_before = truthy(run_before);
  flags.init_run = truthy(init_run);
  enum { kSelf, kDatasets, kChunkBy, kSource, kSlots };

  py::object stream = vm::make_iterator(kSlots, [flags](vm::NativeIterator& s) mutable -> py::object {
    py::object self = s.slot(kSelf);
    if (!flags.started) {
      flags.started = true;
      // The source is put together at the first pull. Until then nothing has been taken from
      // `datasets`, and an error in it shows up with the first batch.
      py::object source = py::iter(s.slot(kDatasets));
      // The stream lets go of its own reference to the input once an iterator over it exists.
      s.set(kDatasets, py::none());
      py::object map = builtins_attr("map");
      if (flags.run_before) source = map(self.attr("_run_transform_before"), source);
      py::object chunk_by = s.slot(kChunkBy);
      flags.chunked = truthy(chunk_by);
      if (flags.chunked) {
        // Every element becomes its frames plus the frame of its generated
        // index values (None when the index column is read later), so the
        // values are made per input frame before the regrouping.
        py::object append_ind =
            vm::import("functools").attr("partial")(global_append_ind(), self);
        source = self.attr("split_datasets")(map(append_ind, source), chunk_by);
      }
      s.set(kSource, py::iter(source));
    }
    // The flag applies to the first batch that comes out and is cleared on the pull after it, so
    // the categorical features are not worked out anew for each batch.
    if (flags.yielded) flags.init_run = false;
    py::object element = pull(s.slot(kSource));
    if (!element) return py::object();
    py::object indices = py::none();
    if (flags.chunked) {
      // Undoes `append_ind`: [frame, target, index frame] is split into the index values and
      // [frame, target]. An empty list is refused because the index entry must be there, even if
      // it is None.
      py::list parts = list_copy(element);
      Py_ssize_t n = static_cast<Py_ssize_t>(parts.size());
      if (n == 0) vm::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got 0)");
      py::object last = parts[n - 1];
      // The index values come as a one-column frame and are flattened to one value per row.
      if (!last.is_none()) indices = np().attr("ravel")(values_of(last));
      py::list rest;
      for (Py_ssize_t i = 0; i + 1 < n; ++i) rest.append(parts[i]);
      element = rest;
    }
    auto [F, T] = unpack2(helpers("to_df_target")(element));
    py::object record = self.attr("preprocess_df")(F, T, indices, "run_before"_a = false,
                                                   "init_run"_a = py::bool_(flags.init_run));
    flags.yielded = true;
    py::object orig = py::none(), orig_target = py::none();
    if (truthy(self.attr("save_orig"))) {
      // The originals are taken from the frames before encoding but after the transform that runs
      // ahead of everything else, whose output is what this stream receives.
      orig = values_of(F);
      if (!T.is_none()) orig_target = values_of(T);
    }
    return record.attr("_replace")("orig"_a = orig, "orig_target"_a = orig_target);
  });
  vm::NativeIterator& s = vm::iterator_of(stream);
  s.set(kSelf, self);
  s.set(kDatasets, datasets);
  s.set(kChunkBy, chunk_by);
  return stream;
}

// ---------------------------------------------------------------------------
// Data-frame intake.

bool fullmatch_any(py::handle patterns, py::handle name) {
  // A pattern must match the whole name: "a" does not select "age", "a.*" does. `patterns` has to
  // be a collection, since a lone string would be read character by character.
  py::object fullmatch = vm::import("re").attr("fullmatch");
  for (py::handle p : patterns)
    if (!fullmatch(p, name).is_none()) return true;
  return false;
}

py::object name_or_none(py::handle field) {
  if (!truthy(field)) return py::none();
  return field.attr("name");
}

// Whether the build parameters ask for a partial build ("partial") of a
// manager that was initialised already (its storage schema has features).
bool is_partial_build(py::handle self, const py::kwargs& kwargs) {
  if (!kwargs.contains("partial") || !truthy(kwargs["partial"])) return false;
  // Asking for a partial build of a manager without stored features leads to a full
  // initialisation, as there is nothing to append to yet.
  py::object schema_features = dataset_schema(self).attr("features_cols");
  return truthy(schema_features);
}

py::object init_and_preprocess(py::object self, py::object datasets, py::object chunk_by,
                               py::kwargs kwargs) {
  // A partial build appends to the data the manager was initialised for: the
  // storage, the schema, the index field (and its counter) and the derived
  // state stay; every frame is only checked against them by its
  // preprocessing. The other build parameters are ignored.
  const bool partial = is_partial_build(self, kwargs);
  // Must come before the first batch is preprocessed, or its values would be compared with those
  // of the previous build.
  start_index_check(self, partial);
  if (partial) {
    py::object stream = builtins_attr("map")(self.attr("_run_transform_before"), datasets);
    stream = self.attr("preprocess")(stream, "chunk_by"_a = chunk_by, "run_before"_a = false,
                                     "init_run"_a = false);
    // Taking the first record now makes errors in the first batch surface in this call instead of
    // later, while the result is consumed.
    auto [record, records] = unpack2(self.attr("_iter_first")(stream));
    return records;
  }

  py::object P = data_params(self);
  P.attr("transform_context") = py::dict();
  py::object features = P.attr("features");
  // Features may be appended further down; working on a copy keeps the list the user passed in
  // unchanged.
  P.attr("features") = features.is_none() ? py::list() : list_copy(features);

  py::object stream = builtins_attr("map")(self.attr("_run_transform_before"), datasets);
  // The first dataset is needed here to learn the columns. From now on the returned stream is used
  // in place of the one it was taken from.
  auto [first, rest] = unpack2(self.attr("_iter_first")(stream));
  stream = rest;

  auto [F, T] = unpack2(helpers("to_df_target")(first));

  // Raw columns as the user gave them.
  py::object Column = common("Column");
  py::list raw_columns;
  for (py::handle item : F.attr("dtypes").attr("items")()) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    raw_columns.append(Column(kv[0], "dtype"_a = kv[1]));
  }
  if (!T.is_none()) {
    for (py::handle item : T.attr("dtypes").attr("items")()) {
      py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
      // The prefix keeps the columns of the two frames apart: a target column "price" is recorded
      // as "target_price" even if the features have a "price" too.
      raw_columns.append(
          Column(py::str("target_" + std::string(py::str(kv[0]))), "dtype"_a = kv[1]));
    }
  }
  schema(self).attr("data_schema").attr("columns") = raw_columns;

  py::object index_name = name_or_none(P.attr("index"));
  py::object target_name = name_or_none(P.attr("target"));
  if (!T.is_none()) {
    if (target_name.is_none()) {
      py::object first_col = T.attr("columns")[py::int_(0)];
      P.attr("target") = common("TargetField")(first_col);
    }
    // The target sits in its own frame, so a feature column that happens to share its name must
    // not be ignored below.
    target_name = py::none();
  }

  py::object columns_to_features = P.attr("columns_to_features");
  // The appends below have to reach the parameters, which relies on this being the very list
  // stored there a few lines up and not another copy.
  py::list feature_list = P.attr("features");
  // Features are derived from the columns when none are declared, or on top of the declared ones
  // when `columns_to_features` asks for it.
  if (py::len(feature_list) == 0 || truthy(columns_to_features)) {
    py::list ignore;
    auto add_ignored = [&ignore](py::handle name) {
      if (!name.is_none()) ignore.append(name);
    };
    for (py::handle f : feature_list) add_ignored(f.attr("name"));
    add_ignored(index_name);
    add_ignored(target_name);
    py::object properties = P.attr("properties");
    if (truthy(properties))
      for (py::handle p : properties) add_ignored(p.attr("name"));

    py::object include = py::none(), exclude = py::none();
    // Patterns are read from a dict alone; a plain True takes every column that is not ignored.
    if (PyDict_Check(columns_to_features.ptr())) {
      include = columns_to_features.attr("get")("include");
      exclude = columns_to_features.attr("get")("exclude");
    }
    py::list candidates = F.attr("columns").attr("to_list")();
    if (truthy(exclude))
      for (py::handle c : candidates)
        if (fullmatch_any(exclude, c)) ignore.append(c);
    py::object FeatureField = common("FeatureField");
    // With the columns id, age, city and price, index id, target price and the exclusion "ci.*",
    // age is the one feature added. Columns keep the order of the frame.
    for (py::handle c : candidates) {
      if (truthy(include) && !fullmatch_any(include, c)) continue;
      if (contains(ignore, c)) continue;
      feature_list.append(FeatureField("name"_a = c));
    }
  }

  if (index_name.is_none() || is_empty_text(index_name)) {
    // An index without a name, or with an empty one, is replaced by the generated kind, and the
    // counter is handed over so that numbering continues.
    py::object old_index = P.attr("index");
    py::object fresh = self.attr("default_index_column_cls")();
    carry_index_counter(old_index, fresh);
    P.attr("index") = fresh;
  }

  // Runs on the completed feature list and before the first batch is preprocessed, because moving
  // date-time columns changes which positions the later steps count in.
  P = self.attr("_handle_datetime_columns")(P, "df"_a = F);

  stream = self.attr("preprocess")(stream, "chunk_by"_a = chunk_by, "run_before"_a = false,
                                   "init_run"_a = true);
  // Forces the first batch through preprocessing, since the types filled in below come from its
  // result and not from the raw frame.
  auto [record, records] = unpack2(self.attr("_iter_first")(stream));

  py::object ind = record.attr("ind"), X = record.attr("X"), y = record.attr("y"),
             props = record.attr("props");
  py::object types = self.attr("_resolve_dataset_types")(ind, X, y, props);
  py::object ind_dtype = types[py::int_(0)], x_dtypes = types[py::int_(1)],
             y_dtype = types[py::int_(2)], props_dtypes = types[py::int_(3)];

  auto fill = [](py::handle field, py::handle dtype) {
    // A type the user declared is kept; gaps alone are filled from the data.
    if (field.attr("dtype").is_none()) field.attr("set_dtype")(dtype);
  };
  fill(P.attr("index"), ind_dtype);
  if (truthy(P.attr("target"))) fill(P.attr("target"), y_dtype);
  auto fill_pairs = [&fill](py::handle fields, py::handle dtypes) {
    if (fields.is_none() || dtypes.is_none()) return;
    py::list fl = list_copy(fields), dl = list_copy(dtypes);
    // Pairs up to the shorter length, so a mismatch leaves the surplus fields without a type
    // instead of reading past the end.
    size_t n = std::min(fl.size(), dl.size());
    for (size_t i = 0; i < n; ++i) fill(fl[i], dl[i]);
  };
  fill_pairs(P.attr("features"), x_dtypes);
  if (truthy(P.attr("properties"))) fill_pairs(P.attr("properties"), props_dtypes);

  check_some_target(y);
  if (P.attr("n_classes").is_none() && !y.is_none() && truthy(P.attr("is_classification"))) {
    // Missing labels do not count as a class: 0, 1, NaN, 1 gives 2. The number comes from the
    // first batch, and one set by the user is not overwritten.
    py::object kept = tiskwold("filter_missing_and_inf")(y);
    P.attr("n_classes") = py::int_(py::len(pd().attr("unique")(kept)));
  }

  // The schema steps read the parameters from the manager, so the completed set is stored first.
  self.attr("data_params") = P;
  self.attr("_init_dataset_schema")();
  self.attr("_prepare_schema")();
  py::object internal = data_params_internal(self);
  internal.attr("aggregated_missing_replacements") =
      data_utils("_compose_missing_params")(P, internal);
  // The stream is still lazy: batches after the first are preprocessed as the caller pulls them.
  return records;
}

// ---------------------------------------------------------------------------
// Array intake.

py::object init_from_dataset(py::object self, py::object indices, py::object X, py::object y,
                             py::object props) {
  py::object P = data_params(self);
  // The entries are the types of the index, X, target and properties, and at position 4 the types
  // of X for the storage schema, which are kept separate from those for the feature fields.
  py::object types = self.attr("_resolve_dataset_types")(indices, X, y, props);
  py::object ind_dtype = types[py::int_(0)], y_dtype = types[py::int_(2)];
  py::list x_dtypes = list_copy(types[py::int_(1)]);
  py::list x_schema_dtypes = list_copy(types[py::int_(4)]);

  py::object FeatureField = common("FeatureField");
  bool generated_features = !truthy(P.attr("features"));
  if (generated_features) {
    py::list candidates;
    // Without declared features the columns are named by position: f0, f1 and so on.
    for (size_t i = 0; i < x_dtypes.size(); ++i)
      candidates.append(FeatureField(py::str("f" + std::to_string(i)),
                                     "dtype"_a = x_dtypes[i]));
    P.attr("features") = candidates;
  }
  P.attr("target") = y.is_none() ? py::object(py::none())
                                 : common("TargetField")("y", "dtype"_a = y_dtype);
  // Read before the field is replaced, because the new generator has to continue from its counter.
  py::object old_index = P.attr("index");
  if (!indices.is_none()) {
    P.attr("index") = common("IndexField")("index_column", "dtype"_a = ind_dtype);
  } else {
    py::object fresh = self.attr("default_index_column_cls")("index_column");
    carry_index_counter(old_index, fresh);
    P.attr("index") = fresh;
  }

  check_some_target(y);
  if (P.attr("n_classes").is_none() && !y.is_none() && truthy(P.attr("is_classification"))) {
    py::object kept = tiskwold("filter_missing_and_inf")(y);
    P.attr("n_classes") = py::int_(py::len(pd().attr("unique")(kept)));
  }

  // The moved positions count in the list as it was before the date-time step, so a copy is taken
  // before that step can shorten it.
  py::list features_before = list_copy(P.attr("features"));
  P = self.attr("_handle_datetime_columns")(P, "X"_a = X);

  // Moved date-time features become properties, as on the data-frame path:
  // every later batch stores them among its properties (preprocess_dataset),
  // so the schema lists them there and not among the feature columns.
  py::object internal = data_params_internal(self);
  py::object K = internal.attr("calculated_props_");
  py::object schema_dtypes = x_schema_dtypes;
  if (truthy(K)) {
    py::list moved = list_copy(K);
    py::object properties = P.attr("properties");
    py::list prop_list = properties.is_none() ? py::list() : py::list(properties);
    py::object PropertyField = common("PropertyField");
    for (py::handle pos : moved) {
      Py_ssize_t i = pos.cast<Py_ssize_t>();
      // A position outside the feature list has no field to take a name from and is skipped.
      if (i < 0 || i >= static_cast<Py_ssize_t>(features_before.size())) continue;
      py::object f = features_before[i];
      py::object name = f.attr("name");
      bool present = false;
      for (py::handle p : prop_list)
        if (rich_eq(p.attr("name"), name)) present = true;
      // The date-time step may already have listed the property; adding it again would give the
      // schema two columns of one name.
      if (present) continue;
      py::object dtype = f.attr("dtype");
      // Generated fields, and declared ones without a type, take the storage type of the column; a
      // declared type is kept.
      if (generated_features || dtype.is_none())
        dtype = i < static_cast<Py_ssize_t>(x_schema_dtypes.size())
                    ? py::object(x_schema_dtypes[i])
                    : py::object(py::none());
      prop_list.append(PropertyField("name"_a = name, "transform"_a = f.attr("transform"),
                                     "dtype"_a = dtype));
    }
    P.attr("properties") = prop_list;
    py::list remaining;
    for (py::handle f : P.attr("features")) {
      bool is_prop = false;
      for (py::handle p : prop_list)
        if (rich_eq(p.attr("name"), f.attr("name"))) is_prop = true;
      // Features are dropped by name, so one that shares its name with any property goes, whether
      // or not it was moved just now.
      if (!is_prop) remaining.append(f);
    }
    P.attr("features") = remaining;
    if (py::len(remaining) == 0)
      vm::raise(PyExc_ValueError,
                "`X` has no feature columns left: all its columns hold date-times, which are kept as "
                "properties. Give at least one numeric or categorical feature");
    // Types must line up one to one with the remaining features: of three columns with column 1
    // moved, the types of 0 and 2 stay.
    py::list kept_dtypes;
    for (size_t i = 0; i < x_schema_dtypes.size(); ++i)
      if (!contains(moved, py::int_(i))) kept_dtypes.append(x_schema_dtypes[i]);
    schema_dtypes = kept_dtypes;
  }

  data_params(self).attr("transform_context") = py::dict();
  self.attr("_init_dataset_schema")(schema_dtypes);
  self.attr("_prepare_schema")();
  internal = data_params_internal(self);
  // X is still the raw matrix here, moved columns included, and `init_run` tells the detection to
  // leave them out.
  internal.attr("categorical_features_") =
      self.attr("_calc_categorical_features")(X, P, "init_run"_a = true);
  internal.attr("aggregated_missing_replacements") =
      data_utils("_compose_missing_params")(P, internal);
  return self;
}

}  // namespace

void add_intake_members(vm::ClassBuilder& cb, py::module_& m) {
  // The iterator type has to exist before any method below can hand out a stream.
  vm::define_iterator_type(m);

  cb.def_staticmethod("read_file", &read_file, py::arg("file_path"), py::kw_only(),
                      py::arg("reader_f") = py::none(), py::arg("reader_kwargs") = py::none(),
                      py::arg("sort_by_name") = false,
                      "An iterator over the data frames read from the files of file_path.");
  cb.def("read_data", [](py::object self, py::object chunk_size) {
    // The work is looked up by name on the instance, so an override of `_read_data` takes effect
    // here too.
    return self.attr("_read_data")(chunk_size);
  }, py::arg("chunk_size"), "An iterator over the stored data, in chunks of chunk_size rows.");
  cb.def("get_file_n_columns", &get_file_n_columns, py::arg("file_path"), py::arg("reader_f"),
         py::arg("reader_kwargs"), py::arg("reader_chunk_size_kw"),
         "The number of columns of a data file, read by reader_f.");
  cb.def("init_and_preprocess", &init_and_preprocess, py::arg("datasets"),
         py::arg("chunk_by") = py::none(),
         "Initialises the manager from the first dataset, then preprocesses every dataset.");
  cb.def("_calc_categorical_features", &calc_categorical_features, py::arg("X"),
         py::arg("data_params"), py::arg("init_run") = false);
  cb.def("_calc_seq_column_index", &calc_seq_column_index);
  cb.def("init_from_dataset", &init_from_dataset, py::arg("indices"), py::arg("X"),
         py::arg("y") = py::none(), py::arg("props") = py::none(),
         "Initialises the storage schema from one dataset.");
  cb.def("preprocess", &preprocess, py::arg("datasets"), py::kw_only(),
         py::arg("chunk_by") = py::none(), py::arg("run_before") = true,
         py::arg("init_run") = false, py::arg("n_jobs") = py::none(),
         "Preprocesses datasets chunk by chunk (index values, encoding, missing values).");
  cb.def_staticmethod("_check_columns_exists_df", &check_columns_exists_df, py::kw_only(),
                      py::arg("data_params"), py::arg("df"), py::arg("target_df"),
                      py::arg("indices"));
  cb.def("_start_index_check", [](py::object self, py::object partial) {
    // Any Python value is accepted and reduced to its truth value.
    start_index_check(self, truthy(partial));
  }, py::arg("partial"));
  cb.def("_check_new_indices", &check_new_indices, py::arg("ind"), py::arg("user_given") = true);
  cb.def("gen_indices", &gen_indices, py::arg("arr"), py::arg("data_params") = py::none(),
         "Generated index values, one per row of arr.");
  cb.def("preprocess_dataset", &preprocess_dataset, py::arg("dataset"),
         "Index values, encoding and missing values of one dataset.");
  cb.def("preprocess_df", &preprocess_df, py::arg("df"), py::arg("target_df") = py::none(),
         py::arg("indices") = py::none(), py::kw_only(), py::arg("run_before") = true,
         py::arg("init_run") = false,
         "A data frame (and target frame) turned into a preprocessed dataset.");
  cb.def("_preprocess_bool", &preprocess_bool, py::arg("dataset"));
  cb.def("_preprocess_bool_df", &preprocess_bool_df, py::arg("df"));
}

}  // namespace vm::dm

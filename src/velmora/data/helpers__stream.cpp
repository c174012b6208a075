// Uniform, lazy streams over file paths, datasets, iterables and arrays.
#include "helpers__common.hpp"
#include "interop/iterator.hpp"

namespace vm::data_helpers {
namespace {

// Normalises paths, data frames, iterables and arrays into streams or chunks that callers can loop
// over uniformly. The path functions build on each other: file_path_to_files takes the iterator
// from file_path_to_iterable, which uses iter_first to detect empty input. Testing for emptiness
// means pulling one element, so the code puts that element back with chain_after or reads from a
// tee copy. The chunk iterator works the same way, drawing its pieces from one source iterator
// that all chunks share.
py::object itertools_attr(const char* name) { return import_attr("itertools", name); }

py::object chain_after(py::handle first, py::handle rest) {
  return itertools_attr("chain")(py::make_tuple(first), rest);
}

// Key of an element in a run of consecutive numbers: position minus value,
// kept native while it fits an int64.
struct RunKey {
  bool native = false;
  long long v = 0;
  py::object o;
  py::object as_object() const { return native ? py::object(py::int_(v)) : o; }
};

RunKey run_key(Py_ssize_t pos, py::handle value) {
  RunKey k;
  if (PyLong_CheckExact(value.ptr())) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Guards the subtraction below: pos - x fits in 64 bits exactly when x is above LLONG_MIN +
    // pos. Other values, and int subclasses such as bool, take the Python subtraction.
    if (!overflow && x > LLONG_MIN + pos) {
      k.native = true;
      k.v = static_cast<long long>(pos) - x;
      return k;
    }
  }
  PyObject* r = PyNumber_Subtract(py::int_(pos).ptr(), value.ptr());
  if (!r) throw py::error_already_set();
  k.o = py::reinterpret_steal<py::object>(r);
  return k;
}

bool same_key(const RunKey& a, const RunKey& b) {
  // When one key is native and the other is a Python object, both are compared as Python objects,
  // so a run can cross the int64 limit without being split.
  if (a.native && b.native) return a.v == b.v;
  return rich_eq(a.as_object(), b.as_object());
}

}  // namespace

py::object iter_first(py::object it) {
  py::object iterator = py::iter(it);
  py::object first = next_or_empty(iterator);
  if (!first) {
    // Empty input surfaces as StopIteration, which file_path_to_iterable relies on to recognise an
    // empty list.
    PyErr_SetNone(PyExc_StopIteration);
    throw py::error_already_set();
  }
  return py::make_tuple(first, chain_after(first, iterator));
}

py::object file_path_to_iterable(py::object file_path) {
  py::object path_like = import_attr("os", "PathLike");
  // Text is tested before iteration because a str is itself iterable and would otherwise be split
  // into characters.
  if (PyUnicode_Check(file_path.ptr()) || py::isinstance(file_path, path_like)) {
    py::list one;
    one.append(file_path);
    return py::iter(one);
  }
  PyObject* it = PyObject_GetIter(file_path.ptr());
  if (!it) {
    // KeyboardInterrupt and other errors outside Exception are passed on rather than reworded as a
    // type problem.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    // Takes the pending error out of the interpreter, so the type name can be read cleanly and the
    // new TypeError can carry it as its cause.
    py::error_already_set cause;
    std::string tname = py::str(py::type::handle_of(file_path).attr("__name__"));
    py::raise_from(cause, PyExc_TypeError,
                   ("Invalid file path type: '" + tname +
                    "'. Expected os.PathLike, str or an iterable of os.PathLike, str")
                       .c_str());
    throw py::error_already_set();
  }
  py::object iterator = py::reinterpret_steal<py::object>(it);
  py::object opened;
  try {
    opened = global("iter_first")(iterator);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_StopIteration)) throw;
    raise(PyExc_ValueError, "Empty list provided for the `file_path` argument");
  }
  // Element 1 is the stream with the probed first path put back in front, so no path is lost.
  return opened[py::int_(1)];
}

py::object file_path_to_files(py::object file_path, py::object include_dirs,
                              py::object sort_by_name) {
  py::object paths = global("file_path_to_iterable")(file_path);
  const bool keep_all = truthy(include_dirs);
  const bool sort = truthy(sort_by_name);
  py::object builtins_mod = builtins();

  // Each path becomes the entries of its directory, or itself, when the
  // stream reaches it.
  py::cpp_function expand(
      [keep_all, builtins_mod](py::object p) -> py::object {
        // Runs when the stream reaches a path, possibly after file_path_to_files has returned,
        // which is why the lambda captures by value.
        py::object Path = import_attr("pathlib", "Path");
        py::object path = Path(p);
        py::object entries;
        if (truthy(path.attr("is_dir")()))
          entries = path.attr("iterdir")();
        else
          entries = py::iter(py::make_tuple(path));
        if (keep_all) return entries;
        // Drops subdirectories, and also a path that does not exist, since is_file is false for
        // it.
        return builtins_mod.attr("filter")(Path.attr("is_file"), entries);
      },
      py::name("_expand_path"), py::arg("p"));
  py::object stream = itertools_attr("chain").attr("from_iterable")(
      builtins_mod.attr("map")(expand, paths));
  // Sorting reads the whole stream at once and orders full paths across all inputs, not names
  // within each directory.
  if (sort) stream = py::iter(builtins_mod.attr("sorted")(stream));

  // The probe advances two[0] alone; tee keeps the fetched entry for two[1], which is returned
  // from its start.
  py::tuple two = itertools_attr("tee")(stream, 2);
  py::object sentinel = builtins_mod.attr("object")();
  py::object first = builtins_mod.attr("next")(two[0], sentinel);
  if (first.is(sentinel))
    raise(PyExc_ValueError,
          "A nonexistent file or an empty folder were provided for the `file_path` argument.");
  return two[1];
}

py::object resolve_reader_chunk_size_param_name(py::object reader_f) {
  py::object pd = import("pandas");
  if (rich_eq(reader_f, pd.attr("read_csv")) || rich_eq(reader_f, pd.attr("read_hdf")))
    return py::str("chunksize");
  // Listing the signature's parameters mapping yields the parameter names. Without a match the
  // result is None.
  py::list names(import("inspect").attr("signature")(reader_f).attr("parameters"));
  static const char* const candidates[] = {"chunksize"};
  for (const char* c : candidates) {
    py::str cand(c);
    if (names.contains(cand)) return cand;
  }
  return py::none();
}

py::list to_ranges(py::object numbers) {
  check_list("numbers", numbers);
  py::list out;
  py::list nums = py::reinterpret_borrow<py::list>(numbers);
  const Py_ssize_t n = PyList_GET_SIZE(nums.ptr());
  if (n == 0) return out;
  py::object first = nums[0];
  py::object last = first;
  // In a run of consecutive numbers, position and value grow together, so their difference stays
  // constant. For [1, 2, 3, 5, 6] the keys are -1, -1, -1, -2, -2, which gives (1, 3) and (5, 6).
  // A repeated number changes the key and starts a new range.
  RunKey key = run_key(0, first);
  // The list is read afresh at each step (a comparison may change it).
  for (Py_ssize_t i = 1; i < PyList_GET_SIZE(nums.ptr()); ++i) {
    // Holds its own reference, because a comparison that alters the list could otherwise free the
    // element while it is in use.
    py::object v = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(nums.ptr(), i));
    RunKey k = run_key(i, v);
    if (same_key(k, key)) {
      last = v;
      continue;
    }
    out.append(py::make_tuple(first, last));
    first = last = v;
    key = std::move(k);
  }
  // The loop writes a range when the next one begins, so the last one is still open here.
  out.append(py::make_tuple(first, last));
  return out;
}

py::object df_to_iterable(py::object df) {
  if (truthy(global("is_dataset")(df))) {
    py::list one;
    one.append(df);
    return one;
  }
  return df;
}

py::object to_df_target(py::object df) {
  py::list items(global("df_to_iterable")(df));
  // A single item becomes (item, None); zero items or several come back as a plain list.
  if (items.size() == 1) return py::make_tuple(items[0], py::none());
  return items;
}

void define_chunk_iterator(py::module_& m) { define_iterator_type(m); }

// Lazy chunks over one shared source iterator, made when the first chunk is
// pulled; finished after an error, like a generator.
py::object to_chunks(py::object iterable, py::object size) {
  enum { kIterable, kSize, kSource, kSlots };
  py::object chunks = make_iterator(kSlots, [](NativeIterator& s) -> py::object {
    if (!s.has(kSource)) {
      s.set(kSource, py::iter(s.slot(kIterable)));
      s.set(kIterable, py::none());
    }
    // Takes up to size elements from the shared source. A chunk must be read to its end before the
    // next one is requested: with size 3 over 0, 1, 2, 3, asking for the second chunk after
    // reading just 0 makes it start at 1.
    py::object piece = itertools_attr("islice")(s.slot(kSource), s.slot(kSize));
    py::object first = next_or_empty(piece);
    // An empty slice means the source is exhausted, and the empty object ends the iteration.
    if (!first) return py::object();
    return chain_after(first, piece);
  });
  NativeIterator& s = iterator_of(chunks);
  s.set(kIterable, iterable);
  s.set(kSize, size);
  return chunks;
}

py::object arr_to_chunks(py::object arr, py::object max_size) {
  Py_ssize_t n = PyObject_Length(arr.ptr());
  if (n < 0) throw py::error_already_set();
  if (n == 0) return py::list();
  py::int_ length(n);
  py::object pieces;
  if (rich_cmp(length, max_size, Py_LE)) {
    pieces = py::int_(1);
  } else {
    PyObject* q = PyNumber_FloorDivide(length.ptr(), max_size.ptr());
    if (!q) throw py::error_already_set();
    // Adding one piece keeps each part within max_size: 10 rows with a limit of 4 give 10 // 4 + 1
    // = 3 pieces of 4, 3 and 3. An exact multiple also gets the extra piece, so 8 rows become 3, 3
    // and 2.
    pieces = py::reinterpret_steal<py::object>(q) + py::int_(1);
  }
  return numpy().attr("array_split")(arr, pieces);
}

}  // namespace vm::data_helpers

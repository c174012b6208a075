// velmora.data.hdf5: the row-index mapping (index cache, resolving index
// values to node tables and positions), removed rows, reads by node, by index,
// of raw rows and of the whole data, and replacing rows in place.
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "hdf5__internal.hpp"
#include "interop/iterator.hpp"
#include "kernels/h5_points.hpp"
#include "kernels/index_lookup.hpp"
#include "kernels/row_sets.hpp"

namespace vm::h5 {

namespace {

// ---------------------------------------------------------------------------
// Point-wise reads and writes of selected rows.

py::array_t<int64_t> positions_of(py::handle idx) {
  return vm::as_carray<int64_t>(np().attr("asarray")(idx, "dtype"_a = "int64"), "positions");
}

// Element coordinates (n * ncols, 2) of whole rows.
py::array_t<int64_t> row_coords(const py::array_t<int64_t>& rows, int64_t ncols) {
  const int64_t n = rows.size();
  py::array_t<int64_t> out(std::vector<py::ssize_t>{static_cast<py::ssize_t>(n * ncols), 2});
  const int64_t* r = rows.data();
  int64_t* o = out.mutable_data();
  {
    py::gil_scoped_release nogil;
    vm::kernels::row_point_coords(r, n, ncols, o);
  }
  return out;
}

// A block of rows whose positions lie this close together (span at most
// this many times their number) is read as one contiguous slice and the rows
// picked in memory: far cheaper than selecting every element, at a bounded
// amount of extra reading.
constexpr int64_t kMaxSpanPerRow = 32;
// A span of at most this many bytes is read as one slice whatever the number
// of rows in it: reading a few MiB costs less than selecting the elements of
// a few dozen rows one by one.
constexpr int64_t kMaxSpanBytes = int64_t{4} << 20;

// Bytes of one row of an array of `shape` and `itemsize`.
int64_t row_bytes(const py::tuple& shape, int64_t itemsize) {
  int64_t b = itemsize;
  for (size_t i = 1; i < py::len(shape); ++i) b *= shape[i].cast<int64_t>();
  return b;
}

// Whether rows `r` (n of them, span lo..hi) are read as one slice.
bool span_read(int64_t n, int64_t lo, int64_t hi, int64_t bytes_per_row) {
  const int64_t span = hi - lo + 1;
  return lo >= 0 && (span <= kMaxSpanPerRow * n || span * bytes_per_row <= kMaxSpanBytes);
}

void span_of(const py::array_t<int64_t>& rows, int64_t& lo, int64_t& hi) {
  const int64_t* r = rows.data();
  const int64_t n = rows.size();
  lo = hi = n > 0 ? r[0] : 0;
  for (int64_t i = 1; i < n; ++i) {
    lo = std::min(lo, r[i]);
    hi = std::max(hi, r[i]);
  }
}

// Rows `positions` of an array, in that order, by one selection: a slice
// over their span when they lie close together, else a point selection.
py::object read_rows(py::handle arr, py::handle positions) {
  py::array_t<int64_t> rows = positions_of(positions);
  py::tuple shape = arr.attr("shape");
  const size_t ndim = py::len(shape);
  const int64_t n = rows.size();
  if (ndim != 1 && ndim != 2) return np().attr("take")(arr.attr("read")(), rows, "axis"_a = 0);
  if (n > 0) {
    const int64_t* r = rows.data();
    int64_t lo = 0, hi = 0;
    span_of(rows, lo, hi);
    if (span_read(n, lo, hi, row_bytes(shape, arr.attr("dtype").attr("itemsize").cast<int64_t>()))) {
      py::object block = arr.attr("read")(lo, hi + 1);
      py::array_t<int64_t> local(n);
      int64_t* l = local.mutable_data();
      for (int64_t i = 0; i < n; ++i) l[i] = r[i] - lo;
      return np().attr("take")(block, local, "axis"_a = 0);
    }
  }
  if (ndim == 1) {
    if (py::hasattr(arr, "_read_coords")) return arr.attr("_read_coords")(rows);
    return arr[rows];
  }
  const int64_t ncols = shape[1].cast<int64_t>();
  if (ncols == 0) return np().attr("empty")(py::make_tuple(n, 0), "dtype"_a = arr.attr("dtype"));
  py::array_t<int64_t> coords = row_coords(rows, ncols);
  py::object flat;
  if (py::hasattr(arr, "_read_coords")) {
    flat = arr.attr("_read_coords")(coords);
  } else {
    py::object t = coords.attr("T");
    flat = arr[py::make_tuple(t[py::int_(0)], t[py::int_(1)])];
  }
  return flat.attr("reshape")(n, ncols);
}

// Writes `values` (one row per position) into rows `positions` of an array by
// one point selection, converted to the array's element type.
void write_rows(py::handle arr, py::handle positions, py::handle values) {
  py::array_t<int64_t> rows = positions_of(positions);
  py::object vals = np().attr("asarray")(values).attr("astype")(arr.attr("dtype"));
  py::tuple shape = arr.attr("shape");
  const size_t ndim = py::len(shape);
  py::object coords = rows;
  if (ndim == 2) {
    coords = row_coords(rows, shape[1].cast<int64_t>());
  } else if (ndim != 1) {
    vm::raise(PyExc_ValueError, "Stored arrays of " + std::to_string(ndim) +
                                    " dimensions cannot be replaced row-wise");
  }
  py::object flat = np().attr("ascontiguousarray")(vals.attr("reshape")(-1));
  if (py::hasattr(arr, "_write_coords")) {
    arr.attr("_write_coords")(coords, flat);
  } else if (ndim == 2) {
    py::object t = coords.attr("T");
    arr[py::make_tuple(t[py::int_(0)], t[py::int_(1)])] = flat;
  } else {
    arr[coords] = flat;
  }
}

py::object child(py::handle group, const char* name) { return group.attr("_f_get_child")(name); }
py::object child(py::handle group, py::handle name) { return group.attr("_f_get_child")(name); }

// The node array `name` of group `leaf` ("idx", "X" or "y"): these are plain
// numeric (or text) arrays, so anything else, an array of pickled objects
// above all, is refused before a cell of it is read.
py::object stored_array(py::handle group, const char* leaf, py::handle name) {
  py::object node = child(child(group, leaf), name);
  bool plain = py::isinstance(node, vm::import("tables").attr("Array"));
  if (plain) {
    py::object atom = vm::getattr_or_none(node, "atom");
    plain = !atom.is_none() && std::string(py::str(atom.attr("kind"))) != "object";
  }
  if (!plain)
    vm::raise(PyExc_ValueError, "The HDF5 storage node " + std::string(py::str(node.attr("_v_pathname"))) +
                                    " is no plain array (an object or pickled array is refused)");
  return node;
}

py::object empty_array() { return np().attr("array")(py::list()); }

// ---------------------------------------------------------------------------
// Index cache and resolving.

// The frame of a pandas table key stored as plain numbers, read straight
// from its table as the store's select would give it: "index" the frame's
// labels, `columns` (every other column, in this order) numbers of kind i,
// u or f. An empty handle when the key is missing or stored any other way.
py::object plain_frame(py::handle h, py::handle key, const std::vector<std::string>& columns) {
  if (!contains(h, key)) return py::object();
  py::object group = h.attr("get_node")(key);
  py::object attrs = group.attr("_v_attrs");
  py::object ptype = py::getattr(attrs, "pandas_type", py::none());
  if (ptype.is_none() || text(ptype) != "frame_table" || !contains(group, "table")) return py::object();
  py::object table = group.attr("_f_get_child")("table");
  py::object names = table.attr("colnames");
  if (static_cast<size_t>(py::len(names)) != columns.size() + 1 || text(names[py::int_(0)]) != "index")
    return py::object();
  py::object coldtypes = table.attr("coldtypes");
  for (size_t i = 0; i <= columns.size(); ++i) {
    const std::string name = i == 0 ? "index" : columns[i - 1];
    if (text(names[py::int_(i)]) != name) return py::object();
    py::object dt = coldtypes[py::str(name)];
    const std::string k = text(dt.attr("kind"));
    if ((k != "i" && k != "u" && k != "f") || !truthy(dt.attr("isnative")) ||
        py::len(dt.attr("shape")) != 0)
      return py::object();
  }
  py::object rows = table.attr("read")();
  py::dict cols;
  for (const std::string& c : columns) cols[py::str(c)] = np().attr("ascontiguousarray")(rows[py::str(c)]);
  return pd().attr("DataFrame")(cols, "index"_a = pd().attr("Index")(rows[py::str("index")]));
}

// The table mapping (table name -> table number) read straight from its
// table when stored as this manager writes it (names as bytes, numbers as
// integers); an empty handle otherwise.
py::object plain_mapping(py::handle h, py::handle key) {
  py::object group = h.attr("get_node")(key);
  py::object ptype = py::getattr(group.attr("_v_attrs"), "pandas_type", py::none());
  if (ptype.is_none() || text(ptype) != "frame_table" || !contains(group, "table")) return py::object();
  py::object table = group.attr("_f_get_child")("table");
  py::object names = table.attr("colnames");
  if (py::len(names) != 3 || text(names[py::int_(0)]) != "index" ||
      text(names[py::int_(1)]) != "table_name" || text(names[py::int_(2)]) != "table_idx")
    return py::object();
  py::object coldtypes = table.attr("coldtypes");
  const std::string nk = text(coldtypes[py::str("table_name")].attr("kind"));
  const std::string ik = text(coldtypes[py::str("table_idx")].attr("kind"));
  if (nk != "S" || (ik != "i" && ik != "u")) return py::object();
  py::object rows = table.attr("read")();
  py::list tnames = rows[py::str("table_name")].attr("tolist")();
  py::list numbers = rows[py::str("table_idx")].attr("tolist")();
  py::dict out;
  for (Py_ssize_t i = 0; i < vm::ssize(tnames); ++i)
    out[tnames[i].attr("decode")("utf-8")] = numbers[i];
  return out;
}

// Whether the int64 values hold no value twice.
bool all_distinct(py::handle values) {
  auto a = vm::as_carray<int64_t>(values);
  const int64_t* p = a.data();
  const size_t n = static_cast<size_t>(a.size());
  py::gil_scoped_release nogil;
  std::vector<int64_t> sorted(p, p + n);
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
}

// The index tables read straight from the file when they are stored as
// plain numbers (as this manager writes numeric index values); an empty
// handle otherwise, and the pandas store reads them.
py::object plain_index_frame(py::object self, py::object indices_key, py::object buffer_key) {
  py::object K = self.attr("index_col");
  const std::vector<std::string> columns{text(K), "table_idx", "idx"};
  Opened f(self.attr("_get_connection")("r"));
  py::list frames;
  for (py::handle key : {indices_key, buffer_key}) {
    if (!contains(f.h, key)) continue;
    py::object frame = plain_frame(f.h, key, columns);
    if (!frame) return py::object();
    frames.append(frame);
  }
  f.close();
  if (py::len(frames) == 0) return py::none();
  py::object all = py::len(frames) == 1 ? py::object(frames[0]) : pd().attr("concat")(frames);
  py::object values = all[K].attr("to_numpy")();
  if (text(values.attr("dtype").attr("kind")) != "f" && all_distinct(values)) return all;
  py::list subset;
  subset.append(K);
  return all.attr("drop_duplicates")("subset"_a = subset, "keep"_a = "first");
}

void read_index_cache(py::object self) {
  Guard g;
  if (!self.attr("index_cache").is_none()) return;
  py::object indices_key = self.attr("indices_table_path");
  py::object buffer_key = self.attr("indices_buffer_table_path");
  py::object mapping_key = self.attr("table_mapping_path");
  if (truthy(os_path().attr("exists")(self.attr("db_file")))) {
    py::object plain = plain_index_frame(self, indices_key, buffer_key);
    if (plain) {
      // The mapping from its table: names (bytes) to numbers.
      Opened f(self.attr("_get_connection")("r"));
      py::object m = contains(f.h, mapping_key) ? plain_mapping(f.h, mapping_key) : py::object(py::dict());
      f.close();
      if (m) {
        self.attr("index_cache") = plain;
        self.attr("mapping_cache") = m;
        return;
      }
    }
  }
  Opened store(self.attr("_get_connection_pd")());
  py::list frames;
  if (contains(store.h, indices_key)) frames.append(store.h.attr("select")(indices_key));
  if (contains(store.h, buffer_key)) frames.append(store.h.attr("select")(buffer_key));
  py::object cache = py::none();
  if (py::len(frames) > 0) {
    py::object all = py::len(frames) == 1 ? py::object(frames[0])
                                          : pd().attr("concat")(frames);
    py::list subset;
    subset.append(self.attr("index_col"));
    cache = all.attr("drop_duplicates")("subset"_a = subset, "keep"_a = "first");
  }
  py::dict mapping;
  if (contains(store.h, mapping_key)) {
    py::object m = store.h.attr("select")(mapping_key);
    py::list names = m[py::str("table_name")].attr("tolist")();
    py::list numbers = m[py::str("table_idx")].attr("tolist")();
    for (size_t i = 0; i < py::len(names); ++i) mapping[names[i]] = numbers[i];
  }
  store.close();
  self.attr("index_cache") = cache;
  self.attr("mapping_cache") = mapping;
}

// The lookup of index values in the index cache: built once per cache
// (kept with the very frame it was built from), over int64 index values.
struct CacheLookup {
  vm::kernels::PositionIndex index;
  py::object values;  // the cache's index values, the table numbers (int64) and positions
  py::object tables;
  py::object positions;
};

// Lookups of the index caches in use, each with a weak reference to the
// frame it was built from (a frame read again, or gone, gets a new one). Kept
// outside the managers, so that copying or pickling a manager is unchanged.
constexpr size_t kKeptLookups = 4;
std::vector<std::pair<py::object, std::unique_ptr<CacheLookup>>>& kept_lookups() {
  static auto* kept = new std::vector<std::pair<py::object, std::unique_ptr<CacheLookup>>>();
  return *kept;
}

// The lookup of the current index cache, or null where the index values are
// not plain distinct int64 (those are matched by pandas).
CacheLookup* cache_lookup(py::object cache, py::object K) {
  auto& kept = kept_lookups();
  for (auto it = kept.begin(); it != kept.end();) {
    py::object alive = it->first();
    if (alive.is(cache)) return it->second.get();
    it = alive.is_none() ? kept.erase(it) : it + 1;
  }
  py::object values = cache[K].attr("to_numpy")();
  auto lookup = std::make_unique<CacheLookup>();
  bool ok = py::isinstance<py::array>(values) && py::len(values.attr("shape")) == 1 &&
            py::dtype::from_args(values.attr("dtype")).equal(py::dtype::of<int64_t>());
  if (ok) {
    auto v = vm::as_carray<int64_t>(values, "index values");
    lookup->values = values;
    lookup->tables = vm::as_carray<int64_t>(
        cache[py::str("table_idx")].attr("to_numpy")().attr("astype")("int64"), "table numbers");
    lookup->positions = cache[py::str("idx")].attr("to_numpy")();
    const int64_t* p = v.data();
    const size_t n = static_cast<size_t>(v.size());
    py::gil_scoped_release nogil;
    ok = lookup->index.assign(p, n);
  }
  if (!ok) lookup.reset();
  if (kept.size() >= kKeptLookups) kept.erase(kept.begin());
  // The lookup goes when its frame goes.
  py::cpp_function forget([](py::object ref) {
    auto& all = kept_lookups();
    for (auto it = all.begin(); it != all.end(); ++it) {
      if (!it->first.is(ref)) continue;
      auto gone = std::move(*it);
      all.erase(it);
      return;
    }
  });
  kept.emplace_back(vm::import("weakref").attr("ref")(cache, forget), std::move(lookup));
  return kept.back().second.get();
}

// The rows of the cache holding the requested values, grouped by table
// number (groups ascending, rows in cache order within a group): their table
// numbers, positions in their tables and index values. False where the
// values are matched by pandas.
bool native_resolve(py::object self, py::object cache, py::object wanted, py::object& tables,
                    py::object& positions, py::object& values) {
  if (py::len(wanted.attr("shape")) != 1) return false;
  const std::string kind = text(wanted.attr("dtype").attr("kind"));
  const int size = wanted.attr("dtype").attr("itemsize").cast<int>();
  if (!(kind == "i" || (kind == "u" && size < 8))) return false;
  CacheLookup* lookup = cache_lookup(cache, self.attr("index_col"));
  if (!lookup) return false;
  auto w = vm::as_carray<int64_t>(np().attr("asarray")(wanted, "dtype"_a = "int64"), "indices");
  auto t = vm::as_carray<int64_t>(lookup->tables, "table numbers");
  std::vector<int64_t> rows;
  {
    const int64_t* wp = w.data();
    const int64_t* tp = t.data();
    const size_t m = static_cast<size_t>(w.size());
    py::gil_scoped_release nogil;
    rows = lookup->index.grouped_positions(wp, m, tp);
  }
  py::array_t<int64_t> at(static_cast<py::ssize_t>(rows.size()));
  std::copy(rows.begin(), rows.end(), at.mutable_data());
  tables = t[at];
  positions = lookup->positions[at];
  values = lookup->values[at];
  return true;
}

py::list resolve_idx(py::object self, py::object indices) {
  Guard g;
  py::object numpy = np();
  py::object wanted = numpy.attr("asarray")(indices);
  self.attr("_read_index_cache")();
  py::list out;
  py::object cache = self.attr("index_cache");
  // A file whose index rows are all gone (only the buffer was saved, then
  // cleared) holds no row: nothing resolves.
  if (cache.is_none()) return out;
  py::object K = self.attr("index_col");
  py::object tables_sorted, pos_sorted, values_sorted;
  if (!native_resolve(self, cache, wanted, tables_sorted, pos_sorted, values_sorted)) {
    py::object values = cache[K].attr("to_numpy")();
    py::object mask = cache[K].attr("isin")(wanted).attr("to_numpy")();
    py::object sel_values = values[mask];
    py::object sel_tables =
        cache[py::str("table_idx")].attr("to_numpy")()[mask].attr("astype")("int64");
    py::object sel_pos = cache[py::str("idx")].attr("to_numpy")()[mask];
    // Stable grouping by table number, groups in ascending order.
    py::object order = numpy.attr("argsort")(sel_tables, "kind"_a = "stable");
    tables_sorted = sel_tables[order];
    pos_sorted = sel_pos[order];
    values_sorted = sel_values[order];
  }
  const Py_ssize_t n = py::len(tables_sorted);
  if (n == 0) return out;
  py::array_t<int64_t> ts = positions_of(tables_sorted);
  const int64_t* t = ts.data();

  py::dict names;
  py::object mapping = self.attr("mapping_cache");
  for (auto item : py::dict(mapping)) names[py::int_(py::reinterpret_borrow<py::object>(item.second))] = item.first;

  Py_ssize_t start = 0;
  for (Py_ssize_t i = 1; i <= n; ++i) {
    if (i < n && t[i] == t[start]) continue;
    py::slice part(start, i, 1);
    py::object key = py::int_(t[start]);
    PyObject* name = PyDict_GetItemWithError(names.ptr(), key.ptr());
    if (!name) {
      if (PyErr_Occurred()) throw py::error_already_set();
      PyErr_SetObject(PyExc_KeyError, key.ptr());
      throw py::error_already_set();
    }
    out.append(py::make_tuple(py::handle(name), pos_sorted[part], values_sorted[part]));
    start = i;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Removed rows.

// The removed list this manager wrote last is kept in `removed_cache`, so
// the reads that follow a removal do not read it back: `_removed_written`
// holds that array and the file's stat signature right after the write. The
// list is taken from memory only while `removed_cache` is that very array and
// the file is as the write left it; any other change of the cache (a node
// save, an unflushed addition, close) or of the file (another manager,
// a copy over it) sends the next read to the file.

py::object file_signature(py::handle self) {
  try {
    py::object st = vm::import("os").attr("stat")(self.attr("db_file"));
    return py::make_tuple(st.attr("st_dev"), st.attr("st_ino"), st.attr("st_size"),
                          st.attr("st_mtime_ns"), st.attr("st_ctime_ns"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    return py::none();
  }
}

void forget_written_removed(py::handle self) { py::setattr(self, "_removed_written", py::none()); }

bool written_removed_current(py::handle self, py::handle cache) {
  py::object w = py::getattr(self, "_removed_written", py::none());
  if (w.is_none() || !py::isinstance<py::tuple>(w) || py::len(w) != 2) return false;
  py::tuple t = py::reinterpret_borrow<py::tuple>(w);
  if (!py::object(t[0]).is(cache)) return false;
  py::object sig = file_signature(self);
  return !sig.is_none() && sig.equal(t[1]);
}

enum class Stored { Missing, Block, Other };

// The removed values straight from the frame's one block of plain numbers
// (what pandas' select would return, without opening a store). `Missing`
// when the file exists without the frame (pandas would find no key);
// `Other` when the file is missing or the frame is stored any other way.
Stored read_removed_block_from(py::handle con, py::object key, py::object& values) {
  py::object node_cls = vm::import("tables").attr("Node");
  py::object group;
  try {
    group = con.attr("get_node")(key);
  } catch (py::error_already_set& e) {
    if (!e.matches(vm::import("tables").attr("NoSuchNodeError"))) throw;
    return Stored::Missing;
  }
  if (!py::isinstance(group, vm::import("tables").attr("Group"))) return Stored::Other;
  py::object attrs = group.attr("_v_attrs");
  auto attr_is = [&](py::handle a, const char* name, py::object want) {
    py::object v = py::getattr(a, name, py::none());
    return !v.is_none() && v.equal(want);
  };
  if (!attr_is(attrs, "pandas_type", py::str("frame")) || !attr_is(attrs, "nblocks", py::int_(1)))
    return Stored::Other;
  py::object block = py::getattr(group, "block0_values", py::none());
  if (block.is_none() || !py::isinstance(block, node_cls) ||
      !Py_IS_TYPE(block.ptr(), reinterpret_cast<PyTypeObject*>(
                                   vm::import("tables").attr("Array").ptr())))
    return Stored::Other;
  py::tuple shape = block.attr("shape");
  const std::string kind = py::str(block.attr("dtype").attr("kind"));
  if (py::len(shape) != 2 || shape[1].cast<py::ssize_t>() != 1 ||
      (kind != "i" && kind != "u" && kind != "f") ||
      !py::getattr(block.attr("_v_attrs"), "value_type", py::none()).is_none())
    return Stored::Other;
  values = np().attr("ravel")(block.attr("read")());
  return Stored::Block;
}

Stored read_removed_block(py::object self, py::object key, py::object& values) {
  if (!truthy(os_path().attr("exists")(self.attr("db_file")))) return Stored::Other;
  Opened f(self.attr("_get_connection")("r"));
  const Stored got = read_removed_block_from(f.h, key, values);
  f.close();
  return got;
}

py::object read_removed_cache(py::object self, py::object force_reload) {
  Guard g;
  py::object cache = self.attr("removed_cache");
  if (!truthy(force_reload) && !cache.is_none() &&
      (py::len(cache) == 0 || written_removed_current(self, cache)))
    return cache;
  forget_written_removed(self);
  py::object key = self.attr("removed_path");
  py::object fast;
  switch (read_removed_block(self, key, fast)) {
    case Stored::Block:
      self.attr("removed_cache") = fast;
      return fast;
    case Stored::Missing:
      cache = empty_array();
      self.attr("removed_cache") = cache;
      return cache;
    case Stored::Other:
      break;
  }
  Opened store(self.attr("_get_connection_pd")());
  if (contains(store.h, key))
    cache = store.h.attr("select")(key).attr("values").attr("ravel")();
  else
    cache = empty_array();
  store.close();
  self.attr("removed_cache") = cache;
  return cache;
}

// Whether the removed values are written here rather than by pandas: a
// non-empty one-dimensional array of plain numbers in native byte order
// (a plain ndarray: subclasses such as masked arrays go through pandas).
bool plain_number_list(py::handle values) {
  if (Py_TYPE(values.ptr()) != py::detail::npy_api::get().PyArray_Type_) return false;
  py::array a = py::reinterpret_borrow<py::array>(values);
  if (a.ndim() != 1 || a.size() == 0) return false;
  const char k = a.dtype().kind();
  return (k == 'i' || k == 'u' || k == 'f') && truthy(a.dtype().attr("isnative"));
}

// `values` written under `key` exactly as pandas writes a one-column frame of
// them in fixed format: the frame attributes on the group, the column labels
// (axis0, block0_items: [0]), the row labels (axis1: 0 .. n-1) and the values
// as one n x 1 block. The group is filled under a side name and renamed over
// the former one only when complete, so a failed write keeps the stored list.
// Sets PyTables attributes of one node. AttributeSet.__setattr__ checks the
// name, that the file is writable and the attribute count, logs for undo and
// then stores through `_g__setattr`; the names written here are plain
// identifiers on a node of a file open for writing, so where undo is off the
// store is called directly (the file gets the same attributes).
struct AttrWriter {
  bool direct = false;
  explicit AttrWriter(py::handle con) {
    py::object undo = py::getattr(con, "is_undo_enabled", py::none());
    direct = !undo.is_none() && !truthy(undo());
  }
  void set(py::handle attrs, const char* name, py::handle value) const {
    if (direct) {
      static PyObject* const store = PyUnicode_InternFromString("_g__setattr");
      py::object f = py::getattr(attrs, py::handle(store), py::none());
      if (!f.is_none()) {
        f(py::str(name), value);
        return;
      }
    }
    py::setattr(attrs, name, value);
  }
};

void write_removed_block(py::handle con, const std::string& key, py::handle values) {
  const AttrWriter w(con);
  const size_t cut = key.rfind('/');
  const std::string parent = cut == 0 ? "/" : key.substr(0, cut);
  const std::string name = key.substr(cut + 1);
  const std::string side = name + "_writing";
  py::object numpy = np();
  py::object parent_group;
  try {
    parent_group = con.attr("get_node")(parent);
  } catch (py::error_already_set& e) {
    if (!e.matches(vm::import("tables").attr("NoSuchNodeError"))) throw;
    const size_t c2 = parent.rfind('/');
    parent_group = con.attr("create_group")(c2 == 0 ? std::string("/") : parent.substr(0, c2),
                                            parent.substr(c2 + 1), "createparents"_a = true);
  }
  if (contains(parent_group, side.c_str()))
    con.attr("remove_node")(parent_group, side, "recursive"_a = true);
  py::object group = con.attr("create_group")(parent_group, side);
  py::object attrs = group.attr("_v_attrs");
  w.set(attrs, "pandas_type", py::str("frame"));
  w.set(attrs, "pandas_version", py::str("0.15.2"));
  w.set(attrs, "encoding", py::str("UTF-8"));
  w.set(attrs, "errors", py::str("strict"));
  w.set(attrs, "ndim", py::int_(2));
  auto array = [&](const char* what, py::object data) {
    py::object node = con.attr("create_array")(group, what, data);
    w.set(node.attr("_v_attrs"), "transposed", py::bool_(true));
    return node;
  };
  auto labels = [&](const char* what, py::object data) {
    py::object a = array(what, std::move(data)).attr("_v_attrs");
    w.set(a, "kind", py::str("integer"));
    w.set(a, "name", py::none());
    w.set(attrs, (std::string(what) + "_variety").c_str(), py::str("regular"));
  };
  const py::ssize_t n = py::len(values);
  labels("axis0", numpy.attr("zeros")(1, "dtype"_a = "int64"));
  labels("axis1", numpy.attr("arange")(n, "dtype"_a = "int64"));
  w.set(attrs, "nblocks", py::int_(1));
  array("block0_values", numpy.attr("ascontiguousarray")(values).attr("reshape")(n, 1));
  labels("block0_items", numpy.attr("zeros")(1, "dtype"_a = "int64"));
  if (contains(parent_group, name.c_str()))
    con.attr("remove_node")(parent_group, name, "recursive"_a = true);
  group.attr("_f_rename")(name);
}

void flush_removed_cache(py::object self) {
  Guard g;
  forget_written_removed(self);
  py::object cache = self.attr("removed_cache");
  if (plain_number_list(cache)) {
    // A copy of its own: the array handed in may be changed by its owner.
    py::object own = np().attr("array")(cache, "copy"_a = true);
    make_all_dirs(self);
    Opened con(self.attr("_get_connection")("a"));
    write_removed_block(con.h, text(self.attr("removed_path")), own);
    con.close();
    own.attr("flags").attr("writeable") = false;
    self.attr("removed_cache") = own;
    self.attr("_removed_written") = py::make_tuple(own, file_signature(self));
    return;
  }
  Opened store(self.attr("_get_connection_pd")("a"));
  pd().attr("DataFrame")(cache).attr("to_hdf")(store.h, "key"_a = self.attr("removed_path"),
                                                "append"_a = false);
  store.close();
}

// The stored list joined with `indices` and written back through one handle
// open for writing (the read the cache needs and the write share it), as
// `_read_removed_cache` followed by `_flush_removed_cache` do; false, with
// nothing read or written, where those steps run as they are (a list in
// memory that the file still holds, values pandas writes, no file yet).
bool add_removed_one_handle(py::object self, py::object indices) {
  py::object cache = self.attr("removed_cache");
  if (!cache.is_none() && (py::len(cache) == 0 || written_removed_current(self, cache)))
    return false;
  if (!plain_number_list(indices)) return false;
  if (!truthy(os_path().attr("exists")(self.attr("db_file")))) return false;
  forget_written_removed(self);
  // Failures of the opening and of the write are noted as the write of
  // `_flush_removed_cache` notes them.
  py::object handle;
  try {
    make_all_dirs(self);
    handle = self.attr("_get_connection")("a");
  } catch (py::error_already_set& e) {
    note_storage_failure(self, e, true);
    throw;
  }
  Opened con(handle);
  py::object stored;
  switch (read_removed_block_from(con.h, self.attr("removed_path"), stored)) {
    case Stored::Block:
      break;
    case Stored::Missing:
      stored = empty_array();
      break;
    case Stored::Other:
      con.close();
      return false;
  }
  self.attr("removed_cache") = stored;
  py::object joined = py::len(stored) == 0
                          ? indices
                          : py::object(np().attr("concatenate")(py::make_tuple(stored, indices)));
  self.attr("removed_cache") = joined;
  if (!plain_number_list(joined)) {
    con.close();
    self.attr("_flush_removed_cache")();
    return true;
  }
  // A copy of its own: the array handed in may be changed by its owner.
  py::object own = np().attr("array")(joined, "copy"_a = true);
  try {
    write_removed_block(con.h, text(self.attr("removed_path")), own);
    con.close();
  } catch (py::error_already_set& e) {
    note_storage_failure(self, e, true);
    throw;
  }
  own.attr("flags").attr("writeable") = false;
  self.attr("removed_cache") = own;
  self.attr("_removed_written") = py::make_tuple(own, file_signature(self));
  return true;
}

void add_removed_to_cache(py::object self, py::object indices, py::object flush) {
  Guard g;
  if (truthy(flush) && add_removed_one_handle(self, indices)) return;
  self.attr("_read_removed_cache")();
  py::object cache = self.attr("removed_cache");
  if (cache.is_none() || py::len(cache) == 0)
    cache = indices;
  else
    cache = np().attr("concatenate")(py::make_tuple(cache, indices));
  forget_written_removed(self);
  self.attr("removed_cache") = cache;
  if (truthy(flush)) self.attr("_flush_removed_cache")();
}

void remove(py::object self, py::object indices) {
  Guard g;
  self.attr("_add_removed_to_cache")(np().attr("ravel")(indices));
}

py::object get_removed(py::object self) {
  Guard g;
  return self.attr("_read_removed_cache")();
}

py::object exclude_removed(py::object self, py::object indices, py::object dataset) {
  Guard g;
  py::object numpy = np();
  py::object removed = self.attr("_read_removed_cache")();
  py::object ind = numpy.attr("asarray")(indices);
  py::object mask = py::none();
  if (!removed.is_none() && py::len(removed) > 0) {
    mask = numpy.attr("isin")(ind, removed, "invert"_a = true);
    ind = ind[mask];
  }
  if (dataset.is_none()) return ind;
  if (mask.is_none()) return py::make_tuple(ind, dataset);
  py::list fields;
  for (py::handle f : dataset) fields.append(take_rows(f, mask));
  return py::make_tuple(ind, common("Dataset")(*fields));
}

// ---------------------------------------------------------------------------
// Gathering pieces.

py::object gather_data(py::object self, py::object data, py::object as_df) {
  py::list pieces(data);
  py::object Dataset = common("Dataset");
  py::object out;
  if (py::len(pieces) == 0) {
    // No rows: the features still have their width, so the empty block joins
    // other blocks of rows.
    py::object X = empty_array();
    py::object features = getattr(self.attr("data_params"), "features", py::none());
    if (!features.is_none() && py::len(features) > 0)
      X = np().attr("empty")(py::make_tuple(0, py::len(features)), "dtype"_a = "float64");
    out = Dataset("ind"_a = empty_array(), "X"_a = X, "y"_a = empty_array(),
                  "props"_a = empty_array());
  } else if (py::len(pieces) == 1) {
    out = pieces[0];
  } else {
    out = Dataset(*common("concat_arrays")(pieces));
  }
  if (truthy(as_df)) return dataset_frame(self, out);
  return out;
}

// ---------------------------------------------------------------------------
// Held reads. While a caller holds reads (`_hold_reads`), reads by index and
// by node share one read-only handle of the file and the array nodes it has
// loaded, instead of opening the file (and loading its groups) per read. The
// handle closes when the last hold ends, before any opening of the file for
// writing (a write then sees no reader), on close, and when the file is no
// longer the one it opened (another writer, a copy over it).

struct ReadSession {
  PyObject* handle = nullptr;  // owned while set
  PyObject* nodes = nullptr;   // owned dict: (group, name) -> checked array node, or None
  PyObject* sig = nullptr;     // owned: the file's stat signature when opened
  std::string file;            // absolute path of the file of the handle
  int depth = 0;               // holds in force
  int active = 0;              // reads using the handle now
  PyObject* retired = nullptr;  // owned list: handles dropped while in use
};
ReadSession g_reads;

std::string abs_file(py::handle self) {
  return text(os_path().attr("abspath")(vm::import("os").attr("fspath")(self.attr("db_file"))));
}

// Closes the held handle; one a read is using now (a manager of another
// file released by the garbage collector meanwhile, say) closes when the
// last read using it ends.
void drop_read_handle() {
  Py_CLEAR(g_reads.nodes);
  Py_CLEAR(g_reads.sig);
  g_reads.file.clear();
  if (!g_reads.handle) return;
  py::object h = py::reinterpret_steal<py::object>(g_reads.handle);
  g_reads.handle = nullptr;
  if (g_reads.active > 0) {
    if (!g_reads.retired) g_reads.retired = PyList_New(0);
    if (!g_reads.retired || PyList_Append(g_reads.retired, h.ptr()) != 0) throw py::error_already_set();
    return;
  }
  vm::close_quietly(h);  // opened read-only: nothing of the file depends on the close
}

void close_retired_reads() {
  if (g_reads.active > 0 || !g_reads.retired) return;
  py::list gone = py::reinterpret_steal<py::list>(g_reads.retired);
  g_reads.retired = nullptr;
  for (py::handle h : gone) vm::close_quietly(h);
}

// The open file reads use, with the dict of its checked nodes. The held
// handle while reads are held, else a new handle the caller closes.
struct ReadFile {
  py::object h;
  py::dict nodes;
  bool owned = true;

  explicit ReadFile(py::object self) {
    if (g_reads.depth > 0) {
      const std::string file = abs_file(self);
      if (g_reads.handle) {
        py::object sig = file_signature(self);
        if (g_reads.file != file || sig.is_none() ||
            !sig.equal(py::reinterpret_borrow<py::object>(g_reads.sig)))
          drop_read_handle();
      }
      if (!g_reads.handle) {
        py::object opened = self.attr("_get_connection")("r");
        // Taken after the opening, which writes out what node saves kept.
        py::object sig = file_signature(self);
        g_reads.handle = opened.release().ptr();
        g_reads.sig = sig.release().ptr();
        g_reads.nodes = PyDict_New();
        g_reads.file = file;
      }
      h = py::reinterpret_borrow<py::object>(g_reads.handle);
      nodes = py::reinterpret_borrow<py::dict>(g_reads.nodes);
      owned = false;
      ++g_reads.active;
      return;
    }
    h = self.attr("_get_connection")();
  }
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;
  void close() {
    if (!h) return;
    py::object x = std::move(h);
    h = py::object();
    if (owned) {
      x.attr("close")();
      return;
    }
    --g_reads.active;
    close_retired_reads();
  }
  ~ReadFile() {
    if (!h) return;
    if (owned) {
      vm::close_quietly(h);
      return;
    }
    --g_reads.active;
    close_retired_reads();
  }
};

// The node groups of one read, their arrays looked up once per open file.
struct NodeArrays {
  ReadFile& f;
  py::object root;
  py::object root_path;

  NodeArrays(ReadFile& file, py::handle path) : f(file), root_path(py::reinterpret_borrow<py::object>(path)) {
    py::object key = py::make_tuple(py::str(""), root_path);
    PyObject* got = PyDict_GetItemWithError(f.nodes.ptr(), key.ptr());
    if (got) {
      root = py::reinterpret_borrow<py::object>(got);
    } else {
      if (PyErr_Occurred()) throw py::error_already_set();
      root = f.h.attr("get_node")(root_path);
      f.nodes[key] = root;
    }
  }

  // Array `name` of group `leaf`, checked as stored_array checks it; None
  // when `missing_ok` and the group or the array is missing.
  py::object array(const char* leaf, py::handle name, bool missing_ok) {
    py::object key = py::make_tuple(root_path, py::str(leaf), name);
    PyObject* got = PyDict_GetItemWithError(f.nodes.ptr(), key.ptr());
    if (got) {
      if (got != Py_None || missing_ok) return py::reinterpret_borrow<py::object>(got);
    } else if (PyErr_Occurred()) {
      throw py::error_already_set();
    }
    if (missing_ok && !(contains(root, leaf) && contains(child(root, leaf), name))) {
      f.nodes[key] = py::none();
      return py::none();
    }
    py::object node = stored_array(root, leaf, name);
    f.nodes[key] = node;
    return node;
  }
};

// The same checks and nodes through the arrays of an open read.
py::object stored_array(NodeArrays& group, const char* leaf, py::handle name) {
  return group.array(leaf, name, false);
}
// Whether targets are stored for node table `name` (a node saved without
// targets has no array in the group "y", even when other nodes have one).
bool has_targets(NodeArrays& group, py::handle name) {
  return !group.array("y", name, true).is_none();
}

// ---------------------------------------------------------------------------
// Reading by node.

py::object get_by_nodes(py::object self, py::object nodes, py::object as_df,
                        py::object with_props, py::object with_removed) {
  Guard g;
  const bool props_wanted = truthy(with_props);
  py::object name_of = global("_get_table_name_by_node_id");
  py::object dtype = target_dtype(self);
  py::list pieces;
  ReadFile con(self);
  for (py::handle node_id : nodes) {
    py::object name = py::str(name_of(node_id));
    NodeArrays group(con, self.attr("table_root_path"));
    const bool has_y = has_targets(group, name);
    py::object props_df = py::none();
    if (props_wanted) {
      Opened store(self.attr("_get_connection_pd")());
      py::str key(std::string("props/") + text(name));
      if (contains(store.h, key)) props_df = store.h.attr("select")(key);
      store.close();
    }
    py::object ind = loaded_index(stored_array(group, "idx", name).attr("read")());
    py::object X = np().attr("asarray")(stored_array(group, "X", name).attr("read")());
    py::object y = py::none();
    if (has_y) y = cast_to(stored_array(group, "y", name).attr("read")(), dtype);
    py::object props = props_df.is_none() ? py::none() : props_df.attr("to_numpy")();
    pieces.append(common("Dataset")("ind"_a = ind, "X"_a = X, "y"_a = y, "props"_a = props));
  }
  py::object data = self.attr("_gather_data")(pieces, false);
  con.close();
  if (!truthy(with_removed)) {
    py::tuple pair = self.attr("_exclude_removed")(data.attr("ind"), data);
    data = pair[1];
  }
  if (truthy(as_df)) return dataset_frame(self, data);
  return data;
}

// ---------------------------------------------------------------------------
// Reading by index.

// The rows lo.. of a two-dimensional array that span all positions `idx`,
// read by one slice, where such a read is cheap; else an empty handle.
py::object one_span(py::handle arr, const py::tuple& shape, py::handle idx, int64_t& lo) {
  py::array_t<int64_t> rows = positions_of(idx);
  if (rows.size() == 0 || py::len(shape) != 2) return py::object();
  int64_t hi = 0;
  span_of(rows, lo, hi);
  if (!span_read(rows.size(), lo, hi, row_bytes(shape, arr.attr("dtype").attr("itemsize").cast<int64_t>())))
    return py::object();
  return arr.attr("read")(lo, hi + 1);
}

// Rows `positions` of a block read from row `lo` on, in that order.
py::object rows_of_span(py::handle block, int64_t lo, py::handle positions) {
  py::array_t<int64_t> rows = positions_of(positions);
  const int64_t n = rows.size();
  py::array_t<int64_t> local(n);
  const int64_t* r = rows.data();
  int64_t* l = local.mutable_data();
  for (int64_t i = 0; i < n; ++i) l[i] = r[i] - lo;
  return np().attr("take")(block, local, "axis"_a = 0);
}

py::object gen_data(py::object /*self*/, py::handle table_name, NodeArrays& group, py::handle idx,
                    py::handle ind, py::handle con_pd, bool with_props, py::handle dtype) {
  const bool has_y = has_targets(group, table_name);
  py::str props_key(std::string("props/") + text(table_name));
  py::object props_df = py::none();
  if (with_props && contains(con_pd, props_key)) props_df = con_pd.attr("select")(props_key);
  py::object xarr = stored_array(group, "X", table_name);
  py::tuple shape = xarr.attr("shape");
  const double rows = shape[0].cast<double>();
  const double threshold = global("SLICE_THRESHOLD").cast<double>();
  const Py_ssize_t n = py::len(idx);
  py::object X;
  if (static_cast<double>(n) > threshold * rows) {
    X = np().attr("take")(xarr.attr("read")(), positions_of(idx), "axis"_a = 0);
  } else {
    py::list blocks;
    // Positions whose whole span is one cheap slice: the span is read once
    // and every piece takes its rows from it.
    int64_t lo = 0;
    py::object span = one_span(xarr, shape, idx, lo);
    for (py::handle part : vm::import("velmora.data.helpers").attr("arr_to_chunks")(
             idx, global("SLICE_SIZE")))
      blocks.append(span ? rows_of_span(span, lo, part) : read_rows(xarr, part));
    X = py::len(blocks) == 1 ? py::object(blocks[0])
                             : np().attr("concatenate")(blocks, "axis"_a = 0);
  }
  py::object y = py::none();
  if (has_y) y = cast_to(read_rows(stored_array(group, "y", table_name), idx), dtype);
  py::object props = py::none();
  if (!props_df.is_none()) props = props_df.attr("iloc")[idx].attr("to_numpy")();
  return common("Dataset")("ind"_a = ind, "X"_a = X, "y"_a = y, "props"_a = props);
}

py::object get_by_index(py::object self, py::object indices, py::object as_df,
                        py::object with_props, py::object with_removed) {
  Guard g;
  if (!truthy(with_removed)) indices = self.attr("_exclude_removed")(indices);
  py::list groups = self.attr("_resolve_idx")(indices);
  const bool props_wanted = truthy(with_props);
  py::object dtype = target_dtype(self);
  py::list pieces;
  {
    ReadFile con(self);
    // The pandas store only where properties are read.
    Opened con_pd(props_wanted ? py::object(self.attr("_get_connection_pd")()) : py::object());
    for (py::handle triple : groups) {
      py::tuple t = py::reinterpret_borrow<py::object>(triple);
      if (py::len(t) != 3) vm::raise(PyExc_ValueError, "expected a triple of a resolved table");
      NodeArrays group(con, self.attr("table_root_path"));
      pieces.append(gen_data(self, t[0], group, t[1], t[2], con_pd.h, props_wanted, dtype));
    }
    con_pd.close();
    con.close();
  }
  py::object data = self.attr("_gather_data")(pieces, as_df);
  if (truthy(self.attr("data_params_internal").attr("y_mixed_types"))) {
    if (truthy(as_df)) {
      py::object col = self.attr("dataset_schema").attr("target_col");
      py::object name = col.is_none() ? py::object(py::str("y")) : col.attr("name");
      py::object y = self.attr("decode_categorical_y")(data[name].attr("to_numpy")());
      py::dict column;
      column[name] = y;
      data = data.attr("assign")(**column);
    } else {
      py::object y = self.attr("decode_categorical_y")(data.attr("y"));
      data = data.attr("_replace")("y"_a = y);
    }
  }
  return data;
}

// ---------------------------------------------------------------------------
// Replacing rows in place.

// The target array of a node holds text of a fixed width (the longest label
// it was saved with): a longer new label gets the array rewritten wider, so
// no label is cut short.
py::object wide_enough(py::handle h, py::handle ygroup, py::handle name, py::handle values) {
  py::object arr = child(ygroup, name);
  py::object dtype = arr.attr("dtype");
  if (py::str(dtype.attr("kind")).cast<std::string>() != "S") return arr;
  py::object need = np().attr("asarray")(values).attr("astype")("S");
  const int64_t width = py::int_(need.attr("dtype").attr("itemsize")).cast<int64_t>();
  if (width <= py::int_(dtype.attr("itemsize")).cast<int64_t>()) return arr;
  py::object data = arr.attr("read")().attr("astype")("S" + std::to_string(width));
  arr.attr("_f_remove")();
  return py::reinterpret_borrow<py::object>(h).attr("create_array")(ygroup, name, data);
}

// A node keeps its features in the dtype they arrived in. New values that
// this dtype cannot hold (a fraction or a missing value in integer or boolean
// rows, a number beyond the range of the stored width) would be changed
// silently when written: they are refused, naming X.
void check_values_fit(py::handle arr, py::object values) {
  py::object numpy = np();
  py::object dtype = arr.attr("dtype");
  py::object vals = numpy.attr("asarray")(values);
  if (py::len(vals) == 0 || py::object(vals.attr("dtype")).equal(dtype)) return;
  const std::string sk = text(dtype.attr("kind"));
  const std::string vk = text(vals.attr("dtype").attr("kind"));
  if (sk != "i" && sk != "u" && sk != "b" && sk != "f") return;
  if (vk != "i" && vk != "u" && vk != "b" && vk != "f") return;
  bool fits;
  {
    py::object errs = numpy.attr("errstate")("all"_a = "ignore");
    errs.attr("__enter__")();
    py::object back = vals.attr("astype")(dtype).attr("astype")(vals.attr("dtype"));
    if (sk == "f")  // a narrower float rounds; only a value it cannot hold at all is refused
      fits = !truthy(numpy.attr("any")(numpy.attr("isinf")(back) & numpy.attr("isfinite")(vals)));
    else
      fits = truthy(numpy.attr("array_equal")(back, vals, "equal_nan"_a = vk == "f"));
    errs.attr("__exit__")(py::none(), py::none(), py::none());
  }
  if (!fits)
    vm::raise(PyExc_ValueError,
              "Argument 'X' holds values that the stored rows' dtype " + text(py::str(dtype)) +
                  " cannot hold (a fraction, a missing value or a value out of its range); the rows "
                  "keep the dtype they were first stored in, so give values of that kind or build "
                  "the service from rows of a wider dtype");
}

void replace(py::object self, py::object indices, py::object X, py::object y) {
  Guard g;
  py::object numpy = np();
  py::object DataFrame = pd().attr("DataFrame");
  py::list groups = self.attr("_resolve_idx")(indices);
  py::object wanted = numpy.attr("asarray")(indices);
  // Numeric index values are matched by sorting: each stored row takes the
  // last of the new values given for its index value. Other values go
  // through a frame merge.
  const std::string wk = text(wanted.attr("dtype").attr("kind"));
  const bool by_sort = (wk == "i" || wk == "u") && py::int_(wanted.attr("ndim")).cast<int>() == 1;
  py::object distinct, last_pos, request;
  if (by_sort) {
    py::tuple ur = numpy.attr("unique")(wanted[py::slice(py::none(), py::none(), py::int_(-1))],
                                        "return_index"_a = true);
    distinct = ur[0];
    last_pos = py::int_(py::len(wanted) - 1) - ur[1];
  } else {
    py::dict req_cols;
    req_cols["ind"] = wanted;
    req_cols["idx"] = numpy.attr("arange")(py::len(wanted));
    request = DataFrame(req_cols);
  }
  py::object Xa = X.is_none() ? py::none() : numpy.attr("asarray")(X);
  py::object ya = y.is_none() ? py::none() : numpy.attr("asarray")(y);
  // Targets of mixed types are stored as their codes, as a save stores them.
  if (!ya.is_none() && truthy(self.attr("data_params_internal").attr("y_mixed_types")))
    ya = numpy.attr("asarray")(self.attr("_encode_categorical_y")(ya));

  Opened con(self.attr("_get_connection")("a"));
  py::object group = con.h.attr("get_node")(self.attr("table_root_path"));
  struct Pending {
    py::object name, idx_table, idx_in;
  };
  std::vector<Pending> pending;
  for (py::handle triple : groups) {
    py::tuple t = py::reinterpret_borrow<py::object>(triple);
    py::object idx_in, idx_table;
    py::object stored_vals = numpy.attr("asarray")(t[2]);
    const std::string sk = text(stored_vals.attr("dtype").attr("kind"));
    if (by_sort && sk == wk) {
      // Every stored value of the group was resolved from the request.
      py::object at = numpy.attr("searchsorted")(distinct, stored_vals);
      idx_in = last_pos[at];
      idx_table = numpy.attr("asarray")(t[1]);
      if (py::len(idx_table) == 0) continue;
    } else {
      if (!request) {
        py::dict req_cols;
        req_cols["ind"] = wanted;
        req_cols["idx"] = numpy.attr("arange")(py::len(wanted));
        request = DataFrame(req_cols);
      }
      py::dict cols;
      cols["ind"] = t[2];
      cols["idx"] = t[1];
      py::object joined = request.attr("merge")(DataFrame(cols), "on"_a = "ind", "how"_a = "inner",
                                                "suffixes"_a = py::make_tuple("_in", "_table"));
      // An index value requested more than once: the last of its new values
      // is the one stored.
      joined = joined.attr("drop_duplicates")("subset"_a = "idx_table", "keep"_a = "last");
      if (py::len(joined) == 0) continue;
      idx_in = joined[py::str("idx_in")].attr("to_numpy")();
      idx_table = joined[py::str("idx_table")].attr("to_numpy")();
    }
    pending.push_back({py::reinterpret_borrow<py::object>(t[0]), idx_table, idx_in});
  }
  // Every group is checked before any is written, so a refused call changes
  // no row.
  for (const Pending& p : pending) {
    if (!Xa.is_none()) check_values_fit(stored_array(group, "X", p.name), Xa[p.idx_in]);
    if (!ya.is_none()) stored_array(group, "y", p.name);  // refuses object arrays
  }
  for (const Pending& p : pending) {
    if (!Xa.is_none()) write_rows(stored_array(group, "X", p.name), p.idx_table, Xa[p.idx_in]);
    if (!ya.is_none()) {
      py::object values = ya[p.idx_in];
      write_rows(wide_enough(con.h, child(group, "y"), p.name, values), p.idx_table, values);
    }
  }
  con.close();
}

// ---------------------------------------------------------------------------
// Raw rows.

py::object empty_orig_frame(py::object self, bool with_index) {
  py::object data_schema = self.attr("schema").attr("data_schema");
  py::object columns = data_schema.attr("columns");
  py::object df;
  if (columns.is_none()) {
    df = pd().attr("DataFrame")();
  } else {
    df = self.attr("orig_to_df")(
        np().attr("empty")(py::make_tuple(0, py::len(columns)), "dtype"_a = "object"));
  }
  py::object index_col = data_schema.attr("index_col");
  if (with_index) {
    if (!contains(df.attr("columns"), index_col)) {
      py::object dtype = self.attr("dataset_schema").attr("index_col").attr("dtype");
      if (dtype.is_none()) dtype = py::str("object");
      py::dict column;
      column[index_col] = np().attr("empty")(0, "dtype"_a = dtype);
      df = df.attr("assign")(**column);
    }
  } else if (contains(df.attr("columns"), index_col)) {
    py::list drop;
    drop.append(index_col);
    df = df.attr("drop")("columns"_a = drop);
  }
  return df;
}

py::object get_orig_by_index(py::object self, py::object indices, py::object with_index) {
  Guard g;
  indices = self.attr("_exclude_removed")(indices);
  py::list groups = self.attr("_resolve_idx")(indices);
  const bool keep_index = truthy(with_index);
  py::object df = py::none();
  {
    Opened store(self.attr("_get_connection_pd")());
    std::string root = text(self.attr("orig_table_root_path"));
    for (py::handle triple : groups) {
      py::tuple t = py::reinterpret_borrow<py::object>(triple);
      py::object frame = store.h.attr("select")(py::str(root + "/" + text(t[0])));
      py::object node_df = frame.attr("iloc")[t[1]];
      df = df.is_none() ? node_df : pd().attr("concat")(py::make_tuple(df, node_df));
    }
    store.close();
  }
  if (df.is_none()) return empty_orig_frame(self, keep_index);
  if (!keep_index) {
    py::list drop;
    drop.append(self.attr("schema").attr("data_schema").attr("index_col"));
    df = df.attr("drop")("columns"_a = drop).attr("reset_index")("drop"_a = true);
  }
  return df;
}

// ---------------------------------------------------------------------------
// Whole data, chunk by chunk: an interop iterator whose state lives in its
// slots (visible to the garbage collector, so a reader kept on its manager
// leaks nothing). The row count is read at the first pull; after an error the
// reader is finished.

enum { kManager, kChunkSize, kCondition, kNSamples, kStart, kIndices, kReaderSlots };

py::object reader_next(vm::NativeIterator& it) {
  py::object self = it.slot(kManager);
  if (!it.has(kNSamples)) {
    Guard g;
    Opened store(self.attr("_get_connection_pd")());
    py::object key = self.attr("indices_table_path");
    long long n = 0;
    if (contains(store.h, key)) n = store.h.attr("get_storer")(key).attr("nrows").cast<long long>();
    store.close();
    it.set(kNSamples, py::int_(n));
    it.set(kStart, py::int_(0));
  }
  const long long n = it.slot(kNSamples).cast<long long>();
  const long long start = it.slot(kStart).cast<long long>();
  if (start >= n) return py::object();
  const long long end = start + it.slot(kChunkSize).cast<long long>();
  py::object indices;
  {
    Guard g;
    Opened store(self.attr("_get_connection_pd")());
    py::list columns;
    columns.append(self.attr("index_col"));
    py::object frame = store.h.attr("select")(self.attr("indices_table_path"), "start"_a = start,
                                              "stop"_a = end, "columns"_a = columns);
    indices = frame[self.attr("index_col")].attr("to_numpy")();
    store.close();
  }
  it.set(kStart, py::int_(end));
  it.set(kIndices, indices);
  return self.attr("_get_by_index")(indices);
}

py::object read_data(py::object self, py::object chunk_size, py::object condition) {
  vm::check_int("chunk_size", chunk_size);
  vm::check_str("condition", condition, /*allow_none=*/true);
  if (chunk_size.cast<long long>() < 1)
    vm::raise(PyExc_ValueError, "chunk_size must be a positive integer, got " + text(chunk_size));
  py::object reader = vm::make_iterator(kReaderSlots, &reader_next);
  vm::NativeIterator& it = vm::iterator_of(reader);
  it.set(kManager, self);
  it.set(kChunkSize, chunk_size);
  it.set(kCondition, condition);
  return reader;
}

}  // namespace

void release_read_handle_of(py::handle self) {
  Guard g;
  if (g_reads.handle && g_reads.file == abs_file(self)) drop_read_handle();
}

// Frame of a dataset indexed by the index column; without rows, a frame with
// the dataset schema's columns.
py::object dataset_frame(py::handle self_h, py::handle data_h) {
  py::object self = py::reinterpret_borrow<py::object>(self_h);
  py::object data = py::reinterpret_borrow<py::object>(data_h);
  py::object ind = data.attr("ind"), X = data.attr("X"), y = data.attr("y"),
             props = data.attr("props");
  if (py::len(ind) == 0) {
    py::object numpy = np();
    py::object schema = self.attr("dataset_schema");
    X = numpy.attr("empty")(py::make_tuple(0, py::len(self.attr("features_cols"))));
    if (!y.is_none()) {
      y = schema.attr("target_col").is_none() ? py::none()
                                              : py::object(numpy.attr("empty")(0));
    }
    if (!props.is_none()) {
      py::object pc = schema.attr("properties_cols");
      props = (pc.is_none() || py::len(pc) == 0)
                  ? py::none()
                  : py::object(numpy.attr("empty")(py::make_tuple(0, py::len(pc))));
    }
    ind = numpy.attr("empty")(0, "dtype"_a = np().attr("asarray")(ind).attr("dtype"));
  }
  py::object df = self.attr("dataset_to_df")(ind, X, y, props);
  return df.attr("set_index")(self.attr("index_col"));
}

void add_read_members(vm::ClassBuilder& cb, py::module_& m) {
  cb.def("_read_index_cache", &read_index_cache);
  cb.def("_resolve_idx", &resolve_idx, py::arg("indices"));
  cb.def("_replace", written(&replace, true), py::arg("indices"), py::arg("X"), py::arg("y") = py::none());

  cb.def("_remove", written(&remove, true), py::arg("indices"));
  cb.def("_get_removed", checked(&get_removed));
  cb.def("_read_removed_cache", &read_removed_cache, py::arg("force_reload") = false);
  cb.def("_add_removed_to_cache", &add_removed_to_cache, py::arg("indices"),
         py::arg("flush") = true);
  cb.def("_flush_removed_cache", written(&flush_removed_cache));
  cb.def("_exclude_removed", &exclude_removed, py::arg("indices"),
         py::arg("dataset") = py::none());

  cb.def("_gather_data", &gather_data, py::arg("data"), py::arg("as_df"));
  cb.def("_get_by_nodes", checked(&get_by_nodes), py::arg("nodes"), py::arg("as_df") = false,
         py::arg("with_props") = false, py::arg("with_removed") = false);
  cb.def("_get_by_index", checked(&get_by_index), py::arg("indices"), py::arg("as_df") = false,
         py::arg("with_props") = false, py::arg("with_removed") = false);
  // Reads by index and by node share one read-only handle while held (the
  // tree's updates hold them over their reads); nests.
  cb.def("_hold_reads", [](py::object /*self*/, bool hold) {
    Guard g;
    if (hold) {
      ++g_reads.depth;
    } else if (g_reads.depth > 0 && --g_reads.depth == 0) {
      drop_read_handle();
    }
  }, py::arg("hold"));
  cb.def("_get_orig_by_index", checked(&get_orig_by_index), py::arg("indices"),
         py::arg("with_index") = false);
  cb.def("_read_data", checked(&read_data), py::arg("chunk_size"), py::arg("condition") = py::none());

  vm::define_iterator_type(m);
}

}  // namespace vm::h5

// Sampling of CoresetBase: rows drawn by sensitivity, with replacement, repeats
// counted into weights; an optional deterministic part of the most sensitive
// rows; per-class sizes for classification.
#include <cmath>
#include <string>
#include <vector>

#include "interop/gil.hpp"
#include "interop/random_state.hpp"
#include "interop/unique.hpp"
#include "_base__shared.hpp"
#include "kernels/sampling.hpp"
#include "velmora/core/coreset/_native.hpp"

namespace vm {
namespace coreset_base {

namespace py = pybind11;
namespace k = vm::kernels;

// Python ints and bools fail this test, so deterministic_size=1 is a type error while 1.0 is
// accepted. The second test admits numpy scalars such as float32 that do not derive from Python's
// float.
static bool is_floating(py::handle x) {
  return PyFloat_Check(x.ptr()) || py::isinstance(x, vm::numpy().attr(VM_NAME("floating")));
}

py::object to_generator(py::object rs) {
  return vm::to_generator(rs, "an int seed, None, a numpy Generator or RandomState");
}

namespace {

const char* const kNonFiniteSensitivities = "Sensitivities contain NaN or infinite values";

std::vector<double> to_vector(py::handle arr) {
  // The values are copied out of the array, so the vector stays valid after the temporary array is
  // gone and can be read without the GIL.
  auto a = vm::as_carray<double>(vm::numpy().attr(VM_NAME("asarray"))(arr).attr(VM_NAME("ravel"))());
  return std::vector<double>(a.data(), a.data() + a.size());
}

// Class groups of the rows: group index per row, the user's label per group.
struct Labels {
  // Each value indexes `user` and `shown`, and the per-group settings of the Sampler, so these
  // must keep one common order.
  std::vector<int64_t> code;
  py::list user;    // label of each group, as the caller names classes
  // A Python dict, so labels match by Python equality: 1, 1.0 and True find the same group.
  py::dict lookup;  // label -> group index
  std::vector<std::string> shown;  // repr of each label, for messages
};

// Call it once, after `user` is final: it appends to `shown`, whose length plan_classes takes as
// the number of groups.
void index_labels(Labels& L) {
  for (std::size_t g = 0; g < static_cast<std::size_t>(py::len(L.user)); ++g) {
    L.lookup[L.user[g]] = py::int_(g);
    L.shown.push_back(vm::repr(L.user[g]));
  }
}

// The labels of codes that a build encoded (an int64 array of n codes
// 0..k-1, each present, with the k classes alongside, or none): their groups
// are the codes themselves, read without numpy's unique and indexing. False
// for anything else, which takes the general reading.
bool encoded_labels(py::handle raw, std::size_t n, py::handle self, Labels& L) {
  if (!py::isinstance<py::array>(raw)) return false;
  py::array a = py::reinterpret_borrow<py::array>(raw);
  if (a.ndim() != 1 || static_cast<std::size_t>(a.shape(0)) != n || n == 0 ||
      !(a.flags() & py::array::c_style) || !a.dtype().is(py::dtype::of<int64_t>()))
    return false;
  const int64_t* p = static_cast<const int64_t*>(a.data());
  int64_t hi = -1;
  for (std::size_t i = 0; i < n; ++i) {
    // Negative codes must be turned away before the codes are used as indices into `seen`.
    if (p[i] < 0) return false;
    hi = std::max(hi, p[i]);
  }
  // With k classes each present there are at least k rows, so a code of n or more proves a gap.
  // For n = 3 and codes 0, 0, 5 this stops here, and it also keeps `seen` no longer than n.
  if (static_cast<std::size_t>(hi) >= n) return false;
  const std::size_t k = static_cast<std::size_t>(hi) + 1;
  // Codes 0, 2, 2 give k = 3 but leave seen[1] at 0. Such labels take the general reading, which
  // renumbers the groups to 0 and 1.
  std::vector<char> seen(k, 0);
  for (std::size_t i = 0; i < n; ++i) seen[static_cast<std::size_t>(p[i])] = 1;
  for (char c : seen)
    if (!c) return false;
  py::object classes = py::getattr(self, VM_NAME("classes_"), py::none());
  if (classes.is_none()) {
    py::list user;
    // Without classes the caller's names for the groups are the codes themselves, as Python ints.
    for (std::size_t g = 0; g < k; ++g) user.append(py::int_(g));
    L.user = user;
  } else {
    if (Py_TYPE(classes.ptr()) != reinterpret_cast<PyTypeObject*>(vm::numpy().attr(VM_NAME("ndarray")).ptr()))
      return false;
    py::array c = py::reinterpret_borrow<py::array>(classes);
    // One class per code is required. A longer list, with a class that no row has, goes to the
    // general reading. `L` is still unwritten at each false return, so the caller can go on with
    // it.
    if (c.ndim() != 1 || static_cast<std::size_t>(c.shape(0)) != k) return false;
    // tolist gives Python scalars for the usual dtypes, which serve as dict keys and read plainly
    // in messages.
    L.user = c.attr(VM_NAME("tolist"))();
  }
  L.code.assign(p, p + n);
  index_labels(L);
  return true;
}

// Gives one group code per row. `y` is looked for on the type, not on the instance; a type without
// it is read through `y_encoded`, whose codes are translated to the user's labels by `classes_`.
Labels read_labels(py::object self, std::size_t n) {
  py::object np = vm::numpy();
  py::object raw;
  bool encoded = false;
  if (py::hasattr(py::type::of(self), VM_NAME("y"))) {
    raw = self.attr(VM_NAME("y"));
  } else {
    raw = self.attr(VM_NAME("y_encoded"));
    encoded = true;
  }
  if (raw.is_none())
    vm::raise(PyExc_ValueError, "Classification sampling needs class labels: build the coreset "
                                "with y first");
  Labels L;
  if (encoded && encoded_labels(raw, n, self, L)) return L;
  py::object arr = np.attr(VM_NAME("asarray"))(raw).attr(VM_NAME("ravel"))();
  if (static_cast<std::size_t>(py::len(arr)) != n)
    vm::raise(PyExc_ValueError, "The class labels must hold one entry per sensitivity");
  // The second result is the inverse: for each row, the index of its value among the sorted
  // distinct values. That index becomes the group code.
  py::tuple u = vm::unique(arr, true);
  py::object values = u[0];
  py::object classes = py::getattr(self, VM_NAME("classes_"), py::none());
  // The distinct values are codes here and pick the names. Codes 2, 0, 2 with classes a, b, c give
  // values 0, 2, groups 1, 0, 1 and labels a, c; b has no rows and gets no group.
  if (encoded && !classes.is_none()) values = np.attr(VM_NAME("asarray"))(classes)[values];
  L.user = values.attr(VM_NAME("tolist"))();
  auto inv = vm::as_carray<int64_t>(u[1].attr(VM_NAME("ravel"))());
  L.code.assign(inv.data(), inv.data() + inv.size());
  index_labels(L);
  return L;
}

// A label that no row carries gives -1, and callers skip it, so settings may name classes absent
// from this coreset.
long group_of(const Labels& L, py::handle label) {
  py::object g = L.lookup.attr(VM_NAME("get"))(label);
  return g.is_none() ? -1 : g.cast<long>();
}

double check_fraction(py::handle v) {
  if (!is_floating(v)) vm::raise_arg_type("deterministic_size", "float", v);
  double f = py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>();
  // Written as a negated range test so that NaN, which fails every comparison, is refused too.
  if (!(f >= 0.0 && f <= 1.0))
    vm::raise(PyExc_ValueError, "deterministic_size must be between 0 and 1");
  return f;
}

int64_t det_count(double f, int64_t size) {
  if (f <= 0 || size <= 0) return 0;
  // Rounds up, so 0.25 of 10 rows is 3. The small term absorbs floating-point error: 0.07 * 100
  // comes out slightly above 7 and would otherwise round up to 8.
  int64_t c = static_cast<int64_t>(std::ceil(f * static_cast<double>(size) - 1e-9));
  return std::min(std::max<int64_t>(c, 0), size);
}

// One set of rows sampled on its own: the whole coreset or one class. Planning fills it and
// drawing only reads it, so the same plan fixes both the random numbers needed and the rows
// returned.
struct Group {
  bool all_rows = false;      // every row of the coreset (`rows` unused)
  std::vector<int64_t> rows;  // ascending positions
  std::size_t n_rows(std::size_t n) const { return all_rows ? n : rows.size(); }
  // The view does not own the positions, so the group must outlive it. For `all_rows` the length
  // comes from `n_all`, which plan sets on each group before any draw.
  vm::kernels::RowSet view() const {
    return all_rows ? vm::kernels::RowSet{nullptr, n_all} : vm::kernels::rows_of(rows);
  }
  std::size_t n_all = 0;
  int64_t size = 0;           // rows to return
  // At most `size`; the other size - det rows are drawn at random from the rows left after the
  // deterministic ones.
  int64_t det = 0;            // of which deterministic
  // This group's slice of the shared block of uniforms. Both stay 0 for a group that needs no
  // random numbers.
  std::size_t uoff = 0, ucount = 0;
};

// Everything one draw needs, read once from the coreset and the arguments.
struct Sampler {
  // Also the length of `s`, of `w` when it is not null, and of `labels.code` in classification.
  std::size_t n = 0;
  // Sensitivities (negatives already 0) and row weights (null: all 1); the
  // buffers are owned by the arrays or vectors below.
  const double* s = nullptr;
  const double* w = nullptr;
  // These references keep the numpy buffers alive while the raw pointers above are read without
  // the GIL.
  py::array_t<double> s_arr, w_arr;
  // Stays empty when the given sensitivities can be read as they are; `s` then points at the
  // original buffer.
  std::vector<double> s_clean;
  bool classification = false;
  Labels labels;
  // `keep_duplicates` matters only when drawing with replacement. `sum_to_previous` rescales the
  // drawn weights to the total weight of the input rows.
  bool replace = true, keep_duplicates = false, sum_to_previous = false, sort = true;
  // deterministic fractions: one for all, or per group
  double det_all = 0.0;
  // Empty unless a dict was given. When filled it replaces `det_all` for every group, also where
  // its entry is 0.
  std::vector<double> det_group;
  std::vector<char> take_all;        // per group: sample_all or class_size "all"
  std::vector<int64_t> fixed_size;   // per group: class_size int, -1 when not given
  // A floor, not a fixed size. It is capped by the rows of the class and has no effect on classes
  // taken whole or given a size.
  std::vector<int64_t> minimum;      // per group minimum for shared classes
  std::vector<double> class_factor;  // per group class weight (1 when none)
  // Set when some factor differs from 1, so that the usual draw skips the extra pass over the
  // weights.
  bool any_factor = false;

  // The groups of one draw of `size` rows (n > 0, size > 0) and the count
  // of random numbers they take (`uoff`/`ucount` of each group). Runs with
  // or without the GIL: a warning is kept in `pending_warning`.
  std::vector<Group> plan(int64_t size, std::size_t& total_u) {
    std::vector<Group> groups;
    // A size that reaches n takes every row in one group, whatever the per-class sizes say. Class
    // factors still apply afterwards, since draw looks them up by row.
    if (static_cast<std::size_t>(size) >= n || !classification) {
      Group g;  // every row: empty `rows` stands for 0..n-1
      g.all_rows = true;
      g.size = std::min<int64_t>(size, static_cast<int64_t>(n));
      if (g.size < static_cast<int64_t>(n)) g.det = det_count(det_all, size);
      groups.push_back(std::move(g));
    } else {
      plan_classes(size, groups);
    }
    // Random numbers for every group, drawn in one block.
    total_u = 0;
    // Drawing one block up front lets the draw run without touching the Python generator. With
    // replacement, groups needing 4 and 2 rows get offsets 0 and 4 and a total of 6; without it
    // they get offsets 0 and 1 and a total of 2.
    for (auto& g : groups) {
      g.n_all = n;
      int64_t nr = static_cast<int64_t>(g.n_rows(n));
      int64_t m = g.size - g.det;
      // draw skips random selection under these same two conditions. If the tests differed, it
      // would read uniforms that were never reserved.
      if (g.size >= nr || m <= 0) continue;
      g.uoff = total_u;
      g.ucount = replace ? static_cast<std::size_t>(m) : 1;
      total_u += g.ucount;
    }
    return groups;
  }

  // The rows and weights of the planned groups from the uniforms `u`. Runs
  // without the GIL.
  k::Sample draw(const std::vector<Group>& groups, const double* u) const {
    k::Sample out;
    // Shared by the groups to save allocations. `from` may view `rest`, so a group's draw must
    // finish before the next split overwrites it.
    std::vector<int64_t> top, rest;
    for (auto& g : groups) {
      int64_t nr = static_cast<int64_t>(g.n_rows(n));
      k::RowSet rows = g.view();
      // Nothing is left out of this group, so its rows stand for themselves and no weight has to
      // be spread.
      if (g.size >= nr) {  // every row of the group, own weight
        for (std::size_t j = 0; j < rows.size(); ++j) out.add(rows[j], k::weight_of(w, rows[j]));
        continue;
      }
      std::size_t m = static_cast<std::size_t>(g.size - g.det);
      k::RowSet from = rows;
      // The most sensitive rows go in with their own weights, and the random draws cover the
      // others. With 10 rows, size 4 and det 1, one row is kept as it is and 3 draws are made from
      // the remaining 9.
      if (g.det > 0) {
        k::split_top(s, rows, static_cast<std::size_t>(g.det), top, rest);
        for (int64_t p : top) out.add(p, k::weight_of(w, p));
        from = k::rows_of(rest);
      }
      // A fraction of 1 makes det equal to size, so the group is complete already and has no
      // uniforms of its own.
      if (m == 0) continue;
      if (replace)
        k::draw_with_replacement(s, w, from, m, u + g.uoff, keep_duplicates, out, sort);
      else
        k::draw_without_replacement(s, w, from, m, u[g.uoff], out);
    }
    // The target is the weight of all n input rows. If that is 100 and the drawn weights add up to
    // 80, each is multiplied by 1.25. A zero sum is left alone, as no factor could scale it.
    if (sum_to_previous && !out.weight.empty()) {
      double total_w = 0, got = 0;
      for (std::size_t i = 0; i < n; ++i) total_w += k::weight_of(w, static_cast<int64_t>(i));
      for (double x : out.weight) got += x;
      if (got > 0)
        for (double& x : out.weight) x *= total_w / got;
    }
    // Class factors come after the rescaling; applied before it, they would change the sum that
    // the rescaling works from. They are set only in classification, where `labels.code` has an
    // entry for each row.
    if (any_factor)
      for (std::size_t i = 0; i < out.pos.size(); ++i)
        out.weight[i] *= class_factor[static_cast<std::size_t>(labels.code[out.pos[i]])];
    // Sorting comes last, once positions and weights are final, and has to move them together
    // because they are parallel arrays.
    if (sort) k::sort_by_position(out);
    return out;
  }

  // One draw of `size` rows, under the GIL.
  k::Sample run(int64_t size, py::object gen) {
    // An empty request returns an empty sample without advancing the generator, and keeps plan
    // within its precondition of positive n and size.
    if (n == 0 || size <= 0) return k::Sample();
    std::size_t total_u = 0;
    std::vector<Group> groups = plan(size, total_u);
    // The warning needs the GIL and comes before any random number is taken. If it is turned into
    // an exception, the generator has not moved.
    emit_warning();
    std::vector<double> u;
    // Uniforms are read straight from the generator where the source supports it, and otherwise
    // through the generator's Python method `random`. When total_u is 0 the generator is not used.
    if (total_u > 0) {
      vm::UniformSource src(gen);
      if (src.ok()) u = src.draw(total_u);
      else u = to_vector(gen.attr(VM_NAME("random"))(total_u));
    }
    // From here only C++ buffers are read, and no Python object may be touched while this guard
    // lives.
    vm::ReleaseGilFor nogil(n);
    return draw(groups, u.data());
  }

  std::string pending_warning;
  void emit_warning() {
    if (pending_warning.empty()) return;
    std::string msg;
    // The text is moved out first, so a call that raises does not leave it pending for a second
    // delivery.
    msg.swap(pending_warning);
    vm::import("velmora.utils").attr(VM_NAME("user_warning"))(py::str(msg));
  }

  // The classes sampled whole can hold more rows than the requested size:
  // the other classes then keep only their minimum rows, which carry each
  // class's whole weight. The rule stands; the caller is told what the sample
  // became.
  bool warned_overflow = false;
  void warn_if_all_classes_overflow(int64_t size, const std::vector<Group>& groups,
                                    const std::vector<std::size_t>& shared) {
    // One Sampler serves every round of a pair call, so the flag limits the warning to one. With
    // no shared class, nothing is cut down to a minimum and there is nothing to report.
    if (warned_overflow || shared.empty()) return;
    int64_t whole = 0, total = 0;
    std::string names;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      total += groups[g].size;
      if (!take_all[g]) continue;
      whole += groups[g].size;
      if (!names.empty()) names += ", ";
      names += labels.shown[g];
    }
    // Equality warns too, since it leaves no room for the other classes. With size 100, whole
    // classes of 90 and 20 rows make 110 and warn; 90 alone does not. Rows of classes with a fixed
    // size are not counted here.
    if (whole < size) return;
    warned_overflow = true;
    pending_warning = (
            "The requested coreset size (" + std::to_string(size) +
            ") cannot hold the sample_all classes (" + names + ": " + std::to_string(whole) +
            " rows): the sample holds every row of them and only the minimum number of rows of "
            "each other class, which carry that class's whole weight (" +
            std::to_string(total) + " rows in all)");
  }

  // Splits `size` over the classes in three steps: whole classes, then classes with a given size,
  // then the rest shared by sensitivity. Group g here is label g everywhere else.
  void plan_classes(int64_t size, std::vector<Group>& groups) {
    std::size_t G = labels.shown.size();
    groups.assign(G, Group());
    {
      // Counting first gives each group its exact capacity, so filling does not reallocate.
      std::vector<std::size_t> count(G, 0);
      for (std::size_t i = 0; i < n; ++i) ++count[static_cast<std::size_t>(labels.code[i])];
      for (std::size_t g = 0; g < G; ++g) groups[g].rows.reserve(count[g]);
    }
    // Walking the rows in order leaves each group's positions ascending, as Group promises.
    for (std::size_t i = 0; i < n; ++i)
      groups[static_cast<std::size_t>(labels.code[i])].rows.push_back(static_cast<int64_t>(i));
    int64_t used = 0;
    std::vector<std::size_t> shared;
    std::vector<double> mass;
    std::vector<int64_t> lo, hi;
    for (std::size_t g = 0; g < G; ++g) {
      int64_t ng = static_cast<int64_t>(groups[g].rows.size());
      // Taking a class whole wins over a size given for the same class.
      if (take_all[g]) {
        groups[g].size = ng;
        used += ng;
      } else if (fixed_size[g] >= 0) {
        // A class cannot give more rows than it has: 50 asked of 20 rows becomes 20, and the other
        // 30 stay available to the shared classes.
        groups[g].size = std::min(fixed_size[g], ng);
        used += groups[g].size;
      } else if (ng > 0) {
        shared.push_back(g);
        // The class's share is guided by its summed sensitivity, with negatives already counted as
        // 0.
        double sg = 0;
        for (int64_t p : groups[g].rows) sg += s[static_cast<std::size_t>(p)];
        mass.push_back(sg);
        // The floor is capped at the row count so that it cannot exceed the upper bound.
        lo.push_back(std::min(minimum[g], ng));
        hi.push_back(ng);
      }
    }
    if (!shared.empty()) {
      // With size 100, 30 rows taken whole and 20 fixed, 50 are left to share. The remainder is
      // held at 0 when the other classes already use up the size, leaving the minimums to decide.
      std::vector<int64_t> alloc = k::allocate(mass, lo, hi, std::max<int64_t>(size - used, 0));
      for (std::size_t j = 0; j < shared.size(); ++j) groups[shared[j]].size = alloc[j];
    }
    // Must follow the allocation, because the message reports the final number of rows over all
    // the groups.
    warn_if_all_classes_overflow(size, groups, shared);
    for (std::size_t g = 0; g < G; ++g) {
      double f = det_group.empty() ? det_all : det_group[g];
      // The fraction applies to the class's own sample size, not to its row count. A class
      // returned in full keeps det at 0, as draw adds its rows directly.
      if (groups[g].size < static_cast<int64_t>(groups[g].rows.size()))
        groups[g].det = det_count(f, groups[g].size);
    }
  }
};

using vm::truthy;

// Zero is a valid size and leads to an empty sample. `what` names the argument in the error
// messages.
int64_t check_size(py::handle v, const char* what) {
  if (!is_integer(v))
    vm::raise(PyExc_TypeError, std::string(what) + " must be an int or a pair (k, size), got " +
                                   vm::type_name(v));
  int64_t x = py::int_(py::reinterpret_borrow<py::object>(v)).cast<int64_t>();
  if (x < 0) vm::raise(PyExc_ValueError, std::string(what) + " must be non-negative");
  return x;
}

// The copy gives numpy its own buffer, so the result does not depend on the life of the C++
// vector.
py::array_t<int64_t> to_array(const std::vector<int64_t>& v) {
  py::array_t<int64_t> a(static_cast<py::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), a.mutable_data());
  return a;
}
py::array_t<double> to_array(const std::vector<double>& v) {
  py::array_t<double> a(static_cast<py::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), a.mutable_data());
  return a;
}

}  // namespace

namespace {

// A 1-D C-contiguous float64 ndarray: what the conversions to a flat float64
// buffer give back as it is.
bool is_f64_vector(py::handle obj) {
  // An exact type test: ndarray subclasses may behave differently and go through the conversion.
  if (Py_TYPE(obj.ptr()) != reinterpret_cast<PyTypeObject*>(vm::numpy().attr(VM_NAME("ndarray")).ptr()))
    return false;
  py::array a = py::reinterpret_borrow<py::array>(obj);
  return a.ndim() == 1 && (a.flags() & py::array::c_style) &&
         (a.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_) &&
         a.dtype().is(py::dtype::of<double>());
}

// Every setting of one sample call, read under the GIL.
struct Prepared {
  // Its raw pointers may lead into arrays it holds itself, so this object has to stay in place
  // until the draw is over.
  Sampler S;
  bool pair = false;
  int64_t rounds = 1, size = 0;
  py::object gen;
};

// With `deferred_n` the sensitivities (of that many rows) are not read: they
// come later (S.s unset).
void prepare_draw(py::object self, const SampleArgs& a, Prepared& P,
                  const std::size_t* deferred_n) {
  py::object np = vm::numpy();
  Sampler& S = P.S;
  py::object s_obj, w_obj, size_obj;
  bool old_form = !a.X.is_none();
  if (old_form) {
    // Sensitivities of the given rows; the constructor's size.
    s_obj = np.attr(VM_NAME("asarray"))(self.attr(VM_NAME("sensitivity"))(a.X, "w"_a = a.w), "dtype"_a = "float64")
                .attr(VM_NAME("ravel"))();
    // The computed values are stored on the object and replace those of an earlier build, even if
    // a later check refuses the call.
    self.attr(VM_NAME("sensitivities")) = s_obj;
    self.attr(VM_NAME("n_samples")) = py::int_(py::len(s_obj));
    w_obj = a.w;
    size_obj = self.attr(VM_NAME("coreset_size"));
    if (size_obj.is_none())
      vm::raise(PyExc_ValueError, "coreset_size must be given to the constructor for this call");
  } else if (!deferred_n) {
    s_obj = self.attr(VM_NAME("sensitivities"));
    if (s_obj.is_none())
      vm::raise(PyExc_ValueError, "Sensitivities are not computed: call build or "
                                  "compute_sensitivities first");
  }
  if (!old_form) {
    // Row weights given with the call stand for the build's for this draw
    // (and must match the sensitivities like them).
    w_obj = a.w.is_none() ? py::getattr(self, VM_NAME("_build_w"), py::none()) : a.w;
    size_obj = a.coreset_size;
    // The size given with the call wins; otherwise the one in the stored `sample_kwargs` is used,
    // if that is a dict.
    if (size_obj.is_none()) {
      py::object kw = py::getattr(self, VM_NAME("sample_kwargs"), py::none());
      if (PyDict_Check(kw.ptr())) size_obj = py::reinterpret_borrow<py::dict>(kw).attr(VM_NAME("get"))("coreset_size");
    }
  }
  // Without a total, per-class sizes (class_size, sample_all) make the size:
  // the tree samples that way when its coreset size is given per class.
  bool size_from_classes = false;
  if (size_obj.is_none()) {
    bool per_class = (!a.class_size.is_none() && PyDict_Check(a.class_size.ptr()) &&
                      py::len(a.class_size) > 0) ||
                     (!a.sample_all.is_none() && py::len(a.sample_all) > 0);
    if (old_form || !per_class)
      vm::raise(PyExc_ValueError, "coreset_size must be given (build stored none)");
    // Empty per-class settings do not count, because they could not add up to any size.
    size_from_classes = true;
  }

  // Sizes: an int, or a pair (rounds, size).
  bool pair = false;
  int64_t rounds = 1, size = 0;
  if (size_from_classes) {
    // set below, once the class labels are known
  } else if (!old_form && (PyTuple_Check(size_obj.ptr()) || PyList_Check(size_obj.ptr())) &&
      py::len(size_obj) == 2) {
    // (3, 100) means three independent draws of 100 rows each. Any other sequence reaches
    // check_size and is refused as a type error.
    pair = true;
    rounds = check_size(py::sequence(size_obj)[0], "coreset_size");
    size = check_size(py::sequence(size_obj)[1], "coreset_size");
  } else {
    size = check_size(size_obj, "coreset_size");
  }

  if (deferred_n) {
    S.n = *deferred_n;
  } else {
    S.s_arr = vm::as_carray<double>(vm::as_carray<double>(s_obj, "sensitivities").attr(VM_NAME("ravel"))());
    S.n = static_cast<std::size_t>(S.s_arr.size());
    if (!k::clean_sensitivities(S.s_arr.data(), S.n, S.s_clean))
      vm::raise(PyExc_ValueError, kNonFiniteSensitivities);
    // Must follow the cleaning, which decides whether the original buffer or the cleaned copy is
    // to be read.
    S.s = S.s_clean.empty() ? S.s_arr.data() : S.s_clean.data();
  }
  if (!w_obj.is_none()) {
    // A flat, aligned float64 array is used in place, which avoids a conversion for the common
    // case.
    if (is_f64_vector(w_obj))
      S.w_arr = py::reinterpret_borrow<py::array_t<double>>(w_obj);
    else
      S.w_arr = vm::as_carray<double>(vm::as_carray<double>(w_obj, "w").attr(VM_NAME("ravel"))(), "w");
    if (static_cast<std::size_t>(S.w_arr.size()) != S.n)
      vm::raise(PyExc_ValueError, "The row weights must hold one entry per sensitivity");
    S.w = S.w_arr.data();
    // One NaN, infinite or negative weight would spoil every sum and ratio built from the weights.
    // Zero is allowed.
    for (std::size_t i = 0; i < S.n; ++i)
      if (!std::isfinite(S.w[i]) || S.w[i] < 0)
        vm::raise(PyExc_ValueError, "Weights must be finite and non-negative");
  }

  // Options.
  py::object replace = a.replace.is_none() ? py::getattr(self, VM_NAME("replace"), py::bool_(true)) : a.replace;
  S.replace = truthy(replace);
  S.keep_duplicates = a.keep_duplicates;
  S.sum_to_previous = a.sum_to_previous;
  if (!a.order.is_none()) {
    vm::check_str("order", a.order);
    if (py::str(a.order).cast<std::string>() != "sort")
      vm::raise(PyExc_ValueError, "order must be 'sort' or None");
  }
  // With None the rows stay in the order the groups produced them, deterministic rows of a group
  // before its drawn ones.
  S.sort = !a.order.is_none();

  py::object det = a.deterministic_size.is_none()
                       ? py::getattr(self, VM_NAME("deterministic_size"), py::none())
                       : a.deterministic_size;
  py::object dwb = a.det_weights_behaviour.is_none()
                       ? py::getattr(self, VM_NAME("det_weights_behaviour"), py::str("auto"))
                       : a.det_weights_behaviour;

  // The argument can switch classification on but not off: False leaves the object's own setting
  // in force.
  S.classification = truthy(py::getattr(self, VM_NAME("is_classification"), py::bool_(false))) ||
                     (!a.as_classification.is_none() && truthy(a.as_classification));
  // Rows passed as X come without labels in this call, so they are drawn as one group.
  if (old_form) S.classification = false;
  if (!S.classification && PyDict_Check(det.ptr()))
    vm::raise(PyExc_ValueError, "A per-class deterministic_size needs classification sampling");
  if (!det.is_none() && !PyDict_Check(det.ptr())) S.det_all = check_fraction(det);

  if (S.classification) {
    S.labels = read_labels(self, S.n);
    std::size_t G = static_cast<std::size_t>(py::len(S.labels.user));
    // The defaults make every class a shared one with at least one row: not whole, no size given,
    // minimum 1, factor 1.
    S.take_all.assign(G, 0);
    S.fixed_size.assign(G, -1);
    S.minimum.assign(G, 1);
    S.class_factor.assign(G, 1.0);
    if (!a.sample_all.is_none()) {
      for (auto lab : py::iter(a.sample_all)) {
        long g = group_of(S.labels, lab);
        if (g >= 0) S.take_all[static_cast<std::size_t>(g)] = 1;
      }
    }
    if (!a.class_size.is_none()) {
      vm::check_dict("class_size", a.class_size);
      for (auto item : py::reinterpret_borrow<py::dict>(a.class_size)) {
        long g = group_of(S.labels, item.first);
        py::handle v = item.second;
        bool all = PyUnicode_Check(v.ptr()) && py::str(v).cast<std::string>() == "all";
        // Values are checked before unknown labels are skipped, so a bad value is an error even
        // for a class without rows.
        if (!all && !(is_integer(v) && py::int_(py::reinterpret_borrow<py::object>(v)).cast<int64_t>() >= 0))
          vm::raise(PyExc_ValueError, "class_size values must be non-negative ints or 'all'");
        if (g < 0) continue;
        if (all) S.take_all[static_cast<std::size_t>(g)] = 1;
        else S.fixed_size[static_cast<std::size_t>(g)] =
                 py::int_(py::reinterpret_borrow<py::object>(v)).cast<int64_t>();
      }
    }
    if (!a.minimum_size.is_none()) {
      if (PyDict_Check(a.minimum_size.ptr())) {
        for (auto item : py::reinterpret_borrow<py::dict>(a.minimum_size)) {
          long g = group_of(S.labels, item.first);
          if (g >= 0) S.minimum[static_cast<std::size_t>(g)] = check_size(item.second, "minimum_size");
        }
      } else {
        int64_t mn = check_size(a.minimum_size, "minimum_size");
        S.minimum.assign(G, mn);
      }
    }
    if (PyDict_Check(det.ptr())) {
      // Classes left out of the dict get no deterministic rows.
      S.det_group.assign(G, 0.0);
      for (auto item : py::reinterpret_borrow<py::dict>(det)) {
        long g = group_of(S.labels, item.first);
        double f = check_fraction(item.second);
        if (g >= 0) S.det_group[static_cast<std::size_t>(g)] = f;
      }
    }
    // Factors are taken from a dict alone, and a class without an entry counts as 1.0. Any other
    // kind of value leaves the factors at 1.
    if (PyDict_Check(a.class_weight.ptr())) {
      py::dict cw = py::reinterpret_borrow<py::dict>(a.class_weight);
      for (std::size_t g = 0; g < G; ++g) {
        S.class_factor[g] = py::float_(cw.attr(VM_NAME("get"))(S.labels.user[g], 1.0)).cast<double>();
        if (S.class_factor[g] != 1.0) S.any_factor = true;
      }
    }
  }
  if (size_from_classes) {
    if (!S.classification)
      vm::raise(PyExc_ValueError, "coreset_size must be given (build stored none)");
    // The size is exactly what the named classes use. With 50 rows taken whole and 20 fixed it is
    // 70, so plan_classes has 0 left to share and an unnamed class depends on its minimum.
    std::vector<int64_t> rows_in(S.take_all.size(), 0);
    for (int64_t c : S.labels.code) ++rows_in[static_cast<std::size_t>(c)];
    for (std::size_t g = 0; g < rows_in.size(); ++g) {
      if (S.take_all[g]) size += rows_in[g];
      else if (S.fixed_size[g] >= 0) size += std::min(S.fixed_size[g], rows_in[g]);
    }
  }
  // The behaviour argument is checked only when some fraction is above 0; otherwise its value is
  // ignored.
  bool uses_det = S.det_all > 0;
  for (double f : S.det_group) uses_det = uses_det || f > 0;
  if (uses_det) {
    vm::check_str("det_weights_behaviour", dwb);
    std::string b = py::str(dwb);
    if (b != "keep" && b != "auto")
      vm::raise(PyExc_ValueError, "det_weights_behaviour must be 'keep' or 'auto'");
  }

  py::object gen = a.random_state.is_none() ? py::getattr(self, VM_NAME("random_state"), py::none())
                                            : a.random_state;
  // Converted once per call, so the rounds of a pair continue one random stream instead of each
  // restarting from the seed.
  P.gen = to_generator(gen);
  P.pair = pair;
  P.rounds = rounds;
  P.size = size;
}

}  // namespace

// A single draw is stored on the object as well as returned; a pair returns a list of position
// arrays and a list of weight arrays and stores neither.
py::object sample(py::object self, const SampleArgs& a) {
  Prepared P;
  prepare_draw(self, a, P, nullptr);
  Sampler& S = P.S;
  const int64_t rounds = P.rounds, size = P.size;
  py::object gen = P.gen;
  if (P.pair) {
    py::list all_idxs, all_w;
    for (int64_t r = 0; r < rounds; ++r) {
      k::Sample smp = S.run(size, gen);
      all_idxs.append(to_array(smp.pos));
      all_w.append(to_array(smp.weight));
    }
    return py::make_tuple(all_idxs, all_w);
  }
  k::Sample smp = S.run(size, gen);
  py::object idxs = to_array(smp.pos), weights = to_array(smp.weight);
  self.attr(VM_NAME("idxs")) = idxs;
  // `w` and `weights` are the same array object, so a change in place through one shows in the
  // other.
  self.attr(VM_NAME("w")) = weights;
  self.attr(VM_NAME("weights")) = weights;
  self.attr(VM_NAME("_selected_pos")) = py::none();
  return py::make_tuple(idxs, weights);
}

bool sample_args_of(py::dict kw, SampleArgs& a) {
  // The defaults of CoresetBase.sample.
  for (py::object* o : {&a.X, &a.w, &a.replace, &a.coreset_size, &a.deterministic_size,
                        &a.det_weights_behaviour, &a.sample_all, &a.class_size, &a.minimum_size,
                        &a.class_weight, &a.random_state, &a.as_classification})
    *o = py::none();
  a.keep_duplicates = a.sum_to_previous = false;
  // The default differs from an explicit None: leaving `order` out sorts the sample, while
  // order=None keeps the draw order.
  a.order = py::str("sort");
  for (auto item : kw) {
    // A key that is not a string is the one reason for returning false, and `a` may be partly
    // filled by then.
    if (!PyUnicode_Check(item.first.ptr())) return false;
    const std::string key = py::str(item.first);
    py::object v = py::reinterpret_borrow<py::object>(item.second);
    if (key == "X") a.X = v;
    else if (key == "w") a.w = v;
    else if (key == "replace") a.replace = v;
    else if (key == "coreset_size") a.coreset_size = v;
    else if (key == "deterministic_size") a.deterministic_size = v;
    else if (key == "keep_duplicates") a.keep_duplicates = truthy(v);
    else if (key == "sum_to_previous") a.sum_to_previous = truthy(v);
    else if (key == "order") a.order = v;
    else if (key == "det_weights_behaviour") a.det_weights_behaviour = v;
    else if (key == "sample_all") a.sample_all = v;
    else if (key == "class_size") a.class_size = v;
    else if (key == "minimum_size") a.minimum_size = v;
    else if (key == "class_weight") a.class_weight = v;
    else if (key == "random_state") a.random_state = v;
    else if (key == "as_classification") a.as_classification = v;
    // fair and any other keyword: not used by the draw
  }
  return true;
}

// Computes sensitivities and draws in one stretch that can run without the GIL. False asks the
// caller to take the general road, and at each such return no sensitivities or sample have been
// stored here and no random number taken. True means `result` is set.
bool native_build(py::object self, const vm::coreset::NativeSensitivity& ns, py::object X,
                  py::object y, py::object w, const SampleArgs& a, py::object& result) {
  if (!a.X.is_none() || !a.w.is_none() || !py::isinstance<py::array>(X)) return false;
  py::array Xa = py::reinterpret_borrow<py::array>(X);
  if (Xa.ndim() < 1) return false;
  const std::size_t n = static_cast<std::size_t>(Xa.shape(0));
  std::size_t work = 0;
  void* plan = ns.prepare(self.ptr(), X.ptr(), y.ptr(), w.ptr(), &work);
  if (!plan) return false;
  // Releases the plan on every way out, exceptions included.
  struct Freed {
    const vm::coreset::NativeSensitivity& ns;
    void* plan;
    ~Freed() { ns.release(plan); }
  } freed{ns, plan};
  // The draw's settings: a call the general road would refuse goes there
  // (after the sensitivities, as it does).
  Prepared P;
  try {
    // Passing `n` lets the settings be checked before the sensitivities exist; S.s stays null
    // until they are computed below.
    prepare_draw(self, a, P, &n);
  } catch (const std::exception&) {
    PyErr_Clear();
    return false;
  }
  // Several rounds have a different result shape and store nothing on the object, which the
  // general draw handles.
  if (P.pair) return false;
  vm::UniformSource src(P.gen);
  if (!src.ok()) return false;

  Sampler& S = P.S;
  // The array is created while the GIL is held; the computation then writes through the plain
  // pointer. It has to outlive the draw because S.s may point into it.
  py::array_t<double> sens(static_cast<py::ssize_t>(n));
  double* ps = sens.mutable_data();
  bool computed = false, drawn = false;
  k::Sample smp;
  // The lock covers the stretch in which the generator is advanced without the GIL's protection.
  // It is released only after the inner scope has ended and the GIL is held again.
  src.lock();
  {
    vm::ReleaseGilFor nogil(work + n, vm::kNoGilMinFlops);
    computed = ns.run(plan, ps);
    if (computed && k::clean_sensitivities(ps, n, S.s_clean)) {
      S.s = S.s_clean.empty() ? ps : S.s_clean.data();
      // The same early exit as in Sampler::run: plan expects a positive n and size, and the empty
      // sample is already the answer.
      if (n == 0 || P.size <= 0) {
        drawn = true;
      } else {
        std::size_t total_u = 0;
        std::vector<Group> groups = S.plan(P.size, total_u);
        // A warning is given before the draw: the draw then waits for the GIL.
        if (S.pending_warning.empty()) {
          std::vector<double> u(total_u);
          // The only place here that advances the generator. Stopping before it leaves the stream
          // untouched for the general draw.
          src.fill(u.data(), total_u);
          smp = S.draw(groups, u.data());
          drawn = true;
        }
      }
    }
  }
  src.unlock();
  if (!computed) return false;
  // Must come before the call to sample, which reads the sensitivities from the object.
  self.attr(VM_NAME("sensitivities")) = sens;
  if (!drawn) {
    // Non-finite sensitivities or a warning: the general draw says so.
    result = sample(self, a);
    return true;
  }
  py::object idxs = to_array(smp.pos), weights = to_array(smp.weight);
  self.attr(VM_NAME("idxs")) = idxs;
  self.attr(VM_NAME("w")) = weights;
  self.attr(VM_NAME("weights")) = weights;
  self.attr(VM_NAME("_selected_pos")) = py::none();
  result = py::make_tuple(idxs, weights);
  return true;
}

// Returns positions and sensitivities, most sensitive first, of the rows that satisfy at least one
// request: the overall top `size`, the top rows of a class, or a whole class. Nothing is random,
// and a row meeting several requests appears once.
py::tuple cleaning_samples(py::object self, py::object size, py::object class_size,
                           py::object sample_all) {
  py::object s_obj = self.attr(VM_NAME("sensitivities"));
  if (s_obj.is_none())
    vm::raise(PyExc_ValueError, "Sensitivities are not computed: call build first");
  std::vector<double> s = to_vector(s_obj);
  std::size_t n = s.size();
  // NaN must be kept out before the sort, because it breaks the ordering std::stable_sort relies
  // on. Negative values pass and are returned as they are.
  for (double v : s)
    if (!std::isfinite(v)) vm::raise(PyExc_ValueError, "Sensitivities contain NaN or infinite values");
  int64_t top_n = size.is_none() ? 0 : check_size(size, "size");
  bool by_class = (!class_size.is_none() && py::len(class_size) > 0) ||
                  (!sample_all.is_none() && py::len(sample_all) > 0);

  // Labels of the rows (the user's values).
  std::vector<int64_t> code;
  std::vector<int64_t> per_class_top;
  std::vector<char> whole_class;
  if (by_class) {
    py::object np = vm::numpy();
    py::object labels;
    py::object y_enc = py::getattr(self, VM_NAME("y_encoded"), py::none());
    py::object classes = py::getattr(self, VM_NAME("classes_"), py::none());
    // Encoded labels are translated to the user's values when classes are known, so that the keys
    // of `class_size` and `sample_all` can match them.
    if (truthy(py::getattr(self, VM_NAME("is_classification"), py::bool_(false))) && !y_enc.is_none())
      labels = classes.is_none() ? y_enc : np.attr(VM_NAME("asarray"))(classes)[y_enc];
    else
      labels = py::getattr(self, VM_NAME("_build_y"), py::none());
    if (labels.is_none())
      vm::raise(PyExc_ValueError, "class_size and sample_all need the class labels of the rows");
    py::object arr = np.attr(VM_NAME("asarray"))(labels).attr(VM_NAME("ravel"))();
    if (static_cast<std::size_t>(py::len(arr)) != n)
      vm::raise(PyExc_ValueError, "The class labels must hold one entry per sensitivity");
    py::tuple u = vm::unique(arr, true);
    py::list user = u[0].attr(VM_NAME("tolist"))();
    py::dict lookup;
    for (std::size_t g = 0; g < static_cast<std::size_t>(py::len(user)); ++g) lookup[user[g]] = py::int_(g);
    auto inv = vm::as_carray<int64_t>(u[1].attr(VM_NAME("ravel"))());
    code.assign(inv.data(), inv.data() + inv.size());
    std::size_t G = static_cast<std::size_t>(py::len(user));
    per_class_top.assign(G, 0);
    whole_class.assign(G, 0);
    if (!class_size.is_none()) {
      vm::check_dict("class_size", class_size);
      for (auto item : py::reinterpret_borrow<py::dict>(class_size)) {
        py::object g = lookup.attr(VM_NAME("get"))(item.first);
        // The value is checked even when no row has the label. The string 'all' is not accepted
        // here; whole classes are named in `sample_all`.
        int64_t kk = check_size(item.second, "class_size value");
        if (!g.is_none()) per_class_top[g.cast<std::size_t>()] = kk;
      }
    }
    if (!sample_all.is_none())
      for (auto lab : py::iter(sample_all)) {
        py::object g = lookup.attr(VM_NAME("get"))(lab);
        if (!g.is_none()) whole_class[g.cast<std::size_t>()] = 1;
      }
  }

  std::vector<int64_t> chosen;
  {
    vm::ReleaseGilFor nogil(n);
    std::vector<int64_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<int64_t>(i);
    // The stable sort keeps equal sensitivities in row order, so ties are settled the same way
    // each time.
    std::stable_sort(order.begin(), order.end(),
                     [&](int64_t x, int64_t y) { return s[x] > s[y]; });
    std::vector<int64_t> taken_in_class(per_class_top.size(), 0);
    for (std::size_t r = 0; r < n; ++r) {
      int64_t p = order[r];
      bool take = static_cast<int64_t>(r) < top_n;
      if (by_class) {
        std::size_t g = static_cast<std::size_t>(code[p]);
        if (whole_class[g]) take = true;
        // Rows taken by the overall top count towards their class too. For sensitivities 9 (a), 8
        // (a), 7 (b), with size 1 and one row asked of each class, 9 meets both requests, 8 is
        // left out and 7 is added.
        if (taken_in_class[g] < per_class_top[g]) {
          ++taken_in_class[g];
          take = true;
        }
      }
      if (take) chosen.push_back(p);
    }
  }
  std::vector<double> sens(chosen.size());
  // Read in the order of `chosen`, so entry i of both returned arrays belongs to the same row.
  for (std::size_t i = 0; i < chosen.size(); ++i) sens[i] = s[chosen[i]];
  return py::make_tuple(to_array(chosen), to_array(sens));
}

}  // namespace coreset_base
}  // namespace vm

// Regression targets labelled by a scored weighted k-means clustering, and
// the classification sensitivities of those labels.
//
// k-means is never fitted on the full data: the target is reduced to a
// lightweight k-means coreset, every candidate model is fitted on that
// coreset, and candidates are compared by a clustering score on random
// samples of the full rows. The number of clusters comes from a coarse
// geometric search followed by a bisecting search around the best candidate.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kernels/dt_sens.hpp"
#include "ollivane__shared.hpp"

namespace py = pybind11;
using namespace ollivane_detail;

namespace {

// These names serve both as the accepted scorer_type values and as the strings compared in
// scorer_init, so a new scorer needs an entry in POSSIBLE_SCORERS as well as a branch that picks
// its function.
constexpr const char* kSilhouette = "silhouette";
constexpr const char* kDaviesBouldin = "davies_bouldin";
constexpr const char* kCalinskiHarabasz = "calinski_harabasz";

// Looked up afresh on each call. The module attribute yields the same function object while nobody
// rebinds it, and the identity tests in scoring_sample_size and scorer_score depend on that.
py::object metric(const char* name) {
  return py::module_::import("sklearn.metrics").attr(name);
}

// Object identity, not Python equality: two metrics count as the same only if they are the very
// same function object.
bool is_same(py::handle a, py::handle b) { return a.ptr() == b.ptr(); }

// ---------------------------------------------------------------------------
// ClusterScorer

void scorer_init(py::object self, py::object scorer_type) {
  vm::check_str("scorer_type", scorer_type);
  py::object possible = self.attr("POSSIBLE_SCORERS");
  if (!contains(possible, scorer_type))
    vm::raise(PyExc_ValueError, "Unexpected scorer_type=" + vm::repr(scorer_type) +
                                    ", must be in " + vm::repr(possible));
  const std::string t = py::str(scorer_type);
  const char* func = t == kSilhouette       ? "silhouette_score"
                     : t == kDaviesBouldin ? "davies_bouldin_score"
                                           : "calinski_harabasz_score";
  // The conditional above falls through to Calinski-Harabasz for any other string.
  // POSSIBLE_SCORERS is an ordinary class attribute that can be extended from Python, so this
  // second test stops an added name from silently getting that metric.
  if (t != kSilhouette && t != kDaviesBouldin && t != kCalinskiHarabasz)
    vm::raise(PyExc_ValueError, "Unexpected scorer_type=" + vm::repr(scorer_type) +
                                    ", must be in " + vm::repr(possible));
  self.attr("scoring_func") = metric(func);
}

// Picks a share of the rows with a floor, then caps it at the number of rows. With silhouette,
// 5,000,000 rows give 50,000; 50,000 rows give 500, raised to 10,000; 4,000 rows give 40, raised
// to 10,000 and cut back to 4,000. The other two metrics use a tenth of the rows and a floor of
// 100,000.
py::int_ scoring_sample_size(py::object self, py::object full_training_size) {
  vm::check_int("full_training_size", full_training_size);
  // Silhouette compares pairs of rows, so its cost grows much faster with the sample than that of
  // the other two metrics; hence the smaller share and floor.
  const bool silhouette = is_same(self.attr("scoring_func"), metric("silhouette_score"));
  const double pct = silhouette ? 0.01 : 0.1;
  const long long min_size = silhouette ? 10000 : 100000;
  const long long full = full_training_size.cast<long long>();
  // Nearest integer, ties to even (the default rounding mode).
  const long long scaled = static_cast<long long>(std::nearbyint(static_cast<double>(full) * pct));
  const long long size = std::max(scaled, min_size);
  // The cap matters to score_clustering_model, which draws without replacement: numpy refuses a
  // sample larger than the population.
  return py::int_(std::min(size, full));
}

py::object scorer_score(py::object self, py::object X_sample, py::object cluster_labels) {
  py::object f = self.attr("scoring_func");
  py::object v = f("X"_a = X_sample, "labels"_a = cluster_labels);
  // A lower Davies-Bouldin value means a better clustering. Negating it lets the search maximise
  // whichever metric is in use: 0.4 and 0.9 become -0.4 and -0.9, and the first wins.
  if (is_same(f, metric("davies_bouldin_score"))) return -v;
  return v;
}

// ---------------------------------------------------------------------------
// ClusterClassLabelingHeuristic

py::object kmeans_fit(py::object X, py::object sample_weight, py::object n_clusters,
                      py::object random_state) {
  // Seeding happens outside KMeans so that the row weights count when the initial centres are
  // drawn, not just in the iterations that follow. Element 0 of the result holds the centres.
  py::object seeding = py::module_::import("velmora.core.sklearn_extra").attr("kmeans_plusplus_w");
  py::object centres = seeding("X"_a = X, "n_clusters"_a = n_clusters, "w"_a = sample_weight,
                               "random_state"_a = random_state)[py::int_(0)];
  // One run is enough because the starting centres are fixed: further runs would begin from the
  // same array. The same random_state goes to the seeding and to KMeans, so a RandomState passed
  // here moves on with every fit.
  py::object km = py::module_::import("sklearn.cluster")
                      .attr("KMeans")("n_clusters"_a = n_clusters, "n_init"_a = 1,
                                      "random_state"_a = random_state);
  km.attr("set_params")("init"_a = centres);
  km.attr("fit")(X, "sample_weight"_a = sample_weight);
  return km;
}

// Stores the inputs and clears the four results that later steps fill in. None marks a step as not
// yet done, and the guards and properties of the class test for exactly that.
void heuristic_init(py::object self, py::object X, py::object w, py::object cluster_scorer,
                    py::object coreset_size, py::object random_state) {
  vm::check_int("coreset_size", coreset_size);
  self.attr("_X") = X;
  self.attr("_w") = w;
  self.attr("_cluster_scorer") = cluster_scorer;
  self.attr("_coreset_size") = coreset_size;
  self.attr("_X_coreset") = py::none();
  self.attr("_w_coreset") = py::none();
  self.attr("_optimal_k") = py::none();
  self.attr("_cluster_labels") = py::none();
  py::object rs = py::module_::import("sklearn.utils").attr("check_random_state")(random_state);
  self.attr("_random_state") = rs;
  // _rng and _random_state are two faces of one bit generator. The coreset build draws through the
  // first, the k-means fits and row samples through the second, so adding, dropping or reordering
  // any draw changes all later results of a seeded run.
  self.attr("_rng") = vm::this_module().attr("legacy_random_state_to_rng")(rs);
}

void require_coreset(py::handle self) {
  if (self.attr("_X_coreset").is_none() || self.attr("_w_coreset").is_none())
    vm::raise(PyExc_ValueError, "k-Means coreset not prepared.");
}

// Runs once per object; a second call raises instead of replacing the coreset that earlier scores
// were based on. The build returns row positions and their weights, and the positions are turned
// into rows of _X here.
void prepare_km_coreset(py::object self, py::object /*verbose*/) {
  if (!(self.attr("_X_coreset").is_none() && self.attr("_w_coreset").is_none()))
    vm::raise(PyExc_ValueError, "k-Means coreset already prepared.");
  py::object km = py::module_::import("velmora.core.coreset.ystravel")
                      .attr("CoresetKMeans")("algorithm"_a = "lightweight",
                                             "random_state"_a = self.attr("_rng"));
  auto built = vm::unpack(km.attr("build")("X"_a = self.attr("_X"), "w"_a = self.attr("_w"),
                                            "coreset_size"_a = self.attr("_coreset_size")), 2);
  py::object X = self.attr("_X");
  self.attr("_X_coreset") = X[built[0]];
  self.attr("_w_coreset") = built[1];
}

// Draws rows of the full data, labels them with the model and scores that labelling. The model
// itself was fitted on the coreset, so the score tells how well its centres carry over to the full
// data.
py::object score_clustering_model(py::object self, py::object model, py::object verbose) {
  const bool talk = vm::truthy(verbose);
  py::object X = self.attr("_X");
  py::int_ full(py::len(X));
  py::object size = self.attr("_cluster_scorer").attr("scoring_sample_size")(full);
  py::object rs = self.attr("_random_state");
  py::object unique = vm::this_module().attr("fast_1dim_unique");
  for (int remaining = 10000; remaining > 0; --remaining) {
    py::object pos = rs.attr("choice")(full, size, "replace"_a = false);
    py::object X_sample = X[pos];
    py::object labels = model.attr("predict")(X_sample);
    const auto num_labels = py::len(unique(labels));
    // The clustering metrics reject a labelling with a single cluster, which can happen when the
    // sample misses the small clusters. Such a sample is thrown away and a new one drawn, up to
    // 10,000 times before the call raises.
    if (num_labels < 2) {
      if (talk)
        say("WARNING: num_labels=" + std::to_string(num_labels) +
            ", retrying to find new sample");
      continue;
    }
    return self.attr("_cluster_scorer")
        .attr("score")("X_sample"_a = X_sample, "cluster_labels"_a = labels);
  }
  vm::raise(PyExc_ValueError,
            "Exhausted maximum number of attempts for clustering model scoring sample generation");
}

// Fits and scores from scratch on each call; nothing is cached. As both steps draw from the shared
// random state, asking for the same k twice can return two different scores.
py::object score_k_candidate(py::object self, py::object k_cand, py::object verbose) {
  py::object model = self.attr("_properly_weighted_fit_kmeans")(
      "X"_a = self.attr("_X_coreset"), "sample_weight"_a = self.attr("_w_coreset"),
      "n_clusters"_a = k_cand, "random_state"_a = self.attr("_random_state"));
  return self.attr("_score_clustering_model")("model"_a = model, "verbose"_a = verbose);
}

// The number of distinct rows, as the length of fast_ndim_unique's result:
// numeric matrices are counted natively with the same row equality, anything
// else goes through fast_ndim_unique itself.
int64_t num_distinct_rows(py::object X) {
  py::object np = vm::numpy();
  if (py::isinstance(X, np.attr("ndarray"))) {
    py::array a = py::reinterpret_borrow<py::array>(X);
    const char kind = a.dtype().kind();
    const auto size = a.itemsize();
    // Other element types, such as booleans or 16-bit floats, and arrays that are not
    // two-dimensional take the generic road at the end of the function.
    if (a.ndim() == 2 && (size == 4 || size == 8) && (kind == 'f' || kind == 'i' || kind == 'u')) {
      py::array c = vm::as_native_array(a, "X");
      // The counting kernels receive a bare pointer with n and d but no strides, so the rows must
      // lie one after another in C order.
      if (!(c.flags() & py::array::c_style)) c = np.attr("ascontiguousarray")(c);
      const void* p = c.data();
      const int64_t n = c.shape(0), d = c.shape(1);
      // The lock is released until the return. The array c is declared earlier, so it outlives
      // this guard: it keeps p valid during the count and is let go only once the lock is held
      // again.
      py::gil_scoped_release nogil;
      namespace kn = vm::kernels;
      if (kind == 'f')
        return size == 8 ? kn::count_distinct_rows(static_cast<const double*>(p), n, d)
                         : kn::count_distinct_rows(static_cast<const float*>(p), n, d);
      if (kind == 'i')
        return size == 8 ? kn::count_distinct_rows(static_cast<const int64_t*>(p), n, d)
                         : kn::count_distinct_rows(static_cast<const int32_t*>(p), n, d);
      return size == 8 ? kn::count_distinct_rows(static_cast<const uint64_t*>(p), n, d)
                       : kn::count_distinct_rows(static_cast<const uint32_t*>(p), n, d);
    }
  }
  return static_cast<int64_t>(py::len(vm::this_module().attr("fast_ndim_unique")(X)));
}

py::list int_list(const std::vector<int64_t>& v) {
  py::list out;
  for (int64_t x : v) out.append(py::int_(x));
  return out;
}

// Converts through Python's own float protocol, so numpy scalars work as well as Python numbers.
// PyNumber_Float returns a new reference, which is why it is released by hand before returning.
double as_double(py::handle v) {
  PyObject* f = PyNumber_Float(v.ptr());
  if (!f) throw py::error_already_set();
  const double x = PyFloat_AS_DOUBLE(f);
  Py_DECREF(f);
  return x;
}

// Chooses k in two phases and stores it in _optimal_k. Phase 1 scores a few geometrically spaced
// values up to k_max; phase 2 bisects the integers around the winner. Only some values of k are
// scored, so the result is the best of those tried, not a proven optimum.
void optimal_k_approximation(py::object self, py::object verbose) {
  const bool talk = vm::truthy(verbose);
  py::object np = vm::numpy();
  py::object X = self.attr("_X");
  py::object X_coreset = self.attr("_X_coreset");
  const auto full = static_cast<int64_t>(py::len(X));
  const int64_t k_min = 2;
  const auto sqrt_X = static_cast<int64_t>(std::ceil(std::sqrt(static_cast<double>(full))));
  const int64_t num_unique_X_coreset = num_distinct_rows(X_coreset);
  const int64_t num_unique_X = num_distinct_rows(X);
  // Clustering scores need fewer labels than scored rows, so k stays below
  // both row counts (two rows form a single cluster).
  const auto n_coreset = static_cast<int64_t>(py::len(X_coreset));
  // The smallest limit wins. With 1,000 rows, sqrt_X is ceil(31.6) = 32; if the targets hold only
  // 12 distinct values, k_max becomes 12, since k-means cannot form more non-empty clusters than
  // there are distinct points.
  const int64_t k_max =
      std::min({sqrt_X, num_unique_X_coreset, num_unique_X, full - 1, n_coreset - 1});

  // Fewer than two distinct targets (or rows): a single cluster.
  if (k_max < 2) {
    self.attr("_optimal_k") = py::int_(1);
    return;
  }

  // About one candidate per doubling of k. For k_max = 10, log2 is 3.32, so there are 4 values: 2,
  // 3.42, 5.85 and 10, truncated to 2, 3, 5 and 10. For k_max = 2 the count is 1 and the only
  // candidate is 2.
  const auto k_cands_num = static_cast<int64_t>(std::ceil(std::log2(static_cast<double>(k_max))));
  std::vector<int64_t> k_cands;
  for (py::handle v : np.attr("geomspace")(k_min, k_max, k_cands_num)) {
    const auto k = static_cast<int64_t>(as_double(v));  // truncation towards zero
    if (std::find(k_cands.begin(), k_cands.end(), k) == k_cands.end()) k_cands.push_back(k);
  }
  // Phase 2 takes the entries beside the winner as its bounds, which holds only while the
  // candidates are in ascending order.
  std::sort(k_cands.begin(), k_cands.end());
  const auto n_cands = static_cast<int64_t>(k_cands.size());
  if (talk) {
    py::object sss = self.attr("_cluster_scorer").attr("scoring_sample_size")(py::int_(full));
    say("---Phase 1 start: full_training_size=" + std::to_string(full) +
        " (planned)self._coreset_size=" + s(self.attr("_coreset_size")) +
        " (eventual)len(self._X_coreset)=" + std::to_string(py::len(X_coreset)) +
        " scoring_sample_size=" + s(sss) + " k_min=" + std::to_string(k_min) +
        " k_max=" + std::to_string(k_max) + " (=min(sqrt_X=" + std::to_string(sqrt_X) +
        ", num_unique_X_coreset=" + std::to_string(num_unique_X_coreset) +
        ", num_unique_X=" + std::to_string(num_unique_X) + ")) k_cands=" + s(int_list(k_cands)));
  }

  auto score = [&](int64_t k) {
    return self.attr("_score_k_candidate")(py::int_(k), verbose);
  };
  // Scores stay Python objects and are compared by Python's rules; an exception raised by a
  // comparison is passed on. A NaN score is greater than nothing, so it can never become the best.
  auto greater = [](py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r != 0;
  };
  auto greater_equal = [](py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GE);
    if (r < 0) throw py::error_already_set();
    return r != 0;
  };

  // Phase 1: the geometric candidates; of equal scores the smaller k wins.
  int64_t best_idx = -1;
  // Starting from minus infinity lets any finite score win the first comparison. If no score does,
  // best_idx keeps its value of -1.
  py::object best_score = py::float_(-std::numeric_limits<double>::infinity());
  for (int64_t i = 0; i < n_cands; ++i) {
    py::object cluster_score = score(k_cands[i]);
    if (talk)
      say("k_cand_idx=" + std::to_string(i) + " k_cand=" + std::to_string(k_cands[i]) +
          " cluster_score=" + s(cluster_score));
    if (greater(cluster_score, best_score)) {
      best_idx = i;
      best_score = cluster_score;
    }
  }
  // Python indexing: -1 is the last candidate.
  auto at = [&](int64_t i) { return k_cands[static_cast<size_t>(i < 0 ? i + n_cands : i)]; };
  if (talk)
    say("---Phase 1 end: best_k_cand_idx=" + std::to_string(best_idx) +
        " best_k=" + std::to_string(at(best_idx)) + " best_k_cand_score=" + s(best_score));

  // Phase 2: every k between the winner's neighbours, searched by bisection.
  const int64_t b = best_idx;
  // The bounds are the winner's neighbours, or the end of the list where it has none. With
  // candidates 2, 3, 5 and 10 and winner 5, zoom holds 3 to 10, both included. If 2 wins, the
  // range is 2 to 3; if 10 wins, it is 5 to 10.
  const int64_t k_zoom_min = b > 0 ? at(b - 1) : k_min;
  const int64_t k_zoom_max = b < n_cands - 1 ? at(b + 1) : at(n_cands - 1);
  std::vector<int64_t> zoom;
  for (int64_t k = k_zoom_min; k < k_zoom_max; ++k) zoom.push_back(k);
  zoom.push_back(k_zoom_max);
  int64_t best_zoom_idx = -1;
  py::object best_zoom_score = py::float_(-std::numeric_limits<double>::infinity());
  // Phase 2 starts from the winner's position and its phase 1 score, without fitting it again. In
  // the example above, 5 sits at index 2 of zoom.
  for (size_t j = 0; j < zoom.size(); ++j)
    if (zoom[j] == at(b)) {
      best_zoom_idx = static_cast<int64_t>(j);
      best_zoom_score = best_score;
    }
  // Reached when no phase 1 score beat minus infinity: at(-1) is then the largest candidate, while
  // zoom holds just the smallest. Unless those are the same k, the search ends with this error.
  if (best_zoom_idx < 0) vm::raise(PyExc_ValueError, "best_k_cand_zoom_idx not found");
  if (talk)
    say("---Phase 2 start: k_zoom_min=" + std::to_string(k_zoom_min) +
        " k_zoom_max=" + std::to_string(k_zoom_max) +
        " best_k_cand_zoom_idx=" + std::to_string(best_zoom_idx) +
        " k_zoom_cands[best_k_cand_zoom_idx]=" + std::to_string(zoom[best_zoom_idx]) +
        " k_zoom_cands=" + s(int_list(zoom)));

  // Each step scores one k midway between the pivot and either end, then keeps the side that
  // scored better. With 8 entries and pivot 2, the probes are (0+2)/2 = 1 and (2+7)/2 = 4. If the
  // low one wins, the range becomes 0 to 1 with pivot 1; otherwise it becomes 3 to 7 with pivot 4.
  int64_t idx_low = 0, idx_high = static_cast<int64_t>(zoom.size()) - 1, idx_pivot = best_zoom_idx;
  while (idx_low <= idx_high) {
    const int64_t before_low = idx_low, before_high = idx_high, before_pivot = idx_pivot;
    const int64_t idx_pivot_low = (idx_low + idx_pivot) / 2;
    const int64_t k_low = zoom[idx_pivot_low];
    py::object low_score = score(k_low);
    const int64_t idx_pivot_high = (idx_pivot + idx_high) / 2;
    const int64_t k_high = zoom[idx_pivot_high];
    py::object high_score = score(k_high);
    if (talk) {
      auto I = [](int64_t v) { return std::to_string(v); };
      say("[" + I(idx_low) + "_" + I(idx_pivot_low) + "_(" + I(idx_pivot) + ")_" +
          I(idx_pivot_high) + "_" + I(idx_high) + "] [" + I(zoom[idx_low]) + "_" +
          I(zoom[idx_pivot_low]) + "_(" + I(zoom[idx_pivot]) + ")_" + I(zoom[idx_pivot_high]) +
          "_" + I(zoom[idx_high]) + "] idx_low=" + I(idx_low) + " idx_pivot_low=" +
          I(idx_pivot_low) + " k_cand_low=" + I(k_low) + " k_cand_low_cluster_score=" +
          s(low_score) + "   |   idx_pivot=" + I(idx_pivot) +
          "   |   best_k_cand_zoom_score=" + s(best_zoom_score) + "   |   idx_high=" +
          I(idx_high) + " idx_pivot_high=" + I(idx_pivot_high) + " k_cand_high=" + I(k_high) +
          " k_cand_high_cluster_score=" + s(high_score));
    }
    // Ties go to the lower half and so towards fewer clusters. The direction depends on the two
    // probes alone, while the best score is tracked separately and replaced only by a strictly
    // higher one, so the phase 1 winner stands if no probe beats it.
    if (greater_equal(low_score, high_score)) {
      if (greater(low_score, best_zoom_score)) {
        best_zoom_idx = idx_pivot_low;
        best_zoom_score = low_score;
      }
      idx_high = idx_pivot - 1;
      idx_pivot = idx_pivot_low;
    } else {
      if (greater(high_score, best_zoom_score)) {
        best_zoom_idx = idx_pivot_high;
        best_zoom_score = high_score;
      }
      idx_low = idx_pivot + 1;
      idx_pivot = idx_pivot_high;
    }
    // A step that leaves the range as it was would repeat for ever: the one
    // candidate not yet met, at the top of the range, is scored once instead.
    if (idx_low == before_low && idx_high == before_high && idx_pivot == before_pivot) {
      py::object last_score = score(zoom[idx_high]);
      if (greater(last_score, best_zoom_score)) {
        best_zoom_idx = idx_high;
        best_zoom_score = last_score;
      }
      break;
    }
  }
  // An index into zoom, not into k_cands: index 2 means k = 5 when zoom starts at 3.
  const int64_t best_k = zoom[best_zoom_idx];
  if (talk)
    say("---Phase 2 end: best_k_cand_zoom_idx=" + std::to_string(best_zoom_idx) +
        " best_k=" + std::to_string(best_k) + " best_k_cand_zoom_score=" + s(best_zoom_score));
  self.attr("_optimal_k") = py::int_(best_k);
}

// Fits once more with the chosen k on the coreset, then predicts a label for every row of the full
// data. The model that scored best during the search is not kept, so this fit draws afresh from
// the random state.
void k_cluster_labels_generation(py::object self, py::object n_clusters, py::object verbose) {
  py::object model = self.attr("_properly_weighted_fit_kmeans")(
      "X"_a = self.attr("_X_coreset"), "sample_weight"_a = self.attr("_w_coreset"),
      "n_clusters"_a = n_clusters, "random_state"_a = self.attr("_random_state"));
  py::object X = self.attr("_X");
  self.attr("_cluster_labels") = model.attr("predict")(X);
  if (vm::truthy(verbose)) {
    py::object np = vm::numpy();
    py::tuple uc = np.attr("unique")(self.attr("_cluster_labels"), "return_counts"_a = true);
    // True division gives fractions even for integer counts: 30 of 120 rows print as 25.0.
    py::object pct = uc[1].attr("__truediv__")(py::int_(py::len(X))).attr("__mul__")(100);
    say("---Cluster stats: clusters=" + s(uc[0]) + " cluster_counts=" + s(uc[1]) + " %=" + s(pct));
  }
}

// ---------------------------------------------------------------------------
// The flavour.

py::tuple sensitivity_dtc_y_clust_d_b(py::object X, py::object y, py::object weights,
                                      py::object random_state, py::object scoring_type,
                                      py::object preset_k) {
  vm::check_str("scoring_type", scoring_type);
  py::object np = vm::numpy();
  // No rows: nothing to label.
  if (py::len(y) == 0)
    return py::make_tuple(np.attr("zeros")(0, "dtype"_a = np.attr("float64")),
                          np.attr("zeros")(0, "dtype"_a = np.attr("int64")));
  py::object mod = vm::this_module();
  py::tuple shape = py::tuple(X.attr("shape"));
  // The column count is read from the shape just below, so a one-dimensional X is refused before
  // any work is done.
  if (shape.size() < 2) vm::raise(PyExc_ValueError, "X must be a two-dimensional matrix");
  // The size of the k-means coreset follows from the shape of X, although the clustering itself
  // sees only the targets.
  py::object sizes = py::module_::import("velmora.core.common")
                         .attr("default_coreset_size")("n_classes"_a = 2,
                                                       "n_features"_a = shape[1],
                                                       "n_instances"_a = shape[0]);
  py::object k_means_coreset_size = sizes.attr("get")("coreset_size");
  // The legacy state shares its stream with random_state, so the draws made for the labelling also
  // move the generator that CoresetDTC receives further down. The labelling must stay first for
  // seeded runs to repeat.
  py::object legacy = mod.attr("rng_to_legacy_random_state")(random_state);
  // k-means expects a matrix, so the targets become a single column with one row each.
  py::object h_input = np.attr("reshape")(y, py::make_tuple(-1, 1));
  py::object heuristic = mod.attr("ClusterClassLabelingHeuristic")(
      "X"_a = h_input, "w"_a = weights, "cluster_scorer"_a = mod.attr("ClusterScorer")(scoring_type),
      "coreset_size"_a = k_means_coreset_size, "random_state"_a = legacy);
  heuristic.attr("prepare_km_coreset")();
  py::object k;
  if (preset_k.is_none()) {
    // The search is the costly part, with a k-means fit for each k it scores; a preset k skips it
    // and goes straight to the labelling.
    heuristic.attr("approximate_optimal_k")();
    k = heuristic.attr("optimal_k");
  } else {
    k = preset_k;
  }
  heuristic.attr("produce_k_cluster_labels")("k"_a = k);
  py::object labels =
      np.attr("asarray")(heuristic.attr("cluster_labels"), "dtype"_a = vm::builtins().attr("int"));
  // The cluster labels now stand in for classes, which turns the regression problem into one that
  // the classification sensitivities can handle. The original row weights apply here as they did
  // in the clustering.
  py::object dtc = py::module_::import("velmora.core.coreset.brisolde")
                       .attr("CoresetDTC")("random_state"_a = random_state);
  py::object sens = dtc.attr("sensitivity")("X"_a = X, "y"_a = labels, "w"_a = weights);
  return py::make_tuple(sens, labels);
}

}  // namespace

void ollivane_add_cluster(py::module_& m) {
  {
    vm::ClassBuilder cb(m, "ClusterScorer", py::tuple(),
                        "Scores a clustering with the silhouette, Davies-Bouldin (negated) or\n"
                        "Calinski-Harabasz measure, higher meaning better, and fixes the size\n"
                        "of the row sample a score is computed on.");
    cb.doc_opens_with_call();
    // A single list shared by all instances through the class; scorer_init reads it through self,
    // so a subclass can offer its own.
    py::list possible;
    for (const char* n : {kSilhouette, kDaviesBouldin, kCalinskiHarabasz}) possible.append(py::str(n));
    cb.attr("POSSIBLE_SCORERS", possible);
    cb.def_init(&scorer_init, py::arg("scorer_type"));
    cb.def("scoring_sample_size", &scoring_sample_size, py::arg("full_training_size"),
    "The number of rows to score clusterings on, for a training set of the given size.");
    cb.def("score", &scorer_score, py::arg("X_sample"), py::arg("cluster_labels"),
    "The score of a clustering of the sampled rows.");
    cb.finish();
  }
  {
    // Calls must come in order: prepare_km_coreset, then approximate_optimal_k unless k is already
    // known, then produce_k_cluster_labels. The public methods check this order and hand over to
    // the underscored ones, which make no such checks and are looked up on self, so a subclass can
    // replace them.
    vm::ClassBuilder cb(
        m, "ClusterClassLabelingHeuristic", py::tuple(),
        "Labels rows by weighted k-means clusters fitted on a lightweight k-means coreset;\n"
        "the number of clusters is chosen by a geometric then a bisecting search over the\n"
        "scores of `cluster_scorer` on random samples of the rows.");
    cb.doc_opens_with_call();
    cb.def_init(&heuristic_init, py::arg("X"), py::arg("w"), py::arg("cluster_scorer"),
                py::arg("coreset_size"), py::arg("random_state") = py::none());
    cb.def("prepare_km_coreset", &prepare_km_coreset, py::arg("verbose") = py::bool_(false),
    "Builds the k-means coreset that the cluster search works on.");
    cb.def(
        "approximate_optimal_k",
        [](py::object self, py::object verbose) {
          require_coreset(self);
          // The search runs at most once per object, whereas labels may be produced repeatedly,
          // each call overwriting the last.
          if (!self.attr("_optimal_k").is_none())
            vm::raise(PyExc_ValueError, "Optimal k already approximated.");
          self.attr("_optimal_k_approximation")("verbose"_a = verbose);
        },
        py::arg("verbose") = py::bool_(false), "Finds the number of clusters that scores best.");
    cb.def(
        "produce_k_cluster_labels",
        [](py::object self, py::object k, py::object verbose) {
          require_coreset(self);
          self.attr("_k_cluster_labels_generation")("n_clusters"_a = k, "verbose"_a = verbose);
        },
        py::arg("k"), py::arg("verbose") = py::bool_(false),
        "Labels every row with one of k clusters.");
    // Raises until the search has run. A k passed directly to produce_k_cluster_labels is not
    // recorded here.
    cb.def_property_readonly("optimal_k", [](py::object self) {
      py::object k = self.attr("_optimal_k");
      if (k.is_none()) vm::raise(PyExc_ValueError, "Optimal k not approximated.");
      return k;
    });
    cb.def_property_readonly("cluster_labels", [](py::object self) {
      py::object labels = self.attr("_cluster_labels");
      if (labels.is_none()) vm::raise(PyExc_ValueError, "Cluster labels not predicted.");
      return labels;
    });
    // Static, so the calls made through self pass only the data, the weights, k and the random
    // state.
    cb.def_staticmethod("_properly_weighted_fit_kmeans", &kmeans_fit, py::arg("X"),
                        py::arg("sample_weight"), py::arg("n_clusters"), py::arg("random_state"));
    cb.def("_score_clustering_model", &score_clustering_model, py::arg("model"),
           py::arg("verbose") = py::bool_(false));
    cb.def("_score_k_candidate", &score_k_candidate, py::arg("k_cand"),
           py::arg("verbose") = py::bool_(false));
    cb.def("_optimal_k_approximation", &optimal_k_approximation,
           py::arg("verbose") = py::bool_(false));
    cb.def("_k_cluster_labels_generation", &k_cluster_labels_generation, py::arg("n_clusters"),
           py::arg("verbose") = py::bool_(false));
    cb.finish();
  }
  m.def("sensitivity_dtc_y_clust_d_b", &sensitivity_dtc_y_clust_d_b, py::arg("X"), py::arg("y"),
        py::arg("weights") = py::none(), py::arg("random_state") = py::none(),
        py::arg("scoring_type") = kDaviesBouldin, py::arg("preset_k") = py::none(),
        "Classification sensitivities of the rows under k-means cluster labels of their\n"
        "targets; returns (sensitivities, labels).");
}

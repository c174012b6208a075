import pickle
import sys
import types

import numpy as np
import pytest
from sklearn.linear_model import LinearRegression
from sklearn.metrics import davies_bouldin_score, silhouette_score
from sklearn.tree import DecisionTreeRegressor

from velmora.core.coreset import ollivane as ov
from velmora.core.coreset._base import CoresetBase
from velmora.core.coreset.brisolde import CoresetDTC
from velmora.core.coreset.ollivane import (
    ClusterClassLabelingHeuristic,
    ClusterScorer,
    CoresetDTR,
)
from velmora.services import helpers

FLAVOURS = ["dtr_method_1", "dtr_method_2", "dtr_method_4"]


@pytest.fixture
def groups():
    """Three well separated target groups and features that follow them."""
    rng = np.random.default_rng(0)
    y = np.r_[rng.normal(0, 0.3, 200), rng.normal(5, 0.3, 150), rng.normal(10, 0.3, 150)]
    X = np.c_[y + rng.normal(0, 0.1, len(y)), rng.normal(size=(len(y), 2))]
    return X, y


# --------------------------------------------------------------------------
# CoresetDTR


def test_dtr_defaults():
    c = CoresetDTR()
    assert c.algorithm == "dtr_method_1"
    assert c.det_weights_behaviour == "auto" and c.deterministic_size is None
    assert c.is_classification is False and c.y_encoded is None
    assert c.sensitivity_kwargs == {}
    assert CoresetDTR._coreset_type == "regression"
    assert CoresetDTR._possible_sensitivities == FLAVOURS
    with pytest.raises(ValueError, match=r"^Call `\.build\(\)` or `\.sensitivity\(\)` before$"):
        c.y


@pytest.mark.parametrize(
    "args, kwargs, exc, match",
    [
        ((), {"algorithm": "unified"}, ValueError,
         r"^Sensitivity must be in \['dtr_method_1', 'dtr_method_2', 'dtr_method_4'\]$"),
        ((), {"algorithm": "dtr_method_3"}, ValueError, "Sensitivity must be in"),
        ((), {"algorithm": None}, TypeError, r"Argument 'algorithm' has incorrect type \(expected str, got NoneType\)"),
        ((), {"det_weights_behaviour": 1}, TypeError, "'det_weights_behaviour'"),
        ((), {"deterministic_size": 1}, TypeError, "'deterministic_size'"),
        (("dtr_method_1",), {}, TypeError, r"^__init__\(\) takes exactly 1 positional argument \(2 given\)$"),
    ],
)
def test_dtr_constructor_errors(args, kwargs, exc, match):
    with pytest.raises(exc, match=match):
        CoresetDTR(*args, **kwargs)


@pytest.mark.parametrize(
    "algorithm, func",
    [
        ("dtr_method_1", "sensitivity_dtc_y_clust_kde_isj"),
        ("dtr_method_2", "sensitivity_dtc_y_clust_kde_silverman"),
        ("dtr_method_4", "sensitivity_dtc_y_clust_d_b"),
    ],
)
def test_dtr_sensitivity_dispatch(monkeypatch, algorithm, func):
    calls = []

    def flavour(*args, **kw):
        calls.append((args, kw))
        return np.ones(len(args[0])), np.arange(len(args[0]))

    monkeypatch.setattr(ov, func, flavour)
    c = CoresetDTR(algorithm=algorithm, random_state=3, preset_k=5)
    X, y, w = np.zeros((4, 2)), np.arange(4.0), np.full(4, 2.0)
    s = c.sensitivity(X, y, w)
    (args, kw), = calls
    assert args[:3] == (X, y, w) and args[3] is c.random_state
    assert isinstance(args[3], np.random.Generator)
    assert kw == {"preset_k": 5} and c.sensitivity_kwargs == {"preset_k": 5}
    kw["preset_k"] = 9  # the flavour gets a copy
    assert c.sensitivity_kwargs == {"preset_k": 5}
    np.testing.assert_array_equal(s, np.ones(4))
    np.testing.assert_array_equal(c.y, np.arange(4))


def test_dtr_flavour_result_must_be_a_pair(monkeypatch):
    c = CoresetDTR()
    c.y_encoded = np.array([7])
    monkeypatch.setattr(ov, "sensitivity_dtc_y_clust_kde_isj", lambda *a, **k: np.ones(3))
    with pytest.raises(ValueError, match="too many values to unpack"):
        c.sensitivity(np.zeros((3, 1)), np.zeros(3))
    np.testing.assert_array_equal(c.y_encoded, [7])


def test_dtr_partition_flavour(monkeypatch):
    c = CoresetDTR()
    c._algorithm = "dtr_method_3"
    c.sensitivity_kwargs = {"partition_tree_max_leaf_nodes": 4}
    seen = {}

    def partition(X, y, weights, random_state, **kw):
        seen.update(kw)
        return np.ones(len(y)), None

    monkeypatch.setattr(ov, "sensitivity_partition", partition)
    c.sensitivity(np.zeros((3, 1)), np.zeros(3))
    assert seen == {"partition_tree_max_leaf_nodes": 4} and c.y_encoded is None
    with pytest.raises(ValueError, match="^y labels are not used with this sensitivity$"):
        c.y


@pytest.mark.parametrize("algorithm, as_cls, fair", [("dtr_method_1", True, "training"), ("dtr_method_3", False, None)])
def test_dtr_sample_forwards(monkeypatch, algorithm, as_cls, fair):
    seen = []
    monkeypatch.setattr(CoresetBase, "sample", lambda self, **kw: seen.append(kw) or (np.array([0]), np.array([1.0])))
    c = CoresetDTR()
    c._algorithm = algorithm
    out = c.sample(coreset_size=5, as_classification=False, sample_all=[1], class_size={1: 2}, minimum_size=3)
    kw, = seen
    assert kw.pop("as_classification") is as_cls
    expected = {"coreset_size": 5, "deterministic_size": None, "order": "sort", "keep_duplicates": False,
                "sum_to_previous": False, "random_state": None, "det_weights_behaviour": "keep"}
    if fair:
        expected["fair"] = fair
    assert kw == expected
    assert isinstance(out, tuple)


@pytest.mark.parametrize(
    "kwargs, name",
    [({"class_size": [1]}, "class_size"), ({"deterministic_size": 2}, "deterministic_size"),
     ({"order": None}, "order"), ({"det_weights_behaviour": 1}, "det_weights_behaviour")],
)
def test_dtr_sample_types(kwargs, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        CoresetDTR().sample(coreset_size=3, **kwargs)
    with pytest.raises(TypeError):
        CoresetDTR().sample(3)


@pytest.mark.parametrize("algorithm", FLAVOURS)
def test_dtr_build_end_to_end(groups, algorithm):
    X, y = groups
    kw = {"preset_k": 3} if algorithm == "dtr_method_4" else {}
    c = CoresetDTR(algorithm=algorithm, random_state=42, **kw)  # an int seed works for every flavour
    idxs, w = c.build(X=X, y=y, coreset_size=60)
    assert len(idxs) == len(w) <= 60 and np.all(w > 0)
    labels = c.y
    assert len(labels) == len(y) and np.issubdtype(labels.dtype, np.integer)
    # Every derived label is represented in the sample.
    assert set(labels[idxs]) == set(labels)
    assert np.all(np.isfinite(c.sensitivities))
    again = CoresetDTR(algorithm=algorithm, random_state=42, **kw)
    np.testing.assert_array_equal(again.build(X=X, y=y, coreset_size=60)[0], idxs)
    restored = pickle.loads(pickle.dumps(c))
    np.testing.assert_array_equal(restored.y, labels)


# --------------------------------------------------------------------------
# KDE labels


class FakeKDE:
    """Stands in for FFTKDE: a fixed density on a grid of the asked size."""

    log = []
    density = None  # callable(n_points) -> (x, e)
    fail_fit = None
    fail_eval_at = None

    def __init__(self, kernel, bw):
        FakeKDE.log.append(("init", kernel, bw))

    def fit(self, y, weights=None):
        FakeKDE.log.append(("fit", len(y), weights))
        if FakeKDE.fail_fit:
            raise FakeKDE.fail_fit
        return self

    def evaluate(self, n_points):
        FakeKDE.log.append(("evaluate", n_points))
        if FakeKDE.fail_eval_at is not None and len([e for e in FakeKDE.log if e[0] == "evaluate"]) > FakeKDE.fail_eval_at:
            raise RuntimeError("grid trouble")
        return FakeKDE.density(n_points)


def single_peak(n_points):
    x = np.linspace(-3, 3, n_points or 1024)
    return x, np.exp(-x ** 2)


@pytest.fixture
def fake_kde(monkeypatch):
    import KDEpy

    FakeKDE.log = []
    FakeKDE.density = single_peak
    FakeKDE.fail_fit = None
    FakeKDE.fail_eval_at = None
    monkeypatch.setattr(KDEpy, "FFTKDE", FakeKDE)
    return FakeKDE


def test_kde_labels_two_groups():
    rng = np.random.default_rng(1)
    y = np.r_[rng.normal(0, 1, 300), rng.normal(12, 1, 200)]
    w = rng.uniform(0.5, 2, len(y))
    labels = ov.produce_kde_based_labels("silverman", y, w)
    assert labels.dtype == np.int32 and labels.shape == y.shape
    np.testing.assert_array_equal(labels, (y > 6).astype(np.int32))


@pytest.mark.parametrize(
    "n, kwargs, shown",
    [(1023, {}, "n_points=1023, bw='ISJ'"), (1024, {}, "n_points=None, bw='ISJ'"),
     (5, {"sampling_pct": 0.5}, "n_points=2, bw='ISJ'"), (7, {"sampling_pct": 0.5}, "n_points=4, bw='ISJ'")],
)
def test_kde_grid_size(fake_kde, capsys, n, kwargs, shown):
    fake_kde.density = lambda p: (np.arange(5.0), np.array([3.0, 1, 3, 1, 3]))
    ov.produce_kde_based_labels("ISJ", np.arange(float(n)), verbose=True, **kwargs)
    assert ("evaluate", None if n == 1024 else int(shown.split("=")[1].split(",")[0])) in fake_kde.log
    assert capsys.readouterr().out.splitlines()[0] == "Seeking minima using " + shown + "..."


def test_kde_isj_needs_three_values(fake_kde, capsys):
    ov.produce_kde_based_labels("ISJ", np.array([1.0, 2.0, 1.0, 2.0]), verbose=True)
    assert fake_kde.log[0] == ("init", "gaussian", "silverman")
    assert "bw='silverman'" in capsys.readouterr().out


def test_kde_cut_points_and_stats(fake_kde, capsys):
    # Minima of the density at x = 1, 3, 5.
    fake_kde.density = lambda p: (np.arange(7.0), np.array([5.0, 1, 5, 1, 5, 1, 5]))
    y = np.array([-1, 1, 2, 3, 4, 5, 6, np.nan])
    labels = ov.produce_kde_based_labels("silverman", y, w=np.ones(8), verbose=True)
    np.testing.assert_array_equal(labels, [0, 1, 1, 2, 2, 3, 3, 0])
    assert fake_kde.log[1] == ("fit", 8, pytest.approx(np.ones(8)))
    out = capsys.readouterr().out.splitlines()
    assert out[-1] == "KDE-based labels assignment stats: stats={'0': 1, '1': 3, '2': 3, '3': 2}"


def test_kde_labels_integer_targets(fake_kde):
    fake_kde.density = lambda p: (np.arange(7.0), np.array([5.0, 1, 5, 1, 5, 1, 5]))
    for dtype in (np.int32, np.int64, np.float32):
        y = np.array([-1, 1, 2, 3, 4, 5, 6], dtype=dtype)
        np.testing.assert_array_equal(ov.produce_kde_based_labels("silverman", y), [0, 1, 1, 2, 2, 3, 3])


def test_kde_coarser_grid_search(fake_kde, capsys):
    n = 5000
    ov.produce_kde_based_labels("silverman", np.zeros(n), verbose=True)
    grids = [e[1] for e in fake_kde.log if e[0] == "evaluate"]
    assert grids == [None, 5000, 2500, 1250, 625, 312, 156, 78, 39, 19, 9, 4, 2]
    out = capsys.readouterr().out
    assert "'mi' is EMPTY! Applying n_points search mechanism... n_points=None len(y)=5000 len(x)=1024 len(e)=1024 \ny=" in out
    assert "Attempting n_points=2..." in out
    assert out.splitlines()[-1] == "ERROR: 'mi' remained EMPTY after multiple n_points attempts; returning a single label of 0."


def test_kde_search_stops_at_first_minimum(fake_kde):
    def density(p):
        if p == 50:
            return np.arange(5.0), np.array([2.0, 1, 2, 2, 2])
        return single_peak(p)

    fake_kde.density = density
    labels = ov.produce_kde_based_labels("silverman", np.r_[np.zeros(60), np.full(40, 3.0)])
    assert [e[1] for e in fake_kde.log if e[0] == "evaluate"] == [100, 100, 50]
    np.testing.assert_array_equal(labels, np.r_[np.zeros(60), np.ones(40)])


@pytest.mark.parametrize(
    "fail_fit, fail_eval_at, text",
    [(ValueError("boom"), None, "ERROR when fitting KDE: 'boom'; returning a single label of 0."),
     (None, 0, "ERROR in initial KDE model evaluation: 'grid trouble'; returning a single label of 0."),
     (None, 1, "ERROR in subsequent KDE model evaluation: 'grid trouble'; returning a single label of 0.")],
)
@pytest.mark.parametrize("verbose", [False, True])
def test_kde_failures_give_zero_labels(fake_kde, capsys, fail_fit, fail_eval_at, text, verbose):
    fake_kde.fail_fit, fake_kde.fail_eval_at = fail_fit, fail_eval_at
    labels = ov.produce_kde_based_labels("silverman", np.arange(10.0), verbose=verbose)
    assert labels.dtype == np.int32 and not labels.any() and len(labels) == 10
    out = capsys.readouterr().out
    if verbose:
        assert text in out and "Traceback (most recent call last)" in out
    else:
        assert out == ""


def test_kde_interruption_is_not_caught(fake_kde):
    fake_kde.fail_fit = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        ov.produce_kde_based_labels("silverman", np.arange(10.0))


def test_kde_sensitivity(monkeypatch, groups):
    X, y = groups
    w = np.linspace(1, 2, len(y))
    s, labels = ov._sensitivity_dtc_y_clust_kde("silverman", X, y, w, np.random.default_rng(0), "float64")
    np.testing.assert_array_equal(labels, ov.produce_kde_based_labels("silverman", y, w))
    np.testing.assert_allclose(s, CoresetDTC(dtype="float64").sensitivity(X, labels, w))
    seen = []
    monkeypatch.setattr(ov, "_sensitivity_dtc_y_clust_kde", lambda **kw: seen.append(kw) or (1, 2))
    assert ov.sensitivity_dtc_y_clust_kde_isj(X, y) == (1, 2)
    assert ov.sensitivity_dtc_y_clust_kde_silverman(X, y, w, None, "float64") == (1, 2)
    assert [kw["bw"] for kw in seen] == ["ISJ", "silverman"]
    assert seen[0]["dtype"] == "float32" and seen[1]["weights"] is w


@pytest.mark.parametrize(
    "bw, dtype, exc, match",
    [("isj", "float32", ValueError, r"^Unexpected value bw='isj'$"),
     (None, "float32", TypeError, "Argument 'bw'"),
     ("ISJ", None, TypeError, "Argument 'dtype'")],
)
def test_kde_sensitivity_refusals(monkeypatch, bw, dtype, exc, match):
    monkeypatch.setattr(ov, "produce_kde_based_labels", lambda **kw: pytest.fail("computed"))
    with pytest.raises(exc, match=match):
        ov._sensitivity_dtc_y_clust_kde(bw, np.zeros((3, 1)), np.zeros(3), dtype=dtype)


# --------------------------------------------------------------------------
# Partition sensitivity


def ref_partition(X, y, w, leaves):
    """The formula written out with numpy, zero weights counting nothing."""
    X = X.reshape(len(y), -1)
    wp = np.where(w > 0, w, 0.0)
    b = np.zeros(len(y))
    t = np.zeros(len(y))
    for L in leaves:
        L = np.asarray(L)
        for j in range(X.shape[1]):
            o = L[np.argsort(X[L, j], kind="stable")]
            with np.errstate(divide="ignore", invalid="ignore"):
                b[o] = np.maximum(b[o], 1 / np.cumsum(wp[o]))
                b[o[::-1]] = np.maximum(b[o[::-1]], 1 / np.cumsum(wp[o[::-1]]))
        t[L] = (y[L] - y[L].mean()) ** 2
    t = t / t.sum() if t.sum() > 0 else t
    with np.errstate(invalid="ignore"):
        s = w * np.maximum(np.maximum(4 * b, t), w / wp.sum())
    return np.where(w > 0, s, 0.0)


def leaves_of(X, y, w, seed, max_leaf_nodes=64):
    tree = DecisionTreeRegressor(max_leaf_nodes=max_leaf_nodes, random_state=np.random.RandomState(seed))
    X2 = X.reshape(len(y), -1)
    tree.fit(X2, y, sample_weight=w)
    ids = tree.apply(X2)
    return [np.flatnonzero(ids == v) for v in np.unique(ids)]


@pytest.mark.parametrize(
    "shape, ties, zero_weights, dtype",
    [((400, 3), False, False, np.float64), ((400, 3), True, True, np.float64),
     ((300,), True, False, np.float64), ((400, 2), False, True, np.float32)],
)
def test_partition_matches_reference(shape, ties, zero_weights, dtype):
    rng = np.random.default_rng(5)
    X = rng.normal(size=shape)
    if ties:
        X = np.round(X * 2)
    X = X.astype(dtype)
    y = X.reshape(shape[0], -1)[:, 0] * 3 + rng.normal(size=shape[0])
    w = rng.uniform(0.5, 3, shape[0])
    if zero_weights:
        w[::7] = 0.0
    s, second = ov.sensitivity_partition(X, y, w, np.random.default_rng(2), partition_tree_max_leaf_nodes=8)
    assert second is None
    ref = ref_partition(X.astype(np.float64), y, w, leaves_of(X, y, w, 2, 8))
    np.testing.assert_allclose(s, ref, rtol=1e-10)
    assert np.all(np.isfinite(s)) and np.all(s[w == 0] == 0)


def test_partition_unit_weights_and_constant_leaves():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(200, 2))
    y = np.where(X[:, 0] > 0, 1.0, -1.0)  # constant inside each leaf
    s_none, _ = ov.sensitivity_partition(X, y, None, np.random.default_rng(0))
    s_ones, _ = ov.sensitivity_partition(X, y, np.ones(200), np.random.default_rng(0))
    np.testing.assert_array_equal(s_none, s_ones)
    # t is 0 everywhere, so every row scores max(4 b, 1 / n); the ends of a leaf get 4.
    assert s_none.min() >= 1 / 200 and s_none.max() == 4.0
    assert (s_none == 4.0).sum() >= 4


@pytest.mark.parametrize(
    "kwargs, exc",
    [({"partition_tree_max_leaf_nodes": None}, TypeError), ({"partition_tree_max_leaf_nodes": 8.0}, TypeError),
     ({"random_state": 7}, AttributeError)],
)
def test_partition_refusals(kwargs, exc):
    with pytest.raises(exc):
        ov.sensitivity_partition(np.zeros((5, 1)), np.zeros(5), **kwargs)


class FixedLeaves(DecisionTreeRegressor):
    ids = None

    def apply(self, X):
        return self.ids


EXAMPLE_IDS = [1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 1, 1, 1]
EXAMPLE_GROUPS = [[0, 1, 2, 3, 15, 16, 17], [4, 5, 6, 7], [8, 9, 10, 11, 12, 13, 14]]


@pytest.mark.parametrize("ids", [np.array(EXAMPLE_IDS), np.array(EXAMPLE_IDS) * 10 ** 12, np.array(EXAMPLE_IDS, float)])
def test_leaf_groups(ids):
    model = FixedLeaves()
    model.ids = ids
    groups = ov.dt_sample_idxs_by_leaves(model, np.zeros((18, 1)))
    assert groups == EXAMPLE_GROUPS
    assert all(type(v) is int for g in groups for v in g)


def test_leaf_groups_of_a_fitted_tree():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(300, 2))
    tree = DecisionTreeRegressor(max_leaf_nodes=6, random_state=0).fit(X, X[:, 0])
    groups = ov.dt_sample_idxs_by_leaves(tree_model=tree, X=X)
    assert len(groups) == 6 and sorted(sum(groups, [])) == list(range(300))
    assert [tree.apply(X)[g[0]] for g in groups] == sorted(set(tree.apply(X)))


class XGBRegressor:
    def apply(self, X):
        return np.c_[np.zeros(len(EXAMPLE_IDS)), EXAMPLE_IDS]


class LGBMRegressor:
    n_estimators_ = 4

    def __init__(self):
        self.calls = []

    def predict(self, X, **kw):
        self.calls.append(kw)
        return np.array(EXAMPLE_IDS).reshape(-1, 1)


@pytest.fixture
def fake_lightgbm(monkeypatch):
    mod = types.ModuleType("lightgbm")

    class Booster(LGBMRegressor):
        def num_trees(self):
            return 9

    mod.Booster = Booster
    monkeypatch.setitem(sys.modules, "lightgbm", mod)
    return mod


@pytest.mark.parametrize("xgb, lgb", [(False, False), (True, True)])
def test_leaf_groups_of_boosted_models(monkeypatch, fake_lightgbm, xgb, lgb):
    monkeypatch.setattr(helpers, "is_xgb_installed", lambda: xgb)
    monkeypatch.setattr(helpers, "is_lgb_installed", lambda: lgb)
    models = [XGBRegressor(), LGBMRegressor(), fake_lightgbm.Booster()]
    for model in models:
        if not xgb:
            with pytest.raises(ValueError, match="^Model type not supported. Found <class '"):
                ov.dt_sample_idxs_by_leaves(model, np.zeros((18, 1)))
        else:
            assert ov.dt_sample_idxs_by_leaves(model, np.zeros((18, 1))) == EXAMPLE_GROUPS
    if xgb:
        assert models[1].calls == [{"start_iteration": 3, "num_iteration": 1, "pred_leaf": True}]
        assert models[2].calls[0]["start_iteration"] == 8


def test_leaf_groups_refuse_other_models():
    with pytest.raises(ValueError, match=r"^Model type not supported. Found <class 'sklearn\.linear_model\._base\.LinearRegression'>$"):
        ov.dt_sample_idxs_by_leaves(LinearRegression(), np.zeros((3, 1)))


# --------------------------------------------------------------------------
# ClusterScorer


@pytest.mark.parametrize(
    "scorer, n, size",
    [("davies_bouldin", 5000, 5000), ("davies_bouldin", 2_000_000, 200_000), ("davies_bouldin", 1_000_015, 100_002),
     ("davies_bouldin", 1_000_025, 100_002), ("silhouette", 1_500_000, 15_000), ("silhouette", 800_000, 10_000),
     ("calinski_harabasz", 3_000_000, 300_000), ("davies_bouldin", 0, 0)],
)
def test_scoring_sample_size(scorer, n, size):
    out = ClusterScorer(scorer).scoring_sample_size(n)
    assert out == size and type(out) is int


@pytest.mark.parametrize(
    "value, exc, match",
    [("Silhouette", ValueError,
      r"^Unexpected scorer_type='Silhouette', must be in \['silhouette', 'davies_bouldin', 'calinski_harabasz'\]$"),
     (None, TypeError, "Argument 'scorer_type'")],
)
def test_scorer_refusals(value, exc, match):
    with pytest.raises(exc, match=match):
        ClusterScorer(scorer_type=value)
    with pytest.raises(TypeError, match="Argument 'full_training_size'"):
        ClusterScorer("silhouette").scoring_sample_size(5.0)


def test_scores_grow_with_quality():
    rng = np.random.default_rng(0)
    X = np.r_[rng.normal(0, 0.1, 50), rng.normal(5, 0.1, 50)].reshape(-1, 1)
    good, bad = np.repeat([0, 1], 50), np.tile([0, 1], 50)
    db = ClusterScorer("davies_bouldin")
    assert db.score(X_sample=X, cluster_labels=good) == -davies_bouldin_score(X, good)
    assert db.score(X, good) > db.score(X, bad) and db.score(X, bad) <= 0
    assert ClusterScorer("silhouette").score(X, good) == silhouette_score(X, good)
    ch = ClusterScorer("calinski_harabasz")
    assert ch.score(X, good) > ch.score(X, bad)
    assert pickle.loads(pickle.dumps(db)).scoring_func is db.scoring_func


# --------------------------------------------------------------------------
# ClusterClassLabelingHeuristic


class Scripted(ClusterClassLabelingHeuristic):
    """Scores candidates from a table (a callable of k and the call count)."""

    def __init__(self, X, table):
        super().__init__(X, None, ClusterScorer("davies_bouldin"), 10)
        self._X_coreset, self._w_coreset = X, np.ones(len(X))
        self.table, self.scored = table, []

    def _score_k_candidate(self, k_cand, verbose=False):
        self.scored.append(k_cand)
        return self.table(k_cand, self.scored.count(k_cand))


def distinct_rows(n):
    return np.arange(float(n)).reshape(-1, 1)


def run_search(n, table):
    h = Scripted(distinct_rows(n), table)
    h.approximate_optimal_k()
    return h.optimal_k, h.scored


def test_search_candidates_and_zoom():
    k, scored = run_search(10_000, lambda k, c: -abs(k - 14))
    assert scored[:7] == [2, 3, 7, 14, 27, 52, 100]
    assert scored[7:9] == [10, 20] and k == 14


@pytest.mark.parametrize(
    "k_max, table, first, best",
    [(2, lambda k, c: 0.0, [2, 2, 2], 2),          # one zoom step, scored on both sides
     (9, lambda k, c: 1.0, [2, 3, 5, 9], 2),        # ties keep the smaller k
     (9, lambda k, c: float(k), [2, 3, 5, 9], 9)],  # a winner at the last position zooms from 5 to 9
)
def test_search_small_ranges(k_max, table, first, best):
    k, scored = run_search(k_max ** 2, table)
    assert scored[: len(first)] == first and k == best


@pytest.mark.parametrize("last_score, best", [(-1.0, 4), (100.0, 5)])
def test_search_that_stops_narrowing_ends(last_score, best):
    # Phase 1 picks 3 of [2, 3, 5]; the zoom over [2, 3, 4, 5] reaches the
    # state whose steps rescore k = 4 without narrowing.
    scores = {2: lambda c: 0.0, 3: lambda c: 1.0, 5: lambda c: last_score if c > 1 else -1.0}
    k, scored = run_search(25, lambda k, c: scores[k](c) if k in scores else 10.0 + c)
    assert scored == [2, 3, 5, 2, 4, 4, 4, 4, 4, 5] and k == best


def test_search_without_any_score_fails():
    with pytest.raises(ValueError, match="^best_k_cand_zoom_idx not found$"):
        run_search(100, lambda k, c: float("-inf"))


def test_search_with_one_distinct_target():
    h = Scripted(np.zeros((50, 1)), lambda k, c: pytest.fail("scored"))
    h.approximate_optimal_k()
    assert h.optimal_k == 1
    h.produce_k_cluster_labels(h.optimal_k)
    assert not h.cluster_labels.any()


def test_search_messages(capsys):
    h = Scripted(distinct_rows(25), lambda k, c: -abs(k - 3) + 0.0)
    h.approximate_optimal_k(verbose=True)
    out = capsys.readouterr().out.splitlines()
    assert out[0] == ("---Phase 1 start: full_training_size=25 (planned)self._coreset_size=10 "
                      "(eventual)len(self._X_coreset)=25 scoring_sample_size=25 k_min=2 k_max=5 "
                      "(=min(sqrt_X=5, num_unique_X_coreset=25, num_unique_X=25)) k_cands=[2, 3, 5]")
    assert out[1] == "k_cand_idx=0 k_cand=2 cluster_score=-1.0"
    assert out[4] == "---Phase 1 end: best_k_cand_idx=1 best_k=3 best_k_cand_score=0.0"
    assert out[5] == ("---Phase 2 start: k_zoom_min=2 k_zoom_max=5 best_k_cand_zoom_idx=1 "
                      "k_zoom_cands[best_k_cand_zoom_idx]=3 k_zoom_cands=[2, 3, 4, 5]")
    assert out[6] == ("[0_0_(1)_2_3] [2_2_(3)_4_5] idx_low=0 idx_pivot_low=0 k_cand_low=2 "
                      "k_cand_low_cluster_score=-1.0   |   idx_pivot=1   |   best_k_cand_zoom_score=0.0   |   "
                      "idx_high=3 idx_pivot_high=2 k_cand_high=4 k_cand_high_cluster_score=-1.0")
    assert out[-1] == "---Phase 2 end: best_k_cand_zoom_idx=1 best_k=3 best_k_cand_zoom_score=0.0"


@pytest.mark.parametrize(
    "X",
    [np.array([[1, 2], [1, 2], [3, 4], [3, 5]] * 30, dtype=np.int32),
     np.array([[0.0, 1.0], [-0.0, 1.0], [np.nan, 1.0], [np.nan, 1.0]] * 30),
     np.array([[1.5], [2.5], [1.5]] * 40, dtype=np.float32),
     [[1, "a"], [1, "a"], [2, "b"]] * 40],
)
def test_search_counts_distinct_rows_like_fast_ndim_unique(capsys, X):
    h = Scripted(X, lambda k, c: 0.0)
    h.approximate_optimal_k(verbose=True)
    first = capsys.readouterr().out.splitlines()[0]
    n_unique = len(ov.fast_ndim_unique(X))
    assert f"num_unique_X_coreset={n_unique}, num_unique_X={n_unique}))" in first


def test_heuristic_states():
    X = distinct_rows(40)
    h = ClusterClassLabelingHeuristic(X, None, ClusterScorer("davies_bouldin"), 20, random_state=0)
    for action in (h.approximate_optimal_k, lambda: h.produce_k_cluster_labels(2)):
        with pytest.raises(ValueError, match=r"^k-Means coreset not prepared\.$"):
            action()
    with pytest.raises(ValueError, match=r"^Optimal k not approximated\.$"):
        h.optimal_k
    with pytest.raises(ValueError, match=r"^Cluster labels not predicted\.$"):
        h.cluster_labels
    h.prepare_km_coreset()
    assert len(h._X_coreset) == len(h._w_coreset) <= 20
    with pytest.raises(ValueError, match=r"^k-Means coreset already prepared\.$"):
        h.prepare_km_coreset()
    h.produce_k_cluster_labels(k=3)
    assert set(h.cluster_labels) <= {0, 1, 2} and len(h.cluster_labels) == 40
    h.approximate_optimal_k()
    assert 2 <= h.optimal_k <= 7
    with pytest.raises(ValueError, match=r"^Optimal k already approximated\.$"):
        h.approximate_optimal_k()
    with pytest.raises(TypeError, match="Argument 'coreset_size'"):
        ClusterClassLabelingHeuristic(X, None, ClusterScorer("silhouette"), None)


def test_heuristic_random_sources_share_one_stream():
    rs = np.random.RandomState(4)
    h = ClusterClassLabelingHeuristic(distinct_rows(10), None, ClusterScorer("silhouette"), 5, random_state=rs)
    assert h._random_state is rs and h._rng.bit_generator is rs._bit_generator


class OneLabel:
    def __init__(self, switch_after=None):
        self.calls, self.switch_after = 0, switch_after

    def predict(self, X):
        self.calls += 1
        labels = np.zeros(len(X), dtype=int)
        if self.switch_after is not None and self.calls > self.switch_after:
            labels[: len(X) // 2] = 1
        return labels


def test_scoring_samples(capsys):
    h = ClusterClassLabelingHeuristic(distinct_rows(30), None, ClusterScorer("davies_bouldin"), 5, random_state=0)
    model = OneLabel(switch_after=2)
    score = h._score_clustering_model(model, verbose=True)
    assert model.calls == 3 and score <= 0
    assert capsys.readouterr().out.splitlines() == ["WARNING: num_labels=1, retrying to find new sample"] * 2
    model = OneLabel()
    with pytest.raises(ValueError, match="^Exhausted maximum number of attempts for clustering model scoring sample generation$"):
        h._score_clustering_model(model)
    assert model.calls == 10000 and capsys.readouterr().out == ""


def test_weighted_kmeans_fit():
    X = np.r_[np.zeros(10), np.full(10, 5.0)].reshape(-1, 1)
    model = ClusterClassLabelingHeuristic._properly_weighted_fit_kmeans(
        X, np.ones(20), 2, np.random.RandomState(0))
    assert model.n_clusters == 2 and model.n_init == 1
    np.testing.assert_allclose(np.sort(model.cluster_centers_.ravel()), [0.0, 5.0])


# --------------------------------------------------------------------------
# Cluster-labelling flavour


def test_cluster_flavour_finds_the_groups(groups):
    X, y = groups
    s, labels = ov.sensitivity_dtc_y_clust_d_b(X, y, None, np.random.default_rng(0))
    assert labels.dtype == np.int64 and labels.shape == y.shape
    # Labels are the three target groups, whatever their numbering.
    truth = np.repeat([0, 1, 2], [200, 150, 150])
    assert len(set(zip(labels, truth))) == 3 and len(set(labels)) == 3
    np.testing.assert_allclose(s, CoresetDTC().sensitivity(X, labels))
    again = ov.sensitivity_dtc_y_clust_d_b(X, y, None, np.random.default_rng(0))[1]
    np.testing.assert_array_equal(again, labels)


@pytest.mark.parametrize("n_rows", [0, 2])
def test_cluster_flavour_on_tiny_blocks(n_rows):
    # Two rows form one cluster (a score needs fewer labels than rows);
    # no rows give empty results.
    X = np.arange(2 * n_rows, dtype=float).reshape(n_rows, 2)
    y = np.array([0.0, 5.0])[:n_rows]
    s, labels = ov.sensitivity_dtc_y_clust_d_b(X, y, None, np.random.default_rng(0))
    assert labels.tolist() == [0] * n_rows and labels.dtype == np.int64
    assert s.shape == (n_rows,) and np.all(np.isfinite(s))


def test_cluster_flavour_preset_k(monkeypatch, groups):
    X, y = groups
    made = []

    class Recording(ClusterClassLabelingHeuristic):
        def __init__(self, **kw):
            made.append(kw)
            super().__init__(**kw)

        def approximate_optimal_k(self, verbose=False):
            pytest.fail("searched")

    monkeypatch.setattr(ov, "ClusterClassLabelingHeuristic", Recording)
    rng = np.random.default_rng(1)
    _, labels = ov.sensitivity_dtc_y_clust_d_b(X, y, weights=np.ones(len(y)), random_state=rng,
                                               scoring_type="silhouette", preset_k=5)
    kw, = made
    assert kw["X"].shape == (len(y), 1) and kw["coreset_size"] == 240  # 40 * 3 features * 2 classes
    assert kw["random_state"]._bit_generator is rng.bit_generator
    assert kw["cluster_scorer"].scoring_func is silhouette_score
    assert set(labels) <= set(range(5))


def test_cluster_flavour_constant_target():
    X = np.random.default_rng(0).normal(size=(30, 2))
    s, labels = ov.sensitivity_dtc_y_clust_d_b(X, np.full(30, 2.5), None, np.random.default_rng(0))
    assert not labels.any() and np.all(np.isfinite(s))


def test_cluster_flavour_refuses_non_text_scorer():
    with pytest.raises(TypeError, match="Argument 'scoring_type'"):
        ov.sensitivity_dtc_y_clust_d_b(np.zeros((3, 1)), np.zeros(3), scoring_type=None)

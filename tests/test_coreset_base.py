import copy
import json
import pickle
import sys
import warnings

import numpy as np
import pytest

from velmora.core.coreset import _base
from velmora.core.coreset._base import CoresetBase, unique


class Fixed(CoresetBase):
    """Sensitivity = the given vector, else the first column of X."""

    _coreset_type = "unsupervised"
    _possible_sensitivities = ["fixed"]

    def __init__(self, s=None, **kwargs):
        super().__init__(**kwargs)
        self._algorithm = "fixed"
        self.sensitivity_kwargs = {}
        self.s = s
        self.calls = 0

    def sensitivity(self, X, y=None, w=None):
        self.calls += 1
        return self.s if self.s is not None else np.asarray(X)[:, 0]


class Classes(Fixed):
    _coreset_type = "classification"


@pytest.fixture
def X():
    return np.random.default_rng(0).uniform(0.5, 2.0, size=(200, 3))


@pytest.fixture
def labels():
    return np.array(["cat"] * 120 + ["dog"] * 60 + ["eel"] * 20)


def test_constructor_defaults():
    c = Fixed()
    expected = {
        "det_weights_behaviour": "auto", "deterministic_size": None, "coreset_size": None,
        "replace": True, "n_samples": None, "sample_kwargs": {}, "sensitivities": None,
        "idxs": None, "w": None, "weights": None, "safe_mode": False,
        "keep_selected_only": False, "enable_estimation": False, "estimation_params_": None,
        "_estimation_algorithm_used": None, "y_encoded": None, "classes_": None,
        "is_classification": False,
    }
    assert {k: getattr(c, k) for k in expected} == expected
    assert c.algorithm == "fixed" and Classes().is_classification is True
    assert isinstance(c.random_state, np.random.Generator)

    class Bare(CoresetBase):
        pass

    assert (Bare._coreset_type, Bare._possible_sensitivities, Bare._possible_estimators,
            Bare._possible_unions) == ("unsupervised", [], [], [])
    bare = Bare(30, False)  # positional (size, replace) form
    assert (bare.coreset_size, bare.replace, bare.algorithm) == (30, False, None)
    with pytest.raises(AttributeError):
        bare.algorithm = "x"


def test_random_state_becomes_generator():
    gen = np.random.default_rng(4)
    assert Fixed(random_state=gen).random_state is gen
    a, b = Fixed(random_state=9).random_state, Fixed(random_state=9).random_state
    assert a.random() == b.random()
    legacy = np.random.RandomState(1)
    rng = Fixed(random_state=legacy).random_state
    assert isinstance(rng, np.random.Generator)
    assert rng.bit_generator is legacy._bit_generator  # one shared stream


def test_build_stores_and_returns(X):
    c = Fixed(random_state=0)
    idxs, weights = c.build(X=X, coreset_size=30, order="sort", extra_flag=1)
    assert idxs.dtype == np.int64 and weights.dtype == np.float64
    assert np.all(np.diff(idxs) > 0) and 0 < len(idxs) <= 30 and np.all(weights > 0)
    assert c.n_samples == 200 and c.sample_kwargs == {"order": "sort", "extra_flag": 1,
                                                     "coreset_size": 30}
    got = c.get_index_weights()
    assert got[0] is c.idxs and got[1] is c.weights and c.w is c.weights
    np.testing.assert_array_equal(c.sensitivities, X[:, 0])
    # sample() without a size reuses the size stored by build
    assert 0 < len(c.sample()[0]) <= 30


@pytest.mark.parametrize("weighted", [False, True])
def test_weight_formula(X, weighted):
    w = np.linspace(1, 3, 200) if weighted else None
    s = X[:, 0] * (w if weighted else 1)
    m = 40
    c = Fixed(s=s, random_state=1)
    c.build(X=X, w=w, coreset_size=m)
    ww = np.ones(200) if w is None else w
    p = s / s.sum()
    counts = c.weights * m * p[c.idxs] / ww[c.idxs]
    np.testing.assert_allclose(counts, np.round(counts))
    assert round(counts.sum()) == m and len(c.idxs) < m  # repeats are counted, not kept
    # with s proportional to w * x, every draw estimates sum(w * x) exactly
    np.testing.assert_allclose(c.weights @ X[c.idxs, 0], ww @ X[:, 0])
    idxs, weights = c.sample(coreset_size=m, keep_duplicates=True)
    assert len(idxs) == m
    np.testing.assert_allclose(weights, ww[idxs] / (m * p[idxs]))


@pytest.mark.parametrize("m", [1, 40, 150, 199])
@pytest.mark.parametrize("weighted", [False, True])
def test_draw_follows_the_cumulative_mass_rule(X, m, weighted):
    # Draw t takes the first row whose running sum of sensitivities exceeds
    # u_t * total (u: the generator's next m uniforms); a row drawn c times
    # weighs c * w / (m * p); rows come in ascending order.
    s = X[:, 1] ** 3
    s[::17] = 0.0
    w = np.linspace(0.5, 3, 200) if weighted else None
    c = Fixed(s=s, random_state=9)
    idxs, weights = c.build(X=X, w=w, coreset_size=m)
    u = np.random.default_rng(9).random(m)
    running = np.cumsum(s)  # summed in row order, as the draw sums
    total = running[-1]
    rows, counts = np.unique(np.searchsorted(running, u * total, side="right"), return_counts=True)
    ww = np.ones(200) if w is None else w
    np.testing.assert_array_equal(idxs, rows)
    np.testing.assert_allclose(weights, counts * ww[rows] / (m * (s[rows] / total)), rtol=1e-14)


def test_total_weight_is_unbiased(X):
    c = Fixed(random_state=2)
    c.build(X=X, coreset_size=20)
    totals = [c.sample(coreset_size=20)[1].sum() for _ in range(400)]
    assert np.mean(totals) == pytest.approx(200, rel=0.05)


def test_size_at_least_rows_gives_every_row(X):
    w = np.arange(1.0, 201)
    idxs, weights = Fixed(random_state=0).build(X=X, w=w, coreset_size=500)
    np.testing.assert_array_equal(idxs, np.arange(200))
    np.testing.assert_array_equal(weights, w)


def test_deterministic_part(X):
    s = np.arange(200.0)
    c = Fixed(s=s, random_state=0)
    idxs, weights = c.build(X=X, coreset_size=10, deterministic_size=1.0)
    np.testing.assert_array_equal(idxs, np.arange(190, 200))
    np.testing.assert_array_equal(weights, np.ones(10))
    idxs, weights = c.sample(coreset_size=10, deterministic_size=0.3, det_weights_behaviour="keep")
    assert {197, 198, 199} <= set(idxs)
    np.testing.assert_array_equal(weights[np.isin(idxs, [197, 198, 199])], 1.0)
    # the constructor's fraction applies when the call gives none
    c2 = Fixed(s=s, random_state=0, deterministic_size=0.5)
    c2.build(X=X, coreset_size=4)
    assert {198, 199} <= set(c2.idxs)


@pytest.mark.parametrize(
    "kwargs, exc, match",
    [
        ({"deterministic_size": 1}, TypeError, "deterministic_size"),
        ({"deterministic_size": 1.5}, ValueError, "between 0 and 1"),
        ({"deterministic_size": 0.5, "det_weights_behaviour": "inv"}, ValueError, "'keep' or 'auto'"),
        ({"order": 1}, TypeError, "Argument 'order'"),
        ({"order": "random"}, ValueError, "order"),
        ({"coreset_size": 2.5}, TypeError, "coreset_size"),
        ({"coreset_size": -1}, ValueError, "coreset_size"),
    ],
)
def test_sample_argument_errors(X, kwargs, exc, match):
    c = Fixed(random_state=0)
    c.build(X=X, coreset_size=5)
    with pytest.raises(exc, match=match):
        c.sample(**{"coreset_size": 5, **kwargs})


def test_sensitivity_values(X):
    with pytest.raises(ValueError, match="Sensitivities contain NaN or infinite values"):
        Fixed(s=np.r_[np.nan, np.ones(199)]).build(X=X, coreset_size=5)
    s = np.r_[np.full(100, -1.0), np.ones(100)]
    idxs, _ = Fixed(s=s, random_state=0).build(X=X, coreset_size=50)
    assert idxs.min() >= 100  # negative sensitivities count as 0
    idxs, weights = Fixed(s=np.zeros(200), random_state=0).build(X=X, coreset_size=50,
                                                                 keep_duplicates=True)
    np.testing.assert_allclose(weights, 200 / 50)  # all zero: uniform
    with pytest.raises(ValueError, match="call build"):
        Fixed().sample(coreset_size=3)


def test_order_and_sum_to_previous(X):
    w = np.linspace(1, 2, 200)
    a = Fixed(random_state=5)
    a.build(X=X, w=w, coreset_size=30, order=None)
    b = Fixed(random_state=5)
    b.build(X=X, w=w, coreset_size=30)
    assert not np.all(np.diff(a.idxs) > 0)
    order = np.argsort(a.idxs)
    np.testing.assert_array_equal(a.idxs[order], b.idxs)
    np.testing.assert_allclose(a.weights[order], b.weights)
    _, weights = b.sample(coreset_size=30, sum_to_previous=True)
    assert weights.sum() == pytest.approx(w.sum())


def test_without_replacement(X):
    c = Fixed(s=np.ones(200), random_state=0)
    c.build(X=X, coreset_size=40, replace=False)
    assert len(np.unique(c.idxs)) == 40
    np.testing.assert_allclose(c.weights, 5.0)
    s = np.ones(200)
    s[7] = 1000.0  # certain to be taken: its own weight
    idxs, weights = Fixed(s=s, random_state=0).build(X=X, coreset_size=20, replace=False)
    assert len(idxs) == 20 and 7 in idxs and weights[idxs == 7][0] == 1.0
    assert weights.sum() == pytest.approx(200)


def test_pair_sizes_draw_rounds_without_changing_the_sample(X):
    c = Fixed(random_state=3)
    idxs, weights = c.build(X=X, coreset_size=25)
    rounds_i, rounds_w = c.sample(coreset_size=(3, 10))
    assert isinstance(rounds_i, list) and len(rounds_i) == len(rounds_w) == 3
    assert all(len(i) == len(w) and 0 < len(i) <= 10 for i, w in zip(rounds_i, rounds_w))
    assert c.idxs is idxs and c.weights is weights
    assert c.sample(coreset_size=(0, 10)) == ([], [])


def test_classification_sampling(X, labels):
    c = Classes(s=np.ones(200), random_state=0)
    c.build(X=X, y=labels, coreset_size=30, keep_duplicates=True, sample_all=["eel"],
            class_weight={"dog": 3.0})
    np.testing.assert_array_equal(c.classes_, ["cat", "dog", "eel"])
    y_sel = c.get_y_decoded_selected()
    assert (y_sel == "eel").sum() == 20 and len(y_sel) == 30
    # the rest is shared by total sensitivity: 120 vs 60 rows -> 7 and 3 draws
    assert ((y_sel == "cat").sum(), (y_sel == "dog").sum()) == (7, 3)
    np.testing.assert_allclose(c.weights[y_sel == "eel"], 1.0)
    np.testing.assert_allclose(c.weights[y_sel == "dog"], 3.0 * 60 / 3)
    # per-class sizes ("all" or a count) and minimum rows per remaining class
    idxs, _ = c.sample(coreset_size=10, class_size={"cat": 2, "eel": "all"}, minimum_size=5,
                       keep_duplicates=True)
    got = labels[idxs]
    assert ((got == "cat").sum(), (got == "dog").sum(), (got == "eel").sum()) == (2, 5, 20)
    # a per-class deterministic part: all 9 rows of "dog" (30 shared 18/9/3) are its top rows
    idxs, weights = c.sample(coreset_size=30, deterministic_size={"dog": 1.0})
    dog = labels[idxs] == "dog"
    np.testing.assert_array_equal(idxs[dog], np.arange(120, 129))
    np.testing.assert_array_equal(weights[dog], 1.0)
    with pytest.raises(TypeError, match="Argument 'class_size'"):
        c.sample(coreset_size=10, class_size=[("cat", 2)])


def test_classification_through_a_label_property(X):
    class Regression(Fixed):
        _coreset_type = "regression"

        @property
        def y(self):
            return (np.arange(200) >= 150).astype(int)

    c = Regression(s=np.ones(200), random_state=0)
    c.build(X=X, y=np.arange(200.0), coreset_size=20, keep_duplicates=True)
    idxs, _ = c.sample(coreset_size=20, as_classification=True, keep_duplicates=True,
                       minimum_size=8)
    assert (idxs >= 150).sum() == 8
    np.testing.assert_array_equal(c.get_y_decoded_selected(), idxs.astype(float))


def test_keep_selected_only_cuts_rows(X, labels):
    c = Classes(random_state=0)
    c.keep_selected_only = True
    idxs, _ = c.build(X=X, y=labels, coreset_size=15)
    k = len(idxs)
    assert len(c.sensitivities) == len(c.y_encoded) == k
    np.testing.assert_array_equal(c.get_y_decoded_selected(), labels[idxs])
    np.testing.assert_array_equal(c.get_sensitivities_selected(), X[idxs, 0])
    restored = Classes.from_dict(json.loads(json.dumps(c.to_dict())))
    np.testing.assert_array_equal(restored.get_y_decoded_selected(), labels[idxs])
    later, _ = restored.sample(coreset_size=5)
    assert later.max() < k  # later draws index the kept rows


def test_to_dict_and_set_state_round_trip(X, labels):
    c = Classes(random_state=7)
    c.build(X=X, y=labels, w=np.full(200, 2.0), coreset_size=12)
    d = c.to_dict()
    json.dumps(d)  # plain data
    assert {"_algorithm", "sensitivities", "idxs", "w", "weights", "n_samples", "sample_kwargs",
            "y_encoded", "classes_", "enable_estimation", "estimation_params_",
            "_estimation_algorithm_used", "sensitivity_kwargs", "safe_mode",
            "keep_selected_only", "random_state"} <= set(d)
    assert isinstance(d["random_state"], dict)
    other = Classes.from_dict(d)
    assert other.algorithm == "fixed"
    for key in ("sensitivities", "idxs", "weights", "y_encoded", "classes_"):
        np.testing.assert_array_equal(getattr(other, key), getattr(c, key))
        assert isinstance(getattr(other, key), np.ndarray)
    # the restored generator continues the same stream, with the same row weights
    np.testing.assert_array_equal(other.sample(coreset_size=12)[1], c.sample(coreset_size=12)[1])
    arrays = c.to_dict(to_list=False)
    assert isinstance(arrays["sensitivities"], np.ndarray)
    assert "sensitivities" not in c.to_dict(with_important=False)
    assert set(c.to_dict(sensi_only=True)) == {"sensitivities", "enable_estimation",
                                               "estimation_params_", "_estimation_algorithm_used"}
    with pytest.raises(ValueError, match="bit generator"):
        Fixed().set_state({"random_state": {"bit_generator": "os.system"}})


def test_new_state_replaces_the_sensitivity_call(X):
    class WithExtra(Fixed):
        def set_state(self, state_dict):
            super().set_state(state_dict)
            if "extra_" in state_dict:
                self.extra_ = np.asarray(self.extra_)
            return self

    chunk = WithExtra(s=np.ones(200))
    chunk.compute_sensitivities(X=X)
    state = {**chunk.to_dict(with_important=True, use_keep_selected_only=False),
             "extra_": [1, 2], "estimation_params_": {"mu": 1}}
    c = WithExtra(random_state=0)
    c.build(X=X, coreset_size=10, new_state=state)
    assert c.calls == 0 and isinstance(c.extra_, np.ndarray)
    np.testing.assert_array_equal(c.sensitivities, np.ones(200))
    assert c.estimation_params_ == {"mu": 1} and c.random_state is not None
    c.build(X=X[:50], coreset_size=10, new_state=state)  # wrong length: recomputed
    assert c.calls == 1 and len(c.sensitivities) == 50


def test_new_state_brings_back_labels_made_by_the_sensitivity(X):
    class Labelled(Fixed):
        _coreset_type = "regression"

        def sensitivity(self, X, y=None, w=None):
            self.y_encoded = (np.asarray(X)[:, 0] > 1.2).astype(int)
            return super().sensitivity(X, y, w)

        @property
        def y(self):
            return self.y_encoded

    chunk = Labelled()
    chunk.compute_sensitivities(X=X)
    c = Labelled(random_state=0)
    c.build(X=X, coreset_size=20, new_state=chunk.to_dict(use_keep_selected_only=False),
            as_classification=True, minimum_size=5)
    assert c.calls == 0
    np.testing.assert_array_equal(c.y_encoded, chunk.y_encoded)


def test_union_and_estimation_checks(X):
    seen = []

    class Unions(Fixed):
        _possible_unions = ["fixed"]

        def union(self, coresets):
            seen.append(coresets)
            return self

    c = Unions(random_state=0)
    c.build(X=X, coreset_size=5, from_coresets=["child"])
    assert seen == []  # estimation off
    c.enable_estimation = True
    c.build(X=X, coreset_size=5, from_coresets=["child"])
    assert seen == [["child"]]
    with pytest.raises(NotImplementedError, match="^union for fixed does not exist yet$"):
        Fixed().union([])
    f = Fixed()
    with pytest.raises(ValueError, match="enable_estimation is False"):
        f._check_estimation_requirements()
    f.enable_estimation = True
    with pytest.raises(ValueError, match="holds no estimation information"):
        f._check_estimation_requirements()
    f.estimation_params_ = {"mu": 0}
    assert f._check_estimation_requirements() is None


def test_w_dot_X_method_returns_the_matrix_alone(X):
    w = np.arange(200.0)
    out = Fixed().w_dot_X(X=X, y=np.ones(200), w=w)
    np.testing.assert_allclose(out, X * np.sqrt(w)[:, None])
    assert Fixed().w_dot_X(X) is X


def test_cleaning_samples(X, labels):
    s = np.r_[np.arange(120.0), np.arange(60.0), np.full(20, 5.0)]
    c = Classes(s=s, random_state=0)
    c.build(X=X, y=labels, coreset_size=10)
    pos, sens = c.get_cleaning_samples(size=3)
    np.testing.assert_array_equal(pos, [119, 118, 117])
    np.testing.assert_array_equal(sens, s[pos])
    pos, sens = c.get_cleaning_samples(class_size={"dog": 2}, sample_all=["eel"])
    assert list(pos[:2]) == [179, 178] and set(pos[2:]) == set(range(180, 200))
    assert list(pos[2:]) == list(range(180, 200))  # ties: lower position first
    assert np.all(np.diff(sens) <= 0)
    pos, _ = c.get_cleaning_samples(size=2, class_size={"eel": 1})
    np.testing.assert_array_equal(pos, [119, 118, 180])
    assert len(c.get_cleaning_samples(class_size={})[0]) == 0


def test_rebuild_recomputes_and_uses_the_given_generator(X):
    c = Fixed(random_state=0)
    c.build(X=X, coreset_size=10)
    gen_a, gen_b = np.random.default_rng(42), np.random.default_rng(42)
    idxs, _ = c.rebuild(X=X[:100], coreset_size=10, idxs_removed=[1, 2], random_state=gen_a)
    assert c.calls == 2 and c.n_samples == 100 and c.idxs_removed_ == [1, 2]
    other = Fixed(random_state=99)
    other.build(X=X[:100], coreset_size=10)
    np.testing.assert_array_equal(other.sample(coreset_size=10, random_state=gen_b)[0], idxs)


def test_old_sample_form():
    class OldStyle(CoresetBase):
        def __init__(self, size, replace=True):
            super().__init__(size, replace)

        def sensitivity(self, X, y=None, w=None):
            return np.ones(len(X))

    X = np.arange(60.0).reshape(30, 2)
    c = OldStyle(10, False)
    idxs, weights = c.sample(X, w=np.full(30, 2.0), replace=c.replace)
    assert len(np.unique(idxs)) == 10 and idxs.max() < 30
    np.testing.assert_allclose(weights, 2.0 * 3)


def test_sample_override_through_super(X):
    class Override(Fixed):
        def sample(self, *, coreset_size=None, order="sort", **kwargs):
            idxs, w = super().sample(coreset_size=coreset_size, order=order)
            return np.r_[idxs, 0], np.r_[w, 1.0]

    c = Override(random_state=0)
    idxs, weights = c.build(X=X, coreset_size=5)
    assert idxs[-1] == 0 and c.idxs is idxs and len(weights) == len(idxs)


def test_copies_and_pickles(X):
    c = Fixed(random_state=0)
    c.build(X=X, coreset_size=8)
    for other in (pickle.loads(pickle.dumps(c)), copy.deepcopy(c)):
        assert type(other) is Fixed
        np.testing.assert_array_equal(other.idxs, c.idxs)
        again = copy.deepcopy(c)
        np.testing.assert_array_equal(other.sample(coreset_size=8)[0], again.sample(coreset_size=8)[0])


@pytest.mark.parametrize("available", [True, False])
def test_unique(monkeypatch, available):
    if not available:  # falls back to numpy when the primitive cannot be imported
        monkeypatch.setitem(sys.modules, "velmora.core.tiskwold", None)
    values, counts = unique(np.array([3, 1, 3, 2]), return_counts=True)
    np.testing.assert_array_equal(values, [1, 2, 3])
    np.testing.assert_array_equal(counts, [1, 1, 2])
    np.testing.assert_array_equal(unique(np.array(["b", "a", "b"])), ["a", "b"])
    assert _base.unique is unique


def test_sample_all_classes_larger_than_the_size_warn(X, labels):
    c = Classes(s=np.ones(200), random_state=0)
    with pytest.warns(UserWarning, match=r"requested coreset size \(10\) cannot hold the "
                                         r"sample_all classes \('eel': 20 rows\).*22 rows in all"):
        c.build(X=X, y=labels, coreset_size=10, sample_all=["eel"])
    y_sel = c.get_y_decoded_selected()
    # the rule stands: every "eel" row, one row for each other class with its whole weight
    assert ((y_sel == "eel").sum(), (y_sel == "cat").sum(), (y_sel == "dog").sum()) == (20, 1, 1)
    np.testing.assert_allclose(c.weights[y_sel == "cat"], 120.0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        c.sample(coreset_size=30, sample_all=["eel"])  # room for the class: no warning


def test_sample_weights_must_match_the_sensitivities(X):
    c = Fixed(random_state=0)
    c.build(X=X, coreset_size=20)
    with pytest.raises(ValueError, match="one entry per sensitivity"):
        c.sample(coreset_size=20, w=np.ones(3))
    idxs, weights = c.sample(coreset_size=250, w=np.full(200, 2.0))  # every row, given weight
    np.testing.assert_allclose(weights, 2.0)

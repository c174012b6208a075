import gzip
import json

import numpy as np
import pytest

from velmora.core.estimator._base import SensitivityEstimatorBase as Base

TYPE_MSG = "Argument '{}' has incorrect type (expected {}, got {})"


class Est(Base):
    """Smallest usable estimator: the base plus a dictionary reader."""

    _expected_sensitivities = ["lightweight"]
    _requires_classes = True

    @classmethod
    def from_dict(cls, data, as_arrays=True):
        if as_arrays:
            data = cls._to_arrays_dict(data=data)
        return cls(**data)


class FakeCoreset:
    def __init__(self, algorithm="lightweight", used=None, params=True, sens=None, y=None):
        self.algorithm = algorithm
        self._estimation_algorithm_used = used
        self.estimation_params_ = {"mu": np.zeros(2)} if params else None
        self.sensitivities = sens
        self._y = y

    def get_y_decoded_selected(self):
        return self._y


def tables(s_dict, percent=1, step=0.1, n=5, requires_classes=True):
    return Base._tables_from_sensitivities(
        sensitivities_dict=s_dict, percent=percent, percent_step=step, percent_n_steps=n,
        random_state=None, requires_classes=requires_classes)


def kept_percent(s, t):
    return 100.0 * np.mean(np.minimum(1.0, np.clip(s, 0, None) / t))


RNG = np.random.default_rng(3)


@pytest.mark.parametrize("s", [
    RNG.exponential(size=500),
    RNG.pareto(1.2, size=300) + 1e-3,               # a few huge values get capped
    np.r_[np.zeros(50), RNG.random(50)],              # zero rows never count
    np.r_[-np.ones(5), RNG.random(95)],               # negatives count as zero
    np.repeat([5.0, 1.0], [3, 997]),                  # ties
], ids=["exp", "heavy", "zeros", "negative", "ties"])
def test_thresholds_reach_every_percent_of_the_grid(s):
    t = tables({0: s}, percent=10, step=5, n=3)
    assert t["percents"][0] == [5.0, 10.0, 15.0, 20.0, 25.0]
    for p, th in zip(t["percents"][0], t["thresholds"][0]):
        assert kept_percent(s, th) == pytest.approx(p, rel=1e-9)


def test_grid_is_clipped_sorted_distinct_and_plain():
    t = tables({np.int64(1): np.ones(10), np.int64(0): np.arange(1.0, 11)}, percent=1,
               step=0.3, n=4)
    assert t["classes"] == [1, 0] and all(type(c) is int for c in t["classes"])
    assert t["percents"][0] == [0.1, 0.4, 0.7, 1.0, 1.3, 1.6, 1.9, 2.2]
    assert len(t["thresholds"]) == 2 and all(type(v) is float for v in t["thresholds"][1])
    json.dumps(t)
    assert tables({0: np.ones(4)}, percent=100, step=0, n=2)["percents"] == [[100.0]]


def test_unreachable_percent_and_all_zero_class():
    s = np.r_[np.zeros(8), 2.0, 4.0]          # at most 20 % of rows can be kept
    t = tables({0: s, 1: np.zeros(4)}, percent=50, step=0, n=0)
    assert t["thresholds"][0] == [2.0] and kept_percent(s, 2.0) == pytest.approx(20)
    assert t["thresholds"][1] == [2.0]         # all zero: rows count alike, 1 / 0.5


def test_per_class_percent_and_pooling_without_classes():
    s0, s1 = RNG.random(40), RNG.random(60)
    t = tables({"a": s0, "b": s1}, percent={"a": 10, "b": 30}, step=0, n=0)
    assert t["percents"] == [[10.0], [30.0]]
    assert kept_percent(s1, t["thresholds"][1][0]) == pytest.approx(30)
    pooled = tables({"a": s0, "b": s1}, percent=20, requires_classes=False)
    assert pooled["classes"] == [Base._DEFAULT_CLASS]
    th = pooled["thresholds"][0][pooled["percents"][0].index(20.0)]
    assert kept_percent(np.r_[s0, s1], th) == pytest.approx(20.0)


@pytest.mark.parametrize("kwargs, exc, msg", [
    (dict(s_dict={0: np.array([1.0, np.nan])}), ValueError, "NaN or infinite"),
    (dict(s_dict={0: np.array([np.inf])}), ValueError, "NaN or infinite"),
    (dict(s_dict={}), ValueError, "No sensitivities"),
    (dict(s_dict={0: np.array([])}), ValueError, "No sensitivities for class 0"),
    (dict(s_dict={0: np.ones(3)}, percent=0), ValueError, r"\(0, 100\]"),
    (dict(s_dict={0: np.ones(3)}, percent=101), ValueError, r"\(0, 100\]"),
    (dict(s_dict={0: np.ones(3)}, percent=True), TypeError, "percent"),
    (dict(s_dict={0: np.ones(3)}, percent="1"), TypeError, "percent"),
    (dict(s_dict={0: np.ones(3), 1: np.ones(2)}, percent={0: 1}), ValueError, "no entry for class 1"),
    (dict(s_dict={0: np.ones(3)}, n=-1), ValueError, "non-negative"),
    (dict(s_dict={0: np.ones(3)}, n=2.0), TypeError, "percent_n_steps"),
    (dict(s_dict={0: np.ones(3)}, step="0.1"), TypeError, None),
    (dict(s_dict=[np.ones(3)]), TypeError, "sensitivities_dict"),
])
def test_table_errors(kwargs, exc, msg):
    with pytest.raises(exc, match=msg):
        tables(**kwargs)


def test_constructor_stores_settings_and_checks_types():
    sr = {"classes": [0]}
    e = Base(sampling_ratios=sr, adjustment_strength=1, random_state=5)
    assert e.sampling_ratios is sr and e.adjustment_strength == 1.0
    assert type(e.adjustment_strength) is float
    assert (e.history, e.sliding_window_size, e.adjust_threshold, e.auto_adjust,
            e.adjust_history, e.random_state) == (None, None, 1000000, True, None, 5)
    with pytest.raises(TypeError, match="^Expected dict, got NoneType$"):
        Base(sampling_ratios=None)
    with pytest.raises(TypeError, match=TYPE_MSG.format("adjust_threshold", "int", "bool")
                       .replace("(", r"\(").replace(")", r"\)")):
        Base(sampling_ratios=sr, adjust_threshold=True)
    with pytest.raises(TypeError):
        Base({"classes": []})     # keywords only


@pytest.mark.parametrize("rs, written", [(7, 7), (None, None), (np.random.default_rng(1), None)])
def test_to_dict_forms(rs, written):
    sr = {"classes": [np.int64(0)], "thresholds": [np.array([1.0])]}
    e = Base(sampling_ratios=sr, history={np.int64(0): np.arange(2)}, adjust_history={"a": 1},
             auto_adjust=np.bool_(False), random_state=rs)
    e.mu = np.ones(2)
    lists = e.to_dict()
    assert set(lists) == {"sampling_ratios", "history", "sliding_window_size", "adjust_threshold",
                          "auto_adjust", "adjustment_strength", "random_state"}
    assert lists["random_state"] == written and lists["auto_adjust"] is False
    json.dumps(lists)
    assert lists["sampling_ratios"]["thresholds"] == [[1.0]]
    assert isinstance(e.sampling_ratios["thresholds"][0], np.ndarray)   # own state untouched
    assert e.to_dict(include_adjust_history=True)["adjust_history"] == {"a": 1}
    arrays = e.to_dict(as_lists=False)
    assert arrays["sampling_ratios"] is sr and arrays["mu"] is e.mu and "d" not in arrays


def test_to_arrays_dict_copies_and_converts():
    assert Base._to_arrays_dict(data=None) is None
    with pytest.raises(TypeError, match="^Expected dict, got list$"):
        Base._to_arrays_dict(data=[])
    data = {"sampling_ratios": {"classes": [0, 1], "percents": [[1.0], [1.0, 2.0]],
                                "thresholds": [[3.0], [4.0, 5.0]]}, "d": {0: {"D_inv": [[1]]}}}
    out = Base._to_arrays_dict(data=data)
    assert out is not data and data["sampling_ratios"]["thresholds"] == [[3.0], [4.0, 5.0]]
    assert out["sampling_ratios"]["classes"] == [0, 1]
    np.testing.assert_array_equal(out["sampling_ratios"]["thresholds"][1], [4.0, 5.0])
    assert out["d"] == data["d"] and out["d"] is not data["d"]


def test_key_to_class_restores_history_keys_in_place():
    data = {"sampling_ratios": {"classes": [1, 2.5, "7"]},
            "history": {"1": [1], "2.5": [2], "7": [3], "9": [4], "__import__('os')": [5]}}
    assert Base._key_to_class(data=data) is data
    assert data["history"] == {1: [1], 2.5: [2], "7": [3], "9": [4], "__import__('os')": [5]}
    with pytest.raises(TypeError, match="data"):
        Base._key_to_class(data=[])


class TestCheckBeforeTables:
    def test_takes_what_the_coreset_holds(self):
        c = FakeCoreset(sens=[1, 2, 3], y=np.array(["a", "b", "a"]))
        got = Est._check_before_tables(coreset=c, sensitivities=None, y=None)
        assert len(got) == 3 and got[0] is c
        assert got[1].dtype == np.float64 and got[1].tolist() == [1.0, 2.0, 3.0]
        assert got[2].tolist() == ["a", "b", "a"]
        # explicit values win; the algorithm that produced the information counts first
        c2 = FakeCoreset(algorithm="other", used="lightweight", sens=[9.0])
        got = Est._check_before_tables(coreset=c2, sensitivities=np.ones(2), y=[0, 1])
        assert got[1].tolist() == [1.0, 1.0] and got[2].tolist() == [0, 1]

    @pytest.mark.parametrize("coreset, sens, y, msg", [
        (FakeCoreset(algorithm="unified"), np.ones(2), [0, 1], "is not one of"),
        (FakeCoreset(params=False), np.ones(2), [0, 1], "no estimation information"),
        (FakeCoreset(), None, [0, 1], "No sensitivities"),
        (FakeCoreset(y=np.ones(3)), np.ones(2), None, "y is required"),
        (FakeCoreset(), np.ones(2), None, "y is required"),
        (FakeCoreset(), np.ones(2), [0, 1, 1], "same length"),
        (FakeCoreset(), np.ones((2, 2)), [0, 1], "one-dimensional"),
    ])
    def test_refusals(self, coreset, sens, y, msg):
        with pytest.raises(ValueError, match=msg):
            Est._check_before_tables(coreset=coreset, sensitivities=sens, y=y)

    def test_y_not_required_without_classes(self):
        class NoClasses(Est):
            _requires_classes = False
        got = NoClasses._check_before_tables(coreset=FakeCoreset(), sensitivities=[1.0], y=None)
        assert got[2] is None


@pytest.fixture
def est():
    t = tables({0: RNG.random(20), 1: RNG.random(30)})
    return Est(sampling_ratios=t, history={0: [1.0]}, sliding_window_size=3, random_state=11)


@pytest.mark.parametrize("as_json, suffix", [(True, ".estimator.json"), (1, ".estimator.json"),
                                             (False, ".estimator.json.gz")])
def test_save_and_load_round_trip(tmp_path, est, as_json, suffix):
    data, path = est.save(tmp_path / "est", as_json=as_json, return_filepath=True)
    assert path == tmp_path / ("est" + suffix) and data["estimator_class"] == "Est"
    raw = path.read_bytes()
    text = gzip.decompress(raw) if suffix.endswith(".gz") else raw
    assert json.loads(text)["estimator_class"] == "Est"
    assert est.save(str(tmp_path / "again"), as_json=as_json) == tmp_path / ("again" + suffix)
    for given in (path, str(tmp_path / "est")):
        back = Est.load(given)
        assert type(back) is Est and back.history == {0: [1.0]} and back.random_state == 11
        assert back.sampling_ratios["classes"] == [0, 1]
        np.testing.assert_allclose(back.sampling_ratios["thresholds"][1],
                                   est.sampling_ratios["thresholds"][1])


def test_load_prefers_estimator_file_over_same_named_file(tmp_path, est):
    # The tree services write a preprocessing file under the very name given.
    (tmp_path / "est.json").write_text(json.dumps({"missing_values": {}}))
    est.save(tmp_path / "est.json")
    assert type(Est.load(tmp_path / "est.json")) is Est


@pytest.mark.parametrize("content, msg", [
    ({"estimator_class": "Other"}, "holds a Other estimator, not a Est"),
    ({"sampling_ratios": {}}, "not an estimator file"),
    ([1, 2], "not an estimator file"),
])
def test_load_refuses_foreign_files(tmp_path, content, msg):
    f = tmp_path / "x.estimator.json"
    f.write_text(json.dumps(content))
    with pytest.raises(ValueError, match=msg):
        Est.load(f)


def test_failed_save_leaves_no_file(tmp_path, est):
    est.history = {0: object()}             # cannot be written as JSON
    with pytest.raises(TypeError):
        est.save(tmp_path / "bad")
    assert list(tmp_path.iterdir()) == []
    with pytest.raises(TypeError):
        est.save(123)

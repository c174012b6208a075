import copy
import re

import numpy as np
import pytest

from velmora.core.estimator import SensitivityEstimatorUnified as UE
from velmora.core.estimator._base import SensitivityEstimatorBase

RNG = np.random.default_rng(5)
X = RNG.normal(size=(90, 3))
Y = np.repeat(np.array([0, 1, 2]), 30)
W = RNG.uniform(0.5, 2.0, size=90)


def type_msg(name, expected, got):
    return re.escape(f"Argument '{name}' has incorrect type (expected {expected}, got {got})")


def unified_info(X, y, w):
    """Per-class projection of the rows extended by a ones column, as coresets record it."""
    info = {}
    for c in np.unique(y):
        rows = np.hstack([X[y == c], np.ones((np.sum(y == c), 1))]) * np.sqrt(w[y == c])[:, None]
        _, s, vt = np.linalg.svd(rows, full_matrices=False)
        info[c] = {"D": s[:, None] * vt, "D_inv": vt.T / s, "n_components": len(s),
                   "w_sum": float(np.sum(w[y == c]))}
    return info


class FakeCoreset:
    algorithm = "unified"
    _estimation_algorithm_used = "unified"

    def __init__(self, y=Y):
        self.estimation_params_ = unified_info(X, Y, W)
        self.sensitivities = RNG.random(len(Y))
        self._y = y

    def get_y_decoded_selected(self):
        return self._y


@pytest.fixture(scope="module")
def lg_coreset():
    from velmora.core.coreset.fenwarro import CoresetLG
    c = CoresetLG(algorithm="unified", enable_estimation=True, random_state=0)
    c.compute_sensitivities(X=X, y=Y, w=W)
    return c


def test_estimates_reproduce_the_coreset_sensitivities(lg_coreset):
    e = UE.from_coreset(coreset=lg_coreset, y=Y)
    np.testing.assert_allclose(e.estimate(X, Y, w=W), lg_coreset.sensitivities, rtol=1e-8)
    assert e.estimate_one(X[40], 1) == pytest.approx(e.estimate(X[40:41], Y[40:41], w=[1])[0])
    assert e.estimate_one(X[40], 1, w=2.0) == pytest.approx(
        e.estimate(X[40:41], Y[40:41], w=[2.0])[0])
    np.testing.assert_allclose(e.estimate(X[:4], Y[:4]), e.estimate(X[:4], Y[:4], np.ones(4)))
    with pytest.raises(KeyError):
        e.estimate(X[:2], np.array([7, 7]))
    with pytest.raises(KeyError):
        e.estimate_one(X[0], 7)


def test_from_coreset_drops_d_from_a_copy_only():
    c = FakeCoreset()
    e = UE.from_coreset(coreset=c)
    assert all(set(v) == {"D_inv", "n_components", "w_sum"} for v in e.d.values())
    assert all("D" in v for v in c.estimation_params_.values())
    assert list(e.d) == [0, 1, 2] and e.sampling_ratios["classes"] == [0, 1, 2]
    assert (e.history, e.adjust_history, e.sliding_window_size, e.adjust_threshold,
            e.auto_adjust, e.adjustment_strength, e.random_state) == (
        None, None, None, 1000000, True, 0.1, None)
    assert e.sampling_ratios["percents"][0] == [0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.1, 1.2, 1.3,
                                                1.4, 1.5]
    c.estimation_params_[0]["D_inv"][:] = 0.0
    assert np.any(e.d[0]["D_inv"] != 0.0)


@pytest.mark.parametrize("make, exc, msg", [
    (lambda c: c.estimation_params_[1].pop("D"), KeyError, "D"),
    (lambda c: setattr(c, "_y", None), ValueError, "y is required"),
    (lambda c: setattr(c, "_estimation_algorithm_used", "lightweight"), ValueError,
     "is not one of"),
])
def test_from_coreset_refusals(make, exc, msg):
    c = FakeCoreset()
    make(c)
    kept = copy.deepcopy(c.estimation_params_)
    with pytest.raises(exc, match=msg):
        UE.from_coreset(coreset=c)
    assert c.estimation_params_.keys() == kept.keys()
    assert all(c.estimation_params_[k].keys() == kept[k].keys() for k in kept)


def test_from_sensitivities_groups_by_label_and_keeps_d():
    d = {"a": {}, "b": {}}
    s = np.r_[np.ones(10), 2 * np.ones(10)]
    e = UE.from_sensitivities(d, s, np.array(["b"] * 10 + ["a"] * 10), percent={"a": 50, "b": 10},
                              percent_step=0, percent_n_steps=0, random_state=9)
    assert e.d is d and e.random_state == 9
    assert e.sampling_ratios["classes"] == ["a", "b"]
    assert e.sampling_ratios["thresholds"] == [[4.0], [10.0]]
    with pytest.raises(ValueError, match="`a` and `labels` must have the same length"):
        UE.from_sensitivities(d, s, np.zeros(3))


@pytest.mark.parametrize("call, name, expected, got", [
    (lambda: UE(dict, {}), "d", "dict", "type"),
    (lambda: UE({}, None), "sampling_ratios", "dict", "NoneType"),
    (lambda: UE({}, {}, history=[]), "history", "dict", "list"),
    (lambda: UE({}, {}, adjust_history=1), "adjust_history", "dict", "int"),
    (lambda: UE({}, {}, adjust_threshold=np.int64(3)), "adjust_threshold", "int", "numpy.int64"),
    (lambda: UE({}, {}, adjust_threshold=True), "adjust_threshold", "int", "bool"),
    (lambda: UE({}, {}, sliding_window_size=1.0), "sliding_window_size", "int", "float"),
    (lambda: UE(type("D", (dict,), {})(), {}), "d", "dict", "D"),
    (lambda: UE.from_sensitivities([], np.ones(2), [0, 0]), "d", "dict", "list"),
    (lambda: UE.from_sensitivities({}, np.ones(2), [0, 0], percent_n_steps=5.0),
     "percent_n_steps", "int", "float"),
    (lambda: UE.from_coreset(FakeCoreset(), adjust_threshold=1e6), "adjust_threshold", "int",
     "float"),
    (lambda: UE._key_to_class([]), "data", "dict", "list"),
    (lambda: UE.from_dict(None), "data", "dict", "NoneType"),
])
def test_exact_type_checks(call, name, expected, got):
    with pytest.raises(TypeError, match=type_msg(name, expected, got)):
        call()


def test_settings_convert_to_float():
    e = UE({}, {}, adjustment_strength=1)
    assert type(e.adjustment_strength) is float
    with pytest.raises(TypeError):
        UE({}, {}, adjustment_strength="strong")


@pytest.mark.parametrize("classes, keys, expected", [
    ([0, 1], ["0", "1"], [0, 1]),
    ([0.5, 1.5], ["0.5", "1.5"], [0.5, 1.5]),
    (["a", "b"], ["a", "b"], ["a", "b"]),
    ([-1, 1], ["-1", "1"], [-1, 1]),
    ([0, 1], [5, "1"], [5, 1]),            # a non-text key stays, even if no class
    (["7", 7], ["7"], ["7"]),              # a text class is kept as text
])
def test_key_to_class_restores_keys(classes, keys, expected):
    data = {"d": {k: {"tag": str(k)} for k in keys}, "sampling_ratios": {"classes": classes}}
    assert UE._key_to_class(data) is data
    assert list(data["d"]) == expected and all(type(k) is type(e) for k, e in
                                               zip(data["d"], expected))
    assert [v["tag"] for v in data["d"].values()] == [str(k) for k in keys]


@pytest.mark.parametrize("classes, keys, exc", [
    ([0, 1], ["2"], AssertionError),
    ([0, 1], ["-1"], AssertionError),
    ([0, 1], ["x"], ValueError),
    ([0, 1], ["1.2.3"], ValueError),
    ([0, 1], ["__import__('os').getcwd()"], ValueError),
    ([0, 1], ["１"], ValueError),           # non-ASCII digits are no class number
])
def test_key_to_class_refusals(classes, keys, exc):
    data = {"d": {k: 1 for k in keys}, "sampling_ratios": {"classes": classes}}
    with pytest.raises(exc) as info:
        UE._key_to_class(data)
    if exc is AssertionError:
        assert str(info.value) == ""
    if keys == ["x"]:
        assert str(info.value) == "Class x not in [0, 1]"


def test_dictionary_forms():
    c = FakeCoreset()
    c.estimation_params_ = {np.int64(k): v for k, v in c.estimation_params_.items()}
    e = UE.from_coreset(coreset=c)
    lists = e.to_dict()
    assert list(lists["d"]) == [0, 1, 2] and all(type(k) is int for k in lists["d"])
    assert type(lists["d"][0]["D_inv"]) is list and type(lists["d"][0]["D_inv"][0]) is list
    assert isinstance(e.d[np.int64(0)]["D_inv"], np.ndarray)
    arrays = e.to_dict(as_lists=False)
    assert arrays["d"] is e.d
    back = UE.from_dict(lists)
    for k in e.d:
        np.testing.assert_array_equal(back.d[k]["D_inv"], e.d[k]["D_inv"])
        assert back.d[k]["n_components"] == e.d[k]["n_components"]
        assert back.d[k]["w_sum"] == e.d[k]["w_sum"]
    assert UE.from_dict(arrays, as_arrays=False).d is e.d
    missing = e.to_dict()
    del missing["d"][2]
    with pytest.raises(KeyError):
        UE.from_dict(missing)
    with pytest.raises(TypeError, match=r"^SensitivityEstimatorUnified.__init__\(\) got an "
                                        r"unexpected keyword argument 'extra'$"):
        UE.from_dict(dict(lists, extra=1))
    no_ratios = dict(lists)
    del no_ratios["sampling_ratios"]
    with pytest.raises(TypeError, match=r"^SensitivityEstimatorUnified.__init__\(\) missing 1 "
                                        r"required positional argument: 'sampling_ratios'$"):
        UE.from_dict(no_ratios, as_arrays=False)


@pytest.mark.parametrize("labels", [np.array([3, 8]), np.array([0.5, -1.5]), np.array(["x", "y"])])
def test_save_and_load_keeps_class_labels(tmp_path, labels):
    y = np.repeat(labels, 45)
    c = FakeCoreset(y=y)
    c.estimation_params_ = unified_info(X, y, W)
    e = UE.from_coreset(coreset=c)
    _, path = e.save(tmp_path / "est", as_json=True, return_filepath=True)
    back = UE.load(path)
    assert type(back) is UE and sorted(back.d) == sorted(labels.tolist())
    np.testing.assert_allclose(back.estimate(X, y, W), e.estimate(X, y, W))


def test_base_results_that_are_no_dict_are_refused():
    class Odd(SensitivityEstimatorBase):
        def to_dict(self, *, as_lists=True, include_adjust_history=False):
            return "odd"

        @classmethod
        def _to_arrays_dict(cls, data):
            return None

    class Mixed(UE, Odd):
        pass

    with pytest.raises(TypeError, match="^Expected dict, got str$"):
        Mixed({}, {}).to_dict()
    with pytest.raises(TypeError, match="'NoneType' object is not subscriptable"):
        Mixed.from_dict({"d": {}})

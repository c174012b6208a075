import re
import warnings

import numpy as np
import pytest

from velmora.core.coreset.ystravel import CoresetKMeans, estimate_lightweight
from velmora.core.estimator import SensitivityEstimatorLightweight as LW
from velmora.core.estimator._base import SensitivityEstimatorBase

Y_WARNING = "y will be ignored in lightweight estimator. Provide it as class 0 in other functions"
X = np.random.default_rng(0).normal(size=(120, 4)) * [1.0, 2.0, 0.5, 3.0]
W = np.random.default_rng(1).uniform(0.5, 2.0, size=120)


def built(algorithm):
    c = CoresetKMeans(algorithm=algorithm, random_state=0)
    c.enable_estimation = True
    c.build(X=X, w=W, coreset_size=20)
    return c


@pytest.fixture(scope="module", params=["lightweight", "lightweight_per_feature"])
def coreset(request):
    return built(request.param)


def type_msg(name, expected, got):
    return re.escape(f"Argument '{name}' has incorrect type (expected {expected}, got {got})")


def test_estimates_reproduce_the_coreset_sensitivities(coreset):
    e = LW.from_coreset(coreset=coreset)
    assert e.per_feature is (coreset.algorithm == "lightweight_per_feature")
    np.testing.assert_allclose(e.estimate(X, w=W), coreset.sensitivities, rtol=1e-10)
    unit = e.estimate(X[:5])
    np.testing.assert_allclose(unit, e.estimate(X[:5], w=np.ones(5)))
    assert e.estimate_one(X[3]) == pytest.approx(e.estimate(X[3:4], w=1.0)[0], rel=1e-12)
    assert e.estimate_one(X[3], w=2.0) == pytest.approx(e.estimate(X[3:4], w=[2.0])[0])
    assert e.sampling_ratios["classes"] == [SensitivityEstimatorBase._DEFAULT_CLASS]


def test_from_coreset_defaults_copy_and_warning(coreset):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        e = LW.from_coreset(coreset=coreset)
    assert not caught
    assert (e.history, e.adjust_history, e.sliding_window_size, e.adjust_threshold,
            e.auto_adjust, e.adjustment_strength) == (None, None, None, 1000000, True, 0.1)
    assert e.sampling_ratios["percents"] == [[0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.1, 1.2, 1.3, 1.4,
                                              1.5]]
    before = e.estimate(X[:4])
    coreset.estimation_params_["mu"] += 100.0          # the estimator holds its own copy
    try:
        np.testing.assert_array_equal(e.estimate(X[:4]), before)
    finally:
        coreset.estimation_params_["mu"] -= 100.0
    with pytest.warns(UserWarning) as rec:
        LW.from_coreset(coreset=coreset, y=np.zeros(len(X)), percent=2, percent_step=1,
                        percent_n_steps=1, random_state=3)
    assert [str(r.message) for r in rec] == [Y_WARNING]


def test_from_sensitivities_ignores_y():
    s = np.random.default_rng(2).random(50)
    a = LW.from_sensitivities(np.zeros(2), 1.0, 5.0, s)
    b = LW.from_sensitivities(np.zeros(2), 1.0, 5.0, s, y=np.arange(50) % 3)
    assert a.sampling_ratios == b.sampling_ratios and a.w_sum == 5.0


@pytest.mark.parametrize("di_sum, expected", [
    (3.5, False), (np.float64(3.5), False), (np.array([1.0, 2.0]), True), ([1.0, 2.0], False),
    (None, False),
])
def test_per_feature_follows_the_form_of_di_sum(di_sum, expected):
    assert LW(np.zeros(2), di_sum, 1.0, {"classes": [0]}).per_feature is expected


@pytest.mark.parametrize("kwargs, name, expected, got", [
    (dict(adjust_threshold=1000000.0), "adjust_threshold", "int", "float"),
    (dict(adjust_threshold=True), "adjust_threshold", "int", "bool"),
    (dict(adjust_threshold=np.int64(5)), "adjust_threshold", "int", "numpy.int64"),
    (dict(sliding_window_size=2.0), "sliding_window_size", "int", "float"),
    (dict(history=[]), "history", "dict", "list"),
    (dict(adjust_history=()), "adjust_history", "dict", "tuple"),
])
def test_constructor_type_checks(kwargs, name, expected, got):
    with pytest.raises(TypeError, match=type_msg(name, expected, got)):
        LW(np.zeros(2), 1.0, 1.0, {"classes": [0]}, **kwargs)
    with pytest.raises(TypeError, match=type_msg("sampling_ratios", "dict", "NoneType")):
        LW(np.zeros(2), 1.0, 1.0, None)


@pytest.mark.parametrize("kwargs, name", [
    (dict(percent_n_steps=5.0), "percent_n_steps"),
    (dict(adjust_threshold=np.int32(1)), "adjust_threshold"),
    (dict(sliding_window_size=True), "sliding_window_size"),
])
def test_builders_check_types_before_any_work(coreset, kwargs, name):
    with warnings.catch_warnings():
        warnings.simplefilter("error")            # no warning: refused before step one
        with pytest.raises(TypeError, match=f"Argument '{name}'"):
            LW.from_coreset(coreset=coreset, y=[0], **kwargs)
    with pytest.raises(TypeError, match=f"Argument '{name}'"):
        LW.from_sensitivities(np.zeros(2), 1.0, 1.0, np.ones(3), **kwargs)


def test_from_coreset_without_estimation_information():
    c = CoresetKMeans(algorithm="lightweight", random_state=0)
    c.build(X=X, coreset_size=10)
    with pytest.raises(ValueError, match="no estimation information"):
        LW.from_coreset(coreset=c)


def test_dictionary_forms_round_trip(coreset):
    e = LW.from_coreset(coreset=coreset, random_state=4)
    lists = e.to_dict()
    assert type(lists["mu"]) is list and lists["random_state"] == 4
    assert type(lists["di_sum"]) is (list if e.per_feature else float)
    assert type(lists["w_sum"]) is float
    back = LW.from_dict(lists)
    assert back.per_feature is e.per_feature and isinstance(back.mu, np.ndarray)
    np.testing.assert_allclose(back.estimate(X[:6]), e.estimate(X[:6]))
    # array form: the base's dictionary, which carries the fields itself
    arrays = e.to_dict(as_lists=False)
    base_only = SensitivityEstimatorBase.to_dict(e, as_lists=False)
    assert arrays.keys() == base_only.keys() and arrays["mu"] is e.mu
    again = LW.from_dict(arrays, as_arrays=False)
    assert again.mu is e.mu and again.sampling_ratios is e.sampling_ratios
    assert LW._key_to_class(lists) is lists


def test_save_and_load(tmp_path, coreset):
    e = LW.from_coreset(coreset=coreset)
    _, path = e.save(tmp_path / "lw", as_json=False, return_filepath=True)
    back = LW.load(path)
    assert type(back) is LW and back.per_feature is e.per_feature
    np.testing.assert_allclose(back.estimate(X[:6]), e.estimate(X[:6]))


@pytest.mark.parametrize("mutate, exc, match", [
    (lambda d: d.pop("mu"), KeyError, "mu"),
    (lambda d: d.pop("sampling_ratios"), TypeError,
     r"^SensitivityEstimatorLightweight.__init__\(\) missing 1 required positional argument: "
     r"'sampling_ratios'$"),
    (lambda d: d.update(unknown=1), TypeError,
     r"^SensitivityEstimatorLightweight.__init__\(\) got an unexpected keyword argument "
     r"'unknown'$"),
])
def test_from_dict_refusals(coreset, mutate, exc, match):
    d = LW.from_coreset(coreset=coreset).to_dict()
    mutate(d)
    with pytest.raises(exc, match=match):
        LW.from_dict(d)
    with pytest.raises(TypeError, match=type_msg("data", "dict", "list")):
        LW.from_dict([])


def test_estimate_errors_pass_through(coreset):
    e = LW.from_coreset(coreset=coreset)
    with pytest.raises(ValueError):
        e.estimate(X[:5], w=np.ones(4))
    np.testing.assert_array_equal(
        e.estimate(X[:5]),
        estimate_lightweight(X[:5], w=None, mu=e.mu, w_sum=e.w_sum, di_sum=e.di_sum,
                             per_feature=e.per_feature))


def test_base_results_that_are_no_dict_are_refused():
    class Odd(SensitivityEstimatorBase):
        def to_dict(self, *, as_lists=True, include_adjust_history=False):
            return ["odd"]

        @classmethod
        def _to_arrays_dict(cls, data):
            return ("odd",)

    class Mixed(LW, Odd):
        pass

    e = Mixed(np.zeros(2), 1.0, 1.0, {"classes": [0]})
    with pytest.raises(TypeError, match="^Expected dict, got list$"):
        e.to_dict()
    with pytest.raises(TypeError, match="^Expected dict, got tuple$"):
        Mixed.from_dict({"mu": [0.0]})

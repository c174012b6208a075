import sys
import types

import numpy as np
import pytest

from velmora.core.coreset import ystravel
from velmora.core.coreset.brisolde import CoresetDTC

FENWARRO = "velmora.core.coreset.fenwarro"
ALGOS = ["unified", "lightweight", "lightweight_per_feature"]


@pytest.fixture
def fake(monkeypatch):
    """Stand-ins for the sensitivity, estimate and union functions that record
    how they were called."""
    calls = []

    def sens(name):
        def f(X, y=None, w=None, **kw):
            calls.append((name, X, y, w, dict(kw)))
            s = np.arange(1.0, len(X) + 1)
            return (s, {"info": name, "n": len(X)}) if kw.get("return_info") else s

        return f

    def record(name, result):
        def f(*args, **kw):
            calls.append((name, args, kw))
            return result

        return f

    mod = types.ModuleType(FENWARRO)
    mod.sensitivity_unified = sens("unified")
    mod.sensitivity_lg_lightweight = sens("lightweight")
    mod.estimate_unified = record("estimate_unified", np.full(3, 7.0))
    mod.union_unified = record("union_unified", {"merged": True})
    monkeypatch.setitem(sys.modules, FENWARRO, mod)
    monkeypatch.setattr(ystravel, "estimate_lightweight", record("estimate_lightweight", np.full(3, 5.0)))
    return calls


@pytest.fixture
def data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(60, 3))
    y = (X[:, 0] > 0).astype(int)
    return X, y


def test_defaults_and_class_attributes():
    c = CoresetDTC()
    assert c.algorithm == "unified"
    assert c.enable_estimation is False
    assert c.det_weights_behaviour == "auto"
    assert c.deterministic_size is None
    assert c.sensitivity_kwargs == {}
    assert c.estimation_params_ is None and c._estimation_algorithm_used is None
    assert c.is_classification is True
    assert isinstance(c.random_state, np.random.Generator)
    assert CoresetDTC._coreset_type == "classification"
    assert CoresetDTC._possible_sensitivities == ALGOS
    assert CoresetDTC._possible_estimators == ALGOS
    assert CoresetDTC._possible_unions == ["unified"]


def test_constructor_keywords():
    c = CoresetDTC(algorithm="lightweight", enable_estimation=True, random_state=3, fair="training",
                   deterministic_size=1.0, det_weights_behaviour="keep", dtype="float32", class_weight={1: 2.0})
    assert c.sensitivity_kwargs == {"dtype": "float32", "class_weight": {1: 2.0}}  # `fair` dropped
    assert not hasattr(c, "fair")
    assert c.deterministic_size == 1.0 and c.det_weights_behaviour == "keep"
    assert c.enable_estimation is True
    assert c.random_state.random() == np.random.default_rng(3).random()


@pytest.mark.parametrize(
    "args, kwargs, exc, match",
    [
        ((), {"algorithm": "svd"}, ValueError,
         r"^Sensitivity must be in \['unified', 'lightweight', 'lightweight_per_feature'\]$"),
        ((), {"algorithm": 1}, TypeError, r"Argument 'algorithm' has incorrect type \(expected str, got int\)"),
        ((), {"det_weights_behaviour": None}, TypeError, "'det_weights_behaviour'"),
        ((), {"deterministic_size": 1}, TypeError,
         r"Argument 'deterministic_size' has incorrect type \(expected float, got int\)"),
        (("unified",), {}, TypeError, r"^__init__\(\) takes exactly 1 positional argument \(2 given\)$"),
    ],
)
def test_constructor_errors(args, kwargs, exc, match):
    with pytest.raises(exc, match=match):
        CoresetDTC(*args, **kwargs)


def test_lightweight_per_feature_keywords_persist(fake, data):
    X, y = data
    c = CoresetDTC(algorithm="lightweight_per_feature", class_weight={0: 3.0}, dtype="float32")
    w = np.ones(len(X))
    out = c.sensitivity(X, y, w)
    name, X_, y_, w_, kw = fake[-1]
    assert name == "lightweight" and X_ is X and y_ is y and w_ is w
    assert kw == {"dtype": "float32", "per_feature": True, "return_info": False}
    assert c.sensitivity_kwargs == kw
    np.testing.assert_array_equal(out, np.arange(1.0, 61))
    assert c.estimation_params_ is None


def test_unified_passes_class_weight_and_solver(fake, data):
    X, y = data
    c = CoresetDTC(class_weight={1: 2.0}, solver="cleaning")
    c.sensitivity(X=X, y=y)
    name, *_, kw = fake[-1]
    assert name == "unified"
    assert kw == {"class_weight": {1: 2.0}, "solver": "cleaning", "return_info": False}


@pytest.mark.parametrize("algorithm", ALGOS)
def test_estimation_keeps_information(fake, data, algorithm):
    X, y = data
    c = CoresetDTC(algorithm=algorithm, enable_estimation=True)
    s = c.sensitivity(X, y)
    np.testing.assert_array_equal(s, np.arange(1.0, 61))
    assert fake[-1][-1]["return_info"] is True
    assert c.estimation_params_ == {"info": "unified" if algorithm == "unified" else "lightweight", "n": 60}
    assert c._estimation_algorithm_used == algorithm


def test_estimate_unified_uses_stored_information_only(fake, data):
    X, y = data
    c = CoresetDTC(enable_estimation=True, dtype="float32")
    c.sensitivity(X, y)
    n_calls = len(fake)
    w = np.full(len(X), 2.0)
    out = c.sensitivity(X, y, w, estimate=True)
    assert len(fake) == n_calls + 1
    name, args, kw = fake[-1]
    assert name == "estimate_unified"
    assert args[0] is X and args[1] is y
    assert kw == {"d_dict": c.estimation_params_, "w": w}
    np.testing.assert_array_equal(out, np.full(3, 7.0))


@pytest.mark.parametrize("algorithm, per_feature", [("lightweight", False), ("lightweight_per_feature", True)])
def test_estimate_lightweight(fake, data, algorithm, per_feature):
    X, y = data
    c = CoresetDTC(algorithm=algorithm, enable_estimation=True, class_weight={0: 1.0})
    c.estimation_params_ = {"mu": np.zeros(3), "w_sum": 4.0, "di_sum": 2.0}
    out = c.sensitivity(X, y, estimate=True)
    name, args, kw = fake[-1]
    assert name == "estimate_lightweight" and args == ()
    assert kw["X"] is X and kw["w"] is None and kw["per_feature"] is per_feature
    assert (kw["w_sum"], kw["di_sum"]) == (4.0, 2.0)
    np.testing.assert_array_equal(out, np.full(3, 5.0))
    # The keyword updates happen on the estimate path too.
    assert "class_weight" not in c.sensitivity_kwargs
    assert c.sensitivity_kwargs["return_info"] is True


@pytest.mark.parametrize("enable", [False, True])
def test_estimate_requires_information(fake, data, enable):
    X, y = data
    c = CoresetDTC(enable_estimation=enable)
    with pytest.raises(ValueError):
        c.sensitivity(X, y, estimate=True)
    assert not [call for call in fake if call[0].startswith("estimate")]


def test_sensitivity_rejects_unknown_algorithm(fake, data):
    c = CoresetDTC()
    c._algorithm = "svd"
    with pytest.raises(ValueError, match=r"^Sensitivity must be in \['unified'"):
        c.sensitivity(*data)


def _prepared(algorithm, used, info):
    c = CoresetDTC(algorithm=algorithm)
    c._estimation_algorithm_used = used
    c.estimation_params_ = info
    return c


def test_union(fake):
    a = _prepared("unified", "unified", {"a": 1})
    target = CoresetDTC()
    assert target.union([a]) is target
    assert fake[-1] == ("union_unified", ([{"a": 1}],), {})
    assert target.estimation_params_ == {"merged": True}
    assert target.enable_estimation is True and target._estimation_algorithm_used == "unified"
    CoresetDTC().union([])
    assert fake[-1] == ("union_unified", ([],), {})


@pytest.mark.parametrize(
    "own, coresets, exc, match",
    [
        ("unified", [("unified", "unified"), ("lightweight", "lightweight")], ValueError,
         "^All provided coresets must have been prepared with the same sensitivity algorithm$"),
        ("unified", [("unified", "unified"), ("unified", None)], ValueError, "same sensitivity algorithm"),
        ("lightweight", [("unified", "unified"), ("lightweight", "lightweight")], NotImplementedError,
         "^union for lightweight does not exist yet$"),
    ],
)
def test_union_refusals_change_nothing(fake, own, coresets, exc, match):
    target = CoresetDTC(algorithm=own)
    with pytest.raises(exc, match=match):
        target.union([_prepared(a, u, {}) for a, u in coresets])
    assert target.estimation_params_ is None and target.enable_estimation is False
    assert not fake


@pytest.mark.parametrize("value", [(), None])
def test_union_needs_a_list(value):
    with pytest.raises(TypeError, match="Argument 'coresets' has incorrect type"):
        CoresetDTC().union(value)


def test_compute_sensitivities_and_build(fake, data):
    X, y = data
    c = CoresetDTC(random_state=0)
    assert c.compute_sensitivities(X=X, y=y) is c
    assert c.sensitivities.dtype == np.float64
    idxs, w = CoresetDTC(random_state=0).build(X=X, y=y, coreset_size=20)
    assert idxs.dtype == np.int64 and len(idxs) == len(w) and len(idxs) <= 20
    assert set(y[idxs]) == {0, 1}


# --------------------------------------------------------------------------
# With the real linear-model sensitivities.

@pytest.mark.parametrize("n_rows", [60, 10])  # 10: the short lightweight path
@pytest.mark.parametrize("algorithm", ALGOS)
def test_real_sensitivities_and_estimates(data, algorithm, n_rows):
    X, y = data[0][:n_rows], data[1][:n_rows]
    w = np.random.default_rng(1).uniform(0.5, 2.0, len(X))
    c = CoresetDTC(algorithm=algorithm, enable_estimation=True, random_state=0)
    c.compute_sensitivities(X=X, y=y, w=w)
    s = c.sensitivities
    assert s.shape == (len(X),) and np.all(np.isfinite(s)) and np.all(s > 0)
    assert c._estimation_algorithm_used == algorithm
    est = c.sensitivity(X, y, w, estimate=True)
    assert np.asarray(est).shape == (len(X),) and np.all(np.isfinite(est))
    plain = CoresetDTC(algorithm=algorithm).sensitivity(X, y, w)
    np.testing.assert_allclose(plain, s, rtol=1e-5)


def test_real_union_of_node_coresets(data):
    X, y = data
    parts = []
    for half in (slice(0, 30), slice(30, 60)):
        c = CoresetDTC(enable_estimation=True)
        c.compute_sensitivities(X=X[half], y=y[half])
        parts.append(c)
    merged = CoresetDTC().union(parts)
    assert set(merged.estimation_params_) == {0, 1}
    total = sum(p.estimation_params_[0]["w_sum"] for p in parts)
    assert merged.estimation_params_[0]["w_sum"] == pytest.approx(total)
    assert np.all(np.isfinite(merged.sensitivity(X, y, estimate=True)))

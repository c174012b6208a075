"""The one-step native build of the unified-sensitivity coresets against the
general road (compute_sensitivities, then sample): same sample, attributes,
warnings and generator state."""
import warnings

import numpy as np
import pytest

from velmora.core.coreset import CoresetDTC, fenwarro
from velmora.core.coreset.fenwarro import CoresetLG


def rows(n_classes, dtype, weighted, n=1500, d=5, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d)).astype(dtype)
    y = rng.integers(0, n_classes, n)
    w = rng.uniform(0.5, 2.0, n) if weighted else None
    return X, y, w


def build(cls, X, y, w, native, init=None, attrs=None, **build_kw):
    c = cls(random_state=5, **(init or {}))
    for k, v in (attrs or {}).items():
        setattr(c, k, v)
    if not native:
        # The general road: the switch off, and X not an ndarray (so the
        # sensitivity function itself takes its general road too).
        c._native_build = False
        X = memoryview(X)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        res = c.build(X, y, w, **build_kw)
    return c, res, [str(x.message) for x in caught]


def assert_same_coreset(a, b):
    (ca, ra, wa), (cb, rb, wb) = a, b
    for x, y in zip(ra, rb):
        assert x.dtype == y.dtype and np.array_equal(x, y)
    assert wa == wb
    da, db = ca.to_dict(to_list=False), cb.to_dict(to_list=False)
    assert da.keys() == db.keys()
    for key in da:
        if isinstance(da[key], np.ndarray):
            assert da[key].dtype == db[key].dtype and np.array_equal(da[key], db[key]), key
        else:
            assert repr(da[key]) == repr(db[key]), key
    assert ca.sensitivity_kwargs == cb.sensitivity_kwargs
    # The generator continues from the same place.
    assert np.array_equal(ca.random_state.random(4), cb.random_state.random(4))


CASES = [
    # cls, classes, dtype, weighted, constructor, attributes, build keywords
    (CoresetDTC, 2, np.float64, False, {}, {}, {"coreset_size": 200}),
    (CoresetDTC, 4, np.float32, True, {}, {}, {"coreset_size": 300}),
    (CoresetDTC, 3, np.float64, True, {"deterministic_size": 0.3}, {"replace": False},
     {"coreset_size": 150}),
    (CoresetDTC, 3, np.float32, False, {"class_weight": {0: 2.0, 2: 0.5}},
     {"keep_selected_only": True}, {"coreset_size": 250, "fair": "training"}),
    (CoresetLG, 2, np.float32, True, {"deterministic_size": 0.2}, {}, {"coreset_size": 100}),
    (CoresetLG, 5, np.float64, False, {}, {"replace": False},
     {"coreset_size": 400, "class_weight": {1: 3.0}}),
    # sample_all overflowing the size: the warning comes before the draw
    (CoresetDTC, 3, np.float64, False, {}, {}, {"coreset_size": 50, "sample_all": [1]}),
    (CoresetDTC, 2, np.float64, True, {}, {}, {"coreset_size": 5000}),
]


@pytest.mark.parametrize("cls,k,dtype,weighted,init,attrs,kw", CASES)
def test_native_build_matches_the_general_road(cls, k, dtype, weighted, init, attrs, kw):
    X, y, w = rows(k, dtype, weighted)
    native = build(cls, X, y, w, True, init, attrs, **kw)
    general = build(cls, X, y, w, False, init, attrs, **kw)
    assert_same_coreset(native, general)
    if "sample_all" in kw:
        assert native[2] and "sample_all" in native[2][0]


@pytest.mark.parametrize("k,weighted,given_generator", [(2, True, True), (3, False, False)])
def test_native_rebuild_matches_the_general_road(k, weighted, given_generator):
    X, y, w = rows(k, np.float64, weighted)
    keep = np.arange(len(y)) % 7 != 0
    out, gens = [], []
    for native in (True, False):
        c, _, _ = build(CoresetDTC, X, y, w, native, coreset_size=200)
        rs = np.random.default_rng(11) if given_generator else None
        Xk = X[keep] if native else memoryview(X[keep])
        res = c.rebuild(Xk, y[keep], None if w is None else w[keep],
                        idxs_removed=np.flatnonzero(~keep), coreset_size=150, random_state=rs)
        out.append((c, res, []))
        gens.append(rs)
    assert_same_coreset(*out)
    if given_generator:
        assert np.array_equal(gens[0].random(3), gens[1].random(3))


def test_replaced_steps_are_not_bypassed(monkeypatch):
    X, y, w = rows(3, np.float64, True)
    calls = []

    class Own(CoresetDTC):
        def compute_sensitivities(self, X, y=None, w=None, estimate=False):
            calls.append("compute")
            return super().compute_sensitivities(X, y, w, estimate)

    own = Own(random_state=5)
    own.build(X, y, w, coreset_size=100)
    base = CoresetDTC(random_state=5)
    base.build(X, y, w, coreset_size=100)
    assert calls == ["compute"]
    assert np.array_equal(own.idxs, base.idxs) and np.array_equal(own.weights, base.weights)

    # A method replaced on the class itself is the one called.
    original_compute = CoresetDTC.compute_sensitivities

    def wrapped(self, *a, **k):
        calls.append("class")
        return original_compute(self, *a, **k)

    monkeypatch.setattr(CoresetDTC, "compute_sensitivities", wrapped)
    patched = CoresetDTC(random_state=5)
    patched.build(X, y, w, coreset_size=100)
    assert calls[-1] == "class"
    assert np.array_equal(patched.idxs, base.idxs)
    monkeypatch.undo()

    # A replaced module function is the one called.
    original = fenwarro.sensitivity_unified

    def replaced(*a, **k):
        calls.append("function")
        return original(*a, **k)

    monkeypatch.setattr(fenwarro, "sensitivity_unified", replaced)
    again = CoresetDTC(random_state=5)
    again.build(X, y, w, coreset_size=100)
    assert calls[-1] == "function"
    assert np.array_equal(again.idxs, base.idxs)


@pytest.mark.parametrize("w, match", [
    (-np.ones(1500), "non-negative"),
    (np.full(1500, np.nan), None),
])
def test_refused_weights_give_the_general_error(w, match):
    X, y, _ = rows(2, np.float64, False)
    errors = []
    for native in (True, False):
        c = CoresetDTC(random_state=5)
        if not native:
            c._native_build = False
        with pytest.raises(ValueError, match=match) as e:
            c.build(X, y, w, coreset_size=100)
        errors.append(str(e.value))
        assert np.array_equal(c.random_state.random(2),
                              CoresetDTC(random_state=5).random_state.random(2))
    assert errors[0] == errors[1]


def test_inputs_the_road_does_not_take_go_the_general_way():
    sparse = pytest.importorskip("scipy.sparse")
    X, y, w = rows(2, np.float64, True, n=400)
    X[X < 0.5] = 0.0
    for given in (sparse.csr_matrix(X), X.tolist()):
        got = []
        for native in (True, False):
            c = CoresetDTC(random_state=5)
            if not native:
                c._native_build = False
            got.append(c.build(given, y, w, coreset_size=50))
        for a, b in zip(*got):
            assert np.array_equal(a, b)

import numpy as np
import pytest
import scipy.sparse as sp

from velmora.core.coreset import ulmerand as qd
from velmora.core.coreset.wendrake import sensitivity_pca


@pytest.fixture
def data():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(40, 4))
    y = np.array(["b", "a", "c", "b"] * 10)
    w = rng.uniform(0.5, 2.0, 40)
    return X, y, w


@pytest.fixture
def record(monkeypatch):
    """sensitivity_pca replaced: every call recorded, each row gets 1 + its position in the block."""
    calls = []

    def fake(M, *, w, n_components, svd_function, dtype):
        calls.append((M, w, n_components, svd_function, dtype))
        return 1.0 + np.arange(M.shape[0])

    monkeypatch.setattr(qd, "sensitivity_pca", fake)
    return calls


@pytest.mark.parametrize("priors, class_weight", [
    (None, None),
    ([0.5, 2.0, 1.0], {"a": 3.0, "z": 9.0}),
    (np.array([0.2]), {}),
])
def test_qda_per_class_pca_times_prior(data, priors, class_weight):
    X, y, w = data
    got = qd.sensitivity_qda(X, y, w, svd_function="svd", priors=priors, class_weight=class_weight,
                             dtype="float64")
    classes, counts = np.unique(y, return_counts=True)
    p = counts / len(y) if priors is None else list(priors)
    wc = w * np.array([(class_weight or {}).get(v, 1.0) for v in y])
    expected = np.zeros(40)
    for c, prior in zip(classes, p):
        i = y == c
        expected[i] = prior * sensitivity_pca(X[i], w=wc[i], n_components=4, dtype="float64")
    assert got.dtype == np.float64 and got.shape == (40,)
    np.testing.assert_allclose(got, expected, rtol=1e-9)
    if priors is not None and len(priors) == 1:
        assert np.all(got[y != "a"] == 0)  # classes beyond the priors keep 0


def test_qda_calls_and_defaults(record):
    X = sp.csr_matrix(np.arange(30.0).reshape(3, 10))
    y = np.array([2, 0, 2])
    got = qd.sensitivity_qda(X, y, svd_function="group", class_weight={2: 4.0}, dtype="float64")
    assert [c[2:] for c in record] == [(3, "group", "float64")] * 2  # min(3, 10) of the whole X
    assert [c[0].shape[0] for c in record] == [1, 2] and sp.issparse(record[0][0])
    np.testing.assert_array_equal(record[1][1], [4.0, 4.0])
    np.testing.assert_allclose(got, [2 / 3, 1 / 3, 4 / 3])


@pytest.mark.parametrize("kwargs, exc, match", [
    ({"n_components": np.int64(2)}, TypeError, "'n_components' has incorrect type"),
    ({"class_weight": [1]}, TypeError, "'class_weight' has incorrect type"),
    ({"dtype": None}, TypeError, "'dtype' has incorrect type"),
    ({"svd_function": None}, ValueError, "^Unknown svd_function$"),
    ({"y": None}, TypeError, "has no len"),
    ({"w": np.ones(3)}, ValueError, "sample_weight"),
    ({"y": np.zeros(39)}, ValueError, "one label per row"),
])
def test_qda_errors(data, kwargs, exc, match):
    X, y, _ = data
    args = {"X": X, "y": y, "svd_function": "svd", **kwargs}
    with pytest.raises(exc, match=match):
        qd.sensitivity_qda(**args)


def test_coreset_qda(data):
    X, y, w = data
    c = qd.CoresetQDA("woodruff", random_state=1, n_components=2)
    assert c.is_classification and c.algorithm == "woodruff" and c.sensitivity_kwargs == {"n_components": 2}
    np.random.seed(0)
    got = c.sensitivity(X, y, w)
    np.random.seed(0)
    np.testing.assert_allclose(got, qd.sensitivity_qda(X, y, w, svd_function="woodruff", n_components=2))
    idxs, weights = qd.CoresetQDA().build(X, y, w, coreset_size=12)
    assert len(idxs) == len(weights) > 0 and set(y[idxs]) == {"a", "b", "c"}
    c._algorithm = "nope"
    with pytest.raises(ValueError, match=r"^Sensitivity must be in \['svd', 'super', 'group', 'woodruff'\]$"):
        c.sensitivity(X, y)


@pytest.mark.parametrize("args, kwargs, exc, match", [
    (("svd", 1), {}, TypeError, "positional"),
    ((1,), {}, TypeError, "'algorithm' has incorrect type"),
    (("pca",), {}, ValueError, "^Sensitivity must be in"),
])
def test_coreset_qda_constructor_errors(args, kwargs, exc, match):
    with pytest.raises(exc, match=match):
        qd.CoresetQDA(*args, **kwargs)


def test_coreset_qda_repeated_svd_function(data):
    X, y, _ = data
    with pytest.raises(TypeError, match="got multiple values for keyword argument 'svd_function'"):
        qd.CoresetQDA(svd_function="svd").sensitivity(X, y)

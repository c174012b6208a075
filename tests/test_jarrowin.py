import copy
import pickle

import numpy as np
import pytest

from velmora.core.coreset import jarrowin
from velmora.core.coreset.jarrowin import (
    CoresetUniform,
    CoresetUniformClassification,
    CoresetUniformRegression,
    sensitivity_kmeans,
    sensitivity_uniform,
)


def blobs(sizes, d=2, seed=0):
    """Well separated clusters of the given sizes, rows shuffled."""
    rng = np.random.default_rng(seed)
    X = np.concatenate([rng.normal(100.0 * i, 0.1, size=(s, d)) for i, s in enumerate(sizes)])
    labels = np.repeat(np.arange(len(sizes)), sizes)
    order = rng.permutation(len(X))
    return X[order], labels[order]


class RecordingKMeans:
    """Stands in for the clustering: remembers its input, labels by a fixed rule."""

    seen = []

    def __init__(self, n_clusters):
        self.n_clusters = n_clusters

    def fit_predict(self, X):
        RecordingKMeans.seen.append((self.n_clusters, X))
        return np.arange(len(X)) % self.n_clusters


@pytest.mark.parametrize(
    "X, kwargs",
    [
        (np.zeros((4, 3)), {}),
        ([[1, 2], [3, 4], [5, 6], [7, 8]], {"y": [0, 1, 0, 1], "w": [1, 2, 3, 4], "dtype": "float32"}),
    ],
)
def test_uniform_is_one_over_n(X, kwargs):
    s = sensitivity_uniform(X, **kwargs)
    assert s.dtype == np.float64
    np.testing.assert_array_equal(s, [0.25] * 4)


def test_uniform_on_no_rows_is_empty():
    s = sensitivity_uniform(np.zeros((0, 2)))
    assert s.shape == (0,) and s.dtype == np.float64


@pytest.mark.parametrize(
    "sizes, k, expected",
    [((3, 5), 2, {0: 6.0, 1: 10.0}), ((2, 3, 4), 3, {0: 6.0, 1: 9.0, 2: 12.0})],
)
def test_kmeans_is_k_times_cluster_size(sizes, k, expected):
    X, labels = blobs(sizes)
    s = sensitivity_kmeans(X, k=k)
    assert s.dtype == np.float64
    np.testing.assert_array_equal(s, [expected[c] for c in labels])


def test_kmeans_ignores_weights_and_targets():
    X, _ = blobs((20, 30, 50), d=3)
    np.random.seed(3)
    plain = sensitivity_kmeans(X, k=3)
    np.random.seed(3)
    weighted = sensitivity_kmeans(X, np.arange(100), np.random.default_rng(1).random(100), k=3)
    np.testing.assert_array_equal(plain, weighted)


@pytest.mark.parametrize(
    "X_dtype, dtype, clustered_dtype, same_object",
    [
        ("float64", "float32", "float32", False),
        ("float64", None, "float64", True),
        ("float64", "float64", "float64", True),
        ("int64", "float64", "float64", False),
    ],
)
def test_kmeans_dtype_conversion(monkeypatch, X_dtype, dtype, clustered_dtype, same_object):
    monkeypatch.setattr(jarrowin, "KMeans", RecordingKMeans)
    RecordingKMeans.seen = []
    X = np.arange(12).reshape(6, 2).astype(X_dtype)
    s = sensitivity_kmeans(X, k=2, dtype=dtype)
    ((k, seen),) = RecordingKMeans.seen
    assert k == 2 and seen.dtype == clustered_dtype and (seen is X) == same_object
    np.testing.assert_array_equal(s, [6.0] * 6)


@pytest.mark.parametrize(
    "call, name, got",
    [
        (lambda X: sensitivity_kmeans(X, k=None), "k", "NoneType"),
        (lambda X: sensitivity_kmeans(X, k=True), "k", "bool"),
        (lambda X: sensitivity_kmeans(X, k=np.int64(2)), "k", "numpy.int64"),
        (lambda X: sensitivity_kmeans(X, dtype=np.float32), "dtype", "type"),
        (lambda X: sensitivity_uniform(X, dtype=1), "dtype", "int"),
    ],
)
def test_argument_types(call, name, got):
    expected = "int" if name == "k" else "str"
    msg = f"Argument '{name}' has incorrect type (expected {expected}, got {got})"
    with pytest.raises(TypeError) as err:
        call(np.zeros((6, 2)))
    assert str(err.value) == msg


def test_kmeans_errors_pass_through():
    with pytest.raises(ValueError):
        sensitivity_kmeans(np.zeros((2, 2)), k=3)


@pytest.mark.parametrize(
    "cls, kwargs, expected",
    [
        (CoresetUniformClassification, {"is_classification": False}, True),
        (CoresetUniformRegression, {}, False),
        (CoresetUniform, {}, False),
        (CoresetUniform, {"is_classification": 1}, 1),
    ],
)
def test_is_classification(cls, kwargs, expected):
    c = cls(**kwargs)
    assert c.is_classification == expected and type(c.is_classification) is type(expected)


def test_class_attributes():
    assert CoresetUniform._coreset_type == "unsupervised"
    assert CoresetUniformClassification._coreset_type == "classification"
    assert CoresetUniformRegression._coreset_type == "regression"
    for cls in (CoresetUniform, CoresetUniformClassification, CoresetUniformRegression):
        assert cls._possible_sensitivities == ["uniform", "kmeans"]
        assert issubclass(cls, jarrowin.CoresetBase)


def test_constructor_state_and_base_settings():
    c = CoresetUniform(algorithm="kmeans", random_state=7, deterministic_size=0.5,
                       det_weights_behaviour="keep", k=3)
    assert c.algorithm == "kmeans" and c.sensitivity_kwargs == {"k": 3}
    assert isinstance(c.random_state, np.random.Generator)
    assert (c.deterministic_size, c.det_weights_behaviour) == (0.5, "keep")
    assert CoresetUniform().sensitivity_kwargs == {}
    assert CoresetUniform(deterministic_size=10.0).deterministic_size == 10.0


@pytest.mark.parametrize(
    "kwargs, name, expected, got",
    [
        ({"algorithm": 1}, "algorithm", "str", "int"),
        ({"det_weights_behaviour": None}, "det_weights_behaviour", "str", "NoneType"),
        ({"deterministic_size": 10}, "deterministic_size", "float", "int"),
    ],
)
def test_constructor_types(kwargs, name, expected, got):
    with pytest.raises(TypeError) as err:
        CoresetUniform(**kwargs)
    assert str(err.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


def test_constructor_refuses_positional_and_unknown_algorithm():
    with pytest.raises(TypeError, match=r"takes exactly 1 positional argument \(2 given\)"):
        CoresetUniform("uniform")
    with pytest.raises(ValueError) as err:
        CoresetUniform(algorithm="svd")
    assert str(err.value) == "Sensitivity must be in ['uniform', 'kmeans']"


def test_sensitivity_dispatch():
    X, labels = blobs((10, 20, 30))
    s = CoresetUniform(algorithm="kmeans", k=3).sensitivity(X, None, np.ones(60))
    np.testing.assert_array_equal(s, [[30.0, 60.0, 90.0][c] for c in labels])
    np.testing.assert_array_equal(CoresetUniform().sensitivity(X), np.full(60, 1 / 60))

    with pytest.raises(TypeError, match=r"^CoresetUniform\.__init__\(\) got an unexpected "
                                        r"keyword argument 'k'$"):
        CoresetUniform(algorithm="uniform", k=3)
    c = CoresetUniform(algorithm="uniform")
    c.sensitivity_kwargs = {"k": 3}
    with pytest.raises(TypeError, match="'k'"):
        c.sensitivity(X)
    c._algorithm = "svd"
    with pytest.raises(ValueError, match=r"Sensitivity must be in \['uniform', 'kmeans'\]"):
        c.sensitivity(X)


def test_build_draws_a_sample_and_instances_copy():
    X, _ = blobs((30, 70))
    c = CoresetUniform(algorithm="kmeans", random_state=0, k=2)
    idxs, weights = c.build(X, coreset_size=20)
    assert len(idxs) == len(weights) > 0 and np.all((idxs >= 0) & (idxs < 100))
    for other in (pickle.loads(pickle.dumps(c)), copy.deepcopy(c)):
        assert type(other) is CoresetUniform
        assert other.algorithm == "kmeans" and other.sensitivity_kwargs == {"k": 2}

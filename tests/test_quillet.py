import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.decomposition import NMF
from sklearn.exceptions import NotFittedError

from velmora.core.coreset import quillet
from velmora.core.coreset.quillet import CoresetNMF, dist_points_to_line, dist_points_to_line_norm


@pytest.fixture
def X():
    return np.random.default_rng(0).random((40, 6))


class FixedNMF:
    """A factorisation whose components are given in advance."""

    components = None

    def __init__(self, n_components=None, **kwargs):
        self.n_components = n_components

    def fit(self, X):
        self.components_ = np.array(FixedNMF.components, dtype=float)
        return self


def reference_dist(p, l, q):
    l = np.atleast_2d(np.asarray(l, dtype=float))
    l = l / np.linalg.norm(l, ord=q, axis=1)[:, None]
    norm_p = np.linalg.norm(p, ord=q, axis=1)
    proj = np.linalg.norm(p @ l.T, ord=q, axis=1)
    return np.abs(norm_p**q - proj**q) ** (1.0 / q)


def reference_sensitivity(P, components):
    rho = P @ components.T
    up1 = reference_dist(P, components, 2) ** 2
    up2 = np.linalg.norm(rho - rho.mean(axis=0), axis=1) ** 2
    return 2 * up1 / up1.sum() + 4 * up2 / up2.sum() + 16 / len(P)


@pytest.mark.parametrize("direction", [[1.0, 0.0], [2.0, 0.0]])
def test_distance_to_a_line_and_normalisation_in_place(direction):
    l = np.array(direction)
    np.testing.assert_allclose(dist_points_to_line(np.array([[3.0, 4.0], [1.0, 0.0]]), l), [4.0, 0.0])
    np.testing.assert_array_equal(l, [1.0, 0.0])


@pytest.mark.parametrize("q", [1, 2, 3, 4, 2.5])
def test_norm_variant_matches_formula(X, q):
    l = np.random.default_rng(1).random((3, 6))
    expected = reference_dist(X, l, q)
    got = dist_points_to_line_norm(X, l, q)
    np.testing.assert_allclose(got, expected, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(np.linalg.norm(l, ord=q, axis=1), 1.0)
    if q == 4:
        np.testing.assert_allclose(dist_points_to_line_norm(X, l), expected, rtol=1e-10)


def test_euclidean_variant_and_sparse_rows(X):
    l = np.array([[1.0, 0, 0, 0, 0, 0], [0, 0, 3.0, 4.0, 0, 0]])
    d = dist_points_to_line(X, l.copy())
    # orthogonal directions: the distance from their span
    U = l / np.linalg.norm(l, axis=1)[:, None]
    np.testing.assert_allclose(d, np.linalg.norm(X - X @ U.T @ U, axis=1))
    np.testing.assert_allclose(dist_points_to_line_norm(X, l.copy(), 2), d, rtol=1e-12)
    np.testing.assert_allclose(dist_points_to_line(sp.csr_matrix(X), l.copy()), d, rtol=1e-12)


def test_zero_direction_spans_nothing():
    p = np.array([[3.0, 4.0], [1.0, 0.0]])
    l = np.array([[0.0, 0.0], [0.0, 2.0]])
    d = dist_points_to_line(p, l)
    np.testing.assert_allclose(d, [3.0, 1.0])
    np.testing.assert_array_equal(l, [[0.0, 0.0], [0.0, 1.0]])
    np.testing.assert_allclose(dist_points_to_line(p, np.zeros(2)), [5.0, 1.0])


def test_geometry_errors():
    p = np.array([[3.0, 4.0]])
    with pytest.raises(TypeError):
        dist_points_to_line(p, np.array([1, 0]))
    with pytest.raises(ZeroDivisionError):
        dist_points_to_line_norm(p, np.array([1.0, 0.0]), 0)


def test_constructor():
    c = CoresetNMF(3, 10, False, max_iter=50, init="random")
    assert (c.k, c.coreset_size, c.replace, c.what_am_i) == (3, 10, False, "nmf")
    assert isinstance(c.model, NMF)
    assert c.model.get_params()["n_components"] == 3
    assert (c.model.max_iter, c.model.init) == (50, "random")
    assert CoresetNMF(k=2, coreset_size=5, uniform=True).replace is True


@pytest.mark.parametrize(
    "args, kwargs",
    [((2,), {}), ((), {"coreset_size": 3}), ((2, 3, True, False, 5), {}), ((2, 3), {"n_components": 4}),
     ((2, 3), {"k": 2})],
)
def test_constructor_errors(args, kwargs):
    with pytest.raises(TypeError):
        CoresetNMF(*args, **kwargs)


def test_reweight_func():
    np.testing.assert_array_equal(CoresetNMF(2, 5).reweight_func(np.array([4.0, 9.0])), [2.0, 3.0])


@pytest.mark.parametrize("n", [1, 3])
def test_few_rows_give_uniform_without_fitting(monkeypatch, n):
    c = CoresetNMF(3, 5)
    monkeypatch.setattr(quillet, "NMF", None)
    s = c.sensitivity(np.ones((n, 4)), w=np.ones(n))
    assert s.dtype == np.float64
    np.testing.assert_array_equal(s, np.full(n, 1 / n))


@pytest.mark.parametrize("weighted", [False, True])
def test_sensitivity_matches_formula(X, weighted):
    w = np.random.default_rng(2).uniform(0.1, 3.0, len(X)) if weighted else None
    c = CoresetNMF(2, 10, max_iter=5)
    s = c.sensitivity(X, None, w)
    P = X if w is None else X * np.sqrt(w)[:, None]
    components = NMF(n_components=2).fit(P).components_
    np.testing.assert_allclose(s, reference_sensitivity(P, components), rtol=1e-8)
    assert s.sum() == pytest.approx(22.0)
    assert not hasattr(c.model, "components_")


_spread = np.array([1.0, 2.0, 3.0, 0.5]) - 1.625


@pytest.mark.parametrize(
    "rows, components, expected",
    [
        # every row on the component line: the distance term is 0, not 0/0
        ([[1.0, 0.0], [2.0, 0.0], [3.0, 0.0], [0.5, 0.0]], [[1.0, 0.0]],
         4.0 + 4.0 * _spread**2 / (_spread**2).sum()),
        # a zero component: every projection equals the mean, the spread term is 0
        ([[1.0, 0.0], [0.0, 1.0], [1.0, 1.0], [0.0, 0.0]], [[0.0, 0.0]], [4.5, 4.5, 5.0, 4.0]),
    ],
)
def test_zero_denominators_give_zero_terms(monkeypatch, rows, components, expected):
    FixedNMF.components = components
    monkeypatch.setattr(quillet, "NMF", FixedNMF)
    s = CoresetNMF(1, 2).sensitivity(np.array(rows))
    np.testing.assert_allclose(s, expected, rtol=1e-12)


def test_negative_rows_are_refused():
    with pytest.raises(ValueError):
        CoresetNMF(2, 5).sensitivity(-np.ones((10, 3)))


def test_fit_on_weighted_sample(X):
    c = CoresetNMF(2, 15, False, max_iter=400)
    calls = []
    idxs, weights = np.array([0, 5, 7, 30]), np.array([1.0, 2.0, 4.0, 0.5])

    def sample(rows, **kwargs):
        calls.append((rows, kwargs))
        return idxs, weights

    c.sample = sample
    assert c.fit(X) is c.model
    ((rows, kwargs),) = calls
    assert rows is X and kwargs == {"w": None, "replace": False}
    assert isinstance(c.sample_time, float) and c.sample_time >= 0
    expected = NMF(n_components=2, max_iter=400).fit(X[idxs] * np.sqrt(weights)[:, None])
    np.testing.assert_allclose(c.model.components_, expected.components_)

    c.sample = lambda rows, **kwargs: (idxs, weights, None)
    with pytest.raises(ValueError, match="too many values to unpack"):
        c.fit(X)


def test_fit_through_the_base_sample(X):
    c = CoresetNMF(2, 12)
    c.fit(X, w=np.ones(len(X)))
    assert c.model.components_.shape == (2, 6)
    assert c.predict(X).shape == (len(X), 2)


def test_fit_on_dictionary_uses_all_rows_unweighted(X):
    c = CoresetNMF(2, 5, max_iter=400)
    assert c.fit({"X": X, "w": np.arange(len(X))}) is c.model
    assert not hasattr(c, "sample_time")
    np.testing.assert_allclose(c.model.components_, NMF(n_components=2, max_iter=400).fit(X).components_)
    with pytest.raises(KeyError):
        c.fit({"X": X})


def test_predict_and_cost(X):
    c = CoresetNMF(2, 5, max_iter=400)
    with pytest.raises(NotFittedError):
        c.predict(X)
    c.fit({"X": X, "w": None})
    W = c.predict(X)
    assert c.cost(X) == pytest.approx(np.linalg.norm(X - W @ c.model.components_))

    exact = np.outer(np.arange(1.0, 9.0), [1.0, 2.0, 0.5])
    c = CoresetNMF(1, 5, max_iter=2000, tol=1e-12)
    c.fit({"X": exact, "w": None})
    assert c.cost(exact) == pytest.approx(0.0, abs=1e-6)

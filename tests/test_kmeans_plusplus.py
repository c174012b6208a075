import numpy as np
import pytest
import scipy.sparse as sp

from velmora.core import sklearn_extra
from velmora.core.sklearn_extra.wkmeans_plusplus import kmeans_plusplus_w


@pytest.fixture
def blobs():
    rng = np.random.default_rng(0)
    centres = np.array([[0.0, 0.0], [10.0, 0.0], [0.0, 10.0], [10.0, 10.0]])
    X = np.vstack([rng.normal(c, 0.2, size=(40, 2)) for c in centres])
    return X, np.repeat(np.arange(4), 40)


def test_package_reexport():
    assert sklearn_extra.kmeans_plusplus_w is kmeans_plusplus_w


@pytest.mark.parametrize("squared", [True, False])
@pytest.mark.parametrize("sparse", [False, True])
def test_one_centre_per_blob(blobs, squared, sparse):
    X, label = blobs
    Xin = sp.csr_matrix(X) if sparse else X
    centers, idx = kmeans_plusplus_w(Xin, 4, random_state=3, squared=squared)
    assert centers.shape == (4, 2) and idx.shape == (4,)
    np.testing.assert_array_equal(centers, X[idx])
    assert sorted(label[idx]) == [0, 1, 2, 3]


def test_dense_and_sparse_draw_alike(blobs):
    X, _ = blobs
    a = kmeans_plusplus_w(X, 5, random_state=11)[1]
    b = kmeans_plusplus_w(sp.csr_matrix(X), 5, random_state=11)[1]
    np.testing.assert_array_equal(a, b)


def test_random_sources(blobs):
    X, _ = blobs
    first = kmeans_plusplus_w(X, 3, random_state=7)[1]
    np.testing.assert_array_equal(first, kmeans_plusplus_w(X, 3, random_state=7)[1])
    # a Generator and a RandomState are used (and advanced) in place
    for make in (np.random.default_rng, np.random.RandomState):
        a, b = make(5), make(5)
        kmeans_plusplus_w(X, 3, random_state=a)
        assert a.random() != b.random()
    # None draws from numpy's process-wide legacy generator
    np.random.seed(123)
    g1 = kmeans_plusplus_w(X, 3)[1]
    np.random.seed(123)
    np.testing.assert_array_equal(g1, kmeans_plusplus_w(X, 3)[1])


def test_weights_steer_the_draw(blobs):
    X, label = blobs
    w = np.zeros(len(X))
    w[label == 2] = 1.0
    w[5] = 1.0  # one row of blob 0
    for seed in range(5):
        _, idx = kmeans_plusplus_w(X, 2, w=w, random_state=seed)
        assert set(idx) <= set(np.flatnonzero(w)) and len(set(idx)) == 2
        assert 5 in idx


def test_fewer_distinct_points_than_clusters():
    X = np.array([[1.0, 1.0], [1.0, 1.0], [3.0, 3.0], [3.0, 3.0], [3.0, 3.0]])
    centers, idx = kmeans_plusplus_w(X, 4, random_state=0)
    assert len({tuple(c) for c in centers[:2]}) == 2
    np.testing.assert_array_equal(centers[2:], [centers[0], centers[0]])
    np.testing.assert_array_equal(idx[2:], [idx[0], idx[0]])
    # zero-weight rows do not count as available points
    centers, idx = kmeans_plusplus_w(X, 3, w=[0, 0, 1, 1, 1], random_state=0)
    assert set(idx) <= {2, 3, 4}
    np.testing.assert_array_equal(centers, [[3.0, 3.0]] * 3)


@pytest.mark.parametrize("dtype, out", [(np.float32, np.float32), (np.float64, np.float64),
                                        (np.int64, np.float64)])
def test_centre_dtype(blobs, dtype, out):
    X, _ = blobs
    centers, idx = kmeans_plusplus_w((X * 10).astype(dtype), n_clusters=2, random_state=0)
    assert centers.dtype == out and idx.dtype.kind == "i"


@pytest.mark.parametrize(
    "kwargs, exc",
    [
        ({"n_clusters": 0}, ValueError),
        ({"n_clusters": 2.5}, TypeError),
        ({"w": -np.ones(160)}, ValueError),
        ({"w": np.zeros(160)}, ValueError),
        ({"w": np.ones(3)}, ValueError),
        ({"random_state": "seed"}, ValueError),
        ({"n_local_trials": 0}, ValueError),
    ],
)
def test_bad_arguments(blobs, kwargs, exc):
    X, _ = blobs
    with pytest.raises(exc):
        kmeans_plusplus_w(X, **{"n_clusters": 3, **kwargs})
    Xn = X.copy()
    Xn[0, 0] = np.nan
    with pytest.raises(ValueError):
        kmeans_plusplus_w(Xn, 2)


def test_squared_norms_must_describe_the_rows():
    X = np.random.default_rng(0).normal(size=(10, 2))
    with pytest.raises(ValueError, match=r"x_squared_norms must hold one value per row of X \(10\)"):
        kmeans_plusplus_w(X, 3, x_squared_norms=np.ones(4), random_state=0)
    with pytest.raises(ValueError, match="Argument 'x_squared_norms' cannot be converted"):
        kmeans_plusplus_w(X, 3, x_squared_norms="abc", random_state=0)
    a = kmeans_plusplus_w(X, 3, x_squared_norms=(X ** 2).sum(axis=1), random_state=0)
    b = kmeans_plusplus_w(X, 3, random_state=0)
    np.testing.assert_array_equal(a[1], b[1])


def test_more_clusters_than_rows_repeat_the_first_centre():
    # Small tree buffers seed more clusters than they have rows.
    X = np.array([[0.0, 0.0], [5.0, 5.0]])
    centers, idx = kmeans_plusplus_w(X, 4, random_state=0)
    assert centers.shape == (4, 2) and sorted(idx[:2]) == [0, 1]
    assert (idx[2:] == idx[0]).all() and (centers[2:] == centers[0]).all()

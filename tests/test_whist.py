import numpy as np
import pytest

from velmora.core.sklearn_extra.whist import per_feature_weighted_histograms, proj, weighted_histogram


class FakeCoreset:
    """Labels a row by its first value; samples the rows given as `idxs`."""

    made = []

    def __init__(self, idxs, weights, offset=0):
        self.kw = dict(idxs=idxs, weights=weights, offset=offset)
        self.fitted = None
        self.predicted = None
        FakeCoreset.made.append(self)

    def fit(self, X):
        self.fitted = X
        self.idxs = np.asarray(self.kw["idxs"])
        self.weights = np.asarray(self.kw["weights"], dtype=float)
        return "ignored"

    def predict(self, rows):
        self.predicted = rows
        return rows[:, 0].astype(int) + self.kw["offset"]


@pytest.fixture(autouse=True)
def _reset_made():
    FakeCoreset.made.clear()


@pytest.mark.parametrize(
    "labels, idxs, weights, expected",
    [
        # two rows of label 2 add up; label 1 is never sampled but gets a 0 bin
        ([0, 2, 1, 2, 0], [3, 1, 4], [1.5, 2.0, 3.0], [3.0, 0.0, 3.5]),
        # unit weights give plain counts; labels above the largest get no bin
        ([1, 1, 0, 1], [0, 1, 2, 3], [1, 1, 1, 1], [1.0, 3.0]),
        ([0, 0, 0], [2], [4.0], [4.0]),
    ],
)
def test_weighted_histogram_sums_sampled_weights_per_label(labels, idxs, weights, expected):
    X = [[lab, 10 * i] for i, lab in enumerate(labels)]
    h = weighted_histogram(X, FakeCoreset, idxs=idxs, weights=weights)
    np.testing.assert_array_equal(h, expected)
    model = FakeCoreset.made[-1]
    assert isinstance(model.fitted, np.ndarray) and model.fitted.shape == (len(labels), 2)
    # only the sampled rows, in the order of idxs, reach predict
    np.testing.assert_array_equal(model.predicted, np.asarray(X)[idxs])


@pytest.mark.parametrize(
    "idxs, weights, offset",
    [
        ([0, 1], [1.0], 0),  # fewer weights than sampled rows
        ([0, 1], [1.0, 1.0], -5),  # negative label
    ],
)
def test_weighted_histogram_passes_numpy_errors_through(idxs, weights, offset):
    with pytest.raises(ValueError):
        weighted_histogram([[0], [1]], FakeCoreset, idxs=idxs, weights=weights, offset=offset)


def test_weighted_histogram_missing_model_attribute():
    class NoIdxs:
        def fit(self, X):
            pass

    with pytest.raises(AttributeError):
        weighted_histogram([[0]], NoIdxs)


def test_per_feature_histograms_one_model_per_column():
    X = np.array([[0, 1], [1, 1], [1, 0]])
    out = per_feature_weighted_histograms(X, FakeCoreset, idxs=[0, 1, 2], weights=[1, 2, 3])
    np.testing.assert_array_equal(out, [[1.0, 5.0], [3.0, 3.0]])
    assert len(FakeCoreset.made) == 2
    for j, model in enumerate(FakeCoreset.made):
        np.testing.assert_array_equal(model.fitted, X[:, [j]])


def test_per_feature_histograms_of_different_lengths_and_no_columns():
    X = np.array([[0, 2], [0, 1]])
    out = per_feature_weighted_histograms(X, FakeCoreset, idxs=[0, 1], weights=[1, 1])
    assert out.dtype == object and out.shape == (2,)
    np.testing.assert_array_equal(out[0], [2.0])
    np.testing.assert_array_equal(out[1], [0.0, 1.0, 1.0])

    FakeCoreset.made.clear()
    empty = per_feature_weighted_histograms(np.zeros((3, 0)), FakeCoreset, idxs=[0], weights=[1])
    assert empty.size == 0 and FakeCoreset.made == []


class FakeKMeans:
    def __init__(self, labels, centers):
        self.labels = np.asarray(labels)
        self.cluster_centers_ = np.asarray(centers)
        self.n_clusters = len(centers)

    def predict(self, P):
        return self.labels


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64])
def test_proj_replaces_rows_by_centres(dtype):
    P = np.arange(8).reshape(4, 2).astype(dtype)
    km = FakeKMeans([1, 0, 1, 7], [[0.5, 1.5], [2.7, -3.2]])
    out = proj(P, km)
    assert out.dtype == P.dtype and out.shape == P.shape
    expected = np.array([[2.7, -3.2], [0.5, 1.5], [2.7, -3.2], [0, 0]]).astype(dtype)
    np.testing.assert_array_equal(out, expected)  # label 7 is out of range: row stays 0
    np.testing.assert_array_equal(P, np.arange(8).reshape(4, 2).astype(dtype))


def test_proj_with_fitted_kmeans():
    from sklearn.cluster import KMeans

    P = np.array([[0.0, 0.0], [0.1, 0.0], [10.0, 10.0], [10.0, 10.2]])
    km = KMeans(n_clusters=2, n_init=1, random_state=0).fit(P)
    np.testing.assert_allclose(proj(P, km), km.cluster_centers_[km.predict(P)])

import copy
import pickle

import numpy as np
import pytest

from velmora.core.sklearn_extra.wsvd import WSVD


@pytest.fixture
def X():
    return np.random.default_rng(0).normal(size=(30, 4))


def test_fit_keeps_top_rows_of_vt_and_chains(X):
    w = np.arange(1, 31, dtype=float)
    model = WSVD(k=2)
    assert model.fit(X, sample_weight=w) is model
    _, _, vt = np.linalg.svd(X * np.sqrt(w)[:, None], full_matrices=False)
    np.testing.assert_allclose(np.abs(model.model), np.abs(vt[:2]))
    assert model.predict(X).shape == (30, 2)


def test_k_bounds(X):
    assert WSVD(k=10).fit(X).model.shape == (4, 4)
    zero = WSVD(k=0).fit(X)
    assert zero.predict(X).shape == (30, 0)
    assert zero.cost(X) == pytest.approx(np.linalg.norm(X))
    assert WSVD(k=-1).fit(X).model.shape == (3, 4)


def test_cost_and_score(X):
    low_rank = X[:, :2] @ np.array([[1.0, 0, 2, 0], [0, 1.0, 0, 3]])
    model = WSVD(k=2).fit(low_rank)
    assert model.cost(low_rank) == pytest.approx(0, abs=1e-10)
    assert model.cost({"X": X}) == pytest.approx(-model.score(X))
    with pytest.raises(KeyError):
        model.cost({"data": X})
    with pytest.raises(AttributeError):
        WSVD().predict(X)


def test_behaves_as_python_class(X):
    model = WSVD(k=1).fit(X)
    for other in (pickle.loads(pickle.dumps(model)), copy.deepcopy(model)):
        assert type(other) is WSVD
        np.testing.assert_array_equal(other.model, model.model)

    class Zero(WSVD):
        def predict(self, X):
            return super().predict(X) * 0

    # cost() dispatches to the subclass's predict
    assert Zero(k=2).fit(X).cost(X) == pytest.approx(np.linalg.norm(X))

"""Leaf refinement of fitted scikit-learn regression trees."""
import numpy as np
import pytest
from sklearn.tree import DecisionTreeRegressor

from velmora.core.training.refinement.sklearn import refine_tree


def _tree(seed=0, depth=3):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(80, 3))
    y = 2 * X[:, 0] + X[:, 1] ** 2 + rng.normal(scale=0.2, size=80)
    return DecisionTreeRegressor(max_depth=depth, random_state=0).fit(X, y)


def _reference(seed, n=600):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    y = 2 * X[:, 0] + X[:, 1] ** 2 + rng.normal(scale=0.2, size=n)
    return X, y, rng.uniform(0.1, 2.0, size=n)


def _expected(model, X, y, w):
    value = model.tree_.value.copy()
    leaf = model.apply(X)
    for t in np.where(model.tree_.children_left == -1)[0]:
        m = leaf == t
        if m.any() and (w is None or w[m].sum() != 0):
            value[t] = np.average(y[m], weights=None if w is None else w[m])
    return value


@pytest.mark.parametrize("weighted, narrow", [(True, False), (False, False), (True, True)])
def test_refine_tree_sets_weighted_leaf_means(weighted, narrow):
    model = _tree()
    X, y, w = _reference(1)
    if narrow:  # only part of the leaves are reached; the others keep their value
        keep = X[:, 0] > 0.5
        X, y, w = X[keep], y[keep], w[keep]
    before = model.tree_.value.copy()
    expected = _expected(model, X, y, w if weighted else None)
    assert refine_tree(model, X, y, w if weighted else None) is model
    np.testing.assert_allclose(model.tree_.value, expected, rtol=1e-12)
    inner = model.tree_.children_left != -1
    np.testing.assert_array_equal(model.tree_.value[inner], before[inner])
    if narrow:
        leaves = ~inner
        assert np.any(np.all(model.tree_.value[leaves] == before[leaves], axis=(1, 2)))
    # The tree predicts its new leaf values; refining again changes nothing.
    np.testing.assert_allclose(model.predict(X), expected[model.apply(X), 0, 0], rtol=1e-12)
    refine_tree(model, X=X, y=y, weights=w if weighted else None)
    np.testing.assert_allclose(model.tree_.value, expected, rtol=1e-12)


def test_zero_weights():
    model = _tree(depth=1)
    X, y, w = _reference(2, n=200)
    leaf = model.apply(X)
    left, right = np.unique(leaf)
    w = w.copy()
    w[leaf == left] = 0.0  # a leaf of zero total weight keeps its value
    w[np.where(leaf == right)[0][:10]] = 0.0  # zero-weight rows do not count
    y = y.copy()
    y[np.where(leaf == right)[0][:10]] = 1e6
    before = model.tree_.value.copy()
    refine_tree(model, X, y, w)
    assert model.tree_.value[left, 0, 0] == before[left, 0, 0]
    m = leaf == right
    np.testing.assert_allclose(model.tree_.value[right, 0, 0], np.average(y[m], weights=w[m]))
    assert model.tree_.value[right, 0, 0] < 1e3


def test_refine_tree_errors():
    model = _tree()
    X, y, w = _reference(3, n=50)
    before = model.tree_.value.copy()
    with pytest.raises(ValueError):
        refine_tree(model, X[:, :2], y, w)  # feature count of the tree
    with pytest.raises(ValueError, match="one value per reference row"):
        refine_tree(model, X, y[:-1], w)
    with pytest.raises(ValueError, match="one value per reference row"):
        refine_tree(model, X, y, w[:-1])
    with pytest.raises(TypeError):
        refine_tree(model, X)
    np.testing.assert_array_equal(model.tree_.value, before)

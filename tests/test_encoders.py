import pickle

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.base import BaseEstimator, TransformerMixin, clone
from sklearn.compose import ColumnTransformer
from sklearn.preprocessing import OneHotEncoder
from sklearn.preprocessing import TargetEncoder as SkTargetEncoder

from velmora.core.sklearn_extra import TargetEncoder, WeightedColumnTransformer, WeightedOHE


@pytest.fixture
def X():
    rng = np.random.default_rng(0)
    X = rng.integers(0, 7, size=(300, 3)).astype(float)
    X[:60, 0] = rng.integers(0, 2, size=60)  # skewed counts in column 0
    X[:4, 1] = np.nan  # a missing value is a category of its own
    return X


# ---------------------------------------------------------------------------
# WeightedOHE


@pytest.mark.parametrize("kw", [{}, {"max_categories": 4}, {"min_frequency": 40},
                                {"min_frequency": 0.1, "max_categories": 3},
                                {"max_categories": 1}])
def test_ohe_unit_weights_match_sklearn(X, kw):
    ours = WeightedOHE(**kw).fit(X)
    ref = OneHotEncoder(handle_unknown="infrequent_if_exist" if kw else "ignore", **kw).fit(X)
    for a, b in zip(ours.categories_, ref.categories_):
        np.testing.assert_array_equal(a, b)
    if kw:  # scikit-learn only reports infrequent categories when grouping is on
        for a, b in zip(ours.infrequent_categories_, ref.infrequent_categories_):
            assert (a is None) == (b is None) and (a is None or np.array_equal(a, b, equal_nan=True))
    else:
        assert ours.infrequent_categories_ == [None, None, None]
    np.testing.assert_array_equal(ours.transform(X).toarray(), ref.transform(X).toarray())
    np.testing.assert_array_equal(ours.fit_transform(X).toarray(), ref.transform(X).toarray())
    names = ["a", "b", "c"]
    assert list(ours.get_feature_names_out(names)) == list(ref.get_feature_names_out(names))


def test_ohe_infrequent_grouping_counts_weights():
    X = np.array([[0.0], [0.0], [0.0], [1.0], [2.0]])
    w = np.array([0.1, 0.1, 0.1, 5.0, 5.0])
    enc = WeightedOHE(min_frequency=1).fit(X, sample_weight=w)
    np.testing.assert_array_equal(enc.infrequent_categories_[0], [0.0])  # 3 rows, weight 0.3
    assert list(enc.get_feature_names_out(["f"])) == ["f_1.0", "f_2.0", "f_infrequent_sklearn"]
    shares = WeightedOHE(min_frequency=0.4).fit(X, sample_weight=w)  # below 0.4 * 10.3
    np.testing.assert_array_equal(shares.infrequent_categories_[0], [0.0])
    # one frequent category plus the infrequent column; of equal weights the later one stays
    top = WeightedOHE(max_categories=2).fit(X, sample_weight=w)
    np.testing.assert_array_equal(top.infrequent_categories_[0], [0.0, 1.0])
    assert WeightedOHE(min_frequency=1).fit(X).infrequent_categories_ == [None]


def test_ohe_known_categories_keep_their_order_and_ignore_unknown():
    cats = [np.array([3.0, 1.0, 12.0], dtype=object)]
    enc = WeightedOHE(categories=cats, min_frequency=0, handle_unknown="ignore")
    out = enc.fit_transform(np.array([[1.0], [3.0], [5.0], [12.0]]))
    assert sp.issparse(out)
    np.testing.assert_array_equal(out.toarray(), [[0, 1, 0], [1, 0, 0], [0, 0, 0], [0, 0, 1]])
    assert list(enc.get_feature_names_out(["color"])) == ["color_3.0", "color_1.0", "color_12.0"]
    with pytest.raises(ValueError, match="Found unknown categories"):
        WeightedOHE(categories=cats, handle_unknown="error").fit(np.array([[5.0]]))


def test_ohe_text_columns_and_estimator_protocol():
    X = np.array([["b", "x"], ["a", "y"], ["b", None]], dtype=object)
    enc = WeightedOHE()
    out = enc.fit_transform(X).toarray()
    assert [list(c) for c in enc.categories_][0] == ["a", "b"]
    np.testing.assert_array_equal(out[:, :2], [[0, 1], [1, 0], [0, 1]])
    assert enc.get_params() == {"categories": "auto", "dtype": np.float64,
                                "handle_unknown": "ignore", "max_categories": None,
                                "min_frequency": None}
    assert clone(WeightedOHE(max_categories=3)).max_categories == 3
    again = pickle.loads(pickle.dumps(enc))
    np.testing.assert_array_equal(again.transform(X).toarray(), out)
    with pytest.raises(ValueError, match="features"):
        enc.transform(X[:, :1])


# ---------------------------------------------------------------------------
# TargetEncoder


@pytest.mark.filterwarnings("ignore:`TargetEncoder.shuffle`:FutureWarning")
@pytest.mark.parametrize("target", ["binary", "continuous", "multiclass"])
@pytest.mark.parametrize("smooth", ["auto", 2.0])
def test_target_encoder_unit_weights_match_sklearn(X, target, smooth):
    rng = np.random.default_rng(1)
    y = {"binary": rng.integers(0, 2, 300), "continuous": rng.normal(5, 2, 300),
         "multiclass": rng.integers(0, 3, 300)}[target]
    ours = TargetEncoder(smooth=smooth, cv=3, shuffle=False)
    ref = SkTargetEncoder(smooth=smooth, cv=3, shuffle=False)
    np.testing.assert_allclose(ours.fit_transform(X, y), ref.fit_transform(X, y))
    assert ours.target_type_ == ref.target_type_
    np.testing.assert_allclose(ours.target_mean_, ref.target_mean_)
    for a, b in zip(ours.encodings_, ref.encodings_):
        np.testing.assert_allclose(a, b)
    np.testing.assert_allclose(ours.transform(X), ref.transform(X))
    names = ["a", "b", "c"]
    assert list(ours.get_feature_names_out(names)) == list(ref.get_feature_names_out(names))


def test_target_encoder_integer_weights_equal_repeated_rows(X):
    rng = np.random.default_rng(2)
    y = rng.normal(size=300)
    w = rng.integers(1, 4, size=300)
    weighted = TargetEncoder().fit(X, y, sample_weight=w)
    repeated = TargetEncoder().fit(np.repeat(X, w, axis=0), np.repeat(y, w))
    np.testing.assert_allclose(weighted.target_mean_, repeated.target_mean_)
    for a, b in zip(weighted.encodings_, repeated.encodings_):
        np.testing.assert_allclose(a, b)


def test_target_encoder_pre_fit_state_is_used_as_given():
    enc = TargetEncoder(categories=[np.array([1.0, 2.0])], target_type="binary",
                        pre_fit_classes=np.array([0, 1]), pre_fit_target_mean=0.4,
                        pre_fit_encodings=[np.array([0.1, 0.9])])
    X = np.array([[2.0], [1.0], [7.0]])
    out = enc.fit_transform(X, np.array([1, 1, 1]))
    np.testing.assert_allclose(out, [[0.9], [0.1], [0.4]])  # unknown: the target mean
    assert enc.target_mean_ == 0.4 and enc.classes_.tolist() == [0, 1]
    np.testing.assert_allclose(enc.transform(X), out)
    assert list(enc.get_feature_names_out(["f"])) == ["f"]


# ---------------------------------------------------------------------------
# WeightedColumnTransformer


class Recorder(TransformerMixin, BaseEstimator):
    def fit(self, X, y=None, sample_weight=None):
        self.y_, self.sample_weight_ = y, sample_weight
        return self

    def transform(self, X):
        return np.asarray(X, dtype=float) * 10


def test_column_transformer_routes_weights_and_target():
    X = np.arange(12, dtype=float).reshape(4, 3)
    y, w = np.array([0, 1, 0, 1]), np.array([1.0, 2.0, 3.0, 4.0])
    ct = WeightedColumnTransformer([("a", Recorder(), [0]), ("b", Recorder(), [2])],
                                   apply_sample_weight=["a"], sparse_threshold=0)
    out = ct.fit_transform(X, y, sample_weight=w)
    a, b = ct.named_transformers_.a, ct.named_transformers_.b
    np.testing.assert_array_equal(a.sample_weight_, w)
    assert b.sample_weight_ is None
    np.testing.assert_array_equal(a.y_, y) and np.testing.assert_array_equal(b.y_, y)
    # entries in order, then the remaining column unchanged
    np.testing.assert_array_equal(out, np.column_stack([X[:, 0] * 10, X[:, 2] * 10, X[:, 1]]))
    assert ct.output_indices_ == {"a": slice(0, 1), "b": slice(1, 2), "remainder": slice(2, 3)}
    assert ct.transformers[0][1] is not a  # fitted clones, constructed entries kept
    np.testing.assert_array_equal(ct.transform(X + 1), np.column_stack(
        [(X[:, 0] + 1) * 10, (X[:, 2] + 1) * 10, X[:, 1] + 1]))


@pytest.mark.parametrize("threshold, sparse", [(0.0, False), (0.1, False), (0.3, True)])
def test_column_transformer_matches_sklearn_layout(X, threshold, sparse):
    ct = WeightedColumnTransformer([("cat_ohe", WeightedOHE(), [0, 2])], sparse_threshold=threshold)
    ref_ct = ColumnTransformer([("cat_ohe", OneHotEncoder(), [0, 2])], remainder="passthrough",
                               sparse_threshold=threshold)
    ours, ref = ct.fit_transform(X), ref_ct.fit_transform(X)
    assert sp.issparse(ours) == sp.issparse(ref) == sparse
    dense = lambda m: m.toarray() if sp.issparse(m) else m  # noqa: E731
    np.testing.assert_array_equal(dense(ours), dense(ref))
    assert list(ct.get_feature_names_out()) == list(ref_ct.get_feature_names_out())


def test_column_transformer_empty_entry_adds_nothing(X):
    y = (X[:, 2] > 3).astype(int)
    ct = WeightedColumnTransformer([("cat_ohe", WeightedOHE(), []), ("cat_te", TargetEncoder(), [0])],
                                   apply_sample_weight=["cat_ohe", "cat_te"], sparse_threshold=0)
    out = ct.fit_transform(X, y, sample_weight=np.ones(len(X)))
    assert out.shape == (300, 3)
    assert not hasattr(ct.named_transformers_.cat_ohe, "categories_")
    assert hasattr(ct.named_transformers_.cat_te, "encodings_")
    assert set(ct.get_params(deep=True)) >= {"cat_te__cv", "apply_sample_weight"}

"""DataAutoProcessor: construction, missing and infinite values, feature and
row removal, categorical encoding and the processed outputs."""
import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

from velmora.data.quenfold import CAT_T, DataAutoProcessor
from velmora.services.common import CATEGORICAL_INFREQUENT, CategoricalEncoding as CE


def clear_config(method=CE.MIXED, num_cats=50, share=0.8, cv=None, max_categories=50,
                 min_frequency=0):
    return {CE.ENCODING_METHOD_KEY: method,
            CE.OHE: {"max_categories": max_categories, "min_frequency": min_frequency},
            CE.TE: {"cv": cv, "random_state": 0},
            CE.MIXED: {"favor_ohe_num_cats_thresh": num_cats, "favor_ohe_vol_pct_thresh": share}}


def known_config(pp, method=CE.MIXED):
    return {CE.ENCODING_METHOD_KEY: method,
            CE.OHE: {"cat_features_idxs": pp.ohe_cat_features_idxs,
                     "categories": pp.ohe_used_categories, "min_frequency": 0,
                     "handle_unknown": "ignore"},
            CE.TE: {"cv": None, "random_state": 0, "cat_features_idxs": pp.te_cat_features_idxs,
                    "categories": pp.te_used_categories, "target_type": pp.te_target_type,
                    "classes": pp.te_classes, "target_mean": pp.te_target_mean,
                    "encodings": pp.te_encodings},
            CE.MIXED: {"favor_ohe_num_cats_thresh": 50, "favor_ohe_vol_pct_thresh": 0.8}}


def batch(seed=0, n=400):
    """Two numeric columns with gaps, a 3-category and a 30-category column."""
    rng = np.random.default_rng(seed)
    X = np.column_stack([rng.normal(size=n), rng.normal(size=n),
                         rng.integers(1, 4, size=n), rng.integers(1, 31, size=n)]).astype(float)
    X[rng.random(n) < 0.1, 0] = np.nan
    X[rng.random(n) < 0.1, 1] = np.nan
    y = (rng.random(n) < 0.4).astype(float)
    return X, y


def processor(X, y=None, **kw):
    kw.setdefault("cat_encoding_config", clear_config())
    kw.setdefault("categorical_features", [2, 3])
    kw.setdefault("missing_replacement", [None] * X.shape[1])
    return DataAutoProcessor(X, y=y, **kw)


# ---------------------------------------------------------------------------
# Construction and state


def test_construction_defaults():
    X = np.arange(6, dtype=float).reshape(3, 2)
    p = DataAutoProcessor(X)
    assert p.X is X and p.X_processed is X
    assert p.feature_names == [0, 1] and p.feature_names_original is None
    assert p.feature_types == [np.dtype("float64")] * 2 == p.feature_types_original
    assert (p.n_samples, p.n_features) == (3, 2)
    assert p.removed_rows.dtype == np.int64 and p.removed_rows.size == 0
    assert p.removed_features == [] and p.n_represents_diff == {}
    assert p.cat_encoding_config == {} and p.preprocessor is None
    assert p.missing_values_params == {"features": {}} and not p.has_missing_values_params
    assert (p.drop_rows_below, p.drop_cols_above) == (0.0, 1.0)
    assert DataAutoProcessor(X, is_classification=False).n_represents_diff == 0
    assert DataAutoProcessor(X, missing_values_params={}).has_missing_values_params
    assert DataAutoProcessor(X, feature_names=[]).feature_names_original is None
    with pytest.raises(NotImplementedError):
        p.clone()


def test_frame_input_and_declared_types():
    df = pd.DataFrame({"a": [1.0, 2.0], "b": pd.Categorical(["x", "y"]), "c": [1, 2]})
    p = DataAutoProcessor(df)
    assert isinstance(p.X, np.ndarray) and p.feature_names == ["a", "b", "c"]
    assert p.feature_types == [np.dtype("float64"), CAT_T, np.dtype("int64")]
    names = ["a", "b", "c"]
    p = DataAutoProcessor(np.zeros((2, 3)), feature_names=names, categorical_features=[0, 2])
    assert p.feature_types_original == [CAT_T, float, CAT_T] == p.feature_types
    assert p.feature_names_original == names and p.feature_names_original is not names


def test_lazy_construction_then_post_init_matches_eager():
    X, y = batch(n=20)
    lazy = DataAutoProcessor(X, y=y, lazy=True)
    assert lazy.X_processed is X and not hasattr(lazy, "n_samples")
    assert lazy._post_init(X, y, categorical_features=[2]) is lazy
    eager = DataAutoProcessor(X, y=y, categorical_features=[2])
    for name in ("feature_names", "feature_types", "feature_types_original", "n_samples",
                 "n_features", "categorical_features"):
        assert getattr(lazy, name) == getattr(eager, name)


@pytest.mark.parametrize("kw, error", [
    ({"feature_names": ("a", "b")}, TypeError), ({"categorical_features": np.array([0])}, TypeError),
    ({"missing_replacement": (None,)}, TypeError), ({"cat_encoding_config": []}, TypeError),
    ({"missing_values_params": []}, TypeError), ({"drop_rows_below": "x"}, TypeError),
    ({"categorical_threshold": "x"}, TypeError),
])
def test_argument_errors(kw, error):
    with pytest.raises(error):
        DataAutoProcessor(np.zeros((2, 2)), **kw)


@pytest.mark.parametrize("X, error", [(np.zeros(3), ValueError), (np.zeros((0, 2)), ValueError),
                                      ([[1.0, 2.0]], TypeError)])
def test_bad_matrices(X, error):
    with pytest.raises(error):
        DataAutoProcessor(X)


def test_row_selection():
    X, y = batch(n=10)
    w, props = np.arange(10.0), np.arange(20.0).reshape(10, 2)
    p = DataAutoProcessor(X, y=y, weight=w, ind=np.arange(10), props=props,
                          categorical_features=[2], cat_encoding_config=clear_config())
    sub = p[2:5]
    assert sub.X.shape == (3, 4) and len(sub.y) == len(sub.weight) == len(sub.props) == 3
    assert sub.ind is None and sub.cat_encoding_config == {}
    assert sub.feature_types_original is p.feature_types_original
    one = p[3]
    assert one.X.shape == (1, 4) and one.y == y[3] and one.weight == 3.0


@pytest.mark.parametrize("method, ohe_cats, te_cats, has", [
    (CE.OHE, [[1.0]], None, True), (CE.OHE, [], [[1.0]], False), (CE.TE, None, [[1.0]], True),
    (CE.MIXED, None, [[1.0]], True), (CE.MIXED, [], None, False),
])
def test_cat_encoding_configs_has_categories(method, ohe_cats, te_cats, has):
    cfg = clear_config(method)
    cfg[CE.OHE]["categories"], cfg[CE.TE]["categories"] = ohe_cats, te_cats
    p = DataAutoProcessor(np.zeros((2, 2)), cat_encoding_config=cfg)
    m, ohe, te, mixed, has_categories = p._cat_encoding_configs()
    assert m == method and ohe is cfg[CE.OHE] and te is cfg[CE.TE] and mixed is cfg[CE.MIXED]
    assert has_categories is has


# ---------------------------------------------------------------------------
# Missing and infinite values


def test_clean_matrix_passes_through():
    X, y = np.arange(12.0).reshape(6, 2), np.array([0, 1] * 3)
    p = processor(X, y, categorical_features=[])
    assert p.handle_missing_and_categorical_encoding() is X
    assert p.X_processed is X and p.removed_features == []
    assert "removed_features" not in p.missing_values_params


@pytest.mark.parametrize("cell, filled", [((1, 0), 2.0), ((0, 0), 2.5), ((2, 1), 0.0)])
def test_infinities_warn_and_are_filled(cell, filled):
    X = np.array([[1.0, 0.0], [2.0, 0.0], [3.0, 0.0]])
    X[cell] = np.inf  # the middle, first and last cell
    p = processor(X, categorical_features=[])
    with pytest.warns(UserWarning, match="^inf values detected in X, replacing with nan$"):
        p.handle_missing_values()
    assert np.isnan(X[cell])  # the input itself now holds NaN there
    assert p.X_processed[cell] == filled and np.isfinite(p.X_processed).all()


def test_defaults_remove_empty_columns_and_key_replacements_by_batch_position():
    X = np.array([[np.nan, 1.0, 2.0, 1.0], [np.nan, np.nan, 4.0, 2.0], [np.nan, 3.0, np.nan, 1.0]])
    p = processor(X, categorical_features=[3])
    p.handle_missing_values()
    assert p.removed_features == [0] == p.missing_values_params["removed_features"]
    # keys are positions in the batch (1 and 2), not in the shrunk matrix
    assert p.missing_values_params["features"] == {1: 2.0, 2: 3.0}
    assert p.X_processed.tolist() == [[1.0, 2.0, 1.0], [2.0, 4.0, 2.0], [3.0, 3.0, 1.0]]
    assert p.categorical_features == [2] and p.feature_names == [1, 2, 3]
    assert np.isnan(p.X).sum() == 5  # X keeps its rows, columns and gaps


@pytest.mark.parametrize("above, removed", [(0.5, []), (0.49, [0])])
def test_drop_cols_above_is_strict(above, removed):
    X = np.array([[np.nan, 1.0], [np.nan, 1.0], [1.0, 1.0], [2.0, 1.0]])
    p = processor(X, categorical_features=[], drop_cols_above=above)
    p.handle_missing_values()
    assert p.removed_features == removed


def test_drop_rows_below_drops_or_fills():
    X = np.array([[np.nan, 1.0], [2.0, 1.0], [3.0, np.nan], [4.0, 1.0]])  # 2 of 8 cells missing
    y, w, ind = np.array([0, 1, 0, 1]), np.ones(4), np.arange(10, 14)
    p = processor(X, y, weight=w, ind=ind, categorical_features=[], drop_rows_below=0.25)
    p.handle_missing_values()
    assert p.removed_rows.tolist() == [0, 2] and p.X_processed.tolist() == [[2, 1], [4, 1]]
    assert len(p.y) == 4 and p.weight is w and p.ind is ind  # still hold the rows
    assert p.n_represents_diff == {0: 2}
    y2, w2, ind2 = p.get_processed_arrays()
    assert y2.tolist() == [1, 1] and w2.tolist() == [1, 1] and ind2.tolist() == [11, 13]
    p = processor(X.copy(), y, categorical_features=[], drop_rows_below=0.24)
    p.handle_missing_values()
    assert p.removed_rows.size == 0 and not np.isnan(p.X_processed).any()
    assert p.get_processed_arrays()[0] is y


def test_target_step_drops_missing_targets_everywhere():
    X = np.arange(10.0).reshape(5, 2)
    y = np.array([1, None, "np.nan", 2, None], dtype=object)
    props = np.arange(10).reshape(5, 2)
    p = processor(X, y, weight=np.arange(5.0), ind=np.arange(5), props=props,
                  categorical_features=[])
    p.handle_missing_values()
    assert p.y.tolist() == [1, 2] and p.X.tolist() == [[0, 1], [6, 7]] and p.X_processed is p.X
    assert p.weight.tolist() == [0, 3] and p.ind.tolist() == [0, 3] and p.props.shape == (2, 2)
    assert p.removed_rows.size == 0
    assert p.n_represents_diff == {None: 2, "np.nan": 1}  # several markers count without sorting


def test_targets_all_missing_or_never_missing():
    X = np.ones((3, 2))
    p = processor(X, np.array([np.nan] * 3), categorical_features=[])
    p.handle_missing_values()
    assert p.X_processed.shape == (0, 2)
    half = np.array([np.nan, 1, 2], dtype=np.float16)  # this element type is never missing
    p = processor(np.ones((3, 2)), half, categorical_features=[])
    p.handle_missing_values()
    assert len(p.y) == 3


@pytest.mark.parametrize("column, weight, entry, categorical, expected", [
    ([1, np.nan, 3], [1, 5, 3], None, False, 2.5),
    ([1, np.nan, 3], None, None, False, 2.0),
    ([2, 2, 5, np.nan], [1, 1, 3, 9], "take_most_common", True, 5.0),
    ([2, 5, np.nan], None, "take_most_common", True, 2.0),  # tie: the smaller value
    ([2, 5, np.nan], None, 7, True, 0.0),                   # a given category value: 0
    ([2, 5, np.nan], None, 7, False, 7.0),
    ([2, 5, np.nan], None, np.float64(1.5), False, 1.5),
])
def test_replacements(column, weight, entry, categorical, expected):
    X = np.column_stack([column, np.ones(len(column))]).astype(float)
    p = processor(X, weight=None if weight is None else np.array(weight, float),
                  categorical_features=[0] if categorical else [],
                  missing_replacement=[entry, None])
    p.handle_missing_values()
    assert p.X_processed[np.isnan(column), 0] == expected


@pytest.mark.parametrize("entry", ["mean", np.int64(3)])
def test_numeric_replacement_must_be_a_number(entry):
    X = np.array([[np.nan, 1.0], [1.0, 1.0], [2.0, 1.0]])
    p = processor(X, categorical_features=[], missing_replacement=[entry, None])
    with pytest.raises(ValueError, match="^Replacement for feature index 0 is not numeric.$"):
        p.handle_missing_values()


def test_without_replacement_list_gaps_are_still_filled():
    X = np.array([[np.nan, 1.0], [1.0, np.nan], [3.0, 5.0]])
    p = DataAutoProcessor(X.copy(), categorical_features=[1])
    p.handle_missing_values()
    assert p.X_processed.tolist() == [[2.0, 1.0], [1.0, 0.0], [3.0, 5.0]]
    p = DataAutoProcessor(X.copy())  # no categorical features: every column numeric
    p.handle_missing_values()
    assert p.X_processed.tolist() == [[2.0, 1.0], [1.0, 3.0], [3.0, 5.0]]


def test_calc_replacements_uses_batch_positions_before_removal():
    X = np.array([[np.nan, 1.0, 4.0], [np.nan, 3.0, 4.0], [np.nan, 1.0, np.nan]])
    p = processor(X, categorical_features=[1], calc_replacements=True,
                  missing_replacement=[None, "take_most_common", None])
    p.handle_missing_values()
    feats = p.missing_values_params["features"]
    assert np.isnan(feats[0]) and feats[1] == 1.0 and feats[2] == 4.0


def test_stored_parameters_are_applied_to_every_batch():
    X = np.array([[1.0, np.nan, 9.0], [2.0, 3.0, 9.0]])
    stored = {"features": {1: 100.0}, "removed_features": [2]}
    p = processor(X, categorical_features=[], missing_values_params=stored)
    p.handle_missing_values()
    assert p.X_processed.tolist() == [[1.0, 100.0], [2.0, 3.0]] and p.removed_features == [2]
    # no missing cell anywhere: the stored removal still applies
    p = processor(np.ones((2, 3)), categorical_features=[], missing_values_params=stored)
    p.handle_missing_values()
    assert p.X_processed.shape == (2, 2)
    assert stored == {"features": {1: 100.0}, "removed_features": [2]}


def test_take_most_common_with_stored_parameters_needs_an_entry():
    X = np.array([[np.nan, 1.0], [1.0, 1.0]])
    p = processor(X, categorical_features=[0], missing_values_params={"features": {}},
                  missing_replacement=["take_most_common", None])
    with pytest.raises(KeyError):
        p.handle_missing_values()


def test_everything_removed_or_dropped():
    p = processor(np.full((2, 2), np.nan), categorical_features=[])
    with pytest.raises(ValueError, match="^All features have been removed due to missing values.$"):
        p.handle_missing_values()
    X = np.array([[np.nan, 1.0], [1.0, np.nan]])
    p = processor(X, categorical_features=[], drop_rows_below=0.5)
    with pytest.raises(ValueError, match="^All samples have been dropped due to missing values.$"):
        p.handle_missing_values()


# ---------------------------------------------------------------------------
# Feature and row removal


@pytest.mark.parametrize("categorical, remove, expected", [
    ([0, 1, 3], [1], [0, 2]), ([1, 3, 4], [0, 2], [0, 1, 2]), (None, [0], None),
])
def test_remove_features_renumbers(categorical, remove, expected):
    X = np.zeros((2, 5))
    p = processor(X, categorical_features=categorical, feature_names=list("abcde"),
                  missing_replacement=[0, 1, 2, 3, 4])
    p._remove_features(remove)
    assert p.categorical_features == expected and p.X_processed.shape == (2, 5 - len(remove))
    kept = [i for i in range(5) if i not in remove]
    assert p.feature_names == [list("abcde")[i] for i in kept] and p.missing_replacement == kept


@pytest.mark.parametrize("method, side", [(CE.OHE, CE.OHE), (CE.TE, CE.TE)])
def test_remove_features_drops_known_categories_of_removed_columns(method, side):
    cfg = clear_config(method)
    cfg[side].update({"cat_features_idxs": [3, 5], "categories": [["c3"], ["c5"]],
                      "encodings": [["e3"], ["e5"]]})
    other = CE.TE if side == CE.OHE else CE.OHE
    cfg[other].update({"cat_features_idxs": [], "categories": []})
    p = processor(np.zeros((2, 6)), categorical_features=[3, 5], cat_encoding_config=cfg)
    p._remove_features([0, 5])
    assert cfg[side]["cat_features_idxs"] == [3] and cfg[side]["categories"] == [["c3"]]
    if side == CE.TE:
        assert cfg[side]["encodings"] == [["e3"]]
    else:
        assert cfg[side]["encodings"] == [["e3"], ["e5"]]  # one-hot has no encodings


def test_n_represents_diff_accumulates_positive_counts():
    p = processor(np.zeros((5, 2)), np.array(["a", "b", "a", "c", "b"], dtype=object),
                  categorical_features=[])
    p._update_n_represents_diff([0, 2, 3])
    assert p.n_represents_diff == {"a": 2, "c": 1}
    p._update_n_represents_diff(np.array([0, 1]))
    assert p.n_represents_diff == {"a": 3, "c": 1, "b": 1}
    r = processor(np.zeros((5, 2)), np.arange(5.0), categorical_features=[], is_classification=False)
    r._update_n_represents_diff([0, 2, 3])
    r.drop_indices(np.array([1]))
    assert r.n_represents_diff == 4 and r.X_processed.shape == (4, 2)


def test_drop_rows_and_cut_arrays_without_target():
    p = processor(np.zeros((4, 2)), categorical_features=[], ind=np.arange(4))
    p.drop_indices(np.array([0]))
    assert p.X_processed.shape == (3, 2) and p.n_represents_diff == {}
    p._update_w_ind_props([1, 2])
    assert p.weight is None and p.ind.tolist() == [0, 3]
    assert not processor(np.zeros((2, 2)), np.array([]), categorical_features=[])._is_y_provided()


# ---------------------------------------------------------------------------
# Categorical encoding


def test_no_categorical_column_returns_the_matrix():
    X, y = np.arange(8.0).reshape(4, 2), np.array([0, 1, 0, 1])
    p = processor(X, y, categorical_features=[])
    assert p.handle_categorical_encoding() is X
    assert p.preprocessor is None and p.cat_features_idxs_ohe == [] == p.cat_features_idxs_te
    assert p._transformer_ohe() is None and p._transformer_te() is None


@pytest.mark.parametrize("method, names", [
    (CE.OHE, ["cat_ohe"]), (CE.TE, ["cat_te"]), (CE.MIXED, ["cat_ohe", "cat_te"]),
])
def test_entries_and_sample_weights_per_method(method, names):
    X, y = batch()
    p = processor(X, y, weight=np.ones(len(X)), cat_encoding_config=clear_config(method, num_cats=5))
    out = p.handle_missing_and_categorical_encoding(sparse_threshold=0)
    assert [t[0] for t in p.preprocessor.transformers] == names
    assert p.preprocessor.apply_sample_weight == names
    assert isinstance(out, np.ndarray) and not np.isnan(out).any()
    n_ohe = {CE.OHE: 33, CE.TE: 0, CE.MIXED: 3}[method]
    n_te = {CE.OHE: 0, CE.TE: 2, CE.MIXED: 1}[method]
    assert out.shape == (len(X), n_ohe + n_te + 2)


def test_mixed_predict_context_leaves_one_hot_columns_unencoded():
    X, y = batch()
    p = processor(X, y, cat_encoding_config=clear_config(num_cats=5))
    p.handle_missing_values()
    out = p.handle_categorical_encoding(sparse_threshold=0, predict_context=True)
    assert [t[0] for t in p.preprocessor.transformers] == ["cat_te"]
    assert out.shape == (len(X), 4)
    np.testing.assert_array_equal(out[:, 3], X[:, 2])  # after the target-encoded column


@pytest.mark.filterwarnings("ignore:The least populated class:UserWarning")
@pytest.mark.parametrize("n, ones, cv, folds", [
    (500, 40, 5, 5), (200, 3, 5, 3), (200, 1, 5, 2), (200, 100, None, 5), (200, 100, 50, 50),
])
def test_target_encoding_folds(n, ones, cv, folds):
    X = np.column_stack([np.arange(n) % 2, np.zeros(n)]).astype(float)
    y = np.r_[np.ones(ones), np.zeros(n - ones)]
    p = processor(X, y, categorical_features=[0], cat_encoding_config=clear_config(CE.TE, cv=cv))
    p.handle_categorical_encoding()
    assert p.preprocessor.transformers[0][1].cv == folds


def test_sparse_threshold_decides_the_output_kind():
    X, y = batch()
    X[:, 1] = np.nan_to_num(X[:, 1])
    X[:, 0] = np.nan_to_num(X[:, 0])
    p = processor(X, y, cat_encoding_config=clear_config(CE.OHE))
    assert sp.issparse(p.handle_missing_and_categorical_encoding(sparse_threshold=0.5))
    p = processor(X, y, cat_encoding_config=clear_config(CE.OHE))
    assert isinstance(p.handle_missing_and_categorical_encoding(sparse_threshold=0), np.ndarray)


def test_weights_reach_the_encoders():
    X = np.column_stack([np.repeat([1.0, 2.0, 3.0], [4, 4, 2]), np.zeros(10)])
    w = np.r_[np.full(4, 0.01), np.ones(6)]
    cfg = clear_config(CE.OHE, min_frequency=1)
    p = processor(X, np.r_[np.zeros(5), np.ones(5)], weight=w, categorical_features=[0],
                  cat_encoding_config=cfg)
    p.handle_missing_and_categorical_encoding()
    np.testing.assert_array_equal(p._transformer_ohe().infrequent_categories_[0], [1.0])


def test_known_categories_refuse_weights():
    X, y = batch()
    p1 = processor(X.copy(), y)
    p1.handle_missing_and_categorical_encoding()
    cfg = known_config(p1.get_auto_preprocessing_params_values())
    p = processor(X.copy(), y, weight=np.ones(len(X)), cat_encoding_config=cfg)
    with pytest.raises(ValueError, match=r"^Unexpected weight in prediction/refine/resample context\(s\).$"):
        p.handle_categorical_encoding()
    assert p.cat_features_idxs_ohe is None
    p = processor(X.copy(), y, weight=np.array([]), cat_encoding_config=cfg)
    p.handle_missing_and_categorical_encoding()


def test_fit_then_known_categories_encode_new_rows_like_the_fit():
    X1, y1 = batch(1)
    X1[:, 0] = np.nan  # removed on the fit: every later batch drops it too
    p1 = processor(X1, y1, cat_encoding_config=clear_config(num_cats=10))
    p1.handle_missing_and_categorical_encoding(sparse_threshold=0)
    pp = p1.get_auto_preprocessing_params_values()
    assert pp.missing_values_params["removed_features"] == [0]
    assert (pp.ohe_cat_features_idxs, pp.te_cat_features_idxs) == ([2], [3])  # batch positions
    assert set(pp.missing_values_params["features"]) == {1}
    X2, y2 = batch(2)
    p2 = processor(X2.copy(), y2, cat_encoding_config=known_config(pp),
                   missing_values_params=pp.missing_values_params)
    out = p2.handle_missing_and_categorical_encoding(sparse_threshold=0)
    assert p2.removed_features == [0] and p2.cat_features_idxs_te == [3]
    filled = X2[:, 1:].copy()
    filled[np.isnan(filled[:, 0]), 0] = pp.missing_values_params["features"][1]
    np.testing.assert_allclose(out, p1.preprocessor.transform(filled))


def test_known_categories_transform_matches_the_sklearn_pipeline():
    from sklearn.compose import ColumnTransformer
    from sklearn.impute import SimpleImputer
    from sklearn.preprocessing import OneHotEncoder, TargetEncoder

    (X1, y1), (X2, y2) = batch(3, 600), batch(4, 600)
    X1[5, 1] = np.inf
    p1 = processor(X1.copy(), y1, cat_encoding_config=clear_config(num_cats=10))
    with pytest.warns(UserWarning, match="inf values"):
        p1.handle_missing_and_categorical_encoding()
    pp = p1.get_auto_preprocessing_params_values()
    p2 = processor(X2.copy(), y2, cat_encoding_config=known_config(pp),
                   missing_values_params=pp.missing_values_params)
    ours = p2.handle_missing_and_categorical_encoding(sparse_threshold=0)
    ref = ColumnTransformer([("cat_ohe", OneHotEncoder(handle_unknown="ignore"), [2]),
                             ("cat_te", TargetEncoder(), [3]),
                             ("num", SimpleImputer(), [0, 1])], sparse_threshold=0)
    fit = X1.copy()
    fit[np.isinf(fit)] = np.nan
    ref.fit(fit, y1)
    np.testing.assert_allclose(ours, ref.transform(X2))


def test_unsupported_or_missing_method():
    p = DataAutoProcessor(np.zeros((2, 2)), categorical_features=[0])
    with pytest.raises(ValueError, match="cannot be None"):
        p.handle_missing_and_categorical_encoding()
    p = DataAutoProcessor(np.zeros((2, 2)), categorical_features=[0],
                          cat_encoding_config={CE.ENCODING_METHOD_KEY: "zz"})
    with pytest.raises(ValueError, match="^Unsupported categorical encoding method 'zz'$"):
        p.handle_categorical_encoding()


# ---------------------------------------------------------------------------
# Generated names and learned parameters


def color_processor(codes, categories, **kw):
    X = np.column_stack([np.arange(len(codes)), codes, np.ones(len(codes))]).astype(float)
    cfg = clear_config(CE.OHE)
    cfg[CE.OHE] = {"cat_features_idxs": [1], "categories": [categories], "min_frequency": 0,
                   "handle_unknown": "ignore"}
    cfg[CE.TE] = {"cv": None, "cat_features_idxs": []}
    p = processor(X, categorical_features=[1], cat_encoding_config=cfg, **kw)
    p.handle_missing_and_categorical_encoding()
    return p


def test_generated_names_with_known_categories():
    names = ["age", "color", "size"]
    p = color_processor([1, 2, -1], [1.0, 2.0, -1.0], feature_names=names)
    assert p.get_generated_feature_names(-1, {"1": {1: "red", 2: "blue"}}) == \
        ["color_red", "color_blue", "color_infrequent", "age", "size"]
    # code 0 reads as "nan", as does a code without a label; only the last part is replaced
    p = color_processor([0, 1, 9], [0.0, 1.0, 9.0], feature_names=["age", "v1.0", "size"])
    assert p.get_generated_feature_names(-1, {"1": {0: "zero", 1: "red"}})[:3] == \
        ["v1.0_nan", "v1.0_red", "v1.0_nan"]
    # without names from the caller the positions serve as names
    p = color_processor([1, 2], [1.0, 2.0])
    assert p.get_generated_feature_names(-1, {"1": {1: "a", 2: "b"}}) == ["1_a", "1_b", "0", "2"]


def test_generated_names_and_parameters_of_a_first_fit():
    X = np.column_stack([np.arange(12.0), np.repeat([1.0, 2.0, 3.0], 4),
                         np.arange(12) % 2]).astype(float)
    y = np.arange(12) % 2
    # one category may be counted and must cover half the rows: only "t" does
    p = processor(X, y, categorical_features=[1, 2], feature_names=["n", "c", "t"],
                  cat_encoding_config=clear_config(CE.MIXED, num_cats=1, share=0.5,
                                                   min_frequency=2))
    p.handle_missing_and_categorical_encoding()
    assert (p.cat_features_idxs_ohe, p.cat_features_idxs_te) == ([2], [1])
    names = p.get_generated_feature_names(-1, {"2": {0: "even", 1: "odd"}})
    assert names == ["t_nan", "t_odd", "c", "n"]
    pp = p.get_auto_preprocessing_params_values()
    assert pp.ohe_cat_features_idxs == [2] and pp.te_cat_features_idxs == [1]
    np.testing.assert_array_equal(pp.ohe_used_categories[0], [0.0, 1.0])
    te = p._transformer_te()
    assert pp.te_used_categories is te.categories_ and pp.te_encodings is te.encodings_
    assert pp.te_target_type == "binary" and pp.te_classes is te.classes_


def test_learned_categories_with_infrequent_marker():
    X = np.column_stack([np.repeat([1.0, 2.0, 3.0], [6, 5, 1]), np.zeros(12)])
    p = processor(X, np.arange(12) % 2, categorical_features=[0],
                  cat_encoding_config=clear_config(CE.OHE, min_frequency=2))
    p.handle_missing_and_categorical_encoding()
    cats = p.get_auto_preprocessing_params_values().ohe_used_categories[0]
    assert cats.dtype == object and list(cats) == [1.0, 2.0, CATEGORICAL_INFREQUENT]
    names = p.get_generated_feature_names(-1, {"0": {1: "x", 2: "y"}})
    assert names == ["0_x", "0_y", "0_infrequent", "1"]


def test_outputs_without_categorical_features():
    names = ["a", "b"]
    p = processor(np.zeros((3, 2)), categorical_features=[], feature_names=names)
    p.handle_missing_and_categorical_encoding()
    assert p.get_generated_feature_names(-1, {}) is p.feature_names
    pp = p.get_auto_preprocessing_params_values()
    assert pp.missing_values_params is p.missing_values_params and pp.ohe_used_categories == []


def test_multiclass_target_encoding_names_are_unsupported():
    X = np.column_stack([np.arange(30) % 3, np.zeros(30)]).astype(float)
    p = processor(X, np.arange(30) % 3, categorical_features=[0],
                  cat_encoding_config=clear_config(CE.TE))
    p.handle_missing_and_categorical_encoding()
    with pytest.raises(NotImplementedError, match="Unsupported Target Encoding for non-binary"):
        p.get_generated_feature_names(-1, {})


def test_regression_target_of_whole_numbers_is_encoded_as_continuous():
    # Counts or whole prices are no classes: the folds must not be stratified on them.
    rng = np.random.default_rng(0)
    X = np.column_stack([rng.normal(size=20), rng.integers(1, 4, size=20)]).astype(float)
    y = np.arange(20.0)
    p = processor(X, y, is_classification=False, categorical_features=[1],
                  missing_replacement=[None, None], cat_encoding_config=clear_config(CE.TE))
    out = p.handle_missing_and_categorical_encoding()
    assert out.shape == (20, 2)
    te = {name: t for name, t, _ in p.preprocessor.transformers_}["cat_te"]
    assert te.target_type_ == "continuous"


# ---------------------------------------------------------------------------
# Rows the processor would hand back unchanged


def _changes_rows(X, y, w, categorical, config):
    """Whether a real processor run changes anything about the rows (or fails)."""
    import warnings
    from velmora.data.quenfold import DataAutoProcessor as DAP
    d = X.shape[1]
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            p = DAP(X, y=y, weight=w, categorical_features=categorical,
                    feature_names=[f"f{j}" for j in range(d)], cat_encoding_config=config,
                    missing_replacement=[None] * d, drop_rows_below=0.0, drop_cols_above=1.0)
            Xp = p.handle_missing_and_categorical_encoding()
    except Exception:  # noqa: BLE001 - a refusal or a warning is a change
        return True
    yp, wp, _ = p.get_processed_arrays()
    same = (Xp is X and yp is y and wp is w and len(p.removed_rows) == 0
            and list(p.removed_features) == [] and not p.n_represents_diff)
    return not same


def _rows(kind):
    rng = np.random.default_rng(3)
    X = rng.normal(size=(40, 3))
    y = (rng.random(40) < 0.3).astype(np.int64)
    cfg = clear_config()
    cat = []
    if kind == "float32":
        X = X.astype(np.float32)
    elif kind == "fortran":
        X = np.asfortranarray(X)
    elif kind == "nan cell":
        X[5, 1] = np.nan
    elif kind == "inf cell":
        X[39, 2] = -np.inf
    elif kind == "categorical":
        X[:, 1] = rng.integers(0, 3, 40)
        cat = [1]
    elif kind == "float target":
        y = y.astype(float)
    elif kind == "nan target":
        y = y.astype(float)
        y[7] = np.nan
    elif kind == "known categories":
        cfg[CE.OHE]["categories"] = [[0.0, 1.0]]
        cfg[CE.OHE]["cat_features_idxs"] = [1]
    elif kind == "object":
        X = X.astype(object)
    elif kind == "bad method":
        cfg[CE.ENCODING_METHOD_KEY] = "nope"
    return X, y, cat, cfg


@pytest.mark.parametrize("kind, unchanged", [
    ("clean", True), ("float32", True), ("fortran", True), ("float target", True),
    ("nan cell", False), ("inf cell", False), ("categorical", False), ("nan target", False),
    ("known categories", False), ("object", False), ("bad method", False)])
def test_passes_unchanged_agrees_with_a_processor_run(kind, unchanged):
    from velmora.data.quenfold import _passes_unchanged
    X, y, cat, cfg = _rows(kind)
    w = np.linspace(0.5, 1.5, len(X))
    got = _passes_unchanged(X, y, cat, cfg, [None] * X.shape[1], 0.0, 1.0)
    assert got is unchanged
    # A yes is always the processor's own answer; a no is too, except for
    # inputs the check leaves to the processor without looking (object cells).
    changes = _changes_rows(X, y, w, cat, cfg)
    if got or kind != "object":
        assert changes is not got

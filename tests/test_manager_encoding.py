"""Categorical coding of the data manager: encoding method and encoder
configuration, category dictionaries and coding, code-list expansion and
compression, decoding, and dataset / data-frame conversions."""
import math
import warnings

import numpy as np
import pandas as pd
import pytest

from velmora.data.common import (
    Column, DataParams, DataSchema, DatasetSchema, Dataset, DMSchema, FeatureField, TargetField,
)
from velmora.data.manager import DataManagerBase, DataManagerMem
from velmora.services.common import CATEGORICAL_INFREQUENT, CategoricalEncoding, PreprocessingParams

OHE, TE, MIXED = CategoricalEncoding.OHE, CategoricalEncoding.TE, CategoricalEncoding.MIXED
NAN, INF = float("nan"), float("inf")


def make_dm(n_features=2, cls=DataManagerBase, **params):
    features = [FeatureField(f"f{i}") for i in range(n_features)]
    return cls(DMSchema(data_params=DataParams(features=features, **params)))


def same(a, b):
    """Cell-wise equality with NaN equal to NaN; booleans and texts only equal their kind."""
    def kind(v):
        return isinstance(v, (bool, np.bool_)), isinstance(v, str)

    def isnan(v):
        return isinstance(v, (float, np.floating)) and math.isnan(v)

    a, b = list(a), list(b)
    return len(a) == len(b) and all(
        (isnan(x) and isnan(y)) or (not isnan(x) and x == y and kind(x) == kind(y))
        for x, y in zip(a, b)
    )


def base_mapping(**cats):
    m = {"nan": NAN, "inf": INF, "-inf": -INF}
    m.update(cats)
    return m


def assert_mapping(actual, expected):
    assert list(actual) == list(expected)
    assert same(actual.values(), expected.values())


# ---------------------------------------------------------------------------
# Encoding method and encoder configuration


@pytest.mark.parametrize(
    "supervised, classification, n_classes, given, expected, warning",
    [
        (False, True, 2, TE, OHE, "supported only for binary classification"),
        (False, False, None, None, OHE, None),
        (True, False, None, None, OHE, None),  # regression
        (True, True, 2, None, MIXED, None),
        (True, True, 2, TE, TE, None),
        (True, True, 3, MIXED, OHE, "'mixed' supported only for binary classification - "
                                    "defaulting to 'ohe'"),
        (True, True, 1, None, OHE, None),
        (True, True, None, OHE, OHE, "n_classes is None while expected to have a value, "
                                     "defaulting to the 'ohe' encoding."),
        (True, True, 0, TE, OHE, "Unexpected value n_classes=0, defaulting to the 'ohe' "
                                 "encoding."),
        (True, True, 2, "foo", MIXED, "Categorical encoding method 'foo' unsupported - "
                                      "resorting to the default resolution method."),
    ],
)
def test_set_cat_encoding_method(supervised, classification, n_classes, given, expected,
                                 warning):
    dm = make_dm(is_classification=classification, n_classes=n_classes,
                 cat_encoding_method=given)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert dm.set_cat_encoding_method(supervised) is None
    assert dm.data_params.cat_encoding_method == expected
    messages = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
    if warning is None:
        assert messages == []
    else:
        assert len(messages) == 1 and warning in messages[0]


def test_cat_encoding_configs():
    dm = make_dm(cat_encoding_method=TE, ohe_max_categories=7, ohe_min_frequency=0.1, te_cv=3,
                 te_random_state=5, favor_ohe_num_cats_thresh=9, favor_ohe_vol_pct_thresh=0.5)
    key = CategoricalEncoding.ENCODING_METHOD_KEY
    mixed = {"favor_ohe_num_cats_thresh": 9, "favor_ohe_vol_pct_thresh": 0.5}
    clear = dm.cat_encoding_config_clear()
    assert list(clear) == [key, OHE, TE, MIXED]
    assert clear == {key: TE, OHE: {"max_categories": 7, "min_frequency": 0.1},
                     TE: {"cv": 3, "random_state": 5}, MIXED: mixed}
    assert dm.cat_encoding_config_clear() is not clear

    pp = PreprocessingParams(ohe_cat_features_idxs=[0], te_cat_features_idxs=[1],
                             te_target_type="binary", te_classes=[0, 1], te_target_mean=0.5,
                             te_encodings=["e"])
    ohe_cats, te_cats = [np.array([1, 2])], [np.array([3])]
    cfg = dm.cat_encoding_config_with_categories(pp, ohe_cats, te_cats)
    assert list(cfg[OHE]) == ["cat_features_idxs", "categories", "min_frequency", "handle_unknown"]
    assert cfg[OHE]["categories"] is ohe_cats and cfg[TE]["categories"] is te_cats
    assert cfg[OHE]["min_frequency"] == 0 and cfg[OHE]["handle_unknown"] == "ignore"
    assert list(cfg[TE]) == ["cv", "random_state", "cat_features_idxs", "categories",
                             "target_type", "classes", "target_mean", "encodings"]
    assert (cfg[key], cfg[TE]["cv"], cfg[TE]["target_type"], cfg[MIXED]) == (TE, 3, "binary", mixed)


@pytest.mark.parametrize("stored, expected", [(None, False), ([], False), ([2], True)])
def test_has_categorical_features(stored, expected):
    dm = make_dm()
    dm.data_params_internal.categorical_features_ = stored
    assert dm.has_categorical_features() is expected


def obj(*rows):
    return np.array(rows, dtype=object)


@pytest.mark.parametrize(
    "stored, X, error",
    [
        (None, np.zeros((3, 2)), None),
        ([1], obj([1.0, "a"], [2.0, "b"]), None),
        # a column that starts with gaps is typed by its first real cell
        ([1], obj([1.0, None], [2.0, NAN], [3.0, "b"]), None),
        ([0, 1], obj([1.0, "a"], [2.0, "b"]), "Categorical features are not the same"),
        (None, np.zeros((3, 3)), r"Number of features in the dataset \(3\) is not the same as "
                                 r"in the provided `data_params` \(2\)"),
        ([0], np.zeros((3, 3)), "Categorical features are not the same"),
        # frames are typed by the frame rule: a category column with numeric categories
        ([0], pd.DataFrame({"a": pd.Categorical([1, 2, 1]), "b": [1.0, 2.0, 3.0]}), None),
    ],
)
def test_check_feature_types(stored, X, error):
    dm = make_dm(detect_categorical=True)
    dm.data_params_internal.categorical_features_ = stored
    if error is None:
        assert dm._check_feature_types(X) is None
    else:
        with pytest.raises(ValueError, match=error):
            dm._check_feature_types(X)
    assert dm.data_params_internal.categorical_features_ == (stored or [])


# ---------------------------------------------------------------------------
# Category dictionaries and coding


@pytest.fixture
def dm1():
    dm = make_dm(n_features=2)
    dm.data_params_internal.categorical_features_ = [0]
    return dm


@pytest.mark.parametrize(
    "replacement, mapping, codes",
    [
        (None, base_mapping(b=1, a=2), [1, 2, 1, NAN, INF]),
        ("a", base_mapping(a=0, b=1), [1, 0, 1, NAN, INF]),
        ("take_most_common", base_mapping(b=1, a=2), [1, 2, 1, NAN, INF]),  # a directive
    ],
)
def test_first_batch(dm1, replacement, mapping, codes):
    dm1.data_params_internal.aggregated_missing_replacements = [replacement, None]
    X = obj(["b", 1.0], ["a", 2.0], ["b", 3.0], [NAN, 4.0], [INF, 5.0])
    assert dm1._encode_categorical_data(X) is X
    assert list(dm1.data_params_internal.used_categories_) == ["0"]
    assert_mapping(dm1.data_params_internal.used_categories_["0"], mapping)
    assert same(X[:, 0], [float(c) for c in codes])
    assert same(X[:, 1], [1.0, 2.0, 3.0, 4.0, 5.0])


@pytest.mark.parametrize(
    "stored, batch, new_codes",
    [
        (base_mapping(b=1, a=2), ["c", "a"], {"c": 6}),
        (base_mapping(b=1, a=2), ["d", "c", "d", None], {"d": 6, "c": 7}),
        # codes already above the entry count: new codes go above them
        (base_mapping(a=1, b=9), ["c"], {"c": 10}),
        (base_mapping(b=1), [None, NAN], {}),
    ],
)
def test_later_batch(dm1, stored, batch, new_codes):
    dpi = dm1.data_params_internal
    dpi.used_categories_ = {"0": dict(stored)}
    X = obj(*[[v, 0.0] for v in batch])
    dm1._encode_categorical_data(X)
    assert_mapping(dpi.used_categories_["0"], {**stored, **new_codes})
    expected = [float(new_codes.get(v, stored.get(v, NAN))) if isinstance(v, str) else NAN
                for v in batch]
    assert same(X[:, 0], expected)


def test_categories_are_text_forms(dm1):
    X = obj([1, 0.0], ["1", 0.0], [1.0, 0.0], [None, 0.0], ["x", 0.0])
    dm1._encode_categorical_data(X)
    # 1 and "1" share a code; 1.0 has its own text and code; None is missing
    assert_mapping(dm1.data_params_internal.used_categories_["0"],
                   base_mapping(**{"1": 1, "1.0": 2, "x": 3}))
    assert same(X[:, 0], [1, 1, 2, NAN, 3])


def test_numeric_array_column_coded_by_text():
    dm = make_dm(n_features=2)
    dm.data_params_internal.categorical_features_ = [1]
    X = np.array([[0.0, 2.5], [0.0, -0.0], [0.0, 2.5], [0.0, NAN], [0.0, 0.0]])
    dm._encode_categorical_data(X)
    assert_mapping(dm.data_params_internal.used_categories_["1"],
                   base_mapping(**{"2.5": 1, "-0.0": 2, "0.0": 3}))
    assert same(X[:, 1], [1.0, 2.0, 1.0, NAN, 3.0])


@pytest.mark.parametrize("stored", [None, []])
def test_nothing_to_encode(stored):
    dm = make_dm()
    dm.data_params_internal.categorical_features_ = stored
    X = obj(["a", "b"])
    assert dm._encode_categorical_data(X) is X
    assert dm._encode_categorical_data(None) is None
    assert X.tolist() == [["a", "b"]] and dm.data_params_internal.used_categories_ is None


def test_encode_frame(dm1):
    dm1.data_params_internal.categorical_features_ = [0, 1]
    df = pd.DataFrame({"a": ["x", "y", None], "b": pd.Categorical([3, 1, 3])})
    assert dm1._encode_categorical_data(df) is df
    assert same(df["a"], [1.0, 2.0, NAN]) and df["b"].tolist() == [1, 2, 1]
    assert_mapping(dm1.data_params_internal.used_categories_["1"], base_mapping(**{"3": 1, "1": 2}))

    class Frame(pd.DataFrame):
        pass

    with pytest.raises(pd.errors.InvalidIndexError):  # a frame subclass is indexed like an array
        dm1._encode_categorical_data(Frame({"a": ["x"], "b": [1]}))


def test_encode_y():
    dm = make_dm()
    dm.data_params.target = TargetField("y")
    y = obj("x", 7, "x")
    assert dm._encode_categorical_y(y) is y
    assert dm.data_params.target.dtype is None

    dm.data_params_internal.y_mixed_types = True
    codes = dm._encode_categorical_y(y)
    assert codes.tolist() == [1, 2, 1] and codes.dtype == np.int64
    assert_mapping(dm.data_params_internal.used_categories_["y"], base_mapping(x=1, **{"7": 2}))
    assert dm.data_params.target.dtype is int
    # a missing target cell is coded as missing rather than failing the lookup
    assert same(dm._encode_categorical_y(obj("x", None, "z")), [1.0, NAN, 6.0])


def test_update_used_categories_direct(dm1):
    dm1._update_used_categories(3, pd.Series(["q", "r", "q"]), None)
    dm1._update_used_categories("y", np.array(["u"], dtype=object), None)
    used = dm1.data_params_internal.used_categories_
    assert list(used) == ["3", "y"]
    assert_mapping(used["3"], base_mapping(q=1, r=2))
    with pytest.raises(IndexError):  # replacement container without the position
        dm1._update_used_categories(5, np.array(["a"], dtype=object), [None])


# ---------------------------------------------------------------------------
# Code lists: expansion and compression


@pytest.fixture
def dm_example():
    """Categorical features 2 and 5; feature 2 holds red 1, blue 2, green 3."""
    dm = make_dm(n_features=6)
    dpi = dm.data_params_internal
    dpi.categorical_features_ = [2, 5]
    dpi.used_categories_ = {
        "2": base_mapping(red=1, blue=2, green=3),
        "5": base_mapping(x=1),
        "y": base_mapping(t=1),
    }
    return dm  # infrequent_encoding == 12


def test_expand_worked_example(dm_example):
    cats = [np.array([0, 1, 3, CATEGORICAL_INFREQUENT], dtype=object)]
    out = dm_example.expand_encoded_used_categories(cats, [2], include_mapping=True)
    assert out == {
        "order": {2: ["nan", "red", "green", CATEGORICAL_INFREQUENT]},
        "mapping": {2: {"nan": 0, "red": 1, "green": 3, CATEGORICAL_INFREQUENT: 12}},
    }
    kept = dm_example.expand_encoded_used_categories(cats, [2], keep_encoded=True)
    assert kept == {"order": {2: ["nan", 1, 3, CATEGORICAL_INFREQUENT]}}


def test_expand_pairs_by_stored_order_and_unknown_codes(dm_example):
    dm_example.data_params_internal.used_categories_["2"]["filled"] = 0
    out = dm_example.expand_encoded_used_categories(
        [np.array([0.0, 2.0]), np.array([1, 7])], [5, 2], include_mapping=True)
    assert out["order"] == {2: ["filled", "blue"], 5: ["x", None]}
    assert out["mapping"][5] == {"x": 1, None: 7}


@pytest.mark.parametrize(
    "categories, idxs, error, match",
    [
        ((np.array([1]),), [2], TypeError, "Argument 'categories' has incorrect type"),
        (np.array([[1]]), [2], TypeError, "expected list, got numpy.ndarray"),
        (None, [2], TypeError, "categories"),
        ([np.array([1])], (2,), TypeError, "Argument 'cat_features_idxs'"),
        ([np.array([1]), np.array([1])], [2], ValueError,
         "Found different lengths between internal categorical features andprovided ones: "
         "internal: 1, provided: 2"),
    ],
)
def test_expand_refuses(dm_example, categories, idxs, error, match):
    with pytest.raises(error, match=match):
        dm_example.expand_encoded_used_categories(categories, idxs)


def test_expand_dictionary_lookups(dm_example):
    dpi = dm_example.data_params_internal
    dpi.used_categories_ = None
    assert dm_example.expand_encoded_used_categories([[4]], [2], keep_encoded=True) == {
        "order": {2: [4]}}
    dpi.used_categories_ = {"y": base_mapping(t=1)}
    with pytest.raises(KeyError, match="'2'"):
        dm_example.expand_encoded_used_categories([[4]], [2])


@pytest.mark.parametrize(
    "encode_infrequent, expected",
    [(False, [0, 1, 3, "infrequent"]), (True, [0, 1, 3, 12])],
)
def test_compress(encode_infrequent, expected):
    cats = {7: {"nan": 0, "red": 1, "green": 3, "infrequent": 12}, 8: {"a": 1}}
    out = DataManagerBase.compress_encoded_used_categories(cats, encode_infrequent)
    assert [a.dtype for a in out] == [object, object]
    assert out[0].tolist() == expected and out[1].tolist() == [1]
    assert DataManagerBase.compress_encoded_used_categories({}) == []
    with pytest.raises(TypeError, match="Argument 'categories'"):
        DataManagerBase.compress_encoded_used_categories([{"a": 1}])


def test_expand_then_compress_roundtrip(dm_example):
    cats = [np.array([0, 1, 3, CATEGORICAL_INFREQUENT], dtype=object)]
    mapping = dm_example.expand_encoded_used_categories(cats, [2], include_mapping=True)["mapping"]
    out = dm_example.compress_encoded_used_categories(mapping)
    assert out[0].tolist() == [0, 1, 3, "infrequent"]


# ---------------------------------------------------------------------------
# Decoding


@pytest.fixture
def dm_coded():
    dm = make_dm(n_features=3)
    dpi = dm.data_params_internal
    dpi.categorical_features_ = [1]
    dpi.used_categories_ = {"1": base_mapping(red=0, blue=1, green=2)}
    return dm


def test_convert_nothing_to_decode():
    dm = make_dm()
    X = np.arange(4.0).reshape(2, 2)
    assert dm.convert_encoded_data_to_user(X) is X


@pytest.mark.parametrize(
    "codes, expected",
    [
        ([1, 2, 0, NAN], ["blue", "green", NAN, NAN]),
        ([INF, -INF, 1], ["inf", "-inf", "blue"]),  # non-finite codes looked up directly
        ([NAN, 0], [NAN, NAN]),
    ],
)
def test_convert_categorical(dm_coded, codes, expected):
    X = np.column_stack([np.arange(len(codes), dtype=float), codes, np.ones(len(codes))])
    out = dm_coded.convert_encoded_data_to_user(X)
    assert out.shape == X.shape
    assert same(out[:, 1], expected)
    assert same(out[:, 0], list(np.arange(len(codes), dtype=float)))


@pytest.mark.parametrize("cat", [True, False])
def test_convert_bool_features_keep_missing(dm_coded, cat):
    dpi = dm_coded.data_params_internal
    dpi.bool_features_ = [2]
    if not cat:
        dpi.categorical_features_, dpi.used_categories_ = None, None
    X = np.array([[5.0, 1, 0], [6.0, 2, 1], [7.0, 1, NAN]])
    out = dm_coded.convert_encoded_data_to_user(X)
    assert out.dtype == object
    assert same(out[:, 2], [False, True, NAN])
    assert same(out[:, 1], ["blue", "green", "blue"] if cat else [1.0, 2.0, 1.0])


@pytest.mark.parametrize(
    "codes, error",
    [([1, 9], KeyError), ([1, 2.0 ** 70], KeyError)],
)
def test_convert_unknown_code(dm_coded, codes, error):
    X = np.column_stack([np.zeros(len(codes)), codes, np.zeros(len(codes))])
    with pytest.raises(error):
        dm_coded.convert_encoded_data_to_user(X)


def test_decode_df_in_place_and_twice(dm_coded):
    df = pd.DataFrame(np.array([[0.0, 1.0, 0.0], [0.0, 2.0, 0.0]]))
    assert dm_coded._decode_categorical_df(df) is df
    assert df[1].tolist() == ["blue", "green"]
    with pytest.raises(ValueError):
        dm_coded._decode_categorical_df(df)
    named = pd.DataFrame({"a": [1.0]})
    with pytest.raises(KeyError):
        dm_coded._decode_categorical_df(named)
    dm_coded.data_params_internal.used_categories_ = {"y": base_mapping(t=1)}
    untouched = pd.DataFrame(np.ones((2, 3)))
    assert dm_coded._decode_categorical_df(untouched)[1].tolist() == [1.0, 1.0]


def test_decode_dataset(dm_coded):
    y, props = np.array([1, 2]), np.array([[3.0], [4.0]])
    ds = Dataset(np.array([10, 11]), np.array([[0.0, 2.0, 1.0], [0.0, 1.0, 1.0]]), y, props,
                 orig=np.zeros(2))
    out = dm_coded._decode_categorical_dataset(ds)
    assert out.y is y and out.props is props and out.orig is None
    assert out.X[:, 1].tolist() == ["green", "blue"]


def test_decode_y():
    dm = make_dm()
    dpi = dm.data_params_internal
    dpi.used_categories_ = {"y": base_mapping(cat=1, dog=2)}
    y = np.array([2, 1, 1])
    assert dm.decode_categorical_y(y) is y
    dpi.y_mixed_types = True
    out = dm.decode_categorical_y(y)
    assert out.dtype.kind == "U" and out.tolist() == ["dog", "cat", "cat"]
    assert dm.decode_categorical_y(np.array([2.0, 1.0])).tolist() == ["dog", "cat"]
    assert same(dm.decode_categorical_y(np.array([2.0, NAN])), ["dog", NAN])
    assert dm.decode_categorical_y(obj(1, 2)).tolist() == ["cat", "dog"]
    with pytest.raises(KeyError):
        dm.decode_categorical_y(np.array([3]))


def test_encode_decode_roundtrip():
    dm = make_dm(n_features=3)
    dm.data_params_internal.categorical_features_ = [0, 2]
    batches = [obj(["a", 1.5, 10], ["b", 2.5, None], [None, 3.5, 10]),
               obj(["c", 4.5, 20.5], ["a", 5.5, 10])]
    coded = np.concatenate([dm._encode_categorical_data(b).astype(float) for b in batches])
    out = dm.convert_encoded_data_to_user(coded)
    assert same(out[:, 0], ["a", "b", NAN, "c", "a"])
    assert same(out[:, 2], ["10", NAN, "10", "20.5", "10"])
    assert same(out[:, 1], [1.5, 2.5, 3.5, 4.5, 5.5])


# ---------------------------------------------------------------------------
# Dataset and data-frame conversions


@pytest.fixture
def dm_schema():
    dm = make_dm(n_features=1, cls=DataManagerMem)
    dm.dataset_schema = DatasetSchema(index_col=Column("id"), features_cols=[Column("f1")],
                                      target_col=Column("t"), properties_cols=[Column("p1")])
    return dm


def test_dataset_to_df(dm_schema):
    y = obj("u", "v")
    df = dm_schema.dataset_to_df(np.array([7, 8]), np.array([[1.0], [2.0]]), y,
                                 np.array([[3], [4]]))
    assert list(df.columns) == ["id", "f1", "p1", "t"]
    assert df["id"].tolist() == [7, 8] and df["t"].dtype == object
    assert df["f1"].dtype == np.float64 and df.index.tolist() == [0, 1]
    bare = dm_schema._dataset_to_df(None, np.array([[1.0]]), None)
    assert list(bare.columns) == ["f1"]
    dm_schema.dataset_schema.properties_cols = None
    assert list(dm_schema.dataset_to_df(None, np.array([[1.0]]), None,
                                        np.array([[5]])).columns) == ["f1"]


def test_df_to_dataset(dm_schema):
    df = pd.DataFrame({"f1": [1.0, 2.0], "t": [0, 1], "p1": [5, 6], "extra": [0, 0]},
                      index=[10, 20])
    ds = dm_schema.df_to_dataset(df)
    assert ds.ind.tolist() == [10, 20] and ds.X.tolist() == [[1.0], [2.0]]
    assert ds.y.tolist() == [0, 1] and ds.props.tolist() == [[5], [6]] and ds.orig is None
    dm_schema.dataset_schema.target_col = None
    dm_schema.dataset_schema.properties_cols = []
    ds = dm_schema.df_to_dataset(df)
    assert ds.y is None and ds.props is None


def test_orig_to_df(dm_schema):
    dm_schema.schema.data_schema = DataSchema(columns=[Column("a", "float64"), Column("b", "int64")])
    df = dm_schema.orig_to_df(np.array([[1, 2], [3, 4]]))
    assert list(df.columns) == ["a", "b"] and df.dtypes.tolist() == [np.float64, np.int64]


def test_np_column_stack():
    a = np.arange(3)
    assert DataManagerBase._np_column_stack(None, a) is a
    out = DataManagerBase._np_column_stack(a, None, np.ones((3, 2)))
    assert out.shape == (3, 3) and out[:, 0].tolist() == [0, 1, 2]
    with pytest.raises(ValueError):
        DataManagerBase._np_column_stack(None)
    with pytest.raises(TypeError):
        DataManagerBase._np_column_stack(a, arr=a)

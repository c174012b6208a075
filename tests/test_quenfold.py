"""Module functions of velmora.data.quenfold: column typing, categorical
detection, the encoding-method check, the one-hot/target split and the
preparation of new rows with learned parameters."""
import numpy as np
import pandas as pd
import pytest

from velmora.data import quenfold as q
from velmora.services.common import CATEGORICAL_INFREQUENT, CategoricalEncoding as CE


def test_cat_marker():
    assert q.CAT_T == "c"


# ---------------------------------------------------------------------------
# Column types


def test_check_data_shape():
    assert q._check_data_shape(np.zeros((4, 2))) == (4, 2)
    assert q._check_data_shape(pd.DataFrame({"a": [1, 2]})) == (2, 1)
    with pytest.raises(ValueError, match="Please reshape the input data into 2-dimensional matrix."):
        q._check_data_shape(np.zeros(3))
    with pytest.raises(AttributeError):
        q._check_data_shape([[1, 2]])


def test_detect_types_numeric_and_errors():
    assert q._detect_types_numpy(np.zeros((100, 3))) == [np.dtype("float64")] * 3
    for shape in [(0, 3), (5, 0)]:
        with pytest.raises(ValueError, match="Can't infer the types of zero sized matrix"):
            q._detect_types_numpy(np.zeros(shape))
    with pytest.raises(ValueError, match="unpack"):
        q._detect_types_numpy(np.zeros(3))


@pytest.mark.parametrize("cells, expected", [
    ([np.nan, np.inf, "s"], str),
    ([np.nan, -np.inf], float),
    ([float("nan"), "s"], float),  # only numpy's own nan object is skipped
    ([np.float64("nan"), "s"], np.float64),
    ([None, "s"], type(None)),
    ([True, "s"], bool),
    ([np.nan, 3], int),
])
def test_detect_types_object_columns(cells, expected):
    col = np.empty((len(cells), 1), dtype=object)
    for i, c in enumerate(cells):
        col[i, 0] = c
    assert q._detect_types_numpy(np.hstack([col, col])) == [expected, expected]


@pytest.mark.parametrize("typ, expected", [
    (str, True), (object, True), ("c", True), (np.dtype(object), True),
    (pd.CategoricalDtype(["a"]), True), (float, False), (int, False), (bool, False),
    (np.dtype("float64"), False), (np.dtype("<U5"), False),
])
def test_is_categorical_dtype(typ, expected):
    assert q._is_categorical_dtype(typ) is expected


# ---------------------------------------------------------------------------
# Categorical detection

DATA = np.array([[1, 1, 1, 0], [2, 2, 2, 1], [1, 3, 3, 0], [2, 3, 4, 1]], dtype=float)
NAMES = ["a", "b", "c", "d"]


@pytest.mark.parametrize("declared, threshold, expected", [
    ([0, 2], None, "cfcf"),
    (["b"], None, "fcff"),
    ([], None, "ffff"),
    (None, 3, "cffc"),        # {1, 2} has 2 < 3 values, {1, 2, 3} not
    (None, 0.75, "cffc"),     # 4 rows: bound int(3.0) = 3
    (None, {"c": 5, "a": 1, "d": "x"}, "ffcf"),  # only named columns; "x" skipped
])
def test_find_categorical_types_marks(declared, threshold, expected):
    types = [float, float, float, np.dtype("float64")]
    out = q._find_categorical_types(DATA, NAMES, types, declared, threshold)
    assert out is types
    assert "".join("c" if t == "c" else "f" for t in out) == expected


def test_find_categorical_types_normalises_and_skips_bool():
    types = [str, pd.CategoricalDtype(), bool, float]
    data = np.array([[1, 1, 1, 5], [2, 2, 0, 5]], dtype=float)
    out = q._find_categorical_types(data, None, types, None, 100)
    assert out == ["c", "c", bool, "c"]  # the boolean column is never marked by a threshold
    # the data manager's call: only the normalisation takes effect
    assert q._find_categorical_types(data, None, [object, float, float, float], None, None) == \
        ["c", float, float, float]


@pytest.mark.parametrize("declared, threshold, error", [
    ([0, "b"], None, ValueError),            # mixed list is taken as names
    ([np.int64(0)], None, ValueError),       # numpy integers are names too
    ([7], None, IndexError),
    (None, {"zz": 2}, ValueError),
    (None, "x", TypeError),
])
def test_find_categorical_types_errors(declared, threshold, error):
    with pytest.raises(error) as info:
        q._find_categorical_types(DATA, NAMES, [float] * 4, declared, threshold)
    if error is TypeError:
        assert str(info.value) == "`categorical_threshold` must be positive int, percent or dict, found x"


# ---------------------------------------------------------------------------
# Encoding method and one-hot/target split


def config(method):
    return {CE.ENCODING_METHOD_KEY: method}


def test_validated_cat_encoding_method():
    for m in (CE.OHE, CE.TE, CE.MIXED):
        assert q._validated_cat_encoding_method(config(m)) == m
    key_msg = f"Value under categorical encoding method key '{CE.ENCODING_METHOD_KEY}' cannot be None."
    for bad, msg in [({}, key_msg), (config(None), key_msg),
                     (config("zz"), "Unsupported categorical encoding method 'zz'"),
                     (None, "Categorical encoding config cannot be None.")]:
        with pytest.raises(ValueError) as info:
            q._validated_cat_encoding_method(bad)
        assert str(info.value) == msg
    with pytest.raises(TypeError, match="cat_encoding_config"):
        q._validated_cat_encoding_method([("a", 1)])


COUNTS_532 = np.repeat([1.0, 2.0, 3.0], [5, 3, 2]).reshape(-1, 1)


@pytest.mark.parametrize("num_cats, share, data, to_ohe", [
    (2, 0.8, COUNTS_532, True),    # 5 + 3 = 8 >= int(10 * 0.8)
    (1, 0.8, COUNTS_532, False),   # 5 < 8, then k = 2 exceeds the count threshold
    (2, 0.85, COUNTS_532, True),   # int(8.5) = 8
    (0, 0.5, COUNTS_532, False),
    (1, 0, COUNTS_532, True),
    (3, 2, COUNTS_532, False),     # 20 rows needed, only 10 exist
    (1, 1.05, np.ones((10, 1)), True),
    (5, 1, pd.DataFrame(COUNTS_532), True),
])
def test_split_mixed(num_cats, share, data, to_ohe):
    ohe, te = q._categorical_features_encoding_split(CE.MIXED, [0], num_cats, share, data)
    assert (ohe, te) == (([0], []) if to_ohe else ([], [0]))


def test_split_keeps_order_and_copies():
    data = np.column_stack([np.ones(10), np.arange(10), np.ones(10)])
    assert q._categorical_features_encoding_split(CE.MIXED, [2, 1, 0], 2, 0.8, data) == ([2, 0], [1])
    idx = [3, 1]
    ohe, te = q._categorical_features_encoding_split(CE.OHE, idx, 1, 0.5, None)
    assert (ohe, te) == ([3, 1], []) and ohe is not idx
    assert q._categorical_features_encoding_split(CE.TE, idx, 1, 0.5, None) == ([], [3, 1])
    for m in (CE.OHE, CE.MIXED, "unsupported"):
        assert q._categorical_features_encoding_split(m, [], 1, 0.5, None) == ([], [])
        assert q._categorical_features_encoding_split(m, None, 1, 0.5, None) == ([], [])


@pytest.mark.parametrize("args", [
    (None, [0], 1, 0.5), (CE.OHE, [0], 1.0, 0.5), (CE.OHE, [0], True, 0.5),
    (CE.OHE, [0], 1, "0.5"), (CE.OHE, [], 1, None),
])
def test_split_type_checks_come_first(args):
    with pytest.raises(TypeError, match="has incorrect type"):
        q._categorical_features_encoding_split(*args, COUNTS_532)


# ---------------------------------------------------------------------------
# Preparing new rows


@pytest.fixture
def frame():
    return pd.DataFrame({"price": [3, 5, np.nan, 3], "size": [1.0, np.nan, 2.0, 4.0],
                         "drop": [0, 0, 0, 0]})


def test_preprocess_data_ohe_layout_and_infrequent(frame):
    out = q.preprocess_data_ohe(
        frame, ohe_used_categories={"price": [3, CATEGORICAL_INFREQUENT]}, te_used_categories={},
        missing_values={"size": 9.0}, removed_columns=["drop"], categories_as_str=False, copy=True)
    assert list(out.columns) == ["price_3", "price_infrequent", "size"]
    # unseen 5 and the missing cell ("nan", not learned) go to the infrequent column
    assert out["price_3"].tolist() == [True, False, False, True]
    assert out["price_infrequent"].tolist() == [False, True, True, False]
    assert out["size"].tolist() == [1.0, 9.0, 2.0, 4.0]
    assert list(frame.columns) == ["price", "size", "drop"] and frame["size"].isna().any()


def test_preprocess_data_ohe_changes_frame_without_copy(frame):
    q.preprocess_data_ohe(frame, ohe_used_categories={"price": ["3.0"]}, te_used_categories={},
                          missing_values={"size": 0.0}, removed_columns=["drop"])
    assert list(frame.columns) == ["price", "size"]
    assert not frame["size"].isna().any()
    assert isinstance(frame["price"].dtype, pd.CategoricalDtype)


def test_preprocess_data_ohe_numpy_positions():
    X = np.array([[1.0, np.nan, 7.0], [2.0, 5.0, 7.0], [4.0, 6.0, 7.0]])
    out = q.preprocess_data_ohe(X, ohe_used_categories={0: [1.0, 2.0]}, te_used_categories={},
                                missing_values={1: -1.0}, removed_columns=[2],
                                categories_as_str=False, columns_given_as_index=True)
    assert list(out.columns) == ["0_1.0", "0_2.0", 1]
    assert out.values.tolist() == [[True, False, -1.0], [False, True, 5.0], [False, False, 6.0]]
    # a removed one-hot column gets no indicators; no one-hot columns keeps the frame order
    out = q.preprocess_data_ohe(X, ohe_used_categories={2: [7.0]}, te_used_categories={},
                                missing_values={}, removed_columns=[2], columns_given_as_index=True)
    assert list(out.columns) == [0, 1]


def test_preprocess_data_ohe_argument_errors(frame):
    kw = dict(ohe_used_categories={}, te_used_categories={}, missing_values={}, removed_columns=[])
    with pytest.raises(TypeError, match="missing 1 required keyword-only argument: 'removed_columns'"):
        q.preprocess_data_ohe(frame, **{k: v for k, v in kw.items() if k != "removed_columns"})
    with pytest.raises(TypeError, match="removed_columns"):
        q.preprocess_data_ohe(frame, **{**kw, "removed_columns": ("drop",)})
    with pytest.raises(TypeError, match="positional"):
        q.preprocess_data_ohe(frame, {}, **kw)
    with pytest.raises(KeyError):
        q.preprocess_data_ohe(frame, **{**kw, "removed_columns": ["nope"]})

"""Intake checks and set-up steps of DataManagerBase: dataset check, data
parameters from user data, chunk-key splitting, dataset schema, type
resolution, raw-input steps, sequence column and date-time features."""
import datetime
import gc
import warnings
import weakref

import numpy as np
import pandas as pd
import pytest

from velmora.data.common import (
    Column,
    DataParams,
    Dataset,
    FeatureField,
    IndexField,
    PropertyField,
    TargetField,
)
from velmora.data.manager import DataManagerBase

check = DataManagerBase._check_dataset
resolve = DataManagerBase._resolve_dataset_types
F64 = np.dtype("float64")


@pytest.fixture
def dm():
    return DataManagerBase()


def ds(X, y=None, **kw):
    return Dataset(ind=np.arange(len(X)), X=X, y=y, **kw)


# ---------------------------------------------------------------------------
# Dataset check


@pytest.mark.parametrize(
    "X, detect, expected",
    [
        (np.array([[True, False]]), False, np.array([[1.0, 0.0]])),
        (np.array([[1, None]], dtype=object), True, np.array([[1.0, np.nan]])),
        (np.array([["1.5", "2"]], dtype=object), False, np.array([[1.5, 2.0]])),
        (np.array([[np.nan, np.inf]]), True, np.array([[np.nan, np.inf]])),
    ],
)
def test_check_features_cast_to_float(X, detect, expected):
    before = X.copy()
    out = check(ds(X), detect_missing=detect)
    assert out.X.dtype == F64
    np.testing.assert_array_equal(out.X, expected)
    np.testing.assert_array_equal(X, before)  # the caller's array is not written


def _strided_views():
    base = np.zeros((300, 301))
    base[299, 300] = np.inf
    base[150, 7] = np.nan
    return [
        ("c-order", base, "NaN"),
        ("fortran", np.asfortranarray(base), "NaN"),
        ("transposed", base.T, "NaN"),
        ("step-slice", base[1::2, ::3], "Infinity"),
        ("reversed", base[::-1, ::-1], "NaN"),
        ("inf-before-nan", np.ascontiguousarray(base[::-1, ::-1]), "NaN"),
        ("float32", base.astype(np.float32), "NaN"),
        ("longdouble", base.astype(np.longdouble), "NaN"),
        ("float16", base.astype(np.float16), "NaN"),
        ("big-endian", base.astype(">f8"), "NaN"),
        ("inf-only", np.where(np.isnan(base), 0.0, base), "Infinity"),
        ("neg-inf", np.array([[1.0, -np.inf]]), "Infinity"),
        ("large-clean", np.ones((1 << 17, 2)), None),
        ("large-nan-last", np.concatenate([np.ones((1 << 17, 2)), [[0.0, np.nan]]]), "NaN"),
    ]


@pytest.mark.parametrize("label, X, problem", _strided_views(), ids=lambda v: v if isinstance(v, str) else "")
def test_check_feature_nan_inf_scan(label, X, problem):
    dset = ds(X)
    if problem is None:
        assert check(dset) is dset
        return
    msg = {"NaN": "Feature data contains NaN or None values.",
           "Infinity": "Feature data contains Infinity values."}[problem]
    with pytest.raises(ValueError, match="^" + msg.replace(".", r"\.") + "$"):
        check(dset)
    assert check(dset, True) is dset  # detect_missing switches the test off


@pytest.mark.parametrize(
    "X, message",
    [
        (np.array([[1, None]], dtype=object), "Feature data contains NaN or None values."),
        (np.array([["1", "word"]], dtype=object), "All features must be numeric: "),
    ],
)
def test_check_feature_errors(X, message):
    with pytest.raises(ValueError) as ei:
        check(ds(X, y=np.array([np.nan])))  # bad target too: features are reported
    text = str(ei.value)
    # the cast's own error text follows the prefix
    assert text == message if message.endswith(".") else (text.startswith(message) and "word" in text)


def test_check_integer_features_untested_and_record_kept():
    dset = ds(np.array([[1, 2]], dtype=np.int32), y=np.array([1.0]), props=np.array([["p"]]))
    assert check(dset) is dset


@pytest.mark.parametrize(
    "y, has_missing, expected_dtype, expected",
    [
        (np.array([[1.0, 9.0], [2.0, 9.0]]), False, F64, [1.0, 2.0]),
        (np.array([[1.0], [2.0]]), False, F64, [1.0, 2.0]),
        (np.array([3, 4], dtype=object), False, np.dtype("int64"), [3, 4]),
        (np.array([3, 4], dtype=object), [], np.dtype("int64"), [3, 4]),
        (np.array([1.5, 2], dtype=object), False, F64, [1.5, 2.0]),
        (np.array([3, np.nan], dtype=object), [1], np.dtype(object), [3, np.nan]),
        (np.array(["a", 1], dtype=object), False, np.dtype(object), ["a", 1]),
    ],
)
def test_check_target_shape_and_narrowing(y, has_missing, expected_dtype, expected):
    out = check(ds(np.zeros((2, 1)), y=y), False, has_missing)
    assert out.y.ndim == 1 and out.y.dtype == expected_dtype
    assert pd.Series(out.y).equals(pd.Series(np.array(expected, dtype=expected_dtype)))


@pytest.mark.parametrize(
    "y, message",
    [
        (np.array([1.0, np.nan, np.inf]), "Target data contains NaN or None values."),
        (np.array([[1.0, 0.0], [-np.inf, 0.0]]), "Target data contains Infinity values."),
        # narrowed to float64 first, then tested
        (np.array([1.5, np.inf], dtype=object), "Target data contains Infinity values."),
    ],
)
@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # pandas' own cast probe on inf
def test_check_target_errors(y, message):
    dset = ds(np.zeros((len(y), 1)), y=y)
    with pytest.raises(ValueError, match="^" + message.replace(".", r"\.") + "$"):
        check(dset)
    check(dset, detect_missing=True)  # passes with detection on


def test_check_accepts_plain_tuple_and_keywords():
    out = check(dset=(np.arange(1), np.array([[True]]), None, None), detect_missing=False)
    assert isinstance(out, Dataset) and out.X.dtype == F64


# ---------------------------------------------------------------------------
# Data parameters from user data

gen = DataManagerBase.generate_data_params


def test_generate_data_params_builds_and_updates():
    fresh = gen()
    assert isinstance(fresh, DataParams) and fresh.features is None

    dp = DataParams(features=["old"])
    assert gen(data_params=dp) is dp and [f.name for f in dp.features] == ["old"]
    assert gen(data_params=dp, features=[], target="", index="") is dp
    assert [f.name for f in dp.features] == ["old"] and dp.target is None and dp.index is None

    out = gen(
        data_params=dp,
        features=["a", {"name": "b", "dtype": "int32"}, FeatureField("c")],
        target="t",
        index={"name": "i"},
        default="float32",
    )
    assert out is dp
    assert [(f.name, np.dtype(f.dtype)) for f in dp.features] == [
        ("a", np.dtype("float32")), ("b", np.dtype("int32")), ("c", np.dtype("float32"))]
    assert isinstance(dp.target, TargetField) and dp.target.name == "t"
    assert isinstance(dp.index, IndexField) and dp.index.name == "i"
    assert np.dtype(dp.index.dtype) == np.dtype("float32")

    plain = gen(features=["a"])
    assert plain.features[0].dtype is None


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: gen(features=("a",)), "Argument 'features' has incorrect type (expected list, got tuple)"),
        (lambda: gen(None), "positional"),
    ],
)
def test_generate_data_params_refusals(call, message):
    with pytest.raises(TypeError) as ei:
        call()
    assert message in str(ei.value)


# ---------------------------------------------------------------------------
# Splitting by chunk key


def test_split_by_column_per_frame_in_key_order(dm):
    f1 = pd.DataFrame({"k": [2, 1, 2, None], "v": [0, 1, 2, 3]}, index=[10, 11, 12, 13])
    f2 = pd.DataFrame({"k": [1, 1], "v": [4, 5]})
    it = dm.split_datasets(iter([f1, f2]), "k")
    groups = list(it)
    assert [g["v"].tolist() for g in groups] == [[1], [0, 2], [3], [4, 5]]
    assert groups[1].index.tolist() == [0, 2]  # row positions in the frame
    # the caller's frame is left as it was
    assert f1.index.tolist() == [10, 11, 12, 13] and f1.columns.tolist() == ["k", "v"]


def test_split_callable_key_gets_rows_and_tuple_items(dm):
    seen = []

    def key(row):
        seen.append(type(row))
        return row["a"] % 2

    main = pd.DataFrame({"a": [1, 2, 3]}, index=[7, 8, 9])
    target = pd.DataFrame({"y": [10, 20, 30]}, index=[7, 8, 9])
    groups = list(dm.split_datasets([(main, target, None)], key))
    assert set(seen) == {pd.Series} and len(seen) == 3
    assert [len(g) for g in groups] == [3, 3]
    (m0, t0, n0), (m1, t1, n1) = groups
    assert m0["a"].tolist() == [2] and t0["y"].tolist() == [20] and n0 is None
    assert m1["a"].tolist() == [1, 3] and t1.index.tolist() == [7, 9]
    # an empty frame yields no group
    assert list(dm.split_datasets([pd.DataFrame({"a": []})], key)) == []


def test_split_is_lazy_and_refuses_non_iterable(dm):
    def source():
        yield pd.DataFrame({"k": [1]})
        raise RuntimeError("second item")

    it = dm.split_datasets(source(), "k")
    assert len(next(it)) == 1
    with pytest.raises(RuntimeError, match="second item"):
        next(it)
    with pytest.raises(TypeError):
        dm.split_datasets(5, "k")


@pytest.mark.parametrize("road", ["split", "preprocess", "init_and_preprocess"])
def test_started_group_stream_kept_on_its_manager_is_collected(road):
    closed = []

    class Manager(DataManagerBase):
        def _close(self):
            closed.append(True)

    def frames():
        return [pd.DataFrame({"a": [1.0, 2.0, 3.0], "k": [1, 1, 2]}) for _ in range(2)]

    dm = Manager()
    dm.data_params = DataParams(features=[FeatureField("a"), FeatureField("k")])
    if road == "split":
        dm.s = dm.split_datasets(frames(), "k")
    elif road == "preprocess":
        dm.init_and_preprocess(frames()[:1])
        dm.s = dm.preprocess(frames(), chunk_by="k")
    else:
        dm.s = dm.init_and_preprocess(frames(), chunk_by="k")
    next(dm.s)
    alive = weakref.ref(dm)
    del dm
    gc.collect()
    assert alive() is None and closed == [True]


def _seq_dm(seq, features=None, properties=None):
    m = DataManagerBase()
    m.data_params = DataParams(seq_column=seq, features=features, properties=properties)
    return m


def test_split_seq_daily_bins_skip_empty_days():
    m = _seq_dm({"name": "when", "granularity": "D"})
    frame = pd.DataFrame({"when": ["2021-01-01 01:00", "2021-01-01 05:00", "2021-01-04 00:00"], "v": [1, 2, 3]})
    groups = list(m.split_datasets([frame], "seq_column"))
    assert [g["v"].tolist() for g in groups] == [[1, 2], [3]]
    assert all("_temp_datetime" not in g.columns for g in groups)
    assert frame.columns.tolist() == ["when", "v"]


@pytest.mark.parametrize(
    "seq, features, properties, columns, expected",
    [
        # a name that is not a column but the third feature's name -> column f2
        ({"name": "c"}, ["a", "b", "c"], None, ["x", "f2"], "f2"),
        # id 1: no "f1" column, the feature's own name is found in the frame
        ({"id": 1}, ["a", "b"], None, ["junk", "a", "b"], "b"),
        # prop_id 1: no "p1" and no property list -> frame column at position 1
        ({"prop_id": 1}, None, None, ["x", "y", "z"], "y"),
        ({"prop_id": 0}, None, ["p_a"], ["x", "p_a"], "p_a"),
        ({"id": 0}, ["a"], None, ["f0", "a"], "f0"),
    ],
)
def test_split_seq_column_resolution(seq, features, properties, columns, expected):
    m = _seq_dm(dict(seq, granularity=lambda v: v), features, properties)
    frame = pd.DataFrame({c: [i, i, i + 1] if c == expected else [9, 9, 9] for i, c in enumerate(columns)})
    groups = list(m.split_datasets([frame], "seq_column"))
    assert [len(g) for g in groups] == [2, 1]


@pytest.mark.parametrize(
    "seq, frame, message",
    [
        ({"name": "s", "granularity": "D"}, pd.DataFrame({"s": ["2021-01-01", None]}),
         "seq_column contains missing values"),
        ({"name": "s", "granularity": lambda v: v}, pd.DataFrame({"s": [1.0, np.inf]}),
         "seq_column contains missing values"),
        ({"name": "nope", "granularity": "D"}, pd.DataFrame({"s": [1]}),
         "`seq_column` was not found in dataset"),
        (None, pd.DataFrame({"s": [1]}), "`seq_column` was not found in dataset"),
        ({"name": "s"}, pd.DataFrame({"s": [1]}), "granularity must be a frequency string or a callable"),
    ],
)
def test_split_seq_errors_at_first_pull(seq, frame, message):
    m = _seq_dm(seq)
    it = m.split_datasets([frame], "seq_column")
    with pytest.raises((ValueError, TypeError), match=message):
        next(it)


# ---------------------------------------------------------------------------
# Dataset schema


def _schema(dm):
    s = dm.dataset_schema
    cols = lambda cs: None if cs is None else [(c.name, c.dtype) for c in cs]  # noqa: E731
    target = None if s.target_col is None else (s.target_col.name, s.target_col.dtype)
    return (s.index_col.name, s.index_col.dtype), cols(s.features_cols), target, cols(s.properties_cols), cols(s.columns)


@pytest.mark.parametrize(
    "target, properties, x_schema, exp_features, exp_props",
    [
        (None, [], None, [("f0", "d_a"), ("f1", "d_b")], None),
        ("y", ["pa", "pb"], None, [("f0", "d_a"), ("f1", "d_b")], [("p0", "d_pa"), ("p1", "d_pb")]),
        ("y", None, [], [], None),
        (None, None, ["s0", "s1", "s2"], [("f0", "s0"), ("f1", "s1"), ("f2", "s2")], None),
    ],
)
def test_init_dataset_schema(dm, target, properties, x_schema, exp_features, exp_props):
    dm.data_params = DataParams(
        index=IndexField("user_idx", dtype="d_i"),
        features=[FeatureField("a", dtype="d_a"), FeatureField("b", dtype="d_b")],
        target=None if target is None else TargetField("label", dtype="d_y"),
        properties=None if properties is None else [PropertyField(name=p, dtype="d_" + p) for p in properties],
    )
    schema_obj = dm.dataset_schema
    assert dm._init_dataset_schema(x_schema) is None
    assert dm.dataset_schema is schema_obj
    index, features, tgt, props, columns = _schema(dm)
    assert index == ("index_column", "d_i")
    assert features == exp_features and props == exp_props
    assert tgt == (None if target is None else ("y", "d_y"))
    assert columns == [index] + exp_features + ([tgt] if tgt else [])
    assert dm.dataset_schema.columns is not dm.dataset_schema.features_cols


def test_init_dataset_schema_decimal_names(dm):
    dm.data_params = DataParams(index=IndexField("i"), features=[FeatureField(f"u{i}") for i in range(11)])
    dm._init_dataset_schema()
    assert dm.features_cols[-1] == "f10" and len(dm.dataset_schema.columns) == 12


# ---------------------------------------------------------------------------
# Type resolution


@pytest.mark.parametrize(
    "col, storage",
    [
        (np.array([1, 2, 3], dtype=object), "int64"),
        (np.array([1.5, 2, 3], dtype=object), "float64"),
        (np.array(["a", 1, 2.5], dtype=object), "object"),
        (np.array([True, False, True], dtype=object), "bool"),
        (np.array([1, 2, 3], dtype=np.uint8), "int64"),
        (np.array([1, 2, 3], dtype=np.int32), "int64"),
        (np.array([1, 2, 3], dtype=np.float32), "float32"),
        (np.array([True, False, True]), "bool"),
        (np.array(["2020-01-01"] * 3, dtype="datetime64[ns]"), "datetime64[ns]"),
    ],
)
def test_resolve_storage_dtype_per_column(col, storage):
    X = np.empty((3, 2), dtype=object if col.dtype == object else col.dtype)
    X[:, 0] = col
    X[:, 1] = col
    ind, x_dtypes, y_dtype, props_dtypes, x_schema = resolve(None, X)
    assert x_schema == [np.dtype(storage)] * 2
    assert x_dtypes == [F64, F64]
    assert ind is None and y_dtype is None and props_dtypes is None


def test_resolve_mixed_object_columns_index_target_props():
    X = np.array([[1, "a"], [2, "b"]], dtype=object)
    out = resolve(np.array([5, 6], dtype=np.int32), X, np.array([1, 0], dtype=object), np.zeros((2, 3)))
    ind, x_dtypes, y_dtype, props_dtypes, x_schema = out
    assert ind == np.dtype("int32")  # the index is not widened
    assert x_schema[0] == np.dtype("int64") and x_schema[1] != np.dtype("int64")
    assert y_dtype == np.dtype("int64")
    assert props_dtypes == [F64] * 3
    assert all(isinstance(d, np.dtype) for d in [ind, y_dtype, *x_schema, *x_dtypes])
    empty = resolve(None, np.zeros((4, 0)))
    assert empty[1] == [] and empty[4] == []
    with pytest.raises(IndexError):
        resolve(None, np.zeros(3))


# ---------------------------------------------------------------------------
# Raw-input steps


class Plus:
    def __init__(self, k):
        self.k = k

    def run_transform(self, data, context=None):
        if context is not None:
            context["seen"] = context.get("feature_name")
        return data + self.k


def test_run_transform_before(dm):
    frame = pd.DataFrame({"a": [1]})
    assert dm._run_transform_before(frame) is frame
    dm.data_params.data_transform_before = Plus(1)
    assert dm._run_transform_before(frame)["a"].tolist() == [2]


def test_iter_first_reads_one_ahead():
    pulled = []

    def gen():
        for i in range(3):
            pulled.append(i)
            yield i

    first, it = DataManagerBase._iter_first(gen())
    assert first == 0 and pulled == [0]
    assert list(it) == [0, 1, 2]
    with pytest.raises(StopIteration):
        DataManagerBase._iter_first([])


def test_extract_indices(dm):
    frames = [pd.DataFrame({"idx": [7, 8, 9]}), pd.DataFrame({"idx": [1, 2, 3]})]
    dm.data_params.index = IndexField("idx")
    out = dm._extract_indices(frames)
    assert isinstance(out, np.ndarray) and out.tolist() == [7, 8, 9]
    assert dm._extract_indices(frames[0], only_if_not_defined=True) is None
    with pytest.raises(KeyError):
        dm._extract_indices(pd.DataFrame({"x": [1]}))

    calls = []
    dm.gen_indices = lambda arr, data_params=None: calls.append((arr, data_params)) or "gen"
    other = DataParams(index=IndexField("idx", transform=Plus(0)))
    for flag in (False, True):
        assert dm._extract_indices(frames, data_params=other, only_if_not_defined=flag) == "gen"
    assert all(a is frames[0] and d is other for a, d in calls)


# ---------------------------------------------------------------------------
# Sequence column check


def _seq_check_dm(seq, loc=None, pos=None):
    m = DataManagerBase()
    m.data_params.seq_column = seq
    m.data_params_internal.seq_column_location_ = loc
    m.data_params_internal.seq_column_ = pos
    return m


@pytest.mark.parametrize(
    "seq, loc, pos, target, target_type, fails",
    [
        (None, None, None, "not looked at", "df", False),
        ({"name": "s"}, None, None, pd.DataFrame({"s": [1, None]}, dtype=object), "df", True),
        ({"name": "s"}, None, None, pd.DataFrame({"s": [1.0, np.inf]}), "df", True),
        ({"name": "s"}, None, None, pd.DataFrame({"s": pd.to_datetime(["2020-01-01", None])}), "df", False),
        ({"id": 1}, "features", 1, pd.DataFrame({"a": [1.0], "b": [np.nan]}), "df", True),
        ({"id": 0}, "features", 0, Dataset(X=np.array([[np.nan, 1.0]])), "ds", True),
        ({"prop_id": 1}, "properties", 1, Dataset(X=np.array([[np.nan]]), props=np.array([[np.nan, 1.0]])), "ds", False),
        ({"prop_id": 0}, "properties", 0, Dataset(X=np.array([[1.0]]), props=np.array([["np.nan"]], dtype=object)), "ds", True),
    ],
)
def test_check_missing_values_seq_col(seq, loc, pos, target, target_type, fails):
    m = _seq_check_dm(seq, loc, pos)
    if fails:
        with pytest.raises(ValueError, match="^`seq_column` contains missing values$"):
            m._check_missing_values_seq_col(target, target_type)
    else:
        assert m._check_missing_values_seq_col(target, target_type) is None


# ---------------------------------------------------------------------------
# Date-time features

WARN_TAIL = (
    '" is datetime and was automatically turned into a property. Properties won\u2019t be used to '
    "build the Coreset or train the model. If this is not the desired behavior set "
    "data_params.datetime_to_properties = False and preprocess the feature to a String or a "
    "numeric feature."
)
D = datetime.datetime(2021, 1, 1)


def _dt_params(to_props=True, properties=None):
    return DataParams(
        features=[FeatureField(n, dtype=F64) for n in ["a", "b", "c", "d"]],
        properties=properties,
        datetime_to_properties=to_props,
    )


def test_datetime_array_path(dm):
    X = np.array([[1.0, D, "x", D]], dtype=object)
    dp = _dt_params()
    with pytest.warns(UserWarning) as rec:
        assert dm._handle_datetime_columns(dp, X=X) is dp
    assert [str(w.message) for w in rec] == ['Feature "b' + WARN_TAIL, 'Feature "d' + WARN_TAIL]
    assert dm.data_params_internal.calculated_props_ == [1, 3]
    assert [f.name for f in dp.features] == ["a", "b", "c", "d"] and dp.properties is None


def test_datetime_frame_path_then_schema(dm):
    df = pd.DataFrame({"y": [1], "d": [pd.Timestamp(D)], "a": [1.0], "b": [D], "c": ["x"]})
    dp = _dt_params(properties=[PropertyField(name="c")])
    with pytest.warns(UserWarning):
        dm._handle_datetime_columns(dp, df=df)
    assert dm.data_params_internal.calculated_props_ == [1, 3]
    # "c" shares its name with a user property and leaves the features as well
    assert [f.name for f in dp.features] == ["a"]
    assert [(p.name, p.dtype) for p in dp.properties] == [("c", None), ("b", F64), ("d", F64)]
    dp.index = IndexField("i")
    dm.data_params = dp
    dm._init_dataset_schema()
    assert dm.features_cols == ["f0"] and dm.properties_cols == ["p0", "p1", "p2"]


def test_datetime_refused_and_no_datetime(dm):
    dm.data_params_internal.calculated_props_ = [9]
    X = np.array([[1.0, 2.0, D]], dtype=object)
    dp = _dt_params(to_props=False)
    with pytest.raises(ValueError) as ei:
        dm._handle_datetime_columns(dp, X=X)
    assert str(ei.value) == (
        "Feature 'c' is datetime and can't be processed. Please set "
        "data_params.datetime_to_properties = True to automatically turn it into a property or "
        "preprocess the feature to a String or a numeric feature."
    )
    assert dp.properties is None and len(dp.features) == 4

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        dm._handle_datetime_columns(dp, X=np.array([[1.0, 2.0]]))
        dm._handle_datetime_columns(dp, df=pd.DataFrame({"a": ["text"], "zz": [D]}))
    assert dm.data_params_internal.calculated_props_ == [9]
    assert [f.name for f in dp.features] == ["a", "b", "c", "d"]

import datetime
import warnings

import numpy as np
import pandas as pd
import pytest

import velmora.configuration
from velmora.data.common import (
    Dataset,
    DataParams,
    DefaultIndexField,
    FeatureField,
    IndexField,
    PropertyField,
    SeqIndexField,
    TargetField,
)
from velmora.data.manager import DataManagerBase


class _Config:
    def get_param_str(self, name, section=None, default_value=None):
        return None


@pytest.fixture(autouse=True)
def _no_configured_index(monkeypatch):
    monkeypatch.setattr(velmora.configuration, "VelmoraConfiguration", lambda *a, **k: _Config())


@pytest.fixture
def dm():
    return DataManagerBase()


@pytest.fixture
def store(storage_double_cls):
    return storage_double_cls()


class Transform:
    """A user transform: records every call and returns `fn(data)`."""

    def __init__(self, fn):
        self.fn = fn
        self.calls = []

    def run_transform(self, data, context=None):
        self.calls.append((data, None if context is None else dict(context)))
        return self.fn(data)


def frames(*frames_):
    return [f.copy() for f in frames_]


DT = datetime.datetime(2021, 3, 4)


# ---------------------------------------------------------------------------
# Reading input files


@pytest.fixture
def csv_dir(tmp_path):
    a = tmp_path / "A"
    b = tmp_path / "B"
    for folder in (a, b):
        folder.mkdir()
        (folder / "sub").mkdir()
    pd.DataFrame({"x": range(5), "y": range(5)}).to_csv(a / "b.csv", index=False)
    pd.DataFrame({"x": range(3), "y": range(3)}).to_csv(a / "a.csv", index=False)
    pd.DataFrame({"x": [7], "y": [8]}).to_csv(b / "z.csv", index=False)
    pd.DataFrame({"x": [9], "y": [9]}).to_csv(b / "c.csv", index=False)
    return tmp_path


def test_read_file_single_file_chunks_and_sorted_folders(csv_dir):
    one = list(DataManagerBase.read_file(str(csv_dir / "A" / "b.csv")))
    assert len(one) == 1 and one[0].shape == (5, 2)
    chunks = list(DataManagerBase.read_file(csv_dir / "A" / "b.csv",
                                            reader_kwargs={"chunksize": 2}))
    assert [len(c) for c in chunks] == [2, 2, 1]
    assert pd.concat(chunks)["x"].tolist() == list(range(5))
    # Sorting applies within each given folder; the given order is kept.
    got = list(DataManagerBase.read_file([csv_dir / "B", csv_dir / "A"], sort_by_name=True))
    assert [f["x"].tolist() for f in got] == [[9], [7], [0, 1, 2], [0, 1, 2, 3, 4]]


def test_read_file_is_lazy_and_binds_a_copy_of_the_keywords(csv_dir):
    seen = []

    def reader(path, **kw):
        seen.append((type(path).__name__, dict(kw)))
        return pd.read_csv(path)

    kwargs = {"sep": ","}
    it = DataManagerBase.read_file(str(csv_dir / "A" / "a.csv"), reader_f=reader,
                                   reader_kwargs=kwargs)
    kwargs["bogus"] = 1
    assert seen == []
    next(it)
    assert seen == [("PosixPath", {"sep": ","})]
    assert list(it) == []


def test_read_file_errors(csv_dir):
    with pytest.raises(ValueError, match="Empty list provided for the `file_path` argument"):
        DataManagerBase.read_file([])
    with pytest.raises(TypeError, match="Invalid file path type: 'int'"):
        DataManagerBase.read_file(5)

    class D(dict):
        pass

    with pytest.raises(TypeError, match="reader_kwargs"):
        DataManagerBase.read_file(csv_dir, reader_kwargs=D())
    # The frames of the existing file come first, then the missing path fails.
    it = DataManagerBase.read_file([csv_dir / "A" / "a.csv", csv_dir / "missing.csv"])
    assert next(it).shape == (3, 2)
    with pytest.raises(ValueError, match="A nonexistent file or an empty folder"):
        next(it)
    with pytest.raises(StopIteration):
        next(it)
    (csv_dir / "only_dirs" / "d").mkdir(parents=True)
    with pytest.raises(ValueError, match="A nonexistent file or an empty folder"):
        list(DataManagerBase.read_file(csv_dir / "only_dirs"))


def test_get_file_n_columns(dm, tmp_path):
    path = tmp_path / "wide.csv"
    pd.DataFrame(np.arange(500).reshape(100, 5)).to_csv(path, index=False)
    kwargs = {}
    assert dm.get_file_n_columns(path, pd.read_csv, kwargs, None) == 5
    assert kwargs == {}

    sizes = []

    def chunked(path, chunksize=None):
        sizes.append(chunksize)
        return pd.read_csv(path, chunksize=chunksize)

    assert dm.get_file_n_columns(path, chunked, {}, "") == 5
    assert sizes == [10]

    def plain(path):
        return pd.read_csv(path).iloc[:, :3]

    assert dm.get_file_n_columns(path, plain, {}, None) == 3
    with pytest.raises(TypeError):
        dm.get_file_n_columns(path, plain, None, None)


def test_read_data_forwards_to_the_hook(dm):
    with pytest.raises(NotImplementedError):
        dm.read_data(10)

    class Reader(DataManagerBase):
        def _read_data(self, chunk_size):
            return ("rows", chunk_size)

    assert Reader().read_data(3) == ("rows", 3)


# ---------------------------------------------------------------------------
# Data-frame intake


FRAME = pd.DataFrame({
    "id": [10, 11, 12, 13],
    "a": [1.0, 2.0, 3.0, 4.0],
    "id_x": [0.5, 0.5, 0.5, 0.5],
    "x_id_x": [1, 2, 3, 4],
    "t": [0, 1, 1, 0],
    "p": ["u", "v", "u", "v"],
})


@pytest.mark.parametrize("given, columns_to_features, expected", [
    (None, None, ["a", "id_x", "x_id_x"]),
    (["x_id_x"], None, ["x_id_x"]),
    (["x_id_x", "a"], True, ["x_id_x", "a", "id_x"]),
    (["a"], {}, ["a"]),
    (None, {"exclude": ["id_.*"]}, ["a", "x_id_x"]),
    (None, {"include": ["[a-z]_.*"]}, ["x_id_x"]),
    (None, {"include": [".*id.*"], "exclude": ["id_.*"]}, ["x_id_x"]),
])
def test_init_and_preprocess_derives_features(store, given, columns_to_features, expected):
    P = store.data_params
    P.index, P.target = IndexField("id"), TargetField("t")
    P.properties = [PropertyField("p")]
    given_list = None if given is None else [FeatureField(name=n) for n in given]
    P.features = given_list
    P.columns_to_features = columns_to_features
    records = list(store.init_and_preprocess(frames(FRAME)))
    P = store.data_params
    assert [f.name for f in P.features] == expected
    if given_list is not None:
        assert P.features is not given_list and len(given_list) == len(given)
    (rec,) = records
    assert rec.ind.tolist() == [10, 11, 12, 13] and rec.y.tolist() == [0, 1, 1, 0]
    assert rec.X.shape == (4, len(expected)) and rec.props[:, 0].tolist() == ["u", "v", "u", "v"]
    assert store.features_cols == [f"f{i}" for i in range(len(expected))]
    assert store.properties_cols == ["p0"] and store.prepared == 1
    assert all(f.dtype is not None for f in P.features)


def test_init_and_preprocess_target_frame_default_index_and_schema(store):
    X = pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": [4, 5, 6]})
    T = pd.DataFrame({"label": [1, 2, 2]})
    store.data_params.is_classification = True
    records = list(store.init_and_preprocess([(X, T), [X.copy(), T.copy()]], some_option=3))
    P = store.data_params
    assert P.target.name == "label" and [f.name for f in P.features] == ["a", "b"]
    assert isinstance(P.index, DefaultIndexField)
    assert P.n_classes == 2
    assert [(c.name, str(c.dtype)) for c in store.schema.data_schema.columns] == [
        ("a", "float64"), ("b", "int64"), ("target_label", "int64")]
    # Generated index values go on over the batches.
    assert [r.ind.tolist() for r in records] == [[0, 1, 2], [3, 4, 5]]
    assert records[1].y.tolist() == [1, 2, 2]
    assert store.target_col == "y" and store.index_col == "index_column"


@pytest.mark.parametrize("is_classification, preset, y, expected", [
    (True, None, [1.0, 2.0, np.nan, np.inf, 2.0], 2),
    (True, 5, [1.0, 2.0], 5),
    (False, None, [1.0, 2.0], None),
])
def test_init_and_preprocess_counts_classes_from_the_first_frame(
        store, is_classification, preset, y, expected):
    P = store.data_params
    P.is_classification, P.n_classes, P.target = is_classification, preset, TargetField("t")
    df = pd.DataFrame({"a": np.arange(len(y), dtype=float), "t": y})
    later = pd.DataFrame({"a": [0.0], "t": [9.0]})
    it = store.init_and_preprocess([df, later])
    assert store.data_params.n_classes == expected
    next(it), next(it)
    assert store.data_params.n_classes == expected


def test_init_and_preprocess_reads_the_first_frame_once_and_stays_lazy(store):
    pulled = []
    before = Transform(lambda f: f.assign(a=f["a"] * 10))
    store.data_params.data_transform_before = before

    def source():
        for i in range(3):
            pulled.append(i)
            yield pd.DataFrame({"a": [float(i)], "b": [1.0]})

    it = store.init_and_preprocess(source())
    assert pulled == [0] and len(before.calls) == 1
    records = list(it)
    assert pulled == [0, 1, 2] and len(before.calls) == 3
    assert [r.X[0, 0] for r in records] == [0.0, 10.0, 20.0]


def test_init_and_preprocess_failures(store):
    with pytest.raises(StopIteration):
        store.init_and_preprocess(iter([]))
    assert store.data_params.features == [] and store.data_params.transform_context == {}
    df = pd.DataFrame({"a": [1.0]})
    with pytest.raises(ValueError, match="too many values to unpack"):
        store.init_and_preprocess([(df, df, df)])
    store.data_params.datetime_to_properties = False
    with pytest.raises(ValueError, match="Feature 'd' is datetime"):
        store.init_and_preprocess([pd.DataFrame({"a": [1.0], "d": [pd.Timestamp(DT)]})])
    assert store.prepared == 0


def test_init_and_preprocess_moves_datetime_features(store):
    df = pd.DataFrame({"a": [1.0, 2.0], "d": pd.to_datetime(["2020-01-01", "2020-01-02"]),
                       "c": ["x", "y"]})
    with pytest.warns(UserWarning, match='Feature "d" is datetime'):
        (rec,) = list(store.init_and_preprocess([df]))
    P = store.data_params
    assert [f.name for f in P.features] == ["a", "c"] and [p.name for p in P.properties] == ["d"]
    assert store.data_params_internal.categorical_features_ == [1]
    assert rec.X.tolist() == [[1.0, 1.0], [2.0, 2.0]] and rec.props.shape == (2, 1)
    assert store.properties_cols == ["p0"] and store.features_cols == ["f0", "f1"]


# ---------------------------------------------------------------------------
# Array intake


def test_init_from_dataset_builds_fields_and_schema(store):
    X = np.array([[1.0, "a", 3], [2.0, "b", 4]], dtype=object)
    P = store.data_params
    P.target, P.index, P.is_classification = TargetField("mine"), IndexField("mine"), True
    assert store.init_from_dataset(None, X, np.array([0, 1])) is store
    P = store.data_params
    assert [(f.name, f.dtype) for f in P.features] == [(f"f{i}", np.dtype(float)) for i in range(3)]
    assert (P.target.name, P.target.dtype) == ("y", np.dtype("int64"))
    assert isinstance(P.index, DefaultIndexField) and P.index.name == "index_column"
    assert P.n_classes == 2 and P.transform_context == {}
    assert store.features_cols == ["f0", "f1", "f2"] and store.prepared == 1
    assert str(store.dataset_schema.features_cols[2].dtype) == "int64"
    assert store.data_params_internal.categorical_features_ == [1]
    assert store.data_params_internal.aggregated_missing_replacements == [None, None, None]


def test_init_from_dataset_keeps_given_features_and_replaces_target_and_index(store):
    P = store.data_params
    given = [FeatureField("u", dtype="x"), FeatureField("v")]
    P.features, P.target, P.n_classes, P.is_classification = given, TargetField("t"), 7, True
    store.init_from_dataset(np.array([5, 6]), np.ones((2, 3)))
    P = store.data_params
    assert P.features == given and P.target is None and P.n_classes == 7
    assert type(P.index) is IndexField and P.index.dtype == np.dtype("int64")
    assert store.features_cols == ["f0", "f1", "f2"]


def test_init_from_dataset_moves_datetime_columns_to_properties(store):
    X = np.array([[1.0, DT, "a"], [2.0, DT, "b"], [3.0, DT, "a"]], dtype=object)
    store.data_params.properties = [PropertyField("user_prop")]
    with pytest.warns(UserWarning, match='Feature "f1" is datetime'):
        store.init_from_dataset(None, X)
    P, internal = store.data_params, store.data_params_internal
    assert internal.calculated_props_ == [1]
    assert [f.name for f in P.features] == ["f0", "f2"]
    assert [p.name for p in P.properties] == ["user_prop", "f1"]
    assert store.features_cols == ["f0", "f1"] and store.properties_cols == ["p0", "p1"]
    # The string column is categorical at its position after the move.
    assert internal.categorical_features_ == [1]
    props = np.array([["p"], ["q"], ["r"]], dtype=object)
    ds = store.preprocess_dataset((None, X, None, props))
    assert ds.X.tolist() == [[1.0, 1.0], [2.0, 2.0], [3.0, 1.0]]
    assert ds.props.tolist() == [["p", DT], ["q", DT], ["r", DT]]
    # A batch without properties keeps the moved columns alone.
    assert store.preprocess_dataset((None, X, None, None)).props.tolist() == [[DT]] * 3


def test_init_from_dataset_refuses_datetime_without_moving(store):
    store.data_params.datetime_to_properties = False
    X = np.array([[1.0, DT]], dtype=object)
    with pytest.raises(ValueError, match="Feature 'f1' is datetime and can't be processed"):
        store.init_from_dataset(None, X)
    assert store.prepared == 0


def test_reinitialising_continues_generated_index_values(store):
    X = np.ones((3, 2))
    store.init_from_dataset(None, X)
    first = store.preprocess_dataset((None, X, None, None)).ind
    store.init_from_dataset(None, X)
    second = store.preprocess_dataset((None, X, None, None)).ind
    assert first.tolist() == [0, 1, 2] and second.tolist() == [3, 4, 5]


# ---------------------------------------------------------------------------
# Categorical feature calculation


def feats(*names, flagged=()):
    return [FeatureField(name=n, categorical=n in flagged) for n in names]


OBJ = np.array([[1.0, "s", 2.0], [3.0, "t", 4.0]], dtype=object)


@pytest.mark.parametrize("X, kwargs, moved, init_run, expected", [
    (np.ones((2, 3)), dict(categorical_features=[0, 2], detect_categorical=False), None, False, [0, 2]),
    (np.ones((2, 3)), dict(categorical_features=["b"], detect_categorical=False), None, False, [1]),
    (np.ones((2, 4)), dict(features=feats("a", "b", "c", "d", flagged="d"),
                           categorical_features=[1]), None, False, [1, 3]),
    (np.ones((2, 3)), dict(categorical_features=[np.int64(1)]), None, False, []),
    (OBJ, {}, None, False, [1]),
    (OBJ, dict(categorical_features=[1]), None, False, [1]),
    (np.ones((2, 3)), {}, None, False, []),
    (np.empty((0, 3), dtype=object), dict(categorical_features=[2]), None, False, [2]),
    (pd.DataFrame({"i": [1], "b": [True], "s": ["x"]}), {}, None, False, [2]),
    (pd.DataFrame({"c": pd.Categorical([1]), "n": pd.array([True], dtype="boolean")}), {},
     None, False, [0]),
    # Raw matrix with a date-time column at position 1 still in it.
    (np.array([[1.0, DT, "s"]], dtype=object), {}, [1], True, [1]),
    (np.array([[1.0, "s"]], dtype=object), {}, [1], False, [1]),
    # Names count among the remaining features, positions in the raw matrix.
    (np.ones((1, 3)), dict(features=feats("a", "b", "c"), categorical_features=["c"],
                           detect_categorical=False), [1], False, [2]),
    (np.ones((1, 3)), dict(features=feats("a", "b", "c"), categorical_features=[3],
                           detect_categorical=False), [1], False, [2]),
    (np.ones((1, 3)), dict(features=feats("a", "b", "c"), categorical_features=[1],
                           detect_categorical=False), [1], False, []),
])
def test_calc_categorical_features(dm, X, kwargs, moved, init_run, expected):
    kwargs.setdefault("features", feats("a", "b", "c"))
    params = DataParams(**kwargs)
    dm.data_params_internal.calculated_props_ = moved
    assert dm._calc_categorical_features(X, params, init_run=init_run) == expected


# ---------------------------------------------------------------------------
# Sequence column


@pytest.mark.parametrize("seq, moved, expected", [
    ({"name": "c", "granularity": "D", "chunk_by": True}, None, (2, "features", "D", None, True)),
    ({"name": "p", "datetime_format": "%Y"}, None, (0, "properties", None, "%Y", None)),
    ({"name": "a"}, None, (0, "features", None, None, None)),
    ({"id": 0}, None, (0, "features", None, None, None)),
    ({"id": 3}, [1], (2, "features", None, None, None)),
    ({"prop_id": 1}, [0], (1, "properties", None, None, None)),
    ({"id": None, "prop_id": 2}, None, (2, "features", None, None, None)),
    ({"name": "", "prop_id": 0}, None, (0, "properties", None, None, None)),
])
def test_calc_seq_column_index(dm, seq, moved, expected):
    P = dm.data_params
    P.features = feats("a", "b", "c", "a")
    P.properties = [PropertyField("p"), PropertyField("c")]
    P.seq_column = seq
    I = dm.data_params_internal
    I.calculated_props_ = moved
    dm._calc_seq_column_index()
    assert (I.seq_column_, I.seq_column_location_, I.seq_granularity_, I.seq_datetime_format,
            I.seq_chunk_by) == expected


@pytest.mark.parametrize("seq, moved", [
    ({"name": "zz"}, None),
    ({"granularity": "D"}, None),
    ({"id": None, "prop_id": None}, None),
    ({"id": 1}, [1]),
])
def test_calc_seq_column_index_not_found(dm, seq, moved):
    dm.data_params.features = feats("a", "b")
    dm.data_params_internal.calculated_props_ = moved
    dm.data_params.seq_column = seq
    dm.data_params_internal.seq_column_ = 5
    with pytest.raises(ValueError, match="`seq_column` .* not found in dataset"):
        dm._calc_seq_column_index()
    assert dm.data_params_internal.seq_column_ == 5
    dm.data_params.seq_column = None
    dm._calc_seq_column_index()
    assert dm.data_params_internal.seq_column_ is None


# ---------------------------------------------------------------------------
# Preprocessing stream


@pytest.fixture
def frame_dm(dm):
    P = dm.data_params
    P.features, P.target, P.index = feats("a", "b"), TargetField("t"), IndexField("id")
    return dm


def test_preprocess_passes_init_run_to_the_first_record_only(frame_dm, monkeypatch):
    seen = []
    real = DataManagerBase.preprocess_df

    def spy(self, df, target_df=None, indices=None, *, run_before=True, init_run=False):
        seen.append((run_before, init_run))
        return real(self, df, target_df, indices, run_before=run_before, init_run=init_run)

    monkeypatch.setattr(DataManagerBase, "preprocess_df", spy)
    df = pd.DataFrame({"id": [1, 2], "a": [1.0, 2.0], "b": [3.0, 4.0], "t": [0, 1]})
    it = frame_dm.preprocess(frames(df, df, df), init_run=True, n_jobs=4)
    assert seen == []
    records = list(it)
    assert seen == [(False, True), (False, False), (False, False)]
    assert [r.ind.tolist() for r in records] == [[1, 2]] * 3
    assert all(r.orig is None and r.orig_target is None for r in records)


def test_preprocess_run_before_and_save_orig(frame_dm):
    def negate(item):
        if isinstance(item, tuple):
            return (item[0].assign(a=-item[0]["a"]), item[1])
        return item.assign(a=-item["a"])

    before = Transform(negate)
    P = frame_dm.data_params
    P.data_transform_before, P.save_orig = before, True
    X = pd.DataFrame({"id": [1, 2], "a": [1.0, 2.0], "b": [3.0, 4.0]})
    T = pd.DataFrame({"t": [5, 6]})
    rec, rec2 = frame_dm.preprocess([(X, T), X.assign(t=[7, 8])])
    assert len(before.calls) == 2
    assert rec.X[:, 0].tolist() == [-1.0, -2.0] and rec.y.tolist() == [5, 6]
    assert rec.orig.tolist() == [[1, -1.0, 3.0], [2, -2.0, 4.0]]
    assert rec.orig_target.tolist() == [[5], [6]] and rec2.orig_target is None
    (plain,) = frame_dm.preprocess([X.assign(t=0)], run_before=False)
    assert plain.X[:, 0].tolist() == [1.0, 2.0] and len(before.calls) == 2


@pytest.mark.parametrize("generated", [False, True])
def test_preprocess_chunk_by(frame_dm, generated):
    P = frame_dm.data_params
    if generated:
        P.index = SeqIndexField()
    df1 = pd.DataFrame({"id": [1, 2, 3], "a": [1.0, 2.0, 1.0], "b": [0.0] * 3, "t": [0, 1, 0]})
    df2 = pd.DataFrame({"id": [4, 5], "a": [2.0, 2.0], "b": [0.0] * 2, "t": [1, 1]})
    records = list(frame_dm.preprocess(frames(df1, df2), chunk_by="a"))
    expected = [[0, 2], [1], [3, 4]] if generated else [[1, 3], [2], [4, 5]]
    assert [r.ind.tolist() for r in records] == expected
    assert [r.X[:, 0].tolist() for r in records] == [[1.0, 1.0], [2.0], [2.0, 2.0]]
    assert [r.y.tolist() for r in records] == [[0, 0], [1], [1, 1]]


def test_preprocess_errors(frame_dm):
    assert list(frame_dm.preprocess([])) == []
    for bad in ("4", True, np.int64(4)):
        with pytest.raises(TypeError, match="n_jobs"):
            frame_dm.preprocess([], n_jobs=bad)
    good = pd.DataFrame({"id": [1], "a": [1.0], "b": [2.0], "t": [0]})
    it = frame_dm.preprocess([good, good.drop(columns="b"), good])
    next(it)
    with pytest.raises(ValueError, match=r"Cannot find columns \['b'\]"):
        next(it)
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(ValueError, match="too many values to unpack"):
        next(frame_dm.preprocess([(good, good, good)]))


# ---------------------------------------------------------------------------
# Preprocessing of an array dataset


@pytest.fixture
def array_dm(store):
    return store


def test_preprocess_dataset_without_categories(array_dm):
    X = np.array([[True, 1.5], [False, 2.5]], dtype=object)
    array_dm.init_from_dataset(None, X, np.array([1, 2]))
    props = np.array([["p"], ["q"]], dtype=object)
    ds = array_dm.preprocess_dataset(Dataset(np.array([7, 8]), X, np.array([1, 2]), props,
                                             orig=X, orig_target=X))
    assert ds.X.dtype == np.float64 and ds.X.tolist() == [[1.0, 1.5], [0.0, 2.5]]
    assert ds.ind.tolist() == [7, 8] and ds.props is props
    assert ds.orig is None and ds.orig_target is None
    assert array_dm.data_params_internal.bool_features_ == [0]
    array_dm.preprocess_dataset((None, X.copy(), None, None))
    assert array_dm.data_params_internal.bool_features_ == [0]
    # A numpy bool matrix is turned into floats by the final check, unrecorded.
    dm2 = DataManagerBase()
    B = np.array([[True, False]])
    dm2.init_from_dataset(None, B)
    assert dm2.preprocess_dataset((None, B, None, None)).X.tolist() == [[1.0, 0.0]]
    assert dm2.data_params_internal.bool_features_ is None


def test_preprocess_dataset_with_categories(array_dm):
    X = np.array([[1.0, "a", True], [2.0, "b", False], [3.0, "a", True]], dtype=object)
    y = np.array(["u", 1, "w"], dtype=object)
    array_dm.init_from_dataset(None, X, y)
    ds = array_dm.preprocess_dataset((None, X, y, None))
    assert ds.X.dtype == np.float64
    assert ds.X[:, 0].tolist() == [1.0, 2.0, 3.0] and ds.X[:, 2].tolist() == [1.0, 0.0, 1.0]
    assert ds.X[0, 1] == ds.X[2, 1] != ds.X[1, 1]
    assert ds.ind.tolist() == [0, 1, 2]
    assert array_dm.data_params_internal.y_mixed_types is True
    array_dm.preprocess_dataset((None, X, np.array([1, 2, 3]), None))
    assert array_dm.data_params_internal.y_mixed_types is True
    bad = X.copy()
    bad[1, 0] = "word"
    with pytest.raises(ValueError, match="could not convert"):
        array_dm.preprocess_dataset((None, bad, None, None))


def test_preprocess_dataset_datetime_check_in_the_categorical_branch(dm, monkeypatch):
    X = np.array([[1.0, "a"], [2.0, "b"]], dtype=object)
    dm.init_from_dataset(None, X)
    dm.data_params.datetime_to_properties = False

    def encode(self, frame):
        frame[0] = pd.to_datetime(["2020-01-01", "2020-01-02"])
        return frame

    monkeypatch.setattr(DataManagerBase, "_encode_categorical_data", encode)
    with pytest.raises(ValueError, match=r"Feature 'f0' is datetime and can't be processed\. "
                                         r"Please set `data_params\.datetime_to_properties"):
        dm.preprocess_dataset((None, X, None, None))


@pytest.mark.parametrize("X, match", [
    (np.array([[1.0, np.nan]]), "Feature data contains NaN"),
    (np.ones((1, 3)), "Number of features in the dataset"),
])
def test_preprocess_dataset_refuses_bad_batches(dm, X, match):
    dm.data_params.detect_missing = False
    dm.init_from_dataset(None, np.ones((1, 2)))
    with pytest.raises(ValueError, match=match):
        dm.preprocess_dataset((None, X, None, None))


def test_preprocess_dataset_checks_the_sequence_column(dm):
    dm.data_params.seq_column = {"prop_id": 0}
    dm.init_from_dataset(None, np.ones((2, 2)))
    ok = dm.preprocess_dataset((None, np.ones((2, 2)), None, np.array([[1.0], [2.0]])))
    assert dm.data_params_internal.seq_column_location_ == "properties" and ok.X.shape == (2, 2)
    with pytest.raises(ValueError, match="`seq_column` contains missing values"):
        dm.preprocess_dataset((None, np.ones((2, 2)), None, np.array([[1.0], [np.nan]])))


def test_gen_indices_uses_the_given_or_own_parameters(dm):
    own = Transform(lambda a: np.arange(len(a)) + 100)
    other = Transform(lambda a: np.arange(len(a)) + 200)
    dm.data_params.index = IndexField("own", transform=own)
    assert dm.gen_indices(np.ones((2, 1)), {}).tolist() == [100, 101]
    assert own.calls[0][1] == {"feature_name": "own"}
    params = DataParams(index=IndexField("other", transform=other), transform_context={})
    assert dm.gen_indices(np.ones((1, 1)), params).tolist() == [200]
    assert params.transform_context == {"feature_name": "other"}


@pytest.mark.parametrize("params, target_df, indices, missing", [
    (dict(features=["a", "zz"], index="id", target="t", properties=["p", "q"]), None, None,
     ["zz", "q"]),
    (dict(features=["a"], index="nope", target="nope_t"), None, None, ["nope", "nope_t"]),
    (dict(features=["a"], index="nope"), None, np.array([1]), []),
    (dict(target="t"), pd.DataFrame({"t": [1]}), None, []),
    (dict(target="t"), pd.DataFrame({"u": [1]}), None, ["t"]),
    (dict(target=TargetField("zz", transform=Transform(len)), features=[
        FeatureField("yy", transform=Transform(len))]), None, None, []),
])
def test_check_columns_exists_df(params, target_df, indices, missing):
    df = pd.DataFrame({"id": [1], "a": [1.0], "t": [0], "p": ["x"]})
    call = lambda: DataManagerBase._check_columns_exists_df(
        data_params=DataParams(**params), df=df, target_df=target_df, indices=indices)
    if missing:
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == f"Cannot find columns {missing}"
    else:
        assert call() is None


# ---------------------------------------------------------------------------
# Preprocessing of a data frame


@pytest.fixture
def df_dm(dm):
    P = dm.data_params
    P.features, P.index = feats("b", "a"), IndexField("id")
    return dm


RAW = pd.DataFrame({"id": [1, 2], "a": [1.0, 2.0], "z": [0, 0], "b": [3, 4], "p": ["u", 5]})


@pytest.mark.parametrize("columns", [["id", "a", "b", "z", "p"], ["b", "z", "a", "id", "p"],
                                     ["a", "b", "id", "p", "z"]])
def test_preprocess_df_selects_features_in_field_order(df_dm, columns):
    df_dm.data_params.properties = [PropertyField("p"), PropertyField("id")]
    ds = df_dm.preprocess_df(RAW[columns])
    assert ds.X.tolist() == [[3.0, 1.0], [4.0, 2.0]]
    assert ds.props.dtype == object and ds.props.tolist() == [["u", 1], [5, 2]]
    assert ds.ind.tolist() == [1, 2] and ds.y is None


def test_preprocess_df_transforms_and_context(df_dm):
    P = df_dm.data_params
    computed = Transform(lambda f: f["a"] * 100)
    default = Transform(lambda f: f["z"] - 1)
    after = Transform(lambda f: f + 0.5)
    target = Transform(lambda f: f["z"] + 9)
    P.features = [FeatureField("b"), FeatureField("new", transform=computed)]
    P.target = TargetField("yy", transform=target)
    P.data_transform_after = after
    P.transform_context = {}
    original = RAW.copy()
    ds = df_dm.preprocess_df(RAW)
    assert ds.X.tolist() == [[3.5, 100.5], [4.5, 200.5]] and ds.y.tolist() == [9, 9]
    assert computed.calls[0][0] is RAW and computed.calls[0][1] == {"feature_name": "new"}
    assert target.calls[0][1] == {"feature_name": "yy"}
    assert "feature_name" not in P.transform_context
    pd.testing.assert_frame_equal(RAW, original)
    P.feature_transform_default, P.data_transform_after = default, None
    ds = df_dm.preprocess_df(RAW)
    assert ds.X.tolist() == [[-1.0, 100.0], [-1.0, 200.0]]


def test_preprocess_df_run_before_indices_and_target_frame(df_dm):
    before = Transform(lambda f: f.assign(a=f["a"] + 1))
    P = df_dm.data_params
    P.data_transform_before, P.target = before, TargetField("t")
    frame = RAW.drop(columns="id")
    ds = df_dm.preprocess_df(frame, pd.DataFrame({"t": [5, 6]}), np.array([8, 9]))
    assert ds.ind.tolist() == [8, 9] and ds.y.tolist() == [5, 6] and ds.X[:, 1].tolist() == [2, 3]
    ds = df_dm.preprocess_df(frame, pd.DataFrame({"t": [5, 6]}), np.array([8, 9]),
                             run_before=False)
    assert ds.X[:, 1].tolist() == [1.0, 2.0] and len(before.calls) == 1


def test_preprocess_df_encoding_and_numeric_conversion(df_dm):
    P = df_dm.data_params
    P.features = feats("n", "s", "flag")
    df = pd.DataFrame({"n": ["1", "2.5"], "s": ["x", "y"], "flag": [True, False], "id": [0, 1]})
    ds = df_dm.preprocess_df(df, init_run=True)
    internal = df_dm.data_params_internal
    assert internal.categorical_features_ == [0, 1]
    assert internal.bool_features_ == [2] and ds.X[:, 2].tolist() == [1.0, 0.0]
    P.categorical_features, P.detect_categorical = [1], False
    internal.categorical_features_ = None
    ds = df_dm.preprocess_df(df, init_run=True)
    assert internal.categorical_features_ == [1]
    assert ds.X.dtype.kind == "f" and ds.X[:, 0].tolist() == [1.0, 2.5]
    bad = df.assign(n=["1", "word"])
    with pytest.raises(ValueError, match="All features must be numeric: "):
        df_dm.preprocess_df(bad)


# ---------------------------------------------------------------------------
# Boolean features


def test_preprocess_bool_object_matrix(dm):
    X = np.array([[True, 1.5, np.True_], [False, 2.5, np.False_]], dtype=object)
    ds = Dataset(None, X)
    assert dm._preprocess_bool(ds) is ds
    assert ds.X is X and X[:, 0].tolist() == [1.0, 0.0] and type(X[0, 0]) is float
    assert dm.data_params_internal.bool_features_ == [0]
    B = np.array([[True, False]])
    dm._preprocess_bool(Dataset(None, B))
    assert B.dtype == bool and dm.data_params_internal.bool_features_ == [0]


def test_preprocess_bool_df(dm):
    df = pd.DataFrame({"x": [1.0, 2.0], "b": [True, False],
                       "n": pd.array([False, True], dtype="boolean"),
                       "o": np.array([True, False], dtype=object)})
    assert dm._preprocess_bool_df(df) is df
    assert dm.data_params_internal.bool_features_ == [1, 2]
    assert df["b"].tolist() == [1.0, 0.0] and df["n"].tolist() == [0.0, 1.0]
    assert df["o"].dtype == object


@pytest.mark.parametrize("X", [np.empty((0, 2), dtype=object), np.empty((2, 0), dtype=object)])
def test_preprocess_bool_empty(dm, X):
    dm._preprocess_bool(Dataset(None, X))
    dm._preprocess_bool_df(pd.DataFrame(X))
    assert dm.data_params_internal.bool_features_ is None


def test_preprocess_bool_fails_on_a_later_text(dm):
    X = np.array([[True], ["word"]], dtype=object)
    with pytest.raises(ValueError):
        dm._preprocess_bool(Dataset(None, X))
    assert dm.data_params_internal.bool_features_ == [0]


def test_streams_kept_on_their_manager_are_collected(csv_dir):
    import gc
    import weakref

    dm = DataManagerBase()
    dm.data_params.features, dm.data_params.index = feats("a"), IndexField("id")
    df = pd.DataFrame({"id": [1], "a": [1.0]})
    dm.stream = dm.preprocess([df, df])
    next(dm.stream)
    dm.files = dm.read_file(csv_dir)
    ref = weakref.ref(dm)
    del dm
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("values, repeated", [
    (np.arange(5, 1005), None),                                   # a run of whole numbers
    (np.array([7, -3, 2**60, -2**62, 11]), None),                 # spread far apart
    (np.array([4, 1, 9, 1, 4]), 1),                               # the first value seen again
    (np.array([2**61, 5, -2**61, 5]), 5),
    (np.array([3, 8, 3], dtype=np.int32), 3),
    (np.array([1.5, 2.5, 1.5]), 1.5),
    (np.array(["b", "a", "b"], dtype=object), "'b'"),
])
def test_user_index_values_given_twice_in_a_batch_are_refused(dm, values, repeated):
    if repeated is None:
        dm._check_new_indices(values)
        return
    with pytest.raises(ValueError, match=f"indices must be unique: the value {repeated} is given more than once"):
        dm._check_new_indices(values)

import datetime
import gc
import pathlib

import numpy as np
import pandas as pd
import pytest

import velmora.configuration
from velmora.data import manager as M
from velmora.data.common import (
    Column,
    DataParams,
    DataParamsInternal,
    Dataset,
    DefaultIndexField,
    DMSchema,
    DMSchemaHDF5,
    SeqIndexField,
    UUIDIndexField,
)
from velmora.data.manager import DataManagerBase, DataManagerMem


class _Config:
    def __init__(self, value):
        self.value = value

    def get_param_str(self, name, section=None, default_value=None):
        assert name == "default_index_column"
        return self.value


@pytest.fixture
def index_config(monkeypatch):
    def set_value(value):
        monkeypatch.setattr(velmora.configuration, "VelmoraConfiguration", lambda: _Config(value))

    set_value(None)
    return set_value


# ---------------------------------------------------------------------------
# Construction, schema and properties


def test_construction_keeps_given_schema_and_directory(index_config):
    schema = DMSchema()
    dm = DataManagerBase(schema, "/some/dir")
    assert dm.schema is schema and schema.working_directory is None
    assert dm.working_directory == "/some/dir"
    assert (dm.n_jobs, dm.verbose) == (None, 1)
    assert dm.get_schema() is schema


def test_construction_without_schema_uses_class_schema(index_config, tmp_path):
    class HDF5Like(DataManagerMem):
        schema_cls = DMSchemaHDF5

    dm = HDF5Like(working_directory=tmp_path)
    assert type(dm.schema) is DMSchemaHDF5
    assert dm.schema.working_directory is tmp_path and dm.working_directory is tmp_path
    assert pathlib.Path(dm.schema.db_file).parent == tmp_path
    assert type(DataManagerBase().schema) is DMSchema


@pytest.mark.parametrize(
    "value, expected",
    [(None, DefaultIndexField), ("", DefaultIndexField), ("uuid", UUIDIndexField),
     ("sequence", SeqIndexField)],
)
@pytest.mark.parametrize("cls", [DataManagerBase, DataManagerMem])
def test_default_index_column(index_config, cls, value, expected):
    index_config(value)
    assert cls().default_index_column_cls is expected


def test_default_index_column_follows_class_attribute_and_rejects_unknown(index_config):
    class SeqManager(DataManagerBase):
        default_index_column_cls = SeqIndexField

    assert SeqManager().default_index_column_cls is SeqIndexField
    for bad in ["UUID", "seq"]:
        index_config(bad)
        with pytest.raises(RuntimeError, match=f"^Unable to resolve default_index_column: {bad}$"):
            DataManagerBase()


def test_class_flags_and_module_constants(monkeypatch):
    assert DataManagerBase.support_save is True and DataManagerMem.support_save is False
    assert DataManagerMem.__doc__ == "Memory only without persistent"
    assert DataManagerBase.__bases__ == (object,) and type(DataManagerBase) is type
    assert M.get_min_data_cells_for_parallel_build() == 10_000_000
    monkeypatch.setattr(M, "MIN_DATA_CELLS_FOR_PARALLEL_BUILD", 7)
    assert M.get_min_data_cells_for_parallel_build() == 7
    assert M.DataManagerT.__bound__.__forward_arg__ == "DataManagerBase"
    assert M.DMSchemaT.__bound__ is DMSchema


@pytest.fixture
def dm(index_config):
    dm = DataManagerBase()
    ds = dm.dataset_schema
    ds.index_col = Column("index_column", dtype=np.dtype("int64"))
    ds.features_cols = [Column(f"f{i}", dtype=np.dtype("float64")) for i in range(10)]
    ds.properties_cols = [Column("p0")]
    return dm


def test_schema_backed_properties(dm):
    assert dm.index_col == "index_column"
    dm.index_col = Column("other")
    assert dm.index_col == "other" and dm.dataset_schema.index_col.name == "other"
    names = dm.features_cols
    names.append("x")
    assert dm.features_cols == [f"f{i}" for i in range(10)] and dm.n_features == 10
    assert dm.properties_cols == ["p0"]
    assert dm.target_col is None
    dm.dataset_schema.target_col = Column("y")
    assert dm.target_col == "y"
    dm.data_params = DataParams(n_classes=3, n_instances=100, save_orig=True)
    assert (dm.n_classes, dm.n_instances, dm.save_orig) == (3, 100, True)
    assert dm.schema.data_params is dm.data_params
    internal = DataParamsInternal(categorical_features_=[1])
    dm.data_params_internal = internal
    assert dm.data_params_internal is internal and dm.schema.data_params_internal is internal
    new = type(dm.dataset_schema)()
    dm.dataset_schema = new
    assert dm.schema.dataset_schema is new and dm.features_cols == []


@pytest.mark.parametrize(
    "used, expected",
    [(None, None), ({}, None), ({"0": {"a": 0, "b": 1}, "3": {"a": 0, "b": 1, "c": 2}}, 6)],
)
def test_infrequent_encoding(dm, used, expected):
    dm.data_params_internal.used_categories_ = used
    assert dm.infrequent_encoding == expected


@pytest.mark.parametrize("cats, expected", [([3, 7], 18), ([], 10), (None, 10)])
def test_compute_actual_n_features(dm, cats, expected):
    dm.data_params_internal.categorical_features_ = cats
    dm.data_params.ohe_max_categories = 5
    assert dm._compute_actual_n_features() == expected


@pytest.mark.parametrize(
    "value, expected",
    [(pathlib.Path("/tmp/a"), "/tmp/a"), ("/x", "/x"), (None, None), ("", "")],
)
def test_set_working_directory(dm, value, expected):
    dm.set_working_directory(value)
    assert dm.working_directory == expected and type(dm.working_directory) is type(expected)


@pytest.mark.parametrize(
    "data, expected",
    [
        (np.array(["2024-01-01"], dtype="datetime64[ns]"), True),
        (pd.Series(pd.to_datetime(["2024-01-01"]).tz_localize("UTC")), True),
        (np.array([1, 2, 3]), False),
        (np.array(["a", "b"], dtype=object), False),
        (np.array(["1", "2.5"], dtype=object), False),
        (np.array([datetime.datetime(2024, 1, 1)], dtype=object), True),
        (pd.Series([pd.Timestamp("2024-01-01"), None], dtype=object), True),
    ],
)
def test_is_datetime(data, expected):
    assert M._is_datetime(data) is expected


# ---------------------------------------------------------------------------
# Storage contract and data access


@pytest.fixture
def store(index_config, storage_double_cls):
    return storage_double_cls()


def _dataset(n=4):
    return Dataset(np.arange(n) + 10, np.arange(n * 2, dtype=float).reshape(n, 2),
                   np.arange(n) % 2, np.ones((n, 1)))


def test_saves_reach_the_hook_with_the_right_flags(store):
    ds = _dataset()
    assert store.save_selected_samples(ds, None, "n1") is None
    assert store.save_selected_samples_async(ds, [10, 11], "buf", is_buffer=True) is None
    store.save_selected_samples_async(ds, [12], node_id="n2")
    kw = [c[2] for c in store.calls if c[0] == "_save_selected_samples"]
    assert kw == [
        {"async_mode": False, "node_id": "n1", "is_buffer": False},
        {"async_mode": True, "node_id": "buf", "is_buffer": True},
        {"async_mode": True, "node_id": "n2", "is_buffer": False},
    ]
    assert sorted(store.rows) == [10, 11, 12, 13]
    got = store.get_by_nodes(["n1"], with_props=True)
    assert got.props is not None and list(got.ind) == [13]  # later saves moved 10-12
    store.clear_buffer()
    assert sorted(store.rows) == [12, 13]


@pytest.mark.parametrize("save_dataset, mem", [(False, False), (True, True), (False, True)])
def test_saves_disabled_never_call_the_hook(index_config, storage_double_cls, save_dataset, mem):
    cls = type("Off", (storage_double_cls,), {"support_save": False}) if mem else storage_double_cls
    dm = cls(DMSchema(save_dataset=save_dataset))
    ds = _dataset()
    dm.save_selected_samples(ds, None)
    dm.save_selected_samples_async(ds, None, "buf", is_buffer=True)
    assert dm.calls == [] and dm.rows == {}


def test_reads_forward_flags_by_keyword(store):
    store.save_selected_samples(_dataset(), None)
    store.remove([11])
    assert list(store.get_removed()) == [11]
    got = store.get_by_index(np.array([10, 11, 13]), False, True)
    assert list(got.ind) == [10, 13] and got.props.shape == (2, 1)
    got = store.get_by_index([10, 11], with_removed=True)
    assert list(got.ind) == [10, 11] and got.props is None
    name, args, kwargs = store.calls[-1]
    assert name == "_get_by_index" and kwargs == {"as_df": False, "with_props": False,
                                                 "with_removed": True}


def test_replace_encodes_then_forwards(store, monkeypatch):
    store.save_selected_samples(_dataset(), None)
    seen = []

    def encode(self, X):
        seen.append(X)
        return None if X is None else np.asarray(X) * 100

    monkeypatch.setattr(type(store), "_encode_categorical_data", encode, raising=False)
    assert store.replace([10], np.array([[1.0, 2.0]]), y=None) is None
    store.replace([11], y=np.array([5]))
    assert seen[1] is None
    np.testing.assert_array_equal(store.rows[10]["X"], [100.0, 200.0])
    assert store.rows[11]["y"] == 5 and list(store.rows[11]["X"]) == [2.0, 3.0]
    replaces = [c for c in store.calls if c[0] == "_replace"]
    assert replaces[0][2] == {"y": None} and replaces[1][1][1] is None
    np.testing.assert_array_equal(replaces[1][2]["y"], [5])


@pytest.mark.skipif(not hasattr(DataManagerBase, "_encode_categorical_data"),
                    reason="categorical encoding not built")
def test_replace_adds_an_unseen_category_before_writing(store):
    internal = store.data_params_internal
    internal.categorical_features_ = [1]
    internal.used_categories_ = {"1": {"a": 0, "b": 1}}
    store.save_selected_samples(Dataset(np.array([7]), np.array([[1.0, 0.0]]), None, None), None)
    store.replace(np.array([7]), np.array([[5.0, "c"]], dtype=object))
    mapping = internal.used_categories_["1"]
    assert mapping["c"] not in (0, 1)
    assert list(store.rows[7]["X"]) == [5.0, mapping["c"]]


def test_get_orig_by_index_requires_saved_raw_rows(index_config, storage_double_cls):
    dm = storage_double_cls(DMSchema(save_orig=False))
    with pytest.raises(ValueError, match=r"^self\.schema\.save_orig should be True to use "
                                         r"get_orig_by_index\(\)$"):
        dm.get_orig_by_index([1])
    assert dm.calls == []
    dm.schema.save_orig = True
    dm.schema.data_schema.columns = [Column("a"), Column("b")]
    ds = _dataset()._replace(orig=np.array([[1, 2], [3, 4], [5, 6], [7, 8]]))
    dm.save_selected_samples(ds, None)
    frame = dm.get_orig_by_index([11, 13], True)
    assert list(frame.columns) == ["a", "b", "index_column"] and frame["a"].tolist() == [3, 7]


@pytest.mark.parametrize(
    "call",
    [
        lambda dm: dm.get_by_index([1]),
        lambda dm: dm.get_by_nodes(["n"]),
        lambda dm: dm.get_removed(),
        lambda dm: dm.remove([1]),
        lambda dm: dm._replace([1], None),
        lambda dm: dm.save_selected_samples(_dataset(), None),
        lambda dm: dm._read_data(10),
        lambda dm: dm._get_orig_by_index([1]),
    ],
)
def test_base_hooks_raise_not_implemented(index_config, call):
    dm = DataManagerBase(DMSchema(save_orig=True))
    with pytest.raises(NotImplementedError) as info:
        call(dm)
    assert str(info.value) == ""


def test_mem_manager_saves_nothing_and_cannot_read(index_config):
    dm = DataManagerMem()
    assert dm.save_selected_samples_async(_dataset(), None, "n") is None
    for call in (lambda: dm.get_by_index([1]), lambda: dm.remove([1]),
                 lambda: dm.get_by_nodes(["n"])):
        with pytest.raises(NotImplementedError):
            call()
    assert dm.clear_buffer() is None and dm._prepare_schema() is None
    assert DataManagerBase._prepare_schema.__isabstractmethod__ is True


# ---------------------------------------------------------------------------
# Persistence and lifecycle


def test_get_params_and_save_order(index_config, tmp_path):
    order = []

    class Backend(DataManagerBase):
        def _save(self, save_dir):
            order.append(("save", save_dir))

        def _get_params(self, results):
            order.append("params")
            results["db_file"] = "x.h5"
            return {"ignored": True}

    base = DataManagerBase()
    assert base.get_params() == base.schema.to_dict()
    assert base.save(tmp_path) == base.get_params() and list(tmp_path.iterdir()) == []
    dm = Backend()
    params = dm.save(tmp_path)
    assert order == [("save", tmp_path), "params"]
    assert params == {**dm.schema.to_dict(), "db_file": "x.h5"}


def test_failed_save_takes_no_parameters(index_config):
    class Broken(DataManagerBase):
        def _save(self, save_dir):
            raise OSError("disk full")

        def _get_params(self, results):
            raise AssertionError("must not run")

    with pytest.raises(OSError, match="disk full"):
        Broken().save("/nowhere")


def test_load(index_config):
    schema = DMSchema()
    dm = DataManagerBase.load(schema, load_dir="/not/used")
    assert type(dm) is DataManagerBase and dm.schema is schema and dm.working_directory is None

    class Backend(DataManagerMem):
        @classmethod
        def _load(cls, schema, working_directory, load_dir):
            obj = cls(schema, working_directory=working_directory)
            obj.loaded_from = load_dir
            return obj

    dm = Backend.load(schema=schema, working_directory="/wd", load_dir="/saved")
    assert type(dm) is Backend and (dm.working_directory, dm.loaded_from) == ("/wd", "/saved")
    with pytest.raises(TypeError):
        DataManagerBase.load(schema, "/wd")


def test_commit_close_and_destruction(index_config, storage_double_cls):
    dm = storage_double_cls()
    assert dm.commit() is None and dm.close() is None
    assert (dm.commits, dm.closes) == (1, 1)
    counter = dm
    dm.__del__()
    assert counter.closes == 2
    assert DataManagerBase().commit() is None and DataManagerBase().close() is None


def test_destruction_swallows_close_errors(index_config):
    class Failing(DataManagerBase):
        def _close(self):
            raise KeyboardInterrupt

    dm = Failing()
    assert dm.__del__() is None
    with pytest.raises(KeyboardInterrupt):
        dm.close()
    del dm
    gc.collect()


# ---------------------------------------------------------------------------
# Node metadata and statistics


def test_node_metadata(index_config):
    dm = DataManagerBase()
    assert dm.get_node_metadata("ds", [1]) is None
    with pytest.raises(TypeError, match=r"^Argument 'children_metadata' has incorrect type "
                                        r"\(expected list, got tuple\)$"):
        dm.get_node_metadata("ds", [1], ())
    calls = []
    dm.schema.node_metadata_func = lambda *args: calls.append(args) or {"n": len(args[1])}
    assert dm.get_node_metadata("ds", [1, 2], [{"a": 1}]) == {"n": 2}
    assert calls == [("ds", [1, 2], [{"a": 1}])]
    with pytest.raises(TypeError, match="got MyList"):
        dm.get_node_metadata("ds", [1], type("MyList", (list,), {})())
    assert len(calls) == 1


def _year(value):
    return value.year


def _strict_year(value):
    if isinstance(value, str):
        raise ValueError("text")
    return value.year


def _seq_dm(column=0, location="features", granularity="D", fmt=None, cats=(), used=None):
    dm = DataManagerBase()
    internal = dm.data_params_internal
    internal.seq_column_ = column
    internal.seq_column_location_ = location
    internal.seq_granularity_ = granularity
    internal.seq_datetime_format = fmt
    internal.categorical_features_ = list(cats)
    internal.used_categories_ = used
    return dm


DAYS = np.array([["2024-01-01", 1.0], ["2024-01-01", 2.0], ["2024-01-03", 3.0]], dtype=object)
YEARS = np.array([["2024-01-01"], ["2023-05-01"], ["2024-01-03"], ["2022-02-02"]], dtype=object)


@pytest.mark.parametrize(
    "kwargs, X, props, seq, count, labels",
    [
        # empty day 2 dropped, surviving rows keep their labels
        ({}, DAYS, None, ["2024-01-01", "2024-01-03"], [2, 1], [0, 2]),
        ({"fmt": "%Y-%m-%d"}, DAYS, None, ["2024-01-01", "2024-01-03"], [2, 1], [0, 2]),
        ({"fmt": "%d/%m/%Y"}, np.array([["03/01/2024"], ["01/01/2024"]], dtype=object), None,
         ["2024-01-01", "2024-01-03"], [1, 1], [0, 2]),
        ({"granularity": _year}, np.array([[pd.Timestamp("2024-02-01")],
                                           [pd.Timestamp("2023-01-01")]], dtype=object),
         None, [2023, 2024], [1, 1], [0, 1]),
        ({"granularity": _strict_year, "fmt": "%Y-%m-%d"}, YEARS, None, [2022, 2023, 2024],
         [1, 1, 2], [0, 1, 2]),
        # codes decoded to the user's categories before grouping
        ({"cats": [0], "used": {"0": {"2024-01-03": 0, "2024-01-01": 1}}},
         np.array([[1.0], [0.0], [1.0]]), None, ["2024-01-01", "2024-01-03"], [2, 1], [0, 2]),
        ({"column": 1, "location": "properties", "granularity": lambda v: v % 2}, None,
         np.array([[9, 3], [9, 4], [9, 5]]), [0, 1], [1, 2], [0, 1]),
    ],
)
def test_node_statistics(index_config, kwargs, X, props, seq, count, labels):
    table = _seq_dm(**kwargs).get_node_statistics(X, props)
    assert list(table.columns) == ["seq", "count"]
    expected = pd.to_datetime(seq) if isinstance(seq[0], str) else seq
    assert list(table["seq"]) == list(expected)
    assert table["count"].tolist() == count and list(table.index) == labels


def test_node_statistics_errors_and_no_sequence(index_config):
    dm = _seq_dm(column=None)
    dm.data_params_internal.seq_granularity_ = object()  # never read
    assert dm.get_node_statistics(object(), object()) is None
    with pytest.raises(ValueError, match="text"):
        _seq_dm(granularity=_strict_year).get_node_statistics(YEARS, None)
    with pytest.raises(TypeError):
        _seq_dm(location="properties").get_node_statistics(DAYS, None)


def test_fetch_seq_column_decodes_categories(index_config):
    # every mapping also holds the non-finite entries, whose codes are floats
    used = {"1": {"nan": np.nan, "inf": np.inf, "-inf": -np.inf, "x": 0, "y": 5}}
    dm = _seq_dm(column=1, cats=[1], used=used)
    out = dm._fetch_seq_column(np.array([[0.0, 5.0], [0.0, 0.0]]), None)
    assert out.tolist() == ["y", "x"]
    with pytest.raises(KeyError):
        dm._fetch_seq_column(np.array([[0.0, 3.0]]), None)
    plain = _seq_dm(column=0)._fetch_seq_column(np.array([[1.5, 2.0]]), None)
    assert plain.tolist() == [1.5]

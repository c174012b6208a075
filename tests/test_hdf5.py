"""DataManagerHDF5: the HDF5 storage file, saving, the row-index mapping,
replacing, removed rows, reads, buffer clearing, parameters, save and load.

Every test works on a real HDF5 file in its own temporary directory.
"""

import os
import pickle
import threading

import numpy as np
import pandas as pd
import pytest
import tables

import velmora.data
from velmora.data import hdf5
from velmora.data.common import (
    Column,
    DataParams,
    DataSchema,
    Dataset,
    DatasetSchema,
    DMSchemaHDF5,
    FeatureField,
    IndexField,
    PropertyField,
    SeqIndexField,
    TargetField,
)
from velmora.data.hdf5 import DataManagerHDF5
from velmora.data.manager import DataManagerBase

T = "/ds"  # dataset table root of the managers built here


def make_dm(directory, n_features=2, target=np.float64, n_props=0, save_orig=False,
            index_dtype=np.int64, db_file=None):
    """A manager with a complete schema, built without the intake."""
    features = [FeatureField(f"u{i}", dtype=np.float64) for i in range(n_features)]
    props = [PropertyField(name=f"prop{i}", dtype=np.float64) for i in range(n_props)] or None
    params = DataParams(
        features=features,
        target=None if target is None else TargetField("t", dtype=np.dtype(target)),
        index=IndexField("index_column", dtype=np.dtype(index_dtype)),
        properties=props,
    )
    dataset_schema = DatasetSchema(
        table_name="ds",
        index_col=Column("index_column", np.dtype(index_dtype)),
        features_cols=[Column(f"f{i}", np.float64) for i in range(n_features)],
        target_col=None if target is None else Column("y", np.dtype(target)),
        properties_cols=[Column(f"p{i}", np.float64) for i in range(n_props)] or None,
    )
    raw_cols = [Column(f"u{i}", np.float64) for i in range(n_features)]
    if target is not None:
        raw_cols.append(Column("t", np.float64))
    schema = DMSchemaHDF5(
        working_directory=str(directory),
        data_params=params,
        dataset_schema=dataset_schema,
        data_schema=DataSchema(table_name="raw", columns=raw_cols, index_col="index_column"),
        save_orig=save_orig,
        db_file=None if db_file is None else str(db_file),
    )
    return DataManagerHDF5(schema, working_directory=str(directory))


def rows(ind, n_features=2, y=True, n_props=0, orig=False):
    """A dataset whose values are derived from the index values."""
    ind = np.asarray(ind)
    base = ind.astype(np.float64) if ind.dtype.kind in "iuf" else np.arange(len(ind), dtype=float)
    X = np.column_stack([base + k / 10 for k in range(n_features)])
    yv = base * 2 if y else None
    props = np.column_stack([base + 100 + k for k in range(n_props)]) if n_props else None
    o = X + 1000 if orig else None
    ot = yv + 1000 if orig and y else None
    return Dataset(ind, X, yv, props, o, ot)


def read_key(dm, key):
    # Node saves keep the manager's write handle open; commit closes it before
    # other code opens the file.
    dm.commit()
    with pd.HDFStore(dm.db_file, "r") as store:
        return store[key] if key in store else None


def node_array(dm, group, name):
    dm.commit()
    with tables.open_file(dm.db_file, "r") as f:
        g = f.get_node(f"{T}/{group}")
        return g._f_get_child(name).read() if name in g else None


@pytest.fixture
def dm(tmp_path):
    return make_dm(tmp_path)


@pytest.fixture
def stored(tmp_path):
    """Three nodes (numbers 1, 2, 3) and a buffer, targets and one property."""
    m = make_dm(tmp_path, n_props=1)
    m.save_selected_samples(rows([10, 11, 12], n_props=1), None, node_id="a")
    m.save_selected_samples(rows([20, 21], n_props=1), None, node_id="b")
    m.save_selected_samples_async(rows([30, 31, 32, 33], n_props=1), None, node_id="c")
    m.save_selected_samples_async(rows([40, 41], n_props=1), None, node_id="buffer", is_buffer=True)
    return m


# ---------------------------------------------------------------------------
# Class frame, names, paths, package


@pytest.mark.parametrize("node_id, expected", [
    ("buffer", "table_buffer"), (7, "table_7"), ("abc", "table_abc"),
    (None, None), ("", ""), (0, 0),
])
def test_table_name_by_node_id(node_id, expected):
    assert hdf5._get_table_name_by_node_id(node_id) == expected


def test_class_frame_and_paths(tmp_path):
    dm = make_dm(tmp_path)
    assert isinstance(dm, DataManagerBase)
    assert DataManagerHDF5.schema_cls is DMSchemaHDF5
    assert DataManagerHDF5.default_index_column_cls is SeqIndexField
    assert DataManagerHDF5.TABLE_BUFFER == "table_buffer"
    assert (hdf5.SLICE_SIZE, hdf5.SLICE_THRESHOLD) == (150, 0.2)
    assert (dm.table_root_path, dm.indices_table_path, dm.indices_buffer_table_path,
            dm.table_mapping_path, dm.removed_path, dm.orig_table_root_path) == (
        "/ds", "/ds/indices", "/ds/indices_buffer", "/ds/table_mapping", "/ds/removed", "/raw")
    assert [dm.index_cache, dm.mapping_cache, dm.removed_cache, dm._db_file_bk] == [None] * 4
    assert dm._prepare_schema() is None
    dm.db_file = str(tmp_path / "other.h5")
    assert dm.schema.db_file == str(tmp_path / "other.h5")
    default = DataManagerHDF5(working_directory=str(tmp_path))
    assert isinstance(default.schema, DMSchemaHDF5)
    assert default.db_file.startswith(str(tmp_path))


def test_package_resolves_the_class():
    assert velmora.data.DataManagerHDF5 is DataManagerHDF5
    assert velmora.data.DefaultDataManager is DataManagerHDF5
    assert velmora.data.resolve_manager_cls("DataManagerHDF5") is DataManagerHDF5


def test_file_appears_at_first_save_with_missing_directories(tmp_path):
    db = tmp_path / "one" / "two" / "store.h5"
    dm = make_dm(tmp_path, db_file=db)
    assert not (tmp_path / "one").exists()
    dm.save_selected_samples(rows([1, 2]), None, node_id="n")
    assert db.is_file()
    dm.commit()
    with pd.HDFStore(db, "r") as store:
        assert sorted(store.keys()) == ["/ds/indices", "/ds/table_mapping"]


def test_reads_before_any_save_fail_with_the_file_error(dm):
    with pytest.raises(FileNotFoundError):
        dm.get_by_index([1])
    with pytest.raises(FileNotFoundError):
        dm.get_removed()


# ---------------------------------------------------------------------------
# Saving rows and the index tables


def test_layout_of_saved_nodes(stored):
    mapping = read_key(stored, f"{T}/table_mapping")
    assert mapping["table_name"].tolist() == ["table_a", "table_b", "table_c", "table_buffer"]
    assert mapping["table_idx"].tolist() == [1, 2, 3, 4]
    indices = read_key(stored, f"{T}/indices")
    assert list(indices.columns) == ["index_column", "table_idx", "idx"]
    assert indices["index_column"].tolist() == [10, 11, 12, 20, 21, 30, 31, 32, 33]
    assert indices["table_idx"].tolist() == [1, 1, 1, 2, 2, 3, 3, 3, 3]
    assert indices["idx"].tolist() == [0, 1, 2, 0, 1, 0, 1, 2, 3]
    assert indices.index.tolist() == [0, 1, 2, 0, 1, 0, 1, 2, 3]
    buffer = read_key(stored, f"{T}/indices_buffer")
    assert buffer.values.tolist() == [[40, 4, 0], [41, 4, 1]]
    np.testing.assert_array_equal(node_array(stored, "idx", "table_b"), [20, 21])
    np.testing.assert_array_equal(node_array(stored, "X", "table_b"), rows([20, 21]).X)
    np.testing.assert_array_equal(node_array(stored, "y", "table_b"), [40.0, 42.0])
    props = read_key(stored, "/props/table_b")  # at the file root, named by the fields
    assert list(props.columns) == ["prop0"] and props["prop0"].tolist() == [120.0, 121.0]
    # The table format keeps its data columns queryable.
    with pd.HDFStore(stored.db_file, "r") as store:
        assert store.select(f"{T}/indices", where="table_idx == 2")["index_column"].tolist() == [20, 21]


@pytest.mark.parametrize("keep, stored_ind", [
    (None, [5, 3, 9, 3]),         # every row, in the dataset's order
    ([3, 9], [3, 9, 3]),          # repeated index values keep all their rows
    ([9, 5, 77], [5, 9]),         # the dataset's order, unknown values ignored
])
def test_selection_of_rows_to_keep(dm, keep, stored_ind):
    ds = rows([5, 3, 9, 3], orig=True)
    dm.save_selected_samples(tuple(ds)[:4], keep, node_id="n")  # a plain tuple works too
    np.testing.assert_array_equal(node_array(dm, "idx", "table_n"), stored_ind)
    np.testing.assert_array_equal(node_array(dm, "X", "table_n")[:, 0], stored_ind)


@pytest.mark.parametrize("index_dtype, keep, layout", [
    (np.int64, np.array([9, 3, 77]), "C"),
    (np.int32, np.array([3, 9], dtype=np.int32), "C"),     # narrower values and selection
    (np.uint16, np.array([9, 3], dtype=np.int64), "C"),   # the two of different types
    (np.int64, np.array([3.0, 9.5]), "C"),                # selection of floats
    (np.float64, np.array([3, 9]), "C"),                  # index of floats
    (np.int64, [9, 3], "F"),                              # a list, rows in column order
    (np.int64, np.array([], dtype=np.int64), "C"),        # nothing kept
])
def test_kept_rows_match_the_membership_of_their_index_values(tmp_path, index_dtype, keep, layout):
    dm = make_dm(tmp_path, n_props=1, index_dtype=index_dtype)
    ind = np.array([5, 3, 9, 3, 12, 9], dtype=index_dtype)
    ds = rows(ind, n_props=1)
    ds = ds._replace(X=np.asarray(ds.X, order=layout))
    dm.save_selected_samples(ds, keep, node_id="n")
    dm.save_selected_samples(rows(np.array([40, 41], dtype=index_dtype), n_props=1), None, node_id="m")
    mask = np.isin(ind, keep)
    stored_ind = node_array(dm, "idx", "table_n")
    if not mask.any():
        assert stored_ind is None
        assert read_key(dm, f"{T}/indices")["index_column"].tolist() == [40, 41]
        return
    np.testing.assert_array_equal(stored_ind, ind[mask])
    assert node_array(dm, "idx", "table_n").dtype == np.dtype(index_dtype)
    np.testing.assert_array_equal(node_array(dm, "X", "table_n"), ds.X[mask])
    np.testing.assert_array_equal(node_array(dm, "y", "table_n"), ds.y[mask])
    assert read_key(dm, "/props/table_n")["prop0"].tolist() == ds.props[mask, 0].tolist()
    indices = read_key(dm, f"{T}/indices")
    assert indices["index_column"].tolist() == ind[mask].tolist() + [40, 41]
    assert indices["table_idx"].tolist() == [1] * mask.sum() + [2, 2]
    assert indices["idx"].tolist() == list(range(mask.sum())) + [0, 1]
    got = make_dm(tmp_path, n_props=1, index_dtype=index_dtype, db_file=dm.db_file).get_by_index([9, 41])
    assert sorted(set(np.asarray(got.ind).tolist())) == sorted({9} & set(ind[mask].tolist()) | {41})


def saves_in_a_child(tmp_path, body):
    """Runs `body` (with `dm`, a manager in tmp_path, and this module's helpers)
    in a child process that ends without a commit; returns its output and a
    manager on the file it wrote."""
    import subprocess
    import sys
    child = ("import sys; sys.path.insert(0, sys.argv[1])\n"
             "from test_hdf5 import make_dm, rows, slow_writer, queue_saves\n"
             "dm = make_dm(sys.argv[2])\n" + body + "print(dm.db_file)\n")
    out = subprocess.run([sys.executable, "-c", child, os.path.dirname(__file__), str(tmp_path)],
                         cwd=tmp_path, capture_output=True, text=True, check=True)
    return out, make_dm(tmp_path, db_file=out.stdout.strip().splitlines()[-1])


def test_rows_of_saves_left_open_reach_the_file_when_the_interpreter_ends(tmp_path):
    # Saves keep their handle and their index rows for the handle's close; a
    # process that ends without a commit still leaves every row in the file.
    _, dm = saves_in_a_child(tmp_path, (
        "for k, node in enumerate(['a', 'b', 'c']):\n"
        "    dm.save_selected_samples(rows([10 * k + 1, 10 * k + 2]), None, node_id=node)\n"))
    assert sorted(dm.get_by_nodes(["a", "b", "c"]).ind.tolist()) == [1, 2, 11, 12, 21, 22]
    indices = read_key(dm, f"{T}/indices")
    assert indices["table_idx"].tolist() == [1, 1, 2, 2, 3, 3]


def test_index_rows_that_cannot_be_written_fail_the_commit(dm, monkeypatch):
    dm.save_selected_samples(rows([1, 2]), None, node_id="a")  # creates the index tables
    dm.save_selected_samples(rows([3]), None, node_id="b")
    real = tables.Table.append

    def failing(self, rows):
        raise tables.HDF5ExtError("no space")

    monkeypatch.setattr(tables.Table, "append", failing)
    with pytest.raises(tables.HDF5ExtError, match="no space"):
        dm.commit()
    monkeypatch.setattr(tables.Table, "append", real)
    dm.save_selected_samples(rows([4]), None, node_id="c")  # the file works on
    assert {1, 2, 4} <= set(dm.get_by_index([1, 2, 3, 4]).ind.tolist())


def test_nothing_is_written_when_no_row_is_kept(dm):
    dm.save_selected_samples(rows([1, 2]), None, node_id="a")
    size = os.path.getsize(dm.db_file)
    dm.save_selected_samples(rows([3, 4]), [99], node_id="b")
    assert read_key(dm, f"{T}/table_mapping")["table_name"].tolist() == ["table_a"]
    assert os.path.getsize(dm.db_file) == size


def test_targets_cast_to_the_target_dtype_and_absent_targets(tmp_path):
    dm = make_dm(tmp_path, target=np.int64)
    dm.save_selected_samples(Dataset(np.array([1, 2]), np.ones((2, 2)), np.array([1.7, 2.2])),
                             None, node_id="a")
    assert node_array(dm, "y", "table_a").dtype == np.int64
    dm.save_selected_samples(rows([3], y=False), None, node_id="b")
    assert node_array(dm, "y", "table_b") is None
    assert dm.get_by_nodes(["b"]).y is None


@pytest.mark.parametrize("target, y", [
    (np.int64, np.array([3, -4, 5], dtype=np.int64)),             # same type
    (np.int64, np.array([3, -4, 5], dtype=np.int32)),             # widened
    (np.int32, np.array([3, -4, 2**40], dtype=np.int64)),         # narrowed: wraps as numpy does
    (np.int64, np.array([3, 4, 2**63 + 5], dtype=np.uint64)),     # wraps as numpy does
    (np.uint8, np.array([1, 0, 1], dtype=bool)),
    (np.float64, np.array([1, 2**62 + 1, -7], dtype=np.int64)),   # rounded
    (np.float64, np.array([2**64 - 1, 0, 9], dtype=np.uint64)),
    (np.float64, np.array([0.1, -2.5, 3e38], dtype=np.float32)),
    (np.float32, np.array([0.1, 2**31 + 1, -3], dtype=np.int64)),
    (np.float32, np.array([0.1, -2.5, 1e-50])),                   # narrowed and rounded
    (np.int64, np.array([1.7, -2.2, 9.9])),                       # truncated
    (np.float64, np.array([4.0, 5.5, 6.25], dtype=">f8")),        # other byte order
    (np.float64, np.array([1, 9, 2, 8, 3, 7])[::2]),              # not contiguous
    (np.float64, np.array([1.5, 2.5, 3.5], dtype=np.float16)),
])
def test_targets_are_stored_as_numpy_casts_them(tmp_path, target, y):
    dm = make_dm(tmp_path, target=target)
    dm.save_selected_samples(Dataset(np.array([1, 2, 3]), np.ones((3, 2)), y), None, node_id="a")
    got, want = node_array(dm, "y", "table_a"), np.asarray(y).astype(target)
    assert got.dtype == want.dtype and np.array_equal(got, want)


def test_resaving_a_node_replaces_its_rows_everywhere(tmp_path):
    dm = make_dm(tmp_path, n_props=1)
    dm.save_selected_samples(rows([1, 2, 3], n_props=1), None, node_id="a")
    dm.save_selected_samples(rows([9]), None, node_id="z")
    dm.save_selected_samples(rows([3, 1], y=False), None, node_id="a")  # other rows, no y/props
    indices = read_key(dm, f"{T}/indices")
    assert indices.values.tolist() == [[9, 2, 0], [3, 1, 0], [1, 1, 1]]
    assert read_key(dm, "/props/table_a") is None
    assert node_array(dm, "y", "table_a") is None
    got = dm.get_by_index([1, 2, 3])
    np.testing.assert_array_equal(got.ind, [3, 1])
    np.testing.assert_array_equal(got.X, rows([3, 1]).X)  # positions of the new arrays
    assert read_key(dm, f"{T}/table_mapping")["table_idx"].tolist() == [1, 2]


def test_buffer_saved_twice_keeps_its_number(dm):
    dm.save_selected_samples_async(rows(range(10)), None, node_id="buffer", is_buffer=True)
    dm.save_selected_samples(rows([50]), None, node_id="leaf")
    dm.save_selected_samples_async(rows(range(100, 104)), None, node_id="buffer", is_buffer=True)
    buffer = read_key(dm, f"{T}/indices_buffer")
    assert buffer["index_column"].tolist() == [100, 101, 102, 103]
    assert set(buffer["table_idx"]) == {1}
    assert len(node_array(dm, "X", "table_buffer")) == 4
    assert read_key(dm, f"{T}/table_mapping")["table_name"].tolist() == ["table_buffer", "table_leaf"]
    assert read_key(dm, f"{T}/indices")["index_column"].tolist() == [50]


@pytest.mark.parametrize("name", [None, ""])
def test_add_frames_under_a_fresh_or_given_table_name(dm, name):
    frame = pd.DataFrame({"f0": [1.0, 2.0], "f1": [3.0, 4.0], "y": [5.0, 6.0]}, index=[7, 8])
    dm.add(name, frame)
    (table,) = read_key(dm, f"{T}/table_mapping")["table_name"]
    assert table.startswith("table_") and len(table) == 6 + 32
    dm.add("mine", frame)
    dm.add("mine", frame.iloc[:1])
    np.testing.assert_array_equal(node_array(dm, "idx", "mine"), [7])
    np.testing.assert_array_equal(node_array(dm, "y", "mine"), [5.0])


def test_text_index_values(tmp_path):
    dm = make_dm(tmp_path, index_dtype=object)
    short = np.array(["a1", "b2"], dtype=object)
    longer = np.array(["c" * 60, "d" * 100], dtype=object)
    dm.save_selected_samples(rows(short), None, node_id="s")
    dm.save_selected_samples(rows(longer), None, node_id="l")  # wider than the first save
    got = dm.get_by_nodes(["s", "l"])
    assert got.ind.tolist() == ["a1", "b2", "c" * 60, "d" * 100]
    assert dm.get_by_index(["d" * 100, "a1"]).ind.tolist() == ["a1", "d" * 100]
    before = read_key(dm, f"{T}/table_mapping")
    with pytest.raises(ValueError, match="longer than"):
        dm.save_selected_samples(rows(np.array(["e" * 101], dtype=object)), None, node_id="x")
    with pytest.raises(ValueError, match="cannot be stored"):
        dm.save_selected_samples(rows(np.array([5])), None, node_id="y")
    pd.testing.assert_frame_equal(read_key(dm, f"{T}/table_mapping"), before)


def test_feature_array_failure_is_reported(dm, monkeypatch):
    real = tables.File.create_array

    def failing(self, where, name, obj=None, *args, **kwargs):
        if where._v_name == "X":
            raise tables.HDF5ExtError("no space")
        return real(self, where, name, obj, *args, **kwargs)

    monkeypatch.setattr(tables.File, "create_array", failing)
    with pytest.raises(ValueError, match="HDF5 Array's creation") as info:
        dm.save_selected_samples(rows([1]), None, node_id="a")
    assert isinstance(info.value.__cause__ or info.value.__context__, tables.HDF5ExtError)


def test_raw_rows(tmp_path):
    dm = make_dm(tmp_path, save_orig=True)
    dm.save_selected_samples(rows([4, 5, 6], orig=True), [6, 4], node_id="a")
    dm.save_selected_samples(rows([7], orig=True), None, node_id="b")
    raw = read_key(dm, "/raw/table_a")
    assert list(raw.columns) == ["u0", "u1", "t", "index_column"]
    assert raw["index_column"].tolist() == [4, 6] and raw["u0"].tolist() == [1004.0, 1006.0]
    dm.remove([6])
    with_index = dm.get_orig_by_index([7, 4, 6, 99], with_index=True)
    assert with_index["index_column"].tolist() == [4, 7]
    assert with_index.index.tolist() == [0, 0]  # the stored frames' own labels
    plain = dm.get_orig_by_index(np.array([7, 4]))
    assert list(plain.columns) == ["u0", "u1", "t"] and plain.index.tolist() == [0, 1]
    for with_index, columns in [(True, ["u0", "u1", "t", "index_column"]), (False, ["u0", "u1", "t"])]:
        empty = dm.get_orig_by_index([6, 99], with_index=with_index)
        assert list(empty.columns) == columns and len(empty) == 0


def test_mixed_type_targets_are_stored_as_codes(dm):
    dm.data_params_internal.y_mixed_types = True
    y = np.array(["a", 1, "b", "a"], dtype=object)
    dm.save_selected_samples(Dataset(np.arange(4), np.ones((4, 2)), y), None, node_id="n")
    codes = node_array(dm, "y", "table_n")
    assert codes.dtype.kind == "i" and len(set(codes)) == 3
    np.testing.assert_array_equal(dm.get_by_nodes(["n"]).y, codes)  # by node: the codes
    users = dm.decode_categorical_y(codes)
    assert [str(v) for v in users] == ["a", "1", "b", "a"]
    np.testing.assert_array_equal(dm.get_by_index([0, 1, 2, 3]).y, users)
    np.testing.assert_array_equal(dm.get_by_index([1, 2], as_df=True)["y"].to_numpy(), users[1:3])


# ---------------------------------------------------------------------------
# Row-index mapping


def test_resolving_index_values(stored):
    resolved = stored._resolve_idx([41, 33, 11, 11, 20, 999])
    assert [(n, p.tolist(), i.tolist()) for n, p, i in resolved] == [
        ("table_a", [1], [11]), ("table_b", [0], [20]), ("table_c", [3], [33]),
        ("table_buffer", [1], [41])]
    assert stored.mapping_cache == {"table_a": 1, "table_b": 2, "table_c": 3, "table_buffer": 4}
    assert stored._resolve_idx([]) == [] and stored._resolve_idx([999]) == []


def frame_resolved(m, wanted):
    """The resolving of index values by a frame match over the index cache:
    groups by ascending table number, rows in cache order within one."""
    cache = m.index_cache
    hit = cache[cache[m.index_col].isin(np.asarray(wanted))]
    hit = hit.iloc[np.argsort(hit["table_idx"].to_numpy(), kind="stable")]
    names = {v: k for k, v in m.mapping_cache.items()}
    return [(names[t], g["idx"].tolist(), g[m.index_col].tolist())
            for t, g in hit.groupby("table_idx", sort=True)]


@pytest.mark.parametrize("step", [1, 1_000_003])  # dense and sparse index values
@pytest.mark.parametrize("as_type", [np.int64, np.int32, np.uint32, np.float64, list])
def test_resolving_equals_a_frame_match_of_the_index_cache(dm, step, as_type):
    rng = np.random.default_rng(step)
    values = rng.permutation(300) * step
    for k, part in enumerate(np.array_split(values, 5)):  # stored out of value order
        dm.save_selected_samples(rows(part), None, node_id=f"n{k}")
    wanted = np.r_[rng.choice(values, 80), values[:3], [7 * step + 1, -5]]
    wanted = list(wanted.tolist()) if as_type is list else wanted.astype(as_type)
    got = [(n, p.tolist(), i.tolist()) for n, p, i in dm._resolve_idx(wanted)]
    assert got == frame_resolved(dm, wanted) and len(got) > 1
    dtypes = [(p.dtype, i.dtype) for _, p, i in dm._resolve_idx(wanted)]
    assert dtypes[0] == (dm.index_cache["idx"].dtype, dm.index_cache[dm.index_col].dtype)


def test_held_reads_see_every_write_and_leave_no_handle(dm, tmp_path, monkeypatch):
    import gc
    for k in range(3):
        dm.save_selected_samples(rows(np.arange(10 * k, 10 * k + 10)), None, node_id=f"n{k}")
    wanted = np.array([3, 14, 25, 7])
    plain = dm.get_by_index(wanted)
    dm._hold_reads(True)
    dm._hold_reads(True)  # holds nest
    try:
        for _ in range(2):
            got = dm.get_by_index(wanted)
            np.testing.assert_array_equal(got.X, plain.X)
            assert got.ind.tolist() == plain.ind.tolist()
        assert dm.get_by_nodes(["n1"]).ind.tolist() == list(range(10, 20))
        # A manager of another file released meanwhile, even in the middle of
        # a read, leaves the reads alone.
        other = make_dm(tmp_path / "other")
        other.save_selected_samples(rows([1, 2]), None, node_id="x")
        other.get_by_index([1])
        real = velmora.data.helpers.arr_to_chunks

        def closing_other(arr, max_size):
            other.close()
            return real(arr, max_size)

        monkeypatch.setattr(velmora.data.helpers, "arr_to_chunks", closing_other)
        assert dm.get_by_index([3, 14]).X.tolist() == [[3.0, 3.1], [14.0, 14.1]]
        monkeypatch.undo()
        del other
        gc.collect()
        dm.replace([14], X=np.array([[-1.0, -2.0]]), y=np.array([-3.0]))
        dm.save_selected_samples(rows([90, 91]), None, node_id="n9")
        got = dm.get_by_index([14, 91])
        assert got.X.tolist() == [[-1.0, -2.0], [91.0, 91.1]] and got.y.tolist() == [-3.0, 182.0]
        dm._hold_reads(False)
        assert dm.get_by_index([25]).X.tolist() == [[25.0, 25.1]]
    finally:
        dm._hold_reads(False)
    # No read handle stays open once the holds end: the file opens for writing.
    with tables.open_file(dm.db_file, "a"):
        pass


def test_index_value_in_a_node_and_the_buffer_resolves_to_the_node(dm):
    dm.save_selected_samples(rows([1, 2]), None, node_id="a")
    dm.save_selected_samples_async(rows([2, 3]), None, node_id="buffer", is_buffer=True)
    assert [(n, p.tolist()) for n, p, _ in dm._resolve_idx([2, 3])] == [
        ("table_a", [1]), ("table_buffer", [1])]


def test_caches_are_dropped_by_saves(stored):
    stored._resolve_idx([10])
    stored.get_removed()
    assert stored.index_cache is not None and stored.removed_cache is not None
    stored.save_selected_samples(rows([90]), None, node_id="d")
    assert [stored.index_cache, stored.mapping_cache, stored.removed_cache] == [None] * 3
    assert [n for n, _, _ in stored._resolve_idx([90])] == ["table_d"]


# ---------------------------------------------------------------------------
# Replacing rows in place


def test_replacing_targets_and_features(stored):
    stored.remove([12])
    stored.replace(np.array([12, 999, 41, 20]), y=np.array([-1.0, -2.0, -3.0, -4.0]))
    got = stored.get_by_index([10, 11, 12, 20, 21, 40, 41], with_removed=True)
    assert dict(zip(got.ind.tolist(), got.y.tolist())) == {
        10: 20.0, 11: 22.0, 12: -1.0, 20: -4.0, 21: 42.0, 40: 80.0, 41: -3.0}
    np.testing.assert_array_equal(got.X, rows(got.ind).X)  # features untouched
    stored._replace([21, 21], X=np.array([[5.0, 6.0], [7.0, 8.0]]))  # the last value wins
    got = stored.get_by_index([20, 21])
    np.testing.assert_array_equal(got.X, [[20.0, 20.1], [7.0, 8.0]])
    np.testing.assert_array_equal(got.y, [-4.0, 42.0])


def test_replacing_keeps_the_stored_target_type(tmp_path):
    dm = make_dm(tmp_path, target=np.int64)
    dm.save_selected_samples(Dataset(np.array([1, 2]), np.ones((2, 2)), np.array([1, 2])),
                             None, node_id="a")
    dm.replace([2], y=np.array([7.9]))
    assert node_array(dm, "y", "table_a").tolist() == [1, 7]


# ---------------------------------------------------------------------------
# Removed rows


def test_removed_rows_are_recorded_in_the_file(dm):
    dm.save_selected_samples(rows([3, 5, 7]), None, node_id="a")
    assert dm.get_removed().size == 0
    np.testing.assert_array_equal(dm._exclude_removed([7, 3]), [7, 3])
    dm.remove([5, 7])
    dm.remove([7])
    assert read_key(dm, f"{T}/removed")[0].tolist() == [5, 7, 7]
    np.testing.assert_array_equal(dm._exclude_removed([7, 3, 5, 3]), [3, 3])
    other = make_dm(os.path.dirname(dm.db_file), db_file=dm.db_file)
    assert other.get_removed().tolist() == [5, 7, 7]
    np.testing.assert_array_equal(dm.get_by_index([3, 5, 7]).ind, [3])
    np.testing.assert_array_equal(dm.get_by_index([3, 5, 7], with_removed=True).ind, [3, 5, 7])


@pytest.mark.parametrize("values", [
    np.array([9, 2, 9], dtype=np.int64),
    np.array([2.5, -1.0]),
    np.array(["k1", "k0"], dtype=object),  # not a block of numbers: read through pandas
])
def test_removed_set_read_back_as_pandas_stores_it(dm, values):
    dm.save_selected_samples(rows([3, 5, 7]), None, node_id="a")
    dm.remove(values)
    dm.commit()
    fresh = make_dm(os.path.dirname(dm.db_file), db_file=dm.db_file)
    got = fresh.get_removed()
    want = read_key(dm, f"{T}/removed").values.ravel()
    assert got.dtype == want.dtype and got.tolist() == want.tolist()


def test_excluding_removed_rows_from_a_dataset(dm):
    dm.save_selected_samples(rows([1]), None, node_id="a")
    ds = rows([1, 2, 3])
    ind, same = dm._exclude_removed(ds.ind, ds)
    assert same is ds  # nothing removed: the very same dataset
    dm.remove([9])
    ind, copy = dm._exclude_removed(ds.ind, ds)
    assert copy is not ds and all(
        (a is None and b is None) or np.array_equal(a, b) for a, b in zip(copy, ds))
    dm.remove([1, 2, 3])
    ind, empty = dm._exclude_removed(ds.ind, ds)
    assert ind.size == 0 and empty.X.shape == (0, 2) and empty.props is None


def test_removed_cache_reloading(dm):
    dm.save_selected_samples(rows([1]), None, node_id="a")
    assert dm._read_removed_cache().size == 0
    other = make_dm(os.path.dirname(dm.db_file), db_file=dm.db_file)
    other.remove([1])
    assert dm._read_removed_cache().size == 0  # an empty cache is kept
    assert dm._read_removed_cache(force_reload=True).tolist() == [1]
    dm._add_removed_to_cache(np.array([2]), flush=False)
    assert dm.removed_cache.tolist() == [1, 2]
    assert dm.get_removed().tolist() == [1]  # unflushed values last until the next read


def layout(path, key):
    """Every node under `key`: class, attributes with their types, dtype, shape, values."""
    with tables.open_file(path, "r") as f:
        out = []
        for node in f.walk_nodes(key):
            a = node._v_attrs
            attrs = {k: (repr(a[k]), type(a[k]).__name__) for k in a._v_attrnames}
            entry = [node._v_pathname, type(node).__name__, attrs]
            if isinstance(node, tables.Leaf):
                entry += [repr(node.atom), node.byteorder, node.shape, repr(node.filters),
                          repr(node.read())]
            out.append(entry)
        return out


@pytest.mark.parametrize("prior, values", [
    (None, np.array([9, 2, 9], dtype=np.int64)), (None, np.array([3], dtype=np.int32)),
    (None, np.array([7, 0], dtype=np.uint8)), (None, np.array([2.5, -1.0])),
    (None, np.array([1.5], dtype=np.float16)),
    ([5], np.arange(40_000, dtype=np.int64)),  # replaces the former list
    (None, np.array([4, 5], dtype=">i8")), (None, np.array(["k1", "k0"], dtype=object)),
    (None, np.array([], dtype=float)),
])
def test_removed_list_file_layout_is_the_pandas_frame(tmp_path, prior, values):
    dm = make_dm(tmp_path)
    dm.save_selected_samples(rows([3, 5]), None, node_id="a")
    want = values
    if prior is not None:
        dm.remove(prior)
        want = np.concatenate([prior, values])
    dm.remove(values)
    dm.commit()
    ref = str(tmp_path / "ref.h5")
    with pd.HDFStore(ref, "a") as store:
        pd.DataFrame(want).to_hdf(store, key=f"{T}/removed", append=False)
    assert layout(dm.db_file, f"{T}/removed") == layout(ref, f"{T}/removed")
    fresh = make_dm(tmp_path, db_file=dm.db_file)
    assert fresh.get_removed().tolist() == want.tolist()


def test_removed_list_read_after_each_change_equals_the_stored_one(tmp_path):
    import shutil

    dm = make_dm(tmp_path)
    dm.save_selected_samples(rows([1, 2, 3, 4, 5, 6]), None, node_id="a")
    other = make_dm(tmp_path, db_file=dm.db_file)
    save_dir = tmp_path / "saved"
    save_dir.mkdir()
    opened = []
    for name in ("_get_connection", "_get_connection_pd"):
        real = getattr(dm, name)
        setattr(dm, name, lambda *a, _real=real, **k: (opened.append(1), _real(*a, **k))[1])
    owned = np.array([4])

    def load_saved_copy_over_the_file():
        DataManagerHDF5.load(DMSchemaHDF5(**params), working_directory=str(tmp_path),
                             load_dir=str(save_dir))

    steps = [  # what changes, whether the next read goes to the file
        ("the owner changes the array it removed", lambda: (dm.remove(owned),
                                                             owned.fill(9)), False),
        ("remove", lambda: dm.remove([2, 3]), False),
        ("remove again", lambda: dm.remove(np.array([3])), False),
        ("another manager removes", lambda: other.remove([5]), True),
        ("an addition not written", lambda: dm._add_removed_to_cache(np.array([1]), flush=False),
         True),
        ("remove after a read", lambda: dm.remove([6]), False),
        ("a node save", lambda: dm.save_selected_samples(rows([7]), None, node_id="b"), True),
        ("remove, then close", lambda: (dm.remove([7]), dm.close()), True),
        ("save, then remove", lambda: (dm.save(save_dir), dm.remove([1])), False),
        ("a saved copy loaded over the file", load_saved_copy_over_the_file, True),
        ("the file copied over by another", lambda: (dm.remove([2]), dm.commit(), shutil.copy(
            save_dir / os.path.basename(dm.db_file), dm.db_file)), True),
    ]
    params = None
    for label, change, reads in steps:
        change()
        if params is None and label.startswith("save"):
            params = dm.get_params()
        opened.clear()
        got = dm.get_removed().tolist()
        assert (label, bool(opened)) == (label, reads)
        assert (label, got) == (label, read_key(dm, f"{T}/removed")[0].tolist())
    assert got == [4, 2, 3, 3, 5, 6, 7]  # the saved list
    reopened = make_dm(tmp_path, db_file=dm.db_file)
    assert reopened.get_removed().tolist() == got


def test_a_failed_write_of_the_removed_list_keeps_the_stored_one(dm, monkeypatch):
    dm.save_selected_samples(rows([1, 2, 3]), None, node_id="a")
    dm.remove([1])
    real = tables.File.create_array

    def failing(self, where, name, *a, **k):
        if name == "block0_values":
            raise tables.HDF5ExtError("no space left")
        return real(self, where, name, *a, **k)

    monkeypatch.setattr(tables.File, "create_array", failing)
    with pytest.raises(tables.HDF5ExtError):
        dm.remove([2])
    monkeypatch.undo()
    assert dm.get_removed().tolist() == [1] == read_key(dm, f"{T}/removed")[0].tolist()
    dm.remove([3])
    assert dm.get_removed().tolist() == [1, 3] == read_key(dm, f"{T}/removed")[0].tolist()
    assert dm.get_by_index([1, 2, 3]).ind.tolist() == [2]


# ---------------------------------------------------------------------------
# Reading by node


def test_reading_by_node(stored):
    one = stored.get_by_nodes(["b"])
    np.testing.assert_array_equal(one.ind, [20, 21])
    assert one.props is None
    two = stored.get_by_nodes(["c", "a", "c"], with_props=True)
    assert two.ind.tolist() == [30, 31, 32, 33, 10, 11, 12, 30, 31, 32, 33]
    np.testing.assert_array_equal(two.X, rows(two.ind).X)
    np.testing.assert_array_equal(two.props[:, 0], two.ind + 100.0)
    np.testing.assert_array_equal(stored.get_by_nodes(["buffer"]).ind, [40, 41])
    stored.remove([31, 10])
    assert stored.get_by_nodes(["c", "a"]).ind.tolist() == [30, 32, 33, 11, 12]
    assert stored.get_by_nodes(["c", "a"], with_removed=True).ind.size == 7
    frame = stored.get_by_nodes(["a"], as_df=True, with_props=True)
    assert frame.index.name == "index_column" and frame.index.tolist() == [11, 12]
    assert list(frame.columns) == ["f0", "f1", "p0", "y"]
    with pytest.raises(tables.NoSuchNodeError):
        stored.get_by_nodes(["nope"])


def test_empty_reads(stored):
    for got in (stored.get_by_nodes([]), stored.get_by_index([]), stored.get_by_index([999])):
        assert all(isinstance(f, np.ndarray) and f.size == 0 for f in got[:4])
    frame = stored.get_by_index([], as_df=True)
    assert len(frame) == 0 and frame.index.name == "index_column"
    assert list(frame.columns) == ["f0", "f1", "p0", "y"]


# ---------------------------------------------------------------------------
# Reading by index


def test_reading_by_index(stored):
    got = stored.get_by_index([33, 10, 12, 12, 41, 999])
    assert got.ind.tolist() == [10, 12, 33, 41]  # table by table, stored order
    np.testing.assert_array_equal(got.X, rows(got.ind).X)
    np.testing.assert_array_equal(got.y, got.ind * 2.0)
    assert got.props is None
    single = stored.get_by_index([32, 30], with_props=True)
    assert single.ind.tolist() == [30, 32] and single.props[:, 0].tolist() == [130.0, 132.0]
    frame = stored.get_by_index([21, 40], as_df=True)
    assert frame.index.tolist() == [21, 40] and frame["y"].tolist() == [42.0, 80.0]


def test_props_missing_for_a_table(tmp_path):
    dm = make_dm(tmp_path, n_props=1)
    dm.save_selected_samples(rows([1, 2]), None, node_id="a")
    assert dm.get_by_index([1], with_props=True).props is None


@pytest.mark.parametrize("n_requested, chunked", [(150, [150]), (151, [76, 75]), (200, [100, 100]),
                                                  (201, None)])
def test_slice_rule(dm, monkeypatch, n_requested, chunked):
    dm.save_selected_samples(rows(np.arange(1000), n_features=3), None, node_id="big")
    calls = []
    real = velmora.data.helpers.arr_to_chunks

    def spy(arr, max_size):
        out = real(arr, max_size)
        calls.append([len(p) for p in out])
        return out

    monkeypatch.setattr(velmora.data.helpers, "arr_to_chunks", spy)
    rng = np.random.default_rng(n_requested)
    wanted = rng.choice(1000, n_requested, replace=False)
    got = dm.get_by_index(wanted)
    assert calls == ([] if chunked is None else [chunked])
    np.testing.assert_array_equal(got.ind, np.sort(wanted))
    np.testing.assert_array_equal(got.X, rows(np.sort(wanted), n_features=3).X)
    np.testing.assert_array_equal(got.y, np.sort(wanted) * 2.0)


def test_sparse_positions_read_exactly(dm):
    dm.save_selected_samples(rows(np.arange(20000)), None, node_id="big")
    wanted = np.array([19999, 0, 7000, 7001, 12345])
    got = dm.get_by_index(wanted)
    np.testing.assert_array_equal(got.X, rows(np.sort(wanted)).X)


# ---------------------------------------------------------------------------
# The whole data, chunk by chunk


def test_reading_the_whole_data_in_chunks(stored):
    chunks = list(stored.read_data(4))
    assert [c.ind.tolist() for c in chunks] == [[10, 11, 12, 20], [21, 30, 31, 32], [33]]
    assert all(c.props is None for c in chunks)
    stored.remove([21, 30, 31, 32])
    chunks = list(stored._read_data(4, "any text"))
    assert [c.ind.size for c in chunks] == [4, 0, 1]  # an emptied chunk still comes
    assert len(list(stored.read_data(100))) == 1


@pytest.mark.parametrize("chunk_size, condition, error", [
    (True, None, TypeError), (2.0, None, TypeError), (np.int64(2), None, TypeError),
    (None, None, TypeError), (2, 5, TypeError), (0, None, ValueError),
])
def test_read_data_checks_its_arguments_at_the_call(dm, chunk_size, condition, error):
    with pytest.raises(error) as info:
        dm._read_data(chunk_size, condition)  # no file exists: nothing is read yet
    if error is TypeError:
        name = "condition" if condition is not None else "chunk_size"
        assert str(info.value).startswith(f"Argument '{name}' has incorrect type")


def test_read_data_without_node_rows(dm):
    reader = dm.read_data(3)
    with pytest.raises(FileNotFoundError):
        next(reader)
    dm.save_selected_samples_async(rows([1, 2]), None, node_id="buffer", is_buffer=True)
    assert list(dm.read_data(3)) == []  # buffer rows are never walked


# ---------------------------------------------------------------------------
# Buffer clearing


def test_clearing_the_buffer(stored):
    stored._resolve_idx([10])
    stored.clear_buffer()
    assert stored.index_cache is None
    assert read_key(stored, f"{T}/indices_buffer") is None
    assert node_array(stored, "X", "table_buffer") is None
    assert node_array(stored, "y", "table_buffer") is None
    assert node_array(stored, "idx", "table_buffer").tolist() == [40, 41]
    assert stored.get_by_index([40, 41, 10]).ind.tolist() == [10]
    stored._resolve_idx([10])
    stored.clear_buffer()  # nothing left to clear: the cache stays
    assert stored.index_cache is not None


def test_clearing_the_only_buffer_leaves_an_empty_store(dm):
    dm.save_selected_samples_async(rows([1, 2]), None, node_id="buffer", is_buffer=True)
    dm.clear_buffer()
    assert dm.get_by_index([1, 2]).ind.size == 0


# ---------------------------------------------------------------------------
# Parameters, save and load


def test_save_and_load_round_trip(stored, tmp_path):
    before = stored.get_params()
    assert before["db_file"] == stored.db_file  # nothing saved yet
    save_dir = tmp_path / "saved"
    save_dir.mkdir()
    params = stored.save(save_dir)
    name = os.path.basename(stored.db_file)
    assert params["db_file"] == name and stored._db_file_bk == name
    assert (save_dir / name).is_file()
    cache = tmp_path / "cache"
    cache.mkdir()
    loaded = DataManagerHDF5.load(DMSchemaHDF5(**params), working_directory=str(cache),
                                  load_dir=str(save_dir))
    assert type(loaded) is DataManagerHDF5 and loaded.db_file == str(cache / name)
    loaded.remove([10])  # the copy is the loaded manager's own
    assert loaded.get_by_nodes(["a"]).ind.tolist() == [11, 12]
    assert stored.get_by_nodes(["a"]).ind.tolist() == [10, 11, 12]
    same = DataManagerHDF5.load(DMSchemaHDF5(**params), working_directory=str(save_dir),
                                load_dir=str(save_dir))
    assert same.db_file == str(save_dir / name)


def test_save_into_the_files_own_directory(stored):
    directory = os.path.dirname(stored.db_file)
    spelled = os.path.join(directory, "..", os.path.basename(directory))
    for target in (directory, spelled):  # one file, two spellings: no copy onto itself
        stored.save(target)
        assert stored._db_file_bk == os.path.basename(stored.db_file)


def test_save_refuses_a_link_under_the_files_name(stored, tmp_path):
    victim = tmp_path / "victim.txt"
    victim.write_text("keep me")
    save_dir = tmp_path / "saved"
    save_dir.mkdir()
    (save_dir / os.path.basename(stored.db_file)).symlink_to(victim)
    with pytest.raises(ValueError, match="symbolic link"):
        stored.save(save_dir)
    assert victim.read_text() == "keep me"


@pytest.mark.parametrize("db_file, error", [
    ("/abs/file.h5", ValueError), ("../file.h5", ValueError), ("sub/file.h5", ValueError),
    ("..", ValueError), ("", ValueError), ("missing.h5", FileNotFoundError),
])
def test_load_refuses_unsafe_or_missing_files(tmp_path, db_file, error):
    schema = DMSchemaHDF5(working_directory=str(tmp_path), db_file=db_file)
    with pytest.raises(error) as info:
        DataManagerHDF5.load(schema, working_directory=str(tmp_path / "w"), load_dir=str(tmp_path))
    if error is FileNotFoundError:
        assert str(tmp_path / db_file) in str(info.value)


def test_load_reports_a_failed_copy(stored, tmp_path):
    params = stored.save(str(tmp_path))
    with pytest.raises(ValueError, match="sufficient free disk space") as info:
        DataManagerHDF5.load(DMSchemaHDF5(**params), working_directory=str(tmp_path / "gone"),
                             load_dir=str(tmp_path))
    assert isinstance(info.value.__context__, OSError)


@pytest.mark.parametrize("known", [None, {"__velmora_function__": 1, "module": "m", "qualname": "q"}])
def test_callable_granularity_is_serialised(dm, known):
    dm.data_params.seq_column = {"name": "s", "granularity": os.path.basename}
    dm.data_params_internal.seq_granularity_serialized_ = known
    params = dm.get_params()
    expected = known or {"__velmora_function__": 1, "module": "posixpath", "qualname": "basename"}
    assert params["data_params"]["seq_column"]["granularity"] == expected
    assert params["data_params_internal"]["seq_granularity_"] == expected
    assert params["data_params_internal"]["seq_granularity_serialized_"] == expected
    assert dm.data_params_internal.seq_granularity_serialized_ is known
    dm.data_params.seq_column = {"name": "s", "granularity": "D"}
    assert dm.get_params()["data_params"]["seq_column"]["granularity"] == "D"


def test_close_and_pickle(stored):
    stored.close()
    stored.close()
    copy = pickle.loads(pickle.dumps(stored))
    assert copy.get_by_nodes(["b"]).ind.tolist() == [20, 21]


# ---------------------------------------------------------------------------
# The write handle kept from one node save to the next


def file_contents(path):
    """Every pandas key and every node array of a closed storage file."""
    with pd.HDFStore(path, "r") as store:
        frames = {k: store[k] for k in store.keys()}
    with tables.open_file(path, "r") as f:
        arrays = {a._v_pathname: a.read() for a in f.walk_nodes(T, classname="Array")}
    return frames, arrays


def build(dm, between):
    """Saves of new, re-saved and buffer nodes, with `between` run after each."""
    saves = [
        (rows([1, 2, 3], n_props=1), "a", False),
        (rows([4, 5]), "b", False),
        (rows([3, 1]), "a", False),  # re-saved: other rows, no props
        (rows([7, 8, 9]), "buffer", True),
        (rows([6]), "c", False),
        (rows([10, 11]), "d", False),
    ]
    for ds, node, is_buffer in saves:
        dm.save_selected_samples_async(ds, None, node_id=node, is_buffer=is_buffer)
        between(dm)


@pytest.mark.parametrize("between", ["nothing", "read", "other file"])
def test_saves_in_a_row_store_what_saves_one_by_one_store(tmp_path, between):
    reference = make_dm(tmp_path / "ref", n_props=1)
    build(reference, lambda m: m.commit())
    other = make_dm(tmp_path / "other", n_props=1)
    actions = {
        "nothing": lambda m: None,
        "read": lambda m: m.get_by_index([1, 4, 6, 8]),
        "other file": lambda m: other.save_selected_samples(rows([100 + len(other.get_params())]),
                                                            None, node_id="x"),
    }
    dm = make_dm(tmp_path / "dm", n_props=1)
    build(dm, actions[between])
    # A second manager on the file sees every row before any commit.
    second = make_dm(tmp_path / "dm", n_props=1, db_file=dm.db_file)
    got, expected = second.get_by_index(np.arange(12)), reference.get_by_index(np.arange(12))
    assert sorted(got.ind.tolist()) == [1, 3, 4, 5, 6, 7, 8, 9, 10, 11]
    for field in ("ind", "X", "y"):
        np.testing.assert_array_equal(getattr(got, field), getattr(expected, field))
    dm.close()
    frames, arrays = file_contents(dm.db_file)
    ref_frames, ref_arrays = file_contents(reference.db_file)
    assert frames.keys() == ref_frames.keys() and arrays.keys() == ref_arrays.keys()
    for key, frame in frames.items():
        pd.testing.assert_frame_equal(frame, ref_frames[key])
    for key, arr in arrays.items():
        np.testing.assert_array_equal(arr, ref_arrays[key])
    if between == "other file":
        other.commit()
        assert read_key(other, f"{T}/table_mapping")["table_name"].tolist() == ["table_x"]


@pytest.mark.parametrize("release", [
    lambda m, tmp: m.commit(),
    lambda m, tmp: m.close(),
    lambda m, tmp: m.save(tmp),
])
def test_the_file_is_closed_for_other_readers_by_commit_close_and_save(tmp_path, release):
    dm = make_dm(tmp_path / "dm")
    dm.save_selected_samples(rows([1, 2]), None, node_id="a")
    dm.save_selected_samples(rows([3]), None, node_id="b")
    release(dm, str(tmp_path))
    for path in {dm.db_file, str(tmp_path / os.path.basename(dm.db_file))} - {None}:
        if os.path.exists(path):
            with tables.open_file(path, "r") as f:  # no handle of the manager left open
                assert sorted(f.get_node(f"{T}/X")._v_children) == ["table_a", "table_b"]


def test_a_failed_save_leaves_later_saves_working(dm, monkeypatch):
    dm.save_selected_samples(rows([1]), None, node_id="a")
    real = tables.File.create_array

    def failing(self, where, name, obj=None, *args, **kwargs):
        if where._v_name == "X":
            raise tables.HDF5ExtError("no space")
        return real(self, where, name, obj, *args, **kwargs)

    monkeypatch.setattr(tables.File, "create_array", failing)
    with pytest.raises(ValueError, match="HDF5 Array's creation"):
        dm.save_selected_samples(rows([2]), None, node_id="b")
    monkeypatch.setattr(tables.File, "create_array", real)
    dm.save_selected_samples(rows([3]), None, node_id="c")
    assert dm.get_by_index([1, 3]).ind.tolist() == [1, 3]
    assert node_array(dm, "X", "table_c").tolist() == rows([3]).X.tolist()


# ---------------------------------------------------------------------------
# Overlapping calls


@pytest.mark.parametrize("method", ["save_selected_samples", "save_selected_samples_async"])
def test_saves_and_reads_from_several_threads(dm, method):
    dm.save_selected_samples(rows([0]), None, node_id="seed")
    dm.n_jobs = 3  # queued saves go to the writer thread
    errors = []

    def save(worker):
        try:
            for k in range(5):
                base = 1000 * worker + 10 * k
                getattr(dm, method)(rows(range(base, base + 10)), None, node_id=f"{worker}_{k}")
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    def read():
        try:
            for _ in range(10):
                dm.get_by_index(np.arange(0, 4000, 7))
                dm.get_removed()
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=save, args=(w,)) for w in range(1, 4)]
    threads += [threading.Thread(target=read) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert dm.get_by_index(np.arange(4000)).ind.size == 1 + 3 * 5 * 10


# ---------------------------------------------------------------------------
# With the intake


def test_end_to_end_with_the_intake(tmp_path):
    dm = DataManagerHDF5(working_directory=str(tmp_path))
    rng = np.random.default_rng(1)
    X, y = rng.random((30, 3)), rng.integers(0, 2, 30)
    try:
        dm.init_from_dataset(None, X, y, None)
        ds = dm.preprocess_dataset(Dataset(dm.gen_indices(X), X, y))
    except NotImplementedError:  # pragma: no cover - intake not built yet
        pytest.skip("the intake of the data manager is not built yet")
    dm.save_selected_samples(ds, ds.ind[::2], node_id="leaf")
    got = dm.get_by_index(ds.ind)
    np.testing.assert_array_equal(got.ind, ds.ind[::2])
    np.testing.assert_array_equal(got.X, X[::2])
    np.testing.assert_array_equal(got.y, y[::2])


def test_failed_save_leaves_the_file_as_it_was(dm):
    # A feature cell that cannot be stored fails the save part-way: neither the
    # node's earlier rows nor the other nodes may be lost, now or after reopening.
    dm.save_selected_samples(rows([1, 2]), None, node_id="a")
    dm.save_selected_samples(rows([3]), None, node_id="b")
    bad = rows([7, 8])
    bad = bad._replace(X=np.array([[1.0, "x"], [2.0, 3.0]], dtype=object))
    for node in ("a", "c"):
        with pytest.raises((TypeError, ValueError)):
            dm.save_selected_samples(bad, None, node_id=node)
    dm.commit()
    for manager in (dm, make_dm(dm.working_directory, db_file=dm.db_file)):
        assert sorted(manager.get_by_nodes(["a", "b"]).ind.tolist()) == [1, 2, 3]
        np.testing.assert_allclose(manager.get_by_index([2]).X, [[2.0, 2.1]])
        assert sorted(np.asarray(manager.get_by_index([1, 3, 7]).ind).tolist()) == [1, 3]


def test_saves_write_final_names_and_the_file_is_complete_at_commit(tmp_path):
    # First saves write their arrays under their own names, a save again
    # replaces them; nothing staged stays behind, and after the commit another
    # reader of the file sees every save.
    dm = make_dm(tmp_path)
    dm.save_selected_samples(rows([1, 2]), None, node_id="a")
    dm.save_selected_samples(rows([3]), None, node_id="b")
    dm.save_selected_samples(rows([4, 5]), None, node_id="a")
    dm.commit()
    with tables.open_file(dm.db_file, "r") as f:
        names = {node._v_name for group in ("idx", "X", "y")
                 for node in f.get_node(f"{T}/{group}")._f_iter_nodes()}
        assert names == {"table_a", "table_b"}
        np.testing.assert_array_equal(f.get_node(f"{T}/idx/table_a").read(), [4, 5])
    assert sorted(make_dm(tmp_path, db_file=dm.db_file).get_by_nodes(["a", "b"]).ind.tolist()) == [3, 4, 5]


# ---------------------------------------------------------------------------
# Queued saves (the writer thread)


def slow_writer(dm, delay=0.05):
    """Makes every queued save of `dm` wait first, so saves stay queued."""
    real = dm._write_selected_rows

    def write(ds, node_id, is_buffer):
        import time
        time.sleep(delay)
        real(ds, node_id, is_buffer)

    dm._write_selected_rows = write


def queue_saves(dm, nodes=("a", "b", "c")):
    dm.n_jobs = 2  # the saves of a parallel build go to the writer thread
    for k, node in enumerate(nodes):
        dm.save_selected_samples_async(rows([10 * k + 1, 10 * k + 2]), None, node_id=node)


def raw_nodes(path):
    with tables.open_file(path, "r") as f:
        return sorted(f.get_node(f"{T}/X")._v_children)


ALL_ROWS = [1, 2, 11, 12, 21, 22]
ALL_NODES = ["table_a", "table_b", "table_c", "table_seed"]


@pytest.mark.parametrize("call, check", [
    ("get_by_nodes", lambda dm, tmp: sorted(dm.get_by_nodes(["a", "b", "c"]).ind.tolist()) == ALL_ROWS),
    ("get_by_index", lambda dm, tmp: sorted(dm.get_by_index(ALL_ROWS).ind.tolist()) == ALL_ROWS),
    ("read_data", lambda dm, tmp: sorted(np.concatenate([d.ind for d in dm.read_data(100)]).tolist())
     == [0] + ALL_ROWS),
    ("replace", lambda dm, tmp: dm.replace([21], y=[-1.0]) is None
     and dm.get_by_index([21]).y.tolist() == [-1.0]),
    ("remove", lambda dm, tmp: dm.remove([22]) is None and dm.get_removed().tolist() == [22]
     and sorted(dm.get_by_nodes(["c"]).ind.tolist()) == [21]),
    ("other manager", lambda dm, tmp: sorted(make_dm(tmp, db_file=dm.db_file).get_by_index(ALL_ROWS)
                                              .ind.tolist()) == ALL_ROWS),
    ("commit", lambda dm, tmp: dm.commit() is None and raw_nodes(dm.db_file) == ALL_NODES),
    ("close", lambda dm, tmp: dm.close() is None and raw_nodes(dm.db_file) == ALL_NODES),
    ("save", lambda dm, tmp: dm.save(str(tmp / "saved")) is not None
     and raw_nodes(str(tmp / "saved" / os.path.basename(dm.db_file))) == ALL_NODES),
])
def test_calls_wait_for_queued_saves(tmp_path, call, check):
    dm = make_dm(tmp_path / "dm")
    dm.save_selected_samples(rows([0]), None, node_id="seed")
    slow_writer(dm)
    os.makedirs(tmp_path / "saved")
    queue_saves(dm)
    assert check(dm, tmp_path / "dm" if call == "other manager" else tmp_path)


def long_name_save(dm):
    # Refused on the writer thread: longer than the table mapping holds.
    dm.n_jobs = 2
    dm.save_selected_samples_async(rows([90]), None, node_id="n" * 120)


@pytest.mark.parametrize("call", [
    lambda dm: dm.get_by_index([1]),
    lambda dm: dm.get_removed(),
    lambda dm: dm.commit(),
    lambda dm: dm.close(),
    lambda dm: dm.save_selected_samples(rows([50]), None, node_id="e"),
])
def test_a_failed_queued_save_reaches_the_next_call_and_the_file_works_on(dm, call):
    dm.save_selected_samples(rows([0]), None, node_id="seed")  # creates the mapping table
    slow_writer(dm)
    queue_saves(dm, ["a"])
    long_name_save(dm)
    queue_saves(dm, ["b"])
    long_name_save(dm)  # a second failure
    with pytest.raises(ValueError, match="longer than the 100 characters") as info:
        call(dm)
    assert "A later queued save failed as well" in "".join(getattr(info.value, "__notes__", []))
    dm.commit()  # reported once
    queue_saves(dm, ["c", "d"])
    dm.commit()
    assert sorted(dm.get_by_index(range(100)).ind.tolist()) == [0, 1, 2, 11, 12]
    assert raw_nodes(dm.db_file) == ["table_a", "table_b", "table_c", "table_d", "table_seed"]


def test_saves_still_queued_are_written_when_the_interpreter_ends(tmp_path):
    out, dm = saves_in_a_child(tmp_path, (
        "dm.save_selected_samples(rows([0]), None, node_id='seed')\n"
        "slow_writer(dm)\n"
        "queue_saves(dm, [f'n{k}' for k in range(8)])\n"
        "dm.save_selected_samples_async(rows([99]), None, node_id='n' * 120)\n"))
    # A save that fails then has no caller: its error is printed, not lost.
    assert "longer than the 100 characters" in out.stderr
    expected = sorted([0] + [v for k in range(8) for v in (10 * k + 1, 10 * k + 2)])
    assert sorted(dm.get_by_index(range(100)).ind.tolist()) == expected

import contextlib
import json
import os
import sqlite3
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import velmora.data.sql as sql
from velmora.data.common import (
    Column,
    Dataset,
    DMSchemaSqlite,
    SeqIndexField,
    UUIDIndexField,
)
from velmora.data.sql import DataManagerSql, DataManagerSqlite


# ---------------------------------------------------------------------------
# Helpers


def shape_schema(dm, n_features=2, target=True, n_props=0, index_dtype="int64", prepare=True):
    """Fill the dataset schema as intake would, then prepare the table."""
    ds = dm.dataset_schema
    ds.index_col = Column("index_column", np.dtype(index_dtype) if index_dtype else None)
    ds.features_cols = [Column(f"f{i}", np.dtype("float64")) for i in range(n_features)]
    ds.target_col = Column("y", np.dtype("int64")) if target else None
    ds.properties_cols = [Column(f"p{i}", np.dtype("float64")) for i in range(n_props)] or None
    ds.columns = [ds.index_col, *ds.features_cols] + ([ds.target_col] if target else [])
    if prepare:
        dm._prepare_schema()
    return dm


def batch(ids, n_features=2, n_props=0, target=True):
    ids = np.asarray(ids, dtype=np.int64)
    X = np.column_stack([ids * (10.0**k) for k in range(n_features)])
    y = ids % 3 if target else None
    props = np.column_stack([ids + 0.5] * n_props) if n_props else None
    return Dataset(ids, X, y, props)


def stored(dm):
    """{index: (features..., target)} of every stored row."""
    ds = dm.get_by_index(None)
    out = {}
    for i, k in enumerate(ds.ind.tolist()):
        row = tuple(ds.X[i].tolist())
        out[k] = row + ((ds.y[i].item(),) if ds.y is not None else ())
    return out


def row_frame(dm, ids, f0=None):
    ds = batch(ids)
    X = ds.X if f0 is None else np.column_stack([np.full(len(ids), float(f0)), ds.X[:, 1]])
    return dm._dataset_to_df(ds.ind, X, ds.y).set_index("index_column")


def table_names(dm):
    con = dm._get_connection()
    return {r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE type='table'")}


@contextlib.contextmanager
def writer_blocked(dm):
    """The writer thread busy until the block ends."""
    started, release = threading.Event(), threading.Event()
    dm._async_executor.submit(lambda: (started.set(), release.wait(30)))
    assert started.wait(30)
    try:
        yield
    finally:
        release.set()


def in_thread(fn, *args, **kwargs):
    errors = []

    def run():
        try:
            fn(*args, **kwargs)
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    t = threading.Thread(target=run)
    t.start()
    t.errors = errors
    return t


@pytest.fixture(params=["file", "memory"])
def storage(request):
    return request.param


@pytest.fixture
def make_dm(storage, tmp_path):
    made = []

    def make(cls=DataManagerSqlite, **schema_kw):
        schema_kw.setdefault("db_file", str(tmp_path / "cache" / "dm.db"))
        schema = DMSchemaSqlite(
            working_directory=str(tmp_path), in_memory=storage == "memory", **schema_kw
        )
        dm = cls(schema, working_directory=str(tmp_path))
        made.append(dm)
        return dm

    yield make
    for dm in made:
        dm._async_error = None
        dm.close()


@pytest.fixture
def dm(make_dm):
    return shape_schema(make_dm())


# ---------------------------------------------------------------------------
# Module and class set-up


@pytest.mark.parametrize(
    "version, expected",
    [("3.31.1", 999), ("3.32.0", 100000), ("3.45.1", 100000), ("3.9.2", 100000)],
)
def test_bound_value_count_follows_version_text(version, expected):
    assert sql._max_query_variables(version) == expected


def test_library_version_and_limits():
    assert sql.sqlite_version() == DataManagerSqlite.sql_version() == sqlite3.sqlite_version
    assert DataManagerSql.MAX_QUERY_VARIABLES_NUMBER is None
    assert DataManagerSqlite.MAX_QUERY_VARIABLES_NUMBER == sql._max_query_variables(
        sqlite3.sqlite_version
    )


def test_import_opens_nothing_and_package_resolves_by_name(tmp_path):
    code = (
        "import os, sys, threading\n"
        "import velmora.data as d\n"
        "cls = d.DataManagerSqlite\n"
        "import velmora.data.sql as s\n"
        "assert cls is s.DataManagerSqlite and d.DataManagerSql is s.DataManagerSql\n"
        "assert d.resolve_manager_cls('DataManagerSqlite') is cls\n"
        "assert threading.active_count() == 1\n"
        "assert os.listdir('.') == [], os.listdir('.')\n"
        "assert 'pandas' not in sys.modules\n"
    )
    subprocess.run([sys.executable, "-c", code], cwd=tmp_path, check=True)


# ---------------------------------------------------------------------------
# Reads by index


@pytest.mark.parametrize(
    "limit, n, lengths",
    [
        (999, 999, [999]),
        (999, 1000, [500, 500]),
        (999, 1998, [666, 666, 666]),
        (999, 2000, [667, 667, 666]),
        (999, 2997, [750, 749, 749, 749]),
        (None, 5000, [5000]),
        (999, 0, [0]),
    ],
)
def test_index_lists_are_cut_by_the_limit(monkeypatch, limit, n, lengths):
    monkeypatch.setattr(DataManagerSql, "MAX_QUERY_VARIABLES_NUMBER", limit)
    ids = np.arange(n) * 7
    chunks = DataManagerSql()._query_params_to_chunks(list(ids))
    assert [len(c) for c in chunks] == lengths
    np.testing.assert_array_equal(np.concatenate(chunks), ids)


def test_reads_of_more_ids_than_sqlite_binds(tmp_path):
    # The class constant allows more values than the library binds.
    dm = DataManagerSqlite(DMSchemaSqlite(db_file=str(tmp_path / "big.db")))
    shape_schema(dm, n_features=1, target=False)
    limit = sqlite3.connect(":memory:").getlimit(sqlite3.SQLITE_LIMIT_VARIABLE_NUMBER)
    n = min(limit, DataManagerSqlite.MAX_QUERY_VARIABLES_NUMBER) + 10
    dm._add(dm.table_name, pd.DataFrame({"f0": np.arange(n) * 1.0},
                                        index=pd.Index(np.arange(n), name="index_column")))
    got = dm.get_by_index(np.arange(n))
    assert sorted(got.ind.tolist()) == list(range(n))


@pytest.mark.parametrize("kind", ["sqlite-memory", "connector"])
def test_reads_follow_a_lowered_connection_limit(kind):
    if kind == "sqlite-memory":
        dm = DataManagerSqlite(DMSchemaSqlite(in_memory=True))
    else:
        dm = DataManagerSql(connector=sqlite3.connect(":memory:"))
    con = dm._connector
    con.setlimit(sqlite3.SQLITE_LIMIT_VARIABLE_NUMBER, 10)
    shape_schema(dm, n_features=1, target=False, prepare=False)
    con.execute(f'CREATE TABLE "{dm.table_name}" ("index_column" INTEGER PRIMARY KEY, "f0" REAL)')
    con.executemany(f'INSERT INTO "{dm.table_name}" VALUES (?, ?)', [(i, i / 2) for i in range(35)])
    assert len(dm._query_params_to_chunks(np.arange(35))) == 4
    assert sorted(dm.get_by_index(np.arange(35)).ind.tolist()) == list(range(35))


def test_read_by_index(dm):
    dm.save_selected_samples(batch(range(10)), None)
    got = dm.get_by_index([7, 3, 3, 42])
    order = np.argsort(got.ind)
    assert got.ind[order].tolist() == [3, 7]
    np.testing.assert_array_equal(got.X[order], [[3.0, 30.0], [7.0, 70.0]])
    assert got.y[order].tolist() == [0, 1] and got.props is None

    assert sorted(dm.get_by_index(None).ind.tolist()) == list(range(10))
    empty = dm.get_by_index(np.array([], dtype=np.int64))
    assert len(empty.ind) == 0 and empty.X.shape[0] == 0

    frame = dm.get_by_index([1, 2], as_df=True)
    assert frame.index.name == "index_column" and list(frame.columns) == ["f0", "f1", "y"]
    assert sorted(frame.index.tolist()) == [1, 2]

    # removal keeps no record: the rows stay readable
    assert dm.remove(np.array([1, 2])) is None
    removed = dm.get_removed()
    assert removed.shape == (0,) and removed.dtype == np.float64
    assert sorted(dm.get_by_index([1, 2], with_removed=False).ind.tolist()) == [1, 2]


def test_text_index_values(make_dm):
    dm = shape_schema(make_dm(), index_dtype="object")
    ids = np.array(["a1", "b'2", 'c"3'], dtype=object)
    dm.save_selected_samples(Dataset(ids, np.ones((3, 2)), np.array([0, 1, 2])), None)
    dm.replace(np.array(['c"3', "a1"], dtype=object), y=np.array([30, 10]))
    got = dm.get_by_index(['c"3', "a1", "zz"])
    assert dict(zip(got.ind.tolist(), got.y.tolist())) == {"a1": 10, 'c"3': 30}


@pytest.mark.parametrize(
    "rows",
    [
        [
            (1, 1.5, 1, 10, "a", None, b"x", "t", 1),
            (2, None, None, 20, None, None, b"y", 3.5, 2.5),
            (3, 2.5, 3, 30, "c", None, None, 7, 3),
        ],
        [(1, 1.5, 1, 10, "a", None, b"x", "t", 5)],
        [],
    ],
    ids=["mixed", "one-row", "no-rows"],
)
def test_fetched_rows_are_typed_as_pandas_reads_them(rows):
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a REAL, b INTEGER, c INTEGER, d TEXT, "
                "e, g BLOB, h, n)")
    con.executemany("INSERT INTO t VALUES (?,?,?,?,?,?,?,?,?)", rows)
    dm = DataManagerSql(connector=con)
    dm.dataset_schema.table_name = "t"
    dm.dataset_schema.index_col = Column("id")
    expected = pd.read_sql("SELECT * FROM t", con, index_col="id")
    pd.testing.assert_frame_equal(dm.get_by_index(None, as_df=True), expected)
    ids = [r[0] for r in rows]
    pd.testing.assert_frame_equal(dm.get_by_index(ids, as_df=True), expected)


def test_names_with_quotes_are_identifiers(make_dm):
    dm = make_dm()
    dm.dataset_schema.table_name = "od\"d 'tab\"le"
    shape_schema(dm, prepare=False)
    dm.dataset_schema.index_col = Column('k"e\'y', np.dtype("int64"))
    dm._prepare_schema()
    assert dm.exists("od\"d 'tab\"le") and not dm.exists("od")

    ds = batch([1, 2, 3])
    frame = dm._dataset_to_df(ds.ind, ds.X, ds.y).set_index('k"e\'y')
    dm.add(dm.table_name, frame, async_mode=True)
    dm.commit()
    dm.replace([2], y=np.array([9]))
    got = dm.get_by_index([2, 3])
    assert dict(zip(got.ind.tolist(), got.y.tolist())) == {2: 9, 3: 0}
    assert sum(len(d.ind) for d in dm._read_data(2)) == 3


# ---------------------------------------------------------------------------
# Writing rows


@pytest.mark.parametrize(
    "indices, expected",
    [(None, [1, 2, 3, 4]), ([4, 2, 9], [2, 4]), (np.array([], dtype=np.int64), [])],
)
def test_saved_rows_are_those_of_the_indices(dm, indices, expected):
    dm.save_selected_samples_async(batch([1, 2, 3, 4]), indices, node_id="buffer", is_buffer=True)
    dm.commit()
    assert sorted(stored(dm)) == expected
    assert stored(dm).get(2, (2.0, 20.0, 2)) == (2.0, 20.0, 2)


def test_rows_with_properties(make_dm):
    dm = shape_schema(make_dm(), n_props=1)
    con = dm._get_connection()
    info = con.execute(f'PRAGMA table_info("{dm.table_name}")').fetchall()
    assert [(r[1], r[2], r[5]) for r in info] == [
        ("index_column", "INTEGER", 1), ("f0", "REAL", 0), ("f1", "REAL", 0),
        ("p0", "REAL", 0), ("y", "INTEGER", 0)]

    dm.save_selected_samples(batch([5, 6, 7], n_props=1), None)
    # targets replaced in an order of the caller's own: each row keeps its properties
    dm.replace(np.array([7, 5]), y=np.array([70, 50]))
    got = dm.get_by_index([5, 6, 7], with_props=False)
    by_id = {k: (got.props[i, 0], got.y[i]) for i, k in enumerate(got.ind.tolist())}
    assert by_id == {5: (5.5, 50), 6: (6.5, 0), 7: (7.5, 70)}


@pytest.mark.parametrize(
    "field, dtype, declared",
    [
        (None, "float64", "REAL"),
        (None, "int64", "INTEGER"),
        (None, "object", "TEXT"),
        (SeqIndexField(), None, "INTEGER"),  # generated sequential values
        (UUIDIndexField(), None, "TEXT"),  # generated UUID texts
    ],
)
def test_prepared_index_column_type(make_dm, field, dtype, declared):
    dm = make_dm()
    if field is not None:
        dm.data_params.index = field
    shape_schema(dm, index_dtype=dtype)
    info = dm._get_connection().execute(f'PRAGMA table_info("{dm.table_name}")').fetchall()
    assert (info[0][1], info[0][2], info[0][5]) == ("index_column", declared, 1)


def test_preparing_again_empties_the_table(dm):
    dm.save_selected_samples(batch([1, 2]), None)
    dm._prepare_schema()
    assert stored(dm) == {}


@pytest.mark.parametrize("with_target", [True, False])
def test_originals_table(make_dm, with_target):
    dm = shape_schema(make_dm(save_orig=True))
    names = ["a", "b"] + (["t"] if with_target else [])
    dm.schema.data_schema.columns = [Column(n) for n in names]
    ds = batch([1, 2, 3])._replace(
        orig=np.array([["x", 1.0], ["y", 2.0], ["z", 3.0]], dtype=object),
        orig_target=np.array(["p", "q", "r"], dtype=object) if with_target else None,
    )
    dm.save_selected_samples(ds, [3, 1])

    full = dm.get_orig_by_index([1, 3], with_index=True).sort_values("index_column")
    assert list(full.columns) == names + ["index_column"]
    assert full["index_column"].tolist() == [1, 3] and full["a"].tolist() == ["x", "z"]
    if with_target:
        assert full["t"].tolist() == ["p", "r"]
    assert list(dm.get_orig_by_index(None).columns) == names

    # raw rows that do not fit the raw columns: the dataset rows are written anyway
    with pytest.raises(ValueError):
        dm.save_selected_samples(ds._replace(orig=np.ones((3, 5))), [2])
    assert 2 in stored(dm)


def test_originals_are_not_written_without_save_orig(dm):
    dm.save_selected_samples(batch([1])._replace(orig=np.ones((1, 2))), None)
    assert dm.schema.data_schema.table_name not in table_names(dm)


def test_stored_keys_are_skipped(dm):
    dm.add(dm.table_name, row_frame(dm, [1, 2]))
    dm.add(dm.table_name, row_frame(dm, [2, 3], f0=99))
    assert stored(dm) == {1: (1.0, 10.0, 1), 2: (2.0, 20.0, 2), 3: (99.0, 30.0, 0)}


# Large frames are inserted several rows per statement: a failure inside a
# later statement still keeps every row before the failing one.
@pytest.mark.parametrize("n, bad", [(4, 2), (1000, 700)])
def test_failing_row_keeps_the_rows_before_it(dm, n, bad):
    ids = list(range(1, n + 1))
    frame = row_frame(dm, ids)
    f0 = frame["f0"].to_numpy().astype(object)
    f0[bad] = {"not": "bindable"}
    frame = frame.assign(f0=f0)
    with pytest.raises(sqlite3.Error):
        dm._add(dm.table_name, frame)
    assert sorted(stored(dm)) == ids[:bad]


def test_many_rows_over_several_statements(dm):
    dm.add(dm.table_name, row_frame(dm, [5, 700]))
    ids = list(range(1000))
    dm.add(dm.table_name, row_frame(dm, ids, f0=-1))
    rows = stored(dm)
    assert sorted(rows) == ids
    assert rows[5] == (5.0, 50.0, 2) and rows[700] == (700.0, 7000.0, 1)  # stored keys skipped
    assert rows[999] == (-1.0, 9990.0, 0) and rows[0] == (-1.0, 0.0, 0)


# ---------------------------------------------------------------------------
# The writer thread


def test_queued_rows_are_seen_after_commit_and_the_queue_is_bounded(dm):
    with writer_blocked(dm):
        for i in range(10):
            dm.add(dm.table_name, row_frame(dm, [i]), async_mode=True)
        assert stored(dm) == {}
        eleventh = in_thread(dm.add, dm.table_name, row_frame(dm, [10]), async_mode=True)
        eleventh.join(0.1)
        assert eleventh.is_alive()  # ten inserts wait: the next one blocks
    eleventh.join(30)
    assert not eleventh.errors
    dm.commit()
    assert sorted(stored(dm)) == list(range(11))


def test_sync_add_waits_for_inserts_queued_before(dm):
    with writer_blocked(dm):
        dm.add(dm.table_name, row_frame(dm, [1]), async_mode=True)
        sync = in_thread(dm.add, dm.table_name, row_frame(dm, [2]))
        sync.join(0.1)
        assert sync.is_alive()
    sync.join(30)
    assert not sync.errors and sorted(stored(dm)) == [1, 2]


def bad_frame(dm, name, ids=(50,)):
    return pd.DataFrame({name: [1.0] * len(ids)},
                        index=pd.Index(list(ids), name="index_column"))


def drain(dm):
    dm._async_executor.submit(lambda: None).result(30)


def test_queued_insert_errors_surface_once_at_the_next_write(dm):
    # Both writes queued before the first one fails (else the first error
    # surfaces at the second call).
    with writer_blocked(dm):
        dm.add(dm.table_name, bad_frame(dm, "nope_first"), async_mode=True)
        dm.add(dm.table_name, bad_frame(dm, "nope_second"), async_mode=True)
    drain(dm)
    with pytest.raises(sqlite3.OperationalError, match="nope_second"):
        dm.add(dm.table_name, row_frame(dm, [1]), async_mode=True)
    dm.add(dm.table_name, row_frame(dm, [2]), async_mode=True)
    dm.commit()
    assert sorted(stored(dm)) == [2]  # the refused call queued nothing


def test_commit_raises_a_queued_error_and_the_writer_goes_on(dm):
    # Both writes are queued before the first one fails, so the error can
    # only come back at the commit.
    with writer_blocked(dm):
        dm.add(dm.table_name, bad_frame(dm, "nope"), async_mode=True)
        dm.add(dm.table_name, row_frame(dm, [1]), async_mode=True)
    with pytest.raises(sqlite3.OperationalError, match="nope"):
        dm.commit()
    dm.add(dm.table_name, row_frame(dm, [2]), async_mode=True)
    dm.commit()
    assert sorted(stored(dm)) == [1, 2]


def test_sync_add_raises_an_earlier_queued_error_after_storing(dm):
    with writer_blocked(dm):
        dm.add(dm.table_name, bad_frame(dm, "nope"), async_mode=True)
        sync = in_thread(dm.add, dm.table_name, row_frame(dm, [3]))
    sync.join(30)
    assert len(sync.errors) == 1 and "nope" in str(sync.errors[0])
    assert sorted(stored(dm)) == [3]


def test_without_writer_thread_rows_are_stored_at_once(make_dm):
    class Direct(DataManagerSqlite):
        async_save = False

    dm = shape_schema(make_dm(cls=Direct))
    assert dm._async_executor is None
    dm.add(dm.table_name, row_frame(dm, [4]), async_mode=True)
    assert sorted(stored(dm)) == [4]
    dm.commit()


def test_reads_while_the_writer_writes(dm):
    for k in range(20):
        dm.add(dm.table_name, row_frame(dm, range(k * 50, k * 50 + 50)), async_mode=True)
        assert len(dm.get_by_index(None).ind) <= 1000
    dm.commit()
    assert len(stored(dm)) == 1000


def dated_frame(ids):
    """Rows with a date-time column, which pandas writes (this table has none)."""
    return pd.DataFrame({"f0": [1.0] * len(ids), "when": pd.Timestamp("2024-01-02")},
                        index=pd.Index(list(ids), name="index_column"))


@pytest.mark.parametrize(
    "burst, error, kept",
    [
        # A burst of queued appends, none failing: all stored and committed.
        ([[1], [2, 3], [4], [5, 6]], None, [1, 2, 3, 4, 5, 6]),
        # A failing append inside a burst keeps the rows queued before it.
        ([[1], "bad", [2]], "nope", [1, 2]),
        # The road pandas writes (it commits and rolls back by itself) keeps
        # the rows queued before it when it fails.
        ([[1], "dated", [2]], "when", [1, 2]),
    ],
)
def test_bursts_of_queued_appends(dm, storage, burst, error, kept):
    with writer_blocked(dm):
        for item in burst:
            frame = (bad_frame(dm, "nope") if item == "bad"
                     else dated_frame([9]) if item == "dated" else row_frame(dm, item))
            dm.add(dm.table_name, frame, async_mode=True)
    drain(dm)
    if storage == "file":
        # The writer holds no transaction once its queue is empty: another
        # connection sees every row and can write at once.
        with contextlib.closing(sqlite3.connect(dm.db_file, timeout=0,
                                                isolation_level=None)) as other:
            got = [r[0] for r in other.execute(f'SELECT "index_column" FROM "{dm.table_name}"')]
            assert sorted(got) == kept
            other.execute("BEGIN IMMEDIATE")
            other.execute("ROLLBACK")
    if error:
        with pytest.raises(sqlite3.Error, match=error):
            dm.commit()
    dm.commit()
    assert sorted(stored(dm)) == kept


# ---------------------------------------------------------------------------
# Updates


def test_update_replaces_and_adds_rows(dm):
    dm.save_selected_samples(batch(range(5)), None)
    dm.update_data(dm.table_name, dm.dataset_to_df(np.array([3, 4, 7]),
                                                   np.array([[1.0, 1.0]] * 3),
                                                   np.array([9, 9, 9])))
    rows = stored(dm)
    assert sorted(rows) == [0, 1, 2, 3, 4, 7]
    assert rows[3] == rows[7] == (1.0, 1.0, 9) and rows[2] == (2.0, 20.0, 2)
    assert not any(n.startswith("table_") for n in table_names(dm))


def test_failed_update_changes_nothing(dm):
    dm.save_selected_samples(batch(range(5)), None)
    before = stored(dm)
    wrong = dm.dataset_to_df(np.array([3]), np.array([[1.0, 1.0]]), np.array([9]))
    wrong = wrong.assign(extra=1.0)
    with pytest.raises(sqlite3.OperationalError):
        dm.update_data(dm.table_name, wrong)
    assert stored(dm) == before
    assert not any(n.startswith("table_") for n in table_names(dm))


def test_update_waits_for_queued_inserts(dm):
    with writer_blocked(dm):
        dm.add(dm.table_name, row_frame(dm, [9]), async_mode=True)
        new = dm.dataset_to_df(np.array([9]), np.array([[5.0, 5.0]]), np.array([2]))
        update = in_thread(dm.update_data, dm.table_name, new)
        update.join(0.1)
        assert update.is_alive()
    update.join(30)
    assert not update.errors and stored(dm) == {9: (5.0, 5.0, 2)}


@pytest.mark.parametrize(
    "ids, X, y, expected",
    [
        ([2, 1], None, [20, 10], {1: (1.0, 10.0, 10), 2: (2.0, 20.0, 20), 3: (3.0, 30.0, 0)}),
        ([3, 1], [[0.5, 0.5], [0.1, 0.1]], None,
         {1: (0.1, 0.1, 1), 2: (2.0, 20.0, 2), 3: (0.5, 0.5, 0)}),
        ([1, 99], None, [7, 8], {1: (1.0, 10.0, 7), 2: (2.0, 20.0, 2), 3: (3.0, 30.0, 0)}),
        ([1, 2], None, None, {1: (1.0, 10.0, 1), 2: (2.0, 20.0, 2), 3: (3.0, 30.0, 0)}),
    ],
    ids=["targets", "features", "unknown-id", "nothing"],
)
def test_replace(dm, ids, X, y, expected):
    dm.save_selected_samples(batch([1, 2, 3]), None)
    dm.replace(np.array(ids), X=None if X is None else np.array(X),
               y=None if y is None else np.array(y))
    assert stored(dm) == expected


# ---------------------------------------------------------------------------
# Tables, whole-table reads, connections


def test_create_table_and_exists(make_dm):
    dm = make_dm()
    assert not dm.exists("t")
    df = pd.DataFrame({"k": [1], "v": [0.5], "s": ["a"]})
    dm.create_table_from_df("t", df.iloc[:0], keys="k")
    assert dm.exists("t")
    dm.add("t", df, index=False)
    dm.create_table_from_df("t", pd.DataFrame({"other": [1.0]}).iloc[:0])
    con = dm._get_connection()
    assert con.execute('SELECT * FROM "t"').fetchall() == []
    assert [r[1] for r in con.execute('PRAGMA table_info("t")')] == ["other"]


def test_read_data_in_chunks(dm):
    dm.add(dm.table_name, row_frame(dm, range(2500)))
    calls = []
    convert = dm.df_to_dataset
    dm.df_to_dataset = lambda df: calls.append(len(df)) or convert(df)
    chunks = dm.read_data(1000)
    assert calls == []  # nothing converted before it is pulled
    parts = list(chunks)
    assert [len(p.ind) for p in parts] == [1000, 1000, 500]
    assert sorted(np.concatenate([p.ind for p in parts]).tolist()) == list(range(2500))
    assert isinstance(parts[0], Dataset) and parts[0].X.shape == (1000, 2)
    assert sum(len(p.ind) for p in dm._read_data(1000, "")) == 2500
    assert sum(len(p.ind) for p in dm._read_data(1000, '"index_column" >= 2400')) == 100


def test_read_data_of_an_empty_table_gives_one_empty_dataset_then_ends(dm):
    dm.add(dm.table_name, row_frame(dm, range(3)))
    chunks = dm._read_data(10, '"index_column" < 0')
    first = next(chunks)
    assert len(first.ind) == 0
    with pytest.raises(StopIteration):
        next(chunks)
    with pytest.raises(StopIteration):
        next(chunks)


def test_chunked_read_while_rows_change(dm):
    dm.save_selected_samples(batch(range(100)), None)
    chunks = dm.read_data(30)
    first = next(chunks)
    dm.save_selected_samples(batch(range(100, 150)), None)
    dm.replace([1, 2], y=np.array([5, 5]))
    dm._prepare_schema()  # the table can even be dropped meanwhile
    rest = list(chunks)
    assert len(first.ind) == 30 and all(len(p.ind) <= 30 for p in rest)


@pytest.mark.parametrize(
    "args, exc",
    [((None,), TypeError), ((True,), TypeError), ((np.int64(5),), TypeError),
     ((1000, 5), TypeError), ((0,), ValueError)],
)
def test_read_data_arguments(dm, args, exc):
    with pytest.raises(exc):
        dm._read_data(*args)


@pytest.mark.parametrize("value, expected", [("", None), (None, None),
                                             (Path("/x/y.db"), "/x/y.db"), ("a.db", "a.db")])
def test_db_file_setter(make_dm, value, expected):
    dm = make_dm()
    dm.db_file = value
    assert dm.schema.db_file == expected


def test_connections(make_dm, storage):
    dm = make_dm()
    a, b = dm.connector, dm.connector
    assert a.isolation_level is None
    used = in_thread(a.execute, "SELECT 1")  # usable from other threads
    used.join(30)
    assert not used.errors
    given = sqlite3.connect(":memory:")
    with_given = make_dm(cls=lambda schema, **kw: DataManagerSqlite(schema, connector=given, **kw))
    if storage == "file":
        assert a is not b and with_given.connector is given
        assert a.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
        dm.schema.db_file = None
        with pytest.raises(RuntimeError, match="^Cannot connect to database. Either in_memory or "
                                               "db_file are required$"):
            dm._connect()
    else:
        assert a is b is dm._get_connection() and with_given.connector is not given


def test_sql_manager_close():
    class Con:
        closed = 0

        def __init__(self, exc=None):
            self.exc = exc

        def close(self):
            Con.closed += 1
            if self.exc:
                raise self.exc

    assert DataManagerSql()._close() is None
    dm = DataManagerSql(connector=Con(RuntimeError("boom")))
    with pytest.warns(UserWarning, match="^Error closing sql connection: boom$"):
        dm._close()
    with pytest.warns(UserWarning):
        dm.close()
    assert Con.closed == 2
    dm._connector = None
    dm = DataManagerSql(connector=Con(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        dm._close()
    dm._connector = None


def test_bare_sql_manager():
    dm = DataManagerSql(connector=sqlite3.connect(":memory:"))
    shape_schema(dm, prepare=False)
    assert DataManagerSql.create_table_from_df.__isabstractmethod__
    assert dm._prepare_schema() is None
    with pytest.raises(NotImplementedError):
        dm.save_selected_samples(batch([1]), None)
    with pytest.raises(NotImplementedError):
        dm.update_data(dm.table_name, pd.DataFrame())
    with pytest.raises(sqlite3.OperationalError):  # the table was never created
        dm.get_by_index([1])


def test_close_twice(dm):
    dm.add(dm.table_name, row_frame(dm, [1]), async_mode=True)
    dm.close()
    dm.close()
    assert sorted(stored(dm)) == [1]


# ---------------------------------------------------------------------------
# Save and load


class FileCopying(DataManagerSqlite):
    copy_using_sqlite_backup = False


@pytest.mark.parametrize("cls", [DataManagerSqlite, FileCopying])
def test_save_and_load_round_trip(make_dm, tmp_path, cls):
    dm = shape_schema(make_dm(cls=cls))
    dm.save_selected_samples_async(batch([1, 2, 3]), None)
    save_dir = tmp_path / "saved"
    save_dir.mkdir()
    params = dm.save(save_dir)
    name = Path(dm.db_file).name
    assert (save_dir / name).is_file()
    assert params["db_file"] == name and params["in_memory"] is False
    assert dm.get_params()["db_file"] == name
    json.dumps(params)

    wd = tmp_path / "wd2"
    loaded = cls.load(DMSchemaSqlite(**params), working_directory=str(wd),
                                    load_dir=str(save_dir))
    assert Path(loaded.db_file) == wd / name and not loaded.in_memory
    assert stored(loaded) == stored(dm)
    loaded.save_selected_samples(batch([4]), None)
    again = sqlite3.connect(save_dir / name)
    assert again.execute(f'SELECT COUNT(*) FROM "{dm.table_name}"').fetchone()[0] == 3
    loaded.close()


def test_save_into_the_database_directory_copies_nothing(tmp_path):
    dm = shape_schema(DataManagerSqlite(DMSchemaSqlite(db_file=str(tmp_path / "d" / "x.db"))))
    dm.save_selected_samples(batch([1]), None)
    params = dm.save(str(tmp_path / "d"))
    assert params["db_file"] == "x.db" and params["in_memory"] is False
    assert sorted(p.name for p in (tmp_path / "d").glob("*.db")) == ["x.db"]
    dm.close()


def test_save_waits_for_queued_rows(dm, tmp_path):
    save_dir = tmp_path / "saved"
    save_dir.mkdir()
    with writer_blocked(dm):
        dm.save_selected_samples_async(batch([1, 2]), None)
        saving = in_thread(dm.save, save_dir)
        saving.join(0.1)
        assert saving.is_alive()
    saving.join(30)
    assert not saving.errors
    con = sqlite3.connect(save_dir / Path(dm.db_file).name)
    assert con.execute(f'SELECT COUNT(*) FROM "{dm.table_name}"').fetchone()[0] == 2


@pytest.mark.parametrize(
    "db_file, exc",
    [("/abs/x.db", ValueError), ("../x.db", ValueError), ("sub/x.db", ValueError),
     ("missing.db", FileNotFoundError), (None, TypeError)],
)
def test_load_refuses_names_outside_the_saved_directory(tmp_path, db_file, exc):
    (tmp_path / "saved").mkdir()
    (tmp_path / "x.db").write_bytes(b"")
    wd = tmp_path / "wd"
    schema = DMSchemaSqlite()
    schema.db_file = db_file
    with pytest.raises(exc):
        DataManagerSqlite.load(schema, working_directory=str(wd), load_dir=str(tmp_path / "saved"))
    assert not wd.exists()


def test_save_needs_a_database_file(tmp_path):
    dm = DataManagerSqlite(DMSchemaSqlite())
    dm.db_file = None
    with pytest.raises(TypeError):
        dm.save(tmp_path)


def test_params_keep_a_callable_granularity_as_an_import_reference(make_dm):
    dm = make_dm()
    dm.data_params.seq_column = {"name": "t", "granularity": json.dumps}
    params = dm.get_params()
    ref = params["data_params"]["seq_column"]["granularity"]
    assert ref["module"] == "json" and ref["qualname"] == "dumps"
    assert params["data_params_internal"]["seq_granularity_"] == ref
    assert params["data_params_internal"]["seq_granularity_serialized_"] == ref
    json.dumps(params)


# ---------------------------------------------------------------------------
# Through the data manager's intake


def test_end_to_end_through_intake(make_dm):
    dm = make_dm()
    rng = np.random.default_rng(3)
    ind = np.arange(40)
    X = rng.random((40, 3))
    y = rng.integers(0, 2, 40)
    dm.init_from_dataset(ind[:10], X[:10], y[:10], None)
    for k in range(4):
        sl = slice(k * 10, k * 10 + 10)
        ds = dm.preprocess_dataset(Dataset(ind[sl], X[sl], y[sl]))
        dm.save_selected_samples_async(ds, None, node_id=k)
    dm.commit()
    got = dm.get_by_index(ind[::-1])
    order = np.argsort(got.ind)
    np.testing.assert_array_equal(got.ind[order], ind)
    np.testing.assert_allclose(got.X[order], X)
    dm.replace(np.array([5, 0]), y=np.array([7, 8]))
    got = dm.get_by_index([0, 5])
    assert dict(zip(got.ind.tolist(), got.y.tolist())) == {0: 8, 5: 7}
    assert sum(len(d.ind) for d in dm.read_data(16)) == 40


def test_prepare_refuses_to_drop_a_table_of_the_users_database(tmp_path):
    db = tmp_path / "mine.db"
    con = sqlite3.connect(db)
    con.execute('CREATE TABLE "orders" (id INTEGER, amount REAL)')
    con.execute("INSERT INTO orders VALUES (1, 9.5)")
    con.commit()
    con.close()
    dm = DataManagerSqlite(DMSchemaSqlite(working_directory=str(tmp_path), db_file=str(db)),
                           working_directory=str(tmp_path))
    try:
        dm.dataset_schema.table_name = "orders"
        with pytest.raises(ValueError, match="'orders' already exists and was not created"):
            shape_schema(dm)
        dm.dataset_schema.table_name = "velmora_rows"
        shape_schema(dm)
        shape_schema(dm)  # its own table: prepared again
    finally:
        dm.close()
    with sqlite3.connect(db) as con:
        assert con.execute("SELECT * FROM orders").fetchall() == [(1, 9.5)]


def test_float_columns_store_numbers_only(dm):
    # SQLite keeps a text cell of a REAL column as text: such a cell would come
    # back as an object X. Numeric texts become numbers, others are refused.
    ds = batch([1, 2])
    X = ds.X.astype(object)
    X[1, 0] = "2.5"
    dm.save_selected_samples(ds._replace(X=X), None)
    X[0, 1] = "abc"
    with pytest.raises(ValueError, match="'f1' is declared float64 .* 'abc'"):
        dm.save_selected_samples(batch([3, 4])._replace(X=X), None)
    dm.commit()
    got = dm.get_by_index([1, 2])
    assert got.X.dtype == np.float64
    np.testing.assert_allclose(got.X, [[1.0, 10.0], [2.5, 20.0]])


# ---------------------------------------------------------------------------
# Native appends: numeric frames are bound and stepped natively; what they
# store, and what a failing append leaves, must be exactly the binding's.


def cells(dm, table="t"):
    """The table's declaration and every stored row: its rowid, then each
    cell with its SQLite type."""
    con = dm._get_connection()
    try:
        decl = con.execute("SELECT sql FROM sqlite_master WHERE name = ?", (table,)).fetchone()
        names = [r[1] for r in con.execute(f'PRAGMA table_info("{table}")')]
        picks = ", ".join(f'"{c}", typeof("{c}")' for c in names)
        rows = con.execute(f'SELECT rowid, {picks} FROM "{table}" ORDER BY rowid').fetchall()
    finally:
        if con is not getattr(dm, "_connector", None):
            con.close()
    return decl, rows


def on_both_roads(make_dm, tmp_path, monkeypatch, write):
    """`write(dm)` on a manager with native appends and on one without:
    {native: (error raised or None, stored cells, rows stepped natively)}."""
    out = {}
    for native in (True, False):
        monkeypatch.setattr(sql, "_native_sqlite_writes", native)
        dm = make_dm(db_file=str(tmp_path / f"road_{native}" / "dm.db"))
        before = sql._native_sqlite_rows()
        error = None
        try:
            write(dm)
        except Exception as e:  # noqa: BLE001 - compared below
            error = (type(e), str(e))
        out[native] = (error, cells(dm), sql._native_sqlite_rows() - before)
    return out


def ids(n, start=0):
    return pd.Index(np.arange(start, start + n, dtype=np.int64), name="ix")


rng = np.random.default_rng(11)
FRAMES = {
    "ints": pd.DataFrame({"i64": np.array([-2**63, -1, 0, 2**63 - 1]),
                          "i32": np.arange(4, dtype=np.int32) - 2,
                          "u8": np.array([0, 1, 254, 255], dtype=np.uint8),
                          "u64": np.array([0, 1, 7, 2**63 - 1], dtype=np.uint64)}, index=ids(4)),
    "floats with gaps": pd.DataFrame({"f": [1.5, np.nan, -0.0, np.inf, -np.inf, 2.0],
                                      "g": np.array([np.nan, 1e-300, 3.25, 4, 5, np.nan],
                                                    dtype=np.float32),
                                      "h": [np.nan] * 6}, index=ids(6)),
    "bools": pd.DataFrame({"b": [True, False, True], "c": [False] * 3}, index=ids(3)),
    "mixed": pd.DataFrame({"x": rng.random(50), "k": rng.integers(-9, 9, 50),
                           "b": rng.random(50) > 0.5}, index=ids(50)),
    "empty": pd.DataFrame({"x": np.array([], dtype=float), "k": np.array([], dtype=np.int64)},
                          index=ids(0)),
    "one row": pd.DataFrame({"x": [0.25], "k": [3]}, index=ids(1)),
    "wide": pd.DataFrame(rng.random((30, 900)), columns=[f"c{j}" for j in range(900)],
                         index=ids(30)),
    "over several statements": pd.DataFrame({"x": rng.random(1500), "y": np.arange(1500)},
                                            index=ids(1500)),
    "gaps in groups of rows": pd.DataFrame({"x": np.where(np.arange(70) % 7 == 3, np.nan, 0.5),
                                            "u": np.arange(70, dtype=np.uint16)}, index=ids(70)),
}


@pytest.mark.parametrize("name", FRAMES)
@pytest.mark.parametrize("keyed", [True, False])
def test_native_appends_store_what_the_binding_stores(make_dm, tmp_path, monkeypatch, name,
                                                      keyed):
    frame = FRAMES[name]
    # The second append overlaps the first by half: a keyed table skips the
    # stored keys, a table without key stores every row again.
    tail = frame.iloc[len(frame) // 2:].copy()
    tail.index = tail.index + len(frame) // 2

    def write(dm):
        if keyed:
            dm.create_table_from_df("t", frame.reset_index(), keys="ix")
        dm.add("t", frame, index=keyed)
        dm.add("t", tail, index=keyed)

    roads = on_both_roads(make_dm, tmp_path, monkeypatch, write)
    (n_error, n_cells, n_native), (b_error, b_cells, b_native) = roads[True], roads[False]
    assert n_error is None and b_error is None
    assert n_cells == b_cells
    stored = len(set(frame.index) | set(tail.index)) if keyed else len(frame) + len(tail)
    assert len(n_cells[1]) == stored
    assert (n_native, b_native) == (len(frame) + len(tail), 0)


def refuse_row(value):
    return (f'CREATE TRIGGER refuse BEFORE INSERT ON "t" WHEN NEW."ix" = {value} '
            "BEGIN SELECT RAISE(ABORT, 'refused row'); END")


# (rows, the failing row, how it fails): the rows before the failing one
# stay, as on the binding's road, with the binding's error.
FAILING = [
    (4, 0, "trigger"),
    (4, 2, "trigger"),
    (1500, 1200, "trigger"),  # past the first statement of the binding's batches
    (5, 3, "unsigned beyond int64"),
    (100, 70, "unsigned beyond int64"),  # inside a full group of rows of one statement
    (100, 33, "trigger"),
    (3, 0, "unknown column"),
]


@pytest.mark.parametrize("n, bad, how", FAILING)
def test_failing_native_append_leaves_what_the_binding_leaves(make_dm, tmp_path, monkeypatch,
                                                              n, bad, how):
    frame = pd.DataFrame({"x": np.linspace(0, 1, n), "u": np.arange(n, dtype=np.uint64)},
                         index=ids(n, start=100))
    stored_before = pd.DataFrame({"x": [0.5, np.nan], "u": np.array([1, 2], dtype=np.uint64)},
                                 index=ids(2))
    if how == "unsigned beyond int64":
        frame.iloc[bad, 1] = np.uint64(2**63)
    elif how == "unknown column":
        frame = frame.rename(columns={"u": "nope"})

    def write(dm):
        dm.create_table_from_df("t", stored_before.reset_index(), keys="ix")
        dm.add("t", stored_before)
        if how == "trigger":
            con = dm._get_connection()
            con.execute(refuse_row(100 + bad))
            if con is not getattr(dm, "_connector", None):
                con.close()
        dm.add("t", frame)

    roads = on_both_roads(make_dm, tmp_path, monkeypatch, write)
    (n_error, n_cells, n_native), (b_error, b_cells, _) = roads[True], roads[False]
    assert n_error is not None and n_error == b_error
    assert issubclass(n_error[0], (sqlite3.Error, OverflowError))
    assert n_cells == b_cells
    assert [r[1] for r in n_cells[1]] == [0, 1] + list(range(100, 100 + bad))
    assert n_native == 2 + (bad if how != "unknown column" else 0)


class ElsewhereConnected(DataManagerSqlite):
    """Hands out connections to another file than its own database file."""

    def _connect(self):
        return sqlite3.connect(self.db_file + ".other", isolation_level=None,
                               check_same_thread=False)


def test_native_appends_need_the_connection_of_the_managers_file(tmp_path):
    dm = ElsewhereConnected(DMSchemaSqlite(working_directory=str(tmp_path), in_memory=False,
                                           db_file=str(tmp_path / "dm.db")),
                            working_directory=str(tmp_path))
    try:
        before = sql._native_sqlite_rows()
        dm.add("t", FRAMES["one row"])
        assert sql._native_sqlite_rows() == before  # the binding wrote
        with sqlite3.connect(str(tmp_path / "dm.db.other")) as con:
            assert con.execute('SELECT * FROM "t"').fetchall() == [(0, 0.25, 3)]
    finally:
        dm.close()


def test_file_database_holds_every_row_alone_after_close(tmp_path):
    # Appends leave their rows in the write-ahead log while the manager is
    # open (others see them at once); closing folds the log into the file.
    schema = DMSchemaSqlite(working_directory=str(tmp_path), in_memory=False,
                            db_file=str(tmp_path / "dm.db"))
    dm = shape_schema(DataManagerSqlite(schema, working_directory=str(tmp_path)))
    for k in range(3):
        dm.add(dm.table_name, row_frame(dm, [2 * k, 2 * k + 1]), async_mode=True)
    dm.commit()
    with contextlib.closing(sqlite3.connect(str(tmp_path / "dm.db"))) as outside:
        assert outside.execute(f'SELECT count(*) FROM "{dm.table_name}"').fetchone() == (6,)
    dm.close()
    alone = tmp_path / "copy" / "dm.db"
    alone.parent.mkdir()
    alone.write_bytes((tmp_path / "dm.db").read_bytes())
    with contextlib.closing(sqlite3.connect(str(alone))) as con:
        assert sorted(r[0] for r in con.execute(f'SELECT index_column FROM "{dm.table_name}"')) \
            == list(range(6))
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("dm.db")) == ["dm.db"]


# ---------------------------------------------------------------------------
# Through the public service (SQLite only: the native appends are SQLite's)

SERVICE_CHILD = r'''
import contextlib, glob, sqlite3, warnings
import numpy as np, pandas as pd
from velmora import CoresetTreeServiceDTC
import velmora.data.sql as storage  # loaded by the service: only the native switch is used

warnings.simplefilter("ignore")
rng = np.random.default_rng(5)
n = 3000
df = pd.DataFrame({"f": rng.normal(size=n), "k": rng.integers(-5, 5, n),
                   "b": rng.random(n) > 0.5, "label": rng.integers(0, 2, n)})
df.loc[::7, "f"] = np.nan

def stored(directory):
    """Every table of the saved database (names without their random part):
    declaration, and each row with its rowid and the cells' SQLite types."""
    [db] = glob.glob(f"{directory}/*/*.db")
    out = []
    with contextlib.closing(sqlite3.connect(db)) as con:
        for t, decl in con.execute("SELECT name, sql FROM sqlite_master WHERE type='table' "
                                   "ORDER BY name").fetchall():
            cols = [r[1] for r in con.execute(f'PRAGMA table_info("{t}")')]
            picks = ", ".join(f'"{c}", typeof("{c}")' for c in cols)
            rows = con.execute(f'SELECT rowid, {picks} FROM "{t}" ORDER BY rowid').fetchall()
            out.append((decl.replace(t, "T"), rows))
    return out

roads = {}
for native in (True, False):
    storage._native_sqlite_writes = native
    before = storage._native_sqlite_rows()
    s = CoresetTreeServiceDTC(optimized_for=["training", "cleaning"],
                              data_params={"target": {"name": "label"}}, chunk_size=500,
                              coreset_size=50, coreset_params={"random_state": 0})
    s.build_from_df(df)
    s.save(f"saved_{native}", name="svc")
    roads[native] = (storage._native_sqlite_rows() - before, stored(f"saved_{native}"),
                     s.get_coreset(level=0))

(n_rows, n_db, n_core), (b_rows, b_db, b_core) = roads[True], roads[False]
assert n_rows >= n and b_rows == 0, (n_rows, b_rows)
assert n_db == b_db
[(decl, rows)] = n_db
assert len(rows) == n and [r[0] for r in rows] == sorted(r[0] for r in rows)
# A missing cell is NULL, every other feature cell a number.
f0 = [r[3:5] for r in rows]
assert sum(t == "null" for _, t in f0) == len(range(0, n, 7))
assert {t for _, t in f0} == {"null", "real"}
for key in ("ind", "X", "y", "w"):
    a, b = np.asarray(n_core[key]), np.asarray(b_core[key])  # X holds objects: NaN by repr
    assert a.dtype == b.dtype and repr(a.tolist()) == repr(b.tolist()), key
print("ok")
'''


def test_service_build_stores_the_same_rows_on_both_write_roads(tmp_path):
    env = {**os.environ, "VELMORA_DEFAULT_DATA_MANAGER": "sqlite"}
    done = subprocess.run([sys.executable, "-c", SERVICE_CHILD], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip().splitlines()[-1] == "ok"

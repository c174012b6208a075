"""End-to-end roads through the data manager, as a service drives it: array,
data-frame and file builds into a storage back end, reading the stored rows
back, decoding them to the user's values, partial builds on the same storage
(after a reload too) and the encoder configuration of a later preprocessing."""
import warnings

import numpy as np
import pandas as pd
import pytest

import velmora.configuration
from velmora.data.common import (
    Dataset, DataParams, DMSchema, IndexField, PropertyField, TargetField)
from velmora.data.quenfold import DataAutoProcessor


class _Config:
    def get_param_str(self, name, section=None, default_value=None):
        return None


@pytest.fixture(autouse=True)
def _quiet(monkeypatch):
    # No configured index kind; the date-time-to-property warning is expected.
    monkeypatch.setattr(velmora.configuration, "VelmoraConfiguration", lambda *a, **k: _Config())
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        yield


def raw(n, start, colors):
    """User rows: a float column with a gap, a text category with a missing
    cell, a boolean, a date-time, a category-dtype column and a class label."""
    return pd.DataFrame({
        "num": [np.nan] + [float(start + i) for i in range(1, n)],
        "color": [colors[0], None] + [colors[i % len(colors)] for i in range(2, n)],
        "flag": [bool((start + i) % 2) for i in range(n)],
        "when": pd.date_range("2021-01-01", periods=n, freq="D") + pd.Timedelta(days=start),
        "size": pd.Categorical([("S", "M", "L")[(start + i) % 3] for i in range(n)],
                               categories=["S", "M", "L", "XL"]),
        "y": [(start + i) % 2 for i in range(n)],
    })


FIRST = [raw(6, 0, ["red", "blue"]), raw(5, 10, ["green", "red"])]
LATER = [raw(5, 20, ["pink", "blue", "teal"])]


def same(got, want):
    """Cell-wise equality of two columns, missing cells matching missing cells."""
    got, want = pd.Series(list(got), dtype=object), pd.Series(list(want), dtype=object)
    gap = got.isna()
    assert gap.tolist() == want.isna().tolist()
    assert (got[~gap] == want[~gap]).all(), (got.tolist(), want.tolist())


def store(dm, records):
    records = list(records)
    for d in records:
        dm.save_selected_samples(d, d.ind)
    return records


def stored(dm):
    return dm.get_by_index(np.array(list(dm.rows)), with_props=True)


def check_decoded(dm, ds, truth, features, props=("when",)):
    """The stored rows `ds`, decoded, give back the user's rows `truth`
    (a frame indexed by the rows' index values)."""
    ind = ds.ind.tolist()
    assert len(set(ind)) == len(ind) == len(truth)
    assert ds.X.dtype == np.float64 and ds.X.shape == (len(truth), len(features))
    rows = truth.loc[ind]
    user = dm.convert_encoded_data_to_user(ds.X)
    assert user.shape == ds.X.shape
    for j, name in enumerate(features):
        same(user[:, j], rows[name].astype(object))
    for j, name in enumerate(props):
        values = ds.props[:, j]
        if name == "when":
            values = pd.to_datetime(values)
        assert list(values) == rows[name].tolist()
    same(ds.y, rows["y"])
    return user


def codes_of(dm, key="1"):
    return {k: v for k, v in dm.data_params_internal.used_categories_[key].items()
            if k not in ("nan", "inf", "-inf")}


# ---------------------------------------------------------------------------
# Array build: init_from_dataset with the first dataset, then every dataset.

ARRAY_CASES = {
    # columns, user-declared categorical features, index values given, user property
    "categorical": (["num", "color", "flag", "when"], None, False, False),
    "no categorical": (["num", "flag", "when"], None, False, False),
    "declared, given index": (["num", "color", "flag", "when"], ["color"], True, False),
    "date-time first, user property": (["when", "color", "num"], None, False, True),
}


@pytest.mark.parametrize("case", list(ARRAY_CASES))
def test_array_build_round_trip(storage_double_cls, case):
    columns, declared, given_index, user_prop = ARRAY_CASES[case]
    dm = storage_double_cls()
    dm.data_params = DataParams(is_classification=True, categorical_features=declared,
                                properties=[PropertyField("note")] if user_prop else None)
    batches, truth, start = [], [], 0
    for frame in FIRST:
        X = np.empty((len(frame), len(columns)), dtype=object)
        for j, c in enumerate(columns):
            X[:, j] = frame[c].astype(object).to_numpy()
        X[:, columns.index("when")] = [t.to_pydatetime() for t in frame["when"]]
        frame = frame.assign(note=frame["size"].astype(str))
        props = frame[["note"]].to_numpy(dtype=object) if user_prop else None
        index = np.arange(start, start + len(frame))
        start += len(frame)
        if given_index:
            index = index * 10 + 7
        batches.append(Dataset(index if given_index else None, X, frame["y"].to_numpy(), props))
        truth.append(frame.set_index(index))

    first = batches[0]
    assert dm.init_from_dataset(first.ind, first.X, first.y) is dm
    records = store(dm, (dm.preprocess_dataset(b) for b in batches))

    features = [c for c in columns if c != "when"]
    assert [f.name for f in dm.data_params.features] == [
        f"f{columns.index(c)}" for c in features]
    assert dm.features_cols == [f"f{j}" for j in range(len(features))]
    props = ("note", "when") if user_prop else ("when",)
    assert [p.name for p in dm.data_params.properties] == [
        p if p == "note" else f"f{columns.index(p)}" for p in props]
    assert dm.properties_cols == [f"p{j}" for j in range(len(props))] and dm.prepared == 1
    assert dm.n_classes == 2
    assert all(r.orig is None for r in records)
    user = check_decoded(dm, stored(dm), pd.concat(truth), features, props)
    if "color" not in columns:
        # booleans come back as booleans when nothing else is coded
        flag = user[:, features.index("flag")]
        assert {type(v) for v in flag} == {bool}


# ---------------------------------------------------------------------------
# Data-frame build: init_and_preprocess with a stream of frames.

def chunk_parity(row):
    return row["num"] > 3


FRAME_CASES = {
    # chunk_by, target frame apart, index column given
    "one record per frame": (None, False, False),
    "chunk by column": ("color", False, False),
    "chunk by callable, target apart": (chunk_parity, True, False),
    "chunk by columns, index column": (["flag", "size"], False, True),
}


@pytest.mark.parametrize("case", list(FRAME_CASES))
def test_frame_build_round_trip(storage_double_cls, case):
    chunk_by, target_apart, index_given = FRAME_CASES[case]
    frames, truth, start = [], [], 0
    for f in FIRST:
        f = f.copy()
        positions = np.arange(start, start + len(f))
        start += len(f)
        if index_given:
            f.insert(0, "id", positions * 3 + 1)
        truth.append(f.set_index(positions * 3 + 1 if index_given else positions))
        frames.append((f.drop(columns="y"), f[["y"]]) if target_apart else f)
    given = [x for f in frames for x in (f if target_apart else (f,))]
    copies = [x.copy() for x in given]

    dm = storage_double_cls()
    dm.data_params = DataParams(
        is_classification=True, save_orig=True,
        target=None if target_apart else TargetField("y"),
        index=IndexField("id") if index_given else None)
    records = store(dm, dm.init_and_preprocess(iter(frames), chunk_by=chunk_by, n_jobs=3))

    features = ["num", "color", "flag", "size"]
    assert [f.name for f in dm.data_params.features] == features
    assert [p.name for p in dm.data_params.properties] == ["when"]
    assert dm.data_params.target.name == "y" and dm.prepared == 1
    assert dm.n_classes == len(set(records[0].y))  # counted on the first record only
    assert dm.data_params_internal.categorical_features_ == [1, 3]
    assert dm.data_params_internal.bool_features_ == [2]
    if chunk_by is None:
        assert len(records) == len(frames)
    else:
        assert len(records) > len(frames)
    user = check_decoded(dm, stored(dm), pd.concat(truth), features)
    assert {type(v) for v in user[:, 2]} == {bool}
    # the raw rows kept beside each record are the record's rows, in the
    # user's columns and dtypes
    for r in records:
        orig = dm.orig_to_df(dm._np_column_stack(r.orig, r.orig_target))
        want = pd.concat(truth).loc[r.ind.tolist()].reset_index(drop=True)
        if target_apart:
            want = want.rename(columns={"y": "target_y"})
        pd.testing.assert_frame_equal(orig, want[orig.columns], check_dtype=True)
    # the caller's frames are left as they were
    for a, b in zip(given, copies):
        pd.testing.assert_frame_equal(a, b)


# ---------------------------------------------------------------------------
# File build: read_file of CSV files, then init_and_preprocess.

@pytest.mark.parametrize("form", ["folder", "list of files"])
@pytest.mark.parametrize("chunksize", [None, 4])
def test_file_build_round_trip(storage_double_cls, tmp_path, form, chunksize):
    folder = tmp_path / "data"
    (folder / "nested").mkdir(parents=True)
    for name, frame in zip(["a.csv", "b.csv"], FIRST):
        frame.to_csv(folder / name, index=False)
    (folder / "nested" / "c.csv").write_text("not,read\n1,2\n")
    source = folder if form == "folder" else [folder / "a.csv", str(folder / "b.csv")]
    kwargs = {"parse_dates": ["when"]}
    if chunksize:
        kwargs["chunksize"] = chunksize

    dm = storage_double_cls()
    dm.data_params = DataParams(is_classification=True, target=TargetField("y"))
    assert dm.get_file_n_columns(source, pd.read_csv, kwargs, None) == 6
    frames = dm.read_file(source, reader_kwargs=kwargs, sort_by_name=True)
    records = store(dm, dm.init_and_preprocess(frames))

    truth = pd.concat(FIRST, ignore_index=True)
    n_files_chunks = sum(-(-len(f) // chunksize) if chunksize else 1 for f in FIRST)
    assert len(records) == n_files_chunks
    assert [c.name for c in dm.schema.data_schema.columns] == list(truth.columns)
    check_decoded(dm, stored(dm), truth, ["num", "color", "flag", "size"])


# ---------------------------------------------------------------------------
# Partial builds append to the same storage: index values continue, stored
# codes keep their meaning and new categories get codes of their own.

@pytest.mark.parametrize("road", ["frames", "frames after reload", "arrays after reload"])
def test_partial_build_appends(storage_double_cls, road):
    dm = storage_double_cls()
    dm.data_params = DataParams(is_classification=True, target=TargetField("y"))
    # "partial" on a manager that holds nothing yet is a first build
    store(dm, dm.init_and_preprocess([f.copy() for f in FIRST], partial=True))
    assert dm.prepared == 1 and dm.features_cols == ["f0", "f1", "f2", "f3"]
    before = codes_of(dm)
    n_first = len(dm.rows)

    if road != "frames":
        params = dm.save(None)
        rows = dm.rows
        dm = storage_double_cls.load(DMSchema(**params))
        dm.rows = rows  # the same storage, reopened
    later = LATER[0]
    if road == "arrays after reload":
        X = later[["num", "color", "flag", "when", "size"]].astype(object).to_numpy()
        X[:, 3] = [t.to_pydatetime() for t in later["when"]]
        X[:, 4] = X[:, 4].astype(str)
        store(dm, [dm.preprocess_dataset(Dataset(None, X, later["y"].to_numpy()))])
    else:
        store(dm, dm.init_and_preprocess([later.copy()], partial=True))

    assert dm.prepared == (1 if road == "frames" else 0)
    assert len(dm.rows) == n_first + len(later)
    new_ind = sorted(dm.rows)[n_first:]
    assert new_ind == list(range(n_first, n_first + len(later)))
    after = codes_of(dm)
    assert {k: after[k] for k in before} == before
    new_codes = [after[k] for k in after if k not in before]
    assert sorted(after) == sorted(set(before) | {"pink", "teal"})
    assert len(set(new_codes)) == 2 and min(new_codes) > max(before.values())
    truth = later.set_index(pd.Index(range(n_first, n_first + len(later))))
    check_decoded(dm, dm.get_by_index(np.array(new_ind), with_props=True), truth,
                  ["num", "color", "flag", "size"])


@pytest.mark.parametrize("change, message", [
    (lambda f: f.drop(columns="num"), r"Cannot find columns \['num'\]"),
    (lambda f: f.assign(num=f["num"].astype(str)), "Categorical features are not the same"),
    (lambda f: f.assign(extra=1), None),
])
def test_partial_build_checks_frames_against_the_schema(storage_double_cls, change, message):
    dm = storage_double_cls()
    dm.data_params = DataParams(target=TargetField("y"))
    store(dm, dm.init_and_preprocess([FIRST[0].copy()]))
    columns = (dm.dataset_schema.features_cols, dm.schema.data_schema.columns)
    features = [f.name for f in dm.data_params.features]
    frame = change(LATER[0].copy())
    if message:
        with pytest.raises(ValueError, match=message):
            dm.init_and_preprocess([frame], partial=True)
    else:
        store(dm, dm.init_and_preprocess([frame], partial=True))
    assert dm.prepared == 1 and [f.name for f in dm.data_params.features] == features
    assert len(dm.rows) == len(FIRST[0]) + (0 if message else len(frame))
    # nothing was initialised again
    assert (dm.dataset_schema.features_cols, dm.schema.data_schema.columns) == columns
    assert dm.dataset_schema.features_cols is columns[0]


# ---------------------------------------------------------------------------
# Sequence column: chunks cut by it, node statistics on the user's values.

def upper(value):
    return value.upper()


SEQ_CASES = {
    # road, seq_column, expected statistics of all rows as {seq: count}
    "frames, date-time property by day": (
        "frames", {"name": "when", "granularity": "D"},
        {pd.Timestamp("2021-01-01"): 2, pd.Timestamp("2021-01-03"): 3,
         pd.Timestamp("2021-01-09"): 1}),
    "frames, categorical feature by callable": (
        "frames", {"name": "c", "granularity": upper}, {"X": 3, "Y": 2, "Z": 1}),
    "arrays, moved date-time by name, weekly": (
        "arrays", {"name": "f2", "granularity": "W"},
        {pd.Timestamp("2021-01-03"): 5, pd.Timestamp("2021-01-10"): 1}),
    "arrays, categorical feature by position": (
        "arrays", {"id": 1, "granularity": upper}, {"X": 3, "Y": 2, "Z": 1}),
}


@pytest.mark.parametrize("case", list(SEQ_CASES))
def test_sequence_column_chunks_and_statistics(storage_double_cls, case):
    road, seq, expected = SEQ_CASES[case]
    frame = pd.DataFrame({
        "a": np.arange(6.0), "c": ["x", "y", "x", "y", "z", "x"],
        "when": pd.to_datetime(["2021-01-01", "2021-01-01", "2021-01-03", "2021-01-03",
                                "2021-01-03", "2021-01-09"]),
        "y": [0, 1, 0, 1, 0, 1]})
    dm = storage_double_cls()
    if road == "frames":
        dm.data_params = DataParams(target=TargetField("y"), seq_column=seq)
        records = store(dm, dm.init_and_preprocess([frame], chunk_by="seq_column"))
        # one record per sequence group, each with a one-row table
        assert len(records) == len(expected)
        for r in records:
            table = dm.get_node_statistics(r.X, r.props)
            assert table.columns.tolist() == ["seq", "count"]
            assert table["count"].tolist() == [len(r.ind)]
    else:
        X = frame[["a", "c", "when"]].astype(object).to_numpy()
        X[:, 2] = [t.to_pydatetime() for t in frame["when"]]
        dm.data_params = DataParams(seq_column=seq)
        dm.init_from_dataset(None, X, frame["y"].to_numpy())
        store(dm, [dm.preprocess_dataset(Dataset(None, X, frame["y"].to_numpy()))])
    ds = stored(dm)
    table = dm.get_node_statistics(ds.X, ds.props)
    assert dict(zip(table["seq"], table["count"])) == expected
    assert table["seq"].is_monotonic_increasing


# ---------------------------------------------------------------------------
# Class labels that storage cannot keep as numbers: coded by the back end on
# saving, decoded on reading.

@pytest.mark.parametrize("road", ["arrays", "frames"])
@pytest.mark.parametrize("labels", [["cat", "dog", "cat", "bird"], ["x", 7, "x", 7.5]])
def test_text_labels_coded_by_back_end_and_decoded(storage_double_cls, road, labels):
    X = np.arange(8.0).reshape(4, 2)
    y = np.array(labels, dtype=object)
    dm = storage_double_cls()
    dm.data_params = DataParams(is_classification=True)
    if road == "arrays":
        dm.init_from_dataset(None, X, y)
        record = dm.preprocess_dataset(Dataset(None, X, y))
    else:
        dm.data_params.target = TargetField("y")
        frame = pd.DataFrame({"a": X[:, 0], "b": X[:, 1], "y": y})
        record = next(dm.init_and_preprocess([frame]))
    assert dm.data_params_internal.y_mixed_types and dm.n_classes == len(set(map(str, labels)))
    codes = dm._encode_categorical_y(record.y)
    assert codes.dtype.kind == "i" and len(set(codes.tolist())) == dm.n_classes
    assert dm.decode_categorical_y(codes).tolist() == [str(v) for v in labels]


# ---------------------------------------------------------------------------
# Stored rows through the table conversions and into a later preprocessing.

def test_stored_rows_feed_table_conversions_and_later_preprocessing(storage_double_cls):
    dm = storage_double_cls()
    dm.data_params = DataParams(is_classification=True, target=TargetField("y"))
    store(dm, dm.init_and_preprocess([f.copy() for f in FIRST], chunk_by="color"))
    ds = stored(dm)

    table = dm.dataset_to_df(ds.ind, ds.X, ds.y, ds.props)
    assert table.columns.tolist() == ["index_column", "f0", "f1", "f2", "f3", "p0", "y"]
    back = dm.df_to_dataset(table.set_index(dm.index_col))
    for name in ("ind", "X", "y", "props"):
        np.testing.assert_array_equal(getattr(back, name), getattr(ds, name))

    dm.set_cat_encoding_method(False)
    config = dm.cat_encoding_config_clear()
    internal = dm.data_params_internal
    processor = DataAutoProcessor(
        back.X, y=back.y, ind=back.ind, props=back.props,
        feature_names=[f.name for f in dm.data_params.features],
        categorical_features=internal.categorical_features_, cat_encoding_config=config,
        missing_replacement=internal.aggregated_missing_replacements,
        drop_rows_below=dm.data_params.drop_rows_below,
        drop_cols_above=dm.data_params.drop_cols_above)
    encoded = processor.handle_missing_and_categorical_encoding(sparse_threshold=0)
    learned = processor.get_auto_preprocessing_params_values()
    assert learned.ohe_cat_features_idxs == [1, 3]
    order = dm.expand_encoded_used_categories(
        [list(c) for c in learned.ohe_used_categories], learned.ohe_cat_features_idxs)["order"]
    assert set(order[1]) == {"nan", "red", "blue", "green"}
    assert set(order[3]) == {"S", "M", "L"}
    assert encoded.shape == (len(ds.ind), 2 + len(order[1]) + len(order[3]))

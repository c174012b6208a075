"""The chunk layer: its records, the buffer, chunk cutting and the process
stream (serial and pool roads), chunk nodes, saved-chunk rebuilding and
filtering."""
import io
import re
import sys
import types
import warnings

import numpy as np
import pytest

from velmora.common import ThreadPoolManager
from velmora.core.coreset import CoresetDTC
from velmora.core.tree import halvessa, utils
from velmora.core.tree.halvessa import (
    BUFFER_NODE_ID, ChunkLayer, ChunkNode, ChunkSensitivities, ChunkSensitivitiesParams,
    exclude_removed)
from velmora.data.common import Dataset
from velmora.data.hdf5 import DataManagerHDF5

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")


class Parent:
    def __init__(self):
        self.calls = []
        self.layer = None

    def update_build_params(self):
        self.calls.append(self.layer.get_buffer_size())


class DM:
    """The data-manager members the layer reads, with a removed-rows list."""

    def __init__(self, removed=()):
        self.removed = np.array(removed, dtype=np.int64)
        self.n_jobs = None
        self.verbose = 0
        self.n_instances = None
        self.saved = []

    def get_removed(self):
        return self.removed

    def save_selected_samples_async(self, dataset, indices, node_id=None, is_buffer=False):
        self.saved.append((dataset, indices, node_id, is_buffer))


def ds(lo, hi, props=False):
    ind = np.arange(lo, hi)
    X = np.column_stack([ind, ind * 2]).astype(float)
    return Dataset(ind, X, ind % 2, ind[:, None] * 10 if props else None)


def layer(dm=None, **kw):
    p = Parent()
    lay = ChunkLayer(dm or DM(), parent=p, **kw)
    p.layer = lay
    return lay, p


def test_records():
    assert BUFFER_NODE_ID == "buffer"
    p = ChunkSensitivitiesParams()
    assert (p.coreset_params, p.coreset_cls, p.coreset_size, p.chunk_id) == (None, None, 10, None)
    q = ChunkSensitivitiesParams({"a": 1}, CoresetDTC, 50)
    assert (q.coreset_params, q.coreset_cls, q.coreset_size, q.chunk_id) == ({"a": 1}, CoresetDTC, 50, None)
    r = ChunkSensitivitiesParams({"a": 1}, CoresetDTC, 50)
    assert q == r
    r.coreset_size = 51
    assert q != r
    assert ChunkSensitivities() == ChunkSensitivities(None, None, None, None)
    assert repr(p).startswith("ChunkSensitivitiesParams(coreset_params=None")


def test_exclude_removed():
    ind = np.arange(1, 10)
    d = Dataset(ind, ind[:, None] * 1.0, ind, None)
    got_ind, got = exclude_removed([2, 5, 7], ind, d)
    assert got_ind.tolist() == [1, 3, 4, 6, 8, 9] and got.y.tolist() == [1, 3, 4, 6, 8, 9]
    assert got.props is None and got.X.shape == (6, 1)
    same_ind, same = exclude_removed(None, ind, d)
    assert same_ind is ind and same is d
    assert exclude_removed(np.array([]), ind) is ind
    texts = np.array(["a", "b", "c"], dtype=object)
    assert exclude_removed(np.array(["b"], dtype=object), texts).tolist() == ["a", "c"]


@pytest.mark.parametrize("kw, name", [({"chunk_size": 1000.0}, "chunk_size"), ({"chunk_size": True}, "chunk_size"),
                                      ({"chunk_size": np.int64(3)}, "chunk_size"),
                                      ({"chunk_index": 1.0}, "chunk_index")])
def test_layer_type_checks(kw, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        ChunkLayer(DM(), **kw)


def test_buffer_operations():
    lay, parent = layer(DM(removed=[1, 3]))
    assert not lay.has_buffer() and lay.get_buffer() is None and lay.get_buffer_size() == 0
    assert lay.build_params is None and lay.chunk_index == 0
    assert ChunkLayer(DM(), chunk_index=5).chunk_index == 5
    lay._add_to_buffer(ds(0, 3))
    lay._add_to_buffer(ds(3, 5))
    assert parent.calls == [3, 5] and lay.buffer.ind.tolist() == [0, 1, 2, 3, 4]
    assert lay.buffer.props is None
    assert lay.get_buffer().ind.tolist() == [0, 2, 4] and lay.get_buffer_size() == 5
    lay.update_buffer(np.array([4, 0, 99]), X=np.array([[40.0, 41.0], [0.5, 0.6], [9.0, 9.0]]),
                      y=np.array([7, 8, 9]))
    assert lay.buffer.y.tolist() == [8, 1, 0, 1, 7] and lay.buffer.X[4].tolist() == [40.0, 41.0]
    lay.update_buffer(np.array([2]), y=np.array([5]))
    assert lay.buffer.y[2] == 5 and lay.buffer.X[2].tolist() == [2.0, 4.0]
    with pytest.raises(ValueError, match="same fields"):
        lay._add_to_buffer(Dataset(np.arange(9, 10), np.zeros((1, 2)), None))
    lay.remove_from_buffer(np.arange(5))
    assert not lay.has_buffer() and lay.get_buffer() is None
    lay._add_to_buffer(ds(10, 12, props=True))  # an empty buffer is replaced
    assert lay.buffer.props.ravel().tolist() == [100, 110]
    lay.set_buffer([np.arange(2), np.zeros((2, 1)), None, None])
    assert lay.buffer.orig is None and lay.get_buffer_size() == 2
    lay.set_buffer(None)
    lay.remove_from_buffer([1])  # no buffer: nothing happens
    lay.update_buffer([1], y=[1])


def test_buffer_with_everything_removed_is_empty_not_none():
    lay, _ = layer(DM(removed=[0, 1]))
    lay._add_to_buffer(ds(0, 2))
    got = lay.get_buffer()
    assert got is not None and len(got.ind) == 0 and lay.has_buffer()


@pytest.mark.parametrize("stored_removed, tree_removed, kept", [
    ([], [1, 4], [0, 2, 3]),       # storage that keeps no record of removals (SQLite)
    ([0], [3], [1, 2, 4]),         # both records count
    ([2], None, [0, 1, 3, 4]),
])
def test_buffer_leaves_out_the_rows_the_tree_removed(stored_removed, tree_removed, kept):
    lay, parent = layer(DM(removed=stored_removed))
    lay._add_to_buffer(ds(0, 5))
    if tree_removed is not None:
        parent._removed_samples = np.array(tree_removed)
    got = lay.get_buffer()
    assert got.ind.tolist() == kept and got.y.tolist() == [k % 2 for k in kept]


class FakeCoreset:
    def __init__(self, **kw):
        self.kw = kw
        self.safe_mode = False

    def compute_sensitivities(self, X=None, y=None):
        self.n = len(X)

    def to_dict(self, with_important=True, use_keep_selected_only=True):
        return {"n": self.n, "kw": self.kw}


def cut(layer_kw, sizes, dm=None, monkeypatch=None, create_buffer=True, callback=None):
    lay, _ = layer(dm, **layer_kw)
    lay._create_node = types.MethodType(
        lambda self, dset, node_id=None, leaf_node_index=None: ("node", dset.ind.tolist(), node_id,
                                                               leaf_node_index), lay)
    items, start = [], 0
    parts = []
    for s in sizes:
        parts.append(ds(start, start + s))
        start += s
    for item in lay.process(iter(parts), create_buffer=create_buffer, after_create_leaf_node=callback):
        items.append(item)
    return lay, items


def test_process_cuts_chunks_and_the_buffer():
    lay, items = cut({"chunk_size": 4}, [10])
    assert [i[1] for i in items] == [[0, 1, 2, 3], [4, 5, 6, 7], [8, 9]]
    assert [i[3] for i in items] == [0, 1, None] and items[2][2] == "buffer"
    assert lay.chunk_index == 2 and lay.get_buffer_size() == 2  # the buffer stays
    _, items = cut({"chunk_size": 5}, [3, 2])
    assert [i[1] for i in items] == [[0, 1, 2, 3, 4]]  # exactly full: no buffer node
    _, items = cut({"chunk_size": 0}, [3, 2])
    assert [i[1] for i in items] == [[0, 1, 2], [3, 4]]
    _, items = cut({"chunk_size": -1}, [3, 2])
    assert [i[1] for i in items] == [[0, 1, 2, 3, 4]] and items[0][2] == "buffer"
    _, items = cut({"chunk_size": 10}, [3], create_buffer=False)
    assert items == []
    _, items = cut({"chunk_size": 4, "chunk_index": 7}, [9])
    assert [i[3] for i in items] == [7, 8, None]


def test_process_build_params():
    lay, _ = cut({"chunk_size": 4}, [3, 2])
    assert lay.build_params == {
        "number_of_features": 2, "number_of_features_orig": 0, "number_of_samples": 5, "chunk_size": 4,
        "targets_unique_count": 0, "size_bytes": 5 * 8 * 4, "size_MB": repr(160 / 1048576)}
    lay, _ = layer(chunk_size=4)
    y = [np.array([1.0, np.nan, np.inf]), np.array([2.0, 1.0, -np.inf])]
    parts = [Dataset(np.arange(3) + 3 * k, np.zeros((3, 1)), y[k], None, np.zeros((3, 5))) for k in range(2)]
    lay._create_node = lambda *a, **k: None
    list(lay.process(parts, is_classification=True))
    assert lay.build_params["targets_unique_count"] == 2 and lay.build_params["number_of_features_orig"] == 5
    ints, _ = layer(chunk_size=100)
    list(ints.process([ds(0, 5), ds(3, 9)], create_buffer=False, is_classification=True))  # int targets
    assert ints.build_params["targets_unique_count"] == 2
    empty, _ = layer()
    assert list(empty.process([])) == [] and empty.build_params is None


def test_pool_road_yields_placeholders_and_calls_back():
    dm = DM()
    dm.n_jobs = 2
    got = []
    lay, items = cut({"chunk_size": 3}, [8], dm=dm, callback=lambda node, idx: got.append((node[1], idx)))
    ThreadPoolManager().wait(timeout=30)
    assert items[:2] == [None, None] and items[2][2] == "buffer"
    assert sorted(got, key=lambda g: -1 if g[1] is None else g[1]) == [
        ([6, 7], None), ([0, 1, 2], 0), ([3, 4, 5], 1)]


def test_memory_check_holds_back_big_chunks(monkeypatch):
    dm = DM()
    dm.n_jobs = 2
    checks = []
    real = ThreadPoolManager.add_to_queue

    def spy(self, task, ready, key, *args):
        checks.append((ready, args))
    monkeypatch.setattr(ThreadPoolManager, "add_to_queue", spy)
    lay, _ = layer(dm, chunk_size=3)
    list(lay.process([ds(0, 3)]))
    ready, args = checks[0]
    monkeypatch.setattr(utils, "evaluate_max_batch_size", lambda **kw: 3)
    assert ready(*args) is True
    monkeypatch.setattr(utils, "evaluate_max_batch_size", lambda **kw: 2)
    monkeypatch.setattr(ThreadPoolManager, "has_running_tasks", lambda self: True)
    assert ready(*args) is False
    monkeypatch.setattr(ThreadPoolManager, "has_running_tasks", lambda self: False)
    assert ready(*args) is True


class _Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("terminal", [False, True])
def test_progress_line(capsys, monkeypatch, terminal):
    # The build time is coloured on a terminal only; a captured stream or a
    # log file gets plain text.
    stream = _Terminal() if terminal else None
    if terminal:
        monkeypatch.setattr(sys, "stdout", stream)
    dm = DM()
    dm.n_instances = 1000
    lay, _ = layer(dm)
    lay.build_params = {"chunk_size": 100}
    lay._print_progress(0.0004, 9)
    lay._print_progress(2.0, 10)
    lay.build_params = {}
    lay._print_progress(1.5, 0)
    out = (stream.getvalue() if terminal else capsys.readouterr().out).splitlines()
    on, off = (r"\x1b\[33m", r"\x1b\[00m") if terminal else ("", "")
    assert re.fullmatch(r"\S+ \S+ Completed chunk #10 out of 10 chunks, " + on + r"\(chunk was built in "
                        r"0\.000 seconds\)" + off, out[0])
    assert "#11, " + ("\x1b[33m" if terminal else "") + "(chunk was built in 2.000 seconds)" in out[1]
    assert "#1, " in out[2]
    assert ("\x1b[" in "".join(out)) is terminal


def test_chunk_node_id_indices_and_save():
    assert len(ChunkNode(ds(0, 2), []).node_id) == 32
    assert ChunkNode(ds(0, 2), [], node_id="").node_id != ChunkNode(ds(0, 2), []).node_id
    assert ChunkNode(ds(0, 2), (), node_id="buffer").is_buffer()
    with pytest.raises(TypeError, match="tree_build_params"):
        ChunkNode(ds(0, 2), [], tree_build_params=[])
    n = ChunkNode(ds(0, 2), iter([ChunkSensitivitiesParams()]), node_id="abc")
    assert isinstance(n.params, list) and n.indices.size == 0
    n.add_indices(np.array([3, 5]))
    n.add_indices(np.array([7]))
    assert n.indices.tolist() == [3, 5, 7]
    dm = DM()
    n.save(dm)
    n.save(dm, save_all=True)
    assert dm.saved[0][1].tolist() == [3, 5, 7] and dm.saved[1][1] is None
    assert dm.saved[0][2] == "abc" and dm.saved[0][3] is False
    b = ChunkNode(ds(0, 2), [], node_id="buffer")
    assert b._instantiate_coreset(FakeCoreset, None).safe_mode is True
    assert n._instantiate_coreset(FakeCoreset, {}).safe_mode is False


@pytest.fixture
def h5(tmp_path):
    dm = DataManagerHDF5(working_directory=str(tmp_path))
    rng = np.random.default_rng(0)
    X, y = rng.random((60, 3)), rng.integers(0, 2, 60).astype(float)
    y[[4, 9]] = np.nan
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        dm.init_from_dataset(None, X[:5], np.nan_to_num(y[:5]), None)
    dm.set_cat_encoding_method(True)
    dm.verbose = 0
    data = dm.preprocess_dataset(Dataset(dm.gen_indices(X), X, y))
    yield dm, data
    dm.close()


def test_chunk_node_build_drops_missing_targets(h5):
    dm, data = h5
    params = [ChunkSensitivitiesParams({"random_state": 1}, CoresetDTC, 10)]
    node = ChunkNode(data, params, data_manager=dm).build()
    assert len(node.dset.ind) == 58 and len(node.coresets) == 1
    rec = node.coresets[0]
    assert rec.params is params[0] and rec.no_features == 3
    assert len(rec.coreset["sensitivities"]) == 58
    assert ChunkNode(data, [], data_manager=dm).build().dset is data


@pytest.mark.parametrize("dirty", [None, (3, 1, np.nan), (7, 0, np.inf), (2, 2, -np.inf)])
def test_chunk_node_build_matches_the_processor(tmp_path, dirty):
    # Clean rows skip the processor; rows with a missing or infinite cell go
    # through it. Either way the record is what the processor road gives.
    from velmora.data.quenfold import DataAutoProcessor
    dm = DataManagerHDF5(working_directory=str(tmp_path))
    rng = np.random.default_rng(3)
    X, y = rng.random((40, 3)), rng.integers(0, 2, 40)
    dm.init_from_dataset(None, X[:5], y[:5], None)
    dm.set_cat_encoding_method(True)
    dm.verbose = 0
    data = dm.preprocess_dataset(Dataset(dm.gen_indices(X), X, y))
    if dirty:
        data.X[dirty[0], dirty[1]] = dirty[2]
    raw = data.X.copy()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        proc = DataAutoProcessor(
            X=raw.copy(), y=data.y, ind=data.ind, feature_names=["f0", "f1", "f2"],
            categorical_features=dm.data_params_internal.categorical_features_,
            cat_encoding_config=dm.cat_encoding_config_clear(),
            missing_replacement=dm.data_params_internal.aggregated_missing_replacements)
        want_X = proc.handle_missing_and_categorical_encoding(sparse_threshold=0)
        want = CoresetDTC(random_state=1).compute_sensitivities(X=want_X, y=proc.y).sensitivities
        params = [ChunkSensitivitiesParams({"random_state": 1}, CoresetDTC, 10)]
        node = ChunkNode(data, params, data_manager=dm).build()
    rec = node.coresets[0]
    np.testing.assert_array_equal(rec.coreset["sensitivities"], want)
    assert rec.removed_rows.dtype == np.int64 and rec.removed_rows.tolist() == proc.removed_rows.tolist()
    assert rec.no_features == 3 and len(node.dset.ind) == 40
    # Only rows known to pass unchanged are marked so; the leaf scans others.
    seen = getattr(rec, "_unchanged_rows", None)
    assert (seen is not None) == (dirty is None)
    if dirty is None:
        assert seen[0] is node.dset.X and seen[1] is node.dset.y
        np.testing.assert_array_equal(node.dset.X, raw)
    dm.close()


def test_rebuild_and_filter_saved_chunks(h5):
    dm, data = h5
    params = [ChunkSensitivitiesParams({"random_state": 1}, CoresetDTC, 10)]
    lay = ChunkLayer(dm, params, chunk_size=20)
    for k, name in enumerate(["c0", "c1"]):
        part = Dataset(data.ind[20 * k:20 * (k + 1)], data.X[20 * k:20 * (k + 1)], data.y[20 * k:20 * (k + 1)])
        dm.save_selected_samples(part, None, node_id=name)
    lay.set_buffer(Dataset(data.ind[50:], data.X[50:], data.y[50:]))
    with pytest.raises(TypeError, match="chunk_ids"):
        lay.rebuild(("c0",))
    nodes = list(lay.rebuild(["c1", "buffer", "c1"]))
    assert [n.node_id for n in nodes] == ["c1", "buffer", "c1"] and nodes[1].is_buffer()
    assert nodes[0] is not nodes[2] and set(nodes[0].dset.ind) <= set(data.ind[20:40])
    assert list(lay.rebuild([])) == []
    picked = lay.filter_out_samples(lambda ind, X, y, props: ind[:2], ["c0", "c1"])
    assert picked.dtype == data.ind.dtype
    assert picked.tolist() == data.ind[[0, 1, 20, 21, 50, 51]].tolist()
    none = lay.filter_out_samples(lambda ind, X, y, props: [], ["c0"], with_buffer=False)
    assert none.size == 0 and none.dtype == data.ind.dtype

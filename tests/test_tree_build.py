"""Coreset trees built end to end with the real coreset classes on the real
data managers (in memory, an HDF5 file, an SQLite file): leaves, fathers and
the buffer node, the dictionary form and restore, partial builds, parallel
builds equal to serial ones, rebuilding from storage, and the progress line."""
import json
import re

import numpy as np
import pytest

from velmora.core.coreset import CoresetDTC, CoresetDTR, CoresetKMeans, CoresetLG
from velmora.core.tree.tree import CoresetTree
from velmora.data.common import Dataset

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")

N_FEATURES = 4


def rows(n, seed=0, regression=False):
    rng = np.random.default_rng(seed)
    X = rng.random((n, N_FEATURES))
    y = X[:, 0] * 3 + rng.random(n) if regression else (X[:, 0] + 0.3 * rng.random(n) > 0.8).astype(int)
    return X, y


def datasets(dm, X, y, sizes):
    out, start = [], 0
    for s in sizes:
        part = Dataset(dm.gen_indices(X[start:start + s]), X[start:start + s],
                       None if y is None else y[start:start + s])
        out.append(dm.preprocess_dataset(part))
        start += s
    return out


def make_tree(dm, cls=CoresetDTC, **kw):
    params = {"random_state": 7}
    if cls is CoresetKMeans:
        params["k"] = 3
    kw.setdefault("chunk_size", 100)
    kw.setdefault("coreset_size", 30)
    return CoresetTree(coreset_cls=cls, coreset_params=params, data_manager=dm, **kw)


def heads_total(tree):
    """Rows the heads stand for: the root, the orphan heads and the buffer node."""
    f, total = tree.leaf_factor, 0
    for L, level in enumerate(tree.tree):
        for i, node in enumerate(level):
            up = tree.tree[L + 1] if L + 1 < len(tree.tree) else []
            if i // f >= len(up):
                total += node.n_represents_total
    if tree.buffer_node is not None:
        total += tree.buffer_node.n_represents_total
    return total


CLASSES = [(CoresetDTC, False), (CoresetDTR, True), (CoresetLG, False), (CoresetKMeans, None)]


@pytest.mark.parametrize("kind", ["memory", "hdf5", "sqlite"])
@pytest.mark.parametrize("cls, regression", CLASSES, ids=lambda v: getattr(v, "__name__", str(v)))
def test_build_levels_counts_and_storage(make_dm, kind, cls, regression):
    X, y = rows(550, regression=bool(regression))
    if regression is None:
        y = None
    dm = make_dm(kind, X, y)
    tree = make_tree(dm, cls)
    parts = datasets(dm, X, y, [230, 320])
    tree.build(parts)
    assert [len(level) for level in tree.tree] == [5, 2, 1]
    ind = np.concatenate([p.ind for p in parts])
    for i, leaf in enumerate(tree.tree[0]):
        chunk = ind[100 * i:100 * (i + 1)]
        assert set(leaf.indexes) <= set(chunk) and 0 < len(leaf.indexes) <= 30
        assert np.all(leaf.weights > 0) and len(leaf.chunk_node_id) == 32
        np.testing.assert_array_equal(leaf.build_indexes, leaf.indexes)  # selected rows only
        assert leaf.n_represents_total == 100
    root = tree.tree[2][0]
    assert root.n_represents_total == 400 and set(root.indexes) <= set(ind[:400])
    buf = tree.buffer_node
    assert buf.node_id == "buffer" and buf.chunk_node_id == "buffer"
    np.testing.assert_array_equal(np.sort(buf.build_indexes), np.sort(ind[500:]))
    assert heads_total(tree) == 550
    if cls in (CoresetDTC, CoresetLG):
        assert set(root.n_represents) == {0, 1}
    # the node-data cache serves the build's fathers only
    assert tree._nodes_cache == {}
    assert tree.halvessa.build_params["number_of_samples"] == 550
    if kind != "memory":
        # the selected rows of every leaf and the whole buffer are stored
        got = dm.get_by_index(np.concatenate([leaf.indexes for leaf in tree.tree[0]]))
        assert len(got.ind) == sum(len(np.unique(leaf.indexes)) for leaf in tree.tree[0])
        assert len(dm.get_by_index(buf.build_indexes).ind) == 50
        assert len(dm.get_by_index(ind[:100]).ind) == len(np.unique(tree.tree[0][0].indexes))


def node_table(tree):
    out = []
    for level in tree.tree:
        for n in level:
            out.append((n.indexes.tolist(), np.round(n.weights, 9).tolist(),
                        {int(k): int(v) for k, v in n.n_represents.items()}))
    return out


@pytest.mark.parametrize("kind", ["hdf5", "sqlite"])
def test_parallel_build_equals_serial(make_dm, kind):
    X, y = rows(1250, seed=3)
    tables = []
    for n_jobs in (None, 4):
        dm = make_dm(kind, X, y)
        dm.n_jobs = n_jobs
        tree = make_tree(dm)
        tree.build(datasets(dm, X, y, [400, 400, 450]))
        assert all(n is not None for level in tree.tree for n in level)
        tables.append((node_table(tree), node_table_one(tree.buffer_node)))
        assert tree._nodes_cache == {}
    assert tables[0] == tables[1]
    assert len(tables[0][0]) == 12 + 6 + 3 + 1


def node_table_one(n):
    return n.indexes.tolist(), np.round(n.weights, 9).tolist(), n.n_represents_total


def test_parallel_build_reraises_a_task_error(make_dm, monkeypatch):
    X, y = rows(400)
    dm = make_dm("hdf5", X, y)
    dm.n_jobs = 4
    tree = make_tree(dm)
    parts = datasets(dm, X, y, [400])

    def fail(*a, **k):
        raise RuntimeError("leaf metadata failed")
    monkeypatch.setattr(dm, "get_node_metadata", fail)
    with pytest.raises(RuntimeError, match="leaf metadata failed"):
        tree.build(parts)


@pytest.mark.parametrize("kind", ["hdf5", "sqlite"])
def test_dictionary_form_restore_and_partial_build(make_dm, kind):
    X, y = rows(900, seed=5)
    dm = make_dm(kind, X, y)
    tree = make_tree(dm)
    first = datasets(dm, X, y, [550])
    tree.build(first)
    text = json.dumps(tree.get_tree_data(allow_pickle=False))
    form = json.loads(text)
    form["data"] = {int(k): v for k, v in form["data"].items()}
    restored = make_tree(dm, tree_data=form)
    assert node_table(restored) == node_table(tree)
    assert node_table_one(restored.buffer_node) == node_table_one(tree.buffer_node)
    assert restored.tree[0][0].weights.dtype == tree.tree[0][0].weights.dtype
    assert isinstance(restored.tree[0][0].coreset, CoresetDTC)
    # an in-process form keeps arrays
    assert tree.get_tree_data()["data"][0][0]["indexes"] is tree.tree[0][0].indexes

    restored.partial_build(datasets(dm, X[550:], y[550:], [350]))
    # 50 buffered rows + 350 new: leaves 5..8, the level-2 father of leaves 4-7 read from storage
    assert [len(level) for level in restored.tree] == [9, 4, 2, 1]
    assert restored.buffer_node is None
    assert heads_total(restored) == 900


def test_partial_build_in_process_keeps_the_buffer_rows(make_dm):
    X, y = rows(700, seed=2)
    dm = make_dm("hdf5", X, y)
    tree = make_tree(dm)
    tree.build(datasets(dm, X, y, [250]))
    assert tree.buffer_node.n_represents_total == 50
    tree.partial_build(datasets(dm, X[250:], y[250:], [450]))
    assert [len(level) for level in tree.tree] == [7, 3, 1]
    assert tree.buffer_node is None and heads_total(tree) == 700
    # a full build starts over
    tree.build(datasets(dm, X[:120], y[:120], [120]))
    assert [len(level) for level in tree.tree] == [1] and tree.buffer_node.n_represents_total == 20


def test_rebuild_from_storage_reads_a_snapshot(make_dm):
    X, y = rows(450, seed=4)
    dm = make_dm("hdf5", X, y)
    tree = make_tree(dm, save_all=True)
    tree.build(datasets(dm, X, y, [450]))
    tree.build(None)  # rows read back from storage while the build saves new chunks
    # HDF5 reads back the rows of the leaves' chunks, not those held by the buffer
    assert [len(level) for level in tree.tree] == [4, 2, 1]
    assert heads_total(tree) == 400 and tree.buffer_node is None


def test_progress_line(make_dm, capsys):
    X, y = rows(350)
    dm = make_dm("hdf5", X, y)
    dm.verbose = 1
    dm.data_params.n_instances = 300
    tree = make_tree(dm)
    tree.build(datasets(dm, X, y, [350]))
    lines = capsys.readouterr().out.splitlines()
    # A captured stream is no terminal: the line carries no colour codes.
    pattern = (r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d Completed chunk #(\d)( out of 3 chunks)?, "
               r"\(chunk was built in \d+\.\d{3} seconds\)")
    found = [re.fullmatch(pattern, line) for line in lines]
    assert all(found) and [m.group(1) for m in found] == ["1", "2", "3"]


def test_saved_chunks_on_sqlite_are_read_by_their_stored_rows(make_dm):
    X, y = rows(260, seed=6)
    dm = make_dm("sqlite", X, y)
    tree = make_tree(dm, save_all=True)
    tree.build(datasets(dm, X, y, [260]))
    leaf = tree.tree[0][1]
    node, = list(tree.halvessa.rebuild([leaf.chunk_node_id]))
    assert node.node_id == leaf.chunk_node_id and sorted(node.dset.ind) == sorted(leaf.build_indexes)
    picked = tree.halvessa.filter_out_samples(lambda ind, X, y, props: ind[y == 1], [leaf.chunk_node_id])
    assert picked.dtype == leaf.build_indexes.dtype
    ids = np.concatenate([leaf.build_indexes, tree.buffer_node.build_indexes])  # row i has index i
    assert sorted(picked) == sorted(i for i in ids if y[i] == 1)


def test_a_pool_build_as_the_first_work_of_a_process(tmp_path):
    # The workers' first calls load the linear-algebra routines together; a
    # loader that blocked one worker with the GIL held while another imported
    # hung the build for good.
    import subprocess
    import sys
    code = (
        "import warnings; warnings.simplefilter('ignore')\n"
        "import numpy as np\n"
        "from velmora.core.coreset import CoresetDTC\n"
        "from velmora.core.tree.tree import CoresetTree\n"
        "from velmora.data.common import Dataset\n"
        "from velmora.data.hdf5 import DataManagerHDF5\n"
        "rng = np.random.default_rng(0)\n"
        "X = rng.random((4000, 5)); y = (X[:, 0] > 0.7).astype(int)\n"
        "dm = DataManagerHDF5(working_directory='wd')\n"
        "dm.init_from_dataset(None, X[:5], y[:5], None); dm.set_cat_encoding_method(True)\n"
        "dm.verbose = 0; dm.n_jobs = 8\n"
        "tree = CoresetTree(coreset_cls=CoresetDTC, coreset_params={'random_state': 1},\n"
        "                   data_manager=dm, chunk_size=200, coreset_size=20)\n"
        "tree.build([dm.preprocess_dataset(Dataset(dm.gen_indices(X), X, y))])\n"
        "print(len(tree.tree[0]))\n")
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split()[-1] == "20"


@pytest.mark.parametrize("kind", ["hdf5", "sqlite"])
def test_get_by_index_takes_the_index_by_position_or_keyword_and_aligns_arrays(make_dm, kind):
    X, y = rows(300, seed=3)
    dm = make_dm(kind, X, y)
    tree = make_tree(dm)
    parts = datasets(dm, X, y, [300])
    tree.build(parts)
    stored = np.asarray(tree.get_by_index(np.asarray(parts[0].ind)).ind)
    ids = stored[[40, 7, 19, 3]]
    by_pos, by_kw = tree.get_by_index(ids), tree.get_by_index(ind=ids)
    assert sorted(by_pos.ind.tolist()) == sorted(ids.tolist())
    assert by_kw.ind.tolist() == by_pos.ind.tolist()
    np.testing.assert_array_equal(by_kw.X, by_pos.X)
    ds, tens, names = tree.get_by_index(ids, ids * 10, ids.astype(str), with_props=True)
    assert tens.tolist() == (np.asarray(ds.ind) * 10).tolist()
    assert names.tolist() == np.asarray(ds.ind).astype(str).tolist()
    for call, message in [
        (lambda: tree.get_by_index(), "CoresetTree.get_by_index() missing 1 required positional "
                                      "argument: 'ind'"),
        (lambda: tree.get_by_index(ids, bogus=1),
         "CoresetTree.get_by_index() got an unexpected keyword argument 'bogus'"),
        (lambda: tree.get_by_index(ids, ind=ids),
         "CoresetTree.get_by_index() got multiple values for argument 'ind'"),
    ]:
        with pytest.raises(TypeError) as err:
            call()
        assert str(err.value) == message

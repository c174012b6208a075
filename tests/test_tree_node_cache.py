"""The node-data cache serves one build: its entries live from a node's
sampling until its father takes them, it is empty after every build, partial
build and parallel build, and a father of a later build reads the sons built
earlier from storage, after the cached sons' rows. Updates leave the cache
alone; they take a father's rows from memory only where memory holds exactly
what a read of them gives (samples this update made, samples kept for updates
on storage that gives rows back as they were given, within a memory
budget), and read the others."""
import numpy as np
import pytest
import tables

from velmora.core.coreset import CoresetDTC
from velmora.core.tree.tree import CoresetTree
from velmora.data.common import Dataset

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")


def rows(n=1000, seed=4):
    rng = np.random.default_rng(seed)
    X = rng.random((n, 3))
    y = (X[:, 0] + 0.3 * rng.random(n) > 0.7).astype(int)
    return X, y


def make_tree(dm):
    return CoresetTree(coreset_cls=CoresetDTC, coreset_params={"random_state": 3}, data_manager=dm,
                       chunk_size=100, coreset_size=30)


def built(make_dm, kind, X, y):
    dm = make_dm(kind, X, y)
    tree = make_tree(dm)
    tree.build([dm.preprocess_dataset(Dataset(dm.gen_indices(X), X, y))])
    return tree, dm


def table(tree):
    return [(n.indexes.tolist(), np.round(n.weights, 9).tolist(),
             {int(k): int(v) for k, v in n.n_represents.items()})
            for level in tree.tree for n in level]


def count_reads(monkeypatch, tree):
    """Index values the tree reads back from storage, per call."""
    reads = []
    real = type(tree)._get_by_index

    def counting(self, ind, *arrays, **kw):
        reads.append(np.asarray(ind).tolist())
        return real(self, ind, *arrays, **kw)

    monkeypatch.setattr(type(tree), "_get_by_index", counting)
    return reads


def test_cache_entries_as_stored_taken_and_cleared(make_dm):
    X, y = rows(10)
    tree = make_tree(make_dm("memory", X, y))
    ind = np.arange(100, 103)
    Xs, ys, props = X[:3], y[:3], np.array([[1], [2], [3]])
    w = np.array([0.5, 2.0])
    tree._add_node_data_to_cache("a", np.array([0, 2]), Xs, ys, w, ind, props)
    entry = tree._get_node_data_from_cache("a", remove=False)
    assert entry.ind.tolist() == [100, 102] and entry.w is w
    np.testing.assert_array_equal(entry.X, Xs[[0, 2]])
    assert entry.y.tolist() == ys[[0, 2]].tolist() and entry.props.tolist() == [[1], [3]]
    assert tree._get_node_data_from_cache("a", remove=False) is entry  # kept
    tree._add_node_data_to_cache("a", np.array([1]), Xs, None, w[:1], ind, None)
    entry = tree._get_node_data_from_cache("a")  # replaced, then taken out
    assert entry.ind.tolist() == [101] and entry.y is None and entry.props is None
    assert tree._get_node_data_from_cache("a") is None
    tree._remove_node_data_from_cache("nothing")  # no entry: nothing happens
    tree._add_node_data_to_cache("b", np.array([0]), Xs, ys, w[:1], ind, None)
    tree._clear_node_data_cache()
    assert tree._nodes_cache == {} and tree._get_node_data_from_cache("b") is None


@pytest.mark.parametrize("kind", ["hdf5", "sqlite"])
@pytest.mark.parametrize("n_jobs", [None, 4])
def test_cache_is_empty_after_every_build(make_dm, kind, n_jobs):
    X, y = rows(1250)
    dm = make_dm(kind, X, y)
    dm.n_jobs = n_jobs
    tree = make_tree(dm)
    seen = []
    real_clear = type(tree)._clear_node_data_cache
    real_commit = type(dm).commit

    def clear(self):
        seen.append(("clear", len(self._nodes_cache)))
        real_clear(self)

    def commit(self, *a, **k):
        seen.append(("commit", len(tree._nodes_cache)))
        return real_commit(self, *a, **k)

    type(tree)._clear_node_data_cache = clear
    type(dm).commit = commit
    try:
        tree.build([dm.preprocess_dataset(Dataset(dm.gen_indices(X[:650]), X[:650], y[:650]))])
        assert tree._nodes_cache == {}
        for s in (650, 950):
            part = dm.preprocess_dataset(Dataset(dm.gen_indices(X[s:s + 300]), X[s:s + 300], y[s:s + 300]))
            tree.partial_build([part])
            assert tree._nodes_cache == {}
    finally:
        type(tree)._clear_node_data_cache = real_clear
        type(dm).commit = real_commit
    # the fatherless nodes' entries are there until the end of every build,
    # then cleared right before the commit (a full build also starts empty)
    ends = [i for i, (what, _) in enumerate(seen[:-1]) if what == "clear" and seen[i + 1][0] == "commit"]
    assert len(ends) == 3 and all(seen[i][1] > 0 and seen[i + 1][1] == 0 for i in ends)
    assert [what for what, _ in seen].count("commit") == 3


@pytest.mark.parametrize("kind", ["hdf5", "sqlite"])
def test_father_over_an_earlier_son_reads_it_after_the_cached_one(make_dm, monkeypatch, kind):
    # 300 rows make leaves 0-2 and a buffer; a partial build of 100 rows makes
    # leaf 3, whose father has leaf 2 (earlier build) and leaf 3 (cached) as sons.
    X, y = rows(400)
    dm = make_dm(kind, X, y)
    tree = make_tree(dm)
    tree.build([dm.preprocess_dataset(Dataset(dm.gen_indices(X[:300]), X[:300], y[:300]))])
    old_son = tree.tree[0][2]
    reads = count_reads(monkeypatch, tree)
    taken = []
    real_take = type(tree)._get_node_data_from_cache
    monkeypatch.setattr(type(tree), "_get_node_data_from_cache",
                        lambda self, node_id, remove=True: taken.append(
                            real_take(self, node_id, remove=remove)) or taken[-1])
    tree.partial_build([dm.preprocess_dataset(Dataset(dm.gen_indices(X[300:]), X[300:], y[300:]))])
    monkeypatch.undo()
    new_son = tree.tree[0][3]
    father = tree.tree[1][1]
    assert reads[0] == old_son.indexes.tolist()
    cached = [e for e in taken if e is not None]
    assert cached[0].ind.tolist() == new_son.indexes.tolist()
    assert father.build_indexes.tolist() == new_son.indexes.tolist() + old_son.indexes.tolist()
    assert tree._nodes_cache == {}


def kept_samples_read_back(tree, dm):
    """Every sample kept for updates is what a read of its indexes gives."""
    kept = getattr(tree, "_update_rows", {})
    for ind, X, y in kept.values():
        got = dm.get_by_index(ind, with_removed=True)
        assert np.asarray(got.ind).tolist() == np.asarray(ind).tolist()
        np.testing.assert_array_equal(got.X, X)
        assert got.X.dtype == X.dtype and np.asarray(got.y).tolist() == np.asarray(y).tolist()
    assert tree._update_rows_count == sum(len(e[0]) for e in kept.values())
    held = sum(sum(a.nbytes for a in e if a is not None) for e in kept.values())
    assert tree._update_rows_bytes == held <= getattr(tree, "_update_rows_budget", 64 << 20)
    return len(kept)


def change_rows(tree, change, picked, X_new, y):
    if change == "remove":
        tree.remove_samples(picked, None, None, False)
    elif change == "targets":
        tree.update_targets(picked, 1 - y[picked], None, None, False)
    else:
        tree.update_features(picked, X_new[picked], None, None, None, False)


@pytest.mark.parametrize("kind", ["hdf5", "sqlite"])
@pytest.mark.parametrize("change", ["remove", "targets", "features"])
def test_updates_leave_the_cache_alone_and_equal_updates_from_storage(make_dm, monkeypatch, kind, change):
    # HDF5 gives rows back as they were given: its trees keep their nodes'
    # samples for updates (the newest, within a memory budget),
    # and an update reads fewer rows back. SQLite keeps none. Either way the
    # tree is the one an update that reads every row from storage gives.
    X, y = rows()
    X_new = X + np.random.default_rng(1).random(X.shape)
    trees, read = [], []
    for kept in (True, False):
        tree, dm = built(make_dm, kind, X, y)
        assert tree._nodes_cache == {}
        assert (kept_samples_read_back(tree, dm) > 0) == (kind == "hdf5")
        if not kept:
            tree._update_rows, tree._update_rows_count = {}, 0
        # rows of the leaves' coresets, so that fathers are resampled
        picked = np.unique(np.concatenate([leaf.indexes[:3] for leaf in tree.tree[0]]))
        reads = count_reads(monkeypatch, tree)
        change_rows(tree, change, picked, X_new, y)
        monkeypatch.undo()
        assert tree._nodes_cache == {}
        read.append(sum(map(len, reads)))
        kept_samples_read_back(tree, dm)
        got = tree.get_coreset(level=0)
        if change == "remove":
            assert not set(picked) & set(np.asarray(got["ind"]).tolist())
        trees.append(tree)
    assert table(trees[0]) == table(trees[1])
    assert read[0] <= read[1] and (read[0] < read[1]) == (kind == "hdf5" and change != "features")


def test_samples_kept_for_updates_keep_to_their_byte_budget(make_dm):
    # A budget of a few samples: the newest are kept, every update stays
    # within it, and the tree is the one of an update reading from storage.
    X, y = rows()
    trees = []
    for budget in (3000, 0):
        dm = make_dm("hdf5", X, y)
        tree = make_tree(dm)
        tree._update_rows_budget = budget
        tree.build([dm.preprocess_dataset(Dataset(dm.gen_indices(X), X, y))])
        assert (kept_samples_read_back(tree, dm) > 0) == (budget > 0)
        newest = tree.tree[-2][-1].node_id
        assert budget == 0 or newest in tree._update_rows
        picked = np.unique(np.concatenate([leaf.indexes[:3] for leaf in tree.tree[0]]))
        tree.remove_samples(picked, None, None, False)
        kept_samples_read_back(tree, dm)
        trees.append(table(tree))
    assert trees[0] == trees[1]


def test_the_cache_keeps_to_its_row_budget_during_a_build(make_dm, monkeypatch):
    import velmora.core.tree.utils as tree_utils
    X, y = rows()
    dm = make_dm("hdf5", X, y)
    tree = make_tree(dm)
    real = tree_utils.calc_chunks_params

    def small_budget(**kw):
        chunk, sizes, info = real(**kw)
        info["budget_rows"] = 100
        return chunk, sizes, info

    monkeypatch.setattr(tree_utils, "calc_chunks_params", small_budget)
    held = []
    real_add = type(tree)._add_node_data_to_cache

    def add(self, *a, **k):
        real_add(self, *a, **k)
        held.append(sum(len(e.ind) for e in self._nodes_cache.values()))
        assert self._nodes_cache_rows == held[-1]

    monkeypatch.setattr(type(tree), "_add_node_data_to_cache", add)
    tree.build([dm.preprocess_dataset(Dataset(dm.gen_indices(X), X, y))])
    assert held and max(held) <= 100
    assert tree._nodes_cache == {} and tree._nodes_cache_rows == 0


def test_the_reads_of_an_update_share_one_open_file(make_dm, monkeypatch):
    X, y = rows()
    tree, dm = built(make_dm, "hdf5", X, y)
    tree._update_rows, tree._update_rows_count = {}, 0  # every father reads its sons
    dm.get_by_index([0])  # the index cache is read
    opened = []
    real = type(dm)._get_connection
    monkeypatch.setattr(type(dm), "_get_connection",
                        lambda self, mode="r": opened.append(mode) or real(self, mode))
    reads = count_reads(monkeypatch, tree)
    picked = np.unique(np.concatenate([leaf.indexes[:3] for leaf in tree.tree[0]]))
    tree.remove_samples(picked, None, None, False)
    monkeypatch.undo()
    assert len(reads) > 3 and opened.count("r") == 1, (len(reads), opened)
    with tables.open_file(dm.db_file, "a"):  # no handle is left open
        pass


@pytest.mark.parametrize("kind", ["hdf5", "sqlite"])
def test_a_father_whose_stored_sons_lost_every_row_resamples(make_dm, kind):
    # The rows of two whole chunks removed: their leaves and their father hold
    # nothing. A later update of the rows of the next leaf resamples the
    # grandfather from its other son alone, the emptied one read from storage.
    X, y = rows()
    tree, dm = built(make_dm, kind, X, y)
    tree.remove_samples(np.arange(200), None, None, False)
    emptied = [tree.tree[0][0], tree.tree[0][1], tree.tree[1][0]]
    assert all(len(n.indexes) == 0 for n in emptied)
    for n in emptied:  # as if the budget had dropped their samples
        getattr(tree, "_update_rows", {}).pop(n.node_id, None)
    picked = tree.tree[0][2].indexes[:3]
    tree.update_targets(picked, 1 - y[picked], None, None, False)
    tree.update_features(picked, X[picked] + 1, None, None, None, False)
    assert not set(range(200)) & set(np.asarray(tree.get_coreset(level=0)["ind"]).tolist())
    assert len(tree.tree[2][0].indexes) > 0

"""The node-data cache outlives a build: updates resample fathers from their
sons' cached rows instead of reading them back, and give the same tree as an
update that reads every row from storage; changed features or targets and
removed rows never come from the cache; the cache keeps to its row budget."""
import numpy as np
import pytest

from velmora.core.coreset import CoresetDTC
from velmora.core.tree.tree import CoresetTree
from velmora.data.common import Dataset

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")


def rows(n=1000, seed=4):
    rng = np.random.default_rng(seed)
    X = rng.random((n, 3))
    y = (X[:, 0] + 0.3 * rng.random(n) > 0.7).astype(int)
    return X, y


def built(make_dm, kind, X, y):
    dm = make_dm(kind, X, y)
    tree = CoresetTree(coreset_cls=CoresetDTC, coreset_params={"random_state": 3}, data_manager=dm,
                       chunk_size=100, coreset_size=30)
    tree.build([dm.preprocess_dataset(Dataset(dm.gen_indices(X), X, y))])
    return tree, dm


def n_nodes(tree):
    return sum(len(level) for level in tree.tree) + (tree.buffer_node is not None)


def table(tree):
    return [(n.indexes.tolist(), np.round(n.weights, 9).tolist(),
             {int(k): int(v) for k, v in n.n_represents.items()})
            for level in tree.tree for n in level]


def count_reads(monkeypatch, tree):
    """Rows the tree reads back by index from storage, per call."""
    reads = []
    real = type(tree)._get_by_index

    def counting(self, ind, *arrays, **kw):
        reads.append(len(ind))
        return real(self, ind, *arrays, **kw)

    monkeypatch.setattr(type(tree), "_get_by_index", counting)
    return reads


@pytest.mark.parametrize("kind", ["hdf5", "sqlite"])
@pytest.mark.parametrize("change", ["remove", "targets", "features"])
def test_updates_from_the_cache_equal_updates_from_storage(make_dm, monkeypatch, kind, change):
    X, y = rows()
    X_new = X + np.random.default_rng(1).random(X.shape)
    trees = []
    for cached in (True, False):
        tree, dm = built(make_dm, kind, X, y)
        assert len(tree._nodes_cache) == n_nodes(tree)
        if not cached:
            tree._clear_node_data_cache()
        # rows of the leaves' coresets, so that fathers are resampled
        picked = np.unique(np.concatenate([leaf.indexes[:3] for leaf in tree.tree[0]]))
        reads = count_reads(monkeypatch, tree)
        if change == "remove":
            tree.remove_samples(picked, None, None, False)
        elif change == "targets":
            tree.update_targets(picked, 1 - y[picked], None, None, False)
        else:
            tree.update_features(picked, X_new[picked], None, None, None, False)
        monkeypatch.undo()
        trees.append(tree)
        if cached and change == "remove":
            assert sum(reads) == 0  # every son's rows came from the cache
        elif not cached:
            assert sum(reads) > 0
        got = tree.get_coreset(level=0)
        if change == "remove":
            assert not set(picked) & set(np.asarray(got["ind"]).tolist())
    assert table(trees[0]) == table(trees[1])
    if change == "remove":
        # the resampled fathers are cached again for the next update
        assert len(trees[0]._nodes_cache) == n_nodes(trees[0])


def test_changed_rows_are_dropped_from_the_cache(make_dm):
    X, y = rows()
    tree, dm = built(make_dm, "hdf5", X, y)
    leaf = tree.tree[0][2]
    changed = leaf.indexes[:2]
    tree._replace(changed, y=1 - y[changed])
    assert leaf.node_id not in tree._nodes_cache
    assert tree.tree[0][0].node_id in tree._nodes_cache


@pytest.mark.parametrize("kind, kept", [("hdf5", True), ("sqlite", False)])
def test_new_targets_are_written_into_the_cache(make_dm, monkeypatch, kind, kept):
    # HDF5 replaces rows in place, so the cached rows take the new targets and
    # no son is read back; SQLite reads replaced rows in another order, so
    # they are read again. A repeated index value stores its last target.
    X, y = rows()
    tree, dm = built(make_dm, kind, X, y)
    leaf = tree.tree[0][2]
    changed = np.r_[leaf.indexes[:3], leaf.indexes[:1]]
    new_y = np.r_[1 - y[leaf.indexes[:3]], y[leaf.indexes[:1]]]
    reads = count_reads(monkeypatch, tree)
    tree.update_targets(changed, new_y, None, None, False)
    monkeypatch.undo()
    assert (sum(reads) == 0) == kept
    entry = tree._nodes_cache.get(leaf.node_id)
    assert (entry is not None) == kept
    if kept:
        stored = dm.get_by_index(entry.ind)
        order = np.argsort(np.asarray(stored.ind))
        assert np.array_equal(np.asarray(stored.y)[order], entry.y[np.argsort(entry.ind)])
        assert entry.y[list(entry.ind).index(changed[0])] == y[changed[0]]
        assert tree._nodes_cache_rows == sum(len(e.ind) for e in tree._nodes_cache.values())


def test_the_cache_keeps_to_its_row_budget(make_dm, monkeypatch):
    import velmora.core.tree.utils as tree_utils
    X, y = rows()
    tree, dm = built(make_dm, "hdf5", X, y)
    held = sum(len(e.ind) for e in tree._nodes_cache.values())
    assert tree._nodes_cache_rows == held
    real = tree_utils.calc_chunks_params

    def small_budget(**kw):
        chunk, sizes, info = real(**kw)
        info["budget_rows"] = 100
        return chunk, sizes, info

    monkeypatch.setattr(tree_utils, "calc_chunks_params", small_budget)
    tree.build([dm.preprocess_dataset(Dataset(dm.gen_indices(X), X, y))])
    held = sum(len(e.ind) for e in tree._nodes_cache.values())
    assert held <= 100 and tree._nodes_cache_rows == held
    # the newest entries stay: the root's among them
    assert tree.tree[-1][0].node_id in tree._nodes_cache

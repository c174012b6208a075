"""Updates and retrieval on trees built end to end with the real coreset
classes on an HDF5 file and an SQLite file: removed rows never come back and
the represented counts drop, new targets and features reach the coresets,
only the nodes that hold changed rows are resampled, sequence ranges, and the
same road after a save and load of the tree's dictionary form."""

import datetime as dt

import numpy as np
import pandas as pd
import pytest

from velmora.core.coreset import CoresetDTC, CoresetDTR, CoresetLG
from velmora.core.tree.tree import CoresetTree
from velmora.data.common import Dataset

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")

if not hasattr(CoresetTree, "build"):
    pytest.skip("the tree build is not available", allow_module_level=True)

N_FEATURES = 3
N_ROWS = 1000
KINDS = ["hdf5", "sqlite"]


def rows(n, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.random((n, N_FEATURES))
    y = (X[:, 0] + 0.3 * rng.random(n) > 0.7).astype(int)
    return X, y


def build_tree(dm, X, y, cls=CoresetDTC, save_all=True, sizes=None):
    params = {"random_state": 3}
    tree = CoresetTree(coreset_cls=cls, coreset_params=params, data_manager=dm, chunk_size=100,
                       coreset_size=30, save_all=save_all)
    parts, start = [], 0
    for s in sizes or [N_ROWS]:
        part = Dataset(dm.gen_indices(X[start:start + s]), X[start:start + s], y[start:start + s])
        parts.append(dm.preprocess_dataset(part))
        start += s
    tree.build(parts)
    return tree


def all_nodes(tree):
    nodes = [n for level in tree.tree for n in level]
    if tree.buffer_node is not None:
        nodes.append(tree.buffer_node)
    return nodes


def total(n_rep):
    return sum(n_rep.values()) if isinstance(n_rep, dict) else n_rep


def stored_ids(tree):
    ids = np.concatenate([n.build_indexes for n in tree.tree[0]]
                         + ([tree.buffer_node.build_indexes] if tree.buffer_node else []))
    return ids


def count_resampling(tree):
    """Record the ids of the nodes the tree resamples."""
    seen = []
    inner = tree._process_node_resampling

    def wrapped(*a, **k):
        seen.append(k["node"].node_id)
        return inner(*a, **k)

    tree._process_node_resampling = wrapped
    return seen


def ancestors(tree, level, index):
    out = []
    while True:
        parent = tree._get_parent(level, index)
        if parent is None:
            return out
        level, index = level + 1, index // tree.leaf_factor
        out.append(parent.node_id)


def check_levels(tree, removed, remaining):
    for level in range(tree.get_max_level() + 1):
        r = tree.get_coreset(level)
        assert not set(np.asarray(r["ind"]).tolist()) & removed, level
        assert len(r["w"]) == len(r["ind"]) > 0
        assert total(r["n_represents"]) == remaining, level


@pytest.mark.parametrize("cls", [CoresetDTC, CoresetDTR], ids=["classification", "regression"])
@pytest.mark.parametrize("kind", KINDS)
def test_removed_rows_never_come_back(make_dm, kind, cls):
    X, y = rows(N_ROWS + 50)
    if cls is CoresetDTR:
        y = X[:, 0] * 2 + X[:, 1]
    dm = make_dm(kind, X, y)
    tree = build_tree(dm, X, y, cls=cls, sizes=[600, 450])
    assert tree.buffer_node is not None and tree.get_max_level() >= 2
    rng = np.random.default_rng(5)
    root_rows = tree.tree[-1][0].indexes
    ids = stored_ids(tree)
    # 1% of the rows: half from the root's sample, the rest anywhere.
    gone = np.unique(np.r_[root_rows[:5], rng.choice(ids, 6, replace=False)])
    tree.remove_samples(gone, None, None, True)
    assert tree.is_dirty()
    dirty = {n.node_id for n in all_nodes(tree) if n.dirty}
    positions = [(li, ni) for li, level in enumerate(tree.tree) for ni, n in enumerate(level)
                 if n.dirty]
    allowed = dirty | {a for li, ni in positions for a in ancestors(tree, li, ni)}
    seen = count_resampling(tree)
    tree.update_dirty(None, None)
    assert not tree.is_dirty()
    # Only the nodes holding removed rows and their fathers were resampled.
    assert set(seen) <= allowed and len(seen) < len(all_nodes(tree))
    assert dirty <= set(seen)
    check_levels(tree, set(gone.tolist()), N_ROWS + 50 - len(gone))
    for node in all_nodes(tree):
        assert not set(np.asarray(node.indexes).tolist()) & set(gone.tolist())


@pytest.mark.parametrize("kind", KINDS)
def test_removal_without_saving_every_row(make_dm, kind):
    X, y = rows(N_ROWS)
    dm = make_dm(kind, X, y)
    tree = build_tree(dm, X, y, cls=CoresetLG, save_all=False)
    before = total(tree.get_coreset(0)["n_represents"])
    gone = np.asarray(tree.tree[-1][0].indexes[:4])
    tree.remove_samples(gone, None, None, False)
    assert not tree.is_dirty() or tree.get_dirty_leaves() == [n for n in tree.get_leaves() if n.dirty]
    for level in range(tree.get_max_level() + 1):
        r = tree.get_coreset(level)
        assert not set(np.asarray(r["ind"]).tolist()) & set(gone.tolist())
        assert total(r["n_represents"]) == before - len(gone)


@pytest.mark.parametrize("kind", KINDS)
def test_new_targets_and_features_reach_the_coresets(make_dm, kind):
    X, y = rows(N_ROWS)
    dm = make_dm(kind, X, y)
    tree = build_tree(dm, X, y)
    picked = np.asarray(tree.get_coreset(0)["ind"][:8])
    new_y = 1 - np.asarray(dm.get_by_index(picked).y)
    seen = count_resampling(tree)
    tree.update_targets(picked, new_y, None, None, False)
    assert seen and not tree.is_dirty()
    expected = dict(zip(picked.tolist(), new_y.tolist()))
    for level in range(tree.get_max_level() + 1):
        r = tree.get_coreset(level)
        for i, v in zip(np.asarray(r["ind"]).tolist(), np.asarray(r["y"]).tolist()):
            if i in expected:
                assert v == expected[i]
    assert total(tree.get_coreset(0)["n_represents"]) == N_ROWS
    names = [f.name for f in dm.data_params.features]
    new_X = np.full((len(picked), N_FEATURES), 0.123)
    tree.update_features(picked, new_X, names, None, None, False)
    r = tree.get_coreset(tree.get_max_level())
    hit = np.isin(r["ind"], picked)
    assert hit.any() and np.allclose(np.asarray(r["X"], dtype=float)[hit], 0.123)


@pytest.mark.parametrize("kind", KINDS)
def test_filter_out_samples(make_dm, kind):
    X, y = rows(N_ROWS + 30)
    dm = make_dm(kind, X, y)
    tree = build_tree(dm, X, y, sizes=[N_ROWS + 30])
    calls = []

    def high_first_feature(ind, X_, y_, props):
        calls.append(len(ind))
        return np.asarray(ind)[np.asarray(X_)[:, 0] > 0.97]

    stored = dm.get_by_index(stored_ids(tree))
    gone = {i for i, row in zip(stored.ind.tolist(), np.asarray(stored.X)) if row[0] > 0.97}
    assert gone
    tree.filter_out_samples(high_first_feature, None, None, False)
    assert sum(calls) >= N_ROWS + 30  # every chunk and the buffer
    check_levels(tree, gone, N_ROWS + 30 - len(gone))


@pytest.mark.parametrize("kind", KINDS)
def test_updates_after_loading_the_dictionary_form(make_dm, kind):
    X, y = rows(N_ROWS)
    dm = make_dm(kind, X, y)
    tree = build_tree(dm, X, y)
    data = tree.get_tree_data()
    loaded = CoresetTree(coreset_cls=CoresetDTC, coreset_params={"random_state": 3},
                         data_manager=dm, chunk_size=100, coreset_size=30, save_all=True,
                         tree_data=data)
    gone = np.asarray(loaded.tree[-1][0].indexes[:6])
    loaded.remove_samples(gone, None, None, False)
    check_levels(loaded, set(gone.tolist()), N_ROWS - len(gone))
    picked = np.asarray(loaded.get_coreset(0)["ind"][:4])
    loaded.update_targets(picked, np.full(len(picked), 1), None, None, False)
    r = loaded.get_coreset(0)
    assert all(v == 1 for i, v in zip(r["ind"].tolist(), np.asarray(r["y"]).tolist())
               if i in set(picked.tolist()))


def test_sequence_range_on_a_built_tree(make_dm):
    X, y = rows(400)
    dm = make_dm("hdf5", X, y)
    tree = build_tree(dm, X, y, sizes=[400])
    # Rows arrive in time order: row k of the stream is day k // 10 of 2024.
    start = dt.datetime(2024, 1, 1)
    order = {int(i): k for k, i in enumerate(np.concatenate([n.build_indexes
                                                             for n in tree.tree[0]]))}

    def table(ids):
        days = pd.Series([start + dt.timedelta(days=order[int(i)] // 10) for i in ids])
        counts = days.value_counts().sort_index()
        return pd.DataFrame({"seq": counts.index, "count": counts.to_numpy()})

    for leaf in tree.tree[0]:
        leaf.statistics = table(leaf.build_indexes)
    for li in range(1, len(tree.tree)):
        for ni, node in enumerate(tree.tree[li]):
            kids = tree.get_children(li, ni)
            node.statistics = (pd.concat([k.statistics for k in kids]).groupby("seq").sum()
                               .reset_index())
    dm.data_params_internal.seq_datetime_format = "%Y-%m-%d"
    day_rows = {d: sum(1 for k in order.values() if k // 10 == d) for d in range(40)}
    # Leaves hold 100 rows: days 0-9, 10-19, ...; a range on leaf bounds takes whole leaves.
    whole = tree.get_coreset(seq_from=start + dt.timedelta(days=10), seq_to="2024-01-30")
    assert total(whole["n_represents"]) == sum(day_rows[d] for d in range(10, 30))
    ids = set(np.asarray(whole["ind"]).tolist())
    assert ids <= set(np.concatenate([n.build_indexes for n in tree.tree[0][1:3]]).tolist())
    # One open bound.
    tail = tree.get_coreset(seq_from="2024-01-31")
    assert total(tail["n_represents"]) == 100
    # A range cutting a leaf: taken when most of it is in range, else left out.
    with pytest.warns(UserWarning, match="Performing fit"):
        part = tree.get_coreset(seq_from="2024-01-03", seq_to="2024-01-20", purpose="fit")
    assert total(part["n_represents"]) == 200

"""Cleaning samples, seen marking, generalised levels and chunk data of nodes,
step by step on a stand-in of the tree's build side (tests/tree_double.py).
The same operations on built trees are in test_tree_cleaning_e2e.py."""

import numpy as np
import pytest

import tree_double as td


def regression_tree(n_leaves=4, **kw):
    """Leaf i holds rows 2i and 2i+1; row r has features [r, 0], target r % 2."""
    tree = td.numbered_tree(n_leaves, **kw)
    tree.data = {r: ([float(r), 0.0], r % 2, [r * 10]) for r in range(2 * n_leaves)}
    return tree


def classification_tree(labels, leaf_factor=2, buffer=None, **kw):
    """One leaf per entry of `labels` (a list of per-row classes); row ids run
    on; fathers hold the first row of each child."""
    leaves, r, data = [], 0, {}
    for ys in labels:
        ind = np.arange(r, r + len(ys))
        for i, y in zip(ind, ys):
            data[int(i)] = ([float(i), 0.0], y, [int(i)])
        n_rep = {c: ys.count(c) for c in set(ys)}
        leaves.append(td.FakeNode(ind, n_rep, y=ys, build_indexes=ind))
        r += len(ys)

    def father(children):
        ind = np.concatenate([c.indexes[:1] for c in children])
        y = np.concatenate([c.coreset.get_y_decoded_selected()[:1] for c in children])
        return td.FakeNode(ind, {}, y=y)

    tree = td.TreeDouble(td.build_levels(leaves, leaf_factor, father), leaf_factor=leaf_factor,
                         classification=True, data=data, **kw)
    return tree


def buffer_tree(n=6, classification=False, props=True):
    ind = np.arange(100, 100 + n)
    X = np.column_stack([np.arange(n, dtype=float)[::-1], np.zeros(n)])  # row 100 scores highest
    y = np.arange(n) % 2
    buf = td.FakeBuffer(ind, X, y, (ind * 10) if props else None)
    node = td.FakeNode(ind[:2], {0: 3, 1: 3} if classification else n, y=y[:2], build_indexes=ind)
    return td.TreeDouble([[]], buffer_node=node, halvessa=td.FakeChunkLayer(buf),
                         classification=classification)


# ---------------------------------------------------------------------------
# get_cleaning_samples.

def test_size_walks_down_until_the_total_is_met():
    tree = regression_tree()
    res = tree.get_cleaning_samples(size=3)
    assert list(res) == ["idx", "X", "y", "props", "importance"]
    # Root [0, 4], then the level below adds [2, 6]; the pool of 4 rows is scored.
    assert tree.built[0]["n"] == 4
    assert res["idx"].tolist() == [6, 4, 2]
    assert res["X"][:, 0].tolist() == [6.0, 4.0, 2.0]
    assert res["y"].tolist() == [0, 0, 0]
    assert res["props"].tolist() == [[60], [40], [20]]
    np.testing.assert_allclose(res["importance"], [1.0, 4 / 6, 2 / 6])
    assert tree.seen_cleaning_samples.tolist() == [6, 4, 2]
    assert tree.seen_cleaning_samples.dtype.kind == "i"

    second = tree.get_cleaning_samples(size=3)
    assert second["idx"].tolist() == [7, 5, 3]
    assert tree.seen_cleaning_samples.tolist() == [6, 4, 2, 7, 5, 3]


def test_without_seen_filter_nothing_is_recorded():
    tree = regression_tree()
    a = tree.get_cleaning_samples(size=3, ignore_seen_samples=False)
    b = tree.get_cleaning_samples(size=3, ignore_seen_samples=False)
    assert a["idx"].tolist() == b["idx"].tolist()
    assert tree.seen_cleaning_samples.size == 0


def test_seen_filter_is_exact_on_repeated_seen_rows():
    # The seen set grows by concatenation and may repeat indexes.
    tree = regression_tree()
    tree.seen_cleaning_samples = np.array([6, 6, 4, 4, 2])
    res = tree.get_cleaning_samples(size=3)
    assert not set(res["idx"].tolist()) & {6, 4, 2}


def test_nothing_asked_returns_empty_result():
    tree = regression_tree()
    res = tree.get_cleaning_samples()
    assert all(v.size == 0 for v in res.values())
    assert tree.built == [] and tree.seen_cleaning_samples.size == 0


@pytest.mark.parametrize("max_level, pool", [(0, 2), (1, 4), (2, 8), (9, 8), (-1, 0), (-2, 4)])
def test_max_tree_level(max_level, pool):
    tree = regression_tree()
    tree.get_cleaning_samples(size=100, max_tree_level=max_level)
    assert [b["n"] for b in tree.built] == ([pool] if pool else [])


def test_positions_map_through_rows_preprocessing_removed():
    tree = regression_tree(removed_rows=np.array([0]))
    res = tree.get_cleaning_samples(size=3)
    # Pool [0, 4, 2, 6]; the coreset saw [4, 2, 6] only.
    assert res["idx"].tolist() == [6, 4, 2]
    assert res["X"][:, 0].tolist() == [6.0, 4.0, 2.0]


@pytest.mark.parametrize("kwargs, allowed", [
    ({"ignore_indices": [6, 7]}, set(range(8)) - {6, 7}),
    ({"select_from_indices": np.array([1, 3, 5])}, {1, 3, 5}),
    ({"select_from_indices": [1, 2], "ignore_indices": [1, 2]}, set()),
    ({"select_from_function": lambda ind, X, y, props: ind[X[:, 0] < 4]}, {0, 1, 2, 3}),
    ({"select_from_function": lambda ind, X, y, props: None}, set()),
    ({"select_from_function": lambda ind, X, y, props: []}, set()),
])
def test_filters(kwargs, allowed):
    tree = regression_tree()
    res = tree.get_cleaning_samples(size=3, **kwargs)
    got = set(res["idx"].tolist())
    assert got <= allowed and len(got) == min(3, len(allowed))
    if not allowed:
        assert tree.built == []


def test_selection_function_sees_aligned_rows():
    seen = []

    def keep_odd(ind, X, y, props):
        seen.append((ind.tolist(), X[:, 0].tolist(), y.tolist(), props[:, 0].tolist()))
        return ind[ind % 2 == 1]

    tree = regression_tree()
    res = tree.get_cleaning_samples(size=2, select_from_function=keep_odd)
    for ind, x, y, props in seen:
        assert x == [float(i) for i in ind] and y == [i % 2 for i in ind]
        assert props == [i * 10 for i in ind]
    assert set(res["idx"].tolist()) <= {1, 3, 5, 7}
    assert res["X"][:, 0].tolist() == [float(i) for i in res["idx"]]


def test_classification_quotas_and_size_shares():
    # Leaves of 4 rows: classes 0/1 alternate, class 2 in the last leaf.
    tree = classification_tree([[0, 1, 0, 1], [0, 1, 0, 1], [0, 0, 1, 1], [2, 2, 2, 2]])
    res = tree.get_cleaning_samples(size=5, class_size={2: 2})
    coreset = tree.built[0]["coreset"]
    call = coreset.calls[0]
    assert call["size"] is None and call["sample_all"] is None
    # The remainder 3 is shared over the classes in the pool on top of the quota.
    assert call["class_size"][2] >= 2 and sum(call["class_size"].values()) == 5
    assert np.count_nonzero(res["y"] == 2) >= 2
    assert res["importance"].max() == 1.0


def test_quota_class_absent_from_pool_is_skipped():
    tree = classification_tree([[0, 1], [0, 1]])
    res = tree.get_cleaning_samples(size=3, class_size={7: 1})
    call = tree.built[0]["coreset"].calls[0]
    assert 7 in call["class_size"] and len(res["idx"]) >= 1


def test_sample_all_rows_join_the_pool_once():
    tree = classification_tree([[0, 1, 0, 1], [0, 2, 0, 2]])
    res = tree.get_cleaning_samples(class_size={0: 1}, sample_all=[2])
    call = tree.built[0]["coreset"].calls[0]
    assert call["sample_all"] == [2]
    assert set(res["idx"][res["y"] == 2].tolist()) == {5, 7}
    assert len(res["idx"]) == len(set(res["idx"].tolist()))


def test_sample_all_rows_all_ignored():
    tree = classification_tree([[0, 1, 0, 1], [0, 2, 0, 2]])
    res = tree.get_cleaning_samples(class_size={0: 1}, sample_all=[2], ignore_indices=[5, 7])
    assert 2 not in res["y"].tolist()


def test_classification_size_only_builds_with_coreset_size():
    tree = classification_tree([[0, 1], [0, 1]])
    tree.get_cleaning_samples(size=2, classes=[1])
    # Only class 1 passes; the adaptor shares the size over it.
    assert tree.built[0]["coreset"].calls[0]["class_size"] == {1: 2}


def test_buffer_only_tree_takes_the_first_passing_level():
    tree = buffer_tree()
    res = tree.get_cleaning_samples(size=2)
    assert tree.built[0]["n"] == 6
    assert res["idx"].tolist() == [100, 101]
    assert res["X"][:, 0].tolist() == [5.0, 4.0]
    assert res["props"].tolist() == [1000, 1010]


def test_buffer_only_tree_with_selection_function():
    tree = buffer_tree(classification=True)
    got = []

    def f(ind, X, y, props):
        got.append((ind.tolist(), X[:, 0].tolist(), y.tolist(), props.tolist()))
        return ind[y == 1]

    res = tree.get_cleaning_samples(class_size={1: 2}, ignore_indices=[103], select_from_function=f)
    assert got == [([100, 101, 102, 104, 105], [5.0, 4.0, 3.0, 1.0, 0.0], [0, 1, 0, 0, 1],
                    [1000, 1010, 1020, 1040, 1050])]
    assert res["idx"].tolist() == [101, 105] and res["y"].tolist() == [1, 1]


def test_buffer_only_tree_without_props():
    res = buffer_tree(props=False).get_cleaning_samples(size=2)
    assert res["props"] is None


@pytest.mark.parametrize("kwargs, arg", [
    ({"size": True}, "size"), ({"size": np.int64(3)}, "size"), ({"size": 3.0}, "size"),
    ({"class_size": [(0, 1)]}, "class_size"), ({"classes": (0,)}, "classes"),
    ({"sample_all": np.array([0])}, "sample_all"), ({"max_tree_level": None}, "max_tree_level"),
])
def test_argument_types(kwargs, arg):
    tree = regression_tree()
    with pytest.raises(TypeError, match=rf"Argument '{arg}' has incorrect type"):
        tree.get_cleaning_samples(**kwargs)
    assert tree.built == []


def test_fractional_quota_remainder():
    tree = classification_tree([[0, 1], [0, 1]])
    with pytest.raises(TypeError, match="^Expected int, got float$"):
        tree.get_cleaning_samples(size=5, class_size={0: 1.5})


def test_failed_scoring_leaves_seen_set_unchanged():
    tree = regression_tree()

    def broken(*a, **k):
        raise RuntimeError("scoring failed")

    tree._build_coreset = broken
    with pytest.raises(RuntimeError, match="scoring failed"):
        tree.get_cleaning_samples(size=3)
    assert tree.seen_cleaning_samples.size == 0


# ---------------------------------------------------------------------------
# Seen marking.

def test_set_seen_indication():
    tree = regression_tree(buffer_node=td.FakeNode(np.array([20]), 2,
                                                   build_indexes=np.array([21, 20])))
    tree.set_seen_indication()
    assert tree.seen_cleaning_samples.tolist() == list(range(8)) + [20, 21]
    tree.set_seen_indication(True)
    assert tree.seen_cleaning_samples.tolist() == list(range(8)) + [20, 21]
    tree.set_seen_indication(False, [21, 3, 99])
    assert tree.seen_cleaning_samples.tolist() == [0, 1, 2, 4, 5, 6, 7, 20]
    tree.set_seen_indication(False, [])
    assert tree.seen_cleaning_samples.tolist() == [0, 1, 2, 4, 5, 6, 7, 20]
    with pytest.raises(ValueError, match="^Passed indices must be greater or equal to zero$"):
        tree.set_seen_indication(True, [30, -1])
    assert 30 not in tree.seen_cleaning_samples
    tree.set_seen_indication(False)
    assert tree.seen_cleaning_samples.size == 0 and tree.seen_cleaning_samples.dtype.kind == "i"


def test_marking_keeps_order_and_sorts_on_add():
    tree = regression_tree()
    tree.seen_cleaning_samples = np.array([9, 3, 7, 3])
    tree.set_seen_indication(False, [7])
    assert tree.seen_cleaning_samples.tolist() == [9, 3, 3]
    tree.set_seen_indication(True, [5, 9])
    assert tree.seen_cleaning_samples.tolist() == [3, 5, 9]


def test_mark_all_on_buffer_only_tree():
    tree = buffer_tree()
    tree.set_seen_indication()
    assert tree.seen_cleaning_samples.tolist() == list(range(100, 106))
    assert td.TreeDouble([[]]).set_seen_indication() is None


# ---------------------------------------------------------------------------
# Generalised levels.

@pytest.mark.parametrize("n_leaves, level, levels, indexes", [
    (5, 0, [2, 0], [4, 0]), (5, 1, [2, 1, 1], [4, 0, 1]), (5, 2, [2] * 5, list(range(5))),
    (6, 0, [1, 0], [2, 0]), (6, 1, [1, 1, 1], [0, 1, 2]), (4, 1, [1, 1], [0, 1]),
])
def test_generalised_levels(n_leaves, level, levels, indexes):
    buf = td.FakeNode(np.array([99]), 1)
    tree = td.numbered_tree(n_leaves, buffer_node=buf)
    nodes, got_levels, got_indexes, buffer_node = tree.get_all_nodes_at_some_generalised_level(level)
    assert (got_levels, got_indexes) == (levels, indexes)
    rz = tree.tree[::-1]
    assert all(n is rz[lv][ix] for n, lv, ix in zip(nodes, levels, indexes))
    assert buffer_node is buf
    assert tree._get_level_nodes(level, False)[1] == list(range(len(rz[level])))


def test_generalised_level_too_big():
    with pytest.raises(ValueError, match=r"^The provided level value is too big\. Please select for "
                                         r"the `level` parameter a value value between 0 and 2\.$"):
        td.numbered_tree(4).get_all_nodes_at_some_generalised_level(3)


# ---------------------------------------------------------------------------
# Chunk data of nodes.

def sampled_tree(n_leaves=4, per_leaf=10):
    tree = regression_tree(n_leaves)
    for i, leaf in enumerate(tree.tree[0]):
        leaf.random_sample_indexes = np.arange(i * per_leaf, (i + 1) * per_leaf)
    tree.tree[0][3].random_sample_indexes = None
    tree.data = {r: ([float(r)], 0, [r]) for r in range(n_leaves * per_leaf)}
    return tree


def test_leaves_under_a_node_and_saved_sizes():
    tree = sampled_tree()
    assert tree.get_node_corresponding_leaves(1, 1) == tree.tree[0][2:4]
    assert tree.get_node_corresponding_leaves(0, 0) == tree.tree[0]
    assert tree.get_node_corresponding_leaves(2, 3) == [tree.tree[0][3]]
    assert type(tree)._total_chunk_data_size(tree.tree[0]) == 30
    assert type(tree)._total_chunk_data_size([]) == 0


def test_chunk_data_whole_and_shared():
    tree = sampled_tree()
    whole = tree.get_chunk_data_for_nodes(1, 0, random_sample_percentage=1.0)
    assert whole.ind.tolist() == list(range(20))
    part = tree.get_chunk_data_for_nodes(0, 0, None, 0.5)
    ind = part.ind.tolist()
    assert len(ind) == 15 == len(set(ind))
    assert [sum(1 for i in ind if k * 10 <= i < k * 10 + 10) for k in range(3)] == [5, 5, 5]


@pytest.mark.parametrize("pct", [0.0, 1.0, -0.5])
def test_random_sample_share_bounds(pct):
    with pytest.raises(ValueError, match=r"^leaf_sample_percentage must be a float between 0 and 1 "
                                         rf"\(0 and 1 are excluded\)\. The provided value was {pct}\.$"):
        sampled_tree()._get_random_sample(sampled_tree().tree[0], pct)


def test_random_sample_of_nothing_is_an_empty_array():
    tree = sampled_tree()
    out = tree._get_random_sample([tree.tree[0][3]], 0.5)
    assert isinstance(out, np.ndarray) and out.shape == (0,)


@pytest.mark.parametrize("args, arg", [((1.0, 0), "init_level"), ((0, True), "init_index"),
                                       ((0, 0, 2.0), "n_features_out"),
                                       ((0, 0, None, 1), "random_sample_percentage")])
def test_chunk_data_argument_types(args, arg):
    with pytest.raises(TypeError, match=rf"Argument '{arg}' has incorrect type"):
        sampled_tree().get_chunk_data_for_nodes(*args)


def test_random_sample_percentage(monkeypatch):
    utils = pytest.importorskip("velmora.core.tree.utils")
    asked = []

    def budget(n_features, available=True, dtype="float32"):
        asked.append((n_features, available, dtype))
        return 15

    monkeypatch.setattr(utils, "evaluate_max_batch_size", budget)
    tree = sampled_tree()
    # Leaves 0-1 (20 saved rows) and, twice, leaves 2-3 (10 saved rows each time).
    assert tree.get_random_sample_percentage(None, [1, 1, 1], [0, 1, 1]) == 15 / 40
    assert tree.get_random_sample_percentage(5, [2], [3]) == 1.0
    tree.coreset_params = {"dtype": "float64"}
    assert tree.get_random_sample_percentage(0, [1], [0]) == 0.75
    assert asked == [(2, True, "float32"), (5, True, "float32"), (2, True, "float64")]
    # A share of 1 or more: every saved row under the node.
    assert tree.get_chunk_data_for_nodes(1, 1).ind.tolist() == list(range(20, 30))
    part = tree.get_chunk_data_for_nodes(1, 0)
    assert len(part.ind) == 14


def test_class_quota_on_a_tree_without_class_targets():
    # Regression nodes offer no targets: no row counts towards a quota, so the
    # walk takes every level.
    tree = regression_tree()
    tree.get_cleaning_samples(class_size={1: 2})
    assert tree.built == []
    tree.get_cleaning_samples(size=12, class_size={1: 2})
    assert tree.built[-1]["n"] == 8

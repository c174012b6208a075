"""Cleaning samples, seen marking, explanation, levels, text picture and plot
on trees built end to end with the real coreset classes on an HDF5 file and an
SQLite file."""

import pathlib
import re

import numpy as np
import pytest

from velmora.core.coreset import CoresetDTC, CoresetLG
from velmora.core.tree.tree import CoresetTree
from velmora.data.common import Dataset

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")

if not hasattr(CoresetTree, "build"):
    pytest.skip("the tree build is not available", allow_module_level=True)

N_FEATURES = 3
KINDS = ["hdf5", "sqlite"]


def rows(n, seed=0, n_classes=3):
    rng = np.random.default_rng(seed)
    X = rng.random((n, N_FEATURES))
    y = np.minimum((X[:, 0] * n_classes).astype(int), n_classes - 1)
    flip = rng.random(n) < 0.05
    y[flip] = rng.integers(0, n_classes, flip.sum())
    return X, y


def built_tree(make_dm, kind, n=550, cls=CoresetDTC, seed=0, **kw):
    X, y = rows(n, seed)
    dm = make_dm(kind, X, y)
    part = Dataset(dm.gen_indices(X), X, y)
    part = dm.preprocess_dataset(part)
    kw.setdefault("chunk_size", 100)
    kw.setdefault("coreset_size", 30)
    tree = CoresetTree(coreset_cls=cls, coreset_params={"random_state": 7}, data_manager=dm, **kw)
    tree.build([part])
    return tree, part


def leaf_rows(tree):
    """(index, class) of every row the leaf level's coresets and the buffer node hold."""
    nodes = list(tree.tree[0]) + ([tree.buffer_node] if tree.buffer_node is not None else [])
    ind = np.concatenate([n.indexes for n in nodes])
    y = np.concatenate([n.coreset.get_y_decoded_selected() for n in nodes])
    return ind, y


# ---------------------------------------------------------------------------
# Cleaning samples.

@pytest.mark.parametrize("kind", KINDS)
def test_cleaning_samples_size_and_seen_marking(make_dm, kind):
    tree, part = built_tree(make_dm, kind)
    first = tree.get_cleaning_samples(size=40)
    idx = first["idx"]
    assert len(idx) == 40 == len(set(idx.tolist()))
    stored = tree.get_by_index(idx)
    order = {v: i for i, v in enumerate(stored.ind.tolist())}
    pos = [order[v] for v in idx.tolist()]
    np.testing.assert_allclose(first["X"], stored.X[pos])
    np.testing.assert_array_equal(first["y"], stored.y[pos])
    assert first["props"] is None
    imp = first["importance"]
    assert np.all((imp >= 0) & (imp <= 1))
    for c in np.unique(first["y"]):
        assert imp[first["y"] == c].max() == pytest.approx(1.0)

    second = tree.get_cleaning_samples(size=40)
    assert not set(second["idx"].tolist()) & set(idx.tolist())
    assert set(tree.seen_cleaning_samples.tolist()) == set(idx.tolist()) | set(second["idx"].tolist())

    tree.set_seen_indication(False, idx[:10])
    assert not set(idx[:10].tolist()) & set(tree.seen_cleaning_samples.tolist())
    tree.set_seen_indication(False)
    assert tree.seen_cleaning_samples.size == 0
    tree.set_seen_indication()
    built = [n.build_indexes for n in tree.tree[0]] + [tree.buffer_node.build_indexes]
    assert tree.seen_cleaning_samples.tolist() == sorted(set(np.concatenate(built).tolist()))
    # Everything seen: nothing is left to show.
    assert tree.get_cleaning_samples(size=10)["idx"].size == 0


@pytest.mark.parametrize("kind", KINDS)
def test_cleaning_samples_quotas_sample_all_and_filters(make_dm, kind):
    tree, part = built_tree(make_dm, kind)
    ind_all, y_all = leaf_rows(tree)
    blocked = ind_all[y_all == 0][:5]
    allowed = part.ind[part.ind % 3 != 1]
    calls = []

    def drop_low_feature(ind, X, y, props):
        calls.append(len(ind))
        return ind[X[:, 1] > 0.1]

    res = tree.get_cleaning_samples(class_size={0: 8, 1: 6}, sample_all=[2], ignore_indices=blocked,
                                    select_from_indices=allowed,
                                    select_from_function=drop_low_feature,
                                    ignore_seen_samples=False)
    idx, y, X = res["idx"], res["y"], res["X"]
    assert calls
    assert not set(idx.tolist()) & set(blocked.tolist())
    assert set(idx.tolist()) <= set(allowed.tolist())
    assert np.all(X[:, 1] > 0.1)
    assert np.count_nonzero(y == 0) == 8 and np.count_nonzero(y == 1) == 6
    # Every leaf-level row of class 2 that the filters let through.
    want = {int(i) for i, c in zip(ind_all, y_all) if c == 2 and i % 3 != 1}
    stored = tree.get_by_index(np.array(sorted(want)))
    want = set(stored.ind[stored.X[:, 1] > 0.1].tolist())
    assert set(idx[y == 2].tolist()) == want
    assert tree.seen_cleaning_samples.size == 0


@pytest.mark.parametrize("kind", KINDS)
def test_cleaning_samples_classes_and_size_shares(make_dm, kind):
    tree, _ = built_tree(make_dm, kind)
    res = tree.get_cleaning_samples(size=30, class_size={2: 5}, classes=[1, 2])
    y = res["y"]
    assert set(np.unique(y).tolist()) <= {1, 2} and np.count_nonzero(y == 2) >= 5
    assert len(res["idx"]) == 30


def test_cleaning_samples_on_a_buffer_only_tree(make_dm):
    tree, part = built_tree(make_dm, "hdf5", n=80, chunk_size=100)
    assert tree.is_tree_empty()
    res = tree.get_cleaning_samples(size=10, select_from_function=lambda i, X, y, p: i[y != 0])
    assert len(res["idx"]) == 10 and np.all(res["y"] != 0)
    assert set(res["idx"].tolist()) <= set(part.ind.tolist())


def test_cleaning_tree_finds_flipped_labels(make_dm):
    rng = np.random.default_rng(3)
    n = 2000
    X = rng.random((n, N_FEATURES))
    y = (X[:, 0] + X[:, 1] > 1).astype(int)
    flipped = rng.choice(n, 40, replace=False)
    y[flipped] = 1 - y[flipped]
    dm = make_dm("hdf5", X, y)
    part = dm.preprocess_dataset(Dataset(dm.gen_indices(X), X, y))
    tree = CoresetTree(coreset_cls=CoresetLG, coreset_params={"algorithm": "unified"},
                       data_manager=dm, chunk_size=500, coreset_size=200,
                       optimized_for="cleaning")
    tree.build([part])
    res = tree.get_cleaning_samples(size=100)
    hits = np.isin(res["idx"], part.ind[flipped]).mean()
    assert hits > 5 * 40 / n


# ---------------------------------------------------------------------------
# Levels, explanation, text picture and plot.

@pytest.mark.parametrize("kind", KINDS)
def test_chunk_data_and_restored_tree(make_dm, kind):
    tree, _ = built_tree(make_dm, kind)
    # Builds keep no random sample of the chunks: there are no saved rows.
    for args in [(0, 0), (1, 1), (-1, 0)]:
        assert len(tree.get_chunk_data_for_nodes(*args).ind) == 0
    # A share below 1 of nothing is an empty array.
    assert tree.get_chunk_data_for_nodes(2, 4, 3, 0.5).shape == (0,)
    restored = CoresetTree(coreset_cls=CoresetDTC, coreset_params={}, data_manager=tree.data_manager,
                           chunk_size=100, coreset_size=30, tree_data=tree.get_tree_data())
    assert restored.halvessa is None
    text = restored.to_string()
    assert text.split("\n")[-2] == "idxs_buffer='only buffer node available'"
    assert text.split("idxs_buffer=")[0] == tree.to_string().split("idxs_buffer=")[0]
    assert len(restored.get_cleaning_samples(size=5)["idx"]) == 5


def test_generalised_levels_of_a_built_tree(make_dm):
    tree, _ = built_tree(make_dm, "hdf5")  # levels from the top: 1, 2, 5 and a buffer node
    nodes, levels, indexes, buffer_node = tree.get_all_nodes_at_some_generalised_level(1)
    assert (levels, indexes) == ([2, 1, 1], [4, 0, 1])
    assert nodes[0] is tree.tree[0][4] and buffer_node is tree.buffer_node
    total = sum(n.n_represents_total for n in nodes) + buffer_node.n_represents_total
    assert total == 550


@pytest.mark.parametrize("kind", KINDS)
def test_explain_on_a_built_tree(make_dm, kind):
    from sklearn.tree import DecisionTreeClassifier

    def train(X, y, w):
        return DecisionTreeClassifier(max_depth=3, random_state=0).fit(X, y, sample_weight=w)

    tree, part = built_tree(make_dm, kind, model_train_function=train)
    row = part.X[:1]
    y0 = int(part.y[0])
    metadata, text, leaf_id = tree.explain(
        row, lambda X, m: float(m.predict_proba(X)[0][list(m.classes_).index(y0)])
        if y0 in m.classes_ else 0.0)
    lines = text.split("\n")
    assert lines[0] == "---------- Explanation Start ----------"
    assert lines[-1] == "---------- Explanation End ----------"
    heads = [ln for ln in lines if ln.startswith("==> Explaining head [")]
    assert heads == ["==> Explaining head [0.0]:", "==> Explaining head [2.4]:",
                     "==> Explaining head [2.buffer]:"]
    assert re.fullmatch(r"2\.(\d|buffer)", leaf_id)
    assert f"Selected leaf: [{leaf_id}]" in lines


def expected_line(tree, is_head, level, node, node_id):
    pad = " " * (10 * level)
    idx = node.indexes
    mm = f" [min_idx={idx.min()}, max_idx={idx.max()}]" if idx.dtype in (np.int64, np.float64) else ""
    nr = node.n_represents
    text = f"{sum(nr.values())}=(" + ",".join(f"{c}={nr[c]}" for c in sorted(nr)) + ")"
    line = f"{pad}{node_id} --- c_size={len(idx)}{mm}, n_represents={text}"
    return (f"{pad}(head)\n" if is_head else "") + line


def test_text_picture_of_a_built_tree(make_dm):
    tree, _ = built_tree(make_dm, "sqlite")
    rz = tree.tree[::-1]
    desc = "training tree, CoresetDTC, coreset_size=30, chunk_size=100"
    H = len(desc) + 42
    main = [(True, 0, 0), (False, 1, 0), (False, 2, 0), (False, 2, 1), (False, 1, 1),
            (False, 2, 2), (False, 2, 3)]
    lines = ["==================== " + desc + " ===================="]
    for head, L, i in main:
        lines.append(expected_line(tree, head, L, rz[L][i], f"{L}.{i}" + (".head" if head else "")))
    lines.append("-------------------- Orphans: " + "-" * (H - 30))
    lines.append(expected_line(tree, True, 2, rz[2][4], "2.4.head"))
    lines.append("-------------------- Buffer: " + "-" * (H - 29))
    lines.append(expected_line(tree, True, 2, tree.buffer_node, "2.buffer.head"))
    lines.append("idxs_buffer=" + repr(tree.halvessa.get_buffer()[0]))
    lines.append("=" * H)
    assert tree.to_string() == "\n".join(lines)


def test_plot_of_a_built_tree(make_dm, tmp_path):
    import matplotlib
    matplotlib.use("Agg", force=True)
    import matplotlib.pyplot as plt

    tree, _ = built_tree(make_dm, "hdf5")
    try:
        out = tree.plot(tmp_path, "tree")
        data = pathlib.Path(out).read_bytes()
        assert out == tmp_path / "tree.png" and data[:8] == b"\x89PNG\r\n\x1a\n"
        w, h = int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")
        # 3 levels and 5 leaves: a 16 x 9.6 inch figure, trimmed to the drawing.
        assert tuple(plt.gcf().get_size_inches()) == pytest.approx((16, 9.6))
        assert 400 < w <= 1700 and 300 < h <= 1050
    finally:
        plt.close("all")

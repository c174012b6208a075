"""Single steps of the tree's update and retrieval road on hand-made trees.

`HandTree` is the tree class with the members it reads from the build side
given as plain attributes, so a tree of a few nodes can be written down
directly. `Rows` stands in for the data manager (rows by index value, removed
rows, node metadata). The end-to-end road on real storage is in
test_tree_update_e2e.py.
"""

import datetime as dt
import uuid

import numpy as np
import pandas as pd
import pytest

from tree_double import HandLevels, stored
from velmora.core.tree.tree import CoresetTree
from velmora.data.common import Dataset
from velmora.utils import clear_telemetry, get_telemetry_attributes

BIG = 1 << 100


class N:
    """A node record with the fields the update road reads and writes."""

    def __init__(self, indexes, weights=None, n_represents=None, build_indexes=None,
                 preprocessed_indexes=None, metadata=None, chunk_node_id=None, statistics=None,
                 node_id=None, coreset=None, coreset_size=None, random_sample_indexes=None):
        self.indexes = np.asarray(indexes)
        self.weights = (np.ones(len(self.indexes)) if weights is None
                        else np.asarray(weights, dtype=float))
        self.n_represents = len(self.indexes) if n_represents is None else n_represents
        self.build_indexes = (self.indexes.copy() if build_indexes is None
                              else np.asarray(build_indexes))
        self.preprocessed_indexes = (np.unique(self.build_indexes) if preprocessed_indexes is None
                                     else np.asarray(preprocessed_indexes))
        self.random_sample_indexes = random_sample_indexes
        self.metadata = metadata
        self.dirty = False
        self.node_id = node_id or uuid.uuid4().hex
        self.chunk_node_id = chunk_node_id
        self.statistics = statistics
        self.coreset = coreset
        self.coreset_size = coreset_size
        self.model = None
        self.model_err = None

    @property
    def n_represents_total(self):
        if isinstance(self.n_represents, dict):
            return sum(self.n_represents.values())
        return self.n_represents


class Rows:
    """Data-manager double: rows keyed by index value."""

    def __init__(self, X=None, y=None, by_nodes=True, seq_format=None):
        self.X = dict(X or {})
        self.y = dict(y or {})
        self.removed = set()
        self.calls = []
        self.by_nodes = by_nodes
        self.chunks = {}
        self.data_params_internal = type("P", (), {"seq_datetime_format": seq_format})()

    def _ds(self, keys, with_props=False):
        keys = list(keys)
        X = np.array([self.X[k] for k in keys]) if keys else np.empty((0, 1))
        y = np.array([self.y.get(k, 0) for k in keys])
        return Dataset(np.array(keys), X, y, np.zeros(len(keys)) if with_props else None)

    def get_by_index(self, indices, with_props=False, with_removed=False, as_df=False):
        self.calls.append(("get_by_index", list(np.asarray(indices).tolist())))
        keys = [k for k in np.asarray(indices).tolist() if k in self.X
                and (with_removed or k not in self.removed)]
        return self._ds(dict.fromkeys(keys), with_props)

    def get_by_nodes(self, nodes, with_props=False, with_removed=False, as_df=False):
        self.calls.append(("get_by_nodes", list(nodes)))
        if not self.by_nodes:
            raise NotImplementedError
        keys = [k for n in nodes for k in self.chunks.get(n, []) if k not in self.removed]
        return self._ds(keys, with_props)

    def remove(self, indices):
        self.calls.append(("remove", list(np.asarray(indices).tolist())))
        self.removed.update(np.asarray(indices).tolist())

    def replace(self, indices, X=None, y=None):
        self.calls.append(("replace", list(np.asarray(indices).tolist())))
        for i, k in enumerate(np.asarray(indices).tolist()):
            if y is not None:
                self.y[k] = np.asarray(y)[i]
            if X is not None:
                self.X[k] = np.asarray(X)[i]

    def get_node_metadata(self, dataset, indices, children_metadata=None):
        self.calls.append(("meta", list(np.asarray(dataset[0]).tolist()),
                           list(np.asarray(indices).tolist()), children_metadata))
        return {"rows": len(dataset[0]), "children": children_metadata}


class Layer:
    """Chunk-layer double with an optional buffer."""

    def __init__(self, dm, buffer_rows=()):
        self.dm = dm
        self.rows = list(buffer_rows)
        self.updates = []

    def has_buffer(self):
        return bool(self.rows)

    def get_buffer(self):
        keys = [k for k in self.rows if k not in self.dm.removed]
        return self.dm._ds(keys) if keys else None

    def update_buffer(self, indices, X=None, y=None):
        self.updates.append((list(np.asarray(indices).tolist()), X, y))


class HandTree(HandLevels, CoresetTree):
    def __init__(self, levels, leaf_factor=2, save_all=False, classification=False,
                 buffer_node=None, dm=None, layer=None, cleaning=False):
        self.tree = levels
        self._lf = leaf_factor
        self._save_all = save_all
        self._is_classification = classification
        self._cleaning = cleaning
        self.buffer_node = buffer_node
        self.data_manager = dm or Rows()
        self.halvessa = layer
        self.coreset_params = {}
        self._VM_DEBUG_MODE = False
        self.is_multitree = False
        self.trained = []

    leaf_factor = stored("_lf")
    save_all = stored("_save_all")
    is_classification = stored("_is_classification")
    is_optimized_for_cleaning = stored("_cleaning")
    sample_kwargs = property(lambda self: {})

    def is_tree_empty(self):
        return not self.tree or not self.tree[0]

    def get_max_level(self):
        return 0 if self.is_tree_empty() else len(self.tree) - 1

    def _init_n_represents(self):
        return {} if self._is_classification else 0

    @staticmethod
    def _add_n_represents(a, b):
        if isinstance(a, dict):
            return {k: a.get(k, 0) + b.get(k, 0) for k in set(a) | set(b)}
        return a + b

    def _remove(self, indexes):
        self.data_manager.remove(indexes)

    def _get_by_index(self, ind, *arrays, with_props=False, with_removed=False):
        ds = self.data_manager.get_by_index(ind, with_props=with_props, with_removed=with_removed)
        if not arrays:
            return ds
        first = {}
        for i, v in enumerate(np.asarray(ind).tolist()):
            first.setdefault(v, i)
        sel = [first[v] for v in ds.ind.tolist()]
        return (ds, *[np.asarray(a)[sel] for a in arrays])

    def _get_by_nodes(self, nodes, with_props=False):
        return self.data_manager.get_by_nodes([n.chunk_node_id for n in nodes])

    def _train_node_model(self, X_full, y_full, w_coreset, coreset_indices_mask):
        self.trained.append((np.asarray(X_full)[coreset_indices_mask], w_coreset))
        return "model", None

    # Traversals (the presentation side): heads of a tree whose fathers
    # cover complete groups of leaf_factor children.
    def _traverse_tree(self, *a, **k):
        heads = {}
        if self.tree and self.tree[-1]:
            heads[(0, 0)] = self.tree[-1][0].n_represents
        return set(), heads

    def _traverse_orphans(self, heads, print_lines=None, graph=None):
        covered = {(0, 0)} if heads else set()
        n = len(self.tree)
        for d in range(n):
            level = self.tree[n - 1 - d]
            for i in range(len(level)):
                if (d, i) in covered:
                    continue
                fathered = d > 0 and i // self._lf < len(self.tree[n - d])
                if not fathered:
                    heads[(d, i)] = level[i].n_represents
                for dd in range(d, n):
                    lo, hi = i * self._lf ** (dd - d), (i + 1) * self._lf ** (dd - d)
                    covered.update((dd, j) for j in range(lo, hi))

    def _traverse_buffer(self, heads, print_lines=None, graph=None):
        if self.buffer_node is not None:
            heads[(len(self.tree) - 1, -1)] = self.buffer_node.n_represents

    def _verbose_due(self, due):
        return str(due)


def five_leaves(**kw):
    """Leaves 0..4 (rows 10*i .. 10*i+3), fathers over 0-1 and 2-3, a root."""
    leaves = [N(np.arange(10 * i, 10 * i + 2), build_indexes=np.arange(10 * i, 10 * i + 4),
                n_represents=4, chunk_node_id=f"c{i}") for i in range(5)]
    fathers = [N(np.r_[0, 10], build_indexes=np.r_[0, 1, 10, 11], n_represents=8),
               N(np.r_[20, 30], build_indexes=np.r_[20, 21, 30, 31], n_represents=8)]
    root = N(np.r_[0, 30], build_indexes=np.r_[0, 10, 20, 30], n_represents=16)
    return HandTree([leaves, fathers, [root]], **kw)


# ---------------------------------------------------------------------------
# Navigation


def test_family_and_positions():
    t = five_leaves()
    leaves, fathers, (root,) = t.tree
    assert t.get_children(1, 1) == leaves[2:4]
    assert t.get_children(1, 2) == [leaves[4]]  # computed from positions alone
    assert t.get_children(1, 3) == []
    assert t.get_children(0, 7) == []
    assert t.get_children(0, 0, root_zero=True) == fathers
    assert t.get_children(2, 0, root_zero=True) == []
    assert t._get_parent(0, 3) is fathers[1]
    assert t._get_parent(0, 4) is None and t._get_parent(2, 0) is None
    for level, root_zero in [(-1, False), (-2, True)]:
        with pytest.raises(IndexError, match="Negative index"):
            t.get_children(level, 0, root_zero=root_zero)
    assert t._where_is_node("buffer") == (-1, 0)
    assert t._where_is_node(root.node_id, root_zero=True) == (0, 0)
    assert t._where_is_node(root.node_id) == (2, 0)
    with pytest.raises(StopIteration):
        t._where_is_node("nope")
    heads = t._get_tree_heads()
    assert list(heads) == [(0, 0), (2, 4)]


def test_leaves_and_dirty_state():
    dm = Rows()
    buf = N([100], node_id="buffer")
    t = HandTree([[]], buffer_node=buf, dm=dm, layer=Layer(dm))
    assert t.get_leaves() == [] and t.get_leaves(with_buffer=True) == [buf]
    buf.dirty = True
    assert t.get_dirty_leaves() == [] and t.get_dirty_leaves(True) == [buf]
    assert not t.is_dirty()  # the layer holds no rows
    t.halvessa.rows = [100]
    assert t.is_dirty()
    t = five_leaves()
    got = t.get_leaves()
    got.append("x")
    assert len(t.tree[0]) == 5 and not t.is_dirty()
    t.tree[1][1].dirty = True
    assert t.is_dirty()


# ---------------------------------------------------------------------------
# Levels to update and the bottom-up pass


@pytest.mark.parametrize("fsr, fra, save_all, expected", [
    (None, None, True, (0, BIG)),
    (None, None, False, (1, BIG)),
    (None, -1, False, (1, 1)),
    (None, -1, True, (0, 0)),
    (-1, 0, False, (0, 2)),
    (1, 2, False, (1, 0)),
    (None, 3, False, RuntimeError),
    (3, None, False, RuntimeError),
])
def test_actual_levels(fsr, fra, save_all, expected):
    t = five_leaves(save_all=save_all)
    if expected is RuntimeError:
        with pytest.raises(RuntimeError, match="No resampling below leaf level"):
            t._get_actual_levels_for_update(fsr, fra)
    else:
        assert t._get_actual_levels_for_update(force_sensitivity_recalc=fsr,
                                               force_resample_all=fra) == expected


def test_actual_levels_of_empty_trees():
    assert HandTree([[]])._get_actual_levels_for_update(None, None) == (0, BIG)
    with pytest.raises(RuntimeError):
        HandTree([])._get_actual_levels_for_update(None, 0)
    t = HandTree([], buffer_node=N([1]))
    assert t._get_actual_levels_for_update(None, 0) == (0, 0)


def test_pass_carries_dirt_to_the_root_and_runs_the_buffer_last():
    t = five_leaves(buffer_node=N([99], node_id="buffer"))
    seen = []

    def node_step(**kw):
        seen.append((kw["level_index"], kw["node_index"], kw.get("is_buffer_node", False)))
        kw["node"].dirty = False
        return kw["level_index"] >= kw["actual_min_level_to_do_replacement"]

    t._process_samples_on_node = node_step
    t.tree[0][2].dirty = True
    t.tree[0][4].dirty = True  # an orphan: nothing above it
    t.buffer_node.dirty = True
    t._process_samples_on_tree(0, BIG, False)
    assert seen == [(0, 2, False), (0, 4, False), (1, 1, False), (2, 0, False), (0, 0, True)]
    seen.clear()
    t.tree[0][0].dirty = True
    t._process_samples_on_tree(1, BIG, False)  # the leaf is left: nothing above runs
    assert seen == [(0, 0, False)]
    with pytest.raises(TypeError, match="actual_min_level_to_do_replacement"):
        t._process_samples_on_tree(True, BIG, False)


# ---------------------------------------------------------------------------
# Marking


@pytest.mark.parametrize("kind", ["int", "wide", "text", "object", "float"])
def test_marking_cuts_flags_and_counts(kind):
    # Integers and texts are matched natively, other values as Python objects;
    # "wide" integers span a range no bitmap covers, the smallest int64 among them.
    conv = {"int": lambda a: np.asarray(a),
            "wide": lambda a: np.array([np.iinfo(np.int64).min if v == 0 else v * 2**50 for v in a],
                                       dtype=np.int64),
            "text": lambda a: np.asarray([f"r{v}" for v in a]),
            "object": lambda a: np.asarray([f"r{v}" for v in a], dtype=object),
            "float": lambda a: np.asarray(a) + 0.5}[kind]
    leaves = [N(conv([0, 2]), weights=[5, 6], build_indexes=conv([0, 1, 2, 3]), n_represents=4),
              N(conv([4, 6]), build_indexes=conv([4, 5, 6, 7]), n_represents=4)]
    father = N(conv([0, 4]), weights=[2.0, 3.0], build_indexes=conv([0, 2, 4, 6]), n_represents=8)
    t = HandTree([leaves, [father]])
    t._mark_samples_on_tree(indices=conv([2, 9]), is_removing=True)
    # Leaves lie below the first resampled level: cut and counted, not flagged.
    assert list(leaves[0].indexes) == list(conv([0])) and list(leaves[0].weights) == [5]
    assert leaves[0].n_represents == 3 and not leaves[0].dirty
    assert list(leaves[1].indexes) == list(conv([4, 6])) and leaves[1].n_represents == 4
    # The father holds row 2 in its data but not in its sample: flagged, nothing cut.
    assert father.dirty and list(father.indexes) == list(conv([0, 4]))
    assert father.n_represents == 7


def test_marking_without_removal_and_with_metadata():
    dm = Rows(X={k: [k] for k in range(8)}, by_nodes=False)
    leaves = [N([0, 2], build_indexes=[0, 1, 2, 3], metadata={"m": 0}, chunk_node_id="c0"),
              N([4, 6], build_indexes=[4, 5, 6, 7], metadata={"m": 1}, chunk_node_id="c1")]
    father = N([0, 4], build_indexes=[0, 2, 4, 6], metadata={"m": 2})
    t = HandTree([leaves, [father]], save_all=True, dm=dm)
    t._mark_samples_on_tree(indices=np.array([2]))
    assert leaves[0].dirty and not leaves[1].dirty and father.dirty
    assert list(leaves[0].indexes) == [0, 2] and leaves[0].n_represents == 2
    # Storage without per-chunk reads: the leaf's rows by index.
    assert ("get_by_nodes", ["c0"]) in dm.calls and ("get_by_index", [0, 1, 2, 3]) in dm.calls
    meta = [c for c in dm.calls if c[0] == "meta"]
    assert meta[0][3] is None
    assert meta[1][3] == [leaves[0].metadata, leaves[1].metadata]
    dm.calls.clear()
    t._mark_samples_on_tree(indices=np.array([], dtype=int))
    assert dm.calls == []


def test_marking_counts_per_class_and_visits_the_buffer():
    dm = Rows(X={k: [k] for k in range(6)}, y={0: "a", 1: "b", 2: "b", 3: "a", 4: "a", 5: "b"})
    leaf = N([0, 1], build_indexes=[0, 1, 2, 3], n_represents={"a": 2, "b": 2})
    buf = N([4, 5], node_id="buffer", n_represents={"a": 1, "b": 1})
    t = HandTree([[leaf]], classification=True, buffer_node=buf, dm=dm)
    t._mark_samples_on_tree(indices=[1, 2, 5], is_removing=True)
    assert leaf.n_represents == {"a": 2, "b": 0} and list(leaf.indexes) == [0]
    assert buf.n_represents == {"a": 1, "b": 0} and buf.dirty and list(buf.indexes) == [4]


def test_marking_refuses_bad_flags_before_touching_nodes():
    t = five_leaves()
    for flag in ["force_resample_all", "force_sensitivity_recalc"]:
        with pytest.raises(TypeError, match=f"Argument '{flag}' has incorrect type "
                                            r"\(expected int, got bool\)"):
            t._mark_samples_on_tree(indices=[0], **{flag: True})
    assert not t.is_dirty()


class SampleArrays:
    """Coreset double: the per-row arrays a removal cuts with the node's sample."""

    def __init__(self, n):
        self.idxs = np.arange(n)
        self.w = np.linspace(1.0, 2.0, n)
        self.weights = self.w * 2
        self._selected_pos = np.arange(n) * 3


def marking_tree(dtype, classification):
    """Four leaves of ten rows, two fathers, a root and a buffer, every index
    array of `dtype`: leaf 1's preprocessing dropped a row, leaf 0 and the
    root carry their sample's coreset arrays, leaf 2 and a father metadata."""
    a = lambda v: np.asarray(v, dtype=dtype)
    dm = Rows(X={k: [k] for k in range(60)},
              y={k: ("b" if k % 3 == 0 else "a") for k in range(60)} if classification else {})
    dm.chunks = {f"c{i}": list(range(10 * i, 10 * i + 10)) for i in range(4)}
    reps = (lambda n: {"a": n - n // 3, "b": n // 3}) if classification else (lambda n: n)
    leaves = []
    for i in range(4):
        rows = np.arange(10 * i, 10 * i + 10)
        leaves.append(N(a(rows[::3]), weights=np.arange(1.0, 5.0), build_indexes=a(rows),
                        preprocessed_indexes=a(np.delete(rows, 5) if i == 1 else rows),
                        n_represents=reps(10), chunk_node_id=f"c{i}",
                        metadata={"leaf": i} if i == 2 else None,
                        coreset=SampleArrays(4) if i == 0 else None))
    fathers = [N(a([0, 3, 12, 15]), build_indexes=a([0, 3, 6, 9, 10, 13, 16, 19]),
                 n_represents=reps(20), metadata={"father": 0}),
               N(a([20, 33]), build_indexes=a([20, 23, 26, 29, 30, 33, 36, 39]),
                 n_represents=reps(20))]
    root = N(a([3, 33]), build_indexes=a([0, 3, 12, 15, 20, 33]), n_represents=reps(40),
             coreset=SampleArrays(2))
    buf = N(a([50, 52, 55]), build_indexes=a(range(50, 56)), node_id="buffer",
            n_represents=reps(6))
    return HandTree([leaves, fathers, [root]], classification=classification, buffer_node=buf,
                    dm=dm)


def node_state(node):
    c = node.coreset
    return (node.indexes.tolist(), node.weights.tolist(),
            list(node.n_represents.items()) if isinstance(node.n_represents, dict)
            else node.n_represents, node.dirty, node.metadata,
            None if c is None else [getattr(c, k).tolist() for k in
                                    ("idxs", "w", "weights", "_selected_pos")])


@pytest.mark.parametrize("removing", [True, False])
@pytest.mark.parametrize("classification", [False, True])
@pytest.mark.parametrize("indices", [[3, 3, 12, 15, 26, 38, 52, 99], [1, 2], []])
def test_marking_of_int64_arrays_matches_other_widths(indices, classification, removing):
    # Trees built from int64 index arrays are marked natively; the same tree
    # with int32 arrays takes the general marking. Nodes, counts (class order
    # included), flags, metadata and storage calls come out the same.
    trees = [marking_tree(dt, classification) for dt in (np.int64, np.int32)]
    for t in trees:
        t._mark_samples_on_tree(indices=np.array(indices, dtype=np.int64), is_removing=removing)
    states = [[node_state(n) for level in t.tree for n in level] + [node_state(t.buffer_node)]
              for t in trees]
    assert states[0] == states[1]
    assert trees[0].data_manager.calls == trees[1].data_manager.calls


# ---------------------------------------------------------------------------
# Update operations


def recording_tree():
    dm = Rows(X={k: [k] for k in range(40)})
    t = five_leaves(dm=dm)
    steps = []
    t._update = lambda *a: steps.append(("update", a))
    orig_mark = t._mark_samples_on_tree

    def mark(**kw):
        steps.append(("mark", kw))
        orig_mark(**kw)

    t._mark_samples_on_tree = mark
    return t, dm, steps


def test_remove_samples_order_and_telemetry():
    clear_telemetry()
    t, dm, steps = recording_tree()
    t.remove_samples([0, 1, 30, 77], None, None, False)
    # Leaves hold 10 sampled rows; rows 0, 1 and 30 are among them.
    assert get_telemetry_attributes()["Samples removed"] == "{'count': 3, '% on the tree': 30.0}"
    assert dm.calls[0] == ("remove", [0, 1, 30, 77])
    assert steps == [("mark", {"indices": [0, 1, 30, 77], "is_removing": True}),
                     ("update", (None, None, False))]


def test_updates_refuse_bad_flags_before_any_change():
    t, dm, steps = recording_tree()
    calls = [lambda **f: t.remove_samples([0], **f, force_do_nothing=False),
             lambda **f: t.update_targets([0], [1], **f, force_do_nothing=False),
             lambda **f: t.update_dirty(**f)]
    for call in calls:
        with pytest.raises(TypeError, match="expected int, got bool"):
            call(force_resample_all=True, force_sensitivity_recalc=None)
        with pytest.raises(TypeError, match="expected int, got numpy"):
            call(force_resample_all=None, force_sensitivity_recalc=np.int64(1))
        with pytest.raises(RuntimeError, match="No resampling below leaf level"):
            call(force_resample_all=3, force_sensitivity_recalc=None)
    assert dm.calls == [] and steps == []


def test_removal_telemetry_of_a_tree_without_sampled_rows():
    clear_telemetry()
    t = HandTree([[N([], build_indexes=[])]])
    t._samples_removed_telemetry_send(np.array([1]))
    assert get_telemetry_attributes()["Samples removed"] == "{'count': 0, '% on the tree': 0.0}"
    clear_telemetry()
    HandTree([])._samples_removed_telemetry_send(np.array([1]))
    assert "Samples removed" not in get_telemetry_attributes()


def test_update_targets_writes_storage_then_buffer():
    t, dm, steps = recording_tree()
    t.halvessa = Layer(dm, [38, 39])
    t.update_targets(np.array([0, 38]), np.array([7, 8]), None, None, True)
    assert dm.calls[0] == ("replace", [0, 38]) and dm.y[38] == 8
    assert t.halvessa.updates[0][0] == [0, 38] and list(t.halvessa.updates[0][2]) == [7, 8]
    assert steps[-1] == ("update", (None, None, True))


# ---------------------------------------------------------------------------
# Node resampling


class Cs:
    def __init__(self, idxs, weights):
        self.idxs = np.asarray(idxs)
        self.w = np.asarray(weights, dtype=float)

    def get_index_weights(self):
        return self.idxs, self.w


@pytest.mark.parametrize("old, new, expected", [
    ([1, 2, 3], [1, 2, 3], "{'count': 0, '% on the root node': 0.0}"),
    ([], [1, 2], "{'count': 2, '% on the root node': 0}"),
    ([1, 2], [3, 3, 4, 1], "{'count': 3, '% on the root node': 150.0}"),
])
def test_root_replacement_telemetry(old, new, expected):
    clear_telemetry()
    t = HandTree([[]])
    node = N(old, coreset=Cs([0], [1.0]))
    t._process_node_resampling(node, np.array(new), np.ones(len(new)), build_indexes=np.array(new),
                               X=np.zeros((len(new), 1)), is_root=True)
    assert get_telemetry_attributes()["Root samples replaced"] == expected


def test_node_resampling_stores_the_sample():
    clear_telemetry()
    dm = Rows()
    t = HandTree([[]], dm=dm, cleaning=True)
    node = N([1], coreset=Cs([0, 1], [1.0, 1.0]))
    node.dirty = True
    X = np.arange(8).reshape(4, 2)
    kids = [N([1], metadata=None), N([2], metadata={"k": 1})]
    t._process_node_resampling(node, np.array([13, 11]), np.array([2.0, 5.0]),
                               build_indexes=np.array([10, 11, 12, 13]), X=X, y=None,
                               children=kids, coreset_indexes_in_X=np.array([3, 1]))
    assert list(node.indexes) == [13, 11] and list(node.weights) == [1.0, 1.0]
    assert not node.dirty and node.model == "model"
    assert (t.trained[0][0] == X[[3, 1]]).all()  # rows at the mapped positions
    assert dm.calls[-1] == ("meta", [10, 11, 12, 13], [13, 11], [{"k": 1}])
    assert "Root samples replaced" not in get_telemetry_attributes()


def test_random_samples_lose_removed_rows():
    leaves = [N([1], random_sample_indexes=np.array([5, 3, 3, 9])), N([2])]
    buf = N([4], node_id="buffer", random_sample_indexes=np.array([7]))
    t = HandTree([leaves], buffer_node=buf)
    t._remove_random_sample_indices({9, 7, 100})
    assert list(leaves[0].random_sample_indexes) == [3, 5]
    assert leaves[1].random_sample_indexes is None
    assert buf.random_sample_indexes.size == 0


# ---------------------------------------------------------------------------
# Node reprocessing


def reprocessing_tree(save_all=False):
    dm = Rows(X={k: [k] for k in range(60)}, y={k: k % 2 for k in range(60)})
    dm.chunks = {"c0": [0, 1, 2, 3, 4, 5]}
    leaf0 = N([0, 3], build_indexes=[0, 1, 2, 3, 4, 5], preprocessed_indexes=[0, 1, 3, 4, 5],
              n_represents=5, chunk_node_id="c0", coreset=Cs([0], [1.0]), coreset_size=2)
    leaf1 = N([10, 11], weights=[3.0, 4.0], n_represents=6, coreset=Cs([0], [1.0]))
    father = N([0, 10], build_indexes=[0, 3, 10, 11], n_represents=11, coreset=Cs([0], [1.0]))
    t = HandTree([[leaf0, leaf1], [father]], save_all=save_all, dm=dm)
    calls = []

    def rebuild(**kw):
        calls.append(("rebuild", kw))
        kw["coreset"].idxs = np.array([1, 0])
        return kw["n_represents"], np.array([1, 0]), np.array([], dtype=int)

    def build(**kw):
        calls.append(("build", kw))
        kw["coreset"].idxs = np.array([0])
        return kw["coreset"], kw.get("n_represents", 99), [], np.array([1]), np.array([2])

    t._rebuild_coreset = rebuild
    t._build_coreset = build
    return t, dm, calls


def test_partial_leaf_resampling_finds_the_rows_gone():
    t, dm, calls = reprocessing_tree(save_all=True)
    leaf = t.tree[0][0]
    dm.removed.update([1, 4])  # row 2 was already dropped by preprocessing before
    dm.chunks["c0"] = [0, 1, 2, 3, 4, 5]
    assert t._process_samples_on_node(0, 0, leaf, 0, BIG, False) is True
    kind, kw = calls[0]
    assert kind == "rebuild" and kw["is_leaf"] and not kw["is_buffer"]
    # Build rows [0 1 2 3 4 5], present [0 2 3 5]; gone at 1 and 4; 2 was dropped
    # before, so among the sampled-from rows [0 1 3 4 5] the gone ones are 1 and 3.
    assert list(kw["idxs_removed"]) == [1, 3]
    assert kw["n_represents"] == 4  # the rows the leaf now holds
    assert list(leaf.indexes) == [2, 0] and list(leaf.build_indexes) == [0, 2, 3, 5]
    assert list(leaf.preprocessed_indexes) == [0, 2, 3, 5] and not leaf.dirty


def test_reprocessing_skips_and_refuses():
    t, dm, calls = reprocessing_tree()
    leaf = t.tree[0][0]
    leaf.dirty = True
    assert t._process_samples_on_node(0, 0, leaf, 1, BIG, False) is False
    assert t._process_samples_on_node(1, 0, t.tree[1][0], 0, BIG, True) is False
    assert calls == [] and dm.calls == [] and leaf.dirty
    with pytest.raises(TypeError, match="actual_min_level_to_do_full_replacement"):
        t._process_samples_on_node(0, 0, leaf, 0, None, False)


@pytest.mark.parametrize("full", [False, True])
def test_father_reads_children_without_removed_rows(full):
    t, dm, calls = reprocessing_tree()
    father = t.tree[1][0]
    dm.removed.add(3)
    t.tree[0][0].indexes = np.array([0, 3])
    t._process_samples_on_node(1, 0, father, 0, 1 if full else BIG, False)
    kind, kw = calls[0]
    assert kind == ("build" if full else "rebuild")
    assert dm.calls[0] == ("get_by_index", [0, 3, 10, 11])
    assert list(kw["w"]) == [1.0, 3.0, 4.0]  # the children's weights, row 3 left out
    assert kw["n_represents"] == 11  # what the children stand for
    assert list(father.build_indexes) == [0, 10, 11]
    if not full:
        assert list(kw["idxs_removed"]) == [1]


@pytest.mark.parametrize("with_dropped_rows", [True, False])
def test_rows_new_to_a_father_are_not_taken_for_dropped_ones(with_dropped_rows):
    t, dm, calls = reprocessing_tree()
    father = t.tree[1][0]
    if not with_dropped_rows:  # the resampling reports only (count, positions)
        inner = t._rebuild_coreset
        t._rebuild_coreset = lambda **kw: inner(**kw)[:2]
    t.tree[0][1].indexes = np.array([10, 12])  # row 12 is new to the father
    t.tree[0][1].weights = np.array([3.0, 4.0])
    t._process_samples_on_node(1, 0, father, 0, BIG, False)
    assert 12 in father.preprocessed_indexes
    dm.removed.add(3)
    t._process_samples_on_node(1, 0, father, 0, BIG, False)
    # Build rows were [0 3 10 12]: only row 3 (position 1) is gone.
    assert list(calls[-1][1]["idxs_removed"]) == [1]



@pytest.mark.parametrize("build_rows, leaf0, leaf1, gone_at", [
    ([0, 3, 10, 11], [0, 3], [11], [1]),   # row 10 (position 2) gone, row 3 before it dropped
    ([11, 0, 3, 10], [0, 3], [11], [2]),   # the same rows in another order (two ascending runs)
    ([0, 3, 10, 11], [0], [10, 11], []),   # the dropped row itself is the one gone
])
def test_a_father_counts_gone_rows_past_its_formerly_dropped_ones(build_rows, leaf0, leaf1, gone_at):
    # The father's former preprocessing dropped row 3: the positions of the
    # gone rows are counted among the rows it kept.
    t, dm, calls = reprocessing_tree()
    father = t.tree[1][0]
    father.build_indexes = np.array(build_rows)
    father.preprocessed_indexes = np.array([0, 10, 11])
    for leaf, rows in zip(t.tree[0], (leaf0, leaf1)):
        leaf.indexes, leaf.weights = np.array(rows), np.arange(1.0, len(rows) + 1)
    t._process_samples_on_node(1, 0, father, 0, BIG, False)
    kw = calls[-1][1]
    assert list(kw["idxs_removed"]) == gone_at and kw["idxs_removed"].dtype == np.int64
    assert list(father.build_indexes) == leaf0 + leaf1
    assert list(kw["w"]) == list(np.arange(1.0, len(leaf0) + 1)) + list(np.arange(1.0, len(leaf1) + 1))

def test_reprocessing_a_rebuilt_leaf_and_the_buffer():
    t, dm, calls = reprocessing_tree()
    leaf = t.tree[0][0]
    dset = Dataset(np.array([50, 51, 52]), np.zeros((3, 1)), np.array([0, 1, 1]), None)
    t._process_samples_on_node(0, 0, leaf, 0, BIG, False, is_buffer_node=True,
                               chunk_node="state", dset=dset)
    kw = calls[0][1]
    assert (kw["X"] == dset.X).all() and kw["new_state"] == "state"
    assert list(leaf.build_indexes) == [50, 51, 52]
    # A buffer node whose rows are all gone holds nothing afterwards.
    buf = N([40], node_id="buffer", n_represents=1)
    t.buffer_node = buf
    t.halvessa = Layer(dm, [40])
    dm.removed.add(40)
    assert t._process_samples_on_node(0, 0, buf, 0, BIG, False, is_buffer_node=True)
    assert buf.indexes.size == 0 and buf.n_represents == 0 and not buf.dirty


class Chunk:
    def __init__(self, node_id, dset=None):
        self.node_id = node_id
        self.dset = dset
        self.added = []
        self.saved = []

    def is_buffer(self):
        return self.node_id == "buffer"

    def add_indices(self, indices):
        self.added.append(list(indices))

    def save(self, data_manager, save_all=False):
        self.saved.append(save_all)


def test_rebuild_leaf():
    t, dm, calls = reprocessing_tree()
    seen = []
    t._process_samples_on_node = lambda *a, **k: seen.append((a, k)) or k["actual_min_level_to_do_replacement"] == 0
    chunk = Chunk("c0", dset="rows")
    t.rebuild_leaf(chunk, "state", 0, BIG)
    assert seen[0][0][:2] == (0, 0) and seen[0][1]["dset"] == "rows"
    assert chunk.added == [] and chunk.saved == []
    t.buffer_node = N([7, 8], node_id="buffer")
    buf_chunk = Chunk("buffer")
    t.rebuild_leaf(buf_chunk, "state", 0, BIG)
    assert seen[1][0][:2] == (0, -1) and seen[1][1]["is_buffer_node"] and seen[1][1]["dset"] is None
    assert buf_chunk.added == [[7, 8]] and buf_chunk.saved == [False]
    t.rebuild_leaf(buf_chunk, "state", 1, BIG)  # left alone: nothing added or saved
    assert buf_chunk.added == [[7, 8]]
    with pytest.raises(ValueError, match="No leaf"):
        t.rebuild_leaf(Chunk("zz"), "state", 0, BIG)


# ---------------------------------------------------------------------------
# Sequence ranges


def stats(values, counts):
    return pd.DataFrame({"seq": values, "count": counts})


def day(d):
    return dt.datetime(2024, 1, d)


def seq_tree(seq):
    """Two leaves and a father with sequence tables of 4 rows each leaf."""
    l0 = N([0], n_represents=40, statistics=stats(seq[:2], [20, 20]))
    l1 = N([1], n_represents=40, statistics=stats(seq[2:], [30, 10]))
    f = N([0, 1], n_represents=80, statistics=stats(seq, [20, 20, 30, 10]))
    return HandTree([[l0, l1], [f]])


@pytest.mark.parametrize("seq, lo, hi", [
    ([day(1), day(2), day(3), day(4)], day(2), day(3)),
    ([1, 2, 3, 4], 2, 3),
    (["a", "b", "c", "d"], "b", "c"),
])
def test_range_selection_descends_and_reports(seq, lo, hi):
    t = seq_tree(pd.Series(seq) if isinstance(seq[0], dt.datetime) else seq)
    l0, l1 = t.tree[0]
    r = t._compute_seq_nodes([(0, 0)], (lo, hi), (False, False), 0.5)
    # Leaf 0 has half its rows in range (selected at the threshold), leaf 1 three quarters.
    assert r["nodes"] == [l0, l1]
    assert (r["total"], r["selected"], r["extra"], r["leftout"]) == (80, 50, 30, 0)
    r = t._compute_seq_nodes([(0, 0)], (lo, hi), (False, False), 0.6)
    assert r["nodes"] == [l1] and r["leftout"] == 20
    r = t._compute_seq_nodes(t.tree[0], (None, None), (False, False), 0.75)
    assert r["nodes"] == [l0, l1] and r["total"] == r["selected"] == 80
    assert t._compute_seq_nodes([], (lo, hi), (False, False), 0.75)["nodes"] == []
    assert t._compute_seq_nodes([(0, 0)], (hi, lo), (False, False), 0.75)["nodes"] == []
    assert t._compute_seq_nodes([(0, 0)], (lo, hi), (True, True), 0.5)["nodes"] == []


def test_range_warning_text(monkeypatch):
    t = seq_tree(pd.Series([day(1), day(2), day(3), day(4)]))
    t._compute_seq_nodes = lambda *a, **k: {"nodes": [], "total": 400, "selected": 360,
                                            "extra": 40, "leftout": 20}
    with pytest.warns(UserWarning) as rec:
        t.compute_seq_nodes([], (None, None), (False, False), 0.75, "fit")
    msg = str(rec[0].message)
    assert msg.startswith("Performing fit on a Coreset representing 400 data instances. 10.00% "
                          "of the included data falls outside of the defined sequences. 5.00% ")
    t._compute_seq_nodes = lambda *a, **k: {"nodes": [], "total": 0, "selected": 0,
                                            "extra": 0, "leftout": 20}
    with pytest.warns(UserWarning, match=r"0\.00% of the included"):
        t.compute_seq_nodes([], (None, None), (False, False), 0.75, "fit")


def test_sequence_order_checks():
    t = seq_tree([1, 2, 3, 4])
    l0, l1 = t.tree[0]
    assert t._check_data_is_sequential([l0, l1]) and t._check_data_is_sequential([l0])
    with pytest.raises(ValueError, match="^Provided data is not sequential for father node 1 on 0 "
                                         r"level\(s\) above the leaf level Coresets\.$"):
        t._check_data_is_sequential([l1, l0])
    t.buffer_node = N([9], node_id="buffer", statistics=stats([0], [1]))
    with pytest.raises(ValueError, match="^Provided data is not sequential between head node 0 "
                                         "on level 0 and head node 0 on level -1$"):
        t._check_tree_is_sequential()


# ---------------------------------------------------------------------------
# Coreset retrieval


def retrieval_tree(**kw):
    dm = Rows(X={k: [k] for k in range(100)}, y={k: k % 2 for k in range(100)}, seq_format="%Y-%m-%d")
    t = five_leaves(dm=dm, **kw)
    return t, dm


def test_retrieval_levels_and_pooling(capsys):
    t, dm = retrieval_tree(buffer_node=N([90, 91], node_id="buffer", n_represents=3))
    r = t.get_coreset()
    assert list(r) == ["ind", "X", "y", "w", "n_represents", "props"]
    assert list(r["ind"]) == [0, 30, 40, 41, 90, 91] and r["n_represents"] == 16 + 4 + 3
    r = t.get_coreset(1, True)
    out = capsys.readouterr().out
    assert "level=1 [heads only] due={(2, 4): 4, (2, -1): 3} (perfectly_balanced=False)" in out
    assert "[heads + level nodes] due={(2, 4): 4, (2, -1): 3, (1, 0): 8, (1, 1): 8}" in out
    assert "------> final coreset size: 8" in out
    assert "---node[2,-1]: n_rep=3 node_pct=0.13043 node_pct_actual=0.25000" in out
    dm.removed.update([0, 10])
    r = t.get_coreset(2)
    assert 0 not in r["ind"] and 10 not in r["ind"] and len(r["w"]) == len(r["ind"]) == 10
    with pytest.warns(UserWarning, match="maximal available level 2$"):
        r5 = t.get_coreset(5)
    assert list(r5["ind"]) == list(r["ind"])


@pytest.mark.parametrize("level, error", [(True, TypeError), (1.0, TypeError), (None, TypeError),
                                          (np.int64(0), TypeError), (-1, ValueError)])
def test_retrieval_refuses_bad_levels(level, error, capsys):
    t, _ = retrieval_tree()
    with pytest.raises(error, match="level"):
        t.get_coreset(level)
    with pytest.raises(TypeError, match="purpose"):
        t.get_coreset(0, purpose=1)
    assert capsys.readouterr().out == ""


def test_empty_tree_returns_an_empty_coreset(capsys):
    for cls in [False, True]:
        r = HandTree([[]], classification=cls).get_coreset()
        assert r["n_represents"] == ({} if cls else 0) and r["ind"].size == 0
    assert capsys.readouterr().out.count("Returning empty coreset") == 2


@pytest.mark.parametrize("seq_from, seq_to, expected", [
    (day(2), day(3), "ok"),
    (day(2), "2024-01-03", "ok"),
    ("2024-01-02", day(3), "ok"),        # each bound converted on its own
    (None, day(3), "ok"),
    (day(2), None, "ok"),
    ("2024-01-03", "2024-01-03", "ok"),
    ("02/01/2024", None, "must both be either datetime or string"),
    ("2024-01-04", "2024-01-02", "must be greater than or equal"),
    (5, None, ""),
])
def test_sequence_bounds(seq_from, seq_to, expected):
    t, _ = retrieval_tree()
    got = []
    t.compute_seq_nodes = lambda due, b, ops, thr, purpose: got.append(b) or []
    if expected == "ok":
        t.get_coreset(seq_from=seq_from, seq_to=seq_to)
        lo, hi = got[0]
        assert all(v is None or isinstance(v, dt.datetime) for v in (lo, hi))
    else:
        with pytest.raises(ValueError) as err:
            t.get_coreset(seq_from=seq_from, seq_to=seq_to)
        assert expected in str(err.value) and (expected or str(err.value) == "")


def test_bounds_without_a_datetime_format_are_dropped():
    t, dm = retrieval_tree()
    dm.data_params_internal.seq_datetime_format = None
    assert list(t.get_coreset(seq_from="x", seq_to=3)["ind"]) == list(t.get_coreset()["ind"])


def test_report_shares_without_rows_are_zero(capsys):
    t, dm = retrieval_tree()
    dm.removed.update(dm.X)  # storage returns nothing any more
    for node in [n for level in t.tree for n in level]:
        node.n_represents = 0
    r = t.get_coreset(0, True)
    out = capsys.readouterr().out
    assert r["ind"].size == 0 and "final coreset size: 0" in out
    assert "n_rep=0 node_pct=0.00000 node_pct_actual=0.00000 (len(c_intersect)=0" in out

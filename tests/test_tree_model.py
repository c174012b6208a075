"""Tree purposes, the node record, represented counts, tree construction,
settings and node addressing."""
import copy
import json
import pickle

import numpy as np
import pytest

from velmora.core.coreset import CoresetDTC, CoresetKMeans, CoresetLG, CoresetReg
from velmora.core.tree.tree import CoresetTree, Node, TreeOptimizedFor


@pytest.mark.parametrize("given, expected", [
    ("training, cleaning", ["training", "cleaning"]),
    ("training,training", ["training", "training"]),
    (["cleaning", "cleaning"], ["cleaning"]),
])
def test_optimized_for_check(given, expected):
    assert TreeOptimizedFor.check(given) == expected


@pytest.mark.parametrize("given, named", [("", ""), ("training;cleaning", "training;cleaning")])
def test_optimized_for_check_refuses(given, named):
    with pytest.raises(ValueError) as e:
        TreeOptimizedFor.check(given)
    assert str(e.value) == "optimized_for must be one of ('training', 'cleaning'), got " + named


def built_kmeans(n=6):
    c = CoresetKMeans()
    X = np.arange(2 * n, dtype=float).reshape(n, 2)
    c.build(X, coreset_size=3)
    return c


def test_node_record():
    ids = {Node([], [], 0, node_id=v).node_id for v in (None, "", 0)}
    assert len(ids) == 3 and all(len(i) == 32 and int(i, 16) >= 0 for i in ids)
    n = Node(np.array([3, 5]), np.array([1.0, 2.0]), [(0, 5), (1, 7)],
             build_indexes=np.arange(4), coreset=built_kmeans())
    assert n.n_represents == {0: 5, 1: 7} and n.n_represents_total == 12 and not n.dirty
    assert str(n) == "Node(len(indexes)=2, len(build_indexes)=4) self.n_represents={0: 5, 1: 7}"
    plain = n.to_dict_lists(allow_pickle=False)
    assert list(plain) == [
        "indexes", "weights", "metadata", "coreset", "dirty", "build_indexes",
        "preprocessed_indexes", "random_sample_indexes", "node_id", "chunk_node_id",
        "coreset_size", "n_represents", "statistics"]
    assert plain["indexes"] == [3, 5] and plain["n_represents"] == [(0, 5), (1, 7)]
    assert plain["statistics"] is None and isinstance(plain["coreset"]["idxs"], list)
    kept = n.to_dict_lists()
    assert kept["indexes"] is n.indexes
    mixed = Node([1], [1.0], {0: 1, "a": 2}, coreset=built_kmeans()).to_dict_lists()
    assert mixed["n_represents"] == [("0", 1), ("a", 2)]
    assert Node([], [], {}).n_represents_total == 0
    with pytest.raises(TypeError):
        Node([1], [1.0])
    assert pickle.loads(pickle.dumps(Node([1], [1.0], 3))).n_represents == 3


def test_represented_counts():
    assert CoresetTree._add_n_represents({0: 2}, {1: 3}) == {0: 2, 1: 3}
    assert CoresetTree._add_n_represents(4, 5) == 9
    assert CoresetTree._add_n_represents({}, {}) == {}
    assert CoresetTree._divide_n_represents(5, 2) == 2.5
    assert CoresetTree._divide_n_represents({0: 4, 1: 1}, 2) == {0: 2.0, 1: 0.5}
    with pytest.raises(TypeError):
        CoresetTree._add_n_represents({0: 1}, 2)
    with pytest.raises(ZeroDivisionError):
        CoresetTree._divide_n_represents(3, 0)
    assert CoresetTree(coreset_cls=CoresetDTC)._init_n_represents() == {}
    assert CoresetTree(coreset_cls=CoresetReg)._init_n_represents() == 0


def test_construction_defaults_and_settings():
    t = CoresetTree(coreset_cls=CoresetDTC)
    assert (t.leaf_factor, t.num_cores, t.optimized_for, t.save_all) == (2, 1, "training", False)
    assert t.is_mutable_coreset_size is True and t.tree == [[]]
    assert t.is_tree_empty() and t.get_max_level() == 0 and t.is_classification
    assert t.buffer_node is None and t._nodes_cache == {} and t.halvessa is None
    assert len(t.tree_id) == 32 and t.fair is None
    params = t.get_params()
    assert list(params)[:2] == ["coreset_size", "chunk_size"]
    t.coreset_size = 150.9
    assert t.coreset_size == t.tree_params.coreset_size == t.sample_params.coreset_size == 150
    t.chunk_size = 1000.0
    assert t.chunk_size == 1000 and t.is_simple_chunk_size
    t.coreset_size = None
    assert t.coreset_size is None
    with pytest.raises(TypeError):
        t.coreset_size = {0: 1}
    with pytest.raises(AttributeError):
        t.leaf_factor = 3
    for stored, seen in [(None, True), (1, True), (False, False)]:
        t.is_mutable_coreset_size = stored
        assert t.is_mutable_coreset_size is seen
    assert pickle.loads(pickle.dumps(t)).tree_id == t.tree_id
    assert copy.deepcopy(t).get_params() == t.get_params()


@pytest.mark.parametrize("kw, name, expected, got", [
    ({"chunk_size": np.int64(5)}, "chunk_size", "int", "numpy.int64"),
    ({"chunk_size": True}, "chunk_size", "int", "bool"),
    ({"chunk_size": 10.0}, "chunk_size", "int", "float"),
    ({"leaf_factor": None}, "leaf_factor", "int", "NoneType"),
    ({"coreset_params": []}, "coreset_params", "dict", "list"),
    ({"sample_all": (1,)}, "sample_all", "list", "tuple"),
    ({"optimized_for": None}, "optimized_for", "str", "NoneType"),
    ({"max_memory_gb": 1.5}, "max_memory_gb", "int", "float"),
])
def test_construction_type_checks(kw, name, expected, got):
    with pytest.raises(TypeError) as e:
        CoresetTree(coreset_cls=CoresetDTC, **kw)
    assert str(e.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


def test_construction_keyword_only_and_classification_rules():
    with pytest.raises(TypeError, match="positional"):
        CoresetTree(CoresetDTC)
    with pytest.raises(ValueError, match="Multi coreset size is allowed for classification tasks only"):
        CoresetTree(coreset_cls=CoresetReg, coreset_size={0: 10})
    with pytest.raises(ValueError, match="`sample_all` is allowed only in classification tasks"):
        CoresetTree(coreset_cls=CoresetReg, sample_all=[])
    t = CoresetTree(coreset_cls=CoresetDTC, coreset_size={0: 10, 1: 20}, sample_all=[1])
    assert t.coreset_size is None and t.class_size == {0: 10, 1: 20}
    assert t.is_mutable_coreset_size is False and isinstance(t.sample_all, np.ndarray)
    assert CoresetTree(coreset_cls=CoresetDTC, sample_all=[]).sample_all == []


@pytest.mark.parametrize("cls, algorithm, optimized_for, solver", [
    (CoresetLG, "unified", "cleaning", True),
    (CoresetLG, "lightweight", "cleaning", False),
    (CoresetDTC, "unified", "training, cleaning", False),
    (type("DTCSubclass", (CoresetDTC,), {}), "unified", "cleaning", True),
    (CoresetReg, "unified", "cleaning", False),
])
def test_cleaning_purpose(cls, algorithm, optimized_for, solver):
    cp = {"algorithm": algorithm}
    t = CoresetTree(coreset_cls=cls, coreset_params=cp, optimized_for=optimized_for)
    assert ("solver" in cp) is solver and cp is t.coreset_params
    assert ("deterministic_size" in t.sample_kwargs) is (optimized_for == "cleaning")
    assert t.is_optimized_for_cleaning is (optimized_for == "cleaning")


def test_node_addressing():
    t = CoresetTree(coreset_cls=CoresetDTC)
    leaves = [Node([i], [1.0], 1) for i in range(4)]
    fathers = [Node([10], [1.0], 2), Node([11], [1.0], 2)]
    root = Node([20], [1.0], 4)
    t.tree = [leaves, fathers, [root]]
    assert t.get_max_level() == 2
    assert t._get_node(0, 0, True) is root
    assert t._get_node(2, 3, True) is leaves[3] and t._get_node(0, 3, False) is leaves[3]
    assert t._get_node(-1, 0, True) is leaves[0]
    assert t._get_node(1, -1, True) is None
    t.buffer_node = Node([99], [1.0], 1, node_id="buffer")
    assert t._get_node(5, -1, False) is t.buffer_node
    with pytest.raises(IndexError):
        t._get_node(0, 1, True)
    with pytest.raises(TypeError, match="Argument 'level'"):
        t._get_node(np.int64(0), 0, True)
    assert CoresetTree._is_buffer_node("buffer") and not CoresetTree._is_buffer_node("x")
    t._reset_tree()
    assert t.tree == [[]] and t.is_tree_empty() and t.buffer_node is not None


def test_statistics_travel_as_json_not_pickle():
    import pandas as pd
    stats = pd.DataFrame({"seq": pd.to_datetime(["2021-01-01", "2021-02-01"]), "count": [3, 4]})
    n = Node([1], [1.0], 7, build_indexes=[1], coreset=built_kmeans(), statistics=stats)
    raw = n.to_dict_lists()["statistics"]
    assert isinstance(raw, bytes) and raw.lstrip().startswith(b"{")
    form = {"data": {0: [n.to_dict_lists()]}, "meta": {"indexes_dtype": "<i8", "weights_dtype": "<f8"}}
    t = CoresetTree(coreset_cls=CoresetKMeans, coreset_params={"k": 2}, tree_data=form)
    back = t.tree[0][0].statistics
    pd.testing.assert_frame_equal(back, stats)
    assert t.seen_cleaning_samples.dtype == np.int64 and t.seen_cleaning_samples.size == 0
    with pytest.raises(TypeError, match="Argument 'data'"):
        t._load_tree_data([])


META = {"indexes_dtype": "<i8", "weights_dtype": "<f8"}


def level_form(keys, node_changes=None):
    """One node per level key; node i (of the i-th key given) is named n<i>."""
    node_changes = node_changes or {}
    data = {}
    for i, k in enumerate(keys):
        d = Node([i, i + 100], [1.0, 2.0], 2, build_indexes=[i, i + 100], node_id=f"n{i}",
                 coreset=built_kmeans()).to_dict_lists(False)
        d.update(node_changes.get(i, {}))
        data[k] = [d]
    return {"data": data, "meta": dict(META)}


@pytest.mark.parametrize("keys, order", [
    ([0, 1, 2], [0, 1, 2]),
    ([5, 2], [1, 0]),                                  # keys 2 and 5 become levels 0 and 1
    (["1", "0"], [1, 0]),                              # text keys, as JSON writes them
    ([str(k) for k in range(12)], list(range(12))),   # "10" comes after "9"
    ([10, 9, 100], [1, 0, 2]),
])
def test_level_keys_keep_only_their_order(keys, order):
    form = json.loads(json.dumps(level_form(keys))) if isinstance(keys[0], str) else level_form(keys)
    t = CoresetTree(coreset_cls=CoresetKMeans, coreset_params={"k": 2}, tree_data=form)
    assert [[n.node_id for n in lvl] for lvl in t.tree] == [[f"n{i}"] for i in order]
    assert t.tree[0][0].indexes.dtype == np.int64 and t.tree[0][0].weights.dtype == np.float64


@pytest.mark.parametrize("form, key", [
    ({"data": {}}, "meta"),
    ({"meta": dict(META)}, "data"),
    ({"data": {}, "meta": {"indexes_dtype": "<i8"}}, "weights_dtype"),
    ({"data": {}, "meta": {"weights_dtype": "<f8"}}, "indexes_dtype"),
])
def test_missing_form_entries_are_key_errors(form, key):
    t = CoresetTree(coreset_cls=CoresetKMeans, coreset_params={"k": 2})
    with pytest.raises(KeyError, match=key):
        t._load_tree_data(form)


@pytest.mark.parametrize("change, words", [
    ({"n_represents": -3}, ["node 0 of level 1", "n_represents"]),
    ({"n_represents": [[0, 2], [1, float("inf")]]}, ["node 0 of level 1", "n_represents"]),
    ({"weights": [1.0, float("nan")]}, ["node 0 of level 1", "weights"]),
    ({"weights": [1.0, -2.0]}, ["node 0 of level 1", "weights"]),
    ({"weights": [1.0]}, ["node 0 of level 1", "differ in length"]),
])
def test_broken_nodes_are_refused_naming_the_node(change, words):
    t = CoresetTree(coreset_cls=CoresetKMeans, coreset_params={"k": 2}, tree_data=level_form([2, 5]))
    before = t.tree
    # key 2 is level 0, key 5 (the first node given) level 1
    with pytest.raises(ValueError) as e:
        t._load_tree_data(level_form([5, 2], {0: change}))
    assert all(w in str(e.value) for w in words), str(e.value)
    assert t.tree is before
    # an index numpy cannot hold keeps numpy's error type and names the node
    with pytest.raises(OverflowError, match="node 0 of level 0: indexes"):
        t._load_tree_data(level_form([0], {0: {"indexes": [10**30, 1]}}))

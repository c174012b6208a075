"""Single steps of the tree build: coreset sizes, node sampling, the
node-data cache, sizes recomputed from the data, stored-row access and the
build statistics."""
import inspect
import warnings

import numpy as np
import pytest
import scipy.sparse

import velmora.utils
from velmora.core.coreset import CoresetDTC, CoresetReg, CoresetUniform
from velmora.core.tree.halvessa import ChunkLayer
from velmora.core.tree.tree import CoresetTree, Node
from velmora.data.common import Dataset, DataParams
from velmora.data.hdf5 import DataManagerHDF5

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")


def manager(tmp_path, X, y, **params):
    dm = DataManagerHDF5(working_directory=str(tmp_path))
    if params:
        dm.data_params = DataParams(**params)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        dm.init_from_dataset(None, X, y, None)
    dm.set_cat_encoding_method(True)
    dm.verbose = 0
    return dm, dm.preprocess_dataset(Dataset(dm.gen_indices(X), X, y))


@pytest.fixture
def cls_data(tmp_path):
    rng = np.random.default_rng(1)
    X = rng.random((250, 3))
    y = (X[:, 0] > 0.7).astype(int)
    dm, data = manager(tmp_path, X, y)
    yield dm, data
    dm.close()


@pytest.mark.parametrize("size, n, expected", [
    (0.1, 1000, 100), (0.9, 1000, 600), (1000, 1000, 600), (100, 1000, 100), (None, 1000, None), (0.5, 1, 0)])
def test_compose_coreset_size(size, n, expected):
    assert CoresetTree._compose_coreset_size(size, n) == expected


@pytest.mark.parametrize("size", [{0: 1}, "10"])
def test_compose_coreset_size_refuses(size):
    with pytest.raises(ValueError, match="Invalid coreset size: "):
        CoresetTree._compose_coreset_size(size, 100)


def tree_for(dm, cls=CoresetDTC, **kw):
    kw.setdefault("chunk_size", 1000)
    kw.setdefault("coreset_size", 100)
    t = CoresetTree(coreset_cls=cls, coreset_params={"random_state": 2}, data_manager=dm, **kw)
    t.halvessa = t._init_chunks_layer()
    return t


def test_buffer_reduction(cls_data, monkeypatch):
    dm, data = cls_data
    seen = []
    real = CoresetDTC.build

    def spy(self, **kw):
        seen.append(kw["coreset_size"])
        return real(self, **kw)
    monkeypatch.setattr(CoresetDTC, "build", spy)
    empty = tree_for(dm)
    empty._build_coreset(data.X, data.y, is_buffer=True)
    grown = tree_for(dm)
    grown.tree = [[Node([1], [1.0], 1)]]
    grown._build_coreset(data.X, data.y, is_buffer=True)
    grown._build_coreset(data.X, data.y, is_leaf=True)
    listed = tree_for(dm, sample_all=[1])
    listed.tree = [[Node([1], [1.0], 1)]]
    listed._build_coreset(data.X, data.y, is_buffer=True)
    assert seen == [100, 25, 100, max(25, int((data.y == 1).sum()))]


def test_map_to_original_indexes():
    class C:
        idxs = np.array([0, 3])

    class P:
        removed_rows = np.array([2, 5])
    assert CoresetTree._map_to_original_indexes(C, P, np.zeros((10, 2))).tolist() == [0, 4]
    P.removed_rows = None
    assert CoresetTree._map_to_original_indexes(C, P, np.zeros((10, 2))).tolist() == [0, 3]


@pytest.mark.parametrize("removed, idxs", [
    ([2, 5], [0, 3, 7]),
    ([], [9, 0, 0]),          # nothing removed, repeated picks
    ([9, 0], [-1, 0]),        # negative picks count from the end
    ([-1], [0, 8]),           # a negative removal drops the last row
    ([3], [9]),               # a pick past the kept rows fails as numpy does
    ([12], [0]),              # so does a removal past the block
])
def test_map_to_original_matches_numpy(removed, idxs):
    C = type("C", (), {"idxs": np.array(idxs)})
    P = type("P", (), {"removed_rows": np.array(removed, dtype=np.int64)})
    keep = np.ones(10, bool)
    try:
        if removed:
            keep[np.asarray(removed)] = False
        want = np.flatnonzero(keep)[np.asarray(idxs)]
    except IndexError:
        with pytest.raises(IndexError):
            CoresetTree._map_to_original_indexes(C, P, np.zeros((10, 2)))
        return
    got = CoresetTree._map_to_original_indexes(C, P, np.zeros((10, 2)))
    assert got.dtype == want.dtype and got.tolist() == want.tolist()


@pytest.mark.parametrize("X", [
    np.arange(24.0).reshape(6, 4),
    np.arange(24, dtype=np.float32).reshape(6, 4)[:, ::2],      # strided view
    np.asfortranarray(np.arange(24).reshape(6, 4)),
    np.arange(6, dtype=">f8"),                                   # big-endian
    np.array([["a", 1], ["b", 2], ["c", 3], ["d", 4], ["e", 5], ["f", 6]], dtype=object),
    np.zeros((6, 0)),
    np.ma.masked_array(np.arange(12.0).reshape(6, 2), mask=np.arange(12).reshape(6, 2) % 5 == 0),
])
@pytest.mark.parametrize("rows", [[4, 0, 4], [-1, 2], []])
def test_node_data_cache_rows_match_numpy(X, rows):
    t = CoresetTree(coreset_cls=CoresetDTC)
    rows = np.array(rows, dtype=np.int64)
    ind = np.arange(100, 106)
    t._add_node_data_to_cache("a", rows, X, ind % 2, np.ones(len(rows)), ind, None)
    e = t._get_node_data_from_cache("a", remove=False)
    for got, want in ((e.X, X[rows]), (e.ind, ind[rows]), (e.y, (ind % 2)[rows])):
        assert type(got) is type(want) and got.dtype == want.dtype and got.shape == want.shape
        assert got.flags.c_contiguous and np.array_equal(got, want)
    if np.ma.isMaskedArray(X):
        assert np.array_equal(e.X.mask, X[rows].mask)


def test_node_sampling_of_a_leaf(cls_data):
    dm, data = cls_data
    t = tree_for(dm, chunk_size=300, coreset_size=20)
    leaf = t._coreset_it(data.ind, data.X, data.y, is_leaf=True, chunk_node_id="c", coreset_size=20)
    assert set(leaf.indexes) <= set(data.ind) and len(leaf.indexes) == len(leaf.weights)
    np.testing.assert_array_equal(leaf.build_indexes, leaf.indexes)
    np.testing.assert_array_equal(leaf.preprocessed_indexes, np.unique(leaf.indexes))
    assert leaf.n_represents == {0: int((data.y == 0).sum()), 1: int((data.y == 1).sum())}
    assert leaf.coreset_size == 20 and leaf.model is None and leaf.model_err is None
    assert t._removed_features[leaf.node_id] == []
    entry = t._get_node_data_from_cache(leaf.node_id, remove=False)
    np.testing.assert_array_equal(entry.ind, leaf.indexes)
    np.testing.assert_array_equal(entry.w, leaf.weights)
    buf = t._coreset_it(data.ind, data.X, data.y, is_leaf=True, is_buffer=True, node_id="buffer",
                        chunk_node_id="buffer")
    assert buf.build_indexes is data.ind and buf.coreset.safe_mode
    empty = t._coreset_it(data.ind[:0], data.X[:0], data.y[:0], node_id="e")
    assert empty.indexes.size == 0 and empty.n_represents == {} and "e" not in t._removed_features


def test_node_model_training(cls_data):
    dm, data = cls_data

    def train(X, y, w, depth=1):
        if depth > 5:
            raise ValueError("too deep")
        return ("model", len(X), depth)
    t = tree_for(dm, model_train_function=train, model_train_function_params={"depth": 2})
    n = t._coreset_it(data.ind, data.X, data.y, is_leaf=True, coreset_size=10)
    assert n.model[0] == "model" and n.model[1] == len(n.indexes) and n.model[2] == 2
    bad = tree_for(dm, model_train_function=train, model_train_function_params={"depth": 9})
    n = bad._coreset_it(data.ind, data.X, data.y, is_leaf=True, coreset_size=10)
    assert n.model is None and n.model_err == "too deep"


def test_cleaning_tree_weights_are_ones(cls_data):
    dm, data = cls_data
    t = tree_for(dm, optimized_for="cleaning", coreset_size=15)
    n = t._coreset_it(data.ind, data.X, data.y, is_leaf=True, coreset_size=15)
    assert np.all(n.weights == 1.0)


def test_sparse_preprocessing_is_densified_for_dense_only_classes(tmp_path):
    rng = np.random.default_rng(0)
    X = np.empty((400, 2), dtype=object)
    X[:, 0] = [f"c{i % 300}" for i in range(400)]
    X[:, 1] = rng.random(400)
    y = rng.random(400)
    dm, data = manager(tmp_path, X, y, is_classification=False, ohe_max_categories=1000)
    for cls in (CoresetReg, CoresetUniform):
        t = tree_for(dm, cls, coreset_size=20, chunk_size=400)
        node = t._coreset_it(data.ind, data.X, data.y, is_leaf=True, coreset_size=20)
        assert 0 < len(node.indexes) <= 20 and node.n_represents == 400
    # The tree asks the class, so a subclass inherits the answer and a class
    # of the caller's own can give its own.
    from velmora.core.coreset import CoresetDTR
    seen = []

    class Recording(CoresetDTR):
        def build(self, X, *args, **kwargs):
            seen.append((type(self)._dense_features_only, scipy.sparse.issparse(X)))
            return super().build(X, *args, **kwargs)

    class DenseRecording(Recording):
        _dense_features_only = True

    for cls in (Recording, DenseRecording):
        t = tree_for(dm, cls, coreset_size=20, chunk_size=400)
        t._coreset_it(data.ind, data.X, data.y, is_leaf=True, coreset_size=20)
    assert seen == [(False, True), (True, False)]
    dm.close()


def test_node_data_cache():
    t = CoresetTree(coreset_cls=CoresetDTC)
    X = np.arange(6.0).reshape(3, 2)
    t._add_node_data_to_cache("a", np.array([0, 2]), X, np.array([5, 6, 7]), np.array([0.5, 2.0]),
                              np.array([10, 11, 12]), None)
    entry = t._get_node_data_from_cache("a", remove=False)
    assert entry.ind.tolist() == [10, 12] and entry.X.tolist() == [[0, 1], [4, 5]]
    assert entry.y.tolist() == [5, 7] and entry.w.tolist() == [0.5, 2.0] and entry.props is None
    t._add_node_data_to_cache("a", np.array([1]), X, None, np.array([1.0]), np.array([10, 11, 12]), None)
    assert t._get_node_data_from_cache("a").ind.tolist() == [11]
    assert t._get_node_data_from_cache("a") is None and t._get_node_data_from_cache("zz") is None
    t._remove_node_data_from_cache("zz")
    t._add_node_data_to_cache("b", np.array([0]), X, None, np.array([1.0]), np.array([1, 2, 3]), None)
    t._clear_node_data_cache()
    assert t._nodes_cache == {}


def test_father_from_storage_and_cache(cls_data):
    dm, data = cls_data
    t = tree_for(dm, chunk_size=125, coreset_size=20)
    halves = [slice(0, 125), slice(125, 250)]
    sons = []
    for h in halves:
        son = t._coreset_it(data.ind[h], data.X[h], data.y[h], is_leaf=True, chunk_node_id="c",
                            coreset_size=[100, 101][len(sons)])
        dm.save_selected_samples(Dataset(data.ind[h], data.X[h], data.y[h]), son.indexes,
                                 node_id=f"s{len(sons)}")
        sons.append(son)
    t.tree = [sons, []]
    cached = t._get_node_data_from_cache(sons[0].node_id, remove=False)
    t._remove_node_data_from_cache(sons[1].node_id)  # read back from storage
    reads = []
    real = type(t)._get_by_index
    type(t)._get_by_index = lambda self, ind, *a, **k: reads.append(np.asarray(ind).tolist()) or real(
        self, ind, *a, **k)
    try:
        father = t._create_father_node(1, 0)
    finally:
        type(t)._get_by_index = real
    assert father.n_represents_total == 250 and father.coreset_size == 100
    # the cached son's rows first, then the rows read for the other son
    assert reads == [sons[1].indexes.tolist()]
    assert father.build_indexes.tolist() == cached.ind.tolist() + sons[1].indexes.tolist()
    # the sons' entries are taken out, the father's is in
    assert t._get_node_data_from_cache(sons[0].node_id, remove=False) is None
    assert set(father.indexes) <= set(sons[0].indexes) | set(sons[1].indexes)
    assert t._get_node_data_from_cache(father.node_id, remove=False) is not None
    sons[1].coreset_size = None
    assert t._create_father_node(1, 0).coreset_size is None
    with pytest.raises(AssertionError, match="Leaf level has no sons"):
        t._all_my_sons(0, 0)


def test_update_build_params(cls_data):
    dm, _ = cls_data
    per_class = tree_for(dm, coreset_size={0: 5, 1: 5}, chunk_size=None)
    per_class.update_build_params()
    assert per_class.chunk_size is None and per_class.coreset_size is None
    t = tree_for(dm, coreset_size=None, chunk_size=None, max_memory_gb=1)
    t.update_build_params()
    assert t.is_simple_chunk_size or t.chunk_size == -1
    multi = CoresetTree(coreset_cls=CoresetDTC, data_manager=dm, is_multitree=True, chunk_size=None)
    multi.halvessa = ChunkLayer(dm, chunk_size=77, parent=multi)
    multi._update_chunks_params(500, 40)
    assert multi.chunk_size == 500 and multi.halvessa.chunk_size == 77
    assert multi.coreset_size == 40 and multi.is_mutable_coreset_size is False
    multi._update_chunks_params(600, 50)
    assert multi.chunk_size == 600 and multi.coreset_size == 40


def test_get_by_index_aligns_extra_arrays(cls_data):
    dm, data = cls_data
    dm.save_selected_samples(data, None, node_id="all")
    t = tree_for(dm)
    ind = np.array([data.ind[3], 10**9, data.ind[1]])
    ds, w = t.get_by_index(ind, np.array([3.0, 9.0, 1.0]))
    assert ds.ind.tolist() == [data.ind[3], data.ind[1]] and w.tolist() == [3.0, 1.0]
    assert isinstance(t._get_by_index(ind), Dataset)


def test_get_by_index_signature_and_call_errors(cls_data):
    dm, _ = cls_data
    t = tree_for(dm)
    sig = inspect.signature(CoresetTree.get_by_index)
    bare = sig.replace(parameters=[p.replace(annotation=p.empty) for p in sig.parameters.values()],
                       return_annotation=sig.empty)
    assert str(bare) == "(self, ind, *arrays, with_props=False, with_removed=False)"
    with pytest.raises(TypeError, match=r"^CoresetTree\.get_by_index\(\) missing 1 required "
                                        r"positional argument: 'ind'$"):
        t.get_by_index()
    with pytest.raises(TypeError, match=r"^CoresetTree\.get_by_index\(\) got an unexpected "
                                        r"keyword argument 'as_df'$"):
        t.get_by_index(np.array([1]), as_df=True)


def test_finish_build_records_statistics(cls_data):
    dm, _ = cls_data
    velmora.utils.clear_telemetry()
    t = tree_for(dm)
    t.tree = [[Node([1], [1.0], {0: 1, 1: 1}), Node([2], [1.0], {1: 2})]]
    t.buffer_node = Node([3], [1.0], {0: 0, 2: 1}, node_id="buffer")
    t._removed_features = {"a": [0, 1], "b": [0]}
    params = {"chunk_size": 5}
    t.finish_build(params)
    got = velmora.utils.get_telemetry_attributes()
    assert got["tree._build.number_of_leaf_nodes"] == 2 and params["coreset_size"] == 100
    assert got["tree._build.missing_removed_features_prints"] == (
        "Feature removal stats:\nFeature '0' has been dropped in 100.00% of nodes\n"
        "Feature '1' has been dropped in 50.00% of nodes\n")
    assert got["tree._build.n_represents_percent"] == "{'0': 0.2000, '1': 0.6000, '2': 0.2000}"
    assert got["tree._build.tree_build_params"] == str(params)
    with pytest.raises(TypeError):
        t.finish_build({}, missing_removed_stats=None)
    velmora.utils.clear_telemetry()
    t.tree[0][1].n_represents = {"x": 1}  # labels of mixed kinds still give a text
    t.buffer_node = None
    t.finish_build(None)
    assert velmora.utils.get_telemetry_attributes()["tree._build.n_represents_percent"] == (
        "{'0': 0.3333, '1': 0.3333, 'x': 0.3333}")

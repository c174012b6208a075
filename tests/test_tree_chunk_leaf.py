"""A leaf sampled from its chunk's record equals the leaf sampled by a fresh
coreset restored from the record's dictionary form: same rows, weights,
represented counts and coreset state (random state included), for clean rows,
rows with missing cells and rows with a categorical feature, leaves and the
buffer node, and a coreset class whose sensitivity draws from its own
generator."""
import dataclasses
import warnings

import numpy as np
import pytest

from velmora.core.coreset import CoresetDTC, CoresetDTR, CoresetKMeans, CoresetLG, CoresetSVM
from velmora.core.tree.halvessa import ChunkNode
from velmora.core.tree.tree import CoresetTree
from velmora.data.common import Dataset
from velmora.data.hdf5 import DataManagerHDF5

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")


def chunk_rows(directory, rows, target):
    rng = np.random.default_rng(3)
    X = rng.random((80, 3))
    y = {"classes": rng.integers(0, 2, 80), "values": rng.random(80), None: None}[target]
    dm = DataManagerHDF5(working_directory=directory)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        dm.init_from_dataset(None, X[:5], None if y is None else y[:5], None)
    dm.set_cat_encoding_method(True)
    dm.verbose = 0
    if rows == "categorical":
        X[:, 2] = rng.integers(0, 4, 80)
    data = dm.preprocess_dataset(Dataset(dm.gen_indices(X), X, y))
    if rows == "categorical":
        dm.data_params_internal.categorical_features_ = [2]
    if rows == "missing":
        data.X[[3, 9], [1, 0]] = np.nan
    return dm, data


def small_tree(cls, params, dm):
    tree = CoresetTree(coreset_cls=cls, coreset_params=dict(params), data_manager=dm, chunk_size=80,
                       coreset_size=12)
    tree.halvessa = tree._init_chunks_layer()
    return tree


@pytest.mark.parametrize("rows", ["clean", "missing", "categorical"])
@pytest.mark.parametrize("cls, params, target", [
    (CoresetDTC, {"random_state": 2}, "classes"),
    (CoresetDTR, {"random_state": 2}, "values"),
    (CoresetKMeans, {"random_state": 2, "k": 3}, None),
    (CoresetSVM, {"random_state": 2, "algorithm": "kmeans"}, "classes"),
])
def test_leaf_from_the_chunk_record_equals_a_restored_coreset(tmp_path, cls, params, target, rows):
    for node_id in (None, "buffer"):
        dm, data = chunk_rows(str(tmp_path / str(node_id)), rows, target)
        tree = small_tree(cls, params, dm)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            chunk = ChunkNode(data, tree.halvessa.chunk_corset_params, node_id=node_id, data_manager=dm).build()
            record = chunk.coresets[0]
            restored = dataclasses.replace(record, coreset=record.coreset)
            want = tree._create_leaf_node(dataset=chunk.dset, coreset=restored, node_id=node_id,
                                          chunk_node_id=chunk.node_id)
            got = tree._create_leaf_node(dataset=chunk.dset, coreset=record, node_id=node_id,
                                         chunk_node_id=chunk.node_id)
        assert got.indexes.tolist() == want.indexes.tolist(), node_id
        np.testing.assert_array_equal(got.weights, want.weights)
        assert got.n_represents == want.n_represents
        assert got.build_indexes.tolist() == want.build_indexes.tolist()
        assert got.preprocessed_indexes.tolist() == want.preprocessed_indexes.tolist()
        assert tree._removed_features[got.node_id] == tree._removed_features[want.node_id]
        assert got.coreset.to_dict(to_list=True) == want.coreset.to_dict(to_list=True)
        dm.close()


@pytest.mark.parametrize("cls, params, target", [
    (CoresetDTC, {"random_state": 2}, "classes"),
    (CoresetDTC, {"random_state": 2, "algorithm": "lightweight"}, "classes"),
    (CoresetLG, {"random_state": 2}, "classes"),
    (CoresetDTR, {"random_state": 2}, "values"),
])
def test_leaf_of_a_deferred_chunk_equals_one_of_a_computing_chunk(tmp_path, cls, params, target):
    # A chunk of a tree's build leaves the sensitivities to its leaf's build
    # (one native step where the class offers it): the leaf is the one a
    # chunk that computed them gives, node record and coreset state alike.
    for node_id in (None, "buffer"):
        dm, data = chunk_rows(str(tmp_path / str(node_id)), "clean", target)
        tree = small_tree(cls, params, dm)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            computing = ChunkNode(data, tree.halvessa.chunk_corset_params, node_id=node_id, data_manager=dm).build()
            deferred = tree.halvessa._create_node(data, node_id=node_id)
            want = tree._create_leaf_node(dataset=computing.dset, coreset=computing.coresets[0], node_id=node_id,
                                          chunk_node_id=computing.node_id)
            got = tree._create_leaf_node(dataset=deferred.dset, coreset=deferred.coresets[0], node_id=node_id,
                                         chunk_node_id=deferred.node_id)
        assert got.indexes.tolist() == want.indexes.tolist(), node_id
        np.testing.assert_array_equal(got.weights, want.weights)
        assert got.n_represents == want.n_represents
        np.testing.assert_array_equal(got.coreset.sensitivities, want.coreset.sensitivities)
        g, w = got.coreset.to_dict(to_list=True), want.coreset.to_dict(to_list=True)
        # The one-step build records the sensitivity's own keywords, as a
        # father's build always did.
        g.pop("sensitivity_kwargs", None), w.pop("sensitivity_kwargs", None)
        assert g == w
        dm.close()


@pytest.mark.parametrize("n_jobs", [None, 3])
def test_clean_rows_build_the_same_tree_with_deferred_sensitivities(tmp_path, monkeypatch, n_jobs):
    from velmora.core.tree.halvessa import ChunkLayer
    rng = np.random.default_rng(5)
    X, y = rng.random((1000, 4)), rng.integers(0, 3, 1000)

    def build(directory):
        dm = DataManagerHDF5(working_directory=directory)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            dm.init_from_dataset(None, X[:5], y[:5], None)
        dm.set_cat_encoding_method(True)
        dm.verbose = 0
        dm.n_jobs = n_jobs
        tree = CoresetTree(coreset_cls=CoresetDTC, coreset_params={"random_state": 4}, data_manager=dm,
                           chunk_size=120, coreset_size=30)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            tree.build([dm.preprocess_dataset(Dataset(dm.gen_indices(X), X, y))])
        nodes = [(n.indexes.tolist(), n.weights.tolist(), n.n_represents)
                 for level in tree.tree for n in level if n is not None]
        buffer = tree.buffer_node
        nodes.append(None if buffer is None else (buffer.indexes.tolist(), buffer.weights.tolist()))
        dm.close()
        return nodes

    got = build(str(tmp_path / "deferred"))
    monkeypatch.setattr(ChunkLayer, "_defer_sensitivities", False)
    assert got == build(str(tmp_path / "computed"))


@pytest.mark.parametrize("args, kwargs, text", [
    ((), {}, "ChunkSensitivities(coreset=None, params=None, removed_rows=None, no_features=None)"),
    (({"a": 1}, None, [2], 3), {}, "ChunkSensitivities(coreset={'a': 1}, params=None, removed_rows=[2], "
                                   "no_features=3)"),
    ((), {"no_features": 4, "coreset": {}}, "ChunkSensitivities(coreset={}, params=None, removed_rows=None, "
                                            "no_features=4)"),
])
def test_chunk_record_fields_text_and_equality(args, kwargs, text):
    from velmora.core.tree.halvessa import ChunkSensitivities
    rec = ChunkSensitivities(*args, **kwargs)
    assert [f.name for f in dataclasses.fields(rec)] == ["coreset", "params", "removed_rows", "no_features"]
    assert repr(rec) == text
    assert rec == ChunkSensitivities(*args, **kwargs)
    other = dataclasses.replace(rec, no_features=99)
    assert other != rec
    rec.coreset = {"b": 2}
    assert rec.coreset == {"b": 2}


@pytest.mark.parametrize("rows", ["clean", "missing"])
@pytest.mark.parametrize("cls, params, target", [
    (CoresetDTC, {"random_state": 2}, "classes"),  # sensitivities left to the leaf where rows are clean
    (CoresetKMeans, {"random_state": 2, "k": 3}, None),
])
def test_chunk_record_coreset_reads_as_the_dictionary_form(tmp_path, cls, params, target, rows):
    # What a caller sees of a record a tree's chunk made: the four fields,
    # `coreset` the dictionary form of a coreset whose sensitivities were
    # computed on the preprocessed chunk, equal to a record holding that
    # dictionary, whatever the leaf took on the side.
    from velmora.core.tree.halvessa import ChunkSensitivities
    dm, data = chunk_rows(str(tmp_path), rows, target)
    tree = small_tree(cls, params, dm)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        node = tree.halvessa._create_node(data)
        leaf = tree._create_leaf_node(dataset=node.dset, coreset=node.coresets[0], chunk_node_id=node.node_id)
        rec = node.coresets[0]
        fresh = cls(**params)
        X = node.dset.X
        if rows == "missing":
            X = np.where(np.isnan(X), np.nanmean(X, axis=0), X)  # the processor's fill of these cells
        fresh.compute_sensitivities(X=X, y=node.dset.y)
        want = fresh.to_dict(with_important=True, use_keep_selected_only=False)
    assert isinstance(rec.coreset, dict)
    np.testing.assert_allclose(rec.coreset["sensitivities"], want["sensitivities"], rtol=1e-12)
    assert len(rec.coreset["sensitivities"]) == len(node.dset.ind) and len(leaf.indexes) > 0
    assert rec == ChunkSensitivities(rec.coreset, rec.params, rec.removed_rows, rec.no_features)
    assert repr(rec).startswith("ChunkSensitivities(coreset={") and "_chunk" not in repr(rec)
    dm.close()

"""A stand-in for the build side of `CoresetTree`, for unit tests of single
presentation and cleaning steps.

`TreeDouble` subclasses the real `CoresetTree` and supplies only the state and
the few addressing members those steps read (levels, buffer node, chunk layer,
settings, `_get_node`, `get_children`, `_build_coreset`); the steps themselves
are the real ones. Trees built by the real build are tested in the end-to-end
tests. Tests import it by name (conftest.py puts this directory on the path).
"""

import numpy as np

from velmora.core.tree.tree import CoresetTree


class FakeCoreset:
    """Node coreset: the node's targets; scoring coreset: X[:, 0] as sensitivity."""

    def __init__(self, y=None):
        self._y = None if y is None else np.asarray(y)
        self.idxs = np.array([], dtype=int)
        self.calls = []

    def get_y_decoded_selected(self):
        return self._y

    # Scoring side: rows ranked by their first feature, descending.
    def fit(self, X, y, coreset_size=None, removed=None):
        X = np.asarray(X, dtype=float)
        keep = np.ones(len(X), bool)
        if removed is not None:
            keep[removed] = False
        self.X = X[keep]
        self.y = None if y is None or len(y) == 0 else np.asarray(y)[keep]
        self.sens = self.X[:, 0].copy()
        order = np.argsort(-self.sens, kind="stable")
        self.idxs = order if coreset_size is None else order[:coreset_size]
        return self

    def get_sensitivities_selected(self):
        return self.sens[self.idxs]

    def get_cleaning_samples(self, size=None, class_size=None, sample_all=None):
        self.calls.append({"size": size, "class_size": class_size, "sample_all": sample_all})
        order = np.argsort(-self.sens, kind="stable")
        if size is not None:
            pos = order[:size]
        else:
            picked = []
            for c, k in (class_size or {}).items():
                picked.extend([p for p in order if self.y[p] == c][:k])
            for c in sample_all or []:
                picked.extend([p for p in order if self.y[p] == c])
            pos = np.array(sorted(set(picked), key=lambda p: (-self.sens[p], p)), dtype=int)
        return pos, self.sens[pos]


class FakeNode:
    def __init__(self, indexes, n_represents, y=None, model=None, model_err=None,
                 build_indexes=None, metadata=None, random_sample_indexes=None):
        self.indexes = np.asarray(indexes)
        self.weights = np.ones(len(self.indexes))
        self.n_represents = n_represents
        self.coreset = FakeCoreset(y)
        self.model = model
        self.model_err = model_err
        self.build_indexes = build_indexes
        self.metadata = metadata
        self.random_sample_indexes = random_sample_indexes


class FakeBuffer(tuple):
    """The chunk layer's buffer record: (ind, X, y, props) with `props` by name."""

    def __new__(cls, ind, X, y=None, props=None):
        return super().__new__(cls, (ind, X, y, props))

    @property
    def props(self):
        return self[3]


class FakeChunkLayer:
    def __init__(self, buffer=None):
        self._buffer = buffer

    def has_buffer(self):
        return self._buffer is not None and len(self._buffer[0]) > 0

    def get_buffer(self):
        return self._buffer


class FakeCoresetCls:
    pass


def stored(name):
    """A read-only setting of a stand-in tree, kept in the attribute `name`."""
    return property(lambda self: getattr(self, name))


class HandLevels:
    """Node addressing of a stand-in tree over its plain `tree` levels (leaves
    first) and `buffer_node` (any negative index)."""

    def _get_node(self, level, index, root_zero):
        if index < 0:
            return self.buffer_node
        levels = self.tree[::-1] if root_zero else self.tree
        return levels[level][index]


class TreeDouble(HandLevels, CoresetTree):
    def __init__(self, levels, leaf_factor=2, buffer_node=None, halvessa=None,
                 classification=False, model_train_function=None, coreset_size=100,
                 chunk_size=1000, optimized_for="training", class_size=None, data=None,
                 removed_rows=None):
        self.tree = levels
        self.buffer_node = buffer_node
        self.halvessa = halvessa
        self._leaf_factor = leaf_factor
        self._is_classification = classification
        self._model_train_function = model_train_function
        self._coreset_size = coreset_size
        self._chunk_size = chunk_size
        self._optimized_for = optimized_for
        self._sample_kwargs = {} if class_size is None else {"class_size": class_size}
        self._is_multi_coreset_size = class_size is not None
        self.coreset_cls = FakeCoresetCls
        self.seen_cleaning_samples = np.array([])
        self.data = data or {}  # index -> (x row, y, props row)
        self.removed_rows = removed_rows
        self.built = []

    leaf_factor = stored("_leaf_factor")
    is_classification = stored("_is_classification")
    model_train_function = stored("_model_train_function")
    coreset_size = stored("_coreset_size")
    chunk_size = stored("_chunk_size")
    optimized_for = stored("_optimized_for")
    sample_kwargs = stored("_sample_kwargs")
    buffer = property(lambda self: self.halvessa.get_buffer())
    n_features = property(lambda self: 2)
    coreset_params = None

    def _get_or_create_buffer_node(self):
        return self.buffer_node

    def get_children(self, level, node_idx, root_zero=False):
        levels = self.tree[::-1] if root_zero else self.tree
        if root_zero:
            if level == len(levels) - 1:
                return []
            c = level + 1
        else:
            if level == 0:
                return []
            c = level - 1
        s = node_idx * self.leaf_factor
        return list(levels[c][s:s + self.leaf_factor])

    def get_by_index(self, ind, *, with_props=False, with_removed=False):
        from velmora.data.common import Dataset
        ind = np.array([i for i in ind if i in self.data])
        X = np.array([self.data[i][0] for i in ind])
        y = np.array([self.data[i][1] for i in ind])
        props = np.array([self.data[i][2] for i in ind]) if with_props else None
        return Dataset(ind=ind, X=X, y=y, props=props)

    def _get_by_index(self, ind, *arrays, with_props=False, with_removed=False):
        return self.get_by_index(ind, with_props=with_props, with_removed=with_removed)

    def _build_coreset(self, X, y, w=None, new_state=None, coreset_size=None, **kwargs):
        removed = self.removed_rows
        coreset = FakeCoreset().fit(X, y, coreset_size=coreset_size, removed=removed)
        self.built.append({"n": len(X), "coreset_size": coreset_size, "coreset": coreset})
        return coreset, len(X), [], removed, coreset.idxs


def build_levels(leaf_nodes, leaf_factor=2, father=None):
    """Levels over the given leaves, fathers only for complete groups."""
    levels = [list(leaf_nodes)]
    while len(levels[-1]) >= leaf_factor:
        below = levels[-1]
        n = len(below) // leaf_factor
        levels.append([father(below[i * leaf_factor:(i + 1) * leaf_factor]) for i in range(n)])
    return levels


def numbered_tree(n_leaves, leaf_factor=2, rows_per_leaf=2, **kwargs):
    """A regression tree whose leaf i holds rows [i*r, i*r+r) and whose fathers
    hold the first row of each child."""
    leaves = [FakeNode(np.arange(i * rows_per_leaf, (i + 1) * rows_per_leaf, dtype=np.int64),
                       rows_per_leaf,
                       build_indexes=np.arange(i * rows_per_leaf, (i + 1) * rows_per_leaf))
              for i in range(n_leaves)]

    def father(children):
        idx = np.concatenate([c.indexes[:1] for c in children])
        return FakeNode(idx, sum(c.n_represents for c in children))

    return TreeDouble(build_levels(leaves, leaf_factor, father), leaf_factor=leaf_factor, **kwargs)

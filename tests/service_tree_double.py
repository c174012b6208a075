"""A stand-in coreset tree for unit tests of the tree-service base: it keeps
every row it is built from as one leaf and returns all of them as the coreset
of any level, so the service's own steps can be checked without the tree."""
import numpy as np

from velmora.data.common import Dataset


class Node:
    def __init__(self, ind):
        self.indexes = ind
        self.build_indexes = ind
        self.random_sample_indexes = None
        self.weights = np.ones(len(ind))
        self.n_represents = len(ind)


class TreeDouble:
    instances = []

    def __init__(self, *, tree_data=None, **kw):
        self.kw = kw
        self.tree_data = tree_data
        self.tree = [[]]
        self.buffer_node = None
        self.calls = []
        self.chunk_size = kw.get("chunk_size")
        self.coreset_size = kw.get("coreset_size")
        self.leaf_factor = kw.get("leaf_factor", 2)
        self.sample_kwargs = {}
        self.rows = []
        self.data_manager = kw["data_manager"]
        if tree_data:
            ind = np.asarray(tree_data["data"]["ind"])
            self.tree = [[Node(ind)]]
        TreeDouble.instances.append(self)

    def _take(self, datasets):
        for d in datasets:
            d = Dataset(*d)
            self.calls.append(("dataset", len(d.X)))
            if not self.kw.get("is_multitree"):
                self.data_manager.save_selected_samples(d, d.ind)
            self.tree[0].append(Node(np.asarray(d.ind)))
        self.data_manager.commit()

    def build(self, datasets):
        self.calls.append(("build",))
        self.tree = [[]]
        self._take(datasets)

    def partial_build(self, datasets):
        self.calls.append(("partial_build",))
        self._take(datasets)

    def _all_ind(self):
        return np.concatenate([n.indexes for n in self.tree[0]]) if self.tree[0] else np.array([], int)

    def get_coreset(self, level=0, inverse_class_weight=True, seq_from=None, seq_to=None, purpose=None):
        self.calls.append(("get_coreset", level, inverse_class_weight, purpose))
        ind = self._all_ind()
        ds = self.data_manager.get_by_index(ind)
        return {"ind": ds.ind, "X": ds.X, "y": ds.y, "w": np.ones(len(ds.ind)),
                "n_represents": len(ds.ind), "props": None}

    @staticmethod
    def _compose_coreset_size(coreset_size, n):
        return int(coreset_size * n)

    def get_max_level(self):
        return 0

    def get_all_nodes_at_some_generalised_level(self, level):
        return list(self.tree[0]), [], [], self.buffer_node

    def get_tree_data(self, allow_pickle=True):
        return {"data": {"ind": self._all_ind().tolist()}, "models": []}

    def get_cleaning_samples(self, **kw):
        self.calls.append(("get_cleaning_samples", kw))
        ind = self._all_ind()[: kw["size"] or 3]
        ds = self.data_manager.get_by_index(ind)
        return {"idx": ds.ind, "X": ds.X, "y": ds.y, "props": None, "importance": np.ones(len(ind))}

    def remove_samples(self, indices, **kw):
        self.calls.append(("remove_samples", list(indices)))

    def is_dirty(self):
        return False

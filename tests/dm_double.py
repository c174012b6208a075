"""In-memory storage double of a data manager back end, for tests.

`MemoryDataManager` implements the storage hooks of `DataManagerBase` over a
dictionary of rows keyed by index value, and records every hook call in
`calls` as (hook name, positional args, keyword args). Load it through the
`storage_double_cls` fixture of conftest.py.
"""

import numpy as np
import pandas as pd

from velmora.data.common import Dataset
from velmora.data.manager import DataManagerBase


def _stack(values):
    if not values:
        return np.empty((0, 0))
    return np.array(values)


class MemoryDataManager(DataManagerBase):
    def __init__(self, schema=None, working_directory=None):
        super().__init__(schema, working_directory)
        self.rows = {}  # index value -> {"X", "y", "props", "orig", "orig_target", "node", "buffer"}
        self.removed = []
        self.calls = []
        self.prepared = 0
        self.commits = 0
        self.closes = 0

    def _record(self, name, *args, **kwargs):
        self.calls.append((name, args, kwargs))

    def _prepare_schema(self):
        self._record("_prepare_schema")
        self.prepared += 1

    def _save_selected_samples(self, dataset, indices, async_mode=False, node_id=None,
                               is_buffer=False):
        self._record("_save_selected_samples", dataset, indices, async_mode=async_mode,
                     node_id=node_id, is_buffer=is_buffer)
        ds = Dataset(*dataset)
        wanted = None if indices is None else set(np.asarray(indices).tolist())
        for pos, ind in enumerate(np.asarray(ds.ind).tolist()):
            if wanted is not None and ind not in wanted:
                continue
            self.rows[ind] = {
                "X": np.asarray(ds.X)[pos],
                "y": None if ds.y is None else np.asarray(ds.y)[pos],
                "props": None if ds.props is None else np.asarray(ds.props)[pos],
                "orig": None if ds.orig is None else np.asarray(ds.orig)[pos],
                "orig_target": None if ds.orig_target is None else np.asarray(ds.orig_target)[pos],
                "node": node_id,
                "buffer": is_buffer,
            }

    def _select(self, keys, with_props, with_removed):
        removed = set(self.removed)
        keys = [k for k in keys if with_removed or k not in removed]
        ys = [self.rows[k]["y"] for k in keys]
        props = [self.rows[k]["props"] for k in keys]
        return Dataset(
            ind=np.array(keys),
            X=_stack([self.rows[k]["X"] for k in keys]),
            y=None if any(v is None for v in ys) else np.array(ys),
            props=_stack(props) if with_props and all(p is not None for p in props) else None,
        )

    def _get_by_index(self, indices, as_df=False, with_props=False, with_removed=False):
        self._record("_get_by_index", indices, as_df=as_df, with_props=with_props,
                     with_removed=with_removed)
        wanted = set(np.asarray(indices).tolist())
        return self._select([k for k in self.rows if k in wanted], with_props, with_removed)

    def _get_by_nodes(self, nodes, as_df=False, with_props=False, with_removed=False):
        self._record("_get_by_nodes", nodes, as_df=as_df, with_props=with_props,
                     with_removed=with_removed)
        keys = [k for k, r in self.rows.items() if r["node"] in list(nodes)]
        return self._select(keys, with_props, with_removed)

    def _get_orig_by_index(self, indices, with_index=False):
        self._record("_get_orig_by_index", indices, with_index=with_index)
        wanted = set(np.asarray(indices).tolist())
        keys = [k for k in self.rows if k in wanted]
        cols = self.schema.data_schema.columns
        frame = pd.DataFrame([self.rows[k]["orig"] for k in keys],
                             columns=None if cols is None else [c.name for c in cols])
        if with_index:
            frame[self.schema.data_schema.index_col] = keys
        return frame

    def _replace(self, indices, X, y=None):
        self._record("_replace", indices, X, y=y)
        for pos, ind in enumerate(np.asarray(indices).tolist()):
            if X is not None:
                self.rows[ind]["X"] = np.asarray(X)[pos]
            if y is not None:
                self.rows[ind]["y"] = np.asarray(y)[pos]

    def _remove(self, indices):
        self._record("_remove", indices)
        self.removed.extend(i for i in np.asarray(indices).tolist() if i not in self.removed)

    def _get_removed(self):
        return np.array(self.removed)

    def _clear_buffer(self):
        self._record("_clear_buffer")
        self.rows = {k: r for k, r in self.rows.items() if not r["buffer"]}

    def _read_data(self, chunk_size):
        keys = list(self.rows)
        for start in range(0, len(keys), chunk_size):
            yield self._select(keys[start:start + chunk_size], True, True)

    def _commit(self):
        self.commits += 1

    def _close(self):
        self.closes += 1

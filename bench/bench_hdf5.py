"""Benchmark of the HDF5 data manager against raw PyTables doing the same work.

Saves 1 000 000 x 30 rows as 100 nodes of 10 000 rows, then reads 100 000
random index values, 10 whole nodes and the removed set. The reference stores
every node as a PyTables table (one append per node), finds index values
through the stored index columns and reads rows with `read_coordinates`.
The manager's write time includes the closing commit. Each measurement is the
best of `--repeat` runs, the two sides alternating
(writes go to a fresh file every run). Targets: ratio <= 1.5 for writing and
for reading by index.

    PYTHONPATH=<checkout> python bench/bench_hdf5.py [--rows N] [--nodes K]
"""

import argparse
import os
import shutil
import tempfile
import time
import uuid
import warnings

import numpy as np
import tables

from velmora.data.common import Dataset
from velmora.data.hdf5 import DataManagerHDF5

TARGETS = {"write": 1.5, "read by index": 1.5}


def timed(fn):
    t0 = time.perf_counter()
    result = fn()
    return time.perf_counter() - t0, result


class Manager:
    """The side under test: a DataManagerHDF5 saving every node by its id."""

    def __init__(self, work, data):
        self.work, self.data = work, data
        self.dm = None

    def write(self, run):
        ind, X, y, per, node_ids = self.data
        dm = DataManagerHDF5(working_directory=os.path.join(self.work, f"dm{run}"))
        dm.init_from_dataset(ind[:per], X[:per], y[:per], None)

        def save_all():
            for k, node_id in enumerate(node_ids):
                sl = slice(k * per, (k + 1) * per)
                dm.save_selected_samples(Dataset(ind[sl], X[sl], y[sl]), None, node_id=node_id)
            dm.commit()  # a build ends with a commit, which closes the write handle

        t, _ = timed(save_all)
        if self.dm is not None:
            os.remove(self.dm.db_file)
        self.dm = dm
        return t

    def read_index(self, requested):
        self.dm._clear_cache()  # every read after a save starts from the file
        return self.dm.get_by_index(requested)

    def read_nodes(self, whole):
        return self.dm.get_by_nodes([self.data[4][k] for k in whole])

    def read_removed(self):
        return self.dm.get_removed()

    def size(self):
        return os.path.getsize(self.dm.db_file)


class Raw:
    """The reference: one PyTables table per node."""

    def __init__(self, work, data):
        self.work, self.data = work, data
        self.file = None
        ind, X, y, per, node_ids = data
        self.row = np.dtype([("index", "i8"), ("X", "f8", (X.shape[1],)), ("y", "f8")])

    def write(self, run):
        ind, X, y, per, node_ids = self.data
        path = os.path.join(self.work, f"raw{run}.h5")

        def save_all():
            for k in range(len(node_ids)):
                sl = slice(k * per, (k + 1) * per)
                rec = np.empty(per, dtype=self.row)
                rec["index"] = ind[sl]
                rec["X"] = X[sl]
                rec["y"] = y[sl]
                with tables.open_file(path, "a") as f:
                    f.create_table("/", f"node_{k}", self.row).append(rec)

        t, _ = timed(save_all)
        if self.file is not None:
            os.remove(self.file)
        self.file = path
        return t

    def read_index(self, requested):
        n_nodes, per = len(self.data[4]), self.data[3]
        with tables.open_file(self.file, "r") as f:
            nodes = [f.get_node(f"/node_{k}") for k in range(n_nodes)]
            stored = np.concatenate([t.col("index") for t in nodes])
            where = np.repeat(np.arange(n_nodes), per)
            pos = np.tile(np.arange(per), n_nodes)
            order = np.argsort(stored, kind="stable")
            hit = order[np.searchsorted(stored, requested, sorter=order)]
            node_of, pos_of = where[hit], pos[hit]
            parts = [nodes[k].read_coordinates(np.sort(pos_of[node_of == k]))
                     for k in np.unique(node_of)]
            rows = np.concatenate(parts)
            return rows["index"], rows["X"], rows["y"]

    def read_nodes(self, whole):
        with tables.open_file(self.file, "r") as f:
            rows = np.concatenate([f.get_node(f"/node_{k}").read() for k in whole])
            return rows["index"], rows["X"], rows["y"]

    def add_removed(self, removed):
        with tables.open_file(self.file, "a") as f:
            f.create_array("/", "removed", removed)

    def read_removed(self):
        with tables.open_file(self.file, "r") as f:
            return f.root.removed.read()

    def size(self):
        return os.path.getsize(self.file)


def best_pair(fn_dm, fn_raw, repeat):
    best_dm = best_raw = float("inf")
    for run in range(repeat):
        best_dm = min(best_dm, fn_dm(run))
        best_raw = min(best_raw, fn_raw(run))
    return best_dm, best_raw


def run(n_rows, n_nodes, n_cols, n_requested, repeat):
    rng = np.random.default_rng(0)
    per = n_rows // n_nodes
    n_rows = per * n_nodes
    X = rng.random((n_rows, n_cols))
    y = rng.random(n_rows)
    ind = np.arange(n_rows, dtype=np.int64)
    node_ids = [uuid.UUID(int=int(rng.integers(1 << 62)) + 1).hex for _ in range(n_nodes)]
    data = (ind, X, y, per, node_ids)
    requested = rng.choice(n_rows, n_requested, replace=False)
    whole = list(range(0, n_nodes, max(1, n_nodes // 10)))[:10]
    removed = rng.choice(n_rows, n_rows // 100, replace=False)

    work = tempfile.mkdtemp(prefix="velmora_bench_hdf5_")
    try:
        dm, raw = Manager(work, data), Raw(work, data)
        t_write = best_pair(dm.write, raw.write, repeat)

        got = dm.read_index(requested)
        order = np.argsort(got.ind)
        assert np.array_equal(got.X[order], X[np.sort(requested)])
        t_index = best_pair(lambda _: timed(lambda: dm.read_index(requested))[0],
                            lambda _: timed(lambda: raw.read_index(requested))[0], repeat)

        assert len(dm.read_nodes(whole).ind) == per * len(whole)
        t_nodes = best_pair(lambda _: timed(lambda: dm.read_nodes(whole))[0],
                            lambda _: timed(lambda: raw.read_nodes(whole))[0], repeat)

        dm.dm.remove(removed)
        raw.add_removed(removed)
        assert len(dm.read_removed()) == len(removed)
        t_removed = best_pair(lambda _: timed(dm.read_removed)[0],
                              lambda _: timed(raw.read_removed)[0], repeat)
        dm_size, raw_size = dm.size(), raw.size()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print(f"rows {n_rows} x {n_cols} in {n_nodes} nodes; {n_requested} requested indexes; "
          f"best of {repeat}")
    print(f"file size: manager {dm_size / 2**20:.1f} MiB, raw {raw_size / 2**20:.1f} MiB")
    results = [
        ("write", t_write, n_rows),
        ("read by index", t_index, n_requested),
        ("read 10 nodes", t_nodes, per * len(whole)),
        ("read removed set", t_removed, len(removed)),
    ]
    failed = False
    for name, (t_dm, t_raw), n in results:
        ratio = t_dm / t_raw
        target = TARGETS.get(name)
        mark = ""
        if target is not None:
            ok = ratio <= target
            failed |= not ok
            mark = f"  (target <= {target}: {'ok' if ok else 'MISSED'})"
        print(f"{name:18s} manager {t_dm:8.3f} s ({n / t_dm:12,.0f} rows/s)   "
              f"raw {t_raw:8.3f} s ({n / t_raw:12,.0f} rows/s)   ratio {ratio:5.2f}{mark}")
    return not failed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--nodes", type=int, default=100)
    parser.add_argument("--cols", type=int, default=30)
    parser.add_argument("--requested", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    warnings.simplefilter("ignore", tables.NaturalNameWarning)
    ok = run(args.rows, args.nodes, args.cols, args.requested, args.repeat)
    raise SystemExit(0 if ok else 1)


if __name__ == "__main__":
    main()

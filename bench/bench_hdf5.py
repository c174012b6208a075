"""Benchmark of the HDF5 data manager against raw PyTables doing the same work.

Saves 1 000 000 x 30 rows as 100 nodes of 10 000 rows, then reads 100 000
random index values, 10 whole nodes and the removed set, and 50 small reads
as a tree update makes them (1 600 index values of 20 nodes each), each
opening the file or all through one held read handle. The reference reads
the small ones at the same positions, known in advance, by one slice over
their span per node and array, opening the file per read or once. The reference writes
the manager's own layout with raw PyTables through one open handle (arrays per
node, the index table and node mapping appended per node, the removed set as
one block of values), finds index values through the stored index table and
reads the rows by coordinates. Equal output is checked. The manager's write
time includes the closing commit. Each measurement is the best of `--repeat`
runs, the two sides alternating (writes go to a fresh file every run).
Target: ratio ours / raw <= 1.0 everywhere.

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

TARGETS = {"write": 1.0, "read by index": 1.0, "read 10 nodes": 1.0, "read removed set": 1.0,
           "small reads, a file each": 1.0, "small reads, one file": 1.0}
SMALL_CALLS = 50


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

    def small_reads(self, batches, held):
        if held:
            self.dm._hold_reads(True)
        try:
            return [self.dm.get_by_index(b) for b in batches]
        finally:
            if held:
                self.dm._hold_reads(False)

    def read_removed(self):
        return self.dm.get_removed()

    def size(self):
        return os.path.getsize(self.dm.db_file)


class Raw:
    """The reference: raw PyTables writing the manager's own layout (one array
    per node and column group, the index table and the node mapping appended
    per node, the removed set as a block of values) through one open handle,
    closed at the end as the manager's commit does."""

    IND = np.dtype([("index", "<i8"), ("index_column", "<i8"), ("table_idx", "<i8"), ("idx", "<i8")])
    MAP = np.dtype([("index", "<i8"), ("table_name", "S100"), ("table_idx", "<i8")])

    def __init__(self, work, data):
        self.work, self.data = work, data
        self.file = None
        self.names = [f"table_{node_id}" for node_id in data[4]]

    def write(self, run):
        ind, X, y, per, node_ids = self.data
        path = os.path.join(self.work, f"raw{run}.h5")

        def save_all():
            with tables.open_file(path, "w") as f:
                groups = [f.create_group("/dataset", g, createparents=True) for g in ("X", "idx", "y")]
                it = f.create_table("/dataset/indices", "table", self.IND, createparents=True)
                mt = f.create_table("/dataset/table_mapping", "table", self.MAP, createparents=True)
                for k, name in enumerate(self.names):
                    sl = slice(k * per, (k + 1) * per)
                    for g, values in zip(groups, (X[sl], ind[sl], y[sl])):
                        f.create_array(g, name, values)
                    rec = np.empty(per, self.IND)
                    rec["index"] = np.arange(k * per, (k + 1) * per)
                    rec["index_column"] = ind[sl]
                    rec["table_idx"] = k
                    rec["idx"] = np.arange(per)
                    it.append(rec)
                    mt.append(np.array([(k, name.encode(), k)], self.MAP))

        t, _ = timed(save_all)
        if self.file is not None:
            os.remove(self.file)
        self.file = path
        return t

    def read_index(self, requested):
        with tables.open_file(self.file, "r") as f:
            t = f.root.dataset.indices.table
            stored, node, pos = t.col("index_column"), t.col("table_idx"), t.col("idx")
            order = np.argsort(stored, kind="stable")
            hit = order[np.searchsorted(stored, requested, sorter=order)]
            node_of, pos_of = node[hit], pos[hit]
            parts = {g: [] for g in ("X", "idx", "y")}
            for k in np.unique(node_of):
                rows = np.sort(pos_of[node_of == k])
                for g in parts:
                    parts[g].append(f.get_node(f"/dataset/{g}/{self.names[k]}").read()[rows])
            return tuple(np.concatenate(parts[g]) for g in ("idx", "X", "y"))

    def small_reads(self, batches, held):
        """Rows of each batch (index values of a few nodes) at positions
        known in advance: per node and array one slice over the span."""
        per = self.data[3]
        plans = []
        for b in batches:
            b = np.sort(b)
            plans.append([(k, b[b // per == k] - k * per) for k in np.unique(b // per)])

        def read(f, nodes, plan):
            parts = {g: [] for g in ("idx", "X", "y")}
            for k, rows in plan:
                lo, hi = rows[0], rows[-1] + 1
                for g in parts:
                    path = f"/dataset/{g}/{self.names[k]}"
                    node = nodes.get(path) or nodes.setdefault(path, f.get_node(path))
                    parts[g].append(node.read(lo, hi)[rows - lo])
            return tuple(np.concatenate(parts[g]) for g in ("idx", "X", "y"))

        if held:  # the nodes loaded once for all reads
            with tables.open_file(self.file, "r") as f:
                nodes = {}
                return [read(f, nodes, p) for p in plans]
        out = []
        for p in plans:
            with tables.open_file(self.file, "r") as f:
                out.append(read(f, {}, p))
        return out

    def read_nodes(self, whole):
        with tables.open_file(self.file, "r") as f:
            return tuple(np.concatenate([f.get_node(f"/dataset/{g}/{self.names[k]}").read()
                                         for k in whole]) for g in ("idx", "X", "y"))

    def add_removed(self, removed):
        with tables.open_file(self.file, "a") as f:
            f.create_array("/dataset/removed", "block0_values", removed[:, None], createparents=True)

    def read_removed(self):
        with tables.open_file(self.file, "r") as f:
            return f.root.dataset.removed.block0_values.read()[:, 0]

    def size(self):
        return os.path.getsize(self.file)


def best_pair(fn_dm, fn_raw, repeat):
    """Best of each side, the order alternating every round."""
    best_dm = best_raw = float("inf")
    for run in range(repeat):
        if run % 2 == 0:
            best_dm = min(best_dm, fn_dm(run))
            best_raw = min(best_raw, fn_raw(run))
        else:
            best_raw = min(best_raw, fn_raw(run))
            best_dm = min(best_dm, fn_dm(run))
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
        r_ind, r_X, r_y = raw.read_index(requested)
        r_order = np.argsort(r_ind)
        assert np.array_equal(got.X[order], r_X[r_order]) and np.array_equal(got.y[order], r_y[r_order])
        t_index = best_pair(lambda _: timed(lambda: dm.read_index(requested))[0],
                            lambda _: timed(lambda: raw.read_index(requested))[0], repeat)

        assert len(dm.read_nodes(whole).ind) == per * len(whole)
        assert np.array_equal(np.sort(dm.read_nodes(whole).ind), np.sort(raw.read_nodes(whole)[0]))
        t_nodes = best_pair(lambda _: timed(lambda: dm.read_nodes(whole))[0],
                            lambda _: timed(lambda: raw.read_nodes(whole))[0], repeat)

        picked = [rng.choice(n_nodes, 20, replace=False) for _ in range(SMALL_CALLS)]
        batches = [np.concatenate([k * per + rng.choice(per, 80, replace=False) for k in ks])
                   for ks in picked]
        for got, ref in zip(dm.small_reads(batches, True), raw.small_reads(batches, True)):
            order = np.argsort(got.ind)
            assert np.array_equal(got.ind[order], ref[0]) and np.array_equal(got.X[order], ref[1])
        t_small = best_pair(lambda _: timed(lambda: dm.small_reads(batches, False))[0],
                            lambda _: timed(lambda: raw.small_reads(batches, False))[0], repeat)
        t_small_held = best_pair(lambda _: timed(lambda: dm.small_reads(batches, True))[0],
                                 lambda _: timed(lambda: raw.small_reads(batches, True))[0], repeat)

        dm.dm.remove(removed)
        raw.add_removed(removed)
        assert np.array_equal(np.sort(np.asarray(dm.read_removed())), np.sort(raw.read_removed()))
        t_removed = best_pair(lambda _: timed(dm.read_removed)[0],
                              lambda _: timed(raw.read_removed)[0], repeat)
        dm_size, raw_size = dm.size(), raw.size()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print(f"rows {n_rows} x {n_cols} in {n_nodes} nodes; {n_requested} requested indexes; "
          f"best of {repeat}; load {os.getloadavg()[0]:.1f}, os.cpu_count() {os.cpu_count()}")
    print(f"file size: manager {dm_size / 2**20:.1f} MiB, raw {raw_size / 2**20:.1f} MiB")
    results = [
        ("write", t_write, n_rows),
        ("read by index", t_index, n_requested),
        ("read 10 nodes", t_nodes, per * len(whole)),
        ("read removed set", t_removed, len(removed)),
        ("small reads, a file each", t_small, SMALL_CALLS * 1600),
        ("small reads, one file", t_small_held, SMALL_CALLS * 1600),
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
        print(f"{name:25s} manager {t_dm:8.3f} s ({n / t_dm:12,.0f} rows/s)   "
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

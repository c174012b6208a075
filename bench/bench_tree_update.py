"""Tree updates against rebuilding the tree, coreset retrieval speed, and the
quality of a coreset after relabelling.

    PYTHONPATH=. python bench/bench_tree_update.py [--rows N] [--quality-rows N]
        [--sql-rows N] [--only update|get|quality]

1. Removal: a tree of N rows (default 1 000 000, 10 features, 2 classes,
   chunks of 20 000, coreset size 2 000, CoresetLG) on an HDF5 file; remove
   10 000 random rows and resample (`remove_samples`), against a full build
   of the same tree on the rows that remain. The two sides run interleaved.
   Printed: both times, the ratio (target >= 10x), the nodes resampled and the
   total node count.
2. `get_coreset(level=0)`: time (best of 5) and rows per second, on the HDF5
   tree of step 1 and on an SQLite tree of --sql-rows rows.
3. Quality: relabel 2% of the rows of a --quality-rows tree (flipped labels)
   and update it (`update_targets`); a tree built afresh on the relabelled
   data is the reference. A logistic regression trained on each level-0
   coreset is scored by log-loss on the full relabelled data; median of 5
   seeds; target: within 1% of the reference.
"""
import argparse
import tempfile
import time
import warnings

import numpy as np
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import log_loss

from velmora.core.coreset import CoresetLG
from velmora.core.tree.tree import CoresetTree
from velmora.data.common import Dataset, DMSchemaSqlite
from velmora.data.hdf5 import DataManagerHDF5
from velmora.data.sql import DataManagerSqlite

warnings.simplefilter("ignore")


def make_data(n, seed=0, d=10):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, d))
    w = rng.standard_normal(d)
    y = (X @ w + rng.standard_normal(n) > 0).astype(int)
    return X, y


def make_dm(kind, workdir, X, y):
    if kind == "hdf5":
        dm = DataManagerHDF5(working_directory=workdir)
    else:
        dm = DataManagerSqlite(DMSchemaSqlite(db_file=f"{workdir}/dm.db", working_directory=workdir),
                               working_directory=workdir)
    dm.init_from_dataset(None, X[:5], y[:5], None)
    dm.set_cat_encoding_method(True)
    dm.verbose = 0
    return dm


def build(kind, X, y, seed=0, chunk_size=20000, coreset_size=2000):
    workdir = tempfile.mkdtemp(prefix="vm_bench_update_")
    dm = make_dm(kind, workdir, X, y)
    part = dm.preprocess_dataset(Dataset(dm.gen_indices(X), X, y))
    tree = CoresetTree(coreset_cls=CoresetLG, coreset_params={"random_state": seed},
                       data_manager=dm, chunk_size=chunk_size, coreset_size=coreset_size)
    t = time.perf_counter()
    tree.build([part])
    return tree, np.asarray(part.ind), time.perf_counter() - t


def n_nodes(tree):
    return sum(len(level) for level in tree.tree) + (tree.buffer_node is not None)


def bench_update(n, repeats):
    print(f"1. remove 10 000 rows of {n:,} and update, against a full rebuild")
    X, y = make_data(n)
    upd, reb = [], []
    tree = None
    for r in range(repeats):
        tree, ind, _ = build("hdf5", X, y, seed=r)
        rng = np.random.default_rng(100 + r)
        gone_pos = rng.choice(n, 10000, replace=False)
        resampled = []
        inner = tree._process_node_resampling
        tree._process_node_resampling = lambda *a, **k: (resampled.append(1), inner(*a, **k))[1]
        t = time.perf_counter()
        tree.remove_samples(ind[gone_pos], None, None, False)
        upd.append(time.perf_counter() - t)
        del tree._process_node_resampling
        keep = np.ones(n, bool)
        keep[gone_pos] = False
        _, _, rebuild_s = build("hdf5", X[keep], y[keep], seed=r)
        reb.append(rebuild_s)
        print(f"   run {r}: update {upd[-1]:.2f} s ({len(resampled)} of {n_nodes(tree)} nodes "
              f"resampled), rebuild {rebuild_s:.2f} s, ratio {rebuild_s / upd[-1]:.1f}x")
    print(f"   median: update {np.median(upd):.2f} s, rebuild {np.median(reb):.2f} s, "
          f"ratio {np.median(reb) / np.median(upd):.1f}x (target >= 10x)")
    return tree


def bench_get(tree, sql_rows):
    print("2. get_coreset(level=0)")
    trees = [("hdf5", tree)]
    if sql_rows:
        X, y = make_data(sql_rows, seed=1)
        trees.append(("sqlite", build("sqlite", X, y)[0]))
    for kind, t in trees:
        best, n = np.inf, 0
        for _ in range(5):
            s = time.perf_counter()
            r = t.get_coreset(0)
            best = min(best, time.perf_counter() - s)
            n = len(r["ind"])
        total = sum(r["n_represents"].values()) if isinstance(r["n_represents"], dict) else r["n_represents"]
        print(f"   {kind}: {n} rows standing for {total:,} in {best * 1000:.1f} ms "
              f"({n / best:,.0f} rows/s)")


def bench_quality(n):
    print(f"3. quality after relabelling 2% of {n:,} rows (median of 5 seeds)")
    X, y = make_data(n, seed=2)
    rng = np.random.default_rng(7)
    flip = rng.choice(n, n // 50, replace=False)
    y2 = y.copy()
    y2[flip] = 1 - y2[flip]
    ours, ref = [], []
    for seed in range(5):
        tree, ind, _ = build("hdf5", X, y, seed=seed, chunk_size=max(n // 50, 1000),
                             coreset_size=1000)
        tree.update_targets(ind[flip], y2[flip], None, None, False)
        fresh, _, _ = build("hdf5", X, y2, seed=seed, chunk_size=max(n // 50, 1000),
                            coreset_size=1000)
        for t, out in [(tree, ours), (fresh, ref)]:
            c = t.get_coreset(0)
            m = LogisticRegression(max_iter=1000).fit(c["X"], c["y"], sample_weight=c["w"])
            out.append(log_loss(y2, m.predict_proba(X)))
        print(f"   seed {seed}: updated {ours[-1]:.5f}, built afresh {ref[-1]:.5f}")
    a, b = np.median(ours), np.median(ref)
    print(f"   median log-loss: updated {a:.5f}, built afresh {b:.5f}, "
          f"difference {100 * (a - b) / b:+.2f}% (target within 1%)")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--rows", type=int, default=1_000_000)
    p.add_argument("--sql-rows", type=int, default=1_000_000)
    p.add_argument("--quality-rows", type=int, default=1_000_000)
    p.add_argument("--repeats", type=int, default=2)
    p.add_argument("--only", choices=["update", "get", "quality"])
    a = p.parse_args()
    tree = None
    if a.only in (None, "update", "get"):
        tree = bench_update(a.rows, a.repeats if a.only != "get" else 1)
    if a.only in (None, "get"):
        bench_get(tree, a.sql_rows)
    if a.only in (None, "quality"):
        bench_quality(a.quality_rows)


if __name__ == "__main__":
    main()

"""Coreset tree builds: speed against the one-pass floor, parallel speedup,
streaming memory, and the quality of the level-0 coreset.

    PYTHONPATH=. python bench/bench_tree_build.py [--rows N] [--only speed|parallel|memory|quality]

Data: N x 20 float64 rows, binary target with 5% positives; chunk size 10 000.

1. speed: a CoresetDTC tree built into HDF5 and into SQLite, total build time
   (preprocessing through the data manager included) divided by the time of
   one CoresetDTC build and sample over the same rows in memory (the one-pass
   floor); target <= 3.0. Rows per second are printed.
2. parallel: the same HDF5 build with the data manager's n_jobs 1 and 4;
   target speedup >= 2.5 (os.cpu_count() printed beside it).
3. memory: a build streamed from a folder of CSV files, run in a fresh process
   each: peak RSS for N rows and for N/10 rows (target: at most 1.5x, memory
   follows the chunk size), and the total time against pandas alone reading
   the same files (target: at most 2x).
4. quality: HistGradientBoostingClassifier trained on the tree's level-0
   coreset (weights normalised to mean 1) and on a uniform sample of the same
   size: median over 5 seeds of the full-data log-loss, the tree's no worse
   than uniform's; a flat CoresetDTC sample of the same size is printed too.
   The fits run on QUALITY_THREADS OpenMP threads (printed; the figure is a
   log-loss, not a time): on a shared machine OpenMP spinning over every core
   makes them crawl.

Nothing else sets a thread count: builds, SciPy's BLAS and the model libraries
run at their defaults, as a user runs them.
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

warnings.simplefilter("ignore")

CHUNK = 10_000
D = 20
QUALITY_THREADS = 2


def make_rows(n, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, D))
    score = X[:, 0] + 0.5 * X[:, 1] - 0.3 * X[:, 2] ** 2
    y = (score > np.quantile(score, 0.95)).astype(np.int64)
    return X, y


def manager(kind, directory, X, y, n_jobs=None):
    from velmora.data.common import DMSchemaSqlite
    from velmora.data.hdf5 import DataManagerHDF5
    from velmora.data.sql import DataManagerSqlite
    if kind == "hdf5":
        dm = DataManagerHDF5(working_directory=directory)
    else:
        dm = DataManagerSqlite(DMSchemaSqlite(db_file=os.path.join(directory, "dm.db"),
                                              working_directory=directory),
                               working_directory=directory)
    dm.init_from_dataset(None, X[:100], y[:100], None)
    dm.set_cat_encoding_method(True)
    dm.verbose = 0
    dm.n_jobs = n_jobs
    return dm


def batches(dm, X, y, size=100_000):
    from velmora.data.common import Dataset
    for s in range(0, len(X), size):
        part = Dataset(dm.gen_indices(X[s:s + size]), X[s:s + size], y[s:s + size])
        yield dm.preprocess_dataset(part)


def build_tree(kind, X, y, n_jobs=None, seed=7, after=None):
    from velmora.core.coreset import CoresetDTC
    from velmora.core.tree.tree import CoresetTree
    directory = tempfile.mkdtemp(prefix="vmtree_")
    try:
        t0 = time.perf_counter()
        dm = manager(kind, directory, X, y, n_jobs)
        tree = CoresetTree(coreset_cls=CoresetDTC, coreset_params={"random_state": seed},
                           data_manager=dm, chunk_size=CHUNK)
        tree.build(batches(dm, X, y))
        seconds = time.perf_counter() - t0
        extra = after(tree) if after else None
        dm.close()
        return tree, seconds, extra
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def floor_time(X, y, size):
    from velmora.core.coreset import CoresetDTC
    t0 = time.perf_counter()
    CoresetDTC(random_state=7).build(X=X, y=y, coreset_size=size)
    return time.perf_counter() - t0


def bench_speed(n):
    X, y = make_rows(n)
    print(f"[speed] {n} x {D} rows, chunk {CHUNK}")
    for kind in ("hdf5", "sqlite"):  # warm-up: first imports and first file
        build_tree(kind, X[:20_000], y[:20_000])
    floor_time(X[:20_000], y[:20_000], 1000)
    for kind in ("hdf5", "sqlite"):
        tree, secs, _ = build_tree(kind, X, y)
        size = tree.coreset_size
        base = floor_time(X, y, size)
        print(f"  {kind:6s}: build {secs:7.2f} s ({n / secs:,.0f} rows/s), floor {base:6.2f} s, "
              f"ratio {secs / base:5.2f} (target <= 3.0); levels {[len(l) for l in tree.tree]}")


def bench_parallel(n):
    X, y = make_rows(n)
    times = {}
    build_tree("hdf5", X[:20_000], y[:20_000], n_jobs=4)  # warm-up
    for n_jobs in (1, 4):
        _, secs, _ = build_tree("hdf5", X, y, n_jobs=n_jobs)
        times[n_jobs] = secs
    print(f"[parallel] {n} rows: 1 worker {times[1]:.2f} s, 4 workers {times[4]:.2f} s, "
          f"speedup {times[1] / times[4]:.2f} (target >= 2.5), os.cpu_count() = {os.cpu_count()}")


CHILD = r"""
import resource, sys, time, glob, warnings
warnings.simplefilter("ignore")
import numpy as np, pandas as pd
sys.path.insert(0, sys.argv[3])
mode, folder = sys.argv[1], sys.argv[2]
files = sorted(glob.glob(folder + "/*.csv"))
t0 = time.perf_counter()
if mode == "pandas":
    n = 0
    for f in files:
        n += len(pd.read_csv(f))
else:
    import tempfile
    from velmora.core.coreset import CoresetDTC
    from velmora.core.tree.tree import CoresetTree
    from velmora.data.common import Dataset
    from velmora.data.hdf5 import DataManagerHDF5
    dm = DataManagerHDF5(working_directory=tempfile.mkdtemp(prefix="vmtree_"))
    first = pd.read_csv(files[0], nrows=100)
    dm.init_from_dataset(None, first.drop(columns="y").to_numpy(), first["y"].to_numpy(), None)
    dm.set_cat_encoding_method(True)
    dm.verbose = 0
    def stream():
        for f in files:
            df = pd.read_csv(f)
            X, y = df.drop(columns="y").to_numpy(), df["y"].to_numpy()
            yield dm.preprocess_dataset(Dataset(dm.gen_indices(X), X, y))
    tree = CoresetTree(coreset_cls=CoresetDTC, coreset_params={"random_state": 7},
                       data_manager=dm, chunk_size=10000)
    tree.build(stream())
print(time.perf_counter() - t0, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0)
"""


def write_csvs(folder, n, per_file=100_000):
    import pandas as pd
    os.makedirs(folder, exist_ok=True)
    for k, s in enumerate(range(0, n, per_file)):
        X, y = make_rows(min(per_file, n - s), seed=100 + k)
        df = pd.DataFrame(X, columns=[f"x{j}" for j in range(D)])
        df["y"] = y
        df.to_csv(os.path.join(folder, f"part{k:04d}.csv"), index=False)


def run_child(mode, folder):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = subprocess.run([sys.executable, "-c", CHILD, mode, folder, root],
                         capture_output=True, text=True, check=True).stdout.split()
    return float(out[-2]), float(out[-1])


def bench_memory(n):
    base = tempfile.mkdtemp(prefix="vmcsv_")
    try:
        big, small = os.path.join(base, "big"), os.path.join(base, "small")
        write_csvs(big, n)
        write_csvs(small, n // 10)
        t_big, rss_big = run_child("tree", big)
        _, rss_small = run_child("tree", small)
        t_pd, _ = run_child("pandas", big)
        print(f"[memory] CSV stream of {n} rows: peak RSS {rss_big:.0f} MB "
              f"({n // 10} rows: {rss_small:.0f} MB, ratio {rss_big / rss_small:.2f}, target <= 1.5; "
              f"target <= 2048 MB); time {t_big:.2f} s vs pandas reading {t_pd:.2f} s, "
              f"ratio {t_big / t_pd:.2f} (target <= 2)")
    finally:
        shutil.rmtree(base, ignore_errors=True)


def bench_quality(n):
    from sklearn.ensemble import HistGradientBoostingClassifier
    from sklearn.metrics import log_loss
    from threadpoolctl import threadpool_limits
    from velmora.core.coreset import CoresetDTC
    X, y = make_rows(n)
    losses = {"tree": [], "uniform": [], "flat": []}
    size = None
    for seed in range(5):
        _, _, cs = build_tree("hdf5", X, y, seed=seed, after=lambda t: t.get_coreset(level=0))
        ind = np.asarray(cs["ind"])
        w = np.asarray(cs["w"], dtype=float)
        pos = ind  # generated index values count rows from 0
        size = len(pos)
        rng = np.random.default_rng(seed)
        uni = rng.choice(n, size=size, replace=False)
        flat = CoresetDTC(random_state=seed)
        idx, fw = flat.build(X=X, y=y, coreset_size=size)
        for name, rows, weights in (("tree", pos, w), ("uniform", uni, np.ones(size)),
                                    ("flat", np.asarray(idx), np.asarray(fw, dtype=float))):
            m = HistGradientBoostingClassifier(random_state=seed)
            with threadpool_limits(QUALITY_THREADS, user_api="openmp"):
                m.fit(X[rows], y[rows], sample_weight=weights / weights.mean())
            losses[name].append(log_loss(y, m.predict_proba(X)[:, 1], labels=[0, 1]))
    med = {k: float(np.median(v)) for k, v in losses.items()}
    print(f"[quality] {n} rows, coreset of {size} rows: median full-data log-loss tree "
          f"{med['tree']:.4f}, uniform {med['uniform']:.4f}, flat CoresetDTC {med['flat']:.4f} "
          f"(target: tree <= uniform); model fits on {QUALITY_THREADS} OpenMP threads")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--memory-rows", type=int, default=None)
    ap.add_argument("--only", choices=["speed", "parallel", "memory", "quality"])
    a = ap.parse_args()
    todo = [a.only] if a.only else ["speed", "parallel", "memory", "quality"]
    for name in todo:
        if name == "memory":
            bench_memory(a.memory_rows or 10 * a.rows)
        else:
            globals()["bench_" + name](a.rows)


if __name__ == "__main__":
    main()

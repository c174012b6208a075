"""Coreset tree builds at scale: workers, a busy Python thread, the one-pass
floor, process CPU, updates against rebuilds, and a service build + XGBoost
fit against XGBoost on all rows.

    PYTHONPATH=. python bench/bench_tree_scale.py [--rows N] [--only NAME ...]

Data: N x 20 float64 rows (default 1 000 000), binary target with 5%
positives, CoresetDTC, chunks of 10 000 (bench_tree_build.py's set-up).
Every section prints the machine load, os.cpu_count() and the BLAS threads
of the process; paired timings run interleaved (bench/fair.py).

  parallel  builds with the data manager's n_jobs 1, 4 and 8, HDF5 and
            SQLite; targets: 4 workers >= 2.5x, 8 workers >= 3.5x.
  busy      a serial HDF5 build with a busy pure-Python thread beside it
            against one without; target: at most 1.5x slower.
  floor     serial builds against one in-memory CoresetDTC pass over the
            same rows; targets: HDF5 <= 2.0, SQLite <= 2.5; process CPU /
            wall of the serial HDF5 build <= 1.1.
  update    on an HDF5 tree: remove 1% random rows and update (target >= 5x
            faster than a rebuild on the rows left), remove the rows of two
            chunks (>= 10x), update_targets of 100 rows (>= 10x),
            update_features of 100 rows (>= 8x); the SQLite figures beside.
  partial   on an HDF5 and a SQLite tree built on half the rows: the other
            half added by 5 partial builds, against one build of all rows,
            and the process size over 50 rounds of a small partial build and
            a removal with update, with the rows the tree keeps in memory
            for fathers and updates (the samples kept for updates are
            bounded by 64 MiB).
  service   CoresetTreeServiceDTC build + XGBoost fit against XGBoost fitted
            on all rows, both at default threads: the ratio.
  phases    where a serial and a 4-worker HDF5 build spend their time: wall
            time per step, inclusive, summed over the threads that ran it
            (not in the default set). A step that grows with workers beyond
            its serial time waits on the GIL or on the storage lock.
"""
import argparse
import os
import resource
import sys
import threading
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_tree_build as tb  # noqa: E402
import fair  # noqa: E402

warnings.simplefilter("ignore")


def blas_threads():
    try:
        from threadpoolctl import threadpool_info
        # Every pool by its library file: numpy and SciPy may each load their own.
        return {f'{i["internal_api"]} ({os.path.basename(i["filepath"])})': i["num_threads"]
                for i in threadpool_info()}
    except Exception as e:  # noqa: BLE001
        return f"unknown ({e})"


def header(name):
    print(f"[{name}] load {os.getloadavg()[0]:.1f}, os.cpu_count() {os.cpu_count()}, "
          f"thread pools {blas_threads()}")


def build_secs(kind, X, y, n_jobs=None):
    return tb.build_tree(kind, X, y, n_jobs=n_jobs)[1]


def bench_parallel(X, y):
    header("parallel")
    for kind in ("hdf5", "sqlite"):
        tb.build_tree(kind, X[:20_000], y[:20_000], n_jobs=4)
        times = {j: [] for j in (1, 4, 8)}
        for r in range(2):
            order = (1, 4, 8) if r % 2 == 0 else (8, 4, 1)
            for j in order:
                times[j].append(build_secs(kind, X, y, n_jobs=j))
        best = {j: min(v) for j, v in times.items()}
        print(f"  {kind:6s}: 1 worker {best[1]:.2f} s, 4 workers {best[4]:.2f} s "
              f"(speedup {best[1] / best[4]:.2f}, target >= 2.5), 8 workers {best[8]:.2f} s "
              f"(speedup {best[1] / best[8]:.2f}, target >= 3.5)")


def busy_python(stop):
    x = 0
    while not stop.is_set():
        for i in range(1000):
            x += i * i


def bench_busy(X, y):
    header("busy")
    tb.build_tree("hdf5", X[:20_000], y[:20_000])

    def with_busy():
        stop = threading.Event()
        th = threading.Thread(target=busy_python, args=(stop,))
        th.start()
        try:
            tb.build_tree("hdf5", X, y)
        finally:
            stop.set()
            th.join()

    fair.report("serial HDF5 build, busy thread / none", with_busy,
                lambda: tb.build_tree("hdf5", X, y), repeat=2)
    print("  (target: ratio <= 1.5)")


def bench_floor(X, y):
    header("floor")
    for kind in ("hdf5", "sqlite"):
        tb.build_tree(kind, X[:20_000], y[:20_000])
    tb.floor_time(X[:20_000], y[:20_000], 1000)
    size = tb.build_tree("hdf5", X[:200_000], y[:200_000])[0].coreset_size
    for kind, target in (("hdf5", 2.0), ("sqlite", 2.5)):
        box = {}

        def ours():
            r0 = resource.getrusage(resource.RUSAGE_SELF)
            t0 = time.perf_counter()
            tb.build_tree(kind, X, y)
            wall = time.perf_counter() - t0
            r1 = resource.getrusage(resource.RUSAGE_SELF)
            box.setdefault("cpu", []).append(
                (r1.ru_utime - r0.ru_utime + r1.ru_stime - r0.ru_stime) / wall)

        fair.report(f"{kind} serial build / one-pass floor (target <= {target})", ours,
                    lambda: tb.floor_time(X, y, size), repeat=3, width=52)
        print(f"    process CPU / wall of the build: {min(box['cpu']):.2f} (target <= 1.1)")


def built_tree(kind, X, y, seed=7):
    """A built tree kept open (its manager and directory stay)."""
    import tempfile

    from velmora.core.coreset import CoresetDTC
    from velmora.core.tree.tree import CoresetTree
    directory = tempfile.mkdtemp(prefix="vmscale_")
    dm = tb.manager(kind, directory, X, y)
    tree = CoresetTree(coreset_cls=CoresetDTC, coreset_params={"random_state": seed},
                       data_manager=dm, chunk_size=tb.CHUNK)
    t0 = time.perf_counter()
    tree.build(tb.batches(dm, X, y))
    return tree, time.perf_counter() - t0


def bench_update(X, y):
    header("update")
    n = len(X)
    ind_all = np.arange(n)  # generated index values count rows from 0
    rng = np.random.default_rng(5)
    X_new = X + 1.0
    cases = [
        ("remove 1% random rows", 5, lambda: rng.choice(n, n // 100, replace=False), "remove"),
        ("remove the rows of two chunks", 10,
         lambda: np.r_[ind_all[3 * tb.CHUNK:4 * tb.CHUNK], ind_all[40 * tb.CHUNK:41 * tb.CHUNK]],
         "remove"),
        ("update_targets of 100 rows", 10, lambda: rng.choice(n, 100, replace=False), "targets"),
        ("update_features of 100 rows", 8, lambda: rng.choice(n, 100, replace=False), "features"),
    ]
    for label, target, pick, what in cases:
        for kind in ("hdf5", "sqlite"):
            upd, reb = [], []
            for r in range(2):
                rows = pick()
                tree, _ = built_tree(kind, X, y)
                t0 = time.perf_counter()
                if what == "remove":
                    tree.remove_samples(ind_all[rows], None, None, False)
                elif what == "targets":
                    tree.update_targets(ind_all[rows], 1 - y[rows], None, None, False)
                else:
                    tree.update_features(ind_all[rows], X_new[rows], None, None, None, False)
                upd.append(time.perf_counter() - t0)
                tree.data_manager.close()
                Xr, yr = X, y
                if what == "remove":
                    keep = np.ones(n, bool)
                    keep[rows] = False
                    Xr, yr = X[keep], y[keep]
                elif what == "targets":
                    yr = y.copy()
                    yr[rows] = 1 - yr[rows]
                else:
                    Xr = X.copy()
                    Xr[rows] = X_new[rows]
                reb.append(tb.build_tree(kind, Xr, yr)[1])
            aim = f"(target >= {target}x)" if kind == "hdf5" else "(beside)"
            print(f"  {kind:6s} {label:30s} update {min(upd):6.2f} s, rebuild {min(reb):6.2f} s, "
                  f"faster {min(reb) / min(upd):5.1f}x {aim}")


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def memory_rounds(tree, dm, X, y, rounds=50):
    """Process size before and after rounds of a small partial build and a
    removal, and the rows the tree then holds in its node-data cache and for
    updates."""
    n, small = len(X), 2 * tb.CHUNK
    before = rss_mb()
    for r in range(rounds):
        s = (r * small) % (n - small)
        tree.partial_build(tb.batches(dm, X[s:s + small], y[s:s + small]))
        tree.remove_samples(np.arange(r * 50, r * 50 + 50), None, None, False)
    held = sum(len(e.ind) for e in tree._nodes_cache.values()) + getattr(tree, "_update_rows_count", 0)
    return before, rss_mb(), held, getattr(tree, "_update_rows_bytes", 0) / 2**20


def bench_partial(X, y):
    header("partial")
    import shutil
    import tempfile

    from velmora.core.coreset import CoresetDTC
    from velmora.core.tree.tree import CoresetTree
    n = len(X)
    half = (n // 2) // tb.CHUNK * tb.CHUNK
    step = max(tb.CHUNK, (n - half) // 5)
    for kind in ("hdf5", "sqlite"):
        tb.build_tree(kind, X[:20_000], y[:20_000])
        full = min(build_secs(kind, X, y) for _ in range(2))
        parts = []
        for _ in range(2):
            directory = tempfile.mkdtemp(prefix="vmpart_")
            try:
                dm = tb.manager(kind, directory, X, y)
                tree = CoresetTree(coreset_cls=CoresetDTC, coreset_params={"random_state": 7},
                                   data_manager=dm, chunk_size=tb.CHUNK)
                tree.build(tb.batches(dm, X[:half], y[:half]))
                t0 = time.perf_counter()
                for s in range(half, n, step):
                    tree.partial_build(tb.batches(dm, X[s:s + step], y[s:s + step]))
                parts.append(time.perf_counter() - t0)
                if kind == "hdf5" and len(parts) == 1:
                    grow = memory_rounds(tree, dm, X, y)
                dm.close()
            finally:
                shutil.rmtree(directory, ignore_errors=True)
        print(f"  {kind:6s}: build of all rows {full:6.2f} s; the second half in 5 partial "
              f"builds {min(parts):6.2f} s")
        if kind == "hdf5":
            print(f"  hdf5  : 50 rounds of a {2 * tb.CHUNK}-row partial build and a 50-row removal: "
                  f"process {grow[0]:.0f} -> {grow[1]:.0f} MB; rows the tree holds for later "
                  f"fathers and updates: {grow[2]} ({grow[3]:.1f} MiB kept for updates, "
                  f"budget 64 MiB)")


def bench_service(X, y):
    header("service")
    import tempfile

    from xgboost import XGBClassifier
    from velmora.services import CoresetTreeServiceDTC

    def ours():
        with tempfile.TemporaryDirectory(prefix="vmsvc_") as d:
            svc = CoresetTreeServiceDTC(optimized_for="training", chunk_size=tb.CHUNK,
                                        working_directory=d)
            svc.build(X, y, verbose=0)
            svc.fit(model=XGBClassifier(n_estimators=100, tree_method="hist"))

    def ref():
        XGBClassifier(n_estimators=100, tree_method="hist").fit(X, y)

    fair.report("service build + XGBoost fit / XGBoost on all rows", ours, ref, repeat=2, width=52)


def bench_phases(X, y):
    header("phases")
    import collections
    import functools

    from velmora.core.coreset import CoresetDTC
    from velmora.core.coreset._base import CoresetBase
    from velmora.core.tree import halvessa
    from velmora.core.tree.tree import CoresetTree
    from velmora.data.manager import DataManagerBase
    steps = [
        (DataManagerBase, "preprocess_dataset", "batch preprocessing (intake)"),
        (halvessa.ChunkNode, "build", "chunk node: check, sensitivities, state"),
        (CoresetTree, "_create_leaf_node", "leaf node: sample, records"),
        (CoresetTree, "_create_father_node", "father node: rows, sensitivities, sample"),
        (CoresetDTC, "compute_sensitivities", "  of which sensitivities (every node)"),
        (CoresetBase, "sample", "  of which sampling (every node)"),
        (CoresetTree, "_instantiate_coreset", "  of which coreset objects (tree)"),
        (CoresetTree, "update_build_params", "build parameters"),
        (halvessa.ChunkNode, "save", "chunk save (storage)"),
    ]
    spent, calls = collections.defaultdict(float), collections.Counter()
    saved = []

    def timed(f, label):
        @functools.wraps(f)
        def run(*a, **k):
            t0 = time.perf_counter()
            try:
                return f(*a, **k)
            finally:
                spent[label] += time.perf_counter() - t0
                calls[label] += 1
        return run

    for cls, name, label in steps:
        saved.append((cls, name, cls.__dict__[name]))
        setattr(cls, name, timed(getattr(cls, name), label))
    try:
        for n_jobs in (None, 4):
            tb.build_tree("hdf5", X[:20_000], y[:20_000], n_jobs=n_jobs)
            best = None
            for _ in range(3):
                spent.clear()
                calls.clear()
                secs = build_secs("hdf5", X, y, n_jobs=n_jobs)
                if best is None or secs < best[0]:
                    best = (secs, dict(spent), dict(calls))
            secs, got, count = best
            print(f"  HDF5 build, n_jobs {n_jobs}: {secs:.2f} s")
            for _, _, label in steps:
                print(f"    {label:42s} {got.get(label, 0.0):6.3f} s  ({count.get(label, 0)} calls)")
    finally:
        for cls, name, f in saved:
            setattr(cls, name, f)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--only", nargs="*", choices=["parallel", "busy", "floor", "update", "partial",
                                                    "service", "phases"])
    a = ap.parse_args()
    X, y = tb.make_rows(a.rows)
    for name in a.only or ["floor", "parallel", "busy", "update", "service"]:
        globals()["bench_" + name](X, y)


if __name__ == "__main__":
    main()

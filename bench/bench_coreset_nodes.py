"""Node-sized CoresetDTC builds from threads: the coreset layer's share of a
tree build's scaling, without storage or records.

    PYTHONPATH=. python bench/bench_coreset_nodes.py [--nodes N] [--rows R]

Each node: R x 20 float64 rows, binary target, weights; as a father node
builds (`build(X, y, w, coreset_size=800)`) and as a leaf does (sensitivities
given by `compute_sensitivities`, then `build(..., new_state=...)`).
Prints the speed-up of 4 and 8 threads over 1, and the slow-down of a serial
run beside a busy pure-Python thread; with the machine load, os.cpu_count()
and the BLAS threads.
"""
import argparse
import os
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_tree_scale import blas_threads  # noqa: E402

from velmora.core.coreset import CoresetDTC  # noqa: E402


def make_nodes(n_nodes, rows, seed=0):
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(n_nodes):
        X = rng.normal(size=(rows, 20))
        y = (rng.random(rows) < 0.05).astype(np.int64)
        w = rng.uniform(0.5, 2.0, rows)
        out.append((X, y, w))
    return out


def father(node):
    X, y, w = node
    CoresetDTC(random_state=7).build(X, y, w, coreset_size=800)


def leaf(node):
    X, y, _ = node
    c = CoresetDTC(random_state=7)
    c.compute_sensitivities(X, y)
    state = {"sensitivities": c.sensitivities}
    CoresetDTC(random_state=7).build(X, y, None, coreset_size=800, new_state=state)


def run(step, nodes, workers):
    t = time.perf_counter()
    if workers == 1:
        for nd in nodes:
            step(nd)
    else:
        with ThreadPoolExecutor(workers) as ex:
            list(ex.map(step, nodes))
    return time.perf_counter() - t


def best(step, nodes, workers, repeat=3):
    run(step, nodes[:4], workers)
    return min(run(step, nodes, workers) for _ in range(repeat))


def busy(stop):
    x = 0
    while not stop.is_set():
        x += 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=96)
    ap.add_argument("--rows", type=int, default=10_000)
    a = ap.parse_args()
    nodes = make_nodes(a.nodes, a.rows)
    print(f"load {os.getloadavg()[0]:.1f}, os.cpu_count() {os.cpu_count()}, "
          f"thread pools {blas_threads()}; {a.nodes} nodes of {a.rows} x 20")
    for name, step in (("father", father), ("leaf", leaf)):
        t1 = best(step, nodes, 1)
        t4 = best(step, nodes, 4)
        t8 = best(step, nodes, 8)
        stop = threading.Event()
        th = threading.Thread(target=busy, args=(stop,), daemon=True)
        th.start()
        try:
            tb = best(step, nodes, 1)
        finally:
            stop.set()
            th.join()
        print(f"  {name:6s}: 1 thread {t1:.3f} s, 4 threads {t4:.3f} s ({t1 / t4:.2f}x), "
              f"8 threads {t8:.3f} s ({t1 / t8:.2f}x); serial beside a busy thread "
              f"{tb:.3f} s ({tb / t1:.2f}x)")


if __name__ == "__main__":
    main()

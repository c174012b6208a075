"""Timing helpers shared by the benchmarks: the two sides run interleaved
(ours, reference, ours, reference, ...) so load on a shared machine hits both
alike; the ratio is ours / reference (<= 1.0 means ours is at least as fast)."""
import threading
import time

import numpy as np


def interleaved(ours, ref, repeat=5):
    """Best time of each side over `repeat` interleaved rounds, one warm-up each.
    Returns (t_ours, t_ref, ratio of the best times, median of per-round ratios)."""
    ours()
    ref()
    to, tr, rounds = [], [], []
    for i in range(repeat):
        pair = []
        for f, acc in ((ours, to), (ref, tr)) if i % 2 == 0 else ((ref, tr), (ours, to)):
            t = time.perf_counter()
            f()
            acc.append(time.perf_counter() - t)
        rounds.append(to[-1] / tr[-1])
    return min(to), min(tr), min(to) / min(tr), float(np.median(rounds))


def report(label, ours, ref, repeat=5, width=44):
    t_o, t_r, ratio, med = interleaved(ours, ref, repeat)
    verdict = "ok" if min(ratio, med) <= 1.0 else "MISSED"
    print(f"  {label:{width}s} ours {t_o:8.4f} s  ref {t_r:8.4f} s  "
          f"ratio {ratio:5.2f} (median {med:4.2f}) [{verdict}]")
    return ratio


def max_rel_diff(a, b):
    a, b = np.asarray(a, float), np.asarray(b, float)
    scale = np.maximum(np.abs(b), np.finfo(float).tiny)
    return float(np.max(np.abs(a - b) / scale)) if a.size else 0.0


def check_close(label, a, b, rtol=1e-13):
    err = max_rel_diff(a, b)
    print(f"  {label}: max rel. diff {err:.1e} ({'ok' if err <= rtol else 'DIFFERENT'})")
    return err


def check_equal(label, a, b):
    same = np.array_equal(a, b)
    print(f"  {label}: equal {same}")
    return same


def two_threads(fns, repeat=3):
    """Time of running `fns` one after the other and of running them in one
    thread each, interleaved; returns (sequential, parallel, speedup) as the
    best of `repeat` rounds."""
    def parallel():
        ths = [threading.Thread(target=f) for f in fns]
        for t in ths:
            t.start()
        for t in ths:
            t.join()

    def sequential():
        for f in fns:
            f()

    seq, par = [], []
    sequential()
    for i in range(repeat):
        for f, acc in ((sequential, seq), (parallel, par)) if i % 2 == 0 else ((parallel, par), (sequential, seq)):
            t = time.perf_counter()
            f()
            acc.append(time.perf_counter() - t)
    return min(seq), min(par), min(seq) / min(par)


def gil_stall(f, tick=0.001):
    """Share of f's run during which a Python thread beside it could not run:
    a ticker thread sleeps `tick` seconds in a loop, and every wake-up later
    than 5 ms past its due time counts as stalled. Returns (run time, stalled
    share, longest stall in seconds)."""
    stop = threading.Event()
    late = []

    def ticker():
        due = time.perf_counter() + tick
        while not stop.is_set():
            time.sleep(tick)
            now = time.perf_counter()
            if now - due > 0.005:
                late.append(now - due)
            due = now + tick

    th = threading.Thread(target=ticker)
    th.start()
    time.sleep(0.02)
    t = time.perf_counter()
    f()
    run = time.perf_counter() - t
    stop.set()
    th.join()
    return run, min(1.0, sum(late) / run), max(late, default=0.0)

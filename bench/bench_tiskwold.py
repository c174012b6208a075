"""Speed of velmora.core.tiskwold against the plain numpy / pandas way.

Run: PYTHONPATH=<checkout> python bench/bench_tiskwold.py [n]

Every line prints the reference time, ours and the ratio reference / ours
(above 1 means faster). Targets: no ratio below 1; the three renumberings at
least 10x faster than the per-deleted-value masked loop. The masked loop over
100 000 deleted values would take hours, so it is timed on a few of them and
extrapolated linearly (marked "extrapolated").
"""
import sys
import time

import numpy as np
import pandas as pd

from velmora.core import tiskwold as tk

N = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
N_DELETED = 100_000
LOOP_SAMPLE = 10  # deleted values timed for the masked-loop reference
rng = np.random.default_rng(12345)
results = []


def best(f, repeat=3, setup=None):
    t = float("inf")
    for _ in range(repeat):
        arg = setup() if setup else None
        s = time.perf_counter()
        f(arg) if setup else f()
        t = min(t, time.perf_counter() - s)
    return t


def report(name, ref, ours, note=""):
    ratio = ref / ours
    results.append((name, ratio))
    print(f"{name:<44} ref {ref:9.3f}s  ours {ours:8.4f}s  ratio {ratio:9.1f}x {note}")


def same(x, y):
    if isinstance(x, tuple):
        return all(same(a, b) for a, b in zip(x, y))
    return x.dtype == y.dtype and np.array_equal(x, y, equal_nan=x.dtype.kind == "f")


datasets = {
    "int64 1e3 distinct": rng.integers(0, 1000, N),
    "int64 positions (dense)": rng.integers(0, N, N),
    "int64 wide random": rng.integers(-(2**62), 2**62, N),
    "float64 1e3 distinct": rng.integers(0, 1000, N) / 7.0,
    "float64 random": rng.random(N),
}
datasets["float64 1e3 distinct"][::1000] = np.nan

print(f"n = {N:,}")
print("-- unique (reference: numpy unique)")
for name, a in datasets.items():
    assert same(tk.unique(a), np.sort(pd.unique(a)))
    report(f"unique {name}", best(lambda: np.unique(a)), best(lambda: tk.unique(a)))

print("-- unique with counts (reference: pandas factorize + bincount)")
for name, a in datasets.items():
    def ref():
        codes, uniques = pd.factorize(a, True, use_na_sentinel=None)
        return uniques, np.bincount(codes)
    assert same(tk.unique(a, return_counts=True), ref())
    report(f"unique counts {name}", best(ref), best(lambda: tk.unique(a, return_counts=True)))

print("-- argisin (reference: argwhere(isin).ravel())")
members = {
    "int64 positions": (rng.permutation(N), rng.choice(2 * N, N // 10, replace=False)),
    "int64 wide": None,
    "float64": None,
}
w = rng.integers(-(2**62), 2**62, N)
members["int64 wide"] = (w, np.unique(np.concatenate([w[: N // 20], rng.integers(-(2**62), 2**62, N // 20)])))
f = rng.random(N)
members["float64"] = (f, np.unique(np.concatenate([f[: N // 20], rng.random(N // 20)])))
for name, (e, t) in members.items():
    def ref():
        return np.argwhere(np.isin(e, t, assume_unique=True)).ravel()
    assert same(tk.argisin(e, t), ref())
    report(f"argisin {name}", best(ref, 2), best(lambda: tk.argisin(e, t)))
    report(f"argisin {name} invert", best(lambda: np.argwhere(np.isin(e, t, invert=True)).ravel(), 2),
           best(lambda: tk.argisin(e, t, invert=True)))

print("-- setdiff1d / intersect1d keep_duplicates (reference: a[~isin(a, b)], a[isin(a, b)])")
for name, (e, t) in members.items():
    report(f"setdiff1d keep {name}", best(lambda: e[~np.isin(e, t)], 2),
           best(lambda: tk.setdiff1d(e, t, keep_duplicates=True)))
    report(f"intersect1d keep {name}", best(lambda: e[np.isin(e, t)], 2),
           best(lambda: tk.intersect1d(e, t, keep_duplicates=True)))

print(f"-- renumbering, {N_DELETED:,} deleted positions "
      f"(reference: masked loop per deleted value, {LOOP_SAMPLE} values timed, extrapolated)")
idxs = rng.integers(0, N, N)
deleted = rng.choice(N, N_DELETED, replace=False)
d_sorted = np.unique(deleted)
scale = len(d_sorted) / LOOP_SAMPLE


def loop_reindex(x):
    c = x.copy()
    for d in d_sorted[:LOOP_SAMPLE]:
        x[c >= d] -= 1


def setdiff_step():
    return np.setdiff1d(idxs, d_sorted)


def loop_delete_and_shift(surv):
    c = surv.copy()
    for d in d_sorted[:LOOP_SAMPLE]:
        surv[c > d] -= 1


def loop_shift(down):
    x = np.array(idxs)
    c = x.copy()
    for v in d_sorted[:LOOP_SAMPLE]:
        if down:
            x[c > v] -= 1
        else:
            x[c >= v] += 1


report("reindex_after_delete", best(loop_reindex, 1, setup=idxs.copy) * scale,
       best(lambda x: tk.reindex_after_delete(x, deleted), 3, setup=idxs.copy), "(extrapolated)")
survivors = setdiff_step()
report("delete_and_shift", best(setdiff_step, 1) + best(loop_delete_and_shift, 1, setup=survivors.copy) * scale,
       best(lambda: tk.delete_and_shift(idxs, deleted)), "(extrapolated)")
report("shift_indexes down", best(lambda: loop_shift(True), 1) * scale,
       best(lambda: tk.shift_indexes(idxs, deleted)), "(extrapolated)")
report("shift_indexes up", best(lambda: loop_shift(False), 1) * scale,
       best(lambda: tk.shift_indexes(idxs, deleted, down=False)), "(extrapolated)")

print("-- normalize_probs and filter_missing_and_inf (reference: the numpy masks)")
p0 = rng.random(N)
p0[::97] = 0.0
p0[::101] = np.nan
p0[::1009] = np.inf


def ref_normalize(p):
    eps = np.finfo(p.dtype).eps
    p[p == np.inf] = (np.finfo(p.dtype).max - 1) / (len(p) * 1.01)
    p[np.isnan(p)] = eps
    p[p == 0] = eps
    return p / np.sum(p)


assert same(tk.normalize_probs(p0.copy()), ref_normalize(p0.copy()))
report("normalize_probs float64", best(ref_normalize, setup=p0.copy),
       best(tk.normalize_probs, setup=p0.copy))
p32 = p0.astype(np.float32)
report("normalize_probs float32", best(ref_normalize, setup=p32.copy),
       best(tk.normalize_probs, setup=p32.copy))
p0[::1013] = -np.inf
report("filter_missing_and_inf float64",
       best(lambda: p0[~pd.isna(p0) & (p0 != np.inf) & (p0 != -np.inf)]),
       best(lambda: tk.filter_missing_and_inf(p0)))

print("-- summary")
slow = [n for n, r in results if r < 1.0]
renum = [r for n, r in results if n.startswith(("reindex", "delete_and", "shift_"))]
print("slower than reference:", ", ".join(slow) if slow else "none")
print(f"renumberings: lowest ratio {min(renum):.0f}x (target 10x)")

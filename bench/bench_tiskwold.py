"""Speed of velmora.core.tiskwold against the best plain numpy form.

Run: PYTHONPATH=<checkout> python bench/bench_tiskwold.py [n] [repeat]

Every line prints ours, the reference and the ratio ours / reference (target
at most 1.0), the two sides interleaved in one run; equal output is checked
first. References:
- unique: sort + adjacent-difference mask (one NaN kept), and for small
  non-negative integer ranges also bincount + flatnonzero; the faster one.
  `np.unique` (a slow hash path for integers in numpy 2.4) as a second column.
- unique with counts: the same sort + mask with the run lengths.
- membership and set operations: np.isin (numpy picks its table form for
  narrow integer ranges) with flatnonzero / boolean indexing.
- renumberings: a cumulative-count lookup table over the value range (the
  fastest numpy form for positions) and searchsorted on the sorted deleted
  values as a second column.
"""
import os
import sys

import numpy as np
import pandas as pd

from velmora.core import tiskwold as tk

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fair  # noqa: E402

N = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
REPEAT = int(sys.argv[2]) if len(sys.argv) > 2 else 5
N_DELETED = N // 100
rng = np.random.default_rng(12345)
ratios = []


def same(x, y):
    if isinstance(x, tuple):
        return all(same(a, b) for a, b in zip(x, y))
    return x.dtype == y.dtype and np.array_equal(x, y, equal_nan=x.dtype.kind == "f")


def compare(name, ours, ref, *second):
    assert same(ours(), ref()), name
    ratios.append((name, fair.report(name, ours, ref, REPEAT)))
    for label, f in second:
        fair.report(f"  {label}", ours, f, REPEAT)


def sorted_mask(a):
    """Ascending distinct values: sort, keep the first of every run (one NaN)."""
    s = np.sort(a)
    keep = np.empty(len(s), bool)
    if len(s):
        keep[0] = True
        np.not_equal(s[1:], s[:-1], out=keep[1:])
        if s.dtype.kind == "f" and np.isnan(s[-1]):
            keep[np.searchsorted(s, np.nan) + 1:] = False
    return s, keep


def ref_unique(a):
    s, keep = sorted_mask(a)
    return s[keep]


def ref_unique_counts(a):
    s, keep = sorted_mask(a)
    starts = np.flatnonzero(keep)
    return s[starts], np.diff(np.append(starts, len(s)))


def ref_unique_bincount(a):
    lo = a.min()
    return np.flatnonzero(np.bincount(a - lo)) + lo


datasets = {
    "int64 1e3 distinct": rng.integers(0, 1000, N),
    "int64 positions (dense)": rng.integers(0, N, N),
    "int64 wide random": rng.integers(-(2**62), 2**62, N),
    "float64 1e3 distinct": rng.integers(0, 1000, N) / 7.0,
    "float64 random": rng.random(N),
}
datasets["float64 1e3 distinct"][::1000] = np.nan

print(f"n = {N:,} (ratio = ours / reference, interleaved, best of {REPEAT})")
print("-- unique (reference: sort + adjacent mask; bincount for narrow int ranges)")
for name, a in datasets.items():
    ref = lambda a=a: ref_unique(a)
    if a.dtype.kind == "i" and int(a.max()) - int(a.min()) < 4 * len(a):
        t_sort = fair.interleaved(ref, lambda a=a: ref_unique_bincount(a), 3)
        if t_sort[2] > 1.0:
            ref = lambda a=a: ref_unique_bincount(a)
    compare(f"unique {name}", lambda a=a: tk.unique(a), ref,
            ("np.unique (2nd column)", lambda a=a: np.unique(a)))

print("-- unique with counts (reference: sort + adjacent mask + run lengths)")
for name, a in datasets.items():
    compare(f"unique counts {name}", lambda a=a: tk.unique(a, return_counts=True),
            lambda a=a: ref_unique_counts(a))

print("-- argisin (reference: flatnonzero(isin))")
w = rng.integers(-(2**62), 2**62, N)
f = rng.random(N)
members = {
    "int64 positions": (rng.permutation(N), rng.choice(2 * N, N // 10, replace=False)),
    "int64 wide": (w, np.unique(np.concatenate([w[: N // 20], rng.integers(-(2**62), 2**62, N // 20)]))),
    "float64": (f, np.unique(np.concatenate([f[: N // 20], rng.random(N // 20)]))),
}
for name, (e, t) in members.items():
    compare(f"argisin {name}", lambda: tk.argisin(e, t),
            lambda: np.flatnonzero(np.isin(e, t, assume_unique=True)))
    compare(f"argisin {name} invert", lambda: tk.argisin(e, t, invert=True),
            lambda: np.flatnonzero(np.isin(e, t, assume_unique=True, invert=True)))

print("-- set operations (reference: isin masks; sorted-unique forms for the distinct results)")
for name, (e, t) in members.items():
    compare(f"setdiff1d keep {name}", lambda: tk.setdiff1d(e, t, keep_duplicates=True),
            lambda: e[~np.isin(e, t)])
    compare(f"intersect1d keep {name}", lambda: tk.intersect1d(e, t, keep_duplicates=True),
            lambda: e[np.isin(e, t)])
    compare(f"setdiff1d {name}", lambda: tk.setdiff1d(e, t),
            lambda: (lambda u: u[~np.isin(u, t)])(ref_unique(e)))
    compare(f"intersect1d {name}", lambda: tk.intersect1d(e, t),
            lambda: (lambda u: u[np.isin(u, t)])(ref_unique(e)))

print(f"-- renumbering, {N_DELETED:,} deleted positions "
      "(reference: cumulative-count table; searchsorted as 2nd column)")
idxs = rng.integers(0, N, N)
deleted = rng.choice(N, N_DELETED, replace=False)
d_sorted = np.unique(deleted)


def count_table(values, size, at_or_below):
    """t[x] = number of distinct `values` at or below x (or below x)."""
    t = np.zeros(size + 1, np.int64)
    t[values + (0 if at_or_below else 1)] = 1
    return np.cumsum(t, out=t)


def ref_reindex_table(x):
    x -= count_table(deleted, N, True)[x]
    return x


def ref_reindex_search(x):
    x -= np.searchsorted(d_sorted, x, "right")
    return x


def ref_delete_and_shift_table():
    present = np.zeros(N, bool)
    present[idxs] = True
    gone = np.zeros(N, bool)
    gone[deleted] = True
    present &= ~gone
    pos = np.flatnonzero(present)
    return pos - np.cumsum(gone)[pos]


def ref_delete_and_shift_search():
    pos = np.setdiff1d(idxs, d_sorted)
    return pos - np.searchsorted(d_sorted, pos)


def ref_shift_table(down):
    t = count_table(deleted, N, not down)
    return idxs - t[idxs] if down else idxs + t[idxs]


def ref_shift_search(down):
    return (idxs - np.searchsorted(d_sorted, idxs, "left") if down
            else idxs + np.searchsorted(d_sorted, idxs, "right"))


compare("reindex_after_delete", lambda: tk.reindex_after_delete(idxs.copy(), deleted),
        lambda: ref_reindex_table(idxs.copy()),
        ("searchsorted (2nd column)", lambda: ref_reindex_search(idxs.copy())))
compare("delete_and_shift", lambda: tk.delete_and_shift(idxs, deleted), ref_delete_and_shift_table,
        ("setdiff1d + searchsorted (2nd column)", ref_delete_and_shift_search))
for down in (True, False):
    compare(f"shift_indexes {'down' if down else 'up'}",
            lambda: tk.shift_indexes(idxs, deleted, down=down), lambda: ref_shift_table(down),
            ("searchsorted (2nd column)", lambda: ref_shift_search(down)))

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


compare("normalize_probs float64", lambda: tk.normalize_probs(p0.copy()),
        lambda: ref_normalize(p0.copy()))
p32 = p0.astype(np.float32)
compare("normalize_probs float32", lambda: tk.normalize_probs(p32.copy()),
        lambda: ref_normalize(p32.copy()))
p0[::1013] = -np.inf
compare("filter_missing_and_inf float64", lambda: tk.filter_missing_and_inf(p0),
        lambda: p0[np.isfinite(p0)])

print("-- summary")
slow = [f"{n} ({r:.2f})" for n, r in ratios if r > 1.0]
print("slower than the reference:", ", ".join(slow) if slow else "none")

"""Cleaning samples of a coreset tree: finding flipped labels, and the time of
one query on a large tree.

    PYTHONPATH=. python bench/bench_tree_cleaning.py [--rows N] [--big-rows N] [--only find|time]

1. Finding label errors: N rows (default 200 000, 10 features, 3 classes) with
   2% of the labels flipped at random; a tree optimized for cleaning
   (CoresetLG, unified sensitivities); a review budget of 2 000 cleaning
   samples. Printed: the share of flipped rows among them, against a random
   pick of 2 000 (about 2%, target: ours >= 5x random), and against the plain
   scikit-learn way of ranking by label quality: out-of-fold predicted
   probabilities (5-fold logistic regression) and the 2 000 rows whose given
   label gets the lowest probability. Times of each.
2. get_cleaning_samples(size=2 000) and (size=20 000, a walk over more
   levels) on a tree of --big-rows rows (default 1 000 000): build time and
   query times (best of 3, seen rows not recorded).

Storage is an HDF5 file in a temporary directory.
"""
import argparse
import tempfile
import time
import warnings

import numpy as np

from velmora.core.coreset import CoresetLG
from velmora.core.tree.tree import CoresetTree
from velmora.data.common import Dataset
from velmora.data.hdf5 import DataManagerHDF5

BUDGET = 2000


def make_data(n, seed=0, d=10, n_classes=3, flip_share=0.02):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, d))
    W = rng.standard_normal((d, n_classes))
    y = np.argmax(X @ W * 3 + rng.standard_normal((n, n_classes)) * 0.3, axis=1)
    flipped = rng.choice(n, int(n * flip_share), replace=False)
    y_noisy = y.copy()
    y_noisy[flipped] = (y[flipped] + rng.integers(1, n_classes, len(flipped))) % n_classes
    return X, y_noisy, flipped


def build_tree(X, y, workdir, chunk_size=20000, coreset_size=2000, optimized_for="cleaning"):
    dm = DataManagerHDF5(working_directory=workdir)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        dm.init_from_dataset(None, X[:5], y[:5], None)
        dm.set_cat_encoding_method(True)
        dm.verbose = 0
        part = dm.preprocess_dataset(Dataset(dm.gen_indices(X), X, y))
        tree = CoresetTree(coreset_cls=CoresetLG, coreset_params={"algorithm": "unified"},
                           data_manager=dm, chunk_size=chunk_size, coreset_size=coreset_size,
                           optimized_for=optimized_for)
        t = time.perf_counter()
        tree.build([part])
        build_s = time.perf_counter() - t
    return tree, part.ind, build_s


def sklearn_out_of_fold(X, y, budget):
    from sklearn.linear_model import LogisticRegression
    from sklearn.model_selection import cross_val_predict

    proba = cross_val_predict(LogisticRegression(max_iter=200), X, y, cv=5, method="predict_proba")
    quality = proba[np.arange(len(y)), y]
    return np.argsort(quality, kind="stable")[:budget]


def bench_find(n):
    X, y, flipped = make_data(n)
    is_flipped = np.zeros(n, bool)
    is_flipped[flipped] = True
    with tempfile.TemporaryDirectory() as tmp:
        tree, ind, build_s = build_tree(X, y, tmp)
        pos_of = {v: i for i, v in enumerate(ind.tolist())}
        t = time.perf_counter()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            res = tree.get_cleaning_samples(size=BUDGET, ignore_seen_samples=False)
        query_s = time.perf_counter() - t
        ours = np.array([pos_of[v] for v in res["idx"].tolist()])
        tree.data_manager.close()
    ours_share = is_flipped[ours].mean() if len(ours) else 0.0

    rng = np.random.default_rng(1)
    random_share = np.mean([is_flipped[rng.choice(n, BUDGET, replace=False)].mean()
                            for _ in range(20)])

    t = time.perf_counter()
    ref = sklearn_out_of_fold(X, y, BUDGET)
    ref_s = time.perf_counter() - t
    ref_share = is_flipped[ref].mean()

    print(f"finding flipped labels: {n} rows, {len(flipped)} flipped "
          f"({len(flipped) / n:.1%}), budget {BUDGET}")
    print(f"  tree (cleaning, CoresetLG unified): {len(ours)} rows, flipped share "
          f"{ours_share:.3f} = {ours_share / random_share:.1f}x random; "
          f"build {build_s:.1f} s, query {query_s:.2f} s")
    print(f"  random pick: flipped share {random_share:.4f}")
    print(f"  scikit-learn out-of-fold (5-fold logistic regression, lowest given-label "
          f"probability): flipped share {ref_share:.3f} = {ref_share / random_share:.1f}x random; "
          f"{ref_s:.1f} s; tree/reference share ratio {ours_share / max(ref_share, 1e-12):.2f}, "
          f"time ratio (build + query) / reference {(build_s + query_s) / ref_s:.2f}")


def bench_time(n):
    X, y, _ = make_data(n, seed=5)
    with tempfile.TemporaryDirectory() as tmp:
        tree, _, build_s = build_tree(X, y, tmp, chunk_size=50000)
        results = []
        for size in (BUDGET, 10 * BUDGET):
            best = float("inf")
            for _ in range(3):
                t = time.perf_counter()
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    res = tree.get_cleaning_samples(size=size, ignore_seen_samples=False)
                best = min(best, time.perf_counter() - t)
            results.append((size, best, len(res["idx"])))
        levels = [len(level) for level in tree.tree]
        tree.data_manager.close()
    for size, best, got in results:
        print(f"get_cleaning_samples(size={size}) on {n} rows (levels {levels}): "
              f"best of 3 {best:.3f} s, {got} rows; build {build_s:.1f} s")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=200_000)
    ap.add_argument("--big-rows", type=int, default=1_000_000)
    ap.add_argument("--only", choices=["find", "time"])
    a = ap.parse_args()
    if a.only in (None, "find"):
        bench_find(a.rows)
    if a.only in (None, "time"):
        bench_time(a.big_rows)


if __name__ == "__main__":
    main()

"""Decision-tree coresets: sensitivity speed against numpy, model quality
against uniform sampling.

    PYTHONPATH=. python bench/bench_decision_tree.py [--quick] [--only speed|quality]

Speed (1 000 000 x 20 float64 rows, best of 3; ratio = ours / numpy, target
<= 1.0 where a reference is written):
- CoresetDTC ("unified") against the unified formula in numpy/SciPy: per class
  leverage scores of the rows extended by a column of ones from the Gram
  matrix and its Cholesky factor (an SVD per class as a second column),
  s = 32 * (2 w / W + |u|^2) * W; interleaved, equal output checked.
- CoresetDTR "dtr_method_1" against the same steps in numpy/SciPy: FFTKDE (ISJ)
  fit and evaluation, SciPy's argrelextrema, K + 1 vectorised labelling passes,
  then the unified formula in float32.
- CoresetDTR "dtr_method_4": rows per second (the clustering search is a chain
  of scikit-learn fits and scores; its time is printed split into labelling and
  sensitivity).
- Partition sensitivity (the regression coreset's partition flavour) against
  the same per-leaf stable sorts and running sums in numpy, with and without
  the partition tree's fit (single runs: the fit takes most of the time).

Quality: 500 000 rows; a HistGradientBoosting classifier (regressor) trained
with sample weights on a 2% CoresetDTC (CoresetDTR "dtr_method_1" and
"dtr_method_4") sample,
against one trained on a uniform sample of the same size: median over 5 seeds
of full-data accuracy (R^2), ours no lower than uniform's. The model trained on
all rows is printed for reference.
"""
import argparse
import os
import sys
import time

import numpy as np
from KDEpy import FFTKDE
from scipy.signal import argrelextrema
from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
from sklearn.tree import DecisionTreeRegressor

from velmora.core.coreset import CoresetDTC, CoresetDTR
from velmora.core.coreset import ollivane

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fair  # noqa: E402
from bench_logistic import numpy_unified as gram_unified  # noqa: E402


def best_time(f, repeat=3):
    best, out = float("inf"), None
    for _ in range(repeat):
        t = time.perf_counter()
        out = f()
        best = min(best, time.perf_counter() - t)
    return best, out


# --------------------------------------------------------------------------
# numpy references


def numpy_unified(X, y, w=None, dtype=np.float64):
    n = len(X)
    w = np.ones(n, dtype=dtype) if w is None else w.astype(dtype)
    A = np.hstack([X, np.ones((n, 1))]).astype(dtype, copy=False)
    s = np.zeros(n)
    for c in np.unique(y):
        idx = np.flatnonzero(y == c)
        wc = w[idx]
        Ac = A[idx]
        if np.any(wc != 1):
            Ac = Ac * np.sqrt(wc)[:, None]
        u = np.linalg.svd(Ac, full_matrices=False)[0]
        W = wc.sum()
        s[idx] = 32.0 * (2 * wc / W + (u ** 2).sum(axis=1)) * W
    return s


def numpy_kde_labels(y, bw="ISJ"):
    labels = np.zeros(len(y), dtype=np.int32)
    x, e = FFTKDE(kernel="gaussian", bw=bw).fit(y).evaluate(None if len(y) >= 1024 else len(y))
    m = x[argrelextrema(e, np.less)[0]]
    if len(m) == 0:
        return labels
    labels[y < m[0]] = 0
    for k in range(1, len(m)):
        labels[(m[k - 1] <= y) & (y <= m[k])] = k
    labels[y >= m[-1]] = len(m)
    return labels


def numpy_dtr_method_1(X, y):
    labels = numpy_kde_labels(y)
    return numpy_unified(X, labels, dtype=np.float32)


def numpy_partition(X, y, seed, max_leaf_nodes=64):
    w = np.ones(len(y))
    tree = DecisionTreeRegressor(max_leaf_nodes=max_leaf_nodes,
                                 random_state=np.random.RandomState(seed)).fit(X, y, sample_weight=w)
    ids = tree.apply(X)
    order = np.argsort(ids, kind="stable")
    bounds = np.flatnonzero(np.diff(ids[order])) + 1
    b = np.zeros(len(y))
    t = np.zeros(len(y))
    for L in np.split(order, bounds):
        for j in range(X.shape[1]):
            o = L[np.argsort(X[L, j], kind="stable")]
            b[o] = np.maximum(b[o], 1 / np.cumsum(w[o]))
            r = o[::-1]
            b[r] = np.maximum(b[r], 1 / np.cumsum(w[r]))
        t[L] = (y[L] - y[L].mean()) ** 2
    t /= t.sum()
    return w * np.maximum(np.maximum(4 * b, t), w / w.sum())


# --------------------------------------------------------------------------
# data


def classification_data(n, d, seed):
    """Five unequal classes (half the rows down to 2%) of Gaussian blobs with
    class-dependent non-linear boundaries."""
    rng = np.random.default_rng(seed)
    sizes = (np.array([0.5, 0.25, 0.15, 0.08, 0.02]) * n).astype(int)
    sizes[0] += n - sizes.sum()
    X, y = [], []
    for c, m in enumerate(sizes):
        centre = rng.normal(0, 1.5, d)
        Xc = rng.normal(centre, 1.0 + 0.3 * c, size=(m, d))
        X.append(Xc)
        y.append(np.full(m, c))
    X, y = np.vstack(X), np.concatenate(y)
    p = rng.permutation(n)
    return X[p], y[p]


def heavy_classification_data(n, d, seed):
    """Heavy-tailed rows (a log-normal scale per row) whose label follows one
    rule in the bulk and another in the tails, plus two rare far-out labels."""
    rng = np.random.default_rng(seed)
    Z = rng.normal(size=(n, d))
    scale = np.exp(rng.normal(0, 0.8, n))
    X = Z * scale[:, None]
    y = np.where(scale < 2.5, Z[:, 0] + Z[:, 1] > 0, np.sin(3 * Z[:, 2]) * Z[:, 3] > 0).astype(int)
    return X, y + 2 * (X[:, 4] > 4)


def heavy_regression_data(n, d, seed):
    """Heavy-tailed rows whose target gains a large, row-scaled term in the tails."""
    rng = np.random.default_rng(seed)
    Z = rng.normal(size=(n, d))
    scale = np.exp(rng.normal(0, 0.8, n))
    X = Z * scale[:, None]
    tail = np.where(scale > 2.5, 5 * np.tanh(Z[:, 2]) * scale, 0.0)
    return X, np.sin(Z[:, 0]) + 0.5 * Z[:, 1] + tail + rng.normal(0, 0.2, n)


def regression_data(n, d, seed):
    """A smooth target over most rows plus a rare regime (5%) with large,
    different values, so the target density has separate modes."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    y = np.sin(X[:, 0]) + 0.5 * X[:, 1] ** 2 + 0.3 * X[:, 2] * X[:, 3] + rng.normal(0, 0.2, n)
    rare = X[:, 4] > 1.645
    y[rare] = 8.0 + 3.0 * np.tanh(X[rare, 5]) + X[rare, 6] + rng.normal(0, 0.2, rare.sum())
    return X, y


# --------------------------------------------------------------------------


def speed(n, d, seed=0):
    print(f"--- speed: {n} x {d} rows (best of 3; ratio = ours / numpy)")
    Xc, yc = classification_data(n, d, seed)
    Xr, yr = regression_data(n, d, seed)

    # The fair reference: leverage scores from the Gram matrix and its
    # Cholesky factor (SVD fallback for rank-deficient classes), interleaved.
    ours = lambda: CoresetDTC().sensitivity(Xc, yc)
    fair.check_close("CoresetDTC unified vs Gram reference", ours(), gram_unified(Xc, yc))
    fair.report("CoresetDTC unified (Gram/Cholesky ref)", ours, lambda: gram_unified(Xc, yc))
    fair.report("  SVD per class (2nd column)", ours, lambda: numpy_unified(Xc, yc))

    c1 = CoresetDTR(algorithm="dtr_method_1", random_state=seed)
    t_ours, s_ours = best_time(lambda: c1.sensitivity(Xr, yr))
    t_ref, s_ref = best_time(lambda: numpy_dtr_method_1(Xr, yr))
    same = np.array_equal(c1.y, numpy_kde_labels(yr))
    print(f"CoresetDTR dtr_method_1:   ours {t_ours:7.3f} s   numpy {t_ref:7.3f} s   ratio {t_ours / t_ref:5.2f}"
          f"   (labels equal: {same}, {len(set(c1.y))} labels)")

    c4 = CoresetDTR(algorithm="dtr_method_4", random_state=seed)
    t_ours, _ = best_time(lambda: c4.sensitivity(Xr, yr), repeat=1)
    t_sens, _ = best_time(lambda: CoresetDTC().sensitivity(Xr, c4.y), repeat=1)
    print(f"CoresetDTR dtr_method_4:   ours {t_ours:7.3f} s   {n / t_ours:,.0f} rows/s"
          f"   ({len(set(c4.y))} clusters; labelling {t_ours - t_sens:.3f} s, sensitivity {t_sens:.3f} s)")

    # The partition tree dominates; it is fitted once per run, so single runs.
    t_tree, _ = best_time(lambda: DecisionTreeRegressor(max_leaf_nodes=64, random_state=0).fit(Xr, yr), repeat=1)
    t_ours, s_ours = best_time(lambda: ollivane.sensitivity_partition(Xr, yr, None, np.random.default_rng(seed))[0],
                               repeat=1)
    t_ref, s_ref = best_time(lambda: numpy_partition(Xr, yr, seed), repeat=1)
    print(f"partition sensitivity:     ours {t_ours:7.3f} s   numpy {t_ref:7.3f} s   ratio {t_ours / t_ref:5.2f}"
          f"   (max rel diff {np.max(np.abs(s_ours - s_ref) / s_ref):.1e})")
    print(f"  without the tree fit ({t_tree:.3f} s): ours {t_ours - t_tree:7.3f} s   numpy {t_ref - t_tree:7.3f} s"
          f"   ratio {(t_ours - t_tree) / (t_ref - t_tree):5.2f}")


def accuracy(model, X, y):
    return float(np.mean(model.predict(X) == y))


def r2(model, X, y):
    return float(1 - np.sum((model.predict(X) - y) ** 2) / np.sum((y - y.mean()) ** 2))


def quality(n, d, seeds=5, fraction=0.02):
    size = int(n * fraction)
    print(f"--- quality: {n} x {d} rows, samples of {size} rows, {seeds} seeds (median)")
    dtc = lambda seed: CoresetDTC(random_state=seed)
    dtr1 = lambda seed: CoresetDTR(algorithm="dtr_method_1", random_state=seed)
    dtr4 = lambda seed: CoresetDTR(algorithm="dtr_method_4", random_state=seed)
    C = (HistGradientBoostingClassifier, accuracy, "accuracy")
    R = (HistGradientBoostingRegressor, r2, "R^2")
    tasks = [
        ("blobs, DTC", classification_data, *C, dtc),
        ("heavy tails, DTC", heavy_classification_data, *C, dtc),
        ("rare regime, DTR method 1", regression_data, *R, dtr1),
        ("rare regime, DTR method 4", regression_data, *R, dtr4),
        ("heavy tails, DTR method 1", heavy_regression_data, *R, dtr1),
        ("heavy tails, DTR method 4", heavy_regression_data, *R, dtr4),
    ]
    for name, make, Model, metric, label, coreset in tasks:
        X, y = make(n, d, 1)
        full = metric(Model(random_state=0).fit(X, y), X, y)
        ours, uniform = [], []
        for seed in range(seeds):
            idxs, w = coreset(seed).build(X=X, y=y, coreset_size=size)
            # HistGradientBoosting is not invariant to the scale of the
            # weights (its split thresholds on hessian sums are absolute), so
            # the coreset weights are given relative to their mean.
            model = Model(random_state=seed).fit(X[idxs], y[idxs], sample_weight=w / w.mean())
            ours.append(metric(model, X, y))
            u = np.random.default_rng(seed).choice(n, size, replace=False)
            model = Model(random_state=seed).fit(X[u], y[u])
            uniform.append(metric(model, X, y))
        mo, mu = np.median(ours), np.median(uniform)
        verdict = "ok" if mo >= mu else "BELOW UNIFORM"
        print(f"{name:26s} {label}: coreset {mo:.4f}   uniform {mu:.4f}   all rows {full:.4f}   [{verdict}]")
        print(f"{'':26s} per seed coreset {np.round(ours, 4).tolist()} uniform {np.round(uniform, 4).tolist()}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="smaller data for a smoke run")
    ap.add_argument("--only", choices=["speed", "quality"])
    a = ap.parse_args()
    if a.only in (None, "speed"):
        speed(100_000 if a.quick else 1_000_000, 20)
    if a.only in (None, "quality"):
        quality(50_000 if a.quick else 500_000, 20)


if __name__ == "__main__":
    main()

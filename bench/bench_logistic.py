"""Benchmarks of the logistic-regression coreset module.

1. Speed: ``sensitivity_unified`` on 1 000 000 x 20 rows with 2 and 5 classes
   against the fair numpy/SciPy reference, interleaved in one run: leverage
   scores from the Gram matrix of each weighted class block and its Cholesky
   factor (``G = M.T @ M; L = cholesky(G); Z = solve_triangular(L, M.T).T``),
   the SVD of the block as the fallback for rank-deficient classes. The same
   formula with SciPy's SVD of a Fortran-ordered block is a second column.
   Equal output is checked (relative difference within 1e-13). Target: ratio
   ours / reference at most 1.0.
2. The GIL: the share of the run during which a Python thread beside it is
   stalled, and two threads computing the logistic and the decision-tree
   sensitivities against the two one after the other (target: speedup at
   least 1.8).
3. Quality: on an imbalanced binary dataset of 1 000 000 x 20 rows (5%
   positives), scikit-learn's LogisticRegression trained with sample weights on
   a 1% CoresetLG sample and on a uniform sample of the same size; median over
   5 seeds of the full-data log-loss (target: coreset no higher than uniform,
   and within 2% of the model trained on all rows).

Run: PYTHONPATH=<checkout> python bench/bench_logistic.py [--quick] [--only speed|gil|quality]
"""
import argparse
import os
import sys

import numpy as np
import scipy.linalg as sl
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import log_loss

from velmora.core.coreset import CoresetDTC
from velmora.core.coreset.fenwarro import CoresetLG, sensitivity_unified

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fair  # noqa: E402

N, D = 1_000_000, 20


def class_block(X, idx, wc):
    """The weighted class block with its intercept column, Fortran-ordered."""
    M = np.empty((len(idx), X.shape[1] + 1), order="F")
    M[:, :-1] = X[idx]
    M[:, -1] = 1.0
    if np.any(wc != 1):
        M *= np.sqrt(wc)[:, None]
    return M


def leverage_gram(M):
    """Leverage scores from the Gram matrix and its Cholesky factor; the SVD
    for blocks that are not positive definite."""
    try:
        L = sl.cholesky(M.T @ M, lower=True, check_finite=False)
    except np.linalg.LinAlgError:
        return leverage_svd(M)
    Z = sl.solve_triangular(L, M.T, lower=True, check_finite=False)
    return np.einsum("ij,ij->j", Z, Z)


def leverage_svd(M):
    u, s, _ = sl.svd(M, full_matrices=False, check_finite=False)
    u = u[:, s > max(M.shape) * np.finfo(M.dtype).eps * s[0]]
    return np.einsum("ij,ij->i", u, u)


def numpy_unified(X, y, w=None, reg_lambda=1.0, leverage=leverage_gram):
    """The logistic form of the unified sensitivity, written in numpy/SciPy."""
    n = X.shape[0]
    w = np.ones(n) if w is None else np.asarray(w, dtype=float)
    out = np.zeros(n)
    order = np.argsort(y, kind="stable")
    ys = y[order]
    cuts = np.flatnonzero(ys[1:] != ys[:-1]) + 1
    for idx in np.split(order, cuts):
        wc = w[idx]
        W = wc.sum()
        out[idx] = (32.0 / reg_lambda) * (2.0 * wc / W + leverage(class_block(X, idx, wc))) * W
    return out


def bench_speed(n, repeat):
    rng = np.random.default_rng(0)
    X = rng.standard_normal((n, D))
    w = rng.uniform(0.5, 2.0, n)
    print(f"sensitivity_unified, {n} x {D} (ratio = ours / reference, interleaved, best of {repeat})")
    worst = 0.0
    for k in (2, 5):
        y = rng.integers(0, k, n)
        for label, weights in (("unweighted", None), ("weighted", w)):
            ours = sensitivity_unified(X, y, weights)
            fair.check_close(f"{k} classes, {label}: vs Gram reference",
                             ours, numpy_unified(X, y, weights))
            fair.check_close(f"{k} classes, {label}: vs SVD reference",
                             ours, numpy_unified(X, y, weights, leverage=leverage_svd))
            r = fair.report(f"{k} classes, {label} (Gram/Cholesky ref)",
                            lambda: sensitivity_unified(X, y, weights),
                            lambda: numpy_unified(X, y, weights), repeat)
            fair.report(f"{k} classes, {label} (SVD ref, 2nd column)",
                        lambda: sensitivity_unified(X, y, weights),
                        lambda: numpy_unified(X, y, weights, leverage=leverage_svd), repeat)
            worst = max(worst, r)
    print(f"  worst ratio against the Gram reference {worst:.2f} (target <= 1.0): "
          f"{'ok' if worst <= 1.0 else 'MISSED'}")


def bench_gil(n, repeat):
    rng = np.random.default_rng(1)
    X = rng.standard_normal((n, D))
    y = rng.integers(0, 2, n)
    w = rng.uniform(0.5, 2.0, n)
    lg = lambda: sensitivity_unified(X, y, w)
    dt = lambda: CoresetDTC().sensitivity(X, y)
    lg(), dt()
    print(f"\nGIL, {n} x {D}, 2 classes")
    for label, f in (("logistic sensitivity", lg), ("decision-tree sensitivity", dt)):
        run, share, longest = fair.gil_stall(f)
        print(f"  {label:28s} run {run:.3f} s, a Python thread beside it stalled "
              f"{share:.0%} of the run (longest {longest * 1e3:.0f} ms)")
    seq, par, speedup = fair.two_threads([lg, dt], repeat)
    print(f"  logistic + decision tree: one after the other {seq:.3f} s, two threads {par:.3f} s, "
          f"speedup {speedup:.2f} (target >= 1.8): {'ok' if speedup >= 1.8 else 'MISSED'}")


def make_imbalanced(rng):
    """Mixed-scale, partly heavy-tailed features; about 5% positives."""
    X = rng.standard_normal((N, D))
    X[:, :5] = rng.standard_t(3, size=(N, 5))
    X *= rng.uniform(0.5, 3.0, D)
    beta = rng.normal(0.0, 1.0, D) / np.sqrt(D)
    z = X @ beta
    # Intercept placing the positive share at 5%.
    lo, hi = -20.0, 20.0
    for _ in range(60):
        mid = (lo + hi) / 2
        if np.mean(1 / (1 + np.exp(-(z + mid)))) > 0.05:
            hi = mid
        else:
            lo = mid
    p = 1 / (1 + np.exp(-(z + lo)))
    y = (rng.random(N) < p).astype(np.int64)
    return X, y


def fit_loss(X, y, rows, weights):
    model = LogisticRegression(max_iter=1000)
    model.fit(X[rows], y[rows], sample_weight=weights)
    return log_loss(y, model.predict_proba(X)[:, 1])


def bench_quality():
    X, y = make_imbalanced(np.random.default_rng(2024))
    size = N // 100
    print(f"\nLogisticRegression full-data log-loss, {N} x {D}, {y.mean():.1%} positives, "
          f"samples of {size} rows")
    full = fit_loss(X, y, np.arange(N), None)
    ours, unif = [], []
    for seed in range(5):
        coreset = CoresetLG(random_state=seed)
        idxs, weights = coreset.build(X, y, coreset_size=size)
        ours.append(fit_loss(X, y, idxs, weights))
        rng = np.random.default_rng(seed)
        rows = rng.choice(N, size=size, replace=False)
        unif.append(fit_loss(X, y, rows, np.full(size, N / size)))
        print(f"  seed {seed}: coreset {ours[-1]:.6f} ({len(np.unique(idxs))} distinct rows), "
              f"uniform {unif[-1]:.6f}")
    m_ours, m_unif = float(np.median(ours)), float(np.median(unif))
    print(f"  full data          {full:.6f}")
    print(f"  CoresetLG median   {m_ours:.6f} ({(m_ours / full - 1):+.2%} vs full)")
    print(f"  uniform median     {m_unif:.6f} ({(m_unif / full - 1):+.2%} vs full)")
    ok = m_ours <= m_unif and m_ours <= 1.02 * full
    print(f"  target (coreset <= uniform, within 2% of full): {'ok' if ok else 'MISSED'}")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="100 000 rows, fewer repeats")
    ap.add_argument("--only", choices=["speed", "gil", "quality"])
    a = ap.parse_args()
    n, repeat = (100_000, 3) if a.quick else (N, 5)
    if a.only in (None, "speed"):
        bench_speed(n, repeat)
    if a.only in (None, "gil"):
        bench_gil(n, repeat)
    if a.only in (None, "quality"):
        bench_quality()

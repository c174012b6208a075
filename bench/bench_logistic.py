"""Benchmarks of the logistic-regression coreset module.

1. Speed: ``sensitivity_unified`` on 1 000 000 x 20 rows with 2 and 5 classes
   against a straightforward numpy implementation of the same formula, timed in
   the same run (target: ratio at most 1.0).
2. Quality: on an imbalanced binary dataset of 1 000 000 x 20 rows (5%
   positives), scikit-learn's LogisticRegression trained with sample weights on
   a 1% CoresetLG sample and on a uniform sample of the same size; median over
   5 seeds of the full-data log-loss (target: coreset no higher than uniform,
   and within 2% of the model trained on all rows).

Run: PYTHONPATH=<checkout> python bench/bench_logistic.py
"""
import time

import numpy as np
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import log_loss

from velmora.core.coreset.fenwarro import CoresetLG, sensitivity_unified

N, D = 1_000_000, 20


def numpy_unified(X, y, w=None, reg_lambda=1.0):
    """The logistic form of the unified sensitivity, written plainly in numpy."""
    n = X.shape[0]
    w = np.ones(n) if w is None else np.asarray(w, dtype=float)
    ext = np.hstack([X, np.ones((n, 1))])
    out = np.zeros(n)
    for c in np.unique(y):
        idx = np.where(y == c)[0]
        wc = w[idx]
        M = ext[idx]
        if np.any(wc != 1):
            M = M * np.sqrt(wc)[:, None]
        u, s, _ = np.linalg.svd(M, full_matrices=False)
        u = u[:, s > max(M.shape) * np.finfo(M.dtype).eps * s[0]]
        W = wc.sum()
        out[idx] = (32.0 / reg_lambda) * (2.0 * wc / W + np.sum(u * u, axis=1)) * W
    return out


def best_of(f, repeat=3):
    f()
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def bench_speed():
    rng = np.random.default_rng(0)
    X = rng.standard_normal((N, D))
    w = rng.uniform(0.5, 2.0, N)
    print(f"sensitivity_unified, {N} x {D}")
    worst = 0.0
    for k in (2, 5):
        y = rng.integers(0, k, N)
        for label, weights in (("unweighted", None), ("weighted", w)):
            ours = sensitivity_unified(X, y, weights)
            ref = numpy_unified(X, y, weights)
            err = np.max(np.abs(ours - ref) / np.maximum(np.abs(ref), 1e-12))
            t_ours = best_of(lambda: sensitivity_unified(X, y, weights))
            t_ref = best_of(lambda: numpy_unified(X, y, weights))
            ratio = t_ours / t_ref
            worst = max(worst, ratio)
            print(f"  {k} classes, {label:10s}: ours {t_ours:.3f} s, numpy {t_ref:.3f} s, "
                  f"ratio {ratio:.2f} (max rel. diff {err:.1e})")
    print(f"  worst ratio {worst:.2f} (target <= 1.0): {'ok' if worst <= 1.0 else 'MISSED'}")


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
    bench_speed()
    bench_quality()

"""K-means sensitivities and CoresetKMeans: speed against numpy, coreset quality
against uniform sampling.

    PYTHONPATH=. python bench/bench_kmeans.py [--quick]

Speed: lightweight sensitivity and a full CoresetKMeans build + sample on
1 000 000 x 50 float64 rows, against the fair numpy form (the BLAS
matrix-vector form of the formula, and an inverse-CDF draw: cumsum +
searchsorted of sorted uniforms), interleaved in one run; equal sensitivities
checked (relative difference within 1e-13); target ratio (ours / numpy) <= 1.0.

Quality: 1 000 000 rows in 10 Gaussian clusters of very unequal sizes (half the
rows down to 0.1%). For each of 5 seeds, k-means (k=10, weighted, 40 restarts)
is fitted on a 5 000-row CoresetKMeans sample ("lightweight", "practical", each
with its default keywords) and on a 5 000-row uniform sample; the median
full-data cost must be no higher for the coreset than for uniform. The coreset's weighted cost of the full-data k-means centres
must be within 5% of their full-data cost.
"""
import argparse
import os
import sys

import numpy as np
from sklearn.cluster import KMeans

from velmora.core.coreset.ystravel import CoresetKMeans, sensitivity_lightweight


sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fair  # noqa: E402


# --------------------------------------------------------------------------
# numpy references


def blas_threads():
    try:
        from threadpoolctl import threadpool_info
        return {i["internal_api"]: i["num_threads"] for i in threadpool_info()}
    except Exception as e:  # noqa: BLE001
        return f"unknown ({e})"


def numpy_lightweight(X, w):
    """The lightweight sensitivity in its BLAS matrix-vector form."""
    W = w.sum()
    mu = (w @ X) / W
    d = (np.einsum("ij,ij->i", X, X) - 2 * (X @ mu) + mu @ mu) * w
    return 0.5 * w / W + 0.5 * d / d.sum()


def inverse_cdf_draw(s, w, size, rng):
    """Weighted draw with replacement by inverse CDF of sorted uniforms; the
    draws come out sorted, so the distinct rows and their counts are runs."""
    p = s / s.sum()
    c = np.cumsum(p)
    drawn = np.searchsorted(c, np.sort(rng.random(size)) * c[-1], "right")
    np.minimum(drawn, len(s) - 1, out=drawn)
    first = np.flatnonzero(np.r_[True, drawn[1:] != drawn[:-1]])
    idx = drawn[first]
    counts = np.diff(np.append(first, size))
    return idx, counts * w[idx] / (size * p[idx])


def numpy_build_and_sample(X, w, size, rng):
    s = numpy_lightweight(X, w)
    inverse_cdf_draw(s, w, size, rng)
    return inverse_cdf_draw(s, w, size, rng)


def ours_build_and_sample(X, w, size, seed):
    c = CoresetKMeans(random_state=seed)
    c.build(X=X, w=w, coreset_size=size)
    return c.sample(coreset_size=size)


def speed(n, d, repeat=5):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, d))
    w = rng.uniform(0.5, 2.0, size=n)
    print(f"speed on {n} x {d} float64 (ratio = ours / numpy, interleaved, best of {repeat}); "
          f"load {os.getloadavg()[0]:.1f}, os.cpu_count() {os.cpu_count()}, "
          f"BLAS threads {blas_threads()}, native threads {os.cpu_count()}")
    fair.check_close("sensitivity_lightweight vs BLAS form", sensitivity_lightweight(X, w),
                     numpy_lightweight(X, w))
    fair.report("sensitivity_lightweight", lambda: sensitivity_lightweight(X, w),
                lambda: numpy_lightweight(X, w), repeat)
    fair.report("CoresetKMeans build+sample (5 000)", lambda: ours_build_and_sample(X, w, 5000, 1),
                lambda: numpy_build_and_sample(X, w, 5000, np.random.default_rng(1)), repeat)


# --------------------------------------------------------------------------
# quality

FRACTIONS = [0.5, 0.2, 0.1, 0.08, 0.05, 0.03, 0.02, 0.01, 0.009, 0.001]


def clustered_data(n, d, rng):
    sizes = np.round(np.array(FRACTIONS) * n).astype(int)
    sizes[0] += n - sizes.sum()
    centres = rng.uniform(-20, 20, size=(len(sizes), d))
    X = np.vstack([c + rng.normal(size=(m, d)) for c, m in zip(centres, sizes)])
    return X[rng.permutation(n)]


def cost(X, centres, w=None):
    # Sum of (weighted) squared distances to the nearest centre, in blocks.
    total = 0.0
    c2 = (centres**2).sum(axis=1)
    for lo in range(0, len(X), 200_000):
        B = X[lo:lo + 200_000]
        d2 = np.maximum((B**2).sum(axis=1)[:, None] - 2 * B @ centres.T + c2[None, :], 0).min(axis=1)
        total += d2.sum() if w is None else (w[lo:lo + 200_000] * d2).sum()
    return total


# Restarts of k-means on the 5 000-row samples: with very unequal clusters a
# single k-means++ start often settles in a local optimum (a small cluster left
# without a centre), and the figure would measure that luck instead of the
# sample. The full-data fit uses 10.
SAMPLE_N_INIT = 40


def fit_centres(X, w, seed, n_init=10):
    km = KMeans(n_clusters=10, n_init=n_init, random_state=seed)
    km.fit(X, sample_weight=w)
    return km.cluster_centers_


def quality(n, d, size, seeds):
    rng = np.random.default_rng(123)
    X = clustered_data(n, d, rng)
    print(f"quality on {n} x {d}, 10 clusters ({FRACTIONS[0]:.1%} .. {FRACTIONS[-1]:.1%}),"
          f" samples of {size} rows, {len(seeds)} seeds")
    full_centres = fit_centres(X, None, 0)
    full_cost = cost(X, full_centres)
    print(f"  full-data k-means cost {full_cost:.6g}")

    results = {}
    for seed in seeds:
        r = np.random.default_rng(seed)
        idx = r.choice(n, size=size, replace=False)
        rel = cost(X[idx], full_centres) * (n / size) / full_cost - 1
        results.setdefault("uniform", []).append(
            (cost(X, fit_centres(X[idx], None, seed, SAMPLE_N_INIT)), rel))
        for algorithm in ("lightweight", "practical"):
            c = CoresetKMeans(algorithm=algorithm, random_state=seed)
            idx, w = c.build(X=X, coreset_size=size)
            Xc = X[idx]
            model_cost = cost(X, fit_centres(Xc, w, seed, SAMPLE_N_INIT))
            rel = cost(Xc, full_centres, w) / full_cost - 1
            results.setdefault(algorithm, []).append((model_cost, rel))

    uniform = np.median([c for c, _ in results["uniform"]])
    print(f"  {'sample':<12} {'median cost':>14} {'/ uniform':>10} {'median |rel err|':>17}"
          f" {'max |rel err|':>14}")
    rels = np.abs([r for _, r in results["uniform"]])
    print(f"  {'uniform':<12} {uniform:14.6g} {1.0:10.4f} {np.median(rels):16.2%}"
          f" {rels.max():14.2%}   (reference; rel err with weights n / size)")
    for algorithm in ("lightweight", "practical"):
        costs = [c for c, _ in results[algorithm]]
        rels = np.abs([r for _, r in results[algorithm]])
        med = np.median(costs)
        print(f"  {algorithm:<12} {med:14.6g} {med / uniform:10.4f} {np.median(rels):16.2%}"
              f" {rels.max():14.2%}   targets: cost ratio <= 1.0, rel err <= 5%")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="100 000 rows instead of 1 000 000")
    args = ap.parse_args()
    n = 100_000 if args.quick else 1_000_000
    speed(n, 50)
    quality(n, 10, 5000, seeds=[0, 1, 2, 3, 4])


if __name__ == "__main__":
    main()

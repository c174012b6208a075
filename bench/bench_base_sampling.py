"""Speed of the coreset base's sampling and of weighted k-means++ seeding.

Ratios ours / reference (at most 1.0 targeted), the two sides interleaved in
one run. References: an inverse-CDF draw (cumsum + searchsorted of sorted
uniforms; numpy's `choice(p=...)` as a second column) for the sampling, and
scikit-learn's `kmeans_plusplus` for the seeding. Draws are random on both
sides, so only their shapes are compared.

    PYTHONPATH=. python bench/bench_base_sampling.py [n_rows] [repeat]
"""
import os
import sys

import numpy as np
from sklearn.cluster import kmeans_plusplus

from velmora.core.coreset._base import CoresetBase
from velmora.core.sklearn_extra import kmeans_plusplus_w

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fair  # noqa: E402
from bench_kmeans import inverse_cdf_draw  # noqa: E402


class Fixed(CoresetBase):
    def sensitivity(self, X, y=None, w=None):
        return np.asarray(X)[:, 0]


def choice_sample(s, w, m, rng):
    p = s / s.sum()
    drawn = rng.choice(len(s), size=m, p=p)
    idx, counts = np.unique(drawn, return_counts=True)
    return idx, counts * w[idx] / (m * p[idx])


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, 50))
    s = np.abs(X[:, 0]) + 0.1
    w = rng.uniform(0.5, 2.0, size=n)
    c = Fixed(random_state=0)
    c.sensitivities = s
    c._build_w = w
    c.n_samples = n
    from bench_kmeans import blas_threads
    print(f"n = {n:,} (ratio = ours / reference, interleaved, best of {repeat}); "
          f"load {os.getloadavg()[0]:.1f}, os.cpu_count() {os.cpu_count()}, "
          f"BLAS/OpenMP threads {blas_threads()}")
    for m in (5_000, 50_000):
        fair.report(f"sample m={m} (inverse CDF ref)", lambda: c.sample(coreset_size=m),
                    lambda: inverse_cdf_draw(s, w, m, rng), repeat)
        fair.report("  choice(p=...) (2nd column)", lambda: c.sample(coreset_size=m),
                    lambda: choice_sample(s, w, m, rng), repeat)
    centres = kmeans_plusplus_w(X, 10, w=w, random_state=0)[0]
    ref_centres = kmeans_plusplus(X, 10, sample_weight=w, random_state=0)[0]
    print(f"  k-means++ centres: ours {centres.shape}, scikit-learn {ref_centres.shape}")
    fair.report("kmeans++ d=50 k=10 (scikit-learn ref)",
                lambda: kmeans_plusplus_w(X, 10, w=w, random_state=0),
                lambda: kmeans_plusplus(X, 10, sample_weight=w, random_state=0), max(2, repeat // 2))


if __name__ == "__main__":
    main()

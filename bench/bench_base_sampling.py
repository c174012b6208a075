"""Speed of the coreset base's sampling and of weighted k-means++ seeding.

Prints time ratios against the straightforward numpy / scikit-learn way of
computing the same thing in the same run (ratio < 1: ours is faster).

    PYTHONPATH=. python bench/bench_base_sampling.py [n_rows]
"""
import sys
import time

import numpy as np
from sklearn.cluster import kmeans_plusplus

from velmora.core.coreset._base import CoresetBase
from velmora.core.sklearn_extra import kmeans_plusplus_w


def best_of(fn, repeat=3):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


class Fixed(CoresetBase):
    def sensitivity(self, X, y=None, w=None):
        return np.asarray(X)[:, 0]


def numpy_sample(s, w, m, rng):
    p = s / s.sum()
    drawn = rng.choice(len(s), size=m, p=p)
    idx, counts = np.unique(drawn, return_counts=True)
    return idx, counts * w[idx] / (m * p[idx])


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, 50))
    s = np.abs(X[:, 0]) + 0.1
    w = rng.uniform(0.5, 2.0, size=n)
    c = Fixed(random_state=0)
    c.sensitivities = s
    c._build_w = w
    c.n_samples = n
    for m in (5_000, 50_000):
        ours = best_of(lambda: c.sample(coreset_size=m))
        ref = best_of(lambda: numpy_sample(s, w, m, rng))
        print(f"sample n={n} m={m}: ours {ours:.4f}s numpy {ref:.4f}s ratio {ours / ref:.2f}")
    ours = best_of(lambda: kmeans_plusplus_w(X, 10, w=w, random_state=0), repeat=2)
    ref = best_of(lambda: kmeans_plusplus(X, 10, sample_weight=w, random_state=0), repeat=2)
    print(f"kmeans++ n={n} d=50 k=10: ours {ours:.3f}s sklearn {ref:.3f}s ratio {ours / ref:.2f}")


if __name__ == "__main__":
    main()

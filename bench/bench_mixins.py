"""Tree-service retrieval and estimators.

1. get_coreset(level=0, preprocessing_stage="auto", as_df=True) on a service
   against the tree's own get_coreset alone: the service's share of the time.
2. Sensitivities of new rows estimated by a saved estimator against computing
   them with the coreset class on the same rows: speedup and Spearman rank
   correlation of the two.

    python bench/bench_mixins.py [--rows 1000000] [--new 1000000]
"""
import argparse
import os
import tempfile
import time

import numpy as np
from scipy.stats import spearmanr


def data(n, d=20, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    y = (X[:, 0] + 0.5 * X[:, 1] + rng.normal(size=n) > 1.5).astype(int)
    return X, y


def best_of(f, k=3):
    times = []
    for _ in range(k):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--new", type=int, default=1_000_000)
    args = ap.parse_args()
    from velmora.services.coreset_tree.dtc import CoresetTreeServiceDTC

    print(f"cpu_count={os.cpu_count()}, rows={args.rows}")
    X, y = data(args.rows)
    with tempfile.TemporaryDirectory() as wd:
        s = CoresetTreeServiceDTC(optimized_for="training", chunk_size=max(10_000, args.rows // 64),
                                  coreset_size=0.05, working_directory=wd,
                                  coreset_params={"enable_estimation": True}, build_w_estimation=True)
        t = time.perf_counter()
        s.build(X, y, verbose=0)
        print(f"build {time.perf_counter() - t:.1f} s")
        # interleaved, best of three each
        t_tree, t_svc = [], []
        for _ in range(3):
            t_tree.append(best_of(lambda: s.tree.get_coreset(level=0), 1))
            t_svc.append(best_of(lambda: s.get_coreset(level=0, preprocessing_stage="auto",
                                                       as_df=True), 1))
        rows = len(s.get_coreset(level=0)["ind"])
        tt, ts = min(t_tree), min(t_svc)
        print(f"[1] get_coreset level 0 ({rows} rows): tree {tt * 1e3:.1f} ms, service (auto, "
              f"frame) {ts * 1e3:.1f} ms; service share {(ts - tt) / ts:.2f}")

        est, _ = s.save_estimator(os.path.join(wd, "est"), as_json=True)
        from velmora.core.estimator import SensitivityEstimatorUnified

        est = SensitivityEstimatorUnified.load(os.path.join(wd, "est") + ".estimator.json") \
            if os.path.exists(os.path.join(wd, "est") + ".estimator.json") else est
        Xn, yn = data(args.new, seed=1)
        t_est = best_of(lambda: est.estimate(Xn, yn), 3)
        s_est = np.asarray(est.estimate(Xn, yn))
        from velmora.core.coreset import CoresetDTC

        c = CoresetDTC(**s.tree.coreset_params)

        def direct():
            return c.sensitivity(Xn, yn)

        t_dir = best_of(direct, 3)
        s_dir = np.asarray(direct())
        rho = spearmanr(s_est, s_dir).statistic
        print(f"[2] {args.new} new rows: estimator {t_est:.3f} s, coreset class {t_dir:.3f} s: "
              f"speedup {t_dir / t_est:.2f}x; Spearman rank correlation {rho:.3f}")


if __name__ == "__main__":
    main()

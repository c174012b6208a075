"""Leaf refinement of boosted models trained on a small sample.

1. Effect: XGBoost and LightGBM models trained on a 1% sample of the data
   (weights n / m, as a coreset of that size would carry), with and without
   refinement of their first rounds from a 10% reference sample, against the
   same model trained on all the data; held-out log-loss (binary) and MSE
   (regression).
2. Cost: refinement time per round against the boosting library's own time
   per round, on the sample and on the reference rows. Refinement calls and
   boosting rounds are measured interleaved in one run.

    PYTHONPATH=. python bench/bench_refinement.py [--rows 1000000] [--threads 4]
"""
import argparse
import time

import lightgbm as lgb
import numpy as np
import xgboost as xgb
from sklearn.metrics import log_loss, mean_squared_error

from velmora.core.training.refinement import lgb as rl
from velmora.core.training.refinement import xgb as rx


def make_data(n, kind, rng):
    X = rng.normal(size=(n, 10)).astype(np.float32)
    f = (3 * np.sin(X[:, 0]) + X[:, 1] * X[:, 2] + 0.5 * X[:, 3] ** 2 - X[:, 4]
         + np.where(X[:, 5] > 0.5, 2.0, 0.0))
    if kind == "reg":
        return X, (f + rng.normal(scale=1.0, size=n) + 10).astype(np.float64)
    p = 1 / (1 + np.exp(-(f - 0.5)))
    return X, (rng.uniform(size=n) < p).astype(np.int64)


def n_refinement_rounds(coreset_size, n):
    return max(10 - int(np.floor(100 * coreset_size / n)), 1)


def score(kind, y, pred):
    return log_loss(y, pred) if kind == "bin" else mean_squared_error(y, pred)


def effect(kind, data, args):
    (X, y), (Xs, ys, ws), (Xr, yr), (Xt, yt) = data
    steps = n_refinement_rounds(len(ys), len(y))
    rounds, depth, lr = args.rounds, 6, 0.1
    out = {}

    # XGBoost
    xp = dict(max_depth=depth, learning_rate=lr, n_estimators=rounds, n_jobs=args.threads,
              tree_method="hist")
    cls = xgb.XGBClassifier if kind == "bin" else xgb.XGBRegressor
    pred = (lambda m, Z: m.predict_proba(Z)[:, 1]) if kind == "bin" else (lambda m, Z: m.predict(Z))
    t = time.perf_counter()
    out["xgb full"] = score(kind, yt, pred(cls(**xp).fit(X, y), Xt)), time.perf_counter() - t
    t = time.perf_counter()
    out["xgb sample"] = score(kind, yt, pred(cls(**xp).fit(Xs, ys, sample_weight=ws), Xt)), \
        time.perf_counter() - t
    booster_params = dict(max_depth=depth, learning_rate=lr, nthread=args.threads,
                          objective="binary:logistic" if kind == "bin" else "reg:squarederror")
    cb = rx.RefinementCallbackXGB(xgb.DMatrix(Xr, label=yr), booster_params, steps, kind == "bin")
    t = time.perf_counter()
    m = cls(**xp, callbacks=[cb]).fit(Xs, ys, sample_weight=ws)
    out["xgb sample+refine"] = score(kind, yt, pred(m, Xt)), time.perf_counter() - t

    # LightGBM
    lp = dict(n_estimators=rounds, learning_rate=lr, num_leaves=31, n_jobs=args.threads,
              verbose=-1)
    cls = lgb.LGBMClassifier if kind == "bin" else lgb.LGBMRegressor
    t = time.perf_counter()
    out["lgb full"] = score(kind, yt, pred(cls(**lp).fit(X, y), Xt)), time.perf_counter() - t
    t = time.perf_counter()
    out["lgb sample"] = score(kind, yt, pred(cls(**lp).fit(Xs, ys, sample_weight=ws), Xt)), \
        time.perf_counter() - t
    cb = rl.RefinementCallbackLGB(Xr, yr, n_refinement_steps=steps,
                                  is_classification=kind == "bin")
    t = time.perf_counter()
    m = cls(**lp).fit(Xs, ys, sample_weight=ws, callbacks=[cb])
    out["lgb sample+refine"] = score(kind, yt, pred(m, Xt)), time.perf_counter() - t
    return steps, out


def cost(kind, data, args, reps=3, k_rounds=10):
    (_, _), (Xs, ys, ws), (Xr, yr), _ = data
    params = dict(max_depth=6, eta=0.1, nthread=args.threads,
                  objective="binary:logistic" if kind == "bin" else "reg:squarederror")
    ds, dr = xgb.DMatrix(Xs, label=ys, weight=ws), xgb.DMatrix(Xr, label=yr)
    lparams = dict(objective="binary" if kind == "bin" else "regression", num_leaves=31,
                   learning_rate=0.1, reg_alpha=0.0, reg_lambda=0.0, verbose=-1,
                   num_threads=args.threads)
    ls, lr_ = lgb.Dataset(Xs, ys, weight=ws, free_raw_data=False), lgb.Dataset(Xr, yr, free_raw_data=False)
    xrefine = rx.refine_iteration_clf if kind == "bin" else rx.refine_iteration
    lrefine = rl.refine_iteration_clf if kind == "bin" else rl.refine_iteration
    times = {k: [] for k in ("xgb round (sample)", "xgb round (reference)", "xgb refine",
                             "lgb round (sample)", "lgb round (reference)", "lgb refine")}
    for _ in range(reps):
        t = time.perf_counter()
        b = xgb.train(params, ds, k_rounds)
        times["xgb round (sample)"].append((time.perf_counter() - t) / k_rounds)
        t = time.perf_counter()
        xgb.train(params, dr, k_rounds)
        times["xgb round (reference)"].append((time.perf_counter() - t) / k_rounds)
        t = time.perf_counter()
        for k in range(k_rounds):
            xrefine(b, dr, k)
            b.set_param(params)
        times["xgb refine"].append((time.perf_counter() - t) / k_rounds)

        t = time.perf_counter()
        lb = lgb.train(lparams, ls, k_rounds)
        times["lgb round (sample)"].append((time.perf_counter() - t) / k_rounds)
        t = time.perf_counter()
        lgb.train(lparams, lr_, k_rounds)
        times["lgb round (reference)"].append((time.perf_counter() - t) / k_rounds)
        t = time.perf_counter()
        for k in range(k_rounds):
            lrefine(lb, Xr, yr, None, k)
        times["lgb refine"].append((time.perf_counter() - t) / k_rounds)
    return {k: min(v) for k, v in times.items()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--test-rows", type=int, default=200_000)
    ap.add_argument("--rounds", type=int, default=100)
    ap.add_argument("--threads", type=int, default=4)
    args = ap.parse_args()
    print(f"xgboost {xgb.__version__}, lightgbm {lgb.__version__}; rows {args.rows}, "
          f"sample 1%, reference 10%, test {args.test_rows}, rounds {args.rounds}, "
          f"threads {args.threads}")
    for kind in ("bin", "reg"):
        rng = np.random.default_rng(0)
        X, y = make_data(args.rows, kind, rng)
        Xt, yt = make_data(args.test_rows, kind, rng)
        n = len(y)
        s = rng.choice(n, n // 100, replace=False)
        r = rng.choice(n, n // 10, replace=False)
        data = ((X, y), (X[s], y[s], np.full(len(s), n / len(s))), (X[r], y[r]), (Xt, yt))
        metric = "log-loss" if kind == "bin" else "MSE"
        steps, res = effect(kind, data, args)
        print(f"\n[{'binary classification' if kind == 'bin' else 'regression'}] held-out "
              f"{metric}; refined rounds: {steps}")
        for lib in ("xgb", "lgb"):
            full, base, ref = (res[f"{lib} full"], res[f"{lib} sample"],
                               res[f"{lib} sample+refine"])
            print(f"  {lib}: full data {full[0]:.5f} ({full[1]:.1f} s) | 1% sample "
                  f"{base[0]:.5f} ({base[1]:.2f} s) | 1% sample + refinement {ref[0]:.5f} "
                  f"({ref[1]:.2f} s) | refined/unrefined {ref[0] / base[0]:.3f}")
        c = cost(kind, data, args)
        print(f"  cost per round (best of 3, {len(data[2][1])} reference rows, "
              f"{len(data[1][1])} sample rows):")
        for lib in ("xgb", "lgb"):
            rt = c[f"{lib} refine"]
            print(f"    {lib}: refine {rt * 1e3:.1f} ms | boosting round on sample "
                  f"{c[f'{lib} round (sample)'] * 1e3:.1f} ms (ratio "
                  f"{rt / c[f'{lib} round (sample)']:.2f}) | on reference rows "
                  f"{c[f'{lib} round (reference)'] * 1e3:.1f} ms (ratio "
                  f"{rt / c[f'{lib} round (reference)']:.2f})")


if __name__ == "__main__":
    main()

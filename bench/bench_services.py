"""Public services against training on the full data.

1. CoresetTreeServiceDTC: build + fit of XGBoost and LightGBM on the level-0
   coreset against the same model fitted on all rows; held-out AUC and
   log-loss, with a uniform sample of the coreset's size beside them.
2. grid_search over 12 combinations on the coreset against scikit-learn's
   GridSearchCV on the full data (same grid, same number of folds).
3. CoresetTreeServiceLG with LogisticRegression and CoresetTreeServiceDTR
   with a boosted regressor against full-data fits.
4. Categorical data (columns with hundreds of categories and a long tail):
   level-0 coreset against a uniform sample, default settings and with the
   coreset size split evenly between the classes.

    python bench/bench_services.py [--rows 2000000] [--seeds 5] [--quick]
"""
import argparse
import os
import tempfile
import time

import numpy as np
import pandas as pd
from sklearn.metrics import log_loss, r2_score, roc_auc_score


def binary_data(n, d=20, pos=0.05, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d)).astype(np.float64)
    logit = X[:, 0] * 1.5 - X[:, 1] + 0.8 * X[:, 2] * X[:, 3] + 0.5 * np.sin(3 * X[:, 4])
    b = np.quantile(logit, 1 - pos)
    p = 1 / (1 + np.exp(-(logit - b) * 2.5))
    y = (rng.random(n) < p).astype(int)
    return X, y


def regression_data(n, d=20, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    y = X[:, 0] * 2 + np.sin(2 * X[:, 1]) + X[:, 2] * X[:, 3] + rng.standard_t(3, size=n) * 0.5
    return X, y


def categorical_data(n, seed=0):
    rng = np.random.default_rng(seed)
    cols = {}
    logit = np.zeros(n)
    for j, k in enumerate([300, 150, 40, 8]):
        # long-tailed category frequencies
        p = 1.0 / np.arange(1, k + 1) ** 1.1
        p /= p.sum()
        c = rng.choice(k, size=n, p=p)
        effect = rng.normal(scale=1.0, size=k)
        logit += effect[c]
        cols[f"c{j}"] = pd.Categorical([f"v{v}" for v in c])
    for j in range(6):
        x = rng.normal(size=n)
        logit += 0.4 * x if j < 3 else 0
        cols[f"x{j}"] = x
    b = np.quantile(logit, 0.8)
    y = (rng.random(n) < 1 / (1 + np.exp(-(logit - b) * 1.5))).astype(int)
    return pd.DataFrame(cols), y


def timed(f):
    t = time.perf_counter()
    r = f()
    return r, time.perf_counter() - t


def boosted(lib, clf=True, n_estimators=200):
    if lib == "xgb":
        from xgboost import XGBClassifier, XGBRegressor

        cls = XGBClassifier if clf else XGBRegressor
        return cls(n_estimators=n_estimators, max_depth=6, learning_rate=0.1, tree_method="hist")
    from lightgbm import LGBMClassifier, LGBMRegressor

    cls = LGBMClassifier if clf else LGBMRegressor
    return cls(n_estimators=n_estimators, num_leaves=63, learning_rate=0.1, verbose=-1)


def uniform_fit(model, X, y, size, seed):
    rng = np.random.default_rng(seed)
    idx = rng.choice(len(X), size=size, replace=False)
    w = np.full(size, len(X) / size)
    model.fit(X[idx], y[idx], sample_weight=w / w.mean())
    return model


def promise(args, workdir):
    from velmora.services.coreset_tree.dtc import CoresetTreeServiceDTC

    n = args.rows
    X, y = binary_data(n + n // 4, seed=1)
    Xtr, ytr, Xte, yte = X[:n], y[:n], X[n:], y[n:]
    chunk = max(10_000, n // 64)
    print(f"\n[1] CoresetTreeServiceDTC, {n} x {X.shape[1]} rows, {ytr.mean():.3f} positives, "
          f"chunk {chunk}")
    for lib in ("xgb", "lgb"):
        svc = CoresetTreeServiceDTC(optimized_for="training", chunk_size=chunk,
                                    coreset_size=0.1, working_directory=workdir)
        _, t_build = timed(lambda: svc.build(Xtr, ytr, verbose=0))
        m_cs, t_fit = timed(lambda: svc.fit(model=boosted(lib)))
        size = len(svc.get_coreset(level=0)["ind"])
        m_full, t_full = timed(lambda: boosted(lib).fit(Xtr, ytr))
        m_uni = uniform_fit(boosted(lib), Xtr, ytr, size, 0)
        # the same coreset rows trained with weights scaled to mean 1
        cs = svc.get_coreset(level=0, preprocessing_stage="auto")
        w = np.asarray(cs["w"], dtype=float)
        m_norm = boosted(lib).fit(cs["X"], cs["y"], sample_weight=w / w.mean())
        p = {k: m.predict_proba(Xte)[:, 1] for k, m in
             (("coreset", m_cs), ("coreset, weights mean 1", m_norm), ("full", m_full),
              ("uniform", m_uni))}
        print(f"  {lib}: coreset rows {size}; build {t_build:.1f} s + fit {t_fit:.1f} s = "
              f"{t_build + t_fit:.1f} s vs full fit {t_full:.1f} s: "
              f"{t_full / (t_build + t_fit):.2f}x")
        for k, pk in p.items():
            print(f"     {k:24s} AUC {roc_auc_score(yte, pk):.4f}  log-loss {log_loss(yte, pk):.5f}")
        svc = None


def tuning(args, workdir):
    from sklearn.model_selection import GridSearchCV, KFold

    from velmora.services.coreset_tree.dtc import CoresetTreeServiceDTC

    n = args.rows // 2
    X, y = binary_data(n + n // 4, seed=2)
    Xtr, ytr, Xte, yte = X[:n], y[:n], X[n:], y[n:]
    grid = {"max_depth": [3, 5, 7], "learning_rate": [0.05, 0.2], "n_estimators": [50, 100]}
    print(f"\n[2] grid search, 12 combinations, {n} rows")
    svc = CoresetTreeServiceDTC(optimized_for="training", chunk_size=max(10_000, n // 32),
                                coreset_size=0.1, working_directory=workdir)
    svc.build(Xtr, ytr, verbose=0)
    from xgboost import XGBClassifier

    base = XGBClassifier(tree_method="hist")
    (best, table, refit), t_cs = timed(lambda: svc.grid_search(grid, model=base, scoring="roc_auc"))
    gs = GridSearchCV(XGBClassifier(tree_method="hist"), grid, scoring="roc_auc",
                      cv=KFold(table.shape[1] - 2 if "mean_score" in table else 5))
    _, t_full = timed(lambda: gs.fit(Xtr, ytr))
    print(f"  coreset grid search {t_cs:.1f} s, GridSearchCV {t_full:.1f} s: {t_full / t_cs:.1f}x")
    print(f"  chosen: coreset {best} AUC {roc_auc_score(yte, refit.predict_proba(Xte)[:, 1]):.4f}; "
          f"full {gs.best_params_} AUC {roc_auc_score(yte, gs.predict_proba(Xte)[:, 1]):.4f}")


def linear_and_regression(args, workdir):
    from sklearn.linear_model import LogisticRegression

    from velmora.services.coreset_tree.dtr import CoresetTreeServiceDTR
    from velmora.services.coreset_tree.lg import CoresetTreeServiceLG

    n = args.rows // 2
    X, y = binary_data(n + n // 4, seed=3)
    Xtr, ytr, Xte, yte = X[:n], y[:n], X[n:], y[n:]
    print(f"\n[3] CoresetTreeServiceLG and CoresetTreeServiceDTR, {n} rows")
    svc = CoresetTreeServiceLG(optimized_for="training", chunk_size=max(10_000, n // 32),
                               coreset_size=0.05, working_directory=workdir)
    _, tb = timed(lambda: svc.build(Xtr, ytr, verbose=0))
    m, tf = timed(lambda: svc.fit(model=LogisticRegression(max_iter=500)))
    full, tfull = timed(lambda: LogisticRegression(max_iter=500).fit(Xtr, ytr))
    for k, mm in (("coreset", m), ("full", full)):
        pk = mm.predict_proba(Xte)[:, 1]
        print(f"  LG {k:8s} log-loss {log_loss(yte, pk):.5f} AUC {roc_auc_score(yte, pk):.4f}")
    print(f"  LG build {tb:.1f} s + fit {tf:.2f} s vs full fit {tfull:.1f} s")
    Xr, yr = regression_data(n + n // 4, seed=4)
    svc = CoresetTreeServiceDTR(optimized_for="training", chunk_size=max(10_000, n // 32),
                                coreset_size=0.1, working_directory=workdir)
    _, tb = timed(lambda: svc.build(Xr[:n], yr[:n], verbose=0))
    m, tf = timed(lambda: svc.fit(model=boosted("xgb", clf=False)))
    full, tfull = timed(lambda: boosted("xgb", clf=False).fit(Xr[:n], yr[:n]))
    for k, mm in (("coreset", m), ("full", full)):
        print(f"  DTR {k:8s} R2 {r2_score(yr[n:], mm.predict(Xr[n:])):.4f}")
    print(f"  DTR build {tb:.1f} s + fit {tf:.1f} s vs full fit {tfull:.1f} s")


def categorical(args, workdir):
    from velmora.services.coreset_tree.dtc import CoresetTreeServiceDTC

    n = args.rows // 4
    print(f"\n[4] categorical data, {n} rows, 4 categorical columns (300, 150, 40, 8 categories)")
    res = {"default": [], "class_size": [], "uniform": []}
    for seed in range(args.seeds):
        df, y = categorical_data(n + n // 4, seed=10 + seed)
        tr, te = df.iloc[:n].copy(), df.iloc[n:].copy()
        ytr, yte = y[:n], y[n:]
        for mode in ("default", "class_size"):
            size = n // 50
            cs = {0: size // 2, 1: size // 2} if mode == "class_size" else size
            svc = CoresetTreeServiceDTC(optimized_for="training", chunk_size=max(10_000, n // 16),
                                        coreset_size=cs, working_directory=workdir)
            svc.build_from_df(tr, pd.Series(ytr, name="target"), verbose=0)
            m = svc.fit(model=boosted("lgb", n_estimators=150))
            p = svc.predict_proba(te)[:, 1]
            res[mode].append((log_loss(yte, p), roc_auc_score(yte, p)))
        size = len(svc.get_coreset(level=0)["ind"])
        rng = np.random.default_rng(seed)
        idx = rng.choice(n, size=size, replace=False)
        from lightgbm import LGBMClassifier

        mu = LGBMClassifier(n_estimators=150, num_leaves=63, verbose=-1)
        mu.fit(tr.iloc[idx], ytr[idx])
        pu = mu.predict_proba(te)[:, 1]
        res["uniform"].append((log_loss(yte, pu), roc_auc_score(yte, pu)))
    for k, v in res.items():
        a = np.array(v)
        print(f"  {k:10s} median log-loss {np.median(a[:, 0]):.5f}  AUC {np.median(a[:, 1]):.4f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=2_000_000)
    ap.add_argument("--seeds", type=int, default=5)
    ap.add_argument("--quick", action="store_true", help="200 000 rows, 2 seeds")
    ap.add_argument("--only", default="1234")
    args = ap.parse_args()
    if args.quick:
        args.rows, args.seeds = 200_000, 2
    # No thread count is set: builds and model libraries run at their defaults.
    print(f"cpu_count={os.cpu_count()}, load {os.getloadavg()[0]:.1f}; builds and model "
          f"libraries at their default threads")
    with tempfile.TemporaryDirectory() as workdir:
        if "1" in args.only:
            promise(args, workdir)
        if "2" in args.only:
            tuning(args, workdir)
        if "3" in args.only:
            linear_and_regression(args, workdir)
        if "4" in args.only:
            categorical(args, workdir)


if __name__ == "__main__":
    main()

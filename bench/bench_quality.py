"""Model quality on a coreset against a uniform sample of the same size and
against the full data, for each model family.

For every family and seed the service builds its coreset tree (KMeans: its one
coreset) with `coreset_params={"random_state": seed}` and fits its model on the
level-0 coreset; a uniform sample without replacement of as many rows as that
coreset holds (weights n / m, so they sum to n as the coreset's do) and the full
training rows are fitted with a clone of the same model (same settings, seed
`seed`). Supervised models are scored on held-out rows, PCA, SVD and KMeans on
all training rows. Each figure is the mean and the standard deviation over the
seeds 0 to 9 (`--seeds`; the sizes table uses the first 3).

Data: the bench's own synthetic data (made with numpy, data seed 0): a
non-linear function of 10 normal features as a binary label (DTC) and as a
noisy target (DTR), a linear logit (LG) and a linear target with t(3) noise
(LR) on the same features; 20 columns of rank 3 plus noise with 1% of the rows
along two directions of their own (PCA, SVD); 10 blobs of 30% down to 0.2% of
the rows (KMeans). And
scikit-learn's bundled digits (classification, PCA, SVD, KMeans) and diabetes
(regression) data sets, read from the installed package (no download).

    PYTHONPATH=. python bench/bench_quality.py [--seeds 10] [--threads 2] [--only synthetic|public|sizes]

Models: XGBoost (100 trees, the library's defaults otherwise) for DTC and DTR,
scikit-learn's LogisticRegression and LinearRegression with their defaults, a
weighted PCA and SVD of 5 (synthetic) or 10 (digits) components, k-means with
10 clusters, n_init=1 and random_state=seed (weighted k-means++ seeding on the
coreset, k-means++ on the sample and the full data). Build and model threads: `--threads`; BLAS
threads are limited to the same number.
"""
import argparse
import os
import time
import warnings

import numpy as np
from sklearn.base import clone
from sklearn.cluster import KMeans
from sklearn.datasets import load_diabetes, load_digits
from sklearn.metrics import accuracy_score, log_loss, mean_squared_error, r2_score, roc_auc_score
from threadpoolctl import threadpool_limits

from velmora.core.sklearn_extra.wsvd import WSVD
from velmora.services import (CoresetServiceKMeans, CoresetTreeServiceDTC, CoresetTreeServiceDTR,
                              CoresetTreeServiceLG, CoresetTreeServiceLR, CoresetTreeServicePCA,
                              CoresetTreeServiceSVD)


# ----------------------------------------------------------------------------- data

def synthetic(n_train=64_000, n_test=16_000):
    """Per family: (X_train, y_train, X_test, y_test); y is None for PCA, SVD, KMeans."""
    rng = np.random.default_rng(0)
    n = n_train + n_test
    X = rng.normal(size=(n, 10))
    f = (3 * np.sin(X[:, 0]) + X[:, 1] * X[:, 2] + 0.5 * X[:, 3] ** 2 - X[:, 4]
         + np.where(X[:, 5] > 0.5, 2.0, 0.0))
    y_cls = (rng.uniform(size=n) < 1 / (1 + np.exp(-(f - 0.5)))).astype(np.int64)
    y_reg = f + rng.normal(size=n)
    logit = X[:, :4] @ [1.5, -1.0, 0.5, 0.25]
    y_lg = (rng.uniform(size=n) < 1 / (1 + np.exp(-logit))).astype(np.int64)
    y_lr = X[:, :4] @ [2.0, -1.0, 0.5, 0.0] + rng.standard_t(3, size=n)

    # Low-rank rows with noise; 1% of rows lie along directions of their own.
    Z = rng.normal(size=(n_train, 3)) * [5.0, 3.0, 2.0]
    L = Z @ rng.normal(size=(3, 20)) + rng.normal(size=(n_train, 20))
    rare = rng.choice(n_train, n_train // 100, replace=False)
    L[rare] += rng.normal(size=(len(rare), 2)) @ (8 * rng.normal(size=(2, 20)))

    # Blobs of very different sizes: 10 clusters, the smallest of 0.2% of the rows.
    sizes = np.array([0.30, 0.20, 0.15, 0.10, 0.08, 0.07, 0.05, 0.03, 0.018, 0.002])
    labels = rng.choice(len(sizes), size=n_train, p=sizes / sizes.sum())
    centres = rng.uniform(-20, 20, size=(len(sizes), 5))
    B = centres[labels] + rng.normal(size=(n_train, 5)) * (1 + labels[:, None] % 3)

    tr, te = slice(0, n_train), slice(n_train, n)
    return {
        "DTC": (X[tr], y_cls[tr], X[te], y_cls[te]),
        "DTR": (X[tr], y_reg[tr], X[te], y_reg[te]),
        "LG": (X[tr], y_lg[tr], X[te], y_lg[te]),
        "LR": (X[tr], y_lr[tr], X[te], y_lr[te]),
        "PCA": (L, None, None, None),
        "SVD": (L, None, None, None),
        "KMeans": (B, None, None, None),
    }


def public():
    rng = np.random.default_rng(0)
    d = load_digits()
    order = rng.permutation(len(d.target))
    Xd, yd = d.data[order].astype(float), d.target[order]
    b = load_diabetes()
    order = rng.permutation(len(b.target))
    Xb, yb = b.data[order], b.target[order]
    dig = (Xd[:1_400], yd[:1_400], Xd[1_400:], yd[1_400:])
    dia = (Xb[:350], yb[:350], Xb[350:], yb[350:])
    return {"DTC": dig, "DTR": dia, "LG": dig, "LR": dia,
            "PCA": (Xd[:1_400], None, None, None), "SVD": (Xd[:1_400], None, None, None),
            "KMeans": (Xd[:1_400], None, None, None)}


# --------------------------------------------------------------------------- metrics

def classification(model_proba, X, y):
    p = model_proba(X)
    p = np.clip(p, 1e-15, 1)
    p = p / p.sum(axis=1, keepdims=True)
    labels = np.arange(p.shape[1])
    auc = roc_auc_score(y, p[:, 1]) if p.shape[1] == 2 else \
        roc_auc_score(y, p, multi_class="ovr", labels=labels)
    return {"accuracy": accuracy_score(y, p.argmax(axis=1)),
            "log-loss": log_loss(y, p, labels=labels), "AUC": auc}


def regression(predict, X, y):
    p = predict(X)
    return {"R2": r2_score(y, p), "MSE": mean_squared_error(y, p)}


def pca_scores(mean, components, X):
    """Share of the full data's variance the components explain, and the mean
    squared reconstruction error per row, both on all rows of X."""
    C = X - X.mean(axis=0)
    V = components / np.linalg.norm(components, axis=1, keepdims=True)
    R = X - mean
    resid = R - (R @ V.T) @ V
    explained = np.sum((C @ V.T) ** 2) / np.sum(C ** 2)
    return {"explained var.": explained, "recon. error": np.sum(resid ** 2) / len(X)}


def svd_scores(V, X):
    V = V / np.linalg.norm(V, axis=1, keepdims=True)
    P = X @ V.T
    return {"explained (F2)": np.sum(P ** 2) / np.sum(X ** 2),
            "recon. error": np.sum((X - P @ V) ** 2) / len(X)}


def inertia(centres, X):
    d = ((X[:, None, :] - centres[None, :, :]) ** 2).sum(axis=2)
    return {"inertia (M)": float(d.min(axis=1).sum()) / 1e6}


# ---------------------------------------------------------------------- one family

def uniform(n, m, rng):
    return rng.choice(n, size=m, replace=False)


def run(family, data, seed, sizes, threads, n_comp):
    X, y, Xt, yt = data
    n = len(X)
    chunk_size, coreset_size = sizes
    rng = np.random.default_rng(1_000 + seed)
    out = {}
    if family == "KMeans":
        k = 10
        service = CoresetServiceKMeans(coreset_size=coreset_size,
                                       coreset_params={"random_state": seed})
        service.build(X)
        ind = service.get_coreset()[0]
        m = len(np.unique(ind))
        model = service.fit(n_clusters=k, random_state=seed)
        out["coreset"] = inertia(model.cluster_centers_, X)
        u = uniform(n, m, rng)
        out["uniform"] = inertia(KMeans(k, n_init=1, random_state=seed).fit(X[u]).cluster_centers_, X)
        out["full"] = inertia(KMeans(k, n_init=1, random_state=seed).fit(X).cluster_centers_, X)
        return m, n, out

    cls = {"DTC": CoresetTreeServiceDTC, "DTR": CoresetTreeServiceDTR, "LG": CoresetTreeServiceLG,
           "LR": CoresetTreeServiceLR, "PCA": CoresetTreeServicePCA,
           "SVD": CoresetTreeServiceSVD}[family]
    service = cls(optimized_for="training", chunk_size=chunk_size, coreset_size=coreset_size,
                  coreset_params={"random_state": seed})
    if y is None:
        service.build(X, verbose=0, n_jobs=threads)
    else:
        service.build(X, y, verbose=0, n_jobs=threads)
    m = len(service.get_coreset(level=0)["ind"])
    u = uniform(n, m, rng)
    w_u = np.full(m, n / m)

    if family in ("DTC", "DTR"):
        model = service.fit(n_estimators=100, n_jobs=threads, random_state=seed)
        full = clone(model).fit(X, y)
        unif = clone(model).fit(X[u], y[u], sample_weight=w_u)
        if family == "DTC":
            out["coreset"] = classification(service.predict_proba, Xt, yt)
            out["uniform"] = classification(unif.predict_proba, Xt, yt)
            out["full"] = classification(full.predict_proba, Xt, yt)
        else:
            out["coreset"] = regression(service.predict, Xt, yt)
            out["uniform"] = regression(unif.predict, Xt, yt)
            out["full"] = regression(full.predict, Xt, yt)
    elif family in ("LG", "LR"):
        model = service.fit()
        full = clone(model).fit(X, y)
        unif = clone(model).fit(X[u], y[u], sample_weight=w_u)
        score = classification if family == "LG" else regression
        pick = (lambda mdl: mdl.predict_proba) if family == "LG" else (lambda mdl: mdl.predict)
        out["coreset"] = score(pick(service) if family == "LG" else service.predict, Xt, yt)
        out["uniform"] = score(pick(unif), Xt, yt)
        out["full"] = score(pick(full), Xt, yt)
    elif family == "PCA":
        model = service.fit(n_components=n_comp)
        out["coreset"] = pca_scores(model.mean_, model.components_, X)
        unif = clone(model).fit(X[u], sample_weight=w_u)
        out["uniform"] = pca_scores(unif.mean_, unif.components_, X)
        full = clone(model).fit(X)
        out["full"] = pca_scores(full.mean_, full.components_, X)
    else:
        model = service.fit(k=n_comp)
        out["coreset"] = svd_scores(model.model, X)
        out["uniform"] = svd_scores(WSVD(k=n_comp).fit(X[u], w_u).model, X)
        out["full"] = svd_scores(WSVD(k=n_comp).fit(X, np.ones(n)).model, X)
    return m, n, out


def table(name, datasets, sizes, seeds, threads, n_comp):
    print(f"\n{name}")
    print(f"{'family':7s} {'rows':>7s} {'coreset':>13s} {'metric':15s} "
          f"{'coreset':>17s} {'uniform':>17s} {'full data':>17s}")
    for family, data in datasets.items():
        t = time.perf_counter()
        runs = [run(family, data, seed, sizes[family], threads, n_comp) for seed in range(seeds)]
        ms = [r[0] for r in runs]
        n = runs[0][1]
        for i, metric in enumerate(runs[0][2]["coreset"]):
            cells = []
            for side in ("coreset", "uniform", "full"):
                v = np.array([r[2][side][metric] for r in runs])
                big = np.abs(v.mean()) >= 100
                cells.append(f"{v.mean():.1f} ± {v.std():.1f}" if big else
                             f"{v.mean():.4f} ± {v.std():.4f}")
            size = f"{np.mean(ms):.0f} ({min(ms)}-{max(ms)})"
            print(f"{family if i == 0 else '':7s} {n if i == 0 else '':>7} "
                  f"{size if i == 0 else '':>13s} {metric:15s} "
                  + " ".join(f"{c:>17s}" for c in cells))
        print(f"{'':7s} {'':>7s} {'':>13s} ({time.perf_counter() - t:.1f} s for {seeds} seeds)")


def sizes_table(seeds, threads):
    """DTC and LR on the synthetic data at several `coreset_size` and
    `chunk_size` values (None: the default): rows of the level-0 coreset, held-out
    quality of the model fitted on it, build and fit time."""
    data = synthetic()
    print("\nsizes: synthetic DTC (held-out AUC) and LR (held-out R2), 64 000 training rows; "
          f"mean over {seeds} seeds; full data: ", end="")
    full = {}
    for family in ("DTC", "LR"):
        X, y, Xt, yt = data[family]
        if family == "DTC":
            import xgboost
            m = xgboost.XGBClassifier(n_estimators=100, n_jobs=threads, tree_method="hist").fit(X, y)
            full[family] = classification(m.predict_proba, Xt, yt)["AUC"]
        else:
            from sklearn.linear_model import LinearRegression
            full[family] = regression(LinearRegression().fit(X, y).predict, Xt, yt)["R2"]
    print(f"DTC AUC {full['DTC']:.4f}, LR R2 {full['LR']:.4f}")
    print(f"{'family':7s} {'chunk_size':>10s} {'coreset_size':>12s} {'tree chunk/size':>16s} "
          f"{'level-0 rows':>12s} {'score':>17s} {'build s':>8s} {'fit s':>7s}")
    grid = [(None, None), (None, 250), (None, 500), (None, 1_000), (None, 2_000), (None, 4_000),
            (2_000, 1_000), (32_000, 1_000), (-1, 1_000), (8_000, 0.1)]
    for family in ("DTC", "LR"):
        X, y, Xt, yt = data[family]
        cls = CoresetTreeServiceDTC if family == "DTC" else CoresetTreeServiceLR
        for chunk_size, coreset_size in grid:
            rows, scores, tb, tf = [], [], [], []
            for seed in range(seeds):
                service = cls(optimized_for="training", chunk_size=chunk_size,
                              coreset_size=coreset_size, coreset_params={"random_state": seed})
                t = time.perf_counter()
                service.build(X, y, verbose=0, n_jobs=threads)
                tb.append(time.perf_counter() - t)
                rows.append(len(service.get_coreset(level=0)["ind"]))
                t = time.perf_counter()
                if family == "DTC":
                    service.fit(n_estimators=100, n_jobs=threads, random_state=seed)
                    tf.append(time.perf_counter() - t)
                    scores.append(classification(service.predict_proba, Xt, yt)["AUC"])
                else:
                    service.fit()
                    tf.append(time.perf_counter() - t)
                    scores.append(regression(service.predict, Xt, yt)["R2"])
            tree = next(iter(service.trees.values()))
            v = np.array(scores)
            print(f"{family:7s} {str(chunk_size):>10s} {str(coreset_size):>12s} "
                  f"{f'{tree.chunk_size}/{tree.coreset_size}':>16s} {np.mean(rows):12.0f} "
                  f"{f'{v.mean():.4f} ± {v.std():.4f}':>17s} {np.mean(tb):8.2f} {np.mean(tf):7.2f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--seeds", type=int, default=10)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--only", choices=["synthetic", "public", "sizes"])
    args = ap.parse_args()
    warnings.filterwarnings("ignore", category=UserWarning)
    t0 = time.perf_counter()
    print(f"seeds 0-{args.seeds - 1}, {args.threads} build/model/BLAS threads, "
          f"load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    with threadpool_limits(args.threads):
        if args.only in (None, "synthetic"):
            # 8 chunks of 8 000 rows: one head; level 0 holds up to 1 000 rows.
            sizes = {f: (8_000, 1_000) for f in ("DTC", "DTR", "LG", "LR", "PCA", "SVD")}
            sizes["KMeans"] = (None, 1_000)
            table("synthetic: 64 000 training rows, chunk_size=8_000, coreset_size=1_000, "
                  "16 000 held-out rows", synthetic(), sizes, args.seeds, args.threads, 5)
        if args.only in (None, "sizes"):
            sizes_table(min(args.seeds, 3), args.threads)
        if args.only not in ("synthetic", "sizes"):
            # Two chunks of half the training rows: one head.
            sizes = {"DTC": (700, 150), "LG": (700, 150), "PCA": (700, 150), "SVD": (700, 150),
                     "KMeans": (None, 150), "DTR": (175, 50), "LR": (175, 50)}
            table("public: digits (1 400 training rows, 397 held out, chunk_size=700, "
                  "coreset_size=150), diabetes (350 / 92, chunk_size=175, coreset_size=50)",
                  public(), sizes, args.seeds, args.threads, 10)
    print(f"\ntotal {time.perf_counter() - t0:.0f} s, load {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()

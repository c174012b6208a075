"""The services on the user's roads, each in a fresh interpreter and directory
on both storages: new rows matched by column name, labels of the boosted
classifiers, every validation with every enhancement, fit without a training
tree, missing values in the services without a tree, categoricals at the user
preprocessing stage."""

import child_road
import pytest

STORAGES = ["sqlite", "hdf5"]


def run_child(tmp_path, storage, body):
    return child_road.run_child(tmp_path, storage, PRELUDE, body)


# Shared by the children: a frame with four numeric features, a target and a
# date-time column (the build moves it to the properties), and a helper that
# records the error a call raises.
PRELUDE = """
import numpy as np, pandas as pd
rng = np.random.default_rng(0)
df = pd.DataFrame(rng.normal(size=(1200, 4)), columns=list("abcd"))
df["label"] = (df.a + 0.5 * df.c > 0).astype(int)
df["when"] = pd.date_range("2020-01-01", periods=1200, freq="h")
""" + child_road.ERROR_OF


@pytest.mark.parametrize("storage", STORAGES)
def test_tree_services_new_rows_validation_and_purpose(tmp_path, storage):
    out = run_child(tmp_path, storage, """
    from velmora.services import (CoresetTreeServiceDTC, CoresetTreeServiceDTR, CoresetTreeServiceLG,
                                  CoresetTreeServiceLR, CoresetTreeServicePCA, CoresetTreeServiceSVD)
    # service, supervised, fit keywords
    table = [(CoresetTreeServiceDTC, True, {"n_estimators": 3}), (CoresetTreeServiceDTR, True, {"n_estimators": 3}),
             (CoresetTreeServiceLG, True, {}), (CoresetTreeServiceLR, True, {}),
             (CoresetTreeServicePCA, False, {}), (CoresetTreeServiceSVD, False, {})]
    P = df.drop(columns="label").iloc[:200]
    for cls, supervised, fit_kw in table:
        name = cls.__name__
        data = df if supervised else df.drop(columns="label")
        s = cls(optimized_for="training", chunk_size=300, coreset_size=60,
                data_params={"target": {"name": "label"}} if supervised else None)
        s.build_from_df(data, verbose=0)
        s.fit(**fit_kw)
        base = np.asarray(s.predict(P))
        r = {"reordered": bool(np.allclose(base, s.predict(P[["when", "d", "c", "b", "a"]]))),
             "without_props": bool(np.allclose(base, s.predict(P[list("abcd")]))),
             "array": bool(np.allclose(base, s.predict(P[list("abcd")].to_numpy()))),
             "renamed": error_of(lambda: s.predict(P.rename(columns={"a": "zz"}))),
             "missing": error_of(lambda: s.predict(P.drop(columns="b"))),
             "unknown": error_of(lambda: s.predict(P.assign(extra=1.0))),
             "target_given": error_of(lambda: s.predict(df.iloc[:5]))}
        if hasattr(s, "predict_proba") and name in ("CoresetTreeServiceDTC", "CoresetTreeServiceLG"):
            r["proba"] = bool(np.allclose(s.predict_proba(P), s.predict_proba(P[["d", "when", "c", "a", "b"]])))
        if supervised:
            r["validation_size"] = [error_of(lambda v=v: s.holdout_validate(validation_size=v, **fit_kw))
                                    for v in (0, 1, 1.5, -0.1, float("nan"))]
        out[name] = r

    # every validation with every enhancement, on the decision-tree services
    for cls in (CoresetTreeServiceDTC, CoresetTreeServiceDTR):
        s = cls(optimized_for="training", chunk_size=300, coreset_size=60, coreset_params={"random_state": 0},
                data_params={"target": {"name": "label"}, "seq_column": {"name": "when", "granularity": "D"}})
        s.build_from_df(df, verbose=0)
        levels = [len(level) for level in s.tree.tree]
        scores = {}
        for e in (0, 1, 2, 3):
            scores[e] = [s.cross_validate(enhancement=e, n_estimators=3),
                         s.holdout_validate(enhancement=e, n_estimators=3),
                         s.seq_dependent_validate(seq_train_from="2020-01-01", seq_train_to="2020-01-30",
                                                  seq_validate_from="2020-01-31", seq_validate_to="2020-02-19",
                                                  enhancement=e, n_estimators=3)]
        out[cls.__name__ + "_validation"] = {"scores": scores, "model": s.model is None,
                                             "levels_kept": levels == [len(level) for level in s.tree.tree]}

    # the index column of the build is no feature either
    s = CoresetTreeServiceDTC(optimized_for="training", chunk_size=300, coreset_size=60,
                              data_params={"target": {"name": "label"}, "index": {"name": "id"}})
    s.build_from_df(df.assign(id=np.arange(len(df)) + 10**6), verbose=0)
    s.fit(n_estimators=3)
    out["index_column"] = bool(np.array_equal(s.predict(P.assign(id=0)), s.predict(P[list("dcba")])))

    # a service built for cleaning alone trains nothing
    c = CoresetTreeServiceDTC(optimized_for="cleaning", chunk_size=300, coreset_size=60,
                              data_params={"target": {"name": "label"}})
    c.build_from_df(df, verbose=0)
    out["cleaning_only"] = [error_of(lambda: c.fit(n_estimators=3)), error_of(lambda: c.get_coreset()),
                            c.model is None, len(c.get_cleaning_samples(size=5)["idx"])]
    """)
    for name, r in out.items():
        if name.endswith("_validation") or name in ("cleaning_only", "index_column"):
            continue
        assert r["reordered"] and r["without_props"] and r["array"], name
        assert r.get("proba", True), name
        assert r["renamed"][0] == "ValueError" and "'a'" in r["renamed"][1] and "'zz'" in r["renamed"][1], name
        assert r["missing"][0] == "ValueError" and "'b'" in r["missing"][1], name
        assert r["unknown"][0] == "ValueError" and "'extra'" in r["unknown"][1], name
        assert r["target_given"][0] == "ValueError" and "'label'" in r["target_given"][1], name
        for err in r.get("validation_size", []):
            assert err[0] == "ValueError" and "validation_size" in err[1], name
    for cls in ("CoresetTreeServiceDTC", "CoresetTreeServiceDTR"):
        v = out[cls + "_validation"]
        assert v["model"] and v["levels_kept"], cls
        for e, (cv, ho, seq) in v["scores"].items():
            assert len(cv) >= 2 and all(isinstance(x, float) and x == x for x in cv + [ho, seq]), (cls, e)
            # hold-out and sequence scores rest on a few weighted coreset rows: only their range is stable;
            # the cross-validation mean of a seeded build: ask for clearly above chance (0.5)
            if cls.endswith("DTC"):
                assert sum(cv) / len(cv) > 0.6 and 0 <= ho <= 1 and 0 <= seq <= 1, (cls, e)
    assert out["index_column"]
    fit_err, coreset_err, no_model, n_cleaning = out["cleaning_only"]
    assert fit_err[0] == "ValueError" and "optimized for training" in fit_err[1]
    assert coreset_err[0] == "ValueError" and no_model and n_cleaning == 5


@pytest.mark.parametrize("storage", STORAGES)
def test_labels_missing_values_and_user_categoricals(tmp_path, storage):
    out = run_child(tmp_path, storage, """
    from lightgbm import LGBMClassifier
    from xgboost import XGBClassifier
    from catboost import CatBoostClassifier
    from velmora.services import CoresetTreeServiceDTC, CoresetServiceDTC, CoresetServiceLG, CoresetServiceLR
    X = df[list("abcd")].to_numpy()
    positive = df.label.to_numpy() == 1
    # labels, model: XGBoost (the default), LightGBM, CatBoost once
    table = [(["no", "yes"], None), ([-1, 1], None), ([3, 7], None), ([0.5, 1.5], None),
             (["no", "yes"], "lgbm"), ([3, 7], "lgbm"), ([10**12, 5], "catboost")]
    models = {None: lambda: None, "lgbm": lambda: LGBMClassifier(n_estimators=40, min_child_samples=5, n_jobs=1, verbose=-1),
              "catboost": lambda: CatBoostClassifier(iterations=20, thread_count=1, verbose=0)}
    for i, (labels, lib) in enumerate(table):
        y = np.where(positive, labels[1], labels[0])
        for kind in ("tree", "flat"):
            if kind == "tree":
                s = CoresetTreeServiceDTC(optimized_for="training", chunk_size=300, coreset_size=60,
                                          coreset_params={"random_state": i})
                s.build(X, y, verbose=0)
                s.fit(model=models[lib](), n_estimators=5) if lib is None else s.fit(model=models[lib]())
            else:
                s = CoresetServiceDTC(coreset_size=200, coreset_params={"random_state": i})
                s.build(X, y, verbose=0)
                s.fit(model=models[lib]())
            pred = s.predict(X[:300])
            proba = np.asarray(s.predict_proba(X[:300]))
            d = s.save("saved", name=f"s{i}{kind}", override=True)
            t = type(s).load("saved", name=f"s{i}{kind}")
            out[f"{labels}-{lib}-{kind}"] = {
                "labels": sorted(set(np.asarray(pred).tolist())) == sorted(labels),
                "accuracy": float(np.mean(np.asarray(pred) == y[:300])),
                "proba_order": bool(np.array_equal(proba.argmax(axis=1),
                                                   [sorted(labels).index(p) for p in np.asarray(pred).tolist()])),
                "loaded": bool(np.array_equal(np.asarray(t.predict(X[:300])), np.asarray(pred)))}
    # a class that a partial build adds
    s = CoresetTreeServiceDTC(optimized_for="training", chunk_size=300, coreset_size=90)
    s.build(X[:600], np.where(positive[:600], "b", "a"), verbose=0)
    s.partial_build(X[600:], np.where(positive[600:], "c", "a"), verbose=0)
    s.fit(n_estimators=5)
    out["added_class"] = [sorted(set(s.predict(X).tolist())), np.asarray(s.predict_proba(X[:3])).shape[1],
                          s.cross_validate(enhancement=3, n_estimators=3)]

    # services without a tree refuse missing and infinite values
    Xn = X.copy(); Xn[::7, 1] = np.nan
    Xi = X.copy(); Xi[3, 2] = np.inf
    yn = positive.astype(float); yn[::13] = np.nan
    refusals = []
    for cls in (CoresetServiceDTC, CoresetServiceLG, CoresetServiceLR):
        for Xb, yb in ((Xn, positive.astype(int)), (Xi, positive.astype(int)), (X, yn)):
            s = cls(coreset_size=100)
            refusals.append(error_of(lambda: s.build(Xb, yb, verbose=0)))
        refusals.append(error_of(lambda: s.build_from_df(pd.DataFrame(Xn, columns=list("abcd")),
                                                         pd.DataFrame({"y": positive.astype(int)}), verbose=0)))
    out["refusals"] = refusals

    # categorical columns at the user stage reach the model as categoricals
    dc = df.drop(columns="when").copy()
    dc["color"] = rng.choice(["red", "green", "blue"], len(dc))
    dc["label"] = (dc.color == "red").astype(int)  # only the category tells the classes apart
    rows = dc.drop(columns="label").iloc[:300]
    s = CoresetTreeServiceDTC(optimized_for="training", chunk_size=300, coreset_size=80, coreset_params={"random_state": 0},
                              data_params={"target": {"name": "label"}})
    s.build_from_df(dc, verbose=0)
    users = {"lgbm": LGBMClassifier(n_estimators=10, min_child_samples=5, n_jobs=1, verbose=-1),
             "xgb": XGBClassifier(n_estimators=10, enable_categorical=True, n_jobs=1),
             "catboost": CatBoostClassifier(iterations=10, thread_count=1, verbose=0)}
    for name, model in users.items():
        s.fit(preprocessing_stage="user", model=model)
        pred = s.predict(rows[["color", "d", "c", "b", "a"]])
        out["user_" + name] = [float(np.mean(pred == dc.label.to_numpy()[:300])),
                               s.holdout_validate(preprocessing_stage="user", model=model, scoring="accuracy")]
    """)
    for key, r in out.items():
        if key.startswith("[") or key.startswith("['"):
            assert r["labels"] and r["proba_order"] and r["loaded"] and r["accuracy"] > 0.7, (key, r)
    classes, n_columns, cv = out["added_class"]
    # folds see the third class in some nodes only: the scores just have to come
    assert classes == ["a", "b", "c"] and n_columns == 3 and all(0 <= v <= 1 for v in cv)
    for err in out["refusals"]:
        assert err is not None and err[0] == "ValueError" and "missing (NaN) or infinite" in err[1], err
    for name in ("lgbm", "xgb", "catboost"):
        accuracy, holdout = out["user_" + name]
        assert accuracy > 0.95 and 0 <= holdout <= 1, (name, accuracy, holdout)


@pytest.mark.parametrize("storage", STORAGES)
def test_decomposition_services_validate_on_weighted_rows(tmp_path, storage):
    # WPCA and WSVD score with no weights; the validations that score on
    # weighted coreset rows weigh each row's squared residual instead, and a
    # user model whose score takes no weights is scored without them.
    out = run_child(tmp_path, storage, """
    from sklearn.base import BaseEstimator
    from velmora.services import CoresetTreeServicePCA, CoresetTreeServiceSVD

    class MeanGap(BaseEstimator):
        def fit(self, X, y=None, sample_weight=None):
            self.mean_ = np.average(X, axis=0, weights=sample_weight)
            return self

        def score(self, X, y=None):
            return -float(np.abs(X - self.mean_).mean())

    seq = dict(seq_train_from="2020-01-01", seq_train_to="2020-01-30",
               seq_validate_from="2020-01-31", seq_validate_to="2020-02-19")
    data = df.drop(columns="label")
    for cls, grid in ((CoresetTreeServicePCA, {"n_components": [1, 2]}), (CoresetTreeServiceSVD, {"k": [1, 2]})):
        s = cls(optimized_for="training", chunk_size=300, coreset_size=60, coreset_params={"random_state": 0},
                data_params={"seq_column": {"name": "when", "granularity": "D"}})
        s.build_from_df(data, verbose=0)
        t = s.get_hyperparameter_tuning_data(validation_method="hold-out validation", as_df=False)
        (_, va), = list(t["splitter"])
        X, w = t["X"][va], t["w"][va]
        r = {"weights_vary": bool(w.min() < w.max())}
        for name, model in (("own", None), ("user", MeanGap())):
            score, m = s.holdout_validate(model=model, return_model=True, **({key: v[0] for key, v in grid.items()} if model is None else {}))
            if name == "user":
                expected = m.score(X)
            else:
                R = X - (m.predict(X) @ m.model if cls is CoresetTreeServiceSVD else m.inverse_transform(m.transform(X)))
                expected = -np.sqrt((w * (R ** 2).sum(axis=1)).sum())
            r[name] = [score, float(expected), float(m.score(X))]
        r["cv"] = s.cross_validate()
        r["seq"] = s.seq_dependent_validate(**seq)
        for method in ("cross validation", "hold-out validation", "seq-dependent validation"):
            best, frame, refit = s.grid_search(grid, validation_method=method, refit=True,
                                               **(seq if method.startswith("seq") else {}))
            r[method] = [best, frame.drop(columns="params").to_numpy().ravel().tolist(),
                         {key: getattr(refit, key) for key in grid}]
        out[cls.__name__] = r
    """)
    for name, r in out.items():
        assert r["weights_vary"], name
        score, expected, unweighted = r["own"]
        assert score == pytest.approx(expected, rel=1e-9) and abs(score - unweighted) > 1e-3 * abs(score), name
        score, expected, _ = r["user"]
        assert score == pytest.approx(expected, rel=1e-9), name
        assert all(v == v and v < 0 for v in r["cv"] + [r["seq"]]), name
        for method in ("cross validation", "hold-out validation", "seq-dependent validation"):
            best, scores, refit = r[method]
            # two components leave less unexplained than one
            assert len(best) == 1 and list(best.values()) == [2] and refit == best, (name, method)
            assert all(v == v and v < 0 for v in scores), (name, method)

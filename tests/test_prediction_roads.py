"""Predictions and fitting on the user's road, each in a fresh interpreter and
directory on both storages: new rows encoded as the model's training rows
were (every categorical setting, in memory and after load), the services
without a tree predicting from the frame they were built from, values too
large for a model, labels of mixed types, the user's boolean labels, and
argument checks that come before any training."""
import pytest

from test_service_roads import STORAGES, run_child


@pytest.mark.parametrize("storage", STORAGES)
def test_predictions_go_through_the_training_encoding(tmp_path, storage):
    out = run_child(tmp_path, storage, """
    from xgboost import XGBClassifier
    from velmora import CoresetTreeServiceDTC
    n = 6000
    codes = rng.integers(0, 60, n)  # more cities than the one-hot limit: the rare ones are grouped
    full = pd.DataFrame({"city": [f"c{i}" for i in codes], "size": rng.normal(size=n),
                         "shade": rng.choice(["dark", "light", "mid"], n)})
    full["label"] = ((codes % 2 == 0) ^ (rng.random(n) < 0.1)).astype(int)
    # name, data params, preprocessing stage of the fit
    settings = [("ohe", {}, "auto"), ("ohe_few", {"ohe_max_categories": 10, "ohe_min_frequency": 0.01}, "auto"),
                ("te", {"cat_encoding_method": "te"}, "auto"), ("mixed", {"cat_encoding_method": "mixed"}, "auto"),
                ("user", {}, "user")]
    # only categorical features (integer codes throughout), and with a numeric one
    for kind, frame in (("codes", full.drop(columns="size")), ("numeric", full)):
        rows = frame.drop(columns="label")
        for setting, dp, stage in settings:
            name = setting + "_" + kind
            s = CoresetTreeServiceDTC(optimized_for="training", chunk_size=1500, coreset_size=300,
                                      data_params={"target": {"name": "label"}, **dp})
            s.build_from_df(frame, verbose=0)
            if stage == "auto":
                m = s.fit(n_estimators=10, n_jobs=1)
            else:
                m = s.fit(preprocessing_stage="user", model=XGBClassifier(n_estimators=10, enable_categorical=True, n_jobs=1))
            c = s.get_coreset(level=0, preprocessing_stage=stage)
            X = c["X"]
            if stage == "auto":
                X = np.asarray(X.toarray() if hasattr(X, "toarray") else X, float)
                # Target-encoded training rows hold out-of-fold values; new rows
                # take the learned value of their category.
                info, used = s.preprocessing_info, s.data_manager.data_params_internal.used_categories_
                for j, cats, values in zip(info["te_cat_features_idxs"], info["te_used_categories"], info["te_encodings"]):
                    code_of = used[str(j)]
                    learned = dict(zip(np.asarray(cats, float).tolist(), np.asarray(values, float).ravel().tolist()))
                    feature = rows.columns[j]
                    col = list(c["features_out"]).index(feature)
                    X[:, col] = [learned[float(code_of[v])] for v in rows.iloc[np.asarray(c["ind"])][feature]]
            else:
                # the user's rows with the categories in the order of their codes
                X = pd.DataFrame(np.asarray(X, dtype=object), columns=list(rows.columns))
                used = s.data_manager.data_params_internal.used_categories_
                for j, col in enumerate(rows.columns):
                    if str(j) in used:
                        order = sorted((v, k) for k, v in used[str(j)].items() if k not in ("nan", "inf", "-inf"))
                        X[col] = pd.Categorical(X[col], categories=[k for _, k in order])
                    else:
                        X[col] = X[col].astype(float)
            ref = m.predict_proba(X)[:, 1]
            given = rows.iloc[np.asarray(c["ind"])]
            s.save("saved", name=name, override=True)
            loaded = CoresetTreeServiceDTC.load("saved", name=name)
            out[name] = [float(np.abs(svc.predict_proba(given)[:, 1] - ref).max()) for svc in (s, loaded)]
    """)
    assert len(out) == 10
    for name, diffs in out.items():
        assert max(diffs) < 1e-6, (name, diffs)


@pytest.mark.parametrize("storage", STORAGES)
def test_services_without_a_tree_predict_from_their_own_frame(tmp_path, storage):
    out = run_child(tmp_path, storage, """
    from velmora.services import CoresetServiceDTC, CoresetServiceKMeans, CoresetServiceLG, CoresetServiceLR
    frame = df.drop(columns="when").copy()
    frame["shade"] = pd.Categorical(rng.choice(["dark", "light", "mid"], len(frame)))
    frame["word"] = rng.choice(["a", "b"], len(frame))
    rows = frame.drop(columns="label")
    # service, supervised, fit keywords
    table = [(CoresetServiceLG, True, {}), (CoresetServiceLR, True, {}), (CoresetServiceKMeans, False, {"n_clusters": 3}),
             (CoresetServiceDTC, True, {"n_estimators": 5, "n_jobs": 1})]
    for cls, supervised, fit_kw in table:
        s = cls(coreset_size=200, coreset_params={"random_state": 0}, **({"data_params": {"target": {"name": "label"}}} if supervised else {}))
        s.build_from_df(frame if supervised else rows, verbose=0)
        model = s.fit(**fit_kw)
        pred = np.asarray(s.predict(rows))
        s.save("saved", name=cls.__name__, override=True)
        loaded = cls.load("saved", name=cls.__name__)
        # the model on the stored form of the same rows: categories as the codes the build gave them
        codes = rows.copy()
        for col in ("shade", "word"):
            used = s.data_manager.data_params_internal.used_categories_[str(list(rows.columns).index(col))]
            codes[col] = [used[str(v)] for v in rows[col]]
        ref = np.asarray(model.predict(codes.to_numpy(float)))
        if cls is CoresetServiceDTC:
            ref = np.asarray(s.predict(rows))  # label positions are decoded by the service
            out[cls.__name__ + "_accuracy"] = float(np.mean(pred == frame.label.to_numpy()))
        out[cls.__name__] = [len(pred) == len(rows), bool(np.allclose(pred, ref)),
                             bool(np.allclose(np.asarray(loaded.predict(rows)), pred))]
    """)
    for name in ("CoresetServiceLG", "CoresetServiceLR", "CoresetServiceKMeans", "CoresetServiceDTC"):
        assert out[name] == [True, True, True], (name, out[name])
    assert out["CoresetServiceDTC_accuracy"] > 0.8


@pytest.mark.parametrize("storage", STORAGES)
def test_inputs_that_no_model_can_take_are_refused_by_name(tmp_path, storage):
    out = run_child(tmp_path, storage, """
    from velmora.services import (CoresetServiceDTC, CoresetServiceKMeans, CoresetServiceLG, CoresetServiceLR,
                                  CoresetServicePCA, CoresetServiceSVD, CoresetTreeServiceDTC, CoresetTreeServiceDTR,
                                  CoresetTreeServiceLG, CoresetTreeServiceLR, CoresetTreeServicePCA,
                                  CoresetTreeServiceSVD)
    # family -> (services, largest magnitude a trained model takes, a value beyond it)
    tree = dict(optimized_for="training", chunk_size=300, coreset_size=60)
    single = {"coreset_size": 100}
    families = {"DT": ([(CoresetTreeServiceDTC, tree), (CoresetTreeServiceDTR, tree), (CoresetServiceDTC, single)],
                       3.4e38, 3.5e38),
                "LR PCA": ([(CoresetTreeServiceLR, tree), (CoresetTreeServicePCA, tree), (CoresetServiceLR, single),
                            (CoresetServicePCA, single)], 1e37, 3.5e38),
                "KMeans": ([(CoresetServiceKMeans, single)], 1e150, 1.4e154),
                "LG SVD": ([(CoresetTreeServiceLG, tree), (CoresetTreeServiceSVD, tree), (CoresetServiceLG, single),
                            (CoresetServiceSVD, single)], 1e300, 1e307)}
    for family, (services, top, beyond) in families.items():
        for cls, kw in services:
            supervised = not cls.__name__.endswith(("PCA", "SVD", "KMeans"))
            for edge, value in (("top", top), ("beyond", beyond)):
                big = df.drop(columns="when").copy()
                big.loc[7, "c"] = value
                s = cls(**kw, **({"data_params": {"target": {"name": "label"}}} if supervised else {}))
                out[f"big {family} {cls.__name__} {edge}"] = error_of(lambda: (
                    s.build_from_df(big if supervised else big.drop(columns="label"), verbose=0),
                    s.fit(**({"n_estimators": 3, "n_jobs": 1} if "DT" in cls.__name__ else {})),
                    np.isfinite(np.asarray(s.predict(big.drop(columns="label")[:20]), dtype=float)).all() or 1 / 0))
    # a tree optimised only for cleaning trains no model: the decision-tree,
    # LG and SVD coresets take any finite value; the LR coreset step does not
    big = df.drop(columns="when").copy()
    big.loc[7, "c"] = 1e307
    for cls in (CoresetTreeServiceDTC, CoresetTreeServiceDTR, CoresetTreeServiceLG, CoresetTreeServiceLR):
        s = cls(optimized_for="cleaning", chunk_size=300, coreset_size=60, data_params={"target": {"name": "label"}})
        out["cleaning " + cls.__name__] = error_of(lambda: (s.build_from_df(big, verbose=0),
                                                            len(s.get_cleaning_samples(10)["idx"]) == 10 or 1 / 0))
    # a regression target beyond float32, for the decision-tree models only
    tall = df.drop(columns="when").assign(label=df.a * 1e39)
    for purpose in ("training", "cleaning"):
        s = CoresetTreeServiceDTR(optimized_for=purpose, chunk_size=300, coreset_size=60,
                                  data_params={"target": {"name": "label"}})
        out["target DTR " + purpose] = error_of(lambda: s.build_from_df(tall, verbose=0))
    out["target LR"] = error_of(lambda: CoresetTreeServiceLR(**tree, data_params={"target": {"name": "label"}})
                                .build_from_df(tall, verbose=0))
    X = df[list("abcd")].to_numpy()
    labels = {"numbers and text": np.array([0, 1, "1", 1] * 300, dtype=object),
              "with missing": np.array([0, 1, "1", None] * 300, dtype=object),
              "bools and text": np.array([True, "x", "x", False] * 300, dtype=object)}
    for name, y in labels.items():
        for cls, kw in ((CoresetTreeServiceDTC, tree), (CoresetTreeServiceLG, tree), (CoresetServiceLG, {"coreset_size": 100})):
            if cls is CoresetServiceLG and name == "with missing":
                continue  # refused for the missing label first
            out[f"labels_{name}_{cls.__name__}"] = error_of(lambda: cls(**kw).build(X, y, verbose=0))
    framed = df.drop(columns="when").assign(label=np.array(["no", 1] * 600, dtype=object))
    s = CoresetTreeServiceDTC(data_params={"target": {"name": "label"}}, **tree)
    out["labels_frame"] = error_of(lambda: s.build_from_df(framed, verbose=0))

    s = CoresetTreeServiceDTC(**tree)
    s.build(X, df.label.to_numpy(), verbose=0)
    out["validation_size"] = error_of(lambda: s.holdout_validate(validation_size="0.5", n_estimators=2))
    out["validation_size_list"] = error_of(lambda: s.grid_search({"n_estimators": [2]}, validation_size=[0.5]))
    for call in (lambda: s.grid_search({"n_estimators": [2, 3]}, scoring="auc"),
                 lambda: s.cross_validate(scoring="auc", n_estimators=2),
                 lambda: s.holdout_validate(scoring="auc", n_estimators=2)):
        out.setdefault("scoring", []).append(error_of(call))
    out["scoring_fits"] = getattr(s, "model", None) is None
    out["scoring_ok"] = s.grid_search({"n_estimators": [2, 3]}, scoring="roc_auc", refit=False)[0]
    """)
    limits = {"DT": "3.4e+38", "LR PCA": "1e+37", "KMeans": "1e+150", "LG SVD": "1e+300"}
    assert out.pop("target DTR training")[1].startswith("The target 'label' holds values too large for this "
                                                        "service's models (largest magnitude ")
    assert out.pop("target DTR cleaning") is None and out.pop("target LR") is None
    assert sum(k.startswith("big ") for k in out) == 24 and sum(k.startswith("cleaning ") for k in out) == 4
    for key, err in out.items():
        if key.startswith("big "):
            family = " ".join(key.split()[1:-2])
            if key.endswith("top"):
                assert err is None, (key, err)
            else:
                assert err and err[0] == "ValueError" and "'c'" in err[1] and "models" in err[1] and \
                    f"the limit is {limits[family]}" in err[1], (key, err)
        elif key.startswith("cleaning "):
            if key.endswith("LR"):
                assert err and err[0] == "ValueError" and "coreset computation in 'c'" in err[1] and \
                    "the limit is 1e+37" in err[1], (key, err)
            else:
                assert err is None, (key, err)
        elif key.startswith("labels_"):
            assert err and err[0] == "ValueError" and "mixes text labels" in err[1], (key, err)
    assert "the target 'label'" in out["labels_frame"][1]
    for key in ("validation_size", "validation_size_list"):
        assert out[key][0] == "TypeError" and "Argument 'validation_size'" in out[key][1], out[key]
    for err in out["scoring"]:
        assert err[0] == "ValueError" and "'auc'" in err[1] and "roc_auc" in err[1] and "accuracy" in err[1], err
    assert out["scoring_fits"] and out["scoring_ok"] in ({"n_estimators": 2}, {"n_estimators": 3})


@pytest.mark.parametrize("storage", STORAGES)
def test_boolean_labels_come_back_as_booleans(tmp_path, storage):
    out = run_child(tmp_path, storage, """
    from velmora.services import CoresetTreeServiceDTC, CoresetTreeServiceLG
    X = df[list("abcd")].to_numpy()
    y = df.label.to_numpy() == 1
    for cls, kw in ((CoresetTreeServiceDTC, {"n_estimators": 3, "n_jobs": 1}), (CoresetTreeServiceLG, {})):
        s = cls(optimized_for="training", chunk_size=300, coreset_size=60, coreset_params={"random_state": 0})
        s.build(X, y, verbose=0)
        s.fit(**kw)
        s.save("saved", name=cls.__name__, override=True)
        loaded = cls.load("saved", name=cls.__name__)
        out[cls.__name__] = [str(np.asarray(s.predict(X[:50])).dtype), str(np.asarray(loaded.predict(X[:50])).dtype),
                             str(np.asarray(s.get_coreset()["y"]).dtype),
                             float(np.mean(np.asarray(s.predict(X)) == y))]
    """)
    for name, (live, loaded, coreset, accuracy) in out.items():
        assert live == loaded == coreset == "bool" and accuracy > 0.8, (name, out[name])

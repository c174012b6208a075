"""The public services: constructors (argument checks, default model probing,
estimation switches), and build, fit, predict, tuning, validation, save and
load end to end on the SQLite and HDF5 managers with real models."""
import json
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pandas as pd
import pytest

from velmora.services import helpers
from velmora.services.common import CategoricalEncoding, CoresetParamsDTC
from velmora.services.coreset_tree.dtc import CoresetTreeServiceDTC
from velmora.services.coreset_tree.dtr import CoresetTreeServiceDTR
from velmora.services.coreset_tree.lg import CoresetTreeServiceLG
from velmora.services.coreset_tree.lr import CoresetTreeServiceLR
from velmora.services.coreset_tree.pca import CoresetTreeServicePCA
from velmora.services.coreset_tree.svd import CoresetTreeServiceSVD

TYPE_MSG = "Argument '{}' has incorrect type (expected {}, got {})"


# `manager` (conftest.py): each default data manager in turn, in a fresh directory.


@pytest.fixture
def cwd(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def classification(n=3000, seed=0, classes=2):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    score = X[:, 0] + 0.5 * X[:, 1] + 0.3 * rng.normal(size=n)
    y = np.digitize(score, np.quantile(score, np.linspace(0, 1, classes + 1)[1:-1]))
    return X, y


def regression(n=3000, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    return X, 2 * X[:, 0] - X[:, 1] + 0.1 * rng.normal(size=n)


# ---------------------------------------------------------------------------
# Constructors

def test_class_layout():
    names = [c.__name__ for c in CoresetTreeServiceDTC.__mro__[:8]]
    assert names == ["CoresetTreeServiceDTC", "DTMixin", "ResampleMixin", "RefinementMixin",
                     "CoresetTreeServiceClassifierMixin", "CoresetTreeServiceSupervisedMixin",
                     "EstimationMixin", "CoresetTreeService"]
    assert [c.__name__ for c in CoresetTreeServiceDTR.__mro__[:6]] == [
        "CoresetTreeServiceDTR", "DTMixin", "ResampleMixin", "RefinementMixin",
        "CoresetTreeServiceSupervisedMixin", "CoresetTreeService"]
    assert CoresetTreeServiceDTC._estimator_types == ["unified", "lightweight", "lightweight_per_feature"]
    assert CoresetTreeServiceLG._estimator_types == CoresetTreeServiceDTC._estimator_types
    assert not hasattr(CoresetTreeServiceDTR, "_estimator_types")
    assert not hasattr(CoresetTreeServiceLR, "get_estimator")
    flags = {cls: (cls._is_supervised, cls._is_classification) for cls in (
        CoresetTreeServiceDTC, CoresetTreeServiceDTR, CoresetTreeServiceLG, CoresetTreeServiceLR,
        CoresetTreeServicePCA, CoresetTreeServiceSVD)}
    assert list(flags.values()) == [(True, True), (True, False), (True, True), (True, False),
                                    (False, False), (False, False)]
    assert "__init__" not in vars(CoresetTreeServiceSVD)


@pytest.mark.parametrize("probes, expected", [
    ((True, True, True), "XGBClassifier"),
    ((False, True, True), "LGBMClassifier"),
    ((False, False, True), "CatBoostClassifier"),
    ((False, False, False), "GradientBoostingClassifier"),
])
def test_default_model_probing(cwd, monkeypatch, probes, expected):
    called = []
    for name, value in zip(("is_xgb_installed", "is_lgb_installed", "is_catboost_installed"), probes):
        monkeypatch.setattr(helpers, name, lambda v=value, n=name: called.append(n) or v)
    s = CoresetTreeServiceDTC(optimized_for="training")
    assert s.model_cls.__name__ == expected and not hasattr(s, "user_set_model")
    assert len(called) == (probes.index(True) + 1 if True in probes else 3)
    r = CoresetTreeServiceDTR(optimized_for="training")
    assert r.model_cls.__name__ == expected.replace("Classifier", "Regressor")
    from sklearn.tree import DecisionTreeClassifier

    called.clear()
    g = CoresetTreeServiceDTC(optimized_for="training", model_cls=DecisionTreeClassifier)
    assert g.model_cls is DecisionTreeClassifier and g.user_set_model is True and called == []


@pytest.mark.parametrize("cls, kw, message", [
    (CoresetTreeServiceDTC, {"n_instances": 1000.0}, TYPE_MSG.format("n_instances", "int", "float")),
    (CoresetTreeServiceDTC, {"n_instances": True}, TYPE_MSG.format("n_instances", "int", "bool")),
    (CoresetTreeServiceDTC, {"chunk_size": np.int64(5)}, TYPE_MSG.format("chunk_size", "int", "numpy.int64")),
    (CoresetTreeServiceDTC, {"chunk_sample_ratio": 1}, TYPE_MSG.format("chunk_sample_ratio", "float", "int")),
    (CoresetTreeServiceDTR, {"sample_all": [1]}, "unexpected keyword argument 'sample_all'"),
    (CoresetTreeServiceDTR, {"build_w_estimation": True}, "unexpected keyword argument 'build_w_estimation'"),
    (CoresetTreeServiceLG, {"node_train_function_params": []},
     TYPE_MSG.format("node_train_function_params", "dict", "list")),
    (CoresetTreeServiceLR, {"n_classes": 2}, "unexpected keyword argument 'n_classes'"),
    (CoresetTreeServicePCA, {"max_memory_gb": 4.0}, TYPE_MSG.format("max_memory_gb", "int", "float")),
    (CoresetTreeServicePCA, {"sample_all": [0]}, "unexpected keyword argument 'sample_all'"),
])
def test_constructor_argument_errors(cwd, cls, kw, message):
    with pytest.raises(TypeError) as e:
        cls(optimized_for="training", **kw)
    assert message in str(e.value)


def test_constructor_binding_errors(cwd):
    with pytest.raises(TypeError, match="missing 1 required keyword-only argument: 'optimized_for'"):
        CoresetTreeServiceLG()
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        CoresetTreeServiceDTC("training")
    # chunk_size is not type-tested by the linear services
    CoresetTreeServiceLG(optimized_for="training", chunk_size={"training": 100})


@pytest.mark.parametrize("cls", [CoresetTreeServiceDTC, CoresetTreeServiceLG])
def test_estimation_switches(cwd, cls):
    key, ohe = CategoricalEncoding.ENCODING_METHOD_KEY, CategoricalEncoding.OHE
    dp = {key: CategoricalEncoding.TE}
    with pytest.warns(UserWarning) as rec:
        s = cls(optimized_for="training", coreset_params={"enable_estimation": True}, data_params=dp)
    msgs = [str(r.message) for r in rec if "unsupported in conjunction with estimation" in str(r.message)]
    assert msgs == [f"Categorical encoding method '{CategoricalEncoding.TE}' unsupported in conjunction "
                    f"with estimation - defaulting to '{ohe}'"]
    assert dp[key] == ohe
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        cls(optimized_for="training", coreset_params=CoresetParamsDTC(enable_estimation=True))
        s = cls(optimized_for="training", build_w_estimation=True)
    assert s.build_w_estimation is True
    assert s.coreset_params["training"].enable_estimation is True


# ---------------------------------------------------------------------------
# End to end on the real managers

def small_xgb():
    from xgboost import XGBClassifier

    return XGBClassifier(n_estimators=15, max_depth=3, n_jobs=1)


def test_dtc_end_to_end(manager, tmp_path):
    X, y = classification()
    s = CoresetTreeServiceDTC(optimized_for=["training", "cleaning"], chunk_size=600,
                              coreset_size=120, chunk_sample_ratio=0.2, coreset_params={"random_state": 0})
    assert s.build(X, y, verbose=0) is s
    c = s.get_coreset(level=0)
    assert len(c["ind"]) > 0 and set(np.unique(c["y"])) <= {0, 1}
    model = s.fit(n_estimators=15, max_depth=3, n_jobs=1)
    assert model is s.model and type(model).__name__ == "XGBClassifier"
    p = s.predict_proba(X[:200])
    assert p.shape == (200, 2)
    from sklearn.metrics import roc_auc_score

    assert roc_auc_score(y[:200], p[:, 1]) > 0.85
    best, table, refit = s.grid_search({"max_depth": [2, 3], "n_estimators": [5, 10]},
                                       model=small_xgb(), n_jobs=1)
    assert set(best) == {"max_depth", "n_estimators"} and len(table) == 4
    scores = s.cross_validate(model=small_xgb())
    assert len(scores) >= 2 and all(0 <= v <= 1 for v in scores)
    score, m = s.holdout_validate(model=small_xgb(), return_model=True)
    assert 0.5 < score <= 1 and type(m).__name__ == "XGBClassifier"
    cleaning = s.get_cleaning_samples(size=10)
    assert len(cleaning["idx"]) == 10
    for enhancement in (1, 2, 3):
        s.fit(enhancement=enhancement, n_estimators=12, max_depth=3, n_jobs=1)
        assert s.model.get_booster().num_boosted_rounds() == 12

    d = s.save(tmp_path / "saved", name="dtc", override=True)
    expected = s.predict_proba(X[:50])
    script = textwrap.dedent(f"""
        import numpy as np, sys
        from velmora.services.coreset_tree.dtc import CoresetTreeServiceDTC
        s = CoresetTreeServiceDTC.load({str(d.parent)!r}, name="dtc")
        X = np.load({str(tmp_path / 'X.npy')!r})
        np.save({str(tmp_path / 'p.npy')!r}, s.predict_proba(X[:50]))
        s.partial_build(X[:500] + 0.01, (X[:500, 0] > 0).astype(int), verbose=0)
        print(len(s.get_coreset(level=0)["ind"]))
    """)
    np.save(tmp_path / "X.npy", X)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         cwd=tmp_path, timeout=300)
    assert out.returncode == 0, out.stderr
    assert np.allclose(np.load(tmp_path / "p.npy"), expected)
    assert int(out.stdout.strip().splitlines()[-1]) > 0


def test_three_class_xgboost_is_refined(manager):
    # the fit's own configuration (multi-class objective, depth) survives every refined round
    X, y = classification(2400, classes=3)
    s = CoresetTreeServiceDTC(optimized_for="training", chunk_size=600, coreset_size=150,
                              chunk_sample_ratio=0.2, coreset_params={"random_state": 0})
    s.build(X, y, verbose=0)
    for enhancement in (1, 3):
        m = s.fit(enhancement=enhancement, n_estimators=8, max_depth=3, n_jobs=1)
        config = json.loads(m.get_booster().save_config())
        assert config["learner"]["objective"]["name"] == "multi:softprob"
        assert m.get_booster().num_boosted_rounds() == 8 and m.callbacks is None
        assert (m.predict(X) == y).mean() > 0.7
    from lightgbm import LGBMClassifier

    with pytest.raises(ValueError, match="multi-class LGBMClassifier is not supported"):
        s.fit(model=LGBMClassifier(n_estimators=5, verbose=-1), enhancement=1)


def test_seq_dependent_validate_on_dates(manager):
    X, y = classification(2400)
    dates = pd.date_range("2024-01-01", periods=len(X), freq="h")
    df = pd.DataFrame(X, columns=list("abcd")).assign(when=dates, label=y)
    s = CoresetTreeServiceDTC(optimized_for="training", chunk_size=400, coreset_size=100,
                              data_params={"target": {"name": "label"}, "seq_column": {"name": "when", "granularity": "D"}})
    s.build_from_df(df, verbose=0)
    score = s.seq_dependent_validate(seq_train_from=dates[0], seq_train_to=dates[1599],
                                     seq_validate_from=dates[1600], seq_validate_to=dates[-1],
                                     model=small_xgb())
    assert 0.5 < score <= 1


@pytest.mark.parametrize("cls, kind, model_kw", [
    (CoresetTreeServiceDTR, "reg", {"n_estimators": 10, "n_jobs": 1}),
    (CoresetTreeServiceLG, "clf", {}),
    (CoresetTreeServiceLR, "reg", {}),
    (CoresetTreeServicePCA, None, {"n_components": 2}),
    (CoresetTreeServiceSVD, None, {"k": 2}),
])
def test_other_services_end_to_end(manager, tmp_path, cls, kind, model_kw):
    X, y = classification() if kind == "clf" else regression()
    if kind is None:
        y = None
    s = cls(optimized_for="training", chunk_size=600, coreset_size=150, coreset_params={"random_state": 0})
    s.build(X, y, verbose=0) if kind else s.build(X, verbose=0)
    m = s.fit(**model_kw)
    pred = np.asarray(s.predict(X[:100]))
    if kind == "reg":
        from sklearn.metrics import r2_score

        assert r2_score(y[:100], pred) > 0.8
    elif kind == "clf":
        assert (pred == y[:100]).mean() > 0.8
    else:
        assert pred.shape == (100, 2)
    d = s.save(tmp_path / "saved", name="svc", override=True)
    t = cls.load(d.parent, name="svc")
    assert np.allclose(np.asarray(t.predict(X[:100]), dtype=float), pred.astype(float))
    if kind == "clf":
        assert len(s.cross_validate()) >= 2


# ---------------------------------------------------------------------------
# Services without a tree

@pytest.mark.parametrize("name, kind, fit_kw", [
    ("CoresetServiceLG", "clf", {}),
    ("CoresetServiceDTC", "clf", {"n_estimators": 5, "n_jobs": 1}),
    ("CoresetServiceLR", "reg", {}),
    ("CoresetServicePCA", None, {"n_components": 2}),
    ("CoresetServiceSVD", None, {"k": 2}),
    ("CoresetServiceKMeans", None, {"n_clusters": 3, "random_state": 7}),
])
def test_non_tree_services(manager, tmp_path, name, kind, fit_kw):
    from velmora.services.coreset import algs

    cls = getattr(algs, name)
    X, y = classification(1500) if kind == "clf" else regression(1500)
    s = cls(coreset_size=200)
    assert s.is_supervised is (kind is not None)
    s.build(X, y) if kind else s.build(X)
    m = s.fit(**fit_kw)
    pred = np.asarray(s.predict(X[:50]))
    assert len(pred) == 50
    if name == "CoresetServiceKMeans":
        assert m.n_init == 1 and m.random_state == 7 and m.cluster_centers_.shape == (3, 4)
    d = s.save(tmp_path / "saved", name="svc", override=True)
    t = cls.load(d.parent, name="svc")
    assert np.allclose(np.asarray(t.predict(X[:50]), dtype=float), pred.astype(float))


def test_non_tree_class_weights_and_defaults(cwd, monkeypatch):
    from velmora.services.coreset import algs

    X, y = classification(1500)
    s = algs.CoresetServiceLG(coreset_size=300, coreset_params={"class_weight": {1: 2.0}})
    s.build(X, y)
    idx, w = s.get_coreset()
    idx2, w2 = s.get_coreset(inverse_class_weight=False)
    labels = s.coreset._decode_classes(s.coreset.y_encoded[idx])
    assert np.array_equal(idx, idx2)
    assert np.allclose(np.asarray(w2) / np.asarray(w), np.where(labels == 1, 2.0, 1.0))
    for n in ("is_xgb_installed", "is_lgb_installed", "is_catboost_installed"):
        monkeypatch.setattr(helpers, n, lambda: False)
    d = algs.CoresetServiceDTC()
    assert d.model_cls.__name__ == "GradientBoostingClassifier" and algs.CoresetServiceDTC.model_cls is None
    assert d.params["coreset_size"] == 0.05
    with pytest.raises(TypeError):
        algs.CoresetServiceDTC(0.1)


def test_kmeans_seeds_with_the_given_models_clusters(cwd):
    from sklearn.cluster import KMeans

    from velmora.services.coreset import algs

    X, _ = regression(900)
    s = algs.CoresetServiceKMeans(coreset_size=200)
    s.build(X)
    model = KMeans(n_clusters=4, n_init=1, random_state=0)
    fitted = s.fit(model=model)
    assert fitted is model and model.init.shape == (4, 4) and model.cluster_centers_.shape == (4, 4)
    with pytest.raises(TypeError):
        s.fit(n_clusters=2, n_init=3)


def test_sequence_column_without_granularity_is_a_clear_error(manager):
    X, y = classification(800)
    df = pd.DataFrame(X, columns=list("abcd")).assign(
        when=pd.date_range("2024-01-01", periods=800, freq="h"), label=y)
    s = CoresetTreeServiceDTC(optimized_for="training", chunk_size=400, coreset_size=50,
                              data_params={"target": {"name": "label"}, "seq_column": {"name": "when"}})
    with pytest.raises(ValueError, match="seq_column needs a granularity"):
        s.build_from_df(df, verbose=0)


def test_predict_on_target_encoded_categories(manager):
    # a column with many categories is target encoded; new rows are encoded
    # with the encodings learned at fit time, without a target
    rng = np.random.default_rng(3)
    n = 3000
    codes = rng.integers(0, 120, size=n)
    effect = rng.normal(size=120)
    x = rng.normal(size=n)
    y = (effect[codes] + x + 0.3 * rng.normal(size=n) > 0.5).astype(int)
    df = pd.DataFrame({"x": x, "cat": pd.Categorical([f"c{c}" for c in codes])})
    s = CoresetTreeServiceDTC(optimized_for="training", chunk_size=750, coreset_size=200,
                              coreset_params={"random_state": 0})
    s.build_from_df(df.iloc[:2400], pd.Series(y[:2400], name="label"), verbose=0)
    s.fit(n_estimators=20, max_depth=3, n_jobs=1)
    assert s.preprocessing_info["te_cat_features_idxs"]
    p = s.predict_proba(df.iloc[2400:])
    assert p.shape == (600, 2)
    from sklearn.metrics import roc_auc_score

    assert roc_auc_score(y[2400:], p[:, 1]) > 0.75


def test_target_encoder_without_target_needs_given_encodings():
    from velmora.core.sklearn_extra import TargetEncoder

    with pytest.raises(ValueError, match="needs the target y"):
        TargetEncoder().fit_transform(np.array([[0.0], [1.0]]))


def test_plot_draws_the_tree_and_reports_a_missing_graphviz(manager, tmp_path, monkeypatch, capsys):
    import matplotlib

    matplotlib.use("Agg", force=True)
    X, y = classification(1200)
    s = CoresetTreeServiceLG(optimized_for="training", chunk_size=300, coreset_size=60)
    s.build(X, y, verbose=0)
    out = s.plot(tmp_path, "tree")
    assert out == tmp_path / "tree.png" and out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # Without the Graphviz program the reason goes to standard error.
    monkeypatch.setenv("PATH", str(tmp_path))
    assert s.plot(tmp_path, "again") is None
    err = capsys.readouterr().err
    assert err.startswith("Plotting failed: ") and "HINT" in err

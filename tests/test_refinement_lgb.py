"""Leaf refinement of LightGBM boosters, checked on real boosters against a
plain numpy computation of the same refinement step."""
import lightgbm as lgb
import numpy as np
import pytest

from refinement_reference import class_leaf_values, log_loss_gradients, soft_threshold
from refinement_reference import data as _data
from velmora.core.training.refinement import lgb as rl


def _model(kind, rounds=4, **params):
    X, y, _ = _data(300, 0, kind)
    cls = lgb.LGBMRegressor if kind == "reg" else lgb.LGBMClassifier
    p = dict(n_estimators=rounds, num_leaves=6, min_child_samples=5, n_jobs=1, verbose=-1)
    p.update(params)
    return cls(**p).fit(X, y)


def _leaf_values(booster, tree_id):
    """Leaf index -> leaf value, from the booster's JSON dump."""
    out = {}

    def walk(node):
        if "leaf_index" in node:
            out[node["leaf_index"]] = node["leaf_value"]
        elif "leaf_value" in node and "split_index" not in node:
            out[0] = node["leaf_value"]
        else:
            walk(node["left_child"])
            walk(node["right_child"])

    walk(booster.dump_model()["tree_info"][tree_id]["tree_structure"])
    return np.array([out[k] for k in range(len(out))])


def _hyper(booster):
    p = booster.params
    return p["learning_rate"], p["reg_lambda"], p["reg_alpha"]


def _ref_regression(booster, X, y, w, i):
    lr, lam, alpha = _hyper(booster)
    vals = _leaf_values(booster, i)
    leaf = booster.predict(X, start_iteration=i, num_iteration=1, pred_leaf=True).reshape(len(y), -1)[:, 0]
    r = y if i == 0 else y - booster.predict(X, start_iteration=0, num_iteration=i)
    for t in range(len(vals)):
        idx = np.where(leaf == t)[0]
        if len(idx) == 0:
            continue
        r_ = r[idx]
        ok = np.isfinite(r_)
        r_ = r_[ok]
        if len(r_) == 0:
            vals[t] = 0.0
            continue
        s = np.sum(r_ * w[idx][ok]) if w is not None else np.sum(r_)
        s = soft_threshold(s, alpha)
        vals[t] = s / (len(r_) + lam) * lr
    return [vals]


def _ref_classification(booster, X, y, i):
    lr, lam, alpha = _hyper(booster)
    K = len(booster.dump_model(start_iteration=i, num_iteration=1)["tree_info"])
    lp = booster.predict(X, start_iteration=i, num_iteration=1, pred_leaf=True).reshape(len(y), -1)
    p = None if i == 0 else booster.predict(X, start_iteration=0, num_iteration=i).reshape(len(y), -1)
    grad, hess = log_loss_gradients(y, K, p)
    out = []
    for t in range(K):
        vals = _leaf_values(booster, i * K + t)
        out.append(class_leaf_values(vals, range(len(vals)), lp[:, t], grad[:, t], hess[:, t],
                                     alpha, lam, lr))
    return out


def _check_predicts_its_leaves(booster, X):
    raw = booster.predict(X, raw_score=True).reshape(len(X), -1)
    leaves = booster.predict(X, pred_leaf=True).reshape(len(X), -1)
    K = raw.shape[1]
    total = np.zeros_like(raw)
    for tree in range(leaves.shape[1]):
        total[:, tree % K] += _leaf_values(booster, tree)[leaves[:, tree]]
    np.testing.assert_allclose(raw, total, rtol=1e-9, atol=1e-9)


# ---------------------------------------------------------------------------
# Refinement of one iteration.

@pytest.mark.parametrize(
    "kind, it, params, weighted, narrow",
    [
        ("reg", 0, {}, True, False),  # iteration 0 fits the leaves to y itself
        ("reg", 2, {"reg_alpha": 0.5, "reg_lambda": 1.0}, True, False),
        ("reg", None, {"reg_alpha": 3.0}, False, True),  # unreached leaves keep their value
        ("bin", 0, {"reg_lambda": 1.0}, None, False),  # iteration 0 starts from p = 0.5
        ("bin", 2, {"reg_alpha": 0.3, "reg_lambda": 1.0}, None, False),
        ("bin", None, {}, None, True),  # lambda 0: unreached leaves keep their value
        ("multi", 0, {"reg_lambda": 1.0}, None, False),  # iteration 0 starts from 1 / K
        ("multi", 3, {"reg_alpha": 0.2, "reg_lambda": 2.0}, None, True),  # -alpha/lambda*lr
    ],
)
def test_refine_matches_numpy(kind, it, params, weighted, narrow):
    model = _model(kind, **params)
    booster = model.booster_
    X, y, w = _data(900, 5, kind)
    if narrow:
        keep = X[:, 0] > 0.7
        X, y, w = X[keep], y[keep], w[keep]
        if kind == "multi":
            y[:5] = 2
    i = 3 if it is None else it
    K = 3 if kind == "multi" else 1
    before = [_leaf_values(booster, t) for t in range(4 * K)]
    if kind == "reg":
        expected = _ref_regression(booster, X, y, w if weighted else None, i)
        rl.refine_iteration(booster, X, y, w if weighted else None, current_iteration=it)
    else:
        expected = _ref_classification(booster, X, y, i)
        # weights are accepted and play no part
        rl.refine_iteration_clf(booster, X, y, weights=w, current_iteration=it)
    assert not np.allclose(expected[0], before[i * K])
    for t in range(4 * K):
        got = _leaf_values(booster, t)
        if i * K <= t < (i + 1) * K:
            np.testing.assert_allclose(got, expected[t - i * K], rtol=1e-9, atol=1e-12)
        else:
            np.testing.assert_array_equal(got, before[t])
    if narrow and kind == "reg":
        assert np.any(_leaf_values(booster, i) == before[i])
    _check_predicts_its_leaves(booster, X)


def test_regression_non_finite_residuals():
    booster = _model("reg", rounds=2, num_leaves=2).booster_
    X, y, w = _data(500, 3, "reg")
    leaf = booster.predict(X, start_iteration=1, num_iteration=1, pred_leaf=True).ravel()
    y = y.copy()
    y[leaf == 0] = np.where(np.arange((leaf == 0).sum()) % 2, np.nan, -np.inf)
    y[np.where(leaf == 1)[0][:4]] = np.inf
    expected = _ref_regression(booster, X, y, w, 1)
    rl.refine_iteration(booster, X, y, w, 1)
    got = _leaf_values(booster, 1)
    np.testing.assert_allclose(got, expected[0], rtol=1e-9)
    assert got[0] == 0.0 and got[1] != 0.0


def test_refined_booster_survives_save_and_load():
    model = _model("multi", reg_lambda=1.0)
    booster = model.booster_
    X, y, _ = _data(600, 8, "multi")
    for i in range(4):
        rl.refine_iteration_clf(booster, X, y, current_iteration=i)
    pred = booster.predict(X, raw_score=True)
    loaded = lgb.Booster(model_str=booster.model_to_string())
    np.testing.assert_allclose(loaded.predict(X, raw_score=True), pred, rtol=1e-12)
    for t in range(12):
        np.testing.assert_allclose(_leaf_values(loaded, t), _leaf_values(booster, t), rtol=1e-12)
    # The estimator predicts with the refined booster too.
    np.testing.assert_allclose(model.predict_proba(X), loaded.predict(X), rtol=1e-12)
    _check_predicts_its_leaves(loaded, X)


def test_missing_hyperparameters_raise_before_any_write():
    X, y, _ = _data(200, 0, "reg")
    booster = lgb.train({"num_leaves": 4, "verbose": -1, "num_threads": 1, "lambda_l2": 1.0},
                        lgb.Dataset(X, y), 2)
    text = booster.model_to_string()
    for fn in (rl.refine_iteration, rl.refine_iteration_clf):
        with pytest.raises(KeyError):
            fn(booster, X, y)
    assert booster.model_to_string() == text


@pytest.mark.parametrize("fn", [rl.refine_iteration, rl.refine_iteration_clf])
def test_argument_types(fn):
    booster = _model("bin").booster_
    X, y, _ = _data(10, 0, "bin")
    for bad in (np.int64(1), True, 1.0):
        with pytest.raises(TypeError, match=r"Argument 'current_iteration' has incorrect type "
                                            r"\(expected int, got "):
            fn(booster, X, y, None, bad)
    with pytest.raises(TypeError):
        fn(booster, X)
    with pytest.raises(TypeError):
        fn(booster, X, y, None, 1, 2)


def test_multiclass_labels():
    booster = _model("multi").booster_
    X, y, _ = _data(400, 2, "multi")
    keep = y < 2  # the highest class absent: still one column per tree
    expected = _ref_classification(booster, X[keep], y[keep], 1)
    rl.refine_iteration_clf(booster, X[keep], y[keep].astype(float), current_iteration=1)
    for t in range(3):
        np.testing.assert_allclose(_leaf_values(booster, 3 + t), expected[t], rtol=1e-9)
    for bad in (np.full(len(y), 3), np.full(len(y), 0.5)):
        with pytest.raises(ValueError, match="class codes"):
            rl.refine_iteration_clf(booster, X, bad, current_iteration=1)


# ---------------------------------------------------------------------------
# Writing leaves.

def test_native_leaf_write():
    booster = _model("reg").booster_
    X, _, _ = _data(50, 1, "reg")
    assert rl.lgb_set_leaf_output(booster, 2, 1, 0.75) is booster
    assert _leaf_values(booster, 2)[1] == 0.75
    rl.lgb_set_leaf_output(booster, tree_id=3, leaf_id=0, value=np.float32(-1.5))
    assert _leaf_values(booster, 3)[0] == -1.5
    _check_predicts_its_leaves(booster, X)
    for bad in (True, np.int64(1)):
        with pytest.raises(TypeError, match="Argument 'tree_id' has incorrect type"):
            rl.lgb_set_leaf_output(booster, bad, 0, 1.0)
        with pytest.raises(TypeError, match="Argument 'leaf_id' has incorrect type"):
            rl.lgb_set_leaf_output(booster, 0, bad, 1.0)
    with pytest.raises(lgb.basic.LightGBMError):
        rl.lgb_set_leaf_output(booster, 99, 0, 1.0)
    with pytest.raises(OverflowError):  # would wrap onto tree 0 as a native int
        rl.lgb_set_leaf_output(booster, 2**32, 0, 1.0)


@pytest.mark.parametrize("version, native", [("3.3.5", True), ("3.4.0", True),
                                             ("4.0.0", False), ("10.0.0", False)])
def test_writer_follows_the_installed_version(monkeypatch, version, native):
    X, y, w = _data(400, 4, "reg")
    ref = _model("reg").booster_
    rl.refine_iteration(ref, X, y, w, 1)
    booster = _model("reg").booster_
    used = []
    real_native, real_method = rl.lgb_set_leaf_output, lgb.Booster.set_leaf_output
    monkeypatch.setattr(rl, "lgb_set_leaf_output",
                        lambda self, **kw: (used.append("native"), real_native(self, **kw))[1])
    monkeypatch.setattr(lgb.Booster, "set_leaf_output",
                        lambda self, **kw: (used.append("method"), real_method(self, **kw))[1])
    monkeypatch.setattr(lgb, "__version__", version)
    rl.refine_iteration(booster, X, y, w, 1)
    assert used and set(used) == {"native" if native else "method"}
    np.testing.assert_array_equal(_leaf_values(booster, 1), _leaf_values(ref, 1))


# ---------------------------------------------------------------------------
# The training callback.

@pytest.mark.parametrize("kind, steps, refined", [
    ("reg", 3, [0, 1, 2]),
    ("reg", "all", [0, 1, 2, 3, 4]),
    ("reg", 0, []),
    ("bin", 2, [0, 1]),
])
def test_callback_refines_the_first_iterations(monkeypatch, kind, steps, refined):
    X, y, _ = _data(300, 0, kind)
    Xr, yr, wr = _data(1000, 9, kind)
    name = "refine_iteration" if kind == "reg" else "refine_iteration_clf"
    calls, real = [], getattr(rl, name)

    def spy(booster, **kw):
        calls.append(kw["current_iteration"])
        ref = (_ref_regression(booster, Xr, yr, wr, kw["current_iteration"]) if kind == "reg"
               else _ref_classification(booster, Xr, yr, kw["current_iteration"]))
        real(booster, **kw)
        np.testing.assert_allclose(_leaf_values(booster, kw["current_iteration"]), ref[0],
                                   rtol=1e-9)

    monkeypatch.setattr(rl, name, spy)
    cb = rl.RefinementCallbackLGB(Xr, yr, sample_weight=wr, n_refinement_steps=steps,
                                  is_classification=kind != "reg")
    assert (cb.X is Xr, cb.y is yr, cb.weights is wr, cb.n_refinement_steps) == \
        (True, True, True, steps)
    cls = lgb.LGBMRegressor if kind == "reg" else lgb.LGBMClassifier
    model = cls(n_estimators=5, num_leaves=6, n_jobs=1, verbose=-1).fit(X, y, callbacks=[cb])
    assert model.booster_.current_iteration() == 5
    assert calls == refined
    _check_predicts_its_leaves(model.booster_, X)


def test_callback_defaults_and_bad_step_count():
    X, y, _ = _data(200, 0, "reg")
    cb = rl.RefinementCallbackLGB(X, y)
    assert (cb.weights, cb.n_refinement_steps, cb.is_classification) == (None, "all", False)
    assert type(cb).__bases__ == (object,)
    with pytest.raises(TypeError):
        lgb.LGBMRegressor(n_estimators=2, n_jobs=1, verbose=-1).fit(
            X, y, callbacks=[rl.RefinementCallbackLGB(X, y, n_refinement_steps="some")])


def test_predictions_keep_the_boosters_thread_count(monkeypatch):
    # A prediction without a thread count switches LightGBM to all cores for
    # the rest of the training call.
    booster = _model("bin", n_jobs=2).booster_
    X, y, _ = _data(100, 1, "bin")
    seen, real = [], lgb.Booster.predict
    monkeypatch.setattr(lgb.Booster, "predict",
                        lambda self, data, **kw: (seen.append(kw.get("num_threads")),
                                                  real(self, data, **kw))[1])
    rl.refine_iteration_clf(booster, X, y, current_iteration=2)
    rl.refine_iteration(booster, X, y.astype(float), current_iteration=2)
    assert seen == [2, 2, 2, 2]

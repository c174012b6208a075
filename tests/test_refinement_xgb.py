"""Leaf refinement of XGBoost boosters, checked on real boosters against a
plain numpy computation of the same refinement step."""
import datetime
import json

import numpy as np
import pytest
import xgboost as xgb
from scipy.special import softmax

from refinement_reference import class_leaf_values, data, log_loss_gradients, soft_threshold
from velmora.core.training.refinement import xgb as rx


# ---------------------------------------------------------------------------
# Data, boosters and the numpy form of one refinement step.

def _data(n, seed, kind):
    return data(n, seed, kind, target_dtype=float)


def _booster(kind, rounds=4, seed=0, **params):
    X, y, _ = _data(150, seed, kind)
    p = {"max_depth": 3, "eta": 0.3, "nthread": 1}
    if kind == "bin":
        p["objective"] = "binary:logistic"
    elif kind == "multi":
        p.update(objective="multi:softprob", num_class=3)
    p.update(params)
    return xgb.train(p, xgb.DMatrix(X, label=y), rounds), p


def _trees(booster):
    return json.loads(booster.save_raw(raw_format="json"))["learner"]["gradient_booster"]["model"][
        "trees"]


def _leaves(tree):
    parents = tree["parents"]
    return [i for i in range(len(parents)) if i not in parents]


def _f32(v):
    return float(np.float32(v))


def _hyper(p):
    return _f32(p.get("eta", 0.3)), _f32(p.get("alpha", 0)), _f32(p.get("lambda", 1))


def _ref_regression(booster, d, it, lr, alpha, lam):
    """Expected split_conditions of the round's last tree after refinement."""
    y = d.get_label().astype(float)
    w = d.get_weight().astype(float)
    if len(w) == 0:
        w = np.ones(len(y))
    sub = booster[it]
    b_json = json.loads(sub.save_raw(raw_format="json"))
    tree = b_json["learner"]["gradient_booster"]["model"]["trees"][-1]
    leaf = sub.predict(d, pred_leaf=True).reshape(len(y), -1)[:, -1]
    if it == 0:
        base = _f32(b_json["learner"]["learner_model_param"]["base_score"].strip("[]"))
        r = y - base
    else:
        r = y - booster.predict(d, iteration_range=(0, it))
    sc = list(tree["split_conditions"])
    for t in _leaves(tree):
        idx = np.where(leaf == t)[0]
        if len(idx) == 0:
            continue
        r_, w_ = r[idx], w[idx]
        ok = np.isfinite(r_)
        r_, w_ = r_[ok], w_[ok]
        v = np.sum(r_ * w_)
        v = soft_threshold(v, alpha)
        if len(r_) + lam == 0:
            continue
        sc[t] = v / (len(r_) + lam) * lr
    return sc


def _ref_classification(booster, d, it, lr, alpha, lam):
    """Expected split_conditions of every tree of the round after refinement."""
    y = d.get_label().astype(int)
    sub = booster[it]
    trees = _trees(sub)
    T = len(trees)
    lp = sub.predict(d, pred_leaf=True, strict_shape=True)[:, 0, :, 0]
    if it == 0:
        p = None
    elif T > 1:
        p = softmax(booster[:it].predict(d, output_margin=True, strict_shape=True), axis=1)
    else:
        p = booster[:it].predict(d, strict_shape=True)
    grad, hess = log_loss_gradients(y, T, p)
    return [class_leaf_values(list(tree["split_conditions"]), _leaves(tree), lp[:, i], grad[:, i],
                              hess[:, i], alpha, lam, lr)
            for i, tree in enumerate(trees)]


def _close(a, b):
    np.testing.assert_allclose(np.asarray(a, float), np.asarray(b, float), rtol=2e-5, atol=2e-6)


# ---------------------------------------------------------------------------
# NpEncoder and the split-condition access.

@pytest.mark.parametrize(
    "value, text",
    [
        (np.bool_(True), "true"),
        (np.float32(0.5), "0.5"),
        (np.int64(7), "7"),
        (np.arange(3), "[0, 1, 2]"),
        (np.bytes_(b"ab"), '"b\'ab\'"'),
        (datetime.date(2024, 5, 1), '"2024-05-01"'),
        (datetime.datetime(2024, 5, 1, 8, 30), '"2024-05-01T08:30:00"'),
        (datetime.timedelta(hours=1), '"1:00:00"'),
    ],
)
def test_np_encoder_writes_numpy_and_dates(value, text):
    assert json.dumps(value, cls=rx.NpEncoder) == text


def test_np_encoder_refuses_unknown_values():
    assert issubclass(rx.NpEncoder, json.JSONEncoder)
    with pytest.raises(TypeError):
        json.dumps({1, 2}, cls=rx.NpEncoder)


def test_split_conditions_read_and_write_back():
    booster, _ = _booster("reg")
    X, _, _ = _data(50, 1, "reg")
    d = xgb.DMatrix(X)
    before = booster.predict(d)
    last = rx.get_split_conditions(booster, -1)
    assert last == _trees(booster)[-1]["split_conditions"]
    # Writing back the same values changes nothing.
    assert rx.set_split_conditions(last, booster, 3) is booster
    np.testing.assert_array_equal(booster.predict(d), before)

    # A float32 value comes back exactly; copy leaves the given booster alone.
    sc = rx.get_split_conditions(booster, 1)
    leaf = _leaves(_trees(booster)[1])[0]
    sc[leaf] = np.float32(0.123456789)
    new = rx.set_split_conditions(sc, booster, 1, copy=True)
    assert new is not booster and isinstance(new, xgb.Booster)
    assert np.float32(rx.get_split_conditions(new, 1)[leaf]) == np.float32(0.123456789)
    np.testing.assert_array_equal(booster.predict(d), before)
    rx.set_split_conditions(sc, booster=booster, tree_idx=1)
    assert rx.get_split_conditions(booster, 1) == rx.get_split_conditions(new, 1)


def test_split_conditions_errors_leave_the_booster_untouched():
    booster, _ = _booster("reg")
    raw = booster.save_raw(raw_format="json")
    sc = rx.get_split_conditions(booster, 0)
    for bad in (sc[:-1], sc + [0.0]):
        with pytest.raises(ValueError, match="Length of old split conditions must match"):
            rx.set_split_conditions(bad, booster, 0)
    with pytest.raises(IndexError):
        rx.set_split_conditions(sc, booster, 99)
    with pytest.raises(TypeError, match=r"Argument 'split_conditions' has incorrect type "
                                        r"\(expected list, got tuple\)"):
        rx.set_split_conditions(tuple(sc), booster, 0)
    for bad in (True, np.int64(0), None):
        with pytest.raises(TypeError, match="Argument 'tree_idx' has incorrect type"):
            rx.get_split_conditions(booster, bad)
    assert booster.save_raw(raw_format="json") == raw


# ---------------------------------------------------------------------------
# Regression rounds.

@pytest.mark.parametrize(
    "it, alpha, lam, weighted, narrow",
    [
        (0, 0.0, 1.0, True, False),     # round 0: labels minus the base score
        (2, 0.5, 1.0, True, False),     # later round, L1 step
        (None, 3.0, 0.0, False, False),  # last round; no weights; sums inside the L1 band
        (1, 0.0, 0.0, True, True),      # unreached leaves keep their value
    ],
)
def test_refine_iteration_matches_numpy(it, alpha, lam, weighted, narrow):
    booster, p = _booster("reg", alpha=alpha, **{"lambda": lam})
    X, y, w = _data(800, 5, "reg")
    if narrow:
        keep = X[:, 0] > 0.8
        X, y, w = X[keep], y[keep], w[keep]
    d = xgb.DMatrix(X, label=y, weight=w if weighted else None)
    r = 3 if it is None else it
    before = _trees(booster)
    expected = _ref_regression(booster, d, r, *_hyper(p))
    rx.refine_iteration(booster, d, current_iteration=it)
    after = _trees(booster)
    _close(after[r]["split_conditions"], expected)
    for k, tree in enumerate(before):
        leaves = set(_leaves(tree)) if k == r else set()
        for node, v in enumerate(tree["split_conditions"]):
            if node not in leaves:
                assert after[k]["split_conditions"][node] == v
    if narrow:  # some leaf was left as fitted
        assert any(after[r]["split_conditions"][t] == before[r]["split_conditions"][t]
                   for t in _leaves(before[r]))
    # Refining the same round again with the same data writes the same values.
    rx.refine_iteration(booster, d, r)
    assert _trees(booster)[r]["split_conditions"] == after[r]["split_conditions"]


def test_write_back_keeps_the_training_configuration():
    booster, _ = _booster("reg", alpha=0.4, max_depth=2, **{"lambda": 3.0})
    config = booster.save_config()
    X, y, w = _data(300, 3, "reg")
    rx.refine_iteration(booster, xgb.DMatrix(X, label=y, weight=w), 1)
    rx.set_split_conditions(rx.get_split_conditions(booster, 0), booster, 0)
    assert json.loads(booster.save_config()) == json.loads(config)
    copy = rx.set_split_conditions(rx.get_split_conditions(booster, 0), booster, 0, True)
    assert json.loads(copy.save_config()) == json.loads(config)


def test_refine_iteration_writes_the_last_tree_of_a_round():
    booster, p = _booster("reg", rounds=3, num_parallel_tree=2)
    X, y, w = _data(500, 3, "reg")
    d = xgb.DMatrix(X, label=y, weight=w)
    before = _trees(booster)
    expected = _ref_regression(booster, d, 1, *_hyper(p))
    rx.refine_iteration(booster, d, 1)
    after = _trees(booster)
    _close(after[3]["split_conditions"], expected)
    assert [t["split_conditions"] for i, t in enumerate(after) if i != 3] == \
        [t["split_conditions"] for i, t in enumerate(before) if i != 3]


@pytest.mark.parametrize("fn", [rx.refine_iteration, rx.refine_iteration_clf])
def test_current_iteration_must_be_an_int(fn):
    booster, _ = _booster("reg")
    d = xgb.DMatrix(np.zeros((3, 4)), label=np.zeros(3))
    for bad in (True, np.int64(1), 1.0):
        with pytest.raises(TypeError, match=r"Argument 'current_iteration' has incorrect type "
                                            r"\(expected int, got "):
            fn(booster, d, bad)
    with pytest.raises(TypeError):
        fn(booster)


def _old_style_config(save_config, updater_name):
    config = json.loads(save_config())
    gb = config["learner"]["gradient_booster"]
    gb["updater"] = {updater_name: {"train_param": gb.pop("tree_train_param")}}
    return json.dumps(config)


@pytest.mark.parametrize("fn, kind", [(rx.refine_iteration, "reg"),
                                      (rx.refine_iteration_clf, "multi")])
def test_hyperparameters_of_older_versions(monkeypatch, fn, kind):
    booster, _ = _booster(kind, alpha=0.2, **{"lambda": 2.0})
    X, y, w = _data(300, 2, kind)
    d = xgb.DMatrix(X, label=y, weight=w)
    modern, _ = _booster(kind, alpha=0.2, **{"lambda": 2.0})
    fn(modern, d, 2)
    real_config = booster.save_config
    for name in ("grow_colmaker", "grow_quantile_histmaker"):
        old, _ = _booster(kind, alpha=0.2, **{"lambda": 2.0})
        monkeypatch.setattr(old, "save_config",
                            lambda n=name: _old_style_config(real_config, n))
        monkeypatch.setattr(old, "load_config", lambda config: None)
        monkeypatch.setattr(xgb, "__version__", "1.7.6")
        fn(old, d, 2)
        monkeypatch.undo()
        assert _trees(old) == _trees(modern)

    raw = booster.save_raw(raw_format="json")
    real_config = booster.save_config
    monkeypatch.setattr(booster, "save_config", lambda: _old_style_config(real_config, "other"))
    monkeypatch.setattr(xgb, "__version__", "1.7.6")
    with pytest.raises(ValueError, match="Can't find hyperparameters"):
        fn(booster, d, 2)
    assert booster.save_raw(raw_format="json") == raw


def test_refinement_needs_xgboost_1_6(monkeypatch):
    booster, _ = _booster("reg")
    X, y, _ = _data(100, 2, "reg")
    raw = booster.save_raw(raw_format="json")
    real_config = booster.save_config
    monkeypatch.setattr(booster, "save_config",
                        lambda: _old_style_config(real_config, "grow_colmaker"))
    monkeypatch.setattr(xgb, "__version__", "1.5.2")
    with pytest.raises(ValueError, match="Refinement not supported on versions older than 1.6.0"):
        rx.refine_iteration(booster, xgb.DMatrix(X, label=y), 1)
    assert booster.save_raw(raw_format="json") == raw


# ---------------------------------------------------------------------------
# Classification rounds.

@pytest.mark.parametrize(
    "kind, it, alpha, lam, narrow",
    [
        ("bin", 0, 0.0, 1.0, False),   # round 0 starts from p = 0.5
        ("bin", 2, 0.3, 1.0, False),
        ("bin", None, 0.0, 0.0, True),  # unreached leaves with lambda 0 keep their value
        ("multi", 0, 0.0, 1.0, False),  # round 0 starts from 1 / K
        ("multi", 3, 0.2, 2.0, True),   # unreached leaves get -alpha / lambda * lr
    ],
)
def test_refine_iteration_clf_matches_numpy(kind, it, alpha, lam, narrow):
    booster, p = _booster(kind, alpha=alpha, base_score=0.3 if kind == "bin" else None,
                          **{"lambda": lam})
    X, y, w = _data(900, 11, kind)
    if narrow:
        keep = X[:, 0] > 0.6
        X, y, w = X[keep], y[keep], w[keep]
        if kind == "multi":  # the highest class stays present in some rows
            y[:5] = 2
    d = xgb.DMatrix(X, label=y, weight=w)
    r = 3 if it is None else it
    before = _trees(booster)
    T = 1 if kind == "bin" else 3
    expected = _ref_classification(booster, d, r, *_hyper(p))
    rx.refine_iteration_clf(booster, d, current_iteration=it)
    after = _trees(booster)
    for i in range(T):
        _close(after[r * T + i]["split_conditions"], expected[i])
    changed = {r * T + i for i in range(T)}
    for k in range(len(before)):
        if k not in changed:
            assert after[k] == before[k]
    # Row weights play no part.
    other, _ = _booster(kind, alpha=alpha, base_score=0.3 if kind == "bin" else None,
                        **{"lambda": lam})
    rx.refine_iteration_clf(other, xgb.DMatrix(X, label=y, weight=w[::-1]), r)
    assert _trees(other)[r * T]["split_conditions"] == after[r * T]["split_conditions"]


def test_refine_iteration_clf_labels_without_the_highest_class():
    booster, p = _booster("multi")
    X, y, _ = _data(600, 4, "multi")
    keep = y < 2
    d = xgb.DMatrix(X[keep], label=y[keep])
    expected = _ref_classification(booster, d, 1, *_hyper(p))
    rx.refine_iteration_clf(booster, d, 1)
    for i in range(3):
        _close(_trees(booster)[3 + i]["split_conditions"], expected[i])
    bad = xgb.DMatrix(X[:10], label=np.full(10, 3.0))
    with pytest.raises(ValueError, match="class codes 0 to 2"):
        rx.refine_iteration_clf(booster, bad, 1)


# ---------------------------------------------------------------------------
# The training callback.

def _spy(monkeypatch, name):
    calls = []
    real = getattr(rx, name)

    def spy(model, dmatrix, current_iteration=None):
        calls.append(current_iteration)
        return real(model, dmatrix, current_iteration=current_iteration)

    monkeypatch.setattr(rx, name, spy)
    return calls


@pytest.mark.parametrize("kind, steps, refined", [
    ("reg", 3, [0, 1, 2]),
    ("reg", "all", [0, 1, 2, 3, 4]),
    ("reg", 0, []),
    ("multi", 2, [0, 1]),
])
def test_callback_refines_the_first_rounds(monkeypatch, kind, steps, refined):
    X, y, _ = _data(200, 0, kind)
    Xr, yr, wr = _data(1000, 9, kind)
    dref = xgb.DMatrix(Xr, label=yr, weight=wr)
    params = {"max_depth": 2, "eta": 0.3, "nthread": 1, "alpha": 0.1}
    if kind == "multi":
        params.update(objective="multi:softprob", num_class=3)
    calls = _spy(monkeypatch, "refine_iteration_clf" if kind == "multi" else "refine_iteration")
    cb = rx.RefinementCallbackXGB(dref, params, n_refinement_steps=steps,
                                  is_classification=kind == "multi")
    assert isinstance(cb, xgb.callback.TrainingCallback)
    assert (cb.dmatrix, cb.model_params, cb.n_refinement_steps) == (dref, params, steps)
    booster = xgb.train(params, xgb.DMatrix(X, label=y), 5, callbacks=[cb])
    assert booster.num_boosted_rounds() == 5
    assert calls == refined
    # The fit's own configuration, restored after every refined round, keeps
    # later trees at their depth.
    assert all(len(t["parents"]) <= 7 for t in _trees(booster))
    # Each refined round holds the refinement computed on the rounds before it.
    monkeypatch.undo()
    T = 3 if kind == "multi" else 1
    for k in refined:
        if kind == "multi":
            expected = _ref_classification(booster, dref, k, *_hyper(params))
        else:
            expected = [_ref_regression(booster, dref, k, *_hyper(params))]
        for i in range(T):
            _close(_trees(booster)[k * T + i]["split_conditions"], expected[i])


def test_callback_with_an_estimator_and_a_bad_step_count():
    X, y, _ = _data(200, 0, "bin")
    Xr, yr, _ = _data(600, 9, "bin")
    dref = xgb.DMatrix(Xr, label=yr)
    params = {"max_depth": 2, "learning_rate": 0.3}
    cb = rx.RefinementCallbackXGB(dref, params, 2, True)
    assert cb.after_iteration is not None
    model = xgb.XGBClassifier(n_estimators=4, max_depth=2, learning_rate=0.3, n_jobs=1,
                              callbacks=[cb]).fit(X, y)
    booster = model.get_booster()
    for k in (0, 1):
        _close(_trees(booster)[k]["split_conditions"],
               _ref_classification(booster, dref, k, 0.3, 0.0, 1.0)[0])
    bad = rx.RefinementCallbackXGB(dref, params, n_refinement_steps="some")
    with pytest.raises(TypeError):
        xgb.train(params, xgb.DMatrix(X, label=y), 2, callbacks=[bad])

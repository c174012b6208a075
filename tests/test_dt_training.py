"""Decision-tree training on coresets: fit flags, the public training methods'
forwarding and argument checks, and the trainer's plain and resampling paths
with real boosting libraries."""
import inspect
import types

import numpy as np
import pytest

from velmora.services.coreset_tree import _plovenne as pl

TYPE_MSG = "Argument '{}' has incorrect type (expected {}, got {})"


class Base:
    def __init__(self):
        self.calls = []

    def _get_default_preprocessing_stage(self, preprocessing_stage, model):
        self.calls.append(("stage", preprocessing_stage, model))
        return preprocessing_stage or "auto"

    def _forward(self, name, kw):
        self.calls.append((name, kw))
        return name

    def fit(self, **kw):
        return self._forward("fit", kw)

    def grid_search(self, **kw):
        return self._forward("grid_search", kw)

    def cross_validate(self, **kw):
        return self._forward("cross_validate", kw)

    def holdout_validate(self, **kw):
        return self._forward("holdout_validate", kw)

    def seq_dependent_validate(self, **kw):
        return self._forward("seq_dependent_validate", kw)


class Service(pl.DTMixin, Base):
    pass


def test_module_and_signatures():
    assert pl.N_ESTIMATORS_DEFAULT == 100
    assert [c.__name__ for c in pl.DTMixin.__mro__[1:3]] == ["ResampleMixin", "RefinementMixin"]
    sig = inspect.signature(Service.grid_search)
    assert sig.parameters["error_score"].default is np.nan
    assert list(sig.parameters)[:3] == ["self", "param_grid", "level"]
    assert inspect.signature(Service.fit).parameters["level"].default == 0
    assert inspect.signature(Service.seq_dependent_validate).parameters[
        "preprocessing_stage"].default == "auto"


@pytest.mark.parametrize("enhancement, flags", [(0, (False, False)), (1, (False, True)),
                                                (2, (True, False)), (3, (True, True))])
def test_set_fit_params(enhancement, flags):
    s = Service()
    s.fit_params = {"other": 1}
    s._set_fit_params(enhancement=enhancement)
    assert (s.fit_params["resample"], s.fit_params["refine"]) == flags and s.fit_params["other"] == 1
    with pytest.raises(ValueError, match=r"^`enhancement` must be a value from \[0, 1, 2, 3\], found 4$"):
        s._set_fit_params(enhancement=4)
    assert (s.fit_params["resample"], s.fit_params["refine"]) == flags
    fresh = Service()
    fresh._set_fit_params()
    assert fresh.fit_params == {"resample": False, "refine": False}


def test_fit_forwards_without_enhancement():
    s = Service()
    assert s.fit(sparse_threshold=0, n_estimators=7) == "fit"
    assert s.calls[0] == ("stage", None, None)
    name, kw = s.calls[1]
    assert kw == {"level": 0, "seq_from": None, "seq_to": None, "model": None,
                  "preprocessing_stage": "auto", "sparse_threshold": 0.0, "n_estimators": 7}
    assert type(kw["sparse_threshold"]) is float
    s.grid_search({"a": [1]}, enhancement=3)
    assert s.fit_params == {"resample": True, "refine": True}
    assert "enhancement" not in s.calls[-1][1]
    s.holdout_validate()
    assert s.fit_params == {"resample": False, "refine": False}
    s.seq_dependent_validate()
    assert s.calls[-2] == ("stage", "auto", None)


@pytest.mark.parametrize("method, args, kwargs, message", [
    ("fit", (), {"level": None}, TYPE_MSG.format("level", "int", "NoneType")),
    ("fit", (), {"enhancement": True}, TYPE_MSG.format("enhancement", "int", "bool")),
    ("fit", (), {"enhancement": 2.0}, TYPE_MSG.format("enhancement", "int", "float")),
    ("fit", (), {"level": np.int64(0)}, TYPE_MSG.format("level", "int", "numpy.int64")),
    ("fit", (), {"sparse_threshold": "x"}, "must be real number"),
    ("grid_search", ({},), {"validation_method": None},
     TYPE_MSG.format("validation_method", "str", "NoneType")),
    ("grid_search", ({},), {"n_estimators": 3}, "unexpected keyword argument 'n_estimators'"),
    ("grid_search", (), {}, "missing 1 required positional argument: 'param_grid'"),
    ("cross_validate", (), {"verbose": None}, TYPE_MSG.format("verbose", "int", "NoneType")),
])
def test_bad_calls_change_nothing(method, args, kwargs, message):
    s = Service()
    s.fit_params = {"resample": True, "refine": True}
    with pytest.raises(TypeError) as e:
        getattr(s, method)(*args, **kwargs)
    assert message in str(e.value)
    assert s.calls == [] and s.fit_params == {"resample": True, "refine": True}
    with pytest.raises(ValueError, match="found 4"):
        s.fit(enhancement=4)
    assert s.calls == []
    s.cross_validate(level=None)
    assert s.calls[-1][1]["level"] is None


# ---------------------------------------------------------------------------
# The trainer.

def data(n=300, seed=0, classes=2):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    if classes:
        y = (X[:, 0] + 0.5 * X[:, 1] > 0).astype(int)
        if classes > 2:
            y = y + (X[:, 2] > 0.5)
    else:
        y = X[:, 0] * 2 + X[:, 1]
    return X, y, np.ones(n)


class Trainer(pl.DTMixin):
    def __init__(self, model_cls, flags=(False, False), rounds=None):
        self.model_cls = model_cls
        self.fit_params = {"resample": flags[0], "refine": flags[1]}
        self.resample_calls = []
        self.rounds = rounds

    def _get_resample_training_data(self, **kw):
        self.resample_calls.append(kw)
        return {"rounds": [data(100, seed=s + 1, classes=self.rounds) for s in range(kw["n_iter"])]}

    def _get_resample_iteration_data(self, d, i):
        self.resample_calls.append(("iter", i))
        return d["rounds"][i]


def n_trees(model):
    return model.get_booster().num_boosted_rounds()


def test_plain_fit_sets_hist_for_xgboost():
    from xgboost import XGBClassifier

    X, y, w = data()
    t = Trainer(XGBClassifier)
    m = t._fit_internal(X, y, w, n_estimators=3, n_jobs=1)
    assert isinstance(m, XGBClassifier) and m.get_params()["tree_method"] == "hist"
    m2 = t._fit_internal(X, y, w, n_estimators=3, tree_method="exact", n_jobs=1)
    assert m2.get_params()["tree_method"] == "exact"
    given = XGBClassifier(tree_method="approx", n_estimators=2, n_jobs=1)
    assert t._fit_internal(X, y, w, model=given) is given and given.tree_method == "hist"
    class D(dict):
        pass

    with pytest.raises(TypeError) as e:
        t._fit_internal(X, y, w, params=D())
    assert str(e.value) == TYPE_MSG.format("params", "dict", "D")
    with pytest.raises(TypeError, match="must be real number"):
        t._fit_internal(X, y, w, sparse_threshold=None)


@pytest.mark.parametrize("n_estimators, resampled, total", [(5, 5, 5), (12, 10, 12), (None, 10, 100)])
def test_resampling_rounds_grow_one_tree_each(n_estimators, resampled, total):
    from xgboost import XGBRegressor

    X, y, w = data(classes=0)
    t = Trainer(XGBRegressor, flags=(True, False), rounds=0)
    kw = {"n_jobs": 1} if n_estimators is None else {"n_estimators": n_estimators, "n_jobs": 1}
    m = t._fit_internal(X, y, w, params={"level": 2.0}, **kw)
    assert n_trees(m) == total
    assert m.n_estimators == (n_estimators or 100)
    first = t.resample_calls[0]
    assert first["n_iter"] == resampled and first["level"] == 2
    assert [c[1] for c in t.resample_calls[1:]] == list(range(resampled - 1))


def test_resampling_with_lightgbm_and_failed_round_restores_n_estimators():
    from lightgbm import LGBMClassifier

    X, y, w = data()
    t = Trainer(LGBMClassifier, flags=(True, False), rounds=2)
    m = t._fit_internal(X, y, w, n_estimators=4, verbose=-1, n_jobs=1)
    assert m.booster_.current_iteration() == 4 and m.n_estimators == 4

    class Broken(Trainer):
        def _get_resample_iteration_data(self, d, i):
            raise RuntimeError("no data")

    model = LGBMClassifier(n_estimators=6, verbose=-1, n_jobs=1)
    with pytest.raises(RuntimeError, match="no data"):
        Broken(LGBMClassifier, flags=(True, False), rounds=2)._fit_internal(X, y, w, model=model)
    assert model.n_estimators == 6


@pytest.mark.parametrize("model_cls_path, flags", [
    ("sklearn.tree.DecisionTreeClassifier", (True, True)),   # not in the library table
    ("sklearn.tree.DecisionTreeRegressor", (True, False)),   # resampling is for boosted models
])
def test_other_models_train_plainly(model_cls_path, flags):
    import importlib

    mod, name = model_cls_path.rsplit(".", 1)
    cls = getattr(importlib.import_module(mod), name)
    X, y, w = data()
    t = Trainer(cls, flags=flags)
    m = t._fit_internal(X, y, w, max_depth=2)
    assert isinstance(m, cls) and m.get_depth() <= 2 and t.resample_calls == []


@pytest.mark.parametrize("have, ok", [("1.5.2", False), ("1.6.0", True), ("1.10.0", True),
                                      ("2.0.3", True), ("3.2.0rc1", True)])
def test_library_version_gates(monkeypatch, have, ok):
    import xgboost

    monkeypatch.setattr(xgboost, "__version__", have)
    X, y, w = data(classes=0)
    t = Trainer(xgboost.XGBRegressor, flags=(False, True))
    calls = []
    t._get_refinement_data = lambda *a, **k: calls.append(1) or (X, y, w)
    if ok:
        pytest.importorskip("velmora.core.training.refinement.xgb")
    t.tree = types.SimpleNamespace(get_tree_sum_build_indexes=lambda: 300, coreset_size=30,
                                   _compose_coreset_size=lambda cs, n: cs)
    t._fit_internal(X, y, w, n_estimators=2, n_jobs=1)
    assert bool(calls) is ok


# ---------------------------------------------------------------------------
# Public calls of a real service: one record, one stage, the hooks' faces.

def recording_service(override_fit):
    from velmora.services.coreset_tree.dtc import CoresetTreeServiceDTC

    class Recording(CoresetTreeServiceDTC):
        def _get_default_preprocessing_stage(self, preprocessing_stage, model=None):
            self.seen.append(("stage", preprocessing_stage, model))
            return super()._get_default_preprocessing_stage(preprocessing_stage, model)

        def _fit_internal(self, X, y, weights, model=None, params=None, preprocessing_info=None,
                          sparse_threshold=0.01, **model_params):
            self.seen.append(("train", len(X), dict(params), sparse_threshold, model_params,
                              (self.fit_params["resample"], self.fit_params["refine"])))
            return super()._fit_internal(X, y, weights, model=model, params=params,
                                         preprocessing_info=preprocessing_info,
                                         sparse_threshold=sparse_threshold, **model_params)

    if override_fit:
        class Recording(Recording):  # noqa: F811
            def _fit(self, *args, **kwargs):
                self.seen.append(("frame", args, sorted(kwargs)))
                return super()._fit(*args, **kwargs)

    X, y, _ = data(600)
    s = Recording(optimized_for="training", chunk_size=200, coreset_size=40)
    s.build(X, y, verbose=0)
    return s


FRAME_KEYS = ["coreset_params", "level", "model", "model_params", "preprocessing_stage", "seq_from",
              "seq_to", "sparse_threshold"]


@pytest.mark.parametrize("override_fit", [False, True])
@pytest.mark.parametrize("name, args, kwargs, model_params, flags", [
    ("fit", (), {"sparse_threshold": 1}, [{"n_jobs": 1}], (False, False)),
    ("fit", (), {"enhancement": 3}, [{"n_jobs": 1}], (True, True)),
    ("holdout_validate", (), {"enhancement": 2}, [{"n_jobs": 1}], (True, False)),
    ("grid_search", ({"max_depth": [2]},), {"validation_method": "hold-out validation"},
     [{"max_depth": 2}] * 2, (False, False)),  # the fold, then the refit
])
def test_public_call_records_once_and_calls_overrides_as_before(
        manager, override_fit, name, args, kwargs, model_params, flags):
    from velmora import utils

    s = recording_service(override_fit)
    s.seen = []
    utils.clear_telemetry()
    getattr(s, name)(*args, n_jobs=1, **kwargs)
    calls = {k: (v["calls"], v["last_exception"]) for k, v in utils.get_telemetry_calls().items()}
    assert calls == {f"DTMixin.{name}": (1, None)}
    assert [e for e in s.seen if e[0] == "stage"] == [("stage", None, None)]
    train = [e for e in s.seen if e[0] == "train"]
    assert [e[4] for e in train] == model_params
    for _, n, params, st, _, seen_flags in train:
        assert n > 0 and params["preprocessing_stage"] == "auto"
        assert type(st) is float and st == kwargs.get("sparse_threshold", 0.01)
        assert seen_flags == flags
    frames = [e for e in s.seen if e[0] == "frame"]
    assert len(frames) == (override_fit and name in ("fit", "grid_search"))
    for _, a, keys in frames:
        assert a == () and keys == (FRAME_KEYS if name == "fit" else
                                    [k for k in FRAME_KEYS if k not in ("seq_from", "seq_to")])


@pytest.mark.parametrize("kwargs, message", [
    ({"level": None}, TYPE_MSG.format("level", "int", "NoneType")),
    ({"sparse_threshold": "x"}, "must be real number, not str"),
    ({"model": type}, "Argument 'model' has incorrect type (expected a model instance with fit and "
                      "set_params, got the class <class 'type'>)"),
])
def test_bad_argument_reported_once(manager, kwargs, message):
    from velmora import utils

    s = recording_service(False)
    s.seen = []
    utils.clear_telemetry()
    with pytest.raises(TypeError) as e:
        s.fit(**kwargs)
    assert str(e.value).count(message) == 1 and message in str(e.value)
    calls = {k: (v["calls"], v["last_exception"]) for k, v in utils.get_telemetry_calls().items()}
    assert calls == {"DTMixin.fit": (1, "TypeError")}
    assert [e[0] for e in s.seen] == ([] if "model" not in kwargs else ["stage"])

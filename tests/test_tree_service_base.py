"""The tree-service base on a stand-in tree (tests/service_tree_double.py) and the
real data managers: construction, the build roads and their parameters, the
build hook's trees, retrieval, training and prediction, saving and loading,
and forwarding to the trees."""
import json
import re
import sys
import types
import pathlib

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from service_tree_double import TreeDouble  # noqa: E402

from velmora.core.coreset.fenwarro import CoresetLG  # noqa: E402
from velmora.data.common import TargetField  # noqa: E402
from velmora.services import _bristane  # noqa: E402
from velmora.services.common import CoresetParamsLG  # noqa: E402
from velmora.services.coreset_tree import _base  # noqa: E402
from velmora.services.coreset_tree._base import CoresetTreeService  # noqa: E402


class Config:
    def __init__(self, values):
        self.values = values

    def get_param_str(self, name, section=None, default_value=None):
        return self.values.get(name, default_value)


@pytest.fixture(params=["hdf5", "sqlite"])
def wd(request, tmp_path, monkeypatch):
    values = {"default_data_manager": request.param}
    monkeypatch.setattr(_bristane, "VelmoraConfiguration", lambda: Config(values))
    monkeypatch.setattr(_base, "CoresetTree", TreeDouble)
    monkeypatch.chdir(tmp_path)
    TreeDouble.instances.clear()
    return tmp_path


class Service(CoresetTreeService):
    _is_supervised = True
    _is_classification = True
    _coreset_cls = CoresetLG
    _coreset_params_cls = CoresetParamsLG
    model_cls = LogisticRegression


def data(n=200, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    return X, (X[:, 0] > 0).astype(int)


def frame(n=200, seed=0):
    X, y = data(n, seed)
    colors = np.array(["red", "green", "blue"])[np.arange(n) % 3]
    df = pd.DataFrame({"a": X[:, 0], "b": X[:, 1], "color": colors})
    return df, pd.Series(y, name="label")


# ---------------------------------------------------------------------------
# Construction

def test_construction(wd):
    s = Service(optimized_for=["cleaning", "training", "cleaning"], coreset_params={"class_weight": {0: 2.0}},
                n_classes=2, n_instances=100, chunk_size={"training": 50, "cleaning": 20}, model_cls=LogisticRegression)
    assert s.optimized_for == ["training", "cleaning"] and s.trees == {} and s.tree is None
    recs = s.coreset_params
    assert set(recs) == {"training", "cleaning"} and recs["training"] is not recs["cleaning"]
    assert recs["training"].class_weight == {0: 2.0} and s.params["coreset_params"] is recs
    dp = s.data_manager.data_params
    assert dp.is_classification is True and dp.n_classes == 2 and dp.n_instances == 100
    assert s.user_set_model is True and "model_cls" in vars(s)
    per = Service(optimized_for="training", coreset_params={"training": {"fair": "f"}})
    assert per.coreset_params["training"].fair == "f"


@pytest.mark.parametrize("kw, error", [
    ({"n_instances": 1.0}, "Argument 'n_instances' has incorrect type"),
    ({"n_classes": True}, "Argument 'n_classes' has incorrect type"),
    ({"chunk_size": 1.5}, "Argument 'chunk_size' has incorrect type"),
    ({"node_train_function_params": []}, "Argument 'node_train_function_params'"),
    ({"chunk_sample_ratio": 1}, "Argument 'chunk_sample_ratio' has incorrect type"),
    ({"chunk_sample_ratio": 1.5}, "chunk_sample_ratio must be between 0 and 1"),
    ({"optimized_for": "nothing"},
     r"^optimized_for must be one of \('training', 'cleaning'\), got nothing$"),
    ({"unknown": 1}, "unexpected keyword argument 'unknown'"),
])
def test_construction_errors(wd, kw, error):
    kw = {"optimized_for": "training", **kw}
    with pytest.raises((TypeError, ValueError), match=error):
        Service(**kw)


# ---------------------------------------------------------------------------
# Builds

def test_array_builds_and_rebuild(wd):
    X, y = data()
    s = Service(optimized_for=["training", "cleaning"], chunk_size=50, coreset_size=10, chunk_sample_ratio=0.2)
    assert s.build(X, y, n_jobs=1) is s
    first_db = s.data_manager.schema.db_file
    train, clean = s.trees["training"], s.trees["cleaning"]
    assert train.kw["is_multitree"] is False and clean.kw["is_multitree"] is True
    assert train.kw["save_all"] is True and clean.kw["save_all"] is False and train.kw["num_cores"] == 1 and train.kw["coreset_size"] == 10
    assert train.kw["coreset_params"] == CoresetParamsLG().to_dict()
    assert clean.calls == [("build",), ("dataset", 200)]  # the kept datasets, not a second read
    leaf = train.tree[0][0]
    assert len(leaf.random_sample_indexes) == 40 and np.all(np.diff(leaf.random_sample_indexes) > 0)

    s.partial_build(X[:20], y[:20])
    assert [c[0] for c in train.calls][-2:] == ["partial_build", "dataset"] and s.trees["training"] is train
    assert len(s.data_manager.get_by_index(np.arange(220)).ind) == 220  # index values go on

    s.build(X[:30], y[:30])  # starts over on a new storage
    assert s.trees["training"] is not train and s.data_manager.schema.db_file != first_db
    assert len(s.data_manager.get_by_index(np.arange(220)).ind) == 30
    with pytest.raises(TypeError, match="Argument 'verbose' has incorrect type"):
        s.build(X, y, verbose=None)
    with pytest.raises(TypeError, match="Argument 'n_jobs' has incorrect type"):
        s.build(X, y, n_jobs=1.0)


def test_partial_build_without_tree_is_a_first_build(wd):
    X, y = data()
    s = Service(optimized_for="training")
    s.partial_build(X, y)
    assert s.trees["training"].calls[0] == ("build",)


def test_frame_file_and_tensor_builds(wd, monkeypatch):
    df, t = frame()
    s = Service(optimized_for="training")
    s.build_from_df(df, t, copy=True)
    assert s.trees["training"].calls[-1] == ("dataset", 200)
    s.partial_build_from_df([df.iloc[:10]], [t.iloc[:10]])
    assert s.trees["training"].calls[-2:] == [("partial_build",), ("dataset", 10)]

    (wd / "x").mkdir()
    (wd / "y").mkdir()
    for i in range(2):
        df.iloc[i * 100:(i + 1) * 100].to_csv(wd / "x" / f"{i}.csv", index=False)
        t.iloc[i * 100:(i + 1) * 100].to_frame().to_csv(wd / "y" / f"{i}.csv", index=False)
    f = Service(optimized_for="training", n_instances=200)
    f.build_from_file(wd / "x", wd / "y")
    assert f.trees["training"].calls == [("build",), ("dataset", 100), ("dataset", 100)]
    assert f.data_manager.n_jobs == 1

    seen = {}
    real = Service._build_from_df

    def spy(self, *a, **kw):
        seen.update(kw)
        return real(self, *a, **kw)

    monkeypatch.setattr(Service, "_build_from_df", spy)
    table = np.column_stack([df[["a", "b"]].to_numpy(), t.to_numpy()])
    ts = Service(optimized_for="training", data_params={"target": TargetField(2)})
    ts.build_from_tensor(table)
    assert "partial" not in seen and ts.trees["training"].calls[-1] == ("dataset", 200)
    ts.partial_build_from_tensor(table[:5])
    assert seen["partial"] is True
    stand_in = types.ModuleType("tensorflow_datasets")
    stand_in.as_dataframe = lambda ds, info: pd.DataFrame(ds, columns=info)
    monkeypatch.setitem(sys.modules, "tensorflow_datasets", stand_in)
    tf = Service(optimized_for="training", data_params={"target": TargetField("y")})
    tf.build_from_tensorflow_dataset((table, ["a", "b", "y"]))
    assert seen["partial"] is False and tf.trees["training"].calls[-1] == ("dataset", 200)


def test_parallel_threshold(wd, monkeypatch):
    import velmora.data.manager as manager
    X, y = data()
    monkeypatch.setattr(manager, "get_min_data_cells_for_parallel_build", lambda: 600)
    s = Service(optimized_for="training", n_instances=200)
    waited = []
    monkeypatch.setattr(_base, "ThreadPoolManager", lambda: types.SimpleNamespace(wait=lambda: waited.append(1)))
    s.build(X, y)
    assert s.data_manager.n_jobs >= 1 and s.trees["training"].kw["num_cores"] == s.data_manager.n_jobs
    assert waited == ([1] if s.data_manager.n_jobs > 1 else [])


# ---------------------------------------------------------------------------
# Retrieval, training and prediction

def test_requires_tree_and_upper_bound(wd):
    s = Service(optimized_for="training", coreset_size=7)
    with pytest.raises(ValueError, match="The coreset tree is empty: build the service first"):
        s.get_coreset()
    with pytest.raises(ValueError, match="The coreset tree is empty"):
        s.fit()
    X, y = data()
    s.build(X, y)
    assert s._get_level_specific_n_samples_upper_bound(2) == 28
    s.tree.coreset_size, s.tree.chunk_size = 0.1, 50
    assert s._get_level_specific_n_samples_upper_bound(1) == 10
    assert s._get_default_preprocessing_stage(None, None) == "auto"


def test_coreset_stages_fit_and_predict_on_user_rows(wd):
    df, t = frame()
    s = Service(optimized_for="training")
    s.build_from_df(df, t)
    user = s.get_coreset()
    assert set(user) == {"ind", "X", "y", "w", "n_represents", "features_out", "props"}
    assert sorted(set(user["X"][:, 2])) == ["blue", "green", "red"]
    auto = s.get_coreset(preprocessing_stage="auto", as_df=True, with_index=True)
    assert auto["X"].shape[1] == 1 + 2 + 3 and auto["X"].columns[0] == s.data_manager.index_col
    assert any("red" in c for c in auto["features_out"])
    with pytest.raises(ValueError, match="preprocessing_stage must be one of"):
        s.get_coreset(preprocessing_stage="raw")
    with pytest.raises(TypeError, match="Argument 'level' has incorrect type"):
        s.get_coreset(level=np.int64(0))

    model = s.fit(C=0.5)
    assert model is s.model and model.C == 0.5
    assert s.trees["training"].calls[-1] == ("get_coreset", 0, True, "fit")
    assert s.preprocessing_info["ohe_cat_features_idxs"] == [2]
    before = df.copy()
    pred = s.predict(df)
    pd.testing.assert_frame_equal(df, before)  # the caller's rows are not changed
    assert pred.shape == (200,) and (pred == t.to_numpy()).mean() > 0.9
    assert s.predict_proba(df.iloc[:4]).shape == (4, 2)
    # an unseen category goes to the pooled column instead of failing
    odd = df.iloc[:3].assign(color=["purple", "red", "blue"])
    assert s.predict(odd).shape == (3,)


def test_cleaning_samples(wd):
    X, y = data()
    s = Service(optimized_for="training")
    s.build(X, y)
    with pytest.warns(UserWarning, match="not optimized for cleaning"):
        res = s.get_cleaning_samples(size=5, class_size={"1": "all"})
    call = s.trees["training"].calls[-1][1]
    assert call["sample_all"] == [1] and call["class_size"] is None and call["size"] == 5
    assert set(res) == {"idx", "X", "y", "props", "importance"} and len(res["idx"]) == 5
    with pytest.raises(TypeError, match="Argument 'size' has incorrect type"):
        s.get_cleaning_samples(size=5.0)


# ---------------------------------------------------------------------------
# Save, load, forwarding

def test_save_and_load(wd):
    df, t = frame()
    s = Service(optimized_for=["training", "cleaning"], chunk_size=100, coreset_size=10,
                node_train_function=np.mean, chunk_by=lambda row: 0)
    s.build_from_df(df, t)
    s.fit()
    with pytest.warns(UserWarning, match="chunk_by cannot be saved"):
        d = s.save(wd / "saves", override=True)
    names = {p.name for p in d.iterdir()}
    assert {"service_params.json", "model.pickle", "tree_training.json", "tree_cleaning.json",
            "preprocessing_info.json"} <= names
    stored = json.loads((d / "service_params.json").read_text())["class_params"]
    assert stored["optimized_for"] == ["training", "cleaning"] and "chunk_by" not in stored
    assert stored["node_train_function"]["qualname"] == "mean" and "model_cls" not in stored
    assert set(stored["coreset_params"]) == {"training", "cleaning"}

    t2 = Service.load(wd / "saves")
    assert t2.node_train_function is np.mean and set(t2.trees) == {"training", "cleaning"}
    assert t2.trees["training"].kw["chunk_size"] == 100 and t2.trees["cleaning"].kw["is_multitree"] is True
    assert np.array_equal(t2.predict(df), s.predict(df))
    assert t2.preprocessing_info["ohe_cat_features_idxs"] == [2]
    t2.partial_build_from_df(df.iloc[:10], t.iloc[:10])
    assert t2.trees["training"].calls[-2:] == [("partial_build",), ("dataset", 10)]


def test_forwarding(wd):
    X, y = data()
    s = Service(optimized_for=["training", "cleaning"])
    with pytest.raises(ValueError, match="The coreset tree is empty"):
        s.remove_samples([1])
    s.build(X, y)
    s.remove_samples([1, 2])
    assert all(t.calls[-1] == ("remove_samples", [1, 2]) for t in s.trees.values())
    assert s.is_dirty() is False


# ---------------------------------------------------------------------------
# Validation and tuning data

@pytest.fixture
def four_leaves(wd):
    df, t = frame(400)
    s = Service(optimized_for="training")
    s.build_from_df([df.iloc[i * 100:(i + 1) * 100] for i in range(4)],
                    [t.iloc[i * 100:(i + 1) * 100] for i in range(4)])
    return s, df, t


def test_validation_methods(four_leaves):
    s, df, t = four_leaves
    scores, models = s.cross_validate(return_model=True, C=0.5)
    assert len(scores) == 4 and all(0.8 < v <= 1 for v in scores) and models[0].C == 0.5
    assert s.model is None  # validation never replaces the recorded model
    score = s.holdout_validate(validation_size=0.25, scoring="accuracy")
    assert 0.8 < score <= 1
    with pytest.raises(ValueError, match="seq-dependent validation requires data_params.seq_column"):
        s.seq_dependent_validate()


def test_grid_search(four_leaves):
    s, df, t = four_leaves
    best, table, model = s.grid_search({"C": [0.01, 1.0]})
    assert list(table.columns) == ["params", "fold_0", "fold_1", "fold_2", "fold_3", "mean_score"]
    assert best == table.loc[table["mean_score"].idxmax(), "params"] and model is s.model
    assert model.C == best["C"]
    with pytest.warns(Warning, match="Fitting failed"):
        best, table = s.grid_search({"C": [1.0, -1.0]}, refit=False, error_score=-5.0, n_jobs=2)
    assert table["mean_score"].tolist()[1] == -5.0 and best == {"C": 1.0}
    with pytest.raises(ValueError):
        s.grid_search({"C": [-1.0]}, error_score="raise")
    with pytest.raises(ValueError, match="validation_method must be one of"):
        s.grid_search({"C": [1.0]}, validation_method="other")


def test_tuning_data(four_leaves):
    s, df, t = four_leaves
    res = s.get_hyperparameter_tuning_data(preprocessing_stage="auto", as_df=False)
    assert set(res) == {"ind", "X", "y", "w", "splitter", "model_params"}
    folds = list(res["splitter"])
    assert len(folds) == 4 and len(res["ind"]) == res["X"].shape[0] == len(res["y"])
    assert sum(len(v) for _, v in folds) == 400
    for tr, va in folds:
        assert len(np.intersect1d(res["ind"][tr], res["ind"][va])) == 0
    assert res["model_params"] == {}
    hold = s.get_hyperparameter_tuning_data(validation_method="hold-out validation")
    (tr, va), = list(hold["splitter"])
    assert len(va) == 80 and isinstance(hold["X"], pd.DataFrame)

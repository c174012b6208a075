"""The tree-service mixins end to end through a classification service on the
SQLite and HDF5 managers: the build family, coresets, cleaning samples, tuning
data, resampling and refinement data, and estimators."""
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

from velmora.services.coreset_tree.dtc import CoresetTreeServiceDTC


# `manager` (conftest.py): each default data manager in turn, in a fresh directory.


def frame(n=2400, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    color = np.array(["red", "green", "blue", "black"])[rng.integers(0, 4, size=n)]
    score = X[:, 0] + (color == "red") - 0.5 * X[:, 1] + 0.3 * rng.normal(size=n)
    y = np.where(score > 0.6, "yes", "no")
    df = pd.DataFrame({"a": X[:, 0], "b": X[:, 1], "c": X[:, 2], "color": color})
    return df, pd.Series(y, name="label")


def service(**kw):
    params = dict(optimized_for=["training", "cleaning"], chunk_size=400, coreset_size=80,
                  chunk_sample_ratio=0.25)
    params.update(kw)
    return CoresetTreeServiceDTC(**params)


def test_build_family_and_retrieval(manager, tmp_path):
    df, y = frame()
    s = service(coreset_params={"class_weight": {"yes": 2.0}})
    assert s.build_from_df(df.iloc[:1600], y.iloc[:1600], verbose=0) is s
    s.partial_build_from_df(df.iloc[1600:2000], y.iloc[1600:2000], verbose=0)
    s.partial_build(df.iloc[2000:].to_numpy(), y.iloc[2000:].to_numpy(), verbose=0)
    total = sum(s.tree.get_tree_sum_build_indexes(level=s.get_max_level()) for _ in [0])
    assert total > 0
    user = s.get_coreset(level=0)
    assert set(np.unique(user["y"])) <= {"yes", "no"} and user["features_out"] is None
    assert set(pd.unique(pd.Series(np.asarray(user["X"])[:, 3]))) <= {"red", "green", "blue", "black"}
    auto = s.get_coreset(level=1, preprocessing_stage="auto", as_df=True, with_index=True)
    assert isinstance(auto["X"], pd.DataFrame) and auto["features_out"]
    assert len(auto["ind"]) == len(auto["X"]) == len(auto["w"])
    # class weights are divided out by default and kept on request
    raw = s.get_coreset(level=1, inverse_class_weight=False)
    inv = s.get_coreset(level=1)
    order = np.argsort(raw["ind"])
    yes = np.asarray(raw["y"])[order] == "yes"
    ratio = np.asarray(raw["w"])[order] / np.asarray(inv["w"])[np.argsort(inv["ind"])]
    assert np.allclose(ratio[yes], 2.0) and np.allclose(ratio[~yes], 1.0)
    sparse = s.get_coreset(preprocessing_stage="auto", sparse_threshold=1.0)
    assert sp.issparse(sparse["X"])

    cleaning = s.get_cleaning_samples(size=12, class_size={"yes": 5})
    labels = np.asarray(cleaning["y"])
    assert len(cleaning["idx"]) == 12 and (labels == "yes").sum() >= 5
    again = s.get_cleaning_samples(size=12)
    assert not set(np.asarray(again["idx"]).tolist()) & set(np.asarray(cleaning["idx"]).tolist())
    with pytest.warns(DeprecationWarning):
        s.get_important_samples(size=3)


@pytest.mark.parametrize("method", ["cross validation", "hold-out validation"])
def test_tuning_data_works_with_grid_search_cv(manager, method):
    from sklearn.linear_model import LogisticRegression
    from sklearn.model_selection import GridSearchCV

    df, y = frame()
    s = service(optimized_for="training")
    s.build_from_df(df, y, verbose=0)
    data = s.get_hyperparameter_tuning_data(validation_method=method, preprocessing_stage="auto")
    assert set(data) == {"ind", "X", "y", "w", "splitter", "model_params"}
    assert len(data["X"]) == len(data["y"]) == len(data["w"])
    gs = GridSearchCV(LogisticRegression(max_iter=200), {"C": [0.1, 1.0]}, cv=data["splitter"],
                      refit=False)
    gs.fit(data["X"], data["y"], sample_weight=data["w"])
    assert len(gs.cv_results_["mean_test_score"]) == 2


def test_resampling_and_refinement_data_line_up(manager):
    df, y = frame()
    s = service(optimized_for="training")
    s.build_from_df(df, y, verbose=0)
    s._set_fit_params(enhancement=0)
    data = s._get_resample_training_data(4, 0, sparse_threshold=0.01)
    assert len(data["idxs_all"]) == len(data["weights_all"]) == len(data["iter_idxs"])
    assert set(np.unique(data["iter_idxs"])) <= {0, 1, 2}
    X_by_ind = dict(zip(np.asarray(data["idxs_unq"]).tolist(), np.asarray(data["X_unq"])))
    for it in range(3):
        X, yy, w = s._get_resample_iteration_data(data, it)
        drawn = np.asarray(data["idxs_all"])[np.asarray(data["iter_idxs"]) == it]
        assert len(X) == len(yy) == len(w) == len(drawn)
        # every training row is the row of its draw
        assert all(np.array_equal(np.asarray(X)[j], X_by_ind[i]) for j, i in enumerate(drawn.tolist()))
    Xr, yr, wr = s._get_refinement_data()
    assert len(Xr) == len(yr) > 0 and s._RefinementMixin__refine_called


@pytest.mark.parametrize("algorithm", ["unified", "lightweight"])
def test_estimator_save_load_in_new_process(manager, tmp_path, algorithm):
    rng = np.random.default_rng(1)
    X = rng.normal(size=(2400, 4))
    y = (X[:, 0] + 0.5 * rng.normal(size=2400) > 0).astype(int)
    # Only unified coresets unite: a lightweight tree estimates from its coreset rows.
    s = CoresetTreeServiceDTC(optimized_for="training", chunk_size=400, coreset_size=80,
                              coreset_params={"algorithm": algorithm, "enable_estimation": True},
                              build_w_estimation=algorithm == "unified")
    s.build(X, y, verbose=0)
    est, pre, est_path, pre_path = s.save_estimator(str(tmp_path / "est"), as_json=True,
                                                     return_filepaths=True, percent=5)
    if algorithm == "lightweight":
        s.build_w_estimation = True
        with pytest.raises(NotImplementedError, match="union for lightweight"):
            s.get_estimator()
    assert pre_path.name == "est_preprocessing.json" and est_path != pre_path
    Xnew = rng.normal(size=(300, 4))
    ynew = (Xnew[:, 0] > 0).astype(int)
    np.save(tmp_path / "new.npy", Xnew)
    np.save(tmp_path / "ynew.npy", ynew)
    here = est.estimate(Xnew, ynew)
    script = textwrap.dedent(f"""
        import numpy as np, json
        from velmora.services.coreset_tree.dtc import CoresetTreeServiceDTC
        from velmora.core.estimator import {est.__class__.__name__} as E
        est = E.load({str(est_path)!r})
        X = np.load({str(tmp_path / 'new.npy')!r})
        y = np.load({str(tmp_path / 'ynew.npy')!r})
        print(json.dumps(np.asarray(est.estimate(X, y)).tolist()))
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         cwd=tmp_path, timeout=300)
    assert out.returncode == 0, out.stderr
    import json

    there = json.loads(out.stdout.strip().splitlines()[-1])
    assert np.allclose(np.asarray(there), np.asarray(here)) and np.all(np.asarray(here) >= 0)
    est2, pre2 = s.load_estimator(est_path, pre_path)
    assert pre2 == pre and type(est2) is type(est)


"""The non-tree service base: one coreset over all the data, on both storage
back ends: builds, fit and predict, cleaning samples, save and load."""
import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

from velmora.core.coreset.fenwarro import CoresetLG
from velmora.services.common import CoresetParamsLG
from velmora.services.coreset._base import CoresetService


class Service(CoresetService):
    _is_supervised = True
    _is_classification = True
    _coreset_cls = CoresetLG
    _coreset_params_cls = CoresetParamsLG
    model_cls = LogisticRegression


@pytest.fixture(params=["sqlite", "hdf5"])
def wd(request, tmp_path, monkeypatch):
    monkeypatch.setenv("VELMORA_DEFAULT_DATA_MANAGER", request.param)
    monkeypatch.chdir(tmp_path)
    return tmp_path


def data(n=600, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    return X, (X[:, 0] + 0.3 * X[:, 1] > 0).astype(int)


@pytest.mark.parametrize("size, want", [(50, None), (0.1, None), (10_000, 600)])
def test_build_fit_predict(wd, size, want):
    X, y = data()
    s = Service(coreset_size=size, coreset_params={"random_state": 1})
    assert s.build(X, y, verbose=0) is s and s.coreset is not None
    idxs, w = s.get_coreset()
    assert len(idxs) == len(w) and np.all(w > 0)
    if want:
        assert len(idxs) == want
    assert len(idxs) <= 600 and s.data_manager.data_params.is_classification is True
    model = s.fit(C=2.0)
    assert model is s.model and model.C == 2.0 and (s.predict(X) == y).mean() > 0.85
    assert s.predict_proba(X[:3]).shape == (3, 2)
    res = s.get_cleaning_samples(size=5)
    assert len(res["idx"]) == 5 and res["X"].shape == (5, 3) and np.all(np.diff(res["importance"]) <= 0)


def test_frames_rebuild_save_and_load(wd):
    X, y = data()
    df = pd.DataFrame(X, columns=["a", "b", "c"]).assign(color=np.array(["r", "g"])[np.arange(600) % 2])
    s = Service(coreset_size=80)
    with pytest.raises(ValueError, match="build the service first"):
        s.fit()
    s.build_from_df(df, pd.Series(y, name="label"), verbose=0)
    first = s.data_manager
    s.build_from_df(df.iloc[:300], pd.Series(y[:300], name="label"), verbose=0)
    assert s.data_manager is not first  # a new build starts over
    stored = s.data_manager.get_by_index(np.arange(600)).ind
    assert stored.max() < 300
    s.fit()
    d = s.save(wd / "saves")
    assert (d / "coreset.json").is_file()
    t = Service.load(wd / "saves")
    assert np.array_equal(t.get_coreset()[0], s.get_coreset()[0])
    codes = s._coreset_rows["X"]
    assert np.array_equal(t.predict(codes), s.predict(codes))
    assert t.get_cleaning_samples(size=3)["idx"].tolist() == s.get_cleaning_samples(size=3)["idx"].tolist()

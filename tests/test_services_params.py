"""Coreset-parameter records, the fold iterator and the weighted PCA."""
import copy
import json
import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.model_selection import GridSearchCV

from velmora.services import common
from velmora.services.common import CoresetParams, FoldIterator
from velmora.core.sklearn_extra import WPCA

RECORDS = [
    # name, algorithm default, own fields, estimation keyword passed on
    ("CoresetParams", None, [], False),
    ("CoresetParamsDTC", "unified", ["class_weight", "fair", "dtype"], True),
    ("CoresetParamsDTR", "dtr_method_1", ["dtype", "scoring_type", "preset_k"], False),
    ("CoresetParamsLG", "unified", ["class_weight", "fair", "dtype"], True),
    ("CoresetParamsLR", "svd", ["dtype"], False),
    ("CoresetParamsPCA", "svd", ["n_components"], False),
    ("CoresetParamsSVD", "svd", ["n_components"], False),
    ("CoresetParamsKMeans", "lightweight", [], True),
]


@pytest.mark.parametrize("name, algorithm, fields, estimation", RECORDS)
def test_defaults_and_dict_form(name, algorithm, fields, estimation):
    cls = getattr(common, name)
    rec = cls()
    assert isinstance(rec, CoresetParams) and rec
    assert rec.algorithm == algorithm and rec.enable_estimation is False
    assert all(getattr(rec, f) is None for f in fields)
    want = {"algorithm": algorithm, "random_state": None, "det_weights_behaviour": "auto",
            "deterministic_size": None}
    if estimation:
        want["enable_estimation"] = False
    assert rec.to_dict() == want  # None fields never reach the coreset class
    rec.enable_estimation = True
    assert ("enable_estimation" in rec.to_dict()) == estimation
    back = cls(**json.loads(json.dumps(rec.to_json())))
    assert back.to_dict() == rec.to_dict()
    assert copy.deepcopy(rec).to_dict() == pickle.loads(pickle.dumps(rec)).to_dict() == rec.to_dict()


def test_set_fields_extras_and_conversions():
    rec = common.CoresetParamsDTC(class_weight={0: 2.0, 1: 0.5}, dtype="float64", deterministic_size=1,
                                  random_state=np.random.default_rng(3))
    d = rec.to_dict()
    assert d["class_weight"] == {0: 2.0, 1: 0.5} and d["dtype"] == "float64" and "fair" not in d
    assert type(d["deterministic_size"]) is float and d["deterministic_size"] == 1.0
    js = json.loads(json.dumps(rec.to_json()))
    assert js["random_state"] is None  # a generator's state is not written
    assert js["class_weight"] == [[0, 2.0], [1, 0.5]]
    assert common.CoresetParamsDTC(**js).class_weight == {0: 2.0, 1: 0.5}  # integer labels survive

    km = common.CoresetParamsKMeans(k=np.int64(4), algorithm="practical", unused=None)
    assert km.k == 4 and km.to_dict()["k"] == 4 and "unused" not in km.to_dict()
    assert common.CoresetParamsKMeans(**json.loads(json.dumps(km.to_json()))).to_dict() == km.to_dict()

    dtr = common.CoresetParamsDTR(dtype="float32", algorithm="dtr_method_4", preset_k=3)
    assert "dtype" not in dtr.to_dict() and dtr.to_dict()["preset_k"] == 3
    dtr.algorithm = "dtr_method_1"
    assert dtr.to_dict()["dtype"] == "float32"

    with pytest.raises(TypeError, match="positional"):
        common.CoresetParamsLG("unified")


def test_fold_iterator_as_cv():
    from sklearn.linear_model import Ridge
    rng = np.random.default_rng(0)
    X, y = rng.normal(size=(30, 3)), rng.normal(size=30)
    folds = [(np.arange(0, 20), np.arange(20, 30)), (np.arange(10, 30), np.arange(0, 10))]
    it = FoldIterator(folds)
    assert len(it) == it.get_n_splits() == 2 and [f for f in it] == folds
    assert [v.tolist() for _, v in it.split(X)] == [f[1].tolist() for f in folds]
    gs = GridSearchCV(Ridge(), {"alpha": [0.1, 1.0]}, cv=it).fit(X, y)
    assert gs.n_splits_ == 2
    assert pickle.loads(pickle.dumps(it)).get_n_splits() == 2


def test_wpca_weights_act_as_repeated_rows():
    rng = np.random.default_rng(1)
    X = rng.normal(size=(40, 5)) @ rng.normal(size=(5, 5))
    w = rng.integers(1, 4, size=40)
    rep = np.repeat(X, w, axis=0)
    a = WPCA(n_components=3).fit(X, sample_weight=w)
    b = WPCA(n_components=3).fit(rep)
    assert np.allclose(a.mean_, rep.mean(axis=0))
    assert np.allclose(a.singular_values_, b.singular_values_)
    assert np.allclose(np.abs(a.components_), np.abs(b.components_))
    assert np.allclose(a.explained_variance_, b.explained_variance_)
    assert a.explained_variance_ratio_.sum() < 1
    full = WPCA().fit(X, sample_weight=w)
    assert full.components_.shape == (5, 5) and np.isclose(full.explained_variance_ratio_.sum(), 1)
    assert np.allclose(full.inverse_transform(full.transform(X)), X)
    assert np.isclose(full.score(X), 0, atol=1e-8) and a.score(X) < 0
    assert np.allclose(a.predict(X), a.transform(X))
    assert clone(a).get_params() == {"n_components": 3}
    with pytest.raises(TypeError):
        WPCA(k=2)
    with pytest.raises(ValueError, match="n_components"):
        WPCA(n_components=9).fit(X)

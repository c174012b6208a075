import copy
import json
import pickle

import numpy as np
import pytest

from velmora.services.common import (
    CATEGORICAL_INFREQUENT,
    CategoricalEncoding,
    PreprocessingParams,
)

FIELDS = ["missing_values_params", "ohe_cat_features_idxs", "ohe_used_categories",
          "te_cat_features_idxs", "te_used_categories", "te_target_type", "te_classes",
          "te_target_mean", "te_encodings"]


def test_constants():
    ce = CategoricalEncoding
    assert len({ce.OHE, ce.TE, ce.MIXED}) == 3
    assert all(isinstance(v, str) for v in (ce.OHE, ce.TE, ce.MIXED))
    assert ce.ENCODING_METHOD_KEY == "cat_encoding_method"
    assert ce.TE_DEFAULT_CV == 5
    assert CATEGORICAL_INFREQUENT == "infrequent"


def test_defaults_are_fresh_and_truthy():
    a, b = PreprocessingParams(), PreprocessingParams()
    assert a and b
    assert a.missing_values_params == {"features": {}}
    assert a.missing_values_params is not b.missing_values_params
    assert a.ohe_used_categories is not b.ohe_used_categories
    assert (a.te_target_type, a.te_classes, a.te_target_mean) == (None, None, None)
    assert list(a.to_dict()) == FIELDS


def test_to_dict_copies_containers_one_level():
    enc = [np.array([0.1, 0.9])]
    rec = PreprocessingParams(ohe_cat_features_idxs=[3], te_encodings=enc)
    d = rec.to_dict()
    assert d["ohe_cat_features_idxs"] == [3] and d["ohe_cat_features_idxs"] is not rec.ohe_cat_features_idxs
    assert d["missing_values_params"] is not rec.missing_values_params
    assert d["te_encodings"][0] is enc[0]  # arrays kept
    back = PreprocessingParams.from_dict(d)
    assert back.ohe_cat_features_idxs == [3]
    assert PreprocessingParams.from_dict(None).to_dict()["ohe_cat_features_idxs"] == []
    with pytest.raises(TypeError):
        PreprocessingParams.from_dict({"unknown": 1})


def test_json_round_trip_restores_arrays_and_int_keys():
    rec = PreprocessingParams(
        missing_values_params={"features": {0: np.float64(2.5), 3: 0}, "removed_features": [1]},
        ohe_cat_features_idxs=[3],
        ohe_used_categories=[np.array([1.0, 2.0, CATEGORICAL_INFREQUENT], dtype=object)],
        te_cat_features_idxs=[4],
        te_used_categories=[np.array([1.0, 2.0])],
        te_target_type="binary",
        te_classes=np.array([0, 1]),
        te_target_mean=np.float64(0.25),
        te_encodings=[np.array([0.2, 0.3])],
    )
    back = PreprocessingParams.from_json(json.loads(json.dumps(rec.to_json())))
    assert back.missing_values_params == {"features": {0: 2.5, 3: 0}, "removed_features": [1]}
    cats = back.ohe_used_categories[0]
    assert cats.dtype == object and list(cats) == [1.0, 2.0, "infrequent"]
    np.testing.assert_array_equal(back.te_used_categories[0], [1.0, 2.0])
    np.testing.assert_array_equal(back.te_classes, [0, 1])
    np.testing.assert_allclose(back.te_encodings[0], [0.2, 0.3])
    assert back.te_target_mean == 0.25 and back.te_target_type == "binary"
    assert PreprocessingParams.from_json(None).te_encodings == []


def test_pickle_and_deepcopy():
    rec = PreprocessingParams(te_classes=np.array([0, 1]), ohe_cat_features_idxs=[2])
    for other in (pickle.loads(pickle.dumps(rec)), copy.deepcopy(rec)):
        assert type(other) is PreprocessingParams
        assert other.ohe_cat_features_idxs == [2]
        np.testing.assert_array_equal(other.te_classes, [0, 1])

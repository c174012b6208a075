import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

from velmora.core.common import default_coreset_size, to_ndarray, weight_processing


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, 200),
        ({"n_features": 10}, 400),
        ({"n_features": 10, "n_classes": 3}, 1200),
        ({"n_features": 10, "n_classes": 1}, 400),
        ({"n_features": 0}, 200),
        ({"n_features": 5000, "n_classes": 4}, 50000),
        ({"n_features": 10, "n_instances": 150}, 150),
        ({"n_features": 10, "n_instances": 0}, 400),
        ({"n_features": np.int64(10), "n_instances": 1}, 1),
    ],
)
def test_default_coreset_size(kwargs, expected):
    out = default_coreset_size(**kwargs)
    assert out == {"coreset_size": expected} and type(out["coreset_size"]) is int


def test_default_coreset_size_is_keyword_only():
    with pytest.raises(TypeError):
        default_coreset_size(3)


Y = np.array([0, 1, 1, 2])


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"w": None}, [1, 1, 1, 1]),
        ({"w": [2, 4, 6, 8]}, [2, 4, 6, 8]),
        ({"w": [2, 4, 6, 8], "class_weight": {1: 2.0}, "is_classification": True}, [2, 2, 3, 8]),
        ({"w": None, "class_weight": {0: 4.0, 2: 0.5}, "is_classification": True}, [0.25, 1, 1, 2]),
        ({"w": [2, 4, 6, 8], "class_weight": {1: 2.0}, "is_classification": True,
          "inverse_class_weight": False}, [2, 4, 6, 8]),
        ({"w": [2, 4, 6, 8], "class_weight": {1: 2.0}}, [2, 4, 6, 8]),
        ({"w": [2, 4, 6, 8], "class_weight": {1: 0.0}, "is_classification": True}, [2, 4, 6, 8]),
    ],
)
def test_weight_processing(kwargs, expected):
    out = weight_processing(n_represents={0: 1}, y=Y, **kwargs)
    assert out.dtype == np.float64
    np.testing.assert_allclose(out, expected)


def test_weight_processing_does_not_touch_caller_weights():
    w = np.array([2.0, 4.0, 6.0, 8.0])
    weight_processing(w=w, n_represents=None, y=Y, class_weight={1: 2.0}, is_classification=True)
    np.testing.assert_array_equal(w, [2, 4, 6, 8])


def test_to_ndarray():
    arr = np.arange(4)
    S = sp.csr_matrix(np.eye(3))
    assert to_ndarray(arr) is arr and to_ndarray(S) is S
    np.testing.assert_array_equal(to_ndarray(pd.DataFrame({"a": [1, 2], "b": [3, 4]})), [[1, 3], [2, 4]])
    np.testing.assert_array_equal(to_ndarray(pd.Series([5, 6])), [5, 6])
    for seq in ([1, 2, 3], (1, 2, 3)):
        out = to_ndarray(seq)
        assert isinstance(out, np.ndarray) and len(out) == 3
    with pytest.raises(TypeError):
        to_ndarray({"a": 1})

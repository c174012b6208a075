"""Row weights checked natively as scikit-learn's `_check_sample_weight` checks
them: equivalent weight forms give the same sensitivities, X's float type is
kept, and refused weights get scikit-learn's own messages."""
import numpy as np
import pytest
from sklearn.utils.validation import _check_sample_weight

from velmora.core.coreset.fenwarro import sensitivity_unified
from velmora.core.coreset.ystravel import sensitivity_lightweight

rng = np.random.default_rng(0)
X = rng.random((60, 3))
y = (X[:, 0] > 0.5).astype(int)
W = rng.integers(1, 4, size=60)

FUNCS = {"lightweight": lambda X, w: sensitivity_lightweight(X, w),
         "unified": lambda X, w: sensitivity_unified(X, y, w)}


@pytest.mark.parametrize("func", list(FUNCS))
@pytest.mark.parametrize("same, weights", [
    ("int array", W),
    ("list", W.tolist()),
    ("float32 array", W.astype(np.float32)),
    ("strided array", np.repeat(W.astype(float), 2)[::2]),
    ("Python number", 2.0),
    ("None", None),
])
def test_equivalent_weights_give_the_same_result(func, same, weights):
    f = FUNCS[func]
    want = f(X, _check_sample_weight(weights, X, dtype=X.dtype))
    got = f(X, weights)
    np.testing.assert_array_equal(np.asarray(got), np.asarray(want))
    assert np.asarray(got).dtype == np.asarray(want).dtype


def test_float32_rows_keep_their_type():
    X32 = X.astype(np.float32)
    assert sensitivity_lightweight(X32, W).dtype == np.float32
    np.testing.assert_array_equal(sensitivity_lightweight(X32, W),
                                  sensitivity_lightweight(X32, W.astype(np.float32)))


@pytest.mark.parametrize("weights", [np.zeros(60), np.ones(59), np.ones((60, 1)), 0])
def test_refused_weights_get_the_messages_of_scikit_learn(weights):
    with pytest.raises(ValueError) as want:
        _check_sample_weight(weights, X, dtype=X.dtype)
    with pytest.raises(ValueError) as got:
        sensitivity_unified(X, y, weights)
    assert str(got.value) == str(want.value)

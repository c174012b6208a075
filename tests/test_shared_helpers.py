"""Callers of the shared helpers keep their own rules: the wording of a bad
random state, and the weights an empty block gets."""
import numpy as np
import pytest

from velmora.core.coreset import fenwarro as fw
from velmora.core.coreset import grennock as gr
from velmora.core.coreset import ulmerand as ul
from velmora.core.coreset._base import CoresetBase


class Bare(CoresetBase):
    _coreset_type = "unsupervised"


X4, Y4 = np.array([[0.0, 1.0], [1.0, 0.0], [2.0, 1.0], [3.0, 3.0]]), np.array([0, 1, 0, 1])

RANDOM_STATE_CALLS = [
    (lambda rs: Bare(random_state=rs), "an int seed, None, a numpy Generator or RandomState"),
    (lambda rs: gr.sensitivity_svm_kmeans(X4, Y4, random_state=rs),
     "an int seed, None or a numpy Generator"),
]


@pytest.mark.parametrize("call, expected", RANDOM_STATE_CALLS)
@pytest.mark.parametrize("bad", ["x", 1.5, True])
def test_bad_random_state_wording_per_caller(call, expected, bad):
    with pytest.raises(ValueError) as e:
        call(bad)
    assert str(e.value) == f"{bad!r} cannot be used as a random state (expected {expected})"


def test_legacy_random_state_continues_its_stream_in_both_callers():
    legacy = np.random.RandomState(5)
    assert Bare(random_state=legacy).random_state.bit_generator is legacy._bit_generator
    # The same draws as with a Generator on the same seed's bit generator.
    a = gr.sensitivity_svm_kmeans(X4, Y4, random_state=np.random.RandomState(5))
    b = gr.sensitivity_svm_kmeans(
        X4, Y4, random_state=np.random.Generator(np.random.RandomState(5)._bit_generator))
    np.testing.assert_array_equal(a, b)


EMPTY = np.zeros((0, 3))


@pytest.mark.parametrize(
    "call, w, ok",
    [
        (lambda w: ul.sensitivity_qda(EMPTY, np.array([], int), w=w), None, True),
        (lambda w: ul.sensitivity_qda(EMPTY, np.array([], int), w=w), np.array([]), True),
        # any empty array stands for no weights here
        (lambda w: ul.sensitivity_qda(EMPTY, np.array([], int), w=w), np.zeros((0, 2)), True),
        (lambda w: fw.sensitivity_unified(EMPTY, np.array([], int), w=w), None, True),
        (lambda w: fw.sensitivity_unified(EMPTY, np.array([], int), w=w), np.array([]), True),
        # only a one-dimensional one here: the rest goes to the usual check
        (lambda w: fw.sensitivity_unified(EMPTY, np.array([], int), w=w), np.zeros((0, 2)),
         False),
    ],
)
def test_empty_block_weights_per_caller(call, w, ok):
    if ok:
        out = call(w)
        assert out.shape == (0,) and out.dtype == np.float64
    else:
        with pytest.raises(ValueError, match="0 sample"):
            call(w)

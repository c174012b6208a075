import numpy as np
import pandas as pd
import pytest

from velmora.core.helpers import align_arrays_by_key
from velmora.data.common import Dataset


@pytest.mark.parametrize(
    "keys, other, left_pos, right_pos",
    [
        # order of the first group's keys; keys missing on either side dropped
        ([3, 1, 2, 9], [1, 2, 3, 7], [0, 1, 2], [2, 0, 1]),
        # repeated keys of the first group kept with their multiplicity
        ([2, 2, 1], [1, 2], [0, 1, 2], [1, 1, 0]),
        # a key repeated in the second group: its first row is used
        ([5], [5, 6, 5], [0], [0]),
        # texts and objects are matched by value
        (np.array(["b", "a", "z"], dtype=object), ["a", "b"], [0, 1], [1, 0]),
        (["u1", "u2"], np.array(["u2", "u1"]), [0, 1], [1, 0]),
        # integer kinds and numbers of different types meet by value
        (np.array([1, 2], dtype=np.int32), np.array([2, 1], dtype=np.uint16), [0, 1], [1, 0]),
        (np.array([1, 2]), np.array([2.0, 1.0]), [0, 1], [1, 0]),
        (np.array([1, 2]), np.array([2, 1], dtype=object), [0, 1], [1, 0]),
        # large 64-bit integers keep their exact value
        (np.array([2**62 + 1, 2**62, 5]), np.array([2**62, 2**62 + 1]), [0, 1], [1, 0]),
        ([], [1, 2], [], []),
        ([1, 2], [], [], []),
    ],
)
def test_alignment_follows_first_group(keys, other, left_pos, right_pos):
    left_vals = np.arange(len(keys)) * 10
    right_vals = np.arange(len(other)) + 100
    kept, given = align_arrays_by_key((keys, left_vals), (other, right_vals))
    assert list(kept[0]) == [list(keys)[p] for p in left_pos]
    assert list(kept[1]) == [left_vals[p] for p in left_pos]
    assert list(given[0]) == [list(other)[p] for p in right_pos]
    assert list(given[1]) == [right_vals[p] for p in right_pos]


def test_members_of_all_kinds_and_none_and_record_types():
    ind = np.array([10, 20, 30])
    X = np.arange(6.0).reshape(3, 2)
    frame = pd.DataFrame({"a": [1, 2, 3]}, index=["r0", "r1", "r2"])
    series = pd.Series([7, 8, 9])
    group = Dataset(ind, X, None, frame, series)
    kept, given = align_arrays_by_key((np.array([30, 10]), None), group)

    assert type(kept) is tuple and kept[1] is None
    assert type(given) is Dataset
    np.testing.assert_array_equal(given.ind, [30, 10])
    np.testing.assert_array_equal(given.X, [[4.0, 5.0], [0.0, 1.0]])
    assert given.y is None and given.orig_target is None
    assert list(given.props.index) == ["r2", "r0"]
    assert given.orig.tolist() == [9, 7]


def test_sparse_members_are_reindexed():
    sparse = pytest.importorskip("scipy.sparse")
    M = sparse.csr_matrix(np.eye(3))
    _, (ind, m) = align_arrays_by_key(([2, 0],), ([0, 1, 2], M))
    np.testing.assert_array_equal(m.toarray(), np.eye(3)[[2, 0]])


@pytest.mark.parametrize(
    "key_group, group, exc",
    [
        ([1, 2], ([1],), TypeError),  # not a tuple of arrays
        ((), ([1],), ValueError),  # no key array
        ((None,), ([1],), ValueError),
        ((np.zeros((2, 2)),), ([1],), ValueError),  # keys must be one-dimensional
        (([1, 2], [1.0]), ([1],), ValueError),  # member length differs from its key
        (([1],), ([1, 2], np.zeros(3)), ValueError),
        (([[1]],), ([1],), ValueError),
    ],
)
def test_bad_groups_are_refused(key_group, group, exc):
    with pytest.raises(exc):
        align_arrays_by_key(key_group, group)

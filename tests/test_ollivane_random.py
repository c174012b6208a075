import numpy as np
import pytest

from velmora.core.coreset import ollivane as ol


# ---------------------------------------------------------------- random-state bridges

@pytest.mark.parametrize("fn", [ol.rng_to_legacy_random_state, ol.legacy_random_state_to_rng])
def test_bridges_pass_none_through(fn):
    assert fn(None) is None


@pytest.mark.parametrize("fn", [ol.rng_to_legacy_random_state, ol.legacy_random_state_to_rng])
def test_bridges_refuse_a_seed(fn):
    with pytest.raises(AttributeError):
        fn(42)


def test_generator_and_legacy_state_share_one_stream():
    gen, ref = np.random.default_rng(11), np.random.default_rng(11)
    rs = ol.rng_to_legacy_random_state(gen)
    assert isinstance(rs, np.random.RandomState)
    # Three doubles drawn through the legacy object are gone from the Generator.
    np.testing.assert_array_equal(rs.random_sample(3), ref.random(3))
    assert gen.random() == ref.random()
    back = ol.legacy_random_state_to_rng(rs)
    assert isinstance(back, np.random.Generator)
    assert back.bit_generator is gen.bit_generator
    assert back.random() == ref.random()


def test_keyword_names():
    gen = np.random.default_rng(0)
    rs = ol.rng_to_legacy_random_state(rng=gen)
    assert ol.legacy_random_state_to_rng(legacy_random_state=rs).bit_generator is gen.bit_generator


# ---------------------------------------------------------------- unique helpers

@pytest.mark.parametrize(
    "values, expected",
    [
        (np.array([3, 1, 3, 2]), [3, 1, 2]),
        (np.array(["b", "a", "b"], dtype=object), ["b", "a"]),
        (np.array([], dtype=float), []),
    ],
)
def test_fast_1dim_unique_keeps_first_appearance(values, expected):
    assert list(ol.fast_1dim_unique(values)) == expected


def test_fast_1dim_unique_refuses_matrices():
    with pytest.raises(ValueError):
        ol.fast_1dim_unique(np.zeros((2, 2)))


ROWS = [
    np.array([[1, 2], [3, 4], [1, 2]]),
    np.array([[1, 2], [3, 4], [1, 2]], dtype=np.int32),
    np.array([[5, 1], [5, 1], [0, 0]], dtype=np.uint64),
    np.array([[0.0, 1.5], [-0.0, 1.5], [2.0, 1.5], [0.0, 1.5]]),
    np.array([[np.nan, 1.0], [np.nan, 1.0], [1.0, 1.0]], dtype=np.float32),
    np.asfortranarray(np.array([[1.0, 2.0], [3.0, 4.0], [1.0, 2.0]])),
    np.array([[1, 2], [3, 4], [1, 2]])[:, ::-1],
]


@pytest.mark.parametrize("X", ROWS)
def test_fast_ndim_unique_matches_row_tuples(X):
    # Reference: the tuples of the rows kept at their first appearance.
    expected = list(dict.fromkeys(tuple(row) for row in X))
    got = ol.fast_ndim_unique(X)
    assert all(type(t) is tuple for t in got)
    assert len(got) == len(expected)
    np.testing.assert_array_equal(np.array(got), np.array(expected))
    assert [type(v) for t in got for v in t] == [type(v) for t in expected for v in t]


@pytest.mark.parametrize(
    "X, expected",
    [
        ([[1, 2], [3, 4], [1, 2]], [(1, 2), (3, 4)]),
        ([("a", 1), ("b", 2), ("a", 1)], [("a", 1), ("b", 2)]),
        ([], []),
        (np.empty((0, 3)), []),
    ],
)
def test_fast_ndim_unique_any_rows(X, expected):
    assert ol.fast_ndim_unique(X) == expected

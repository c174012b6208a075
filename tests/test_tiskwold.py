import os
import collections
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

from velmora.core import tiskwold as tk

RNG = np.random.default_rng(20240607)
I64_MIN = np.iinfo(np.int64).min


def assert_same_array(got, want):
    """Same type, dtype, values (NaN-aware) and signs of zeros."""
    assert type(got) is type(want)
    assert got.dtype == want.dtype
    assert got.shape == want.shape
    assert np.array_equal(got, want, equal_nan=got.dtype.kind in "fc")
    if got.dtype.kind == "f":
        assert np.array_equal(np.signbit(got), np.signbit(want))


# --------------------------------------------------------------------------
# Module surface


def test_import_starts_no_thread_and_loads_no_library():
    code = textwrap.dedent(
        """
        import sys, threading
        import velmora.core.tiskwold as tk
        print(threading.active_count(), "numpy" in sys.modules, "pandas" in sys.modules)
        print(tk.np.__name__, tk.pd.__name__, tk.Generator.__name__)
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         cwd=os.path.dirname(os.path.abspath(__file__)))
    assert out.stdout.split() == ["1", "False", "False", "numpy", "pandas", "Generator"]


def test_module_names_and_order():
    import typing

    names = [n for n in vars(tk) if not n.startswith("__")]
    funcs = ["check_random_state", "unique", "argisin", "reindex_after_delete", "delete_and_shift",
             "shift_indexes", "setdiff1d", "intersect1d", "group_by_label", "normalize_probs",
             "_to_python_obj", "filter_missing_and_inf"]
    assert [n for n in names if n in funcs] == funcs
    for n in ["Any", "Dict", "Iterable", "Literal", "Union", "overload", "Tuple"]:
        assert getattr(tk, n) is getattr(typing, n)
    assert tk.np is np and tk.pd is pd and tk.Generator is np.random.Generator
    with pytest.raises(AttributeError):
        tk.no_such_name


def test_keywords_and_bad_calls():
    assert tk.argisin(element=[1, 2], test_elements=[2], assume_unique=False, invert=True).tolist() == [0]
    with pytest.raises(TypeError):
        tk.unique([1], counts=True)
    with pytest.raises(TypeError):
        tk.delete_and_shift([1])


# --------------------------------------------------------------------------
# unique


def pandas_unique(a, return_counts):
    if return_counts:
        codes, uniques = pd.factorize(a, True, use_na_sentinel=None)
        return uniques, np.bincount(codes)
    return np.sort(pd.unique(a))


def _floats_with_specials(n):
    x = RNG.integers(-5, 5, n).astype(np.float64)
    x[RNG.random(n) < 0.1] = np.nan
    x[RNG.random(n) < 0.1] = -0.0
    return x


UNIQUE_CASES = {
    "small ints": lambda: RNG.integers(-3, 4, 500),
    "wide ints, few distinct": lambda: RNG.integers(-(2**62), 2**62, 50)[RNG.integers(0, 50, 2000)],
    "wide ints, all distinct": lambda: RNG.integers(-(2**62), 2**62, 300_000),
    "int64 extremes": lambda: np.array([I64_MIN, 5, I64_MIN, -1, 2**63 - 1, 5]),
    "floats, NaN and signed zeros": lambda: _floats_with_specials(1000),
    "negative zero first": lambda: np.array([-0.0, 1.0, 0.0, np.nan, -0.0]),
    "floats, all distinct": lambda: np.concatenate([RNG.random(300_000), [np.nan, 0.0, -0.0, np.nan]]),
    "all NaN": lambda: np.full(7, np.nan),
    "dense positions": lambda: RNG.integers(0, 5000, 20_000),
}
UNIQUE_DTYPES = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64",
                 "float32", "float64", "bool"]


@pytest.mark.parametrize("return_counts", [False, True])
@pytest.mark.parametrize("case", list(UNIQUE_CASES))
def test_unique_matches_pandas(case, return_counts):
    a = UNIQUE_CASES[case]()
    got, want = tk.unique(a, return_counts), pandas_unique(a, return_counts)
    if return_counts:
        assert isinstance(got, tuple) and len(got) == 2
        assert_same_array(got[0], want[0])
        assert_same_array(got[1], want[1])
    else:
        assert_same_array(got, want)


@pytest.mark.parametrize("dtype", UNIQUE_DTYPES)
def test_unique_dtypes(dtype):
    base = RNG.integers(0, 120, 3000)
    a = base.astype(dtype)
    for rc in (False, True):
        got, want = tk.unique(a, rc), pandas_unique(a, rc)
        for g, w in zip(got, want) if rc else [(got, want)]:
            assert_same_array(g, w)
    big = np.array([2**64 - 1, 3, 2**63, 3], dtype=np.uint64)
    assert_same_array(tk.unique(big), pandas_unique(big, False))


def test_unique_examples_and_empty():
    values, counts = tk.unique(np.array([2.0, np.nan, 1.0, np.nan]), return_counts=True)
    assert_same_array(values, np.array([1.0, 2.0, np.nan]))
    assert_same_array(counts, np.array([1, 1, 2]))
    assert_same_array(tk.unique(np.array([], dtype=np.int64)), np.array([], dtype=np.int64))
    v, c = tk.unique(np.array([], dtype=np.float64), True)
    assert_same_array(v, np.array([], dtype=np.float64))
    assert_same_array(c, np.array([], dtype=np.int64))


@pytest.mark.parametrize(
    "a",
    [
        np.array(["b", "a", "b"], dtype=object),
        pd.Series([3.0, np.nan, 3.0]),
        np.array([3, 1, 2, 1])[::2],
        np.array([[1, 2], [2, 3]]).T[0],
        np.array([1.5, 0.5, 1.5], dtype=">f8"),
        np.array([1.5, 0.5, np.nan, 1.5], dtype=np.float16),
    ],
    ids=["object", "series", "strided", "column view", "big endian", "float16"],
)
def test_unique_other_inputs_follow_pandas(a):
    for rc in (False, True):
        try:
            want = pandas_unique(a, rc)
        except ValueError as e:  # pandas refuses big-endian buffers; so do we
            with pytest.raises(ValueError, match=str(e)):
                tk.unique(a, rc)
            continue
        got = tk.unique(a, rc)
        for g, w in zip(got, want) if rc else [(got, want)]:
            assert type(g) is type(w)
            assert np.array_equal(np.asarray(g), np.asarray(w), equal_nan=np.asarray(w).dtype.kind == "f")


class Spy:
    def __init__(self, result):
        self.calls = []
        self.result = result

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


@pytest.mark.parametrize(
    "version, expected",
    [
        ("1.1.10", "numpy"),       # below "1.1.2" as text
        ("1.10.0", "na_sentinel"),  # not below "1.1.2", below "2"
        ("2.0.0rc0", "use_na_sentinel"),
        ("10.0.0", "na_sentinel"),  # below "2" as text
    ],
)
def test_unique_version_gate_compares_text(monkeypatch, version, expected):
    monkeypatch.setattr(pd, "__version__", version)
    np_spy = Spy((np.array([1]), np.array([1])))
    pd_spy = Spy((np.array([0, 0]), np.array([7])))
    monkeypatch.setattr(np, "unique", np_spy)
    monkeypatch.setattr(pd, "factorize", pd_spy)
    values, counts = tk.unique([7, 7], return_counts=1)
    if expected == "numpy":
        assert np_spy.calls == [(([7, 7],), {"return_counts": 1})] and not pd_spy.calls
    else:
        (args, kwargs), = pd_spy.calls
        assert args == ([7, 7], True) and kwargs == {expected: None}
        assert values.tolist() == [7] and counts.tolist() == [2]


def test_unique_reads_version_at_each_call(monkeypatch):
    a = np.array([3, 1, 3])
    monkeypatch.setattr(pd, "__version__", "1.0.0")
    spy = Spy(np.array([1, 3]))
    monkeypatch.setattr(np, "unique", spy)
    tk.unique(a)
    assert len(spy.calls) == 1
    monkeypatch.setattr(pd, "__version__", "2.2.0")
    assert tk.unique(a).tolist() == [1, 3] and len(spy.calls) == 1


# --------------------------------------------------------------------------
# argisin, setdiff1d, intersect1d


def test_argisin_examples():
    e, t = np.array([3, 7, 9, 12]), np.array([12, 3])
    assert_same_array(tk.argisin(e, t), np.array([0, 3]))
    assert_same_array(tk.argisin(e, t, invert=True), np.array([1, 2]))
    assert_same_array(tk.argisin(e, [100]), np.array([], dtype=np.int64))
    assert_same_array(tk.argisin(e, [], invert=True), np.arange(4))


MEMBER_CASES = {
    "int64": lambda: (RNG.integers(0, 50, 400), RNG.integers(0, 50, 30)),
    "int32 in int64": lambda: (RNG.integers(-20, 20, 300).astype(np.int32), RNG.integers(-20, 20, 10)),
    "wide int64 (hashed)": lambda: _wide_pair(np.int64),
    "large hash table": lambda: _wide_pair(np.int64, m=200_000),
    "uint64 above int64": lambda: (np.array([2**64 - 1, 1, 2**63, 5], dtype=np.uint64),
                                   np.array([2**63, 5], dtype=np.uint64)),
    "int64 with uint64": lambda: (np.array([1, -1, 2**40]), np.array([1, 2**40], dtype=np.uint64)),
    "int64 extremes": lambda: (np.array([I64_MIN, 0, 7, I64_MIN]), np.array([I64_MIN, 7])),
    "int in float": lambda: (np.arange(10), np.array([2.0, 2.5, 9.0])),
    "float32 in float64": lambda: (np.array([0.1, 0.5, 2.0], dtype=np.float32), np.array([0.1, 0.5])),
    "NaN and zeros": lambda: (np.array([np.nan, 0.0, -0.0, 1.0]), np.array([np.nan, -0.0])),
    "bool in int": lambda: (np.array([True, False, True]), np.array([1, 5])),
    "strings": lambda: (np.array(["a", "b", "c"]), np.array(["c", "a"])),
    "lists": lambda: ([5, 1, 5, 3], [3, 5]),
}


def _wide_pair(dtype, m=300):
    e = RNG.integers(-(2**62), 2**62, 2000).astype(dtype)
    t = np.concatenate([e[:m // 2], RNG.integers(-(2**62), 2**62, m - m // 2).astype(dtype)])
    if m > 2000:
        e = np.concatenate([e, t[::3]])
    return e, t


@pytest.mark.parametrize("invert", [False, True])
@pytest.mark.parametrize("case", list(MEMBER_CASES))
def test_membership_functions_match_numpy(case, invert):
    e, t = MEMBER_CASES[case]()
    mask = np.isin(e, t)
    want = np.argwhere(mask != invert).ravel()
    assert_same_array(tk.argisin(e, t, assume_unique=False, invert=invert), want)
    ea = np.asarray(e)
    if invert:
        assert_same_array(tk.setdiff1d(e, t, keep_duplicates=True), ea[~mask])
        assert_same_array(tk.setdiff1d(e, t), np.setdiff1d(e, t))
    else:
        assert_same_array(tk.intersect1d(e, t, keep_duplicates=True), ea[mask])
        assert_same_array(tk.intersect1d(e, t), np.intersect1d(e, t))
        assert_same_array(tk.intersect1d(t, e), np.intersect1d(t, e))


def test_argisin_assume_unique_on_unique_inputs():
    e = RNG.permutation(5000)
    t = RNG.choice(10_000, 700, replace=False)
    for invert in (False, True):
        want = np.argwhere(np.isin(e, t, assume_unique=True, invert=invert)).ravel()
        assert_same_array(tk.argisin(e, t, invert=invert), want)


@pytest.mark.parametrize(
    "func, a, b, keep, unique_flag, want",
    [
        (tk.setdiff1d, [5, 1, 5, 3], [3], True, False, [5, 1, 5]),
        (tk.setdiff1d, [5, 1, 5, 3], [3], True, True, [5, 1, 5]),
        (tk.setdiff1d, [5, 1, 5, 3], [3], False, False, [1, 5]),
        (tk.setdiff1d, [5, 1, 3], [3], False, True, [5, 1]),
        (tk.intersect1d, [5, 1, 5, 3], [5, 3, 9], True, False, [5, 5, 3]),
        (tk.intersect1d, [5, 1, 5, 3], [5, 3, 9], True, True, [5, 5, 3]),
        (tk.intersect1d, [5, 1, 5, 3], [5, 3, 9], False, False, [3, 5]),
    ],
)
def test_setdiff_intersect_examples(func, a, b, keep, unique_flag, want):
    got = func(a, b, assume_unique=unique_flag, keep_duplicates=keep)
    assert isinstance(got, np.ndarray) and got.tolist() == want


def test_distinct_set_operations_ravel_2d_integers():
    grid = np.array([[5, 1], [5, 3]], dtype=np.uint8)
    assert_same_array(tk.setdiff1d(grid, [3]), np.array([1, 5], dtype=np.uint8))
    assert_same_array(tk.intersect1d(grid, np.array([5, 3, 9], dtype=np.uint8)),
                      np.array([3, 5], dtype=np.uint8))


def test_keep_duplicates_keeps_dtype_of_a():
    a = np.array([4, 1, 4, 2], dtype=np.int16)
    got = tk.setdiff1d(a, np.array([2.0, 7.5]), keep_duplicates=True)
    assert_same_array(got, np.array([4, 1, 4], dtype=np.int16))
    got = tk.intersect1d(np.array([0.5, np.nan, 0.5], dtype=np.float32), [0.5, np.nan], keep_duplicates=True)
    assert_same_array(got, np.array([0.5, 0.5], dtype=np.float32))


# --------------------------------------------------------------------------
# Renumbering


def ref_reindex(idxs, deleted):
    c = idxs.copy()
    for d in np.unique(deleted):
        idxs[c >= d] -= 1
    return idxs


def ref_delete_and_shift(idxs, deleted):
    idxs, deleted = np.asarray(idxs), np.unique(np.asarray(deleted))
    s = np.setdiff1d(idxs, deleted)
    c = s.copy()
    for d in deleted:
        s[c > d] -= 1
    return s


def ref_shift(a, b, down):
    a = np.array(a)
    c = a.copy()
    for x in np.unique(b):
        if down:
            a[c > x] -= 1
        else:
            a[c >= x] += 1
    return a


RENUMBER_CASES = {
    "positions": lambda: (RNG.integers(0, 300, 1000), RNG.integers(0, 300, 80)),
    "deleted beyond data": lambda: (RNG.integers(0, 50, 200), np.array([-3, 60, 1000, 10, 10])),
    "negative 2-D positions": lambda: (RNG.integers(-100, 100, 400).reshape(20, 20),
                                       RNG.integers(-150, 150, 60)),
    "sparse deleted (searched)": lambda: (RNG.integers(-(2**40), 2**40, 500),
                                          RNG.integers(-(2**40), 2**40, 60)),
    "int8 wraps": lambda: (np.array([-128, 0, 127, 5], dtype=np.int8), np.array([-200, -128, 3, 3])),
    "uint8 negative deleted": lambda: (np.array([0, 1, 200], dtype=np.uint8), np.array([-5, 1])),
    "int32 idxs, int16 deleted": lambda: (RNG.integers(0, 90, 300).astype(np.int32),
                                          RNG.integers(0, 90, 20).astype(np.int16)),
    "uint64 huge": lambda: (np.array([2**64 - 1, 3, 2**63], dtype=np.uint64), np.array([1, 2**62])),
    "int64 extremes": lambda: (np.array([I64_MIN, 0, 2**63 - 1]), np.array([I64_MIN, 2**63 - 1])),
    "bool deleted": lambda: (np.arange(4), np.array([True, True])),
    "float deleted": lambda: (np.arange(6), np.array([1.5, 3.0])),
    "list inputs": lambda: ([4, 0, 2, 2, 3], [3, 1]),
}


@pytest.mark.parametrize("case", list(RENUMBER_CASES))
def test_renumberings_match_masked_loops(case):
    idxs, deleted = RENUMBER_CASES[case]()
    arr = np.array(idxs)
    want = ref_reindex(arr.copy(), deleted)
    got_in = arr.copy()
    assert tk.reindex_after_delete(got_in, deleted) is got_in
    assert_same_array(got_in, want)

    assert_same_array(tk.delete_and_shift(idxs, deleted), ref_delete_and_shift(idxs, deleted))
    for down in (True, False):
        before = arr.copy()
        assert_same_array(tk.shift_indexes(arr, deleted, down=down), ref_shift(arr, deleted, down))
        assert_same_array(arr, before)


def test_renumbering_examples():
    x = np.array([0, 1, 2, 3, 4])
    assert tk.reindex_after_delete(x, np.array([3, 1, 3])) is x
    assert x.tolist() == [0, 0, 1, 1, 2]
    assert tk.delete_and_shift([4, 0, 2, 2, 3], [3, 1]).tolist() == [0, 1, 2]
    assert tk.delete_and_shift([0, 5], [2]).tolist() == [0, 4]
    assert_same_array(tk.delete_and_shift(np.array([5, 0, 5], dtype=np.int32), []),
                      np.array([0, 5], dtype=np.int32))
    assert tk.shift_indexes([0, 2, 5], [1, 3]).tolist() == [0, 1, 3]
    assert tk.shift_indexes([0, 2, 5], [1, 3], down=False).tolist() == [0, 3, 7]


def test_renumbering_empty_and_views():
    x = np.array([3, 1, 2])
    assert tk.reindex_after_delete(x, np.array([], dtype=np.int64)) is x and x.tolist() == [3, 1, 2]
    a = np.array([2, 0, 2])
    got = tk.shift_indexes(a, [])
    assert got is not a and got.tolist() == [2, 0, 2]
    base = np.arange(10)
    view = base[::-2]  # 9, 7, 5, 3, 1
    tk.reindex_after_delete(view, [4, 0])
    assert base.tolist() == [0, 0, 2, 2, 4, 3, 6, 5, 8, 7]
    frozen = np.arange(4)
    frozen.flags.writeable = False
    with pytest.raises(ValueError):
        tk.reindex_after_delete(frozen, [1])


# --------------------------------------------------------------------------
# group_by_label


def test_group_by_label_groups_rows_and_positions():
    a = np.arange(12).reshape(6, 2)
    labels = np.array([2, 0, 2, 1, 0, 2])
    groups, where = tk.group_by_label(a, labels, return_idxs=True)
    assert list(groups) == [0, 1, 2] and all(isinstance(k, np.integer) for k in groups)
    assert groups[2].tolist() == [[0, 1], [4, 5], [10, 11]]
    assert isinstance(where[0], tuple) and len(where[0]) == 1
    for label in groups:
        assert_same_array(a[where[label]], groups[label])
    assert list(tk.group_by_label(a[:, 0], labels)) == [0, 1, 2]


def test_group_by_label_missing_label_keeps_its_rows():
    s = np.array([0.5, 0.1, 0.2, 0.7])
    labels = np.array([1.0, np.nan, 1.0, np.nan])
    groups, where = tk.group_by_label(s, labels, return_idxs=True)
    keys = list(groups)
    assert keys[0] == 1.0 and np.isnan(keys[1])
    assert groups[keys[1]].tolist() == [0.1, 0.7]
    assert where[keys[1]][0].tolist() == [1, 3]
    obj = tk.group_by_label(s, np.array(["y", "x", "y", "y"], dtype=object))
    assert list(obj) == ["x", "y"] and type(next(iter(obj))) is str
    assert obj["y"].tolist() == [0.5, 0.2, 0.7]


@pytest.mark.parametrize("a, labels", [(np.array([]), np.array([1])), (np.arange(3), np.arange(2))])
def test_group_by_label_length_mismatch(a, labels):
    with pytest.raises(ValueError, match="^`a` and `labels` must have the same length$"):
        tk.group_by_label(a, labels)


def test_group_by_label_empty():
    assert tk.group_by_label(np.array([]), np.array([])) == {}
    assert tk.group_by_label(np.array([]), np.array([]), return_idxs=True) == ({}, {})


# --------------------------------------------------------------------------
# check_random_state


def test_check_random_state():
    g1, g2 = tk.check_random_state(), tk.check_random_state(None)
    assert isinstance(g1, np.random.Generator) and g1 is not g2
    g = np.random.default_rng(1)
    assert tk.check_random_state(g) is g
    a, b = tk.check_random_state(7), tk.check_random_state(7)
    assert a is not b and a.random(3).tolist() == b.random(3).tolist()
    assert isinstance(tk.check_random_state(True), np.random.Generator)


@pytest.mark.parametrize("bad", [7.0, np.int64(7), np.random.RandomState(1), "7"])
def test_check_random_state_refuses(bad):
    with pytest.raises(ValueError, match=r"^Random state must be np.random.Generator or int $"):
        tk.check_random_state(bad)


# --------------------------------------------------------------------------
# normalize_probs


def ref_normalize(p):
    p = np.asarray(p)
    eps = np.finfo(p.dtype).eps
    p[p == np.inf] = (np.finfo(p.dtype).max - 1) / (len(p) * 1.01)
    p[np.isnan(p)] = eps
    p[p == 0] = eps
    return p / np.sum(p)


@pytest.mark.parametrize(
    "p, want",
    [([0.0, 0.0], [0.5, 0.5]), ([np.inf] * 4, [0.25] * 4), ([1.0, 3.0], [0.25, 0.75]),
     ([np.nan, np.nan, 0.0], [1 / 3] * 3)],
)
def test_normalize_probs_examples(p, want):
    got = tk.normalize_probs(list(p))
    assert got.dtype == np.float64 and np.allclose(got, want)


@pytest.mark.filterwarnings("ignore:invalid value:RuntimeWarning")
@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.float64, np.longdouble])
def test_normalize_probs_matches_numpy_in_place(dtype):
    base = np.array([0.0, 1.0, np.nan, np.inf, -0.0, 2.5, -1.0, -np.inf, 3.0] * 3, dtype=dtype)[:-1]
    ours, ref = base.copy(), base.copy()
    got = tk.normalize_probs(ours)
    want = ref_normalize(ref)
    assert got is not ours
    assert_same_array(got, want)
    assert_same_array(ours, ref)  # replacements land in the caller's array
    strided = base.copy()
    ref_strided = base.copy()
    assert_same_array(tk.normalize_probs(strided[::2]), ref_normalize(ref_strided[::2]))
    assert_same_array(strided, ref_strided)


def test_normalize_probs_failures_and_inputs():
    x = np.array([1, 3])
    with pytest.raises(ValueError):
        tk.normalize_probs(x)
    assert x.tolist() == [1, 3]
    lst = [0.0, 1.0]
    tk.normalize_probs(lst)
    assert lst == [0.0, 1.0]
    frozen = np.array([1.0, 2.0])
    frozen.flags.writeable = False
    with pytest.raises(ValueError):
        tk.normalize_probs(frozen)
    big = np.full(100_000, np.inf, dtype=np.float16)  # the inf value underflows to 0, then eps
    with pytest.warns(RuntimeWarning):
        assert_same_array(tk.normalize_probs(big.copy()), ref_normalize(big.copy()))


# --------------------------------------------------------------------------
# _to_python_obj


def test_to_python_obj_conversions():
    Point = collections.namedtuple("Point", "x y")
    d = {np.int64(3): np.float32(0.5), "b": [np.arange(2), (np.int8(1), {np.float64(2.0): None})]}
    keys_before = list(d)
    out = tk._to_python_obj(d)
    assert out is d
    assert [type(k) for k in d] == [int, str] and list(d) == [int(k) if k != "b" else k for k in keys_before]
    assert d[3] == 0.5 and type(d[3]) is float
    assert d["b"] == [[0, 1], (1, {2.0: None})]
    assert type(d["b"][1][1]) is dict and type(next(iter(d["b"][1][1]))) is float
    assert tk._to_python_obj(Point(np.int64(1), 2)) == (1, 2)
    assert type(tk._to_python_obj(Point(1, 2))) is tuple
    b = np.bool_(True)
    assert tk._to_python_obj(b) is b
    assert tk._to_python_obj(np.arange(4).reshape(2, 2)) == [[0, 1], [2, 3]]
    obj = np.array([np.int64(1), "a"], dtype=object)
    assert type(tk._to_python_obj(obj)[0]) is np.int64


def test_to_python_obj_recurses_through_module_name(monkeypatch):
    seen = []
    original = tk._to_python_obj

    def spy(x):
        seen.append(x)
        return original(x)

    monkeypatch.setattr(tk, "_to_python_obj", spy)
    original([1, (2,)])
    assert seen == [1, (2,), 2]


# --------------------------------------------------------------------------
# filter_missing_and_inf


@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.float64, np.longdouble])
def test_filter_missing_and_inf_floats(dtype):
    a = np.array([1.0, np.nan, np.inf, -2.0, -np.inf, -0.0], dtype=dtype)
    assert_same_array(tk.filter_missing_and_inf(a), np.array([1.0, -2.0, -0.0], dtype=dtype))
    assert_same_array(tk.filter_missing_and_inf(a[[1, 2, 4]]), np.array([], dtype=dtype))
    assert_same_array(tk.filter_missing_and_inf(a[::-2]), np.array([-0.0, -2.0], dtype=dtype))


def test_filter_missing_and_inf_other_kinds():
    got = tk.filter_missing_and_inf(np.array(["s", None, 3, np.inf], dtype=object))
    assert got.tolist() == ["s", 3]
    s = pd.Series([1.0, np.nan, -np.inf, 4.0], index=[10, 11, 12, 13])
    got = tk.filter_missing_and_inf(s)
    assert isinstance(got, pd.Series) and got.index.tolist() == [10, 13] and got.tolist() == [1.0, 4.0]
    assert_same_array(tk.filter_missing_and_inf(np.array([3, 1])), np.array([3, 1]))

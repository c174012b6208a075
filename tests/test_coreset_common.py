import numpy as np
import pytest
import scipy.linalg
import scipy.sparse as sp

from velmora.core.coreset.common import (
    fairness_policy_adaptor_cleaning,
    is_int,
    is_percent,
    orth,
    safe_average,
    safe_mv,
    safe_norm,
    w_dot_X,
)


@pytest.fixture
def M():
    return np.random.default_rng(0).normal(size=(12, 4))


@pytest.mark.parametrize(
    "x, positive, expected",
    [
        (3, False, True),
        (np.int32(3), True, True),
        (0, False, True),
        (0, True, False),
        (-2, True, False),
        (True, False, False),
        (np.bool_(True), False, False),
        (100.0, False, False),
        ((10, 20), True, False),
        ("5", False, False),
        ({"a": 1}, False, False),
    ],
)
def test_is_int(x, positive, expected):
    assert is_int(x, positive=positive) is expected


@pytest.mark.parametrize(
    "x, expected",
    [
        (0.5, True),
        (1.0, True),
        (np.float32(0.25), True),
        (np.float64(1.0), True),
        (0.0, False),
        (1.5, False),
        (float("nan"), False),
        (1, False),
        (1000, False),
        (True, False),
        ("0.5", False),
        ({}, False),
    ],
)
def test_is_percent(x, expected):
    assert is_percent(x) is expected


def test_w_dot_X_forms(M):
    w = np.arange(12.0)
    y = np.ones(12)
    Xw, yw = w_dot_X(M, y=y, w=w)
    np.testing.assert_allclose(Xw, M * np.sqrt(w)[:, None])
    np.testing.assert_allclose(yw, np.sqrt(w))
    Xs = w_dot_X(sp.csr_matrix(M), w=w)
    assert sp.issparse(Xs) and Xs.format == "csr"
    np.testing.assert_allclose(Xs.toarray(), Xw)
    assert w_dot_X(M) is M
    with pytest.raises(ValueError, match="Weights must be non-negative"):
        w_dot_X(M, w=-w)


@pytest.mark.parametrize("sparse", [False, True])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_orth_basis_and_svd(M, sparse, dtype):
    A = M.astype(dtype)
    u, s, vt = orth(sp.csr_matrix(A) if sparse else A, return_s_vt=True)
    assert u.dtype == dtype and s.dtype == dtype and vt.dtype == dtype
    assert u.shape == (12, 4) and s.shape == (4,) and vt.shape == (4, 4)
    tol = 1e-4 if dtype == np.float32 else 1e-10
    np.testing.assert_allclose(u.T @ u, np.eye(4), atol=tol)
    np.testing.assert_allclose(A @ (vt.T / s), u, atol=tol * 10)


@pytest.mark.parametrize("shape", [(300, 7), (7, 300), (9, 9)])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("layout", ["C", "F", "strided"])
def test_orth_factors_equal_scipys_svd(shape, dtype, layout):
    # The native LAPACK call must reproduce SciPy's SVD bit for bit.
    A = np.random.default_rng(3).normal(size=(shape[0], 2 * shape[1])).astype(dtype)
    A = A[:, ::2] if layout == "strided" else np.asarray(A[:, : shape[1]], order=layout)
    u, s, vt = orth(A, return_s_vt=True)
    U, S, VT = scipy.linalg.svd(A, full_matrices=False)
    assert u.dtype == dtype
    for got, want in ((u, U), (s, S), (vt, VT)):
        np.testing.assert_array_equal(got, want)


def test_orth_truncates_to_rank_and_n_components(M):
    low = M[:, :2] @ np.array([[1.0, 0, 2, 1], [0, 1.0, 3, 1]])  # rank 2
    u, s, vt = orth(low, return_s_vt=True)
    assert u.shape == (12, 2) and np.all(s > 0)
    assert np.isfinite(vt.T / s).all()
    assert orth(M, n_components=3).shape == (12, 3)
    assert orth(M, n_components=50).shape == (12, 4)
    assert orth(np.zeros((5, 3))).shape == (5, 0)
    dup = np.repeat(M[:1], 6, axis=0)  # one distinct row
    assert orth(dup, solver="cleaning").shape == (6, 1)


@pytest.mark.parametrize("sparse", [False, True])
@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_orth_non_finite_message(M, sparse, bad):
    A = M.copy()
    A[3, 1] = bad
    with pytest.raises(ValueError) as err:
        orth(sp.csr_matrix(A) if sparse else A)
    assert str(err.value) == "array must not contain infs or NaNs"


def test_orth_argument_errors(M):
    with pytest.raises(ValueError, match="Unknown solver: arpack"):
        orth(M, solver="arpack")
    with pytest.raises(TypeError):
        orth(M, solver_kwargs="n_iter=2")


@pytest.mark.parametrize("sparse", [False, True])
@pytest.mark.parametrize(
    "shape, vlen, axis, rule",
    [
        ((5, 3), 5, None, "rows"),
        ((5, 3), 3, None, "cols"),
        ((4, 4), 4, None, "rows"),
        ((4, 4), 4, 1, "cols"),
        ((5, 3), 5, 0, "rows"),
    ],
)
def test_safe_mv_rules(sparse, shape, vlen, axis, rule):
    A = np.arange(1.0, 1 + shape[0] * shape[1]).reshape(shape)
    v = np.arange(2.0, 2 + vlen)
    expected = A * (v[:, None] if rule == "rows" else v[None, :])
    out = safe_mv(sp.csc_matrix(A) if sparse else A, v, "csr" if sparse else None, axis=axis)
    if sparse:
        assert sp.issparse(out) and out.format == "csr"
        out = out.toarray()
    np.testing.assert_allclose(out, expected)


@pytest.mark.parametrize("axis", [None, 0, 1])
def test_safe_mv_bad_length(axis):
    with pytest.raises(ValueError, match="one entry per row or per column"):
        safe_mv(np.ones((5, 3)), np.ones(4), axis=axis)


@pytest.mark.parametrize("kind", ["dense", "float32", "csr", "csc", "coo_duplicates"])
@pytest.mark.parametrize("axis", [0, 1])
def test_safe_norm(M, kind, axis):
    A = M.astype(np.float32) if kind == "float32" else M
    expected = np.linalg.norm(A, axis=axis)
    if kind in ("csr", "csc"):
        A = sp.csr_matrix(A) if kind == "csr" else sp.csc_matrix(A)
    elif kind == "coo_duplicates":
        # the same entry split in two halves must count as one value
        coo = sp.coo_matrix(M)
        A = sp.coo_matrix(
            (np.r_[coo.data / 2, coo.data / 2], (np.r_[coo.row, coo.row], np.r_[coo.col, coo.col])),
            shape=M.shape,
        )
    out = safe_norm(A, axis=axis)
    assert out.ndim == 1 and np.all(out >= 0)
    np.testing.assert_allclose(out, expected, rtol=1e-5)


@pytest.mark.parametrize("sparse", [False, True])
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("axis", [0, 1])
def test_safe_average(M, sparse, weighted, axis):
    w = np.arange(1.0, 1 + M.shape[axis]) if weighted else None
    out = safe_average(sp.csr_matrix(M) if sparse else M, weights=w, axis=axis)
    assert out.shape == (M.shape[1 - axis],)
    np.testing.assert_allclose(out, np.average(M, axis=axis, weights=w))


@pytest.mark.parametrize("sparse", [False, True])
def test_safe_average_zero_weights(M, sparse):
    with pytest.raises(ZeroDivisionError, match="Weights sum to zero, can't be normalized"):
        safe_average(sp.csr_matrix(M) if sparse else M, weights=np.zeros(12))


@pytest.mark.parametrize(
    "size, available, expected",
    [
        (10, {"a": 5, "b": 3, "c": 1}, {"a": 5, "b": 3, "c": 1}),
        (4, {"a": 6, "b": 2}, {"a": 3, "b": 1}),
        (5, {"a": 6, "b": 2, "c": 2}, {"a": 3, "b": 1, "c": 1}),
        (3, {"b": 1, "a": 1, "c": 1, "d": 1}, {"b": 1, "a": 1, "c": 1}),
        (2, {"a": 100, "b": 1}, {"a": 2}),
        (7, {1: 0, 2: 9}, {2: 7}),
        (0, {"a": 3}, {}),
        (None, {"a": 3}, {}),
        (5, {}, {}),
    ],
)
def test_fairness_policy_adaptor_cleaning(size, available, expected):
    out = fairness_policy_adaptor_cleaning(size, available)
    assert out == expected and list(out) == list(expected)
    assert all(type(v) is int for v in out.values())
    if available and size:
        assert sum(out.values()) == min(size, sum(available.values()))
        assert all(out[c] <= available[c] for c in out)

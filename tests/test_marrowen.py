import numpy as np
import pytest
import scipy.sparse as sp

from velmora.core.coreset import marrowen as mw

NONFINITE = "array must not contain infs or NaNs"


# ---------------------------------------------------------------- references

def leverage(M):
    """Leverage scores of the rows of M (float64, exact rank)."""
    M = np.asarray(M, dtype=np.float64)
    u, s, _ = np.linalg.svd(M, full_matrices=False)
    k = int(np.sum(s > max(M.shape) * np.finfo(float).eps * s.max())) if s.size else 0
    return np.sum(u[:, :k] ** 2, axis=1)


def super_ref(M):
    M = np.asarray(M, dtype=np.float64) ** 2
    return np.sum(M / (M.sum(axis=0) + np.finfo(np.float32).eps), axis=1)


def woodruff_ref(X, gamma=0.5, seed=0):
    """The count-sketch scores drawn exactly as the algorithm draws them."""
    np.random.seed(seed)
    X = X.astype(np.float32)
    n, d = X.shape
    s1 = round(np.log(n) / gamma ** 2)
    sketch1 = np.zeros((s1, d))
    js = np.random.choice(s1, n)
    signs = np.sign(np.random.randn(n))
    Y = X * signs[:, None]
    pairs = np.hstack([js[:, None], np.arange(n)[:, None]])
    pairs = pairs[np.argsort(pairs[:, 0])]
    buckets, first = np.unique(pairs[:, 0], return_index=True)
    for b, rows in zip(buckets, np.split(pairs[:, 1], first[1:])):
        sketch1[b] = np.sum(Y[rows], axis=0)
    _, R = np.linalg.qr(sketch1, mode="complete")
    temp2 = np.linalg.pinv(R) * (np.random.randn(d, s1) / np.sqrt(s1))
    return np.sum((X.dot(temp2)) ** 2, axis=1)


@pytest.fixture
def data():
    rng = np.random.default_rng(7)
    X = rng.normal(size=(40, 6))
    w = rng.uniform(0.5, 3.0, size=40)
    w[[3, 11]] = 0.0
    return X, w


# ---------------------------------------------------------------- "svd"

@pytest.mark.parametrize("layout", ["C", "F"])
@pytest.mark.parametrize("weighted", [False, True])
def test_svd_is_leverage_of_weighted_matrix(data, layout, weighted):
    X, w = data
    X = np.asarray(X, order=layout)
    s = mw.sensitivity_svd(X, w if weighted else None)
    Xw = X * np.sqrt(w)[:, None] if weighted else X
    assert s.dtype == np.float32 and s.shape == (40,)
    np.testing.assert_allclose(s, leverage(Xw), atol=2e-5)
    if weighted:
        assert np.all(s[[3, 11]] == 0)


@pytest.mark.parametrize("shape, n_components, total", [
    ((5, 3), None, 3), ((2, 3), None, 2), ((30, 4), 2, 2), ((30, 4), 9, 4)])
def test_svd_number_of_components(shape, n_components, total):
    X = np.random.default_rng(1).normal(size=shape)
    s = mw.sensitivity_svd(X, n_components=n_components)
    assert s.sum() == pytest.approx(total, rel=1e-5)


def test_svd_orthonormal_columns_give_row_norms():
    q, _ = np.linalg.qr(np.random.default_rng(2).normal(size=(12, 3)))
    s = mw.sensitivity_svd(q, dtype="float64")
    np.testing.assert_allclose(s, np.sum(q ** 2, axis=1), atol=1e-12)


def test_svd_passes_arguments_to_orth_and_keeps_float64_input(monkeypatch, data):
    X, _ = data
    seen = []

    def fake_orth(M, **kw):
        seen.append((M, kw))
        return np.ones((M.shape[0], 2))

    monkeypatch.setattr(mw, "orth", fake_orth)
    s = mw.sensitivity_svd(X, dtype="float64", solver="cleaning", solver_kwargs={"a": 1})
    (M, kw), = seen
    assert M is X
    assert kw == {"n_components": 6, "solver": "cleaning", "solver_kwargs": {"a": 1}}
    np.testing.assert_array_equal(s, np.full(40, 2.0))


@pytest.mark.parametrize("dtype, message, calls", [
    ("float32", NONFINITE, ["float32", "float64"]),
    ("float64", NONFINITE, ["float64"]),
    ("float32", "something else", ["float32"]),
])
def test_svd_retry_rule(monkeypatch, data, dtype, message, calls):
    X, _ = data
    seen = []

    def failing_orth(M, **kw):
        seen.append(M.dtype.name)
        if len(seen) == 1:
            raise ValueError(message)
        return np.eye(M.shape[0], 1)

    monkeypatch.setattr(mw, "orth", failing_orth)
    if len(calls) == 2:
        assert mw.sensitivity_svd(X, dtype=dtype)[0] == 1.0
    else:
        with pytest.raises(ValueError, match=message):
            mw.sensitivity_svd(X, dtype=dtype)
    assert seen == calls


def test_svd_float64_retry_starts_from_callers_data(data):
    # 1e39 overflows float32; the retry must use the caller's float64 values,
    # weighted once.
    X, w = data
    X = X.copy()
    X[0, 0] = 1e39
    with np.errstate(over="ignore"):
        s = mw.sensitivity_svd(X, w)
    assert s.dtype == np.float64
    np.testing.assert_allclose(s, leverage(X * np.sqrt(w)[:, None]), atol=1e-9)


def test_svd_second_failure_propagates(monkeypatch, data):
    def always(M, **kw):
        raise ValueError(NONFINITE)

    monkeypatch.setattr(mw, "orth", always)
    with pytest.raises(ValueError, match=NONFINITE):
        mw.sensitivity_svd(data[0])


# ---------------------------------------------------------------- "super"

@pytest.mark.parametrize("kind", ["dense", "fortran", "csr", "csc", "coo"])
def test_super_formula_dense_and_sparse(data, kind):
    X, w = data
    X = X.copy()
    X[:, 2] = 0.0  # an all-zero column adds nothing
    conv = {"dense": np.asarray, "fortran": np.asfortranarray, "csr": sp.csr_matrix,
            "csc": sp.csc_matrix, "coo": sp.coo_matrix}[kind]
    for weights, ref in [(None, super_ref(X)), (w, super_ref(X * np.sqrt(w)[:, None]))]:
        s = mw.sensitivity_svd_super(conv(X), weights)
        assert s.shape == (40,) and np.all(np.isfinite(s))
        np.testing.assert_allclose(s, ref, rtol=1e-5, atol=1e-7)
    assert np.all(s[[3, 11]] == 0)


def test_super_square_sparse_scales_columns_by_their_totals():
    X = np.arange(1.0, 10.0).reshape(3, 3)
    X[0, 1] = 0
    np.testing.assert_allclose(mw.sensitivity_svd_super(sp.csr_matrix(X)), super_ref(X),
                               rtol=1e-6)


def test_super_sparse_duplicates_are_summed():
    coo = sp.coo_matrix(([1.0, 2.0, 4.0], ([0, 0, 1], [0, 0, 0])), shape=(2, 1))
    np.testing.assert_allclose(mw.sensitivity_svd_super(coo), super_ref(coo.toarray()),
                               rtol=1e-6)


def test_super_single_sparse_row_has_one_value():
    s = mw.sensitivity_svd_super(sp.csr_matrix(np.array([[1.0, 2.0]])))
    assert s.shape == (1,)


@pytest.mark.parametrize("X, w, exc", [
    (np.zeros((0, 3)), None, IndexError),
    (np.array([[1.0, np.nan], [2.0, 3.0]]), None, ValueError),
    (sp.csr_matrix(np.array([[1.0, np.inf], [2.0, 3.0]])), None, ValueError),
    (np.ones((3, 2)), np.array([1.0, -1.0, 1.0]), ValueError),
    (np.ones((3, 2), dtype=int), None, ValueError),  # dtype "int64": no epsilon
])
def test_super_refuses_unsound_input(X, w, exc):
    dtype = "int64" if X.dtype.kind == "i" else "float32"
    with pytest.raises(exc):
        mw.sensitivity_svd_super(X, w, dtype=dtype)


# ---------------------------------------------------------------- "group"

def group_ref(X, w, J):
    Xw = X * np.sqrt(w)[:, None]
    d = X.shape[1]
    return sum(leverage(Xw[:, s:s + J]) for s in range(0, d, J))


@pytest.mark.parametrize("d", [1, 3, 10, 16])
@pytest.mark.parametrize("kind", ["dense", "csc"])
def test_group_weights_rows_once(d, kind):
    rng = np.random.default_rng(d)
    X = rng.normal(size=(30, d))
    w = rng.uniform(0.2, 4.0, size=30)
    w[5] = 0
    J = int(np.sqrt(d))
    Xin = sp.csc_matrix(X) if kind == "csc" else X
    s = mw.sensitivity_svd_groups(Xin, w, n_components=1)
    assert s.dtype == np.float64
    np.testing.assert_allclose(s, group_ref(X, w, J), atol=5e-5)
    assert s[5] == 0


def test_group_blocks_and_dtypes(monkeypatch):
    X = np.random.default_rng(3).normal(size=(20, 10))
    seen = []

    def fake_orth(M, **kw):
        seen.append((M.shape[1], M.dtype.name, kw["n_components"]))
        return np.zeros((M.shape[0], 1))

    monkeypatch.setattr(mw, "orth", fake_orth)
    mw.sensitivity_svd_groups(X, np.ones(20), dtype="float64")
    assert seen == [(3, "float32", 3), (3, "float32", 3), (3, "float32", 3), (1, "float64", 1)]


def test_group_without_columns():
    with pytest.raises(ZeroDivisionError):
        mw.sensitivity_svd_groups(np.zeros((3, 0)))


# ---------------------------------------------------------------- "woodruff"

@pytest.mark.parametrize("n, d, gamma", [(2, 3, 0.5), (50, 4, 0.5), (200, 7, 0.8)])
def test_woodruff_matches_reference_draws(n, d, gamma):
    X = np.random.default_rng(n).normal(size=(n, d))
    expected = woodruff_ref(X, gamma, seed=n)
    np.random.seed(n)
    s = mw.sensitivity_woodruff(X, gamma=gamma)
    np.testing.assert_allclose(s, expected, rtol=1e-6, atol=1e-12)
    # The three draws consumed the same stream as the reference did.
    np.random.seed(n)
    woodruff_ref(X, gamma, seed=n)
    after = np.random.rand()
    np.random.seed(n)
    mw.sensitivity_woodruff(X, gamma=gamma)
    assert np.random.rand() == after


@pytest.mark.parametrize("form", [np.asfortranarray, sp.csr_matrix, sp.csc_matrix])
def test_woodruff_ignores_weights_and_layout(data, form):
    X, w = data
    np.random.seed(5)
    base = mw.sensitivity_woodruff(X)
    np.random.seed(5)
    other = mw.sensitivity_woodruff(form(X), w, n_components=3)
    np.testing.assert_allclose(other, base, rtol=1e-6, atol=1e-12)


@pytest.mark.parametrize("X, exc", [
    (np.ones((1, 3)), ValueError),          # no sketch rows
    (np.zeros((0, 3)), OverflowError),      # log of zero rows
    (np.array([[1.0, np.inf], [0.0, 1.0], [2.0, 2.0]]), ValueError),
])
def test_woodruff_failures(X, exc):
    with np.errstate(divide="ignore"), pytest.raises(exc):
        mw.sensitivity_woodruff(X)


# ---------------------------------------------------------------- call forms

FUNCS = ["sensitivity_svd", "sensitivity_svd_super", "sensitivity_svd_groups",
         "sensitivity_woodruff"]


@pytest.mark.parametrize("name, kwargs, expected", [
    ("sensitivity_svd", {"n_components": np.int64(2)}, "expected int, got numpy.int64"),
    ("sensitivity_svd", {"n_components": True}, "expected int, got bool"),
    ("sensitivity_svd", {"solver": None}, "expected str, got NoneType"),
    ("sensitivity_svd", {"dtype": None}, "expected str, got NoneType"),
    ("sensitivity_svd_super", {"dtype": np.str_("float32")}, "expected str, got numpy.str_"),
    ("sensitivity_svd_groups", {"dtype": None}, "expected str, got NoneType"),
    ("sensitivity_woodruff", {"n_components": 2.0}, "expected int, got float"),
    ("sensitivity_woodruff", {"dtype": 32}, "expected str, got int"),
])
def test_argument_types(name, kwargs, expected):
    with pytest.raises(TypeError, match=r"Argument '\w+' has incorrect type \(" + expected):
        getattr(mw, name)(np.ones((4, 2)), **kwargs)


@pytest.mark.parametrize("name", ["sensitivity_svd_super", "sensitivity_svd_groups"])
def test_any_n_components_accepted_where_unused(name):
    X = np.random.default_rng(0).normal(size=(9, 4))
    np.testing.assert_array_equal(getattr(mw, name)(X, n_components="x"), getattr(mw, name)(X))


@pytest.mark.parametrize("name", FUNCS)
def test_call_errors_and_shapes(name):
    f = getattr(mw, name)
    with pytest.raises(TypeError, match=rf"^{name}\(\) got an unexpected keyword argument 'k'$"):
        f(np.ones((4, 2)), k=2)
    with pytest.raises(TypeError, match=rf"^{name}\(\) takes from 1 to 2 positional"):
        f(np.ones((4, 2)), None, None)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'X'"):
        f(w=None)
    with pytest.raises(ValueError, match="values to unpack"):
        f(np.ones(4))
    assert f(X=np.random.default_rng(0).normal(size=(6, 2)), w=None).shape == (6,)


@pytest.mark.parametrize("name", ["sensitivity_svd", "sensitivity_svd_groups"])
def test_weight_length_checked(name):
    with pytest.raises(ValueError):
        getattr(mw, name)(np.ones((4, 2)), np.ones(3))


# ---------------------------------------------------------------- CoresetSVD

ALGORITHMS = ["svd", "super", "group", "woodruff"]


def test_coreset_defaults():
    c = mw.CoresetSVD()
    assert (c.algorithm, c.det_weights_behaviour, c.deterministic_size) == ("svd", "auto", None)
    assert c.sensitivity_kwargs == {}
    assert isinstance(c.random_state, np.random.Generator)
    assert mw.CoresetSVD._coreset_type == "unsupervised"
    assert mw.CoresetSVD._possible_sensitivities == ALGORITHMS


def test_coreset_passes_three_keywords_to_base_first(monkeypatch):
    base = mw.CoresetSVD.__mro__[1]
    seen = []
    monkeypatch.setattr(base, "__init__", lambda self, **kw: seen.append(kw))
    with pytest.raises(ValueError, match=r"^Sensitivity must be in \['svd', 'super', 'group', 'woodruff'\]$"):
        mw.CoresetSVD(algorithm="SVD", random_state=3, deterministic_size=0.5, gamma=1)
    assert seen == [{"random_state": 3, "det_weights_behaviour": "auto", "deterministic_size": 0.5}]


@pytest.mark.parametrize("kwargs, match", [
    ({"algorithm": None}, r"'algorithm' has incorrect type \(expected str, got NoneType\)"),
    ({"det_weights_behaviour": None}, r"'det_weights_behaviour' .*expected str, got NoneType"),
    ({"deterministic_size": 10}, r"'deterministic_size' .*expected float, got int"),
])
def test_coreset_argument_types(kwargs, match):
    with pytest.raises(TypeError, match=match):
        mw.CoresetSVD(**kwargs)
    assert mw.CoresetSVD(deterministic_size=10.0).deterministic_size == 10.0


def test_coreset_refuses_positional_arguments():
    with pytest.raises(TypeError, match=r"^__init__\(\) takes exactly 1 positional argument \(2 given\)$"):
        mw.CoresetSVD("svd")


@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_coreset_sensitivity_dispatch(monkeypatch, algorithm):
    name = dict(zip(ALGORITHMS, FUNCS))[algorithm]
    calls = []
    monkeypatch.setattr(mw, name, lambda *a, **kw: calls.append((a, kw)) or np.arange(3.0))
    c = mw.CoresetSVD(algorithm=algorithm, n_components=5)
    X, w = np.ones((3, 2)), np.ones(3)
    out = c.sensitivity(X, np.zeros(3), w)
    np.testing.assert_array_equal(out, np.arange(3.0))
    c.sensitivity(X=X)
    assert calls == [((X, w), {"n_components": 5}), ((X, None), {"n_components": 5})]
    assert c.sensitivity_kwargs == {"n_components": 5}


def test_coreset_sensitivity_values_ignore_y(data):
    X, w = data
    c = mw.CoresetSVD(dtype="float64")
    s = c.sensitivity(X, w=w)
    np.testing.assert_array_equal(s, c.sensitivity(X, np.arange(40), w))
    np.testing.assert_array_equal(s, mw.sensitivity_svd(X, w, dtype="float64"))


def test_coreset_keyword_failures_at_sensitivity(data):
    X, _ = data
    # A keyword the chosen function does not take is refused at construction...
    with pytest.raises(TypeError, match=r"^CoresetSVD\.__init__\(\) got an unexpected keyword "
                                        r"argument 'solver'$"):
        mw.CoresetSVD(algorithm="woodruff", solver="auto")
    assert mw.CoresetSVD(algorithm="svd", solver="auto").sensitivity_kwargs == {"solver": "auto"}
    # ... and one put in afterwards by the call.
    c = mw.CoresetSVD(algorithm="woodruff")
    c.sensitivity_kwargs = {"solver": "auto"}
    with pytest.raises(TypeError, match="unexpected keyword argument 'solver'"):
        c.sensitivity(X)
    c = mw.CoresetSVD()
    c._algorithm = "pca"
    with pytest.raises(ValueError, match="^Sensitivity must be in "):
        c.sensitivity(X)
    c = mw.CoresetSVD()
    c.sensitivity_kwargs = None
    with pytest.raises(TypeError, match="argument after \\*\\* must be a mapping, not NoneType"):
        c.sensitivity(X)
    with pytest.raises(TypeError, match="takes from 2 to 4 positional arguments but 5 were given"):
        c.sensitivity(X, None, None, None)


@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_coreset_build_samples_and_pickles(data, algorithm):
    import pickle

    X, w = data
    np.random.seed(0)  # the woodruff sketch draws from numpy's process-wide generator
    c = mw.CoresetSVD(algorithm=algorithm, random_state=0)
    idxs, weights = c.build(X, w=w, coreset_size=10)
    assert len(idxs) == len(weights) and len(idxs) > 0
    if algorithm != "woodruff":  # the sketch's scores do not depend on the weights
        assert not set(idxs.tolist()) & {3, 11}  # zero-weight rows have zero sensitivity
    again = pickle.loads(pickle.dumps(c))
    assert again.algorithm == algorithm and again.sensitivity_kwargs == {}

import numpy as np
import pytest
import scipy.sparse as sp

from velmora.core.coreset import marrowen as mw
from velmora.core.coreset import wendrake as wd

NAMES = {"svd": "sensitivity_svd", "super": "sensitivity_svd_super",
         "group": "sensitivity_svd_groups", "woodruff": "sensitivity_woodruff"}


@pytest.fixture
def X():
    return np.random.default_rng(4).normal(size=(25, 3))


@pytest.fixture
def record(monkeypatch):
    """Replaces the four SVD-family functions; returns the calls they get."""
    calls = []
    for word, name in NAMES.items():
        def fake(M, w=None, *, n_components=None, _word=word):
            calls.append((_word, M, w, n_components))
            return np.full(M.shape[0], 1.0)
        monkeypatch.setattr(wd, name, fake)
    return calls


@pytest.mark.parametrize("word", list(NAMES))
def test_dispatch_and_extended_matrix(record, X, word):
    w = np.arange(25.0)
    out = wd.sensitivity_pca(X, w, svd_function=word)
    np.testing.assert_array_equal(out, np.ones(25))
    (got, M, w_seen, nc), = record
    assert got == word and w_seen is w and nc == 4
    assert M.shape == (25, 4) and M.dtype == np.float32
    r = np.float32(1) + np.linalg.norm(X.astype(np.float32), axis=1).max()
    np.testing.assert_allclose(M[:, -1], r, rtol=1e-6)
    np.testing.assert_array_equal(M[:, :3], X.astype(np.float32))


@pytest.mark.parametrize("rows, n_components, column, nc", [
    ([[3.0, 4.0], [0.0, 1.0]], None, 6.0, 3),
    ([[3.0, 4.0], [0.0, 1.0]], 3, 6.0, 4),
    ([[0.0, 0.0], [0.0, 0.0]], 0, 1.0, 1),
])
def test_constant_column_and_components(record, rows, n_components, column, nc):
    wd.sensitivity_pca(np.array(rows), n_components=n_components)
    (_, M, _, got_nc), = record
    assert got_nc == nc
    np.testing.assert_array_equal(M[:, -1], column)


@pytest.mark.parametrize("fmt", ["csr", "csc"])
def test_sparse_input_gives_sparse_matrix_in_dtype(record, X, fmt):
    wd.sensitivity_pca(sp.random(25, 3, density=0.5, format=fmt, random_state=1), dtype="float64")
    (_, M, _, _), = record
    assert sp.issparse(M) and M.dtype == np.float64 and M.shape == (25, 4)


def test_conversion_copies_only_on_dtype_change(monkeypatch, record):
    seen = []
    monkeypatch.setattr(wd, "safe_norm", lambda M, axis: seen.append(M) or np.ones(M.shape[0]))
    X32 = np.ones((4, 2), dtype=np.float32)
    X64 = np.ones((4, 2))
    wd.sensitivity_pca(X32)
    wd.sensitivity_pca(X64)
    assert seen[0] is X32
    assert seen[1] is not X64 and seen[1].dtype == np.float32


@pytest.mark.parametrize("word", list(NAMES))
def test_values_equal_family_function_on_extended_matrix(X, word):
    X32 = X.astype(np.float32)
    ext = np.hstack([X32, np.full((25, 1), 1 + np.linalg.norm(X32, axis=1).max(), np.float32)])
    w = np.linspace(0.5, 2.0, 25)
    np.random.seed(0)
    ref = getattr(mw, NAMES[word])(ext, w=w, n_components=4)
    np.random.seed(0)
    np.testing.assert_allclose(wd.sensitivity_pca(X, w, svd_function=word), ref, rtol=1e-5)


@pytest.mark.parametrize("kwargs, exc, match", [
    ({"svd_function": "SVD"}, ValueError, "^Unknown svd_function$"),
    ({"svd_function": mw.sensitivity_svd}, ValueError, "^Unknown svd_function$"),
    ({"dtype": None}, TypeError, r"Argument 'dtype' has incorrect type \(expected str, got NoneType\)"),
    ({"n_components": True}, TypeError, r"'n_components' has incorrect type \(expected int, got bool\)"),
    ({"n_components": np.int32(2)}, TypeError, "expected int, got numpy.int32"),
    ({"foo": 1}, TypeError, r"^sensitivity_pca\(\) got an unexpected keyword argument 'foo'$"),
])
def test_pca_argument_errors(X, kwargs, exc, match):
    with pytest.raises(exc, match=match):
        wd.sensitivity_pca(X, **kwargs)


def test_pca_shape_errors():
    with pytest.raises(TypeError, match="takes from 1 to 2 positional"):
        wd.sensitivity_pca(np.ones((3, 2)), None, "svd")
    with pytest.raises(ValueError):
        wd.sensitivity_pca(np.ones((0, 2)))
    with pytest.raises(ValueError):
        wd.sensitivity_pca(np.ones((2, 2, 2)))


# ---------------------------------------------------------------- CoresetPCA

def test_coreset_defaults_and_class_attributes():
    c = wd.CoresetPCA()
    assert (c.algorithm, c.det_weights_behaviour, c.deterministic_size) == ("svd", "auto", None)
    assert c.sensitivity_kwargs == {}
    assert wd.CoresetPCA._coreset_type == "unsupervised"
    assert wd.CoresetPCA._possible_sensitivities == list(NAMES)


@pytest.mark.parametrize("args, kwargs, exc, match", [
    ((True,), {}, TypeError, r"'n_components' .*expected int, got bool"),
    ((), {"algorithm": 1}, TypeError, r"'algorithm' .*expected str, got int"),
    ((), {"det_weights_behaviour": None}, TypeError, r"'det_weights_behaviour' .*got NoneType"),
    ((), {"deterministic_size": 100}, TypeError, r"'deterministic_size' .*expected float, got int"),
    ((1, 2), {}, TypeError, "takes from 1 to 2 positional arguments but 3 were given"),
    ((1,), {"n_components": 2}, TypeError, "got multiple values for argument 'n_components'"),
    ((), {"algorithm": "SVD"}, ValueError,
     r"^Sensitivity must be in \['svd', 'super', 'group', 'woodruff'\]$"),
])
def test_coreset_constructor_errors(args, kwargs, exc, match):
    with pytest.raises(exc, match=match):
        wd.CoresetPCA(*args, **kwargs)


def test_coreset_base_receives_three_keywords(monkeypatch):
    base = wd.CoresetPCA.__mro__[1]
    seen = []
    monkeypatch.setattr(base, "__init__", lambda self, **kw: seen.append(kw))
    c = wd.CoresetPCA(2, algorithm="group", random_state=1, deterministic_size=100.0, dtype="float64")
    assert seen == [{"random_state": 1, "det_weights_behaviour": "auto", "deterministic_size": 100.0}]
    assert c.sensitivity_kwargs == {"dtype": "float64"} and c.algorithm == "group"


@pytest.mark.parametrize("n_components, expected", [(None, 4), (2, 3)])
def test_coreset_sensitivity_call(record, X, n_components, expected):
    c = wd.CoresetPCA(n_components, algorithm="super", dtype="float64")
    w = np.ones(25)
    np.testing.assert_array_equal(c.sensitivity(X, np.zeros(25), w), np.ones(25))
    (word, M, w_seen, nc), = record
    assert (word, nc, w_seen is w) == ("super", expected, True)
    np.testing.assert_array_equal(M[:, :3], X)  # converted to float64 before extending


@pytest.mark.parametrize("kwargs, match", [
    ({"svd_function": "svd"}, "multiple values for keyword argument 'svd_function'"),
    ({"gamma": 0.5}, "unexpected keyword argument 'gamma'"),
    (None, "argument after \\*\\* must be a mapping, not NoneType"),
])
def test_coreset_bad_stored_keywords(X, kwargs, match):
    c = wd.CoresetPCA()
    c.sensitivity_kwargs = kwargs
    with pytest.raises(TypeError, match=match):
        c.sensitivity(X)


def test_coreset_build_and_values(X):
    c = wd.CoresetPCA(random_state=0)
    np.testing.assert_array_equal(c.sensitivity(X), wd.sensitivity_pca(X))
    idxs, weights = c.build(X, coreset_size=8)
    assert len(idxs) == len(weights) > 0 and np.all(weights > 0)

import numpy as np
import pytest

from velmora.core.coreset import marrowen
from velmora.core.coreset import ostravin as ov
from velmora.core.coreset.ostravin import CoresetReg


# ---------------------------------------------------------------- references

def dm_ref(X, y, w=None, dtype="float32"):
    """Leverage share (exact rank) and fitted-value share, halved and added."""
    A = np.hstack([X.astype(dtype), np.ones((len(X), 1), dtype)]).astype(np.float64)
    y = np.asarray(y, dtype=np.float64)
    if w is not None:
        A, y = A * np.sqrt(w)[:, None], y * np.sqrt(w)
    u, s, _ = np.linalg.svd(A, full_matrices=False)
    r = int(np.sum(s > s.max() * len(s) * np.finfo(dtype).eps))
    lev = np.sum(u[:, :r] ** 2, axis=1)
    f = A @ np.linalg.lstsq(A, y, rcond=None)[0]
    fit = f ** 2 / np.sum(f ** 2) if np.any(f) else np.zeros_like(f)
    return lev / lev.sum() / 2 + fit / 2


@pytest.fixture
def data():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(60, 4))
    y = X @ np.array([1.0, -2.0, 0.5, 3.0]) + rng.normal(size=60)
    w = rng.uniform(0.2, 3.0, size=60)
    return X, y, w


# ---------------------------------------------------------------- sensitivity_dm

@pytest.mark.parametrize("dtype", ["float32", "float64"])
@pytest.mark.parametrize("weighted", [False, True])
def test_dm_matches_reference_and_sums_to_one(data, dtype, weighted):
    X, y, w = data
    w = w if weighted else None
    X0 = X.copy()
    s = ov.sensitivity_dm(X, y, w, dtype=dtype)
    np.testing.assert_allclose(s, dm_ref(X, y, w, dtype), rtol=1e-4 if dtype == "float32" else 1e-9)
    assert s.shape == (60,) and np.all(s >= 0)
    assert s.sum() == pytest.approx(1.0)
    np.testing.assert_array_equal(X, X0)


@pytest.mark.parametrize(
    "X_dtype, y_dtype, dtype, expected",
    [
        (np.float64, np.float64, "float32", np.float64),
        (np.float32, np.float32, "float32", np.float32),
        (np.float64, np.int64, "float64", np.float64),
    ],
)
def test_dm_result_type_follows_target(data, X_dtype, y_dtype, dtype, expected):
    X, y, _ = data
    s = ov.sensitivity_dm(X.astype(X_dtype), y.astype(y_dtype), dtype=dtype)
    assert s.dtype == expected


def test_dm_small_block_has_equal_leverage_half():
    rng = np.random.default_rng(0)
    X, y = rng.normal(size=(4, 5)), rng.normal(size=4)
    s = ov.sensitivity_dm(X, y, dtype="float64")
    f = np.hstack([X, np.ones((4, 1))]) @ np.linalg.lstsq(np.hstack([X, np.ones((4, 1))]), y, rcond=None)[0]
    np.testing.assert_allclose(s - f ** 2 / np.sum(f ** 2) / 2, 1 / 8, atol=1e-12)


def test_dm_zero_target_gives_leverage_half_only(data):
    X, _, _ = data
    with np.errstate(all="raise"):
        s = ov.sensitivity_dm(X, np.zeros(60), dtype="float64")
    assert np.all(np.isfinite(s))
    np.testing.assert_allclose(s, dm_ref(X, np.zeros(60), dtype="float64"), rtol=1e-9)
    assert s.sum() == pytest.approx(0.5)


def test_dm_row_with_zero_fit_gets_leverage_only(data):
    X, _, _ = data
    X = X.copy()
    X[0] = 0.0
    y = X[:, 0] * 2.0  # the fit is exact and zero at row 0
    s = ov.sensitivity_dm(X, y, dtype="float64")
    A = np.hstack([X, np.ones((60, 1))])
    u = np.linalg.svd(A, full_matrices=False)[0]
    assert s[0] == pytest.approx(np.sum(u[0] ** 2) / 5 / 2, rel=1e-6)


def test_dm_dependent_columns_carry_no_arbitrary_leverage(data):
    # A duplicated column (and one-hot columns summing to the intercept) add
    # no direction: the sensitivities equal those of the reduced design.
    X, y, w = data
    onehot = np.eye(3)[np.arange(60) % 3]
    reduced = np.hstack([X, onehot[:, :2]])
    dependent = np.hstack([X, X[:, :1], onehot])
    for weights in (None, w):
        np.testing.assert_allclose(
            ov.sensitivity_dm(dependent, y, weights, dtype="float64"),
            ov.sensitivity_dm(reduced, y, weights, dtype="float64"),
            rtol=1e-7,
            atol=1e-12,
        )


def test_dm_keeps_small_scale_features_of_tall_blocks():
    rng = np.random.default_rng(1)
    X = rng.normal(size=(20000, 2)) * np.array([1.0, 1e-3])
    y = rng.normal(size=20000)
    s = ov.sensitivity_dm(X, y)
    A = np.hstack([X, np.ones((20000, 1))])
    lev = np.sum(np.linalg.svd(A, full_matrices=False)[0] ** 2, axis=1)
    f = A @ np.linalg.lstsq(A, y.astype(np.float64), rcond=None)[0]
    np.testing.assert_allclose(s, lev / 6 + f ** 2 / np.sum(f ** 2) / 2, rtol=2e-3)


def test_dm_zero_weight_rows_get_zero(data):
    X, y, w = data
    w = w.copy()
    w[[2, 7]] = 0.0
    s = ov.sensitivity_dm(X, y, w, dtype="float64")
    assert s[2] == 0.0 and s[7] == 0.0
    assert s.sum() == pytest.approx(1.0)
    with pytest.raises(ValueError, match="non-zero"):
        ov.sensitivity_dm(X, y, np.zeros(60))


def test_dm_column_target_is_one_value_per_row(data):
    X, y, _ = data
    np.testing.assert_array_equal(ov.sensitivity_dm(X, y[:, None]), ov.sensitivity_dm(X, y))


@pytest.mark.parametrize(
    "kwargs, exc, match",
    [
        ({"dtype": None}, TypeError, r"Argument 'dtype' has incorrect type \(expected str, got NoneType\)"),
        ({"y": None}, ValueError, "target"),
        ({"y": np.zeros((60, 2))}, ValueError, "one target"),
        ({"y": np.zeros(59)}, ValueError, "one target"),
        ({"w": np.ones(59)}, ValueError, "sample_weight"),
        ({"w": -np.ones(60)}, ValueError, "non-negative"),
    ],
)
def test_dm_errors(data, kwargs, exc, match):
    X, y, _ = data
    args = {"X": X, "y": y, **kwargs}
    with pytest.raises(exc, match=match):
        ov.sensitivity_dm(**args)


# ---------------------------------------------------------------- sensitivity_lrsvd

@pytest.fixture
def recorder(monkeypatch):
    calls = []

    def make(name):
        def fake(M, **kw):
            calls.append((name, M, kw))
            return np.zeros(len(M))
        return fake

    for name in ("sensitivity_svd", "sensitivity_svd_super", "sensitivity_svd_groups",
                 "sensitivity_woodruff"):
        monkeypatch.setattr(ov, name, make(name))
    return calls


@pytest.mark.parametrize(
    "svd_function, target",
    [("svd", "sensitivity_svd"), ("super", "sensitivity_svd_super"),
     ("group", "sensitivity_svd_groups"), ("woodruff", "sensitivity_woodruff")],
)
def test_lrsvd_hands_augmented_matrix_to_chosen_function(data, recorder, svd_function, target):
    X, y, w = data
    ov.sensitivity_lrsvd(X, y, w, svd_function=svd_function)
    [(name, M, kw)] = recorder
    assert name == target
    assert set(kw) == {"w", "n_components"} and kw["w"] is w
    assert M.shape == (60, 6)
    np.testing.assert_allclose(M, np.hstack([X, np.ones((60, 1)), y[:, None]]), rtol=1e-6)


@pytest.mark.parametrize(
    "shape, n_components, y_cols, expected",
    [
        ((1000, 5), None, 0, 7),
        ((1000, 5), 10, 0, 7),
        ((1000, 5), 2, 0, 4),
        ((3, 5), None, 0, 5),
        ((50, 4), None, 3, 6),
    ],
)
def test_lrsvd_component_count(recorder, shape, n_components, y_cols, expected):
    X = np.ones(shape)
    y = np.ones(shape[0]) if y_cols == 0 else np.ones((shape[0], y_cols))
    ov.sensitivity_lrsvd(X, y, n_components=n_components)
    [(_, M, kw)] = recorder
    assert kw["n_components"] == expected
    assert M.shape[1] == shape[1] + 1 + max(y_cols, 1)


@pytest.mark.parametrize("dtype, expected", [("float32", np.float32), ("float64", np.float64)])
def test_lrsvd_builds_in_dtype(data, recorder, dtype, expected):
    X, y, _ = data
    ov.sensitivity_lrsvd(X, y.astype(np.float32), dtype=dtype)
    assert recorder[0][1].dtype == expected


def test_lrsvd_default_is_leverage_of_augmented_matrix(data):
    X, y, w = data
    aug = np.hstack([X, np.ones((60, 1)), y[:, None]])
    s = ov.sensitivity_lrsvd(X, y, w)
    np.testing.assert_allclose(s, marrowen.sensitivity_svd(aug, w, n_components=6), rtol=1e-6)
    assert s.sum() == pytest.approx(6.0, rel=1e-5)


@pytest.mark.parametrize(
    "args, kwargs, exc, match",
    [
        (("not an array", None), {"svd_function": "SVD"}, ValueError, "^Unknown sensitivity_svd$"),
        ((np.ones((5, 2)), np.ones(5)), {"n_components": np.int64(2)}, TypeError,
         r"Argument 'n_components' has incorrect type \(expected int, got numpy.int64\)"),
        ((np.ones((5, 2)), np.ones(5)), {"dtype": 32}, TypeError, "Argument 'dtype'"),
        ((np.ones((5, 2)),), {}, TypeError, "missing 1 required"),
        ((np.ones(5), np.ones(5)), {}, ValueError, "two-dimensional"),
    ],
)
def test_lrsvd_errors(args, kwargs, exc, match):
    with pytest.raises(exc, match=match):
        ov.sensitivity_lrsvd(*args, **kwargs)


# ---------------------------------------------------------------- CoresetReg

def test_coreset_defaults():
    c = CoresetReg()
    assert (c.algorithm, c.det_weights_behaviour, c.deterministic_size) == ("svd", "auto", None)
    assert c.sensitivity_kwargs == {}
    assert isinstance(c.random_state, np.random.Generator)
    assert CoresetReg._coreset_type == "regression"
    assert CoresetReg._possible_sensitivities == ["dm", "svd"]
    assert CoresetReg(deterministic_size=10.0).deterministic_size == 10.0


@pytest.mark.parametrize(
    "args, kwargs, exc, match",
    [
        (("dm",), {}, TypeError, r"^__init__\(\) takes exactly 1 positional argument \(2 given\)$"),
        ((), {"algorithm": "lr"}, ValueError, r"^Sensitivity must be in \['dm', 'svd'\]$"),
        ((), {"algorithm": "DM"}, ValueError, r"^Sensitivity must be in \['dm', 'svd'\]$"),
        ((), {"algorithm": None}, TypeError, r"Argument 'algorithm' .*expected str, got NoneType"),
        ((), {"det_weights_behaviour": None}, TypeError, "Argument 'det_weights_behaviour'"),
        ((), {"deterministic_size": 10}, TypeError,
         r"Argument 'deterministic_size' has incorrect type \(expected float, got int\)"),
    ],
)
def test_coreset_constructor_errors(args, kwargs, exc, match):
    with pytest.raises(exc, match=match):
        CoresetReg(*args, **kwargs)


@pytest.mark.parametrize(
    "algorithm, extra, target",
    [
        ("dm", {"dtype": "float64"}, "sensitivity_dm"),
        ("svd", {"svd_function": "group", "n_components": 3}, "sensitivity_lrsvd"),
    ],
)
def test_coreset_sensitivity_dispatch(data, monkeypatch, algorithm, extra, target):
    X, y, w = data
    seen = []
    monkeypatch.setattr(ov, target, lambda *a, **kw: seen.append((a, kw)) or np.ones(len(a[0])))
    c = CoresetReg(algorithm=algorithm, **extra)
    c.sensitivity(X, y, w)
    c.sensitivity(X=X, y=y)
    (a1, kw1), (a2, kw2) = seen
    assert a1[0] is X and a1[1] is y and a1[2] is w and kw1 == extra
    assert a2[2] is None and kw2 == extra
    assert kw1 is not c.sensitivity_kwargs and c.sensitivity_kwargs == extra


def test_coreset_group_passes_component_count(data, monkeypatch):
    X, y, _ = data
    seen = []
    monkeypatch.setattr(ov, "sensitivity_svd_groups", lambda M, **kw: seen.append(kw) or np.ones(len(M)))
    CoresetReg(algorithm="svd", svd_function="group", n_components=3).sensitivity(X, y)
    CoresetReg(algorithm="svd", svd_function="group", n_components=3).sensitivity(X[:, :2], y)
    assert [kw["n_components"] for kw in seen] == [5, 4]


def test_coreset_sensitivity_errors(data):
    X, y, _ = data
    with pytest.raises(TypeError):
        CoresetReg().sensitivity(X)
    with pytest.raises(TypeError):
        CoresetReg().sensitivity(X, y, None, None)
    # "dm" takes no svd_function: refused at construction, and by the call when put in later.
    with pytest.raises(TypeError, match=r"^CoresetReg\.__init__\(\) got an unexpected keyword "
                                        r"argument 'svd_function'$"):
        CoresetReg(algorithm="dm", svd_function="svd")
    c = CoresetReg(algorithm="dm")
    c.sensitivity_kwargs = {"svd_function": "svd"}
    with pytest.raises(TypeError, match="svd_function"):
        c.sensitivity(X, y)
    c = CoresetReg(algorithm="svd", svd_function="qr")
    with pytest.raises(ValueError, match="Unknown sensitivity_svd"):
        c.sensitivity(X, y)
    c = CoresetReg()
    c._algorithm = "ridge"
    with pytest.raises(ValueError, match=r"Sensitivity must be in \['dm', 'svd'\]"):
        c.sensitivity(X, y)


@pytest.mark.parametrize("algorithm", ["dm", "svd"])
def test_coreset_builds_a_weighted_sample(data, algorithm):
    X, y, w = data
    c = CoresetReg(algorithm=algorithm, random_state=5)
    idxs, weights = c.build(X, y, w, coreset_size=20)
    assert len(idxs) == len(weights) > 0
    assert np.all((idxs >= 0) & (idxs < 60)) and np.all(weights > 0)
    np.testing.assert_allclose(c.sensitivities, c.sensitivity(X, y, w))

import math
import sys
import types
import warnings

import numpy as np
import pytest
import scipy.optimize
from sklearn.cluster._kmeans import _labels_inertia
from sklearn.preprocessing import StandardScaler

from velmora.core.coreset import grennock as gr
from velmora.core.coreset.grennock import CoresetSVM
from velmora.core.sklearn_extra import kmeans_plusplus_w


# ---------------------------------------------------------------- references

def objective_ref(X, y, w, w_sum, v, b, C):
    m = y * ((X @ np.asarray(v).T).ravel() + b)
    return np.sum(w) / w_sum * 0.5 * np.sum(np.asarray(v) ** 2) + C * np.sum(w * np.maximum(0, 1 - m))


def gradient_ref(X, y, w, w_sum, v, b, C):
    active = (y * ((X @ np.asarray(v).T).ravel() + b) < 1).astype(float)
    g_w = np.sum(w) / w_sum * np.ravel(v) - C * np.sum((w * y * active)[:, None] * X, axis=0)
    return np.append(g_w, -C * np.sum(w * y * active))


def pipeline_ref(X, y, w, rng, C=1.0, use_k_median=False):
    """Normalise, standardise, then per class: solve, evaluate, bound."""
    legacy = np.random.RandomState(rng.bit_generator)
    X = X.astype(float)
    X = X / max(1.0, np.sqrt((X ** 2).sum(1)).max())
    X = StandardScaler().fit_transform(X, y)
    n, d = X.shape
    w = np.ones(n) if w is None else w
    W, out = w.sum(), np.zeros(n)
    for label in np.unique(y):
        idx = np.flatnonzero(y == label)
        yc = np.where(y == label, 1.0, -1.0)
        f = lambda x: objective_ref(X, yc, w, W, x[:-1], x[-1], C)
        j = lambda x: gradient_ref(X, yc, w, W, x[:-1], x[-1], C)
        x = scipy.optimize.minimize(f, rng.random(d + 1), jac=j, tol=10.0,
                                    options={"disp": False, "maxiter": 30}).x
        opt = f(x)
        out[idx] = bound_ref(X[idx], opt, w[idx], W, use_k_median, legacy)
    return out * w


def bound_ref(X, opt, w, W, use_k_median, legacy):
    n = len(X)
    start = min(math.ceil(n / 10), 2 * math.ceil(math.log(2 * n)))
    end = max(start + 1, math.ceil(math.sqrt(n)))
    best, best_sum, strike = None, np.inf, 0
    for k in np.unique(np.geomspace(start, end, min(3, 2 * math.ceil(math.log(n))), dtype=int)):
        k = int(min(k, n ** 0.6))
        centers, _ = kmeans_plusplus_w(X=X, n_clusters=k, random_state=legacy, w=w,
                                       squared=not use_k_median)
        labels = _labels_inertia(X=X, sample_weight=w, centers=centers, return_inertia=False)
        s = np.bincount(labels, weights=w, minlength=k)[labels]
        a = (W - s) / (2.0 * W * s)
        r = np.linalg.norm(centers[labels] - X, axis=1)
        p = np.maximum(3 * a, 4.5 * (np.sqrt(4 * a ** 2 + 2 * r ** 2 / (9 * opt)) - 2 * a))
        sens = np.clip(1.0 / s + p, 0.0, 1.0)
        if sens.sum() < best_sum:
            best, best_sum, strike = sens, sens.sum(), 0
        else:
            strike += 1
        if strike >= 2:
            break
    return best


@pytest.fixture
def problem():
    rng = np.random.default_rng(4)
    X = rng.normal(size=(80, 3))
    y = np.where(rng.random(80) < 0.4, 1.0, -1.0)
    w = rng.uniform(0.5, 2.0, size=80)
    return X, y, w


@pytest.fixture
def blobs():
    rng = np.random.default_rng(9)
    X = np.vstack([rng.normal(c, 1.0, size=(70, 4)) for c in (0.0, 3.0, -3.0)]) * 2.0
    y = np.repeat([0, 1, 2], 70)
    w = rng.uniform(0.5, 2.0, size=210)
    return X, y, w


# ---------------------------------------------------------------- objective and subgradient

@pytest.mark.parametrize("C, b", [(1.0, 0.0), (2.5, 0.3), (0.1, -1.0)])
@pytest.mark.parametrize("w_sum_factor", [1.0, 2.0])
def test_objective_and_gradient_match_formulas(problem, C, b, w_sum_factor):
    X, y, w = problem
    v = np.array([0.4, -1.2, 0.7])
    args = (X, y, w, w.sum() * w_sum_factor, v, b, C)
    assert gr.evaluate_svms_per_s(*args) == pytest.approx(objective_ref(*args), rel=1e-12)
    np.testing.assert_allclose(gr.gradient(*args), gradient_ref(*args), rtol=1e-12, atol=1e-12)


def test_objective_at_zero_and_row_vector(problem):
    X, y, w = problem
    zero = np.zeros(3)
    assert gr.evaluate_svms_per_s(X, y, w, w.sum(), zero, 0.0, 2.0) == pytest.approx(2.0 * w.sum())
    np.testing.assert_allclose(gr.gradient(X, y, w, w.sum(), zero, 0.0, 2.0),
                               np.append(-2.0 * (w * y) @ X, -2.0 * np.sum(w * y)))
    v = np.array([0.4, -1.2, 0.7])
    flat = gr.evaluate_svms_per_s(X=X, y=y, weights=w, w_sum=w.sum(), w_opt=v, b_opt=0.1, C=1.0)
    row = gr.evaluate_svms_per_s(X=X, y=y, weights=w, w_sum=w.sum(), w_opt=v[None, :], b_opt=0.1, C=1.0)
    assert flat == row
    assert gr.gradient(X, y, w, w.sum(), v[None, :], 0.1, 1.0).shape == (4,)


@pytest.mark.parametrize(
    "x, y, hinge, active",
    [
        (1.0, 1.0, 0.0, False),    # margin exactly 1: inactive
        (0.999, 1.0, 0.001, True),
        (5.0, 0.0, 1.0, False),    # label 0: margin 0, hinge 1, no gradient
        (2.0, 1.0, 0.0, False),
    ],
)
def test_single_row_margins(x, y, hinge, active):
    X, yv, w = np.array([[x]]), np.array([y]), np.array([3.0])
    f = gr.evaluate_svms_per_s(X, yv, w, 3.0, np.array([1.0]), 0.0, 2.0)
    assert f == pytest.approx(0.5 + 2.0 * 3.0 * hinge)
    g = gr.gradient(X, yv, w, 3.0, np.array([1.0]), 0.0, 2.0)
    expected = [1.0 - 2.0 * 3.0 * y * x, -2.0 * 3.0 * y] if active else [1.0, 0.0]
    np.testing.assert_allclose(g, expected, atol=1e-12)


def test_objective_argument_rules(problem):
    X, y, w = problem
    with np.errstate(all="ignore"):
        assert gr.evaluate_svms_per_s(X, y, w, 0.0, np.ones(3), 0.0, 1.0) == np.inf
    with pytest.raises(TypeError, match=r"takes exactly 7 positional arguments \(6 given\)"):
        gr.evaluate_svms_per_s(X, y, w, 1.0, np.ones(3), 0.0)
    with pytest.raises(TypeError):
        gr.gradient(X, y, w, 1.0, np.ones(3), 0.0, "C")
    with pytest.raises(ValueError, match="w_opt"):
        gr.gradient(X, y, w, 1.0, np.ones(4), 0.0, 1.0)


# ---------------------------------------------------------------- solver

def test_solver_minimize_settings(problem, monkeypatch):
    X, y, w = problem
    seen = {}
    real = scipy.optimize.minimize

    def spy(fun, x0, **kw):
        seen.update(fun=fun, x0=x0.copy(), **kw)
        return real(fun, x0, **kw)

    monkeypatch.setattr(scipy.optimize, "minimize", spy)
    w_opt, b_opt = gr.compute_optimal_solver_using_scipy(X, y, w, w.sum(), 1.0, True,
                                                         np.random.default_rng(2))
    assert seen["tol"] == 10.0 and seen["options"] == {"disp": False, "maxiter": 30}
    np.testing.assert_array_equal(seen["x0"], np.random.default_rng(2).random(4))
    x = np.array([0.1, 0.2, 0.3, 0.4])
    assert seen["fun"](x) == pytest.approx(objective_ref(X, y, w, w.sum(), x[:3], x[3], 1.0))
    np.testing.assert_allclose(seen["jac"](x), gradient_ref(X, y, w, w.sum(), x[:3], x[3], 1.0))
    # The closures also take replacement rows and labels (with the call's weights).
    assert seen["fun"](x, 2 * X, -y) == pytest.approx(objective_ref(2 * X, -y, w, w.sum(), x[:3], x[3], 1.0))
    np.testing.assert_allclose(seen["jac"](x, 2 * X), gradient_ref(2 * X, y, w, w.sum(), x[:3], x[3], 1.0))
    assert w_opt.shape == (3,) and isinstance(b_opt, float)


def test_solver_matches_scipy_reference(problem):
    X, y, w = problem
    rng = np.random.default_rng(8)
    f = lambda x: objective_ref(X, y, w, w.sum(), x[:-1], x[-1], 0.5)
    j = lambda x: gradient_ref(X, y, w, w.sum(), x[:-1], x[-1], 0.5)
    x = scipy.optimize.minimize(f, rng.random(4), jac=j, tol=10.0,
                                options={"disp": False, "maxiter": 30}).x
    w_opt, b_opt = gr.compute_optimal_solver_using_scipy(
        X=X, y=y, weights=w, w_sum=w.sum(), C=0.5, fit_intercept=True,
        random_state=np.random.default_rng(8))
    np.testing.assert_allclose(w_opt, x[:-1], rtol=1e-8)
    assert b_opt == pytest.approx(x[-1], rel=1e-8)


def test_solver_without_intercept_fixes_b_at_zero(problem):
    X, y, w = problem
    w_opt, b_opt = gr.compute_optimal_solver_using_scipy(X, y, w, w.sum(), 1.0, False,
                                                         np.random.default_rng(2))
    assert w_opt.shape == (3,) and b_opt == 0.0
    # It is a descent from the start point, scored with b = 0.
    start = np.random.default_rng(2).random(3)
    assert objective_ref(X, y, w, w.sum(), w_opt, 0.0, 1.0) <= objective_ref(X, y, w, w.sum(), start, 0.0, 1.0)


def test_solver_argument_count(problem):
    X, y, w = problem
    with pytest.raises(TypeError, match=r"^compute_optimal_solver_using_scipy\(\) takes exactly 7 "
                                        r"positional arguments \(8 given\)$"):
        gr.compute_optimal_solver_using_scipy(X, y, w, 1.0, 1.0, True, None, None)


# ---------------------------------------------------------------- analytical bound

def test_adv_indexing_roll():
    r = np.array([1, -1])
    out = gr.adv_indexing_roll(np.array([[1, 2, 3], [4, 5, 6]]), r)
    np.testing.assert_array_equal(out, [[3, 1, 2], [5, 6, 4]])
    np.testing.assert_array_equal(r, [1, 2])
    np.testing.assert_array_equal(gr.adv_indexing_roll(np.eye(1, 4).repeat(3, 0), np.array([0, 3, 2])),
                                  np.eye(4)[[0, 3, 2]])


@pytest.mark.parametrize("n", [0, 1])
def test_bound_of_tiny_blocks_draws_nothing(n):
    legacy = np.random.RandomState(0)
    state = legacy.get_state()[1].copy()
    out = gr.get_analytical_bound(np.ones((n, 2)), 1.0, np.ones(n), 5.0, False, legacy)
    np.testing.assert_array_equal(out, np.ones(n))
    np.testing.assert_array_equal(legacy.get_state()[1], state)


@pytest.mark.parametrize(
    "n, candidates",
    [(2, [1, 2]), (5, [1, 3]), (50, [5, 6, 8]), (100, [10, 11]), (1000, [16, 22, 32]),
     (1250, [16, 23, 36]), (10000, [20, 44, 100])],
)
def test_bound_candidate_counts(monkeypatch, n, candidates):
    seen = []
    # Decreasing sums: every candidate improves, so all are tried.
    monkeypatch.setattr(gr, "get_analytical_bound_core",
                        lambda **kw: seen.append(int(kw["k"])) or np.full(n, 1.0 / len(seen)))
    out = gr.get_analytical_bound(np.zeros((n, 1)), 1.0, np.ones(n), float(n), False, None)
    assert seen == candidates
    assert out[0] == 1.0 / len(candidates)


@pytest.mark.parametrize(
    "sums, expected_calls, expected_best",
    [
        ([3.0, 3.0, 1.0], 3, 2),      # a tie is a strike; the later lower sum still wins
        ([1.0, 2.0, 3.0], 3, 0),      # two strikes stop after the third candidate
        ([np.nan, 2.0, 1.0], 3, 2),   # a NaN sum never wins
    ],
)
def test_bound_keeps_smallest_sum(monkeypatch, sums, expected_calls, expected_best):
    calls = []

    def core(**kw):
        calls.append(kw)
        return np.full(50, sums[len(calls) - 1] / 50)

    monkeypatch.setattr(gr, "get_analytical_bound_core", core)
    out = gr.get_analytical_bound(np.zeros((50, 1)), 1.0, np.ones(50), 50.0, False, None)
    assert len(calls) == expected_calls
    np.testing.assert_allclose(out, sums[expected_best] / 50)


def test_bound_core_with_one_cluster_is_closed_form():
    rng = np.random.default_rng(1)
    X, w = rng.normal(size=(30, 2)), rng.uniform(0.5, 1.5, size=30)
    out = gr.get_analytical_bound_core(X, 4.0, 1, w, w.sum(), False, np.random.RandomState(3))
    centre = kmeans_plusplus_w(X=X, n_clusters=1, random_state=np.random.RandomState(3), w=w)[0][0]
    dist = np.linalg.norm(X - centre, axis=1)
    expected = np.minimum(1.0, 1.0 / w.sum() + 4.5 * np.sqrt(2.0 / 9.0) * dist / np.sqrt(4.0))
    np.testing.assert_allclose(out, expected, rtol=1e-12)


@pytest.mark.parametrize("use_k_median", [False, True])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_bound_matches_reference(dtype, use_k_median):
    rng = np.random.default_rng(2)
    X, w = rng.normal(size=(120, 3)), rng.uniform(0.5, 1.5, size=120)
    out = gr.get_analytical_bound(X.astype(dtype), 2.0, w.astype(dtype), 3 * w.sum(), use_k_median,
                                  np.random.RandomState(7))
    ref = bound_ref(X.astype(dtype).astype(float), 2.0, w.astype(dtype).astype(float), 3 * w.sum(),
                    use_k_median, np.random.RandomState(7))
    np.testing.assert_allclose(out, ref, rtol=1e-6)
    assert np.all((out >= 0) & (out <= 1))


def test_bound_core_replaces_non_finite_values():
    X = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0], [1.0, 1.0]])
    with pytest.warns(UserWarning, match="not finite"):
        out = gr.get_analytical_bound_core(X, 0.0, 1, np.ones(4), 4.0, False, np.random.RandomState(0))
    np.testing.assert_array_equal(out, np.ones(4))


# ---------------------------------------------------------------- sensitivity_svm_kmeans

@pytest.mark.parametrize("weighted, C, use_k_median", [(True, 1.0, False), (False, 3.0, True)])
def test_kmeans_sensitivity_matches_reference(blobs, weighted, C, use_k_median):
    X, y, w = blobs
    w = w if weighted else None
    rng = np.random.default_rng(5)
    out = gr.sensitivity_svm_kmeans(X, y, w, rng, C=C, use_k_median=use_k_median)
    ref = pipeline_ref(X, y, w, np.random.default_rng(5), C=C, use_k_median=use_k_median)
    np.testing.assert_allclose(out, ref, rtol=1e-8, atol=1e-12)
    assert out.dtype == np.float64 and np.all(np.isfinite(out))
    # The caller's generator advanced by exactly the reference's draws.
    ref_rng = np.random.default_rng(5)
    pipeline_ref(X, y, w, ref_rng, C=C, use_k_median=use_k_median)
    assert rng.random() == ref_rng.random()


def test_kmeans_sensitivity_is_reproducible(blobs):
    X, y, w = blobs
    a = gr.sensitivity_svm_kmeans(X, y, w, np.random.default_rng(1))
    np.testing.assert_array_equal(a, gr.sensitivity_svm_kmeans(X, y, w, np.random.default_rng(1)))
    np.testing.assert_array_equal(gr.sensitivity_svm_kmeans(X, y, None, np.random.default_rng(1)),
                                  gr.sensitivity_svm_kmeans(X, y, np.ones(210), np.random.default_rng(1)))
    # An int seed and None are accepted and mean a fresh Generator.
    np.testing.assert_array_equal(gr.sensitivity_svm_kmeans(X, y, w, 1), a)
    assert np.all(np.isfinite(gr.sensitivity_svm_kmeans(X, y, w)))
    drawn = np.random.default_rng(1)
    drawn.random()
    assert not np.array_equal(gr.sensitivity_svm_kmeans(X, y, w, drawn), a)
    # class_weight is accepted and not used.
    np.testing.assert_array_equal(
        gr.sensitivity_svm_kmeans(X, y, w, np.random.default_rng(1), class_weight={0: 5.0}), a)


@pytest.mark.parametrize(
    "args, kwargs, same_as",
    [
        ((None, None), {}, None),  # no weights, fresh generator
        ((None,), {"random_state": 42}, ((None, np.random.default_rng(42)), {})),
        ((None, 42), {"fit_intercept": False},
         ((None, np.random.default_rng(42)), {"fit_intercept": False})),
    ],
)
def test_kmeans_sensitivity_call_forms(blobs, args, kwargs, same_as):
    X, y, _ = blobs
    out = gr.sensitivity_svm_kmeans(X, y, *args, **kwargs)
    assert out.shape == (len(X),) and np.all(np.isfinite(out)) and np.all(out >= 0)
    if same_as is not None:
        np.testing.assert_array_equal(out, gr.sensitivity_svm_kmeans(X, y, *same_as[0], **same_as[1]))


@pytest.fixture
def solver_spy(monkeypatch):
    calls = []

    def solver(**kw):
        calls.append(kw)
        return np.zeros(kw["X"].shape[1]), 0.0

    monkeypatch.setattr(gr, "compute_optimal_solver_using_scipy", solver)
    return calls


@pytest.mark.parametrize(
    "scale, normalize, expected_factor",
    [(1.0, True, 1.0), (2.0, True, 0.5), (2.0, False, 1.0)],
)
def test_kmeans_normalisation(solver_spy, scale, normalize, expected_factor):
    X = np.array([[0.6, 0.8], [0.0, 0.5], [0.3, 0.1], [0.2, 0.2]]) * scale
    y = np.array([0, 1, 0, 1])
    X0 = X.copy()
    gr.sensitivity_svm_kmeans(X, y, None, np.random.default_rng(0), normalize_data=normalize,
                              scale_data=False)
    np.testing.assert_allclose(solver_spy[0]["X"], X0 * expected_factor)
    np.testing.assert_array_equal(X, X0)


def test_kmeans_one_solve_per_class(solver_spy):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(40, 2))
    y = np.where(rng.random(40) < 0.5, 1.0, 2.0)
    y[5] = np.nan  # matches no class: sensitivity 0, still one solve
    out = gr.sensitivity_svm_kmeans(X, y, None, np.random.default_rng(0))
    assert len(solver_spy) == 3
    for kw, label in zip(solver_spy, [1.0, 2.0]):
        np.testing.assert_array_equal(kw["y"], np.where(y == label, 1, -1))
        assert kw["w_sum"] == 40.0 and kw["fit_intercept"] is True
    assert np.all(solver_spy[2]["y"] == -1)
    assert out[5] == 0.0 and np.all(out[np.arange(40) != 5] > 0)


def test_kmeans_robust_inputs(blobs):
    X, y, w = blobs
    # Integer rows without normalisation or scaling reach the bound as floats.
    out = gr.sensitivity_svm_kmeans(np.rint(X).astype(np.int64), y, None, np.random.default_rng(0),
                                    normalize_data=False, scale_data=False)
    assert np.all(np.isfinite(out)) and np.all(out > 0)
    out32 = gr.sensitivity_svm_kmeans(X.astype(np.float32), y, w.astype(np.float32),
                                      np.random.default_rng(0))
    assert out32.dtype == np.float64 and np.all(np.isfinite(out32))
    # A class without weight gets 0 and the others stay finite.
    w0 = w.copy()
    w0[y == 1] = 0.0
    out0 = gr.sensitivity_svm_kmeans(X, y, w0, np.random.default_rng(0))
    assert np.all(out0[y == 1] == 0.0) and np.all(out0[y != 1] > 0)
    # Non-numeric and unsigned labels work as well.
    ref = gr.sensitivity_svm_kmeans(X, y, w, np.random.default_rng(0))
    for labels in (np.array(["a", "b", "c"])[y], y.astype(np.uint8)):
        np.testing.assert_array_equal(gr.sensitivity_svm_kmeans(X, labels, w, np.random.default_rng(0)), ref)


def test_kmeans_bound_without_result_is_not_nan(blobs, monkeypatch):
    X, y, w = blobs
    monkeypatch.setattr(gr, "get_analytical_bound", lambda **kw: None)
    with pytest.warns(UserWarning, match="not finite"):
        out = gr.sensitivity_svm_kmeans(X, y, w, np.random.default_rng(0))
    np.testing.assert_allclose(out, w)


@pytest.mark.parametrize(
    "args, kwargs, exc, match",
    [
        ((), {"class_weight": [1.0]}, TypeError,
         r"Argument 'class_weight' has incorrect type \(expected dict, got list\)"),
        ((), {"C": "one", "class_weight": [1.0]}, TypeError, "real number"),
        ((None,) * 9, {}, TypeError, r"takes at most 10 positional arguments \(11 given\)"),
        ((), {"y": None}, ValueError, "labels"),
        ((), {"random_state": "seed"}, ValueError, "random state"),
    ],
)
def test_kmeans_argument_errors(blobs, args, kwargs, exc, match):
    X, y, _ = blobs
    call = {"y": y, **kwargs}
    with pytest.raises(exc, match=match):
        if args:
            gr.sensitivity_svm_kmeans(X, y, *args)
        else:
            gr.sensitivity_svm_kmeans(X, **call)


# ---------------------------------------------------------------- sensitivity_svm_unified

@pytest.fixture
def unified_spy(monkeypatch):
    calls = []
    fake = types.ModuleType("velmora.core.coreset.fenwarro")

    def sensitivity_unified(*args, **kwargs):
        calls.append((args, kwargs))
        return np.ones(len(args[0]))

    fake.sensitivity_unified = sensitivity_unified
    monkeypatch.setitem(sys.modules, "velmora.core.coreset.fenwarro", fake)
    return calls


@pytest.mark.parametrize("C, reg_lambda", [(1.0, 1.0), (0.5, 2.0), (4, 0.25)])
def test_unified_passes_svm_form(unified_spy, C, reg_lambda):
    X, y = np.ones((3, 2)), np.array([0, 1, 0])
    gr.sensitivity_svm_unified(X, y, None, C, n_components=2)
    [(args, kwargs)] = unified_spy
    assert args[0] is X and args[1] is y and args[2] is None
    assert list(kwargs) == ["reg_lambda", "use_for_svm_unified", "n_components"]
    assert kwargs["reg_lambda"] == reg_lambda and kwargs["use_for_svm_unified"] is True


@pytest.mark.parametrize(
    "kwargs, exc, match",
    [
        ({"C": 0}, ZeroDivisionError, "^float division$"),
        ({"C": "x"}, TypeError, ""),
        ({"reg_lambda": 2.0}, TypeError,
         r"^function\(\) got multiple values for keyword argument 'reg_lambda'$"),
        ({"use_for_svm_unified": False}, TypeError, "use_for_svm_unified"),
    ],
)
def test_unified_errors(unified_spy, kwargs, exc, match):
    with pytest.raises(exc, match=match or None):
        gr.sensitivity_svm_unified(np.ones((3, 2)), np.array([0, 1, 0]), **kwargs)
    assert unified_spy == []


def test_unified_with_the_real_sensitivity():
    fenwarro = pytest.importorskip("velmora.core.coreset.fenwarro")
    rng = np.random.default_rng(0)
    X, y = rng.normal(size=(60, 3)), rng.integers(0, 2, 60)
    expected = fenwarro.sensitivity_unified(X, y, None, reg_lambda=0.5, use_for_svm_unified=True)
    np.testing.assert_allclose(gr.sensitivity_svm_unified(X, y, None, 2.0), expected)
    c = CoresetSVM(C=2.0, random_state=0)
    np.testing.assert_allclose(c.sensitivity(X, y), expected)
    idxs, weights = c.build(X, y, coreset_size=20)
    assert len(idxs) == len(weights) > 0


# ---------------------------------------------------------------- CoresetSVM

def test_coreset_defaults():
    c = CoresetSVM()
    assert (c.algorithm, c.sensitivity_kwargs, c.is_classification) == ("unified", {}, True)
    assert isinstance(c.random_state, np.random.Generator)
    assert CoresetSVM._coreset_type == "classification"
    assert CoresetSVM._possible_sensitivities == ["unified", "kmeans"]
    assert CoresetSVM(fair=True).sensitivity_kwargs == {}
    c = CoresetSVM(algorithm="kmeans", C=10.0, use_k_median=True)
    assert c.sensitivity_kwargs == {"C": 10.0, "use_k_median": True}


@pytest.mark.parametrize(
    "args, kwargs, exc, match",
    [
        (("kmeans",), {}, TypeError, r"^__init__\(\) takes exactly 1 positional argument \(2 given\)$"),
        ((), {"algorithm": "svd"}, ValueError, r"^Sensitivity must be in \['unified', 'kmeans'\]$"),
        ((), {"algorithm": None}, TypeError, r"Argument 'algorithm' .*expected str, got NoneType"),
    ],
)
def test_coreset_constructor_errors(args, kwargs, exc, match):
    with pytest.raises(exc, match=match):
        CoresetSVM(*args, **kwargs)


@pytest.mark.parametrize(
    "algorithm, target, extra",
    [("unified", "sensitivity_svm_unified", {"C": 2.0}),
     ("kmeans", "sensitivity_svm_kmeans", {"C": 10.0, "use_k_median": True})],
)
def test_coreset_sensitivity_dispatch(monkeypatch, algorithm, target, extra):
    seen = []
    monkeypatch.setattr(gr, target, lambda *a, **kw: seen.append((a, kw)) or np.ones(len(a[0])))
    c = CoresetSVM(algorithm=algorithm, random_state=3, **extra)
    X = np.ones((4, 2))
    c.sensitivity(X)
    [(args, kw)] = seen
    assert args == (X, None, None)
    expected = dict(extra, random_state=c.random_state) if algorithm == "kmeans" else extra
    assert kw == expected
    if algorithm == "kmeans":
        assert kw["random_state"] is c.random_state


def test_coreset_sensitivity_errors():
    X = np.ones((4, 2))
    c = CoresetSVM()
    c._algorithm = "svd"
    with pytest.raises(ValueError, match=r"Sensitivity must be in \['unified', 'kmeans'\]"):
        c.sensitivity(X)
    c = CoresetSVM()
    c.sensitivity_kwargs = None
    with pytest.raises(TypeError, match="argument after \\*\\* must be a mapping, not NoneType"):
        c.sensitivity(X)
    c.sensitivity_kwargs = 3
    with pytest.raises(TypeError, match="'int' object is not a mapping"):
        c.sensitivity(X)
    with pytest.raises(TypeError):
        CoresetSVM().sensitivity(X, None, None, None)
    with pytest.raises(TypeError, match=r"^CoresetSVM\.__init__\(\) got an unexpected keyword "
                                        r"argument 'bogus'$"):
        CoresetSVM(algorithm="kmeans", bogus=1)
    # The unified form takes any keyword on to the unified sensitivity.
    assert CoresetSVM(bogus=1).sensitivity_kwargs == {"bogus": 1}
    c = CoresetSVM(algorithm="kmeans")
    c.sensitivity_kwargs = {"bogus": 1}
    with pytest.raises(TypeError, match="bogus"):
        c.sensitivity(X, np.array([0, 1, 0, 1]))


def test_coreset_kmeans_builds_and_advances_its_generator(blobs):
    X, y, w = blobs
    c = CoresetSVM(algorithm="kmeans", random_state=7)
    before = c.random_state.bit_generator.state
    idxs, weights = c.build(X, y, w, coreset_size=30)
    assert c.random_state.bit_generator.state != before
    assert len(idxs) == len(weights) > 0 and np.all(weights > 0)
    np.testing.assert_array_equal(np.unique(y[idxs]), [0, 1, 2])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert np.all(np.isfinite(c.sensitivities))

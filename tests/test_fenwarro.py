import collections
import warnings

import numpy as np
import pytest
import scipy.linalg
import scipy.sparse as sp

from velmora.core.coreset import fenwarro as fw
from velmora.core.coreset import ostravin
from velmora.core.coreset.ystravel import estimate_lightweight, sensitivity_lightweight


@pytest.fixture
def data():
    rng = np.random.default_rng(7)
    X = rng.normal(size=(60, 3)) * [1.0, 5.0, 0.2]
    y = np.r_[np.zeros(15, int), np.ones(25, int), np.full(20, 3)]
    rng.shuffle(y)
    w = rng.uniform(0.2, 3.0, 60)
    return X, y, w


def gram_leverage(M):
    return np.einsum("ij,jk,ik->i", M, np.linalg.pinv(M.T @ M), M)


def oracle(X, y, w=None, class_weight=None, lam=1.0, svm=False, leverage=gram_leverage):
    """Unified sensitivity from leverages m_i^T (M^T M)^+ m_i of each class block."""
    n = len(X)
    w = np.ones(n) if w is None else np.asarray(w, float)
    if class_weight:
        w = w * np.array([class_weight.get(v, 1.0) for v in y])
    ext = np.hstack([X, np.ones((n, 1))])
    total, out = w.sum(), np.zeros(n)
    for c in np.unique(y):
        if w[y == c].sum() == 0:
            continue
        i = np.flatnonzero(y == c)
        M = ext[i] * np.sqrt(w[i])[:, None]
        lev = leverage(M)
        W, V, wc = w[i].sum(), total - w[i].sum(), w[i]
        if svm:
            m = 9 * wc / W if V == 0 else np.maximum(9 * wc / W, 2 * wc / V)
            out[i] = m + 13 * wc / (4 * W) + 125 * (W + V) / (4 * lam) * (lev + wc / (W + V))
        else:
            out[i] = 32 / lam * (2 * wc / W + lev) * W
    return out


# ---------------------------------------------------------------------------
# sensitivity_unified


@pytest.mark.parametrize("weighted, class_weight, svm, lam, dtype, sparse, rtol", [
    (False, None, False, 1.0, None, False, 1e-9),
    (True, None, False, 2.0, None, False, 1e-9),
    (True, {1: 2.0, 9: 5.0}, False, 1.0, None, False, 1e-9),
    (True, None, True, 0.5, None, False, 1e-9),
    (False, {3: 0.5}, True, 1.0, None, False, 1e-9),
    (True, None, False, 1.0, "float32", False, 2e-4),
    (True, {1: 2.0}, False, 1.0, None, True, 1e-9),
    (False, None, True, 1.0, "float64", True, 1e-9),
])
def test_unified_matches_leverage_oracle(data, weighted, class_weight, svm, lam, dtype, sparse,
                                         rtol):
    X, y, w = data
    w = w if weighted else None
    Xin = sp.csr_matrix(X) if sparse else X
    got = fw.sensitivity_unified(Xin, y, w, class_weight=class_weight, reg_lambda=lam,
                                 use_for_svm_unified=svm, dtype=dtype)
    assert got.dtype == np.float64 and got.shape == (60,)
    np.testing.assert_allclose(got, oracle(X, y, w, class_weight, lam, svm), rtol=rtol)


@pytest.mark.parametrize("labels, keys", [
    (np.array([5, 2, 2, 5, 2, 5, 2, 5, 2, 2] * 3, dtype=np.int64), [2, 5]),
    (np.array(["b", "a"] * 15), ["a", "b"]),
    (np.array([1.5, -1.0, 1.5] * 10), [-1.0, 1.5]),
])
def test_unified_information(labels, keys):
    rng = np.random.default_rng(1)
    X, w = rng.normal(size=(30, 4)), rng.uniform(0.5, 2.0, 30)
    plain = fw.sensitivity_unified(X, labels, w)
    sens, info = fw.sensitivity_unified(X, labels, w, return_info=True)
    np.testing.assert_allclose(sens, plain, rtol=1e-12)
    assert list(info) == keys and [type(k) for k in info] == [type(k) for k in keys]
    ext = np.hstack([X, np.ones((30, 1))])
    for key, entry in info.items():
        assert list(entry) == ["D", "D_inv", "n_components", "w_sum"]
        i = labels == key
        M = ext[i] * np.sqrt(w[i])[:, None]
        assert type(entry["n_components"]) is int and entry["D"].shape == (entry["n_components"], 5)
        np.testing.assert_allclose(entry["D"].T @ entry["D"], M.T @ M, atol=1e-9)
        U = M @ entry["D_inv"]  # the class's orthonormal basis
        np.testing.assert_allclose(U.T @ U, np.eye(entry["n_components"]), atol=1e-9)
        assert entry["w_sum"] == pytest.approx(w[i].sum())


@pytest.mark.parametrize("svm", [False, True])
def test_unified_zero_weight_class_and_lone_class_stay_finite(data, svm):
    X, y, w = data
    w = w.copy()
    w[y == 0] = 0.0
    got = fw.sensitivity_unified(X, y, w, use_for_svm_unified=svm)
    assert np.all(np.isfinite(got)) and np.all(got[y == 0] == 0)
    np.testing.assert_allclose(got[y != 0], oracle(X, y, w, svm=svm)[y != 0], rtol=1e-9)
    # One class only: the SVM form has no complement, the term that needs one is left out.
    one = fw.sensitivity_unified(X, np.ones(60), w, use_for_svm_unified=svm)
    assert np.all(np.isfinite(one))
    np.testing.assert_allclose(one, oracle(X, np.ones(60), w, svm=svm), rtol=1e-9)


def test_unified_float32_overflow_is_recomputed_from_callers_data(data):
    X, y, _ = data
    X = X.copy()
    X[np.flatnonzero(y == 1)[0], 1] = 1e39  # inf once cast to float32
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        got = fw.sensitivity_unified(X, y, dtype="float32")
    # Classes before the failing one stay in single precision.
    np.testing.assert_allclose(got, fw.sensitivity_unified(X, y), rtol=1e-5)
    assert np.all(np.isfinite(got))


def test_unified_gram_form_and_svd_fallback(monkeypatch):
    # Well-conditioned float64 blocks take the Gram/Cholesky form (no call of
    # orth) and agree with the SVD to rounding; ill-conditioned or rank
    # deficient blocks go through orth.
    rng = np.random.default_rng(11)
    X = rng.normal(size=(4000, 6)) * [1.0, 30.0, 0.01, 1.0, 5.0, 1.0]
    y = rng.integers(0, 3, 4000)
    w = rng.uniform(0.2, 3.0, 4000)
    calls = []
    real = fw.orth

    def recording(M, **kw):
        calls.append(M.shape)
        return real(M, **kw)

    monkeypatch.setattr(fw, "orth", recording)
    svd_leverage = lambda M: (scipy.linalg.svd(M, full_matrices=False)[0] ** 2).sum(1)
    for svm in (False, True):
        fast = fw.sensitivity_unified(X, y, w, use_for_svm_unified=svm)
        assert calls == []
        np.testing.assert_allclose(fast, oracle(X, y, w, svm=svm, leverage=svd_leverage),
                                   rtol=1e-12)

    bad = X.copy()
    bad[:, 3] = bad[:, 0] + 1e-7 * rng.normal(size=4000)  # nearly collinear columns
    bad[y == 1, 4] = 2.0  # constant column: rank deficient with the intercept
    got = fw.sensitivity_unified(bad, y, w)
    assert len(calls) == 3
    np.testing.assert_allclose(
        got, oracle(bad, y, w, leverage=lambda M: (real(M) ** 2).sum(1)), rtol=1e-12)

    # One rank-deficient class among well-conditioned ones: only that class
    # goes through orth, the others keep the Gram form.
    calls.clear()
    mixed = X.copy()
    mixed[y == 1, 4] = 2.0
    got = fw.sensitivity_unified(mixed, y, w)
    assert calls == [((y == 1).sum(), 7)]
    np.testing.assert_allclose(
        got, oracle(mixed, y, w, leverage=lambda M: (real(M) ** 2).sum(1)), rtol=1e-10)


def stepwise_leverage(M):
    """Leverage scores of M step by step as the Gram form takes them: the Gram
    matrix by dsyrk over blocks of 8192 rows, columns scaled to unit norm, the
    Cholesky factor, then every row's forward substitution one multiply and
    one subtract at a time, in column order."""
    m, p = M.shape
    G = np.zeros((p, p), order="F")
    for r0 in range(0, m, 8192):
        G = scipy.linalg.blas.dsyrk(1.0, np.asfortranarray(M[r0:r0 + 8192]), beta=1.0, c=G,
                                    trans=1, lower=1)
    f = 1.0 / np.sqrt(np.diag(G))
    L, info = scipy.linalg.lapack.dpotrf(G * (f[:, None] * f[None, :]), lower=1)
    assert info == 0
    Z, acc = M * f, np.zeros(m)
    for j in range(p):
        z = Z[:, j]
        for q in range(j):
            z -= L[j, q] * Z[:, q]
        z *= 1.0 / L[j, j]
        acc += z * z
    return acc


@pytest.mark.parametrize("sizes, d, x32, weights, svm, road", [
    ((1443, 76), 20, False, None, False, "plan"),  # rows off a multiple of 8, odd width
    ((512, 1024), 20, False, "f64", False, "plan"),  # multiples of 8 rows
    ((513, 30), 5, True, "f32", True, "plan"),  # even width
    ((9000, 41), 3, False, "class", False, "plan"),  # more than one Gram block
    ((520, 300), 20, False, "f64", True, "float32"),
    ((70, 25), 1, True, None, False, "float32"),
])
def test_unified_gram_form_equals_stepwise_values(monkeypatch, sizes, d, x32, weights, svm,
                                                  road):
    # Bit for bit: the blocked substitution must not regroup a single operation.
    monkeypatch.setattr(fw, "orth", lambda *a, **k: pytest.fail("orth called"))
    rng = np.random.default_rng(5)
    y = np.repeat(np.arange(len(sizes)), sizes)
    rng.shuffle(y)
    X = rng.standard_normal((len(y), d)) * rng.uniform(0.5, 3, d) + rng.uniform(-2, 2, d)
    if x32 or road == "float32":
        X = X.astype(np.float32)
    w = rng.integers(1, 25, len(y)) / 8.0  # dyadic: every weight sum is exact
    cw = {1: 2.5} if weights == "class" else None
    w = {None: None, "f32": w.astype(np.float32), "f64": w, "class": w}[weights]
    got = fw.sensitivity_unified(X if road == "plan" else X.astype(float), y, w,
                                 class_weight=cw, use_for_svm_unified=svm,
                                 dtype=None if road == "plan" else "float32")
    wd = np.ones(len(y)) if w is None else w.astype(float)
    if cw:
        wd = wd * np.where(y == 1, cw[1], 1.0)
    want, total = np.zeros(len(y)), wd.sum()
    for c in range(len(sizes)):
        i = np.flatnonzero(y == c)
        s = np.sqrt(wd[i])[:, None]
        M = np.hstack([X[i].astype(float) * s, s])
        r2, wi, W = stepwise_leverage(M), wd[i], wd[i].sum()
        V = total - W
        if svm:
            h = np.maximum((9.0 * wi) / W, (2.0 * wi) / V) + (13.0 * wi) / (4.0 * W)
            want[i] = h + ((125.0 * total) / 4.0) * (r2 + wi / total)
        else:
            want[i] = (32.0 * ((2.0 * wi) / W + r2)) * W
    assert got.view(np.uint64).tolist() == want.view(np.uint64).tolist()


@pytest.fixture
def fake_orth(monkeypatch):
    """orth replaced: fails once with `message` on float32 input, records every call."""
    calls, state = [], {"message": "array must not contain infs or NaNs", "failed": False}
    real = fw.orth

    def fake(M, **kw):
        calls.append((M.dtype, kw))
        if M.dtype == np.float32 and not state["failed"]:
            state["failed"] = True
            raise ValueError(state["message"])
        return real(M, **kw)

    monkeypatch.setattr(fw, "orth", fake)
    return calls, state


def test_unified_retry_stays_in_double_and_passes_orth_keywords(data, fake_orth):
    X, y, w = data
    calls, _ = fake_orth
    got = fw.sensitivity_unified(X, y, w, n_components=2, solver="cleaning",
                                 solver_kwargs={"a": 1}, dtype="float32")
    assert [c[0] for c in calls] == [np.float32, np.float64, np.float64, np.float64]
    assert all(kw == {"n_components": 2, "solver": "cleaning", "solver_kwargs": {"a": 1},
                      "return_s_vt": False} for _, kw in calls)
    # The weights keep the single precision of the converted data.
    np.testing.assert_allclose(got, fw.sensitivity_unified(X, y, w, n_components=2), rtol=1e-6)


def test_unified_other_orth_failure_passes_through(data, fake_orth):
    X, y, _ = data
    fake_orth[1]["message"] = "something else"
    with pytest.raises(ValueError, match="^something else$"):  # fewer components: no Gram form
        fw.sensitivity_unified(X, y, n_components=2, dtype="float32")


@pytest.mark.parametrize("kwargs, exc, match", [
    ({"class_weight": collections.OrderedDict()}, TypeError, "expected dict, got collections.OrderedDict"),
    ({"solver": None}, TypeError, "'solver' has incorrect type"),
    ({"dtype": 32}, TypeError, "'dtype' has incorrect type"),
    ({"reg_lambda": "x", "solver": None}, TypeError, "real number"),
    ({"reg_lambda": 0}, ZeroDivisionError, "^float division$"),
    ({"reg_lambda": 0.0, "use_for_svm_unified": True}, ZeroDivisionError, "^float division$"),
    ({"w": -np.ones(60)}, ValueError, "non-negative"),
    ({"w": np.ones(5)}, ValueError, "sample_weight"),
    ({"y": np.zeros(59)}, ValueError, "one label per row"),
    ({"X": np.zeros(60)}, ValueError, "not enough values to unpack"),
])
def test_unified_errors(data, kwargs, exc, match):
    X, y, _ = data
    args = {"X": X, "y": y, **kwargs}
    with pytest.raises(exc, match=match):
        fw.sensitivity_unified(**args)


def test_unified_empty_block():
    sens, info = fw.sensitivity_unified(np.zeros((0, 3)), np.array([], int), return_info=True)
    assert sens.shape == (0,) and info == {}


@pytest.mark.parametrize("U, w, w_sum, lam, expected", [
    (np.array([[1.0, 0.0], [0.6, 0.8]]), np.array([1.0, 2.0]), 4.0, 1.0, [192.0, 256.0]),
    (np.array([[1.0, 0.0]]), 1.0, 4.0, 2.0, [96.0]),
    (np.array([0.6, 0.8]), 2.0, 4.0, 1.0, 256.0),
    (np.ones((2, 2)), np.array([0.0, 0.0]), 0.0, 1.0, [0.0, 0.0]),
])
def test_unified_norm_lg(U, w, w_sum, lam, expected):
    got = fw._unified_norm_lg(U, w, w_sum, lam)
    np.testing.assert_allclose(got, expected)
    with pytest.raises(ZeroDivisionError, match="^float division$"):
        fw._unified_norm_lg(U, w, w_sum, 0)


# ---------------------------------------------------------------------------
# estimation and union


@pytest.mark.parametrize("n_components, class_weight", [(None, None), (2, {3: 4.0})])
def test_estimate_reproduces_the_computation(data, n_components, class_weight):
    X, y, w = data
    sens, info = fw.sensitivity_unified(X, y, w, n_components=n_components,
                                        class_weight=class_weight, return_info=True)
    final_w = w * np.array([(class_weight or {}).get(v, 1.0) for v in y])
    est = fw.estimate_unified(X, y, info, w=final_w)
    np.testing.assert_allclose(est, sens, rtol=1e-9)
    np.testing.assert_allclose(fw.estimate_unified(X, y, info, final_w, 2.0), sens / 2, rtol=1e-9)
    one = fw.estimate_unified_one(X[4], y[4], info, w=final_w[4])
    assert type(one) is float and one == pytest.approx(sens[4], rel=1e-9)
    unit = fw.estimate_unified(X[:1], y[:1], info)[0]
    assert fw.estimate_unified_one(X[0], np.int64(y[0]), info) == pytest.approx(unit, rel=1e-12)


def test_estimate_errors_and_extra_classes(data):
    X, y, w = data
    _, info = fw.sensitivity_unified(X, y, w, return_info=True)
    sub = y != 0
    np.testing.assert_allclose(fw.estimate_unified(X[sub], y[sub], info, w[sub]),
                               fw.estimate_unified(X, y, info, w)[sub])
    with pytest.raises(KeyError):
        fw.estimate_unified(X, np.where(y == 3, 8, y), info)
    with pytest.raises(KeyError):
        fw.estimate_unified_one(X[0], 8, info)
    with pytest.raises(TypeError, match="'d_dict' has incorrect type"):
        fw.estimate_unified(X, y, collections.OrderedDict(info))


def test_union(data):
    X, y, w = data
    _, full = fw.sensitivity_unified(X, y, w, return_info=True)
    half = np.arange(60) < 30
    _, a = fw.sensitivity_unified(X[half], y[half], w[half], return_info=True)
    _, b = fw.sensitivity_unified(X[~half], y[~half], w[~half], return_info=True)
    merged = fw.union_unified([a, b])
    assert set(merged) == {0, 1, 3}
    for c, entry in merged.items():
        # Same Gram matrix as a computation over all rows of the class.
        assert entry["n_components"] == full[c]["n_components"] == 4
        assert entry["w_sum"] == pytest.approx(full[c]["w_sum"])
        np.testing.assert_allclose(entry["D"].T @ entry["D"], full[c]["D"].T @ full[c]["D"],
                                   rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(fw.estimate_unified(X, y, merged, w),
                               fw.estimate_unified(X, y, full, w), rtol=1e-8)
    _, b3 = fw.sensitivity_unified(X[~half], y[~half], w[~half], n_components=3, return_info=True)
    cut = fw.union_unified([a, b3])
    assert all(e["n_components"] == 3 and e["D_inv"].shape == (4, 3) for e in cut.values())
    same = fw.union_unified([full])
    for c in full:
        np.testing.assert_allclose(same[c]["D"], full[c]["D"], atol=1e-9)
        assert same[c]["n_components"] == full[c]["n_components"]
    only = fw.union_unified([{0: a[0]}, {1: b3[1]}])
    assert set(only) == {0, 1} and only[1]["n_components"] == 3


def test_union_drops_zero_singular_values_and_refuses_bad_lists():
    info = {7: {"D": np.array([[2.0, 0.0], [0.0, 0.0]]), "D_inv": None, "n_components": 2,
                "w_sum": 1.0}}
    entry = fw.union_unified([info])[7]
    assert entry["n_components"] == 1 and np.all(np.isfinite(entry["D_inv"]))
    with pytest.raises(TypeError, match="'c_dicts' has incorrect type"):
        fw.union_unified((info,))
    with pytest.raises(ValueError, match="^No coresets available for union.$"):
        fw.union_unified([])


# ---------------------------------------------------------------------------
# CoresetLG


def test_coreset_lg_defaults_and_fair():
    c = fw.CoresetLG(fair=True)
    assert (c.algorithm, c.enable_estimation, c.estimation_params_, c.sensitivity_kwargs) == \
        ("unified", False, None, {})
    assert c.is_classification and fw.CoresetLG._coreset_type == "classification"
    assert fw.CoresetLG._possible_unions == ["unified"]


@pytest.mark.parametrize("args, kwargs, exc, match", [
    (("unified",), {}, TypeError, r"^__init__\(\) takes exactly 1 positional argument \(2 given\)$"),
    ((), {"algorithm": None}, TypeError, "'algorithm' has incorrect type"),
    ((), {"det_weights_behaviour": None}, TypeError, "'det_weights_behaviour'"),
    ((), {"deterministic_size": 1}, TypeError, r"expected float, got int"),
    ((), {"algorithm": "svd"}, ValueError,
     r"^Sensitivity must be in \['unified', 'qda', 'lightweight', 'lightweight_per_feature'\]$"),
    ((), {"algorithm": "qda", "enable_estimation": True}, ValueError,
     r"^For estimation, `algorithm` must be one of \['unified', 'lightweight', "
     r"'lightweight_per_feature'\], found qda$"),
])
def test_coreset_lg_constructor_errors(args, kwargs, exc, match):
    with pytest.raises(exc, match=match):
        fw.CoresetLG(*args, **kwargs)


@pytest.mark.parametrize("algorithm, kwargs, expected, kept", [
    ("unified", {"class_weight": {1: 3.0}, "reg_lambda": 2.0},
     lambda X, y, w: fw.sensitivity_unified(X, y, w, class_weight={1: 3.0}, reg_lambda=2.0),
     {"class_weight": {1: 3.0}, "reg_lambda": 2.0, "return_info": False}),
    ("lightweight", {"class_weight": {1: 3.0}},
     lambda X, y, w: sensitivity_lightweight(X, w), {"return_info": False}),
    ("lightweight_per_feature", {"per_feature": False},
     lambda X, y, w: sensitivity_lightweight(X, w, per_feature=True),
     {"per_feature": True, "return_info": False}),
    ("qda", {"n_components": 2},
     lambda X, y, w: fw.sensitivity_qda(X, y, w, svd_function="svd", n_components=2), {"n_components": 2}),
])
def test_coreset_lg_sensitivity_dispatch(data, algorithm, kwargs, expected, kept):
    X, y, w = data
    c = fw.CoresetLG(algorithm=algorithm, **kwargs)
    np.testing.assert_allclose(c.sensitivity(X, y, w), expected(X, y, w), rtol=1e-6)
    assert c.sensitivity_kwargs == kept
    assert c.compute_sensitivities(X, y, w) is c
    np.testing.assert_allclose(c.sensitivities, expected(X, y, w), rtol=1e-6)


@pytest.mark.parametrize("algorithm", ["unified", "lightweight", "lightweight_per_feature"])
def test_coreset_lg_estimation(data, algorithm):
    X, y, w = data
    c = fw.CoresetLG(algorithm=algorithm, enable_estimation=True)
    with pytest.raises(ValueError):
        c.sensitivity(X, y, estimate=True)  # nothing stored yet
    sens = c.sensitivity(X[:40], y[:40], w[:40])
    assert sens.shape == (40,) and c._estimation_algorithm_used == algorithm
    params = c.estimation_params_
    est = c.sensitivity(X[40:], y[40:], w[40:], estimate=True)
    if algorithm == "unified":
        assert set(params) == {0, 1, 3}
        expected = fw.estimate_unified(X[40:], y[40:], params, w[40:])
    else:
        expected = estimate_lightweight(X[40:], w[40:], params["mu"], params["w_sum"],
                                        params["di_sum"], per_feature=algorithm.endswith("feature"))
    np.testing.assert_allclose(est, expected)
    assert c.estimation_params_ is params
    # The information survives the plain dictionary form.
    clone = fw.CoresetLG.from_dict(c.to_dict(to_list=True), algorithm=algorithm,
                                   enable_estimation=True)
    np.testing.assert_allclose(clone.sensitivity(X[40:], y[40:], w[40:], estimate=True), est)
    with pytest.raises(ValueError, match="not enabled"):
        fw.CoresetLG(algorithm=algorithm).sensitivity(X, y, estimate=True)


def test_coreset_lg_union(data):
    X, y, w = data
    parts = []
    for rows in (slice(0, 30), slice(30, 60)):
        p = fw.CoresetLG(enable_estimation=True)
        p.sensitivity(X[rows], y[rows], w[rows])
        parts.append(p)
    target = fw.CoresetLG()
    assert target.union(parts) is target and target.enable_estimation is True
    assert target._estimation_algorithm_used == "unified"
    expected = fw.union_unified([p.estimation_params_ for p in parts])
    for c, entry in expected.items():
        np.testing.assert_allclose(target.estimation_params_[c]["D"], entry["D"])
    assert target.sensitivity(X, y, estimate=True).shape == (60,)

    with pytest.raises(NotImplementedError, match="^union for lightweight does not exist yet$"):
        fw.CoresetLG(algorithm="lightweight").union(parts)
    with pytest.raises(TypeError, match="'coresets' has incorrect type"):
        target.union(tuple(parts))
    with pytest.raises(ValueError, match="^No coresets available for union.$"):
        target.union([])
    same = "All provided coresets must have been prepared with the same sensitivity algorithm"
    with pytest.raises(ValueError, match=same):
        target.union([parts[0], fw.CoresetLG()])  # never computed: no algorithm used
    # Coresets computed without estimation carry nothing to merge.
    plain = [fw.CoresetLG() for _ in range(2)]
    for p in plain:
        p.sensitivity(X, y, w)
    fresh = fw.CoresetLG()
    with pytest.raises(ValueError, match=r"^This coreset holds no estimation information: "
                                         r"coresets\[0\]$"):
        fresh.union(plain)
    assert fresh.enable_estimation is False and fresh.estimation_params_ is None
    other = fw.CoresetLG(enable_estimation=True)
    other._algorithm = "lightweight"
    with pytest.raises(ValueError, match=same):
        target.union([parts[0], other])


@pytest.mark.parametrize("kwargs, match", [
    ({"X": 1}, r"sensitivity_unified\(\) got multiple values for keyword argument 'X'"),
    (None, "argument after \\*\\* must be a mapping, not NoneType"),
])
def test_coreset_lg_bad_stored_keywords(data, kwargs, match):
    X, y, _ = data
    c = fw.CoresetLG()
    c.sensitivity_kwargs = kwargs
    with pytest.raises(TypeError, match=match):
        c.sensitivity(X, y)


def test_coreset_lg_build(data):
    X, y, w = data
    c = fw.CoresetLG(random_state=3, enable_estimation=True)
    idxs, weights = c.build(X, y, w, coreset_size=20)
    assert len(idxs) == len(weights) and idxs.dtype == np.int64 and np.all(weights > 0)
    assert set(np.unique(y[idxs])) == {0, 1, 3}
    assert set(c.estimation_params_) == {0, 1, 3}


# ---------------------------------------------------------------------------
# sensitivity_logit


def logit_oracle(X, y, w, sketch_size, use_y, dtype):
    A = np.hstack([X.astype(dtype), np.ones((len(X), 1), dtype)]).astype(np.float64)
    wv = np.ones(len(X)) if w is None else w
    if w is not None:
        A = A * np.sqrt(w)[:, None]
    n, d = A.shape
    s = d * d if sketch_size is None else sketch_size
    f = np.random.randint(s, size=n)
    g = np.where(y == y.max(), 1.0, -1.0) if use_y else np.random.randint(2, size=n) * 2 - 1
    S = np.zeros((s, d))
    np.add.at(S, f, g[:, None] * A)
    R_inv = np.linalg.pinv(np.linalg.qr(S, mode="r"))
    G = np.random.normal(loc=0, scale=1 / np.sqrt(20), size=(R_inv.shape[1], 20))
    return np.linalg.norm(A @ (R_inv @ G), axis=1) + 1 / wv.sum()


@pytest.mark.parametrize("weighted, sketch_size, use_y, dtype", [
    (False, None, True, "float64"),
    (True, None, True, "float64"),   # the signs come from the labels, not the weighted labels
    (True, 40, False, "float64"),
    (False, 3, True, "float32"),
])
def test_logit_matches_oracle(data, weighted, sketch_size, use_y, dtype):
    X, y, w = data
    y = (y == 1).astype(int)
    w = w if weighted else None
    np.random.seed(11)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        got = fw.sensitivity_logit(X, y, w, sketch_size=sketch_size, use_y=use_y, dtype=dtype)
    np.random.seed(11)
    expected = logit_oracle(X, y, w, sketch_size, use_y, dtype)
    assert got.dtype == np.float64 and got.shape == (60,)
    np.testing.assert_allclose(got, expected, rtol=1e-4 if dtype == "float32" else 1e-9)


def test_logit_warning_and_errors(data):
    X, y, _ = data
    with pytest.warns(UserWarning, match=r"^Sketch size \(10\) is smaller than d\*\*2 \(16\)$"):
        fw.sensitivity_logit(X, y == 1, sketch_size=10)
    with pytest.raises(ValueError, match="at most two distinct labels"):
        fw.sensitivity_logit(X, y)
    with pytest.raises(TypeError, match="'class_weight' has incorrect type"):
        fw.sensitivity_logit(X, y == 1, class_weight=[1])
    with pytest.raises(TypeError, match="'dtype' has incorrect type"):
        fw.sensitivity_logit(X, y == 1, dtype=None)
    with pytest.raises(TypeError):
        fw.sensitivity_logit(X, y == 1, None, 16)


# ---------------------------------------------------------------------------
# CoresetLGBinary


@pytest.fixture
def fake_lrsvd(monkeypatch):
    calls = []

    def fake(X, y, w, **kw):
        calls.append((y, w, kw))
        return np.ones(len(X))

    monkeypatch.setattr(ostravin, "sensitivity_lrsvd", fake)
    return calls


@pytest.mark.parametrize("labels, signs", [
    (["a", "b", "b"], [-1, 1, 1]),
    ([0, 1, 0], [-1, 1, -1]),
    ([-1, 1, 1], [-1, 1, 1]),
    ([4, 4, 4], [-1, -1, -1]),
])
def test_binary_label_mapping(fake_lrsvd, labels, signs):
    c = fw.CoresetLGBinary(n_components=2)
    c.sensitivity(np.ones((3, 2)), np.array(labels))
    (y, w, kw), = fake_lrsvd
    np.testing.assert_array_equal(y, signs)
    assert w is None and kw == {"n_components": 2}


def test_binary_class_weights_act_on_every_call(fake_lrsvd):
    c = fw.CoresetLGBinary(class_weight={1: 2.0})
    X, y = np.ones((4, 2)), np.array([0, 1, 1, 0])
    for _ in range(2):
        c.sensitivity(X, y)
    assert [list(w) for _, w, _ in fake_lrsvd] == [[1.0, 2.0, 2.0, 1.0]] * 2
    assert all(kw == {} for _, _, kw in fake_lrsvd)
    assert c.sensitivity_kwargs == {"class_weight": {1: 2.0}}
    fw.CoresetLGBinary(class_weight=None).sensitivity(X, y, np.full(4, 3.0))
    assert list(fake_lrsvd[-1][1]) == [3.0] * 4


@pytest.mark.parametrize("algorithm, kwargs", [("svd", {}), ("dm", {}), ("logit", {"sketch_size": 64})])
def test_binary_algorithms_run(data, algorithm, kwargs):
    X, y, w = data
    c = fw.CoresetLGBinary(algorithm, **kwargs)
    got = c.sensitivity(X, y == 1, w)
    assert got.shape == (60,) and np.all(np.isfinite(got))
    idxs, weights = c.build(X, (y == 1).astype(int), coreset_size=15)
    assert len(idxs) == len(weights) > 0


@pytest.mark.parametrize("args, kwargs, exc, match", [
    (("svd", None, 1), {}, TypeError, "positional"),
    ((None,), {}, TypeError, "'algorithm' has incorrect type"),
    (("logitx",), {}, ValueError, r"^Sensitivity must be in \['svd', 'dm', 'logit'\]$"),
])
def test_binary_constructor_errors(args, kwargs, exc, match):
    with pytest.raises(exc, match=match):
        fw.CoresetLGBinary(*args, **kwargs)


def test_binary_more_than_two_labels_is_an_error(data):
    X, y, _ = data
    with pytest.raises(ValueError):
        fw.CoresetLGBinary("logit").sensitivity(X, y)


def test_unified_float32_blocks_take_the_double_gram_form(data, monkeypatch):
    # Well-conditioned float32 class blocks get the leverage of their float32
    # values computed in double precision (the same on every CPU); a block the
    # Gram form does not take still goes through the float32 SVD.
    X, y, w = data
    calls = []
    real = fw.orth
    monkeypatch.setattr(fw, "orth", lambda M, **kw: calls.append((M.dtype, len(M))) or real(M, **kw))
    rounded = X.astype(np.float32).astype(float)
    want = fw.sensitivity_unified(rounded, y, w.astype(np.float32).astype(float))
    np.testing.assert_allclose(fw.sensitivity_unified(X, y, w, dtype="float32"), want, rtol=1e-12)
    assert calls == []
    collinear = X.copy()
    collinear[y == 3, 2] = 2 * collinear[y == 3, 1] + 1e-9  # ill-conditioned in float32
    got = fw.sensitivity_unified(collinear, y, w, dtype="float32")
    assert calls == [(np.float32, (y == 3).sum())]
    np.testing.assert_allclose(got[y != 3], fw.sensitivity_unified(
        collinear.astype(np.float32).astype(float), y, w.astype(np.float32).astype(float))[y != 3],
        rtol=1e-12)

import sys
import types
import warnings

import numpy as np
import pytest
import scipy.sparse as sp
from scipy.spatial.distance import cdist

from velmora.core.coreset import ystravel as ys

SEEDING_MODULE = "velmora.core.sklearn_extra.wkmeans_plusplus"


# --------------------------------------------------------------------------
# numpy references of the formulas


def ref_lightweight(X, w, per_feature):
    X = np.asarray(X, dtype=float)
    mu = np.average(X, weights=w, axis=0)
    if per_feature:
        d = ((X - mu) * w[:, None]) ** 2
        D = d.sum(axis=0)
        return 0.5 * w / w.sum() + (0.5 * d / (D + 1e-20)).sum(axis=1), mu, D
    d = np.linalg.norm(X - mu, axis=1) ** 2 * w
    D = d.sum()
    return 0.5 * w / w.sum() + 0.5 * d / (D + 1e-20), mu, D


def ref_kmeans(X, w, centers, k, practical):
    X = np.asarray(X, dtype=float)
    n = X.shape[0]
    dists = cdist(X, centers)
    closest = dists.argmin(axis=1)
    d = dists[np.arange(n), closest]
    clusters, inv = np.unique(closest, return_inverse=True)
    W = np.array([w[inv == c].sum() for c in range(len(clusters))])
    Ic = np.array([(d[inv == c] ** 2 * w[inv == c]).sum() for c in range(len(clusters))])
    I = Ic.sum()
    eps = np.finfo(I.dtype).eps
    if practical:
        alpha = 16 * (np.log(k) + 2)
        s = alpha * w * d / (I + eps) + 2 * alpha * Ic[inv] / (W[inv] * (I + eps)) + 4 * n / W[inv]
    else:
        s = w * d / (2 * I + eps) + w / (2 * k * W[inv])
    return s, W, closest


@pytest.fixture
def X():
    rng = np.random.default_rng(0)
    centres = np.array([[0.0, 0, 0], [10, 10, 0], [-10, 5, 5]])
    return np.vstack([c + rng.normal(size=(20, 3)) for c in centres])


@pytest.fixture
def w(X):
    return np.random.default_rng(1).uniform(0.5, 3.0, size=len(X))


@pytest.fixture
def seeding(monkeypatch):
    """Replaces the k-means++ seeding by one that picks fixed row indexes
    (the first k of `chosen`) and records how it was called."""
    state = {"chosen": None, "calls": []}

    def kmeans_plusplus_w(X, n_clusters, w=None):
        state["calls"].append((X, n_clusters, w))
        idx = np.asarray(state["chosen"][:n_clusters], dtype=np.int64)
        Xd = X.toarray() if sp.issparse(X) else np.asarray(X)
        return Xd[idx], idx

    module = types.ModuleType(SEEDING_MODULE)
    module.kmeans_plusplus_w = kmeans_plusplus_w
    monkeypatch.setitem(sys.modules, SEEDING_MODULE, module)
    return state


# --------------------------------------------------------------------------
# lightweight


@pytest.mark.parametrize("per_feature", [False, True])
@pytest.mark.parametrize(
    "kind,rtol",
    [("c", 1e-12), ("fortran", 1e-12), ("int", 1e-12), ("csr", 1e-10), ("csc", 1e-10),
     ("float32", 2e-5)],
)
@pytest.mark.parametrize("weighted", [False, True])
def test_lightweight_matches_reference(X, w, per_feature, kind, rtol, weighted):
    Xk = {
        "c": X,
        "fortran": np.asfortranarray(X),
        "int": np.round(X * 3).astype(np.int32),
        "csr": sp.csr_matrix(np.where(np.abs(X) < 1, 0, X)),
        "csc": sp.csc_matrix(np.where(np.abs(X) < 1, 0, X)),
        "float32": X.astype(np.float32),
    }[kind]
    wk = w if weighted else None
    dense = Xk.toarray() if sp.issparse(Xk) else Xk
    expected, mu, D = ref_lightweight(dense, w if weighted else np.ones(len(X)), per_feature)
    s, info = ys.sensitivity_lightweight(Xk, wk, per_feature=per_feature, return_info=True)
    np.testing.assert_allclose(s, expected, rtol=rtol, atol=1e-15)
    assert set(info) == {"mu", "w_sum", "di_sum"}
    np.testing.assert_allclose(info["mu"], mu, rtol=rtol, atol=1e-12)
    np.testing.assert_allclose(info["di_sum"], D, rtol=rtol)
    assert isinstance(info["w_sum"], np.floating)
    if per_feature:
        assert isinstance(info["di_sum"], np.ndarray) and info["di_sum"].shape == (3,)
    else:
        assert isinstance(info["di_sum"], np.floating)
        assert s.sum() == pytest.approx(1.0)
    # Without return_info the same sensitivities come alone.
    alone = ys.sensitivity_lightweight(Xk, wk, per_feature)
    np.testing.assert_array_equal(alone, s)
    assert s.dtype == (np.float32 if kind == "float32" else np.float64)


@pytest.mark.parametrize("n", [19, 20])
def test_lightweight_short_input_rule(X, n):
    Xn = X[:n]
    s, info = ys.sensitivity_lightweight(Xn, return_info=True)
    full, mu, D = ref_lightweight(Xn, np.ones(n), False)
    np.testing.assert_allclose(s, np.full(n, 1 / n) if n < 20 else full)
    assert info["w_sum"] == n
    np.testing.assert_allclose(info["mu"], mu)
    assert info["di_sum"] == pytest.approx(D)


def test_lightweight_identical_rows_and_duplicated_sparse_entries():
    Xi = np.tile([3, -1, 7], (25, 1))
    s, info = ys.sensitivity_lightweight(Xi, return_info=True)
    np.testing.assert_allclose(s, 0.5 / 25)
    np.testing.assert_array_equal(info["mu"], [3, -1, 7])
    assert info["di_sum"] == 0
    # A CSR matrix holding the same entry twice means their sum.
    rows = np.repeat(np.arange(25), 2)
    dup = sp.csr_matrix((np.ones(50), (rows, np.zeros(50, int))), shape=(25, 2))
    dense = np.column_stack([np.full(25, 2.0), np.zeros(25)])
    dense[0, 0] = 5
    dup[0, 0] = 5
    np.testing.assert_allclose(ys.sensitivity_lightweight(dup),
                               ref_lightweight(dense, np.ones(25), False)[0])


def test_estimate_lightweight(X, w):
    for per_feature in (False, True):
        s, info = ys.sensitivity_lightweight(X, w, per_feature, True)
        again = ys.estimate_lightweight(X, w, info["mu"], info["w_sum"], info["di_sum"], per_feature)
        np.testing.assert_array_equal(again, s)
    # Plain: doubling a weight doubles the sensitivity.
    _, info = ys.sensitivity_lightweight(X, w, return_info=True)
    base = ys.estimate_lightweight(X[:3], w[:3], **info)
    doubled = ys.estimate_lightweight(X[:3], 2 * w[:3], **info)
    np.testing.assert_allclose(doubled, 2 * base)
    # Per feature: the weight share doubles, the distance terms quadruple.
    _, info = ys.sensitivity_lightweight(X, w, per_feature=True, return_info=True)
    share = 0.5 * w[:3] / info["w_sum"]
    base = ys.estimate_lightweight(X[:3], w[:3], per_feature=True, **info)
    doubled = ys.estimate_lightweight(X[:3], 2 * w[:3], per_feature=True, **info)
    np.testing.assert_allclose(doubled, 2 * share + 4 * (base - share))
    # One row as a vector; w_sum as a plain number or a 0-d array.
    one = ys.estimate_lightweight(X[0], None, info["mu"], np.array(float(info["w_sum"])),
                                  info["di_sum"], True)
    assert one.shape == (1,)


@pytest.mark.parametrize(
    "call,exc,match",
    [
        (lambda X: ys.estimate_lightweight(X, None, np.zeros(2), 1.0, 1.0), ValueError,
         "mu and X must have the same number of features"),
        (lambda X: ys.estimate_lightweight(X, None, np.zeros(3), "60", 1.0), TypeError, None),
        (lambda X: ys.estimate_lightweight(X, None, np.zeros(3), [60.0], 1.0), TypeError, None),
        (lambda X: ys.estimate_lightweight(X, None, np.zeros(3), 60.0), TypeError, "di_sum"),
        (lambda X: ys.estimate_lightweight(X, None, np.zeros(3), 0.0, 1.0), ValueError, "w_sum"),
        (lambda X: ys.sensitivity_lightweight(X, dtype=3), TypeError,
         r"Argument 'dtype' has incorrect type \(expected str, got int\)"),
        (lambda X: ys.sensitivity_lightweight(X, k=3), TypeError, "unexpected keyword argument 'k'"),
        (lambda X: ys.sensitivity_lightweight(X, None, 0, 0, None, 1), TypeError,
         "takes from 1 to 5 positional arguments but 6 were given"),
        (lambda X: ys.sensitivity_lightweight(X[None]), ValueError, "too many values to unpack"),
        (lambda X: ys.sensitivity_lightweight(X[0]), ValueError, "not enough values to unpack"),
        (lambda X: ys.sensitivity_lightweight(X, np.ones(5)), ValueError, "sample_weight"),
        # Weights without a positive total have no shares (instead of NaN or
        # negative sensitivities): negative ones are refused, all-zero ones too.
        (lambda X: ys.sensitivity_lightweight(X, np.r_[1.0, -1.0, np.zeros(58)]),
         ValueError, "w must be non-negative"),
        (lambda X: ys.sensitivity_lightweight(X[:5], [0.0, 0, 0, 0, 0]),
         ValueError, "non-zero"),
        (lambda X: ys._lightweight_inner_sens(X, np.ones(60), np.zeros(2)), ValueError,
         "mu and X must have the same number of features"),
        (lambda X: ys._lightweight_inner_sens(X, np.ones(60), np.zeros(3)), TypeError,
         "unsupported operand"),
    ],
)
def test_lightweight_errors(X, call, exc, match):
    with pytest.raises(exc, match=match):
        call(X)


def test_lightweight_dtype_argument_and_inner_formula(X, w):
    np.testing.assert_array_equal(ys.sensitivity_lightweight(X, w, dtype="float32"),
                                  ys.sensitivity_lightweight(X, w))
    mu = np.average(X, weights=w, axis=0)
    w_sum = np.float64(w.sum())
    s, ws, ds = ys._lightweight_inner_sens(X, w, mu, w_sum)
    np.testing.assert_allclose(s, ref_lightweight(X, w, False)[0])
    assert ws is w_sum and ds == pytest.approx(ref_lightweight(X, w, False)[2])
    given = np.full(3, 2.5)
    s, ws, ds = ys._lightweight_inner_sens(X, w, mu, 7.0, given, True)
    assert ds is given and ws == 7.0
    expected = 0.5 * w / 7.0 + (0.5 * ((X - mu) * w[:, None]) ** 2 / (2.5 + 1e-20)).sum(axis=1)
    np.testing.assert_allclose(s, expected)


# --------------------------------------------------------------------------
# practical and offline


@pytest.mark.parametrize("practical", [True, False])
@pytest.mark.parametrize("kind", ["dense", "float32", "csr"])
@pytest.mark.parametrize("weighted", [False, True])
def test_kmeans_sensitivities_match_reference(X, w, seeding, practical, kind, weighted):
    seeding["chosen"] = [3, 25, 47, 10]
    Xk = {"dense": X, "float32": X.astype(np.float32), "csr": sp.csr_matrix(X)}[kind]
    f = ys.sensitivity_practical if practical else ys.sensitivity_offline
    wk = w if weighted else None
    s, centers_ind, sizes, closest = f(Xk, wk, k=4)
    ww = w if weighted else np.ones(len(X))
    dense = Xk.toarray() if sp.issparse(Xk) else Xk
    expected, W, cl = ref_kmeans(dense, ww, np.asarray(dense, float)[[3, 25, 47, 10]], 4, practical)
    np.testing.assert_allclose(s, expected, rtol=1e-6 if kind == "float32" else 1e-10)
    np.testing.assert_array_equal(closest, cl)
    assert closest.dtype == np.int64
    np.testing.assert_allclose(sizes, W, rtol=1e-6)
    np.testing.assert_array_equal(centers_ind, [3, 25, 47, 10])
    # The seeding got X, k and the validated weights, nothing else.
    Xs, k, ws = seeding["calls"][-1]
    assert Xs is Xk and k == 4 and ws.dtype == (np.float32 if kind == "float32" else np.float64)
    np.testing.assert_allclose(ws, ww, rtol=1e-6)


def test_kmeans_single_cluster(X, w, seeding):
    seeding["chosen"] = [5]
    n = len(X)
    s, ind, sizes, closest = ys.sensitivity_practical(X, w, k=1)
    d = np.linalg.norm(X - X[5], axis=1)
    I = (w * d**2).sum()
    eps = np.finfo(float).eps
    np.testing.assert_allclose(s, 32 * w * d / (I + eps) + 64 * I / (w.sum() * (I + eps)) + 4 * n / w.sum())
    np.testing.assert_allclose(sizes, [w.sum()])
    np.testing.assert_array_equal(closest, 0)
    s, ind, sizes, _ = ys.sensitivity_offline(X, w, k=1)
    np.testing.assert_allclose(s, w * d / (2 * I + eps) + w / (2 * w.sum()))
    assert list(ind) == [5]


@pytest.mark.parametrize("practical,value", [(True, lambda n: 4.0), (False, lambda n: 1 / (6 * n))])
def test_kmeans_identical_rows_warn_and_cut(seeding, practical, value):
    Xi = np.ones((10, 2))
    seeding["chosen"] = [0, 0, 0]
    f = ys.sensitivity_practical if practical else ys.sensitivity_offline
    with pytest.warns(UserWarning, match=r"found \(1\) smaller than planned \(3\)"):
        s, ind, sizes, closest = f(Xi, k=3)
    np.testing.assert_allclose(s, value(10))
    assert len(ind) == 1 and list(sizes) == [10.0]


def test_kmeans_zero_weight_cluster_gets_zero(seeding):
    # Rows 3 and 4 form a cluster of their own whose rows all weigh 0.
    Xz = np.array([[0.0, 0], [0.1, 0], [0.2, 0], [50, 50], [50.1, 50]])
    wz = np.array([1.0, 2.0, 1.0, 0.0, 0.0])
    seeding["chosen"] = [0, 3]
    for f in (ys.sensitivity_practical, ys.sensitivity_offline):
        s, _, sizes, closest = f(Xz, wz, k=2)
        assert np.all(np.isfinite(s)) and np.all(s[3:] == 0) and np.all(s[:3] > 0)
        np.testing.assert_array_equal(sizes, [4.0, 0.0])


def test_kmeans_dtype_cast(X, seeding):
    seeding["chosen"] = [0, 30]
    ys.sensitivity_practical(X, k=2, dtype="float32")
    Xs, _, ws = seeding["calls"][-1]
    assert Xs.dtype == np.float32 and ws.dtype == np.float64
    ys.sensitivity_offline(X, k=2, dtype="float64")
    assert seeding["calls"][-1][0] is X


@pytest.mark.parametrize(
    "kwargs,args,match",
    [
        ({"k": 8.0}, (), r"Argument 'k' has incorrect type \(expected int, got float\)"),
        ({"k": True}, (), "expected int, got bool"),
        ({"k": np.int64(8)}, (), "expected int"),
        ({"dtype": np.float32}, (), "Argument 'dtype'"),
        ({}, (None, 8), "takes from 1 to 2 positional arguments but 3 were given"),
        ({"n_clusters": 3}, (), "unexpected keyword argument 'n_clusters'"),
    ],
)
@pytest.mark.parametrize("f", [ys.sensitivity_practical, ys.sensitivity_offline])
def test_kmeans_argument_errors(X, seeding, f, kwargs, args, match):
    with pytest.raises(TypeError, match=match):
        f(X, *args, **kwargs)
    assert seeding["calls"] == []


def test_kmeans_seeding_result_must_be_a_pair(X, monkeypatch):
    module = types.ModuleType(SEEDING_MODULE)
    module.kmeans_plusplus_w = lambda X, k, w=None: (X[:k], np.arange(k), None)
    monkeypatch.setitem(sys.modules, SEEDING_MODULE, module)
    with pytest.raises(ValueError, match="too many values to unpack"):
        ys.sensitivity_practical(X, k=2)


def test_adjust_centers_ind():
    with pytest.warns(UserWarning) as rec:
        assert ys.adjust_centers_ind([5, 9, 0, 0], 2, 4) == [5, 9]
    assert str(rec[0].message) == (
        "Number of actual distinct clusters found (2) smaller than planned (4), possibly due "
        "to duplicate points in X. Center indices array will be adjusted.")
    a = np.array([1, 2, 3, 4])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert ys.adjust_centers_ind(a, 4, 4) is a
    with pytest.raises(TypeError):
        ys.adjust_centers_ind(a, 4)


# --------------------------------------------------------------------------
# CoresetKMeans


@pytest.fixture
def base_draw(monkeypatch):
    """Replaces the base's random draw by a fixed (indexes, weights) result and
    records the keywords it was called with."""
    from velmora.core.coreset._base import CoresetBase

    state = {"result": None, "calls": []}

    def sample(self, X=None, **kwargs):
        state["calls"].append(kwargs)
        idx, wts = state["result"]
        return np.asarray(idx, dtype=np.int64), np.asarray(wts, dtype=float)

    monkeypatch.setattr(CoresetBase, "sample", sample)
    return state


def test_defaults_and_class_attributes():
    c = ys.CoresetKMeans()
    assert (c.algorithm, c.enable_estimation, c.safe_mode) == ("lightweight", False, False)
    assert c.center_idxs_ is None and c.cluster_sizes_ is None and c.pred_idxs_ is None
    assert c.estimation_params_ is None and c.sensitivity_kwargs == {}
    assert isinstance(c.random_state, np.random.Generator)
    assert ys.CoresetKMeans._coreset_type == "unsupervised"
    assert ys.CoresetKMeans._possible_sensitivities == [
        "lightweight", "lightweight_per_feature", "practical", "offline"]
    assert ys.CoresetKMeans._possible_estimators == ["lightweight", "lightweight_per_feature"]
    assert isinstance(ys.CoresetKMeans(deterministic_size=0.0), ys.CoresetKMeans)


@pytest.mark.parametrize(
    "args,kwargs,exc,match",
    [
        ((), {"algorithm": "kmeans"}, ValueError,
         r"^`Algorithm` must be one of \['lightweight', 'lightweight_per_feature', 'practical', "
         r"'offline'\], found kmeans$"),
        ((), {"algorithm": "kmeans", "enable_estimation": True}, ValueError, "^`Algorithm`"),
        ((), {"algorithm": "offline", "enable_estimation": True}, ValueError,
         r"^For estimation, `algorithm` must be one of \['lightweight', "
         r"'lightweight_per_feature'\], found offline$"),
        ((), {"deterministic_size": 0}, TypeError,
         r"Argument 'deterministic_size' has incorrect type \(expected float, got int\)"),
        ((), {"algorithm": None}, TypeError, "Argument 'algorithm'"),
        ((), {"det_weights_behaviour": 1}, TypeError, "Argument 'det_weights_behaviour'"),
        (("practical",), {}, TypeError,
         r"^__init__\(\) takes exactly 1 positional argument \(2 given\)$"),
    ],
)
def test_constructor_errors(args, kwargs, exc, match):
    with pytest.raises(exc, match=match):
        ys.CoresetKMeans(*args, **kwargs)


def test_k_keyword_per_algorithm(X):
    # Both lightweight algorithms drop k; the others pass it on.
    for algorithm in ("lightweight", "lightweight_per_feature"):
        c = ys.CoresetKMeans(algorithm=algorithm, k=5, dtype="float32")
        assert c.sensitivity_kwargs == {"dtype": "float32"}
        assert c.sensitivity(X).shape == (60,)
    c = ys.CoresetKMeans(algorithm="practical", k=5)
    assert c.sensitivity_kwargs == {"k": 5}
    c.sensitivity(X)
    assert len(c.center_idxs_) == 5 and len(c.cluster_sizes_) == 5 and c.pred_idxs_.shape == (60,)


@pytest.mark.parametrize("algorithm", ["practical", "offline"])
def test_safe_mode_caps_k_for_one_call_only(X, algorithm):
    c = ys.CoresetKMeans(algorithm=algorithm)
    c.safe_mode = True
    c.sensitivity(X[[0, 20, 40, 5, 25]])
    assert len(c.center_idxs_) == 5 and c.sensitivity_kwargs == {}
    # A later, larger input gets the default k again.
    c.sensitivity(X)
    assert len(c.center_idxs_) == 8
    assert c.sensitivity_f is getattr(ys, "sensitivity_" + algorithm)


@pytest.mark.parametrize("algorithm", ["lightweight", "lightweight_per_feature"])
def test_estimation(X, w, algorithm):
    per_feature = algorithm == "lightweight_per_feature"
    c = ys.CoresetKMeans(algorithm=algorithm, enable_estimation=True)
    s = c.sensitivity(X, None, w)
    expected, info = ys.sensitivity_lightweight(X, w, per_feature, True)
    np.testing.assert_array_equal(s, expected)
    assert c._estimation_algorithm_used == algorithm
    assert set(c.estimation_params_) == {"mu", "w_sum", "di_sum"}
    assert c.sensitivity_kwargs == {}
    new = X[:4] + 1
    est = c.sensitivity(new, w=w[:4], estimate=True)
    np.testing.assert_allclose(est, ys.estimate_lightweight(new, w[:4], per_feature=per_feature,
                                                            **info))
    # estimate=True stores nothing.
    c.compute_sensitivities(X, w=w)
    np.testing.assert_array_equal(c.sensitivities, expected)
    # Without estimation the base's check refuses.
    plain = ys.CoresetKMeans(algorithm=algorithm)
    with pytest.raises(ValueError):
        plain.sensitivity(X, estimate=True)
    assert plain.estimation_params_ is None


@pytest.mark.parametrize("algorithm", ["practical", "offline"])
def test_estimate_path_ignores_the_algorithm(X, w, algorithm):
    # Estimation information restored onto a practical/offline coreset is used
    # by the lightweight estimate; only the base's requirement check refuses.
    _, info = ys.sensitivity_lightweight(X, w, False, True)
    c = ys.CoresetKMeans(algorithm=algorithm)
    with pytest.raises(ValueError):
        c.sensitivity(X, estimate=True)
    c.enable_estimation, c.estimation_params_ = True, info
    np.testing.assert_allclose(c.sensitivity(X[:4], w=w[:4], estimate=True),
                               ys.estimate_lightweight(X[:4], w[:4], **info))


def test_algorithm_changed_to_unknown(X):
    c = ys.CoresetKMeans(algorithm="practical")
    c._algorithm = "kmeans"
    with pytest.raises(ValueError, match=r"^`self.algorithm` must be one of \[.*\], found kmeans$"):
        c.sensitivity(X)
    assert c.center_idxs_ is None


def test_union_is_not_supported():
    c = ys.CoresetKMeans()
    with pytest.raises(NotImplementedError) as info:
        c.union([ys.CoresetKMeans()])
    assert str(info.value) == ""
    with pytest.raises(TypeError, match="Argument 'coresets'"):
        c.union((c,))


@pytest.mark.parametrize("size", [(10, 20), -3, 2.0, "5", True])
def test_sample_refuses_sizes_other_than_positive_ints(size):
    with pytest.raises(TypeError, match=r"^`coreset_size` must be None or a positive int, found "
                                        r"<class '\w+'> \(resampling is not yet supported for "
                                        r"k-Means\)$"):
        ys.CoresetKMeans().sample(coreset_size=size)


def test_lightweight_sample_forwards_to_the_base(X, base_draw):
    c = ys.CoresetKMeans(random_state=3)
    with pytest.raises(AssertionError, match="sample_kwargs should contain `coreset_size`"):
        c.sample()
    c.compute_sensitivities(X)
    c.sample_kwargs = {"coreset_size": 12}
    base_draw["result"] = ([1, 2], [3.0, 4.0])
    idx, wts = c.sample(order=None, fair=True, sample_all=[1])
    assert list(idx) == [1, 2] and list(wts) == [3.0, 4.0]
    assert base_draw["calls"] == [dict(coreset_size=12, deterministic_size=None,
                                       keep_duplicates=False, sum_to_previous=False,
                                       det_weights_behaviour="keep", order=None)]
    with pytest.raises(TypeError, match="Argument 'order'"):
        c.sample(coreset_size=5, order=1)
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        c.sample(5)


@pytest.fixture
def clustered(seeding):
    """A practical coreset over three clusters of 10 rows, centres at rows 0, 10, 20."""
    Xc = np.repeat([[0.0, 0], [10, 0], [0, 10]], 10, axis=0)
    Xc = Xc + np.random.default_rng(0).normal(scale=0.1, size=Xc.shape)
    seeding["chosen"] = [0, 10, 20]
    c = ys.CoresetKMeans(algorithm="practical", k=3)
    c.compute_sensitivities(Xc)
    c.n_samples = 30
    return c


def test_practical_sample_centres_only(clustered, base_draw):
    for size in (3, 2):
        idx, wts = clustered.sample(coreset_size=size)
        assert list(idx) == [0, 10, 20] and list(wts) == [10.0, 10.0, 10.0]
    assert base_draw["calls"] == []


def test_practical_sample_tops_up_every_cluster(clustered, base_draw):
    # Cluster 0: centre not drawn, members weigh 4 -> centre appended with 6.
    # Cluster 1: centre drawn (twice), members weigh 2 + 1 + 3 -> first centre
    #            entry raised by 10 - 6 = 4.
    # Cluster 2: members already weigh 12 >= 10 -> nothing added.
    base_draw["result"] = ([3, 10, 12, 10, 21, 25], [4.0, 2.0, 1.0, 3.0, 7.0, 5.0])
    idx, wts = clustered.sample(coreset_size=10, keep_duplicates=True)
    assert base_draw["calls"][0]["coreset_size"] == 7
    assert base_draw["calls"][0]["keep_duplicates"] is True
    np.testing.assert_array_equal(idx, [3, 10, 12, 10, 21, 25, 0])
    np.testing.assert_array_equal(wts, [4.0, 6.0, 1.0, 3.0, 7.0, 5.0, 6.0])
    assert idx.dtype == np.int64
    stored_idx, stored_w = clustered.get_index_weights()
    np.testing.assert_array_equal(stored_idx, idx)
    np.testing.assert_array_equal(stored_w, wts)


def test_practical_build_covers_every_cluster_weight(X, w):
    c = ys.CoresetKMeans(algorithm="practical", k=3, random_state=0)
    idx, wts = c.build(X=X, w=w, coreset_size=20)
    assert len(idx) == len(wts) and np.all(wts > 0)
    pred = c.pred_idxs_[idx]
    for cluster, size in enumerate(c.cluster_sizes_):
        assert wts[pred == cluster].sum() >= size - 1e-9
    assert len(c.center_idxs_) == 3


def test_dictionary_form_round_trip(clustered):
    d = clustered.to_dict()
    assert d["center_idxs_"] == [0, 10, 20] and d["cluster_sizes_"] == [10.0, 10.0, 10.0]
    assert isinstance(d["pred_idxs_"], list) and len(d["pred_idxs_"]) == 30
    kept = clustered.to_dict(to_list=False)
    assert isinstance(kept["center_idxs_"], np.ndarray)
    restored = ys.CoresetKMeans.from_dict(d, algorithm="practical", k=3)
    assert restored.center_idxs_.dtype.kind == "i" and restored.pred_idxs_.dtype.kind == "i"
    assert restored.cluster_sizes_.dtype.kind == "f"
    np.testing.assert_array_equal(restored.pred_idxs_, clustered.pred_idxs_)
    light = ys.CoresetKMeans().to_dict()
    assert (light["center_idxs_"], light["cluster_sizes_"], light["pred_idxs_"]) == (None,) * 3
    empty = ys.CoresetKMeans().set_state(light)
    for key in ("center_idxs_", "cluster_sizes_", "pred_idxs_"):
        assert getattr(empty, key).shape == (0,)
    with pytest.raises(TypeError, match="Argument 'state_dict'"):
        ys.CoresetKMeans().set_state([("a", 1)])


def test_built_coreset_pickles_and_copies(X):
    import copy
    import pickle

    c = ys.CoresetKMeans(algorithm="offline", random_state=1)
    idx, wts = c.build(X=X, coreset_size=15)
    for clone in (pickle.loads(pickle.dumps(c)), copy.deepcopy(c)):
        np.testing.assert_array_equal(clone.center_idxs_, c.center_idxs_)
        np.testing.assert_array_equal(clone.get_index_weights()[0], idx)


@pytest.mark.parametrize("algorithm", ["lightweight", "practical"])
def test_zero_size_gives_an_empty_sample(X, algorithm):
    c = ys.CoresetKMeans(algorithm=algorithm, k=3, random_state=0)
    c.build(X=X, coreset_size=10)
    for size in (0, np.int64(0)):
        idx, wts = c.sample(coreset_size=size)
        assert idx.dtype == np.int64 and wts.dtype == np.float64 and len(idx) == len(wts) == 0
        assert len(c.get_index_weights()[0]) == 0


def ref_cut(kept, centres, sizes, pred):
    """Centre records cut to the kept rows: clusters whose centre was not kept are
    dropped (their members get -1), the others renumbered in order."""
    present = np.isin(centres, kept)
    renumber = np.where(present, np.cumsum(present) - 1, -1)
    return np.searchsorted(kept, centres[present]), sizes[present], renumber[pred[kept]]


@pytest.mark.parametrize("algorithm", ["practical", "offline"])
def test_keep_selected_only_cuts_the_centre_records(X, w, algorithm):
    full = ys.CoresetKMeans(algorithm=algorithm, k=3, random_state=4)
    np.random.seed(0)  # the seeding draws from numpy's process-wide generator
    full.build(X=X, w=w, coreset_size=12)
    leaf = ys.CoresetKMeans(algorithm=algorithm, k=3, random_state=4)
    leaf.keep_selected_only = True
    np.random.seed(0)
    idx, _ = leaf.build(X=X, w=w, coreset_size=12)
    kept = np.unique(idx)
    want = ref_cut(kept, full.center_idxs_, full.cluster_sizes_, full.pred_idxs_)
    full.keep_selected_only = True
    d = full.to_dict()  # the dictionary form cuts the same way
    for key, ref in zip(("center_idxs_", "cluster_sizes_", "pred_idxs_"), want):
        np.testing.assert_array_equal(getattr(leaf, key), ref)
        np.testing.assert_array_equal(d[key], ref)
    # A later draw stays within the kept rows and covers every kept cluster's weight.
    again, wts = leaf.sample(coreset_size=8)
    assert again.max() < len(kept) and np.all(wts > 0)
    pred = leaf.pred_idxs_[again]
    for cluster, size in enumerate(leaf.cluster_sizes_):
        assert wts[pred == cluster].sum() >= size - 1e-9


def test_centre_missing_from_the_kept_rows_is_dropped(X):
    c = ys.CoresetKMeans(algorithm="practical", k=3, random_state=4)
    np.random.seed(1)
    c.build(X=X, coreset_size=20)
    c.idxs = np.setdiff1d(c.idxs, c.center_idxs_[:1])
    c.keep_selected_only = True
    d = c.to_dict(to_list=False)
    kept = np.unique(c.idxs)
    want = ref_cut(kept, c.center_idxs_, c.cluster_sizes_, c.pred_idxs_)
    assert len(want[0]) < 3 and -1 in want[2]
    for key, ref in zip(("center_idxs_", "cluster_sizes_", "pred_idxs_"), want):
        np.testing.assert_array_equal(d[key], ref)

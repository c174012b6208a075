"""Every native entry point with bad input and odd array layouts.

Each entry either gives the result it gives for a float64 C-contiguous copy of
its arrays, or raises a clear TypeError/ValueError; none may crash the
interpreter. The cases run in one child interpreter (a crash there fails the
case that was running instead of the whole run), which reports one JSON line
per case.
"""
import json
import os
import pathlib
import subprocess
import sys
import warnings

import numpy as np
import pytest

N, D = 40, 3


def _data():
    rng = np.random.default_rng(0)
    X = np.column_stack([rng.normal(size=N), rng.normal(size=N),
                         rng.integers(0, 3, size=N).astype(float)])
    zeros = np.flatnonzero(X[:, 2] == 0)
    X[zeros[::2], 2] = -0.0  # category 0 written as 0.0 and as -0.0
    labels = (X[:, 0] > 0).astype(np.int64)
    target = X @ np.array([1.0, -2.0, 0.5]) + rng.normal(0.0, 0.1, N)
    w = rng.uniform(0.5, 2.0, N)
    return X, labels, target, w


# ---------------------------------------------------------------------------
# Odd layouts of the same values.

def _big_endian(a):
    return a.astype(a.dtype.newbyteorder(">"))


def _fortran(a):
    return np.asfortranarray(a)


def _strided(a):
    big = np.zeros((a.shape[0] * 2,) + tuple(2 * s for s in a.shape[1:]), dtype=a.dtype)
    view = big[(slice(None, None, 2),) * a.ndim]
    view[...] = a
    return view


def _field(a):
    # A field of a packed structured array: row stride 8 * d + 1 (no multiple of
    # the item size), rows after the first misaligned.
    rec = np.zeros(a.shape[0], dtype=[("v", a.dtype, a.shape[1:]), ("pad", "u1")])
    rec["v"] = a
    return rec["v"]


def _read_only(a):
    b = a.copy()
    b.setflags(write=False)
    return b


def _misaligned(a):
    raw = bytearray(a.nbytes + 1)
    b = np.frombuffer(raw, dtype=a.dtype, count=a.size, offset=1).reshape(a.shape)
    b[...] = a
    return b


LAYOUTS = {"big-endian": _big_endian, "fortran": _fortran, "strided": _strided,
           "field": _field, "read-only": _read_only, "misaligned": _misaligned}

# Bad values in place of the feature matrix.
BAD = {
    "sparse": lambda: __import__("scipy.sparse").sparse.csr_matrix(_data()[0]),
    "text": lambda: np.array([["a", "b", "c"]] * N),
    "mixed-list": lambda: [[1.0, "a", 2.0]] * N,
    "str": lambda: "abc",
    "dict": lambda: {"a": 1},
    "object": lambda: np.array([[1.0, None, "x"]] * N, dtype=object),
}


# ---------------------------------------------------------------------------
# Entry points: f(X, labels, target, w) with fresh seeds on every call.

def _rng():
    return np.random.default_rng(3)


def _entries():
    from velmora.core import tiskwold  # noqa: F401  (module import check)
    from velmora.core.coreset import common, fenwarro, grennock, jarrowin, marrowen
    from velmora.core.coreset import ollivane, ostravin, quillet, sefflow, ulmerand, wendrake
    from velmora.core.coreset import ystravel
    from velmora.core.sklearn_extra import (TargetEncoder, WeightedColumnTransformer,
                                            WeightedOHE, kmeans_plusplus_w)
    from velmora.data.quenfold import DataAutoProcessor
    from velmora.services.common import CategoricalEncoding as CE
    import velmora.core.coreset as cs

    def svm_args(X, y, w):
        return dict(X=X, y=np.where(y == 1, 1.0, -1.0), weights=w, w_sum=float(np.sum(w)),
                    w_opt=np.full(D, 0.1), b_opt=0.0, C=1.0)

    def coreset(cls, yk, **params):
        def run(X, y, t, w):
            np.random.seed(0)
            c = getattr(cs, cls)(random_state=0, **params)
            c.build(X=X, y={"labels": y, "target": t, None: None}[yk], w=w, coreset_size=10)
            idx, wts = c.get_index_weights()
            return [idx, wts, c.sensitivities]
        return run

    def processor(X, y, t, w):
        cfg = {CE.ENCODING_METHOD_KEY: CE.OHE, CE.OHE: {"max_categories": 50, "min_frequency": 0},
               CE.TE: {"cv": None, "random_state": 0},
               CE.MIXED: {"favor_ohe_num_cats_thresh": 50, "favor_ohe_vol_pct_thresh": 0.8}}
        p = DataAutoProcessor(X, y=y, categorical_features=[2], cat_encoding_config=cfg,
                              missing_replacement=[None] * D)
        out = p.handle_missing_and_categorical_encoding()
        return out.toarray() if hasattr(out, "toarray") else out

    return {
        "safe_norm": lambda X, y, t, w: common.safe_norm(X, 1),
        "safe_mv": lambda X, y, t, w: common.safe_mv(X, w),
        "dist_points_to_line": lambda X, y, t, w: quillet.dist_points_to_line(X, np.ones(D)),
        "dist_points_to_line_norm":
            lambda X, y, t, w: quillet.dist_points_to_line_norm(X, np.ones(D), 3),
        "gradient": lambda X, y, t, w: grennock.gradient(**svm_args(X, y, w)),
        "evaluate_svms_per_s": lambda X, y, t, w: grennock.evaluate_svms_per_s(**svm_args(X, y, w)),
        "get_analytical_bound": lambda X, y, t, w: grennock.get_analytical_bound(
            X, 1.0, w, float(np.sum(w)), False, np.random.RandomState(0)),
        "sensitivity_svm_kmeans":
            lambda X, y, t, w: grennock.sensitivity_svm_kmeans(X, y, w, _rng()),
        "sensitivity_lightweight": lambda X, y, t, w: ystravel.sensitivity_lightweight(X, w),
        "sensitivity_practical": lambda X, y, t, w: ystravel.sensitivity_practical(X, w, k=3),
        "sensitivity_lg_lightweight":
            lambda X, y, t, w: fenwarro.sensitivity_lg_lightweight(X, y, w),
        "sensitivity_unified": lambda X, y, t, w: fenwarro.sensitivity_unified(X, y, w),
        "sensitivity_logit": lambda X, y, t, w: (np.random.seed(0), fenwarro.sensitivity_logit(
            X, np.where(y == 1, 1, -1), w))[1],
        "sensitivity_dm": lambda X, y, t, w: ostravin.sensitivity_dm(X, t, w),
        "sensitivity_lrsvd": lambda X, y, t, w: ostravin.sensitivity_lrsvd(X, t, w),
        "sensitivity_svd": lambda X, y, t, w: marrowen.sensitivity_svd(X, w),
        "sensitivity_pca": lambda X, y, t, w: wendrake.sensitivity_pca(X, w),
        "sensitivity_gmm": lambda X, y, t, w: (np.random.seed(0),
                                               sefflow.sensitivity_gmm(X, w, k=2))[1],
        "sensitivity_kmeans": lambda X, y, t, w: (np.random.seed(0),
                                                  jarrowin.sensitivity_kmeans(X, k=2))[1],
        "sensitivity_partition": lambda X, y, t, w: ollivane.sensitivity_partition(
            X, t, w, np.random.default_rng(2), partition_tree_max_leaf_nodes=4)[0],
        "fast_ndim_unique": lambda X, y, t, w: sorted(ollivane.fast_ndim_unique(X[:, 2:])),
        "kmeans_plusplus_w": lambda X, y, t, w: kmeans_plusplus_w(
            X, 3, random_state=0, w=w)[1],
        "WeightedOHE": lambda X, y, t, w: WeightedOHE(sparse_output=False).fit_transform(
            X[:, 2:], sample_weight=w),
        "TargetEncoder": lambda X, y, t, w: TargetEncoder(cv=2, shuffle=False).fit(
            X[:, 2:], t).encodings_,
        "WeightedColumnTransformer": lambda X, y, t, w: WeightedColumnTransformer(
            [("o", WeightedOHE(), [2])], sparse_threshold=0).fit_transform(X),
        "DataAutoProcessor": processor,
        "CoresetKMeans": coreset("CoresetKMeans", None),
        "CoresetSVD": coreset("CoresetSVD", None),
        "CoresetPCA": coreset("CoresetPCA", None),
        "CoresetUniform": coreset("CoresetUniform", None),
        "CoresetGMM": coreset("CoresetGMM", None),
        "CoresetQDA": coreset("CoresetQDA", "labels"),
        "CoresetLG": coreset("CoresetLG", "labels"),
        "CoresetReg": coreset("CoresetReg", "target"),
        "CoresetSVM": coreset("CoresetSVM", "labels"),
        "CoresetSVM-kmeans": coreset("CoresetSVM", "labels", algorithm="kmeans"),
        "CoresetDTC": coreset("CoresetDTC", "labels"),
        "CoresetDTR": coreset("CoresetDTR", "target"),
    }


ENTRY_NAMES = [
    "safe_norm", "safe_mv", "dist_points_to_line", "dist_points_to_line_norm", "gradient",
    "evaluate_svms_per_s", "get_analytical_bound", "sensitivity_svm_kmeans",
    "sensitivity_lightweight", "sensitivity_practical", "sensitivity_lg_lightweight",
    "sensitivity_unified", "sensitivity_logit", "sensitivity_dm", "sensitivity_lrsvd",
    "sensitivity_svd", "sensitivity_pca", "sensitivity_gmm", "sensitivity_kmeans",
    "sensitivity_partition", "fast_ndim_unique", "kmeans_plusplus_w", "WeightedOHE",
    "TargetEncoder", "WeightedColumnTransformer", "DataAutoProcessor", "CoresetKMeans",
    "CoresetSVD", "CoresetPCA", "CoresetUniform", "CoresetGMM", "CoresetQDA", "CoresetLG",
    "CoresetReg", "CoresetSVM", "CoresetSVM-kmeans", "CoresetDTC", "CoresetDTR",
]


def _flat(value):
    """Nested results as one float64 vector (tuples and lists concatenated)."""
    if isinstance(value, dict):
        value = list(value.values())
    if isinstance(value, (list, tuple)):
        parts = [_flat(v) for v in value]
        return np.concatenate(parts) if parts else np.zeros(0)
    if hasattr(value, "toarray"):
        value = value.toarray()
    return np.asarray(value, dtype=np.float64).ravel()


def _child():
    """Runs every case, one JSON line per case, flushed before the next starts."""
    warnings.simplefilter("ignore")
    entries = _entries()
    X, y, t, w = _data()
    out = sys.stdout

    def emit(**rec):
        out.write(json.dumps(rec) + "\n")
        out.flush()

    for name in ENTRY_NAMES:
        f = entries[name]
        try:
            np.random.seed(0)
            ref = _flat(f(X.copy(), y.copy(), t.copy(), w.copy())).tolist()
        except Exception as e:  # the reference must run: reported as such
            ref, err = None, f"{type(e).__name__}: {e}"
        cases = [("layout", k) for k in LAYOUTS] + [("bad", k) for k in BAD]
        for kind, key in cases:
            emit(entry=name, case=key, state="start")
            try:
                np.random.seed(0)  # entries that draw from the process-wide generator
                if kind == "layout":
                    g = LAYOUTS[key]
                    val = _flat(f(g(X), g(y), g(t), g(w))).tolist()
                else:
                    val = _flat(f(BAD[key](), y.copy(), t.copy(), w.copy())).tolist()
                emit(entry=name, case=key, state="ok", value=val, ref=ref)
            except Exception as e:
                emit(entry=name, case=key, state="raised", type=type(e).__name__,
                     clear=isinstance(e, (TypeError, ValueError)), msg=str(e)[:300], ref=ref)


@pytest.fixture(scope="module")
def child_records():
    env = dict(os.environ)
    # the package this process imported (the checkout when built in place,
    # else the installed one): never an unbuilt source tree
    import velmora

    root = str(pathlib.Path(velmora.__file__).resolve().parents[1])
    env["PYTHONPATH"] = os.pathsep.join([root, str(pathlib.Path(__file__).parent),
                                         env.get("PYTHONPATH", "")])
    proc = subprocess.run(
        [sys.executable, "-c", "import test_array_boundary as t; t._child()"],
        capture_output=True, text=True, env=env, timeout=600,
        cwd=str(pathlib.Path(__file__).parent))
    records, last = {}, None
    for line in proc.stdout.splitlines():
        rec = json.loads(line)
        if rec["state"] == "start":
            last = (rec["entry"], rec["case"])
        else:
            records[(rec["entry"], rec["case"])] = rec
            last = None
    return {"records": records, "crashed_at": last, "returncode": proc.returncode,
            "stderr": proc.stderr[-2000:]}


@pytest.mark.parametrize("entry", ENTRY_NAMES)
def test_entry_point_survives_odd_layouts_and_bad_input(child_records, entry):
    crashed = child_records["crashed_at"]
    assert not (crashed and crashed[0] == entry), (
        f"interpreter died in {crashed} (exit {child_records['returncode']}):\n"
        + child_records["stderr"])
    recs = {case: r for (e, case), r in child_records["records"].items() if e == entry}
    assert set(recs) == set(LAYOUTS) | set(BAD), (
        f"cases not run (child died at {crashed}):\n" + child_records["stderr"])
    for case, r in recs.items():
        if r["state"] == "raised":
            assert r["clear"], f"{entry} / {case}: {r['type']}: {r['msg']}"
        elif case in LAYOUTS:
            assert r["ref"] is not None, f"{entry}: the C-contiguous reference failed"
            np.testing.assert_allclose(r["value"], r["ref"], rtol=1e-6, atol=1e-9,
                                       err_msg=f"{entry} / {case}")


def test_conversion_errors_name_the_argument():
    from velmora.core.coreset import common, grennock

    with pytest.raises(ValueError, match="Argument 'M' cannot be converted"):
        common.safe_norm(np.array([["a", "b"]]), 1)
    with pytest.raises(TypeError, match="Argument 'X' is a sparse matrix"):
        import scipy.sparse as sp
        grennock.sensitivity_svm_kmeans(sp.csr_matrix(np.ones((4, 2))), np.array([0, 1] * 2),
                                        np.ones(4), np.random.default_rng(0))
    with pytest.raises(TypeError, match="Argument 'w_opt' cannot be converted"):
        grennock.gradient(X=np.ones((3, 2)), y=np.ones(3), weights=np.ones(3), w_sum=3.0,
                          w_opt={"a": 1}, b_opt=0.0, C=1.0)


def _nan_rows():
    X, y, t, w = _data()
    X = X.copy()
    X[3, 1] = np.nan
    return X


@pytest.mark.parametrize("call, match", [
    (lambda m, X, y, t, w: m["ys"].sensitivity_lightweight(_nan_rows(), w), "X must not contain NaN"),
    (lambda m, X, y, t, w: m["fw"].sensitivity_lg_lightweight(_nan_rows(), y, w),
     "X must not contain NaN"),
    (lambda m, X, y, t, w: m["ys"].sensitivity_lightweight(X, np.r_[-1.0, w[1:]]),
     "w must be non-negative"),
    (lambda m, X, y, t, w: m["fw"].sensitivity_lg_lightweight(X, y, np.r_[w[:-1], np.nan]),
     "w must not contain NaN"),
    (lambda m, X, y, t, w: m["os"].sensitivity_dm(_nan_rows(), t, w), "X must not contain NaN"),
    (lambda m, X, y, t, w: m["fw"].sensitivity_unified(X, y, w, reg_lambda=-1.0),
     "reg_lambda must not be negative"),
    (lambda m, X, y, t, w: m["fw"]._unified_norm_lg(X, w, float(w.sum()), reg_lambda=-0.5),
     "reg_lambda must not be negative"),
])
def test_sensitivities_refuse_input_without_a_sound_value(call, match):
    # NaN cells, negative weights and a negative regularisation would give NaN or
    # negative sensitivities.
    from velmora.core.coreset import fenwarro, ostravin, ystravel

    mods = {"ys": ystravel, "fw": fenwarro, "os": ostravin}
    with pytest.raises(ValueError, match=match):
        call(mods, *_data())

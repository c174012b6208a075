"""Automatic preprocessing (DataAutoProcessor) against the plain scikit-learn pipeline.

Run: PYTHONPATH=<checkout> python bench/bench_preprocessing.py [n_rows]

A batch of n_rows x 30 (20 numeric columns with 5% missing cells and some
infinities, 10 categorical columns coded 1..k with k from 5 to 2000) is fitted,
then a second batch is transformed with what the fit learned:
- ours: DataAutoProcessor with the mixed encoding (fit), then a processor with
  the known-categories configuration and the learned missing-value parameters;
- reference: infinities set to NaN, then SimpleImputer + OneHotEncoder /
  TargetEncoder (same column split) in a ColumnTransformer, fit_transform and
  transform.
Each side runs in its own process (same data, same seed), which reports its
time and its peak resident memory above the level after the data was made.
Target: time ratio ours / reference at most 1.0.
"""
import json
import os
import subprocess
import sys
import threading
import time

N = int(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1] != "--worker" else 1_000_000
N_NUM = 20
CATS = [5, 10, 20, 40, 100, 200, 500, 1000, 1500, 2000]


def make_batch(seed, n):
    import numpy as np

    rng = np.random.default_rng(seed)
    num = rng.normal(size=(n, N_NUM))
    num[rng.random(num.shape) < 0.05] = np.nan
    inf = rng.random(num.shape) < 0.001
    num[inf] = np.where(rng.random(inf.sum()) < 0.5, np.inf, -np.inf)
    cat = np.column_stack([rng.integers(1, k + 1, size=n) for k in CATS]).astype(float)
    X = np.ascontiguousarray(np.hstack([num, cat]))
    # A target that depends on a few columns, so target encoding has signal.
    logit = np.nan_to_num(num[:, 0], posinf=0, neginf=0) + (cat[:, 4] % 3 == 0)
    y = (logit + rng.normal(size=n) > 0.5).astype(float)
    return X, y


class PeakRSS:
    """Samples the resident memory of this process in a thread."""

    def __init__(self):
        import psutil

        self.proc = psutil.Process()
        self.base = self.proc.memory_info().rss
        self.peak = self.base
        self._stop = threading.Event()
        self._t = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, self.proc.memory_info().rss)
            time.sleep(0.005)

    def __enter__(self):
        self._t.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._t.join()
        self.peak = max(self.peak, self.proc.memory_info().rss)


def run_ours(X1, y1, X2, y2):
    from velmora.data.quenfold import DataAutoProcessor
    from velmora.services.common import CategoricalEncoding as CE

    d = X1.shape[1]
    cat_idx = list(range(N_NUM, d))
    names = [f"f{i}" for i in range(d)]
    clear = {
        CE.ENCODING_METHOD_KEY: CE.MIXED,
        CE.OHE: {"max_categories": 50, "min_frequency": 0},
        CE.TE: {"cv": None, "random_state": 0},
        CE.MIXED: {"favor_ohe_num_cats_thresh": 50, "favor_ohe_vol_pct_thresh": 0.8},
    }
    p = DataAutoProcessor(X1, y=y1, categorical_features=cat_idx, feature_names=names,
                          cat_encoding_config=clear, missing_replacement=[None] * d)
    Z1 = p.handle_missing_and_categorical_encoding()
    pp = p.get_auto_preprocessing_params_values()
    known = {
        CE.ENCODING_METHOD_KEY: CE.MIXED,
        CE.OHE: {"cat_features_idxs": pp.ohe_cat_features_idxs,
                 "categories": pp.ohe_used_categories, "min_frequency": 0,
                 "handle_unknown": "ignore"},
        CE.TE: {"cv": None, "random_state": 0, "cat_features_idxs": pp.te_cat_features_idxs,
                "categories": pp.te_used_categories, "target_type": pp.te_target_type,
                "classes": pp.te_classes, "target_mean": pp.te_target_mean,
                "encodings": pp.te_encodings},
        CE.MIXED: clear[CE.MIXED],
    }
    p2 = DataAutoProcessor(X2, y=y2, categorical_features=cat_idx, feature_names=names,
                           cat_encoding_config=known, missing_replacement=[None] * d,
                           missing_values_params=pp.missing_values_params)
    Z2 = p2.handle_missing_and_categorical_encoding()
    return Z1.shape, Z2.shape, pp.ohe_cat_features_idxs, pp.te_cat_features_idxs


def run_reference(X1, y1, X2, y2, ohe_idx, te_idx):
    import numpy as np
    from sklearn.compose import ColumnTransformer
    from sklearn.impute import SimpleImputer
    from sklearn.preprocessing import OneHotEncoder, TargetEncoder

    ct = ColumnTransformer(
        [("num", SimpleImputer(strategy="mean"), list(range(N_NUM))),
         ("cat_ohe", OneHotEncoder(handle_unknown="infrequent_if_exist", max_categories=50),
          ohe_idx),
         ("cat_te", TargetEncoder(cv=5), te_idx)],
        sparse_threshold=0.01)
    X1[np.isinf(X1)] = np.nan
    Z1 = ct.fit_transform(X1, y1)
    X2[np.isinf(X2)] = np.nan
    Z2 = ct.transform(X2)
    return Z1.shape, Z2.shape


def worker(side, n, ohe_idx, te_idx):
    import warnings

    warnings.simplefilter("ignore")
    X1, y1 = make_batch(1, n)
    X2, y2 = make_batch(2, n)
    # Library imports happen outside the timing, the same ones on both sides.
    import scipy.sparse  # noqa: F401
    import sklearn.compose  # noqa: F401
    import sklearn.impute  # noqa: F401
    import sklearn.model_selection  # noqa: F401
    import sklearn.preprocessing  # noqa: F401
    import sklearn.utils.extmath  # noqa: F401
    if side == "ours":
        import velmora.core.sklearn_extra  # noqa: F401
        import velmora.core.tiskwold  # noqa: F401
        import velmora.data.helpers  # noqa: F401
        import velmora.data.quenfold  # noqa: F401
        import velmora.utils  # noqa: F401
    with PeakRSS() as mem:
        t = time.perf_counter()
        out = run_ours(X1, y1, X2, y2) if side == "ours" else run_reference(
            X1, y1, X2, y2, ohe_idx, te_idx)
        t = time.perf_counter() - t
    print(json.dumps({"time": t, "peak_mb": (mem.peak - mem.base) / 2**20,
                      "out": [list(map(int, s)) if isinstance(s, tuple) else s for s in out]}))


def spawn(side, n, ohe_idx=(), te_idx=()):
    cmd = [sys.executable, __file__, "--worker", side, str(n), json.dumps(list(ohe_idx)),
           json.dumps(list(te_idx))]
    res = subprocess.run(cmd, capture_output=True, text=True, env=os.environ)
    if res.returncode != 0:
        sys.exit(res.stderr)
    return json.loads(res.stdout.strip().splitlines()[-1])


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        worker(sys.argv[2], int(sys.argv[3]), json.loads(sys.argv[4]), json.loads(sys.argv[5]))
        sys.exit(0)
    print(f"batch {N} x {N_NUM + len(CATS)} (numeric {N_NUM}, categorical {CATS})")
    ours = spawn("ours", N)
    (s1, s2, ohe_idx, te_idx) = ours["out"]
    ref = spawn("reference", N, ohe_idx, te_idx)
    print(f"split: one-hot {ohe_idx}, target {te_idx}; output {s1} then {s2} "
          f"(reference {ref['out'][0]} then {ref['out'][1]})")
    print(f"reference  time {ref['time']:8.2f}s  peak memory {ref['peak_mb']:8.0f} MB")
    print(f"ours       time {ours['time']:8.2f}s  peak memory {ours['peak_mb']:8.0f} MB")
    ratio = ours["time"] / ref["time"]
    print(f"time ratio ours / reference: {ratio:.2f} (target <= 1.0)"
          f"{'' if ratio <= 1.0 else '  ABOVE TARGET'}")

"""Wrong calls on the public services get a TypeError or ValueError that names
the argument (or says what to do first), never a bare error from inside.

One row per call: (id, code, expected exception, message pattern). The code
runs in a fresh interpreter and a fresh directory, on each default storage,
with the names of PRELUDE at hand; `None` as the exception means the call
works (the code may assert on its result). To add a case, append a row.
"""
import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

# Made in the child before the rows run (small data, public imports only).
PRELUDE = textwrap.dedent("""
    import numpy as np, pandas as pd
    from velmora import (CoresetTreeServiceDTC, CoresetTreeServiceDTR, CoresetTreeServiceLG,
                         CoresetTreeServiceLR, CoresetTreeServicePCA, CoresetServiceDTC,
                         CoresetServiceLG, CoresetServiceKMeans, CoresetServiceLR)
    rng = np.random.default_rng(0)
    X = rng.normal(size=(600, 4)); y = (X[:, 0] > 0).astype(int)
    KW = dict(optimized_for="training", chunk_size=200, coreset_size=50, chunk_sample_ratio=0.2)
    df = pd.DataFrame(X, columns=list("abcd")); df["label"] = y
    TARGET = {"target": {"name": "label"}}

    def tree(cls=CoresetTreeServiceDTC, **kw):
        return cls(**{**KW, **kw})

    def built(cls=CoresetTreeServiceDTC):
        s = tree(cls); s.build(X, y if cls is not CoresetTreeServicePCA else None, verbose=0); return s

    def fitted(cls=CoresetTreeServiceDTC):
        s = built(cls); s.fit(**({"n_estimators": 3} if cls is CoresetTreeServiceDTC else {})); return s

    def single(cls=CoresetServiceDTC, **kw):
        return cls(**{"coreset_size": 50, **kw})

    def single_built(cls=CoresetServiceDTC):
        s = single(cls); s.build(X, y, verbose=0); return s

    def with_nullable(dtype):
        d = df.copy(); gap = np.arange(len(d)) % 7 == 0
        values = {"Int64": np.arange(len(d)) % 5, "boolean": np.arange(len(d)) % 2 == 0,
                  "Float64": X[:, 1]}[dtype]
        d["e"] = pd.array(np.where(gap, None, values).tolist(), dtype=dtype)
        return d

    def nullable_road(make, dtype):
        s = make(data_params=TARGET); d = with_nullable(dtype)
        s.build_from_df(d, verbose=0); s.fit()
        p = s.predict(d.drop(columns="label").iloc[:7])
        assert len(p) == 7, p
        return s
    """)

DT2D = "np.arange(2400).astype('datetime64[s]').reshape(600, 4)"

ROWS = [
    # lengths at build
    ("indices-length", "tree().build(X, y, indices=np.arange(597), verbose=0)", ValueError,
     r"`indices` has 597 rows but `X` has 600"),
    ("props-length", "tree().build(X, y, props=np.arange(599), verbose=0)", ValueError,
     r"`props` has 599 rows but `X` has 600"),
    ("target-length", "tree().build(X, y[:597], verbose=0)", ValueError, r"(?i)number of samples|differ"),
    ("single-indices-length", "single(CoresetServiceLG).build(X, y, indices=np.arange(597), verbose=0)",
     ValueError, r"`indices` has 597 rows"),
    ("single-props-length", "single().build(X, y, props=np.arange(5), verbose=0)", ValueError,
     r"`props` has 5 rows"),
    ("single-target-length", "single().build(X, y[:10], verbose=0)", ValueError, r"(?i)number of samples|differ"),
    # frames at build
    ("repeated-columns",
     "tree(data_params=TARGET).build_from_df(df.set_axis(['a', 'a', 'b', 'c', 'label'], axis=1), verbose=0)",
     ValueError, r"repeated column names: \['a'\]"),
    ("single-repeated-columns",
     "single(data_params=TARGET).build_from_df(df.set_axis(['a', 'b', 'b', 'c', 'label'], axis=1), verbose=0)",
     ValueError, r"repeated column names: \['b'\]"),
    ("empty-frame", "tree(data_params=TARGET).build_from_df(df.iloc[:0], verbose=0)", ValueError, r"no rows"),
    ("single-empty-frame", "single(data_params=TARGET).build_from_df(df.iloc[:0], verbose=0)", ValueError,
     r"no rows"),
    ("empty-arrays", "tree().build(X[:0], y[:0], verbose=0)", ValueError, r"`X` holds no rows"),
    ("all-missing-target", "tree().build(X, np.full(600, np.nan), verbose=0)", ValueError,
     r"(?i)target.*missing|no target"),
    ("single-all-missing-target", "single().build(X, np.full(600, np.nan), verbose=0)", ValueError,
     r"y holds missing \(NaN\)"),
    ("datetime-2d", f"tree().build({DT2D}, y, verbose=0)", ValueError, r"`X` has no feature columns left"),
    ("single-datetime-2d", f"single().build({DT2D}, y, verbose=0)", ValueError, r"`X` has no feature columns"),
    # pandas nullable columns with NA: missing values, like NaN
    ("nullable-Int64", "nullable_road(tree, 'Int64')", None, None),
    ("nullable-boolean", "nullable_road(tree, 'boolean')", None, None),
    ("nullable-Float64", "nullable_road(tree, 'Float64')", None, None),
    # sizes beyond 64 bits (a coreset size is checked by the build that uses it)
    ("size-2**70", "built().get_cleaning_samples(size=2**70)", ValueError, r"'size' is out of range"),
    ("chunk_size-2**70", "CoresetTreeServiceDTC(optimized_for='training', chunk_size=2**70)", ValueError,
     r"'chunk_size' is out of range"),
    ("coreset_size-2**70", "CoresetTreeServiceDTC(optimized_for='training', coreset_size=2**70).build(X, y, verbose=0)",
     ValueError,
     r"'coreset_size' is out of range"),
    ("level-2**70", "built().get_coreset(level=2**70)", ValueError, r"'level' is out of range"),
    ("single-coreset_size-2**70", "single(coreset_size=2**70).build(X, y, verbose=0)", ValueError,
     r"coreset_size.*out of range"),
    ("kmeans-coreset_size-nan", "CoresetServiceKMeans(coreset_size=float('nan')).build(X, verbose=0)", ValueError,
     r"`coreset_size`.*nan"),
    ("tree-coreset_size-nan",
     "CoresetTreeServiceDTC(optimized_for='training', coreset_size=float('nan')).build(X, y, verbose=0)",
     ValueError, r"`coreset_size`.*nan"),
    # node addresses
    ("chunk-data-level", "built().get_chunk_data_for_nodes(99, 0)", ValueError, r"`init_level` is out of range"),
    ("chunk-data-index", "built().get_chunk_data_for_nodes(0, 99)", ValueError, r"`init_index` is out of range"),
    # models and predictions
    ("fit-model-str", "built().fit(model='x')", TypeError, r"Argument 'model'"),
    ("fit-model-class", "from sklearn.tree import DecisionTreeClassifier as D; built().fit(model=D)", TypeError,
     r"Argument 'model'.*class"),
    ("single-fit-model-str", "single_built().fit(model='x')", TypeError, r"Argument 'model'"),
    ("predict-None", "fitted().predict(None)", TypeError, r"Argument 'X'"),
    ("predict-1d", "fitted().predict(X[0])", ValueError, r"`X` must be two-dimensional"),
    ("single-predict-None", "s = single_built(); s.fit(); s.predict(None)", TypeError, r"Argument 'X'"),
    ("predict-before-fit", "built().predict(X[:5])", ValueError, r"no model: call fit first"),
    ("predict_proba-before-fit", "built().predict_proba(X[:5])", ValueError, r"no model: call fit first"),
    ("predict-before-build", "tree().predict(X[:5])", ValueError, r"no model: build the service, then call fit"),
    ("predict_proba-before-build", "tree().predict_proba(X[:5])", ValueError, r"no model: build"),
    ("regression-predict-before-fit", "built(CoresetTreeServiceLR).predict(X[:5])", ValueError, r"call fit first"),
    ("single-predict-before-fit", "single_built().predict(X[:5])", ValueError, r"call fit first"),
    ("single-predict_proba-before-build", "single(CoresetServiceLG).predict_proba(X[:5])", ValueError,
     r"no model: build"),
    # saving
    ("save-before-build", "tree().save('saved', name='x')", ValueError, r"no data to save: build"),
    ("single-save-before-build", "single().save('saved', name='x')", ValueError, r"no data to save: build"),
]

CHILD = textwrap.dedent("""
    import json, sys, traceback
    rows = json.loads(sys.argv[1])
    out = {}
    for name, code in rows:
        try:
            exec(code, dict(globals()))
            out[name] = [None, ""]
        except Exception as e:
            out[name] = [type(e).__name__, str(e), traceback.format_exc()[-1500:]]
    print("RESULTS " + json.dumps(out))
    """)


@pytest.fixture(scope="module", params=["sqlite", "hdf5"])
def results(request, tmp_path_factory):
    cwd = tmp_path_factory.mktemp(f"wrong_calls_{request.param}")
    env = dict(os.environ, VELMORA_DEFAULT_DATA_MANAGER=request.param)
    rows = json.dumps([(r[0], r[1]) for r in ROWS])
    proc = subprocess.run([sys.executable, "-c", PRELUDE + CHILD, rows], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=900)
    line = [ln for ln in proc.stdout.splitlines() if ln.startswith("RESULTS ")]
    assert line, proc.stderr[-3000:]
    return json.loads(line[-1][len("RESULTS "):])


@pytest.mark.parametrize("name, code, exc, pattern", ROWS, ids=[r[0] for r in ROWS])
def test_wrong_call(results, name, code, exc, pattern):
    got = results[name]
    detail = f"{code}\n-> {got[0]}: {got[1]}\n{got[2] if len(got) > 2 else ''}"
    if exc is None:
        assert got[0] is None, detail
        return
    assert got[0] == exc.__name__, detail
    assert re.search(pattern, got[1]), detail


def test_traceback_names_the_public_method_and_shows_its_line(results):
    # The face frame of a failing public call is named after the method and
    # its module, with the generated source line shown (the lock and
    # telemetry layers around it are named after the method too).
    import inspect

    from velmora import CoresetTreeServiceDTC
    method = inspect.unwrap(CoresetTreeServiceDTC.predict)
    tb = results["predict-before-build"][2]
    assert 'File "<velmora.utils: CoresetTreeService.predict>", line 2, in predict\n' in tb, tb
    frame = f'File "<{method.__module__}: {method.__qualname__}>", line 2, in predict\n'
    assert frame in tb, tb
    assert re.search(re.escape(frame) + r" +return __vm_f\(", tb), tb

"""The tree services on the roads a user takes, each service on both storages,
in a fresh interpreter and directory: parallel partial builds equal serial ones
node by node (after a buffer is left, and on a restored tree), refused updates
change nothing, index values stay unique, removals keep cleaning and important
samples working on trees built for two purposes, estimators leave the tree as
it was, and readers never see a half-built tree."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

SERVICES = ["DTC", "DTR", "LG", "LR", "PCA", "SVD"]

CHILD = textwrap.dedent(r'''
    import json, sys, warnings
    import numpy as np
    import velmora.services as services

    warnings.simplefilter("ignore")
    name = sys.argv[1]
    cls = getattr(services, "CoresetTreeService" + name)
    supervised = name not in ("PCA", "SVD")
    classifier = name in ("DTC", "LG")
    rng = np.random.default_rng(7)
    X = rng.normal(size=(1600, 4))
    def target(A):
        if not supervised:
            return None
        return (A[:, 0] > 0).astype(int) if classifier else A[:, 0] * 2 + A[:, 1]
    y = target(X)
    first, more = slice(0, 1250), slice(1250, 1600)   # 1250 rows leave 50 in the buffer

    def make(**kw):
        # A fixed seed makes every node's sample the same on every road.
        params = {"random_state": 0, **kw.pop("coreset_params", {})}
        return cls(optimized_for=kw.pop("optimized_for", "training"), chunk_size=100,
                   coreset_size=20, coreset_params=params, **kw)

    def build(s, part, **kw):
        if supervised:
            return s.build(X[part], y[part], verbose=0, **kw)
        return s.build(X[part], verbose=0, **kw)

    def partial(s, A, yA=None, **kw):
        if supervised:
            return s.partial_build(A, yA, verbose=0, **kw)
        return s.partial_build(A, verbose=0, **kw)

    def shape(s):
        """Every node of the tree: level, position, rows and counts; then the buffer."""
        t = s.tree
        out = [[None if n is None else (sorted(np.asarray(n.indexes).tolist()),
                                        str(n.n_represents)) for n in level]
               for level in t.tree]
        b = t.buffer_node
        out.append(None if b is None else (sorted(np.asarray(b.build_indexes).tolist()),
                                           str(b.n_represents)))
        return out

    def total(s):
        n = s.get_coreset(level=0)["n_represents"]
        return int(sum(n.values())) if isinstance(n, dict) else int(n)

    def refused(call, *words):
        try:
            call()
        except (ValueError, TypeError) as e:
            assert all(w in str(e) for w in words), (words, str(e))
            return
        raise AssertionError(f"accepted: {words}")

    # 1. Parallel partial builds equal the serial one node by node: after a
    #    first build that left rows in the buffer, and on a restored tree.
    shapes = {}
    for n_jobs in (1, 3):
        s = make()
        build(s, first, n_jobs=n_jobs)
        partial(s, X[more], target(X[more]), n_jobs=n_jobs)
        shapes[n_jobs] = shape(s)
        assert total(s) == 1600
        s.save("saved", name=f"s{n_jobs}", override=True)
        t = cls.load("saved", name=f"s{n_jobs}")
        A = rng.normal(size=(230, 4)) if n_jobs == 1 else A
        partial(t, A, target(A), n_jobs=n_jobs)
        shapes[("restored", n_jobs)] = shape(t)
    assert shapes[1] == shapes[3]
    assert shapes[("restored", 1)] == shapes[("restored", 3)]
    assert len(shapes[1][0]) == 16

    # 2. Refused updates change nothing; later updates work.
    s = make(optimized_for=["training", "cleaning"])
    build(s, slice(0, 1000))
    before = shape(s)
    ind = np.asarray(s.get_coreset(level=0)["ind"])[:3]
    if supervised:
        refused(lambda: s.update_targets(ind, [1]), "y", "3 indices")
        refused(lambda: s.update_targets(ind[:1], ["zz"]), "y", "'zz'")
        if classifier:
            refused(lambda: s.update_targets(ind[:1], [np.nan]), "y", "missing")
    else:
        refused(lambda: s.update_targets(ind[:1], [0.5]), "y", "unsupervised")
    bad = np.zeros((1, 4), dtype=object); bad[0, 2] = "text"
    refused(lambda: s.update_features(ind[:1], bad), "X", "'text'")
    assert shape(s) == before
    s.update_features(ind[:1], np.ones((1, 4)))
    if supervised:
        s.update_targets(ind[:2], [1, 0] if classifier else [0.5, 1.5])
        got = s.tree.get_by_index(ind[:2])
        stored = dict(zip(np.asarray(got.ind).tolist(), np.asarray(got.y).tolist()))
        assert [stored[i] for i in ind[:2].tolist()] == ([1, 0] if classifier else [0.5, 1.5])

    # 3. Removals, then every reader of the tree (two purposes where supervised).
    gone = np.arange(0, 1000, 9)
    s.remove_samples(gone)
    s.filter_out_samples(lambda i, A, yA, p: np.asarray(i)[np.asarray(A, dtype=float)[:, 1] > 1.8])
    assert not np.isin(s.get_coreset(level=0)["ind"], gone).any()
    for size in (30, 60):
        for call in (s.get_cleaning_samples, getattr(s, "get_important_samples", s.get_cleaning_samples)):
            got = call(size=size)
            assert 0 < len(got["idx"]) <= size and not np.isin(got["idx"], gone).any()
    s.fit()
    s.update_dirty()
    assert not np.isin(s.get_coreset(level=0)["ind"], gone).any()

    # 4. Index values stay unique.
    u = make()
    refused(lambda: build(u, slice(0, 300), indices=np.arange(297)), "indices", "297 rows but `X` has 300")
    refused(lambda: build(u, slice(0, 300), indices=np.arange(300) % 150), "indices", "value 0 ", "more than once")
    build(u, slice(0, 300), indices=np.arange(300) + 10**6)
    again = np.arange(100) + 10**6 + 250
    stored = np.concatenate([n.build_indexes for n in u.tree.get_leaves(with_buffer=True)])
    refused(lambda: partial(u, X[300:400], target(X[300:400]), indices=again),
            "indices", f"value {again[np.isin(again, stored)][0]} ", "already stored")
    refused(lambda: partial(u, X[300:400], target(X[300:400])), "indices are needed")
    partial(u, X[300:400], target(X[300:400]), indices=np.arange(100) + 2 * 10**6)
    assert total(u) == 400
    w = make()
    build(w, slice(0, 300))
    partial(w, X[300:400], target(X[300:400]), indices=np.arange(100) + 300)
    partial(w, X[400:500], target(X[400:500]))        # generated values go past the user's
    ind = np.concatenate([n.build_indexes for n in w.tree.get_leaves(with_buffer=True)])
    assert total(w) == 500 and len(np.unique(ind)) == len(ind)

    # 5. Estimators leave the tree as it was and estimate alike.
    if hasattr(s, "get_estimator"):
        e = make(coreset_params={"algorithm": "unified", "enable_estimation": True})
        build(e, slice(0, 1250))
        before = shape(e)
        one = e.get_estimator(percent=5)
        two = e.get_estimators([{"percent": 5}])[0]
        e.save_estimator("est", percent=5)
        assert shape(e) == before
        Xn = rng.normal(size=(200, 4))
        assert np.allclose(one.estimate(Xn, target(Xn)), two.estimate(Xn, target(Xn)))
    print("OK")
''')

THREADS = textwrap.dedent(r'''
    import threading
    import numpy as np
    from velmora.services import CoresetTreeServiceDTC

    rng = np.random.default_rng(0)
    X = rng.normal(size=(8000, 5)); y = (X[:, 0] > 0).astype(int)
    s = CoresetTreeServiceDTC(optimized_for="training", chunk_size=500, coreset_size=60)
    s.build(X, y, verbose=0)
    seen, errors, stop = [], [], threading.Event()
    def reader():
        while not stop.is_set():
            try:
                seen.append(int(sum(s.get_coreset(level=0)["n_represents"].values())))
                s.predict(X[:5]) if s.model is not None else None
            except Exception as e:
                errors.append(repr(e))
    s.fit()
    threads = [threading.Thread(target=reader) for _ in range(2)]
    [t.start() for t in threads]
    totals = {8000}
    for k in range(6):
        A = rng.normal(size=(1000, 5))
        s.partial_build(A, (A[:, 0] > 0).astype(int), verbose=0, n_jobs=2 if k % 2 else 1)
        totals.add(8000 + 1000 * (k + 1))
    stop.set(); [t.join() for t in threads]
    assert not errors, errors[:3]
    assert seen and set(seen) <= totals, sorted(set(seen) - totals)
    print("OK", len(seen))
''')


SAME = textwrap.dedent(r'''
    import json, warnings
    import numpy as np, pandas as pd
    from velmora.services import CoresetTreeServiceDTC, CoresetTreeServiceSVD

    warnings.simplefilter("ignore")
    rng = np.random.default_rng(0)
    y = (rng.random(1000) > 0.5).astype(int)
    text = rng.normal(size=(1000, 4)).astype(object); text[::5, 0] = "abc"   # numbers, some text
    empty = rng.normal(size=(1000, 4)); empty[:, 3] = np.nan                   # an all-missing column
    when = rng.normal(size=(1000, 4)).astype(object)                           # a datetime column
    when[:, 3] = pd.date_range("2020", periods=1000, freq="h").to_pydatetime()
    out = {}
    for name, cls, X in (("text", CoresetTreeServiceDTC, text), ("empty", CoresetTreeServiceSVD, empty),
                         ("when", CoresetTreeServiceDTC, when)):
        s = cls(optimized_for="training", chunk_size=200, coreset_size=50,
                coreset_params={"random_state": 0})
        s.build(X, None if cls is CoresetTreeServiceSVD else y, verbose=0)
        c = s.get_coreset(level=0)
        s.fit()
        got = {"dtype": str(np.asarray(c["X"]).dtype)}
        if name != "when":
            got["n_predict"] = len(s.predict(X[:20]))
        if name == "text":
            # Category encoding draws its own folds: compare what the rows hold.
            column = np.asarray(c["X"])[:, 0].tolist()
            got["kinds"] = sorted({"text" if v == "abc" else type(float(v)).__name__ for v in column})
            got["clean"] = len(s.get_cleaning_samples(size=5)["idx"])
        else:
            got["ind"] = np.asarray(c["ind"]).tolist()
            got["X"] = np.round(np.asarray(c["X"], dtype=float), 9).tolist()
        out[name] = got
    # Text labels (plain and object arrays) take new and longer labels alike.
    for kind in ("str", "object"):
        labels = np.where(empty[:, 0] > 0, "yes", "no").astype(kind)
        s = CoresetTreeServiceDTC(optimized_for="training", chunk_size=200, coreset_size=50)
        s.build(empty[:, :3], labels, verbose=0)
        ind = np.asarray(s.get_coreset(level=0)["ind"])[:2]
        s.update_targets(ind, ["maybe", "no"])
        got = s.tree.get_by_index(ind)
        out[kind] = dict(zip(np.asarray(got.ind).tolist(), np.asarray(got.y).tolist()))
        out[kind] = [out[kind][i] for i in ind.tolist()]
    print(json.dumps(out))
''')


def _run(code, args, storage, tmp_path):
    env = dict(os.environ, VELMORA_DEFAULT_DATA_MANAGER=storage)
    out = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                         cwd=tmp_path, env=env, timeout=600)
    assert out.returncode == 0, out.stderr[-4000:]
    return out.stdout.strip().splitlines()[-1]


@pytest.mark.parametrize("storage", ["hdf5", "sqlite"])
@pytest.mark.parametrize("service", SERVICES)
def test_tree_service_roads(service, storage, tmp_path):
    assert _run(CHILD, [service], storage, tmp_path) == "OK"


@pytest.mark.parametrize("storage", ["hdf5", "sqlite"])
def test_readers_see_whole_builds(storage, tmp_path):
    assert _run(THREADS, [], storage, tmp_path).startswith("OK")


def test_same_input_same_result_on_both_storages(tmp_path):
    got = {}
    for storage in ("hdf5", "sqlite"):
        (tmp_path / storage).mkdir()
        got[storage] = json.loads(_run(SAME, [], storage, tmp_path / storage))
    assert got["hdf5"] == got["sqlite"]
    assert got["hdf5"]["empty"]["dtype"] == "float64" and got["hdf5"]["text"]["kinds"] == ["float", "text"]
    assert got["hdf5"]["str"] == got["hdf5"]["object"] == ["maybe", "no"]

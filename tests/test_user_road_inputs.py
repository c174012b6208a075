"""User roads, each in a fresh interpreter and directory on both storages:
seeded builds that come out alike in every process, predictions through the
encoding a model was trained on, index values and labels of another kind,
one-row chunks with a missing target, and array-likes given to the non-tree
services' predictions."""
import child_road
import numpy as np
import pytest

STORAGES = ["hdf5", "sqlite"]


# ---------------------------------------------------------------------------
# Seeded builds and the encoding predictions go through

SEEDED_PRELUDE = """
import hashlib
import numpy as np, pandas as pd
from velmora import CoresetTreeServiceDTC
rng = np.random.default_rng(11); n = 8000
a = rng.integers(0, 75, n); b = rng.integers(0, 8, n)
df = pd.DataFrame({"shop": ["s%03d" % v for v in a], "kind": ["k%d" % v for v in b], "x": rng.normal(size=n)})
df["label"] = (((a % 3) == 0) ^ (df["x"] > 1.2)).astype(int)
def digest(v):
    return hashlib.sha256(np.ascontiguousarray(v).tobytes()).hexdigest()
"""

# The encoding roads: one-hot with infrequent grouping (75 categories above
# the 50 kept), target encoding, the mixed choice, and the mixed choice with
# the wide column encoded as one column beside a one-hot one.
ROADS = {
    "ohe": {"cat_encoding_method": "ohe"},
    "te": {"cat_encoding_method": "te"},
    "mixed": {},
    "mixed_one_column": {"favor_ohe_num_cats_thresh": 8},
}
TARGET_ENCODED = ("te", "mixed_one_column")

SEEDED_BODY = """
import sys
for road, extra in ROADS.items():
    s = CoresetTreeServiceDTC(optimized_for="training", data_params={"target": {"name": "label"}, **extra},
                              chunk_size=2000, coreset_size=300, coreset_params={"random_state": 1})
    s.build_from_df(df, verbose=0, n_jobs=N_JOBS)
    m = s.fit(n_estimators=20, n_jobs=1)
    c = s.get_coreset(level=0, preprocessing_stage="auto")
    X = np.asarray(c["X"].toarray() if hasattr(c["X"], "toarray") else c["X"], float)
    rows = df.drop(columns="label").iloc[np.asarray(c["ind"])]
    own = m.predict_proba(X)[:, 1]
    path = s.save("saved", name=road, override=True)
    loaded = CoresetTreeServiceDTC.load("saved", name=road)
    out[road] = {"ind": digest(np.asarray(c["ind"], dtype=np.int64)), "features": list(map(str, c["features_out"])),
                 "X": X.tolist(), "width": X.shape[1],
                 "off_memory": float(np.abs(s.predict_proba(rows)[:, 1] - own).max()),
                 "off_loaded": float(np.abs(loaded.predict_proba(rows)[:, 1] - own).max()),
                 "memory_vs_loaded": float(np.abs(s.predict_proba(rows) - loaded.predict_proba(rows)).max())}
"""


@pytest.mark.parametrize("storage", STORAGES)
def test_seeded_build_and_its_encoding_are_alike_in_every_process(tmp_path, storage, monkeypatch):
    runs = {}
    for hash_seed, n_jobs in [("0", 1), ("1", 4), ("2", 4), ("3", 1)]:
        monkeypatch.setenv("PYTHONHASHSEED", hash_seed)
        d = tmp_path / ("run%s" % hash_seed)
        d.mkdir()
        prelude = SEEDED_PRELUDE + "ROADS = %r\nN_JOBS = %d\n" % (ROADS, n_jobs)
        runs[(hash_seed, n_jobs)] = child_road.run_child(d, storage, prelude, SEEDED_BODY)
    first = next(iter(runs.values()))
    for key, out in runs.items():
        for road in ROADS:
            same = ["ind", "features", "width"]
            assert {k: out[road][k] for k in same} == {k: first[road][k] for k in same}, (key, road)
            # Target encodings are sums of weighted targets: alike to their rounding.
            np.testing.assert_allclose(out[road]["X"], first[road]["X"], rtol=0, atol=1e-12, err_msg=str((key, road)))
            # A loaded service predicts through the encoding it was saved with.
            assert out[road]["memory_vs_loaded"] < 1e-9, (key, road)
            # Without target encoding the service predicts the coreset's own rows
            # as the model does on the coreset's encoding, in memory and after a
            # load. A target encoder trains on cross-fitted values (each fold
            # encoded by the others) and predicts with the encodings of all rows,
            # so its training rows are not compared.
            if road not in TARGET_ENCODED:
                assert out[road]["off_memory"] < 1e-6 and out[road]["off_loaded"] < 1e-6, (key, road, out[road])
    widths = {road: first[road]["width"] for road in ROADS}
    assert widths["te"] == 3 and widths["ohe"] > 50 and widths["mixed_one_column"] == 1 + 8 + 1, widths


# ---------------------------------------------------------------------------
# Index values no build gave

INDEX_PRELUDE = """
import numpy as np, pandas as pd
from velmora.services import CoresetTreeServiceLG
""" + child_road.ERROR_OF


@pytest.mark.parametrize("storage", STORAGES)
def test_index_values_of_another_kind_are_refused_and_removals_keep_working(tmp_path, storage):
    out = child_road.run_child(tmp_path, storage, INDEX_PRELUDE, """
    for ratio in [None, 0.5]:
        for given_index in [False, True]:
            rng = np.random.default_rng(3); X = rng.normal(size=(60, 5)); y = (rng.normal(size=60) > 0).astype(int)
            kw = dict(optimized_for="training", chunk_size=200, coreset_size=20, chunk_sample_ratio=ratio)
            if given_index:
                df = pd.DataFrame(X, columns=list("abcde")); df["id"] = np.arange(100, 160); df["t"] = y
                s = CoresetTreeServiceLG(data_params={"target": {"name": "t"}, "index": {"name": "id"}}, **kw)
                s.build_from_df(df, verbose=0)
            else:
                s = CoresetTreeServiceLG(**kw).build(X, y, verbose=0)
            first = int(s.get_coreset(level=0)["ind"][0])
            key = "%s-%s" % (ratio, given_index)
            out[key] = {
                "remove_text": error_of(lambda: s.remove_samples([str(first)])),
                "remove_fraction": error_of(lambda: s.remove_samples([first + 0.5])),
                "remove_bool": error_of(lambda: s.remove_samples(np.array([True]))),
                "targets_text": error_of(lambda: s.update_targets([str(first)], [1])),
                "features_text": error_of(lambda: s.update_features([str(first)], X[:1])),
            }
            ind = [int(i) for i in s.get_coreset(level=0)["ind"]][:5]
            s.remove_samples(ind)
            out[key]["kept_removed"] = sorted(set(ind) & set(map(int, s.get_coreset(level=0)["ind"])))
    """)
    for key, res in out.items():
        for call in ["remove_text", "remove_fraction", "remove_bool", "targets_text", "features_text"]:
            assert res[call] is not None and res[call][0] == "ValueError", (key, call, res[call])
            assert "no build of this service gave" in res[call][1], (key, call, res[call])
        assert res["kept_removed"] == [], (key, res)


# ---------------------------------------------------------------------------
# Labels of another kind in a later build

LABELS_PRELUDE = """
import numpy as np, pandas as pd
from velmora.services import CoresetTreeServiceDTC
rng = np.random.default_rng(0)
def frame(n, labels):
    X = rng.normal(size=(n, 3)); d = pd.DataFrame(X, columns=["a", "b", "c"])
    d["label"] = labels(X); return d
def counts(s):
    return {str(k): int(v) for k, v in s.get_coreset(level=0)["n_represents"].items()}
""" + child_road.ERROR_OF


@pytest.mark.parametrize("storage", STORAGES)
def test_labels_of_another_kind_are_refused_before_anything_is_stored(tmp_path, storage):
    out = child_road.run_child(tmp_path, storage, LABELS_PRELUDE, """
    numbers = lambda X: (X[:, 0] > 0).astype(int)
    texts = lambda X: np.where(X[:, 0] > 0, "b", "a")
    cases = {"text_after_numbers": (numbers, texts, lambda X: np.where(X[:, 0] > 0, 1, 7)),
             "numbers_after_text": (texts, numbers, lambda X: np.where(X[:, 0] > 0, "b", "c")),
             "numbers_after_object_text": (lambda X: texts(X).astype(object), lambda X: numbers(X).astype(object),
                                           lambda X: np.where(X[:, 0] > 0, "b", "d"))}
    for name, (first, other, same_kind) in cases.items():
        s = CoresetTreeServiceDTC(optimized_for="training", chunk_size=500, coreset_size=50,
                                  data_params={"target": {"name": "label"}})
        s.build_from_df(frame(2000, first), verbose=0)
        before = counts(s)
        err = error_of(lambda: s.partial_build_from_df(frame(600, other), verbose=0))
        after = counts(s)
        s.partial_build_from_df(frame(600, same_kind), verbose=0)
        out[name] = {"error": err, "kept": before == after, "classes": sorted(counts(s))}
    # Arrays keep text labels as plain text: a later batch of text in an
    # object array is taken as text too, numbers in one are refused.
    X = rng.normal(size=(2000, 3)); X2 = rng.normal(size=(600, 3))
    s = CoresetTreeServiceDTC(optimized_for="training", chunk_size=500, coreset_size=50).build(X, texts(X), verbose=0)
    before = counts(s)
    err = error_of(lambda: s.partial_build(X2, numbers(X2).astype(object), verbose=0))
    after = counts(s)
    s.partial_build(X2, np.where(X2[:, 0] > 0, "b", "c").astype(object), verbose=0)
    out["object_arrays_after_text"] = {"error": err, "kept": before == after, "classes": sorted(counts(s))}
    """)
    assert out["text_after_numbers"]["classes"] == ["0", "1", "7"]
    assert out["numbers_after_text"]["classes"] == ["a", "b", "c"]
    assert out["numbers_after_object_text"]["classes"] == ["a", "b", "d"]
    assert out["object_arrays_after_text"]["classes"] == ["a", "b", "c"]
    for name, res in out.items():
        assert res["error"][0] == "ValueError" and "text labels" in res["error"][1], (name, res)
        assert name == "object_arrays_after_text" or "'label'" in res["error"][1], (name, res)
        assert res["kept"], (name, res)


# ---------------------------------------------------------------------------
# One-row chunks with a missing target; array-likes to non-tree predictions

@pytest.mark.parametrize("chunk_size", [1, 3])
def test_one_row_chunks_with_a_missing_target_build_alike_on_both_storages(tmp_path, chunk_size):
    body = """
    import numpy as np
    from velmora.services import CoresetTreeServiceDTR
    X = np.random.default_rng(0).normal(size=(50, 4)); y = X[:, 1].copy(); y[0] = np.nan; y[17] = np.nan
    s = CoresetTreeServiceDTR(optimized_for="training", chunk_size=%d, coreset_size=20,
                              coreset_params={"random_state": 3}).build(X, y, verbose=0)
    c = s.get_coreset(level=0)
    out["ind"] = sorted(int(i) for i in c["ind"]); out["n"] = int(c["n_represents"])
    """ % chunk_size
    res = {}
    for storage in STORAGES:
        d = tmp_path / storage
        d.mkdir()
        res[storage] = child_road.run_child(d, storage, "", body)
    assert res["hdf5"] == res["sqlite"]
    assert res["hdf5"]["n"] == 48 and not {0, 17} & set(res["hdf5"]["ind"])


@pytest.mark.parametrize("storage", STORAGES)
def test_non_tree_predictions_take_array_likes(tmp_path, storage):
    out = child_road.run_child(tmp_path, storage, child_road.ERROR_OF, """
    import numpy as np, pandas as pd
    import velmora.services as S
    rng = np.random.default_rng(0); X = rng.normal(size=(400, 3)); rows = [[0.0, 0.5, 1.0], [1.0, -1.0, 2.0]]
    forms = {"list": rows, "tuple": tuple(map(tuple, rows)), "frame": pd.DataFrame(rows, columns=["f0", "f1", "f2"])}
    for name, y in [("SVD", None), ("PCA", None), ("KMeans", None), ("LR", X[:, 0]), ("LG", (X[:, 0] > 0).astype(int)),
                    ("DTC", (X[:, 0] > 0).astype(int))]:
        v = getattr(S, "CoresetService" + name)(coreset_size=60)
        (v.build(X) if y is None else v.build(X, y)).fit()
        methods = ["predict"] + (["predict_proba"] if name in ("LG", "DTC") else [])
        for meth in methods:
            want = np.asarray(getattr(v, meth)(np.asarray(rows)))
            for form, Xn in forms.items():
                got = error_of(lambda: getattr(v, meth)(Xn))
                out["%s.%s.%s" % (name, meth, form)] = got if got else float(np.abs(np.asarray(getattr(v, meth)(Xn)) - want).max())
    """)
    for key, res in out.items():
        assert res == 0.0, (key, res)

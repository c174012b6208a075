"""Both storages on the user's road, each case in a fresh interpreter and
directory: removed rows stay out of cleaning and important samples after the
buffer they sat in is built on (live and after load), the SQLite column limit
is named before anything is stored, build and update arguments are refused by
name, and unusual feature dtypes give the same rows and the same errors on both
storages, X in the dtype each storage keeps."""

import numpy as np
import pandas as pd
import child_road
import pytest

from velmora.data.helpers import check_real_features

STORAGES = ["hdf5", "sqlite"]


def run_child(tmp_path, storage, body):
    return child_road.run_child(tmp_path, storage, PRELUDE, body)


PRELUDE = """
import numpy as np, pandas as pd
""" + child_road.ERROR_OF


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("service", ["DTC", "LG"])
def test_removed_buffer_rows_never_return(tmp_path, storage, service):
    out = run_child(tmp_path, storage, f"""
    import velmora.services as services
    cls = getattr(services, "CoresetTreeService{service}")
    for seed in (1, 3):
        for reload in (False, True):
            rng = np.random.default_rng(seed)
            X = rng.normal(size=(6650, 5)); y = (X[:, 0] > 0).astype(int)
            s = cls(optimized_for=["training", "cleaning"], chunk_size=300, coreset_size=60)
            s.build(X[:6000], y[:6000], verbose=0)
            s.partial_build(X[6000:], y[6000:], verbose=0)          # 50 rows stay in the buffer
            removed = np.r_[np.arange(6600, 6650), np.arange(0, 300, 3)]
            s.remove_samples(removed)
            if reload:
                s.save("saved", name="svc", override=True)
                s = cls.load("saved", name="svc")
            s.partial_build(rng.normal(size=(650, 5)), np.arange(650) % 2, verbose=0)
            gone = set(removed.tolist())
            got = {{"cleaning": s.get_cleaning_samples(size=300, ignore_seen_samples=False)["idx"],
                   "important": s.get_important_samples(size=300)["idx"],
                   "coreset": s.get_coreset(level=0)["ind"]}}
            out[f"{{seed}}-{{reload}}"] = {{k: sorted(set(np.asarray(v).tolist()) & gone) for k, v in got.items()}}
            out[f"{{seed}}-{{reload}}-sizes"] = [len(np.asarray(v)) for v in got.values()]
    """)
    for case, found in out.items():
        if case.endswith("sizes"):
            assert min(found) > 0, case
        else:
            assert found == {"cleaning": [], "important": [], "coreset": []}, case


@pytest.mark.parametrize("storage", STORAGES)
def test_sqlite_column_limit_is_named_before_anything_is_stored(tmp_path, storage):
    out = run_child(tmp_path, storage, """
    from velmora.services import CoresetTreeServicePCA, CoresetTreeServiceDTC
    rng = np.random.default_rng(0)
    def frame(n):
        return pd.DataFrame(rng.normal(size=(400, n)), columns=[f"f{i}" for i in range(n)])
    pca = lambda: CoresetTreeServicePCA(optimized_for="training", chunk_size=200, coreset_size=40)
    # index + 1999 features fill the 2000 columns; one more feature is too many
    s = pca(); s.build_from_df(frame(1999), verbose=0); out["fits"] = len(s.get_coreset(level=0)["ind"])
    s = pca(); out["unsupervised"] = error_of(lambda: s.build_from_df(frame(2000), verbose=0))
    out["after"] = error_of(lambda: s.get_coreset(level=0))
    dtc = CoresetTreeServiceDTC(optimized_for="training", chunk_size=200, coreset_size=40)
    X = frame(1999).to_numpy()
    out["supervised"] = error_of(lambda: dtc.build(X, (X[:, 0] > 0).astype(int), verbose=0))
    """)
    assert out["fits"] > 0
    if storage == "hdf5":
        assert out["unsupervised"] is None and out["supervised"] is None and out["after"] is None
        return
    assert out["unsupervised"] == [
        "ValueError", "The SQLite storage allows at most 2000 columns in a table, and these rows need 2001 "
                      "(the index and 2000 features): use the HDF5 storage or fewer features"]
    assert out["supervised"][0] == "ValueError" and "need 2001 (the index, 1999 features and the target)" \
        in out["supervised"][1]
    assert out["after"] is not None   # the refused build left no tree behind


@pytest.mark.parametrize("storage", STORAGES)
def test_arguments_and_unknown_indexes_are_refused_by_name(tmp_path, storage):
    out = run_child(tmp_path, storage, """
    from velmora.services import CoresetTreeServiceDTC, CoresetServiceKMeans
    rng = np.random.default_rng(0)
    X = rng.normal(size=(1000, 4)); y = (X[:, 0] > 0).astype(int)
    def built(**kw):
        s = CoresetTreeServiceDTC(chunk_size=200, coreset_size=40, **kw); s.build(X, y, verbose=0); return s
    s = built(optimized_for="training")                       # stores only its sampled rows
    two = built(optimized_for=["training", "cleaning"])       # stores every row
    before = s.get_coreset(level=0)
    calls = {
        "list indices": lambda: s.partial_build(X[:1], y[:1], indices=[10**6], verbose=0),
        "frame X": lambda: CoresetTreeServiceDTC(optimized_for="training").build(pd.DataFrame(X), y),
        "list y": lambda: CoresetTreeServiceDTC(optimized_for="training").build(X, y.tolist()),
        "array frame": lambda: CoresetTreeServiceDTC(optimized_for="training").build_from_df(X, pd.Series(y)),
        "array target": lambda: CoresetTreeServiceDTC(optimized_for="training").build_from_df(pd.DataFrame(X), y),
        "update unknown": lambda: s.update_targets([10**9], [1]),
        "remove unknown": lambda: s.remove_samples([10**9]),
        "remove one past the last": lambda: two.remove_samples([5, 1000, 1001]),
        "update negative": lambda: s.update_targets(np.array([-1, 3]), np.array([1, 0])),
        "features unknown": lambda: two.update_features([10**9], np.zeros((1, 4))),
        "coreset_size text": lambda: CoresetServiceKMeans(coreset_size="10").build(X, verbose=0),
        "coreset_size text tree": lambda: CoresetTreeServiceDTC(optimized_for="training", coreset_size="10",
                                                                chunk_size=200).build(X, y, verbose=0),
        "coreset_size nan": lambda: CoresetServiceKMeans(coreset_size=float("nan")).build(X, verbose=0),
    }
    def noted(call):
        try:
            call()
        except Exception as e:
            return [type(e).__name__, str(e), getattr(e, "__notes__", [])]
    for name, call in calls.items():
        out[name] = noted(call)
    # a text size is taken at construction, as any other value of no number type
    out["coreset_size made"] = CoresetServiceKMeans(coreset_size="10").coreset_size
    after = s.get_coreset(level=0)      # the refused calls changed nothing
    out["unchanged"] = all(bool(np.array_equal(np.asarray(after[k]), np.asarray(before[k]))) for k in ("ind", "w"))
    # index values that were given (stored or not) are taken
    out["remove unsampled"] = error_of(lambda: s.remove_samples(np.arange(0, 1000, 7)))
    out["update all"] = error_of(lambda: two.update_targets(np.arange(1000), np.zeros(1000, int)))
    """)
    arrays = "All arrays must be numpy arrays. Found array of type {}"
    frames = "All arrays must be pandas DataFrame or pandas Series. Found array of type {}"
    given = "The value was given as `{}`."
    for name, text, argument in [("list indices", arrays.format("list"), "indices"),
                                 ("frame X", arrays.format("DataFrame"), "X"),
                                 ("list y", arrays.format("list"), "y"),
                                 ("array frame", frames.format("ndarray"), "datasets"),
                                 ("array target", frames.format("ndarray"), "target_datasets")]:
        assert out[name] == ["ValueError", text, [given.format(argument)]], name
    unknown = "`indices` holds {} that no build of this service gave: {}"
    for name, text in [("update unknown", unknown.format("1 index value", "[1000000000]")),
                       ("remove unknown", unknown.format("1 index value", "[1000000000]")),
                       ("remove one past the last", unknown.format("2 index values", "[1000, 1001]")),
                       ("update negative", unknown.format("1 index value", "[-1]")),
                       ("features unknown", unknown.format("1 index value", "[1000000000]"))]:
        assert out[name] == ["ValueError", text, []], name
    assert out["remove unsampled"] is None and out["update all"] is None
    assert out["coreset_size made"] == "10"
    for name in ("coreset_size text", "coreset_size text tree"):
        assert out[name] == ["TypeError", "Argument 'coreset_size' has incorrect type (expected int, float or dict, "
                                          "got str)", []], name
    assert out["coreset_size nan"] == ["ValueError", "Invalid `coreset_size` nan. `coreset_size` must be a finite "
                                                     "number greater than 0, or None", []]
    assert out["unchanged"]


# feature dtype given -> dtype of the returned X from HDF5, which keeps the
# dtype rows arrive in (array road, frame road); SQLite hands its REAL cells
# back as float64 (a frame's booleans stay booleans on both)
DTYPES = [("float64", "float64", "float64"), ("float32", "float32", "float32"), ("float16", "float16", "float16"),
          ("int8", "int8", "int8"), ("int32", "int32", "int32"), ("uint32", "uint32", "uint32"),
          ("uint64", "uint64", "uint64"), ("bool", "float64", "bool"), (">f8", "float64", "float64"),
          ("<i2", "int16", "int16")]


@pytest.mark.parametrize("storage", STORAGES)
def test_feature_dtypes_alike_on_both_storages(tmp_path, storage):
    out = run_child(tmp_path, storage, f"""
    from velmora.services import CoresetTreeServiceDTC
    rng = np.random.default_rng(0)
    base = rng.normal(size=(1200, 4)) * 100; y = (base[:, 0] > 0).astype(int)
    kw = dict(optimized_for="training", chunk_size=300, coreset_size=60, chunk_sample_ratio=1.0)
    for dt, _, _ in {DTYPES!r}:
        A = (base > 0) if dt == "bool" else (np.abs(base) if dt[0] in "u" else base).astype(dt)
        for road in ("array", "frame"):
            if road == "array":
                s = CoresetTreeServiceDTC(**kw); s.build(A, y, verbose=0)
            else:
                df = pd.DataFrame(A, columns=list("abcd")); df["label"] = y
                s = CoresetTreeServiceDTC(data_params={{"target": {{"name": "label"}}}}, **kw)
                s.build_from_df(df, verbose=0)
            c = s.get_coreset(level=0)
            got = np.asarray(c["X"]); ind = np.asarray(c["ind"]).astype(int)
            out[f"{{dt}} {{road}}"] = [str(got.dtype), bool(np.array_equal(got.astype(float), A[ind].astype(float))),
                                    str(s.get_coreset(level=0, as_df=True)["X"].dtypes.iloc[0])]
    big = np.abs(base).astype(np.uint64); big[5, 2] = np.uint64(2**63 + 7)
    frame = pd.DataFrame(base, columns=list("abcd")).assign(label=y, b=base[:, 1].astype(complex))
    out["uint64"] = error_of(lambda: CoresetTreeServiceDTC(**kw).build(big, y, verbose=0))
    out["complex"] = error_of(lambda: CoresetTreeServiceDTC(**kw).build(base.astype(complex), y, verbose=0))
    out["complex frame"] = error_of(lambda: CoresetTreeServiceDTC(data_params={{"target": {{"name": "label"}}}},
                                                                 **kw).build_from_df(frame, verbose=0))
    """)
    for dt, want_array, want_frame in DTYPES:
        if storage == "sqlite":
            want_array, want_frame = "float64", "bool" if dt == "bool" else "float64"
        assert out[f"{dt} array"] == [want_array, True, want_array], dt
        assert out[f"{dt} frame"] == [want_frame, True, want_frame], dt
    assert out["uint64"] == ["ValueError", "`X` holds unsigned 64-bit values of 2**63 or more (up to "
                                           "9223372036854775815), beyond the int64 range that integer features "
                                           "are stored in"]
    assert out["complex"] == ["ValueError", "`X` holds complex numbers (dtype complex128): features must be "
                                            "real numbers"]
    assert out["complex frame"][0] == "ValueError" and out["complex frame"][1].startswith(
        "`X` column 'b' holds complex numbers")


@pytest.mark.parametrize("X, message", [
    (np.zeros((2, 2), dtype=np.complex64), r"`X` holds complex numbers \(dtype complex64\)"),
    (np.array([[1, 2**63]], dtype=np.uint64), r"`X` holds unsigned 64-bit values of 2\*\*63 or more \(up to "
                                              r"9223372036854775808\)"),
    (pd.DataFrame({"a": [1.0], "z": np.array([2**64 - 1], dtype=np.uint64)}), r"`X` column 'z' holds unsigned"),
    (np.array([[1, 2**63 - 1]], dtype=np.uint64), None),
    (np.zeros((0, 3), dtype=np.uint64), None),
    (pd.DataFrame({"a": [1.0], "t": ["x"]}), None),
    (None, None),
])
def test_real_feature_check(X, message):
    if message is None:
        check_real_features(X)
    else:
        with pytest.raises(ValueError, match=message):
            check_real_features(X)


@pytest.mark.parametrize("storage", STORAGES)
def test_narrow_feature_dtypes_train_clean_and_preprocess(tmp_path, storage):
    # int32 and float32 rows, kept as they are by HDF5: build, partial build,
    # the preprocessed coreset, fit and predict, cleaning and updates
    out = run_child(tmp_path, storage, """
    from velmora.services import CoresetTreeServiceDTC, CoresetTreeServiceLR, CoresetTreeServicePCA
    rng = np.random.default_rng(0)
    base = rng.normal(size=(1500, 4)) * 50; y = (base[:, 0] > 0).astype(int)
    for dt in ("int32", "float32"):
        A = base.astype(dt)
        for road in ("array", "frame"):
            for cls in (CoresetTreeServiceDTC, CoresetTreeServiceLR, CoresetTreeServicePCA):
                sup = cls is not CoresetTreeServicePCA
                yy = (y if cls is CoresetTreeServiceDTC else A[:, 1].astype(float)) if sup else None
                key = f"{dt} {road} {cls.__name__}"
                def run():
                    s = cls(chunk_size=300, coreset_size=60, coreset_params={"random_state": 0},
                            optimized_for=["training", "cleaning"] if cls is CoresetTreeServiceDTC else "training",
                            **({"data_params": {"target": {"name": "label"}}} if road == "frame" and sup else {}))
                    if road == "array":
                        s.build(A[:1000], yy[:1000] if sup else None, verbose=0)
                        s.partial_build(A[1000:], yy[1000:] if sup else None, verbose=0)
                    else:
                        df = pd.DataFrame(A, columns=list("abcd"))
                        if sup:
                            df["label"] = yy
                        s.build_from_df(df.iloc[:1000], verbose=0)
                        s.partial_build_from_df(df.iloc[1000:], verbose=0)
                    c = s.get_coreset(level=0)
                    res = [str(np.asarray(c["X"]).dtype), bool(np.array_equal(np.asarray(c["X"]), A[c["ind"]]))]
                    auto = np.asarray(s.get_coreset(level=0, preprocessing_stage="auto")["X"], dtype=float)
                    res.append(bool(np.isfinite(auto).all()))
                    s.fit(**({"n_estimators": 3, "n_jobs": 1} if cls is CoresetTreeServiceDTC else {}))
                    res.append(bool(np.isfinite(np.asarray(s.predict(A[:50]), dtype=float)).all()))
                    if cls is CoresetTreeServiceDTC:
                        drawn = s.get_cleaning_samples(10)["idx"]
                        s.remove_samples(list(drawn[:3]))
                        s.filter_out_samples(lambda i, X, y, p: np.asarray(X)[:, 0] > 100)
                        s.update_features([5, 6], A[[7, 8]])
                        s.fit(n_estimators=3, n_jobs=1)
                        res += [len(drawn), str(np.asarray(s.get_coreset(level=0)["X"]).dtype)]
                    return res
                out[key] = run()
    """)
    for key, res in out.items():
        dt = key.split()[0] if storage == "hdf5" else "float64"
        assert res[:4] == [dt, True, True, True], (key, res)
        if "DTC" in key:
            assert res[4:] == [10, dt], (key, res)


@pytest.mark.parametrize("storage", STORAGES)
def test_updated_features_are_never_changed_silently(tmp_path, storage):
    # HDF5 rows keep their arrival dtype: new values that dtype cannot hold are
    # refused and no row changes; values it holds are written. SQLite keeps floats.
    out = run_child(tmp_path, storage, """
    from velmora.services import CoresetTreeServiceLR
    X = np.arange(1200, dtype=np.int32).reshape(400, 3); y = np.random.default_rng(0).normal(size=400)
    s = CoresetTreeServiceLR(optimized_for="training", chunk_size=100, coreset_size=20)
    s.build(X, y, verbose=0)
    ind = list(s.get_coreset(level=0)["ind"][:2])
    for name, new in [("fraction", [[7.5, 1, 2], [3, 4, 5]]), ("missing", [[np.nan, 1, 2], [3, 4, 5]]),
                      ("too large", [[2.0 ** 40, 1, 2], [3, 4, 5]]), ("whole", [[7.0, 1, 2], [3, 4, 5]])]:
        out[name] = error_of(lambda: s.update_features(ind, np.array(new)))
        stored = s.trees["training"].data_manager.get_by_index(ind[:1])
        out[name + " row"] = np.asarray(stored.X, dtype=float)[0].tolist()
    """)
    if storage == "hdf5":
        for name in ("fraction", "missing", "too large"):
            assert out[name][0] == "ValueError" and "Argument 'X'" in out[name][1], (name, out[name])
        assert out["fraction row"] == out["missing row"] == out["too large row"] != [7.0, 1.0, 2.0]
    else:
        assert out["fraction"] is None and out["fraction row"] == [7.5, 1.0, 2.0]
    assert out["whole"] is None and out["whole row"] == [7.0, 1.0, 2.0]

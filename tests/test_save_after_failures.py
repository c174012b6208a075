"""Saves and loads on the user's road after failed writes and with odd saved
files: a save never replaces a good save by one that does not load, a load
runs no code from beside the save, and the JSON files are written with the
bytes the json module gives."""
import io
import json
import os
import subprocess
import sys
import textwrap

import child_road
import numpy as np
import pytest

STORAGES = ["hdf5", "sqlite"]

PRELUDE = """
import json, os, resource, signal, hashlib
import numpy as np
from velmora.services import CoresetTreeServiceDTC as S
rng = np.random.default_rng(0)
X = rng.normal(size=(200000, 10)); y = (X[:, 0] > 0).astype(int)
def service(**kw):
    return S(optimized_for="training", chunk_size=5000, coreset_size=500, chunk_sample_ratio=0.5, **kw)
def rows(s):
    return int(sum(dict(s.get_coreset(level=0)["n_represents"]).values()))
def redigest(d, name):
    p = os.path.join(d, "service_params.json"); top = json.load(open(p))
    top["file_digests"][name] = hashlib.sha256(open(os.path.join(d, name), "rb").read()).hexdigest()
    open(p, "w").write(json.dumps(top))
""" + child_road.ERROR_OF


def run_child(tmp_path, storage, body, timeout=600):
    return child_road.run_child(tmp_path, storage, PRELUDE, body, timeout)


def raw_library_error(err):
    return err is not None and err[0] in ("HDF5ExtError", "NoSuchNodeError", "OperationalError", "DatabaseError")


AFTER_FAILURE = """
out["failed"] = error_of(fail)
out["later"] = [error_of(lambda: s.get_coreset(level=0)), error_of(lambda: s.fit())]
try:
    out["held"] = rows(s)
except Exception:
    out["held"] = None
out["save"] = error_of(lambda: s.save("saves", name="svc", override=True))
t = S.load("saves", name="svc", working_directory="load_wd")
out["loaded_rows"] = rows(t)
out["loaded_fit"] = error_of(lambda: t.fit())
"""


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("road", ["partial_build", "build"])
@pytest.mark.parametrize("n_jobs", [1, 4])
def test_a_save_after_a_write_cut_at_a_file_size_limit_keeps_a_loadable_save(tmp_path, storage, road, n_jobs):
    out = run_child(tmp_path, storage, textwrap.dedent(f"""
    s = service(working_directory="wd")
    s.build(X[:20000], y[:20000], verbose=0); s.save("saves", name="svc", override=True)
    out["good_rows"] = rows(s)
    def fail():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (3 << 20, resource.RLIM_INFINITY))
        try:
            if "{road}" == "build": s.build(X, y, verbose=0, n_jobs={n_jobs})
            else: s.partial_build(X[20000:], y[20000:], verbose=0, n_jobs={n_jobs})
        finally:
            resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY,) * 2)
    """) + AFTER_FAILURE)
    assert out["failed"] is not None
    check_after_failure(out, full_build=road == "build")


def check_after_failure(out, full_build=False):
    # Whatever the later calls give, it is never the library's raw error...
    for err in out["later"] + [out["save"]]:
        assert not raw_library_error(err), err
        assert err is None or err[0] == "ValueError", err
    # ...a refused save names the storage file or the empty tree...
    if out["save"] is not None:
        assert ("storage file" in out["save"][1] and "is not saved" in out["save"][1]) or \
            "The coreset tree is empty" in out["save"][1], out["save"]
        assert out["loaded_rows"] == out["good_rows"]
    else:
        # ...a save that is made holds what the tree held: after a failed partial
        # build every earlier row, after a failed full build (which starts over)
        # the rows it stored...
        assert out["loaded_rows"] == out["held"], out
        if not full_build:
            assert out["loaded_rows"] >= out["good_rows"], out
    # ...and what is under the name loads and trains.
    assert out["loaded_fit"] is None


def can_mount_tmpfs(tmp_path):
    if os.geteuid() != 0:
        return False
    probe = tmp_path / "probe"
    probe.mkdir()
    ok = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(probe)], capture_output=True).returncode == 0
    if ok:
        subprocess.run(["umount", str(probe)], check=True)
    return ok


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("n_jobs", [1, 4])
def test_a_save_after_a_full_file_system_keeps_a_loadable_save(tmp_path, storage, n_jobs):
    if not can_mount_tmpfs(tmp_path):
        pytest.skip("mounting a small file system needs root")
    small = tmp_path / "small"
    small.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=5m", "tmpfs", str(small)], check=True)
    try:
        out = run_child(tmp_path, storage, textwrap.dedent(f"""
        s = service(working_directory="small")
        s.build(X[:10000], y[:10000], verbose=0); s.save("saves", name="svc", override=True)
        out["good_rows"] = rows(s)
        fail = lambda: s.partial_build(X[10000:], y[10000:], verbose=0, n_jobs={n_jobs})
        """) + AFTER_FAILURE)
    finally:
        subprocess.run(["umount", "-l", str(small)], check=False)
    assert out["failed"] is not None
    check_after_failure(out)


@pytest.mark.parametrize("storage", STORAGES)
def test_a_saved_model_cls_must_be_an_estimator_class(tmp_path, storage):
    out = run_child(tmp_path, storage, """
    from sklearn.tree import DecisionTreeClassifier
    d = service(model_cls=DecisionTreeClassifier).build(X[:2000], y[:2000], verbose=0).save("sv", name="svc", override=True)
    p = os.path.join(d, "service_params.json"); orig = json.load(open(p))
    out["errors"] = []
    for value in [{"__velmora_function__": 1, "module": "numpy", "qualname": "ones"},
                  {"__velmora_function__": 1, "module": "pandas.io.clipboards", "qualname": "read_clipboard"},
                  "sklearn.tree.DecisionTreeClassifier", 3, [1], {"a": 1}]:
        top = json.loads(json.dumps(orig)); top["class_params"]["model_cls"] = value
        open(p, "w").write(json.dumps(top))
        out["errors"].append(error_of(lambda: S.load("sv", name="svc")))
    open(p, "w").write(json.dumps(orig))
    out["restored"] = S.load("sv", name="svc").model_cls.__name__
    """)
    for err in out["errors"]:
        assert err[0] == "ValueError" and "entry 'class_params.model_cls'" in err[1], err
    assert out["restored"] == "DecisionTreeClassifier"


# The save is made (the HDF5 library imported) first; then `tables`
# packages that leave a mark when imported are put in the current
# directory, beside the script, beside the save and inside it, and the
# load runs from the downloaded folder.
LOAD_FROM_DL = """
import os, warnings
import numpy as np
from velmora.services import CoresetTreeServiceDTC as S
X = np.random.default_rng(0).normal(size=(2000, 4)); y = (X[:, 0] > 0).astype(int)
d = S(optimized_for="training", chunk_size=200, coreset_size=50).build(X, y, verbose=0).save("dl/saved", name="svc")
for where in ("tables", "dl/tables", "dl/saved/tables", str(d) + "/tables"):
    os.makedirs(where, exist_ok=True)
    with open(where + "/__init__.py", "w") as f:
        f.write("open(%r, 'w').write('x')\\nraise ImportError" % os.path.abspath("RAN"))
os.chdir("dl")
warnings.simplefilter("error", RuntimeWarning)
S.load("saved", name="svc")
"""


@pytest.mark.parametrize("road", ["-c", "script"])
def test_the_hdf5_check_imports_nothing_from_beside_the_save(tmp_path, road):
    (tmp_path / "run.py").write_text(LOAD_FROM_DL)
    argv = [sys.executable, "-c", LOAD_FROM_DL] if road == "-c" else [sys.executable, "run.py"]
    env = dict(os.environ, VELMORA_DEFAULT_DATA_MANAGER="hdf5")
    proc = subprocess.run(argv, cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert (tmp_path / "dl" / "tables" / "__init__.py").exists()
    assert not (tmp_path / "RAN").exists()


def test_an_hdf5_check_that_cannot_run_is_reported(tmp_path):
    out = run_child(tmp_path, "hdf5", """
    import sys, warnings
    d = service().build(X[:2000], y[:2000], verbose=0).save("sv", name="svc", override=True)
    sys.executable = "/bin/false"
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        S.load("sv", name="svc")
    out["warnings"] = [str(x.message) for x in w if issubclass(x.category, RuntimeWarning)]
    """)
    assert any("could not be checked in a separate interpreter" in m and "dm_" in m for m in out["warnings"]), out


@pytest.mark.parametrize("storage", STORAGES)
def test_an_empty_non_tree_coreset_saves_and_loads(tmp_path, storage):
    out = run_child(tmp_path, storage, """
    from velmora.services import CoresetServiceLR
    Z = np.random.default_rng(0).normal(size=(3, 12))
    s = CoresetServiceLR(coreset_size=0.2).build(Z, Z[:, 0])
    s.save("sv", name="lr", override=True)
    back = CoresetServiceLR.load("sv", name="lr")
    out["sizes"] = [len(a) for a in s.get_coreset()] + [len(a) for a in back.get_coreset()]
    """)
    assert out["sizes"] == [0, 0, 0, 0]


@pytest.mark.parametrize("storage", STORAGES)
def test_a_replaced_preprocessing_file_is_refused_naming_the_entry(tmp_path, storage):
    out = run_child(tmp_path, storage, """
    import pandas as pd
    n = 600
    df = pd.DataFrame({"c": rng.choice(["a", "b"], n), "x": rng.normal(size=n), "label": rng.integers(0, 2, n)})
    s = S(optimized_for="training", chunk_size=200, coreset_size=50, data_params={"target": {"name": "label"}})
    s.build_from_df(df, verbose=0); s.fit()
    d = s.save("sv", name="svc", override=True)
    f = os.path.join(d, "preprocessing_info.json"); orig = json.load(open(f))
    info = orig["preprocessing_info"]
    out["errors"] = {}
    for name, doc in {"empty": {"preprocessing_info": {}}, "null": {"preprocessing_info": None},
                      "one_missing": {"preprocessing_info": {k: v for k, v in info.items() if k != "te_encodings"}},
                      "stage": dict(orig, preprocessing_stage="later")}.items():
        open(f, "w").write(json.dumps(doc)); redigest(d, "preprocessing_info.json")
        out["errors"][name] = error_of(lambda: S.load("sv", name="svc"))
    open(f, "w").write(json.dumps(orig)); redigest(d, "preprocessing_info.json")
    out["restored"] = error_of(lambda: S.load("sv", name="svc").predict(df.drop(columns="label")[:5]))
    """)
    want = {"empty": "entry 'preprocessing_info' has no", "null": "entry 'preprocessing_info' holds no JSON object",
            "one_missing": "has no 'te_encodings' entry", "stage": "entry 'preprocessing_stage'"}
    for name, text in want.items():
        err = out["errors"][name]
        assert err[0] == "ValueError" and "preprocessing_info.json" in err[1] and text in err[1], (name, err)
    assert out["restored"] is None


# ---------------------------------------------------------------------------
# JSON text


def python_encoder_text(obj):
    from velmora.services.helpers import NumpyEncoder
    buf = io.StringIO()
    json.dump(obj, buf, cls=NumpyEncoder)  # the pure-Python streaming encoder
    return buf.getvalue()


class Text(str):
    pass


@pytest.mark.parametrize("value", [
    [0.1, -0.0, 1e16, 1e15, 1e-5, 1e-4, 5e-324, 1.7976931348623157e308, 123456789.125, float("nan"),
     float("inf"), -float("inf"), 2.5e-300],
    [0, -1, 2 ** 63, -2 ** 100, True, False, None],
    {"größe ✓ \U0001F600": "\x00\x1f\x7f\\\"\b\f\n\r\t/", "": Text("sub")},
    {1: "int key", 2.5: "float key", True: "bool key", None: "null key", float("nan"): "nan key"},
    {"nested": {"deeper": [[], {}, (), [1, [2.5, {"x": None}]]]}},
    [np.int64(3), np.float32(1.5), np.float64(0.1), np.bool_(True), np.arange(3), np.array([[1.5, np.nan]]),
     {3, 1, 2}, np.dtype("f8")],
])
def test_the_save_writer_gives_the_json_modules_text(value):
    from velmora.services.helpers import NumpyEncoder, _json_text
    assert _json_text(value) == python_encoder_text(value) == json.dumps(value, cls=NumpyEncoder)


def test_random_doubles_are_written_as_python_writes_them():
    from velmora.services.helpers import _json_text
    rng = np.random.default_rng(3)
    doubles = rng.integers(0, 2 ** 64, size=200_000, dtype=np.uint64).view(np.float64).tolist()
    doubles += (rng.normal(size=50_000) * 10.0 ** rng.integers(-20, 20, 50_000)).tolist()
    assert _json_text(doubles) == json.dumps(doubles)


@pytest.mark.parametrize("bad, error", [
    (object(), TypeError), ({(1, 2): 3}, TypeError),
])
def test_the_save_writer_refuses_what_the_json_module_refuses(bad, error):
    from velmora.services.helpers import _json_text
    with pytest.raises(error):
        json.dumps(bad)
    with pytest.raises(error):
        _json_text(bad)
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError, match="Circular reference detected"):
        _json_text(loop)


@pytest.mark.parametrize("storage", STORAGES)
def test_saved_json_files_have_the_json_modules_bytes(tmp_path, storage):
    out = run_child(tmp_path, storage, """
    import io, math
    from velmora.services.helpers import NumpyEncoder
    def meta(*args):
        return {"text": "größe ✓ \\U0001F600", "float": 0.1, "big": 1e300, "tiny": 5e-324, "int": 2 ** 70,
                "np": np.float32(2.5), "flag": True, "none": None, "nested": {"a": [1, 2.5, {"b": False}]}}
    s = service(node_metadata_func=meta)
    s.build(X[:30000], y[:30000], verbose=0)
    d = s.save("sv", name="svc", override=True)
    tree = s.trees["training"]
    form = dict(tree.get_tree_data(allow_pickle=False)); form.pop("models", None)
    form["chunk_size"], form["coreset_size"] = tree.chunk_size, tree.coreset_size
    buf = io.StringIO(); json.dump(form, buf, cls=NumpyEncoder)
    out["same_bytes"] = open(os.path.join(d, "tree_training.json"), "rb").read() == buf.getvalue().encode()
    out["metadata_written"] = "größe" in open(os.path.join(d, "tree_training.json"), encoding="utf-8").read() or \\
        "\\\\u00f6" in open(os.path.join(d, "tree_training.json")).read()
    top = json.load(open(os.path.join(d, "service_params.json")))
    out["params_same"] = open(os.path.join(d, "service_params.json")).read() == json.dumps(top, cls=NumpyEncoder)
    out["rows_back"] = rows(S.load("sv", name="svc")) == rows(s)
    """)
    assert out == {"same_bytes": True, "metadata_written": True, "params_same": True, "rows_back": True}

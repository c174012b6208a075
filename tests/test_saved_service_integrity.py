"""A saved service directory on the user's road: atomic saves (killed or
failing saves leave earlier saves loadable), integrity checks at load
(digests, tree form, storage files), the restoring of function references,
removed rows across save and load, and the cache directory at exit.

Every road runs in child interpreters in a fresh directory, on both storages:
a damaged storage file or a killed save may take the interpreter down."""
import json
import os
import signal
import subprocess
import sys
import textwrap

import pytest

STORAGES = ["hdf5", "sqlite"]

PRELUDE = """
import errno, glob, hashlib, json, os, pathlib, shutil, signal, sys
import numpy as np
from sklearn.tree import DecisionTreeClassifier
from velmora.services import CoresetTreeServiceDTC

rng = np.random.default_rng(0)
X = rng.normal(size=(2300, 4)); y = (X[:, 0] > 0).astype(int)

def total(s):
    return int(sum(s.get_coreset(level=0)["n_represents"].values()))

def listing(hidden=False):
    return sorted(p for p in os.listdir("saves") if hidden or not p.startswith("."))

def kill_self(*args, **kwargs):
    os.kill(os.getpid(), signal.SIGKILL)

def sha(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()

def params(d):
    return json.loads((pathlib.Path(d) / "service_params.json").read_text())

def put_params(d, p):
    (pathlib.Path(d) / "service_params.json").write_text(json.dumps(p))

def redigest(d, rel):
    p = params(d)
    p["file_digests"][rel] = sha(pathlib.Path(d) / rel)
    put_params(d, p)

def storage_name(d):
    return params(d)["data_manager_schema"]["db_file"]
"""


def run(tmp_path, storage, body, expect_rc=0):
    code = PRELUDE + textwrap.dedent(body)
    env = dict(os.environ, VELMORA_DEFAULT_DATA_MANAGER=storage)
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True,
                         text=True, timeout=300)
    assert out.returncode == expect_rc, out.stderr[-4000:]
    lines = out.stdout.strip().splitlines()
    return json.loads(lines[-1]) if lines and lines[-1].startswith(("{", "[")) else None


# ---------------------------------------------------------------------------
# Killed saves: the earlier saves stay loadable, and load never picks the
# half-written one.

CHECK_EARLIER = """
want = json.load(open("expect.json"))
assert set(listing()) <= set(want["listing"]), (listing(), want["listing"])
for name in ("plain", "over"):
    t = CoresetTreeServiceDTC.load("saves", name=name)
    assert total(t) == want["total"], (name, total(t))
    assert t.predict(X[:50]).tolist() == want["pred"]
"""

ARM = {
    # after the storage file was copied
    "storage": "cls = type(t.data_manager); real = cls.save\n"
               "cls.save = lambda self, d: (real(self, d), kill_self())[0]",
    # while the model is written
    "model": "import joblib; joblib.dump = kill_self",
    # the parameters file written, the directory not yet renamed
    "params": "os.fsync = kill_self",
    # an override save between moving the earlier directory aside and
    # renaming the new one into place
    "swap": "real_rename = os.rename; calls = []\n"
            "def rename(a, b):\n"
            "    calls.append(a)\n"
            "    if len(calls) == 2: kill_self()\n"
            "    real_rename(a, b)\n"
            "os.rename = rename",
}


@pytest.mark.parametrize("storage", STORAGES)
def test_killed_saves_leave_the_earlier_saves_loadable(tmp_path, storage):
    run(tmp_path, storage, """
        s = CoresetTreeServiceDTC(optimized_for="training", chunk_size=200, coreset_size=40,
                                  model_cls=DecisionTreeClassifier)
        s.build(X[:2000], y[:2000], verbose=0); s.fit(max_depth=3)
        s.save("saves", name="plain"); s.save("saves", name="over", override=True)
        json.dump({"pred": s.predict(X[:50]).tolist(), "total": total(s), "listing": listing()},
                  open("expect.json", "w"))
    """)
    for moment, override in [("storage", False), ("model", True), ("params", False), ("swap", True)]:
        run(tmp_path, storage, CHECK_EARLIER + f"""
t.partial_build(X[2000:], y[2000:], verbose=0)   # what the killed save would hold
{ARM[moment]}
t.save("saves", name={"over" if override else "plain"!r}, override={override})
print("not killed")
""", expect_rc=-signal.SIGKILL)
    # After all kills: both earlier saves load, and a loaded model class trains.
    got = run(tmp_path, storage, CHECK_EARLIER + """
assert t.model_cls is DecisionTreeClassifier
t.fit(max_depth=2)
assert isinstance(t.model, DecisionTreeClassifier) and t.model.get_depth() <= 2
hidden = [p for p in listing(hidden=True) if p.startswith(".")]
print(json.dumps({"hidden": hidden}))
""")
    # Only hidden temporary names are left behind by the kills.
    assert all(".saving-" in p or ".replaced-" in p for p in got["hidden"])


# ---------------------------------------------------------------------------
# Failing saves, a sequence column, saves within one second, a file in the way.

@pytest.mark.parametrize("storage", STORAGES)
def test_failed_saves_change_nothing_and_sequence_services_save(tmp_path, storage):
    got = run(tmp_path, storage, """
        import pandas as pd
        df = pd.DataFrame(X[:1000], columns=list("abcd")); df["label"] = y[:1000]
        df["when"] = pd.date_range("2020-01-01", periods=1000, freq="D")
        s = CoresetTreeServiceDTC(optimized_for="training", chunk_size=200, coreset_size=50,
                                  model_cls=DecisionTreeClassifier,
                                  data_params={"target": {"name": "label"},
                                               "seq_column": {"name": "when", "granularity": "M"}})
        s.build_from_df(df, verbose=0); s.fit(max_depth=3)
        s.save("saves", name="seq", override=True)
        s.save("saves", name="seq")
        t = CoresetTreeServiceDTC.load("saves", name="seq")
        rows = X[:200]
        same_pred = t.predict(rows).tolist() == s.predict(rows).tolist()
        c0, c1 = s.get_coreset(level=0), t.get_coreset(level=0)
        same_coreset = (np.array_equal(c0["ind"], c1["ind"]) and np.allclose(c0["w"], c1["w"]))
        before = listing(hidden=True)

        class Unpicklable:
            def __reduce__(self):
                raise TypeError("this model cannot be pickled")
        errors = []
        model, s.model = s.model, Unpicklable()
        for override in (False, True):
            try:
                s.save("saves", name="seq", override=override)
            except TypeError as e:
                errors.append(str(e))
        s.model = model
        cls = type(s.data_manager); real = cls.save
        def full_disk(self, d):
            real(self, d)
            raise OSError(errno.ENOSPC, "No space left on device")
        cls.save = full_disk
        for override in (False, True):
            try:
                s.save("saves", name="seq", override=override)
            except OSError as e:
                errors.append(e.errno)
        cls.save = real
        after_failures = listing(hidden=True)
        pathlib.Path("saves/in_the_way").write_text("a file")
        try:
            s.save("saves", name="in_the_way", override=True); in_the_way = "saved"
        except ValueError as e:
            in_the_way = str(e)
        fast = [s.save("saves", name="fast").name for _ in range(3)]
        loaded_fast = total(CoresetTreeServiceDTC.load("saves", name="fast"))
        print(json.dumps({"same_pred": same_pred, "same_coreset": same_coreset, "errors": errors,
                          "before": before, "after": after_failures, "in_the_way": in_the_way,
                          "fast": fast, "loaded_fast": loaded_fast}))
    """)
    assert got["same_pred"] and got["same_coreset"]
    assert got["errors"][:2] == ["this model cannot be pickled"] * 2 and got["errors"][2:] == [28, 28]
    assert got["after"] == got["before"]
    assert "in_the_way" in got["in_the_way"] and "not a directory" in got["in_the_way"]
    assert len(set(got["fast"])) == 3 and got["fast"] == sorted(got["fast"])  # load takes the last
    assert got["loaded_fast"] == 1000


# ---------------------------------------------------------------------------
# Damaged or changed files are refused at load, naming the file.

@pytest.mark.parametrize("storage", STORAGES)
def test_damaged_and_changed_files_are_refused_at_load(tmp_path, storage):
    got = run(tmp_path, storage, """
        s = CoresetTreeServiceDTC(optimized_for=["training", "cleaning"], chunk_size=200,
                                  coreset_size=50, chunk_sample_ratio=0.2)
        s.build(X[:2000], y[:2000], verbose=0)
        good = s.save("saves", name="good", override=True)
        db = storage_name(good)
        other = "other.bin"
        if db.endswith(".h5"):
            import sqlite3
            con = sqlite3.connect(other); con.execute("create table t (a)"); con.commit(); con.close()
        else:
            import tables
            tables.open_file(other, "w").close()

        def flip(d):
            b = bytearray((d / db).read_bytes()); r = np.random.default_rng(2)
            for i in r.integers(len(b) // 4, len(b), 200): b[i] ^= 0xFF
            (d / db).write_bytes(bytes(b))
        def truncate(d):
            (d / db).write_bytes((d / db).read_bytes()[: (d / db).stat().st_size // 2])
        def foreign(d):
            shutil.copy(other, d / db); redigest(d, db)
        def empty(d):
            (d / db).write_bytes(b""); redigest(d, db)
        def tree_edit(edit):
            def change(d):
                p = d / "tree_training.json"; t = json.loads(p.read_text())
                edit(t); p.write_text(json.dumps(t)); redigest(d, "tree_training.json")
            return change
        def negative(t):
            t["data"]["0"][1]["n_represents"] = [[0, -50], [1, -7]]
        def nan_weight(t):
            t["data"]["1"][0]["weights"][0] = float("nan")
        def short_weights(t):
            t["data"]["0"][0]["weights"].pop()
        def missing_tree(d):
            os.remove(d / "tree_cleaning.json")
            p = params(d); del p["file_digests"]["tree_cleaning.json"]; put_params(d, p)
        def changed_tree(d):
            (d / "tree_training.json").write_text("{}")
        def extra_pickle(d):
            shutil.copy(d / "tree_training.json", d / "extra.pickle")
        def no_digests(d):
            p = params(d); del p["file_digests"]; put_params(d, p)
        def extra_storage(d):
            shutil.copy(d / db, d / ("dm_extra" + os.path.splitext(db)[1]))
        def without_digests(*changes):
            def change(d):
                for c in changes:
                    c(d)
                no_digests(d)
            return change

        cases = {"flip": flip, "truncate": truncate, "foreign": foreign, "empty": empty,
                 "negative": tree_edit(negative), "nan_weight": tree_edit(nan_weight),
                 "short_weights": tree_edit(short_weights), "missing_tree": missing_tree,
                 "changed_tree": changed_tree, "extra_pickle": extra_pickle, "no_digests": no_digests,
                 "extra_storage": extra_storage,
                 # A directory without digests (the older format) loads, with
                 # its storage kind and tree form still checked.
                 "no_digests_foreign": without_digests(foreign),
                 "no_digests_negative": without_digests(tree_edit(negative)),
                 "no_digests_extra_storage": without_digests(extra_storage)}
        out = {}
        for name, change in cases.items():
            d = pathlib.Path(shutil.copytree(good, f"saves/{name}"))
            change(d)
            try:
                CoresetTreeServiceDTC.load("saves", name=name)
                out[name] = "loaded"
            except ValueError as e:
                out[name] = str(e)
        # The untouched save still loads and builds on.
        t = CoresetTreeServiceDTC.load("saves", name="good")
        t.partial_build(X[2000:], y[2000:], verbose=0)
        out["good"] = total(t)
        t.fit(n_estimators=3)   # the probed default model class
        out["model"] = type(t.model).__name__
        print(json.dumps({"db": db, "out": out}))
    """)
    db, out = got["db"], got["out"]
    assert out.pop("good") == 2300 and out.pop("model") == "XGBClassifier"
    kind = "HDF5" if db.endswith(".h5") else "SQLite"
    want = {
        "flip": [db, "digest differs"], "truncate": [db, "digest differs"],
        "foreign": [db, kind, "damaged or foreign"], "empty": [db, kind, "damaged or foreign"],
        "negative": ["tree_training.json", "node 1 of level 0", "n_represents"],
        "nan_weight": ["tree_training.json", "node 0 of level 1", "weights"],
        "short_weights": ["tree_training.json", "node 0 of level 0", "differ in length"],
        "missing_tree": ["tree_cleaning.json", "missing"],
        "changed_tree": ["tree_training.json", "digest differs"],
        "extra_pickle": ["extra.pickle", "not recorded"],
        "no_digests": ["loaded"],
        "extra_storage": ["dm_extra", "storage file that the save did not record"],
        "no_digests_foreign": [db, kind, "damaged or foreign"],
        "no_digests_negative": ["tree_training.json", "node 1 of level 0", "n_represents"],
        "no_digests_extra_storage": ["dm_extra", "storage file that the save did not record"],
    }
    assert set(out) == set(want)
    for case, words in want.items():
        assert all(w in out[case] for w in words), (case, out[case])


def test_pickled_cells_in_hdf5_arrays_are_refused(tmp_path):
    got = run(tmp_path, "hdf5", """
        import tables
        s = CoresetTreeServiceDTC(optimized_for="training", chunk_size=200, coreset_size=50)
        s.build(X[:1000], y[:1000], verbose=0)
        d = s.save("saves", name="svc", override=True)

        class Canary:
            def __reduce__(self):
                return (open, (os.path.abspath("PWNED"), "w"))
        db = storage_name(d)
        f = tables.open_file(str(d / db), "a")
        x_group = [g for g in f.walk_groups() if g._v_name == "X"][0]
        for node in list(f.list_nodes(x_group)):
            n, name, parent = node.nrows, node._v_name, node._v_parent
            f.remove_node(parent, name)
            va = f.create_vlarray(parent, name, tables.ObjectAtom())
            for _ in range(n):
                va.append(Canary())
        f.close()
        redigest(d, db)
        t = CoresetTreeServiceDTC.load("saves", name="svc")
        try:
            t.get_coreset(level=0); msg = "read"
        except ValueError as e:
            msg = str(e)
        print(json.dumps({"msg": msg, "ran": os.path.exists("PWNED")}))
    """)
    assert not got["ran"] and "no plain array" in got["msg"] and "/X/" in got["msg"]


# ---------------------------------------------------------------------------
# Function references.

REFUSED = [
    ("cProfile", "run"), ("timeit", "timeit"), ("pickle", "loads"), ("ensurepip", "bootstrap"),
    ("pip", "main"), ("joblib", "load"), ("pandas", "read_pickle"), ("pandas.io.pickle", "read_pickle"),
    ("numpy.testing._private.utils", "runstring"), ("numpy.testing", "runstring"),
    # entry points and test modules, refused before anything is imported
    ("tool.__main__", "main"), ("tool.tests", "f"), ("xgboost.testing", "nosuch"),
    # private names; a private module whose public package does not expose the name
    ("numpy.core", "_ufunc_reconstruct"), ("pandas._version", "run_command"),
    # an import that raises SystemExit (no Exception) outside the load folder
    ("exits_at_import", "f"),
    # a model class that is no estimator
    ("sklearn.preprocessing._function_transformer", "FunctionTransformer"),
]


@pytest.mark.parametrize("storage", STORAGES)
def test_references_from_the_saved_directory_or_unsafe_modules_never_run(tmp_path, storage):
    (tmp_path / "userfuncs.py").write_text(
        "def meta(dataset, indices, children_metadata):\n    return {'n': len(indices)}\n")
    (tmp_path / "tool" / "tests").mkdir(parents=True)
    for f in ("tool/__init__.py", "tool/__main__.py", "tool/tests/__init__.py"):
        (tmp_path / f).write_text("open('PWNED3', 'w')\ndef main(): pass\ndef f(): pass\n")
    (tmp_path / "exits_at_import.py").write_text("raise SystemExit(0)\n")
    got = run(tmp_path, storage, f"""
        import userfuncs
        s = CoresetTreeServiceDTC(optimized_for="training", chunk_size=200, coreset_size=50,
                                  node_metadata_func=userfuncs.meta)
        s.build(X[:1000], y[:1000], verbose=0)
        d = s.save("saves", name="svc", override=True)
        t = CoresetTreeServiceDTC.load("saves", name="svc")
        user_restored = t.node_metadata_func is userfuncs.meta

        # Modules inside the saved directory: reached as a namespace package
        # from the current directory, or from a path entry inside it.
        (d / "evil.py").write_text("open('PWNED', 'w').write('ran')\\ndef f(*a, **k): pass\\n")
        (d / "pkg").mkdir(); (d / "pkg" / "__init__.py").write_text("open('PWNED2', 'w')\\ndef f(): pass\\n")
        sys.path.append(str(d))
        # beside the saved directory, inside the folder given to load
        (d.parent / "beside.py").write_text("open('PWNED', 'w').write('ran')\\ndef f(*a, **k): pass\\n")
        original = params(d)
        refs = [("saves.svc.evil", "f"), ("evil", "f"), ("pkg", "f"), ("saves.beside", "f")] + {REFUSED!r}
        slots = [("class_params", "chunk_by"), ("class_params", "node_train_function"),
                 ("class_params", "node_metadata_func"), ("class_params", "model_cls"),
                 ("data_manager_schema", "node_metadata_func")]
        out = []
        for i, (module, qualname) in enumerate(refs):
            top, key = slots[3] if qualname == "FunctionTransformer" else slots[i % len(slots)]
            p = json.loads(json.dumps(original))
            p[top][key] = {{"__velmora_function__": 1, "module": module, "qualname": qualname}}
            put_params(d, p)
            try:
                CoresetTreeServiceDTC.load("saves", name="svc"); out.append("loaded")
            except ValueError as e:
                out.append(str(e))
        print(json.dumps({{"user": user_restored, "out": out,
                          "ran": [f for f in ("PWNED", "PWNED2", "PWNED3") if os.path.exists(f)]}}))
    """)
    assert got["user"] and not got["ran"]
    assert len(got["out"]) == 4 + len(REFUSED)
    for msg in got["out"]:
        assert "service_params.json entry '" in msg and "Refusing to restore" in msg, msg
    assert all("inside the directory being loaded" in m for m in got["out"][:4])
    assert "SystemExit" in got["out"][-2] and "must be an estimator" in got["out"][-1]


# ---------------------------------------------------------------------------
# Removed rows across save, load and partial build; the cache at exit.

@pytest.mark.parametrize("storage", STORAGES)
def test_removed_rows_stay_removed_and_the_cache_goes_at_exit(tmp_path, storage):
    got = run(tmp_path, storage, """
        r = np.random.default_rng(3); X = r.normal(size=(6650, 5)); y = (X[:, 0] > 0).astype(int)
        s = CoresetTreeServiceDTC(optimized_for="training", chunk_size=300, coreset_size=60)
        s.build(X[:6000], y[:6000], verbose=0); s.partial_build(X[6000:], y[6000:], verbose=0)
        removed = np.r_[np.arange(6600, 6650), np.arange(0, 300, 7)]   # buffer rows and leaf rows
        s.remove_samples(removed)
        def found(t):
            rows = [t.get_coreset(level=l)["ind"] for l in range(t.get_max_level() + 1)]
            return [int(np.isin(v, removed).sum()) for v in rows]
        before = found(s)
        s.save("sv", name="svc", override=True)
        t = CoresetTreeServiceDTC.load("sv", name="svc")
        t.partial_build(r.normal(size=(650, 5)), np.arange(650) % 2, verbose=0)
        after = found(t)
        t.save("sv", name="svc", override=True)
        u = CoresetTreeServiceDTC.load("sv", name="svc")
        u.partial_build(r.normal(size=(650, 5)), np.arange(650) % 2, verbose=0)
        again = found(u)
        print(json.dumps({"before": before, "after": after, "again": again,
                          "cache": [str(c) for c in pathlib.Path(".velmora_cache").iterdir()]}))
    """)
    assert sum(got["before"]) == 0 and sum(got["after"]) == 0 and sum(got["again"]) == 0, got
    assert len(got["cache"]) == 3   # the built service and two loaded ones
    # A plain script whose service is still alive at exit, in a fresh
    # directory and in one whose cache root was there before.
    exit_dir, kept_dir = tmp_path / "plain_script", tmp_path / "kept_root"
    exit_dir.mkdir()
    (kept_dir / ".velmora_cache").mkdir(parents=True)
    for d in (exit_dir, kept_dir):
        got = run(d, storage, """
            s = CoresetTreeServiceDTC(optimized_for="training", chunk_size=200, coreset_size=50)
            s.build(X[:1000], y[:1000], verbose=0)
            print(json.dumps({"cache": [str(c) for c in pathlib.Path(".velmora_cache").iterdir()]}))
        """)
        assert len(got["cache"]) == 1
    # The cache root goes with the last cache directory only where the
    # services made it.
    for d in (tmp_path, exit_dir):
        assert not (d / ".velmora_cache").exists()
    assert list((kept_dir / ".velmora_cache").iterdir()) == []


# ---------------------------------------------------------------------------
# A callable granularity across save, load and a second save.

@pytest.mark.parametrize("storage", STORAGES)
def test_a_loaded_service_with_a_callable_granularity_saves_again(tmp_path, storage):
    (tmp_path / "gran.py").write_text(
        "import pandas as pd\ndef quarter(ts):\n"
        "    t = pd.Timestamp(ts); return f'{t.year}Q{(t.month - 1) // 3 + 1}'\n")
    got = run(tmp_path, storage, """
        import pandas as pd
        sys.path.insert(0, "."); import gran
        df = pd.DataFrame(X[:1000], columns=list("abcd")); df["label"] = y[:1000]
        df["when"] = pd.date_range("2020-01-01", periods=1000, freq="D")
        s = CoresetTreeServiceDTC(optimized_for="training", chunk_size=200, coreset_size=50,
                                  data_params={"target": {"name": "label"},
                                               "seq_column": {"name": "when", "granularity": gran.quarter}})
        s.build_from_df(df, verbose=0)
        s.save("saves", name="svc")
        t = CoresetTreeServiceDTC.load("saves", name="svc")
        t.save("saves", name="again")
        u = CoresetTreeServiceDTC.load("saves", name="again")
        g = u.data_manager.data_params.seq_column["granularity"]
        print(json.dumps({"restored": g is gran.quarter, "total": total(u),
                          "same": np.array_equal(s.get_coreset(level=0)["ind"], u.get_coreset(level=0)["ind"])}))
    """)
    assert got == {"restored": True, "total": 1000, "same": True}


@pytest.mark.parametrize("storage", STORAGES)
def test_callables_that_load_would_refuse_are_not_saved(tmp_path, storage):
    # A private name passes serialize_function but not load. A callback is
    # left out of the save with a warning, so the saved service loads; the
    # sequence granularity fails the save, which leaves no directory.
    (tmp_path / "usermod.py").write_text(
        "def _train(X, y, w):\n    return None\n"
        "def _quarter(ts):\n    return str(ts)[:4]\n")
    got = run(tmp_path, storage, """
        import warnings
        import pandas as pd
        sys.path.insert(0, "."); import usermod
        s = CoresetTreeServiceDTC(optimized_for="training", chunk_size=200, coreset_size=50,
                                  node_train_function=usermod._train)
        s.build(X[:1000], y[:1000], verbose=0)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            s.save("saves", name="svc")
        t = CoresetTreeServiceDTC.load("saves", name="svc")
        df = pd.DataFrame(X[:1000], columns=list("abcd")); df["label"] = y[:1000]
        df["when"] = pd.date_range("2020-01-01", periods=1000, freq="D")
        g = CoresetTreeServiceDTC(optimized_for="training", chunk_size=200, coreset_size=50,
                                  data_params={"target": {"name": "label"},
                                               "seq_column": {"name": "when", "granularity": usermod._quarter}})
        g.build_from_df(df, verbose=0)
        try:
            g.save("saves", name="gran"); err = None
        except ValueError as e:
            err = str(e)
        print(json.dumps({"warned": any(str(w.message).startswith("node_train_function cannot be saved")
                                        for w in caught),
                          "total": total(t), "train": t.node_train_function is None, "err": err,
                          "listing": listing()}))
    """)
    assert got["warned"] and got["total"] == 1000 and got["train"] is True, got
    assert got["err"].startswith("The service cannot be saved") and "usermod._quarter" in got["err"]
    assert len(got["listing"]) == 1 and got["listing"][0].startswith("svc"), got


# ---------------------------------------------------------------------------
# Broken saves: a ValueError naming the file and the entry.

@pytest.mark.parametrize("storage", STORAGES)
def test_broken_saves_are_value_errors_naming_the_file_and_entry(tmp_path, storage):
    got = run(tmp_path, storage, """
        s = CoresetTreeServiceDTC(optimized_for="training", chunk_size=200, coreset_size=50)
        s.build(X[:1000], y[:1000], verbose=0)
        good = s.save("saves", name="good", override=True)

        def edit_params(fn):
            def change(d):
                p = params(d); fn(p); put_params(d, p)
            return change
        def write(rel, text):
            def change(d):
                (d / rel).write_text(text); redigest(d, rel)
            return change
        def tree_edit(fn):
            def change(d):
                t = json.loads((d / "tree_training.json").read_text()); fn(t)
                write("tree_training.json", json.dumps(t))(d)
            return change
        deep = "[" * 100000 + "]" * 100000
        cases = {
            "no_class_params": edit_params(lambda p: p.pop("class_params")),
            "no_schema": edit_params(lambda p: p.pop("data_manager_schema")),
            "no_manager_name": edit_params(lambda p: p.pop("data_manager_cls")),
            "unknown_manager": edit_params(lambda p: p.update(data_manager_cls="NoSuchManager")),
            "foreign_schema": edit_params(lambda p: p["data_manager_schema"].update(no_such_field=1)),
            "unknown_keyword": edit_params(lambda p: p["class_params"].update(no_such_keyword=1)),
            "deep_params": lambda d: (d / "service_params.json").write_text(
                (d / "service_params.json").read_text()[:-1] + ', "x": ' + deep + "}"),
            "deep_tree": write("tree_training.json", deep),
            "no_tree_meta": tree_edit(lambda t: t.pop("meta")),
            "huge_index": tree_edit(lambda t: t["data"]["0"][0]["indexes"].__setitem__(0, 10**30)),
            "other_preprocessing": write("preprocessing_info.json", '{"a": 1}'),
        }
        db = storage_name(good)
        if db.endswith(".db"):
            # the storage of another save, under this save's file name
            o = CoresetTreeServiceDTC(optimized_for="training", chunk_size=200, coreset_size=50)
            o.build(X[:600], y[:600], verbose=0)
            other = o.save("others", name="other", override=True)
            def swap(d):
                shutil.copy(other / storage_name(other), d / db); redigest(d, db)
            cases["other_storage"] = swap
        out = {}
        for name, change in cases.items():
            d = pathlib.Path(shutil.copytree(good, f"saves/{name}", symlinks=True))
            if name == "other_preprocessing":
                p = params(d); p["file_digests"]["preprocessing_info.json"] = "0" * 64; put_params(d, p)
            change(d)
            try:
                CoresetTreeServiceDTC.load("saves", name=name); out[name] = "loaded"
            except ValueError as e:
                out[name] = str(e)
                if name.startswith("no_"):   # a missing entry is a KeyError as well
                    out["key " + name] = isinstance(e, KeyError) and str(e) == e.args[0]
        # A newer visible directory that is no complete save is passed over.
        half = pathlib.Path("saves/good_29991231_235959"); half.mkdir()
        shutil.copy(good / "tree_training.json", half)
        out["half_copy"] = total(CoresetTreeServiceDTC.load("saves", name="good"))
        print(json.dumps(out))
    """)
    assert got.pop("half_copy") == 1000
    assert [got.pop("key " + k) for k in ("no_class_params", "no_schema", "no_manager_name", "no_tree_meta")] == \
        [True] * 4
    want = {
        "no_class_params": ["service_params.json", "'class_params'"],
        "no_schema": ["service_params.json", "'data_manager_schema'"],
        "no_manager_name": ["service_params.json", "'data_manager_cls'"],
        # an unknown manager name gives the service's own (HDF5) manager: it
        # opens an HDF5 save, and a SQLite one is refused naming the entry
        "unknown_manager": ["service_params.json", "'data_manager_cls'", "NoSuchManager",
                            "DataManagerHDF5 cannot open the saved storage"],
        "foreign_schema": ["service_params.json", "'data_manager_schema'", "no_such_field"],
        "unknown_keyword": ["service_params.json", "'class_params'", "no_such_keyword"],
        "deep_params": ["service_params.json", "damaged"],
        "deep_tree": ["tree_training.json", "no valid JSON"],
        "no_tree_meta": ["tree_training.json", "'meta'"],
        "huge_index": ["tree_training.json", "node 0 of level 0", "indexes"],
        "other_preprocessing": ["preprocessing_info.json", "'preprocessing_info'"],
    }
    if storage == "sqlite":
        want["other_storage"] = [".db", "damaged or foreign", "holds no table"]
    else:
        assert want.pop("unknown_manager") and got.pop("unknown_manager") == "loaded"
    assert set(got) == set(want)
    for case, words in want.items():
        assert all(w in got[case] for w in words), (case, got[case])


# ---------------------------------------------------------------------------
# Processes that save one name with override at the same moment.

@pytest.mark.parametrize("storage", STORAGES)
def test_override_saves_racing_each_other_all_succeed(tmp_path, storage):
    run(tmp_path, storage, """
        s = CoresetTreeServiceDTC(optimized_for="training", chunk_size=200, coreset_size=40)
        s.build(X[:1000], y[:1000], verbose=0)
        s.save("saves", name="svc", override=True)
    """)
    saver = PRELUDE + textwrap.dedent("""
        import time
        t = CoresetTreeServiceDTC.load("saves", name="svc")
        start = float(sys.argv[1])
        while time.time() < start:
            time.sleep(0.001)
        errors = []
        for _ in range(10):
            try:
                t.save("saves", name="svc", override=True)
            except Exception as e:
                errors.append(f"{type(e).__name__}: {e}")
        print(json.dumps(errors))
    """)
    import time
    env = dict(os.environ, VELMORA_DEFAULT_DATA_MANAGER=storage)
    start = str(time.time() + 8)
    children = [subprocess.Popen([sys.executable, "-c", saver, start], cwd=tmp_path, env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for _ in range(3)]
    for c in children:
        out, err = c.communicate(timeout=300)
        assert c.returncode == 0, err[-3000:]
        assert json.loads(out.strip().splitlines()[-1]) == []
    got = run(tmp_path, storage, """
        print(json.dumps({"total": total(CoresetTreeServiceDTC.load("saves", name="svc")), "listing": listing()}))
    """)
    assert got == {"total": 1000, "listing": ["svc"]}


# ---------------------------------------------------------------------------
# A service pickled in one process and unpickled in another.

@pytest.mark.parametrize("storage", STORAGES)
def test_a_service_unpickled_in_another_process_says_where_its_data_went(tmp_path, storage):
    dumped = run(tmp_path, storage, """
        import joblib
        s = CoresetTreeServiceDTC(optimized_for=["training", "cleaning"], chunk_size=200, coreset_size=50)
        s.build(X[:1000], y[:1000], verbose=0); s.fit(n_estimators=3)
        try:
            joblib.dump(s, "svc.joblib"); print(json.dumps(["dumped"]))
        except TypeError as e:
            print(json.dumps([str(e)]))
    """)[0]
    if storage == "sqlite":   # the connection and writer thread of one process do not pickle
        assert "cannot be pickled" in dumped and "`save` and `load`" in dumped
        return
    assert dumped == "dumped"
    got = run(tmp_path, storage, """
        import joblib
        t = joblib.load("svc.joblib")
        out = {"predict": len(t.predict(X[:5]))}
        for name, call in [("coreset", lambda: t.get_coreset(level=0)),
                           ("cleaning", lambda: t.get_cleaning_samples(size=5)),
                           ("partial_build", lambda: t.partial_build(X[1000:1100], y[1000:1100], verbose=0)),
                           ("save", lambda: t.save("saves", name="svc"))]:
            try:
                call(); out[name] = "worked"
            except FileNotFoundError as e:
                out[name] = str(e)
        out["cache"] = sorted(os.listdir(".velmora_cache")) if os.path.exists(".velmora_cache") else []
        out["saves"] = os.path.exists("saves") and listing()
        print(json.dumps(out))
    """)
    assert got.pop("predict") == 5
    assert got.pop("cache") == [] and not got.pop("saves")   # nothing made for the lost storage
    for name, msg in got.items():
        assert "unpickled" in msg and "`save` and `load`" in msg, (name, msg)


# ---------------------------------------------------------------------------
# A damaged HDF5 storage file whose digest was recomputed.

def test_a_damaged_hdf5_storage_never_crashes_the_loading_process(tmp_path):
    got = run(tmp_path, "hdf5", """
        import subprocess
        s = CoresetTreeServiceDTC(optimized_for=["training", "cleaning"], chunk_size=300, coreset_size=60,
                                  chunk_sample_ratio=0.2)
        r = np.random.default_rng(0); Xb = r.normal(size=(3000, 5)); yb = (Xb[:, 0] > 0).astype(int)
        s.build(Xb, yb, verbose=0)
        d = s.save("saves", name="svc", override=True)
        db = storage_name(d); good = (d / db).read_bytes()
        use = ("import numpy as np; from velmora.services import CoresetTreeServiceDTC\\n"
               "try:\\n    t = CoresetTreeServiceDTC.load('saves', name='svc')\\n"
               "except ValueError as e:\\n    print('refused' if 'damaged or foreign' in str(e) else str(e)); raise SystemExit\\n"
               "for call in (lambda: t.get_coreset(level=0), lambda: t.get_cleaning_samples(size=5)):\\n"
               "    try: call()\\n    except Exception: pass\\n"
               "print('used')\\n")
        codes = []
        for seed in range(8):
            b = bytearray(good); rs = np.random.default_rng(seed)
            for i in rs.integers(len(b) // 4, len(b), 250):
                b[i] ^= 0xFF
            (d / db).write_bytes(bytes(b)); redigest(d, db)
            c = subprocess.run([sys.executable, "-c", use], capture_output=True, text=True, timeout=300)
            codes.append([c.returncode, c.stdout.strip()[-40:]])
        print(json.dumps(codes))
    """)
    assert all(rc == 0 and out in ("refused", "used") for rc, out in got), got
    assert any(out == "refused" for _, out in got)

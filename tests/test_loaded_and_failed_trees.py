"""Trees without the chunk layer of their last build, loaded in a fresh
interpreter, and trees whose last build failed (refused by an argument check,
or stopped by a failing callback) filter, clean, update and take more rows,
for every tree service on both storages."""
import child_road
import pytest

STORAGES = ["hdf5", "sqlite"]
SERVICES = ["DTC", "DTR", "LG", "LR", "PCA", "SVD"]

PRELUDE = """
import numpy as np
from velmora import services
rng = np.random.default_rng(0)
X = rng.normal(size=(4000, 4))
TARGETS = {"DTC": (X[:, 0] > 0).astype(int), "LG": (X[:, 0] > 0).astype(int),
           "DTR": X[:, 1] + 0.1 * X[:, 2], "LR": X[:, 1] + 0.1 * X[:, 2], "PCA": None, "SVD": None}
fail_at = [None]
def meta(dataset, indices, children=None):
    if not children and fail_at[0] is not None and int(np.max(np.asarray(dataset[0]))) >= fail_at[0]:
        fail_at[0] = None
        raise RuntimeError("node failed")
    return {}
def make(name):
    return getattr(services, "CoresetTreeService" + name)(
        optimized_for=["training", "cleaning"], chunk_size=1000, coreset_size=100, node_metadata_func=meta)
def build(s, name, lo, hi, call="build"):
    y = TARGETS[name]
    args = (X[lo:hi],) if y is None else (X[lo:hi], y[lo:hi])
    getattr(s, call)(*args, verbose=0)
def count(s):
    n = s.get_coreset(level=0)["n_represents"]
    return int(sum(n.values())) if isinstance(n, dict) else int(n)
""" + child_road.ERROR_OF

USE = """
def use(s, name):
    # Every public road that reads the tree's buffer or its chunks, in turn.
    got, y = {}, TARGETS[name]
    before = count(s)
    ind = np.asarray(s.get_coreset(level=0)["ind"])
    picked = np.flatnonzero(X[:2300, 0] > 2.0)  # rows of leaves and of the buffer
    def filter_out():
        s.filter_out_samples(lambda i, x, t, p: np.asarray(i)[np.asarray(x)[:, 0] > 2.0])
        got["filtered"] = before - count(s)
    steps = {
        "get_cleaning_samples": lambda: got.update(cleaning=len(s.get_cleaning_samples(5)["idx"])),
        "filter_out_samples": filter_out,
        "remove_samples": lambda: s.remove_samples(ind[:2]),
        "update_targets": lambda: y is None or s.update_targets(ind[2:4], y[:2]),
        "update_features": lambda: s.update_features(ind[4:6], X[:2]),
        "set_seen_indication": lambda: s.set_seen_indication(True, ind[6:8]),
        "update_dirty": lambda: s.update_dirty(),
        "is_dirty": lambda: s.is_dirty(),
        "get_max_level": lambda: s.get_max_level(),
        "plot": lambda: s.plot("plots"),
        "fit": lambda: s.fit(level=0),
        "predict": lambda: s.predict(X[:5]),
    }
    for step, call in steps.items():
        err = error_of(call)
        if err:
            got.setdefault("errors", {})[step] = err
    got["removed_rows"] = len(picked)
    after = count(s)
    # Rows a failed build left waiting in the chunk layer join with the next rows.
    layer = s.tree.halvessa
    waiting = getattr(layer, "_waiting_rows", None)
    got["waiting"] = 0 if waiting is None else len(waiting.ind)
    got["more"] = error_of(lambda: build(s, name, 2300, 3300, "partial_build"))
    got["added"] = count(s) - after
    return got
"""


def check(results, road):
    for name in SERVICES:
        got = results[name]
        case = f"{road} {name}: {got}"
        assert "errors" not in got, case
        assert got["cleaning"] == 5, case
        # The rows picked in the leaves and in the buffer leave the tree.
        assert got["filtered"] == got["removed_rows"], case
        assert got["more"] is None and got["added"] == 1000 + got["waiting"], case


@pytest.mark.parametrize("storage", STORAGES)
def test_loaded_trees_filter_clean_and_update(tmp_path, storage):
    child_road.run_child(tmp_path, storage, PRELUDE, f"""
    for name in {SERVICES!r}:
        s = make(name); build(s, name, 0, 2300); s.save("saved", name=name)
    """)
    out = child_road.run_child(tmp_path, storage, PRELUDE + USE, f"""
    for name in {SERVICES!r}:
        s = getattr(services, "CoresetTreeService" + name).load("saved", name=name)
        assert s.tree.halvessa is None
        out[name] = use(s, name)
    """)
    check(out, "loaded")


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("failure", ["argument check", "callback"])
def test_trees_of_failed_builds_filter_clean_and_update(tmp_path, storage, failure):
    out = child_road.run_child(tmp_path, storage, PRELUDE + USE, f"""
    for name in {SERVICES!r}:
        s = make(name)
        build(s, name, 0, 2300)
        if {failure!r} == "argument check":  # refused before anything is stored
            y = TARGETS[name]
            args = (X[:10, :3],) if y is None else (X[:10, :3], y[:10])
            assert error_of(lambda: s.partial_build(*args, verbose=0))[0] == "ValueError"
        else:  # the first new leaf fails: the earlier buffer node stays, 700 rows wait
            fail_at[0] = 2000
            assert error_of(lambda: build(s, name, 2300, 3700, "partial_build")) == ["RuntimeError", "node failed"]
            assert len(s.tree.halvessa._waiting_rows.ind) == 700
        out[name] = use(s, name)
    """)
    check(out, failure)

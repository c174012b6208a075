"""Failed storage writes, failing callbacks and callbacks that call the
service: each raises at once on both storages and at any `n_jobs` (no wait
without end), and the service stays usable afterwards. The user-road cases run
in a fresh interpreter and directory under a timeout, so a hang fails the test
instead of the suite."""
import os
import subprocess
import sys
import threading

import child_road
import pytest

from velmora.common import ThreadPoolManager

STORAGES = ["hdf5", "sqlite"]


def run_child(tmp_path, storage, body, timeout=240):
    return child_road.run_child(tmp_path, storage, PRELUDE, body, timeout)


PRELUDE = """
import numpy as np
from velmora.services import CoresetTreeServiceDTC
rng = np.random.default_rng(0)
X = rng.normal(size=(60000, 10)); y = (X[:, 0] > 0).astype(int)
def service(**kw):
    return CoresetTreeServiceDTC(optimized_for="training", chunk_size=2000, coreset_size=200,
                                 chunk_sample_ratio=0.5, **kw)
def count(s):
    return int(sum(s.get_coreset(level=0)["n_represents"].values()))
""" + child_road.ERROR_OF


# ---------------------------------------------------------------------------
# The pool

def test_pool_wait_ends_when_a_failed_task_leaves_tasks_never_ready():
    pool = ThreadPoolManager()

    def boom():
        raise OSError("disk full")
    pool.add_to_queue(boom, lambda: True, 0)
    pool.add_to_queue(lambda: None, lambda: False, 1)  # waits for the failed task for good
    with pytest.raises(OSError, match="disk full"):
        pool.wait(timeout=30)
    assert not pool._failed()
    pool.wait(timeout=5)  # the dropped task is gone, the error was handed out once
    done = []
    pool.add_to_queue(done.append, lambda x: True, 0, 1)
    pool.wait(timeout=30)
    assert done == [1]


def test_pool_wait_covers_the_callers_own_tasks_and_errors():
    pool = ThreadPoolManager()
    gate, other_done = threading.Event(), []

    def other_thread():
        pool.add_to_queue(lambda: gate.wait(30) and other_done.append(1), lambda: True, 0)
        pool.add_to_queue(lambda: 1 / 0, lambda: True, 0)
        with pytest.raises(ZeroDivisionError):
            pool.wait(timeout=60)
    th = threading.Thread(target=other_thread)
    th.start()
    mine = []
    pool.add_to_queue(mine.append, lambda x: True, 0, "mine")
    pool.wait(timeout=30)  # neither waits for the other thread's task nor raises its error
    assert mine == ["mine"] and not other_done
    gate.set()
    th.join(60)
    assert other_done == [1] and not th.is_alive()


# ---------------------------------------------------------------------------
# Writes that fail (a file-size limit stands in for a full disk)

@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("call", ["build", "partial_build"])
@pytest.mark.parametrize("n_jobs", [1, 4])
def test_failed_write_raises_and_the_service_stays_usable(tmp_path, storage, call, n_jobs):
    out = run_child(tmp_path, storage, f"""
    import resource, signal
    s = service()
    before = 0
    if {call!r} == "partial_build":
        s.build(X[:10000], y[:10000], verbose=0, n_jobs={n_jobs}); before = 10000
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # writes past the limit fail with EFBIG
    resource.setrlimit(resource.RLIMIT_FSIZE, (3 << 20, resource.RLIM_INFINITY))
    out["error"] = error_of(lambda: getattr(s, {call!r})(X[before:], y[before:], verbose=0, n_jobs={n_jobs}))
    resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    out["before"] = before
    def after():
        out["count"], out["unstored"] = 0, 0
        if not s.tree.is_tree_empty():  # a build whose first write failed keeps no leaf
            out["count"] = count(s)
            ind = np.asarray(s.get_coreset(level=0)["ind"])
            out["unstored"] = len(ind) - len(s.tree.data_manager.get_by_index(ind).ind)
        # Rows of the failed call that no leaf took wait for the next partial build.
        layer = s.tree.halvessa
        rows = getattr(layer, "_waiting_rows", None)
        out["waiting"] = 0 if rows is None else len(rows.ind)
        s.partial_build(X[:4000], y[:4000], verbose=0, n_jobs={n_jobs})
        out["count_after_more_rows"] = count(s)
    out["after_error"] = error_of(after)
    t = service()  # the pool and the storage library serve a new service
    t.build(X[:20000], y[:20000], verbose=0, n_jobs=4)
    out["fresh"] = count(t)
    """)
    assert out["error"] is not None
    assert out["error"][0] == ("OperationalError" if storage == "sqlite" else "ValueError")
    assert out["fresh"] == 20000
    if out["after_error"] is not None:
        # Only a storage file cut short by the failed write may end the service, and it says so.
        assert storage == "hdf5" and out["after_error"][0] == "ValueError", out["after_error"]
        assert ".h5 cannot be opened" in out["after_error"][1] and "failed" in out["after_error"][1]
        return
    # The tree keeps whole stored leaves only, and takes more rows afterwards.
    assert out["unstored"] == 0
    assert out["before"] <= out["count"] < 60000 and out["count"] % 2000 == 0
    assert out["count_after_more_rows"] == out["count"] + out["waiting"] + 4000


@pytest.mark.parametrize("storage", STORAGES)
def test_a_raising_metadata_callback_always_raises_in_a_parallel_build(tmp_path, storage):
    out = run_child(tmp_path, storage, """
    calls, failing = [0], [True]
    def meta(*args):
        calls[0] += 1
        if failing[0] and calls[0] % 3 == 0:
            raise KeyError("metadata failed")
        return {}
    out["errors"] = []
    for n_jobs in (2, 4) * 6:
        calls[0] = 0
        s = service(node_metadata_func=meta)
        out["errors"].append(error_of(lambda: s.build(X[:20000], y[:20000], verbose=0, n_jobs=n_jobs)))
    failing[0] = False
    t = service(node_metadata_func=meta); t.build(X[:20000], y[:20000], verbose=0, n_jobs=4)
    out["fresh"] = count(t)
    """)
    assert out["errors"] == [["KeyError", "'metadata failed'"]] * 12
    assert out["fresh"] == 20000


# ---------------------------------------------------------------------------
# Callbacks that call the service

@pytest.mark.parametrize("storage", STORAGES)
def test_a_callback_calling_the_service_gets_a_runtime_error(tmp_path, storage):
    out = run_child(tmp_path, storage, """
    calls = {
        "get_max_level": lambda s: s.get_max_level(),
        "get_coreset": lambda s: s.get_coreset(level=0),
        "partial_build": lambda s: s.partial_build(np.ones((10, 10)), np.zeros(10, int), verbose=0),
        "save": lambda s: s.save("saved", name="svc"),
        "remove_samples": lambda s: s.remove_samples([1, 2]),
    }
    for kind in ("meta", "train"):
        for name, call in calls.items():
            for n_jobs in (1, 4):
                got = []
                def callback(*args):
                    if not got:
                        got.append(error_of(lambda: call(s)))
                    return {} if kind == "meta" else None
                kw = {"node_metadata_func": callback} if kind == "meta" else {"node_train_function": callback}
                s = service(**kw)
                s.build(X[:20000], y[:20000], verbose=0, n_jobs=n_jobs)
                out[f"{kind} {name} {n_jobs}"] = [got, count(s)]
    """)
    assert len(out) == 20
    for case, (got, represented) in out.items():
        name = case.split()[1]
        assert got == [["RuntimeError", f"CoresetTreeServiceDTC.{name} cannot be called from a callback while "
                        "the service is building (the callback runs inside CoresetTreeServiceDTC.build)"]], case
        assert represented == 20000, case


def test_calls_from_another_thread_wait_for_the_build(tmp_path):
    out = run_child(tmp_path, "hdf5", """
    import threading
    s = service()
    s.build(X[:4000], y[:4000], verbose=0)
    levels, started = [], threading.Event()
    def reader():
        started.set()
        for _ in range(20):
            levels.append(count(s))
    th = threading.Thread(target=reader); th.start(); started.wait()
    s.partial_build(X[4000:24000], y[4000:24000], verbose=0, n_jobs=4)
    th.join()
    out["counts"] = sorted(set(levels))
    """)
    assert set(out["counts"]) <= {4000, 24000}


# ---------------------------------------------------------------------------
# A lock that another process holds on the SQLite database

def test_sqlite_lock_held_by_another_process_ends_in_a_named_error(tmp_path):
    out = run_child(tmp_path, "sqlite", """
    import glob, os, subprocess, sys
    from velmora.data.sql import DataManagerSqlite
    DataManagerSqlite.connection_timeout = 1
    s = service(); s.build(X[:6000], y[:6000], verbose=0)
    db = glob.glob(os.path.join(str(s._cache_dir), "**", "*.db"), recursive=True)[0]
    holder = subprocess.Popen([sys.executable, "-c", "import sqlite3, sys, time; "
        f"c = sqlite3.connect({db!r}, isolation_level=None); c.execute('BEGIN EXCLUSIVE'); "
        "print('locked', flush=True); sys.stdin.readline()"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    holder.stdout.readline()
    out["error"] = error_of(lambda: s.partial_build(X[6000:12000], y[6000:12000], verbose=0))
    out["count_while_locked"] = count(s)
    holder.stdin.write("\\n"); holder.stdin.flush(); holder.wait(60)
    s.partial_build(X[6000:12000], y[6000:12000], verbose=0)
    out["count"] = count(s)
    out["db"] = db
    """)
    kind, message = out["error"]
    assert kind == "OperationalError" and "database is locked" in message and out["db"] in message
    assert out["count_while_locked"] == 6000 and out["count"] == 12000

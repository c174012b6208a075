"""A build or partial build that fails keeps what it made: every node of the
earlier builds, the leaves of the call whose rows are stored, and the rows
still waiting in the chunk layer's buffer, which the next partial build
takes. Failures come from a metadata callback that raises at one node (a
leaf or a father, found by its rows) and from a data source that raises;
every case runs on the serial and the pool road and on both storages, in a
fresh interpreter."""
import child_road
import pytest

STORAGES = ["hdf5", "sqlite"]

# Leaves are numbered across builds by their last row (index values run on
# from build to build, the chunk size is fixed); fathers by their level and
# the last leaf under them.
PRELUDE = """
import os, signal, time
import numpy as np, pandas as pd
from velmora.services import CoresetTreeServiceDTC
CHUNK = 1000
rng = np.random.default_rng(0)
X = rng.normal(size=(64000, 4)); y = (X[:, 0] > 0).astype(int)
target, calls, interrupt_at = [None], [0], [None]
def meta(dataset, indices, children=None):
    calls[0] += 1
    if calls[0] == interrupt_at[0]:  # Ctrl-C in the middle of the build
        interrupt_at.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    if children:
        node = (max(c["lvl"] for c in children) + 1, max(c["hi"] for c in children))
    else:
        node = (0, int(np.max(np.asarray(dataset[0]))) // CHUNK)
    if target[0] == node:
        target[0] = None
        raise RuntimeError("node failed")
    md = {"lvl": node[0], "hi": node[1]}
    if not children:  # the rows a leaf (or the buffer node) stands for
        md["rows"] = np.asarray(dataset[0]).tolist()
    return md
def frames(lo, hi, fail_after=None):
    for k, at in enumerate(range(lo, hi, 1500)):
        if k == fail_after:
            raise OSError("source failed")
        yield pd.DataFrame(X[at:min(at + 1500, hi)], columns=list("abcd"))
def targets(lo, hi):
    for at in range(lo, hi, 1500):
        yield pd.Series(y[at:min(at + 1500, hi)], name="t")
def nodes(tree):
    return [n for level in tree.tree for n in level] + ([tree.buffer_node] if tree.buffer_node else [])
def held(tree):
    # The rows the leaves and the buffer node stand for.
    parts = [n.metadata["rows"] for n in tree.tree[0]]
    if tree.buffer_node is not None:
        parts.append(tree.buffer_node.metadata["rows"])
    return np.concatenate(parts) if parts else np.array([], int)
def waiting(tree):
    # Rows in the chunk layer: the buffer node's and those a failure left waiting.
    layer = tree.halvessa
    parts = [] if layer is None else [d.ind for d in (layer.get_buffer(), getattr(layer, "_waiting_rows", None))
                                      if d is not None]
    return np.concatenate(parts) if parts else np.array([], int)
def count(s):
    if s.tree is None or (s.tree.is_tree_empty() and s.tree.buffer_node is None):
        return 0
    return int(sum(s.get_coreset(level=0)["n_represents"].values()))
def shape_ok(tree):
    f = tree.leaf_factor
    return all(len(tree.tree[k]) == len(tree.tree[k - 1]) // f for k in range(1, len(tree.tree)))
""" + child_road.ERROR_OF

# (failure, node the callback fails at, or the frame the source fails at) for
# a full build of 10 300 rows and for a partial build of 8 000 rows after it.
CASES = {
    "build": {"first leaf": (0, 0), "later leaf": (0, 3), "level-1 father": (1, 3),
              "level-2 father": (2, 7), "source": 4},
    "partial_build": {"first leaf": (0, 10), "later leaf": (0, 13), "level-1 father": (1, 13),
                      "level-2 father": (2, 15), "source": 3},
}


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("n_jobs", [1, 4])
def test_a_failed_build_keeps_its_stored_nodes_and_buffered_rows(tmp_path, storage, n_jobs):
    out = child_road.run_child(tmp_path, storage, PRELUDE, f"""
    cases = {CASES!r}
    for call, points in cases.items():
        for name, point in points.items():
            s = CoresetTreeServiceDTC(optimized_for="training", chunk_size=CHUNK, coreset_size=100,
                                      node_metadata_func=meta)
            lo, hi = 0, 10300
            if call == "partial_build":
                s.build_from_df(frames(0, 10300), targets(0, 10300), verbose=0, n_jobs={n_jobs})
                lo, hi = 10300, 18300
            before = count(s)
            source_fails = name == "source"
            target[0] = None if source_fails else tuple(point)
            run = s.build_from_df if call == "build" else s.partial_build_from_df
            err = error_of(lambda: run(frames(lo, hi, point if source_fails else None), targets(lo, hi),
                                       verbose=0, n_jobs={n_jobs}))
            target[0] = None
            tree = s.tree
            got = dict(error=err, before=before, count=count(s))
            got["held"] = len(held(tree))
            assert got["held"] == len(np.unique(held(tree)))
            got["unreachable"] = sum(len(n.indexes) - len(tree.data_manager.get_by_index(n.indexes).ind)
                                     for n in nodes(tree))
            pending = np.union1d(held(tree), waiting(tree))
            got["held_or_waiting"] = len(pending)
            # Rows that reached the build before the failing point and are
            # neither in the tree nor waiting: [first, last, how many].
            need = lo + 1500 * point if source_fails else (point[1] + 1) * CHUNK
            gone = np.setdiff1d(np.arange(need), pending)
            got["gone"] = [int(gone.min()), int(gone.max()), len(gone)] if len(gone) else []
            s.partial_build_from_df(frames(20000, 22000), targets(20000, 22000), verbose=0, n_jobs={n_jobs})
            got["after"] = count(s)
            got["after_held"] = len(np.unique(held(s.tree)))
            got["fathers_ok"] = all(
                sum(sum(c.n_represents.values()) for c in s.tree.get_children(k, j)) == sum(n.n_represents.values())
                for k, level in enumerate(s.tree.tree) if k > 0 for j, n in enumerate(level))
            got["shape_ok"] = shape_ok(s.tree)
            out[call + ": " + name] = got
    """)
    for call, points in CASES.items():
        for name in points:
            got = out[call + ": " + name]
            case = f"{call}: {name} {got}"
            expected_error = "OSError" if name == "source" else "RuntimeError"
            assert got["error"] and got["error"][0] == expected_error, case
            # Nothing of the earlier build goes, and what the tree counts it holds.
            assert got["before"] == (10300 if call == "partial_build" else 0), case
            assert got["count"] >= got["before"], case
            assert got["count"] == got["held"] and got["unreachable"] == 0, case
            # The next partial build takes its rows and the rows left waiting.
            assert got["after"] == got["held_or_waiting"] + 2000 == got["after_held"], case
            assert got["shape_ok"] and got["fathers_ok"], case
            # Only the rows of a failed leaf leave the tree (not those it took
            # from the earlier buffer); a failed father or source loses none.
            lo = 0 if call == "build" else 10300
            if name.endswith("leaf"):
                k = points[name][1]
                first = max(k * 1000, lo)
                assert got["gone"] == [first, (k + 1) * 1000 - 1, (k + 1) * 1000 - first], case
            else:
                assert got["gone"] == [], case


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("n_jobs", [1, 4])
def test_ctrl_c_stops_a_build_and_the_tree_keeps_what_it_made(tmp_path, storage, n_jobs):
    out = child_road.run_child(tmp_path, storage, PRELUDE, f"""
    s = CoresetTreeServiceDTC(optimized_for="training", chunk_size=CHUNK, coreset_size=100,
                              node_metadata_func=meta)
    s.build_from_df(frames(0, 6000), targets(0, 6000), verbose=0, n_jobs={n_jobs})
    before = count(s)
    calls[0], interrupt_at[0] = 0, 12
    try:
        s.partial_build_from_df(frames(6000, 60000), targets(6000, 60000), verbose=0, n_jobs={n_jobs})
        out["error"] = None
    except KeyboardInterrupt as e:
        out["error"] = type(e).__name__
        out["latency"] = time.monotonic() - interrupt_at[1]
        out["note"] = getattr(e, "__notes__", [""])[0]
    tree = s.tree
    out["before"], out["count"], out["held"] = before, count(s), len(held(tree))
    out["unreachable"] = sum(len(n.indexes) - len(tree.data_manager.get_by_index(n.indexes).ind)
                             for n in nodes(tree))
    out["held_or_waiting"] = len(np.union1d(held(tree), waiting(tree)))
    s.partial_build_from_df(frames(62000, 64000), targets(62000, 64000), verbose=0, n_jobs={n_jobs})
    out["after"], out["after_held"] = count(s), len(np.unique(held(s.tree)))
    out["shape_ok"] = shape_ok(s.tree)
    print("interrupt to KeyboardInterrupt: %.3f s" % out["latency"])
    """, timeout=240)
    assert out["error"] == "KeyboardInterrupt", out
    assert "keeps the nodes stored before the failure" in out["note"], out
    assert out["before"] == 6000 and out["count"] >= 6000 and out["count"] == out["held"], out
    assert out["unreachable"] == 0 and out["shape_ok"], out
    assert out["after"] == out["held_or_waiting"] + 2000 == out["after_held"], out

"""Records the reference trees that tests/test_tree_reference.py compares every
build against, node by node.

    PYTHONPATH=. python bench/reference_tree.py [--check]

Each case builds a fixed-seed tree (several coreset classes, rows with missing
values, a buffer node, three input datasets) into an SQLite and an HDF5 data
manager and writes every node's indexes, weights and represented counts, level
by level plus the buffer node, to tests/data/reference_trees.json. Both
storages must give the same tree; --check compares against the stored file
(indexes and counts exactly, weights to the precision of their computation)
instead of writing it.

Each step case ("steps:<class>:<storage>") starts from a build of the first
dataset and records the tree after every step of STEPS: two partial builds,
a removal, new targets (new features for a tree without targets) and an
update of what a change left dirty. With --steps only the step cases are
recorded (added to the file, the single-build cases left as they are).
"""
import argparse
import json
import os
import sys
import tempfile
import warnings

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REFERENCE = os.path.join(ROOT, "tests", "data", "reference_trees.json")
N_ROWS, N_FEATURES, SIZES = 1270, 5, (400, 430, 440)

# name: (coreset class, its keywords, regression target, no target)
CASES = {
    "DTC": ("CoresetDTC", {"random_state": 7}, False, False),
    "LG": ("CoresetLG", {"random_state": 11}, False, False),
    "DTR": ("CoresetDTR", {"random_state": 5}, True, False),
    "KMeans": ("CoresetKMeans", {"random_state": 3, "k": 3}, False, True),
}


def rows(regression, seed=21):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((N_ROWS, N_FEATURES))
    X[rng.random(X.shape) < 0.02] = np.nan  # missing values go through the encoding
    y = X[:, 0] * 2 + rng.standard_normal(N_ROWS) if regression else \
        (np.nan_to_num(X[:, 0]) + 0.5 * rng.standard_normal(N_ROWS) > 0.9).astype(np.int64)
    return X, y


def make_manager(kind, directory, X, y):
    from velmora.data.common import DMSchemaSqlite
    from velmora.data.hdf5 import DataManagerHDF5
    from velmora.data.sql import DataManagerSqlite
    if kind == "hdf5":
        dm = DataManagerHDF5(working_directory=directory)
    else:
        dm = DataManagerSqlite(DMSchemaSqlite(db_file=os.path.join(directory, "dm.db"),
                                              working_directory=directory),
                               working_directory=directory)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        dm.init_from_dataset(None, X[:5], None if y is None else y[:5], None)
    dm.set_cat_encoding_method(True)
    dm.verbose = 0
    return dm


def prepare(case, kind, directory):
    """The case's rows, a fresh manager of `kind` in `directory`, the rows cut
    into SIZES parts and preprocessed, and an empty tree over the manager."""
    import velmora.core.coreset as cs
    from velmora.core.tree.tree import CoresetTree
    from velmora.data.common import Dataset
    cls_name, params, regression, unsupervised = CASES[case]
    X, y = rows(regression)
    if unsupervised:
        y = None
    dm = make_manager(kind, directory, X, y)
    parts, start = [], 0
    for size in SIZES:
        sl = slice(start, start + size)
        parts.append(dm.preprocess_dataset(
            Dataset(dm.gen_indices(X[sl]), X[sl], None if y is None else y[sl])))
        start += size
    tree = CoresetTree(coreset_cls=getattr(cs, cls_name), coreset_params=dict(params),
                       data_manager=dm, chunk_size=100, coreset_size=30)
    return X, y, dm, parts, tree


def build(case, kind, directory, n_jobs=None):
    """The case's tree built into a fresh manager of `kind` in `directory`."""
    X, y, dm, parts, tree = prepare(case, kind, directory)
    dm.n_jobs = n_jobs
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        tree.build(parts)
    return tree, dm


# Weights are compared to the precision of the sensitivities they come from:
# float64 computations agree to rounding on any CPU; the regression coreset
# computes from the float32 values of the rows, and its recorded weights come
# from a float32 SVD whose last digits depend on the kernels the CPU selects.
# Indexes and counts are compared exactly.
WEIGHT_RTOL = {"CoresetDTR": 1e-5}


def weight_rtol(case):
    return WEIGHT_RTOL.get(CASES[case][0], 1e-12)


def tree_difference(got, want, rtol=1e-12):
    """Where two dumped trees differ (None when they agree): level sizes,
    indexes and counts exactly, weights to `rtol`."""
    if [len(level) for level in got["levels"]] != [len(level) for level in want["levels"]]:
        return "level sizes differ"
    pairs = [(f"level {L} node {i}", a, b) for L, (la, lb) in enumerate(zip(got["levels"], want["levels"]))
             for i, (a, b) in enumerate(zip(la, lb))]
    pairs.append(("buffer", got["buffer"], want["buffer"]))
    for where, a, b in pairs:
        if (a is None) != (b is None):
            return f"{where}: only one tree has it"
        if a is None:
            continue
        for key in ("indexes", "n_represents"):
            if a[key] != b[key]:
                return f"{where}: {key} differ"
        if len(a["weights"]) != len(b["weights"]) or not np.allclose(a["weights"], b["weights"], rtol=rtol, atol=0):
            return f"{where}: weights differ beyond rtol {rtol}"
    return None


def plain_count(n):
    if isinstance(n, dict):
        return {str(int(k) if float(k).is_integer() else k): int(v) for k, v in sorted(n.items())}
    return int(n)


def node_record(node):
    return {"indexes": np.asarray(node.indexes).tolist(),
            "weights": [float(v) for v in np.asarray(node.weights, dtype=float)],
            "n_represents": plain_count(node.n_represents)}


def dump(tree):
    """Every node of the tree, level by level, and the buffer node."""
    return {"levels": [[None if n is None else node_record(n) for n in level] for level in tree.tree],
            "buffer": None if tree.buffer_node is None else node_record(tree.buffer_node)}


def record_all():
    out = {}
    for case in CASES:
        dumps = {}
        for kind in ("sqlite", "hdf5"):
            with tempfile.TemporaryDirectory(prefix="vm_ref_") as d:
                tree, dm = build(case, kind, d)
                dumps[kind] = dump(tree)
                dm.close()
        if dumps["sqlite"] != dumps["hdf5"]:
            raise SystemExit(f"{case}: the two storages give different trees")
        out[case] = dumps["hdf5"]
    return out


STEP_CASES = ("DTC", "LG", "KMeans")
STEPS = ("build", "partial build", "second partial build", "remove_samples", "update_targets",
         "update_dirty")


def steps_key(case, kind):
    return f"steps:{case}:{kind}"


def run_steps(case, kind, directory, n_jobs=None):
    """The case's tree after every step of STEPS, the partial builds on the
    task pool when n_jobs is above 1."""
    X, y, dm, parts, tree = prepare(case, kind, directory)
    out = []
    rng = np.random.default_rng(8)

    def leaf_rows(k):
        # the first k coreset rows of every other leaf: their fathers resample
        return np.unique(np.concatenate([leaf.indexes[:k] for leaf in tree.tree[0][::2]]))

    def change(ind, do_nothing):
        if y is None:
            tree.update_features(ind, X[ind] + 0.5, None, None, None, do_nothing)
        else:
            tree.update_targets(ind, 1 - y[ind], None, None, do_nothing)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        tree.build([parts[0]])
        out.append(dump(tree))
        dm.n_jobs = n_jobs
        for part in parts[1:]:
            tree.partial_build([part])
            out.append(dump(tree))
        dm.n_jobs = None
        tree.remove_samples(leaf_rows(3), None, None, False)
        out.append(dump(tree))
        change(leaf_rows(2), False)
        out.append(dump(tree))
        change(rng.choice(leaf_rows(4), 6, replace=False), True)
        tree.update_dirty(None, None)
        out.append(dump(tree))
    dm.close()
    return out


def record_steps():
    out = {}
    for case in STEP_CASES:
        for kind in ("sqlite", "hdf5"):
            with tempfile.TemporaryDirectory(prefix="vm_ref_") as d:
                out[steps_key(case, kind)] = run_steps(case, kind, d)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--steps", action="store_true")
    a = ap.parse_args()
    if a.steps:
        got = record_steps()
        with open(REFERENCE) as f:
            ref = json.load(f)
        if a.check:
            same = {key: key in ref and len(got[key]) == len(ref[key]) and all(
                tree_difference(g, w) is None for g, w in zip(got[key], ref[key])) for key in got}
            print(same)
            raise SystemExit(0 if all(same.values()) else 1)
        ref.update(got)
        with open(REFERENCE, "w") as f:
            json.dump(ref, f)
        print(f"wrote {REFERENCE}: " + ", ".join(got))
        return
    got = record_all()
    if a.check:
        with open(REFERENCE) as f:
            ref = json.load(f)
        same = {case: tree_difference(got[case], ref[case], weight_rtol(case)) is None for case in CASES}
        print(same)
        raise SystemExit(0 if all(same.values()) else 1)
    with open(REFERENCE) as f:
        kept = {key: v for key, v in json.load(f).items() if key.startswith("steps:")}
    with open(REFERENCE, "w") as f:
        json.dump({**got, **kept}, f)
    print(f"wrote {REFERENCE}: " + ", ".join(
        f"{c} {[len(l) for l in got[c]['levels']]}" for c in CASES))


if __name__ == "__main__":
    sys.path.insert(0, ROOT)
    main()

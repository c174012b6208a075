"""Trees stay the same: fixed-seed builds of several coreset classes on both
storages equal the recorded reference trees (tests/data/reference_trees.json,
written by bench/reference_tree.py) node by node, and a build on the task pool
equals the serial one. The same holds after every step of a build, two partial
builds (serial or on the task pool), a removal, new targets and an update of
dirty nodes."""
import json
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench"))
import reference_tree as ref  # noqa: E402

with open(ref.REFERENCE) as f:
    REFERENCE = json.load(f)


def assert_same_tree(got, want):
    assert [len(level) for level in got["levels"]] == [len(level) for level in want["levels"]]
    pairs = [(f"level {L} node {i}", a, b) for L, (la, lb) in enumerate(zip(got["levels"], want["levels"]))
             for i, (a, b) in enumerate(zip(la, lb))]
    pairs.append(("buffer", got["buffer"], want["buffer"]))
    for where, a, b in pairs:
        assert (a is None) == (b is None), where
        if a is None:
            continue
        assert a["indexes"] == b["indexes"], where
        assert a["n_represents"] == b["n_represents"], where
        np.testing.assert_allclose(a["weights"], b["weights"], rtol=1e-12, err_msg=where)


@pytest.mark.parametrize("kind", ["sqlite", "hdf5"])
@pytest.mark.parametrize("case", list(ref.CASES))
def test_build_equals_the_reference_tree(tmp_path, case, kind):
    tree, dm = ref.build(case, kind, str(tmp_path / "serial"))
    serial = ref.dump(tree)
    dm.close()
    assert_same_tree(serial, REFERENCE[case])
    pooled, dm = ref.build(case, kind, str(tmp_path / "pool"), n_jobs=4)
    assert_same_tree(ref.dump(pooled), serial)
    dm.close()


@pytest.mark.parametrize("kind", ["sqlite", "hdf5"])
@pytest.mark.parametrize("case", ref.STEP_CASES)
@pytest.mark.parametrize("n_jobs", [None, 4])
def test_steps_equal_the_reference_trees(tmp_path, case, kind, n_jobs):
    want = REFERENCE[ref.steps_key(case, kind)]
    got = ref.run_steps(case, kind, str(tmp_path), n_jobs=n_jobs)
    assert len(got) == len(want) == len(ref.STEPS)
    for step, g, w in zip(ref.STEPS, got, want):
        try:
            assert_same_tree(g, w)
        except AssertionError as e:
            raise AssertionError(f"after {step}: {e}") from None

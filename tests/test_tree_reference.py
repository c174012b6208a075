"""Trees stay the same: fixed-seed builds of several coreset classes on both
storages equal the recorded reference trees (tests/data/reference_trees.json,
written by bench/reference_tree.py) node by node, and a build on the task pool
equals the serial one. The same holds after every step of a build, two partial
builds (serial or on the task pool), a removal, new targets and an update of
dirty nodes."""
import json
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench"))
import reference_tree as ref  # noqa: E402

with open(ref.REFERENCE) as f:
    REFERENCE = json.load(f)


def assert_same_tree(got, want, rtol=1e-12):
    difference = ref.tree_difference(got, want, rtol)
    assert difference is None, difference


@pytest.mark.parametrize("kind", ["sqlite", "hdf5"])
@pytest.mark.parametrize("case", list(ref.CASES))
def test_build_equals_the_reference_tree(tmp_path, case, kind):
    tree, dm = ref.build(case, kind, str(tmp_path / "serial"))
    serial = ref.dump(tree)
    dm.close()
    assert_same_tree(serial, REFERENCE[case], ref.weight_rtol(case))
    pooled, dm = ref.build(case, kind, str(tmp_path / "pool"), n_jobs=4)
    assert_same_tree(ref.dump(pooled), serial)
    dm.close()


CHILD = """
import json, sys, tempfile
sys.path.insert(0, sys.argv[1])
import reference_tree as ref
with tempfile.TemporaryDirectory() as d:
    tree, dm = ref.build(sys.argv[2], "hdf5", d)
    print(json.dumps(ref.dump(tree)))
    dm.close()
"""


@pytest.mark.parametrize("case", ["DTR"])
def test_build_does_not_depend_on_the_blas_kernels(tmp_path, case):
    # OpenBLAS picks its kernels by CPU; forcing two kernel sets that any
    # x86-64 CPU of the last decade runs shows what another CPU would compute
    # (without OpenBLAS the setting is ignored and both runs agree trivially):
    # the same rows sampled, weights within the precision of their computation.
    import subprocess
    bench = os.path.dirname(os.path.abspath(ref.__file__))
    trees = []
    for kernels in ("Haswell", "Sandybridge"):
        env = dict(os.environ, OPENBLAS_CORETYPE=kernels)
        out = subprocess.run([sys.executable, "-c", CHILD, bench, case], cwd=tmp_path, env=env,
                             capture_output=True, text=True, timeout=600)
        assert out.returncode == 0, out.stderr[-3000:]
        trees.append(json.loads(out.stdout.strip().splitlines()[-1]))
    assert_same_tree(trees[0], trees[1], ref.weight_rtol(case))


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

"""A build split by `chunk_by` without a chunk size makes one leaf per group
of rows, in group order, with no buffer left; a partial build adds one leaf
per new group. Run as a user would: a fresh interpreter in a fresh directory,
on both storages."""
import json
import os
import subprocess
import sys

import pytest

import velmora

# The folder of the velmora package the suite runs (installed or built in place).
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(velmora.__file__)))

SCRIPT = """
import json, warnings
warnings.simplefilter("ignore")
import numpy as np, pandas as pd
from velmora.services import CoresetTreeServiceDTC
rng = np.random.default_rng(0)
sizes = [300, 500, 200, 400]
df = pd.DataFrame(rng.normal(size=(1400, 3)), columns=list("abc"))
df["g"] = np.repeat(np.arange(4), sizes)
df["h"] = 7
df["label"] = (df.a > 0).astype(int)
s = CoresetTreeServiceDTC(optimized_for="training", data_params={"target": {"name": "label"}})
s.build_from_df(df, chunk_by=CHUNK_BY, verbose=0)
def leaves():
    t = s.tree
    return [int(n.n_represents_total) for n in t.tree[0]], t.get_buffer_size(), t.buffer_node is None
out = {"build": leaves()}
more = df.iloc[:500].copy()
more["g"] = np.repeat([8, 9], [100, 400])
s.partial_build_from_df(more, chunk_by=CHUNK_BY, verbose=0)
out["partial"] = leaves()
print("RESULT " + json.dumps(out))
"""


@pytest.mark.parametrize("storage", ["hdf5", "sqlite"])
@pytest.mark.parametrize("chunk_by", ['"g"', '["g", "h"]'])
def test_chunk_by_without_chunk_size_gives_one_leaf_per_group(tmp_path, storage, chunk_by):
    env = dict(os.environ, VELMORA_DEFAULT_DATA_MANAGER=storage, PYTHONPATH=PACKAGE_ROOT, OMP_NUM_THREADS="2")
    proc = subprocess.run([sys.executable, "-c", SCRIPT.replace("CHUNK_BY", chunk_by)], capture_output=True,
                          text=True, cwd=tmp_path, env=env, timeout=600)
    assert proc.returncode == 0, proc.stderr[-4000:]
    out = json.loads([ln for ln in proc.stdout.splitlines() if ln.startswith("RESULT ")][-1][7:])
    assert out["build"] == [[300, 500, 200, 400], 0, True]
    assert out["partial"] == [[300, 500, 200, 400, 100, 400], 0, True]

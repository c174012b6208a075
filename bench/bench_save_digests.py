"""Cost of the file digests of a save: a 1 000 000-row tree service saved with
its SHA-256 digests (the default) against the same save without them (the
digest step replaced by an empty record), the two sides interleaved; and the
digest check that `load` runs before it opens any file, against the whole
load. Two trees: one that stores the coreset rows of every chunk (the
default), and one that also keeps every row for validation
(`chunk_sample_ratio=1.0`, a storage file holding all rows).

    PYTHONPATH=. python bench/bench_save_digests.py [n_rows] [repeats]
"""
import os
import pathlib
import shutil
import sys
import tempfile
import time
import warnings

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from service_minimal import MinimalTreeService  # noqa: E402

from fair import interleaved  # noqa: E402
from velmora.services import _bristane  # noqa: E402

N = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
REPEATS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
D = 20


def measure(X, y, work, ratio):
    s = MinimalTreeService(optimized_for="training", chunk_size=50_000, coreset_size=2_000,
                           working_directory=work, n_instances=N, chunk_sample_ratio=ratio)
    s.build(X, y, verbose=0, n_jobs=1)
    saves = pathlib.Path(work) / "saves"
    with_digests = _bristane._file_digests

    def save_with():
        s.save(saves, name="with", override=True)

    def save_without():
        _bristane._file_digests = lambda d: {}
        try:
            s.save(saves, name="without", override=True)
        finally:
            _bristane._file_digests = with_digests

    t_with, t_without, ratio_best, med = interleaved(save_with, save_without, REPEATS)
    d = saves / "with"
    size = sum(p.stat().st_size for p in d.rglob("*") if p.is_file())
    t = time.perf_counter()
    with_digests(d)
    t_digest = time.perf_counter() - t
    t = time.perf_counter()
    loaded = MinimalTreeService.load(saves, name="with")
    t_load = time.perf_counter() - t
    del loaded, s
    print(f"chunk_sample_ratio {ratio}: rows {N} x {D}, saved directory {size / 2**20:.1f} MiB, "
          f"load average {os.getloadavg()[0]:.1f}")
    print(f"  save with digests     {t_with:8.3f} s")
    print(f"  save without digests  {t_without:8.3f} s   cost {t_with - t_without:+.3f} s "
          f"({100 * (ratio_best - 1):+.1f} %, median ratio {med:.3f})")
    print(f"  digest pass alone     {t_digest:8.3f} s   ({size / 2**20 / t_digest:.0f} MiB/s)")
    print(f"  load (checks digests) {t_load:8.3f} s")


def main():
    warnings.simplefilter("ignore")
    rng = np.random.default_rng(0)
    X = rng.normal(size=(N, D))
    y = (X[:, 0] + 0.5 * X[:, 1] > 0).astype(np.int64)
    for ratio in (None, 1.0):
        work = tempfile.mkdtemp(prefix="bench_digests_")
        try:
            measure(X, y, work, ratio)
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

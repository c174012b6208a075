"""Service overhead and saving, against fair references, two sides interleaved.

1. Build a tree service from N x 20 arrays against building the bare tree from
   the same arrays (the same data manager intake and tree, without the
   service's pipeline); and build from the same rows as CSV files against the
   time pandas alone takes to read them.
2. Save and load a built service: times, and the saved directory's size
   against the storage file's size.

    PYTHONPATH=. python bench/bench_service.py [n_rows] [repeats]
"""
import os
import pathlib
import shutil
import statistics
import sys
import tempfile
import time
import warnings

import numpy as np
import pandas as pd

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from service_minimal import MinimalTreeService  # noqa: E402

from velmora.core.coreset.fenwarro import CoresetLG  # noqa: E402
from velmora.core.tree.tree import CoresetTree  # noqa: E402
from velmora.data import DataManagerHDF5  # noqa: E402
from velmora.services.common import CoresetParamsLG  # noqa: E402

N = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
REPEATS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
D = 20
CHUNK = 50_000
CORESET = 2_000


def data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(N, D))
    y = (X[:, 0] + 0.5 * X[:, 1] > 0).astype(np.int64)
    return X, y


def service_build(X, y, work):
    s = MinimalTreeService(optimized_for="training", chunk_size=CHUNK, coreset_size=CORESET,
                           working_directory=work, n_instances=N)
    t = time.perf_counter()
    s.build(X, y, verbose=0, n_jobs=1)
    return time.perf_counter() - t, s


def bare_build(X, y, work):
    dm = DataManagerHDF5(working_directory=work)
    dm.data_params.is_classification = True
    dm.n_jobs, dm.verbose = 1, 0
    t = time.perf_counter()
    dm.init_from_dataset(None, X, y)
    dm.set_cat_encoding_method(True)
    stream = map(dm.preprocess_dataset, [(None, X, y, None)])
    tree = CoresetTree(chunk_size=CHUNK, coreset_size=CORESET, coreset_cls=CoresetLG,
                       coreset_params=CoresetParamsLG().to_dict(), data_manager=dm, leaf_factor=2,
                       num_cores=1, optimized_for="training")
    tree.build(stream)
    took = time.perf_counter() - t
    dm.close()
    return took


def dir_size(p):
    return sum(f.stat().st_size for f in pathlib.Path(p).rglob("*") if f.is_file())


def main():
    warnings.simplefilter("ignore")
    X, y = data()
    root = pathlib.Path(tempfile.mkdtemp(prefix="velmora_bench_"))
    try:
        svc, bare = [], []
        for r in range(REPEATS):
            work = root / f"a{r}"
            work.mkdir()
            took, s = service_build(X, y, work)
            svc.append(took)
            s._cleanup()
            work_b = root / f"b{r}"
            work_b.mkdir()
            bare.append(bare_build(X, y, work_b))
        ms, mb = statistics.median(svc), statistics.median(bare)
        print(f"arrays {N} x {D}: service build {ms:.2f} s, bare tree build {mb:.2f} s, ratio {ms / mb:.3f} "
              f"(both builds n_jobs=1)")

        files = root / "csv"
        files.mkdir()
        tfiles = root / "csv_y"
        tfiles.mkdir()
        cols = [f"f{j}" for j in range(D)]
        parts = 4
        for i in range(parts):
            part = slice(i * N // parts, (i + 1) * N // parts)
            pd.DataFrame(X[part], columns=cols).to_csv(files / f"{i}.csv", index=False)
            pd.DataFrame({"label": y[part]}).to_csv(tfiles / f"{i}.csv", index=False)
        read, fbuild = [], []
        for r in range(REPEATS):
            t = time.perf_counter()
            for i in range(parts):
                pd.read_csv(files / f"{i}.csv")
                pd.read_csv(tfiles / f"{i}.csv")
            read.append(time.perf_counter() - t)
            work = root / f"f{r}"
            work.mkdir()
            s = MinimalTreeService(optimized_for="training", chunk_size=CHUNK, coreset_size=CORESET,
                                   working_directory=work, n_instances=N)
            t = time.perf_counter()
            s.build_from_file(files, tfiles, verbose=0, n_jobs=1)
            fbuild.append(time.perf_counter() - t)
            s._cleanup()
        mr, mf = statistics.median(read), statistics.median(fbuild)
        print(f"csv {N} rows in {parts} files: service build {mf:.2f} s, pandas read alone {mr:.2f} s, "
              f"ratio {mf / mr:.2f}; build minus read against the array service build: {(mf - mr) / ms:.2f} "
              f"(builds n_jobs=1)")

        work = root / "s"
        work.mkdir()
        _, s = service_build(X, y, work)
        s.fit()
        saves, loads = [], []
        for r in range(REPEATS):
            t = time.perf_counter()
            d = s.save(root / "saves", name=f"svc{r}", override=True)
            saves.append(time.perf_counter() - t)
            t = time.perf_counter()
            loaded = MinimalTreeService.load(root / "saves", name=f"svc{r}", working_directory=work)
            loads.append(time.perf_counter() - t)
            loaded._cleanup()
        storage = pathlib.Path(str(s.data_manager.schema.db_file))
        print(f"save {statistics.median(saves):.3f} s, load {statistics.median(loads):.3f} s; "
              f"saved directory {dir_size(d) / 1e6:.1f} MB, storage file {storage.stat().st_size / 1e6:.1f} MB, "
              f"ratio {dir_size(d) / storage.stat().st_size:.3f}")
        s._cleanup()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()

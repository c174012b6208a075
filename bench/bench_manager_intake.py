"""Array intake: 1 000 000 x 30 rows with 5 categorical columns in 10 batches,
through `DataManagerBase.init_from_dataset` (first batch) and the lazy
preprocessing of every batch (`preprocess_dataset`), against pandas doing the
same encoding (`factorize` per categorical column, every column to float64).

Two layouts: an object matrix whose categorical columns hold texts, and a
float matrix whose 5 declared categorical columns hold integer values.
Batches are generated outside the timed region. Prints rows per second,
the time ratio ours / pandas (target: at most 1.5) and the peak traced
memory of each side (a separate pass under tracemalloc)."""
import time
import tracemalloc
import warnings

import numpy as np
import pandas as pd

from velmora.data.manager import DataManagerMem

N_ROWS = 1_000_000
N_COLS = 30
N_BATCHES = 10
CAT_COLS = [2, 8, 14, 20, 26]
NUM_COLS = [j for j in range(N_COLS) if j not in CAT_COLS]


def make_batch(layout, b):
    rng = np.random.default_rng(b)
    n = N_ROWS // N_BATCHES
    values = rng.normal(size=(n, N_COLS))
    codes = rng.integers(0, 50, size=(n, len(CAT_COLS)))
    if layout == "numeric":
        values[:, CAT_COLS] = codes
        return values
    X = np.empty((n, N_COLS), dtype=object)
    X[:, NUM_COLS] = values[:, NUM_COLS]
    words = np.array([f"cat_{i}" for i in range(50)], dtype=object)
    X[:, CAT_COLS] = words[codes]
    return X


def ours(layout, batches):
    dm = DataManagerMem()
    if layout == "numeric":
        dm.data_params.categorical_features = list(CAT_COLS)
    out = []
    elapsed = 0.0
    for b, X in enumerate(batches()):
        t = time.perf_counter()
        if b == 0:
            dm.init_from_dataset(None, X)
        out.append(dm.preprocess_dataset((None, X, None, None)).X.shape[0])
        elapsed += time.perf_counter() - t
    assert sum(out) == N_ROWS
    return elapsed


def reference(layout, batches):
    out = []
    elapsed = 0.0
    for X in batches():
        t = time.perf_counter()
        df = pd.DataFrame(X)
        for j in CAT_COLS:
            codes, _ = pd.factorize(df[j])
            df[j] = codes
        matrix = df.astype(float).to_numpy()
        ind = np.arange(len(matrix))
        out.append(len(ind))
        elapsed += time.perf_counter() - t
    assert sum(out) == N_ROWS
    return elapsed


def peak(fn, layout):
    # Only the first batch is held at a time, so the peak covers one batch and
    # what the intake keeps alive.
    tracemalloc.start()
    fn(layout, lambda: (make_batch(layout, b) for b in range(2)))
    _, top = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return top


def main():
    warnings.simplefilter("ignore")
    for layout in ("object", "numeric"):
        batches = lambda: (make_batch(layout, b) for b in range(N_BATCHES))
        t_ours = min(ours(layout, batches) for _ in range(2))
        t_ref = min(reference(layout, batches) for _ in range(2))
        m_ours = peak(ours_two, layout)
        m_ref = peak(reference_two, layout)
        print(f"{layout:8s} ours {N_ROWS / t_ours:12,.0f} rows/s ({t_ours:.3f} s)   "
              f"pandas {N_ROWS / t_ref:12,.0f} rows/s ({t_ref:.3f} s)   "
              f"ratio ours/pandas {t_ours / t_ref:.2f} (target <= 1.5)")
        print(f"{'':8s} peak traced memory over two batches: ours {m_ours / 2**20:.0f} MiB, "
              f"pandas {m_ref / 2**20:.0f} MiB")


def ours_two(layout, batches):
    dm = DataManagerMem()
    if layout == "numeric":
        dm.data_params.categorical_features = list(CAT_COLS)
    for b, X in enumerate(batches()):
        if b == 0:
            dm.init_from_dataset(None, X)
        dm.preprocess_dataset((None, X, None, None))


def reference_two(layout, batches):
    for X in batches():
        df = pd.DataFrame(X)
        for j in CAT_COLS:
            df[j] = pd.factorize(df[j])[0]
        df.astype(float).to_numpy()


if __name__ == "__main__":
    main()

"""SQLite data manager: writes through the writer thread and reads by index.

Saves 1 000 000 rows x 30 features as 100 nodes through
`save_selected_samples_async` (then `commit`), and reads 100 000 random
indexes with `get_by_index`, against plain `sqlite3` in the same run:
`executemany` inserts of the same rows (one transaction per node) and
`IN (...)` reads of the same indexes turned into the same arrays (index,
features, target), checked equal. Reads are timed interleaved, best of 5.
Prints rows per second and the ratios (ours / plain; targets: writes at most
1.5, reads at most 1.0).

    PYTHONPATH=. python bench/bench_sql.py [n_rows]
"""

import sqlite3
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import fair  # noqa: E402

from velmora.data.common import Dataset, DMSchemaSqlite
from velmora.data.sql import DataManagerSqlite

N_ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
N_FEATURES = 30
N_NODES = 100
N_READ = min(100_000, N_ROWS // 10)


def make_data():
    rng = np.random.default_rng(0)
    X = rng.random((N_ROWS, N_FEATURES))
    y = rng.integers(0, 2, N_ROWS)
    ind = np.arange(N_ROWS, dtype=np.int64)
    read_idx = rng.choice(N_ROWS, N_READ, replace=False)
    return ind, X, y, read_idx


def nodes():
    bounds = np.linspace(0, N_ROWS, N_NODES + 1).astype(int)
    return [slice(a, b) for a, b in zip(bounds[:-1], bounds[1:])]


def run_ours(workdir, ind, X, y, read_idx):
    schema = DMSchemaSqlite(working_directory=str(workdir), db_file=str(workdir / "ours.db"))
    dm = DataManagerSqlite(schema, working_directory=str(workdir))
    first = nodes()[0]
    dm.init_from_dataset(ind[first], X[first], y[first], None)

    t0 = time.perf_counter()
    for node_id, sl in enumerate(nodes()):
        dm.save_selected_samples_async(Dataset(ind[sl], X[sl], y[sl]), None, node_id=node_id)
    dm.commit()
    t_write = time.perf_counter() - t0

    got = dm.get_by_index(read_idx)
    assert len(got.ind) == N_READ and got.X.shape == (N_READ, N_FEATURES)
    return t_write, dm, lambda: dm.get_by_index(read_idx)


def run_plain(workdir, ind, X, y, read_idx):
    con = sqlite3.connect(str(workdir / "plain.db"))
    con.execute("PRAGMA journal_mode=WAL;")
    cols = ['"index_column" INTEGER'] + [f'"f{i}" REAL' for i in range(N_FEATURES)]
    cols.append('"y" INTEGER')
    con.execute(f'CREATE TABLE t ({", ".join(cols)}, PRIMARY KEY ("index_column"))')
    stmt = f'INSERT INTO t VALUES ({", ".join("?" * (N_FEATURES + 2))})'

    t0 = time.perf_counter()
    for sl in nodes():
        rows = list(zip(ind[sl].tolist(), *X[sl].T.tolist(), y[sl].tolist()))
        con.executemany(stmt, rows)
        con.commit()
    t_write = time.perf_counter() - t0

    limit = con.getlimit(sqlite3.SQLITE_LIMIT_VARIABLE_NUMBER)

    def read():
        fetched = []
        for part in np.array_split(read_idx, len(read_idx) // limit + 1):
            sql = f'SELECT * FROM t WHERE "index_column" IN ({",".join("?" * len(part))})'
            fetched.extend(con.execute(sql, part.tolist()).fetchall())
        a = np.array(fetched, dtype=np.float64)
        return a[:, 0].astype(np.int64), a[:, 1:-1], a[:, -1].astype(np.int64)

    return t_write, con, read


def main():
    ind, X, y, read_idx = make_data()
    with tempfile.TemporaryDirectory() as tmp:
        workdir = Path(tmp)
        p_write, con, p_read_fn = run_plain(workdir, ind, X, y, read_idx)
        o_write, dm, o_read_fn = run_ours(workdir, ind, X, y, read_idx)
        got, (r_ind, r_X, r_y) = o_read_fn(), p_read_fn()
        a, b = np.argsort(got.ind), np.argsort(r_ind)
        same = (np.array_equal(got.ind[a], r_ind[b]) and np.array_equal(got.X[a], r_X[b])
                and np.array_equal(np.asarray(got.y)[a], r_y[b]))
        o_read, p_read, ratio_read, median_read = fair.interleaved(o_read_fn, p_read_fn, 5)
        dm.close()
        con.close()
    print(f"rows: {N_ROWS} x {N_FEATURES} in {N_NODES} nodes; reads: {N_READ} random indexes")
    print(f"write  plain sqlite3 : {N_ROWS / p_write:12,.0f} rows/s ({p_write:.2f} s)")
    print(f"write  DataManagerSqlite: {N_ROWS / o_write:9,.0f} rows/s ({o_write:.2f} s)")
    print(f"read   plain sqlite3 : {N_READ / p_read:12,.0f} rows/s ({p_read:.3f} s)")
    print(f"read   DataManagerSqlite: {N_READ / o_read:9,.0f} rows/s ({o_read:.3f} s)  (equal output: {same})")
    print(f"ratio write (ours / plain): {o_write / p_write:.2f}  (target <= 1.5)")
    print(f"ratio read  (ours / plain): {ratio_read:.2f} (median {median_read:.2f})  (target <= 1.0)")


if __name__ == "__main__":
    main()

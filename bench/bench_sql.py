"""SQLite data manager: writes through the writer thread and reads by index.

Saves 1 000 000 rows x 30 features as 100 nodes through
`save_selected_samples_async` (then `commit`), and reads 100 000 random
indexes with `get_by_index`, against plain `sqlite3` in the same run:
`executemany` inserts of the same rows (one transaction per node) and
`IN (...)` reads of the same indexes. Prints rows per second and the ratios
(ours / plain; target: at most 1.5).

    PYTHONPATH=. python bench/bench_sql.py [n_rows]
"""

import sqlite3
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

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

    t0 = time.perf_counter()
    got = dm.get_by_index(read_idx)
    t_read = time.perf_counter() - t0
    assert len(got.ind) == N_READ and got.X.shape == (N_READ, N_FEATURES)
    dm.close()
    return t_write, t_read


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
    t0 = time.perf_counter()
    fetched = []
    for part in np.array_split(read_idx, len(read_idx) // limit + 1):
        sql = f'SELECT * FROM t WHERE "index_column" IN ({",".join("?" * len(part))})'
        fetched.extend(con.execute(sql, part.tolist()).fetchall())
    t_read = time.perf_counter() - t0
    assert len(fetched) == N_READ
    con.close()
    return t_write, t_read


def main():
    ind, X, y, read_idx = make_data()
    with tempfile.TemporaryDirectory() as tmp:
        workdir = Path(tmp)
        p_write, p_read = run_plain(workdir, ind, X, y, read_idx)
        o_write, o_read = run_ours(workdir, ind, X, y, read_idx)
    print(f"rows: {N_ROWS} x {N_FEATURES} in {N_NODES} nodes; reads: {N_READ} random indexes")
    print(f"write  plain sqlite3 : {N_ROWS / p_write:12,.0f} rows/s ({p_write:.2f} s)")
    print(f"write  DataManagerSqlite: {N_ROWS / o_write:9,.0f} rows/s ({o_write:.2f} s)")
    print(f"read   plain sqlite3 : {N_READ / p_read:12,.0f} rows/s ({p_read:.3f} s)")
    print(f"read   DataManagerSqlite: {N_READ / o_read:9,.0f} rows/s ({o_read:.3f} s)")
    print(f"ratio write (ours / plain): {o_write / p_write:.2f}  (target <= 1.5)")
    print(f"ratio read  (ours / plain): {o_read / p_read:.2f}  (target <= 1.5)")


if __name__ == "__main__":
    main()

"""End to end through a minimal tree service on the real tree and the real
storage back ends (chosen through the configuration key
"default_data_manager"): builds from arrays, frames and a folder of CSV files
with a target file, fit on the level-0 coreset, predict, save, load in a new
process, predict again, and a partial build on the loaded service."""
import json
import os
import pathlib
import subprocess
import sys
import types

import numpy as np
import pandas as pd
import pytest

HERE = pathlib.Path(__file__).parent
sys.path.insert(0, str(HERE))
from service_minimal import MinimalTreeService  # noqa: E402

ROOT = HERE.parent


@pytest.fixture(params=["sqlite", "hdf5"])
def backend(request, tmp_path, monkeypatch):
    monkeypatch.setenv("VELMORA_DEFAULT_DATA_MANAGER", request.param)
    monkeypatch.chdir(tmp_path)
    return request.param


def table(n=1200, seed=0):
    rng = np.random.default_rng(seed)
    a, b = rng.normal(size=n), rng.normal(size=n)
    color = np.array(["red", "green", "blue"])[rng.integers(0, 3, n)]
    label = ((a + (color == "red") - 0.3 * b) > 0.3).astype(int)
    return pd.DataFrame({"a": a, "b": b, "color": color}), pd.Series(label, name="label")


def build_arrays(s, X, y):
    s.build(X[["a", "b"]].to_numpy(), y.to_numpy(), verbose=0)


def build_frames(s, X, y):
    s.build_from_df([X.iloc[:600], X.iloc[600:]], [y.iloc[:600], y.iloc[600:]], verbose=0)


def build_files(s, X, y):
    for side in ("x", "y"):
        pathlib.Path(side).mkdir()
    for i in range(3):
        part = slice(i * 400, (i + 1) * 400)
        X.iloc[part].to_csv(f"x/{i}.csv", index=False)
        y.iloc[part].to_frame().to_csv(f"y/{i}.csv", index=False)
    s.build_from_file("x", "y", verbose=0)


LOAD_AND_PREDICT = """
import json, sys
import numpy as np, pandas as pd
sys.path.insert(0, {tests!r})
from service_minimal import MinimalTreeService
s = MinimalTreeService.load({saves!r})
X = pd.read_pickle({rows!r})
if {arrays!r}:
    X = X[["a", "b"]].to_numpy()
print(json.dumps({{"pred": s.predict(X).tolist(), "db": type(s.data_manager).__name__,
                  "levels": [len(l) for l in s.tree.tree]}}))
"""


@pytest.mark.parametrize("road", [build_arrays, build_frames, build_files], ids=["arrays", "frames", "files"])
def test_build_fit_save_load_predict(backend, road, tmp_path):
    X, y = table()
    s = MinimalTreeService(optimized_for="training", chunk_size=200, coreset_size=60)
    road(s, X, y)
    assert type(s.data_manager).__name__ == {"sqlite": "DataManagerSqlite", "hdf5": "DataManagerHDF5"}[backend]
    tree = s.tree
    assert len(tree.tree[0]) == 6 and tree.buffer_node is None

    coreset = s.get_coreset(level=0)
    assert len(coreset["ind"]) < 1200 and np.isclose(coreset["w"].sum(), 1200, rtol=0.35)
    model = s.fit(level=0)
    arrays = road is build_arrays
    rows = X[["a", "b"]].to_numpy() if arrays else X
    pred = s.predict(rows)
    assert model is s.model and (pred == y.to_numpy()).mean() > 0.8

    saves = tmp_path / "saves"
    s.save(saves)
    X.to_pickle(tmp_path / "rows.pkl")
    code = LOAD_AND_PREDICT.format(tests=str(HERE), saves=str(saves), rows=str(tmp_path / "rows.pkl"), arrays=arrays)
    import velmora

    # the package this process imported, not an unbuilt checkout
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(velmora.__file__).resolve().parents[1]))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, cwd=tmp_path,
                         timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]
    got = json.loads(out.stdout.strip().splitlines()[-1])
    assert got["pred"] == pred.tolist() and got["levels"] == [len(level) for level in tree.tree]
    assert got["db"] == type(s.data_manager).__name__

    # A loaded service goes on with partial builds on its own copy of the storage.
    loaded = MinimalTreeService.load(saves)
    more_X, more_y = table(300, seed=1)
    if arrays:
        loaded.partial_build(more_X[["a", "b"]].to_numpy(), more_y.to_numpy(), verbose=0)
    else:
        loaded.partial_build_from_df(more_X, more_y, verbose=0)
    assert len(loaded.tree.tree[0]) == 7 and loaded.tree.buffer_node is not None
    ind = loaded.data_manager.get_by_index(np.arange(2000)).ind
    # index values go on after the saved ones; the buffer keeps the last rows
    assert ind.max() == 1499 and set(range(1400, 1500)) <= set(ind.tolist())
    assert len(set(ind.tolist())) == len(ind)
    assert loaded._cache_dir != s._cache_dir
    loaded.fit()
    assert len(s.data_manager.get_by_index(np.arange(2000)).ind) <= 1200  # the original storage is untouched


def test_tensors_and_tensorflow_stand_in(backend, monkeypatch):
    # tensorflow_datasets is not installed here: a stand-in module of the same
    # interface gives the frame of a (dataset, information) pair.
    X, y = table(800)
    rows = np.column_stack([X[["a", "b"]].to_numpy(), y.to_numpy()])
    stand_in = types.ModuleType("tensorflow_datasets")
    stand_in.as_dataframe = lambda ds, info: pd.DataFrame(ds, columns=info["columns"])
    monkeypatch.setitem(sys.modules, "tensorflow_datasets", stand_in)
    from velmora.data.common import TargetField
    s = MinimalTreeService(optimized_for="training", chunk_size=200, data_params={"target": TargetField("label")})
    s.build_from_tensorflow_dataset((rows, {"columns": ["a", "b", "label"]}), verbose=0)
    assert len(s.tree.tree[0]) == 4
    s.partial_build_from_tensorflow_dataset((rows[:200], {"columns": ["a", "b", "label"]}), verbose=0)
    assert len(s.tree.tree[0]) == 5
    t = MinimalTreeService(optimized_for="training", chunk_size=200, data_params={"target": TargetField(2)})
    t.build_from_tensor(rows, verbose=0)
    t.partial_build_from_tensor(rows[:200], verbose=0)
    assert len(t.tree.tree[0]) == 5
    assert (t.fit() is t.model) and t.predict(pd.DataFrame(rows[:, :2])).shape == (800,)


def test_two_trees_retrieval_validation_updates_and_reload(backend, tmp_path):
    X, y = table(1000)
    s = MinimalTreeService(optimized_for=["training", "cleaning"], chunk_size=200, coreset_size=40,
                           chunk_sample_ratio=0.1)
    s.build_from_df(X, y, verbose=0)
    assert set(s.trees) == {"training", "cleaning"}
    leaves = s.trees["training"].tree[0]
    assert all(len(n.random_sample_indexes) == 20 for n in leaves)
    clean = s.get_cleaning_samples(size=5, class_size={"1": 3})
    assert len(clean["idx"]) >= 5 and list(clean["X"][0])[2] in {"red", "green", "blue"}
    scores = s.cross_validate()
    assert 2 <= len(scores) <= 5 and all(0.6 < v <= 1 for v in scores)
    best, frame, model = s.grid_search({"C": [0.1, 1.0]}, validation_method="hold-out validation")
    assert model is s.model and frame.shape == (2, 3)
    tuning = s.get_hyperparameter_tuning_data(preprocessing_stage="auto")
    assert tuning["X"].shape[0] == len(tuning["y"]) and len(list(tuning["splitter"])) == len(scores)

    d = s.save(tmp_path / "saves")
    t = MinimalTreeService.load(tmp_path / "saves")
    for level in range(len(s.tree.tree)):
        a, b = s.get_coreset(level=level), t.get_coreset(level=level)
        assert np.array_equal(np.sort(a["ind"]), np.sort(b["ind"])) and np.isclose(a["w"].sum(), b["w"].sum())
    assert np.array_equal(t.predict(X), s.predict(X))
    assert list(t.get_cleaning_samples(size=5)["idx"]) == list(s.get_cleaning_samples(size=5)["idx"])

    gone = int(s.get_coreset()["ind"][0])
    s.remove_samples([gone])  # every tree drops the row
    s.update_dirty()
    assert not s.is_dirty()
    for tree in s.trees.values():
        assert gone not in tree.get_coreset(level=0)["ind"].tolist()
    assert d.exists()

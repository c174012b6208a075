"""The service base: construction, cache directory and release, the build
pipelines, the saved service directory, the training frame, typed coreset
frames and the cleaning-sample argument checks."""
import copy
import json
import re
import sys
import types
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

from velmora.data.common import DataParams, TargetField
from velmora.services import _bristane
from velmora.services._bristane import CoresetServiceBase
from velmora.services.common import CoresetParams, CoresetParamsLG


class Config:
    def __init__(self, values):
        self.values = values

    def get_param_str(self, name, section=None, default_value=None):
        return self.values.get(name, default_value)


@pytest.fixture
def config(monkeypatch):
    values = {}
    monkeypatch.setattr(_bristane, "VelmoraConfiguration", lambda: Config(values))
    return values


@pytest.fixture
def wd(tmp_path, monkeypatch, config):
    monkeypatch.chdir(tmp_path)
    return tmp_path


class Service(CoresetServiceBase):
    """Keeps what the pipelines hand over and stores every row."""
    _is_supervised = True
    model_cls = LogisticRegression

    def _build_internal(self, datasets, **build_params):
        self.build_params = build_params
        self.got = []
        for d in datasets:
            self.got.append(d)
            self.data_manager.save_selected_samples(d, d.ind)
        self.data_manager.commit()

    def _get_coreset_internal(self, **params):
        self.request = params
        X = np.concatenate([d.X for d in self.got])
        y = np.concatenate([d.y for d in self.got])
        return {"X": X, "y": y, "w": np.ones(len(y))}


class Unsupervised(Service):
    _is_supervised = False


class Classifier(Service):
    _is_classification = True


def arrays(n=40, d=3, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    return X, (X[:, 0] > 0).astype(int)


# ---------------------------------------------------------------------------
# Construction, default manager, cache directory and release

def test_construction_defaults(wd):
    s, t = Service(), Service()
    assert s._cache_dir.parent == wd / ".velmora_cache" and s._cache_dir.is_dir()
    assert re.fullmatch(r"service_[0-9a-f]{8}", s._cache_dir.name)
    assert s._cache_dir != t._cache_dir and t._cache_dir.parent == s._cache_dir.parent
    assert isinstance(s.data_manager, _bristane.DefaultDataManager)
    assert str(s.data_manager.working_directory) == str(s._cache_dir)
    assert s.params == {"coreset_size": None, "coreset_params": None, "working_directory": str(wd)}
    assert type(s.coreset_params) is CoresetParams
    assert s.model is None and s.service_params is None and s.sample_all is None
    assert s.working_directory == str(wd) and not hasattr(s, "preprocessing_info")
    with pytest.raises(AttributeError):
        s.coreset_size = 3
    with pytest.raises(TypeError, match="positional"):
        Service(None)
    with pytest.raises(TypeError, match="abstract"):
        CoresetServiceBase()


@pytest.mark.parametrize("value, cls_name", [
    ("sqlite", "DataManagerSqlite"), ("hdf5", "DataManagerHDF5"),
    ("SQLite", "DataManagerHDF5"), ("memory", "DataManagerHDF5"), (None, "DataManagerHDF5")])
def test_default_data_manager(wd, config, value, cls_name):
    config["default_data_manager"] = value
    assert type(Service().data_manager).__name__ == cls_name


def test_given_manager_params_and_records(wd, storage_double_cls):
    dm = storage_double_cls()
    dm.data_params = DataParams(save_orig=True)
    s = Service(data_manager=dm, data_params={}, coreset_params={}, sample_all=(), coreset_size=0.5)
    assert s.data_manager is dm and dm.working_directory == str(s._cache_dir)
    assert dm.data_params.save_orig is True and dm.schema.save_orig is True  # {} changes nothing
    assert s.params["coreset_params"] is s.coreset_params and s.sample_all == []
    s = Service(data_params={"save_orig": True, "target": TargetField("t")},
                coreset_params=CoresetParamsLG(), sample_all=iter([1, 2]))
    assert s.data_manager.data_params.target.name == "t" and s.data_manager.schema.save_orig is True
    assert type(s.coreset_params) is CoresetParamsLG and s.sample_all == [1, 2]


# Construction refuses only ints and floats at or below zero; any other value
# is taken as given (the build that uses it checks it).
@pytest.mark.parametrize("size, ok", [
    (0, False), (-1, False), (0.0, False), (False, False),
    (10, True), (0.05, True), (True, True), ({"a": 1}, True), (None, True), (np.int64(3), True),
    (np.int64(0), True), ("x", True), ("10", True), ([10], True), (2**70, True)])
def test_coreset_size_check(wd, size, ok):
    if ok:
        assert Service(coreset_size=size).coreset_size is size
    else:
        with pytest.raises(ValueError, match=re.escape(
                f"Invalid `coreset_size` {size}. `coreset_size` must be an integer greater than 0 or None")):
            Service(coreset_size=size)


def test_release_removes_only_the_services_own_directory(wd, config):
    s = Service()
    own = s._cache_dir
    s._cleanup(remove_cache=False)
    assert own.exists()
    del s
    assert not own.exists()

    # A given or configured directory is never removed, whatever its name.
    lookalike = wd / "service_abcdefgh"
    lookalike.mkdir()
    s = Service(cache_dir=lookalike)
    assert s._cache_dir == lookalike
    s._cleanup()
    assert lookalike.exists()
    config["cache_dir"] = str(wd / "conf")
    s = Service()
    assert s._cache_dir == wd / "conf"
    s._cleanup()
    config.clear()

    # A copy does not own the original's directory.
    s = Service()
    c = copy.deepcopy(s)
    c._cleanup()
    assert s._cache_dir.exists()


def test_release_survives_close_and_removal_errors(wd, monkeypatch):
    s = Service()
    monkeypatch.setattr(s.data_manager, "close", lambda: 1 / 0)
    s._cleanup()
    assert not s._cache_dir.exists()
    s._cleanup()  # a second release raises nothing

    s = Service()
    monkeypatch.setattr(_bristane.shutil, "rmtree", lambda p: (_ for _ in ()).throw(OSError("busy")))
    with pytest.warns(UserWarning, match=r"Failed to remove cache .* \(busy\)"):
        s._cleanup()
    monkeypatch.undo()


def test_no_cache_dir_created_when_class_says_so(wd):
    class Lazy(Service):
        create_cache_dir = False

    s = Lazy(data_manager=None)
    assert not s._cache_dir.exists() and s._cache_dir.name.startswith("lazy_")
    s._cleanup()


# ---------------------------------------------------------------------------
# Numpy pipeline

def test_convert_build_params():
    X, y = arrays()
    assert Service._convert_build_params(X) == (None, X, None, None)
    three = list(Service._convert_build_params([X, X, X], [y, y]))
    assert len(three) == 3 and three[2][2] is None and three[0][0] is None


@pytest.mark.parametrize("dataset, message", [
    ((None, [[1.0]], None, None), "numpy arrays. Found array of type list"),
    ((None, pd.DataFrame({"a": [1.0]}), np.ones(1), None), "Found array of type DataFrame"),
    ((None, np.ones(4), np.ones(4), None), "Feature data must have shape"),
    ((None, np.ones((4, 2, 1)), np.ones(4), None), "Feature data must have shape"),
    ((None, np.ones((4, 2)), np.ones(3), None), "different number of samples"),
    ((None, np.ones((4, 2)), None, None), r"Missing target \(y\). Please provide target data.$"),
])
def test_array_dataset_errors(wd, dataset, message):
    with pytest.raises(ValueError, match=message):
        Service()._build(dataset)


def test_array_build_streams_and_checks_late_datasets(wd):
    X, y = arrays()
    s = Service()
    with pytest.raises(ValueError, match="Missing target"):
        s._build(s._convert_build_params([X, X, X], [y, y]))
    assert len(s.got) == 2  # the first two reached the hook before the third failed
    with pytest.raises(ValueError, match="No data was given"):
        Service()._build([])
    with pytest.raises(TypeError):
        Service()._build(None)

    u = Unsupervised()
    u._build((None, X, None, None))
    assert u.got[0].y is None and u.got[0].X.shape == X.shape


def test_array_build_targets_copies_and_init(wd, storage_double_cls, monkeypatch):
    X, y = arrays()
    s = Service(data_manager=storage_double_cls())
    seen = {}
    real_init = s.data_manager.init_from_dataset

    def init(*args):
        seen["init"] = args
        return real_init(*args)

    monkeypatch.setattr(s.data_manager, "init_from_dataset", init)
    y2 = np.column_stack([y, 1 - y, y])
    s._build((None, X, y2, None), copy=True)
    assert len(seen["init"]) == 3 and seen["init"][1] is not X and np.array_equal(seen["init"][1], X)
    assert np.array_equal(seen["init"][2], y)  # first column of a 2-D target
    seen.clear()
    s._build((None, X, y, None), partial=True)  # appends: no second initialisation
    assert "init" not in seen and s.build_params == {"partial": True, "chunk_by": None}
    s._build((None, X, y, None))
    assert seen["init"][1] is X


@pytest.mark.parametrize("seq_chunk, service_cb, build_cb, want", [
    (False, None, "a", "a"), (False, "s", "a", "a"), (False, "s", "", "s"), (False, None, None, None),
    (True, None, None, "seq_column"), (True, "s", None, ValueError), (True, None, "", ValueError)])
def test_chunk_by_resolution(wd, seq_chunk, service_cb, build_cb, want):
    s = Service(chunk_by=service_cb)
    if seq_chunk:
        s.data_manager.data_params.seq_column = {"name": "t", "chunk_by": True}
    if want is ValueError:
        with pytest.raises(ValueError, match="Both `chunk_by` and `seq_column.chunk_by`"):
            s._make_chunk_by_params(build_cb)
    else:
        assert s._make_chunk_by_params(build_cb) == want


# ---------------------------------------------------------------------------
# Data-frame, file and tensor pipelines

def frames(n=30, seed=0, target=True):
    X, y = arrays(n, seed=seed)
    df = pd.DataFrame(X, columns=["a", "b", "c"])
    return (df, pd.Series(y, name="t")) if target else df


def test_frames_with_targets(wd):
    (f1, t1), (f2, t2) = frames(), frames(seed=1)
    s = Service()
    s._build_from_df([f1, f2], [t1, t2], copy=True, chunk_size=5)
    assert len(s.got) == 2 and s.build_params == {"chunk_size": 5, "chunk_by": None}
    assert np.array_equal(s.got[1].y, t2.to_numpy())
    assert list(f1.columns) == ["a", "b", "c"]  # the caller's frames are not changed

    with pytest.raises(ValueError, match="feature data ended first"):
        Service()._build_from_df([f1], [t1, t2])
    s = Service()
    with pytest.raises(ValueError, match="target data ended first"):
        s._build_from_df([f1, f2], [t1])
    assert len(s.got) == 0 or len(s.got) == 1


@pytest.mark.parametrize("cls, datasets, targets, message", [
    (Service, frames(target=False), None, "Missing target"),  # no target named, none given
    (Unsupervised, np.ones((3, 2)), None, "pandas Series. Found array of type ndarray"),
])
def test_frame_errors(wd, cls, datasets, targets, message):
    with pytest.raises(ValueError, match=message):
        cls()._build_from_df(datasets, targets)


def test_frame_targets_from_data_params_and_none_targets(wd):
    f, t = frames()
    f = f.assign(t=t)
    s = Service(data_params={"target": TargetField("t")})
    s._build_from_df(f)
    assert np.array_equal(s.got[0].y, t.to_numpy()) and s.got[0].X.shape == (30, 3)
    with pytest.raises(ValueError, match="Missing target"):
        Service()._build_from_df([frames(target=False)], [None])
    u = Unsupervised()
    u._build_from_df([frames(target=False)], [None])
    assert u.got[0].y is None


def test_file_build_pairs_sorted_files(wd):
    (f1, t1), (f2, t2) = frames(10), frames(12, seed=1)
    (wd / "x").mkdir()
    (wd / "y").mkdir()
    for name, f, t in (("b.csv", f2, t2), ("a.csv", f1, t1)):
        f.to_csv(wd / "x" / name, index=False)
        t.to_frame().to_csv(wd / "y" / name, index=False)
    s = Service()
    s._build_from_file(wd / "x", wd / "y", n_jobs=1)
    assert [len(d.X) for d in s.got] == [10, 12]
    assert np.array_equal(s.got[0].y, t1.to_numpy()) and s.build_params["n_jobs"] == 1
    with pytest.raises(TypeError, match="Argument 'reader_kwargs' has incorrect type"):
        Service()._build_from_file(wd / "x", reader_kwargs=[])
    with pytest.raises(TypeError):
        Service()._build_from_file(wd / "x", wd / "y", target_datasets=None)
    u = Unsupervised()
    u._build_from_file(wd / "x" / "a.csv", reader_kwargs={"usecols": ["a", "b"]})
    assert u.got[0].X.shape == (10, 2)


def test_tensor_and_tensorflow_entry_points(wd, monkeypatch):
    X, y = arrays(20)
    table = np.column_stack([X, y])
    stand_in = types.ModuleType("tensorflow_datasets")
    stand_in.as_dataframe = lambda ds, info: pd.DataFrame(ds, columns=info["columns"])
    monkeypatch.setitem(sys.modules, "tensorflow_datasets", stand_in)
    info = {"columns": ["a", "b", "c", "label"]}
    calls = [
        ("_build_from_tensorflow_dataset", (table, info), False),
        ("_partial_build_from_tensorflow_dataset", (table, info), True),
        ("_build_from_tensor", table, None),
        ("_partial_build_from_tensor", table, True),
    ]
    for method, data, partial in calls:
        target = "label" if isinstance(data, tuple) else 3
        s = Service(data_params={"target": TargetField(target)})
        getattr(s, method)(data)
        assert s.build_params.get("partial") == partial
        assert np.array_equal(s.got[0].y, y) and s.got[0].X.shape == (20, 3)
    with pytest.raises(TypeError):
        Service(data_params={"target": TargetField(3)})._partial_build_from_tensor(table, partial=False)
    with pytest.raises(ValueError, match="Missing target"):
        Service()._build_from_tensor(table)
    monkeypatch.setitem(sys.modules, "tensorflow_datasets", None)
    with pytest.raises(ImportError):
        Service()._build_from_tensorflow_dataset((table, info))


def test_prepare_datasets_from_df_adds_target_column(wd):
    (f1, t1), (f2, t2) = frames(5), frames(5, seed=1)
    s = Service()
    out = s._prepare_datasets_from_df([f1, f2], [t1.to_frame(), t2])
    assert s.data_manager.data_params.target.name == "y"
    out = list(out)
    assert out[0] is f1 and np.array_equal(f1["y"], t1) and list(out[1].columns) == ["a", "b", "c", "y"]


# ---------------------------------------------------------------------------
# Saved service directory

@pytest.fixture(params=["hdf5", "sqlite"])
def built(request, wd, config):
    config["default_data_manager"] = request.param
    X, y = arrays()
    s = Service(coreset_size=10, coreset_params={"algorithm": "x"})
    s._build(s._convert_build_params(X, y))
    s._fit(model_params={})
    return s, X


class Clock:
    """Stands in for the module's datetime: every call a second later."""
    def __init__(self):
        import datetime as dt
        self.t = dt.datetime(2024, 1, 31, 23, 59, 5)
        self.step = dt.timedelta(seconds=1)

    def now(self, tz=None):
        self.t += self.step
        return self.t


def test_save_and_load_round_trip(built, wd, monkeypatch):
    s, X = built
    monkeypatch.setattr(_bristane, "datetime", Clock())
    out = wd / "saves"
    first = s._save(out)
    second = s._save(out, class_params={"extra": 1}, service_params={"note": "n"})
    assert first.name == "service_20240131_235906" and second.name == "service_20240131_235907"
    stored = json.loads((second / "service_params.json").read_text())
    assert list(stored)[:3] == ["data_manager_schema", "data_manager_cls", "class_params"]
    assert stored["note"] == "n" and stored["class_params"]["extra"] == 1
    assert stored["class_params"]["coreset_params"]["algorithm"] == "x"
    assert stored["data_manager_cls"] == type(s.data_manager).__name__
    assert (second / stored["data_manager_schema"]["db_file"]).is_file()

    (out / "service_20240131_235906").rename(out / "service")  # an override-style directory sorts below
    (out / "service1_20991231_000000").mkdir()                 # another save name
    (out / "service_20991231_000000").write_text("")          # a file, not a directory
    assert Service._resolve_load_dir(out) == second

    class Loaded(Service):
        def __init__(self, extra=None, **kw):
            super().__init__(**kw)

    t = Loaded._load(out, "service")
    assert t.model is not None and np.array_equal(t._predict(X), s._predict(X))
    assert t._cache_dir.parent == s._cache_dir.parent and t._cache_dir != s._cache_dir
    assert t._cache_dir.name.startswith("loaded_")
    assert type(t.coreset_params) is CoresetParams and t.coreset_params.algorithm == "x"
    assert set(t.service_params) == {"data_manager_schema", "data_manager_cls", "note"}
    got = t.data_manager.get_by_index(np.arange(40)).X
    assert np.allclose(np.sort(got, axis=0), np.sort(X, axis=0))
    # The loaded copy is the service's own: released with it.
    cache = t._cache_dir
    del t
    assert not cache.exists()


def test_save_override_and_model_less_service(wd, config):
    X, y = arrays()
    s = Service()
    s._build((None, X, y, None))
    d = s._save(wd, override=True)
    (d / "extra.txt").write_text("x")
    d2 = s._save(wd, override=True)
    assert d2 == d == wd / "service" and not (d / "extra.txt").exists()
    assert not (d / "model.pickle").exists()
    t = Service._load(wd)
    assert t.model is None and t.service_params["data_manager_cls"] == "DataManagerHDF5"

    # A loaded service saved again writes the keys its file held and updates them in place.
    t.service_params["kept"] = 5
    d3 = t._save(wd / "again", "other")
    assert json.loads((d3 / "service_params.json").read_text())["kept"] == 5
    assert "class_params" in t.service_params
    with pytest.raises(TypeError, match="class_params"):
        s._save(wd / "bad", service_params={"class_params": {}})


@pytest.mark.parametrize("name", ["../evil", "a/b", "/abs", "..", ".", "a\\b", "nul\0"])
def test_save_name_is_one_plain_component(wd, name):
    s = Service()
    with pytest.raises(ValueError, match="one plain path component"):
        s._save(wd, name, override=True)
    with pytest.raises(ValueError, match="one plain path component"):
        Service._resolve_load_dir(wd, name)
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        s._save(wd, 5)


def test_save_name_is_escaped_for_glob_and_regex(wd):
    for leaf in ("a[1]_20240101_000000", "a1_20240101_000000", "a.x_20240101_000000"):
        (wd / leaf).mkdir()
    assert Service._resolve_load_dir(wd, "a[1]").name == "a[1]_20240101_000000"
    assert Service._resolve_load_dir(wd, "a.").name == "a."  # no candidate: the plain path


def test_save_location_checks(wd, config, monkeypatch, storage_double_cls):
    s = Service(data_manager=storage_double_cls())
    (wd / "file").write_text("")
    with pytest.raises(AssertionError, match=re.escape(f"`dir_path` is not a directory ({wd / 'file'})")):
        s._save(wd / "file")
    s.params["working_directory"] = ""
    with pytest.raises(AssertionError, match="Cannot resolve `dir_path`"):
        s._save()
    config["dir_path"] = str(wd / "configured")
    assert s._save().parent == wd / "configured"
    clock = Clock()
    clock.step = clock.step * 0
    monkeypatch.setattr(_bristane, "datetime", clock)
    first = s._save(wd)
    second = s._save(wd)  # the same second: the next free name, sorting after the first
    assert second.name == first.name + "_001" and max(first, second) == second
    assert Service._resolve_load_dir(wd) == second


def test_load_with_given_manager_and_working_directory(built, wd, storage_double_cls, tmp_path_factory):
    s, X = built
    d = s._save(wd / "saves")
    dm = storage_double_cls()
    t = Service._load(wd / "saves", data_manager=dm)
    assert t.data_manager is dm and dm.calls == []
    other = tmp_path_factory.mktemp("elsewhere")
    t = Service._load(wd / "saves", working_directory=other)
    assert t._cache_dir.parent == other / ".velmora_cache"
    assert t.working_directory == str(wd)  # as saved
    with pytest.raises(FileNotFoundError):
        Service._load(wd / "nothing")


def test_load_restores_a_serialised_granularity(wd, storage_double_cls, monkeypatch):
    saved = {}

    class DM(storage_double_cls):
        @classmethod
        def load(cls, schema, *, working_directory=None, load_dir=None):
            saved["schema"] = schema
            return cls(schema, working_directory=working_directory)

    monkeypatch.setattr(_bristane, "resolve_manager_cls", lambda name: DM)
    ref = {"__velmora_function__": 1, "module": "numpy", "qualname": "floor"}
    d = wd / "service"
    d.mkdir()
    schema = DM().get_params()
    schema["data_params"]["seq_column"] = {"name": "t", "granularity": ref}
    schema["data_params_internal"]["seq_granularity_"] = ref
    (d / "service_params.json").write_text(json.dumps({
        "data_manager_schema": schema, "data_manager_cls": "DM",
        "class_params": {"coreset_size": None, "coreset_params": None, "working_directory": str(wd)},
        "file_digests": {}}))
    Service._load(wd)
    sch = saved["schema"]
    assert sch.data_params.seq_column["granularity"] is np.floor
    assert sch.data_params_internal.seq_granularity_ is np.floor


# ---------------------------------------------------------------------------
# Training frame

class Model:
    def __init__(self, class_weight=None):
        self.class_weight = class_weight
        self.calls = []

    def set_params(self, **kw):
        self.calls.append(("set_params", kw))
        return self

    def fit(self, X, y, sample_weight=None):
        self.calls.append(("fit", len(X), sample_weight is not None))


@pytest.mark.parametrize("model, model_params, record, extra, want", [
    (Model("balanced"), {}, None, {}, True),
    (Model(), {"class_weight": {0: 1}}, None, {}, True),
    (Model(), {}, CoresetParamsLG(class_weight={0: 2.0}), {}, False),
    (Model(), {}, None, {}, "absent"),
    (Model("balanced"), {}, None, {"inverse_class_weight": None}, "absent"),
    (Model("balanced"), {}, None, {"inverse_class_weight": "empty"}, True),
    (Model(), {}, None, {"inverse_class_weight": 7}, 7),
])
def test_class_weight_step(wd, model, model_params, record, extra, want):
    X, y = arrays()
    s = Classifier()
    s._build((None, X, y, None))
    s._fit(model, model_params, record, **extra)
    if want == "absent":
        assert "inverse_class_weight" not in s.request
    else:
        assert s.request["inverse_class_weight"] == want
    assert s.request["purpose"] == "fit"
    assert model.calls == [("set_params", model_params), ("fit", 40, True)]


def test_fit_records_model_and_uses_the_hook_in_force(wd):
    X, y = arrays()
    s = Service()
    s._build((None, X, y, None))
    assert s._fit(model_params={"C": 0.5}, level=2) is s.model
    assert s.model.C == 0.5 and s.request == {"level": 2, "purpose": "fit"}
    assert s.preprocessing_info["missing_values_params"] == {"features": {}}
    assert s._predict_proba(X).shape == (40, 2)
    with pytest.raises(TypeError, match="purpose"):
        s._fit(model_params={}, purpose="x")

    class Encoding(Service):
        fit_params = {"resample": True}

        def _prepare_encoded_data(self, X, y, weights=None, params=None, *, model=None,
                                  calc_replacements=False, model_params=None, sparse_threshold=0.01):
            self.encoding = dict(calc=calc_replacements, sparse=sparse_threshold)
            return {"data": (np.arange(len(X)), X, y, weights), "preprocessing_info": {"p": 1},
                    "model_params": {"C": 2.0}}

    e = Encoding()
    e._build((None, X, y, None))
    e._fit(model_params={}, sparse_threshold=0.5)
    assert e.encoding == {"calc": True, "sparse": 0.5} and e.model.C == 2.0
    assert e.preprocessing_info == {"p": 1}


def test_training_hook_argument_types(wd):
    X, y = arrays()
    s = Service()
    with pytest.raises(TypeError, match="Argument 'sparse_threshold' has incorrect type"):
        s._fit_internal(X, y, None, sparse_threshold=0)
    with pytest.raises(TypeError, match="Argument 'preprocessing_info' has incorrect type"):
        s._fit_internal(X, y, None, preprocessing_info=[])
    with pytest.raises(TypeError, match="Argument 'params' has incorrect type"):
        s._fit_after(None, None)
    with pytest.raises(TypeError, match=re.escape("_fit_internal() takes at least 4 positional arguments (2 given)")):
        s._fit_internal(X)
    with pytest.raises(TypeError, match=re.escape("_fit_after() takes at most 4 positional arguments (5 given)")):
        s._fit_after(None, {}, None, None)
    assert s._fit_internal(X, y, None, sparse_threshold=0.0, C=3.0).C == 3.0
    out = s._prepare_encoded_data(X, y, None, None)
    assert np.array_equal(out["data"][0], np.arange(40)) and out["data"][1] is X


# ---------------------------------------------------------------------------
# Typed coreset frames and cleaning-sample arguments

def test_set_df_dtypes(wd):
    s = Service()
    dm = s.data_manager
    from velmora.data.common import Column, FeatureField
    dm.data_params.features = [FeatureField(n) for n in ("i", "f", "b", "bad", "c")]
    dm.schema.data_schema.columns = [Column("i", dtype="int64"), Column("bad", dtype="int64")]
    dm.schema.dataset_schema.columns = [Column("f", dtype="float64"), Column("i", dtype="float64")]
    dm.data_params_internal.bool_features_ = [2]
    X = np.array([[1, 1.5, True, "x", 2], [2, 2.5, False, "y", 3]], dtype=object)
    df = s._set_df_dtypes(X, ["c"])
    assert df["i"].dtype == np.int_ and df["f"].dtype == np.float64
    assert df["b"].dtype == object and df["bad"].dtype == object
    assert isinstance(df["c"].dtype, pd.CategoricalDtype) and df["c"].cat.categories.dtype.kind == "f"
    df = s._set_df_dtypes(X[:, :2], None, ["zz", "f"])
    assert df["zz"].dtype == np.float64
    with pytest.raises(TypeError, match="Argument 'cat_columns'"):
        s._set_df_dtypes(X, ("c",))
    with pytest.raises(ValueError):
        s._set_df_dtypes(X, None, ["only"])


@pytest.mark.parametrize("is_cls, size, class_size, target, want", [
    (False, 0, None, None, (0, None, None, None)),
    (True, 5, {"1": 10, "2": "all"}, np.dtype("int64"), (5, {1: 10}, None, [2])),
    (True, None, {"a": "any", "b": 5}, np.dtype("<U1"), (None, {"b": 5}, ["a", "b"], None)),
    (True, None, {"a": "all"}, np.dtype("<U1"), (None, {}, ["a"], ["a"])),
])
def test_cleaning_arguments(wd, is_cls, size, class_size, target, want):
    s = Service()
    if target is not None:
        s.data_manager.data_params.target = TargetField("t", dtype=target)
    assert s.validate_cleaning_samples_arguments(is_cls, size, class_size) == want


@pytest.mark.parametrize("is_cls, size, class_size, target, error", [
    (False, -1, None, None, (ValueError, "`size` needs to be greater than 0")),
    (True, None, {}, None, (ValueError, "Either `class_size` or `size` must be provided.")),
    (False, None, None, None, (ValueError, "`size` must be provided.")),
    (False, 10, {"a": 5}, None, (ValueError, "`class_size and sample_all can only be used")),
    (True, 10, {"x": 5}, np.dtype("int64"),
     (ValueError, "Cannot convert `class_size` keys. Expected int64 got <U1|Cannot convert `class_size` keys. Expected int64 got str")),
    (True, np.int64(3), None, None, (TypeError, "Argument 'size' has incorrect type")),
    (True, 3, type("D", (dict,), {})(), None, (TypeError, "Argument 'class_size' has incorrect type")),
])
def test_cleaning_argument_errors(wd, is_cls, size, class_size, target, error):
    s = Service()
    if target is not None:
        s.data_manager.data_params.target = TargetField("t", dtype=target)
    with pytest.raises(error[0], match=error[1]):
        s.validate_cleaning_samples_arguments(is_cls, size, class_size)

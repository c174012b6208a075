"""Tree-service mixins: argument checks and forwarding, resampling, refinement
and estimator files, on small stand-in services (the end-to-end roads through
real services are in the service tests)."""
import inspect
import json
import types
import warnings

import numpy as np
import pandas as pd
import pytest

from velmora.services.coreset_tree import _mixin as mx

TYPE_MSG = "Argument '{}' has incorrect type (expected {}, got {})"


class Base:
    """Stands in for the tree-service base: records what reaches it."""

    def __init__(self):
        self.calls = []
        self.has_tree = True
        self.coreset_result = {"ind": [1]}

    def _record(self, name, **kw):
        self.calls.append((name, kw))
        return self

    def build(self, **kw):
        return self._record("build", **kw)

    def partial_build(self, **kw):
        return self._record("partial_build", **kw)

    def build_from_df(self, **kw):
        return self._record("build_from_df", **kw)

    def partial_build_from_df(self, **kw):
        return self._record("partial_build_from_df", **kw)

    def build_from_file(self, **kw):
        return self._record("build_from_file", **kw)

    def partial_build_from_file(self, **kw):
        return self._record("partial_build_from_file", **kw)

    def _requires_tree(self):
        self.calls.append(("_requires_tree", {}))
        if not self.has_tree:
            raise ValueError("no tree")

    def _get_tree_coreset(self, **kw):
        self.calls.append(("_get_tree_coreset", kw))
        return self.coreset_result

    def _get_cleaning_samples(self, **kw):
        self.calls.append(("_get_cleaning_samples", kw))
        return {"idx": [3]}

    def _get_hyperparameter_tuning_data(self, **kw):
        self.calls.append(("_get_hyperparameter_tuning_data", kw))
        return {"X": None}


class Service(mx.CoresetTreeServiceClassifierMixin, mx.CoresetTreeServiceSupervisedMixin,
              mx.ResampleMixin, mx.RefinementMixin, mx.EstimationMixin, Base):
    _estimator_types = ["unified", "lightweight", "lightweight_per_feature"]


def test_flags_and_signatures():
    class Unsup(mx.CoresetTreeServiceUnsupervisedMixin, Base):
        pass

    assert (Unsup._is_supervised, Unsup._is_classification) == (False, False)
    assert (Service._is_supervised, Service._is_classification) == (True, True)
    assert mx.EstimationMixin._estimator_types == []
    sig = inspect.signature(Service.build)
    assert list(sig.parameters)[:5] == ["self", "X", "y", "indices", "props"]
    assert sig.parameters["y"].default is inspect.Parameter.empty
    assert sig.parameters["verbose"].kind is inspect.Parameter.KEYWORD_ONLY
    assert inspect.signature(Service.build_from_file).parameters["reader_f"].default is pd.read_csv
    assert list(inspect.signature(Service.get_coreset).parameters)[1:3] == ["level", "seq_from"]


@pytest.mark.parametrize("method, args, kwargs, expected", [
    ("build", (np.zeros((2, 2)),), {}, "build() takes at least 3 positional arguments (2 given)"),
    ("build", (1, 2, 3, 4, 5), {}, "build() takes at most 5 positional arguments (6 given)"),
    ("build_from_file", ("f",), {"copy": True},
     "build_from_file() got an unexpected keyword argument 'copy'"),
    ("build_from_df", ("d",), {"datasets": "d"},
     "build_from_df() got multiple values for keyword argument 'datasets'"),
    ("build", (1, None), {"chunk_size": True}, TYPE_MSG.format("chunk_size", "int", "bool")),
    ("partial_build", (1, None), {"n_jobs": 2.0}, TYPE_MSG.format("n_jobs", "int", "float")),
    ("build", (1, None), {"verbose": None}, TYPE_MSG.format("verbose", "int", "NoneType")),
    ("build_from_file", ("f",), {"reader_kwargs": []},
     TYPE_MSG.format("reader_kwargs", "dict", "list")),
    ("partial_build_from_file", ("f",), {"reader_chunk_size_param_name": 3},
     TYPE_MSG.format("reader_chunk_size_param_name", "str", "int")),
    ("get_coreset", (), {"level": None}, TYPE_MSG.format("level", "int", "NoneType")),
    ("get_coreset", (), {"level": None, "sparse_threshold": None}, "must be real number"),
    ("get_cleaning_samples", (), {"class_size": [1]}, TYPE_MSG.format("class_size", "dict", "list")),
    ("get_cleaning_samples", (), {"size": 1.5, "class_size": [1]},
     TYPE_MSG.format("size", "int", "float")),
    ("get_hyperparameter_tuning_data", (), {"validation_method": None},
     TYPE_MSG.format("validation_method", "str", "NoneType")),
    ("get_hyperparameter_tuning_data", (), {"level": np.int64(1)},
     TYPE_MSG.format("level", "int", "numpy.int64")),
    ("get_coreset", tuple(range(9)), {}, "get_coreset() takes at most 9 positional arguments (10 given)"),
])
def test_bad_calls_are_refused_before_forwarding(method, args, kwargs, expected):
    s = Service()
    with pytest.raises(TypeError) as e:
        getattr(s, method)(*args, **kwargs)
    assert expected in str(e.value)
    assert s.calls == []


def test_build_family_forwards_every_keyword():
    s = Service()
    X = np.zeros((3, 2))
    assert s.build(X, None, copy=True) is s
    name, kw = s.calls[0]
    assert name == "build"
    assert list(kw) == ["X", "y", "indices", "props", "chunk_size", "chunk_by", "copy",
                        "n_jobs", "verbose"]
    assert kw["X"] is X and kw["y"] is None and kw["copy"] is True and kw["verbose"] == 1
    s.partial_build_from_file("a.csv", reader_kwargs={"sep": ";"})
    name, kw = s.calls[1]
    assert name == "partial_build_from_file"
    assert kw["reader_f"] is pd.read_csv and kw["reader_kwargs"] == {"sep": ";"}


def test_retrieval_checks_tree_then_forwards_and_tests_result():
    s = Service()
    assert s.get_coreset(2, sparse_threshold=1) == {"ind": [1]}
    assert [c[0] for c in s.calls] == ["_requires_tree", "_get_tree_coreset"]
    kw = s.calls[1][1]
    assert kw["level"] == 2 and type(kw["sparse_threshold"]) is float and kw["sparse_threshold"] == 1.0
    s.coreset_result = None
    assert s.get_coreset() is None

    class D(dict):
        pass

    s.coreset_result = D()
    with pytest.raises(TypeError, match="Expected dict, got D"):
        s.get_coreset()
    s.has_tree = False
    s.calls.clear()
    with pytest.raises(ValueError, match="no tree"):
        s.get_cleaning_samples(size=5)
    assert [c[0] for c in s.calls] == ["_requires_tree"]


def test_tuning_data_defaults_and_important_samples_alias():
    s = Service()
    s.get_hyperparameter_tuning_data()
    kw = s.calls[-1][1]
    assert kw == {"level": None, "validation_method": "cross validation",
                  "preprocessing_stage": "user", "sparse_threshold": 0.01,
                  "validation_size": 0.2, "seq_train_from": None, "seq_train_to": None,
                  "seq_validate_from": None, "seq_validate_to": None,
                  "inverse_class_weight": True, "as_df": True}
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        res = s.get_important_samples(size=100)
    dep = [x for x in w if issubclass(x.category, DeprecationWarning)]
    assert len(dep) == 1 and "Use get_cleaning_samples() instead." in str(dep[0].message)
    assert res == {"idx": [3]}
    assert s.calls[-1][1]["class_size"] is None and s.calls[-1][1]["size"] == 100


# ---------------------------------------------------------------------------
# Resampling and refinement on a small stand-in tree.

class Coreset:
    """Draws fixed samples: round r takes positions `rounds[r]`."""

    def __init__(self, rounds, weights):
        self.rounds, self.weights = rounds, weights
        self.calls = []

    def sample(self, coreset_size, sample_all=None):
        self.calls.append((coreset_size, sample_all))
        k, _ = coreset_size
        return ([np.array(self.rounds[r]) for r in range(k)],
                [np.array(self.weights[r], dtype=float) for r in range(k)])


def node(build, n_rep=None, coreset=None, sample=None):
    return types.SimpleNamespace(build_indexes=np.array(build), preprocessed_indexes=np.array(build),
                                 n_represents_total=len(build) if n_rep is None else n_rep,
                                 coreset=coreset, random_sample_indexes=sample, n_represents=n_rep)


class DM:
    n_features = 3

    def __init__(self):
        self.fetched = []

    def get_by_index(self, ind):
        ind = np.asarray(ind)
        self.fetched.append(ind)
        X = np.column_stack([ind, ind * 10, ind * 100]).astype(float)
        return types.SimpleNamespace(ind=ind, X=X, y=ind % 2)


class TreeService(Service):
    """A service over a tree given as levels from the root down."""

    def __init__(self, levels, bounds=None, buffer=None, max_batch=10 ** 6):
        super().__init__()
        self.tree = types.SimpleNamespace(tree=list(reversed(levels)), buffer_node=buffer,
                                          coreset_params={"algorithm": "unified"})
        self.levels, self.bounds, self.buffer = levels, bounds or {}, buffer
        self.data_manager = DM()
        self.fit_params = {}
        self.sample_all = None
        self.encoded = []

    def get_max_level(self):
        return len(self.levels) - 1

    def _get_all_nodes_at_some_generalised_level_internal(self, level):
        return [list(self.levels[level]), None, None, self.buffer]

    def _get_level_specific_n_samples_upper_bound(self, level):
        return self.bounds.get(level, 4 * 2 ** level)

    def _prepare_encoded_data(self, X, y, weights=None, params=None, *, model=None,
                              calc_replacements=False, model_params=None, sparse_threshold=0.01,
                              preprocessing_params=None):
        self.encoded.append((X, y, preprocessing_params, sparse_threshold))
        keep = np.flatnonzero(X[:, 0] != 7)  # row index 7 is dropped by encoding
        return {"data": (keep, X[keep], y[keep], None)}


def level_tree(widths, rows=4):
    levels, start = [], 0
    for w in widths:
        lv = []
        for _ in range(w):
            lv.append(node(list(range(start, start + rows))))
            start += rows
        levels.append(lv)
    return levels


@pytest.mark.parametrize("max_batch, expected", [
    (10 ** 9, 3),      # never exceeded: the level above the leaves
    (16, 2),           # level 2 equals the bound (fits); level 3 exceeds it
    (8, 1),
    (4, 0),
])
def test_resampling_level_search(monkeypatch, max_batch, expected):
    # levels 0..4 with 1, 2, 4, 8, 16 nodes of 4 rows; bound 4 * 2**level
    svc = TreeService(level_tree([1, 2, 4, 8, 16]))
    monkeypatch.setitem(vars(mx), "evaluate_max_batch_size", lambda n_features: max_batch)
    # prefetch per level with 3 rounds: min(4*2**l*2, 4*2**l) = 4 * 2**l -> 4, 8, 16, 32
    assert svc._get_resampling_level(3) == expected


def test_resampling_level_root_does_not_fit(monkeypatch, capsys):
    svc = TreeService(level_tree([1, 2]))
    monkeypatch.setitem(vars(mx), "evaluate_max_batch_size", lambda n_features: 3)
    with pytest.raises(ValueError, match=r"cannot fit in coreset tree root level=0$"):
        svc._get_resampling_level(2, verbose=True)
    out = capsys.readouterr().out
    assert out.startswith("Resampling level calculation: [level 0 of 1], n_rounds=2, ")
    assert "max_tree_level_prefetch_samples > max_in_mem_samples=True" in out
    # a root-only tree tries no level
    assert TreeService(level_tree([1]))._get_resampling_level(2) == -1


def test_resample_nodes_sizes_round_half_to_even(monkeypatch):
    monkeypatch.setitem(vars(mx), "evaluate_max_batch_size", lambda n_features: 10 ** 9)
    lv = [node([0, 1], n_rep=1), node([2, 3], n_rep=3), node([4], n_rep=4)]
    svc = TreeService([[node([0])], lv], bounds={1: 20}, buffer=node([9], n_rep=2))
    nodes, sizes = svc._get_resample_nodes(2, 1)
    assert nodes[-1] is svc.buffer and len(nodes) == 4
    assert sizes == [2, 6, 8, 4]     # 20 * (1, 3, 4, 2) / 10
    svc.bounds = {1: 5}
    assert svc._get_resample_nodes(2, 1)[1] == [0, 2, 2, 1]   # 0.5 -> 0, 1.5 -> 2, 2.0, 1.0


def test_resample_training_and_round_data_align_draws(monkeypatch):
    monkeypatch.setitem(vars(mx), "evaluate_max_batch_size", lambda n_features: 10 ** 9)
    a = node([5, 6, 7], coreset=Coreset([[0, 0, 1], [2, 1]], [[1, 2, 3], [4, 5]]))
    b = node([8, 9], coreset=Coreset([[1], [0, 1]], [[6], [7, 8]]))
    svc = TreeService([[node([0])], [a, b]])
    data = svc._get_resample_training_data(3, 1, params={"level": 1})
    assert svc._ResampleMixin__resample_called is True
    assert a.coreset.calls[0][0][0] == 2
    # draws: round 0 -> 5, 5, 6 | 9 ; round 1 -> 7, 6 | 8, 9 ; row 7 dropped by encoding
    assert list(data["idxs_unq"]) == [5, 6, 9, 8]
    assert list(data["idxs_all"]) == [5, 5, 6, 9, 6, 8, 9]
    assert list(data["weights_all"]) == [1, 2, 3, 6, 5, 7, 8]
    assert list(data["iter_idxs"]) == [0, 0, 0, 0, 1, 1, 1]
    assert len(svc.data_manager.fetched) == 1 and len(svc.encoded) == 1
    X0, y0, w0 = svc._get_resample_iteration_data(data, 0)
    # one training row per draw, each paired with its own weight
    assert list(X0[:, 0]) == [5, 5, 6, 9] and list(w0) == [1, 2, 3, 6] and list(y0) == [1, 1, 0, 1]
    Xdf = dict(data, X_unq=pd.DataFrame(data["X_unq"], index=[10, 11, 12, 13]))
    X1, _, w1 = svc._get_resample_iteration_data(Xdf, 1)
    assert list(X1.iloc[:, 0]) == [6, 8, 9] and list(w1) == [5, 7, 8]


@pytest.mark.parametrize("cs, n, rounds", [
    (0, 1000, 10), (9, 1000, 10), (10, 1000, 9), (50, 1000, 5), (89, 1000, 2), (90, 1000, 1),
    (1000, 1000, 1)])
def test_n_refinement_rounds(cs, n, rounds):
    assert mx.RefinementMixin._n_refinement_rounds(cs, n) == rounds


@pytest.mark.parametrize("args", [(True, 100), (5.0, 100), (5, np.int64(100))])
def test_n_refinement_rounds_refuses_non_int(args):
    with pytest.raises(TypeError, match="has incorrect type"):
        mx.RefinementMixin._n_refinement_rounds(*args)


def test_refinement_data_caps_by_memory(monkeypatch):
    leaves = [node([0, 1, 2, 3], sample=np.array([0, 1, 2]), n_rep=4),
              node([4, 5, 6], sample=None, n_rep=3)]
    buf = node([8, 9], sample=np.array([8]), n_rep=1)
    svc = TreeService([[node([0])], leaves], buffer=buf)
    # whole samples below the bound (a node without a sample gives its stored rows)
    monkeypatch.setitem(vars(mx), "evaluate_max_batch_size", lambda n_features: 7)
    X, y, w = svc._get_refinement_data(None, {"level": 0})
    assert svc._RefinementMixin__refine_called is True
    assert list(svc.data_manager.fetched[-1]) == [0, 1, 2, 4, 5, 6, 8]
    assert 7 not in X[:, 0]
    # above it: proportional sizes 4 * (4, 3, 1) / 8 = 2, 2 (1.5 -> 2), 0 (0.5 -> 0)
    monkeypatch.setitem(vars(mx), "evaluate_max_batch_size", lambda n_features: 4)
    np.random.seed(0)
    svc._get_refinement_data()
    got = svc.data_manager.fetched[-1]
    assert len(got) == 4 and set(got[:2]) <= {0, 1, 2} and set(got[2:]) <= {4, 5, 6}
    # a size above a node's sample takes the whole sample instead of failing
    small = [node([0, 1, 2, 3], sample=np.array([0]), n_rep=9), node([4], sample=np.array([4]), n_rep=1)]
    svc2 = TreeService([[node([0])], small])
    monkeypatch.setitem(vars(mx), "evaluate_max_batch_size", lambda n_features: 1)
    svc2._get_refinement_data()
    assert sorted(svc2.data_manager.fetched[-1]) == [0]


def test_training_nodes_levels_indexes_pick_leaf_nodes(monkeypatch):
    levels = level_tree([1, 2, 4])
    svc = TreeService(levels)
    svc.fit_params = {"training_nodes_levels_indexes": [(1, 1)]}
    monkeypatch.setitem(vars(mx), "nodes_below", lambda pos, level: [(2, 2), (2, 3)])
    monkeypatch.setitem(vars(mx), "evaluate_max_batch_size", lambda n_features: 10 ** 9)
    svc._get_refinement_data()
    assert list(svc.data_manager.fetched[-1]) == list(levels[2][2].build_indexes) + list(
        levels[2][3].build_indexes)


# ---------------------------------------------------------------------------
# Estimators.

def test_estimator_cls_follows_tree_algorithm():
    from velmora.core.estimator import SensitivityEstimatorLightweight, SensitivityEstimatorUnified

    svc = TreeService(level_tree([1]))
    assert svc.estimator_cls is SensitivityEstimatorUnified
    svc.tree.coreset_params["algorithm"] = "lightweight_per_feature"
    assert svc.estimator_cls is SensitivityEstimatorLightweight
    svc._estimator_types = []
    with pytest.raises(ValueError, match=r"^estimator type must be one of \[\], found lightweight_per_feature$"):
        svc.estimator_cls


class SavedEstimator:
    def __init__(self, path_of):
        self.path_of = path_of

    def save(self, file, as_json=True, return_filepath=False):
        path = self.path_of(file)
        with open(path, "w") as f:
            f.write("estimator")
        return self, path


@pytest.mark.parametrize("name, written, pre", [
    ("est", lambda f: f + ".estimator.json", "est_preprocessing.json"),
    ("est.bin", lambda f: f + ".estimator.json", "est.json"),
    # the derived name would be the estimator's own file: kept apart
    ("est.json", lambda f: f, "est_preprocessing.json"),
])
def test_save_and_load_estimator_files(tmp_path, monkeypatch, name, written, pre):
    svc = TreeService(level_tree([1]))
    prep = {"missing_values": {"features": {2: np.float64(0.5)}},
            "ohe_used_categories": {"order": {0: [1, 2], 3: [0]}},
            "te_used_categories": {"order": {}}}
    est = SavedEstimator(lambda f: str(written(str(f))))
    seen = {}

    def fake_get_estimator(**kw):
        seen.update(kw)
        return est, prep

    monkeypatch.setattr(svc, "get_estimator", fake_get_estimator)
    file = str(tmp_path / name)
    out = svc.save_estimator(file, return_filepaths=True, level=1, return_preprocessing=False)
    assert seen == {"level": 1, "return_preprocessing": True}
    assert out[0] is est and out[1] is prep
    assert str(out[3]) == str(tmp_path / pre)
    assert open(out[2]).read() == "estimator"
    monkeypatch.setattr(type(svc), "estimator_cls", property(
        lambda self: types.SimpleNamespace(load=lambda f: ("loaded", f))))
    loaded, back = svc.load_estimator(out[2], out[3])
    assert loaded == ("loaded", out[2])
    assert back == {"missing_values": {"features": {2: 0.5}},
                    "ohe_used_categories": {"order": {0: [1, 2], 3: [0]}},
                    "te_used_categories": {"order": {}}}
    assert list(back["ohe_used_categories"]["order"]) == [0, 3]


def test_estimate_leaf_sensitivities_refuses_target_encoding():
    svc = TreeService(level_tree([1]))
    with pytest.raises(NotImplementedError, match="TE/MIXED encoding support not implemented"):
        svc._estimate_leaf_sensitivities(None, {"missing_values": {}}, {}, {0: [1]})
    with pytest.raises(TypeError, match=TYPE_MSG.format("preprocessing_dict", "dict", "list")
                       .replace("(", r"\(").replace(")", r"\)")):
        svc._estimate_leaf_sensitivities(None, [], {}, {})


def test_get_estimator_argument_types():
    svc = TreeService(level_tree([1]))
    for kw, msg in [({"percent_n_steps": 5.0}, TYPE_MSG.format("percent_n_steps", "int", "float")),
                    ({"level": True}, TYPE_MSG.format("level", "int", "bool")),
                    ({"sliding_window_size": "3"}, TYPE_MSG.format("sliding_window_size", "int", "str"))]:
        with pytest.raises(TypeError) as e:
            svc.get_estimator(**kw)
        assert str(e.value) == msg
    with pytest.raises(TypeError, match=TYPE_MSG.format("estimators_params", "dict", "tuple")
                       .replace("dict", "list").replace("(", r"\(").replace(")", r"\)")):
        svc.get_estimators(())

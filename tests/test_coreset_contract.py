"""Every coreset class driven the way the coreset tree and its chunk layer drive it.

One table of classes (each with a small dataset of its kind) runs through the same
calls: construction from a parameter dictionary, `build` in the tree's keyword form,
chunk states passed back as `new_state`, `keep_selected_only` leaves, `rebuild` after
rows were removed, the sampling keywords, the JSON dictionary form, pickle and copy.
"""
import copy
import importlib
import json
import pickle
import warnings
from typing import NamedTuple

import numpy as np
import pytest

N = 240
SIZE = 30


def _datasets():
    rng = np.random.default_rng(0)
    X = np.vstack([rng.normal(c, 1.0, size=(N // 3, 4)) for c in (0.0, 4.0, 8.0)])
    labels = np.repeat([0, 1, 2], N // 3)
    target = X @ np.array([1.0, -2.0, 0.5, 3.0]) + rng.normal(0.0, 0.1, N)
    return {
        "plain": (X, None),
        "nonneg": (np.abs(X), None),
        "labels": (X, labels),
        "binary": (X, np.where(labels == 0, "neg", "pos")),
        "target": (X, target),
    }


DATA = _datasets()
W = np.random.default_rng(1).uniform(0.5, 2.0, N)


class Case(NamedTuple):
    id: str
    module: str
    name: str
    params: dict
    data: str
    # The NMF form: random_state among the keywords goes to its NMF model, so the
    # sampling generator is set on the instance.
    seed_attr: bool = False


CASES = [
    Case("kmeans", "velmora.core.coreset", "CoresetKMeans", {}, "plain"),
    Case("kmeans-practical", "velmora.core.coreset", "CoresetKMeans",
         {"algorithm": "practical"}, "plain"),
    Case("kmeans-offline", "velmora.core.coreset", "CoresetKMeans",
         {"algorithm": "offline"}, "plain"),
    Case("svd", "velmora.core.coreset", "CoresetSVD", {}, "plain"),
    Case("pca", "velmora.core.coreset", "CoresetPCA", {}, "plain"),
    Case("uniform", "velmora.core.coreset", "CoresetUniform", {}, "plain"),
    Case("uniform-clf", "velmora.core.coreset", "CoresetUniformClassification", {}, "labels"),
    Case("uniform-reg", "velmora.core.coreset", "CoresetUniformRegression", {}, "target"),
    # Its seeding draws from numpy's process-wide generator (seeded by `_build`).
    Case("gmm", "velmora.core.coreset", "CoresetGMM", {}, "plain"),
    Case("nmf", "velmora.core.coreset", "CoresetNMF", {"k": 2, "coreset_size": SIZE},
         "nonneg", seed_attr=True),
    Case("qda", "velmora.core.coreset", "CoresetQDA", {}, "labels"),
    Case("lg", "velmora.core.coreset", "CoresetLG", {}, "labels"),
    Case("lg-estimation", "velmora.core.coreset", "CoresetLG", {"enable_estimation": True},
         "labels"),
    Case("lg-binary", "velmora.core.coreset", "CoresetLGBinary", {}, "binary"),
    Case("reg", "velmora.core.coreset", "CoresetReg", {}, "target"),
    Case("svm", "velmora.core.coreset", "CoresetSVM", {}, "binary"),
    # Sensitivities that draw from the coreset's own generator.
    Case("svm-kmeans", "velmora.core.coreset", "CoresetSVM", {"algorithm": "kmeans"}, "binary"),
    Case("dtc", "velmora.core.coreset.brisolde", "CoresetDTC", {"enable_estimation": True},
         "labels"),
    Case("dtr", "velmora.core.coreset.ollivane", "CoresetDTR", {}, "target"),
    Case("dtr-clusters", "velmora.core.coreset.ollivane", "CoresetDTR",
         {"algorithm": "dtr_method_4"}, "target"),
]
CASE_IDS = [c.id for c in CASES]
KMEANS_CENTRES = {"kmeans-practical", "kmeans-offline"}
OWN_MODULES = {"velmora.core.coreset.brisolde", "velmora.core.coreset.ollivane"}


def _cls(case):
    if case.module in OWN_MODULES:
        mod = pytest.importorskip(case.module)
    else:
        mod = importlib.import_module(case.module)
    return getattr(mod, case.name)


def _make(case, seed=5):
    cls = _cls(case)
    if case.seed_attr:
        c = cls(**case.params)
        c.random_state = np.random.default_rng(seed)
        return c
    return cls(**case.params, random_state=seed)


def _build(c, X, y, w=None, size=SIZE, new_state=None, **sample_kwargs):
    """`build` as the tree calls it."""
    np.random.seed(0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # convergence notes of fitted models
        return c.build(X=X, y=y, w=w, new_state=new_state, coreset_size=size, fair="training",
                       from_coresets=None, **sample_kwargs)


def _compute(c, X, y):
    """The chunk layer's call: no weights."""
    np.random.seed(0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return c.compute_sensitivities(X=X, y=y)


def _supervised(case):
    return DATA[case.data][1] is not None


def _classification(case):
    return case.data in ("labels", "binary")


def _sample_labels(c, case):
    """The labels the class samples by: class labels, the regression tree's own, or none."""
    if _classification(case):
        return c._decode_classes(c.y_encoded)
    if case.name == "CoresetDTR":
        return np.asarray(c.y)
    return np.zeros(len(c.sensitivities), dtype=int)


def _same_sample(a, b):
    ia, wa = a.get_index_weights()
    ib, wb = b.get_index_weights()
    np.testing.assert_array_equal(ia, ib)
    np.testing.assert_allclose(wa, wb)
    ya, yb = a.get_y_decoded_selected(), b.get_y_decoded_selected()
    assert (ya is None) == (yb is None)
    if ya is not None:
        np.testing.assert_array_equal(ya, yb)
    np.testing.assert_allclose(a.get_sensitivities_selected(), b.get_sensitivities_selected())


def _assert_sane(idxs, weights, n_rows, w_total):
    assert idxs.dtype == np.int64 and weights.dtype == np.float64
    assert idxs.ndim == weights.ndim == 1 and len(idxs) == len(weights) > 0
    assert 0 <= idxs.min() and idxs.max() < n_rows
    assert np.all(np.isfinite(weights)) and np.all(weights > 0)
    # The weighted count estimates the rows' total weight.
    assert 0.4 * w_total < weights.sum() < 2.5 * w_total


@pytest.fixture(params=CASES, ids=CASE_IDS)
def case(request):
    return request.param


def test_class_attributes(case):
    cls = _cls(case)
    kind = {"plain": "unsupervised", "nonneg": "unsupervised", "labels": "classification",
            "binary": "classification", "target": "regression"}[case.data]
    assert cls._coreset_type == kind
    for attr in ("_possible_sensitivities", "_possible_estimators", "_possible_unions"):
        assert isinstance(getattr(cls, attr), list)
    assert set(cls._possible_unions) <= set(cls._possible_sensitivities)
    c = _make(case)
    assert c.is_classification == (kind == "classification")
    if cls._possible_sensitivities:
        assert c.algorithm in cls._possible_sensitivities


def test_build_gives_a_sane_reproducible_sample(case):
    X, y = DATA[case.data]
    c = _make(case)
    idxs, weights = _build(c, X, y, W)
    _assert_sane(idxs, weights, N, W.sum())
    got_i, got_w = c.get_index_weights()
    np.testing.assert_array_equal(got_i, idxs)
    np.testing.assert_array_equal(got_w, weights)
    s = c.sensitivities
    assert s.shape == (N,) and np.all(np.isfinite(s)) and np.all(s >= 0)
    np.testing.assert_allclose(c.get_sensitivities_selected(), s[idxs])
    if _supervised(case):
        np.testing.assert_array_equal(c.get_y_decoded_selected(), y[idxs])
    positions, top = c.get_cleaning_samples(size=10)
    np.testing.assert_allclose(top, s[positions])
    assert np.all(np.diff(top) <= 0) and np.allclose(top, np.sort(s)[::-1][:10])
    if _classification(case):
        first, last = y[0].item(), y[-1].item()
        positions, top = c.get_cleaning_samples(class_size={first: 4}, sample_all=[last])
        assert np.all(np.diff(top) <= 0)
        firsts = np.flatnonzero(y == first)
        best = firsts[np.argsort(-s[firsts], kind="stable")][:4]
        assert set(positions[y[positions] == first]) == set(best)
        assert set(positions[y[positions] == last]) == set(np.flatnonzero(y == last))

    again = _make(case)
    _build(again, X, y, W)
    _same_sample(c, again)

    own = _make(case)
    np.random.seed(0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert own.compute_sensitivities(X=X, y=y, w=W) is own
    np.testing.assert_allclose(own.sensitivities, s)


def test_chunk_state_restores_the_same_sample(case):
    X, y = DATA[case.data]
    chunk = _compute(_make(case, seed=7), X, y)
    state = chunk.to_dict(with_important=True, use_keep_selected_only=False)
    json.dumps(state)

    def no_recompute(*args, **kwargs):
        raise AssertionError("sensitivities recomputed despite new_state")

    leaf = _make(case, seed=7)
    leaf.keep_selected_only = True
    leaf.compute_sensitivities = no_recompute
    _build(leaf, X, y, new_state=state)

    # The same leaf computing its own sensitivities; some flavours draw from the
    # coreset's generator, so sampling starts again from the seed's state.
    fresh = _make(case, seed=7)
    fresh.keep_selected_only = True
    start, compute = copy.deepcopy(fresh.random_state), fresh.compute_sensitivities

    def compute_then_rewind(**kwargs):
        compute(**kwargs)
        fresh.random_state = start
        return fresh

    fresh.compute_sensitivities = compute_then_rewind
    _build(fresh, X, y)
    _same_sample(leaf, fresh)


def test_json_form_restores_the_coreset(case):
    X, y = DATA[case.data]
    c = _make(case)
    _build(c, X, y, W)
    text = json.dumps(c.to_dict(to_list=True))
    cls = _cls(case)
    back = cls.from_dict(json.loads(text), **case.params)
    assert type(back) is cls
    _same_sample(back, c)
    np.testing.assert_allclose(back.get_cleaning_samples(size=10)[1],
                               c.get_cleaning_samples(size=10)[1])
    twin = copy.deepcopy(c)
    back.sample(coreset_size=20)
    twin.sample(coreset_size=20)
    _same_sample(back, twin)  # the generator's state came back too
    empty = cls.from_dict({}, **case.params)
    assert type(empty) is cls and empty.sensitivities is None


def _pickled(c):
    return pickle.loads(pickle.dumps(c))


@pytest.mark.parametrize("duplicate", [_pickled, copy.deepcopy], ids=["pickle", "deepcopy"])
def test_copies_sample_like_the_original(case, duplicate):
    X, y = DATA[case.data]
    c = _make(case)
    _build(c, X, y, W)
    dup = duplicate(c)
    assert type(dup) is type(c)
    _same_sample(dup, c)
    dup.sample(coreset_size=20)
    c.sample(coreset_size=20)  # the copy's draw left the original's generator alone
    _same_sample(dup, c)


def test_keep_selected_only_leaf(case):
    X, y = DATA[case.data]
    leaf = _make(case)
    leaf.keep_selected_only = True
    idxs, _ = _build(leaf, X, y, W)
    plain = _make(case)
    _build(plain, X, y, W)
    _same_sample(leaf, plain)
    kept = len(np.unique(idxs))
    assert len(leaf.sensitivities) == kept
    state = json.loads(json.dumps(leaf.to_dict()))
    assert len(state["sensitivities"]) == kept
    back = _cls(case).from_dict(state, **case.params)
    _same_sample(back, leaf)


def test_sample_after_keep_selected_only_draws_kept_rows(case):
    X, y = DATA[case.data]
    leaf = _make(case)
    leaf.keep_selected_only = True
    idxs, _ = _build(leaf, X, y, W)
    kept = np.unique(idxs)
    again, weights = leaf.sample(coreset_size=10)
    assert again.max() < len(kept) and np.all(np.isfinite(weights))
    np.testing.assert_allclose(leaf.get_sensitivities_selected(), leaf.sensitivities[again])
    if _supervised(case):
        np.testing.assert_array_equal(leaf.get_y_decoded_selected(), y[kept][again])


def test_rebuild_after_rows_removed(case):
    X, y = DATA[case.data]
    leaf = _make(case)
    leaf.keep_selected_only = True
    _build(leaf, X, y, W)
    # The node's rows, less every fourth one.
    idxs, weights = leaf.get_index_weights()
    keep = np.arange(len(idxs)) % 4 != 0
    X2, w2 = X[idxs][keep], weights[keep]
    y2 = None if y is None else y[idxs][keep]
    loaded = _cls(case).from_dict(json.loads(json.dumps(leaf.to_dict())), **case.params)
    fresh = _make(case)
    fresh.random_state = copy.deepcopy(leaf.random_state)

    removed = np.flatnonzero(~keep)
    for c in (leaf, loaded):
        np.random.seed(0)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            c.rebuild(X=X2, y=y2, w=w2, new_state=None, idxs_removed=removed, coreset_size=10,
                      fair="training", random_state=c.random_state)
    _build(fresh, X2, y2, w2, size=10)
    ri, rw = leaf.get_index_weights()
    _assert_sane(ri, rw, len(X2), w2.sum())
    np.testing.assert_array_equal(leaf.idxs_removed_, removed)
    _same_sample(leaf, fresh)
    _same_sample(loaded, fresh)
    if _supervised(case):
        np.testing.assert_array_equal(leaf.get_y_decoded_selected(), y2[ri])


# Sampling keywords the tree passes through `build`. Each entry: keywords, the
# cases it applies to, and a check given (built coreset, the same build without the
# keywords, row weights, labels the class samples by).
def _check_deterministic(c, plain, w, labels):
    idxs, weights = c.get_index_weights()
    np.testing.assert_allclose(weights, w[idxs])  # own weights
    for lab in np.unique(labels[idxs]):
        rows = np.flatnonzero(labels == lab)
        top = rows[np.argsort(-c.sensitivities[rows], kind="stable")]
        picked = idxs[labels[idxs] == lab]
        assert set(picked) == set(top[:len(picked)])


def _check_sum_to_previous(c, plain, w, labels):
    assert np.isclose(c.weights.sum(), w.sum())


def _per_row(c):
    total = {}
    for i, x in zip(c.idxs.tolist(), c.weights.tolist()):
        total[i] = total.get(i, 0.0) + x
    return total


def _check_duplicates(c, plain, w, labels):
    assert len(c.idxs) >= len(plain.idxs)
    got, want = _per_row(c), _per_row(plain)
    assert sorted(got) == sorted(want)
    np.testing.assert_allclose([got[i] for i in want], list(want.values()))


def _check_draw_order(c, plain, w, labels):
    assert len(c.idxs) == len(plain.idxs)
    _check_duplicates(c, plain, w, labels)


def _check_rounds(c, plain, w, labels):
    rounds, weights = c.sample(coreset_size=(3, 15))
    assert len(rounds) == len(weights) == 3
    for i, x in zip(rounds, weights):
        _assert_sane(i, x, N, w.sum())
    _same_sample(c, plain)  # the stored sample stays


def _check_sample_all(c, plain, w, labels):
    rows = np.flatnonzero(labels == labels[0])
    assert set(rows) <= set(c.idxs)
    np.testing.assert_allclose(c.weights[np.isin(c.idxs, rows)], w[rows])


def _check_class_size(c, plain, w, labels):
    picked = labels[c.idxs]
    assert 1 <= np.sum(picked == labels[0]) <= 5
    assert np.sum(picked == labels[-1]) == np.sum(labels == labels[-1])


def _check_class_weight(c, plain, w, labels):
    np.testing.assert_array_equal(c.idxs, plain.idxs)
    factor = np.where(labels[c.idxs] == labels[-1], 3.0, 1.0)
    np.testing.assert_allclose(c.weights, plain.weights * factor)


def _check_per_class_only(c, plain, w, labels):
    picked = labels[c.idxs]
    assert 1 <= np.sum(picked == labels[0]) <= 7
    assert 1 <= np.sum(picked == labels[-1]) <= 4


def _label(data, pos):
    return DATA[data][1][pos].item()


def _no_centres(case):
    return case.id not in KMEANS_CENTRES


OPTIONS = [
    ("deterministic", lambda d: {"deterministic_size": 1.0}, _no_centres, _check_deterministic),
    ("sum-to-previous", lambda d: {"sum_to_previous": True}, _no_centres,
     _check_sum_to_previous),
    ("keep-duplicates", lambda d: {"keep_duplicates": True}, lambda c: True, _check_duplicates),
    # The regression tree's own sampling takes the order as text only.
    ("draw-order", lambda d: {"order": None}, lambda c: c.name != "CoresetDTR",
     _check_draw_order),
    # k-means refuses a pair of sizes.
    ("rounds", lambda d: {}, lambda c: c.name != "CoresetKMeans", _check_rounds),
    ("sample-all", lambda d: {"sample_all": [_label(d, 0)]}, _classification, _check_sample_all),
    ("class-size", lambda d: {"class_size": {_label(d, 0): 5, _label(d, -1): "all"}},
     _classification, _check_class_size),
    ("class-weight", lambda d: {"class_weight": {_label(d, -1): 3.0}}, _classification,
     _check_class_weight),
    # A tree with per-class sizes samples with no total size.
    ("per-class-only", lambda d: {"coreset_size": None,
                                  "class_size": {_label(d, 0): 7, _label(d, -1): 4}},
     _classification, _check_per_class_only),
]


@pytest.mark.parametrize(
    "case,option",
    [pytest.param(c, o, id=f"{c.id}-{o[0]}") for c in CASES for o in OPTIONS if o[2](c)])
def test_sampling_keywords(case, option):
    _, make_kwargs, _, check = option
    X, y = DATA[case.data]
    kwargs = make_kwargs(case.data)
    size = kwargs.pop("coreset_size", SIZE)
    c = _make(case)
    _build(c, X, y, W, size=size, **kwargs)
    plain = _make(case)
    _build(plain, X, y, W)
    check(c, plain, W, _sample_labels(c, case))


@pytest.mark.parametrize("n_rows", [1, 2, 5])
def test_small_buffer_keeps_every_row(case, n_rows):
    X, y = DATA[case.data]
    rows = np.arange(0, N, N // n_rows)[:n_rows]
    c = _make(case)
    c.safe_mode = True
    idxs, weights = _build(c, X[rows], None if y is None else y[rows], W[rows])
    assert sorted(idxs.tolist()) == list(range(n_rows))  # k-means puts centres in its order
    np.testing.assert_allclose(weights, W[rows][idxs])


def test_zero_size_gives_an_empty_sample(case):
    # The tree's size for a block of one row is 0; it then picks a row itself.
    X, y = DATA[case.data]
    idxs, weights = _build(_make(case), X, y, size=0)
    assert idxs.dtype == np.int64 and weights.dtype == np.float64
    assert len(idxs) == len(weights) == 0


@pytest.mark.parametrize("case", [c for c in CASES if _classification(c)],
                         ids=[c.id for c in CASES if _classification(c)])
def test_single_class_block(case):
    X, y = DATA[case.data]
    rows = np.flatnonzero(y == y[0])
    c = _make(case)
    idxs, weights = _build(c, X[rows], y[rows], W[rows], size=20)
    _assert_sane(idxs, weights, len(rows), W[rows].sum())
    assert np.all(c.get_y_decoded_selected() == y[0])
    # Per-class settings that name a class the block lacks.
    other = y[-1].item()
    _build(c, X[rows], y[rows], W[rows], size=None, class_size={y[0].item(): 3, other: 5},
           sample_all=[other])
    assert 1 <= len(c.idxs) <= 3 and np.all(c.get_y_decoded_selected() == y[0])


# Estimation information after a JSON round trip: class keys come back as the
# class values, so estimates and unions of loaded coresets match live ones.
ESTIMATION = [
    ("velmora.core.coreset", "CoresetLG", {}, np.repeat([0, 1, 2], N // 3)),
    ("velmora.core.coreset", "CoresetLG", {"algorithm": "lightweight"},
     np.repeat([0.0, 1.0, 2.0], N // 3)),
    ("velmora.core.coreset", "CoresetKMeans", {}, None),
    ("velmora.core.coreset.brisolde", "CoresetDTC", {}, np.repeat([True, False, True], N // 3)),
    ("velmora.core.coreset.brisolde", "CoresetDTC", {"algorithm": "lightweight"},
     np.repeat([0, 1, 2], N // 3)),
]


@pytest.mark.parametrize("module,name,params,y", ESTIMATION,
                         ids=[f"{e[1]}-{e[2].get('algorithm', 'default')}" for e in ESTIMATION])
def test_estimation_survives_json_round_trip(module, name, params, y):
    cls = getattr(pytest.importorskip(module) if module in OWN_MODULES
                  else importlib.import_module(module), name)
    X = DATA["plain"][0]
    params = {**params, "enable_estimation": True}
    halves = []
    for part in (slice(0, N, 2), slice(1, N, 2)):
        child = cls(**params, random_state=1)
        _build(child, X[part], None if y is None else y[part])
        halves.append(child)
    loaded = [cls.from_dict(json.loads(json.dumps(h.to_dict(to_list=True))), **params)
              for h in halves]
    # A leaf built from the chunk layer's state of the same rows.
    chunk = _compute(cls(**params, random_state=1), X[::2], None if y is None else y[::2])
    leaf = cls(**params, random_state=1)
    _build(leaf, X[::2], None if y is None else y[::2],
           new_state=chunk.to_dict(with_important=True, use_keep_selected_only=False))
    probe_y = None if y is None else y[:9]
    for live, back in zip(halves + halves[:1], loaded + [leaf]):
        np.testing.assert_allclose(back.sensitivity(X[:9], probe_y, estimate=True),
                                   live.sensitivity(X[:9], probe_y, estimate=True))
    if cls(**params).algorithm in cls._possible_unions:
        fathers = []
        for children in (halves, [halves[0], loaded[1]]):
            father = cls(**params, random_state=2)
            father.build(X=X, y=y, w=None, coreset_size=SIZE, from_coresets=children)
            fathers.append(father)
        assert sorted(fathers[1].estimation_params_) == sorted(np.unique(y).tolist())
        np.testing.assert_allclose(fathers[1].sensitivity(X[:9], probe_y, estimate=True),
                                   fathers[0].sensitivity(X[:9], probe_y, estimate=True))


@pytest.mark.parametrize("name", ["CoresetLGBinary", "CoresetLG", "CoresetSVM"])
@pytest.mark.parametrize("with_params", [True, False], ids=["params", "no-params"])
def test_class_keyed_settings_survive_json_round_trip(name, with_params):
    cls = getattr(importlib.import_module("velmora.core.coreset"), name)
    X, y = DATA["plain"][0], np.repeat([0, 1, 1], N // 3)
    params = {"class_weight": {1: 5.0}}
    c = cls(**params, random_state=1)
    _build(c, X, y)
    back = cls.from_dict(json.loads(json.dumps(c.to_dict(to_list=True))),
                         **(params if with_params else {}))
    assert back.sensitivity_kwargs == c.sensitivity_kwargs
    np.testing.assert_allclose(_compute(back, X, y).sensitivities,
                               _compute(c, X, y).sensitivities)


# Stored keywords that `sensitivity` works on (return_info, per_feature, a k
# lowered in safe mode, class weights taken out): every class but CoresetLG and
# CoresetDTC works on a per-call copy, so a build leaves what `to_dict` saves as
# it was; those two keep their edits in `sensitivity_kwargs` (a later call
# behaves the same).
class KwCase(NamedTuple):
    id: str
    module: str
    name: str
    params: dict
    data: str
    attrs: dict = {}
    after: dict = None  # the stored keywords after a build, when the class keeps its edits


KW_CASES = [
    KwCase("kmeans-per-feature", "velmora.core.coreset", "CoresetKMeans",
           {"algorithm": "lightweight_per_feature", "enable_estimation": True, "dtype": "float64"},
           "plain"),
    KwCase("kmeans-safe-mode", "velmora.core.coreset", "CoresetKMeans",
           {"algorithm": "practical", "k": 500}, "plain", {"safe_mode": True}),
    KwCase("svd", "velmora.core.coreset", "CoresetSVD", {"n_components": 2}, "plain"),
    KwCase("pca", "velmora.core.coreset", "CoresetPCA", {"dtype": "float64"}, "plain"),
    KwCase("uniform", "velmora.core.coreset", "CoresetUniform", {"algorithm": "kmeans", "k": 3},
           "plain"),
    KwCase("gmm", "velmora.core.coreset", "CoresetGMM", {"k": 3}, "plain"),
    KwCase("qda", "velmora.core.coreset", "CoresetQDA", {"n_components": 2}, "labels"),
    KwCase("lg-binary", "velmora.core.coreset", "CoresetLGBinary",
           {"class_weight": {"pos": 2.0}}, "binary"),
    KwCase("reg", "velmora.core.coreset", "CoresetReg", {"dtype": "float64"}, "target"),
    KwCase("svm", "velmora.core.coreset", "CoresetSVM", {"C": 2.0}, "binary"),
    KwCase("svm-kmeans", "velmora.core.coreset", "CoresetSVM", {"algorithm": "kmeans", "C": 2.0},
           "binary"),
    KwCase("dtr", "velmora.core.coreset.ollivane", "CoresetDTR", {"dtype": "float64"}, "target"),
    KwCase("lg", "velmora.core.coreset", "CoresetLG",
           {"algorithm": "lightweight_per_feature", "class_weight": {1: 2.0}}, "labels",
           after={"per_feature": True, "return_info": False}),
    KwCase("dtc", "velmora.core.coreset.brisolde", "CoresetDTC",
           {"algorithm": "lightweight", "enable_estimation": True, "class_weight": {1: 2.0}},
           "labels", after={"return_info": True}),
]


@pytest.mark.parametrize("kc", KW_CASES, ids=[k.id for k in KW_CASES])
def test_build_leaves_the_stored_keywords(kc):
    X, y = DATA[kc.data]
    c = _cls(Case(kc.id, kc.module, kc.name, {}, kc.data))(**kc.params, random_state=3)
    for k, v in kc.attrs.items():
        setattr(c, k, v)
    stored = copy.deepcopy(c.sensitivity_kwargs)
    saved = copy.deepcopy(c.to_dict()["sensitivity_kwargs"])
    assert saved == stored
    _build(c, X, y, W)
    _build(c, X, y, W)  # a second build sees the same keywords
    expected = stored if kc.after is None else kc.after
    assert c.sensitivity_kwargs == expected
    assert c.to_dict()["sensitivity_kwargs"] == expected


# Collected keywords are checked at construction against the parameters of the
# function the chosen algorithm calls; a function taking **kwargs takes any,
# and keywords the class drops or consumes itself stay accepted.
@pytest.mark.parametrize("module, name, params, keyword, accepted", [
    ("velmora.core.coreset", "CoresetGMM", {}, "algoritm", False),
    ("velmora.core.coreset", "CoresetGMM", {}, "k", True),
    ("velmora.core.coreset", "CoresetKMeans", {}, "k", True),  # dropped by lightweight
    ("velmora.core.coreset", "CoresetKMeans", {"algorithm": "practical"}, "per_feature", False),
    ("velmora.core.coreset", "CoresetSVD", {"algorithm": "woodruff"}, "gamma", True),
    ("velmora.core.coreset", "CoresetSVD", {"algorithm": "svd"}, "gamma", False),
    ("velmora.core.coreset", "CoresetPCA", {}, "gamma", False),
    ("velmora.core.coreset", "CoresetUniformClassification", {}, "k", False),
    ("velmora.core.coreset", "CoresetQDA", {}, "priors", True),
    ("velmora.core.coreset", "CoresetReg", {"algorithm": "dm"}, "n_components", False),
    ("velmora.core.coreset", "CoresetLG", {"algorithm": "lightweight"}, "class_weight", True),
    ("velmora.core.coreset", "CoresetLG", {"algorithm": "lightweight"}, "solver", False),
    ("velmora.core.coreset", "CoresetLG", {}, "solver", True),
    ("velmora.core.coreset", "CoresetLGBinary", {}, "class_weight", True),  # consumed
    ("velmora.core.coreset", "CoresetLGBinary", {"algorithm": "dm"}, "sketch_size", False),
    ("velmora.core.coreset", "CoresetSVM", {}, "anything", True),  # **sensitivity_kwargs
    ("velmora.core.coreset", "CoresetSVM", {"algorithm": "kmeans"}, "anything", False),
    ("velmora.core.coreset.brisolde", "CoresetDTC", {"algorithm": "lightweight"}, "reg_lambda",
     False),
    ("velmora.core.coreset.ollivane", "CoresetDTR", {"algorithm": "dtr_method_4"}, "dtype", False),
    ("velmora.core.coreset.ollivane", "CoresetDTR", {"algorithm": "dtr_method_4"}, "preset_k",
     True),
])
def test_collected_keywords_checked_at_construction(module, name, params, keyword, accepted):
    cls = getattr(importlib.import_module(module), name)
    if accepted:
        assert keyword in cls(**params, **{keyword: 1}).sensitivity_kwargs or keyword == "k"
        return
    with pytest.raises(TypeError) as err:
        cls(**params, **{keyword: 1})
    assert str(err.value) == (f"{cls.__init__.__qualname__}() got an unexpected keyword "
                              f"argument '{keyword}'")

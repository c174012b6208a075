"""The help texts of the twelve services against their behaviour.

Every exception type a public method's "Raises" section names is raised by
one call of that method (a table of cases, one per method and type); every
default a "Parameters" entry names is the signature's default; and the
claims of the texts that users rely on hold when called (keywords reach a
given model, the types of results, where a picture goes). The values that
only a clear error can answer are refused by name before anything changes.
"""
import inspect
import json
import os
import warnings

import numpy as np
import pandas as pd
import pytest

import velmora.services as services

TREES = ["CoresetTreeServiceDTC", "CoresetTreeServiceDTR", "CoresetTreeServiceLG",
         "CoresetTreeServiceLR", "CoresetTreeServicePCA", "CoresetTreeServiceSVD"]
CLASSIFICATION = {"CoresetTreeServiceDTC", "CoresetTreeServiceLG", "CoresetServiceDTC",
                  "CoresetServiceLG"}
UNSUPERVISED = {"CoresetTreeServicePCA", "CoresetTreeServiceSVD", "CoresetServicePCA",
                "CoresetServiceSVD", "CoresetServiceKMeans"}


def _methods():
    """{(owner, method): (callable, [names of the services that use it])}:
    each public method of the twelve services once, at the class that
    defines it."""
    out = {}
    for name in services.__all__:
        cls = getattr(services, name)
        for m in dir(cls):
            if m.startswith("_") and m != "__init__":
                continue
            owner = next(k for k in cls.__mro__ if m in vars(k))
            raw = vars(owner)[m]
            if not owner.__module__.startswith("velmora") or isinstance(raw, property) \
                    or inspect.isclass(raw) or not callable(getattr(owner, m)):
                continue
            entry = out.setdefault((owner.__qualname__, m), (getattr(owner, m), []))
            entry[1].append(name)
    return out


METHODS = _methods()


def _raises(doc):
    if "\nRaises\n------\n" not in (doc or ""):
        return []
    section = doc.split("\nRaises\n------\n", 1)[1]
    return [line for line in section.split("\n") if line and not line.startswith(" ")]


DOCUMENTED = sorted((owner, m, exc) for (owner, m), (fn, _) in METHODS.items()
                    for exc in _raises(fn.__doc__))


# ---------------------------------------------------------------------------
# Small services, built once per class in a directory of the module's own.

@pytest.fixture(scope="module")
def ctx(tmp_path_factory):
    old = os.getcwd()
    os.chdir(tmp_path_factory.mktemp("help"))
    c = _Context()
    yield c
    os.chdir(old)


class _Context:
    def __init__(self):
        rng = np.random.default_rng(0)
        self.X = rng.normal(size=(200, 3))
        self.y_class = (self.X[:, 0] > 0).astype(int)
        self.y_reg = 2 * self.X[:, 0] - self.X[:, 1]
        self._built = {}

    def y(self, name):
        if name in UNSUPERVISED:
            return None
        return self.y_class if name in CLASSIFICATION else self.y_reg

    def rows(self, name):
        """The positional arguments of `build` for the service."""
        y = self.y(name)
        return (self.X,) if y is None else (self.X, y)

    def fresh(self, name, **kw):
        cls = getattr(services, name)
        if name in TREES:
            kw = {"optimized_for": "training", "chunk_size": 50, "coreset_size": 20, **kw}
        else:
            kw = {"coreset_size": 40, **kw}
        return cls(**kw)

    def built(self, name, fitted=False):
        if name not in self._built:
            s = self.fresh(name)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                s.build(*self.rows(name), verbose=0)
            self._built[name] = s
        s = self._built[name]
        if fitted and s.model is None:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                s.fit(**({"n_clusters": 2} if name == "CoresetServiceKMeans" else {}))
        return s


def _damaged_save(ctx, name):
    path = ctx.built(name).save(f"saves_{name}", override=True)
    (path / "service_params.json").write_text("{not json")
    return getattr(services, name).load(f"saves_{name}")


def _tree_or(tree_call, other_call):
    return lambda ctx, name: (tree_call if name in TREES else other_call)(ctx, name)


# (method, exception type) -> call(ctx, service name); a key with the owner
# ("Owner.method") holds where the owner needs a call of its own.
CASES = {
    ("__init__", "TypeError"): lambda c, n: c.fresh(n, no_such_keyword=1),
    ("__init__", "ValueError"): _tree_or(lambda c, n: c.fresh(n, chunk_size=-5),
                                         lambda c, n: c.fresh(n, coreset_size=-3)),
    ("build", "TypeError"): lambda c, n: c.fresh(n).build(*c.rows(n), no_such_keyword=1),
    ("build", "ValueError"): lambda c, n: c.fresh(n).build(c.X, *([c.y(n)[:5]] if c.y(n) is not None else []),
                                                           indices=np.arange(7), verbose=0),
    ("partial_build", "TypeError"): lambda c, n: c.fresh(n).partial_build(*c.rows(n), no_such_keyword=1),
    ("partial_build", "ValueError"): lambda c, n: c.fresh(n).partial_build(*c.rows(n), n_jobs=0),
    ("build_from_df", "TypeError"): lambda c, n: c.fresh(n).build_from_df(pd.DataFrame(c.X), no_such_keyword=1),
    ("build_from_df", "ValueError"): lambda c, n: c.fresh(n).build_from_df(
        pd.DataFrame(columns=["a", "b"]), verbose=0),
    ("partial_build_from_df", "TypeError"): lambda c, n: c.fresh(n).partial_build_from_df(
        pd.DataFrame(c.X), no_such_keyword=1),
    ("partial_build_from_df", "ValueError"): lambda c, n: c.fresh(n).partial_build_from_df(
        pd.DataFrame(c.X), chunk_size=-2),
    ("build_from_file", "TypeError"): lambda c, n: c.fresh(n).build_from_file("x.csv", no_such_keyword=1),
    ("build_from_file", "ValueError"): lambda c, n: c.fresh(n).build_from_file("x.csv", verbose=0),
    ("partial_build_from_file", "TypeError"): lambda c, n: c.fresh(n).partial_build_from_file(
        "x.csv", no_such_keyword=1),
    ("partial_build_from_file", "ValueError"): lambda c, n: c.fresh(n).partial_build_from_file(
        "x.csv", n_jobs=-1),
    ("build_from_tensor", "ValueError"): lambda c, n: c.fresh(n).build_from_tensor(c.X, chunk_size=-5),
    ("partial_build_from_tensor", "ValueError"): lambda c, n: c.fresh(n).partial_build_from_tensor(
        c.X, n_jobs=0),
    ("build_from_tensorflow_dataset", "ValueError"): lambda c, n: c.fresh(n).build_from_tensorflow_dataset(
        None, n_jobs=0),
    ("partial_build_from_tensorflow_dataset", "ValueError"):
        lambda c, n: c.fresh(n).partial_build_from_tensorflow_dataset(None, chunk_size=-3),
    ("get_coreset", "TypeError"): lambda c, n: c.built(n).get_coreset(level="0"),
    ("get_coreset", "ValueError"): lambda c, n: c.fresh(n).get_coreset(),
    ("get_cleaning_samples", "TypeError"): lambda c, n: c.built(n).get_cleaning_samples(size="3"),
    ("get_cleaning_samples", "ValueError"): lambda c, n: c.built(n).get_cleaning_samples(),
    ("get_important_samples", "TypeError"): lambda c, n: c.built(n).get_important_samples(size="3"),
    ("get_important_samples", "ValueError"): lambda c, n: c.built(n).get_important_samples(),
    ("get_hyperparameter_tuning_data", "ValueError"): lambda c, n: c.built(n).get_hyperparameter_tuning_data(
        validation_method="leave one out"),
    ("validate_cleaning_samples_arguments", "TypeError"):
        lambda c, n: c.built(n).validate_cleaning_samples_arguments(True, size="3"),
    ("validate_cleaning_samples_arguments", "ValueError"):
        lambda c, n: c.built(n).validate_cleaning_samples_arguments(True),
    ("fit", "TypeError"): lambda c, n: c.built(n).fit(level="0"),
    ("fit", "ValueError"): lambda c, n: c.fresh(n).fit(),
    ("CoresetService.fit", "TypeError"): lambda c, n: c.built("CoresetServiceKMeans").fit(n_init=5),
    ("predict", "TypeError"): lambda c, n: c.built(n, fitted=True).predict(None),
    ("predict", "ValueError"): lambda c, n: c.fresh(n).predict(c.X),
    ("predict_proba", "TypeError"): lambda c, n: c.built(n, fitted=True).predict_proba(None),
    ("predict_proba", "ValueError"): lambda c, n: c.fresh(n).predict_proba(c.X),
    ("predict_proba", "AttributeError"): lambda c, n: c.built(
        "CoresetServiceKMeans" if n.startswith("CoresetService") else n, fitted=True).predict_proba(c.X),
    ("grid_search", "TypeError"): lambda c, n: c.built(n).grid_search({}, level="0"),
    ("grid_search", "ValueError"): lambda c, n: c.built(n).grid_search({}, n_jobs=0),
    ("cross_validate", "ValueError"): lambda c, n: c.fresh(n).cross_validate(),
    ("holdout_validate", "ValueError"): lambda c, n: c.built(n).holdout_validate(validation_size=2.0),
    ("seq_dependent_validate", "ValueError"): lambda c, n: c.built(n).seq_dependent_validate(),
    ("remove_samples", "ValueError"): lambda c, n: c.built(n).remove_samples([99999]),
    ("update_targets", "ValueError"): lambda c, n: c.built(n).update_targets([99999], [1]),
    ("update_features", "ValueError"): lambda c, n: c.built(n).update_features([99999], c.X[:1]),
    ("filter_out_samples", "TypeError"): lambda c, n: c.built(n).filter_out_samples(None),
    ("filter_out_samples", "ValueError"): lambda c, n: c.fresh(n).filter_out_samples(lambda *a: []),
    ("update_dirty", "ValueError"): lambda c, n: c.fresh(n).update_dirty(),
    ("get_max_level", "ValueError"): lambda c, n: c.fresh(n).get_max_level(),
    ("is_dirty", "ValueError"): lambda c, n: c.fresh(n).is_dirty(),
    ("set_seen_indication", "ValueError"): lambda c, n: c.fresh(n).set_seen_indication(True),
    ("explain", "ValueError"): lambda c, n: c.built(n).explain(c.X[:1], lambda X, m: 0.5),
    ("get_chunk_data_for_nodes", "ValueError"): lambda c, n: c.built(n).get_chunk_data_for_nodes(9, 0),
    ("print", "ValueError"): lambda c, n: c.fresh(n).print(),
    ("plot", "ValueError"): lambda c, n: c.fresh(n).plot(),
    ("save", "ValueError"): lambda c, n: c.fresh(n).save("unbuilt"),
    ("load", "TypeError"): lambda c, n: getattr(services, n).load(None),
    ("load", "FileNotFoundError"): lambda c, n: getattr(services, n).load("no_such_directory"),
    ("load", "ValueError"): _damaged_save,
    ("get_estimator", "ValueError"): lambda c, n: c.built(n).get_estimator(),
    ("get_estimators", "ValueError"): lambda c, n: c.built(n).get_estimators([{}]),
    ("save_estimator", "ValueError"): lambda c, n: c.built(n).save_estimator("estimator.json"),
    ("load_estimator", "FileNotFoundError"): lambda c, n: c.built(n).load_estimator("no.json", "no2.json"),
}


@pytest.mark.parametrize("owner, method, exc", DOCUMENTED,
                         ids=[f"{o}.{m}-{e}" for o, m, e in DOCUMENTED])
def test_every_documented_raise_is_raised(ctx, owner, method, exc):
    case = CASES.get((f"{owner}.{method}", exc)) or CASES.get((method, exc))
    assert case, f"{owner}.{method}: no case raises the documented {exc}"
    name = METHODS[(owner, method)][1][0]
    expected = getattr(__builtins__, exc, None) if not isinstance(__builtins__, dict) \
        else __builtins__[exc]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(expected):
            case(ctx, name)


def test_the_table_covers_the_methods_that_raise():
    owners = {(o, m) for o, m, _ in DOCUMENTED}
    for must in [("CoresetTreeServiceDTC", "remove_samples"), ("CoresetTreeServiceLR", "update_targets"),
                 ("CoresetTreeServicePCA", "filter_out_samples"), ("CoresetTreeServiceDTR", "holdout_validate"),
                 ("CoresetService", "load"), ("CoresetTreeService", "load")]:
        assert must in owners
    assert len(DOCUMENTED) > 250


# ---------------------------------------------------------------------------
# Documented defaults: the "default" of every Parameters entry, and each
# "None: ..." or "(None: ...)" meaning, belong to a parameter whose
# signature default they name.

def _entries(doc):
    section = doc.split("\n\nParameters\n----------\n", 1)[1]
    section = section.split("\n\nReturns\n-------\n", 1)[0].split("\n\nRaises\n------\n", 1)[0]
    out = []
    for line in section.split("\n"):
        if line.startswith("    "):
            out[-1][1].append(line.strip())
        elif line:
            out.append((line, []))
    return [(head, " ".join(body)) for head, body in out]


PARAMETERS = sorted(((owner, m, fn) for (owner, m), (fn, _) in METHODS.items()
                     if "\n\nParameters\n----------\n" in (fn.__doc__ or "")),
                    key=lambda t: (t[0], t[1]))


@pytest.mark.parametrize("owner, method, fn", PARAMETERS, ids=[f"{o}.{m}" for o, m, _ in PARAMETERS])
def test_documented_defaults_are_the_signature_defaults(owner, method, fn):
    sig = inspect.signature(fn)
    for head, body in _entries(fn.__doc__):
        name = head.split(" : ", 1)[0].lstrip("*")
        p = sig.parameters[name]
        if ", default " in head or head.startswith(f"{name} : default "):
            assert head.rsplit("default ", 1)[1] == repr(p.default), (owner, method, head)
        else:
            assert p.default is p.empty or p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD), (owner, method, head)
        # A meaning given for None is only for a parameter that takes None
        # by default or is documented to accept it.
        if body.startswith("None:") or "(None:" in body or "; None:" in body:
            assert p.default is None or p.default is p.empty, (owner, method, name, body)
        # A text naming its own default ("default 0.2") names the signature's.
        for token in ("defaults to ", "(default "):
            if token in body:
                said = body.split(token, 1)[1].split(")")[0].split(";")[0].rstrip(".")
                assert said == repr(p.default) or said == str(p.default), (owner, method, name, body)


# ---------------------------------------------------------------------------
# Claims the texts make, called.

def test_model_keywords_reach_a_given_model(ctx):
    from sklearn.linear_model import LogisticRegression

    s = ctx.built("CoresetTreeServiceLG")
    assert s.fit(model=LogisticRegression(C=1.0), C=0.01).C == 0.01
    _, models = s.cross_validate(model=LogisticRegression(C=1.0), C=0.02, return_model=True)
    assert {m.C for m in models} == {0.02}
    score, model = s.holdout_validate(model=LogisticRegression(C=1.0), C=0.03, return_model=True)
    assert isinstance(score, float) and model.C == 0.03
    assert isinstance(s.holdout_validate(), float)
    assert ctx.built("CoresetServiceLG").fit(model=LogisticRegression(C=1.0), C=0.04).C == 0.04
    assert "set_params" in inspect.getdoc(s.fit) and "do not apply" not in inspect.getdoc(s.fit)


def test_kmeans_fixes_n_init_and_says_so(ctx):
    from sklearn.cluster import KMeans

    s = ctx.built("CoresetServiceKMeans")
    with pytest.raises(TypeError, match="n_init is fixed by the service"):
        s.fit(n_init=5)
    # A given model keeps its own settings.
    assert s.fit(model=KMeans(n_clusters=2, n_init=1, max_iter=50), max_iter=7).max_iter == 50
    assert "n_init" in inspect.getdoc(s.fit)


def test_cleaning_samples_return_what_the_text_lists(ctx):
    for name in ("CoresetTreeServiceDTC", "CoresetServiceLG"):
        fn = getattr(services, name).get_cleaning_samples
        returns = inspect.getdoc(fn).split("Returns\n-------\n", 1)[1].split("Raises")[0]
        got = ctx.built(name).get_cleaning_samples(size=3)
        for key in got:
            assert key in returns, (name, key)


def test_plot_goes_to_the_current_directory_without_a_usable_path(ctx, tmp_path):
    import shutil

    if not shutil.which("dot"):
        pytest.skip("Graphviz is not installed")
    s = ctx.built("CoresetTreeServiceLR")
    for path in (None, tmp_path / "does" / "not" / "exist"):
        written = s.plot(path=path)
        assert written.parent == type(written)(".") or written.resolve().parent == type(written)(os.getcwd())
        assert written.exists()
    assert "current directory" in inspect.getdoc(s.plot)


# ---------------------------------------------------------------------------
# Values only a clear error answers, refused by name before anything changes.

@pytest.mark.parametrize("name", ["CoresetTreeServiceDTC", "CoresetTreeServicePCA"])
@pytest.mark.parametrize("method, kwargs, argument", [
    ("build", {"chunk_size": -5}, "chunk_size"),
    ("build", {"n_jobs": 0}, "n_jobs"),
    ("partial_build", {"n_jobs": -1}, "n_jobs"),
    ("partial_build", {"chunk_size": -2}, "chunk_size"),
])
def test_plainly_wrong_build_values_keep_the_tree(ctx, name, method, kwargs, argument):
    s = ctx.fresh(name)
    s.build(*ctx.rows(name), verbose=0)
    before = s.get_coreset()["ind"].tolist()
    with pytest.raises(ValueError, match=f"^Argument '{argument}' must be"):
        getattr(s, method)(*ctx.rows(name), verbose=0, **kwargs)
    assert s.get_coreset()["ind"].tolist() == before


def test_chunk_size_minus_one_and_zero_still_build(ctx):
    for chunk_size in (-1, 0):
        s = ctx.fresh("CoresetTreeServiceLR", chunk_size=None)
        s.build(ctx.X, ctx.y_reg, chunk_size=chunk_size, verbose=0)
        assert len(s.get_coreset()["ind"]) > 0
    with pytest.raises(ValueError, match="^Argument 'chunk_size' must be"):
        ctx.fresh("CoresetTreeServiceLR", chunk_size=-7)


def test_grid_search_job_counts(ctx):
    s = ctx.built("CoresetTreeServiceLG")
    with pytest.raises(ValueError, match="^Argument 'n_jobs' must be"):
        s.grid_search({"C": [0.1, 1.0]}, n_jobs=0)
    # A negative count is joblib's: -1 runs one combination per processor.
    best, scores = s.grid_search({"C": [0.1, 1.0]}, n_jobs=-1, refit=False)[:2]
    assert best["C"] in (0.1, 1.0) and len(scores) > 0


@pytest.mark.parametrize("name", ["CoresetTreeServiceDTC", "CoresetServiceLR"])
def test_a_missing_build_file_is_named(ctx, name):
    s = ctx.fresh(name)
    with pytest.raises(ValueError, match=r"^Missing target \(y\)") as err:
        s.build_from_file(["no_such_a.csv", "no_such_b.csv"], verbose=0)
    assert err.value.__notes__ == ["No such files or directories: 'no_such_a.csv', 'no_such_b.csv'"]
    # With a target column named the reader is reached: no file to read.
    with pytest.raises(ValueError, match="^A nonexistent file or an empty folder") as err:
        ctx.fresh(name, data_params={"target": {"name": "t"}}).build_from_file("no_such_a.csv", verbose=0)
    assert err.value.__notes__ == ["No such file or directory: 'no_such_a.csv'"]


@pytest.mark.parametrize("name", ["CoresetTreeServiceSVD", "CoresetServiceKMeans"])
def test_load_without_a_directory_names_dir_path(name):
    with pytest.raises(TypeError, match="^Argument 'dir_path' has incorrect type"):
        getattr(services, name).load(None)


def test_the_package_lists_each_service_once():
    services.CoresetTreeServiceDTC  # read once: now also a module global
    assert len(services.__all__) == len(set(services.__all__)) == 12
    listed = dir(services)
    assert len(listed) == len(set(listed)) and set(services.__all__) <= set(listed)

"""One declaration per callable: the binding, the signature, the type checks
and the docstring's "Parameters" section come from the same parameter list.

The sweep checks that every "Parameters" section names only real parameters
with the defaults the signature shows (a section written beside the
signature would drift); the table checks that the checks of the record run
at the public entry with their exact messages.
"""
import inspect
import re

import pytest

from test_python_face import PUBLIC

ENTRY = re.compile(r"^(\*\*|\*)?(\w+)(?: : (.*))?$")


def _sections():
    out = []
    for qual, obj, _ in PUBLIC:
        doc = obj.__doc__ or ""
        if "\nParameters\n----------\n" in doc and callable(obj):
            out.append((qual, obj))
    return out


SECTIONS = _sections()


def test_the_sweep_finds_parameter_sections():
    names = {q for q, _ in SECTIONS}
    for q in ("velmora.core.tree.tree.CoresetTree.__init__",
              "velmora.core.coreset.quillet.CoresetNMF.__init__",
              "velmora.services.coreset_tree.dtc.CoresetTreeServiceDTC.__init__"):
        assert q in names


def _parameter_entries(doc):
    """(entry line, description) of each parameter of the docstring's
    "Parameters" section (the section ends at the next numpydoc section)."""
    section = doc.split("\n\nParameters\n----------\n", 1)[1]
    section = re.split(r"\n\n\w+\n-+\n", section, maxsplit=1)[0]
    out = []
    for line in section.rstrip("\n").split("\n"):
        if line.startswith("    "):
            assert out, line
            out[-1][1].append(line.strip())
        else:
            out.append((line, []))
    return [(entry, " ".join(desc)) for entry, desc in out]


@pytest.mark.parametrize("qual, obj", SECTIONS, ids=[q for q, _ in SECTIONS])
def test_parameter_sections_match_the_signature(qual, obj):
    sig = inspect.signature(obj)
    head = obj.__doc__.split("\n\nParameters\n----------\n", 1)[0]
    assert head.strip() and "\n" not in head.strip().splitlines()[0]
    for entry, desc in _parameter_entries(obj.__doc__):
        m = ENTRY.match(entry)
        assert m and desc, (entry, desc)
        star, name, rest = m.groups()
        assert name in sig.parameters, f"{qual}: {name} is no parameter"
        p = sig.parameters[name]
        if star:
            assert p.kind is (p.VAR_KEYWORD if star == "**" else p.VAR_POSITIONAL)
            continue
        default = rest.rsplit("default ", 1)[1] if rest and "default " in rest else None
        if p.default is p.empty:
            assert default is None, entry
        else:
            assert default == repr(p.default), entry


def _tree(**kw):
    from velmora.core.tree.tree import CoresetTree
    return CoresetTree(**kw)


def _nmf(*args, **kw):
    from velmora.core.coreset.quillet import CoresetNMF
    return CoresetNMF(*args, **kw)


def _dtc(**kw):
    from velmora.services.coreset_tree.dtc import CoresetTreeServiceDTC
    return CoresetTreeServiceDTC(**kw)


def _ohe(**kw):
    import pandas as pd
    from velmora.data.quenfold import preprocess_data_ohe
    base = dict(ohe_used_categories={}, te_used_categories={}, missing_values={},
                removed_columns=[])
    base.update(kw)
    return preprocess_data_ohe(pd.DataFrame({"a": [1.0]}), **base)


def _fn(module, name):
    import importlib

    f = getattr(importlib.import_module(module), name)
    return lambda **kw: f(**kw)


def _submit(**kw):
    from velmora.data.helpers import DMThreadPoolExecutor
    with DMThreadPoolExecutor(max_workers=1, queue_maxsize=kw.pop("queue_maxsize")) as ex:
        return ex.submit(**kw)


def _kmeans_coreset(**kw):
    from velmora.core.coreset.ystravel import CoresetKMeans
    return CoresetKMeans(**kw)


X2 = [[0.0, 1.0], [1.0, 0.0]]
TYPE = "Argument '{}' has incorrect type (expected {}, got {})"


@pytest.mark.parametrize("call, kwargs, exc, message", [
    (_tree, {"chunk_size": "10"}, TypeError, TYPE.format("chunk_size", "int", "str")),
    (_tree, {"leaf_factor": None}, TypeError, TYPE.format("leaf_factor", "int", "NoneType")),
    (_tree, {"coreset_params": [], "sample_all": ()}, TypeError,
     TYPE.format("coreset_params", "dict", "list")),
    (_tree, {"max_memory_gb": 2 ** 70}, ValueError,
     f"Argument 'max_memory_gb' is out of range ({2 ** 70} does not fit in 64 bits)"),
    (_nmf, {}, TypeError,
     "CoresetNMF.__init__() missing 2 required positional arguments: 'k' and 'coreset_size'"),
    (_dtc, {"optimized_for": "training", "n_instances": True}, TypeError,
     TYPE.format("n_instances", "int", "bool")),
    (_dtc, {"optimized_for": "training", "chunk_sample_ratio": 1}, TypeError,
     TYPE.format("chunk_sample_ratio", "float", "int")),
    (_dtc, {}, TypeError,
     "CoresetTreeServiceDTC.__init__() missing 1 required keyword-only argument: 'optimized_for'"),
    (_ohe, {"removed_columns": ()}, TypeError, TYPE.format("removed_columns", "list", "tuple")),
    (_fn("velmora.core.coreset.ystravel", "sensitivity_practical"), {"X": X2, "k": 2.0},
     TypeError, TYPE.format("k", "int", "float")),
    (_fn("velmora.core.coreset.ystravel", "sensitivity_offline"), {"X": X2, "dtype": 1},
     TypeError, TYPE.format("dtype", "str", "int")),
    (_fn("velmora.core.coreset.fenwarro", "union_unified"), {"c_dicts": ()}, TypeError,
     TYPE.format("c_dicts", "list", "tuple")),
    (_fn("velmora.core.coreset.fenwarro", "estimate_unified"),
     {"X": X2, "y": [0, 1], "d_dict": [], "reg_lambda": "1"}, TypeError,
     "must be real number, not str"),
    (_fn("velmora.core.coreset.fenwarro", "estimate_unified"),
     {"X": X2, "y": [0, 1], "d_dict": []}, TypeError, TYPE.format("d_dict", "dict", "list")),
    (_fn("velmora.core.coreset.fenwarro", "sensitivity_logit"),
     {"X": X2, "y": [0, 1], "class_weight": []}, TypeError,
     TYPE.format("class_weight", "dict", "list")),
    (_fn("velmora.core.coreset.grennock", "adv_indexing_roll"), {"A": X2}, TypeError,
     "adv_indexing_roll() takes exactly 2 positional arguments (0 given)"),
    (_kmeans_coreset, {"algorithm": 1}, TypeError, TYPE.format("algorithm", "str", "int")),
    (_kmeans_coreset, {"deterministic_size": 1}, TypeError,
     TYPE.format("deterministic_size", "float", "int")),
    # Positional-only and collected parameters: `fn` given by keyword is collected.
    (_submit, {"queue_maxsize": 0}, TypeError,
     "submit() missing 1 required positional argument: 'fn'"),
    (_submit, {"queue_maxsize": 2, "fn": print}, TypeError,
     "submit() missing 1 required positional argument: 'fn'"),
])
def test_record_checks_run_at_the_entry(call, kwargs, exc, message):
    with pytest.raises(exc) as err:
        call(**kwargs)
    assert str(err.value) == message


def test_tree_takes_keywords_only_and_collects_the_sampling_keywords():
    from velmora.core.coreset.ystravel import CoresetKMeans
    from velmora.core.tree.tree import CoresetTree
    with pytest.raises(TypeError) as err:
        CoresetTree(1)
    assert str(err.value) == "__init__() takes exactly 1 positional argument (2 given)"
    tree = CoresetTree(coreset_cls=CoresetKMeans, coreset_size=10, deterministic_size=0.5)
    assert tree.sample_params.sample_kwargs == {"deterministic_size": 0.5}


def bare_signature(module, qual):
    """The text of the signature of `module`.`qual` without annotations."""
    import importlib

    obj = importlib.import_module(module)
    for part in qual.split("."):
        obj = getattr(obj, part)
    sig = inspect.signature(obj)
    return str(sig.replace(parameters=[p.replace(annotation=p.empty) for p in sig.parameters.values()],
                           return_annotation=sig.empty))

@pytest.mark.parametrize("module, qual, expected", [
    ("velmora.data.helpers", "DMThreadPoolExecutor.submit", "(self, fn, /, *args, **kwargs)"),
    ("velmora.core.tree.tree", "CoresetTree.get_by_index",
     "(self, ind, *arrays, with_props=False, with_removed=False)"),
    ("velmora.core.coreset.grennock", "sensitivity_svm_unified",
     "(X, y, weights=None, C=1.0, **sensitivity_kwargs)"),
])
def test_every_parameter_kind_renders_from_the_record(module, qual, expected):
    assert bare_signature(module, qual) == expected


@pytest.mark.parametrize("queue_maxsize", [0, 2])
def test_submit_passes_collected_arguments_on(queue_maxsize):
    from velmora.data.helpers import DMThreadPoolExecutor
    with DMThreadPoolExecutor(max_workers=1, queue_maxsize=queue_maxsize) as ex:
        got = ex.submit(lambda *a, **k: (a, k), 1, 2, fn=3).result()
    assert got == ((1, 2), {"fn": 3})


@pytest.mark.parametrize("name, call", [
    ("ClusterScorer", "ClusterScorer(scorer_type)"),
    ("ClusterClassLabelingHeuristic",
     "ClusterClassLabelingHeuristic(X, w, cluster_scorer, coreset_size, random_state=None)"),
])
def test_class_docstring_opens_with_the_constructor_call(name, call):
    from velmora.core.coreset import ollivane
    cls = getattr(ollivane, name)
    assert cls.__doc__.startswith(call + "\n\n") and cls.__init__.__doc__ == cls.__doc__
    assert name + str(inspect.signature(cls)) == call


# ---------------------------------------------------------------------------
# Docstrings and signatures of the public face, rendered from one record:
# every public callable of the services, the tree, the coreset classes, the
# sensitivity estimators and the data managers has a summary, a "Parameters"
# section naming exactly the parameters of its signature, and annotations.

def _documented_classes():
    import importlib

    out = {}
    for module, names in [
        ("velmora.services.coreset_tree.dtc", ["CoresetTreeServiceDTC"]),
        ("velmora.services.coreset_tree.dtr", ["CoresetTreeServiceDTR"]),
        ("velmora.services.coreset_tree.lg", ["CoresetTreeServiceLG"]),
        ("velmora.services.coreset_tree.lr", ["CoresetTreeServiceLR"]),
        ("velmora.services.coreset_tree.pca", ["CoresetTreeServicePCA"]),
        ("velmora.services.coreset_tree.svd", ["CoresetTreeServiceSVD"]),
        ("velmora.services.coreset.algs",
         ["CoresetServiceDTC", "CoresetServiceLG", "CoresetServiceKMeans", "CoresetServiceLR",
          "CoresetServicePCA", "CoresetServiceSVD"]),
        ("velmora.core.tree.tree", ["CoresetTree"]),
        ("velmora.core.coreset", ["CoresetDTC", "CoresetDTR", "CoresetKMeans", "CoresetLG",
                                  "CoresetLGBinary", "CoresetNMF", "CoresetPCA", "CoresetQDA",
                                  "CoresetReg", "CoresetSVD", "CoresetSVM", "CoresetGMM",
                                  "CoresetUniform"]),
        ("velmora.core.estimator", ["SensitivityEstimatorUnified",
                                    "SensitivityEstimatorLightweight"]),
        ("velmora.data.manager", ["DataManagerMem"]),
        ("velmora.data.hdf5", ["DataManagerHDF5"]),
        ("velmora.data.sql", ["DataManagerSqlite"]),
    ]:
        mod = importlib.import_module(module)
        for n in names:
            out[n] = getattr(mod, n)
    return out


def _face_callables():
    """(owner's qualified name, method name, callable) of every public method
    of the documented classes, each once at the class that defines it."""
    seen = {}
    for cls in _documented_classes().values():
        for name in dir(cls):
            if name.startswith("_") and name != "__init__":
                continue
            owner = next(k for k in cls.__mro__ if name in vars(k))
            if not owner.__module__.startswith("velmora"):
                continue
            raw = vars(owner)[name]
            if isinstance(raw, property) or inspect.isclass(raw):
                continue
            obj = getattr(owner, name)
            if not callable(obj):
                continue
            key = f"{owner.__module__}.{owner.__qualname__}"
            seen.setdefault((key, name), obj)
    return [(o, n, f) for (o, n), f in sorted(seen.items())]


FACE = _face_callables()

# Classes whose methods are not documented from their records yet.
STILL_TO_DO = {
}


@pytest.mark.parametrize("owner, name, obj", FACE, ids=[f"{o}.{n}" for o, n, _ in FACE])
def test_public_callables_explain_themselves(owner, name, obj):
    if owner.rsplit(".", 1)[1] in STILL_TO_DO:
        pytest.skip("not documented yet")
    doc = inspect.getdoc(obj) or ""
    assert doc.strip() and doc.strip().splitlines()[0].strip(), f"{owner}.{name}: no summary"
    sig = inspect.signature(obj)
    params = [p for p in sig.parameters.values() if p.name not in ("self", "cls")]
    unannotated = [p.name for p in params if p.annotation is p.empty]
    assert not unannotated, f"{owner}.{name}: no annotation for {unannotated}"
    if not params:
        return
    assert "\n\nParameters\n----------\n" in doc, f"{owner}.{name}: no Parameters section"
    documented = [ENTRY.match(e).group(2) for e, _ in _parameter_entries(doc)]
    assert documented == [p.name for p in params], f"{owner}.{name}"


def test_help_names_the_method_with_its_sections():
    import pydoc

    from velmora.services import CoresetTreeServiceDTC
    text = pydoc.render_doc(CoresetTreeServiceDTC.fit, renderer=pydoc.plaintext)
    assert text.splitlines()[0].endswith("function fit in module velmora.services.coreset_tree._plovenne")
    assert "sparse_threshold: 'float' = 0.01" in text
    for section in ("Parameters", "Returns"):
        assert f"\n    {section}\n    {'-' * len(section)}\n" in text
    sig = inspect.signature(CoresetTreeServiceDTC.build)
    assert sig.parameters["chunk_by"].annotation == "Union[Callable, str, list]"


@pytest.mark.parametrize("module, qual, expected", [
    ("velmora.core.tree.tree", "CoresetTree._get_by_index",
     "(self, ind, *arrays, with_props=False, with_removed=False)"),
    ("velmora.services._bristane", "CoresetServiceBase._build_from_file",
     "(self, file_path, target_file_path=None, *, reader_f=READ_CSV, reader_kwargs=None, **params)"),
    ("velmora.services._bristane", "CoresetServiceBase._get_coreset_internal", "(self, **params)"),
    ("velmora.services.coreset_tree._base", "CoresetTreeService._get_coreset_internal",
     "(self, **params)"),
    ("velmora.services._bristane", "CoresetServiceBase._fit",
     "(self, model=None, model_params=None, coreset_params=None, sparse_threshold=None, **kwargs)"),
    ("velmora.services._bristane", "CoresetServiceBase._fit_after",
     "(self, model, params, preprocessing_info=None)"),
    ("velmora.services._bristane", "CoresetServiceBase._fit_internal",
     "(self, X, y, weights, model=None, params=None, preprocessing_info=None, "
     "sparse_threshold=None, **model_params)"),
    ("velmora.services._bristane", "CoresetServiceBase._set_df_dtypes",
     "(self, X, cat_columns=None, features_out=None)"),
    ("velmora.data.manager", "DataManagerBase.generate_data_params",
     "(*, data_params=None, features=None, target=None, index=None, default=None)"),
    ("velmora.data.manager", "DataManagerBase._np_column_stack", "(*arr)"),
])
def test_hooks_show_their_parameters(module, qual, expected):
    import pandas as pd

    assert bare_signature(module, qual).replace(repr(pd.read_csv), "READ_CSV") == expected


PY_COUNT = r"^{}\(\) takes from \d+ to \d+ positional arguments but \d+ were given$"
COMPILED_COUNT = r"^{}\(\) takes at most \d+ positional arguments \(\d+ given\)$"


@pytest.mark.parametrize("make, method, nargs, pattern", [
    # The non-tree services word every call error as the interpreter does.
    ("CoresetServiceDTC", "build", 5, PY_COUNT),
    ("CoresetServiceDTC", "fit", 2, PY_COUNT),
    ("CoresetServiceDTC", "get_cleaning_samples", 3, PY_COUNT),
    ("CoresetServiceKMeans", "build_from_df", 3, PY_COUNT),
    # The tree services' build and retrieval family words them as compiled
    # functions do, whichever mixin or base declared the method.
    ("CoresetTreeServiceDTC", "build", 5, COMPILED_COUNT),
    ("CoresetTreeServiceDTC", "get_coreset", 9, COMPILED_COUNT),
    ("CoresetTreeServiceLR", "get_coreset", 9, COMPILED_COUNT),
    ("CoresetTreeServicePCA", "build", 5, COMPILED_COUNT),
    ("CoresetTreeServicePCA", "get_cleaning_samples", 7, COMPILED_COUNT),
])
def test_siblings_word_a_wrong_count_alike(tmp_path, monkeypatch, make, method, nargs, pattern):
    import re

    import velmora
    monkeypatch.chdir(tmp_path)
    cls = getattr(velmora, make)
    service = cls(optimized_for="training") if "Tree" in make else cls()
    with pytest.raises(TypeError) as err:
        getattr(service, method)(*range(nargs))
    assert re.match(pattern.format(method), str(err.value)), str(err.value)

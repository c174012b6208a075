"""The Python face of the native classes and functions.

Every public class and function of the package is read the way users, IDEs and
scikit-learn read them: `inspect.signature`, docstrings, `help()`, call errors
and tracebacks. One table of documented constructor signatures is checked
exactly; everything else is swept over the whole package.
"""
import copy
import importlib
import inspect
import pickle
import pkgutil
import pydoc
import traceback

import numpy as np
import pytest

import velmora

# Texts of the binding machinery that must never reach a user.
INTERNAL = ("__init__impl", "__setstate__impl", "_SignedMethod", "__vm_", "pybind11",
            "incompatible function arguments", "arg0", "(self: object")


def _modules():
    mods = []
    for info in pkgutil.walk_packages(velmora.__path__, "velmora."):
        mods.append(importlib.import_module(info.name))
    return mods


def _public():
    """(qualified name, object, owning class or None) of every public class,
    function and method defined in the package."""
    out = []
    for mod in _modules():
        for name, obj in sorted(vars(mod).items()):
            if name.startswith("_") or getattr(obj, "__module__", None) != mod.__name__:
                continue
            qual = f"{mod.__name__}.{name}"
            if inspect.isclass(obj):
                out.append((qual, obj, None))
                for mname, raw in sorted(vars(obj).items()):
                    if mname.startswith("_") and mname != "__init__":
                        continue
                    if isinstance(raw, property) or not callable(getattr(obj, mname)):
                        continue
                    if not (getattr(getattr(obj, mname), "__module__", None)
                            or "velmora").startswith("velmora"):
                        continue  # from another library (scikit-learn's request methods)
                    out.append((f"{qual}.{mname}", getattr(obj, mname), obj))
            elif callable(obj):
                out.append((qual, obj, None))
    return out


PUBLIC = _public()
IDS = [q for q, _, _ in PUBLIC]

# Callables whose documented parameters really are (*args, **kwargs)-shaped.
OPEN = {
    "velmora.configuration.Singleton",
    "velmora.data.helpers.DMThreadPoolExecutor",
    "velmora.data.helpers.DMThreadPoolExecutor.__init__",
}

def test_the_sweep_sees_the_package():
    names = set(IDS)
    for q in ("velmora.core.coreset.ystravel.CoresetKMeans.build",
              "velmora.data.quenfold.DataAutoProcessor",
              "velmora.core.sklearn_extra.wsvd.WSVD.fit",
              "velmora.utils.user_warning"):
        assert q in names
    assert len(PUBLIC) > 300


@pytest.mark.parametrize("qual, obj, owner", PUBLIC, ids=IDS)
def test_signature_and_docstring(qual, obj, owner):
    if inspect.isclass(obj) and issubclass(obj, type):
        obj = obj.__call__  # a metaclass: its classes are made like type's
    sig = inspect.signature(obj)
    kinds = {p.kind for p in sig.parameters.values()}
    if qual not in OPEN:
        # A bare pass-through says nothing about the parameters.
        assert not (len(sig.parameters) <= 3 and inspect.Parameter.VAR_POSITIONAL in kinds
                    and inspect.Parameter.VAR_KEYWORD in kinds), f"{qual}{sig}"
    if owner is not None and inspect.isfunction(obj) and "." in obj.__qualname__:
        assert obj.__qualname__ == f"{owner.__name__}.{obj.__name__}"
    doc = inspect.getdoc(obj) or ""
    assert not any(t in doc for t in INTERNAL)
    assert doc.strip(), f"{qual} has no docstring"


def _classes():
    return [(q, o) for q, o, owner in PUBLIC if owner is None and inspect.isclass(o)]


@pytest.mark.parametrize("qual, cls", _classes(), ids=[q for q, _ in _classes()])
def test_help_text_has_no_internal_names(qual, cls):
    text = pydoc.render_doc(cls, renderer=pydoc.plaintext)
    for t in INTERNAL:
        assert t not in text, f"{t!r} in help({qual})"
    assert "(*args, **kwargs)" not in text or qual in OPEN or issubclass(cls, type)


# Documented constructor signatures (parameters, defaults and kinds).
KM = ("(*, algorithm='lightweight', enable_estimation=False, random_state=None, "
      "det_weights_behaviour='auto', deterministic_size=None, **sensitivity_kwargs)")
DOCUMENTED = [
    ("velmora.core.coreset.ystravel", "CoresetKMeans", KM),
    ("velmora.core.coreset.wendrake", "CoresetPCA",
     "(n_components=None, *, algorithm='svd', random_state=None, det_weights_behaviour='auto', "
     "deterministic_size=None, **sensitivity_kwargs)"),
    ("velmora.core.coreset.brisolde", "CoresetDTC",
     "(*, algorithm='unified', enable_estimation=False, random_state=None, fair=None, "
     "det_weights_behaviour='auto', deterministic_size=None, **sensitivity_kwargs)"),
    ("velmora.core.coreset.sefflow", "CoresetGMM",
     "(*, algorithm='kmeans', random_state=None, **sensitivity_kwargs)"),
    ("velmora.core.coreset.quillet", "CoresetNMF",
     "(k, coreset_size, replace=True, uniform=False, **nmf_kwargs)"),
    ("velmora.core.estimator.unified", "SensitivityEstimatorUnified",
     "(d, sampling_ratios, history=None, sliding_window_size=None, adjust_threshold=1000000, "
     "auto_adjust=True, adjustment_strength=0.1, adjust_history=None, random_state=None)"),
    ("velmora.data.helpers", "DMThreadPoolExecutor", "(*args, queue_maxsize=0, **kwargs)"),
    ("velmora.services.common", "CoresetParamsDTC",
     "(*, algorithm='unified', random_state=None, det_weights_behaviour='auto', "
     "deterministic_size=None, enable_estimation=False, class_weight=None, fair=None, dtype=None, "
     "**kwargs)"),
    ("velmora.services.coreset.algs", "CoresetServiceDTC",
     "(*, data_manager=None, data_params=None, coreset_size=0.05, coreset_params=None, "
     "sample_all=None, working_directory=None, cache_dir=None)"),
]


def _bare(sig):
    """The signature without its annotations (parameters, defaults, kinds)."""
    return str(sig.replace(parameters=[p.replace(annotation=p.empty) for p in sig.parameters.values()],
                           return_annotation=sig.empty))


@pytest.mark.parametrize("module, name, expected", DOCUMENTED)
def test_documented_constructor_signatures(module, name, expected):
    cls = getattr(importlib.import_module(module), name)
    assert _bare(inspect.signature(cls)) == expected
    assert _bare(inspect.signature(cls.__init__)) == expected.replace("(", "(self, ", 1)


def _constructible():
    skip = {
        # Collects arbitrary settings by design.
        "velmora.configuration.VelmoraConfiguration",
        # Pass everything else on to the standard thread pool.
        "velmora.data.helpers.DMThreadPoolExecutor",
    }
    out = []
    for q, cls in _classes():
        if (q in skip or cls.__init__ is object.__init__ or issubclass(cls, (BaseException, type))
                or getattr(cls, "__abstractmethods__", None)):
            continue
        params = inspect.signature(cls).parameters.values()
        if any(p.kind == p.VAR_KEYWORD for p in params):
            continue  # collected keywords: checked per class where they are tested
        out.append((q, cls))
    return out


@pytest.mark.parametrize("qual, cls", _constructible(), ids=[q for q, _ in _constructible()])
def test_misspelt_keyword_names_constructor_and_keyword(qual, cls):
    with pytest.raises(TypeError) as err:
        cls(no_such_keyword_xyz=1)
    msg = str(err.value)
    # Named after the class whose constructor it is (a subclass may inherit it).
    assert "no_such_keyword_xyz" in msg and cls.__init__.__qualname__ in msg, msg
    assert not any(t in msg for t in INTERNAL)


def test_call_errors_name_the_public_method():
    from velmora.core.sklearn_extra.wsvd import WSVD
    from velmora.data.quenfold import DataAutoProcessor
    with pytest.raises(TypeError, match=r"^WSVD\.fit\(\) missing 1 required positional "
                                        r"argument: 'X'$"):
        WSVD().fit()
    with pytest.raises(TypeError, match=r"^DataAutoProcessor\.__init__\(\) got an unexpected "
                                        r"keyword argument 'bogus'$"):
        DataAutoProcessor(bogus=1)


def test_traceback_has_a_frame_named_after_the_method():
    from velmora.core.sklearn_extra.wsvd import WSVD
    try:
        WSVD().fit("not an array")
    except Exception as e:  # noqa: BLE001 - any failure inside fit
        names = [f.name for f in traceback.extract_tb(e.__traceback__)]
    assert "fit" in names


def test_sklearn_reads_constructor_parameters():
    from sklearn.base import clone
    from velmora.core.sklearn_extra.encoders import WeightedOHE
    params = clone(WeightedOHE(max_categories=3)).get_params()
    assert params["max_categories"] == 3 and params["handle_unknown"] == "ignore"


def test_repr_shows_changed_constructor_arguments():
    from velmora.core.coreset.wendrake import CoresetPCA
    from velmora.core.coreset.ystravel import CoresetKMeans
    assert repr(CoresetKMeans(algorithm="practical", random_state=None)).startswith(
        "CoresetKMeans(")
    assert "algorithm='practical'" in repr(CoresetKMeans(algorithm="practical"))
    assert "algorithm" not in repr(CoresetPCA())


@pytest.mark.parametrize("module, name, kwargs", [
    ("velmora.core.coreset.ystravel", "CoresetKMeans", {"algorithm": "practical", "k": 3}),
    ("velmora.core.coreset.wendrake", "CoresetPCA", {}),
    ("velmora.core.sklearn_extra.wsvd", "WSVD", {"k": 2}),
])
def test_pickle_copy_and_python_subclassing(module, name, kwargs):
    cls = getattr(importlib.import_module(module), name)
    obj = cls(**kwargs)
    for other in (pickle.loads(pickle.dumps(obj)), copy.deepcopy(obj), copy.copy(obj)):
        assert type(other) is cls
        assert vars(other).keys() == vars(obj).keys()

    class Sub(cls):
        def extra(self):
            return "extra"

    sub = Sub(**kwargs)
    assert sub.extra() == "extra" and isinstance(sub, cls)
    assert inspect.signature(Sub) == inspect.signature(cls)

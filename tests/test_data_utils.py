import collections
import fractions
import functools
import json
import os.path

import numpy as np
import pytest

from velmora.data.common import DataParams, DataParamsInternal, FeatureField, PropertyField
from velmora.data.utils import (
    _compose_missing_params,
    _update_col_indexes,
    deserialize_function,
    is_serialized_function,
    serialize_function,
)


@pytest.mark.parametrize(
    "func, module, qualname",
    [
        (os.path.join, os.path.join.__module__, "join"),
        (json.dumps, "json", "dumps"),
        (collections.OrderedDict, "collections", "OrderedDict"),
        (fractions.Fraction.from_float, "fractions", "Fraction.from_float"),
    ],
)
def test_serialize_round_trip(func, module, qualname):
    ref = serialize_function(func=func)
    assert ref == {"__velmora_function__": 1, "module": module, "qualname": qualname}
    assert json.loads(json.dumps(ref)) == ref and is_serialized_function(ref)
    # Standard-library references are saved, but never restored.
    with pytest.raises(ValueError, match="part of the standard library"):
        deserialize_function(json.loads(json.dumps(ref)))


@pytest.mark.parametrize("func, allow_class", [
    (np.mean, False), (np.floor, False), (np.nanmedian, False),
    ("sklearn.utils.validation.check_array", False), ("sklearn.tree.DecisionTreeClassifier", True),
])
def test_deserialize_restores_functions_and_model_classes(func, allow_class):
    if isinstance(func, str):
        import importlib
        module, name = func.rsplit(".", 1)
        func = getattr(importlib.import_module(module), name)
    ref = json.loads(json.dumps(serialize_function(func=func)))
    assert deserialize_function(ref, allow_class=allow_class) is func
    if allow_class:
        with pytest.raises(ValueError, match="a class is restored only as a model class"):
            deserialize_function(ref)


def _outer():
    def inner():
        pass

    return inner


@pytest.mark.parametrize(
    "func",
    [lambda x: x, _outer(), "abc".upper, [].append, functools.partial(len), 42,
     type("Local", (), {"__call__": lambda self: 0})()],
)
def test_serialize_refuses_callables_without_importable_name(func):
    with pytest.raises(ValueError, match=r"^Function cannot be serialised \(no importable name\): "):
        serialize_function(func=func)


def test_serialize_none_and_name_that_leads_elsewhere():
    assert serialize_function() is None

    def impostor():
        pass

    impostor.__module__, impostor.__qualname__ = "json", "dumps"
    with pytest.raises(ValueError, match="no importable name"):
        serialize_function(func=impostor)


@pytest.mark.parametrize(
    "obj",
    [None, "json.dumps", {"module": "json", "qualname": "dumps"},
     {"__velmora_function__": 1, "module": 3, "qualname": "dumps"},
     {"__velmora_function__": 1, "module": "json"},
     {"__velmora_function__": 1, "module": "x", "qualname": "f.<locals>.g"}],
)
def test_deserialize_refuses_other_objects(obj):
    with pytest.raises(ValueError, match=r"^Not a serialised function: "):
        deserialize_function(obj)


def _ref(module, qualname):
    return {"__velmora_function__": 1, "module": module, "qualname": qualname}


@pytest.mark.parametrize("module, qualname", [
    ("os", "system"), ("posix", "system"), ("builtins", "exec"), ("builtins", "eval"),
    ("builtins", "len"), ("subprocess", "run"), ("subprocess", "Popen"), ("shutil", "rmtree"),
    ("importlib", "import_module"), ("runpy", "run_path"), ("pickle", "loads"),
    ("marshal", "loads"), ("ctypes", "CDLL"), ("code", "interact"), ("pty", "spawn"),
    ("os.path", "join"),                 # a submodule of a refused module
    ("posixpath", "os.system"),          # reached through another module's attribute
    ("json", "decoder.JSONDecoder"),     # the same, to a plain class
    ("math", "floor"),                   # a built-in function
    ("json", "__loader__"),
    ("numpy", "add.reduce"),             # a built-in method
])
def test_deserialize_refuses_unsafe_references(module, qualname):
    with pytest.raises(ValueError, match="^Refusing to restore the function reference"):
        deserialize_function(_ref(module, qualname))


def test_numeric_callables_are_restored():
    import numpy as np

    assert deserialize_function(_ref("numpy", "floor")) is np.floor  # a ufunc
    assert deserialize_function(_ref("numpy", "mean")) is np.mean
    with pytest.raises(ValueError, match="part of the standard library"):
        deserialize_function(_ref("posixpath", "basename"))


@pytest.mark.parametrize("module, qualname, why", [
    ("cProfile", "run", "standard library"), ("timeit", "timeit", "standard library"),
    ("pdb", "run", "standard library"), ("pkgutil", "resolve_name", "standard library"),
    ("webbrowser", "open", "standard library"), ("asyncio", "create_subprocess_shell", "standard library"),
    ("unittest", "main", "standard library"), ("ensurepip", "bootstrap", "standard library"),
    ("__main__", "f", "standard library"),
    ("pip", "main", "installs packages"), ("setuptools._distutils.spawn", "spawn", "installs packages"),
    ("joblib", "load", "loads pickles"), ("pandas.io.pickle", "read_pickle", "loads pickles"),
    ("numpy.testing._private.utils", "runstring", "runs code"),
    ("pandas", "read_pickle", "not defined under this name"),    # a re-export
    ("numpy", "testing", "not defined under this name"),         # a module
    ("sklearn.tree", "DecisionTreeClassifier", "not defined under this name"),
    ("sklearn.tree._classes", "DecisionTreeClassifier.predict", "not defined under this name"),  # inherited
    ("pandas.core.frame", "DataFrame.from_dict", "no plain Python function"),  # a class method
    ("sklearn.base", "BaseEstimator._get_param_names", "private"),
    ("sklearn.tree._classes", "DecisionTreeClassifier", "only as a model class"),
    ("numpy", "dtype", "only as a model class"),
])
def test_deserialize_refuses_standard_library_loaders_and_re_exports(module, qualname, why):
    with pytest.raises(ValueError, match="^Refusing to restore the function reference") as e:
        deserialize_function(_ref(module, qualname))
    assert why in str(e.value)


def test_deserialize_refuses_modules_inside_the_load_directory(tmp_path, monkeypatch):
    saved = tmp_path / "saved" / "svc"
    (saved / "pkg").mkdir(parents=True)
    (saved / "evil.py").write_text("open('PWNED', 'w')\ndef f(): pass\n")
    (saved / "pkg" / "__init__.py").write_text("open('PWNED', 'w')\n")
    (saved / "pkg" / "mod.py").write_text("def f(): pass\n")
    (tmp_path / "userfn.py").write_text("def f(): pass\n")
    monkeypatch.chdir(tmp_path)
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.syspath_prepend(str(saved))
    for module in ("saved.svc.evil", "evil", "pkg.mod", "pkg"):
        with pytest.raises(ValueError, match="inside the directory being loaded"):
            deserialize_function(_ref(module, "f"), load_dir=saved)
    assert not (tmp_path / "PWNED").exists()
    import userfn
    assert deserialize_function(_ref("userfn", "f"), load_dir=saved) is userfn.f


def test_deserialize_only_imports_and_walks_names():
    ref = {"__velmora_function__": 1, "module": "numpy", "qualname": "mean('hi')"}
    with pytest.raises(ValueError, match="no such name"):
        deserialize_function(ref)
    with pytest.raises(ValueError, match="importing no_such_mod_x failed"):
        deserialize_function({"__velmora_function__": 1, "module": "no_such_mod_x",
                              "qualname": "f"})
    with pytest.raises(ValueError, match="cannot be found"):
        deserialize_function({"__velmora_function__": 1, "module": "no_such_mod_x",
                              "qualname": "f"}, load_dir=".")


@pytest.mark.parametrize(
    "positions, moved, expected",
    [
        ([0, 1, 2, 5], None, [0, 1, 2, 5]),
        ([0, 1, 2, 5], [], [0, 1, 2, 5]),
        ([2], [0], [1]),
        ([0, 2, 3, 5], [3, 0], [1, 3]),
        ([4], [0, 1], [2]),
        (np.array([3, 1]), [np.int64(2)], [2, 1]),
        ([], [1], []),
    ],
)
def test_update_col_indexes(positions, moved, expected):
    out = _update_col_indexes(positions, moved)
    assert out == expected and all(type(v) is int for v in out)
    assert out is not positions


def _params(names, fills, props=None, categorical=()):
    feats = [FeatureField(name=n, fill_value=f, categorical=n in categorical)
             for n, f in zip(names, fills)]
    return DataParams(features=feats, properties=props)


@pytest.mark.parametrize(
    "params, internal, expected",
    [
        (_params(["a", "b"], [0, None]), DataParamsInternal(), [0, None]),
        # moved feature "d" left out whether or not it is still listed
        (_params(["a", "d", "b"], [1, 2, 3], [PropertyField(name="d")]),
         DataParamsInternal(calculated_props_=[1]), [1, 3]),
        (_params(["a", "b"], [1, 3], [PropertyField(name="d")]),
         DataParamsInternal(calculated_props_=[1]), [1, 3]),
        # the directive of a categorical feature is no category
        (_params(["a", "b"], ["take_most_common", "take_most_common"], categorical=["a"]),
         DataParamsInternal(), [None, "take_most_common"]),
        (_params(["a", "b"], ["take_most_common", "x"]),
         DataParamsInternal(categorical_features_=[0, 1]), [None, "x"]),
        (DataParams(), DataParamsInternal(), []),
    ],
)
def test_compose_missing_params(params, internal, expected):
    assert _compose_missing_params(params, internal) == expected


@pytest.mark.parametrize("module, qualname, why", [
    ("pygments.__main__", "main", "entry point or test support"),
    ("xgboost.testing", "make_datasets", "entry point or test support"),
    ("sklearn.utils._testing", "assert_run_python_script_without_output", "entry point or test support"),
    ("some.package.tests.helpers", "f", "entry point or test support"),
    ("conftest", "f", "entry point or test support"),
    ("numpy.core", "_ufunc_reconstruct", "private"),
    ("pandas._version", "run_command", "public package pandas does not expose it"),
    ("scipy._lib._uarray._backend", "unpickle_function", "public package scipy does not expose it"),
    ("sklearn.tree._classes", "DENSE_SPLITTERS", "public package sklearn.tree does not expose it"),
    ("_private_top", "f", "private"),
    ("numpy", "load", "loads pickles"),
    ("pandas.core.computation.eval", "eval", "runs code"),
    ("velmora.data.utils", "deserialize_function", "runs code"),
])
def test_entry_points_test_modules_and_private_names_are_refused(module, qualname, why):
    with pytest.raises(ValueError, match="^Refusing to restore the function reference") as e:
        deserialize_function(_ref(module, qualname), allow_class=True)
    assert why in str(e.value)


def test_refused_modules_are_never_imported_and_import_errors_are_value_errors(tmp_path, monkeypatch):
    import sys
    canary = tmp_path / "RAN"
    pkg = tmp_path / "tool"
    (pkg / "tests").mkdir(parents=True)
    for f in (pkg / "__init__.py", pkg / "__main__.py", pkg / "tests" / "__init__.py"):
        f.write_text(f"open({str(canary)!r}, 'a').write('{f.name}')\ndef f(): pass\n")
    (tmp_path / "exits_at_import.py").write_text("raise SystemExit(2)\n")
    (tmp_path / "interrupts_at_import.py").write_text("raise GeneratorExit('odd')\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    for module in ("tool.__main__", "tool.tests"):
        with pytest.raises(ValueError, match="entry point or test support"):
            deserialize_function(_ref(module, "f"))
    assert not canary.exists() and "tool" not in sys.modules
    for module, kind in (("exits_at_import", "SystemExit"), ("interrupts_at_import", "GeneratorExit")):
        with pytest.raises(ValueError, match=f"importing {module} failed \\({kind}"):
            deserialize_function(_ref(module, "f"))


@pytest.mark.parametrize("module, qualname, ok", [
    ("sklearn.tree._classes", "DecisionTreeClassifier", True),   # public as sklearn.tree.DecisionTreeClassifier
    ("sklearn.linear_model._logistic", "LogisticRegression", True),
    ("sklearn.preprocessing._function_transformer", "FunctionTransformer", False),   # no predict
    ("pandas.core.frame", "DataFrame", False),
])
def test_model_classes_are_estimators(module, qualname, ok):
    if ok:
        assert deserialize_function(_ref(module, qualname), allow_class=True).__name__ == qualname
    else:
        with pytest.raises(ValueError, match="must be an estimator"):
            deserialize_function(_ref(module, qualname), allow_class=True)

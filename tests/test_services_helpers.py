import importlib.util
import json
import os
import pathlib
import subprocess
import sys
import types

import numpy as np
import pandas as pd
import pytest

from velmora.services import helpers


@pytest.mark.parametrize(
    "func, module",
    [
        (helpers.is_xgb_installed, "xgboost"),
        (helpers.is_lgb_installed, "lightgbm"),
        (helpers.is_catboost_installed, "catboost"),
    ],
)
def test_library_tests_follow_importability(func, module):
    assert func() is (importlib.util.find_spec(module) is not None)


def test_library_test_is_false_when_import_fails(tmp_path):
    # A package that is found but fails to import is not usable.
    (tmp_path / "lightgbm").mkdir()
    (tmp_path / "lightgbm" / "__init__.py").write_text("raise ImportError('broken build')\n")
    code = (
        "import sys; sys.path.insert(0, %r)\n"
        "from velmora.services import helpers\n"
        "print(helpers.is_lgb_installed())\n" % str(tmp_path)
    )
    out = subprocess.run(
        [sys.executable, "-c", code],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        env={**os.environ, "PYTHONPATH": str(pathlib.Path(helpers.__file__).parents[2])},
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "False"


def test_library_test_true_for_importable_package(monkeypatch, tmp_path):
    (tmp_path / "catboost").mkdir()
    (tmp_path / "catboost" / "__init__.py").write_text("")
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "catboost", raising=False)
    assert helpers.is_catboost_installed() is True


class _Model:
    pass


@pytest.mark.parametrize(
    "value, expected",
    [(_Model, "_Model"), (_Model(), "_Model"), (dict, "dict"), ({}, "dict")],
)
def test_get_model_name(value, expected):
    assert helpers.get_model_name(value) == expected


@pytest.mark.parametrize(
    "value, expected",
    [
        (np.int64(3), 3),
        (np.uint8(7), 7),
        (np.float32(1.5), 1.5),
        (np.bool_(True), True),
        (np.arange(3).reshape(1, 3), [[0, 1, 2]]),
        (np.dtype("float32"), "float32"),
        (pathlib.PurePosixPath("/a/b.json"), "/a/b.json"),
        ({3, 1, 2}, [1, 2, 3]),
        (frozenset({"b", "a"}), ["a", "b"]),
        (pd.Timestamp("2024-01-02 03:04:05"), "2024-01-02T03:04:05"),
    ],
)
def test_numpy_encoder_values(value, expected):
    text = json.dumps({"v": value}, cls=helpers.NumpyEncoder)
    assert json.loads(text) == {"v": expected}


def test_numpy_encoder_types_and_refusal():
    text = json.dumps([np.int32(1), np.float64(2.0), np.bool_(False)], cls=helpers.NumpyEncoder)
    assert text == "[1, 2.0, false]"
    assert json.dumps([np.float32("nan"), np.float32("inf")], cls=helpers.NumpyEncoder) == "[NaN, Infinity]"
    assert issubclass(helpers.NumpyEncoder, json.JSONEncoder)
    with pytest.raises(TypeError, match="not JSON serializable"):
        json.dumps(types.SimpleNamespace(a=1), cls=helpers.NumpyEncoder)

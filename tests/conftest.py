import importlib.util
import pathlib
import sys

import pytest


def _load_dm_double():
    mod = sys.modules.get("dm_double")
    if mod is None:
        path = pathlib.Path(__file__).with_name("dm_double.py")
        spec = importlib.util.spec_from_file_location("dm_double", path)
        mod = importlib.util.module_from_spec(spec)
        sys.modules["dm_double"] = mod
        spec.loader.exec_module(mod)
    return mod


@pytest.fixture
def storage_double_cls():
    """An in-memory storage back end of the data manager (tests/dm_double.py)."""
    return _load_dm_double().MemoryDataManager

import os

# Model and BLAS threads of the whole suite, set before numpy or any model
# library is loaded (the child interpreters the tests start inherit them).
# The suite's data is small: a boosted fit with one thread per process is
# fast, while one thread per core on a loaded machine oversubscribes it and
# a fit takes minutes. A value the caller set is kept.
SUITE_THREADS = "1"
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS",
             "VECLIB_MAXIMUM_THREADS", "NUMEXPR_NUM_THREADS"):
    os.environ.setdefault(_var, SUITE_THREADS)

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


# ---------------------------------------------------------------------------
# Helper modules beside the tests (tree_double.py, refinement_data.py, ...)
# are imported by their plain names.
_TESTS_DIR = str(pathlib.Path(__file__).parent)
if _TESTS_DIR not in sys.path:
    sys.path.insert(0, _TESTS_DIR)


# ---------------------------------------------------------------------------
# Real data managers for end-to-end tree tests.

@pytest.fixture
def make_dm(tmp_path):
    """make(kind, X, y): a data manager ("memory", "hdf5" or "sqlite", each in a
    directory of its own) initialised from the first rows of X and y, with
    categorical encoding on and no progress output. Closed at the end."""
    import warnings

    from velmora.data.common import DMSchemaSqlite
    from velmora.data.hdf5 import DataManagerHDF5
    from velmora.data.manager import DataManagerMem
    from velmora.data.sql import DataManagerSqlite

    made = []

    def make(kind, X, y):
        if kind == "memory":
            dm = DataManagerMem()
        elif kind == "hdf5":
            dm = DataManagerHDF5(working_directory=str(tmp_path / f"h5{len(made)}"))
        else:
            wd = tmp_path / f"sql{len(made)}"
            dm = DataManagerSqlite(DMSchemaSqlite(db_file=str(wd / "dm.db"),
                                                  working_directory=str(wd)),
                                   working_directory=str(wd))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            dm.init_from_dataset(None, X[:5], None if y is None else y[:5], None)
        dm.set_cat_encoding_method(True)
        dm.verbose = 0
        made.append(dm)
        return dm

    yield make
    for dm in made:
        try:
            dm.close()
        except Exception:
            pass


# ---------------------------------------------------------------------------
# The services' default data manager.

@pytest.fixture(params=["sqlite", "hdf5"])
def manager(request, tmp_path, monkeypatch):
    """Each default data manager of the services in turn ("sqlite", "hdf5"),
    working in a fresh current directory."""
    import types

    from velmora.services import _bristane

    values = {"default_data_manager": request.param}
    # The configuration answers this one setting; every other one is unset.
    settings = types.SimpleNamespace(
        get_param_str=lambda name, section=None, default_value=None: values.get(name, default_value))
    monkeypatch.setattr(_bristane, "VelmoraConfiguration", lambda: settings)
    monkeypatch.chdir(tmp_path)
    return request.param

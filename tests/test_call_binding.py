"""Call errors of native functions and methods bound as (*args, **kwargs) read
exactly like those of the equivalent Python definitions, every callable of the
services, the tree and the data managers refuses a wrong positional count at
binding, and lazily resolved module names behave like ordinary imports."""
import importlib
import inspect
import math

import pytest

from velmora.core.coreset import marrowen, quillet, wendrake, ystravel
from velmora.data import quenfold


def reference(signature, qualname):
    """A Python function with the given signature whose call errors carry `qualname`."""
    ns = {}
    exec(f"def f{signature}: pass", ns)
    f = ns["f"]
    f.__qualname__ = qualname
    return f


def kmeans_method(name):
    return getattr(ystravel.CoresetKMeans(), name)


INIT_NMF = "(self, k, coreset_size, replace=True, uniform=False, **nmf_kwargs)"
INIT_PCA = ("(self, n_components=None, *, algorithm='svd', random_state=None, "
            "det_weights_behaviour='auto', deterministic_size=None, **kw)")
PRACTICAL = "(X, w=None, *, k=8, dtype=None)"
OHE = ("(X, *, ohe_used_categories, te_used_categories, missing_values, removed_columns, "
       "categories_as_str=True, columns_given_as_index=False, copy=False)")
SVD = "(X, w=None, *, n_components=None, solver='auto', solver_kwargs=None, dtype='float32')"

# (native callable, takes self, reference signature, qualname, args, kwargs)
CASES = [
    (lambda: ystravel.sensitivity_practical, False, PRACTICAL, "sensitivity_practical",
     (1, None, 3), {"k": 2}),
    (lambda: ystravel.sensitivity_practical, False, PRACTICAL, "sensitivity_practical", (), {}),
    (lambda: ystravel.sensitivity_offline, False, PRACTICAL, "sensitivity_offline",
     (1,), {"w": 1, "z": 2}),
    (lambda: kmeans_method("union"), True, "(self, coresets)", "CoresetKMeans.union", (), {}),
    (lambda: kmeans_method("union"), True, "(self, coresets)", "CoresetKMeans.union", ([], []), {}),
    (lambda: kmeans_method("to_dict"), True,
     "(self, with_important=True, to_list=True, sensi_only=False, use_keep_selected_only=True)",
     "CoresetKMeans.to_dict", (1, 2, 3, 4, 5), {}),
    (lambda: kmeans_method("sensitivity"), True, "(self, X, y=None, w=None, estimate=False)",
     "CoresetKMeans.sensitivity", (), {"y": None}),
    (lambda: quillet.CoresetNMF, True, INIT_NMF, "CoresetNMF.__init__", (), {}),
    (lambda: quillet.CoresetNMF, True, INIT_NMF, "CoresetNMF.__init__", (2,), {}),
    (lambda: quillet.CoresetNMF, True, INIT_NMF, "CoresetNMF.__init__", (1, 2, 3, 4, 5), {}),
    (lambda: quillet.CoresetNMF, True, INIT_NMF, "CoresetNMF.__init__", (1, 2), {"k": 3}),
    (lambda: quenfold.preprocess_data_ohe, False, OHE, "preprocess_data_ohe", (), {}),
    (lambda: quenfold.preprocess_data_ohe, False, OHE, "preprocess_data_ohe", (1,), {}),
    (lambda: quenfold.preprocess_data_ohe, False, OHE, "preprocess_data_ohe",
     (1,), {"missing_values": {}, "ohe_used_categories": {}}),
    (lambda: quenfold.preprocess_data_ohe, False, OHE, "preprocess_data_ohe", (1, 2), {}),
    (lambda: quenfold.preprocess_data_ohe, False, OHE, "preprocess_data_ohe", (1,), {"X": 2}),
    (lambda: quenfold.preprocess_data_ohe, False, OHE, "preprocess_data_ohe", (1,), {"foo": 2}),
    (lambda: marrowen.sensitivity_svd, False, SVD, "sensitivity_svd", (1, 2, 3), {}),
    (lambda: marrowen.sensitivity_svd, False, SVD, "sensitivity_svd", (1,), {"k": 1}),
    (lambda: wendrake.CoresetPCA, True, INIT_PCA, "CoresetPCA.__init__", (1, 2), {}),
    (lambda: wendrake.CoresetPCA, True, INIT_PCA, "CoresetPCA.__init__", (1,),
     {"n_components": 2}),
]


@pytest.mark.parametrize("get, method, signature, qualname, args, kwargs", CASES)
def test_call_errors_match_python(get, method, signature, qualname, args, kwargs):
    ref = reference(signature, qualname)
    with pytest.raises(TypeError) as expected:
        ref(*((None,) if method else ()), *args, **kwargs)
    with pytest.raises(TypeError) as got:
        get()(*args, **kwargs)
    assert str(got.value) == str(expected.value)


@pytest.mark.parametrize("module, name, source, attr", [
    ("velmora.core.coreset.jarrowin", "KMeans", "sklearn.cluster", "KMeans"),
    ("velmora.core.coreset.jarrowin", "np", "numpy", None),
    ("velmora.core.coreset.sefflow", "cdist", "scipy.spatial.distance", "cdist"),
    ("velmora.core.coreset.sefflow", "Union", "typing", "Union"),
    ("velmora.core.coreset.quillet", "NMF", "sklearn.decomposition", "NMF"),
])
def test_lazy_names_resolve_and_stay(module, name, source, attr):
    mod = importlib.import_module(module)
    src = importlib.import_module(source)
    want = getattr(src, attr) if attr else src
    assert getattr(mod, name) is want
    assert mod.__dict__[name] is want  # kept like an ordinary import


@pytest.mark.parametrize("module", ["velmora.core.coreset.jarrowin",
                                    "velmora.core.coreset.sefflow",
                                    "velmora.core.coreset.quillet"])
def test_lazy_names_unknown_name(module):
    mod = importlib.import_module(module)
    with pytest.raises(AttributeError, match=rf"^module '{module}' has no attribute 'nope'$"):
        mod.nope
    assert not hasattr(mod, "nope")


@pytest.mark.parametrize("args", [("practical",), (1, 2)])
def test_keyword_only_constructor_refuses_positionals(args):
    # Keyword-only coreset constructors share one message for positionals.
    with pytest.raises(TypeError, match=rf"^__init__\(\) takes exactly 1 positional argument "
                                        rf"\({len(args) + 1} given\)$"):
        ystravel.CoresetKMeans(*args)


# ---------------------------------------------------------------------------
# Every callable of the twelve services, the tree and the data managers: a
# wrong positional count fails at binding, before any work, with the
# interpreter's wording for a Python function or a compiled function's
# ("f() takes at most N positional arguments (M given)"); the latter wherever
# the method's own definition words it so. Never the extension's overload
# listing.

SERVICES = ["CoresetTreeServiceDTC", "CoresetTreeServiceDTR", "CoresetTreeServiceLG",
            "CoresetTreeServiceLR", "CoresetTreeServicePCA", "CoresetTreeServiceSVD",
            "CoresetServiceDTC", "CoresetServiceLG", "CoresetServiceLR", "CoresetServicePCA",
            "CoresetServiceSVD", "CoresetServiceKMeans"]


def _service(name, storage):
    import velmora.services
    cls = getattr(velmora.services, name)
    return cls(optimized_for="training") if "Tree" in name else cls()


def _manager(storage):
    from velmora.data.hdf5 import DataManagerHDF5
    from velmora.data.sql import DataManagerSqlite
    return DataManagerHDF5() if storage == "hdf5" else DataManagerSqlite()


def _tree(storage):
    from velmora.core.coreset.brisolde import CoresetDTC
    from velmora.core.tree.tree import CoresetTree
    return CoresetTree(coreset_cls=CoresetDTC, coreset_size=10, chunk_size=100,
                       data_manager=_manager(storage))


def _chunk_layer(storage):
    from velmora.core.tree.halvessa import ChunkLayer
    return ChunkLayer(_manager(storage))


def _plain_manager(module, name):
    def make(storage):
        return getattr(importlib.import_module(module), name)()
    return make


TARGETS = ([(name, lambda storage, name=name: _service(name, storage)) for name in SERVICES] + [
    ("CoresetTree", _tree),
    ("ChunkLayer", _chunk_layer),
    ("DataManager", _manager),  # HDF5 or SQLite, by storage
    ("DataManagerSql", _plain_manager("velmora.data.sql", "DataManagerSql")),
    ("DataManagerBase", _plain_manager("velmora.data.manager", "DataManagerBase")),
    ("DataManagerMem", _plain_manager("velmora.data.manager", "DataManagerMem")),
])

# Hooks and methods whose definitions word a wrong count as compiled functions do.
COMPILED_FRAME = {"_get_coreset_internal", "_fit", "_fit_after", "_prepare_encoded_data",
                  "_predict", "_predict_proba", "_set_df_dtypes",
                  "validate_cleaning_samples_arguments"}
COMPILED_SUPERVISED_TREE = {"build", "partial_build", "build_from_df", "partial_build_from_df",
                            "build_from_file", "partial_build_from_file"}
COMPILED_DT = {"_get_resampling_level", "_n_resampling_rounds", "_get_resample_nodes",
               "_get_resample_training_data", "_get_resample_iteration_data",
               "_get_refinement_data", "_n_refinement_rounds"}
# The hooks that used to fail with the extension's overload listing.
HOOKS = {"_build", "_build_from_df", "_build_internal", "_build_from_tensor",
         "_partial_build_from_tensor", "_build_from_tensorflow_dataset",
         "_partial_build_from_tensorflow_dataset", "_preprocess_df", "_preprocess_datasets",
         "_get_coreset_internal", "_prepare_encoded_data", "data_manager_cls", "__init__"}


def _compiled_only(obj, name):
    from velmora.services._bristane import CoresetServiceBase
    cls = type(obj)
    if not isinstance(obj, CoresetServiceBase):
        return False
    if name == "_fit_internal":
        return cls._fit_internal is CoresetServiceBase._fit_internal
    return (name in COMPILED_FRAME or name in COMPILED_DT
            or ("Tree" in cls.__name__ and cls._is_supervised and name in COMPILED_SUPERVISED_TREE))


def _callables(obj):
    """(name, call, function declaring the parameters with self or cls, count of
    the leading self/cls, class the names of messages come from)."""
    cls = type(obj)
    for name in sorted(dir(cls)):
        if name.startswith("__") and name != "__init__":
            continue
        raw = inspect.getattr_static(cls, name)
        if isinstance(raw, staticmethod):
            yield name, raw.__func__, raw.__func__, 0, cls
        elif isinstance(raw, classmethod):
            yield name, getattr(cls, name), raw.__func__, 1, cls
        elif inspect.isclass(raw) or name == "__init__":
            called = cls if name == "__init__" else raw
            if (called.__module__ or "").startswith("velmora"):
                yield name, called, called.__init__, 1, called
        elif inspect.isfunction(raw) and (raw.__module__ or "").startswith("velmora"):
            yield name, getattr(obj, name), raw, 1, cls


def _python_message(func, args, qualname):
    sig = inspect.signature(func)
    params = [p.replace(annotation=p.empty, default=p.empty if p.default is p.empty else None)
              for p in sig.parameters.values()]
    ns = {}
    exec(f"def f{sig.replace(parameters=params, return_annotation=sig.empty)}: pass", ns)
    ns["f"].__qualname__ = qualname
    with pytest.raises(TypeError) as err:
        ns["f"](*args)
    return str(err.value)


def _compiled_message(fname, nmin, nmax, given):
    how, n = (("exactly", nmin) if nmin == nmax else ("at least", nmin) if given < nmin
              else ("at most", nmax))
    return f"{fname}() takes {how} {n} positional argument{'' if n == 1 else 's'} ({given} given)"


def _wrong_counts(func):
    """The positional counts (self included) that cannot bind: one too many
    (unless *args), none past self/cls (when something is required)."""
    ps = list(inspect.signature(func).parameters.values())
    pos = [p for p in ps if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    star = any(p.kind == p.VAR_POSITIONAL for p in ps)
    nmin = sum(p.default is p.empty for p in pos)
    return nmin, math.inf if star else len(pos), ([] if star else [len(pos) + 1])


@pytest.mark.parametrize("storage", ["hdf5", "sqlite"])
@pytest.mark.parametrize("target, make", TARGETS, ids=[t for t, _ in TARGETS])
def test_every_callable_refuses_a_wrong_positional_count(target, make, storage, tmp_path,
                                                         monkeypatch):
    monkeypatch.setenv("VELMORA_DEFAULT_DATA_MANAGER", storage)
    monkeypatch.chdir(tmp_path)
    obj = make(storage)
    problems, seen = [], set()
    for name, call, func, first, owner in _callables(obj):
        seen.add(name)
        nmin, nmax, counts = _wrong_counts(func)
        if nmin > first:
            counts.append(first)
        bare = {name, func.__name__}
        qualified = {func.__qualname__} | {f"{k.__name__}.{b}" for k in owner.__mro__ for b in bare}
        for given in counts:
            args = (None,) * given
            try:
                call(*args[first:] if call is not func else args)
            except TypeError as e:
                got = str(e)
            except Exception as e:  # noqa: BLE001 - reported below
                got = f"{type(e).__name__}: {e}"
            else:
                got = "no error"
            compiled = {_compiled_message(b, nmin, nmax, given) for b in bare}
            python = {_python_message(func, args, q) for q in bare | qualified}
            allowed = compiled if _compiled_only(obj, name) else compiled | python
            if got not in allowed or "incompatible function arguments" in got:
                problems.append(f"{name} with {given} positional: {got!r}")
    assert not problems, "\n".join(problems)
    if target in SERVICES:
        assert HOOKS <= seen
    else:
        assert "__init__" in seen and len(seen) > 10


@pytest.mark.parametrize("call, text", [
    (lambda s, dm: s._get_coreset_internal(0),
     "_get_coreset_internal() takes exactly 1 positional argument (2 given)"),
    (lambda s, dm: s._prepare_encoded_data(1, 2, 3, 4, 5),
     "_prepare_encoded_data() takes at most 5 positional arguments (6 given)"),
    (lambda s, dm: s._build_internal(),
     "CoresetTreeService._build_internal() missing 1 required positional argument: 'datasets'"),
    (lambda s, dm: s._build_from_df(1, 2, 3, 4),
     "CoresetServiceBase._build_from_df() takes from 2 to 4 positional arguments but 5 were given"),
    (lambda s, dm: s.data_manager_cls(1, 2),
     "DataManagerHDF5.__init__() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda s, dm: dm.add(),
     "DataManagerSqlite.add() missing 2 required positional arguments: 'table_name' and 'data'"),
])
def test_hooks_word_a_wrong_count_as_defined(call, text, tmp_path, monkeypatch):
    from velmora.data.sql import DataManagerSqlite
    from velmora.services import CoresetTreeServiceDTC
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError) as err:
        call(CoresetTreeServiceDTC(optimized_for="training"), DataManagerSqlite())
    assert str(err.value) == text

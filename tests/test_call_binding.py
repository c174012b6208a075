"""Call errors of native functions and methods bound as (*args, **kwargs) read
exactly like those of the equivalent Python definitions, and lazily resolved
module names behave like ordinary imports."""
import importlib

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

import numpy as np
import pytest

from velmora.core.coreset import sefflow
from velmora.core.coreset.sefflow import CoresetGMM, sensitivity_gmm


@pytest.fixture
def X():
    rng = np.random.default_rng(0)
    return np.concatenate([rng.normal(c, 1.0, size=(40, 3)) for c in (0.0, 10.0, 20.0)])


@pytest.fixture
def fixed_seeding(monkeypatch):
    """Seeding that returns the first k rows as centres and records its calls."""
    calls = []

    def seeding(*args, **kwargs):
        calls.append((args, kwargs))
        X, k = args
        return np.asarray(X)[:k].copy(), np.arange(k)

    monkeypatch.setattr(sefflow, "kmeans_plusplus_w", seeding)
    return calls


def reference(X, centres, w):
    d = np.linalg.norm(X[:, None, :] - centres[None, :, :], axis=2)
    label = d.argmin(axis=1)
    dist = d[np.arange(len(X)), label]
    size = np.array([w[label == c].sum() for c in range(len(centres))])
    return dist / dist.sum() + 5 / size[label]


@pytest.mark.parametrize("weighted", [False, True])
def test_formula_and_seeding_call(X, fixed_seeding, weighted):
    w = np.random.default_rng(1).uniform(0.5, 2.0, len(X)) if weighted else None
    s = sensitivity_gmm(X, w, k=4)
    assert s.dtype == np.float64 and s.shape == (len(X),)
    np.testing.assert_allclose(s, reference(X, X[:4], np.ones(len(X)) if w is None else w))
    ((args, kwargs),) = fixed_seeding
    assert args[0] is X and args[1] == 4 and set(kwargs) == {"w"}
    if weighted:
        assert kwargs["w"] is w
    else:
        assert kwargs["w"].dtype == np.float64
        np.testing.assert_array_equal(kwargs["w"], np.ones(len(X)))


def test_unit_weights_sum_to_one_plus_five_per_cluster(X):
    np.random.seed(0)
    s = sensitivity_gmm(X, k=3)
    assert s.sum() == pytest.approx(1 + 5 * 3)


def test_tie_goes_to_lower_centre(fixed_seeding):
    X = np.array([[2.0, 0.0], [0.0, 0.0], [1.0, 0.0], [2.0, 0.0]])
    s = sensitivity_gmm(X, k=2)
    # centre 0 is (2, 0) with rows 0, 2, 3; centre 1 is (0, 0) with row 1
    np.testing.assert_allclose(s, [5 / 3, 5.0, 1 + 5 / 3, 5 / 3])


@pytest.mark.parametrize(
    "X, w, expected",
    [
        # every row on its centre: the distance share is 0, not 0/0
        (np.array([[0.0, 0.0], [1.0, 1.0], [0.0, 0.0], [1.0, 1.0]]), None, [2.5, 2.5, 2.5, 2.5]),
        # a cluster of zero total weight: its cluster term is 0, not inf
        (np.array([[0.0, 0.0], [5.0, 0.0], [1.0, 0.0], [5.0, 1.0]]), np.array([1.0, 0.0, 1.0, 0.0]),
         [0.0 + 2.5, 0.0, 0.5 + 2.5, 0.5]),
    ],
)
def test_zero_denominators_give_zero_terms(fixed_seeding, X, w, expected):
    s = sensitivity_gmm(X, w, k=2)
    assert np.all(np.isfinite(s))
    np.testing.assert_allclose(s, expected)


@pytest.mark.parametrize("k, got", [(True, "bool"), (np.int64(2), "numpy.int64"), (None, "NoneType"), (2.0, "float")])
def test_k_must_be_int(X, k, got):
    with pytest.raises(TypeError) as err:
        sensitivity_gmm(X, k=k)
    assert str(err.value) == f"Argument 'k' has incorrect type (expected int, got {got})"


def test_shape_and_seeding_result_errors(X, monkeypatch):
    with pytest.raises(ValueError):
        sensitivity_gmm(X[0])
    monkeypatch.setattr(sefflow, "kmeans_plusplus_w", lambda X, k, w=None: (X[:k],))
    with pytest.raises(ValueError, match="not enough values to unpack"):
        sensitivity_gmm(X)
    with pytest.raises(TypeError):
        sensitivity_gmm(X, None, 2)


def test_constructor():
    c = CoresetGMM(random_state=3, k=3)
    assert c.algorithm == "kmeans" and c.sensitivity_kwargs == {"k": 3}
    assert isinstance(c.random_state, np.random.Generator)
    assert CoresetGMM._coreset_type == "unsupervised"
    assert CoresetGMM._possible_sensitivities == ["kmeans"]
    with pytest.raises(ValueError) as err:
        CoresetGMM(algorithm="uniform")
    assert str(err.value) == "Sensitivity must be in ['kmeans']"
    with pytest.raises(TypeError, match="Argument 'algorithm' has incorrect type"):
        CoresetGMM(algorithm=type("S", (str,), {})("kmeans"))
    with pytest.raises(TypeError, match=r"takes exactly 1 positional argument \(2 given\)"):
        CoresetGMM("kmeans")


def test_sensitivity_dispatch(X, fixed_seeding):
    c = CoresetGMM(k=3)
    w = np.linspace(1, 2, len(X))
    s = c.sensitivity(X, np.arange(len(X)), w)
    assert c.sensitivity_f is sefflow.sensitivity_gmm
    assert fixed_seeding[-1][0][1] == 3
    np.testing.assert_allclose(s, reference(X, X[:3], w))
    np.testing.assert_array_equal(c.sensitivity(X, None, w), s)
    CoresetGMM().sensitivity(X)
    assert fixed_seeding[-1][0][1] == 2


def test_sensitivity_failures(X, fixed_seeding):
    with pytest.raises(TypeError, match=r"^CoresetGMM\.__init__\(\) got an unexpected keyword "
                                        r"argument 'n_init'$"):
        CoresetGMM(n_init=3)
    c = CoresetGMM()
    c.sensitivity_kwargs = {"n_init": 3}
    with pytest.raises(TypeError, match="n_init"):
        c.sensitivity(X)
    c = CoresetGMM()
    c.sensitivity_kwargs = None
    with pytest.raises(TypeError, match=r"argument after \*\* must be a mapping, not NoneType"):
        c.sensitivity(X)
    c = CoresetGMM()
    c._algorithm = "uniform"
    with pytest.raises(ValueError, match=r"Sensitivity must be in \['kmeans'\]"):
        c.sensitivity(X)
    assert not hasattr(c, "sensitivity_f")

import inspect
import pickle
import threading
import warnings

import pytest

from velmora import utils


@pytest.fixture(autouse=True)
def clean():
    utils.clear_telemetry()
    yield
    utils.clear_telemetry()


BAD = KeyError("bad input")


class Service:
    @utils.telemetry
    def __init__(self, size: int = 3):
        self.size = size

    @utils.telemetry
    def fit(self, X, y=None, *, weight: "float" = 1.0, **extra):
        """Fit the thing."""
        if X == "bad":
            raise BAD
        return (X, y, weight, extra)


def test_user_warning_passes_text_and_continues():
    with pytest.warns(UserWarning, match=r"^Nothing \(at all\) happened$"):
        assert utils.user_warning("Nothing (at all) happened") is None
    with warnings.catch_warnings(record=True) as rec:
        warnings.simplefilter("always")
        utils.user_warning("here")
    assert rec[0].filename == __file__  # attributed to the caller


def test_telemetry_keeps_identity_and_signature():
    f = Service.fit
    assert (f.__name__, f.__qualname__, f.__module__) == ("fit", "Service.fit", __name__)
    assert f.__doc__ == "Fit the thing."
    assert f.__annotations__ == {"weight": "float"}
    assert inspect.signature(f) == inspect.signature(f.__wrapped__)
    assert str(inspect.signature(Service(1).fit)) == "(X, y=None, *, weight: 'float' = 1.0, **extra)"
    assert list(inspect.signature(Service.__init__).parameters) == ["self", "size"]


def test_telemetry_calls_results_and_errors():
    s = Service(size=5)
    assert s.size == 5
    assert s.fit(1, 2, weight=3.0, a=4) == (1, 2, 3.0, {"a": 4})
    assert Service.fit(s, 7) == (7, None, 1.0, {})
    with pytest.raises(KeyError) as err:
        s.fit("bad")
    assert err.value is BAD  # re-raised unchanged
    calls = utils.get_telemetry_calls()
    assert {k: (v["calls"], v["last_exception"]) for k, v in calls.items()} == {
        "Service.__init__": (1, None),
        "Service.fit": (3, "KeyError"),
    }
    assert all(v["seconds"] >= 0 for v in calls.values())


def test_instances_and_wrappers_pickle():
    s = pickle.loads(pickle.dumps(Service(size=2)))
    assert s.size == 2 and s.fit(1)[0] == 1
    again = pickle.loads(pickle.dumps(Service.fit))
    assert again(s, 5)[0] == 5 and again.__qualname__ == "Service.fit"


def test_attributes_latest_wins_and_clear():
    utils.add_telemetry_attribute("tree._build.number_of_leaf_nodes", 3)
    utils.add_telemetry_attribute("tree._build.number_of_leaf_nodes", 4)
    utils.add_telemetry_attribute("Samples removed", {"n": 1})
    attrs = utils.get_telemetry_attributes()
    assert attrs == {"tree._build.number_of_leaf_nodes": 4, "Samples removed": {"n": 1}}
    attrs.clear()  # a copy
    assert len(utils.get_telemetry_attributes()) == 2
    utils.clear_telemetry()
    assert utils.get_telemetry_attributes() == {} and utils.get_telemetry_calls() == {}
    with pytest.raises(TypeError, match="Argument 'key' has incorrect type"):
        utils.add_telemetry_attribute(1, 2)


def test_attributes_from_many_threads():
    def work(t):
        for i in range(500):
            utils.add_telemetry_attribute(f"k{t}.{i}", i)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert len(utils.get_telemetry_attributes()) == 4000


class Layer(Service):
    @utils.telemetry
    def fit(self, X, y=None, *, weight: "float" = 1.0, **extra):
        return super().fit(X, y, weight=weight, **extra)

    @utils.telemetry
    def refit(self, X):
        return self.fit(X)

    @utils.telemetry
    def fit_other(self, other, X):
        return other.fit(X)


@pytest.mark.parametrize("call, records", [
    # an override reaching the method it overrides: one call, the outermost layer
    (lambda s: s.fit(1), {"Layer.fit": (1, None)}),
    (lambda s: Layer.fit(s, 1), {"Layer.fit": (1, None)}),
    (lambda s: s.fit("bad"), {"Layer.fit": (1, "KeyError")}),
    # the base alone is recorded under its own name
    (lambda s: Service.fit(s, 1), {"Service.fit": (1, None)}),
    # another method, or the same method of another object, is a call of its own
    (lambda s: s.refit(1), {"Layer.refit": (1, None), "Layer.fit": (1, None)}),
    (lambda s: s.fit_other(Service.__new__(Service), 1), {"Layer.fit_other": (1, None), "Service.fit": (1, None)}),
    (lambda s: s.fit_other(s, 1), {"Layer.fit_other": (1, None), "Layer.fit": (1, None)}),
])
def test_telemetry_records_a_call_once_across_layers(call, records):
    s = Layer.__new__(Layer)
    try:
        call(s)
    except KeyError:
        pass
    got = {k: (v["calls"], v["last_exception"]) for k, v in utils.get_telemetry_calls().items()}
    assert got == records
    utils.clear_telemetry()
    s.fit(2)  # a call after a failed one is recorded again
    assert {k: v["calls"] for k, v in utils.get_telemetry_calls().items()} == {"Layer.fit": 1}


def test_telemetry_layers_in_threads_are_separate_calls():
    inner = []

    class Threaded(Layer):
        @utils.telemetry
        def fit(self, X, y=None, **extra):
            t = threading.Thread(target=lambda: inner.append(Layer.fit(self, X)))
            t.start()
            t.join()
            return inner[0]

    Threaded.__new__(Threaded).fit(3)
    assert {k: v["calls"] for k, v in utils.get_telemetry_calls().items()} == {
        "test_telemetry_layers_in_threads_are_separate_calls.<locals>.Threaded.fit": 1,
        "Layer.fit": 1}

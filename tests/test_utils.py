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

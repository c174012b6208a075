import os
import collections
import concurrent.futures
import dataclasses
import subprocess
import sys
import threading
import typing

import numpy as np
import pandas as pd
import pytest

import velmora.data.helpers as h

WAIT = 0.2  # how long a thread must stay blocked to count as blocked


# ---------------------------------------------------------------------------
# Module


def test_import_is_light_and_binds_np_pd_lazily():
    code = (
        "import sys, threading\n"
        "import velmora.data.helpers as h\n"
        "assert 'numpy' not in sys.modules and 'pandas' not in sys.modules\n"
        "assert threading.active_count() == 1\n"
        "assert h.np.__name__ == 'numpy' and h.pd.__name__ == 'pandas'\n"
        "assert h.ThreadPoolExecutor is __import__('concurrent.futures').futures.ThreadPoolExecutor\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, cwd=os.path.dirname(os.path.abspath(__file__)))
    with pytest.raises(AttributeError):
        h.no_such_name


# ---------------------------------------------------------------------------
# Dataclass and dictionary conversion


@dataclasses.dataclass
class Leaf:
    a: int = 0
    extra: dict = None


@dataclasses.dataclass
class Node:
    n: int = 0
    leaf: Leaf = None
    leaves: typing.List[Leaf] = None


@dataclasses.dataclass
class Tree:
    nodes: typing.List[Node] = None
    late: "Leaf" = None


def test_dicts_to_dataclasses_converts_fields_in_place():
    inst = Node(leaf={"a": 1, "extra": {"x": 1}}, leaves=[{"a": 2}, {"a": 3}])
    assert h.dicts_to_dataclasses(inst) is inst
    assert inst.leaf == Leaf(1, {"x": 1}) and isinstance(inst.leaf.extra, dict)
    assert inst.leaves == [Leaf(2), Leaf(3)]

    # list elements are processed recursively; a string annotation never converts
    tree = Tree(nodes=[{"n": 1, "leaf": {"a": 5}, "leaves": [{"a": 6}]}], late={"a": 1})
    h.dicts_to_dataclasses(tree)
    assert tree.nodes == [Node(1, Leaf(5), [Leaf(6)])]
    assert tree.late == {"a": 1}


@pytest.mark.parametrize("leaves", [[Leaf(1), {"a": 2}], [], None])
def test_dicts_to_dataclasses_leaves_list_unchanged(leaves):
    inst = Node(leaves=leaves)
    h.dicts_to_dataclasses(inst)
    assert inst.leaves is leaves


@pytest.mark.parametrize(
    "inst",
    [
        {"a": 1},  # not a dataclass instance
        Node(leaves=[1]),  # element not a mapping
        Node(leaf={"zz": 1}),  # keys do not match the dataclass
    ],
)
def test_dicts_to_dataclasses_errors(inst):
    with pytest.raises(TypeError):
        h.dicts_to_dataclasses(inst)


@dataclasses.dataclass
class Own:
    v: int = 1

    def dict_factory(self, pairs):
        return ("own", pairs)


def test_dataclass_to_dict_nested_and_own_factory():
    arr = np.arange(3)
    obj = Node(n=1, leaf=Leaf(2, {"k": arr}), leaves=[Leaf(3)])
    res = h.dataclass_to_dict(obj)
    assert list(res) == ["n", "leaf", "leaves"]
    assert res["n"] == 1 and res["leaves"] == [{"a": 3, "extra": None}]
    assert res["leaf"]["extra"]["k"] is not arr and np.array_equal(res["leaf"]["extra"]["k"], arr)

    assert h.dataclass_to_dict({"x": [Own()]}) == {"x": [("own", [("v", 1)])]}
    assert h.dataclass_to_dict(obj=Leaf(1), dict_factory=list) == [("a", 1), ("extra", None)]
    assert h.dataclass_to_dict({"x": (Leaf(1),)}, list) == {"x": ([("a", 1), ("extra", None)],)}


def test_dataclass_to_dict_keeps_container_types_and_copies():
    od = collections.OrderedDict([("b", (1, [2])), ("a", 3)])
    res = h.dataclass_to_dict(od)
    assert type(res) is collections.OrderedDict and list(res) == ["b", "a"]
    assert type(res["b"]) is tuple and res["b"] == (1, [2]) and res["b"][1] is not od["b"][1]

    class Sub(list):
        pass

    assert type(h.dataclass_to_dict(Sub([1]))) is Sub


@dataclasses.dataclass(frozen=True)
class Key:
    a: int = 0


@pytest.mark.parametrize(
    "obj",
    [
        collections.namedtuple("P", "x y")(1, 2),
        collections.defaultdict(list, a=1),
        {Key(1): 1},  # the key becomes an unhashable dict
    ],
)
def test_dataclass_to_dict_container_constructor_errors(obj):
    with pytest.raises(TypeError):
        h.dataclass_to_dict(obj)


def test_dataclass_to_dict_self_referencing_list_raises_recursion_error():
    lst = []
    lst.append(lst)
    with pytest.raises(RecursionError):
        h.dataclass_to_dict(lst)


# ---------------------------------------------------------------------------
# Bounded write executor


@pytest.fixture
def gate():
    """An event that blocks tasks until set (always set at teardown)."""
    ev = threading.Event()
    yield ev
    ev.set()


def _submit_in_thread(ex, fn):
    out = {}

    def run():
        out["future"] = ex.submit(fn)

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, out


def _busy_executor(gate, queue_maxsize):
    ex = h.DMThreadPoolExecutor(max_workers=1, queue_maxsize=queue_maxsize)
    started = threading.Event()

    def busy():
        started.set()
        gate.wait()

    first = ex.submit(busy)
    assert started.wait(5)
    return ex, first


def test_executor_is_a_thread_pool_with_base_arguments():
    assert issubclass(h.DMThreadPoolExecutor, concurrent.futures.ThreadPoolExecutor)
    assert h.DMThreadPoolExecutor.__doc__ == "Implementation of ThreadPoolExecutor with a queue"
    ex = h.DMThreadPoolExecutor(1, "dmw", queue_maxsize=3)
    names = ex.submit(lambda: threading.current_thread().name).result()
    assert ex._max_workers == 1 and names.startswith("dmw")
    assert list(ex.map(lambda x, y: x * y, [1, 2, 3], [4, 5, 6])) == [4, 10, 18]
    assert ex.submit(lambda a, fn=None: (a, fn), 1, fn=2).result() == (1, 2)
    fut = ex.submit(lambda: 1 / 0)
    assert isinstance(fut.exception(), ZeroDivisionError)
    ex.shutdown()
    with pytest.raises(TypeError):
        h.DMThreadPoolExecutor(queue_maxsize="3")


def test_submit_blocks_beyond_queue_maxsize_waiting_tasks(gate):
    ex, first = _busy_executor(gate, 2)
    order = []
    for i in range(2):  # two waiting tasks fit
        t, _ = _submit_in_thread(ex, lambda i=i: order.append(i))
        t.join(5)
        assert not t.is_alive()
    t, out = _submit_in_thread(ex, lambda: order.append(2))
    t.join(WAIT)
    assert t.is_alive()  # third waiting task: blocked
    gate.set()
    t.join(5)
    assert not t.is_alive()
    out["future"].result(5)
    ex.shutdown(wait=True)
    assert order == [0, 1, 2]


@pytest.mark.parametrize("queue_maxsize", [0, -1])
def test_submit_never_blocks_without_a_bound(gate, queue_maxsize):
    ex, first = _busy_executor(gate, queue_maxsize)

    def many():
        for _ in range(50):
            ex.submit(lambda: None)

    t = threading.Thread(target=many, daemon=True)
    t.start()
    t.join(5)
    assert not t.is_alive()
    gate.set()
    ex.shutdown(wait=True)


def test_cancelled_waiting_task_frees_its_slot(gate):
    ex, first = _busy_executor(gate, 1)
    waiting = ex.submit(lambda: None)
    assert waiting.cancel()
    t, _ = _submit_in_thread(ex, lambda: None)
    t.join(5)
    assert not t.is_alive()
    gate.set()
    ex.shutdown(wait=True)


def test_failed_submit_frees_its_slot():
    ex = h.DMThreadPoolExecutor(max_workers=1, queue_maxsize=1)
    ex.shutdown()
    errors = []

    def try_submits():
        for _ in range(3):  # a leaked slot would block the second call
            try:
                ex.submit(print)
            except RuntimeError as e:
                errors.append(e)

    t = threading.Thread(target=try_submits, daemon=True)
    t.start()
    t.join(5)
    assert not t.is_alive() and len(errors) == 3


def test_blocked_submit_does_not_stall_other_pools(gate):
    ex, first = _busy_executor(gate, 1)
    ex.submit(lambda: None)
    t, _ = _submit_in_thread(ex, lambda: None)
    t.join(WAIT)
    assert t.is_alive()
    done = threading.Event()

    def other_pool():
        with concurrent.futures.ThreadPoolExecutor(1) as other:
            other.submit(lambda: None).result()
        done.set()

    threading.Thread(target=other_pool, daemon=True).start()
    assert done.wait(5)
    gate.set()
    t.join(5)
    ex.shutdown(wait=True)


def test_waiting_shutdown_runs_every_queued_task(gate):
    ex, first = _busy_executor(gate, 3)
    ran = []
    futures = [ex.submit(ran.append, i) for i in range(3)]
    threading.Timer(WAIT, gate.set).start()
    ex.shutdown(wait=True)
    assert ran == [0, 1, 2] and all(f.done() for f in futures)


# ---------------------------------------------------------------------------
# Transaction wrapper


class Manager:
    def __init__(self, lock=None, error=None):
        self.tran_lock = lock if lock is not None else threading.Lock()
        self._async_error = error
        self.calls = []

    def _check_transaction_errors(self):
        self.calls.append(("check", self.tran_lock.locked() if hasattr(self.tran_lock, "locked") else None))
        if self._async_error is not None:
            err, self._async_error = self._async_error, None
            raise err

    @h.transaction
    def write(self, *args, **kwargs):
        self.calls.append(("write", self.tran_lock.locked(), args, kwargs))
        return kwargs.get("ret")

    @h.transaction
    def fail(self):
        raise KeyError("boom")

    @h.transaction
    def outer(self):
        return self.inner() + 1

    @h.transaction
    def inner(self):
        return 1


@pytest.mark.parametrize("ret", [None, 0, "x"])
def test_transaction_runs_under_lock_after_check(ret):
    m = Manager()
    assert Manager.write.__name__ == "_execute"
    assert m.write(1, 2, ret=ret) == ret
    assert m.calls == [("check", False), ("write", True, (1, 2), {"ret": ret})]
    assert not m.tran_lock.locked()


def test_transaction_pending_error_skips_call_and_clears():
    err = ValueError("earlier write failed")
    m = Manager(error=err)
    with pytest.raises(ValueError) as info:
        m.write()
    assert info.value is err and [c[0] for c in m.calls] == ["check"]
    assert not m.tran_lock.locked()
    m.write()  # the slot was cleared
    assert [c[0] for c in m.calls] == ["check", "check", "write"]


def test_transaction_error_of_func_releases_lock():
    m = Manager()
    with pytest.raises(KeyError, match="boom"):
        m.fail()
    assert not m.tran_lock.locked()


def test_transaction_keeps_error_raised_by_native_function():
    # A builtin raises without a Python frame, so its error has no traceback.
    class Native(Manager):
        go = h.transaction(divmod)

    m = Native()
    with pytest.raises(TypeError, match="divmod expected 2 arguments"):
        m.go()
    assert not m.tran_lock.locked()


def test_transaction_reentrant_and_serialised():
    m = Manager(lock=threading.RLock())
    assert m.outer() == 2

    active, peak = [0], [0]

    class Slow:
        tran_lock = threading.Lock()

        def _check_transaction_errors(self):
            pass

        @h.transaction
        def work(self):
            active[0] += 1
            peak[0] = max(peak[0], active[0])
            threading.Event().wait(0.01)
            active[0] -= 1

    s = Slow()
    threads = [threading.Thread(target=s.work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(5)
    assert peak[0] == 1


def test_transaction_on_object_without_members():
    wrapped = h.transaction(lambda self: 1)
    with pytest.raises(AttributeError):
        wrapped(object())


# ---------------------------------------------------------------------------
# Iteration helpers


def test_iter_first_reads_one_element_ahead():
    read = []

    def gen():
        for i in range(3):
            read.append(i)
            yield i

    first, it = h.iter_first(gen())
    assert first == 0 and read == [0]
    assert list(it) == [0, 1, 2]
    first, it = h.iter_first([5])
    assert (first, list(it)) == (5, [5])
    with pytest.raises(StopIteration):
        h.iter_first([])


def test_file_path_to_iterable(tmp_path):
    assert list(h.file_path_to_iterable("a.csv")) == ["a.csv"]
    assert list(h.file_path_to_iterable(tmp_path)) == [tmp_path]
    assert list(h.file_path_to_iterable(x for x in ["a", "b"])) == ["a", "b"]
    with pytest.raises(ValueError, match="^Empty list provided for the `file_path` argument$"):
        h.file_path_to_iterable([])
    msg = "Invalid file path type: 'int'. Expected os.PathLike, str or an iterable of os.PathLike, str"
    with pytest.raises(TypeError) as info:
        h.file_path_to_iterable(3)
    assert str(info.value) == msg


@pytest.fixture
def folder(tmp_path):
    d = tmp_path / "d"
    d.mkdir()
    for name in "bac":
        (d / name).write_text(name)
    (d / "sub").mkdir()
    (tmp_path / "empty").mkdir()
    return tmp_path


EMPTY_MSG = "A nonexistent file or an empty folder were provided for the `file_path` argument."


def test_file_path_to_files(folder):
    d = folder / "d"
    assert sorted(h.file_path_to_files(d)) == [d / "a", d / "b", d / "c"]
    assert sorted(h.file_path_to_files(str(d), include_dirs=True)) == [d / n for n in ["a", "b", "c", "sub"]]
    assert list(h.file_path_to_files([str(d / "c"), d], sort_by_name=True)) == [d / "a", d / "b", d / "c", d / "c"]
    assert list(h.file_path_to_files([folder / "missing", d / "b"])) == [d / "b"]
    assert list(h.file_path_to_files(folder / "missing", include_dirs=True)) == [folder / "missing"]
    for bad in [folder / "empty", folder / "missing", [folder / "missing", folder / "empty"]]:
        with pytest.raises(ValueError) as info:
            h.file_path_to_files(bad)
        assert str(info.value) == EMPTY_MSG
    with pytest.raises(TypeError):
        h.file_path_to_files(d, True)  # keyword-only flags


def test_file_path_to_files_is_lazy(folder):
    it = h.file_path_to_files([folder / "d" / "a", 3])  # 3 is reached only when read
    assert next(it) == folder / "d" / "a"
    with pytest.raises(TypeError):
        next(it)


def test_resolve_reader_chunk_size_param_name():
    def reader(path, chunksize=None):
        pass

    def plain(path, nrows=None):
        pass

    r = h.resolve_reader_chunk_size_param_name
    assert r(pd.read_csv) == r(pd.read_hdf) == r(reader_f=reader) == "chunksize"
    assert r(plain) is None
    with pytest.raises(TypeError):
        r(5)


@pytest.mark.parametrize(
    "numbers, expected",
    [
        ([1, 2, 3, 5, 6, 9], [(1, 3), (5, 6), (9, 9)]),
        ([], []),
        ([3, 4, 1, 2], [(3, 4), (1, 2)]),
        ([1, 1, 2], [(1, 1), (1, 2)]),
        ([5, 4], [(5, 5), (4, 4)]),
        ([-3, -2, 2**70, 2**70 + 1, 7], [(-3, -2), (2**70, 2**70 + 1), (7, 7)]),
        ([np.int64(4), 5, np.int64(6)], [(4, 6)]),
    ],
)
def test_to_ranges(numbers, expected):
    assert h.to_ranges(numbers) == expected


@pytest.mark.parametrize(
    "bad, name",
    [((1, 2), "tuple"), (np.array([1]), "numpy.ndarray"), (None, "NoneType"), (type("L", (list,), {})([1]), "L")],
)
def test_to_ranges_refuses_non_list(bad, name):
    with pytest.raises(TypeError) as info:
        h.to_ranges(bad)
    assert str(info.value) == f"Argument 'numbers' has incorrect type (expected list, got {name})"


def test_df_to_iterable_and_to_df_target():
    df, y = pd.DataFrame({"a": [1]}), np.array([1])
    assert h.df_to_iterable(df)[0] is df
    lst = [df, y]
    assert h.df_to_iterable(lst) is lst
    for arg in [df, [df]]:
        res = h.to_df_target(arg)
        assert type(res) is tuple and res[0] is df and res[1] is None
    res = h.to_df_target((df, y))
    assert type(res) is list and res[0] is df and res[1] is y
    assert h.to_df_target([]) == [] and len(h.to_df_target([df, y, y])) == 3


@pytest.mark.parametrize(
    "items, size, expected",
    [
        (range(5), 2, [[0, 1], [2, 3], [4]]),
        ([], 3, []),
        (range(3), 0, []),
        (range(3), None, [[0, 1, 2]]),
        ("abc", 5, [["a", "b", "c"]]),
    ],
)
def test_to_chunks(items, size, expected):
    assert [list(c) for c in h.to_chunks(items, size)] == expected


def test_to_chunks_is_lazy_and_checks_size_on_first_read():
    chunks = h.to_chunks(5, 2)  # nothing is read until iteration
    with pytest.raises(TypeError):
        next(chunks)
    with pytest.raises(ValueError):
        next(h.to_chunks([1], -1))


def test_chunks_kept_on_what_they_read_are_collected():
    import gc
    import weakref

    class Holder:
        pass

    holder = Holder()
    holder.chunks = h.to_chunks([holder, 1, 2], 2)
    next(holder.chunks)
    alive = weakref.ref(holder)
    del holder
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize(
    "n, max_size, lengths",
    [(0, 3, []), (5, 5, [5]), (20, 10, [7, 7, 6]), (25, 10, [9, 8, 8]), (3, 1, [1, 1, 1, 0])],
)
def test_arr_to_chunks(n, max_size, lengths):
    arr = np.arange(n * 2).reshape(n, 2)
    pieces = h.arr_to_chunks(arr, max_size)
    assert [len(p) for p in pieces] == lengths
    if n:
        assert np.array_equal(np.concatenate(pieces), arr)
        assert all(np.shares_memory(p, arr) for p in pieces if len(p))


def test_arr_to_chunks_errors():
    assert [list(p) for p in h.arr_to_chunks([1, 2, 3], 2)] == [[1, 2], [3]]
    with pytest.raises(ZeroDivisionError):
        h.arr_to_chunks([1], 0)
    with pytest.raises(TypeError):
        h.arr_to_chunks(5, 2)


# ---------------------------------------------------------------------------
# Type tests and conversions


@pytest.mark.parametrize(
    "v, obj, num, flt",
    [
        ("O", True, False, False),
        (np.array([1, "a"], dtype=object).dtype, True, False, False),
        (np.dtype("U3"), False, False, False),
        (bool, False, False, False),
        (np.complex128, False, True, False),
        (np.uint8, False, True, False),
        (np.float16, False, True, True),
        ("int64", False, True, False),
        (np.longdouble, False, True, True),
    ],
)
def test_dtype_tests(v, obj, num, flt):
    assert (h.is_object_dtype(v), h.is_dtype_numeric(v), h.is_dtype_floating(v)) == (obj, num, flt)
    assert type(h.is_object_dtype(v)) is bool


@pytest.mark.parametrize(
    "v, expected",
    [
        (np.dtype(">f4"), np.dtype("float32")),
        (pd.Int64Dtype(), np.dtype("int64")),
        (pd.BooleanDtype(), np.dtype("bool")),
        (np.dtype("S5"), np.dtype("S")),
        ("float64", np.dtype("float64")),
        (pd.CategoricalDtype(["a"]), np.dtype("O")),
        (42, np.dtype("O")),
    ],
)
def test_to_dtype(v, expected):
    res = h.to_dtype(v)
    assert res == expected and res.isnative


class _Weird:
    ndim = 1

    @property
    def shape(self):
        raise RuntimeError("no shape")


@pytest.mark.parametrize(
    "v, expected",
    [
        (np.zeros(2), True),
        (pd.DataFrame({"a": [1]}), True),
        (pd.Series([1]), True),
        ([np.zeros(2)], False),
        (collections.namedtuple("Dataset", "ind X y props orig orig_target", defaults=(None,) * 6)(), False),
        (None, False),
        (_Weird(), False),
    ],
)
def test_is_dataset(v, expected):
    assert h.is_dataset(v) is expected


def test_frame_and_array_conversions():
    class Frame(pd.DataFrame):
        pass

    df = Frame({"a": [1, 2]})
    assert h.is_pd_array(df) and h.is_pd_array(pd.Series([1]))
    assert not any(h.is_pd_array(v) for v in [np.zeros(1), [1], pd.Index([1])])
    assert h.to_df(df) is df
    assert list(h.to_df(pd.Series([1], name="a")).columns) == ["a"]
    assert list(h.to_df(np.zeros((2, 3))).columns) == [0, 1, 2]

    arr = np.zeros(3).view(np.recarray)
    assert h.is_ndarray(arr) and not h.is_ndarray([1])
    assert h.to_ndarray(arr) is arr
    res = h.to_ndarray([[1, 2], [3, 4]])
    assert isinstance(res, np.ndarray) and res.shape == (2, 2)
    assert np.array_equal(h.to_ndarray(pd.DataFrame({"a": [1, 2]})), [[1], [2]])


def test_callees_are_looked_up_on_the_module(monkeypatch):
    monkeypatch.setattr(h, "is_ndarray", lambda arr: True)
    lst = [1]
    assert h.to_ndarray(lst) is lst
    monkeypatch.setattr(h, "is_dataset", lambda v: True)
    assert h.df_to_iterable(lst) == [lst]


def test_y_to1d():
    y = np.arange(6).reshape(3, 2)
    res = h.y_to1d(y)
    assert res.shape == (3,) and np.array_equal(res, [0, 2, 4]) and np.shares_memory(res, y)
    assert h.y_to1d(np.zeros((4, 1))).shape == (4,)
    for same in [np.zeros(3), np.zeros((2, 2, 2))]:
        assert h.y_to1d(same) is same
    with pytest.raises(AttributeError):
        h.y_to1d([1, 2])


@pytest.mark.parametrize(
    "arr, expected",
    [
        (np.array([1.5, 2.0]), False),
        (np.array(["a", "b"]), False),  # not object dtype
        (np.array([1, None, 2.5], dtype=object), False),
        (np.array(["1", "2"], dtype=object), False),
        (np.array(["a", 1], dtype=object), True),
        (np.array(["x", "y"], dtype=object), True),
        (np.array([object()], dtype=object), True),
    ],
)
def test_is_unsupported_hdf5_array(arr, expected):
    assert h.is_unsupported_hdf5_array(arr) is expected


# ---------------------------------------------------------------------------
# Missing and infinite values


def _obj(*values):
    arr = np.empty(len(values), dtype=object)
    arr[:] = values
    return arr


@pytest.mark.parametrize(
    "arr, expected",
    [
        (_obj(1.0, np.nan, "np.inf", None, "nan", 3, -np.inf), [1, 2, 3, 6]),
        (_obj("np.nan", "-np.inf", np.str_("np.inf"), np.float64(np.inf), np.float32(np.nan)), [0, 1, 2, 3]),
        (_obj(pd.NA, pd.NaT, np.nan + 0j, "NaN"), []),
        (np.empty(3, dtype=object), [0, 1, 2]),  # slots of None
        (_obj(None, 1.0, None)[::2], [0, 1]),
        (pd.Series(_obj("a", None, np.nan), index=[5, 6, 7]), [1, 2]),
        (np.array([[None, 1], [2, np.nan]], dtype=object), []),  # rows match nothing
        (np.array([1, 2], dtype=np.int64), []),
        (np.array([1, 2], dtype=np.int32), []),
        (np.array([np.nan], dtype=np.float16), []),
        (np.array([True]), []),
        (np.array(["np.nan"]), []),
        (pd.Series([1.0, None], dtype="Float64"), []),
    ],
)
def test_get_inf_nan_indexes_values(arr, expected):
    res = h._get_inf_nan_indexes(arr)
    assert res == expected and type(res) is list
    if arr.dtype == object:
        assert all(type(p) is int for p in res)


def _reference(arr):
    return list(np.where(np.isnan(arr) | np.isinf(arr))[0])


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize(
    "shape, view",
    [
        ((50,), lambda a: a),
        ((50,), lambda a: a[::-3]),
        ((20, 3), lambda a: a),
        ((20, 3), np.asfortranarray),
        ((8, 3, 2), lambda a: a[:, ::2]),
        ((0, 3), lambda a: a),
    ],
)
def test_get_inf_nan_indexes_matches_numpy(dtype, shape, view):
    rng = np.random.default_rng(0)
    a = rng.normal(size=shape).astype(dtype)
    flat = a.reshape(-1)
    flat[rng.random(flat.size) < 0.2] = np.nan
    flat[rng.random(flat.size) < 0.1] = np.inf
    flat[rng.random(flat.size) < 0.1] = -np.inf
    a = view(a)
    res = h._get_inf_nan_indexes(a)
    assert res == _reference(a)
    assert all(type(p) is np.int64 for p in res)
    if a.ndim == 1:
        assert h._get_inf_nan_indexes(pd.Series(a, index=np.arange(len(a)) * 10)) == _reference(a)


def test_get_inf_nan_indexes_errors():
    with pytest.raises(AttributeError):
        h._get_inf_nan_indexes([1.0, np.nan])
    with pytest.raises(ValueError):  # numpy refuses positions of a 0-d array
        h._get_inf_nan_indexes(np.array(np.nan))


# ---------------------------------------------------------------------------
# Represented counts


@pytest.mark.parametrize(
    "original, new, expected, original_after",
    [
        ({0: 5, 1: 3}, {0: 2}, {0: 3, 1: 3}, {0: 3, 1: 3}),
        ({0: 5}, {1: 2}, {0: 5, 1: 2}, {0: 5, 1: 2}),
        ({0: 2, 1: 3}, {0: 2}, {1: 3}, {0: 0, 1: 3}),
        ({}, {0: 2, 1: 1}, {0: 2, 1: 1}, {0: 2, 1: 1}),
        ({0: 2, 1: 1}, {0: 1}, {0: 1, 1: 1}, {0: 1, 1: 1}),
        ({np.int64(1): 4, 2: 1.0}, {1: 4, 2: 1.0}, {}, {1: 0, 2: 0.0}),
        ({0: 1.0, 1: float("nan")}, {0: 2.0}, {0: -1.0, 1: float("nan")}, None),
    ],
)
def test_update_n_represents_classification(original, new, expected, original_after):
    res = h._update_n_represents(original, new, True)
    assert res is not original and type(res) is dict
    assert list(res) == list(expected)
    np.testing.assert_equal(res, expected)
    if original_after is not None:
        assert original == original_after


def test_update_n_represents_plain_values():
    new = {0: 2}
    assert h._update_n_represents(None, new, True) is new
    assert h._update_n_represents(None, 5, False) == 5
    assert h._update_n_represents(10, 3, False) == 7
    assert h._update_n_represents(original=0, new=4, is_classification=0) == -4
    arr = np.array([5, 5])
    assert h._update_n_represents(arr, 1, False) is arr and list(arr) == [4, 4]


def test_update_n_represents_errors():
    with pytest.raises(AttributeError):
        h._update_n_represents({0: 1}, None, True)
    with pytest.raises(TypeError):
        h._update_n_represents(5, {0: 1}, True)
    original = {0: 1, 1: 1}
    with pytest.raises(TypeError):  # the first class is updated before the failure
        h._update_n_represents(original, {0: 1, 1: "x"}, True)
    assert original == {0: 0, 1: 1}

    class BadTruth:
        def __bool__(self):
            raise RuntimeError("no truth")

    original = {0: 1}
    with pytest.raises(RuntimeError):
        h._update_n_represents(original, {0: 1}, BadTruth())
    assert original == {0: 1}

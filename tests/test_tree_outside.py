"""The tree's outside helpers: the shared task pool, the size and addressing
helpers and the settings records."""
import threading
import time

import numpy as np
import pytest

from velmora.common import ThreadPoolManager
from velmora.core.tree import utils
from velmora.core.tree.common import (
    BUFFER_NODE_ID, SampleParams, ScoringFailCodes, TreeParams, nodes_below)


def test_pool_runs_ready_tasks_by_key_and_reraises_the_first_error():
    order, gate = [], threading.Event()
    pool = ThreadPoolManager()
    pool.set_max_workers(1)
    try:
        pool.add_to_queue(lambda: gate.wait(1), lambda: True, 0)  # occupy the worker
        pool.add_to_queue(order.append, lambda x: True, 5, "father")
        pool.add_to_queue(order.append, lambda x: True, 0, "leaf")
        waiting = []
        pool.add_to_queue(order.append, lambda x: bool(waiting), 0, "late")
        gate.set()
        time.sleep(0.05)
        waiting.append(1)

        def boom(x):
            raise KeyError(x)
        pool.add_to_queue(boom, lambda x: True, 9, "bad")
        with pytest.raises(KeyError, match="bad"):
            pool.wait(timeout=10)
        assert order == ["leaf", "father", "late"]
        assert pool.errors() == [] and not pool.has_running_tasks()
        pool.wait(timeout=1)  # errors were handed out once
    finally:
        pool.set_max_workers(4)


def test_pool_locks_are_process_wide():
    a, b = ThreadPoolManager(), ThreadPoolManager()
    assert a.lock is b.lock and a.dm_lock is b.dm_lock
    with a.dm_lock, b.dm_lock:  # re-entrant
        pass
    with a.lock:
        assert not b.lock.acquire(False)


@pytest.mark.parametrize("value, simple", [
    (1000, True), (np.int64(5), True), (0, False), (-1, False), (None, False), (True, False),
    (10.0, False), ({0: 1}, False)])
def test_is_simple_chunk_size(value, simple):
    assert utils.is_simple_chunk_size(value) is simple


def test_parent_nodes_and_nodes_below():
    assert utils.get_parent_nodes_for_leaf(leaf_factor=2, leaf_index=3) == [(1, 1), (2, 0)]
    assert utils.get_parent_nodes_for_leaf(leaf_factor=2, leaf_index=4) == []
    assert utils.get_parent_nodes_for_leaf(leaf_factor=3, leaf_index=8) == [(1, 2), (2, 0)]
    assert nodes_below((1, 1), 2) == [(2, 2), (2, 3)]
    assert nodes_below((0, 0), 2, leaf_factor=3) == [(2, j) for j in range(9)]
    with pytest.raises(ValueError, match="level_below"):
        nodes_below((2, 0), 1)


def test_calc_chunks_params_and_batch_size():
    chunk, sizes, _ = utils.calc_chunks_params(
        chunk_size=None, coreset_size=None, n_instances=10**6, n_features=20, n_classes=2)
    assert sizes["training"] == sizes["cleaning"] == 1600 and chunk == 16000
    chunk, sizes, _ = utils.calc_chunks_params(
        chunk_size=500, coreset_size=0.1, n_instances=100, n_features=3, max_memory_gb=1)
    assert (chunk, sizes["training"]) == (500, 0.1)
    chunk, _, _ = utils.calc_chunks_params(coreset_size=50, n_instances=400, n_features=3)
    assert chunk == -1  # all rows fit one coreset
    assert utils.evaluate_max_batch_size(n_features=10, available=True, dtype="float64") >= 1


@pytest.mark.parametrize("n_features, dtype", [(10, "float64"), (3, "float32"), (None, "float32")])
def test_batch_size_follows_system_memory(n_features, dtype):
    psutil = pytest.importorskip("psutil")
    cell = max(n_features or 1, 1) * np.dtype(dtype).itemsize
    total = utils.evaluate_max_batch_size(n_features=n_features, available=False, dtype=dtype)
    assert total == psutil.virtual_memory().total // cell
    avail = utils.evaluate_max_batch_size(n_features=n_features, available=True, dtype=dtype)
    assert abs(avail - psutil.virtual_memory().available // cell) <= (256 << 20) // cell


def test_settings_records():
    tp = TreeParams(chunk_size=10, optimized_for="cleaning")
    assert list(tp.to_dict()) == [
        "chunk_size", "num_cores", "leaf_factor", "model_train_function",
        "model_train_function_params", "optimized_for", "max_memory_gb",
        "is_mutable_coreset_size", "save_all"]
    tp.coreset_size = 5
    assert "coreset_size" not in tp.to_dict()
    sp = SampleParams(7, class_size={0: 1}, deterministic_size=1.0)
    assert sp.coreset_size == 7 and sp.sample_kwargs == {"class_size": {0: 1}, "deterministic_size": 1.0}
    assert BUFFER_NODE_ID == "buffer"
    assert ScoringFailCodes.function_call_failed.code == -4
    assert ScoringFailCodes.code_to_message[-1] == "Train model absent"


def test_pool_check_running_while_another_worker_finishes_the_task():
    # Two workers run the same slow readiness check; the first to finish
    # runs the task and drops it while the other is still inside the check.
    pool = ThreadPoolManager()
    pool.set_max_workers(4)
    done = []
    for k in range(20):
        pool.add_to_queue(done.append, lambda x: time.sleep(0.01) or True, 0, k)
    pool.wait(timeout=60)
    assert sorted(done) == list(range(20))

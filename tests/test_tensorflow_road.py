"""The TensorFlow dataset road with TensorFlow itself (the optional
`test-tensorflow` extra): a dataset made in memory, nothing downloaded."""
import importlib.util
import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.skipif(
    importlib.util.find_spec("tensorflow") is None or importlib.util.find_spec("tensorflow_datasets") is None,
    reason="TensorFlow is not installed (pip install '.[test-tensorflow]')")

CODE = textwrap.dedent("""
    import numpy as np
    import tensorflow as tf
    from velmora import CoresetTreeServiceDTC

    rng = np.random.default_rng(0)
    def dataset(n, seed):
        r = np.random.default_rng(seed)
        X = r.normal(size=(n, 3)).astype("float32")
        label = (X[:, 0] + 0.3 * r.normal(size=n) > 0).astype("int64")
        return tf.data.Dataset.from_tensor_slices({"a": X[:, 0], "b": X[:, 1], "c": X[:, 2], "label": label})

    service = CoresetTreeServiceDTC(optimized_for="training", chunk_size=300, coreset_size=40,
                                    data_params={"target": {"name": "label"}})
    service.build_from_tensorflow_dataset((dataset(1200, 1), None), verbose=0)
    service.partial_build_from_tensorflow_dataset((dataset(600, 2), None), verbose=0)
    coreset = service.get_coreset(level=0)
    print("COLUMNS", sorted(service.get_coreset(level=0, as_df=True)["X"].columns))
    print("REPRESENTS", int(sum(coreset["n_represents"].values())))
    service.fit(n_estimators=5)
    frame = dataset(50, 3)
    import tensorflow_datasets as tfds
    rows = tfds.as_dataframe(frame, None)
    proba = service.predict_proba(rows.drop(columns="label"))
    print("PROBA", proba.shape)
    """)


@pytest.mark.parametrize("storage", ["sqlite", "hdf5"])
def test_build_partial_build_fit_predict(storage, tmp_path):
    env = dict(os.environ, VELMORA_DEFAULT_DATA_MANAGER=storage, TF_CPP_MIN_LOG_LEVEL="3")
    out = subprocess.run([sys.executable, "-c", CODE], cwd=tmp_path, env=env, capture_output=True,
                         text=True, timeout=600)
    assert out.returncode == 0, out.stderr[-3000:]
    assert "COLUMNS ['a', 'b', 'c']" in out.stdout, out.stdout
    assert "PROBA (50, 2)" in out.stdout, out.stdout
    # Both builds' rows are in the tree.
    assert "REPRESENTS 1800" in out.stdout, out.stdout

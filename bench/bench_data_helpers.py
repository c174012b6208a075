"""Missing/infinite positions: velmora.data.helpers._get_inf_nan_indexes against
the plain numpy expression (numeric columns) and a plain Python loop (object
columns), timed in one run. Prints the time ratio reference / ours (>1: ours faster)."""
import time

import numpy as np

from velmora.data.helpers import _get_inf_nan_indexes


def best(f, repeat=5):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return min(times)


def numpy_reference(arr):
    out = []
    out.extend(np.where(np.isnan(arr) | np.isinf(arr))[0])
    return out


def python_reference(arr):
    out = []
    for i, value in enumerate(arr):
        if isinstance(value, float) and (np.isnan(value) or np.isinf(value)):
            out.append(i)
        elif isinstance(value, str) and value in ("np.nan", "np.inf", "-np.inf"):
            out.append(i)
        elif value is None:
            out.append(i)
    return out


def main():
    rng = np.random.default_rng(0)
    n = 10_000_000
    cases = []
    for dtype in (np.float64, np.float32):
        a = rng.normal(size=n).astype(dtype)
        a[rng.random(n) < 0.001] = np.nan
        a[rng.random(n) < 0.001] = np.inf
        cases.append((f"{np.dtype(dtype).name} 10M, 0.2% missing", a, numpy_reference))
    b = rng.normal(size=(n // 10, 10))
    b[rng.random(b.shape) < 0.001] = np.nan
    cases.append(("float64 (1M, 10), 0.1% missing", b, numpy_reference))
    m = 1_000_000
    o = np.empty(m, dtype=object)
    o[:] = list(rng.normal(size=m))
    o[rng.random(m) < 0.01] = None
    o[rng.random(m) < 0.01] = "np.inf"
    o[rng.random(m) < 0.01] = "text"
    cases.append(("object 1M, mixed", o, python_reference))

    for name, arr, ref in cases:
        assert _get_inf_nan_indexes(arr) == ref(arr)
        t_ref = best(lambda: ref(arr), 3)
        t_ours = best(lambda: _get_inf_nan_indexes(arr), 3)
        print(f"{name:36s} ref {t_ref * 1e3:9.2f} ms  ours {t_ours * 1e3:9.2f} ms  ratio {t_ref / t_ours:6.1f}x")


if __name__ == "__main__":
    main()

"""Call overhead of the Python face of native functions.

Every public function and method is a small generated Python function that
binds the arguments (or passes them through) and calls the native function.
This compares, in one run, calls through the face with direct calls of the
same native function (the way methods were bound before: the native function
itself, bound to the instance), for a method, a keyword call of a module
function and a pass-through function. Prints nanoseconds per call and the
added overhead.

    PYTHONPATH=. python bench/bench_call_overhead.py [calls]
"""
import sys
import time
import types

import numpy as np

from velmora.core.coreset import common, ystravel
from velmora.data.common import DataParams


def native(face):
    """The native function behind a face."""
    return face.__globals__["__vm_f"]


def per_call(fn, n):
    t = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - t) / n * 1e9


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    dp = DataParams()
    bound_native = types.MethodType(native(DataParams.get), dp)
    is_int_native = native(common.is_int)
    centres = np.arange(5)
    adjust_native = native(ystravel.adjust_centers_ind)
    cases = [
        ("method dp.get('x', 1)", lambda: dp.get("x", 1), lambda: bound_native("x", 1)),
        ("is_int(3, positive=True)", lambda: common.is_int(3, positive=True),
         lambda: is_int_native(3, positive=True)),
        ("pass-through adjust_centers_ind", lambda: ystravel.adjust_centers_ind(centres, 5, 5),
         lambda: adjust_native(centres, 5, 5)),
    ]
    print(f"{'call':36s} {'face ns':>9s} {'native ns':>10s} {'added ns':>9s} {'ratio':>6s}")
    for name, face_call, native_call in cases:
        face_t, native_t = [], []
        for _ in range(5):  # interleaved rounds, best of each side
            face_t.append(per_call(face_call, n))
            native_t.append(per_call(native_call, n))
        f, b = min(face_t), min(native_t)
        print(f"{name:36s} {f:9.0f} {b:10.0f} {f - b:9.0f} {f / b:6.2f}")


if __name__ == "__main__":
    main()

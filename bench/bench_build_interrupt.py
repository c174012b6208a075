"""Time from Ctrl-C (SIGINT) to the KeyboardInterrupt of a tree build.

A 1.5M-row build is interrupted 1 s in, in a fresh interpreter per run, at
several n_jobs and on both storages. Printed: the seconds from the signal to
the interrupt, and that time as a share of the same build run to its end in
the same interpreter first (the reference).

    PYTHONPATH=. python bench/bench_build_interrupt.py [n_rows] [delay_s]
"""
import json
import os
import subprocess
import sys

CHILD = """
import json, os, signal, sys, threading, time, numpy as np
from velmora.services import CoresetTreeServiceDTC
n_rows, delay, n_jobs = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
X = np.random.default_rng(0).normal(size=(n_rows, 8)); y = (X[:, 0] > 0).astype(int)
def service():
    return CoresetTreeServiceDTC(optimized_for="training", chunk_size=2000, coreset_size=100)
t = time.monotonic(); service().build(X, y, verbose=0, n_jobs=n_jobs); whole = time.monotonic() - t
sent = []
def fire():
    sent.append(time.monotonic()); os.kill(os.getpid(), signal.SIGINT)
s = service(); threading.Timer(delay, fire).start()
try:
    s.build(X, y, verbose=0, n_jobs=n_jobs); latency = None
except KeyboardInterrupt:
    latency = time.monotonic() - sent[0]
print(json.dumps({"whole": whole, "latency": latency}))
"""


def main():
    n_rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1500000
    delay = float(sys.argv[2]) if len(sys.argv) > 2 else 1.0
    print(f"{'storage':8} {'n_jobs':>6} {'build s':>8} {'signal->raise s':>16} {'share':>6}")
    for storage in ("hdf5", "sqlite"):
        for n_jobs in (1, 2, 4, 8):
            env = dict(os.environ, VELMORA_DEFAULT_DATA_MANAGER=storage)
            proc = subprocess.run([sys.executable, "-c", CHILD, str(n_rows), str(delay), str(n_jobs)],
                                  capture_output=True, text=True, env=env, timeout=600)
            got = json.loads(proc.stdout.strip().splitlines()[-1])
            lat = got["latency"]
            text = "finished" if lat is None else f"{lat:16.2f} {lat / got['whole']:6.2f}"
            print(f"{storage:8} {n_jobs:6d} {got['whole']:8.2f} {text}")


if __name__ == "__main__":
    main()

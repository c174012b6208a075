"""Share of JSON writing in a service save: a 1 000 000 x 20-row
CoresetTreeServiceDTC (chunks of 10 000, HDF5) saved a few times; the text
of its tree file (nearly all the JSON a save writes) made by the save's
writer, against json.dumps (the C encoder) and json.dump (the pure-Python
streaming encoder) on the same dictionary form, interleaved, with the texts
and the written file compared.

    PYTHONPATH=. python bench/bench_save_json.py [n_rows] [repeats]
"""
import io
import json
import os
import shutil
import sys
import tempfile
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fair import interleaved  # noqa: E402

warnings.simplefilter("ignore")
N = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
REPEATS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
D = 20


def main():
    from velmora.services import CoresetTreeServiceDTC
    from velmora.services.helpers import NumpyEncoder, _json_text
    rng = np.random.default_rng(0)
    X = rng.normal(size=(N, D))
    y = (rng.random(N) < 0.05).astype(int)
    work = tempfile.mkdtemp(prefix="vmsave_")
    try:
        s = CoresetTreeServiceDTC(optimized_for="training", chunk_size=10_000, working_directory=work,
                                  coreset_params={"random_state": 7})
        s.build(X, y, verbose=0, n_jobs=1)
        saves = []
        for _ in range(REPEATS):
            t = time.perf_counter()
            s.save(os.path.join(work, "saves"), name="svc", override=True)
            saves.append(time.perf_counter() - t)
        tree_file = os.path.join(work, "saves", "svc", "tree_training.json")
        print(f"rows {N} x {D}, tree file {os.path.getsize(tree_file) / 2**20:.1f} MiB, "
              f"load average {os.getloadavg()[0]:.1f}")

        # The tree file's dictionary form, as the save writes it.
        tree = s.trees["training"]
        form = dict(tree.get_tree_data(allow_pickle=False))
        form.pop("models", None)
        form["chunk_size"], form["coreset_size"] = tree.chunk_size, tree.coreset_size
        out = {}

        text_file = os.path.join(work, "text.json")

        def native():
            _json_text(form, file=text_file)

        def c_encoder():
            out["c"] = json.dumps(form, cls=NumpyEncoder)

        def py_encoder():
            buf = io.StringIO()
            json.dump(form, buf, cls=NumpyEncoder)
            out["py"] = buf.getvalue()

        t_n, t_c, ratio_c, med_c = interleaved(native, c_encoder, REPEATS)
        _, t_py, ratio_py, med_py = interleaved(native, py_encoder, REPEATS)
        with open(tree_file, encoding="utf-8") as f:
            written = f.read()
        with open(text_file, encoding="utf-8") as f:
            out["native"] = f.read()
        save = float(np.median(saves))
        print(f"  save: best {min(saves):.2f} s, median {save:.2f} s")
        print(f"  tree file text: the save's writer {t_n:.2f} s, json.dumps {t_c:.2f} s (ratio {ratio_c:.2f}, "
              f"median {med_c:.2f}), json.dump {t_py:.2f} s (ratio {ratio_py:.2f}, median {med_py:.2f})")
        print(f"  JSON share of the save: {t_n / save * 100:.0f} % (target below 40 %); with json.dumps it "
              f"would be {t_c / (save - t_n + t_c) * 100:.0f} %, with json.dump {t_py / (save - t_n + t_py) * 100:.0f} %")
        print(f"  same text: writer = json.dumps {out['native'] == out['c']}, = json.dump "
              f"{out['native'] == out['py']}, file = writer {written == out['native']}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

"""Categorical coding of the data manager against pandas doing the same work.

1 000 000 x 30 rows (25 numeric columns, 5 categorical text columns with some
missing cells) arrive as 10 object batches of 100 000 rows.

- ours: `DataManagerBase._encode_categorical_data` on every batch (codes
  written into the batch in place, category dictionaries grown across
  batches), then `convert_encoded_data_to_user` on the coded float matrix of
  all rows (categorical columns back to their texts).
- reference: per batch and categorical column `pandas.factorize`, its
  categories renumbered against the dictionary of the earlier batches and the
  codes written into the batch; decoding takes the categories back with
  `take` into a frame and returns it as a matrix.

The float conversion of the coded batches is shared and not timed. Prints the
time ratio ours / reference (below 1: ours faster) for encoding, decoding and
both, rows per second, and the peak traced memory of each side.
"""
import time
import tracemalloc

import numpy as np
import pandas as pd

from velmora.data.manager import DataManagerBase

N_ROWS = 1_000_000
N_BATCHES = 10
N_COLS = 30
CAT_COLS = [2, 7, 13, 21, 28]
CARDINALITY = [12, 60, 400, 3000, 25]


def make_batches(seed=0):
    rng = np.random.default_rng(seed)
    per = N_ROWS // N_BATCHES
    vocab = [np.array([f"c{j}_{k}" for k in range(card)], dtype=object)
             for j, card in zip(CAT_COLS, CARDINALITY)]
    batches = []
    for _ in range(N_BATCHES):
        X = np.empty((per, N_COLS), dtype=object)
        X[:] = rng.normal(size=(per, N_COLS))
        for col, words in zip(CAT_COLS, vocab):
            cells = words[rng.integers(0, len(words), size=per)]
            cells[rng.random(per) < 0.01] = None
            X[:, col] = cells
        batches.append(X)
    return batches


def ours_encode(batches):
    dm = DataManagerBase()
    dm.data_params_internal.categorical_features_ = list(CAT_COLS)
    for X in batches:
        dm._encode_categorical_data(X)
    return dm


def ours_decode(dm, Xf):
    return dm.convert_encoded_data_to_user(Xf)


def ref_encode(batches):
    known = {c: {} for c in CAT_COLS}
    for X in batches:
        for c in CAT_COLS:
            codes, uniques = pd.factorize(X[:, c])
            table = known[c]
            lut = np.array([table.setdefault(u, len(table) + 1) for u in uniques] + [0],
                           dtype=float)
            lut[-1] = np.nan  # factorize marks missing cells with -1
            X[:, c] = lut[codes]
    return known


def ref_decode(known, Xf):
    df = pd.DataFrame(Xf)
    for c in CAT_COLS:
        cats = np.empty(len(known[c]) + 2, dtype=object)
        cats[1:-1] = list(known[c])
        cats[0] = cats[-1] = np.nan
        codes = Xf[:, c]
        idx = np.where(np.isnan(codes), -1, codes).astype(np.int64)
        df[c] = cats.take(idx)
    return df.to_numpy()


def to_float(batches):
    return np.concatenate([X.astype(float) for X in batches])


def timed(f, *args):
    t = time.perf_counter()
    out = f(*args)
    return time.perf_counter() - t, out


def traced_peak(f, *args):
    tracemalloc.start()
    tracemalloc.reset_peak()
    out = f(*args)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return peak, out


def check_same(ours, ref):
    for c in CAT_COLS:
        a, b = ours[:, c], ref[:, c]
        miss = pd.isna(b)
        assert (pd.isna(a) == miss).all()
        assert (a[~miss] == b[~miss]).all()


def main():
    results = {"ours": [], "ref": []}
    for rep in range(3):
        b_ours, b_ref = make_batches(rep), make_batches(rep)
        te_o, dm = timed(ours_encode, b_ours)
        te_r, known = timed(ref_encode, b_ref)
        Xo, Xr = to_float(b_ours), to_float(b_ref)
        td_o, out_o = timed(ours_decode, dm, Xo)
        td_r, out_r = timed(ref_decode, known, Xr)
        check_same(out_o, out_r)
        results["ours"].append((te_o, td_o))
        results["ref"].append((te_r, td_r))
        del out_o, out_r, Xo, Xr, b_ours, b_ref

    enc_o = min(e for e, _ in results["ours"])
    dec_o = min(d for _, d in results["ours"])
    enc_r = min(e for e, _ in results["ref"])
    dec_r = min(d for _, d in results["ref"])
    print(f"rows {N_ROWS:,} x {N_COLS} ({len(CAT_COLS)} categorical), {N_BATCHES} batches")
    print(f"encode: ours {enc_o:.3f} s, pandas {enc_r:.3f} s, ratio {enc_o / enc_r:.2f}")
    print(f"decode: ours {dec_o:.3f} s, pandas {dec_r:.3f} s, ratio {dec_o / dec_r:.2f}")
    tot_o, tot_r = enc_o + dec_o, enc_r + dec_r
    print(f"encode+decode: ratio {tot_o / tot_r:.2f} (target <= 1.5)")
    print(f"rows/s: ours encode {N_ROWS / enc_o:,.0f}, decode {N_ROWS / dec_o:,.0f}; "
          f"pandas encode {N_ROWS / enc_r:,.0f}, decode {N_ROWS / dec_r:,.0f}")

    b_ours, b_ref = make_batches(9), make_batches(9)
    pe_o, dm = traced_peak(ours_encode, b_ours)
    pe_r, known = traced_peak(ref_encode, b_ref)
    Xo, Xr = to_float(b_ours), to_float(b_ref)
    del b_ours, b_ref
    pd_o, _ = traced_peak(ours_decode, dm, Xo)
    pd_r, _ = traced_peak(ref_decode, known, Xr)
    mb = 1024 * 1024
    print(f"peak traced memory: encode ours {pe_o / mb:.1f} MB, pandas {pe_r / mb:.1f} MB; "
          f"decode ours {pd_o / mb:.1f} MB, pandas {pd_r / mb:.1f} MB")


if __name__ == "__main__":
    main()

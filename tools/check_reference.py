#!/usr/bin/python3
"""Check that a reference written by make_reference.py is tight enough.

Reads the two files back from disk, runs the forward pass in float32 the way
the GPU kernels round it (each matrix product accumulated one term at a time,
in index order) and applies the programs' logit comparison: element error
min(|d|, |d| / max(|expected|, 1e-3)) at most 0.1, RMSE at most 0.004.
Prints the error figures and exits 0 when a float32 implementation passes.

Needs NumPy only; run with the system interpreter (/usr/bin/python3).
"""

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_reference as mr  # noqa: E402


def read_model(path):
    with open(path, "rb") as fh:
        h = np.frombuffer(fh.read(4 * mr.HEADER_INTS), dtype="<i4")
        if h[0] != mr.MODEL_MAGIC or h[1] != mr.MODEL_VERSION:
            sys.exit("%s: bad magic or version" % path)
        maxT, V, L, NH, C, Vp = (int(x) for x in h[2:8])
        shapes = mr.param_shapes(maxT, V, Vp, L, NH, C)
        p = {}
        for name in mr.PARAM_NAMES:
            n = int(np.prod(shapes[name]))
            a = np.frombuffer(fh.read(4 * n), dtype="<f4")
            if a.size != n:
                sys.exit("%s: file too short at %s" % (path, name))
            p[name] = a.reshape(shapes[name])
        if fh.read(1):
            sys.exit("%s: bytes after the last parameter" % path)
    return p, V, NH


def read_state(path, V):
    with open(path, "rb") as fh:
        h = np.frombuffer(fh.read(4 * mr.HEADER_INTS), dtype="<i4")
        if h[0] != mr.STATE_MAGIC or h[1] != mr.STATE_VERSION:
            sys.exit("%s: bad magic or version" % path)
        B, T = int(h[2]), int(h[3])
        ids = np.frombuffer(fh.read(4 * B * T), dtype="<i4").reshape(B, T)
        fh.read(4 * B * T)  # targets
        ref = np.frombuffer(fh.read(4 * B * T * V), dtype="<f4")
        if ref.size != B * T * V or fh.read(1):
            sys.exit("%s: wrong length" % path)
    return ids, ref


def matmul_sequential(a, b):
    """a @ b^T in a's dtype, adding one product per step like the kernels."""
    at = np.ascontiguousarray(np.moveaxis(a, -1, 0))  # (K, ..., N)
    bt = np.ascontiguousarray(np.moveaxis(b, -1, 0))  # (K, ..., OC)
    out = np.zeros(a.shape[:-1] + b.shape[-2:-1], dtype=a.dtype)
    tmp = np.empty_like(out)
    for k in range(a.shape[-1]):
        np.multiply(at[k][..., :, None], bt[k][..., None, :], out=tmp)
        out += tmp
    return out


def compare(computed, expected):
    """The programs' rule; returns (ok, maxerr, rmse, first bad index)."""
    if np.isnan(computed).any():
        return False, float("nan"), float("nan"), int(np.argmax(np.isnan(computed)))
    d = np.abs(computed - expected)                                 # float32
    rel = d / np.maximum(np.abs(expected), np.float32(1e-3))        # float32
    err = np.minimum(d, rel).astype(np.float64)
    bad = np.nonzero(err > 0.1)[0]
    rmse = float(np.sqrt(np.sum(err * err) / err.size)) if err.size else float("nan")
    ok = bad.size == 0 and not rmse > 0.004
    maxerr = float(np.nanmax(err)) if err.size else 0.0
    return ok, maxerr, rmse, int(bad[0]) if bad.size else -1


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--dir", required=True, help="directory holding the two files")
    ap.add_argument("--blas", action="store_true",
                    help="float32 products through BLAS instead of one term at a time (faster)")
    a = ap.parse_args()
    p, V, NH = read_model(os.path.join(a.dir, mr.MODEL_FILE))
    ids, ref = read_state(os.path.join(a.dir, mr.STATE_FILE), V)
    mm = mr.matmul_nt if a.blas else matmul_sequential
    got = mr.forward(p, ids, V, NH, dtype=np.float32, mm=mm).reshape(-1)
    ok, maxerr, rmse, bad = compare(got, ref)
    print("float32 vs reference: max err %.3g, RMSE %.3g, |ref| max %.3g, ref std %.3g"
          % (maxerr, rmse, float(np.max(np.abs(ref))) if ref.size else 0.0,
             float(np.std(ref)) if ref.size else 0.0))
    if bad >= 0:
        print("first mismatch at flat index %d: expected %r got %r" % (bad, ref[bad], got[bad]))
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""The verification a user without a GPU would reach for instead: PyTorch on the CPU in float32.

Reads the two files that the programs read (the checkpoint "gpt2_124M.bin" and the state file
"gpt2_inference_verif.bin"), runs the GPT-2 forward pass in float32, compares the logits with
the reference by the programs' rule (element error min(|d|, |d| / max(|expected|, 1e-3)) at
most 0.1, RMSE at most 0.004) and prints the programs' verdict line. The last line gives the
time of each phase, counted from the start of the script:

    torch_verify: threads N blas LIB import S load S forward S compare S total S

Needs Debian's python3-torch (and libopenblas0-pthread, without which its matrix products fall
back to the reference BLAS); run with the system interpreter, /usr/bin/python3.
"""

import time

T_START = time.perf_counter()

import argparse  # noqa: E402
import os  # noqa: E402
import sys  # noqa: E402

import numpy as np  # noqa: E402
import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402

T_IMPORTED = time.perf_counter()

MODEL_MAGIC, MODEL_VERSION = 20240326, 3
STATE_MAGIC, STATE_VERSION = 20240327, 2
HEADER_INTS = 256
PARAM_NAMES = ("wte", "wpe", "ln1w", "ln1b", "qkvw", "qkvb", "attprojw", "attprojb", "ln2w",
               "ln2b", "fcw", "fcb", "fcprojw", "fcprojb", "lnfw", "lnfb")


def param_shapes(maxT, V, Vp, L, C):
    return {
        "wte": (Vp, C), "wpe": (maxT, C), "ln1w": (L, C), "ln1b": (L, C),
        "qkvw": (L, 3 * C, C), "qkvb": (L, 3 * C), "attprojw": (L, C, C), "attprojb": (L, C),
        "ln2w": (L, C), "ln2b": (L, C), "fcw": (L, 4 * C, C), "fcb": (L, 4 * C),
        "fcprojw": (L, C, 4 * C), "fcprojb": (L, C), "lnfw": (C,), "lnfb": (C,),
    }


def fail(msg):
    print("torch_verify: " + msg, file=sys.stderr)
    sys.exit(1)


def load_model(path):
    """The sixteen parameter tensors (views of one float32 array) and the configuration."""
    raw = np.fromfile(path, dtype="<i4")
    if raw.size < HEADER_INTS or raw[0] != MODEL_MAGIC or raw[1] != MODEL_VERSION:
        fail("%s: bad magic or version" % path)
    maxT, V, L, NH, C, Vp = (int(x) for x in raw[2:8])
    floats = torch.from_numpy(raw[HEADER_INTS:].view("<f4"))
    params, offset = {}, 0
    for name, shape in param_shapes(maxT, V, Vp, L, C).items():
        n = int(np.prod(shape))
        params[name] = floats[offset:offset + n].view(shape)
        offset += n
    if offset != floats.numel():
        fail("%s: holds %d floats, the header needs %d" % (path, floats.numel(), offset))
    return params, dict(maxT=maxT, V=V, L=L, NH=NH, C=C, Vp=Vp)


def load_state(path, V):
    raw = np.fromfile(path, dtype="<i4")
    if raw.size < HEADER_INTS or raw[0] != STATE_MAGIC or raw[1] != STATE_VERSION:
        fail("%s: bad magic or version" % path)
    B, T = int(raw[2]), int(raw[3])
    n = B * T
    if raw.size < HEADER_INTS + 2 * n + n * V:
        fail("%s: too short" % path)
    ids = torch.from_numpy(raw[HEADER_INTS:HEADER_INTS + n].astype(np.int64)).view(B, T)
    ref = torch.from_numpy(raw[HEADER_INTS + 2 * n:HEADER_INTS + 2 * n + n * V].view("<f4"))
    return ids, ref.view(B, T, V)


def forward(p, cfg, ids):
    """Logits (B, T, V) in float32: the programs' forward pass, in PyTorch's own order."""
    B, T = ids.shape
    C, NH, V = cfg["C"], cfg["NH"], cfg["V"]
    HS = C // NH
    x = p["wte"][ids] + p["wpe"][:T]
    causal = torch.ones(T, T, dtype=torch.bool).tril()
    scale = 1.0 / float(np.sqrt(np.float32(HS)))
    for l in range(cfg["L"]):
        h = F.layer_norm(x, (C,), p["ln1w"][l], p["ln1b"][l], 1e-5)
        qkv = F.linear(h, p["qkvw"][l], p["qkvb"][l])
        q, k, v = qkv.view(B, T, 3, NH, HS).permute(2, 0, 3, 1, 4)
        att = (q @ k.transpose(-2, -1)) * scale
        att = att.masked_fill(~causal, float("-inf")).softmax(dim=-1)
        y = (att @ v).transpose(1, 2).reshape(B, T, C)
        x = x + F.linear(y, p["attprojw"][l], p["attprojb"][l])
        h = F.layer_norm(x, (C,), p["ln2w"][l], p["ln2b"][l], 1e-5)
        h = F.gelu(F.linear(h, p["fcw"][l], p["fcb"][l]), approximate="tanh")
        x = x + F.linear(h, p["fcprojw"][l], p["fcprojb"][l])
    x = F.layer_norm(x, (C,), p["lnfw"], p["lnfb"], 1e-5)
    return F.linear(x, p["wte"][:V])


def compare(got, ref):
    """The programs' rule: (ok, maxerr, rmse), the error figures over every element."""
    if torch.isnan(got).any():
        return False, float("nan"), float("nan")
    d = (got - ref).abs()
    err = torch.minimum(d, d / ref.abs().clamp_min(1e-3)).double()
    n = err.numel()
    rmse = float(torch.sqrt((err * err).sum() / n)) if n else float("nan")
    maxerr = float(err.max()) if n else 0.0
    return not bool((err > 0.1).any()) and not rmse > 0.004, maxerr, rmse


def blas_library():
    """The BLAS shared library that this process has mapped, by file name."""
    with open("/proc/self/maps") as fh:
        libs = {line.split()[-1] for line in fh if "blas" in line.lower() and "/" in line}
    return ",".join(sorted(os.path.relpath(lib, "/usr/lib/x86_64-linux-gnu") for lib in libs)) \
        or "none"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--data-dir", required=True, help="directory holding the two files")
    ap.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)),
                    help="PyTorch threads (default: every core this process may use; 0 keeps "
                         "PyTorch's own choice)")
    a = ap.parse_args()
    if a.threads > 0:
        torch.set_num_threads(a.threads)

    with torch.inference_mode():
        t0 = time.perf_counter()
        params, cfg = load_model(os.path.join(a.data_dir, "gpt2_124M.bin"))
        ids, ref = load_state(os.path.join(a.data_dir, "gpt2_inference_verif.bin"), cfg["V"])
        if ids.shape[1] > cfg["maxT"]:
            fail("T is larger than maxT")
        if ids.numel() and (int(ids.min()) < 0 or int(ids.max()) >= cfg["V"]):
            fail("a token id is outside 0 .. V - 1")
        t1 = time.perf_counter()
        logits = forward(params, cfg, ids)
        t2 = time.perf_counter()
        ok, maxerr, rmse = compare(logits, ref)
        t3 = time.perf_counter()

    B, T = ids.shape
    print("Batch Size: %d\nSequence Length: %d" % (B, T))
    print("---------------- Logits %s (max err %f, RMSE %f) ----------------"
          % ("OK!" if ok else "NOT OK!", maxerr, rmse))
    print("_________________________ %s _________________________"
          % ("All tests passed!" if ok else "Some tests failed!"))
    print("torch_verify: threads %d blas %s import %.3f load %.3f forward %.3f compare %.3f "
          "total %.3f" % (torch.get_num_threads(), blas_library(), T_IMPORTED - T_START,
                          t1 - t0, t2 - t1, t3 - t2, t3 - T_START))
    return 0


if __name__ == "__main__":
    sys.exit(main())

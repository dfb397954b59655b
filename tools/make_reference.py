#!/usr/bin/python3
"""Write a seeded random GPT-2 checkpoint and its verification state file.

The checkpoint "gpt2_124M.bin" holds a 256-int32 header (magic 20240326,
version 3, maxT, V, L, NH, C, Vp) and the sixteen parameter tensors as
float32.  The state file "gpt2_inference_verif.bin" holds a 256-int32 header
(magic 20240327, version 2, B, T), B*T input ids, B*T target ids and B*T*V
reference logits (float32, V per position, not padded to Vp).

The reference logits come from a float64 NumPy forward pass over the
float32-rounded weights, i.e. over exactly the values the CUDA programs load.

Either file already there (it may be a user's own) stops the run before
anything is written, unless --force is given.

Needs NumPy only; run with the system interpreter (/usr/bin/python3).
"""

import argparse
import math
import os
import signal
import sys
import tempfile
import time

import numpy as np

MODEL_MAGIC, MODEL_VERSION = 20240326, 3
STATE_MAGIC, STATE_VERSION = 20240327, 2
HEADER_INTS = 256
MODEL_FILE = "gpt2_124M.bin"
STATE_FILE = "gpt2_inference_verif.bin"
INT32_LIMIT = 2**31

PARAM_NAMES = ("wte", "wpe", "ln1w", "ln1b", "qkvw", "qkvb", "attprojw",
               "attprojb", "ln2w", "ln2b", "fcw", "fcb", "fcprojw", "fcprojb",
               "lnfw", "lnfb")


def param_shapes(maxT, V, Vp, L, NH, C):
    """Shapes of the sixteen tensors, in checkpoint order."""
    return {
        "wte": (Vp, C), "wpe": (maxT, C),
        "ln1w": (L, C), "ln1b": (L, C),
        "qkvw": (L, 3 * C, C), "qkvb": (L, 3 * C),
        "attprojw": (L, C, C), "attprojb": (L, C),
        "ln2w": (L, C), "ln2b": (L, C),
        "fcw": (L, 4 * C, C), "fcb": (L, 4 * C),
        "fcprojw": (L, C, 4 * C), "fcprojb": (L, C),
        "lnfw": (C,), "lnfb": (C,),
    }


def make_params(rng, maxT, V, Vp, L, NH, C):
    """Random float32 weights of GPT-2 magnitude.

    Linear and embedding weights use std 0.02 at C = 768 and scale with
    1/sqrt(C) otherwise, so that activations and logits keep the 124M model's
    magnitude (logit std about 0.5) at every width: tiny test models would
    otherwise produce logits so small that the absolute-error threshold could
    not tell a wrong result from a right one.  The two projections that feed
    the residual stream are further divided by sqrt(2L), as in GPT-2.
    """
    std = 0.02 * math.sqrt(768.0 / C)
    resid_std = std / math.sqrt(2.0 * L)
    shapes = param_shapes(maxT, V, Vp, L, NH, C)

    def normal(shape, scale, offset=0.0):
        a = rng.standard_normal(shape, dtype=np.float32)
        a *= np.float32(scale)
        if offset:
            a += np.float32(offset)
        return a

    p = {}
    wte = np.zeros(shapes["wte"], dtype=np.float32)
    # Padding rows stay zero, as in a real checkpoint; they never reach a
    # compared logit.
    wte[:V] = normal((V, C), std)
    p["wte"] = wte
    p["wpe"] = normal(shapes["wpe"], std * 0.5)
    for name in ("ln1w", "ln2w"):
        p[name] = normal(shapes[name], 0.1, 1.0)
    for name in ("ln1b", "ln2b"):
        p[name] = normal(shapes[name], 0.02)
    p["qkvw"] = normal(shapes["qkvw"], std)
    p["qkvb"] = normal(shapes["qkvb"], 0.02)
    p["attprojw"] = normal(shapes["attprojw"], resid_std)
    p["attprojb"] = normal(shapes["attprojb"], 0.02)
    p["fcw"] = normal(shapes["fcw"], std)
    p["fcb"] = normal(shapes["fcb"], 0.02)
    p["fcprojw"] = normal(shapes["fcprojw"], resid_std)
    p["fcprojb"] = normal(shapes["fcprojb"], 0.02)
    p["lnfw"] = normal(shapes["lnfw"], 0.1, 1.0)
    p["lnfb"] = normal(shapes["lnfb"], 0.02)
    return p


def layernorm(x, w, b, eps=1e-5):
    mean = x.mean(axis=-1, keepdims=True)
    xc = x - mean
    var = (xc * xc).mean(axis=-1, keepdims=True)  # population variance
    return xc / np.sqrt(var + eps) * w + b


def gelu(x):
    k = math.sqrt(2.0 / math.pi)
    return 0.5 * x * (1.0 + np.tanh(k * (x + 0.044715 * x * x * x)))


def matmul_nt(a, b):
    """a @ b^T over the last axis, batched over any leading axes."""
    return a @ np.swapaxes(b, -1, -2)


def forward(p, tokens, V, NH, dtype=np.float64, mm=matmul_nt):
    """Logits (B, T, V) of the model for token ids (B, T), computed in dtype.

    Every weight is converted to dtype slice by slice so the full model is
    never held twice.  mm(a, b) must return a @ b^T; a checker may pass one
    that rounds like the GPU kernels.
    """
    B, T = tokens.shape
    Vp, C = p["wte"].shape
    L = p["ln1w"].shape[0]
    HS = C // NH
    f = lambda a: np.asarray(a, dtype=dtype)
    one = dtype(1.0)
    if B * T == 0:
        return np.zeros((B, T, V), dtype=dtype)

    x = f(p["wte"][tokens]) + f(p["wpe"][:T])            # (B, T, C)
    x = x.reshape(B * T, C)
    causal = np.tril(np.ones((T, T), dtype=bool))
    scale = one / np.sqrt(dtype(HS))
    for l in range(L):
        h = layernorm(x, f(p["ln1w"][l]), f(p["ln1b"][l]), dtype(1e-5))
        qkv = mm(h, f(p["qkvw"][l])) + f(p["qkvb"][l])    # (B*T, 3C)
        # Channel layout of one position: (3, NH, HS).
        qkv = qkv.reshape(B, T, 3, NH, HS).transpose(2, 0, 3, 1, 4)
        q, k, v = qkv[0], qkv[1], qkv[2]                 # (B, NH, T, HS)
        att = mm(q, k) * scale                           # (B, NH, T, T)
        att = np.where(causal, att, -np.inf)
        att -= att.max(axis=-1, keepdims=True)
        np.exp(att, out=att)
        att /= att.sum(axis=-1, keepdims=True)
        y = mm(att, np.swapaxes(v, -1, -2))
        y = y.transpose(0, 2, 1, 3).reshape(B * T, C)
        del att, qkv, q, k, v
        x = x + (mm(y, f(p["attprojw"][l])) + f(p["attprojb"][l]))
        h = layernorm(x, f(p["ln2w"][l]), f(p["ln2b"][l]), dtype(1e-5))
        h = gelu(mm(h, f(p["fcw"][l])) + f(p["fcb"][l]))
        x = x + (mm(h, f(p["fcprojw"][l])) + f(p["fcprojb"][l]))
    h = layernorm(x, f(p["lnfw"]), f(p["lnfb"]), dtype(1e-5))
    logits = mm(h, f(p["wte"][:V]))                      # (B*T, V)
    return logits.reshape(B, T, V)


def header(*values):
    h = np.zeros(HEADER_INTS, dtype="<i4")
    h[:len(values)] = values
    return h


def write_atomic(path, chunks):
    """Write the arrays to a hidden temporary beside path, then rename it.

    An interrupted run leaves at most a stray temporary, never a truncated
    file under the real name.
    """
    d = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(dir=d, prefix="." + os.path.basename(path) + ".",
                               suffix=".tmp")
    try:
        # mkstemp makes the file 0600; give it the mode a plain open would.
        mask = os.umask(0)
        os.umask(mask)
        os.fchmod(fd, 0o666 & ~mask)
        with os.fdopen(fd, "wb") as fh:
            for a in chunks:
                fh.write(np.ascontiguousarray(a).data)
        return tmp
    except BaseException:
        os.unlink(tmp)
        raise


def parse_corrupt(s):
    try:
        idx, delta = s.split(":", 1)
        return int(idx), float(delta)
    except ValueError:
        raise argparse.ArgumentTypeError("expected INDEX:DELTA, got %r" % s)


def parse_args(argv):
    ap = argparse.ArgumentParser(
        description="Write a seeded random GPT-2 checkpoint (%s) and a "
                    "verification state file (%s) whose reference logits "
                    "come from a float64 forward pass." % (MODEL_FILE, STATE_FILE))
    ap.add_argument("--out-dir", required=True, help="directory for the two files (created if missing)")
    ap.add_argument("--layers", type=int, default=12, help="L (default 12)")
    ap.add_argument("--heads", type=int, default=12, help="NH (default 12)")
    ap.add_argument("--channels", type=int, default=768, help="C, a multiple of NH (default 768)")
    ap.add_argument("--vocab", type=int, default=50257, help="V (default 50257)")
    ap.add_argument("--padded-vocab", type=int, default=50304, help="Vp >= V (default 50304)")
    ap.add_argument("--max-seq-len", type=int, default=1024, help="maxT (default 1024)")
    ap.add_argument("--batch", type=int, default=4, help="B (default 4)")
    ap.add_argument("--seq-len", type=int, default=64, help="T <= maxT (default 64)")
    ap.add_argument("--seed", type=int, default=1337, help="random seed (default 1337)")
    fi = ap.add_argument_group(
        "fault injection",
        "Applied to the stored reference logits only, after they are computed. "
        "INDEX is the flat position in the (B, T, V) reference array, "
        "bt*V + v with bt = b*T + t. Each option may be repeated.")
    fi.add_argument("--corrupt-logit", metavar="INDEX:DELTA", type=parse_corrupt,
                    action="append", default=[], help="add DELTA to reference logit INDEX")
    fi.add_argument("--nan-logit", metavar="INDEX", type=int, action="append",
                    default=[], help="set reference logit INDEX to NaN")
    ap.add_argument("--force", action="store_true",
                    help="replace the two files when they exist (without it, an existing one "
                         "stops the run before anything is written)")
    ap.add_argument("--quiet", action="store_true", help="print nothing on success")
    a = ap.parse_args(argv)

    L, NH, C, V, Vp = a.layers, a.heads, a.channels, a.vocab, a.padded_vocab
    maxT, B, T = a.max_seq_len, a.batch, a.seq_len
    if min(L, NH, C, V, maxT) < 1:
        ap.error("layers, heads, channels, vocab and max-seq-len must be >= 1")
    if C % NH:
        ap.error("channels must be a multiple of heads")
    if Vp < V:
        ap.error("padded-vocab must be >= vocab")
    if B < 0 or not 0 <= T <= maxT:
        ap.error("need batch >= 0 and 0 <= seq-len <= max-seq-len")
    # The programs index with 32-bit ints.
    sizes = [int(np.prod(s)) for s in param_shapes(maxT, V, Vp, L, NH, C).values()]
    if max(sizes) >= INT32_LIMIT or B * T * max(Vp, 4 * C) >= INT32_LIMIT:
        ap.error("shape too large: a tensor would reach 2^31 elements")
    n = B * T * V
    for idx in [i for i, _ in a.corrupt_logit] + a.nan_logit:
        if not 0 <= idx < n:
            ap.error("logit index %d outside [0, %d)" % (idx, n))
    return a


def refuse_to_replace(paths):
    """Exit 1 naming the files among paths that exist: they may be a user's own data."""
    there = [p for p in paths if os.path.lexists(p)]
    if there:
        print("make_reference: %s already there; nothing written (--force replaces it)" %
              " and ".join(there), file=sys.stderr)
        sys.exit(1)


def main(argv=None):
    a = parse_args(argv)
    model_path = os.path.join(a.out_dir, MODEL_FILE)
    state_path = os.path.join(a.out_dir, STATE_FILE)
    if not a.force:
        refuse_to_replace([model_path, state_path])
    # Turn a plain kill into an exception so the temporaries get removed.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    L, NH, C, V, Vp = a.layers, a.heads, a.channels, a.vocab, a.padded_vocab
    maxT, B, T = a.max_seq_len, a.batch, a.seq_len
    t0 = time.time()
    rng = np.random.default_rng(a.seed)

    params = make_params(rng, maxT, V, Vp, L, NH, C)
    # One extra id per row so the targets are the inputs shifted by one.
    ids = rng.integers(0, V, size=(B, T + 1), dtype=np.int32)
    inputs = np.ascontiguousarray(ids[:, :T])
    targets = np.ascontiguousarray(ids[:, 1:])

    logits = forward(params, inputs, V, NH).astype(np.float32).reshape(-1)
    for idx, delta in a.corrupt_logit:
        logits[idx] = np.float32(np.float64(logits[idx]) + delta)
    for idx in a.nan_logit:
        logits[idx] = np.float32("nan")

    os.makedirs(a.out_dir, exist_ok=True)
    model_chunks = [header(MODEL_MAGIC, MODEL_VERSION, maxT, V, L, NH, C, Vp)]
    model_chunks += [params[n].astype("<f4", copy=False) for n in PARAM_NAMES]
    state_chunks = [header(STATE_MAGIC, STATE_VERSION, B, T),
                    inputs.astype("<i4", copy=False),
                    targets.astype("<i4", copy=False),
                    logits.astype("<f4", copy=False)]
    # Both files are complete on disk before either takes its real name.
    tmp_model = write_atomic(model_path, model_chunks)
    try:
        tmp_state = write_atomic(state_path, state_chunks)
    except BaseException:
        os.unlink(tmp_model)
        raise
    if not a.force and (os.path.lexists(model_path) or os.path.lexists(state_path)):
        # One of them appeared while the logits were computed.
        os.unlink(tmp_model)
        os.unlink(tmp_state)
        refuse_to_replace([model_path, state_path])
    os.replace(tmp_model, model_path)
    os.replace(tmp_state, state_path)

    if not a.quiet:
        nparams = sum(params[n].size for n in PARAM_NAMES)
        print("wrote %s (%d parameters, %d bytes)" % (model_path, nparams, os.path.getsize(model_path)))
        print("wrote %s (B=%d T=%d V=%d, %d bytes)" % (state_path, B, T, V, os.path.getsize(state_path)))
        print("%.2f s" % (time.time() - t0))
    return 0


if __name__ == "__main__":
    sys.exit(main())

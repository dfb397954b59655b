#!/usr/bin/python3
"""End-to-end cases of the five verification programs.

Each case owns a data directory, which a copy of each program has compiled in (the default
case uses the real programs and their data directory).  Usage, with PROGRAMS the build tree's
programs.tsv (the table of programs and the kernel libraries each links):

  e2e.py --programs PROGRAMS list                        one line per case: its name and programs
  e2e.py --programs PROGRAMS make CASE DIR               write the case's two data files into DIR
  e2e.py --programs PROGRAMS check CASE PROGRAM EXE DIR  run EXE (a build of PROGRAM), check it

Two kinds of data: models from tools/make_reference.py, whose reference logits come from a
float64 forward pass, and crafted models whose logits are known exactly: every weight is zero
but column 0 of the token embedding (`row`, one value per vocabulary entry) and the final
layer normalisation's bias (1 in channel 0, its weight 0).  The final normalisation then
outputs (1, 0, ..., 0) at every position, so the logit of token v is row[v] exactly in every
build, and the comparison rules can be checked against exact texts.
"""

import csv
import math
import os
import re
import subprocess
import sys

import numpy as np

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GENERATOR = os.path.join(TOP, "tools", "make_reference.py")
MODEL_FILE = "gpt2_124M.bin"
STATE_FILE = "gpt2_inference_verif.bin"


def read_programs(argv):
    """The table of programs from `--programs FILE` at the front of argv, and the rest of argv."""
    if len(argv) < 2 or argv[0] != "--programs":
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    with open(argv[1], newline="") as f:
        return list(csv.DictReader(f, delimiter="\t")), argv[2:]


PROGRAMS, ARGV = read_programs(sys.argv[1:])
ALL = tuple(p["program"] for p in PROGRAMS)
GROUPS = {p["program"]: p for p in PROGRAMS}

# The limits each kernel library states (kernels/*.cu), which the model checks at load and
# before a pass. A program has the limits of the libraries in its row of the table, so what it
# refuses follows from its row alone.
LIMITS = {
    "corvane_matmul": {"matmul_max_out_channels": 8 * 65535},
    "corvane_matmul_tiled": {"matmul_max_out_channels": 2**31 - 1 - 31,
                             "matmul_max_rows": 32 * 65535},
    "corvane_layernorm_constmem": {"layernorm_max_channels": 768},
    "corvane_attention_flash": {"attention_required_head_size": 64},
    "corvane_attention_flash2": {"attention_required_head_size": 64},
}


def limit(program, name):
    """The limit `name` of the program's libraries, or None where they state none."""
    for kind in ("matmul", "layernorm", "attention"):
        value = LIMITS.get(GROUPS[program][kind], {}).get(name)
        if value is not None:
            return value
    return None


def model_refusal(program, C, NH, Vp):
    """What the program prints on standard error when it refuses a model at load, or None; the
    checks in the model's order."""
    top = limit(program, "layernorm_max_channels")
    if top is not None and C > top:
        return ("GPT2 - Model not supported by this build: channels %d is above "
                "layernorm_max_channels %d\n" % (C, top))
    head_size = limit(program, "attention_required_head_size")
    if head_size is not None and C // NH != head_size:
        return ("GPT2 - Model not supported by this build: head size %d (channels / num_heads) "
                "is not attention_required_head_size %d\n" % (C // NH, head_size))
    top = limit(program, "matmul_max_out_channels")
    if top is not None and Vp > top:
        return ("GPT2 - Model not supported by this build: padded_vocab_size %d is above "
                "matmul_max_out_channels %d\n" % (Vp, top))
    return None


def batch_refusal(program, B, T):
    """What the program prints on standard error when it refuses a batch before the pass."""
    top = limit(program, "matmul_max_rows")
    if top is not None and B * T > top:
        return ("GPT2 - Batch not supported by this build: B*T %d (B=%d, T=%d) is above "
                "matmul_max_rows %d\n" % (B * T, B, T, top))
    return None

TF32 = "corvane-kernels - TF32 Mode is turned OFF."
PASSED = "_________________________ All tests passed! _________________________"
FAILED = "_________________________ Some tests failed! _________________________"
NOT_OK = "================ Logits NOT OK! ================"


def mismatch(bt, v, tail):
    return "=========================MISMATCH AT INDEX %d,%d: %s=========================" % (
        bt, v, tail)


def rmse_high(maxerr, rmse):
    return "================ RMSE is too high! (max err %s, RMSE %s) ==================" % (
        maxerr, rmse)


def logits_ok(maxerr, rmse):
    return "---------------- Logits OK! (max err %s, RMSE %s) ----------------" % (maxerr, rmse)


def activation_mib(B, T, C, NH, L, Vp):
    """The forward pass's block in whole MiB, from the activation table."""
    N = B * T
    floats = (2 * N * C + 7 * L * N * C + L * B * NH * T * T + 2 * 4 * L * N * C + 6 + N +
              3 * L * N * C + N * max(3 * C, NH * T, Vp))
    return (floats * 4) >> 20


def preamble(B, T, mib):
    return [TF32, "corvane - [State]", "Batch Size: %d" % B, "Sequence Length: %d" % T,
            "GPT2 - Allocated %d MiB for activations" % mib,
            "corvane - Printing 10 Expected vs Actual Logits: "]


# ---- data -------------------------------------------------------------------------------

def header(*values):
    h = np.zeros(256, dtype="<i4")
    h[:len(values)] = values
    return h


def write(path, chunks):
    with open(path, "wb") as f:
        for c in chunks:
            f.write(np.ascontiguousarray(c).tobytes())


def generate(out_dir, *args, force=True):
    """The generator's two files in out_dir; a case's own directory is rewritten every run."""
    done = subprocess.run([sys.executable, GENERATOR, "--out-dir", out_dir, "--quiet"] +
                          list(args) + (["--force"] if force else []))
    if done.returncode != 0:  # the generator has said why, in one line
        sys.exit(done.returncode)


def crafted_model(out_dir, row, maxT=16, C=64, NH=1, L=1, V=None):
    """The exact-logits model: logits row[v] for every token v < Vp = len(row)."""
    Vp = len(row)
    V = Vp if V is None else V
    wte = np.zeros((Vp, C), dtype="<f4")
    wte[:, 0] = row
    per_layer = L * (12 * C * C + 13 * C)
    lnfw = np.zeros(C, dtype="<f4")
    lnfb = np.zeros(C, dtype="<f4")
    lnfb[0] = 1.0
    write(os.path.join(out_dir, MODEL_FILE),
          [header(20240326, 3, maxT, V, L, NH, C, Vp), wte, np.zeros(maxT * C, dtype="<f4"),
           np.zeros(per_layer, dtype="<f4"), lnfw, lnfb])


def state(out_dir, B, T, tokens, ref, head=None, cut_floats=0):
    """A state file; `head` replaces the header's first four slots, `cut_floats` drops that many
    floats from the end of the reference."""
    tokens = np.asarray(tokens, dtype="<i4").reshape(-1)
    ref = np.asarray(ref, dtype="<f4").reshape(-1)
    if cut_floats:
        ref = ref[:-cut_floats]
    h = header(*(head if head is not None else (20240327, 2, B, T)))
    write(os.path.join(out_dir, STATE_FILE), [h, tokens, np.zeros_like(tokens), ref])


def base_row(V, Vp):
    """Distinct, exactly printable logits; the padding entries are far off, so a padding column
    that took part in the comparison would fail it."""
    row = np.array([(v - 25) / 8.0 for v in range(V)] + [1.0e6] * (Vp - V), dtype=np.float32)
    return row


def tiled_ref(row, B, T, V):
    return np.tile(np.asarray(row[:V], dtype=np.float32), (B * T, 1)).reshape(B, T, V)


# ---- checks -----------------------------------------------------------------------------

class Failures(list):
    def expect(self, cond, message):
        if not cond:
            self.append(message)


def run(exe):
    p = subprocess.run([exe], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def check_exact(result, status, out_lines, err):
    code, out, got_err = result
    f = Failures()
    f.expect(code == status, "exit status %d, expected %d" % (code, status))
    want = "".join(line + "\n" for line in out_lines)
    f.expect(out == want, "standard output differs:\n--- got\n%s--- expected\n%s" % (out, want))
    if hasattr(err, "fullmatch"):
        f.expect(err.fullmatch(got_err) is not None,
                 "standard error does not match %r:\n%s" % (err.pattern, got_err))
    else:
        f.expect(got_err == err, "standard error differs:\n--- got\n%s--- expected\n%s" %
                 (got_err, err))
    return f


def read_state(out_dir):
    raw = np.fromfile(os.path.join(out_dir, STATE_FILE), dtype="<i4")
    B, T = int(raw[2]), int(raw[3])
    tokens = raw[256:256 + B * T]
    ref = raw[256 + 2 * B * T:].view("<f4")
    return B, T, tokens, ref


def read_dims(out_dir):
    h = np.fromfile(os.path.join(out_dir, MODEL_FILE), dtype="<i4", count=8)
    maxT, V, L, NH, C, Vp = (int(x) for x in h[2:8])
    return maxT, V, L, NH, C, Vp


def check_refusal(program, result, out_dir):
    """The exact output of a program whose limits refuse the case's model or batch; None when
    it takes both."""
    _, _, _, NH, C, Vp = read_dims(out_dir)
    err = model_refusal(program, C, NH, Vp)
    if err is not None:
        return check_exact(result, 1, [TF32], err)
    h = np.fromfile(os.path.join(out_dir, STATE_FILE), dtype="<i4", count=4)
    B, T = int(h[2]), int(h[3])
    err = batch_refusal(program, B, T)
    if err is not None:
        # After the state lines, before the activations are allocated.
        return check_exact(result, 1, preamble(B, T, 0)[:4], err)
    return None


def printed_pairs(B, T, V, Vp):
    """(bt, v) of the value pairs that the report prints: index bt*Vp + v below 10."""
    return [(bt, v) for bt in range(B * T) for v in range(V) if bt * Vp + v < 10]


PAIR = re.compile(r"(-?[0-9]+\.[0-9]{6}|-?nan|-?inf), (-?[0-9]+\.[0-9]{6}|-?nan|-?inf)")


def check_generated_report(result, out_dir, corrupted=None, bound=1e-4):
    """The report of a generated model: the exact expected values, computed values within
    `bound` of them, and the verdict; `corrupted` is (flat index, original value) of a logit
    changed in the reference."""
    code, out, err = result
    f = Failures()
    f.expect(code == 0, "exit status %d" % code)
    f.expect(err == "", "standard error:\n" + err)
    maxT, V, L, NH, C, Vp = read_dims(out_dir)
    B, T, tokens, ref = read_state(out_dir)
    lines = out.split("\n")
    f.expect(lines[-1] == "", "output does not end in a newline")
    lines = lines[:-1]
    want = preamble(B, T, activation_mib(B, T, C, NH, L, Vp))
    f.expect(lines[:len(want)] == want, "preamble:\n%s\nexpected:\n%s" %
             ("\n".join(lines[:len(want)]), "\n".join(want)))
    rest = lines[len(want):]
    pairs = printed_pairs(B, T, V, Vp)
    if corrupted is not None:
        bad = divmod(corrupted[0], V)
        pairs = [p for p in pairs if p <= bad]
    for k, (bt, v) in enumerate(pairs):
        m = PAIR.fullmatch(rest[k]) if k < len(rest) else None
        f.expect(m is not None, "value pair %d: %r" % (k, rest[k] if k < len(rest) else None))
        if m:
            expected = float(ref[bt * V + v])
            f.expect(m.group(1) == "%f" % expected, "pair %d expected value %s, not %f" %
                     (k, m.group(1), expected))
            truth = corrupted[1] if corrupted and corrupted[0] == bt * V + v else expected
            diff = abs(float(m.group(2)) - truth)
            f.expect(min(diff, diff / max(abs(truth), 1e-3)) < bound,
                     "pair %d computed value %s, far from %f" % (k, m.group(2), truth))
    rest = rest[len(pairs):]
    if corrupted is None:
        f.expect(len(rest) == 2 and rest[1] == PASSED, "verdict lines:\n" + "\n".join(rest))
        m = re.fullmatch(r"---------------- Logits OK! \(max err ([0-9.]+), RMSE ([0-9.]+)\) "
                         r"----------------", rest[0] if rest else "")
        f.expect(m is not None, "no Logits OK line: %r" % (rest[:1],))
        if m:
            # Float32 kernels against a float64 reference: far inside the 0.1 and 0.004 limits.
            f.expect(float(m.group(1)) <= bound and float(m.group(2)) <= float(m.group(1)),
                     "error figures too large: " + rest[0])
        return f
    index, original = corrupted
    bt, v = divmod(index, V)
    expected = float(ref[index])
    m = re.fullmatch(r"=========================MISMATCH AT INDEX %d,%d: (\S+) (\S+) \(err=(\S+)\)"
                     r"=========================" % (bt, v), rest[0] if rest else "")
    f.expect(m is not None, "no mismatch line at %d,%d: %r" % (bt, v, rest[:1]))
    if m:
        f.expect(m.group(1) == "%f" % expected, "mismatch expected value " + m.group(1))
        f.expect(abs(float(m.group(2)) - original) < 1e-4, "mismatch computed value " + m.group(2))
        f.expect(abs(float(m.group(3)) - 1.0) < 1e-4, "mismatch error " + m.group(3))
    # The loop stopped at the corrupted element: the RMSE is about 1 / sqrt(B*T*V).
    rmse = 1.0 / math.sqrt(B * T * V)
    m = re.fullmatch(r"================ RMSE is too high! \(max err ([0-9.]+), RMSE ([0-9.]+)\) "
                     r"==================", rest[1] if len(rest) > 1 else "")
    f.expect(m is not None, "no RMSE line: %r" % (rest[1:2],))
    if m:
        f.expect(abs(float(m.group(1)) - 1.0) < 1e-4, "max err " + m.group(1))
        f.expect(abs(float(m.group(2)) - rmse) < 1e-5, "RMSE %s, not %f" % (m.group(2), rmse))
    f.expect(rest[2:] == [NOT_OK, FAILED], "verdict lines:\n" + "\n".join(rest[2:]))
    return f


# ---- cases ------------------------------------------------------------------------------

CASES = {}


def case(name, programs=ALL):
    def register(cls):
        cls.name, cls.programs = name, programs
        CASES[name] = cls()
        return cls
    return register


class Generated:
    """A make_reference model that every listed program verifies, unless its limits refuse it."""
    args = ()
    bound = 1e-4  # on every element error

    def make(self, out_dir):
        generate(out_dir, *self.args)

    def check(self, program, result, out_dir):
        refused = check_refusal(program, result, out_dir)
        if refused is not None:
            return refused
        return check_generated_report(result, out_dir, bound=self.bound)


@case("default")
class Default(Generated):
    """The GPT-2 124M shape, B 4, T 64: made once per build tree, in the programs' own data
    directory, and left alone when it is there (it may then hold other data than the
    generator's, so only the program's own limit applies to the errors)."""
    bound = 0.1

    def make(self, out_dir):
        if not all(os.path.isfile(os.path.join(out_dir, n)) for n in (MODEL_FILE, STATE_FILE)):
            generate(out_dir, force=False)


@case("padded_vocab_t77")
class PaddedVocab(Generated):
    """V < Vp, and T = 77: not a multiple of the fused kernels' 64-row tiles."""
    args = ("--layers", "2", "--heads", "2", "--channels", "128", "--vocab", "97",
            "--padded-vocab", "128", "--max-seq-len", "100", "--batch", "3", "--seq-len", "77")


@case("t_equals_max")
class SequenceAtMax(Generated):
    """T = maxT = 65 is accepted; one row past a tile."""
    args = ("--layers", "2", "--heads", "4", "--channels", "256", "--vocab", "256",
            "--padded-vocab", "256", "--max-seq-len", "65", "--batch", "2", "--seq-len", "65")


@case("head_size_32")
class HeadSize32(Generated):
    """Head size 32: the fused builds refuse it, the others verify it."""
    args = ("--layers", "2", "--heads", "4", "--channels", "128", "--vocab", "300",
            "--padded-vocab", "320", "--max-seq-len", "40", "--batch", "2", "--seq-len", "33")


@case("channels_1024")
class Channels1024(Generated):
    """1024 channels in heads of 64: the constant-memory build refuses it."""
    args = ("--layers", "1", "--heads", "16", "--channels", "1024", "--vocab", "64",
            "--padded-vocab", "64", "--max-seq-len", "16", "--batch", "1", "--seq-len", "16")


@case("corrupted_reference")
class Corrupted(Generated):
    """One reference logit after the first ten, of magnitude at most 2, moved by 1.0 (down when
    positive, up otherwise) to a magnitude of at most 1, so that its error is 1.0: the mismatch,
    the RMSE line (it stops there: the RMSE is about 1 / sqrt(B*T*V)), a failed verdict and exit
    status 0."""
    args = ("--layers", "1", "--heads", "2", "--channels", "128", "--vocab", "64",
            "--padded-vocab", "64", "--max-seq-len", "16", "--batch", "2", "--seq-len", "16")

    def index(self, ref):
        """The flat (B, T, V) index of the logit to change."""
        return next(i for i in range(10, len(ref)) if abs(ref[i]) <= 2.0)

    def make(self, out_dir):
        generate(out_dir, *self.args)
        _, _, _, ref = read_state(out_dir)
        index = self.index(ref)
        value = float(ref[index])
        if abs(value) > 2.0:
            raise SystemExit("reference logit %d is %r: moved by 1.0 its error would not be 1.0"
                             % (index, value))
        with open(os.path.join(out_dir, "corrupted"), "w") as f:
            f.write("%d %r\n" % (index, value))
        delta = -1.0 if value > 0 else 1.0
        generate(out_dir, *(self.args + ("--corrupt-logit", "%d:%r" % (index, delta))))

    def check(self, program, result, out_dir):
        refused = check_refusal(program, result, out_dir)
        if refused is not None:
            return refused
        with open(os.path.join(out_dir, "corrupted")) as f:
            index, original = f.read().split()
        return check_generated_report(result, out_dir, (int(index), float(original)))


# The comparison's edges: B > 1, T > 1 and V < Vp, with the changed logit at the first element,
# (0, 0, 0), or the last, (B-1, T-1, V-1). A comparison that skips the first or the last
# position, or the last vocabulary column, passes one of them.
EDGE_ARGS = ("--layers", "1", "--heads", "2", "--channels", "128", "--vocab", "97",
             "--padded-vocab", "128", "--max-seq-len", "8", "--batch", "3", "--seq-len", "5")


@case("corrupted_reference_first")
class CorruptedFirst(Corrupted):
    args = EDGE_ARGS

    def index(self, ref):
        return 0


@case("corrupted_reference_last")
class CorruptedLast(Corrupted):
    args = EDGE_ARGS

    def index(self, ref):
        return len(ref) - 1


class Crafted:
    """An exact-logits model and a state file; the whole report is known."""
    V, Vp, B, T, maxT = 25, 32, 1, 4, 16
    status, err = 0, ""

    def row(self):
        return base_row(self.V, self.Vp)

    def ref(self):
        return tiled_ref(self.row(), self.B, self.T, self.V)

    def tokens(self):
        return np.zeros((self.B, self.T), dtype=np.int32)

    def make_state(self, out_dir):
        state(out_dir, self.B, self.T, self.tokens(), self.ref())

    def make(self, out_dir):
        crafted_model(out_dir, self.row(), maxT=self.maxT, V=self.V)
        self.make_state(out_dir)

    def report(self):
        raise NotImplementedError

    def head(self):
        return preamble(self.B, self.T, activation_mib(self.B, self.T, 64, 1, 1, self.Vp))

    def check(self, program, result, out_dir):
        return check_exact(result, self.status, self.report(), self.err)


def pairs(ref, row, count):
    """Value-pair lines for the first `count` logits of position 0."""
    return ["%f, %f" % (float(ref[0, 0, v]), float(row[v])) for v in range(count)]


@case("rules_within_threshold")
class WithinThreshold(Crafted):
    """Expected 100, computed 105 (relative error 0.05) and expected 0, computed 0.05
    (absolute error 0.05) pass; the padding columns (1e6) are neither printed nor compared."""
    V, Vp, B, T = 50, 64, 2, 10

    def row(self):
        r = base_row(self.V, self.Vp)
        r[0], r[1] = 105.0, 0.05
        return r

    def ref(self):
        ref = tiled_ref(self.row(), self.B, self.T, self.V)
        ref[0, 0, 0], ref[0, 0, 1] = 100.0, 0.0
        return ref

    def report(self):
        return self.head() + pairs(self.ref(), self.row(), 10) + [
            logits_ok("0.050000", "0.002236"), PASSED]


@case("rules_absolute_error_fails")
class AbsoluteErrorFails(Crafted):
    """Expected 0.5, computed 0.65 at position 1, token 2: absolute error 0.15 fails; the RMSE
    over 2000 elements stays within 0.004, so no error figure is printed."""
    V, Vp, B, T = 50, 64, 4, 10

    def row(self):
        r = base_row(self.V, self.Vp)
        r[2] = 0.65
        return r

    def ref(self):
        ref = tiled_ref(self.row(), self.B, self.T, self.V)
        ref[0, 1, 2] = 0.5
        return ref

    def report(self):
        return self.head() + pairs(self.ref(), self.row(), 10) + [
            mismatch(1, 2, "0.500000 0.650000 (err=0.150000)"), NOT_OK, FAILED]


@case("rules_threshold_in_double")
class ThresholdInDouble(Crafted):
    """The float just below 0.1 passes; the float nearest 0.1 lies above the double 0.1 and
    fails (a single-precision test would let it pass)."""
    V, Vp, B, T = 50, 64, 4, 10

    def row(self):
        r = base_row(self.V, self.Vp)
        r[0] = np.nextafter(np.float32(0.1), np.float32(0.0))
        r[1] = np.float32(0.1)
        return r

    def ref(self):
        ref = tiled_ref(self.row(), self.B, self.T, self.V)
        ref[0, 0, 0], ref[0, 0, 1] = 0.0, 0.0
        return ref

    def report(self):
        return self.head() + ["0.000000, 0.100000", "0.000000, 0.100000",
                              mismatch(0, 1, "0.000000 0.100000 (err=0.100000)"), NOT_OK, FAILED]


@case("rules_seven_pairs")
class SevenPairs(Crafted):
    """V 5, Vp 8: the pairs are i 0 to 4 (position 0) and i 8, 9 (position 1, tokens 0, 1);
    position 1's references are 2^-12 off, within the limits."""
    V, Vp, B, T = 5, 8, 1, 2

    def row(self):
        return np.array([0.5, -1.25, 2.0, 0.125, -0.75, 1e6, 1e6, 1e6], dtype=np.float32)

    def ref(self):
        ref = tiled_ref(self.row(), self.B, self.T, self.V)
        ref[0, 1, :] += np.float32(2.0 ** -12)
        return ref

    def report(self):
        return self.head() + [
            "0.500000, 0.500000", "-1.250000, -1.250000", "2.000000, 2.000000",
            "0.125000, 0.125000", "-0.750000, -0.750000", "0.500244, 0.500000",
            "-1.249756, -1.250000", logits_ok("0.000244", "0.000152"), PASSED]


@case("rules_first_element_mismatch")
class FirstElementMismatch(Crafted):
    """Error 0.5 at the very first element of 100: the mismatch, then the RMSE line with
    sqrt(0.25 / 100) = 0.05."""
    V, Vp, B, T = 25, 32, 1, 4

    def row(self):
        r = base_row(self.V, self.Vp)
        r[0] = 0.0
        return r

    def ref(self):
        ref = tiled_ref(self.row(), self.B, self.T, self.V)
        ref[0, 0, 0] = 0.5
        return ref

    def tokens(self):
        return np.full((self.B, self.T), 1, dtype=np.int32)

    def report(self):
        return self.head() + ["0.500000, 0.000000",
                              mismatch(0, 0, "0.500000 0.000000 (err=0.500000)"),
                              rmse_high("0.500000", "0.050000"), NOT_OK, FAILED]


@case("nan_reference")
class NanReference(Crafted):
    """A NaN reference value is a mismatch and its NaN RMSE is too high: the run fails."""

    def ref(self):
        ref = tiled_ref(self.row(), self.B, self.T, self.V)
        ref[0, 0, 3] = np.nan
        return ref

    def report(self):
        row = self.row()
        return self.head() + pairs(self.ref(), row, 3) + [
            "nan, %f" % row[3], mismatch(0, 3, "nan %f (err=nan)" % row[3]),
            rmse_high("0.000000", "nan"), NOT_OK, FAILED]


@case("nan_logit")
class NanLogit(Crafted):
    """A NaN computed logit is printed in its pair, then reported as NaN."""

    def row(self):
        r = base_row(self.V, self.Vp)
        r[3] = np.nan
        return r

    def ref(self):
        ref = tiled_ref(base_row(self.V, self.Vp), self.B, self.T, self.V)
        ref[0, 0, 3] = 0.25
        return ref

    def report(self):
        return self.head() + pairs(self.ref(), self.row(), 3) + [
            "0.250000, nan", mismatch(0, 3, "0.250000 nan (logit is nan)"), NOT_OK, FAILED]


@case("infinite_logit")
class InfiniteLogit(Crafted):
    """An infinite computed logit against a finite reference: an infinite error."""

    def row(self):
        r = base_row(self.V, self.Vp)
        r[3] = np.inf
        return r

    def ref(self):
        ref = tiled_ref(base_row(self.V, self.Vp), self.B, self.T, self.V)
        ref[0, 0, 3] = 0.25
        return ref

    def report(self):
        return self.head() + pairs(self.ref(), self.row(), 3) + [
            "0.250000, inf", mismatch(0, 3, "0.250000 inf (err=inf)"), rmse_high("inf", "inf"),
            NOT_OK, FAILED]


class BadState(Crafted):
    """A state file that the driver refuses before the report starts."""
    status, state_head = 1, None
    out = [TF32]

    def make_state(self, out_dir):
        state(out_dir, 1, 4, np.zeros(4), np.zeros(4 * self.V), head=self.state_head)

    def report(self):
        return self.out


@case("state_bad_magic_and_version")
class StateBadMagic(BadState):
    state_head = (20240326, 3, 1, 4)
    out = [TF32, "corvane - Bad magic state file"]


@case("state_bad_version")
class StateBadVersion(BadState):
    state_head = (20240327, 3, 1, 4)
    err = "corvane - Bad version in state file\n"


@case("state_batch_zero")
class StateBatchZero(BadState):
    state_head = (20240327, 2, 0, 4)
    err = "corvane - Error: condition B >= 1 failed: B=0\n"


@case("state_batch_negative")
class StateBatchNegative(BadState):
    state_head = (20240327, 2, -3, 4)
    err = "corvane - Error: condition B >= 1 failed: B=-3\n"


@case("state_sequence_zero")
class StateSequenceZero(BadState):
    state_head = (20240327, 2, 1, 0)
    err = "corvane - Error: condition T >= 1 failed: T=0\n"


@case("state_sequence_negative")
class StateSequenceNegative(BadState):
    state_head = (20240327, 2, 0, -1)
    err = "corvane - Error: condition 0 <= T && T <= maxT failed: T=-1, maxT=16\n"


@case("state_sequence_beyond_max")
class StateSequenceBeyondMax(BadState):
    state_head = (20240327, 2, 1, 17)
    err = "corvane - Error: condition 0 <= T && T <= maxT failed: T=17, maxT=16\n"


@case("state_logits_reach_2_31")
class StateLogitsTooMany(BadState):
    # B*T*Vp = 2^23 * 8 * 32 = 2^31.
    state_head = (20240327, 2, 1 << 23, 8)
    err = "corvane - Error: condition B*T*Vp < 2^31 failed: B=8388608, T=8, Vp=32\n"


@case("state_token_id_v")
class StateTokenIdV(Crafted):
    """Token id V (below Vp) in the last position: the forward pass stops the run before it
    allocates anything."""
    V, Vp, B, T = 25, 32, 2, 3
    status = 1
    err = ("GPT2 - Error: condition 0 <= inputs[i] && inputs[i] < V failed: i=5, inputs[i]=25, "
           "V=25\n")

    def tokens(self):
        return np.array([[0, 1, 2], [3, 24, 25]], dtype=np.int32)

    def report(self):
        return self.head()[:4]


@case("state_reference_one_float_short")
class StateReferenceShort(Crafted):
    V, Vp, B, T = 25, 32, 2, 3
    status = 1
    err = re.compile(r"Utils - Error: Unexpected end of file at corvane:([0-9]+)\n"
                     r"Utils - Error details:\n  File: corvane\n  Line: \1\n"
                     r"  Expected elements: 150\n  Read elements: 149\n")

    def make_state(self, out_dir):
        state(out_dir, self.B, self.T, self.tokens(), self.ref(), cut_floats=1)

    def report(self):
        return self.head()[:4]


class OneChannel(Crafted):
    """The exact-logits model with a single channel in one head, the smallest that reaches a
    launch limit: a program whose limits refuse the model or the batch prints the refusal and
    exits 1 without a verdict; the others verify it."""
    V, Vp, B, T, maxT = 25, 32, 1, 4, 4

    def make(self, out_dir):
        crafted_model(out_dir, self.row(), maxT=self.maxT, C=1, V=self.V)
        self.make_state(out_dir)

    def head(self):
        return preamble(self.B, self.T, activation_mib(self.B, self.T, 1, 1, 1, self.Vp))

    def report(self):
        row = self.row()
        lines = ["%f, %f" % (row[v], row[v]) for _, v in printed_pairs(self.B, self.T, self.V,
                                                                         self.Vp)]
        return self.head() + lines + [logits_ok("0.000000", "0.000000"), PASSED]

    def check(self, program, result, out_dir):
        refused = check_refusal(program, result, out_dir)
        if refused is not None:
            return refused
        return check_exact(result, 0, self.report(), "")


# The programs that take a head size of 1, and those of them with a limit on B * T.
ONE_CHANNEL = tuple(p for p in ALL if limit(p, "attention_required_head_size") is None)
ROW_LIMITED = tuple(p for p in ONE_CHANNEL if limit(p, "matmul_max_rows") is not None)


@case("vocab_at_the_grid_z_limit", ONE_CHANNEL)
class VocabAtGridLimit(OneChannel):
    """Vp 524,280: the one-thread-per-output logits grid has 65,535 blocks on z, the most
    allowed; every build with a one-channel model verifies it."""
    Vp = 524280


@case("vocab_past_the_grid_z_limit", ONE_CHANNEL)
class VocabPastGridLimit(OneChannel):
    """Vp 524,281: the builds with that matrix multiply refuse the model at load; the tiled
    one, whose grid puts the output columns on x, verifies it."""
    Vp = 524281


@case("rows_at_the_tiled_grid_y_limit", ROW_LIMITED)
class RowsAtTiledLimit(OneChannel):
    """B*T 2,097,120: the tiled grid has 65,535 blocks on y, the most allowed."""
    V, Vp, B, T, maxT = 1, 1, 2097120, 1, 1


@case("rows_past_the_tiled_grid_y_limit", ROW_LIMITED)
class RowsPastTiledLimit(OneChannel):
    """B*T 2,097,121: the tiled build refuses the batch before the pass."""
    V, Vp, B, T, maxT = 1, 1, 2097121, 1, 1


@case("under_resource_limits")
class UnderResourceLimits(Generated):
    """A small model, run under address-space limits from 100,000 to 1,000,000 KiB and under a
    limit of one process for an unprivileged user (root is exempt, so a run as root counts
    against the user nobody, without the capabilities that lift the limit).  Each run verifies the model, or exits 1 with a line that names
    the memory it lacked (the last of standard output, or the first of standard error); none
    ends by a signal or an uncaught exception.  Under the process limit the launching thread
    runs every block alone, and the model verifies.  A sanitized build runs under the process
    limit only, without its leak check."""
    args = ("--layers", "2", "--heads", "2", "--channels", "128", "--vocab", "97",
            "--padded-vocab", "128", "--max-seq-len", "64", "--batch", "2", "--seq-len", "64")
    ADDRESS_SPACE_KIB = (100000, 150000, 200000, 300000, 500000, 700000, 1000000)
    RESOURCE = re.compile(r".*(out of memory|memory allocation failed|host memory|no room for).*",
                          re.IGNORECASE)

    @staticmethod
    def address_space(kib):
        def apply():
            import resource
            resource.setrlimit(resource.RLIMIT_AS, (kib << 10, kib << 10))
        return apply

    @staticmethod
    def one_process():
        import ctypes
        import resource
        if os.geteuid() == 0:
            # The limit spares root's processes and those holding CAP_SYS_RESOURCE or
            # CAP_SYS_ADMIN.  The run counts against the user nobody (its real uid) without
            # those two capabilities, and keeps root's access to the files: a build tree may
            # lie in a directory that only its owner can enter.
            libc = ctypes.CDLL(None, use_errno=True)
            pr_capbset_drop, cap_sys_admin, cap_sys_resource = 24, 21, 24
            for cap in (cap_sys_admin, cap_sys_resource):
                if libc.prctl(pr_capbset_drop, cap, 0, 0, 0) != 0:
                    raise OSError(ctypes.get_errno(), "prctl(PR_CAPBSET_DROP)")
            os.setresuid(65534, 0, 0)
        resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))

    def run(self, exe):
        # AddressSanitizer's shadow memory does not fit under any of the address-space limits.
        with open(exe, "rb") as f:
            sanitized = b"__asan_init" in f.read()
        limits = [] if sanitized else [("ulimit -v %d" % kib, self.address_space(kib))
                                       for kib in self.ADDRESS_SPACE_KIB]
        limits.append(("one process", self.one_process))
        env = dict(os.environ)
        if sanitized:
            # The leak check at exit needs a thread of its own, which the process limit refuses.
            env["ASAN_OPTIONS"] = ":".join(filter(None, (env.get("ASAN_OPTIONS"),
                                                         "detect_leaks=0")))
        results = []
        for name, apply in limits:
            p = subprocess.run([exe], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               preexec_fn=apply, env=env, timeout=600)
            results.append((name, (p.returncode, p.stdout.decode("utf-8", "replace"),
                                   p.stderr.decode("utf-8", "replace"))))
        return results

    def check(self, program, results, out_dir):
        f = Failures()
        for name, result in results:
            code, out, err = result
            if code == 0 or name == "one process":
                for failure in check_generated_report(result, out_dir, bound=self.bound):
                    f.append("%s: %s" % (name, failure))
                continue
            f.expect(code == 1, "%s: exit status %d" % (name, code))
            # A CUDA error ends standard output; a failed host allocation starts standard error.
            line = (out.splitlines() or [""])[-1] if err == "" else err.splitlines()[0]
            f.expect(self.RESOURCE.fullmatch(line) is not None and "terminate" not in err,
                     "%s: no line names the resource:\n--- standard output\n%s--- standard "
                     "error\n%s" % (name, out, err))
        return f


# ---- entry ------------------------------------------------------------------------------

def main(argv):
    if argv[:1] == ["list"]:
        for name, c in CASES.items():
            print(name, " ".join(c.programs))
        return 0
    if len(argv) == 3 and argv[0] == "make":
        os.makedirs(argv[2], exist_ok=True)
        CASES[argv[1]].make(argv[2])
        return 0
    if len(argv) == 5 and argv[0] == "check":
        name, program, exe, out_dir = argv[1:]
        case = CASES[name]
        result = case.run(exe) if hasattr(case, "run") else run(exe)
        failures = case.check(program, result, out_dir)
        if failures:
            print("%s on case %s:" % (program, name))
            for f in failures:
                print("  " + f)
            if not hasattr(case, "run"):
                print("--- standard output\n%s--- standard error\n%s--- exit status %d" %
                      (result[1], result[2], result[0]))
            return 1
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(ARGV))

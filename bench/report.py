#!/usr/bin/python3
"""Benchmark report of the cpu backend: the five programs against PyTorch, in one run.

Run through bench/run.sh, which builds the programs and the benchmark binaries and writes the
data first. Prints, in this order:

1. each program's whole run on the default data (median, fastest, slowest of several runs, the
   peak resident memory and the verdict), and the same verification done by PyTorch on the CPU
   in float32 (bench/torch_verify.py) with its phases;
2. each program's time as a ratio to PyTorch's, against the targets (4x, the tiled program 8x);
3. the matrix multiplies' fused multiply-adds per second with all cores busy, as a fraction of
   the single-chain limit (cores x one core's rate on a dependent chain of fmaf);
4. where a forward pass spends its time: every launch at the 124M shapes, times the number of
   such calls in one forward pass;
5. how the cost grows with the work: B = 1 and T = 64, 256, 1024 for the baseline and the
   programs with an attention of their own, with the peak resident memory of each run.

The programs are the build tree's table, programs.tsv (program and the kernel library of each
group it links; the first is the baseline). A run that fails has its exit status, standard
output (where the programs print mismatches and CUDA errors) and standard error printed.
Needs the Python standard library only.
"""

import argparse
import csv
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time

SEQ_LENS = (64, 256, 1024)
VERDICT_OK = "All tests passed!"
# Whole run within this many times PyTorch's verification time.
TARGET_RATIO = {"corvane_tiled": 8.0}
DEFAULT_TARGET_RATIO = 4.0
TARGET_MATMUL_FRACTION = 0.8  # of the single-chain limit, baseline matrix multiply
KINDS = ("matmul", "layernorm", "attention")
LAUNCHERS = ("encoder_forward", "layernorm_forward", "matmul_forward", "attention_forward",
             "residual_forward", "gelu_forward")


# Set from programs.tsv by read_programs: the programs in table order; the baseline's kernel
# benchmark group; the programs with an attention of their own besides the baseline (the
# scaling runs); per program, the benchmark group that holds each of its launchers where it
# differs from the baseline (the shared kernels and every baseline group live in the
# baseline's binary).
PROGRAMS, BASELINE, SCALED, VARIANT = (), None, (), {}


def group_of(program):
    """The kernel benchmark group of a program: kernels_bench_<group>."""
    return program.removeprefix("corvane_")


def read_programs(build):
    global PROGRAMS, BASELINE, SCALED, VARIANT
    with open(os.path.join(build, "programs.tsv"), newline="") as fh:
        rows = list(csv.DictReader(fh, delimiter="\t"))
    base = rows[0]
    PROGRAMS = tuple(r["program"] for r in rows)
    BASELINE = group_of(base["program"])
    VARIANT = {r["program"]: {k + "_forward": group_of(r["program"]) for k in KINDS
                              if r[k] != base[k]} for r in rows[1:]}
    SCALED = tuple([base["program"]] + [r["program"] for r in rows[1:]
                                        if r["attention"] != base["attention"]])


def fused_groups():
    return [group_of(p) for p in SCALED[1:]]


def matmul_groups():
    return [BASELINE] + [group_of(p) for p in PROGRAMS if "matmul_forward" in VARIANT.get(p, {})]


def say(text=""):
    print(text, flush=True)


def table(header, rows, aligns=None):
    """Fixed-width columns; aligns is a string of 'l' and 'r', one per column."""
    cells = [list(map(str, header))] + [[str(c) for c in r] for r in rows]
    widths = [max(len(r[i]) for r in cells) for i in range(len(header))]
    aligns = aligns or "l" + "r" * (len(header) - 1)
    out = []
    for k, r in enumerate(cells):
        out.append("  ".join(c.ljust(w) if a == "l" else c.rjust(w)
                             for c, w, a in zip(r, widths, aligns)).rstrip())
        if k == 0:
            out.append("  ".join("-" * w for w in widths))
    say("\n".join(out))


def seconds(s):
    return "%.3f s" % s if s < 100 else "%.1f s" % s


def mib(kib):
    return "%d MiB" % round(kib / 1024)


def usable_cores():
    """The cores this process may run on (its affinity mask), which a taskset or a container
    may make fewer than the machine's."""
    return len(os.sched_getaffinity(0))


def streams(code, text, errors):
    """A failed run's exit status and both its streams, each named, for the report."""
    def block(name, t):
        return "%s:%s" % (name, ("\n" + t.rstrip()) if t.strip() else " (empty)")
    return "exit status %d; %s\n%s" % (code, block("standard output", text),
                                        block("standard error", errors))


def load_average():
    with open("/proc/loadavg") as fh:
        return " ".join(fh.read().split()[:3])


def first_touch_seconds_per_gib():
    """What this machine takes to hand out fresh memory: the kernel zeroes every page on its
    first touch, and each run touches about a gigabyte for the first time."""
    n = 256 << 20
    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        b = bytearray(n)
        b[::4096] = bytes(n // 4096)
        best = min(best, time.perf_counter() - t0)
        del b
    return best * (1 << 30) / n


def run_once(argv, cwd=None):
    """One run: (wall seconds, peak resident KiB, exit status, standard output, standard
    error)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        t0 = time.perf_counter()
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err, cwd=cwd)
        _, status, usage = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t0
        p.returncode = os.waitstatus_to_exitcode(status)  # reaped here, not by Popen
        out.seek(0)
        err.seek(0)
        text = out.read().decode(errors="replace")
        errors = err.read().decode(errors="replace")
    return wall, usage.ru_maxrss, p.returncode, text, errors


def run_tool(argv):
    """The standard output of a benchmark binary; its status and both streams when it fails."""
    p = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE)
    if p.returncode != 0:
        say("%s failed: %s" % (argv[0], streams(p.returncode, p.stdout.decode(errors="replace"),
                                                p.stderr.decode(errors="replace"))))
        sys.exit(1)
    return p.stdout


class Runs:
    """Several runs of one command: wall times, peak memory, verdicts."""

    def __init__(self, name, argv):
        self.name, self.argv = name, argv
        self.walls, self.rss, self.ok, self.last_output = [], [], True, ""
        self.failure = None  # (exit status, standard output, standard error) of the first failure

    def run(self):
        wall, rss, code, text, errors = run_once(self.argv)
        self.walls.append(wall)
        self.rss.append(rss)
        ok = code == 0 and VERDICT_OK in text
        if not ok and self.failure is None:
            self.failure = (code, text, errors)
        self.ok = self.ok and ok
        self.last_output = text
        return text

    @property
    def median(self):
        return statistics.median(self.walls)

    def spread(self):
        return "%s .. %s" % (seconds(min(self.walls)), seconds(max(self.walls)))

    def spread_pct(self):
        return "%.0f%%" % (100.0 * (max(self.walls) - min(self.walls)) / self.median)


def round_robin(runs, count):
    """count timed runs of each, after one untimed warm-up run of each (page cache, first-use
    costs); the order rotates every round, so that a slow spell of the machine falls on all."""
    for r in runs:
        run_once(r.argv)
    for k in range(count):
        for r in runs[k % len(runs):] + runs[:k % len(runs)]:
            r.run()


def report_failures(runs):
    """The exit status and both streams of the first failed run of each command."""
    for r in runs:
        if r.failure is not None:
            name = " T ".join(map(str, r.name)) if isinstance(r.name, tuple) else r.name
            say("%s FAILED: %s" % (name, streams(*r.failure)))


def torch_phases(text):
    """The phase times from torch_verify.py's last line."""
    for line in text.splitlines():
        if line.startswith("torch_verify:"):
            f = line.split()[1:]
            return {f[i]: f[i + 1] for i in range(0, len(f) - 1, 2)}
    return {}


# ---- 1 to 3: whole runs ------------------------------------------------------------------
def whole_runs(build, data, count):
    say("== 1. Whole runs on the default data (B 4, T 64, GPT-2 124M shape), %d runs each ==" %
        count)
    runs = [Runs(p, [os.path.join(build, p)]) for p in PROGRAMS]
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "torch_verify.py")
    python = sys.executable
    # PyTorch on every core, as the programs run; with the thread count it picks itself; and
    # with one thread of its own, its BLAS (a thread pool of its own) still on every core,
    # since the two pools get in each other's way here. The programs are held against the
    # fastest of the three.
    torch_runs = [Runs("PyTorch, %d threads" % usable_cores(),
                       [python, script, "--data-dir", data]),
                  Runs("PyTorch, its own threads",
                       [python, script, "--data-dir", data, "--threads", "0"]),
                  Runs("PyTorch, 1 thread, BLAS threaded",
                       [python, script, "--data-dir", data, "--threads", "1"])]
    all_runs = runs + torch_runs
    round_robin(all_runs, count)
    for r in torch_runs:
        phases = torch_phases(r.last_output)
        if "threads" in phases and "own" in r.name:
            r.name = "PyTorch, its own threads (%s)" % phases["threads"]
    rows = []
    for r in all_runs:
        rows.append([r.name, seconds(r.median), r.spread(), r.spread_pct(), mib(max(r.rss)),
                     "passed" if r.ok else "FAILED"])
    table(["program", "median", "fastest .. slowest", "spread", "peak RSS", "verdict"], rows,
          "lrlrrl")
    report_failures(all_runs)
    for r in torch_runs:
        phases = torch_phases(r.last_output)
        if phases:
            say("%s, phases of the last run by its own clock: import torch %s s, load %s s, "
                "forward %s s, compare %s s; BLAS: %s" %
                (r.name, phases.get("import"), phases.get("load"), phases.get("forward"),
                 phases.get("compare"), phases.get("blas")))
    torch_run = min(torch_runs, key=lambda r: r.median)
    say()
    say("== 2. Ratio to PyTorch's verification time (medians; %s, the fastest) ==" %
        torch_run.name)
    rows, missed = [], []
    for r in runs:
        ratio = r.median / torch_run.median
        target = TARGET_RATIO.get(r.name, DEFAULT_TARGET_RATIO)
        met = ratio <= target
        if not met:
            missed.append(r.name)
        rows.append([r.name, "%.2fx" % ratio, "<= %.0fx" % target, "met" if met else "MISSED"])
    table(["program", "time / PyTorch", "target", ""], rows, "lrrl")
    return missed, all(r.ok for r in all_runs), {r.name: r.median for r in runs}


# ---- kernel figures ----------------------------------------------------------------------
def kernel_benchmarks(build, min_time):
    """{group: (context, {name: benchmark})} from each kernels_bench_<group> binary."""
    results = {}
    for group in [group_of(p) for p in PROGRAMS]:
        exe = os.path.join(build, "bench", "kernels_bench_" + group)
        out = run_tool([exe, "--benchmark_format=json", "--benchmark_min_time=%g" % min_time])
        doc = json.loads(out)
        marks = {}
        for b in doc["benchmarks"]:
            name = b["name"].removesuffix("/real_time").split("/", 1)[1]
            marks[name] = b
        results[group] = (doc["context"], marks)
    return results


def seconds_per_call(b):
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
    return b["real_time"] * scale


def matmul_efficiency(kernels):
    say("== 3. Matrix multiplies: fused multiply-adds per second, all cores busy ==")
    _, marks = kernels[BASELINE]
    cores = usable_cores()
    # The strictest limit: the highest one-core chain rate that any binary measured (each
    # states its limit for the cores it counted itself).
    one_core = max([float(c["single_chain_limit_fma_per_s"]) / int(c["cores"])
                    for c, _ in kernels.values()] +
                   [marks["fmaf_chain/one_core"]["FMA/s"]])
    limit = cores * one_core
    all_cores = marks["fmaf_chain/all_cores"]
    say("single-chain limit: %d cores x %.3g FMA/s (one core, dependent chain of fmaf) = "
        "%.3g FMA/s" % (cores, one_core, limit))
    say("(the same chain on all cores at once: %.3g FMA/s in all, %.2f of the limit; slowest "
        "core %.3g FMA/s)" % (all_cores["FMA/s"], all_cores["FMA/s"] / limit,
                              all_cores["slowest_core_FMA/s"]))
    rows, fractions = [], {}
    for group in matmul_groups():
        fmas = secs = 0.0
        for shape in ("qkv", "attproj", "fc", "fcproj", "logits"):
            b = kernels[group][1]["matmul_forward/" + shape]
            rate = b["FMA/s"]
            n = b["per_forward"]
            fmas += rate * seconds_per_call(b) * n
            secs += seconds_per_call(b) * n
            rows.append([group, shape, "%.3f ms" % (1e3 * seconds_per_call(b)),
                         "%.3g" % rate, "%.2f" % (rate / limit)])
        fractions[group] = fmas / secs / limit
        rows.append([group, "one forward pass", "%.1f ms" % (1e3 * secs), "%.3g" % (fmas / secs),
                     "%.2f" % fractions[group]])
    table(["kernel", "shape", "per call", "FMA/s", "of limit"], rows, "llrrr")
    met = fractions[BASELINE] >= TARGET_MATMUL_FRACTION
    say("target: baseline matrix multiply at >= %.2f of the limit: %.2f, %s" %
        (TARGET_MATMUL_FRACTION, fractions[BASELINE], "met" if met else "MISSED"))
    return met


def launch_table(kernels, program):
    """(launcher name, seconds per call, calls per forward) of every launcher of a program."""
    rows = []
    for launcher in LAUNCHERS:
        group = VARIANT.get(program, {}).get(launcher, BASELINE)
        marks = kernels[group][1]
        for name, b in marks.items():
            if name == launcher or (launcher == "matmul_forward" and
                                    name.startswith("matmul_forward/")):
                rows.append((name, seconds_per_call(b), b["per_forward"], group))
    return rows


def where_time_goes(kernels, runs_by_program):
    say("== 4. Where a forward pass spends its time (per-launch benchmarks, 124M shapes) ==")
    for program in PROGRAMS:
        rows = launch_table(kernels, program)
        total = sum(s * n for _, s, n, _ in rows)
        rows.sort(key=lambda r: -r[1] * r[2])
        say("%s: kernels of one forward pass %.3f s%s" % (
            program, total, "" if program not in runs_by_program else
            "; whole run %.3f s, so %.3f s outside the kernels (loading, first touch of "
            "memory, comparison)" %
            (runs_by_program[program], runs_by_program[program] - total)))
        table(["launcher", "from", "per call", "calls", "per forward", "share"],
              [[name, group, "%.3f ms" % (1e3 * s), int(n), "%.1f ms" % (1e3 * s * n),
                "%.1f%%" % (100 * s * n / total)] for name, s, n, group in rows], "llrrrr")
        say()
    marks = kernels[BASELINE][1]
    say("The baseline attention's five launches (one layer):")
    parts = ["permute_kernel", "preattention_scores_kernel", "softmax_forward_kernel",
             "attention_v_kernel", "unpermute_kernel"]
    table(["launch", "per call"],
          [[p, "%.3f ms" % (1e3 * seconds_per_call(marks["attention_forward/" + p]))]
           for p in parts], "lr")
    permutes = sum(seconds_per_call(marks[p + "_kernel/block256"]) for p in ("permute", "unpermute"))
    rows = []
    for group in fused_groups():
        whole = seconds_per_call(kernels[group][1]["attention_forward"])
        rows.append([group, "%.3f ms" % (1e3 * whole), "%.3f ms" % (1e3 * permutes),
                     "%.3f ms" % (1e3 * (whole - permutes))])
    say("The fused attention (one layer): the launcher less its two 256-thread permutations:")
    table(["build", "launcher", "permutations", "fused kernel"], rows, "lrrr")
    say()


def standin_overheads(build, min_time):
    """The stand-in's own costs on one core (standin_bench), for the kernels with barriers."""
    exe = os.path.join(build, "bench", "standin_bench")
    out = run_tool([exe, "--benchmark_format=json", "--benchmark_min_time=%g" % min_time,
                    "--benchmark_filter=OneCore"])
    marks = {b["name"].removesuffix("/real_time"): b for b in json.loads(out)["benchmarks"]}
    say("The stand-in's own costs on one core: a CUDA thread of a launch without barriers "
        "%.1f ns; one barrier, per thread: %s" % (
            1e9 * marks["BM_LaunchWithoutBarriersOneCore/1024"]["ns/thread"],
            ", ".join("%.1f ns with %s threads" % (1e9 * marks[k]["ns/thread"], k.split("/")[1])
                      for k in sorted(marks, key=lambda k: int(k.split("/")[1]))
                      if k.startswith("BM_BarrierRoundTripOneCore/"))))
    say("(the tiled matrix multiply passes 2 barriers per 32 fused multiply-adds of each thread, "
        "the fused attention 2 per key tile of 64 rows)")
    say()


# ---- 5: scaling --------------------------------------------------------------------------
def scaling(build, count):
    say("== 5. Cost against the work: B 1, T 64 / 256 / 1024, %d runs each ==" % count)
    runs = []
    for program in SCALED:
        for T in SEQ_LENS:
            name = "bench_T%d_%s" % (T, program)
            runs.append(Runs((program, T), [os.path.join(build, "bench", name)]))
    round_robin(runs, count)
    report_failures(runs)
    rows = []
    for r in runs:
        program, T = r.name
        base = next(x for x in runs if x.name == (program, SEQ_LENS[0]))
        rows.append([program, T, seconds(r.median), r.spread_pct(),
                     "%.2f ms" % (1e3 * r.median / T), "%.2fx" % (r.median / base.median),
                     mib(max(r.rss)), "passed" if r.ok else "FAILED"])
    table(["program", "T", "median", "spread", "per position", "vs T 64", "peak RSS", "verdict"],
          rows, "lrrrrrrl")
    say("(T x 4 is 4x the work of every matrix multiply and 16x the baseline attention's; the "
        "fused attention's work grows as T^2 / 2 with the causal mask, and it stores no "
        "scores)")
    return all(r.ok for r in runs)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir", required=True, help="the cpu build tree (build/cpu)")
    ap.add_argument("--runs", type=int, default=5, help="timed runs of each program (5)")
    ap.add_argument("--scale-runs", type=int, default=3, help="timed runs per scaling case (3)")
    ap.add_argument("--min-time", type=float, default=0.5,
                    help="Google Benchmark's minimum time per kernel benchmark, s (0.5)")
    a = ap.parse_args()
    build = os.path.abspath(a.build_dir)
    read_programs(build)
    data = os.path.join(build, "data")

    t0 = time.time()
    with open("/proc/cpuinfo") as fh:
        model = next((l.split(":", 1)[1].strip() for l in fh if l.startswith("model name")), "?")
    say("corvane cpu-backend benchmark, %s" % time.strftime("%Y-%m-%d %H:%M:%S"))
    say("machine: %s, %d cores usable of %d (%s), %s; load average at the start: %s" % (
        model, usable_cores(), os.cpu_count(), platform.machine(), platform.platform(terse=True),
        load_average()))
    say("fresh memory: %.2f s per GiB for its first touch (page zeroing; each run below touches "
        "about 1 GiB for the first time)" % first_touch_seconds_per_gib())
    say()
    missed, runs_ok, medians = whole_runs(build, data, a.runs)
    say()
    kernels = kernel_benchmarks(build, a.min_time)
    matmul_met = matmul_efficiency(kernels)
    say()
    where_time_goes(kernels, medians)
    standin_overheads(build, a.min_time)
    scale_ok = scaling(build, a.scale_runs)
    say()
    say("load average at the end: %s; the report took %.0f s" % (load_average(), time.time() - t0))
    if missed or not matmul_met:
        say("targets missed: %s" % ", ".join(missed + ([] if matmul_met else
                                                      ["baseline matrix multiply efficiency"])))
    else:
        say("all targets met")
    if not (runs_ok and scale_ok):
        say("some verification runs FAILED")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""The data step never replaces a user's files.

Cases of the scripts' ensure_default_data (scripts/common.sh, run as the scripts run it, under
`set -euo pipefail`) and of tools/make_reference.py, each on a directory of its own holding
some of the two data files.  Usage:

  data_test.py list        the case names, one a line
  data_test.py run CASE    run one case in a fresh temporary directory; exit 1 on a failure
"""

import os
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
COMMON = os.path.join(TOP, "scripts", "common.sh")
GENERATOR = os.path.join(TOP, "tools", "make_reference.py")
MODEL = "gpt2_124M.bin"
STATE = "gpt2_inference_verif.bin"
# A model small enough to generate in a fraction of a second.
TINY = ["--layers", "1", "--heads", "1", "--channels", "8", "--vocab", "16",
        "--padded-vocab", "16", "--max-seq-len", "4", "--batch", "1", "--seq-len", "4"]
# What a user put there: bytes no generator writes.
USER = {MODEL: b"a user's own checkpoint\n" * 3, STATE: b"a user's own state file\n" * 5}
AFTER = "the script went on\n"


def ensure(d):
    """ensure_default_data d TINY, as a script that sources common.sh calls it."""
    script = 'set -euo pipefail; source "$0"; ensure_default_data "$@"; echo "%s"' % AFTER.strip()
    return ["bash", "-c", script, COMMON, d] + TINY


def generate(d, *extra):
    return [sys.executable, GENERATOR, "--out-dir", d, "--quiet"] + TINY + list(extra)


def no_state(d):
    return "corvane: no %s in %s beside its %s; nothing changed (add it, or remove %s to have " \
           "the default data made)\n" % (STATE, d, MODEL, MODEL)


def no_model(d):
    return "corvane: no %s in %s beside its %s; nothing changed (add it, or remove %s to have " \
           "the default data made)\n" % (MODEL, d, STATE, STATE)


def refused(*paths):
    return "make_reference: %s already there; nothing written (--force replaces it)\n" % \
        " and ".join(paths)


def generating(d):
    return "corvane: generating the data (%s) in %s\n" % (" ".join(TINY), d)


# name: (command of the directory, files there before: {name: bytes, or None for a link to
# nowhere}, whether the directory exists, exit status, standard output, standard error of the
# directory, whether the generator's files are there afterwards; otherwise the directory must
# hold exactly what it held, byte for byte).
CASES = {
    "ensure_only_checkpoint":
        (ensure, {MODEL: USER[MODEL]}, True, 1, "", no_state, False),
    "ensure_only_state_file":
        (ensure, {STATE: USER[STATE]}, True, 1, "", no_model, False),
    "ensure_checkpoint_a_dangling_link":
        (ensure, {MODEL: None}, True, 1, "", no_state, False),
    "ensure_both_present":
        (ensure, USER, True, 0, AFTER, lambda d: "", False),
    "ensure_neither":
        (ensure, {}, True, 0, lambda d: generating(d) + AFTER, lambda d: "", True),
    "ensure_no_directory":
        (ensure, {}, False, 0, lambda d: generating(d) + AFTER, lambda d: "", True),
    "generator_refuses_checkpoint":
        (generate, {MODEL: USER[MODEL]}, True, 1, "",
         lambda d: refused(os.path.join(d, MODEL)), False),
    "generator_refuses_state_file":
        (generate, {STATE: USER[STATE]}, True, 1, "",
         lambda d: refused(os.path.join(d, STATE)), False),
    "generator_refuses_both":
        (generate, USER, True, 1, "",
         lambda d: refused(os.path.join(d, MODEL), os.path.join(d, STATE)), False),
    "generator_forced_replaces_both":
        (lambda d: generate(d, "--force"), USER, True, 0, "", lambda d: "", True),
}


def contents(d):
    """{name: bytes, or the link's target for a link to nowhere} of every entry of d."""
    if not os.path.isdir(d):
        return None
    out = {}
    for name in sorted(os.listdir(d)):
        path = os.path.join(d, name)
        if os.path.islink(path) and not os.path.exists(path):
            out[name] = ("link", os.readlink(path))
        else:
            with open(path, "rb") as f:
                out[name] = f.read()
    return out


def text(expected, d):
    return expected(d) if callable(expected) else expected


def run_case(name, work):
    command, files, exists, status, out, err, generated = CASES[name]
    d = os.path.join(work, "data")
    if exists:
        os.mkdir(d)
    for f, data in files.items():
        if data is None:
            os.symlink(os.path.join(work, "nowhere"), os.path.join(d, f))
        else:
            with open(os.path.join(d, f), "wb") as fh:
                fh.write(data)
    before = contents(d)
    # The scripts run the generator with CORVANE_PYTHON: this interpreter, as for the tests.
    env = dict(os.environ, CORVANE_PYTHON=sys.executable)
    p = subprocess.run(command(d), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, env=env)
    failures = []
    got = (p.returncode, p.stdout.decode(), p.stderr.decode())
    want = (status, text(out, d), text(err, d))
    for what, g, w in zip(("exit status", "standard output", "standard error"), got, want):
        if g != w:
            failures.append("%s %r, expected %r" % (what, g, w))
    after = contents(d)
    if generated:
        fresh = os.path.join(work, "fresh")
        if subprocess.run(generate(fresh)).returncode != 0:
            failures.append("the generator failed on a fresh directory")
        elif after != contents(fresh):
            failures.append("the directory holds %s, not the generator's two files" %
                            sorted(after or ()))
    elif after != before:
        failures.append("the directory's files changed: it held %s, now %s" %
                        (sorted(before), sorted(after or ())))
    return failures


def main(argv):
    if argv == ["list"]:
        print("\n".join(CASES))
        return 0
    if len(argv) == 2 and argv[0] == "run" and argv[1] in CASES:
        with tempfile.TemporaryDirectory() as work:
            failures = run_case(argv[1], work)
        for f in failures:
            print("%s: %s" % (argv[1], f))
        return 1 if failures else 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

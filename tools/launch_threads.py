#!/usr/bin/python3
"""Threads per block of every kernel launch in the given kernel files, read from the launchers.

  launch_threads.py FILE...

Prints one line per kernel, tab-separated: the kernel (without template arguments), the most
threads per block any of its launches asks for, and those launches as file:line. A launcher
writes its block as `const dim3 NAME(X, Y, Z);` with each extent an integer literal or a
`const`/`constexpr int` of the same file (set to a literal or to another such constant), and
starts the kernel with `launch_kernel(KERNEL, GRID, NAME, ...)`. Any launch it cannot read that
way is an error (exit 1), so that a changed launcher cannot drop out of the register-file check
unnoticed.
"""

import re
import sys

CONSTANT = re.compile(r"\b(?:constexpr|const)\s+(?:int|unsigned)\s+(\w+)\s*=\s*(\d+u?|\w+)\s*;")
BLOCK = re.compile(r"\bdim3\s+(\w+)\s*\(([^()]*)\)\s*;")
LAUNCH = re.compile(r"\blaunch_kernel\s*\(\s*([\w:]+)\s*(?:<[^>]*>)?\s*,\s*(\w+)\s*,\s*(\w+)\s*,")
ANY_LAUNCH = re.compile(r"\blaunch_kernel\s*\(|<<<")


def strip_comments(text):
    """Comments become spaces, newlines kept, so that offsets still give line numbers."""
    def blank(m):
        return re.sub(r"[^\n]", " ", m.group(0))
    return re.sub(r"//[^\n]*|/\*.*?\*/", blank, text, flags=re.S)


def extent(expr, constants):
    expr = expr.strip()
    m = re.fullmatch(r"(\d+)u?", expr)
    if m:
        return int(m.group(1))
    return constants.get(expr)


def launches(path):
    """[(kernel, threads, "file:line")] of one file; exits on a launch it cannot read."""
    with open(path) as f:
        text = strip_comments(f.read())
    # A constant is a literal or another constant of the file (`const int BR = query_rows;`).
    named = {m.group(1): m.group(2) for m in CONSTANT.finditer(text)}
    constants = {}
    for name in named:
        value, seen = named[name], {name}
        while value in named and value not in seen:
            seen.add(value)
            value = named[value]
        m = re.fullmatch(r"(\d+)u?", value)
        if m:
            constants[name] = int(m.group(1))
    blocks = {}
    for m in BLOCK.finditer(text):
        dims = [extent(e, constants) for e in m.group(2).split(",")]
        if len(dims) == 3 and None not in dims:
            blocks[m.group(1)] = dims[0] * dims[1] * dims[2]
    found = []
    starts = [m.start() for m in ANY_LAUNCH.finditer(text)]
    for start in starts:
        line = text.count("\n", 0, start) + 1
        m = LAUNCH.match(text, start)
        if m is None or m.group(3) not in blocks:
            sys.exit("launch_threads: cannot read the block of the launch at %s:%d" % (path, line))
        found.append((m.group(1).split("::")[-1], blocks[m.group(3)], "%s:%d" % (path, line)))
    return found


def main(paths):
    if not paths:
        print(__doc__, file=sys.stderr)
        return 2
    by_kernel = {}
    for path in paths:
        for kernel, threads, where in launches(path):
            by_kernel.setdefault(kernel, []).append((threads, where))
    for kernel in sorted(by_kernel):
        sites = by_kernel[kernel]
        print("%s\t%d\t%s" % (kernel, max(t for t, _ in sites), " ".join(w for _, w in sites)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env bash
# Benchmarks of the cpu backend (not a test): builds the programs of the table, their copies for
# the scaling runs and the kernel benchmarks in build/cpu, writes the data once, then prints the
# report of bench/report.py (whole runs against PyTorch, matrix-multiply efficiency, where the
# time goes, growth with T). Options go to report.py: --runs N, --scale-runs N, --min-time S.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"

# PyTorch for the comparison, and the threaded OpenBLAS (in the base list) without which its
# matrix products fall back to the reference BLAS.
bash "$top/scripts/setup.sh" python3-torch

build="$top/build/cpu"
cmake --preset cpu -S "$top" -DCORVANE_PYTHON="$python" >/dev/null
cmake --build "$build" -j "$jobs" --target corvane_benchmarks >/dev/null

ensure_default_data "$data_dir"
# B 1 at three lengths; the checkpoint is the default one (same shape and seed), linked when
# the generator wrote the same bytes, so that every run reads one file from the page cache.
for T in 64 256 1024; do
  dir="$build/bench/data/B1_T$T"
  ensure_default_data "$dir" --batch 1 --seq-len "$T"
  if [[ ! $dir/gpt2_124M.bin -ef $data_dir/gpt2_124M.bin ]] &&
    cmp -s "$dir/gpt2_124M.bin" "$data_dir/gpt2_124M.bin"; then
    ln -f "$data_dir/gpt2_124M.bin" "$dir/gpt2_124M.bin"
  fi
done

exec "$python" "$top/bench/report.py" --build-dir "$build" "$@"

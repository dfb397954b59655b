#!/usr/bin/env bash
# Benchmarks of the cpu backend (not a test): builds the five programs, their copies for the
# scaling runs and the kernel benchmarks in build/cpu, writes the data once, then prints the
# report of bench/report.py (whole runs against PyTorch, matrix-multiply efficiency, where the
# time goes, growth with T). Options go to report.py: --runs N, --scale-runs N, --min-time S.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"

bash "$top/scripts/setup.sh"
# PyTorch for the comparison, and the threaded OpenBLAS without which its matrix products fall
# back to the reference BLAS.
bench_packages=(python3-torch libopenblas0-pthread)
missing=()
for p in "${bench_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]} > 0)); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "corvane: the benchmark needs: ${missing[*]} (apt-get install ${missing[*]})" >&2
    exit 1
  fi
  echo "corvane: installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

build="$top/build/cpu"
cmake --preset cpu -S "$top" >/dev/null
targets=(corvane_grid3d corvane_tiled corvane_constln corvane_flash corvane_flash2
         kernels_bench_grid3d kernels_bench_tiled kernels_bench_constln kernels_bench_flash
         kernels_bench_flash2 standin_bench)
for program in grid3d flash flash2; do
  for T in 64 256 1024; do targets+=("bench_${program}_T$T"); done
done
cmake --build "$build" -j "$jobs" --target "${targets[@]}" >/dev/null

ensure_default_data
# B 1 at three lengths; the checkpoint is the default one (same shape and seed), linked when
# the generator wrote the same bytes, so that every run reads one file from the page cache.
for T in 64 256 1024; do
  dir="$build/bench/data/B1_T$T"
  if [[ ! -f $dir/gpt2_124M.bin || ! -f $dir/gpt2_inference_verif.bin ]]; then
    echo "corvane: generating the data for B 1, T $T in $dir"
    /usr/bin/python3 "$top/tools/make_reference.py" --out-dir "$dir" --batch 1 --seq-len "$T" \
      --quiet
    if cmp -s "$dir/gpt2_124M.bin" "$data_dir/gpt2_124M.bin"; then
      ln -f "$data_dir/gpt2_124M.bin" "$dir/gpt2_124M.bin"
    fi
  fi
done

exec /usr/bin/python3 "$top/bench/report.py" --build-dir "$build" "$@"

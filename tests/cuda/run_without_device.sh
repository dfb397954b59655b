#!/usr/bin/env bash
# The cuda path on a machine without the GPU: `scripts/run.sh --cuda` must set up, build,
# make the default data when it is missing, then stop at cudaSetDevice with the CUDA error
# diagnostic and exit status 1. Fails if any of that differs.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$top/scripts/common.sh"
program=corvane_grid3d

out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT

status=0
bash "$top/scripts/run.sh" --cuda "$program" >"$out" 2>"$err" || status=$?

dir=$(configured_data_dir "$top/build/cuda")
# The line of the call itself, the statement that opens with it: a comment that names the call
# is not it. There must be exactly one.
mapfile -t calls < <(grep -n -E '^[[:space:]]*CUDA_CHECK\(cudaSetDevice\(' "$top/corvane.cu" | cut -d: -f1)
if ((${#calls[@]} != 1)); then
  echo "run_without_device: FAIL: corvane.cu has ${#calls[@]} statements CUDA_CHECK(cudaSetDevice(...)), not one" >&2
  exit 1
fi
line=${calls[0]}
# What the runtime reports without a driver: the programs' CUDA_CHECK diagnostic.
expected=$(printf '[CUDA ERROR] at file corvane:%s:\nCUDA driver version is insufficient for CUDA runtime version' "$line")

failed=0
fail() {
  echo "run_without_device: FAIL: $*" >&2
  failed=1
}
((status == 1)) || fail "exit status $status, expected 1"
[[ ! -s $err ]] || fail "standard error is not empty: $(cat "$err")"
got=$(tail -n 2 "$out")
[[ $got == "$expected" ]] || fail "the run ends in
$got
expected
$expected"
for f in gpt2_124M.bin gpt2_inference_verif.bin; do
  [[ -s $dir/$f ]] || fail "no $dir/$f"
done
if ((failed)); then
  echo "--- standard output (last 20 lines)" >&2
  tail -n 20 "$out" >&2
  exit 1
fi
echo "run_without_device: ok: $program built, data in $dir, stopped at cudaSetDevice with exit status 1"

#!/usr/bin/env bash
# Compiles every kernel file for sm_86 as the cuda build does (the fused attention twice, once
# per tile layout) and prints what ptxas reports for each kernel: registers, static shared
# memory, stack frame and spills.
#
#   tools/ptxas_usage.sh           the table
#   tools/ptxas_usage.sh --check   the table, then exit 1 unless the tiled matrix multiply
#                                  kernel holds 8,192 bytes of static shared memory and each
#                                  fused attention kernel 49,152 bytes
#
# nvcc is taken from $CUDACXX, else from PATH, else /usr/local/cuda/bin/nvcc.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
check=0
case ${1:-} in
  "") ;;
  --check) check=1 ;;
  *)
    echo "usage: $0 [--check]" >&2
    exit 2
    ;;
esac

nvcc=${CUDACXX:-$(command -v nvcc || true)}
[[ -z $nvcc && -x /usr/local/cuda/bin/nvcc ]] && nvcc=/usr/local/cuda/bin/nvcc
if [[ -z $nvcc ]]; then
  echo "ptxas_usage: nvcc not found" >&2
  exit 1
fi

# build|source|extra definitions: the variant files under the build that selects them, the
# kernel library's own files as "library".
units=()
for src in "$top"/kernels/*.cu; do
  rel=${src#"$top"/}
  case $rel in
    kernels/matmul_tiled.cu) units+=("corvane_tiled|$rel|") ;;
    kernels/layernorm_constmem.cu) units+=("corvane_constln|$rel|") ;;
    kernels/attention_flash.cu)
      units+=("corvane_flash|$rel|" "corvane_flash2|$rel|-DCORVANE_FLASH_SWIZZLE=1")
      ;;
    *) units+=("library|$rel|") ;;
  esac
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The fused kernel takes minutes to compile: all units at once.
pids=()
for k in "${!units[@]}"; do
  IFS='|' read -r _ rel defs <<<"${units[$k]}"
  # shellcheck disable=SC2086  # defs is empty or one word
  "$nvcc" -arch=sm_86 --fmad=false -std=c++17 -I"$top" $defs -Xptxas -v -c "$top/$rel" \
    -o "$work/$k.o" >"$work/$k.log" 2>&1 &
  pids+=($!)
done
failed=0
for k in "${!pids[@]}"; do
  if ! wait "${pids[$k]}"; then
    IFS='|' read -r _ rel _ <<<"${units[$k]}"
    echo "ptxas_usage: $rel did not compile:" >&2
    cat "$work/$k.log" >&2
    failed=1
  fi
done
((failed == 0)) || exit 1

# One line per kernel: build, file, kernel, registers, smem, stack, spill stores, spill loads.
for k in "${!units[@]}"; do
  IFS='|' read -r build rel _ <<<"${units[$k]}"
  awk -v build="$build" -v file="$rel" '
    /Function properties for/ { name = $NF }
    /bytes stack frame/ { stack = $1; stores = $5; loads = $9 }
    /Used [0-9]+ registers/ {
      regs = $0; sub(/.*Used /, "", regs); sub(/ registers.*/, "", regs)
      smem = 0
      if (match($0, /[0-9]+ bytes smem/)) { smem = substr($0, RSTART, RLENGTH); sub(/ .*/, "", smem) }
      print build, file, name, regs, smem, stack, stores, loads
    }' "$work/$k.log"
done >"$work/table.raw"

# Readable kernel names: the function without its namespace, parameters or return type.
c++filt <"$work/table.raw" 2>/dev/null | sed -E 's/\(anonymous namespace\)::|^void //g' |
  awk '{
    line = $0
    n = split(line, f, " ")
    # the last five fields are numbers; fields 3 .. n-5 are the (demangled) name
    name = f[3]; for (i = 4; i <= n - 5; i++) name = name " " f[i]
    sub(/\(.*$/, "", name); sub(/^void /, "", name)
    printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", f[1], f[2], name, f[n-4], f[n-3], f[n-2], f[n-1], f[n]
  }' >"$work/table"

{
  printf 'build\tfile\tkernel\tregisters\tsmem_bytes\tstack_bytes\tspill_stores\tspill_loads\n'
  cat "$work/table"
} | column -t -s $'\t'

((check == 1)) || exit 0

# The figures the variant kernels promise, checked against what ptxas reports.
status=0
expect_smem() {
  local build=$1 kernel=$2 bytes=$3 got
  got=$(awk -F'\t' -v b="$build" -v k="$kernel" '$1 == b && $3 == k { print $5 }' "$work/table")
  if [[ -z $got ]]; then
    echo "ptxas_usage: FAIL: no kernel $kernel in $build" >&2
    status=1
  elif [[ $got != "$bytes" ]]; then
    echo "ptxas_usage: FAIL: $kernel ($build) uses $got bytes of static shared memory, not $bytes" >&2
    status=1
  else
    echo "ptxas_usage: ok: $kernel ($build) uses $bytes bytes of static shared memory"
  fi
}
expect_smem corvane_tiled matmul_kernel 8192
expect_smem corvane_flash "flash_attention_forward_kernel<64, 64, 64>" 49152
expect_smem corvane_flash2 "flash_attention_forward_kernel<64, 64, 64>" 49152
exit $status

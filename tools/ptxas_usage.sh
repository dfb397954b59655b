#!/usr/bin/env bash
# Compiles every kernel file for sm_86 as its library in the cuda build does (the fused
# attention twice, once per tile layout) and prints what ptxas reports for each kernel:
# registers, static shared memory, stack frame and spills.
#
#   tools/ptxas_usage.sh [BUILD]           the table
#   tools/ptxas_usage.sh --check [BUILD]   the table, then exit 1 unless the tiled matrix
#                                          multiply kernel holds 8,192 bytes of static shared
#                                          memory and each fused attention kernel 49,152 bytes,
#                                          and every kernel fits the register file: at most
#                                          255 registers, and registers times the threads per
#                                          block of its largest launch at most 65,536
#
# The kernel files and their libraries come from BUILD/kernel_units.tsv, written when a build
# tree is configured (BUILD is build/cuda unless named; any configured tree will do). The
# threads per block come from the launchers themselves (tools/launch_threads.py). nvcc is taken
# from $CUDACXX, else from PATH, else /usr/local/cuda/bin/nvcc; Python from $CORVANE_PYTHON,
# else /usr/bin/python3.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$top/scripts/common.sh"
check=0
if [[ ${1:-} == --check ]]; then
  check=1
  shift
fi
if (($# > 1)) || [[ ${1:-} == -* ]]; then
  echo "usage: $0 [--check] [BUILD]" >&2
  exit 2
fi
build=${1:-$top/build/cuda}
if [[ ! -f $build/kernel_units.tsv ]]; then
  echo "ptxas_usage: no $build/kernel_units.tsv: configure that tree first (cmake --preset cuda)" >&2
  exit 1
fi

nvcc=$(find_nvcc)
if [[ -z $nvcc ]]; then
  echo "ptxas_usage: nvcc not found" >&2
  exit 1
fi

# library|source|definitions, one per kernel file as its library compiles it.
units=()
while IFS=$'\t' read -r library rel defs; do
  units+=("$library|$rel|$defs")
done < <(tail -n +2 "$build/kernel_units.tsv")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The fused kernel takes minutes to compile: all units at once.
pids=()
for k in "${!units[@]}"; do
  IFS='|' read -r _ rel defs <<<"${units[$k]}"
  # shellcheck disable=SC2086  # defs: zero or more -D words
  "$nvcc" -gencode=arch=compute_86,code=sm_86 --fmad=false -std=c++17 -I"$top" $defs -Xptxas -v -c "$top/$rel" \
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

# One line per kernel: library, file, kernel, registers, smem, stack, spill stores, spill loads.
for k in "${!units[@]}"; do
  IFS='|' read -r library rel _ <<<"${units[$k]}"
  awk -v library="$library" -v file="$rel" '
    /Function properties for/ { name = $NF }
    /bytes stack frame/ { stack = $1; stores = $5; loads = $9 }
    /Used [0-9]+ registers/ {
      regs = $0; sub(/.*Used /, "", regs); sub(/ registers.*/, "", regs)
      smem = 0
      if (match($0, /[0-9]+ bytes smem/)) { smem = substr($0, RSTART, RLENGTH); sub(/ .*/, "", smem) }
      print library, file, name, regs, smem, stack, stores, loads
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
  printf 'library\tfile\tkernel\tregisters\tsmem_bytes\tstack_bytes\tspill_stores\tspill_loads\n'
  cat "$work/table"
} | awk -F'\t' '
  # Aligned columns, two spaces apart (what column -t does, without needing bsdextrautils).
  {
    rows[NR] = $0
    for (i = 1; i <= NF; i++) if (length($i) > width[i]) width[i] = length($i)
  }
  END {
    for (r = 1; r <= NR; r++) {
      n = split(rows[r], f, "\t")
      line = ""
      for (i = 1; i < n; i++) line = line sprintf("%-" width[i] "s  ", f[i])
      print line f[n]
    }
  }'

((check == 1)) || exit 0

# The figures the variant kernels promise, checked against what ptxas reports.
status=0
expect_smem() {
  local library=$1 kernel=$2 bytes=$3 got
  got=$(awk -F'\t' -v l="$library" -v k="$kernel" '$1 == l && $3 == k { print $5 }' "$work/table")
  if [[ -z $got ]]; then
    echo "ptxas_usage: FAIL: no kernel $kernel in $library" >&2
    status=1
  elif [[ $got != "$bytes" ]]; then
    echo "ptxas_usage: FAIL: $kernel ($library) uses $got bytes of static shared memory, not $bytes" >&2
    status=1
  else
    echo "ptxas_usage: ok: $kernel ($library) uses $bytes bytes of static shared memory"
  fi
}
expect_smem corvane_matmul_tiled matmul_kernel 8192
expect_smem corvane_attention_flash "flash_attention_forward_kernel<64, 64, 64>" 49152
expect_smem corvane_attention_flash2 "flash_attention_forward_kernel<64, 64, 64>" 49152

# The register file of an sm_86 multiprocessor: 65,536 registers, at most 255 per thread. A
# block whose threads need more does not launch at all.
register_file=65536
max_registers=255
if ! "$python" "$top/tools/launch_threads.py" "$top"/kernels/*.cu >"$work/threads"; then
  exit 1
fi
while IFS=$'\t' read -r library _ kernel regs _; do
  base=${kernel%%<*}
  threads=$(awk -F'\t' -v k="$base" '$1 == k { print $2 }' "$work/threads")
  if [[ -z $threads ]]; then
    echo "ptxas_usage: FAIL: $kernel ($library) has no launch in kernels/*.cu to take its threads per block from" >&2
    status=1
  elif ((regs > max_registers || regs * threads > register_file)); then
    echo "ptxas_usage: FAIL: $kernel ($library) uses $regs registers (at most $max_registers) x $threads threads per block = $((regs * threads)) registers, above the $register_file of the register file" >&2
    status=1
  else
    echo "ptxas_usage: ok: $kernel ($library) uses $regs registers x $threads threads per block = $((regs * threads)) of $register_file"
  fi
done <"$work/table"
exit $status

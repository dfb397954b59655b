#!/usr/bin/env bash
# Sets up, builds both backends (cuda when nvcc is there) and runs every test.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

bash "$top/scripts/setup.sh"
cmake --preset cpu -S "$top"
cmake --build "$top/build/cpu" -j "$jobs"
ensure_default_data
ctest --test-dir "$top/build/cpu" -j "$jobs" --output-on-failure --no-tests=error
# Races between barriers that index order hides: the suites that launch kernels, again with the
# threads of every block in reverse and in a fixed shuffle.
for order in reverse shuffle:7; do
  echo "corvane: thread order $order"
  CORVANE_STANDIN_THREAD_ORDER=$order ctest --test-dir "$top/build/cpu" -j "$jobs" \
    --output-on-failure --no-tests=error -L '^(standin|kernels|variants|model)$'
done

nvcc=$(command -v nvcc || true)
[[ -z $nvcc && -x /usr/local/cuda/bin/nvcc ]] && nvcc=/usr/local/cuda/bin/nvcc
if [[ -n $nvcc ]]; then
  export CUDACXX=$nvcc
  cmake --preset cuda -S "$top"
  cmake --build "$top/build/cuda" -j "$jobs"
  if [[ -x $top/tools/ptxas_usage.sh ]]; then
    "$top/tools/ptxas_usage.sh" --check
  fi
else
  echo "corvane: nvcc not found; the cuda backend was not built"
fi

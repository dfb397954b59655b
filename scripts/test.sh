#!/usr/bin/env bash
# Sets up, builds both backends (cuda when nvcc is there) and runs every test.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

bash "$top/scripts/setup.sh"
cmake --preset cpu -S "$top"
cmake --build "$top/build/cpu" -j "$jobs"
ensure_default_data
ctest --test-dir "$top/build/cpu" -j "$jobs" --output-on-failure --no-tests=error

# The same suite under AddressSanitizer and UBSan, device blocks fenced.
started=$SECONDS
cmake --preset sanitize -S "$top"
cmake --build "$top/build/sanitize" -j "$jobs"
(cd "$top" && ctest --preset sanitize -j "$jobs")
echo "corvane: the sanitize build and suite took $((SECONDS - started)) s"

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

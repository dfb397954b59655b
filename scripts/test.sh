#!/usr/bin/env bash
# Sets up, builds both backends (cuda when nvcc is there) and runs every test.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

bash "$top/scripts/setup.sh"
cmake --preset cpu -S "$top"
cmake --build "$top/build/cpu" -j "$jobs"
ensure_default_data
ctest --test-dir "$top/build/cpu" -j "$jobs" --output-on-failure --no-tests=error

nvcc=$(find_nvcc)
if [[ -n $nvcc ]]; then
  export CUDACXX=$nvcc
  cmake --preset cuda -S "$top" -DCORVANE_PYTHON="$python"
  cmake --build "$top/build/cuda" -j "$jobs"
  bash "$top/tools/ptxas_usage.sh" --check "$top/build/cuda"
  # Without a GPU the one-command cuda path goes as far as cudaSetDevice.
  bash "$top/tests/cuda/run_without_device.sh"
else
  echo "corvane: nvcc not found; the cuda backend was not built"
fi

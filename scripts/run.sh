#!/usr/bin/env bash
# Sets up, builds one verification program (corvane_grid3d unless another is named) and runs it
# on the default data, generating that data when it is missing.
#
#   scripts/run.sh [program]          the cpu backend, build/cpu, data in build/cpu/data
#   scripts/run.sh --cuda [program]   the cuda backend, build/cuda, for a machine with an sm_86
#                                     GPU; data in the build's CORVANE_DATA_DIR
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
preset=cpu
if [[ ${1:-} == --cuda ]]; then
  preset=cuda
  shift
fi
if (($# > 1)) || [[ ${1:-} == -* ]]; then
  echo "usage: $0 [--cuda] [program]" >&2
  exit 2
fi
program=${1:-corvane_grid3d}
build="$top/build/$preset"

bash "$top/scripts/setup.sh"
if [[ $preset == cuda ]]; then
  CUDACXX=$(find_nvcc)
  if [[ -z $CUDACXX ]]; then
    echo "corvane: nvcc not found (CUDACXX, PATH, /usr/local/cuda/bin): install the CUDA 13 toolkit" >&2
    exit 1
  fi
  export CUDACXX
fi
cmake --preset "$preset" -S "$top" -DCORVANE_PYTHON="$python" >/dev/null
cmake --build "$build" -j "$jobs" --target "$program"
ensure_default_data "$(configured_data_dir "$build")"
exec "$build/$program"

#!/usr/bin/env bash
# Sets up, builds both backends (cuda when nvcc is there) and runs every test.
#
#   --require-cuda   fail at once when there is no nvcc, instead of building the cpu backend
#                    alone: CI passes it, so it cannot go green without the cuda programs
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

require_cuda=0
for arg in "$@"; do
  case $arg in
    --require-cuda) require_cuda=1 ;;
    *)
      echo "usage: scripts/test.sh [--require-cuda]" >&2
      exit 2
      ;;
  esac
done
# Before anything is installed or built, so that a machine without the toolkit fails at once.
if ((require_cuda)); then
  nvcc=$(find_nvcc)
  if [[ -z $nvcc || ! -x $nvcc ]]; then
    echo "corvane: --require-cuda: nvcc not found${nvcc:+ (CUDACXX is $nvcc)}; it is looked" \
      "for in \$CUDACXX, then PATH, then /usr/local/cuda/bin" >&2
    exit 1
  fi
fi

bash "$top/scripts/setup.sh"
# The sources keep the repository's format, and the shell scripts pass shellcheck.
bash "$top/scripts/format.sh" --check
find "$top" -path "$top/build" -prune -o -type f -name '*.sh' -print0 |
  xargs -0 shellcheck "$top/.ci/run"
echo "corvane: the shell scripts pass shellcheck"
cmake --preset cpu -S "$top" -DCORVANE_PYTHON="$python"
cmake --build "$top/build/cpu" -j "$jobs"
ensure_default_data "$(configured_data_dir "$top/build/cpu")"
ctest --test-dir "$top/build/cpu" -j "$jobs" --output-on-failure --no-tests=error
# Races between barriers that index order hides: the stand-in, kernel, variant and model suites,
# again with the threads of every block in reverse and in a fixed shuffle.
for order in reverse shuffle:7; do
  echo "corvane: thread order $order"
  CORVANE_STANDIN_THREAD_ORDER=$order ctest --test-dir "$top/build/cpu" -j "$jobs" \
    --output-on-failure --no-tests=error -L '^(standin|kernels|variants|model)$'
done
# The small end-to-end cases (all but the default data) once more in reverse, about half a
# minute: a race that the kernel suites miss still changes a program's report.
echo "corvane: the small end-to-end cases, thread order reverse"
CORVANE_STANDIN_THREAD_ORDER=reverse ctest --test-dir "$top/build/cpu" -j "$jobs" \
  --output-on-failure --no-tests=error -L '^e2e$' -E '^e2e\.default\.'

# The same suite under AddressSanitizer and UBSan, device blocks fenced.
started=$SECONDS
cmake --preset sanitize -S "$top" -DCORVANE_PYTHON="$python"
cmake --build "$top/build/sanitize" -j "$jobs"
(cd "$top" && ctest --preset sanitize -j "$jobs")
# One binary run whole too, not a test per process: its forked children follow many launches.
"$top/build/sanitize/tests/standin/standin_test" --gtest_brief=1
echo "corvane: the sanitize build and suite took $((SECONDS - started)) s"

nvcc=$(find_nvcc)
if [[ -n $nvcc ]]; then
  export CUDACXX=$nvcc
  cmake --preset cuda -S "$top" -DCORVANE_PYTHON="$python"
  cmake --build "$top/build/cuda" -j "$jobs"
  bash "$top/tools/ptxas_usage.sh" --check "$top/build/cuda"
  if [[ -e /dev/nvidiactl ]]; then
    # A GPU driver is loaded: the one-command cuda path runs to a verdict, which must pass.
    verdict=$(bash "$top/scripts/run.sh" --cuda | tee /dev/stderr | tail -n 1)
    if [[ $verdict != *"All tests passed!"* ]]; then
      echo "corvane: the cuda run did not pass" >&2
      exit 1
    fi
  else
    # Without one it goes as far as cudaSetDevice.
    bash "$top/tests/cuda/run_without_device.sh"
  fi
else
  echo "corvane: nvcc not found; the cuda backend was not built"
fi

#!/usr/bin/env bash
# Sets up, builds the cpu backend and runs one verification program (corvane_grid3d unless
# another is named) on the default data, generating that data when it is missing.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
program=${1:-corvane_grid3d}

bash "$top/scripts/setup.sh"
cmake --preset cpu -S "$top" >/dev/null
cmake --build "$top/build/cpu" -j "$jobs" --target "$program"
ensure_default_data
exec "$top/build/cpu/$program"

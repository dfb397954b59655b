#!/usr/bin/env bash
# Formats every C++ and CUDA source of the tree with the repository's .clang-format.
# --check changes nothing: it lists the files that differ and fails if there are any.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

check=false
case ${1:-} in
  --check) check=true ;;
  "") ;;
  *)
    echo "usage: scripts/format.sh [--check]" >&2
    exit 2
    ;;
esac

command -v clang-format >/dev/null || {
  echo "corvane: clang-format not found; run scripts/setup.sh" >&2
  exit 1
}

cd "$top"
mapfile -t files < <(find . -path ./build -prune -o -path ./.git -prune -o -type f \
  \( -name '*.cu' -o -name '*.cuh' -o -name '*.cpp' -o -name '*.h' \) -print | sort)
if ! $check; then
  clang-format -i -- "${files[@]}"
  exit 0
fi
differ=()
for f in "${files[@]}"; do
  clang-format -- "$f" | cmp -s - "$f" || differ+=("$f")
done
if ((${#differ[@]} != 0)); then
  echo "corvane: these files differ from .clang-format (run scripts/format.sh):" >&2
  printf '  %s\n' "${differ[@]#./}" >&2
  exit 1
fi
echo "corvane: all ${#files[@]} sources are formatted"

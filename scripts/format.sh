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

# The format is what clang-format 14 makes of .clang-format (Debian 12's clang-format); other
# versions format some constructs differently, so they are refused rather than trusted.
format_version=14
clang_format=$(command -v "clang-format-$format_version" || command -v clang-format || true)
if [[ -z $clang_format ]]; then
  echo "corvane: clang-format not found; run scripts/setup.sh" >&2
  exit 1
fi
version=$("$clang_format" --version)
if [[ ! $version =~ clang-format\ version\ ([0-9]+)\. || ${BASH_REMATCH[1]} != "$format_version" ]]; then
  echo "corvane: the format is defined by clang-format $format_version; $clang_format is \"$version\" (install clang-format-$format_version)" >&2
  exit 1
fi

cd "$top"
# The list is made first, so that a find that fails stops the script.
if ! list=$(find . -path ./build -prune -o -path ./.git -prune -o -type f \
  \( -name '*.cu' -o -name '*.cuh' -o -name '*.cpp' -o -name '*.h' \) -print | sort); then
  echo "corvane: could not list the sources under $top (find failed)" >&2
  exit 1
fi
if [[ -z $list ]]; then
  echo "corvane: no C++ or CUDA sources found under $top" >&2
  exit 1
fi
mapfile -t files <<<"$list"
if ! $check; then
  "$clang_format" -i -- "${files[@]}"
  exit 0
fi
differ=()
for f in "${files[@]}"; do
  "$clang_format" -- "$f" | cmp -s - "$f" || differ+=("$f")
done
if ((${#differ[@]} != 0)); then
  echo "corvane: these files differ from .clang-format (run scripts/format.sh):" >&2
  printf '  %s\n' "${differ[@]#./}" >&2
  exit 1
fi
echo "corvane: all ${#files[@]} sources are formatted"

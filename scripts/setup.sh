#!/usr/bin/env bash
# Installs from Debian what building, running and testing corvane need, when it is missing;
# packages named as arguments too (bench/run.sh adds what the benchmark needs).
set -euo pipefail

packages=(cmake g++ make libboost-context-dev libgtest-dev libbenchmark-dev
          python3 python3-numpy libopenblas0-pthread clang-format shellcheck "$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  exit 0
fi
if [[ $(id -u) -ne 0 ]]; then
  echo "corvane: missing Debian packages: ${missing[*]}" >&2
  echo "corvane: install them as root: apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "corvane: installing ${missing[*]}"
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

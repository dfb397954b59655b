# shellcheck shell=bash
# Shared by the scripts: the tree's top, the job count, the Python interpreter (CORVANE_PYTHON
# from the environment, else the one the build's cache variable defaults to), the data
# directory of the cpu build.
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck disable=SC2034  # read by the scripts that source this file
jobs=$(nproc)
python=${CORVANE_PYTHON:-/usr/bin/python3}
data_dir="$top/build/cpu/data"

# Makes the GPT-2 124M-shaped default data in a data directory ($data_dir unless named; further
# arguments go to the generator) where neither file is. Where both are, they are used as they
# are; where only one is, it may be a user's own, so nothing is touched and this fails naming
# the other.
ensure_default_data() {
  local dir=${1:-$data_dir}
  shift || true
  local model=gpt2_124M.bin state=gpt2_inference_verif.bin
  local have_model=false have_state=false
  if [[ -e $dir/$model || -L $dir/$model ]]; then have_model=true; fi
  if [[ -e $dir/$state || -L $dir/$state ]]; then have_state=true; fi
  if $have_model && $have_state; then
    return 0
  fi
  if $have_model || $have_state; then
    local present=$state missing=$model
    if $have_model; then present=$model missing=$state; fi
    echo "corvane: no $missing in $dir beside its $present; nothing changed (add it, or remove $present to have the default data made)" >&2
    return 1
  fi
  if (($# == 0)); then
    echo "corvane: generating the default data in $dir"
  else
    echo "corvane: generating the data ($*) in $dir"
  fi
  "$python" "$top/tools/make_reference.py" --out-dir "$dir" --quiet "$@"
}

# Finds nvcc: $CUDACXX, else PATH, else the toolkit's default place; empty when there is none.
find_nvcc() {
  local nvcc=${CUDACXX:-$(command -v nvcc || true)}
  if [[ -z $nvcc && -x /usr/local/cuda/bin/nvcc ]]; then
    nvcc=/usr/local/cuda/bin/nvcc
  fi
  echo "$nvcc"
}

# The data directory a configured build tree compiled into its programs (CORVANE_DATA_DIR).
configured_data_dir() {
  sed -n 's/^CORVANE_DATA_DIR:PATH=//p' "$1/CMakeCache.txt"
}

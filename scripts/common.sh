# shellcheck shell=bash
# Shared by the scripts: the tree's top, the job count, the Python interpreter (CORVANE_PYTHON
# from the environment, else the one the build's cache variable defaults to), the data
# directory of the cpu build.
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck disable=SC2034  # read by the scripts that source this file
jobs=$(nproc)
python=${CORVANE_PYTHON:-/usr/bin/python3}
data_dir="$top/build/cpu/data"

# Makes the GPT-2 124M-shaped default data once per data directory ($data_dir unless named).
ensure_default_data() {
  local dir=${1:-$data_dir}
  if [[ ! -f $dir/gpt2_124M.bin || ! -f $dir/gpt2_inference_verif.bin ]]; then
    echo "corvane: generating the default data in $dir"
    "$python" "$top/tools/make_reference.py" --out-dir "$dir" --quiet
  fi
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

# shellcheck shell=bash
# Shared by the scripts: the tree's top, the job count, the data directory of the cpu build.
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck disable=SC2034  # read by the scripts that source this file
jobs=$(nproc)
data_dir="$top/build/cpu/data"

# Makes the GPT-2 124M-shaped default data once per build tree.
ensure_default_data() {
  if [[ ! -f $data_dir/gpt2_124M.bin || ! -f $data_dir/gpt2_inference_verif.bin ]]; then
    echo "corvane: generating the default data in $data_dir"
    /usr/bin/python3 "$top/tools/make_reference.py" --out-dir "$data_dir" --quiet
  fi
}

#!/usr/bin/env bash
# Runs the README's shell examples as written: every ```sh block, in order,
# each in a bash of its own (-e -u -o pipefail) in one scratch folder whose
# name holds Japanese and a space, where `build` is the build tree under
# test. The inputs the examples read (in.png, photo.jpg, in.mp4) come from
# the README's own block of stand-ins. HOME is a folder of the scratch, so
# `~/.local` is too, and its bin/ is on PATH as the README says to put it. A block whose first line
# is "# not run by the docs test: REASON" is listed with its reason and not
# run. Exit status 77 (reported skipped by CTest) when a program the
# examples use (ffmpeg, melt, gst-launch-1.0) is not installed.
#   readme_examples.sh README.md BUILD_DIR
set -euo pipefail
readme=$1
build=$(cd "$2" && pwd)

for program in ffmpeg ffprobe melt gst-launch-1.0; do
  command -v "$program" >/dev/null || { echo "SKIP: $program is not installed"; exit 77; }
done

top=$(mktemp -d)
trap 'rm -rf "$top"' EXIT
scratch="$top/作業 フォルダ"
mkdir -p "$scratch/home"
cd "$scratch"
ln -s "$build" build
export HOME="$scratch/home"
export PATH="$HOME/.local/bin:$PATH"
unset FREI0R_PATH

# The blocks, each into blocks/N.sh, in the README's order.
mkdir -p "$top/blocks"
awk -v out="$top/blocks" '
  /^```sh[ \t]*$/ { n++; file = sprintf("%s/%03d.sh", out, n); inside = 1; printf "" > file; next }
  /^```/ && inside { inside = 0; close(file); next }
  inside { print > file }
' "$readme"

ran=0
not_run=0
for block in "$top"/blocks/*.sh; do
  first=$(head -n 1 "$block")
  if [[ $first == "# not run by the docs test: "* ]]; then
    echo "not run: ${first#\# not run by the docs test: }"
    not_run=$((not_run + 1))
    continue
  fi
  if ! bash -euo pipefail "$block" >"$top/block.log" 2>&1; then
    echo "FAIL: this README example fails:"
    sed 's/^/    /' "$block"
    echo "its output:"
    tail -n 30 "$top/block.log" | sed 's/^/    /'
    exit 1
  fi
  ran=$((ran + 1))
done
[ "$ran" -gt 0 ] || { echo "FAIL: no sh block found in $readme"; exit 1; }
echo "README: $ran examples ran as written, $not_run not run (listed above)"

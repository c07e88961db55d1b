#!/usr/bin/env bash
# Runs one page's shell examples as written: every ```sh block of PAGE, in
# order, each in a bash of its own (-e -u -o pipefail) that starts in the
# folder where the one before it ended, as in one terminal, from a scratch
# folder whose name holds Japanese and a space, where `build` is the build
# tree under test. A block fails when it fails or prints a warning; the
# page fails when the repository's `git status` is not as it was. The inputs the examples read (in.png, photo.jpg, in.mp4) come
# from the README's block of stand-ins (its block whose first line starts
# with "# stand-ins"), run first for every page but the README, which runs
# it in its own order. HOME is a folder of the scratch, so `~/.local` is too,
# and its bin/ is on PATH as the README says to put it. A block whose first
# line is "# not run by the docs test: REASON" is listed with its reason and
# not run. Examples are ```sh blocks: a block marked bash, shell or console
# is an error, as this script would pass over it. Exit status 77 (reported
# skipped by CTest) when a program the examples use (ffmpeg, melt,
# gst-launch-1.0) is not installed.
#   doc_examples.sh PAGE.md BUILD_DIR README.md
set -euo pipefail
page=$(realpath "$1")
build=$(cd "$2" && pwd)
readme=$(realpath "$3")

for program in ffmpeg ffprobe melt gst-launch-1.0; do
  command -v "$program" >/dev/null || { echo "SKIP: $program is not installed"; exit 77; }
done

# The sh blocks of a markdown file, each into FOLDER/NNN.sh, in its order.
extract_blocks() { # markdown, folder
  mkdir -p "$2"
  awk -v out="$2" '
    /^```sh[ \t]*$/ { n++; file = sprintf("%s/%03d.sh", out, n); inside = 1; printf "" > file; next }
    /^```/ && inside { inside = 0; close(file); next }
    inside { print > file }
  ' "$1"
}

misnamed=$(grep -nE '^```[ \t]*(bash|shell|console|zsh)[ \t]*$' "$page" || true)
if [ -n "$misnamed" ]; then
  echo "FAIL: $page has shell blocks not marked sh, which the docs test would not run:"
  echo "$misnamed" | sed 's/^/    line /'
  exit 1
fi

top=$(mktemp -d)
trap 'rm -rf "$top"' EXIT
scratch="$top/作業 フォルダ"
mkdir -p "$scratch/home"
cd "$scratch"
ln -s "$build" build
export HOME="$scratch/home"
export PATH="$HOME/.local/bin:$PATH"
unset FREI0R_PATH

# The folder the next block starts in.
cwd=$scratch

# Runs one block where the last one ended; prints it with its output and
# fails when it fails or warns (ffmpeg's image2 asks for -update, say).
run_block() { # block, what it is
  local failed=""
  if ! bash -euo pipefail -c 'cd "$1"; . "$2"; pwd >"$3"' block "$cwd" "$1" "$top/cwd" >"$top/block.log" 2>&1; then
    failed="fails"
  elif grep -qiE 'warning|-update option' "$top/block.log"; then
    failed="warns"
  fi
  if [ -n "$failed" ]; then
    echo "FAIL: this example of $2 $failed:"
    sed 's/^/    /' "$1"
    echo "its output:"
    tail -n 30 "$top/block.log" | sed 's/^/    /'
    exit 1
  fi
  cwd=$(cat "$top/cwd")
}

# The repository's state before the examples, to compare after them.
repo=$(dirname "$readme")
repo_status() { git -C "$repo" status --porcelain --untracked-files=all 2>/dev/null || true; }
status_before=$(repo_status)

if [ "$page" != "$readme" ]; then
  extract_blocks "$readme" "$top/readme"
  standins=""
  for block in "$top"/readme/*.sh; do
    if [[ $(head -n 1 "$block") == "# stand-ins"* ]]; then
      standins=$block
      break
    fi
  done
  [ -n "$standins" ] || { echo "FAIL: $readme has no sh block starting with '# stand-ins'"; exit 1; }
  run_block "$standins" "$readme (the stand-ins)"
fi

extract_blocks "$page" "$top/blocks"
ran=0
not_run=0
shopt -s nullglob
for block in "$top"/blocks/*.sh; do
  first=$(head -n 1 "$block")
  if [[ $first == "# not run by the docs test: "* ]]; then
    echo "not run: ${first#\# not run by the docs test: }"
    not_run=$((not_run + 1))
    continue
  fi
  run_block "$block" "$page"
  ran=$((ran + 1))
done
if [ "$(repo_status)" != "$status_before" ]; then
  echo "FAIL: the examples of $page changed the repository's git status:"
  diff <(echo "$status_before") <(repo_status) | sed 's/^/    /'
  exit 1
fi
# The README's examples are the project's first ones: a README whose blocks
# were all missed (a changed fence) must not pass.
[ "$page" != "$readme" ] || [ "$ran" -gt 0 ] || { echo "FAIL: no sh block ran in $readme"; exit 1; }
echo "$(basename "$page"): $ran examples ran as written, $not_run not run (listed above)"

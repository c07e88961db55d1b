#!/usr/bin/env bash
# A batch of pictures through kestrune-preview (`IN... -o DIR`) against ffmpeg
# reading the same files, applying lutrgb with the module's own level table
# (`kestrune-preview --table`) and writing PNGs, side by side in one run.
# Two kinds of 1920x1080 pictures are made with ffmpeg at bench time, each
# as PNG and as JPEG (quality 2): testsrc2 (flat synthetic shapes) and
# "photo" (the mandelbrot source with per-frame grain, smooth gradients and
# fine noise as a camera gives). Each round times ffmpeg and the tool in
# turn on every set; prints the median round's wall and CPU (user + system)
# seconds, the ratios, the outputs' total sizes, and whether the filtered
# pixels are identical, decoded with ffmpeg to rgb24 and compared with cmp:
#   PNG inputs:  the tool's outputs against ffmpeg's lutrgb outputs;
#   JPEG inputs: ffmpeg decodes JPEG with its own transform and chroma
#                upsampling, whose samples differ from libjpeg-turbo's
#                accurate decoding (the share is printed), so its outputs
#                differ; the tool's outputs are compared with lutrgb applied
#                to the tool's own decoding (the pictures through levels 256,
#                the identity), which shows that only the decoders differ.
# Installs ffmpeg when it is missing. Environment:
#   PICTURES=24 ROUNDS=3 LEVELS=4 SIZE=1920x1080
#   KESTRUNE_PREVIEW=path of another build of the tool (its module beside it)
set -euo pipefail
cd "$(dirname "$0")/.."
pictures=${PICTURES:-24}
rounds=${ROUNDS:-3}
levels=${LEVELS:-4}
size=${SIZE:-1920x1080}
bash tools/install-deps.sh bench-preview
if [ -z "${KESTRUNE_PREVIEW:-}" ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_WARNINGS_AS_ERRORS=ON >/dev/null
  cmake --build build -j "$(nproc)" --target kestrune-preview kestrune_module >/dev/null
fi
tool=${KESTRUNE_PREVIEW:-build/kestrune-preview}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }

sources=(testsrc2 photo)
declare -A source_filter=(
  [testsrc2]="testsrc2=size=$size:rate=25"
  [photo]="mandelbrot=size=$size:rate=25,noise=alls=8:allf=t"
)
sets=()
for source in "${sources[@]}"; do
  mkdir -p "$work/in/$source-png" "$work/in/$source-jpg"
  ff -f lavfi -i "${source_filter[$source]}" -frames:v "$pictures" "$work/in/$source-png/in%02d.png"
  ff -i "$work/in/$source-png/in%02d.png" -q:v 2 "$work/in/$source-jpg/in%02d.jpg"
  sets+=("$source-png" "$source-jpg")
done

# lutrgb's expression for one channel of the module's table (column 2, 3 or
# 4 of --table's CSV): the first level plus each rise where it happens.
"$tool" --levels "$levels" --table="$work/table.csv" 2>/dev/null
channel_expression() {
  awk -F, -v c="$1" 'NR == 2 { e = $c; p = $c }
    NR > 2 && $c != p { e = e "+" ($c - p) "*gte(val\\," $1 ")"; p = $c }
    END { print e }' "$work/table.csv"
}
lut="lutrgb=r=$(channel_expression 2):g=$(channel_expression 3):b=$(channel_expression 4)"

extension() { [[ $1 == *-jpg ]] && echo jpg || echo png; }
run_ffmpeg() { ff -i "$work/in/$set/in%02d.$(extension "$set")" -vf "$lut" "$work/out/ffmpeg-$set/in%02d.png"; }
run_tool() { "$tool" --levels "$levels" "$work/in/$set/"*."$(extension "$set")" -o "$work/out/tool-$set" 2>/dev/null; }

# "real user sys" of one run, in seconds, into the file $2; outputs cleared
# beforehand.
measure() {
  local TIMEFORMAT='%R %U %S' out="$work/out/$1-$set"
  rm -rf "$out" && mkdir -p "$out"
  { time "run_$1"; } 2>>"$work/times-$1-$set"
}
for ((round = 1; round <= rounds; ++round)); do
  for set in "${sets[@]}"; do
    measure ffmpeg
    measure tool
  done
done

rgb() { ff -i "$1/in%02d.png" -f rawvideo -pix_fmt rgb24 -; }
# The median round by wall time: "wall cpu".
median() { sort -n "$1" | awk -v r="$rounds" 'NR == int((r + 1) / 2) { printf "%.3f %.3f\n", $1, $2 + $3 }'; }
bytes() { du -sb "$1" | cut -f1; }

printf '%s pictures of %s, levels %s, median of %s rounds; speed-up = ffmpeg time / tool time\n' \
  "$pictures" "$size" "$levels" "$rounds"
printf '%-14s %9s %9s %8s %9s %9s %8s %11s %11s %6s  %s\n' set "ffmpeg s" "tool s" speed-up \
  "ffm CPU" "tool CPU" "CPU" "ffmpeg B" "tool B" size "pixels"
for set in "${sets[@]}"; do
  read -r ffmpeg_wall ffmpeg_cpu < <(median "$work/times-ffmpeg-$set")
  read -r tool_wall tool_cpu < <(median "$work/times-tool-$set")
  ffmpeg_bytes=$(bytes "$work/out/ffmpeg-$set")
  tool_bytes=$(bytes "$work/out/tool-$set")
  if [[ $set == *-png ]]; then
    cmp -s <(rgb "$work/out/ffmpeg-$set") <(rgb "$work/out/tool-$set") && pixels="identical" || pixels="DIFFERENT"
  else
    identity="$work/out/identity-$set"
    mkdir -p "$identity"
    "$tool" --levels 256 "$work/in/$set/"*.jpg -o "$identity" 2>/dev/null
    expected() { ff -i "$identity/in%02d.png" -vf "$lut" -f rawvideo -pix_fmt rgb24 -; }
    cmp -s <(expected) <(rgb "$work/out/tool-$set") && pixels="identical" || pixels="DIFFERENT"
    total=$(rgb "$identity" | wc -c)
    differing=$(cmp -l <(ff -i "$work/in/$set/in%02d.jpg" -f rawvideo -pix_fmt rgb24 -) <(rgb "$identity") | wc -l || true)
    pixels+=" to lutrgb on the tool's decoding; ffmpeg's decoding differs in"
    pixels+=" $(awk -v d="$differing" -v t="$total" 'BEGIN { printf "%.1f%%", 100 * d / t }') of samples"
  fi
  awk -v s="$set" -v fw="$ffmpeg_wall" -v tw="$tool_wall" -v fc="$ffmpeg_cpu" -v tc="$tool_cpu" \
    -v fb="$ffmpeg_bytes" -v tb="$tool_bytes" -v p="$pixels" \
    'BEGIN { printf "%-14s %9.3f %9.3f %7.2fx %9.3f %9.3f %7.2fx %11d %11d %5.2fx  %s\n",
      s, fw, tw, fw / tw, fc, tc, fc / tc, fb, tb, tb / fb, p }'
done

#!/usr/bin/env bash
# A 1080p clip through kestrune-preview beside ffmpeg through the frei0r
# plugin (-vf frei0r=kestrune), ffmpeg's own lutrgb (the map printed by
# kestrune-preview --table) and ffmpeg with no filter at all (the encode
# alone, the floor), side by side in one run, each with the same encoder
# and settings (libx264, crf 18, yuv420p, preset medium). First the
# filtered frames are compared before encoding (each written as rgb24
# rawvideo and hashed frame by frame), then each run is timed. Prints frames
# per second, CPU seconds per frame and the ratios, from the median of the
# rounds. The clip is testsrc2 encoded with libx264, tagged BT.709 limited
# range, so that ffmpeg's conversions use the matrix kestrune-preview uses.
# Environment:
#   FRAMES=200 ROUNDS=3 LEVELS=4 SIZE=1920x1080
#   CODEC=rawvideo   every run writes rawvideo yuv420p instead (no encoder:
#                    the filter path's share of the CPU is larger)
#   BEFORE=PATH      also time that kestrune-preview (a build of another
#                    revision, its kestrune.so beside it) in the same rounds
set -euo pipefail
cd "$(dirname "$0")/.."
frames=${FRAMES:-200}
rounds=${ROUNDS:-3}
levels=${LEVELS:-4}
size=${SIZE:-1920x1080}
source tools/lib/configure.sh
bash tools/install-deps.sh bench-preview
configure_release build >/dev/null
cmake --build build -j "$(nproc)" --target kestrune-preview kestrune_frei0r >/dev/null
tool=${KESTRUNE_PREVIEW:-$PWD/build/kestrune-preview}
export FREI0R_PATH=$PWD/build/frei0r

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
clip="$work/clip.mp4"
quiet=(-hide_banner -loglevel error -nostdin -y)
ffmpeg "${quiet[@]}" -f lavfi -i "testsrc2=size=$size:rate=25" -frames:v "$frames" -c:v libx264 -crf 18 \
  -pix_fmt yuv420p -colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range tv "$clip"

# The plugin with the same levels on every channel (the box cleared) and the
# gammas at 100.
levels_double=$(awk -v v="$levels" 'BEGIN { printf "%.17g", (v - 2) / 254 }')
gamma_double=$(awk 'BEGIN { printf "%.17g", 99 / 259 }')
frei0r_filter="frei0r=kestrune:$levels_double|$levels_double|$levels_double"
for ((i = 0; i < 6; ++i)); do frei0r_filter+="|$gamma_double"; done
frei0r_filter+="|n"
# lutrgb from the module's own table: per channel, a chain of if(lt(val,
# start of the next run), level of this run, ...) over the table's runs.
"$tool" --levels "$levels" --table="$work/table.csv" 2>/dev/null
lut_of() { # column (2 red, 3 green, 4 blue)
  awk -F, -v c="$1" 'NR > 1 { v[$1] = $c } END {
    e = ""; ends = ""
    for (i = 0; i < 256; ++i) if (i == 255 || v[i + 1] != v[i]) {
      if (i == 255) { e = e v[i] } else { e = e "if(lt(val\\," i + 1 ")\\," v[i] "\\,"; ends = ends ")" }
    }
    print e ends }' "$work/table.csv"
}
lut_filter="lutrgb=r=$(lut_of 2):g=$(lut_of 3):b=$(lut_of 4)"

# The filtered frames before encoding, hashed one by one.
frame_hashes() { ffmpeg -hide_banner -loglevel error -nostdin -i "$1" -f framemd5 - | grep -v '^#' | awk -F, '{ print $6 }'; }
"$tool" --levels "$levels" "$clip" -o "$work/tool.nut" --codec rawvideo --pix-fmt rgb24 2>/dev/null
ffmpeg "${quiet[@]}" -i "$clip" -vf "$frei0r_filter" -c:v rawvideo -pix_fmt rgb24 "$work/frei0r.nut"
ffmpeg "${quiet[@]}" -i "$clip" -vf "$lut_filter" -c:v rawvideo -pix_fmt rgb24 "$work/lut.nut"
frame_hashes "$work/tool.nut" >"$work/tool.md5"
frame_hashes "$work/frei0r.nut" >"$work/frei0r.md5"
frame_hashes "$work/lut.nut" >"$work/lut.md5"
rm -f "$work"/*.nut
compare() { # name file
  if cmp -s "$work/tool.md5" "$2"; then
    echo "frames: kestrune-preview = $1 ($(wc -l <"$2") rgb24 frames, each identical)"
  else
    echo "frames: kestrune-preview != $1: $(diff "$work/tool.md5" "$2" | grep -c '^>') of $(wc -l <"$2") frames differ"
  fi
}
compare "ffmpeg frei0r=kestrune" "$work/frei0r.md5"
compare "ffmpeg lutrgb" "$work/lut.md5"

if [ "${CODEC:-libx264}" = rawvideo ]; then
  encode=(-c:v rawvideo -pix_fmt yuv420p) tool_encode=(--codec rawvideo --pix-fmt yuv420p) ext=nut
  encoding="rawvideo yuv420p"
else
  encode=(-c:v libx264 -crf 18 -preset medium -pix_fmt yuv420p) tool_encode=() ext=mp4
  encoding="libx264 crf 18 yuv420p"
fi
before=${BEFORE:-}
run_tool() { "$tool" --levels "$levels" "$clip" -o "$work/tool.$ext" "${tool_encode[@]}" 2>/dev/null; }
run_before() { "$before" --levels "$levels" "$clip" -o "$work/before.$ext" "${tool_encode[@]}" 2>/dev/null; }
run_frei0r() { ffmpeg "${quiet[@]}" -i "$clip" -vf "$frei0r_filter" "${encode[@]}" "$work/frei0r.$ext"; }
run_lut() { ffmpeg "${quiet[@]}" -i "$clip" -vf "$lut_filter" "${encode[@]}" "$work/lut.$ext"; }
run_plain() { ffmpeg "${quiet[@]}" -i "$clip" "${encode[@]}" "$work/plain.$ext"; }

# "real user sys" of one run, in seconds.
measure() {
  local TIMEFORMAT='%R %U %S'
  { time "$1"; } 2>&1
}
: >"$work/t-tool" >"$work/t-before" >"$work/t-frei0r" >"$work/t-lut" >"$work/t-plain"
for ((round = 1; round <= rounds; ++round)); do
  measure run_tool >>"$work/t-tool"
  if [ -n "$before" ]; then measure run_before >>"$work/t-before"; fi
  measure run_frei0r >>"$work/t-frei0r"
  measure run_lut >>"$work/t-lut"
  measure run_plain >>"$work/t-plain"
done
summary() {
  sort -n "$1" | awk -v n="$frames" -v r="$rounds" 'NR == int((r + 1) / 2) {
    printf "%.1f %.4f\n", n / $1, ($2 + $3) / n }'
}
read -r tool_fps tool_cpu < <(summary "$work/t-tool")
read -r frei0r_fps frei0r_cpu < <(summary "$work/t-frei0r")
read -r lut_fps lut_cpu < <(summary "$work/t-lut")
read -r plain_fps plain_cpu < <(summary "$work/t-plain")
printf '%s H.264 clip, %d frames, %s, median of %d rounds\n' "$size" "$frames" "$encoding" "$rounds"
printf '%-26s %8s %14s\n' "" "fps" "CPU s/frame"
printf '%-26s %8s %14s\n' "kestrune-preview" "$tool_fps" "$tool_cpu"
if [ -n "$before" ]; then
  read -r before_fps before_cpu < <(summary "$work/t-before")
  printf '%-26s %8s %14s\n' "kestrune-preview, BEFORE" "$before_fps" "$before_cpu"
fi
printf '%-26s %8s %14s\n' "ffmpeg -vf frei0r=kestrune" "$frei0r_fps" "$frei0r_cpu"
printf '%-26s %8s %14s\n' "ffmpeg -vf lutrgb" "$lut_fps" "$lut_cpu"
printf '%-26s %8s %14s\n' "ffmpeg, no filter" "$plain_fps" "$plain_cpu"
ratio() { # name fps cpu
  awk -v n="$1" -v a="$tool_fps" -v b="$2" -v c="$tool_cpu" -v d="$3" \
    'BEGIN { printf "kestrune-preview: %.2fx the frames per second of %s, %.2fx its CPU time per frame\n", a / b, n, c / d }'
}
ratio "ffmpeg -vf frei0r=kestrune" "$frei0r_fps" "$frei0r_cpu"
ratio "ffmpeg -vf lutrgb" "$lut_fps" "$lut_cpu"
ratio "ffmpeg with no filter" "$plain_fps" "$plain_cpu"
if [ -n "$before" ]; then
  ratio "BEFORE" "$before_fps" "$before_cpu"
  awk -v b="$before_cpu" -v d="$plain_cpu" \
    'BEGIN { printf "BEFORE: %.2fx the CPU time per frame of ffmpeg with no filter\n", b / d }'
fi

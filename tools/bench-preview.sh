#!/usr/bin/env bash
# The raw video pipe of kestrune-preview and ffmpeg through the frei0r plugin
# against ffmpeg's own lutrgb, side by side in one run: ffmpeg's testsrc2 as
# 1920x1080 rgb24 frames is written once to a file, then fed from that file
# to all three in turn, output to /dev/null (ffmpeg converts to RGBA for the
# plugin and back, as it must for any RGBA8888 frei0r filter). Prints frames per second, CPU seconds per frame (user + system)
# and the ratios, from the median of the rounds. Installs ffmpeg when it is
# missing. Environment:
#   FRAMES=200 ROUNDS=3 LEVELS=4 SIZE=1920x1080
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
tool=${KESTRUNE_PREVIEW:-build/kestrune-preview}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stream="$work/frames.rgb"
ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i "testsrc2=size=$size:rate=25" -frames:v "$frames" \
  -f rawvideo -pix_fmt rgb24 "$stream"

# lutrgb with the same levels: input v to the middle of its 256/levels bin.
step=$((256 / levels))
lut="trunc(val/$step)*$step+$((step / 2))"
run_ffmpeg() {
  ffmpeg -hide_banner -loglevel error -nostdin -f rawvideo -pix_fmt rgb24 -s "$size" -r 25 -i - \
    -vf "lutrgb=r='$lut':g='$lut':b='$lut'" -f rawvideo -pix_fmt rgb24 - <"$stream" >/dev/null
}
# The plugin with the same levels on every channel (the box cleared) and
# the gammas at 100.
levels_double=$(awk -v v="$levels" 'BEGIN { printf "%.17g", (v - 2) / 254 }')
gamma_double=$(awk 'BEGIN { printf "%.17g", 99 / 259 }')
frei0r_params="$levels_double|$levels_double|$levels_double"
for ((i = 0; i < 6; ++i)); do frei0r_params+="|$gamma_double"; done
run_frei0r() {
  FREI0R_PATH="$PWD/build/frei0r" ffmpeg -hide_banner -loglevel error -nostdin -f rawvideo -pix_fmt rgb24 \
    -s "$size" -r 25 -i - -vf "frei0r=kestrune:$frei0r_params|n" -f rawvideo -pix_fmt rgb24 - <"$stream" >/dev/null
}
run_tool() { "$tool" --levels "$levels" --raw "$size" <"$stream" >/dev/null 2>&1; }

# "real user sys" of one run, in seconds.
measure() {
  local TIMEFORMAT='%R %U %S'
  { time "$1"; } 2>&1
}

: >"$work/ffmpeg" >"$work/tool" >"$work/frei0r"
for ((round = 1; round <= rounds; ++round)); do
  measure run_ffmpeg >>"$work/ffmpeg"
  measure run_tool >>"$work/tool"
  measure run_frei0r >>"$work/frei0r"
done

# The median round by wall time: fps and CPU seconds per frame.
summary() {
  sort -n "$1" | awk -v n="$frames" -v r="$rounds" 'NR == int((r + 1) / 2) {
    printf "%.1f %.5f\n", n / $1, ($2 + $3) / n }'
}
read -r ffmpeg_fps ffmpeg_cpu < <(summary "$work/ffmpeg")
read -r tool_fps tool_cpu < <(summary "$work/tool")
read -r frei0r_fps frei0r_cpu < <(summary "$work/frei0r")
printf '%s rgb24, %d frames, median of %d rounds\n' "$size" "$frames" "$rounds"
printf '%-22s %8s %16s\n' "" "fps" "CPU s/frame"
printf '%-22s %8s %16s\n' "ffmpeg lutrgb" "$ffmpeg_fps" "$ffmpeg_cpu"
printf '%-22s %8s %16s\n' "kestrune-preview --raw" "$tool_fps" "$tool_cpu"
printf '%-22s %8s %16s\n' "ffmpeg frei0r=kestrune" "$frei0r_fps" "$frei0r_cpu"
ratio() { # name fps cpu
  awk -v n="$1" -v a="$2" -v b="$ffmpeg_fps" -v c="$3" -v d="$ffmpeg_cpu" \
    'BEGIN { printf "%s: %.2fx lutrgb'"'"'s frames per second, %.2fx its CPU time per frame\n", n, a / b, c / d }'
}
ratio "kestrune-preview --raw" "$tool_fps" "$tool_cpu"
ratio "frei0r plugin" "$frei0r_fps" "$frei0r_cpu"

#!/usr/bin/env bash
# The filter in its hosts against their own peers, side by side in one run
# (median of the rounds, wall time and CPU time per frame):
#  - the raw video pipe of kestrune-preview against ffmpeg's lutrgb, on the
#    same rgb24 frames (testsrc2, written once to a file);
#  - ffmpeg with frei0r=kestrune against lutrgb and against no filter, on
#    the same RGBA frames (FRAMES frames looped from a file of 10, so that
#    the source costs a file read), lutrgb multi-threaded (its default) and
#    on one thread (as the plugin runs);
#  - GStreamer (frei0r-filter-kestrune) and melt (frei0r.kestrune) with and
#    without the filter, from a source that is not the bottleneck (GStreamer:
#    one RGBA frame read again and again, freed buffers kept by malloc; melt:
#    one picture, which it decodes once), writing nowhere (fakesink,
#    /dev/null).
# Every lutrgb uses the module's own level table (kestrune-preview --table,
# as a sum of steps per channel), so peers of the same operation give the
# same bytes: before the timed rounds, the raw pipe's output is compared with
# lutrgb's, and ffmpeg's and GStreamer's plugin outputs with lutrgb's, with
# cmp; a difference ends the run. Installs what it needs. Environment:
#   FRAMES=200 ROUNDS=5 LEVELS=4 SIZE=1920x1080 CHECK_FRAMES=10
#   KESTRUNE_PREVIEW=build/kestrune-preview KESTRUNE_FREI0R_DIR=build/frei0r (other builds)
set -euo pipefail
cd "$(dirname "$0")/.."
frames=${FRAMES:-200}
rounds=${ROUNDS:-5}
levels=${LEVELS:-4}
size=${SIZE:-1920x1080}
width=${size%x*}
height=${size#*x}
source tools/lib/configure.sh
bash tools/install-deps.sh bench-preview
configure_release build >/dev/null
cmake --build build -j "$(nproc)" --target kestrune-preview kestrune_frei0r >/dev/null
tool=${KESTRUNE_PREVIEW:-build/kestrune-preview}
export FREI0R_PATH=${KESTRUNE_FREI0R_DIR:-$PWD/build/frei0r}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export GST_REGISTRY=$work/gst-registry.bin # a registry of this run's own, which sees FREI0R_PATH
quiet=(-hide_banner -loglevel error -nostdin)
ffmpeg "${quiet[@]}" -f lavfi -i "testsrc2=size=$size:rate=25" -frames:v "$frames" -f rawvideo -pix_fmt rgb24 \
  "$work/frames.rgb"
ffmpeg "${quiet[@]}" -f lavfi -i "testsrc2=size=$size:rate=25" -frames:v 10 -f rawvideo -pix_fmt rgba \
  "$work/frames.rgba"
head -c $((width * height * 4)) "$work/frames.rgba" >"$work/frame.rgba"
ffmpeg "${quiet[@]}" -f rawvideo -pix_fmt rgba -s "$size" -i "$work/frame.rgba" "$work/frame.png"

# lutrgb with the module's table: per channel, the level of input 0 plus, for
# each input v where the level changes, gte(val,v) times the change.
"$tool" --levels "$levels" --table="$work/table.csv" 2>/dev/null
lut_of() { # column (2 red, 3 green, 4 blue)
  awk -F, -v c="$1" 'NR == 2 { e = $c; last = $c } NR > 2 && $c != last {
    e = e "+gte(val\\," $1 ")*(" $c - last ")"; last = $c } END { print e }' "$work/table.csv"
}
lutrgb="lutrgb=r=$(lut_of 2):g=$(lut_of 3):b=$(lut_of 4)"
# The plugin with the same levels on every channel (the box cleared) and
# the gammas at 100.
levels_double=$(awk -v v="$levels" 'BEGIN { printf "%.17g", (v - 2) / 254 }')
gamma_double=$(awk 'BEGIN { printf "%.17g", 99 / 259 }')
frei0r_params="$levels_double|$levels_double|$levels_double"
for ((i = 0; i < 6; ++i)); do frei0r_params+="|$gamma_double"; done
frei0r="frei0r=kestrune:$frei0r_params|n"
gst_properties=()
for c in r g b; do gst_properties+=("levels-$c=$levels_double"); done
for g in gamma1 gamma2; do for c in r g b; do gst_properties+=("$g-$c=$gamma_double"); done; done
gst_properties+=(link=false)
melt_properties=()
for ((i = 0; i < 3; ++i)); do melt_properties+=("$i=$levels_double"); done
for ((i = 3; i < 9; ++i)); do melt_properties+=("$i=$gamma_double"); done
melt_properties+=(9=0)
printf '%s\n' "description=$size" frame_rate_num=25 frame_rate_den=1 width="$width" height="$height" progressive=1 \
  sample_aspect_num=1 sample_aspect_den=1 display_aspect_num="$width" display_aspect_den="$height" \
  colorspace=709 >"$work/profile"

# The runs. "raw_*" read the rgb24 file; "ff_*" loop the RGBA file to FRAMES
# frames; OUT (default /dev/null) takes what they write.
out=/dev/null
raw_lutrgb() {
  ffmpeg "${quiet[@]}" -f rawvideo -pix_fmt rgb24 -s "$size" -r 25 -i "$work/frames.rgb" -vf "$lutrgb" \
    -f rawvideo -pix_fmt rgb24 - >"$out"
}
raw_tool() { "$tool" --levels "$levels" --raw "$size" <"$work/frames.rgb" >"$out" 2>/dev/null; }
# Timed runs end in ffmpeg's null muxer and GStreamer's fakesink, checks
# write the frames.
ff() { # filter arguments...
  local sink=(-f rawvideo -pix_fmt rgba -)
  [ "$out" = /dev/null ] && sink=(-f null -)
  ffmpeg "${quiet[@]}" -stream_loop -1 -f rawvideo -pix_fmt rgba -s "$size" -r 25 -i "$work/frames.rgba" \
    -frames:v "$frames" "$@" "${sink[@]}" >"$out"
}
ff_none() { ff; }
ff_lutrgb() { ff -vf "$lutrgb"; }
ff_lutrgb_1thread() { ff -filter_threads 1 -vf "$lutrgb"; }
ff_frei0r() { ff -vf "$frei0r"; }
# GStreamer allocates every buffer afresh (multifilesrc's read, rawvideoparse's
# copy, the filter's output). Its streaming threads get arenas of their own
# from glibc's malloc, whose heaps hold 64 MiB at most: at 2160p (33 MB a
# buffer) each frame's buffers go back to the system when freed and are
# faulted in again by the next frame, which costs more than all the work
# where page faults are dear (under a hypervisor: +170 ms a frame with the
# filter's extra buffer). One arena keeps freed buffers for reuse, as
# 1080p's 8 MB buffers are kept anyway; both GStreamer runs use it.
gst() { # elements before the sink...
  local sink=(fdsink fd=1)
  [ "$out" = /dev/null ] && sink=(fakesink)
  GLIBC_TUNABLES=glibc.malloc.arena_max=1 gst-launch-1.0 -q multifilesrc location="$work/frame.rgba" loop=true num-buffers="$frames" \
    ! rawvideoparse width="$width" height="$height" format=rgba framerate=25/1 "$@" ! "${sink[@]}" >"$out"
}
gst_none() { gst; }
gst_frei0r() { gst ! frei0r-filter-kestrune "${gst_properties[@]}"; }
melt_run() { # filter arguments...
  LC_ALL=C melt -quiet -profile "$work/profile" "$work/frame.png" out=$((frames - 1)) "$@" \
    -consumer "avformat:$out" f=rawvideo pix_fmt=rgba mlt_image_format=rgba real_time=-1 >/dev/null 2>&1
}
melt_none() { melt_run; }
melt_frei0r() { melt_run -filter frei0r.kestrune "${melt_properties[@]}"; }

# Same operation, same bytes (a few frames each).
check_frames=${CHECK_FRAMES:-10}
same() { # name a b
  cmp "$2" "$3" >/dev/null || { echo "bench-preview: $1 differ" >&2; exit 1; }
  echo "byte-equal: $1 ($(stat -c %s "$2") bytes)"
}
(
  frames=$check_frames
  head -c $((width * height * 3 * check_frames)) "$work/frames.rgb" >"$work/check.rgb"
  out=$work/a
  "$tool" --levels "$levels" --raw "$size" <"$work/check.rgb" >"$out" 2>/dev/null
  out=$work/b
  ffmpeg "${quiet[@]}" -f rawvideo -pix_fmt rgb24 -s "$size" -r 25 -i "$work/check.rgb" -vf "$lutrgb" \
    -f rawvideo -pix_fmt rgb24 - >"$out"
  same "kestrune-preview --raw and lutrgb" "$work/a" "$work/b"
  out=$work/a ff_frei0r
  out=$work/b ff_lutrgb
  same "ffmpeg frei0r=kestrune and lutrgb" "$work/a" "$work/b"
  frames=1
  out=$work/a gst_frei0r
  out=$work/b ff_lutrgb
  same "GStreamer frei0r-filter-kestrune and lutrgb" "$work/a" "$work/b"
)

# "real user sys" of one run, in seconds.
measure() {
  local TIMEFORMAT='%R %U %S'
  { time "$1"; } 2>&1
}
runs=(raw_lutrgb raw_tool ff_none ff_lutrgb ff_lutrgb_1thread ff_frei0r gst_none gst_frei0r melt_none melt_frei0r)
for run in "${runs[@]}"; do : >"$work/$run.times"; done
gst_none >/dev/null # builds GStreamer's registry outside the timed rounds
for ((round = 1; round <= rounds; ++round)); do
  for run in "${runs[@]}"; do measure "$run" >>"$work/$run.times"; done
done

# The median round by wall time: ms per frame (wall) and CPU ms per frame.
declare -A wall cpu
for run in "${runs[@]}"; do
  read -r "wall[$run]" "cpu[$run]" < <(sort -n "$work/$run.times" | awk -v n="$frames" -v r="$rounds" \
    'NR == int((r + 1) / 2) { printf "%.3f %.3f\n", 1000 * $1 / n, 1000 * ($2 + $3) / n }')
done
printf '%s, %d frames, levels %s, median of %d rounds (%s)\n' "$size" "$frames" "$levels" "$rounds" \
  "$(lscpu | sed -n 's/^Model name: *//p')"
printf '%-44s %10s %12s\n' "" "ms/frame" "CPU ms/frame"
label() {
  case $1 in
    raw_lutrgb) echo "rgb24 file: ffmpeg lutrgb" ;;
    raw_tool) echo "rgb24 file: kestrune-preview --raw" ;;
    ff_none) echo "ffmpeg RGBA, no filter" ;;
    ff_lutrgb) echo "ffmpeg RGBA, lutrgb" ;;
    ff_lutrgb_1thread) echo "ffmpeg RGBA, lutrgb -filter_threads 1" ;;
    ff_frei0r) echo "ffmpeg RGBA, frei0r=kestrune" ;;
    gst_none) echo "gst-launch-1.0, no filter" ;;
    gst_frei0r) echo "gst-launch-1.0, frei0r-filter-kestrune" ;;
    melt_none) echo "melt, no filter" ;;
    melt_frei0r) echo "melt, frei0r.kestrune" ;;
  esac
}
for run in "${runs[@]}"; do printf '%-44s %10s %12s\n' "$(label "$run")" "${wall[$run]}" "${cpu[$run]}"; done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
cost() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a - b }'; }
echo "raw pipe: $(ratio "${wall[raw_lutrgb]}" "${wall[raw_tool]}")x lutrgb's speed (wall), $(ratio \
  "${cpu[raw_lutrgb]}" "${cpu[raw_tool]}")x (CPU)"
echo "ffmpeg frei0r=kestrune: $(ratio "${wall[ff_lutrgb]}" "${wall[ff_frei0r]}")x lutrgb's speed," \
  "$(ratio "${wall[ff_lutrgb_1thread]}" "${wall[ff_frei0r]}")x single-threaded lutrgb's (wall);" \
  "over no filter it adds $(cost "${wall[ff_frei0r]}" "${wall[ff_none]}") ms/frame wall," \
  "$(cost "${cpu[ff_frei0r]}" "${cpu[ff_none]}") CPU ms (lutrgb $(cost "${wall[ff_lutrgb]}" "${wall[ff_none]}")," \
  "$(cost "${cpu[ff_lutrgb]}" "${cpu[ff_none]}"))"
for host in gst melt; do
  echo "$host: the filter adds $(cost "${wall[${host}_frei0r]}" "${wall[${host}_none]}") ms/frame wall," \
    "$(cost "${cpu[${host}_frei0r]}" "${cpu[${host}_none]}") CPU ms" \
    "($(ratio "${wall[${host}_none]}" "${wall[${host}_frei0r]}")x the speed without it)"
done

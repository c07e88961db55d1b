#!/usr/bin/env bash
# The frei0r plugin in a real host: ffmpeg, melt or gstreamer. Each finds it
# through FREI0R_PATH pointing at the build (no system install), filters small
# RGBA pictures (testsrc2 with an alpha ramp, widths a multiple of 16: ffmpeg's
# frei0r filter ignores the row padding of other widths, which the ffmpeg
# case also checks padded and cropped back), and its frames must equal
# kestrune-preview's on the same pictures, byte for byte (alpha too).
# Exit status 77 (reported skipped by CTest) when the host, or the ffmpeg
# that makes and decodes the pictures, is not installed.
#   hosts_test.sh ffmpeg|melt|gstreamer PLUGIN_DIR KESTRUNE_PREVIEW
set -euo pipefail
host=$1
plugin_dir=$2
preview=$3
export FREI0R_PATH=$plugin_dir

need() {
  command -v "$1" >/dev/null || { echo "SKIP: $1 is not installed"; exit 77; }
}
need ffmpeg
case "$host" in
  ffmpeg) ;;
  melt) need melt ;;
  gstreamer) need gst-launch-1.0; need gst-inspect-1.0 ;;
  *) echo "unknown host $host" >&2; exit 2 ;;
esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
width=96 height=64 frames=3
quiet=(-hide_banner -loglevel error -nostdin)
ffmpeg "${quiet[@]}" -f lavfi -i "testsrc2=size=${width}x${height}:rate=25" -frames:v $frames \
  -vf "format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='mod(X*7+Y*3,256)'" in%02d.png

# The plugin's double for a slider value: (value - min) / (max - min) over the
# declared ranges (levels 2..256, gammas 1..260), printed exactly.
levels() { awk -v v="$1" 'BEGIN { printf "%.17g", (v - 2) / 254 }'; }
gamma() { awk -v v="$1" 'BEGIN { printf "%.17g", (v - 1) / 259 }'; }

# One setting where every channel differs, the box cleared.
L=(3 4 8) G1=(160 100 50) G2=(100 200 100)
values=("$(levels ${L[0]})" "$(levels ${L[1]})" "$(levels ${L[2]})" "$(gamma ${G1[0]})" "$(gamma ${G1[1]})"
  "$(gamma ${G1[2]})" "$(gamma ${G2[0]})" "$(gamma ${G2[1]})" "$(gamma ${G2[2]})")
names=("levels R" "levels G" "levels B" "gamma1 R" "gamma1 G" "gamma1 B" "gamma2 R" "gamma2 G" "gamma2 B")
preview_args=(--levels "${L[0]},${L[1]},${L[2]}" --gamma1 "${G1[0]},${G1[1]},${G1[2]}"
  --gamma2 "${G2[0]},${G2[1]},${G2[2]}")

# Decodes pictures (a printf pattern or a file) to raw RGBA.
to_rgba() { ffmpeg "${quiet[@]}" -i "$1" -f rawvideo -pix_fmt rgba "$2"; }
same() { # expected actual what
  if cmp -s "$1" "$2"; then
    echo "$3: $(stat -c %s "$2") bytes equal to kestrune-preview's"
  else
    echo "FAIL: $3 differs from kestrune-preview: $(cmp "$1" "$2" 2>&1 | head -1)"
    exit 1
  fi
}
# kestrune-preview on pictures IN... into folder OUT, with its arguments.
run_preview() { # out args... -- pictures...
  local out=$1
  shift
  mkdir -p "$out"
  local args=()
  while [ "$1" != -- ]; do args+=("$1"); shift; done
  shift
  "$preview" "${args[@]}" "$@" -o "$out/" 2>/dev/null
}

case "$host" in
  ffmpeg)
    joined=$(IFS='|'; echo "${values[*]}")
    ffmpeg "${quiet[@]}" -i in%02d.png -vf "frei0r=kestrune:$joined|n" -f rawvideo -pix_fmt rgba ff.rgba
    run_preview pv "${preview_args[@]}" -- in*.png
    to_rgba pv/in%02d.png pv.rgba
    same pv.rgba ff.rgba "ffmpeg, $frames frames ${width}x$height, every channel its own"
    # The box ticked (its default) and levels R alone given: it spreads to G and B.
    ffmpeg "${quiet[@]}" -i in%02d.png -vf "frei0r=kestrune:$(levels 4)" -f rawvideo -pix_fmt rgba ff-link.rgba
    run_preview pv-link --link --levels 4 -- in*.png
    to_rgba pv-link/in%02d.png pv-link.rgba
    same pv-link.rgba ff-link.rgba "ffmpeg, link box spreading levels R"
    # A slider value typed where the double belongs: clamped to 1 (levels 256, spread by the box) with one
    # warning that names the double meant, however many frames pass.
    ffmpeg "${quiet[@]}" -i in%02d.png -vf "frei0r=kestrune:4" -f rawvideo -pix_fmt rgba ff-typed.rgba 2>ff-typed.err
    warning="frei0r kestrune: levels R: 4 is outside 0..1 (a double: 0 is 2 levels, 1 is 256; for 4 levels give 0.00787402); using 1"
    if [ "$(grep -cF "$warning" ff-typed.err)" != 1 ]; then
      echo "FAIL: ffmpeg's standard error does not hold the warning exactly once:"
      cat ff-typed.err
      exit 1
    fi
    echo "ffmpeg, levels R 4: warned once"
    run_preview pv-typed --link --levels 256 -- in*.png
    to_rgba pv-typed/in%02d.png pv-typed.rgba
    same pv-typed.rgba ff-typed.rgba "ffmpeg, levels R 4 clamped to 1"
    # A width ffmpeg pads (1080 x 1920, a phone's portrait frame): its frei0r
    # filter is given the frame as if unpadded and spoils its last rows, so
    # the documented line pads to a multiple of 16 pixels and crops back.
    ffmpeg "${quiet[@]}" -f lavfi -i testsrc2=size=1080x1920 -frames:v 1 -update 1 portrait.png
    "$preview" --levels 4 portrait.png -o pv-portrait.png 2>/dev/null
    to_rgba pv-portrait.png pv-portrait.rgba
    ffmpeg "${quiet[@]}" -i portrait.png \
      -vf "pad=ceil(iw/16)*16:ih,frei0r=kestrune:$(levels 4),crop=1080:1920:0:0" -f rawvideo -pix_fmt rgba ff-portrait.rgba
    same pv-portrait.rgba ff-portrait.rgba "ffmpeg, 1080x1920 padded to a multiple of 16 and cropped back"
    ;;
  melt)
    printf '%s\n' "description=${width}x$height test" frame_rate_num=25 frame_rate_den=1 width=$width \
      height=$height progressive=1 sample_aspect_num=1 sample_aspect_den=1 display_aspect_num=$width \
      display_aspect_den=$height colorspace=709 >profile
    filter_args=()
    for i in "${!names[@]}"; do filter_args+=("${names[$i]}=${values[$i]}"); done
    consumer() { echo -consumer "avformat:$1/%03d.png" real_time=-1 vcodec=png f=image2 mlt_image_format=rgba pix_fmt=rgba \
      width=$width height=$height; }
    mkdir -p plain filtered
    # melt into folder $1 (its other arguments after it), again while it
    # wrote nothing: on a busy machine melt 7 now and then ends at once,
    # status 0, no frame written, with or without the filter.
    melt_into() {
      local folder=$1 try
      shift
      for try in 1 2 3; do
        LC_ALL=C melt -quiet -profile "$work/profile" in01.png out=$((frames - 1)) "$@" $(consumer "$folder") \
          >>melt.log 2>&1
        [ -z "$(find "$folder" -name '*.png' -print -quit)" ] || return 0
      done
    }
    # C locale: MLT reads the doubles with the locale's decimal point.
    melt_into plain
    melt_into filtered -filter frei0r.kestrune "${filter_args[@]}" link=0
    count=$(find filtered -name '*.png' | wc -l)
    [ "$count" -eq $frames ] || { echo "FAIL: melt wrote $count frames, not $frames"; cat melt.log; exit 1; }
    run_preview pv "${preview_args[@]}" -- plain/*.png
    to_rgba pv/%03d.png pv.rgba
    to_rgba filtered/%03d.png melt.rgba
    same pv.rgba melt.rgba "melt, $frames frames ${width}x$height against its own output without the filter"
    ;;
  gstreamer)
    # A registry of this run's own, so the scan sees FREI0R_PATH.
    export GST_REGISTRY=$work/registry.bin
    gst-inspect-1.0 frei0r-filter-kestrune >inspect.txt
    for name in "${names[@]}" link; do
      property=$(echo "$name" | tr 'A-Z ' 'a-z-')
      grep -q "^  $property " inspect.txt || { echo "FAIL: no property $property"; cat inspect.txt; exit 1; }
    done
    echo "gst-inspect-1.0: frei0r-filter-kestrune with its ten properties"
    properties=()
    for i in "${!names[@]}"; do properties+=("$(echo "${names[$i]}" | tr 'A-Z ' 'a-z-')=${values[$i]}"); done
    gst-launch-1.0 -q multifilesrc location=in%02d.png start-index=1 stop-index=$frames \
      caps=image/png,framerate=25/1 ! pngdec ! videoconvert ! video/x-raw,format=RGBA \
      ! frei0r-filter-kestrune "${properties[@]}" link=false ! filesink location=gst.rgba
    run_preview pv "${preview_args[@]}" -- in*.png
    to_rgba pv/in%02d.png pv.rgba
    same pv.rgba gst.rgba "gst-launch-1.0, $frames frames ${width}x$height"
    ;;
esac

#!/usr/bin/env bash
# The WebAssembly filter against the native plugin on one core, side by
# side in one run: builds build/ (Release, the frei0r benchmark) and
# build-wasm/, then, pinned to one CPU (CPU=N, default 2), runs the frei0r
# benchmark's memcpy, RGBA look-up forms and plugin on a 1080p frame, then
# bench/web_bench.mjs (kestrune.mjs's filterRgba in Node.js on the same
# size), which prints every figure with the ratios. Per levels value given
# (default 5 and 256):
#   tools/bench-web.sh [LEVELS...]
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/lib/configure.sh
bash tools/install-deps.sh bench-preview wasm
configure_release build >/dev/null
cmake --build build -j4 --target kestrune-frei0r-bench kestrune_frei0r
configure_wasm >/dev/null
cmake --build build-wasm -j4
cpu=${CPU:-2}
levels_list=("$@")
[ $# -gt 0 ] || levels_list=(5 256)
for levels in "${levels_list[@]}"; do
  native=build/bench-web-native-$levels.json
  taskset -c "$cpu" build/bench/kestrune-frei0r-bench --levels="$levels" --benchmark_filter='^(Memcpy|Lut/|Plugin/kestrune)' \
    --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true --benchmark_out="$native" \
    --benchmark_out_format=json >/dev/null
  taskset -c "$cpu" node bench/web_bench.mjs build-wasm/web --levels="$levels" --native="$native"
  echo
done

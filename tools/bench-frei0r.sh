#!/usr/bin/env bash
# Builds the release configuration and runs the frei0r plugin's benchmark
# (bench/frei0r_bench.cpp): a 1080p RGBA frame through memcpy, each RGBA
# look-up form (forced, and each level's choice) and the built plugin under
# the tables of 5, 16, 17 and 256 levels and of uneven gammas, Debian's
# frei0r posterize, and the RGB rows per form, side by side in one run
# pinned to one CPU (BENCH_CPU, default 2), with the ratios last. With
# BEFORE=<git revision>, the plugin of that revision is built too (into
# build-before/, from an export of the revision) and timed beside the
# current one, its frames compared byte for byte. Extra arguments go to the
# benchmark, e.g.
#   tools/bench-frei0r.sh --levels=8,64
#   BEFORE=main tools/bench-frei0r.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/lib/configure.sh
bash tools/install-deps.sh bench-preview
configure_release build >/dev/null
cmake --build build -j "$(nproc)" --target kestrune-frei0r-bench
peer=()
if [ -n "${BEFORE:-}" ]; then
  rm -rf build-before-src
  mkdir -p build-before-src
  git archive "$BEFORE" | tar -x -C build-before-src
  cmake -S build-before-src -B build-before -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_BUILD_TESTS=OFF \
    -DKESTRUNE_BUILD_BENCH=OFF >/dev/null
  cmake --build build-before -j "$(nproc)" --target kestrune_frei0r >/dev/null
  peer=("--peer=kestrune-$BEFORE=$PWD/build-before/frei0r/kestrune.so")
fi
# Repetitions interleaved at random, so that a change in the machine's load
# falls on every benchmark alike; the ratios take the fastest of each and
# show how far the slowest lay above it.
taskset -c "${BENCH_CPU:-2}" build/bench/kestrune-frei0r-bench "${peer[@]}" --benchmark_repetitions=5 \
  --benchmark_enable_random_interleaving=true "$@"

#!/usr/bin/env bash
# Builds the release configuration (as the module is built: no -march) and
# runs the frame benchmark: the in-place pass (memory limit), the scalar
# routine and every row kernel the CPU has on 1080p and 2160p frames, 1080p
# through RunParallel on 1, 2, 4 and all cores, and one table rebuild. The
# ratios come last. Extra arguments go to the benchmark, e.g.
#   tools/bench.sh --benchmark_filter=1080p
#   tools/bench.sh --ceiling=avx2     # kernel ceiling of the frames through RunParallel
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build -j "$(nproc)" --target kestrune-bench
build/bench/kestrune-bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=false "$@"

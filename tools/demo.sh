#!/usr/bin/env bash
# Sets up, builds and runs kestrune-preview on a fresh Debian machine: writes
# a colour test chart, filters it through the module with its default
# settings and draws the level curves, all under build-demo/demo/. Installs
# only what building the tool needs (no test, benchmark or Windows tools),
# and builds in a tree of its own, without tests or benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh demo
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_BUILD_TESTS=OFF -DKESTRUNE_BUILD_BENCH=OFF >/dev/null
cmake --build build-demo --target kestrune-preview
preview=build-demo/kestrune-preview
mkdir -p build-demo/demo
"$preview" --chart build-demo/demo/chart.png
"$preview" build-demo/demo/chart.png -o build-demo/demo/chart-posterized.png --curves build-demo/demo/curves.png
echo "wrote build-demo/demo/chart.png (the chart), build-demo/demo/chart-posterized.png (filtered) and build-demo/demo/curves.png"

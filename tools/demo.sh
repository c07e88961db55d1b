#!/usr/bin/env bash
# Sets up, builds and runs kestrune-preview on a fresh Debian machine: writes
# a colour test chart, filters it through the module with its default
# settings and draws the level curves, all under build/demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target kestrune-preview
preview=build/kestrune-preview
mkdir -p build/demo
"$preview" --chart build/demo/chart.png
"$preview" build/demo/chart.png -o build/demo/chart-posterized.png --curves build/demo/curves.png
echo "wrote build/demo/chart.png (the chart), build/demo/chart-posterized.png (filtered) and build/demo/curves.png"

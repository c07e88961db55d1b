#!/usr/bin/env bash
# Sets up, builds and runs the main job on a fresh Debian machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build --target kestrune-demo
./build/tools/kestrune-demo

#!/usr/bin/env bash
# Cross-builds kestrune.auf for 32-bit Windows, checks it, and packs the
# release zip (kestrune.auf and the user's README) into build-win32/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh windows
cmake -S . -B build-win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-w64-mingw32.cmake \
  -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build-win32
bash tools/check-windows-module.sh build-win32/kestrune.auf
(cd build-win32 && cpack -G ZIP >/dev/null)
zip=$(ls build-win32/kestrune-*-win32.zip)
echo "release zip: $zip"
unzip -l "$zip"

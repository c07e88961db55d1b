#!/usr/bin/env bash
# Cross-builds kestrune.auf for 32-bit Windows, checks it, and packs the
# release zip (kestrune.auf and the user's README) into build-win32/.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/lib/configure.sh
bash tools/install-deps.sh windows
configure_win32 >/dev/null
cmake --build build-win32
bash tools/check-windows-module.sh build-win32/kestrune.auf
(cd build-win32 && cpack -G ZIP >/dev/null)
zip=$(ls build-win32/kestrune-*-win32.zip)
echo "release zip: $zip"
unzip -l "$zip"

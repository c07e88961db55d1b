#!/usr/bin/env bash
# Cross-builds kestrune.auf for 32-bit Windows, checks it, and packs the
# release zip (kestrune.auf, the user's READMEs in Japanese and English,
# LICENSE.txt and the READMEs' pictures) into build-win32/. Each text in the
# zip must be the build's UTF-8 + BOM + CRLF file (checked by
# user_readme_test), byte for byte.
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
for text in README.txt README-en.txt LICENSE.txt; do
  unzip -p "$zip" "$text" | cmp - "build-win32/packaging/$text" ||
    { echo "package: $text in the zip is not build-win32/packaging/$text" >&2; exit 1; }
  [ "$(head -c 3 "build-win32/packaging/$text" | od -An -tx1 | tr -d ' ')" = efbbbf ] ||
    { echo "package: $text has no byte-order mark" >&2; exit 1; }
done

#!/usr/bin/env bash
# Cross-builds kestrune.auf for 32-bit Windows, checks it, and packs the
# release zip (kestrune.auf, the settings page kestrune-page.html from the
# WebAssembly tree, the user's READMEs in Japanese and English, LICENSE.txt
# and the READMEs' pictures) into build-win32/. Each text in the
# zip must be the build's UTF-8 + BOM + CRLF file (checked by
# user_readme_test), byte for byte.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/lib/configure.sh
bash tools/install-deps.sh windows
configure_win32 >/dev/null
cmake --build build-win32
bash tools/check-windows-module.sh build-win32/kestrune.auf
# The settings page, from the WebAssembly tree (tools/test.sh builds it
# first; brought up to date here where that tree has its target): without
# it there is no zip.
page=build-wasm/page/kestrune-page.html
if [ -f build-wasm/build.ninja ] && cmake --build build-wasm --target help | grep -q '^kestrune_page:'; then
  cmake --build build-wasm --target kestrune_page
fi
[ -f "$page" ] || {
  echo "package: no $page to carry; build it first: cmake --build build-wasm --target kestrune_page" >&2
  exit 1
}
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
# The zip's page is the built one, byte for byte; unpacked, it loads from
# file:// in headless Chromium (where installed) with no uncaught script
# error, as a user's double-click opens it.
unzip -p "$zip" kestrune-page.html | cmp - "$page" ||
  { echo "package: kestrune-page.html in the zip is not $page" >&2; exit 1; }
if command -v chromium >/dev/null; then
  unpacked=$(mktemp -d)
  trap 'rm -rf "$unpacked"' EXIT
  unzip -q "$zip" kestrune-page.html -d "$unpacked"
  chromium --headless=new --no-sandbox --disable-gpu --enable-logging=stderr --v=0 --virtual-time-budget=5000 \
    --dump-dom "file://$unpacked/kestrune-page.html" >"$unpacked/dom.html" 2>"$unpacked/console.log"
  if grep -E 'CONSOLE.*"Uncaught' "$unpacked/console.log" >&2 || ! grep -q '</html>' "$unpacked/dom.html"; then
    echo "package: the zip's kestrune-page.html does not load cleanly from file://" >&2
    exit 1
  fi
  echo "package: the zip's kestrune-page.html loads from file:// with no script error"
else
  echo "package: chromium is not installed; the zip's page is checked byte for byte only"
fi


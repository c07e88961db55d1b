#!/usr/bin/env bash
# Sets up and builds, on a fresh Debian machine, everything the README's
# examples use: the module, kestrune-preview and the frei0r plugin, in build/
# (Release, without tests or benchmark). Then writes the demo pictures into
# build/demo/ (the colour chart, the chart through the module with its
# default settings as PNG and JPEG, and the level curves) and prints the
# command that opens the settings page. Also builds the filter for
# WebAssembly in build-wasm/web/ (kestrune.wasm, kestrune-simd.wasm and kestrune.mjs,
# docs/web-module.md) and the settings page that runs it in a browser,
# build-wasm/page/kestrune-page.html (docs/settings-page.md). Installs only what building needs (no
# test, benchmark or Windows tools). tools/test.sh configures the same build/
# with tests: every configure (tools/lib/configure.sh) gives every cache
# option the tree relies on, so build/ is right for whichever ran last.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh demo wasm
source tools/lib/configure.sh
configure_release build -DKESTRUNE_BUILD_TESTS=OFF -DKESTRUNE_BUILD_BENCH=OFF -DKESTRUNE_WARNINGS_AS_ERRORS=OFF >/dev/null
cmake --build build
configure_wasm -DKESTRUNE_WARNINGS_AS_ERRORS=OFF >/dev/null
cmake --build build-wasm
preview=build/kestrune-preview
demo=build/demo
mkdir -p "$demo"
"$preview" --chart "$demo/chart.png"
"$preview" "$demo/chart.png" -o "$demo/chart-posterized.png" --curves "$demo/curves.png"
"$preview" "$demo/chart.png" -o "$demo/chart-posterized.jpg"
echo "built build/kestrune-preview, its module build/kestrune.so and the frei0r plugin build/frei0r/kestrune.so"
echo "built build-wasm/web/kestrune.wasm, kestrune-simd.wasm and kestrune.mjs, the filter for web pages and Node.js"
echo "built build-wasm/page/kestrune-page.html, the settings page in one file: open it in a browser, nothing to serve"
echo "wrote $demo/chart.png (the chart), $demo/chart-posterized.png and .jpg (filtered) and $demo/curves.png"
echo "open the settings page with:"
echo "  $preview --serve $demo/chart.png"

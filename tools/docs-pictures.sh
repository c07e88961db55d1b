#!/usr/bin/env bash
# Writes the README's pictures: the colour chart, the chart and curves for
# the README's worked example, and screenshots of the settings page
# (kestrune-preview --serve in headless Chromium) 390, 1280 and 1920 px wide
# in English and Japanese (docs/preview-page-<width>-<en|ja>.png). The test
# ReadmePicturesAreUpToDate writes the first three to a temporary folder and
# compares them with docs/ byte for byte; a screenshot is not reproducible
# byte for byte (fonts, antialiasing), so the browser test compares only
# their sizes with ones it takes the same way.
#   tools/docs-pictures.sh [kestrune-preview, default build/kestrune-preview] [folder, default docs] [screenshot: yes|no, default yes]
set -euo pipefail
cd "$(dirname "$0")/.."
preview=${1:-build/kestrune-preview}
folder=${2:-docs}
"$preview" --chart "$folder/chart.png"
"$preview" --levels 3,4,3 --gamma1 ,,160 "$folder/chart.png" -o "$folder/example.png" --curves "$folder/example-curves.png"
if [ "${3:-yes}" = yes ]; then
  /usr/bin/python3 tests/browser/preview_page_test.py --tool "$preview" --docs-screenshots "$folder"
fi

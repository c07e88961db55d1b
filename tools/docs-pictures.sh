#!/usr/bin/env bash
# Writes the pictures of the README and docs/: the colour chart, the chart
# and curves for the README's worked example, screenshots of the settings page
# (kestrune-preview --serve in headless Chromium) 390, 1280 and 1920 px wide
# in English and Japanese (docs/preview-page-<width>-<en|ja>.png), and the
# pictures of the users' READMEs in the release zip (packaging/images/: the
# chart before and after each slider). The test ReadmePicturesAreUpToDate
# writes all but the screenshots to a temporary folder and compares them
# with docs/ and packaging/images/ byte for byte; a screenshot is not
# reproducible byte for byte (fonts, antialiasing), so the browser test
# compares only their sizes with ones it takes the same way.
#   tools/docs-pictures.sh [kestrune-preview, default build/kestrune-preview] [folder, default docs]
#                          [screenshots: yes|no, default yes] [zip's pictures folder, default packaging/images]
set -euo pipefail
cd "$(dirname "$0")/.."
preview=${1:-build/kestrune-preview}
folder=${2:-docs}
"$preview" --chart "$folder/chart.png"
"$preview" --levels 3,4,3 --gamma1 ,,160 "$folder/chart.png" -o "$folder/example.png" --curves "$folder/example-curves.png"
images=${4:-packaging/images}
mkdir -p "$images"
cp "$folder/chart.png" "$images/chart.png"
"$preview" --levels 4 "$images/chart.png" -o "$images/levels-4.png"
"$preview" --levels 2,4,8 "$images/chart.png" -o "$images/levels-2-4-8.png"
for group in gamma1 gamma2; do
  for value in 50 200; do
    "$preview" --levels 4 "--$group" "$value" "$images/chart.png" -o "$images/$group-$value.png"
  done
done
if [ "${3:-yes}" = yes ]; then
  /usr/bin/python3 tests/browser/preview_page_test.py --tool "$preview" --docs-screenshots "$folder"
fi

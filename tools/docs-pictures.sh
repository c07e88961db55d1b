#!/usr/bin/env bash
# Writes the README's pictures: the colour chart, and the chart and curves
# for the README's worked example. The test ReadmePicturesAreUpToDate writes
# them to a temporary folder and compares them with docs/.
#   tools/docs-pictures.sh [kestrune-preview, default build/kestrune-preview] [folder, default docs]
set -euo pipefail
cd "$(dirname "$0")/.."
preview=${1:-build/kestrune-preview}
folder=${2:-docs}
"$preview" --chart "$folder/chart.png"
"$preview" --levels 3,4,3 --gamma1 ,,160 "$folder/chart.png" -o "$folder/example.png" --curves "$folder/example-curves.png"

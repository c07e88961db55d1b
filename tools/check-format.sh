#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what clang-format (with the
# project's .clang-format) makes of it. `tools/check-format.sh --fix`
# reformats them instead.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = --fix ]; then
  clang-format -i "${files[@]}"
else
  clang-format --dry-run --Werror "${files[@]}"
  echo "check-format: ${#files[@]} files as clang-format lays them out"
fi

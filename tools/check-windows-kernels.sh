#!/usr/bin/env bash
# Runs the 32-bit Windows build's kernel check (every row kernel the CPU has
# against the scalar routine) under Wine, through tools/win32-run.sh. Says so
# and succeeds when Wine is not installed (tools/win32-run.sh --setup installs
# it); a kernel the CPU (as Wine shows it) lacks is reported as skipped by the
# check itself.
#   tools/check-windows-kernels.sh [build-win32]
set -euo pipefail
dir=${1:-build-win32}
if ! command -v wine >/dev/null; then
  echo "check-windows-kernels: skipped, wine is not installed"
  exit 0
fi
bash "$(dirname "$0")/win32-run.sh" "$dir/kestrune-kernel-check.exe"

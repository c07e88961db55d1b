#!/usr/bin/env bash
# Proves the Windows module in a Windows loader: cross-builds kestrune.auf and
# the 32-bit host program (tests/win32), has the native build print its
# digests of the cross-check scenarios, and runs the host program under Wine
# (tools/win32-run.sh), which loads kestrune.auf by path, checks the
# declaration, slider linking and known pixels, and compares frames, level
# tables and pow results with the native digests, bit for bit. Prints one line
# per group and "win32: N passed, M failed"; fails on any failed check, crash
# or load failure.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/lib/configure.sh
bash tools/install-deps.sh
bash tools/win32-run.sh --setup

# Build output is shown only when a build fails.
quietly() {
  local log
  log=$(mktemp)
  if ! "$@" >"$log" 2>&1; then
    cat "$log"
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}

quietly configure_release build
quietly cmake --build build --target kestrune-crosscheck-digests
quietly configure_win32
quietly cmake --build build-win32 --target kestrune_module kestrune-win32-host

build/tests/win32/kestrune-crosscheck-digests build/kestrune.so >build-win32/expected-digests.txt
cd build-win32
bash ../tools/win32-run.sh tests/win32/kestrune-win32-host.exe kestrune.auf expected-digests.txt

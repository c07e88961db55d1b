#!/usr/bin/env bash
# Sets up, builds and runs every test: the release build with warnings as
# errors, then the whole suite under AddressSanitizer + UndefinedBehavior-
# Sanitizer and the threaded tests under ThreadSanitizer, then the Windows
# module cross-built, checked, and run in a Windows loader under Wine
# against the native results. Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh

jobs=$(nproc)

stage() { printf '\n=== %s ===\n' "$*"; }

build_and_test() { # build_dir, ctest args..., -- cmake args...
  local dir=$1
  shift
  local ctest_args=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do ctest_args+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  cmake -S . -B "$dir" -G Ninja -DKESTRUNE_WARNINGS_AS_ERRORS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure "${ctest_args[@]}"
}

stage "release build, all tests"
build_and_test build -- -DCMAKE_BUILD_TYPE=Release

stage "AddressSanitizer + UndefinedBehaviorSanitizer, all tests"
build_and_test build-asan -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_SANITIZE=address,undefined

stage "ThreadSanitizer, threaded tests"
build_and_test build-tsan -L threads -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_SANITIZE=thread

stage "32-bit Windows cross-build, export and import checks, release zip"
bash tools/package.sh

stage "32-bit Windows module in a Windows loader (Wine), results equal to the native build"
bash tools/test-win32.sh

stage "all test stages passed"

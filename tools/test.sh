#!/usr/bin/env bash
# Sets up, builds and runs every test: the release build with warnings as
# errors (kestrune-preview's settings page among them, in headless Chromium;
# CTest reports it skipped only where Chromium is missing, and this script
# installs it), then the whole suite under AddressSanitizer + UndefinedBehavior-
# Sanitizer and the threaded tests under ThreadSanitizer, a bounded libFuzzer
# run of the fast path against the scalar routine, and the 32-bit Windows
# build: the module run in a Windows loader under Wine against the native
# results, and its kernels checked under Wine. Exits non-zero on the first
# failure.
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

stage "layout (clang-format)"
bash tools/check-format.sh

stage "release build, all tests"
build_and_test build -- -DCMAKE_BUILD_TYPE=Release
bash tools/check-kernel-symbols.sh build

stage "AddressSanitizer + UndefinedBehaviorSanitizer, all tests"
build_and_test build-asan -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_SANITIZE=address,undefined

stage "ThreadSanitizer, threaded tests"
build_and_test build-tsan -L threads -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_SANITIZE=thread

stage "libFuzzer, 60 s: arbitrary frames through the scalar routine and the fast path (ASan + UBSan)"
CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DKESTRUNE_WARNINGS_AS_ERRORS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTRUNE_SANITIZE=address,undefined -DKESTRUNE_BUILD_FUZZERS=ON -DKESTRUNE_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz -j "$jobs" --target kestrune-kernels-fuzz
mkdir -p build-fuzz/corpus
if ! build-fuzz/fuzz/kestrune-kernels-fuzz -max_total_time=60 -print_final_stats=1 -artifact_prefix=build-fuzz/ \
  build-fuzz/corpus >build-fuzz/fuzz.log 2>&1; then
  tail -n 40 build-fuzz/fuzz.log
  exit 1
fi
grep -E '^(Done|stat::number_of_executed_units)' build-fuzz/fuzz.log

stage "32-bit Windows cross-build, export and import checks, release zip"
bash tools/package.sh

stage "32-bit Windows module in a Windows loader (Wine), results equal to the native build"
bash tools/test-win32.sh

stage "32-bit Windows row kernels against the scalar routine, under Wine"
bash tools/check-windows-kernels.sh build-win32

stage "all test stages passed"

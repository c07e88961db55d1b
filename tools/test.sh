#!/usr/bin/env bash
# Sets up, builds and runs every test: the WebAssembly build (kestrune.wasm,
# kestrune-simd.wasm, kestrune.mjs, kestrune-page.html), the release build with warnings as
# errors (kestrune-preview's settings page among them, in headless Chromium;
# CTest reports it skipped only where Chromium is missing, and this script
# installs it; and kestrune.mjs in Node.js against the native module), the
# Debug (-O0) build, the suite under AddressSanitizer +
# UndefinedBehaviorSanitizer and the threaded tests under ThreadSanitizer,
# the clang build of every target with the sanitizers and the fuzzers (the
# later trees without what only the release tree needs to run), a
# bounded run of every fuzz target, and the 32-bit Windows build: the module
# run in a Windows loader under Wine against the native results, and its
# kernels checked under Wine. Exits non-zero on the first failure.
#   KESTRUNE_FUZZ_SECONDS=N   seconds per fuzz target (default 30)
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/lib/configure.sh
bash tools/install-deps.sh

jobs=$(nproc)

# Each stage's heading; the stage before it ends with the seconds it took.
stage_name=""
stage() {
  [ -n "$stage_name" ] && printf '=== %s: %d s\n' "$stage_name" $((SECONDS - stage_started))
  stage_name=$*
  stage_started=$SECONDS
  printf '\n=== %s ===\n' "$stage_name"
}

# Configures build_dir with the configure function (tools/lib/configure.sh)
# and its cmake args, builds it and runs ctest with the ctest args.
build_and_test() { # build_dir, ctest args..., -- configure function, cmake args...
  local dir=$1
  shift
  local ctest_args=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do ctest_args+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  local configure=$1
  shift
  "$configure" "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure "${ctest_args[@]}"
}

stage "layout (clang-format) and rooms (no include runs back up)"
bash tools/check-format.sh
python3 tools/check-layers.py --table

stage "WebAssembly build (build-wasm/: kestrune.wasm, kestrune.mjs, kestrune-page.html), tested by the release stage"
configure_wasm >/dev/null
cmake --build build-wasm -j "$jobs"

stage "release build, all tests"
build_and_test build -- configure_release
bash tools/check-kernel-symbols.sh build

# The later trees leave out what the release tree already ran on the same
# code: the benchmarks are compiled by the release and clang trees, and the
# page in the browser, the server under attack and the docs' examples run in
# the release tree (their C++ is the server's and the tool's, which the
# in-process tests run in every tree; the sanitizers see no browser code).
stage "Debug build (-O0), all tests but the browser, the server's limits, the docs' examples and memcheck"
build_and_test build-debug -LE 'browser|limits|docs|memcheck' -- configure_tree -DCMAKE_BUILD_TYPE=Debug \
  -DKESTRUNE_BUILD_BENCH=OFF

stage "AddressSanitizer + UndefinedBehaviorSanitizer, all tests but the browser"
build_and_test build-asan -LE browser -- configure_tree -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTRUNE_SANITIZE=address,undefined -DKESTRUNE_BUILD_BENCH=OFF

stage "ThreadSanitizer, threaded tests"
build_and_test build-tsan -L threads -- configure_tree -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_SANITIZE=thread \
  -DKESTRUNE_BUILD_BENCH=OFF

stage "clang, every target with ASan + UBSan and the fuzzers, all tests but the browser"
CXX=clang++ build_and_test build-fuzz -LE browser -- configure_tree -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTRUNE_SANITIZE=address,undefined -DKESTRUNE_BUILD_FUZZERS=ON -DKESTRUNE_BUILD_TESTS=ON

fuzz_seconds=${KESTRUNE_FUZZ_SECONDS:-30}
shopt -s nullglob
fuzzers=(build-fuzz/fuzz/kestrune-*-fuzz)
[ ${#fuzzers[@]} -gt 0 ] || { echo "no fuzz targets in build-fuzz/fuzz" >&2; exit 1; }
for fuzzer in "${fuzzers[@]}"; do
  name=$(basename "$fuzzer" -fuzz)
  name=${name#kestrune-}
  stage "libFuzzer, $name, ${fuzz_seconds} s (ASan + UBSan)"
  # A corpus kept between runs, and the target's seeds (fuzz/seeds/<target>/) when it has any.
  corpus=build-fuzz/corpus/$name
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/seeds/$(basename "$fuzzer")" ] && seeds=("fuzz/seeds/$(basename "$fuzzer")")
  if ! "$fuzzer" -max_total_time="$fuzz_seconds" -print_final_stats=1 -artifact_prefix="build-fuzz/$name-" \
    "$corpus" "${seeds[@]}" >"build-fuzz/$name-fuzz.log" 2>&1; then
    tail -n 40 "build-fuzz/$name-fuzz.log"
    exit 1
  fi
  grep -E '^(Done|stat::(number_of_executed_units|average_exec_per_sec))' "build-fuzz/$name-fuzz.log"
done

stage "32-bit Windows cross-build, export and import checks, release zip"
bash tools/package.sh

stage "32-bit Windows module in a Windows loader (Wine), results equal to the native build"
bash tools/test-win32.sh

stage "32-bit Windows row kernels against the scalar routine, under Wine"
bash tools/check-windows-kernels.sh build-win32

stage "all test stages passed"

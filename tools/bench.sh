#!/usr/bin/env bash
# Builds the release configuration (as the module is built: no -march) twice
# and benchmarks both: the native 64-bit build, and the same kernels with
# the 32-bit module's register budget (KESTRUNE_I386_REGISTER_BUDGET, a
# proxy: 32-bit code cannot run natively here).
#   - The 64-bit build through the benchmark library: the in-place pass
#     (memory limit), the scalar routine and every row kernel the CPU has,
#     1080p and 2160p through RunParallel on 1, 2, 4 and all cores and one
#     table rebuild, its ratios printed last. Extra arguments go to this run.
#   - Both builds in interleaved rounds (kestrune-bench --rounds=N): every
#     round times the in-place pass and each kernel in turn at 1080p and
#     2160p, 5 and 256 levels, and the min, median and max of kernel/in-place
#     over the rounds show how far a ratio holds. RUNS runs (default 2) of
#     ROUNDS rounds (default 20) of the budget build, one of the 64-bit build.
#     With BEFORE=<git revision>, the budget build of that revision's colour/
#     too (its kernels, tables and dispatch, in an export of this tree as
#     committed, built in build-before-kernels/), its runs alternating with
#     this tree's.
# Then the vector stack moves (spills/reloads) and code bytes of each kernel
# object: of the real 32-bit objects (cross-built into build-win32), of the
# budget build and of the 64-bit build. For example
#   tools/bench.sh --benchmark_filter=1080p
#   tools/bench.sh --ceiling=avx2     # kernel ceiling of the frames through RunParallel
#   tools/bench.sh --levels=256       # levels of every channel in the library run (default 5)
#   BEFORE=main RUNS=3 tools/bench.sh --benchmark_filter=Kernel
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/lib/configure.sh
bash tools/install-deps.sh tests
configure_release build >/dev/null
configure_release build-bench-i386 -DKESTRUNE_BUILD_TESTS=OFF -DKESTRUNE_I386_REGISTER_BUDGET=ON >/dev/null
configure_win32 >/dev/null
cmake --build build -j "$(nproc)" --target kestrune-bench
cmake --build build-bench-i386 -j "$(nproc)" --target kestrune-bench
cmake --build build-win32 -j "$(nproc)" --target kestrune_core

if [ -n "${BEFORE:-}" ]; then
  # This tree as committed, with the revision's colour/ (its kernels, tables
  # and dispatch) in place of its own: the benchmark program and the rest of
  # the tree stay this tree's, whatever moved elsewhere since.
  rm -rf build-before-kernels
  mkdir -p build-before-kernels/src
  git archive HEAD | tar -x -C build-before-kernels/src
  rm -rf build-before-kernels/src/colour
  git archive "$BEFORE" colour | tar -x -C build-before-kernels/src
  (cd build-before-kernels/src && configure_release ../bench-i386 -DKESTRUNE_BUILD_TESTS=OFF \
    -DKESTRUNE_I386_REGISTER_BUDGET=ON >/dev/null)
  cmake --build build-before-kernels/bench-i386 -j "$(nproc)" --target kestrune-bench
fi

printf '\n##### 64-bit build #####\n'
build/bench/kestrune-bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=false "$@" |
  tee build/bench-64.txt

rounds=(--rounds="${ROUNDS:-20}")
printf '\n##### interleaved rounds #####\n'
{
  grep -m3 -E '^(model name|cpu family|model)\s*:' /proc/cpuinfo
  for run in $(seq "${RUNS:-2}"); do
    if [ -n "${BEFORE:-}" ]; then
      printf '\n--- run %s, %s: 32-bit register budget (proxy) ---\n' "$run" "$BEFORE"
      build-before-kernels/bench-i386/bench/kestrune-bench "${rounds[@]}"
    fi
    printf '\n--- run %s, this tree: 32-bit register budget (proxy) ---\n' "$run"
    build-bench-i386/bench/kestrune-bench "${rounds[@]}"
  done
  printf '\n--- this tree: 64-bit build ---\n'
  build/bench/kestrune-bench "${rounds[@]}"
} | tee build-bench-i386/bench-rounds.txt

printf '\n##### summary #####\n'
printf '64-bit build:\n'
sed -n '/^=== ratios/,$p' build/bench-64.txt
printf '\nvector stack moves per kernel object (stores = spills, loads = reloads) and code bytes:\n'
printf '%-28s  %-7s %5s %5s %6s  %-7s %5s %5s %6s  %-7s %5s %5s %6s\n' "" kernel st ld bytes kernel st ld bytes \
  kernel st ld bytes
bash tools/kernel-spills.sh i686-w64-mingw32-objdump build-win32 "32-bit module (shipped)"
bash tools/kernel-spills.sh objdump build-bench-i386 "64-bit, 32-bit budget"
bash tools/kernel-spills.sh objdump build "64-bit"

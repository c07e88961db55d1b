#!/usr/bin/env bash
# Builds the release configuration (as the module is built: no -march) twice
# and runs the frame benchmark of each: the native 64-bit build, and the
# same kernels with the 32-bit module's register budget
# (KESTRUNE_I386_REGISTER_BUDGET, a proxy: 32-bit code cannot run natively
# here). Each run times the in-place pass (memory limit), the scalar routine
# and every row kernel the CPU has, and prints its ratios last; the 64-bit
# run also times 1080p and 2160p through RunParallel on 1, 2, 4 and all cores
# and one table rebuild, the budget run only the 1080p kernels. Then the
# vector stack moves (spills/reloads) and code bytes of each kernel object:
# of the real 32-bit objects (cross-built into build-win32), of the budget
# build and of the 64-bit build. Extra arguments go to both runs, e.g.
#   tools/bench.sh --benchmark_filter=1080p
#   tools/bench.sh --ceiling=avx2     # kernel ceiling of the frames through RunParallel
#   tools/bench.sh --levels=256       # levels of every channel in the frame benchmarks (default 5)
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

budget_args=(--benchmark_filter='^(InPlacePass|Scalar|Kernel/.*)/1080p$')
for arg in "$@"; do
  [[ $arg == --benchmark_filter=* ]] && budget_args=()
done
run() { # bench binary, args...
  "$@" --benchmark_repetitions=3 --benchmark_report_aggregates_only=false
}
printf '\n##### 64-bit build #####\n'
run build/bench/kestrune-bench "$@" | tee build/bench-64.txt
printf '\n##### 32-bit register budget (proxy) #####\n'
run build-bench-i386/bench/kestrune-bench "${budget_args[@]}" "$@" | tee build-bench-i386/bench-budget.txt

printf '\n##### summary #####\n'
printf '64-bit build:\n'
sed -n '/^=== ratios/,$p' build/bench-64.txt
printf '\n32-bit register budget (proxy):\n'
sed -n '/^=== ratios/,$p' build-bench-i386/bench-budget.txt
printf '\nvector stack moves per kernel object (stores = spills, loads = reloads) and code bytes:\n'
printf '%-28s  %-7s %5s %5s %6s  %-7s %5s %5s %6s  %-7s %5s %5s %6s\n' "" kernel st ld bytes kernel st ld bytes \
  kernel st ld bytes
bash tools/kernel-spills.sh i686-w64-mingw32-objdump build-win32 "32-bit module (shipped)"
bash tools/kernel-spills.sh objdump build-bench-i386 "64-bit, 32-bit budget"
bash tools/kernel-spills.sh objdump build "64-bit"

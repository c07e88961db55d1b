#!/usr/bin/env bash
# Checks that each object file built for its own instruction set defines, as
# global symbols, only its kernels (functions, type T) and no weak (shared
# inline) code: the linker keeps one copy of a weak function for all
# callers, so an AVX copy could otherwise end up on the path of a CPU that
# lacks AVX. The objects: the module's row kernels (one kernel each), the RGB
# rows (one row per direction each) and the RGBA and packed RGB look-up
# forms (one each).
#   tools/check-kernel-symbols.sh [build]
set -euo pipefail
dir=${1:-build}
status=0
checked=0
# "object glob:number of kernels each defines"
kinds=(
  "$dir/CMakeFiles/kestrune_core.dir/colour/kernels/row_*.cpp.o:1"
  "$dir/rgb/CMakeFiles/kestrune_rgb_rows.dir/rgb_rows_*.cpp.o:2"
  "$dir/rgba_lut/CMakeFiles/kestrune_rgba_lut.dir/rgba_lut_*.cpp.o:1"
  "$dir/rgba_lut/CMakeFiles/kestrune_rgba_lut.dir/rgb_lut_*.cpp.o:1"
)
for kind in "${kinds[@]}"; do
  pattern=${kind%:*}
  expected=${kind##*:}
  found=0
  for object in $pattern; do
    [ -e "$object" ] || continue
    found=1
    checked=$((checked + 1))
    # DW.ref.__gxx_personality_v0 (unoptimised builds) is a pointer to the C++
    # runtime's unwinding routine, data and not code: no kernel code can be
    # reached through it.
    globals=$(nm --defined-only "$object" | awk '$2 ~ /^([TWVuv])$/ && $3 != "DW.ref.__gxx_personality_v0" {print $2, $3}')
    if [ "$(grep -c . <<<"$globals")" -ne "$expected" ] || grep -qv '^T ' <<<"$globals"; then
      echo "check-kernel-symbols: $object defines more than its $expected kernel(s):" >&2
      nm -C --defined-only "$object" | awk '$2 ~ /^([TWVuv])$/' >&2
      status=1
    fi
  done
  if [ "$found" -eq 0 ]; then
    echo "check-kernel-symbols: no objects match $pattern" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "check-kernel-symbols: each of $checked kernel objects defines only its kernels"
exit "$status"

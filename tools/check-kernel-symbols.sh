#!/usr/bin/env bash
# Checks that each row-kernel object file of a build defines exactly one
# global symbol, its kernel, and no weak (shared inline) code: the linker
# keeps one copy of a weak function for all callers, so an AVX copy could
# otherwise end up on the path of a CPU that lacks AVX.
#   tools/check-kernel-symbols.sh [build]
set -euo pipefail
dir=${1:-build}
status=0
for object in "$dir"/CMakeFiles/kestrune_core.dir/colour/kernels/row_*.cpp.o; do
  # DW.ref.__gxx_personality_v0 (unoptimised builds) is a pointer to the C++
  # runtime's unwinding routine, data and not code: no kernel code can be
  # reached through it.
  globals=$(nm --defined-only "$object" | awk '$2 ~ /^([TWVuv])$/ && $3 != "DW.ref.__gxx_personality_v0" {print $2, $3}')
  if [ "$(grep -c . <<<"$globals")" -ne 1 ] || ! grep -q '^T ' <<<"$globals"; then
    echo "check-kernel-symbols: $object defines more than its kernel:" >&2
    nm -C --defined-only "$object" | awk '$2 ~ /^([TWVuv])$/' >&2
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "check-kernel-symbols: each kernel object defines only its kernel"
exit "$status"

#!/usr/bin/env bash
# Counts, per row kernel, the vector moves between registers and the stack
# (stores = spills, loads = reloads) in the kernel objects of a build: what
# a small register budget costs. 32-bit objects (build-win32) address the
# stack through %esp/%ebp, native ones through %rsp/%rbp.
#   tools/kernel-spills.sh OBJDUMP BUILD_DIR LABEL
set -euo pipefail
objdump=$1
dir=$2
label=$3
printf '%-28s' "$label"
for kernel in sse2 avx2 avx512; do
  object=$(ls "$dir"/CMakeFiles/kestrune_core.dir/colour/kernels/row_"$kernel".cpp.o* 2>/dev/null | head -n 1)
  if [ -z "$object" ]; then
    printf '  %-7s %5s %5s %6s' "$kernel" - - -
    continue
  fi
  # AT&T operand order: a move whose last operand is the stack is a store.
  counts=$("$objdump" -d --no-show-raw-insn "$object" | awk '
    $2 ~ /^v?mov/ && /%[xyz]mm/ && /\(%[er](sp|bp)\)/ {
      if ($NF ~ /\(%[er](sp|bp)\)$/) stores++; else loads++
    }
    END { printf "%d %d", stores, loads }')
  bytes=$(size "$object" 2>/dev/null | awk 'NR == 2 {print $1}')
  printf '  %-7s %5s %5s %6s' "$kernel" ${counts} "${bytes:--}"
done
printf '\n'

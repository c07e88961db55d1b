#!/usr/bin/env bash
# Checks a cross-built kestrune.auf as the host's loader will meet it: a PE32
# i386 DLL whose export table holds exactly GetFilterTable and
# GetFilterTable@0, for the same entry, which imports only from DLLs every
# Windows has, and which computes no double with the x87 unit. Prints the lists
# it checked.
#   tools/check-windows-module.sh path/to/kestrune.auf
set -euo pipefail
module=${1:?usage: check-windows-module.sh kestrune.auf}
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
allowed_imports=(KERNEL32.dll msvcrt.dll)

fail() { echo "check-windows-module: $module: $*" >&2; exit 1; }

headers=$("$objdump" -p "$module") || fail "objdump cannot read it"
grep -q 'file format pei-i386' <<<"$headers" || fail "not a PE32 i386 file"
# IMAGE_FILE_DLL (0x2000) in the file header's characteristics.
characteristics=$(awk '/^Characteristics/ {print $2; exit}' <<<"$headers")
characteristics=${characteristics#0x}
(( (16#$characteristics & 0x2000) != 0 )) || fail "not a DLL (characteristics 0x$characteristics)"

exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$headers" | awk '/\[ *[0-9]+\]/ {print $NF}')
echo "exports: $(tr '\n' ' ' <<<"$exports")"
[ "$(sort <<<"$exports" | tr '\n' ' ')" = "GetFilterTable GetFilterTable@0 " ] || fail "exports differ from GetFilterTable, GetFilterTable@0"
addresses=$(sed -n '/^Export Address Table -- Ordinal Base/,/^$/p' <<<"$headers" | awk '/Export RVA/ {print $3}' | sort -u)
[ "$(wc -l <<<"$addresses")" -eq 1 ] || fail "the two export names point at different entries: $addresses"

imports=$(awk '/DLL Name:/ {print $3}' <<<"$headers")
echo "imports: $(tr '\n' ' ' <<<"$imports")"
while read -r dll; do
  ok=0
  for allowed in "${allowed_imports[@]}"; do [ "${dll,,}" = "${allowed,,}" ] && ok=1; done
  [ "$ok" = 1 ] || fail "imports $dll, which is not a DLL every Windows has"
done <<<"$imports"

# Doubles in SSE2 registers only: x87 instructions may move values (a double
# result is returned in st(0)) and reset the unit, but never compute, so no
# result depends on the host's x87 precision setting.
x87_moves='^(fld|fldl|flds|fld1|fldz|fst|fstl|fsts|fstp|fstpl|fstps|fninit|fnstcw|fldcw|fnstsw|fxch|fwait)$'
# .text closes with the constructor and destructor lists (each a word -1, its
# entries, a word 0), data that objdump would decode as instructions too: the
# code ends where the constructor list starts, at the last but one aligned
# word -1 of .text.
mark=$("$objdump" -s -j .text "$module" | awk '
  /^ [0-9a-f]+ / { for (i = 2; i <= 5 && $i ~ /^[0-9a-f]+$/ && length($i) == 8; ++i) if ($i == "ffffffff") marks[++n] = $1 " " 4 * (i - 2) }
  END { if (n >= 2) print marks[n - 1] }')
code_end=""
if [ -n "$mark" ]; then
  read -r line offset <<<"$mark"
  code_end=$(printf '0x%x' $((16#$line + offset)))
fi
[ -n "$code_end" ] || fail "no constructor and destructor lists at the end of .text"
x87=$("$objdump" -d --no-show-raw-insn --stop-address="$code_end" "$module" |
  awk '/^ *[0-9a-f]+:\t/ && $2 ~ /^f/ {print $2}' | sort -u)
echo "x87 instructions: $(tr '\n' ' ' <<<"$x87")"
computing=$(grep -Ev "$x87_moves" <<<"$x87" || true)
[ -z "$computing" ] || fail "computes with the x87 unit: $(tr '\n' ' ' <<<"$computing")"
echo "check-windows-module: $module: PE32 i386 DLL, exports and imports as required, doubles in SSE2"

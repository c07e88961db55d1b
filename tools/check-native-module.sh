#!/usr/bin/env bash
# Checks the native module's dynamic symbols: GetFilterTable is its only
# export, and it imports no allocation or thread function (the filter's code
# uses no heap and starts no threads).
#   tools/check-native-module.sh path/to/kestrune.so
set -euo pipefail
module=${1:?usage: check-native-module.sh kestrune.so}

exports=$(nm -D --defined-only "$module" | awk '{print $3}')
[ "$exports" = "GetFilterTable" ] || { echo "$module exports: $exports" >&2; exit 1; }

forbidden='^(malloc|calloc|realloc|free|aligned_alloc|posix_memalign|_Zn[wa].*|_Zd[la].*|pthread_create|thrd_create)(@|$)'
imports=$(nm -D --undefined-only "$module" | awk '{print $2}')
if bad=$(grep -E "$forbidden" <<<"$imports"); then
  echo "$module imports heap or thread functions: $bad" >&2
  exit 1
fi
echo "$module: exports GetFilterTable only; imports: $(tr '\n' ' ' <<<"$imports")"

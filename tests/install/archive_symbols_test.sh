#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Every symbol that the static archive defines for good (code and data, not the weak copies of
# inline functions and templates) is the library's own: in namespace chd, or with the prefix
# chd_ that the compiled-in LZMA decoder takes. Anything else could clash with a program's
# own symbols, or with another copy of the same third-party code.
#
#   archive_symbols_test.sh ARCHIVE
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: archive_symbols_test.sh ARCHIVE" >&2; exit 2; }
archive=$1

# nm prints "ADDRESS TYPE NAME" for defined symbols; the upper-case types below are global.
# AddressSanitizer gives every global variable a companion __odr_asan.NAME, which is the
# library's own when NAME is.
symbols=$(nm -g --defined-only "$archive" | awk 'NF == 3 && $2 ~ /^[TDBRGS]$/ {print $3}' |
  sed 's/^__odr_asan\.//' | c++filt | sort -u)
[ -n "$symbols" ] || { echo "archive symbols test: FAILED: $archive defines nothing" >&2; exit 1; }
own='^((vtable|typeinfo|typeinfo name|guard variable|VTT|construction vtable) for )?chd::|^chd_'
stray=$(grep -Ev "$own" <<<"$symbols" || true)
if [ -n "$stray" ]; then
  echo "archive symbols test: FAILED: $archive defines symbols that are not its own:" >&2
  echo "$stray" >&2
  exit 1
fi
echo "archive symbols test: $(wc -l <<<"$symbols") global symbols, all the library's own"

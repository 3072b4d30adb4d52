#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The shared library exports the public operations and tables and nothing else: every defined
# dynamic symbol lies in namespace chd and is declared CHD_API in one of the public headers,
# and every CHD_API declaration is exported.
#
#   exports_test.sh LIBRARY HEADER...
set -euo pipefail

[ $# -ge 2 ] || { echo "usage: exports_test.sh LIBRARY HEADER..." >&2; exit 2; }
library=$1
shift

fail() {
  echo "exports test: FAILED: $*" >&2
  exit 1
}

# The names the headers declare CHD_API: the identifier before the parameter list of a
# function, or before the semicolon of a table. Each such declaration starts its line.
declared=$(sed -nE 's/^(extern +)?CHD_API [^(;]*[^A-Za-z0-9_(;]([A-Za-z_][A-Za-z0-9_]*) *[(;].*/chd::\2/p' "$@" |
  sort -u)
[ -n "$declared" ] || fail "no CHD_API declaration found in $*"

# nm prints "ADDRESS TYPE NAME"; the mangled names hold no spaces. The demangled name up to
# its parameter list is the qualified name.
symbols=$(nm -D --defined-only "$library" | awk '{print $3}' | c++filt)
[ -n "$symbols" ] || fail "$library exports nothing"
exported=$(sed -E 's/\(.*//' <<<"$symbols" | sort -u)

stray=$(comm -13 <(echo "$declared") <(echo "$exported"))
[ -z "$stray" ] || fail "$library exports what no public header declares CHD_API:
$stray"
missing=$(comm -23 <(echo "$declared") <(echo "$exported"))
[ -z "$missing" ] || fail "$library does not export:
$missing"

echo "exports test: $(wc -l <<<"$symbols") symbols, the $(wc -l <<<"$declared") CHD_API names of the headers"

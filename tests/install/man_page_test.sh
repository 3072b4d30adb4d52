#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The man page renders without a single warning from groff (all warnings on) or man, and has
# the sections a reader looks for. Skipped (status 77) where groff is not installed.
#
#   man_page_test.sh PAGE
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: man_page_test.sh PAGE" >&2; exit 2; }
page=$1

fail() {
  echo "man page test: FAILED: $*" >&2
  exit 1
}

command -v groff >/dev/null || { echo "man page test: groff is not installed"; exit 77; }

warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1) || fail "groff failed on $page: $warnings"
[ -z "$warnings" ] || fail "groff warns about $page:
$warnings"

if command -v man >/dev/null; then
  complaints=$(MANWIDTH=80 man -l "$page" 2>&1 >/dev/null) || fail "man -l failed on $page"
  [ -z "$complaints" ] || fail "man -l complains about $page: $complaints"
fi

text=$(groff -man -Tutf8 -P-cbou "$page")
for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" EXAMPLES "SEE ALSO"; do
  grep -qx "$section" <<<"$text" || fail "$page has no $section section"
done
echo "man page test: $page renders without warnings"

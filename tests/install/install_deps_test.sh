#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# scripts/install-deps asks apt-get for exactly the packages that are not installed, and for
# nothing when every one is, through sudo when not run as root, and without debconf questions.
# It runs against a made-up package database: the real dpkg-query reads it (through
# --admindir), while apt-get, sudo and id are stand-ins that log their calls, so that nothing
# is installed on this machine.
#
#   install_deps_test.sh SCRIPT
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: install_deps_test.sh SCRIPT" >&2; exit 2; }
script=$1
command -v dpkg-query >/dev/null || { echo "install-deps test: dpkg-query is not installed"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/chd-install-deps-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
  echo "install-deps test: FAILED: $*" >&2
  exit 1
}

# Every package the script names, as the script itself lists them.
mapfile -t wanted < <(sed -n '/^packages=(/,/^)/p' "$script" | sed '1d;$d' | tr ' ' '\n' | sed '/^$/d')
[ ${#wanted[@]} -gt 5 ] || fail "could not read the package list of $script"

mkdir -p "$work/bin"
real_dpkg_query=$(command -v dpkg-query)
cat >"$work/bin/dpkg-query" <<EOF
#!/bin/sh
exec "$real_dpkg_query" --admindir="$work/dpkg" "\$@"
EOF
cat >"$work/bin/apt-get" <<EOF
#!/bin/sh
echo "apt-get \$*" >>"$work/calls"
echo "frontend \${DEBIAN_FRONTEND:-}" >>"$work/calls"
EOF
# As sudo does by default (env_reset): the command gets none of the caller's environment
# (PATH aside, here, for the stand-ins), only the VAR=VALUE words that come before it.
cat >"$work/bin/sudo" <<EOF
#!/bin/sh
echo "sudo" >>"$work/calls"
exec env -i PATH="\$PATH" "\$@"
EOF
cat >"$work/bin/id" <<EOF
#!/bin/sh
echo 1000
EOF
chmod +x "$work/bin/"*

# Writes the package database: every wanted package installed and wanted, but for the
# given PACKAGE=STATUS pairs ("absent" leaves the package out).
make_database() {
  rm -rf "$work/dpkg"
  mkdir -p "$work/dpkg/updates" "$work/dpkg/info"
  : >"$work/dpkg/available"
  local package status
  for package in "${wanted[@]}"; do
    status="install ok installed"
    for pair in "$@"; do
      [ "${pair%%=*}" = "$package" ] && status=${pair#*=}
    done
    [ "$status" = absent ] && continue
    printf 'Package: %s\nStatus: %s\nMaintainer: Nobody <nobody@example.org>\nArchitecture: all\nVersion: 1\nDescription: made up\n\n' \
      "$package" "$status" >>"$work/dpkg/status"
  done
}

# Per case: the PACKAGE=STATUS pairs (comma-separated), and the packages the script must
# install, in name order ("" for none).
states=(
  ""
  "cmake=hold ok installed"
  "valgrind=absent,sox=deinstall ok config-files"
)
expectations=(
  ""
  ""
  "sox valgrind"
)
for i in "${!states[@]}"; do
  IFS=',' read -r -a pairs <<<"${states[i]}"
  expected=${expectations[i]}
  make_database "${pairs[@]}"
  : >"$work/calls"
  status=0
  PATH=$work/bin:$PATH "$script" >"$work/out" 2>&1 || status=$?
  [ "$status" -eq 0 ] || fail "with ${pairs[*]:-everything installed}: exit status $status: $(cat "$work/out")"
  installed=$(sed -n 's/^apt-get install -y -qq --no-install-recommends //p' "$work/calls" |
    tr ' ' '\n' | sort | xargs)
  if [ -z "$expected" ]; then
    [ ! -s "$work/calls" ] ||
      fail "with ${pairs[*]:-everything installed}: the script ran, with nothing missing: $(cat "$work/calls")"
  else
    [ "$installed" = "$expected" ] ||
      fail "with ${pairs[*]}: apt-get was asked for '$installed', not '$expected'"
    grep -qx sudo "$work/calls" || fail "with ${pairs[*]}: apt-get did not run through sudo"
    ! grep '^frontend' "$work/calls" | grep -qvx 'frontend noninteractive' ||
      fail "with ${pairs[*]}: apt-get did not run with DEBIAN_FRONTEND=noninteractive"
  fi
done
echo "install-deps test: only the missing packages are installed, nothing when none is"

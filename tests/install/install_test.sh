#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Installs the build into a temporary prefix and uses it as another project would:
#  1. the installed tree holds the program, both libraries, the headers, chd.pc, the CMake
#     package and the man page, and the shared library's soname is libchd.so.1;
#  2. consumer.cpp is built with `pkg-config --cflags --libs chd` (shared), and with
#     `pkg-config --static --libs chd` against libchd.a, and through find_package(chd) as
#     chd::chd and chd::chd_static;
#  3. each of them reads a small image made by chd_make_image: it must print the library's
#     version and the image's header and track, give back the sectors the image was made
#     from, and print the library's error text for a missing file;
#  4. the installed chdiso converts the same image.
# The temporary prefix and everything built in it are removed at the end, pass or fail.
#
#   install_test.sh BUILD_DIR LIBDIR CMAKE CXX MAKE_IMAGE VERSION [EXTRA_FLAGS]
# EXTRA_FLAGS (one word list, for example the sanitizer options) go to every compile and link.
set -euo pipefail

[ $# -ge 6 ] || { echo "usage: install_test.sh BUILD_DIR LIBDIR CMAKE CXX MAKE_IMAGE VERSION [FLAGS]" >&2; exit 2; }
build=$1 libdir=$2 cmake=$3 cxx=$4 make_image=$5 version=$6
read -r -a flags <<<"${7:-}"
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/chd-install-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() {
  echo "install test: FAILED: $*" >&2
  exit 1
}

# Runs a step quietly; shows its output only when it fails.
run() {
  local what=$1
  shift
  if ! "$@" >"$work/step.log" 2>&1; then
    cat "$work/step.log" >&2
    fail "$what"
  fi
}

run "cmake --install" "$cmake" --install "$build" --prefix "$prefix"

for file in bin/chdiso "$libdir/libchd.so.$version" "$libdir/libchd.so.1" "$libdir/libchd.so" \
  "$libdir/libchd.a" include/chd/chd.h include/chd/base/error.h include/chd/base/tag.h \
  include/chd/base/export.h "$libdir/pkgconfig/chd.pc" "$libdir/cmake/chd/chdConfig.cmake" \
  "$libdir/cmake/chd/chdConfigVersion.cmake" "$libdir/cmake/chd/chdTargets.cmake" \
  share/man/man1/chdiso.1 share/doc/chdiso/README.md share/doc/chdiso/LICENSE; do
  [ -e "$prefix/$file" ] || fail "$file is not installed"
done
[ "$(readlink "$prefix/$libdir/libchd.so.1")" = "libchd.so.$version" ] ||
  fail "libchd.so.1 does not point to libchd.so.$version"
readelf -d "$prefix/$libdir/libchd.so.$version" | grep 'SONAME.*\[libchd\.so\.1\]' >/dev/null ||
  fail "the soname of libchd.so.$version is not libchd.so.1"

# The image: 20 sectors of text, MODE1_RAW frames, 8 frames (19584 bytes) a hunk, so 3 hunks
# of which the last holds 4 frames and 4 of padding.
sectors=20
seq 1 20000 >"$work/sectors.iso"
truncate -s $((sectors * 2048)) "$work/sectors.iso"
run "chd_make_image" "$make_image" --track-type MODE1_RAW --jobs 1 "$work/sectors.iso" "$work/image.chd"
expected_line="chd $version: version 5, 3 hunks of 19584 bytes, TRACK:1 TYPE:MODE1_RAW"

# Runs a consumer build on the image and on a missing file and checks what it gives back.
check_consumer() {
  local name=$1
  shift
  local out=$work/$name.out
  "$@" "$work/image.chd" "$out" >"$work/$name.stdout" 2>"$work/$name.stderr" ||
    fail "$name exited with $? ($(cat "$work/$name.stderr"))"
  grep -q "^$expected_line " "$work/$name.stdout" ||
    fail "$name printed '$(cat "$work/$name.stdout")', not a line starting '$expected_line'"
  grep -q "FRAMES:$sectors " "$work/$name.stdout" || fail "$name did not print FRAMES:$sectors"
  # All 24 frames of the 3 hunks: the 20 sectors, then the padding frames.
  [ "$(stat -c %s "$out")" -eq $((24 * 2048)) ] || fail "$name wrote $(stat -c %s "$out") bytes"
  cmp -n $((sectors * 2048)) "$work/sectors.iso" "$out" || fail "$name gave back other sectors"
  local status=0
  "$@" "$work/missing.chd" "$work/missing.out" 2>"$work/$name.stderr" || status=$?
  [ "$status" -eq 1 ] || fail "$name on a missing file exited with $status, not 1"
  grep -qx "consumer: $work/missing.chd: file not found" "$work/$name.stderr" ||
    fail "$name on a missing file said '$(cat "$work/$name.stderr")'"
}

needs_libchd() {
  readelf -d "$1" | grep 'NEEDED.*\[libchd\.so\.1\]' >/dev/null
}

compile=("$cxx" -std=c++17 -Wall -Wextra -Wpedantic -Werror "${flags[@]}" "$here/consumer.cpp")

# pkg-config, shared: the program needs libchd.so.1, found through LD_LIBRARY_PATH.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[ "$(pkg-config --modversion chd)" = "$version" ] || fail "pkg-config --modversion chd is not $version"
read -r -a pc_flags <<<"$(pkg-config --cflags --libs chd)"
run "the pkg-config build" "${compile[@]}" -o "$work/pc_shared" "${pc_flags[@]}"
needs_libchd "$work/pc_shared" || fail "the pkg-config build does not need libchd.so.1"
LD_LIBRARY_PATH=$prefix/$libdir check_consumer pc_shared "$work/pc_shared"

# pkg-config --static against libchd.a: the flags must name everything the archive needs.
# Linked wholly static, codec libraries and C library included; the sanitizer runtimes cannot
# be, so with them only libchd.a is taken as an archive.
read -r -a pc_static <<<"$(pkg-config --static --cflags --libs chd)"
if [ ${#flags[@]} -eq 0 ]; then
  pc_static=(-static "${pc_static[@]}")
else
  pc_static=("${pc_static[@]/#-lchd/-l:libchd.a}")
fi
run "the pkg-config --static build" "${compile[@]}" -o "$work/pc_static" "${pc_static[@]}"
needs_libchd "$work/pc_static" && fail "the pkg-config --static build needs libchd.so.1"
check_consumer pc_static "$work/pc_static"

# find_package(chd CONFIG): chd::chd and chd::chd_static, from the temporary prefix only.
run "configuring the find_package project" "$cmake" -S "$here/consumer" -B "$work/cmake-build" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="${flags[*]} -Wall -Wextra -Werror" \
  -DCMAKE_EXE_LINKER_FLAGS="${flags[*]}"
grep -qx "chd_DIR:PATH=$prefix/$libdir/cmake/chd" "$work/cmake-build/CMakeCache.txt" ||
  fail "find_package(chd) did not take the package from the temporary prefix"
run "building the find_package project" "$cmake" --build "$work/cmake-build"
needs_libchd "$work/cmake-build/consumer_shared" || fail "chd::chd does not link libchd.so.1"
needs_libchd "$work/cmake-build/consumer_static" && fail "chd::chd_static links libchd.so.1"
check_consumer cmake_shared "$work/cmake-build/consumer_shared"
check_consumer cmake_static "$work/cmake-build/consumer_static"

# The installed converter.
status=0
"$prefix/bin/chdiso" "$work/image.chd" "$work/chdiso.iso" || status=$?
[ "$status" -eq 0 ] || fail "the installed chdiso exited with $status"
cmp "$work/sectors.iso" "$work/chdiso.iso" || fail "the installed chdiso gave back other sectors"

echo "install test: the installed tree is complete; pkg-config (shared and static) and"
echo "find_package (chd::chd, chd::chd_static) builds read the image; chdiso converts it"

#!/usr/bin/env bash
# What a user gets from an install and from the Debian packages:
#  - the shared library exports only the public calls;
#  - a C program builds and runs against it with CMake and with pkg-config,
#    shared and static, and the CMake package leaves nothing but its targets
#    in the caller's scope;
#  - the installed probe runs from wherever its prefix is, without
#    LD_LIBRARY_PATH;
#  - the man pages are installed and lint clean;
#  - cpack -G DEB gives the three packages with computed dependencies, the
#    library in the multiarch directory, and no lintian error; the examples
#    build against the tree extracted from them.
set -euo pipefail
build_dir=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "packaging: $*" >&2; exit 1; }
# Every program a step below needs, before any step: one that is missing
# would otherwise read as an empty answer, and some checks would pass on it.
# shellcheck source=tests/support/tools.sh
source "$source_dir/tests/support/tools.sh"
for tool in cmake cpack ninja cc c++ pkg-config readelf nm dpkg dpkg-deb dpkg-architecture dpkg-shlibdeps \
  mandoc groff lintian; do
  require_tool "$tool"
done

version_part() { sed -n "s/^#define NOSTR_WS_VERSION_$1 \([0-9]*\)$/\1/p" "$source_dir/nostr_websocket/nostr_websocket_tls.h"; }
version="$(version_part MAJOR).$(version_part MINOR).$(version_part PATCH)"
soversion=${version%.*}
[ "${version%%.*}" = 0 ] || soversion=${version%%.*}
expected_output="Success
$version $version"

# The library directory under the prefix (lib/<multiarch> on Debian).
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
[ "$libdir" = "lib/$multiarch" ] || fail "library directory $libdir, not lib/$multiarch"

# --- cmake --install into a scratch prefix
cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
lib="$work/prefix/$libdir/libnostr_ws.so.$version"
[ -f "$lib" ] || fail "no $lib"
[ "$(readlink "$work/prefix/$libdir/libnostr_ws.so.$soversion")" = "libnostr_ws.so.$version" ] || fail "SONAME link"
[[ $(readelf -d "$lib") == *"SONAME"*"[libnostr_ws.so.$soversion]"* ]] || fail "SONAME is not libnostr_ws.so.$soversion"

"$source_dir/tests/packaging/exported_symbols.sh" "$lib" "$source_dir/nostr_websocket/nostr_websocket_tls.h"

# A program that must not need libnostr_ws.so at run time.
not_needing_shared() {
  [[ $(readelf -d "$1") != *"[libnostr_ws.so"* ]] || fail "$1 needs the shared library"
}

# --- CMake, shared and static (a C-only project: the C++ runtime must come along)
for kind in shared static; do
  cmake -S "$source_dir/tests/packaging" -B "$work/cmake-$kind" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
    -DEXPECTED_VERSION="$version" -DCONSUMER_STATIC=$([ $kind = static ] && echo ON || echo OFF) >/dev/null
  cmake --build "$work/cmake-$kind" >/dev/null
  [ "$(LD_LIBRARY_PATH="$work/prefix/$libdir" "$work/cmake-$kind/consumer")" = "$expected_output" ] \
    || fail "CMake $kind consumer output"
done
not_needing_shared "$work/cmake-static/consumer"

# --- pkg-config, shared and static
export PKG_CONFIG_PATH="$work/prefix/$libdir/pkgconfig"
[ "$(pkg-config --modversion nostr_ws)" = "$version" ] || fail "pkg-config version"
cflags=(-std=c11 -Wall -Wextra -Wpedantic -Werror)
# shellcheck disable=SC2046  # pkg-config output is meant to be split
cc "${cflags[@]}" "$source_dir/tests/packaging/consumer.c" -o "$work/pc-shared" $(pkg-config --cflags --libs nostr_ws)
# shellcheck disable=SC2046
cc "${cflags[@]}" "$source_dir/tests/packaging/consumer.c" -o "$work/pc-static" \
  $(pkg-config --static --cflags --libs nostr_ws_static)
[ "$(LD_LIBRARY_PATH="$work/prefix/$libdir" "$work/pc-shared")" = "$expected_output" ] || fail "pkg-config shared"
# The C++ layer's header is installed: the C++ example builds against the prefix alone.
# shellcheck disable=SC2046
c++ -std=c++20 -Wall -Wextra -Werror "$source_dir/examples/live_feed.cpp" -o "$work/live_feed" \
  $(pkg-config --cflags --libs nostr_ws)
if LD_LIBRARY_PATH="$work/prefix/$libdir" "$work/live_feed" ftp://nowhere/ 2>"$work/live_feed.err"; then
  fail "live_feed succeeded without a connection"
fi
grep -qx "could not connect to ftp://nowhere/" "$work/live_feed.err" || fail "live_feed: $(cat "$work/live_feed.err")"
[ "$("$work/pc-static")" = "$expected_output" ] || fail "pkg-config static"
not_needing_shared "$work/pc-static"

# --- the installed probe runs from its prefix, and from the prefix moved
probe_runs() {
  local status=0
  env -u LD_LIBRARY_PATH "$1" >/dev/null 2>"$work/probe.err" || status=$?
  [ $status -eq 1 ] && grep -q '^Usage: ' "$work/probe.err" || fail "$1 exits $status: $(cat "$work/probe.err")"
}
probe_runs "$work/prefix/bin/test_ws_raw"
mv "$work/prefix" "$work/moved"
probe_runs "$work/moved/bin/test_ws_raw"

# --- man pages
for page in man1/test_ws_raw.1 man3/nostr_ws.3 man3/nostr_ws_cpp.3; do
  f="$work/moved/share/man/$page.gz"
  [ -f "$f" ] || fail "no $page.gz installed"
  # Named as installed: mandoc reads the section from the name after its
  # last dot, which would otherwise be the temporary directory's.
  unpacked="$work/${page#*/}"
  zcat "$f" >"$unpacked"
  lint=$(mandoc -T lint "$unpacked" 2>&1 || true)
  [ -z "$lint" ] || fail "mandoc: $lint"
  lint=$(groff -ww -z -man "$unpacked" 2>&1 || true)
  [ -z "$lint" ] || fail "groff: $lint"
done

# --- Debian packages
# Under a group-writable umask, as many users build: the packages' modes must
# not follow it.
(cd "$work" && umask 002 && cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/deb" >/dev/null)
runtime_deb="$work/deb/libnostr-ws${soversion}_${version}_$(dpkg --print-architecture).deb"
dev_deb="$work/deb/libnostr-ws-dev_${version}_$(dpkg --print-architecture).deb"
probe_deb="$work/deb/nostr-ws-probe_${version}_$(dpkg --print-architecture).deb"
for deb in "$runtime_deb" "$dev_deb" "$probe_deb"; do
  [ -f "$deb" ] || fail "no $(basename "$deb") among: $(ls "$work/deb")"
  dpkg-deb -x "$deb" "$work/root"
done
depends=$(dpkg-deb -f "$runtime_deb" Depends)
for dep in libc6 libssl3 libcjson1 libstdc++6; do
  [[ $depends == *"$dep"* ]] || fail "runtime package Depends lacks $dep: $depends"
done
[[ $(dpkg-deb -f "$probe_deb" Depends) == *"libnostr-ws${soversion} (= $version)"* ]] || fail "probe Depends"
[[ $(dpkg-deb -f "$dev_deb" Depends) == *"libnostr-ws${soversion} (= $version)"* ]] || fail "dev Depends"
# Listings are read whole first: grep -q on a pipe would end the writer early.
has_file() { [[ $(dpkg-deb -c "$1") == *"./$2"* ]] || fail "no $2 in $(basename "$1")"; }
has_file "$runtime_deb" usr/share/doc/nostr_ws/LICENSE
has_file "$runtime_deb" "usr/$libdir/libnostr_ws.so.$version"
for f in usr/share/man/man3/nostr_ws.3.gz usr/share/man/man3/nostr_ws_cpp.3.gz \
  usr/include/nostr_websocket/nostr_ws.hpp "usr/$libdir/pkgconfig/nostr_ws.pc"; do
  has_file "$dev_deb" "$f"
done
has_file "$probe_deb" usr/share/man/man1/test_ws_raw.1.gz
for deb in "$runtime_deb" "$dev_deb" "$probe_deb"; do
  name=$(dpkg-deb -f "$deb" Package)
  has_file "$deb" "usr/share/doc/$name/copyright"
  has_file "$deb" "usr/share/doc/$name/changelog.gz"
done
# Each package has its own synopsis (the description's first line), and the
# -dev package's names both manual pages it carries.
synopses=$(for deb in "$runtime_deb" "$dev_deb" "$probe_deb"; do dpkg-deb -f "$deb" Description | head -n 1; done)
[ "$(sort -u <<<"$synopses" | wc -l)" = 3 ] || fail "the packages share a synopsis:
$synopses"
dev_description=$(dpkg-deb -f "$dev_deb" Description)
for page in 'nostr_ws(3)' 'nostr_ws_cpp(3)'; do
  [[ $dev_description == *"$page"* ]] || fail "the dev package's description does not name $page: $dev_description"
done
# The -dev package brings what its pkg-config file and CMake package require.
dev_depends=$(dpkg-deb -f "$dev_deb" Depends)
for dep in libcjson-dev libssl-dev zlib1g-dev; do
  [[ $dev_depends == *"$dep"* ]] || fail "dev package Depends lacks $dep: $dev_depends"
done
# lintian: no error, no warning but the one kept, maintscript-calls-ldconfig
# (CPack's, see cmake/packaging.cmake), and no file or directory with other
# modes than Debian's. lintian exits non-zero on an error tag and when it
# cannot run at all.
lintian_status=0
lintian_out=$(lintian --allow-root "$runtime_deb" "$dev_deb" "$probe_deb" 2>&1) || lintian_status=$?
if [ $lintian_status -ne 0 ] || grep -qE '^E: |-perm ' <<<"$lintian_out" ||
  grep -E '^W: ' <<<"$lintian_out" | grep -qv ': maintscript-calls-ldconfig '; then
  fail "lintian (exit status $lintian_status):
$lintian_out"
fi
probe_runs "$work/root/usr/bin/test_ws_raw"

# The examples, as a user builds them against the packages: CMake and pkg-config.
cmake -S "$source_dir/examples" -B "$work/examples" -G Ninja -DCMAKE_PREFIX_PATH="$work/root/usr" \
  -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >/dev/null
cmake --build "$work/examples" >/dev/null
export PKG_CONFIG_PATH="$work/root/usr/$libdir/pkgconfig"
for src in "$source_dir"/examples/*.c; do
  # shellcheck disable=SC2046
  cc "${cflags[@]}" "$src" -o "$work/examples/pc-$(basename "$src" .c)" $(pkg-config --cflags --libs nostr_ws)
done
# shellcheck disable=SC2046
c++ -std=c++20 -Wall -Wextra -Werror "$source_dir/examples/live_feed.cpp" -o "$work/examples/pc-live_feed" \
  $(pkg-config --cflags --libs nostr_ws)
for program in fetch_latest publish_event follow_live live_feed; do
  [ -x "$work/examples/$program" ] && [ -x "$work/examples/pc-$program" ] || fail "example $program not built"
done
echo "packaging ok"

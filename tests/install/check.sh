#!/usr/bin/env bash
# Installs the C library from a build tree into a scratch prefix and builds
# the example C client against it the ways users do: pkg-config (with an
# rpath, and with LD_LIBRARY_PATH), CMake's find_package, and the source
# tree taken into another CMake project.  Runs every one against a real
# quib-headless, and checks the header's version against the package's.
#   tests/install/check.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
editor_pid=
cleanup() {
	[ -n "$editor_pid" ] && kill "$editor_pid" 2>/dev/null && wait "$editor_pid" 2>/dev/null
	rm -rf "$work"
}
trap cleanup EXIT
fail() {
	echo "install check: $*" >&2
	exit 1
}

cmake --install "$build" --prefix "$work/prefix" >/dev/null
libdir=$(ls -d "$work"/prefix/lib*/ | head -n 1)

# The shared library exports what the header declares for clients beyond
# the example's calls.
exported=$(nm -D --defined-only "$libdir"/libmsg.so)
for symbol in rpc_failure rpc_setinterruptwith rpc_settimeout rpc_length client_connectwith \
	client_connect_failure client_connect_reason client_connect_start client_connect_finish \
	client_connect_free; do
	grep -qw "$symbol" <<<"$exported" || { echo "libmsg.so does not export $symbol" >&2; exit 1; }
done

PKG_CONFIG_PATH="$libdir/pkgconfig" cc -std=c99 -Wall -Werror -o "$work/c_client_pc" \
	"$root/examples/c_client.c" $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs libmsg)
pc() { PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config "$@"; }
client=$root/examples/c_client.c
# pkg-config names no run-time path: a prefix the loader does not search
# needs the client's own rpath (libmsg/README.md), or LD_LIBRARY_PATH, which
# only c_client_pc gets.
cc -std=c99 -Wall -Werror -o "$work/c_client_rpath" "$client" $(pc --cflags --libs libmsg) \
	-Wl,-rpath,"$(pc --variable=libdir libmsg)"

# The header's version macros are the project's version, as pkg-config gives it.
cat >"$work/version.c" <<'C'
#include <libmsg.h>
#include <stdio.h>
int main(void) {
	printf("%d.%d.%d\n", LIBMSG_VERSION_MAJOR, LIBMSG_VERSION_MINOR, LIBMSG_VERSION_PATCH);
	return 0;
}
C
cc -std=c99 -Wall -Werror -o "$work/version" "$work/version.c" $(pc --cflags libmsg)
project_version=$(sed -n 's/^project(quib VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
header_version=$("$work/version")
[ "$header_version" = "$project_version" ] && [ "$(pc --modversion libmsg)" = "$project_version" ] ||
	fail "versions differ: header $header_version, pkg-config $(pc --modversion libmsg), project $project_version"

cmake -S "$root/tests/install/cmake-client" -B "$work/cmake-client" \
	-DCMAKE_PREFIX_PATH="$work/prefix" -DCLIENT_SOURCE="$root/examples/c_client.c" >/dev/null
cmake --build "$work/cmake-client" >/dev/null

# Inside another project the tests stay out unless asked for, and the
# library builds alone.
cmake -S "$root/tests/install/subproject" -B "$work/subproject" \
	-DQUIB_SOURCE="$root" -DCLIENT_SOURCE="$client" >/dev/null
grep -qx 'QUIB_BUILD_TESTS:BOOL=OFF' "$work/subproject/CMakeCache.txt" ||
	fail "a project that includes this one builds its tests by default"
cmake --build "$work/subproject" --target c_client >/dev/null

export QUIBFIFO="$work/fifo"
"$work/prefix/bin/quib-headless" >"$work/out" &
editor_pid=$!
for _ in $(seq 100); do
	grep -qx "QUIBFIFO=$QUIBFIFO" "$work/out" && break
	sleep 0.1
done
grep -qx "QUIBFIFO=$QUIBFIFO" "$work/out" || fail "quib-headless did not start"

# Only the client built with LD_LIBRARY_PATH in mind gets it; CMake
# records the library's directory in the clients it builds.
LD_LIBRARY_PATH="$libdir" timeout 20 "$work/c_client_pc"
for c in "$work/c_client_rpath" "$work/cmake-client/c_client" "$work/subproject/c_client"; do
	env -u LD_LIBRARY_PATH timeout 20 "$c"
done
# quibctl is installed beside the editor and talks to it.
w=$(timeout 20 "$work/prefix/bin/quibctl" new installed)
[ "$(timeout 20 "$work/prefix/bin/quibctl" name "$w")" = installed ]
echo "install check: libmsg $header_version; C clients built 4 ways against it made every request"

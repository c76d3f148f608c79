#!/usr/bin/env bash
# Installs the C library from a build tree into a scratch prefix, builds the
# example C client against it twice (pkg-config, and CMake's find_package),
# and runs both against a real quib-headless.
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
cmake -S "$root/tests/install/cmake-client" -B "$work/cmake-client" \
	-DCMAKE_PREFIX_PATH="$work/prefix" -DCLIENT_SOURCE="$root/examples/c_client.c" >/dev/null
cmake --build "$work/cmake-client" >/dev/null

export QUIBFIFO="$work/fifo"
"$work/prefix/bin/quib-headless" >"$work/out" &
editor_pid=$!
for _ in $(seq 100); do
	grep -qx "QUIBFIFO=$QUIBFIFO" "$work/out" && break
	sleep 0.1
done
grep -qx "QUIBFIFO=$QUIBFIFO" "$work/out" || { echo "quib-headless did not start" >&2; exit 1; }

for client in "$work/c_client_pc" "$work/cmake-client/c_client"; do
	LD_LIBRARY_PATH="$libdir" timeout 20 "$client"
done
# quibctl is installed beside the editor and talks to it.
w=$(timeout 20 "$work/prefix/bin/quibctl" new installed)
[ "$(timeout 20 "$work/prefix/bin/quibctl" name "$w")" = installed ]
echo "install check: C clients built against the installed library made every request"

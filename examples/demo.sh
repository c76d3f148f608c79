#!/usr/bin/env bash
# The quick-start demo (make demo).  Builds the module quib and the programs
# into .venv at the top of the repository, starts quib-headless as anyone
# would (it makes its FIFO in a private directory and prints QUIBFIFO=PATH),
# runs examples/tour.py against it with that line exported, and stops the
# editor again.  A second run reuses .venv and its CMake build
# and reinstalls only when a source has changed.
#
# Environment: PYTHON, the interpreter that makes the venv (python3).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
venv=$root/.venv
python=${PYTHON:-python3}

workdir=$(mktemp -d "${TMPDIR:-/tmp}/quib-demo.XXXXXX")
editor_pid=
cleanup() {
	if [ -n "$editor_pid" ]; then
		kill -TERM "$editor_pid" 2>/dev/null || true
		wait "$editor_pid" 2>/dev/null || true
	fi
	rm -rf "$workdir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

say() { printf 'demo: %s\n' "$*"; }

# --- 1. the virtual environment, with quib installed from this tree
if [ ! -x "$venv/bin/python" ]; then
	say "creating $venv"
	"$python" -m venv "$venv"
fi

# A digest of everything that goes into the wheel decides whether to build.
digest() {
	(cd "$root" && find pyproject.toml CMakeLists.txt libmsg headless converter probes tools/python \
		-type f ! -name '*.pyc' 2>/dev/null | LC_ALL=C sort | xargs sha256sum | sha256sum | cut -d' ' -f1)
}
stamp=$venv/.quib-demo-stamp
sources=$(digest)
if [ "$(cat "$stamp" 2>/dev/null)" != "$sources" ] || [ ! -x "$venv/bin/quib-headless" ] \
	|| ! "$venv/bin/python" -c 'import quib' 2>/dev/null; then
	say "building quib and quib-headless into $venv (pip install .)"
	"$venv/bin/python" -m pip install --quiet --disable-pip-version-check \
		--config-settings=build-dir="$venv/quib-build" "$root"
	echo "$sources" >"$stamp"
else
	say "quib is up to date in $venv"
fi

# --- 2. an editor of our own: with neither QUIBFIFO nor DISPLAY set, it
# makes its FIFO in a private directory under TMPDIR (here, our own)
env -u QUIBFIFO -u DISPLAY TMPDIR="$workdir" "$venv/bin/quib-headless" \
	>"$workdir/editor.out" 2>"$workdir/editor.err" &
editor_pid=$!
announced=
for _ in $(seq 100); do
	announced=$(grep -m1 '^QUIBFIFO=' "$workdir/editor.out" || true)
	[ -n "$announced" ] && break
	if ! kill -0 "$editor_pid" 2>/dev/null; then
		break
	fi
	sleep 0.1
done
if [ -z "$announced" ]; then
	say "quib-headless did not start:"
	cat "$workdir/editor.err" >&2
	exit 1
fi
export "$announced"
say "quib-headless (pid $editor_pid) printed $announced, which we export"
echo

# --- 3. the tour
"$venv/bin/python" "$root/examples/tour.py"

# --- 4. stop the editor; the trap removes the directory
echo
kill -TERM "$editor_pid"
status=0
wait "$editor_pid" || status=$?
editor_pid=
if [ -s "$workdir/editor.err" ]; then
	say "the editor said:"
	sed 's/^/  /' "$workdir/editor.err"
fi
say "quib-headless stopped (exit status $status)"

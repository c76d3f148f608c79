#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (library and editor
# instrumented too) and runs each for a while on a scratch copy of its
# corpus.  Any report fails the run; the input that caused it is kept in
# build-fuzz/artifacts/, to be added to fuzz/corpus/<target>/.
#   fuzz/run.sh [SECONDS_PER_TARGET] [TARGET...]     (default: 30 s, every target)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(cut msg handle editor protocol)
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

CC=clang CXX=clang++ cmake -S . -B build-fuzz "${generator[@]}" -DQUIB_FUZZ=ON -DQUIB_SANITIZE=ON \
	-DQUIB_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$(nproc 2>/dev/null || echo 2)" --target "${targets[@]/%/_fuzz}"

top=$PWD
mkdir -p build-fuzz/artifacts
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pids=()
for t in "${targets[@]}"; do
	mkdir -p "$work/$t"
	corpus=$t
	[ "$t" = protocol ] && corpus=handle # fed what the handle target is
	cp fuzz/corpus/"$corpus"/* "$work/$t/"
	# Absolute paths throughout: a target may change its working directory.
	"$top/build-fuzz/fuzz/${t}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
		-artifact_prefix="$top/build-fuzz/artifacts/$t-" "$work/$t" >"$work/$t.log" 2>&1 &
	pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
	t=${targets[$i]}
	if wait "${pids[$i]}"; then
		echo "$t: $(grep -E '^#[0-9]+.*DONE' "$work/$t.log" | tail -1)"
	else
		echo "$t: FAILED"; tail -40 "$work/$t.log"; failed=1
	fi
done
exit $failed

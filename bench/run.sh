#!/usr/bin/env bash
# Builds the benchmarks (Release, in build-bench/) and runs them all: the
# micro-benchmarks first, then bench/table.py, which measures every path
# against its floor and prints one table. Each report is kept in
# build-bench/bench-results/ (the table in table.txt).
#
#     bash bench/run.sh [--quick]
#
# --quick runs smaller inputs and fewer rounds: a check that everything
# still runs, not a measurement to quote.  QUIB_BENCH_CPUS (a taskset list
# such as 8-11) pins every benchmark and all it starts to those cores.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"
results="$build/bench-results"

quick=0
case "${1:-}" in
  --quick) quick=1 ;;
  "") ;;
  *) echo "usage: bash bench/run.sh [--quick]" >&2; exit 2 ;;
esac

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
# A directory configured before keeps its generator.
[ -f "$build/CMakeCache.txt" ] && generator=()
# The tests are left out: only what the benchmarks run is built.
cmake -S "$root" -B "$build" "${generator[@]}" -DQUIB_BUILD_BENCH=ON -DQUIB_BUILD_TESTS=OFF \
  -DQUIB_BUILD_PYTHON=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --parallel "${QUIB_BENCH_JOBS:-6}"

mkdir -p "$results"
bin="$build/bench"

if [ "$quick" = 1 ]; then
  lineblob_args=(--mb 10 --rounds 3)
  headless_args=(--rounds 3)
  gbench_args=(--benchmark_min_time=0.01)
  table_args=(--quick)
else
  lineblob_args=(--mb 100 --rounds 7)
  headless_args=(--rounds 9)
  gbench_args=()
  table_args=()
fi

# On a shared machine, cores of one's own keep other work off the clock.
pin=()
if [ -n "${QUIB_BENCH_CPUS:-}" ]; then
  pin=(taskset -c "$QUIB_BENCH_CPUS")
fi

status=0
run() {
  local name="$1"; shift
  if [ ! -x "$bin/$name" ]; then
    echo "== $name: not built here, skipped" | tee "$results/$name.txt"
    return
  fi
  echo "== $name"
  if ! "${pin[@]}" "$bin/$name" "$@" >"$results/$name.txt" 2>&1; then
    echo "   failed; see $results/$name.txt" >&2
    status=1
  fi
}

run bench_lineblob "${lineblob_args[@]}"
run bench_encoder "${gbench_args[@]}"
run bench_cutmessages "${gbench_args[@]}"
run bench_utf16 "${gbench_args[@]}"
run bench_headless "${headless_args[@]}"
run bench_quibctl "${headless_args[@]}"

echo
echo "Ratios of median times, measured side by side (1.00 = as fast as the baseline):"
for name in bench_lineblob bench_encoder bench_cutmessages bench_utf16 bench_headless bench_quibctl; do
  sed -n 's/^ratio: /  /p' "$results/$name.txt"
done

echo
echo "== every path against its floor (bench/table.py)"
if ! "${pin[@]}" python3 "$root/bench/table.py" --build "$build" --output "$results/table.txt" \
  "${table_args[@]}"; then
  echo "   bench/table.py failed" >&2
  status=1
fi
[ "$quick" = 1 ] && echo "(--quick: small inputs, few rounds)"
exit "$status"

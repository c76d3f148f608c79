#!/usr/bin/env bash
# Every test of the project, in the order that fails fastest:
#   1. the C++ suites (GoogleTest and ctest) in a plain build,
#   2. the installed C library used by a C client against quib-headless,
#   3. the Python module's suite and quibctl's (pytest) on what `pip install .` builds,
#      then the module's stub against the run time (stubtest) and mypy --strict,
#   4. the C++ suites again with AddressSanitizer and UBSan,
#   5. a short run of each fuzz target, where clang and libFuzzer are installed,
#   6. every benchmark once on small inputs (a smoke pass, not a measurement).
#
# Each step's whole output goes into build/test-logs/.  A step that passes
# prints one line (what ran, how long it took) and the reason for each kind
# of skipped test; the run ends with the total.  A step that fails prints
# its whole log and ends the run.
#
# Environment: QUIB_JOBS, parallel jobs (default: one per core);
# QUIB_FUZZ_SECONDS, seconds per fuzz target (default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${QUIB_JOBS:-$(nproc 2>/dev/null || echo 2)}
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
venv=$root/build/venv-test
logs=$root/build/test-logs
rm -rf "$logs"
mkdir -p "$logs"
tally=$logs/tally
: >"$tally"
steps=0
began=$SECONDS

duration() {
	if (($1 >= 60)); then
		printf '%dm%02ds' $(($1 / 60)) $(($1 % 60))
	else
		printf '%ds' "$1"
	fi
}

# step TITLE RUN SUMMARY: runs the function RUN with all its output in a log
# of its own.  On success prints TITLE, the time and the first line SUMMARY
# gives for the log, then SUMMARY's further lines indented; on failure the
# whole log, and the run ends.
step() {
	local title=$1 run=$2 summary=$3
	steps=$((steps + 1))
	local log=$logs/$steps-$run.log start=$SECONDS status=0
	set +e
	(
		set -euo pipefail
		"$run"
	) >"$log" 2>&1
	status=$?
	set -e
	local took
	took=$(duration $((SECONDS - start)))
	if [ "$status" -ne 0 ]; then
		printf 'FAILED  %s (exit status %d after %s); its whole output:\n\n' "$title" "$status" "$took"
		cat "$log"
		printf '\nFAILED  %s: the output above is in %s\n' "$title" "${log#"$root"/}"
		exit 1
	fi
	local lines
	if ! lines=$("$summary" "$log" 2>&1); then
		printf 'FAILED  %s: its summary failed:\n%s\n\nthe step'\''s output:\n' "$title" "$lines"
		cat "$log"
		exit 1
	fi
	printf 'ok      %-44s %7s  %s\n' "$title" "$took" "$(head -n 1 <<<"$lines")"
	tail -n +2 <<<"$lines" | sed 's/^/        /'
}

skip_step() {
	printf 'skipped %-44s          %s\n' "$1" "$2"
}

junit() { python3 "$root/tests/junit_summary.py" --tally "$tally" "$@"; }

cxx_plain() {
	cmake -S . -B build "${generator[@]}" -DQUIB_BUILD_TESTS=ON -DQUIB_WERROR=ON
	cmake --build build -j "$jobs"
	ctest --test-dir build --output-on-failure -j "$jobs" --timeout 120 --output-junit "$logs/ctest-plain.xml"
}
cxx_plain_summary() { junit "$logs/ctest-plain.xml"; }

installed_library() { tests/install/check.sh build; }
installed_library_summary() { tail -n 1 "$1" | sed 's/^install check: //'; }

python_install() {
	python3 -m venv build/venv-test
	"$venv/bin/python" -m pip install -q --upgrade pip
	"$venv/bin/python" -m pip install -q . pytest mypy
}
python_install_summary() {
	"$venv/bin/python" -c 'import quib; print("quib", quib.__version__, "into build/venv-test")'
}

pytest_in() {
	local dir=$1 report=$2
	shift 2
	(cd "$dir" && PATH="$venv/bin:$PATH" "$venv/bin/python" -m pytest -q -rs --junitxml="$report" "$@")
}
python_tests() { pytest_in tests/python "$logs/pytest-python.xml"; }
python_tests_summary() { junit "$logs/pytest-python.xml"; }
# quibctl from the same install; its own directory, for its own conftest.
quibctl_tests() { pytest_in tests/quibctl "$logs/pytest-quibctl.xml" -p no:cacheprovider .; }
quibctl_tests_summary() { junit "$logs/pytest-quibctl.xml"; }

typing() {
	(cd build && "$venv/bin/python" -m mypy.stubtest quib)
	"$venv/bin/python" -m mypy --strict --cache-dir build/mypy-cache examples/*.py tools/python/quib_pytest.py
}
typing_summary() {
	printf 'stubtest: %s; mypy --strict: %s\n' \
		"$(grep -m1 '^Success' "$1" | sed 's/^Success: //')" "$(grep '^Success' "$1" | tail -n 1 | sed 's/^Success: //')"
}

cxx_asan() {
	cmake -S . -B build-asan "${generator[@]}" -DQUIB_BUILD_TESTS=ON -DQUIB_WERROR=ON -DQUIB_SANITIZE=ON \
		-DCMAKE_BUILD_TYPE=Debug
	cmake --build build-asan -j "$jobs"
	ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 300 --output-junit "$logs/ctest-asan.xml"
}
cxx_asan_summary() { junit "$logs/ctest-asan.xml"; }

fuzz_seconds=${QUIB_FUZZ_SECONDS:-20}
fuzzing() { fuzz/run.sh "$fuzz_seconds"; }
# fuzz/run.sh ends with one line per target: "NAME: #RUNS DONE ...".
fuzzing_summary() {
	local targets
	targets=$(sed -nE 's/^([a-z]+): #([0-9]+)[[:space:]]+DONE.*/\1 \2 runs/p' "$1" | paste -sd, - | sed 's/,/, /g')
	[ -n "$targets" ] || { echo "no target reported its runs"; return 1; }
	echo "no report from any target: $targets"
}
have_libfuzzer() {
	command -v clang++ >/dev/null &&
		echo 'extern "C" int LLVMFuzzerTestOneInput(const char *, long) { return 0; }' |
		clang++ -x c++ -fsanitize=fuzzer,address -o /dev/null - 2>/dev/null
}

cmake_at_least() {
	local have
	have=$(cmake --version | sed -n '1s/^cmake version \([0-9.]*\).*/\1/p')
	[ "$(printf '%s\n' "$1" "$have" | sort -V | head -n 1)" = "$1" ]
}

# Every benchmark once, on small inputs, so that none of them rots; the
# figures of this pass mean nothing, so none is shown here.  They build the
# module, which needs CMake 3.26: an older system CMake (Debian 12 has 3.25)
# makes way for one from PyPI in the test venv.
benchmarks() {
	if ! cmake_at_least 3.26; then
		"$venv/bin/python" -m pip install -q 'cmake>=3.26'
		export PATH="$venv/bin:$PATH"
		echo "cmake: $(cmake --version | head -n 1) from PyPI, the system's being older than 3.26"
	fi
	QUIB_BENCH_JOBS="$jobs" bash bench/run.sh --quick
}
benchmarks_summary() {
	local ran rows
	ran=$(grep -E '^== bench_[a-z_]+$' "$1" | sed 's/^== //' | paste -sd' ' -)
	rows=$(grep -cE '^  [^ ]' "$root/build-bench/bench-results/table.txt" || true)
	echo "ran ${ran:-no micro-benchmark} and the table's $rows rows"
	grep '^cmake: ' "$1" || true
	grep -E '^== .*not built here' "$1" | sed -E 's/^== ([a-z_]+): not built here, skipped/skipped \1: not built here (Google Benchmark not installed)/' || true
}

step "C++ tests, plain build" cxx_plain cxx_plain_summary
step "installed C library and a C client" installed_library installed_library_summary
step "Python module built and installed" python_install python_install_summary
step "Python module tests (pytest)" python_tests python_tests_summary
step "quibctl tests (pytest)" quibctl_tests quibctl_tests_summary
step "Python stub and examples" typing typing_summary
step "C++ tests, AddressSanitizer and UBSan" cxx_asan cxx_asan_summary
if have_libfuzzer; then
	step "fuzzing, $fuzz_seconds s per target" fuzzing fuzzing_summary
else
	skip_step "fuzzing" "needs clang with libFuzzer (Debian: clang libclang-rt-14-dev)"
fi
step "benchmarks, smoke pass" benchmarks benchmarks_summary

read -r passed failed skipped < <(awk '{p += $1; f += $2; s += $3} END {print p + 0, f + 0, s + 0}' "$tally")
printf '\nall tests passed in %s; every step'\''s output is in build/test-logs/\n' "$(duration $((SECONDS - began)))"
echo "total: $passed passed, $failed failed, $skipped skipped"

#!/usr/bin/env bash
# Every test of the project, in the order that fails fastest:
#   1. the C++ suites (GoogleTest and ctest) in a plain build,
#   2. the installed C library used by a C client against quib-headless,
#   3. the Python module's suite and quibctl's (pytest) on what `pip install .` builds,
#      then the module's stub against the run time (stubtest) and mypy --strict,
#   4. the C++ suites again with AddressSanitizer and UBSan,
#   5. a short run of each fuzz target, where clang and libFuzzer are installed,
#   6. every benchmark once on small inputs (a smoke pass, not a measurement).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

step() { printf '\n=== %s\n' "$*"; }

step "C++ tests, plain build"
cmake -S . -B build "${generator[@]}" -DQUIB_BUILD_TESTS=ON -DQUIB_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 120

step "installed C library and a C client"
tests/install/check.sh build

step "Python module"
python3 -m venv build/venv-test
build/venv-test/bin/python -m pip install -q --upgrade pip
build/venv-test/bin/python -m pip install -q . pytest mypy
venv=$PWD/build/venv-test
(cd tests/python && PATH="$venv/bin:$PATH" "$venv/bin/python" -m pytest -q)
# quibctl from the same install; its own directory, for its own conftest.
(cd tests/quibctl && PATH="$venv/bin:$PATH" "$venv/bin/python" -m pytest -q -p no:cacheprovider .)

step "Python stub and examples (stubtest, mypy --strict)"
(cd build && "$venv/bin/python" -m mypy.stubtest quib)
"$venv/bin/python" -m mypy --strict --cache-dir build/mypy-cache examples/*.py tools/python/quib_pytest.py

step "C++ tests, AddressSanitizer and UBSan"
cmake -S . -B build-asan "${generator[@]}" -DQUIB_BUILD_TESTS=ON -DQUIB_WERROR=ON -DQUIB_SANITIZE=ON \
	-DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 300

# Fuzz each target briefly where clang's libFuzzer is at hand.
if command -v clang++ >/dev/null &&
	echo 'extern "C" int LLVMFuzzerTestOneInput(const char *, long) { return 0; }' |
		clang++ -x c++ -fsanitize=fuzzer,address -o /dev/null - 2>/dev/null; then
	step "fuzzing, ${QUIB_FUZZ_SECONDS:-20} s per target"
	fuzz/run.sh "${QUIB_FUZZ_SECONDS:-20}"
fi

# Every benchmark once, on small inputs, so that none of them rots; the
# figures of this pass mean nothing.
step "benchmarks, smoke pass"
QUIB_BENCH_JOBS="$jobs" bash bench/run.sh --quick

step "all tests passed"

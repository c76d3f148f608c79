#!/usr/bin/env bash
# Builds quib-headless and the stress program in build/ and prints the
# figures: what was tried, how much, and whether it held.  Takes a minute
# or two; --quick divides the large counts by ten.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build -DQUIB_BUILD_TESTS=ON >/dev/null
cmake --build build -j 6 --target quib-headless robustness >/dev/null
exec build/tests/stress/robustness build/headless/quib-headless "$@"

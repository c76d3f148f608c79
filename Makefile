# The two commands of the quick start.
.PHONY: demo test bench

# Builds the module and the editor into .venv, then runs examples/tour.py
# against a quib-headless of its own.
demo:
	bash examples/demo.sh

# Every test: the C++ suites (plain and sanitized), the installed C library
# with a C client, and the Python module's suite.
test:
	bash tests/run-all.sh

# Benchmarks, each reporting a ratio against a baseline measured in the same run.
bench:
	bash bench/run.sh

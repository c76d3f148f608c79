// Runs a real program as a child process and collects what it leaves
// behind: the shared process runner, under the name these suites use.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "process.h"

namespace testing_support {

// Starts `path` with `args` (argv[0] is the path itself, or none at all
// when `no_argv0`), reads both output streams to their end and waits for
// it.  A child still running after `deadline` is killed, so a hang shows
// as a failed test rather than a stuck suite.
inline RunResult run_program(const std::string &path, const std::vector<std::string> &args,
                             std::chrono::seconds deadline = std::chrono::seconds(30),
                             bool no_argv0 = false) {
	Command c;
	c.path = path;
	c.args = args;
	c.no_argv0 = no_argv0;
	return run(c, deadline);
}

} // namespace testing_support

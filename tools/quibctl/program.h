// The PROGRAM that serve runs for a command: one at a time, in a process
// group of its own, so that stopping it stops what it started too.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "signals.h"

namespace quibctl {

// Seconds a PROGRAM has to end after SIGTERM before it gets SIGKILL.
constexpr int STOP_GRACE_SECONDS = 2;

class Program {
public:
	// Runs argv (no shell) for the command text in window w: QUIB_WINDOW
	// and QUIB_COMMAND in its environment, standard input from /dev/null,
	// quibctl's standard output and error, and the signal mask and
	// dispositions quibctl started with.  Null when it cannot be run, which
	// is reported on standard error.
	static std::unique_ptr<Program> start(const std::vector<std::string> &argv, int w,
	                                      std::string_view command, const EventWaits &waits);

	// Stops it if it still runs.
	~Program();
	Program(const Program &) = delete;
	Program &operator=(const Program &) = delete;

	// Whether it has ended, without waiting; an end that is a failure (a
	// status other than 0, or a signal) is reported on standard error.
	bool ended();

	// SIGTERM to its process group, then SIGKILL if it has not ended
	// within STOP_GRACE_SECONDS; returns once it has ended.  Its end is
	// not reported, but for the SIGKILL.
	void stop();

private:
	Program(pid_t pid, std::string name, const EventWaits &waits)
	    : pid_(pid), name_(std::move(name)), waits_(waits) {}
	void report(int status) const;

	pid_t pid_;
	std::string name_;
	const EventWaits &waits_;
	bool ended_ = false;
	bool stopping_ = false;
};

} // namespace quibctl

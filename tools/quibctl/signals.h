// The signals that end watch and serve (SIGINT, SIGTERM, SIGHUP), and
// SIGCHLD for serve's PROGRAM: caught into flags and blocked except while
// quibctl waits in ppoll, so that none slips in between a check and the
// wait.  A stop signal ignored when quibctl started (a job in the
// background of a script) stays ignored, here and in the programs serve
// runs.
#pragma once

#include <csignal>
#include <ctime>
#include <poll.h>

namespace quibctl {

class Signals {
public:
	explicit Signals(bool children);
	Signals(const Signals &) = delete;
	Signals &operator=(const Signals &) = delete;

	// Whether a stop signal has come.
	bool stop_requested() const;

	// Waits for fds (none: for a signal or the time-out only) with the
	// signals let in; timeout null waits without end.  The count of ready
	// descriptors, 0 after a signal or the time-out; throws on failure.
	int wait(pollfd *fds, nfds_t n, const timespec *timeout = nullptr) const;

	// The mask quibctl started with, for the programs it runs.
	const sigset_t &original_mask() const { return original_; }

	static constexpr int STOP[] = {SIGINT, SIGTERM, SIGHUP};

private:
	sigset_t original_;
	sigset_t waiting_;
};

} // namespace quibctl

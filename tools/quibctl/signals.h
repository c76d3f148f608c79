// The signals that stop quibctl (SIGINT, SIGTERM, SIGHUP), caught into a
// flag so that no command ends in the middle of a step: the rendezvous
// cleans up after itself, a write takes its pieces out again, watch and
// serve end with status 0.  A stop signal ignored when quibctl started (a
// job in the background of a script) stays ignored, here and in the
// programs serve runs.
#pragma once

#include <csignal>
#include <ctime>
#include <poll.h>
#include <string>

namespace quibctl {

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// Installs the handlers, without SA_RESTART: a wait in progress ends on
// the signal, and the library then asks stop_hook whether to give up.
void catch_stop_signals();

// The stop signal that came, or 0.
int stop_signal();

// For rpc_setinterruptwith and ConnectOptions: nonzero (give up) once a
// stop signal has come.  ctx is not used.
int stop_hook(void *ctx);

// Thrown when a stop signal ended a command that has no quiet end of its
// own: main prints "quibctl COMMAND: message" (unless it is empty) and ends
// the process by the same signal, as the shell expects.
struct Stopped {
	int signal;
	std::string message;
};

// While watch and serve run: the stop signals, and SIGCHLD for serve's
// PROGRAM, are blocked except while quibctl waits in ppoll, so that none
// slips in between a check and the wait.
class EventWaits {
public:
	explicit EventWaits(bool children);
	EventWaits(const EventWaits &) = delete;
	EventWaits &operator=(const EventWaits &) = delete;

	// Waits for fds (none: for a signal or the time-out only) with the
	// signals let in; timeout null waits without end.  The count of ready
	// descriptors, 0 after a signal or the time-out; throws on failure.
	int wait(pollfd *fds, nfds_t n, const timespec *timeout = nullptr) const;

	// The mask quibctl started with, for the programs it runs.
	const sigset_t &original_mask() const { return original_; }

private:
	sigset_t original_;
	sigset_t waiting_;
};

} // namespace quibctl

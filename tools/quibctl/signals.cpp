#include "signals.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "quibctl.h"

namespace quibctl {
namespace {

// What the handler writes; nothing else may be touched from a handler.
volatile sig_atomic_t caught = 0;

void on_stop(int sig) { caught = sig; }

// SIGCHLD only has to end the wait; the child is reaped after it.
void on_child(int) {}

} // namespace

void catch_stop_signals() {
	struct sigaction sa {};
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = 0;
	sa.sa_handler = on_stop;
	for (int sig : STOP_SIGNALS) {
		struct sigaction before {};
		sigaction(sig, nullptr, &before);
		if (before.sa_handler != SIG_IGN)
			sigaction(sig, &sa, nullptr);
	}
}

int stop_signal() { return caught; }

int stop_hook(void *) { return caught != 0; }

EventWaits::EventWaits(bool children) {
	sigset_t blocked;
	sigemptyset(&blocked);
	for (int sig : STOP_SIGNALS)
		sigaddset(&blocked, sig);
	if (children) {
		struct sigaction sa {};
		sigemptyset(&sa.sa_mask);
		sa.sa_flags = SA_NOCLDSTOP;
		sa.sa_handler = on_child;
		sigaction(SIGCHLD, &sa, nullptr);
		sigaddset(&blocked, SIGCHLD);
	}
	sigprocmask(SIG_BLOCK, &blocked, &original_);
	waiting_ = original_;
	for (int sig : STOP_SIGNALS)
		sigdelset(&waiting_, sig);
	sigdelset(&waiting_, SIGCHLD);
}

int EventWaits::wait(pollfd *fds, nfds_t n, const timespec *timeout) const {
	int ready = ppoll(fds, n, timeout, &waiting_);
	if (ready < 0 && errno == EINTR)
		return 0;
	if (ready < 0)
		throw Failure(LOCAL, std::string("poll: ") + strerror(errno));
	return ready;
}

} // namespace quibctl

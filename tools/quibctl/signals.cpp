#include "signals.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "quibctl.h"

namespace quibctl {
namespace {

// What the handlers write; nothing else may be touched from a handler.
volatile sig_atomic_t stop_signal = 0;

void on_stop(int sig) { stop_signal = sig; }

// SIGCHLD only has to end the wait; the child is reaped after it.
void on_child(int) {}

} // namespace

Signals::Signals(bool children) {
	struct sigaction sa {};
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = 0; // no SA_RESTART: a wait must end on the signal
	sigset_t caught;
	sigemptyset(&caught);
	sa.sa_handler = on_stop;
	for (int sig : STOP) {
		struct sigaction before {};
		sigaction(sig, nullptr, &before);
		if (before.sa_handler == SIG_IGN)
			continue;
		sigaction(sig, &sa, nullptr);
		sigaddset(&caught, sig);
	}
	if (children) {
		sa.sa_handler = on_child;
		sa.sa_flags = SA_NOCLDSTOP;
		sigaction(SIGCHLD, &sa, nullptr);
		sigaddset(&caught, SIGCHLD);
	}
	sigprocmask(SIG_BLOCK, &caught, &original_);
	waiting_ = original_;
	for (int sig : STOP)
		sigdelset(&waiting_, sig);
	sigdelset(&waiting_, SIGCHLD);
}

bool Signals::stop_requested() const { return stop_signal != 0; }

int Signals::wait(pollfd *fds, nfds_t n, const timespec *timeout) const {
	int ready = ppoll(fds, n, timeout, &waiting_);
	if (ready < 0 && errno == EINTR)
		return 0;
	if (ready < 0)
		throw Failure(LOCAL, std::string("poll: ") + strerror(errno));
	return ready;
}

} // namespace quibctl

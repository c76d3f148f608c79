// Signals for tests of interrupted waits.
#pragma once

#include <csignal>
#include <sys/time.h>

namespace testing_support {

// SIGALRM every 20 ms while the object lives, with a handler that does
// nothing and is installed without SA_RESTART, so that a blocking read or
// poll returns with EINTR; the handler and the timer are put back after.
class AlarmTicker {
public:
	AlarmTicker() {
		struct sigaction sa {};
		sa.sa_handler = [](int) {};
		sigaction(SIGALRM, &sa, &old_);
		itimerval tick{{0, 20000}, {0, 20000}};
		setitimer(ITIMER_REAL, &tick, nullptr);
	}
	~AlarmTicker() {
		itimerval off{};
		setitimer(ITIMER_REAL, &off, nullptr);
		sigaction(SIGALRM, &old_, nullptr);
	}
	AlarmTicker(const AlarmTicker &) = delete;
	AlarmTicker &operator=(const AlarmTicker &) = delete;

private:
	struct sigaction old_ {};
};

} // namespace testing_support

// The probe behind align.  The reads are made on purpose at misaligned
// addresses.  They go through volatile pointers, so each is one load of its
// own width that the compiler may neither drop nor merge, and they are kept
// out of the sanitizer's alignment check, which would otherwise report
// every one.
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <unistd.h>

#include "align_probe.h"

namespace align {
namespace {

// The loads read the probe area's bytes through other types on purpose.
typedef std::int16_t __attribute__((may_alias)) Word16;
typedef std::int32_t __attribute__((may_alias)) Word32;

sigjmp_buf timer;   // return point of speedtest, for alarm_handler
sigjmp_buf failure; // return point of faults, for sig_handler

// A handler jumps only while its return point is marked and the awaited
// event can come; a signal at any other time (an alarm left from before
// the program started, say) must not jump to a stale buffer.
volatile std::sig_atomic_t timer_armed = 0;
volatile std::sig_atomic_t failure_armed = 0;

} // namespace

volatile std::int32_t last_read;

__attribute__((noinline, no_sanitize("alignment"))) void access16(const unsigned char *address) {
	last_read = *reinterpret_cast<const volatile Word16 *>(address);
}

__attribute__((noinline, no_sanitize("alignment"))) void access32(const unsigned char *address) {
	last_read = *reinterpret_cast<const volatile Word32 *>(address);
}

namespace {

// Installs a handler with its signal unblocked, so that it is not left
// blocked by whoever started us either.
void catch_signal(int sig, void (*handler)(int)) {
	struct sigaction action = {};
	action.sa_handler = handler;
	sigemptyset(&action.sa_mask);
	sigaction(sig, &action, nullptr);
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, sig);
	sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void reset_signal(int sig) {
	struct sigaction action = {};
	action.sa_handler = SIG_DFL;
	sigemptyset(&action.sa_mask);
	sigaction(sig, &action, nullptr);
}

void sig_handler(int sig) {
	if (!failure_armed) {
		// Not a probing read: let the fault take its default course.
		reset_signal(sig);
		return;
	}
	failure_armed = 0;
	// Restores the mask saved by sigsetjmp, so the signal is unblocked again.
	siglongjmp(failure, 1);
}

} // namespace

int faults(Probe probe, const unsigned char *address) {
	catch_signal(SIGSEGV, sig_handler);
	catch_signal(SIGBUS, sig_handler);
	int result;
	if (sigsetjmp(failure, 1) == 0) {
		failure_armed = 1;
		probe(address);
		failure_armed = 0;
		result = 0;
	} else {
		result = 1;
	}
	reset_signal(SIGSEGV);
	reset_signal(SIGBUS);
	return result;
}

namespace {

void alarm_handler(int) {
	if (!timer_armed)
		return;
	timer_armed = 0;
	siglongjmp(timer, 1);
}

__attribute__((noipa)) void use(std::int32_t) {}

// Signed 32-bit addition that wraps instead of overflowing.
std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
	return static_cast<std::int32_t>(static_cast<std::uint32_t>(a)
	                                 + static_cast<std::uint32_t>(b));
}

} // namespace

// One sweep: kSweepWords separate 32-bit loads in address order, each
// added to the sum, which lives in volatile storage so the alarm's jump
// cannot roll it back.
__attribute__((noinline, no_sanitize("alignment"))) void sweep(const unsigned char *address,
                                                               volatile std::int32_t *sum) {
	const volatile Word32 *word = reinterpret_cast<const volatile Word32 *>(address);
	for (int i = 0; i < kSweepWords; ++i)
		*sum = wrapping_add(*sum, word[i]);
}

std::int32_t speedtest(const unsigned char *address) {
	catch_signal(SIGALRM, alarm_handler);
	volatile std::int32_t sum = 0;
	volatile std::int32_t sweeps = 0;
	if (sigsetjmp(timer, 1) == 0) {
		timer_armed = 1;
		alarm(1);
		sweeps = 0;
		for (;;) {
			sweep(address, &sum);
			sweeps = sweeps + 1;
		}
	}
	use(sum);
	reset_signal(SIGALRM);
	return sweeps;
}

// The product is formed in 64 bits so that it cannot overflow.
int speed_verdict(std::int32_t aligned, std::int32_t misaligned) {
	return static_cast<std::int64_t>(aligned) >= std::int64_t{kSlowdownLimit} * misaligned ? 1
	                                                                                       : 0;
}

int probe_machine() {
	// Its contents are never examined; zeroed only so no read is of
	// indeterminate bytes.
	std::int32_t area[kAreaWords] = {};
	const unsigned char *base = reinterpret_cast<const unsigned char *>(area);

	if (faults(access16, base + 1))
		return 1;
	if (faults(access32, base + 1))
		return 1;
	if (faults(access32, base + 2))
		return 1;
	const std::int32_t aligned = speedtest(base);
	const std::int32_t misaligned = speedtest(base + 1);
	return speed_verdict(aligned, misaligned);
}

} // namespace align

// The misaligned-read probe behind align, as a library: the program is its
// main alone, and the tests call these very functions.
#pragma once

#include <cstdint>

namespace align {

// A sweep reads this many consecutive 32-bit words.
constexpr int kSweepWords = 1000;
// One word more than a sweep, so a sweep from offset 1 stays inside.
constexpr int kAreaWords = kSweepWords + 1;
// Misaligned reads must be this many times slower than aligned ones to fail.
constexpr int kSlowdownLimit = 3;

// One read of its own width at address, into last_read.
using Probe = void (*)(const unsigned char *);
void access16(const unsigned char *address);
void access32(const unsigned char *address);
// What the last probe read, the 16-bit value sign-extended.
extern volatile std::int32_t last_read;

// One sweep: kSweepWords separate 32-bit loads from address, added into
// *sum.
void sweep(const unsigned char *address, volatile std::int32_t *sum);

// 1 if probe(address) faulted (SIGSEGV or SIGBUS, caught), 0 if it read.
// Either way both signals are left unblocked with their default action.
int faults(Probe probe, const unsigned char *address);

// The sweeps of kSweepWords words from address completed in one second.
// SIGALRM is left unblocked with its default action.
std::int32_t speedtest(const unsigned char *address);

// 1 when misaligned reads are too slow: the aligned count reaches
// kSlowdownLimit times the misaligned one (so also when neither test
// completed a sweep).
int speed_verdict(std::int32_t aligned, std::int32_t misaligned);

// The whole probe, as the program's exit status: 0 when misaligned reads
// work and are fast enough, 1 when one faults (at once, before any speed
// test) or they are too slow.
int probe_machine();

} // namespace align

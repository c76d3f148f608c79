// The editor's peak memory in a trial: reset the peak (VmHWM) to what it
// holds now, run the trial, then read how far the peak rose.
#ifndef TESTS_HEADLESS_PEAK_MEMORY_H
#define TESTS_HEADLESS_PEAK_MEMORY_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <fstream>
#include <string>

namespace testing_support {

constexpr size_t MiB = size_t(1) << 20;

// Under AddressSanitizer freed memory is held in quarantine and every
// allocation is padded, so the editor's RSS says nothing about what it
// holds; the peaks are checked in plain builds only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool RSS_MEANS_HELD = false;
#else
constexpr bool RSS_MEANS_HELD = true;
#endif

// A figure from /proc/PID/status, in bytes.
inline size_t status_bytes(pid_t pid, const std::string &field) {
	std::ifstream f("/proc/" + std::to_string(pid) + "/status");
	std::string line;
	while (std::getline(f, line))
		if (line.rfind(field + ":", 0) == 0)
			return size_t(std::stoull(line.substr(field.size() + 1))) * 1024;
	return 0;
}

// Sets the peak to what the process holds now; that figure.
inline size_t reset_peak(pid_t pid) {
	std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
	return status_bytes(pid, "VmRSS");
}

// How far the peak rose above base.  Memory the editor gives back a step at
// a time can leave the peak, which the kernel updates lazily, below what
// was resident when it was reset: that is no growth.
inline size_t grown_since(pid_t pid, size_t base) {
	size_t peak = status_bytes(pid, "VmHWM");
	return peak > base ? peak - base : 0;
}

// Checks a peak against its bound where the peak is meaningful.
inline void expect_peak_below(size_t grown, size_t bound) {
	if (RSS_MEANS_HELD) {
		EXPECT_LT(grown, bound) << grown / MiB << " MiB at peak";
	}
}

} // namespace testing_support

#endif

// Bytes off a descriptor as they come, for tests that look at a stream
// below the message level (a name written into a FIFO, a peer that should
// hang up), with every wait bounded so that a fault fails a test instead of
// hanging it.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include <poll.h>
#include <unistd.h>

namespace testing_support {

// One read, as soon as bytes are there, waiting at most timeout_ms: what it
// got, or "" if nothing came in time or the stream was at its end.
inline std::string read_once(int fd, int timeout_ms) {
	char buf[4096];
	pollfd p{fd, POLLIN, 0};
	int ready;
	while ((ready = poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
	}
	if (ready != 1)
		return "";
	ssize_t k;
	while ((k = read(fd, buf, sizeof buf)) < 0 && errno == EINTR) {
	}
	return k > 0 ? std::string(buf, size_t(k)) : "";
}

// What read_to_end found.
struct RawRead {
	std::string bytes;  // everything read
	bool ended = false; // the stream reached its end (or failed)
};

// Whether read_to_end keeps what it reads, or only waits for the end.
enum class Keep { bytes, nothing };

// Reads until the stream ends or timeout_ms have passed in all; bytes that
// are already there at the deadline are still read (0: only those).
inline RawRead read_to_end(int fd, int timeout_ms, Keep keep = Keep::bytes) {
	using clock = std::chrono::steady_clock;
	const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
	RawRead got;
	char buf[65536];
	for (;;) {
		auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
		pollfd p{fd, POLLIN, 0};
		int ready = poll(&p, 1, int(std::max<long>(left.count(), 0)));
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready != 1)
			return got;
		ssize_t k = read(fd, buf, sizeof buf);
		if (k < 0 && (errno == EINTR || errno == EAGAIN))
			continue;
		if (k <= 0) {
			got.ended = true;
			return got;
		}
		if (keep == Keep::bytes)
			got.bytes.append(buf, size_t(k));
	}
}

} // namespace testing_support
